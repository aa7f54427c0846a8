#pragma once
// Text and settings helpers of the SCSI device inventory, and the making of generic nodes.
#include <string>

// The next word of a line: skips white space at cursor, returns the characters up to the next
// white space or the end, and leaves cursor behind them ("" at the end of the text).
std::string getToken(const char*& cursor);

// Splits text at any of delimiters into out (cleared first) and returns the number of tokens.
// Runs of delimiters count as one; a leading delimiter gives an empty first token, trailing ones
// give none, and an empty text gives one empty token.
template <class Container>
int tokenizeString(const std::string& text, Container& out, std::string delimiters)
{
    out.clear();
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find_first_of(delimiters, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = text.find_first_not_of(delimiters, end);
        if (start == std::string::npos)
            break;
    }
    return static_cast<int>(out.size());
}

// Reads value valueName of the instance section "Gleaner", or "Gleaner/<agent>" for a non-null
// agent, into buffer (cleared over size bytes first). False when the value is missing, does not
// fit, or buffer is null or size not positive.
bool GetRegStr(const char* agent, const char* valueName, char* buffer, int size);

// word as one word of a shell command line (single-quoted), so that blanks or shell characters
// in a path cannot make it another command.
std::string shellWord(const std::string& word);

// Makes the generic node path with the given minor when it does not exist: major, mode, owner
// and group of the first of /dev/sg0 to /dev/sg9 that exists, else major 21, a character device
// with permissions 0660 owned by 0:0. Throws KwException ("UXScsi::scan") with the errno when the
// node cannot be made or given its owner or mode.
void checkAndCreateSGNode(const char* path, int minor);

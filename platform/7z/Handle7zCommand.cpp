/*
 * Turns one command line into a Command, and converts text between wide strings and UTF-8.
 * ParseCommandLine splits the line with SplitWords and takes the first word as the command letter.
 * It hands every unquoted word that starts with '-' to ParseSwitch, which uses ParseType and
 * ParseVolumeSize, and sorts the other words into name pairs, list files, the archive and names.
 * It then checks that mix against the letter. The first error stops parsing and leaves its text in
 * error, and command may already be partly filled by then.
 */
#include "Handle7zCommand.h"

#include <cctype>
#include <cstdlib>

namespace h7z {

namespace {

// One blank-separated word of the command line with its quotes removed.
struct Word {
    std::string text;
    // The word began with a quote: it is a name even when it looks like a switch.
    bool quotedStart = false;
    // Position in text of the first ':' that stood outside quotes.
    size_t colon = std::string::npos;
};

// Quotes only toggle the quoted state and are dropped, so blanks between them stay in the word: `a
// "my file.txt" -tzip` gives "a", "my file.txt" (quotedStart) and "-tzip". A quote with no partner
// quotes the rest of the line.
std::vector<Word> SplitWords(const std::string& line)
{
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        // Runs of blanks separate words, and trailing blanks make no empty word.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size())
            break;
        Word word;
        word.quotedStart = line[i] == '"';
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            // colon indexes text after quotes are removed: `@@"a b":c` gives text "@@a b:c" with
            // colon 5, while a ':' inside quotes is never recorded.
            if (!quoted && c == ':' && word.colon == std::string::npos)
                word.colon = word.text.size();
            word.text += c;
        }
        words.push_back(word);
    }
    return words;
}

// The match is exact and case-sensitive, so "ZIP" is refused; "gz" and "bz2" are aliases.
bool ParseType(const std::string& name, ArchiveType& type)
{
    static const struct {
        const char* name;
        ArchiveType type;
    } kTypes[] = {{"zip", ArchiveType::Zip},     {"gzip", ArchiveType::GZip}, {"gz", ArchiveType::GZip},
                  {"bzip2", ArchiveType::BZip2}, {"bz2", ArchiveType::BZip2}, {"xz", ArchiveType::Xz},
                  {"7z", ArchiveType::SevenZip}};
    for (const auto& known : kTypes) {
        if (name == known.name) {
            type = known.type;
            return true;
        }
    }
    return false;
}

// The leading digit keeps strtoull from taking a sign or blanks. The suffix is k, m or g (binary
// multiples), b or nothing: "10m" gives 10 * 1048576 = 10485760, and "10x" is refused.
bool ParseVolumeSize(const std::string& text, uint64_t& size)
{
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    const unsigned long long number = strtoull(text.c_str(), &end, 10);
    uint64_t unit = 1;
    const std::string rest = end;
    if (rest == "k" || rest == "K")
        unit = 1024;
    else if (rest == "m" || rest == "M")
        unit = 1024 * 1024;
    else if (rest == "g" || rest == "G")
        unit = 1024ull * 1024 * 1024;
    else if (!rest.empty() && rest != "b" && rest != "B")
        return false;
    // Zero is refused, and the product must fit in 64 bits.
    if (number == 0 || number > UINT64_MAX / unit)
        return false;
    size = number * unit;
    return true;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Prefixes are tested in this order and the first match wins. "-p" comes first, so a pass phrase
// never reaches an error text.
bool ParseSwitch(const std::string& text, Command& command, std::string& error)
{
    if (StartsWith(text, "-p")) {
        command.hasPassPhrase = true;
        // Taken verbatim; a bare "-p" gives an empty pass phrase with hasPassPhrase set.
        command.passPhrase = text.substr(2);
        return true;
    }
    if (StartsWith(text, "-t")) {
        // Set even when the type name is then refused.
        command.typeGiven = true;
        if (ParseType(text.substr(2), command.type))
            return true;
        error = "Unsupported archive type: " + text.substr(2);
        return false;
    }
    if (StartsWith(text, "-mx")) {
        const std::string digits = text.substr(3);
        // Exactly one digit: "-mx9" gives 9, while "-mx" and "-mx10" are refused.
        if (digits.size() == 1 && isdigit(static_cast<unsigned char>(digits[0]))) {
            command.level = digits[0] - '0';
            return true;
        }
        error = "Bad compression level: " + text;
        return false;
    }
    if (StartsWith(text, "-mmt")) {
        // Every other -mmt form, such as "-mmt", "-mmt=on" or "-mmt4", turns multithreading on.
        command.multithreading = text != "-mmt=off" && text != "-mmtoff";
        return true;
    }
    if (StartsWith(text, "-xr") || StartsWith(text, "-x")) {
        Exclusion exclusion;
        exclusion.recursive = StartsWith(text, "-xr");
        const std::string rest = text.substr(exclusion.recursive ? 3 : 2);
        if (rest.size() < 2 || (rest[0] != '!' && rest[0] != '@')) {
            error = "Bad exclusion switch: " + text;
            return false;
        }
        exclusion.listFile = rest[0] == '@';
        exclusion.pattern = rest.substr(1);
        command.exclusions.push_back(exclusion);
        return true;
    }
    if (StartsWith(text, "-o")) {
        command.outputFolder = text.substr(2);
        if (!command.outputFolder.empty())
            return true;
        error = "Empty output folder";
        return false;
    }
    if (StartsWith(text, "-v")) {
        uint64_t size = 0;
        if (ParseVolumeSize(text.substr(2), size)) {
            command.volumeSizes.push_back(size);
            return true;
        }
        error = "Bad volume size: " + text;
        return false;
    }
    // These switches match only in full and set their field through a pointer to member.
    static const struct {
        const char* name;
        bool Command::*flag;
    } kFlags[] = {{"-ssw", &Command::sharedFiles}, {"-spf", &Command::fullPaths}, {"-bso0", &Command::quiet},
                  {"-y", &Command::assumeYes},     {"-r", &Command::recursive}};
    for (const auto& flag : kFlags) {
        if (text == flag.name) {
            command.*flag.flag = true;
            return true;
        }
    }
    error = "Unsupported switch: " + text;
    return false;
}

}  // namespace

bool ParseCommandLine(const std::string& line, Command& command, std::string& error)
{
    const std::vector<Word> words = SplitWords(line);
    if (words.empty()) {
        error = "Empty command line";
        return false;
    }
    const std::string& letter = words[0].text;
    // Only the single letters a, d, e, x and l are commands.
    if (letter.size() != 1 || std::string("adexl").find(letter[0]) == std::string::npos) {
        error = "Unsupported command: " + letter;
        return false;
    }
    command.letter = letter[0];
    bool haveArchive = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const Word& word = words[i];
        // A lone "-" or a word that began with a quote is a name, not a switch.
        if (!word.quotedStart && word.text.size() > 1 && word.text[0] == '-') {
            if (!ParseSwitch(word.text, command, error))
                return false;
            continue;
        }
        if (!word.quotedStart && StartsWith(word.text, "@@")) {
            // colon >= 3 keeps the disk name non-empty, and the second test keeps the stored name
            // non-empty: "@@a.txt:docs/a.txt" has colon 7 and gives ("a.txt", "docs/a.txt").
            if (word.colon == std::string::npos || word.colon < 3 || word.colon + 1 >= word.text.size()) {
                error = "Bad name pair: " + word.text;
                return false;
            }
            command.pairs.emplace_back(word.text.substr(2, word.colon - 2), word.text.substr(word.colon + 1));
            continue;
        }
        // A lone "@" falls through as an ordinary name.
        if (!word.quotedStart && word.text.size() > 1 && word.text[0] == '@') {
            command.listFiles.push_back(word.text.substr(1));
            continue;
        }
        // The first plain word is the archive wherever switches stand around it.
        if (!haveArchive) {
            command.archive = word.text;
            haveArchive = true;
            continue;
        }
        command.names.push_back(word.text);
    }
    // A quoted empty word `""` sets haveArchive but is still refused here.
    if (!haveArchive || command.archive.empty()) {
        error = "No archive name";
        return false;
    }
    const bool adds = command.letter == 'a';
    // After the archive is found, each letter has its own rules for which kinds of names it may
    // carry.
    if ((!command.listFiles.empty() || !command.pairs.empty()) && !adds) {
        error = "Name lists and name pairs belong to the add command";
        return false;
    }
    if (adds && command.names.empty() && command.listFiles.empty() && command.pairs.empty()) {
        error = "No files to add";
        return false;
    }
    if (command.letter == 'd' && command.names.empty()) {
        error = "No members to delete";
        return false;
    }
    if ((command.letter == 'e' || command.letter == 'x' || command.letter == 'l') && !command.names.empty()) {
        error = "Unexpected name: " + command.names.front();
        return false;
    }
    return true;
}

// Each wchar_t is taken as one code point and written in 1 to 4 bytes, so U+00E9 gives 0xC3 0xA9.
std::string ToUtf8(const std::wstring& text)
{
    std::string out;
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        // Surrogates and values past U+10FFFF have no UTF-8 form, so they become U+FFFD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring ToWide(const std::string& text)
{
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4). A
        // continuation byte or 0xF8 and above gives 0, which is invalid.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        // For "\xC3\xA9", lead 0xC3 gives length 2 and c = 0x03, and the loop makes c = (0x03 <<
        // 6) | 0x29 = 0xE9.
        uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // A bad sequence yields one U+FFFD and moves on by a single byte, so the bytes after the
        // lead are read again on their own.
        if (!valid) {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        // Leads 0xF5 to 0xF7 can build values past U+10FFFF, which become U+FFFD.
        out += static_cast<wchar_t>(c > 0x10FFFF ? 0xFFFD : c);
        i += length;
    }
    return out;
}

}  // namespace h7z

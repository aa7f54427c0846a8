/*
 * Converts between a multi-string run (NUL-ended strings packed in one byte block) and a printable
 * stored text, and copies C strings into caller buffers. KwEncodeMultiString splits the run with
 * KwSplitMultiString, drops the empty string that stands for the closing NUL, and escapes each
 * string. KwDecodeMultiString accepts only that escape set and rebuilds the run without its
 * closing NUL. KwCopyOut wraps KwCopyIfFits to give a 1/0 result and an emptied buffer on failure.
 */
#include "config/KwConfigText.h"

#include <cstdio>
#include <cstring>

namespace {

const char kMarker[] = "REG_MULTI_SZ:";
// sizeof counts the array's terminating NUL, so one is taken off to get the prefix length the
// decoder compares and skips.
const size_t kMarkerLength = sizeof(kMarker) - 1;

// Value of one hexadecimal digit in either case, or -1 for any other character, which makes the
// decoder refuse the escape.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::vector<std::string> KwSplitMultiString(const char* data, int len, bool* lastClosed)
{
    std::vector<std::string> strings;
    bool closed = false;
    int position = 0;
    while (position < len) {
        const char* start = data + position;
        // memchr is bounded by the bytes left, so a string not ended before len is taken up to len
        // and leaves closed false.
        const void* nul = memchr(start, '\0', static_cast<size_t>(len - position));
        size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - start)
                                       : static_cast<size_t>(len - position);
        strings.emplace_back(start, length);
        closed = nul != nullptr;
        // Steps past the NUL; for an unended string this lands at len+1, which also ends the loop.
        // Example: "ab\0\0" with len 4 gives "ab" (position 3), then "" (position 4), closed true.
        position += static_cast<int>(length) + 1;
    }
    if (lastClosed != nullptr)
        *lastClosed = closed;
    return strings;
}

std::string KwEncodeMultiString(const char* data, int len)
{
    bool lastClosed = false;
    std::vector<std::string> strings = KwSplitMultiString(data, len, &lastClosed);
    // The last empty string is dropped only when a NUL ended it, so "ab\0\0" writes just "ab", and
    // len 0 writes the marker alone.
    if (!strings.empty() && strings.back().empty() && lastClosed)
        strings.pop_back();

    std::string text = kMarker;
    for (const std::string& value : strings) {
        for (char c : value) {
            unsigned char byte = static_cast<unsigned char>(c);
            // Backslash is doubled so the decoder can tell it from an escape; control bytes and
            // DEL become \xHH, e.g. a tab becomes \x09, and bytes above 0x7F are copied as they
            // are.
            if (c == '\\') {
                text += "\\\\";
            } else if (byte < 0x20 || byte == 0x7F) {
                // Four characters and the terminator fit exactly.
                char escaped[5];
                snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
                text += escaped;
            } else {
                text += c;
            }
        }
        // Every string, an empty one inside the run too, is closed with the two characters \0.
        text += "\\0";
    }
    return text;
}

bool KwDecodeMultiString(const std::string& text, std::string& run)
{
    // A text shorter than the marker compares unequal here rather than throwing.
    if (text.compare(0, kMarkerLength, kMarker) != 0)
        return false;
    std::string decoded;
    std::string current;
    for (size_t i = kMarkerLength; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            current += c;
            continue;
        }
        // A backslash as the last character has no escape letter after it.
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case '\\':
            current += '\\';
            break;
        case '0':
            decoded += current;
            decoded += '\0';
            current.clear();
            break;
        case 'x': {
            int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            // Both digits must be present and valid; \x00 is refused, since the encoder never
            // writes a NUL that way.
            if (high < 0 || low < 0 || (high == 0 && low == 0))
                return false;
            current += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    // Every string of a well-formed text ends with its "\0".
    if (!current.empty())
        return false;
    // run is written only after the whole text parsed. Example: a\\b\0 after the marker decodes to
    // the bytes a, backslash, b, NUL.
    run = decoded;
    return true;
}

bool KwCopyIfFits(const char* text, char* buf, long long size)
{
    if (text == nullptr || buf == nullptr)
        return false;
    size_t length = strlen(text);
    // The NUL needs one more byte, so a length equal to size does not fit, and a size of zero or
    // below never fits.
    if (static_cast<long long>(length) >= size)
        return false;
    memcpy(buf, text, length + 1);
    return true;
}

int KwCopyOut(const char* text, char* buf, unsigned size)
{
    // size widens to long long, so every unsigned value compares without wrapping.
    if (KwCopyIfFits(text, buf, size))
        return 1;
    // On failure buf is left as the empty string when it has any room, so callers never read stale
    // text.
    if (buf != nullptr && size > 0)
        buf[0] = '\0';
    return 0;
}

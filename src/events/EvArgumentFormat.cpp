/*
 * Turns typed event arguments into text and back, fills message placeholders with them, and
 * unpacks the arguments of a received event record into a list. A conversion text goes through
 * Parse, which splits it into flags, width, precision, length modifier, letter and trailing
 * letters. It then goes through FlagsAgree, then PrintedText or PrintedInteger, which rebuild a
 * printf format fitted to the value actually passed and hand it to Printed. formatMessageString
 * finds the placeholder and uses the same path through EvFormatWithConversion. Each exported
 * function runs its body through KwGuardEntry with its name and a default result.
 */
#include "events/EvArgumentFormat.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "events/EvGetLocText.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebug.h"

namespace {

// The argument area of an event record, counted from its argCount word.
constexpr uint32_t kArgumentArea = 65280;
// Each entry of the area opens with a 4-byte total length (header included) and a 4-byte type,
// followed by its data.
constexpr uint32_t kEntryHeader = 8;
const char kError[] = "<error>";

// Reads the first sizeof(T) bytes of the data area by memcpy, so the area need not be aligned for
// T.
template <typename T>
T Value(const ArgumentInfo* arg)
{
    T value;
    memcpy(&value, arg->data, sizeof value);
    return value;
}

template <typename T>
void Store(ArgumentInfo* arg, T value)
{
    memcpy(arg->data, &value, sizeof value);
}

// Kinds 1 to 10 are the integers; 11 is text, and anything else is neither.
bool IsNumeric(int32_t type)
{
    return type >= 1 && type <= 10;
}

// The bytes of a text argument: its length, never past the data area or its first NUL.
std::string Text(const ArgumentInfo* arg)
{
    // Example: length 5 and data "ab\0cd" give "ab"; a length above 1,024 is held to the area.
    const size_t limit = arg->length < ArgumentInfo::kDataSize ? arg->length : ArgumentInfo::kDataSize;
    return std::string(arg->data, strnlen(arg->data, limit));
}

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One printf conversion: '%', flags, a width and a precision written as digits, a length
// modifier, the letter, and letters that print as they stand after it.
struct Conversion {
    // Set only when the whole conversion text was consumed; every early return in Parse leaves it
    // false.
    bool valid = false;
    std::string flags;
    std::string width;
    std::string precision;  // with its '.'
    std::string modifier;
    char letter = 0;
    std::string trailing;
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Moves at past the digits there into digits; false when their number does not fit an int, which
// printf could not honour.
bool TakeDigits(const char*& at, std::string& digits)
{
    const char* start = at;
    while (IsDigit(*at))
        ++at;
    digits.append(start, at);
    const std::string number(start, at);
    const size_t first = number.find_first_not_of('0');
    if (first == std::string::npos)
        return true;
    const std::string significant = number.substr(first);
    static const std::string kIntMax = "2147483647";
    return significant.size() < kIntMax.size() ||
           (significant.size() == kIntMax.size() && significant <= kIntMax);
}

// Widths and precisions are digits only: '*' would take a value the caller never passed, and a
// position ("%1$d") or a grouping flag is not a conversion of one value.
Conversion Parse(const char* conversion)
{
    Conversion parsed;
    if (conversion[0] != '%')
        return parsed;
    const char* at = conversion + 1;
    while (*at != '\0' && strchr("-+ #0", *at) != nullptr)
        parsed.flags += *at++;
    if (!TakeDigits(at, parsed.width))
        return parsed;
    if (*at == '.') {
        parsed.precision = ".";
        ++at;
        if (!TakeDigits(at, parsed.precision))
            return parsed;
    }
    // The two-letter modifiers come before their one-letter prefixes so that "hh" and "ll" win,
    // and a modifier counts only when a letter follows it: "%hd" gives h and d, while "%h" alone
    // takes h as the letter.
    static const char* const kModifiers[] = {"hh", "h", "ll", "l", "L", "q", "j", "z", "t"};
    for (const char* modifier : kModifiers) {
        const size_t width = strlen(modifier);
        if (strncmp(at, modifier, width) == 0 && IsAsciiLetter(at[width])) {
            parsed.modifier = modifier;
            at += width;
            break;
        }
    }
    if (!IsAsciiLetter(at[0]))
        return parsed;
    parsed.letter = at[0];
    // Anything but letters after the conversion letter makes the whole text invalid; "%dms" keeps
    // "ms" as trailing text.
    for (const char* rest = at + 1; *rest != '\0'; ++rest) {
        if (!IsAsciiLetter(*rest))
            return parsed;
    }
    parsed.trailing = at + 1;
    parsed.valid = true;
    return parsed;
}

bool IsTextLetter(char letter)
{
    return letter == 's' || letter == 'S';
}

bool IsIntegerLetter(char letter)
{
    return strchr("diouxXc", letter) != nullptr;
}

// The flags and precision printf defines for the letter: '#' only for o, x and X, '0' only for
// the integer letters but c, a precision for all but c. Any other combination is undefined in
// printf and is refused.
bool FlagsAgree(const Conversion& conversion)
{
    const bool alternate = conversion.flags.find('#') != std::string::npos;
    const bool zeros = conversion.flags.find('0') != std::string::npos;
    const char letter = conversion.letter;
    if (alternate && strchr("oxX", letter) == nullptr)
        return false;
    if (zeros && (IsTextLetter(letter) || letter == 'c'))
        return false;
    return conversion.precision.empty() || letter != 'c';
}

// printf of one value into text; false when printf cannot produce it.
template <typename T>
bool Printed(const std::string& format, T value, std::string& text)
{
    // The first call only measures, and a negative count means printf cannot render the value. The
    // second call writes the needed characters plus the NUL into a buffer sized for them.
    const int needed = snprintf(nullptr, 0, format.c_str(), value);
    if (needed < 0)
        return false;
    std::vector<char> scratch(static_cast<size_t>(needed) + 1);
    snprintf(scratch.data(), scratch.size(), format.c_str(), value);
    text.assign(scratch.data(), static_cast<size_t>(needed));
    return true;
}

// The text of a text argument with the conversion's flags, width and precision.
bool PrintedText(const Conversion& conversion, const ArgumentInfo* arg, std::string& text)
{
    // The length modifier is dropped because the value passed is always a narrow char text:
    // "%-4ls" with "ab" becomes "%-4s" and gives "ab  ".
    const std::string format = "%" + conversion.flags + conversion.width + conversion.precision + "s";
    return Printed(format, Text(arg).c_str(), text);
}

// The integer value of a numeric argument printed with the letter, its flags, width and
// precision; the format is rebuilt with the length modifier that fits the value passed, so that
// no conversion ever reads a wrong width.
bool PrintedInteger(const Conversion& conversion, const ArgumentInfo* arg, std::string& text)
{
    // Kinds 9 and 10 pass a long long and need "ll"; for c the value is passed as an int instead.
    const bool wide = (arg->kind == 9 || arg->kind == 10) && conversion.letter != 'c';
    std::string format = "%" + conversion.flags + conversion.width + conversion.precision;
    // Of the caller's modifiers only h and hh are kept, since they narrow an int that printf
    // converts itself. l, L, q, j, z and t are dropped because the value passed is an int or
    // unsigned int. Example: "%hhx" on kind 5 holding 0x1FF prints "ff".
    if (wide)
        format += "ll";
    else if ((conversion.modifier == "h" || conversion.modifier == "hh") && conversion.letter != 'c')
        format += conversion.modifier;
    format += conversion.letter;
    // Kinds 7 and 8 are 32-bit values, so they share the int and unsigned int paths of 5 and 6.
    switch (arg->kind) {
    case 1:
        return Printed(format, static_cast<int>(Value<int8_t>(arg)), text);
    case 2:
        return Printed(format, static_cast<int>(Value<uint8_t>(arg)), text);
    case 3:
        return Printed(format, static_cast<int>(Value<int16_t>(arg)), text);
    case 4:
        return Printed(format, static_cast<int>(Value<uint16_t>(arg)), text);
    case 5:
    case 7:
        return Printed(format, static_cast<int>(Value<int32_t>(arg)), text);
    case 6:
    case 8:
        return Printed(format, static_cast<unsigned int>(Value<uint32_t>(arg)), text);
    // Only kinds 9 and 10 reach here, since this is called for numeric kinds alone; with c the
    // 64-bit value is cut to int.
    default:
        if (!wide)
            return Printed(format, static_cast<int>(Value<int64_t>(arg)), text);
        return Printed(format, static_cast<long long>(Value<int64_t>(arg)), text);
    }
}

}  // namespace

// The checks run in order: null inputs, parse, flag agreement, then the letter against the kind. A
// text for an integer letter, or the reverse, is false, while a kind that is neither (0, 12 or
// above) yields "<error>" and true.
bool EvFormatWithConversion(std::string& out, const char* conversion, const ArgumentInfo* arg)
{
    if (conversion == nullptr || arg == nullptr)
        return false;
    const Conversion parsed = Parse(conversion);
    if (!parsed.valid || !FlagsAgree(parsed))
        return false;
    const bool numeric = IsNumeric(arg->kind);
    const bool text = arg->kind == 11;
    std::string value;
    if (IsTextLetter(parsed.letter)) {
        if (numeric)
            return false;
        if (!text) {
            out = kError;
            return true;
        }
        if (!PrintedText(parsed, arg, value))
            return false;
        out = value + parsed.trailing;
        return true;
    }
    // Letters outside both sets, such as f, p or n, are refused before any value is read.
    if (!IsIntegerLetter(parsed.letter) || text)
        return false;
    if (!numeric) {
        out = kError;
        return true;
    }
    if (!PrintedInteger(parsed, arg, value))
        return false;
    out = value + parsed.trailing;
    return true;
}

extern "C" {

char* formatArgument(ArgumentInfo* arg, char* out, bool hex)
{
    return KwGuardEntry("formatArgument", KwEntryEmptyText{out, 1}, [&]() -> char* {
        if (out == nullptr)
            return nullptr;
        if (arg == nullptr) {
            strcpy(out, kError);
            return out;
        }
        // 32 bytes hold the longest result, "-9223372036854775808" at 20 characters. Hex uses %X
        // on the value widened to int or unsigned, so a negative char or short shows as eight
        // digits.
        const size_t room = 32;
        switch (arg->kind) {
        case 1:
            snprintf(out, room, hex ? "%X" : "%d", static_cast<int>(Value<int8_t>(arg)));
            break;
        case 2:
            snprintf(out, room, hex ? "%X" : "%u", static_cast<unsigned>(Value<uint8_t>(arg)));
            break;
        case 3:
            snprintf(out, room, hex ? "%X" : "%d", static_cast<int>(Value<int16_t>(arg)));
            break;
        case 4:
            snprintf(out, room, hex ? "%X" : "%u", static_cast<unsigned>(Value<uint16_t>(arg)));
            break;
        case 5:
            snprintf(out, room, hex ? "%X" : "%d", static_cast<int>(Value<int32_t>(arg)));
            break;
        case 6:
            snprintf(out, room, hex ? "%X" : "%u", static_cast<unsigned>(Value<uint32_t>(arg)));
            break;
        case 7:
            // A long of this value area is 32 bits wide whatever the width of the build's long.
            if (hex)
                snprintf(out, room, "%lX", static_cast<unsigned long>(Value<uint32_t>(arg)));
            else
                snprintf(out, room, "%ld", static_cast<long>(Value<int32_t>(arg)));
            break;
        case 8:
            snprintf(out, room, hex ? "%lX" : "%lu", static_cast<unsigned long>(Value<uint32_t>(arg)));
            break;
        case 9:
            if (hex)
                snprintf(out, room, "%llX", static_cast<unsigned long long>(Value<uint64_t>(arg)));
            else
                snprintf(out, room, "%lld", static_cast<long long>(Value<int64_t>(arg)));
            break;
        case 10:
            snprintf(out, room, hex ? "%llX" : "%llu", static_cast<unsigned long long>(Value<uint64_t>(arg)));
            break;
        case 11: {
            // The copy is not cut at a NUL inside data: bytes after it are copied too, and the
            // terminator goes at out[length].
            const uint32_t length = arg->length < ArgumentInfo::kDataSize ? arg->length : ArgumentInfo::kDataSize;
            memcpy(out, arg->data, length);
            out[length] = '\0';
            break;
        }
        default:
            strcpy(out, kError);
            break;
        }
        return out;
    });
}

int unformatArgument(ArgumentInfo* arg, const char* text)
{
    return KwGuardEntry("unformatArgument", 0, [&]() -> int {
        if (arg == nullptr)
            return 0;
        memset(arg->data, 0, sizeof arg->data);
        if (text == nullptr)
            return 0;
        // Both parses run on every call. The signed one feeds the kinds whose casts keep low bits,
        // so "300" for kind 1 stores 44 and "-1" for kind 2 stores 255, while kinds 6, 8 and 10
        // use the unsigned parse.
        const long long signedValue = strtoll(text, nullptr, 10);
        const unsigned long long unsignedValue = strtoull(text, nullptr, 10);
        switch (arg->kind) {
        case 1:
            Store(arg, static_cast<int8_t>(signedValue));
            return Value<int8_t>(arg);
        case 2:
            Store(arg, static_cast<uint8_t>(signedValue));
            return Value<uint8_t>(arg);
        case 3:
            Store(arg, static_cast<int16_t>(signedValue));
            return Value<int16_t>(arg);
        case 4:
            Store(arg, static_cast<uint16_t>(signedValue));
            return Value<uint16_t>(arg);
        case 5:
        case 7:
            Store(arg, static_cast<int32_t>(signedValue));
            return Value<int32_t>(arg);
        case 6:
        case 8:
            Store(arg, static_cast<uint32_t>(unsignedValue));
            return static_cast<int>(Value<uint32_t>(arg));
        case 9:
            Store(arg, static_cast<int64_t>(signedValue));
            // The 64-bit value is cut to its low 32 bits as a signed int: 4294967297 returns 1.
            return static_cast<int>(static_cast<int32_t>(Value<uint64_t>(arg)));
        case 10:
            Store(arg, static_cast<uint64_t>(unsignedValue));
            return static_cast<int>(static_cast<int32_t>(Value<uint64_t>(arg)));
        case 11: {
            // With a length of 1,024 or more the limit is 1,023, so the NUL still fits at
            // data[1023]. The result is the preset length, not the number of bytes copied.
            const size_t limit = arg->length < ArgumentInfo::kDataSize ? arg->length : ArgumentInfo::kDataSize - 1;
            const size_t length = strnlen(text, limit);
            memcpy(arg->data, text, length);
            arg->data[length] = '\0';
            return static_cast<int>(arg->length);
        }
        default:
            return 0;
        }
    });
}

bool getStringFromFormat(char* out, const char* conversion, ArgumentInfo* arg)
{
    return KwGuardEntry("getStringFromFormat", false, [&]() -> bool {
        if (out == nullptr)
            return false;
        std::string value;
        if (!EvFormatWithConversion(value, conversion, arg))
            return false;
        memcpy(out, value.c_str(), value.size() + 1);
        return true;
    });
}

bool GetEventMessageArguments(MsgEvent* event, LL_HEADER** list)
{
    return KwGuardEntry("GetEventMessageArguments", false, [&]() -> bool {
        if (event == nullptr || list == nullptr)
            return false;
        // argCount is read as signed, so a value with its top bit set counts as negative and gives
        // true with nothing appended.
        const int32_t count = static_cast<int32_t>(event->argCount);
        if (count <= 0)
            return true;
        // Offsets count from the argCount word, whose 4 bytes open the area.
        const unsigned char* area = reinterpret_cast<const unsigned char*>(&event->argCount);
        // The first entry starts right after the 4-byte argCount. Example: an entry with total 12
        // and type 5 gives length 4 and moves offset from 4 to 16.
        uint32_t offset = 4;
        // The loop condition keeps the next header inside the area, and the total check below
        // keeps the entry's data inside it too. A total under 8 ends the walk, since it could not
        // move the offset past the header.
        for (int32_t n = 0; n < count && offset + kEntryHeader <= kArgumentArea; ++n) {
            uint32_t total;
            uint32_t type;
            memcpy(&total, area + offset, 4);
            memcpy(&type, area + offset + 4, 4);
            if (total < kEntryHeader || total > kArgumentArea - offset)
                break;
            // Nodes come from malloc and are constructed in place; a failed malloc returns false,
            // leaving the nodes already appended on the list.
            void* memory = malloc(sizeof(ArgumentInfo));
            if (memory == nullptr)
                return false;
            ArgumentInfo* arg = new (memory) ArgumentInfo();
            arg->kind = static_cast<int32_t>(type);
            const uint32_t length = total - kEntryHeader;
            if (length > ArgumentInfo::kDataSize) {
                memcpy(arg->data, area + offset + kEntryHeader, ArgumentInfo::kDataSize - 1);
                arg->data[ArgumentInfo::kDataSize - 1] = '\0';
                arg->length = ArgumentInfo::kDataSize;
            } else {
                memcpy(arg->data, area + offset + kEntryHeader, length);
                arg->length = length;
            }
            // link is the node's first field, so the list holds each node by its header.
            EvLinkedListAppend(list, &arg->link);
            offset += total;
        }
        return true;
    });
}

// Only a '%' followed directly by letters is taken as the conversion, so flags and widths cannot
// appear here. Example: "Took ^1%dms" with position 1 and a kind-5 value of 5 gives "Took 5ms".
bool formatMessageString(char* text, unsigned size, ArgumentInfo* arg, int position)
{
    return KwGuardEntry("formatMessageString", false, [&]() -> bool {
        if (text == nullptr || arg == nullptr || size == 0)
            return false;
        // 16 bytes hold the '^', the longest int and the NUL.
        char tag[16];
        snprintf(tag, sizeof tag, "^%d", position);
        const char* at = FindTag(text, tag);
        if (at == nullptr)
            return true;
        const char* percent = at + strlen(tag);
        if (percent[0] != '%' || !IsAsciiLetter(percent[1]))
            return false;
        const char* after = percent + 1;
        while (IsAsciiLetter(*after))
            ++after;
        const std::string conversion(percent, after);
        std::string value;
        if (!EvFormatWithConversion(value, conversion.c_str(), arg)) {
            EvDebug().Error("formatMessageString",
                            "An evParam does not match a format specifier in event message:\n[%s].\nEngineer: Check event "
                            "and params in DB or another possibility is that an event message was added in the middle "
                            "of a .tab file.",
                            text);
            return false;
        }
        std::string result(text, static_cast<size_t>(at - text));
        result += value;
        result += after;
        // The result and its NUL must fit in size; otherwise text is left alone, yet the call
        // still gives true.
        if (result.size() < size)
            memcpy(text, result.c_str(), result.size() + 1);
        return true;
    });
}

}  // extern "C"

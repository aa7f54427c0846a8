/*
 * Implements the declared text helpers: caseless comparison, substring position, trimming and
 * in-place splitting of texts and command lines. Strcasecmp and Strncasecmp measure both texts and
 * pass the lengths to CompareCaseless, which settles the empty cases before CompareUpper walks the
 * bytes. QuickParse finds separators with Strncasecmp, and the command-line checks reuse
 * Strcasecmp. Splitting and trimming write terminators into the caller's buffer, so the pointers
 * they return point into it. No function keeps state between calls.
 */
#include "events/EvText.h"

#include <cstring>

namespace {

signed char UpperByte(char c)
{
    // Only ASCII a-z change; 'q' (113) becomes 113-97+65 = 81, 'Q'. The result is signed, so bytes
    // above 127 compare below every letter.
    return static_cast<signed char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// The comparison of Strcasecmp over texts of the given lengths (neither 0).
int CompareUpper(const char* a, size_t lengthA, const char* b, size_t lengthB)
{
    const size_t longer = lengthA > lengthB ? lengthA : lengthB;
    for (size_t i = 0; i < longer; ++i) {
        // Past its own length a side reads 0, and that 0 is tested first: "ab" against "abc"
        // reaches ca 0 at i 2 and gives -1.
        const signed char ca = i < lengthA ? UpperByte(a[i]) : 0;
        const signed char cb = i < lengthB ? UpperByte(b[i]) : 0;
        if (ca == 0 || ca < cb)
            return -1;
        if (cb == 0 || cb < ca)
            return 1;
    }
    return 0;
}

int CompareCaseless(const char* a, size_t lengthA, const char* b, size_t lengthB)
{
    // Empty texts are settled here because CompareUpper needs both lengths non-zero; an empty text
    // sorts after any other, so "" against "x" gives 1.
    if (lengthA == 0 && lengthB == 0)
        return 0;
    if (lengthA == 0)
        return 1;
    if (lengthB == 0)
        return -1;
    return CompareUpper(a, lengthA, b, lengthB);
}

bool HasArgument(int argc, const char** argv, const char* wanted)
{
    if (argv == nullptr)
        return false;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && Strcasecmp(argv[i], wanted) == 0)
            return true;
    }
    return false;
}

}  // namespace

char* Upper(char* s)
{
    if (s == nullptr)
        return nullptr;
    for (char* p = s; *p != '\0'; ++p)
        *p = static_cast<char>(UpperByte(*p));
    return s;
}

int Strcasecmp(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    return CompareCaseless(a, strlen(a), b, strlen(b));
}

int Strncasecmp(const char* a, const char* b, unsigned n)
{
    if (a == nullptr || b == nullptr)
        return -1;
    // strnlen caps each length at n: with n 3, "ABCdef" and "abcXYZ" both measure 3 and compare
    // equal; n 0 makes both empty and gives 0.
    return CompareCaseless(a, strnlen(a, n), b, strnlen(b, n));
}

int Instr(const char* pattern, const char* text)
{
    if (pattern == nullptr || text == nullptr)
        return -1;
    const char* found = strstr(text, pattern);
    return found == nullptr ? -1 : static_cast<int>(found - text);
}

char* trim(char* s)
{
    if (s == nullptr)
        return nullptr;
    size_t length = strlen(s);
    // The unsigned cast keeps bytes above 127 from reading as negative and being stripped.
    while (length > 0 && static_cast<unsigned char>(s[length - 1]) <= 32)
        s[--length] = '\0';
    return s;
}

char* ltrim(char* s)
{
    if (s == nullptr)
        return nullptr;
    const size_t skip = strspn(s, " \t\r");
    if (skip > 0)
        memmove(s, s + skip, strlen(s + skip) + 1);
    return s;
}

int QuickParse(char* text, const char* separator, char** parts, int max)
{
    if (max <= 0 || text == nullptr || parts == nullptr)
        return 0;
    parts[0] = text;
    if (max == 1)
        return 1;
    int count = 1;
    const size_t width = separator == nullptr ? 0 : strlen(separator);
    char* p = text;
    // count < max keeps writes inside parts. For "a,b," with ",", parts become "a", "b" and an
    // empty last part.
    while (width > 0 && *p != '\0' && count < max) {
        if (Strncasecmp(p, separator, static_cast<unsigned>(width)) == 0) {
            *p = '\0';
            p += width;
            parts[count++] = p;
        } else {
            ++p;
        }
    }
    // The empty last part from that example is dropped, giving 2; an empty text gives 0 here.
    if (*parts[count - 1] == '\0')
        --count;
    return count;
}

int Parse(char* text, char** values, int max)
{
    if (max <= 0 || values == nullptr)
        return 0;
    enum { Between, Plain, Quoted } state = Between;
    int count = 0;
    for (char* p = text; p != nullptr && *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // A control character becomes a blank inside quotes and ends the value anywhere else.
        if (c < 32) {
            if (state == Quoted) {
                *p = ' ';
            } else {
                *p = '\0';
                state = Between;
            }
            continue;
        }
        if (state == Plain) {
            if (c == ' ' || c == ',') {
                *p = '\0';
                state = Between;
            }
            continue;
        }
        if (state == Quoted) {
            if (c == '"') {
                *p = '\0';
                state = Between;
            }
            continue;
        }
        if (c == ' ' || c == ',') {
            *p = '\0';
            continue;
        }
        if (count == max)
            return max;
        // For a "b c",d the values are "a", "b c" and "d": the quote becomes a terminator and the
        // value starts behind it.
        if (c == '"') {
            *p = '\0';
            values[count++] = p + 1;
            state = Quoted;
            // The character after the opening quote belongs to the value unexamined; the end of
            // the text is never stepped over.
            if (p[1] == '\0')
                break;
            ++p;
            continue;
        }
        values[count++] = p;
        state = Plain;
    }
    // Unused slots are nulled so a caller can stop at the first null.
    for (int i = count; i < max; ++i)
        values[i] = nullptr;
    return count;
}

void Fork(const char*) {}

int Clone(const char*)
{
    return -1;
}

bool CheckFork(int argc, const char** argv)
{
    return HasArgument(argc, argv, "-fork");
}

bool CheckNoFork(int argc, const char** argv)
{
    return HasArgument(argc, argv, "-nofork");
}

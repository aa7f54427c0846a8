/*
 * Implements FXString's search, prefix and suffix, replace and case functions once as templates
 * over char and wchar_t. The public overloads only fix the character type and the noCase flag.
 * Every case-insensitive comparison goes through SameUnit, which folds both units to lower case
 * with tolower or towlower before comparing. SameUnits, StartsWith and EndsWith build on it, and
 * ReplaceAllT scans with SameUnits directly. Searches over std::string go through c_str, so they
 * stop at the first NUL.
 */
#include <cctype>
#include <cwctype>

#include "foundation/FXString.h"

namespace {

// Case folding of one unit: bytes through the single-byte C functions, wide characters through
// their wide counterparts.
inline int Lower(char c)
{
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
    // which the C functions do not accept. The result stays an int for comparing.
    return tolower(static_cast<unsigned char>(c));
}
inline wint_t Lower(wchar_t c)
{
    return towlower(static_cast<wint_t>(c));
}
inline char Upper(char c)
{
    return static_cast<char>(toupper(static_cast<unsigned char>(c)));
}
inline wchar_t Upper(wchar_t c)
{
    return static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
}
// LowerUnit narrows the folded value back to the unit type for storing, where Lower keeps the
// wider type for comparing.
inline char LowerUnit(char c)
{
    return static_cast<char>(Lower(c));
}
inline wchar_t LowerUnit(wchar_t c)
{
    return static_cast<wchar_t>(Lower(c));
}

template <typename C>
bool SameUnit(C a, C b, bool noCase)
{
    // Only equality of the lower-case forms is tested, one unit at a time, so a multi-byte UTF-8
    // character is compared byte by byte through the current locale's tolower.
    return noCase ? Lower(a) == Lower(b) : a == b;
}

// True when the count units at a and b are equal (without case when asked).
template <typename C>
bool SameUnits(const C* a, const C* b, size_t count, bool noCase)
{
    for (size_t i = 0; i < count; ++i) {
        if (!SameUnit(a[i], b[i], noCase))
            return false;
    }
    return true;
}

template <typename C>
const C* FindStringT(const C* text, const C* pattern, bool noCase)
{
    if (text == nullptr || pattern == nullptr)
        return nullptr;
    // Tries each start position in turn. The inner loop advances while units match; success is a
    // fully consumed pattern, and reaching the terminator at start ends the search. Example: text
    // "abc" with pattern "bc" fails at 'a' and matches at 'b', giving index 1. An empty pattern
    // returns text at once.
    for (const C* start = text;; ++start) {
        const C* t = start;
        const C* p = pattern;
        while (*p != 0 && *t != 0 && SameUnit(*t, *p, noCase)) {
            ++t;
            ++p;
        }
        if (*p == 0)
            return start;
        if (*start == 0)
            return nullptr;
    }
}

template <typename S>
int FindStringPosT(const S& text, const S& pattern, bool noCase)
{
    auto found = FindStringT(text.c_str(), pattern.c_str(), noCase);
    // The pointer difference is narrowed to int. Because c_str is used, an embedded NUL in text or
    // pattern ends the search there.
    return found != nullptr ? static_cast<int>(found - text.c_str()) : -1;
}

template <typename S>
bool StartsWith(const S& text, const S& prefix, bool noCase)
{
    // The size check comes first, so SameUnits never reads past either string; an empty prefix
    // matches any text.
    return text.size() >= prefix.size() && SameUnits(text.data(), prefix.data(), prefix.size(), noCase);
}

template <typename S>
bool EndsWith(const S& text, const S& suffix, bool noCase)
{
    return text.size() >= suffix.size() &&
           SameUnits(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size(), noCase);
}

template <typename S>
bool RemoveLeftT(S& text, const S& prefix, bool noCase)
{
    if (text.empty() || !StartsWith(text, prefix, noCase))
        return false;
    text.erase(0, prefix.size());
    return true;
}

template <typename S>
bool RemoveRightT(S& text, const S& suffix, bool noCase)
{
    if (text.empty() || !EndsWith(text, suffix, noCase))
        return false;
    // Erases from the start of the suffix to the end: "file.txt" minus ".txt" leaves "file".
    text.erase(text.size() - suffix.size());
    return true;
}

template <typename S>
bool ReplaceLeftT(S& text, const S& prefix, const S& replacement, bool noCase)
{
    // An empty prefix is refused here, so a replacement is never just inserted at the front.
    if (prefix.empty() || !StartsWith(text, prefix, noCase))
        return false;
    text.replace(0, prefix.size(), replacement);
    return true;
}

template <typename S>
bool ReplaceRightT(S& text, const S& suffix, const S& replacement, bool noCase)
{
    if (suffix.empty() || !EndsWith(text, suffix, noCase))
        return false;
    // Replaces the matched tail in place: "a.TXT" with suffix ".txt" and noCase becomes "a"
    // followed by the replacement.
    text.replace(text.size() - suffix.size(), suffix.size(), replacement);
    return true;
}

template <typename S>
int ReplaceAllT(S& text, const S& from, const S& to, unsigned start, bool noCase)
{
    // An empty from would match at every position, so it is refused with 0.
    if (from.empty())
        return 0;
    int count = 0;
    size_t pos = start;
    // Scans from start; a start past the end skips the loop and gives 0. After a match, pos moves
    // past the inserted text, so matches never overlap. Example: "aaa" with from "aa" and to "b"
    // becomes "ba" with count 1.
    while (pos + from.size() <= text.size()) {
        if (!SameUnits(text.data() + pos, from.data(), from.size(), noCase)) {
            ++pos;
            continue;
        }
        text.replace(pos, from.size(), to);
        pos += to.size();
        ++count;
    }
    return count;
}

template <typename S>
void MapUnits(S& text, bool upper)
{
    // Each byte or wide character is mapped alone and written back in place, so the length of text
    // never changes.
    for (auto& c : text)
        c = upper ? Upper(c) : LowerUnit(c);
}

}  // namespace

namespace FXString {

const char* FindString(const char* text, const char* pattern, bool noCase)
{
    return FindStringT(text, pattern, noCase);
}

const wchar_t* FindString(const wchar_t* text, const wchar_t* pattern, bool noCase)
{
    return FindStringT(text, pattern, noCase);
}

int FindStringPos(const std::string& text, const std::string& pattern, bool noCase)
{
    return FindStringPosT(text, pattern, noCase);
}

int FindStringPos(const std::wstring& text, const std::wstring& pattern, bool noCase)
{
    return FindStringPosT(text, pattern, noCase);
}

bool RemoveLeft(std::string& text, const std::string& prefix)
{
    return RemoveLeftT(text, prefix, false);
}
bool RemoveLeft(std::wstring& text, const std::wstring& prefix)
{
    return RemoveLeftT(text, prefix, false);
}
bool RemoveLeftNoCase(std::string& text, const std::string& prefix)
{
    return RemoveLeftT(text, prefix, true);
}
bool RemoveLeftNoCase(std::wstring& text, const std::wstring& prefix)
{
    return RemoveLeftT(text, prefix, true);
}
bool RemoveRight(std::string& text, const std::string& suffix)
{
    return RemoveRightT(text, suffix, false);
}
bool RemoveRight(std::wstring& text, const std::wstring& suffix)
{
    return RemoveRightT(text, suffix, false);
}
bool RemoveRightNoCase(std::string& text, const std::string& suffix)
{
    return RemoveRightT(text, suffix, true);
}
bool RemoveRightNoCase(std::wstring& text, const std::wstring& suffix)
{
    return RemoveRightT(text, suffix, true);
}

bool ReplaceLeft(std::string& text, const std::string& prefix, const std::string& replacement)
{
    return ReplaceLeftT(text, prefix, replacement, false);
}
bool ReplaceLeft(std::wstring& text, const std::wstring& prefix, const std::wstring& replacement)
{
    return ReplaceLeftT(text, prefix, replacement, false);
}
bool ReplaceLeftNoCase(std::string& text, const std::string& prefix, const std::string& replacement)
{
    return ReplaceLeftT(text, prefix, replacement, true);
}
bool ReplaceLeftNoCase(std::wstring& text, const std::wstring& prefix, const std::wstring& replacement)
{
    return ReplaceLeftT(text, prefix, replacement, true);
}
bool ReplaceRight(std::string& text, const std::string& suffix, const std::string& replacement)
{
    return ReplaceRightT(text, suffix, replacement, false);
}
bool ReplaceRight(std::wstring& text, const std::wstring& suffix, const std::wstring& replacement)
{
    return ReplaceRightT(text, suffix, replacement, false);
}
bool ReplaceRightNoCase(std::string& text, const std::string& suffix, const std::string& replacement)
{
    return ReplaceRightT(text, suffix, replacement, true);
}
bool ReplaceRightNoCase(std::wstring& text, const std::wstring& suffix, const std::wstring& replacement)
{
    return ReplaceRightT(text, suffix, replacement, true);
}

int ReplaceAll(std::string& text, const std::string& from, const std::string& to, unsigned start)
{
    return ReplaceAllT(text, from, to, start, false);
}
int ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to, unsigned start)
{
    return ReplaceAllT(text, from, to, start, false);
}
int ReplaceAllNoCase(std::string& text, const std::string& from, const std::string& to, unsigned start)
{
    return ReplaceAllT(text, from, to, start, true);
}
int ReplaceAllNoCase(std::wstring& text, const std::wstring& from, const std::wstring& to, unsigned start)
{
    return ReplaceAllT(text, from, to, start, true);
}

std::string CopyAndReplaceAll(const std::string& text, const std::string& from, const std::string& to)
{
    // Works on a copy so text is left as it was; the count from ReplaceAll is dropped.
    std::string copy = text;
    ReplaceAll(copy, from, to, 0);
    return copy;
}

std::wstring CopyAndReplaceAll(const std::wstring& text, const std::wstring& from, const std::wstring& to)
{
    std::wstring copy = text;
    ReplaceAll(copy, from, to, 0);
    return copy;
}

void ToUpper(std::string& text)
{
    MapUnits(text, true);
}
void ToLower(std::string& text)
{
    MapUnits(text, false);
}
void ToUpper(std::wstring& text)
{
    MapUnits(text, true);
}
void ToLower(std::wstring& text)
{
    MapUnits(text, false);
}

}  // namespace FXString

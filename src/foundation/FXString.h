#pragma once
#include <cstdarg>
#include <list>
#include <string>
#include <vector>

#include "foundation/FXTypes.h"
#include "foundation/KwExport.h"

class CJyError;

// Free functions over UTF-8 std::string and UTF-32 std::wstring (one wchar_t is one code point).
// Narrow case mapping works byte by byte (toupper, tolower, strncasecmp), wide case mapping
// character by character (towupper, towlower). Functions that modify change their first argument
// in place. No function keeps state; any thread may call any of them.
namespace FXString {

// Formats into out with a buffer that grows in 16 KiB steps up to 131,071 bytes. On overflow
// out holds the text cut to the last buffer and the result is Win32 error 111.
CJyError FormatArgList(std::string& out, const char* fmt, va_list args);
CJyError Format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The formatted text; an overflowed text comes back behind "[BUFFEROVERFLOW] ".
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

CJyError FormatArgList(std::wstring& out, const wchar_t* fmt, va_list args);
CJyError Format(std::wstring& out, const wchar_t* fmt, ...);
std::wstring Format(const wchar_t* fmt, ...);

// Remove every leading and/or trailing character that occurs in chars.
void Trim(std::string& text, const std::string& chars);
void TrimLeft(std::string& text, const std::string& chars);
void TrimRight(std::string& text, const std::string& chars);
void Trim(std::wstring& text, const std::wstring& chars);
void TrimLeft(std::wstring& text, const std::wstring& chars);
void TrimRight(std::wstring& text, const std::wstring& chars);

// Conversions between UTF-8 and UTF-32. Illegal or cut-short UTF-8 gives an empty result; every
// wide string converts (values that UTF-8 cannot hold become U+FFFD). The text ends at its first
// NUL. Null pointers give an empty result. The unsigned argument (a code page elsewhere) has no
// effect: every conversion is between UTF-8 and UTF-32.
std::string ToString(const std::wstring& text);
std::string ToString(const std::wstring& text, unsigned codePage);
std::string ToString(const wchar_t* text);
std::string ToString(const wchar_t* text, unsigned codePage);
std::string ToString(const char* text);
std::string ToString(const char* text, unsigned codePage);
std::string ToString(const std::string& text, unsigned codePage);
std::wstring ToWstring(const std::string& text);
std::wstring ToWstring(const std::string& text, unsigned codePage);
std::wstring ToWstring(const char* text);
std::wstring ToWstring(const char* text, unsigned codePage);
std::wstring ToWstring(const wchar_t* text);
std::wstring ToWstring(const wchar_t* text, unsigned codePage);
std::wstring ToWstring(const std::wstring& text, unsigned codePage);

// The first occurrence of pattern in text, or null (also for a null argument); an empty pattern
// gives text itself.
const char* FindString(const char* text, const char* pattern, bool noCase);
const wchar_t* FindString(const wchar_t* text, const wchar_t* pattern, bool noCase);
// The index of that occurrence, -1 when there is none.
int FindStringPos(const std::string& text, const std::string& pattern, bool noCase);
int FindStringPos(const std::wstring& text, const std::wstring& pattern, bool noCase);

// Remove the prefix (suffix) when text starts (ends) with it. False for an empty text and, for the
// suffix forms, for a text shorter than the suffix. An empty prefix gives true and removes
// nothing.
bool RemoveLeft(std::string& text, const std::string& prefix);
bool RemoveLeft(std::wstring& text, const std::wstring& prefix);
bool RemoveLeftNoCase(std::string& text, const std::string& prefix);
bool RemoveLeftNoCase(std::wstring& text, const std::wstring& prefix);
bool RemoveRight(std::string& text, const std::string& suffix);
bool RemoveRight(std::wstring& text, const std::wstring& suffix);
bool RemoveRightNoCase(std::string& text, const std::string& suffix);
bool RemoveRightNoCase(std::wstring& text, const std::wstring& suffix);

// Replace the prefix (suffix) when text starts (ends) with it; false for an empty prefix, a text
// shorter than it, or no match.
bool ReplaceLeft(std::string& text, const std::string& prefix, const std::string& replacement);
bool ReplaceLeft(std::wstring& text, const std::wstring& prefix, const std::wstring& replacement);
bool ReplaceLeftNoCase(std::string& text, const std::string& prefix, const std::string& replacement);
bool ReplaceLeftNoCase(std::wstring& text, const std::wstring& prefix, const std::wstring& replacement);
bool ReplaceRight(std::string& text, const std::string& suffix, const std::string& replacement);
bool ReplaceRight(std::wstring& text, const std::wstring& suffix, const std::wstring& replacement);
bool ReplaceRightNoCase(std::string& text, const std::string& suffix, const std::string& replacement);
bool ReplaceRightNoCase(std::wstring& text, const std::wstring& suffix, const std::wstring& replacement);

// Replaces every occurrence of from at or after start, left to right, and returns the count.
// Searching goes on after the inserted text, so a replacement that contains from is not replaced
// again. An empty from gives 0.
int ReplaceAll(std::string& text, const std::string& from, const std::string& to, unsigned start);
int ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to, unsigned start);
int ReplaceAllNoCase(std::string& text, const std::string& from, const std::string& to, unsigned start);
int ReplaceAllNoCase(std::wstring& text, const std::wstring& from, const std::wstring& to, unsigned start);
// A copy with ReplaceAll applied from position 0.
std::string CopyAndReplaceAll(const std::string& text, const std::string& from, const std::string& to);
std::wstring CopyAndReplaceAll(const std::wstring& text, const std::wstring& from, const std::wstring& to);

void ToUpper(std::string& text);
void ToLower(std::string& text);
void ToUpper(std::wstring& text);
void ToLower(std::wstring& text);

// Flag of the splitters: a run of delimiters counts as one.
const unsigned SPLIT_SKIP_REPEATED_DELIMITERS = 1;

// Splits text at every whole occurrence of delimiter; the rest after the last one is the last
// item, also when empty. An empty text gives no items; an empty delimiter gives the whole text as
// one item.
void Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& out, unsigned flags);
void Split(const std::string& text, const std::string& delimiter, std::list<std::string>& out, unsigned flags);
void Split(const std::wstring& text, const std::wstring& delimiter, std::vector<std::wstring>& out, unsigned flags);
void Split(const std::wstring& text, const std::wstring& delimiter, std::list<std::wstring>& out, unsigned flags);
// Splits like Split but keeps an argument in double quotes together and removes its quotes; an
// unterminated quote runs to the end of the text. An empty separator gives the whole text as one
// item.
void SplitArguments(const std::string& text, const std::string& separator, std::vector<std::string>& out,
                    unsigned flags);
void SplitArguments(const std::string& text, const std::string& separator, std::list<std::string>& out,
                    unsigned flags);
// Every prefix of text that ends before a character of delimiters, left to right; the whole text
// is never an item (so no delimiters give no items). Flags have no effect.
void SplitPaths(const std::string& text, const std::string& delimiters, std::vector<std::string>& out,
                unsigned flags);

// The items with the separator between them; no items give "".
void Join(const std::vector<std::string>& items, const std::string& separator, std::string& out);
void Join(const std::list<std::string>& items, const std::string& separator, std::string& out);
void Join(const std::vector<std::wstring>& items, const std::wstring& separator, std::wstring& out);
void Join(const std::list<std::wstring>& items, const std::wstring& separator, std::wstring& out);
// The items first..last-1 (as far as they exist), each behind the separator: {"usr", "bin"} with
// "/" gives "/usr/bin". An empty result, or one that is the separator alone, is replaced rather
// than extended, so an empty first item does not double the separator.
std::string Join(const std::vector<std::string>& items, const std::string& separator, unsigned first, unsigned last);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal.
std::string AsString(const _GUID& guid);
std::wstring AsWstring(const _GUID& guid);
// "(0x<high>, 0x<low>)" in upper-case hexadecimal.
std::string AsString(const _LUID& luid);
std::wstring AsWstring(const _LUID& luid);

}  // namespace FXString

// Bounded printf into a caller's buffer: 0 when the text fits, 0x8007007A when it was cut to
// size - 1 bytes, 0x80070057 for a size below 1, 1 when the formatter fails. dest is always
// terminated when size is at least 1.
extern "C" KW_EXPORT HRESULT StringCbPrintfA(char* dest, unsigned int size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#pragma once
#include <cstdarg>
#include <string>

#include "foundation/FXTypes.h"
#include "foundation/KwExport.h"

class CJyError;

// Free functions over UTF-8 std::string and UTF-32 std::wstring.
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

}  // namespace FXString

// Bounded printf into a caller's buffer: 0 when the text fits, 0x8007007A when it was cut to
// size - 1 bytes, 0x80070057 for a size below 1, 1 when the formatter fails. dest is always
// terminated when size is at least 1.
extern "C" KW_EXPORT HRESULT StringCbPrintfA(char* dest, unsigned int size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

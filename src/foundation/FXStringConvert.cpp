/*
 * Converts between UTF-8 std::string and UTF-32 std::wstring through FXUTF's lenient converters,
 * and prints GUIDs and LUIDs as hexadecimal text. Utf8ToWide and WideToUtf8 copy the input into a
 * zero-terminated buffer and run the converter into an output buffer sized so it cannot run short.
 * They then cut the result at its first zero. Each public overload either calls one of these two
 * helpers, makes a plain copy, or returns an empty result for a null pointer, ignoring the
 * unsigned argument. The GUID and LUID printers go through FXString::Format.
 */
#include <cstring>
#include <cwchar>
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/FXString.h"
#include "foundation/FXUTF.h"

namespace {

// UTF-8 to UTF-32. The text and a terminating NUL are converted leniently into a buffer of
// length + 10 values, which always suffices: no sequence yields more values than bytes.
std::wstring Utf8ToWide(const char* text, size_t length)
{
    // Zero length returns at once, without calling the converter.
    if (length == 0)
        return std::wstring();
    // The copy gets a terminating 0, which the converter turns into a 0 value that the output loop
    // below stops at.
    std::vector<UTF8> source(text, text + length);
    source.push_back(0);
    std::vector<UTF32> buffer(length + 10, 0);
    const UTF8* sourceCursor = source.data();
    UTF32* targetCursor = buffer.data();
    // Lenient mode is asked for, but any error the converter still reports gives an empty string
    // rather than a partial one.
    CJyError err = FXUTF::ConvertUTF8ToUTF32(&sourceCursor, source.data() + source.size(), &targetCursor,
                                             buffer.data() + buffer.size(), FXUTF::ConversionLenient);
    if (err.IsError())
        return std::wstring();
    std::wstring out;
    // Copies up to the converter's end or the first 0 value, so UTF-8 text with an embedded NUL
    // ends there.
    for (const UTF32* p = buffer.data(); p < targetCursor && *p != 0; ++p)
        out.push_back(static_cast<wchar_t>(*p));
    return out;
}

// UTF-32 to UTF-8. Four bytes per value is the longest form the converter writes, so a buffer of
// that size never overflows and lenient mode never fails.
std::string WideToUtf8(const wchar_t* text, size_t length)
{
    if (length == 0)
        return std::string();
    // The extra zeroed value terminates the input, so the converter also writes a terminating 0
    // byte into the output.
    std::vector<UTF32> source(length + 1, 0);
    for (size_t i = 0; i < length; ++i)
        source[i] = static_cast<UTF32>(text[i]);
    std::vector<UTF8> buffer(4 * source.size(), 0);
    const UTF32* sourceCursor = source.data();
    UTF8* targetCursor = buffer.data();
    CJyError err = FXUTF::ConvertUTF32ToUTF8(&sourceCursor, source.data() + source.size(), &targetCursor,
                                             buffer.data() + buffer.size(), FXUTF::ConversionLenient);
    if (err.IsError())
        return std::string();
    // Built from a C string, so the result ends at the first 0 byte written, including one that
    // comes from an embedded L'\0' in text.
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

}  // namespace

namespace FXString {

std::string ToString(const std::wstring& text)
{
    return WideToUtf8(text.data(), text.size());
}

std::string ToString(const std::wstring& text, unsigned)
{
    return ToString(text);
}

std::string ToString(const wchar_t* text)
{
    // A null pointer gives an empty string; otherwise wcslen fixes the length, so the text ends at
    // its first NUL.
    return text != nullptr ? WideToUtf8(text, wcslen(text)) : std::string();
}

std::string ToString(const wchar_t* text, unsigned)
{
    return ToString(text);
}

std::string ToString(const char* text)
{
    // Narrow to narrow is a plain copy: the bytes are not checked as UTF-8.
    return text != nullptr ? std::string(text) : std::string();
}

std::string ToString(const char* text, unsigned)
{
    return ToString(text);
}

std::string ToString(const std::string& text, unsigned)
{
    return text;
}

std::wstring ToWstring(const std::string& text)
{
    return Utf8ToWide(text.data(), text.size());
}

std::wstring ToWstring(const std::string& text, unsigned)
{
    return ToWstring(text);
}

std::wstring ToWstring(const char* text)
{
    return text != nullptr ? Utf8ToWide(text, strlen(text)) : std::wstring();
}

std::wstring ToWstring(const char* text, unsigned)
{
    return ToWstring(text);
}

std::wstring ToWstring(const wchar_t* text)
{
    // Wide to wide is a plain copy, with no conversion.
    return text != nullptr ? std::wstring(text) : std::wstring();
}

std::wstring ToWstring(const wchar_t* text, unsigned)
{
    return ToWstring(text);
}

std::wstring ToWstring(const std::wstring& text, unsigned)
{
    return text;
}

std::string AsString(const _GUID& guid)
{
    // The text is always 38 characters, far inside Format's first buffer of twice the format
    // length plus 512, so the overflow prefix cannot appear.
    return Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
}

std::wstring AsWstring(const _GUID& guid)
{
    return Format(L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                  guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
}

// Both parts are printed as 32-bit patterns, so a negative high part reads the same on every
// platform width.
std::string AsString(const _LUID& luid)
{
    return Format("(0x%lX, 0x%lX)", static_cast<unsigned long>(static_cast<uint32_t>(luid.HighPart)),
                  static_cast<unsigned long>(luid.LowPart));
}

std::wstring AsWstring(const _LUID& luid)
{
    return Format(L"(0x%lX, 0x%lX)", static_cast<unsigned long>(static_cast<uint32_t>(luid.HighPart)),
                  static_cast<unsigned long>(luid.LowPart));
}

}  // namespace FXString

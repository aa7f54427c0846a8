/*
 * Formats printf-style text into std::string or std::wstring. The buffer starts from the format's
 * length and grows in kGrowStep steps up to kMaxBuffer. StringCbPrintfA formats into a caller's
 * fixed buffer. The narrow path formats once, learns the needed size from vsnprintf's return
 * value, and retries once at the grown size. The wide path retries at each step, because vswprintf
 * reports only failure. The Format wrappers collect the variadic arguments and either pass the
 * error on or, in the forms that return text, mark an overflowed text with a prefix.
 */
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"
#include "foundation/KwEntryGuard.h"

namespace {

const size_t kGrowStep = 0x4000;
const size_t kMaxBuffer = 0x1FFFF;

// The size the growing buffer reaches for a text of `needed` characters (terminator excluded),
// or the largest size it may reach when the text will not fit.
size_t GrownSize(size_t initial, size_t needed)
{
    // A text that already fits keeps the initial size.
    if (needed < initial)
        return initial;
    // Steps are rounded up so the size exceeds needed by at least one, for the terminator. Initial
    // 532 and needed 1000 give 1 step and a size of 16916.
    size_t steps = (needed + 1 - initial + kGrowStep - 1) / kGrowStep;
    size_t size = initial + steps * kGrowStep;
    if (size <= kMaxBuffer)
        return size;
    // Past the limit, the buffer takes the most whole steps that stay within it. Initial 532 gives
    // 532 + 7 * 16384 = 115220; an initial size already at the limit stays as it is.
    if (initial >= kMaxBuffer)
        return initial;
    return initial + ((kMaxBuffer - initial) / kGrowStep) * kGrowStep;
}

}  // namespace

namespace FXString {

CJyError FormatArgList(std::string& out, const char* fmt, va_list args)
{
    out.clear();
    if (fmt == nullptr)
        fmt = "";
    // A 10-character format gives a first buffer of 2 * 10 + 512 = 532.
    const size_t initial = 2 * strlen(fmt) + 512;
    std::vector<char> buffer(initial);

    // Every attempt formats from a fresh copy of the arguments: a consumed va_list cannot be
    // reused.
    va_list probe;
    va_copy(probe, args);
    int rc = vsnprintf(buffer.data(), buffer.size(), fmt, probe);
    va_end(probe);
    // vsnprintf returns the full length the text needs, so a result below the buffer size means
    // the whole text fit.
    if (rc >= 0 && static_cast<size_t>(rc) < buffer.size()) {
        out.assign(buffer.data(), rc);
        return CJyError::Success();
    }

    // A formatter error grows the buffer to its limit, as a text that never fits would.
    size_t size = rc < 0 ? GrownSize(initial, kMaxBuffer) : GrownSize(initial, static_cast<size_t>(rc));
    // A grown size equal to the current one means no retry can do better, so the cut text already
    // in the buffer stands.
    if (size != buffer.size()) {
        buffer.assign(size, '\0');
        va_list again;
        va_copy(again, args);
        rc = vsnprintf(buffer.data(), buffer.size(), fmt, again);
        va_end(again);
        if (rc >= 0 && static_cast<size_t>(rc) < buffer.size()) {
            out.assign(buffer.data(), rc);
            return CJyError::Success();
        }
    }
    // Forces a terminator in case a failing vsnprintf left none, so out gets the cut text.
    buffer.back() = '\0';
    out.assign(buffer.data());
    return FXErrorUtil::ErrorWin32(
        FXCodeLocation("StringExtensions", "CJyError FXString::FormatArgList(std::string&, PCSTR, va_list)", 299),
        111);
}

CJyError Format(std::string& out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    CJyError err = FormatArgList(out, fmt, args);
    va_end(args);
    if (err.IsError())
        err.Push(FXCodeLocation("StringExtensions", "CJyError FXString::Format(std::string&, PCSTR, ...)", 195));
    return err;
}

std::string Format(const char* fmt, ...)
{
    std::string out;
    va_list args;
    va_start(args, fmt);
    CJyError err = FormatArgList(out, fmt, args);
    va_end(args);
    if (err.IsError())
        return "[BUFFEROVERFLOW] " + out;
    return out;
}

CJyError FormatArgList(std::wstring& out, const wchar_t* fmt, va_list args)
{
    out.clear();
    if (fmt == nullptr)
        fmt = L"";
    // vswprintf does not say how much room a text needs, so the buffer grows step by step.
    size_t size = 2 * (wcslen(fmt) + 256);
    std::vector<wchar_t> buffer;
    for (;;) {
        buffer.assign(size, L'\0');
        va_list attempt;
        va_copy(attempt, args);
        int rc = vswprintf(buffer.data(), buffer.size(), fmt, attempt);
        va_end(attempt);
        if (rc >= 0 && static_cast<size_t>(rc) < buffer.size()) {
            out.assign(buffer.data(), rc);
            return CJyError::Success();
        }
        // Stops at the last step that stays within kMaxBuffer. An empty format tries 512, 16896
        // and so on up to 115200, which is the last size tried.
        if (size + kGrowStep > kMaxBuffer)
            break;
        size += kGrowStep;
    }
    buffer.back() = L'\0';
    out.assign(buffer.data());
    return FXErrorUtil::ErrorWin32(
        FXCodeLocation("StringExtensions", "CJyError FXString::FormatArgList(std::wstring&, PCWSTR, va_list)", 362),
        111);
}

CJyError Format(std::wstring& out, const wchar_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    CJyError err = FormatArgList(out, fmt, args);
    va_end(args);
    if (err.IsError())
        err.Push(FXCodeLocation("StringExtensions", "CJyError FXString::Format(std::wstring&, PCWSTR, ...)", 208));
    return err;
}

std::wstring Format(const wchar_t* fmt, ...)
{
    std::wstring out;
    va_list args;
    va_start(args, fmt);
    CJyError err = FormatArgList(out, fmt, args);
    va_end(args);
    if (err.IsError())
        return L"[BUFFEROVERFLOW] " + out;
    return out;
}

}  // namespace FXString

extern "C" HRESULT StringCbPrintfA(char* dest, unsigned int size, const char* fmt, ...)
{
    const HRESULT kInvalidParameter = static_cast<HRESULT>(0x80070057);
    // size is read as int, so 0 and any size of 0x80000000 or more are refused before dest is
    // touched.
    if (static_cast<int>(size) < 1)
        return kInvalidParameter;
    va_list args;
    va_start(args, fmt);
    const HRESULT result = KwGuardEntry("StringCbPrintfA", kInvalidParameter, [&]() -> HRESULT {
        int rc = vsnprintf(dest, size, fmt, args);
        // On a formatter failure, dest is terminated at its last byte and 1 is returned.
        if (rc < 0) {
            dest[size - 1] = '\0';
            return 1;
        }
        // A length of size or more means vsnprintf cut the text to size - 1 bytes and terminated
        // it.
        if (static_cast<unsigned int>(rc) >= size)
            return static_cast<HRESULT>(0x8007007A);
        return 0;
    });
    va_end(args);
    return result;
}

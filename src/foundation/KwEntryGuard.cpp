/*
 * Implements the parts of the entry guards that are not templates: the text and errno of the
 * exception being handled, the debug-log report and the CJyError built from a description. The
 * describing and errno functions rethrow the active exception and sort it with catch clauses,
 * which is why they must run inside a handler. The test hook is one atomic pointer, stored with
 * release order and read with acquire order.
 */
#include "foundation/KwEntryGuard.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace {

// "<demangled type>: <text>" into out; the mangled name when demangling fails.
void DescribeTyped(char* out, size_t size, const std::type_info& type, const char* text)
{
    int status = 0;
    // With a null buffer the demangler allocates the result itself, hence the free below; on
    // failure status is nonzero and the raw name is used.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const char* name = status == 0 && demangled != nullptr ? demangled : type.name();
    snprintf(out, size, "%s: %s", name, text != nullptr ? text : "");
    free(demangled);
}

}  // namespace

std::atomic<const char*> kw_entry_guard_detail::g_throwAtEntry{nullptr};

void KwThrowAtEntryForTest(const char* entry) noexcept
{
    kw_entry_guard_detail::g_throwAtEntry.store(entry, std::memory_order_release);
}

void kw_entry_guard_detail::ThrowIfChosen(const char* entry)
{
    const char* chosen = g_throwAtEntry.load(std::memory_order_acquire);
    // Compared as text, so the guard's name and the chosen name can live at different addresses.
    if (chosen != nullptr && entry != nullptr && strcmp(chosen, entry) == 0)
        throw std::runtime_error(std::string("thrown at ") + entry + " for a test");
}

void KwDescribeCaughtException(char* out, size_t size) noexcept
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    try {
        // Rethrows the exception being handled so the handlers below can sort it by type; with
        // none being handled, a bare throw calls std::terminate.
        throw;
    } catch (const KwException& exception) {
        // Its own texts, formatted without allocating: formatError() builds a string.
        DescribeTyped(out, size, typeid(exception), "");
        // Appends after the type prefix: "KwException: " followed by, for example, "open():
        // denied".
        const size_t used = strnlen(out, size);
        snprintf(out + used, size - used, "%s(): %s", exception.func_name != nullptr ? exception.func_name : "",
                 exception.message != nullptr ? exception.message : "");
    } catch (const std::exception& exception) {
        DescribeTyped(out, size, typeid(exception), exception.what());
    } catch (...) {
        snprintf(out, size, "%s", "unknown exception");
    }
}

int KwCaughtExceptionErrno() noexcept
{
    try {
        throw;
    } catch (const std::system_error& exception) {
        const std::error_code& code = exception.code();
        // Only a positive code from the system or generic category counts as an errno; a code of
        // 0, or one from another category, gives EIO.
        if (code.value() > 0 && (code.category() == std::system_category() || code.category() == std::generic_category()))
            return code.value();
        return EIO;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const KwException& exception) {
        return exception.err_no > 0 ? exception.err_no : EIO;
    } catch (...) {
        return EIO;
    }
}

void KwReportEntryExceptionToDebugLog(const char* entry, const char* description) noexcept
{
    try {
        EvDebug().Error(entry, "Caught %s; the call fails.", description);
    } catch (...) {
    }
}

CJyError KwEntryExceptionError(const char* entry, bool win32, unsigned int code, const char* description) noexcept
{
    // Computed before the try, so the fallback below needs no allocation.
    const HRESULT bare = win32 ? FXErrorUtil::CodeFromWin32(code) : FXErrorUtil::CodeFromInt(static_cast<int>(code));
    try {
        const FXCodeLocation location(__FILE__, entry, 0);
        return win32 ? FXErrorUtil::ErrorWin32(location, code, "Unexpected exception: %s", description)
                     : FXErrorUtil::ErrorInt(location, static_cast<int>(code), "Unexpected exception: %s", description);
    } catch (...) {
        return CJyError(bare, FXErrorItemPtr());
    }
}

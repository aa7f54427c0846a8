#pragma once
// The edge of every exported C entry point. The host is a long-running server that calls us
// from C: an exception that leaves an entry point ends the whole host process. Each entry
// point runs its body through KwGuardEntry (or KwGuardVoidEntry), which catches everything,
// reports what it caught through the entry's own log and returns the entry's failure value.
//
//     extern "C" int JYLNK_listen(KWSOCKET sock, int backlog)
//     {
//         return KwGuardEntry("JYLNK_listen", KwEntryErrno(), [&] { ...; return 0; });
//     }
//
// The one thing let through is the unwinding of a cancelled thread (abi::__forced_unwind):
// swallowing it would abort the process, and the host that cancels its own thread expects it
// to unwind.
#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "foundation/CJyError.h"

// Writes into out (size bytes, always terminated when size > 0) what the exception being
// handled is: "<type>: <text>" for a std::exception, "KwException: <function>(): <message>"
// for the base library's exception, "unknown exception" for anything else. Call it only inside
// a catch handler. Never throws; allocates nothing but the demangled type name (the raw name
// stands in when that fails).
void KwDescribeCaughtException(char* out, size_t size) noexcept;

// The errno the exception being handled carries: a std::system_error's code when it is a
// system or generic one, a KwException's errno when positive, ENOMEM for std::bad_alloc, EIO
// otherwise. Call it only inside a catch handler.
int KwCaughtExceptionErrno() noexcept;

// Writes "Caught <description>; the call fails." from the entry as an error line of the process-wide debug log. The
// default report of the guards, for entries that have no log of their own.
void KwReportEntryExceptionToDebugLog(const char* entry, const char* description) noexcept;

// A CJyError for an entry that failed with an exception: the integer family (win32 false) or
// the Win32 family with code, and the text "Unexpected exception: <description>" made at the
// entry. When even that cannot be allocated, the bare code. Never throws.
CJyError KwEntryExceptionError(const char* entry, bool win32, unsigned int code, const char* description) noexcept;

// Tests only: the guarded entry named entry (compared as text) throws std::runtime_error
// "thrown at <entry> for a test" in place of running its body, so that a test can show what an
// entry whose body cannot be made to throw gives back; null chooses none. The name must outlive
// the choice.
void KwThrowAtEntryForTest(const char* entry) noexcept;

// Tests only: the entry chosen for the life of the object, none afterwards.
class KwThrowingEntryForTest {
public:
    explicit KwThrowingEntryForTest(const char* entry) noexcept { KwThrowAtEntryForTest(entry); }
    ~KwThrowingEntryForTest() { KwThrowAtEntryForTest(nullptr); }
    KwThrowingEntryForTest(const KwThrowingEntryForTest&) = delete;
    KwThrowingEntryForTest& operator=(const KwThrowingEntryForTest&) = delete;
};

// Failure makers: a guard calls a failure that is callable with the description (inside the
// catch handler) and returns a failure that is a value as it is.

// The errno of the caught exception (KwCaughtExceptionErrno), for entries that return errno.
struct KwEntryErrno {
    int operator()(const char*) const noexcept { return KwCaughtExceptionErrno(); }
};

// An integer-family (or Win32-family) CJyError that carries the description.
struct KwEntryError {
    const char* entry;
    bool win32;
    unsigned int code;
    CJyError operator()(const char* description) const noexcept
    {
        return KwEntryExceptionError(entry, win32, code, description);
    }
};

// The caller's text buffer, emptied when it has room, for entries that answer with that buffer.
struct KwEntryEmptyText {
    char* buffer;
    size_t size;
    char* operator()(const char*) const noexcept
    {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        return buffer;
    }
};

// The default report: the process-wide debug log.
struct KwEntryDebugLog {
    void operator()(const char* entry, const char* description) const noexcept
    {
        KwReportEntryExceptionToDebugLog(entry, description);
    }
};

namespace kw_entry_guard_detail {

// The entry chosen by KwThrowAtEntryForTest; null when none.
extern std::atomic<const char*> g_throwAtEntry;

// Throws the test's exception when entry is the chosen one.
void ThrowIfChosen(const char* entry);

// Called first inside every guard: one load while no test has chosen an entry.
inline void TestSeam(const char* entry)
{
    if (g_throwAtEntry.load(std::memory_order_acquire) != nullptr)
        ThrowIfChosen(entry);
}

// Describes the exception being handled and reports it; a report that throws is ignored.
template <typename Reporter>
void Report(const char* entry, Reporter& report, char* description, size_t size) noexcept
{
    KwDescribeCaughtException(description, size);
    try {
        report(entry, description);
    } catch (...) {
    }
}

template <typename Result, typename Failure>
Result MakeFailure(Failure& failure, const char* description)
{
    if constexpr (std::is_invocable_v<Failure&, const char*>)
        return failure(description);
    else
        return static_cast<Result>(failure);
}

}  // namespace kw_entry_guard_detail

// Runs body() and returns its result. Whatever it throws (but a thread's cancellation) is
// described, handed to report(entry, description) and turned into the failure: failure itself,
// or failure(description) when that is callable. Reports and failure makers must not throw.
// The forced unwind has no C++ object behind it: binding the handler's reference to it is the
// documented way to catch it, not a null dereference.
template <typename Failure, typename Body, typename Report = KwEntryDebugLog>
__attribute__((no_sanitize("null"))) auto KwGuardEntry(const char* entry, Failure failure, Body&& body, Report report = Report()) -> decltype(body())
{
    using Result = decltype(body());
    static_assert(!std::is_void_v<Result>, "a void entry uses KwGuardVoidEntry");
    try {
        kw_entry_guard_detail::TestSeam(entry);
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        char description[512];
        kw_entry_guard_detail::Report(entry, report, description, sizeof description);
        return kw_entry_guard_detail::MakeFailure<Result>(failure, description);
    }
}

// The same for an entry without a result: what it throws is reported and goes no further.
template <typename Body, typename Report = KwEntryDebugLog>
__attribute__((no_sanitize("null"))) void KwGuardVoidEntry(const char* entry, Body&& body, Report report = Report())
{
    try {
        kw_entry_guard_detail::TestSeam(entry);
        std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        char description[512];
        kw_entry_guard_detail::Report(entry, report, description, sizeof description);
    }
}

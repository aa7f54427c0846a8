// The edge of the exported entry points: whatever is thrown becomes the entry's failure value and
// one report, and a cancelled thread still unwinds through it.
#include "foundation/KwEntryGuard.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"

namespace kw_entry_guard_test {

struct NotAStdException {
    int code;
};

struct Report {
    std::string entry;
    std::string description;
};

struct Recorder {
    std::vector<Report>* reports;
    void operator()(const char* entry, const char* description) const { reports->push_back({entry, description}); }
};

struct Kind {
    const char* name;
    std::function<void()> raise;
    std::string description;
    int errnum;
};

std::vector<Kind> Kinds()
{
    return {
        {"KwException", [] { throw KwException("Reader", "no such record", __FILE__, __LINE__, ENOENT); },
         "KwException: Reader(): no such record", ENOENT},
        {"KwException without errno", [] { KW_THROW("Reader", "broken"); }, "KwException: Reader(): broken", EIO},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc: std::bad_alloc", ENOMEM},
        {"std::system_error", [] { throw std::system_error(EAGAIN, std::system_category(), "thread start"); },
         std::string("std::system_error: ") + std::system_error(EAGAIN, std::system_category(), "thread start").what(),
         EAGAIN},
        {"std::system_error of another category",
         [] { throw std::system_error(std::make_error_code(std::future_errc::broken_promise)); },
         std::string("std::system_error: ") +
             std::system_error(std::make_error_code(std::future_errc::broken_promise)).what(),
         EIO},
        {"std::runtime_error", [] { throw std::runtime_error("odd"); }, "std::runtime_error: odd", EIO},
        {"not a std::exception", [] { throw NotAStdException{3}; }, "unknown exception", EIO},
        {"an int", [] { throw 42; }, "unknown exception", EIO},
    };
}

TEST(KwEntryGuard, EveryKindBecomesTheFailureAndOneReport)
{
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        std::vector<Report> reports;
        const int errnum = KwGuardEntry("entry_errno", KwEntryErrno(), [&]() -> int {
            kind.raise();
            return 0;
        }, Recorder{&reports});
        EXPECT_EQ(kind.errnum, errnum);
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ("entry_errno", reports[0].entry);
        EXPECT_EQ(kind.description, reports[0].description);

        // A failure given as a value, and one that carries the description in an error value.
        EXPECT_EQ(-7, KwGuardEntry("entry_value", -7, [&]() -> int {
            kind.raise();
            return 0;
        }, Recorder{&reports}));
        const CJyError error = KwGuardEntry("entry_error", KwEntryError{"entry_error", false, 1}, [&]() -> CJyError {
            kind.raise();
            return CJyError::Success();
        }, Recorder{&reports});
        EXPECT_TRUE(error.Is(FXErrorUtil::CodeFromInt(1)));
        EXPECT_NE(std::string::npos, error.AsString().find("Unexpected exception: " + kind.description))
            << error.AsString();
        bool ended = false;
        KwGuardVoidEntry("entry_void", [&] {
            kind.raise();
            ended = true;
        }, Recorder{&reports});
        EXPECT_FALSE(ended);
        EXPECT_EQ(4u, reports.size());
    }
}

TEST(KwEntryGuard, ResultsPassThroughAndAReportThatThrowsIsIgnored)
{
    std::vector<Report> reports;
    EXPECT_EQ(5, KwGuardEntry("entry", -1, [] { return 5; }, Recorder{&reports}));
    const CJyError win32 = KwGuardEntry("entry", KwEntryError{"entry", true, 774}, []() -> CJyError {
        throw std::bad_alloc();
    });
    EXPECT_TRUE(win32.Is(FXErrorUtil::CodeFromWin32(774)));
    EXPECT_TRUE(reports.empty());
    const auto throwingReport = [](const char*, const char*) { throw std::runtime_error("report"); };
    EXPECT_EQ(-1, KwGuardEntry("entry", -1, []() -> int { throw 1; }, throwingReport));
}

// A cancelled thread unwinds with the forced unwind of the thread library; an entry that swallowed
// it would abort the whole process.
struct Blocked {
    int entered[2];
    int never[2];
    std::vector<Report> reports;
};

// The cancellation unwinds this frame without AddressSanitizer's knowledge: guard zones of an
// instrumented frame here would stay marked on the stack and trip the runtime (of GCC 12) when
// the guard passes the unwind on. Left uninstrumented, it leaves no marks.
__attribute__((no_sanitize("address"))) void SignalThenBlock(Blocked* blocked)
{
    char byte = 1;
    (void)!write(blocked->entered[1], &byte, 1);
    (void)!read(blocked->never[0], &byte, 1);
}

void* BlockInsideAnEntry(void* argument)
{
    Blocked* blocked = static_cast<Blocked*>(argument);
    KwGuardVoidEntry("blocking_entry", [blocked] { SignalThenBlock(blocked); }, Recorder{&blocked->reports});
    return nullptr;
}

TEST(KwEntryGuard, ACancelledThreadUnwindsThroughTheGuard)
{
    Blocked blocked;
    ASSERT_EQ(0, pipe(blocked.entered));
    ASSERT_EQ(0, pipe(blocked.never));
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, &BlockInsideAnEntry, &blocked));
    char byte = 0;
    ASSERT_EQ(1, read(blocked.entered[0], &byte, 1));
    ASSERT_EQ(0, pthread_cancel(thread));
    void* result = nullptr;
    ASSERT_EQ(0, pthread_join(thread, &result));
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_TRUE(blocked.reports.empty());
    for (int fd : {blocked.entered[0], blocked.entered[1], blocked.never[0], blocked.never[1]})
        close(fd);
}

}  // namespace kw_entry_guard_test

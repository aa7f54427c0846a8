#pragma once
// The running test case's clock: its name, when it started and the limit the test program's
// watchdog holds it to (tests/common/TestMain.cpp), and the deadline that every wait of the case
// for a child or a peer keeps. The deadline lies well inside the limit, so that a wait that runs
// out can still name the case, show what the child was doing and kill it before the watchdog
// stops the whole program; and a case run again in a fresh process of its own is given a limit
// that ends before its parent's wait for it does.
//
// Every case has kDefaultCaseSeconds, or KW_TEST_CASE_SECONDS where a run sets it; a case that
// runs longer on the slowest machine the tests run on asks for more (AllowCaseSeconds).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kwtest {

// The limit of one case where nothing else is said: the cases of the CI builds take up to a
// minute on busy cores under the emulator (the i386 build), but for a few that ask for more.
constexpr int kDefaultCaseSeconds = 300;
// The most a case may ask for (cmake/KwTests.cmake sizes the shards' time-outs with it).
constexpr int kMaxCaseSeconds = 900;

// Milliseconds of the monotonic clock.
inline long long SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The limit of each case of this run, in seconds: KW_TEST_CASE_SECONDS (a whole number from 5
// up) or kDefaultCaseSeconds.
inline int CaseLimitSeconds()
{
    const char* text = getenv("KW_TEST_CASE_SECONDS");
    if (text == nullptr || *text == 0)
        return kDefaultCaseSeconds;
    char* end = nullptr;
    const long seconds = strtol(text, &end, 10);
    return *end == 0 && seconds >= 5 && seconds <= 24 * 3600 ? static_cast<int>(seconds) : kDefaultCaseSeconds;
}

// The name of the variable that tells a test program it runs one case in a fresh process of its
// own (its value is the case, "Suite.Case"): see RunCaseInFreshProcess (ChildRun.h).
constexpr const char* kFreshCaseVariable = "KW_TEST_FRESH_CASE";

// What the tests' main records of the running case. Set in the main thread before the case's
// body runs and cleared after it, read by the case's own threads.
struct CaseClockState {
    std::atomic<long long> startMs{0};  // 0 while no case runs
    std::atomic<int> limitSeconds{0};
    char name[1024] = {};
    // The watchdog process and the socket to it, -1 when the program runs without one; the
    // process that started it, the only one that talks to it.
    std::atomic<int> watchdog{-1};
    std::atomic<int> toWatchdog{-1};
    std::atomic<int> watchedProgram{-1};
};

inline CaseClockState& CaseClock()
{
    static CaseClockState state;
    return state;
}

// The longest line the watchdog takes, its end of line included; a longer one is cut.
constexpr size_t kWatchdogLineMax = 1024;
// How long a line waits for the watchdog to take it before it is dropped.
constexpr int kWatchdogSendSeconds = 30;

// Tells the watchdog one line of its protocol (TestMain.cpp), given without its end of line:
// only from the process that started it (a forked copy of the program is none of its business).
// Each line is one record on a socket that keeps records apart, sent whole or not at all: when
// the watchdog has no room for it, the line waits for room for up to kWatchdogSendSeconds, and is
// then dropped, as is every line once the watchdog is gone; the error output says so once.
inline void TellWatchdog(std::string line)
{
    CaseClockState& clock = CaseClock();
    const int socket = clock.toWatchdog.load();
    if (socket < 0 || clock.watchedProgram.load() != getpid())
        return;
    if (line.size() > kWatchdogLineMax - 1)
        line.resize(kWatchdogLineMax - 1);
    line += '\n';
    const long long deadline = SteadyMs() + kWatchdogSendSeconds * 1000LL;
    for (;;) {
        if (send(socket, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
            return;
        const int error = errno;
        if (error == EINTR)
            continue;
        const long long left = deadline - SteadyMs();
        if ((error == EAGAIN || error == EWOULDBLOCK) && left > 0) {
            pollfd room = {socket, POLLOUT, 0};
            (void)poll(&room, 1, static_cast<int>(left));
            continue;
        }
        static std::atomic<bool> said{false};
        if (said.exchange(true))
            return;
        if (error == EAGAIN || error == EWOULDBLOCK)
            fprintf(stderr, "[ WATCHDOG ] a line was dropped: the watchdog took none for %d s", kWatchdogSendSeconds);
        else
            fprintf(stderr, "[ WATCHDOG ] a line was dropped: the watchdog is gone (%s)", strerror(error));
        fprintf(stderr, "; what it holds of this program may be out of date\n");
        return;
    }
}

// Called by the tests' main as a case starts (name as "Suite.Case") and ends (nullptr).
inline void MarkCase(const char* name, int limitSeconds)
{
    CaseClockState& clock = CaseClock();
    if (name == nullptr) {
        clock.startMs.store(0);
        clock.name[0] = 0;
        return;
    }
    strncpy(clock.name, name, sizeof clock.name - 1);
    clock.limitSeconds.store(limitSeconds);
    clock.startMs.store(SteadyMs());
}

// For a case that runs longer than its limit on the slowest machine the tests run on (the i386
// build under the emulator on two busy cores): raises the limit of the running case, counted from
// its start, to seconds (at most kMaxCaseSeconds; a lower limit stays). Called first in the case.
// A case run again in a fresh process keeps the limit its parent gave it, which allowed for this.
inline void AllowCaseSeconds(int seconds)
{
    CaseClockState& clock = CaseClock();
    const int limit = std::min(seconds, kMaxCaseSeconds);
    if (clock.startMs.load() == 0 || limit <= clock.limitSeconds.load() || getenv(kFreshCaseVariable) != nullptr)
        return;
    clock.limitSeconds.store(limit);
    TellWatchdog("L " + std::to_string(limit));
}

// The running case as "Suite.Case", or "" outside a case (a peer program, a static set-up).
inline std::string CurrentCase()
{
    return CaseClock().startMs.load() != 0 ? std::string(CaseClock().name) : std::string();
}

// The longest the debugger may take to show a process's threads.
constexpr int kDescribeSeconds = 20;

// How long before the watchdog's limit every wait of a case ends: a fifth of the limit, up to a
// minute, but at least the time a failed wait takes to show the child's stacks and kill it (up to
// half of a short limit), so that the wait's report comes before the watchdog's.
inline int WaitMarginSeconds(int limitSeconds)
{
    const int shown = std::min(kDescribeSeconds + 10, limitSeconds / 2);
    return std::min(60, std::max(limitSeconds / 5, shown));
}

// When the waits of the running case must end, in SteadyMs(): its start plus its limit less the
// margin. Outside a case, a limit's worth from now.
inline long long WaitDeadlineMs()
{
    const CaseClockState& clock = CaseClock();
    const long long start = clock.startMs.load();
    if (start == 0)
        return SteadyMs() + (CaseLimitSeconds() - WaitMarginSeconds(CaseLimitSeconds())) * 1000LL;
    const int limit = clock.limitSeconds.load();
    return start + (limit - WaitMarginSeconds(limit)) * 1000LL;
}

// How a wait that ran out fails the running case: the tests' main makes it a GoogleTest failure of
// the case; where no main of ours runs (a peer program, the demo) the text goes to the error
// output.
using CaseFailure = void (*)(const std::string& text);

inline std::atomic<CaseFailure>& CaseFailureReporter()
{
    static std::atomic<CaseFailure> reporter{nullptr};
    return reporter;
}

inline void FailCase(const std::string& text)
{
    if (CaseFailure reporter = CaseFailureReporter().load())
        reporter(text);
    else
        fprintf(stderr, "%s\n", text.c_str());
}

// Whether this process was started for the running case alone, in a fresh process where no
// other case ran before it and no thread runs but those it starts itself.
inline bool InFreshProcess()
{
    const char* fresh = getenv(kFreshCaseVariable);
    const std::string current = CurrentCase();
    return fresh != nullptr && !current.empty() && current == fresh;
}

}  // namespace kwtest

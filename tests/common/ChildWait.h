#pragma once
// Waits of a test for the processes it started, each with a deadline (CaseClock.h): a child or
// peer that has not ended by then is shown (ProcessTree.h: its threads' stacks from the debugger
// in batch mode where there is one, else their kernel wait channels and stacks from /proc),
// killed with every process it started, and reaped, and the case fails at once naming itself. A
// test program that hangs in a wait would otherwise hold its CTest entry until the watchdog or
// the entry's time-out ends it, with nothing said about the child. The case fails through
// FailCase (CaseClock.h): a GoogleTest failure under the tests' main, the error output elsewhere.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/CaseClock.h"
#include "common/ProcessTree.h"

namespace kwtest {

// Waits for the child pid until the case's deadline (or the one given). When it ends: true, with
// its wait status. When it has not ended by then: shows what it was doing, kills it and what it
// started, reaps it, fails the case naming it and what was waited for, and returns false.
inline bool ReapWithin(pid_t pid, int* status, const std::string& what, long long deadline = WaitDeadlineMs())
{
    int ignored = 0;
    int* into = status != nullptr ? status : &ignored;
    if (WaitUntil(pid, into, deadline))
        return true;
    const pid_t late = waitpid(pid, into, WNOHANG);
    if (late == pid)
        return true;
    if (late < 0) {
        FailCase((CurrentCase().empty() ? std::string("a test") : CurrentCase()) + ": " + what + " (process " +
                 std::to_string(pid) + ") could not be waited for: " + strerror(errno));
        return false;
    }
    const std::string description = DescribeProcess(pid);
    KillProcessTree(pid);
    while (waitpid(pid, into, 0) < 0 && errno == EINTR) {
    }
    FailCase(OverdueReport(pid, what, description));
    return false;
}

// Reads from fd, a pipe the child pid writes, until its end or the case's deadline. At the
// deadline it fails the case as ReapWithin does, with what it read so far, and returns false: the
// child is shown, killed and reaped, and must not be waited for again.
inline bool ReadFromChildWithin(int fd, std::string* text, pid_t pid, const std::string& what,
                                long long deadline = WaitDeadlineMs())
{
    if (ReadUntil(fd, text, deadline))
        return true;
    const std::string description = DescribeProcess(pid);
    KillProcessTree(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    FailCase(OverdueReport(pid, what, description) +
             (text == nullptr || text->empty() ? std::string() : "  what it wrote so far:\n" + *text));
    return false;
}

// Reads one line (with its end, when it has one) from fd, a pipe the child pid writes, byte by
// byte so that nothing after it is taken. True when the line ended or the pipe did; at the case's
// deadline it fails the case as ReadFromChildWithin does and returns false.
inline bool ReadLineFromChildWithin(int fd, std::string* line, pid_t pid, const std::string& what,
                                    long long deadline = WaitDeadlineMs())
{
    for (;;) {
        const long long left = deadline - SteadyMs();
        pollfd item = {fd, POLLIN, 0};
        const int ready = left > 0 ? poll(&item, 1, static_cast<int>(std::min(left, 60000LL))) : 0;
        if ((ready < 0 && errno == EINTR) || (ready == 0 && left > 0))
            continue;
        if (ready <= 0)
            return ReadFromChildWithin(fd, line, pid, what, deadline);
        char byte = 0;
        const ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        *line += byte;
        if (byte == '\n')
            return true;
    }
}

}  // namespace kwtest

#pragma once
// Runs a body in a forked child and reports its exit code to the parent. The body returns 0 when
// every check held, or a distinct non-zero code naming the check that failed. Gtest assertions
// cannot be used in the child. The fork is made only in a case that runs in a fresh process of its
// own (KW_CASE_IN_FRESH_PROCESS()) while no other thread runs but the parked ones the test names
// (common/ForkSafety.h); -3 and a failure that says why otherwise. A child that has not ended by
// the case's deadline is shown, killed and reaped, and the case fails naming it: -2.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildRun.h"
#include "common/ChildWait.h"
#include "common/ForkSafety.h"

// Forks a child that runs body and exits with what it returns (120 when it throws), as
// RunInChild does, without waiting for it: its pid for WaitForChild; -3 (and a failure that says
// why) when the guard refuses the fork, -1 when fork() fails. For a case that starts a thread of
// its own only once the child runs.
inline pid_t StartInChild(const std::function<int()>& body, const std::vector<kwtest::ParkedThread>& parked = {})
{
    const std::string refused = kwtest::WhyNotForkNow(parked);
    if (!refused.empty()) {
        ADD_FAILURE() << "no child is forked: " << refused;
        return -3;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        try {
            code = body();
        } catch (...) {
            code = 120;
        }
        _exit(code);
    }
    return pid < 0 ? -1 : pid;
}

// The exit code of a child StartInChild forked, or 128 plus its signal; -2 when it had not ended
// by the case's deadline (it was shown, killed and reaped, and the case failed).
inline int WaitForChild(pid_t pid)
{
    int status = 0;
    if (!kwtest::ReapWithin(pid, &status, "the forked child"))
        return -2;
    return kwtest::ExitCodeOf(status);
}

inline int RunInChild(const std::function<int()>& body, const std::vector<kwtest::ParkedThread>& parked = {})
{
    const pid_t pid = StartInChild(body, parked);
    return pid < 0 ? pid : WaitForChild(pid);
}

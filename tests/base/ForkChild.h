#pragma once
// Runs a body in a forked child and reports its exit code to the parent. The body returns 0 when
// every check held, or a distinct non-zero code naming the check that failed. Gtest assertions
// cannot be used in the child. The fork is made only while no other thread runs but the
// parkedThreads the test itself parked (waiting, holding none but the library's own locks); -3
// and a failure that says why otherwise.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/ForkSafety.h"

inline int RunInChild(const std::function<int()>& body, int parkedThreads = 0)
{
    const std::string refused = kwtest::WhyNotForkNow(parkedThreads);
    if (!refused.empty()) {
        ADD_FAILURE() << "no child is forked: " << refused;
        return -3;
    }
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = 0;
        try {
            code = body();
        } catch (...) {
            code = 120;
        }
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#pragma once
// Runs a body in a forked child and reports its exit code to the parent. The body returns 0 when
// every check held, or a distinct non-zero code naming the check that failed. Gtest assertions
// cannot be used in the child.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

inline int RunInChild(const std::function<int()>& body)
{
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

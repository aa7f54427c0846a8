#pragma once
// A forked child process that runs a body and talks to the test over two pipes, one byte at a
// time: the test tells it when to go on, it tells the test what it saw. The body returns the
// child's exit code (0 when every check held); gtest assertions cannot be used in the child. The
// fork is made only in a case that runs in a fresh process of its own (KW_CASE_IN_FRESH_PROCESS())
// while no other thread runs (not started, and a failure that says why, otherwise). The parent's
// waits for the child's bytes and its end keep the case's deadline: a child that has not answered
// or ended by then is shown, killed and reaped, and the case fails naming it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "common/ChildRun.h"
#include "common/ChildWait.h"
#include "common/ForkSafety.h"

class ForkedPeer {
public:
    explicit ForkedPeer(const std::function<int(ForkedPeer&)>& body)
    {
        const std::string refused = kwtest::WhyNotForkNow();
        if (!refused.empty()) {
            ADD_FAILURE() << "no peer is forked: " << refused;
            return;
        }
        if (pipe(m_toChild) != 0 || pipe(m_toParent) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(m_toChild[1]);
            close(m_toParent[0]);
            int code = 0;
            try {
                code = body(*this);
            } catch (...) {
                code = 120;
            }
            _exit(code);
        }
        close(m_toChild[0]);
        close(m_toParent[1]);
    }
    ~ForkedPeer()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        close(inParent() ? m_toChild[1] : m_toChild[0]);
        close(inParent() ? m_toParent[0] : m_toParent[1]);
    }
    ForkedPeer(const ForkedPeer&) = delete;
    ForkedPeer& operator=(const ForkedPeer&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Sends one byte to the other side.
    void send(char byte)
    {
        ssize_t ignored = write(inParent() ? m_toChild[1] : m_toParent[1], &byte, 1);
        (void)ignored;
    }
    // The next byte from the other side; 0 when it ended. In the parent, 0 also when the child
    // sent nothing by the case's deadline: the child is then killed and the case fails.
    char receive()
    {
        char byte = 0;
        if (inParent() && m_pid < 0)
            return 0;
        if (inParent() && !m_reaped) {
            pollfd item = {m_toParent[0], POLLIN, 0};
            for (;;) {
                const long long left = kwtest::WaitDeadlineMs() - kwtest::SteadyMs();
                const int ready = left > 0 ? poll(&item, 1, static_cast<int>(std::min(left, 60000LL))) : 0;
                if (ready > 0)
                    break;
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready == 0 && left > 0)
                    continue;
                const std::string description = kwtest::DescribeProcess(m_pid);
                kwtest::KillProcessTree(m_pid);
                wait();
                ADD_FAILURE() << kwtest::OverdueReport(m_pid, "the forked peer, asked for its next byte", description);
                return 0;
            }
        }
        ssize_t got;
        do {
            got = read(inParent() ? m_toParent[0] : m_toChild[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        return got == 1 ? byte : 0;
    }

    // Parent: ends the child with SIGKILL and reaps it.
    void kill()
    {
        ::kill(m_pid, SIGKILL);
        wait();
    }
    // Parent: the child's exit code, or 128 + its signal; -2 when it had not ended by the case's
    // deadline (it was shown and killed, and the case failed).
    int wait()
    {
        if (m_reaped || m_pid < 0)
            return m_status;
        int status = 0;
        m_reaped = true;
        m_status = kwtest::ReapWithin(m_pid, &status, "the forked peer") ? kwtest::ExitCodeOf(status) : -2;
        return m_status;
    }

private:
    bool inParent() const { return m_pid != 0; }

    int m_toChild[2] = {-1, -1};
    int m_toParent[2] = {-1, -1};
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = -1;
};

#pragma once
// Runs a test peer program as a child process for one test: starts it with the given options,
// hands the first line it prints on standard output to the caller, and ends it (by closing its
// standard input) when destroyed, waiting for it to exit. The peer leads a process group of its
// own, and whatever it started that is still there once it has exited is killed with it: such a
// stray (say a forked copy that the user-mode emulator left hanging before its exec) would
// otherwise keep the test runner's output pipes open and stall the run long after the test ended.
// Both waits, for the first line and for the exit, keep the case's deadline (CaseClock.h): a peer
// that has not printed or ended by then is shown, killed with what it started, and the case fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/CaseClock.h"
#include "common/ChildWait.h"

namespace kwtest {

class PeerProcess {
public:
    PeerProcess(const std::string& path, const std::vector<std::string>& options)
    {
        // Everything the child needs is made before fork(): it only duplicates and executes.
        std::string program = path;
        std::vector<std::string> copies(options);
        std::vector<char*> argv;
        argv.push_back(&program[0]);
        for (std::string& option : copies)
            argv.push_back(&option[0]);
        argv.push_back(nullptr);
        // Close-on-exec, so that no other child keeps the peer's input open.
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            return;
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Both sides set the group, so that it stands whichever runs first.
        if (m_pid > 0)
            setpgid(m_pid, m_pid);
        close(input[0]);
        close(output[1]);
        if (m_pid < 0) {
            close(input[1]);
            close(output[0]);
            return;
        }
        m_stdin = input[1];
        // Past the deadline the peer is shown, killed with what it started and reaped.
        if (!ReadLineFromChildWithin(output[0], &m_firstLine, m_pid, "the peer " + path + ", asked for its first line"))
            m_pid = -1;
        close(output[0]);
    }
    ~PeerProcess()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_pid > 0) {
            // Wait for the peer's exit without reaping it, so that its process id, and with it
            // the group's, cannot be taken by another process before the group is killed.
            const long long deadline = WaitDeadlineMs();
            for (int pauseMs = 1;; pauseMs = std::min(pauseMs * 2, 20)) {
                siginfo_t info{};
                const int rc = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT | WNOHANG);
                if ((rc == 0 && info.si_pid == m_pid) || (rc != 0 && errno != EINTR))
                    break;
                if (SteadyMs() >= deadline) {
                    // Shown and killed with what it started; reaped below.
                    FailCase(OverdueReport(m_pid, "the peer, told to end by its closed input", DescribeProcess(m_pid)));
                    KillProcessTree(m_pid);
                    break;
                }
                struct timespec pause = {0, pauseMs * 1000L * 1000L};
                nanosleep(&pause, nullptr);
            }
            kill(-m_pid, SIGKILL);
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The first line the peer printed (with its line end), empty when it printed none.
    const std::string& firstLine() const { return m_firstLine; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_firstLine;
};

}  // namespace kwtest

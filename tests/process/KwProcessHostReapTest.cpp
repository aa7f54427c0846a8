// Children of a host that takes their exit status out of our hands: a host that ignores SIGCHLD
// (SIG_IGN, or SA_NOCLDWAIT, so the kernel discards ended children) and a host thread that
// collects every child with waitpid(-1). Each wait ends, with the end reported as one for an
// unknown reason (exit code -1) where the status was lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ProcessFixture.h"
#include "base/KwSync.h"
#include "process/KwProcess.h"

namespace kw_process_host_reap_test {

// The wait status that reads as an end for an unknown reason.
constexpr int kUnknownEnd = 0x7F;
// A bound that only a hang reaches.
constexpr int kHangGuard = 120;

struct Direct : KwProcess {
    Direct() { noLaunchDaemon = true; }
};

// Installs a SIGCHLD action for the scope and puts the earlier one back, also when an assertion
// leaves the test early: the action is process-wide and the next test expects the default.
class SigchldAction {
public:
    SigchldAction(void (*handler)(int), int flags)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        m_installed = sigaction(SIGCHLD, &action, &m_previous) == 0;
    }
    ~SigchldAction()
    {
        if (m_installed)
            sigaction(SIGCHLD, &m_previous, nullptr);
    }
    bool installed() const { return m_installed; }

private:
    struct sigaction m_previous {};
    bool m_installed = false;
};

// Whether the kernel now discards ended children: a child that ends at once cannot be collected.
// The user-mode emulator passes SIG_IGN on to the kernel, but not the flag SA_NOCLDWAIT.
bool ChildrenAreDiscarded()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    if (child < 0)
        return false;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(child, &status, 0);
    } while (result < 0 && errno == EINTR);
    return result < 0 && errno == ECHILD;
}

using KwProcessHostReapTest = ProcessTest;

TEST_F(KwProcessHostReapTest, WaitsEndWhileTheHostIgnoresSigchld)
{
    struct Case {
        const char* name;
        void (*handler)(int);
        int flags;
    };
    const Case cases[] = {
        {"SIG_IGN", SIG_IGN, 0},
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
    };
    int discardedCases = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SigchldAction action(c.handler, c.flags);
        ASSERT_TRUE(action.installed());
        // Where the kernel keeps ended children all the same, their status is known.
        const bool discarded = ChildrenAreDiscarded();
        discardedCases += discarded ? 1 : 0;

        for (int timeout : {-1, kHangGuard}) {
            SCOPED_TRACE(timeout);
            Direct p;
            p.captureStdout = true;
            std::string error;
            ASSERT_TRUE(p.StartProcess("/bin/sh", "sh -c 'echo out; exit 3'", &error, 0)) << error;
            int code = 99;
            ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, timeout)) << error;
            EXPECT_EQ(code, discarded ? -1 : 3);
            if (discarded) {
                EXPECT_EQ(p.status, kUnknownEnd);
            }
            // The output was collected all the same.
            EXPECT_EQ(p.stdoutText, "out\n");
        }

        // The shell command ends too, with its output, and reports the unknown end where the
        // status was discarded.
        std::string out;
        std::string err;
        EXPECT_EQ(KwProcess::system("echo out; echo err >&2; exit 4", &out, &err, 0, true), discarded ? -1 : 4);
        EXPECT_EQ(out, "out\n");
        EXPECT_EQ(err, "err\n");
    }
    ASSERT_GT(discardedCases, 0) << "the kernel kept every ended child";

    // With the default action back, the exit status is known again.
    EXPECT_EQ(KwProcess::system("exit 4", nullptr, nullptr, 0, true), 4);
}

// A host thread that collects every child of the process with waitpid(-1), until it has collected
// target; it never outlives the case, so that it takes no child of another test.
class ChildThief {
public:
    explicit ChildThief(pid_t target) : m_thread([this, target] { Run(target); }) {}
    ~ChildThief() { Join(); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // The status it collected for target; -1 when it did not collect target.
    int status() const { return m_status; }

private:
    void Run(pid_t target)
    {
        for (;;) {
            int status = 0;
            const pid_t reaped = waitpid(-1, &status, 0);
            if (reaped == target) {
                m_status = status;
                return;
            }
            if (reaped < 0 && errno != EINTR)
                return;
        }
    }

    int m_status = -1;
    std::thread m_thread;
};

TEST_F(KwProcessHostReapTest, WaitsEndWhenAnotherThreadCollectsTheChild)
{
    // The child ends once the test opens and closes the FIFO it reads.
    const std::string fifo = dir.path() + "/release";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (int timeout : {-1, kHangGuard}) {
        SCOPED_TRACE(timeout);
        Direct p;
        std::string error;
        const std::string command = "sh -c 'read line < \"$0\"; exit 3' '" + fifo + "'";
        ASSERT_TRUE(p.StartProcess("/bin/sh", command.c_str(), &error, 0)) << error;
        int stolen = -1;
        {
            // While the reaper waits for its list, the host's thread is sure to collect the child.
            ASSERT_TRUE(KwProcessMgr::mgr != nullptr);
            KwCriticalSectionHold reaperHeld(KwProcessMgr::mgr->listLock);
            ChildThief thief(p.pid);
            const int release = open(fifo.c_str(), O_WRONLY);
            const int openError = errno;
            if (release >= 0)
                close(release);
            else
                p.StopProcess();  // so that the thief ends
            thief.Join();
            ASSERT_GE(release, 0) << strerror(openError);
            stolen = thief.status();
        }
        ASSERT_NE(stolen, -1) << "the host's thread did not collect the child";
        EXPECT_TRUE(WIFEXITED(stolen));
        EXPECT_EQ(WEXITSTATUS(stolen), 3);

        int code = 99;
        ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, timeout)) << error;
        EXPECT_EQ(code, -1);
        EXPECT_EQ(p.status, kUnknownEnd);
    }
}

}  // namespace kw_process_host_reap_test

// Children started directly: the command-line splitter, starting, waiting with and without a
// time-out, killing, Fork, the default priority, and the reaper, which collects only the
// children that KwProcess objects started.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessFixture.h"
#include "base/KwMonitor.h"
#include "base/KwSync.h"
#include "base/ForkChild.h"
#include "common/ChildRun.h"
#include "common/ForkSafety.h"
#include "log/CJyLogger.h"
#include "process/KwProcess.h"
#include "process/KwProcessInternal.h"
#include "common/Emulation.h"

namespace kw_process_test {

using Words = std::vector<std::string>;

struct SplitCase {
    const char* executable;
    const char* arguments;
    Words expected;
};

TEST(KwProcessSplit, CommandLines)
{
    const SplitCase cases[] = {
        {"\"/bin/x\"", "x -v 'a b' \"c d\" e\\ f", {"/bin/x", "-v", "a b", "c d", "e f"}},
        // Quotes around the executable go; nothing further without arguments.
        {"\"/bin/x\"", "", {"/bin/x"}},
        {"/bin/x", "x", {"/bin/x"}},
        // Without an executable the first word is the program.
        {"", "prog arg", {"prog", "arg"}},
        // A quote inside a plain word is an ordinary character.
        {"/bin/x", "x ab\"cd ef'gh", {"/bin/x", "ab\"cd", "ef'gh"}},
        // Escaped quotes in every mode; other backslashes stay.
        {"/bin/x", "x \"a\\\"b\" 'c\\'d' e\\\"f g\\h", {"/bin/x", "a\"b", "c'd", "e\"f", "g\\h"}},
        // An escaped blank inside quotes is two characters; empty quoted words are words.
        {"/bin/x", "x \"a\\ b\" \"\" ''", {"/bin/x", "a\\ b", "", ""}},
        // Whitespace runs, tabs and newlines separate; bytes of 0x80 and above never do.
        {"/bin/x", "  x \t a\n\xc2\xa0z  ", {"/bin/x", "a", "\xc2\xa0z"}},
        // An unterminated quote ends with the string.
        {"/bin/x", "x 'open end", {"/bin/x", "open end"}},
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(kwprocSplitCommandLine(c.executable, c.arguments), c.expected) << c.arguments;
}

// A direct child only: no launcher daemon is asked.
struct Direct : KwProcess {
    Direct() { noLaunchDaemon = true; }
};

using KwProcessDirectTest = ProcessTest;

TEST_F(KwProcessDirectTest, StartsWaitsAndCollectsBothOutputs)
{
    Direct p;
    p.captureStdout = true;
    p.captureStderr = true;
    std::string error;
    ASSERT_TRUE(p.StartProcess("/bin/sh", "sh -c 'echo \"out $0\"; echo err >&2; exit 3' 'a b'", &error, 0)) << error;
    EXPECT_GT(p.pid, 0);
    int code = 0;
    ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(code, 3);
    EXPECT_EQ(p.stdoutText, "out a b\n");
    EXPECT_EQ(p.stderrText, "err\n");
    EXPECT_EQ(p.stdoutFd, -1);
    EXPECT_EQ(p.stderrFd, -1);
}

TEST_F(KwProcessDirectTest, StartFailures)
{
    Direct p;
    std::string error;
    EXPECT_FALSE(p.StartProcess(nullptr, "x", &error, 0));
    EXPECT_EQ(error, "Executable name and arguments may not be NULL.");
    EXPECT_FALSE(p.StartProcess("/bin/true", nullptr, &error, 0));
    EXPECT_EQ(error, "Executable name and arguments may not be NULL.");

    Direct missing;
    EXPECT_FALSE(missing.StartProcess("/nonexistent/prog", "prog", &error, 0));
    EXPECT_EQ(error, std::string("Failed to start /nonexistent/prog: ") + strerror(ENOENT));
    // The child that could not execute is still collected, with exit code 1.
    int code = 0;
    ASSERT_TRUE(missing.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(code, 1);
}

TEST_F(KwProcessDirectTest, ATimedOutWaitCanBeRepeated)
{
    Direct idle;
    EXPECT_FALSE(idle.StopProcess());
    std::string idleError;
    int idleCode = 99;
    EXPECT_FALSE(idle.WaitForProcessToEnd(&idleCode, &idleError, -1));
    EXPECT_EQ(idleError, "No child process was started.");
    EXPECT_EQ(idleCode, 99);

    Direct p;
    std::string error;
    ASSERT_TRUE(p.StartProcess("/bin/sleep", "sleep 30", &error, 0)) << error;
    int code = 99;
    EXPECT_FALSE(p.WaitForProcessToEnd(&code, &error, 0));
    EXPECT_EQ(error, "timedout");
    EXPECT_EQ(code, 99);
    ASSERT_TRUE(p.StopProcess());
    ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, 30)) << error;
    EXPECT_EQ(code, -1);
    EXPECT_EQ(p.status & 0x7F, SIGKILL);
}

TEST_F(KwProcessDirectTest, AChildWritingMoreThanAPipeHoldsIsDrained)
{
    Direct p;
    p.captureStdout = true;
    std::string error;
    ASSERT_TRUE(p.StartProcess("/bin/sh", "sh -c 'head -c 1048576 /dev/zero; echo done >&2'", &error, 0)) << error;
    int code = -5;
    ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(p.stdoutText.size(), 1048576u);
    EXPECT_EQ(p.stdoutText.find_first_not_of('\0'), std::string::npos);
    // Not captured: it went to /dev/null.
    EXPECT_EQ(p.stderrText, "");
}

TEST_F(KwProcessDirectTest, TheDefaultPriorityComesFromTheInstance)
{
    struct Case {
        const char* setting;
        int priority;
    };
    for (const Case& c : {Case{nullptr, 0}, Case{"1", 10}, Case{"2", -10}, Case{"3", 0}, Case{"x", 0}}) {
        if (c.setting != nullptr)
            put("Session", "PROCESS_PRIORITY", c.setting);
        Direct p;
        EXPECT_EQ(p.getOSLevelPriority(), c.priority) << (c.setting ? c.setting : "none");
    }
    put("Session", "PROCESS_PRIORITY", "1");
    std::string out;
    std::string err;
    const int before = nice(0);
    // Field 19 of the stat line is the nice value, which stops at 19.
    EXPECT_EQ(KwProcess::system("cut -d' ' -f19 /proc/$$/stat", &out, &err, 0, true), 0);
    EXPECT_EQ(out, std::to_string(std::min(before + 10, 19)) + "\n");
    EXPECT_EQ(KwProcess::system("cut -d' ' -f19 /proc/$$/stat", &out, &err, 3, true), 0);
    EXPECT_EQ(out, std::to_string(std::min(before + 3, 19)) + "\n");
}

void WriteByte(void* fd)
{
    const char byte = 'f';
    (void)!write(*static_cast<int*>(fd), &byte, 1);
}

TEST_F(KwProcessDirectTest, ForkRunsTheFunctionInAReapedChild)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Direct p;
    std::string error;
    ASSERT_TRUE(p.Fork(WriteByte, &fds[1], &error)) << error;
    close(fds[1]);
    char byte = 0;
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'f');
    close(fds[0]);
    int code = -5;
    ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(code, 0);
}

void NoAction(int) {}

TEST_F(KwProcessDirectTest, TheReaperLeavesOtherChildrenAndTheSignalActionAlone)
{
    // Under the 32-bit user-mode emulator a handled SIGCHLD that arrives while the reaper and this
    // thread wait on the manager's lock has left both holding it (seen only there, never on a
    // native build, where this test runs under the sanitizers too).
    if (kwtest::RunsUnderUserModeEmulator())
        GTEST_SKIP() << "the user-mode emulator does not deliver a handled SIGCHLD to waiting threads faithfully";
    struct sigaction own {};
    own.sa_handler = NoAction;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGCHLD, &own, &previous), 0);

    // A child of our own that ends at once, while the reaper runs for a KwProcess child.
    Direct running;
    std::string error;
    ASSERT_TRUE(running.StartProcess("/bin/sleep", "sleep 30", &error, 0)) << error;
    // It runs none of our code: it only exits.
    const pid_t ours = fork();
    if (ours == 0)
        _exit(7);
    ASSERT_GT(ours, 0);
    // Another KwProcess child started and collected after ours ended: the reaper has made
    // passes since.
    int code = -5;
    EXPECT_EQ(KwProcess::system("exit 4", nullptr, nullptr, 0, true), 4);
    int status = 0;
    ASSERT_TRUE(kwtest::ReapWithin(ours, &status, "the child that exits at once"));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &NoAction);
    sigaction(SIGCHLD, &previous, nullptr);

    running.StopProcess();
    ASSERT_TRUE(running.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(code, -1);
}

// The ids of this process's threads.
std::vector<std::string> ThreadIds()
{
    std::vector<kwtest::TaskInfo> tasks;
    kwtest::ListTasks(tasks);
    std::vector<std::string> ids;
    for (const kwtest::TaskInfo& task : tasks)
        ids.push_back(task.id);
    return ids;
}

TEST_F(KwProcessDirectTest, AForkedHostStartsItsOwnReaper)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The manager exists in this process before the fork: its reaper is the thread the first
    // start added. With no child left to collect it waits on its monitor, holding none of the
    // library's locks, whose fork handlers would repair them anyway; the fork is made while it is
    // found there.
    const std::vector<std::string> before = ThreadIds();
    ASSERT_EQ(KwProcess::system("true", nullptr, nullptr, 0, true), 0);
    long reaper = 0;
    for (const std::string& id : ThreadIds())
        if (std::find(before.begin(), before.end(), id) == before.end())
            reaper = atol(id.c_str());
    ASSERT_NE(reaper, 0);
    const int code = RunInChild([] {
        Direct p;
        std::string error;
        int code = -5;
        const bool ok = p.StartProcess("/bin/sh", "sh -c 'exit 5'", &error, 0) && p.WaitForProcessToEnd(&code, &error, -1);
        return ok && code == 5 ? 0 : 1;
    }, {{reaper, -1}});
    EXPECT_EQ(code, 0);
}

// Threads that keep the process busy the way a host's threads do while a child is forked:
// allocating, writing to one debug-log engine, and taking a critical section and a monitor that
// the forked function takes too.
class BusyThreads {
public:
    BusyThreads(CJyLogger& engine, int count) : m_engine(engine)
    {
        for (int t = 0; t < count; ++t)
            m_threads.emplace_back([this, t] { Run(t); });
    }
    ~BusyThreads()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
            thread.join();
    }
    KwCriticalSectionH section;
    KwMonitor monitor;

private:
    void Run(int t)
    {
        for (int i = 0; !m_stop; ++i) {
            std::vector<std::string> garbage(1 + i % 7, std::string(16 + (i * 37 + t) % 700, 'x'));
            m_engine.LogMessage(0, nullptr, 0, static_cast<const char*>(nullptr), "busy %d %d %zu", t, i,
                                garbage.size());
            {
                KwCriticalSectionHold hold(&section);
                garbage.emplace_back("held");
            }
            KwMonitorHold hold(&monitor);
            garbage.clear();
        }
    }

    CJyLogger& m_engine;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

struct ForkedWork {
    CJyLogger* engine;
    BusyThreads* busy;
    int report;
    int round;
};

// Runs in the forked child: what the busy threads do, once, then says so.
void LogAllocateAndLock(void* argument)
{
    ForkedWork* work = static_cast<ForkedWork*>(argument);
    std::vector<std::string> texts(50, std::string(300, 'c'));
    work->engine->LogMessage(0, nullptr, 0, static_cast<const char*>(nullptr), "child %d", work->round);
    {
        KwCriticalSectionHold hold(&work->busy->section);
        texts.emplace_back("section");
    }
    {
        KwMonitorHold hold(&work->busy->monitor);
        texts.emplace_back("monitor");
    }
    const char byte = 'k';
    (void)!write(work->report, &byte, 1);
}

// Whether a byte arrives on fd by the case's deadline, which guards against a hang.
bool ByteArrives(int fd)
{
    pollfd item = {fd, POLLIN, 0};
    char byte = 0;
    const long long left = kwtest::WaitDeadlineMs() - kwtest::SteadyMs();
    return left > 0 && poll(&item, 1, static_cast<int>(left)) == 1 && read(fd, &byte, 1) == 1 && byte == 'k';
}

TEST_F(KwProcessDirectTest, AForkedFunctionLogsAllocatesAndLocksWhileOtherThreadsDoTheSame)
{
#ifdef __SANITIZE_ADDRESS__
    // Seen here: the child spun for ever in __sanitizer::StackDepotBase::Put, on the spin lock of
    // the stack depot's trace allocator that a busy thread held at the fork.
    GTEST_SKIP() << "AddressSanitizer's runtime takes none of its locks around fork(): a child that allocates "
                    "while another thread allocates can spin for ever on its stack depot's lock";
#endif
    // The forks race this case's own busy threads on purpose, and on them alone: threads that
    // earlier cases left behind hold locks the library's fork handlers do not know.
    KW_CASE_IN_FRESH_PROCESS();
    // A lock another thread held at the fork would stay held in the child for ever; the fork
    // handlers leave the child every lock of the library free. Many rounds, so that forks land
    // while the engine's lock, the section and the monitor are held.
    CJyLogger engine;
    ASSERT_FALSE(engine.Initialize("forkbusy", dir.path(), 2, false, false).IsError());
    BusyThreads busy(engine, 4);
    const int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ForkedWork work = {&engine, &busy, fds[1], round};
        Direct p;
        std::string error;
        ASSERT_TRUE(p.Fork(LogAllocateAndLock, &work, &error)) << error;
        close(fds[1]);
        const bool said = ByteArrives(fds[0]);
        close(fds[0]);
        if (!said) {
            ADD_FAILURE() << kwtest::OverdueReport(p.pid, "the forked function of round " + std::to_string(round),
                                                   kwtest::DescribeProcess(p.pid));
            p.StopProcess();
        }
        int code = -5;
        ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, 120)) << error;
        ASSERT_TRUE(said) << "round " << round << ": the child hung";
        EXPECT_EQ(code, 0) << "round " << round;
    }
    // Every child's line is in the log, which the busy threads may have rolled over meanwhile.
    int childLines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("forkbusy", 0) != 0)
            continue;
        std::ifstream file(entry.path());
        std::string line;
        while (std::getline(file, line))
            childLines += line.find(" child ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(childLines, kRounds);
}

TEST_F(KwProcessDirectTest, DirectStartsSucceedWhileOtherThreadsAllocateLogAndLock)
{
    // The child of a direct start runs no code of ours and frees nothing before its exec, so no
    // lock another thread held at the fork can stop it.
    CJyLogger engine;
    ASSERT_FALSE(engine.Initialize("startbusy", dir.path(), 2, false, false).IsError());
    BusyThreads busy(engine, 4);
    for (int round = 0; round < 20; ++round) {
        std::string out;
        EXPECT_EQ(KwProcess::system("echo started", &out, nullptr, 0, true), 0) << "round " << round;
        EXPECT_EQ(out, "started\n");
    }
}

TEST_F(KwProcessDirectTest, TheStandardDescriptorsOfTheHostMayBeClosed)
{
    // A host without standard input still gives its child /dev/null there, and the pipes of
    // the captured outputs stay apart from it.
    const int savedIn = dup(0);
    close(0);
    std::string out;
    std::string err;
    const int rc = KwProcess::system("cat; echo out; echo err >&2", &out, &err, 0, true);
    dup2(savedIn, 0);
    close(savedIn);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");
}

}  // namespace kw_process_test

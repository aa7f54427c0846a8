// The waits of the tests for their children (common/ChildWait.h) and the tests' main's watchdog
// (common/TestMain.cpp): a child past its deadline, and a test process that hangs, in a case or in
// its end after the last case, are shown, named, killed with every process they started, and
// fail.
//
// The PlantedHang cases hang on purpose. They run only as the checks of tests/common/CMakeLists.txt,
// which start them by name with a short case limit and KW_TEST_PLANTED_HANGS naming a file they
// list their processes in, and then require the exit code, the texts and that every process
// listed is gone; one hangs past the time-out of its check, which must end it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/ForkChild.h"
#include "common/CaseClock.h"
#include "common/ChildRun.h"
#include "common/ChildWait.h"

extern char** environ;

namespace child_wait_test {

// A shell that starts a sleeper of its own, prints the sleeper's id and waits for it: a child
// that outlives any deadline, with a process below it.
struct SleepingShell {
    pid_t shell = -1;
    pid_t sleeper = -1;
    int output = -1;

    SleepingShell()
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                        const_cast<char*>("sleep 600 & echo $!; echo started; wait"), nullptr};
        if (posix_spawn(&shell, argv[0], &actions, nullptr, argv, environ) != 0)
            shell = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output = out[0];
        std::string line;
        if (shell > 0 && kwtest::ReadLineFromChildWithin(output, &line, shell, "the sleeping shell"))
            sleeper = static_cast<pid_t>(atol(line.c_str()));
    }
    ~SleepingShell()
    {
        if (output >= 0)
            close(output);
    }
};

// Whether pid is gone within a few seconds of being killed.
bool EndsSoon(pid_t pid)
{
    for (int round = 0; round < 100 && kwtest::ProcessLives(pid); ++round)
        usleep(50 * 1000);
    return !kwtest::ProcessLives(pid);
}

// The messages of the failures the statement adds, caught instead of failing this case.
template <typename Statement>
std::vector<std::string> FailuresOf(Statement statement)
{
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        statement();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < failures.size(); ++i)
        messages.push_back(failures.GetTestPartResult(i).message());
    return messages;
}

TEST(ChildWait, AChildPastTheDeadlineIsShownKilledWithWhatItStartedAndReaped)
{
    SleepingShell child;
    ASSERT_GT(child.shell, 0);
    ASSERT_GT(child.sleeper, 0);
    int status = 0;
    bool ended = true;
    const std::vector<std::string> failures = FailuresOf(
        [&] { ended = kwtest::ReapWithin(child.shell, &status, "the sleeping shell", kwtest::SteadyMs() + 300); });
    EXPECT_FALSE(ended);
    ASSERT_EQ(failures.size(), 1u);
    const std::string& message = failures[0];
    EXPECT_NE(message.find("ChildWait.AChildPastTheDeadlineIsShownKilledWithWhatItStartedAndReaped: the sleeping shell "
                           "(process " + std::to_string(child.shell) + ") did not end by the case's deadline; it was killed"),
              std::string::npos)
        << message;
    // Its threads from the debugger, or from the kernel, and the sleeper below it.
    EXPECT_TRUE(message.find("#0 ") != std::string::npos || message.find("    thread ") != std::string::npos) << message;
    EXPECT_NE(message.find("process " + std::to_string(child.sleeper) + " below it: sleep 600"), std::string::npos)
        << message;
    // Reaped, and the sleeper killed with it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(waitpid(child.shell, nullptr, WNOHANG), -1);
    EXPECT_TRUE(EndsSoon(child.sleeper));
}

TEST(ChildWait, AChildThatKeepsItsOutputOpenPastTheDeadlineIsKilledWithWhatItWrote)
{
    SleepingShell child;
    ASSERT_GT(child.shell, 0);
    std::string text;
    bool read = true;
    const std::vector<std::string> failures = FailuresOf([&] {
        read = kwtest::ReadFromChildWithin(child.output, &text, child.shell, "the talking shell", kwtest::SteadyMs() + 300);
    });
    EXPECT_FALSE(read);
    EXPECT_EQ(text, "started\n");
    ASSERT_EQ(failures.size(), 1u);
    const std::string& message = failures[0];
    EXPECT_NE(message.find(": the talking shell (process " + std::to_string(child.shell) + ") did not end"), std::string::npos)
        << message;
    EXPECT_NE(message.find("what it wrote so far:\nstarted\n"), std::string::npos) << message;
    EXPECT_EQ(waitpid(child.shell, nullptr, WNOHANG), -1);
    EXPECT_TRUE(EndsSoon(child.sleeper));
}

// A handle reaches the process it was opened onto and no other: not one whose start differs from
// the one listed, nor anything once its process has ended and been reaped.
TEST(ProcessHandle, SignalsOnlyTheProcessItWasOpenedOnto)
{
    SleepingShell child;
    ASSERT_GT(child.shell, 0);
    ASSERT_GT(child.sleeper, 0);
    const unsigned long long start = kwtest::ReadProcStat(child.sleeper).start;
    ASSERT_NE(start, 0u);
    EXPECT_FALSE(kwtest::ProcessHandle(child.sleeper, start + 1).Valid());
    const kwtest::ProcessHandle sleeper(child.sleeper, start);
    ASSERT_TRUE(sleeper.Valid());
    EXPECT_TRUE(sleeper.Lives());
    EXPECT_TRUE(sleeper.Signal(SIGKILL));
    // The shell reaps the sleeper, then ends.
    int status = 0;
    ASSERT_TRUE(kwtest::ReapWithin(child.shell, &status, "the sleeping shell"));
    EXPECT_FALSE(sleeper.Lives());
    EXPECT_FALSE(sleeper.Signal(0));
}

TEST(ChildWait, AChildThatEndsInTimeIsReapedWithItsStatus)
{
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("exit 7"), nullptr};
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_TRUE(kwtest::ReapWithin(pid, &status, "the shell"));
    EXPECT_EQ(kwtest::ExitCodeOf(status), 7);
}

// The descriptors of process pid above the standard three that a program it starts inherits
// (those without close-on-exec in /proc/<pid>/fdinfo), each as "<number> (<what it is>)".
std::vector<std::string> InheritedDescriptors(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::vector<std::string> inherited;
    for (const std::string& name : kwtest::FolderEntries(base + "/fd")) {
        if (atoi(name.c_str()) <= STDERR_FILENO)
            continue;
        const std::string info = kwtest::ReadProcFile(base + "/fdinfo/" + name);
        const size_t flags = info.find("flags:");
        if (flags == std::string::npos || (strtoul(info.c_str() + flags + 6, nullptr, 8) & O_CLOEXEC) != 0)
            continue;
        char target[256] = {};
        (void)!readlink((base + "/fd/" + name).c_str(), target, sizeof target - 1);
        inherited.push_back(name + " (" + target + ")");
    }
    return inherited;
}

// The debugger the watchdog starts to show a hanging program's threads inherits no descriptor of
// the watchdog's but the standard ones: not its socket from the program, which it keeps on 3. A
// program started with its own 3 taken has that socket elsewhere, and the watchdog moves it onto 3;
// the case runs so in a child, and there looks at its watchdog's descriptors.
TEST(Watchdog, HandsTheDebuggerItStartsNoDescriptorButTheStandardOnes)
{
    const char* const child = "KW_TEST_DESCRIPTOR_THREE_TAKEN=1";
    if (getenv("KW_TEST_DESCRIPTOR_THREE_TAKEN") == nullptr) {
        const int taken = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(taken, 0) << strerror(errno);
        const kwtest::ChildRun run = kwtest::RunCurrentCaseInChild({child}, kwtest::OwnProgram(), {{taken, 3}});
        close(taken);
        EXPECT_TRUE(kwtest::RanOneCaseThatPassed(run));
        return;
    }
    char three[256] = {};
    (void)!readlink("/proc/self/fd/3", three, sizeof three - 1);
    ASSERT_STREQ(three, "/dev/null") << "this run was not started with its descriptor 3 taken";
    const pid_t watchdog = kwtest::CaseClock().watchdog.load();
    ASSERT_GT(watchdog, 0) << "this run has no watchdog";
    // The watchdog names itself once its descriptors are in place.
    std::string name;
    while ((name = kwtest::ReadProcFile("/proc/" + std::to_string(watchdog) + "/comm")) != "kw-watchdog\n" &&
           kwtest::SteadyMs() < kwtest::WaitDeadlineMs())
        usleep(10 * 1000);
    ASSERT_EQ(name, "kw-watchdog\n");
    char socket[256] = {};
    (void)!readlink(("/proc/" + std::to_string(watchdog) + "/fd/3").c_str(), socket, sizeof socket - 1);
    ASSERT_EQ(std::string(socket).compare(0, 8, "socket:["), 0) << "the watchdog's descriptor 3 is " << socket;
    EXPECT_EQ(InheritedDescriptors(watchdog), std::vector<std::string>())
        << "descriptors of the watchdog (process " << watchdog << ") that the debugger it starts would hold";
}

// The file the planted cases list their processes in; nullptr outside their checks.
const char* PlantedList()
{
    return getenv("KW_TEST_PLANTED_HANGS");
}

void ListPlanted(pid_t pid)
{
    if (pid <= 0)
        return;
    if (FILE* file = fopen(PlantedList(), "a")) {
        fprintf(file, "%d\n", static_cast<int>(pid));
        fclose(file);
    }
}

TEST(PlantedHang, DISABLED_AChildThatHangsFailsTheCaseByItsDeadline)
{
    if (PlantedList() == nullptr)
        GTEST_SKIP() << "a planted hang, run only as a check of tests/common/CMakeLists.txt";
    ListPlanted(kwtest::CaseClock().watchdog.load());
    KW_CASE_IN_FRESH_PROCESS();
    // The child waits for ever on a lock that was held at the fork, as a child forked beside a
    // thread that held the allocator's lock once did.
    std::mutex held;
    held.lock();
    const pid_t child = StartInChild([&] {
        held.lock();
        return 0;
    });
    ListPlanted(child);
    EXPECT_EQ(WaitForChild(child), -2);
    held.unlock();
}

// The planted hang of the global tear-down: an environment of the planted runs whose tear-down
// waits for ever once the case asked for it.
class HangingTearDown : public ::testing::Environment {
public:
    static bool& Planted()
    {
        static bool planted = false;
        return planted;
    }
    void TearDown() override
    {
        while (Planted())
            pause();
    }
};
const bool g_hangingTearDown = PlantedList() != nullptr && ::testing::AddGlobalTestEnvironment(new HangingTearDown);

// The planted hang of a static destructor: it waits for ever.
struct HangingDestructor {
    ~HangingDestructor()
    {
        for (;;)
            pause();
    }
};

TEST(PlantedHang, DISABLED_AHangInTheGlobalTearDownIsStoppedByTheWatchdog)
{
    if (PlantedList() == nullptr)
        GTEST_SKIP() << "a planted hang, run only as a check of tests/common/CMakeLists.txt";
    ListPlanted(kwtest::CaseClock().watchdog.load());
    HangingTearDown::Planted() = true;
}

TEST(PlantedHang, DISABLED_AHangInAStaticDestructorIsStoppedByTheWatchdog)
{
    if (PlantedList() == nullptr)
        GTEST_SKIP() << "a planted hang, run only as a check of tests/common/CMakeLists.txt";
    ListPlanted(kwtest::CaseClock().watchdog.load());
    static HangingDestructor hanging;
}

TEST(PlantedHang, DISABLED_AHangInTheTestProcessIsStoppedByTheWatchdog)
{
    if (PlantedList() == nullptr)
        GTEST_SKIP() << "a planted hang, run only as a check of tests/common/CMakeLists.txt";
    ListPlanted(kwtest::CaseClock().watchdog.load());
    SleepingShell peer;
    ListPlanted(peer.shell);
    ListPlanted(peer.sleeper);
    // Waits for ever, for nothing.
    for (;;)
        pause();
}

// A run that its watchdog does not stop in time (its check gives the watchdog an hour) hangs until
// the check's own time-out ends it. It leaves a sleeper outside its tree, whose shell is gone: the
// end of the program does not take that one with it, the check must.
TEST(PlantedHang, DISABLED_ARunPastItsTimeOutIsEndedWithWhatItLeft)
{
    if (PlantedList() == nullptr)
        GTEST_SKIP() << "a planted hang, run only as a check of tests/common/CMakeLists.txt";
    ListPlanted(getpid());
    ListPlanted(kwtest::CaseClock().watchdog.load());
    const kwtest::ChildRun shell =
        kwtest::RunChild("/bin/sh", {"-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"}, {}, {});
    ListPlanted(static_cast<pid_t>(atol(shell.output.c_str())));
    for (;;)
        pause();
}

}  // namespace child_wait_test

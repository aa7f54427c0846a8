// The main of every test program: GoogleTest's run, with a watchdog that holds each case to a
// limit (CaseClock.h) and names the running case wherever the program stops.
//
// The watchdog is a process of its own, started before any thread: the program tells it over a
// socket when a case starts and ends, and when the global set-up, the global tear-down and the
// exit after the last case (static destructors, exit handlers) run. What is still running at its
// limit is named, the program's threads are shown (from the debugger in batch mode where there is
// one, else from the kernel), every process the program started is killed, and the program exits
// with kWatchdogExitCode. A hang thus fails its CTest entry within minutes, saying where, instead
// of holding it to the entry's time-out with nothing said. The watchdog is not a child of the
// program (tests wait for "any child" and count their children), and it ends with the program.
// It signals the program and what runs below it only through handles that tell each process from
// a later one that took its number (ProcessTree.h).
//
// KW_TEST_RUNNING_FILE, when set, names a file that holds what runs (the case, or the stage before
// or after the cases), so that a runner that ended the program (CTest at an entry's time-out) can
// say where it was: it is left behind only when the program did not come to its normal end.
// Death tests run in the "threadsafe" style, which starts the program again instead of forking a
// copy of a process whose other threads may hold a lock. Under the user-mode emulator the program
// first starts itself again with the emulator set to fork safely (Emulation.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/CaseClock.h"
#include "common/Emulation.h"
#include "common/ProcessTree.h"
#include "common/ForkSafety.h"

namespace test_main {

// The exit code of a program the watchdog stopped.
constexpr int kWatchdogExitCode = 124;

volatile pid_t g_watchdog = -1;

// What runs after the last case, while the program's static objects are destroyed and its exit
// handlers run.
const char* const kExitStage = "the exit after the last case (static destructors and exit handlers)";

// Writes all of text to fd, as far as it goes.
void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        done += static_cast<size_t>(wrote);
    }
}

// SIGTERM from the watchdog ends the program with kWatchdogExitCode; from anyone else it does what
// it would have done.
void OnTerminate(int signal, siginfo_t* info, void*)
{
    if (g_watchdog > 0 && info != nullptr && info->si_pid == g_watchdog)
        _exit(kWatchdogExitCode);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(signal, &standard, nullptr);
    raise(signal);
}

// The watchdog stops the program: it names what runs, shows the program's threads, stops the
// program and kills every process below it, then has it exit (or kills it when it does not within
// a few seconds). Each is signalled through its handle: a process that ended meanwhile, while the
// debugger took its time, gets nothing, nor does a later one that took its number.
[[noreturn]] void Stop(const kwtest::ProcessHandle& program, const std::string& running, int limit)
{
    if (!program.Lives())
        _exit(0);
    WriteAll(2, "\n[ WATCHDOG ] " + running + " still runs after its limit of " + std::to_string(limit) +
                    " s: the test program is stopped. What it was doing:\n" +
                    kwtest::DescribeProcess(program.Pid()));
    if (!program.Signal(SIGSTOP))
        _exit(0);
    const size_t below = kwtest::KillProcessesBelow(program);
    if (below != 0)
        WriteAll(2, "[ WATCHDOG ] " + std::to_string(below) + " process(es) below it killed\n");
    program.Signal(SIGTERM);
    program.Signal(SIGCONT);
    const long long deadline = kwtest::SteadyMs() + 5000;
    while (program.Lives() && kwtest::SteadyMs() < deadline)
        usleep(20 * 1000);
    program.Signal(SIGKILL);
    _exit(0);
}

// The watchdog's loop: takes "S <limit> <what>" (a case, a suite's set-up or tear-down, or a stage
// before or after the cases started), "L <limit>" (the running case's limit, from its start) and
// "E" (nothing runs), one line a record, from input, and stops the program when what runs passes
// its limit. It ends when the program does.
[[noreturn]] void Watch(const kwtest::ProcessHandle& program, int input)
{
    std::string running;
    int limit = 0;
    long long start = 0;
    long long deadline = 0;
    for (;;) {
        long long wait = 1000;
        if (deadline != 0)
            wait = std::max(0LL, std::min(wait, deadline - kwtest::SteadyMs()));
        // The program's handle is readable once it has ended.
        pollfd items[2] = {{input, POLLIN, 0}, {program.Descriptor(), POLLIN, 0}};
        const int ready = poll(items, program.Descriptor() >= 0 ? 2 : 1, static_cast<int>(wait));
        if (ready > 0 && items[0].revents != 0) {
            // A record holds one whole line: none is ever cut or glued to the next.
            char buffer[kwtest::kWatchdogLineMax + 1];
            const ssize_t got = recv(input, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                _exit(0);
            std::string line = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            if (line.compare(0, 2, "S ") == 0) {
                const size_t space = line.find(' ', 2);
                limit = atoi(line.c_str() + 2);
                running = space == std::string::npos ? "?" : line.substr(space + 1);
                start = kwtest::SteadyMs();
                deadline = start + limit * 1000LL;
            } else if (line.compare(0, 2, "L ") == 0) {
                if (deadline != 0) {
                    limit = atoi(line.c_str() + 2);
                    deadline = start + limit * 1000LL;
                }
            } else if (line == "E") {
                running.clear();
                deadline = 0;
            }
        }
        if (!program.Lives())
            _exit(0);
        if (deadline != 0 && kwtest::SteadyMs() >= deadline)
            Stop(program, running, limit);
    }
}

// Starts the watchdog as a grandchild that the program's parent does not know and the program
// does not wait for. Only while no other thread runs (a forked copy runs our code); otherwise the
// program runs without one and says so.
void StartWatchdog()
{
    const std::string refused = kwtest::WhyNotForkNow();
    if (!refused.empty()) {
        fprintf(stderr, "[ WATCHDOG ] not started: %s\n", refused.c_str());
        return;
    }
    // Records, not a byte stream: a line is sent whole or not at all, and read as it was sent.
    int toWatchdog[2];
    int pidBack[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, toWatchdog) != 0)
        return;
    if (pipe2(pidBack, O_CLOEXEC) != 0) {
        close(toWatchdog[0]);
        close(toWatchdog[1]);
        return;
    }
    const pid_t program = getpid();
    const pid_t middle = fork();
    if (middle == 0) {
        // The program waits for this process: its number is its own now, and with its start it
        // names the program for the watchdog, which may run only after the program has ended.
        // (Its start is read here, not by the program: the user-mode emulator makes up what a
        // program reads of itself in /proc.)
        const unsigned long long programStart = kwtest::ReadProcStat(program).start;
        const pid_t watchdog = fork();
        if (watchdog != 0) {
            const pid_t sent = watchdog;
            (void)!write(pidBack[1], &sent, sizeof sent);
            _exit(0);
        }
        // Only the socket from the program and the error output stay open: the watchdog keeps no
        // pipe of the program's runner or peers from its end. The socket stays close-on-exec on
        // its new number (dup2 would clear that), so that the debugger the watchdog starts to show
        // the program's threads does not hold the program's line to its watchdog. On 3 already,
        // it is left as it is (dup3 refuses a copy onto itself).
        const int input = toWatchdog[0] == 3 ? 3 : dup3(toWatchdog[0], 3, O_CLOEXEC);
        close_range(4, ~0U, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            if (null > 3)
                close(null);
        }
        prctl(PR_SET_NAME, "kw-watchdog");
        const kwtest::ProcessHandle handle(program, programStart);
        if (!handle.Valid())
            _exit(0);
        Watch(handle, input);
    }
    close(toWatchdog[0]);
    close(pidBack[1]);
    if (middle > 0) {
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_t watchdog = -1;
        if (read(pidBack[0], &watchdog, sizeof watchdog) == static_cast<ssize_t>(sizeof watchdog))
            g_watchdog = watchdog;
    }
    close(pidBack[0]);
    kwtest::CaseClock().watchdog.store(g_watchdog);
    if (g_watchdog <= 0) {
        close(toWatchdog[1]);
        return;
    }
    kwtest::CaseClock().watchedProgram.store(program);
    kwtest::CaseClock().toWatchdog.store(toWatchdog[1]);
    struct sigaction terminate {};
    terminate.sa_sigaction = OnTerminate;
    terminate.sa_flags = SA_SIGINFO;
    sigaction(SIGTERM, &terminate, nullptr);
}

// Set once the program has come through its last case and its global tear-down.
bool g_exiting = false;

// Tells the watchdog what runs now (a limit and a name) or that nothing does, and notes it for the
// case's own helpers and in the running file.
class CaseWatch : public ::testing::EmptyTestEventListener {
public:
    CaseWatch() : m_limit(kwtest::CaseLimitSeconds())
    {
        const char* file = getenv("KW_TEST_RUNNING_FILE");
        if (file != nullptr)
            m_file = file;
    }

    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override
    {
        Running("the global set-up before the first case");
    }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override { kwtest::TellWatchdog("E"); }
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override
    {
        Running(std::string(suite.name()) + " (its set-up or tear-down)");
    }
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        kwtest::MarkCase(name.c_str(), m_limit);
        Running(name);
    }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        kwtest::MarkCase(nullptr, 0);
        Running(std::string(info.test_suite_name()) + " (its set-up or tear-down)");
    }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { kwtest::TellWatchdog("E"); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override
    {
        Running("the global tear-down after the last case");
    }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest&) override { kwtest::TellWatchdog("E"); }
    // From here on the program only ends: that is watched too, until the program is gone. The
    // running file goes with the last of the program's own static objects (ExitMark).
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        Running(kExitStage);
        g_exiting = true;
    }

private:
    void Running(const std::string& what)
    {
        kwtest::TellWatchdog("S " + std::to_string(m_limit) + " " + what);
        if (m_file.empty())
            return;
        const int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAll(fd, what + "\n");
            close(fd);
        }
    }

    int m_limit;
    std::string m_file;
};

// Made before the program's other static objects (its shared libraries' aside), and so destroyed
// after them: removes the running file once the program came to its normal end, in the process
// that ran the cases (not a forked copy, nor a death test's run, which ends without coming through
// its cases). The watchdog goes on watching what follows, until the program is gone.
struct ExitMark {
    pid_t program = getpid();
    ~ExitMark()
    {
        const char* file = getenv("KW_TEST_RUNNING_FILE");
        if (g_exiting && getpid() == program && file != nullptr)
            unlink(file);
    }
};
ExitMark g_exitMark __attribute__((init_priority(101)));

}  // namespace test_main

int main(int argc, char** argv)
{
    kwtest::RestartWhereTheEmulatorForksUnsafely(argv);
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_main::StartWatchdog();
    ::testing::UnitTest::GetInstance()->listeners().Append(new test_main::CaseWatch());
    kwtest::CaseFailureReporter().store([](const std::string& text) { ADD_FAILURE() << text; });
    return RUN_ALL_TESTS();
}

#pragma once
// Runs a program as a child of a test and collects its exit status and output; and runs the
// current test case alone in a child started from this test program (or a copy of it), in a
// GoogleTest run of its own, with a check that the child ran that one case and it passed.
//
// A child started from a test program inherits what the parent's run was handed: in the sharded
// CI builds each CTest entry sets GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, so a child filtered
// to one case would run only its shard's share of that one case (most often nothing) and still
// exit 0; and a child writing GoogleTest's XML report would write over the parent's. Every test
// that runs its own program starts it through RunCurrentCaseInChild, which clears those variables,
// and checks the result with RanOneCaseThatPassed, which counts the cases the child ran.
//
// A case that forks a child running C++ code runs whole in such a child, a fresh process where
// no thread of an earlier case runs: KW_CASE_IN_FRESH_PROCESS() at the start of its body.
//
// Every wait for a child here ends by the case's deadline (CaseClock.h): a child still running
// then is shown, killed and reaped, and the case fails naming itself (ChildWait.h). A child
// started from this program is given a watchdog limit that ends before that deadline.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/CaseClock.h"
#include "common/ChildWait.h"

extern char** environ;

namespace kwtest {

struct ChildRun {
    bool started = false;
    // As waitpid() gives it.
    int status = 0;
    // Standard output and error together.
    std::string output;
    // Set when the child had not ended by the case's deadline: it was killed, and the case failed
    // saying what it was doing.
    bool overdue = false;
};

// A descriptor of the parent that a child finds open at its start, under a number of its own.
struct HandedDescriptor {
    int parent;
    int child;
};

// Runs program with args (argv[0] is the program) in this process's environment less the
// variables named in dropped or set by extra, plus the NAME=value entries of extra, with the
// descriptors of handed open in it. Started with posix_spawn: a test program may have threads, and
// nothing of ours runs between the fork and the exec. The child must end by the case's deadline
// (CaseClock.h).
inline ChildRun RunChild(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& dropped, const std::vector<std::string>& extra,
                         const std::vector<HandedDescriptor>& handed = {})
{
    std::vector<std::string> names(dropped);
    for (const std::string& entry : extra)
        names.push_back(entry.substr(0, entry.find('=')));
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool drop = false;
        for (const std::string& name : names)
            drop = drop || (strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=');
        if (!drop)
            texts.push_back(*entry);
    }
    texts.insert(texts.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& text : texts)
        envp.push_back(&text[0]);
    envp.push_back(nullptr);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    ChildRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    for (const HandedDescriptor& each : handed)
        posix_spawn_file_actions_adddup2(&actions, each.parent, each.child);
    pid_t pid = -1;
    run.started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (!run.started) {
        close(out[0]);
        return run;
    }
    const std::string what = "the child " + program;
    if (!ReadFromChildWithin(out[0], &run.output, pid, what)) {
        run.overdue = true;
        close(out[0]);
        return run;
    }
    close(out[0]);
    run.overdue = !ReapWithin(pid, &run.status, what);
    return run;
}

// The variables of the parent's GoogleTest run that a child started from a test program must not
// see: the shard of a CTest entry (and the file that tells a runner the program knows sharding),
// where the XML report goes (GoogleTest also takes it from XML_OUTPUT_FILE), the file the tests'
// main names the running case in, and the mark of a case run in a fresh process.
inline const std::vector<std::string>& ParentRunVariables()
{
    static const std::vector<std::string> names = {"GTEST_TOTAL_SHARDS",   "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE",
                                                   "GTEST_OUTPUT",         "XML_OUTPUT_FILE",   "KW_TEST_RUNNING_FILE",
                                                   kFreshCaseVariable};
    return names;
}

// The watchdog limit for a child started from this program now: what is left before the case's
// deadline, less the time the child's watchdog takes to show its stacks and stop it, so that the
// child's watchdog has stopped it before this process stops waiting for it.
inline int ChildCaseLimitSeconds()
{
    const long long left = (WaitDeadlineMs() - SteadyMs()) / 1000 - kDescribeSeconds - 10;
    return left < 5 ? 5 : static_cast<int>(left);
}

// The file of this test program; "" when it cannot be read.
inline std::string OwnProgram()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Runs the current test case alone in program (this test program, or a copy of it), with the
// NAME=value entries of extra added to its environment and the descriptors of handed open in it;
// the case tells by one of the entries that it is the child. The child's output comes back
// uncoloured, for RanOneCaseThatPassed to read.
inline ChildRun RunCurrentCaseInChild(const std::vector<std::string>& extra, const std::string& program = OwnProgram(),
                                      const std::vector<HandedDescriptor>& handed = {})
{
    const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
    if (current == nullptr)
        return ChildRun();
    const std::string filter = std::string("--gtest_filter=") + current->test_suite_name() + "." + current->name();
    std::vector<std::string> environment(extra);
    environment.push_back("KW_TEST_CASE_SECONDS=" + std::to_string(ChildCaseLimitSeconds()));
    // A disabled case run by name runs in its child too.
    return RunChild(program, {filter, "--gtest_color=no", "--gtest_also_run_disabled_tests"}, ParentRunVariables(),
                    environment, handed);
}

// Whether the child started, exited with 0 and reports that it ran exactly one case and that one
// passed (a skipped case counts as not passed); the child's output in the message when not.
inline ::testing::AssertionResult RanOneCaseThatPassed(const ChildRun& run)
{
    if (!run.started)
        return ::testing::AssertionFailure() << "the child did not start";
    if (run.overdue)
        return ::testing::AssertionFailure() << "the child did not end by the case's deadline";
    if (!WIFEXITED(run.status))
        return ::testing::AssertionFailure() << "the child ended by signal "
                                             << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0) << ":\n"
                                             << run.output;
    if (WEXITSTATUS(run.status) != 0)
        return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(run.status) << ":\n"
                                             << run.output;
    if (run.output.find("\n[==========] 1 test from 1 test suite ran.") == std::string::npos ||
        run.output.find("\n[  PASSED  ] 1 test.\n") == std::string::npos)
        return ::testing::AssertionFailure() << "the child did not run exactly one case that passed:\n" << run.output;
    return ::testing::AssertionSuccess();
}

// Why the child skipped its one case, or "" when it did not: it exited with 0 and reports one
// case run and skipped, with GoogleTest's "<file>:<line>: Skipped" and the reason after it.
inline std::string SkippedWithReason(const ChildRun& run)
{
    if (!run.started || run.overdue || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        return "";
    if (run.output.find("\n[==========] 1 test from 1 test suite ran.") == std::string::npos ||
        run.output.find("\n[  SKIPPED ] 1 test, listed below:") == std::string::npos)
        return "";
    const size_t mark = run.output.find(": Skipped\n");
    const size_t end = run.output.find("\n[  SKIPPED ] ", mark);
    if (mark == std::string::npos || end == std::string::npos)
        return "(no reason given)";
    return run.output.substr(mark + 10, end - mark - 10);
}

// In the parent: runs the current case again, alone, in a fresh process of this program (with the
// NAME=value entries of extra added to its environment), and takes its outcome as the case's own
// (passed, skipped with the child's reason, or failed with the child's output). See
// KW_CASE_IN_FRESH_PROCESS().
inline void RunCaseInFreshProcess(const std::vector<std::string>& extra = {})
{
    if (getenv(kFreshCaseVariable) != nullptr)
        FAIL() << "this fresh process was started for " << getenv(kFreshCaseVariable) << ", not for " << CurrentCase();
    std::vector<std::string> environment(extra);
    environment.push_back(std::string(kFreshCaseVariable) + "=" + CurrentCase());
    const ChildRun run = RunCurrentCaseInChild(environment);
    if (run.overdue)
        return;
    const std::string skipped = SkippedWithReason(run);
    if (!skipped.empty())
        GTEST_SKIP() << skipped << " (in its fresh process)";
    EXPECT_TRUE(RanOneCaseThatPassed(run)) << "in its fresh process";
}

}  // namespace kwtest

// The first statement of a case that forks a child running C++ code (RunInChild, ForkedPeer,
// RunIsolated and the like): the case runs whole in a fresh process of its own test program, where
// no thread of an earlier case runs beside the fork, and this process takes its outcome.
#define KW_CASE_IN_FRESH_PROCESS()                  \
    do {                                            \
        if (!::kwtest::InFreshProcess()) {          \
            ::kwtest::RunCaseInFreshProcess();      \
            return;                                 \
        }                                           \
    } while (0)

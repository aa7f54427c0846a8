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

extern char** environ;

namespace kwtest {

struct ChildRun {
    bool started = false;
    // As waitpid() gives it.
    int status = 0;
    // Standard output and error together.
    std::string output;
};

// Runs program with args (argv[0] is the program) in this process's environment less the
// variables named in dropped, plus the NAME=value entries of extra. Started with posix_spawn: a
// test program may have threads, and nothing of ours runs between the fork and the exec.
inline ChildRun RunChild(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& dropped, const std::vector<std::string>& extra)
{
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool drop = false;
        for (const std::string& name : dropped)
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
    pid_t pid = -1;
    run.started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0)
            run.output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    if (run.started) {
        while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
    }
    return run;
}

// The variables of the parent's GoogleTest run that a child started from a test program must not
// see: the shard of a CTest entry (and the file that tells a runner the program knows sharding),
// and where the XML report goes (GoogleTest also takes it from XML_OUTPUT_FILE).
inline const std::vector<std::string>& ParentRunVariables()
{
    static const std::vector<std::string> names = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
                                                   "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT", "XML_OUTPUT_FILE"};
    return names;
}

// The file of this test program; "" when it cannot be read.
inline std::string OwnProgram()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Runs the current test case alone in program (this test program, or a copy of it), with the
// NAME=value entries of extra added to its environment; the case tells by one of them that it is
// the child. The child's output comes back uncoloured, for RanOneCaseThatPassed to read.
inline ChildRun RunCurrentCaseInChild(const std::vector<std::string>& extra, const std::string& program = OwnProgram())
{
    const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
    if (current == nullptr)
        return ChildRun();
    const std::string filter = std::string("--gtest_filter=") + current->test_suite_name() + "." + current->name();
    return RunChild(program, {filter, "--gtest_color=no"}, ParentRunVariables(), extra);
}

// Whether the child started, exited with 0 and reports that it ran exactly one case and that one
// passed (a skipped case counts as not passed); the child's output in the message when not.
inline ::testing::AssertionResult RanOneCaseThatPassed(const ChildRun& run)
{
    if (!run.started)
        return ::testing::AssertionFailure() << "the child did not start";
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

}  // namespace kwtest

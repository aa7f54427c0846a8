// Loading the library must not depend on the order in which the statics of its source files are
// built: the probe program links every object in the reverse of the product's order and must start,
// see the instance that ORVANTA_INST names and exit cleanly.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TempFolder.h"

extern char** environ;

namespace kw_load_order_test {

struct ProbeRun {
    bool started = false;
    int status = 0;
    // Standard output and error together.
    std::string output;
};

// Runs the probe with the test's environment less the variables it sets, plus those in extra.
ProbeRun RunProbe(const std::vector<std::string>& extra)
{
    static const char* const kReplaced[] = {"ORVANTA_INST=", "ORVANTA_VM=", "ORVANTA_GROUP=", "ORVANTA_CNAME=",
                                            "KWREG=", "ASAN_OPTIONS="};
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const char* prefix : kReplaced)
            replaced = replaced || strncmp(*entry, prefix, strlen(prefix)) == 0;
        if (!replaced)
            texts.push_back(*entry);
    }
    texts.insert(texts.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& text : texts)
        envp.push_back(&text[0]);
    envp.push_back(nullptr);
    std::string program = KW_LOAD_ORDER_PROBE;
    char* argv[] = {&program[0], nullptr};

    ProbeRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    run.started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) == 0;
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

struct FocusCase {
    const char* name;
    // The ORVANTA_INST entry, or null for none.
    const char* instance;
    const char* expectedFocus;
};

class LoadOrderTest : public ::testing::TestWithParam<FocusCase> {};

TEST_P(LoadOrderTest, ProbeLinkedInReverseOrderStartsAndExitsCleanly)
{
    const FocusCase& c = GetParam();
    kwtest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string registry = folder / "registry";
    std::vector<std::string> extra = {"KWREG=" + registry};
    if (c.instance != nullptr)
        extra.push_back(std::string("ORVANTA_INST=") + c.instance);
#ifdef __SANITIZE_ADDRESS__
    // Any read of another file's dynamically built static while the program loads is reported,
    // also one that happens to come after that static was built in this link order.
    extra.push_back("ASAN_OPTIONS=check_initialization_order=1:strict_init_order=1");
#endif
    ProbeRun run = RunProbe(extra);
    ASSERT_TRUE(run.started) << KW_LOAD_ORDER_PROBE;
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0)
                                       << ":\n" << run.output;
    EXPECT_EQ(0, WEXITSTATUS(run.status)) << run.output;
    EXPECT_EQ(std::string("focus=") + c.expectedFocus + "\nroot=" + registry + "\n", run.output);
}

INSTANTIATE_TEST_SUITE_P(Focus, LoadOrderTest,
                         ::testing::Values(FocusCase{"InstanceFromEnvironment", "Instance001", "Instance001"},
                                           FocusCase{"NoInstance", nullptr, ""}),
                         [](const ::testing::TestParamInfo<FocusCase>& info) { return info.param.name; });

}  // namespace kw_load_order_test

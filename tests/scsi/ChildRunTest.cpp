// The helper that runs a test case alone in a child started from its own program
// (common/ChildRun.h), beside the daemon check that uses it: the child runs its one case whatever
// shard and report the parent's run was handed, and only a child that ran one case that passed
// counts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "common/ChildRun.h"
#include "common/TempFolder.h"

namespace child_run_test {

// Sets a variable of this process for one scope and puts back what it was.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        const char* before = getenv(name);
        m_had = before != nullptr;
        if (m_had)
            m_before = before;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_had)
            setenv(m_name, m_before.c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    bool m_had = false;
    std::string m_before;
};

TEST(ChildRun, ACaseRunInAChildUnderAShardsVariablesRunsAlone)
{
    if (getenv("KW_TEST_CHILD_RUN") != nullptr) {
        // The child: nothing of the parent's run reached it.
        EXPECT_EQ(getenv("GTEST_TOTAL_SHARDS"), nullptr);
        EXPECT_EQ(getenv("GTEST_SHARD_INDEX"), nullptr);
        EXPECT_EQ(getenv("GTEST_OUTPUT"), nullptr);
        return;
    }
    kwtest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string report = folder / "parent.xml";
    kwtest::ChildRun run;
    {
        // The third of three shards: the one case a filter leaves is the first shard's.
        ScopedVariable total("GTEST_TOTAL_SHARDS", "3");
        ScopedVariable index("GTEST_SHARD_INDEX", "2");
        ScopedVariable output("GTEST_OUTPUT", "xml:" + report);
        run = kwtest::RunCurrentCaseInChild({"KW_TEST_CHILD_RUN=1"});
    }
    EXPECT_TRUE(kwtest::RanOneCaseThatPassed(run));
    EXPECT_FALSE(kwtest::PathExists(report)) << "the child wrote the parent's report";
}

// What a child that ran its one case and saw it pass prints at its end.
const char kOneCasePassed[] = "[==========] Running 1 test from 1 test suite.\n"
                              "[==========] 1 test from 1 test suite ran. (0 ms total)\n"
                              "[  PASSED  ] 1 test.\n";

TEST(ChildRun, OnlyOneCaseThatPassedCounts)
{
    const std::string none = "[==========] Running 0 tests from 0 test suites.\n"
                             "[==========] 0 tests from 0 test suites ran. (0 ms total)\n"
                             "[  PASSED  ] 0 tests.\n";
    const std::string skipped = "[==========] Running 1 test from 1 test suite.\n"
                                "[==========] 1 test from 1 test suite ran. (0 ms total)\n"
                                "[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n";
    const std::string passed = kOneCasePassed;
    const struct {
        const char* what;
        kwtest::ChildRun run;
        bool counts;
    } cases[] = {
        {"one case that passed", {true, W_EXITCODE(0, 0), passed}, true},
        {"no case run", {true, W_EXITCODE(0, 0), none}, false},
        {"the case skipped", {true, W_EXITCODE(0, 0), skipped}, false},
        {"a failing exit", {true, W_EXITCODE(1, 0), passed}, false},
        {"ended by a signal", {true, W_EXITCODE(0, SIGABRT), passed}, false},
        {"never started", {false, 0, ""}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<bool>(kwtest::RanOneCaseThatPassed(c.run)), c.counts) << c.what;
}

// A case run in its fresh process that skipped there is skipped in the parent with the child's
// reason; anything else is no skip.
TEST(ChildRun, OnlyOneCaseThatSkippedGivesItsReason)
{
    const std::string ran = "[==========] Running 1 test from 1 test suite.\n"
                            "[ RUN      ] A.B\n"
                            "tests/x/ATest.cpp:12: Skipped\n"
                            "needs root\nto drop privileges\n"
                            "[  SKIPPED ] A.B (0 ms)\n"
                            "[==========] 1 test from 1 test suite ran. (0 ms total)\n"
                            "[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] A.B\n";
    const std::string passed = kOneCasePassed;
    const struct {
        const char* what;
        kwtest::ChildRun run;
        std::string reason;
    } cases[] = {
        {"skipped", {true, W_EXITCODE(0, 0), ran}, "needs root\nto drop privileges"},
        {"passed", {true, W_EXITCODE(0, 0), passed}, ""},
        {"skipped, then failed at exit", {true, W_EXITCODE(1, 0), ran}, ""},
        {"ended by a signal", {true, W_EXITCODE(0, SIGABRT), ran}, ""},
        {"past its deadline", {true, 0, ran, true}, ""},
        {"never started", {false, 0, ""}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kwtest::SkippedWithReason(c.run), c.reason) << c.what;
}

}  // namespace child_run_test

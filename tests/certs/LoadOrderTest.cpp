// Loading the library must not depend on the order in which the statics of its source files are
// built: the probe program links every object in the reverse of the product's order and must start,
// see the instance that ORVANTA_INST names and exit cleanly.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildRun.h"
#include "common/TempFolder.h"

namespace kw_load_order_test {

// Runs the probe with the test's environment less the variables it sets, plus those in extra.
kwtest::ChildRun RunProbe(const std::vector<std::string>& extra)
{
    return kwtest::RunChild(KW_LOAD_ORDER_PROBE, {},
                            {"ORVANTA_INST", "ORVANTA_VM", "ORVANTA_GROUP", "ORVANTA_CNAME", "KWREG", "ASAN_OPTIONS"},
                            extra);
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
    kwtest::ChildRun run = RunProbe(extra);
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

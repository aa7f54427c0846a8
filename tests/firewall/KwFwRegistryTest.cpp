// Registry values of the firewall client, its directories and its clocks, over a registry of
// the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/KwRegKey.h"
#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "config/KWPI_Focus.h"
#include "firewall/KwFwRegistry.h"

namespace {

class KwFwRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        kwtest::UseOwnRegistry(dir.path());
        kwfw_reset_dirs_for_test();
    }
    void TearDown() override
    {
        kwfw_reset_dirs_for_test();
        KWPI_Focus::resetForTest();
    }
    void put(const std::string& key, const char* name, const char* value)
    {
        KwRegKey handle(true);
        handle.open(key.c_str(), false);
        handle.setValue(name, value);
    }

    kwtest::TempFolder dir;
};

TEST_F(KwFwRegistry, ReadsValuesOfTheFocusedInstance)
{
    CapturingDebugLog log;
    char buffer[16];
    EXPECT_EQ(kwfw_get_reg_value("~Firewall", "nKEEP_ALIVE", buffer, sizeof buffer), -1); // no focus
    EXPECT_TRUE(log.Lines().empty());

    KWPI_Focus::setFocus("Instance001");
    put("Orvanta/Instance001/Firewall", "nKEEP_ALIVE", "1234");
    put("Orvanta/Instance001", "sRoot", "r");
    put("Other/Key", "sValue", "plain");

    memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(kwfw_get_reg_value("~Firewall", "nKEEP_ALIVE", buffer, 4), 5);
    EXPECT_EQ(buffer[0], 'z'); // left alone
    EXPECT_EQ(kwfw_get_reg_value("~Firewall", "nKEEP_ALIVE", buffer, 5), 0);
    EXPECT_STREQ(buffer, "1234");
    EXPECT_EQ(kwfw_get_reg_value("~", "sRoot", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "r");
    EXPECT_EQ(kwfw_get_reg_value("Other/Key", "sValue", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "plain");
    EXPECT_EQ(kwfw_get_reg_value("~Firewall", "nABSENT", buffer, sizeof buffer), -1);
    EXPECT_TRUE(log.Lines().empty());

    // A key the store refuses is logged as an error.
    EXPECT_EQ(kwfw_get_reg_value("~../escape", "sValue", buffer, sizeof buffer), -1);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, -1);
    EXPECT_EQ(log.Lines()[0].text.rfind("ERROR: Unable to open registry key \"~../escape\": ", 0), 0u)
        << log.Lines()[0].text;
}

TEST_F(KwFwRegistry, DirectoriesAreReadUntilFoundThenKept)
{
    KWPI_Focus::setFocus("Instance001");
    EXPECT_EQ(kwfw_get_base_dir(), nullptr);
    EXPECT_EQ(kwfw_get_config_dir(), nullptr);
    EXPECT_EQ(kwfw_get_temp_dir(), nullptr);
    EXPECT_STREQ(kwfw_get_log_dir(), "/var/log");

    // Tried again on the next call.
    put("Orvanta/Instance001/Base", "dBASEHOME", "/opt/orv");
    put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", "/opt/orv/tmp");
    put("Orvanta/Instance001/EventManager", "dEVLOGDIR", "/opt/orv/log");
    EXPECT_STREQ(kwfw_get_base_dir(), "/opt/orv");
    EXPECT_STREQ(kwfw_get_config_dir(), "/opt/orv"); // no sConfigDir: the base directory
    EXPECT_STREQ(kwfw_get_temp_dir(), "/opt/orv/tmp");
    EXPECT_STREQ(kwfw_get_log_dir(), "/opt/orv/log");

    // Kept for the process once found.
    put("Orvanta/Instance001/Base", "sConfigDir", "/etc/orv");
    put("Orvanta/Instance001/Base", "dBASEHOME", "/elsewhere");
    EXPECT_STREQ(kwfw_get_config_dir(), "/opt/orv");
    EXPECT_STREQ(kwfw_get_base_dir(), "/opt/orv");
    kwfw_reset_dirs_for_test();
    EXPECT_STREQ(kwfw_get_config_dir(), "/etc/orv");

    kwfw_set_log_dir("");
    kwfw_set_log_dir(nullptr);
    EXPECT_STREQ(kwfw_get_log_dir(), "/opt/orv/log");
    kwfw_set_log_dir("/override");
    EXPECT_STREQ(kwfw_get_log_dir(), "/override");
    const std::string longPath(2000, 'p');
    kwfw_set_log_dir(longPath.c_str());
    EXPECT_EQ(std::string(kwfw_get_log_dir()), longPath.substr(0, 1023));
}

TEST(KwFwClock, SecondsAreTheMicrosecondClockTruncated)
{
    const int64_t before = kwfw_uclock();
    const uint64_t seconds = kwfw_clock();
    const int64_t after = kwfw_uclock();
    EXPECT_GT(before, 0);
    EXPECT_LE(before, after);
    EXPECT_GE(seconds, static_cast<uint64_t>(before) / 1000000u);
    EXPECT_LE(seconds, static_cast<uint64_t>(after) / 1000000u);
}

} // namespace

// Registry values of the firewall client, its directories and its clocks, over a registry of
// the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/KwRegKey.h"
#include "common/CapturingDebugLog.h"
#include "FirewallRegistryFixture.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"

namespace kw_fw_registry_test {

class KwFwRegistry : public FirewallRegistryTest {};

TEST_F(KwFwRegistry, ReadsValuesOfTheFocusedInstance)
{
    CapturingDebugLog log;
    char buffer[16];
    // Without a focused instance a key starting with '~' has nothing to expand to, so the read
    // fails with -1, and the empty log after it shows this failure is not logged.
    EXPECT_EQ(kwfw_get_reg_value("~Firewall", "nKEEP_ALIVE", buffer, sizeof buffer), -1); // no focus
    EXPECT_TRUE(log.Lines().empty());

    KWPI_Focus::setFocus("Instance001");
    // Keys starting with '~' stand for the focused instance's key: '~Firewall' reads
    // Orvanta/Instance001/Firewall and '~' alone reads Orvanta/Instance001, while any other key is
    // used as given.
    put("Orvanta/Instance001/Firewall", "nKEEP_ALIVE", "1234");
    put("Orvanta/Instance001", "sRoot", "r");
    put("Other/Key", "sValue", "plain");

    // Fills the buffer with 'z' so that a read which does not fit can be seen to leave it
    // untouched.
    memset(buffer, 'z', sizeof buffer);
    // '1234' needs 5 bytes with its terminator, so a 4-byte buffer gets nothing and the call
    // returns the size it would need.
    EXPECT_EQ(kwfw_get_reg_value("~Firewall", "nKEEP_ALIVE", buffer, 4), 5);
    EXPECT_EQ(buffer[0], 'z'); // left alone
    // With exactly 5 bytes the value and its terminator fit, and the call returns 0.
    EXPECT_EQ(kwfw_get_reg_value("~Firewall", "nKEEP_ALIVE", buffer, 5), 0);
    EXPECT_STREQ(buffer, "1234");
    EXPECT_EQ(kwfw_get_reg_value("~", "sRoot", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "r");
    EXPECT_EQ(kwfw_get_reg_value("Other/Key", "sValue", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "plain");
    // A missing value fails with -1 but, as the still empty log shows, writes no error line.
    EXPECT_EQ(kwfw_get_reg_value("~Firewall", "nABSENT", buffer, sizeof buffer), -1);
    EXPECT_TRUE(log.Lines().empty());

    // A key the store refuses is logged as an error.
    EXPECT_EQ(kwfw_get_reg_value("~../escape", "sValue", buffer, sizeof buffer), -1);
    // Only a key that cannot be opened is logged: one line at level -1 whose text starts with the
    // quoted key and goes on with a reason the test does not check.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, -1);
    EXPECT_EQ(log.Lines()[0].text.rfind("ERROR: Unable to open registry key \"~../escape\": ", 0), 0u)
        << log.Lines()[0].text;
}

TEST_F(KwFwRegistry, DirectoriesAreReadUntilFoundThenKept)
{
    KWPI_Focus::setFocus("Instance001");
    // With no Base values the directory getters give null, while the log directory falls back to
    // /var/log.
    EXPECT_EQ(kwfw_get_base_dir(), nullptr);
    EXPECT_EQ(kwfw_get_config_dir(), nullptr);
    EXPECT_EQ(kwfw_get_temp_dir(), nullptr);
    EXPECT_STREQ(kwfw_get_log_dir(), "/var/log");

    // Tried again on the next call.
    put("Orvanta/Instance001/Base", "dBASEHOME", "/opt/orv");
    put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", "/opt/orv/tmp");
    put("Orvanta/Instance001/EventManager", "dEVLOGDIR", "/opt/orv/log");
    // Nothing was kept from the failed reads above, so these calls find the newly stored values.
    EXPECT_STREQ(kwfw_get_base_dir(), "/opt/orv");
    EXPECT_STREQ(kwfw_get_config_dir(), "/opt/orv"); // no sConfigDir: the base directory
    EXPECT_STREQ(kwfw_get_temp_dir(), "/opt/orv/tmp");
    EXPECT_STREQ(kwfw_get_log_dir(), "/opt/orv/log");

    // Kept for the process once found.
    put("Orvanta/Instance001/Base", "sConfigDir", "/etc/orv");
    put("Orvanta/Instance001/Base", "dBASEHOME", "/elsewhere");
    // Once found, directories are kept for the process: neither the new sConfigDir nor the changed
    // dBASEHOME is seen until kwfw_reset_dirs_for_test clears the kept values.
    EXPECT_STREQ(kwfw_get_config_dir(), "/opt/orv");
    EXPECT_STREQ(kwfw_get_base_dir(), "/opt/orv");
    kwfw_reset_dirs_for_test();
    // After the reset the config directory is read again, and sConfigDir now takes the place of
    // the base directory.
    EXPECT_STREQ(kwfw_get_config_dir(), "/etc/orv");

    // An empty or null override is ignored, so the log directory stays the one read from the
    // registry.
    kwfw_set_log_dir("");
    kwfw_set_log_dir(nullptr);
    EXPECT_STREQ(kwfw_get_log_dir(), "/opt/orv/log");
    kwfw_set_log_dir("/override");
    EXPECT_STREQ(kwfw_get_log_dir(), "/override");
    // A 2000-character override keeps only its first 1023 characters.
    const std::string longPath(2000, 'p');
    kwfw_set_log_dir(longPath.c_str());
    EXPECT_EQ(std::string(kwfw_get_log_dir()), longPath.substr(0, 1023));
}

TEST(KwFwClock, SecondsAreTheMicrosecondClockTruncated)
{
    // The microsecond clock is read on both sides of the seconds clock so the seconds can be
    // bracketed between before/1000000 and after/1000000, which holds when they are the
    // microsecond value truncated to whole seconds.
    const int64_t before = kwfw_uclock();
    const uint64_t seconds = kwfw_clock();
    const int64_t after = kwfw_uclock();
    EXPECT_GT(before, 0);
    EXPECT_LE(before, after);
    EXPECT_GE(seconds, static_cast<uint64_t>(before) / 1000000u);
    EXPECT_LE(seconds, static_cast<uint64_t>(after) / 1000000u);
}

class KwFwTunables : public KwFwRegistry {
protected:
    // The cached tunables are cleared both before and after each test, so a value cached by one
    // test never reaches the next.
    void SetUp() override
    {
        KwFwRegistry::SetUp();
        KwFwUtils::resetTunablesForTest();
        KWPI_Focus::setFocus("Instance001");
        // Gives the focused instance a key of its own in the registry; a '~' write for an instance
        // without one fails, as the last test shows.
        put("Orvanta/Instance001", "sMarker", "exists");
    }
    void TearDown() override
    {
        KwFwUtils::resetTunablesForTest();
        KwFwRegistry::TearDown();
    }
    std::string stored(const char* name)
    {
        KwRegKey handle(true);
        handle.open("Orvanta/Instance001/Firewall", false);
        const char* value = handle.getValue(name);
        return value ? value : "<none>";
    }
};

TEST_F(KwFwTunables, BoundsDefaultsAndStoredDefaults)
{
    // Each case stores or deletes nKEEP_ALIVE, then checks the interval and what is left stored:
    // '2' is raised to 5 and '99999' cut to 3600 with their text kept; absent or '-5' give the
    // default 300 and leave '*300*'; '*300*' reads back as 300; '12ab' reads as 12.
    const struct {
        const char* stored; // null: absent
        int expected;
        const char* storedAfter;
    } cases[] = {
        {"2", 5, "2"},       {"99999", 3600, "99999"}, {nullptr, 300, "*300*"},
        {"*300*", 300, "*300*"}, {"-5", 300, "*300*"}, {"12ab", 12, "12ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        // The interval is cached after its first read, so the cache is cleared for each case.
        KwFwUtils::resetTunablesForTest();
        KwRegKey handle(true);
        handle.open("Orvanta/Instance001/Firewall", false);
        if (c.stored)
            handle.setValue("nKEEP_ALIVE", c.stored);
        else
            handle.delValue("nKEEP_ALIVE");
        EXPECT_EQ(KwFwUtils::getKeepAliveInterval(), c.expected);
        EXPECT_EQ(stored("nKEEP_ALIVE"), c.storedAfter);
    }

    // A stored 7 comes back as a debug flag of 1.
    put("Orvanta/Instance001/Firewall", "nCLNT_DEBUG", "7");
    EXPECT_EQ(KwFwUtils::getDebugFlag(), 1);
    put("Orvanta/Instance001/Firewall", "nBIND_OPEN_PORTS_ONLY", "1");
    EXPECT_TRUE(KwFwUtils::getBindOpenPortsOnly());
    // Absent timeout and check values give their defaults, 120 and false, and the defaults are
    // written back in the starred form.
    EXPECT_EQ(KwFwUtils::getConnectTimeout(), 120);
    EXPECT_EQ(stored("nCLNT_CONNECT_TIMEOUT"), "*120*");
    EXPECT_FALSE(KwFwUtils::getNoSvcPortsChecks());
    EXPECT_EQ(stored("nNO_SVCPORTS_CHECKS"), "*0*");
}

TEST_F(KwFwTunables, CachedTunablesKeepTheirFirstValue)
{
    put("Orvanta/Instance001/Firewall", "nKEEP_ALIVE", "60");
    put("Orvanta/Instance001/Firewall", "nCLNT_DEBUG", "1");
    EXPECT_EQ(KwFwUtils::getKeepAliveInterval(), 60);
    EXPECT_EQ(KwFwUtils::getDebugFlag(), 1);
    // The interval keeps its first value: after 90 is stored all three getters still give 60,
    // while the debug flag follows the registry on each call.
    put("Orvanta/Instance001/Firewall", "nKEEP_ALIVE", "90");
    put("Orvanta/Instance001/Firewall", "nCLNT_DEBUG", "0");
    EXPECT_EQ(KwFwUtils::getKeepAliveInterval(), 60);
    EXPECT_EQ(KwFwClient::getKeepAliveInterval(), 60);
    EXPECT_EQ(kwfw_get_keepalive_interval(), 60);
    EXPECT_EQ(KwFwUtils::getDebugFlag(), 0); // read on every call
}

TEST_F(KwFwTunables, DaemonPorts)
{
    // Daemon ports come from the instance's Runtime key; a port with no stored value gives -1.
    put("Orvanta/Instance001/Runtime", "nKWFWD_CLIENT_PORT4", "8403");
    put("Orvanta/Instance001/Runtime", "nKWFWD_TUNNEL_PORT6", "8404");
    EXPECT_EQ(KwFwClient::getClientPort4(), 8403);
    EXPECT_EQ(KwFwClient::getTunnelPort6(), 8404);
    EXPECT_EQ(KwFwClient::getClientPort6(), -1);
    EXPECT_EQ(KwFwClient::getTunnelPort4(), -1);
}

TEST_F(KwFwTunables, InstanceValuesAreWrittenUnderTheRegistryRootInUse)
{
    // The registry lives under the test's own root: the instance folder is found there.
    EXPECT_EQ(kwfw_set_reg_value("~Firewall", "sWritten", "yes"), 0);
    // The '~Firewall' write lands under the focused instance's Firewall key, where stored() finds
    // it.
    EXPECT_EQ(stored("sWritten"), "yes");
    // A key without '~' is written as given.
    EXPECT_EQ(kwfw_set_reg_value("Plain/Key", "sValue", "v"), 0);

    // An instance without a folder gets nothing.
    KWPI_Focus::setFocus("Instance404");
    // Instance404 has no key of its own in the registry, so the write fails.
    EXPECT_EQ(kwfw_set_reg_value("~Firewall", "sWritten", "yes"), -1);
    KWPI_Focus::resetForTest();
    // With the registry at the test's folder but no focus set, the '~' write fails as well.
    kwtest::UseOwnRegistry(dir.path());
    EXPECT_EQ(kwfw_set_reg_value("~Firewall", "sWritten", "yes"), -1); // no focus
}

}  // namespace kw_fw_registry_test

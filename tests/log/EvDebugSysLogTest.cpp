/*
 * Tests EvDebug's syslog reporting and the product version string it builds from registry values.
 * The SyslogCapture member records syslog calls as level and text pairs. CaptureEngineText
 * collects text passed to an engine's syslog callback into g_engineTexts. The tests compare
 * reporting through an open engine with reporting through a temporary one, and check how
 * GetProductVersion is parsed and cached.
 */
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EvDebugFixture.h"
#include "SyslogCapture.h"

namespace ev_debug_sys_log_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using evtest::EvDebugFixture;

// This vector is shared by every test, so SetUp empties it.
std::vector<std::string> g_engineTexts;

void CaptureEngineText(const char* text)
{
    g_engineTexts.push_back(text);
}

class EvDebugSysLogTest : public EvDebugFixture {
protected:
    void SetUp() override
    {
        EvDebugFixture::SetUp();
        g_engineTexts.clear();
    }

    static std::vector<std::pair<int, std::string>> Syslog() { return evtest::SyslogCapture::Entries(); }

    evtest::SyslogCapture m_capture;
};

TEST_F(EvDebugSysLogTest, TheCallbackSendsAnErrorWithTheProductTag)
{
    EvDebugSysLogCB("something failed");
    ASSERT_EQ(Syslog().size(), 1u);
    EXPECT_EQ(Syslog()[0].first, LOG_ERR);
    // The callback sends at LOG_ERR and puts a tag with "::" in front of the text.
    EXPECT_EQ(Syslog()[0].second, "KELVORA:: something failed");
}

TEST_F(EvDebugSysLogTest, AnOpenLogReportsThroughItsOwnEngine)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    // Replacing the engine's callback sends the report into g_engineTexts instead of to syslog.
    instance.engine.load()->SetSyslogCallback(CaptureEngineText);
    handle.ReportToSysLog("through the engine");
    ASSERT_EQ(g_engineTexts.size(), 1u);
    EXPECT_THAT(g_engineTexts[0], HasSubstr(":through the engine"));
    EXPECT_TRUE(Syslog().empty());
}

TEST_F(EvDebugSysLogTest, WithoutAnOpenLogATemporaryEngineReports)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    handle.ReportToSysLog("no log yet");
    ASSERT_EQ(Syslog().size(), 1u);
    EXPECT_EQ(Syslog()[0].first, LOG_ERR);
    const std::string expected = "KELVORA:: " + std::to_string(EvDebug::c_processId) + ":" +
                                 EvDebug::c_processName + ":no log yet";
    // A temporary engine reports straight to syslog as pid, process name and message, separated by
    // colons.
    EXPECT_EQ(Syslog()[0].second, expected);
    EXPECT_EQ(EvDebug::c_processId, getpid());
    EXPECT_STRNE(EvDebug::c_processName, "");

    // The handle follows its own instance, not a thread's redirection.
    EvDebugFileInstance other;
    EvDebug openOther(&other);
    ASSERT_TRUE(Open(openOther, "Other"));
    other.engine.load()->SetSyslogCallback(CaptureEngineText);
    // The guard redirects this thread to other, but handle still reports through a temporary
    // engine.
    ThLvlEvDebugFileInstance guard(&other);
    handle.ReportToSysLog("still temporary");
    EXPECT_EQ(Syslog().size(), 2u);
    EXPECT_TRUE(g_engineTexts.empty());
}

TEST_F(EvDebugSysLogTest, ProductVersionTakesMajorBuildAndUpdateLevel)
{
    const struct {
        const char* product;
        const char* update;  // null: absent
        const char* expected;
    } cases[] = {
        {"7.0.42B.3", "12_1", "7.42.12"},
        {"7.0.42B.3", nullptr, "7.42.0"},
        {"7.0.42B.3", "12", "7.42.0"},
        {"7", "4_1", ".4"},
        {"7.0", nullptr, "7.0"},
        {"11.0.80B.1", "_9", "11.80."},
        {"7.0..3", nullptr, "7..0"},
    };
    for (const auto& c : cases) {
        // The result is cached for the whole process, so each case clears it first.
        EvDebug::ResetForTesting();
        SetString("", "sProductVersion", c.product);
        if (c.update != nullptr)
            SetString("UpdateBinTransactions", "UP_Transaction", c.update);
        else
            Delete("UP_Transaction", "UpdateBinTransactions");
        EXPECT_EQ(EvDebug::GetProductVersion(), c.expected) << c.product << " " << (c.update ? c.update : "-");
    }
}

TEST_F(EvDebugSysLogTest, ProductVersionIsKeptOnceKnownAndRetriedWhileMissing)
{
    EvDebug global;
    ASSERT_TRUE(Open(global, "G"));
    ClearLines();
    EXPECT_EQ(EvDebug::GetProductVersion(), "");
    EXPECT_EQ(EvDebug::GetProductVersion(), "");
    // While the value is missing, the result is empty and every call tries again, logging once per
    // call.
    EXPECT_THAT(Texts("G"), ElementsAre("EvDebug::GetProductVersion() - Failed to get [sProductVersion] value!",
                                        "EvDebug::GetProductVersion() - Failed to get [sProductVersion] value!"));

    SetString("", "sProductVersion", "7.0.42B.3");
    EXPECT_EQ(EvDebug::GetProductVersion(), "7.42.0");
    SetString("", "sProductVersion", "8.0.10B.1");
    SetString("UpdateBinTransactions", "UP_Transaction", "3_1");
    // Once a version is found, later registry changes are ignored.
    EXPECT_EQ(EvDebug::GetProductVersion(), "7.42.0") << "computed once per process";
}

}  // namespace ev_debug_sys_log_test

// The management-server message trace is decided once per process by the first session.
#include "common/CapturingDebugLog.h"
#include "common/TempFolder.h"
#include "session/SessionFixture.h"

namespace trace_log_test {
// Counts the calls to FailToOpen. The count is a function-local static, so it survives across
// sessions in one process, and a test that reads it sets it to zero first.
int& OpenAttempts()
{
    static int attempts = 0;
    return attempts;
}

// Trace opener that the test installs in place of the real one. It records the attempt and reports
// failure, so the session takes its path for a trace that cannot be opened without touching any
// file.
bool FailToOpen(EvDebug&, EvDebugFileInstance*)
{
    ++OpenAttempts();
    return false;
}

class TraceLogTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        kwtest::SessionFixture::SetUp();
        // Sends the event logs to this test's own temporary folder, so a trace that does open is
        // written there.
        SetString("EventManager", "dEVLOGDIR", m_logs.path());
    }
    void TearDown() override
    {
        // Removes the test opener, so later tests open the trace the normal way.
        CKwNetwork::SetNSTraceOpenerForTest(nullptr);
        kwtest::SessionFixture::TearDown();
    }

    kwtest::TempFolder m_logs;
};

TEST_F(TraceLogTest, ATraceThatCannotBeOpenedIsTurnedOff)
{
    CapturingDebugLog log;
    OpenAttempts() = 0;
    CKwNetwork::SetNSTraceOpenerForTest(&FailToOpen);
    SetNumber("Session", "nTrackNSMessages", 1);
    CKwNetwork session;
    // A failed open leaves the setting at 1. The successful open in the next test raises it to 2.
    EXPECT_EQ(CKwNetwork::m_LogNSMessages.load(), 1);
    bool reported = false;
    for (const CapturedLine& line : log.Lines())
        reported = reported || (line.level == -1 && line.text == "Failed to initialize NSNetworkMessages.log");
    EXPECT_TRUE(reported);

    // Decided: a later session does not try again.
    CKwNetwork::m_networkConfig.writeLock();
    // Zeroing lastRefresh under the write lock makes the next session read the configuration
    // again. The unchanged value and the single open attempt then show that the decision was not
    // made a second time.
    CKwNetwork::m_networkConfig.lastRefresh = 0;
    CKwNetwork::m_networkConfig.writeUnlock();
    CKwNetwork later;
    EXPECT_EQ(CKwNetwork::m_LogNSMessages.load(), 1);
    EXPECT_EQ(OpenAttempts(), 1);
}

TEST_F(TraceLogTest, TheTraceOpensOnItsOwnLog)
{
    SetString("~", "sPhysicalNodeName", "client1");
    SetNumber("Session", "nTrackNSMessages", 1);
    CKwNetwork session;
    EXPECT_EQ(CKwNetwork::m_LogNSMessages.load(), 2);
    EXPECT_TRUE(CKwNetwork::m_DebugNS.IsInitialized());
    EXPECT_EQ(CKwNetwork::m_DebugNS.getModuleName(), "NSNetworkMessages");
}

}  // namespace trace_log_test

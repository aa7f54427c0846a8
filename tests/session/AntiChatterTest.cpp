// The anti-chatter and pre-install rules: the two message lists, the admission of a message by
// the session's certificates, peer and mode, and the instance setting with the semaphore that
// other processes wait on.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/ForkedPeer.h"
#include "base/KwNamedSemaphore.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "certs/KwClntCert.h"
#include "session/RouterFixture.h"
#include "session/kwsPreInstallMsgs.h"

namespace anti_chatter_test {

// This name is built from instance "Instance001" and suffix "semaphore", as LockName shows; its
// FIFO is sem_ followed by this name, inside the lock directory.
const char* const kSemaphore = "nChatterFlagGlobalLockInstance001semaphore";

class AntiChatterTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        kwtest::SessionFixture::SetUp();
        // Named semaphores live in a lock directory of this test's own.
        SetString("Base", "dORVANTATEMPDIR", m_temp.path());
        KwNamedSyncStaticStorage::resetForTest(m_temp.path().c_str());
        m_lockDir = KwNamedSemaphore::getLockDir();
        ASSERT_EQ(m_lockDir, m_temp.path() + "/locks");
    }
    void TearDown() override
    {
        // Reset again without a path, so that later tests do not keep this test's folder as their
        // lock directory.
        KwNamedSyncStaticStorage::resetForTest();
        kwtest::SessionFixture::TearDown();
    }

    // Expects a refusal with code 774 whose text holds text.
    static void ExpectRefused(const CJyError& error, const std::string& text)
    {
        // The text is matched as a substring, so a refusal can be checked in pieces, such as its
        // start and its end, leaving out the connection details between them.
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 774);
        EXPECT_NE(error.AsString().find(text), std::string::npos) << error.AsString();
    }
    static bool Admitted(CKwNetwork& session, uint32_t type,
                         CKwNetwork::AdmissionSide_e side = CKwNetwork::ADMIT_XDR_SEND)
    {
        // A message counts as admitted when AdmitMessage returns no error; checks use the send
        // side unless told otherwise.
        return !session.AdmitMessage(type, side).IsError();
    }

    kwtest::TempFolder m_temp;
    std::string m_lockDir;
};

TEST_F(AntiChatterTest, TheListsLoadOncePerProcess)
{
    CKwNetwork session;
    // 27 and 261 rows load into maps of 22 and 254 entries, because rows that repeat a type
    // collapse into one key.
    EXPECT_EQ(AntiChatterMsgCount, 27u);
    EXPECT_EQ(PreInstallMsgCount, 261u);
    EXPECT_TRUE(bPreMessagesInited.load());
    EXPECT_EQ(MapAntiChatterMsg.size(), 22u);
    EXPECT_EQ(MapPreInstallMsg.size(), 254u);
    // A later row of a type replaces the name of an earlier one.
    EXPECT_STREQ(MapAntiChatterMsg[0x09000105], "KWS_PM_ATTACH_REMOTE_PORT_61_REQ");
    EXPECT_STREQ(MapAntiChatterMsg[0x0900010B], "NNSession::Tag_AuthenticateRequest");
    EXPECT_STREQ(MapPreInstallMsg[0x0900010A], "KWS_PM_ATTACH_FAILED");
    EXPECT_STREQ(MapPreInstallMsg[0x1EA717D0], "App::Tag_GetDataInPreInstallModeResp");
    EXPECT_EQ(MapAntiChatterMsg.count(0x0900010A), 0u);
    // With the lists already loaded, a further call is expected to return 1.
    EXPECT_EQ(CKwNetwork::InitPreInstallMessages(), 1);
}

TEST_F(AntiChatterTest, BuiltInCertificatesLimitTheSessionToThePreInstallList)
{
    CKwNetwork session;
    auto builtIn = std::make_shared<CCC_Cert>();
    // A peer certificate of kind 1 turns pre-install mode on; kind 2 does not.
    builtIn->kind = 1;
    session.m_tlsPeer = builtIn;
    EXPECT_TRUE(session.IsPreInstallModeEnabled());
    EXPECT_TRUE(Admitted(session, 0x0900010A));
    // The refusal names the type in hex without leading zeros, along with its listed name.
    ExpectRefused(session.AdmitMessage(0x09000501, CKwNetwork::ADMIT_XDR_SEND),
                  "Message (0x9000501/KWS_PM_REMOTE_EXECUTE_REQ) is not allowed from client (");
    ExpectRefused(session.AdmitMessage(0x09000501, CKwNetwork::ADMIT_XDR_SEND),
                  ") authenticated with built-in certificates.");

    // The local record counts the same; another kind does not.
    session.m_tlsPeer->kind = 2;
    EXPECT_FALSE(session.IsPreInstallModeEnabled());
    EXPECT_TRUE(Admitted(session, 0x09000501));
    // A local certificate of kind 1 also turns the mode on, and the check applies to received
    // messages as well.
    auto pair = std::make_shared<CCC_Pair>();
    pair->cert = std::make_shared<CCC_Cert>();
    pair->cert->kind = 1;
    session.m_tlsLocal = pair;
    EXPECT_TRUE(session.IsPreInstallModeEnabled());
    EXPECT_FALSE(Admitted(session, 0x09000501, CKwNetwork::ADMIT_XDR_RECEIVE));

    // A listed type skips anti-chatter mode, even one the anti-chatter list lacks.
    SetNumber("Session", "nChatterFlag", 1);
    session.m_antiChatter = true;
    EXPECT_TRUE(Admitted(session, 0x0900010A));
}

TEST_F(AntiChatterTest, AntiChatterModeAdmitsItsListUntilTheSettingClears)
{
    // Set before construction, so the new session starts in anti-chatter mode.
    SetNumber("Session", "nChatterFlag", 1);
    CKwNetwork session;
    ASSERT_TRUE(session.m_antiChatter) << "the settings turn the mode on";
    EXPECT_TRUE(Admitted(session, 0x09000101));
    EXPECT_TRUE(Admitted(session, 0x09000105));
    ExpectRefused(session.AdmitMessage(0x09000501, CKwNetwork::ADMIT_XDR_SEND),
                  "Message (0x9000501/KWS_PM_REMOTE_EXECUTE_REQ) is not allowed from client (");
    ExpectRefused(session.AdmitMessage(0x09000501, CKwNetwork::ADMIT_XDR_SEND), ") in anti-chatter mode.");
    // The log captures up to level 11 while the session runs at level 1, so only the receive-side
    // refusal is logged. That refusal's text also lacks the trailing period that the send side
    // has.
    CapturingDebugLog log(11);
    session.m_debugLevel = 1;
    CJyError received = session.AdmitMessage(0x09000501, CKwNetwork::ADMIT_XDR_RECEIVE);
    ExpectRefused(received, ") in anti-chatter mode");
    EXPECT_EQ(received.AsString().find("anti-chatter mode."), std::string::npos);
    const std::vector<std::string> lines = kwtest::LinesOf(log, "AdmitMessage");
    ASSERT_EQ(lines.size(), 1u) << "the receive side reports from level 1";
    // 150996225 is 0x09000501 written in decimal: 9 × 16^6 = 150994944, plus 0x501 = 1281.
    EXPECT_EQ(lines[0].rfind("Message [150996225-KWS_PM_REMOTE_EXECUTE_REQ] is not supported in anti-chatter mode. "
                             "Terminating the connection. Connection details [",
                             0),
              0u);
    (void)session.AdmitMessage(0x09000501, CKwNetwork::ADMIT_XDR_SEND);
    EXPECT_EQ(kwtest::LinesOf(log, "AdmitMessage").size(), 1u) << "the send side only above level 10";

    // The setting is read again on the next admission, so turning it off here ends the mode
    // without a new session.
    SetNumber("Session", "nChatterFlag", 0);
    EXPECT_TRUE(Admitted(session, 0x09000501)) << "the next message passes once the setting reads 0";
    EXPECT_FALSE(session.m_antiChatter);
}

TEST_F(AntiChatterTest, PreInstallPeers)
{
    CKwNetwork session;
    // Session mode 1, version 4097 and platform 1 together turn pre-install mode on, and in that
    // case even a listed type is refused when older clients are not allowed.
    session.m_sessionMode = 1;
    session.m_negotiatedVersion = 4097;
    session.m_peerPlatformType = 1;
    EXPECT_TRUE(session.IsPreInstallModeEnabled());
    const char* const older = "SESSION\\nAllowOlderClients not set on NS. Cannot talk to 9.0 or earlier version client (";
    ExpectRefused(session.AdmitMessage(0x0900010A, CKwNetwork::ADMIT_XDR_SEND), older);
    ExpectRefused(session.AdmitMessage(0x09000501, CKwNetwork::ADMIT_XDR_RECEIVE), ") in pre-install mode");

    // Either permission serves it; then every message passes, listed or not.
    CKwNetwork::bPre10Clients = true;
    EXPECT_TRUE(Admitted(session, 0x09000501));
    CKwNetwork::bPre10Clients = false;
    SetNumber("Session", "nAllowOlderClients", 1);
    // After Advance(301), constructing a new session is expected to pick up the changed setting in
    // bAllowOlderClients, which the existing session also sees.
    Advance(301);
    CKwNetwork refreshed;
    EXPECT_TRUE(bAllowOlderClients.load());
    EXPECT_TRUE(Admitted(session, 0x09000501));

    // Another platform goes on to the anti-chatter step.
    bAllowOlderClients = false;
    // With platform 2 this check is skipped, and since anti-chatter mode is off, the message
    // passes.
    session.m_peerPlatformType = 2;
    EXPECT_TRUE(Admitted(session, 0x09000501));

    // Above 4097 the pre-install list applies instead.
    session.m_peerPlatformType = 1;
    // At 4098 the older-client check no longer applies; the pre-install list does instead, with
    // the same refusal text as for built-in certificates.
    session.m_negotiatedVersion = 4098;
    EXPECT_TRUE(Admitted(session, 0x0900010A));
    ExpectRefused(session.AdmitMessage(0x09000501, CKwNetwork::ADMIT_XDR_SEND), "authenticated with built-in certificates.");
}

TEST_F(AntiChatterTest, RefreshFollowsTheSettingUnlessTheProcessIgnoresIt)
{
    CKwNetwork session;
    SetNumber("Session", "nChatterFlag", 2);
    // With 2, waitOnAntiChatterFlag returns true without blocking, yet refresh still turns the
    // mode on.
    EXPECT_TRUE(CKwNetwork::waitOnAntiChatterFlag()) << "only 1 makes a process wait";
    session.refreshAntiChatterFlag();
    EXPECT_TRUE(session.m_antiChatter);

    CapturingDebugLog log;
    // Once the process ignores the setting, refresh turns the mode off, and new sessions ignore it
    // even when it is 1.
    CKwNetwork::SetIgnoreAntiChatterFlag();
    EXPECT_TRUE(kwtest::SawLine(log, "Session/nChatterFlag is being ignored on this process."));
    session.refreshAntiChatterFlag();
    EXPECT_FALSE(session.m_antiChatter);
    SetNumber("Session", "nChatterFlag", 1);
    Advance(301);
    CKwNetwork later;
    EXPECT_FALSE(later.m_antiChatter);
    later.refreshAntiChatterFlag();
    EXPECT_FALSE(later.m_antiChatter);

    // Without a focused instance nothing is read: the flag stays, the static operations fail.
    KWPI_Focus::resetForTest();
    later.m_antiChatter = true;
    later.refreshAntiChatterFlag();
    EXPECT_TRUE(later.m_antiChatter);
    EXPECT_FALSE(CKwNetwork::waitOnAntiChatterFlag());
    EXPECT_FALSE(CKwNetwork::clearAntiChatterFlag());
}

TEST_F(AntiChatterTest, LockName)
{
    // A fixed prefix is followed directly by the instance and then the suffix, each of them left
    // out when null.
    EXPECT_EQ(CKwNetwork::AntiChatterFlagLockName(nullptr, nullptr), "nChatterFlagGlobalLock");
    EXPECT_EQ(CKwNetwork::AntiChatterFlagLockName("Instance001", nullptr), "nChatterFlagGlobalLockInstance001");
    EXPECT_EQ(CKwNetwork::AntiChatterFlagLockName(nullptr, "semaphore"), "nChatterFlagGlobalLocksemaphore");
    EXPECT_EQ(CKwNetwork::AntiChatterFlagLockName("Instance001", "semaphore"), kSemaphore);
}

TEST_F(AntiChatterTest, AWaitingProcessWakesWhenTheSettingIsCleared)
{
    KW_CASE_IN_FRESH_PROCESS();
    SetNumber("Session", "nChatterFlag", 1);
    const std::string fifo = m_lockDir + "/sem_" + kSemaphore;
    // The child sends 's' before it waits and 'w' if the wait returns true, so the parent knows
    // when it is about to block.
    ForkedPeer waiter([](ForkedPeer& self) {
        self.send('s');
        const bool result = CKwNetwork::waitOnAntiChatterFlag();
        self.send(result ? 'w' : 'f');
        return 0;
    });
    ASSERT_TRUE(waiter.started());
    ASSERT_EQ(waiter.receive(), 's');
    // The waiter holds the semaphore once its FIFO exists (a bound only against a hang).
    struct stat status {};
    // Polls up to 12000 times, 10 ms apart, which is about 120 seconds at most.
    for (int i = 0; i < 12000 && lstat(fifo.c_str(), &status) != 0; ++i)
        usleep(10000);
    ASSERT_EQ(lstat(fifo.c_str(), &status), 0);

    CapturingDebugLog log;
    // Clearing writes 0 and wakes the waiter, which is expected to report 'w' and exit with 0.
    EXPECT_TRUE(CKwNetwork::clearAntiChatterFlag());
    EXPECT_TRUE(kwtest::SawLine(log, "Clearing Session/nChatterFlag"));
    EXPECT_EQ(waiter.receive(), 'w');
    EXPECT_EQ(waiter.wait(), 0);
    KWPlatformInfo info(0, 0);
    // Seeded with 9 so that the expected 0 can only come from a successful read.
    unsigned long value = 9;
    ASSERT_TRUE(info.getNumber("Session", "nChatterFlag", &value));
    EXPECT_EQ(value, 0u);
}

TEST_F(AntiChatterTest, ASemaphoreThatCannotBeOpenedIsReportedAndNotWaitedOn)
{
    // A folder where the semaphore's FIFO belongs: the semaphore cannot be made.
    ASSERT_EQ(mkdir((m_lockDir + "/sem_" + kSemaphore).c_str(), 0755), 0);
    SetNumber("Session", "nChatterFlag", 1);
    CapturingDebugLog log;
    EXPECT_TRUE(CKwNetwork::waitOnAntiChatterFlag());
    bool reported = false;
    for (const CapturedLine& line : log.Lines())
        reported = reported || line.text.rfind(std::string("Couldn't wait on ") + kSemaphore + ": ", 0) == 0;
    EXPECT_TRUE(reported);

    EXPECT_TRUE(CKwNetwork::clearAntiChatterFlag());
    bool signalled = false;
    for (const CapturedLine& line : log.Lines())
        signalled = signalled || line.text.rfind(std::string("Couldn't signal ") + kSemaphore + ": ", 0) == 0;
    EXPECT_TRUE(signalled);
}

}  // namespace anti_chatter_test

// The legacy session's anti-chatter flag: its lock name, the refresh of a session's copy, the
// process-wide ignore switch, and a waiting process woken when the flag is cleared.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/ForkedPeer.h"
#include "base/KwNamedSemaphore.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "common/CapturingDebugLog.h"
#include "common/TempFolder.h"
#include "session/legacy/LegacyFixture.h"

namespace legacy_anti_chatter_test {

// The lock name follows the pattern checked in LockName, with the instance "Instance001" and the
// suffix "semaphore"; the wake test waits for a FIFO named "sem_" plus this name to appear in the
// lock directory.
const char* const kSemaphore = "nChatterFlagGlobalLockInstance001semaphore";

class LegacyAntiChatterTest : public kwtest::LegacyFixture {
protected:
    void SetUp() override
    {
        kwtest::LegacyFixture::SetUp();
        // Named semaphores live in a lock directory of this test's own.
        SetString("Base", "dORVANTATEMPDIR", m_temp.path());
        // The static storage is pointed at this test's folder, so getLockDir answers with its
        // "locks" subfolder, as the next lines check.
        KwNamedSyncStaticStorage::resetForTest(m_temp.path().c_str());
        m_lockDir = KwNamedSemaphore::getLockDir();
        ASSERT_EQ(m_lockDir, m_temp.path() + "/locks");
    }
    void TearDown() override
    {
        // Called without a folder before the fixture's own tear-down, so the storage no longer
        // refers to this test's temporary folder.
        KwNamedSyncStaticStorage::resetForTest();
        kwtest::LegacyFixture::TearDown();
    }
    // Matches on a substring of any captured raw line, so a check can name just a fragment of a
    // longer log line.
    static bool Logged(CapturingDebugLog& log, const std::string& part)
    {
        for (const std::string& line : log.RawLines()) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
    // Reads the flag through a fresh KWPlatformInfo; the value comes back as 9 when getNumber
    // leaves it as it was, and found reports whether the read succeeded.
    static unsigned long ChatterFlag(bool* found = nullptr)
    {
        KWPlatformInfo info(0, 0);
        unsigned long value = 9;
        const bool read = info.getNumber("Session", "nChatterFlag", &value);
        if (found != nullptr)
            *found = read;
        return value;
    }

    kwtest::TempFolder m_temp;
    std::string m_lockDir;
};

TEST_F(LegacyAntiChatterTest, LockName)
{
    // Null parts are left out, and the others are appended to "nChatterFlagGlobalLock" in order:
    // instance first, then suffix.
    EXPECT_EQ("nChatterFlagGlobalLock", KWSessionDeprecated::AntiChatterFlagLockName(nullptr, nullptr));
    EXPECT_EQ("nChatterFlagGlobalLockinst1semaphore", KWSessionDeprecated::AntiChatterFlagLockName("inst1", "semaphore"));
    EXPECT_EQ("nChatterFlagGlobalLocksemaphore", KWSessionDeprecated::AntiChatterFlagLockName(nullptr, "semaphore"));
}

TEST_F(LegacyAntiChatterTest, AnyNonZeroValueHoldsSessionsButOnlyOneHoldsWaiters)
{
    KWSessionDeprecated session("peer");
    EXPECT_FALSE(session.bChatterFlagMember);
    SetNumber("Session", "nChatterFlag", 2);
    // With the value 2, the wait returns true without blocking; the wake test shows that with 1, a
    // waiter stays until the flag is cleared.
    EXPECT_TRUE(KWSessionDeprecated::waitOnAntiChatterFlag());
    // A session takes its copy of the flag when constructed; only a refresh reads it again.
    session.refreshAntiChatterFlag();
    EXPECT_TRUE(session.bChatterFlagMember);
    KWSessionDeprecated later("peer");
    EXPECT_TRUE(later.bChatterFlagMember) << "a new session takes the flag over";
}

TEST_F(LegacyAntiChatterTest, AnIgnoringProcessClearsTheFlagAtTheNextRefresh)
{
    SetNumber("Session", "nChatterFlag", 1);
    KWSessionDeprecated session("peer");
    ASSERT_TRUE(session.bChatterFlagMember);
    CapturingDebugLog log;
    // The switch does not change the copy that an existing session already holds. A later refresh,
    // or a new session, sees it as cleared. The global bIgnoreKWNChatterFlag is left untouched.
    KWSessionDeprecated::SetIgnoreAntiChatterFlag();
    EXPECT_TRUE(Logged(log, "KWSessionDeprecated::SetIgnoreAntiChatterFlag() - "));
    EXPECT_TRUE(Logged(log, "Session/nChatterFlag is being ignored on this process."));
    EXPECT_TRUE(session.bChatterFlagMember) << "held until the next refresh";
    session.refreshAntiChatterFlag();
    EXPECT_FALSE(session.bChatterFlagMember);
    KWSessionDeprecated later("peer");
    EXPECT_FALSE(later.bChatterFlagMember);
    EXPECT_FALSE(bIgnoreKWNChatterFlag.load()) << "the session object's switch is its own";
}

TEST_F(LegacyAntiChatterTest, WithoutAFocusNothingIsReadOrWritten)
{
    SetNumber("Session", "nChatterFlag", 1);
    KWSessionDeprecated session("peer");
    // Set to false so the check after the refresh shows that, without a focus, the stored 1 is not
    // read back.
    session.bChatterFlagMember = false;
    const std::string root = KWPI_Focus::getRegRoot();
    KWPI_Focus::resetForTest();
    session.refreshAntiChatterFlag();
    EXPECT_FALSE(session.bChatterFlagMember);
    EXPECT_FALSE(KWSessionDeprecated::waitOnAntiChatterFlag());
    EXPECT_FALSE(KWSessionDeprecated::clearAntiChatterFlag());
    // The root and focus are restored before reading, because ChatterFlag needs them. Reading back
    // 1 shows the failed clear wrote nothing.
    KWPI_Focus::setRegRoot(root.c_str());
    KWPI_Focus::setFocus("Instance001");
    EXPECT_EQ(1u, ChatterFlag()) << "nothing written";
}

TEST_F(LegacyAntiChatterTest, AWaitingProcessWakesWhenTheFlagIsCleared)
{
    KW_CASE_IN_FRESH_PROCESS();
    SetNumber("Session", "nChatterFlag", 1);
    const std::string fifo = m_lockDir + "/sem_" + kSemaphore;
    // The child reports 's' before it blocks, then reports 'w' or 'f' depending on what the wait
    // returned.
    ForkedPeer waiter([](ForkedPeer& self) {
        self.send('s');
        const bool result = KWSessionDeprecated::waitOnAntiChatterFlag();
        self.send(result ? 'w' : 'f');
        return 0;
    });
    ASSERT_TRUE(waiter.started());
    ASSERT_EQ(waiter.receive(), 's');
    // The waiter holds the semaphore once its FIFO exists (a bound only against a hang).
    struct stat status {};
    // Polls for at most 12000 × 10 ms, about 120 s.
    for (int i = 0; i < 12000 && lstat(fifo.c_str(), &status) != 0; ++i)
        usleep(10000);
    ASSERT_EQ(lstat(fifo.c_str(), &status), 0);

    CapturingDebugLog log;
    EXPECT_TRUE(KWSessionDeprecated::clearAntiChatterFlag());
    EXPECT_TRUE(Logged(log, "KWSession::clearAntiChatterFlag"));
    EXPECT_TRUE(Logged(log, "Clearing Session/nChatterFlag"));
    EXPECT_EQ(waiter.receive(), 'w');
    EXPECT_EQ(waiter.wait(), 0);
    bool found = false;
    // Found being true shows the clear writes 0 rather than removing the value.
    EXPECT_EQ(0u, ChatterFlag(&found));
    EXPECT_TRUE(found);
}

}  // namespace legacy_anti_chatter_test

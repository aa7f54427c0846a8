/*
 * Tests for CKWSessionBlacklist that drive it through registry settings and the fixture's clock.
 * Each test builds a fresh blacklist, records failures with AddSessionToBlacklist, moves time with
 * Advance and checks IsSessionBlacklisted, reading the stored entry or the captured debug log
 * where the outcome lies there. SetUp points the blacklist's clock at the fixture's clock value,
 * and the base and log folders at temporary folders, so tests can write the local-interface file
 * and read the blacklist log. TearDown unhooks that clock before the fixture restores its own.
 */
#include <fstream>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "session/LogTexts.h"
#include "common/TempFolder.h"
#include "session/KWSessionBlacklist.h"
#include "session/SessionFixture.h"

namespace session_blacklist_test {

// Reads the same counter the session clock reads, so one Advance moves both the blacklist's ages
// and the session's time.
time_t ListClock()
{
    return static_cast<time_t>(kwtest::SessionClockValue());
}

CJyIPAddr Address(const char* text)
{
    CJyIPAddr address;
    // A string that fails to parse marks the test failed but still returns the default-constructed
    // address, so the test goes on with it.
    EXPECT_FALSE(address.SetAddressString(text).IsError()) << text;
    return address;
}

class SessionBlacklistTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        kwtest::SessionFixture::SetUp();
        // Hooked after the fixture's SetUp has put the counter back to 1000000, so the blacklist's
        // first reading is that value.
        CJyIPAddrBlacklist_SetClockForTesting(&ListClock);
        // WriteLocalInterfaces puts LocalInterfaceBlacklist.txt under this folder for the
        // blacklist to load.
        SetString("Base", "dBASEHOME", m_home.path());
        // The Blacklist.log read in LoggingCopiesLinesIntoTheBlacklistLog is looked for under this
        // folder.
        SetString("EventManager", "dEVLOGDIR", m_logs.path());
        SetString("~", "sPhysicalNodeName", "client1");
    }
    void TearDown() override
    {
        // Cleared before the fixture's TearDown, so no blacklist is left reading this test's clock
        // function.
        CJyIPAddrBlacklist_SetClockForTesting(nullptr);
        kwtest::SessionFixture::TearDown();
    }

    void WriteLocalInterfaces(const std::string& lines)
    {
        // Overwrites the file on each call; the temporary stream closes at the end of the
        // statement, so the text is on disk before the next line runs.
        std::ofstream(m_home.path() + "/LocalInterfaceBlacklist.txt") << lines;
    }
    static std::vector<std::string> Texts(CapturingDebugLog& log, int level) { return kwtest::LogTexts(log, level); }
    // Compares whole captured lines at level 2 only; a line with any extra text does not count as
    // a match.
    static bool Logged(CapturingDebugLog& log, const std::string& text)
    {
        for (const std::string& line : Texts(log, 2))
            if (line == text)
                return true;
        return false;
    }

    kwtest::TempFolder m_home;
    kwtest::TempFolder m_logs;
};

// Grace 3 and an hour's expiry: the third failure within the hour blocks the peer; each hour
// without a failure forgives one, and the entry is gone once all are forgiven.
TEST_F(SessionBlacklistTest, DefaultsBlockAtTheThirdFailureAndForgiveHourly)
{
    SetNumber("Session", "nEnableSessionBlacklist", 1);
    CapturingDebugLog log(2);
    CKWSessionBlacklist blacklist;
    const CJyIPAddr peer = Address("10.1.2.3");
    const CJyIPAddr other = Address("10.1.2.4");

    // Two failures 60 seconds apart stay below the default grace of 3.
    for (int failure = 1; failure <= 2; ++failure) {
        blacklist.AddSessionToBlacklist(peer, "peer.example");
        Advance(60);
        EXPECT_FALSE(blacklist.IsSessionBlacklisted(peer)) << "after failure " << failure;
    }
    // The third failure, at clock 1000120, reaches the grace and blocks the peer at once.
    blacklist.AddSessionToBlacklist(peer, "peer.example");
    EXPECT_TRUE(blacklist.IsSessionBlacklisted(peer));
    EXPECT_FALSE(blacklist.IsSessionBlacklisted(other));
    EXPECT_TRUE(Logged(log, "Adding address 10.1.2.3(peer.example) to the session blacklist"));
    EXPECT_TRUE(Logged(log, "Address 10.1.2.3(peer.example) is in the session blacklist"));

    // 3601 seconds after the last failure is more than one hour, so one of the three failures is
    // forgiven and two remain, below the grace.
    Advance(3601);
    EXPECT_FALSE(blacklist.IsSessionBlacklisted(peer)) << "one failure forgiven after an hour";
    CJyIPAddr listed;
    unsigned attempts = 0;
    // Reads the attempts count straight from the stored entry; the null pointers skip the other
    // outputs.
    ASSERT_FALSE(blacklist.m_sessionBlacklist.GetFirstBlacklistEntry(listed, nullptr, &attempts, nullptr, nullptr)
                     .IsError());
    EXPECT_EQ(attempts, 2u);
    // Two more hours forgive the last two failures, and the emptied entry is dropped, so
    // GetFirstBlacklistEntry reports an error on the empty list.
    Advance(2 * 3600);
    EXPECT_FALSE(blacklist.IsSessionBlacklisted(peer));
    EXPECT_TRUE(blacklist.m_sessionBlacklist.GetFirstBlacklistEntry(listed, nullptr, nullptr, nullptr, nullptr)
                    .IsError())
        << "three hours after the last failure the entry is gone";
}

TEST_F(SessionBlacklistTest, GraceOfOneBlocksAtTheFirstFailure)
{
    SetNumber("Session", "nEnableSessionBlacklist", 1);
    SetNumber("Session", "nSessionBlacklistGraceAttempts", 1);
    CKWSessionBlacklist blacklist;
    // An IPv4-mapped IPv6 address goes through the same count and the same grace.
    const CJyIPAddr peer = Address("::ffff:10.9.9.9");
    EXPECT_FALSE(blacklist.IsSessionBlacklisted(peer));
    blacklist.AddSessionToBlacklist(peer, "h");
    EXPECT_TRUE(blacklist.IsSessionBlacklisted(peer));
}

// Without the switch failures are neither stored nor logged; the machine's own interfaces are
// refused all the same.
TEST_F(SessionBlacklistTest, DisabledStoresNothingAndOnlyLocalInterfacesRefuse)
{
    // Written before the blacklist is constructed, because the list is loaded only once.
    WriteLocalInterfaces("127.0.0.9\n");
    CapturingDebugLog log(2);
    CKWSessionBlacklist blacklist;
    const CJyIPAddr peer = Address("10.1.2.3");
    for (int failure = 0; failure < 5; ++failure)
        blacklist.AddSessionToBlacklist(peer, "peer.example");
    EXPECT_FALSE(blacklist.IsSessionBlacklisted(peer));
    CJyIPAddr listed;
    EXPECT_TRUE(blacklist.m_sessionBlacklist.GetFirstBlacklistEntry(listed, nullptr, nullptr, nullptr, nullptr)
                    .IsError());
    // Neither adding nor checking logs anything about the session blacklist while it is disabled.
    for (const std::string& line : Texts(log, 2))
        EXPECT_EQ(line.find("session blacklist"), std::string::npos) << line;

    EXPECT_TRUE(blacklist.IsSessionBlacklisted(Address("127.0.0.9")));
    EXPECT_TRUE(Logged(log, "Address 127.0.0.9 is locally blacklisted"));
}

// The grace value is read again only once the 300-second window has passed.
TEST_F(SessionBlacklistTest, ChangedGraceTakesEffectAfterTheReRead)
{
    SetNumber("Session", "nEnableSessionBlacklist", 1);
    CKWSessionBlacklist blacklist;
    const CJyIPAddr peer = Address("10.1.2.3");
    blacklist.AddSessionToBlacklist(peer, "r");
    // One failure is stored, so grace 1 would block. The blacklist keeps the value it read until
    // more than 300 seconds pass: at 300 seconds the peer still passes, and at 301 the new value
    // applies.
    SetNumber("Session", "nSessionBlacklistGraceAttempts", 1);
    Advance(300);
    EXPECT_FALSE(blacklist.IsSessionBlacklisted(peer)) << "still grace 3 within 300 seconds";
    Advance(1);
    EXPECT_TRUE(blacklist.IsSessionBlacklisted(peer));
}

// The local-interface file is loaded once: a later change to it is not seen. A missing file
// leaves the list empty and refuses nothing.
TEST_F(SessionBlacklistTest, LocalInterfacesLoadOnceAndAMissingFileRefusesNothing)
{
    CKWSessionBlacklist none;
    EXPECT_FALSE(none.IsSessionBlacklisted(Address("127.0.0.9")));
    // The first check already tried the missing file and marked the blacklist initialized, so the
    // file written next is never read.
    EXPECT_TRUE(none.m_initialized.load());
    WriteLocalInterfaces("127.0.0.9\n");
    EXPECT_FALSE(none.IsSessionBlacklisted(Address("127.0.0.9")));
}

TEST_F(SessionBlacklistTest, LoggingCopiesLinesIntoTheBlacklistLog)
{
    SetNumber("Session", "nEnableSessionBlacklist", 1);
    SetNumber("Session", "nEnableSessionBlacklistLogging", 1);
    SetNumber("Session", "nSessionBlacklistGraceAttempts", 1);
    // Level 2 matches the level of the lines checked below, so those lines reach Blacklist.log.
    SetNumber("EventManager", "Blacklist_DEBUGLEVEL", 2);
    CKWSessionBlacklist blacklist;
    blacklist.AddSessionToBlacklist(Address("10.7.7.7"), "bad.example");
    EXPECT_TRUE(blacklist.IsSessionBlacklisted(Address("10.7.7.7")));
    EXPECT_TRUE(blacklist.m_blacklistLog.IsInitialized());
    EXPECT_EQ(blacklist.m_blacklistLog.getModuleName(), "Blacklist");
    std::ifstream file(m_logs.path() + "/Blacklist.log");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Adding address 10.7.7.7(bad.example) to the session blacklist"), std::string::npos) << text;
    EXPECT_NE(text.find("Address 10.7.7.7(bad.example) is in the session blacklist"), std::string::npos) << text;
}

TEST_F(SessionBlacklistTest, OutboundMarkAndTheSessionsOwnInstance)
{
    CKWSessionBlacklist blacklist;
    EXPECT_FALSE(blacklist.IsOutboundBlacklisted());
    blacklist.SetOutboundBlacklisted();
    EXPECT_TRUE(blacklist.IsOutboundBlacklisted());
    blacklist.ClearOutboundBlacklisted();
    EXPECT_FALSE(blacklist.IsOutboundBlacklisted());
    // The static instance shared by sessions has no failures recorded for this address.
    EXPECT_FALSE(CKwNetwork::cn_blacklist.IsSessionBlacklisted(Address("10.1.2.3")));
}

}  // namespace session_blacklist_test

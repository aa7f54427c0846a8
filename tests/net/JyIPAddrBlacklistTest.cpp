#include "net/JyIPAddrBlacklist.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AddressText.h"
#include "common/IsolatedChild.h"
#include "foundation/FXErrorUtil.h"
#include "net/JYLNK.h"

namespace jy_ip_addr_blacklist_test {

time_t s_now = 1000000;

time_t TestClock()
{
    return s_now;
}

// Every entry as "address attempts" in order, through the first/next iteration.
std::vector<std::string> Entries(CJyIPAddrBlacklist& list)
{
    std::vector<std::string> out;
    CJyIPAddr addr;
    unsigned attempts = 0;
    for (CJyError err = list.GetFirstBlacklistEntry(addr, nullptr, &attempts, nullptr, nullptr); !err.IsError();
         err = list.GetNextBlacklistEntry(addr, nullptr, &attempts, nullptr, nullptr))
        out.push_back(TextOf(addr) + " " + std::to_string(attempts));
    return out;
}

// A blacklist on a clock the test moves, and a temporary folder for blacklist files.
class BlacklistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_now = 1000000;
        CJyIPAddrBlacklist_SetClockForTesting(TestClock);
        // Names in a file resolve in every family: the first debug log an earlier test opened
        // may have fixed the process's preference to one.
        JYLNK_ResetFamilyPreferenceForTesting();
        char pattern[] = "/tmp/kwblacklist.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }

    void TearDown() override
    {
        CJyIPAddrBlacklist_SetClockForTesting(nullptr);
        RunCommand("rm -rf '" + m_folder + "'");
    }

    std::string WriteFile(const std::string& name, const std::string& content)
    {
        std::string path = m_folder + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    CJyIPAddrBlacklist list;
    std::string m_folder;
};

TEST_F(BlacklistTest, GraceAttempts)
{
    list.SetGraceAttempts(3);
    CJyIPAddr addr = At("10.0.0.1", 80);
    unsigned attempts = 0;
    for (unsigned failure = 1; failure <= 2; ++failure) {
        list.AddAddressToBlacklist(addr, "refused");
        EXPECT_FALSE(list.IsAddressBlacklisted(addr, nullptr, &attempts));
        EXPECT_EQ(attempts, failure);
    }
    list.AddAddressToBlacklist(addr, "later reason");
    CJyString reason;
    // Found whatever the port: addresses compare without it.
    EXPECT_TRUE(list.IsAddressBlacklisted(At("10.0.0.1", 443), &reason, &attempts));
    EXPECT_EQ(attempts, 3u);
    EXPECT_STREQ(reason.c_str(), "refused");  // the first reason stays

    list.AddAddressToBlacklist(addr);
    list.AddAddressToBlacklist(addr);
    EXPECT_TRUE(list.IsAddressBlacklisted(addr, nullptr, &attempts));
    EXPECT_EQ(attempts, 3u);
    EXPECT_EQ(Entries(list), std::vector<std::string>{"10.0.0.1 3"});

    reason = "stale";
    attempts = 9;
    EXPECT_FALSE(list.IsAddressBlacklisted(At("10.0.0.2"), &reason, &attempts));
    EXPECT_STREQ(reason.c_str(), "");
    EXPECT_EQ(attempts, 0u);
}

TEST_F(BlacklistTest, OneFailureBlacklistsByDefault)
{
    list.AddAddressToBlacklist(At("fd00::7"));
    EXPECT_TRUE(list.IsAddressBlacklisted(At("fd00::7"), nullptr, nullptr));
    EXPECT_FALSE(list.IsAddressBlacklisted(At("10.0.0.7"), nullptr, nullptr));
}

TEST_F(BlacklistTest, Decay)
{
    list.SetExpirationTime(60);
    list.SetGraceAttempts(2);
    CJyIPAddr old = At("10.0.0.1");
    CJyIPAddr recent = At("10.0.0.2");
    list.AddAddressToBlacklist(old);
    list.AddAddressToBlacklist(old);
    s_now += 70;
    list.AddAddressToBlacklist(recent);
    list.AddAddressToBlacklist(recent);
    s_now += 60;

    // 130 s after its last failure: two periods pass, two failures are forgiven, the entry goes.
    unsigned attempts = 9;
    EXPECT_FALSE(list.IsAddressBlacklisted(old, nullptr, &attempts));
    EXPECT_EQ(attempts, 0u);
    // 60 s: not yet a full period past.
    EXPECT_TRUE(list.IsAddressBlacklisted(recent, nullptr, &attempts));
    EXPECT_EQ(attempts, 2u);
    s_now += 1;
    EXPECT_FALSE(list.IsAddressBlacklisted(recent, nullptr, &attempts));
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(Entries(list), std::vector<std::string>{"10.0.0.2 1"});

    CJyIPAddr addr;
    time_t lastTime = 0;
    time_t remaining = 0;
    ASSERT_FALSE(list.GetFirstBlacklistEntry(addr, nullptr, nullptr, &lastTime, &remaining).IsError());
    EXPECT_EQ(lastTime, 1000000 + 70 + 60);  // moved forward by one period
    EXPECT_EQ(remaining, 59);
    s_now += 1000;
    ASSERT_FALSE(list.GetFirstBlacklistEntry(addr, nullptr, nullptr, nullptr, &remaining).IsError());
    EXPECT_EQ(remaining, 0);
}

TEST_F(BlacklistTest, Iteration)
{
    CJyIPAddr addr;
    CJyError err = list.GetFirstBlacklistEntry(addr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromWin32(259));
    EXPECT_NE(err.AsString().find("End of blacklist reached"), std::string::npos) << err.AsString();
    EXPECT_TRUE(list.GetNextBlacklistEntry(addr, nullptr, nullptr, nullptr, nullptr).IsError());

    list.AddAddressToBlacklist(At("10.0.0.1"), "first");
    list.AddAddressToBlacklist(At("10.0.0.2"), "second");
    CJyString reason;
    unsigned attempts = 0;
    time_t lastTime = 0;
    time_t remaining = 0;
    ASSERT_FALSE(list.GetFirstBlacklistEntry(addr, &reason, &attempts, &lastTime, &remaining).IsError());
    EXPECT_EQ(TextOf(addr), "10.0.0.1");
    EXPECT_STREQ(reason.c_str(), "first");
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(lastTime, s_now);
    EXPECT_EQ(remaining, -1);  // no expiration
    ASSERT_FALSE(list.GetNextBlacklistEntry(addr, &reason, nullptr, nullptr, nullptr).IsError());
    EXPECT_STREQ(reason.c_str(), "second");
    EXPECT_TRUE(FXErrorUtil::IsWin32(list.GetNextBlacklistEntry(addr, nullptr, nullptr, nullptr, nullptr), 259));
}

TEST_F(BlacklistTest, RemovalMovesTheIterationPastTheEntry)
{
    list.SetExpirationTime(10);
    list.AddAddressToBlacklist(At("10.0.0.1"));
    list.AddAddressToBlacklist(At("10.0.0.2"));
    list.AddAddressToBlacklist(At("10.0.0.3"));
    CJyIPAddr addr;
    ASSERT_FALSE(list.GetFirstBlacklistEntry(addr, nullptr, nullptr, nullptr, nullptr).IsError());
    s_now += 11;
    EXPECT_FALSE(list.IsAddressBlacklisted(At("10.0.0.2"), nullptr, nullptr));  // decays away
    ASSERT_FALSE(list.GetNextBlacklistEntry(addr, nullptr, nullptr, nullptr, nullptr).IsError());
    EXPECT_EQ(TextOf(addr), "10.0.0.3");
}

TEST_F(BlacklistTest, ZeroGraceNeverUnderflows)
{
    list.SetGraceAttempts(0);
    list.SetExpirationTime(10);
    CJyIPAddr addr = At("10.0.0.1");
    list.AddAddressToBlacklist(addr);
    list.AddAddressToBlacklist(addr);  // attempts capped at 0
    unsigned attempts = 9;
    EXPECT_TRUE(list.IsAddressBlacklisted(addr, nullptr, &attempts));
    EXPECT_EQ(attempts, 0u);
    s_now += 11;
    EXPECT_FALSE(list.IsAddressBlacklisted(addr, nullptr, &attempts));
    EXPECT_TRUE(Entries(list).empty());
}

TEST_F(BlacklistTest, LoadFromFile)
{
    // Only the final newline is removed; the same address twice counts two failures.
    std::string path = WriteFile("blacklist.txt", "10.0.0.1\n\nfd00::1\n10.0.0.1\n10.0.0.3");
    list.SetGraceAttempts(5);
    ASSERT_FALSE(list.LoadBlacklistFromFile(path.c_str()).IsError());
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"10.0.0.1 2", "fd00::1 1", "10.0.0.3 1"}));

    CJyIPAddrBlacklist fresh;
    CJyError err = fresh.LoadBlacklistFromFile((m_folder + "/missing.txt").c_str());
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 2)) << err.AsString();
    EXPECT_NE(err.AsString().find("Failed to open file, FileName=" + m_folder + "/missing.txt"), std::string::npos)
        << err.AsString();
    err = fresh.LoadBlacklistFromFile(nullptr);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 87)) << err.AsString();
}

// Names resolve from a hosts file bound over /etc/hosts, in a network namespace without any
// interface up, so that a line the hosts file cannot answer fails without leaving the machine.
TEST_F(BlacklistTest, LoadFromFileResolvesNamesAndSkipsTheRest)
{
    KW_CASE_IN_FRESH_PROCESS();
    std::string hosts = WriteFile("hosts", "127.0.0.1 localhost\n10.0.0.5 twohomed\nfd00::5 twohomed\n");
    // A name with two addresses; a line with a trailing blank, which is not trimmed; a name no
    // one knows; a line of more than 1,023 bytes, whose rest is read as a line of its own.
    std::string path = WriteFile("blacklist.txt", "twohomed\n10.0.0.2 \n" + std::string(70, 'x') + ".example\n" +
                                                      std::string(1023, 'a') + "10.0.0.8\n10.0.0.3");
    IsolatedResult r = RunIsolated(
        CLONE_NEWNET | CLONE_NEWNS, [hosts] { return BindOver(hosts, "/etc/hosts"); },
        [&path] {
            CJyIPAddrBlacklist names;
            CJyError err = names.LoadBlacklistFromFile(path.c_str());
            std::string out = err.AsString() + "\n";
            for (const std::string& entry : Entries(names))
                out += entry + "\n";
            return out;
        });
    KW_REQUIRE_ISOLATED(r);
    // The two addresses of the name come in the resolver's order.
    std::vector<std::string> lines = Lines(r.output);
    ASSERT_EQ(lines.size(), 5u) << r.output;
    EXPECT_EQ(lines[0], "Success");
    std::sort(lines.begin() + 1, lines.begin() + 3);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"10.0.0.5 1", "fd00::5 1", "10.0.0.8 1", "10.0.0.3 1"}));
}

}  // namespace jy_ip_addr_blacklist_test

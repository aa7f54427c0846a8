// Extended return codes stored in and read from the instance's registry, on a clock of the
// test's own.
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ProcessFixture.h"
#include "common/CapturingDebugLog.h"
#include "process/KwProcess.h"
#include "process/KwProcessInternal.h"

namespace kw_extended_return_code_test {

int64_t g_now = 0;
int64_t TestNow()
{
    return g_now;
}

// Fixture that pins the process clock to g_now, so stored times are predictable, and restores the
// saved clock afterwards; its helpers read the whole registry key and plant records directly.
class KwExtendedReturnCodeTest : public ProcessTest {
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        g_now = 1000000;
        // Set after the base SetUp, so every store in a test takes its time from g_now, 1000000 at
        // the start.
        KwProcessClock::now = TestNow;
    }
    void TearDown() override
    {
        KwProcessClock::now = m_clock;
        ProcessTest::TearDown();
    }
    // Returns every name/value pair under the instance's KwProcess key, including any filler entry
    // the store adds.
    std::map<std::string, std::string> stored()
    {
        KwRegKey key(true);
        key.open("Orvanta/Instance001/KwProcess", false);
        return key.getAll();
    }
    // One record is the three values time_n, pid_n and rc_n sharing the index n.
    void putRecord(int index, int64_t time, int pid, int rc)
    {
        const std::string n = std::to_string(index);
        put("KwProcess", "time_" + n, std::to_string(time));
        put("KwProcess", "pid_" + n, std::to_string(pid));
        put("KwProcess", "rc_" + n, std::to_string(rc));
    }

private:
    // Captured at construction, before SetUp replaces it, so TearDown puts back whichever clock
    // was installed.
    int64_t (*m_clock)() = KwProcessClock::now;
};

TEST_F(KwExtendedReturnCodeTest, TheFirstStoreWritesRecordOne)
{
    ASSERT_TRUE(KwProcess::SetExtendedReturnCode(-42));
    const std::map<std::string, std::string> expected = {
        {"pid_1", std::to_string(getpid())}, {"rc_1", "-42"}, {"time_1", "1000000"}};
    std::map<std::string, std::string> values = stored();
    values.erase(".kw.filler");
    EXPECT_EQ(values, expected);
    int rc = 0;
    EXPECT_TRUE(KwProcess::GetExtendedReturnCode(getpid(), &rc));
    EXPECT_EQ(rc, -42);
}

// With records 1 to 12 the new index is 13; compared as text "9" would be the largest and give 10.
TEST_F(KwExtendedReturnCodeTest, TheNextIndexFollowsTheLargestNumerically)
{
    for (int i = 1; i <= 12; ++i)
        putRecord(i, g_now, 100 + i, i);
    ASSERT_TRUE(KwProcess::SetExtendedReturnCode(5));
    const std::map<std::string, std::string> values = stored();
    EXPECT_EQ(values.at("rc_13"), "5");
    EXPECT_EQ(values.at("pid_13"), std::to_string(getpid()));
    EXPECT_EQ(values.count("rc_12"), 1u);
}

// The cutoff is strictly older than 1200 seconds: record 1 at 1201 seconds old goes, record 2 at
// exactly 1200 stays.
TEST_F(KwExtendedReturnCodeTest, AStoreDropsRecordsOlderThanTwentyMinutes)
{
    putRecord(1, g_now - 1201, 501, 1);
    putRecord(2, g_now - 1200, 502, 2);
    putRecord(3, g_now - 5000, 503, 3);
    ASSERT_TRUE(KwProcess::SetExtendedReturnCode(9));
    const std::map<std::string, std::string> values = stored();
    for (const char* gone : {"time_1", "pid_1", "rc_1"})
        EXPECT_EQ(values.count(gone), 0u) << gone;
    EXPECT_EQ(values.at("rc_2"), "2");
    // Record 3 went stale; the largest remaining index is 2, so the new record takes its place.
    EXPECT_EQ(values.at("time_3"), std::to_string(g_now));
    EXPECT_EQ(values.at("pid_3"), std::to_string(getpid()));
    EXPECT_EQ(values.at("rc_3"), "9");
    int rc = 0;
    EXPECT_FALSE(KwProcess::GetExtendedReturnCode(501, &rc));
    EXPECT_TRUE(KwProcess::GetExtendedReturnCode(502, &rc));
    EXPECT_EQ(rc, 2);
}

TEST_F(KwExtendedReturnCodeTest, AStoreAfterAllRecordsWentStaleStartsAtOne)
{
    putRecord(7, g_now - 1201, 507, 7);
    ASSERT_TRUE(KwProcess::SetExtendedReturnCode(1));
    const std::map<std::string, std::string> values = stored();
    EXPECT_EQ(values.count("rc_7"), 0u);
    EXPECT_EQ(values.at("rc_1"), "1");
}

// As text "10" sorts before "2", so the read finds record 10's code, 100, before record 2's.
TEST_F(KwExtendedReturnCodeTest, APidStoredTwiceReadsTheFirstInTextOrder)
{
    putRecord(2, g_now, 777, 20);
    putRecord(10, g_now, 777, 100);
    int rc = 0;
    ASSERT_TRUE(KwProcess::GetExtendedReturnCode(777, &rc));
    EXPECT_EQ(rc, 100);
}

// Each failed read must leave rc at its sentinel 31.
TEST_F(KwExtendedReturnCodeTest, ReadFailuresLeaveTheCodeAlone)
{
    putRecord(1, g_now, 600, 6);
    int rc = 31;
    EXPECT_FALSE(KwProcess::GetExtendedReturnCode(601, &rc));
    EXPECT_EQ(rc, 31);
    // A record without its code.
    put("KwProcess", "pid_4", "604");
    EXPECT_FALSE(KwProcess::GetExtendedReturnCode(604, &rc));
    EXPECT_EQ(rc, 31);

    // Captures log lines so the null output pointer's error message can be checked.
    CapturingDebugLog log(5);
    EXPECT_FALSE(KwProcess::GetExtendedReturnCode(600, nullptr));
    bool logged = false;
    for (const CapturedLine& line : log.Lines())
        logged = logged || line.text == "Internal error: rc==NULL";
    EXPECT_TRUE(logged);
}

// Clearing the focus leaves no instance key, so both the store and the read report failure.
TEST_F(KwExtendedReturnCodeTest, WithoutAnInstanceNothingIsStored)
{
    KWPI_Focus::resetForTest();
    EXPECT_FALSE(KwProcess::SetExtendedReturnCode(3));
    int rc = 0;
    EXPECT_FALSE(KwProcess::GetExtendedReturnCode(getpid(), &rc));
}

}  // namespace kw_extended_return_code_test

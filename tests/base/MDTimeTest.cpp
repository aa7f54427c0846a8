/*
 * Checks MDTime, which keeps a broken-down local time and, when built from a count of seconds,
 * that count too. The fixture sets TZ to UTC and calls tzset, so every field derived from
 * kTuesdayMorning is fixed; afterwards it restores or removes TZ. Db and Display write the two
 * colon-separated text forms into a STRING_SIZE buffer and check the returned length against
 * strlen.
 */
#include "base/MachDep/MDTime.h"

#include <stdlib.h>

#include <cstdint>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace md_time_test {

// The session message time record: seven unsigned fields.
struct SessionTime {
    // Read back as year, month from 0, date, day of week, hour, minute and seconds.
    uint32_t year, month, date, day, hour, minute, seconds;
};

// Local time is UTC for the test's length.
class MDTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        hadTz = tz != nullptr;
        if (hadTz)
            savedTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        // Without tzset the restored TZ would not take effect for later cases.
        tzset();
    }

    static std::string Db(const MDTime& t)
    {
        char buffer[MDTime::STRING_SIZE];
        int length = t.dbStringFormat(buffer);
        EXPECT_EQ(length, static_cast<int>(std::string(buffer).size()));
        return buffer;
    }
    static std::string Display(const MDTime& t)
    {
        char buffer[MDTime::STRING_SIZE];
        int length = t.getStringRep(buffer);
        EXPECT_EQ(length, static_cast<int>(std::string(buffer).size()));
        return buffer;
    }

    bool hadTz = false;
    std::string savedTz;
};

const long kTuesdayMorning = 1709622489;  // 2024-03-05 07:08:09 UTC

TEST_F(MDTimeTest, TextFormsOfABrokenDownTime)
{
    MDTime t;
    EXPECT_EQ(t.getSecondsSince(), -1);
    EXPECT_EQ(Db(t), "0:0:0:0:0:0:0:");

    t.init(kTuesdayMorning);
    EXPECT_EQ(t.getSecondsSince(), kTuesdayMorning);
    // The Db order is year, month from 0 (2 is March), day of week (2 is Tuesday), hour, minute,
    // date and second, each followed by a colon.
    EXPECT_EQ(Db(t), "2024:2:2:7:8:5:9:");
    // The Display order is year, month, date, day of week, hour, minute and second, without a
    // trailing colon.
    EXPECT_EQ(Display(t), "2024:2:5:2:7:8:9");
    EXPECT_EQ(t.getYear(), 2024);
    EXPECT_EQ(t.getMonth(), 2);
    EXPECT_EQ(t.getDayOfWeek(), 2);
    EXPECT_EQ(t.getDay(), 5);
    EXPECT_EQ(t.getHour(), 7);
    EXPECT_EQ(t.getMinute(), 8);
    EXPECT_EQ(t.getSecond(), 9);

    MDTime parsed;
    // Parsing reads the Db order, as Display shows by putting date 5 back in third place.
    parsed.init("2024:2:2:7:8:5:9:");
    EXPECT_EQ(Display(parsed), "2024:2:5:2:7:8:9");
    EXPECT_EQ(parsed.getSecondsSince(), -1) << "the text carries no seconds since the epoch";
}

TEST_F(MDTimeTest, ParsingStopsWhenThePiecesRunOut)
{
    MDTime t;
    t.init(kTuesdayMorning);
    t.init("1999::11:");
    EXPECT_EQ(Db(t), "1999:11:2:7:8:5:9:") << "empty pieces are skipped; later fields stay";
    // A null text leaves every field as it was.
    t.init(static_cast<const char*>(nullptr));
    EXPECT_EQ(t.getYear(), 1999);
    t.init("-3:x");
    EXPECT_EQ(t.getYear(), -3);
    EXPECT_EQ(t.getMonth(), 0);
}

TEST_F(MDTimeTest, NegativeTimesAreTheEpoch)
{
    MDTime t;
    // The negative count is taken as 0, which is Thursday 1 January 1970, so the day of week is 4.
    t.init(-5);
    EXPECT_EQ(t.getSecondsSince(), 0);
    EXPECT_EQ(Display(t), "1970:0:1:4:0:0:0");
}

TEST_F(MDTimeTest, SessionRecordsAndComparisons)
{
    MDTime t;
    t.init(kTuesdayMorning);
    SessionTime record {};
    t.constructSessionMsg(record);
    EXPECT_EQ(record.year, 2024U);
    EXPECT_EQ(record.month, 2U);
    EXPECT_EQ(record.date, 5U);
    EXPECT_EQ(record.day, 2U);
    EXPECT_EQ(record.hour, 7U);
    EXPECT_EQ(record.minute, 8U);
    EXPECT_EQ(record.seconds, 9U);

    MDTime fromRecord;
    fromRecord.init(record);
    EXPECT_EQ(Db(fromRecord), Db(t));
    EXPECT_EQ(fromRecord.getSecondsSince(), -1);

    MDTime later;
    later.init(kTuesdayMorning + 90);
    EXPECT_TRUE(later > t);
    EXPECT_FALSE(t > later);
    // The difference is the seconds between the two counts, 90.
    EXPECT_EQ(later - t, 90);
    MDTime copy;
    copy = later;
    EXPECT_EQ(Display(copy), Display(later));
    EXPECT_EQ(copy.getSecondsSince(), later.getSecondsSince());
}

TEST_F(MDTimeTest, CurrentTime)
{
    time_t before = time(nullptr);
    MDTime now;
    now.init();
    // This is bounded only from below, since the clock may tick between the two calls.
    EXPECT_GE(now.getSecondsSince(), before);
    uint64_t ms = MDTime::getCurrentTimeInMSecs();
    EXPECT_GE(ms / 1000, static_cast<uint64_t>(before));
}

}  // namespace md_time_test

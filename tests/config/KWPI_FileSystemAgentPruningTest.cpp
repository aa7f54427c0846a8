// Whether pruning may run now: the storage host's operation windows against a clock the test
// holds still, in UTC and in a zone with daylight-saving time, and the mount paths' switches.
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileSystemAgentTest.h"

namespace kwpi_file_system_agent_pruning_test {

// Day bits 1 to 5 (Monday to Friday, with Sunday as bit 0), from 01:00 (3600) to 04:00 (14400)
// local time. Zero dates set no bound, as the cases below show.
const char kWeekdaysOneToFour[] = "daysOfWeek:62,startDate:0,endDate:0,startTime:3600,endTime:14400";

// FixedNow returns this clock while it is installed as the agent's clock, and answerAt sets it
// before each query.
int64_t g_now = 0;
int64_t FixedNow()
{
    return g_now;
}

// Seconds since 1970 of a UTC calendar time.
int64_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    // The struct tm starts zeroed. timegm reads it as UTC whatever TZ says, so these instants do
    // not move when a test changes zone.
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}

class PruningTest : public FileSystemAgentTest {
protected:
    void SetUp() override
    {
        FileSystemAgentTest::SetUp();
        // TZ is saved for TearDown. hadZone tells an unset TZ apart from an empty one, so the
        // variable is restored to the same state.
        const char* zone = getenv("TZ");
        savedZone = zone != nullptr ? zone : "";
        hadZone = zone != nullptr;
        // The test starts in the POSIX zone UTC0, so local time equals UTC unless a test picks
        // another zone.
        useZone("UTC0");
        // The agent's clock is replaced for the whole test. TearDown puts back savedNow, which the
        // member initializer captured before this line ran.
        KWPI_FileSystemAgent::pruningNow = &FixedNow;
    }
    void TearDown() override
    {
        KWPI_FileSystemAgent::pruningNow = savedNow;
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        // tzset makes the C library take in the restored TZ; without it, later tests could keep
        // this test's zone.
        tzset();
        FileSystemAgentTest::TearDown();
    }
    static void useZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Replaces the storage host's windows by one set holding these texts.
    void setWindows(const std::vector<std::string>& windows, const std::string& set = "set1")
    {
        // A set lives under its own key: the count goes in NoOfPruningSchdule and the windows go
        // in OpWindow_1 to OpWindow_n. put overwrites but does not remove, so a set written
        // earlier with more windows keeps its extra entries.
        const std::string key = kWindows + "/" + set;
        put(key, "NoOfPruningSchdule", std::to_string(windows.size()));
        for (size_t i = 0; i < windows.size(); ++i)
            put(key, ("OpWindow_" + std::to_string(i + 1)).c_str(), windows[i]);
    }
    // The answer at now: 0 for enabled, 1 for forbidden, 2 with the result 1 (no answer).
    int answerAt(int64_t now)
    {
        g_now = now;
        // A new agent is built for every query, so nothing it may have cached survives from one
        // query to the next.
        KWPI_FileSystemAgent agent;
        bool enabled = true;
        // A matching window forbids pruning, so the cases expect answer 1 inside a window.
        const int result = agent.isPruningEnabledInStowhand(enabled);
        lastText = agent.lastErrorText;
        lastCode = agent.lastErrorCode;
        // A failed query maps to 2 whatever enabled holds.
        if (result != 0)
            return 2;
        return enabled ? 0 : 1;
    }

    const std::string kControl = kInstance + "/Machines/host1/PruningControl";
    const std::string kWindows = kControl + "/StowhandPruningOperationWindow";
    std::string lastText;
    int lastCode = 0;
    std::string savedZone;
    bool hadZone = false;
    int64_t (*savedNow)() = KWPI_FileSystemAgent::pruningNow;
};

// 2026-12-15 is a Tuesday, 2026-12-13 a Sunday.
TEST_F(PruningTest, WindowsAgainstTheClock)
{
    // Midnight UTC, which is also local midnight under UTC0.
    const int64_t tuesday = Utc(2026, 12, 15, 0, 0, 0);
    const int64_t sunday = Utc(2026, 12, 13, 0, 0, 0);
    // endDate is Monday midnight. The cases show the window still matching at Tuesday midnight
    // (endDate + 86400) and not one second later.
    const std::string endOnMonday = "daysOfWeek:127,startDate:0,endDate:" + std::to_string(Utc(2026, 12, 14, 0, 0, 0)) +
                                    ",startTime:0,endTime:86399";
    const std::string startOnWednesday =
        "daysOfWeek:127,startDate:" + std::to_string(Utc(2026, 12, 16, 0, 0, 0)) + ",endDate:0,startTime:0,endTime:86399";
    const struct {
        std::string window;
        int64_t now;
        int answer;
        const char* why;
    } cases[] = {
        {kWeekdaysOneToFour, tuesday + 2 * 3600, 1, "Tuesday 02:00 lies in the window"},
        {kWeekdaysOneToFour, sunday + 2 * 3600, 0, "Sunday is not among the days"},
        {kWeekdaysOneToFour, tuesday + 4 * 3600 + 59, 1, "04:00:59 counts as 04:00"},
        {kWeekdaysOneToFour, tuesday + 4 * 3600 + 60, 0, "04:01 is past the end"},
        {kWeekdaysOneToFour, tuesday + 3600 - 1, 0, "00:59:59 is before the start"},
        {"daysOfWeek:127,startDate:0,endDate:0,startTime:79200,endTime:7200", tuesday + 23 * 3600, 0,
         "no wrap past midnight (late)"},
        {"daysOfWeek:127,startDate:0,endDate:0,startTime:79200,endTime:7200", tuesday + 3600, 0,
         "no wrap past midnight (early)"},
        {"daysOfWeek:127,startDate:0,endDate:0,startTime:0,endTime:36000", tuesday + 10 * 3600 + 59, 1,
         "10:00:59 still matches endTime 36000"},
        {endOnMonday, tuesday, 1, "endDate keeps the window one more day, to the same second"},
        {endOnMonday, tuesday + 1, 0, "one second later it is over"},
        {startOnWednesday, tuesday + 12 * 3600, 0, "before startDate"},
        {startOnWednesday, tuesday + 36 * 3600, 1, "after startDate"},
        {"daysOfWeek:1,startDate:0,endDate:0,startTime:0,endTime:86399", sunday + 60, 1, "Sunday is bit 0"},
        {"daysOfWeek:x,startDate:0,endDate:0,startTime:0,endTime:86399", tuesday, 0, "no number: no match"},
        {"daysOfWeek:127,startDate:0,endDate:0,startTime:0", tuesday, 0, "four tokens never match"},
        {",,daysOfWeek:127,,startDate:0,endDate:0,,,startTime:0,endTime:86399,extra", tuesday, 1,
         "empty tokens are skipped, later ones ignored"},
        {"daysOfWeek=127,startDate 0,endDate:0,startTime:  60,endTime:+86399junk", tuesday + 120, 1,
         "any one separator, blanks and a sign before the number"},
        {"daysOfWeek127,startDate:0,endDate:0,startTime:0,endTime:86399", tuesday, 0,
         "without a separator the first digit is taken for it (27 lacks Tuesday's bit)"},
    };
    // The daily times are compared at whole minutes: 04:00:59 matches an end of 04:00, and
    // 00:59:59 misses a start of 01:00. A start after the end, such as 22:00 to 02:00, never
    // matches. Parsing skips empty tokens, ignores extra trailing tokens, and accepts any one
    // separator character, blanks or a sign before the number, and trailing junk. "daysOfWeek127"
    // reads as 27 = bits 0, 1, 3 and 4, which leaves out Tuesday's bit 2.
    for (const auto& c : cases) {
        setWindows({c.window});
        EXPECT_EQ(answerAt(c.now), c.answer) << c.why << ": " << c.window;
    }

    // Mask 127 matches on every day of the week and mask 0 on none.
    for (int day = 0; day < 7; ++day) {
        setWindows({"daysOfWeek:127,startDate:0,endDate:0,startTime:0,endTime:86399"});
        EXPECT_EQ(answerAt(sunday + day * 86400 + 5), 1) << "127, day " << day;
        setWindows({"daysOfWeek:0,startDate:0,endDate:0,startTime:0,endTime:86399"});
        EXPECT_EQ(answerAt(sunday + day * 86400 + 5), 0) << "0, day " << day;
    }
}

// The daily times are local: in a zone with daylight-saving time, one UTC moment lies inside
// 02:00-03:00 in summer and outside in winter.
TEST_F(PruningTest, DailyTimesAreLocalTime)
{
    // A POSIX rule for a zone at UTC+1 with summer time at UTC+2. 00:30 UTC is 02:30 local in
    // July, inside 7200 to 10800, and 01:30 local in January, outside.
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    setWindows({"daysOfWeek:127,startDate:0,endDate:0,startTime:7200,endTime:10800"});
    EXPECT_EQ(answerAt(Utc(2026, 7, 14, 0, 30, 0)), 1) << "02:30 summer time";
    EXPECT_EQ(answerAt(Utc(2026, 1, 13, 0, 30, 0)), 0) << "01:30 winter time";
    // The week day is the local one too: 23:30 UTC on a Saturday is Sunday 00:30 in winter.
    setWindows({"daysOfWeek:1,startDate:0,endDate:0,startTime:0,endTime:3600"});
    EXPECT_EQ(answerAt(Utc(2026, 1, 10, 23, 30, 0)), 1);
}

TEST_F(PruningTest, FormatErrorsOnlyWhereEveryEarlierFieldMatched)
{
    // Tuesday 02:00 UTC, inside the times of the Monday-to-Friday window.
    const int64_t tuesday = Utc(2026, 12, 15, 2, 0, 0);
    // A field out of order, a name with no value, a value cut off after its name, and a valid
    // window followed by a 1,000-character token. The long token gives a format error, while the
    // short "extra" token above is ignored.
    const std::string malformed[] = {
        "daysOfWeek:62,startDate:0,startTime:3600,endTime:14400,endDate:0",
        "daysOfWeek",
        "daysOfWeek:62,startDate",
        "daysOfWeek:62,startDate:0,endDate:0,startTime:3600,endTime:14400," + std::string(1000, 'x'),
    };
    for (const std::string& window : malformed) {
        // The first window has mask 0 and never matches, so each query goes on to the malformed
        // second window.
        setWindows({"daysOfWeek:0,startDate:0,endDate:0,startTime:0,endTime:86399", window});
        EXPECT_EQ(answerAt(tuesday), 2) << window.substr(0, 80);
        // Answer 2 comes with this fixed error text.
        EXPECT_EQ(lastText, "OperationWindow string format is not proper in registry.");
    }
    // On a day the first token excludes, the misplaced endDate is never looked at.
    setWindows({"daysOfWeek:1,startDate:0,startTime:3600,endTime:14400,endDate:0"});
    EXPECT_EQ(answerAt(tuesday), 0);
    EXPECT_EQ(lastText, "");
    // A format error stops the query: a later window that would forbid is not reached.
    setWindows({malformed[0], kWeekdaysOneToFour});
    EXPECT_EQ(answerAt(tuesday), 2);
}

TEST_F(PruningTest, MissingKeysAndValues)
{
    // With no window key at all, pruning counts as enabled and last error is -2.
    EXPECT_EQ(answerAt(Utc(2026, 12, 15, 2, 0, 0)), 0);
    EXPECT_EQ(lastCode, -2) << "no window key";

    // A set whose count cannot be read leaves the question open, unless another window forbids.
    put(kWindows + "/broken", "OpWindow_1", kWeekdaysOneToFour);
    // A set with no readable count makes the query fail with -3.
    EXPECT_EQ(answerAt(Utc(2026, 12, 15, 2, 0, 0)), 2);
    EXPECT_EQ(lastCode, -3);
    setWindows({kWeekdaysOneToFour}, "good");
    // Once a readable set holds a matching window, the answer is "forbidden" even though the
    // broken set is still there.
    EXPECT_EQ(answerAt(Utc(2026, 12, 15, 2, 0, 0)), 1);

    // An unknown physical machine would name another key.
    put(kInstance, "sPhysicalNodeName", "");
    EXPECT_EQ(answerAt(Utc(2026, 12, 15, 2, 0, 0)), 2);
    EXPECT_EQ(lastCode, -1);
}

TEST_F(PruningTest, MountPathSwitchAndTheCombinedAnswer)
{
    KWPI_FileSystemAgent agent;
    bool enabled = false;
    // With no key for the mount path, the call returns 0, reports enabled and sets last error -2.
    EXPECT_EQ(agent.isPruningEnabledInMountPath(7, enabled), 0);
    EXPECT_TRUE(enabled) << "no key for the mount path";
    EXPECT_EQ(agent.lastErrorCode, -2);
    const std::string mountPath = kControl + "/MountPathPruning/7";
    put(mountPath, "other", "1");
    enabled = false;
    // A key without the switch makes the call fail with 1 and -3.
    EXPECT_EQ(agent.isPruningEnabledInMountPath(7, enabled), 1) << "key without bDisablePruning";
    EXPECT_FALSE(enabled);
    EXPECT_EQ(agent.lastErrorCode, -3);
    // Only "1" disables pruning; "2" and "0" both leave it enabled.
    for (const auto& c : {std::make_pair("2", true), std::make_pair("0", true), std::make_pair("1", false)}) {
        put(mountPath, "bDisablePruning", c.first);
        EXPECT_EQ(agent.isPruningEnabledInMountPath(7, enabled), 0);
        EXPECT_EQ(enabled, c.second) << c.first;
    }

    // Mount path 7 is disabled; mount path 8 has a key the switch cannot be read from.
    put(kControl + "/MountPathPruning/8", "other", "1");
    // The clock is set to Tuesday 02:00, but no windows are stored yet, so the storage host does
    // not forbid.
    g_now = Utc(2026, 12, 15, 2, 0, 0);
    bool allowed = true;
    int reason = 0;
    // Mount path 9 has no key, so pruning is allowed, and reason is left unchanged when the answer
    // is allowed.
    EXPECT_EQ(agent.isPruningAllowed(9, allowed, reason), 0);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(reason, 0) << "untouched when allowed";
    // Mount path 7 stores "1": the answer is not allowed with reason 1.
    EXPECT_EQ(agent.isPruningAllowed(7, allowed, reason), 0);
    EXPECT_FALSE(allowed);
    EXPECT_EQ(reason, 1);
    allowed = true;
    // Mount path 8's switch cannot be read. The call returns 1 and the caller's answer is left
    // unchanged.
    EXPECT_EQ(agent.isPruningAllowed(8, allowed), 1);
    EXPECT_TRUE(allowed) << "a failed query leaves the answer";

    // With a matching window, the storage host's answer forbids with reason 2. Mount path 8 then
    // gives 0, so its switch is not consulted.
    setWindows({kWeekdaysOneToFour});
    reason = 0;
    EXPECT_EQ(agent.isPruningAllowed(8, allowed, reason), 0) << "the mount path is not looked at";
    EXPECT_FALSE(allowed);
    EXPECT_EQ(reason, 2);
    allowed = true;
    EXPECT_EQ(agent.isPruningAllowed(9, allowed), 0);
    EXPECT_FALSE(allowed);
}

TEST_F(PruningTest, PruningDisabledMountPathsAreEveryKey)
{
    KWPI_FileSystemAgent agent;
    std::vector<unsigned int> ids{99};
    EXPECT_EQ(agent.getPruningDisabledMountPaths(ids), 0);
    EXPECT_EQ(ids, std::vector<unsigned int>{99});
    EXPECT_EQ(agent.lastErrorCode, -2);

    put(kControl + "/MountPathPruning/12", "bDisablePruning", "1");
    put(kControl + "/MountPathPruning/7", "bDisablePruning", "0");
    put(kControl + "/MountPathPruning/abc", "bDisablePruning", "1");
    EXPECT_EQ(agent.getPruningDisabledMountPaths(ids), 0);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], 99u) << "appended, not replaced";
    std::vector<unsigned int> listed(ids.begin() + 1, ids.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<unsigned int>{0, 7, 12}));
}

}  // namespace kwpi_file_system_agent_pruning_test

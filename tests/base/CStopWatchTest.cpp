/*
 * Tests the stopwatch and average counter against a hand-moved clock installed through
 * CCounterSetClocksForTesting. FakeWallClock feeds the performance counter from g_micros, and
 * FakeSeconds feeds the print intervals from g_seconds. Reports arrive either through Collect,
 * which appends to g_reports, or as lines in a captured debug log. SetUp resets both clocks and
 * the reports before each test, and TearDown passes nulls so that later code no longer reads the
 * fakes.
 */
#include "base/CStopWatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/CapturingDebugLog.h"

using ::testing::ElementsAre;

namespace c_stop_watch_test {

// A clock the test moves by hand: microseconds for the performance counter, whole seconds for
// the print intervals.
long long g_micros = 0;
time_t g_seconds = 0;

int FakeWallClock(struct timeval* now)
{
    now->tv_sec = static_cast<time_t>(g_micros / 1000000);
    now->tv_usec = static_cast<suseconds_t>(g_micros % 1000000);
    return 0;
}

time_t FakeSeconds()
{
    return g_seconds;
}

std::vector<std::pair<unsigned long long, std::string>> g_reports;

void Collect(unsigned long long jobId, const char* text)
{
    g_reports.emplace_back(jobId, text);
}

class CounterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 5000 seconds in microseconds is more than 32 bits can hold, so the counter's high word
        // is 1.
        g_micros = 5000000000LL;
        g_seconds = 1000;
        g_reports.clear();
        CCounterSetClocksForTesting(FakeWallClock, FakeSeconds);
    }
    // Nulls take the fake clocks back out, so they are not used after the test.
    void TearDown() override { CCounterSetClocksForTesting(nullptr, nullptr); }

    static void Advance(double seconds)
    {
        g_micros += static_cast<long long>(seconds * 1000000);
        // Keeps the second clock 4000 behind the microsecond clock, truncated to whole seconds.
        // From the start, Advance(0.5) gives 5000.5 seconds, which stays at 1000; another
        // Advance(0.5) gives 1001.
        g_seconds = static_cast<time_t>(g_micros / 1000000) - 5000 + 1000;
    }

    static std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (const auto& report : g_reports)
            texts.push_back(report.second);
        return texts;
    }
};

TEST_F(CounterTest, PerformanceCounterCountsMicroseconds)
{
    _STOPWATCH_LARGE_INTEGER value;
    ASSERT_TRUE(QueryPerformanceFrequency(&value));
    // The fake wall clock has microsecond resolution, so the counter reports one million ticks per
    // second.
    EXPECT_EQ(value.QuadPart, 1000000);
    ASSERT_TRUE(QueryPerformanceCounter(&value));
    EXPECT_EQ(value.QuadPart, 5000000000LL);
    EXPECT_EQ(value.u.LowPart, static_cast<uint32_t>(5000000000LL & 0xFFFFFFFF));
    EXPECT_EQ(value.u.HighPart, 1);
}

TEST_F(CounterTest, AverageOfFourSamplesOverTwoSeconds)
{
    {
        CAverageCounter counter;
        counter.Init("send", 0);
        counter.EnableLogging(Collect, 0);
        for (int i = 0; i < 4; ++i) {
            counter.Start();
            Advance(0.5);
            counter.Stop();
            Advance(3);
        }
        // With an interval of 0 nothing is reported while the counter lives; the only report comes
        // when it is destroyed.
        EXPECT_TRUE(g_reports.empty());
    }
    ASSERT_EQ(g_reports.size(), 1u);
    // Init was given job id 0, and the report carries the largest unsigned 64-bit value as its id.
    EXPECT_EQ(g_reports[0].first, 18446744073709551615ULL);
    EXPECT_EQ(g_reports[0].second, "stat- ID [send], Job Id [18446744073709551615], Samples [4], Time [2.000000] "
                                   "Sec(s), Average [0.500000] Sec/Sample");
}

TEST_F(CounterTest, AverageCountersAddUp)
{
    CAverageCounter total;
    total.Init("total", 9);
    total.EnableLogging(Collect, 0);
    CStopWatch watch;
    watch.Start();
    Advance(3);
    watch.Stop();
    // The samples are 1 from watch, 2 from Add and 5 from StopWithMultipleSample, which makes 8.
    // The time is 3 + 3 + 2 seconds, so the average is 8 / 8 = 1.
    total += watch;
    total.Add(&watch, 2);
    CAverageCounter other;
    other.Start();
    Advance(2);
    other.StopWithMultipleSample(5);
    total += other;
    total.Print();
    EXPECT_THAT(Texts(), ElementsAre("stat- ID [total], Job Id [9], Samples [8], Time [8.000000] Sec(s), Average "
                                     "[1.000000] Sec/Sample"));
    total.Reset();
    g_reports.clear();
    // Once Reset has cleared every sample, Print reports nothing.
    total.Print();
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(CounterTest, StopPrintsOncePerInterval)
{
    CStopWatch watch;
    watch.Init("io", 42);
    watch.EnableLogging(Collect, 10);
    const double steps[] = {4, 5, 1, 4, 5, 1};  // Stop at 4, 9, 10, 14, 19 and 20 seconds after Init
    std::vector<size_t> reportsAfterStop;
    for (double step : steps) {
        watch.Start();
        Advance(step);
        watch.Stop();
        reportsAfterStop.push_back(g_reports.size());
    }
    // Reports come at 10 and 20 seconds. The stops at 14 and 19 print nothing because less than 10
    // seconds have passed since the last report.
    EXPECT_THAT(reportsAfterStop, ElementsAre(0u, 0u, 1u, 1u, 1u, 2u));
    EXPECT_THAT(Texts(), ElementsAre("ID [io], Job Id [42], Total Time [10.000000] Sec(s)",
                                     "ID [io], Job Id [42], Total Time [20.000000] Sec(s)"));
}

TEST_F(CounterTest, AnIntervalWithoutInitOnlyStartsCounting)
{
    CStopWatch watch;
    watch.EnableLogging(Collect, 1);
    watch.Start();
    Advance(5);
    watch.Stop();
    // Without Init, this first Stop prints nothing even though 5 seconds exceed the 1-second
    // interval; the second Stop does print.
    EXPECT_TRUE(g_reports.empty());
    watch.Start();
    Advance(5);
    watch.Stop();
    EXPECT_EQ(g_reports.size(), 1u);
}

TEST_F(CounterTest, StartTwiceKeepsTheFirstStartAndStopWithoutStartChangesNothing)
{
    CStopWatch watch;
    watch.Stop();
    EXPECT_EQ(watch.GetTime(), 0.0);
    watch.Start();
    Advance(1);
    watch.Start();
    Advance(2);
    // This is read before Stop and counts the 3 seconds since the first Start, at one tick per
    // microsecond.
    EXPECT_EQ(watch.GetTotalTicks(), 3000000u);
    watch.Stop();
    watch.Stop();
    EXPECT_EQ(watch.GetTime(), 3.0);
    EXPECT_EQ(watch.GetFrequency(), 1000000u);

    CStopWatch other;
    other.Start();
    Advance(1.5);
    other.Stop();
    watch += other;
    // The first watch's 3 seconds plus the other's 1.5 seconds give 4.5.
    EXPECT_EQ(watch.GetTime(), 4.5);
    watch.Reset();
    EXPECT_EQ(watch.GetTime(), 0.0);
}

TEST_F(CounterTest, ASinkIsPreferredToTheCallback)
{
    ScopedCapturingDebugLog log;
    log->SetDebugLevel(1);
    EvDebug sink(nullptr);
    {
        CStopWatch empty(&sink);
        empty.EnableLogging(Collect, 0);
    }
    {
        CStopWatch watch(nullptr);
        watch.Init("disk", 7);
        watch.EnableLogging(Collect, 0);
        watch.EnableLogging(&sink, 0);
        watch.Start();
        Advance(1.5);
        watch.Stop();
        // Nothing is logged until the watch is destroyed.
        EXPECT_TRUE(log->Lines().empty());
    }
    EXPECT_TRUE(g_reports.empty());
    std::vector<std::string> lines;
    for (const CapturedLine& line : log->Lines())
        lines.push_back(line.text);
    // The sink line has no Job Id, and Collect received nothing. The watch that was never Init'd
    // wrote no line at all.
    EXPECT_THAT(lines, ElementsAre("ID [disk], Total Time [1.500000] Sec(s)"));
}

TEST_F(CounterTest, EnableLoggingWithoutArgumentsReportsOnlyAtTheEnd)
{
    ScopedCapturingDebugLog log;
    log->SetDebugLevel(1);
    {
        CAverageCounter counter;
        counter.Init("recv", 3);
        counter.EnableLogging();
        counter.Start();
        Advance(20);
        counter.Stop();
        EXPECT_TRUE(log->Lines().empty());
    }
    ASSERT_EQ(log->Lines().size(), 1u);
    EXPECT_EQ(log->Lines()[0].text,
              "stat- ID [recv], Samples [1], Time [20.000000] Sec(s), Average [20.000000] Sec/Sample");
    EXPECT_EQ(log->Lines()[0].level, 1);

    CCounterBase::DefaultLog(5, "from a callback");
    EXPECT_EQ(log->Lines().back().text, "from a callback");
}

TEST_F(CounterTest, CancelledMeasurementsAddNothing)
{
    CAverageCounter counter;
    counter.Init("x", 1);
    counter.EnableLogging(Collect, 0);
    counter.Start();
    Advance(2);
    // Cancel drops the running 2 seconds, so only the later 1-second sample counts.
    counter.Cancel();
    counter.Start();
    Advance(1);
    counter.Stop();
    counter.Print();
    EXPECT_THAT(Texts(), ElementsAre("stat- ID [x], Job Id [1], Samples [1], Time [1.000000] Sec(s), Average "
                                     "[1.000000] Sec/Sample"));
    g_reports.clear();
}

}  // namespace c_stop_watch_test

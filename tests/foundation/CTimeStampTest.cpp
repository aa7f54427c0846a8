#include "foundation/CTimeStamp.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>
#include "common/Emulation.h"

namespace c_time_stamp_test {

const int64_t kEpoch = 116444736000000000LL;

TEST(CTimeStamp, ReservedValuesPrintAsWords)
{
    for (int64_t value : {int64_t{0}, INT64_MAX}) {
        CTimeStamp t(value);
        const char* word = value == 0 ? "Clear" : "Filled";
        EXPECT_EQ(t.AsUTCTimeString(), word);
        EXPECT_EQ(t.AsUTCDateTimeString(), word);
        EXPECT_EQ(t.AsString(), word);
        EXPECT_EQ(t.AsLocalTimeString(), word);
        EXPECT_EQ(t.AsLocalDateTimeString(), word);
    }
    EXPECT_EQ(CTimeStamp().Value(), 0);
}

TEST(CTimeStamp, UtcTexts)
{
    CTimeStamp epoch(kEpoch);
    EXPECT_EQ(epoch.AsUTCDateTimeString(), "1970/01/01 00:00:00.000000Z");
    EXPECT_EQ(epoch.AsString(), "1970/01/01 00:00:00.000000Z");
    EXPECT_EQ(epoch.AsUTCTimeString(), "00:00:00.000000Z");
    // The last digit of the 100-nanosecond count is dropped.
    EXPECT_EQ(CTimeStamp(kEpoch + 15).AsUTCDateTimeString(), "1970/01/01 00:00:00.000001Z");
    // 2024-02-29 13:45:07.123456 UTC.
    CTimeStamp leap(kEpoch + 1709214307LL * 10000000 + 1234567);
    EXPECT_EQ(leap.AsUTCDateTimeString(), "2024/02/29 13:45:07.123456Z");
    EXPECT_EQ(leap.AsUTCTimeString(), "13:45:07.123456Z");
    // Before the Unix epoch: 1601-01-01 plus one second.
    EXPECT_EQ(CTimeStamp(10000000).AsUTCDateTimeString(), "1601/01/01 00:00:01.000000Z");
    // Dates a 32-bit time_t cannot hold print the same on every target.
    const struct {
        int64_t secondsSince1970;
        const char* text;
    } beyond[] = {
        {-2208988800LL, "1900/01/01 00:00:00.000000Z"},  {2147483648LL, "2038/01/19 03:14:08.000000Z"},
        {4102444799LL, "2099/12/31 23:59:59.000000Z"},   {4107542400LL, "2100/03/01 00:00:00.000000Z"},
        {13574563200LL, "2400/02/29 00:00:00.000000Z"},  {-5364662400LL, "1800/01/01 00:00:00.000000Z"},
    };
    for (const auto& c : beyond)
        EXPECT_EQ(CTimeStamp(kEpoch + c.secondsSince1970 * 10000000).AsUTCDateTimeString(), c.text);
}

TEST(CTimeStamp, TimeTConversions)
{
    EXPECT_EQ(CTimeStamp::FromTimeT(0).Value(), 0);
    EXPECT_EQ(CTimeStamp::FromTimeT(1).Value(), 116444736010000000LL);
    EXPECT_EQ(CTimeStamp::FromTimeT(1).ToTimeT(), 1);
    EXPECT_EQ(CTimeStamp::FromTimeT(-1).Value(), kEpoch - 10000000);
    EXPECT_EQ(CTimeStamp(0).ToTimeT(), 0);
    EXPECT_EQ(CTimeStamp(INT64_MAX).ToTimeT(), static_cast<time_t>(INT64_MAX));
    // Truncated toward zero on both sides of the epoch.
    EXPECT_EQ(CTimeStamp(kEpoch + 19999999).ToTimeT(), 1);
    EXPECT_EQ(CTimeStamp(kEpoch - 19999999).ToTimeT(), -1);
}

TEST(CTimeStamp, NowReadsTheRealTimeClock)
{
    // The bounds come from the same clock: time() reads a coarser one that may still show the
    // previous second when the precise clock has passed into the next.
    auto seconds = [] {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    time_t before = seconds();
    CTimeStamp now = CTimeStamp::Now();
    time_t after = seconds();
    EXPECT_GE(now.ToTimeT(), before);
    EXPECT_LE(now.ToTimeT(), after);
}

// Runs body with TZ set to zone, then restores the previous zone.
template <typename Body>
void WithTimeZone(const char* zone, Body body)
{
    const char* old = getenv("TZ");
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", zone, 1);
    tzset();
    body();
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(CTimeStamp, LocalTextsFollowTheTimeZone)
{
    CTimeStamp t(kEpoch + 15);
    WithTimeZone("UTC0", [&] {
        EXPECT_EQ(t.AsLocalDateTimeString(), "1970/01/01 00:00:00.000001");
        EXPECT_EQ(t.AsLocalTimeString(), "00:00:00.000001");
    });
    // Two hours east of UTC (POSIX zone offsets count westwards).
    WithTimeZone("EET-2", [&] {
        EXPECT_EQ(t.AsLocalDateTimeString(), "1970/01/01 02:00:00.000001");
        EXPECT_EQ(t.AsUTCDateTimeString(), "1970/01/01 00:00:00.000001Z");
        // Past what a 32-bit time_t holds, the zone's offset still applies.
        EXPECT_EQ(CTimeStamp(kEpoch + 4102444799LL * 10000000).AsLocalDateTimeString(),
                  "2100/01/01 01:59:59.000000");
    });
}

std::vector<JYSLEEP_TrackingRecord> g_seen;

int Track(JYSLEEP_TrackingRecord* record)
{
    g_seen.push_back(*record);
    return 0;
}

// Restores the host-owned tracking variables after a test.
struct TrackingScope {
    TrackingScope(int32_t on, JYSLEEP_CallbackFunc callback)
    {
        g_seen.clear();
        JYSLEEP_Tracking = on;
        JYSLEEP_CallbackFuncPtr = callback;
    }
    ~TrackingScope()
    {
        JYSLEEP_Tracking = 0;
        JYSLEEP_CallbackFuncPtr = nullptr;
    }
};

TEST(JYSLEEP, TrackingCallbackSeesEverySleepBeforeItStarts)
{
    TrackingScope scope(1, Track);
    EXPECT_EQ(JYSLEEP(0), 0);
    EXPECT_EQ(JYSLEEP_InTeRnAl(1, "caller.cpp", 42), 0);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].milliseconds, 0);
    EXPECT_STREQ(g_seen[0].file, __FILE__);
    EXPECT_EQ(g_seen[1].milliseconds, 1);
    EXPECT_STREQ(g_seen[1].file, "caller.cpp");
    EXPECT_EQ(g_seen[1].line, 42);
}

TEST(JYSLEEP, NoCallbackWithoutTheFlagOrWithoutAFunction)
{
    {
        TrackingScope scope(0, Track);
        JYSLEEP(0);
        EXPECT_TRUE(g_seen.empty());
    }
    TrackingScope scope(1, nullptr);
    EXPECT_EQ(JYSLEEP(0), 0);
}

TEST(JYSLEEP, NegativeCountFailsAtOnce)
{
    errno = 0;
    EXPECT_EQ(JYSLEEP(-1500), -1);
    EXPECT_EQ(errno, EINVAL);
}

void Ignore(int) {}

// Sleeps on this thread while another thread keeps signalling it, so the sleep ends early and
// returns what the underlying call returned when interrupted.
int InterruptedSleep(int milliseconds)
{
    struct sigaction action = {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the call must see the interruption.
    struct sigaction previous;
    sigaction(SIGUSR1, &action, &previous);

    std::atomic<bool> done(false);
    pthread_t sleeper = pthread_self();
    std::thread signaller([&] {
        while (!done.load()) {
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int result = JYSLEEP(milliseconds);
    done = true;
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    return result;
}

TEST(JYSLEEP, WholeSecondsUseSleepAndTheRestUseSelect)
{
    if (kwtest::RunsUnderUserModeEmulator())
        GTEST_SKIP() << "the 32-bit user-mode emulator loses the thread pointer of a thread whose "
                        "sleeping system call a signal interrupts";
    // sleep() reports the seconds left; select() reports -1.
    EXPECT_GT(InterruptedSleep(60000), 0);
    EXPECT_EQ(InterruptedSleep(60500), -1);
    EXPECT_EQ(InterruptedSleep(999999), -1);
}

}  // namespace c_time_stamp_test

// The running case's clock (common/CaseClock.h) as the tests' main keeps it: the case's name, its
// limit, the deadline of its waits, which ends before the limit, and the lines it tells the
// watchdog.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/CaseClock.h"

namespace case_clock_test {

TEST(CaseClock, TheRunningCaseIsNamedAndItsWaitsEndBeforeItsLimit)
{
    EXPECT_EQ(kwtest::CurrentCase(), "CaseClock.TheRunningCaseIsNamedAndItsWaitsEndBeforeItsLimit");
    const kwtest::CaseClockState& clock = kwtest::CaseClock();
    const int limit = clock.limitSeconds.load();
    EXPECT_EQ(limit, kwtest::CaseLimitSeconds());
    const long long margin = clock.startMs.load() + limit * 1000LL - kwtest::WaitDeadlineMs();
    EXPECT_EQ(margin, kwtest::WaitMarginSeconds(limit) * 1000LL);
}

TEST(CaseClock, TheMarginLeavesTimeToShowAChildButNotAllOfAShortLimit)
{
    const struct {
        int limit;
        int margin;
    } cases[] = {{10, 5}, {60, 30}, {90, 30}, {300, 60}, {900, 60}};
    for (const auto& c : cases)
        EXPECT_EQ(kwtest::WaitMarginSeconds(c.limit), c.margin) << c.limit;
}

TEST(CaseClock, ACaseThatAsksForMoreTimeGetsItUpToTheMost)
{
    const kwtest::CaseClockState& clock = kwtest::CaseClock();
    const int limit = clock.limitSeconds.load();
    const long long deadline = kwtest::WaitDeadlineMs();
    kwtest::AllowCaseSeconds(limit - 1);
    EXPECT_EQ(clock.limitSeconds.load(), limit) << "a lower limit stays";
    kwtest::AllowCaseSeconds(limit + 100);
    EXPECT_EQ(clock.limitSeconds.load(), limit + 100);
    EXPECT_GT(kwtest::WaitDeadlineMs(), deadline);
    kwtest::AllowCaseSeconds(100000);
    EXPECT_EQ(clock.limitSeconds.load(), kwtest::kMaxCaseSeconds);
}

// A line told while the watchdog has no room for it waits, and arrives whole, as a record of its
// own after those already there, once the watchdog reads; one longer than the watchdog takes is
// cut, never split.
TEST(CaseClock, ALineForAWatchdogWithoutRoomWaitsAndArrivesWhole)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair));
    kwtest::CaseClockState& clock = kwtest::CaseClock();
    const int watchdog = clock.toWatchdog.exchange(pair[1]);
    const int program = clock.watchedProgram.exchange(getpid());
    size_t waiting = 0;
    while (send(pair[1], "E\n", 2, MSG_DONTWAIT | MSG_NOSIGNAL) == 2)
        ++waiting;
    const int full = errno;
    const std::string name(2 * kwtest::kWatchdogLineMax, 'x');
    std::thread telling([&] { kwtest::TellWatchdog("S 30 " + name); });
    std::vector<std::string> records;
    while (records.size() < waiting + 1) {
        pollfd ready = {pair[0], POLLIN, 0};
        const long long left = kwtest::WaitDeadlineMs() - kwtest::SteadyMs();
        if (poll(&ready, 1, static_cast<int>(std::max(0LL, left))) != 1)
            break;
        char buffer[4 * kwtest::kWatchdogLineMax];
        const ssize_t got = recv(pair[0], buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        records.emplace_back(buffer, static_cast<size_t>(got));
    }
    telling.join();
    clock.toWatchdog.store(watchdog);
    clock.watchedProgram.store(program);
    close(pair[0]);
    close(pair[1]);

    EXPECT_TRUE(full == EAGAIN || full == EWOULDBLOCK) << full;
    ASSERT_EQ(records.size(), waiting + 1);
    for (size_t i = 0; i < waiting; ++i)
        ASSERT_EQ(records[i], "E\n") << i;
    EXPECT_EQ(records.back(), ("S 30 " + name).substr(0, kwtest::kWatchdogLineMax - 1) + "\n");
}

}  // namespace case_clock_test

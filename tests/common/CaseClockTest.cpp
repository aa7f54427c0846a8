// The running case's clock (common/CaseClock.h) as the tests' main keeps it: the case's name, its
// limit, and the deadline of its waits, which ends before the limit.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace case_clock_test

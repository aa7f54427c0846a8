#include "session/KwnClock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<KwnClockFn>& Clock()
{
    static std::atomic<KwnClockFn> clock{nullptr};
    return clock;
}
}  // namespace

int64_t KwnNow()
{
    KwnClockFn clock = Clock().load();
    if (clock != nullptr)
        return clock();
    return static_cast<int64_t>(time(nullptr));
}

KwnClockFn KwnSetClockForTest(KwnClockFn clock)
{
    return Clock().exchange(clock);
}

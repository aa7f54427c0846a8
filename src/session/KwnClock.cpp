/*
 * The clock and the sleep each try an atomic test hook and otherwise fall back to time() or
 * JYSLEEP. Function-local statics make the hooks ready at first use.
 */
#include "session/KwnClock.h"

#include <atomic>
#include <ctime>

#include "foundation/CTimeStamp.h"

namespace {
std::atomic<KwnClockFn>& Clock()
{
    static std::atomic<KwnClockFn> clock{nullptr};
    return clock;
}

std::atomic<KwnSleepFn>& Sleep()
{
    static std::atomic<KwnSleepFn> sleep{nullptr};
    return sleep;
}
}  // namespace

int64_t KwnNow()
{
    // Loaded once so a hook cleared concurrently cannot vanish between the test and the call.
    KwnClockFn clock = Clock().load();
    if (clock != nullptr)
        return clock();
    return static_cast<int64_t>(time(nullptr));
}

KwnClockFn KwnSetClockForTest(KwnClockFn clock)
{
    return Clock().exchange(clock);
}

void KwnSleepMs(int milliseconds)
{
    KwnSleepFn sleep = Sleep().load();
    if (sleep != nullptr) {
        sleep(milliseconds);
        return;
    }
    (void)JYSLEEP(milliseconds);
}

KwnSleepFn KwnSetSleepForTest(KwnSleepFn sleep)
{
    return Sleep().exchange(sleep);
}

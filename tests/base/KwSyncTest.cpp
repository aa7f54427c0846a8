/*
 * Tests the KwSync wrappers: a recursive critical section, a monitor with wait and signal, a
 * counting semaphore, an event with automatic or manual reset, the deadline helper behind timed
 * waits, and how each behaves in a child after fork. Misuse the wrappers detect themselves is
 * thrown as KwException with err_no -1. Timed waits take milliseconds and return false when the
 * deadline passes. OnOtherThread asks ownership questions from a second thread that holds nothing,
 * and joins it before the answer is used.
 */
#include "base/KwSync.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ForkChild.h"
#include "common/LeakCheck.h"
#include "foundation/KwException.h"

namespace kw_sync_test {

// Runs body and expects it to throw KwException with this function text and message.
void ExpectKwException(const std::function<void()>& body, const char* function, const char* message)
{
    try {
        body();
        // Reached only if body returned normally.
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const KwException& ex) {
        EXPECT_STREQ(ex.func_name, function);
        EXPECT_STREQ(ex.message, message);
        EXPECT_EQ(ex.err_no, -1);
    }
}

// Runs fn on another thread and returns its result.
template <typename F>
auto OnOtherThread(F fn) -> decltype(fn())
{
    // Written on the other thread and read only after join, so the join orders the two accesses.
    decltype(fn()) result{};
    std::thread other([&] { result = fn(); });
    other.join();
    return result;
}

TEST(KwCriticalSectionH, RecursiveHoldAndTryFromAnotherThread)
{
    KwCriticalSectionH section;
    EXPECT_FALSE(section.locked());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(section.enter(true));
    EXPECT_TRUE(section.locked());
    // locked() answers for the calling thread only, so another thread sees false while this one
    // holds the section.
    EXPECT_FALSE(OnOtherThread([&] { return section.locked(); }));
    EXPECT_FALSE(OnOtherThread([&] { return section.enter(false); }));
    section.leave();
    section.leave();
    // Still held at depth 1, so the non-blocking try from another thread fails.
    EXPECT_FALSE(OnOtherThread([&] { return section.enter(false); }));
    section.leave();
    EXPECT_FALSE(section.locked());
    EXPECT_TRUE(OnOtherThread([&] {
        bool got = section.enter(false);
        if (got)
            section.leave();
        return got;
    }));
}

TEST(KwCriticalSectionH, LeaveWithoutHoldThrows)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer reports the unlock of a mutex that the thread does not hold, which this case "
                    "makes on purpose";
#endif
    KwCriticalSectionH section;
    try {
        // The mutex refuses to unlock for a thread that does not hold it, and leave turns that
        // into a KwException.
        section.leave();
        ADD_FAILURE() << "leave without a hold succeeded";
    } catch (const KwException& ex) {
        EXPECT_STREQ(ex.func_name, "KwCriticalSection::leave");
        EXPECT_EQ(std::string(ex.message).rfind("pthread_mutex_unlock() failed: ", 0), 0U);
    }
    // The depth was restored: the section is still usable.
    ASSERT_TRUE(section.enter(false));
    EXPECT_TRUE(section.locked());
    section.leave();
}

TEST(KwCriticalSectionH, PlainFunctions)
{
    // C-style wrappers over KwCriticalSectionH; a null section is accepted and ignored.
    void* section = csec_create();
    ASSERT_NE(section, nullptr);
    csec_enter(section);
    EXPECT_TRUE(static_cast<KwCriticalSectionH*>(section)->locked());
    csec_leave(section);
    EXPECT_FALSE(static_cast<KwCriticalSectionH*>(section)->locked());
    csec_destroy(section);
    csec_enter(nullptr);
    csec_leave(nullptr);
    csec_destroy(nullptr);
}

TEST(KwCriticalSectionH, PlainLeaveWithoutHoldIsSwallowed)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer reports the unlock of a mutex that the thread does not hold, which this case "
                    "makes on purpose";
#endif
    void* section = csec_create();
    ASSERT_NE(section, nullptr);
    // The plain leave catches the refusal, so no exception escapes.
    csec_leave(section);
    EXPECT_FALSE(static_cast<KwCriticalSectionH*>(section)->locked());
    csec_destroy(section);
}

TEST(KwMonitorH, OnlyTheOwnerMayLeaveWaitOrSignal)
{
    KwMonitorH monitor;
    struct Case {
        std::function<void()> call;
        const char* function;
        const char* message;
    };
    const Case cases[] = {
        {[&] { monitor.leave(); }, "KwMonitor::leave", "Cannot release the lock that I do not own."},
        {[&] { monitor.wait(); }, "KwMonitor::wait", "Must acquire the monitor before calling wait()."},
        {[&] { monitor.wait(10UL); }, "KwMonitor::wait", "Must acquire the monitor before calling wait()."},
        {[&] { monitor.signal(); }, "KwMonitor::signal", "Must acquire the lock before signalling."},
        {[&] { monitor.broadcast(); }, "KwMonitor::broadcast", "Must acquire the lock before signalling."},
    };
    // Each call is refused while no thread holds the monitor.
    for (const Case& c : cases)
        ExpectKwException(c.call, c.function, c.message);
    // Held by this thread, the monitor is still not another thread's to release.
    monitor.enter();
    for (const Case& c : cases)
        OnOtherThread([&] {
            ExpectKwException(c.call, c.function, c.message);
            return 0;
        });
    monitor.leave();
}

TEST(KwMonitorH, WaitReleasesEveryLevelAndRestoresThem)
{
    KwMonitorH monitor;
    std::atomic<bool> flag{false};
    // enter returns the hold depth after entering.
    EXPECT_EQ(monitor.enter(), 1);
    EXPECT_EQ(monitor.enter(), 2);
    std::thread other([&] {
        monitor.enter();
        flag = true;
        monitor.signal();
        monitor.leave();
    });
    // The other thread can enter only because wait gives up both levels. The loop also covers a
    // wake-up that comes before flag is set.
    while (!flag.load())
        monitor.wait();
    other.join();
    // Back at depth 2: the next enter is depth 3, and three leaves free the monitor.
    EXPECT_EQ(monitor.enter(), 3);
    monitor.leave();
    monitor.leave();
    monitor.leave();
    // Another thread entering at depth 1 shows that the three leaves freed the monitor.
    EXPECT_EQ(OnOtherThread([&] {
                  int depth = monitor.enter();
                  monitor.leave();
                  return depth;
              }),
              1);
}

TEST(KwMonitorH, TimedWaitReturnsFalseAtTheDeadlineAndTrueWhenWoken)
{
    KwMonitorH monitor;
    monitor.enter();
    monitor.enter();
    // A zero time-out returns false at once and restores the hold at depth 2.
    EXPECT_FALSE(monitor.wait(0UL));
    EXPECT_EQ(monitor.enter(), 3);
    monitor.leave();
    std::atomic<bool> flag{false};
    std::thread other([&] {
        monitor.enter();
        flag = true;
        monitor.broadcast();
        monitor.leave();
    });
    bool woken = false;
    while (!flag.load())
        woken = monitor.wait(60000UL);
    other.join();
    EXPECT_TRUE(woken);
    monitor.leave();
    monitor.leave();
}

TEST(KwSemaphoreH, RefusesBadCountsAndIncrements)
{
    // The constructor itself throws for a negative count.
    ExpectKwException([] { KwSemaphoreH semaphore(-1); }, "KwSemaphore", "Init value may not be negative.");
    KwSemaphoreH semaphore(0);
    ExpectKwException([&] { semaphore.release(0); }, "KwSemaphore::release", "Increment must be positive.");
    ExpectKwException([&] { semaphore.release(-2); }, "KwSemaphore::release", "Increment must be positive.");
}

TEST(KwSemaphoreH, CountsUnitsAndTimesOut)
{
    KwSemaphoreH semaphore(1);
    EXPECT_TRUE(semaphore.wait(0UL));
    EXPECT_FALSE(semaphore.wait(0UL));
    semaphore.release(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(semaphore.wait(0UL));
    // A count of zero with a 1 ms time-out returns false.
    EXPECT_FALSE(semaphore.wait(1UL));
}

TEST(KwSemaphoreH, LargeTimeOutWaitsWithoutLimit)
{
    KwSemaphoreH semaphore(1);
    // Time-outs this large are taken as waiting without a deadline rather than wrapping to one in
    // the past. The first returns at once because the count is 1; the second blocks until the
    // release about 20 ms later.
    EXPECT_TRUE(semaphore.wait(4294967295UL));
    std::thread other([&] {
        usleep(20000);
        semaphore.release(1);
    });
    EXPECT_TRUE(semaphore.wait(0x80000000UL));
    other.join();
}

TEST(KwEventH, AutomaticResetEventKeepsOneSignalForOneWaiter)
{
    KwEventH event(false);
    EXPECT_FALSE(event.wait(0UL));
    event.set();
    EXPECT_TRUE(event.wait(0UL));
    // Automatic reset: one successful wait takes the signal, and a reset clears a set that nobody
    // has waited for yet.
    EXPECT_FALSE(event.wait(0UL));
    event.set();
    event.reset();
    EXPECT_FALSE(event.wait(0UL));
}

TEST(KwEventH, ManualResetEventReleasesEveryWaiterUntilReset)
{
    KwEventH event(true);
    std::atomic<int> released{0};
    std::thread waiters[3];
    for (std::thread& waiter : waiters)
        waiter = std::thread([&] {
            event.wait();
            ++released;
        });
    event.set();
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(released.load(), 3);
    // Manual reset: the event stays set after releasing all three waiters, until reset is called.
    EXPECT_TRUE(event.wait(0UL));
    EXPECT_TRUE(event.wait(4294967295UL));
    event.reset();
    EXPECT_FALSE(event.wait(0UL));
}

TEST(KwEventH, TimedWaitTakesASignalSetMeanwhile)
{
    KwEventH event(false);
    std::thread setter([&] {
        usleep(20000);
        event.set();
    });
    EXPECT_TRUE(event.wait(60000UL));
    setter.join();
    // The signal taken during the timed wait was used up by that wait.
    EXPECT_FALSE(event.wait(0UL));
}

TEST(KwSyncDeadline, IsWallClockNowPlusTheTimeOut)
{
    timeval before;
    timeval after;
    timespec deadline;
    gettimeofday(&before, nullptr);
    // 5400000 ms is 5400 s, so the deadline must lie between the clock read before the call plus
    // 5400 s and the clock read after it plus 5400 s.
    ASSERT_EQ(KwSyncDeadline(5400000UL, &deadline), 0);
    gettimeofday(&after, nullptr);
    auto micros = [](long long seconds, long long micro) { return seconds * 1000000LL + micro; };
    long long got = micros(deadline.tv_sec, deadline.tv_nsec / 1000);
    // The deadline is built from a microsecond clock, so its nanoseconds are a multiple of 1000.
    EXPECT_EQ(deadline.tv_nsec % 1000, 0);
    EXPECT_GE(got, micros(before.tv_sec + 5400, before.tv_usec));
    EXPECT_LE(got, micros(after.tv_sec + 5400, after.tv_usec));
    // Time-outs that would overflow stay in the future.
    ASSERT_EQ(KwSyncDeadline(~0UL, &deadline), 0);
    // The largest time-out must not wrap around to a deadline at or before now.
    EXPECT_GT(deadline.tv_sec, after.tv_sec);
}

// --- fork ---

TEST(KwSyncFork, ForkingThreadKeepsItsMonitorHold)
{
    // Runs in a fresh process because the test forks.
    KW_CASE_IN_FRESH_PROCESS();
    KwMonitorH monitor;
    monitor.enter();
    monitor.enter();
    // In the child, the forking thread still holds the monitor at depth 2, so its two leaves
    // succeed.
    int status = RunInChild([&] {
        monitor.leave();
        monitor.leave();
        // Free now: a new hold starts at depth 1, and one more leave is refused.
        if (monitor.enter() != 1)
            return 1;
        monitor.leave();
        try {
            monitor.leave();
            return 2;
        } catch (const KwException&) {
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    monitor.leave();
    monitor.leave();
}

TEST(KwSyncFork, ChildStartsWithFreeLocksAndEmptySemaphores)
{
    KW_CASE_IN_FRESH_PROCESS();
    KwMonitorH heldElsewhere;
    KwCriticalSectionH sectionElsewhere;
    KwCriticalSectionH sectionHere;
    KwSemaphoreH semaphore(2);
    KwEventH signalled(true);
    KwEventH unsignalled(false);
    signalled.set();
    sectionHere.enter(true);
    sectionHere.enter(true);

    // The holder takes the locks, then parks in read() on a pipe until the child was forked,
    // holding only the library's locks; the guard sees it there.
    int park[2];
    ASSERT_EQ(pipe(park), 0);
    KwSemaphoreH holding(0);
    std::atomic<long> holderId{0};
    std::thread holder([&] {
        heldElsewhere.enter();
        sectionElsewhere.enter(true);
        holderId = kwtest::OwnThreadId();
        holding.release(1);
        char byte = 0;
        (void)!read(park[0], &byte, 1);
        sectionElsewhere.leave();
        heldElsewhere.leave();
    });
    holding.wait();

    int status = RunInChild([&] {
        // The holder thread does not exist in the child, and its monitor and section holds are
        // gone there.
        if (heldElsewhere.enter() != 1)
            return 1;
        heldElsewhere.leave();
        if (!sectionElsewhere.enter(false))
            return 2;
        sectionElsewhere.leave();
        // Even the forking thread's own two-level hold on sectionHere is dropped in the child,
        // unlike a monitor hold.
        if (sectionHere.locked())
            return 3;
        // The parent's count of 2 is not carried over; the child's semaphore starts at zero.
        if (semaphore.wait(0UL))
            return 4;
        semaphore.release(1);
        if (!semaphore.wait(0UL))
            return 5;
        // Events keep their state: set stays set, and unset stays unset.
        if (!signalled.wait(0UL) || unsignalled.wait(0UL))
            return 6;
        // New objects register and survive a second generation of fork.
        KwMonitorH fresh;
        fresh.enter();
        // The grandchild sees the child's hold on fresh, so entering gives depth 2.
        return RunInChild([&] { return fresh.enter() == 2 ? 0 : 7; });
    }, {{holderId, park[0]}});
    EXPECT_EQ(status, 0);

    // Lets the holder leave its locks so it can be joined.
    ASSERT_EQ(write(park[1], "x", 1), 1);
    holder.join();
    close(park[0]);
    close(park[1]);
    // The parent's objects are untouched by the fork.
    EXPECT_TRUE(sectionHere.locked());
    sectionHere.leave();
    sectionHere.leave();
    // The parent's semaphore still has its two units, and no more.
    EXPECT_TRUE(semaphore.wait(0UL));
    EXPECT_TRUE(semaphore.wait(0UL));
    EXPECT_FALSE(semaphore.wait(0UL));
}

// The locks the fork handlers replace in the child leave no lost memory behind, however many
// generations of children fork again.
TEST(KwSyncFork, ReplacedLocksLeaveNothingBehindInTheChild)
{
    KW_CASE_IN_FRESH_PROCESS();
    KwCriticalSectionH section;
    int status = RunInChild([] {
        // The grandchild's failures are reported as 10 plus its code, so the status shows which
        // generation failed.
        int grandchild = RunInChild([] { return kwtest::NoLeaksSoFar() ? 0 : 1; });
        if (grandchild != 0)
            return 10 + grandchild;
        return kwtest::NoLeaksSoFar() ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace kw_sync_test

/*
 * Tests the recursive lock types and the auto_lock guard by letting the owning thread lock twice
 * while a second thread tries the lock, with and without a timeout. FXCriticalSection and FXMutex
 * must let their owner lock again and keep other threads out until every hold is released. An
 * FXMutex destroyed while held must also leave its pthread mutex unlocked.
 */
#include "foundation/FXLockableResource.h"

#include <thread>

#include <gtest/gtest.h>

namespace fx_lockable_resource_test {

// Tries the lock on a new thread and joins it before returning, so the result only shows whether a
// non-owner could take the lock. The timed form waits up to 100 ms, and a successful try is
// released at once so the lock is left as it was.
template <typename Lock>
bool TryFromOtherThread(Lock& lock, bool withInterval)
{
    bool got = true;
    std::thread other([&] {
        got = withInterval ? lock.TryLock(CTimeInterval::FromMilliseconds(100)) : lock.TryLock();
        if (got)
            lock.Unlock();
    });
    other.join();
    return got;
}

TEST(FXCriticalSection, RecursiveForOwnerExclusiveForOthers)
{
    FXCriticalSection cs;
    cs.Lock();
    // Second hold by the owner, so two Unlock calls are now needed before another thread can get
    // in.
    EXPECT_TRUE(cs.TryLock());
    EXPECT_FALSE(TryFromOtherThread(cs, false));
    EXPECT_FALSE(TryFromOtherThread(cs, true));
    cs.Unlock();
    cs.Unlock();
    EXPECT_TRUE(TryFromOtherThread(cs, false));
}

TEST(FXMutex, RecursiveForOwnerExclusiveForOthers)
{
    FXMutex m;
    m.Lock();
    EXPECT_TRUE(m.TryLock());
    EXPECT_FALSE(TryFromOtherThread(m, false));
    EXPECT_FALSE(TryFromOtherThread(m, true));
    // UnlockResult must release one of the two holds and return 0, which leaves exactly one hold
    // for the Unlock below.
    EXPECT_EQ(m.UnlockResult(), 0);
    m.Unlock();
    EXPECT_TRUE(TryFromOtherThread(m, false));
}

TEST(FXMutex, DestructorReleasesHolds)
{
    // A mutex destroyed while held twice must leave its storage unlocked; placement lets the
    // test look at the same storage afterwards.
    alignas(FXMutex) unsigned char storage[sizeof(FXMutex)];
    FXMutex* m = new (storage) FXMutex;
    m->Lock();
    m->Lock();
    m->~FXMutex();
    pthread_mutex_t* raw = nullptr;
    // The pthread mutex follows the vtable pointer and the owner in the object.
    raw = reinterpret_cast<pthread_mutex_t*>(storage + sizeof(void*) + sizeof(pthread_t));
    std::thread other([&] {
        EXPECT_EQ(pthread_mutex_trylock(raw), 0);
        pthread_mutex_unlock(raw);
    });
    other.join();
}

TEST(AutoLock, NullResourceAndScopedHold)
{
    { auto_lock nothing(nullptr, true); }
    FXCriticalSection cs;
    {
        auto_lock guard(&cs, true);
        EXPECT_FALSE(TryFromOtherThread(cs, false));
    }
    EXPECT_TRUE(TryFromOtherThread(cs, false));
    {
        // With false the guard takes no lock, so another thread can still get the lock while the
        // guard is alive.
        auto_lock notTaken(&cs, false);
        EXPECT_TRUE(TryFromOtherThread(cs, false));
    }
}

}  // namespace fx_lockable_resource_test

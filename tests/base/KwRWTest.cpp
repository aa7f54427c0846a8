/*
 * Exercises the KwRW reader-writer lock, its KwWriteLock guard, KwComplexLock and KwSharedLock
 * with real threads, checking their counters and state words. A polling helper briefly enters the
 * lock's internal section to read the writer-waiting bit, so a test goes on only once a writer has
 * queued. Fixed sleeps give a blocked thread time to reach its lock call before the test checks
 * that it has not got in. The cases cover readers joining present readers past a waiting writer, a
 * new reader yielding to a waiting writer, nested write ownership with reads, downgrade, guard
 * reset and counted shared holds.
 */
#include "base/KwRW.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/KwSharedLock.h"

namespace kw_rw_test {

// Reads the kWriterWaiting bit only between enter and leave, so the state word is not read while
// another thread is changing it.
bool WriterWaiting(KwRW& rw)
{
    rw.enter();
    bool waiting = (rw.state & KwSplitRW::kWriterWaiting) != 0;
    rw.leave();
    return waiting;
}

void UntilWriterWaits(KwRW& rw)
{
    // Polls every millisecond (usleep takes microseconds) and never gives up, so a writer that
    // never registers as waiting hangs the test.
    while (!WriterWaiting(rw))
        usleep(1000);
}

TEST(KwRW, ReadersJoinPresentReadersPastAWaitingWriter)
{
    KwRW rw;
    rw.readLock(&rw);
    // The thread ends while still holding its read lock, so the count of 2 comes from two
    // different threads.
    std::thread second([&] { rw.readLock(&rw); });
    second.join();
    EXPECT_EQ(rw.getReadCnt(), 2U);

    std::atomic<bool> written{false};
    // The writer blocks because two read holders are present.
    std::thread writer([&] {
        rw.writeLock(&rw);
        written = true;
        rw.writeUnlock(&rw);
    });
    UntilWriterWaits(rw);
    // A third reader gets in at once although a writer waits.
    rw.readLock(&rw);
    EXPECT_EQ(rw.getReadCnt(), 3U);
    EXPECT_FALSE(written.load());
    // The read count is shared across threads: these three unlocks from this thread release all
    // holders, including the one the ended thread took, and the writer gets in only after the last
    // one.
    rw.readUnlock(&rw);
    rw.readUnlock(&rw);
    EXPECT_FALSE(written.load());
    rw.readUnlock(&rw);
    writer.join();
    EXPECT_TRUE(written.load());
    // Once the writer has unlocked, both the state word and the owner are back to zero.
    EXPECT_EQ(rw.state, 0U);
    EXPECT_EQ(rw.owner, pthread_t(0));
}

TEST(KwRW, NewReaderLetsAWaitingWriterGoFirst)
{
    KwRW rw;
    rw.writeLock(&rw);
    std::atomic<bool> secondWriterDone{false};
    std::atomic<bool> readerSawWriterDone{false};
    std::thread writer([&] {
        rw.writeLock(&rw);
        secondWriterDone = true;
        rw.writeUnlock(&rw);
    });
    UntilWriterWaits(rw);
    // This reader arrives while a writer holds the lock and a second writer is queued; it must see
    // the queued writer's flag set, so it entered after that writer.
    std::thread reader([&] {
        rw.readLock(&rw);
        readerSawWriterDone = secondWriterDone.load();
        rw.readUnlock(&rw);
    });
    // Gives the reader 20 ms to reach readLock and block before the lock is released.
    usleep(20000);
    rw.writeUnlock(&rw);
    writer.join();
    reader.join();
    EXPECT_TRUE(readerSawWriterDone.load());
}

TEST(KwRW, WriteOwnerNestsAndReads)
{
    KwRW rw;
    rw.writeLock(&rw);
    // The owner re-enters the write lock, so the write count becomes 2, and its read lock is
    // granted without blocking.
    rw.writeLock(&rw);
    rw.readLock(&rw);
    EXPECT_EQ(rw.getWriteCnt(), 2U);
    EXPECT_EQ(rw.getReadCnt(), 1U);
    EXPECT_TRUE(pthread_equal(rw.owner, pthread_self()));
    rw.readUnlock(&rw);
    rw.writeUnlock(&rw);
    EXPECT_EQ(rw.getWriteCnt(), 1U);
    rw.writeUnlock(&rw);
    EXPECT_EQ(rw.state, 0U);
    // Unlocks with nothing to release are ignored.
    rw.writeUnlock(&rw);
    rw.readUnlock(&rw);
    EXPECT_EQ(rw.state, 0U);
}

// The write owner's own read lock must not let another thread's reader in beside the writer.
TEST(KwRW, OtherReadersWaitWhileTheWriteOwnerAlsoReads)
{
    KwRW rw;
    rw.writeLock(&rw);
    rw.readLock(&rw);
    std::atomic<bool> writerGone{false};
    std::atomic<bool> readerSawWriterGone{false};
    // Blocks even though the read count is nonzero, because another thread owns the write lock.
    std::thread reader([&] {
        rw.readLock(&rw);
        readerSawWriterGone = writerGone.load();
        rw.readUnlock(&rw);
    });
    usleep(20000);
    rw.readUnlock(&rw);
    // The flag is set before writeUnlock, so the reader sees true only if it entered after the
    // write lock was gone, not merely after the owner's read was released.
    writerGone = true;
    rw.writeUnlock(&rw);
    reader.join();
    EXPECT_TRUE(readerSawWriterGone.load());
}

TEST(KwRW, DowngradeTurnsTheWriteLockIntoARead)
{
    KwRW rw;
    rw.writeLock(&rw);
    std::atomic<bool> read{false};
    std::thread reader([&] {
        rw.readLock(&rw);
        read = true;
        rw.readUnlock(&rw);
    });
    usleep(20000);
    EXPECT_FALSE(read.load());
    // Turns this thread's single write hold into a read hold: the write count and owner are
    // cleared under enter/leave below.
    rw.downgrade(&rw);
    rw.enter();
    EXPECT_EQ(rw.getWriteCnt(), 0U);
    EXPECT_EQ(rw.owner, pthread_t(0));
    rw.leave();
    // The waiting reader joins while this thread still reads.
    reader.join();
    EXPECT_TRUE(read.load());
    EXPECT_EQ(rw.getReadCnt(), 1U);
    rw.readUnlock(&rw);
    // With no write hold left, downgrade changes nothing and the state stays zero.
    rw.downgrade(&rw);
    EXPECT_EQ(rw.state, 0U);
}

TEST(KwWriteLock, HoldsTheWriteLockForItsScope)
{
    KwRW first;
    KwRW second;
    {
        KwWriteLock guard(&first);
        EXPECT_EQ(first.getWriteCnt(), 1U);
        // After reset the guard holds only second's write lock; first's is released.
        guard.reset(&second);
        EXPECT_EQ(first.getWriteCnt(), 0U);
        EXPECT_EQ(second.getWriteCnt(), 1U);
        guard.reset(nullptr);
        EXPECT_EQ(second.getWriteCnt(), 0U);
        // A second reset to null is a no-op and leaves held null.
        guard.reset(nullptr);
        EXPECT_EQ(guard.held, nullptr);
        // This hold is released by the guard's destructor, which is why first's state is zero
        // after the scope.
        guard.reset(&first);
    }
    EXPECT_EQ(first.state, 0U);
    {
        KwWriteLock guard(&first);
        first.downgrade(&first);
        // After the downgrade the guard must be told its hold is now a read, so that its
        // destructor releases it as one and the state ends at zero.
        guard.readMode = true;
    }
    EXPECT_EQ(first.state, 0U);
}

TEST(KwComplexLock, ReadersShareAndTheLastOneWakesAWriter)
{
    KwComplexLock lock;
    // Two read holders on two threads, both counted in holders.
    lock.rdlock();
    std::thread([&] { lock.rdlock(); }).join();
    EXPECT_EQ(lock.holders.value(), 2U);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.rwlock();
        written = true;
        lock.unlock();
    });
    // One reader still holds the lock, so the kReaders bit stays set and the writer keeps waiting.
    lock.unlock();
    EXPECT_EQ(lock.state & KwComplexLock::kReaders, KwComplexLock::kReaders);
    usleep(20000);
    EXPECT_FALSE(written.load());
    lock.unlock();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(lock.state, 0);
    EXPECT_EQ(lock.holders.value(), 0U);

    lock.rwlock();
    // A copy taken while the original is locked starts unlocked and locks on its own, apart from
    // the original.
    KwComplexLock copy(lock);
    EXPECT_EQ(copy.state, 0);
    copy.rdlock();
    copy.unlock();
    lock.unlock();
}

TEST(KwSharedLock, AllowsNSharedHoldersOrOneExclusive)
{
    // freeCount starts at the maximum and drops by one for each shared hold.
    KwSharedLock lock(3);
    EXPECT_EQ(lock.maximum, 3);
    EXPECT_EQ(lock.freeCount.get(), 3);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(lock.getSharedLock(0UL));
    // With argument 0 a fourth request returns false at once instead of blocking.
    EXPECT_FALSE(lock.getSharedLock(0UL));
    EXPECT_EQ(lock.freeCount.get(), 0);

    std::atomic<bool> exclusive{false};
    // The exclusive request waits until all three shared holds are released; two releases are not
    // enough.
    std::thread writer([&] {
        exclusive = lock.getExclusiveLock();
    });
    lock.release();
    lock.release();
    usleep(20000);
    EXPECT_FALSE(exclusive.load());
    lock.release();
    writer.join();
    EXPECT_TRUE(exclusive.load());
    // An exclusive hold shows as a freeCount of -1, and its one release restores the full count of
    // 3.
    EXPECT_EQ(lock.freeCount.get(), -1);
    lock.release();
    EXPECT_EQ(lock.freeCount.get(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(lock.getSharedLock(0UL));
    EXPECT_FALSE(lock.getSharedLock(0UL));
}

}  // namespace kw_rw_test

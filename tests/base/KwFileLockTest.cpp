/*
 * Tests KwFileLock. Holds on one path within a process are counted, so fcntl runs only when the
 * process-wide lock must change. Other threads of the process wait inside it, and other processes
 * are checked through forked probes. A time-out returns -2 in both modes; other failures return -1
 * with a last-error text, or throw when the object was built with true. FileLockSeams records, or
 * makes fail, the fcntl calls and back-off sleeps. Cases that fork begin with
 * KW_CASE_IN_FRESH_PROCESS().
 */
#include "base/KwFileLock.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ForkChild.h"
#include "FileLockSeams.h"
#include "TempDir.h"
#include "foundation/KwException.h"

namespace kw_file_lock_test {

// What another process gets when it asks for the file at once: 0 locked, 2 time-out, 1 other.
int ProbeFromChild(const std::string& path, KwFileLock::LockType type)
{
    // A separate process with time-out 0 makes a single try, so only the kernel's lock can stop
    // it; a refused, failed or overdue fork yields RunInChild's negative codes instead.
    return RunInChild([&] {
        KwFileLock probe(false);
        int rc = probe.lock(path, type, 0);
        return rc == 0 ? 0 : rc == -2 ? 2 : 1;
    });
}

class KwFileLockTest : public ::testing::Test {
protected:
    TempDir dir;
    // Each case gets a fresh directory; lock succeeds on this path without the case creating the
    // file first.
    std::string path = dir / "test.lock";
};

TEST_F(KwFileLockTest, TwoExclusiveHoldsOfOneThreadShareOneFcntlLock)
{
    KW_CASE_IN_FRESH_PROCESS();
    FileLockSeams seams;
    KwFileLock first(false);
    KwFileLock second(false);
    // The second exclusive hold of the same thread adds no fcntl call, so only one blocking
    // F_SETLKW64 write lock is recorded.
    ASSERT_EQ(first.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    ASSERT_EQ(second.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    std::vector<FcntlCall> calls = seams.calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].command, F_SETLKW64);
    EXPECT_EQ(calls[0].type, F_WRLCK);

    // Releasing one of two holds keeps the kernel lock, so no call is made and a shared probe
    // still times out.
    EXPECT_EQ(first.unlock(), 0);
    EXPECT_EQ(seams.count(), 1U);
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::SHARED), 2);

    EXPECT_EQ(second.unlock(), 0);
    calls = seams.calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[1].type, F_UNLCK);
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::EXCLUSIVE), 0);
}

TEST_F(KwFileLockTest, ExclusiveOverOwnSharedUpgradesAndUnlockDowngrades)
{
    KW_CASE_IN_FRESH_PROCESS();
    FileLockSeams seams;
    KwFileLock reader(true);
    KwFileLock writer(true);
    ASSERT_EQ(reader.lock(path, KwFileLock::SHARED, -1), 0);
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::SHARED), 0);
    // The exclusive request over this process's shared hold upgrades the kernel lock to F_WRLCK.
    ASSERT_EQ(writer.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::SHARED), 2);

    // With the reader's shared hold left, releasing the writer downgrades to F_RDLCK: a child may
    // share but not take it exclusively.
    ASSERT_EQ(writer.unlock(), 0);
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::SHARED), 0);
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::EXCLUSIVE), 2);
    ASSERT_EQ(reader.unlock(), 0);
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::EXCLUSIVE), 0);

    std::vector<short> types;
    for (const FcntlCall& call : seams.calls())
        types.push_back(call.type);
    EXPECT_EQ(types, (std::vector<short>{F_RDLCK, F_WRLCK, F_RDLCK, F_UNLCK}));
}

// Shared holds of one thread need one fcntl call; the holder's own shared request over its
// exclusive hold needs none.
TEST_F(KwFileLockTest, HoldsCoveredByTheProcessLockMakeNoFcntlCall)
{
    FileLockSeams seams;
    KwFileLock a(false), b(false), c(false);
    ASSERT_EQ(a.lock(path, KwFileLock::SHARED, -1), 0);
    ASSERT_EQ(b.lock(path, KwFileLock::SHARED, -1), 0);
    EXPECT_EQ(seams.count(), 1U);
    ASSERT_EQ(a.unlock(), 0);
    ASSERT_EQ(b.unlock(), 0);
    // Only the last of the two shared releases calls fcntl, with F_UNLCK, giving 1 then 2 calls.
    EXPECT_EQ(seams.count(), 2U);

    seams.clear();
    ASSERT_EQ(a.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    // A shared request under this thread's own exclusive hold needs no call.
    ASSERT_EQ(c.lock(path, KwFileLock::SHARED, -1), 0);
    EXPECT_EQ(seams.count(), 1U);
    ASSERT_EQ(c.unlock(), 0);
    ASSERT_EQ(a.unlock(), 0);
    EXPECT_EQ(seams.count(), 2U);
}

TEST_F(KwFileLockTest, AnotherThreadWaitsForEveryHoldOfTheFirst)
{
    KwFileLock first(false);
    KwFileLock nested(false);
    ASSERT_EQ(first.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    ASSERT_EQ(nested.lock(path, KwFileLock::SHARED, -1), 0);

    // The seams are installed only after both holds, so any call they record would come from the
    // other thread.
    FileLockSeams seams;
    int timedOut = 0;
    int timedOutThrowing = 0;
    std::string lastError;
    // With time-outs 50 and 0, both objects get -2 in another thread, the throwing one too, and
    // the wait makes no fcntl call.
    std::thread([&] {
        KwFileLock other(false);
        timedOut = other.lock(path, KwFileLock::EXCLUSIVE, 50);
        lastError = other.getLastError() != nullptr ? other.getLastError() : "";
        KwFileLock throwing(true);
        timedOutThrowing = throwing.lock(path, KwFileLock::SHARED, 0);
    }).join();
    EXPECT_EQ(timedOut, -2);
    EXPECT_EQ(timedOutThrowing, -2);
    EXPECT_EQ(lastError, "KwFileLock::lock(): TIMEOUT");
    EXPECT_EQ(seams.count(), 0U) << "the wait happens within the process";

    // released is set before each unlock, and the waiter copies it once it holds the lock; 2 shows
    // it stayed blocked until the nested shared hold was gone too.
    std::atomic<int> released{0};
    std::atomic<int> seenAtLock{-1};
    std::thread waiter([&] {
        KwFileLock other(true);
        other.lock(path, KwFileLock::EXCLUSIVE, -1);
        seenAtLock = released.load();
        other.unlock();
    });
    released = 1;
    ASSERT_EQ(first.unlock(), 0);
    released = 2;
    ASSERT_EQ(nested.unlock(), 0);
    waiter.join();
    EXPECT_EQ(seenAtLock, 2);
}

TEST_F(KwFileLockTest, TimeOutAgainstAnotherProcessReturnsMinusTwoInBothModes)
{
    KW_CASE_IN_FRESH_PROCESS();
    KwFileLock holder(true);
    ASSERT_EQ(holder.lock(path, KwFileLock::SHARED, -1), 0);
    // Against the parent's shared hold, an exclusive try of 500 ms times out in both modes, and a
    // shared try of 0 succeeds because shared holds coexist; exit codes 1 to 4 name the failed
    // check.
    int status = RunInChild([&] {
        KwFileLock quiet(false);
        if (quiet.lock(path, KwFileLock::EXCLUSIVE, 500) != -2)
            return 1;
        KwFileLock throwing(true);
        if (throwing.lock(path.c_str(), KwFileLock::EXCLUSIVE, 500) != -2)
            return 2;
        if (std::string(throwing.getLastError()) != "KwFileLock::lock(): TIMEOUT")
            return 3;
        KwFileLock reader(true);
        return reader.lock(path, KwFileLock::SHARED, 0) == 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(KwFileLockTest, BackOffSleepsDoubleUpTo256AndNeverPassTheRemainingTime)
{
    struct Case {
        int timeout;
        std::vector<int> sleeps;
    };
    const Case cases[] = {
        {0, {1}},
        {3, {1, 2}},
        {500, {1, 2, 4, 8, 16, 32, 64, 128, 245}},
        {1000, {1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 233}},
    };
    // Every attempt fails with EAGAIN and the sleeps are only recorded. Sleeps double from 1 up to
    // 256, and the last one is cut to what is left of the time-out. For 500, 1 + 2 + … + 128 =
    // 255, leaving 245. For 1000, the sum up to the first 256 is 511, another 256 makes 767,
    // leaving 233. Even 0 gets one try and a sleep of 1.
    for (const Case& c : cases) {
        FileLockSeams seams(false);
        seams.failWith(EAGAIN);
        KwFileLock lock(true);
        EXPECT_EQ(lock.lock(path, KwFileLock::EXCLUSIVE, c.timeout), -2) << c.timeout;
        EXPECT_EQ(seams.sleeps(), c.sleeps) << c.timeout;
        // Each try is a non-blocking F_SETLK64; with a time-out no blocking call is made.
        EXPECT_EQ(seams.count(), c.sleeps.size()) << "one attempt before each sleep";
        for (const FcntlCall& call : seams.calls())
            EXPECT_EQ(call.command, F_SETLK64);
    }
}

TEST_F(KwFileLockTest, UnlockRequiresAHoldOfTheCallingThread)
{
    KwFileLock quiet(false);
    // Unlocking with nothing held fails with "not locked"; the throwing object throws the same
    // text.
    EXPECT_EQ(quiet.unlock(), -1);
    EXPECT_STREQ(quiet.getLastError(), "KwFileLock::unlock(): Can't unlock file: not locked.");

    KwFileLock throwing(true);
    try {
        throwing.unlock();
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "KwFileLock::unlock");
        EXPECT_STREQ(e.message, "Can't unlock file: not locked.");
    }

    ASSERT_EQ(quiet.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    int fromOther = 0;
    std::string text;
    // Another thread cannot release this thread's hold: it gets "not owner", and the owner then
    // releases it.
    std::thread([&] {
        fromOther = quiet.unlock();
        text = quiet.getLastError();
    }).join();
    EXPECT_EQ(fromOther, -1);
    EXPECT_EQ(text, "KwFileLock::unlock(): Can't unlock file: not owner.");
    EXPECT_EQ(quiet.unlock(), 0);
}

TEST_F(KwFileLockTest, RelockingReleasesTheEarlierHoldFirst)
{
    KW_CASE_IN_FRESH_PROCESS();
    std::string other = dir / "other.lock";
    KwFileLock lock(false);
    ASSERT_EQ(lock.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    // Locking a second path with the same object releases the first, so a child can take path
    // while other stays held.
    ASSERT_EQ(lock.lock(other, KwFileLock::EXCLUSIVE, -1), 0);
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::EXCLUSIVE), 0);
    EXPECT_EQ(ProbeFromChild(other, KwFileLock::SHARED), 2);
}

TEST_F(KwFileLockTest, DestructionReleasesTheHold)
{
    KW_CASE_IN_FRESH_PROCESS();
    {
        KwFileLock lock(true);
        ASSERT_EQ(lock.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
        EXPECT_EQ(ProbeFromChild(path, KwFileLock::SHARED), 2);
    }
    // Leaving the scope released the exclusive hold, so a child can take it.
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::EXCLUSIVE), 0);
}

TEST_F(KwFileLockTest, UnopenableLockFileIsReported)
{
    std::string missing = dir / "no/such/dir.lock";
    KwFileLock quiet(false);
    // The directory does not exist, so opening the lock file fails with the path and the system's
    // error text.
    EXPECT_EQ(quiet.lock(missing, KwFileLock::SHARED, -1), -1);
    EXPECT_EQ(std::string(quiet.getLastError()),
              "KwFileLock::lock(): Unable to open lock file " + missing + ": No such file or directory");
    KwFileLock throwing(true);
    EXPECT_THROW(throwing.lock(missing, KwFileLock::EXCLUSIVE, 0), KwException);
}

// A file that cannot be opened for writing still serves shared requests through a read-only
// descriptor; an exclusive request over that descriptor fails in fcntl.
TEST_F(KwFileLockTest, ReadOnlyLockFileServesSharedRequestsOnly)
{
    WriteWholeFile(path, "");
    chmod(path.c_str(), 0444);
    bool immutable = false;
    // The superuser ignores file modes, so the immutable flag is tried instead.
    if (getuid() == 0) {
        // The superuser writes to any mode; an immutable file refuses even it.
        int fd = ::open(path.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
    }
    // If the file can still be opened for writing, the read-only descriptor path cannot be
    // reached, so the case is skipped.
    int probe = ::open(path.c_str(), O_RDWR);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "this file system lets the process write to any file";
    }

    KwFileLock reader(false);
    EXPECT_EQ(reader.lock(path, KwFileLock::SHARED, -1), 0);
    // The shared hold came through a read-only descriptor, and a write lock on it fails with
    // EBADF.
    EXPECT_EQ(reader.lock(path, KwFileLock::EXCLUSIVE, -1), -1);
    EXPECT_EQ(std::string(reader.getLastError()),
              "KwFileLock::lock(): Unable to lock " + path + " for writing: Bad file descriptor");
    EXPECT_EQ(reader.unlock(), -1) << "a failed lock holds nothing";

    // The immutable flag is cleared so the file can be removed with the temporary directory.
    if (immutable) {
        int fd = ::open(path.c_str(), O_RDONLY);
        int flags = 0;
        ioctl(fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
    }
}

TEST_F(KwFileLockTest, FcntlFailuresAreReportedAndLeaveNoHold)
{
    FileLockSeams seams;
    KwFileLock lock(false);

    seams.failWith(EBADF);
    // A failed shared lock returns -1 with "for reading" and holds nothing, so the unlock that
    // follows fails.
    EXPECT_EQ(lock.lock(path, KwFileLock::SHARED, -1), -1);
    EXPECT_EQ(std::string(lock.getLastError()),
              "KwFileLock::lock(): Unable to lock " + path + " for reading: Bad file descriptor");
    EXPECT_EQ(lock.unlock(), -1);
    seams.failWith(EINVAL);
    // EINVAL gives -1, not the time-out's -2, even with a time-out of 100.
    EXPECT_EQ(lock.lock(path, KwFileLock::EXCLUSIVE, 100), -1);
    EXPECT_EQ(std::string(lock.getLastError()),
              "KwFileLock::lock(): Unable to lock " + path + " for writing: Invalid argument");

    // The release fails: the object still holds, and a later release works.
    seams.failWith(0);
    ASSERT_EQ(lock.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    // Only F_UNLCK calls fail, so the lock succeeds and the release fails while the hold is kept.
    seams.failWith(EIO, F_UNLCK);
    EXPECT_EQ(lock.unlock(), -1);
    EXPECT_EQ(std::string(lock.getLastError()),
              "KwFileLock::unlock(): Failed to unlock " + path + ": Input/output error");
    seams.failWith(0);
    EXPECT_EQ(lock.unlock(), 0);

    // The downgrade to the remaining shared hold fails.
    KwFileLock reader(true);
    ASSERT_EQ(reader.lock(path, KwFileLock::SHARED, -1), 0);
    ASSERT_EQ(lock.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    // Releasing the writer over the reader's shared hold needs an F_RDLCK call, which is made to
    // fail; the hold stays until the next release.
    seams.failWith(ENOMEM, F_RDLCK);
    EXPECT_EQ(lock.unlock(), -1);
    EXPECT_EQ(std::string(lock.getLastError()),
              "KwFileLock::unlock(): Unable to lock " + path + " for writing: Cannot allocate memory");
    seams.failWith(0);
    EXPECT_EQ(lock.unlock(), 0);
    EXPECT_EQ(reader.unlock(), 0);
}

// Interrupted waiting calls are repeated until one goes through.
TEST_F(KwFileLockTest, InterruptedWaitIsRepeated)
{
    KW_CASE_IN_FRESH_PROCESS();
    FileLockSeams seams(false);
    // Only write-lock calls fail with EINTR. The other thread lets them through after three
    // recorded calls, and the blocking lock keeps repeating them until then.
    seams.failWith(EINTR, F_WRLCK);
    std::thread release([&] {
        while (seams.count() < 3)
            std::this_thread::yield();
        seams.failWith(0);
    });
    KwFileLock lock(false);
    EXPECT_EQ(lock.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    release.join();
    // More than three calls may land before the failing is switched off, hence at least three.
    EXPECT_GE(seams.count(), 3U);
    EXPECT_EQ(lock.unlock(), 0);
    // After the release a child can take a shared hold, so no kernel lock was left behind.
    EXPECT_EQ(ProbeFromChild(path, KwFileLock::SHARED), 0);
}

TEST_F(KwFileLockTest, ChildAfterForkStartsWithEmptyLists)
{
    KW_CASE_IN_FRESH_PROCESS();
    std::string other = dir / "other.lock";
    KwFileLock inherited(false);
    ASSERT_EQ(inherited.lock(path, KwFileLock::EXCLUSIVE, -1), 0);
    // POSIX record locks do not pass to a child, and the child's lists start empty, so the
    // inherited object holds nothing there.
    int status = RunInChild([&] {
        if (inherited.unlock() != -1)
            return 1;
        if (std::string(inherited.getLastError()) != "KwFileLock::unlock(): Can't unlock file: not locked.")
            return 2;
        KwFileLock fresh(false);
        if (fresh.lock(path, KwFileLock::EXCLUSIVE, 0) != -2)
            return 3;  // the parent's lock is the kernel's to enforce
        if (fresh.lock(other, KwFileLock::EXCLUSIVE, 0) != 0)
            return 4;
        // The copied object joins the child's lists afresh and shares the child's hold.
        if (inherited.lock(other, KwFileLock::SHARED, 0) != 0)
            return 5;
        if (inherited.unlock() != 0 || fresh.unlock() != 0)
            return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The parent's hold outlives the child's work and releases normally.
    EXPECT_EQ(inherited.unlock(), 0);
}

}  // namespace kw_file_lock_test

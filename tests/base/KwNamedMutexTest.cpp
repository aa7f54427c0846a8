/*
 * Tests the cross-process named mutex. Each name "x" maps to mutex_x.fifo and mutex_x.lock in the
 * fixture's lock directory; the constructor creates or joins them, and the last object removes
 * them. ForkedPeer coordinates processes with single-byte send/receive handshakes, so the parent
 * acts only after a child reports its state, and wait() returns the child's exit code.
 * ProbeFromChild shows ownership from outside the process by reporting whether a fresh object in a
 * child gets lock(0). Every case that forks begins with KW_CASE_IN_FRESH_PROCESS.
 */
#include "base/KwNamedMutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ForkedPeer.h"
#include "LockDirFixture.h"
#include "Thrown.h"
#include "base/FXNamedMutex.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "foundation/KwException.h"

namespace kw_named_mutex_test {

// What a new object of the name in another process gets from lock(0): 'y' or 'n'.
char ProbeFromChild(const char* name)
{
    // The lambda captures name by reference, which stays valid because the forked child starts
    // with a copy of the parent's memory.
    ForkedPeer peer([&](ForkedPeer& self) {
        KwNamedMutex mutex(name);
        self.send(mutex.lock(0) ? 'y' : 'n');
        return 0;
    });
    // receive blocks until the child has tried, so the answer reflects the lock state at that
    // moment.
    char answer = peer.receive();
    EXPECT_EQ(peer.wait(), 0);
    return answer;
}

using KwNamedMutexTest = LockDirFixture;

TEST_F(KwNamedMutexTest, RefusesEmptyNamesAndSlashes)
{
    // A null name and an empty name give the same message.
    const char* const empty = "KwNamedMutex(): Cannot create a named mutex with empty or NULL name.";
    EXPECT_EQ(Thrown([] { KwNamedMutex m(nullptr); }), empty);
    EXPECT_EQ(Thrown([] { KwNamedMutex m(""); }), empty);
    EXPECT_EQ(Thrown([] { KwNamedMutex m("x/y"); }), "KwNamedMutex(): Slashes are not allowed in mutex names: x/y");
    // A refused name leaves no file behind for the part before the slash.
    EXPECT_FALSE(Exists(path("mutex_x")));
}

TEST_F(KwNamedMutexTest, CreatesBothFilesAndTheLastObjectRemovesThem)
{
    {
        KwNamedMutex first("x");
        EXPECT_TRUE(KwNamedSyncPathIs(path("mutex_x.fifo"), S_IFIFO));
        EXPECT_TRUE(KwNamedSyncPathIs(path("mutex_x.lock"), S_IFREG));
        // The inode identifies the FIFO, so a constructor that replaced it instead of joining it
        // would show a different number.
        ino_t fifo = InodeOf(path("mutex_x.fifo"));
        {
            KwNamedMutex second("x");
            EXPECT_EQ(InodeOf(path("mutex_x.fifo")), fifo) << "a live name is joined, not re-created";
        }
        EXPECT_TRUE(Exists(path("mutex_x.fifo"))) << "the first object still holds the name";
        EXPECT_TRUE(Exists(path("mutex_x.lock")));
    }
    // Only after both objects of the name are gone are both files removed.
    EXPECT_FALSE(Exists(path("mutex_x.fifo")));
    EXPECT_FALSE(Exists(path("mutex_x.lock")));
}

TEST_F(KwNamedMutexTest, FilesStayWhileAnotherProcessHoldsTheName)
{
    KW_CASE_IN_FRESH_PROCESS();
    ForkedPeer holder([](ForkedPeer& self) {
        KwNamedMutex mutex("x");
        self.send('r');
        self.receive();
        return 0;
    });
    // 'r' means the child's object exists; the child then blocks in receive until 'g' lets it
    // exit.
    ASSERT_EQ(holder.receive(), 'r');
    { KwNamedMutex mine("x"); }
    EXPECT_TRUE(Exists(path("mutex_x.fifo")));
    EXPECT_TRUE(Exists(path("mutex_x.lock")));
    holder.send('g');
    EXPECT_EQ(holder.wait(), 0);
    // The last object to go, here in another process, removes the files.
    EXPECT_FALSE(Exists(path("mutex_x.fifo"))) << "the holder's destructor was the last one";
}

TEST_F(KwNamedMutexTest, RecursiveForTheOwnerUntilTheLastUnlock)
{
    KW_CASE_IN_FRESH_PROCESS();
    KwNamedMutex mutex("x");
    // The owner's locks nest: together with lock(0) it has locked three times, so three unlocks
    // are needed before another process gets in.
    mutex.lock();
    mutex.lock();
    EXPECT_TRUE(mutex.lock(0));
    EXPECT_EQ(ProbeFromChild("x"), 'n');
    mutex.unlock();
    mutex.unlock();
    EXPECT_EQ(ProbeFromChild("x"), 'n');
    mutex.unlock();
    EXPECT_EQ(ProbeFromChild("x"), 'y');
    // A fourth unlock, with no lock left, throws.
    EXPECT_EQ(Thrown([&] { mutex.unlock(); }), "KwNamedMutex::unlock(): Can't release lock that I don't own");
}

TEST_F(KwNamedMutexTest, TimedLockFailsWhileAnotherProcessHoldsIt)
{
    KW_CASE_IN_FRESH_PROCESS();
    ForkedPeer holder([](ForkedPeer& self) {
        KwNamedMutex mutex("x");
        mutex.lock();
        self.send('l');
        self.receive();
        mutex.unlock();
        self.send('u');
        self.receive();
        return 0;
    });
    ASSERT_EQ(holder.receive(), 'l');
    KwNamedMutex mutex("x");
    // While the other process holds the lock, both the 500 ms wait and the no-wait try fail.
    EXPECT_FALSE(mutex.lock(500));
    EXPECT_FALSE(mutex.lock(0));
    holder.send('g');
    ASSERT_EQ(holder.receive(), 'u');
    // After the holder unlocks, lock(0) succeeds even though the holder's object still exists:
    // holding the name is not holding the lock.
    EXPECT_TRUE(mutex.lock(0));
    mutex.unlock();
    holder.send('g');
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(KwNamedMutexTest, KilledHolderFreesTheMutexAndLeavesTheFilesToTheSurvivor)
{
    KW_CASE_IN_FRESH_PROCESS();
    ForkedPeer holder([](ForkedPeer& self) {
        KwNamedMutex mutex("x");
        mutex.lock();
        self.send('l');
        self.receive();
        return 0;
    });
    ASSERT_EQ(holder.receive(), 'l');
    KwNamedMutex mutex("x");
    std::atomic<bool> locked{false};
    // The thread blocks in lock() until the kill ends the holder process and with it the holder's
    // lock.
    std::thread waiter([&] {
        mutex.lock();
        locked = true;
    });
    holder.kill();
    waiter.join();
    EXPECT_TRUE(locked);
    // The dead holder ran no destructor, and this process still holds the name, so both files
    // stay.
    EXPECT_TRUE(Exists(path("mutex_x.fifo")));
    EXPECT_TRUE(Exists(path("mutex_x.lock")));
}

TEST_F(KwNamedMutexTest, StaleFilesAreMadeAnew)
{
    KW_CASE_IN_FRESH_PROCESS();
    ForkedPeer leaver([](ForkedPeer& self) {
        new KwNamedMutex("x");  // never destroyed: the process ends with it
        self.send('c');
        self.receive();
        return 0;
    });
    ASSERT_EQ(leaver.receive(), 'c');
    // Killed without running a destructor, the child leaves its files behind with no live holder.
    leaver.kill();
    // Marked, to tell the old files from new ones (the system may reuse the inode number).
    ASSERT_EQ(chmod(path("mutex_x.fifo").c_str(), 0600), 0);
    {
        // The constructor finds the files stale and makes new ones, which the changed mode shows;
        // the fresh mutex is free.
        KwNamedMutex mutex("x");
        EXPECT_NE(ModeOf(path("mutex_x.fifo")), 0600U);
        EXPECT_TRUE(mutex.lock(0));
        mutex.unlock();
    }

    // A FIFO without its lock file is as good as stale.
    ASSERT_EQ(mkfifo(path("mutex_y.fifo").c_str(), 0600), 0);
    ASSERT_EQ(chmod(path("mutex_y.fifo").c_str(), 0600), 0);
    // y has a FIFO but no lock file, so both are made anew.
    KwNamedMutex other("y");
    EXPECT_NE(ModeOf(path("mutex_y.fifo")), 0600U);
    EXPECT_TRUE(KwNamedSyncPathIs(path("mutex_y.lock"), S_IFREG));
}

TEST_F(KwNamedMutexTest, GarbageInALiveFifoIsRefused)
{
    KwNamedMutex live("x");
    // The byte stays in the FIFO after our ends close: the live object keeps its write end.
    int reader = open(path("mutex_x.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    // On a FIFO, a non-blocking open for writing fails while no reader is open, so the reader is
    // opened first.
    int writer = open(path("mutex_x.fifo").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "z", 1), 1);
    close(writer);
    close(reader);
    // A joining constructor that finds the unexpected byte 'z' in the FIFO throws.
    EXPECT_EQ(Thrown([] { KwNamedMutex m("x"); }),
              "KwNamedMutex(): Read some garbage from FIFO " + path("mutex_x.fifo"));
}

TEST_F(KwNamedMutexTest, ThreadsOfOneProcessExcludeEachOther)
{
    KwNamedMutex mutex("x");
    KwNamedMutex sameName("x");
    mutex.lock();
    std::thread other([&] {
        // Ownership belongs to the locking thread: another thread fails to lock, whether it tries
        // without waiting, with a timeout or through a second object of the name, and may not
        // unlock.
        EXPECT_FALSE(mutex.lock(0));
        EXPECT_FALSE(mutex.lock(50));
        EXPECT_FALSE(sameName.lock(0)) << "objects of one name share the record lock";
        EXPECT_EQ(Thrown([&] { mutex.unlock(); }), "KwNamedMutex::unlock(): Can't release lock that I don't own");
    });
    other.join();

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        // Blocks until the main thread's unlock below, then takes and releases the mutex.
        mutex.lock();
        acquired = true;
        mutex.unlock();
    });
    mutex.unlock();
    waiter.join();
    EXPECT_TRUE(acquired);
}

TEST_F(KwNamedMutexTest, FxNamedMutexServesTheScopedGuard)
{
    KW_CASE_IN_FRESH_PROCESS();
    FXNamedMutex mutex("x");
    {
        // The guard locks for its scope, so other threads and other processes fail until it ends.
        auto_lock guard(&mutex);
        std::thread other([&] {
            EXPECT_FALSE(mutex.TryLock());
            EXPECT_FALSE(mutex.TryLock(CTimeInterval(200000)));  // 20 ms
        });
        other.join();
        EXPECT_EQ(ProbeFromChild("x"), 'n');
    }
    EXPECT_EQ(ProbeFromChild("x"), 'y');
    // Once the guard is gone, a zero-interval TryLock succeeds.
    EXPECT_TRUE(mutex.TryLock(CTimeInterval(0)));
    mutex.Unlock();
}

TEST_F(KwNamedMutexTest, LockFilesAreNeverReachedThroughLinks)
{
    std::string target = dir / "target";
    KwNamedMutex mutex("x");
    ASSERT_EQ(unlink(path("mutex_x.lock").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path("mutex_x.lock").c_str()), 0);
    // With the lock file replaced by a symlink, lock() throws instead of opening the link, and the
    // link's target is never created.
    EXPECT_NE(Thrown([&] { mutex.lock(); }).find("Unable to open lock file"), std::string::npos);
    EXPECT_FALSE(Exists(target));

    ASSERT_EQ(unlink(path(".dir_lock").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path(".dir_lock").c_str()), 0);
    // A symlinked .dir_lock makes the constructor throw before it creates the FIFO of y.
    EXPECT_NE(Thrown([] { KwNamedMutex m("y"); }).find("Unable to open lock file " + path(".dir_lock")),
              std::string::npos);
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(path("mutex_y.fifo")));
}

TEST_F(KwNamedMutexTest, ChildInheritsTheNameAndKeepsItLive)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The mutex is on the heap so it can be deleted while the child is still alive.
    KwNamedMutex* mutex = new KwNamedMutex("x");
    // The forked child inherits the parent's open descriptors, including the FIFO's write end.
    ForkedPeer child([](ForkedPeer& self) {
        self.send('f');
        self.receive();
        return 0;
    });
    ASSERT_EQ(child.receive(), 'f');
    delete mutex;
    // The child holds that write end, so deleting the parent's object does not remove the FIFO.
    EXPECT_TRUE(Exists(path("mutex_x.fifo"))) << "the child holds the inherited write end";
    child.send('g');
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace kw_named_mutex_test

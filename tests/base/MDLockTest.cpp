/*
 * Checks MDLock, a lock kept in a named semaphore whose file sits in the lock directory that
 * LockDirFixture has already pointed at the focused instance's temporary folder. Unnamed locks are
 * tried in one process. Named ones are tried against a forked peer, and the two sides trade single
 * characters so each set and unset happens in a known order. Failures are checked through a
 * capturing debug log and through the plain mdlock_ functions, which also accept a null lock.
 */
#include "base/MachDep/MDLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ForkedPeer.h"
#include "LockDirFixture.h"
#include "common/CapturingDebugLog.h"

namespace md_lock_test {

using MDLockTest = LockDirFixture;

TEST_F(MDLockTest, UnnamedLocksArePrivateOneTokenLocks)
{
    // A null pointer and an empty string both count as no name; each pass builds a new lock, and
    // set(20) leaves it held when it goes out of scope.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        MDLock lock(name);
        EXPECT_TRUE(lock.set(0));
        EXPECT_TRUE(lock.isSet());
        EXPECT_EQ(lock.getLastError(), 0);
        EXPECT_FALSE(lock.set(0)) << "no owner, no recursion";
        // A refused set leaves code 110, the same code the peer reports in the named case below.
        EXPECT_EQ(lock.getLastError(), 110);
        EXPECT_EQ(lock.unset(), 0);
        EXPECT_FALSE(lock.isSet());
        EXPECT_EQ(lock.getLastError(), 0);
        EXPECT_TRUE(lock.set(20));
    }
    // No file for the empty name appears, so an unnamed lock leaves the lock directory untouched.
    EXPECT_FALSE(Exists(path("sem_")));
}

TEST_F(MDLockTest, NamedLocksExcludeOtherProcesses)
{
    KW_CASE_IN_FRESH_PROCESS();
    MDLock lock("KWSHMntPathRegLock");
    ASSERT_TRUE(lock.set(0));
    // The peer sends its result and its error, then blocks in receive until the parent has
    // released, so its second set runs only after unset.
    ForkedPeer other([](ForkedPeer& self) {
        MDLock mine("KWSHMntPathRegLock");
        self.send(mine.set(0) ? 'y' : 'n');
        self.send(mine.getLastError() == 110 ? 't' : 'x');
        self.receive();
        self.send(mine.set(0) ? 'y' : 'n');
        return 0;
    });
    EXPECT_EQ(other.receive(), 'n');
    EXPECT_EQ(other.receive(), 't');
    EXPECT_EQ(lock.unset(), 0);
    other.send('g');
    EXPECT_EQ(other.receive(), 'y');
    EXPECT_EQ(other.wait(), 0);
}

TEST_F(MDLockTest, FailuresAreKeptAndLogged)
{
    ScopedCapturingDebugLog log;
    // The slash makes construction fail: the error is -1 from the start, and set and unset fail at
    // once because no semaphore exists.
    MDLock broken("x/y");
    EXPECT_EQ(broken.getLastError(), -1);
    EXPECT_FALSE(broken.set(0));
    EXPECT_EQ(broken.getLastError(), -1);
    EXPECT_EQ(broken.getLastErrorText(), "MDLock::set(): Underlying semaphore hasn't been initialized yet.");
    EXPECT_EQ(broken.unset(), -1);
    EXPECT_EQ(broken.getLastErrorText(), "MDLock::unset(): Underlying semaphore hasn't been initialized yet.");

    std::vector<CapturedLine> lines = log->Lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].function, "MDLock::MDLock");
    EXPECT_NE(lines[0].text.find("Slashes are not allowed in semaphore names: x/y"), std::string::npos);
    EXPECT_EQ(lines[1].function, "MDLock::set");
    EXPECT_EQ(lines[1].text.rfind("MDLock failed ", 0), 0U);
    EXPECT_NE(lines[1].text.find(":MDLock::set(): Underlying semaphore hasn't been initialized yet."),
              std::string::npos);
    EXPECT_EQ(lines[2].function, "MDLock::unset");
}

TEST_F(MDLockTest, PlainFunctions)
{
    EXPECT_EQ(mdlock_set(nullptr, 0), 0);
    EXPECT_EQ(mdlock_getisset(nullptr), 0);
    EXPECT_EQ(mdlock_getlasterror(nullptr), nullptr);
    mdlock_unset(nullptr);
    mdlock_destroy(nullptr);

    MDLock* lock = mdlock_create("m1");
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(mdlock_getlasterror(lock), nullptr) << "no failure yet";
    EXPECT_EQ(mdlock_set(lock, 0), 1);
    EXPECT_EQ(mdlock_getisset(lock), 1);
    EXPECT_EQ(mdlock_set(lock, 0), 0);
    EXPECT_EQ(mdlock_getlasterror(lock), nullptr) << "a time-out is no failure with a text";

    // A foreign byte in the semaphore's FIFO makes the next set fail.
    int fifo = open(path("sem_m1").c_str(), O_WRONLY | O_NONBLOCK);
    // A FIFO opened for writing with O_NONBLOCK opens only while some descriptor holds it open for
    // reading, which this assertion relies on.
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, "?", 1), 1);
    close(fifo);
    // The stray byte makes set fail with a text, unlike the plain time-out before it.
    EXPECT_EQ(mdlock_set(lock, 0), 0);
    ASSERT_NE(mdlock_getlasterror(lock), nullptr);
    std::string failure = mdlock_getlasterror(lock);
    EXPECT_EQ(failure, "KwNamedSemaphore::wait(): Read garbage from FIFO m1");

    // Unset still works after the failed set and leaves the lock free.
    mdlock_unset(lock);
    EXPECT_EQ(mdlock_getisset(lock), 0);
    EXPECT_EQ(mdlock_set(lock, 0), 1);
    EXPECT_EQ(std::string(mdlock_getlasterror(lock)), failure) << "a later success keeps the text";
    mdlock_destroy(lock);
}

}  // namespace md_lock_test

/*
 * Tests the named semaphore, whose units are bytes in a FIFO named sem_<name> in the lock
 * directory. The optional third constructor argument reports whether an existing semaphore was
 * joined, and the fourth refuses to create one. Units last only while some process holds the
 * semaphore: the last destructor removes the FIFO. A FIFO left by a killed last holder has no
 * reader, and the next constructor starts it afresh with its initial count. Drain counts units,
 * WriteForeign injects raw bytes, and TakeTheUnitAndHold is a child body that keeps the semaphore
 * open with no unit left.
 */
#include "base/KwNamedSemaphore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ForkedPeer.h"
#include "LockDirFixture.h"
#include "Thrown.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "common/HighDescriptors.h"
#include "foundation/KwException.h"

namespace kw_named_semaphore_test {

// Takes units with wait(0) until none is left; the number taken.
int Drain(KwNamedSemaphore& semaphore)
{
    int taken = 0;
    // wait(0) never blocks, so the loop ends as soon as no unit is left.
    while (semaphore.wait(0))
        ++taken;
    return taken;
}

// Writes bytes into the FIFO as a foreign writer would.
void WriteForeign(const std::string& fifo, const std::string& bytes)
{
    // A non-blocking open for writing fails, rather than blocks, when the FIFO has no reader, and
    // the assertion then ends the helper.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Child body: creates d1 with one unit, takes it, reports 't' and holds on until let go.
int TakeTheUnitAndHold(ForkedPeer& self)
{
    KwNamedSemaphore semaphore("d1", 1);
    self.send(semaphore.wait(0) ? 't' : 'n');
    self.receive();
    return 0;
}

using KwNamedSemaphoreTest = LockDirFixture;

TEST_F(KwNamedSemaphoreTest, RefusesBadNamesAndCounts)
{
    const char* const empty = "KwNamedSemaphore(): Cannot create a named semaphore with empty or NULL name.";
    EXPECT_EQ(Thrown([] { KwNamedSemaphore s(nullptr, 1); }), empty);
    EXPECT_EQ(Thrown([] { KwNamedSemaphore s("", 1); }), empty);
    EXPECT_EQ(Thrown([] { KwNamedSemaphore s("x/y", 1); }),
              "KwNamedSemaphore(): Slashes are not allowed in semaphore names: x/y");
    // 4096 is refused and nothing is created; 4095, just below the limit, is accepted below and
    // yields exactly 4095 units.
    EXPECT_EQ(Thrown([] { KwNamedSemaphore s("d1", 4096); }),
              "KwNamedSemaphore(): Initial semaphore value is too large: 4096 (must be less than 4096)");
    EXPECT_FALSE(Exists(path("sem_d1")));

    KwNamedSemaphore full("d1", 4095);
    EXPECT_EQ(Drain(full), 4095);
    KwNamedSemaphore none("d2", -3);
    EXPECT_FALSE(none.wait(0)) << "a negative count counts as 0";
}

TEST_F(KwNamedSemaphoreTest, SecondProcessJoinsAndFindsTheUnitTaken)
{
    KW_CASE_IN_FRESH_PROCESS();
    ForkedPeer a([](ForkedPeer& self) {
        bool joined = true;
        // joined starts true, so the child sees the constructor set it to false when it creates
        // d1; the child exits with 1 if it joined or could not take the unit.
        KwNamedSemaphore semaphore("d1", 1, &joined);
        if (joined || !semaphore.wait(0))
            return 1;
        self.send('t');
        self.receive();
        semaphore.release(1);
        self.send('r');
        self.receive();
        return 0;
    });
    ASSERT_EQ(a.receive(), 't');
    bool joined = false;
    // Joining ignores the initial count of 1, so the unit the child took is not replaced.
    KwNamedSemaphore semaphore("d1", 1, &joined);
    EXPECT_TRUE(joined);
    EXPECT_FALSE(semaphore.wait(0)) << "joining adds no unit";
    a.send('g');
    ASSERT_EQ(a.receive(), 'r');
    // The child's release(1) made one unit available here.
    EXPECT_TRUE(semaphore.wait(0));
    a.send('g');
    EXPECT_EQ(a.wait(), 0);
}

TEST_F(KwNamedSemaphoreTest, KilledLastHolderLeavesAFreshStart)
{
    KW_CASE_IN_FRESH_PROCESS();
    ForkedPeer a(TakeTheUnitAndHold);
    ASSERT_EQ(a.receive(), 't');
    a.kill();
    EXPECT_TRUE(KwNamedSyncPathIs(path("sem_d1"), S_IFIFO)) << "left behind without reader";

    bool joined = true;
    // A FIFO without a reader counts as no semaphore, so this creates afresh, does not join, and
    // gets its one unit.
    KwNamedSemaphore semaphore("d1", 1, &joined);
    EXPECT_FALSE(joined);
    EXPECT_TRUE(semaphore.wait(0));
}

TEST_F(KwNamedSemaphoreTest, KilledHolderKeepsItsUnitWhileOthersHoldTheSemaphore)
{
    KW_CASE_IN_FRESH_PROCESS();
    ForkedPeer a(TakeTheUnitAndHold);
    ASSERT_EQ(a.receive(), 't');
    {
        KwNamedSemaphore b("d1", 1);
        // Killing a while b holds d1 does not return the unit a had taken.
        a.kill();
        EXPECT_FALSE(b.wait(0));
    }
    EXPECT_FALSE(Exists(path("sem_d1"))) << "the last destructor removes the FIFO";
    KwNamedSemaphore p("d1", 1);
    // With the FIFO removed, a new semaphore gets its full initial count again.
    EXPECT_TRUE(p.wait(0));
}

TEST_F(KwNamedSemaphoreTest, OpenExistingOnlyCreatesNothing)
{
    // With open-existing set and no semaphore of the name, the constructor throws and creates no
    // FIFO.
    EXPECT_EQ(Thrown([] { KwNamedSemaphore s("d1", 1, nullptr, true); }),
              "KwNamedSemaphore(): Unable to find existing semaphore with name \"d1\"");
    EXPECT_FALSE(Exists(path("sem_d1")));

    KwNamedSemaphore live("d1", 2);
    bool joined = false;
    // Open-existing joins live's semaphore and gets its two units, not the initial count of 0.
    KwNamedSemaphore existing("d1", 0, &joined, true);
    EXPECT_TRUE(joined);
    EXPECT_EQ(Drain(existing), 2);
}

TEST_F(KwNamedSemaphoreTest, UnitsLiveOnlyWhileTheSemaphoreIsHeld)
{
    KW_CASE_IN_FRESH_PROCESS();
    {
        KwNamedSemaphore s("d1", 0);
        // The last holder is destroyed right after releasing, so the unit is removed with the
        // FIFO.
        s.release(1);
    }
    EXPECT_FALSE(Exists(path("sem_d1")));
    {
        KwNamedSemaphore s("d1", 0);
        EXPECT_FALSE(s.wait(0)) << "the released unit went with the last holder";
    }

    ForkedPeer holder([](ForkedPeer& self) {
        KwNamedSemaphore semaphore("d1", 0);
        self.send('h');
        self.receive();
        self.send(semaphore.wait(0) ? 't' : 'n');
        return 0;
    });
    ASSERT_EQ(holder.receive(), 'h');
    {
        KwNamedSemaphore s("d1", 0);
        // Here the child still holds d1, so the released unit survives this object's destruction.
        s.release(1);
    }
    holder.send('g');
    EXPECT_EQ(holder.receive(), 't') << "a unit released while another process holds it stays";
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(KwNamedSemaphoreTest, ReleaseAddsUnitsOneByOne)
{
    KwNamedSemaphore s("d1", 0);
    // Zero and negative increments both throw.
    EXPECT_EQ(Thrown([&] { s.release(0); }), "KwNamedSemaphore::release(): Increment must be positive.");
    EXPECT_EQ(Thrown([&] { s.release(-2); }), "KwNamedSemaphore::release(): Increment must be positive.");
    s.release(3);
    EXPECT_TRUE(s.wait(0));
    EXPECT_TRUE(s.wait(0));
    EXPECT_TRUE(s.wait(0));
    EXPECT_FALSE(s.wait(0));
    EXPECT_FALSE(s.wait(30));
    s.release(2);
    // The untimed wait takes one of the two units; the other remains for the final wait.
    s.wait();
    EXPECT_TRUE(s.wait(0x80000000UL)) << "2^31 ms waits without limit";
}

// The FIFO may lie beyond the 8,192 descriptors of a descriptor set: a timed wait takes it all
// the same.
TEST_F(KwNamedSemaphoreTest, TimedWaitOnAFifoWithAHighDescriptor)
{
    kwtest::HighDescriptors high;
    // Cases where HighDescriptors cannot arrange high descriptors are skipped, giving its reason.
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    // The low descriptors are taken first, so the semaphore's FIFO descriptors must land at or
    // above kHighDescriptor.
    ASSERT_TRUE(high.TakeLowOnes());
    KwNamedSemaphore s("d1", 1);
    high.ReleaseLowOnes();
    const std::vector<int> fifo = kwtest::HighDescriptors::OpenOn(path("sem_d1"));
    ASSERT_FALSE(fifo.empty());
    for (const int fd : fifo)
        ASSERT_GE(fd, kwtest::kHighDescriptor);
    // The one initial unit is taken through the high descriptor; the next wait then times out with
    // nothing left.
    EXPECT_TRUE(s.wait(1000));
    EXPECT_FALSE(s.wait(30));
    s.release(1);
    EXPECT_TRUE(s.wait(1000));
}

TEST_F(KwNamedSemaphoreTest, ForeignBytesAreRefused)
{
    KwNamedSemaphore s("d1", 0);
    WriteForeign(path("sem_d1"), "A");
    // The foreign byte 'A' makes an untimed wait throw, and 'B' does the same to a timed wait; the
    // message names the semaphore, not the path.
    EXPECT_EQ(Thrown([&] { s.wait(); }), "KwNamedSemaphore::wait(): Read garbage from FIFO d1");
    WriteForeign(path("sem_d1"), "B");
    EXPECT_EQ(Thrown([&] { s.wait(100); }), "KwNamedSemaphore::wait(): Read garbage from FIFO d1");
    WriteForeign(path("sem_d1"), "\xEA");
    EXPECT_TRUE(s.wait(0)) << "a foreign writer's 0xEA is a unit like any other";
}

TEST_F(KwNamedSemaphoreTest, APathThatIsNoFifoIsReplaced)
{
    // A regular file sits at sem_d1 and a symlink at sem_d2; both constructors replace them with
    // FIFOs holding one unit each.
    WriteWholeFile(path("sem_d1"), "stray");
    std::string target = dir / "target";
    ASSERT_EQ(symlink(target.c_str(), path("sem_d2").c_str()), 0);
    KwNamedSemaphore first("d1", 1);
    KwNamedSemaphore second("d2", 1);
    EXPECT_TRUE(KwNamedSyncPathIs(path("sem_d1"), S_IFIFO));
    EXPECT_TRUE(KwNamedSyncPathIs(path("sem_d2"), S_IFIFO));
    EXPECT_FALSE(Exists(target)) << "the link was removed, not followed";
    EXPECT_TRUE(first.wait(0));
    EXPECT_TRUE(second.wait(0));
}

TEST_F(KwNamedSemaphoreTest, UntimedWaitTakesAUnitReleasedByAnotherProcess)
{
    KW_CASE_IN_FRESH_PROCESS();
    KwNamedSemaphore s("d1", 0);
    // The releasing process is forked before the waiting thread starts, and releases when told.
    ForkedPeer releaser([](ForkedPeer& peer) {
        KwNamedSemaphore semaphore("d1", 0);
        // The child releases only on 'g', which is sent after the waiter thread starts, so the
        // wait may block until another process releases.
        if (peer.receive() != 'g')
            return 1;
        semaphore.release(1);
        return 0;
    });
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        s.wait();
        taken = true;
    });
    releaser.send('g');
    EXPECT_EQ(releaser.wait(), 0);
    waiter.join();
    EXPECT_TRUE(taken);
}

// Two waiters see one unit coming; the one that loses the read must still return by its
// deadline instead of waiting for a unit that never comes.
TEST_F(KwNamedSemaphoreTest, RacingTimedWaitersReturnByTheirDeadline)
{
    KwNamedSemaphore s("d1", 0);
    // Twenty rounds of eight waiters with 100 ms deadlines each compete for a single release; any
    // extra winner or stuck waiter shows up as a failed count or a hung join.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> winners{0};
        std::atomic<int> started{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 8; ++i) {
            waiters.emplace_back([&] {
                ++started;
                winners += s.wait(100) ? 1 : 0;
            });
        }
        // started rises before a thread enters wait, so the release may come before some threads
        // wait; those still compete for the same unit.
        while (started < 8)
            std::this_thread::yield();
        s.release(1);
        for (std::thread& waiter : waiters)
            waiter.join();
        EXPECT_EQ(winners, 1) << "round " << round;
    }
}

TEST_F(KwNamedSemaphoreTest, ForkedChildSharesTheUnits)
{
    KW_CASE_IN_FRESH_PROCESS();
    KwNamedSemaphore s("d1", 1);
    // The child's copy of s shares the FIFO, so the unit it takes is gone for the parent too; exit
    // code 0 means it got the unit.
    ForkedPeer child([&](ForkedPeer&) { return s.wait(0) ? 0 : 1; });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(s.wait(0));
}

}  // namespace kw_named_semaphore_test

/*
 * Tests the kwfdset C descriptor set and its JyFdset wrapper. A set holds 8,192 descriptors in
 * inline bits; when its maximum allows, it grows once, to a heap array of that whole maximum, the
 * first time a higher descriptor is set. The maximum is a process-wide value that a JyFdset reads
 * when it is first used or initialised, and the growth allocator can be replaced, so the fixture
 * restores both after each test. The C calls return -1 for a descriptor outside the set and -2 for
 * a missing set or storage. JyFdset turns these into CJyError values whose text the tests match.
 */
#include "net/JyFdset.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "foundation/FXErrorUtil.h"
#include "common/Emulation.h"

namespace jy_fdset_test {

// Restores the process-wide maximum and the allocator whatever a test set.
class FdsetTest : public ::testing::Test {
protected:
    // Resets the process-wide maximum to 8192 and restores the default allocator, since tests
    // change both and later tests assume them.
    void TearDown() override
    {
        kwfdset_maxsock_set(8192);
        kwfdset_SetAllocatorForTesting(nullptr);
    }
};

// Ties kwfdset_alloc and kwfdset_free to a scope; the set field is public so that tests can
// inspect maximum, capacity and storage.
class PlainSet {
public:
    explicit PlainSet(int maximum) { kwfdset_alloc(maximum, &set); }
    ~PlainSet() { kwfdset_free(&set); }
    kwfdset set;
};

// True when the error's text contains text; tests match message fragments, not whole strings.
bool Mentions(const CJyError& err, const std::string& text)
{
    return err.AsString().find(text) != std::string::npos;
}

TEST_F(FdsetTest, SmallMaximumStillHoldsTheInlineRange)
{
    // A maximum below 8192 is raised to 8192: the inline bits always cover 0 to 8191, and storage
    // stays inline.
    PlainSet s(100);
    EXPECT_EQ(s.set.maximum, 8192u);
    EXPECT_EQ(kwfdset_set(0, &s.set), 0);
    EXPECT_EQ(kwfdset_set(8191, &s.set), 0);
    EXPECT_EQ(kwfdset_set(8192, &s.set), -1);
    EXPECT_EQ(kwfdset_set(-1, &s.set), -1);  // taken unsigned: far beyond any set
    EXPECT_EQ(kwfdset_get_maxfd(&s.set), 8191);
    EXPECT_EQ(s.set.storage, s.set.inline_bits);

    // With the maximum at 100, a JyFdset is still an inline set of 8192, so setting 8192 fails
    // with the set-full message and clearing it fails with the out-of-bounds one.
    kwfdset_maxsock_set(100);
    JyFdset fds;
    CJyError err = fds.set(8192);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774));
    EXPECT_TRUE(Mentions(err, "Specified fd set is already full; Set size of 8192")) << err.AsString();
    err = fds.clr(8192);
    EXPECT_TRUE(Mentions(err, "Specified fd is out of bounds of this fd set; Set size of 8192")) << err.AsString();
}

TEST_F(FdsetTest, GrowsOnceToItsMaximumAndKeepsEarlierDescriptors)
{
    // Setting 9000 goes past the inline bits, so the set moves to a heap array sized for the whole
    // maximum of 20000 at once, carrying 5 and 8191 over.
    PlainSet s(20000);
    ASSERT_EQ(kwfdset_set(5, &s.set), 0);
    ASSERT_EQ(kwfdset_set(8191, &s.set), 0);
    ASSERT_EQ(kwfdset_set(9000, &s.set), 0);
    EXPECT_NE(s.set.storage, s.set.inline_bits);
    EXPECT_EQ(s.set.capacity, 20000u);
    EXPECT_EQ(kwfdset_isset(5, &s.set), 1);
    EXPECT_EQ(kwfdset_isset(8191, &s.set), 1);
    EXPECT_EQ(kwfdset_isset(9000, &s.set), 1);
    EXPECT_EQ(kwfdset_isset(9001, &s.set), 0);
    EXPECT_EQ(kwfdset_set(19999, &s.set), 0);
    EXPECT_EQ(kwfdset_set(20000, &s.set), -1);
    // Testing a descriptor beyond the capacity reports -1, not 0.
    EXPECT_EQ(kwfdset_isset(30000, &s.set), -1);
    EXPECT_EQ(kwfdset_get_maxfd(&s.set), 19999);

    // Zeroing clears every bit, and the highest descriptor falls to -1.
    kwfdset_zero(&s.set);
    EXPECT_EQ(kwfdset_isset(9000, &s.set), 0);
    EXPECT_EQ(kwfdset_get_maxfd(&s.set), -1);
    // The grown array stays: the set does not grow a second time.
    EXPECT_EQ(s.set.capacity, 20000u);
}

TEST_F(FdsetTest, ClearingTheHighestDescriptorLowersIt)
{
    PlainSet s(20000);
    // 31, 32 and 64 sit on either side of 32-bit word boundaries, so lowering the highest
    // descriptor has to scan back across words.
    for (int fd : {3, 31, 32, 64, 9000})
        ASSERT_EQ(kwfdset_set(fd, &s.set), 0);
    EXPECT_EQ(kwfdset_clr(31, &s.set), 0);  // not the highest: the highest stays
    EXPECT_EQ(kwfdset_get_maxfd(&s.set), 9000);
    // Each step clears the current highest and expects the next lower set descriptor, ending at -1
    // when none is left.
    const int expected[][2] = {{9000, 64}, {64, 32}, {32, 3}, {3, -1}};
    for (const auto& step : expected) {
        EXPECT_EQ(kwfdset_clr(step[0], &s.set), 0);
        EXPECT_EQ(kwfdset_get_maxfd(&s.set), step[1]) << "after clearing " << step[0];
    }
    // Clearing at the capacity, or a negative descriptor, fails with -1.
    EXPECT_EQ(kwfdset_clr(20000, &s.set), -1);
    EXPECT_EQ(kwfdset_clr(-5, &s.set), -1);

    // The wrapper lowers its highest descriptor in the same way.
    kwfdset_maxsock_set(20000);
    JyFdset fds;
    ASSERT_FALSE(fds.set(12).IsError());
    ASSERT_FALSE(fds.set(9500).IsError());
    EXPECT_EQ(fds.get_maxfd(), 9500);
    ASSERT_FALSE(fds.clr(9500).IsError());
    EXPECT_EQ(fds.get_maxfd(), 12);
    EXPECT_EQ(fds.is_set(9500), 0);
}

TEST_F(FdsetTest, MissingSetOrStorage)
{
    // Null sets give -2 from set, isset and clr, but -1 from alloc and get_maxfd; zero and free
    // accept null.
    EXPECT_EQ(kwfdset_alloc(0, nullptr), -1);
    EXPECT_EQ(kwfdset_set(1, nullptr), -2);
    EXPECT_EQ(kwfdset_isset(1, nullptr), -2);
    EXPECT_EQ(kwfdset_clr(1, nullptr), -2);
    EXPECT_EQ(kwfdset_get_maxfd(nullptr), -1);
    EXPECT_EQ(kwfdset_get_fdsetp(nullptr), nullptr);
    kwfdset_zero(nullptr);
    kwfdset_free(nullptr);

    PlainSet s(0);
    // After free the set has no storage: capacity 0, every bit operation returns -2, and copies in
    // either direction fail until alloc makes the set usable again.
    kwfdset_free(&s.set);
    EXPECT_EQ(s.set.capacity, 0u);
    EXPECT_EQ(kwfdset_set(1, &s.set), -2);
    EXPECT_EQ(kwfdset_isset(1, &s.set), -2);
    EXPECT_EQ(kwfdset_clr(1, &s.set), -2);
    kwfdset_zero(&s.set);
    PlainSet other(0);
    EXPECT_EQ(kwfdset_copy_fdset(&other.set, &s.set), -1);
    EXPECT_EQ(kwfdset_copy_fdset(&s.set, &other.set), -1);
    EXPECT_EQ(kwfdset_copy_fdset(nullptr, &other.set), -1);
    EXPECT_EQ(kwfdset_alloc(0, &s.set), 0);
    EXPECT_EQ(kwfdset_set(1, &s.set), 0);
}

TEST_F(FdsetTest, CopyRules)
{
    PlainSet grown(20000);
    ASSERT_EQ(kwfdset_set(7, &grown.set), 0);
    ASSERT_EQ(kwfdset_set(15000, &grown.set), 0);

    PlainSet small(0);  // may never grow beyond 8192
    // The copy fails because the source's capacity of 20000 exceeds the 8192 that small can reach.
    EXPECT_EQ(kwfdset_copy_fdset(&small.set, &grown.set), -1);

    PlainSet roomy(30000);  // grows to 30000, then takes the source's capacity
    // The target takes the source's capacity, 20000, not its own maximum of 30000.
    ASSERT_EQ(kwfdset_copy_fdset(&roomy.set, &grown.set), 0);
    EXPECT_EQ(roomy.set.capacity, 20000u);
    EXPECT_EQ(kwfdset_isset(7, &roomy.set), 1);
    EXPECT_EQ(kwfdset_isset(15000, &roomy.set), 1);
    EXPECT_EQ(kwfdset_get_maxfd(&roomy.set), 15000);

    // A heap array that is smaller than the source cannot grow again.
    PlainSet bigger(40000);
    ASSERT_EQ(kwfdset_set(39000, &bigger.set), 0);
    // roomy has already grown once, so a source of 40000 is refused.
    EXPECT_EQ(kwfdset_copy_fdset(&roomy.set, &bigger.set), -1);

    // Copying an inline set into a grown one keeps the grown array behind the smaller capacity.
    PlainSet plain(0);
    ASSERT_EQ(kwfdset_set(9, &plain.set), 0);
    // The capacity drops to 8192 and bit 7 from the earlier copy is gone; 9000 is now refused,
    // although the heap array behind it is larger.
    ASSERT_EQ(kwfdset_copy_fdset(&roomy.set, &plain.set), 0);
    EXPECT_EQ(roomy.set.capacity, 8192u);
    EXPECT_EQ(kwfdset_isset(9, &roomy.set), 1);
    EXPECT_EQ(kwfdset_isset(7, &roomy.set), 0);
    EXPECT_EQ(kwfdset_set(9000, &roomy.set), -1);
}

TEST_F(FdsetTest, ObjectInitialisesItselfWithTheCurrentMaximum)
{
    // A fresh object initialises itself on first use: storage exists and no descriptor is set.
    JyFdset fresh;
    EXPECT_NE(fresh.get_fdsetp(), nullptr);
    EXPECT_EQ(fresh.get_maxfd(), -1);

    kwfdset_maxsock_set(20000);
    JyFdset later;
    kwfdset_maxsock_set(8192);  // a set takes the maximum current at its first use
    EXPECT_TRUE(later.set(12000).IsError());
    // earlier is initialised at 8192 and keeps that capacity after the maximum rises.
    JyFdset earlier;
    EXPECT_FALSE(earlier.init().IsError());
    kwfdset_maxsock_set(20000);
    EXPECT_TRUE(earlier.set(12000).IsError());
    EXPECT_FALSE(earlier.init().IsError());  // init takes the maximum again
    EXPECT_FALSE(earlier.set(12000).IsError());
    EXPECT_EQ(JyFdset::maxsock_get(), 20000);
}

TEST_F(FdsetTest, CopiesKeepCapacityAndBits)
{
    kwfdset_maxsock_set(20000);
    JyFdset grown;
    ASSERT_FALSE(grown.set(4).IsError());
    ASSERT_FALSE(grown.set(18000).IsError());
    kwfdset_maxsock_set(8192);

    JyFdset copy(grown);
    EXPECT_EQ(copy.is_set(4), 1);
    EXPECT_EQ(copy.is_set(18000), 1);
    EXPECT_EQ(copy.get_maxfd(), 18000);
    EXPECT_FALSE(copy.set(19999).IsError());  // the copy's capacity is the source's
    EXPECT_TRUE(copy.set(20000).IsError());

    JyFdset assigned;
    ASSERT_FALSE(assigned.set(2).IsError());  // initialised inline: made anew for the copy
    // Assignment replaces the target's bits: 2 is gone and 18000 is set.
    assigned = grown;
    EXPECT_EQ(assigned.is_set(2), 0);
    EXPECT_EQ(assigned.is_set(18000), 1);

    JyFdset& same = assigned;
    // Self-assignment must leave the bits intact.
    assigned = same;
    EXPECT_EQ(assigned.is_set(18000), 1);

    JyFdset never;
    JyFdset fromNever(never);
    assigned = never;  // a never-used source leaves the target not initialised, then usable again
    EXPECT_EQ(assigned.get_maxfd(), -1);
    // 18000 is beyond the current maximum of 8192, so the remade set reports -1.
    EXPECT_EQ(assigned.is_set(18000), -1);  // made anew with the current maximum
    EXPECT_FALSE(assigned.set(3).IsError());
}

// Makes every growth fail by returning null.
void* FailingAllocator(size_t, size_t)
{
    return nullptr;
}

TEST_F(FdsetTest, FailedGrowthLeavesTheSetWithoutStorageUntilInit)
{
    kwfdset_maxsock_set(20000);
    kwfdset_SetAllocatorForTesting(FailingAllocator);
    JyFdset fds;
    // 3 fits the inline bits; growing for 9000 then fails with the set-full message at 8192, and
    // afterwards the set has no storage, so set and clr report a bad pointer and is_set returns
    // -2.
    ASSERT_FALSE(fds.set(3).IsError());
    CJyError err = fds.set(9000);
    EXPECT_TRUE(Mentions(err, "Specified fd set is already full; Set size of 8192")) << err.AsString();
    EXPECT_TRUE(Mentions(fds.set(1), "Bad fdset pointer passed to 'set' routine"));
    EXPECT_TRUE(Mentions(fds.clr(1), "Bad fdset pointer passed to 'clr' routine"));
    EXPECT_EQ(fds.is_set(3), -2);

    kwfdset_SetAllocatorForTesting(nullptr);
    // init with the default allocator restores the storage, and 9000 can then grow the set.
    ASSERT_FALSE(fds.init().IsError());
    EXPECT_FALSE(fds.set(9000).IsError());
}

size_t s_requestedBytes = 0;

// Records the byte count of each growth request, then allocates zeroed memory with calloc.
void* RecordingAllocator(size_t count, size_t size)
{
    s_requestedBytes = count * size;
    return calloc(count, size);
}

// select() copies sets in and back in whole 64-bit words: a set of 20,000 descriptors (625 32-bit
// words) must own 2,504 bytes, not 2,500.
TEST_F(FdsetTest, GrownArrayCoversWhatSelectWritesBack)
{
    kwfdset_SetAllocatorForTesting(RecordingAllocator);
    PlainSet s(20000);
    ASSERT_EQ(kwfdset_set(9000, &s.set), 0);
    // 2500 bytes rounded up to whole 64-bit words is 313 words, which is 2504 bytes.
    EXPECT_EQ(s_requestedBytes, 2504u);
    EXPECT_EQ(s_requestedBytes % 8, 0u);

    // The top descriptor of such a set goes through a real select().
    if (kwtest::RunsUnderUserModeEmulator())
        GTEST_SKIP() << "the 32-bit user-mode emulator cannot select() on descriptors above 1023";
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 20000)
        GTEST_SKIP() << "the hard descriptor limit is below 20000";
    // The soft limit is raised to 20000 so that descriptor 19999 can exist; the old limit is
    // restored at the end.
    rlimit raised = limit;
    raised.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // dup2 places the socket at 19999, the top bit of the set, and the byte written to its peer
    // makes it readable.
    ASSERT_EQ(dup2(pair[0], 19999), 19999);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    kwfdset_zero(&s.set);
    ASSERT_EQ(kwfdset_set(19999, &s.set), 0);
    timeval none = {0, 0};
    // A zero time-out polls once; select must find the one ready descriptor and leave its bit set.
    EXPECT_EQ(select(kwfdset_get_maxfd(&s.set) + 1, kwfdset_get_fdsetp(&s.set), nullptr, nullptr, &none), 1);
    EXPECT_EQ(kwfdset_isset(19999, &s.set), 1);
    close(19999);
    close(pair[0]);
    close(pair[1]);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace jy_fdset_test

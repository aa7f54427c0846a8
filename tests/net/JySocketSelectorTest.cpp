/*
 * Tests of CJySocketSelector over connected AF_UNIX pairs. Sockets are registered for reading,
 * writing or exceptions, Select waits up to a timeval and fills the per-category ready sets, and
 * the tests read those sets afterwards. Registrations persist from one Select to the next until
 * cleared. The fixture keeps a copy of every socket it hands out so that TearDown can close it; a
 * test that closes a descriptor itself clears the matching copy first.
 */
#include "net/JySocketSelector.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "foundation/FXErrorUtil.h"

namespace jy_socket_selector_test {

// Connected socket pairs from the system, wrapped in socket objects; closed at the end.
class SelectorTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Closing through the stored copies releases the descriptors the test used, even when an
        // assertion ended the test early.
        for (CJySocket& s : m_sockets)
            s.Close();
    }

    // Both ends of a new connected pair.
    std::pair<CJySocket, CJySocket> Pair()
    {
        int fds[2];
        // EXPECT, not ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void, and Pair returns the sockets.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        CJySocket a;
        CJySocket b;
        a.AttachConnectedSocket(fds[0]);
        b.AttachConnectedSocket(fds[1]);
        // Copies go to m_sockets before returning, so TearDown closes both ends whatever the test
        // does with its own copies.
        m_sockets.push_back(a);
        m_sockets.push_back(b);
        return std::make_pair(a, b);
    }

    std::vector<CJySocket> m_sockets;
    // A zero timeval makes Select look once and return at once, so no test here waits on an idle
    // socket.
    const timeval m_noWait = {0, 0};
};

TEST_F(SelectorTest, ZeroTimeoutWithNothingToRead)
{
    auto pair = Pair();
    CJySocketSelector selector;
    selector.SetReadSocket(pair.first);
    bool timedOut = false;
    // Nothing was written to either end, so the single registered socket is not ready and the look
    // ends as a time-out.
    ASSERT_FALSE(selector.Select(&m_noWait, &timedOut).IsError());
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(selector.GetReadSelected().empty());
}

TEST_F(SelectorTest, ReportsReadyRegisteredSockets)
{
    auto quiet = Pair();
    auto busy = Pair();
    // One byte written on busy.second makes busy.first readable; quiet stays empty.
    ASSERT_EQ(write(busy.second.GetDescriptor(), "x", 1), 1);

    CJySocketSelector selector;
    selector.SetReadSocket(quiet.first);
    selector.SetReadSocket(busy.first);
    selector.SetReadSocket(busy.first);  // kept once
    selector.SetWriteSocket(busy.first);
    // quiet.first is watched for exceptions, but nothing urgent is ever sent, so the exception set
    // stays empty.
    selector.SetExceptionSocket(quiet.first);
    // An object without a descriptor changes nothing.
    selector.SetReadSocket(CJySocket());

    bool timedOut = true;
    ASSERT_FALSE(selector.Select(&m_noWait, &timedOut).IsError());
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(selector.GetReadSelected(), JySocketSet{busy.first});
    EXPECT_EQ(selector.GetWriteSelected(), JySocketSet{busy.first});
    EXPECT_TRUE(selector.GetExceptionSelected().empty());

    // Registrations persist; clearing one category leaves the others.
    selector.ClearAllWriteSockets();
    // The byte on busy.first was never read, so it is still reported readable once the write
    // registrations are gone.
    ASSERT_FALSE(selector.Select(&m_noWait, &timedOut).IsError());
    EXPECT_EQ(selector.GetReadSelected(), JySocketSet{busy.first});
    EXPECT_TRUE(selector.GetWriteSelected().empty());

    selector.ClearReadSocket(busy.first);
    ASSERT_FALSE(selector.Select(&m_noWait, &timedOut).IsError());
    // Only quiet.first is left registered, for reading and for exceptions, and it is ready for
    // neither, so the look times out.
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(selector.GetReadSelected().empty());
}

TEST_F(SelectorTest, ClearingTheHighestUsesTheNextHighest)
{
    auto low = Pair();
    auto high = Pair();
    // The test relies on the second pair having the larger descriptor number; the assertion checks
    // that instead of assuming it.
    ASSERT_LT(low.first.GetDescriptor(), high.second.GetDescriptor());
    CJySocketSelector selector;
    selector.SetWriteSocket(low.first);
    selector.SetReadSocket(high.second);
    EXPECT_EQ(selector.HighestDescriptorForTesting(), high.second.GetDescriptor());

    selector.ClearReadSocket(high.second);
    bool timedOut = true;
    ASSERT_FALSE(selector.Select(&m_noWait, &timedOut).IsError());
    // With high.second cleared, low.first is the only registration left, so it is the new highest.
    EXPECT_EQ(selector.HighestDescriptorForTesting(), low.first.GetDescriptor());
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(selector.GetWriteSelected(), JySocketSet{low.first});

    selector.ClearAll();
    // With nothing registered the highest descriptor goes back to 0.
    EXPECT_EQ(selector.HighestDescriptorForTesting(), 0);
}

TEST_F(SelectorTest, NothingRegisteredWaitsForTheTimeout)
{
    CJySocketSelector selector;
    // 20,000 microseconds is 20 ms: with no registrations Select still waits out the time and
    // reports a time-out, not an error.
    const timeval shortWait = {0, 20000};
    bool timedOut = false;
    ASSERT_FALSE(selector.Select(&shortWait, &timedOut).IsError());
    EXPECT_TRUE(timedOut);
}

TEST_F(SelectorTest, FailedWaitIsAnErrnoError)
{
    auto pair = Pair();
    CJySocketSelector selector;
    selector.SetReadSocket(pair.first);
    // The selector keeps its copy: a descriptor closed elsewhere stays registered.
    int fd = pair.first.GetDescriptor();
    // Closing the raw number bypasses the selector, so the next Select hands it a descriptor that
    // is no longer open.
    close(fd);
    CJyError err = selector.Select(&m_noWait, nullptr);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EBADF)) << err.AsString();
    // The fixture's copy is cleared so that TearDown does not close the number a second time,
    // possibly after it has been reused.
    for (CJySocket& s : m_sockets) {
        if (s.GetDescriptor() == fd)
            s.Clear();
    }
}

TEST_F(SelectorTest, DescriptorBeyondTheSetIsNotRegistered)
{
    auto pair = Pair();
    CJySocket huge;
    // 1 << 20 is 1,048,576.
    huge.AttachConnectedSocket(1 << 20);  // beyond the process-wide maximum of every set
    CJySocketSelector selector;
    selector.SetReadSocket(pair.first);
    selector.SetReadSocket(huge);
    // The huge descriptor was refused, so the highest stays pair.first's.
    EXPECT_EQ(selector.HighestDescriptorForTesting(), pair.first.GetDescriptor());
    bool timedOut = false;
    ASSERT_FALSE(selector.Select(&m_noWait, &timedOut).IsError());
    // Select never looks at the refused descriptor, so there is no EBADF; the idle pair.first
    // simply times out.
    EXPECT_TRUE(timedOut);
}

}  // namespace jy_socket_selector_test

/*
 * Tests the static KwSocket helpers over a connected loopback pair. sendBytes and receiveBytes
 * move whole buffers, and waitingBytes waits up to a time-out and reports how many bytes are
 * queued. The status codes the tests expect are 0 for success, 1 for a bad argument, 2 when the
 * peer closed in order, and 3 for a reset connection or an invalid descriptor. The last case
 * checks the table of socket error names.
 */
#include "base/KwSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/LoopbackPair.h"

namespace kw_socket_test {

// Closes the socket so that the peer sees a reset instead of an orderly end.
void Reset(KWSOCKET& sock)
{
    // Linger on with a zero time makes close send a reset instead of an orderly end.
    linger abort{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(sock);
    sock = -1;
}

const unsigned char* Bytes(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

TEST(KwSocketTest, BadArgumentsGiveOne)
{
    unsigned char buffer[4];
    unsigned long count = 9;
    // Descriptor 5 is never used: argument checks come first, so a null buffer or zero length
    // gives 1 before any socket call.
    EXPECT_EQ(KwSocket::receiveBytes(0, buffer, 4, 0), 1);
    EXPECT_EQ(KwSocket::receiveBytes(5, nullptr, 4, 0), 1);
    EXPECT_EQ(KwSocket::receiveBytes(5, buffer, 0, 0), 1);
    EXPECT_EQ(KwSocket::sendBytes(-1, buffer, 4), 1);
    EXPECT_EQ(KwSocket::sendBytes(5, nullptr, 4), 1);
    EXPECT_EQ(KwSocket::sendBytes(5, buffer, 0), 1);
    EXPECT_EQ(KwSocket::waitingBytes(0, &count, 0, 0), 1);
    EXPECT_EQ(KwSocket::waitingBytes(5, nullptr, 0, 0), 1);
    EXPECT_TRUE(KwSocket::initSockets());
}

TEST(KwSocketTest, SendAndReceiveWholeBuffersAndPeekOnce)
{
    LoopbackPair pair;
    ASSERT_EQ(KwSocket::sendBytes(pair.client, Bytes("hello"), 5), 0);
    unsigned char buffer[16] = {};
    // With MSG_PEEK a single read of the 5 queued bytes is enough, even though 10 were asked for,
    // and the bytes stay queued.
    EXPECT_EQ(KwSocket::receiveBytes(pair.server, buffer, 10, MSG_PEEK), 0) << "one peek, fewer bytes than asked";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "hello");

    ASSERT_EQ(KwSocket::sendBytes(pair.client, Bytes("world"), 5), 0);
    memset(buffer, 0, sizeof(buffer));
    // Without peeking, receiveBytes loops until all 10 bytes have arrived: the peeked "hello" and
    // then "world".
    EXPECT_EQ(KwSocket::receiveBytes(pair.server, buffer, 10, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "helloworld");
}

TEST(KwSocketTest, ReceiveReportsCloseAndReset)
{
    unsigned char buffer[8];
    {
        LoopbackPair pair;
        ASSERT_EQ(KwSocket::sendBytes(pair.client, Bytes("abc"), 3), 0);
        pair.CloseClient();
        // After the queued bytes run out before the buffer is full, the closed peer gives status
        // 2.
        EXPECT_EQ(KwSocket::receiveBytes(pair.server, buffer, 8, 0), 2) << "3 bytes, then the end";
    }
    {
        LoopbackPair pair;
        Reset(pair.client);
        EXPECT_EQ(KwSocket::receiveBytes(pair.server, buffer, 8, 0), 3);
    }
}

TEST(KwSocketTest, WaitingBytesCountsQueuedBytesAndSeesTheEnd)
{
    LoopbackPair pair;
    unsigned long count = 99;
    // Zero time-outs return at once; a time-out is status 0 with a count of 0.
    EXPECT_EQ(KwSocket::waitingBytes(pair.server, &count, 0, 0), 0) << "nothing yet: a time-out";
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(KwSocket::waitingBytes(pair.server, &count, 0, 20000), 0);
    EXPECT_EQ(count, 0U);

    ASSERT_EQ(KwSocket::sendBytes(pair.client, Bytes("12345"), 5), 0);
    EXPECT_EQ(KwSocket::waitingBytes(pair.server, &count, 5, 0), 0);
    EXPECT_EQ(count, 5U);

    unsigned char buffer[5];
    ASSERT_EQ(KwSocket::receiveBytes(pair.server, buffer, 5, 0), 0);
    pair.CloseClient();
    // Once everything is read and the peer has closed, status 2 reports the end, with a count of
    // 0.
    EXPECT_EQ(KwSocket::waitingBytes(pair.server, &count, 5, 0), 2);
    EXPECT_EQ(count, 0U);
}

TEST(KwSocketTest, WaitingBytesTakesDescriptorsBeyondTheSelectLimit)
{
    LoopbackPair pair;
    // 1500 is above the descriptor numbers select can take, so waitingBytes must still wait on
    // such a descriptor and count its bytes.
    int high = dup2(pair.server, 1500);
    if (high < 0)
        GTEST_SKIP() << "the descriptor limit is below 1,501";
    ASSERT_EQ(KwSocket::sendBytes(pair.client, Bytes("xy"), 2), 0);
    unsigned long count = 0;
    EXPECT_EQ(KwSocket::waitingBytes(high, &count, 5, 0), 0);
    EXPECT_EQ(count, 2U);
    close(high);
    EXPECT_EQ(KwSocket::waitingBytes(high, &count, 0, 0), 3) << "a closed descriptor";
}

TEST(KwSocketTest, SocketErrorNames)
{
    EXPECT_STREQ(kwSock_getSocketErrorText(11), "EWOULDBLOCK");
    EXPECT_STREQ(kwSock_getSocketErrorText(104), "ECONNRESET");
    EXPECT_STREQ(kwSock_getSocketErrorText(4), "EINTR");
    EXPECT_STREQ(kwSock_getSocketErrorText(66), "EREMOTE");
    EXPECT_EQ(kwSock_getSocketErrorText(0), nullptr);
    EXPECT_EQ(kwSock_getSocketErrorText(2), nullptr);

    int rows = 0;
    // The table ends with a row whose name is null; the 42 named rows come before it.
    while (socketErrorMessages[rows].name != nullptr)
        ++rows;
    EXPECT_EQ(rows, 42);
    EXPECT_EQ(socketErrorMessages[42].value, 0);
}

}  // namespace kw_socket_test

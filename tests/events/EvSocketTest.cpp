// The event manager's framing over real loopback sockets: what goes out, what a receiver takes,
// refuses and leaves in the stream, the connection set-up's refusal, and the cipher-text test.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "events/EvSocket.h"
#include "events/KwMessage.h"
#include "events/EventFixture.h"

namespace ev_socket_test {

// Each test builds its own socket pair; the fixture adds nothing to EventTest.
class EvSocketTest : public EventTest {};

// Bytes a to z repeating, so a piece read back can be matched to its offset.
std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>('a' + i % 26);
    return bytes;
}

// A raw frame: big-endian type and size, then the body.
std::vector<unsigned char> frame(uint32_t type, uint32_t announced, const std::vector<unsigned char>& body)
{
    std::vector<unsigned char> bytes(8);
    const uint32_t header[2] = {htonl(type), htonl(announced)};
    memcpy(bytes.data(), header, sizeof header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

void sendRaw(const CJySocket& socket, const std::vector<unsigned char>& bytes)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE.
    socket.Send(bytes.data(), static_cast<int>(bytes.size()), MSG_NOSIGNAL, nullptr);
}

// Receives one message into a 16-byte buffer: the kind of its refusal, 0 when it was taken.
int refusal(const CJySocket& socket)
{
    unsigned char buffer[16];
    unsigned long type = 0;
    unsigned long length = sizeof buffer;
    // A fresh EvSocket each time, so getLastErrors reports this receive alone.
    EvSocket receiver;
    if (receiver.receiveMessage(socket, &type, buffer, &length))
        return 0;
    int kind = 0;
    receiver.getLastErrors(&kind, nullptr);
    return kind;
}

TEST_F(EvSocketTest, ALongSendIsCutToTheLargestBody)
{
    CJySocket a, b;
    pair(a, b);
    const std::vector<unsigned char> data = pattern(65600);
    EvSocket sender;
    bool sent = false;
    // The frame can exceed what the socket buffers hold, so the send runs on its own thread while
    // b is drained.
    std::thread writer([&] { sent = sender.sendMessage(a, 20000, data.data(), data.size()); });
    const std::vector<unsigned char> bytes = readRaw(b, 65544);
    writer.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(bytes.size(), 65544u);
    uint32_t header[2];
    memcpy(header, bytes.data(), sizeof header);
    EXPECT_EQ(ntohl(header[0]), 20000u);
    // 65,600 bytes were offered; the header announces 65,536, and 8 + 65,536 = 65,544 bytes arrive
    // in all.
    EXPECT_EQ(ntohl(header[1]), 65536u);
    // A type without a rule goes out as it lies; nothing more than the frame was sent.
    EXPECT_EQ(0, memcmp(bytes.data() + 8, data.data(), 65536));
    EXPECT_EQ(pending(b), 0);
    EXPECT_GT(sender.lastIoTime, 0);
}

TEST_F(EvSocketTest, AnEmptySendIsRefusedByTheReceiver)
{
    ScopedCapturingDebugLog log;
    CJySocket a, b;
    pair(a, b);
    EvSocket sender;
    // The sender accepts a zero-length body; only the receiver rejects the empty frame.
    ASSERT_TRUE(sender.sendMessage(a, 9, "", 0));
    EXPECT_EQ(refusal(b), EvSocket::kErrorConvert);
    const std::string expected = "Invalid MSG_HEADER received from socket [" +
                                 CJySocketDescriptor::AsString(b.GetDescriptor()) + "]";
    EXPECT_TRUE(logged(*log, expected));
}

TEST_F(EvSocketTest, ABodyBeyondTheLimitIsRefusedAfterTheBufferIsFull)
{
    CJySocket a, b;
    pair(a, b);
    // Header and body both say 70,000 bytes, more than the 65,536-byte buffer below.
    const std::vector<unsigned char> raw = frame(9, 70000, pattern(70000));
    std::thread writer([&] { sendRaw(a, raw); });
    std::vector<unsigned char> buffer(65536);
    unsigned long type = 0;
    unsigned long length = buffer.size();
    EvSocket receiver;
    ScopedCapturingDebugLog log;
    EXPECT_FALSE(receiver.receiveMessage(b, &type, buffer.data(), &length));
    int kind = 0;
    receiver.getLastErrors(&kind, nullptr);
    EXPECT_EQ(kind, EvSocket::kErrorRead);
    // The log line shows no more than the start of the foreign body.
    bool found = false;
    for (const CapturedLine& line : log->Lines()) {
        if (line.text.find("exceeds MAX_DATA_BUFFER_SIZE") == std::string::npos)
            continue;
        found = true;
        EXPECT_EQ(line.text.find("MsgBody[" + std::string(reinterpret_cast<const char*>(raw.data()) + 8, 256) + "]"),
                  0u);
    }
    EXPECT_TRUE(found);
    // Exactly the buffer's worth was taken: the rest of the body is still in the stream.
    const std::vector<unsigned char> rest = readRaw(b, 70000 - 65536);
    writer.join();
    ASSERT_EQ(rest.size(), 70000u - 65536u);
    EXPECT_EQ(0, memcmp(rest.data(), raw.data() + 8 + 65536, rest.size()));
}

TEST_F(EvSocketTest, AReceiveReadsNoMoreThanTheBufferHolds)
{
    CJySocket a, b;
    pair(a, b);
    const std::vector<unsigned char> body = pattern(64000);
    const std::vector<unsigned char> raw = frame(20000, 64000, body);
    std::thread writer([&] { sendRaw(a, raw); });
    unsigned char buffer[1040 + 16];
    memset(buffer, 0xEE, sizeof buffer);
    unsigned long type = 0;
    // The buffer has 16 spare bytes set to 0xEE, but the receiver is told it holds 1,040.
    unsigned long length = 1040;
    EvSocket receiver;
    ASSERT_TRUE(receiver.receiveMessage(b, &type, buffer, &length));
    EXPECT_EQ(type, 20000u);
    // length returns the announced 64,000 although only 1,040 bytes were copied; the sentinel
    // after them is untouched.
    EXPECT_EQ(length, 64000u);
    EXPECT_EQ(0, memcmp(buffer, body.data(), 1040));
    EXPECT_EQ(buffer[1040], 0xEE);
    // 64,000 - 1,040 = 62,960 body bytes wait in the stream for the next reader.
    const std::vector<unsigned char> rest = readRaw(b, 62960);
    writer.join();
    ASSERT_EQ(rest.size(), 62960u);
    EXPECT_EQ(0, memcmp(rest.data(), body.data() + 1040, rest.size()));
}

TEST_F(EvSocketTest, TheTypeKeepsItsLow24Bits)
{
    CJySocket a, b;
    pair(a, b);
    MsgEvent event;
    memset(&event, 0, sizeof event);
    event.messageId = 0x12345678;
    event.totalSize = 252;
    EvSocket sender;
    // Bit 24 of the type is set; the receiver reports only the low 24 bits, 9222.
    ASSERT_TRUE(sender.sendMessage(a, 9222 | (1 << 24), &event, 252));
    MsgEvent received;
    unsigned long type = 0;
    unsigned long length = sizeof received;
    EvSocket receiver;
    ASSERT_TRUE(receiver.receiveMessage(b, &type, &received, &length));
    EXPECT_EQ(type, 9222u);
    EXPECT_EQ(length, 252u);
    // Converted on the way out and back.
    EXPECT_EQ(received.messageId, 0x12345678u);
}

// A result-data body from the wire (big-endian) that nests result-data records as deep as
// size bytes allow: each record's one item is the next record, the innermost has no items.
std::vector<unsigned char> nestedResultData(size_t size)
{
    // Outer records are 24 bytes, their last word the size of everything nested inside; the
    // innermost is 16. For size 64: levels = 48 / 24 + 1 = 3, record 0 says 16 + 24 = 40, record 1
    // says 16, and 24 + 24 + 16 = 64.
    const size_t levels = (size - 16) / 24 + 1;
    std::vector<unsigned char> body;
    body.reserve(size);
    for (size_t level = 0; level < levels; ++level) {
        const bool last = level + 1 == levels;
        const uint32_t inner = last ? 0 : static_cast<uint32_t>(16 + 24 * (levels - level - 2));
        const uint32_t words[6] = {htonl(0), htonl(7), htonl(1017), htonl(last ? 0 : 1), htonl(9), htonl(inner)};
        body.insert(body.end(), reinterpret_cast<const unsigned char*>(words),
                    reinterpret_cast<const unsigned char*>(words) + (last ? 16 : 24));
    }
    return body;
}

TEST_F(EvSocketTest, ResultDataNestedBeyondTheLimitIsDiscarded)
{
    CJySocket a, b;
    pair(a, b);
    // The largest body, about 2,600 records deep.
    const std::vector<unsigned char> body = nestedResultData(MAX_DATA_BUFFER_SIZE);
    const std::vector<unsigned char> raw = frame(9, static_cast<uint32_t>(body.size()), body);
    std::thread writer([&] { sendRaw(a, raw); });
    std::vector<unsigned char> buffer(MAX_DATA_BUFFER_SIZE);
    unsigned long type = 0;
    unsigned long length = buffer.size();
    EvSocket receiver;
    ScopedCapturingDebugLog log;
    // The whole body fits the buffer, so the failure is the conversion's, reported as
    // kErrorConvert with the discard line.
    EXPECT_FALSE(receiver.receiveMessage(b, &type, buffer.data(), &length));
    writer.join();
    int kind = 0;
    receiver.getLastErrors(&kind, nullptr);
    EXPECT_EQ(kind, EvSocket::kErrorConvert);
    bool discarded = false;
    for (const CapturedLine& line : log->Lines())
        discarded = discarded || line.text.rfind("netEncodeDecode Failed - DISCARDING MSG [9-", 0) == 0;
    EXPECT_TRUE(discarded);
}

TEST_F(EvSocketTest, AnnouncementsAboveTheLargestBodyAreRefused)
{
    CJySocket a, b;
    pair(a, b);
    sendRaw(a, frame(20000, 70000, pattern(16)));
    // Only 16 body bytes follow, but the announced 70,000 alone is refused with kErrorTooLarge.
    EXPECT_EQ(refusal(b), EvSocket::kErrorTooLarge);
}

TEST_F(EvSocketTest, ReadFailuresAreKind3)
{
    CJySocket a, b;
    pair(a, b);
    // Half a header, then the end.
    sendRaw(a, std::vector<unsigned char>{0, 0});
    a.Shutdown(SHUT_WR);
    // Two header bytes followed by the end of the stream make the read fail.
    EXPECT_EQ(refusal(b), EvSocket::kErrorRead);
}

TEST_F(EvSocketTest, AClosedSocketFailsWithKind5)
{
    ScopedCapturingDebugLog log;
    // A default CJySocket has descriptor -1, which is refused before any read and logged.
    EXPECT_EQ(refusal(CJySocket()), EvSocket::kErrorNoSocket);
    EXPECT_TRUE(logged(*log, "ABORT: Invalid socket -1."));
}

TEST_F(EvSocketTest, ASendToAResetConnectionIsKind2WithItsCode)
{
    CJySocket a, b;
    pair(a, b);
    closeNow(b, true);
    EvSocket sender;
    bool sent = true;
    // The reset may need a moment to arrive; the first failing send reports it.
    for (int i = 0; i < 1000 && sent; ++i)
        sent = sender.sendMessage(a, 20000, "x", 1);
    ASSERT_FALSE(sent);
    int kind = 0;
    int code = 0;
    sender.getLastErrors(&kind, &code);
    EXPECT_EQ(kind, EvSocket::kErrorSend);
    // The code is either 10054 or 10053.
    EXPECT_TRUE(code == 10054 || code == 10053) << code;
    // Sending on into the broken pipe raises no SIGPIPE: the test process lives on.
    EXPECT_FALSE(sender.sendMessage(a, 20000, "x", 1));
    // sendWithoutSelect fails on the broken connection as well.
    EXPECT_FALSE(sender.sendWithoutSelect(a, 20000, "x", 1));
}

TEST_F(EvSocketTest, AntiChatterRefusesTheServerConnectionAtOnce)
{
    ScopedCapturingDebugLog log(5);
    // With nChatterFlag at 1, doConnect fails with kErrorConnect and logs, and the CJySocket is
    // left without a descriptor.
    put("Session", "nChatterFlag", "1");
    EvSocket socket;
    CJySocket connection;
    EXPECT_FALSE(socket.doConnect(&connection, "127.0.0.1*server1*8400*8402", "EvHubS", 0));
    int kind = 0;
    socket.getLastErrors(&kind, nullptr);
    EXPECT_EQ(kind, EvSocket::kErrorConnect);
    EXPECT_EQ(connection.GetDescriptor(), -1);
    EXPECT_TRUE(logged(*log, "Failing EvHubS connection as this client is not yet docked"));
}

TEST_F(EvSocketTest, UnknownServicesAreNotConnected)
{
    EvSocket socket;
    CJySocket connection;
    // A service name setupConnection does not recognize makes it return false without opening a
    // socket.
    EXPECT_FALSE(socket.setupConnection(&connection, "127.0.0.1", "Elsewhere", "app", 7, 0, 0, 0));
    EXPECT_EQ(connection.GetDescriptor(), -1);
}

TEST_F(EvSocketTest, SocketOptionsSetLingeringAndARealReceiveTimeout)
{
    CJySocket a, b;
    pair(a, b);
    a.SetToNonBlocking();
    EvSocket socket;
    // Set on a non-blocking socket, the options still read back as linger on for 1,000 and a
    // 120-second receive timeout.
    socket.setSocketOptions(a);
    struct linger lingering = {};
    int size = sizeof lingering;
    ASSERT_FALSE(a.GetSockOpt(SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lingering), &size).IsError());
    EXPECT_EQ(lingering.l_onoff, 1);
    EXPECT_EQ(lingering.l_linger, 1000);
    struct timeval timeout = {};
    size = sizeof timeout;
    ASSERT_FALSE(a.GetSockOpt(SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &size).IsError());
    EXPECT_EQ(timeout.tv_sec, 120);
}

TEST_F(EvSocketTest, TheLocalPortOfASocket)
{
    CJySocket a, b;
    pair(a, b);
    CJyIPAddr local;
    ASSERT_FALSE(a.GetLocalAddress(local).IsError());
    EXPECT_EQ(getPortForSocketConnection(a), local.GetPortNumber());
    // For an unconnected socket the result equals the port of a default CJyIPAddr.
    EXPECT_EQ(getPortForSocketConnection(CJySocket()), CJyIPAddr().GetPortNumber());
}

TEST_F(EvSocketTest, DecodeDataFollowsTheSetting)
{
    put("EventManager", "EvDecodeData", "0");
    // resetDecodeDataForTesting clears the cached flag so the next EvSocket constructed reads the
    // setting again; with the value "0" the flag ends up true.
    EvSocket::resetDecodeDataForTesting();
    EvSocket first;
    EXPECT_TRUE(EvSocket::decodeData);
    EvSocket::resetDecodeDataForTesting();
    KwRegKey key(true);
    key.open((std::string("Orvanta/") + kInstance + "/EventManager").c_str(), false);
    // With the value deleted, the next construction leaves decodeData false.
    key.delValue("EvDecodeData");
    EvSocket second;
    EXPECT_FALSE(EvSocket::decodeData);
}

struct CipherCase {
    // bytes is the input and expected what hasCipherText must return for it.
    std::vector<unsigned char> bytes;
    bool expected;
};

TEST(HasCipherText, BlocksMustAddUpExactly)
{
    // Each input opens with a big-endian total, then blocks of a big-endian length and that many
    // bytes; in the first case the empty block (4 bytes) and the block holding "abcd" (8 bytes)
    // make exactly 12, while the last case is refused although its one empty block adds up to 4.
    const std::vector<CipherCase> cases = {
        {{0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'}, true},
        {{0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'}, false},
        {{0, 0, 0, 12, 0, 0, 0, 2, 'x', 'y', 0, 0, 0, 2, 'c', 'd'}, true},
        {{0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 'd'}, false},
        // A second length so large that adding it would wrap round.
        {{0, 0, 0, 12, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}, false},
        {{0, 0, 0, 12, 0, 0, 0, 5, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}, false},
        {{0, 0, 0, 4, 0, 0, 0, 0}, false},
    };
    for (const CipherCase& c : cases) {
        // Copied because hasCipherText takes a non-const char pointer.
        std::vector<unsigned char> bytes = c.bytes;
        EXPECT_EQ(hasCipherText(reinterpret_cast<char*>(bytes.data()), bytes.size()), c.expected);
    }
}

}  // namespace ev_socket_test

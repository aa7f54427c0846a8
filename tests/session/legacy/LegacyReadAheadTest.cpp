// The legacy session's reads of whole messages: a message that trickles in a byte at a time or
// arrives with others in one write comes out whole and in order, a message all of which has
// arrived is read in one piece without taking anything of the next one off the socket (another
// session or the caller may be handed the descriptor), a peek still leaves everything in place,
// bytes read ahead never reach a later connection that gets the same descriptor number, and the
// send puts header, body and padding on the wire unchanged.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/legacy/LegacyWireFixture.h"

namespace legacy_read_ahead_test {

using kwtest::LegacyWireFixture;

// A family no converter knows: its bodies travel as they are.
constexpr uint32_t kOpaqueType = 0x77000001;
constexpr uint32_t kPadding = 32;

class LegacyReadAheadTest : public LegacyWireFixture {
protected:
    std::string OpaqueFrame(const std::string& body, bool padded)
    {
        std::string frame = HeaderBytes(kOpaqueType, padded ? KWS_HDR_PADDED : 0, static_cast<uint32_t>(body.size())) +
                            body;
        if (padded)
            frame += std::string(kPadding, '\0');
        return frame;
    }

    std::string ReceiveOpaque(KWSessionDeprecated& session)
    {
        std::vector<char> room(300000);
        kwsDatabuf data = Buffer(room.data(), 0, static_cast<uint32_t>(room.size()));
        uint32_t type = 0;
        uint32_t subsystem = 0;
        int received = 0;
        const int ok = session.receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, &received);
        EXPECT_EQ(1, ok);
        EXPECT_EQ(kOpaqueType, type);
        EXPECT_EQ(1, received);
        return ok == 1 ? std::string(room.data(), data.ulDataLength) : std::string("<failed>");
    }

    // The receiver on m_b, taking bodies of any size, with its padding size.
    void Receiver()
    {
        Connect(false, false);
        lb = Legacy(m_b);
        lb->ulSmallMsgPaddingSizeMember = kPadding;
        lb->bAllowOversizeMember = 1;
    }
};

TEST_F(LegacyReadAheadTest, MessagesTricklingInAByteAtATimeComeOutWhole)
{
    Receiver();
    const std::string large(70000, 'L');
    const std::string wire = OpaqueFrame("first", true) + OpaqueFrame("", false) + OpaqueFrame(large, false);
    int on = 1;
    (void)setsockopt(m_a.GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int fd = m_a.GetDescriptor();
    std::thread writer([fd, wire] {
        for (char byte : wire) {
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                return;
        }
    });
    EXPECT_EQ("first", ReceiveOpaque(*lb));
    EXPECT_EQ("", ReceiveOpaque(*lb));
    EXPECT_EQ(large, ReceiveOpaque(*lb));
    writer.join();
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(LegacyReadAheadTest, SeveralMessagesInOneWriteAreReceivedInOrder)
{
    Receiver();
    const std::string large(20000, 'x');
    const std::vector<std::pair<std::string, bool>> messages = {
        {"one", true}, {"", true}, {large, false}, {"after the large one", true}, {"last", false}};
    std::string wire;
    for (const auto& message : messages)
        wire += OpaqueFrame(message.first, message.second);
    WriteRaw(m_a, wire);
    for (const auto& message : messages)
        EXPECT_EQ(message.first, ReceiveOpaque(*lb));
    EXPECT_TRUE(NothingWaiting(m_b));
    uint32_t waiting = 7;
    ASSERT_EQ(1, lb->checkDataWaiting(&waiting, nullptr, 0));
    EXPECT_EQ(0u, waiting);
}

TEST_F(LegacyReadAheadTest, TheNextMessageStaysInTheSocketForWhoeverHoldsItNext)
{
    Receiver();
    const std::string second = OpaqueFrame("for the next holder", true);
    WriteRaw(m_a, OpaqueFrame("mine", true) + second);
    EXPECT_EQ("mine", ReceiveOpaque(*lb));
    // Another session on the same descriptor reads the second message from the socket.
    std::unique_ptr<KWSessionDeprecated> next = Legacy(m_b);
    next->ulSmallMsgPaddingSizeMember = kPadding;
    EXPECT_EQ("for the next holder", ReceiveOpaque(*next));
    EXPECT_TRUE(NothingWaiting(m_b));
    next->iSocketMember.Clear();
}

TEST_F(LegacyReadAheadTest, APeekLeavesTheWholeMessageForTheReceive)
{
    Receiver();
    WriteRaw(m_a, OpaqueFrame("peeked", true) + OpaqueFrame("then this", false));
    for (const char* body : {"peeked", "then this"}) {
        for (int peek = 0; peek < 2; ++peek) {
            uint32_t type = 0;
            uint32_t subsystem = 0;
            ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0x1, nullptr, nullptr, kwtest::kRawTimeout, nullptr));
            EXPECT_EQ(kOpaqueType, type);
        }
        EXPECT_EQ(body, ReceiveOpaque(*lb));
    }
    EXPECT_TRUE(NothingWaiting(m_b));
}

// How the session lets go of its first connection, and how it then comes to hold the second one
// under the same descriptor number.
struct LetGo {
    const char* what;
    void (*end)(KWSessionDeprecated& session);
    // The staged reply's first stage takes the new descriptor; otherwise its holder puts it into
    // the session, which then cannot tell that the number names another connection.
    bool staged;
};

const LetGo kLetGos[] = {
    {"the session closes its socket by value",
     [](KWSessionDeprecated& session) { EXPECT_EQ(1, session.closeSocket(session.iSocketMember)); }, false},
    {"a send fails and closes the socket",
     [](KWSessionDeprecated& session) {
         KWSessionDeprecatedTestAccess::setSendForTest(&kwtest::SendResetByPeer);
         char body[] = "out";
         kwsDatabuf data{};
         data.pData = body;
         data.ulBufferSize = data.ulDataLength = sizeof body;
         EXPECT_EQ(0, session.sendMessageInt(kOpaqueType, 0x77000000, 0, &data));
         KWSessionDeprecatedTestAccess::setSendForTest(nullptr);
     },
     false},
    {"the holder closes the descriptor and hands the next one to the staged reply",
     [](KWSessionDeprecated& session) {
         session.iSocketMember.Close();
         KWSessionDeprecatedTestAccess::setState(session, KWS_STATE_INIT);
     },
     true},
};

// The first connection's last message is a compressed body shorter than its length prefix,
// padded with a whole message of its own: the receive reads it in one piece, refuses the body
// and leaves the padding read ahead. Whichever way the session lets go of that connection, a new
// connection on the same descriptor number delivers its own message, not those bytes.
TEST_F(LegacyReadAheadTest, AReusedDescriptorNumberSeesOnlyItsOwnConnectionsBytes)
{
    const std::string stale = OpaqueFrame("stale!!!", false);
    ASSERT_EQ(kPadding, stale.size());
    for (const LetGo& letGo : kLetGos) {
        SCOPED_TRACE(letGo.what);
        Receiver();
        const int number = m_b.GetDescriptor();
        WriteRaw(m_a, HeaderBytes(kOpaqueType, KWS_HDR_COMPRESSED | KWS_HDR_PADDED, 2) + "zz" + stale);
        std::vector<char> room(64);
        kwsDatabuf data = Buffer(room.data(), 0, static_cast<uint32_t>(room.size()));
        uint32_t type = 0;
        uint32_t subsystem = 0;
        ASSERT_EQ(0, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
        uint32_t waiting = 0;
        ASSERT_EQ(1, lb->checkDataWaiting(&waiting, nullptr, 0));
        ASSERT_EQ(kPadding, waiting) << "the padding is held read ahead";

        // The next connection, made while the number is still taken; its end then moves there.
        CJySocket peer;
        CJySocket end;
        ASSERT_FALSE(CJySocket::CreateSocketPair(&peer, &end).IsError());
        letGo.end(*lb);
        ASSERT_EQ(-1, lb->iSocketMember.GetDescriptor());
        ASSERT_EQ(-1, fcntl(number, F_GETFD)) << "the first connection's descriptor is closed";
        ASSERT_EQ(number, dup2(end.GetDescriptor(), number));
        end.Close();
        CJySocket reused;
        reused.AttachConnectedSocket(number);
        if (letGo.staged) {
            ASSERT_EQ(1, lb->replyAttachInStages(&reused, nullptr, nullptr));
        } else {
            lb->iSocketMember = reused;
            KWSessionDeprecatedTestAccess::setState(*lb, KWS_STATE_DATAXFER);
        }
        WriteRaw(peer, OpaqueFrame("fresh", false));
        EXPECT_EQ("fresh", ReceiveOpaque(*lb));
        peer.Close();
        DropLegacy(lb, m_b);
        EndPair();
    }
}

TEST_F(LegacyReadAheadTest, APaddedMessageGoesOutWithTheSameBytes)
{
    SetString("Session", "nSmallMsgPaddingSize", "32");
    SetString("Session", "nMinMsgSizeBeforePadding", "1024");
    Connect(false, false);
    la = Legacy(m_a);
    for (const std::string& body : {std::string("small"), std::string(5000, 'b')}) {
        std::string copy = body;
        kwsDatabuf data = Buffer(&copy[0], static_cast<uint32_t>(copy.size()));
        ASSERT_EQ(1, la->sendMessageInt(kOpaqueType, 0x77000000, 0, &data));
        const bool padded = body.size() + 24 <= 1024;
        const std::string wire = ReadRaw(m_b, 24 + body.size() + (padded ? kPadding : 0));
        const kwsHostProtocolHeader header = DecodeHeader(wire.substr(0, 24));
        EXPECT_EQ(padded, (header.flags & KWS_HDR_PADDED) != 0);
        EXPECT_EQ(body, wire.substr(24, body.size()));
        EXPECT_EQ(std::string(padded ? kPadding : 0, '\0'), wire.substr(24 + body.size()));
    }
    EXPECT_TRUE(NothingWaiting(m_b));
}

}  // namespace legacy_read_ahead_test

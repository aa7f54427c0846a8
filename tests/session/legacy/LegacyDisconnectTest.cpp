// The ends of a legacy session on the wire: the orderly disconnect with its reply, a peer that
// asks at the same time, a request that cannot be sent, the primary abort in both forms and its
// reply, the subsystem abort and its reply, the health check of a connection, and the abort a
// live session sends when it is destroyed.
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"
#include "msggen/NNSessionFields.h"
#include "session/legacy/LegacyWireFixture.h"

namespace legacy_disconnect_test {

using kwtest::LegacyWireFixture;

// Builds a status from plain ints, casting to the enum types the struct uses.
kwsStatus Status(int errtype, uint32_t errnum, int close)
{
    kwsStatus status{};
    status.errtype = static_cast<kwsStatusErrorType>(errtype);
    status.errnum = errnum;
    status.close = static_cast<kwsStatusCloseType>(close);
    return status;
}

class LegacyDisconnectTest : public LegacyWireFixture {
protected:
    // Only the near end becomes a legacy session in the given state; the far end stays a raw
    // socket, so tests can read frames or write bytes on it.
    void LegacyToRaw(uint32_t state = KWS_STATE_DATAXFER)
    {
        Connect(false, false);
        la = Legacy(m_a, state);
    }
    // Both ends become legacy sessions, for exchanges where one session answers the other.
    void LegacyPair()
    {
        Connect(false, false);
        la = Legacy(m_a);
        lb = Legacy(m_b);
    }
    static std::string ErrorText(KWSessionDeprecated& session)
    {
        uint32_t code = 0;
        char* text = nullptr;
        session.getLastError(&code, &text);
        // An empty string when no error text is set.
        return text != nullptr ? text : "";
    }
    // True when the peer closed the raw end and sent nothing more.
    static bool ClosedWithoutData(const CJySocket& end)
    {
        char byte = 0;
        return recv(end.GetDescriptor(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    // A failing ASSERT here leaves only this helper, and the calling test goes on.
    static void ExpectStatus(KWSessionDeprecated& session, int errtype, uint32_t errnum, int close)
    {
        kwsStatus status{};
        ASSERT_EQ(1, session.getLastStatus(&status));
        EXPECT_EQ(errtype, static_cast<int>(status.errtype));
        EXPECT_EQ(errnum, static_cast<uint32_t>(status.errnum));
        EXPECT_EQ(close, static_cast<int>(status.close));
    }
};

TEST_F(LegacyDisconnectTest, DisconnectAndItsReplyLeaveBothEndsIdleAndUncounted)
{
    LegacyPair();
    int disconnected = -1;
    // disconnect blocks until the reply arrives, so it runs on its own thread while the other end
    // receives and answers.
    std::thread client([&] { disconnected = la->disconnect(); });
    uint32_t type = 0;
    uint32_t subsystem = 0;
    kwsDatabuf none{};
    const int received = lb->receiveMessageInt(&type, &subsystem, 4, &none, nullptr, kwtest::kRawTimeout, nullptr);
    // The reply is sent only if the disconnect request actually arrived; otherwise the thread
    // would wait for a reply that never comes.
    const int replied = received == 1 && type == KWS_PM_DISCONNECT_REQ ? lb->replyDisconnect() : 0;
    client.join();
    EXPECT_EQ(1, received);
    EXPECT_EQ(KWS_PM_DISCONNECT_REQ, type);
    EXPECT_EQ(1, replied);
    EXPECT_EQ(1, disconnected);
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
    EXPECT_EQ(KWS_STATE_INIT, lb->ulStateMember);
    // The counters are zero after the exchange, so the disconnect messages are not counted.
    EXPECT_EQ(KWS_STATE_CLOSED, lb->ulPreviousStateMember);
    EXPECT_EQ(0u, la->ulMessagesSentMember);
    EXPECT_EQ(0u, la->ulMessagesReceivedMember);
    EXPECT_EQ(0u, lb->ulMessagesSentMember);
}

TEST_F(LegacyDisconnectTest, TypedSessionsEndWithTheTypedDisconnectMessages)
{
    LegacyPair();
    la->bTypedMessagesMember = 1;
    lb->bTypedMessagesMember = 1;
    int disconnected = -1;
    std::thread client([&] { disconnected = la->disconnect(); });
    NNMessageBase* request = nullptr;
    uint32_t type = 0;
    kwsHostProtocolHeader header{};
    int received = 0;
    const int got = lb->receiveObject(request, &type, nullptr, &header, kwtest::kRawTimeout, &received);
    std::unique_ptr<NNMessageBase> owned(request);
    const int replied = got == 1 && type == KWS_PM_DISCONNECT_REQ ? lb->replyDisconnect() : 0;
    client.join();
    ASSERT_EQ(1, got);
    EXPECT_EQ(KWS_PM_DISCONNECT_REQ, type);
    // Both the 0x10 and 0x04 flag bits must be set on a typed disconnect request.
    EXPECT_EQ(0x14u, header.flags & 0x14u);
    ASSERT_NE(nullptr, request);
    EXPECT_NE(0, request->getint64(NNSession::fields::Disconnect::time_slot, NNSession::fields::Disconnect::kTagId,
                                   NNSession::fields::Disconnect::time_id))
        << "the request carries the time";
    EXPECT_EQ(1, replied);
    EXPECT_EQ(1, disconnected);
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
    EXPECT_EQ(KWS_STATE_INIT, lb->ulStateMember);
}

TEST_F(LegacyDisconnectTest, APeerAskingAtTheSameTimeEndsTheSessionWithoutAReceiveLine)
{
    LegacyToRaw();
    // The peer's request is already waiting when disconnect starts, so the session reads a request
    // where it expects a reply.
    WriteRaw(m_b, HeaderBytes(KWS_PM_DISCONNECT_REQ, 4, 0));
    CapturingDebugLog log;
    EXPECT_EQ(0, la->disconnect());
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
    // The session still ends at INIT but reports KWS_SC_UNEXPMSGTYPE, and no receive-failure line
    // is logged.
    EXPECT_EQ(KWS_SC_UNEXPMSGTYPE, LastError(*la));
    EXPECT_EQ(0, CountEntries(log, "receiveMessageInt KWS_PM_DISCONNECT_RSP failed"));
    Frame request = ReadFrame(m_b);
    EXPECT_EQ(KWS_PM_DISCONNECT_REQ, request.header.messageType);
    EXPECT_EQ(4u, request.header.flags);
    EXPECT_TRUE(ClosedWithoutData(m_b)) << "in KWS_STATE_CLOSING the abort sends nothing";
}

TEST_F(LegacyDisconnectTest, AnotherAnswerIsLoggedAndAborts)
{
    LegacyToRaw();
    // An unknown message type stands in for the reply; the session logs the failure and aborts.
    WriteRaw(m_b, HeaderBytes(0x09000501, 0, 0));
    CapturingDebugLog log;
    EXPECT_EQ(0, la->disconnect());
    EXPECT_EQ(1, CountEntries(log, "receiveMessageInt KWS_PM_DISCONNECT_RSP failed. Error=900001d."));
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
}

TEST_F(LegacyDisconnectTest, ARequestThatCannotBeSentAbortsWithTheSendError)
{
    LegacyToRaw();
    // The send hook fails the request as reset by the peer, so the recorded status carries
    // KWS_SC_SSEND.
    KWSessionDeprecatedTestAccess::setSendForTest(&kwtest::SendResetByPeer);
    CapturingDebugLog log;
    EXPECT_EQ(0, la->disconnect());
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
    ExpectStatus(*la, 2, KWS_SC_SSEND, 2);
    EXPECT_EQ(1, CountEntries(log, "sendMessageInt KWS_PM_DISCONNECT_REQ failed. Error=9000012."));
}

TEST_F(LegacyDisconnectTest, OutsideDataTransferADisconnectOnlyCloses)
{
    // In KWS_STATE_CONNECTED no request is sent; disconnect returns 1 and the far end sees only
    // the close.
    LegacyToRaw(KWS_STATE_CONNECTED);
    EXPECT_EQ(1, la->disconnect());
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
    EXPECT_TRUE(ClosedWithoutData(m_b));
}

TEST_F(LegacyDisconnectTest, ReplyDisconnectNeedsAnOpenSession)
{
    // In INIT the reply is refused with KWS_SC_INVSTATE, the error text names the state, and
    // nothing is written.
    LegacyToRaw(KWS_STATE_INIT);
    EXPECT_EQ(0, la->replyDisconnect());
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(*la));
    EXPECT_NE(std::string::npos, ErrorText(*la).find("KWS_STATE_INIT")) << ErrorText(*la);
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(LegacyDisconnectTest, AbortReplyActsOnlyOnAnOpenSessionAndSendsNothing)
{
    LegacyToRaw(KWS_STATE_INIT);
    // In INIT the reply returns 1 yet changes nothing: the state, the socket and an empty status
    // stay.
    const kwsStatus status = Status(2, 0x0900001F, 2);
    EXPECT_EQ(1, la->pabortReply(&status));
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
    EXPECT_NE(-1, la->iSocketMember.GetDescriptor());
    ExpectStatus(*la, 0, 0, 0);

    // In data transfer the same reply closes the socket, records the status, and passes through
    // KWS_STATE_ABORTED to INIT.
    KWSessionDeprecatedTestAccess::setState(*la, KWS_STATE_DATAXFER);
    EXPECT_EQ(1, la->pabortReply(&status));
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
    EXPECT_EQ(KWS_STATE_ABORTED, la->ulPreviousStateMember);
    ExpectStatus(*la, 2, 0x0900001F, 2);
    EXPECT_TRUE(ClosedWithoutData(m_b));
}

TEST_F(LegacyDisconnectTest, AnAbortWithoutStatusSendsTheLastError)
{
    LegacyToRaw();
    // With a null status, the abort body is three words in network order: errtype 2, the last
    // error, and close 2; the same status is recorded locally.
    la->setLastError(KWS_SC_TIMEOUT);
    EXPECT_EQ(1, la->pabortConnection(nullptr));
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(KWS_PM_PABORT_REQ, frame.header.messageType);
    EXPECT_EQ(0u, frame.header.subsystem);
    EXPECT_EQ(4u, frame.header.flags);
    EXPECT_EQ("00 00 00 02 09 00 00 1F 00 00 00 02", Hex(frame.body));
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
    ExpectStatus(*la, 2, KWS_SC_TIMEOUT, 2);
    // The abort does not count as a sent message.
    EXPECT_EQ(0u, la->ulMessagesSentMember);

    // Outside the open states nothing is sent.
    DropLegacy(la, m_a);
    m_b.Close();
    m_b.Clear();
    Connect(false, false);
    la = Legacy(m_a, KWS_STATE_CLOSING);
    EXPECT_EQ(1, la->pabortConnection(nullptr));
    EXPECT_TRUE(ClosedWithoutData(m_b));
}

TEST_F(LegacyDisconnectTest, ATypedSessionAbortsWithAPAbortRequest)
{
    LegacyToRaw();
    la->bTypedMessagesMember = 1;
    la->eXmlDataFormatMember = 2;
    const kwsStatus status = Status(2, 0x09000012, 2);
    EXPECT_EQ(1, la->pabortConnection(&status));
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(KWS_PM_PABORT_REQ, frame.header.messageType);
    // The typed abort sets 0x10 and 0x8000 besides the plain flag 4, and its body is a
    // binary-encoded object with a nested status.
    EXPECT_EQ(0x10u | 0x8000u | 4u, frame.header.flags);
    BinaryBuffer body;
    body.SetReadBuffer(frame.body.data(), static_cast<unsigned>(frame.body.size()), true);
    std::unique_ptr<NNMessageBase> notice(XMLDecoder().UnserializeBinary(body));
    ASSERT_NE(nullptr, notice);
    namespace P = NNSession::fields::PAbortRequest;
    namespace S = NNSession::fields::Status;
    NNMessageBase* carried = notice->getObject(P::status_field, P::status_slot, P::kTagId, P::status_id);
    ASSERT_NE(nullptr, carried);
    EXPECT_EQ(2, carried->getint64(S::errtype_slot, S::kTagId, S::errtype_id));
    EXPECT_EQ(0x09000012, carried->getint64(S::errnum_slot, S::kTagId, S::errnum_id));
    EXPECT_EQ(2, carried->getint64(S::close_slot, S::kTagId, S::close_id));
}

TEST_F(LegacyDisconnectTest, SubsystemAbortCheckItsArgumentsAndWaitsForTheReply)
{
    LegacyPair();
    // Errtype 3 gives KWS_SC_INVARGUMENT, a null status or a zero subsystem gives
    // KWS_SC_MISSARGUMENT, and none of the three sends anything.
    const kwsStatus wrong = Status(3, 5, 0);
    EXPECT_EQ(0, la->sabortConnection(&wrong, 0x4B000000));
    EXPECT_EQ(KWS_SC_INVARGUMENT, LastError(*la));
    EXPECT_EQ(0, la->sabortConnection(nullptr, 0x4B000000));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(*la));
    const kwsStatus good = Status(1, 5, 0);
    EXPECT_EQ(0, la->sabortConnection(&good, 0));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(*la));
    EXPECT_TRUE(NothingWaiting(m_b));

    // The reply is already on its way when the request leaves: the exchange completes in turn.
    EXPECT_EQ(1, lb->sabortReply(0x4B000000, &wrong));
    EXPECT_EQ(KWS_SC_INVARGUMENT, LastError(*lb)) << "recorded, and the reply still goes out";
    EXPECT_EQ(1, la->sabortConnection(&good, 0x4B000000));
    EXPECT_EQ(KWS_STATE_DATAXFER, la->ulStateMember);
    ExpectStatus(*la, 1, 5, 0);
    uint32_t type = 0;
    uint32_t subsystem = 0;
    kwsStatus got{};
    kwsDatabuf room = Buffer(&got, 0, sizeof got);
    ASSERT_EQ(1, lb->receiveMessage(&type, &subsystem, &room, kwtest::kRawTimeout, nullptr));
    EXPECT_EQ(KWS_PM_SABORT_REQ, type);
    EXPECT_EQ(0x4B000000u, subsystem);
    EXPECT_EQ(5u, static_cast<uint32_t>(got.errnum));
    // A subsystem abort leaves both sessions in data transfer.
    EXPECT_EQ(KWS_STATE_DATAXFER, lb->ulStateMember);

    // The reply is refused outside data transfer, and then for a zero subsystem.
    KWSessionDeprecatedTestAccess::setState(*lb, KWS_STATE_CONNECTED);
    EXPECT_EQ(0, lb->sabortReply(0x4B000000, nullptr));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(*lb));
    KWSessionDeprecatedTestAccess::setState(*lb, KWS_STATE_DATAXFER);
    EXPECT_EQ(0, lb->sabortReply(0, nullptr));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(*lb));
}

TEST_F(LegacyDisconnectTest, CheckConnectionTellsAnIdleConnectionFromAClosedOne)
{
    LegacyToRaw();
    // Idle returns 1; waiting data makes a call with the second argument true return 0, while
    // false still returns 1.
    EXPECT_EQ(1, la->checkConnection(0, false));
    WriteRaw(m_b, "x");
    EXPECT_EQ(0, la->checkConnection(0, true)) << "waiting data refuse a caller that wants none";
    EXPECT_EQ(1, la->checkConnection(0, false));
    unsigned char byte = 0;
    // The byte is consumed first, so the next check sees the close and not pending data.
    ASSERT_EQ(1, la->receiveBytes(la->iSocketMember, &byte, 1, 0));
    m_b.Close();
    EXPECT_EQ(0, la->checkConnection(kwtest::kRawTimeout, false));
    // A closed peer gives KWS_SC_SSELECT with no socket errno recorded.
    EXPECT_EQ(KWS_SC_SSELECT, LastError(*la));
    EXPECT_EQ(0u, la->ulLastSocketErrnoMember);

    // Outside the open states the check is refused with KWS_SC_INVSTATE.
    KWSessionDeprecatedTestAccess::setState(*la, KWS_STATE_INIT);
    EXPECT_EQ(0, la->checkConnection(0, false));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(*la));
}

TEST_F(LegacyDisconnectTest, DestroyingAnAttachedSessionSendsTheAbort)
{
    LegacyToRaw();
    // Destroying the attached session sends a primary abort with errtype 2, errnum 0 and close 2,
    // and then closes.
    la.reset();
    m_a.Clear();
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(KWS_PM_PABORT_REQ, frame.header.messageType);
    EXPECT_EQ("00 00 00 02 00 00 00 00 00 00 00 02", Hex(frame.body));
    EXPECT_TRUE(ClosedWithoutData(m_b));
}

}  // namespace legacy_disconnect_test

// The session's message path over its connection's read-ahead buffer: messages that arrive a
// byte at a time or several to one write come out whole and in order, a peek leaves its bytes for
// the receive, bytes read ahead stay with the connection (handed to another session, gone with a
// new socket, a clear or a disconnect), a time-out takes nothing of a header and leaves a connection lost
// in the middle of a message, a health poll of another thread leaves the buffer to the receive,
// the readiness wait keeps its time-outs and the socket's options, a message goes out in one
// write with the same bytes, and a driver reading the descriptor finds every byte the session
// did not receive.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/async/AsyncDriver.h"
#include "drivers/async/Completions.h"
#include "session/CSessionConnectionAsyncSocket.h"
#include "session/SessionPairFixture.h"

namespace read_ahead_test {

using asyncdriver::AsyncDriver;
using asyncdriver::Completion;
using asyncdriver::Completions;
using kwtest::RecallRequest;

// Only guards against a hang: a wait that should end at once and does not is released after
// this long, and the test then fails on what the wait reports.
constexpr int kHangGuardSeconds = 20;

constexpr uint32_t kRawType = 0x2A000001;
constexpr uint32_t kPadding = 32;

class ReadAheadTest : public kwtest::SessionPairFixture {
protected:
    // The frame a session puts on the wire for a raw body, padded when the body is small.
    std::string RawFrame(const std::string& body, bool padded)
    {
        std::string frame = HeaderBytes(kRawType, KWS_HDR_RAW | KWS_HDR_WANTS_SSL | (padded ? KWS_HDR_PADDED : 0),
                                        static_cast<uint32_t>(body.size())) +
                            body;
        if (padded)
            frame += std::string(kPadding, '\0');
        return frame;
    }

    // Writes bytes from the raw end one byte per write, with Nagle off so that each goes out as
    // a segment of its own, on a thread: the session reads while they trickle in.
    static std::thread Trickle(CJySocket& end, const std::string& bytes)
    {
        int on = 1;
        (void)setsockopt(end.GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int fd = end.GetDescriptor();
        return std::thread([fd, bytes] {
            for (char byte : bytes) {
                if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    return;
            }
        });
    }

    static std::string ReceiveRaw(CKwNetwork& session, uint32_t* flags = nullptr)
    {
        unsigned long type = kRawType;
        kwsDatabuf_v2 in;
        kwsHostProtocolHeader header{};
        bool abort = false;
        CJyError error = session.ReceiveXDRMessage(&type, &in, &header, 0, kwtest::kRawTimeout, abort);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        if (flags != nullptr)
            *flags = header.flags;
        return error.IsError() ? std::string("<failed>") : std::string(in.getDataBuffer(), in.getValidLen());
    }

    // b attached, having received one message itself: its connection reads ahead from now on.
    void AttachedAndReading()
    {
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        WriteRaw(m_a, RawFrame("first", false));
        EXPECT_EQ(ReceiveRaw(*b), "first");
    }

    // Runs wait on a thread. When it has not ended after the hang guard, a message is written to
    // release it; the result is what wait reported either way.
    CJyError Released(const std::function<CJyError(bool&)>& wait, bool& timedOut)
    {
        std::packaged_task<CJyError()> task([&] { return wait(timedOut); });
        std::future<CJyError> result = task.get_future();
        std::thread waiter(std::move(task));
        if (result.wait_for(std::chrono::seconds(kHangGuardSeconds)) != std::future_status::ready)
            WriteRaw(m_a, RawFrame("release", false));
        waiter.join();
        return result.get();
    }
};

TEST_F(ReadAheadTest, MessagesTricklingInAByteAtATimeComeOutWhole)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    b->m_paddingSize = kPadding;
    RecallRequest request(90, "/stage/recall-trickle.dxl", "db/note7");
    // The request as a session encodes it, taken from the other direction first.
    kwsDatabuf_v2 out;
    request.Lend(out);
    bool abort = false;
    ASSERT_FALSE(b->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, kwtest::kRawTimeout, abort).IsError());
    const Frame sent = ReadFrame(m_a);
    const std::string recall = HeaderBytes(DMR_GENERIC_RECALL_REQ, sent.header.flags, sent.header.netLen) + sent.body;
    const std::string large(100000, 'L');

    std::thread writer = Trickle(m_a, recall + RawFrame("small", true) + RawFrame(large, false));
    unsigned long type = DMR_GENERIC_RECALL_REQ;
    kwsDatabuf_v2 in;
    CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    const DMRGenericRecallReq* decoded = reinterpret_cast<const DMRGenericRecallReq*>(in.getDataBuffer());
    EXPECT_EQ(decoded->appType, 90);
    EXPECT_STREQ(decoded->dstFileName, "/stage/recall-trickle.dxl");
    EXPECT_STREQ(decoded->metaData, "db/note7");
    EXPECT_FALSE(b->FreeReceivedMessage(static_cast<uint32_t>(type), &in).IsError());
    EXPECT_EQ(ReceiveRaw(*b), "small");
    EXPECT_EQ(ReceiveRaw(*b), large);
    writer.join();
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(ReadAheadTest, SeveralMessagesInOneWriteAreReceivedInOrder)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    b->m_paddingSize = kPadding;
    const std::string large(200000, 'x');
    const std::vector<std::pair<std::string, bool>> messages = {
        {"first", true}, {"", true}, {large, false}, {"after the large one", true}, {"last", false}};
    std::string wire;
    for (const auto& message : messages)
        wire += RawFrame(message.first, message.second);
    std::thread writer([this, wire] { WriteRaw(m_a, wire); });
    for (const auto& message : messages) {
        SCOPED_TRACE(message.first.substr(0, 20));
        uint32_t flags = 0;
        EXPECT_EQ(ReceiveRaw(*b, &flags), message.first);
        EXPECT_EQ((flags & KWS_HDR_PADDED) != 0, message.second);
    }
    writer.join();
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(ReadAheadTest, APeekLeavesTheMessageForTheReceiveThatFollows)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    b->m_paddingSize = kPadding;
    WriteRaw(m_a, RawFrame("one", true) + RawFrame("two", false));
    for (const char* body : {"one", "two"}) {
        unsigned long type = 0;
        kwsHostProtocolHeader header{};
        bool abort = false;
        // Twice: a peek takes nothing.
        for (int peek = 0; peek < 2; ++peek) {
            CJyError error = b->ReceiveXDRMessage(&type, nullptr, &header, 1, kwtest::kRawTimeout, abort);
            ASSERT_FALSE(error.IsError()) << error.AsString();
            EXPECT_EQ(header.messageType, kRawType);
            EXPECT_EQ(header.netLen, std::string(body).size());
        }
        EXPECT_EQ(ReceiveRaw(*b), body);
    }
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
}

TEST_F(ReadAheadTest, UntilAttachedNothingPastTheMessageLeavesTheSocket)
{
    // While a session is being set up, the peer may start another protocol on the same socket
    // right after its message (a TLS channel's opening): those bytes stay in the socket.
    Connect(false, true);
    ASSERT_EQ(b->m_state, CKwNetwork::AUTHENTICATING);
    b->m_paddingSize = kPadding;
    WriteRaw(m_a, RawFrame("process information", true) + "TLS OPENING");
    EXPECT_EQ(ReceiveRaw(*b), "process information");
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    EXPECT_EQ(ReadRaw(m_b, 11), "TLS OPENING");
}

TEST_F(ReadAheadTest, BytesReadAheadMoveWithTheConnectionToAnotherSession)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    WriteRaw(m_a, RawFrame("for the first session", false) + RawFrame("for the second", false));
    EXPECT_EQ(ReceiveRaw(*b), "for the first session");
    ASSERT_GT(Backend(*b).BufferedBytes(), 0);
    // The second message is no longer in the socket, only in the connection's buffer.
    ASSERT_TRUE(NothingWaiting(m_b));
    CKwNetwork taker(*b);
    taker.m_state = CKwNetwork::ATTACHED;
    taker.m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
    taker.m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
    EXPECT_EQ(b->m_backend, nullptr);
    // The readiness check sees the buffered message without waiting on the socket.
    int waiting = 0;
    bool timedOut = false;
    ASSERT_FALSE(taker.CheckDataWaiting(&waiting, 0, timedOut).IsError());
    EXPECT_EQ(waiting, static_cast<int>(RawFrame("for the second", false).size()));
    EXPECT_EQ(ReceiveRaw(taker), "for the second");
}

TEST_F(ReadAheadTest, BytesReadAheadNeverReachALaterConnection)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    WriteRaw(m_a, RawFrame("old one", false) + RawFrame("old two", false));
    EXPECT_EQ(ReceiveRaw(*b), "old one");
    ASSERT_GT(Backend(*b).BufferedBytes(), 0);

    // The back-end adopts a fresh connection: the old bytes are not its messages.
    CJySocket c;
    CJySocket d;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&c, &d).IsError());
    m_b.Close();
    Backend(*b).SetConnectedSocket(d);
    m_b = d;
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    WriteRaw(c, RawFrame("new", false));
    EXPECT_EQ(ReceiveRaw(*b), "new");

    // A clear forgets the socket, and what was read ahead from it goes with it.
    WriteRaw(c, RawFrame("a", false) + RawFrame("b", false));
    EXPECT_EQ(ReceiveRaw(*b), "a");
    ASSERT_GT(Backend(*b).BufferedBytes(), 0);
    Backend(*b).Clear();
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    Backend(*b).SetConnectedSocket(d);

    // A disconnect drops what was read ahead with the connection.
    WriteRaw(c, RawFrame("a", false) + RawFrame("b", false));
    EXPECT_EQ(ReceiveRaw(*b), "a");
    ASSERT_GT(Backend(*b).BufferedBytes(), 0);
    EXPECT_FALSE(Backend(*b).Disconnect().IsError());
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    m_b.Clear();
    c.Close();
}

TEST_F(ReadAheadTest, AHeaderThatTimesOutIsLeftWholeForTheNextReceive)
{
    // Ten bytes of the header, then nothing. A receive that may read ahead takes none of them:
    // they wait whole for the next receive. One that may not holds nothing it did not deliver,
    // so it reads them into place, and its time-out leaves the connection out of step.
    for (bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "read-ahead granted" : "no read-ahead");
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string frame = RawFrame("late body", false);
        WriteRaw(m_a, frame.substr(0, 10));
        char header[24];
        bool timedOut = false;
        int received = -1;
        CJyError error = ahead ? Backend(*b).ReceiveAhead(header, 24, 0x2000, 1, timedOut, &received)
                               : Backend(*b).ReceiveBytes(header, 24, 0x2000, 1, timedOut, &received, nullptr);
        ASSERT_TRUE(error.IsError());
        EXPECT_EQ(timedOut, ahead);
        EXPECT_EQ(received, ahead ? 0 : 10);
        EXPECT_NE(error.AsString().find(ahead ? "Timed out receiving bytes." : "The connection is out of step"),
                  std::string::npos)
            << error.AsString();
        EXPECT_EQ(Backend(*b).BufferedBytes(), ahead ? 10 : 0);
        WriteRaw(m_a, frame.substr(10));
        if (ahead) {
            EXPECT_EQ(ReceiveRaw(*b), "late body");
        } else {
            unsigned long type = kRawType;
            kwsDatabuf_v2 in;
            bool abort = false;
            error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort);
            EXPECT_NE(error.AsString().find("The connection is out of step"), std::string::npos)
                << error.AsString();
        }
        EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
        EndPair();
    }
}

TEST_F(ReadAheadTest, ATimeOutInTheMiddleOfAMessageLeavesTheConnectionLost)
{
    // The header of a message is received and only part of its body comes: what follows in the
    // stream is no longer a header, so the connection is lost from then on, and says so. A rest
    // larger than the buffer, part of which went straight into place, ends the same way.
    const struct {
        const char* name;
        size_t body;
        size_t sent;
    } cases[] = {
        {"body in the buffer", 14, 7},
        {"body straight into place", 100000, 70000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string frame = RawFrame(std::string(c.body, 'b'), false);
        WriteRaw(m_a, RawFrame("complete", false) + frame.substr(0, 24 + c.sent));
        EXPECT_EQ(ReceiveRaw(*b), "complete");
        std::string body(c.body, '\0');
        char header[24];
        bool timedOut = false;
        int received = -1;
        ASSERT_FALSE(Backend(*b).ReceiveBytes(header, 24, 0x2000, 1, timedOut, &received, nullptr).IsError());
        CJyError error = Backend(*b).ReceiveBytes(&body[0], static_cast<int>(c.body), 0x40000, 1, timedOut, &received,
                                                  nullptr);
        ASSERT_TRUE(error.IsError());
        EXPECT_FALSE(timedOut);
        EXPECT_NE(error.AsString().find("Timed out receiving bytes in the middle of a message"), std::string::npos)
            << error.AsString();
        // The lost connection's generic message.
        EXPECT_EQ(b->m_lastEvent.eventMessageId, 0x09000058u);
        // The rest arrives: still nothing reads it as a message.
        WriteRaw(m_a, frame.substr(24 + c.sent));
        int waiting = -1;
        error = Backend(*b).CheckDataWaiting(false, &waiting, 1, timedOut);
        EXPECT_NE(error.AsString().find("The connection is out of step"), std::string::npos) << error.AsString();
        EXPECT_FALSE(timedOut);
        error = Backend(*b).ReceiveBytes(header, 24, 0x2000, 1, timedOut, &received, nullptr);
        EXPECT_NE(error.AsString().find("The connection is out of step"), std::string::npos) << error.AsString();
        EXPECT_FALSE(b->IsConnectionGood());
        EndPair();
    }
}

TEST_F(ReadAheadTest, APeerThatClosesMidMessageIsAShutdownWithTheBytesItSent)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    WriteRaw(m_a, RawFrame("whole", false) + RawFrame("broken off", false).substr(0, 30));
    m_a.Close();
    EXPECT_EQ(ReceiveRaw(*b), "whole");
    char header[24];
    char body[10];
    bool timedOut = false;
    int received = -1;
    ASSERT_FALSE(Backend(*b).ReceiveBytes(header, 24, 0x2000, 5, timedOut, &received, nullptr).IsError());
    CJyError error = Backend(*b).ReceiveBytes(body, 10, 0, 5, timedOut, &received, nullptr);
    ASSERT_TRUE(error.IsError());
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(received, 6);
    EXPECT_NE(error.AsString().find("Socket shutdown detected"), std::string::npos) << error.AsString();
    // A failure in the middle of a message keeps its own error and says the connection is out of
    // step, as every later call finds it.
    EXPECT_NE(error.AsString().find("The connection is out of step"), std::string::npos) << error.AsString();
    error = Backend(*b).CheckInStep();
    EXPECT_NE(error.AsString().find("The connection is out of step: a receive failed in the middle of a message"),
              std::string::npos)
        << error.AsString();
}

TEST_F(ReadAheadTest, AMessageGoesOutWithTheSameBytesWhateverItsSize)
{
    // Small and padded, the usual size, and large enough that the socket takes it in several
    // writes while the peer reads slowly.
    for (size_t length : {size_t(10), size_t(3000), size_t(3u << 20)}) {
        SCOPED_TRACE(length);
        Connect(true, false);
        a->m_paddingSize = kPadding;
        a->m_paddingLimit = 1024;
        // The bytes as given: compression would change them.
        a->m_compressionEnabled = false;
        std::string body(length, '\0');
        for (size_t i = 0; i < length; ++i)
            body[i] = static_cast<char>(i * 7 + 3);
        kwsDatabuf_v2 out;
        out.setExternalBuffer(&body[0], static_cast<uint32_t>(body.size()));
        std::string wire;
        std::thread reader([&] {
            const size_t expected = 24 + length + (length + 24 <= 1024 ? kPadding : 0);
            wire = ReadRaw(m_b, expected);
        });
        bool abort = false;
        CJyError error = a->SendXDRMessage(kRawType, &out, KWS_HDR_RAW, kwtest::kRawTimeout, abort);
        reader.join();
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_TRUE(wire == RawFrame(body, length + 24 <= 1024));
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

TEST_F(ReadAheadTest, TheAsynchronousConnectionLeavesEveryByteToItsDriver)
{
    CJySocket c;
    CJySocket d;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&c, &d).IsError());
    CSessionConnectionAsyncSocket connection(d);
    WriteRaw(c, "twelve bytes");
    // The readiness check peeks; the data calls neither read nor write.
    int waiting = 0;
    bool timedOut = false;
    ASSERT_FALSE(connection.CheckDataWaiting(false, &waiting, 5, timedOut).IsError());
    EXPECT_EQ(waiting, 12);
    char in[12];
    int received = -1;
    ASSERT_FALSE(connection.ReceiveBytes(in, 12, 0, 5, timedOut, &received, nullptr).IsError());
    EXPECT_EQ(received, 0);
    char header[24] = {};
    char body[4] = {};
    const SessionSendPart parts[] = {{header, 24, 0x2000}, {body, 4, 0x40000}};
    ASSERT_FALSE(connection.SendParts(parts, 2, 5, timedOut).IsError());
    EXPECT_TRUE(NothingWaiting(c));
    EXPECT_EQ(connection.BufferedBytes(), 0);
    EXPECT_EQ(ReadRaw(d, 12), "twelve bytes");
    c.Close();
}

TEST_F(ReadAheadTest, AHealthPollOfAnotherThreadLeavesEveryMessageToTheReceive)
{
    // The peer trickles numbered messages seven bytes per write while another thread asks
    // whether the connection is good, as a send does before it writes: every message arrives
    // whole and in order.
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    constexpr int kMessages = 1000;
    std::string wire;
    for (int i = 0; i < kMessages; ++i)
        wire += RawFrame("message " + std::to_string(i), false);
    int on = 1;
    (void)setsockopt(m_a.GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int fd = m_a.GetDescriptor();
    std::thread writer([fd, wire] {
        for (size_t at = 0; at < wire.size(); at += 7) {
            const size_t length = wire.size() - at < 7 ? wire.size() - at : 7;
            if (send(fd, wire.data() + at, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
                return;
            // Paced, so that the receive keeps finding the socket empty and waits in it.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    std::atomic<bool> done(false);
    std::atomic<int> goodAnswers(0);
    std::thread poller([&] {
        while (!done.load()) {
            if (b->IsConnectionGood())
                ++goodAnswers;
        }
    });
    int intact = 0;
    for (int i = 0; i < kMessages; ++i) {
        unsigned long type = kRawType;
        kwsDatabuf_v2 in;
        bool abort = false;
        CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort);
        if (error.IsError()) {
            ADD_FAILURE() << "message " << i << ": " << error.AsString();
            break;
        }
        if (std::string(in.getDataBuffer(), in.getValidLen()) != "message " + std::to_string(i)) {
            ADD_FAILURE() << "message " << i << " came as " << std::string(in.getDataBuffer(), in.getValidLen());
            break;
        }
        ++intact;
    }
    done = true;
    poller.join();
    writer.join();
    EXPECT_EQ(intact, kMessages);
    EXPECT_GT(goodAnswers.load(), 0);
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
}

TEST_F(ReadAheadTest, ATimeOutBelowMinusOneStillPollsOnceTheConnectionReadsAhead)
{
    // Nothing arrives: each wait with time-out -2 ends at once with the time-out.
    AttachedAndReading();
    struct Case {
        const char* name;
        std::function<CJyError(CKwNetwork&, bool&)> wait;
    };
    const std::vector<Case> cases = {
        {"connection",
         [](CKwNetwork& session, bool& timedOut) {
             int waiting = -1;
             return Backend(session).CheckDataWaiting(false, &waiting, -2, timedOut);
         }},
        {"session",
         [](CKwNetwork& session, bool& timedOut) {
             int waiting = -1;
             return session.CheckDataWaiting(&waiting, -2, timedOut);
         }},
        {"message receive",
         [](CKwNetwork& session, bool& timedOut) {
             unsigned long type = kRawType;
             kwsDatabuf_v2 in;
             CJyError error = session.ReceiveXDRMessage(&type, &in, nullptr, 0, -2, timedOut);
             EXPECT_EQ(type, 0u);
             return error;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool timedOut = false;
        CJyError error = Released([&](bool& expired) { return c.wait(*b, expired); }, timedOut);
        ASSERT_TRUE(error.IsError());
        EXPECT_TRUE(timedOut);
        EXPECT_NE(error.AsString().find("Timed out"), std::string::npos) << error.AsString();
    }
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
}

TEST_F(ReadAheadTest, AWaitLeavesTheSocketsReceiveTimeOutAsItFoundIt)
{
    // The descriptor goes to callers and other sessions, whose blocking reads rely on it.
    for (int seconds : {0, 7}) {
        SCOPED_TRACE(seconds);
        AttachedAndReading();
        const timeval found = {seconds, 0};
        ASSERT_EQ(setsockopt(m_b.GetDescriptor(), SOL_SOCKET, SO_RCVTIMEO, &found, sizeof found), 0);
        // A timed wait that data ends, and one that runs out.
        std::thread writer([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            WriteRaw(m_a, RawFrame("late", false));
        });
        EXPECT_EQ(ReceiveRaw(*b), "late");
        writer.join();
        int waiting = 0;
        bool timedOut = false;
        EXPECT_TRUE(b->CheckDataWaiting(&waiting, 1, timedOut).IsError());
        EXPECT_TRUE(timedOut);
        timeval now = {-1, -1};
        socklen_t length = sizeof now;
        ASSERT_EQ(getsockopt(m_b.GetDescriptor(), SOL_SOCKET, SO_RCVTIMEO, &now, &length), 0);
        EXPECT_EQ(now.tv_sec, found.tv_sec);
        EXPECT_EQ(now.tv_usec, 0);
        EndPair();
    }
}

// A driver of the asynchronous mode reads the session's descriptor, as the I/O context's contract
// has it: every byte the session has not received must still be there for it.
class ReadAheadDriverTest : public ReadAheadTest {
protected:
    // Posts a receive of the next message and returns its body as the driver completed it.
    std::string ReceivedByDriver(Completions& completions, int& posted)
    {
        unsigned long expected = kRawType;
        CJyError error = b->ReceiveXDRMessageAsync(&expected, 0, 10);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        if (error.IsError())
            return "<not posted>";
        // The session's clock stands still in these tests: a post the driver does not complete is
        // made to expire, and then completes as timed out.
        if (!completions.Arrived(static_cast<size_t>(++posted), kHangGuardSeconds))
            Advance(60);
        Completion received = completions.Wait(static_cast<size_t>(posted));
        EXPECT_FALSE(received.timedOut);
        EXPECT_FALSE(received.error.IsError()) << received.error.AsString();
        std::string body = "<no body>";
        if (received.body != nullptr) {
            body.assign(received.body->getDataBuffer(), received.body->getValidLen());
            delete received.body;
        }
        return body;
    }
};

TEST_F(ReadAheadDriverTest, ASessionADriverMayMoveReadsNoFurtherThanTheMessageItWasAskedFor)
{
    // Two messages in one write to an attached session whose bytes a driver moves: the
    // synchronous receive of the first leaves the second in the socket, where the driver reads it.
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    Completions completions;
    AsyncDriver driver([&completions](Completion& completion) { completions(completion); });
    driver.Attach(*b, m_b.GetDescriptor());
    WriteRaw(m_a, RawFrame("synchronous", false) + RawFrame("for the driver", false));
    EXPECT_EQ(ReceiveRaw(*b), "synchronous");
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    ASSERT_FALSE(driver.Start().IsError());
    int posted = 0;
    EXPECT_EQ(ReceivedByDriver(completions, posted), "for the driver");
    driver.Stop();
    b->m_ioContext = nullptr;
}

TEST_F(ReadAheadDriverTest, AReceivePostedWhileBytesReadAheadWaitIsRefusedAndTheyStay)
{
    // The session read ahead before a driver took it on: the driver would skip those bytes, so
    // the post is refused with their count and the context is left idle. A synchronous receive
    // takes them; then the driver moves what follows.
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    WriteRaw(m_a, RawFrame("first", false) + RawFrame("read ahead", false));
    EXPECT_EQ(ReceiveRaw(*b), "first");
    const int buffered = Backend(*b).BufferedBytes();
    ASSERT_EQ(buffered, static_cast<int>(RawFrame("read ahead", false).size()));

    Completions completions;
    AsyncDriver driver([&completions](Completion& completion) { completions(completion); });
    IOContext& context = driver.Attach(*b, m_b.GetDescriptor());
    ASSERT_FALSE(driver.Start().IsError());
    unsigned long expected = kRawType;
    CJyError error = b->ReceiveXDRMessageAsync(&expected, 0, 10);
    ASSERT_TRUE(error.IsError());
    EXPECT_NE(error.AsString().find(std::to_string(buffered) +
                                    " bytes that earlier receives read ahead wait in the connection"),
              std::string::npos)
        << error.AsString();
    {
        IOContextHold hold(&context);
        EXPECT_EQ(context.nState, IOContext::IDLE);
    }
    EXPECT_EQ(ReceiveRaw(*b), "read ahead");
    WriteRaw(m_a, RawFrame("from the socket", false));
    int posted = 0;
    EXPECT_EQ(ReceivedByDriver(completions, posted), "from the socket");
    driver.Stop();
    b->m_ioContext = nullptr;
}

}  // namespace read_ahead_test

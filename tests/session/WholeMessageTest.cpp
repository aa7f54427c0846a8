// A message is read whole, or the connection is out of step, on every path: a receive of a body
// that runs out of time waiting for the reader role; the drop of a refused body, which ends by the
// receive's time-out however slowly its peer sends it or its receiver reads it, the connection
// then out of step; a body that cannot be deciphered, received or dropped. A
// disconnect, a clear and a destructor return at once whatever readers are out, a clear leaves the
// socket it forgets alone, and no connection is deleted while a call is inside it. A receive
// posted for a driver ends the read-ahead grant of a receive already waiting.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Emulation.h"
#include "session/FailsOnceCipher.h"
#include "session/KwnSchedulePoints.h"
#include "session/KwnSocketEvents.h"
#include "session/SessionPairFixture.h"

namespace whole_message_test {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRawType = 0x2A000001;
using kwtest::kHangGuardSeconds;
// What "at once" and "within its time-out" allow for, on a busy machine and under the emulator:
// far below what each fault held the call (six times the time-out, the reader's whole time-out,
// for ever).
constexpr double kSlackSeconds = 2.0;

class WholeMessageTest : public kwtest::SessionPairFixture {
protected:
    static std::string RawFrame(const std::string& body)
    {
        return HeaderBytes(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(body.size())) + body;
    }

    // Until connection has a reader out waiting on its socket (the role taken), or the guard.
    static bool AwaitReaderWaiting(CSessionConnectionSocket& connection)
    {
        return AwaitTrue([&] { return connection.ReaderWaitingForTest(); });
    }

    static double SecondsSince(Clock::time_point start)
    {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    static CJyError Receive(CKwNetwork& session, std::string& body, int timeout = kwtest::kRawTimeout)
    {
        return ReceiveBody(session, kRawType, body, timeout);
    }
};

// A message's header was received; before its body's receive has the reader role, another
// thread's readiness check takes it and waits on the silent socket for 6 s. The body's receive,
// with a time-out of 1 s, runs out of time waiting for the role: the header was delivered, so the
// connection is out of step. The body, when it comes, is itself a whole frame of the expected
// type: read as the next message it would be delivered as one the peer never sent.
TEST_F(WholeMessageTest, ABodyWhoseWaitForTheReaderRoleRunsOutLeavesTheConnectionOutOfStep)
{
    // Long enough that the check still holds the role after the body's receive gave up, however
    // busy the machine.
    constexpr int kCheckerSeconds = 6;
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    CSessionConnectionSocket& connection = Backend(*b);
    const std::string late = RawFrame("never sent as a message");
    WriteRaw(m_a, HeaderBytes(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(late.size())));
    char header[24];
    bool timedOut = false;
    int received = 0;
    ASSERT_FALSE(connection.ReceiveAhead(header, 24, 0x2000, 10, timedOut, &received).IsError());
    ASSERT_EQ(received, 24);

    std::promise<CJyError> checked;
    std::thread checker([&] {
        int waiting = 0;
        bool expired = false;
        checked.set_value(connection.CheckDataWaiting(false, &waiting, kCheckerSeconds, expired));
    });
    EXPECT_TRUE(AwaitReaderWaiting(connection));
    std::vector<char> body(late.size());
    CJyError error = connection.ReceiveAhead(body.data(), static_cast<int>(body.size()), 0x40000, 1, timedOut,
                                             &received);
    EXPECT_TRUE(ErrorSays(error, "out of step")) << error.AsString();
    EXPECT_EQ(FXErrorUtil::GetEventMessage(error), static_cast<int>(kwnsock::KWS_SC_LOSTCONNECTION)) << error.AsString();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(received, 0);
    // The check still holds the role: a poll and the next header's receive, which find the role
    // taken, fail as the connection out of step, not as a time-out.
    EXPECT_TRUE(connection.ReaderWaitingForTest());
    int waiting = 0;
    bool expired = false;
    error = connection.CheckDataWaiting(false, &waiting, 0, expired);
    EXPECT_TRUE(ErrorSays(error, "The connection is out of step")) << error.AsString();
    EXPECT_FALSE(expired);
    char next[24];
    error = connection.ReceiveAhead(next, 24, 0x2000, 1, timedOut, &received);
    EXPECT_TRUE(ErrorSays(error, "The connection is out of step")) << error.AsString();
    EXPECT_FALSE(timedOut);
    checker.join();

    WriteRaw(m_a, late);
    std::string delivered;
    error = Receive(*b, delivered, 10);
    EXPECT_TRUE(ErrorSays(error, "The connection is out of step")) << error.AsString();
    EXPECT_EQ(delivered, "");
}

// A message's header came on the connection's socket; before its body's receive, the connection
// adopts a new socket whose peer has a message of its own waiting. The body's receive takes
// nothing from the new socket and fails; the new socket's stream is whole, and its message is the
// next one received.
TEST_F(WholeMessageTest, ABodyWhoseSocketWasReplacedIsNotTakenFromTheNewOne)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    CSessionConnectionSocket& connection = Backend(*b);
    WriteRaw(m_a, HeaderBytes(kRawType, KWS_HDR_RAW, 40));
    char header[24];
    bool timedOut = false;
    int received = 0;
    ASSERT_FALSE(connection.ReceiveAhead(header, 24, 0x2000, 10, timedOut, &received).IsError());

    CJySocket newPeer;
    CJySocket newEnd;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&newPeer, &newEnd).IsError());
    const std::string waiting = RawFrame("the new socket's own");
    WriteRaw(newPeer, waiting);
    AwaitQueued(newEnd, static_cast<int>(waiting.size()));
    connection.SetConnectedSocket(newEnd);
    char body[40];
    CJyError error = connection.ReceiveAhead(body, 40, 0x40000, 10, timedOut, &received);
    EXPECT_TRUE(ErrorSays(error, "The connection's socket was replaced in the middle of a message")) << error.AsString();
    EXPECT_EQ(received, 0);
    EXPECT_EQ(Queued(newEnd), static_cast<int>(waiting.size()));
    std::string delivered;
    error = Receive(*b, delivered, 10);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(delivered, "the new socket's own");
    // The old socket is the test's again.
    m_b.Close();
    newPeer.Close();
}

// A raw body of 64 KiB is refused for the caller's 16-byte buffer and its rest dropped, while the
// peer sends it 8 KiB every 0.8 s. The receive's time-out of 1 s holds for the whole rest: the
// receive ends then, with the connection out of step, instead of waiting a time-out per piece.
TEST_F(WholeMessageTest, TheDropOfARefusedBodyEndsWithinTheReceivesTimeOut)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    const std::string body(64 * 1024, 't');
    const std::string frame = RawFrame(body) + RawFrame("after");
    std::promise<void> stop;
    std::shared_future<void> stopped = stop.get_future().share();
    std::thread peer([&] {
        // The header and the first piece at once, then a piece every 0.8 s.
        size_t sent = 24 + 8192;
        WriteRaw(m_a, frame.substr(0, sent));
        while (sent < frame.size() &&
               stopped.wait_for(std::chrono::milliseconds(800)) == std::future_status::timeout) {
            const size_t piece = frame.size() - sent < 8192 ? frame.size() - sent : 8192;
            WriteRaw(m_a, frame.substr(sent, piece));
            sent += piece;
        }
    });
    std::vector<char> memory(16);
    kwsDatabuf_v2 small;
    small.setExternalBuffer(memory.data(), 16);
    unsigned long type = kRawType;
    bool abort = false;
    const Clock::time_point start = Clock::now();
    CJyError error = b->ReceiveXDRMessage(&type, &small, nullptr, 0, 1, abort);
    const double took = SecondsSince(start);
    stop.set_value();
    peer.join();
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 122u) << error.AsString();
    EXPECT_TRUE(ErrorSays(error, "Not enough space to copy. Supplied: 16, Required: 65536")) << error.AsString();
    EXPECT_TRUE(ErrorSays(error, "out of step")) << error.AsString();
    EXPECT_LT(took, 1 + kSlackSeconds) << "the drop of the refused body held the receive";
    std::string next;
    error = Receive(*b, next, 10);
    EXPECT_TRUE(ErrorSays(error, "The connection is out of step")) << error.AsString();
}

// A receiver slow enough that its drop of a refused body runs out of time between two pieces
// (a busy machine): the schedule point before each piece holds the receiving thread 400 ms.
thread_local bool t_slowDropper = false;
std::atomic<int> g_heldPieces{0};

void HoldEachDropPiece(KwnSchedulePoint point)
{
    if (point != KwnSchedulePoint::DropPiece || !t_slowDropper)
        return;
    ++g_heldPieces;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

// A raw body of 64 KiB, all of it in the socket, is refused for the caller's 16-byte buffer and
// its rest dropped by a receiver held 400 ms before each 8 KiB piece: its time-out of 1 s runs
// out between two pieces it could have read at once. The receive ends there and leaves the
// connection out of step: the next receive fails for that reason and takes nothing, though what
// follows in the socket (8 KiB into the body, at every piece's start) is a whole frame of the
// expected type that would be delivered as a message the peer never sent.
TEST_F(WholeMessageTest, ADropThatRunsOutOfTimeBetweenPiecesLeavesTheConnectionOutOfStep)
{
    Connect(false, true);
    // Not attached: nothing is read ahead, so the socket keeps exactly what the drop left.
    b->m_state = CKwNetwork::AUTHENTICATING;
    std::string body;
    for (int piece = 0; piece < 8; ++piece)
        body += RawFrame("inner frame " + std::to_string(piece) + " " + std::string(8192 - 24 - 14, 'i'));
    ASSERT_EQ(body.size(), 8u * 8192u);
    const std::string frame = RawFrame(body);
    WriteRaw(m_a, frame);
    AwaitQueued(m_b, static_cast<int>(frame.size()));

    g_heldPieces = 0;
    const KwnScheduleHook before = KwnSetScheduleHookForTest(&HoldEachDropPiece);
    t_slowDropper = true;
    std::vector<char> memory(16);
    kwsDatabuf_v2 small;
    small.setExternalBuffer(memory.data(), 16);
    unsigned long type = kRawType;
    bool abort = false;
    CJyError error = b->ReceiveXDRMessage(&type, &small, nullptr, 0, 1, abort);
    t_slowDropper = false;
    KwnSetScheduleHookForTest(before);

    EXPECT_EQ(FXErrorUtil::GetWin32(error), 122u) << error.AsString();
    EXPECT_TRUE(ErrorSays(error, "did not come within the receive's time-out of 1 s: the connection is out of step"))
        << error.AsString();
    // It stopped between two pieces, with pieces left: the rest is in the socket, whole.
    const int held = g_heldPieces.load();
    EXPECT_GE(held, 1);
    EXPECT_LT(held, 8);
    const int left = Queued(m_b);
    EXPECT_EQ(left % 8192, 0) << left;
    EXPECT_GT(left, 0);

    std::string next;
    error = Receive(*b, next, 10);
    EXPECT_TRUE(ErrorSays(error,
                         "The connection is out of step: a receive ran out of time dropping the rest of a message it "
                         "refused"))
        << error.AsString();
    EXPECT_TRUE(next.empty()) << "delivered \"" << next.substr(0, 20) << "...\", " << next.size() << " bytes";
    EXPECT_EQ(Queued(m_b), left);
}

// A reader waits on the connection's socket (a readiness check with a time-out of 4 s, or none);
// the connection's owner forgets the socket (Clear) and then disconnects, or deletes, the
// connection, as the asynchronous driver does with a connection whose socket it keeps. Both
// return at once; the reader fails as one whose socket went, and the socket itself, no longer the
// connection's, was neither shut down nor read.
TEST_F(WholeMessageTest, ADisconnectOrDeleteAfterAClearReturnsWhateverReadersAreOut)
{
    for (const int readerTimeout : {4, -1}) {
        for (const bool destroy : {false, true}) {
            SCOPED_TRACE(std::string(destroy ? "deleted" : "disconnected") + ", the reader's time-out " +
                         std::to_string(readerTimeout));
            CJySocket ours;
            CJySocket peer;
            ASSERT_FALSE(CJySocket::CreateSocketPair(&ours, &peer).IsError());
            auto* connection = new CSessionConnectionSocket(ours);
            std::promise<CJyError> checked;
            std::thread reader([&] {
                int waiting = 0;
                bool expired = false;
                checked.set_value(connection->CheckDataWaiting(false, &waiting, readerTimeout, expired));
            });
            EXPECT_TRUE(AwaitReaderWaiting(*connection));
            connection->Clear();
            const Clock::time_point start = Clock::now();
            std::future<void> closed = std::async(std::launch::async, [&] {
                if (destroy)
                    delete connection;
                else
                    (void)connection->Disconnect();
            });
            const bool prompt = closed.wait_for(std::chrono::duration<double>(kSlackSeconds)) ==
                                std::future_status::ready;
            if (!prompt) {
                // The socket is this test's now: its shutdown is what lets the reader go.
                (void)shutdown(ours.GetDescriptor(), SHUT_RDWR);
            }
            closed.wait();
            const double took = SecondsSince(start);
            reader.join();
            EXPECT_TRUE(prompt) << "still waiting after " << kSlackSeconds << " s; returned at " << took
                                << " s, once the test shut the forgotten socket down";
            CJyError error = checked.get_future().get();
            EXPECT_TRUE(ErrorSays(error, "The connection's socket was closed or replaced while this call waited on it"))
                << error.AsString();
            if (prompt) {
                // Still whole and unread: the peer's bytes arrive, nothing took them.
                WriteRaw(peer, "still ours");
                char bytes[16] = {};
                int timedOut = 0;
                int received = 0;
                EXPECT_FALSE(ours.RecvWithTimeout(bytes, 10, kwtest::kRawTimeout, &timedOut, 0, &received).IsError());
                EXPECT_EQ(std::string(bytes, received > 0 ? static_cast<size_t>(received) : 0), "still ours");
            }
            if (!destroy)
                delete connection;
            ours.Close();
            peer.Close();
        }
    }
}

// The connection's owner deletes it (right after Disconnect, or at once) while readers are inside
// it: one called back from its wait on the socket, one waiting for the reader role. Each still
// formats its failure from the connection's members (the peer's name, the last event): the
// delete waits until they have left, which under the address sanitizer a use of the freed
// connection would show.
TEST_F(WholeMessageTest, NoConnectionIsDeletedWhileACallIsInsideIt)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CJySocket ours;
        CJySocket peer;
        ASSERT_FALSE(CJySocket::CreateSocketPair(&ours, &peer).IsError());
        auto* connection = new CSessionConnectionSocket(ours);
        KwLastMsgContainer lastEvent;
        connection->SetEvMsgContainer(lastEvent);
        std::promise<CJyError> first;
        std::promise<CJyError> second;
        std::thread waiting([&] {
            char header[24];
            bool timedOut = false;
            int received = 0;
            first.set_value(connection->ReceiveBytes(header, 24, 0x2000, kHangGuardSeconds, timedOut, &received,
                                                     nullptr));
        });
        EXPECT_TRUE(AwaitReaderWaiting(*connection));
        std::thread queued([&] {
            char header[24];
            bool timedOut = false;
            int received = 0;
            second.set_value(connection->ReceiveBytes(header, 24, 0x2000, kHangGuardSeconds, timedOut, &received,
                                                      nullptr));
        });
        // Both are inside: one waiting on the socket, one for the role.
        EXPECT_TRUE(AwaitTrue([&] { return connection->CallsInsideForTest() == 2; }));
        if (round % 2 == 0)
            (void)connection->Disconnect();
        delete connection;
        waiting.join();
        queued.join();
        EXPECT_TRUE(first.get_future().get().IsError());
        EXPECT_TRUE(second.get_future().get().IsError());
        peer.Close();
    }
}

// A body whose deciphering fails, received or dropped after the receive refused it (larger than
// the caller's memory): the key stream stopped somewhere inside it, so the next enciphered body,
// well formed, would be deciphered from the wrong place into bytes the peer never sent. The
// connection is out of step instead.
TEST_F(WholeMessageTest, ABodyThatCannotBeDecipheredLeavesTheConnectionOutOfStep)
{
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "a body dropped after a refusal" : "a body received");
        Connect(true, true);
        b->m_state = CKwNetwork::ATTACHED;
        kwtest::FailsOnceCipher* receiving = kwtest::EncipherWithFailsOnce(*a, *b);
        for (const std::string& plain : {std::string(3000, 'f'), std::string("the next one, well formed")})
            ASSERT_FALSE(SendBody(*a, kRawType, plain, 30).IsError());
        receiving->m_failNext = true;
        std::string body;
        CJyError error;
        if (dropped) {
            std::vector<char> memory(100);
            kwsDatabuf_v2 small;
            small.setExternalBuffer(memory.data(), 100);
            unsigned long type = kRawType;
            bool abort = false;
            error = b->ReceiveXDRMessage(&type, &small, nullptr, 0, 30, abort);
            EXPECT_TRUE(ErrorSays(error, "Not enough space to copy")) << error.AsString();
        } else {
            error = Receive(*b, body, 30);
        }
        EXPECT_TRUE(ErrorSays(error, "the library refused the block")) << error.AsString();
        EXPECT_TRUE(ErrorSays(error, "out of step")) << error.AsString();
        error = Receive(*b, body, 30);
        EXPECT_TRUE(ErrorSays(error, "The connection is out of step")) << error.AsString();
        EXPECT_EQ(body, "");
        EndPair();
    }
}

// A synchronous receive's wait starts with the grant to read ahead (attached, no I/O context);
// while it waits, a driver's context comes and a receive is posted. Two messages then arrive: the
// waiting receive still delivers the first to its caller, but takes nothing of the second, which
// stays in the socket for the driver.
TEST_F(WholeMessageTest, APostedReceiveEndsTheGrantOfAReceiveAlreadyWaiting)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    CSessionConnectionSocket& connection = Backend(*b);
    std::promise<CJyError> done;
    std::string delivered;
    std::thread receiver([&] { done.set_value(Receive(*b, delivered, kHangGuardSeconds)); });
    EXPECT_TRUE(AwaitReaderWaiting(connection));
    IOContext context;
    {
        // As a driver installs it; the receive reads it again under the connection lock.
        KwCriticalSectionHold hold(b->m_connLock);
        b->m_ioContext = &context;
    }
    unsigned long expected = 0;
    EXPECT_FALSE(b->ReceiveXDRMessageAsync(&expected, 0, 10).IsError());
    const std::string second = RawFrame("the driver's");
    WriteRaw(m_a, RawFrame("the caller's") + second);
    receiver.join();
    CJyError error = done.get_future().get();
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(delivered, "the caller's");
    EXPECT_EQ(connection.BufferedBytes(), 0);
    EXPECT_EQ(Queued(m_b), static_cast<int>(second.size()));
    KwCriticalSectionHold hold(b->m_connLock);
    b->m_ioContext = nullptr;
}

// A driver read a message's header and hands it to the session without its body whole (a body
// above the session's maximum, which a driver does not read; or fewer bytes than announced): the
// rest is in the stream, so the connection is out of step, and the next receive posted for the
// driver is refused. A refused body handed in whole leaves the stream in step.
TEST_F(WholeMessageTest, ABodyADriverDidNotHandInWholeLeavesTheConnectionOutOfStep)
{
    struct Case {
        const char* name;
        uint32_t netLen;
        uint32_t handedIn;
        const char* text;
        bool outOfStep;
    };
    const Case cases[] = {
        {"above the maximum, not read", 2000, 0, "larger than max size (1000)", true},
        {"above the maximum, read whole", 2000, 2000, "larger than max size (1000)", false},
        {"fewer bytes than announced", 500, 100, "ConstructXDRMessage returned short bytes. Reqd=500, Recd=100",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        b->m_maxMessageSize = 1000;
        kwsHostProtocolHeader header = DecodeHeader(HeaderBytes(kRawType, KWS_HDR_RAW, c.netLen));
        std::string bytes(c.handedIn, 'd');
        unsigned long type = kRawType;
        kwsDatabuf_v2 body;
        CJyError error = b->ConstructXDRMessage(&type, c.handedIn != 0 ? &bytes[0] : nullptr, c.handedIn, header,
                                                &body);
        EXPECT_TRUE(ErrorSays(error, c.text)) << error.AsString();
        EXPECT_EQ(ErrorSays(error, "The connection is out of step"), c.outOfStep) << error.AsString();
        IOContext context;
        {
            KwCriticalSectionHold hold(b->m_connLock);
            b->m_ioContext = &context;
        }
        unsigned long expected = 0;
        error = b->ReceiveXDRMessageAsync(&expected, 0, 10);
        EXPECT_EQ(ErrorSays(error, "The connection is out of step"), c.outOfStep) << error.AsString();
        {
            KwCriticalSectionHold hold(b->m_connLock);
            b->m_ioContext = nullptr;
        }
        EndPair();
    }
}

}  // namespace whole_message_test

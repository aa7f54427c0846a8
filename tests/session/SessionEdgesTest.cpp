// The session around its back-end where another thread or a driver meets it: a driver's body
// that fails to decipher, and one refused that still moves the key stream; a send of one thread
// while another resets the session; a post and a connection's description beside a step that
// deletes the back-end; the members other threads look at without the session's locks (the
// state, the driver's context, the times of the last transfers) and the calls that use the
// back-end outside a transfer, beside a disconnect, a receive and a driver that sets its context.
// The ThreadSanitizer build reports any of those looks that races with a write.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <linux/sockios.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ForkSafety.h"
#include "messages/NNMessageBase.h"
#include "session/FailsOnceCipher.h"
#include "session/KwnSchedulePoints.h"
#include "session/SessionPairFixture.h"

namespace session_edges_test {

constexpr uint32_t kRawType = 0x2A000001;
using kwtest::kHangGuardSeconds;

// Turns handed between a case's threads without ordering their memory: relaxed atomics, which the
// race detector does not count as synchronisation. Whatever the session leaves unordered between
// two threads then shows as a race, however the turns fall.
class Turns {
public:
    void Pass(int turn) { m_turn.store(turn, std::memory_order_relaxed); }
    bool Reached(int turn) const { return m_turn.load(std::memory_order_relaxed) >= turn; }
    // Until turn has come (true), or the hang guard ran out.
    bool Await(int turn) const
    {
        for (int i = 0; i < kHangGuardSeconds * 1000; ++i) {
            if (Reached(turn))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    std::atomic<int> m_turn{0};
};

// One thread held once at one schedule point while the case's whileHeld runs on it.
struct HeldPoint {
    std::atomic<long> thread{0};
    std::atomic<int> point{-1};
    std::atomic<bool> reached{false};
    // Set before the hook is, and read only by the held thread.
    std::function<void()> whileHeld;
};
HeldPoint g_held;

void HoldOnce(KwnSchedulePoint point)
{
    if (static_cast<int>(point) != g_held.point.load(std::memory_order_relaxed) ||
        kwtest::OwnThreadId() != g_held.thread.load(std::memory_order_relaxed) ||
        g_held.reached.exchange(true, std::memory_order_relaxed))
        return;
    g_held.whileHeld();
}

// Holds thread (a thread id, kwtest::OwnThreadId) the first time it reaches point, for as long as
// whileHeld runs, until the scope ends.
class HoldAt {
public:
    HoldAt(KwnSchedulePoint point, long thread, std::function<void()> whileHeld)
    {
        g_held.whileHeld = std::move(whileHeld);
        g_held.reached = false;
        g_held.thread = thread;
        g_held.point = static_cast<int>(point);
        m_before = KwnSetScheduleHookForTest(&HoldOnce);
    }
    ~HoldAt()
    {
        (void)KwnSetScheduleHookForTest(m_before);
        g_held.point = -1;
    }
    bool Reached() const { return g_held.reached.load(); }
    HoldAt(const HoldAt&) = delete;
    HoldAt& operator=(const HoldAt&) = delete;

private:
    KwnScheduleHook m_before;
};

class SessionEdgesTest : public kwtest::SessionPairFixture {
protected:
    static CJyError SendRaw(CKwNetwork& session, const std::string& body, int timeout)
    {
        return SendBody(session, kRawType, body, timeout);
    }

    static CJyError Receive(CKwNetwork& session, std::string& body, int timeout)
    {
        return ReceiveBody(session, kRawType, body, timeout);
    }
};

// A driver hands in a whole body that fails to decipher: the key stream stopped somewhere inside
// it, so the next enciphered body, well formed, would come out as bytes the peer never sent. The
// connection is out of step: the next receive, posted or not, fails so.
TEST_F(SessionEdgesTest, ADriversBodyThatFailsToDecipherLeavesTheConnectionOutOfStep)
{
    Connect(true, true);
    b->m_state = CKwNetwork::ATTACHED;
    kwtest::FailsOnceCipher* receiving = kwtest::EncipherWithFailsOnce(*a, *b);
    ASSERT_FALSE(SendRaw(*a, std::string(3000, 'f'), 30).IsError());
    ASSERT_FALSE(SendRaw(*a, "the next one, well formed", 30).IsError());
    // What a driver read of the first message off b's socket.
    Frame first = ReadFrame(m_b);
    ASSERT_EQ(first.body.size(), 3000u);
    receiving->m_failNext = true;
    unsigned long type = 0;
    kwsDatabuf_v2 body;
    CJyError error = b->ConstructXDRMessage(&type, &first.body[0], first.body.size(), first.header, &body);
    EXPECT_TRUE(ErrorSays(error, "the library refused the block")) << error.AsString();
    EXPECT_TRUE(ErrorSays(error, "The connection is out of step: a driver's receive could not decipher a message's body"))
        << error.AsString();

    IOContext context;
    {
        KwCriticalSectionHold hold(b->m_connLock);
        b->m_ioContext = &context;
    }
    unsigned long expected = 0;
    error = b->ReceiveXDRMessageAsync(&expected, 0, 10);
    EXPECT_TRUE(ErrorSays(error, "The connection is out of step")) << error.AsString();
    {
        KwCriticalSectionHold hold(b->m_connLock);
        b->m_ioContext = nullptr;
    }
    std::string next;
    error = Receive(*b, next, 10);
    EXPECT_TRUE(ErrorSays(error, "The connection is out of step")) << error.AsString();
    EXPECT_EQ(next, "");
}

// A driver hands in a whole enciphered message that the session refuses (a body above its
// maximum, a caller's memory too small for it), then the next one: the refused body was
// deciphered before the refusal, so the key stream is where the sender's is, the connection stays
// in step and the next body comes out as it was sent.
TEST_F(SessionEdgesTest, ADriversRefusedBodyStillMovesTheKeyStream)
{
    const struct {
        const char* name;
        uint32_t maxMessageSize;
        uint32_t callerRoom;
        unsigned code;
        const char* text;
    } cases[] = {
        {"above the maximum", 2000, 0, 774, "size (3000) larger than max size (2000)"},
        {"caller's memory too small", 5000, 100, 122, "Not enough space to copy. Supplied: 100, Required: 3000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(true, true);
        b->m_state = CKwNetwork::ATTACHED;
        (void)kwtest::EncipherWithFailsOnce(*a, *b);
        ASSERT_FALSE(SendRaw(*a, std::string(3000, 'r'), 30).IsError());
        ASSERT_FALSE(SendRaw(*a, "after the refused one", 30).IsError());
        // What a driver read of the two messages off b's socket.
        Frame refused = ReadFrame(m_b);
        Frame next = ReadFrame(m_b);
        b->m_maxMessageSize = c.maxMessageSize;
        std::string room(c.callerRoom, '\0');
        unsigned long type = 0;
        kwsDatabuf_v2 body;
        if (c.callerRoom != 0)
            body.setExternalBuffer(&room[0], c.callerRoom);
        CJyError error = b->ConstructXDRMessage(&type, &refused.body[0], refused.body.size(), refused.header, &body);
        EXPECT_EQ(FXErrorUtil::GetWin32(error), c.code) << error.AsString();
        EXPECT_TRUE(ErrorSays(error, c.text)) << error.AsString();
        EXPECT_FALSE(ErrorSays(error, "out of step")) << error.AsString();
        type = 0;
        kwsDatabuf_v2 delivered;
        error = b->ConstructXDRMessage(&type, &next.body[0], next.body.size(), next.header, &delivered);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(std::string(delivered.getDataBuffer(), delivered.getValidLen()), "after the refused one");
        EndPair();
    }
}

// One thread sends into a peer that reads nothing and has ended its side (the connection no
// longer looks connected); another resets the session meanwhile. The reset deletes the back-end
// only once the send is out of it: the send ends by its own time-out, in memory that is still
// there (the sanitizer build reports any use of freed memory).
TEST_F(SessionEdgesTest, AResetWaitsForASendOfAnotherThread)
{
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    a->m_patched->testMessageSec = 0;
    a->m_patched->idleDisconnectSec = 0;
    // Every byte of the body goes on the wire, as it is.
    a->m_compressionEnabled = false;
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(m_a.GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    ASSERT_EQ(0, setsockopt(m_b.GetDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    ASSERT_EQ(0, shutdown(m_b.GetDescriptor(), SHUT_WR));
    std::promise<CJyError> sent;
    std::thread sender([&] { sent.set_value(SendRaw(*a, std::string(8 << 20, 's'), 3)); });
    // The send is under way: its bytes fill the peer's socket and the send holds the session's
    // connection lock.
    ASSERT_TRUE(AwaitTrue([&] { return Queued(m_b) > 0; }));
    CSessionConnectionBase* held = nullptr;
    if (!a->GetSessionConnTryLock(held).IsError()) {
        (void)a->ReleaseSessionConn();
        ADD_FAILURE() << "the send does not hold the connection lock";
    }
    a->Reset();
    sender.join();
    CJyError error = sent.get_future().get();
    EXPECT_TRUE(ErrorSays(error, "Timed out sending bytes")) << error.AsString();
    EXPECT_EQ(a->m_backend, nullptr);
    EXPECT_EQ(a->m_state, CKwNetwork::INIT);
}

// A post of a driver's step made without the connection lock, while another thread's abort
// deletes the back-end under it: the post waits for the abort and then finds no back-end, instead
// of posting through one that is being deleted.
TEST_F(SessionEdgesTest, APostWaitsForAStepThatDeletesTheBackend)
{
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    IOContext context;
    {
        KwCriticalSectionHold hold(a->m_connLock);
        a->m_ioContext = &context;
    }
    CSessionConnectionBase* backend = nullptr;
    ASSERT_FALSE(a->GetSessionConnLock(backend).IsError());
    std::atomic<long> tid{0};
    std::promise<CJyError> posting;
    std::future<CJyError> posted = posting.get_future();
    std::thread poster([&] {
        tid = static_cast<long>(syscall(SYS_gettid));
        posting.set_value(a->PostReceive(0, KWN_OPMODE_NONE));
    });
    EXPECT_TRUE(AwaitTrue([&] {
        return WaitsOnALock(tid.load()) || posted.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }) && posted.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        << "the post did not wait for the step that holds the connection lock";
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.close = KWS_CLOSE_ABORT;
    bool timedOut = false;
    EXPECT_FALSE(a->AbortConnection(status, 5, timedOut).IsError());
    EXPECT_EQ(a->m_backend, nullptr);
    (void)a->ReleaseSessionConn();
    poster.join();
    CJyError error = posted.get();
    EXPECT_TRUE(ErrorSays(error, "Connection is in invalid state")) << error.AsString();
    KwCriticalSectionHold hold(a->m_connLock);
    a->m_ioContext = nullptr;
}

// The connection's description and IsConnected ask for the back-end only under the back-end lock,
// which every step that deletes the back-end holds. While another thread holds it, neither waits:
// the description names the peer "Unknown" rather than ask a back-end that may be going, and
// IsConnected answers from the state (which a close marks CLOSED first); once the lock is free,
// the description names the peer.
TEST_F(SessionEdgesTest, TheDescriptionAndIsConnectedAskTheBackendOnlyUnderItsLock)
{
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    std::promise<void> release;
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        KwCriticalSectionHold hold(a->m_backendLock);
        holding = true;
        release.get_future().wait();
    });
    ASSERT_TRUE(AwaitTrue([&] { return holding.load(); }));
    EXPECT_NE(a->GetConnectionStr().find("SockIP(Unknown)"), std::string::npos) << a->GetConnectionStr();
    EXPECT_TRUE(a->IsConnected());
    a->m_state = CKwNetwork::CLOSED;
    EXPECT_FALSE(a->IsConnected());
    a->m_state = CKwNetwork::ATTACHED;
    release.set_value();
    holder.join();
    const std::string named = a->GetConnectionStr();
    EXPECT_EQ(named.find("SockIP(Unknown)"), std::string::npos) << named;
    EXPECT_TRUE(a->IsConnected());
}

// A receive, a typed receive and IsConnected start on another thread while a disconnect closes the
// session (held where its back-end shuts the socket, the state CLOSED under the session's locks):
// each looks at the state before any lock, finds the session closed and refuses at once.
TEST_F(SessionEdgesTest, CallsThatStartWhileAnotherThreadClosesTheSessionAreRefused)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    WriteRaw(m_a, HeaderBytes(KWS_PM_DISCONNECT_RSP, KWS_HDR_CONTROL | KWS_HDR_WANTS_SSL, 0));
    Turns turns;
    CJyError received;
    CJyError typed;
    bool connected = true;
    std::thread other([&] {
        if (!turns.Await(1))
            return;
        std::string body;
        received = Receive(*b, body, 5);
        unsigned long type = 0;
        NNMessageBase* message = nullptr;
        bool abort = false;
        typed = b->ReceiveXMLMessage(&type, message, nullptr, 0, 5, abort);
        delete message;
        connected = b->IsConnected();
        turns.Pass(2);
    });
    bool timedOut = false;
    CJyError error;
    {
        HoldAt hold(KwnSchedulePoint::BeforeSocketChange, kwtest::OwnThreadId(), [&] {
            turns.Pass(1);
            EXPECT_TRUE(turns.Await(2)) << "the other thread's calls did not return while the disconnect closed";
        });
        error = b->Disconnect(30, timedOut);
        EXPECT_TRUE(hold.Reached());
    }
    other.join();
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(b->m_backend, nullptr);
    for (const CJyError& refused : {received, typed}) {
        EXPECT_EQ(FXErrorUtil::GetWin32(refused), 774u) << refused.AsString();
        EXPECT_TRUE(ErrorSays(refused, "Bad state [6] for data transfer")) << refused.AsString();
    }
    EXPECT_FALSE(connected);
}

// While a disconnect exchanges its request and response (held with the response's header, under
// the connection lock), another thread asks whether the session is connected, sets the connection's
// parameters and its job id. The first answers at once (still attached); the two that use the
// back-end wait for the disconnect and then find no back-end to use, instead of using one that is
// being deleted.
TEST_F(SessionEdgesTest, CallsThatUseTheBackendOutsideATransferWaitForADisconnect)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    WriteRaw(m_a, HeaderBytes(KWS_PM_DISCONNECT_RSP, KWS_HDR_CONTROL | KWS_HDR_WANTS_SSL, 0));
    Turns turns;
    std::atomic<long> otherThread{0};
    bool connected = false;
    CJyError parameters;
    std::thread other([&] {
        otherThread = kwtest::OwnThreadId();
        if (!turns.Await(1))
            return;
        connected = b->IsConnected();
        turns.Pass(2);
        parameters = b->SetConnectionParams();
        b->setJobId(4242);
        turns.Pass(3);
    });
    ASSERT_TRUE(AwaitTrue([&] { return otherThread.load() != 0; }));
    bool timedOut = false;
    CJyError error;
    {
        HoldAt hold(KwnSchedulePoint::HeaderDelivered, kwtest::OwnThreadId(), [&] {
            turns.Pass(1);
            // The other thread's calls return, or wait on a lock: the disconnect's.
            EXPECT_TRUE(turns.Await(2));
            EXPECT_TRUE(AwaitTrue([&] { return turns.Reached(3) || WaitsOnALock(otherThread.load()); }));
        });
        error = b->Disconnect(30, timedOut);
        EXPECT_TRUE(hold.Reached());
    }
    other.join();
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_TRUE(connected);
    EXPECT_EQ(FXErrorUtil::GetWin32(parameters), 774u) << parameters.AsString();
    EXPECT_TRUE(ErrorSays(parameters, "Not in current state for set-options. Current state is: 6"))
        << parameters.AsString();
    EXPECT_EQ(b->m_jobId, 4242);
    EXPECT_EQ(b->m_backend, nullptr);
}

// A driver sets the session's context, under no lock of the session's, just as a receive of
// another thread has decided its read-ahead grant and waits for the reader role. The receive goes
// on with the grant it decided and delivers the message whole.
TEST_F(SessionEdgesTest, ADriverSetsItsContextWhileAReceiveDecidesItsGrant)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    Turns turns;
    std::atomic<long> receiverThread{0};
    std::promise<void> receiverKnown;
    std::promise<void> held;
    CJyError received;
    std::string delivered;
    IOContext context;
    {
        std::unique_ptr<HoldAt> hold;
        std::thread receiver([&] {
            receiverThread = kwtest::OwnThreadId();
            receiverKnown.set_value();
            held.get_future().wait();
            received = Receive(*b, delivered, 30);
        });
        receiverKnown.get_future().wait();
        hold.reset(new HoldAt(KwnSchedulePoint::BeforeReaderRole, receiverThread.load(), [&] {
            turns.Pass(1);
            EXPECT_TRUE(turns.Await(2));
        }));
        held.set_value();
        EXPECT_TRUE(turns.Await(1));
        b->m_ioContext = &context;
        turns.Pass(2);
        WriteRaw(m_a, HeaderBytes(kRawType, KWS_HDR_RAW, 5) + "whole");
        receiver.join();
        EXPECT_TRUE(hold->Reached());
    }
    ASSERT_FALSE(received.IsError()) << received.AsString();
    EXPECT_EQ(delivered, "whole");
    b->m_ioContext = nullptr;
}

// A posted send checks the connection's idle time before it takes the connection lock, from the
// times of the last transfers that another thread's receive has just stamped. The session was idle
// for an hour until that receive: the send finds it active and is posted, and the connection's
// debug information shows the receive's time.
TEST_F(SessionEdgesTest, APostedSendsIdleCheckSeesAnotherThreadsReceive)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    b->m_patched->idleDisconnectSec = 60;
    const int64_t now = kwtest::SessionClockValue().load();
    b->m_lastSend = static_cast<time_t>(now - 3600);
    b->m_lastReceive = static_cast<time_t>(now - 3600);
    IOContext context;
    b->m_ioContext = &context;
    Turns turns;
    CJyError posted;
    NN_SESSION_DEBUG_INFO info{};
    std::thread sender([&] {
        if (!turns.Await(1))
            return;
        std::string text = "after the receive";
        kwsDatabuf_v2 out;
        out.setExternalBuffer(&text[0], static_cast<uint32_t>(text.size()));
        posted = b->SendXDRMessageAsync(kRawType, &out, KWS_HDR_RAW, 30);
        (void)b->GetConnectionInfo(&info);
    });
    WriteRaw(m_a, HeaderBytes(kRawType, KWS_HDR_RAW, 5) + "stamp");
    std::string delivered;
    CJyError error = Receive(*b, delivered, 30);
    turns.Pass(1);
    sender.join();
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_FALSE(posted.IsError()) << posted.AsString();
    EXPECT_EQ(info.lastReceive, static_cast<uint32_t>(now));
    {
        IOContextHold hold(&context);
        EXPECT_EQ(context.nState, IOContext::POSTED);
        EXPECT_EQ(context.bSend, 1);
    }
    b->m_ioContext = nullptr;
}

}  // namespace session_edges_test

// The session around its back-end where another thread or a driver meets it: a driver's body
// that fails to decipher, and one refused that still moves the key stream; a send of one thread
// while another resets the session; a post and a connection's description beside a step that
// deletes the back-end.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <linux/sockios.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ForkSafety.h"
#include "session/FailsOnceCipher.h"
#include "session/SessionPairFixture.h"

namespace session_edges_test {

constexpr uint32_t kRawType = 0x2A000001;
using kwtest::kHangGuardSeconds;

class SessionEdgesTest : public kwtest::SessionPairFixture {
protected:
    // Whether the thread tid waits on a lock (a futex).
    static bool WaitsOnALock(long tid) { return kwtest::CallOfThread(tid) == kwtest::FutexCallNumber(); }

    static CJyError SendRaw(CKwNetwork& session, const std::string& body, int timeout)
    {
        std::string caller = body;
        kwsDatabuf_v2 out;
        out.setExternalBuffer(&caller[0], static_cast<uint32_t>(caller.size()));
        bool abort = false;
        return session.SendXDRMessage(kRawType, &out, KWS_HDR_RAW, timeout, abort);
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
    auto* sending = new kwtest::FailsOnceCipher();
    auto* receiving = new kwtest::FailsOnceCipher();
    a->m_sendCipher = sending;
    b->m_recvCipher = receiving;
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
        a->m_sendCipher = new kwtest::FailsOnceCipher();
        b->m_recvCipher = new kwtest::FailsOnceCipher();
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

// The connection's description asks the back-end for the peer's address only under the back-end
// lock, which every step that deletes the back-end holds: while another thread holds it, the
// description names the peer "Unknown" at once rather than ask a back-end that may be going, and
// names it once the lock is free.
TEST_F(SessionEdgesTest, TheDescriptionAsksTheBackendOnlyUnderItsLock)
{
    Connect(true, false);
    std::promise<void> release;
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        KwCriticalSectionHold hold(a->m_backendLock);
        holding = true;
        release.get_future().wait();
    });
    ASSERT_TRUE(AwaitTrue([&] { return holding.load(); }));
    EXPECT_NE(a->GetConnectionStr().find("SockIP(Unknown)"), std::string::npos) << a->GetConnectionStr();
    release.set_value();
    holder.join();
    const std::string named = a->GetConnectionStr();
    EXPECT_EQ(named.find("SockIP(Unknown)"), std::string::npos) << named;
}

}  // namespace session_edges_test

// The asynchronous mode against the synchronous one: one session of a loopback pair driven by the
// test driver (tests/drivers/async), the other blocking. What a posted send carries must decode on
// the blocking side exactly as a blocking send would; what the blocking side sends must reach the
// driver's router decoded. Also the posts' bookkeeping in the context and their refusals.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/LeakCheck.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/Kwc.h"
#include "drivers/async/AsyncDriver.h"
#include "drivers/async/Completions.h"
#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCert.h"
#include "session/CSessionConnectionAsyncSocket.h"
#include "session/SessionPairFixture.h"

namespace async_transport_test {

using asyncdriver::AsyncDriver;
using asyncdriver::Completion;
using kwtest::RecallRequest;

namespace F = NNSession::fields;
namespace R = NNSession::fields::RemotePortTypeReq;
namespace C = NNSession::fields::kwsCopyFilesResp;

// Matches one piece of an error's text, so a test can check a message in parts without depending
// on its whole wording.
bool Contains(const CJyError& error, const std::string& text)
{
    return error.AsString().find(text) != std::string::npos;
}

// Installed as the binary encoder in TheTwinsRefusals: it writes nothing and returns 0, and the
// typed send then refuses the message as an empty encoding without posting anything.
int EncodeNothing(NNMessageBase&, BinaryBuffer&, int)
{
    return 0;
}

// Installed as the context buffer allocator to make every allocation for a posted message fail, so
// the send reports Win32 8 and leaves the context idle with no buffer.
char* AllocateNothing(uint32_t)
{
    return nullptr;
}

// a is driven asynchronously over the asynchronous TCP connection, b blocks on the plain one.
class AsyncTransportTest : public kwtest::SessionPairFixture {
protected:
    // Each completion the driver produces goes to m_router, which keeps a running count that tests
    // wait on with Wait(n). The driver is built here but not started; Pair and DrivenAOnRawB
    // decide when it runs.
    void SetUp() override
    {
        kwtest::SessionPairFixture::SetUp();
        m_driver.reset(new AsyncDriver([this](Completion& completion) { m_router(completion); }));
    }
    // The driver goes before the fixture's own tear-down ends the pair it was driving. The
    // allocator is reset here too, so an allocator a test left installed does not carry over into
    // the next test.
    void TearDown() override
    {
        m_driver.reset();
        CKwNetwork::SetContextBufferAllocatorForTest(nullptr);
        kwtest::SessionPairFixture::TearDown();
    }

    // The pair; a's context is installed but the driver not yet started, so that a test sees
    // the posted state before anything moves.
    IOContext& Pair()
    {
        Connect(false, true);
        m_aRaw = false;
        // a wraps the asynchronous connection the driver makes over the m_a socket, while b stays
        // the fixture's blocking session.
        a.reset(new CKwNetwork(m_driver->NewConnection(m_a)));
        // The version and maximum are set as a negotiation would leave them, without running one,
        // so a's posts encode exactly as b expects.
        a->m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
        a->m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
        // Attach returns the context the posts fill in. Because the driver is not started yet, a
        // posted message stays POSTED and can be inspected.
        return m_driver->Attach(*a, m_a.GetDescriptor());
    }
    // Starts the driver's thread. From here on, posted contexts are written, read and completed
    // there.
    void Drive() { ASSERT_FALSE(m_driver->Start().IsError()); }

    // a: an asynchronous connection's session on the running driver, its peer b left raw; a's I/O
    // context.
    IOContext& DrivenAOnRawB()
    {
        // b is left raw, so a test can write bytes onto the wire itself with WriteRaw or close the
        // socket.
        Connect(false, false);
        m_aRaw = false;
        a.reset(new CKwNetwork(m_driver->NewConnection(m_a)));
        a->m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
        IOContext& context = m_driver->Attach(*a, m_a.GetDescriptor());
        // The driver runs at once, so every post in these tests is served as soon as it is made.
        Drive();
        return context;
    }

    // A context that is not idle ignores the next post (see
    // ASecondSendBeforeCompletionIsIgnoredAndTheFirstGoesAlone). Setting it back to IDLE with no
    // deadline lets one test make several posts in a row.
    static void Idle(IOContext& context)
    {
        context.nState = IOContext::IDLE;
        context.tDeadline = 0;
    }

    asyncdriver::Completions m_router;
    std::unique_ptr<AsyncDriver> m_driver;
};

// ---- XDR messages both ways

TEST_F(AsyncTransportTest, APostedRecallRequestDecodesAsTheBlockingSendsAndTheReplyComesBackDecoded)
{
    IOContext& context = Pair();
    RecallRequest request(90, "/stage/recall-01.dxl", "db/note1");
    kwsDatabuf_v2 out;
    request.Lend(out);
    // The last argument is the time-out in seconds.
    // TheTimeOutSetsTheDeadlineAndAnExpiredPostIsReportedTimedOut traces how it becomes nTimeout
    // and tDeadline.
    CJyError error = a->SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &out, 0, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // 40 encoded body bytes behind the header, all in one block.
    EXPECT_EQ(context.nBytes, 24 + 40);
    // The block is sized to exactly the header plus the body, 24 + 40 = 64, with no spare room.
    EXPECT_EQ(context.nBufferLen, 64u);
    EXPECT_EQ(context.bSend, 1);
    EXPECT_EQ(context.nState, IOContext::POSTED);
    EXPECT_EQ(context.ulMsgType, DMR_GENERIC_RECALL_REQ);
    // netLen counts only the body, not the 24 header bytes in front of it.
    EXPECT_EQ(DecodeHeader(std::string(context.pBuffer, 24)).netLen, 40u);
    // The caller keeps its memory: the data block no longer points at it.
    EXPECT_EQ(a->m_backendTransport.data.block, nullptr);
    // Only now does the driver's thread write the posted block to the socket.
    Drive();

    unsigned long type = 0;
    kwsDatabuf_v2 in;
    kwsHostProtocolHeader header{};
    bool abort = false;
    error = b->ReceiveXDRMessage(&type, &in, &header, 0, kwtest::kRawTimeout, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(type, DMR_GENERIC_RECALL_REQ);
    EXPECT_EQ(header.netLen, 40u);
    EXPECT_EQ(header.flags, 0x10000u);
    const DMRGenericRecallReq* decoded = reinterpret_cast<const DMRGenericRecallReq*>(in.getDataBuffer());
    EXPECT_EQ(decoded->appType, 90);
    EXPECT_STREQ(decoded->dstFileName, "/stage/recall-01.dxl");
    EXPECT_STREQ(decoded->metaData, "db/note1");
    // The decoded fields are freed before in goes out of scope, as the blocking receive leaves
    // that job to the caller.
    EXPECT_FALSE(b->FreeReceivedMessage(static_cast<uint32_t>(type), &in).IsError());
    // The send's completion is the first one routed. It arrives after b has read, since the driver
    // had only just started writing.
    Completion sent = m_router.Wait(1);
    EXPECT_TRUE(sent.send);
    EXPECT_FALSE(sent.error.IsError()) << sent.error.AsString();

    // The reply, blocking on b, received through a posted receive on a.
    RecallRequest reply(7, "/stage/answer.dxl", "db/note2");
    kwsDatabuf_v2 back;
    reply.Lend(back);
    // b's message is sent before a posts its receive, so the bytes wait in the socket until the
    // receive is posted.
    ASSERT_FALSE(b->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &back, 0, kwtest::kRawTimeout, abort).IsError());
    unsigned long expected = DMR_GENERIC_RECALL_REQ;
    error = a->ReceiveXDRMessageAsync(&expected, 0, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // The receive's completion is the second one routed.
    Completion received = m_router.Wait(2);
    ASSERT_FALSE(received.error.IsError()) << received.error.AsString();
    EXPECT_FALSE(received.send);
    EXPECT_EQ(received.messageType, DMR_GENERIC_RECALL_REQ);
    ASSERT_NE(received.body, nullptr);
    const DMRGenericRecallReq* got = reinterpret_cast<const DMRGenericRecallReq*>(received.body->getDataBuffer());
    EXPECT_EQ(got->appType, 7);
    EXPECT_STREQ(got->dstFileName, "/stage/answer.dxl");
    EXPECT_STREQ(got->metaData, "db/note2");
    // The completion's body belongs to the receiver: its decoded fields are freed first, then the
    // body object itself is deleted.
    EXPECT_FALSE(a->FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, received.body).IsError());
    delete received.body;
    // Once the post completes, the context is IDLE again and can take the next post.
    EXPECT_EQ(context.nState, IOContext::IDLE);
    EXPECT_TRUE(kwtest::NoLeaksSoFar());
}

TEST_F(AsyncTransportTest, APaddedSendCarriesThePaddingBehindTheBodyInOneBlock)
{
    IOContext& context = Pair();
    for (CKwNetwork* session : {a.get(), b.get()}) {
        // Both sides get the same padding settings, so b expects the 16 padding bytes and reads
        // them off as well.
        session->m_paddingSize = 16;
        session->m_paddingLimit = 1024;
    }
    RecallRequest request(90, "/stage/recall-01.dxl", "db/note1");
    kwsDatabuf_v2 out;
    request.Lend(out);
    ASSERT_FALSE(a->SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &out, 0, 30).IsError());
    // 24 header bytes + 40 body bytes + 16 padding bytes = 80, all posted in one buffer.
    EXPECT_EQ(context.nBytes, 24 + 40 + 16);
    const kwsHostProtocolHeader header = DecodeHeader(std::string(context.pBuffer, 24));
    EXPECT_NE(header.flags & KWS_HDR_PADDED, 0u);
    // The padding is zeros and starts at offset 64, right after the header and the body.
    EXPECT_EQ(std::string(context.pBuffer + 64, 16), std::string(16, '\0'));
    Drive();

    unsigned long type = 0;
    kwsDatabuf_v2 in;
    bool abort = false;
    CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_STREQ(reinterpret_cast<const DMRGenericRecallReq*>(in.getDataBuffer())->metaData, "db/note1");
    EXPECT_FALSE(b->FreeReceivedMessage(static_cast<uint32_t>(type), &in).IsError());
    m_router.Wait(1);
    // b's receive took in the padding too, so no stray bytes are left on b's socket.
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(AsyncTransportTest, ASecondSendBeforeCompletionIsIgnoredAndTheFirstGoesAlone)
{
    IOContext& context = Pair();
    RecallRequest first(1, "/stage/first.dxl", "db/first");
    RecallRequest second(2, "/stage/second-and-longer.dxl", "db/second");
    kwsDatabuf_v2 one;
    kwsDatabuf_v2 two;
    first.Lend(one);
    second.Lend(two);
    ASSERT_FALSE(a->SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &one, 0, 30).IsError());
    const std::string posted(context.pBuffer, static_cast<size_t>(context.nBytes));
    // A post made while the first is still POSTED returns no error but changes nothing. The
    // buffer, the type and the time-out of 30 (not 90) all stay as the first post left them.
    CJyError error = a->SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &two, 0, 90);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(std::string(context.pBuffer, static_cast<size_t>(context.nBytes)), posted);
    EXPECT_EQ(context.ulMsgType, DMR_GENERIC_RECALL_REQ);
    EXPECT_EQ(context.nTimeout, 30);
    Drive();

    unsigned long type = 0;
    kwsDatabuf_v2 in;
    bool abort = false;
    ASSERT_FALSE(b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort).IsError());
    EXPECT_EQ(type, DMR_GENERIC_RECALL_REQ);
    EXPECT_STREQ(reinterpret_cast<const DMRGenericRecallReq*>(in.getDataBuffer())->metaData, "db/first");
    EXPECT_FALSE(b->FreeReceivedMessage(static_cast<uint32_t>(type), &in).IsError());
    m_router.Wait(1);
    // Only the first message went out; the second one never reached the wire.
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(AsyncTransportTest, TheTimeOutSetsTheDeadlineAndAnExpiredPostIsReportedTimedOut)
{
    IOContext& context = Pair();
    const int64_t now = KwnNow();
    const struct {
        int timeout;
        int nTimeout;
        int64_t deadline;
    } cases[] = {{-1, -1, 0}, {0, 0, now}, {45, 45, now + 45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        Idle(context);
        // bTimedOut is set by hand to show that a new send clears the flag.
        context.bTimedOut = 1;
        ASSERT_FALSE(a->SendXDRMessageAsync(KWS_PM_DISCONNECT_REQ, nullptr, 0, c.timeout).IsError());
        EXPECT_EQ(context.nTimeout, c.nTimeout);
        EXPECT_EQ(static_cast<int64_t>(context.tDeadline), c.deadline);
        EXPECT_EQ(context.bTimedOut, 0);
        // Back to idle between the two posts, because a context that is still posted would ignore
        // the receive.
        Idle(context);
        ASSERT_FALSE(a->ReceiveXDRMessageAsync(nullptr, 0, c.timeout).IsError());
        EXPECT_EQ(context.nTimeout, c.nTimeout);
        EXPECT_EQ(static_cast<int64_t>(context.tDeadline), c.deadline);
    }

    // A receive nobody answers, once the clock passes its deadline.
    Idle(context);
    ASSERT_FALSE(a->ReceiveXDRMessageAsync(nullptr, 0, 10).IsError());
    Drive();
    // Advance(11) puts the clock one second past the deadline of now + 10.
    Advance(11);
    Completion expired = m_router.Wait(1);
    EXPECT_TRUE(expired.timedOut);
    EXPECT_TRUE(expired.error.IsError());
    // The expired post sets bTimedOut and drops the context back to IDLE, and the completion
    // carries an error.
    EXPECT_EQ(context.bTimedOut, 1);
    EXPECT_EQ(context.nState, IOContext::IDLE);
}

TEST_F(AsyncTransportTest, AnIdleConnectionIsAbortedButItsDisconnectAndAbortRequestsStillGo)
{
    for (uint32_t type : {KWS_PM_DISCONNECT_REQ, KWS_PM_PABORT_REQ}) {
        SCOPED_TRACE(type);
        IOContext& context = Pair();
        a->m_patched->idleDisconnectSec = 10;
        // The last send counts as now. Advance(11) then makes the connection idle for 11 seconds,
        // above the limit of 10.
        a->m_lastSend = static_cast<time_t>(KwnNow());
        Advance(11);
        kwsStatus notice{};
        kwsDatabuf_v2 body;
        body.setExternalBuffer(reinterpret_cast<char*>(&notice), sizeof notice);
        // Only the abort request carries a body, here a zeroed status. The disconnect request is
        // posted with none.
        CJyError error = a->SendXDRMessageAsync(type, type == KWS_PM_PABORT_REQ ? &body : nullptr, 0, 30);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(context.nState, IOContext::POSTED);
        EXPECT_EQ(context.ulMsgType, type);
        // Each message type gets a fresh pair, because the previous one is left POSTED.
        EndPair();
    }

    IOContext& context = Pair();
    a->m_patched->idleDisconnectSec = 10;
    a->m_lastSend = static_cast<time_t>(KwnNow());
    // The idle time is 12 seconds against the limit of 10, and both numbers appear in the error
    // text below.
    Advance(12);
    RecallRequest request(90, "/stage/recall-01.dxl", "db/note1");
    kwsDatabuf_v2 out;
    request.Lend(out);
    CJyError error = a->SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &out, 0, 30);
    EXPECT_TRUE(Contains(error, "Tried to use inactive socket after [12] seconds. Session/Idle_Disconnect_sec set to "
                                "[10]"))
        << error.AsString();
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774);
    EXPECT_EQ(context.nState, IOContext::IDLE);
    // A refused send of an ordinary message on an idle connection also moves the session to
    // CLOSED.
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
}

TEST_F(AsyncTransportTest, ReceivePostsAndTheirRefusals)
{
    IOContext& context = Pair();
    unsigned long expected = DMR_GENERIC_RECALL_RESP;
    // Non-zero leftovers show that a receive post resets nBytes and nProgress to 0.
    context.nProgress = 99;
    context.nBytes = 77;
    ASSERT_FALSE(a->ReceiveXDRMessageAsync(&expected, 0, 20).IsError());
    EXPECT_EQ(context.nState, IOContext::POSTED);
    EXPECT_EQ(context.bSend, 0);
    EXPECT_EQ(context.nBytes, 0);
    EXPECT_EQ(context.nProgress, 0u);
    EXPECT_EQ(context.ulMsgType, DMR_GENERIC_RECALL_RESP);
    // Saved so the repeat receive below can be shown to keep the same deadline.
    const time_t deadline = context.tDeadline;

    // A second receive changes nothing, not even the time-out.
    Advance(3);
    unsigned long other = DMR_GENERIC_RECALL_REQ;
    ASSERT_FALSE(a->ReceiveXDRMessageAsync(&other, 0, 90).IsError());
    EXPECT_EQ(context.nTimeout, 20);
    EXPECT_EQ(context.tDeadline, deadline);
    EXPECT_EQ(context.ulMsgType, DMR_GENERIC_RECALL_RESP);

    // A null type keeps the one expected before.
    Idle(context);
    ASSERT_FALSE(a->ReceiveXDRMessageAsync(nullptr, 0, 20).IsError());
    EXPECT_EQ(context.ulMsgType, DMR_GENERIC_RECALL_RESP);

    Idle(context);
    // The deletion mark is set alongside IDLE, and that mark alone makes the receive fail.
    context.nState = IOContext::IDLE | IOContext::MARKED_FOR_DELETION;
    CJyError error = a->ReceiveXDRMessageAsync(nullptr, 0, 20);
    EXPECT_TRUE(Contains(error, "Receive is not allowed as the connection is marked for deletion"))
        << error.AsString();
    // The POSTED bit stays clear: the refused receive did not post.
    EXPECT_EQ(context.nState & IOContext::POSTED, 0);

    Idle(context);
    for (int state : {CKwNetwork::LISTENING, CKwNetwork::CLOSED}) {
        a->m_state = state;
        error = a->ReceiveXDRMessageAsync(nullptr, 0, 20);
        // The refusal names the numeric state of the session.
        EXPECT_TRUE(Contains(error, "Bad state [" + std::to_string(state) + "] for data transfer"))
            << error.AsString();
        EXPECT_EQ(context.nState, IOContext::IDLE);
    }
    // Restored so the state check passes for the checks that follow.
    a->m_state = CKwNetwork::AUTHENTICATING;

    // While the server is receiving, the session refuses an asynchronous receive.
    a->m_serverReceiving = true;
    error = a->ReceiveXDRMessageAsync(nullptr, 0, 20);
    EXPECT_TRUE(Contains(error, "Receiving is not permitted.")) << error.AsString();
    a->m_serverReceiving = false;

    // PostReceive stores a non-zero mode and leaves nState alone.
    Idle(context);
    ASSERT_FALSE(a->PostReceive(0, KWN_OPMODE_CLIENT_TLS).IsError());
    EXPECT_EQ(context.eMode, KWN_OPMODE_CLIENT_TLS);
    EXPECT_EQ(context.nBytes, 0);
    ASSERT_FALSE(a->PostReceive(0, KWN_OPMODE_NONE).IsError());
    // KWN_OPMODE_NONE does not overwrite the mode stored before; the context keeps CLIENT_TLS.
    EXPECT_EQ(context.eMode, KWN_OPMODE_CLIENT_TLS);
    EXPECT_EQ(context.nState, IOContext::IDLE);
}

TEST_F(AsyncTransportTest, ARefusedPostLeavesTheContextIdle)
{
    // A connection whose socket is gone refuses both posts.
    CKwNetwork session(new CSessionConnectionAsyncSocket());
    AsyncDriver driver([](Completion&) {});
    // Attached with descriptor -1, so a context exists even though there is no socket.
    IOContext& context = driver.Attach(session, -1);
    RecallRequest request(90, "/stage/recall-01.dxl", "db/note1");
    kwsDatabuf_v2 out;
    request.Lend(out);
    CJyError error = session.SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &out, 0, 30);
    EXPECT_TRUE(Contains(error, "Invalid socket")) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
    // The deadline is still 0, which shows the refusal comes before the deadline is set.
    EXPECT_EQ(context.tDeadline, 0);
    error = session.ReceiveXDRMessageAsync(nullptr, 0, 30);
    EXPECT_TRUE(Contains(error, "Invalid socket")) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
    EXPECT_EQ(context.tDeadline, 0);

    // No block for the message: Win32 8, nothing posted.
    IOContext& paired = Pair();
    CKwNetwork::SetContextBufferAllocatorForTest(&AllocateNothing);
    error = a->SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &out, 0, 30);
    EXPECT_TRUE(Contains(error, "Not enough memory to post the message")) << error.AsString();
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 8);
    EXPECT_EQ(paired.nState, IOContext::IDLE);
    EXPECT_EQ(paired.tDeadline, 0);
    // The failed allocation leaves no buffer in the context.
    EXPECT_EQ(paired.pBuffer, nullptr);
    CKwNetwork::SetContextBufferAllocatorForTest(nullptr);
    // With the allocator restored, the same body posts without error, so the refusal left the
    // context usable.
    EXPECT_FALSE(a->SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &out, 0, 30).IsError());

    // Without a context nothing is posted.
    CKwNetwork bare(new CSessionConnectionAsyncSocket());
    error = bare.SendXDRMessageAsync(DMR_GENERIC_RECALL_REQ, &out, 0, 30);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 87) << error.AsString();
}

TEST_F(AsyncTransportTest, ABareReceiveCompletesWhenTheSocketIsReadableAndLeavesTheBytes)
{
    IOContext& context = Pair();
    Drive();
    // A bare receive: it completes when the socket becomes readable, without reading any bytes.
    ASSERT_FALSE(a->PostReceive(0, KWN_OPMODE_SERVER_TLS).IsError());
    {
        // The driver's thread completes posts under the context's lock.
        IOContextHold hold(&context);
        EXPECT_EQ(context.eMode, KWN_OPMODE_SERVER_TLS);
        // PostReceive stores the mode but does not change nState, so the context reads IDLE even
        // though a receive is waiting.
        EXPECT_EQ(context.nState, IOContext::IDLE);
    }
    RecallRequest request(3, "/stage/after-readiness.dxl", "db/ready");
    kwsDatabuf_v2 out;
    request.Lend(out);
    bool abort = false;
    ASSERT_FALSE(b->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, kwtest::kRawTimeout, abort).IsError());
    Completion ready = m_router.Wait(1);
    EXPECT_FALSE(ready.error.IsError()) << ready.error.AsString();
    EXPECT_FALSE(ready.send);
    // A readiness completion carries neither a body nor a typed message.
    EXPECT_EQ(ready.body, nullptr);
    EXPECT_EQ(ready.message, nullptr);

    // The message is still there for the receive that follows.
    ASSERT_FALSE(a->ReceiveXDRMessageAsync(nullptr, 0, 30).IsError());
    Completion received = m_router.Wait(2);
    ASSERT_FALSE(received.error.IsError()) << received.error.AsString();
    ASSERT_NE(received.body, nullptr);
    EXPECT_STREQ(reinterpret_cast<const DMRGenericRecallReq*>(received.body->getDataBuffer())->metaData, "db/ready");
    EXPECT_FALSE(a->FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, received.body).IsError());
    delete received.body;
}

// A header announcing more than any message may carry: the driver stops after it, the rest of the
// frame is in the stream, and the session, having said so, refuses the next post on this
// connection (the asynchronous connection itself reads nothing and would accept it), so that no
// driver reads the middle of that frame as a header.
TEST_F(AsyncTransportTest, AFrameTooLargeFailsThePostedReceiveAndTheSessionRefusesTheNext)
{
    IOContext& context = DrivenAOnRawB();
    // The header announces 70,000,000 body bytes, but only 64 bytes follow it on the wire.
    WriteRaw(m_b, HeaderBytes(DMR_GENERIC_RECALL_RESP, 0, 70000000) + std::string(64, 'b'));
    ASSERT_FALSE(a->ReceiveXDRMessageAsync(nullptr, 0, 30).IsError());
    Completion oversized = m_router.Wait(1);
    EXPECT_TRUE(Contains(oversized.error, "larger than max size")) << oversized.error.AsString();
    // The completion reports both the oversize and that the connection is now out of step.
    EXPECT_TRUE(Contains(oversized.error, "The connection is out of step")) << oversized.error.AsString();
    EXPECT_EQ(oversized.body, nullptr);
    EXPECT_EQ(context.nState, IOContext::IDLE);

    // The session itself remembers that the stream is out of step and refuses any further post on
    // this connection.
    CJyError refused = a->ReceiveXDRMessageAsync(nullptr, 0, 30);
    EXPECT_TRUE(Contains(refused, "The connection is out of step: a driver's receive stopped after a header above "
                                  "the session's maximum"))
        << refused.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
    // A bare receive is refused for the same reason, whatever mode it asks for.
    refused = a->PostReceive(0, KWN_OPMODE_NONE);
    EXPECT_TRUE(Contains(refused, "The connection is out of step")) << refused.AsString();
}

TEST_F(AsyncTransportTest, AClosedPeerFailsThePostedReceive)
{
    IOContext& context = DrivenAOnRawB();
    // Closing b's end makes a's posted receive complete with an error instead of timing out.
    m_b.Close();
    ASSERT_FALSE(a->ReceiveXDRMessageAsync(nullptr, 0, 30).IsError());
    Completion closed = m_router.Wait(1);
    EXPECT_TRUE(Contains(closed.error, "The peer closed the connection")) << closed.error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
}

// ---- Typed messages both ways

class AsyncTypedTest : public AsyncTransportTest {
protected:
    // Scrambling needs the crypto library, loaded from the working directory.
    void SetUp() override
    {
        AsyncTransportTest::SetUp();
        // Unloading first means the next use of the crypto library loads the copy placed in the
        // temporary folder.
        KwcStatic::unloadForTest();
        cryptotest::placeLibrary(m_folder.path());
        char* previous = getcwd(nullptr, 0);
        ASSERT_NE(previous, nullptr);
        m_previousFolder = previous;
        free(previous);
        // The current folder is changed so the library is found there. The previous folder is kept
        // so TearDown can return to it.
        ASSERT_EQ(0, chdir(m_folder.path().c_str()));
    }
    void TearDown() override
    {
        // The encoder is reset before the base tear-down, and the library is unloaded again so the
        // next test starts with it unloaded.
        CKwNetwork::SetBinaryEncoderForTest(nullptr);
        AsyncTransportTest::TearDown();
        KwcStatic::unloadForTest();
        // The folder is only changed back if SetUp got as far as recording the previous one.
        if (!m_previousFolder.empty()) {
            EXPECT_EQ(0, chdir(m_previousFolder.c_str()));
        }
    }

    // Builds a RemotePortTypeReq message carrying the given service name and port 8400.
    static std::unique_ptr<NNMessageBase> PortRequest(const std::string& service)
    {
        std::unique_ptr<NNMessageBase> message(new NNMessageBase(F::kSubsystemIndex, R::kMessageIndex));
        message->setstring(R::serviceName_field, R::serviceName_slot, service, R::kTagId, R::serviceName_id);
        message->setint64(R::portNumber_field, R::portNumber_slot, 8400, R::kTagId, R::portNumber_id);
        return message;
    }
    static std::string Service(NNMessageBase& message)
    {
        return message.getstring(R::serviceName_field, R::serviceName_slot, R::kTagId, R::serviceName_id);
    }

    kwtest::TempFolder m_folder;
    std::string m_previousFolder;
};

TEST_F(AsyncTypedTest, TypedMessagesTravelScrambledAndCompressedBothWays)
{
    const struct {
        const char* name;
        int format;
        uint32_t scrambling;
        bool compressed;
    } cases[] = {
        {"XML text", 1, 0, false},
        {"scrambled binary", 2, KWS_HDR_SCRAMBLED, false},
        // Scrambled bytes would not shrink: the compressed case is plain text.
        {"XML text, compressed", 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The router's count carries on across the cases, even when the driver is replaced, so
        // each case waits relative to the count it started from.
        const size_t routed = m_router.Count();
        IOContext& context = Pair();
        // The compressed case adds 3000 'x' characters so the text goes above the 1024-byte
        // compression threshold.
        const std::string service = "KwRecall-" + std::string(c.name) + std::string(c.compressed ? 3000 : 0, 'x');
        for (CKwNetwork* session : {a.get(), b.get()}) {
            session->m_xmlDataFormat = c.format;
            session->m_xmlEncryptionMode = c.scrambling;
            session->m_compressionEnabled = c.compressed;
            session->m_compressThreshold = 1024;
        }
        std::unique_ptr<NNMessageBase> sent = PortRequest(service);
        CJyError error = a->SendXMLMessageAsync(*sent, 0, 30);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        const kwsHostProtocolHeader posted = DecodeHeader(std::string(context.pBuffer, 24));
        // Typed, sent before the session is attached, and scrambled as the blocking send would.
        EXPECT_EQ(posted.flags & 0x16u, 0x16u);
        EXPECT_EQ(posted.flags & KWS_HDR_SCRAMBLED, c.scrambling);
        EXPECT_EQ((posted.flags & KWS_HDR_COMPRESSED) != 0, c.compressed);
        EXPECT_EQ(posted.messageType, R::kTagId);
        Drive();

        NNMessageBase* received = nullptr;
        bool abort = false;
        error = b->ReceiveXMLMessage(nullptr, received, nullptr, 0, kwtest::kRawTimeout, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        std::unique_ptr<NNMessageBase> owned(received);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(Service(*received), service);
        // Waits for the routed completion of a's send before the reply is sent.
        m_router.Wait(routed + 1);

        // The blocking side answers; the posted receive hands over the decoded message.
        std::unique_ptr<NNMessageBase> answer = PortRequest(service + "-back");
        ASSERT_FALSE(b->SendXMLMessage(*answer, 0, kwtest::kRawTimeout, abort).IsError());
        unsigned long type = R::kTagId;
        ASSERT_FALSE(a->ReceiveXMLMessageAsync(&type, 0, 30).IsError());
        Completion done = m_router.Wait(routed + 2);
        ASSERT_FALSE(done.error.IsError()) << done.error.AsString();
        // The typed message in the completion belongs to the test and is deleted by back.
        std::unique_ptr<NNMessageBase> back(done.message);
        ASSERT_NE(done.message, nullptr);
        EXPECT_EQ(done.messageType, R::kTagId);
        EXPECT_EQ(Service(*done.message), service + "-back");
        // A driver per pair: the next one starts on an idle context of its own.
        m_driver.reset(new AsyncDriver([this](Completion& completion) { m_router(completion); }));
        EndPair();
    }
}

TEST_F(AsyncTypedTest, APeersTextWithoutItsNulIsReadWithinTheBytesReceived)
{
    // b stays raw: its frame carries the XML text without the NUL a session would send.
    Connect(false, false);
    m_aRaw = false;
    a.reset(new CKwNetwork(m_driver->NewConnection(m_a)));
    a->m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
    m_driver->Attach(*a, m_a.GetDescriptor());
    Drive();
    std::unique_ptr<NNMessageBase> message = PortRequest("KwRecallDataMover");
    std::string xml;
    ASSERT_EQ(message->serialize(xml, false), 0);
    kwsHostProtocolHeader header{};
    header.pversion = CKwNetwork::kOwnProtocolVersion;
    header.messageType = R::kTagId;
    header.subsystem = R::kTagId >> 24;
    header.maxdata = CKwNetwork::kOwnMaxData;
    // netLen is the text length with no NUL counted, so the receive must stay within the bytes it
    // was given.
    header.netLen = static_cast<uint32_t>(xml.size());
    header.flags = KWS_HDR_TYPED;
    char bytes[24] = {};
    // The header is encoded with the session's own routine, so it matches the 24 bytes a session
    // would write.
    ASSERT_FALSE(a->XDRSerialize_Hdr(header, bytes).IsError());
    WriteRaw(m_b, std::string(bytes, sizeof bytes) + xml);

    ASSERT_FALSE(a->ReceiveXMLMessageAsync(nullptr, 0, 30).IsError());
    Completion done = m_router.Wait(1);
    ASSERT_FALSE(done.error.IsError()) << done.error.AsString();
    std::unique_ptr<NNMessageBase> received(done.message);
    ASSERT_NE(done.message, nullptr);
    EXPECT_EQ(Service(*done.message), "KwRecallDataMover");
    // The completion's header keeps the netLen as it arrived on the wire.
    EXPECT_EQ(done.header.netLen, xml.size());
}

TEST_F(AsyncTypedTest, TheTwinsRefusals)
{
    IOContext& context = Pair();
    std::unique_ptr<NNMessageBase> message = PortRequest("KwRecallDataMover");

    // An empty binary encoding is refused, nothing posted.
    a->m_xmlDataFormat = 2;
    CKwNetwork::SetBinaryEncoderForTest(&EncodeNothing);
    CJyError error = a->SendXMLMessageAsync(*message, 0, 30);
    EXPECT_TRUE(Contains(error, "Failed to (binary) serialize message [") && Contains(error, "RemotePortTypeReq]"))
        << error.AsString();
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774);
    EXPECT_EQ(context.nState, IOContext::IDLE);
    CKwNetwork::SetBinaryEncoderForTest(nullptr);

    // A session on a built-in certificate: the asynchronous text ends with a full stop.
    auto record = std::make_shared<CCC_Cert>();
    // A peer certificate of kind 1, which the refusal text below calls built-in.
    record->kind = 1;
    a->m_tlsPeer = record;
    // A kwsCopyFilesResp message, which is refused for a client authenticated with built-in
    // certificates.
    NNMessageBase notListed(F::kSubsystemIndex, C::kMessageIndex);
    error = a->SendXMLMessageAsync(notListed, 0, 30);
    EXPECT_TRUE(Contains(error, "Message (0x900040f/NNSession_kwsCopyFilesResp) is not allowed from client (") &&
                Contains(error, ") authenticated with built-in certificates."))
        << error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
    a->m_tlsPeer.reset();

    a->m_state = CKwNetwork::LISTENING;
    error = a->SendXMLMessageAsync(*message, 0, 30);
    // LISTENING is reported as state 3. Both the send and the receive are refused before anything
    // is posted.
    EXPECT_TRUE(Contains(error, "Bad state [3] for data transfer")) << error.AsString();
    error = a->ReceiveXMLMessageAsync(nullptr, 0, 30);
    EXPECT_TRUE(Contains(error, "Bad state [3] for data transfer")) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
    // None of the refused posts wrote anything to b.
    EXPECT_TRUE(NothingWaiting(m_b));
}

}  // namespace async_transport_test

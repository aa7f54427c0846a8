// The accepting side's asynchronous dispatcher: whole attaches answered only through
// ReplyAttachAsync (a blocking client over TLS, an asynchronous one by challenge and response, a
// wrong password), the check of the answer against the challenge kept, and the dispatcher's
// refusals with what they do to the completion's objects.
#include <thread>

#include "common/CapturingDebugLog.h"
#include "session/AsyncStepFixture.h"
#include "session/KwnChallenge.h"
#include "session/RouterFixture.h"

namespace async_reply_attach_test {

using namespace asynctest;
using authtest::AnswerWith;

constexpr uint32_t KWS_SC_AUTHNOMATCH = 0x0900002A;
constexpr uint32_t KWS_SC_SSLAUTH = 0x09000062;

std::string Step(uint32_t type)
{
    return "ReplyAttachAsync:" + std::to_string(type);
}

class AsyncReplyAttachTest : public AsyncStepTest {
protected:
    void SetUp() override
    {
        AsyncStepTest::SetUp();
        KwnResetNSChallengeRecordForTest();
        m_router.SetDriver(m_driver.get());
    }
    void TearDown() override
    {
        KwnResetNSChallengeRecordForTest();
        AsyncStepTest::TearDown();
        if (m_far.GetDescriptor() != -1)
            m_far.Close();
    }

    static StepRouter::Script Dispatched()
    {
        StepRouter::Script script;
        script.replyAttachAsync = true;
        return script;
    }
    // A server over one end of a loopback pair, AUTHENTICATING; the other end stays with the test.
    CKwNetwork& PairedServer()
    {
        CJySocket end;
        m_far = CJySocket();
        EXPECT_FALSE(CJySocket::CreateSocketPair(&end, &m_far).IsError());
        return AsyncServer(end, Dispatched());
    }
    static CJyError Deliver(CKwNetwork& server, unsigned long type, kwsDatabuf_v2* data = nullptr,
                            NNMessageBase* message = nullptr)
    {
        kwsHostProtocolHeader header{};
        bool unused = false;
        return server.ReplyAttachAsync(header, type, data, message, 30, unused);
    }

    CJySocket m_far;
};

// A blocking client's attach over TLS ends ATTACHED after the server's second stage; no success
// message is exchanged on that path.
TEST_F(AsyncReplyAttachTest, ABlockingClientAttachesOverTls)
{
    PutStore();
    Drive();
    const CSessionPort port = Listen();
    CKwNetwork client;
    client.m_bypassFirewall = true;
    CJyError clientError;
    std::thread connecting([&] {
        bool timedOut = false;
        CSessionPort target = port;
        clientError = client.Attach_RemotePort(PeerHost("client1").c_str(), target, nullptr, kHangGuard, timedOut);
    });
    CKwNetwork* server = AcceptAsyncServer(Dispatched());
    if (server == nullptr) {
        connecting.join();
        FAIL() << "no connection";
    }
    AwaitRequest(*server);
    const bool attached = m_router.WaitFor(*server, "reply-attached");
    connecting.join();
    ASSERT_TRUE(attached) << Describe(m_router.Events(*server));
    EXPECT_FALSE(clientError.IsError()) << clientError.AsString();
    EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state);
    EXPECT_EQ(CKwNetwork::ATTACHED, server->m_state);
    EXPECT_TRUE(HasEvent(m_router.Events(*server), Step(IOContext::STEP_SERVER_TLS2)));
    EXPECT_FALSE(HasEvent(m_router.Events(*server), Step(KWS_PM_AUTHENTICATE_SUCCESS)));
    EXPECT_EQ(nullptr, server->m_cacheVars->tlsSocket) << "the channel is gone";
    {
        IOContextHold hold(server->m_ioContext);
        EXPECT_EQ(KWN_OPMODE_ATTACHED, server->m_ioContext->eMode);
    }
    EXPECT_EQ("client1", server->m_remoteClientName);
    for (const StepRouter::Event& event : m_router.Events(*server))
        EXPECT_FALSE(event.failed) << event.name << ": " << event.error;
    m_driver->Stop();
}

// Challenge and response between two asynchronous sides: the right answer is confirmed once its
// verdict went out; a wrong one is refused by a step that succeeds, and the refusal's send fails.
TEST_F(AsyncReplyAttachTest, ChallengeAndResponseEndsWithTheVerdictsSend)
{
    Drive();
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        const CSessionPort port = Listen();
        StepRouter::Script script = ChallengeScript();
        if (!right) {
            auto challenge = script.before;
            script.before = [challenge](CKwNetwork& session, const asyncdriver::Completion& completion) {
                challenge(session, completion);
                if (completion.messageType == KWS_PM_AUTHENTICATE_RSP && !completion.send)
                    session.m_cacheVars->password = "not the password";
            };
        }
        CKwNetwork& client = AsyncClient(port, script);
        Connect(client);
        StepRouter::Script serving = Dispatched();
        CKwNetwork* server = AcceptAsyncServer(serving);
        ASSERT_NE(nullptr, server);
        // The serving side has no TLS here either.
        server->m_remotePort.type = CSessionPort::SESS_ZELK;
        AwaitRequest(*server);
        const uint32_t verdict = right ? KWS_PM_AUTHENTICATE_SUCCESS : KWS_PM_AUTHENTICATE_FAIL;
        ASSERT_TRUE(m_router.WaitFor(*server, Step(verdict))) << Describe(m_router.Events(*server));
        const std::vector<StepRouter::Event> events = m_router.Events(*server);
        for (const StepRouter::Event& event : events) {
            if (event.name == Step(KWS_PM_AUTHENTICATE_RSP)) {
                EXPECT_FALSE(event.failed) << event.error;
            }
            if (event.name == Step(verdict)) {
                EXPECT_EQ(!right, event.failed);
                if (!right) {
                    EXPECT_NE(std::string::npos, event.error.find("Error encountered during authentication."))
                        << event.error;
                }
            }
        }
        if (right) {
            EXPECT_EQ(CKwNetwork::ATTACHED, server->m_state);
            EXPECT_TRUE(m_router.WaitFor(client, "attached")) << Describe(m_router.Events(client));
        } else {
            EXPECT_EQ(CKwNetwork::AUTHENTICATING, server->m_state);
            EXPECT_EQ(Recorded(KWS_SC_AUTHNOMATCH), LastEvent(*server));
        }
    }
}

// The answer is checked against the challenge this session sent, even when a fresh one was made
// since.
TEST_F(AsyncReplyAttachTest, TheChallengeKeptIsTheOneChecked)
{
    namespace AR = NNSession::fields::AuthenticateResponse;
    for (bool kept : {true, false}) {
        SCOPED_TRACE(kept);
        CKwNetwork& server = PairedServer();
        server.m_remoteClientName = "client1";
        server.m_peerClientPlatformType = KWS_PLAT_CLIENT;
        server.m_xmlMode = true;
        server.m_negotiatedVersion = 4099;
        server.m_cacheVars = new CNetworkCacheVars();
        server.m_cacheVars->challenge = "kept-challenge";
        char later[1024];
        (void)GenerateChallenge(later, sizeof later, false);
        server.m_ioContext->bSend = 0;
        server.m_ioContext->ulMsgType = KWS_PM_AUTHENTICATE_RSP;
        NNMessageBase* answer = new NNMessageBase(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
        answer->setstring(AR::challenge_field, AR::challenge_slot,
                          AnswerWith("secret", kept ? "kept-challenge" : later), AR::kTagId, AR::challenge_id);
        CJyError error = Deliver(server, KWS_PM_AUTHENTICATE_RSP, nullptr, answer);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        PostedMessage posted = Posted(server);
        ASSERT_FALSE(posted.error.IsError()) << posted.error.AsString();
        EXPECT_EQ(kept ? KWS_PM_AUTHENTICATE_SUCCESS : KWS_PM_AUTHENTICATE_FAIL, posted.header.messageType);
        EXPECT_EQ(CKwNetwork::AUTHENTICATING, server.m_state) << "the verdict's send decides";
        m_far.Close();
    }
}

// The dispatcher's refusals: each consumes what it was handed (the leak checker watches) but the
// refusal for the wrong state, which leaves it to the caller.
TEST_F(AsyncReplyAttachTest, RefusalsAndTypesOutsideTheTable)
{
    namespace AR = NNSession::fields::AuthenticateResponse;
    CKwNetwork& server = PairedServer();
    server.m_remoteHostName = "peerhost";

    // No cache yet, and not the connection request.
    CJyError error = Deliver(server, KWS_PM_PROCESSINFO, new kwsDatabuf_v2());
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_TRUE(Contains(error, "Received Msg=" + std::to_string(KWS_PM_PROCESSINFO) + ":")) << error.AsString();
    EXPECT_TRUE(Contains(error, ". Cached object is empty. Connection string: ")) << error.AsString();

    // Another type than the one expected.
    server.m_cacheVars = new CNetworkCacheVars();
    server.m_ioContext->ulMsgType = KWS_PM_AUTHENTICATE_REQ;
    error = Deliver(server, KWS_PM_AUTHENTICATE_RSP, nullptr,
                    new NNMessageBase(NNSession::fields::kSubsystemIndex, AR::kMessageIndex));
    EXPECT_TRUE(Contains(error, "Unexpected message from RemoteHost=peerhost")) << error.AsString();
    EXPECT_TRUE(Contains(error, "Received Msg=" + std::to_string(KWS_PM_AUTHENTICATE_RSP) + ":")) << error.AsString();
    EXPECT_TRUE(Contains(error, "Expected=" + std::to_string(KWS_PM_AUTHENTICATE_REQ) + ":")) << error.AsString();

    // A type outside the table while any is expected: consumed, success.
    server.m_ioContext->ulMsgType = 0;
    error = Deliver(server, 0x09000102, new kwsDatabuf_v2());
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, server.m_state);

    // The second TLS stage without a channel.
    CapturingDebugLog log(0);
    error = Deliver(server, IOContext::STEP_SERVER_TLS2);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_TRUE(Contains(error, "SSL socket hasn't been initialized")) << error.AsString();
    EXPECT_EQ(Recorded(KWS_SC_SSLAUTH), LastEvent(server));
    EXPECT_TRUE(kwtest::SawLine(log, "SSL socket hasn't been initialized"));

    // Not authenticating: refused, the objects stay the caller's.
    server.m_state = CKwNetwork::ATTACHED;
    std::unique_ptr<NNMessageBase> kept(new NNMessageBase(NNSession::fields::kSubsystemIndex, AR::kMessageIndex));
    error = Deliver(server, KWS_PM_AUTHENTICATE_RSP, nullptr, kept.get());
    EXPECT_TRUE(Contains(error, "This object is not in authenticating state to do replyAttach. Current State is 5"))
        << error.AsString();
    server.m_state = CKwNetwork::AUTHENTICATING;
}

}  // namespace async_reply_attach_test

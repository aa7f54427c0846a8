// The asynchronous authentication steps: an asynchronous client against the blocking accepting
// side, the server's answers to requests (checked in the block a step posted), the steps that end
// the exchange, and the server's TLS start and first stage over loopback, with a seam for a
// handshake that completes in one call, and a blocking client's TLS attach, whichever way its
// handshake goes and each way made certain.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/CapturingDebugLog.h"
#include "session/AsyncStepFixture.h"
#include "session/KwnChallenge.h"
#include "session/RouterFixture.h"

namespace async_auth_test {

using namespace asynctest;
using authtest::AnswerWith;
using sessionpeer::Accepted;
using sessionpeer::PeerOptions;
using sessionpeer::SessionPeer;

constexpr uint32_t KWS_SC_AUTHSERVERFAIL = 0x09000026;
constexpr uint32_t KWS_SC_AUTHCLIENTFAIL = 0x09000027;
constexpr uint32_t KWS_SC_SSLAUTH = 0x09000062;

// The TLS runs the seam hands out.
CJyError CompletesAtOnce(CCCSocket*, std::shared_ptr<CCC_Pair>*, std::shared_ptr<CCC_Cert>*, int)
{
    return CJyError();
}
CJyError FailsOutright(CCCSocket*, std::shared_ptr<CCC_Pair>*, std::shared_ptr<CCC_Cert>*, int)
{
    return FXErrorUtil::ErrorInt(FXLOC, 104, "%s", "handshake refused");
}

// The real handshake, waiting for the socket each time it has to (bounded): every read finds the
// peer's answer there.
CJyError WaitsForEachAnswer(CCCSocket* channel, std::shared_ptr<CCC_Pair>* pair, std::shared_ptr<CCC_Cert>* cert,
                            int)
{
    return cccAuthSocket(channel, pair, cert, kHangGuard);
}

// Opened once the server's first handshake step has returned; a client told to waits for it
// before it starts its own handshake.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};
Gate& ClientGate()
{
    static Gate gate;
    return gate;
}
// The real handshake step as the server runs it (without waiting), then the client may start.
CJyError StepsThenLetsTheClientStart(CCCSocket* channel, std::shared_ptr<CCC_Pair>* pair,
                                     std::shared_ptr<CCC_Cert>* cert, int timeout)
{
    CJyError error = cccAuthSocket(channel, pair, cert, timeout);
    std::lock_guard<std::mutex> guard(ClientGate().mutex);
    ClientGate().open = true;
    ClientGate().opened.notify_all();
    return error;
}

// The server's events of a TLS attach up to its second stage, in the order the product allows:
// the connection handshake, the first TLS stage as often as the handshake had to wait for the
// client (not at all when the TLS start completed it), then the second stage; none failed.
// firstStages: how often the first stage ran.
::testing::AssertionResult UpToTheSecondStage(const std::vector<StepRouter::Event>& events, size_t* firstStages)
{
    const std::vector<std::string> handshake{"HandleConnectionRequest", "HandleConnectionResponse",
                                             "HandleProcessInfo:received", "HandleProcessInfo:sent"};
    *firstStages = 0;
    if (events.size() < handshake.size() + 1)
        return ::testing::AssertionFailure() << "too few events";
    for (size_t i = 0; i < events.size(); ++i) {
        const StepRouter::Event& event = events[i];
        if (event.failed)
            return ::testing::AssertionFailure() << event.name << " failed: " << event.error;
        const std::string expected = i < handshake.size()      ? handshake[i]
                                     : i + 1 == events.size() ? "reached:server-tls-stage2"
                                                               : "HandleSSLAuthentication_Stage1";
        if (event.name != expected)
            return ::testing::AssertionFailure() << "event " << i << " is " << event.name << ", not " << expected;
    }
    *firstStages = events.size() - handshake.size() - 1;
    return ::testing::AssertionSuccess();
}

class AsyncAuthTest : public AsyncStepTest {
protected:
    void SetUp() override
    {
        AsyncStepTest::SetUp();
        KwnResetNSChallengeRecordForTest();
        ClientGate().open = false;
    }
    void TearDown() override
    {
        KwnResetNSChallengeRecordForTest();
        AsyncStepTest::TearDown();
        if (m_far.GetDescriptor() != -1)
            m_far.Close();
    }

    // A server over one end of a loopback pair, AUTHENTICATING; the other end stays with the test.
    CKwNetwork& PairedServer()
    {
        EXPECT_FALSE(CJySocket::CreateSocketPair(&m_end, &m_far).IsError());
        return AsyncServer(m_end, StepRouter::Script());
    }

    // What a blocking server that answers by ReplyAttach ended with.
    struct ServerEnd {
        std::string error;
        int state = 0;
    };
    static std::unique_ptr<SessionPeer> Replier(std::shared_ptr<ServerEnd> end, uint32_t version)
    {
        PeerOptions options;
        options.ownVersion = version;
        options.reply = false;
        options.beforeReply = [end](CKwNetwork& session, Accepted&) {
            // Our connecting side asks for TLS in every header; the SCSI transport's port kind
            // makes the server take challenge and response.
            session.m_remotePort.type = CSessionPort::SESS_ZELK;
            bool timedOut = false;
            CJyError error = session.ReplyAttach(kHangGuard, timedOut, nullptr);
            end->error = error.IsError() ? error.AsString() : "";
            end->state = session.m_state;
            return error;
        };
        std::unique_ptr<SessionPeer> peer(new SessionPeer(std::move(options)));
        EXPECT_FALSE(peer->Start().IsError());
        return peer;
    }

    // A paired server above version 4097, whose process information was just sent: its next
    // step starts TLS.
    CKwNetwork& TlsServer()
    {
        CKwNetwork& server = PairedServer();
        server.m_remoteHostName = "peerhost";
        server.m_negotiatedVersion = 4099;
        server.m_debugLevel = 11;
        server.m_ioContext->bSend = 1;
        return server;
    }

    // A blocking client's TLS attach to an asynchronous server, which the driver carries as far as
    // its second stage, where the router only marks it; the server then ends the connection and
    // the client gives up.
    struct TlsAttach {
        CKwNetwork* server = nullptr;
        bool reached = false;
        std::vector<StepRouter::Event> events;
        CJyError clientError;
    };
    // gated: the client starts its handshake only once the server's first handshake step has
    // returned (ClientGate).
    TlsAttach BlockingTlsClient(bool gated = false)
    {
        PutStore();
        Drive();
        const CSessionPort port = Listen();
        CKwNetwork client;
        AimAt(client, port);
        client.m_remoteClientName = "server1";
        TlsAttach attach;
        std::thread connecting([&] {
            bool timedOut = false;
            attach.clientError = client.GetConnection(kHangGuard, timedOut);
            if (gated && !attach.clientError.IsError()) {
                std::unique_lock<std::mutex> lock(ClientGate().mutex);
                ClientGate().opened.wait_for(lock, std::chrono::seconds(kHangGuard), [] { return ClientGate().open; });
            }
            if (!attach.clientError.IsError())
                attach.clientError = client.AuthenticateOutGoingConnection(kHangGuard, timedOut);
        });
        attach.server = AcceptAsyncServer(StepRouter::Script());
        if (attach.server == nullptr) {
            connecting.join();
            return attach;
        }
        // The level of the process's debug log, as a dispatcher refreshes it before its steps; set
        // before the first post, after which the driver's thread steps the server.
        attach.server->m_debugLevel = attach.server->m_debug.getDebugLevel();
        AwaitRequest(*attach.server);
        // The second stage comes whichever way the handshake went: nothing else is waited for.
        attach.reached = m_router.WaitFor(*attach.server, "reached:server-tls-stage2");
        m_driver->Stop();
        (void)attach.server->m_backend->Disconnect();
        connecting.join();
        attach.events = m_router.Events(*attach.server);
        return attach;
    }

    CJySocket m_end;
    CJySocket m_far;
};

TEST_F(AsyncAuthTest, AnAsynchronousClientAttachesToTheBlockingAcceptingSide)
{
    Drive();
    for (uint32_t version : {4097u, 264u}) {
        SCOPED_TRACE(version);
        auto end = std::make_shared<ServerEnd>();
        std::unique_ptr<SessionPeer> peer = Replier(end, version);
        CKwNetwork& client = AsyncClient(peer->Port(), ChallengeScript());
        Connect(client);
        const bool attached = m_router.WaitFor(client, "HandleClientAuthenticateSuccess");
        peer->WaitForConnections(1);
        ASSERT_TRUE(attached) << Describe(m_router.Events(client)) << end->error;
        EXPECT_EQ(client.m_xmlMode, version == 4097u);
        EXPECT_EQ(client.m_state, CKwNetwork::ATTACHED);
        EXPECT_EQ(client.m_attachKind, 1);
        {
            IOContextHold hold(client.m_ioContext);
            EXPECT_EQ(client.m_ioContext->eMode, KWN_OPMODE_ATTACHED);
        }
        EXPECT_EQ(client.m_remoteClientName, "client1") << "the name the challenge came with";
        for (const StepRouter::Event& event : m_router.Events(client))
            EXPECT_FALSE(event.failed) << event.name << ": " << event.error;
        EXPECT_EQ(end->error, "");
        EXPECT_EQ(end->state, CKwNetwork::ATTACHED);
    }
}

TEST_F(AsyncAuthTest, AClientRefusedOrAbortedEndsFailedWithoutItsConnection)
{
    struct Case {
        const char* name;
        uint32_t refusal;
        const char* named;
    };
    Drive();
    for (const Case& c : {Case{"refused answer", KWS_PM_AUTHENTICATE_FAIL, "(AuthFail)"},
                          Case{"abort for the challenge", KWS_PM_PABORT_REQ, "(Abort)"}}) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<authtest::ServerSeen>();
        std::vector<sessionpeer::Step> plan{authtest::ReceiveRequest(seen)};
        if (c.refusal == KWS_PM_AUTHENTICATE_FAIL) {
            plan.push_back(authtest::SendChallenge("12345", "server1"));
            plan.push_back(authtest::ReceiveAnswer(seen));
        }
        plan.push_back(authtest::SendVerdict(c.refusal));
        std::unique_ptr<SessionPeer> peer = Peer(plan, 264);
        CKwNetwork& client = AsyncClient(peer->Port(), ChallengeScript());
        CapturingDebugLog log(11);
        Connect(client);
        const bool ended = m_router.WaitFor(client, "HandleClientAuthenticateFail");
        peer->WaitForConnections(1);
        ASSERT_TRUE(ended) << Describe(m_router.Events(client));
        EXPECT_EQ(client.m_state, CKwNetwork::FAILED);
        EXPECT_EQ(client.m_backend, nullptr);
        EXPECT_EQ(LastEvent(client), Recorded(KWS_SC_AUTHSERVERFAIL));
        const std::vector<StepRouter::Event> events = m_router.Events(client);
        EXPECT_TRUE(events.back().failed);
        EXPECT_NE(events.back().error.find("can not be authenticated"), std::string::npos) << events.back().error;
        EXPECT_TRUE(kwtest::SawLine(log, std::string("Received unexpected message ") + c.named + " as auth response"));
        if (c.refusal == KWS_PM_AUTHENTICATE_FAIL) {
            EXPECT_EQ(seen->answer, AnswerWith("secret", "12345"));
            EXPECT_EQ(seen->answerClientName, "") << "the XDR answer carries an empty client name";
        }
    }
}

TEST_F(AsyncAuthTest, TheServerAnswersARequestWithAChallengeOfItsKind)
{
    namespace AQ = NNSession::fields::AuthenticateRequest;
    namespace AR = NNSession::fields::AuthenticateResponse;
    CKwNetwork& server = PairedServer();
    IOContext& context = *server.m_ioContext;
    kwsHostProtocolHeader header{};
    const int64_t now = KwnNow();
    KwnRecordNSAnswer("cached-challenge", "cached-answer", 1);

    // A client on the management server gets the cached challenge; an XDR request with the
    // pre-install bit sets mode 1.
    server.m_peerClientPlatformType = KWS_PLAT_NS;
    std::string client = "client9";
    std::string host = "host9";
    kwsAuthenticateRequest xdr;
    xdr.clientName = &client[0];
    xdr.hostName = &host[0];
    xdr.flags = 1;
    PostedMessage request = Delivered(KWS_PM_AUTHENTICATE_REQ, &xdr, static_cast<uint32_t>(sizeof xdr));
    ASSERT_FALSE(request.error.IsError()) << request.error.AsString();
    const uint32_t paddingSize = server.m_paddingSize;
    {
        CapturingDebugLog log(11);
        server.m_debugLevel = 11;
        CJyError error =
            server.HandleAuthenticateRequest(header, KWS_PM_AUTHENTICATE_REQ, request.body.get(), nullptr, 30);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_TRUE(kwtest::SawLine(log, "Recd pre-Install auth req from [host9:client9]"));
        EXPECT_EQ(request.body->getValidLen(), 0u) << "the body was given back";
    }
    Release(request);
    EXPECT_EQ(server.m_sessionMode, 1);
    EXPECT_EQ(server.m_remoteClientName, "client9");
    EXPECT_EQ(server.m_remoteHostName, "host9");
    EXPECT_EQ(server.m_paddingSize, paddingSize) << "an XDR request carries no padding values";
    EXPECT_EQ(server.m_cacheVars->challenge, "cached-challenge");
    {
        PostedMessage challenge = Posted(server);
        ASSERT_FALSE(challenge.error.IsError()) << challenge.error.AsString();
        EXPECT_EQ(challenge.header.messageType, KWS_PM_AUTHENTICATE_RSP);
        EXPECT_NE(challenge.header.flags & KWS_HDR_CONTROL, 0u);
        const kwsAuthenticateResponse* sent =
            reinterpret_cast<const kwsAuthenticateResponse*>(challenge.body->getDataBuffer());
        ASSERT_NE(sent, nullptr);
        EXPECT_STREQ(sent->challenge, "cached-challenge");
        EXPECT_STREQ(sent->clientName, "client1");
        Release(challenge);
    }
    context.nState = IOContext::IDLE;

    // Any other client a fresh decimal one; the bit clear leaves pre-install mode on; a typed
    // request sets the padding values within the largest data size and ignores larger ones.
    server.m_peerClientPlatformType = KWS_PLAT_CLIENT;
    server.m_xmlMode = true;
    struct Padding {
        long long limit;
        long long size;
        uint32_t limitKept;
        uint32_t sizeKept;
    };
    for (const Padding& p :
         {Padding{100, 32, 100, 32}, Padding{65513, 4294967295LL, 100, 32}, Padding{65512, 0, 65512, 0}}) {
        SCOPED_TRACE(p.limit);
        NNMessageBase typed(NNSession::fields::kSubsystemIndex, AQ::kMessageIndex);
        typed.setstring(AQ::clientName_field, AQ::clientName_slot, "client8", AQ::kTagId, AQ::clientName_id);
        typed.setstring(AQ::hostName_field, AQ::hostName_slot, "host8", AQ::kTagId, AQ::hostName_id);
        typed.setint64(AQ::flags_field, AQ::flags_slot, 0, AQ::kTagId, AQ::flags_id);
        typed.setint64(AQ::minMsgSizeBeforePadding_field, AQ::minMsgSizeBeforePadding_slot, p.limit, AQ::kTagId,
                       AQ::minMsgSizeBeforePadding_id);
        typed.setint64(AQ::smallMsgPaddingSize_field, AQ::smallMsgPaddingSize_slot, p.size, AQ::kTagId,
                       AQ::smallMsgPaddingSize_id);
        CapturingDebugLog log(11);
        server.m_debugLevel = 11;
        CJyError error = server.HandleAuthenticateRequest(header, KWS_PM_AUTHENTICATE_REQ, nullptr, &typed, 30);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(server.m_sessionMode, 1);
        EXPECT_EQ(server.m_paddingLimit, p.limitKept);
        EXPECT_EQ(server.m_paddingSize, p.sizeKept);
        const bool ignored = p.limit > 65512;
        EXPECT_EQ(kwtest::SawLine(log, "Ignoring padding limit 65513 of [host8]"), ignored);
        EXPECT_EQ(kwtest::SawLine(log, "Ignoring padding size 4294967295 of [host8]"), ignored);
        PostedMessage challenge = Posted(server);
        ASSERT_FALSE(challenge.error.IsError()) << challenge.error.AsString();
        ASSERT_NE(challenge.message, nullptr);
        const std::string text =
            challenge.message->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
        EXPECT_LE(text.size(), 20u);
        EXPECT_EQ(text, server.m_cacheVars->challenge);
        EXPECT_TRUE(challenge.message->isSet(AR::time_field, AR::kTagId, AR::time_id));
        EXPECT_GE(challenge.message->getint64(AR::time_slot, AR::kTagId, AR::time_id), now);
        EXPECT_EQ(
            challenge.message->getstringByRef(AR::clientName_field, AR::clientName_slot, AR::kTagId, AR::clientName_id),
            "client1");
        context.nState = IOContext::IDLE;
    }
}

TEST_F(AsyncAuthTest, IncompleteOrMissingRequestsAndAServerWithoutANameRefuse)
{
    CKwNetwork& server = PairedServer();
    IOContext& context = *server.m_ioContext;
    kwsHostProtocolHeader header{};

    CJyError error = server.HandleAuthenticateRequest(header, KWS_PM_AUTHENTICATE_REQ, nullptr, nullptr, 30);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
    server.m_xmlMode = true;
    error = server.HandleAuthenticateRequest(header, KWS_PM_AUTHENTICATE_REQ, nullptr, nullptr, 30);
    EXPECT_TRUE(Contains(error, "XML KWS_PM_AUTHENTICATE_REQ Object is expected. But it is empty")) << error.AsString();
    server.m_xmlMode = false;

    // A name missing from an XDR request: refused on the wire and in the result.
    std::string host = "host9";
    kwsAuthenticateRequest xdr;
    xdr.clientName = nullptr;
    xdr.hostName = &host[0];
    xdr.flags = 0;
    PostedMessage incomplete = Delivered(KWS_PM_AUTHENTICATE_REQ, &xdr, static_cast<uint32_t>(sizeof xdr));
    ASSERT_FALSE(incomplete.error.IsError()) << incomplete.error.AsString();
    error = server.HandleAuthenticateRequest(header, KWS_PM_AUTHENTICATE_REQ, incomplete.body.get(), nullptr, 30);
    EXPECT_TRUE(Contains(error, "Incomplete authentication message")) << error.AsString();
    EXPECT_EQ(Posted(server).header.messageType, KWS_PM_AUTHENTICATE_FAIL);
    EXPECT_EQ(server.m_remoteHostName, "") << "nothing of the request is kept";
    Release(incomplete);
    context.nState = IOContext::IDLE;

    // Without an instance focus the server has no name of its own to offer.
    KWPI_Focus::resetForTest();
    std::string client = "client9";
    xdr.clientName = &client[0];
    PostedMessage complete = Delivered(KWS_PM_AUTHENTICATE_REQ, &xdr, static_cast<uint32_t>(sizeof xdr));
    ASSERT_FALSE(complete.error.IsError()) << complete.error.AsString();
    {
        CapturingDebugLog log(1);
        error = server.HandleAuthenticateRequest(header, KWS_PM_AUTHENTICATE_REQ, complete.body.get(), nullptr, 30);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_TRUE(kwtest::SawLine(log, "Couldn't get the client name. Sending AuthFail to other side"));
    }
    Release(complete);
    PostedMessage refusal = Posted(server);
    EXPECT_EQ(refusal.header.messageType, KWS_PM_AUTHENTICATE_FAIL);
    EXPECT_EQ(refusal.header.netLen, 0u);
    EXPECT_EQ(refusal.header.flags & KWS_HDR_CONTROL, 0u);
    context.nState = IOContext::IDLE;
    KWPI_Focus::setFocus("Instance001");
}

TEST_F(AsyncAuthTest, TheClientAnswersTheChallengeInItsForm)
{
    namespace AR = NNSession::fields::AuthenticateResponse;
    CKwNetwork& client = PairedServer();
    IOContext& context = *client.m_ioContext;
    client.m_cacheVars = new CNetworkCacheVars();
    client.m_cacheVars->password = "secret";
    kwsHostProtocolHeader header{};
    context.bSend = 0;

    // Typed: only the answer travels.
    client.m_xmlMode = true;
    NNMessageBase typed(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
    typed.setstring(AR::challenge_field, AR::challenge_slot, "777", AR::kTagId, AR::challenge_id);
    typed.setstring(AR::clientName_field, AR::clientName_slot, "server1", AR::kTagId, AR::clientName_id);
    CJyError error = client.HandleClientAuthenticateResponse(header, KWS_PM_AUTHENTICATE_RSP, nullptr, &typed, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(client.m_remoteClientName, "server1");
    {
        PostedMessage answer = Posted(client);
        ASSERT_NE(answer.message, nullptr);
        EXPECT_EQ(answer.message->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id),
                  AnswerWith("secret", "777"));
        EXPECT_EQ(
            answer.message->getstringByRef(AR::clientName_field, AR::clientName_slot, AR::kTagId, AR::clientName_id),
            "");
        EXPECT_EQ(answer.message->getint64(AR::time_slot, AR::kTagId, AR::time_id), 0);
    }
    context.nState = IOContext::IDLE;
    context.bSend = 0;

    // XDR: the answer and an empty client name; a challenge missing is refused.
    client.m_xmlMode = false;
    std::string challenge = "888";
    std::string name = "server2";
    kwsAuthenticateResponse xdr;
    xdr.challenge = &challenge[0];
    xdr.clientName = &name[0];
    PostedMessage challengeIn = Delivered(KWS_PM_AUTHENTICATE_RSP, &xdr, static_cast<uint32_t>(sizeof xdr));
    ASSERT_FALSE(challengeIn.error.IsError()) << challengeIn.error.AsString();
    error =
        client.HandleClientAuthenticateResponse(header, KWS_PM_AUTHENTICATE_RSP, challengeIn.body.get(), nullptr, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(client.m_remoteClientName, "server2");
    {
        PostedMessage answer = Posted(client);
        ASSERT_NE(answer.body, nullptr);
        const kwsAuthenticateResponse* sent =
            reinterpret_cast<const kwsAuthenticateResponse*>(answer.body->getDataBuffer());
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(std::string(sent->challenge), AnswerWith("secret", "888"));
        EXPECT_STREQ(sent->clientName, "");
        Release(answer);
    }
    context.nState = IOContext::IDLE;
    context.bSend = 0;
    xdr.challenge = nullptr;
    PostedMessage noChallenge = Delivered(KWS_PM_AUTHENTICATE_RSP, &xdr, static_cast<uint32_t>(sizeof xdr));
    ASSERT_FALSE(noChallenge.error.IsError()) << noChallenge.error.AsString();
    error =
        client.HandleClientAuthenticateResponse(header, KWS_PM_AUTHENTICATE_RSP, noChallenge.body.get(), nullptr, 30);
    EXPECT_TRUE(Contains(error, "Incomplete authentication message")) << error.AsString();
    EXPECT_EQ(Posted(client).header.messageType, KWS_PM_AUTHENTICATE_FAIL);
    Release(challengeIn);
    Release(noChallenge);
    context.nState = IOContext::IDLE;
    context.bSend = 0;

    // Its answer sent, the client awaits the verdict; the request sent, the challenge.
    context.bSend = 1;
    ASSERT_FALSE(
        client.HandleClientAuthenticateResponse(header, KWS_PM_AUTHENTICATE_RSP, nullptr, nullptr, 30).IsError());
    EXPECT_EQ(context.ulMsgType, KWS_PM_AUTHENTICATE_SUCCESS);
    EXPECT_EQ(context.bSend, 0);
    context.nState = IOContext::IDLE;
    context.bSend = 0;
    ASSERT_FALSE(
        client.HandleClientAuthenticateRequest(header, KWS_PM_AUTHENTICATE_REQ, nullptr, nullptr, 30).IsError());
    EXPECT_EQ(context.ulMsgType, KWS_PM_AUTHENTICATE_RSP);
    context.nState = IOContext::IDLE;
    context.bSend = 0;
}

TEST_F(AsyncAuthTest, TheServersEndStepsReachedThroughTheRouter)
{
    struct Case {
        const char* name;
        uint32_t verdict;
    };
    Drive();
    for (const Case& c : {Case{"success", KWS_PM_AUTHENTICATE_SUCCESS}, Case{"refusal", KWS_PM_AUTHENTICATE_FAIL}}) {
        SCOPED_TRACE(c.name);
        StepRouter::Script serverScript;
        serverScript.verdict = c.verdict;
        const CSessionPort port = Listen();
        CKwNetwork& client = AsyncClient(port, ChallengeScript());
        Connect(client);
        CKwNetwork* server = AcceptAsyncServer(serverScript);
        ASSERT_NE(server, nullptr);
        server->m_ownProtocolVersion = 4097;
        server->m_negotiatedVersion = 4097;
        server->m_remotePort.type = CSessionPort::SESS_ZELK;
        AwaitRequest(*server);
        const std::string last =
            c.verdict == KWS_PM_AUTHENTICATE_SUCCESS ? "HandleAuthenticateSuccess" : "HandleAuthenticateFail";
        ASSERT_TRUE(m_router.WaitFor(*server, last)) << Describe(m_router.Events(*server));
        ASSERT_TRUE(m_router.WaitFor(client, c.verdict == KWS_PM_AUTHENTICATE_SUCCESS
                                                 ? "HandleClientAuthenticateSuccess"
                                                 : "HandleClientAuthenticateFail"))
            << Describe(m_router.Events(client));
        const std::vector<StepRouter::Event> events = m_router.Events(*server);
        EXPECT_EQ(m_router.Answer(*server), AnswerWith("secret", server->m_cacheVars->challenge));
        EXPECT_EQ(server->m_remoteClientName, "client1");
        EXPECT_EQ(server->m_remoteHostName, "host1");
        if (c.verdict == KWS_PM_AUTHENTICATE_SUCCESS) {
            EXPECT_FALSE(events.back().failed) << events.back().error;
            EXPECT_EQ(server->m_state, CKwNetwork::ATTACHED);
            IOContextHold hold(server->m_ioContext);
            EXPECT_EQ(server->m_ioContext->eMode, KWN_OPMODE_ATTACHED);
        } else {
            EXPECT_TRUE(events.back().failed);
            EXPECT_NE(events.back().error.find("Error encountered during authentication."), std::string::npos)
                << events.back().error;
            EXPECT_EQ(server->m_state, CKwNetwork::AUTHENTICATING) << "the dispatcher's caller decides";
            EXPECT_EQ(client.m_state, CKwNetwork::FAILED);
        }
    }
}

TEST_F(AsyncAuthTest, TheEndStepsOnTheirOwn)
{
    CKwNetwork& server = PairedServer();
    IOContext& context = *server.m_ioContext;
    kwsHostProtocolHeader header{};
    server.m_remoteHostName = "peerhost";

    // A refusal received from the client.
    context.bSend = 0;
    CJyError error = server.HandleAuthenticateFail(header, KWS_PM_AUTHENTICATE_FAIL, nullptr, nullptr);
    EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_AUTHCLIENTFAIL).GetCode());
    EXPECT_TRUE(Contains(error, "Client failed authentication request")) << error.AsString();
    EXPECT_EQ(LastEvent(server), Recorded(KWS_SC_AUTHCLIENTFAIL));
    EXPECT_NE(server.m_backend, nullptr);

    // Success and failure steps wait for their direction.
    ASSERT_FALSE(server.HandleAuthenticateSuccess(header, KWS_PM_AUTHENTICATE_SUCCESS, nullptr, nullptr).IsError());
    EXPECT_EQ(server.m_state, CKwNetwork::AUTHENTICATING);
    context.bSend = 1;
    ASSERT_FALSE(
        server.HandleClientAuthenticateSuccess(header, KWS_PM_AUTHENTICATE_SUCCESS, nullptr, nullptr).IsError());
    EXPECT_EQ(server.m_state, CKwNetwork::AUTHENTICATING);

    // Without a context they do nothing; the client's failure step closes in every case.
    server.m_ioContext = nullptr;
    EXPECT_FALSE(server.HandleAuthenticateFail(header, KWS_PM_AUTHENTICATE_FAIL, nullptr, nullptr).IsError());
    EXPECT_FALSE(server.HandleAuthenticateSuccess(header, KWS_PM_AUTHENTICATE_SUCCESS, nullptr, nullptr).IsError());
    EXPECT_FALSE(
        server.HandleClientAuthenticateSuccess(header, KWS_PM_AUTHENTICATE_SUCCESS, nullptr, nullptr).IsError());
    EXPECT_FALSE(
        server.HandleClientAuthenticateResponse(header, KWS_PM_AUTHENTICATE_RSP, nullptr, nullptr, 30).IsError());
    EXPECT_EQ(server.m_state, CKwNetwork::AUTHENTICATING);
    error = server.HandleClientAuthenticateFail(header, KWS_PM_AUTHENTICATE_FAIL, nullptr, nullptr);
    EXPECT_TRUE(Contains(error, "can not be authenticated")) << error.AsString();
    EXPECT_EQ(server.m_state, CKwNetwork::FAILED);
    EXPECT_EQ(server.m_backend, nullptr);
    server.m_ioContext = &context;
}

// ---- The server's TLS start and first stage.

TEST_F(AsyncAuthTest, TheTlsStartWaitsForTheClientAndTheFirstStageKeepsWaiting)
{
    CKwNetwork& server = TlsServer();
    IOContext& context = *server.m_ioContext;
    kwsHostProtocolHeader header{};
    context.bSend = 1;
    {
        CapturingDebugLog log(11);
        CJyError error = server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, nullptr, 30);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_TRUE(kwtest::SawLine(log,
                                    "Initialized SSL and moving to Stage 2 to perform SSL authentication for "
                                    "[peerhost]"));
    }
    EXPECT_EQ(context.ulMsgType, IOContext::STEP_SERVER_TLS1);
    EXPECT_EQ(context.eMode, KWN_OPMODE_SERVER_TLS);
    EXPECT_EQ(context.bSend, 0);
    EXPECT_EQ(context.nBytes, 0) << "a zero-byte receive";
    ASSERT_NE(server.m_cacheVars, nullptr);
    ASSERT_NE(server.m_cacheVars->tlsSocket, nullptr);

    for (int again = 0; again < 3; ++again) {
        CJyError error = server.HandleSSLAuthentication_Stage1();
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(context.ulMsgType, IOContext::STEP_SERVER_TLS1);
        EXPECT_EQ(context.nBytes, 0);
    }

    // The client goes away: the stage fails and records why.
    m_far.Close();
    CJyError error = server.HandleSSLAuthentication_Stage1();
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Client (")) << error.AsString();
    EXPECT_TRUE(Contains(error, "can not be authenticated")) << error.AsString();
    EXPECT_EQ(LastEvent(server), Recorded(KWS_SC_SSLAUTH));
}

TEST_F(AsyncAuthTest, AHandshakeThatCompletesAtOnceGoesStraightToTheSecondStage)
{
    CKwNetwork& server = TlsServer();
    IOContext& context = *server.m_ioContext;
    kwsHostProtocolHeader header{};
    CKwNetwork::SetTlsAuthRunForTest(&CompletesAtOnce);
    {
        CapturingDebugLog log(11);
        CJyError error = server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, nullptr, 30);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_TRUE(kwtest::SawLine(log, "Amazingly completed SSL authentication right in Stage 4 for [peerhost]"));
    }
    EXPECT_EQ(context.ulMsgType, IOContext::STEP_SERVER_TLS2);
    EXPECT_EQ(context.eMode, KWN_OPMODE_SERVER_TLS);
    EXPECT_EQ(context.nBytes, 0);
    EXPECT_NE(server.m_cacheVars->tlsSocket, nullptr);

    context.ulMsgType = IOContext::STEP_SERVER_TLS1;
    {
        CapturingDebugLog log(11);
        ASSERT_FALSE(server.HandleSSLAuthentication_Stage1().IsError());
        EXPECT_TRUE(kwtest::SawLine(log, "Completed SSL authentication in Stage 1"));
    }
    EXPECT_EQ(context.ulMsgType, IOContext::STEP_SERVER_TLS2);
}

TEST_F(AsyncAuthTest, TlsStartsAndStagesThatCannotGoOnFail)
{
    CKwNetwork& server = TlsServer();
    IOContext& context = *server.m_ioContext;
    kwsHostProtocolHeader header{};

    // No channel for the first stage.
    CJyError error = server.HandleSSLAuthentication_Stage1();
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_TRUE(Contains(error, "SSL socket hasn't been initialized"));
    EXPECT_EQ(LastEvent(server), Recorded(KWS_SC_SSLAUTH));

    // A handshake refused outright.
    CKwNetwork::SetTlsAuthRunForTest(&FailsOutright);
    context.ulMsgType = KWS_PM_PROCESSINFO;
    error = server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, nullptr, 30);
    EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_SSLAUTH).GetCode()) << error.AsString();
    EXPECT_TRUE(Contains(error, "handshake refused")) << error.AsString();
    EXPECT_EQ(context.ulMsgType, KWS_PM_PROCESSINFO);
    EXPECT_TRUE(server.m_cacheVars == nullptr || server.m_cacheVars->tlsSocket == nullptr);
}

// The server's TLS start runs the handshake once without waiting. Whether that first step
// already completes it depends on the client alone: it does when the client's every answer is
// there by the time the step reads it, and the server then goes straight to the second stage;
// otherwise the first stage runs, once for each time the handshake had to wait for the client.
TEST_F(AsyncAuthTest, ABlockingClientsTlsHandshakeCarriesTheServerIntoTheSecondStage)
{
    TlsAttach attach = BlockingTlsClient();
    ASSERT_NE(attach.server, nullptr) << "no connection";
    ASSERT_TRUE(attach.reached) << Describe(attach.events);
    size_t firstStages = 0;
    EXPECT_TRUE(UpToTheSecondStage(attach.events, &firstStages)) << Describe(attach.events);
    EXPECT_NE(attach.server->m_tlsPeer, nullptr);
    EXPECT_NE(attach.server->m_tlsLocal, nullptr);
    EXPECT_TRUE(attach.clientError.IsError()) << "the server's end made the client give up";
}

// Each way made certain. A client whose every answer the server's first step waits for takes the
// server straight to the second stage; a client that starts its handshake only once that step has
// returned has the first stage run, as often as the handshake waits for it.
TEST_F(AsyncAuthTest, AClientThatAnswersBeforeTheServerReadsTakesItStraightToTheSecondStage)
{
    CKwNetwork::SetTlsAuthRunForTest(&WaitsForEachAnswer);
    CapturingDebugLog log(11);
    TlsAttach attach = BlockingTlsClient();
    ASSERT_NE(attach.server, nullptr) << "no connection";
    ASSERT_TRUE(attach.reached) << Describe(attach.events);
    size_t firstStages = 0;
    EXPECT_TRUE(UpToTheSecondStage(attach.events, &firstStages)) << Describe(attach.events);
    EXPECT_EQ(firstStages, 0u) << Describe(attach.events);
    EXPECT_TRUE(kwtest::SawLine(log, "Amazingly completed SSL authentication right in Stage 4 for [127.0.0.1]"));
    EXPECT_NE(attach.server->m_tlsPeer, nullptr);
    EXPECT_NE(attach.server->m_tlsLocal, nullptr);
    EXPECT_TRUE(attach.clientError.IsError()) << "the server's end made the client give up";
}

TEST_F(AsyncAuthTest, AClientThatStartsAfterTheServersFirstStepHasTheFirstStageRun)
{
    CKwNetwork::SetTlsAuthRunForTest(&StepsThenLetsTheClientStart);
    CapturingDebugLog log(11);
    TlsAttach attach = BlockingTlsClient(true);
    ASSERT_NE(attach.server, nullptr) << "no connection";
    ASSERT_TRUE(attach.reached) << Describe(attach.events);
    size_t firstStages = 0;
    EXPECT_TRUE(UpToTheSecondStage(attach.events, &firstStages)) << Describe(attach.events);
    EXPECT_GE(firstStages, 1u) << Describe(attach.events);
    EXPECT_TRUE(kwtest::SawLine(log, "Initialized SSL and moving to Stage 2 to perform SSL authentication for "
                                     "[127.0.0.1]"));
    EXPECT_TRUE(kwtest::SawLine(log, "Completed SSL authentication in Stage 1"));
    EXPECT_NE(attach.server->m_tlsPeer, nullptr);
    EXPECT_NE(attach.server->m_tlsLocal, nullptr);
    EXPECT_TRUE(attach.clientError.IsError()) << "the server's end made the client give up";
}

}  // namespace async_auth_test

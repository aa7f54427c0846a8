// The asynchronous connection handshake and disconnect, driven by the asynchronous driver and its
// step router: an asynchronous client against the blocking session peer, a blocking client against
// an asynchronous server, the forms of the server's answers (checked in the block a step posted)
// and the teardown and close paths.
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include "common/CapturingDebugLog.h"
#include "session/AsyncStepFixture.h"
#include "session/RouterFixture.h"

namespace async_handshake_test {

using namespace asynctest;
using sessionpeer::Accepted;
using sessionpeer::PeerOptions;
using sessionpeer::SessionPeer;

std::string OwnProcessName()
{
    // A null process name becomes empty. The result is cut to 64 characters, the same bound that
    // the XDR comparison below applies with strnlen.
    const char* name = EvDebug::getProcessName();
    return std::string(name != nullptr ? name : "").substr(0, 64);
}

// The names of the events of a session, each with " FAILED: <error>" when its step failed.
std::vector<std::string> Names(const std::vector<StepRouter::Event>& events)
{
    std::vector<std::string> names;
    for (const StepRouter::Event& event : events)
        names.push_back(event.failed ? event.name + " FAILED: " + event.error : event.name);
    return names;
}

std::string HeaderBytes(uint32_t type, uint32_t flags)
{
    // Builds the 24 bytes of a header as a peer would send it, using the network's own version and
    // maximum data size. The subsystem is derived from the message type. The result is always 24
    // bytes, the size the disconnect test reads.
    CKwNetwork codec;
    kwsHostProtocolHeader header{};
    header.pversion = CKwNetwork::kOwnProtocolVersion;
    header.messageType = type;
    header.subsystem = CKwNetwork::XdrSubsystem(type);
    header.maxdata = CKwNetwork::kOwnMaxData;
    header.flags = flags;
    char out[24] = {};
    EXPECT_FALSE(codec.XDRSerialize_Hdr(header, out).IsError());
    return std::string(out, sizeof out);
}

// The context back to idle, as the driver leaves it after a completed send (1) or receive (0).
void Completed(IOContext& context, int send)
{
    // Only nState and bSend change; ulMsgType and the other fields keep their values. For that
    // reason a later test sets ulMsgType itself before calling a handler.
    context.nState = IOContext::IDLE;
    context.bSend = send;
}

class AsyncHandshakeTest : public AsyncStepTest {
protected:
    // A server over one end of a loopback pair; the other end stays with the test.
    CKwNetwork& PairedServer()
    {
        // The server gets m_end with an empty script, and the test drives m_far by hand.
        EXPECT_FALSE(CJySocket::CreateSocketPair(&m_end, &m_far).IsError());
        CKwNetwork& server = AsyncServer(m_end, StepRouter::Script());
        return server;
    }
    void TearDown() override
    {
        // The base teardown runs first. The far end is closed only if the pair was created.
        AsyncStepTest::TearDown();
        if (m_far.GetDescriptor() != -1)
            m_far.Close();
    }

    CJySocket m_end;
    CJySocket m_far;
};

TEST_F(AsyncHandshakeTest, AnAsynchronousClientAndTheBlockingPeerAgreeOnTheMinimaAndExchangeProcessInformation)
{
    PeerOptions options;
    // The peer's own version and maximum data size are what both sides are expected to settle on.
    options.ownVersion = 4098;
    options.ownMaxData = 40000;
    std::unique_ptr<SessionPeer> peer(new SessionPeer(options));
    ASSERT_FALSE(peer->Start().IsError());
    CKwNetwork& client = AsyncClient(peer->Port());
    client.setJobId(77);
    client.m_peerUserData = "job data";
    // The driver runs before the connect starts, so every step the router posts is served.
    Drive();
    Connect(client);
    ASSERT_TRUE(m_router.WaitFor(client, "HandleOutgoingProcessInfo:sent"))
        << testing::PrintToString(Names(m_router.Events(client)));
    std::vector<Accepted> records = peer->WaitForConnections(1);

    std::vector<std::string> names = Names(m_router.Events(client));
    // Keeps the first four events. If there were fewer, the padding with empty strings makes the
    // comparison fail instead of reading past the end.
    names.resize(4);
    EXPECT_EQ(names, (std::vector<std::string>{"InitiateConnectionRequestAsync", "HandleOutGoingConnectionRequest",
                                               "HandleIncomingConnectionResponse", "HandleOutgoingProcessInfo:sent"}));
    EXPECT_EQ(client.m_negotiatedVersion, 4098u);
    EXPECT_EQ(client.m_negotiatedMaxData, 40000u);
    // 4098 is above 4096, so the session is typed.
    EXPECT_TRUE(client.m_xmlMode);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, "");
    EXPECT_EQ(records[0].negotiatedVersion, 4098u);
    EXPECT_EQ(records[0].negotiatedMaxData, 40000u);
    EXPECT_TRUE(records[0].xmlMode);
    // The peer stored what the asynchronous client posted.
    EXPECT_EQ(records[0].remoteProcessName, OwnProcessName());
    EXPECT_EQ(records[0].remoteProcessId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(records[0].jobId, 77);
    EXPECT_EQ(records[0].userData, "job data");
}

TEST_F(AsyncHandshakeTest, TheDaemonsOwnPortFirstGetsTheRawDaemonMessage)
{
    Drive();
    // Kind 4 too: the asynchronous attach to a service reaches the daemon on a port of that kind.
    for (int kind : {0, 1, 2}) {
        // Only kind 1 sets the raw option. Kind 2 differs from kind 0 only by the port type.
        const bool raw = kind == 1;
        SCOPED_TRACE(kind == 0 ? "plain" : kind == 1 ? "raw option" : "port kind 4");
        PeerOptions options;
        // The peer reads 56 raw bytes before it replies, so the test sees exactly what the client
        // sent first.
        options.beforeReply = [](CKwNetwork& session, Accepted& record) {
            return sessionpeer::TakeRawBytes(session, 56, record.rawBytes);
        };
        std::unique_ptr<SessionPeer> peer(new SessionPeer(options));
        ASSERT_FALSE(peer->Start().IsError());
        CSessionPort port = peer->Port();
        if (kind == 2)
            port.type = CSessionPort::SESS_TCP2;
        CKwNetwork& client = AsyncClient(port);
        client.m_rawDaemonOption = raw;
        // The peer's own port number is passed as the second argument, which makes this connect go
        // to the daemon's own port.
        Connect(client, static_cast<int>(peer->Port().ipv4Port));
        ASSERT_TRUE(m_router.WaitFor(client, "HandleOutgoingProcessInfo:sent"))
            << testing::PrintToString(Names(m_router.Events(client)));
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].error, "");
        ASSERT_EQ(records[0].rawBytes.size(), 56u);
        // Only the first 13 words (52 of the 56 bytes) are copied. Each word is in network order,
        // hence ntohl. Word 3 is the only one that changes with the raw option: 255 with it, 15
        // without.
        uint32_t words[13];
        memcpy(words, records[0].rawBytes.data(), sizeof words);
        EXPECT_EQ(ntohl(words[0]), 56u);
        EXPECT_EQ(ntohl(words[1]), 16u);
        EXPECT_EQ(ntohl(words[2]), 16u);
        EXPECT_EQ(ntohl(words[3]), raw ? 255u : 15u);
        EXPECT_EQ(ntohl(words[11]), 1u);
    }
}

TEST_F(AsyncHandshakeTest, ABlockingClientAndAnAsynchronousServerExchangeTheSameValues)
{
    struct Case {
        uint32_t version;
        bool typed;
        const char* serviceSeen;
    };
    Drive();
    // Above 4096 the process information is typed and carries the server's service name; the
    // XDR form never does.
    for (const Case& c : {Case{4097, true, "svcA"}, Case{264, false, ""}}) {
        SCOPED_TRACE(c.version);
        const CSessionPort port = Listen();
        CKwNetwork client;
        AimAt(client, port);
        client.setJobId(77);
        client.m_peerUserData = "job data";
        CJyError clientError;
        // The blocking client connects on its own thread while the test accepts and drives the
        // server.
        std::thread connecting([&] {
            bool timedOut = false;
            clientError = client.GetConnection(kHangGuard, timedOut);
        });
        CKwNetwork* server = AcceptAsyncServer(StepRouter::Script());
        if (server == nullptr) {
            // The thread is joined before FAIL returns, because destroying a joinable std::thread
            // calls std::terminate.
            connecting.join();
            FAIL() << "no connection";
        }
        // The server's own values; its headers carry them until it has negotiated.
        server->m_ownProtocolVersion = c.version;
        // These values are set after the accept but before AwaitRequest, so every header the
        // server sends carries them.
        server->m_ownMaxData = 30000;
        server->m_negotiatedVersion = c.version;
        server->m_negotiatedMaxData = 30000;
        server->m_localServiceName = "svcA";
        // Our connecting side asks for TLS in every header; a server of the SCSI transport's port
        // kind answers by challenge and response, so the handshake ends at the request's receive.
        server->m_remotePort.type = CSessionPort::SESS_ZELK;
        AwaitRequest(*server);
        const bool reached = m_router.WaitFor(*server, "HandleProcessInfo:sent");
        // Joined before any assertion can return, for the same std::thread reason as above.
        connecting.join();
        ASSERT_TRUE(reached) << testing::PrintToString(Names(m_router.Events(*server)));
        ASSERT_FALSE(clientError.IsError()) << clientError.AsString();

        EXPECT_EQ(Names(m_router.Events(*server)),
                  (std::vector<std::string>{"HandleConnectionRequest", "HandleConnectionResponse",
                                            "HandleProcessInfo:received", "HandleProcessInfo:sent"}));
        for (CKwNetwork* side : {&client, server}) {
            // Both sides end on the server's version and 30000, and they are typed only in the
            // 4097 case.
            EXPECT_EQ(side->m_negotiatedVersion, c.version);
            EXPECT_EQ(side->m_negotiatedMaxData, 30000u);
            EXPECT_EQ(side->m_xmlMode, c.typed);
        }
        EXPECT_EQ(server->m_remoteHostName, "127.0.0.1");
        EXPECT_EQ(server->m_peerPlatformType, 4);
        EXPECT_EQ(server->m_peerClientPlatformType, 4);
        EXPECT_EQ(server->m_remoteProcessName, OwnProcessName());
        EXPECT_EQ(server->m_remoteProcessId, static_cast<uint32_t>(getpid()));
        // Job id and user data arrive only in the typed form: 77 and "job data" at 4097, 0 and
        // empty at 264.
        EXPECT_EQ(server->m_jobId, c.typed ? 77 : 0);
        EXPECT_EQ(server->m_peerUserData, c.typed ? "job data" : "");
        EXPECT_EQ(client.m_remoteProcessName, OwnProcessName());
        EXPECT_EQ(client.m_remoteServiceName, c.serviceSeen);
        {
            // Then the receive of the next message of any type waits.
            IOContextHold hold(server->m_ioContext);
            EXPECT_EQ(server->m_ioContext->nState, IOContext::POSTED);
            EXPECT_EQ(server->m_ioContext->bSend, 0);
            EXPECT_EQ(server->m_ioContext->ulMsgType, 0u);
        }
    }
}

TEST_F(AsyncHandshakeTest, TheConnectionRequestChoosesTheFormAndTheResponseFollowsIt)
{
    CKwNetwork& server = PairedServer();
    IOContext& context = *server.m_ioContext;
    namespace C = NNSession::fields::Connect;

    // Typed, on a session in XDR mode.
    NNMessageBase typed(NNSession::fields::kSubsystemIndex, C::kMessageIndex);
    typed.setint64(C::ulServerPlatformType_field, C::ulServerPlatformType_slot, 4, C::kTagId,
                   C::ulServerPlatformType_id);
    typed.setint64(C::ulClientPlatformType_field, C::ulClientPlatformType_slot, 1, C::kTagId,
                   C::ulClientPlatformType_id);
    // A typed request switches the session to XML mode and stores both platform types. Without a
    // peer name, the host name comes from the peer's address.
    CJyError error = server.HandleConnectionRequest(KWS_PM_CONNECTION_REQ, nullptr, &typed, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_TRUE(server.m_xmlMode);
    EXPECT_EQ(server.m_peerPlatformType, 4);
    EXPECT_EQ(server.m_peerClientPlatformType, 1);
    EXPECT_EQ(server.m_remoteHostName, "127.0.0.1") << "the peer's address names an unnamed peer";
    {
        // Posted reads back what the step queued: a typed connection response whose time field is
        // set.
        PostedMessage response = Posted(server);
        ASSERT_FALSE(response.error.IsError()) << response.error.AsString();
        EXPECT_EQ(response.header.messageType, KWS_PM_CONNECTION_RSP);
        EXPECT_NE(response.header.flags & KWS_HDR_TYPED, 0u);
        ASSERT_NE(response.message, nullptr);
        namespace R = NNSession::fields::ConnectResp;
        EXPECT_TRUE(response.message->isSet(R::time_field, R::kTagId, R::time_id));
    }
    // Resets the context as a finished send would, so the next call starts from an idle context.
    Completed(context, 1);

    // XDR switches back; the response is a control message without body.
    kwsConnect request{};
    request.ulServerPlatformType = 4;
    request.ulClientPlatformType = KWS_PLAT_NO_PROCESSINFO;
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
    // The request struct is lent through an external buffer. The handler gives it back, leaving a
    // valid length of 0.
    error = server.HandleConnectionRequest(KWS_PM_CONNECTION_REQ, &body, nullptr, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(server.m_xmlMode);
    EXPECT_EQ(server.m_peerClientPlatformType, KWS_PLAT_NO_PROCESSINFO);
    EXPECT_EQ(body.getValidLen(), 0u) << "the body was given back";
    {
        PostedMessage response = Posted(server);
        ASSERT_FALSE(response.error.IsError()) << response.error.AsString();
        EXPECT_EQ(response.header.messageType, KWS_PM_CONNECTION_RSP);
        EXPECT_EQ(response.header.flags & KWS_HDR_TYPED, 0u);
        EXPECT_NE(response.header.flags & KWS_HDR_CONTROL, 0u);
        // The XDR response is a control header with no body (netLen 0).
        EXPECT_EQ(response.header.netLen, 0u);
    }
    Completed(context, 1);

    // A peer of platform type 32 gets the response and then nothing.
    kwsHostProtocolHeader requestHeader{};
    requestHeader.pversion = 4099;
    requestHeader.maxdata = 65512;
    // The platform type stored by the previous request is still KWS_PLAT_NO_PROCESSINFO. So the
    // response posts nothing, leaves the context idle and takes the header's version.
    error = server.HandleConnectionResponse(requestHeader, KWS_PM_CONNECTION_RSP, nullptr, nullptr, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
    EXPECT_EQ(server.m_negotiatedVersion, 4099u);

    // Any other peer's process information is awaited next.
    server.m_peerClientPlatformType = KWS_PLAT_CLIENT;
    // With KWS_PLAT_CLIENT, the same response posts a receive for the peer's process information.
    error = server.HandleConnectionResponse(requestHeader, KWS_PM_CONNECTION_RSP, nullptr, nullptr, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::POSTED);
    EXPECT_EQ(context.bSend, 0);
    EXPECT_EQ(context.ulMsgType, KWS_PM_PROCESSINFO);
    Completed(context, 1);

    // An XDR request without a body tells nothing.
    kwsDatabuf_v2 empty;
    for (kwsDatabuf_v2* missing : {static_cast<kwsDatabuf_v2*>(nullptr), &empty}) {
        // Both a null body and an empty buffer fail with the same error, and the context stays
        // idle with nothing posted.
        error = server.HandleConnectionRequest(KWS_PM_CONNECTION_REQ, missing, nullptr, 30);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
        EXPECT_TRUE(Contains(error, "Failed to extract platform information from the connection request"));
        EXPECT_EQ(context.nState, IOContext::IDLE);
    }
}

TEST_F(AsyncHandshakeTest, APeerWithoutANameIsServedAndAFailedPostLeavesTheServerAsItWas)
{
    kwtest::FakeBackend::Record record;
    // The fake backend records disconnects and deletions in record. The debug level matches the
    // captured log level 1, so the handler's error line is collected.
    CKwNetwork server(new kwtest::FakeBackend(record, true, ""));
    IOContext context;
    server.m_ioContext = &context;
    server.m_debugLevel = 1;
    kwsConnect request{};
    request.ulServerPlatformType = 4;
    request.ulClientPlatformType = 4;
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
    CapturingDebugLog log(1);
    // The double lends no transport buffers: the response cannot be posted.
    CJyError error = server.HandleConnectionRequest(KWS_PM_CONNECTION_REQ, &body, nullptr, 30);
    EXPECT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "HandleConnectionRequest")) << error.AsString();
    bool logged = false;
    for (const std::string& line : kwtest::LinesOf(log, "HandleConnectionRequest"))
        logged = logged || (line.rfind("Error [", 0) == 0 &&
                            line.find("] obtaining peer name. Continuing w/o it") != std::string::npos);
    EXPECT_TRUE(logged);
    EXPECT_EQ(server.m_remoteHostName, "");
    EXPECT_EQ(server.m_peerClientPlatformType, 4);
    EXPECT_EQ(server.m_state, CKwNetwork::AUTHENTICATING);
    EXPECT_NE(server.m_backend, nullptr);
    EXPECT_EQ(record.disconnects, 0);
    EXPECT_EQ(context.nState, IOContext::IDLE);
    // context is declared after server and is destroyed before it. Detaching it keeps server's
    // destructor from seeing a dangling pointer.
    server.m_ioContext = nullptr;
    server.m_state = CKwNetwork::CLOSED;
}

TEST_F(AsyncHandshakeTest, TheServerKeepsTheClientsProcessInformationAndAnswersInItsForm)
{
    namespace P = NNSession::fields::KwsProcessInfo;
    CKwNetwork& server = PairedServer();
    IOContext& context = *server.m_ioContext;
    server.m_localServiceName = "svcA";
    server.m_patched->remoteAddress = "10.1.1.1";
    kwsHostProtocolHeader header{};

    // Typed: every field kept; the address only when the client set it.
    server.m_xmlMode = true;
    NNMessageBase info(NNSession::fields::kSubsystemIndex, P::kMessageIndex);
    info.setstring(P::sProcessName_field, P::sProcessName_slot, "proc", P::kTagId, P::sProcessName_id);
    info.setint64(P::ulProcessID_field, P::ulProcessID_slot, 5, P::kTagId, P::ulProcessID_id);
    info.setint64(P::ulThreadID_field, P::ulThreadID_slot, 6, P::kTagId, P::ulThreadID_id);
    info.setstring(P::sServiceName_field, P::sServiceName_slot, "svc", P::kTagId, P::sServiceName_id);
    info.setint64(P::jobId_field, P::jobId_slot, 9, P::kTagId, P::jobId_id);
    info.setstring(P::sUserData_field, P::sUserData_slot, "ud", P::kTagId, P::sUserData_id);
    info.setint64(P::nServicePackVer_field, P::nServicePackVer_slot, 3, P::kTagId, P::nServicePackVer_id);
    info.setstring(P::sMacAddress_field, P::sMacAddress_slot, "aa:bb", P::kTagId, P::sMacAddress_id);
    // Every field of the family's messages starts out set; this client leaves the address out.
    info.unsetField(P::sIpAddress_field, P::kTagId, P::sIpAddress_id);
    // bSend 0 makes the call handle a received message: it stores the client's fields and posts
    // the server's own.
    context.bSend = 0;
    CJyError error = server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, &info, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(server.m_remoteProcessName, "proc");
    EXPECT_EQ(server.m_remoteProcessId, 5u);
    EXPECT_EQ(server.m_remoteThreadId, 6u);
    EXPECT_EQ(server.m_remoteServiceName, "svc");
    EXPECT_EQ(server.m_jobId, 9);
    EXPECT_EQ(server.m_peerUserData, "ud");
    // The address is absent from the message, so the address the server already had is kept.
    EXPECT_EQ(server.m_patched->remoteAddress, "10.1.1.1");
    EXPECT_EQ(server.m_patched->remoteServicePack, 3);
    EXPECT_EQ(server.m_patched->remoteMacAddress, "aa:bb");
    {
        PostedMessage own = Posted(server);
        ASSERT_FALSE(own.error.IsError()) << own.error.AsString();
        EXPECT_EQ(own.header.messageType, KWS_PM_PROCESSINFO);
        ASSERT_NE(own.message, nullptr);
        EXPECT_EQ(
            own.message->getstringByRef(P::sServiceName_field, P::sServiceName_slot, P::kTagId, P::sServiceName_id),
            "svcA");
        EXPECT_EQ(
            own.message->getstringByRef(P::sProcessName_field, P::sProcessName_slot, P::kTagId, P::sProcessName_id),
            OwnProcessName());
        // The server's own reply carries its service name and process name, but job id 0 and empty
        // user data.
        EXPECT_EQ(own.message->getint64(P::jobId_slot, P::kTagId, P::jobId_id), 0);
        EXPECT_EQ(own.message->getstringByRef(P::sUserData_field, P::sUserData_slot, P::kTagId, P::sUserData_id), "");
    }
    Completed(context, 0);
    // Once the client sets the address, it replaces the stored one.
    info.setstring(P::sIpAddress_field, P::sIpAddress_slot, "10.2.2.2", P::kTagId, P::sIpAddress_id);
    ASSERT_FALSE(server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, &info, 30).IsError());
    EXPECT_EQ(server.m_patched->remoteAddress, "10.2.2.2");
    Completed(context, 0);

    // XDR: names up to their NUL; the server's own names no service.
    server.m_xmlMode = false;
    kwsProcessInfo xdr{};
    // Both names fit the fixed arrays of kwsProcessInfo. The zeroed struct supplies their NULs.
    strcpy(xdr.sProcessName, "xproc");
    strcpy(xdr.sServiceName, "xsvc");
    xdr.ulProcessID = 11;
    xdr.ulThreadID = 12;
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&xdr), static_cast<uint32_t>(sizeof xdr));
    error = server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, &body, nullptr, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(server.m_remoteProcessName, "xproc");
    EXPECT_EQ(server.m_remoteServiceName, "xsvc");
    EXPECT_EQ(server.m_remoteProcessId, 11u);
    EXPECT_EQ(server.m_remoteThreadId, 12u);
    {
        PostedMessage own = Posted(server);
        ASSERT_FALSE(own.error.IsError()) << own.error.AsString();
        ASSERT_NE(own.body, nullptr);
        ASSERT_NE(own.body->getDataBuffer(), nullptr);
        const kwsProcessInfo* sent = reinterpret_cast<const kwsProcessInfo*>(own.body->getDataBuffer());
        // strnlen bounds the read to the 64-character field, since the array is not required to
        // hold a NUL.
        EXPECT_EQ(std::string(sent->sProcessName, strnlen(sent->sProcessName, 64)), OwnProcessName());
        EXPECT_EQ(sent->sServiceName[0], '\0');
        EXPECT_EQ(sent->ulProcessID, static_cast<uint32_t>(getpid()));
        // The posted body is handed back through Release after inspection.
        Release(own);
    }
    Completed(context, 0);

    // Without the message of its form.
    error = server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, nullptr, 30);
    // With neither form given, the error names the form that the session's mode expects: XDR
    // first, then XML after the switch.
    EXPECT_TRUE(Contains(error, "XDR KWS_PM_PROCESSINFO Object is expected. But it is empty")) << error.AsString();
    server.m_xmlMode = true;
    error = server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, nullptr, 30);
    EXPECT_TRUE(Contains(error, "XML KWS_PM_PROCESSINFO Object is expected. But it is empty")) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);

    // Sent, at 4097 without forced TLS or the peer's wish: the next message of any type.
    server.m_negotiatedVersion = 4097;
    server.m_peerWantsSSL = false;
    Completed(context, 1);
    // A finished send of process information at 4097, without TLS, posts a receive for a message
    // of any type (0) with no operation mode.
    context.ulMsgType = KWS_PM_PROCESSINFO;
    error = server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, nullptr, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::POSTED);
    EXPECT_EQ(context.bSend, 0);
    EXPECT_EQ(context.ulMsgType, 0u);
    EXPECT_EQ(context.eMode, KWN_OPMODE_NONE);
    Completed(context, 0);

    // A peer of platform type 32 takes no process information either way.
    server.m_peerClientPlatformType = KWS_PLAT_NO_PROCESSINFO;
    // Both the receive phase (0) and the send phase (1) succeed, and nothing is posted.
    for (int sent : {0, 1}) {
        Completed(context, sent);
        EXPECT_FALSE(server.HandleProcessInfo(header, KWS_PM_PROCESSINFO, nullptr, nullptr, 30).IsError());
        EXPECT_EQ(context.nState, IOContext::IDLE);
    }
}

TEST_F(AsyncHandshakeTest, AFailingClientStepTearsTheConnectionDown)
{
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        kwtest::FakeBackend::Record record;
        CKwNetwork client;
        client.m_state = CKwNetwork::AUTHENTICATING;
        client.m_backend = new kwtest::FakeBackend(record);
        IOContext context;
        // A connection marked for deletion takes no receive; without a context nothing is posted.
        context.nState = IOContext::IDLE | IOContext::MARKED_FOR_DELETION;
        client.m_ioContext = step == 1 ? &context : nullptr;
        kwsHostProtocolHeader header{};
        header.pversion = 4099;
        header.maxdata = 65512;
        CJyError error = step == 0   ? client.InitiateConnectionRequestAsync(30)
                         : step == 1 ? client.HandleOutGoingConnectionRequest(30)
                                     : client.HandleIncomingConnectionResponse(header, 30);
        // Each failing step marks the client FAILED and disconnects and deletes its backend
        // exactly once.
        EXPECT_TRUE(error.IsError());
        EXPECT_EQ(client.m_state, CKwNetwork::FAILED);
        EXPECT_EQ(client.m_backend, nullptr);
        EXPECT_EQ(record.disconnects, 1);
        EXPECT_EQ(record.deleted, 1);
        // The stack context dies before the client, so it is detached first.
        client.m_ioContext = nullptr;
    }
}

TEST_F(AsyncHandshakeTest, DisconnectRunsItsStepsOnAnAttachedSession)
{
    CKwNetwork& session = PairedServer();
    session.m_state = CKwNetwork::ATTACHED;
    // The router is told about the disconnect before the driver runs, and then step 0 is called
    // directly.
    m_router.Disconnecting(session);
    Drive();
    CJyError error = session.DisconnectAsync(0, nullptr, nullptr, kHangGuard);
    ASSERT_FALSE(error.IsError()) << error.AsString();

    char bytes[24];
    int timedOut = 0;
    int received = 0;
    // The disconnect request arrives at the far end as a bare 24-byte control header without a
    // body.
    ASSERT_FALSE(m_far.RecvWithTimeout(bytes, sizeof bytes, kHangGuard, &timedOut, 0, &received).IsError());
    ASSERT_EQ(received, 24);
    kwsHostProtocolHeader request{};
    ASSERT_FALSE(session.XDRUnSerialize_Hdr(bytes, request).IsError());
    EXPECT_EQ(request.messageType, KWS_PM_DISCONNECT_REQ);
    EXPECT_NE(request.flags & KWS_HDR_CONTROL, 0u);
    EXPECT_EQ(request.netLen, 0u);

    // The far end answers with a control disconnect response built as a peer would send it.
    const std::string response = HeaderBytes(KWS_PM_DISCONNECT_RSP, KWS_HDR_CONTROL);
    int sent = 0;
    ASSERT_FALSE(
        m_far.SendWithTimeOut(response.data(), static_cast<int>(response.size()), kHangGuard, &timedOut, 0, &sent)
            .IsError());
    ASSERT_TRUE(m_router.WaitFor(session, "DisconnectAsync:14"))
        << testing::PrintToString(Names(m_router.Events(session)));
    // Exactly two router steps, 13 and 14, follow the call. After them the session is closed and
    // its backend gone.
    EXPECT_EQ(Names(m_router.Events(session)), (std::vector<std::string>{"DisconnectAsync:13", "DisconnectAsync:14"}));
    EXPECT_EQ(session.m_state, CKwNetwork::CLOSED);
    EXPECT_EQ(session.m_backend, nullptr);
}

TEST_F(AsyncHandshakeTest, DisconnectClosesAtOnceWhereNoExchangeIsDueOrPossible)
{
    struct Case {
        const char* name;
        int state;
        unsigned long step;
        int contextState;
    };
    // Listening state, a refused receive at step 13 and an unknown step 7 each close at once, with
    // no message posted.
    for (const Case& c :
         {Case{"listening", CKwNetwork::LISTENING, 0, IOContext::IDLE},
          Case{"receive refused at 13", CKwNetwork::ATTACHED, 13, IOContext::IDLE | IOContext::MARKED_FOR_DELETION},
          Case{"unknown step", CKwNetwork::ATTACHED, 7, IOContext::IDLE}}) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(11);
        kwtest::FakeBackend::Record record;
        CKwNetwork session;
        session.m_state = c.state;
        session.m_backend = new kwtest::FakeBackend(record);
        IOContext context;
        context.nState = c.contextState;
        session.m_ioContext = &context;
        CJyError error = session.DisconnectAsync(c.step, nullptr, nullptr, 30);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(session.m_state, CKwNetwork::CLOSED);
        EXPECT_EQ(session.m_backend, nullptr);
        EXPECT_EQ(record.disconnects, 1);
        EXPECT_EQ(record.deleted, 1);
        EXPECT_EQ(context.nState & IOContext::POSTED, 0) << "no message";
        EXPECT_EQ(context.nBytes, 0);
        bool reported = false;
        for (const std::string& line : kwtest::LinesOf(log, "DisconnectAsync"))
            reported = reported || line.rfind("Error while disconnecting the connection:[", 0) == 0;
        // Only the refused receive at step 13 logs the disconnect error; every case logs
        // "Disconnect done".
        EXPECT_EQ(reported, c.step == 13);
        EXPECT_TRUE(kwtest::SawLine(log, "Disconnect done"));
        session.m_ioContext = nullptr;
    }

    CKwNetwork session;
    kwtest::FakeBackend::Record record;
    session.m_backend = new kwtest::FakeBackend(record);
    session.m_state = CKwNetwork::ATTACHED;
    // Without an IOContext the call is refused before any state check.
    CJyError error = session.DisconnectAsync(0, nullptr, nullptr, 30);
    EXPECT_TRUE(Contains(error, "This object is not using asynchronous transport communication.")) << error.AsString();
    IOContext context;
    session.m_ioContext = &context;
    session.m_state = CKwNetwork::AUTHENTICATING;
    // AUTHENTICATING is neither attached nor listening. The call is refused with the state's
    // number in the message, and the backend is kept.
    error = session.DisconnectAsync(0, nullptr, nullptr, 30);
    EXPECT_TRUE(
        Contains(error, "This object is not in attached or listening state to do disconnect. Current State is 4"))
        << error.AsString();
    EXPECT_NE(session.m_backend, nullptr);
    session.m_ioContext = nullptr;
}

}  // namespace async_handshake_test

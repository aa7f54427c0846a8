// The accepting side of an attach against our own connecting side over loopback: TLS with and
// without data keys, challenge and response, the choice of method, the states every outcome
// leaves, and the server's handling of a client that answers wrongly or asks for what it may not.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <memory>
#include <string>

#include "base/KWPI_Focus.h"
#include "session/AuthFixture.h"
#include "session/KwnChallenge.h"

namespace reply_attach_test {

using namespace authtest;

// Event ids that are compared only through Recorded, since the container may report an event in
// its general form.
constexpr uint32_t KWS_SC_AUTHCLIENTFAIL = 0x09000027;
constexpr uint32_t KWS_SC_AUTHNOMATCH = 0x0900002A;

// The id a session reports after recording id with the usual two text arguments (the container
// reports some events by their general form).
uint32_t Recorded(uint32_t id)
{
    // A container given id stores the eventMessageId that a real session will show. Tests compare
    // against this value rather than the raw constant.
    KwLastMsgContainer container;
    container.SetLastEvMsgContainer(id, "ss", "", "host");
    return container.eventMessageId;
}

// What the accepting side ended with.
struct ServerEnd {
    // Replier's callback fills these on the peer's side. Every test reads them only after
    // WaitForConnections or Exchange has returned.
    std::string error;
    int state = 0;
    bool hasBackend = false;
    bool sendCipher = false;
    bool recvCipher = false;
    int sessionMode = 0;
    uint32_t paddingSize = 0;
    uint32_t paddingLimit = 0;
    std::string remoteClient;
    unsigned long lastEvent = 0;
    // The service name the accepted session read from the echoed request; it is empty when the
    // body was absent.
    std::string received;
};

// SetUp and TearDown both reset the challenge record. TearDown also turns data keys off, because
// CKwNetwork::cccEnableEnc belongs to the class, and a test that sets it would otherwise pass it
// on to the next test.
class ReplyAttachTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        PutStore();
        KwnResetNSChallengeRecordForTest();
    }
    void TearDown() override
    {
        CKwNetwork::cccEnableEnc = 0;
        KwnResetNSChallengeRecordForTest();
        AuthTest::TearDown();
    }

    // A peer whose accepted sessions answer with ReplyAttach (after prepare) and then receive one
    // XDR message and send it back.
    static std::unique_ptr<SessionPeer> Replier(std::shared_ptr<ServerEnd> end, uint32_t version,
                                                std::function<void(CKwNetwork&)> prepare = nullptr,
                                                bool echo = true)
    {
        PeerOptions options;
        options.ownVersion = version;
        // The peer's own reply is off, so the callback's ReplyAttach is the only answer to the
        // attach.
        options.reply = false;
        // end is shared, so the record is still valid when the peer fills it after Replier has
        // returned.
        options.beforeReply = [end, prepare, echo](CKwNetwork& session, Accepted&) {
            if (prepare)
                prepare(session);
            bool timedOut = false;
            CJyError error = session.ReplyAttach(kHangGuard, timedOut, nullptr);
            end->error = error.IsError() ? error.AsString() : "";
            // Every field is captured right after ReplyAttach and before any echo, so the record
            // shows the outcome of the attach alone.
            end->state = session.m_state;
            end->hasBackend = session.m_backend != nullptr;
            end->sendCipher = session.m_sendCipher != nullptr;
            end->recvCipher = session.m_recvCipher != nullptr;
            end->sessionMode = session.m_sessionMode;
            end->paddingSize = session.m_paddingSize;
            end->paddingLimit = session.m_paddingLimit;
            end->remoteClient = session.m_remoteClientName;
            EvMessageContainer last;
            (void)session.GetLastEvMsgContainer(last);
            end->lastEvent = last.messageId;
            // The callback stops here after a failed attach, or when echo is off. Tests that look
            // only at the attach pass echo as false.
            if (error.IsError() || !echo)
                return error;
            unsigned long type = 0;
            kwsDatabuf_v2 body;
            error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kHangGuard, timedOut);
            if (error.IsError())
                return error;
            // The body is read as a port request; its serviceName is the text RoundTrip sent.
            const kwsRemotePortType* request = reinterpret_cast<const kwsRemotePortType*>(body.getDataBuffer());
            end->received = request != nullptr ? request->serviceName : "";
            // The same type and body go back to the client, and the received message is freed
            // after the send.
            error = session.SendXDRMessage(static_cast<uint32_t>(type), &body, 0, kHangGuard, timedOut);
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
            return error;
        };
        std::unique_ptr<SessionPeer> peer(new SessionPeer(std::move(options)));
        CJyError error = peer->Start();
        // A failed start is reported without stopping, so the peer is still returned.
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }

    // Sends a port request naming service and reads the echo back.
    static std::string RoundTrip(CKwNetwork& client, const char* service)
    {
        CJyError error = SendPortRequest(client, service);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        unsigned long type = 0;
        kwsDatabuf_v2 body;
        bool timedOut = false;
        error = client.ReceiveXDRMessage(&type, &body, nullptr, 0, kHangGuard, timedOut);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        std::string text;
        // A missing body gives empty text, which fails the comparison in the caller.
        if (body.getDataBuffer() != nullptr)
            text = reinterpret_cast<const kwsRemotePortType*>(body.getDataBuffer())->serviceName;
        (void)client.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        return text;
    }
};

// Three TLS cases: with data keys, without keys, and against a peer at 4097. Each must end
// ATTACHED on both sides and carry one message each way.
TEST_F(ReplyAttachTest, AttachEndsAttachedOnBothSidesOverTlsAndByChallenge)
{
    struct Case {
        const char* name;
        uint32_t version;
        bool keys;
    };
    for (const Case& c : {Case{"TLS with keys", 4099, true}, Case{"TLS without keys", 4099, false},
                          Case{"TLS with a peer at 4097", 4097, true}}) {
        SCOPED_TRACE(c.name);
        auto end = std::make_shared<ServerEnd>();
        const bool keys = c.keys;
        // Set once both sessions exist: each new session applies the process's settings to it.
        std::unique_ptr<SessionPeer> peer =
            Replier(end, c.version, [keys](CKwNetwork&) { CKwNetwork::cccEnableEnc = keys ? 1 : 0; });
        CKwNetwork client;
        CSessionPort port = peer->Port();
        bool timedOut = true;
        // timedOut starts at true, so a successful attach must clear it.
        CJyError error = client.Attach_RemotePort(PeerHost().c_str(), port, nullptr, kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state);
        // The client's send cipher follows the same flag as the server's ciphers: with keys both
        // exist, and without keys neither does.
        EXPECT_EQ(keys, client.m_sendCipher != nullptr);
        EXPECT_EQ("svc-" + std::string(c.name), RoundTrip(client, ("svc-" + std::string(c.name)).c_str()));
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        EXPECT_EQ("", end->error);
        EXPECT_EQ(CKwNetwork::ATTACHED, end->state);
        EXPECT_EQ(keys, end->sendCipher);
        EXPECT_EQ(keys, end->recvCipher);
        // The server learned the client's name, "client1", during the attach.
        EXPECT_EQ("client1", end->remoteClient);
        EXPECT_EQ("svc-" + std::string(c.name), end->received);
    }
}

// The server forces SSL but takes the SCSI port kind, and the attach still ends with no TLS peer
// on the client. In this case the port kind decides the method.
TEST_F(ReplyAttachTest, ScsiPortKindAlwaysTakesChallengeAndResponse)
{
    auto end = std::make_shared<ServerEnd>();
    std::unique_ptr<SessionPeer> peer = Replier(
        end, CKwNetwork::kOwnProtocolVersion,
        [](CKwNetwork& session) {
            session.m_remotePort.type = CSessionPort::SESS_ZELK;
            CKwNetwork::cccForceSSL = 1;
        },
        false);
    std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
    client->m_remoteClientName = "server1";
    client->m_remotePort.type = CSessionPort::SESS_ZELK;
    bool timedOut = true;
    CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    // Reset before the ASSERT below, which returns early on failure, so that SSL is not left
    // forced for later tests.
    CKwNetwork::cccForceSSL = 0;
    ASSERT_FALSE(error.IsError()) << error.AsString();
    peer->WaitForConnections(1);
    EXPECT_EQ("", end->error);
    EXPECT_EQ(CKwNetwork::ATTACHED, end->state);
    EXPECT_EQ(nullptr, client->m_tlsPeer);
}

// From ATTACHED, ReplyAttach refuses and changes nothing. The message reports state 5, which is
// ATTACHED's value.
TEST_F(ReplyAttachTest, ReplyAttachOutsideAuthenticatingLeavesTheSessionAlone)
{
    CKwNetwork session;
    session.m_state = CKwNetwork::ATTACHED;
    session.m_remoteHostName = "kept";
    bool timedOut = true;
    CJyError error = session.ReplyAttach(kHangGuard, timedOut, nullptr);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "This object is not in authenticating state to do replyAttach. Current State is 5"));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(CKwNetwork::ATTACHED, session.m_state);
    EXPECT_EQ("kept", session.m_remoteHostName);
}

// A raw socket connects and closes without sending anything, so the server's connection step
// fails. The server ends FAILED with no backend.
TEST_F(ReplyAttachTest, FailedConnectionStepLeavesFailedWithoutBackend)
{
    auto end = std::make_shared<ServerEnd>();
    std::unique_ptr<SessionPeer> peer = Replier(end, CKwNetwork::kOwnProtocolVersion, nullptr, false);
    // A client that connects and says nothing before it goes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only the peer's IPv4 port is used, because the socket is AF_INET.
    address.sin_port = htons(static_cast<uint16_t>(peer->Port().ipv4Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    close(fd);
    peer->WaitForConnections(1);
    EXPECT_EQ(CKwNetwork::FAILED, end->state);
    EXPECT_FALSE(end->hasBackend);
    // The two parts of the message are checked separately; the text between them is not checked.
    EXPECT_NE(std::string::npos, end->error.find("Connection (")) << end->error;
    EXPECT_NE(std::string::npos, end->error.find(") could not be authenticated")) << end->error;
}

// ---- The server's challenge exchange against a client written out step by step.

class ServerChallengeTest : public ReplyAttachTest {
protected:
    // Runs a typed client of protocol 4097 that sends a request with flags and padding values,
    // then answer (computed from the challenge) and returns the verdict's type (0 when none
    // came).
    unsigned long Exchange(std::shared_ptr<ServerEnd> end, long long flags, long long padLimit, long long padSize,
                           std::function<std::string(const std::string&)> answer,
                           std::function<void(CKwNetwork&)> prepare = nullptr)
    {
        namespace Q = NNSession::fields::AuthenticateRequest;
        namespace R = NNSession::fields::AuthenticateResponse;
        // A peer at 4097 with ChallengeSide makes the server use challenge and response, and it
        // does not echo.
        std::unique_ptr<SessionPeer> peer = Replier(end, 4097, ChallengeSide(prepare), false);
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        // At 4097 the exchange is typed, so the request below is built field by field as an XML
        // message.
        EXPECT_TRUE(client->m_xmlMode);
        bool timedOut = false;
        NNMessageBase request(NNSession::fields::kSubsystemIndex, Q::kMessageIndex);
        request.setstring(Q::clientName_field, Q::clientName_slot, "client1", Q::kTagId, Q::clientName_id);
        request.setstring(Q::hostName_field, Q::hostName_slot, "host1", Q::kTagId, Q::hostName_id);
        request.setint64(Q::flags_field, Q::flags_slot, flags, Q::kTagId, Q::flags_id);
        request.setint64(Q::minMsgSizeBeforePadding_field, Q::minMsgSizeBeforePadding_slot, padLimit, Q::kTagId,
                         Q::minMsgSizeBeforePadding_id);
        request.setint64(Q::smallMsgPaddingSize_field, Q::smallMsgPaddingSize_slot, padSize, Q::kTagId,
                         Q::smallMsgPaddingSize_id);
        CJyError error = client->SendXMLMessage(request, 0, kHangGuard, timedOut);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        unsigned long type = 0;
        NNMessageBase* received = nullptr;
        error = client->ReceiveXMLMessage(&type, received, nullptr, 0, kHangGuard, timedOut);
        std::unique_ptr<NNMessageBase> owned(received);
        // Anything other than a challenge ends the exchange. The peer is waited for first, so end
        // is complete when the type is returned.
        if (error.IsError() || type != KWS_PM_AUTHENTICATE_RSP) {
            peer->WaitForConnections(1);
            return type;
        }
        // The challenge is kept for the tests to inspect, and the answer below is computed from
        // it.
        m_challenge = received->getstringByRef(R::challenge_field, R::challenge_slot, R::kTagId, R::challenge_id);
        m_serverName = received->getstringByRef(R::clientName_field, R::clientName_slot, R::kTagId, R::clientName_id);
        NNMessageBase response(NNSession::fields::kSubsystemIndex, R::kMessageIndex);
        response.setstring(R::challenge_field, R::challenge_slot, answer(m_challenge), R::kTagId, R::challenge_id);
        error = client->SendXMLMessage(response, 0, kHangGuard, timedOut);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        kwsHostProtocolHeader header{};
        type = 0;
        // This receive fills only the header, with no body buffer, so the verdict's flags can be
        // kept. The receive below then takes the verdict, whose type is returned, or 0 on error.
        if (!client->ReceiveXDRMessage(&type, nullptr, &header, 1, kHangGuard, timedOut).IsError())
            m_verdictFlags = header.flags;
        type = 0;
        received = nullptr;
        error = client->ReceiveXMLMessage(&type, received, nullptr, 0, kHangGuard, timedOut);
        delete received;
        peer->WaitForConnections(1);
        return error.IsError() ? 0 : type;
    }

    // Our connecting side asks for TLS in every header, so over TCP the server would choose TLS;
    // a server of the SCSI transport's port kind always takes challenge and response.
    static std::function<void(CKwNetwork&)> ChallengeSide(std::function<void(CKwNetwork&)> prepare = nullptr)
    {
        // prepare runs after the port kind is set, so a test can still change other settings of
        // the accepted session.
        return [prepare](CKwNetwork& session) {
            session.m_remotePort.type = CSessionPort::SESS_ZELK;
            if (prepare)
                prepare(session);
        };
    }

    // These hold the values from the last Exchange that got as far as a challenge.
    std::string m_challenge;
    std::string m_serverName;
    // The header flags of the verdict.
    uint32_t m_verdictFlags = 0;
};

TEST_F(ServerChallengeTest, RightAnswerIsAcceptedAndWrongOneRefusedOnTheWire)
{
    auto end = std::make_shared<ServerEnd>();
    EXPECT_EQ(KWS_PM_AUTHENTICATE_SUCCESS,
              Exchange(end, 0, 100, 32, [](const std::string& c) { return AnswerWith("secret", c); }));
    EXPECT_EQ("", end->error);
    EXPECT_EQ(CKwNetwork::ATTACHED, end->state);
    EXPECT_EQ("client1", m_serverName);
    // The typed success goes as a control message.
    EXPECT_NE(0u, m_verdictFlags & KWS_HDR_CONTROL);
    // The challenge is a decimal number of at most 20 digits.
    EXPECT_LE(m_challenge.size(), 20u);
    EXPECT_EQ(std::string::npos, m_challenge.find_first_not_of("0123456789"));

    end = std::make_shared<ServerEnd>();
    EXPECT_EQ(KWS_PM_AUTHENTICATE_FAIL,
              Exchange(end, 0, 100, 32, [](const std::string& c) { return AnswerWith("wrong", c); }));
    // A wrong answer is refused on the wire. The server stays AUTHENTICATING with its backend, not
    // FAILED, and records the no-match event.
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, end->state);
    EXPECT_TRUE(end->hasBackend);
    EXPECT_EQ(Recorded(KWS_SC_AUTHNOMATCH), end->lastEvent);
    EXPECT_NE(std::string::npos, end->error.find("cannot be authenticated due to bad password")) << end->error;
}

TEST_F(ServerChallengeTest, PreInstallFlagAndPaddingValuesOfTheRequest)
{
    auto end = std::make_shared<ServerEnd>();
    std::string fixed;
    {
        // The bucket's bytes are copied into a string so the lambda can hold them after the bucket
        // has gone.
        KwcBucket bucket = KwcKeySettings::preInstallPassword();
        fixed.assign(reinterpret_cast<const char*>(bucket.data()), static_cast<size_t>(bucket.size()));
    }
    // With flag 1, an answer computed from the pre-install password is accepted and the session
    // mode becomes 1.
    EXPECT_EQ(KWS_PM_AUTHENTICATE_SUCCESS,
              Exchange(end, 1, 0, 0, [fixed](const std::string& c) { return AnswerWith(fixed, c); }));
    EXPECT_EQ(CKwNetwork::ATTACHED, end->state);
    EXPECT_EQ(1, end->sessionMode);
    // Zero switches padding off.
    EXPECT_EQ(0u, end->paddingSize);
    EXPECT_EQ(0u, end->paddingLimit);

    // Values beyond the largest data size are not taken from a peer not yet authenticated.
    end = std::make_shared<ServerEnd>();
    // prepare records the server's own padding values before ReplyAttach runs. Against these, the
    // test shows the request's values were refused.
    uint32_t ownSize = 0;
    uint32_t ownLimit = 0;
    EXPECT_EQ(KWS_PM_AUTHENTICATE_SUCCESS,
              Exchange(end, 0, 4294967295LL, 65513, [](const std::string& c) { return AnswerWith("secret", c); },
                       [&](CKwNetwork& session) {
                           ownSize = session.m_paddingSize;
                           ownLimit = session.m_paddingLimit;
                       }));
    // With flags 0 the session mode stays 0.
    EXPECT_EQ(0, end->sessionMode);
    EXPECT_EQ(ownSize, end->paddingSize);
    EXPECT_EQ(ownLimit, end->paddingLimit);
}

TEST_F(ServerChallengeTest, ClientThatAnswersWithAuthFailGetsNothingMore)
{
    auto end = std::make_shared<ServerEnd>();
    std::unique_ptr<SessionPeer> peer = Replier(end, 4097, ChallengeSide(), false);
    std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
    bool timedOut = false;
    // AuthFail is sent in place of a request. The server records the client-fail event and stays
    // AUTHENTICATING.
    NNMessageBase fail(NNSession::fields::kSubsystemIndex, NNSession::fields::AuthenticateFail::kMessageIndex);
    ASSERT_FALSE(client->SendXMLMessage(fail, 0, kHangGuard, timedOut).IsError());
    peer->WaitForConnections(1);
    EXPECT_NE(std::string::npos, end->error.find("Client failed authentication request")) << end->error;
    EXPECT_EQ(Recorded(KWS_SC_AUTHCLIENTFAIL), end->lastEvent);
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, end->state);
}

using namespace authtest;

TEST_F(ServerChallengeTest, WithoutAClientNameOfItsOwnEveryRequestIsRefused)
{
    auto end = std::make_shared<ServerEnd>();
    // The current focus is saved so it can be restored right after the exchange, before any check
    // runs.
    const std::string focus = KWPI_Focus::getFocus();
    // Moved to an instance without a name for this machine once the client is connected, which
    // needs the instance itself.
    unsigned long type = Exchange(end, 0, 100, 32, [](const std::string& c) { return AnswerWith("secret", c); },
                                  [](CKwNetwork&) { KWPI_Focus::setFocus("NoSuchInstance"); });
    KWPI_Focus::setFocus(focus.c_str());
    EXPECT_EQ(KWS_PM_AUTHENTICATE_FAIL, type);
    // The server refuses with AuthFail when it cannot get its own client name, even though the
    // answer was right.
    EXPECT_NE(std::string::npos, end->error.find("Error obtaining client name. Sending AuthFail to other side: "))
        << end->error;
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, end->state);
}

using namespace authtest;

// The exchange in XDR form with a peer of protocol 264: the challenge travels as a control
// message, the verdict does not.
TEST_F(ServerChallengeTest, XdrExchangeAndTheFlagsOfItsMessages)
{
    // The same exchange is done by hand in XDR at protocol 264, once with the right password and
    // once with a wrong one. For each message from the server, the header is read first to check
    // its control flag.
    for (const char* password : {"secret", "wrong"}) {
        SCOPED_TRACE(password);
        auto end = std::make_shared<ServerEnd>();
        std::unique_ptr<SessionPeer> peer = Replier(end, 264, ChallengeSide(), false);
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        // At 264 the session is not in XML mode, so the request goes as a raw struct.
        ASSERT_FALSE(client->m_xmlMode);
        bool timedOut = false;
        std::string name = "client1";
        std::string host = "host1";
        kwsAuthenticateRequest request;
        // The struct points into name and host, which must outlive the send.
        request.clientName = &name[0];
        request.hostName = &host[0];
        request.flags = 0;
        kwsDatabuf_v2 body;
        // The body wraps the request struct where it lies; the send encodes from there.
        body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
        ASSERT_FALSE(client->SendXDRMessage(KWS_PM_AUTHENTICATE_REQ, &body, 0, kHangGuard, timedOut).IsError());

        kwsHostProtocolHeader header{};
        unsigned long type = 0;
        ASSERT_FALSE(client->ReceiveXDRMessage(&type, nullptr, &header, 1, kHangGuard, timedOut).IsError());
        EXPECT_NE(0u, header.flags & KWS_HDR_CONTROL);
        type = 0;
        kwsDatabuf_v2 reply;
        ASSERT_FALSE(client->ReceiveXDRMessage(&type, &reply, nullptr, 0, kHangGuard, timedOut).IsError());
        ASSERT_EQ(KWS_PM_AUTHENTICATE_RSP, type);
        const kwsAuthenticateResponse* challenge = reinterpret_cast<const kwsAuthenticateResponse*>(reply.getDataBuffer());
        ASSERT_NE(nullptr, challenge);
        EXPECT_STREQ("client1", challenge->clientName);
        // The answer is built before the reply is freed, since challenge points into the reply's
        // buffer.
        std::string answer = AnswerWith(password, challenge->challenge);
        (void)client->FreeReceivedMessage(KWS_PM_AUTHENTICATE_RSP, &reply);

        std::string empty;
        kwsAuthenticateResponse response;
        response.challenge = &answer[0];
        // The response's clientName points at an empty string; only the answer matters here.
        response.clientName = &empty[0];
        // Reset before reuse, so the body no longer wraps the request struct.
        body.reset();
        body.setExternalBuffer(reinterpret_cast<char*>(&response), static_cast<uint32_t>(sizeof response));
        ASSERT_FALSE(client->SendXDRMessage(KWS_PM_AUTHENTICATE_RSP, &body, 0, kHangGuard, timedOut).IsError());
        header = kwsHostProtocolHeader{};
        type = 0;
        ASSERT_FALSE(client->ReceiveXDRMessage(&type, nullptr, &header, 1, kHangGuard, timedOut).IsError());
        EXPECT_EQ(0u, header.flags & KWS_HDR_CONTROL);
        type = 0;
        // Reset so the verdict is received into an empty buffer.
        reply.reset();
        ASSERT_FALSE(client->ReceiveXDRMessage(&type, &reply, nullptr, 0, kHangGuard, timedOut).IsError());
        (void)client->FreeReceivedMessage(static_cast<uint32_t>(type), &reply);
        peer->WaitForConnections(1);
        const bool right = std::string(password) == "secret";
        EXPECT_EQ(right ? KWS_PM_AUTHENTICATE_SUCCESS : KWS_PM_AUTHENTICATE_FAIL, type);
        // A wrong password gets AuthFail and leaves the server AUTHENTICATING; the right one ends
        // ATTACHED.
        EXPECT_EQ(right ? CKwNetwork::ATTACHED : CKwNetwork::AUTHENTICATING, end->state) << end->error;
    }
}

}  // namespace reply_attach_test

// The legacy session's client authentication: the challenge exchange against a scripted legacy
// server on the other end of a loopback pair, the choice of the TLS way, and the answers to
// challenges computed for named clients.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "common/CapturingDebugLog.h"
#include "events/EvEvent.h"
#include "session/AuthFixture.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedNSCache.h"
#include "xdrgen/KwSession.h"

namespace legacy_auth_client_test {

using authtest::AnswerWith;
using authtest::kHangGuard;

// What the scripted server saw of the exchange.
struct ChallengeSeen {
    uint32_t requestType = 0;
    std::string clientName;
    std::string hostName;
    long long flags = -1;
    bool timeSet = false;
    long long minPadding = -1;
    long long paddingSize = -1;
    uint32_t answerType = 0;
    std::string answer;
    std::string answerClient;
};

// How the scripted server answers: the challenge and its client name (or another message in
// its place), then the verdict. 0 sends nothing at that point.
struct ChallengeScript {
    uint32_t first = KWS_PM_AUTHENTICATE_RSP;
    const char* challenge = "123";
    const char* serverName = "server1";
    uint32_t verdict = KWS_PM_AUTHENTICATE_SUCCESS;
};

class LegacyAuthClientTest : public authtest::AuthTest {
protected:
    // Process-wide session state is reset before Pair so the sessions made there start from
    // cleared state and not from whatever an earlier test left behind.
    void SetUp() override
    {
        AuthTest::SetUp();
        KWSessionDeprecatedTestAccess::resetProcessState();
        Pair();
    }
    void TearDown() override
    {
        // The sockets are closed and the sessions destroyed before the process state and events
        // are reset, so no session outlives the state it was built against.
        Unpair();
        KWSessionDeprecatedTestAccess::resetProcessState();
        EvEvent::resetForTesting();
        AuthTest::TearDown();
    }

    // A fresh loopback pair with a legacy session on each end, as the handshake leaves them
    // before the authentication (version 4097).
    void Pair()
    {
        // Unpair runs first because several tests call Pair again mid-test, once per case; each
        // new pair then starts with closed sockets and no leftover session.
        Unpair();
        // A fatal assertion here leaves only Pair, not the calling test, so the later members
        // would be used with sockets that failed to open.
        ASSERT_FALSE(CJySocket::CreateSocketPair(&m_a, &m_b).IsError());
        client.reset(new KWSessionDeprecated(m_a));
        server.reset(new KWSessionDeprecated(m_b));
        // Both ends are placed in the authenticating state with version 4097 on both sides;
        // TheWayIsChosenByVersionAndSwitches later overrides the client's version for each case.
        for (KWSessionDeprecated* session : {client.get(), server.get()}) {
            KWSessionDeprecatedTestAccess::setState(*session, KWS_STATE_AUTHING);
            KWSessionDeprecatedTestAccess::setNegotiated(*session, 4097, 4097, 65512, 65512);
        }
        // snprintf bounds the copy to the member's size, so a longer name would be cut short
        // rather than overrun the buffer.
        snprintf(client->sRemoteHostnameMember, sizeof client->sRemoteHostnameMember, "%s", "peerhost");
    }
    void Unpair()
    {
        // The loop walks pointers to the unique_ptrs, so reset() clears the members themselves and
        // not copies of them.
        for (auto* session : {&client, &server}) {
            // Close is skipped when there is no session or when its socket is already closed, for
            // example after a test closed it itself.
            if (*session && (*session)->iSocketMember.GetDescriptor() != -1)
                (*session)->iSocketMember.Close();
            session->reset();
        }
        m_a.Clear();
        m_b.Clear();
    }

    // Only the code is returned; the text that getLastError fills in is ignored here.
    static uint32_t LastError(KWSessionDeprecated& session)
    {
        uint32_t code = 0;
        char* text = nullptr;
        session.getLastError(&code, &text);
        return code;
    }

    // Receives one message of any type on the server; its XDR body lands in room.
    template <typename Body>
    uint32_t ServerReceive(Body& room, int& received)
    {
        // The body buffer points at the caller's struct with its full size, so the XDR decoder
        // writes straight into room.
        uint32_t type = 0;
        uint32_t subsystem = 0;
        kwsDatabuf body{};
        body.ulBufferSize = sizeof room;
        body.pData = &room;
        received = 0;
        // A failed receive returns 0, which every caller reads as "nothing arrived"; received is
        // zeroed first so it never carries a stale count.
        if (!server->receiveMessageInt(&type, &subsystem, 4, &body, nullptr, kHangGuard, &received))
            return 0;
        return type;
    }

    // Runs the server side of the exchange on a thread; the future holds what it saw.
    std::future<ChallengeSeen> Serve(ChallengeScript script)
    {
        // std::launch::async forces a real thread, because the client's authenticateClient blocks
        // on the test thread while this side answers. The script is captured by value, so it lives
        // as long as the thread.
        return std::async(std::launch::async, [this, script]() {
            ChallengeSeen seen;
            int received = 0;
            kwsAuthenticateRequest request{};
            seen.requestType = ServerReceive(request, received);
            // Fields are read and the decoded message freed only when a request actually arrived.
            // The strings are copied into seen before freeReceivedMessage releases them.
            if (seen.requestType == KWS_PM_AUTHENTICATE_REQ) {
                seen.clientName = request.clientName != nullptr ? request.clientName : "(null)";
                seen.hostName = request.hostName != nullptr ? request.hostName : "(null)";
                seen.flags = request.flags;
                kwsDatabuf held{};
                held.pData = &request;
                held.ulBufferSize = sizeof request;
                server->freeReceivedMessage(KWS_PM_AUTHENTICATE_REQ, &held);
            }
            // The script stops when the client sent something other than a request, such as its
            // own FAIL refusal, or when first is 0. A 0 leaves the client waiting until it times
            // out.
            if (seen.requestType != KWS_PM_AUTHENTICATE_REQ || script.first == 0)
                return seen;
            if (script.first == KWS_PM_AUTHENTICATE_RSP) {
                kwsAuthenticateResponse challenge{};
                // The texts are held in local strings so the char* fields point at writable
                // storage that stays alive through sendMessageInt; &text[0] gives the non-const
                // pointer the struct needs.
                std::string text = script.challenge != nullptr ? script.challenge : "";
                std::string name = script.serverName;
                // A null script challenge is sent as an absent field, not as an empty string.
                challenge.challenge = script.challenge != nullptr ? &text[0] : nullptr;
                challenge.clientName = &name[0];
                kwsDatabuf out{};
                out.ulBufferSize = out.ulDataLength = sizeof challenge;
                out.pData = &challenge;
                server->sendMessageInt(KWS_PM_AUTHENTICATE_RSP, 0x09000000, 4, &out);
            } else {
                // Any other first message goes out with no body and ends the script; the client's
                // reaction is checked through its last error.
                server->sendMessageInt(script.first, 0x09000000, 4, nullptr);
                return seen;
            }
            kwsAuthenticateResponse answer{};
            // The client's reply can be a response carrying the answer or a FAIL, which it sends
            // when the challenge was absent.
            seen.answerType = ServerReceive(answer, received);
            if (seen.answerType == KWS_PM_AUTHENTICATE_RSP) {
                seen.answer = answer.challenge != nullptr ? answer.challenge : "(null)";
                seen.answerClient = answer.clientName != nullptr ? answer.clientName : "(null)";
                kwsDatabuf held{};
                held.pData = &answer;
                held.ulBufferSize = sizeof answer;
                server->freeReceivedMessage(KWS_PM_AUTHENTICATE_RSP, &held);
            }
            // The verdict follows only a real answer; otherwise the client has already ended the
            // exchange and nothing more is sent.
            if (seen.answerType == KWS_PM_AUTHENTICATE_RSP && script.verdict != 0)
                server->sendMessageInt(script.verdict, 0x09000000, 4, nullptr);
            return seen;
        });
    }

    // m_a is the client's end of the pair and m_b the server's.
    CJySocket m_a;
    CJySocket m_b;
    std::unique_ptr<KWSessionDeprecated> client;
    std::unique_ptr<KWSessionDeprecated> server;
};

TEST_F(LegacyAuthClientTest, TheAnswerIsTheDigestOfPasswordAndChallenge)
{
    SetString("Session", "pCntInfo", kwtest::StoredPassword("pw"));
    // The remote client name is first set to junk so the test shows it is replaced by the server's
    // name, "server1".
    client->sRemoteClientnameMember[0] = 'x';
    std::future<ChallengeSeen> served = Serve(ChallengeScript());
    ASSERT_EQ(1, client->authenticateClient(kHangGuard, KWS_PLATFORM_GLEANER));
    const ChallengeSeen seen = served.get();
    EXPECT_EQ("client1", seen.clientName);
    EXPECT_EQ("host1", seen.hostName);
    EXPECT_EQ(0, seen.flags);
    // With the stored password "pw" and the default challenge "123", the expected answer is a
    // 40-character hexadecimal string. The client name in the response stays empty.
    EXPECT_EQ("B5688DD3EA591885147DE8A26205D463B6A9F22F", seen.answer);
    EXPECT_EQ("", seen.answerClient);
    EXPECT_STREQ("server1", client->sRemoteClientnameMember);
    // Authentication messages are not counted.
    EXPECT_EQ(0u, client->ulMessagesSentMember);
    EXPECT_EQ(0u, client->ulMessagesReceivedMember);
}

TEST_F(LegacyAuthClientTest, TheAnswerItselfIsNeverTraced)
{
    SetNumber("Session", "nDEBUGKWSESSION", 1);
    // The switch is set and the process state reset before Pair, so the sessions rebuilt there see
    // tracing turned on.
    KWSessionDeprecatedTestAccess::resetProcessState();
    CapturingDebugLog log;
    // Sessions read the trace switch when they are made.
    Pair();
    SetString("Session", "pCntInfo", kwtest::StoredPassword("pw"));
    std::future<ChallengeSeen> served = Serve(ChallengeScript());
    ASSERT_EQ(1, client->authenticateClient(kHangGuard, KWS_PLATFORM_GLEANER));
    served.get();
    bool tracedLength = false;
    for (const std::string& line : log.RawLines()) {
        EXPECT_EQ(std::string::npos, line.find("B5688DD3EA591885147DE8A26205D463B6A9F22F")) << line;
        // The trace may give the answer's length, the 40 characters of the digest, but never the
        // digest itself.
        tracedLength = tracedLength || line.find("sending response (40 characters)") != std::string::npos;
    }
    EXPECT_TRUE(tracedLength);
}

TEST_F(LegacyAuthClientTest, TheTypedRequestAlsoCarriesTheTimeAndThePaddingValues)
{
    namespace AQ = NNSession::fields::AuthenticateRequest;
    namespace AR = NNSession::fields::AuthenticateResponse;
    // Typed messages on both ends move the exchange onto NNMessageBase objects through sendObject
    // and receiveObject instead of XDR structs.
    client->bTypedMessagesMember = 1;
    server->bTypedMessagesMember = 1;
    // These padding values, 100 and 7, are expected to come back as the request's minPadding and
    // paddingSize.
    client->ulMinMsgSizeBeforePaddingMember = 100;
    client->ulSmallMsgPaddingSizeMember = 7;
    std::future<ChallengeSeen> served = std::async(std::launch::async, [this]() {
        ChallengeSeen seen;
        auto receive = [this](uint32_t& type) {
            NNMessageBase* message = nullptr;
            uint32_t subsystem = 0;
            int received = 0;
            type = 0;
            server->receiveObject(message, &type, &subsystem, nullptr, kHangGuard, &received);
            // The unique_ptr takes ownership of the received message; it is null when nothing
            // arrived, and the caller then returns early with the defaults still in place.
            return std::unique_ptr<NNMessageBase>(message);
        };
        std::unique_ptr<NNMessageBase> request = receive(seen.requestType);
        if (request == nullptr)
            return seen;
        seen.clientName = request->getstringByRef(AQ::clientName_field, AQ::clientName_slot, AQ::kTagId,
                                                  AQ::clientName_id);
        seen.hostName = request->getstringByRef(AQ::hostName_field, AQ::hostName_slot, AQ::kTagId, AQ::hostName_id);
        seen.flags = request->getint64(AQ::flags_slot, AQ::kTagId, AQ::flags_id);
        seen.timeSet = request->isSet(AQ::time_field, AQ::kTagId, AQ::time_id);
        seen.minPadding = request->getint64(AQ::minMsgSizeBeforePadding_slot, AQ::kTagId,
                                            AQ::minMsgSizeBeforePadding_id);
        seen.paddingSize = request->getint64(AQ::smallMsgPaddingSize_slot, AQ::kTagId, AQ::smallMsgPaddingSize_id);
        NNMessageBase challenge(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
        challenge.setstring(AR::challenge_field, AR::challenge_slot, "123", AR::kTagId, AR::challenge_id);
        challenge.setstring(AR::clientName_field, AR::clientName_slot, "server1", AR::kTagId, AR::clientName_id);
        server->sendObject(challenge, 4, true);
        std::unique_ptr<NNMessageBase> answer = receive(seen.answerType);
        if (answer == nullptr)
            return seen;
        seen.answer = answer->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id);
        seen.answerClient =
            answer->getstringByRef(AR::clientName_field, AR::clientName_slot, AR::kTagId, AR::clientName_id);
        NNMessageBase success(NNSession::fields::kSubsystemIndex,
                              NNSession::fields::AuthenticateSuccess::kMessageIndex);
        server->sendObject(success, 4, true);
        return seen;
    });
    ASSERT_EQ(1, client->authenticateClient(kHangGuard, KWS_PLATFORM_GLEANER));
    const ChallengeSeen seen = served.get();
    EXPECT_EQ("client1", seen.clientName);
    EXPECT_EQ("host1", seen.hostName);
    EXPECT_EQ(0, seen.flags);
    EXPECT_TRUE(seen.timeSet);
    EXPECT_EQ(100, seen.minPadding);
    EXPECT_EQ(7, seen.paddingSize);
    // No password is set in this test, so the answer uses "secret", the password the fixture
    // stores.
    EXPECT_EQ(AnswerWith("secret", "123"), seen.answer);
    // The response carries the answer only.
    EXPECT_EQ("", seen.answerClient);
    EXPECT_STREQ("server1", client->sRemoteClientnameMember);
}

TEST_F(LegacyAuthClientTest, ServerRefusalsAndSilence)
{
    // Each case scripts one server misbehavior and the error code the client must report. FAIL or
    // PABORT at either point gives AUTHSERVERFAIL; any other message gives AUTHBADMSG.
    struct Case {
        const char* name;
        ChallengeScript script;
        uint32_t expected;
    };
    ChallengeScript failFirst;
    failFirst.first = KWS_PM_AUTHENTICATE_FAIL;
    ChallengeScript abortFirst;
    abortFirst.first = KWS_PM_PABORT_REQ;
    ChallengeScript otherFirst;
    otherFirst.first = KWS_PM_DISCONNECT_REQ;
    ChallengeScript failVerdict;
    failVerdict.verdict = KWS_PM_AUTHENTICATE_FAIL;
    ChallengeScript abortVerdict;
    abortVerdict.verdict = KWS_PM_PABORT_REQ;
    ChallengeScript otherVerdict;
    otherVerdict.verdict = KWS_PM_DISCONNECT_REQ;
    const Case cases[] = {
        {"fail to the request", failFirst, KWS_SC_AUTHSERVERFAIL},
        {"abort to the request", abortFirst, KWS_SC_AUTHSERVERFAIL},
        {"other to the request", otherFirst, KWS_SC_AUTHBADMSG},
        {"fail to the answer", failVerdict, KWS_SC_AUTHSERVERFAIL},
        {"abort to the answer", abortVerdict, KWS_SC_AUTHSERVERFAIL},
        {"other to the answer", otherVerdict, KWS_SC_AUTHBADMSG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh pair, because a failed exchange leaves the sessions and sockets
        // in an unusable state.
        Pair();
        std::future<ChallengeSeen> served = Serve(c.script);
        EXPECT_EQ(0, client->authenticateClient(kHangGuard, KWS_PLATFORM_GLEANER));
        // Joining the server thread before reading the error ensures the exchange has fully ended.
        served.get();
        EXPECT_EQ(c.expected, LastError(*client));
    }

    Pair();
    ChallengeScript silent;
    silent.first = 0;
    std::future<ChallengeSeen> served = Serve(silent);
    // With 1 in place of kHangGuard, the client gives up on the silent server quickly and reports
    // KWS_SC_TIMEOUT.
    EXPECT_EQ(0, client->authenticateClient(1, KWS_PLATFORM_GLEANER));
    served.get();
    EXPECT_EQ(KWS_SC_TIMEOUT, LastError(*client));
}

TEST_F(LegacyAuthClientTest, AnEmptyServerNameEmptiesTheRemoteClientAndAnAbsentChallengeFails)
{
    // Presetting "before" shows that an empty server name overwrites the stored name instead of
    // leaving it untouched.
    snprintf(client->sRemoteClientnameMember, sizeof client->sRemoteClientnameMember, "%s", "before");
    ChallengeScript unnamed;
    unnamed.serverName = "";
    std::future<ChallengeSeen> served = Serve(unnamed);
    EXPECT_EQ(1, client->authenticateClient(kHangGuard, KWS_PLATFORM_GLEANER));
    served.get();
    EXPECT_STREQ("", client->sRemoteClientnameMember);

    Pair();
    ChallengeScript absent;
    absent.challenge = nullptr;
    served = Serve(absent);
    EXPECT_EQ(0, client->authenticateClient(kHangGuard, KWS_PLATFORM_GLEANER));
    const ChallengeSeen seen = served.get();
    // With no challenge, the client answers with FAIL instead of a response, so the server records
    // FAIL as answerType and never sends its verdict.
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_AUTHENTICATE_FAIL), seen.answerType);
    EXPECT_EQ(KWS_SC_AUTHENCRYPT, LastError(*client));
}

TEST_F(LegacyAuthClientTest, PlatformAndIdentityChecks)
{
    // No platform at all: nothing is sent.
    EXPECT_EQ(0, client->authenticateClient(kHangGuard, static_cast<KWS_PLATFORMTYPE>(0)));
    EXPECT_EQ(KWS_SC_NOPLATFORM, LastError(*client));
    // 64 falls outside the accepted platform values; the error text names the argument,
    // ePlatformTypeArg.
    EXPECT_EQ(0, client->authenticateClient(kHangGuard, static_cast<KWS_PLATFORMTYPE>(64)));
    EXPECT_EQ(KWS_SC_INVARGUMENT, LastError(*client));
    char* text = nullptr;
    uint32_t code = 0;
    client->getLastError(&code, &text);
    EXPECT_NE(nullptr, strstr(text, "ePlatformTypeArg"));
    uint32_t waiting = 99;
    // Nothing waiting on the server end shows that neither refusal put anything on the wire.
    ASSERT_EQ(1, server->checkDataWaiting(&waiting, nullptr, 0));
    EXPECT_EQ(0u, waiting);

    // A known client without network password: the refusal goes out.
    SetString("Session", "pCntInfo", "");
    std::future<ChallengeSeen> served = Serve(ChallengeScript());
    EXPECT_EQ(0, client->authenticateClient(kHangGuard, KWS_PLATFORM_GLEANER));
    // The refusal, a FAIL message, takes the place of the request, so the scripted server stops
    // right after it.
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_AUTHENTICATE_FAIL), served.get().requestType);
    EXPECT_EQ(KWS_SC_AUTHPASSWORD, LastError(*client));

    // No client name: the refusal names the own platform; 32 passes the check.
    SetString("~", "sPhysicalNodeName", "");
    // The error text names the platform: "Stowhand" for KWS_PLATFORM_STOWHAND and "Unknown" for
    // KWS_PLATFORM_BARE_PEER.
    for (KWS_PLATFORMTYPE platform : {KWS_PLATFORM_STOWHAND, KWS_PLATFORM_BARE_PEER}) {
        served = Serve(ChallengeScript());
        EXPECT_EQ(0, client->authenticateClient(kHangGuard, platform));
        served.get();
        EXPECT_EQ(KWS_SC_AUTHCLIENTNAME, LastError(*client));
        client->getLastError(&code, &text);
        EXPECT_NE(nullptr, strstr(text, platform == KWS_PLATFORM_STOWHAND ? "Stowhand" : "Unknown")) << text;
    }
}

TEST_F(LegacyAuthClientTest, PreInstallSendsNoIdentityAndAnswersWithTheFixedPassword)
{
    // In pre-install mode, platform 0 is accepted; the request carries empty names and flags set
    // to 1.
    client->EnablePreInstall();
    std::future<ChallengeSeen> served = Serve(ChallengeScript());
    ASSERT_EQ(1, client->authenticateClient(kHangGuard, static_cast<KWS_PLATFORMTYPE>(0)));
    const ChallengeSeen seen = served.get();
    EXPECT_EQ("", seen.clientName);
    EXPECT_EQ("", seen.hostName);
    EXPECT_EQ(1, seen.flags);
    KwcBucket fixed = KwcKeySettings::preInstallPassword();
    // The fixed password's bytes are copied with their explicit size, not read up to a terminator.
    const std::string password(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
    EXPECT_EQ(authtest::AnswerWith(password, "123"), seen.answer);
}

TEST_F(LegacyAuthClientTest, AnExternalSocketIsRefusedWhileTheSessionHoldsOne)
{
    // Offering m_b while the session already holds m_a fails without setting an error code, and
    // the session keeps m_a.
    EXPECT_EQ(0, client->authenticateClient(m_b, kHangGuard, KWS_PLATFORM_GLEANER));
    EXPECT_EQ(0u, LastError(*client));
    EXPECT_EQ(m_a.GetDescriptor(), client->iSocketMember.GetDescriptor());
}

TEST_F(LegacyAuthClientTest, TheWayIsChosenByVersionAndSwitches)
{
    // The first bytes on the wire show the way: a TLS channel starts with its clear-text
    // agreement, the challenge exchange with a session header.
    struct Case {
        bool enable;
        bool force;
        bool peerWants;
        uint32_t version;
        bool tls;
    };
    // Enable alone turns TLS on at version 4098 but not at 4097. Force or the peer's wish turns it
    // on even at 4097. With no switch set, version 4099 still uses the challenge exchange.
    const Case cases[] = {
        {true, false, false, 4098, true}, {true, false, false, 4097, false}, {false, true, false, 4097, true},
        {false, false, true, 4097, true}, {false, false, false, 4099, false},
    };
    PutStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.enable ? " enable" : "") + (c.force ? " force" : "") +
                     (c.peerWants ? " peer" : ""));
        Pair();
        // These switches are static and shared by every session, so each case sets both of them
        // explicitly.
        KWSessionDeprecated::cccEnableSSL = c.enable;
        KWSessionDeprecated::cccForceSSL = c.force;
        client->bPeerWantsSSLMember = c.peerWants;
        KWSessionDeprecatedTestAccess::setNegotiated(*client, c.version, c.version, 65512, 65512);
        // The server end goes away after the first bytes, so whichever way runs ends at once.
        std::future<std::string> first = std::async(std::launch::async, [this]() {
            char bytes[8] = {};
            // Exactly four bytes are read; closing the server end right after makes either way
            // fail, which is why the client is expected to return 0.
            int got = server->receiveBytes(server->iSocketMember, reinterpret_cast<unsigned char*>(bytes), 4, 0);
            server->iSocketMember.Close();
            return std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0);
        });
        EXPECT_EQ(0, client->authenticateClient(kHangGuard, KWS_PLATFORM_GLEANER));
        client->iSocketMember.Close();
        const std::string bytes = first.get();
        ASSERT_EQ(4u, bytes.size());
        // A session header starts with the protocol version, 0x00001001 or above.
        const bool header = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0x10;
        EXPECT_EQ(!c.tls, header);
    }
}

}  // namespace legacy_auth_client_test

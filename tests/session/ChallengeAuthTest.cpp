// The connecting side's authentication against the loopback session peer playing the server:
// the choice between TLS and challenge and response, the challenge exchange in both message forms,
// pre-install mode, the refusals and time-outs with what each leaves of the connection.
#include <string>

#include "common/CapturingDebugLog.h"
#include "session/AuthFixture.h"

namespace challenge_auth_test {

using namespace authtest;

// The answer the server expects for a password and a challenge.
std::string Expected(const std::string& password, const std::string& challenge)
{
    // KWEncrypt hands back an allocated buffer that must go back through freeEncryptedBuffer, so
    // the text is copied out first and the buffer released before returning.
    KWEncrypt encrypt;
    char* answer = encrypt.encryptChallengeWithPassword(password.c_str(), challenge.c_str());
    // A null result becomes an empty string, because building a std::string from a null pointer is
    // undefined; the null is still passed to freeEncryptedBuffer on the next line.
    std::string text = answer != nullptr ? answer : "";
    encrypt.freeEncryptedBuffer(answer);
    return text;
}

std::string PreInstallPassword()
{
    // The bucket's bytes are copied by its size rather than read up to a terminator, so the string
    // holds exactly fixed.size() bytes, any zero bytes included.
    const KwcBucket fixed = KwcKeySettings::preInstallPassword();
    return std::string(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
}

// Peer versions of the two message forms.
constexpr uint32_t kTypedPeer = 4097;
constexpr uint32_t kXdrPeer = 14;

using ChallengeAuthTest = AuthTest;

TEST_F(ChallengeAuthTest, TheMethodFollowsPortPeerVersionAndTheTlsWishesAlone)
{
    // One row per case: the inputs that decide the method, then whether TLS is expected.
    struct Row {
        CSessionPort::SessType_e portType;
        uint32_t peerVersion;
        int forceSSL;
        bool peerWantsSSL;
        int sessionMode;
        bool tls;
    };
    // Read across the rows: a SESS_ZELK port stays off TLS even with every wish set; on SESS_TCP a
    // version of 4098 picks TLS with no wish, and a forced flag on SESS_TCP2 does too at 4097; at
    // 4097 on SESS_TCP only m_peerWantsSSL decides; in pre-install mode 4097 gives no TLS while
    // 4099 still does.
    const Row rows[] = {
        {CSessionPort::SESS_ZELK, 4099, 1, true, 0, false},
        {CSessionPort::SESS_TCP, 4098, 0, false, 0, true},
        {CSessionPort::SESS_TCP2, 4097, 1, false, 0, true},
        {CSessionPort::SESS_TCP, 4097, 0, true, 0, true},
        {CSessionPort::SESS_TCP, 4097, 0, false, 0, false},
        // Pre-install mode enters neither way.
        {CSessionPort::SESS_TCP, 4097, 0, false, 1, false},
        {CSessionPort::SESS_TCP, 4099, 0, false, 1, true},
    };
    for (const Row& row : rows) {
        // The trace prints every input of the row, so a failing row can be told apart in the
        // output.
        SCOPED_TRACE(::testing::Message() << row.portType << "/" << row.peerVersion << "/" << row.forceSSL << "/"
                                          << row.peerWantsSSL << "/" << row.sessionMode);
        // The first bytes tell the ways apart: a TLS client starts with its clear-text hello.
        std::unique_ptr<SessionPeer> peer = Peer({[](CKwNetwork& session, Accepted& record) {
            // The peer takes exactly seven raw bytes, the length of the "SSLcLnT" marker compared
            // below, so a challenge request shows up as some other seven bytes.
            return sessionpeer::TakeRawBytes(session, 7, record.rawBytes);
        }});
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        client->m_remotePort.type = row.portType;
        client->m_negotiatedVersion = row.peerVersion;
        // cccForceSSL is static and shared by every CKwNetwork, which is why it is set here and
        // put back to 0 at the end of the row.
        CKwNetwork::cccForceSSL = row.forceSSL;
        client->m_peerWantsSSL = row.peerWantsSSL;
        client->m_sessionMode = row.sessionMode;
        // The predicate and the bytes actually sent are checked separately, so a row fails if
        // either one disagrees with the table.
        EXPECT_EQ(row.tls, client->UsesSSLAuthentication());
        bool timedOut = false;
        // The call is expected to fail in every row, since the peer's plan only reads the raw
        // bytes and never answers; only what went out first matters here.
        EXPECT_TRUE(client->AuthenticateOutGoingConnection(kHangGuard, timedOut).IsError());
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(row.tls, records[0].rawBytes == "SSLcLnT") << records[0].rawBytes;
        // Putting the flag back keeps a forced row from leaking it into the next row or into later
        // tests.
        CKwNetwork::cccForceSSL = 0;
    }
}

TEST_F(ChallengeAuthTest, TheAnswerIsTheDigestOfPasswordAndChallengeInBothForms)
{
    for (uint32_t version : {kTypedPeer, kXdrPeer}) {
        SCOPED_TRACE(version);
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        // The plan is the full exchange: take the request, send challenge "12345" naming the
        // server "server-x", take the answer, then send success.
        std::unique_ptr<SessionPeer> peer = Peer({ReceiveRequest(seen), SendChallenge("12345", "server-x"),
                                                  ReceiveAnswer(seen), SendVerdict(KWS_PM_AUTHENTICATE_SUCCESS)},
                                                 version);
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        ASSERT_EQ(version == kTypedPeer, client->m_xmlMode);
        client->m_remoteClientName = "expected-by-the-attach";
        // A limit below every message keeps the padding off while the values travel.
        client->m_paddingLimit = 1;
        // Both values still travel in the typed request and come back below as
        // minMsgSizeBeforePadding 1 and smallMsgPaddingSize 16.
        client->m_paddingSize = 16;
        // Starts true so the EXPECT_FALSE after the call shows that the call itself cleared it.
        bool timedOut = true;
        CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        // The state is the caller's to set; the connection stays.
        EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);
        // A non-null backend shows the socket survives a successful exchange.
        EXPECT_NE(nullptr, client->m_backend);
        EXPECT_EQ("server-x", client->m_remoteClientName);

        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        // The fixed digest pins the exact form of the answer, and the next line ties it to
        // Expected for "secret" and "12345", so a change in either the digest or the password fed
        // to it is caught.
        EXPECT_EQ("40EC7247AB11FF90928EA4B3D3763B8310DB1213", seen->answer);
        EXPECT_EQ(Expected("secret", "12345"), seen->answer);
        EXPECT_EQ("client1", seen->answerClientName);
        // The same name travels in the request and in the answer; "client1" on "host1" is the
        // instance identity these tests run with.
        EXPECT_EQ("client1", seen->clientName);
        EXPECT_EQ("host1", seen->hostName);
        // Normal mode sends flags 0; the pre-install test below sees 1.
        EXPECT_EQ(0, seen->flags);
        // The typed request carries the time and the padding values; the XDR record has no room.
        EXPECT_EQ(version == kTypedPeer, seen->timeSet);
        EXPECT_EQ(version == kTypedPeer, seen->paddingFieldsSet);
        if (version == kTypedPeer) {
            EXPECT_EQ(1, seen->minMsgSizeBeforePadding);
            EXPECT_EQ(16, seen->smallMsgPaddingSize);
        } else {
            // Two strings of 7 and 5 bytes with their lengths and padding, and the flags.
            EXPECT_EQ(4u + 8u + 4u + 8u + 4u, seen->requestLength);
        }
    }
}

TEST_F(ChallengeAuthTest, PreInstallModeSendsNoNamesAndAnswersWithTheSharedPassword)
{
    for (uint32_t version : {kTypedPeer, kXdrPeer}) {
        SCOPED_TRACE(version);
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        std::unique_ptr<SessionPeer> peer = Peer({ReceiveRequest(seen), SendChallenge("abc", "server-x"),
                                                  ReceiveAnswer(seen), SendVerdict(KWS_PM_AUTHENTICATE_SUCCESS)},
                                                 version);
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        // Mode 1 is the pre-install mode that the method table also used.
        client->m_sessionMode = 1;
        bool timedOut = false;
        CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        peer->WaitForConnections(1);
        // The instance's identity (client1 on host1) is there, but is neither asked for nor sent.
        EXPECT_EQ("", seen->clientName);
        EXPECT_EQ("", seen->hostName);
        // The only flag change from the normal exchange, which sent 0.
        EXPECT_EQ(1, seen->flags);
        EXPECT_EQ("", seen->answerClientName);
        // The digest is made the same way as in normal mode; only the password changes, to the
        // shared pre-install one read from KwcKeySettings.
        EXPECT_EQ(Expected(PreInstallPassword(), "abc"), seen->answer);
    }
}

TEST_F(ChallengeAuthTest, ThePreInstallPasswordIsTheInstancesSettingAndARefusedOneFails)
{
    // This 32-character value is accepted, while the 9-character "too short" below is refused, so
    // the test pins one value on each side of the setting's check.
    const std::string chosen = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
    SetString("Crypto", KwcKeySettings::preInstallPasswordName, chosen);
    // Called after each SetString so that the following read of KwcKeySettings takes the value
    // just written.
    KwcKeySettings::resetForTest();
    {
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        std::unique_ptr<SessionPeer> peer = Peer({ReceiveRequest(seen), SendChallenge("abc", "server-x"),
                                                  ReceiveAnswer(seen), SendVerdict(KWS_PM_AUTHENTICATE_SUCCESS)},
                                                 kXdrPeer);
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        client->m_sessionMode = 1;
        bool timedOut = false;
        CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        peer->WaitForConnections(1);
        // The answer follows the instance's setting rather than any built-in password.
        EXPECT_EQ(Expected(chosen, "abc"), seen->answer);
    }

    SetString("Crypto", KwcKeySettings::preInstallPasswordName, "too short");
    KwcKeySettings::resetForTest();
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer = Peer({ReceiveAnswer(seen)}, kXdrPeer);
    std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
    client->m_sessionMode = 1;
    bool timedOut = false;
    CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    EXPECT_TRUE(Contains(error, "Refusing the setting sPreInstallPassword of section Crypto")) << error.AsString();
    // Unlike a success, which leaves AUTHENTICATING and a live backend, a refusal marks the
    // session FAILED and drops its backend.
    EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
    EXPECT_EQ(nullptr, client->m_backend);
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(std::vector<uint32_t>{KWS_PM_AUTHENTICATE_FAIL}, records[0].received);
}

TEST_F(ChallengeAuthTest, WithoutAnInstanceFocusTheClientRefusesAtOnce)
{
    for (uint32_t version : {kTypedPeer, kXdrPeer}) {
        SCOPED_TRACE(version);
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        std::unique_ptr<SessionPeer> peer = Peer({ReceiveAnswer(seen)}, version);
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        // The focus is cleared only around the call and restored right after with setFocus, before
        // any check, so the next loop run and later tests find "Instance001" again.
        KWPI_Focus::resetForTest();
        bool timedOut = false;
        CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
        KWPI_Focus::setFocus("Instance001");
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
        // All three parameters read as Invalid without a focus; the text also records that sending
        // AuthFail succeeded, which the peer's record below confirms.
        EXPECT_TRUE(Contains(error, "Error obtaining all parameters: ClientName: Invalid, HostName: Invalid, "
                                    "Password: Invalid, Sending AuthFail to other side: Success"))
            << error.AsString();
        EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
        EXPECT_EQ(nullptr, client->m_backend);
        // A refusal also records an event, seen here as a nonzero message id.
        EXPECT_NE(0u, client->m_lastEvent.eventMessageId);
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(std::vector<uint32_t>{KWS_PM_AUTHENTICATE_FAIL}, records[0].received);
    }
}

TEST_F(ChallengeAuthTest, TheIdentityIsCheckedWholeAndThePasswordIsNeverTold)
{
    // A name and a host but no stored password.
    SetString("Session", "pCntInfo", "");
    // Silence() sends nothing, so the failure can only come from the client's own check of its
    // identity.
    std::unique_ptr<SessionPeer> peer = Peer({Silence()}, kXdrPeer);
    std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
    bool timedOut = false;
    CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    // The message lists all three checks, the valid ones too, and reports the password only as
    // Valid or Invalid.
    EXPECT_TRUE(Contains(error, "ClientName: Valid, HostName: Valid, Password: Invalid")) << error.AsString();
    EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
}

TEST_F(ChallengeAuthTest, RefusalsAndStrangeRepliesCloseTheConnection)
{
    struct Row {
        const char* what;
        std::vector<Step> plan;
        std::string text;
        // What the server got after the request.
        std::vector<uint32_t> received;
    };
    // One ServerSeen serves every row; only the list of received message types is checked in this
    // test.
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    for (uint32_t version : {kTypedPeer, kXdrPeer}) {
        // The first three rows send a verdict where the challenge belongs, so the server received
        // only the request; the last three misbehave after the answer, so it received the request
        // and the answer.
        const std::vector<Row> rows = {
            {"abort", {ReceiveRequest(seen), SendVerdict(KWS_PM_PABORT_REQ)},
             "Unexpected message type received, msgType=150995203", {KWS_PM_AUTHENTICATE_REQ}},
            {"fail", {ReceiveRequest(seen), SendVerdict(KWS_PM_AUTHENTICATE_FAIL), Silence()},
             "Unexpected message type received, msgType=150995214", {KWS_PM_AUTHENTICATE_REQ}},
            {"success at once", {ReceiveRequest(seen), SendVerdict(KWS_PM_AUTHENTICATE_SUCCESS), Silence()},
             "Unexpected message type received, msgType=150995213", {KWS_PM_AUTHENTICATE_REQ}},
            {"final fail",
             {ReceiveRequest(seen), SendChallenge("1", "s"), ReceiveAnswer(seen), SendVerdict(KWS_PM_AUTHENTICATE_FAIL),
              Silence()},
             "Recd unexpected msg (AuthFail) as final response", {KWS_PM_AUTHENTICATE_REQ, KWS_PM_AUTHENTICATE_RSP}},
            {"final abort",
             {ReceiveRequest(seen), SendChallenge("1", "s"), ReceiveAnswer(seen), SendVerdict(KWS_PM_PABORT_REQ)},
             "Recd unexpected msg (Abort) as final response", {KWS_PM_AUTHENTICATE_REQ, KWS_PM_AUTHENTICATE_RSP}},
            {"final challenge",
             {ReceiveRequest(seen), SendChallenge("1", "s"), ReceiveAnswer(seen), SendChallenge("2", "s"), Silence()},
             "Recd unexpected msg (150995212) while waiting for final response",
             {KWS_PM_AUTHENTICATE_REQ, KWS_PM_AUTHENTICATE_RSP}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(::testing::Message() << version << " " << row.what);
            std::unique_ptr<SessionPeer> peer = Peer(row.plan, version);
            std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
            bool timedOut = false;
            CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
            // Every row fails with the same code, 774; only the text tells the cases apart.
            EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
            EXPECT_TRUE(Contains(error, row.text)) << error.AsString();
            EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
            EXPECT_EQ(nullptr, client->m_backend);
            // Each of these failures, like the focus refusal, records an event.
            EXPECT_NE(0u, client->m_lastEvent.eventMessageId);
            std::vector<Accepted> records = peer->WaitForConnections(1);
            ASSERT_EQ(1u, records.size());
            // No row ends with the client sending AuthFail: the list holds only the request and,
            // after a challenge, the answer.
            EXPECT_EQ(row.received, records[0].received);
        }
    }
}

// An XDR challenge can arrive without its text; it cannot be answered, and the server is told so.
TEST_F(ChallengeAuthTest, AnAbsentXdrChallengeFailsTheExchange)
{
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer =
        Peer({ReceiveRequest(seen), SendChallenge(nullptr, "server-x"), ReceiveAnswer(seen)}, kXdrPeer);
    std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
    bool timedOut = false;
    CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_TRUE(Contains(error, "Error encrypting challenge. Sending AuthFail to other side: Success"))
        << error.AsString();
    EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
    EXPECT_EQ(nullptr, client->m_backend);
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    // The AuthFail takes the place of the answer, right after the request.
    EXPECT_EQ((std::vector<uint32_t>{KWS_PM_AUTHENTICATE_REQ, KWS_PM_AUTHENTICATE_FAIL}), records[0].received);
}

TEST_F(ChallengeAuthTest, ATimeOutKeepsTheConnectionOnlyBeforeTheChallenge)
{
    for (bool afterAnswer : {false, true}) {
        SCOPED_TRACE(afterAnswer);
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        // A server that does answer sends its challenge at once, so that only the wait for the
        // verdict can run out, however slowly this machine runs.
        std::vector<Step> plan;
        // With the challenge queued before the request is read, the client gets it as soon as it
        // asks; request and answer are still taken in order.
        if (afterAnswer)
            plan = {SendChallenge("1", "s"), ReceiveRequest(seen), ReceiveAnswer(seen), Silence()};
        else
            plan = {ReceiveRequest(seen), Silence()};
        std::unique_ptr<SessionPeer> peer = Peer(plan, kXdrPeer);
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        if (afterAnswer) {
            int waiting = 0;
            bool arrived = false;
            // Waiting with kHangGuard until the early challenge has arrived means the short call
            // below finds it already there, so only the wait for the verdict can run out.
            ASSERT_FALSE(client->CheckDataWaiting(&waiting, kHangGuard, arrived).IsError());
        }
        bool timedOut = false;
        // A time-out of 1, against kHangGuard's 120, is meant to run out, and timedOut must come
        // back true.
        CJyError error = client->AuthenticateOutGoingConnection(1, timedOut);
        EXPECT_TRUE(error.IsError());
        EXPECT_TRUE(timedOut);
        if (afterAnswer) {
            EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
            EXPECT_EQ(nullptr, client->m_backend);
        } else {
            // A time-out before the challenge leaves the session AUTHENTICATING with its backend
            // still connected; after the answer the same time-out fails the session and drops the
            // backend.
            EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);
            ASSERT_NE(nullptr, client->m_backend);
            EXPECT_TRUE(client->m_backend->IsConnected(false));
        }
        // The client is destroyed before waiting, so the peer, still in Silence(), sees its
        // connection end and hands back the record.
        client.reset();
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        const std::vector<uint32_t> received =
            afterAnswer ? std::vector<uint32_t>{KWS_PM_AUTHENTICATE_REQ, KWS_PM_AUTHENTICATE_RSP}
                        : std::vector<uint32_t>{KWS_PM_AUTHENTICATE_REQ};
        EXPECT_EQ(received, records[0].received);
    }
}

// The decrypted network password is held only until the answer is made, and no log line shows it.
TEST_F(ChallengeAuthTest, ThePasswordNeverReachesTheLog)
{
    // Debug lines written while this object is in scope are captured for the loop below.
    CapturingDebugLog log(100);
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer = Peer({ReceiveRequest(seen), SendChallenge("12345", "server-x"),
                                              ReceiveAnswer(seen), SendVerdict(KWS_PM_AUTHENTICATE_SUCCESS)},
                                             kTypedPeer);
    std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
    bool timedOut = false;
    CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    peer->WaitForConnections(1);
    bool challengeLogged = false;
    for (const CapturedLine& line : log.Lines()) {
        // "secret" is the password behind the expected answer in the digest test; every captured
        // line is searched for it, the challenge line included.
        EXPECT_EQ(std::string::npos, line.text.find("secret")) << line.text;
        challengeLogged = challengeLogged || line.text == "Challenge: '12345'";
    }
    // The lines were written at this level: their silence about the password means something.
    EXPECT_TRUE(challengeLogged);
}

}  // namespace challenge_auth_test

// The connecting side's TLS authentication against a scripted server on the loopback session peer:
// the parameter maps, the data keys that both sides derive and use on the next message, the
// server's refusals, the certificate name check, and what every outcome leaves of the socket.
#include <fcntl.h>

#include <string>

#include "session/AuthFixture.h"

namespace ssl_auth_test {

using namespace authtest;

// Left in m_lastEvent by every failed or timed-out outgoing authentication checked here, except
// when the server offers only an authority this side does not hold.
constexpr uint32_t KWS_SC_SSLAUTH = 0x09000062;
// Left in m_lastEvent instead of KWS_SC_SSLAUTH when the server's offered authority is not held on
// this side.
constexpr uint32_t KWS_SC_NOCA = 0x09000066;

// Each test builds its own SessionPeer whose handlers play the server, connects a client to its
// port, then calls AuthenticateOutGoingConnection directly; PutStore in SetUp lays down the
// certificate store before any session exists.
class SSLAuthTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        PutStore();
    }

    // A session connected to a server of our own version that expects "server1".
    std::unique_ptr<CKwNetwork> Client(const std::unique_ptr<SessionPeer>& peer)
    {
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        // The name the server's certificate must carry; the certificate test below shows a
        // mismatch refused unless this is empty or the session mode is 1.
        client->m_remoteClientName = "server1";
        return client;
    }

    // True only when O_NONBLOCK is clear on the connected descriptor; a backend that is missing or
    // of another type also gives false, so EXPECT_TRUE(Blocking(...)) fails for it.
    static bool Blocking(CKwNetwork& client)
    {
        CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(client.m_backend);
        if (backend == nullptr)
            return false;
        return (fcntl(backend->GetConnectedSocket().GetDescriptor(), F_GETFL) & O_NONBLOCK) == 0;
    }

    // Authenticates against script, with data encryption enabled in this process, and returns
    // the result; seen gets what the server saw.
    CJyError Run(const TlsScript& script, std::shared_ptr<ServerSeen>& seen, std::unique_ptr<CKwNetwork>& client,
                 std::unique_ptr<SessionPeer>& peer, bool& timedOut)
    {
        // A fresh ServerSeen per call, so one row of a loop never reads what the server saw in an
        // earlier row.
        seen = std::make_shared<ServerSeen>();
        // The handlers run in order on the accepted session: the scripted TLS exchange first, then
        // the capture of the next message into nextFlags and nextText.
        peer = Peer({TlsServer(script, seen), ReceiveNext(seen)});
        client = Client(peer);
        // Set once the sessions of both sides exist: each new session applies the process's
        // settings to the flag.
        CKwNetwork::cccEnableEnc = 1;
        // Starts true so that a false after the call shows AuthenticateOutGoingConnection cleared
        // it.
        timedOut = true;
        return client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    }
};

TEST_F(SSLAuthTest, AgreedKeysEncipherTheNextMessageAndTheServerDeciphersIt)
{
    // A server blob shorter than 64 bytes counts as zero bytes at its end: both sides agree.
    for (int blobLength : {64, 20}) {
        SCOPED_TRACE(blobLength);
        TlsScript script;
        script.blobLength = blobLength;
        std::shared_ptr<ServerSeen> seen;
        std::unique_ptr<CKwNetwork> client;
        std::unique_ptr<SessionPeer> peer;
        bool timedOut = true;
        CJyError error = Run(script, seen, client, peer, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        // After a successful exchange the state is still AUTHENTICATING and the socket is back to
        // blocking; both ciphers, the peer's certificate and this side's own certificate are kept
        // on the session.
        EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);
        EXPECT_TRUE(Blocking(*client));
        ASSERT_NE(nullptr, client->m_tlsPeer);
        // Kind 3 for a certificate the installation's authority issued, against kind 1 for the
        // built-in certificate in the test further down.
        EXPECT_EQ(3, client->m_tlsPeer->kind);
        EXPECT_EQ("server1", client->m_tlsPeer->common_name);
        ASSERT_NE(nullptr, client->m_tlsLocal);
        EXPECT_EQ("client1", client->m_tlsLocal->cert->common_name);
        ASSERT_NE(nullptr, client->m_sendCipher);
        ASSERT_NE(nullptr, client->m_recvCipher);

        // The first message after authentication; the server's second handler must decipher it
        // with the keys it derived from the same blobs.
        CJyError sent = SendPortRequest(*client, "after the keys");
        ASSERT_FALSE(sent.IsError()) << sent.AsString();
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        // The encrypted flag in the header proves the message went through m_sendCipher rather
        // than in the clear.
        EXPECT_NE(0u, seen->nextFlags & KWS_HDR_ENCRYPTED);
        EXPECT_EQ("after the keys", seen->nextText);

        std::map<std::string, std::string> expected = {
            {"clnt_cname", "client1"}, {"clnt_hname", "host1"}, {"svc_cname", "server1"}, {"want_enc", "1"}};
        // rnd_blob is random each run, so it is taken out before the map comparison and checked
        // only for its length and alphabet.
        const std::string blob = seen->params["rnd_blob"];
        seen->params.erase("rnd_blob");
        EXPECT_EQ(expected, seen->params);
        // 2048-bit keys: 256 encrypted bytes in lower-case hexadecimal.
        EXPECT_EQ(512u, blob.size());
        EXPECT_EQ(std::string::npos, blob.find_first_not_of("0123456789abcdef"));
        // The client's own blob is always 64 bytes, whatever length the server's blob had.
        EXPECT_EQ(64u, seen->clientBlob.size());
        EXPECT_EQ("client1", seen->clientCertName);
    }
}

// Only a want_enc of exactly "1" grants keys: the values tried here, including the empty string
// and "yes", all leave both ciphers null and send the next message unencrypted.
TEST_F(SSLAuthTest, WithoutTheServersGrantNoDataCipherIsMade)
{
    for (const char* wantEnc : {"0", "", "yes"}) {
        SCOPED_TRACE(wantEnc);
        TlsScript script;
        script.wantEnc = wantEnc;
        std::shared_ptr<ServerSeen> seen;
        std::unique_ptr<CKwNetwork> client;
        std::unique_ptr<SessionPeer> peer;
        bool timedOut = true;
        CJyError error = Run(script, seen, client, peer, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(nullptr, client->m_sendCipher);
        EXPECT_EQ(nullptr, client->m_recvCipher);
        ASSERT_FALSE(SendPortRequest(*client, "plain").IsError());
        peer->WaitForConnections(1);
        EXPECT_EQ(0u, seen->nextFlags & KWS_HDR_ENCRYPTED);
        EXPECT_EQ("plain", seen->nextText);
    }
}

TEST_F(SSLAuthTest, TheClientWantsKeysWhenEnabledScrambledOrPreInstall)
{
    // enableEnc, xmlEncryption and sessionMode are the three client-side settings that can ask for
    // keys; wantEnc is what the server must then see.
    struct Row {
        int enableEnc;
        uint32_t xmlEncryption;
        int sessionMode;
        const char* wantEnc;
    };
    // The first row turns everything off; each later row sets just one of the three, and each
    // alone makes the client send want_enc "1".
    for (const Row& row : {Row{0, 0, 0, "0"}, Row{1, 0, 0, "1"}, Row{0, 0x200, 0, "1"}, Row{0, 0, 1, "1"}}) {
        SCOPED_TRACE(::testing::Message() << row.enableEnc << "/" << row.xmlEncryption << "/" << row.sessionMode);
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        std::unique_ptr<SessionPeer> peer = Peer({TlsServer(TlsScript(), seen)});
        std::unique_ptr<CKwNetwork> client = Client(peer);
        CKwNetwork::cccEnableEnc = row.enableEnc;
        client->m_xmlEncryptionMode = row.xmlEncryption;
        client->m_sessionMode = row.sessionMode;
        // Starts false here because only the error and the server's parameter map are checked.
        bool timedOut = false;
        CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        peer->WaitForConnections(1);
        EXPECT_EQ(row.wantEnc, seen->params["want_enc"]);
        // The preinstall key appears only for session mode 1, and then with the value "1".
        EXPECT_EQ(row.sessionMode == 1 ? 1u : 0u, seen->params.count("preinstall"));
        if (row.sessionMode == 1) {
            EXPECT_EQ("1", seen->params["preinstall"]);
        }
    }
}

TEST_F(SSLAuthTest, TheServersRefusalsAndBadBlobsFailWithTheirTexts)
{
    struct Row {
        const char* what;
        TlsScript script;
        int intCode;    // integer family, 0 for the event family
        int eventId;    // event family
        std::string text;
    };
    // Builds a server reply with error "not you"; a non-null event adds an event field, so "" and
    // "none" still send the field, just with no usable id.
    auto refusal = [](const char* event) {
        TlsScript script;
        script.reply["error"] = "not you";
        if (event != nullptr)
            script.reply["event"] = event;
        return script;
    };
    TlsScript noBlob;
    noBlob.blobLength = 0;
    TlsScript oddBlob;
    oddBlob.rawBlob = "abc";
    TlsScript foreignBlob;
    // 512 hex digits, the length of a real server blob, so it passes the hex conversion but was
    // never encrypted, and the failure comes from decryption.
    foreignBlob.rawBlob = std::string(512, '1');
    // The first row's event "150995043" is 0x09000063 in decimal, so that row expects an
    // event-family error with that id and the unbracketed text; the others expect integer-family
    // code 1.
    const std::vector<Row> rows = {
        {"event", refusal("150995043"), 0, 0x09000063, "Server reported SSL exchange error: not you. Connection:["},
        {"no event", refusal(""), 1, 0, "Server reported SSL exchange error: [not you]. Connection:["},
        // An id that names no event cannot make the failure read as success.
        {"event 0", refusal("none"), 1, 0, "Server reported SSL exchange error: [not you]. Connection:["},
        {"no blob", noBlob, 1, 0, "Server didn't provide its random blob. Connection:["},
        {"odd blob", oddBlob, 1, 0,
         "Kwc::hex2bin(): Cannot convert hex to bin: Input string does not have an even length.. Connection:["},
        {"foreign blob", foreignBlob, 1, 0, "Couldn't decrypt random blob"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::shared_ptr<ServerSeen> seen;
        std::unique_ptr<CKwNetwork> client;
        std::unique_ptr<SessionPeer> peer;
        bool timedOut = true;
        CJyError error = Run(row.script, seen, client, peer, timedOut);
        // Every row fails, and none of them by timeout, as checked a few lines below.
        ASSERT_TRUE(error.IsError());
        if (row.intCode != 0) {
            EXPECT_TRUE(FXErrorUtil::IsInt(error, row.intCode)) << error.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsEventMessage(error, row.eventId)) << error.AsString();
        }
        EXPECT_TRUE(Contains(error, row.text)) << error.AsString();
        EXPECT_FALSE(timedOut);
        // The caller decides about the connection; the socket is as before and no key was made.
        EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);
        ASSERT_NE(nullptr, client->m_backend);
        EXPECT_TRUE(Blocking(*client));
        EXPECT_EQ(nullptr, client->m_sendCipher);
        // Whatever the refusal, the recorded event is the same.
        EXPECT_EQ(KWS_SC_SSLAUTH, client->m_lastEvent.eventMessageId);
        // Dropping the client ends its connection, so the peer's handlers can finish and
        // WaitForConnections can return the record.
        client.reset();
        peer->WaitForConnections(1);
    }
}

TEST_F(SSLAuthTest, AServerWithAnotherClientsCertificateIsRefusedUnlessNoNameIsExpected)
{
    struct Row {
        const char* expected;
        int sessionMode;
        bool accepted;
    };
    TlsScript script;
    // The server presents a certificate named "other", never the "server1" the first row expects.
    script.serverGuid = "other";
    // Rows: a mismatch is refused; an empty expected name accepts any certificate; session mode 1
    // accepts despite the mismatch.
    for (const Row& row : {Row{"server1", 0, false}, Row{"", 0, true}, Row{"server1", 1, true}}) {
        SCOPED_TRACE(::testing::Message() << row.expected << "/" << row.sessionMode);
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        std::unique_ptr<SessionPeer> peer = Peer({TlsServer(script, seen)});
        std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
        client->m_remoteClientName = row.expected;
        client->m_sessionMode = row.sessionMode;
        bool timedOut = false;
        CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
        EXPECT_EQ(!row.accepted, error.IsError()) << error.AsString();
        if (!row.accepted) {
            EXPECT_TRUE(FXErrorUtil::IsInt(error, 1));
            const std::string text =
                std::string("Server \"") + row.expected + "\" used certificate of \"other\". Connection:[";
            EXPECT_TRUE(Contains(error, text)) << error.AsString();
        }
        client.reset();
        peer->WaitForConnections(1);
    }

    // The same name in another case is the same client.
    TlsScript own;
    own.serverGuid = "server1";
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer = Peer({TlsServer(own, seen)});
    std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
    // "SERVER1" against the certificate's "server1": the comparison ignores case.
    client->m_remoteClientName = "SERVER1";
    bool timedOut = false;
    CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
}

// A server without a certificate for the name asked for falls back to the suite's built-in one,
// which names no client and is taken whatever name the attach expects.
TEST_F(SSLAuthTest, TheBuiltInCertificateIsNotNameChecked)
{
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer = Peer({TlsServer(TlsScript(), seen)});
    std::unique_ptr<CKwNetwork> client = Client(peer);
    client->m_remoteClientName = "nobody";
    bool timedOut = false;
    CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_NE(nullptr, client->m_tlsPeer);
    // Kind 1 marks the built-in certificate, which is why the "nobody" expectation is not checked
    // against it.
    EXPECT_EQ(1, client->m_tlsPeer->kind);
}

// The descriptor of an authority in the clear-text records of a channel.
std::string Descriptor(int32_t kind, int32_t serial, const std::string& name)
{
    // Returns 72 bytes: kind and serial as four bytes each, most significant first, then the name
    // padded with NULs to 64 bytes, or cut to 64 when longer; kind 3 gives the bytes 00 00 00 03.
    std::string out;
    for (int32_t value : {kind, serial})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<uint32_t>(value) >> shift) & 0xFF));
    std::string field = name;
    field.resize(64, '\0');
    return out + field;
}

TEST_F(SSLAuthTest, AServerWithoutOurAuthorityIsRecordedAsSuch)
{
    // The server offers an authority this side does not hold (and picks one of ours).
    std::unique_ptr<SessionPeer> peer = Peer({[](CKwNetwork& session, Accepted& record) {
        // The eight-byte lead-in is taken with an explicit length, then the authority offered and
        // the one picked.
        std::string records = std::string("SSLsVc\x01\x01", 8) + Descriptor(3, 77, "X") + Descriptor(3, 5, "G");
        bool timedOut = false;
        CJyError error = session.m_backend->SendBytes(&records[0], static_cast<int>(records.size()), 0, kHangGuard,
                                                      timedOut, nullptr);
        if (error.IsError())
            return error;
        // Keeps reading until the client closes, so the client's failure comes from its own check
        // of the records and not from a dropped connection.
        return sessionpeer::TakeRawBytes(session, 1 << 20, record.rawBytes);
    }});
    std::unique_ptr<CKwNetwork> client = Client(peer);
    bool timedOut = false;
    CJyError error = client->AuthenticateOutGoingConnection(kHangGuard, timedOut);
    // Code 105 here, against 1 for the server's refusals and 102 for a timeout.
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 105)) << error.AsString();
    EXPECT_TRUE(Contains(error, "Couldn't perform SSL authentication. Connection:[")) << error.AsString();
    EXPECT_EQ(KWS_SC_NOCA, client->m_lastEvent.eventMessageId);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(Blocking(*client));
    client.reset();
    peer->WaitForConnections(1);
}

TEST_F(SSLAuthTest, ASilentServerTimesOutAndLeavesTheConnection)
{
    std::unique_ptr<SessionPeer> peer = Peer({[](CKwNetwork& session, Accepted& record) {
        // Reads until the client goes away.
        return sessionpeer::TakeRawBytes(session, 1 << 20, record.rawBytes);
    }});
    std::unique_ptr<CKwNetwork> client = Client(peer);
    bool timedOut = false;
    // A timeout of 1 against a server that never answers, so the wait for the first record is what
    // ends the call.
    CJyError error = client->AuthenticateOutGoingConnection(1, timedOut);
    // A timeout is reported both as code 102 and through timedOut, with the socket left blocking
    // and the state unchanged.
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 102)) << error.AsString();
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);
    ASSERT_NE(nullptr, client->m_backend);
    EXPECT_TRUE(Blocking(*client));
    EXPECT_EQ(KWS_SC_SSLAUTH, client->m_lastEvent.eventMessageId);
    client.reset();
    peer->WaitForConnections(1);
}

}  // namespace ssl_auth_test

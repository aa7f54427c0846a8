// The legacy accepting side over TLS: a client written out step by step (the parameter map it
// sends and the maps it gets back), the session object's attach and the legacy client's attach to
// a legacy server, the data keys in both directions, the staged reply's handshake stages, and the
// leaving of anti-chatter mode after the management server called.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/KWPlatformInfo.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwRegistry.h"
#include "common/CapturingDebugLog.h"
#include "foundation/MangleHostName.h"
#include "foundation/FXErrorUtil.h"
#include "session/legacy/LegacyServerFixture.h"

namespace legacy_server_tls_test {

using namespace legacyserver;
using authtest::Claims;
using authtest::TlsClientMaps;

// One parameter map as the client sends it or gets it back; a login's reply maps come back as a
// vector of these, one per message, in the order received.
typedef std::map<std::string, std::string> Map;

// Each test starts from the base fixture's setup followed by PutStore. Tests that run several
// cases call TearDown and then SetUp, so that every case gets a fresh server and fresh settings.
class LegacyServerTlsTest : public LegacyServerTest {
protected:
    void SetUp() override
    {
        // The base setup must run first; PutStore is then applied on top of the state it leaves.
        LegacyServerTest::SetUp();
        PutStore();
    }

    // A server set up as after the opening, on the TLS path because the peer asked for it.
    void TlsServer()
    {
        // MakeServer builds a new session. The lines below put it where authenticateServer expects
        // to find it: on the fixture's server end, in the authenticating state, and past the
        // protocol negotiation.
        MakeServer();
        // The server uses the fixture's own server end. TearDown clears this member again before
        // the base teardown runs.
        server->iSocketMember = m_server;
        KWSessionDeprecatedTestAccess::setState(*server, KWS_STATE_AUTHING);
        // Both protocol versions are 4099 and both data limits are 65512. A version of at least
        // 4098 counts as TLS-capable: below 4098 the peer's client name decides instead.
        KWSessionDeprecatedTestAccess::setNegotiated(*server, 4099, 4099, 65512, 65512);
        // With this flag set, authenticateServer takes the TLS path rather than the challenge
        // path.
        server->bPeerWantsSSLMember = true;
    }

    // The client's half (TlsClientMaps) on the client end; the maps that came before the server
    // ended the exchange.
    std::vector<Map> Client(Map params, bool blob, int replies)
    {
        // The scripted client sends the parameter map, with or without a random blob, and collects
        // up to replies maps before the server ends the exchange. Its end is then put back to
        // blocking mode, and the result of that call is ignored.
        std::vector<Map> maps = TlsClientMaps(m_client, std::move(params), blob, replies, nullptr);
        (void)m_client.SetToBlocking();
        return maps;
    }

    // authenticateServer on the server's thread against the scripted client.
    int Login(Map params, bool blob, int replies, std::vector<Map>& maps)
    {
        // -1 stays in place if the server thread never stores a result.
        int result = -1;
        // The server runs on its own thread, so that the scripted client on this thread can answer
        // it. kHangGuard bounds every wait.
        OnServer([&]() { result = server->authenticateServer(kHangGuard, server->ePlatformTypeMember,
                                                             server->eRemotePlatformTypeMember); });
        // The client half must run while the server thread is still waiting on the socket; only
        // after it ends is the server joined.
        maps = Client(std::move(params), blob, replies);
        // Joining before the return makes result the value the server thread wrote.
        JoinServer();
        return result;
    }

    void TearDown() override
    {
        // server is null in a test that never made one. Otherwise its socket member is cleared
        // before the base teardown runs.
        if (server)
            server->iSocketMember.Clear();
        LegacyServerTest::TearDown();
    }
};

// Whether keys are agreed depends on both sides' wishes, while the names the server records come
// from the certificate and the parameter map's host name.
TEST_F(LegacyServerTlsTest, TheClientsMapDecidesKeysAndNames)
{
    struct Case {
        const char* name;
        Map extra;
        bool serverWants;
        bool keys;
    };
    // Keys are made when either side wants them. The client wants them through want_enc=1; the
    // server wants them through cccEnableEnc. With want_enc=0 and no server wish, no keys are
    // made.
    const Case cases[] = {
        {"nobody wants keys", {{"want_enc", "0"}}, false, false},
        {"the client wants keys", {{"want_enc", "1"}}, false, true},
        {"the server wants keys", {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh server and fresh settings, so no case inherits ciphers or names
        // from the one before.
        TearDown();
        SetUp();
        TlsServer();
        // cccEnableEnc is static. It is set after SetUp, so it holds only for this case's login.
        KWSessionDeprecated::cccEnableEnc = c.serverWants;
        Map params = Claims();
        params["clnt_cname"] = "claimed";
        // A host name of 300 characters; only its first 256 are kept (see the check on
        // sRemoteHostnameMember).
        params["clnt_hname"] = std::string(300, 'h');
        for (const auto& item : c.extra)
            params[item.first] = item.second;
        std::vector<Map> maps;
        // A successful login yields 1 and exactly one reply map.
        EXPECT_EQ(1, Login(params, true, 1, maps)) << LastErrorText(*server);
        ASSERT_EQ(1u, maps.size());
        // Keys mean that both the send cipher and the receive cipher exist; one without the other
        // fails the check.
        EXPECT_EQ(c.keys, server->pSendCipherMember != nullptr && server->pRecvCipherMember != nullptr);
        // The reply map carries two entries when keys are agreed and none otherwise.
        EXPECT_EQ(c.keys ? 2u : 0u, maps[0].size());
        // The certificate of the installation's authority names the client, whatever it claimed.
        EXPECT_STREQ("client1", server->sRemoteClientnameMember);
        // The 300-character host name, cut to 256 characters.
        EXPECT_EQ(std::string(256, 'h'), server->sRemoteHostnameMember);
        EXPECT_EQ("server1", server->sPeerAddressMember);
    }
}

// The random blob is required on the TLS path even when no keys are asked for.
TEST_F(LegacyServerTlsTest, AMapWithoutRandomBlobFailsEvenWithoutKeys)
{
    TlsServer();
    Map params = Claims();
    params["want_enc"] = "0";
    std::vector<Map> maps;
    // blob=false leaves the blob out of the map. The login then fails with 0 and one error map.
    EXPECT_EQ(0, Login(params, false, 1, maps));
    ASSERT_EQ(1u, maps.size());
    // The client is told the reason in the map's error entry, and the server records the same
    // text.
    EXPECT_NE(std::string::npos, maps[0]["error"].find("Client didn't supply a random blob")) << maps[0]["error"];
    // The failure is reported under the TLS authentication code KWS_SC_SSLAUTH.
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_SSLAUTH), LastError(*server));
    EXPECT_NE(std::string::npos, LastErrorText(*server).find("Client didn't supply a random blob"));
}

// A whitelist that admits only SOMEONE-ELSE refuses client1. The refusal comes as two maps: first
// the bye-bye map, then the error.
TEST_F(LegacyServerTlsTest, AFirewallRefusalSendsTheByeByeMapThenTheError)
{
    // The acl admits only the client SOMEONE-ELSE, so the client1 of the certificate is not on it.
    tlstest::WriteFile(m_config.path() + "/FwConfig.txt", "[whitelist]\nacl clnt=SOMEONE-ELSE ports=0\n");
    // Both resets are needed so that the firewall reads the newly written FwConfig.txt rather than
    // a state it kept earlier.
    kwfw_reset_dirs_for_test();
    kwfw_reset_config_state_for_test();
    TlsServer();
    std::vector<Map> maps;
    // Two replies are awaited: the refusal map and the error map that follows it.
    EXPECT_EQ(0, Login(Claims(), true, 2, maps));
    // Reset again right after the login, so that the refusing whitelist does not stay in force for
    // later tests.
    kwfw_reset_config_state_for_test();
    ASSERT_EQ(2u, maps.size());
    EXPECT_EQ("You are not allowed to connect. Bye-bye.", maps[0]["error"]);
    // The bye-bye map holds the error entry alone.
    EXPECT_EQ(1u, maps[0].size());
    EXPECT_FALSE(maps[1]["error"].empty());
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_SSLAUTH), LastError(*server));
}

// A staged management server: the name is compared exactly under the registered GUID.
TEST_F(LegacyServerTlsTest, AStagedManagementServerMustNameTheRegisteredClientExactly)
{
    struct Case {
        const char* name;
        const char* guid;
        bool denied;
    };
    // With the registered name hq1 under NS-GUID, the name HQ1 under that GUID is denied because
    // the comparison is exact. hq1 under that GUID is admitted. HQ1 under OTHER is not taken as
    // the staged server at all, so it is admitted.
    const Case cases[] = {{"HQ1", "NS-GUID", true}, {"hq1", "NS-GUID", false}, {"HQ1", "OTHER", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.guid);
        TearDown();
        SetUp();
        TlsServer();
        // The registered management server's GUID and client name that the claims are compared
        // against.
        SetString("NexServe", "sNSGUID", "NS-GUID");
        SetString("NexServe", "sNSCLIENTNAME", "hq1");
        Map params = Claims();
        params["ns_cname"] = c.name;
        params["ns_guid"] = c.guid;
        std::vector<Map> maps;
        // A denied login returns 0, an admitted one 1. Either way exactly one reply map comes
        // back.
        EXPECT_EQ(c.denied ? 0 : 1, Login(params, true, 1, maps));
        ASSERT_EQ(1u, maps.size());
        if (c.denied) {
            EXPECT_NE(std::string::npos, maps[0]["error"].find("Denying connection from a staged NS (cname mismatch)"))
                << maps[0]["error"];
        }
    }
}

TEST_F(LegacyServerTlsTest, ALoginOfTheManagementServerUnsilencesThisMachine)
{
    // The same silenced machine logs in twice: once where the peer counts as the management server
    // (fromNS) and once where it does not.
    for (bool fromNS : {true, false}) {
        TearDown();
        SetUp();
        // The client's certificate carries no management server's GUID.
        SetString("NexServe", "sNSGUID", "NS-GUID");
        TlsServer();
        // Only in the fromNS pass does sVarIzuzodClientNameMember hold client1, the client name
        // the certificate yields (see the first test).
        if (fromNS)
            strcpy(server->sVarIzuzodClientNameMember, "client1");
        // The silenced state: the host carries the _Disabled_ prefix, and the firewall daemon and
        // chatter flags are both 1.
        SetString("NexServe", "sNSHOSTNAME", "_Disabled_host1");
        SetNumber("Firewall", "nDISABLE_KWFWD", 1);
        SetNumber("Session", "nChatterFlag", 1);
        std::vector<Map> maps;
        EXPECT_EQ(1, Login(Claims(), true, 1, maps)) << LastErrorText(*server);
        // A new KWPlatformInfo reads back the values the login left in the store.
        KWPlatformInfo info(0, 0);
        // 9 is neither 0 nor 1, so a read that writes nothing shows up in the checks below.
        unsigned long chatter = 9;
        unsigned long disabled = 9;
        std::string host;
        EXPECT_TRUE(info.getNumber("Session", "nChatterFlag", &chatter));
        EXPECT_TRUE(info.getNumber("Firewall", "nDISABLE_KWFWD", &disabled));
        EXPECT_TRUE(info.getString("NexServe", "sNSHOSTNAME", &host));
        // Only the management server's login clears both flags and drops the _Disabled_ prefix
        // from the host; any other login leaves all three as they were.
        EXPECT_EQ(fromNS ? 0u : 1u, chatter);
        EXPECT_EQ(fromNS ? 0u : 1u, disabled);
        EXPECT_EQ(fromNS ? "host1" : "_Disabled_host1", host);
    }
}

// With no management server's GUID configured, a client whose certificate carries none either
// is not the management server: its login leaves this machine silent.
TEST_F(LegacyServerTlsTest, WithoutAConfiguredGuidACertificateWithoutOneUnsilencesNothing)
{
    // No sNSGUID is set here, unlike in the test above.
    TlsServer();
    SetString("NexServe", "sNSHOSTNAME", "_Disabled_host1");
    SetNumber("Firewall", "nDISABLE_KWFWD", 1);
    SetNumber("Session", "nChatterFlag", 1);
    std::vector<Map> maps;
    EXPECT_EQ(1, Login(Claims(), true, 1, maps)) << LastErrorText(*server);
    // The peer is not taken as the management server, which is why the silenced values below stay
    // unchanged.
    EXPECT_FALSE(server->isPeerNS());
    KWPlatformInfo info(0, 0);
    unsigned long chatter = 9;
    unsigned long disabled = 9;
    std::string host;
    EXPECT_TRUE(info.getNumber("Session", "nChatterFlag", &chatter));
    EXPECT_TRUE(info.getNumber("Firewall", "nDISABLE_KWFWD", &disabled));
    EXPECT_TRUE(info.getString("NexServe", "sNSHOSTNAME", &host));
    EXPECT_EQ(1u, chatter);
    EXPECT_EQ(1u, disabled);
    EXPECT_EQ("_Disabled_host1", host);
}

// ---- Whole attaches over TLS.

class LegacyTlsAttachTest : public LegacyServerTlsTest {
protected:
    // Listens on a free loopback port; the server accepts one connection into accepted and
    // answers it with replyAttach on its thread.
    unsigned long Listen()
    {
        // A separate session serves only as the listener; accepted connections are answered by
        // server.
        listener.reset(new KWSessionDeprecated());
        unsigned long port = 0;
        // Port 0 goes in and the bound port comes out through the pointer. 1 means the listener is
        // set up.
        EXPECT_EQ(1, listener->listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV4, nullptr, 5, &port));
        return port;
    }
    void Serve(unsigned long port, int* result)
    {
        // port and result are captured by value, and result points into the calling test's frame.
        // JoinServer must therefore run before that frame ends.
        OnServer([this, port, result]() {
            CJySocket accepted;
            // When the accept fails or yields no descriptor, result stays -1. The tests' check on
            // result then reports the failure.
            if (listener->listenConnection(&accepted, nullptr, port, kHangGuard) != 1 || accepted.GetDescriptor() == -1)
                return;
            *result = server->replyAttach(&accepted, const_cast<char*>("svc"), nullptr);
        });
    }
    void TearDown() override
    {
        // The join comes first, so the server thread has left listenConnection and replyAttach
        // before the listener is closed.
        JoinServer();
        if (listener)
            listener->closeListener();
        listener.reset();
        // The base teardown then clears server's socket member and runs the rest.
        LegacyServerTlsTest::TearDown();
    }
    std::unique_ptr<KWSessionDeprecated> listener;
};

// A CKwNetwork client attaches to the legacy server with encryption on. Then one message goes each
// way, and each end deciphers what the other enciphered.
TEST_F(LegacyTlsAttachTest, TheSessionObjectAttachesAndMessagesDecipherBothWays)
{
    // Written before MakeServer so that the new server sees encryption enabled.
    SetNumber("Session", "nEnableEnc", 1);
    MakeServer();
    const unsigned long port = Listen();
    int result = -1;
    Serve(port, &result);
    std::unique_ptr<CKwNetwork> peer(new CKwNetwork());
    // The client skips its firewall check for this connection.
    peer->m_bypassFirewall = true;
    CSessionPort remote(static_cast<int>(port), 0);
    remote.type = CSessionPort::SESS_TCP;
    bool timedOut = false;
    CJyError error = peer->Attach_RemotePort(MangleHostName("127.0.0.1", "server1", 0, 0).c_str(), remote, "client1",
                                             kHangGuard, timedOut);
    // Joined before the checks, so result and the server's state are final.
    JoinServer();
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_EQ(1, result) << std::hex << LastError(*server) << " " << LastErrorText(*server);
    // After a full attach the server is in data transfer, with protocol 4099 agreed and a send
    // cipher on both ends.
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), server->ulStateMember);
    EXPECT_EQ(4099u, server->ulProtocolNegMember);
    ASSERT_NE(nullptr, server->pSendCipherMember);
    ASSERT_NE(nullptr, peer->m_sendCipher);

    // One message each way; both ends decipher what the other enciphered.
    ASSERT_FALSE(authtest::SendPortRequest(*peer, "to-server").IsError());
    kwsRemotePortType request{};
    // The receive buffer has room for one kwsRemotePortType and its second field is 0. The send
    // buffer below sets that field to the full size too.
    kwsDatabuf body{sizeof request, 0, 0, &request};
    uint32_t type = 0;
    uint32_t subsystem = 0;
    int received = 0;
    // The receive returns 1 and fills in type, subsystem and the request's body.
    ASSERT_EQ(1, server->receiveMessage(&type, &subsystem, &body, kHangGuard, &received)) << LastErrorText(*server);
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_ATTACH_REMOTE_PORT_REQ), type);
    EXPECT_STREQ("to-server", request.serviceName);

    kwsRemotePortType reply{};
    strcpy(reply.serviceName, "to-client");
    kwsDatabuf out{sizeof reply, sizeof reply, 0, &reply};
    ASSERT_EQ(1, server->sendMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, 0x09000000, &out)) << LastErrorText(*server);
    unsigned long got = 0;
    kwsDatabuf_v2 in;
    // The client reads the reply into a kwsDatabuf_v2. FreeReceivedMessage below releases what the
    // receive put there.
    ASSERT_FALSE(peer->ReceiveXDRMessage(&got, &in, nullptr, 0, kHangGuard, timedOut).IsError());
    EXPECT_EQ(static_cast<unsigned long>(KWS_PM_ATTACH_REMOTE_PORT_REQ), got);
    EXPECT_STREQ("to-client", reinterpret_cast<const kwsRemotePortType*>(in.getDataBuffer())->serviceName);
    (void)peer->FreeReceivedMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, &in);
    server->closeSocket();
}

// The legacy client's attach takes the challenge path when TLS is off, and the TLS path with keys
// when both settings are on. In both cases one message then goes each way.
TEST_F(LegacyTlsAttachTest, ALegacyClientAttachesByChallengeOrOverTls)
{
    struct Case {
        const char* name;
        bool tls;
    };
    for (const Case& c : {Case{"challenge", false}, Case{"TLS with keys", true}}) {
        SCOPED_TRACE(c.name);
        // Fresh settings per case, so the TLS settings of the second case are not there during the
        // first.
        TearDown();
        SetUp();
        if (c.tls) {
            // Both are needed for the TLS case to end with ciphers: nEnableSSL for the TLS path,
            // nEnableEnc for the keys.
            SetNumber("Session", "nEnableSSL", 1);
            SetNumber("Session", "nEnableEnc", 1);
        }
        MakeServer();
        const unsigned long port = Listen();
        int result = -1;
        Serve(port, &result);
        client.reset(new KWSessionDeprecated());
        client->bFwConnectFlagMember = true;
        // The attach waits no longer than kHangGuard.
        client->iAttachTimeoutMember = kHangGuard;
        const std::string host = MangleHostName("127.0.0.1", "client1", 0, 0);
        // The client is this machine's Gleaner, whose network password the server knows too.
        const int attached = client->attach(port, static_cast<KWS_PLATFORMTYPE>(2), nullptr, host.c_str(),
                                            static_cast<KWS_PLATFORMTYPE>(4));
        // The join comes after attach returns, so both results are final.
        JoinServer();
        ASSERT_EQ(1, result) << std::hex << LastError(*server) << " " << LastErrorText(*server);
        ASSERT_EQ(1, attached) << std::hex << LastError(*client) << " " << LastErrorText(*client);
        // Ciphers exist only in the TLS case, on the server's sending side and on the client's
        // receiving side.
        EXPECT_EQ(c.tls, server->pSendCipherMember != nullptr);
        EXPECT_EQ(c.tls, client->pRecvCipherMember != nullptr);

        kwsRemotePortType message{};
        strcpy(message.serviceName, "ping");
        // out points at message, so rewriting serviceName later sends "pong" through the same
        // buffer.
        kwsDatabuf out{sizeof message, sizeof message, 0, &message};
        ASSERT_EQ(1, client->sendMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, 0x09000000, &out));
        kwsRemotePortType in{};
        kwsDatabuf body{sizeof in, 0, 0, &in};
        uint32_t type = 0;
        uint32_t subsystem = 0;
        int received = 0;
        ASSERT_EQ(1, server->receiveMessage(&type, &subsystem, &body, kHangGuard, &received));
        EXPECT_STREQ("ping", in.serviceName);
        strcpy(message.serviceName, "pong");
        ASSERT_EQ(1, server->sendMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, 0x09000000, &out));
        in = kwsRemotePortType{};
        body = kwsDatabuf{sizeof in, 0, 0, &in};
        ASSERT_EQ(1, client->receiveMessage(&type, &subsystem, &body, kHangGuard, &received));
        EXPECT_STREQ("pong", in.serviceName);
        client->closeSocket();
        server->closeSocket();
    }
}

// ---- The staged reply over TLS.

class LegacyStagedTlsTest : public LegacyServerTlsTest {
protected:
    // Calls the staged reply until the opening completes or fails, waiting for the socket between
    // handshake calls; the stages each call found.
    void RunStages(std::vector<int64_t>& stages, std::vector<int>& results)
    {
        // At most 2000 calls, so a stage that never advances cannot hang the test. The loop ends
        // as soon as the server reaches data transfer.
        for (int call = 0; call < 2000 && server->ulStateMember != KWS_STATE_DATAXFER; ++call) {
            // The stage is read before the call, so each entry is the stage that call handled.
            const int64_t stage = server->llAttachStageMember;
            const int result = server->replyAttachInStages(&m_server, nullptr, nullptr);
            // Repeats of stage 104, the handshake stage that may need many calls, are recorded
            // once. Every other call is recorded. A run of 100, 101, 102, 103, 104, 104, 104, 105
            // is thus kept as 100, 101, 102, 103, 104, 105.
            if (stages.empty() || stage != stages.back() || stage != 104) {
                stages.push_back(stage);
                results.push_back(result);
            }
            // A 0 result ends the opening, and it is not retried.
            if (result == 0)
                return;
            // While the handshake is still at 104, the loop waits briefly for data on the socket
            // before calling again. The wait's result is ignored.
            if (server->llAttachStageMember == 104) {
                uint32_t waiting = 0;
                (void)server->checkDataWaiting(&waiting, nullptr, 1);
            }
        }
    }
    // The TLS client after the opening; params as given (a blob added).
    void ClientSide(Map params, int replies, std::vector<Map>& maps)
    {
        // The opening offers protocol 4099 with typed set. Only if it succeeds does the TLS half
        // follow.
        Opening opening;
        opening.version = 4099;
        opening.typed = true;
        Seen seen;
        if (ClientOpen(opening, seen)) {
            // The opened client session's socket member is cleared, and the TLS half then runs on
            // m_client through Client.
            client->iSocketMember.Clear();
            maps = Client(std::move(params), true, replies);
        }
    }
};

// Stages 100 to 103 each take one call, and 104 at least one more, before 105 finishes the login.
// That makes five calls or more, and every call returns 1.
TEST_F(LegacyStagedTlsTest, ATlsLoginTakesFiveOrMoreCalls)
{
    SetNumber("Session", "nEnableSSL", 1);
    MakeServer();
    std::vector<int64_t> stages;
    std::vector<int> results;
    // The stages run on the server thread while this thread plays the client.
    OnServer([&]() { RunStages(stages, results); });
    std::vector<Map> maps;
    ClientSide(Claims(), 1, maps);
    JoinServer();
    ASSERT_GE(stages.size(), 5u);
    EXPECT_EQ((std::vector<int64_t>{100, 101, 102, 103}), std::vector<int64_t>(stages.begin(), stages.begin() + 4));
    EXPECT_EQ(105, stages.back());
    for (int result : results)
        EXPECT_EQ(1, result);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), server->ulStateMember);
    // A completed opening puts the stage back to 0 and releases the TLS channel.
    EXPECT_EQ(0, server->llAttachStageMember);
    EXPECT_EQ(0u, server->pTlsChannelMember);
    EXPECT_STREQ("client1", server->sRemoteClientnameMember);
    server->iSocketMember.Clear();
}

// A handshake run that completes at once (as a seam over the TLS layer's).
CJyError DoneAtOnce(CCCSocket*, std::shared_ptr<CCC_Pair>*, std::shared_ptr<CCC_Cert>*, int)
{
    return CJyError();
}

TEST_F(LegacyStagedTlsTest, AHandshakeDoneInStageFourGoesStraightToTheParameters)
{
    // From here on, replyAttachInStages uses DoneAtOnce in place of the real handshake run.
    KWSessionDeprecatedTestAccess::setTlsAuthRunForTest(&DoneAtOnce);
    CapturingDebugLog log;
    SetNumber("Session", "nDEBUGKWSESSION", 1);
    TlsServer();
    // The call starts at the handshake stage, 103; no socket is passed.
    server->llAttachStageMember = 103;
    EXPECT_EQ(1, server->replyAttachInStages(nullptr, nullptr, nullptr));
    // Because the handshake completed within 103, the stage skips 104 and moves straight to 105,
    // and the channel is kept for that stage.
    EXPECT_EQ(105, server->llAttachStageMember);
    EXPECT_NE(0u, server->pTlsChannelMember);
    bool traced = false;
    for (const std::string& line : log.RawLines())
        traced = traced || line.find("Amazingly completed SSL authentication right in Stage 4 for [") != std::string::npos;
    EXPECT_TRUE(traced);
}

// Installed as the handshake run, this seam reports a failed handshake with the text "handshake
// refused".
CJyError Refused(CCCSocket*, std::shared_ptr<CCC_Pair>*, std::shared_ptr<CCC_Cert>*, int)
{
    return FXErrorUtil::ErrorInt(FXLOC, 104, "handshake refused");
}

// A failed handshake returns 0 under KWS_SC_SSLAUTH and carries the seam's text. The stage stays
// at 103, the state stays authenticating, no channel is kept and the socket stays open.
TEST_F(LegacyStagedTlsTest, AFailedHandshakeKeepsTheStageAndTheConnection)
{
    KWSessionDeprecatedTestAccess::setTlsAuthRunForTest(&Refused);
    TlsServer();
    server->llAttachStageMember = 103;
    EXPECT_EQ(0, server->replyAttachInStages(nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_SSLAUTH), LastError(*server));
    EXPECT_NE(std::string::npos, LastErrorText(*server).find("handshake refused"));
    EXPECT_EQ(103, server->llAttachStageMember);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_AUTHING), server->ulStateMember);
    EXPECT_EQ(0u, server->pTlsChannelMember);
    EXPECT_NE(-1, server->iSocketMember.GetDescriptor());

    // Stages 104 and 105 without a channel.
    for (int64_t stage : {104, 105}) {
        // Each stage is forced without a channel first; each call fails and leaves the stage where
        // it was.
        server->llAttachStageMember = stage;
        EXPECT_EQ(0, server->replyAttachInStages(nullptr, nullptr, nullptr));
        EXPECT_NE(std::string::npos, LastErrorText(*server).find("SSL socket hasn't been initialized"));
        EXPECT_EQ(stage, server->llAttachStageMember);
    }
}

// Without clnt_hname the parameter stage 105 fails. The client is told in its one reply map; the
// stage goes back to 0, but the state stays authenticating.
TEST_F(LegacyStagedTlsTest, AFailureOfTheLastStageIsToldToTheClient)
{
    SetNumber("Session", "nEnableSSL", 1);
    MakeServer();
    std::vector<int64_t> stages;
    std::vector<int> results;
    OnServer([&]() { RunStages(stages, results); });
    Map params = Claims();
    // Removing the host name is what makes stage 105 fail.
    params.erase("clnt_hname");
    std::vector<Map> maps;
    ClientSide(params, 1, maps);
    JoinServer();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(0, results.back());
    // The last recorded call is stage 105 and returned 0. Unlike a failure in 103, this one resets
    // the stage to 0.
    EXPECT_EQ(105, stages.back());
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_SSLAUTH), LastError(*server));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_AUTHING), server->ulStateMember);
    EXPECT_EQ(0, server->llAttachStageMember);
    ASSERT_EQ(1u, maps.size());
    EXPECT_NE(std::string::npos, maps[0]["error"].find("Client didn't provide its hostname")) << maps[0]["error"];
    server->iSocketMember.Clear();
}

}  // namespace legacy_server_tls_test

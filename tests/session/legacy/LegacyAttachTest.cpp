// The legacy session's attaches against the loopback peers: the attach to a port with the TLS
// authentication and its data keys, the refusals of the attach, the development kit's attach, the
// attach back to the requester, and the attach to a service through the host's daemon.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "foundation/FXErrorUtil.h"
#include "session/legacy/LegacyFixture.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "xdrgen/KwSession.h"

namespace legacy_attach_test {

using namespace servicetest;

class LegacyAttachTest : public kwtest::LegacyServiceTest {
protected:
    // A legacy client that asks for data keys.
    static std::unique_ptr<KWSessionDeprecated> Client()
    {
        // Construction comes first; the encryption switch is class-wide, so it stays on for every
        // session made afterwards, including ones not built through Client.
        std::unique_ptr<KWSessionDeprecated> client(new KWSessionDeprecated());
        KWSessionDeprecated::cccEnableEnc = true;
        return client;
    }

    // Attaches client to the TLS server of script on a fresh peer; the peer then runs after.
    int AttachTls(KWSessionDeprecated& client, const TlsScript& script, std::shared_ptr<ServerSeen>& seen,
                  std::unique_ptr<SessionPeer>& peer, std::vector<Step> after = {}, const std::string& name = "server1")
    {
        // Created on demand so that a caller passing an empty pointer can still read what the
        // server saw afterwards.
        if (!seen)
            seen = std::make_shared<ServerSeen>();
        // The TLS server step runs first; the steps in after then run in order on the same
        // accepted connection.
        std::vector<Step> plan = {TlsServer(script, seen)};
        plan.insert(plan.end(), after.begin(), after.end());
        peer = Peer(plan);
        const std::string host = MangleHostName("127.0.0.1", name.c_str(), 0, 0);
        // The tests treat 1 as a completed attach and 0 as a refusal or failure; the error then
        // comes from LastError.
        return client.attach(peer->Port().ipv4Port, KWS_PLATFORM_STOWHAND, nullptr, host.c_str(), KWS_PLATFORM_GLEANER);
    }
};

TEST_F(LegacyAttachTest, ATlsAttachReachesDataTransferAndTheKeysEncipherBothWays)
{
    std::unique_ptr<KWSessionDeprecated> client = Client();
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer;
    // The server answers the client's port request with one of its own, enciphered with its keys.
    Step answer = [](CKwNetwork& session, Accepted&) { return SendPortRequest(session, "from the server"); };
    // ReceiveNext records the client's next message into seen, then answer sends the server's own
    // port request back.
    ASSERT_EQ(1, AttachTls(*client, TlsScript(), seen, peer, {ReceiveNext(seen), answer}));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), client->ulStateMember);
    EXPECT_EQ(1, client->eLastAttachKindMember);
    EXPECT_STREQ("127.0.0.1*server1", client->sAttachHostArgMember);
    EXPECT_EQ(4099u, client->ulProtocolNegMember);
    ASSERT_NE(nullptr, client->pSendCipherMember);
    ASSERT_NE(nullptr, client->pRecvCipherMember);
    const std::map<std::string, std::string> expected = {
        {"clnt_cname", "client1"}, {"clnt_hname", "127.0.0.1"}, {"svc_cname", "server1"}, {"want_enc", "1"}};
    std::map<std::string, std::string> params = seen->params;
    // The random blob differs on every run, so only the fixed parameters are compared.
    params.erase("rnd_blob");
    EXPECT_EQ(expected, params);

    kwsRemotePortType request{};
    strncpy(request.serviceName, "after the keys", sizeof request.serviceName - 1);
    kwsDatabuf body{};
    // Both the buffer size and the data length are the whole structure, so the full request is
    // sent.
    body.ulBufferSize = body.ulDataLength = sizeof request;
    body.pData = &request;
    ASSERT_EQ(1, client->sendMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, 0x09000000, &body));
    kwsRemotePortType back{};
    kwsDatabuf in{};
    in.ulBufferSize = sizeof back;
    in.pData = &back;
    uint32_t type = KWS_PM_ATTACH_REMOTE_PORT_REQ;
    uint32_t subsystem = 0;
    int received = 0;
    // The reply is read into back through in, which is capped at the structure's size; kHangGuard
    // bounds the wait.
    ASSERT_EQ(1, client->receiveMessage(&type, &subsystem, &in, kHangGuard, &received));
    EXPECT_STREQ("from the server", back.serviceName);
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("", records[0].error);
    // The server saw the encrypted header flag and still recovered the plain text, so the client's
    // send key matches the server's.
    EXPECT_NE(0u, seen->nextFlags & KWS_HDR_ENCRYPTED);
    EXPECT_EQ("after the keys", seen->nextText);

    // A session in data transfer is not attached again; its connection stays.
    const int descriptor = client->iSocketMember.GetDescriptor();
    EXPECT_EQ(0, client->attach(peer->Port().ipv4Port, KWS_PLATFORM_STOWHAND, nullptr, "127.0.0.1*server1",
                                KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(*client));
    EXPECT_EQ(descriptor, client->iSocketMember.GetDescriptor());
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), client->ulStateMember);
}

TEST_F(LegacyAttachTest, TheServersMapDecidesAboutKeysAndRefusals)
{
    struct Row {
        const char* what;
        TlsScript script;
        int result;
        uint32_t code;
        const char* text;
        bool ciphers;
    };
    TlsScript refuseWithEvent;
    refuseWithEvent.reply["error"] = "not you";
    refuseWithEvent.reply["event"] = "150995043";
    TlsScript refuse;
    refuse.reply["error"] = "not you";
    TlsScript noKeys;
    noKeys.wantEnc = "0";
    TlsScript absent;
    absent.wantEnc = "";
    TlsScript noBlob;
    noBlob.blobLength = 0;
    TlsScript shortBlob;
    shortBlob.blobLength = 32;
    // In the event row, the decimal event 150995043 equals 0x09000063, so the event text becomes
    // the error code. A 32-byte blob still yields ciphers, while a missing blob fails.
    const Row rows[] = {
        {"want_enc 0", noKeys, 1, 0, "", false},
        {"want_enc absent", absent, 1, 0, "", false},
        {"short blob", shortBlob, 1, 0, "", true},
        {"no blob", noBlob, 0, KWS_SC_SSLAUTH, "Server didn't provide its random blob", false},
        {"event", refuseWithEvent, 0, 0x09000063, "", false},
        {"no event", refuse, 0, KWS_SC_SSLAUTH, "Server reported SSL exchange error: not you", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<KWSessionDeprecated> client = Client();
        std::shared_ptr<ServerSeen> seen;
        std::unique_ptr<SessionPeer> peer;
        EXPECT_EQ(row.result, AttachTls(*client, row.script, seen, peer));
        std::string text;
        // On success LastError is not consulted and text stays empty; find("") then returns 0, so
        // the next check passes.
        EXPECT_EQ(row.code, row.result == 1 ? 0u : LastError(*client, &text));
        EXPECT_NE(std::string::npos, text.find(row.text)) << text;
        EXPECT_EQ(row.ciphers, client->pSendCipherMember != nullptr);
        if (row.result == 0) {
            // The failed authentication aborts the connection with its status.
            EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), client->ulStateMember);
            EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_ABORTED), client->ulPreviousStateMember);
            kwsStatus status{};
            ASSERT_EQ(1, client->getLastStatus(&status));
            EXPECT_EQ(2u, status.errtype);
            EXPECT_EQ(row.code, status.errnum);
            EXPECT_EQ(2u, status.close);
        }
        // The client is destroyed before waiting, so the peer sees its connection end and the wait
        // returns.
        client.reset();
        peer->WaitForConnections(1);
    }
}

TEST_F(LegacyAttachTest, TheServerCertificateMustNameTheAskedClientExactly)
{
    TlsScript own;
    own.serverGuid = "server1";
    struct Row {
        const char* asked;
        bool preInstall;
        int result;
    };
    // The names are compared case-sensitively: "SERVER1" fails against the certificate of
    // "server1" unless pre-install mode is on, which also sends preinstall=1.
    for (const Row& row : {Row{"SERVER1", false, 0}, Row{"SERVER1", true, 1}, Row{"server1", false, 1}}) {
        SCOPED_TRACE(std::string(row.asked) + (row.preInstall ? " pre-install" : ""));
        std::unique_ptr<KWSessionDeprecated> client = Client();
        if (row.preInstall)
            client->EnablePreInstall();
        std::shared_ptr<ServerSeen> seen;
        std::unique_ptr<SessionPeer> peer;
        EXPECT_EQ(row.result, AttachTls(*client, own, seen, peer, {}, row.asked));
        if (row.result == 0) {
            std::string text;
            EXPECT_EQ(KWS_SC_SSLAUTH, LastError(*client, &text));
            EXPECT_NE(std::string::npos, text.find("Server \"SERVER1\" used certificate of \"server1\"")) << text;
        }
        if (row.preInstall) {
            EXPECT_EQ("1", seen->params["preinstall"]);
        }
        client.reset();
        peer->WaitForConnections(1);
    }
}

TEST_F(LegacyAttachTest, AnAbortedSessionAttachesAgainAndTheDevelopmentKitNeedsNoPlatforms)
{
    std::unique_ptr<KWSessionDeprecated> client = Client();
    std::shared_ptr<ServerSeen> seen;
    std::unique_ptr<SessionPeer> peer;
    ASSERT_EQ(1, AttachTls(*client, TlsScript(), seen, peer));
    // The abort lets the same object attach again to a fresh peer, as the second attach shows.
    client->pabortConnection(nullptr);
    peer->WaitForConnections(1);
    ASSERT_EQ(1, AttachTls(*client, TlsScript(), seen, peer));
    client->pabortConnection(nullptr);
    peer->WaitForConnections(1);

    std::unique_ptr<KWSessionDeprecated> kit(new KWSessionDeprecated());
    seen = std::make_shared<ServerSeen>();
    peer = Peer({TlsServer(TlsScript(), seen)});
    // The kit attach needs no platform arguments; it switches pre-install mode on and still asks
    // for data keys.
    EXPECT_EQ(1, kit->attachJYSDK(peer->Port().ipv4Port, "127.0.0.1*server1"));
    EXPECT_EQ(1, kit->bPreInstallModeMember);
    EXPECT_EQ("1", seen->params["preinstall"]);
    EXPECT_EQ("1", seen->params["want_enc"]);
    kit->pabortConnection(nullptr);
    peer->WaitForConnections(1);
}

TEST_F(LegacyAttachTest, AHostWithoutClientPartIsRefusedOnceForOrdinaryTargets)
{
    CapturingDebugLog log;
    // Counts log lines that report a host name without a client part, so each attach's refusal
    // shows up as a change in this count.
    auto refusals = [&log]() {
        int count = 0;
        for (const std::string& line : log.RawLines())
            count += line.find("Got an non mangled host name [127.0.0.1]") != std::string::npos ? 1 : 0;
        return count;
    };
    struct Row {
        KWS_PLATFORMTYPE target;
        unsigned long port;
        bool refused;
    };
    // Port 1 has no listener: an attach that is not refused fails at its connection.
    const Row rows[] = {{KWS_PLATFORM_STOWHAND, 1, true},         {KWS_PLATFORM_NEXSERVE, 1, false},
                        {KWS_PLATFORM_NEXNETCHILD, 1, false},     {KWS_PLATFORM_NEXNETPARENT, 1, false},
                        {KWS_PLATFORM_STOWHAND, 0xFFFFFFFFul, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.target));
        KWSessionDeprecated client;
        client.bFailOnNonMangledHostMember = 1;
        const int before = refusals();
        EXPECT_EQ(0, client.attach(row.port, row.target, nullptr, "127.0.0.1", KWS_PLATFORM_GLEANER));
        EXPECT_EQ(row.refused ? before + 1 : before, refusals());
        // The switch is cleared by every attach, refused or not, so it acts only once.
        EXPECT_EQ(0, client.bFailOnNonMangledHostMember);
        if (row.refused) {
            // Nothing is recorded; the next attach takes the same name.
            EXPECT_EQ(0u, LastError(client));
            // This second attach is not refused again, so the count stays at before + 1 and the
            // attach fails at the connection instead.
            EXPECT_EQ(0, client.attach(row.port, row.target, nullptr, "127.0.0.1", KWS_PLATFORM_GLEANER));
            EXPECT_EQ(before + 1, refusals());
        }
    }
}

TEST_F(LegacyAttachTest, AMangledPortIsTheTargetWhenThePortArgumentLeavesItToTheHost)
{
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    PeerOptions options;
    // The port of a mangled name is a daemon's: the attach announces itself to it first.
    options.beforeReply = [](CKwNetwork& session, Accepted& record) {
        return sessionpeer::TakeRawBytes(session, 56, record.rawBytes, kHangGuard);
    };
    options.plan = {TlsServer(TlsScript(), seen)};
    std::unique_ptr<SessionPeer> peer(new SessionPeer(std::move(options)));
    ASSERT_FALSE(peer->Start().IsError());
    const std::string host =
        MangleHostName("127.0.0.1", "server1", static_cast<int>(peer->Port().ipv4Port), 0);
    KWSessionDeprecated client;
    // The port argument 0xFFFFFFFF leaves the choice to the mangled name, so ulPortMember becomes
    // the peer's port.
    ASSERT_EQ(1, client.attach(0xFFFFFFFFul, KWS_PLATFORM_STOWHAND, nullptr, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(peer->Port().ipv4Port, client.ulPortMember);
    client.pabortConnection(nullptr);
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(56u, records[0].rawBytes.size());

    // A service with the port argument 0xFFFFFFFF is refused without a code.
    KWSessionDeprecated other;
    EXPECT_EQ(0, other.attach(0xFFFFFFFFul, KWS_PLATFORM_STOWHAND, "svc", host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(0u, LastError(other));
}

TEST_F(LegacyAttachTest, AttachBackToRequesterReadsItsArguments)
{
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer = Peer({TlsServer(TlsScript(), seen)});
    const std::string port = "kwsport:" + std::to_string(peer->Port().ipv4Port);
    // Each argument carries a "kws" prefix; platform 2 is read as STOWHAND, as the checks below
    // show.
    const char* argv[] = {"program", "kwshost:127.0.0.1*server1", port.c_str(), "kwsmyplatform:2",
                          "kwsremoteplatform:2"};
    KWSessionDeprecated client;
    ASSERT_EQ(1, client.attachBackToRequester(5, argv));
    EXPECT_EQ(peer->Port().ipv4Port, client.ulPortMember);
    EXPECT_EQ(0u, client.ulPortV6Member);
    EXPECT_EQ(KWS_PLATFORM_STOWHAND, client.ePlatformTypeMember);
    EXPECT_EQ(KWS_PLATFORM_STOWHAND, client.eRemotePlatformTypeMember);
    client.pabortConnection(nullptr);
    peer->WaitForConnections(1);

    KWSessionDeprecated missing;
    // A count of 4 drops "kwsremoteplatform:2", so the attach fails with MISSKWSARG and the state
    // stays INIT.
    EXPECT_EQ(0, missing.attachBackToRequester(4, argv));
    EXPECT_EQ(KWS_SC_MISSKWSARG, LastError(missing));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), missing.ulStateMember);
    char host[] = "127.0.0.1";
    EXPECT_EQ(0, missing.attachBackToRequester(host, 1, 0, 0));
}

}  // namespace legacy_attach_test

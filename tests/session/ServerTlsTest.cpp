// The accepting side's TLS path against a client written out step by step: the keys it asks for
// and grants, the claims it checks (a staged management server, the firewall's word on a client
// certificate), the refusals it sends back, and the leaving of anti-chatter mode when the
// management server calls.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/KWPlatformInfo.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwRegistry.h"
#include "session/AuthFixture.h"

namespace server_tls_test {

using namespace authtest;

typedef std::map<std::string, std::string> Map;

// What the accepting session looked like right after ReplyAttach, filled inside the peer's
// callback and read by the test once WaitForConnections returns; shared_ptr lets both hold it.
struct ServerEnd {
    std::string error;
    bool timedOut = false;
    int state = 0;
    // True only when both the send and the receive cipher exist.
    bool ciphers = false;
    int sessionMode = 0;
    std::string remoteClient;
    std::string localClient;
    uint32_t lastEvent = 0;
};

class ServerTlsTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        PutStore();
    }
    void TearDown() override
    {
        // cccEnableEnc is process-wide and the cases here set it, so it is reset before the next
        // test starts.
        CKwNetwork::cccEnableEnc = 0;
        AuthTest::TearDown();
    }

    // A peer whose sessions answer with ReplyAttach (after prepare) within timeout.
    static std::unique_ptr<SessionPeer> Replier(std::shared_ptr<ServerEnd> end,
                                                std::function<void(CKwNetwork&)> prepare = nullptr,
                                                int timeout = kHangGuard)
    {
        PeerOptions options;
        // With the peer's own reply off, the ReplyAttach called in beforeReply is what answers the
        // client.
        options.reply = false;
        options.beforeReply = [end, prepare, timeout](CKwNetwork& session, Accepted&) {
            if (prepare)
                prepare(session);
            bool timedOut = false;
            CJyError error = session.ReplyAttach(timeout, timedOut, nullptr);
            // An empty text means success, which the cases compare against "".
            end->error = error.IsError() ? error.AsString() : "";
            end->timedOut = timedOut;
            end->state = session.m_state;
            end->ciphers = session.m_sendCipher != nullptr && session.m_recvCipher != nullptr;
            end->sessionMode = session.m_sessionMode;
            end->remoteClient = session.m_remoteClientName;
            end->localClient = session.m_localClientName;
            end->lastEvent = session.m_lastEvent.eventMessageId;
            // Always succeeds, so a failed attach shows up in end and not as a failure of the
            // peer.
            return CJyError();
        };
        std::unique_ptr<SessionPeer> peer(new SessionPeer(std::move(options)));
        CJyError error = peer->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }

    // The client's half (TlsClientMaps) over a session connected to port as the attach leaves
    // it; every map asked for must come.
    static std::vector<Map> Client(const CSessionPort& port, Map params, bool blob, int replies)
    {
        std::unique_ptr<CKwNetwork> client = Connected(port);
        CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(client->m_backend);
        EXPECT_NE(nullptr, backend);
        // A backend of another type gives no maps, which the callers' size assertions then catch.
        if (backend == nullptr)
            return std::vector<Map>();
        std::string receiveError;
        std::vector<Map> maps =
            TlsClientMaps(backend->GetConnectedSocket(), std::move(params), blob, replies, &receiveError);
        // A receive problem fails the test here but still returns the maps read so far.
        if (!receiveError.empty())
            ADD_FAILURE() << receiveError;
        return maps;
    }
};

TEST_F(ServerTlsTest, KeysAndClaimsOfTheClientsMap)
{
    // omit names one claim dropped from the map, blob whether the client sends its random blob,
    // serverWants the process flag on the server side, keys and sessionMode what must result, and
    // error a text both sides must show.
    struct Case {
        const char* name;
        Map extra;
        const char* omit;
        bool blob;
        bool serverWants;
        bool keys;
        int sessionMode;
        const char* error;  // "" success
    };
    const Case cases[] = {
        {"nobody wants keys", {{"want_enc", "0"}}, "", true, false, false, 0, ""},
        {"the client wants keys", {{"want_enc", "1"}}, "", true, false, true, 0, ""},
        {"the server wants keys, the client says nothing", {}, "", true, true, true, 0, ""},
        {"pre-install alone does not make the server want keys", {{"preinstall", "1"}, {"want_enc", "0"}}, "", true,
         false, false, 1, ""},
        {"no random blob", {{"want_enc", "0"}}, "", false, false, false, 0, "didn't supply a random blob"},
        {"no client name", {}, "clnt_cname", true, false, false, 0, "Client didn't provide its client name"},
        {"no host name", {}, "clnt_hname", true, false, false, 0, "didn't provide its hostname."},
        {"no service name", {}, "svc_cname", true, false, false, 0, "didn't say where it's trying to connect to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto end = std::make_shared<ServerEnd>();
        const bool wants = c.serverWants;
        std::unique_ptr<SessionPeer> peer =
            Replier(end, [wants](CKwNetwork&) { CKwNetwork::cccEnableEnc = wants ? 1 : 0; });
        // Starts from the full claims, claims the client name "claimed", removes the omitted claim
        // and lets extras override.
        Map params = Claims();
        params["clnt_cname"] = "claimed";
        params.erase(c.omit);
        for (const auto& item : c.extra)
            params[item.first] = item.second;
        std::vector<Map> replies = Client(peer->Port(), params, c.blob, 1);
        peer->WaitForConnections(1);
        ASSERT_EQ(1u, replies.size());
        // A non-empty error text marks a refusal: the server stays AUTHENTICATING and its single
        // reply carries the same text under "error".
        if (*c.error != '\0') {
            EXPECT_NE(std::string::npos, end->error.find(c.error)) << end->error;
            EXPECT_EQ(CKwNetwork::AUTHENTICATING, end->state);
            EXPECT_NE(std::string::npos, replies[0]["error"].find(c.error)) << replies[0]["error"];
            continue;
        }
        EXPECT_EQ("", end->error);
        EXPECT_EQ(CKwNetwork::ATTACHED, end->state);
        EXPECT_EQ(c.keys, end->ciphers);
        EXPECT_EQ(c.sessionMode, end->sessionMode);
        // The certificate that the installation's authority issued names the client, whatever it
        // claimed.
        EXPECT_EQ("client1", end->remoteClient);
        EXPECT_EQ("server1", end->localClient);
        // With keys the reply has exactly want_enc "1" and a non-empty rnd_blob; without them it
        // is an empty map.
        if (c.keys) {
            EXPECT_EQ(2u, replies[0].size());
            EXPECT_EQ("1", replies[0]["want_enc"]);
            EXPECT_FALSE(replies[0]["rnd_blob"].empty());
        } else {
            EXPECT_TRUE(replies[0].empty());
        }
    }
}

// The whitelist admits only SOMEONE-ELSE, so this client's certificate is refused after the TLS
// maps, and the client must read two replies.
TEST_F(ServerTlsTest, FirewallRefusalOfAClientCertificateSendsTwoMaps)
{
    // The firewall's configuration lies beside the certificate store.
    tlstest::WriteFile(m_config.path() + "/FwConfig.txt", "[whitelist]\nacl clnt=SOMEONE-ELSE ports=0\n");
    // Resetting the directories and the cached state makes the firewall read the file just
    // written.
    kwfw_reset_dirs_for_test();
    kwfw_reset_config_state_for_test();
    auto end = std::make_shared<ServerEnd>();
    std::unique_ptr<SessionPeer> peer = Replier(end);
    std::vector<Map> replies = Client(peer->Port(), Claims(), true, 2);
    peer->WaitForConnections(1);
    // Cleared again so later tests do not inherit this whitelist.
    kwfw_reset_config_state_for_test();
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ("You are not allowed to connect. Bye-bye.", replies[0]["error"]);
    EXPECT_NE(std::string::npos, replies[1]["error"].find("Connection from ")) << replies[1]["error"];
    EXPECT_NE(std::string::npos, end->error.find("Connection from ")) << end->error;
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, end->state);
}

// Each case runs in a test of its own: the firewall client keeps what it learned of the
// management server for the rest of the process.
class StagedTest : public ServerTlsTest {
protected:
    // The registry names the management server "hq1" under "NS-GUID"; the client claims name and
    // guid, and is denied only when the guid matches but the name differs, ignoring case.
    void Run(const char* name, const char* guid, bool denied)
    {
        auto end = std::make_shared<ServerEnd>();
        // Set once the client is connected: the client's own connect would take the
        // management server into account.
        std::unique_ptr<SessionPeer> peer = Replier(end, [](CKwNetwork&) {
            // Set only now, inside the accepting session, because setting them before the client
            // connects would change the client's own connect.
            SetString("NexServe", "sNSGUID", "NS-GUID");
            SetString("NexServe", "sNSCLIENTNAME", "hq1");
        });
        Map params = Claims();
        params["ns_cname"] = name;
        params["ns_guid"] = guid;
        std::vector<Map> replies = Client(peer->Port(), params, true, 1);
        peer->WaitForConnections(1);
        ASSERT_EQ(1u, replies.size());
        if (!denied) {
            EXPECT_EQ("", end->error);
            return;
        }
        EXPECT_NE(std::string::npos, end->error.find("Denying connection from a staged NS (")) << end->error;
        // The message gives the registered name as stored and the certificate's name in upper
        // case.
        EXPECT_NE(std::string::npos, end->error.find("NS cname (hq1), NS cname from certificate (HQ2)")) << end->error;
        EXPECT_NE(std::string::npos, replies[0]["error"].find("Denying connection from a staged NS"));
    }
};

TEST_F(StagedTest, RegisteredNameInAnyCasePasses) { Run("HQ1", "NS-GUID", false); }
TEST_F(StagedTest, AnotherNameUnderTheRegisteredGuidIsDenied) { Run("HQ2", "NS-GUID", true); }
TEST_F(StagedTest, AnotherGuidPasses) { Run("HQ2", "OTHER", false); }

class UnsilenceTest : public ServerTlsTest {
protected:
    // Puts this machine in anti-chatter mode and marks the caller as the management server; a
    // non-empty nsGuid must undo the mode, an empty one must leave it.
    void Run(const std::string& nsGuid)
    {
        auto end = std::make_shared<ServerEnd>();
        // Set once the client is connected: a silenced process does not connect.
        std::unique_ptr<SessionPeer> peer = Replier(end, [nsGuid](CKwNetwork& session) {
            // Matches the certificate name "client1", so the caller counts as the management
            // server.
            session.m_nsClientName = "client1";
            SetString("NexServe", "sNSGUID", nsGuid);
            SetString("NexServe", "sNSHOSTNAME", "_Disabled_host1");
            SetNumber("Firewall", "nDISABLE_KWFWD", 1);
            SetNumber("Session", "nChatterFlag", 1);
        });
        std::vector<Map> replies = Client(peer->Port(), Claims(), true, 1);
        peer->WaitForConnections(1);
        EXPECT_EQ("", end->error);
        KWPlatformInfo info(0, 0);
        // Starts at 9 so that the value read back must come from the registry.
        unsigned long chatter = 9;
        unsigned long disabled = 9;
        std::string host;
        EXPECT_TRUE(info.getNumber("Session", "nChatterFlag", &chatter));
        EXPECT_TRUE(info.getNumber("Firewall", "nDISABLE_KWFWD", &disabled));
        EXPECT_TRUE(info.getString("NexServe", "sNSHOSTNAME", &host));
        const bool unsilenced = !nsGuid.empty();
        EXPECT_EQ(unsilenced ? 0u : 1u, chatter);
        EXPECT_EQ(unsilenced ? 0u : 1u, disabled);
        // Unsilencing clears both flags and strips the "_Disabled_" prefix from the host name.
        EXPECT_EQ(unsilenced ? "host1" : "_Disabled_host1", host);
    }
};

TEST_F(UnsilenceTest, CallFromTheManagementServerUnsilencesThisMachine) { Run("NS-GUID"); }
TEST_F(UnsilenceTest, NothingChangesWithoutAManagementServerGuid) { Run(""); }

TEST_F(ServerTlsTest, HandshakeTimeOutSetsTheFlagAndRecordsTheEvent)
{
    auto end = std::make_shared<ServerEnd>();
    // A one-unit timeout for ReplyAttach, against a client that connects but never starts its
    // handshake.
    std::unique_ptr<SessionPeer> peer = Replier(end, nullptr, 1);
    // A client that connects and then never starts its handshake.
    std::unique_ptr<CKwNetwork> client = Connected(peer->Port());
    peer->WaitForConnections(1);
    EXPECT_TRUE(end->timedOut) << end->error;
    EXPECT_NE(std::string::npos, end->error.find("Couldn't perform SSL authentication on client")) << end->error;
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, end->state);
    // Compares with what the container stores for the id rather than with the raw number, so any
    // mapping done in SetLastEvMsgContainer is matched.
    KwLastMsgContainer expected;
    expected.SetLastEvMsgContainer(0x09000062, "ss", "host", "text");
    EXPECT_EQ(expected.eventMessageId, end->lastEvent);
}

}  // namespace server_tls_test

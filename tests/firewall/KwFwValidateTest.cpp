// The firewall's word on accepted peers (validatePeer over fixture configurations, the own
// identity from a remote address in a network of the test's own) and on VPN routing (checkVPN).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FirewallConfigTestUtil.h"
#include "FirewallListenFixture.h"
#include "common/IsolatedChild.h"
#include "firewall/KwFwClient.h"
#include "net/JySocket.h"

namespace kw_fw_validate_test {

// A connection over loopback (or from and to address): the accepted end as a CJySocket, the
// listening port, and the descriptors closed at the end.
struct Accepted {
    // The listener binds to port 0 so the kernel picks a port, which getsockname reports. On any
    // failure the constructor returns early and leaves accepted unattached, which the tests detect
    // through a negative descriptor.
    explicit Accepted(const char* address = "127.0.0.1")
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, address, &in.sin_addr);
        socklen_t length = sizeof in;
        if (bind(listener, reinterpret_cast<sockaddr*>(&in), length) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length) != 0)
            return;
        port = ntohs(in.sin_port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, address, &from.sin_addr);
        if (bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            connect(client, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
            return;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0)
            accepted.AttachConnectedSocket(fd);
    }
    // Closes each descriptor that was opened; members left at -1 are skipped.
    ~Accepted()
    {
        if (accepted.GetDescriptor() >= 0)
            close(accepted.GetDescriptor());
        for (int fd : {client, listener}) {
            if (fd >= 0)
                close(fd);
        }
    }
    int listener = -1;
    int client = -1;
    int port = 0;
    CJySocket accepted;
};

class ValidateTest : public FirewallListenTest {
protected:
    // These entries name this machine, give it and a second machine their GUIDs, and give the
    // management server its GUID; the own-GUID, instance-client and management-server cases depend
    // on them.
    void SetUp() override
    {
        FirewallListenTest::SetUp();
        put("Orvanta/Instance001", "sPhysicalNodeName", "mymachine");
        put("Orvanta/Instance001/Machines/mymachine", "sGUID", "OWN-GUID");
        put("Orvanta/Instance001/Machines/vm1", "sGUID", "VM-GUID");
        put("Orvanta/Instance001/NexServe", "sNSGUID", "NS-GUID");
    }
    // Removes the instance's firewall configuration directory: no configuration at all.
    void NoConfigDir()
    {
        KwRegKey key(true);
        key.open("Orvanta/Instance001/Base", false);
        key.delValue("dBASEHOME");
        kwfw_reset_dirs_for_test();
        kwfw_reset_config_state_for_test();
    }
    // Replaces every occurrence of mark, for example "ports=1,{P}-{Q}" with {P} as "40000" becomes
    // "ports=1,40000-{Q}".
    static std::string Replace(std::string text, const std::string& mark, const std::string& value)
    {
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
        return text;
    }
};

TEST_F(ValidateTest, PeersAgainstFixtureConfigurations)
{
    // A null config is the sentinel compared by pointer below, selecting the no-directory path.
    const char* const kNone = nullptr;  // no configuration directory
    const std::string denied = " is being denied due to matching neither configured nor implicit whitelist";
    struct Case {
        const char* name;
        const char* config;  // {P} stands for the accepted connection's local port, {Q} for P + 1
        const char* guid;
        const char* expected;  // {P} as above; "" admits
    };
    // Across the cases, the blacklist wins over the whitelist, the access tables compare GUIDs
    // case-sensitively while whitelist-mode routes match in any case, and the VM,
    // management-server and own GUIDs pass without being listed.
    const std::vector<Case> cases = {
        {"no configuration admits every GUID", kNone, "ANYONE", ""},
        {"no GUID", kNone, nullptr, "Unable to verify: Must provided a valid GUID."},
        {"no [whitelist]: the implicit rule admits", "[general]\nproxy=0\n", "ANYONE", ""},
        {"no [whitelist], blacklisted", "[blacklist]\nacl clnt=BAD ports={P}\n", "BAD",
         "Connection from BAD to {P} is blacklisted"},
        {"listed with 0-0: every port", "[whitelist]\nacl clnt=PEER ports=0\n", "PEER", ""},
        {"listed on the port", "[whitelist]\nacl clnt=PEER ports=1,{P}-{Q}\n", "PEER", ""},
        {"listed on another port only", "[whitelist]\nacl clnt=PEER ports={Q}\n", "PEER",
         "Connection from PEER to {P}@DENIED"},
        {"not listed and no \"*\"", "[whitelist]\nacl clnt=PEER ports=0\n", "OTHER",
         "Connection from OTHER to {P}@DENIED"},
        {"\"*\" on the port", "[whitelist]\nacl clnt=PEER ports={Q}\nacl clnt=* ports={P}\n", "OTHER", ""},
        {"\"@svcports@\" lets every port through", "[whitelist]\nacl clnt=PEER ports=@svcports@\n", "PEER", ""},
        {"the blacklist beats the whitelist", "[whitelist]\nacl clnt=PEER ports=0\n[blacklist]\nacl clnt=PEER ports={P}\n",
         "PEER", "Connection from PEER to {P} is blacklisted"},
        {"the access tables compare GUIDs case-sensitively", "[whitelist]\nacl clnt=peer ports=0\n", "PEER",
         "Connection from PEER to {P}@DENIED"},
        {"whitelist mode: a route to the peer, its GUID in any case",
         "[incoming]\nwhitelist_mode=1\n[outgoing]\nme far remote_guid=peer-guid type=ondemand kwfwd=127.0.0.1:8403\n",
         "PEER-GUID", ""},
        {"whitelist mode: no route to the peer",
         "[incoming]\nwhitelist_mode=1\n[outgoing]\nme far remote_guid=peer-guid type=ondemand kwfwd=127.0.0.1:8403\n",
         "NOBODY", "Connection is not allowed due to global whitelist mode and no routes going to NOBODY"},
        {"this instance's clients pass", "[whitelist]\nacl clnt=PEER ports=0\n[incoming]\nwhitelist_mode=1\n", "VM-GUID",
         ""},
        {"the management server passes", "[whitelist]\nacl clnt=PEER ports=0\n", "NS-GUID", ""},
        {"the own GUID from this machine goes on", "[whitelist]\nacl clnt=PEER ports=0\n", "OWN-GUID", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case makes a new connection, so {P} and {Q} differ from case to case.
        Accepted connection;
        ASSERT_GE(connection.accepted.GetDescriptor(), 0);
        const std::string port = std::to_string(connection.port);
        const std::string next = std::to_string(connection.port + 1);
        if (c.config == kNone) {
            NoConfigDir();
        } else {
            // An earlier no-configuration case deletes dBASEHOME, so each configured case restores
            // it to the fixture folder and resets the cached directories before writing the file.
            put("Orvanta/Instance001/Base", "dBASEHOME", folder.path().c_str());
            kwfw_reset_dirs_for_test();
            WriteConfig(Replace(Replace(c.config, "{P}", port), "{Q}", next));
        }
        const KwFwError result = KwFwClient::validatePeer(c.guid, connection.accepted);
        // The expected text goes through the same substitution, and "@DENIED" expands to the
        // shared denial suffix.
        const std::string expected = Replace(Replace(c.expected, "{P}", port), "@DENIED", denied);
        EXPECT_EQ(result.text, expected);
        // An admitted peer comes back as code 0 with empty text; every refusal here is -1 with a
        // message.
        EXPECT_EQ(result.code, expected.empty() ? 0 : -1);
    }
}

TEST_F(ValidateTest, SocketsThatCannotBeJudged)
{
    // This configuration would refuse "OTHER", so a pass for the UNIX-domain peer shows that the
    // check never reaches it.
    WriteConfig("[whitelist]\nacl clnt=PEER ports=0\n");
    // A UNIX-domain peer passes before any configuration is consulted.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CJySocket local;
    local.AttachConnectedSocket(pair[0]);
    const KwFwError unixPeer = KwFwClient::validatePeer("OTHER", local);
    EXPECT_EQ(unixPeer.code, 0);
    EXPECT_EQ(unixPeer.text, "");
    close(pair[0]);
    close(pair[1]);

    // A CJySocket with no attached descriptor is refused with -1 and the connected-socket message.
    CJySocket none;
    const KwFwError unconnected = KwFwClient::validatePeer("PEER", none);
    EXPECT_EQ(unconnected.code, -1);
    EXPECT_EQ(unconnected.text, "Unable to verify: Must provided a valid connected socket.");

    // A descriptor that is no socket: the local address cannot be read.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    CJySocket notSocket;
    notSocket.AttachConnectedSocket(pipeEnds[0]);
    const KwFwError unreadable = KwFwClient::validatePeer("PEER", notSocket);
    EXPECT_NE(unreadable.code, 0);
    EXPECT_NE(unreadable.code, -1);
    EXPECT_NE(unreadable.text.find("Couldn't query socket's local port"), std::string::npos) << unreadable.text;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// This machine's own GUID from an address that is not this machine's: the peer connected from an
// interface address that is gone by the time it is judged.
TEST_F(ValidateTest, TheOwnGUIDFromAnotherAddressIsRefused)
{
    KW_CASE_IN_FRESH_PROCESS();
    WriteConfig("[general]\nproxy=0\n");
    const IsolatedResult result = RunIsolated(
        CLONE_NEWNET,
        [] {
            for (const char* command : {"ip link set lo up", "ip tuntap add dev tap0 mode tap",
                                        "ip addr add 10.9.9.1/24 dev tap0", "ip link set tap0 up"}) {
                const std::string refused = RunCommand(command);
                if (!refused.empty())
                    return refused;
            }
            return std::string();
        },
        [] {
            Accepted connection("10.9.9.1");
            if (connection.accepted.GetDescriptor() < 0)
                return std::string("no connection");
            const std::string removed = RunCommand("ip addr del 10.9.9.1/24 dev tap0");
            if (!removed.empty())
                return removed;
            const KwFwError own = KwFwClient::validatePeer("OWN-GUID", connection.accepted);
            const KwFwError other = KwFwClient::validatePeer("VM-GUID", connection.accepted);
            // Both verdicts are joined with "|" into one string for a single comparison: the own
            // GUID is refused with -1, while VM-GUID is admitted with 0 and empty text.
            return std::to_string(own.code) + "|" + own.text + "|" + std::to_string(other.code) + "|" + other.text;
        });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_EQ(result.output, "-1|Connection is not allowed due to peer 10.9.9.1 using my keys and certificates|0|");
}

class VpnTest : public ValidateTest {
protected:
    // The router named by the log's verdict, "direct", or "" when there is none.
    std::string Verdict()
    {
        // The last matching line wins; 21 is the length of "should be routed via ", so the
        // substring is the router name.
        std::string verdict;
        for (const CapturedLine& line : log.Lines()) {
            const std::string& text = line.text;
            const size_t via = text.find("should be routed via ");
            if (via != std::string::npos)
                verdict = text.substr(via + 21);
            else if (text.find("should be made directly") != std::string::npos)
                verdict = "direct";
        }
        return verdict;
    }
    CapturingDebugLog log{10};
};

TEST_F(VpnTest, TheFirstMatchingRuleInFileOrderDecides)
{
    struct Case {
        const char* name;
        const char* config;
        const char* host;
        bool vpn;
        const char* verdict;
    };
    // The first case shows that pattern matching ignores case (LOCAL* matches localhost). A rule
    // with via=direct that matches first stops the search before the "*" rule, and checkVPN
    // returns true only when a router is chosen.
    const std::vector<Case> cases = {
        {"a pattern rule before a resolvable rule",
         "[vpnclient]\nroute pattern=LOCAL* via=ROUTER-A\nroute resolvable=1 via=ROUTER-B\n", "localhost", true,
         "ROUTER-A"},
        {"a resolvable rule before a pattern rule",
         "[vpnclient]\nroute resolvable=1 via=ROUTER-B\nroute pattern=local* via=ROUTER-A\n", "localhost", true,
         "ROUTER-B"},
        {"a matching rule without a router", "[vpnclient]\nroute pattern=*.example via=direct\nroute pattern=* via=R\n",
         "host.example", false, "direct"},
        {"no rule matches", "[vpnclient]\nroute pattern=*.example via=R\n", "other.host", false, "direct"},
        {"no rules", "[general]\nproxy=0\n", "host.example", false, "direct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(c.config);
        EXPECT_EQ(KwFwClient::checkVPN(c.host), c.vpn);
        EXPECT_EQ(Verdict(), c.verdict);
    }
    // A null or empty host returns false and logs the error line once per call, so two lines are
    // expected.
    EXPECT_FALSE(KwFwClient::checkVPN(""));
    EXPECT_FALSE(KwFwClient::checkVPN(nullptr));
    int empty = 0;
    for (const CapturedLine& line : log.Lines())
        empty += line.text == "ERROR: KwFwClient::checkVPN(): NULL or empty destination hostname" ? 1 : 0;
    EXPECT_EQ(empty, 2);
}

}  // namespace kw_fw_validate_test

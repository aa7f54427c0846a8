// VPN connections against the tunnel-daemon test peer and a loopback echo server: which rules
// send a host through a router, the request the daemon gets, its answers, retries on the same
// connection, non-blocking sockets and a daemon that never completes the connect; and the list of
// routers the rules name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "FirewallEchoListener.h"
#include "FirewallPeerFixture.h"
#include "common/HighDescriptors.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwUtils.h"

namespace kw_fw_vpn_test {

bool NonBlocking(int fd)
{
    // Reads the descriptor's status flags and tests O_NONBLOCK.
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// An IPv4 socket of the test's own, closed at the end of the scope.
struct Socket {
    explicit Socket(bool nonBlocking = false) : fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        // The flag is set right after creation, before any connect.
        if (nonBlocking)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~Socket() { close(fd); }
    int fd;
};

class KwFwVpnTest : public FirewallPeerTest {
protected:
    // FwConfig.txt with text (none when null), read afresh by the next operation.
    void configure(const char* text)
    {
        // The reset makes the next operation read the configuration again; unlink removes an
        // earlier file, so a null text leaves no configuration at all.
        kwfw_reset_config_state_for_test();
        const std::string path = folder / "FwConfig.txt";
        unlink(path.c_str());
        if (text != nullptr)
            std::ofstream(path) << text;
    }
    // The UUID of a recorded "CLNT_ASSIGN_UUID({...})".
    static std::string Uuid(const std::string& text)
    {
        const std::string head = "CLNT_ASSIGN_UUID(";
        // rfind with position 0 tests for the prefix; 38 characters are a 36-character UUID and
        // its two braces.
        return text.rfind(head, 0) == 0 ? text.substr(head.size(), 38) : "(not a UUID assignment: " + text + ")";
    }
    // The record without the connections' ends, which come when the peer notices them.
    std::vector<std::string> commands() const
    {
        // "CLOSED" entries are dropped because the peer records them whenever it notices a
        // connection ending, so their position varies.
        std::vector<std::string> found;
        for (const std::string& text : texts()) {
            if (text != "CLOSED")
                found.push_back(text);
        }
        return found;
    }
    KwFwError connect(int fd, const char* host, int port, bool first = true, int timeout = 120)
    {
        // Each call uses a new client with the given timeout; first set to false asks again on a
        // connection that already exchanged with the daemon.
        KwFwClient client;
        client.timeout = timeout;
        return client.connectVPN(fd, host, port, "t0k-secret", first);
    }

    EchoListener target;
};

TEST_F(KwFwVpnTest, ArgumentsAreCheckedFirst)
{
    Socket s;
    const struct {
        int fd;
        const char* host;
        int port;
        // A descriptor of 0 is refused just like -1, and each check returns EINVAL.
        const char* text;
    } cases[] = {
        {0, "127.0.0.1", 80, "Invalid socket"},
        {-1, nullptr, 0, "Invalid socket"},
        {s.fd, nullptr, 80, "NULL or empty destination hostname"},
        {s.fd, "", 80, "NULL or empty destination hostname"},
        {s.fd, "127.0.0.1", 0, "Invalid destination port"},
        {s.fd, "127.0.0.1", -5, "Invalid destination port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const KwFwError result = connect(c.fd, c.host, c.port);
        EXPECT_EQ(result.code, EINVAL);
        EXPECT_EQ(result.text, c.text);
    }
    // The argument checks fail before connectVPN writes any log line.
    EXPECT_FALSE(logged("KwFwClient::connectVPN"));
}

TEST_F(KwFwVpnTest, HostsWithoutARouterAreConnectedDirectly)
{
    ASSERT_TRUE(target.ok);
    const struct {
        const char* name;
        const char* config;
        const char* line; // expected in the log, null for none
        bool noRuleLine;  // "Didn't match a single rule" is written
    } cases[] = {
        {"no configuration", nullptr, nullptr, false},
        {"no [vpnclient] rules", "[general]\n", nullptr, true},
        {"a rule for other hosts", "[vpnclient]\nroute pattern=*.example via=R1\n", nullptr, true},
        {"a matching rule without router", "[vpnclient]\nroute pattern=127.0.* via=direct\nroute pattern=* via=R1\n",
         "KwFwClient::connectVPN(): Matched \"127.0.*\" pattern rule", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.config);
        // Log checks in this case start at this index, so they see only this case's lines.
        const size_t from = log.Lines().size();
        Socket s;
        const KwFwError result = connect(s.fd, "127.0.0.1", target.port);
        ASSERT_EQ(result.code, 0) << result.text;
        EXPECT_EQ(RoundTrip(s.fd, "direct"), "direct");
        const std::string port = std::to_string(target.port);
        EXPECT_TRUE(
            logged("KwFwClient::connectVPN(): Connecting to 127.0.0.1:" + port + " (127.0.0.1) directly", from));
        EXPECT_TRUE(logged("KwFwClient::connectVPN(): Successfully connected to 127.0.0.1:" + port, from));
        EXPECT_TRUE(logged("KwFwClient::connectVPN(): Timeout in 120 secs", from));
        // "Didn't match a single rule" appears only when a configuration exists and no rule
        // matched; it is absent with no configuration and when a rule matched.
        EXPECT_EQ(logged("KwFwClient::connectVPN(): Didn't match a single rule", from), c.noRuleLine);
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(c.line, from));
        }
    }

    // A direct connect that is refused.
    EchoListener refusing(AF_INET, nullptr, -1);
    Socket s;
    // A refused direct connect returns ECONNREFUSED, and its text is also logged after the method
    // prefix.
    const KwFwError refused = connect(s.fd, "127.0.0.1", refusing.port);
    EXPECT_EQ(refused.code, ECONNREFUSED);
    EXPECT_EQ(refused.text, "Couldn't connect to 127.0.0.1:" + std::to_string(refusing.port));
    EXPECT_TRUE(logged("KwFwClient::connectVPN(): " + refused.text));
}

TEST_F(KwFwVpnTest, ARouterCarriesTheConnectionThroughTheDaemon)
{
    ASSERT_TRUE(target.ok);
    start({"--vpn-reply", "relay"});
    const std::string port = std::to_string(target.port);
    const struct {
        const char* config;
        const char* host;
        const char* router;
        const char* line;
    } cases[] = {
        {"[vpnclient]\nroute pattern=*.example via=OTHER\nroute pattern=127.0.0.* via={ROUTER-1}\n", "127.0.0.1",
         "{ROUTER-1}", "Matched \"127.0.0.*\" pattern rule"},
        {"[vpnclient]\nroute resolvable=1 via={ROUTER-2}\n", "localhost", "{ROUTER-2}", "Matched \"is resolvable\" rule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.router);
        configure(c.config);
        // The count before the call lets each case check only its own three commands: HELLO(20), a
        // UUID assignment, and the request carrying router, token, host and port.
        const size_t before = commands().size();
        Socket s;
        const KwFwError result = connect(s.fd, c.host, target.port);
        ASSERT_EQ(result.code, 0) << result.text;
        EXPECT_EQ(RoundTrip(s.fd, "through the router"), "through the router");
        // A connect that completed at once leaves the socket as it was.
        EXPECT_FALSE(NonBlocking(s.fd));
        const std::vector<std::string> seen = commands();
        ASSERT_EQ(seen.size(), before + 3);
        EXPECT_EQ(seen[before], "HELLO(20)");
        EXPECT_EQ(Uuid(seen[before + 1]).size(), 38u);
        EXPECT_EQ(seen[before + 2],
                  "CLNT_CONNECT_VPN(" + std::string(c.router) + ", t0k-secret, " + c.host + ", " + port + ")");
        EXPECT_TRUE(logged(std::string("KwFwClient::connectVPN(): ") + c.line));
        EXPECT_TRUE(logged("KwFwClient::connectVPN(): Using VPN Router " + std::string(c.router) + " to connect to " +
                           c.host + ":" + port));
        EXPECT_TRUE(logged("KwFwClient::connectVPN(): Connected to " + std::string(c.host) + ":" + port + " via " +
                           c.router + ", token ********"));
        // connectVPN writes no "should be routed via" line, which is the form the VpnTest cases
        // read.
        EXPECT_FALSE(logged("should be routed via"));
    }
    // The peer's record has the token; no line of the log does.
    EXPECT_FALSE(logged("t0k-secret"));
    // The peer's record holds the real token, while the logged copy of the request shows it
    // masked.
    EXPECT_TRUE(logged("=> CLNT_CONNECT_VPN({ROUTER-2}, ********, localhost, " + port + ")"));
}

TEST_F(KwFwVpnTest, TheDaemonsRefusals)
{
    configure("[vpnclient]\nroute pattern=* via=R\n");
    const struct {
        const char* name;
        std::vector<std::string> options;
        int code;
        std::string text;
        std::string line;
    } cases[] = {
        {"invalid token", {"--vpn-reply", "failed=90:token expired"}, -2, "token expired",
         "VPN connection failed: KWFW_VPN_INVALID_TOKEN"},
        {"unauthorized", {"--vpn-reply", "failed=91:not yours"}, -1, "not yours",
         "VPN connection failed: KWFW_VPN_UNAUTHORIZED"},
        {"other error", {"--vpn-reply", "failed=13:router refused"}, EACCES, "router refused",
         "VPN connection failed: router refused"},
        {"unexpected answer", {"--vpn-reply", "relay", "--wrong-code", "1"}, -1,
         "Did not get expected CLNT_FAILED or CLNT_SUCCESS command from daemon",
         "KwFwClient::connectVPN(): Did not get expected CLNT_FAILED or CLNT_SUCCESS command from daemon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.options);
        Socket s;
        const KwFwError result = connect(s.fd, "127.0.0.1", 9);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.text, c.text);
        EXPECT_TRUE(logged(c.line));
    }

    // A daemon that refuses the connection.
    EchoListener refusing(AF_INET, nullptr, -1);
    // Pointing the registered daemon port at a refusing listener makes the daemon connect fail;
    // the text then names only the host.
    put("Orvanta/Instance001/Runtime", "nKWFWD_CLIENT_PORT4", std::to_string(refusing.port).c_str());
    Socket s;
    const KwFwError result = connect(s.fd, "127.0.0.1", 9);
    EXPECT_EQ(result.code, ECONNREFUSED);
    EXPECT_EQ(result.text, "Couldn't connect to 127.0.0.1");
}

TEST_F(KwFwVpnTest, ARetryAsksAgainOnTheSameConnection)
{
    ASSERT_TRUE(target.ok);
    configure("[vpnclient]\nroute pattern=127.0.0.1 via=R\n");
    // The daemon answers first with a refusal, then with relay. The retry sends no second HELLO
    // but assigns a new UUID, so five commands are recorded.
    start({"--vpn-reply", "failed=90:token expired", "--vpn-reply", "relay"});
    Socket s;
    EXPECT_EQ(connect(s.fd, "127.0.0.1", target.port).code, -2);
    const KwFwError retried = connect(s.fd, "127.0.0.1", target.port, false);
    ASSERT_EQ(retried.code, 0) << retried.text;
    EXPECT_EQ(RoundTrip(s.fd, "second time"), "second time");
    const std::string request = "CLNT_CONNECT_VPN(R, t0k-secret, 127.0.0.1, " + std::to_string(target.port) + ")";
    const std::vector<std::string> seen = commands();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "HELLO(20)");
    EXPECT_EQ(seen[2], request);
    EXPECT_EQ(seen[4], request);
    EXPECT_NE(Uuid(seen[1]), Uuid(seen[3]));
    EXPECT_EQ(Uuid(seen[3]).size(), 38u);
    EXPECT_TRUE(logged("KwFwClient::connectVPN(): Retrying connection to 127.0.0.1:" + std::to_string(target.port)));
}

TEST_F(KwFwVpnTest, ANonBlockingSocketWaitsForTheDaemonAndStaysNonBlocking)
{
    ASSERT_TRUE(target.ok);
    configure("[vpnclient]\nroute pattern=* via=R\n");
    start({"--vpn-reply", "relay"});
    Socket s(true);
    const KwFwError result = connect(s.fd, "127.0.0.1", target.port);
    ASSERT_EQ(result.code, 0) << result.text;
    // After a successful relayed connect, a socket that was non-blocking is non-blocking again.
    EXPECT_TRUE(NonBlocking(s.fd));
    EXPECT_EQ(RoundTrip(s.fd, "later"), "later");

    // A refusal leaves the socket as the exchange had it: blocking.
    start({"--vpn-reply", "failed=91:no"});
    Socket refused(true);
    EXPECT_EQ(connect(refused.fd, "127.0.0.1", target.port).code, -1);
    // After a refusal the non-blocking flag is not restored.
    EXPECT_FALSE(NonBlocking(refused.fd));
}

// The caller's socket may lie beyond the 8,192 descriptors of a descriptor set: the wait for the
// connect to the daemon and the conversation with it take it all the same.
TEST_F(KwFwVpnTest, ASocketOnAHighDescriptorIsCarried)
{
    kwtest::HighDescriptors high;
    // The test is skipped when the process cannot place a descriptor that high.
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    ASSERT_TRUE(target.ok);
    configure("[vpnclient]\nroute pattern=* via=R\n");
    start({"--vpn-reply", "relay"});
    Socket s(true);
    // MoveUp puts the socket on a descriptor at or above kHighDescriptor, which the assertion
    // checks.
    s.fd = high.MoveUp(s.fd);
    ASSERT_GE(s.fd, kwtest::kHighDescriptor);
    const KwFwError result = connect(s.fd, "127.0.0.1", target.port);
    ASSERT_EQ(result.code, 0) << result.text;
    EXPECT_EQ(RoundTrip(s.fd, "later"), "later");
}

TEST_F(KwFwVpnTest, ADaemonThatNeverCompletesTheConnectTimesOut)
{
    configure("[vpnclient]\nroute pattern=* via=R\n");
    // A listener whose queue is full drops further connection requests: their connects stay
    // under way.
    Socket daemon;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(daemon.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog of 0 and three non-blocking fillers fill the listener's queue. The registered
    // daemon port then points at it, so connectVPN's connect never completes within its 2-second
    // timeout.
    ASSERT_EQ(listen(daemon.fd, 0), 0);
    ASSERT_EQ(getsockname(daemon.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<std::unique_ptr<Socket>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.emplace_back(new Socket(true));
        ::connect(fillers.back()->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    put("Orvanta/Instance001/Runtime", "nKWFWD_CLIENT_PORT4", std::to_string(ntohs(address.sin_port)).c_str());
    Socket s(true);
    const KwFwError result = connect(s.fd, "127.0.0.1", 9, true, 2);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, "Connect to KWFWD has timed out");
    EXPECT_TRUE(logged("KwFwClient::connectVPN(): Connect to KWFWD has timed out"));
}

TEST_F(KwFwVpnTest, Routers)
{
    // "stale" is seeded to show that getVpnRouters empties the list first; with no configuration
    // it returns 0 and an empty list.
    std::list<std::string> routers{"stale"};
    configure(nullptr);
    EXPECT_EQ(KwFwClient::getVpnRouters(routers).code, 0);
    EXPECT_TRUE(routers.empty());

    configure("[vpnclient]\nroute pattern=a* via=R-b\nroute pattern=b* via=R-B\nroute pattern=c* via=R-b\n"
              "route pattern=d* via=direct\n");
    EXPECT_EQ(KwFwClient::getVpnRouters(routers).code, 0);
    // The two "R-b" rules give one entry, the "direct" rule gives none, and the result is not in
    // rule order: "R-B" comes before "R-b".
    EXPECT_EQ(routers, (std::list<std::string>{"R-B", "R-b"}));
    EXPECT_TRUE(logged("KwFwClient::getVpnRouters(): Retrieving the list of VPN router GUIDs"));
    EXPECT_TRUE(logged("KwFwClient::getVpnRouters(): Found 2 distinct VPN routers"));
}

}  // namespace kw_fw_vpn_test

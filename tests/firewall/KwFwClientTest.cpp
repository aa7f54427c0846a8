// The routing of outgoing connections against an echo listener and the tunnel-daemon test peer
// over loopback: which way each combination of switches, routes and classes takes, the checks of
// the destination, the local-client step, the daemon's answers, the relay through the daemon and
// the plain-function entry; and the early-stopping route walks against full walks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FirewallEchoListener.h"
#include "FirewallRegistryFixture.h"
#include "common/CapturingDebugLog.h"
#include "common/KwfwdPeer.h"
#include "firewall/KwFwAsync.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwCommand.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwRouting.h"
#include "firewall/KwFwUtils.h"
#include "net/JySocket.h"

namespace kw_fw_client_test {

using kwtest::KwfwdPeer;

// Replaces every occurrence of mark in text with value, searching again from where the last
// replacement began. The routing table fills its marks this way: with listener ports 40001 and
// 40002, "portmap={P}:{Q}" becomes "portmap=40001:40002".
std::string Replace(std::string text, const std::string& mark, const std::string& value)
{
    for (std::string::size_type at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, mark.size(), value);
    return text;
}

// Fixture whose helpers are used together by the tests: set registry values and switches, write
// FwConfig.txt, start a tunnel-daemon peer per reply string and publish its ports, then read back
// the connect requests the peer recorded and search the captured debug log.
class KwFwClientTest : public FirewallInstanceTest {
protected:
    void TearDown() override
    {
        // StandaloneEnvironmentNamesTheDaemon sets these variables, and the process environment
        // outlives the test. Unsetting them here keeps a later test from finding the daemon
        // through them instead of the registry.
        for (const char* name : {"KWFW_SA_CLIENT_PORT4", "KWFW_SA_CLIENT_PORT6", "KWFW_SA_FWCONFIG_TXT"})
            unsetenv(name);
        FirewallInstanceTest::TearDown();
    }

    // Sets a value of the instance's key (relative to "Orvanta/Instance001"), or removes it when
    // value is null.
    void setValue(const std::string& key, const char* name, const char* value)
    {
        // An empty key writes to the instance key itself. For example, setValue("",
        // "sBindToInterface", ...) addresses "Orvanta/Instance001".
        const std::string path = "Orvanta/Instance001" + (key.empty() ? std::string() : "/" + key);
        if (value != nullptr) {
            put(path, name, value);
            return;
        }
        // A null value deletes the registry value rather than writing an empty one, so the code
        // under test sees the switch or setting as absent. The cases marked kNone depend on this.
        KwRegKey handle(true);
        handle.open(path.c_str(), false);
        handle.delValue(name);
    }
    // Both tunnel switches at once; a null for either removes that switch.
    void switches(const char* force, const char* automatic)
    {
        setValue("Firewall", "nCLNT_FORCE_TUNNEL", force);
        setValue("Firewall", "nCLNT_AUTO_TUNNEL", automatic);
    }
    // Publishes the daemon's client ports as the daemon would.
    void publish(int port4, int port6)
    {
        // The daemon's ports go under "Runtime". The standalone test writes -1 here to hide a
        // running peer from the registry.
        setValue("Runtime", "nKWFWD_CLIENT_PORT4", std::to_string(port4).c_str());
        setValue("Runtime", "nKWFWD_CLIENT_PORT6", std::to_string(port6).c_str());
    }
    // Replaces FwConfig.txt (no file for an empty text) and forgets the configuration read so
    // far, so that the next connect reads it.
    void configure(const std::string& text)
    {
        // The cached configuration is forgotten before the file changes. Without this step the
        // next connect would keep the routes of an earlier case.
        kwfw_reset_config_state_for_test();
        const std::string path = folder / "FwConfig.txt";
        // The old file is removed first, so an empty text leaves no file at all. A failing unlink
        // when no file exists is ignored.
        unlink(path.c_str());
        if (!text.empty())
            std::ofstream(path, std::ios::binary) << text;
    }
    // A peer started with the reply (and further options) and a record file of its own, its ports
    // published.
    KwfwdPeer& peer(const std::string& reply, const std::vector<std::string>& more = {})
    {
        // One peer per distinct reply string, kept for the whole test. A second call with the same
        // reply reuses the running peer and its record file.
        std::unique_ptr<KwfwdPeer>& slot = peers[reply];
        if (!slot) {
            // The map slot already exists at this point, so the first peer writes record1.txt, the
            // second record2.txt, and so on.
            const std::string record = folder / ("record" + std::to_string(peers.size()) + ".txt");
            records[reply] = record;
            // Caller-supplied options such as --cfg-time come after the fixed ones.
            std::vector<std::string> options{"--record", record, "--connect-reply", reply};
            options.insert(options.end(), more.begin(), more.end());
            slot.reset(new KwfwdPeer(options));
        }
        // Published on every call, reuse included, because another reply's peer may have been
        // published since.
        publish(slot->port4(), slot->port6());
        return *slot;
    }
    // The CLNT_CONNECT requests the peer of reply recorded, decoded.
    std::vector<std::string> requests(const std::string& reply)
    {
        // Each record line is the body in hexadecimal, a tab, then the rendering. Only
        // CLNT_CONNECT lines are kept, each with " from " and the local client name decoded from
        // its body.
        std::vector<std::string> found;
        std::ifstream in(records[reply]);
        for (std::string line; std::getline(in, line);) {
            const std::string rendering = line.substr(line.find('\t') + 1);
            // rfind at position 0 tests whether the rendering starts with the prefix; it never
            // searches past the start.
            if (rendering.rfind("CLNT_CONNECT(", 0) == 0)
                found.push_back(rendering + " from " + localName(line.substr(0, line.find('\t'))));
        }
        return found;
    }
    // The local client name of a recorded CLNT_CONNECT body (hexadecimal).
    static std::string localName(const std::string& hex)
    {
        std::vector<unsigned char> body;
        // Two hex digits per byte; a lone final digit is dropped by the i + 1 bound.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            body.push_back(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        KwFwCommand command{};
        std::vector<char> list(256);
        int listSize = static_cast<int>(list.size());
        // The decoder's result is not checked. A body that fails to decode leaves loc_cname null,
        // which shows as "(null)".
        kwfw_decode_cmd_ebml(body.data(), static_cast<int>(body.size()), &command, list.data(), &listSize);
        return command.clnt_connect.loc_cname ? command.clnt_connect.loc_cname : "(null)";
    }
    // True when any captured line contains text anywhere in it, not only as a whole line.
    bool logged(const std::string& text)
    {
        for (const CapturedLine& line : log.Lines()) {
            if (line.text.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Captures the debug log for the whole test, so the logged() checks see every line written
    // since SetUp.
    CapturingDebugLog log{10};
    // Owns every started peer until the test ends; records maps each reply string to that peer's
    // record file.
    std::map<std::string, std::unique_ptr<KwfwdPeer>> peers;
    std::map<std::string, std::string> records;
};

// Each case sets the switches and routes, connects to either the live or the refusing listener,
// then checks the method the client reports, any proxy name, and whether exactly one request
// reached the daemon. Where the case expects it, a round trip checks that the socket really leads
// to the target.
TEST_F(KwFwClientTest, RoutingTable)
{
    EchoListener target;
    // A listener whose port refuses connections, so a direct try to it fails.
    EchoListener refusing(AF_INET, nullptr, -1);
    ASSERT_TRUE(target.ok && refusing.ok);
    const std::string P = std::to_string(target.port);
    const std::string Q = std::to_string(refusing.port);
    const char* kNone = nullptr;
    // A route from "me" to "dest" whose extraports list the refusing port Q and whose portmap
    // replaces Q with the live port P. A class 2 or 3 connect aimed at Q is therefore redirected
    // directly to P and reaches the target without the daemon.
    const std::string kPortRoute = "[outgoing]\nme dest type=ondemand kwfwd=127.0.0.1:8403 extraports={Q} portmap={P}:{Q}\n";

    struct Case {
        const char* name;
        const char* force;
        const char* automatic;
        std::string config;
        int connClass;
        bool bypass;
        bool live;          // the destination port answers directly (else it refuses)
        std::string reply;  // the peer's answer to the connect request
        // The method numbers the cases expect: 1 when only the direct way is taken, 2 when a
        // direct try comes first and succeeds, 4 through the daemon, 5 when the daemon's answer
        // names a proxy.
        int method;
        bool viaDaemon;
        bool reachesTarget; // the echo listener sees the connection (directly or relayed)
        std::string proxy;
    };
    // The "success" reply cases expect no round trip: the daemon answers the request but relays
    // nothing.
    const Case cases[] = {
        {"switches absent: the daemon", kNone, kNone, "", 0, false, true, "relay", 4, true, true, ""},
        {"switches absent, through a proxy", kNone, kNone, "", 0, false, true, "relay=proxyA", 5, true, true, "proxyA"},
        {"both switches 0, only a dip route: direct", "0", "0",
         "[outgoing]\nme dest type=dip local_iface=127.0.0.1 remote_iface=127.0.0.1\n", 0, false, true, "relay", 1,
         false, true, ""},
        {"force 0, auto absent, no route: direct first", "0", kNone, "", 0, false, true, "relay", 2, false, true, ""},
        {"force 0, auto absent, direct refused: then the daemon", "0", kNone, "", 0, false, false, "success", 4, true,
         false, ""},
        {"force 0, a route that is not dip: the daemon", "0", kNone,
         "[outgoing]\nme dest type=ondemand kwfwd=127.0.0.1:8403\n", 0, false, true, "relay", 4, true, true, ""},
        {"force 0, a bypassable route: direct first", "0", kNone,
         "[outgoing]\nme dest type=ondemand kwfwd=127.0.0.1:8403 bypassable=1\n", 0, false, true, "relay", 2, false,
         true, ""},
        {"switches absent, only fallback routes: direct first", kNone, kNone,
         "[outgoing]\nme dest type=ondemand kwfwd=127.0.0.1:8403 fallback=1\n", 0, false, true, "relay", 2, false,
         true, ""},
        {"bypass flag: direct", kNone, kNone, "", 0, true, true, "relay", 1, false, true, ""},
        {"class 2, both ports in extraports: direct after portmap", kNone, kNone, kPortRoute, 2, false, false,
         "success", 1, false, true, ""},
        {"class 3 checks ports too", kNone, kNone, kPortRoute, 3, false, false, "success", 1, false, true, ""},
        {"class 0 never checks ports", kNone, kNone, kPortRoute, 0, false, false, "success", 4, true, false, ""},
        {"class 1 never checks ports", kNone, kNone, kPortRoute, 1, false, false, "success", 4, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        switches(c.force, c.automatic);
        configure(Replace(Replace(c.config, "{P}", P), "{Q}", Q));
        // Starts or reuses the peer for this reply and publishes its ports, making it the daemon
        // of this case.
        peer(c.reply);
        // Peers are shared between cases, so the record can already hold earlier requests. Only
        // the growth from here counts.
        const size_t before = requests(c.reply).size();
        const size_t seen = target.peers().size();

        KwFwClient client;
        client.clientName = "me";
        client.connClass = c.connClass;
        client.timeout = 120;
        // Host, remote client name and port joined by '*'. The destination checks show that the
        // name and the host must both be present.
        const std::string mangled = "127.0.0.1*dest*8400";
        CJySocket socket =
            client.connect(mangled.c_str(), c.live ? target.port : refusing.port, -1, -1, -1, nullptr, nullptr, c.bypass);
        ASSERT_GE(socket.GetDescriptor(), 0) << client.errText;
        EXPECT_EQ(client.connMethod, c.method);
        EXPECT_EQ(client.proxyName, c.proxy);
        const std::vector<std::string> made = requests(c.reply);
        // A daemon case adds exactly one CLNT_CONNECT; a direct case adds none.
        EXPECT_EQ(made.size() - before, c.viaDaemon ? 1u : 0u);
        if (c.viaDaemon && made.size() > before) {
            // Class 1 renders both classes as "control"; the other classes used here render as
            // "auto". The port is the one asked for, before any remapping.
            const std::string expected = "CLNT_CONNECT(127.0.0.1*dest*8400, " +
                                         std::to_string(c.live ? target.port : refusing.port) + ", -1, " +
                                         (c.connClass == 1 ? "control, control" : "auto, auto") + ") from me";
            EXPECT_EQ(made.back(), expected);
        }
        if (c.reachesTarget) {
            // A round trip shows the socket leads to the listener, directly or through the relay.
            EXPECT_EQ(RoundTrip(socket.GetDescriptor(), "ping"), "ping");
            EXPECT_EQ(target.peers().size(), seen + 1);
        }
        // Closed before the next case so the listener's peer count and the peers' connections
        // start from a known state.
        socket.Close();
    }
}

// The client name comes from the focus client name when one is set. Otherwise the platform type
// picks the value: type 1 gives NexServe's sNSCLIENTNAME, type 2 gives sPhysicalNodeName. Without
// a focus the name stays empty. The debug switch sets the log mask to all bits or 0, except that
// no focus gives 0 even with debug on.
TEST_F(KwFwClientTest, ConstructorChoosesTheLocalClientName)
{
    put("Orvanta/Instance001/NexServe", "sNSCLIENTNAME", "nsname");
    put("Orvanta/Instance001", "sPhysicalNodeName", "phys");
    const struct {
        const char* focus;
        const char* focusClient;
        const char* platformType; // "nPLATTYPE" of Base
        const char* debug;        // "nCLNT_DEBUG"
        const char* expected;
        int mask;
    } cases[] = {
        {"Instance001", "vmclient", "1", "1", "vmclient", 0x7fffffff},
        {"Instance001", nullptr, "1", "0", "nsname", 0},
        {"Instance001", nullptr, "2", "1", "phys", 0x7fffffff},
        {nullptr, nullptr, "1", "1", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        put("Orvanta/Instance001/Base", "nPLATTYPE", c.platformType);
        put("Orvanta/Instance001/Firewall", "nCLNT_DEBUG", c.debug);
        // The fixture's registry is taken up again after this case's values are written and before
        // the focus is set.
        kwtest::UseOwnRegistry(dir.path());
        if (c.focus != nullptr)
            KWPI_Focus::setFocus(c.focus);
        if (c.focusClient != nullptr)
            KWPI_Focus::setFocusClientName(c.focusClient);
        // A value no case expects, so each check shows the constructor wrote the mask itself.
        kwfw_log_mask = -1;
        // The remaining members must come out at their defaults whatever the registry holds.
        const KwFwClient client;
        EXPECT_EQ(client.clientName, c.expected);
        EXPECT_EQ(kwfw_log_mask.load(), c.mask);
        EXPECT_EQ(client.connClass, 0);
        EXPECT_EQ(client.timeout, -1);
        EXPECT_EQ(client.connMethod, 0);
        EXPECT_FALSE(client.noVmRedirect);
    }
}

// With both switches 0 every connect here is direct. In the cases, only classes 2 and 3 with
// nImplicitDIPs 1 bind the local side to the client's sHOSTNAME. Class 0, the setting 0, or a host
// name equal to the loopback address all leave the connection coming from 127.0.0.1.
TEST_F(KwFwClientTest, ImplicitLocalAddressOfBulkConnections)
{
    switches("0", "0");
    put("Orvanta/Instance001", "nImplicitDIPs", "1");
    const struct {
        int connClass;
        const char* implicit;  // "nImplicitDIPs"
        const char* hostName;  // the local client's "sHOSTNAME"
        const char* bound;     // "sBindToInterface"
        const char* seenFrom;  // the peer address the listener sees
    } cases[] = {
        {2, "1", "127.0.0.5", nullptr, "127.0.0.5"},
        {3, "1", "127.0.0.5", nullptr, "127.0.0.5"},
        {0, "1", "127.0.0.5", nullptr, "127.0.0.1"},
        {2, "0", "127.0.0.5", nullptr, "127.0.0.1"},
        {2, "1", "127.0.0.1", nullptr, "127.0.0.1"},
        // A bound interface wins over the implicit address.
        {2, "1", "127.0.0.5", "127.0.0.6", "127.0.0.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.connClass) + " " + c.implicit + " " + c.hostName);
        // A null removes sBindToInterface, so only the last case has a bound interface.
        setValue("", "nImplicitDIPs", c.implicit);
        setValue("", "sBindToInterface", c.bound);
        put("Orvanta/Instance001/Machines/me", "sHOSTNAME", c.hostName);
        // A new listener per case, so peers() holds exactly this case's one connection.
        EchoListener target(AF_INET, "127.0.0.1");
        ASSERT_TRUE(target.ok);
        KwFwClient client;
        client.clientName = "me";
        client.connClass = c.connClass;
        CJySocket socket = client.connect("127.0.0.1*dest*8400", target.port, -1, -1, -1, nullptr, nullptr, false);
        ASSERT_GE(socket.GetDescriptor(), 0) << client.errText;
        EXPECT_EQ(RoundTrip(socket.GetDescriptor(), "dip"), "dip");
        socket.Close();
        EXPECT_EQ(target.peers(), std::vector<std::string>{c.seenFrom});
    }
}

// Half the timeout, rounded down, with a floor of 3 seconds: 120 gives 60, 7 gives 3 and 5 gives
// 3. No timeout (-1) gives 43,200, and 0 also gives 3.
TEST_F(KwFwClientTest, DirectTryBeforeTheDaemonGetsHalfTheTimeOut)
{
    const struct {
        int timeout;
        int seconds;
    } cases[] = {{120, 60}, {5, 3}, {6, 3}, {7, 3}, {-1, 43200}, {0, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(kwfw_direct_try_seconds(c.timeout), c.seconds) << c.timeout;
}

// Every case fails before any connection is tried: the socket is -1, the code is -1, and
// connMethod stays 0.
TEST_F(KwFwClientTest, DestinationChecks)
{
    EchoListener target;
    ASSERT_TRUE(target.ok);
    switches("0", "0");
    const struct {
        const char* mangled;
        int port4;
        int port6;
        bool serverNameSet;
        const char* text;
    } cases[] = {
        {"", 1, -1, false, "Unable to connect: Must supply a valid mangled hostname."},
        {"127.0.0.1", 1, -1, true, "Unable to connect: Must supply a valid remote cname."},
        {"127.0.0.1**8400", 1, -1, true, "Unable to connect: Must supply a valid remote cname."},
        {"*dest*8400", 1, -1, false, "Unable to connect: destination mangled name doesn't contain hostname."},
        {"127.0.0.1*dest*8400", 0, 0, false, "Unable to connect: Must provide a valid remote port number."},
        {"127.0.0.1*dest*8400", -5, 0, false, "Unable to connect: Must provide a valid remote port number."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mangled);
        // With the server name set, a host without a remote client name is refused. Without it,
        // the next test shows the same host alone connecting.
        setValue("NexServe", "sNSCLIENTNAME", c.serverNameSet ? "server" : nullptr);
        KwFwClient client;
        const CJySocket socket = client.connect(c.mangled, c.port4, c.port6, -1, -1, nullptr, nullptr, false);
        EXPECT_EQ(socket.GetDescriptor(), -1);
        EXPECT_EQ(client.errCode, -1);
        EXPECT_EQ(client.errText, c.text);
        EXPECT_EQ(client.connMethod, 0);
    }
}

// A "* *" dip route points at interfaces that cannot be used. If the route were walked, the direct
// try would fail and the daemon would be asked, so method 2 with no request shows that no route
// was consulted.
TEST_F(KwFwClientTest, NoClientNameWithoutServerNameConnectsWithoutRouteWalkOrLocalCheck)
{
    EchoListener target;
    ASSERT_TRUE(target.ok);
    // A dip route for every client would send the direct try to addresses that cannot be used, and
    // the daemon would then be asked: the direct try succeeds only when no route is walked.
    switches("0", nullptr);
    configure("[outgoing]\n* * type=dip local_iface=10.255.255.1 remote_iface=10.255.255.2\n");
    peer("relay");
    KwFwClient client;
    client.clientName = "me";
    CJySocket socket = client.connect("127.0.0.1", target.port, -1, -1, -1, nullptr, nullptr, false);
    ASSERT_GE(socket.GetDescriptor(), 0) << client.errText;
    EXPECT_EQ(client.connMethod, 2);
    EXPECT_TRUE(requests("relay").empty());
    EXPECT_EQ(RoundTrip(socket.GetDescriptor(), "no name"), "no name");
    // The missing remote name is logged as NULL and the port inside the mangled name as 0.
    EXPECT_TRUE(logged("KwFwClient::connect(): Connecting to NULL, 127.0.0.1(0):"));
    EXPECT_FALSE(logged("locally configured VM"));
    socket.Close();
}

// An IPv4 port of 0 with a valid IPv6 port connects over ::1 directly. The log shows the IPv4 port
// as -1.
TEST_F(KwFwClientTest, IPv6PortAloneConnectsOverIPv6)
{
    EchoListener target(AF_INET6);
    if (!target.ok)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    switches("0", "0");
    KwFwClient client;
    CJySocket socket = client.connect("localhost*dest*8400", 0, target.port, -1, -1, nullptr, nullptr, false);
    ASSERT_GE(socket.GetDescriptor(), 0) << client.errText;
    EXPECT_EQ(client.connMethod, 1);
    EXPECT_EQ(RoundTrip(socket.GetDescriptor(), "six"), "six");
    EXPECT_EQ(target.peers(), std::vector<std::string>{"::1"});
    const std::string ports = ":-1/" + std::to_string(target.port);
    EXPECT_TRUE(logged("KwFwClient::connect(): Connecting to dest, localhost(8400)" + ports));
    EXPECT_TRUE(logged("KwFwClient::connectDirectly(): Connected to localhost" + ports + " using direct system connect"));
    socket.Close();
}

// The destination "PHYS" is recognised as the physical node "phys" despite the letter case, and
// the connection is redirected to the bound interface 127.0.0.2. This happens before the bypass
// flag is looked at, so both loop turns log the same and neither logs a bypass.
TEST_F(KwFwClientTest, LocallyConfiguredClientComesBeforeEverythingElse)
{
    // The physical machine is reached on the local interface the instance binds to, with no
    // binding of the local side (its connections come from the loopback's first address).
    EchoListener target(AF_INET, "127.0.0.2");
    ASSERT_TRUE(target.ok);
    put("Orvanta/Instance001/Machines/phys", "sHOSTNAME", "phys.example");
    put("Orvanta/Instance001", "sPhysicalNodeName", "phys");
    put("Orvanta/Instance001", "sBindToInterface", "127.0.0.2");
    switches(nullptr, nullptr);
    for (const bool bypass : {false, true}) {
        SCOPED_TRACE(bypass);
        KwFwClient client;
        CJySocket socket =
            client.connect("127.0.0.3*PHYS*8400", target.port, -1, -1, -1, nullptr, nullptr, bypass);
        ASSERT_GE(socket.GetDescriptor(), 0) << client.errText;
        EXPECT_EQ(client.connMethod, 1);
        EXPECT_EQ(RoundTrip(socket.GetDescriptor(), "vm"), "vm");
        socket.Close();
        EXPECT_TRUE(logged("KwFwClient::connect(): PHYS is a locally configured VM. Use direct system connect"));
        EXPECT_TRUE(logged("KwFwClient::connect(): Redirecting to \"127.0.0.2\""));
        EXPECT_FALSE(logged("Caller wants to bypass KWFWD"));
    }
    EXPECT_EQ(target.peers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));

    // Without a bound interface the physical machine is "localhost".
    setValue("", "sBindToInterface", nullptr);
    // A listener on its default address, which the redirect to "localhost" must reach.
    EchoListener local;
    ASSERT_TRUE(local.ok);
    KwFwClient client;
    CJySocket socket = client.connect("127.0.0.3*phys*8400", local.port, -1, -1, -1, nullptr, nullptr, false);
    ASSERT_GE(socket.GetDescriptor(), 0) << client.errText;
    EXPECT_TRUE(logged("KwFwClient::connect(): Redirecting to \"localhost\""));
    socket.Close();

    // noVmRedirect keeps the destination host, which does not resolve.
    KwFwClient kept;
    kept.noVmRedirect = true;
    EXPECT_EQ(kept.connect("127.0.0.3*phys*8400", local.port, -1, -1, -1, nullptr, nullptr, false)
                  .GetDescriptor(),
              -1);
    EXPECT_EQ(kept.errText.rfind("Connect to 127.0.0.3:" + std::to_string(local.port) + " failed: ", 0), 0u)
        << kept.errText;
}

TEST_F(KwFwClientTest, DaemonFailures)
{
    EchoListener target;
    EchoListener refusing(AF_INET, nullptr, -1);
    ASSERT_TRUE(target.ok && refusing.ok);
    // Switches absent: each connect below goes to the daemon.
    switches(nullptr, nullptr);

    // A connect to port that must fail: the client's error code and text.
    const auto failure = [](int port) {
        // A fresh client per call, so the error of one call cannot show up in the next.
        KwFwClient client;
        CJySocket socket = client.connect("127.0.0.1*dest*8400", port, -1, -1, -1, nullptr, nullptr, false);
        EXPECT_EQ(socket.GetDescriptor(), -1);
        socket.Close();
        return KwFwError(client.errCode, client.errText);
    };

    // No daemon published.
    const KwFwError unconfigured = failure(target.port);
    // No peer has published ports yet, so the daemon's ports are -1/-1 and the connect fails
    // before any request.
    EXPECT_EQ(unconfigured.code, -1);
    EXPECT_EQ(unconfigured.text, "Can't connect to localhost:-1/-1: Invalid port numbers");

    // The daemon cannot reach the destination: its error number and text come back.
    peer("relay");
    const KwFwError refused = failure(refusing.port);
    // The relay peer cannot reach the refusing port; its error number and connect text come back
    // to the client and are logged as an ERROR line.
    EXPECT_EQ(refused.code, 111);
    EXPECT_EQ(refused.text.rfind("Connect to 127.0.0.1:" + std::to_string(refusing.port) + " failed: ", 0), 0u)
        << refused.text;
    EXPECT_TRUE(logged("ERROR: KwFwClient::connect(): " + refused.text));

    // A daemon's own number and text.
    peer("failed=66:Target refused the connection");
    const KwFwError scripted = failure(target.port);
    // The scripted reply carries 66, yet the client reports code 111 together with the scripted
    // text.
    EXPECT_EQ(scripted.code, 111);
    EXPECT_EQ(scripted.text, "Target refused the connection");
}

// The peer reports a configuration time for its connection. Only when that time equals
// FwConfig.txt's modification time are the file's fallback entries removed; a different time
// leaves file and fallback state untouched and logs an error.
TEST_F(KwFwClientTest, ConnectionToTheServerConfirmsTheConfigurationItWasMadeUnder)
{
    EchoListener target;
    ASSERT_TRUE(target.ok);
    switches(nullptr, nullptr);
    // The firewall files' lock lives in the temporary folder.
    put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", folder.path().c_str());
    const std::string path = folder / "FwConfig.txt";
    // The non-fallback line that must survive, compared byte for byte with the file at the end.
    const std::string kept = "[outgoing]\nme nsclient type=ondemand kwfwd=127.0.0.1:8403\n";
    configure(kept + "me other type=ondemand kwfwd=127.0.0.1:8403 fallback=1\n");
    struct stat info;
    // The file's modification time is the reference the two peers' --cfg-time values are set
    // against.
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    const std::string mangled = "127.0.0.1*nsclient*8400";

    // The daemon reports the configuration of another time: the entries stay.
    peer("relay", {"--cfg-time", std::to_string(static_cast<int64_t>(info.st_mtime) - 5)});
    // The destination name "nsclient" differs from this server name only in letter case.
    ns_cname() = "NSClient";
    KwFwClient stale;
    stale.clientName = "me";
    CJySocket first = stale.connect(mangled.c_str(), target.port, -1, -1, -1, nullptr, nullptr, false);
    ASSERT_GE(first.GetDescriptor(), 0) << stale.errText;
    first.Close();
    EXPECT_TRUE(logged("ERROR: KwFwClient::connect(): Can't remove fallback info: " + path + " got changed"));
    // The stale confirmation leaves the known fallback routes in place.
    EXPECT_TRUE(have_fallback_routes);

    // The configuration the connection was made under: its fallback entries go.
    peer("relay=", {"--cfg-time", std::to_string(static_cast<int64_t>(info.st_mtime))});
    // The reply "relay=" is a different key from "relay", so a second peer starts with the
    // matching --cfg-time instead of the first one being reused.
    KwFwClient confirming;
    confirming.clientName = "me";
    CJySocket second = confirming.connect(mangled.c_str(), target.port, -1, -1, -1, nullptr, nullptr, false);
    ASSERT_GE(second.GetDescriptor(), 0) << confirming.errText;
    second.Close();
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, kept);
}

TEST_F(KwFwClientTest, RelayCarriesBytesBothWaysUnchanged)
{
    EchoListener target;
    ASSERT_TRUE(target.ok);
    switches(nullptr, nullptr);
    peer("relay");
    // 256 KiB, four times the 65,536 passed as the connect's two size arguments, so the relay must
    // carry many chunks each way.
    std::string data(256 * 1024, '\0');
    // A pattern that changes with both the low and high bits of the position. At i = 1 the byte is
    // 131; at i = 256 it is 33,536 ^ 1, whose low byte is 1.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) ^ (i >> 8));
    KwFwClient client;
    client.clientName = "me";
    CJySocket socket = client.connect("127.0.0.1*dest*8400", target.port, -1, 65536, 65536, nullptr, nullptr, false);
    ASSERT_GE(socket.GetDescriptor(), 0) << client.errText;
    EXPECT_EQ(client.connMethod, 4);
    const std::string echoed = RoundTrip(socket.GetDescriptor(), data);
    EXPECT_EQ(echoed.size(), data.size());
    // Compared with == so a mismatch reports only true or false, not both 256 KiB strings.
    EXPECT_TRUE(echoed == data);
    socket.Close();
}

TEST_F(KwFwClientTest, StandaloneEnvironmentNamesTheDaemon)
{
    EchoListener target;
    ASSERT_TRUE(target.ok);
    switches(nullptr, nullptr);
    KwfwdPeer& daemon = peer("relay");
    // The registry now shows -1/-1, which alone fails with "Invalid port numbers" as in
    // DaemonFailures. Success therefore comes from the environment.
    publish(-1, -1); // only the environment knows the daemon
    const std::string config = folder / "standalone.txt";
    // A configuration with an empty [outgoing] section, so no route changes the daemon path.
    std::ofstream(config) << "[outgoing]\n";
    setenv("KWFW_SA_CLIENT_PORT4", std::to_string(daemon.port4()).c_str(), 1);
    setenv("KWFW_SA_FWCONFIG_TXT", config.c_str(), 1);
    KwFwClient client;
    CJySocket socket = client.connect("127.0.0.1*dest*8400", target.port, -1, -1, -1, nullptr, nullptr, false);
    ASSERT_GE(socket.GetDescriptor(), 0) << client.errText;
    // The client switches to standalone mode once the environment names the daemon.
    EXPECT_TRUE(KwFwClient::standalone_mode);
    EXPECT_EQ(client.connMethod, 4);
    EXPECT_EQ(RoundTrip(socket.GetDescriptor(), "alone"), "alone");
    socket.Close();
}

TEST_F(KwFwClientTest, PlainFunctionEntry)
{
    EchoListener target;
    ASSERT_TRUE(target.ok);
    switches(nullptr, nullptr);
    peer("relay");
    // A bulk flag of 1 makes the request's classes render as "bulk, bulk".
    int bulk = 1;
    // Debug lines off: only class 2 still reports its connection, in the default debug log.
    put("Orvanta/Instance001/Firewall", "nCLNT_DEBUG", "0");

    // Starts with values no success would leave, so the checks show the call cleared the code to 0
    // and left the text null.
    kwfw_error_rec error{-7, nullptr};
    // Arguments in order: class flag, local client name, mangled destination, IPv4 port, IPv6
    // port, a timeout of 120, a 0 that sends this call through the daemon, and the error record.
    const int fd = kwfw_connect(&bulk, "me", "127.0.0.1*dest*8400", target.port, 0, 120, 0, &error);
    ASSERT_GE(fd, 0) << (error.text ? error.text : "");
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.text, nullptr);
    EXPECT_EQ(RoundTrip(fd, "plain"), "plain");
    close(fd);
    // The IPv6 port of 0 appears as -1 in the recorded request.
    EXPECT_EQ(requests("relay"), std::vector<std::string>{"CLNT_CONNECT(127.0.0.1*dest*8400, " +
                                                          std::to_string(target.port) + ", -1, bulk, bulk) from me"});
    // Class 2 reports its daemon connection in the default debug log whatever the mask.
    EXPECT_TRUE(logged("KwFwClient::connect(): Connected to 127.0.0.1:" + std::to_string(target.port) +
                       "/-1 via network daemon."));

    // A last-but-one argument of 1 connects directly. With no class pointer and debug off, nothing
    // is logged.
    const int direct = kwfw_connect(nullptr, nullptr, "127.0.0.1*dest*8400", target.port, -1, 120, 1, nullptr);
    ASSERT_GE(direct, 0);
    close(direct);
    EXPECT_FALSE(logged("using direct system connect"));
    // The same direct call with the bulk flag logs connectDirectly's line despite debug being off.
    const int bulkDirect = kwfw_connect(&bulk, nullptr, "127.0.0.1*dest*8400", target.port, -1, 120, 1, nullptr);
    ASSERT_GE(bulkDirect, 0);
    close(bulkDirect);
    EXPECT_TRUE(logged("KwFwClient::connectDirectly(): Connected to 127.0.0.1:" + std::to_string(target.port) +
                       "/-1 using direct system connect"));

    // On failure the error text is allocated for the caller, who frees it with free().
    EXPECT_EQ(kwfw_connect(nullptr, "me", "127.0.0.1*dest*8400", 0, 0, 120, 0, &error), -1);
    EXPECT_EQ(error.code, -1);
    ASSERT_NE(error.text, nullptr);
    EXPECT_STREQ(error.text, "Unable to connect: Must provide a valid remote port number.");
    free(error.text);
}

// Collects the one outcome of an asynchronous connect.
struct AsyncOutcome {
    // Guards the fields below, since the callback may run on another thread than the waiting test.
    std::mutex mutex;
    std::condition_variable done;
    // Counts callbacks, so the test can tell one outcome from none.
    int calls = 0;
    CJySocket socket;
    KwFwError error;

    // The user pointer is the AsyncOutcome the test passed to asyncConnect.
    static void Callback(CJySocket socket, KwFwError error, void* user)
    {
        AsyncOutcome* self = static_cast<AsyncOutcome*>(user);
        std::lock_guard<std::mutex> guard(self->mutex);
        ++self->calls;
        self->socket = socket;
        self->error = error;
        self->done.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits at most kHangGuardMs for the first callback and returns false on timeout, so a
        // missing callback fails the assertion instead of hanging the test.
        return done.wait_for(lock, std::chrono::milliseconds(kHangGuardMs), [this] { return calls > 0; });
    }
};

// Three starts: one without a callback is refused at once; one through the daemon and one with the
// bypass flag each complete through the callback; one with invalid ports is refused synchronously.
TEST_F(KwFwClientTest, AsynchronousConnectThroughTheDaemonAndDirectly)
{
    EchoListener target;
    ASSERT_TRUE(target.ok);
    switches(nullptr, nullptr);
    // The peer's reply names a proxy, and the socket still carries bytes through to the target.
    peer("relay=proxyB");

    KwFwClient client;
    client.clientName = "me";
    EXPECT_EQ(client.asyncConnect("127.0.0.1*dest*8400", target.port, -1, nullptr, nullptr, false).text,
              "Unable to connect: Must supply a completion callback.");

    AsyncOutcome tunnelled;
    const KwFwError started =
        client.asyncConnect("127.0.0.1*dest*8400", target.port, -1, &AsyncOutcome::Callback, &tunnelled, false);
    EXPECT_EQ(started.code, 0) << started.text;
    ASSERT_TRUE(tunnelled.wait());
    ASSERT_GE(tunnelled.socket.GetDescriptor(), 0) << tunnelled.error.text;
    EXPECT_TRUE(logged("KwFwClient::connect(): Forwarding connection to 127.0.0.1:" + std::to_string(target.port) +
                       "/-1 via KWFWD"));
    // The engine hands the socket over non-blocking.
    int blocking = 0;
    // Clearing FIONBIO makes the socket blocking, so the round trip's reads wait for the echo.
    ioctl(tunnelled.socket.GetDescriptor(), FIONBIO, &blocking);
    EXPECT_EQ(RoundTrip(tunnelled.socket.GetDescriptor(), "async"), "async");
    tunnelled.socket.Close();

    AsyncOutcome direct;
    EXPECT_EQ(client.asyncConnect("127.0.0.1*dest*8400", target.port, -1, &AsyncOutcome::Callback, &direct, true).code,
              0);
    ASSERT_TRUE(direct.wait());
    ASSERT_GE(direct.socket.GetDescriptor(), 0) << direct.error.text;
    // The client object records the method of its last completed connect, here the direct one.
    EXPECT_EQ(client.connMethod, 1);
    direct.socket.Close();

    AsyncOutcome failing;
    EXPECT_EQ(client.asyncConnect("127.0.0.1*dest*8400", 0, 0, &AsyncOutcome::Callback, &failing, false).text,
              "Unable to connect: Must provide a valid remote port number.");
    EXPECT_EQ(client.errText, "Unable to connect: Must provide a valid remote port number.");
    EXPECT_TRUE(logged("ERROR: KwFwClient::asyncConnect(): Unable to connect: Must provide a valid remote port number."));
    // A start refused with an error gives no callback, at least by the time it has returned.
    EXPECT_EQ(failing.calls, 0);
}

// --- The route walks ---------------------------------------------------------------------------

// What a walk over every route finds, for comparison with the early-stopping walks.
KwFwRouteMatch FullMatch(const kwfw_config& config, const std::string& destination, const std::string& local)
{
    // Reference walk over every route. The remote must match the destination ignoring case, or be
    // "*". The local must match ignoring case unless the given local is empty; a route's local "*"
    // is compared as a plain name here.
    KwFwRouteMatch match;
    for (const kwlist_head* link = config.routes.next; link != &config.routes; link = link->next) {
        const kwfw_route* route = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_route, link);
        const bool remote = strcasecmp(route->remote_client, destination.c_str()) == 0 ||
                            strcmp(route->remote_client, "*") == 0;
        if (!remote || (!local.empty() && strcasecmp(route->local_client, local.c_str()) != 0))
            continue;
        match.matched = true;
        // Flags gather over all matched routes: nonDip if any route is not dip, bypassable if any
        // route is bypassable, allFallback only while every matched route is a fallback. last is
        // the final match in list order.
        match.nonDip = match.nonDip || route->type != KWFW_ROUTE_DIP;
        match.bypassable = match.bypassable || route->bypassable;
        match.allFallback = match.allFallback && route->fallback;
        match.last = route;
    }
    return match;
}

// First route whose remote equals the destination ignoring case, with no "*" wildcard, and whose
// local matches unless the given local is empty.
const kwfw_route* FullPortRoute(const kwfw_config& config, const std::string& destination, const std::string& local)
{
    for (const kwlist_head* link = config.routes.next; link != &config.routes; link = link->next) {
        const kwfw_route* route = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_route, link);
        if (strcasecmp(route->remote_client, destination.c_str()) == 0 &&
            (local.empty() || strcasecmp(route->local_client, local.c_str()) == 0))
            return route;
    }
    return nullptr;
}

// The early-stopping walks must agree with the full walks on every field and on the port route.
// The lists include names that sort before "*", and mixed letter case, where stopping on order
// could part from a full walk.
TEST_F(KwFwClientTest, EarlyStoppingWalksAgreeWithFullWalks)
{
    const char* const lists[] = {
        // first match among several for one destination, and routes of other destinations after
        "[outgoing]\nA dest type=ondemand kwfwd=h1:1\nB dest type=dip local_iface=l1 remote_iface=r1\n"
        "C dest type=persistent kwfwd=h2:1 bypassable=1\nA zeta type=ondemand kwfwd=h3:1\n",
        // "*" routes on either side, with fallback routes
        "[outgoing]\n* * type=ondemand kwfwd=any:1 fallback=1\nme * type=dip local_iface=a,b remote_iface=c\n"
        "* dest type=ondemand kwfwd=h:1 fallback=1\nme dest type=passive kwfwd=p:1\n",
        // names that sort before "*" (characters below it) and mixed letter case
        "[outgoing]\nme !early type=ondemand kwfwd=e:1\n* * type=dip local_iface=x remote_iface=y\n"
        "ME Dest type=ondemand kwfwd=d:1 bypassable=1\nyou DEST type=dip local_iface=u remote_iface=v\n",
        // only dip routes, and only fallback routes
        "[outgoing]\nme dest type=dip local_iface=1,2,3 remote_iface=4,5\nyou dest type=dip local_iface=6 remote_iface=7\n",
        "[outgoing]\n* dest type=ondemand kwfwd=f1:1 fallback=1\nme dest type=ondemand kwfwd=f2:1 fallback=1\n",
        "[outgoing]\n",
    };
    const char* const destinations[] = {"dest", "DEST", "zeta", "!early", "absent", "a", "zzz", "*"};
    const char* const locals[] = {"", "me", "ME", "you", "A", "C", "nobody", "*"};
    int compared = 0;
    for (const char* text : lists) {
        const std::string path = folder / "walk.txt";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        // Each list is read into a fresh configuration and freed with kwfw_free_config after its
        // 64 comparisons.
        kwfw_config* config = kwfw_read_config_file(path.c_str());
        ASSERT_NE(config, nullptr);
        for (const char* destination : destinations) {
            for (const char* local : locals) {
                SCOPED_TRACE(std::string(text) + " / " + destination + " / " + local);
                const KwFwRouteMatch early = kwfw_match_routes(*config, destination, local);
                const KwFwRouteMatch full = FullMatch(*config, destination, local);
                EXPECT_EQ(early.matched, full.matched);
                EXPECT_EQ(early.nonDip, full.nonDip);
                EXPECT_EQ(early.bypassable, full.bypassable);
                EXPECT_EQ(early.allFallback, full.allFallback);
                EXPECT_EQ(early.last, full.last);
                EXPECT_EQ(kwfw_port_route(*config, destination, local), FullPortRoute(*config, destination, local));
                ++compared;
            }
        }
        kwfw_free_config(config);
    }
    // 6 lists times 8 destinations times 8 locals gives 384 comparisons, so none was skipped.
    EXPECT_EQ(compared, 6 * 8 * 8);
}

// Local interfaces are paired with remote hosts by position, stopping at the shorter list: "a,b,c"
// with "x,y" gives two pairs. A missing remote list pairs each local with "host", a missing local
// list pairs each remote with "B", and empty entries are kept. With neither list, the given
// default pair is returned.
TEST_F(KwFwClientTest, RoutePairs)
{
    const struct {
        const char* locals;
        const char* remotes;
        std::vector<std::string> pairs; // "local>remote"
    } cases[] = {
        {"a,b,c", "x,y", {"a>x", "b>y"}},
        {"a", "x,y", {"a>x"}},
        {"a,b", nullptr, {"a>host", "b>host"}},
        {nullptr, "gate", {"B>gate"}},
        {nullptr, "g1,,g2", {"B>g1", "B>", "B>g2"}},
        {nullptr, nullptr, {"start>host"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locals ? c.locals : "-") + " / " + (c.remotes ? c.remotes : "-"));
        // Zero-initialised so that only the two fields under test are set.
        kwfw_route route{};
        route.local_iface = const_cast<char*>(c.locals);
        route.remote_host = const_cast<char*>(c.remotes);
        std::vector<std::string> made;
        for (const KwFwUtils::DIP& pair : kwfw_route_pairs(route, "B", "host", {{"start", "host"}}))
            made.push_back(pair.localIface + ">" + pair.remoteHost);
        EXPECT_EQ(made, c.pairs);
    }
}

// A port of -1 is not checked. Each remaining port must lie in a listed range or single port; with
// "extraports=8400,9000", ports 8400/9001 fail on 9001. The portmap replaces each listed old port
// with its new one: "9400:8400,9401:8401" turns 8400/8401 into 9400/9401, and a port no pair
// lists, such as 8450 under "8000:8400", stays.
TEST_F(KwFwClientTest, PortCheckAndRemapping)
{
    const struct {
        const char* params;
        int port4;
        int port6;
        bool open;
        int mapped4;
        int mapped6;
    } cases[] = {
        {"extraports=8400-8403", 8401, 8402, true, 8401, 8402},
        {"extraports=8400,9000", 8400, 9000, true, 8400, 9000},
        {"extraports=8400,9000", 8400, 9001, false, 0, 0},
        {"extraports=8400", -1, 8400, true, -1, 8400},
        {"extraports=0-10", 30000, 40000, true, 30000, 40000},
        {"", 8400, -1, false, 0, 0},
        // An IPv6 port below the IPv4 port's range is still found.
        {"extraports=8400,8403", 8403, 8400, true, 8403, 8400},
        // Each listed port takes its replacement; the walk ends at the first pair listing a port at
        // least as large as both.
        {"extraports=8400-8500 portmap=9400:8400,9401:8401", 8400, 8401, true, 9400, 9401},
        {"extraports=8400-8500 portmap=9400:8400,9450:8450", 8450, -1, true, 9450, -1},
        {"extraports=8400-8500 portmap=8000:8400,8100:8401,8200:8402", 8400, 8401, true, 8000, 8100},
        {"extraports=8400-8500 portmap=8000:8400", 8450, -1, true, 8450, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const std::string path = folder / "ports.txt";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "[outgoing]\nme dest type=ondemand kwfwd=gate:8403 " << c.params << "\n";
        kwfw_config* config = kwfw_read_config_file(path.c_str());
        ASSERT_NE(config, nullptr);
        // The single route written above is for "me" to "dest", so the port route lookup must find
        // it.
        const kwfw_route* route = kwfw_port_route(*config, "dest", "me");
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(kwfw_ports_open(*route, c.port4, c.port6), c.open);
        // Remapping is checked only where the ports are open; the closed cases carry 0 as
        // placeholders.
        if (c.open) {
            int port4 = c.port4;
            int port6 = c.port6;
            kwfw_remap_ports(*route, &port4, &port6, "test");
            EXPECT_EQ(port4, c.mapped4);
            EXPECT_EQ(port6, c.mapped6);
        }
        // Freed per case, since each case writes and reads its own file.
        kwfw_free_config(config);
    }
}

}  // namespace kw_fw_client_test

// Listening sockets through the firewall client: the bind-interface override, requested and
// ephemeral ports with the open-port search of each bind type, the listening socket and its
// plain-function form, and the registration of listening ports by the socket layer's hooks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

#include "FirewallConfigTestUtil.h"
#include "FirewallListenFixture.h"
#include "common/IsolatedChild.h"
#include "events/EvEvent.h"
#include "firewall/KwFwClient.h"
#include "net/JYLNK.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"

namespace kw_fw_listen_test {

// A plain socket bound to address:port (port 0: an ephemeral one), outside the socket layer's
// hooks; -1 when it cannot be made.
int BoundSocket(int family, const char* address, int port, int* boundPort)
{
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // The storage is zeroed, so fields not set below (such as the IPv6 flow info and scope) are
    // zero.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof *in;
    } else {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
        // IPV6_V6ONLY keeps an IPv6 socket to its IPv6 address, so it never also claims the IPv4
        // side of the same port.
        const int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // getsockname reads back the port the kernel picked when port was 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        close(fd);
        return -1;
    }
    // The port is read back in network byte order, so it is converted before being returned.
    if (boundPort != nullptr)
        *boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

// A port that was free a moment ago on address.
int FreePort(const char* address)
{
    int port = 0;
    // The port is bound as 0, read back and released at once. When the bind fails, port stays 0
    // and 0 is returned.
    const int fd = BoundSocket(AF_INET, address, 0, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

CJyIPAddr Address(const char* text, int port)
{
    // With a null text no address string is set, and the tests use that as the IPv4 wildcard.
    CJyIPAddr address;
    address.SetAddressFamily(CJyIPAddr::IP_FAMILY_IPV4);
    if (text != nullptr)
        address.SetAddressString(text);
    address.SetPortNumber(port);
    return address;
}

std::string Text(const CJyIPAddr& address)
{
    CJyString text;
    address.GetAddressString(text);
    return text.c_str();
}

std::string Token(int port)
{
    // "port@pid" is the form in which the socket layer's hooks record a listening port, as Ports()
    // shows.
    return std::to_string(port) + "@" + std::to_string(getpid());
}

class ListenTest : public FirewallListenTest {
protected:
    void SetUp() override
    {
        FirewallListenTest::SetUp();
        // The open-port searches give up after a second.
        put("Orvanta/Instance001/Firewall", "nCLNT_BIND_TIMEOUT", "1");
    }
    void TearDown() override
    {
        // The ports taken by TakenPorts stay occupied for the whole case and are released only
        // here.
        for (int fd : held)
            close(fd);
        FirewallListenTest::TearDown();
    }
    // Holds n ephemeral ports of the wildcard address and returns them as a "data_ports" list.
    std::string TakenPorts(int n)
    {
        std::string list;
        for (int i = 0; i < n; ++i) {
            int port = 0;
            // A bind on the wildcard address keeps the port from being bound on any other IPv4
            // address.
            const int fd = BoundSocket(AF_INET, "0.0.0.0", 0, &port);
            EXPECT_GE(fd, 0);
            held.push_back(fd);
            // Two held ports, for example 40001 and 40002, give "40001,40002".
            list += (list.empty() ? "" : ",") + std::to_string(port);
        }
        return list;
    }
    // The lines since the last Mark that hold text.
    int Count(const std::string& text)
    {
        int count = 0;
        const std::vector<CapturedLine> lines = log.Lines();
        // Lines are counted only from the index set by Mark.
        for (size_t i = mark; i < lines.size(); ++i)
            count += lines[i].text.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    void Mark() { mark = log.Lines().size(); }

    size_t mark = 0;

    std::vector<int> held;
    CapturingDebugLog log{10};
};

TEST_F(ListenTest, BindInterfaceOverride)
{
    struct Case {
        const char* name;
        const char* bindToInterface;  // null: not set
        const char* bindToLoopback;
        const char* address;          // null: the wildcard
        const char* expected;
    };
    const Case cases[] = {
        {"a named interface replaces the wildcard", "127.0.0.2", nullptr, nullptr, "127.0.0.2"},
        {"a specific address is never overridden", "127.0.0.2", "1", "127.0.0.3", "127.0.0.3"},
        {"loopback when no interface is named", "", "1", nullptr, "127.0.0.1"},
        {"a named interface wins over loopback", "127.0.0.4", "1", nullptr, "127.0.0.4"},
        {"neither: the wildcard stays", "", "0", nullptr, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both values are deleted first, so no setting from an earlier case carries over.
        KwRegKey root(true);
        root.open("Orvanta/Instance001", false);
        root.delValue("sBindToInterface");
        root.delValue("nBindToLoopback");
        if (c.bindToInterface != nullptr)
            root.setValue("sBindToInterface", c.bindToInterface);
        if (c.bindToLoopback != nullptr)
            root.setValue("nBindToLoopback", c.bindToLoopback);
        // The port is taken as free on the address the bind is expected to end up on, so the
        // overridden bind can succeed on it.
        const int port = FreePort(c.expected);
        ASSERT_GT(port, 0);
        KwFwClient client;
        CJySocket sock;
        CJyIPAddr address = Address(c.address, port);
        // bind rewrites address in place with the address actually chosen.
        ASSERT_TRUE(client.bind(sock, address, KwFwClient::BIND_CONTROL, false)) << client.errText;
        EXPECT_EQ(Text(address), c.expected);
        EXPECT_EQ(address.GetPortNumber(), port);
        CJyIPAddr local;
        // The socket's own local address confirms that the kernel bound the overridden address,
        // not just the struct.
        ASSERT_FALSE(sock.GetLocalAddress(local).IsError());
        EXPECT_EQ(Text(local), c.expected);
        sock.Close();
    }
}

// Each case lists some ports that are all held and, where listFree is set, one more free port at
// the end of the list. The search therefore has to pass over the held ports to reach the free one.
// A requested port skips both the search and the "first available" message. A control socket
// without the search logs "Binding to the first available port." exactly once.
TEST_F(ListenTest, PortChoiceByType)
{
    struct Case {
        const char* name;
        KwFwClient::BIND_TYPE type;
        bool requested;       // a free port is asked for
        int taken;            // listed ports, all in use
        bool listFree;        // one more listed port is free
        bool searches;        // the open-port search runs
        bool inList;          // the bound port is the free listed one
    };
    const Case cases[] = {
        {"a requested port skips the search", KwFwClient::BIND_FORCE_OPEN, true, 2, false, false, false},
        {"control: any port", KwFwClient::BIND_CONTROL, false, 1, true, false, false},
        {"data: a free listed port", KwFwClient::BIND_DATA, false, 1, true, true, true},
        {"data, every listed port taken: any port", KwFwClient::BIND_DATA, false, 2, false, true, false},
        {"an unknown type searches like data", static_cast<KwFwClient::BIND_TYPE>(7), false, 1, true, true, true},
        {"forced: a free listed port", KwFwClient::BIND_FORCE_OPEN, false, 1, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list = TakenPorts(c.taken);
        const int freeListed = c.listFree ? FreePort("0.0.0.0") : 0;
        if (c.listFree)
            list += "," + std::to_string(freeListed);
        WriteConfig("[incoming]\ndata_ports=" + list + "\n");
        // The mark is set after the config is written, so only the lines logged by the bind are
        // counted.
        Mark();
        const int requested = c.requested ? FreePort("0.0.0.0") : 0;
        KwFwClient client;
        CJySocket sock;
        CJyIPAddr address = Address(nullptr, requested);
        ASSERT_TRUE(client.bind(sock, address, c.type, false)) << client.errText;
        EXPECT_GT(address.GetPortNumber(), 0);
        if (c.requested) {
            EXPECT_EQ(address.GetPortNumber(), requested);
        }
        if (c.inList) {
            EXPECT_EQ(address.GetPortNumber(), freeListed);
        }
        // When the search runs and every listed port is held (the data case with two taken), the
        // bind still succeeds on some other port without logging the "first available" line.
        EXPECT_EQ(Count("Searching for the first available port..."), c.searches ? 1 : 0);
        EXPECT_EQ(Count("Binding to the first available port."), !c.requested && !c.searches ? 1 : 0);
        // A bind that finds a port raises no event.
        EXPECT_EQ(Count("EvEvent message id"), 0);
        sock.Close();
    }
}

TEST_F(ListenTest, TheTunableForcesControlSocketsIntoTheOpenPorts)
{
    // With nBIND_OPEN_PORTS_ONLY set, a control socket searches data_ports like a data socket, so
    // it lands on the one free listed port.
    put("Orvanta/Instance001/Firewall", "nBIND_OPEN_PORTS_ONLY", "1");
    const int freeListed = FreePort("0.0.0.0");
    WriteConfig("[incoming]\ndata_ports=" + TakenPorts(1) + "," + std::to_string(freeListed) + "\n");
    KwFwClient client;
    CJySocket sock;
    CJyIPAddr address = Address(nullptr, 0);
    ASSERT_TRUE(client.bind(sock, address, KwFwClient::BIND_CONTROL, false)) << client.errText;
    EXPECT_EQ(address.GetPortNumber(), freeListed);
    sock.Close();
}

TEST_F(ListenTest, ForcedOpenPortsWaitThenFailWithAddressInUse)
{
    // The events go into a queue of the test's own, as a host that queues them would take them.
    std::queue<EvhubsMsgEvent> events;
    KwCriticalSection eventsLock;
    KwEvent eventsSignal;
    // The event layer is marked initialised with app type 3, and the queue, lock and signal are
    // registered, so the waits and the give-up put their events into this queue.
    EvEvent::appType = 3;
    EvEvent::eventInitialized = true;
    EvEvent().initEvhubcEvents(&events, &eventsLock, &eventsSignal);

    // The deadline counts whole seconds from a start anywhere within a second: one second can
    // run out before the first search ends, three always leave room for at least one wait.
    put("Orvanta/Instance001/Firewall", "nCLNT_BIND_TIMEOUT", "3");
    // Drops the tunable values read earlier, so the bind sees 3 rather than the 1 set in SetUp.
    KwFwUtils::resetTunablesForTest();
    // Both listed ports are held, so the forced search can never find a free one.
    WriteConfig("[incoming]\ndata_ports=" + TakenPorts(2) + "\n");
    KwFwClient client;
    CJySocket sock;
    CJyIPAddr address = Address(nullptr, 0);
    const bool bound = client.bind(sock, address, KwFwClient::BIND_FORCE_OPEN, false);
    // The event state is reset straight after the bind, before any check, so it cannot reach later
    // cases.
    EvEvent::resetForTesting();
    EXPECT_FALSE(bound);
    // A failed bind leaves no descriptor open.
    EXPECT_EQ(sock.GetDescriptor(), -1);
    EXPECT_EQ(client.errCode, EADDRINUSE);
    EXPECT_EQ(client.errText, "Failed to bind socket: Address already in use");
    // The search sleeps at least once while the deadline lasts and gives up exactly once.
    EXPECT_GE(Count("all ports are in use. Sleeping..."), 1);
    EXPECT_EQ(Count("all ports are in use. No more retries."), 1);

    // One major event while waiting, one critical event when giving up, each naming this machine.
    const std::string host = KwFwUtils::getPhysHostName();
    const struct {
        uint32_t id;
        int32_t level;
    } expected[] = {{0x2e000001u, 6}, {0x2e000002u, 9}};
    // The queue is first in, first out, so the event from the wait comes before the one from the
    // give-up.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : expected) {
        const EvhubsMsgEvent record = events.front();
        events.pop();
        EXPECT_EQ(record.messageId, e.id);
        EXPECT_EQ(record.level, e.level);
        EXPECT_EQ(record.argCount, 1u);
        // The host name text starts 8 bytes into the single argument's data.
        EXPECT_STREQ(reinterpret_cast<const char*>(record.argData) + 8, host.c_str());
    }
}

TEST_F(ListenTest, FailuresCloseTheSocketAndKeepTheError)
{
    int port = 0;
    held.push_back(BoundSocket(AF_INET, "127.0.0.1", 0, &port));
    KwFwClient client;
    CJySocket sock;
    CJyIPAddr address = Address("127.0.0.1", port);
    EXPECT_FALSE(client.bind(sock, address, KwFwClient::BIND_CONTROL, true));
    EXPECT_EQ(sock.GetDescriptor(), -1);
    EXPECT_NE(client.errCode, 0);
    EXPECT_EQ(client.errText.rfind("Failed to bind socket: ", 0), 0u) << client.errText;

    // The plain-function form hands the failure over as a record.
    kwfw_error_rec error = {0, nullptr};
    // On failure the function returns -1 and fills the record with a non-zero code and an
    // allocated text, which the caller frees with free.
    EXPECT_EQ(kwfw_get_listen_sock(AF_INET, 0, port, &error), -1);
    EXPECT_NE(error.code, 0);
    ASSERT_NE(error.text, nullptr);
    EXPECT_EQ(std::string(error.text).rfind("Failed to bind socket: ", 0), 0u) << error.text;
    free(error.text);

    // A family the system does not know: the socket cannot be made.
    error = {0, nullptr};
    // Family 99 fails at socket creation, before any bind, and the error text says so.
    EXPECT_EQ(kwfw_get_listen_sock(99, 0, 0, &error), -1);
    ASSERT_NE(error.text, nullptr);
    EXPECT_EQ(std::string(error.text).rfind("Failed to create socket: ", 0), 0u) << error.text;
    free(error.text);
}

// Resolution of the named interface fails: no name server is reachable in a network of the
// test's own.
TEST_F(ListenTest, AnInterfaceThatDoesNotResolveFailsTheBind)
{
    KW_CASE_IN_FRESH_PROCESS();
    put("Orvanta/Instance001", "sBindToInterface", "no-such-interface.invalid");
    const IsolatedResult result = RunIsolated(
        CLONE_NEWNET | CLONE_NEWNS,
        [this] {
            const std::string hosts = temp.path() + "/hosts";
            const std::string resolver = temp.path() + "/resolv.conf";
            // The hosts file holds only localhost and resolv.conf is empty, so the lookup of the
            // interface name fails at once without reaching any network.
            FILE* file = fopen(hosts.c_str(), "w");
            fputs("127.0.0.1 localhost\n", file);
            fclose(file);
            file = fopen(resolver.c_str(), "w");
            fclose(file);
            return BindResolverFilesAndRun(hosts, resolver, {"ip link set lo up"});
        },
        [] {
            KwFwClient client;
            CJySocket sock;
            CJyIPAddr address = Address(nullptr, 0);
            const bool bound = client.bind(sock, address, KwFwClient::BIND_CONTROL, false);
            // The body runs in another process, so its outcome comes back as one text: the result,
            // the error code, the error text and the descriptor, separated by "|".
            return std::string(bound ? "bound" : "failed") + "|" + std::to_string(client.errCode) + "|" +
                   client.errText + "|" + std::to_string(sock.GetDescriptor());
        });
    KW_REQUIRE_ISOLATED(result);
    // The resolver's own message follows the prefix and may vary, so only the prefix and the final
    // descriptor of -1 are checked.
    const std::string prefix = "failed|-1|Failed to translate no-such-interface.invalid to an IP address: ";
    EXPECT_EQ(result.output.rfind(prefix, 0), 0u) << result.output;
    EXPECT_EQ(result.output.substr(result.output.size() - 3), "|-1");
}

TEST_F(ListenTest, ListeningSockets)
{
    KwFwClient client;
    CJySocket v4 = client.getListenSock(CJyIPAddr::IP_FAMILY_IPV4, KwFwClient::BIND_CONTROL, 0, false);
    ASSERT_GE(v4.GetDescriptor(), 0) << client.errText;
    int listening = 0;
    socklen_t length = sizeof listening;
    // SO_ACCEPTCONN reads 1 only for a socket that is listening.
    ASSERT_EQ(getsockopt(v4.GetDescriptor(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
    EXPECT_EQ(listening, 1);
    CJyIPAddr local;
    ASSERT_FALSE(v4.GetLocalAddress(local).IsError());
    EXPECT_EQ(local.GetAddressFamily(), CJyIPAddr::IP_FAMILY_IPV4);
    v4.Close();

    // The record is preset to a non-zero code, to show that success sets the code to 0 and leaves
    // the text null.
    kwfw_error_rec error = {7, nullptr};
    const int fd = kwfw_get_listen_sock(AF_INET, 1, 0, &error);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.text, nullptr);
    // The descriptor comes from the plain-function form, so it is closed through JYLNK_close.
    JYLNK_close(fd);

    // No family and no preference: a dual-stack socket where the machine has IPv6.
    bool ipv6 = false;
    CJyIPAddr::IsIPv6StackPresent(ipv6);
    CJySocket any = client.getListenSock(CJyIPAddr::IP_FAMILY_ANY, KwFwClient::BIND_CONTROL, 0, false);
    ASSERT_GE(any.GetDescriptor(), 0) << client.errText;
    ASSERT_FALSE(any.GetLocalAddress(local).IsError());
    // The family is checked only when there is no family preference and the machine has IPv6.
    // Elsewhere the result depends on the machine.
    if (JYLNK_GetFamilyPreference() == 0 && ipv6) {
        EXPECT_EQ(local.GetAddressFamily(), CJyIPAddr::IP_FAMILY_IPV6);
        int only = 1;
        length = sizeof only;
        ASSERT_EQ(getsockopt(any.GetDescriptor(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &length), 0);
        // IPV6_V6ONLY at 0 means the IPv6 socket also accepts IPv4 connections.
        EXPECT_EQ(only, 0);
    }
    any.Close();
}

// Registration of listening ports by the hooks of the socket layer.
class Registration : public FirewallListenTest {
protected:
    // A socket listening on address:port through the socket layer; -1 when the family is missing.
    int Listen(int family, const char* address, int port, int* boundPort)
    {
        const int fd = BoundSocket(family, address, port, boundPort);
        if (fd >= 0) {
            // JYLNK_listen is the call whose hook records the port. The bind before it goes around
            // the socket layer.
            EXPECT_EQ(JYLNK_listen(fd, 5), 0);
        }
        return fd;
    }
};

TEST_F(Registration, ListenRegistersAndCloseUnregisters)
{
    // An existing entry is seeded to show that registration adds to it and closing removes only
    // its own entry.
    SetPorts("1@1");
    int port = 0;
    const int fd = Listen(AF_INET, "127.0.0.1", 0, &port);
    ASSERT_GE(fd, 0);
    // A new entry is appended after the existing ones, separated by a space.
    EXPECT_EQ(Ports(), "1@1 " + Token(port));
    JYLNK_close(fd);
    EXPECT_EQ(Ports(), "1@1");
}

TEST_F(Registration, TheLaterSocketOfAPortIsTheOneRecorded)
{
    int port = 0;
    const int v4 = Listen(AF_INET, "127.0.0.1", 0, &port);
    ASSERT_GE(v4, 0);
    // The IPv6 socket takes the same port number as the IPv4 one. The port still holds a single
    // entry, and closing the IPv4 socket leaves that entry because the IPv6 socket still listens
    // on the port.
    const int v6 = Listen(AF_INET6, "::1", port, nullptr);
    if (v6 < 0) {
        JYLNK_close(v4);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_EQ(Ports(), Token(port));
    JYLNK_close(v4);
    EXPECT_EQ(Ports(), Token(port));
    JYLNK_close(v6);
    EXPECT_EQ(Ports(), "");
}

TEST_F(Registration, ClosingOtherDescriptorsChangesNothing)
{
    int port = 0;
    const int fd = Listen(AF_INET, "127.0.0.1", 0, &port);
    ASSERT_GE(fd, 0);
    int other = -1;
    // A socket that never listened has nothing recorded, so closing it leaves the entry of fd in
    // place.
    ASSERT_EQ(JYLNK_socket(AF_INET, &other), 0);
    JYLNK_close(other);
    EXPECT_EQ(Ports(), Token(port));

    // A UNIX-domain listener has no port: its close must not take the process's ports along.
    const int local = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(local, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string path = temp.path() + "/listener.sock";
    // name is zero-initialised and at most size-1 bytes are copied, so the path stays terminated.
    strncpy(name.sun_path, path.c_str(), sizeof name.sun_path - 1);
    ASSERT_EQ(bind(local, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    EXPECT_EQ(JYLNK_listen(local, 5), 0);
    EXPECT_EQ(Ports(), Token(port));
    JYLNK_close(local);
    EXPECT_EQ(Ports(), Token(port));
    JYLNK_close(fd);
    EXPECT_EQ(Ports(), "");
}

TEST_F(Registration, TheTunableSwitchesRegistrationOff)
{
    put("Orvanta/Instance001/Firewall", "nNO_SVCPORTS_CHECKS", "1");
    int port = 0;
    const int fd = Listen(AF_INET, "127.0.0.1", 0, &port);
    ASSERT_GE(fd, 0);
    // With registration switched off, no value is written at all, and Ports() reports it as
    // "<missing>".
    EXPECT_EQ(Ports(), "<missing>");
    // The entry is seeded by hand to show that closing does not unregister either while the
    // tunable is set.
    SetPorts(Token(port));
    JYLNK_close(fd);
    EXPECT_EQ(Ports(), Token(port));
}

TEST_F(Registration, WithoutAnInstanceNothingIsRegisteredOrLogged)
{
    CapturingDebugLog log(10);
    // Without a focused instance, listening and closing must neither register a port nor log any
    // line at level -1. The focus is set again only so that Ports() can read the instance's value.
    KWPI_Focus::resetForTest();
    int port = 0;
    const int fd = Listen(AF_INET, "127.0.0.1", 0, &port);
    ASSERT_GE(fd, 0);
    JYLNK_close(fd);
    KWPI_Focus::setFocus("Instance001");
    EXPECT_EQ(Ports(), "<missing>");
    for (const CapturedLine& line : log.Lines())
        EXPECT_NE(line.level, -1) << line.text;
}

}  // namespace kw_fw_listen_test

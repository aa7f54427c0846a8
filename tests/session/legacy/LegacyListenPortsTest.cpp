// A legacy session listening for connections (one socket per family, the service's ports
// registered, one connection accepted per wait), the listening sockets of callers with their own
// accept loop, and the port registry with the lookup of a service's ports.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "base/KwRegKey.h"
#include "common/IsolatedChild.h"
#include "config/KWPlatformInfo.h"
#include "net/JYLNK.h"
#include "session/legacy/LegacyFixture.h"
#include "xdrgen/KwSession.h"

namespace legacy_listen_ports_test {

// Scans every raw line the capturing log holds and reports whether any line contains part as a
// substring. The tests create the log before the calls whose messages they check.
bool Logged(CapturingDebugLog& log, const std::string& part)
{
    for (const std::string& line : log.RawLines())
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// A runtime value; 999999 when it is missing.
unsigned long Runtime(const std::string& name)
{
    KWPlatformInfo info(0, 0);
    unsigned long value = 0;
    // getNumber returns false when the value is absent, and that case becomes 999999. This keeps a
    // removed registration apart from a stored 0.
    return info.getNumber("Runtime", name.c_str(), &value) ? value : 999999;
}

// Connects a plain socket to port on loopback of family; the descriptor or -1.
int ConnectTo(int family, uint32_t port)
{
    CJyIPAddr address;
    address.SetAddressFamily(static_cast<CJyIPAddr::IP_FAMILY>(family));
    // Only AF_INET selects the IPv4 loopback; any other family gets "::1", so callers pass AF_INET
    // or AF_INET6.
    if (address.SetAddressString(family == AF_INET ? "127.0.0.1" : "::1").IsError())
        return -1;
    (void)address.SetPortNumber(static_cast<int>(port));
    CJySocket socket;
    // Connect runs only after Socket succeeds. A failure in either step closes the socket before
    // -1 is returned.
    if (socket.Socket(address).IsError() || socket.Connect(address).IsError()) {
        socket.Close();
        return -1;
    }
    // The caller owns the returned descriptor and closes it with close(), as the tests do.
    return socket.GetDescriptor();
}

// Whether a plain socket of family can bind port on every address now (IPv6 for IPv6 alone).
bool Bindable(int family, int port)
{
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    int on = 1;
    // IPV6_V6ONLY keeps the IPv6 probe from also covering the IPv4 port, so each family is checked
    // on its own.
    if (family == AF_INET6)
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // The zeroed storage leaves the address as the wildcard (INADDR_ANY or in6addr_any), so the
    // bind tests the port on every address.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    }
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // The probe socket is closed at once, so a port is known to be free only at that moment, not
    // reserved.
    close(fd);
    return bound;
}

// A port free on both families that the kernel hands to no connect and no bind of port 0 (it lies
// below the ephemeral range): a test that binds a port by its number cannot lose it to another
// test's connection between finding it and binding it. 0 when none is found.
int PortOutsideTheEphemeralRange()
{
    int low = 32768;
    int high = 60999;
    // The kernel's ephemeral range is read from proc, and the search starts just under its low
    // end.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low >> high;
    // Spread over the processes of a parallel run, so that two of them seldom probe one port.
    for (int port = low - 1 - static_cast<int>(getpid() % 5000); port > 1024; port -= 97) {
        // The port must bind on both families, because the setupListeners case expects both
        // listeners on this one port.
        if (Bindable(AF_INET, port) && Bindable(AF_INET6, port))
            return port;
    }
    return 0;
}

kwsRemotePortType Lookup(const char* service)
{
    kwsRemotePortType port{};
    // strncpy copies at most size-1 bytes into a value-initialised struct, so the last byte stays
    // zero and the name stays terminated even when service is long.
    strncpy(reinterpret_cast<char*>(port.serviceName), service, sizeof port.serviceName - 1);
    // Both port fields start at 0xFFFFFFFF, so the expected values a lookup writes differ from the
    // starting ones.
    port.portNumber = 0xFFFFFFFFu;
    port.portNumber_v6 = 0xFFFFFFFFu;
    return port;
}

class LegacyListenPortsTest : public kwtest::LegacyFixture {
protected:
    void SetUp() override
    {
        LegacyFixture::SetUp();
        // Both tunnel switches are set to "0" before each case runs.
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        // Both families, as a machine without a preference listens and looks up.
        JYLNK_ResetFamilyPreferenceForTesting();
        JYLNK_SetFamilyPreference(0);
    }
    void TearDown() override
    {
        // The preference is reset before the fixture tears down, so a later case starts from the
        // default and not from this fixture's 0.
        JYLNK_ResetFamilyPreferenceForTesting();
        LegacyFixture::TearDown();
    }
};

// ---- Listening

TEST_F(LegacyListenPortsTest, AWaitWithoutAPeerReturnsNothingAndAPeerIsAccepted)
{
    KWSessionDeprecated server;
    CJySocket accepted;
    char service[] = "svc";
    // A wait of 1 with no peer still returns 1 but leaves accepted at -1: the listeners are set up
    // even though nothing was accepted.
    ASSERT_EQ(1, server.listenConnection(&accepted, service, static_cast<unsigned long>(-1), 1));
    EXPECT_EQ(-1, accepted.GetDescriptor());
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_LISTENING), server.ulStateMember);
    ASSERT_NE(0u, server.ulPortMember);
    // The listener writes its IPv4 port under the service name plus "_v4" and its IPv6 port under
    // "_v6".
    EXPECT_EQ(server.ulPortMember, Runtime("svc_v4"));
    EXPECT_EQ(server.ulPortV6Member, Runtime("svc_v6"));

    // Connecting before the second call queues the peer on the listener, so the next wait can
    // accept it.
    const int client = ConnectTo(AF_INET, server.ulPortMember);
    ASSERT_NE(-1, client);
    // The second call keeps the same listeners (the state stays LISTENING) and, with the longer
    // wait, accepts the queued peer.
    ASSERT_EQ(1, server.listenConnection(&accepted, service, static_cast<unsigned long>(-1), 120));
    EXPECT_NE(-1, accepted.GetDescriptor());
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_LISTENING), server.ulStateMember);
    accepted.Close();
    close(client);

    // Ending the listener removes what it registered and sends nothing.
    EXPECT_EQ(1, server.closeListener());
    EXPECT_EQ(-1, server.iSocketMember.GetDescriptor());
    EXPECT_EQ(-1, server.iSocketV6Member.GetDescriptor());
    EXPECT_EQ(999999u, Runtime("svc_v4"));
    EXPECT_EQ(999999u, Runtime("svc_v6"));
    EXPECT_STREQ("", server.sRegisteredServiceMember);

    // A null accepted socket is refused with 0 and last error KWS_SC_MISSARGUMENT. The lambda
    // fetches only the code.
    EXPECT_EQ(0, server.listenConnection(nullptr, service, 0, 1));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_MISSARGUMENT), [&] {
        uint32_t code = 0;
        char* text = nullptr;
        server.getLastError(&code, &text);
        return code;
    }());
}

TEST_F(LegacyListenPortsTest, ASecondSetupAddsIPv6AndOnlyReportsIPv4)
{
    KWSessionDeprecated server;
    unsigned long port = 0;
    CJySocket socket;
    // The IPv4 setup hands the caller the session's own descriptor and reports the port it bound.
    ASSERT_EQ(1, server.listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV4, &socket, 8, &port));
    const int v4 = server.iSocketMember.GetDescriptor();
    EXPECT_EQ(v4, socket.GetDescriptor());
    EXPECT_EQ(server.ulPortMember, port);

    unsigned long again = 0;
    CJySocket same;
    // A second IPv4 setup returns the existing socket and port instead of opening another
    // listener.
    ASSERT_EQ(1, server.listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV4, &same, 8, &again));
    EXPECT_EQ(v4, same.GetDescriptor());
    EXPECT_EQ(port, again);

    unsigned long port6 = 0;
    // IPv6 may be unavailable on the host, so its checks run only when its setup returns 1. The
    // IPv4 socket must survive that setup.
    if (server.listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV6, nullptr, 8, &port6) == 1) {
        EXPECT_NE(-1, server.iSocketV6Member.GetDescriptor());
        EXPECT_EQ(server.ulPortV6Member, port6);
        EXPECT_EQ(v4, server.iSocketMember.GetDescriptor());
    }
    EXPECT_EQ(1, server.disconnect());

    // Outside listening, a family that holds a socket is in use.
    KWSessionDeprecated busy;
    int fds[2];
    // A connected Unix socket pair gives busy an IPv4 member that is in use without listening, so
    // setup returns 0. Both ends are closed afterwards.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    busy.iSocketMember.AttachConnectedSocket(fds[0]);
    EXPECT_EQ(0, busy.listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV4, nullptr, 8, nullptr));
    busy.iSocketMember.Close();
    close(fds[1]);
}

TEST_F(LegacyListenPortsTest, WithoutIPv6TheIPv4ListenerServesAlone)
{
    // The case runs in a fresh process inside its own network namespace, so switching IPv6 off
    // affects only this case.
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult result = RunIsolated(
        CLONE_NEWNET,
        [] {
            // RunCommand's output is kept as refused, and IPv6 is switched off only when that
            // output is empty.
            std::string refused = RunCommand("ip link set lo up");
            if (refused.empty()) {
                std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
                std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1\n";
                // The lo setting is read back because the ofstream writes report no error. Any
                // value but "1" sets a reason.
                std::ifstream check("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
                std::string value;
                if (!(check >> value) || value != "1")
                    refused = "cannot switch IPv6 off on the loopback interface";
            }
            return refused;
        },
        [] {
            // Listeners bind the loopback addresses, and IPv6 has none left.
            KwRegKey root(true);
            root.open("Orvanta/Instance001", false);
            root.setValue("nBindToLoopback", "1");
            KWSessionDeprecated server;
            CJySocket accepted;
            char service[] = "only4";
            // The first call waits 0 and only sets up the listener. The second waits 120 and
            // accepts the client connected in between.
            const int listened = server.listenConnection(&accepted, service, static_cast<unsigned long>(-1), 0);
            const int client = ConnectTo(AF_INET, server.ulPortMember);
            const int taken = server.listenConnection(&accepted, service, static_cast<unsigned long>(-1), 120);
            std::string report = std::to_string(listened) + " " + std::to_string(taken) + " " +
                                 (accepted.GetDescriptor() != -1 ? "accepted" : "-") + " " +
                                 std::to_string(Runtime("only4_v6")) + "\n";
            accepted.Close();
            if (client != -1)
                close(client);
            // A registration of the IPv6 port with the session's own port writes its 0.
            const int registered = server.registerPort("svc", CJyIPAddr::IP_FAMILY_IPV6, (unsigned)-1);
            report += std::to_string(registered) + " " + std::to_string(Runtime("svc_v6")) + "\n";
            server.disconnect();
            return report;
        });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(2u, lines.size()) << result.output;
    // "1 1 accepted 0": setup and accept both returned 1, a peer was accepted, and the IPv6
    // registration holds 0. "1 0": registerPort succeeded and wrote 0.
    EXPECT_EQ("1 1 accepted 0", lines[0]);
    EXPECT_EQ("1 0", lines[1]);
}

TEST_F(LegacyListenPortsTest, SetupListenersBindsEachFamily)
{
    std::vector<CJySocket> sockets;
    // One default socket is pushed in beforehand, so the check below requires only a non-empty
    // vector.
    sockets.push_back(CJySocket());
    // With -1 as the port argument, each listener still reports a nonzero local port, which the
    // loop checks.
    ASSERT_TRUE(setupListeners(&sockets, 0, -1, 0, KwFwClient::BIND_CONTROL));
    ASSERT_FALSE(sockets.empty());
    bool v4 = false;
    for (CJySocket& socket : sockets) {
        CJyIPAddr local;
        ASSERT_FALSE(socket.GetLocalAddress(local).IsError());
        EXPECT_NE(0, local.GetPortNumber());
        // Only the IPv4 listener is probed with a real connection, and one IPv4 listener must
        // exist.
        if (local.GetAddressFamily() == CJyIPAddr::IP_FAMILY_IPV4) {
            v4 = true;
            const int client = ConnectTo(AF_INET, static_cast<uint32_t>(local.GetPortNumber()));
            EXPECT_NE(-1, client);
            close(client);
        }
    }
    EXPECT_TRUE(v4);
    // One port asked for: both families listen on it.
    if (sockets.size() == 2) {
        for (CJySocket& socket : sockets)
            socket.Close();
        const int port = PortOutsideTheEphemeralRange();
        ASSERT_NE(port, 0) << "no port below the ephemeral range is free on both families";
        std::vector<CJySocket> same;
        // Given a fixed port, both listeners report exactly that port. The port lies below the
        // ephemeral range, so no connection elsewhere can take it between the probe and this bind.
        ASSERT_TRUE(setupListeners(&same, 0, port, 0, KwFwClient::BIND_CONTROL));
        ASSERT_EQ(2u, same.size());
        for (CJySocket& socket : same) {
            CJyIPAddr local;
            ASSERT_FALSE(socket.GetLocalAddress(local).IsError());
            EXPECT_EQ(port, local.GetPortNumber());
            socket.Close();
        }
    } else {
        for (CJySocket& socket : sockets)
            socket.Close();
    }
}

// ---- The registry

TEST_F(LegacyListenPortsTest, EachKindWritesItsOwnValueAndReadsItBack)
{
    KWSessionDeprecated session;
    // registerPort with (unsigned)-1 writes the session's own ulPortMember (1234) and records the
    // service name.
    session.ulPortMember = 1234;
    EXPECT_EQ(1, session.registerPort("svc", CJyIPAddr::IP_FAMILY_IPV4, (unsigned)-1));
    EXPECT_EQ(1234u, Runtime("svc_v4"));
    EXPECT_STREQ("svc", session.sRegisteredServiceMember);
    // savePort and cachePort write under the "SAVED_" and "CACHED_" prefixes, followed by the
    // family suffix.
    EXPECT_EQ(1, session.savePort("svc", CJyIPAddr::IP_FAMILY_IPV4, 77));
    EXPECT_EQ(77u, Runtime("SAVED_svc_v4"));
    EXPECT_EQ(1, session.cachePort("svc", CJyIPAddr::IP_FAMILY_IPV6, 88));
    EXPECT_EQ(88u, Runtime("CACHED_svc_v6"));

    unsigned long port = 0;
    EXPECT_EQ(1, session.getRegisteredPort("svc", CJyIPAddr::IP_FAMILY_IPV4, &port));
    EXPECT_EQ(1234u, port);
    EXPECT_EQ(1, session.getSavedPort("svc", CJyIPAddr::IP_FAMILY_IPV4, &port));
    EXPECT_EQ(77u, port);
    EXPECT_EQ(1, session.getCachedPort("svc", CJyIPAddr::IP_FAMILY_IPV6, &port));
    EXPECT_EQ(88u, port);

    // Port 0 is no registration.
    EXPECT_EQ(1, session.registerPort("zero", CJyIPAddr::IP_FAMILY_IPV4, 0));
    // Registering 0 returns 1, but getRegisteredPort then returns 0 and sets port to (unsigned
    // long)-1.
    EXPECT_EQ(0, session.getRegisteredPort("zero", CJyIPAddr::IP_FAMILY_IPV4, &port));
    EXPECT_EQ(static_cast<unsigned long>(-1), port);

    session.registerPort("svc", CJyIPAddr::IP_FAMILY_IPV6, 99);
    // unRegisterPort removes both family values of the recorded service, including the v6 value
    // written just before, and clears the name.
    EXPECT_EQ(1, session.unRegisterPort());
    EXPECT_EQ(999999u, Runtime("svc_v4"));
    EXPECT_EQ(999999u, Runtime("svc_v6"));
    EXPECT_STREQ("", session.sRegisteredServiceMember);
}

TEST_F(LegacyListenPortsTest, AnUnknownFamilyIsRefusedByEveryWriterAndReader)
{
    KWSessionDeprecated session;
    const CJyIPAddr::IP_FAMILY seven = static_cast<CJyIPAddr::IP_FAMILY>(7);
    unsigned long port = 5;
    // The log is created before the calls so that it captures their messages.
    CapturingDebugLog log;
    EXPECT_EQ(0, session.registerPort("svc", seven, 1));
    EXPECT_EQ(0, session.savePort("svc", seven, 1));
    EXPECT_EQ(0, session.cachePort("svc", seven, 1));
    EXPECT_EQ(0, session.getRegisteredPort("svc", seven, &port));
    EXPECT_EQ(0, session.getSavedPort("svc", seven, &port));
    EXPECT_EQ(0, session.getCachedPort("svc", seven, &port));
    // The readers overwrite port with -1 even when they refuse; it started at 5.
    EXPECT_EQ(static_cast<unsigned long>(-1), port);
    // The messages must match the code's own spelling, "Unkown" included.
    for (const char* line : {"KWSession::registerPort() Unkown family to register service svc, Family 7",
                             "KWSession::savePort() Unkown family for service svc, Family 7",
                             "KWSession::cachePort() Unkown family to cache service svc, Family 7",
                             "KWSession::getRegisteredPort() Unkown family to get registered service svc, Family 7",
                             "KWSession::getSavedPort() Unkown family for service svc, Family 7",
                             "KWSession::getCachedPort() Unkown family to get cached port svc, Family 7"})
        EXPECT_TRUE(Logged(log, line)) << line;
}

TEST_F(LegacyListenPortsTest, CachingFollowsItsSwitchItsListAndPreInstallMode)
{
    KWSessionDeprecated session;
    EXPECT_TRUE(session.ShouldPortBeCached("jobmanager"));
    EXPECT_TRUE(session.ShouldPortBeCached("CMDLINE_SERVICE"));
    EXPECT_FALSE(session.ShouldPortBeCached("RecallService"));
    KWSessionDeprecated preInstall;
    preInstall.EnablePreInstall();
    // Pre-install mode turns caching off even for a service name that is otherwise cached.
    EXPECT_FALSE(preInstall.ShouldPortBeCached("JobManager"));

    EXPECT_EQ(1, session.cachePort("JobManager", CJyIPAddr::IP_FAMILY_IPV4, 5));
    // With nEnablePortCaching at 0, cachePort writes nothing (999999 remains). getCachedPort also
    // refuses JobManager, which was cached before the switch, and returns -1.
    SetNumber("Session", "nEnablePortCaching", 0);
    EXPECT_FALSE(session.ShouldPortBeCached("JobManager"));
    EXPECT_EQ(0, session.cachePort("MediaManager", CJyIPAddr::IP_FAMILY_IPV4, 6));
    EXPECT_EQ(999999u, Runtime("CACHED_MediaManager_v4"));
    unsigned long port = 0;
    EXPECT_EQ(0, session.getCachedPort("JobManager", CJyIPAddr::IP_FAMILY_IPV4, &port));
    EXPECT_EQ(static_cast<unsigned long>(-1), port);
}

// ---- The lookup

TEST_F(LegacyListenPortsTest, AnActiveLocalClientIsReadFromTheRegistry)
{
    // A client whose host name is this machine's is active here.
    SetString("Machines/client1", "sHOSTNAME", "localhost");
    KWSessionDeprecated session;
    session.ulPortMember = 4321;
    session.ulPortV6Member = 4322;
    // With (unsigned)-1, both families are registered from the session members 4321 and 4322.
    ASSERT_EQ(1, session.registerPort("svc", CJyIPAddr::IP_FAMILY_IPV4, (unsigned)-1));
    ASSERT_EQ(1, session.registerPort("svc", CJyIPAddr::IP_FAMILY_IPV6, (unsigned)-1));
    kwsRemotePortType port = Lookup("svc");
    // fromCache starts true, so false afterwards proves the lookup wrote it.
    bool fromCache = true;
    ASSERT_EQ(1, session.LookupRegisteredPort(&port, KWS_PLATFORM_GLEANER, "localhost*client1", KWS_PLATFORM_GLEANER,
                                              true, &fromCache))
        << std::hex << session.ulLastErrorMember;
    EXPECT_FALSE(fromCache);
    EXPECT_EQ(4321u, static_cast<uint32_t>(port.portNumber));
    EXPECT_EQ(4322u, static_cast<uint32_t>(port.portNumber_v6));
}

TEST_F(LegacyListenPortsTest, OnlyNexServeTargetsReadTheCache)
{
    KWSessionDeprecated session;
    ASSERT_EQ(1, session.cachePort("JobManager", CJyIPAddr::IP_FAMILY_IPV4, 6001));
    kwsRemotePortType port = Lookup("JobManager");
    // fromCache starts false, so true afterwards proves the value came from the cache.
    bool fromCache = false;
    ASSERT_EQ(1, session.LookupRegisteredPort(&port, KWS_PLATFORM_NEXSERVE, "farhost*farclient", KWS_PLATFORM_GLEANER,
                                              true, &fromCache));
    EXPECT_TRUE(fromCache);
    EXPECT_EQ(6001u, static_cast<uint32_t>(port.portNumber));

    // Another target goes to the host's daemon, which nothing answers yet.
    kwsRemotePortType other = Lookup("JobManager");
    // The STOWHAND target neither reads the cache nor finds a port: it returns 0 with fromCache
    // false.
    EXPECT_EQ(0, session.LookupRegisteredPort(&other, KWS_PLATFORM_STOWHAND, "farhost*farclient", KWS_PLATFORM_GLEANER,
                                              true, &fromCache));
    EXPECT_FALSE(fromCache);
}

TEST_F(LegacyListenPortsTest, AHostWithoutClientPartFailsOnceWhenAsked)
{
    KWSessionDeprecated session;
    // Setting the member makes a host name without '*' fail. The member is back at 0 afterwards,
    // so it applies to one lookup only.
    session.bFailOnNonMangledHostMember = 1;
    kwsRemotePortType port = Lookup("svc");
    CapturingDebugLog log;
    EXPECT_EQ(0, session.LookupRegisteredPort(&port, KWS_PLATFORM_STOWHAND, "plainhost", KWS_PLATFORM_GLEANER, true,
                                              nullptr));
    EXPECT_TRUE(Logged(log, "Got an non mangled host name [plainhost]. Failing operation"));
    EXPECT_EQ(0, session.bFailOnNonMangledHostMember);
}

}  // namespace legacy_listen_ports_test

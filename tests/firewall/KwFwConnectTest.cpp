// Connection attempts over address pairs against listeners on loopback: refused, silent and
// answering peers, the families a host and a local interface allow, the management server's
// interfaces, free-port binding, the local-host tests and socket buffer sizes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "FirewallRegistryFixture.h"
#include "common/CapturingDebugLog.h"
#include "common/HighDescriptors.h"
#include "common/IsolatedChild.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwConnect.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"

namespace kw_fw_connect_test {

// The tests drive KwFwUtils::connect through Attempt, which turns a thrown KwFwError into a return
// value so each case can check its code and text; code 0 means the socket connected. Listener
// supplies real peers on loopback: with a backlog it answers, with a negative backlog it only
// holds a port so connects are refused, and with a backlog of 0 filled by other connects it stays
// silent. The KwFwConnect fixture opens the log mask in SetUp and closes it in TearDown, so Errors
// and Logged can search what the code under test wrote. Registry values are written with put after
// a focus is set on an instance, and _connectDirectly is reached through Direct. The last test
// runs in a fresh process with a hosts file of its own.
typedef std::vector<KwFwUtils::DIP> Pairs;

// A TCP socket of family bound to address on an ephemeral port, listening when backlog >= 0.
struct Listener {
    // The storage is zeroed, so the port is 0 and bind picks an ephemeral one; getsockname then
    // reads back the port that was chosen.
    Listener(int family, const char* address, int backlog)
    {
        fd = socket(family, SOCK_STREAM, 0);
        sockaddr_storage storage = {};
        socklen_t length = 0;
        if (family == AF_INET) {
            sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, address, &in->sin_addr);
            length = sizeof *in;
        } else {
            sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof *in6;
        }
        // ok turns false as soon as socket, bind or listen fails. A negative backlog skips listen:
        // the port stays bound but nothing accepts, so connects to it are refused.
        ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
             (backlog < 0 || listen(fd, backlog) == 0);
        socklen_t got = sizeof storage;
        ok = ok && getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &got) == 0;
        // The port comes from the address getsockname filled, in network byte order, so ntohs is
        // needed.
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~Listener()
    {
        // Tests that release a port themselves close fd and set it to -1, so the descriptor is not
        // closed a second time here.
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    int port = 0;
    bool ok = false;
};

// The peer address of a connected socket as text.
std::string PeerText(const CJySocket& socket)
{
    // Converting through c_str gives a std::string that EXPECT_EQ can compare with a literal.
    return std::string(socket.GetPeerAddressString().c_str());
}

// Runs KwFwUtils::connect and returns its failure (code 0 when it connected).
KwFwError Attempt(CJySocket& socket, const Pairs& pairs, int port4, int port6, int64_t deadline)
{
    try {
        KwFwUtils::connect(socket, pairs, port4, port6, deadline, -1, -1, nullptr, nullptr);
    } catch (const KwFwError& error) {
        return error;
    }
    return KwFwError();
}

bool HasIPv6()
{
    bool present = false;
    // present only counts when the check itself reported no error; both conditions must hold.
    return !CJyIPAddr::IsIPv6StackPresent(present).IsError() && present;
}

class KwFwConnect : public FirewallRegistryTest {
protected:
    void SetUp() override
    {
        FirewallRegistryTest::SetUp();
        // With every bit of the mask set, messages of all levels reach the captured log that
        // Errors and Logged read.
        kwfw_log_mask = 0x7fffffff;
    }
    void TearDown() override
    {
        kwfw_log_mask = 0;
        // The member socket is closed before the base TearDown, so no connection outlives the
        // test.
        socket.Close();
        FirewallRegistryTest::TearDown();
    }
    std::vector<std::string> Errors()
    {
        std::vector<std::string> errors;
        for (const CapturedLine& line : log.Lines()) {
            // Level -1 marks error lines. The first 7 characters are dropped, so what is left can
            // be compared with a thrown error's text, as in the two-pair test.
            if (line.level == -1)
                errors.push_back(line.text.substr(7));
        }
        return errors;
    }
    bool Logged(const std::string& text)
    {
        for (const CapturedLine& line : log.Lines()) {
            // The whole line must match; a substring does not count.
            if (line.text == text)
                return true;
        }
        return false;
    }

    CapturingDebugLog log{10};
    CJySocket socket;
};

// The budget is the time left divided by the number of pairs, truncated, but never under 3: 30/3
// gives 10, 31/3 gives 10, 10/5 gives 2 and so 3, and 0 or any negative time left gives 3.
TEST(KwFwPairBudget, SharesTheTimeLeftWithAFloorOfThreeSeconds)
{
    struct Case {
        int64_t left;
        size_t pairs;
        int64_t each;
    };
    static const Case cases[] = {
        {30, 3, 10}, {10, 5, 3}, {31, 3, 10}, {9, 1, 9}, {0, 1, 3}, {-50, 2, 3}, {-1000000, 1, 3},
    };
    // A fixed now makes each result depend only on the offset in the case.
    const int64_t now = 1700000000;
    for (const Case& c : cases)
        EXPECT_EQ(kwfw_pair_budget(now + c.left, now, c.pairs), c.each) << c.left << " s for " << c.pairs;
}

TEST_F(KwFwConnect, ConnectsAndLeavesTheSocketBlocking)
{
    Listener listener(AF_INET, "127.0.0.1", 5);
    ASSERT_TRUE(listener.ok);
    KwFwError error = Attempt(socket, {{"", "127.0.0.1"}}, listener.port, 0, time(nullptr) + 30);
    ASSERT_EQ(error.code, 0) << error.text;
    EXPECT_EQ(PeerText(socket), "127.0.0.1");
    // connect must hand the socket back with O_NONBLOCK cleared, unlike asyncConnect, which leaves
    // it set.
    int flags = fcntl(socket.GetDescriptor(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_TRUE(Logged("KwFwUtils::connect(): Connecting to 127.0.0.1:" + std::to_string(listener.port)));
}

// The socket the connect makes may land beyond the 8,192 descriptors of a descriptor set: the
// wait for its connect takes it all the same.
TEST_F(KwFwConnect, ConnectsOnAHighDescriptor)
{
    // WhyNot holds a reason when high descriptors cannot be arranged on this machine, and the test
    // is then skipped.
    kwtest::HighDescriptors high;
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    Listener listener(AF_INET, "127.0.0.1", 5);
    ASSERT_TRUE(listener.ok);
    // The listener is opened before the low descriptors are taken, so only the socket created by
    // connect is pushed past kHighDescriptor.
    ASSERT_TRUE(high.TakeLowOnes());
    KwFwError error = Attempt(socket, {{"", "127.0.0.1"}}, listener.port, 0, time(nullptr) + 30);
    // The low descriptors are released before any ASSERT, since a failing ASSERT returns early and
    // would leave them taken.
    high.ReleaseLowOnes();
    ASSERT_EQ(error.code, 0) << error.text;
    EXPECT_GE(socket.GetDescriptor(), kwtest::kHighDescriptor);
    EXPECT_EQ(PeerText(socket), "127.0.0.1");
}

TEST_F(KwFwConnect, RefusedPortGivesConnectionRefused)
{
    Listener bound(AF_INET, "127.0.0.1", -1);  // holds the port, never answers
    ASSERT_TRUE(bound.ok);
    // A port6 of -1 means no IPv6 port, so only the IPv4 address is tried.
    KwFwError error = Attempt(socket, {{"", "127.0.0.1"}}, bound.port, -1, time(nullptr) + 30);
    EXPECT_EQ(error.code, ECONNREFUSED);
    // rfind at position 0 is a prefix test; what follows the prefix is the system's error text.
    EXPECT_EQ(error.text.rfind("Connect to 127.0.0.1:" + std::to_string(bound.port) + " failed: ", 0), 0u)
        << error.text;
    // A failed connect leaves the socket closed.
    EXPECT_EQ(socket.GetDescriptor(), -1);
    // One pair: its failure is thrown, not logged.
    EXPECT_TRUE(Errors().empty());
}

// With several pairs every failure goes into the log as it happens; the last one is thrown too.
TEST_F(KwFwConnect, WithTwoPairsTheFirstFailureIsLoggedAndTheSecondThrown)
{
    Listener bound(AF_INET, "127.0.0.1", -1);
    ASSERT_TRUE(bound.ok);
    const std::string port = std::to_string(bound.port);
    // A deadline of 0 is long past, but each pair still gets its floor of 3 seconds, and a refusal
    // comes at once anyway.
    KwFwError error = Attempt(socket, {{"", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}}, bound.port, -1, 0);
    EXPECT_EQ(error.code, ECONNREFUSED);
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors()[0].rfind("Connect to 127.0.0.1:" + port + " failed: ", 0), 0u) << Errors()[0];
    EXPECT_EQ(Errors()[1], error.text);
    // The second pair names a local interface, so the socket is bound to it before the connect.
    EXPECT_TRUE(Logged("KwFwUtils::connect(): Prebinding to local interface 127.0.0.1"));
}

TEST_F(KwFwConnect, LaterPairConnectsAfterAnEarlierOneFails)
{
    Listener listener(AF_INET, "127.0.0.1", 5);
    ASSERT_TRUE(listener.ok);
    // The .invalid name never resolves, so the first pair fails at resolution and the second pair
    // is tried.
    KwFwError error = Attempt(socket, {{"", "no-such-host.invalid"}, {"", "127.0.0.1"}}, listener.port, -1, 0);
    EXPECT_EQ(error.code, 0) << error.text;
    ASSERT_EQ(Errors().size(), 1u);  // the failure of the first pair only
    EXPECT_EQ(Errors()[0].rfind("Unable to resolve remote host no-such-host.invalid to IPv4 family", 0), 0u)
        << Errors()[0];
}

TEST_F(KwFwConnect, SilentPeerTimesOutAfterItsPairBudget)
{
    // A listener whose queue is full drops further connection requests unanswered.
    Listener full(AF_INET, "127.0.0.1", 0);
    ASSERT_TRUE(full.ok);
    // Two non-blocking connects are started to take up the listener's queue; their errors are
    // ignored, since only the fill matters.
    std::vector<CJySocket> fillers(2);
    for (CJySocket& filler : fillers) {
        try {
            KwFwUtils::asyncConnect(filler, "127.0.0.1", full.port, -1, "", -1, -1, nullptr, nullptr, nullptr);
        } catch (const KwFwError&) {
        }
    }
    // A deadline already past still gives the pair its 3 seconds.
    KwFwError error = Attempt(socket, {{"", "127.0.0.1"}}, full.port, -1, time(nullptr) - 100);
    // The fillers are closed before any assertion, so they are released even when one fails.
    for (CJySocket& filler : fillers)
        filler.Close();
    EXPECT_EQ(error.code, ETIMEDOUT);
    // A timeout has an exact text with no system error appended.
    EXPECT_EQ(error.text, "Connect to 127.0.0.1:" + std::to_string(full.port) + " timed-out.");
}

TEST_F(KwFwConnect, RefusesWhatItCannotTry)
{
    struct Case {
        Pairs pairs;
        int port4;
        int port6;
        int code;  // 0: whatever the resolver reported
        const char* text;
    };
    const Case cases[] = {
        {{}, 8400, 8401, -1, "Empty DIP list passed as input"},
        {{{"", "somehost"}}, 0, -1, -1, "Can't connect to somehost:0/-1: Invalid port numbers"},
        {{{"", "127.0.0.1"}}, -1, 8400, 0, "Unable to resolve remote host 127.0.0.1 to IPv6 family"},
        {{{"::1", "127.0.0.1"}}, 8400, 8400, -1,
         "Couldn't resolve remote host 127.0.0.1 and local interface ::1 to IP addresses of the same family"},
    };
    for (const Case& c : cases) {
        KwFwError error = Attempt(socket, c.pairs, c.port4, c.port6, time(nullptr) + 10);
        // Only the start of the text is compared, so any detail after it is free to vary.
        EXPECT_EQ(error.text.substr(0, strlen(c.text)), c.text);
        if (c.code != 0)
            EXPECT_EQ(error.code, c.code) << c.text;
        else
            EXPECT_NE(error.code, 0) << c.text;
        // No case may leave a socket open behind it.
        EXPECT_EQ(socket.GetDescriptor(), -1);
    }
}

TEST_F(KwFwConnect, LocalhostWithOnlyAnIPv6PortIsTheIPv6Loopback)
{
    if (!HasIPv6())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    Listener listener(AF_INET6, "::1", 5);
    ASSERT_TRUE(listener.ok);
    CJyIPAddr address;
    // The last argument receives the address asyncConnect picked, here ::1 with the IPv6 port,
    // since no IPv4 port is given.
    KwFwUtils::asyncConnect(socket, "localhost", -1, listener.port, "", -1, -1, nullptr, nullptr, &address);
    CJyString text;
    address.GetAddressString(text);
    EXPECT_STREQ(text.c_str(), "::1");
    EXPECT_EQ(address.GetPortNumber(), listener.port);
    // The socket is closed so the same object can be used again by Attempt.
    socket.Close();
    ASSERT_EQ(Attempt(socket, {{"", "localhost"}}, -1, listener.port, time(nullptr) + 10).code, 0);
    EXPECT_EQ(PeerText(socket), "::1");
}

// Counts the setup callbacks and keeps the descriptor the last one saw, so the test can check that
// setup got the very socket being connected.
struct SetupRecord {
    int calls = 0;
    int descriptor = -1;
};

void RecordSetup(CJySocket& socket, void* user)
{
    SetupRecord* record = static_cast<SetupRecord*>(user);
    ++record->calls;
    record->descriptor = socket.GetDescriptor();
}

TEST_F(KwFwConnect, AsyncConnectCallsSetupAndSetsBufferSizes)
{
    Listener listener(AF_INET, "127.0.0.1", 5);
    ASSERT_TRUE(listener.ok);
    SetupRecord record;
    // 65536 is asked for the receive buffer and 0 for the send buffer, which leaves it untouched,
    // as KwFwBufferSizes shows.
    KwFwUtils::asyncConnect(socket, "127.0.0.1", listener.port, -1, "", 65536, 0, RecordSetup, &record, nullptr);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.descriptor, socket.GetDescriptor());
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(getsockopt(socket.GetDescriptor(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    // GE rather than EQ, since the kernel may grant more than was asked.
    EXPECT_GE(size, 65536);
    EXPECT_NE(fcntl(socket.GetDescriptor(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(KwFwBufferSizes, ReportsTheFirstOptionThatFails)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(KwFwUtils::setBufferSizes(fd, 32768, 32768).code, 0);
    // Neither 0 nor -1 asks for a size, so nothing is set and nothing fails.
    EXPECT_EQ(KwFwUtils::setBufferSizes(fd, 0, -1).code, 0);
    close(fd);
    // With both sizes asked, the receive buffer is set first, so on a closed descriptor its
    // failure is the one reported.
    KwFwError receive = KwFwUtils::setBufferSizes(fd, 32768, 32768);
    EXPECT_EQ(receive.code, EBADF);
    EXPECT_EQ(receive.text.rfind("Failed to set socket's receive buffer size: ", 0), 0u) << receive.text;
    // A receive size of 0 skips the receive option, so the send option is reached and its failure
    // is reported.
    KwFwError send = KwFwUtils::setBufferSizes(fd, 0, 32768);
    EXPECT_EQ(send.code, EBADF);
    EXPECT_EQ(send.text.rfind("Failed to set socket's send buffer size: ", 0), 0u) << send.text;
    // Nothing asked of a bad descriptor: nothing fails.
    EXPECT_EQ(KwFwUtils::setBufferSizes(fd, -1, 0).code, 0);
}

TEST_F(KwFwConnect, BindToFreePortMovesPastATakenPort)
{
    Listener taken(AF_INET, "127.0.0.1", -1);
    Listener later(AF_INET, "127.0.0.1", -1);
    ASSERT_TRUE(taken.ok && later.ok);
    // The lower of the two ports stays held and the higher one is released, so the list names a
    // taken port followed by a free one.
    Listener* first = taken.port < later.port ? &taken : &later;
    Listener* second = first == &taken ? &later : &taken;
    const int freePort = second->port;
    close(second->fd);  // the later port becomes free
    second->fd = -1;

    kwlist_head ranges;
    kwlist_init(&ranges);
    kwfw_add_port_range(&ranges, first->port, first->port);
    kwfw_add_port_range(&ranges, freePort, freePort);
    CJyIPAddr address;
    ASSERT_FALSE(CJyIPAddr::GetByName("127.0.0.1", address, CJyIPAddr::IP_FAMILY_IPV4).IsError());
    EXPECT_TRUE(KwFwUtils::bindToFreePort(socket, address, &ranges));
    CJyIPAddr bound;
    ASSERT_FALSE(socket.GetLocalAddress(bound).IsError());
    EXPECT_EQ(bound.GetPortNumber(), freePort);
    // A port in use is logged and skipped rather than thrown.
    EXPECT_TRUE(Logged("Couldn't bind to port " + std::to_string(first->port) + ": it's used by another socket."));

    // Every port taken now: false, not an error.
    CJySocket another;
    // socket now holds the free port and the first listener still holds the other, so no port in
    // the list can be bound.
    EXPECT_FALSE(KwFwUtils::bindToFreePort(another, address, &ranges));
    another.Close();
    kwfw_free_port_range_list(&ranges);
}

// The "@svcports@" mark of a port list names no port: it is passed over rather than bound as the
// port its low 16 bits would give.
TEST_F(KwFwConnect, BindToFreePortPassesOverTheServicePortsMark)
{
    // The probe finds a port that is free at once; closing it releases the port for the list.
    Listener probe(AF_INET, "127.0.0.1", -1);
    ASSERT_TRUE(probe.ok);
    const int freePort = probe.port;
    close(probe.fd);
    probe.fd = -1;
    kwlist_head ranges;
    kwlist_init(&ranges);
    // The mark is added first, so a pass over it must still reach the free port behind it.
    kwfw_add_port_range(&ranges, KWFW_SVCPORTS, KWFW_SVCPORTS);
    kwfw_add_port_range(&ranges, freePort, freePort);
    CJyIPAddr address;
    ASSERT_FALSE(CJyIPAddr::GetByName("127.0.0.1", address, CJyIPAddr::IP_FAMILY_IPV4).IsError());
    EXPECT_TRUE(KwFwUtils::bindToFreePort(socket, address, &ranges));
    CJyIPAddr bound;
    ASSERT_FALSE(socket.GetLocalAddress(bound).IsError());
    EXPECT_EQ(bound.GetPortNumber(), freePort);
    kwfw_free_port_range_list(&ranges);
}

TEST_F(KwFwConnect, BindToFreePortFailsOnOtherBindErrors)
{
    kwlist_head ranges;
    kwlist_init(&ranges);
    kwfw_add_port_range(&ranges, 40000, 40001);
    CJyIPAddr foreign;
    ASSERT_FALSE(CJyIPAddr::GetByName("192.0.2.77", foreign, CJyIPAddr::IP_FAMILY_IPV4).IsError());
    try {
        KwFwUtils::bindToFreePort(socket, foreign, &ranges);
        // Reaching this line means bindToFreePort returned instead of throwing.
        ADD_FAILURE() << "an address of no interface was bound";
    } catch (const KwFwError& error) {
        EXPECT_EQ(error.text.rfind("Failed to bind socket: ", 0), 0u) << error.text;
    }
    kwfw_free_port_range_list(&ranges);
}

TEST_F(KwFwConnect, LocalHostTests)
{
    EXPECT_TRUE(KwFwUtils::isLocal("127.0.0.1"));
    EXPECT_FALSE(KwFwUtils::isLocal("192.0.2.77"));
    EXPECT_FALSE(KwFwUtils::isLocal("no-such-host.invalid"));

    CJyIPAddr unixAddress;
    unixAddress.SetAddressFamily(static_cast<CJyIPAddr::IP_FAMILY>(AF_UNIX));
    // An address of family AF_UNIX counts as local with no address to compare.
    EXPECT_TRUE(KwFwUtils::isLocal(unixAddress));
    CJyIPAddr loopback;
    ASSERT_FALSE(CJyIPAddr::GetByName("127.0.0.1", loopback, CJyIPAddr::IP_FAMILY_IPV4).IsError());
    EXPECT_TRUE(KwFwUtils::isLocal(loopback));

    // By client name: only the clients of this machine's instance count.
    EXPECT_FALSE(KwFwUtils::isLocal(std::string("node1"), "127.0.0.1"));  // no focus
    KWPI_Focus::setFocus("Instance001");
    put("Orvanta/Instance001/Machines/node1", "sHOSTNAME", "h1");
    put("Orvanta/Instance001/Machines/phys", "sHOSTNAME", "h2");
    put("Orvanta/Instance001", "sPhysicalNodeName", "PHYS");
    EXPECT_TRUE(KwFwUtils::isLocal(std::string("node1"), "127.0.0.1"));
    // A known client still needs an address of this machine.
    EXPECT_FALSE(KwFwUtils::isLocal(std::string("node1"), "192.0.2.77"));
    EXPECT_FALSE(KwFwUtils::isLocal(std::string("stranger"), "127.0.0.1"));
    // The client named phys counts as local whatever the address.
    EXPECT_TRUE(KwFwUtils::isLocal(std::string("phys"), "192.0.2.77"));
    // An empty client name falls back to the address alone.
    EXPECT_TRUE(KwFwUtils::isLocal(std::string(""), "127.0.0.1"));
}

// Connects directly to "host*client" and returns the failure (code 0 on success).
KwFwError Direct(CJySocket& socket, const std::string& mangled, const Pairs& pairs, int port)
{
    try {
        // The deadline is 20 seconds ahead; the mangled name carries the host before the asterisk
        // and the client after it.
        _connectDirectly(socket, mangled, pairs, port, -1, time(nullptr) + 20, -1, -1, nullptr, nullptr, 1);
    } catch (const KwFwError& error) {
        return error;
    }
    return KwFwError();
}

TEST_F(KwFwConnect, ManagementServerTriesTheListedInterfacesAfterTheCachedOne)
{
    Listener listener(AF_INET, "127.0.0.1", 5);
    ASSERT_TRUE(listener.ok);
    KWPI_Focus::setFocus("Instance001");
    // The stored name differs in case from the client in the mangled name, and the list is still
    // consulted.
    put("Orvanta/Instance001/NexServe", "sNSCLIENTNAME", "NSClient");
    put("Orvanta/Instance001/NexServe", "sNSINTERFACECACHED", "127.0.0.3");
    put("Orvanta/Instance001/NexServe", "sNSINTERFACELIST", "127.0.0.3,127.0.0.1");

    KwFwError error = Direct(socket, "nshost*nsclient", {{"", "nshost"}}, listener.port);
    ASSERT_EQ(error.code, 0) << error.text;
    EXPECT_EQ(PeerText(socket), "127.0.0.1");
    char cached[128] = "";
    // The interface that answered is written back as the new cached one.
    ASSERT_EQ(kwfw_get_reg_value("~NexServe", "sNSINTERFACECACHED", cached, sizeof cached), 0);
    EXPECT_STREQ(cached, "127.0.0.1");

    const std::string function = "KwFwClient::connectToGroupOfNS(): ";
    EXPECT_TRUE(Logged(function + "Connecting to the last known good NS interface 127.0.0.3"));
    EXPECT_TRUE(Logged(function + "Trying custom NS interface 127.0.0.1"));
    // The cached interface is not tried a second time when the list is walked.
    EXPECT_FALSE(Logged(function + "Trying custom NS interface 127.0.0.3"));
    // Only the cached interface's failure is logged as an error; the success ends the walk.
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].rfind(function + "Failed to connect to cached NS interface [127.0.0.3]: Connect to 127.0.0.3:", 0),
              0u)
        << Errors()[0];
    EXPECT_TRUE(Logged("KwFwClient::connectDirectly(): Connected to nshost:" + std::to_string(listener.port) +
                       "/-1 using direct system connect"));
}

TEST_F(KwFwConnect, ManagementServerWithEveryInterfaceFailingThrowsTheLastFailure)
{
    Listener bound(AF_INET, "127.0.0.1", -1);
    ASSERT_TRUE(bound.ok);
    KWPI_Focus::setFocus("Instance001");
    put("Orvanta/Instance001/NexServe", "sNSCLIENTNAME", "nsclient");
    put("Orvanta/Instance001/NexServe", "sNSINTERFACELIST", "127.0.0.4,127.0.0.1");

    KwFwError error = Direct(socket, "nshost*nsclient", {{"", "nshost"}}, bound.port);
    // Every interface fails, and the error thrown is the one from the last interface in the list.
    EXPECT_EQ(error.code, ECONNREFUSED);
    EXPECT_EQ(error.text.rfind("Connect to 127.0.0.1:" + std::to_string(bound.port) + " failed: ", 0), 0u)
        << error.text;
    EXPECT_EQ(Errors().back(),
              "KwFwClient::connectToGroupOfNS(): Couldn't connect to any of the NS interfaces (127.0.0.4,127.0.0.1).");
    char cached[128] = "";
    // A failed walk writes no cached interface, so reading it fails.
    EXPECT_NE(kwfw_get_reg_value("~NexServe", "sNSINTERFACECACHED", cached, sizeof cached), 0);
}

TEST_F(KwFwConnect, ManagementServerListWithoutNamesIsAFailure)
{
    KWPI_Focus::setFocus("Instance001");
    put("Orvanta/Instance001/NexServe", "sNSCLIENTNAME", "nsclient");
    // A list with only a comma gives no interface names at all.
    put("Orvanta/Instance001/NexServe", "sNSINTERFACELIST", ",");
    KwFwError error = Direct(socket, "nshost*nsclient", {{"", "nshost"}}, 8400);
    EXPECT_EQ(error.code, -1);
    // The thrown text lacks the function prefix the logged line carries.
    EXPECT_EQ(error.text, "Couldn't connect to any of the NS interfaces (,).");
}

TEST_F(KwFwConnect, OtherPeersAndAnUnlistedServerUseTheGivenPairs)
{
    Listener listener(AF_INET, "127.0.0.1", 5);
    ASSERT_TRUE(listener.ok);
    KWPI_Focus::setFocus("Instance001");
    put("Orvanta/Instance001/NexServe", "sNSCLIENTNAME", "nsclient");
    put("Orvanta/Instance001/NexServe", "sNSINTERFACELIST", "127.0.0.5");

    // Another client: the list is not consulted.
    ASSERT_EQ(Direct(socket, "127.0.0.1*other", {{"", "127.0.0.1"}}, listener.port).code, 0);
    EXPECT_FALSE(Logged("KwFwClient::connectToGroupOfNS(): Trying custom NS interface 127.0.0.5"));
    socket.Close();

    // This machine is the management server itself: the same.
    put("Orvanta/Instance001/Base", "nPLATTYPE", "1");
    ASSERT_EQ(Direct(socket, "127.0.0.1*nsclient", {{"", "127.0.0.1"}}, listener.port).code, 0);
    EXPECT_FALSE(Logged("KwFwClient::connectToGroupOfNS(): Trying custom NS interface 127.0.0.5"));
    socket.Close();

    // No list: the given pairs.
    put("Orvanta/Instance001/Base", "nPLATTYPE", "2");
    // An empty list makes the given pairs the only route.
    put("Orvanta/Instance001/NexServe", "sNSINTERFACELIST", "");
    ASSERT_EQ(Direct(socket, "127.0.0.1*nsclient", {{"", "127.0.0.1"}}, listener.port).code, 0);
    EXPECT_TRUE(Logged("KwFwClient::connectDirectly(): Successfully connected."));
}

// Names with several addresses come from a hosts file of the test's own, in a namespace of its
// own.
TEST(KwFwConnectIsolated, LocalInterfaceChoosesTheFamilyAndTheLastMatchingAddress)
{
    // A fresh process keeps the hosts file and the namespace from reaching other tests.
    KW_CASE_IN_FRESH_PROCESS();
    const char* const hosts = "127.0.0.1 localhost\n::1 dual\n127.0.0.1 dual\n127.0.0.2 two\n127.0.0.3 two\n";
    IsolatedResult result = RunWithOwnHosts(hosts, [] {
        Listener any(AF_INET, "0.0.0.0", 5);
        if (!any.ok)
            return std::string("no listener");
        std::string report;
        // "dual" has an IPv6 and an IPv4 address; the local side only IPv4.
        CJySocket first;
        KwFwError error = Attempt(first, {{"127.0.0.1", "dual"}}, any.port, any.port + 1, time(nullptr) + 10);
        // On failure the error text goes into the report instead, so a mismatch shows why.
        report += (error.code == 0 ? PeerText(first) : error.text) + "\n";
        first.Close();
        // "two" has two IPv4 addresses: the later one of the resolver's list is used.
        std::vector<CJyIPAddr> all;
        // The resolver's own order is read here, because the expected peer is the last address of
        // that list, not a fixed one.
        CJyIPAddr::GetAllByName("two", all, CJyIPAddr::IP_FAMILY_IPV4);
        CJyString last;
        if (!all.empty())
            all.back().GetAddressString(last);
        CJySocket second;
        error = Attempt(second, {{"127.0.0.1", "two"}}, any.port, -1, time(nullptr) + 10);
        report += (error.code == 0 ? PeerText(second) : error.text) + "\n" + last.c_str() + "\n" +
                  std::to_string(all.size()) + "\n";
        second.Close();
        return report;
    });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    // Four lines: the peer for dual, the peer for two, the resolver's last address for two, and
    // its address count.
    ASSERT_EQ(lines.size(), 4u) << result.output;
    EXPECT_EQ(lines[0], "127.0.0.1");
    EXPECT_EQ(lines[3], "2");
    // The connect to "two" must reach the last address the resolver listed.
    EXPECT_EQ(lines[1], lines[2]);
}

}  // namespace kw_fw_connect_test

// The TCP back-end of a session against real sockets on loopback: options, transport buffers,
// connect, listen and accept on both families, bytes and readiness, and the port records of the
// instance. Fixed and busy ports, missing interfaces and names that do not resolve are tried in
// a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SessionFixture.h"
#include "common/CapturingDebugLog.h"
#include "common/IsolatedChild.h"
#include "foundation/FXErrorUtil.h"
#include "net/JYLNK.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwLastMsgContainer.h"
#include "session/KwnSocketCreator.h"

namespace socket_connection_test {

// Session events as the last-event container shows them.
constexpr uint32_t kInvArgument = 0x09000003;
constexpr uint32_t kMissArgument = 0x0900000D;
constexpr uint32_t kSinUse = 0x0900000E;
constexpr uint32_t kSConnect = 0x09000010;
constexpr uint32_t kSConnectNoListener = 0x09000011;
constexpr uint32_t kSSend = 0x09000012;
constexpr uint32_t kTimeout = 0x0900001F;
constexpr uint32_t kHostNotResolved = 0x0900004B;
// Detailed events are kept under this id: the container's first argument then carries the real
// event as "#<n>", which RecordedDetail reads back.
constexpr uint32_t kInternalError = 0x09000056;
constexpr uint32_t kGenericLostConnection = 0x09000058;
constexpr uint32_t kGenericTimeout = 0x0900005C;
constexpr uint32_t kGenericNoListener = 0x0900005F;

// Bounds a wait that only guards against a hang.
constexpr int kHangGuard = 120;

// The arguments of the error's event item (the newest item that has any), texts as they are and
// numbers in decimal.
std::vector<std::string> EventArguments(const CJyError& error)
{
    std::vector<std::string> out;
    if (error.Chain() == nullptr)
        return out;
    // Walks the chain's items in stored order and takes the arguments of the first item that has
    // any. A null chain or an all-empty chain gives an empty list.
    for (const FXErrorItemPtr& item : error.Chain()->items) {
        if (item->Arguments().empty())
            continue;
        for (const boost::any& value : item->Arguments()) {
            // The pointer form of any_cast yields null on a type mismatch, so each value is tried
            // as a string, then as an int. Any other type shows as "?" so the argument count still
            // matches.
            if (const std::string* text = boost::any_cast<std::string>(&value))
                out.push_back(*text);
            else if (const int* number = boost::any_cast<int>(&value))
                out.push_back(std::to_string(*number));
            else
                out.push_back("?");
        }
        // Stops after the first item with arguments, so later items never mix into the result.
        break;
    }
    return out;
}

int EventId(const CJyError& error)
{
    // The id comes back as an int; callers cast it to uint32_t before comparing with the constants
    // above.
    return FXErrorUtil::GetEventMessage(error);
}

// The container's arguments: texts as they are, numbers as "#<n>".
std::vector<std::string> Recorded(KwLastMsgContainer& container)
{
    std::vector<std::string> out;
    // An empty container returns no arguments instead of reading the head node, whose data is not
    // meaningful then.
    if (container.arguments.NoOfArgs() == 0)
        return out;
    // The arguments form a linked list whose head node is stored inside the container itself.
    for (ArgumentInfo* node = &container.arguments; node != nullptr; node = node->Next()) {
        // Kind 6 nodes hold a raw 32-bit number. It is copied out with memcpy so no alignment of
        // data is assumed. Every other node is read as NUL-terminated text.
        if (node->kind == 6) {
            uint32_t value = 0;
            memcpy(&value, node->data, sizeof(value));
            out.push_back("#" + std::to_string(value));
        } else {
            out.push_back(node->data);
        }
    }
    return out;
}

// The detailed id of an event that the container keeps as the internal-error event.
uint32_t RecordedDetail(KwLastMsgContainer& container)
{
    // Only the internal-error event carries a detail. Any other event gives 0, so comparing the
    // result with a constant fails visibly.
    if (container.eventMessageId != kInternalError)
        return 0;
    const std::vector<std::string> arguments = Recorded(container);
    // The first argument looks like "#150994957". substr(1) drops the '#', leaving 150994957,
    // which is 0x0900000D, kMissArgument. Text without leading digits would make stoul throw.
    return arguments.empty() ? 0 : static_cast<uint32_t>(std::stoul(arguments[0].substr(1)));
}

int IntOption(int fd, int level, int name)
{
    // Starts at -1 so a failed getsockopt shows up as -1 as well as failing the expectation.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// A plain TCP socket of family bound to address:port; listening when listen is set. -1 when the
// system refused.
int RawSocket(int family, const char* address, int port, bool listening)
{
    // A failed socket() is only checked further down at the bind, after the address has been
    // filled in.
    const int fd = socket(family, SOCK_STREAM, 0);
    // The storage is zeroed so the fields that are never set, such as the IPv6 flow info and
    // scope, are zero.
    sockaddr_storage storage = {};
    socklen_t length = 0;
    if (family == AF_INET) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        // The inet_pton result is not checked. Text that does not parse leaves the zeroed (any)
        // address in place.
        inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof *in;
    } else {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
    }
    // Short-circuits so bind runs only on a valid descriptor and listen only when asked for, with
    // a backlog of 4. A failed step closes the descriptor and returns -1.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || (listening && listen(fd, 4) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int LocalPort(int fd)
{
    sockaddr_storage storage = {};
    socklen_t length = sizeof storage;
    // The getsockname result is not checked. On failure the storage stays zeroed, its family is
    // not AF_INET, the IPv6 branch is read, and the port comes out as 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// Connects a plain socket to address:port; 0 or the errno of the connect.
int ConnectRaw(int family, const char* address, int port)
{
    const int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage = {};
    socklen_t length = 0;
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
    }
    // errno is taken right after the blocking connect, before close can overwrite it. Example: a
    // port nobody listens on gives ECONNREFUSED (111).
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

// A port nobody listens on: bound and released again.
int FreePort()
{
    // Port 0 lets the system pick a port. Closing the socket releases it, so a later connect to it
    // finds no listener.
    const int fd = RawSocket(AF_INET, "127.0.0.1", 0, false);
    const int port = LocalPort(fd);
    close(fd);
    return port;
}

class SocketConnectionTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // Connections go straight to the peer, never through a tunnel daemon.
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        // Each test starts from the default family preference (both families), whatever an earlier
        // test set.
        JYLNK_ResetFamilyPreferenceForTesting();
        // The setter returns the allocator that was in place. It is kept in m_allocator and put
        // back in TearDown, so a test that installs FailingAllocator leaves it to no later test.
        m_allocator = CSessionConnectionSocket::SetBufferAllocatorForTest(nullptr);
    }
    void TearDown() override
    {
        CSessionConnectionSocket::SetBufferAllocatorForTest(m_allocator);
        // Clears any preference a test set with JYLNK_SetFamilyPreference, so the next test is
        // unaffected.
        JYLNK_ResetFamilyPreferenceForTesting();
        SessionFixture::TearDown();
    }

    // A server listening on both families, and a client connected to its IPv4 listener, whose
    // accepted end is returned.
    std::unique_ptr<CSessionConnectionSocket> ConnectedPair(CSessionConnectionSocket& server,
                                                            CSessionConnectionSocket& client)
    {
        // Ports of 0 let Listen choose a port per family and write the chosen numbers back into
        // port.
        CSessionPort port(0, 0);
        CJyError error = server.Listen(port, 0);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        // The client dials the IPv4 number that Listen wrote into port.
        error = client.GetConnection("127.0.0.1", port, nullptr, kHangGuard, true);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        CSessionConnectionBase* accepted = nullptr;
        // Starts true so the expectation below proves Accept cleared it.
        bool timedOut = true;
        error = server.Accept(&accepted, kHangGuard, timedOut);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        // The caller owns the accepted end. If Accept failed, accepted is still null, the pointer
        // is empty, and callers stop at ASSERT_TRUE.
        return std::unique_ptr<CSessionConnectionSocket>(static_cast<CSessionConnectionSocket*>(accepted));
    }

    // Tests attach this container with SetEvMsgContainer and then read what the back end recorded.
    KwLastMsgContainer container;

private:
    CSessionConnectionSocket::BufferAllocator m_allocator = nullptr;
};

// Returns null for every size, so the back end's allocation failure path runs without exhausting
// memory.
char* FailingAllocator(unsigned int)
{
    return nullptr;
}

TEST(SocketErrorNames, TableAndLookup)
{
    int rows = 0;
    // The table ends at a row whose text is null. The rows are counted up to it and must be 35.
    while (SocketErrToStrTab[rows].text != nullptr)
        ++rows;
    EXPECT_EQ(rows, 35);
    const struct {
        int code;
        const char* name;
    } cases[] = {{111, "ECONNREFUSED"}, {4, "EINTR"}, {11, "EWOULDBLOCK"}, {39, "ENOTEMPTY"}, {12345, "Unknown"},
                 {0, "Unknown"}};
    // Known codes map to their names. An unknown code, 0 included, maps to "Unknown".
    for (const auto& c : cases)
        EXPECT_STREQ(ErrCodeToErrStr(c.code, SocketErrToStrTab), c.name) << c.code;
}

// ---- Socket options and settings

TEST_F(SocketConnectionTest, SocketOptionsFollowTheSettings)
{
    const struct {
        const char* timeout;
        const char* interval;
        int idle;
        int probe;
    } cases[] = {
        {nullptr, nullptr, 300, 1},  // defaults; an interval of 0 becomes 1
        {"120", "7", 120, 7},
        {"0", "7", -1, -1},  // no tuning: the system's values stay
    };
    for (const auto& c : cases) {
        // Both keep-alive fields are deleted before each case, so a case without values really
        // runs on the defaults.
        KWPlatformInfo info(0, 0);
        info.deleteField("Session", "nTCP_KEEPALIVE_TIMEOUT");
        info.deleteField("Session", "nTCP_KEEPALIVE_INTERVAL");
        if (c.timeout != nullptr) {
            SetString("Session", "nTCP_KEEPALIVE_TIMEOUT", c.timeout);
            SetString("Session", "nTCP_KEEPALIVE_INTERVAL", c.interval);
        }
        // CreateSocketPair yields two connected sockets. Only a's options are inspected.
        CJySocket a;
        CJySocket b;
        ASSERT_FALSE(CJySocket::CreateSocketPair(&a, &b).IsError());
        const int fd = a.GetDescriptor();
        const int on = 1;
        // SO_REUSEADDR is switched on and close-on-exec switched off first, so the checks below
        // prove SetSocketOptions reverses both.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        fcntl(fd, F_SETFD, 0);
        // The system's own keep-alive values are read before tuning, for the case where tuning
        // must leave them alone.
        const int systemIdle = IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
        const int systemProbe = IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);

        SetSocketOptions(a);

        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        // Preset to {1,1}, so an l_onoff of 0 read back proves getsockopt wrote it.
        linger lingering = {1, 1};
        socklen_t length = sizeof lingering;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, &length), 0);
        EXPECT_EQ(lingering.l_onoff, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // The options never switch the socket to non-blocking mode.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle < 0 ? systemIdle : c.idle);
        EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.probe < 0 ? systemProbe : c.probe);
        a.Close();
        b.Close();
    }
}

TEST_F(SocketConnectionTest, BufferSizeSettingsInRangeAreKept)
{
    {
        CSessionConnectionSocket connection;
        // With no settings, both buffer sizes default to 65536.
        EXPECT_EQ(connection.GetSendBufferSizeSetting(), 65536);
        EXPECT_EQ(connection.GetRecvBufferSizeSetting(), 65536);
    }
    // The settings are read when a connection is constructed, hence the fresh connection in each
    // block.
    SetNumber("Session", "nSendBufSize", 1048575);
    SetNumber("Session", "nRecvBufSize", 1);
    {
        CSessionConnectionSocket connection;
        // 1048575 and 1 are kept, so these cases bound the accepted range on both sides.
        EXPECT_EQ(connection.GetSendBufferSizeSetting(), 1048575);
        EXPECT_EQ(connection.GetRecvBufferSizeSetting(), 1);
    }
    SetNumber("Session", "nSendBufSize", 1048576);
    SetNumber("Session", "nRecvBufSize", 0);
    CSessionConnectionSocket connection;
    // Just outside that range, 1048576 and 0 both fall back to the 65536 default.
    EXPECT_EQ(connection.GetSendBufferSizeSetting(), 65536);
    EXPECT_EQ(connection.GetRecvBufferSizeSetting(), 65536);
}

TEST_F(SocketConnectionTest, AdoptedSocketsGetOptionsAndPeerName)
{
    CJySocket a;
    CJySocket b;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&a, &b).IsError());
    {
        // Adoption through the constructor and adoption through SetConnectedSocket are checked
        // alike: both apply the options and report the peer.
        CSessionConnectionSocket byConstructor(a);
        CSessionConnectionSocket bySetter;
        bySetter.SetConnectedSocket(b);
        for (CSessionConnectionSocket* connection : {&byConstructor, &bySetter}) {
            CJyString peer;
            ASSERT_FALSE(connection->GetPeerName(peer).IsError());
            EXPECT_STREQ(peer.c_str(), "127.0.0.1");
        }
        for (const CJySocket* socket : {&a, &b}) {
            // The options land on the adopted CJySocket objects themselves, seen through their
            // descriptors.
            EXPECT_EQ(fcntl(socket->GetDescriptor(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(IntOption(socket->GetDescriptor(), SOL_SOCKET, SO_KEEPALIVE), 1);
        }
        // A cleared connection forgets its socket: neither it nor its destructor closes it.
        bySetter.Clear();
        bool timedOut = false;
        int waiting = 0;
        // Once cleared, the connection has no socket, so a readiness check reports that no good
        // socket exists.
        EXPECT_NE(bySetter.CheckDataWaiting(false, &waiting, 0, timedOut).AsString().find("No good socket"),
                  std::string::npos);
    }
    // b outlives bySetter's destruction because Clear dropped it, so the test closes b itself
    // below.
    EXPECT_NE(fcntl(b.GetDescriptor(), F_GETFD), -1);
    EXPECT_EQ(fcntl(a.GetDescriptor(), F_GETFD), -1) << "the connection that kept its socket closed it";
    b.Close();
}

// ---- Transport buffers

TEST_F(SocketConnectionTest, BuffersAreLentKeptAndGivenBack)
{
    CSessionConnectionSocket connection;
    kwnTransportData lent;
    // A zero-length message still gets a 24-byte zeroed header but no data block.
    ASSERT_FALSE(connection.AllocateNetworkProtocolStruct(0, lent, KWN_OP_SEND).IsError());
    ASSERT_NE(lent.header.block, nullptr);
    EXPECT_EQ(lent.header.validLength, 24u);
    EXPECT_EQ(lent.header.capacity, 24u);
    EXPECT_EQ(std::string(lent.header.block, 24), std::string(24, '\0'));
    EXPECT_EQ(lent.data.block, nullptr);
    EXPECT_EQ(lent.data.validLength, 0u);

    // The header is zeroed for every message.
    memset(lent.header.block, 0x5A, 24);
    // 65512 data bytes plus the 24-byte header make 65536. This is the largest message whose data
    // block is kept between messages.
    ASSERT_FALSE(connection.AllocateNetworkProtocolStruct(65512, lent, KWN_OP_SEND).IsError());
    EXPECT_EQ(std::string(lent.header.block, 24), std::string(24, '\0'));
    char* const block = lent.data.block;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(lent.data.validLength, 65512u);
    memset(block, 'x', 65512);

    // A smaller message reuses the block with its contents, and it is kept after the message.
    ASSERT_FALSE(connection.AllocateNetworkProtocolStruct(100, lent, KWN_OP_RECEIVE).IsError());
    EXPECT_EQ(lent.data.block, block);
    EXPECT_EQ(lent.data.validLength, 100u);
    EXPECT_EQ(lent.data.block[99], 'x');
    // Releasing after a message within the limit keeps the block, and the next allocation lends
    // the same one again.
    ASSERT_FALSE(connection.ReleaseNetworkProtocolStruct(lent).IsError());
    ASSERT_FALSE(connection.AllocateNetworkProtocolStruct(0, lent, KWN_OP_SEND).IsError());
    EXPECT_EQ(lent.data.block, block);

    // After a message beyond 65512 bytes the block is given back.
    ASSERT_FALSE(connection.AllocateNetworkProtocolStruct(70000, lent, KWN_OP_RECEIVE).IsError());
    EXPECT_EQ(lent.data.validLength, 70000u);
    ASSERT_FALSE(connection.ReleaseNetworkProtocolStruct(lent).IsError());
    ASSERT_FALSE(connection.AllocateNetworkProtocolStruct(0, lent, KWN_OP_SEND).IsError());
    EXPECT_EQ(lent.data.block, nullptr);
    EXPECT_EQ(lent.data.validLength, 0u);
}

TEST_F(SocketConnectionTest, FailedAllocationsAreReported)
{
    CSessionConnectionSocket connection;
    // What the caller owned is given back before it borrows the connection's buffers.
    kwnTransportData lent(true, true);
    // A 16-byte block owned by the caller, standing for memory the caller allocated itself.
    lent.data.block = new char[16];
    lent.data.capacity = lent.data.validLength = 16;
    ASSERT_FALSE(connection.AllocateNetworkProtocolStruct(100, lent, KWN_OP_SEND).IsError());
    // The ownership marks are cleared because the buffers now in lent were lent by the connection.
    lent.header.owned = lent.data.owned = false;

    // Installed after connection was constructed, so that connection's header already exists and
    // only the growing data block fails. TearDown restores the previous allocator.
    CSessionConnectionSocket::SetBufferAllocatorForTest(&FailingAllocator);
    CJyError error = connection.AllocateNetworkProtocolStruct(1000, lent, KWN_OP_SEND);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 14));
    // The message names 1024 bytes for a 1000-byte request: 24 more, the same gap as between 65512
    // and 65536.
    EXPECT_NE(error.AsString().find("Failed to allocate memory for 1024 bytes"), std::string::npos)
        << error.AsString();
    // The block lent by the first call was freed to grow: the caller no longer points into it.
    EXPECT_EQ(lent.data.block, nullptr);
    EXPECT_EQ(lent.data.validLength, 0u);
    // The header of a connection that could not allocate one stays empty.
    CSessionConnectionSocket headless;
    kwnTransportData empty;
    // A zero-length lend still succeeds, with an empty header.
    EXPECT_FALSE(headless.AllocateNetworkProtocolStruct(0, empty, KWN_OP_SEND).IsError());
    EXPECT_EQ(empty.header.block, nullptr);
    EXPECT_EQ(empty.header.validLength, 0u);
}

// ---- Connect, listen and accept on loopback

TEST_F(SocketConnectionTest, ListenOnBothFamiliesAndAcceptEach)
{
    CSessionConnectionSocket server;
    CSessionPort port(0, 0);
    // Both families bind on system-chosen ports, so both numbers come back non-zero.
    ASSERT_FALSE(server.Listen(port, 0).IsError());
    EXPECT_NE(port.ipv4Port, 0u);
    EXPECT_NE(port.ipv6Port, 0u);

    struct {
        const char* host;
        CSessionPort port;
        const char* peer;
    } clients[] = {{"127.0.0.1", CSessionPort(port.ipv4Port, 0), "127.0.0.1"},
                   {"::1", CSessionPort(0, port.ipv6Port), "::1"}};
    for (auto& c : clients) {
        CSessionConnectionSocket client;
        CJyError error = client.GetConnection(c.host, c.port, "me", kHangGuard, true);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        CJyString clientPeer;
        ASSERT_FALSE(client.GetPeerName(clientPeer).IsError());
        EXPECT_STREQ(clientPeer.c_str(), c.peer);

        // A connection that arrives on IPv6 can only be taken from the IPv6 listener.
        CSessionConnectionBase* accepted = nullptr;
        bool timedOut = true;
        error = server.Accept(&accepted, kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // The accepted connection is owned here and deleted at the end of each round.
        std::unique_ptr<CSessionConnectionBase> owner(accepted);
        EXPECT_FALSE(timedOut);
        CJyString peer;
        ASSERT_FALSE(accepted->GetPeerName(peer).IsError());
        EXPECT_STREQ(peer.c_str(), c.peer);
        EXPECT_TRUE(accepted->IsConnected(false));
    }

    // Nothing waiting on a listener: a poll times out.
    int waiting = -1;
    bool timedOut = false;
    // Polling a listener with a timeout of 0 and nothing pending yields error 258, sets timedOut,
    // and sets waiting to 0.
    CJyError error = server.CheckDataWaiting(true, &waiting, 0, timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 258));
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(waiting, 0);
    // A timeout leaves the listener counted as connected.
    EXPECT_TRUE(server.IsConnected(true));
}

TEST_F(SocketConnectionTest, ListenRefusesBadStateAndPorts)
{
    CSessionConnectionSocket server;
    server.SetEvMsgContainer(container);
    // A port of a non-socket type is refused before any bind. The container keeps kMissArgument as
    // the detail.
    CSessionPort netbios(0, 0);
    netbios.type = CSessionPort::SESS_NETBIOS;
    CJyError error = server.Listen(netbios, 1);
    EXPECT_NE(error.AsString().find("Port type 2 is not socket"), std::string::npos) << error.AsString();
    EXPECT_EQ(RecordedDetail(container), kMissArgument);

    CSessionPort port(0, 0);
    ASSERT_FALSE(server.Listen(port, 1).IsError());
    // The server already holds sockets, so both families fail. The message joins the IPv4 and IPv6
    // failures and the already-valid state, and the detail is kSinUse.
    CSessionPort again(0, 0);
    error = server.Listen(again, 1);
    const std::string text = error.AsString();
    EXPECT_NE(text.find("IPv4 bind failed [Error='"), std::string::npos) << text;
    EXPECT_NE(text.find("'] AND IPv6 bind failed [Error='"), std::string::npos) << text;
    EXPECT_NE(text.find("Socket already valid; Failing"), std::string::npos) << text;
    EXPECT_EQ(RecordedDetail(container), kSinUse);

    // Without sockets there is nothing to accept on.
    CSessionConnectionSocket idle;
    // Preset to a non-null value. Only the error and timedOut are checked after the call.
    CSessionConnectionBase* accepted = reinterpret_cast<CSessionConnectionBase*>(&idle);
    bool timedOut = true;
    error = idle.Accept(&accepted, 0, timedOut);
    EXPECT_NE(error.AsString().find("No good socket to receive data on"), std::string::npos) << error.AsString();
    // The missing-socket failure clears timedOut; it is not a timeout.
    EXPECT_FALSE(timedOut);
    // A null out-parameter is rejected with error 87, with the parameter named in the message.
    error = idle.Accept(nullptr, 0, timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87));
    EXPECT_NE(error.AsString().find("AcceptedSock is NULL"), std::string::npos);

    // After Disconnect the server holds no sockets, so Accept fails just as it does on a
    // connection that never listened.
    server.Disconnect();
    error = server.Accept(&accepted, 0, timedOut);
    EXPECT_NE(error.AsString().find("No good socket to receive data on"), std::string::npos) << error.AsString();
}

TEST_F(SocketConnectionTest, FailedConnectsAreReportedWithTheHost)
{
    CSessionConnectionSocket client;
    client.SetEvMsgContainer(container);
    // Nobody listens on this port, so the connect is refused.
    const int free = FreePort();
    CSessionPort port(static_cast<uint32_t>(free), 0);
    // The host text has '*'-separated parts. Only the part before the first '*' reaches the
    // arguments as the host, and 111 is ECONNREFUSED, as in the table test above.
    CJyError error = client.GetConnection("127.0.0.1*someclient*5555", port, nullptr, kHangGuard, true);
    EXPECT_EQ(static_cast<uint32_t>(EventId(error)), kSConnectNoListener) << error.AsString();
    std::vector<std::string> arguments = EventArguments(error);
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], "");
    EXPECT_EQ(arguments[1], "127.0.0.1");
    EXPECT_EQ(arguments[2], "111");
    EXPECT_NE(arguments[3].find("127.0.0.1"), std::string::npos) << arguments[3];
    // The container keeps the generic no-listener event with the host as its only argument, not
    // the detailed event.
    EXPECT_EQ(container.eventMessageId, kGenericNoListener);
    EXPECT_EQ(Recorded(container), std::vector<std::string>{"127.0.0.1"});

    // A port of another type offers the firewall client no port numbers at all.
    CSessionPort netbios(static_cast<uint32_t>(free), static_cast<uint32_t>(free));
    netbios.type = CSessionPort::SESS_NETBIOS;
    // A non-socket port gives -1 as the port argument and a message about the missing remote port.
    error = client.GetConnection("127.0.0.1", netbios, "me", kHangGuard, true);
    EXPECT_EQ(static_cast<uint32_t>(EventId(error)), kSConnect) << error.AsString();
    arguments = EventArguments(error);
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[2], "-1");
    EXPECT_NE(arguments[3].find("valid remote port"), std::string::npos) << arguments[3];
}

// ---- Bytes and readiness

TEST_F(SocketConnectionTest, BytesTravelBothWays)
{
    CSessionConnectionSocket server;
    CSessionConnectionSocket client;
    std::unique_ptr<CSessionConnectionSocket> accepted = ConnectedPair(server, client);
    ASSERT_TRUE(accepted);

    char hello[] = "hello";
    bool timedOut = true;
    // A flags value of 0 and a timedOut cleared on success. The final null argument is left unused
    // here.
    ASSERT_FALSE(client.SendBytes(hello, 5, 0, kHangGuard, timedOut, nullptr).IsError());
    EXPECT_FALSE(timedOut);

    // The session's own flag bits are stripped; the others (a peek here) reach the socket.
    char got[8] = {};
    int received = -1;
    CJyError error =
        accepted->ReceiveBytes(got, 5, 0x2000 | 0x40000 | MSG_PEEK, kHangGuard, timedOut, &received, nullptr);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(received, 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    memset(got, 0, sizeof got);
    // The second receive, without the peek, reads the same five bytes and takes them off the
    // socket.
    ASSERT_FALSE(accepted->ReceiveBytes(got, 5, 0, kHangGuard, timedOut, &received, nullptr).IsError());
    EXPECT_EQ(std::string(got, 5), "hello");

    // Nothing more comes: the receive times out without recording anything.
    accepted->SetEvMsgContainer(container);
    // A timeout of 1 with nothing queued. The timeout event goes into the error only; the
    // container stays at 0.
    error = accepted->ReceiveBytes(got, 1, 0, 1, timedOut, &received, nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(static_cast<uint32_t>(EventId(error)), kTimeout);
    EXPECT_NE(error.AsString().find("Timed out receiving bytes. Socket="), std::string::npos) << error.AsString();
    EXPECT_EQ(container.eventMessageId, 0u);
}

TEST_F(SocketConnectionTest, InvalidSocketsMoveNoBytes)
{
    CSessionConnectionSocket idle;
    idle.SetEvMsgContainer(container);
    char buffer[4] = {};
    bool timedOut = true;
    // A connection that never connected fails the send at once. timedOut is cleared, and the event
    // arguments name "Socket" as the invalid one.
    CJyError error = idle.SendBytes(buffer, 4, 0, 1, timedOut, nullptr);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(static_cast<uint32_t>(EventId(error)), kInvArgument);
    EXPECT_EQ(EventArguments(error), (std::vector<std::string>{"", "", "Socket"}));
    EXPECT_EQ(RecordedDetail(container), kInvArgument);

    // A receive reports the same, but records nothing and leaves the outs alone.
    KwLastMsgContainer fresh;
    // A fresh container proves the receive records nothing, unlike the send above.
    idle.SetEvMsgContainer(fresh);
    int received = 77;
    timedOut = true;
    error = idle.ReceiveBytes(buffer, 4, 0, 1, timedOut, &received, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(EventId(error)), kInvArgument);
    EXPECT_NE(error.AsString().find("Invalid socket"), std::string::npos);
    EXPECT_TRUE(timedOut);
    // On this failure the receive writes neither received nor timedOut.
    EXPECT_EQ(received, 77);
    EXPECT_EQ(fresh.eventMessageId, 0u);
}

TEST_F(SocketConnectionTest, SendingToAClosedPeerFailsWithoutASignal)
{
    CSessionConnectionSocket server;
    CSessionConnectionSocket client;
    std::unique_ptr<CSessionConnectionSocket> accepted = ConnectedPair(server, client);
    ASSERT_TRUE(accepted);
    client.SetEvMsgContainer(container);
    // Destroying the accepted end closes it, as the adoption test shows, so the client's peer is
    // gone.
    accepted.reset();

    // The first sends may still be taken by the kernel; one of the next ones must fail. The
    // signal keeps its default action meanwhile, which would end the test program.
    std::vector<char> block(65536, 'b');
    CJyError error;
    bool timedOut = false;
    // The default action is forced during the sends. A SIGPIPE raised by a send would end the
    // process, so getting past the loop shows the back end's sends raise none.
    void (*previous)(int) = signal(SIGPIPE, SIG_DFL);
    // Up to 100 sends of 64 KiB each. The loop ends at the first failure.
    for (int attempt = 0; attempt < 100 && !error.IsError(); ++attempt)
        error = client.SendBytes(block.data(), static_cast<int>(block.size()), 0, kHangGuard, timedOut, nullptr);
    // The previous handler is restored before any assertion can leave the test.
    signal(SIGPIPE, previous);
    ASSERT_TRUE(error.IsError());
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(RecordedDetail(container), kSSend);
}

TEST_F(SocketConnectionTest, DataWaitingIsPeekedAndLeftInPlace)
{
    CSessionConnectionSocket server;
    CSessionConnectionSocket client;
    std::unique_ptr<CSessionConnectionSocket> accepted = ConnectedPair(server, client);
    ASSERT_TRUE(accepted);
    accepted->SetEvMsgContainer(container);

    int waiting = -1;
    bool timedOut = false;
    // With a timeout of 0 and no data, the check fails with 258, reports 0 bytes, records
    // kGenericTimeout in the container, and leaves the connection up.
    CJyError error = accepted->CheckDataWaiting(false, &waiting, 0, timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 258));
    EXPECT_NE(error.AsString().find("Timed out"), std::string::npos);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(container.eventMessageId, kGenericTimeout);
    EXPECT_TRUE(accepted->IsConnected(false));

    // Waits until at least count bytes are reported (the bytes may reach the socket in parts).
    auto reported = [&](int count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuard);
        do {
            error = accepted->CheckDataWaiting(false, &waiting, kHangGuard, timedOut);
            if (error.IsError() || waiting >= count)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < end);
    };
    struct {
        int sent;
        int reported;
    } cases[] = {{3, 3}, {10000, 8192}};
    std::vector<char> block(10000, 'd');
    std::vector<char> sink(10000);
    for (const auto& c : cases) {
        ASSERT_FALSE(client.SendBytes(block.data(), c.sent, 0, kHangGuard, timedOut, nullptr).IsError());
        // The readiness check leaves the bytes for the receive that follows.
        for (int round = 0; round < 2; ++round) {
            reported(c.reported);
            ASSERT_FALSE(error.IsError()) << error.AsString();
            EXPECT_FALSE(timedOut);
            EXPECT_EQ(waiting, c.reported);
        }
        int received = 0;
        // Receiving everything that was sent empties the socket before the next case.
        ASSERT_FALSE(
            accepted->ReceiveBytes(sink.data(), c.sent, 0, kHangGuard, timedOut, &received, nullptr).IsError());
        EXPECT_EQ(received, c.sent);
    }

    // The peer closes: the readiness check finds the connection lost.
    client.Disconnect();
    error = accepted->CheckDataWaiting(false, &waiting, kHangGuard, timedOut);
    EXPECT_NE(error.AsString().find("Failed to peek data on socket. Connection has been lost"), std::string::npos)
        << error.AsString();
    EXPECT_EQ(container.eventMessageId, kGenericLostConnection);
    EXPECT_FALSE(accepted->IsConnected(false));
}

TEST_F(SocketConnectionTest, ReadinessArgumentsAndStateAreCheckedFirst)
{
    CSessionConnectionSocket server;
    server.SetEvMsgContainer(container);
    CSessionPort port(0, 0);
    ASSERT_FALSE(server.Listen(port, 0).IsError());

    bool timedOut = true;
    // A null bytesWaiting fails first and clears timedOut. The detail is kMissArgument, and the
    // last recorded argument names the parameter.
    CJyError error = server.CheckDataWaiting(true, nullptr, 0, timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_NE(error.AsString().find("bytesWaiting is NULL"), std::string::npos);
    EXPECT_EQ(RecordedDetail(container), kMissArgument);
    ASSERT_FALSE(Recorded(container).empty());
    EXPECT_NE(Recorded(container).back().find("Required parameter missing [bytesWaiting]"), std::string::npos)
        << Recorded(container).back();

    int waiting = 5;
    // Asking for data readiness on a listening server is a state error. waiting keeps its preset
    // 5.
    error = server.CheckDataWaiting(false, &waiting, 0, timedOut);
    EXPECT_NE(error.AsString().find("Bad state: IPv6 socket is valid but state is not 'listening'"),
              std::string::npos)
        << error.AsString();
    EXPECT_EQ(waiting, 5);
}

// ---- Fixed and busy ports, interfaces and names, each in a namespace of its own

TEST_F(SocketConnectionTest, BusyWantedPortMovesToASystemPortWhenAllowed)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The body runs in a new network namespace, whose loopback starts down; the setup brings it
    // up. The body's report comes back as output lines.
    IsolatedResult result = RunIsolated(
        CLONE_NEWNET, [] { return RunCommand("ip link set lo up"); },
        [] {
            std::string report;
            // A listener on all IPv4 addresses at a system port makes that port busy for every
            // later IPv4 bind.
            const int holder = RawSocket(AF_INET, "0.0.0.0", 0, true);
            const int busy = LocalPort(holder);
            {
                CSessionConnectionSocket moved;
                CSessionPort port(static_cast<uint32_t>(busy), 0);
                // Flags 1 lets a busy wanted port move to a system port. The report line reads "ok
                // moved v6", and a plain connect to the moved port then succeeds with 0.
                CJyError error = moved.Listen(port, 1);
                report += std::string(error.IsError() ? "fail" : "ok") + " " +
                          (port.ipv4Port != 0 && port.ipv4Port != static_cast<uint32_t>(busy) ? "moved" : "kept") +
                          " " + (port.ipv6Port != 0 ? "v6" : "no-v6") + "\n";
                report += std::to_string(ConnectRaw(AF_INET, "127.0.0.1", static_cast<int>(port.ipv4Port))) + "\n";
            }
            {
                // Without the flag the family fails and keeps the wanted number; IPv6 carries on.
                CSessionConnectionSocket kept;
                CSessionPort port(static_cast<uint32_t>(busy), 0);
                // Flags 0 keeps the busy number, and the listen still succeeds because IPv6 binds.
                CJyError error = kept.Listen(port, 0);
                report += std::string(error.IsError() ? "fail" : "ok") + " " +
                          (port.ipv4Port == static_cast<uint32_t>(busy) ? "kept" : "changed") + "\n";
            }
            {
                // IPv4 alone is wanted: its failure is the outcome.
                JYLNK_SetFamilyPreference(AF_INET);
                CSessionConnectionSocket only;
                KwLastMsgContainer recorded;
                only.SetEvMsgContainer(recorded);
                CSessionPort port(static_cast<uint32_t>(busy), 0);
                // Even with flags 1, an IPv4-only preference makes the busy bind the outcome: the
                // listen is refused and the detail is kMissArgument.
                CJyError error = only.Listen(port, 1);
                report += (error.AsString().find("IPv4 bind failed [Error='") != std::string::npos ? "refused"
                                                                                                   : error.AsString()) +
                          " " + std::to_string(RecordedDetail(recorded)) + "\n";
            }
            // The busy port stays held until all three cases have run.
            close(holder);
            return report;
        });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), 4u) << result.output;
    EXPECT_EQ(lines[0], "ok moved v6");
    EXPECT_EQ(lines[1], "0");
    EXPECT_EQ(lines[2], "ok kept");
    EXPECT_EQ(lines[3], "refused " + std::to_string(kMissArgument));
}

TEST_F(SocketConnectionTest, LocalInterfacesSettingBindsLoopbackOnly)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The setting is present (with value 0) for the first round. The second round deletes it, and
    // only then do the extra addresses accept connections.
    SetNumber("Session", "useLocalInterfaces", 0);
    IsolatedResult result = RunIsolated(
        CLONE_NEWNET,
        [] {
            // Extra addresses on lo give the connects a non-loopback target. nodad makes the IPv6
            // address usable at once.
            return RunCommand("ip link set lo up && ip addr add 10.77.0.1/32 dev lo && "
                              "ip -6 addr add fd00::77/128 dev lo nodad");
        },
        [] {
            std::string report;
            for (bool localOnly : {true, false}) {
                KWPlatformInfo info(0, 0);
                if (!localOnly)
                    info.deleteField("Session", "useLocalInterfaces");
                CSessionConnectionSocket server;
                CSessionPort port(0, 0);
                CJyError error = server.Listen(port, 0);
                const int v4 = static_cast<int>(port.ipv4Port);
                const int v6 = static_cast<int>(port.ipv6Port);
                report += std::string(error.IsError() ? "fail" : "ok") + " " +
                          std::to_string(ConnectRaw(AF_INET, "127.0.0.1", v4)) + " " +
                          std::to_string(ConnectRaw(AF_INET, "10.77.0.1", v4)) + " " +
                          std::to_string(ConnectRaw(AF_INET6, "::1", v6)) + " " +
                          std::to_string(ConnectRaw(AF_INET6, "fd00::77", v6)) + "\n";
            }
            return report;
        });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), 2u) << result.output;
    const std::string refused = std::to_string(ECONNREFUSED);
    EXPECT_EQ(lines[0], "ok 0 " + refused + " 0 " + refused);
    EXPECT_EQ(lines[1], "ok 0 0 0 0");
}

TEST_F(SocketConnectionTest, IPv4AloneIsEnoughWhenIPv6CannotBind)
{
    KW_CASE_IN_FRESH_PROCESS();
    // IPv6 cannot bind its loopback address at all: the retry on a system port binds nothing
    // either.
    SetNumber("Session", "useLocalInterfaces", 0);
    IsolatedResult result = RunIsolated(
        CLONE_NEWNET,
        [] {
            std::string refused = RunCommand("ip link set lo up");
            if (refused.empty()) {
                // A setup that returns a non-empty string refuses to run the case. This happens
                // when IPv6 on lo cannot be switched off.
                std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1\n";
                std::ifstream check("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
                std::string value;
                if (!(check >> value) || value != "1")
                    refused = "cannot switch IPv6 off on the loopback interface";
            }
            return refused;
        },
        [] {
            std::string report;
            for (int flags : {1, 0}) {
                CSessionConnectionSocket server;
                // Only IPv6 wants a fixed number, 5000. IPv4 takes a system port.
                CSessionPort port(0, 5000);
                // Flags 1 retries the failed family on a system port, fails again, and leaves
                // ipv6Port 0. Flags 0 leaves the wanted 5000. Both listens succeed on IPv4 alone.
                CJyError error = server.Listen(port, flags);
                report += std::string(error.IsError() ? "fail" : "ok") + " " +
                          (port.ipv4Port != 0 ? "v4" : "no-v4") + " " + std::to_string(port.ipv6Port) + "\n";
            }
            return report;
        });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), 2u) << result.output;
    // Without the retry a failed family keeps the number it wanted.
    EXPECT_EQ(lines[0], "ok v4 0");
    EXPECT_EQ(lines[1], "ok v4 5000");
}

TEST_F(SocketConnectionTest, UnresolvableNameIsReportedWithTheHostOnly)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The own hosts file lists localhost only, and the .invalid domain never resolves through DNS.
    IsolatedResult result = RunWithOwnHosts(
        "127.0.0.1 localhost\n",
        [] {
            CSessionConnectionSocket client;
            KwLastMsgContainer recorded;
            client.SetEvMsgContainer(recorded);
            CSessionPort port(8400, 0);
            // As in the refused connect, only the part before the first '*' is taken as the host.
            // It is the sole event argument.
            CJyError error = client.GetConnection("nohost-kw.invalid*someclient*8400", port, nullptr, 5, true);
            std::string report = std::to_string(EventId(error)) + "\n";
            for (const std::string& argument : EventArguments(error))
                report += argument + "|";
            report += "\n" + std::to_string(RecordedDetail(recorded)) + "\n";
            return report;
        });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), 3u) << result.output;
    EXPECT_EQ(lines[0], std::to_string(kHostNotResolved));
    EXPECT_EQ(lines[1], "nohost-kw.invalid|");
    EXPECT_EQ(lines[2], std::to_string(kHostNotResolved));
}

// ---- Port records

unsigned long RuntimeValue(const char* section, const char* name)
{
    KWPlatformInfo info(0, 0);
    unsigned long value = 0;
    // 999999 marks a value that is absent, which no real port number can be.
    return info.getNumber(section, name, &value) ? value : 999999;
}

TEST_F(SocketConnectionTest, RegisteringWritesOnlyTheFamiliesGiven)
{
    CSessionConnectionSocket records;
    CSessionPort v4only(8400, 0);
    // A port without an IPv6 number writes svc_v4 only.
    ASSERT_FALSE(records.RegisterPort("svc", &v4only).IsError());
    EXPECT_EQ(RuntimeValue("Runtime", "svc_v4"), 8400u);
    EXPECT_EQ(RuntimeValue("Runtime", "svc_v6"), 999999u);
    CSessionPort both(8402, 8401);
    // Registering again overwrites both families with the new numbers.
    ASSERT_FALSE(records.RegisterPort("svc", &both).IsError());
    EXPECT_EQ(RuntimeValue("Runtime", "svc_v4"), 8402u);
    EXPECT_EQ(RuntimeValue("Runtime", "svc_v6"), 8401u);

    CSessionPort netbios(8400, 8401);
    netbios.type = CSessionPort::SESS_NETBIOS;
    // A non-socket port registers nothing, and the call reports that.
    CJyError error = records.RegisterPort("other", &netbios);
    EXPECT_NE(error.AsString().find("No port registered for service other"), std::string::npos) << error.AsString();
    CSessionPort none(0, 0);
    error = records.SavePort("other", &none);
    EXPECT_NE(error.AsString().find("No port saved for service other"), std::string::npos) << error.AsString();
    // Saved records take the SAVED_ prefix in the Runtime section.
    ASSERT_FALSE(records.SavePort("svc", &v4only).IsError());
    EXPECT_EQ(RuntimeValue("Runtime", "SAVED_svc_v4"), 8400u);

    // Unregistering deletes only the families the port has.
    ASSERT_FALSE(records.UnRegisterPort("svc", &none).IsError());
    EXPECT_EQ(RuntimeValue("Runtime", "svc_v4"), 8402u);
    ASSERT_FALSE(records.UnRegisterPort("svc", &v4only).IsError());
    EXPECT_EQ(RuntimeValue("Runtime", "svc_v4"), 999999u);
    EXPECT_EQ(RuntimeValue("Runtime", "svc_v6"), 8401u);
    ASSERT_FALSE(records.UnRegisterPort("svc", &v4only).IsError()) << "a missing record counts as deleted";
    // An empty name returns without error, whereas a null name fails.
    EXPECT_FALSE(records.UnRegisterPort("", &both).IsError());
    error = records.UnRegisterPort(nullptr, &both);
    EXPECT_NE(error.AsString().find("Service name is empty"), std::string::npos);

    // The interface answers for saved ports stay the base's.
    CSessionConnectionBase& slot = records;
    EXPECT_NE(slot.LookupSavedPort("svc", &both).AsString().find("Not Supported"), std::string::npos);
}

TEST_F(SocketConnectionTest, LookupFollowsTheFamilyPreferenceAndChecksNumbers)
{
    SetNumber("Runtime", "svc_v4", 8400);
    SetNumber("Runtime", "svc_v6", 8401);
    CSessionConnectionSocket records;

    // With an IPv4-only preference, only svc_v4 is read. The port type of SESS_UNKNOWN becomes
    // SESS_TCP.
    JYLNK_SetFamilyPreference(AF_INET);
    CSessionPort port(0, 0);
    port.type = CSessionPort::SESS_UNKNOWN;
    ASSERT_FALSE(records.LookupPort("svc", &port).IsError());
    EXPECT_EQ(port.type, CSessionPort::SESS_TCP);
    EXPECT_EQ(port.ipv4Port, 8400u);
    EXPECT_EQ(port.ipv6Port, 0u);

    JYLNK_ResetFamilyPreferenceForTesting();
    CSessionPort both(0, 0);
    ASSERT_FALSE(records.LookupPort("svc", &both).IsError());
    EXPECT_EQ(both.ipv4Port, 8400u);
    EXPECT_EQ(both.ipv6Port, 8401u);

    // 70000 is outside the 16-bit TCP port range, so the lookup fails and reports 0/0 rather than
    // the stored value.
    SetNumber("Runtime", "big_v4", 70000);
    CSessionPort big(0, 0);
    CJyError error = records.LookupPort("big", &big);
    EXPECT_NE(error.AsString().find("Ports in registry are not valid for service [big]. Ports:[0/0]"),
              std::string::npos)
        << error.AsString();
    error = records.LookupPort("absent", &big);
    EXPECT_NE(error.AsString().find("No port looked up for service absent"), std::string::npos);
    // An empty service name and a null port are both rejected with 87.
    EXPECT_TRUE(FXErrorUtil::IsWin32(records.LookupPort("", &big), 87));
    EXPECT_TRUE(FXErrorUtil::IsWin32(records.LookupPort("svc", nullptr), 87));
}

TEST_F(SocketConnectionTest, FixedPortsComeBeforeSavedOnes)
{
    CSessionConnectionSocket records;
    // A fixed record of 0 counts as no fixed port. The saved 9000 is used, and fixed reports
    // false.
    SetNumber("Session", "FIXED_svc_v4", 0);
    SetNumber("Runtime", "SAVED_svc_v4", 9000);
    CSessionPort port(0, 0);
    bool fixed = true;
    ASSERT_FALSE(records.LookupSavedPort("svc", &port, fixed).IsError());
    EXPECT_EQ(port.ipv4Port, 9000u);
    EXPECT_FALSE(fixed);

    // A usable fixed record wins over the saved one, reports fixed, and leaves the quoted line in
    // the debug log.
    SetNumber("Session", "FIXED_svc_v4", 9100);
    CSessionPort second(0, 0);
    {
        CapturingDebugLog log;
        ASSERT_FALSE(records.LookupSavedPort("svc", &second, fixed).IsError());
        bool logged = false;
        for (const CapturedLine& line : log.Lines())
            logged = logged || line.text == "Found session/FIXED_svc port in the registry. Port:[9100/0]";
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(second.ipv4Port, 9100u);
    EXPECT_TRUE(fixed);

    // Fixed records that are present but unusable win: the saved ones are not consulted.
    SetNumber("Session", "FIXED_svc_v4", 70000);
    CSessionPort third(0, 0);
    fixed = false;
    CJyError error = records.LookupSavedPort("svc", &third, fixed);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 160));
    EXPECT_NE(error.AsString().find("Ports under Session\\FIXED_svc are not valid."), std::string::npos)
        << error.AsString();
    EXPECT_TRUE(fixed);
    EXPECT_EQ(third.ipv4Port, 0u);

    // With neither record present, the lookup fails and fixed is reset to false.
    error = records.LookupSavedPort("nothing", &third, fixed);
    EXPECT_NE(error.AsString().find("No port looked up for service nothing"), std::string::npos);
    EXPECT_FALSE(fixed);
}

TEST_F(SocketConnectionTest, SessionUnregistersItsListeningPortThroughTheTcpBackEnd)
{
    // The factory hands out a TCP back end whose ownership the caller takes. The cast check
    // confirms its type.
    std::unique_ptr<CSessionConnectionBase> backend(KwnCreateSocketConnection());
    ASSERT_NE(dynamic_cast<CSessionConnectionSocket*>(backend.get()), nullptr);
    CSessionPort port(8400, 0);
    ASSERT_FALSE(backend->RegisterPort("svc", &port).IsError());
    ASSERT_FALSE(backend->UnRegisterPort("svc", &port).IsError());
    // Unregistering through the base interface removes the record that registering wrote.
    EXPECT_EQ(RuntimeValue("Runtime", "svc_v4"), 999999u);
}

}  // namespace socket_connection_test

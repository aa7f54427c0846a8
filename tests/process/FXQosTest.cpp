#include "process/FXQos.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/IsolatedChild.h"
#include "process/HostUtilFixture.h"

namespace fx_qos_test {

// A TCP listener on a numeric address and port 0 (or the port given), and connections to it.
class Listener {
public:
    Listener(int family, const char* address, int port = 0)
    {
        fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0)
            return;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_storage storage = {};
        socklen_t length = Fill(family, address, port, storage);
        if (length == 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 8) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
        this->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
        this->family = family;
        this->address = address;
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    // A connected client socket, or -1. The connect is bounded to 120 seconds.
    int Connect() const { return ConnectTo(family, address.c_str(), port); }

    static int ConnectTo(int family, const char* address, int port)
    {
        sockaddr_storage storage = {};
        socklen_t length = Fill(family, address, port, storage);
        int client = socket(family, SOCK_STREAM, 0);
        if (client < 0 || length == 0)
            return -1;
        fcntl(client, F_SETFL, O_NONBLOCK);
        if (connect(client, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
            close(client);
            return -1;
        }
        pollfd waiting = {client, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        if (poll(&waiting, 1, 120000) != 1 || getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
            error != 0) {
            close(client);
            return -1;
        }
        fcntl(client, F_SETFL, 0);
        return client;
    }

    int fd = -1;
    int port = 0;
    int family = 0;
    std::string address;

private:
    static socklen_t Fill(int family, const char* address, int port, sockaddr_storage& storage)
    {
        if (family == AF_INET) {
            sockaddr_in& in = reinterpret_cast<sockaddr_in&>(storage);
            in.sin_family = AF_INET;
            in.sin_port = htons(static_cast<uint16_t>(port));
            return inet_pton(AF_INET, address, &in.sin_addr) == 1 ? sizeof(in) : 0;
        }
        sockaddr_in6& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        return inet_pton(AF_INET6, address, &in6.sin6_addr) == 1 ? sizeof(in6) : 0;
    }
};

int Tos(int fd)
{
    int tos = -1;
    socklen_t length = sizeof(tos);
    if (getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &length) != 0)
        return -1;
    return tos;
}

class FXQosTest : public HostUtilTest {};

// Peers on this machine are never marked, whatever the code point, and the level-4 line says why.
TEST_F(FXQosTest, LocalPeersAreNotMarked)
{
    struct Case {
        int family;
        const char* address;
        const char* line;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", "Socket is connected to localhost address."},
        {AF_INET6, "::1", "Socket is connected to localhost address."},
        {AF_INET, "127.0.0.2", "Socket is connected to local address [127.0.0.2]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Listener listener(c.family, c.address);
        if (listener.fd < 0) {
            // A machine without IPv6 has no ::1.
            EXPECT_EQ(c.family, AF_INET6);
            continue;
        }
        const int client = listener.Connect();
        ASSERT_GE(client, 0);
        const int before = Tos(client);
        CJySocket socket;
        socket.AttachConnectedSocket(client);
        unsigned long flow = 7;
        EXPECT_TRUE(FXQos::isSocketLocal(socket));
        EXPECT_FALSE(FXQos::addSocketToQos(socket, nullptr, 63, flow));
        EXPECT_FALSE(FXQos::addSocketToQos(client, nullptr, 63, flow));
        EXPECT_EQ(flow, 7u);
        EXPECT_EQ(Tos(client), before);
        const std::vector<std::string> lines = texts(4);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
        close(client);
    }

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    unsigned long flow = 0;
    EXPECT_FALSE(FXQos::addSocketToQos(pair[0], nullptr, 10, flow));
    EXPECT_EQ(texts(4).back(), "Socket is locally connected Unix socket.");
    close(pair[0]);
    close(pair[1]);
}

TEST_F(FXQosTest, CodePointAboveSixtyThreeIsRefusedBeforeTheSocketIsLookedAt)
{
    Listener listener(AF_INET, "127.0.0.1");
    ASSERT_GE(listener.fd, 0);
    const int client = listener.Connect();
    ASSERT_GE(client, 0);
    unsigned long flow = 0;
    EXPECT_FALSE(FXQos::addSocketToQos(client, nullptr, 64, flow));
    const std::vector<std::string> errors = texts(-1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "Failed to add socket to QOS flow. Specified DSCP value(64) is greater than the maximum permitted "
              "value(63)");
    EXPECT_TRUE(texts(4).empty());
    EXPECT_EQ(Tos(client), 0);
    close(client);
}

// A descriptor the system cannot mark (here not a socket at all) is logged and reported as false.
TEST_F(FXQosTest, RefusedOptionIsLoggedAndFalse)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    unsigned long flow = 0;
    EXPECT_FALSE(FXQos::addSocketToQos(fds[0], nullptr, 63, flow));
    const std::vector<std::string> errors = texts(-1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to set QOS options to socket. Error:[", 0), 0u) << errors[0];
    // The descriptor stays open: the temporary socket object never closes it.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(FXQosTest, WithoutConfiguredCodePointTheSocketIsUntouched)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Not a socket: any attempt to mark it would log a failure.
    EXPECT_FALSE(FXQos::addSocketToQos(fds[0]));
    put("Session", "qosDscp", "0");
    CJySocket socket;
    socket.AttachConnectedSocket(fds[0]);
    EXPECT_FALSE(FXQos::addSocketToQos(socket));
    EXPECT_TRUE(texts(-1).empty());
    EXPECT_TRUE(texts(4).empty());
    close(fds[0]);
    close(fds[1]);
}

TEST_F(FXQosTest, RemovalFormsAlwaysSucceedAndChangeNothing)
{
    Listener listener(AF_INET, "127.0.0.1");
    ASSERT_GE(listener.fd, 0);
    const int client = listener.Connect();
    ASSERT_GE(client, 0);
    const int tos = 0x28;
    ASSERT_EQ(setsockopt(client, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
    CJySocket socket;
    socket.AttachConnectedSocket(client);
    EXPECT_TRUE(FXQos::removeSocketFromQos(socket));
    EXPECT_TRUE(FXQos::removeSocketFromQos(client));
    EXPECT_TRUE(FXQos::removeSocketFromQos(client, 99));
    EXPECT_TRUE(FXQos::removeSocketFromQos(-1));
    EXPECT_EQ(Tos(client), 0x28);
    EXPECT_EQ(fcntl(client, F_GETFD), 0);
    close(client);
}

// A peer in another network namespace, reached over a veth pair: the sender's type-of-service byte
// carries the code point in its six high bits, given or configured.
TEST_F(FXQosTest, NonLocalPeerIsMarked)
{
    KW_CASE_IN_FRESH_PROCESS();
    put("Session", "qosDscp", "46");
    auto setup = [] {
        return RunCommand("ip link set lo up && ip link add kwq0 type veth peer name kwq1 && "
                          "ip addr add 10.77.0.1/24 dev kwq0 && ip link set kwq0 up");
    };
    IsolatedResult result = RunIsolated(CLONE_NEWNET, setup, [] {
        // The peer's side lives in a namespace of a grandchild, which listens there until the
        // pipe closes.
        int toPeer[2], fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0)
            return std::string("pipe failed");
        const pid_t peer = fork();
        if (peer == 0) {
            close(toPeer[1]);
            close(fromPeer[0]);
            char go = 0;
            if (unshare(CLONE_NEWNET) != 0 || write(fromPeer[1], "u", 1) != 1 || read(toPeer[0], &go, 1) != 1)
                _exit(1);
            if (!RunCommand("ip link set lo up && ip addr add 10.77.0.2/24 dev kwq1 && ip link set kwq1 up").empty())
                _exit(1);
            Listener listener(AF_INET, "10.77.0.2", 7777);
            if (listener.fd < 0 || write(fromPeer[1], "r", 1) != 1)
                _exit(1);
            while (read(toPeer[0], &go, 1) > 0) {
            }
            _exit(0);
        }
        close(toPeer[0]);
        close(fromPeer[1]);
        std::string report;
        char state = 0;
        if (read(fromPeer[0], &state, 1) != 1 || state != 'u')
            report = "the peer could not make its namespace";
        else if (!(report = RunCommand("ip link set kwq1 netns " + std::to_string(peer))).empty())
            ;
        else if (write(toPeer[1], "g", 1) != 1 || read(fromPeer[0], &state, 1) != 1 || state != 'r')
            report = "the peer could not listen";
        if (report.empty()) {
            const int first = Listener::ConnectTo(AF_INET, "10.77.0.2", 7777);
            const int second = Listener::ConnectTo(AF_INET, "10.77.0.2", 7777);
            CJySocket socket;
            socket.AttachConnectedSocket(first);
            unsigned long flow = 0;
            report += std::to_string(FXQos::isSocketLocal(socket)) + " ";
            report += std::to_string(FXQos::addSocketToQos(socket, nullptr, 63, flow)) + " ";
            report += std::to_string(Tos(first)) + " ";
            report += std::to_string(FXQos::addSocketToQos(second)) + " ";
            report += std::to_string(Tos(second)) + " ";
            report += std::to_string(FXQos::removeSocketFromQos(socket)) + " " + std::to_string(Tos(first));
            close(first);
            close(second);
        }
        close(toPeer[1]);
        int status = 0;
        waitpid(peer, &status, 0);
        return report;
    });
    KW_REQUIRE_ISOLATED(result);
    // 63 << 2 is 0xFC (252); the configured 46 gives 0xB8 (184).
    EXPECT_EQ(result.output, "0 1 252 1 184 1 252");
}

}  // namespace fx_qos_test

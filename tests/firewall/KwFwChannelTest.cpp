// The command channel against the tunnel-daemon test peer over loopback, and its byte-level
// reads and writes over socket pairs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FirewallRegistryFixture.h"
#include "base/KwBuffer.h"
#include "common/CapturingDebugLog.h"
#include "common/HighDescriptors.h"
#include "common/KwfwdPeer.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwCmdLog.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"

namespace kw_fw_channel_test {

using kwtest::KwfwdPeer;

// A connected loopback socket to port, closed at the end of the scope.
class Connection {
public:
    explicit Connection(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Connection()
    {
        if (fd >= 0)
            close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd = -1;
};

// A connected socket pair, both ends closed at the end of the scope unless closed before.
struct Pair {
    Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~Pair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    void closeEnd(int i)
    {
        close(fds[i]);
        fds[i] = -1;
    }
    int fds[2] = {-1, -1};
};

int64_t Deadline(int seconds)
{
    return static_cast<int64_t>(time(nullptr)) + seconds;
}

// The KwFwError that body throws; code 0 and no text when it throws none.
KwFwError Thrown(const std::function<void()>& body)
{
    try {
        body();
    } catch (const KwFwError& e) {
        return e;
    }
    return KwFwError();
}

// Sets the client's log mask for a scope.
struct LogMask {
    explicit LogMask(int mask) : previous(kwfw_log_mask.exchange(mask)) {}
    ~LogMask() { kwfw_log_mask.store(previous); }
    int previous;
};

class KwFwChannel : public FirewallRegistryTest {};

TEST_F(KwFwChannel, AConversationWithTheDaemon)
{
    const std::string record = dir / "record.txt";
    KwfwdPeer peer({"--record", record});
    ASSERT_TRUE(peer.ready());
    Connection c(peer.port4());
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(KwFwUtils::shakeHands(c.fd, Deadline(30)), 20);
    KwFwUtils::authenticate(c.fd, Deadline(30));

    // A body whose required room is exactly the buffer size - 6 goes out without growth; one
    // byte more grows the buffer to that room + 6.
    KwBuffer frame(1024);
    std::vector<char> data(1024 - 6 - 128 + 1, 'd');
    KwFwCommand noop{};
    noop.code = KWFW_CMD_NOOP;
    noop.noop.data = data.data();
    noop.noop.data_len = 1024 - 6 - 128;
    KwFwUtils::sendCommand(c.fd, noop, frame);
    EXPECT_EQ(frame.size, 1024);
    noop.noop.data_len += 1;
    KwFwUtils::sendCommand(c.fd, noop, frame);
    EXPECT_EQ(frame.size, 1025);

    KwFwCommand token{};
    const int32_t values[2] = {7, -7};
    token.code = KWFW_CMD_CLNT_STORE_VPN_TOKEN;
    token.clnt_store_vpn_token = {"tok", 3, 2, values};
    KwFwUtils::sendCommand(c.fd, token, frame);

    // A second greeting on the same connection; the daemon has handled what came before it.
    EXPECT_EQ(KwFwUtils::shakeHands(c.fd, Deadline(30)), 20);
    KwFwUtils::authenticate(c.fd, Deadline(30));

    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find('\t') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"NOOP(890, ...)", "NOOP(891, ...)", "CLNT_STORE_VPN_TOKEN(tok, 3, 2)"}));
}

TEST_F(KwFwChannel, ThePeerPublishesItsPorts)
{
    put("Orvanta/Instance001", "sName", "x");
    KwfwdPeer peer({"--regroot", dir.path(), "--instance", "Instance001"});
    ASSERT_TRUE(peer.ready());
    KWPI_Focus::setFocus("Instance001");
    EXPECT_EQ(KwFwClient::getClientPort4(), peer.port4());
    EXPECT_EQ(KwFwClient::getClientPort6(), peer.port6());
}

TEST_F(KwFwChannel, DaemonVersions)
{
    KwfwdPeer eight({"--version", "8"});
    ASSERT_TRUE(eight.ready());
    Connection c8(eight.port4());
    EXPECT_EQ(KwFwUtils::shakeHands(c8.fd, Deadline(30)), 8);

    KwfwdPeer seven({"--version", "7"});
    ASSERT_TRUE(seven.ready());
    Connection c7(seven.port4());
    const KwFwError e = Thrown([&] { KwFwUtils::shakeHands(c7.fd, Deadline(30)); });
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.text, "KWFWD daemon is too old. I can't communicate to it.");
}

TEST_F(KwFwChannel, BrokenGreetings)
{
    struct Case {
        std::string fault;
        std::string text;
    };
    for (const Case& f : std::vector<Case>{
             {"length=6", "Invalid packet size received from KWFWD"},
             {"length=0x80000007", "Invalid packet size received from KWFWD"},
             {"length=0x04000001", "Invalid packet size received from KWFWD"}, // above 64 MiB
             {"bad-start", "Packet received from KWFWD is corrupt (invalid start signature)"},
             {"close", "EOF in socket: Closed by the other side."},
         }) {
        KwfwdPeer peer({"--fault", f.fault});
        ASSERT_TRUE(peer.ready());
        Connection c(peer.port4());
        const KwFwError e = Thrown([&] { KwFwUtils::shakeHands(c.fd, Deadline(30)); });
        EXPECT_EQ(e.code, -1) << f.fault;
        EXPECT_EQ(e.text, f.text) << f.fault;
    }
}

TEST_F(KwFwChannel, AWrongEndByteIsFoundAfterTheWholeFrame)
{
    KwfwdPeer peer({"--fault", "bad-end"});
    ASSERT_TRUE(peer.ready());
    Connection c(peer.port4());
    const KwFwError e = Thrown([&] { KwFwUtils::shakeHands(c.fd, Deadline(30)); });
    EXPECT_EQ(e.text, "Packet received from KWFWD is corrupt (invalid end signature)");
    // The stream stands after the refused frame: the next one is the challenge.
    KwBuffer frame(64);
    KwBuffer list(0);
    EXPECT_EQ(KwFwUtils::recvCommand(c.fd, Deadline(30), frame, list).code, KWFW_CMD_AUTH_CHALLENGE);
}

TEST_F(KwFwChannel, TwoFramesInOneSegment)
{
    KwfwdPeer peer({"--fault", "coalesce"});
    ASSERT_TRUE(peer.ready());
    Connection c(peer.port4());
    EXPECT_EQ(KwFwUtils::shakeHands(c.fd, Deadline(30)), 20);
    KwFwUtils::authenticate(c.fd, Deadline(30));
}

TEST_F(KwFwChannel, ASilentDaemonTimesOut)
{
    KwfwdPeer peer({"--fault", "silence"});
    ASSERT_TRUE(peer.ready());
    Connection c(peer.port4());
    const KwFwError e = Thrown([&] { KwFwUtils::shakeHands(c.fd, Deadline(1)); });
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.text, "Timed out while waiting for data in socket.");
}

TEST_F(KwFwChannel, AWrongResponseEndsTheConversation)
{
    KwfwdPeer peer;
    ASSERT_TRUE(peer.ready());
    Connection c(peer.port4());
    KwFwUtils::shakeHands(c.fd, Deadline(30));
    KwBuffer frame(1024);
    KwBuffer list(0);
    EXPECT_EQ(KwFwUtils::recvCommand(c.fd, Deadline(30), frame, list).code, KWFW_CMD_AUTH_CHALLENGE);
    KwFwCommand response{};
    response.code = KWFW_CMD_AUTH_RESPONSE;
    KwFwUtils::sendCommand(c.fd, response, frame);
    const KwFwError e = Thrown([&] { KwFwUtils::recvCommand(c.fd, Deadline(30), frame, list); });
    EXPECT_EQ(e.text, "EOF in socket: Closed by the other side.");
}

TEST_F(KwFwChannel, CommandsAreRenderedOnlyWhileTheLogMaskIsSet)
{
    static int renderings = 0;
    auto* previous = KwFwChannelSeam::logCmd;
    KwFwChannelSeam::logCmd = [](const KwFwCommand* command, char* text, int size) {
        ++renderings;
        return kwfw_log_cmd(command, text, size);
    };
    Pair p;
    KwBuffer frame(256);
    KwBuffer list(0);
    KwFwCommand alive{};
    alive.code = KWFW_CMD_KEEP_ALIVE;
    {
        LogMask mask(0);
        CapturingDebugLog log;
        KwFwUtils::sendCommand(p.fds[0], alive, frame);
        KwFwUtils::recvCommand(p.fds[1], -1, frame, list);
        EXPECT_EQ(renderings, 0);
        EXPECT_TRUE(log.Lines().empty());
    }
    {
        LogMask mask(0x7fffffff);
        CapturingDebugLog log;
        KwFwUtils::sendCommand(p.fds[0], alive, frame);
        KwFwUtils::recvCommand(p.fds[1], -1, frame, list);
        EXPECT_EQ(renderings, 2);
        ASSERT_EQ(log.Lines().size(), 2u);
        EXPECT_EQ(log.Lines()[0].text, "=> KEEP_ALIVE ");
        EXPECT_EQ(log.Lines()[1].text, "<= KEEP_ALIVE ");
    }
    KwFwChannelSeam::logCmd = previous;
}

TEST_F(KwFwChannel, FrameLengthLimits)
{
    // 64 MiB is still accepted: the read goes on until the writer closes.
    Pair p;
    const unsigned char header[5] = {0xAE, 0x04, 0x00, 0x00, 0x00};
    ASSERT_EQ(write(p.fds[0], header, sizeof header), 5);
    p.closeEnd(0);
    KwBuffer frame(0);
    KwBuffer list(0);
    KwFwError e = Thrown([&] { KwFwUtils::recvCommand(p.fds[1], Deadline(30), frame, list); });
    EXPECT_EQ(e.text, "EOF in socket: Closed by the other side.");
    EXPECT_EQ(frame.size, 64 * 1024 * 1024 - 5);

    // A body the codec refuses comes back as code 0, not as an error of the channel.
    Pair q;
    const unsigned char empty[7] = {0xAE, 0x00, 0x00, 0x00, 0x07, 0x00, 0xBE};
    ASSERT_EQ(write(q.fds[0], empty, sizeof empty), 7);
    CapturingDebugLog log;
    EXPECT_EQ(KwFwUtils::recvCommand(q.fds[1], -1, frame, list).code, 0u);
}

TEST_F(KwFwChannel, ReadsAndWrites)
{
    Pair p;
    KwFwUtils::writeString(p.fds[0], "abc");
    KwFwUtils::writeString(p.fds[0], "");
    EXPECT_EQ(KwFwUtils::readString(p.fds[1], Deadline(30)), "abc");
    EXPECT_EQ(KwFwUtils::readString(p.fds[1], -1), "");

    // A deadline already past fails before anything is read.
    KwFwUtils::writeAll(p.fds[0], "x", 1);
    char byte = 0;
    KwFwError e = Thrown([&] { KwFwUtils::readAll(p.fds[1], &byte, 1, Deadline(-1)); });
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.text, "Timed out while waiting for data in socket.");
    KwFwUtils::readAll(p.fds[1], &byte, 1, -1);
    EXPECT_EQ(byte, 'x');

    // The peer closes: a read without deadline ends with end-of-file, a write with EPIPE instead
    // of a signal that would end the host.
    p.closeEnd(0);
    e = Thrown([&] { KwFwUtils::readAll(p.fds[1], &byte, 1, -1); });
    EXPECT_EQ(e.text, "EOF in socket: Closed by the other side.");
    e = Thrown([&] { KwFwUtils::writeAll(p.fds[1], "y", 1); });
    EXPECT_EQ(e.code, EPIPE);
    EXPECT_EQ(e.text, "write() failed: Broken pipe");

    // A descriptor that is no socket.
    e = Thrown([&] { KwFwUtils::readAll(-1, &byte, 1, -1); });
    EXPECT_EQ(e.text, "recv() failed");
    e = Thrown([&] { KwFwUtils::readAll(-1, &byte, 1, Deadline(30)); });
    EXPECT_EQ(e.text, "Too many open files/sockets.");
}

// A read with a deadline waits for bytes on a descriptor beyond the 8,192 of a descriptor set.
TEST_F(KwFwChannel, ReadsWaitOnAHighDescriptor)
{
    kwtest::HighDescriptors high;
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    Pair p;
    p.fds[1] = high.MoveUp(p.fds[1]);
    ASSERT_GE(p.fds[1], kwtest::kHighDescriptor);
    std::thread writer([&p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        KwFwUtils::writeString(p.fds[0], "late");
    });
    std::string got;
    const KwFwError e = Thrown([&] { got = KwFwUtils::readString(p.fds[1], Deadline(30)); });
    writer.join();
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(got, "late");
}

}  // namespace kw_fw_channel_test

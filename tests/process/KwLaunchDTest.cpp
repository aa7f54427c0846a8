// The launcher-daemon client: its framing over socket pairs, its socket path, and starts and
// waits through the launcher-daemon test peer, with the peer's faults and the fallback to a
// direct start.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessFixture.h"
#include "common/CapturingDebugLog.h"
#include "common/HighDescriptors.h"
#include "common/KwlaunchdPeer.h"
#include "foundation/KwException.h"
#include "process/KwProcess.h"
#include "process/KwProcessInternal.h"

// Read by the launch-request test to build the environment entries the request is expected to
// carry, in the order environ lists them.
extern char** environ;

namespace kw_launch_d_test {

using kwtest::KwlaunchdPeer;

// The message of the KwException that body throws, or "<none>".
std::string Thrown(const std::function<void()>& body)
{
    try {
        body();
    } catch (const KwException& e) {
        return e.message;
    }
    return "<none>";
}

// A connected AF_UNIX stream pair: every use here sends on fds[1] and receives on fds[0].
struct Pair {
    Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~Pair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Closing the sender makes the receiver see end of file once the buffered bytes are read,
    // which is how the tests cut messages short; setting -1 keeps the destructor from closing the
    // descriptor again.
    void closeEnd(int i)
    {
        close(fds[i]);
        fds[i] = -1;
    }
    // A fatal assertion here returns only from this helper, not from the calling test.
    void sendRaw(const void* data, size_t length) { ASSERT_EQ(send(fds[1], data, length, 0), (ssize_t)length); }
    // Sends the four length bytes in host order, the framing kwldRecvMsg reads, so a test can
    // claim any length without sending a matching body.
    void sendLength(uint32_t length) { sendRaw(&length, sizeof length); }
    int fds[2] = {-1, -1};
};

TEST(KwldFraming, MessagesTravelWithAHostOrderLength)
{
    Pair pair;
    // Bytes above 0x7F check that the body passes through as raw chars.
    const std::vector<char> body = {'\x81', '\x81', '\x07'};
    kwldSendMsg(pair.fds[1], body);
    unsigned char head[4];
    // MSG_PEEK leaves the header in the socket, so kwldRecvMsg below still reads the whole frame;
    // these two checks read the length as little-endian.
    ASSERT_EQ(recv(pair.fds[0], head, 4, MSG_PEEK), 4);
    EXPECT_EQ(head[0], 3);
    EXPECT_EQ(head[3], 0);
    EXPECT_EQ(kwldRecvMsg(pair.fds[0]), body);
    // An empty body still travels as a frame of length 0 and comes back empty, not as end of file.
    kwldSendMsg(pair.fds[1], {});
    EXPECT_TRUE(kwldRecvMsg(pair.fds[0]).empty());
}

TEST(KwldFraming, ReceiveFailures)
{
    struct Case {
        const char* name;
        uint32_t length;
        const char* bodyBytes;
        const char* expected;
    };
    // 536870912 is 2^29; one above it is refused before any body is read, and the message prints
    // the length as unsigned decimal.
    const Case cases[] = {
        // The largest length is accepted: the failure comes from the body that never arrives.
        {"largest", 536870912u, "", "Unexpected EOF encountered."},
        {"one above", 536870913u, "", "Invalid message length 536870913 received"},
        {"max", 0xFFFFFFFFu, "", "Invalid message length 4294967295 received"},
        {"short body", 5, "ab", "Unexpected EOF encountered."},
    };
    // Each case gets a fresh pair; closing the send end after writing makes the receive hit end of
    // file instead of blocking.
    for (const Case& c : cases) {
        Pair pair;
        pair.sendLength(c.length);
        pair.sendRaw(c.bodyBytes, strlen(c.bodyBytes));
        pair.closeEnd(1);
        EXPECT_EQ(Thrown([&] { kwldRecvMsg(pair.fds[0]); }), c.expected) << c.name;
    }
    // Two bytes of a four-byte length, then end of file: a truncated header also reports an
    // unexpected EOF.
    Pair cut;
    cut.sendRaw("\x01\x00", 2);
    cut.closeEnd(1);
    EXPECT_EQ(Thrown([&] { kwldRecvMsg(cut.fds[0]); }), "Unexpected EOF encountered.");
    // Descriptor -1 makes the read fail with EBADF, whose strerror text is appended to the
    // message.
    EXPECT_EQ(Thrown([&] { kwldRecvAll(-1, nullptr, 1); }), std::string("Socket read failed: ") + strerror(EBADF));
}

TEST(KwldFraming, ASendToAClosedPeerFailsWithoutSignal)
{
    // Whatever the host did with SIGPIPE, the send must not end the process.
    struct sigaction dflt {};
    // Under SIG_DFL a send to a closed peer would terminate the process, so the default is forced
    // here and the previous action is restored before the result is checked.
    dflt.sa_handler = SIG_DFL;
    struct sigaction previous {};
    sigaction(SIGPIPE, &dflt, &previous);
    Pair pair;
    // With the receiving end closed, the 100-byte send gets EPIPE.
    pair.closeEnd(0);
    const std::string message = Thrown([&] { kwldSendMsg(pair.fds[1], std::vector<char>(100, 'x')); });
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(message, std::string("Socket send failed: ") + strerror(EPIPE));
}

using KwldPathTest = ProcessTest;

TEST_F(KwldPathTest, TheSocketLivesInTheTemporaryDirectoryWhileItsPathFits)
{
    EXPECT_EQ(kwldGetSockFileName(), tempDir + "/kwlaunchd.sock");
    // "/kwlaunchd.sock" is 15 bytes: a directory of 92 bytes gives exactly 107.
    const std::string fits = "/" + std::string(91, 'd');
    // The NUL makes the 107-byte name 108 bytes, the size of sun_path on Linux.
    put("Base", "dORVANTATEMPDIR", fits);
    EXPECT_EQ(kwldGetSockFileName(), fits + "/kwlaunchd.sock");
    // One byte longer no longer fits, and the name falls back to /tmp.
    const std::string longer = "/" + std::string(92, 'd');
    put("Base", "dORVANTATEMPDIR", longer);
    EXPECT_EQ(kwldGetSockFileName(), "/tmp/kwlaunchd.sock");
    // An empty setting throws rather than falling back.
    put("Base", "dORVANTATEMPDIR", "");
    EXPECT_EQ(Thrown([] { kwldGetSockFileName(); }), "Failed to retrieve Orvanta temporary directory name.");
}

// A start through a peer of the test's own.
class KwLaunchDTest : public ProcessTest {
protected:
    // The file the peer writes one line per request element to when given --record.
    std::string record() const { return dir.path() + "/record.txt"; }
    // The elements of the recorded launch requests: (id, value in hexadecimal).
    std::vector<std::pair<int, std::string>> recorded() const
    {
        // Only the first two fields of each line are read: the decimal id and the value's hex.
        std::vector<std::pair<int, std::string>> elements;
        std::ifstream in(record());
        int id = 0;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string hex;
            fields >> id;
            fields >> hex;
            elements.emplace_back(id, hex);
        }
        return elements;
    }
    // The id and size bytes of each recorded element, in hexadecimal.
    std::vector<std::string> headers() const
    {
        std::vector<std::string> out;
        std::ifstream in(record());
        std::string line;
        while (std::getline(in, line))
            out.push_back(line.substr(line.rfind(' ') + 1));
        return out;
    }
};

std::string HexOf(const std::string& text)
{
    // Two lowercase digits per byte, high nibble first; "A" (0x41) gives "41".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string HexNumber(uint64_t value)
{
    std::string out;
    // Big-endian hex with leading zero bytes dropped but at least one byte kept: 0 gives "00", and
    // 1000 gives "e8" then "03e8".
    do {
        char byte[3];
        snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(value & 0xFF));
        out = byte + out;
        value >>= 8;
    } while (value != 0);
    return out;
}

TEST_F(KwLaunchDTest, TheLaunchRequestCarriesEveryElementInOrder)
{
    KwlaunchdPeer peer(peerOptions({"--record", record()}));
    ASSERT_TRUE(peer.ready());
    // The peer listens at the same path kwldGetSockFileName gives under this fixture.
    EXPECT_EQ(peer.socketPath(), tempDir + "/kwlaunchd.sock");

    // Taken before the start, so the expected entries follow the order the request carries them
    // in.
    std::vector<std::string> environment;
    for (char** env = environ; *env != nullptr; ++env)
        environment.emplace_back(*env);
    KwProcess p;
    p.captureStderr = true;
    std::string args[] = {"/bin/sh", "-c", "exit 0"};
    // argv points into args, which outlive the call, and ends with nullptr.
    char* argv[] = {&args[0][0], &args[1][0], &args[2][0], nullptr};
    std::string error;
    // The -10 comes back as element 8 in 64-bit two's-complement form, fffffffffffffff6; the two
    // texts come back as elements 9 and 10.
    ASSERT_TRUE(p.StartProcess(argv, &error, -10, "", "second")) << error;
    // A connection left open shows the start went through the peer and not directly.
    EXPECT_GE(p.launchSocket, 0);
    EXPECT_GT(p.pid, 0);
    int code = -5;
    ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(code, 0);

    std::vector<std::pair<int, std::string>> expected = {
        {3, "00"},
        {4, "01"},
        {5, "00"},
        {6, HexNumber(geteuid())},
        {7, HexNumber(getegid())},
        {8, "fffffffffffffff6"},
        {9, "00"},
        {10, HexOf(std::string("second", 7))},
    };
    // Each argument and each environment entry travels with its NUL, in order.
    for (const std::string& arg : args)
        expected.emplace_back(11, HexOf(arg + '\0'));
    for (const std::string& entry : environment)
        expected.emplace_back(12, HexOf(entry + '\0'));
    EXPECT_EQ(recorded(), expected);
    // An empty launch text is its NUL alone: id byte, size byte 0x81, one zero byte.
    EXPECT_EQ(headers().at(6), "8981");
    // Index 5 is element 8, the eight-byte priority, so its size byte is 0x88 by the same rule as
    // 0x81 for one byte.
    EXPECT_EQ(headers().at(5), "8888");
}

TEST_F(KwLaunchDTest, ShellCommandsRunThroughTheDaemon)
{
    KwlaunchdPeer peer(peerOptions());
    ASSERT_TRUE(peer.ready());
    std::string out;
    std::string err;
    EXPECT_EQ(KwProcess::system("echo hi; echo err >&2", &out, &err, 0, false), 0);
    EXPECT_EQ(out, "hi\n");
    EXPECT_EQ(err, "err\n");
    // The daemon's child, not ours.
    EXPECT_EQ(KwProcess::system("echo $PPID", &out, nullptr, 0, true), 0);
    // $PPID of a child the test started itself would equal getpid().
    EXPECT_NE(out, std::to_string(getpid()) + "\n");
    // The shell's exit code comes back unchanged through the daemon.
    EXPECT_EQ(KwProcess::system("exit 9", nullptr, nullptr, 0, true), 9);

    CapturingDebugLog log(5);
    KwProcess killed;
    std::string error;
    ASSERT_TRUE(killed.StartProcess("/bin/sh", "sh -c 'kill -9 $$'", &error, 0)) << error;
    int code = 0;
    ASSERT_TRUE(killed.WaitForProcessToEnd(&code, &error, -1)) << error;
    // An end by signal gives exit code -1, and the debug log names the signal.
    EXPECT_EQ(code, -1);
    const std::string line = "PID " + std::to_string(killed.pid) + ": terminated due to signal 9";
    bool logged = false;
    for (const CapturedLine& captured : log.Lines())
        logged = logged || captured.text == line;
    EXPECT_TRUE(logged) << line;
}

TEST_F(KwLaunchDTest, AnExitMessageWithoutStatusIsAnUnknownEnd)
{
    KwlaunchdPeer peer(peerOptions({"--fault", "no-status"}));
    ASSERT_TRUE(peer.ready());
    CapturingDebugLog log(5);
    KwProcess p;
    p.captureStdout = true;
    std::string error;
    ASSERT_TRUE(p.StartProcess("/bin/echo", "echo text", &error, 0)) << error;
    int code = 0;
    ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, -1)) << error;
    // With no status in the exit message both code and status read -1, while the output still
    // arrives through the captured pipe.
    EXPECT_EQ(code, -1);
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.stdoutText, "text\n");
    const std::string line = "PID " + std::to_string(p.pid) + ": terminated due to unknown reason, status=-1";
    bool logged = false;
    for (const CapturedLine& captured : log.Lines())
        logged = logged || captured.text == line;
    EXPECT_TRUE(logged) << line;
}

TEST_F(KwLaunchDTest, ASlowChildTimesOutAndCanBeWaitedForAgain)
{
    const std::string release = dir.path() + "/release";
    KwlaunchdPeer peer(peerOptions({"--fault", "slow-child", "--release", release}));
    ASSERT_TRUE(peer.ready());
    KwProcess p;
    std::string error;
    ASSERT_TRUE(p.StartProcess("/bin/sh", "sh -c 'exit 6'", &error, 0)) << error;
    int code = -5;
    // A zero time-out returns at once with "timedout" and leaves code untouched; the process stays
    // waitable.
    EXPECT_FALSE(p.WaitForProcessToEnd(&code, &error, 0));
    EXPECT_EQ(error, "timedout");
    EXPECT_EQ(code, -5);
    // The temporary stream closes at the end of the statement, so the file exists before the
    // second wait.
    std::ofstream(release).put('x');
    ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(code, 6);
}

// The wait with a time-out takes a daemon connection beyond the 8,192 descriptors of a descriptor
// set.
TEST_F(KwLaunchDTest, ATimedWaitOnAHighDescriptor)
{
    kwtest::HighDescriptors high;
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    KwlaunchdPeer peer(peerOptions());
    ASSERT_TRUE(peer.ready());
    KwProcess p;
    std::string error;
    ASSERT_TRUE(p.StartProcess("/bin/sh", "sh -c 'exit 6'", &error, 0)) << error;
    ASSERT_GE(p.launchSocket, 0);
    // The daemon connection is moved above kHighDescriptor before the timed wait of 60 seconds
    // uses it.
    p.launchSocket = high.MoveUp(p.launchSocket);
    ASSERT_GE(p.launchSocket, kwtest::kHighDescriptor);
    int code = -5;
    ASSERT_TRUE(p.WaitForProcessToEnd(&code, &error, 60)) << error;
    EXPECT_EQ(code, 6);
}

// Each fault of the daemon, with and without launch texts: before the acknowledgement a start
// without launch texts falls back to a direct start; after it, or with launch texts, it fails.
TEST_F(KwLaunchDTest, DaemonFaultsAndTheFallback)
{
    struct Case {
        const char* fault;
        const char* text;
        bool beforeAck;
    };
    const Case cases[] = {
        {"close-after-challenge", "Unexpected EOF encountered.", true},
        {"wrong-ack", "Corrupt kwlaunchd ACK response", true},
        {"oversized", "Invalid message length 536870913 received", true},
        {"pid0", "Didn't get PID of spawned child back", false},
        {"pid-error", "spawn refused by the test peer", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        KwlaunchdPeer peer(peerOptions({"--fault", c.fault}));
        ASSERT_TRUE(peer.ready());

        KwProcess withTexts;
        std::string error;
        // A start with launch texts never falls back, and a failure leaves no connection open.
        EXPECT_FALSE(withTexts.StartProcess("/bin/true", "true", &error, 0, "text", ""));
        EXPECT_EQ(error, c.text);
        EXPECT_EQ(withTexts.launchSocket, -1);

        KwProcess plain;
        plain.captureStdout = true;
        error.clear();
        const bool started = plain.StartProcess("/bin/sh", "sh -c 'echo $PPID'", &error, 0);
        // Faults before the acknowledgement let a start without texts fall back; later faults fail
        // it with the same message.
        EXPECT_EQ(started, c.beforeAck) << error;
        if (!c.beforeAck) {
            EXPECT_EQ(error, c.text);
            continue;
        }
        // A direct start: the child is ours.
        int code = -5;
        ASSERT_TRUE(plain.WaitForProcessToEnd(&code, &error, -1)) << error;
        EXPECT_EQ(code, 0);
        // A direct start makes this process the shell's parent.
        EXPECT_EQ(plain.stdoutText, std::to_string(getpid()) + "\n");
    }
}

TEST_F(KwLaunchDTest, APidWithAnErrorFailsWithThePidSet)
{
    KwlaunchdPeer peer(peerOptions({"--fault", "pid-error"}));
    ASSERT_TRUE(peer.ready());
    KwProcess p;
    std::string error;
    EXPECT_FALSE(p.StartProcess("/bin/true", "true", &error, 0));
    EXPECT_EQ(error, "spawn refused by the test peer");
    // The pid from the peer is kept although the start failed.
    EXPECT_GT(p.pid, 0);
    EXPECT_EQ(p.launchSocket, -1);
    // The pid names no child of this process: nothing to wait for.
    int code = 99;
    EXPECT_FALSE(p.WaitForProcessToEnd(&code, &error, -1));
    EXPECT_EQ(error, "No child process was started.");
}

TEST_F(KwLaunchDTest, WithoutADaemonTheStartIsDirect)
{
    KwProcess plain;
    std::string error;
    ASSERT_TRUE(plain.StartProcess("/bin/true", "true", &error, 0)) << error;
    // Nothing listens at the socket path, so the start is direct and keeps no connection.
    EXPECT_EQ(plain.launchSocket, -1);
    int code = -5;
    ASSERT_TRUE(plain.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(code, 0);

    KwProcess withTexts;
    EXPECT_FALSE(withTexts.StartProcess("/bin/true", "true", &error, 0, "text", ""));
    // Launch texts need the daemon, so the failed connect is reported with ENOENT.
    EXPECT_EQ(error, std::string("Failed to connect to kwlaunchd: ") + strerror(ENOENT));
}

TEST_F(KwLaunchDTest, AProofOfAnotherConstantIsRefused)
{
    // This process keeps the constant it read first; the peer reads the new one.
    const char challenge[] = "c";
    kwldProof(challenge, 1);
    // Only the peer started after this line sees the new constant; the refused proof shows up here
    // only as end of file.
    put("Crypto", KwcKeySettings::launchdProofKeyName, "00000000000000000000000000000001");
    KwlaunchdPeer peer(peerOptions());
    ASSERT_TRUE(peer.ready());
    KwProcess p;
    std::string error;
    EXPECT_FALSE(p.StartProcess("/bin/true", "true", &error, 0, "text", ""));
    EXPECT_EQ(error, "Unexpected EOF encountered.");
}

TEST_F(KwLaunchDTest, APeerOfAnotherUserIsNotTrusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "listening as another user needs root";
    // A listener whose credentials, taken at listen(), are those of an unprivileged user.
    const std::string path = tempDir + "/kwlaunchd.sock";
    // ready tells the parent the listener is listening; hold keeps the listener alive until the
    // parent closes its write end.
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    // Until it exits the child makes system calls only.
    const pid_t listener = fork();
    if (listener == 0) {
        close(ready[0]);
        // The child closes its copy of hold's write end so that its read sees end of file once the
        // parent closes the other.
        close(hold[1]);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // bind runs as root, before the ids drop to 65534; listen runs after, so the credentials
        // taken there are the unprivileged ones.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || setgid(65534) != 0 ||
            setuid(65534) != 0 || listen(fd, 4) != 0)
            _exit(1);
        (void)!write(ready[1], "r", 1);
        char byte;
        (void)!read(hold[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char byte = 0;
    // Blocks until the listener is listening, so the starts below find it.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    KwProcess withTexts;
    std::string error;
    EXPECT_FALSE(withTexts.StartProcess("/bin/true", "true", &error, 0, "text", ""));
    EXPECT_EQ(error, "kwlaunchd peer is not trusted (uid 65534)");

    KwProcess plain;
    plain.captureStdout = true;
    // A start without texts falls back to a direct start despite the untrusted peer.
    ASSERT_TRUE(plain.StartProcess("/bin/sh", "sh -c 'echo $PPID'", &error, 0)) << error;
    int code = -5;
    ASSERT_TRUE(plain.WaitForProcessToEnd(&code, &error, -1)) << error;
    EXPECT_EQ(plain.stdoutText, std::to_string(getpid()) + "\n");

    // Closing hold's last write end lets the listener's read return, and it exits with 0.
    close(hold[1]);
    int status = 0;
    ASSERT_TRUE(kwtest::ReapWithin(listener, &status, "the listener of another user"));
    EXPECT_EQ(kwtest::ExitCodeOf(status), 0);
}

}  // namespace kw_launch_d_test

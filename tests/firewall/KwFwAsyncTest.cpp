// The asynchronous connect engine against listeners and the tunnel-daemon test peer on loopback:
// direct, bypass and daemon attempts, their failures, the order of time-outs, and a stress run
// that counts one callback per request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FirewallRegistryFixture.h"
#include "base/KwBuffer.h"
#include "common/CapturingDebugLog.h"
#include "common/KwfwdPeer.h"
#include "firewall/KwFwAsync.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"
#include "firewall/kwfw_md5.h"
#include "foundation/FXErrorUtil.h"
#include "net/JySocket.h"

namespace kw_fw_async_test {

using kwtest::KwfwdPeer;
// Each pair holds the local interface first and the remote host second, as the error text of the
// bypass case shows.
typedef std::vector<KwFwUtils::DIP> Pairs;

// A loopback TCP socket on an ephemeral port: listening with backlog, or only bound (connects to
// it are refused) when backlog is negative.
struct Listener {
    // ok is true only if every step succeeded; port is read back from getsockname and is
    // unreliable when ok is false. A negative backlog skips listen(), which leaves a bound socket
    // that refuses connects.
    explicit Listener(int backlog, const char* address = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, address, &in.sin_addr);
        socklen_t length = sizeof in;
        ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&in), length) == 0 &&
             (backlog < 0 || listen(fd, backlog) == 0) &&
             getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) == 0;
        port = ntohs(in.sin_port);
    }
    // The filler sockets are closed before the listening socket.
    ~Listener()
    {
        for (CJySocket& filler : fillers)
            filler.Close();
        if (fd >= 0)
            close(fd);
    }
    // Fills the queue of a listener of backlog 0, so that further connection requests go
    // unanswered.
    void silence()
    {
        // Two connects with no callback. Their errors are swallowed, since only the occupied queue
        // matters.
        fillers.resize(2);
        for (CJySocket& filler : fillers) {
            try {
                KwFwUtils::asyncConnect(filler, "127.0.0.1", port, -1, "", -1, -1, nullptr, nullptr, nullptr);
            } catch (const KwFwError&) {
            }
        }
    }
    int fd = -1;
    int port = 0;
    bool ok = false;
    std::vector<CJySocket> fillers;
};

struct Outcome {
    int index;     // the request's number
    bool connected;
    std::string peer; // the connected socket's peer address
    int code;
    std::string text;
};

// Collects the callbacks of many requests; the socket of a success is closed at once.
class Collector {
public:
    // The static callback finds its collector and request number through this tag. calls counts
    // callbacks per request, so a second report of the same request shows up; it is atomic because
    // it is incremented on the engine's thread.
    struct Tag {
        Collector* owner;
        int index;
        std::atomic<int> calls{0};
    };

    // Each call adds a tag that the collector owns until it is destroyed, so userData stays valid
    // for as long as the collector lives. A collector must therefore outlive every request made
    // with its options.
    KwFwAsync::ConnectOpts options(int index, int timeout, int directTimeout = 1)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_tags.emplace_back(new Tag{this, index});
        KwFwAsync::ConnectOpts opts;
        opts.clientName = "localclient";
        opts.callback = &Collector::Callback;
        opts.userData = m_tags.back().get();
        opts.timeout = timeout;
        opts.directTimeout = directTimeout;
        opts.connClass = 3;
        return opts;
    }
    // Waits until count callbacks have arrived (a hung engine fails the test instead of hanging).
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, std::chrono::seconds(120), [&] { return m_outcomes.size() >= count; });
    }
    std::vector<Outcome> outcomes()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_outcomes;
    }
    // The number of callbacks each request received, in the order the requests were made.
    std::vector<int> calls()
    {
        std::vector<int> counts;
        for (const auto& entry : callsByRequest())
            counts.push_back(entry.second);
        return counts;
    }
    // (request number, callbacks) in the order the requests were made.
    std::vector<std::pair<int, int>> callsByRequest()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::pair<int, int>> counts;
        for (const std::unique_ptr<Tag>& tag : m_tags)
            counts.emplace_back(tag->index, tag->calls.load());
        return counts;
    }

private:
    // Runs on the engine's thread. A descriptor of at least 0 marks a success, and the peer
    // address is read before the socket is closed. The outcome is pushed and the waiters are
    // notified under the collector's mutex.
    static void Callback(CJySocket socket, KwFwError error, void* user)
    {
        Tag* tag = static_cast<Tag*>(user);
        Outcome outcome{tag->index, socket.GetDescriptor() >= 0, "", error.code, error.text};
        if (outcome.connected) {
            outcome.peer = socket.GetPeerAddressString().c_str();
            socket.Close();
        }
        ++tag->calls;
        std::lock_guard<std::mutex> guard(tag->owner->m_mutex);
        tag->owner->m_outcomes.push_back(outcome);
        tag->owner->m_done.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_done;
    std::vector<std::unique_ptr<Tag>> m_tags;
    std::vector<Outcome> m_outcomes;
};

// The process's engine, made once with its thread running before any test captures the log.
KwFwAsync& Engine()
{
    // The engine is made once per process and never deleted. It starts with no daemon ports (-1,
    // -1); tests that need the daemon set them with setFwClientPorts.
    static std::once_flag made;
    std::call_once(made, [] {
        KwFwClient::async = new KwFwAsync("127.0.0.1", -1, -1);
        // One finished request proves the thread is up (and done with its first log line).
        Listener listener(8);
        Collector collector;
        KwFwClient::async->connectDirectly({{"", "127.0.0.1"}}, listener.port, -1, collector.options(0, 30));
        // Waiting here ensures the engine's startup lines are logged before any test's
        // CapturingDebugLog exists.
        collector.waitFor(1);
    });
    return *KwFwClient::async;
}

// Returns the caught KwFwError, or a default-constructed one if the body threw nothing. Other
// exception types pass through.
template <typename Body>
KwFwError Thrown(Body body)
{
    try {
        body();
    } catch (const KwFwError& e) {
        return e;
    }
    return KwFwError();
}

std::string Target(const std::string& host, int port4, int port6)
{
    return host + ":" + std::to_string(port4) + "/" + std::to_string(port6);
}

class KwFwAsyncTest : public FirewallRegistryTest {
protected:
    void SetUp() override
    {
        FirewallRegistryTest::SetUp();
        // The engine is made after the registry is swapped and before the test's log capture
        // starts.
        Engine();
    }
    void TearDown() override
    {
        // Tests raise the mask to see debug lines; it is cleared so that later tests start quiet.
        kwfw_log_mask = 0;
        FirewallRegistryTest::TearDown();
    }
    // The debug lines (texts) logged so far that contain part.
    std::vector<std::string> logged(const std::string& part)
    {
        std::vector<std::string> found;
        for (const CapturedLine& line : log.Lines()) {
            if (line.text.find(part) != std::string::npos)
                found.push_back(line.text);
        }
        return found;
    }
    CapturingDebugLog log;
};

TEST_F(KwFwAsyncTest, AnEmptyPairListIsRefusedWithoutCallback)
{
    Collector collector;
    // Both calls throw on the caller's thread before any attempt starts; requests 0 and 1 get tags
    // but never a callback.
    KwFwError direct = Thrown([&] { Engine().connectDirectly({}, 8400, -1, collector.options(0, 5)); });
    KwFwError bypass = Thrown([&] { Engine().connectViaBypass("h*c*1", {}, 8400, -1, collector.options(1, 5)); });
    for (const KwFwError& error : {direct, bypass}) {
        EXPECT_EQ(error.code, -1);
        EXPECT_EQ(error.text, "Empty DIP list passed as input");
    }
    // A request that is started afterwards is the only one ever reported.
    Listener listener(8);
    Engine().connectDirectly({{"", "127.0.0.1"}}, listener.port, -1, collector.options(2, 30));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_EQ(collector.outcomes()[0].index, 2);
    // The counts follow the order the tags were made: 0, 1, 2.
    EXPECT_EQ(collector.calls(), (std::vector<int>{0, 0, 1}));
}

TEST_F(KwFwAsyncTest, PairsThatCannotStartArePassedOverOnTheCallersThread)
{
    Listener listener(8);
    ASSERT_TRUE(listener.ok);
    Collector collector;
    // The unresolvable first pair is skipped without a callback, and the second pair connects.
    Engine().connectDirectly({{"", "no-such-host.invalid"}, {"", "127.0.0.1"}}, listener.port, -1,
                             collector.options(0, 30));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_TRUE(collector.outcomes()[0].connected) << collector.outcomes()[0].text;

    // When no pair can start, the last pair's error is thrown and nothing is reported.
    KwFwError error = Thrown([&] {
        // The first pair cannot resolve, and the second pairs an IPv6 local interface with an IPv4
        // remote host, so no pair can start.
        Engine().connectViaBypass("peer*client*1", {{"", "no-such-host.invalid"}, {"::1", "127.0.0.1"}},
                                  listener.port, listener.port, collector.options(1, 30));
    });
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Couldn't resolve remote host 127.0.0.1 and local interface ::1 to IP addresses of the "
                          "same family");
    EXPECT_EQ(collector.calls(), (std::vector<int>{1, 0}));
}

TEST_F(KwFwAsyncTest, ARefusedPairGivesWayToTheNext)
{
    Listener answering(8);
    ASSERT_TRUE(answering.ok);
    // All mask bits are set so that the engine's debug lines are captured.
    kwfw_log_mask = 0x7fffffff;
    Collector collector;
    // Nothing listens on 127.0.0.2 at the answering port: refused.
    Engine().connectDirectly({{"", "127.0.0.2"}, {"", "127.0.0.1"}}, answering.port, -1, collector.options(0, 30));
    ASSERT_TRUE(collector.waitFor(1));
    const Outcome outcome = collector.outcomes()[0];
    EXPECT_TRUE(outcome.connected) << outcome.text;
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(outcome.peer, "127.0.0.1");
    const std::vector<std::string> starts = logged("KwFwAsync::connectDirectly(): Started connection CON");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[0].find(" to " + Target("127.0.0.2", answering.port, -1)), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find(" to " + Target("127.0.0.1", answering.port, -1)), std::string::npos) << starts[1];
    // Exactly one failure line for the refused pair, followed by the start on the next pair.
    EXPECT_EQ(logged("Connect to " + Target("127.0.0.2", answering.port, -1) + " failed: ").size(), 1u);
}

TEST_F(KwFwAsyncTest, ADirectTimeOutEndsTheRequestEvenWithPairsLeft)
{
    Listener silent(0);
    ASSERT_TRUE(silent.ok);
    silent.silence();
    kwfw_log_mask = 0x7fffffff;
    Collector collector;
    // options(0, 1) sets both the timeout and the direct time-out to 1 second. Against the
    // silenced listener, the first pair times out and the second is never started.
    Engine().connectDirectly({{"", "127.0.0.1"}, {"", "127.0.0.1"}}, silent.port, -1, collector.options(0, 1));
    ASSERT_TRUE(collector.waitFor(1));
    const Outcome outcome = collector.outcomes()[0];
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.code, -1);
    EXPECT_EQ(outcome.text, "Connect to " + Target("127.0.0.1", silent.port, -1) + " timed out");
    EXPECT_EQ(logged("KwFwAsync::connectDirectly(): Started connection").size(), 1u);
}

TEST_F(KwFwAsyncTest, BypassTriesEveryPairThenTheDaemon)
{
    Listener silent(0);
    ASSERT_TRUE(silent.ok);
    silent.silence();
    const std::string record = dir / "record.txt";
    KwfwdPeer peer({"--record", record, "--connect-reply", "success"});
    ASSERT_TRUE(peer.ready());
    Engine().setFwClientPorts(peer.port4(), -1);
    kwfw_log_mask = 0x7fffffff;
    Collector collector;
    const std::string mangled = "peerhost*peerclient*5555";
    // Overall time-out 30 s, direct time-out 1 s: each pair times out against the silent listener,
    // and then the daemon is asked.
    Engine().connectViaBypass(mangled, {{"", "127.0.0.1"}, {"", "127.0.0.1"}}, silent.port, -1,
                              collector.options(0, 30, 1));
    ASSERT_TRUE(collector.waitFor(1));
    const Outcome outcome = collector.outcomes()[0];
    EXPECT_TRUE(outcome.connected) << outcome.text;
    EXPECT_EQ(collector.calls(), std::vector<int>{1});

    // Two direct tries, each started afresh, then the daemon.
    EXPECT_EQ(logged("KwFwAsync::connectViaBypass(): Started connection CON").size(), 2u);
    EXPECT_EQ(logged(": trying next DIP").size(), 1u);
    EXPECT_EQ(logged("has failed, trying KWFWD").size(), 1u);
    const std::vector<std::string> daemon = logged("KwFwAsync::connectViaKWFWD(): Started connection CON");
    ASSERT_EQ(daemon.size(), 1u);
    EXPECT_NE(daemon[0].find(" to port " + std::to_string(silent.port) + "/-1 of " + mangled), std::string::npos);
    EXPECT_EQ(logged("Connected to " + mangled + ":" + std::to_string(silent.port) + "/-1 via network daemon").size(),
              1u);

    std::ifstream in(record);
    std::vector<std::string> commands;
    for (std::string line; std::getline(in, line);)
        commands.push_back(line.substr(line.find('\t') + 1));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].rfind("CLNT_ASSIGN_UUID({", 0), 0u) << commands[0];
    // The connect command carries the mangled name, both ports, and the two fixed words the engine
    // sends.
    EXPECT_EQ(commands[1], "CLNT_CONNECT(peerhost*peerclient*5555, " + std::to_string(silent.port) +
                               ", -1, bulk, control)");
}

TEST_F(KwFwAsyncTest, DaemonConversations)
{
    struct Case {
        std::vector<std::string> peerOptions;
        bool connected;
        int code;
        std::string text; // after "<target>"; empty for a success
        // The expected error is prefix + target + text, where text is what follows the target.
        const char* prefix;
    };
    const std::string junk = "Dropping the connection ";
    const Case cases[] = {
        {{"--connect-reply", "success"}, true, 0, "", ""},
        {{"--connect-reply", "success=proxyA"}, true, 0, "", ""},
        // WELCOME and AUTH_CHALLENGE in one segment: the challenge is answered in the same read.
        {{"--fault", "coalesce", "--connect-reply", "success"}, true, 0, "", ""},
        {{"--connect-reply", "failed=13:no route to the peer"}, false, 13, " failed: no route to the peer",
         "Connect to "},
        {{"--connect-reply", "bad-start"}, false, -1, " is corrupt", "Packet received from KWFWD while connecting to "},
        {{"--connect-reply", "short-length"}, false, -1, " is corrupt",
         "Packet received from KWFWD while connecting to "},
        {{"--fault", "bad-start"}, false, -1, " is corrupt", "Packet received from KWFWD while connecting to "},
        {{"--fault", "length=3"}, false, -1, " is corrupt", "Packet received from KWFWD while connecting to "},
        {{"--connect-reply", "close"}, false, -1, "", "Unexpected EOF from KWFWD while connecting to "},
        {{"--fault", "close"}, false, -1, "", "Unexpected EOF from KWFWD while connecting to "},
        {{"--connect-reply", "junk=300000"}, false, -1, " to KWFWD due to unexpected junk in it",
         "Dropping the connection "},
    };
    kwfw_log_mask = 0x7fffffff;
    for (const Case& c : cases) {
        // The last peer option names the case in failure messages; the success labels repeat.
        const std::string label = c.peerOptions.back();
        KwfwdPeer peer(c.peerOptions);
        ASSERT_TRUE(peer.ready()) << label;
        // Each case gets a fresh peer, and the engine is pointed at that peer's port.
        Engine().setFwClientPorts(peer.port4(), -1);
        Collector collector;
        Engine().connectViaKWFWD("far*farclient*5555", 7001, 7002, collector.options(0, 60));
        ASSERT_TRUE(collector.waitFor(1)) << label;
        const Outcome outcome = collector.outcomes()[0];
        EXPECT_EQ(outcome.connected, c.connected) << label << ": " << outcome.text;
        EXPECT_EQ(outcome.code, c.code) << label;
        if (!c.connected) {
            EXPECT_EQ(outcome.text, c.prefix + Target("far", 7001, 7002) + c.text) << label;
        }
    }
    // Counted over all cases: only the success=proxyA case logs the proxy.
    EXPECT_EQ(logged("Connected to far*farclient*5555:7001/7002 via proxy proxyA").size(), 1u);
}

TEST_F(KwFwAsyncTest, ARequestStartedBeforeTheWakeUpChannelExistsIsNotDelayed)
{
    // A second engine (never destroyed, like the first): its first request usually arrives before
    // its thread has made the wake-up channel. It must still be taken up at once, well within a
    // time-out shorter than the engine's 30-second idle wait.
    KwfwdPeer peer({"--connect-reply", "success"});
    ASSERT_TRUE(peer.ready());
    // Static, so the second engine is never destroyed, like the first.
    static KwFwAsync* fresh = nullptr;
    fresh = new KwFwAsync("127.0.0.1", peer.port4(), -1);
    Collector collector;
    // The 5-second time-out lies far below the 30-second idle wait, so a request left unnoticed
    // until the next wake-up would fail the test.
    fresh->connectViaKWFWD("far*c*1", 7001, -1, collector.options(0, 5));
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_TRUE(collector.outcomes()[0].connected) << collector.outcomes()[0].text;
}

// Fails the engine's wait once, with EBADF, as soon as an attempt waits for its connect.
std::atomic<bool> g_failedOnce{false};
// Looks for any descriptor below count in the write set, which is how a pending connect is waited
// on. The first such call fails with EBADF; exchange makes it fire once. Every other call goes to
// the real select.
int FailingSelect(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, timeval* timeout)
{
    bool waiting = false;
    for (int fd = 0; fd < count && !waiting; ++fd)
        waiting = FD_ISSET(fd, writeSet);
    if (waiting && !g_failedOnce.exchange(true)) {
        errno = EBADF;
        return -1;
    }
    return select(count, readSet, writeSet, exceptSet, timeout);
}

TEST_F(KwFwAsyncTest, AFailedWaitAbortsTheActiveAttemptsAndTheEngineRecovers)
{
    Listener silent(0);
    ASSERT_TRUE(silent.ok);
    silent.silence();
    Listener answering(8);
    g_failedOnce = false;
    // The seam is installed before the request and restored once its callback arrives, so the
    // follow-up request uses the real select.
    KwFwAsyncSeam::select = &FailingSelect;
    Collector collector;
    Engine().connectDirectly({{"", "127.0.0.1"}}, silent.port, -1, collector.options(0, 60));
    ASSERT_TRUE(collector.waitFor(1));
    KwFwAsyncSeam::select = &::select;
    const Outcome aborted = collector.outcomes()[0];
    EXPECT_FALSE(aborted.connected);
    // The code of the errno error value, as the library's other system failures carry it.
    EXPECT_EQ(aborted.code, static_cast<int>(FXErrorUtil::ErrorErrNo(FXLOC, EBADF).GetCode()));
    EXPECT_EQ(aborted.text.rfind("select failed: ", 0), 0u) << aborted.text;
    std::vector<std::string> errors;
    // Lines at level -1 are kept up to the first ':' from index 7, which skips the colon in
    // "ERROR: ". For example, "ERROR: select failed: ..." becomes "ERROR: select failed".
    for (const CapturedLine& line : log.Lines()) {
        if (line.level == -1)
            errors.push_back(line.text.substr(0, line.text.find(':', 7)));
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"ERROR: select failed", "ERROR: Aborting all ongoing socket connections"}));

    // The wake-up channel was dropped with the failure; a new one serves the next request.
    Engine().connectDirectly({{"", "127.0.0.1"}}, answering.port, -1, collector.options(1, 60));
    ASSERT_TRUE(collector.waitFor(2));
    EXPECT_TRUE(collector.outcomes()[1].connected) << collector.outcomes()[1].text;
}

// An attempt through the daemon whose socket is one end of a socket pair; the test plays the
// daemon on the other end.
struct ScriptedAttempt {
    // fds[0] becomes the attempt's socket and fds[1] the daemon's end. The host, target, and ports
    // are the ones the engine's error texts quote, e.g. "far:7001/-1".
    ScriptedAttempt()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        sock.socket.AttachConnectedSocket(fds[0]);
        sock.mode = KwFwAsync::MODE_KWFWD;
        sock.host = "far*farclient*5555";
        sock.target = "far:7001/-1";
        sock.port4 = 7001;
        sock.port6 = -1;
    }
    ~ScriptedAttempt()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void daemonSends(const KwFwCommand& command)
    {
        KwBuffer frame(256);
        const int length = KwFwUtils::frameCommand(command, frame);
        // A short write fails the test; the ASSERT only returns from this helper.
        ASSERT_EQ(write(fds[1], frame.buf, static_cast<size_t>(length)), length);
    }
    int fds[2] = {-1, -1};
    KwFwAsyncSock sock;
};

TEST_F(KwFwAsyncTest, TwoFramesOfOneReadAreBothHandled)
{
    ScriptedAttempt attempt;
    KwFwCommand welcome{};
    welcome.code = KWFW_CMD_WELCOME;
    welcome.welcome.version = 20;
    KwFwCommand challenge{};
    challenge.code = KWFW_CMD_AUTH_CHALLENGE;
    // The challenge bytes just need to differ from one another; 0, 7, 14, ... up to 105.
    for (int i = 0; i < 16; ++i)
        challenge.auth_challenge.challenge[i] = static_cast<unsigned char>(i * 7);
    attempt.daemonSends(welcome);
    attempt.daemonSends(challenge);
    // false means the attempt is not finished. A fill of 0 shows that both frames in the one read
    // were consumed.
    EXPECT_FALSE(Engine().processRead(&attempt.sock));
    EXPECT_EQ(attempt.sock.fill, 0);

    KwBuffer frame(256);
    KwBuffer list(0);
    // The reply is read from the daemon's end with a 30-second deadline and checked against the
    // response computed locally from the same challenge.
    const KwFwCommand response = KwFwUtils::recvCommand(attempt.fds[1], time(nullptr) + 30, frame, list);
    ASSERT_EQ(response.code, KWFW_CMD_AUTH_RESPONSE);
    unsigned char expected[16];
    kwfw_compute_response(challenge.auth_challenge.challenge, expected);
    EXPECT_EQ(memcmp(response.auth_response.response, expected, 16), 0);
}

TEST_F(KwFwAsyncTest, JunkFillsTheBufferTo256KiBBeforeTheAttemptEnds)
{
    ScriptedAttempt attempt;
    // A frame head announcing far more than will ever come, then filler (written from a thread:
    // the socket pair holds less than the whole).
    std::string junk(5, '\0');
    junk[0] = static_cast<char>(0xAE);
    junk[1] = 0x10;
    junk.append(300000, 'j');
    // A writer thread is needed because the socket pair's buffer holds less than the 300005 bytes,
    // so a single blocking write would stall before the engine reads.
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < junk.size()) {
            const ssize_t n = send(attempt.fds[1], junk.data() + sent, junk.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    });
    KwFwError error;
    try {
        // Reads until the attempt finishes or throws; the junk case is expected to throw.
        while (!Engine().processRead(&attempt.sock)) {
        }
    } catch (const KwFwError& e) {
        error = e;
    }
    // Shutting down the engine's end makes the writer's pending send fail, so the thread ends and
    // join returns.
    shutdown(attempt.fds[0], SHUT_RDWR);
    writer.join();
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Dropping the connection far:7001/-1 to KWFWD due to unexpected junk in it");
    // 262144 bytes is 256 KiB: the buffer grew to that size and was full when the attempt was
    // dropped.
    EXPECT_EQ(attempt.sock.fill, 262144);
    EXPECT_EQ(attempt.sock.buffer.size, 262144);
}

TEST_F(KwFwAsyncTest, AnUnreachableDaemonIsThrownToTheCaller)
{
    // With both ports at -1, the daemon connect fails on the caller's thread, and the request
    // never gets a callback.
    Engine().setFwClientPorts(-1, -1);
    Collector collector;
    KwFwError error = Thrown([&] { Engine().connectViaKWFWD("far*c*1", 7001, -1, collector.options(0, 5)); });
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Can't connect to 127.0.0.1:-1/-1: Invalid port numbers");
    EXPECT_EQ(collector.calls(), std::vector<int>{0});
}

TEST_F(KwFwAsyncTest, EqualDeadlinesTimeOutInTheOrderStarted)
{
    Listener silent(0);
    ASSERT_TRUE(silent.ok);
    silent.silence();
    Collector collector;
    // Started at the beginning of a second, so that the attempts of one time-out share a deadline.
    const time_t start = time(nullptr);
    // Waiting for a second boundary gives requests 1 to 4 (1-second time-out) a shared deadline,
    // and request 0 (2 seconds) a later one.
    while (time(nullptr) == start)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Pairs pairs{{"", "127.0.0.1"}};
    Engine().connectDirectly(pairs, silent.port, -1, collector.options(0, 2));
    for (int i = 1; i <= 4; ++i)
        Engine().connectDirectly(pairs, silent.port, -1, collector.options(i, 1));
    ASSERT_TRUE(collector.waitFor(5));
    std::vector<int> order;
    for (const Outcome& outcome : collector.outcomes()) {
        order.push_back(outcome.index);
        EXPECT_EQ(outcome.text, "Connect to " + Target("127.0.0.1", silent.port, -1) + " timed out");
    }
    // The four equal deadlines fire in start order, and request 0 comes last.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 0}));
}

TEST_F(KwFwAsyncTest, EveryRequestOfAStressRunIsReportedOnce)
{
    Listener answering(1024);
    Listener refusing(-1);
    Listener silent(0);
    ASSERT_TRUE(answering.ok && refusing.ok && silent.ok);
    silent.silence();
    KwfwdPeer daemon({"--connect-reply", "success"});
    ASSERT_TRUE(daemon.ready());
    Engine().setFwClientPorts(daemon.port4(), -1);

    Collector collector;
    std::atomic<int> started{0};
    const int perThread = 80;
    const int threadCount = 4;
    // Every sixth request has an empty pair list and is refused at once; of the others, direct
    // ones to the answering listener, those through the daemon and the bypass ones (which end at
    // the daemon) connect.
    int expectedStarts = 0;
    int expectedSuccesses = 0;
    // Traced for 320 requests: 53 have i % 6 == 5, so 267 start. The successes are 54 with i % 6
    // == 0, plus 53 each with 3 and 4, making 160.
    for (int i = 0; i < threadCount * perThread; ++i) {
        expectedStarts += i % 6 != 5;
        expectedSuccesses += i % 6 == 0 || i % 6 == 3 || i % 6 == 4;
    }
    auto run = [&](int first) {
        for (int i = first; i < first + perThread; ++i) {
            try {
                switch (i % 6) {
                case 0:
                    Engine().connectDirectly({{"", "127.0.0.1"}}, answering.port, -1, collector.options(i, 30));
                    break;
                case 1:
                    Engine().connectDirectly({{"", "127.0.0.1"}}, refusing.port, -1, collector.options(i, 30));
                    break;
                case 2:
                    Engine().connectDirectly({{"", "127.0.0.1"}}, silent.port, -1, collector.options(i, 1));
                    break;
                case 3:
                    Engine().connectViaKWFWD("far*c*1", 7001, -1, collector.options(i, 30));
                    break;
                case 4:
                    // The only pair is refused, so the bypass falls through to the daemon, which
                    // replies success.
                    Engine().connectViaBypass("far*c*1", {{"", "127.0.0.1"}}, refusing.port, -1,
                                              collector.options(i, 30));
                    break;
                default:
                    Engine().connectDirectly({}, answering.port, -1, collector.options(i, 30));
                    break;
                }
                // Only requests that returned without throwing are counted, so started can be
                // compared with expectedStarts.
                ++started;
            } catch (const KwFwError&) {
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(run, t * perThread);
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(started.load(), expectedStarts);
    // Waiting only after all threads have joined; timed-out requests need up to their 1-second
    // time-out.
    ASSERT_TRUE(collector.waitFor(static_cast<size_t>(expectedStarts)));

    for (const auto& entry : collector.callsByRequest())
        EXPECT_EQ(entry.second, entry.first % 6 == 5 ? 0 : 1) << "request " << entry.first;
    int successes = 0;
    for (const Outcome& outcome : collector.outcomes())
        successes += outcome.connected;
    EXPECT_EQ(successes, expectedSuccesses);
    EXPECT_EQ(collector.outcomes().size(), static_cast<size_t>(expectedStarts));
}

}  // namespace kw_fw_async_test

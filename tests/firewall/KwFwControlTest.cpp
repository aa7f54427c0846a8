// The control requests to the tunnel daemon against the tunnel-daemon test peer over loopback:
// what each request sends, how the connection ends, the answers and their failures; and the
// configuration's HTTP proxy lookup.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FirewallPeerFixture.h"
#include "base/KwBuffer.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwCmdLog.h"
#include "firewall/KwFwCommand.h"
#include "firewall/KwFwControl.h"
#include "firewall/KwFwUtils.h"
#include "net/JySocket.h"

namespace kw_fw_control_test {

using KwFwControlTest = FirewallPeerTest;

// The greeting the client opens every connection with, as the peer renders it.
std::string Hello()
{
    KwFwCommand hello{};
    hello.code = KWFW_CMD_HELLO;
    hello.hello.version = KWFW_PROTOCOL_VERSION;
    char text[256];
    // Rendering the greeting with kwfw_log_cmd ties the expected text to the protocol version
    // constant, so a change of version needs no edit in the tests that compare against it.
    kwfw_log_cmd(&hello, text, sizeof text);
    return text;
}

// Decodes a recorded body (hexadecimal); lists go into list.
KwFwCommand Decode(const std::string& hex, std::vector<char>& list)
{
    // The body is static, so anything the decoded command points into stays valid after Decode
    // returns; each call clears it first, so only the latest result may be used.
    static std::vector<unsigned char> body;
    body.clear();
    // Each step reads two hex digits as one byte, for example "0a1f" becomes {0x0a, 0x1f}; an odd
    // trailing digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        body.push_back(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    KwFwCommand command{};
    // listSize goes in as the buffer's capacity in bytes and comes back as the size the decoded
    // list needs.
    int listSize = static_cast<int>(list.size());
    kwfw_decode_cmd_ebml(body.data(), static_cast<int>(body.size()), &command, list.data(), &listSize);
    // A buffer too small for the list only reports the size it needs, so the buffer is grown to
    // that size and the body decoded again. The 64-byte buffer used for 10000 list entries takes
    // this path.
    if (listSize > static_cast<int>(list.size())) {
        list.resize(static_cast<size_t>(listSize));
        kwfw_decode_cmd_ebml(body.data(), static_cast<int>(body.size()), &command, list.data(), &listSize);
    }
    return command;
}

// Each case checks that its request makes exactly one connection recorded as greeting, command and
// end, and that the request wrote its expected log line.
TEST_F(KwFwControlTest, SendOnlyCommandsAreDeliveredBeforeTheCloseReturns)
{
    // With no options the peer accepts the commands and answers none of them, which is all a
    // send-only request needs.
    start();
    const struct {
        const char* name;
        // The plain kwfw_vm_up and kwfw_vm_down calls return nothing, so their lambdas return a
        // default error, whose code is 0.
        KwFwError (*send)();
        const char* command;
        const char* line;
    } cases[] = {
        {"vm up", [] { return KwFwClient::vmUpDown("vm1", true); }, "CLNT_VM_UP_DOWN(vm1, 1)",
         "KwFwClient::vmUpDown(): VM vm1 is going UP"},
        {"vm down", [] { kwfw_vm_down("vm2"); return KwFwError(); }, "CLNT_VM_UP_DOWN(vm2, 0)",
         "KwFwClient::vmUpDown(): VM vm2 is going DOWN"},
        {"vm up, plain", [] { kwfw_vm_up("vm3"); return KwFwError(); }, "CLNT_VM_UP_DOWN(vm3, 1)", "going UP"},
        {"throttling", [] { return KwFwClient::overrideThrot(-1, 0); }, "CLNT_OVERRIDE_THROT(-1, 0)",
         "KwFwClient::overrideThrot(): Removing throttling recv rate override"},
        {"throttling rates", [] { return KwFwClient::overrideThrot(64, -5); }, "CLNT_OVERRIDE_THROT(64, -5)",
         "KwFwClient::overrideThrot(): Overriding throttling recv rate to 64 kbps"},
        {"token pruned", [] { return KwFwClient::delVpnToken("s3cr3t-token"); }, "CLNT_DEL_VPN_TOKEN(s3cr3t-token)",
         "KwFwClient::delVpnToken(): Pruning login token ********"},
        {"client name", [] { return KwFwClient::certCnameChanged("newname"); },
         "CLNT_CERT_CNAME_CHANGED(newname)",
         "KwFwClient::certCnameChanged(): Notifying KWFWD about client name change in certificates (newname)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record grows over every connection to this peer, so counting from the size before
        // the call picks out this case's lines only.
        const size_t before = texts().size();
        const KwFwError result = c.send();
        EXPECT_EQ(result.code, 0) << result.text;
        EXPECT_EQ(result.text, "");
        // The graceful close waits for the daemon to finish: the command and the end of the
        // connection are recorded by the time the call returns.
        const std::vector<std::string> now = texts();
        // Three lines only, because the client sends its command and closes without waiting for
        // any answer.
        ASSERT_EQ(now.size(), before + 3);
        EXPECT_EQ(now[before], Hello());
        EXPECT_EQ(now[before + 1], c.command);
        EXPECT_EQ(now[before + 2], "CLOSED");
        EXPECT_TRUE(logged(c.line));
    }
    // Both throttling cases write one line per rate. The first argument is the receive rate and
    // the second the send rate: (-1, 0) removes both overrides, while (64, -5) sets receive to 64
    // and send to unlimited.
    EXPECT_TRUE(logged("KwFwClient::overrideThrot(): Overriding throttling send rate to UNLIMITED"));
    EXPECT_TRUE(logged("KwFwClient::overrideThrot(): Removing throttling send rate override"));
    // The connection line names the peer's IPv4 port, which the fixture publishes for the client
    // to read.
    EXPECT_TRUE(logged("KwFwClient::vmUpDown(): Connecting to localhost:" + std::to_string(peer->port4())));
    // Neither the request's own lines nor the channel's command lines show a login token.
    EXPECT_FALSE(logged("s3cr3t"));
    // The channel's rendering of the command masks the token with the same eight asterisks as the
    // request's own line.
    EXPECT_TRUE(logged("=> CLNT_DEL_VPN_TOKEN(********)"));
}

// A daemon that never closes its end holds a graceful close only until the connect time-out;
// the connection is then reset, and the command, sent whole, counts as delivered.
TEST_F(KwFwControlTest, AGracefulCloseWaitsForTheDaemonAtMostTheConnectTimeout)
{
    // A small connect time-out keeps the test short, and --hold-open makes the peer keep its end
    // of each connection open.
    put("Orvanta/Instance001/Firewall", "nCLNT_CONNECT_TIMEOUT", "5");
    start({"--hold-open", "1"});
    // Running the request on another thread lets the test bound how long it waits for the call to
    // return.
    std::future<KwFwError> sent = std::async(std::launch::async, [] { return KwFwClient::vmUpDown("vm1", true); });
    // Only a guard against a hang: without it the close would wait for the daemon for ever.
    if (sent.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        // Dropping the peer closes its end and releases the stuck call. The future from std::async
        // blocks in its destructor until the call ends, so without this FAIL would hang.
        peer.reset();
        sent.wait();
        FAIL() << "the graceful close waited beyond the connect time-out";
    }
    const KwFwError result = sent.get();
    EXPECT_EQ(result.code, 0) << result.text;
    EXPECT_EQ(result.text, "");
    const std::vector<std::string> lines = texts();
    // Only a lower bound on the count, since the lines recorded after the client's reset are not
    // fixed here.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], Hello());
    EXPECT_EQ(lines[1], "CLNT_VM_UP_DOWN(vm1, 1)");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "CLOSED"), 0) << "the daemon never closed";
}

TEST_F(KwFwControlTest, AVirtualMachineNeedsAName)
{
    start();
    // A null name and an empty name are both refused with the same code and text, before any
    // connection is made.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        const KwFwError result = KwFwClient::vmUpDown(name, true);
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.text, "Unable to connect: Invalid virtual machine client name.");
    }
    // The plain call returns nothing, so an empty record is the only sign that it refused the null
    // name.
    kwfw_vm_up(nullptr);
    EXPECT_TRUE(texts().empty()) << "no connection was made";
}

TEST_F(KwFwControlTest, ALoginTokenListArrivesWhole)
{
    start();
    // The values run from -5000000 up to 74182081, so a truncated, reordered or sign-damaged list
    // fails the comparison below.
    std::vector<int> list(10000);
    for (size_t i = 0; i < list.size(); ++i)
        list[i] = static_cast<int>(i * 7919) - 5000000;
    const KwFwError result = KwFwClient::storeVpnToken("tok", 42, list.data(), static_cast<int>(list.size()));
    ASSERT_EQ(result.code, 0) << result.text;
    const std::vector<Recorded> lines = recorded();
    // Greeting, command and end: the request waits for no answer.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].text, "CLNT_STORE_VPN_TOKEN(tok, 42, 10000)");
    // The buffer is deliberately far too small for the list, so Decode has to grow it and decode a
    // second time.
    std::vector<char> buffer(64);
    const KwFwCommand sent = Decode(lines[1].hex, buffer);
    ASSERT_EQ(sent.clnt_store_vpn_token.list_count, 10000);
    ASSERT_NE(sent.clnt_store_vpn_token.list, nullptr);
    EXPECT_EQ(std::vector<int>(sent.clnt_store_vpn_token.list, sent.clnt_store_vpn_token.list + 10000), list);
    EXPECT_TRUE(logged("KwFwClient::storeVpnToken(): Storing login token ******** for user 42"));

    // A list that is not there, or a negative length, is refused before anything is sent.
    EXPECT_EQ(KwFwClient::storeVpnToken("tok", 1, nullptr, 3).code, -1);
    // A negative count gets its own message, which states the count it was given.
    const KwFwError negative = KwFwClient::storeVpnToken("tok", 1, list.data(), -1);
    EXPECT_EQ(negative.code, -1);
    EXPECT_EQ(negative.text, "Invalid login token list of -1 entries");
    // The record has not grown, so neither refused request connected.
    EXPECT_EQ(recorded().size(), 3u);
    // An empty list is a list.
    EXPECT_EQ(KwFwClient::storeVpnToken("tok", 1, nullptr, 0).code, 0);
}

TEST_F(KwFwControlTest, Bandwidth)
{
    // Each output starts at this sentinel, so any output the call never wrote still holds it
    // afterwards.
    const int kUntouched = -77;
    struct Case {
        const char* name;
        std::string reply;     // --bwidth-reply, empty: "wrong-code"
        bool send;
        bool recv;
        int code;
        std::string text;
        std::string asked;     // the request recorded, empty for none
        int sendRate;
        int recvRate;
    };
    // The peer's reply is receive:send, so "111:222" gives 222 as the send rate and 111 as the
    // receive rate. When both outputs are given, only the send rate is requested and written. For
    // "error=N:text" the code is the daemon number passed through kwfw2system: 5 stays 5, while 91
    // has no system value and becomes -1.
    const Case cases[] = {
        {"both outputs ask for the send rate only", "111:222", true, true, 0, "", "CLNT_GET_SEND_BWIDTH(c1)", 222,
         kUntouched},
        {"send only", "111:222", true, false, 0, "", "CLNT_GET_SEND_BWIDTH(c1)", 222, kUntouched},
        {"receive only", "111:222", false, true, 0, "", "CLNT_GET_RECV_BWIDTH(c1)", kUntouched, 111},
        {"neither", "111:222", false, false, -1, "Don't know which bandwidth (send/recv) to get.", "", kUntouched,
         kUntouched},
        {"daemon error", "error=5:rate unknown", true, false, 5, "rate unknown", "CLNT_GET_SEND_BWIDTH(c1)",
         kUntouched, kUntouched},
        {"daemon error without system pair", "error=91:no", false, true, -1, "no", "CLNT_GET_RECV_BWIDTH(c1)",
         kUntouched, kUntouched},
        {"wrong answer", "", true, false, -1, "Did not get expected CLNT_GET_BWIDTH_RESP commands from daemon.",
         "CLNT_GET_SEND_BWIDTH(c1)", kUntouched, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a new peer with a fresh record. An empty reply selects --wrong-code
        // instead, so the peer answers with an unexpected command.
        start(c.reply.empty() ? std::vector<std::string>{"--wrong-code", "1"}
                              : std::vector<std::string>{"--bwidth-reply", c.reply});
        int sendRate = kUntouched;
        int recvRate = kUntouched;
        const KwFwError result = KwFwClient::getSendRecvBWidth("c1", c.send ? &sendRate : nullptr,
                                                               c.recv ? &recvRate : nullptr);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(sendRate, c.sendRate);
        EXPECT_EQ(recvRate, c.recvRate);
        // afterClosed is given how many connections to this peer must have ended; the case that
        // sends nothing waits for none.
        const std::vector<std::string> seen = afterClosed(c.asked.empty() ? 0 : 1);
        if (c.asked.empty()) {
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(seen, (std::vector<std::string>{Hello(), c.asked, "CLOSED"}));
        }
        if (c.code != 0) {
            EXPECT_TRUE(logged("KwFwClient::getSendRecvBWidth(): " + c.text));
        }
    }
    EXPECT_TRUE(logged("KwFwClient::getSendRecvBWidth(): Got send rate 222kbps"));
    EXPECT_TRUE(logged("KwFwClient::getSendRecvBWidth(): Got recv rate 111kbps"));

    // Each single-rate call picks out its own half of "5:6": 6 for send and 5 for receive. The
    // second call overwrites the first result in the same variable.
    start({"--bwidth-reply", "5:6"});
    int rate = 0;
    EXPECT_EQ(KwFwClient::getSendBWidth("c2", &rate).code, 0);
    EXPECT_EQ(rate, 6);
    EXPECT_EQ(KwFwClient::getRecvBWidth("c2", &rate).code, 0);
    EXPECT_EQ(rate, 5);
}

TEST_F(KwFwControlTest, PortMapping)
{
    const std::string mangled = "farhost*farclient*8400";
    const std::string request = "CLNT_SETUP_TPPM_REQ(farhost*farclient*8400, target, 9999)";
    start({"--tppm-reply", "4711"});

    // Without a socket the daemon connection is closed at once.
    KwFwError error(7, "untouched");
    // On success the error output is left untouched, which is why it keeps the code 7 it was
    // given.
    EXPECT_EQ(KwFwClient::setupTPPM(mangled.c_str(), 9999, "target", nullptr, &error), 4711);
    EXPECT_EQ(error.code, 7);
    EXPECT_EQ(afterClosed(1), (std::vector<std::string>{Hello(), request, "CLOSED"}));
    EXPECT_TRUE(logged("KwFwClient::setupTPPM(): Creating TPPM to target:9999 via farclient"));
    EXPECT_TRUE(logged("KwFwClient::setupTPPM(): Got local TPPM port 4711"));

    // With one, the connection lives on inside it until the caller closes it.
    start({"--tppm-reply", "4712"});
    CJySocket socket;
    // A null target leaves an empty field in the recorded request, and a null error output is
    // accepted.
    EXPECT_EQ(KwFwClient::setupTPPM(mangled.c_str(), 9999, nullptr, &socket, nullptr), 4712);
    ASSERT_GE(socket.GetDescriptor(), 0);
    // A NOOP sent over the returned descriptor is recorded before the end of the connection, which
    // shows the daemon connection stayed open until Close.
    KwFwCommand noop{};
    noop.code = KWFW_CMD_NOOP;
    KwBuffer frame(1024);
    KwFwUtils::sendCommand(socket.GetDescriptor(), noop, frame);
    socket.Close();
    EXPECT_EQ(afterClosed(1), (std::vector<std::string>{
                                  Hello(), "CLNT_SETUP_TPPM_REQ(farhost*farclient*8400, , 9999)",
                                  "NOOP(0, ...)", "CLOSED"}));

    // Failures: 0 and the error, the connection closed.
    put("Orvanta/Instance001/Machines/localvm", "sHOSTNAME", "127.0.0.1");
    // The host entry set just above gives localvm the loopback address, so
    // "localhost*localvm*8400" names this machine and is refused.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string mangled;
        int code;
        std::string text;
    } failures[] = {
        {"daemon error", {"--tppm-reply", "error=13:not allowed"}, mangled, 13, "not allowed"},
        {"wrong answer", {"--wrong-code", "1"}, mangled, -1, "Didn't receive expected CLNT_SETUP_TPPM_RESP back."},
        {"this machine", {}, "localhost*localvm*8400", -1, "TPPM for local machine is not supported."},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        start(f.options);
        CJySocket unused;
        KwFwError failure;
        EXPECT_EQ(KwFwClient::setupTPPM(f.mangled.c_str(), 1, "t", &unused, &failure), 0);
        EXPECT_EQ(failure.code, f.code);
        EXPECT_EQ(failure.text, f.text);
        // On failure the caller's socket receives no descriptor.
        EXPECT_EQ(unused.GetDescriptor(), -1);
        EXPECT_TRUE(logged("KwFwClient::setupTPPM(): " + f.text));
    }
    // start() gives each case a fresh record, and the local-machine case runs last, so an empty
    // record shows that case never connected.
    EXPECT_TRUE(texts().empty()) << "the local machine is refused without a connection";
}

TEST_F(KwFwControlTest, PortMappingPlainFunction)
{
    start({"--tppm-reply", "error=13:permission to map this port is denied"});
    // The plain function focuses the process itself: the ports are published under Instance001.
    KWPI_Focus::setFocus("Instance002");
    // The 8-byte buffer holds at most 7 characters of the error plus the terminator, so
    // "permission to map..." is cut to "permiss".
    char text[8];
    memset(text, 'x', sizeof text);
    // The instance argument sets the process focus, replacing the Instance002 set above, and the
    // focus stays on it after the call.
    EXPECT_EQ(setupTPPM("farhost*farclient*8400", 1, "t", "Instance001", text, sizeof text), 0);
    EXPECT_STREQ(text, "permiss");
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance001");

    start({"--tppm-reply", "4713"});
    memset(text, 'x', sizeof text);
    EXPECT_EQ(setupTPPM("farhost*farclient*8400", 1, "t", "Instance001", text, sizeof text), 4713);
    // The buffer is written only on failure, so on success it keeps its filler bytes.
    EXPECT_EQ(text[0], 'x') << "nothing written on success";
    EXPECT_EQ(afterClosed(1).back(), "CLOSED");
}

TEST_F(KwFwControlTest, ReloadAndStatistics)
{
    start({"--stats-reply", "io-stats"});
    EXPECT_EQ(KwFwClient::kwfwdReloadCfg().code, 0);
    // The reload command has no arguments and renders with a trailing blank.
    EXPECT_EQ(afterClosed(1), (std::vector<std::string>{Hello(), "CLNT_RELOAD_CFG ", "CLOSED"}));

    // Statistics greet twice on one connection; the peer answers them only then.
    const KwFwError configured = KwFwClient::cfgStats(1, 2, 3, 4);
    EXPECT_EQ(configured.code, 0) << configured.text;
    // The peer serves each connection on its own: the end of this one is recorded before the
    // next connection starts only when the test waits for it.
    (void)afterClosed(2);
    // The fetched statistics replace the old contents rather than being appended to them.
    std::vector<unsigned char> stats{'o', 'l', 'd'};
    const KwFwError fetched = KwFwClient::getStats(true, false, stats);
    EXPECT_EQ(fetched.code, 0) << fetched.text;
    EXPECT_EQ(std::string(stats.begin(), stats.end()), "io-stats");
    const std::vector<std::string> seen = afterClosed(3);
    // The first three lines belong to the reload connection. The two statistics connections each
    // greet twice before their command.
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
              (std::vector<std::string>{Hello(), Hello(), "CLNT_STATS_CFG_REQ(1, 2, 3, 4)", "CLOSED", Hello(),
                                        Hello(), "CLNT_STATS_GET_REQ(1, 0)", "CLOSED"}));

    // The reload ignores the statistics reply, so it fails only on a wrong answer. Configuring
    // fails on a daemon error or a wrong answer, and fetching also fails when the reply is empty.
    // A daemon number such as 2 comes through as the code.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string reload;
        std::string cfg;
        std::string get;
        int code;
    } failures[] = {
        {"no statistics", {"--stats-reply", ""}, "", "", "Server didn't return any I/O stats", -1},
        {"daemon error", {"--stats-reply", "error=2:no such counter"}, "", "no such counter", "no such counter", 2},
        {"wrong answers",
         {"--wrong-code", "1"},
         "Did not get expected CLNT_RELOAD_CFG command from daemon.",
         "Didn't get the expected CLNT_STATS_CFG_RESP back",
         "Didn't get the expected CLNT_STATS_GET_RESP back",
         -1},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        start(f.options);
        const KwFwError reload = KwFwClient::kwfwdReloadCfg();
        EXPECT_EQ(reload.text, f.reload);
        EXPECT_EQ(KwFwClient::cfgStats(0, 0, 0, 0).text, f.cfg);
        std::vector<unsigned char> kept{'k'};
        const KwFwError get = KwFwClient::getStats(false, true, kept);
        EXPECT_EQ(get.code, f.code);
        EXPECT_EQ(get.text, f.get);
        // On failure the caller's vector keeps its contents.
        EXPECT_EQ(kept, std::vector<unsigned char>{'k'});
    }
    // The statistics requests write no line of their own.
    EXPECT_FALSE(logged("Server didn't return any I/O stats"));
}

TEST_F(KwFwControlTest, AnUnreachableDaemon)
{
    // A port nothing listens on: bound, never listening.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free loopback port, and getsockname then reads back which
    // one was picked. Because the socket never listens, a connect to it is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    put("Orvanta/Instance001/Runtime", "nKWFWD_CLIENT_PORT4", std::to_string(ntohs(address.sin_port)).c_str());
    // The IPv6 port is set to -1, which leaves the refused IPv4 port as the one that decides the
    // result.
    put("Orvanta/Instance001/Runtime", "nKWFWD_CLIENT_PORT6", "-1");
    const KwFwError result = KwFwClient::certCnameChanged("n");
    // The socket stays open until the request returns, so no other process can take the port while
    // the request runs.
    close(fd);
    // The code is the system's ECONNREFUSED itself, not the tunnel number that system2kwfw gives
    // for it.
    EXPECT_EQ(result.code, ECONNREFUSED) << result.text;
    EXPECT_TRUE(logged("KwFwClient::certCnameChanged(): " + result.text));
    // Unlike the request methods, the bare connect reports a failure by throwing.
    EXPECT_THROW(KwFwClient::kwfwdConnect("caller"), KwFwError);
}

TEST_F(KwFwControlTest, HttpProxy)
{
    const struct {
        const char* name;
        const char* config; // FwConfig.txt, null: none
        bool withPort;
        int code;
        std::string text;
        std::string host;
        int port;
    } cases[] = {
        {"host and port", "[http-proxy]\nhost=proxy.example\nport=3128\n", true, 0, "", "proxy.example", 3128},
        {"no port", "[http-proxy]\nhost=proxy.example\n", true, -1, "Failed to get http proxy", "kept", 0},
        {"no proxy", "[general]\n", true, -1, "Proxy is not set according to the firewall configuration", "kept",
         0},
        {"no port output", "[http-proxy]\nhost=proxy.example\nport=3128\n", false, -1, "Invalid proxy/port", "kept",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The configuration state is reset so that each case reads its own freshly written file.
        kwfw_reset_config_state_for_test();
        std::ofstream(folder / "FwConfig.txt", std::ios::trunc) << c.config;
        // The host is changed only on success, so a failure leaves the "kept" sentinel in place.
        // The port starts at -1 but is expected to be 0 after a failure, so failures do write the
        // port.
        std::string host = "kept";
        int port = -1;
        // Without a port output the call fails with "Invalid proxy/port", even when the file names
        // a proxy.
        const KwFwError result = KwFwClient::getProxyForURL("http://example.com/", host, c.withPort ? &port : nullptr);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(host, c.host);
        if (c.withPort) {
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace kw_fw_control_test

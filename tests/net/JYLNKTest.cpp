/*
 * Exercises the JYLNK socket wrappers on real loopback sockets, so each expectation is a contract
 * the wrappers must keep. Most calls return 0 or an errno value instead of setting errno, and they
 * fill their out-parameters even when they fail. Transfers loop until whole buffers move, unless
 * the peer closes or a time-out passes. Helpers turn numeric text into addresses and back, and
 * LoopbackPair supplies a connected client, server and listener. HighDescriptors moves a
 * descriptor above the 8,192 a default descriptor set holds, so the waits are also tested where
 * plain sets cannot reach. Hook and family-preference state is process-wide, so each test that
 * sets it clears it before it returns.
 */
#include "net/JYLNK.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackPair.h"
#include "common/CapturingDebugLog.h"
#include "foundation/KwException.h"
#include "common/HighDescriptors.h"
#include "net/JyFdset.h"

namespace jylnk_test {

// Formats through JYLNK_ip2str into 64 bytes, which is room enough for the longest numeric IPv6
// text.
std::string Text(const JYLNK_SockAddr& addr)
{
    char buf[64];
    EXPECT_EQ(JYLNK_ip2str(&addr, buf, sizeof(buf)), 0);
    return buf;
}

// Parses numeric text only, then sets the port afterwards, since NumericTextOnly shows that
// JYLNK_str2ip leaves the port at 0.
JYLNK_SockAddr Parsed(const char* text, int port = 0)
{
    JYLNK_SockAddr addr{};
    EXPECT_EQ(JYLNK_str2ip(text, &addr), 0) << text;
    JYLNK_setport(&addr, port);
    return addr;
}

TEST(JylnkPreference, OnlyTheFirstSetCounts)
{
    // Reset first, so that a preference left by an earlier test cannot decide the first set.
    JYLNK_ResetFamilyPreferenceForTesting();
    EXPECT_EQ(JYLNK_GetFamilyPreference(), 0);
    // The later AF_INET set is ignored: the first call fixes the preference until the testing
    // reset.
    JYLNK_SetFamilyPreference(AF_INET6);
    JYLNK_SetFamilyPreference(AF_INET);
    EXPECT_EQ(JYLNK_GetFamilyPreference(), AF_INET6);
    // Reset again, so later tests start with no preference (0).
    JYLNK_ResetFamilyPreferenceForTesting();
}

// Sockets passed to RecordHook, in call order; the test that reads this clears it first.
std::vector<int> s_hookCalls;

void RecordHook(int sock)
{
    s_hookCalls.push_back(sock);
}

TEST(JylnkHooks, RunBeforeListenAndCloseEvenWhenTheCallFails)
{
    s_hookCalls.clear();
    // The close hook runs even for -1, before the close itself fails.
    JYLNK_setclosecb(RecordHook);
    errno = 0;
    EXPECT_EQ(JYLNK_close(-1), -1);  // close's own result, not an errno
    EXPECT_EQ(errno, EBADF);
    // Unlike close, listen returns the errno value itself; the hook still ran first, as the
    // recorded -7 shows.
    JYLNK_setlistencb(RecordHook);
    EXPECT_EQ(JYLNK_listen(-7, 1), EBADF);
    EXPECT_EQ(s_hookCalls, (std::vector<int>{-1, -7}));

    // With both hooks cleared, the close of -1 below must add nothing to the two recorded calls.
    JYLNK_setclosecb(nullptr);
    JYLNK_setlistencb(nullptr);
    JYLNK_close(-1);
    EXPECT_EQ(s_hookCalls.size(), 2u);
}

// What the hooks below throw, by kind: a hook is the host's or the firewall client's code, and
// nothing it throws may leave the entry point.
struct NotAStdException {
    int code;
};
// Chooses what ThrowingHook throws: 0 a KwException carrying EADDRINUSE, 1 bad_alloc, 2 a
// system_error with EAGAIN, and anything else a type that is not a std::exception.
int s_throwKind = 0;

void ThrowingHook(int)
{
    switch (s_throwKind) {
    case 0:
        throw KwException("Hook", "port table", __FILE__, __LINE__, EADDRINUSE);
    case 1:
        throw std::bad_alloc();
    case 2:
        throw std::system_error(EAGAIN, std::system_category(), "thread start");
    default:
        throw NotAStdException{1};
    }
}

TEST(JylnkHooks, AHookThatThrowsFailsTheListenWithAnErrnoAndTheCloseStillCloses)
{
    struct Case {
        int kind;
        int result;
        std::string caught;
    } const cases[] = {
        {0, EADDRINUSE, "KwException: Hook(): port table"},
        {1, ENOMEM, "std::bad_alloc: std::bad_alloc"},
        {2, EAGAIN,
         std::string("std::system_error: ") + std::system_error(EAGAIN, std::system_category(), "thread start").what()},
        {3, EIO, "unknown exception"},
    };
    // Captures the debug log, so the test can count the lines the entry points write when they
    // catch a throw.
    CapturingDebugLog log;
    JYLNK_setlistencb(ThrowingHook);
    JYLNK_setclosecb(ThrowingHook);
    // Each case maps a throw to the errno listen must return: the KwException's code, ENOMEM for
    // bad_alloc, the system_error's code, and EIO for the foreign type.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caught);
        s_throwKind = c.kind;
        KWSOCKET sock = -1;
        ASSERT_EQ(0, JYLNK_socket(AF_INET, &sock));
        EXPECT_EQ(c.result, JYLNK_listen(sock, 1));
        // Starts at 1, so the check below proves that getsockopt wrote 0 rather than leaving the
        // value untouched.
        int listening = 1;
        socklen_t length = sizeof listening;
        ASSERT_EQ(0, getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length));
        EXPECT_EQ(0, listening) << "the failed listen did not listen";
        // close still returns 0 although its hook threw, and fcntl's EBADF then shows that the
        // descriptor is gone.
        EXPECT_EQ(0, JYLNK_close(sock));
        errno = 0;
        EXPECT_EQ(-1, fcntl(sock, F_GETFD));
        EXPECT_EQ(EBADF, errno) << "the descriptor was closed";
        // The log is not cleared between cases, but each case's caught text differs, so only this
        // case's lines match; two are expected, one for each hooked call.
        int reported = 0;
        for (const CapturedLine& line : log.Lines()) {
            if ((line.function == "JYLNK_listen" || line.function == "JYLNK_close") &&
                line.text == "Caught " + c.caught + "; the call fails.")
                ++reported;
        }
        EXPECT_EQ(2, reported);
    }
    JYLNK_setlistencb(nullptr);
    JYLNK_setclosecb(nullptr);
}

TEST(JylnkAddresses, PrefixComparison)
{
    // a and b share their first 20 bits: 10.1 covers 16 of them, and the third octets 2 (0000
    // 0010) and 9 (0000 1001) first differ in their fifth bit, which is bit 21 overall.
    JYLNK_SockAddr a = Parsed("10.1.2.3", 80);
    JYLNK_SockAddr b = Parsed("10.1.9.9", 81);
    struct Case {
        int bits;
        int withPort;
        int equal;
    };
    // A count of 0 means the whole address, so 0 and 32 both see 2 and 9 differ; a negative count
    // also gives not equal; {16, 1} fails only on the ports, 80 against 81.
    const Case cases[] = {{16, 0, 1}, {20, 0, 1}, {21, 0, 0}, {24, 0, 0}, {0, 0, 0},
                          {32, 0, 0}, {-3, 0, 0}, {16, 1, 0}, {8, 0, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(JYLNK_addrequal(&a, &b, c.bits, c.withPort), c.equal) << "bits " << c.bits << " port " << c.withPort;

    JYLNK_SockAddr samePortLess = Parsed("10.1.2.3", 443);
    // Same address with ports 80 and 443: equal unless withPort asks for the port as well.
    EXPECT_EQ(JYLNK_addrequal(&a, &samePortLess, 0, 0), 1);
    EXPECT_EQ(JYLNK_addrequal(&a, &samePortLess, 0, 1), 0);
    EXPECT_EQ(JYLNK_addrequal(&a, &a, 0, 1), 1);
    // A null second address gives not equal rather than an error.
    EXPECT_EQ(JYLNK_addrequal(&a, nullptr, 0, 0), 0);

    // fd00:1:2:: and fd00:1:3:: differ only in the last bit of their third 16-bit group, bit 48,
    // so 32 and 47 bits match while 48 and the whole address do not.
    JYLNK_SockAddr v6a = Parsed("fd00:1:2::1");
    JYLNK_SockAddr v6b = Parsed("fd00:1:3::1");
    EXPECT_EQ(JYLNK_addrequal(&v6a, &v6b, 32, 0), 1);
    // withPort changes nothing here, since neither address was given a port.
    EXPECT_EQ(JYLNK_addrequal(&v6a, &v6b, 47, 1), 1);
    EXPECT_EQ(JYLNK_addrequal(&v6a, &v6b, 48, 0), 0);
    EXPECT_EQ(JYLNK_addrequal(&v6a, &v6b, 128, 0), 0);
    // The mapped IPv6 form of a's address is still not equal to a.
    JYLNK_SockAddr mapped = Parsed("::ffff:10.1.2.3");
    EXPECT_EQ(JYLNK_addrequal(&a, &mapped, 0, 0), 0);
}

TEST(JylnkAddresses, NumericTextOnly)
{
    JYLNK_SockAddr out;
    // Filled with 0xAB, so the checks below can see which bytes str2ip writes.
    memset(&out, 0xAB, sizeof(out));
    EXPECT_EQ(JYLNK_str2ip("192.0.2.7", &out), 0);
    EXPECT_EQ(out.sa.sa_family, AF_INET);
    EXPECT_EQ(JYLNK_getport(&out), 0);
    EXPECT_EQ(Text(out), "192.0.2.7");
    // Only the 16 bytes of the IPv4 record are written.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&out);
    // Bytes 16 to 27 lie past a sockaddr_in but inside the record's IPv6 room; an IPv4 parse must
    // leave them as they were.
    for (int i = 16; i < 28; ++i)
        EXPECT_EQ(raw[i], 0xAB) << i;

    ASSERT_EQ(JYLNK_str2ip("::1", &out), 0);
    EXPECT_EQ(out.sa.sa_family, AF_INET6);
    EXPECT_EQ(Text(out), "::1");

    // This copy lets the memcmp below prove that a failed parse writes nothing: both a host name
    // and an octet over 255 fail.
    JYLNK_SockAddr before = out;
    EXPECT_NE(JYLNK_str2ip("localhost", &out), 0);
    EXPECT_NE(JYLNK_str2ip("300.1.1.1", &out), 0);
    EXPECT_EQ(memcmp(&before, &out, sizeof(out)), 0);

    // This address parses with -2 rather than 0, yet it is still written and formats back.
    EXPECT_EQ(JYLNK_str2ip("127.0.53.53", &out), -2);
    EXPECT_EQ(out.sa.sa_family, AF_INET);
    EXPECT_EQ(Text(out), "127.0.53.53");

    // A zeroed address has no family, so formatting it fails.
    JYLNK_SockAddr unset{};
    char buf[64];
    EXPECT_NE(JYLNK_ip2str(&unset, buf, sizeof(buf)), 0);
}

TEST(JylnkAddresses, Ports)
{
    JYLNK_SockAddr addr = Parsed("10.0.0.1");
    // Ports are kept in 16 bits: 70000 - 65536 = 4464.
    JYLNK_setport(&addr, 70000);
    EXPECT_EQ(JYLNK_getport(&addr), 4464);
    JYLNK_setport(&addr, 443);
    // 443 is 0x01BB; after the two-byte family field, the port is stored high byte first.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&addr);
    EXPECT_EQ(raw[2], 0x01);  // network order
    EXPECT_EQ(raw[3], 0xBB);
}

TEST(JylnkAddresses, NameToAllAddresses)
{
    JYLNK_HostEntry entry{};
    ASSERT_EQ(JYLNK_name2ip("localhost", &entry, AF_INET), 0);
    ASSERT_GE(entry.count, 1);
    // The first entry is loopback with port 0, and freeing it empties both count and addrs.
    EXPECT_EQ(Text(entry.addrs[0]), "127.0.0.1");
    EXPECT_EQ(JYLNK_getport(&entry.addrs[0]), 0);
    JYLNK_freehostent(&entry);
    EXPECT_EQ(entry.count, 0);
    EXPECT_EQ(entry.addrs, nullptr);

    // No address of the asked family: the resolver's code.
    EXPECT_LT(JYLNK_name2ip("127.0.0.1", &entry, AF_INET6), 0);

    // The -2 case hands back no addresses at all, and freeing that empty entry afterwards is
    // allowed.
    EXPECT_EQ(JYLNK_name2ip("127.0.53.53", &entry, AF_INET), -2);
    EXPECT_EQ(entry.count, 0);
    EXPECT_EQ(entry.addrs, nullptr);
    JYLNK_freehostent(&entry);
}

TEST(JylnkAddresses, ReverseLookupNeverFailsAsSuccess)
{
    JYLNK_SockAddr loopback = Parsed("127.0.0.1");
    char name[1025];
    // The result must be a real name, neither empty nor the numeric text, so falling back to
    // digits does not count as success.
    ASSERT_EQ(JYLNK_ip2name(&loopback, name, sizeof(name)), 0);
    EXPECT_STRNE(name, "");
    EXPECT_STRNE(name, "127.0.0.1");

    JYLNK_SockAddr unset{};
    // Primed with stale text, so the test can show that a failure clears name to empty.
    strcpy(name, "stale");
    EXPECT_NE(JYLNK_ip2name(&unset, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "");
}

TEST(JylnkServices, LookupsByNameAndPort)
{
    // Whether the machine's service database knows http is libc's answer, not the answer of the
    // function under test: a lookup of ours that fails where libc finds the entry is a fault.
    if (getservbyname("http", "tcp") == nullptr)
        GTEST_SKIP() << "the service database has no entry for http";
    struct servent* entry = nullptr;
    ASSERT_EQ(JYLNK_getservbyname("http", "tcp", &entry), 0);
    ASSERT_NE(entry, nullptr);
    // s_port is in network order, hence ntohs; getservbyport likewise takes its port in network
    // order.
    EXPECT_EQ(ntohs(static_cast<uint16_t>(entry->s_port)), 80);
    ASSERT_EQ(JYLNK_getservbyport(htons(80), "tcp", &entry), 0);
    EXPECT_STREQ(entry->s_name, "http");

    // A failed lookup sets the out-pointer to null rather than leaving the previous entry there.
    EXPECT_NE(JYLNK_getservbyname("kw-no-such-service", "tcp", &entry), 0);
    EXPECT_EQ(entry, nullptr);
    EXPECT_NE(JYLNK_getservbyport(htons(1), "kw-no-such-proto", &entry), 0);
    EXPECT_EQ(entry, nullptr);
}

TEST(JylnkSockets, ConnectAcceptAndNames)
{
    LoopbackPair pair;
    ASSERT_GE(pair.server, 0);
    // pair.peer must name the client: the same loopback text, and the same port as the client's
    // own socket name.
    EXPECT_EQ(Text(pair.peer), "127.0.0.1");
    JYLNK_SockAddr clientName{};
    ASSERT_EQ(JYLNK_getsockname(pair.client, &clientName), 0);
    EXPECT_EQ(JYLNK_getport(&pair.peer), JYLNK_getport(&clientName));
    JYLNK_SockAddr serverPeer{};
    // The server's view of its peer equals the client's name, port included.
    ASSERT_EQ(JYLNK_getpeername(pair.server, &serverPeer), 0);
    EXPECT_EQ(JYLNK_addrequal(&serverPeer, &clientName, 0, 1), 1);

    char host[256];
    // Only success is checked, since the host name varies from machine to machine.
    EXPECT_EQ(JYLNK_gethostname(host, sizeof(host)), 0);

    // A port nobody listens on: the listener's, once it is closed.
    JYLNK_SockAddr listening{};
    ASSERT_EQ(JYLNK_getsockname(pair.listener, &listening), 0);
    close(pair.listener);
    pair.listener = -1;
    KWSOCKET lonely = -1;
    ASSERT_EQ(JYLNK_socket(AF_INET, &lonely), 0);
    // connect returns the errno value ECONNREFUSED rather than -1.
    EXPECT_EQ(JYLNK_connect(lonely, &listening), ECONNREFUSED);
    close(lonely);

    // out starts at 7, so the test can see that both accept and socket reset it to -1 when they
    // fail.
    KWSOCKET out = 7;
    JYLNK_SockAddr peer{};
    EXPECT_EQ(JYLNK_accept(-1, &out, &peer), EBADF);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(JYLNK_socket(-1, &out), EAFNOSUPPORT);
    EXPECT_EQ(out, -1);
}

TEST(JylnkSockets, OptionsIoctlShutdownAndSelect)
{
    LoopbackPair pair;
    // The keep-alive idle time of 30 and interval of 7 are read back from the TCP options; a
    // negative idle time is refused with EINVAL.
    ASSERT_EQ(JYLNK_settcpkeepaliveoptions(pair.client, 30, 7), 0);
    int value = 0;
    int len = sizeof(value);
    ASSERT_EQ(JYLNK_getsockopt(pair.client, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len), 0);
    EXPECT_EQ(value, 30);
    ASSERT_EQ(JYLNK_getsockopt(pair.client, IPPROTO_TCP, TCP_KEEPINTVL, &value, &len), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(JYLNK_settcpkeepaliveoptions(pair.client, -1, 7), EINVAL);
    int on = 1;
    EXPECT_EQ(JYLNK_setsockopt(pair.client, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)), 0);

    int sent = 0;
    ASSERT_EQ(JYLNK_send(pair.client, "hello", 5, &sent, 0), 0);
    JyFdset readable;
    ASSERT_FALSE(readable.set(pair.server).IsError());
    // Five seconds is only an upper bound: the five bytes already sent make the server readable at
    // once, and count reports one ready descriptor.
    timeval wait = {5, 0};
    int count = -1;
    ASSERT_EQ(JYLNK_select(readable.get_maxfd() + 1, readable.get_fdsetp(), nullptr, nullptr, &wait, &count), 0);
    EXPECT_EQ(count, 1);
    unsigned pending = 0;
    // FIONREAD reports the five bytes still unread.
    ASSERT_EQ(JYLNK_ioctl(pair.server, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5u);
    EXPECT_EQ(JYLNK_ioctl(-1, FIONREAD, &pending), EBADF);

    // Shutting the client's write side lets the 16-byte receive below end at end-of-stream instead
    // of waiting for 11 more bytes.
    ASSERT_EQ(JYLNK_shutdown(pair.client, SHUT_WR), 0);
    char buf[16];
    int received = 0;
    EXPECT_EQ(JYLNK_recv(pair.server, buf, sizeof(buf), &received, 0), 0);
    EXPECT_EQ(received, 5);  // the peer's shutdown ends the loop early
    EXPECT_EQ(JYLNK_shutdown(-1, SHUT_WR), EBADF);
}

TEST(JylnkTransfer, WholeBuffers)
{
    LoopbackPair pair;
    std::string data(200000, 'k');
    // Each byte is i * 7 truncated to a char, so a byte delivered out of place shows in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::string got(data.size(), '\0');
    int received = 0;
    // The reader runs on its own thread, so send and recv proceed together and the send always has
    // someone draining the socket.
    std::thread reader([&] { EXPECT_EQ(JYLNK_recv(pair.server, &got[0], got.size(), &received, 0), 0); });
    int sent = 0;
    EXPECT_EQ(JYLNK_send(pair.client, data.data(), data.size(), &sent, 0), 0);
    reader.join();
    EXPECT_EQ(sent, static_cast<int>(data.size()));
    EXPECT_EQ(received, static_cast<int>(data.size()));
    EXPECT_EQ(got, data);

    char buf[4];
    // A zero-length receive succeeds at once with nothing moved.
    EXPECT_EQ(JYLNK_recv(pair.server, buf, 0, &received, 0), 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(JYLNK_recv(-1, buf, 4, &received, 0), EBADF);
}

TEST(JylnkTransfer, PeekWaitsForTheWholeSize)
{
    LoopbackPair pair;
    int sent = 0;
    // Only four of the ten peeked bytes are queued now; the other six come 200 ms later from the
    // thread.
    ASSERT_EQ(JYLNK_send(pair.client, "abcd", 4, &sent, 0), 0);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int more = 0;
        JYLNK_send(pair.client, "efghij", 6, &more, 0);
    });
    char buf[10];
    int received = 0;
    // MSG_PEEK must wait until all ten bytes are queued, not return with the first four.
    EXPECT_EQ(JYLNK_recv(pair.server, buf, sizeof(buf), &received, MSG_PEEK), 0);
    late.join();
    EXPECT_EQ(received, 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    // Peeking left everything in the queue.
    EXPECT_EQ(JYLNK_recv(pair.server, buf, sizeof(buf), &received, 0), 0);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");

    // A closing peer ends the peek with what is there.
    ASSERT_EQ(JYLNK_send(pair.client, "xy", 2, &sent, 0), 0);
    pair.CloseClient();
    EXPECT_EQ(JYLNK_recv(pair.server, buf, sizeof(buf), &received, MSG_PEEK), 0);
    EXPECT_EQ(received, 2);
    int timedOut = -1;
    // The timed form with MSG_PEEK also ends at the closed peer, with the 2 bytes and no time-out.
    EXPECT_EQ(JYLNK_recvwithtimeout(pair.server, buf, sizeof(buf), &received, 30, &timedOut, MSG_PEEK), 0);
    EXPECT_EQ(received, 2);
    EXPECT_EQ(timedOut, 0);
}

TEST(JylnkTransfer, TimedReceiveOnASilentPeerTimesOut)
{
    LoopbackPair pair;
    char buf[8];
    // received and timedOut start at -1, so both writes are checked.
    int received = -1;
    int timedOut = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(JYLNK_recvwithtimeout(pair.server, buf, sizeof(buf), &received, 2, &timedOut, 0), 0);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(timedOut, 1);
    EXPECT_EQ(received, 0);
    // The contract: declared after more than the given whole seconds, at most two seconds later.
    EXPECT_GT(elapsed, 2.0);
    EXPECT_LT(elapsed, 4.0);
}

TEST(JylnkTransfer, TimedFormsMoveData)
{
    LoopbackPair pair;
    int sent = 0;
    int timedOut = -1;
    // A 5-second time-out that is never reached: all ten bytes move and timedOut is 0.
    ASSERT_EQ(JYLNK_sendwithtimeout(pair.client, "0123456789", 10, &sent, 5, &timedOut, 0), 0);
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(timedOut, 0);

    char buf[10];
    int received = 0;
    // Peeking 4 bytes leaves them queued, so the full read below starts again at '0'.
    ASSERT_EQ(JYLNK_recvwithtimeout(pair.server, buf, 4, &received, 5, &timedOut, MSG_PEEK), 0);
    EXPECT_EQ(received, 4);
    ASSERT_EQ(JYLNK_recvwithtimeout(pair.server, buf, 10, &received, 5, &timedOut, 0), 0);
    EXPECT_EQ(received, 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(timedOut, 0);

    // No time-out: the whole-buffer loops.
    ASSERT_EQ(JYLNK_sendwithtimeout(pair.client, "ab", 2, &sent, 0, &timedOut, 0), 0);
    ASSERT_EQ(JYLNK_recvwithtimeout(pair.server, buf, 2, &received, 0, &timedOut, 0), 0);
    EXPECT_EQ(received, 2);

    // The peer closed: 0 with fewer bytes than asked.
    ASSERT_EQ(JYLNK_send(pair.client, "z", 1, &sent, 0), 0);
    pair.CloseClient();
    // With the peer closed, a 10-byte timed receive ends with the one byte and timedOut 0: the
    // close is not a time-out.
    ASSERT_EQ(JYLNK_recvwithtimeout(pair.server, buf, 10, &received, 5, &timedOut, 0), 0);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(timedOut, 0);
}

// A UDP socket bound to 127.0.0.1 on a port the system chooses.
KWSOCKET BoundDatagramSocket(JYLNK_SockAddr* where)
{
    KWSOCKET sock = -1;
    EXPECT_EQ(JYLNK_dgramsocket(AF_INET, &sock), 0);
    *where = LoopbackV4();
    EXPECT_EQ(JYLNK_bind(sock, where), 0);
    // getsockname replaces where with the bound address, so callers learn the port the system
    // chose.
    EXPECT_EQ(JYLNK_getsockname(sock, where), 0);
    return sock;
}

TEST(JylnkDatagrams, TimedSendAndReceive)
{
    JYLNK_SockAddr receiverAddr;
    JYLNK_SockAddr senderAddr;
    KWSOCKET receiver = BoundDatagramSocket(&receiverAddr);
    KWSOCKET sender = BoundDatagramSocket(&senderAddr);

    int sent = 0;
    int timedOut = -1;
    // A send with a 2-second limit; the datagram goes to the receiver's bound address.
    ASSERT_EQ(JYLNK_sendtoicmpsocket(sender, &receiverAddr, "ping", 4, &sent, 0, 2, &timedOut), 0);
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(timedOut, 0);

    // from is filled in beforehand, but after the receive it must hold the sender's address and
    // port.
    JYLNK_SockAddr from = LoopbackV4();
    char buf[16];
    int received = 0;
    ASSERT_EQ(JYLNK_recvfromicmpsocket(receiver, &from, buf, sizeof(buf), &received, 0, 2, &timedOut), 0);
    EXPECT_EQ(received, 4);
    EXPECT_EQ(timedOut, 0);
    EXPECT_EQ(JYLNK_addrequal(&from, &senderAddr, 0, 1), 1);

    // Nothing arrives: a time-out, nothing moved.
    ASSERT_EQ(JYLNK_recvfromicmpsocket(receiver, &from, buf, sizeof(buf), &received, 0, 1, &timedOut), 0);
    EXPECT_EQ(timedOut, 1);
    EXPECT_EQ(received, 0);

    // Without a time-out the call is made at once.
    EXPECT_EQ(JYLNK_recvfromicmpsocket(receiver, &from, buf, sizeof(buf), &received, MSG_DONTWAIT, 0, &timedOut),
              EAGAIN);
    close(receiver);
    close(sender);
}

// Bytes of a message that tell where they stand in it.
std::vector<char> Pattern(size_t size)
{
    // i * 7 alone repeats every 256 bytes; adding i / 4096 changes the values from one 4,096-byte
    // block to the next, so a whole block delivered in the wrong place shows.
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    return bytes;
}

// Reads everything from fd until the peer closes, starting only after a pause, so that a sender
// of a large message has to wait for room meanwhile.
class LateReader {
public:
    explicit LateReader(KWSOCKET fd)
        : m_thread([this, fd] {
              // The pause lets the sender fill the socket buffers first, so that it has to wait
              // for room.
              std::this_thread::sleep_for(std::chrono::milliseconds(300));
              char buf[65536];
              for (;;) {
                  // recv returns 0 once the sender closes, or below 0 on error; either one ends
                  // the loop.
                  const ssize_t got = recv(fd, buf, sizeof(buf), 0);
                  if (got <= 0)
                      break;
                  m_read.insert(m_read.end(), buf, buf + got);
              }
          })
    {
    }
    // What arrived; call once the sender has closed its end.
    const std::vector<char>& Read()
    {
        // Blocks until the thread sees the close, so calling this before the sender closes its end
        // would wait forever.
        m_thread.join();
        return m_read;
    }

private:
    // Declared before m_thread, so it is constructed before the thread that appends to it starts;
    // swapping the two would let the thread write into a vector not yet built.
    std::vector<char> m_read;
    // Read must be called before destruction, because destroying a std::thread that is still
    // joinable terminates the program.
    std::thread m_thread;
};

// A send that must wait for room on a descriptor beyond every descriptor set of 8,192 waits for
// it, and the whole message arrives.
TEST(JylnkHighDescriptors, ALargeSendWaitsForALateReader)
{
    // Skips when the process cannot get a descriptor that high; WhyNot gives the reason.
    kwtest::HighDescriptors high;
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    // The default maximum must be in force, so the moved descriptor lies beyond what a default set
    // holds.
    ASSERT_EQ(kwfdset_maxsock_get(), 8192);
    // 8 MiB must wait on the reader's pause, so each sender has to wait for room more than once.
    const std::vector<char> message = Pattern(8 * 1024 * 1024);
    const struct {
        const char* how;
        std::function<int(KWSOCKET, int*, int*)> send;
    } senders[] = {
        {"JYLNK_sendwithtimeout",
         [&](KWSOCKET sock, int* sent, int* timedOut) {
             // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; each wait is limited to 10
             // seconds.
             return JYLNK_sendwithtimeout(sock, message.data(), static_cast<int>(message.size()), sent, 10, timedOut,
                                          MSG_NOSIGNAL);
         }},
        {"JYLNK_SendParts",
         [&](KWSOCKET sock, int* sent, int* timedOut) {
             // A header and the body, as the session sends a message.
             const iovec parts[] = {{const_cast<char*>(message.data()), 24},
                                    {const_cast<char*>(message.data()) + 24, message.size() - 24}};
             // The two iovec parts, a 24-byte header and the rest, must arrive as one unbroken
             // message.
             return JYLNK_SendParts(sock, parts, 2, sent, 10, timedOut, MSG_NOSIGNAL);
         }},
    };
    for (const auto& sender : senders) {
        SCOPED_TRACE(sender.how);
        LoopbackPair pair;
        // Only the client moves up, since it is the side that waits for room to send.
        pair.client = high.MoveUp(pair.client);
        ASSERT_GE(pair.client, kwtest::kHighDescriptor);
        LateReader reader(pair.server);
        int sent = -1;
        int timedOut = -1;
        EXPECT_EQ(sender.send(pair.client, &sent, &timedOut), 0);
        EXPECT_EQ(sent, static_cast<int>(message.size()));
        EXPECT_EQ(timedOut, 0);
        // Closing the client ends the reader's loop, so that Read can join.
        pair.CloseClient();
        const std::vector<char>& arrived = reader.Read();
        EXPECT_TRUE(arrived == message) << arrived.size() << " bytes arrived";
    }
}

// Bytes that come later are waited for on such a descriptor, in both receive forms and for
// datagrams; a time-out there is declared as anywhere else.
TEST(JylnkHighDescriptors, ReceivesWaitForLateBytes)
{
    kwtest::HighDescriptors high;
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    LoopbackPair pair;
    // Only the server moves up, since it is the side that waits for bytes.
    pair.server = high.MoveUp(pair.server);
    ASSERT_GE(pair.server, kwtest::kHighDescriptor);
    // Each call starts a thread that sends text after 300 ms; text points to a string literal, so
    // capturing the pointer by value is enough.
    auto later = [&](const char* text) {
        return std::thread([&pair, text] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int sent = 0;
            EXPECT_EQ(JYLNK_send(pair.client, text, static_cast<int>(strlen(text)), &sent, 0), 0);
        });
    };

    char buf[16];
    int received = -1;
    int timedOut = -1;
    std::thread writer = later("late");
    // The receive starts before the bytes exist and must wait for all four.
    EXPECT_EQ(JYLNK_recvwithtimeout(pair.server, buf, 4, &received, 10, &timedOut, 0), 0);
    writer.join();
    EXPECT_EQ(received, 4);
    EXPECT_EQ(timedOut, 0);
    EXPECT_EQ(std::string(buf, 4), "late");

    writer = later("more");
    // RecvAvailable is given the current time, and it must return the bytes that arrive later,
    // here all of "more".
    EXPECT_EQ(JYLNK_RecvAvailable(pair.server, buf, sizeof(buf), &received, 10, time(nullptr), &timedOut, 0), 0);
    writer.join();
    EXPECT_EQ(std::string(buf, received), "more");
    EXPECT_EQ(timedOut, 0);

    // A silent peer: a time-out, not a stop with nothing moved.
    EXPECT_EQ(JYLNK_recvwithtimeout(pair.server, buf, 4, &received, 1, &timedOut, 0), 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(timedOut, 1);

    JYLNK_SockAddr where;
    // The datagram socket sends to its own bound address, so the same high descriptor both sends
    // and receives.
    const KWSOCKET datagrams = high.MoveUp(BoundDatagramSocket(&where));
    ASSERT_GE(datagrams, kwtest::kHighDescriptor);
    int moved = -1;
    EXPECT_EQ(JYLNK_sendtoicmpsocket(datagrams, &where, "x", 1, &moved, 0, 1, &timedOut), 0);
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(timedOut, 0);
    JYLNK_SockAddr from = LoopbackV4();
    EXPECT_EQ(JYLNK_recvfromicmpsocket(datagrams, &from, buf, sizeof(buf), &moved, 0, 1, &timedOut), 0);
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(timedOut, 0);
    close(datagrams);
}

// A descriptor that is not open is reported as select() reported it: EBADF, nothing moved; so is
// a negative one, which no wait can take.
TEST(JylnkTransfer, WaitsOnADescriptorThatIsNotOpenFail)
{
    JYLNK_SockAddr where;
    const KWSOCKET closed = BoundDatagramSocket(&where);
    close(closed);
    // The closed number is tried before anything can reuse it, with -1 alongside it.
    for (const KWSOCKET sock : {closed, -1}) {
        SCOPED_TRACE(sock);
        char buf[4];
        int moved = -1;
        int timedOut = -1;
        // Both receive forms must report EBADF and set moved and timedOut to 0, not leave their
        // starting -1.
        EXPECT_EQ(JYLNK_recvfromicmpsocket(sock, &where, buf, sizeof(buf), &moved, 0, 1, &timedOut), EBADF);
        EXPECT_EQ(moved, 0);
        EXPECT_EQ(timedOut, 0);
        EXPECT_EQ(JYLNK_recvwithtimeout(sock, buf, sizeof(buf), &moved, 1, &timedOut, 0), EBADF);
        EXPECT_EQ(moved, 0);
        EXPECT_EQ(timedOut, 0);
    }
}

}  // namespace jylnk_test

#include "net/JySocket.h"

#include <fcntl.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AddressText.h"
#include "common/HighDescriptors.h"
#include "foundation/FXErrorUtil.h"

namespace jy_socket_test {

// A substring match, so checks do not depend on the rest of the error text.
bool Mentions(const CJyError& err, const std::string& text)
{
    return err.AsString().find(text) != std::string::npos;
}

bool IsOpen(int fd)
{
    // F_GETFD fails on a number that is not open, which tells whether Close or a destructor
    // released the descriptor.
    return fcntl(fd, F_GETFD) != -1;
}

bool IsNonBlocking(const CJySocket& s)
{
    // True when O_NONBLOCK is among the file status flags.
    return (fcntl(s.GetDescriptor(), F_GETFL) & O_NONBLOCK) != 0;
}

// A listener on an ephemeral port of 127.0.0.1 and, on demand, a connected client and server.
// Everything still open is closed at the end.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(listener.Bind(At("127.0.0.1")).IsError());
        ASSERT_FALSE(listener.Listen(5).IsError());
        // listening gets the address the listener actually holds, port included; every connection
        // to the listener uses it.
        ASSERT_FALSE(listener.GetLocalAddress(listening).IsError());
    }

    void TearDown() override
    {
        // Close runs on all three even when a test never used client or server.
        for (CJySocket* s : {&listener, &client, &server})
            s->Close();
    }

    void ConnectPair()
    {
        // The connection is queued on the listener before Accept, so the blocking Accept returns
        // at once.
        ASSERT_FALSE(client.Connect(listening).IsError());
        ASSERT_FALSE(listener.Accept(server).IsError());
    }

    CJySocket listener;
    CJySocket client;
    CJySocket server;
    CJyIPAddr listening;
};

TEST(Socket, ValueSemantics)
{
    CJySocket a;
    CJySocket b;
    EXPECT_EQ(a.GetDescriptor(), -1);
    // Objects without descriptors are never equal, and neither orders before the other.
    EXPECT_FALSE(a == b);
    // Two objects without descriptors are unequal yet unordered, so code that puts them in a
    // sorted set cannot rely on them as keys.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The descriptor comes from socket() directly and is attached together with an address.
    a.AttachConnectedSocket(fd, At("127.0.0.1"));
    CJySocket copy(a);
    EXPECT_TRUE(copy == a);
    EXPECT_FALSE(a == b);
    // An object holding a descriptor orders after one that holds none.
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);

    // Assigning an address forgets the descriptor without closing it; so does the destructor.
    copy = At("10.0.0.1");
    // Assigning an address drops the descriptor from this object only; the original a keeps it.
    EXPECT_EQ(copy.GetDescriptor(), -1);
    { CJySocket gone(a); }
    // Both the reassigned copy and the destroyed copy left fd open, so only an explicit Close
    // releases it.
    EXPECT_TRUE(IsOpen(fd));

    a.Close();
    EXPECT_EQ(a.GetDescriptor(), -1);
    // Close both closes fd and resets the object to -1.
    EXPECT_FALSE(IsOpen(fd));

    // AsString gives the plain decimal number, -1 included.
    EXPECT_EQ(CJySocketDescriptor::AsString(42), "42");
    EXPECT_EQ(CJySocketDescriptor::AsString(-1), "-1");
}

// Descriptors seen by the close hook; global because the hook is a plain function taking only the
// descriptor.
std::vector<int> s_closed;

void RecordClose(int fd)
{
    s_closed.push_back(fd);
}

TEST(Socket, CloseWithoutDescriptorRunsNoHook)
{
    s_closed.clear();
    // The hook is installed before both Close calls, so the empty object's Close would be recorded
    // if it reached the hook.
    JYLNK_setclosecb(RecordClose);
    CJySocket empty;
    empty.Close();
    CJySocket made;
    ASSERT_FALSE(made.Socket(At("127.0.0.1")).IsError());
    int fd = made.GetDescriptor();
    made.Close();
    // The hook is reset before the check, so a failed expectation leaves no hook behind for later
    // tests.
    JYLNK_setclosecb(nullptr);
    EXPECT_EQ(s_closed, std::vector<int>{fd});
}

TEST(Socket, StateErrors)
{
    CJySocket none;
    char buf[4];
    // count starts at 7 so that any call that wrote to it would show in the check after the loop.
    int count = 7;
    int timedOut = 0;
    unsigned queued = 0;
    CJyIPAddr addr;
    char option[4] = {};
    int optionLength = sizeof(option);
    // Each call runs on an object without a descriptor and must refuse with the same code and the
    // same text.
    const std::vector<std::function<CJyError()>> needDescriptor = {
        [&] { return none.Recv(buf, 4, 0, &count); },
        [&] { return none.RecvWithTimeout(buf, 4, 1, &timedOut, 0, &count); },
        [&] { return none.Send(buf, 4, 0, &count); },
        [&] { return none.SendWithTimeOut(buf, 4, 1, &timedOut, 0, &count); },
        [&] { return none.SendtoICMPSocket(buf, 4, 0, nullptr, 0, &count); },
        [&] { return none.RecvfromICMPSocket(buf, 4, 0, nullptr, 0, &count); },
        [&] { return none.GetSockOpt(SOL_SOCKET, SO_TYPE, option, &optionLength); },
        [&] { return none.SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, option, 4); },
        [&] { return none.NagleOff(); },
        [&] { return none.SetToBlocking(); },
        [&] { return none.SetToNonBlocking(); },
        [&] { return none.GetReadQueueLen(&queued); },
        [&] { return none.GetLocalAddress(addr); },
        [&] { return none.GetPeerAddress(addr); },
    };
    for (size_t i = 0; i < needDescriptor.size(); ++i) {
        CJyError err = needDescriptor[i]();
        // The index i in the message names the failing entry of the list.
        EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromWin32(774)) << i;
        EXPECT_TRUE(Mentions(err, "Not a valid socket")) << i << ": " << err.AsString();
    }
    EXPECT_EQ(count, 7);  // nothing moved, nothing written
    // Without a descriptor the local address string is empty rather than an error.
    EXPECT_STREQ(none.GetLocalAddressString().c_str(), "");

    EXPECT_TRUE(Mentions(none.Listen(1), "Not a bound socket"));
    CJySocket out;
    EXPECT_TRUE(Mentions(none.Accept(out), "Not a listening socket"));
    // Shutdown without a descriptor is not an error, unlike the calls above.
    EXPECT_FALSE(none.Shutdown(SHUT_RDWR).IsError());

    CJySocket used;
    ASSERT_FALSE(used.Socket(At("127.0.0.1")).IsError());
    // Socket, DgramSocket and ICMPSocket each refuse an object that already has a descriptor.
    EXPECT_TRUE(Mentions(used.Socket(At("127.0.0.1")), "Socket already in use"));
    EXPECT_TRUE(Mentions(used.DgramSocket(At("127.0.0.1")), "Socket already in use"));
    EXPECT_TRUE(Mentions(used.ICMPSocket(At("127.0.0.1"), CJyIPAddr::IP_FAMILY_IPV4), "Socket already in use"));
    CJySocket holder;
    // holder names used's descriptor, so it counts as an occupied output object.
    holder.AttachConnectedSocket(used.GetDescriptor());
    // none.Accept(out) above reported the missing listener, but with an occupied output the same
    // call reports the output, so the output check comes first.
    EXPECT_TRUE(Mentions(none.Accept(holder), "Output socket object is already a connected socket"));
    // This closes the descriptor holder also names; holder is never closed on its own, since
    // destruction does not close.
    used.Close();
}

TEST_F(SocketTest, ConnectAcceptAndAddresses)
{
    ConnectPair();
    // The accepted object holds its peer's address: the client's own.
    CJyIPAddr clientLocal;
    // The accepted object's address is its peer's, so it must match the client's local address and
    // port.
    ASSERT_FALSE(client.GetLocalAddress(clientLocal).IsError());
    EXPECT_TRUE(server.GetAddress() == clientLocal);
    EXPECT_EQ(server.GetAddress().GetPortNumber(), clientLocal.GetPortNumber());
    EXPECT_STREQ(server.GetPeerAddressString().c_str(), "127.0.0.1");
    EXPECT_STREQ(client.GetLocalAddressString().c_str(), "127.0.0.1");

    const char hello[] = "hello";
    int sent = 0;
    ASSERT_FALSE(client.Send(hello, 5, 0, &sent).IsError());
    EXPECT_EQ(sent, 5);
    char got[5];
    int received = 0;
    ASSERT_FALSE(server.Recv(got, 5, 0, &received).IsError());
    EXPECT_EQ(std::string(got, 5), "hello");

    // Bind to an address in use fails and leaves the socket it made open.
    CJySocket second;
    // The listener already holds listening's port. Bind makes the socket before binding, so on
    // failure the object still owns a descriptor and must be closed.
    CJyError err = second.Bind(listening);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EADDRINUSE)) << err.AsString();
    EXPECT_NE(second.GetDescriptor(), -1);
    second.Close();
}

TEST_F(SocketTest, ShortReceiveIsAShutdown)
{
    ConnectPair();
    char data[40] = {};
    // Send accepts nullptr for the count.
    ASSERT_FALSE(client.Send(data, 40, 0, nullptr).IsError());
    client.Close();

    char buf[100];
    int received = -1;
    // 100 bytes are asked but only 40 came before end-of-stream: Recv reports a shutdown error and
    // still sets received to 40, so a short read keeps its count.
    CJyError err = server.Recv(buf, 100, 0, &received);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromWin32(774));
    EXPECT_TRUE(Mentions(err, "Socket shutdown detected")) << err.AsString();
    EXPECT_EQ(received, 40);

    // Nothing asked, nothing to wait for.
    received = -1;
    // A zero-byte request returns at once with 0 and no error, even on a connection whose peer has
    // gone.
    EXPECT_FALSE(server.Recv(buf, 0, 0, &received).IsError());
    EXPECT_EQ(received, 0);
}

TEST_F(SocketTest, TimedTransfers)
{
    ConnectPair();
    char buf[10];
    int received = -1;
    // A null time-out flag is refused both with a wait (5 s) and without one (0 s).
    for (int seconds : {0, 5}) {
        CJyError err = server.RecvWithTimeout(buf, 10, seconds, nullptr, 0, &received);
        EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromWin32(87)) << seconds;
        EXPECT_TRUE(Mentions(err, "Invalid input parameter, pnTimedOut is NULL")) << err.AsString();
        err = client.SendWithTimeOut(buf, 10, seconds, nullptr, 0, nullptr);
        EXPECT_TRUE(Mentions(err, "Invalid input parameter, pnTimedOut is NULL")) << err.AsString();
    }

    // Without a time-out the timed form is the plain one and never sets the flag.
    int timedOut = -1;
    // With 0 seconds no wait takes place, so the flag is written as 0.
    ASSERT_FALSE(client.SendWithTimeOut("0123456789", 10, 0, &timedOut, 0, nullptr).IsError());
    EXPECT_EQ(timedOut, 0);
    timedOut = -1;
    ASSERT_FALSE(server.RecvWithTimeout(buf, 10, 0, &timedOut, 0, &received).IsError());
    EXPECT_EQ(timedOut, 0);
    EXPECT_EQ(received, 10);

    // A peer that sends 3 bytes and goes silent: the bytes stay, the flag is set.
    ASSERT_FALSE(client.Send("abc", 3, 0, nullptr).IsError());
    // The server asks for 10 bytes with a 1 s limit while only 3 are available; it waits out the
    // second, then reports the time-out.
    CJyError err = server.RecvWithTimeout(buf, 10, 1, &timedOut, 0, &received);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromWin32(774));
    EXPECT_TRUE(Mentions(err, "Socket receive timed out")) << err.AsString();
    EXPECT_EQ(timedOut, 1);
    // The 3 bytes that did arrive are counted and left in buf despite the error.
    EXPECT_EQ(received, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(SocketTest, SendToAClosedPeerFails)
{
    ConnectPair();
    server.Close();
    std::vector<char> data(1 << 20);
    CJyError err;
    // The sends use MSG_NOSIGNAL so that writing to the reset connection returns EPIPE instead of
    // raising SIGPIPE, and each offers 1 << 20 = 1,048,576 bytes.
    int sent = -1;
    // The first send may still be taken by the system; the reset comes with a later one.
    for (int i = 0; i < 3 && !err.IsError(); ++i)
        err = client.Send(data.data(), static_cast<int>(data.size()), MSG_NOSIGNAL, &sent);
    // Which error comes depends on when the reset reaches the client, so both are accepted.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EPIPE) || FXErrorUtil::IsErrNo(err, ECONNRESET)) << err.AsString();
}

TEST_F(SocketTest, OptionsAndModes)
{
    ConnectPair();
    int value = 0;
    int length = sizeof(value);
    // NagleOff sets TCP_NODELAY and NagleOn clears it; each setting is read back through
    // GetSockOpt.
    ASSERT_FALSE(client.NagleOff().IsError());
    ASSERT_FALSE(client.GetSockOpt(IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length).IsError());
    EXPECT_NE(value, 0);
    ASSERT_FALSE(client.NagleOn().IsError());
    ASSERT_FALSE(client.GetSockOpt(IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length).IsError());
    EXPECT_EQ(value, 0);

    ASSERT_FALSE(server.SetToNonBlocking().IsError());
    EXPECT_TRUE(IsNonBlocking(server));
    char buf[5];
    // Non-blocking, with nothing sent yet, so Recv fails at once with EAGAIN instead of waiting.
    CJyError err = server.Recv(buf, 5, 0, nullptr);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EAGAIN)) << err.AsString();

    ASSERT_FALSE(client.Send("12345", 5, 0, nullptr).IsError());
    pollfd readable = {server.GetDescriptor(), POLLIN, 0};
    // The socket is still non-blocking, so the bytes must have arrived before the queue length is
    // read.
    ASSERT_EQ(poll(&readable, 1, 10000), 1);
    unsigned queued = 0;
    ASSERT_FALSE(server.GetReadQueueLen(&queued).IsError());
    // All five sent bytes are waiting, unread.
    EXPECT_EQ(queued, 5u);

    ASSERT_FALSE(server.SetToBlocking().IsError());
    EXPECT_FALSE(IsNonBlocking(server));
    // Back in blocking mode, this Recv consumes the five queued bytes.
    ASSERT_FALSE(server.Recv(buf, 5, 0, nullptr).IsError());

    // The client sees the end of the server's sending side.
    ASSERT_FALSE(server.Shutdown(SHUT_WR).IsError());
    // After the server's SHUT_WR the client reads end-of-stream: zero bytes and the shutdown
    // error.
    int received = -1;
    EXPECT_TRUE(Mentions(client.Recv(buf, 1, 0, &received), "Socket shutdown detected"));
    EXPECT_EQ(received, 0);
}

TEST_F(SocketTest, AcceptWithTimeout)
{
    CJySocket out;
    int timedOut = -1;
    // A null flag is refused before any wait.
    CJyError err = listener.AcceptWithTimeout(out, 1, nullptr);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromWin32(87));
    EXPECT_TRUE(Mentions(err, "Invalid input parameter, pnTimedOut is NULL")) << err.AsString();

    // No client connects: the wait runs its full second, sets the flag and leaves out without a
    // descriptor.
    err = listener.AcceptWithTimeout(out, 1, &timedOut);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromErrNo(62));
    EXPECT_TRUE(Mentions(err, "no connection request received from client within the timeout 1")) << err.AsString();
    EXPECT_EQ(timedOut, 1);
    EXPECT_EQ(out.GetDescriptor(), -1);

    // A waiting client is taken, with or without a wait.
    for (int seconds : {5, 0}) {
        // The caller connects before the accept, so both 5 s and 0 s take it without a time-out.
        CJySocket caller;
        ASSERT_FALSE(caller.Connect(listening).IsError());
        timedOut = -1;
        ASSERT_FALSE(listener.AcceptWithTimeout(out, seconds, &timedOut).IsError()) << seconds;
        EXPECT_EQ(timedOut, 0);
        EXPECT_NE(out.GetDescriptor(), -1);
        // Closed each round so that the next round starts from an empty output object.
        out.Close();
        caller.Close();
    }
}

// The wait before the accept takes a listener whatever its descriptor number.
TEST_F(SocketTest, AcceptWithTimeoutOnAHighDescriptor)
{
    kwtest::HighDescriptors high;
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    // MoveUp gives a number at or above kHighDescriptor, and the listener is re-attached to it
    // with its recorded address.
    const int moved = high.MoveUp(listener.GetDescriptor());
    ASSERT_GE(moved, kwtest::kHighDescriptor);
    listener.AttachConnectedSocket(moved, listening);

    // A waiting client is taken at once.
    CJySocket caller;
    ASSERT_FALSE(caller.Connect(listening).IsError());
    CJySocket out;
    int timedOut = -1;
    // The 30 s limit is not reached, because the caller is already queued.
    CJyError err = listener.AcceptWithTimeout(out, 30, &timedOut);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(timedOut, 0);
    EXPECT_NE(out.GetDescriptor(), -1);
    out.Close();
    caller.Close();

    // None: the time runs out.
    err = listener.AcceptWithTimeout(out, 1, &timedOut);
    // With no caller the 1 s limit ends the wait with the same time-out code as on a low
    // descriptor.
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromErrNo(62));
    EXPECT_EQ(timedOut, 1);
    EXPECT_EQ(out.GetDescriptor(), -1);
}

// A descriptor that is not open fails the wait as select() did: EBADF, with the wait's text.
TEST(Socket, AcceptWithTimeoutOnAClosedDescriptorFailsTheWait)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Opening and closing gives a number that is not open at the moment of the wait.
    close(fd);
    CJySocket gone;
    gone.AttachConnectedSocket(fd);
    CJySocket out;
    int timedOut = -1;
    CJyError err = gone.AcceptWithTimeout(out, 1, &timedOut);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromErrNo(EBADF)) << err.AsString();
    EXPECT_TRUE(Mentions(err, "select call failed")) << err.AsString();
    // The flag stays 0: the wait failed, it did not time out.
    EXPECT_EQ(timedOut, 0);
    // Clear forgets the number without closing it, so nothing later closes a descriptor that has
    // since been reused.
    gone.Clear();
}

TEST(SocketPair, ConnectedNonBlockingPair)
{
    CJySocket a;
    CJySocket b;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&a, &b).IsError());
    EXPECT_TRUE(IsNonBlocking(a));
    EXPECT_TRUE(IsNonBlocking(b));
    CJyIPAddr aLocal;
    ASSERT_FALSE(a.GetLocalAddress(aLocal).IsError());
    CJyIPAddr bPeer;
    ASSERT_FALSE(b.GetPeerAddress(bPeer).IsError());
    // a's local address equals b's peer address, so the two ends are connected to each other.
    EXPECT_EQ(JYLNK_addrequal(aLocal.GetSockAddr(), bPeer.GetSockAddr(), 0, 1), 1);

    ASSERT_FALSE(a.Send("x", 1, 0, nullptr).IsError());
    pollfd readable = {b.GetDescriptor(), POLLIN, 0};
    // Both ends are non-blocking, so the byte must have arrived before Recv.
    ASSERT_EQ(poll(&readable, 1, 10000), 1);
    char c = 0;
    ASSERT_FALSE(b.Recv(&c, 1, 0, nullptr).IsError());
    EXPECT_EQ(c, 'x');
    a.Close();
    b.Close();
}

TEST(SocketPair, OccupiedSecondEndClosesBoth)
{
    CJySocket a;
    CJySocket b;
    ASSERT_FALSE(b.Socket(At("127.0.0.1")).IsError());
    int held = b.GetDescriptor();
    // b already holds a descriptor, so the pair's accept into b fails and CreateSocketPair wraps
    // that error in its own text.
    CJyError err = CJySocket::CreateSocketPair(&a, &b);
    EXPECT_TRUE(Mentions(err, "Couldn't accept socket pair")) << err.AsString();
    EXPECT_TRUE(Mentions(err, "Output socket object is already a connected socket")) << err.AsString();
    EXPECT_EQ(a.GetDescriptor(), -1);
    EXPECT_EQ(b.GetDescriptor(), -1);
    // On failure the pair closes b's earlier descriptor too, not only what it made itself.
    EXPECT_FALSE(IsOpen(held));
}

// Connections that other local sockets make to the pair's listener between its listen and the
// connect of a: the listen hook (which runs just before the listen) starts the listening itself
// and connects them, so that they queue before a.
int s_intruderCount = 0;
// Client descriptors of the intruding connections; TearDown closes them.
std::vector<int> s_intruders;

void ConnectIntruders(int listenerFd)
{
    // The hook runs before the pair's own listen, so it calls listen itself for its connects to be
    // queued first.
    listen(listenerFd, 5);
    JYLNK_SockAddr addr{};
    // The listener's bound address, port included, is the target for each intruder.
    JYLNK_getsockname(listenerFd, &addr);
    for (int i = 0; i < s_intruderCount; ++i) {
        int fd = -1;
        // Only connections that succeed are kept; Race then asserts that all of them did.
        if (JYLNK_socket(addr.sa.sa_family, &fd) == 0 && JYLNK_connect(fd, &addr) == 0)
            s_intruders.push_back(fd);
    }
}

class SocketPairRace : public ::testing::Test {
protected:
    void Race(int intruders)
    {
        s_intruderCount = intruders;
        // The hook is set only around CreateSocketPair, so no other listen in the process triggers
        // it.
        JYLNK_setlistencb(ConnectIntruders);
        err = CJySocket::CreateSocketPair(&a, &b);
        JYLNK_setlistencb(nullptr);
        // Checked after the reset, so a wrong count cannot leave the hook installed.
        ASSERT_EQ(s_intruders.size(), static_cast<size_t>(intruders));
    }

    void TearDown() override
    {
        for (int fd : s_intruders)
            close(fd);
        s_intruders.clear();
        a.Close();
        b.Close();
    }

    CJySocket a;
    CJySocket b;
    CJyError err;
};

TEST_F(SocketPairRace, StrangerIsTurnedAway)
{
    // One intruder is queued ahead of a; the pair still forms, with a connected to b.
    Race(1);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    CJyIPAddr aLocal;
    ASSERT_FALSE(a.GetLocalAddress(aLocal).IsError());
    EXPECT_EQ(JYLNK_addrequal(aLocal.GetSockAddr(), b.GetAddress().GetSockAddr(), 0, 1), 1);
    // The stranger's connection was closed (the wait only keeps a regression from hanging).
    pollfd closed = {s_intruders[0], POLLIN, 0};
    // The intruder becomes readable once the pair closes its connection.
    ASSERT_EQ(poll(&closed, 1, 10000), 1);
    char c;
    // A recv of 0 is end-of-stream; MSG_DONTWAIT makes a connection left open fail at once instead
    // of blocking.
    EXPECT_EQ(recv(s_intruders[0], &c, 1, MSG_DONTWAIT), 0);
}

TEST_F(SocketPairRace, TooManyStrangersFailTheAccept)
{
    // With four intruders queued ahead of a, the pair gives up, and both objects are left without
    // descriptors.
    Race(4);
    EXPECT_TRUE(Mentions(err, "Couldn't accept socket pair")) << err.AsString();
    EXPECT_EQ(a.GetDescriptor(), -1);
    EXPECT_EQ(b.GetDescriptor(), -1);
}

TEST(SocketProbes, Bindability)
{
    bool bindable = false;
    ASSERT_FALSE(CJyIPAddr::IsAddrBindable(At("127.0.0.1"), bindable).IsError());
    EXPECT_TRUE(bindable);

    // No family: the address family is not supported, which is an answer.
    CJyIPAddr unset;
    // With no family set, the probe succeeds and answers false instead of failing.
    unset.SetAddressFamily(CJyIPAddr::IP_FAMILY_ANY);
    bindable = true;
    ASSERT_FALSE(CJyIPAddr::IsAddrBindable(unset, bindable).IsError());
    EXPECT_FALSE(bindable);

    // An address of no local interface is a failure.
    bindable = true;
    // A failed probe carries EADDRNOTAVAIL and names itself in the text, and bindable is still set
    // to false.
    CJyError err = CJyIPAddr::IsAddrBindable(At("192.0.2.1"), bindable);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EADDRNOTAVAIL)) << err.AsString();
    EXPECT_TRUE(Mentions(err, "IsAddrBindable")) << err.AsString();
    EXPECT_FALSE(bindable);

    bool present = false;
    // The tests above use IPv4 loopback, so an IPv4 stack must be found.
    ASSERT_FALSE(CJyIPAddr::IsIPv4StackPresent(present).IsError());
    EXPECT_TRUE(present);
    // Either answer is right for this machine; the probe must not fail.
    EXPECT_FALSE(CJyIPAddr::IsIPv6StackPresent(present).IsError());
}

TEST(SocketICMP, EchoOverLoopback)
{
    CJySocket icmp;
    CJyIPAddr target = At("127.0.0.1");
    // Raw ICMP sockets need privileges, so EPERM or EACCES skips the test instead of failing it.
    CJyError err = icmp.ICMPSocket(target, CJyIPAddr::IP_FAMILY_IPV4);
    if (FXErrorUtil::IsErrNo(err, EPERM) || FXErrorUtil::IsErrNo(err, EACCES))
        GTEST_SKIP() << "raw sockets are not allowed here: " << err.AsString();
    ASSERT_FALSE(err.IsError()) << err.AsString();

    icmphdr echo{};
    echo.type = ICMP_ECHO;
    // The process id as the echo identifier tells this process's echo apart from others seen on
    // the raw socket.
    echo.un.echo.id = htons(static_cast<uint16_t>(getpid()));
    echo.un.echo.sequence = htons(1);
    // The checksum of a header with no payload.
    const uint16_t* words = reinterpret_cast<const uint16_t*>(&echo);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof(echo) / 2; ++i)
        sum += words[i];
    // Carries above 16 bits are folded back into the low 16 bits.
    sum = (sum & 0xFFFF) + (sum >> 16);
    // The first fold can carry once more; that carry is added before complementing.
    echo.checksum = static_cast<uint16_t>(~(sum + (sum >> 16)));

    int sent = 0;
    ASSERT_FALSE(icmp.SendtoICMPSocket(&echo, sizeof(echo), 0, nullptr, 0, &sent).IsError());
    // The whole header goes out: sent equals its size.
    EXPECT_EQ(sent, static_cast<int>(sizeof(echo)));

    // The raw socket sees the request and the reply, each with its IP header.
    char packet[256];
    // The receive below waits up to 5 s.
    int received = 0;
    int timedOut = 0;
    ASSERT_FALSE(icmp.RecvfromICMPSocket(packet, sizeof(packet), 5, &timedOut, 0, &received).IsError());
    EXPECT_EQ(timedOut, 0);
    // At least a 20-byte IPv4 header without options plus the 8-byte ICMP header.
    EXPECT_GE(received, static_cast<int>(20 + sizeof(echo)));
    CJyString sender;
    // After the receive, the object's address is the sender's, the loopback address.
    ASSERT_FALSE(icmp.GetAddress().GetAddressString(sender).IsError());
    EXPECT_STREQ(sender.c_str(), "127.0.0.1");
    icmp.Close();
}

}  // namespace jy_socket_test

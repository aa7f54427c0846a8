/*
 * CJySocket holds a descriptor (-1 when none) and an address, and turns the JYLNK_ functions'
 * errno results into CJyError values. Copies and assignments share the descriptor without
 * duplicating it. The destructor only forgets the descriptor, so only Close releases it; after one
 * holder's Close, the other copies still hold the closed number. Bind and Connect create the
 * socket on first use. The transfers go through Transfer, which checks the descriptor and
 * pnTimedOut first. CreateSocketPair joins two sockets through a temporary loopback listener, and
 * AcceptWithTimeout waits with JyPollOne.
 */
#include "net/JySocket.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"
#include "net/JyPollOne.h"

// One flag for the whole process; only SetFastLoopBack writes it here.
bool CJySocket::bEnableLoopBack = false;

namespace {

// How many connections CreateSocketPair accepts and turns away before it gives up on finding its
// own: a few are enough to outlast a stray connection, not so many that a flood keeps it busy.
const int kPairAcceptAttempts = 4;

// The result of a plain socket function as a CJyError at where.
CJyError FromPlain(int rc, const FXCodeLocation& where)
{
    // rc is taken as an errno value, and 0 means success.
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(where, rc);
    return CJyError();
}

CJyError NotAValidSocket(const FXCodeLocation& where)
{
    return FXErrorUtil::ErrorWin32(where, 774, "Not a valid socket");
}

CJyError TimedOutIsNull(const FXCodeLocation& where)
{
    return FXErrorUtil::ErrorWin32(where, 87, "Invalid input parameter, pnTimedOut is NULL");
}

// Whether a transfer needs pnTimedOut: never, always, or only when it may wait (seconds not 0).
enum class TimeoutFlag { Unused, Required, RequiredToWait };

// One transfer: the descriptor and pnTimedOut are checked, call(&moved, &timedOut) runs the plain
// function, then the count is given back (also on failure), and the result is the function's
// errno, the time-out, a short transfer of the stream forms (whole), or success, in that order.
template <typename Call>
CJyError Transfer(KWSOCKET fd, int seconds, int* pnTimedOut, TimeoutFlag flag, const char* timeoutText, bool whole,
                  int wanted, int* count, Call call, const FXCodeLocation& where)
{
    if (fd == -1)
        return NotAValidSocket(where);
    // For example, RequiredToWait with seconds 0 (a single ICMP look) accepts a null pnTimedOut,
    // while Required always demands one.
    bool required = flag == TimeoutFlag::Required || (flag == TimeoutFlag::RequiredToWait && seconds != 0);
    if (required && pnTimedOut == nullptr)
        return TimedOutIsNull(where);
    int moved = 0;
    int timedOut = 0;
    // The lambda fills moved and timedOut; both start at 0, so a call that writes neither reports
    // nothing moved and no time-out.
    int rc = call(&moved, &timedOut);
    // The Unused forms pass null anyway, so pnTimedOut is written only for the forms that have a
    // time-out.
    if (pnTimedOut != nullptr && flag != TimeoutFlag::Unused)
        *pnTimedOut = timedOut;
    // The count is given back before any error is returned, so a caller still sees how much moved
    // when the call failed or timed out.
    if (count != nullptr)
        *count = moved;
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(where, rc);
    // Checked after rc, so an errno failure is reported ahead of a time-out.
    if (timedOut == 1)
        return FXErrorUtil::ErrorWin32(where, 774, "%s", timeoutText);
    // For example, a whole send with wanted 100 that moved 60 reports a shutdown, with *count
    // still 60. With wanted 0, nothing can be short.
    if (whole && moved < wanted)
        return FXErrorUtil::ErrorWin32(where, 774, "Socket shutdown detected");
    return CJyError();
}

// The address that query (getsockname or getpeername) gives for fd; out is written on success.
CJyError QueryAddress(KWSOCKET fd, int (*query)(KWSOCKET, JYLNK_SockAddr*), CJyIPAddr& out,
                      const FXCodeLocation& where)
{
    if (fd == -1)
        return NotAValidSocket(where);
    JYLNK_SockAddr record;
    // Zeroed, so any bytes the query does not write stay 0 in the address handed to out.
    memset(&record, 0, sizeof(record));
    int rc = query(fd, &record);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(where, rc);
    // Only reached on success; on failure, out keeps what it held.
    out = record;
    return CJyError();
}

// The numeric text of the address that get gives for socket; empty on any failure.
CJyString AddressText(const CJySocket& socket, CJyError (CJySocket::*get)(CJyIPAddr&) const)
{
    // Stays empty when get fails, because the text is only filled on success.
    CJyString text;
    CJyIPAddr addr;
    if (!(socket.*get)(addr).IsError())
        addr.GetAddressString(text);
    return text;
}

// Whether the connection accepted into candidate (which holds its peer's address) comes from the
// socket whose local address is expected: same family, address and port.
bool ComesFrom(const CJySocket& candidate, const CJyIPAddr& expected)
{
    return JYLNK_addrequal(candidate.GetAddress().GetSockAddr(), expected.GetSockAddr(), 0, 1) == 1;
}

// Accepts connections on listener into *b until one comes from a's own address; the others are
// closed. At most kPairAcceptAttempts connections are taken.
CJyError AcceptPairPeer(const CJySocket& listener, const CJySocket& a, CJySocket* b)
{
    // a's local address carries the port that its connect was given, which tells a's connection
    // apart from any other one on the listener.
    CJyIPAddr expected;
    CJyError err = a.GetLocalAddress(expected);
    if (err.IsError())
        return err.Push(FXLOC);
    for (int attempt = 0; attempt < kPairAcceptAttempts; ++attempt) {
        // Accept demands an output with no descriptor. The Close after a stranger resets b to -1,
        // so the next round can accept into it again.
        err = listener.Accept(*b);
        if (err.IsError())
            return err.Push(FXLOC);
        if (ComesFrom(*b, expected))
            return CJyError();
        // Someone else reached the ephemeral port first.
        b->Close();
    }
    // Reached after kPairAcceptAttempts strangers; the last one is already closed, so b holds no
    // descriptor.
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "No connection from the pair's own socket among %d accepted",
                                   kPairAcceptAttempts);
}

}  // namespace

// -1 marks "no descriptor" in every check of this class.
CJySocket::CJySocket() : m_descriptor(-1)
{
    m_address.Clear();
}

CJySocket::CJySocket(const CJySocket& other) : m_descriptor(other.m_descriptor), m_address(other.m_address)
{
}

CJySocket::CJySocket(const CJyIPAddr& addr) : m_descriptor(-1), m_address(addr)
{
}

CJySocket::CJySocket(const sockaddr_in& addr) : m_descriptor(-1), m_address(addr)
{
}

CJySocket::CJySocket(const sockaddr_in6& addr) : m_descriptor(-1), m_address(addr)
{
}

CJySocket::~CJySocket()
{
    Clear();
}

CJySocket& CJySocket::operator=(const CJySocket& other)
{
    m_descriptor = other.m_descriptor;
    m_address = other.m_address;
    return *this;
}

// Forgets any held descriptor without closing it and keeps only the address. The two assignments
// below do the same.
CJySocket& CJySocket::operator=(const CJyIPAddr& addr)
{
    m_descriptor = -1;
    m_address = addr;
    return *this;
}

CJySocket& CJySocket::operator=(const sockaddr_in& addr)
{
    m_descriptor = -1;
    m_address = addr;
    return *this;
}

CJySocket& CJySocket::operator=(const sockaddr_in6& addr)
{
    m_descriptor = -1;
    m_address = addr;
    return *this;
}

void CJySocket::Clear()
{
    m_descriptor = -1;
    m_address.Clear();
}

void CJySocket::Close()
{
    // Only a real descriptor is closed. Clear then sets -1, so a second Close does nothing.
    if (m_descriptor != -1)
        JYLNK_close(m_descriptor);
    Clear();
}

// The held descriptor, if any, is replaced without being closed.
void CJySocket::AttachConnectedSocket(KWSOCKET descriptor)
{
    m_descriptor = descriptor;
    m_address.Clear();
}

void CJySocket::AttachConnectedSocket(KWSOCKET descriptor, const CJyIPAddr& addr)
{
    m_descriptor = descriptor;
    m_address = addr;
}

bool CJySocket::operator==(const CJySocket& other) const
{
    // A socket never equals one without a descriptor, not even another socket without one.
    if (other.m_descriptor == -1)
        return false;
    return m_descriptor == other.m_descriptor;
}

bool CJySocket::operator<(const CJySocket& other) const
{
    // With descriptors -1 and 5, "-1 < 5" is true and "5 < -1" is false, so sockets without a
    // descriptor sort first.
    if (other.m_descriptor == -1)
        return false;
    return m_descriptor < other.m_descriptor;
}

CJyError CJySocket::Socket(const CJyIPAddr& addr)
{
    // Refused so that the held descriptor is not overwritten and lost.
    if (m_descriptor != -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Socket already in use");
    // Only the family of addr is used; the address itself is not stored, unlike in ICMPSocket.
    return FromPlain(JYLNK_socket(addr.GetAddressFamily(), &m_descriptor), FXLOC);
}

CJyError CJySocket::DgramSocket(const CJyIPAddr& addr)
{
    if (m_descriptor != -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Socket already in use");
    return FromPlain(JYLNK_dgramsocket(addr.GetAddressFamily(), &m_descriptor), FXLOC);
}

CJyError CJySocket::ICMPSocket(const CJyIPAddr& addr, CJyIPAddr::IP_FAMILY family)
{
    if (m_descriptor != -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Socket already in use");
    // Stored as the target address that SendtoICMPSocket and RecvfromICMPSocket pass with each
    // call. The family comes from the argument, not from addr.
    m_address = addr;
    int f = family == CJyIPAddr::IP_FAMILY_IPV6 ? AF_INET6 : AF_INET;
    return FromPlain(JYLNK_icmpsocket(f, &m_descriptor), FXLOC);
}

CJyError CJySocket::Bind(const CJyIPAddr& addr)
{
    // Creates a stream socket of addr's family when there is none yet. Connect below does the
    // same.
    if (m_descriptor == -1) {
        CJyError err = Socket(addr);
        if (err.IsError())
            return err.Push(FXLOC);
    }
    return FromPlain(JYLNK_bind(m_descriptor, addr.GetSockAddr()), FXLOC);
}

CJyError CJySocket::Connect(const CJyIPAddr& addr)
{
    if (m_descriptor == -1) {
        CJyError err = Socket(addr);
        if (err.IsError())
            return err.Push(FXLOC);
    }
    return FromPlain(JYLNK_connect(m_descriptor, addr.GetSockAddr()), FXLOC);
}

CJyError CJySocket::Listen(int backlog)
{
    // Only the descriptor is checked here; a socket that was never bound is left for JYLNK_listen
    // to judge.
    if (m_descriptor == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not a bound socket");
    return FromPlain(JYLNK_listen(m_descriptor, backlog), FXLOC);
}

CJyError CJySocket::Accept(CJySocket& out) const
{
    // A socket that already holds a descriptor is refused, so that descriptor is not overwritten.
    if (out.m_descriptor != -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Output socket object is already a connected socket");
    if (m_descriptor == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not a listening socket");
    KWSOCKET accepted = -1;
    JYLNK_SockAddr peer;
    memset(&peer, 0, sizeof(peer));
    int rc = JYLNK_accept(m_descriptor, &accepted, &peer);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, rc);
    // out receives the peer's address, which ComesFrom compares.
    out.AttachConnectedSocket(accepted, CJyIPAddr(peer));
    return CJyError();
}

CJyError CJySocket::AcceptWithTimeout(CJySocket& out, int seconds, int* pnTimedOut) const
{
    // pnTimedOut is demanded even when seconds is below 1 and no wait happens.
    if (pnTimedOut == nullptr)
        return TimedOutIsNull(FXLOC);
    *pnTimedOut = 0;
    // Below one second there is no wait: a plain Accept, which blocks or not according to the
    // socket's mode.
    if (seconds < 1)
        return Accept(out);

    // One wait for a connection or an exceptional condition, whatever the descriptor's number.
    int ready = 0;
    // The milliseconds are computed in 64 bits, because a large seconds value times 1000 overflows
    // int. A socket without a descriptor fails here with EBADF.
    if (JyPollOne(m_descriptor, JY_POLL_READ | JY_POLL_EXCEPT, static_cast<int64_t>(seconds) * 1000, &ready) < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno).Push(FXLOC, "select call failed");
    // READ is among the wanted classes, and a hang-up or error reports READ, so ready is 0 only
    // when the time ran out.
    if (ready == 0) {
        *pnTimedOut = 1;
        return FXErrorUtil::ErrorErrNo(FXLOC, ETIME, "no connection request received from client within the timeout %d",
                                       seconds);
    }
    // Checked before the read class, so urgent data fails the call with EIO even when a connection
    // is waiting too.
    if ((ready & JY_POLL_EXCEPT) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, EIO, "exception detected on socket %s",
                                       CJySocketDescriptor::AsString(m_descriptor).c_str());
    return Accept(out);
}

CJyError CJySocket::Shutdown(int how)
{
    // With no socket there is nothing to shut down, so it succeeds.
    if (m_descriptor == -1)
        return CJyError();
    return FromPlain(JYLNK_shutdown(m_descriptor, how), FXLOC);
}

CJyError CJySocket::CreateSocketPair(CJySocket* a, CJySocket* b)
{
    CJyIPAddr local;
    CJyError err = CJyIPAddr::GetByName("localhost", local, CJyIPAddr::IP_FAMILY_ANY);
    if (err.IsError())
        return err.Push(FXLOC);

    CJySocket listener;
    // GetLocalAddress below reads back the address and port the listener actually got, which is
    // the address a connects to.
    err = listener.Bind(local);
    if (!err.IsError())
        err = listener.Listen(5);
    CJyIPAddr listening;
    if (!err.IsError())
        err = listener.GetLocalAddress(listening);
    if (err.IsError()) {
        listener.Close();
        return err.Push(FXLOC, "Couldn't create socket pair");
    }

    // The connect can finish before any accept because the listen backlog of 5 holds the
    // connection. a gets its socket here when it had none.
    err = a->Connect(listening);
    if (err.IsError()) {
        listener.Close();
        a->Close();
        return err.Push(FXLOC, "Couldn't connect socket pair");
    }

    err = AcceptPairPeer(listener, *a, b);
    // The listener is needed only until the pair is joined, so it is closed on both outcomes.
    listener.Close();
    if (err.IsError()) {
        a->Close();
        b->Close();
        return err.Push(FXLOC, "Couldn't accept socket pair");
    }

    // Either end still works in blocking mode; a failure here is not worth losing the pair for.
    a->SetToNonBlocking();
    b->SetToNonBlocking();
    return CJyError();
}

CJyError CJySocket::Recv(void* buf, int len, int flags, int* received) const
{
    // whole with wanted len: receiving fewer bytes than len, for example 100 of 512, fails as a
    // shutdown while *received still reports 100.
    return Transfer(m_descriptor, 0, nullptr, TimeoutFlag::Unused, "", true, len, received,
                    [&](int* moved, int*) { return JYLNK_recv(m_descriptor, buf, len, moved, flags); }, FXLOC);
}

CJyError CJySocket::RecvWithTimeout(void* buf, int len, int seconds, int* pnTimedOut, int flags,
                                    int* received) const
{
    return Transfer(m_descriptor, seconds, pnTimedOut, TimeoutFlag::Required, "Socket receive timed out", true, len,
                    received,
                    [&](int* moved, int* timedOut) {
                        return JYLNK_recvwithtimeout(m_descriptor, buf, len, moved, seconds, timedOut, flags);
                    },
                    FXLOC);
}

CJyError CJySocket::Send(const void* buf, int len, int flags, int* sent) const
{
    return Transfer(m_descriptor, 0, nullptr, TimeoutFlag::Unused, "", true, len, sent,
                    [&](int* moved, int*) { return JYLNK_send(m_descriptor, buf, len, moved, flags); }, FXLOC);
}

CJyError CJySocket::SendWithTimeOut(const void* buf, int len, int seconds, int* pnTimedOut, int flags,
                                    int* sent) const
{
    return Transfer(m_descriptor, seconds, pnTimedOut, TimeoutFlag::Required, "Socket send timed out", true, len,
                    sent,
                    [&](int* moved, int* timedOut) {
                        return JYLNK_sendwithtimeout(m_descriptor, buf, len, moved, seconds, timedOut, flags);
                    },
                    FXLOC);
}

// Any number of bytes from 1 up to len succeeds; len 0 makes wanted 0, so it is never short.
CJyError CJySocket::RecvAvailable(void* buf, int len, int seconds, time_t start, int* pnTimedOut, int flags,
                                  int* received) const
{
    // Whole up to one byte: a read that brings nothing means the peer closed.
    return Transfer(m_descriptor, seconds, pnTimedOut, TimeoutFlag::Required, "Socket receive timed out", true,
                    len > 0 ? 1 : 0, received,
                    [&](int* moved, int* timedOut) {
                        return JYLNK_RecvAvailable(m_descriptor, buf, len, moved, seconds, start, timedOut, flags);
                    },
                    FXLOC);
}

CJyError CJySocket::SendPartsWithTimeOut(const iovec* parts, int count, int seconds, int* pnTimedOut, int flags,
                                         int* sent) const
{
    // Summed as size_t, then cast to int as the wanted count for the whole check.
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    return Transfer(m_descriptor, seconds, pnTimedOut, TimeoutFlag::Required, "Socket send timed out", true,
                    static_cast<int>(total), sent,
                    [&](int* moved, int* timedOut) {
                        return JYLNK_SendParts(m_descriptor, parts, count, moved, seconds, timedOut, flags);
                    },
                    FXLOC);
}

CJyError CJySocket::SendtoICMPSocket(const void* data, int len, int seconds, int* pnTimedOut, int flags,
                                     int* sent) const
{
    // A datagram of any length is accepted (not whole), and pnTimedOut is only needed when seconds
    // is not 0.
    return Transfer(m_descriptor, seconds, pnTimedOut, TimeoutFlag::RequiredToWait, "Socket send timed out", false,
                    len, sent,
                    [&](int* moved, int* timedOut) {
                        // Sends to the address that ICMPSocket stored, not to a connected peer.
                        return JYLNK_sendtoicmpsocket(m_descriptor, m_address.GetSockAddr(), data, len, moved, flags,
                                                      seconds, timedOut);
                    },
                    FXLOC);
}

CJyError CJySocket::RecvfromICMPSocket(void* buf, int size, int seconds, int* pnTimedOut, int flags,
                                       int* received) const
{
    return Transfer(m_descriptor, seconds, pnTimedOut, TimeoutFlag::RequiredToWait, "Socket receive timed out",
                    false, size, received,
                    [&](int* moved, int* timedOut) {
                        // Passes the stored target address along with the receive buffer; the same
                        // RequiredToWait and not-whole rules apply.
                        return JYLNK_recvfromicmpsocket(m_descriptor, m_address.GetSockAddr(), buf, size, moved,
                                                        flags, seconds, timedOut);
                    },
                    FXLOC);
}

CJyError CJySocket::GetSockOpt(int level, int name, char* value, int* len) const
{
    if (m_descriptor == -1)
        return NotAValidSocket(FXLOC);
    return FromPlain(JYLNK_getsockopt(m_descriptor, level, name, value, len), FXLOC);
}

CJyError CJySocket::SetSockOpt(int level, int name, char* value, int len) const
{
    if (m_descriptor == -1)
        return NotAValidSocket(FXLOC);
    return FromPlain(JYLNK_setsockopt(m_descriptor, level, name, value, len), FXLOC);
}

CJyError CJySocket::SetNagle(int noDelay)
{
    // The option value is noDelay's int in memory; 1 turns Nagle's algorithm off and 0 turns it
    // on.
    CJyError err = SetSockOpt(IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), sizeof(noDelay));
    if (err.IsError())
        return err.Push(FXLOC);
    return CJyError();
}

CJyError CJySocket::NagleOff()
{
    return SetNagle(1);
}

CJyError CJySocket::NagleOn()
{
    return SetNagle(0);
}

CJyError CJySocket::SetBlockingMode(unsigned nonBlocking)
{
    if (m_descriptor == -1)
        return NotAValidSocket(FXLOC);
    // FIONBIO with a nonzero value makes the descriptor non-blocking, and with 0 makes it
    // blocking.
    return FromPlain(JYLNK_ioctl(m_descriptor, FIONBIO, &nonBlocking), FXLOC);
}

CJyError CJySocket::SetToBlocking()
{
    return SetBlockingMode(0);
}

CJyError CJySocket::SetToNonBlocking()
{
    return SetBlockingMode(1);
}

CJyError CJySocket::GetReadQueueLen(unsigned* n)
{
    if (m_descriptor == -1)
        return NotAValidSocket(FXLOC);
    // FIONREAD stores into *n the number of bytes waiting to be read.
    return FromPlain(JYLNK_ioctl(m_descriptor, FIONREAD, n), FXLOC);
}

CJyError CJySocket::GetLocalAddress(CJyIPAddr& out) const
{
    // On failure, out keeps its previous value, as QueryAddress only writes it on success.
    return QueryAddress(m_descriptor, JYLNK_getsockname, out, FXLOC);
}

CJyError CJySocket::GetPeerAddress(CJyIPAddr& out) const
{
    return QueryAddress(m_descriptor, JYLNK_getpeername, out, FXLOC);
}

CJyString CJySocket::GetLocalAddressString() const
{
    return AddressText(*this, &CJySocket::GetLocalAddress);
}

CJyString CJySocket::GetPeerAddressString() const
{
    return AddressText(*this, &CJySocket::GetPeerAddress);
}

void CJySocket::SetFastLoopBack(bool on)
{
    // Changes the flag for every socket in the process, not just this one.
    bEnableLoopBack = on;
}

std::string CJySocketDescriptor::AsString(KWSOCKET descriptor)
{
    // Decimal text of the number, as used in AcceptWithTimeout's exception message.
    return FXString::Format("%d", descriptor);
}

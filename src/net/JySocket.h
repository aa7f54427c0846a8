#pragma once
#include <netinet/in.h>
#include <sys/uio.h>

#include <string>

#include "foundation/CJyError.h"
#include "foundation/CJyString.h"
#include "net/JyIPAddr.h"
#include "net/KWSOCKET.h"

// A socket handle passed around by value: a descriptor number together with an address (the one
// given at construction or assignment, the peer of an accepted connection, or the target and last
// sender of an ICMP socket; creating, binding and connecting do not change it).
//
// An object never closes its descriptor by itself: copies name the same socket, whoever calls
// Close closes it for all of them, and the destructor, Clear and an address assignment only forget
// the number. Objects compare and order by descriptor, so ordered sets can hold them.
//
// Every operation that can fail returns a CJyError: state errors are Win32 774 with a fixed text,
// bad arguments Win32 87, and failures of the system calls the errno family with the system's
// errno. Nothing throws and nothing is locked.
class CJySocket {
public:
    CJySocket();
    CJySocket(const CJySocket& other);
    CJySocket(const CJyIPAddr& addr);
    CJySocket(const sockaddr_in& addr);
    CJySocket(const sockaddr_in6& addr);
    // Forgets the descriptor; never closes it.
    ~CJySocket();

    CJySocket& operator=(const CJySocket& other);
    // The address assignments forget the descriptor without closing it.
    CJySocket& operator=(const CJyIPAddr& addr);
    CJySocket& operator=(const sockaddr_in& addr);
    CJySocket& operator=(const sockaddr_in6& addr);

    // Forgets the descriptor without closing it and clears the address.
    void Clear();
    // Closes the descriptor when there is one (the process-wide close hook runs first), then
    // Clear. The result of the close is not reported.
    void Close();
    // Takes an already connected descriptor; one held before is not closed. The first form clears
    // the address.
    void AttachConnectedSocket(KWSOCKET descriptor);
    void AttachConnectedSocket(KWSOCKET descriptor, const CJyIPAddr& addr);

    // Equal descriptors; false whenever other has none, so two empty objects are never equal.
    bool operator==(const CJySocket& other) const;
    // By descriptor; false whenever other has none.
    bool operator<(const CJySocket& other) const;

    // The descriptor, -1 when there is none.
    KWSOCKET GetDescriptor() const { return m_descriptor; }
    // The stored address.
    const CJyIPAddr& GetAddress() const { return m_address; }

    // A TCP (stream), UDP or raw ICMP socket of addr's family. Win32 774 "Socket already in use"
    // when a descriptor is held. ICMPSocket also stores addr and uses family 10 when family is 10,
    // 2 otherwise.
    CJyError Socket(const CJyIPAddr& addr);
    CJyError DgramSocket(const CJyIPAddr& addr);
    CJyError ICMPSocket(const CJyIPAddr& addr, CJyIPAddr::IP_FAMILY family);
    // Bind and Connect first create a TCP socket of addr's family when there is no descriptor; it
    // stays open when the bind or connect then fails.
    CJyError Bind(const CJyIPAddr& addr);
    CJyError Connect(const CJyIPAddr& addr);
    // Win32 774 "Not a bound socket" without a descriptor. The process-wide listen hook runs first.
    CJyError Listen(int backlog);
    // Accepts one connection into out, with the peer's address. Win32 774 "Output socket object is
    // already a connected socket" when out holds a descriptor, "Not a listening socket" when this
    // object has none.
    CJyError Accept(CJySocket& out) const;
    // Accept after waiting at most seconds (one wait; below 1: Accept at once, blocking as the
    // socket does). Win32 87 "Invalid input parameter, pnTimedOut is NULL" without pnTimedOut; on a
    // time-out *pnTimedOut := 1 and errno 62 "no connection request received from client within
    // the timeout %d"; an exceptional condition gives errno 5 "exception detected on socket %s"; a
    // failed wait its error with "select call failed".
    CJyError AcceptWithTimeout(CJySocket& out, int seconds, int* pnTimedOut) const;
    // Success without a descriptor.
    CJyError Shutdown(int how);
    // Two connected TCP sockets over the loopback interface, both non-blocking, for a wake-up
    // channel inside the process: a connects to a listener on an ephemeral port of "localhost" and
    // the connection is accepted into *b. Only a connection that comes from a's own address and
    // port is accepted; others are closed, a bounded number of times. Failures carry "Couldn't
    // create socket pair", "Couldn't connect socket pair" (a closed) or "Couldn't accept socket
    // pair" (a and b closed).
    static CJyError CreateSocketPair(CJySocket* a, CJySocket* b);

    // Transfers. Without a descriptor: Win32 774 "Not a valid socket"; a required pnTimedOut that
    // is null: Win32 87 "Invalid input parameter, pnTimedOut is NULL". The count (when given)
    // receives the bytes moved, also on failure. A failed system call gives its errno; a time-out
    // Win32 774 "Socket receive timed out" / "Socket send timed out"; fewer bytes than asked
    // (stream forms) Win32 774 "Socket shutdown detected". seconds <= 0 means no time-out.
    //
    // Until len bytes arrived or the peer closed.
    CJyError Recv(void* buf, int len, int flags, int* received) const;
    CJyError RecvWithTimeout(void* buf, int len, int seconds, int* pnTimedOut, int flags, int* received) const;
    // Until len bytes went out or the peer stopped taking data.
    CJyError Send(const void* buf, int len, int flags, int* sent) const;
    CJyError SendWithTimeOut(const void* buf, int len, int seconds, int* pnTimedOut, int flags, int* sent) const;
    // One read of what the socket holds, at most len bytes (at least one unless the peer closed,
    // which is "Socket shutdown detected"). With seconds above 0 it waits only when nothing is
    // there, and the time-out counts from start (a time(nullptr) value), so that several reads
    // share one time-out.
    CJyError RecvAvailable(void* buf, int len, int seconds, time_t start, int* pnTimedOut, int flags,
                           int* received) const;
    // The parts in order, gathered into as few writes as the socket's room allows.
    CJyError SendPartsWithTimeOut(const iovec* parts, int count, int seconds, int* pnTimedOut, int flags,
                                  int* sent) const;
    // One datagram to the stored address; pnTimedOut is required only when seconds is not 0.
    CJyError SendtoICMPSocket(const void* data, int len, int seconds, int* pnTimedOut, int flags, int* sent) const;
    // One datagram; the sender's address replaces the stored address.
    CJyError RecvfromICMPSocket(void* buf, int size, int seconds, int* pnTimedOut, int flags, int* received) const;

    // Options, modes and queries; each Win32 774 "Not a valid socket" without a descriptor.
    CJyError GetSockOpt(int level, int name, char* value, int* len) const;
    CJyError SetSockOpt(int level, int name, char* value, int len) const;
    // TCP_NODELAY on / off.
    CJyError NagleOff();
    CJyError NagleOn();
    CJyError SetToBlocking();
    CJyError SetToNonBlocking();
    // Bytes waiting to be read.
    CJyError GetReadQueueLen(unsigned* n);
    // The system's local (peer) address of the socket; out is written only on success.
    CJyError GetLocalAddress(CJyIPAddr& out) const;
    CJyError GetPeerAddress(CJyIPAddr& out) const;
    // Their numeric texts; empty text on any failure.
    CJyString GetLocalAddressString() const;
    CJyString GetPeerAddressString() const;

    // Records whether fast loopback is wanted; no socket operation reads it.
    static void SetFastLoopBack(bool on);
    static bool bEnableLoopBack;

private:
    CJyError SetBlockingMode(unsigned nonBlocking);
    CJyError SetNagle(int noDelay);

    KWSOCKET m_descriptor;
    // Mutable because receiving on an ICMP socket records the sender while the socket itself is
    // unchanged.
    mutable CJyIPAddr m_address;
};

// Descriptors as text for messages.
class CJySocketDescriptor {
public:
    // The decimal number.
    static std::string AsString(KWSOCKET descriptor);
};

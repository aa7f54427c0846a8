#pragma once
// Plain functions over the platform's socket calls. No classes, no exceptions, no logging: each
// result is 0 for success, otherwise the system's errno value, or the resolver's own (negative)
// code for the conversions. EINTR is the only errno absorbed, and only where a function says so;
// on a non-blocking socket EAGAIN or EINPROGRESS comes back like any other errno.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cstdint>

#include "foundation/KwExport.h"
#include "net/KWSOCKET.h"

// A 28-byte socket address laid out as the platform's records, large enough for either family:
// bytes 0-1 the family (2 IPv4, 10 IPv6, 0 not set), 2-3 the port in network order, 4-7 the IPv4
// address or the IPv6 flow information, 8-23 the IPv6 address, 24-27 the IPv6 scope. System calls
// are given length 16 for IPv4 and 28 otherwise.
struct JYLNK_SockAddr {
    union {
        sockaddr_in6 sin6;
        sockaddr_in sin;
        sockaddr sa;
    };
};
static_assert(sizeof(JYLNK_SockAddr) == 28, "JYLNK_SockAddr must be 28 bytes");

// All IPv4 and IPv6 addresses of a name, from JYLNK_name2ip; released by JYLNK_freehostent.
struct JYLNK_HostEntry {
    int32_t count;
    JYLNK_SockAddr* addrs;
};

typedef void (*JYLNK_SocketHook)(int sock);

extern "C" {

// Hooks run before every JYLNK_listen / JYLNK_close with the descriptor; a later call replaces the
// hook, null removes it.
KW_EXPORT void JYLNK_setlistencb(JYLNK_SocketHook hook);
KW_EXPORT void JYLNK_setclosecb(JYLNK_SocketHook hook);

// The process-wide preferred family (2, 10, or 0 for either): only the first call counts. It is
// the family of a cleared address and the resolver family whenever a caller passes 0.
KW_EXPORT void JYLNK_SetFamilyPreference(int family);
KW_EXPORT int JYLNK_GetFamilyPreference(void);

// Socket life. *out receives the descriptor, -1 on failure.
KW_EXPORT int JYLNK_socket(int family, KWSOCKET* out);
KW_EXPORT int JYLNK_dgramsocket(int family, KWSOCKET* out);
// A raw ICMP socket (protocol 1 for both families).
KW_EXPORT int JYLNK_icmpsocket(int family, KWSOCKET* out);
KW_EXPORT int JYLNK_bind(KWSOCKET sock, const JYLNK_SockAddr* addr);
// Repeated while interrupted.
KW_EXPORT int JYLNK_connect(KWSOCKET sock, const JYLNK_SockAddr* addr);
// Runs the listen hook first.
KW_EXPORT int JYLNK_listen(KWSOCKET sock, int backlog);
// peer first receives the listening socket's own address, whose family decides the length the
// peer's address may take; accept is repeated while interrupted.
KW_EXPORT int JYLNK_accept(KWSOCKET sock, KWSOCKET* out, JYLNK_SockAddr* peer);
// Runs the close hook first, even when the close then fails. close's own result (0 or -1).
KW_EXPORT int JYLNK_close(KWSOCKET sock);
KW_EXPORT int JYLNK_shutdown(KWSOCKET sock, int how);
KW_EXPORT int JYLNK_getsockname(KWSOCKET sock, JYLNK_SockAddr* addr);
KW_EXPORT int JYLNK_getpeername(KWSOCKET sock, JYLNK_SockAddr* addr);
KW_EXPORT int JYLNK_getsockopt(KWSOCKET sock, int level, int name, void* value, int* len);
KW_EXPORT int JYLNK_setsockopt(KWSOCKET sock, int level, int name, const void* value, int len);
KW_EXPORT int JYLNK_ioctl(int fd, unsigned long request, unsigned* arg);
// Sets the keep-alive idle time and probe interval in seconds; does not switch keep-alive on.
KW_EXPORT int JYLNK_settcpkeepaliveoptions(KWSOCKET sock, int idle, int interval);
// Repeated while interrupted; *count (when given) receives the number of ready descriptors.
KW_EXPORT int JYLNK_select(int nfds, fd_set* read, fd_set* write, fd_set* except, struct timeval* timeout,
                           int* count);
// *out receives the service entry, kept per thread until the thread's next lookup; null and a
// non-zero result when there is none. The port of getservbyport is in network order.
KW_EXPORT int JYLNK_getservbyname(const char* name, const char* proto, struct servent** out);
KW_EXPORT int JYLNK_getservbyport(int port, const char* proto, struct servent** out);
KW_EXPORT int JYLNK_gethostname(char* buf, int size);

// Whole-buffer transfer: loops until size bytes have moved, the peer closed (result 0 with
// *received below size) or an error. *received / *sent always hold the bytes moved so far.
// Receiving with MSG_PEEK returns once size bytes can be peeked at once, or with what is queued
// once the peer has finished sending.
KW_EXPORT int JYLNK_recv(KWSOCKET sock, void* buf, int size, int* received, int flags);
KW_EXPORT int JYLNK_send(KWSOCKET sock, const void* data, int len, int* sent, int flags);
// The same with a time-out in whole seconds (0 or less: none), waiting in one-second steps: when
// more than seconds whole seconds have passed, *timedOut := 1 and the result is 0.
KW_EXPORT int JYLNK_recvwithtimeout(KWSOCKET sock, void* buf, int size, int* received, int seconds, int* timedOut,
                                    int flags);
KW_EXPORT int JYLNK_sendwithtimeout(KWSOCKET sock, const void* data, int len, int* sent, int seconds,
                                    int* timedOut, int flags);
// One datagram, after waiting for readiness as the timed forms do. EBADF when the socket cannot
// be waited on.
KW_EXPORT int JYLNK_sendtoicmpsocket(KWSOCKET sock, const JYLNK_SockAddr* addr, const void* data, int len,
                                     int* sent, int flags, int seconds, int* timedOut);
// addr's family decides how long a sender address it takes.
KW_EXPORT int JYLNK_recvfromicmpsocket(KWSOCKET sock, JYLNK_SockAddr* addr, void* buf, int size, int* received,
                                       int flags, int seconds, int* timedOut);

// The numeric text of addr; the resolver's code.
KW_EXPORT int JYLNK_ip2str(const JYLNK_SockAddr* addr, char* buf, int size);
// Numeric text (no name lookup) to an address with port 0: the resolver's code, -6 when it gave
// neither family, -2 for the name-collision address 127.0.53.53 (out then already holds it).
KW_EXPORT int JYLNK_str2ip(const char* text, JYLNK_SockAddr* out);
// The host name of addr (a name is required). On failure the errno the lookup left, or the
// resolver's code when it left none.
KW_EXPORT int JYLNK_ip2name(const JYLNK_SockAddr* addr, char* buf, int size);
// Every IPv4 and IPv6 address of name, in the resolver's order, port 0, for family (0: the
// preferred family). The resolver's code, 12 without memory, -2 when an address is 127.0.53.53.
// On failure the entry is not to be used; once the result array was made, a failure releases it
// and leaves the entry empty.
KW_EXPORT int JYLNK_name2ip(const char* name, JYLNK_HostEntry* entry, int family);
KW_EXPORT void JYLNK_freehostent(JYLNK_HostEntry* entry);
// 1 when a and b have one family and equal addresses, comparing only the first bits bits when
// bits is between 1 and the address width, and the ports too when withPort is non-zero; else 0.
KW_EXPORT int JYLNK_addrequal(const JYLNK_SockAddr* a, const JYLNK_SockAddr* b, int bits, int withPort);
KW_EXPORT void JYLNK_setport(JYLNK_SockAddr* addr, int port);
KW_EXPORT int JYLNK_getport(const JYLNK_SockAddr* addr);

}  // extern "C"

// Library-internal helpers of the stream transfers.

// One read of what the socket holds, at most size bytes: *received 0 means the peer closed. With
// seconds above 0 the read never blocks: when nothing is there it waits as the timed forms do,
// counting from start, and a time-out sets *timedOut. Otherwise it waits without limit. The
// result is 0 or an errno.
int JYLNK_RecvAvailable(KWSOCKET sock, void* buf, int size, int* received, int seconds, time_t start, int* timedOut,
                        int flags);
// Sends the count parts in order as one gathered write where the socket has room for them,
// waiting for room (as the timed forms do, seconds 0 or less: blocking) only when it has none.
// *sent holds the bytes that went out, also when the peer stops taking them (result 0 with
// *sent short). The result is 0 or an errno; EINVAL for more than 16 parts.
int JYLNK_SendParts(KWSOCKET sock, const iovec* parts, int count, int* sent, int seconds, int* timedOut, int flags);

// Library-internal helpers of the address code.

// getaddrinfo for a TCP stream socket with the given flags and family (used as given, 0 for
// either). The resolver's code; the caller releases results with freeaddrinfo.
int JYLNK_ResolveStream(const char* name, int flags, int family, addrinfo** results);
// Copies an IPv4 resolver result as 16 bytes (the rest of out kept) or an IPv6 one as 28 bytes
// into out and sets the port to 0. False, out untouched, for any other family.
bool JYLNK_TakeResolverResult(const addrinfo* result, JYLNK_SockAddr* out);

// Test seam: forgets the family preference so that a test can set it again.
void JYLNK_ResetFamilyPreferenceForTesting();

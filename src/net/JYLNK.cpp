#include "net/JYLNK.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/KwEntryGuard.h"
#include "net/JyPollOne.h"

namespace {

std::atomic<JYLNK_SocketHook> listen_cb{nullptr};
std::atomic<JYLNK_SocketHook> close_cb{nullptr};

// The preference is set once at start-up; the lock only orders a racing second setter. A
// std::mutex because it is constant-initialised and so usable by load-time code of any file.
std::mutex s_preferenceLock;
std::atomic<int> JYLNK_IsFamilyPreferenceSet{0};
std::atomic<int> JYLNK_GlobalFamilyPreference{0};

// This layer's copy of the name-collision address, parsed on first use.
std::once_flag nDummyInit;
JYLNK_SockAddr dummyAddr;

const char kCollisionAddress[] = "127.0.53.53";

socklen_t LengthOf(const JYLNK_SockAddr* addr)
{
    return addr->sa.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(JYLNK_SockAddr);
}

int ErrnoOr0(int systemResult)
{
    return systemResult < 0 ? errno : 0;
}

// Steps of JYLNK_str2ip before the collision check.
int ParseNumeric(const char* text, JYLNK_SockAddr* out)
{
    addrinfo* results = nullptr;
    int rc = JYLNK_ResolveStream(text, AI_NUMERICHOST, AF_UNSPEC, &results);
    if (rc != 0)
        return rc;
    rc = EAI_FAMILY;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (JYLNK_TakeResolverResult(r, out)) {
            rc = 0;
            break;
        }
    }
    freeaddrinfo(results);
    return rc;
}

const JYLNK_SockAddr& CollisionAddress()
{
    std::call_once(nDummyInit, [] { ParseNumeric(kCollisionAddress, &dummyAddr); });
    return dummyAddr;
}

bool IsCollisionAddress(const JYLNK_SockAddr* addr)
{
    const JYLNK_SockAddr& dummy = CollisionAddress();
    return dummy.sa.sa_family == AF_INET && memcmp(&addr->sin.sin_addr, &dummy.sin.sin_addr, 4) == 0;
}

// Whether the peer has ended its sending side, so that what is queued now is all that will come.
// A peek returns the queued bytes again and again after the peer closed, never 0, so a peeking loop
// asks this before each peek to know when a short peek is final.
bool PeerHasFinishedSending(KWSOCKET sock)
{
    pollfd watch = {sock, POLLRDHUP, 0};
    if (poll(&watch, 1, 0) <= 0)
        return false;
    return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

enum class Readiness { Ready, TimedOut, Failed };

// More than seconds whole seconds since start.
bool Expired(time_t start, int seconds)
{
    return seconds < time(nullptr) - start;
}

// Waits in steps of at most one second until sock is readable (or writable), checking before each
// step whether more than seconds whole seconds have passed since start. An interrupted step is
// followed by the next. On Failed, *error holds the errno (EBADF for a descriptor that is not open,
// a negative one included).
Readiness WaitUntilReady(KWSOCKET sock, bool forWriting, time_t start, int seconds, int* error)
{
    if (sock < 0) {
        *error = EBADF;
        return Readiness::Failed;
    }
    for (;;) {
        if (Expired(start, seconds))
            return Readiness::TimedOut;
        const int rc = JyPollOne(sock, forWriting ? JY_POLL_WRITE : JY_POLL_READ, 1000, nullptr);
        if (rc > 0)
            return Readiness::Ready;
        if (rc < 0 && errno != EINTR) {
            *error = errno;
            return Readiness::Failed;
        }
    }
}

// The wait before a single datagram (none when seconds is 0 or less): 0 when the socket is ready,
// otherwise the function's result with *stop set (and *timedOut on a time-out).
int WaitForDatagram(KWSOCKET sock, bool sending, int seconds, int* timedOut, bool* stop)
{
    *stop = false;
    if (seconds <= 0)
        return 0;
    *stop = true;
    int error = 0;
    switch (WaitUntilReady(sock, sending, time(nullptr), seconds, &error)) {
    case Readiness::TimedOut:
        *timedOut = 1;
        return 0;
    case Readiness::Failed:
        return error;
    case Readiness::Ready:
        break;
    }
    *stop = false;
    return 0;
}

// One system call for the rest of the buffer (a peek always starts at its beginning). True when
// the transfer ends, with *result the function's result: an errno, or 0 when the peer closed or
// a peek was the last one possible; false to go on (also after an interruption).
bool TransferStep(KWSOCKET sock, char* buf, int size, int* moved, int flags, bool sending, int* result)
{
    bool peek = !sending && (flags & MSG_PEEK) != 0;
    int offset = peek ? 0 : *moved;
    bool lastPeek = peek && PeerHasFinishedSending(sock);
    ssize_t r = sending ? send(sock, buf + offset, size - offset, flags) : recv(sock, buf + offset, size - offset, flags);
    if (r < 0) {
        if (errno == EINTR)
            return false;
        *result = errno;
        return true;
    }
    *result = 0;
    if (r == 0)
        return true;
    *moved = peek ? static_cast<int>(r) : *moved + static_cast<int>(r);
    return lastPeek;
}

// The whole-buffer loop of both directions, without a time-out.
int WholeTransfer(KWSOCKET sock, char* buf, int size, int* moved, int flags, bool sending)
{
    *moved = 0;
    while (*moved < size) {
        int result = 0;
        if (TransferStep(sock, buf, size, moved, flags, sending, &result))
            return result;
    }
    return 0;
}

// The wait of a timed transfer: true to go on; false to end the transfer with *result, an errno,
// or 0 after a time-out (*timedOut set).
bool ReadyToGoOn(KWSOCKET sock, bool forWriting, time_t start, int seconds, int* timedOut, int* result)
{
    int error = 0;
    switch (WaitUntilReady(sock, forWriting, start, seconds, &error)) {
    case Readiness::TimedOut:
        *timedOut = 1;
        *result = 0;
        return false;
    case Readiness::Failed:
        *result = error;
        return false;
    case Readiness::Ready:
        break;
    }
    return true;
}

// The timed whole-buffer loop of both directions.
int TimedTransfer(KWSOCKET sock, char* buf, int size, int* moved, int seconds, int* timedOut, int flags,
                  bool sending)
{
    *moved = 0;
    *timedOut = 0;
    time_t start = time(nullptr);
    if (seconds <= 0)
        return WholeTransfer(sock, buf, size, moved, flags, sending);
    while (*moved < size) {
        int result = 0;
        if (!ReadyToGoOn(sock, sending, start, seconds, timedOut, &result))
            return result;
        if (TransferStep(sock, buf, size, moved, flags, sending, &result))
            return result;
    }
    return 0;
}

}  // namespace

int JYLNK_RecvAvailable(KWSOCKET sock, void* buf, int size, int* received, int seconds, time_t start, int* timedOut,
                        int flags)
{
    *received = 0;
    *timedOut = 0;
    // With a time-out the read must not block: only the readiness wait may, in its steps.
    const int nowait = seconds > 0 ? MSG_DONTWAIT : 0;
    for (;;) {
        const ssize_t r = recv(sock, buf, static_cast<size_t>(size), flags | nowait);
        if (r >= 0) {
            *received = static_cast<int>(r);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        if (nowait == 0) {
            // No time-out, yet the read gave up (a receive time-out on the socket, or a socket
            // that does not block): wait for data without limit and read again.
            if (JyPollOne(sock, JY_POLL_READ, -1, nullptr) < 0 && errno != EINTR)
                return errno;
            continue;
        }
        int result = 0;
        if (!ReadyToGoOn(sock, false, start, seconds, timedOut, &result))
            return result;
    }
}

int JYLNK_SendParts(KWSOCKET sock, const iovec* parts, int count, int* sent, int seconds, int* timedOut, int flags)
{
    constexpr int kMaxParts = 16;
    *sent = 0;
    *timedOut = 0;
    if (count < 0 || count > kMaxParts)
        return EINVAL;
    // The caller's parts stay as they are: the rest still to go is tracked in a copy.
    iovec rest[kMaxParts];
    for (int i = 0; i < count; ++i)
        rest[i] = parts[i];
    const time_t start = time(nullptr);
    const int nowait = seconds > 0 ? MSG_DONTWAIT : 0;
    int first = 0;
    for (;;) {
        while (first < count && rest[first].iov_len == 0)
            ++first;
        if (first == count)
            return 0;
        msghdr message{};
        message.msg_iov = rest + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        const ssize_t r = sendmsg(sock, &message, flags | nowait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (nowait == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return errno;
            int result = 0;
            if (!ReadyToGoOn(sock, true, start, seconds, timedOut, &result))
                return result;
            continue;
        }
        if (r == 0)
            return 0;
        *sent += static_cast<int>(r);
        size_t taken = static_cast<size_t>(r);
        while (taken > 0) {
            const size_t step = taken < rest[first].iov_len ? taken : rest[first].iov_len;
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + step;
            rest[first].iov_len -= step;
            taken -= step;
            if (rest[first].iov_len == 0)
                ++first;
        }
    }
}

int JYLNK_ResolveStream(const char* name, int flags, int family, addrinfo** results)
{
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    *results = nullptr;
    return getaddrinfo(name, nullptr, &hints, results);
}

bool JYLNK_TakeResolverResult(const addrinfo* result, JYLNK_SockAddr* out)
{
    if (result->ai_family == AF_INET)
        memcpy(&out->sin, result->ai_addr, sizeof(sockaddr_in));
    else if (result->ai_family == AF_INET6)
        memcpy(&out->sin6, result->ai_addr, sizeof(sockaddr_in6));
    else
        return false;
    out->sin.sin_port = 0;
    return true;
}

void JYLNK_ResetFamilyPreferenceForTesting()
{
    std::lock_guard<std::mutex> guard(s_preferenceLock);
    JYLNK_IsFamilyPreferenceSet.store(0);
    JYLNK_GlobalFamilyPreference.store(0);
}

extern "C" {

void JYLNK_setlistencb(JYLNK_SocketHook hook)
{
    KwGuardVoidEntry("JYLNK_setlistencb", [&] {
        listen_cb.store(hook);
    });
}

void JYLNK_setclosecb(JYLNK_SocketHook hook)
{
    KwGuardVoidEntry("JYLNK_setclosecb", [&] {
        close_cb.store(hook);
    });
}

void JYLNK_SetFamilyPreference(int family)
{
    KwGuardVoidEntry("JYLNK_SetFamilyPreference", [&] {
        std::lock_guard<std::mutex> guard(s_preferenceLock);
        if (JYLNK_IsFamilyPreferenceSet.load())
            return;
        JYLNK_GlobalFamilyPreference.store(family);
        JYLNK_IsFamilyPreferenceSet.store(1);
    });
}

int JYLNK_GetFamilyPreference(void)
{
    return KwGuardEntry("JYLNK_GetFamilyPreference", 0, [&]() -> int {
        return JYLNK_GlobalFamilyPreference.load();
    });
}

int JYLNK_socket(int family, KWSOCKET* out)
{
    return KwGuardEntry("JYLNK_socket", KwEntryErrno(), [&]() -> int {
        *out = socket(family, SOCK_STREAM, 0);
        return ErrnoOr0(*out);
    });
}

int JYLNK_dgramsocket(int family, KWSOCKET* out)
{
    return KwGuardEntry("JYLNK_dgramsocket", KwEntryErrno(), [&]() -> int {
        *out = socket(family, SOCK_DGRAM, IPPROTO_UDP);
        return ErrnoOr0(*out);
    });
}

int JYLNK_icmpsocket(int family, KWSOCKET* out)
{
    return KwGuardEntry("JYLNK_icmpsocket", KwEntryErrno(), [&]() -> int {
        *out = socket(family, SOCK_RAW, 1);
        return ErrnoOr0(*out);
    });
}

int JYLNK_bind(KWSOCKET sock, const JYLNK_SockAddr* addr)
{
    return KwGuardEntry("JYLNK_bind", KwEntryErrno(), [&]() -> int {
        return ErrnoOr0(bind(sock, &addr->sa, LengthOf(addr)));
    });
}

int JYLNK_connect(KWSOCKET sock, const JYLNK_SockAddr* addr)
{
    return KwGuardEntry("JYLNK_connect", KwEntryErrno(), [&]() -> int {
        int rc;
        do {
            rc = connect(sock, &addr->sa, LengthOf(addr));
        } while (rc < 0 && errno == EINTR);
        return ErrnoOr0(rc);
    });
}

int JYLNK_listen(KWSOCKET sock, int backlog)
{
    return KwGuardEntry("JYLNK_listen", KwEntryErrno(), [&]() -> int {
        JYLNK_SocketHook hook = listen_cb.load();
        if (hook != nullptr)
            hook(sock);
        return ErrnoOr0(listen(sock, backlog));
    });
}

int JYLNK_accept(KWSOCKET sock, KWSOCKET* out, JYLNK_SockAddr* peer)
{
    return KwGuardEntry("JYLNK_accept", KwEntryErrno(), [&]() -> int {
        *out = -1;
        int rc = JYLNK_getsockname(sock, peer);
        if (rc != 0)
            return rc;
        KWSOCKET fd;
        do {
            socklen_t len = LengthOf(peer);
            fd = accept(sock, &peer->sa, &len);
        } while (fd < 0 && errno == EINTR);
        *out = fd;
        return ErrnoOr0(fd);
    });
}

int JYLNK_close(KWSOCKET sock)
{
    return KwGuardEntry("JYLNK_close", -1, [&]() -> int {
        JYLNK_SocketHook hook = close_cb.load();
        // A hook that fails must not leave the descriptor open behind it.
        if (hook != nullptr)
            KwGuardVoidEntry("JYLNK_close", [&] { hook(sock); });
        return close(sock);
    });
}

int JYLNK_shutdown(KWSOCKET sock, int how)
{
    return KwGuardEntry("JYLNK_shutdown", KwEntryErrno(), [&]() -> int {
        return ErrnoOr0(shutdown(sock, how));
    });
}

int JYLNK_getsockname(KWSOCKET sock, JYLNK_SockAddr* addr)
{
    return KwGuardEntry("JYLNK_getsockname", KwEntryErrno(), [&]() -> int {
        socklen_t len = sizeof(JYLNK_SockAddr);
        return ErrnoOr0(getsockname(sock, &addr->sa, &len));
    });
}

int JYLNK_getpeername(KWSOCKET sock, JYLNK_SockAddr* addr)
{
    return KwGuardEntry("JYLNK_getpeername", KwEntryErrno(), [&]() -> int {
        socklen_t len = sizeof(JYLNK_SockAddr);
        return ErrnoOr0(getpeername(sock, &addr->sa, &len));
    });
}

int JYLNK_getsockopt(KWSOCKET sock, int level, int name, void* value, int* len)
{
    return KwGuardEntry("JYLNK_getsockopt", KwEntryErrno(), [&]() -> int {
        socklen_t length = static_cast<socklen_t>(*len);
        int rc = getsockopt(sock, level, name, value, &length);
        if (rc < 0)
            return errno;
        *len = static_cast<int>(length);
        return 0;
    });
}

int JYLNK_setsockopt(KWSOCKET sock, int level, int name, const void* value, int len)
{
    return KwGuardEntry("JYLNK_setsockopt", KwEntryErrno(), [&]() -> int {
        return ErrnoOr0(setsockopt(sock, level, name, value, static_cast<socklen_t>(len)));
    });
}

int JYLNK_ioctl(int fd, unsigned long request, unsigned* arg)
{
    return KwGuardEntry("JYLNK_ioctl", KwEntryErrno(), [&]() -> int {
        return ErrnoOr0(ioctl(fd, request, arg));
    });
}

int JYLNK_settcpkeepaliveoptions(KWSOCKET sock, int idle, int interval)
{
    return KwGuardEntry("JYLNK_settcpkeepaliveoptions", KwEntryErrno(), [&]() -> int {
        int rc = JYLNK_setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        if (rc != 0)
            return rc;
        return JYLNK_setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    });
}

int JYLNK_select(int nfds, fd_set* read, fd_set* write, fd_set* except, struct timeval* timeout, int* count)
{
    return KwGuardEntry("JYLNK_select", KwEntryErrno(), [&]() -> int {
        int rc;
        do {
            rc = select(nfds, read, write, except, timeout);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0)
            return errno;
        if (count != nullptr)
            *count = rc;
        return 0;
    });
}

}  // extern "C"

namespace {

// The entry handed out by the service lookups: one per thread, so that lookups on several threads
// never overwrite each other's result.
struct ServiceSlot {
    servent entry;
    char buffer[4096];
};
thread_local ServiceSlot t_service;

// The result of a lookup that found nothing: never 0, so that no caller mistakes it for success.
int NoService(int lookupResult)
{
    if (lookupResult != 0)
        return lookupResult;
    return errno != 0 ? errno : ENOENT;
}

}  // namespace

extern "C" {

int JYLNK_getservbyname(const char* name, const char* proto, struct servent** out)
{
    return KwGuardEntry("JYLNK_getservbyname", KwEntryErrno(), [&]() -> int {
        servent* found = nullptr;
        errno = 0;
        int rc = getservbyname_r(name, proto, &t_service.entry, t_service.buffer, sizeof(t_service.buffer), &found);
        *out = found;
        return found != nullptr ? 0 : NoService(rc);
    });
}

int JYLNK_getservbyport(int port, const char* proto, struct servent** out)
{
    return KwGuardEntry("JYLNK_getservbyport", KwEntryErrno(), [&]() -> int {
        servent* found = nullptr;
        errno = 0;
        int rc = getservbyport_r(port, proto, &t_service.entry, t_service.buffer, sizeof(t_service.buffer), &found);
        *out = found;
        return found != nullptr ? 0 : NoService(rc);
    });
}

int JYLNK_gethostname(char* buf, int size)
{
    return KwGuardEntry("JYLNK_gethostname", KwEntryErrno(), [&]() -> int {
        return ErrnoOr0(gethostname(buf, static_cast<size_t>(size)));
    });
}

int JYLNK_recv(KWSOCKET sock, void* buf, int size, int* received, int flags)
{
    return KwGuardEntry("JYLNK_recv", KwEntryErrno(), [&]() -> int {
        return WholeTransfer(sock, static_cast<char*>(buf), size, received, flags, false);
    });
}

int JYLNK_send(KWSOCKET sock, const void* data, int len, int* sent, int flags)
{
    return KwGuardEntry("JYLNK_send", KwEntryErrno(), [&]() -> int {
        // The buffer is only read when sending.
        return WholeTransfer(sock, static_cast<char*>(const_cast<void*>(data)), len, sent, flags, true);
    });
}

int JYLNK_recvwithtimeout(KWSOCKET sock, void* buf, int size, int* received, int seconds, int* timedOut, int flags)
{
    return KwGuardEntry("JYLNK_recvwithtimeout", KwEntryErrno(), [&]() -> int {
        return TimedTransfer(sock, static_cast<char*>(buf), size, received, seconds, timedOut, flags, false);
    });
}

int JYLNK_sendwithtimeout(KWSOCKET sock, const void* data, int len, int* sent, int seconds, int* timedOut,
                          int flags)
{
    return KwGuardEntry("JYLNK_sendwithtimeout", KwEntryErrno(), [&]() -> int {
        // The buffer is only read when sending.
        return TimedTransfer(sock, static_cast<char*>(const_cast<void*>(data)), len, sent, seconds, timedOut, flags,
                             true);
    });
}

int JYLNK_sendtoicmpsocket(KWSOCKET sock, const JYLNK_SockAddr* addr, const void* data, int len, int* sent,
                           int flags, int seconds, int* timedOut)
{
    return KwGuardEntry("JYLNK_sendtoicmpsocket", KwEntryErrno(), [&]() -> int {
        *timedOut = 0;
        *sent = 0;
        bool stop = false;
        int rc = WaitForDatagram(sock, true, seconds, timedOut, &stop);
        if (stop)
            return rc;
        ssize_t r = sendto(sock, data, len, flags, &addr->sa, LengthOf(addr));
        if (r < 0)
            return errno;
        *sent = static_cast<int>(r);
        return 0;
    });
}

int JYLNK_recvfromicmpsocket(KWSOCKET sock, JYLNK_SockAddr* addr, void* buf, int size, int* received, int flags,
                             int seconds, int* timedOut)
{
    return KwGuardEntry("JYLNK_recvfromicmpsocket", KwEntryErrno(), [&]() -> int {
        *timedOut = 0;
        *received = 0;
        bool stop = false;
        int rc = WaitForDatagram(sock, false, seconds, timedOut, &stop);
        if (stop)
            return rc;
        socklen_t len = LengthOf(addr);
        ssize_t r = recvfrom(sock, buf, size, flags, &addr->sa, &len);
        if (r < 0)
            return errno;
        *received = static_cast<int>(r);
        return 0;
    });
}

int JYLNK_ip2str(const JYLNK_SockAddr* addr, char* buf, int size)
{
    return KwGuardEntry("JYLNK_ip2str", EAI_FAIL, [&]() -> int {
        return getnameinfo(&addr->sa, LengthOf(addr), buf, static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
    });
}

int JYLNK_str2ip(const char* text, JYLNK_SockAddr* out)
{
    return KwGuardEntry("JYLNK_str2ip", EAI_FAIL, [&]() -> int {
        int rc = ParseNumeric(text, out);
        if (rc != 0 && rc != EAI_FAMILY)
            return rc;
        if (IsCollisionAddress(out))
            return -2;
        return rc;
    });
}

int JYLNK_ip2name(const JYLNK_SockAddr* addr, char* buf, int size)
{
    return KwGuardEntry("JYLNK_ip2name", KwEntryErrno(), [&]() -> int {
        if (size > 0)
            buf[0] = '\0';
        errno = 0;
        int rc = getnameinfo(&addr->sa, LengthOf(addr), buf, static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD);
        if (rc == 0)
            return 0;
        // The errno the lookup left; when it left none the resolver's own code, so that a failed
        // lookup never reads as success.
        return errno != 0 ? errno : rc;
    });
}

int JYLNK_name2ip(const char* name, JYLNK_HostEntry* entry, int family)
{
    return KwGuardEntry("JYLNK_name2ip", EAI_FAIL, [&]() -> int {
        addrinfo* results = nullptr;
        int rc = JYLNK_ResolveStream(name, AI_CANONNAME, family != 0 ? family : JYLNK_GetFamilyPreference(), &results);
        if (rc != 0)
            return rc;

        int wanted = 0;
        for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
            if (r->ai_family == AF_INET || r->ai_family == AF_INET6)
                ++wanted;
        }
        // One slot at least, so that an empty result is not taken for a failed allocation.
        JYLNK_SockAddr* addrs = static_cast<JYLNK_SockAddr*>(calloc(wanted > 0 ? wanted : 1, sizeof(JYLNK_SockAddr)));
        if (addrs == nullptr) {
            freeaddrinfo(results);
            return ENOMEM;
        }

        int copied = 0;
        for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
            if (!JYLNK_TakeResolverResult(r, &addrs[copied]))
                continue;
            if (r->ai_family == AF_INET && IsCollisionAddress(&addrs[copied])) {
                // The array is released here: the caller is told not to use the entry.
                free(addrs);
                freeaddrinfo(results);
                entry->count = 0;
                entry->addrs = nullptr;
                return -2;
            }
            ++copied;
        }
        freeaddrinfo(results);
        entry->count = copied;
        entry->addrs = addrs;
        return 0;
    });
}

void JYLNK_freehostent(JYLNK_HostEntry* entry)
{
    KwGuardVoidEntry("JYLNK_freehostent", [&] {
        entry->count = 0;
        if (entry->addrs != nullptr)
            free(entry->addrs);
        entry->addrs = nullptr;
    });
}

int JYLNK_addrequal(const JYLNK_SockAddr* a, const JYLNK_SockAddr* b, int bits, int withPort)
{
    return KwGuardEntry("JYLNK_addrequal", 0, [&]() -> int {
        if (a == b)
            return 1;
        if (a == nullptr || b == nullptr)
            return 0;
        if (a->sa.sa_family != b->sa.sa_family)
            return 0;
        if (withPort != 0 && a->sin.sin_port != b->sin.sin_port)
            return 0;
        const unsigned char* pa;
        const unsigned char* pb;
        int width;
        if (a->sa.sa_family == AF_INET) {
            pa = reinterpret_cast<const unsigned char*>(&a->sin.sin_addr);
            pb = reinterpret_cast<const unsigned char*>(&b->sin.sin_addr);
            width = 32;
        } else {
            pa = reinterpret_cast<const unsigned char*>(&a->sin6.sin6_addr);
            pb = reinterpret_cast<const unsigned char*>(&b->sin6.sin6_addr);
            width = 128;
        }
        // A prefix length below 1 compares whole addresses, as 0 does.
        if (bits <= 0 || bits >= width)
            return memcmp(pa, pb, width / 8) == 0 ? 1 : 0;
        int whole = bits / 8;
        if (memcmp(pa, pb, whole) != 0)
            return 0;
        int rest = bits % 8;
        if (rest != 0) {
            unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
            if ((pa[whole] & mask) != (pb[whole] & mask))
                return 0;
        }
        return 1;
    });
}

void JYLNK_setport(JYLNK_SockAddr* addr, int port)
{
    KwGuardVoidEntry("JYLNK_setport", [&] {
        addr->sin.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    });
}

int JYLNK_getport(const JYLNK_SockAddr* addr)
{
    return KwGuardEntry("JYLNK_getport", 0, [&]() -> int {
        return ntohs(addr->sin.sin_port);
    });
}

}  // extern "C"

/*
 * Loops recv and send until a whole buffer has moved, and waits for readability with ppoll against
 * a monotonic deadline before asking the kernel how many bytes are queued; a table maps socket
 * errno values to their names.
 */
#include "base/KwSocket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

std::atomic<bool> s_socketsInitialised{false};

// Microseconds of the monotonic clock, so a wall-clock change does not stretch or cut a wait.
int64_t MonotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

const KwSocketErrorMessage socketErrorMessages[43] = {
    {EINTR, "EINTR"},
    {EBADF, "EBADF"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {EINVAL, "EINVAL"},
    {EMFILE, "EMFILE"},
    {EWOULDBLOCK, "EWOULDBLOCK"},
    {EINPROGRESS, "EINPROGRESS"},
    {EALREADY, "EALREADY"},
    {ENOTSOCK, "ENOTSOCK"},
    {EDESTADDRREQ, "EDESTADDRREQ"},
    {EMSGSIZE, "EMSGSIZE"},
    {EPROTOTYPE, "EPROTOTYPE"},
    {ENOPROTOOPT, "ENOPROTOOPT"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT"},
    {EOPNOTSUPP, "EOPNOTSUPP"},
    {EPFNOSUPPORT, "EPFNOSUPPORT"},
    {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {EADDRINUSE, "EADDRINUSE"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
    {ENETDOWN, "ENETDOWN"},
    {ENETUNREACH, "ENETUNREACH"},
    {ENETRESET, "ENETRESET"},
    {ECONNABORTED, "ECONNABORTED"},
    {ECONNRESET, "ECONNRESET"},
    {ENOBUFS, "ENOBUFS"},
    {EISCONN, "EISCONN"},
    {ENOTCONN, "ENOTCONN"},
    {ESHUTDOWN, "ESHUTDOWN"},
    {ETOOMANYREFS, "ETOOMANYREFS"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {ECONNREFUSED, "ECONNREFUSED"},
    {ELOOP, "ELOOP"},
    {ENAMETOOLONG, "ENAMETOOLONG"},
    {EHOSTDOWN, "EHOSTDOWN"},
    {EHOSTUNREACH, "EHOSTUNREACH"},
    {ENOTEMPTY, "ENOTEMPTY"},
    {EUSERS, "EUSERS"},
    {EDQUOT, "EDQUOT"},
    {ESTALE, "ESTALE"},
    {EREMOTE, "EREMOTE"},
    {0, nullptr},
};

const char* kwSock_getSocketErrorText(int value)
{
    // Stops at the row with a null name, so value 0 gets null; the first matching row wins.
    for (const KwSocketErrorMessage* row = socketErrorMessages; row->name != nullptr; ++row) {
        if (row->value == value)
            return row->name;
    }
    return nullptr;
}

bool KwSocket::initSockets()
{
    s_socketsInitialised.store(true);
    return true;
}

int KwSocket::receiveBytes(int fd, unsigned char* buffer, unsigned long size, int flags)
{
    if (fd <= 0 || buffer == nullptr || size == 0)
        return 1;
    unsigned long remaining = size;
    while (remaining > 0) {
        // recv may return fewer bytes than asked; the loop moves on by what arrived, e.g. size 10
        // read as 4 then 6.
        ssize_t got = recv(fd, buffer, remaining, flags);
        // Bytes already read stay in the buffer, but the result is still 2.
        if (got == 0)
            return 2;
        if (got < 0)
            return 3;
        // Peeked bytes stay queued, so a second recv would see the same bytes again.
        if (flags & MSG_PEEK)
            break;
        buffer += got;
        remaining -= static_cast<unsigned long>(got);
    }
    return 0;
}

int KwSocket::sendBytes(int fd, const unsigned char* data, long length)
{
    if (fd <= 0 || data == nullptr || length <= 0)
        return 1;
    unsigned long remaining = static_cast<unsigned long>(length);
    while (remaining > 0) {
        // send may take only part of the data; the rest is sent from where it stopped.
        ssize_t sent = send(fd, data, remaining, 0);
        if (sent < 0)
            return 3;
        data += sent;
        remaining -= static_cast<unsigned long>(sent);
    }
    return 0;
}

int KwSocket::waitingBytes(int fd, unsigned long* count, int seconds, int microseconds)
{
    if (fd <= 0 || count == nullptr)
        return 1;
    *count = 0;
    if (seconds < 0 || microseconds < 0) {
        errno = EINVAL;
        return 3;
    }
    // poll takes any descriptor value, where a select set holds only the first 1,024.
    int64_t deadline = MonotonicUs() + static_cast<int64_t>(seconds) * 1000000 + microseconds;
    pollfd readable{fd, POLLIN, 0};
    for (;;) {
        int64_t left = deadline - MonotonicUs();
        // A passed deadline becomes a zero wait, so the last round only checks without blocking.
        if (left < 0)
            left = 0;
        timespec timeout{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000 * 1000)};
        int ready = ppoll(&readable, 1, &timeout, nullptr);
        if (ready == 0)
            return 0;
        if (ready > 0)
            break;
        if (errno != EINTR)
            return 3;
    }
    // ppoll counts a descriptor that is not open as ready and flags it POLLNVAL.
    if (readable.revents & POLLNVAL) {
        errno = EBADF;
        return 3;
    }
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0)
        return 3;
    *count = static_cast<unsigned long>(queued);
    return queued == 0 ? 2 : 0;
}

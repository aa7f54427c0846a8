#pragma once
// The wire between a fake data server process and its users (the pass-through seam, the test's
// administration, the fake socket driver): one request and one reply per round trip over a UNIX
// socket.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kwtest {
namespace wire {

enum Kind : uint32_t {
    kCommand = 0,
    kInject,
    kNoChannel,
    kShortPages,
    kDriverVersion,
    kAddService,
    kLunStatus,
    kQueueStatus,
    kLink,
    kStored,
    kHostName,
    kChannels,
    kKeepAlives,
    kCommands,
    kOmitHostPage,
    kHostNameLength,
    kReads,
    kWritten,
    // The socket driver's side (FakeSockDriver): a node's shared memory, handed over with the
    // reply; the next waiting connection; the peer's host name of a node; the service table
    // (a: 0 register, 1 remove, 2 list); the kernel-to-user nodes holding bytes; a scripted entry
    // of the data map; moving queued client messages into mapped queues.
    kSockOpen,
    kSockAccept,
    kSockPeerName,
    kSockService,
    kSockWithData,
    kSetMapEntry,
    kSockFlush,
    // An entry of the service block (38) written as given; the block then shows only such entries.
    kServiceEntry,
};

inline bool WriteAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool ReadAll(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A request: its kind, three numbers, the CDB (commands only), whether data goes to the device,
// the data length, then the data (to the device) or the text (admin).
struct Request {
    uint32_t kind;
    int32_t a, b, c;
    unsigned char cdb[16];
    uint32_t cdbLength;
    uint32_t toDevice;
    uint32_t length;
};

// A reply: the errno of the command (0 for success), the bytes that follow.
struct Reply {
    int32_t error;
    uint32_t length;
};

inline bool SendBlock(int fd, const void* head, size_t headSize, const std::vector<unsigned char>& body)
{
    return WriteAll(fd, head, headSize) && (body.empty() || WriteAll(fd, body.data(), body.size()));
}

inline int Connect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One round trip: the request with its data out, the reply with its data back. False when the
// server cannot be reached.
inline bool Exchange(int fd, const Request& request, const std::vector<unsigned char>& out, Reply& reply,
              std::vector<unsigned char>& in)
{
    if (!SendBlock(fd, &request, sizeof(request), out) || !ReadAll(fd, &reply, sizeof(reply)))
        return false;
    in.assign(reply.length, 0);
    return reply.length == 0 || ReadAll(fd, in.data(), in.size());
}


// A reply that carries descriptor with it (SCM_RIGHTS); the descriptor stays open here.
inline bool SendWithDescriptor(int fd, const Reply& reply, int descriptor)
{
    iovec part = {const_cast<Reply*>(&reply), sizeof(reply)};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &message, 0);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof(reply));
}

// The reply of a request answered with SendWithDescriptor, or a plain one (the descriptor -1).
inline bool ReceiveWithDescriptor(int fd, Reply& reply, int& descriptor)
{
    descriptor = -1;
    iovec part = {&reply, sizeof(reply)};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(reply)))
        return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
    }
    return true;
}

}  // namespace wire
}  // namespace kwtest

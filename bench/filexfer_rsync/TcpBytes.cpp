// Payload bytes a TCP connection carried, from the kernel's connection statistics. Kept apart:
// the kernel's TCP header and the C library's cannot be included together.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

uint64_t TcpBytesReceived(int fd)
{
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_bytes_received;
}

#pragma once
// A loopback echo listener and a round trip through a connected socket, for the tests whose
// connections end at a target of their own (directly or relayed by the tunnel-daemon test peer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"

// Longest wait of a test for something that only guards against a hang, in milliseconds.
const int kHangGuardMs = 120000;

// A loopback listener that echoes every connection back until its end, one connection at a time,
// and remembers the peer address of each. A negative backlog only binds the port, so connects to
// it are refused.
class EchoListener {
public:
    explicit EchoListener(int family = AF_INET, const char* address = nullptr, int backlog = 8)
    {
        fd = socket(family, SOCK_STREAM, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, address ? address : "127.0.0.1", &in->sin_addr);
            length = sizeof *in;
        } else {
            sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
        ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
             (backlog < 0 || listen(fd, backlog) == 0) &&
             getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        if (ok && backlog >= 0)
            thread = std::thread([this] { serve(); });
    }
    ~EchoListener()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }
    // The peer addresses of the connections accepted so far.
    std::vector<std::string> peers()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return accepted;
    }

    int fd = -1;
    int port = 0;
    bool ok = false;

private:
    void serve()
    {
        while (!stop) {
            pollfd listening = {fd, POLLIN, 0};
            if (poll(&listening, 1, 100) <= 0)
                continue;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const int connection = accept(fd, reinterpret_cast<sockaddr*>(&from), &length);
            if (connection < 0)
                continue;
            char text[INET6_ADDRSTRLEN] = "";
            if (from.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
            else
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
            {
                std::lock_guard<std::mutex> guard(mutex);
                accepted.push_back(text);
            }
            echo(connection);
            close(connection);
        }
    }
    void echo(int connection)
    {
        char bytes[8192];
        while (!stop) {
            pollfd readable = {connection, POLLIN, 0};
            const int ready = poll(&readable, 1, 100);
            if (ready == 0)
                continue;
            const ssize_t got = ready > 0 ? recv(connection, bytes, sizeof bytes, 0) : -1;
            if (got <= 0)
                return;
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t n = send(connection, bytes + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += n;
            }
        }
    }

    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> accepted;
};

// Writes data on fd from a thread of its own and reads until the end of the stream, at most
// kHangGuardMs between two reads; the writer half-closes when done.
inline std::string RoundTrip(int fd, const std::string& data)
{
    std::thread writer([fd, &data] {
        try {
            KwFwUtils::writeAll(fd, data.data(), static_cast<int>(data.size()));
        } catch (const KwFwError&) {
            // The reader gave up and shut the socket down; what arrived tells the test.
        }
        shutdown(fd, SHUT_WR);
    });
    std::string echoed;
    char bytes[8192];
    for (;;) {
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, kHangGuardMs) <= 0)
            break;
        const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0)
            break;
        echoed.append(bytes, static_cast<size_t>(got));
    }
    // A writer still blocked in a send must not keep the join waiting.
    shutdown(fd, SHUT_RDWR);
    writer.join();
    return echoed;
}

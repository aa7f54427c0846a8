#pragma once
// The local communications service as the tests need it, built from our own server side: it
// listens on 127.0.0.1 at a port of the system's choice, and for every connection accepts the
// channel (offering the built-in authority too), authenticates it, reads one request map,
// records it, and answers a "get_certs" request with the fixture answer. Fault switches: accept
// and stay silent, or close right after the handshake. It runs on a thread of its own and stops
// with the object. A test that forks a child of its own first makes it with Start::later and
// starts the thread after the fork (ServeNow), so that no thread of it runs beside the fork: the
// child's connection waits in the listener's queue until then.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "certs/KwClntCertIO.h"

namespace kwdtest {

using Map = std::map<std::string, std::string>;

class KwdPeer {
public:
    enum class Fault { none, silent, closeAfterHandshake };

    enum class Start { now, later };

    explicit KwdPeer(Map answer = {}, Fault fault = Fault::none, Start start = Start::now)
        : m_answer(std::move(answer)), m_fault(fault)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_listener, 8);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        EXPECT_EQ(0, pipe(m_stop));
        if (start == Start::now)
            ServeNow();
    }
    ~KwdPeer()
    {
        char byte = 0;
        EXPECT_EQ(1, write(m_stop[1], &byte, 1));
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_listener, m_stop[0], m_stop[1]})
            close(fd);
        for (int fd : m_held)
            close(fd);
    }
    KwdPeer(const KwdPeer&) = delete;
    KwdPeer& operator=(const KwdPeer&) = delete;

    // Starts serving, for a peer made with Start::later.
    void ServeNow()
    {
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Serve(); });
    }

    int Port() const { return m_port; }
    // The request maps received so far.
    std::vector<Map> Requests()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_requests;
    }

private:
    void Serve()
    {
        for (;;) {
            pollfd entries[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            poll(entries, 2, -1);
            if (entries[1].revents != 0)
                return;
            int fd = accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            if (m_fault == Fault::silent) {
                m_held.push_back(fd);
                continue;
            }
            Handle(fd);
            close(fd);
        }
    }

    void Handle(int fd)
    {
        CJySocket socket;
        socket.AttachConnectedSocket(fd);
        CCCSocket* channel = nullptr;
        if (cccInitSocket(socket, true, &channel).IsError())
            return;
        cccAcceptBuiltIn(channel);
        if (!cccAuthSocket(channel, nullptr, nullptr, 20).IsError() && m_fault == Fault::none) {
            Map request;
            if (!cccRecvMap(channel, &request, 20).IsError()) {
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    m_requests.push_back(request);
                }
                if (request.count("get_certs") != 0)
                    cccSendMap(channel, m_answer, 20);
            }
        }
        cccDestroySocket(channel);
    }

    Map m_answer;
    Fault m_fault;
    int m_listener = -1;
    int m_port = 0;
    int m_stop[2] = {-1, -1};
    std::vector<int> m_held;
    std::mutex m_mutex;
    std::vector<Map> m_requests;
    std::thread m_thread;
};

}  // namespace kwdtest

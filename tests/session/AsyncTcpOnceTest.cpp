// Sessions connected asynchronously to raw loopback peers and driven by the test driver, with the
// TCP back-end the session makes for its connect (no driver-made back-end): each posted message
// reaches the wire exactly once, the answer is read by the driver alone, and a peer that does not
// read holds up none of the driver's other sessions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/async/AsyncDriver.h"
#include "messages/NNMessageBase.h"
#include "session/SessionPairFixture.h"

namespace async_tcp_once_test {

using asyncdriver::AsyncDriver;
using asyncdriver::Completion;

// Every wait only guards against a hang.
constexpr int kGuard = asyncdriver::kDriverBound;

// One frame as the peer read it off the wire.
struct WireFrame {
    uint32_t type = 0;
    uint32_t flags = 0;
    std::string body;
};

std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

// A raw peer on loopback. It accepts one connection and reads whole frames (the six big-endian
// header words, then the body the header announces) until the other side closes; after a
// connection request it writes answer, when one is given. A closed peer reads nothing until it
// is opened. A small receive buffer keeps what the kernel takes in for it small.
class FramePeer {
public:
    FramePeer(std::string answer, bool open, int receiveBuffer = 0) : m_answer(std::move(answer)), m_open(open)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(m_listener, 0);
        if (receiveBuffer != 0) {
            EXPECT_EQ(0, setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, listen(m_listener, 1));
        socklen_t length = sizeof address;
        EXPECT_EQ(0, getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length));
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~FramePeer()
    {
        Open();
        if (m_thread.joinable())
            m_thread.join();
        close(m_listener);
    }
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    CSessionPort Port() const { return CSessionPort(m_port, 0); }
    // From now on the peer reads.
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Waits for the other side to close, then gives the frames read and what went wrong ("" when
    // the connection ended between two frames).
    std::vector<WireFrame> Finish(std::string& error)
    {
        if (m_thread.joinable())
            m_thread.join();
        error = m_error;
        return m_frames;
    }

private:
    // Reads count bytes; false at the end of the connection or on a failure (m_error says which,
    // empty for an end right where a frame would start).
    bool Read(int fd, char* into, size_t count, bool frameStart)
    {
        size_t done = 0;
        while (done < count) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, kGuard * 1000) != 1) {
                m_error = "nothing arrived";
                return false;
            }
            const ssize_t got = recv(fd, into + done, count - done, 0);
            if (got == 0) {
                if (!frameStart || done != 0)
                    m_error = "the connection ended inside a frame";
                return false;
            }
            if (got < 0) {
                m_error = std::string("recv: ") + strerror(errno);
                return false;
            }
            done += static_cast<size_t>(got);
        }
        return true;
    }

    void Run()
    {
        pollfd waiting{m_listener, POLLIN, 0};
        if (poll(&waiting, 1, kGuard * 1000) != 1) {
            m_error = "no connection came";
            return;
        }
        const int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0) {
            m_error = "accept failed";
            return;
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_open; });
        }
        for (;;) {
            uint32_t words[6];
            if (!Read(fd, reinterpret_cast<char*>(words), sizeof words, true))
                break;
            WireFrame frame;
            frame.type = ntohl(words[1]);
            frame.flags = ntohl(words[5]);
            frame.body.resize(ntohl(words[4]));
            if (!frame.body.empty() && !Read(fd, &frame.body[0], frame.body.size(), false))
                break;
            m_frames.push_back(frame);
            if (frame.type == KWS_PM_CONNECTION_REQ && !m_answer.empty() &&
                send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m_answer.size())) {
                m_error = "the answer could not be written";
                break;
            }
        }
        close(fd);
    }

    std::string m_answer;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open;
    std::vector<WireFrame> m_frames;
    std::string m_error;
    std::thread m_thread;
};

class AsyncTcpOnceTest : public kwtest::SessionPairFixture {
protected:
    // What a session's handler does with a completion; it returns the error of the step it ran.
    typedef std::function<CJyError(CKwNetwork&, Completion&)> Handler;

    void SetUp() override
    {
        SessionPairFixture::SetUp();
        // Straight to the peer, never through a tunnel daemon.
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        m_driver.reset(new AsyncDriver([this](Completion& completion) { Route(completion); }));
        ASSERT_FALSE(m_driver->Start().IsError());
    }
    void TearDown() override
    {
        EndClients();
        for (auto& named : m_clients)
            named.second->m_ioContext = nullptr;
        m_clients.clear();
        m_driver.reset();
        SessionPairFixture::TearDown();
    }

    // A session driven by the driver, aimed at port on loopback as the attach leaves it, whose
    // completions go to handler.
    CKwNetwork& Client(const std::string& name, const CSessionPort& port, Handler handler)
    {
        std::unique_ptr<CKwNetwork> client(new CKwNetwork());
        client->m_state = CKwNetwork::AUTHENTICATING;
        client->m_remotePort = port;
        client->m_hostNamePort = CSessionPort(0, 0);
        client->m_patched->connectHost = "127.0.0.1";
        client->m_bypassFirewall = true;
        m_driver->Attach(*client, -1);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_names[client.get()] = name;
        m_handlers[client.get()] = std::move(handler);
        m_clients[name] = std::move(client);
        return *m_clients[name];
    }
    // Starts the session's connect; its back-end is the one the session itself makes.
    void Connect(CKwNetwork& client)
    {
        CJyError error = client.GetConnectionAsync(kGuard, &AsyncDriver::ConnectDone, m_driver->ConnectData(client));
        ASSERT_FALSE(error.IsError()) << error.AsString();
    }
    // Ends the driver, then every session's connection: the peers see the end. Again is harmless.
    void EndClients()
    {
        if (m_driver)
            m_driver->Stop();
        for (auto& named : m_clients)
            if (named.second->m_backend != nullptr)
                (void)named.second->m_backend->Disconnect();
    }

    // Waits (bounded) until the session named name has the event.
    bool WaitFor(const std::string& name, const std::string& event)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(kGuard), [&] { return HasLocked(name, event); });
    }
    bool Has(const std::string& name, const std::string& event)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return HasLocked(name, event);
    }
    std::vector<std::string> Events(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events[name];
    }

    // The name of a completed transfer: "sent <type>" or "received <type>" (hexadecimal), with
    // what went wrong.
    static std::string Describe(const Completion& completion)
    {
        if (completion.connect)
            return completion.connected ? "connected" : "connect failed: " + completion.connectError.text;
        std::string text = (completion.send ? "sent " : "received ") + Hex(static_cast<uint32_t>(completion.messageType));
        if (completion.timedOut)
            text += " timed out";
        if (completion.error.IsError())
            text += " failed: " + completion.error.AsString();
        return text;
    }

    // Ends the clients when a test's locals go, before its peers (declared earlier) wait for
    // their connection's end and before the data a handler uses is gone.
    struct Ending {
        AsyncTcpOnceTest* test;
        ~Ending() { test->EndClients(); }
    };

    std::unique_ptr<AsyncDriver> m_driver;

private:
    bool HasLocked(const std::string& name, const std::string& event)
    {
        for (const std::string& seen : m_events[name])
            if (seen == event)
                return true;
        return false;
    }

    // On the driver's thread: the handler's step, then the event, then what the router owns.
    void Route(Completion& completion)
    {
        Handler handler;
        std::string name;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            name = m_names[completion.session];
            handler = m_handlers[completion.session];
        }
        const std::string event = Describe(completion);
        CJyError step;
        if (handler && !completion.error.IsError() && !completion.timedOut)
            step = handler(*completion.session, completion);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_events[name].push_back(event);
            if (step.IsError())
                m_events[name].push_back("step failed: " + step.AsString());
            m_changed.notify_all();
        }
        if (completion.body != nullptr) {
            (void)completion.session->FreeReceivedMessage(static_cast<uint32_t>(completion.messageType),
                                                          completion.body);
            delete completion.body;
        }
        delete completion.message;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<CKwNetwork*, std::string> m_names;
    std::map<CKwNetwork*, Handler> m_handlers;
    std::map<std::string, std::vector<std::string>> m_events;
    std::map<std::string, std::unique_ptr<CKwNetwork>> m_clients;
};

TEST_F(AsyncTcpOnceTest, EachPostedMessageGoesOutOnceAndTheDriverAloneReadsTheAnswer)
{
    FramePeer peer(HeaderBytes(KWS_PM_CONNECTION_RSP, KWS_HDR_CONTROL, 0), true);
    Ending ending{this};
    // The connecting side's handshake, each step posted from the driver's thread.
    CKwNetwork& client = Client("client", peer.Port(), [](CKwNetwork& session, Completion& completion) {
        if (completion.connect)
            return completion.connected ? session.InitiateConnectionRequestAsync(kGuard) : CJyError();
        if (completion.send && completion.messageType == KWS_PM_CONNECTION_REQ)
            return session.HandleOutGoingConnectionRequest(kGuard);
        if (!completion.send && completion.messageType == KWS_PM_CONNECTION_RSP)
            return session.HandleIncomingConnectionResponse(completion.header, kGuard);
        return CJyError();
    });
    Connect(client);
    const std::string done = "sent " + Hex(KWS_PM_PROCESSINFO);
    ASSERT_TRUE(WaitFor("client", done)) << testing::PrintToString(Events("client"));
    EXPECT_EQ(Events("client"), (std::vector<std::string>{"connected", "sent " + Hex(KWS_PM_CONNECTION_REQ),
                                                          "received " + Hex(KWS_PM_CONNECTION_RSP), done}));

    EndClients();
    std::string error;
    std::vector<WireFrame> frames = peer.Finish(error);
    EXPECT_EQ(error, "");
    std::vector<std::string> types;
    for (const WireFrame& frame : frames)
        types.push_back(Hex(frame.type));
    EXPECT_EQ(types, (std::vector<std::string>{Hex(KWS_PM_CONNECTION_REQ), Hex(KWS_PM_PROCESSINFO)}));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].body.size(), sizeof(kwsConnect));
}

TEST_F(AsyncTcpOnceTest, APeerThatDoesNotReadHoldsUpNoOtherSessionOfTheDriver)
{
    // Far more than the kernel buffers of a small send buffer and a peer that takes in little.
    std::string data(8u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    FramePeer slow("", false, 4096);
    FramePeer other("", true);
    Ending ending{this};

    CKwNetwork& slowClient = Client("a", slow.Port(), [&data](CKwNetwork& session, Completion& completion) {
        if (!completion.connect || !completion.connected)
            return CJyError();
        // An attached session sends a large raw body: uncompressed, so every byte stays on the wire.
        CSessionConnectionSocket* tcp = dynamic_cast<CSessionConnectionSocket*>(session.m_backend);
        if (tcp == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "no TCP back-end");
        int small = 4096;
        (void)setsockopt(tcp->GetConnectedSocket().GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        session.m_state = CKwNetwork::ATTACHED;
        session.m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
        session.m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
        session.m_compressionEnabled = false;
        kwsDatabuf_v2 body;
        body.setExternalBuffer(&data[0], static_cast<uint32_t>(data.size()));
        return session.SendXDRMessageAsync(KWS_PM_FILEXFER_DATA_REQ, &body, static_cast<int>(KWS_HDR_RAW), kGuard);
    });
    CKwNetwork& otherClient = Client("b", other.Port(), [](CKwNetwork& session, Completion& completion) {
        if (completion.connect && completion.connected)
            return session.InitiateConnectionRequestAsync(kGuard);
        return CJyError();
    });

    // a's large message is posted from the driver's thread; the post returns without the peer.
    Connect(slowClient);
    const bool posted = WaitFor("a", "connected");
    if (!posted)
        slow.Open();
    ASSERT_TRUE(posted) << "the driver's thread is held by a send to a peer that does not read: "
                        << testing::PrintToString(Events("a"));
    EXPECT_EQ(Events("a"), std::vector<std::string>{"connected"});

    // b's connect and request go through while a's peer still reads nothing.
    Connect(otherClient);
    const std::string requestSent = "sent " + Hex(KWS_PM_CONNECTION_REQ);
    const bool bWent = WaitFor("b", requestSent);
    const bool aStillPending = Events("a").size() == 1;
    slow.Open();
    EXPECT_TRUE(bWent) << testing::PrintToString(Events("b"));
    EXPECT_TRUE(aStillPending) << testing::PrintToString(Events("a"));

    // Once the peer reads, a's message completes, and it went out once, whole.
    const std::string dataSent = "sent " + Hex(KWS_PM_FILEXFER_DATA_REQ);
    ASSERT_TRUE(WaitFor("a", dataSent)) << testing::PrintToString(Events("a"));
    EndClients();
    std::string error;
    std::vector<WireFrame> frames = slow.Finish(error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, KWS_PM_FILEXFER_DATA_REQ);
    EXPECT_NE(frames[0].flags & KWS_HDR_RAW, 0u);
    EXPECT_TRUE(frames[0].body == data) << "a body of " << frames[0].body.size() << " bytes";
    frames = other.Finish(error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, KWS_PM_CONNECTION_REQ);
}

}  // namespace async_tcp_once_test

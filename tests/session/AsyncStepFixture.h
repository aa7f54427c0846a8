#pragma once
// The world of the asynchronous step tests: the attach world of the authentication tests, the
// asynchronous driver with the step router, asynchronous clients whose connect the driver
// completes, asynchronous servers accepted from a loopback listener, and the decoding of what a
// step posted (the block in the context) without moving it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/async/AsyncDriver.h"
#include "drivers/async/StepRouter.h"
#include "session/AuthFixture.h"
#include "session/CSessionConnectionAsyncSocket.h"
#include "session/KwnSocketCreator.h"

namespace asynctest {

using asyncdriver::AsyncDriver;
using asyncdriver::StepRouter;
using authtest::kHangGuard;

using authtest::Contains;

// The router's events of a session, one a line, for a failure message.
inline std::string Describe(const std::vector<StepRouter::Event>& events)
{
    std::string text;
    for (const StepRouter::Event& event : events)
        text += event.name + (event.failed ? " FAILED: " + event.error : "") + "\n";
    return text;
}
// The first event named name; null when there is none.
inline const StepRouter::Event* Find(const std::vector<StepRouter::Event>& events, const std::string& name)
{
    for (const StepRouter::Event& event : events)
        if (event.name == name)
            return &event;
    return nullptr;
}

// Whether an event is named name.
inline bool HasEvent(const std::vector<StepRouter::Event>& events, const std::string& name)
{
    return Find(events, name) != nullptr;
}

// The id of the last event session recorded.
inline uint32_t LastEvent(CKwNetwork& session)
{
    EvMessageContainer last;
    (void)session.GetLastEvMsgContainer(last);
    return last.messageId;
}
// The id a session reports after recording id with two text arguments.
inline uint32_t Recorded(uint32_t id)
{
    KwLastMsgContainer container;
    container.SetLastEvMsgContainer(id, "ss", "", "host");
    return container.eventMessageId;
}

// A message as a step posted it: its header and the decoded body or typed message.
struct PostedMessage {
    kwsHostProtocolHeader header{};
    std::unique_ptr<kwsDatabuf_v2> body;
    std::unique_ptr<NNMessageBase> message;
    CJyError error;
};

class AsyncStepTest : public authtest::AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        m_driver.reset(new AsyncDriver(m_router.AsRouter()));
        Current() = m_driver.get();
    }
    void TearDown() override
    {
        m_driver->Stop();
        // The contexts go with the driver: no session may reach them afterwards.
        for (std::unique_ptr<CKwNetwork>& session : m_sessions)
            session->m_ioContext = nullptr;
        m_sessions.clear();
        m_driver.reset();
        Current() = nullptr;
        CKwNetwork::SetTlsAuthRunForTest(nullptr);
        if (m_listener != -1)
            close(m_listener);
        AuthTest::TearDown();
    }

    void Drive() { ASSERT_FALSE(m_driver->Start().IsError()); }

    // A client in INIT driven by the driver, to be attached to port on loopback; Connect starts
    // the attach.
    CKwNetwork& AsyncClient(const CSessionPort& port, StepRouter::Script script = StepRouter::Script())
    {
        std::unique_ptr<CKwNetwork> client(new CKwNetwork());
        client->m_bypassFirewall = true;
        m_driver->Attach(*client, -1);
        m_router.Add(*client, script);
        m_aims.push_back(Aim{client.get(), port});
        m_sessions.push_back(std::move(client));
        return *m_sessions.back();
    }
    // A client session aimed at port on loopback, directly, as the attach leaves it before its
    // connect.
    static void AimAt(CKwNetwork& client, const CSessionPort& port)
    {
        client.m_state = CKwNetwork::AUTHENTICATING;
        client.m_remotePort = port;
        client.m_hostNamePort = CSessionPort(0, 0);
        client.m_patched->connectHost = "127.0.0.1";
        client.m_bypassFirewall = true;
    }
    // A client script that takes challenge and response over TCP: every peer of ours asks for TLS
    // in its headers, so the port's kind is made the SCSI transport's once the peer's process
    // information has arrived (the choice is made right after).
    static StepRouter::Script ChallengeScript()
    {
        StepRouter::Script script;
        script.before = [](CKwNetwork& session, const asyncdriver::Completion& completion) {
            if (completion.messageType == KWS_PM_PROCESSINFO && !completion.send)
                session.m_remotePort.type = CSessionPort::SESS_ZELK;
        };
        return script;
    }
    // Starts the attach through the driver's attach entry, to the mangled loopback host of client
    // "server1" (with the daemon's port when given). The back-end the start makes is the
    // driver's (only while the call runs: the peers' and the blocking sessions' back-ends stay
    // plain ones).
    CJyError StartAttach(CKwNetwork& client, int daemonPort = 0, int timeout = kHangGuard)
    {
        CSessionPort port;
        for (const Aim& aim : m_aims)
            if (aim.session == &client)
                port = aim.port;
        const std::string host = MangleHostName("127.0.0.1", "server1", daemonPort, 0);
        const KwnSocketCreator previous = KwnSetSocketCreatorForTest(&MakeDriven);
        CJyError error = m_driver->StartAttach(client, host.c_str(), port, nullptr, timeout);
        KwnSetSocketCreatorForTest(previous);
        return error;
    }
    void Connect(CKwNetwork& client, int daemonPort = 0)
    {
        CJyError error = StartAttach(client, daemonPort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
    }

    // A loopback listener of the test's own; its port.
    CSessionPort Listen()
    {
        if (m_listener != -1)
            close(m_listener);
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(m_listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, listen(m_listener, 4));
        socklen_t length = sizeof address;
        EXPECT_EQ(0, getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length));
        return CSessionPort(ntohs(address.sin_port), 0);
    }
    // Accepts one connection from the listener (bounded) into a server session driven by the
    // driver, AUTHENTICATING as an accept leaves it; null when none came.
    CKwNetwork* AcceptAsyncServer(StepRouter::Script script)
    {
        pollfd ready{};
        ready.fd = m_listener;
        ready.events = POLLIN;
        if (poll(&ready, 1, kHangGuard * 1000) != 1)
            return nullptr;
        const int descriptor = accept(m_listener, nullptr, nullptr);
        if (descriptor < 0)
            return nullptr;
        CJySocket socket;
        socket.AttachConnectedSocket(descriptor);
        return &AsyncServer(socket, script);
    }
    // A server session over socket, driven by the driver.
    CKwNetwork& AsyncServer(CJySocket& socket, StepRouter::Script script)
    {
        script.server = true;
        std::unique_ptr<CKwNetwork> server(new CKwNetwork(m_driver->NewConnection(socket)));
        m_driver->Attach(*server, socket.GetDescriptor());
        m_router.Add(*server, script);
        m_sessions.push_back(std::move(server));
        return *m_sessions.back();
    }
    // The server dispatcher's first post: the receive of the connection request, of any form.
    static void AwaitRequest(CKwNetwork& server)
    {
        unsigned long any = 0;
        CJyError error = server.ReceiveXDRMessageAsync(&any, 0, kHangGuard);
        ASSERT_FALSE(error.IsError()) << error.AsString();
    }

    // Decodes the message posted in session's context (not moved yet) as the driver would.
    static PostedMessage Posted(CKwNetwork& session)
    {
        PostedMessage posted;
        IOContext& context = *session.m_ioContext;
        // The decoding borrows the transport buffers of a back-end, as a receiving session does.
        CKwNetwork decoder(new CSessionConnectionSocket());
        decoder.m_paddingSize = session.m_paddingSize;
        posted.error = decoder.XDRUnSerialize_Hdr(context.pBuffer, posted.header);
        if (posted.error.IsError())
            return posted;
        char* data = context.pBuffer + 24;
        const unsigned long length = static_cast<unsigned long>(context.nBytes - 24);
        unsigned long type = 0;
        if ((posted.header.flags & KWS_HDR_TYPED) != 0) {
            NNMessageBase* message = nullptr;
            posted.error = decoder.ConstructXMLMessage(&type, data, length, posted.header, message);
            posted.message.reset(message);
        } else {
            posted.body.reset(new kwsDatabuf_v2());
            posted.error = decoder.ConstructXDRMessage(&type, data, length, posted.header, posted.body.get());
        }
        return posted;
    }
    // An XDR message of type with the host structure at host (size bytes) as a receiving
    // session delivers it: encoded by a sending session and decoded again, its texts allocated
    // by the codec.
    static PostedMessage Delivered(unsigned long type, void* host, uint32_t size)
    {
        CJySocket end;
        CJySocket far;
        PostedMessage posted;
        posted.error = CJySocket::CreateSocketPair(&end, &far);
        if (posted.error.IsError())
            return posted;
        CKwNetwork sender(new CSessionConnectionAsyncSocket(end));
        IOContext context;
        sender.m_ioContext = &context;
        kwsDatabuf_v2 body;
        body.setExternalBuffer(static_cast<char*>(host), size);
        posted.error = sender.SendXDRMessageAsync(type, &body, 0, 30);
        if (!posted.error.IsError())
            posted = Posted(sender);
        sender.m_ioContext = nullptr;
        sender.m_state = CKwNetwork::CLOSED;
        far.Close();
        return posted;
    }
    // Gives back what Posted decoded into an XDR body.
    static void Release(PostedMessage& posted)
    {
        if (posted.body)
            (void)CKwNetwork::FreeReceivedMessageStatic(posted.header.messageType, posted.body.get());
    }

    static AsyncDriver*& Current()
    {
        static AsyncDriver* driver = nullptr;
        return driver;
    }
    static CSessionConnectionBase* MakeDriven() { return Current()->NewUnconnected(); }

    struct Aim {
        CKwNetwork* session;
        CSessionPort port;
    };
    std::vector<Aim> m_aims;
    StepRouter m_router;
    std::unique_ptr<AsyncDriver> m_driver;
    std::vector<std::unique_ptr<CKwNetwork>> m_sessions;
    int m_listener = -1;
};

}  // namespace asynctest

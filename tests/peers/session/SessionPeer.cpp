#include "SessionPeer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <memory>

#include "common/ForkSafety.h"
#include "common/ProcessTree.h"
#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "session/kwsDatabuf_v2.h"
#include "xdrgen/KwSession.h"

namespace sessionpeer {

namespace {

// The slice of each accept wait: how soon a stop is noticed.
constexpr int kAcceptSlice = 1;

std::string Text(const CJyError& error)
{
    return error.AsString();
}

}  // namespace

Step ReceiveXdr(uint32_t type)
{
    return [type](CKwNetwork& session, Accepted& record) {
        unsigned long received = type;
        kwsDatabuf_v2 body;
        bool timedOut = false;
        CJyError error = session.ReceiveXDRMessage(&received, &body, nullptr, 0, kPeerTimeout, timedOut);
        if (error.IsError())
            return error;
        record.received.push_back(static_cast<uint32_t>(received));
        return session.FreeReceivedMessage(static_cast<uint32_t>(received), &body);
    };
}

Step SendXdr(uint32_t type, std::string body, int flags)
{
    return [type, body, flags](CKwNetwork& session, Accepted&) {
        std::string copy = body;
        kwsDatabuf_v2 buffer;
        if (!copy.empty())
            buffer.setExternalBuffer(&copy[0], static_cast<uint32_t>(copy.size()));
        bool timedOut = false;
        return session.SendXDRMessage(type, copy.empty() ? nullptr : &buffer, flags, kPeerTimeout, timedOut);
    };
}

Step ReplyDisconnect()
{
    return [](CKwNetwork& session, Accepted& record) {
        // The accepting side is attached once its peer authenticated; the plan plays that part.
        session.m_state = CKwNetwork::ATTACHED;
        unsigned long type = KWS_PM_DISCONNECT_REQ;
        bool timedOut = false;
        CJyError error;
        if (session.m_xmlMode) {
            NNMessageBase* request = nullptr;
            error = session.ReceiveXMLMessage(&type, request, nullptr, 0, kPeerTimeout, timedOut);
            delete request;
        } else {
            kwsDatabuf_v2 body;
            error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kPeerTimeout, timedOut);
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        }
        if (error.IsError())
            return error;
        record.received.push_back(static_cast<uint32_t>(type));
        return session.ReplyDisconnect(kPeerTimeout, timedOut);
    };
}

CJyError TakeRawBytes(CKwNetwork& session, size_t count, std::string& bytes, int timeout)
{
    CSessionConnectionBase* backend = nullptr;
    CJyError error = session.GetSessionConnLock(backend);
    if (error.IsError())
        return error;
    bytes.assign(count, '\0');
    bool timedOut = false;
    int received = 0;
    error = backend->ReceiveBytes(&bytes[0], static_cast<int>(count), 0, timeout, timedOut, &received, nullptr);
    (void)session.ReleaseSessionConn();
    if (error.IsError())
        return error;
    if (received != static_cast<int>(count))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Received %d of %d raw bytes", received, static_cast<int>(count));
    return CJyError();
}

SessionPeer::SessionPeer(PeerOptions options) : m_options(std::move(options)) {}

SessionPeer::~SessionPeer()
{
    const std::string overdue = Stop();
    if (!overdue.empty())
        fprintf(stderr, "%s\n", overdue.c_str());
}

CJyError SessionPeer::Start()
{
    std::unique_ptr<CKwNetwork> listener(new CKwNetwork());
    CSessionPort port(0, 0);
    CJyError error =
        listener->Listen(m_options.service.empty() ? nullptr : m_options.service.c_str(), port, 1);
    if (error.IsError())
        return error;
    m_port = port;
    m_listener = listener.release();
    m_thread = std::thread([this] { Serve(*m_listener, [this] { return m_stop.load(); }); });
    return CJyError();
}

CJyError SessionPeer::StartProcess()
{
    // The child serves with our code, so it is forked only while no other thread runs.
    const std::string refused = kwtest::WhyNotForkNow();
    if (!refused.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "The peer process is not forked: %s", refused.c_str());
    int portPipe[2];
    int stopPipe[2];
    if (pipe(portPipe) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "pipe failed");
    if (pipe(stopPipe) != 0) {
        close(portPipe[0]);
        close(portPipe[1]);
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "pipe failed");
    }
    const pid_t child = fork();
    if (child == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "fork failed");
    if (child == 0) {
        close(portPipe[0]);
        close(stopPipe[1]);
        CKwNetwork listener;
        CSessionPort port(0, 0);
        CJyError error = listener.Listen(m_options.service.empty() ? nullptr : m_options.service.c_str(), port, 1);
        uint32_t numbers[2] = {error.IsError() ? 0u : port.ipv4Port, error.IsError() ? 0u : port.ipv6Port};
        if (write(portPipe[1], numbers, sizeof numbers) != static_cast<ssize_t>(sizeof numbers) || error.IsError())
            _exit(1);
        close(portPipe[1]);
        const int stopEnd = stopPipe[0];
        Serve(listener, [stopEnd] {
            pollfd item{stopEnd, POLLIN, 0};
            return poll(&item, 1, 0) != 0;
        });
        listener.Reset();
        _exit(0);
    }
    close(portPipe[1]);
    close(stopPipe[0]);
    m_child = child;
    m_stopPipe = stopPipe[1];
    uint32_t numbers[2] = {0, 0};
    pollfd item{portPipe[0], POLLIN, 0};
    const long long left = std::max(0LL, kwtest::WaitDeadlineMs() - kwtest::SteadyMs());
    const bool ready = poll(&item, 1, static_cast<int>(std::min(left, 3600 * 1000LL))) == 1 &&
                       read(portPipe[0], numbers, sizeof numbers) == static_cast<ssize_t>(sizeof numbers);
    close(portPipe[0]);
    if (!ready || numbers[0] == 0) {
        Stop();
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "The peer process did not listen");
    }
    m_port = CSessionPort(numbers[0], numbers[1]);
    return CJyError();
}

std::string SessionPeer::Stop()
{
    std::string overdue;
    if (m_thread.joinable()) {
        m_stop = true;
        m_thread.join();
    }
    if (m_listener != nullptr) {
        delete m_listener;
        m_listener = nullptr;
    }
    if (m_child != -1) {
        close(m_stopPipe);
        m_stopPipe = -1;
        // The child notices the closed pipe within one accept slice; a child that hangs is shown
        // and ended.
        int status = 0;
        if (!kwtest::WaitUntil(m_child, &status, kwtest::WaitDeadlineMs()) && kwtest::ProcessLives(m_child)) {
            overdue = kwtest::OverdueReport(m_child, "the forked session peer", kwtest::DescribeProcess(m_child));
            kwtest::KillProcessTree(m_child);
            waitpid(m_child, &status, 0);
        }
        m_child = -1;
    }
    return overdue;
}

std::vector<Accepted> SessionPeer::WaitForConnections(size_t count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(kPeerTimeout), [&] { return m_records.size() >= count; });
    return m_records;
}

void SessionPeer::Serve(CKwNetwork& listener, const std::function<bool()>& stopped)
{
    while (!stopped() && listener.m_state == CKwNetwork::LISTENING)
        ServeOne(listener);
    JoinWorkers(true);
}

void SessionPeer::JoinWorkers(bool all)
{
    for (size_t i = 0; i < m_workers.size();) {
        if (all || m_workers[i].done->load()) {
            m_workers[i].thread.join();
            m_workers.erase(m_workers.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void SessionPeer::ServeOne(CKwNetwork& listener)
{
    std::unique_ptr<CKwNetwork> session(new CKwNetwork());
    bool timedOut = false;
    CJyError error = listener.Accept(session.get(), kAcceptSlice, timedOut);
    JoinWorkers(false);
    if (error.IsError()) {
        // A listener that fails at once is not polled in a tight loop.
        if (!timedOut)
            usleep(100 * 1000);
        return;
    }
    if (!m_options.concurrent) {
        ServeAccepted(*session);
        return;
    }
    Worker worker;
    worker.done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> done = worker.done;
    CKwNetwork* accepted = session.release();
    worker.thread = std::thread([this, accepted, done] {
        std::unique_ptr<CKwNetwork> owned(accepted);
        ServeAccepted(*owned);
        owned.reset();
        done->store(true);
    });
    m_workers.push_back(std::move(worker));
}

void SessionPeer::ServeAccepted(CKwNetwork& session)
{
    CJyError error;
    bool timedOut = false;
    Accepted record;
    // A peer of another version: its own values, which its first headers carry until the
    // negotiation replaces them.
    session.m_ownProtocolVersion = m_options.ownVersion;
    session.m_ownMaxData = m_options.ownMaxData;
    session.m_negotiatedVersion = m_options.ownVersion;
    session.m_negotiatedMaxData = m_options.ownMaxData;
    // A serving process names its service in its process information.
    session.setLocalService(m_options.service);
    if (m_options.beforeReply)
        error = m_options.beforeReply(session, record);
    if (!error.IsError() && m_options.reply) {
        KwsPlatType_e peerType = KWS_PLAT_CLIENT;
        error = session.ReplyConnection(kPeerTimeout, timedOut, peerType, nullptr);
        record.peerType = peerType;
    }
    record.peerPlatformType = session.m_peerPlatformType;
    record.negotiatedVersion = session.m_negotiatedVersion;
    record.negotiatedMaxData = session.m_negotiatedMaxData;
    record.xmlMode = session.m_xmlMode;
    record.xmlDataFormat = session.m_xmlDataFormat;
    record.remoteProcessName = session.m_remoteProcessName;
    record.remoteProcessId = session.m_remoteProcessId;
    record.remoteThreadId = session.m_remoteThreadId;
    record.remoteServiceName = session.m_remoteServiceName;
    record.jobId = session.m_jobId;
    record.userData = session.m_peerUserData;
    for (size_t i = 0; !error.IsError() && i < m_options.plan.size(); ++i)
        error = m_options.plan[i](session, record);
    if (error.IsError())
        record.error = Text(error);

    // The client may still be reading; the session's end closes the connection.
    session.Reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
    m_changed.notify_all();
}

}  // namespace sessionpeer

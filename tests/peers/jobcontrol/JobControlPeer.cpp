#include "JobControlPeer.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "peers/commsd/CommsdPeer.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/kwsDatabuf_v2.h"
#include "xdrgen/KwSession.h"

namespace jobcontrolpeer {

const char kServiceName[] = "JobControlKWD";

namespace {

using sessionpeer::Accepted;
using sessionpeer::kPeerTimeout;

int DescriptorOf(CKwNetwork& session)
{
    CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(session.m_backend);
    return backend != nullptr ? backend->GetConnectedSocket().GetDescriptor() : -1;
}

// Ends the connection with a reset and without a word: no abort notice goes out when the session
// is released (its read side is shut, so it no longer counts as connected), and the close with a
// zero linger time resets the connection.
void ResetConnection(int fd)
{
    linger immediate{1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    (void)shutdown(fd, SHUT_RD);
}

// Waits until the client sends something; false when the peer is stopping (the connection is
// then reset) or nothing came within the hang guard.
bool WaitForClient(int fd, JobControlPeer::State& state)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPeerTimeout);
    while (std::chrono::steady_clock::now() < end) {
        if (state.stopping.load()) {
            ResetConnection(fd);
            return false;
        }
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, 100) > 0)
            return true;
    }
    return false;
}

// One typed message: only the end of the connection comes typed.
CJyError ServeTyped(CKwNetwork& session, Accepted& record, bool& done)
{
    unsigned long type = 0;
    NNMessageBase* received = nullptr;
    bool timedOut = false;
    CJyError error = session.ReceiveXMLMessage(&type, received, nullptr, 0, kPeerTimeout, timedOut);
    std::unique_ptr<NNMessageBase> message(received);
    done = true;
    if (error.IsError())
        return CJyError();
    record.received.push_back(static_cast<uint32_t>(type));
    if (type == KWS_PM_DISCONNECT_REQ)
        return session.ReplyDisconnect(kPeerTimeout, timedOut);
    done = type == KWS_PM_PABORT_REQ;
    return CJyError();
}

// One XDR message: an event record (kept), the disconnect (answered) or the abort.
CJyError ServeXdr(CKwNetwork& session, Accepted& record, JobControlPeer::State& state, int attach, bool& done)
{
    unsigned long type = 0;
    kwsDatabuf_v2 body;
    bool timedOut = false;
    CJyError error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kPeerTimeout, timedOut);
    if (error.IsError()) {
        // The client went (an abort ends its session too).
        done = true;
        return CJyError();
    }
    record.received.push_back(static_cast<uint32_t>(type));
    if (type == KWS_EVHUBCLIB_REQ_RESP && body.getDataBuffer() != nullptr) {
        const kwsEvHubCLibReqResp* event = reinterpret_cast<const kwsEvHubCLibReqResp*>(body.getDataBuffer());
        EventRecord kept;
        kept.type = event->type;
        if (event->msg.msg_val != nullptr)
            kept.msg.assign(event->msg.msg_val, event->msg.msg_len);
        kept.attach = attach;
        std::lock_guard<std::mutex> hold(state.mutex);
        state.records.push_back(kept);
    }
    (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
    if (type == KWS_PM_DISCONNECT_REQ) {
        done = true;
        return session.ReplyDisconnect(kPeerTimeout, timedOut);
    }
    done = type == KWS_PM_PABORT_REQ;
    return CJyError();
}

CJyError Serve(CKwNetwork& session, Accepted& record, JobControlPeer::State& state)
{
    const int attach = ++state.attaches;
    const int fd = DescriptorOf(session);
    if (fd == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "The job-control peer has no connected socket");
    for (bool done = false; !done;) {
        if (!WaitForClient(fd, state))
            return CJyError();
        CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
        bool timedOut = false;
        if (session.PeekDataFormat(format, kPeerTimeout, timedOut).IsError())
            return CJyError();
        CJyError error = format == CKwNetwork::DATA_FORMAT_XML ? ServeTyped(session, record, done)
                                                               : ServeXdr(session, record, state, attach, done);
        if (error.IsError())
            return error;
    }
    return CJyError();
}

}  // namespace

JobControlPeer::JobControlPeer() : m_state(std::make_shared<State>()) {}

JobControlPeer::~JobControlPeer()
{
    Stop();
}

CJyError JobControlPeer::Start()
{
    std::shared_ptr<State> state = m_state;
    state->stopping = false;
    m_peer.reset(new sessionpeer::SessionPeer(commsdpeer::ServiceOptions(
        kServiceName, kServiceName, true,
        {[state](CKwNetwork& session, Accepted& record) { return Serve(session, record, *state); }})));
    return m_peer->Start();
}

void JobControlPeer::Stop()
{
    m_state->stopping = true;
    if (m_peer)
        m_peer->Stop();
    m_peer.reset();
}

CJyError JobControlPeer::Restart()
{
    Stop();
    return Start();
}

CSessionPort JobControlPeer::Port() const
{
    return m_peer ? m_peer->Port() : CSessionPort();
}

std::vector<EventRecord> JobControlPeer::Records()
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->records;
}

std::vector<Accepted> JobControlPeer::WaitForConnections(size_t count)
{
    return m_peer ? m_peer->WaitForConnections(count) : std::vector<Accepted>();
}

}  // namespace jobcontrolpeer

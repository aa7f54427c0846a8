/*
 * Acts as a fake communications daemon for tests. SessionPeer's beforeReply hook hands each
 * accepted session to ServeDaemon, which takes the daemon message, answers the attach and then
 * loops. Each pass peeks the next message's format and passes it to ServeTyped or ServeXdr until a
 * disconnect or abort sets done. Port questions are answered from the shared table, and remote
 * operations and host resolutions are recorded and answered through the CommsdRemoteOps helpers.
 * The hook captures State through a shared_ptr; its mutex guards the table, switches and recorded
 * vectors, while the two counters are atomics.
 */
#include "CommsdPeer.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/CSessionConnectionSocket.h"
#include "session/kwsDatabuf_v2.h"
#include "xdrgen/KwSession.h"

namespace commsdpeer {

namespace {

using sessionpeer::Accepted;

// Above 65535, so it cannot be a TCP port; Answer writes it into v4 when portNumber70000 is set.
constexpr uint32_t kOutOfRangePort = 70000;

// The numbers the daemon answers a question for service with.
void Answer(CommsdPeer::State& state, const Switches& switches, const std::string& service, uint32_t& v4,
            uint32_t& v6)
{
    // The test thread may call SetPort or SetSwitches while this runs on the serving thread, so
    // the table is read under the lock.
    std::lock_guard<std::mutex> hold(state.mutex);
    // For example, with answerWithPortOf "B" a question for "A" is answered with B's entry.
    const std::string& name = switches.answerWithPortOf.empty() ? service : switches.answerWithPortOf;
    auto found = state.table.find(name);
    // A name missing from the table yields 0 for both numbers.
    v4 = found == state.table.end() ? 0 : found->second.ipv4Port;
    v6 = found == state.table.end() ? 0 : found->second.ipv6Port;
    // Only the IPv4 number is overridden; v6 keeps the table's value.
    if (switches.portNumber70000)
        v4 = kOutOfRangePort;
}

void Record(CommsdPeer::State& state, const Question& question)
{
    // Appends under the lock; Questions() later returns a copy.
    std::lock_guard<std::mutex> hold(state.mutex);
    state.questions.push_back(question);
}

// Waits until the client closes its connection, reading and dropping whatever it sends.
void WaitForClose(CKwNetwork& session)
{
    // Only a socket backend exposes a descriptor; with any other backend this returns at once
    // without waiting.
    CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(session.m_backend);
    if (backend == nullptr)
        return;
    const int fd = backend->GetConnectedSocket().GetDescriptor();
    // Bounds the wait to kPeerTimeout seconds even if the client never closes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPeerTimeout);
    char scratch[512];
    while (std::chrono::steady_clock::now() < end) {
        pollfd item{fd, POLLIN, 0};
        // A one-second poll; a timeout or error just loops back to recheck the deadline.
        if (poll(&item, 1, 1000) <= 0)
            continue;
        // Zero (orderly close) or an error ends the wait; any bytes read are discarded.
        if (recv(fd, scratch, sizeof scratch, 0) <= 0)
            return;
    }
}

CJyError ServeDisconnect(CKwNetwork& session, CommsdPeer::State& state, const Switches& switches)
{
    // Counted before replying, so a disconnect answered with an abort is still counted.
    ++state.disconnects;
    bool timedOut = false;
    // The failDisconnect switch answers with a session-type abort carrying error 774 instead of
    // the normal reply.
    if (switches.failDisconnect) {
        kwsStatus status{};
        status.errtype = KWS_ERRTYPE_SESSION;
        status.errnum = 774;
        status.close = KWS_CLOSE_ABORT;
        return session.AbortConnection(status, kPeerTimeout, timedOut);
    }
    return session.ReplyDisconnect(kPeerTimeout, timedOut);
}

// The client's abort notice ends the connection; its error number is kept.
void RecordAbort(CommsdPeer::State& state, uint32_t errnum, bool& done)
{
    // Setting done stops ServeDaemon's loop; nothing is sent back for an abort.
    done = true;
    std::lock_guard<std::mutex> hold(state.mutex);
    state.aborts.push_back(errnum);
}

// Starts what a remote operation asks for, records it and answers it (refused when the program
// could not be started, so that the caller hears of it at once).
CJyError ServeRemoteOperation(CKwNetwork& session, CommsdPeer::State& state, const Switches& switches,
                              RemoteOperation operation)
{
    // Remote executions are recorded first and answered from switches.execute rather than by
    // starting a program.
    if (IsRemoteExecute(operation.type)) {
        {
            std::lock_guard<std::mutex> hold(state.mutex);
            state.remoteOperations.push_back(operation);
        }
        // Silence leaves the request unanswered; what the client sends next is served as usual.
        if (switches.execute.kind == ExecuteAnswer::SILENT)
            return CJyError();
        return AnswerRemoteExecute(session, switches.execute);
    }
    // Other remote operations try to start their program before being recorded, so the record is
    // added whether or not the start failed.
    CJyError started =
        StartRemoteProgram(session, switches.refuseRemoteOperations, switches.startNothing, operation);
    {
        std::lock_guard<std::mutex> hold(state.mutex);
        state.remoteOperations.push_back(operation);
    }
    // Refused when the switch asks for it or the start failed, so the client hears of the failure
    // in this answer.
    CJyError answered = AnswerRemoteOperation(session, switches.refuseRemoteOperations || started.IsError());
    // A start error is returned in preference to any error from sending the answer.
    return started.IsError() ? started : answered;
}

// One typed message: a port question (answered in its own type) or the disconnect.
CJyError ServeTyped(CKwNetwork& session, CommsdPeer::State& state, const Switches& switches, bool& done)
{
    namespace Q = NNSession::fields::RemotePortTypeReq;
    namespace Q71 = NNSession::fields::RemotePortTypeReq71;
    unsigned long type = 0;
    kwsHostProtocolHeader header{};
    NNMessageBase* received = nullptr;
    bool timedOut = false;
    CJyError error = session.ReceiveXMLMessage(&type, received, &header, 0, kPeerTimeout, timedOut);
    // Ownership is taken before the error check so the received message is freed on every path.
    std::unique_ptr<NNMessageBase> request(received);
    if (error.IsError())
        return error;
    // A disconnect ends the loop after it is answered.
    if (type == KWS_PM_DISCONNECT_REQ) {
        done = true;
        return ServeDisconnect(session, state, switches);
    }
    if (type == KWS_PM_PABORT_REQ) {
        namespace P = NNSession::fields::PAbortRequest;
        namespace S = NNSession::fields::Status;
        uint32_t errnum = 0;
        // A message without a body leaves errnum at 0.
        if (request != nullptr) {
            // The accessor yields a reference to the nested Status object's pointer; that pointer
            // may be null, which also leaves errnum at 0.
            NNMessageBase*& carried =
                request->getObjectAccessor(false, false, P::status_field, P::status_slot, P::kTagId, P::status_id,
                                           NNSession::fields::kSubsystemIndex, S::kMessageIndex);
            if (carried != nullptr)
                errnum = static_cast<uint32_t>(carried->getint64(S::errnum_slot, S::kTagId, S::errnum_id));
        }
        RecordAbort(state, errnum, done);
        return CJyError();
    }
    // Executions are checked before other remote operations, and both need a decoded body.
    if (request != nullptr && IsRemoteExecute(static_cast<uint32_t>(type)))
        return ServeRemoteOperation(session, state, switches,
                                    TakeTypedExecute(static_cast<uint32_t>(type), *request, header.netLen));
    if (request != nullptr && IsRemoteOperation(static_cast<uint32_t>(type)))
        return ServeRemoteOperation(session, state, switches,
                                    TakeTypedRequest(static_cast<uint32_t>(type), *request, header.netLen));
    // Any other type, or a body that did not decode, returns error 774, which ends the connection
    // in ServeDaemon.
    if (request == nullptr || (type != Q::kTagId && type != Q71::kTagId))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "The daemon was asked an unexpected typed message 0x%lx", type);

    Question question;
    question.type = static_cast<uint32_t>(type);
    question.typed = true;
    question.bodyLength = header.netLen;
    // Recorded so tests can see which protocol version the client negotiated when it asked.
    question.negotiatedVersion = session.m_negotiatedVersion;
    question.service = request->getstringByRef(Q::serviceName_field, Q::serviceName_slot, Q::kTagId, Q::serviceName_id);
    Record(state, question);

    uint32_t v4 = 0;
    uint32_t v6 = 0;
    Answer(state, switches, question.service, v4, v6);
    // The reply's message index and tag follow the question's type, while the field slots and ids
    // are taken from Q for both forms.
    const bool old = type == Q71::kTagId;
    NNMessageBase reply(NNSession::fields::kSubsystemIndex, old ? Q71::kMessageIndex : Q::kMessageIndex);
    const uint32_t tag = old ? Q71::kTagId : Q::kTagId;
    reply.setstring(Q::serviceName_field, Q::serviceName_slot, question.service, tag, Q::serviceName_id);
    reply.setint64(Q::portNumber_field, Q::portNumber_slot, v4, tag, Q::portNumber_id);
    reply.setint64(Q::portNumber_v6_field, Q::portNumber_v6_slot, v6, tag, Q::portNumber_v6_id);
    return session.SendXMLMessage(reply, 0, kPeerTimeout, timedOut);
}

// One XDR message: the port question (answered with the XDR answer) or the disconnect.
CJyError ServeXdr(CKwNetwork& session, CommsdPeer::State& state, const Switches& switches, bool& done)
{
    unsigned long type = 0;
    kwsHostProtocolHeader header{};
    kwsDatabuf_v2 body;
    bool timedOut = false;
    // The body is owned by the session's buffer until FreeReceivedMessage, which each branch below
    // calls before it replies.
    CJyError error = session.ReceiveXDRMessage(&type, &body, &header, 0, kPeerTimeout, timedOut);
    if (error.IsError())
        return error;
    if (type == KWS_PM_DISCONNECT_REQ) {
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        done = true;
        return ServeDisconnect(session, state, switches);
    }
    if (type == KWS_PM_PABORT_REQ) {
        // The body is read as a kwsStatus; a null buffer gives errnum 0.
        const kwsStatus* status = reinterpret_cast<const kwsStatus*>(body.getDataBuffer());
        const uint32_t errnum = status != nullptr ? status->errnum : 0;
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        RecordAbort(state, errnum, done);
        return CJyError();
    }
    // Host resolutions are recorded and answered from switches.resolution directly, so the refuse
    // and silence switches do not apply to them.
    if (IsHostResolution(static_cast<uint32_t>(type))) {
        RemoteOperation operation =
            TakeXdrResolution(static_cast<uint32_t>(type), body.getDataBuffer(), header.netLen);
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        {
            std::lock_guard<std::mutex> hold(state.mutex);
            state.remoteOperations.push_back(operation);
        }
        return AnswerHostResolution(session, static_cast<uint32_t>(type), switches.resolution);
    }
    if (IsRemoteExecute(static_cast<uint32_t>(type)) || IsRemoteOperation(static_cast<uint32_t>(type))) {
        // The body is decoded into an owned RemoteOperation before it is freed, since
        // ServeRemoteOperation runs after the free.
        RemoteOperation operation = IsRemoteExecute(static_cast<uint32_t>(type))
                                        ? TakeXdrExecute(static_cast<uint32_t>(type), body.getDataBuffer(),
                                                         header.netLen)
                                        : TakeXdrRequest(static_cast<uint32_t>(type), body.getDataBuffer(),
                                                         header.netLen);
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        return ServeRemoteOperation(session, state, switches, operation);
    }
    // The older question (a daemon of an older version hears it) has no IPv6 port.
    const bool old = type == KWS_PM_ATTACH_REMOTE_PORT_61_REQ;
    // Unknown types and empty bodies are freed and rejected with error 774.
    if ((type != KWS_PM_ATTACH_REMOTE_PORT_REQ && !old) || body.getDataBuffer() == nullptr) {
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "The daemon was asked an unexpected message 0x%lx", type);
    }
    // Both forms begin with the service name.
    const kwsRemotePortType61* request = reinterpret_cast<const kwsRemotePortType61*>(body.getDataBuffer());
    Question question;
    question.type = static_cast<uint32_t>(type);
    question.bodyLength = header.netLen;
    question.negotiatedVersion = session.m_negotiatedVersion;
    // Copies up to the first NUL, bounded by the field size, and must come before the free below
    // because request points into the body.
    question.service.assign(request->serviceName, strnlen(request->serviceName, sizeof request->serviceName));
    (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
    Record(state, question);

    // The older answer carries only portNumber, so the v6 number from Answer is dropped.
    if (old) {
        kwsRemotePortType61 reply{};
        // Copying one byte less than the field keeps a terminating NUL, because reply is
        // zero-initialized.
        strncpy(reply.serviceName, question.service.c_str(), sizeof reply.serviceName - 1);
        uint32_t v6 = 0;
        Answer(state, switches, question.service, reply.portNumber, v6);
        kwsDatabuf_v2 replyBody;
        // The buffer points at the stack reply, which stays alive until SendXDRMessage returns.
        replyBody.setExternalBuffer(reinterpret_cast<char*>(&reply), static_cast<unsigned>(sizeof reply));
        return session.SendXDRMessage(KWS_PM_ATTACH_REMOTE_PORT_61_RSP, &replyBody, 0, kPeerTimeout, timedOut);
    }

    kwsRemotePortType reply{};
    strncpy(reply.serviceName, question.service.c_str(), sizeof reply.serviceName - 1);
    // Here both numbers go straight into the reply's fields.
    Answer(state, switches, question.service, reply.portNumber, reply.portNumber_v6);
    kwsDatabuf_v2 replyBody;
    replyBody.setExternalBuffer(reinterpret_cast<char*>(&reply), static_cast<unsigned>(sizeof reply));
    return session.SendXDRMessage(KWS_PM_ATTACH_REMOTE_PORT_RSP, &replyBody, 0, kPeerTimeout, timedOut);
}

CJyError ServeDaemon(CKwNetwork& session, Accepted& record, CommsdPeer::State& state)
{
    // Counted before anything is read, so a connection that fails early still counts.
    ++state.connections;
    Switches switches;
    {
        std::lock_guard<std::mutex> hold(state.mutex);
        // Copied once under the lock; switches changed mid-connection apply only from the next
        // connection.
        switches = state.switches;
    }
    // Stores the raw daemon message in record.rawBytes so WaitForConnections can report it.
    CJyError error = sessionpeer::TakeRawBytes(session, sizeof(kwdApplMsgType), record.rawBytes, kPeerTimeout);
    if (error.IsError())
        return error;
    // In silent mode the attach is never answered; the session just drains until the client
    // closes.
    if (switches.silent) {
        WaitForClose(session);
        return CJyError();
    }
    bool timedOut = false;
    error = session.ReplyAttach(kPeerTimeout, timedOut, nullptr);
    if (error.IsError())
        return error;
    for (bool done = false; !done;) {
        CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
        // Peeking decides the format without consuming the message.
        error = session.PeekDataFormat(format, kPeerTimeout, timedOut);
        if (error.IsError())
            return error;
        // Any format other than XML, including an unknown one, is served as XDR.
        error = format == CKwNetwork::DATA_FORMAT_XML ? ServeTyped(session, state, switches, done)
                                                       : ServeXdr(session, state, switches, done);
        if (error.IsError())
            return error;
    }
    return CJyError();
}

}  // namespace

// State exists from construction, so SetPort and SetSwitches work before Start.
CommsdPeer::CommsdPeer(uint32_t ownVersion) : m_ownVersion(ownVersion), m_state(std::make_shared<State>()) {}

CommsdPeer::~CommsdPeer()
{
    // Stops serving before the members the serving thread uses are destroyed.
    Stop();
}

CJyError CommsdPeer::Start()
{
    sessionpeer::PeerOptions options;
    options.ownVersion = m_ownVersion;
    // With reply off, SessionPeer leaves the attach to ServeDaemon, which answers it inside
    // beforeReply.
    options.reply = false;
    std::shared_ptr<State> state = m_state;
    // The lambda captures a copy of the shared_ptr, not this, so State outlives the CommsdPeer if
    // the thread is still running.
    options.beforeReply = [state](CKwNetwork& session, Accepted& record) { return ServeDaemon(session, record, *state); };
    m_peer.reset(new sessionpeer::SessionPeer(std::move(options)));
    return m_peer->Start();
}

void CommsdPeer::Stop()
{
    if (m_peer)
        m_peer->Stop();
}

uint32_t CommsdPeer::Port() const
{
    // Returns 0 before Start.
    return m_peer ? m_peer->Port().ipv4Port : 0;
}

void CommsdPeer::SetPort(const std::string& service, const CSessionPort& port)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    // A second call for the same service overwrites the earlier entry.
    m_state->table[service] = port;
}

void CommsdPeer::SetSwitches(const Switches& switches)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->switches = switches;
}

std::vector<Question> CommsdPeer::Questions()
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->questions;
}

std::vector<uint32_t> CommsdPeer::Aborts()
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->aborts;
}

std::vector<RemoteOperation> CommsdPeer::RemoteOperations()
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->remoteOperations;
}

std::vector<Accepted> CommsdPeer::WaitForConnections(size_t count)
{
    // Returns an empty vector when Start was never called.
    return m_peer ? m_peer->WaitForConnections(count) : std::vector<Accepted>();
}

sessionpeer::PeerOptions ServiceOptions(const std::string& service, const std::string& reportedName, bool record,
                                        std::vector<sessionpeer::Step> plan)
{
    sessionpeer::PeerOptions options;
    // When record is false the service name is left empty.
    options.service = record ? service : std::string();
    options.reply = false;
    // reportedName is captured by value, so the options stay valid after the caller's string is
    // gone.
    options.beforeReply = [reportedName](CKwNetwork& session, Accepted&) {
        session.setLocalService(reportedName);
        bool timedOut = false;
        return session.ReplyAttach(kPeerTimeout, timedOut, nullptr);
    };
    options.plan = std::move(plan);
    return options;
}

}  // namespace commsdpeer

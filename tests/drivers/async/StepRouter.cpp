// The step router: completions to the session's handshake, authentication and disconnect steps.
#include "drivers/async/StepRouter.h"

#include <chrono>
#include <memory>

#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/KwnClock.h"

namespace asyncdriver {

namespace {

// Returns the session's m_cacheVars, creating it on first use, so that the server's connection
// request and response steps share one place where the request header is kept between the two
// messages.
CNetworkCacheVars& AttachContextOf(CKwNetwork& session)
{
    if (session.m_cacheVars == nullptr)
        session.m_cacheVars = new CNetworkCacheVars();
    return *session.m_cacheVars;
}

// Posts an asynchronous receive in the session's own encoding: XML when m_xmlMode is set, XDR
// otherwise. The expected type goes through a local copy because both calls take its address.
CJyError PostReceiveOf(CKwNetwork& session, unsigned long type, int timeout)
{
    unsigned long expected = type;
    if (session.m_xmlMode)
        return session.ReceiveXMLMessageAsync(&expected, 0, timeout);
    return session.ReceiveXDRMessageAsync(&expected, 0, timeout);
}

}  // namespace

// The router captures this, so the StepRouter must outlive every completion the driver can still
// route.
Router StepRouter::AsRouter()
{
    return [this](Completion& completion) { Route(completion); };
}

// The script is copied into a new entry. Find returns the first match, so a second Add for the
// same session is never consulted.
void StepRouter::Add(CKwNetwork& session, const Script& script)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry entry;
    entry.session = &session;
    entry.script = script;
    m_entries.push_back(entry);
}

// Route reads the flag once per completion, so completions after this call go to DisconnectAsync
// instead of the attach steps. An unknown session is ignored.
void StepRouter::Disconnecting(CKwNetwork& session)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry* entry = Find(&session);
    if (entry != nullptr)
        entry->disconnecting = true;
}

// Returns a copy taken under the lock, or an empty list for a session that was never added.
std::vector<StepRouter::Event> StepRouter::Events(CKwNetwork& session)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry* entry = Find(&session);
    return entry != nullptr ? entry->events : std::vector<Event>();
}

// The predicate is checked again on each notify from Note. It returns false after kDriverBound
// seconds without an event of that name. A session not yet added keeps the wait going rather than
// ending it.
bool StepRouter::WaitFor(CKwNetwork& session, const std::string& name)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(kDriverBound), [&] {
        Entry* entry = Find(&session);
        if (entry == nullptr)
            return false;
        for (const Event& event : entry->events)
            if (event.name == name)
                return true;
        return false;
    });
}

// Returns the challenge text that RouteServer recorded when the authenticate response arrived, or
// empty before that and for an unknown session.
std::string StepRouter::Answer(CKwNetwork& session)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry* entry = Find(&session);
    return entry != nullptr ? entry->answer : std::string();
}

// Linear search that returns the first entry for session. Callers hold m_mutex.
StepRouter::Entry* StepRouter::Find(CKwNetwork* session)
{
    for (Entry& entry : m_entries)
        if (entry.session == session)
            return &entry;
    return nullptr;
}

// Builds the event outside the lock and fills error text and code only for a failed result. It
// then appends the event and wakes every WaitFor.
void StepRouter::Note(Entry& entry, const std::string& name, const CJyError& error)
{
    Event event;
    event.name = name;
    event.failed = error.IsError();
    if (event.failed) {
        event.error = error.AsString();
        event.code = error.GetCode();
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    entry.events.push_back(event);
    m_changed.notify_all();
}

// Takes over the completion's body and message, then picks one path under the session's connection
// lock. The order is: reply attach (serving, or a server scripted for it), then a client entry
// script, then a successful client step, then the connect, transfer, disconnect and server notes.
// Disconnecting bypasses the first three paths.
void StepRouter::Route(Completion& completion)
{
    Entry* entry = nullptr;
    bool disconnecting = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        entry = Find(completion.session);
        if (entry != nullptr)
            disconnecting = entry->disconnecting;
    }
    // The unique_ptr deletes the body on every return. FreeReceivedMessage is called first
    // wherever the body is still held, which releases its contents before the delete.
    std::unique_ptr<kwsDatabuf_v2> body(completion.body);
    NNMessageBase* message = completion.message;
    completion.body = nullptr;
    completion.message = nullptr;
    // A completion for a session with no entry is only released.
    if (entry == nullptr) {
        if (body)
            (void)completion.session->FreeReceivedMessage(static_cast<uint32_t>(completion.messageType), body.get());
        delete message;
        return;
    }
    CKwNetwork& session = *completion.session;
    {
        // A dispatcher holds the connection lock while a step runs.
        KwCriticalSectionHold connection(session.m_connLock);
        // serving is read under m_mutex because CallEntry sets it from the step that adopts an
        // accepted connection.
        bool serving = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            serving = entry->serving;
        }
        // The body is released to the reply-attach path, which then decides whether it frees it.
        if (!disconnecting && (serving || (entry->script.server && entry->script.replyAttachAsync))) {
            RouteReplyAttach(*entry, completion, body.release(), message);
            return;
        }
        // A client with an entry script gets every completion here, failed or not, including a
        // failed connect.
        if (!entry->script.server && !disconnecting && entry->script.entry) {
            RouteEntry(*entry, completion, body.release(), message);
            return;
        }
        // A plain client step runs only on a successful connect or transfer. For example, a client
        // without an entry whose connect failed falls through and is noted as "connect" with Win32
        // 774.
        if (!entry->script.server && !disconnecting && (completion.connect ? completion.connected
                                                                           : !completion.error.IsError())) {
            (void)RouteClient(*entry, completion, body.release(), message);
            return;
        }
        // Reached by a server, a disconnecting session or a client whose connect failed. A connect
        // that succeeded starts the connection request here.
        if (completion.connect) {
            if (!completion.connected)
                Note(*entry, "connect",
                     FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", completion.connectError.text.c_str()));
            else
                Note(*entry, "InitiateConnectionRequestAsync",
                     session.InitiateConnectionRequestAsync(entry->script.timeout));
        } else if (completion.error.IsError()) {
            // A failed transfer ends the step with only a note, and nothing is posted after it.
            Note(*entry, "transfer", completion.error);
        } else if (disconnecting) {
            // The step is read under the context lock and passed to DisconnectAsync, so the event
            // name carries it, as "DisconnectAsync:3". The message goes by address so the step can
            // take it.
            int step = 0;
            {
                IOContextHold hold(completion.context);
                step = completion.context->nStep;
            }
            Note(
                *entry, "DisconnectAsync:" + std::to_string(step),
                session.DisconnectAsync(static_cast<unsigned long>(step), body.get(), &message, entry->script.timeout));
        } else {
            // A successful completion on a server that is not disconnecting goes to the server
            // steps with the body and message still owned here.
            const Call call{
                session, entry->script.timeout, completion.header, completion.messageType, completion.send, body.get(),
                message};
            RouteServer(*entry, call);
        }
        // What the step read it gave back; whatever is left goes here.
        if (body)
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(completion.messageType), body.get());
    }
    // Deleted after the connection lock is released. A step that took the message leaves a null
    // here.
    delete message;
}

// Names the event after the step the type stands for, with unknown types noted as
// "unrouted:<type>" but still passed on. Route has released body and message, so nothing here
// frees them after AsyncAttach.
CJyError StepRouter::RouteClient(Entry& entry, Completion& completion, kwsDatabuf_v2* body, NNMessageBase* message)
{
    CKwNetwork& session = *completion.session;
    const unsigned long type = completion.messageType;
    std::string name;
    switch (type) {
        case IOContext::STEP_CLIENT_CONNECTED: name = "InitiateConnectionRequestAsync"; break;
        case IOContext::STEP_CLIENT_TLS1: name = "HandleClientSSLAuthentication_Stage1"; break;
        case IOContext::STEP_CLIENT_TLS2: name = "HandleClientSSLAuthentication_Stage2"; break;
        case KWS_PM_CONNECTION_REQ: name = "HandleOutGoingConnectionRequest"; break;
        case KWS_PM_CONNECTION_RSP: name = "HandleIncomingConnectionResponse"; break;
        case KWS_PM_PROCESSINFO:
            // ProcessInfo is routed both after it is sent and after it is received, so the two
            // events are kept apart.
            name = completion.send ? "HandleOutgoingProcessInfo:sent" : "HandleOutgoingProcessInfo:received";
            break;
        case KWS_PM_AUTHENTICATE_REQ: name = "HandleClientAuthenticateRequest"; break;
        case KWS_PM_AUTHENTICATE_RSP: name = "HandleClientAuthenticateResponse"; break;
        case KWS_PM_AUTHENTICATE_SUCCESS: name = "HandleClientAuthenticateSuccess"; break;
        // A refusal and an abort notice share one step and one event name.
        case KWS_PM_AUTHENTICATE_FAIL:
        case KWS_PM_PABORT_REQ: name = "HandleClientAuthenticateFail"; break;
        default: name = "unrouted:" + std::to_string(type); break;
    }
    // The connect's end comes with the attach's own time-out; the rest with the script's.
    int timeout = entry.script.timeout;
    // Uses the time-out stored in m_cacheVars for the connect's end when that cache exists;
    // otherwise it uses the script's time-out.
    if (completion.connect && session.m_cacheVars != nullptr)
        timeout = static_cast<int>(session.m_cacheVars->timeout);
    // The hook runs before AsyncAttach so a test can change the session or the completion ahead of
    // the step.
    if (entry.script.before)
        entry.script.before(session, completion);
    CSessionPort none;
    CJyError error = session.AsyncAttach(nullptr, none, nullptr, completion.header, type, body, message, nullptr,
                                         nullptr, timeout);
    Note(entry, name, error);
    // Noted after each step that leaves the session attached, so the event can appear more than
    // once.
    if (session.m_state == CKwNetwork::ATTACHED)
        Note(entry, "attached");
    return error;
}

// Runs the handler that matches the completion's type and notes its result under the handler's
// name. Types without a handler are only noted.
void StepRouter::RouteServer(Entry& entry, const Call& call)
{
    CKwNetwork& session = call.session;
    const int timeout = call.timeout;
    switch (call.type) {
        // The header is serialized into the cache before the request is handled, because the
        // response step needs it back.
        case KWS_PM_CONNECTION_REQ: {
            // The dispatcher keeps the request's header for the negotiation after the response.
            CNetworkCacheVars& attach = AttachContextOf(session);
            (void)session.XDRSerialize_Hdr(call.header, reinterpret_cast<char*>(attach.requestHeader));
            Note(entry, "HandleConnectionRequest",
                 session.HandleConnectionRequest(call.type, call.body, call.message, timeout));
            break;
        }
        // Decodes the header stored by the request step and passes it along as the request for the
        // response handler.
        case KWS_PM_CONNECTION_RSP: {
            kwsHostProtocolHeader request{};
            (void)session.XDRUnSerialize_Hdr(reinterpret_cast<const char*>(AttachContextOf(session).requestHeader),
                                             request);
            Note(entry, "HandleConnectionResponse",
                 session.HandleConnectionResponse(request, call.type, call.body, call.message, timeout));
            break;
        }
        case KWS_PM_PROCESSINFO:
            Note(entry, call.send ? "HandleProcessInfo:sent" : "HandleProcessInfo:received",
                 session.HandleProcessInfo(call.header, call.type, call.body, call.message, timeout));
            break;
        case IOContext::STEP_SERVER_TLS1:
            Note(entry, "HandleSSLAuthentication_Stage1", session.HandleSSLAuthentication_Stage1());
            break;
        // Only marks that the second TLS stage was reached; no handler runs for it.
        case IOContext::STEP_SERVER_TLS2:
            Note(entry, "reached:server-tls-stage2");
            break;
        case KWS_PM_AUTHENTICATE_REQ:
            Note(entry, "HandleAuthenticateRequest",
                 session.HandleAuthenticateRequest(call.header, call.type, call.body, call.message, timeout));
            break;
        // After the challenge is sent, a receive is posted for the answer. When the answer
        // arrives, its challenge text is taken from the typed message or from the XDR body.
        case KWS_PM_AUTHENTICATE_RSP:
            if (call.send) {
                // The challenge went out: the answer check waits for the answer.
                Note(entry, "receive-answer", PostReceiveOf(session, 0, timeout));
                break;
            }
            {
                namespace R = NNSession::fields::AuthenticateResponse;
                std::string answer;
                if (call.message != nullptr) {
                    answer =
                        call.message->getstringByRef(R::challenge_field, R::challenge_slot, R::kTagId, R::challenge_id);
                } else if (call.body != nullptr && call.body->getDataBuffer() != nullptr) {
                    const kwsAuthenticateResponse* response =
                        reinterpret_cast<const kwsAuthenticateResponse*>(call.body->getDataBuffer());
                    // A null challenge in the XDR body is stored as empty.
                    answer = response->challenge != nullptr ? response->challenge : "";
                }
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    entry.answer = answer;
                }
                Note(entry, "reached:server-answer");
                // A verdict of 0 posts nothing, which leaves the exchange waiting at the answer.
                if (entry.script.verdict != 0)
                    Note(entry, "post-verdict", PostVerdict(entry));
            }
            break;
        case KWS_PM_AUTHENTICATE_SUCCESS:
            Note(entry, "HandleAuthenticateSuccess",
                 session.HandleAuthenticateSuccess(call.header, call.type, call.body, call.message));
            break;
        case KWS_PM_AUTHENTICATE_FAIL:
            Note(entry, "HandleAuthenticateFail",
                 session.HandleAuthenticateFail(call.header, call.type, call.body, call.message));
            break;
        default:
            Note(entry, "unrouted:" + std::to_string(call.type));
            break;
    }
}

// The phase is read before the entry runs and names the event, as "entry:7". The message goes by
// reference so the entry can consume it.
void StepRouter::CallEntry(Entry& entry, CKwNetwork& session, unsigned long type, kwsDatabuf_v2* body,
                           NNMessageBase*& message)
{
    int phase = 0;
    {
        IOContextHold hold(session.m_ioContext);
        phase = session.m_ioContext->nStep;
    }
    CJyError error = entry.script.entry(session, type, body, message);
    Note(entry, "entry:" + std::to_string(phase), error);
    // The service attach deletes the typed port reply it takes in its reply phase.
    if (entry.script.entryKind == Script::EntryKind::Service && phase == 7 &&
        type == NNSession::fields::RemotePortTypeReq::kTagId)
        message = nullptr;
    // Step and mode are read again after the entry returns. A command entry that moved to step 10
    // in KWN_OPMODE_REMOTE_OP without error has its session adopted and receiving as the accepting
    // side.
    int next = 0;
    OPERATION_MODE mode = KWN_OPMODE_NONE;
    {
        IOContextHold hold(session.m_ioContext);
        next = session.m_ioContext->nStep;
        mode = session.m_ioContext->eMode;
    }
    if (entry.script.entryKind == Script::EntryKind::Command && next == 10 && mode == KWN_OPMODE_REMOTE_OP &&
        !error.IsError()) {
        // The program connected back: the accepting side of its attach follows on this session.
        CJyError adopted = m_driver != nullptr ? m_driver->AdoptAccepted(session)
                                               : FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "No driver to adopt");
        // The receive is posted only after the adoption succeeded, so any failure shows up once in
        // "serve-accepted".
        if (!adopted.IsError())
            adopted = PostReceiveOf(session, 0, entry.script.timeout);
        Note(entry, "serve-accepted", adopted);
        std::lock_guard<std::mutex> guard(m_mutex);
        // Set only when both the adoption and the receive succeeded. Route then sends later
        // completions to RouteReplyAttach.
        entry.serving = !adopted.IsError();
    }
}

// Phase and mode come from the completion's context, read under its lock.
void StepRouter::RouteEntry(Entry& entry, Completion& completion, kwsDatabuf_v2* body, NNMessageBase* message)
{
    CKwNetwork& session = *completion.session;
    std::unique_ptr<kwsDatabuf_v2> ownedBody(body);
    int phase = 0;
    OPERATION_MODE mode = KWN_OPMODE_NONE;
    {
        IOContextHold hold(completion.context);
        phase = completion.context->nStep;
        mode = completion.context->eMode;
    }
    const unsigned long type = completion.messageType;
    // The entry is resumed only on success. Anything it leaves unread is freed here either way.
    if (mode == KWN_OPMODE_REMOTE_OP2) {
        // A transfer the entry started: it goes on in the phase it set.
        if (completion.error.IsError()) {
            Note(entry, "transfer", completion.error);
        } else {
            CallEntry(entry, session, type, ownedBody.get(), message);
        }
        if (ownedBody)
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), ownedBody.get());
        delete message;
        return;
    }

    // An event of an attach the entry started.
    const bool wasAttached = session.m_state == CKwNetwork::ATTACHED;
    // Records whether the attach event failed, so that a service attach in phase 1 can make its
    // second attempt.
    bool failed = false;
    // A failed connect only deletes the message; the unique_ptr still deletes any body.
    if (completion.connect && !completion.connected) {
        Note(entry, "connect", FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", completion.connectError.text.c_str()));
        failed = true;
        delete message;
    } else if (completion.error.IsError()) {
        Note(entry, "transfer", completion.error);
        failed = true;
        if (ownedBody)
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), ownedBody.get());
        delete message;
    } else {
        // Success or failure of the attach step is taken from RouteClient's result.
        failed = RouteClient(entry, completion, ownedBody.release(), message).IsError();
    }
    // An attach on a port the service attach looked up is complete in itself.
    const bool lookedUpPort = entry.script.entryKind == Script::EntryKind::Service && phase == 1;
    // The entry is called with type 0 once, on the completion that first attaches the session. A
    // service attach in phase 1 is excluded, since its attach is complete in itself.
    if (!wasAttached && session.m_state == CKwNetwork::ATTACHED && !lookedUpPort) {
        NNMessageBase* none = nullptr;
        CallEntry(entry, session, 0, nullptr, none);
    } else if (failed && entry.script.entryKind == Script::EntryKind::Service && phase == 1) {
        // The attach on the looked-up port failed: the second attempt.
        NNMessageBase* none = nullptr;
        CallEntry(entry, session, 0, nullptr, none);
    }
}

// A failed transfer frees body and message here and never reaches ReplyAttachAsync.
void StepRouter::RouteReplyAttach(Entry& entry, Completion& completion, kwsDatabuf_v2* body, NNMessageBase* message)
{
    CKwNetwork& session = *completion.session;
    if (completion.error.IsError()) {
        Note(entry, "transfer", completion.error);
        if (body != nullptr)
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(completion.messageType), body);
        delete body;
        delete message;
        return;
    }
    // The flag that ReplyAttachAsync reports back is not used.
    bool unused = false;
    const unsigned long type = completion.messageType;
    // A session in another state refuses the completion and leaves what it carries here.
    const bool refused = session.m_state != CKwNetwork::AUTHENTICATING;
    CJyError error = session.ReplyAttachAsync(completion.header, type, body, message, entry.script.timeout, unused);
    if (refused) {
        if (body != nullptr)
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), body);
        delete body;
        delete message;
    }
    Note(entry, "ReplyAttachAsync:" + std::to_string(type), error);
    if (session.m_state == CKwNetwork::ATTACHED)
        Note(entry, "reply-attached");
}

// An XML session sends a success or fail verdict as a typed message built from the subsystem and
// message index. Every other case, including other verdicts on an XML session, goes out as XDR
// with no body.
CJyError StepRouter::PostVerdict(Entry& entry)
{
    CKwNetwork& session = *entry.session;
    const uint32_t verdict = entry.script.verdict;
    if (session.m_xmlMode && (verdict == KWS_PM_AUTHENTICATE_SUCCESS || verdict == KWS_PM_AUTHENTICATE_FAIL)) {
        const int index = verdict == KWS_PM_AUTHENTICATE_SUCCESS ? NNSession::fields::AuthenticateSuccess::kMessageIndex
                                                                 : NNSession::fields::AuthenticateFail::kMessageIndex;
        NNMessageBase typed(NNSession::fields::kSubsystemIndex, index);
        return session.SendXMLMessageAsync(typed, 0, entry.script.timeout);
    }
    return session.SendXDRMessageAsync(verdict, nullptr, 0, entry.script.timeout);
}

}  // namespace asyncdriver

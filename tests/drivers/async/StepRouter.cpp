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

CNetworkCacheVars& AttachContextOf(CKwNetwork& session)
{
    if (session.m_cacheVars == nullptr)
        session.m_cacheVars = new CNetworkCacheVars();
    return *session.m_cacheVars;
}

CJyError PostReceiveOf(CKwNetwork& session, unsigned long type, int timeout)
{
    unsigned long expected = type;
    if (session.m_xmlMode)
        return session.ReceiveXMLMessageAsync(&expected, 0, timeout);
    return session.ReceiveXDRMessageAsync(&expected, 0, timeout);
}

}  // namespace

Router StepRouter::AsRouter()
{
    return [this](Completion& completion) { Route(completion); };
}

void StepRouter::Add(CKwNetwork& session, const Script& script)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry entry;
    entry.session = &session;
    entry.script = script;
    m_entries.push_back(entry);
}

void StepRouter::Disconnecting(CKwNetwork& session)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry* entry = Find(&session);
    if (entry != nullptr)
        entry->disconnecting = true;
}

std::vector<StepRouter::Event> StepRouter::Events(CKwNetwork& session)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry* entry = Find(&session);
    return entry != nullptr ? entry->events : std::vector<Event>();
}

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

std::string StepRouter::Answer(CKwNetwork& session)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry* entry = Find(&session);
    return entry != nullptr ? entry->answer : std::string();
}

StepRouter::Entry* StepRouter::Find(CKwNetwork* session)
{
    for (Entry& entry : m_entries)
        if (entry.session == session)
            return &entry;
    return nullptr;
}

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
    std::unique_ptr<kwsDatabuf_v2> body(completion.body);
    NNMessageBase* message = completion.message;
    completion.body = nullptr;
    completion.message = nullptr;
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
        if (!entry->script.server && !disconnecting && (completion.connect ? completion.connected
                                                                           : !completion.error.IsError())) {
            RouteClient(*entry, completion, body.release(), message);
            return;
        }
        if (completion.connect) {
            if (!completion.connected)
                Note(*entry, "connect",
                     FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", completion.connectError.text.c_str()));
            else
                Note(*entry, "InitiateConnectionRequestAsync",
                     session.InitiateConnectionRequestAsync(entry->script.timeout));
        } else if (completion.error.IsError()) {
            Note(*entry, "transfer", completion.error);
        } else if (disconnecting) {
            int step = 0;
            {
                IOContextHold hold(completion.context);
                step = completion.context->nStep;
            }
            Note(
                *entry, "DisconnectAsync:" + std::to_string(step),
                session.DisconnectAsync(static_cast<unsigned long>(step), body.get(), &message, entry->script.timeout));
        } else {
            const Call call{
                session, entry->script.timeout, completion.header, completion.messageType, completion.send, body.get(),
                message};
            RouteServer(*entry, call);
        }
        // What the step read it gave back; whatever is left goes here.
        if (body)
            (void)session.FreeReceivedMessage(static_cast<uint32_t>(completion.messageType), body.get());
    }
    delete message;
}

void StepRouter::RouteClient(Entry& entry, Completion& completion, kwsDatabuf_v2* body, NNMessageBase* message)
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
            name = completion.send ? "HandleOutgoingProcessInfo:sent" : "HandleOutgoingProcessInfo:received";
            break;
        case KWS_PM_AUTHENTICATE_REQ: name = "HandleClientAuthenticateRequest"; break;
        case KWS_PM_AUTHENTICATE_RSP: name = "HandleClientAuthenticateResponse"; break;
        case KWS_PM_AUTHENTICATE_SUCCESS: name = "HandleClientAuthenticateSuccess"; break;
        case KWS_PM_AUTHENTICATE_FAIL:
        case KWS_PM_PABORT_REQ: name = "HandleClientAuthenticateFail"; break;
        default: name = "unrouted:" + std::to_string(type); break;
    }
    // The connect's end comes with the attach's own time-out; the rest with the script's.
    int timeout = entry.script.timeout;
    if (completion.connect && session.m_cacheVars != nullptr)
        timeout = static_cast<int>(session.m_cacheVars->timeout);
    if (entry.script.before)
        entry.script.before(session, completion);
    CSessionPort none;
    CJyError error = session.AsyncAttach(nullptr, none, nullptr, completion.header, type, body, message, nullptr,
                                         nullptr, timeout);
    Note(entry, name, error);
    if (session.m_state == CKwNetwork::ATTACHED)
        Note(entry, "attached");
}

void StepRouter::RouteServer(Entry& entry, const Call& call)
{
    CKwNetwork& session = call.session;
    const int timeout = call.timeout;
    switch (call.type) {
        case KWS_PM_CONNECTION_REQ: {
            // The dispatcher keeps the request's header for the negotiation after the response.
            CNetworkCacheVars& attach = AttachContextOf(session);
            (void)session.XDRSerialize_Hdr(call.header, reinterpret_cast<char*>(attach.requestHeader));
            Note(entry, "HandleConnectionRequest",
                 session.HandleConnectionRequest(call.type, call.body, call.message, timeout));
            break;
        }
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
        case IOContext::STEP_SERVER_TLS2:
            Note(entry, "reached:server-tls-stage2");
            break;
        case KWS_PM_AUTHENTICATE_REQ:
            Note(entry, "HandleAuthenticateRequest",
                 session.HandleAuthenticateRequest(call.header, call.type, call.body, call.message, timeout));
            break;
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
                    answer = response->challenge != nullptr ? response->challenge : "";
                }
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    entry.answer = answer;
                }
                Note(entry, "reached:server-answer");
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

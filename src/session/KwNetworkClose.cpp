// Closing a session: the orderly disconnect, the answer to the peer's disconnect, the abort with a
// status notice, and the check that drops a connection idle for too long. Each ends CLOSED with
// the back-end closed and deleted under the back-end lock.
#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"
#include "xdrgen/KwSession.h"

namespace {

// The mode word of the log lines: the typed form or the XDR form of the control message.
const char* ModeText(bool typed)
{
    // True gives "Object" for the typed NNMessageBase path and false gives "Message" for the XDR
    // path. The word only appears in the error log lines below.
    return typed ? "Object" : "Message";
}

}  // namespace

// This takes the back-end lock rather than m_connLock. The state is set to CLOSED first, then the
// back-end is told to disconnect and is deleted. The Disconnect result is dropped because the
// session closes either way. With no back-end, only the state and the two transport parts change.
void CKwNetwork::CloseBackend()
{
    KwCriticalSectionHold backend(m_backendLock);
    m_debugLevel = m_debug.getDebugLevel();
    // m_state is read through load() elsewhere, so other threads see CLOSED before the back-end is
    // shut down.
    m_state = CLOSED;
    if (m_backend != nullptr) {
        (void)m_backend->Disconnect();
        delete m_backend;
        m_backend = nullptr;
    }
    // Whatever the session still had of the back-end's buffers went with it.
    m_backendTransport.header = kwnTransportPart();
    m_backendTransport.data = kwnTransportPart();
}

// This is the state gate for Disconnect, and the function name passed in is the caller's, used for
// the trace line. Only LISTENING or ATTACHED may disconnect. Any other state returns error 774
// naming the current state, and Disconnect returns that error without touching the back-end.
CJyError CKwNetwork::StartDisconnect(const char* function)
{
    // Disconnect reads m_debugLevel after this call without reading it again, so this refresh
    // serves both functions.
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(function, 11, "%s", "Disconnecting session");
    if (m_state != LISTENING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "This object is not in attached or listening state to do disconnect. Current "
                                       "State is %d",
                                       m_state.load());
    return CJyError();
}

// This runs under m_connLock for the whole exchange. An ATTACHED session sends a disconnect
// request on the control channel and waits for the response. A LISTENING session has no peer, so
// it goes straight to CloseBackend. Send and receive failures are only logged at levels above 4,
// and success is returned either way. timedOut reports the last send or receive that ran.
CJyError CKwNetwork::Disconnect(int timeout, bool& timedOut)
{
    // The flag is cleared first so that a LISTENING close, which sends nothing, reports false.
    timedOut = false;
    KwCriticalSectionHold connection(m_connLock);
    {
        // The refused state is the only case in which Disconnect returns an error, and the
        // back-end is left as it was.
        CJyError refused = StartDisconnect(__FUNCTION__);
        if (refused.IsError())
            return refused;
    }

    if (m_state == ATTACHED) {
        CJyError sent;
        // Typed mode sends an NNSession Disconnect carrying the current KwnNow time. XDR mode
        // sends the bare KWS_PM_DISCONNECT_REQ primitive with no body.
        if (m_xmlMode) {
            namespace D = NNSession::fields::Disconnect;
            NNMessageBase request(NNSession::fields::kSubsystemIndex, D::kMessageIndex);
            request.setint64(D::time_field, D::time_slot, KwnNow(), D::kTagId, D::time_id);
            sent = SendXMLMessage(request, KWS_HDR_CONTROL, timeout, timedOut);
        } else {
            sent = SendXDRMessage(KWS_PM_DISCONNECT_REQ, nullptr, static_cast<int>(KWS_HDR_CONTROL), timeout, timedOut);
        }
        if (sent.IsError()) {
            if (m_debugLevel > 4)
                m_debug.DebugLvl(__FUNCTION__, 5, "%s",
                                 CJyString::Format("Error [{1}] sending disconnect request {2}",
                                                   CJyString(sent.AsString().c_str()), CJyString(ModeText(m_xmlMode)))
                                     .c_str());
        } else {
            // The receive calls take the expected type by pointer, and FreeReceivedMessage is
            // given its value as it stands after the call.
            unsigned long expected = KWS_PM_DISCONNECT_RSP;
            CJyError received;
            if (m_xmlMode) {
                NNMessageBase* response = nullptr;
                received = ReceiveXMLMessage(&expected, response, nullptr, 0, timeout, timedOut);
                // The content of the response is not used. The typed message is deleted here
                // whether or not the receive succeeded, and deleting a null pointer does nothing.
                delete response;
            } else {
                kwsDatabuf_v2 response;
                // The XDR body is handed to FreeReceivedMessage even when the receive failed.
                received = ReceiveXDRMessage(&expected, &response, nullptr, 0, timeout, timedOut);
                (void)FreeReceivedMessage(static_cast<uint32_t>(expected), &response);
            }
            if (received.IsError() && m_debugLevel > 4)
                m_debug.DebugLvl(__FUNCTION__, 5, "%s",
                                 CJyString::Format("Error [{1}] receiving disconnect response {2}",
                                                   CJyString(received.AsString().c_str()),
                                                   CJyString(ModeText(m_xmlMode)))
                                     .c_str());
        }
    }

    // Every path past the state check reaches this call, failed sends included, so the session
    // ends CLOSED.
    CloseBackend();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Disconnect done");
    return CJyError();
}

// This answers a peer's disconnect request and is allowed only in ATTACHED state; otherwise it
// returns error 774. It sends a typed DisconnectResp with the time, or a bare
// KWS_PM_DISCONNECT_RSP. It then closes the back-end and returns success whatever the send did.
CJyError CKwNetwork::ReplyDisconnect(int timeout, bool& timedOut)
{
    timedOut = false;
    KwCriticalSectionHold connection(m_connLock);
    // Unlike Disconnect, this function reads the debug level itself because it has no
    // StartDisconnect step.
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Replying to disconnect request");
    if (m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "This object is not in attached state for reply disconnect. Current State is %d",
                                       m_state.load());

    CJyError sent;
    if (m_xmlMode) {
        namespace R = NNSession::fields::DisconnectResp;
        NNMessageBase response(NNSession::fields::kSubsystemIndex, R::kMessageIndex);
        response.setint64(R::time_field, R::time_slot, KwnNow(), R::kTagId, R::time_id);
        sent = SendXMLMessage(response, KWS_HDR_CONTROL, timeout, timedOut);
    } else {
        sent = SendXDRMessage(KWS_PM_DISCONNECT_RSP, nullptr, static_cast<int>(KWS_HDR_CONTROL), timeout, timedOut);
    }
    // A failed response is logged from level 1 upward, where Disconnect's failures need level 5.
    if (sent.IsError() && m_debugLevel > 0)
        m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                         CJyString::Format("Error [{1}] sending disconnect response {2}",
                                           CJyString(sent.AsString().c_str()), CJyString(ModeText(m_xmlMode)))
                             .c_str());

    CloseBackend();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Disconnect response done");
    return CJyError();
}

// This sends an abort notice carrying status and is allowed in AUTHENTICATING or ATTACHED state;
// otherwise it returns error 774. It waits for no reply, closes the back-end, and returns success
// even when the notice failed to go out.
CJyError CKwNetwork::AbortConnection(kwsStatus& status, int timeout, bool& timedOut)
{
    timedOut = false;
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Aborting session with error : {1}:{2}",
                                           CJyString(static_cast<int>(status.errtype)),
                                           CJyString(static_cast<unsigned long>(status.errnum)))
                             .c_str());
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "This object is not in correct state to abort. Current State is %d",
                                       m_state.load());

    CJyError sent;
    if (m_xmlMode) {
        namespace P = NNSession::fields::PAbortRequest;
        namespace S = NNSession::fields::Status;
        NNMessageBase notice(NNSession::fields::kSubsystemIndex, P::kMessageIndex);
        // The accessor returns a reference to the slot holding the nested Status message. When
        // that slot is null, the notice goes out without errtype, errnum and close.
        NNMessageBase*& carried = notice.getObjectAccessor(true, true, P::status_field, P::status_slot, P::kTagId,
                                                           P::status_id, NNSession::fields::kSubsystemIndex,
                                                           S::kMessageIndex);
        if (carried != nullptr) {
            carried->setint64(S::errtype_field, S::errtype_slot, static_cast<int64_t>(status.errtype), S::kTagId,
                              S::errtype_id);
            carried->setint64(S::errnum_field, S::errnum_slot, static_cast<int64_t>(status.errnum), S::kTagId,
                              S::errnum_id);
            carried->setint64(S::close_field, S::close_slot, static_cast<int64_t>(status.close), S::kTagId,
                              S::close_id);
        }
        sent = SendXMLMessage(notice, KWS_HDR_CONTROL, timeout, timedOut);
    } else {
        kwsDatabuf_v2 notice;
        // The body is the caller's kwsStatus struct, all sizeof(kwsStatus) bytes of it, used as
        // the external buffer for this one send.
        notice.setExternalBuffer(reinterpret_cast<char*>(&status), static_cast<uint32_t>(sizeof status));
        sent = SendXDRMessage(KWS_PM_PABORT_REQ, &notice, static_cast<int>(KWS_HDR_CONTROL), timeout, timedOut);
    }
    // The peer may be gone already: the abort goes on whether the notice left or not.
    if (sent.IsError())
        sent.Push(FXLOC);

    // The back-end is closed whatever the send did, so a peer that has already gone still ends
    // this side CLOSED.
    CloseBackend();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Connection aborted");
    return CJyError();
}

// This returns false for any state other than LISTENING or ATTACHED, and for a missing back-end.
// An ATTACHED session idle past its limit is aborted here and reported false. Otherwise the
// back-end's own check decides, and it is told whether the session is only listening.
bool CKwNetwork::IsConnectionGood()
{
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if ((m_state != LISTENING && m_state != ATTACHED) || m_backend == nullptr)
        return false;
    uint32_t idleSeconds = 0;
    // IsConnectionIdle fills idleSeconds for the log line. A LISTENING session is never aborted
    // for idleness and falls through to the back-end check.
    if (IsConnectionIdle(&idleSeconds) && m_state == ATTACHED) {
        // The abort status is session error type, errnum 774, close KWS_CLOSE_ABORT. The abort is
        // given a 300 timeout and its result and timeout flag are dropped.
        kwsStatus status{};
        status.errtype = KWS_ERRTYPE_SESSION;
        status.errnum = 774;
        status.close = KWS_CLOSE_ABORT;
        bool localAbort = false;
        (void)AbortConnection(status, 300, localAbort);
        // This line is logged at any debug level, after the abort, with the idle time next to the
        // configured idle limit from m_patched.
        m_debug.Debug(__FUNCTION__, "Tried to use inactive socket after [%u] seconds. Session/Idle_Disconnect_sec set to [%u]",
                      idleSeconds, m_patched->idleDisconnectSec);
        return false;
    }
    return m_backend->IsConnected(m_state == LISTENING);
}

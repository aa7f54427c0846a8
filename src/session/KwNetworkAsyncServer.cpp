// The accepting side of an attach in the asynchronous mode: the dispatcher that takes each
// completion of a session being attached to its step, the check of the client's answer to the
// challenge, and the second TLS stage. The steps do the blocking reply's work, cut at every wait.
#include <map>
#include <memory>
#include <string>

#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCertIO.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"
#include "xdrgen/KwSession.h"

using namespace kwnauth;

namespace {

// Event id recorded, with the remote host, when PostAnswerVerdict refuses the client's answer.
enum : uint32_t { KWS_SC_AUTHNOMATCH = 0x0900002A };

// The management server does not know the client.
constexpr unsigned kClientUnknown = 13;
// Completion values below this one are step codes, never a message with a decoded body.
constexpr unsigned long kFirstMessageType = 0x100;

}  // namespace

// Takes one completion of an attach being accepted and hands it to its step. The trailing flag is
// not read. The message and body are owned here once the state check passes. The connection lock
// is held throughout, so every step runs under m_connLock. The result is the step's error, or an
// empty error for a type no step takes.
CJyError CKwNetwork::ReplyAttachAsync(kwsHostProtocolHeader& header, unsigned long type, kwsDatabuf_v2* data,
                                      NNMessageBase* message, int timeout, bool&)
{
    // The lock is held until return. The steps and the final freeing of payloads all happen inside
    // it.
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    // Only a session in AUTHENTICATING accepts attach completions. The error text reports the
    // current state.
    if (m_state != AUTHENTICATING)
        return FXErrorUtil::ErrorWin32(
            FXLOC, 774, "This object is not in authenticating state to do replyAttach. Current State is %d",
            m_state.load());

    // What was delivered is consumed from here on, whatever the step makes of it.
    std::unique_ptr<NNMessageBase> ownedMessage(message);
    std::unique_ptr<kwsDatabuf_v2> ownedData(data);
    // An expected type of 0, whether from a missing context or from ulMsgType being clear, lets
    // any type through.
    unsigned long expected = 0;
    if (m_ioContext != nullptr) {
        // ulMsgType is read under the context's own hold.
        IOContextHold hold(m_ioContext);
        expected = m_ioContext->ulMsgType;
    }

    CJyError error;
    // For example, if ulMsgType holds KWS_PM_AUTHENTICATE_RSP and KWS_PM_PROCESSINFO arrives, the
    // error names both and no step runs. The payloads are still freed below.
    if (expected != 0 && expected != type) {
        const std::string connectionText = GetConnectionStr();
        error = FXErrorUtil::ErrorWin32(
            FXLOC, 774,
            "Unexpected message from RemoteHost=%s, RemoteProcess=%s, Received Msg=%lu:%s, Expected=%lu:%s. "
            "Connection string: %s",
            m_remoteHostName.c_str(), m_remoteProcessName.c_str(), type, KWN_PRIM_STRING(static_cast<uint32_t>(type)),
            expected, KWN_PRIM_STRING(static_cast<uint32_t>(expected)), connectionText.c_str());
    } else if (type != KWS_PM_CONNECTION_REQ && m_cacheVars == nullptr) {
        // Every step except the connection request reads m_cacheVars, so a completion that arrives
        // with no attach context is refused.
        const std::string connectionText = GetConnectionStr();
        error = FXErrorUtil::ErrorWin32(
            FXLOC, 774,
            "Unexpected message from RemoteHost=%s, RemoteProcess=%s, Received Msg=%lu:%s. Cached object is empty. "
            "Connection string: %s",
            m_remoteHostName.c_str(), m_remoteProcessName.c_str(), type, KWN_PRIM_STRING(static_cast<uint32_t>(type)),
            connectionText.c_str());
    } else {
        // The trace is logged at level 10 or higher; the closing trace below needs more than 10.
        if (m_debugLevel >= 10)
            m_debug.DebugLvl(
                __FUNCTION__, 10, "%s",
                CJyString::Format("ReplyAttachAsync handling message Type:{1}-{2}, timeout:{3}, Remote Host {4}, "
                                  "Remote Process {5}, Remote Pid {6}, Remote ThreadId {7}, Remote Service Name {8}",
                                  CJyString(type), CJyString(KWS_PRIM_STRING(static_cast<uint32_t>(type))),
                                  CJyString(timeout), CJyString(m_remoteHostName.c_str()),
                                  CJyString(m_remoteProcessName.c_str()),
                                  CJyString(static_cast<unsigned long>(m_remoteProcessId)),
                                  CJyString().AppendHexValue(m_remoteThreadId),
                                  CJyString(m_remoteServiceName.c_str()))
                    .c_str());
        // The steps get borrowed pointers. ownedMessage and ownedData stay the owners and free
        // both after the switch, so a step must not delete them.
        kwsDatabuf_v2* d = ownedData.get();
        NNMessageBase* m = ownedMessage.get();
        // The steps take the connection request's header, kept in the attach context.
        kwsHostProtocolHeader cached{};
        // Without a context, or for the connection request itself, cached stays value-initialized.
        // The result of the decode is ignored.
        if (m_cacheVars != nullptr && type != KWS_PM_CONNECTION_REQ)
            (void)XDRUnSerialize_Hdr(reinterpret_cast<const char*>(m_cacheVars->requestHeader), cached);
        // A type with no case leaves error empty, so it is reported as success.
        switch (type) {
        case IOContext::STEP_SERVER_TLS1: error = HandleSSLAuthentication_Stage1(); break;
        case IOContext::STEP_SERVER_TLS2: error = HandleSSLAuthentication_Stage2(timeout); break;
        case KWS_PM_CONNECTION_REQ:
            (void)XDRSerialize_Hdr(header, reinterpret_cast<char*>(AttachContext().requestHeader));
            error = HandleConnectionRequest(type, d, m, timeout);
            break;
        case KWS_PM_CONNECTION_RSP: error = HandleConnectionResponse(cached, type, d, m, timeout); break;
        case KWS_PM_PROCESSINFO: error = HandleProcessInfo(cached, type, d, m, timeout); break;
        case KWS_PM_AUTHENTICATE_REQ: error = HandleAuthenticateRequest(cached, type, d, m, timeout); break;
        case KWS_PM_AUTHENTICATE_RSP: error = HandleAuthenticateResponse(cached, type, d, m, timeout); break;
        case KWS_PM_AUTHENTICATE_SUCCESS: error = HandleAuthenticateSuccess(cached, type, d, m); break;
        case KWS_PM_AUTHENTICATE_FAIL: error = HandleAuthenticateFail(cached, type, d, m); break;
        // Unknown types fall through with no error and no step.
        default: break;
        }
    }

    // The message is released before the body, whatever the step returned.
    ownedMessage.reset();
    // A step gives back the decoded body it read and empties it; what is left was never read.
    if (ownedData && type >= kFirstMessageType)
        (void)FreeReceivedMessage(static_cast<uint32_t>(type), ownedData.get());
    // The body object itself goes on every path. Only what was left in it was handed to
    // FreeReceivedMessage first.
    ownedData.reset();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReplyAttach done");
    // Both payloads have already been released at this point, on the error path as well.
    return error;
}

// Is called twice per answer. When bSend is 1 the challenge has just gone out, and this call only
// posts the receive for the client's answer. On the next call the answer is read, checked against
// the cached challenge, and the verdict is posted.
CJyError CKwNetwork::HandleAuthenticateResponse(kwsHostProtocolHeader&, unsigned long type, kwsDatabuf_v2* data,
                                                NNMessageBase* message, int timeout)
{
    namespace AR = NNSession::fields::AuthenticateResponse;
    // Without a context nothing is done and no error is given.
    if (m_ioContext == nullptr)
        return CJyError();
    int sent = 0;
    {
        IOContextHold hold(m_ioContext);
        // bSend is copied under the hold, and the decision below uses the copy.
        sent = m_ioContext->bSend;
    }
    if (sent == 1) {
        // The challenge went out: the client's answer comes next.
        CJyError error = PostMessageReceive(KWS_PM_AUTHENTICATE_RSP, timeout);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError();
    }

    std::string answer;
    // XML mode reads the answer from the decoded message. XDR mode reads it from the body buffer.
    if (m_xmlMode) {
        if (message == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s",
                                           "XML KWS_PM_AUTHENTICATE_RSP Object is expected. But it is empty");
        // The answer is taken from the challenge field, the same field the challenge travelled in.
        answer = message->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id);
    } else {
        // A null body and a body with no buffer both end up here as a null response, which is an
        // error.
        const kwsAuthenticateResponse* response =
            data != nullptr ? reinterpret_cast<const kwsAuthenticateResponse*>(data->getDataBuffer()) : nullptr;
        if (response == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s",
                                           "XDR KWS_PM_AUTHENTICATE_RSP Object is expected. But it is empty");
        // A null challenge field leaves the answer empty, and the empty answer goes to validation
        // as it is.
        if (response->challenge != nullptr)
            answer = response->challenge;
        // The XDR body goes back as soon as the answer string is copied. A type of 0 is returned
        // as KWS_PM_AUTHENTICATE_RSP.
        GiveBodyBack(type != 0 ? type : KWS_PM_AUTHENTICATE_RSP, data);
    }

    // The challenge this session sent, not one generated for anyone since.
    const std::string challenge = m_cacheVars != nullptr ? m_cacheVars->challenge : std::string();
    bool validationTimedOut = false;
    // The peer's platform type, recorded earlier in the attach, goes to validation with the
    // answer.
    CJyError validation = ValidateClientPassword(challenge, answer, static_cast<KwsPlatType_e>(m_peerClientPlatformType),
                                                 timeout, validationTimedOut);
    // The copied answer is wiped before the verdict is sent, on every outcome.
    Wipe(answer);
    return PostAnswerVerdict(validation, timeout);
}

// Turns the validation result into one of three ends. Any error other than Win32 13 (client
// unknown) posts AuthenticateFail and returns no error. Client unknown drops the backend and
// closes with an error. Success sends AuthenticateSuccess in the session's encoding.
CJyError CKwNetwork::PostAnswerVerdict(const CJyError& validation, int timeout)
{
    // Only a code other than kClientUnknown counts as a bad answer here. Client unknown falls to
    // the next branch.
    if (validation.IsError() && !FXErrorUtil::IsWin32(validation, kClientUnknown)) {
        m_debug.Error(__FUNCTION__, "%s",
                      CJyString::Format("Client ({1}) can not be validated, bad password, error ({2})",
                                        CJyString(GetConnectionStr().c_str()),
                                        CJyString(validation.AsString().c_str()))
                          .c_str());
        // The attach fails when this refusal has gone out.
        (void)PostAuthenticateFail(timeout);
        // The refusal event has an empty first argument and the remote host as its second.
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHNOMATCH, "ss", "", m_remoteHostName.c_str());
        // The dispatcher sees success. The refusal travels in the posted AuthenticateFail message,
        // and the result of posting it is ignored.
        return CJyError();
    }
    if (validation.IsError()) {
        // The management server does not know the client: it gets no verdict, only the end.
        if (m_backend != nullptr) {
            (void)m_backend->Disconnect();
            // The backend is deleted only after its Disconnect, and only when one exists.
            DeleteBackend();
        }
        // CLOSED is set with no message sent to the client.
        m_state = CLOSED;
        CJyError error = validation;
        // The validation error is returned with the connection text added.
        return error.Push(FXLOC, "Couldn't find client (%s) in DB", GetConnectionStr().c_str());
    }

    CJyError error;
    if (m_xmlMode) {
        // The success message carries no fields, only its subsystem and message index.
        NNMessageBase success(NNSession::fields::kSubsystemIndex, NNSession::fields::AuthenticateSuccess::kMessageIndex);
        // The XML verdict goes with the KWS_HDR_CONTROL header value. The XDR one has no body.
        error = SendXMLMessageAsync(success, KWS_HDR_CONTROL, timeout);
    } else {
        error = SendXDRMessageAsync(KWS_PM_AUTHENTICATE_SUCCESS, nullptr, 0, timeout);
    }
    // A failed send is returned as an error; state and backend are left as they are.
    if (error.IsError())
        return error.Push(FXLOC, "Failed to send authentication success to client (%s)", GetConnectionStr().c_str());
    return CJyError();
}

// The second server TLS stage. It runs the parameter exchange on the channel that stage one left
// in the context, then sends a refusal when one is owed. It puts the plain socket back to blocking
// and destroys the channel whatever happened. On success the session and its context become
// ATTACHED.
CJyError CKwNetwork::HandleSSLAuthentication_Stage2(int timeout)
{
    // A missing context and a missing channel both count as an uninitialized channel.
    CCCSocket* channel = m_cacheVars != nullptr ? m_cacheVars->tlsSocket : nullptr;
    if (channel == nullptr) {
        // The event, the error log and the returned error all carry the same text.
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_SSLAUTH, "ss", m_remoteHostName.c_str(),
                                          "SSL socket hasn't been initialized");
        m_debug.Error(__FUNCTION__, "%s", "SSL socket hasn't been initialized");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "SSL socket hasn't been initialized");
    }

    // The host name is saved before the exchange. The failure event below uses this copy when no
    // client map arrived.
    const std::string hostBefore = m_remoteHostName;
    bool mapReceived = false;
    CJyError error;
    try {
        // Both exception kinds are turned into errors, so the refusal, the socket reset and the
        // channel destruction below always run.
        error = SSLServerParams(channel, mapReceived, true, timeout);
    } catch (const KwException& exception) {
        error = FXErrorUtil::ErrorInt(FXLOC, 1, "%s", exception.message != nullptr ? exception.message : "");
    } catch (const CJyError& thrown) {
        error = thrown;
    }

    // The refusal is owed to a client whose map arrived, never to one that sent none.
    SendTlsRefusal(channel, error, mapReceived, timeout);
    // Only a socket backend has a descriptor to put back to blocking. Later session messages use
    // it outside the channel.
    CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(m_backend);
    if (backend != nullptr) {
        CJySocket socket = backend->GetConnectedSocket();
        (void)socket.SetToBlocking();
    }
    // The channel is destroyed on success and on failure. The context pointer is cleared so no
    // later step can reach it. The context must exist here, because the channel came from it.
    cccDestroySocket(channel);
    m_cacheVars->tlsSocket = nullptr;

    if (error.IsError()) {
        const std::string& host = mapReceived ? m_remoteHostName : hostBefore;
        // A TLS error with no common CA gets its own event, carrying only the host. Every other
        // TLS error records the host and the error text.
        if (FXErrorUtil::IsInt(error, kTlsNoCommonCA))
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_NOCA, "ss", host.c_str());
        else
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_SSLAUTH, "ss", host.c_str(), error.AsString().c_str());
        m_debug.Error(__FUNCTION__, "Error while SSL authentication. [%s]", error.AsString().c_str());
        return error.Push(FXLOC);
    }
    // The unsilence call and the ATTACHED state are reached only on success.
    UnsilenceAfterNSCall(true);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "Completed final Stage 2 of authentication for [%s]",
                         m_remoteHostName.c_str());
    // The session state and the context mode both become attached. The mode is set under the
    // context's hold.
    m_state = ATTACHED;
    if (m_ioContext != nullptr) {
        IOContextHold hold(m_ioContext);
        m_ioContext->eMode = KWN_OPMODE_ATTACHED;
    }
    return CJyError();
}

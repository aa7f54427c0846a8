// The connecting side of an attach in the asynchronous mode: the one entry that takes every event
// of the attach and hands it to its step, the step that starts the connect, and the step that
// takes the peer's process information and starts the authentication. Each step posts one
// transfer (or starts the connect) and returns; the driver delivers the completion as the next
// event.
#include <string.h>

#include <memory>
#include <string>

#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCertIO.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"
#include "session/KwnHandshake.h"
#include "xdrgen/KwSession.h"

using namespace kwnhandshake;

namespace {

// Status codes recorded in m_lastEvent when the start step turns an attach away or the credentials
// are incomplete; each call site pairs one with the format "sss" and three string arguments.
enum : uint32_t {
    KWS_SC_MISSARGUMENT = 0x0900000D,
    KWS_SC_INVSTATE = 0x0900001E,
    KWS_SC_AUTHCLIENTNAME = 0x09000023,
};

// Event values below this one are the attach's own events, never a message with a decoded body.
constexpr unsigned long kFirstMessageType = 0x100;

}  // namespace

// ---- The dispatcher

CJyError CKwNetwork::AsyncAttach(const char* remoteHost, CSessionPort& port, const char* localClientName,
                                 kwsHostProtocolHeader& header, unsigned long messageType, kwsDatabuf_v2* body,
                                 NNMessageBase* message, connectCallBack callback, void* userData, int timeout)
{
    // What was delivered is ours from here on, whatever happens to the event.
    std::unique_ptr<kwsDatabuf_v2> ownedBody(body);
    std::unique_ptr<NNMessageBase> ownedMessage(message);
    // The connection lock is held for the whole event: the mismatch check, the step and the
    // freeing of what was delivered all run under it.
    KwCriticalSectionHold connection(m_connLock);
    // The debug level is read again on every event, so a change of the setting takes effect from
    // the next event on.
    m_debugLevel = m_debug.getDebugLevel();

    // Zero means nothing is expected, either because there is no IO context yet or because it
    // holds no message type; the mismatch check below is then skipped.
    unsigned long expected = 0;
    if (m_ioContext != nullptr) {
        IOContextHold hold(m_ioContext);
        expected = m_ioContext->ulMsgType;
    }
    // The peer's refusal and its abort notice may come in place of whatever was expected; they
    // end the attach, so they always reach their step.
    const bool ending = messageType == KWS_PM_AUTHENTICATE_FAIL || messageType == KWS_PM_PABORT_REQ;
    CJyError error;
    // Example: with KWS_PM_AUTHENTICATE_RSP expected and KWS_PM_PROCESSINFO delivered, no step
    // runs and the error carries both types and the connection string; the delivered body and
    // message are still freed below.
    if (expected != 0 && expected != messageType && !ending) {
        const std::string connectionText = GetConnectionStr();
        error = FXErrorUtil::ErrorWin32(
            FXLOC, 774,
            "Unexpected message from RemoteHost=%s, RemoteProcess=%s, Received Msg=%lu:%s, Expected=%lu:%s. "
            "Connection string: %s",
            m_remoteHostName.c_str(), m_remoteProcessName.c_str(), messageType,
            KWN_PRIM_STRING(static_cast<uint32_t>(messageType)), expected,
            KWN_PRIM_STRING(static_cast<uint32_t>(expected)), connectionText.c_str());
    } else {
        // This trace uses level 10 or more, while the other traces of the attach use more than 10.
        if (m_debugLevel >= 10)
            m_debug.DebugLvl(
                __FUNCTION__, 10, "%s",
                CJyString::Format("AsyncAttach handling message Type:{1}-{2}, timeout:{3}, Remote Host {4}, Remote "
                                  "Process {5}, Remote Pid {6}, Remote ThreadId {7}, Remote Service Name {8}",
                                  CJyString(messageType), CJyString(KWS_PRIM_STRING(static_cast<uint32_t>(messageType))),
                                  CJyString(timeout), CJyString(m_remoteHostName.c_str()),
                                  CJyString(m_remoteProcessName.c_str()),
                                  CJyString(static_cast<unsigned long>(m_remoteProcessId)),
                                  CJyString(Hex(m_remoteThreadId).c_str()), CJyString(m_remoteServiceName.c_str()))
                    .c_str());
        // The steps only borrow these pointers; the unique_ptrs still own them and free them after
        // the switch.
        kwsDatabuf_v2* b = ownedBody.get();
        NNMessageBase* m = ownedMessage.get();
        // The STEP_ values are the attach's own events and the KWS_PM_ values are protocol
        // messages; an event with no case falls to default, gets no error and has its delivered
        // data freed.
        switch (messageType) {
        case IOContext::STEP_CLIENT_CONNECT:
            // The time-out is written only when no attach context exists yet, so a context that is
            // already there keeps the value it has.
            if (m_cacheVars == nullptr)
                AttachContext().timeout = static_cast<uint32_t>(timeout);
            // Success here means the connect has been started; its completion comes back as
            // STEP_CLIENT_CONNECTED.
            error = HandleGetConnection(remoteHost, port, localClientName, callback, userData, timeout);
            // The reset of a failed or closed session took the attach context with it; the driver
            // still needs the attach's time-out for the connected event.
            if (m_cacheVars == nullptr)
                AttachContext().timeout = static_cast<uint32_t>(timeout);
            break;
        case IOContext::STEP_CLIENT_CONNECTED: error = InitiateConnectionRequestAsync(timeout); break;
        case IOContext::STEP_CLIENT_TLS1: error = HandleClientSSLAuthentication_Stage1(timeout); break;
        case IOContext::STEP_CLIENT_TLS2: error = HandleClientSSLAuthentication_Stage2(timeout); break;
        case KWS_PM_CONNECTION_REQ: error = HandleOutGoingConnectionRequest(timeout); break;
        case KWS_PM_CONNECTION_RSP: error = HandleIncomingConnectionResponse(header, timeout); break;
        case KWS_PM_PROCESSINFO: error = HandleOutgoingProcessInfo(b, m, timeout); break;
        case KWS_PM_AUTHENTICATE_REQ:
            error = HandleClientAuthenticateRequest(header, messageType, b, m, timeout);
            break;
        case KWS_PM_AUTHENTICATE_RSP:
            error = HandleClientAuthenticateResponse(header, messageType, b, m, timeout);
            break;
        case KWS_PM_AUTHENTICATE_SUCCESS: error = HandleClientAuthenticateSuccess(header, messageType, b, m); break;
        // The refusal and the abort share one step, which always ends the attach with an error.
        case KWS_PM_AUTHENTICATE_FAIL:
        case KWS_PM_PABORT_REQ: error = HandleClientAuthenticateFail(header, messageType, b, m); break;
        default: break;
        }
    }

    // The typed message is released before the body is freed.
    ownedMessage.reset();
    // A step gives back the decoded body it read and empties it; what is left was never read.
    if (ownedBody && messageType >= kFirstMessageType)
        (void)FreeReceivedMessage(static_cast<uint32_t>(messageType), ownedBody.get());
    ownedBody.reset();

    // On success a fresh empty error is returned rather than the step's own.
    if (!error.IsError())
        return CJyError();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "Failed to attach to [%s]. [%s]", m_remoteHostName.c_str(),
                         error.AsString().c_str());
    // Push adds this location to the error the step gave back.
    return error.Push(FXLOC);
}

// ---- The start event

CJyError CKwNetwork::HandleGetConnection(const char* remoteHost, CSessionPort& port, const char* localClientName,
                                         connectCallBack callback, void* userData, int timeout)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Input: remoteHost {1}, remotePort {2}",
                                           CJyString(remoteHost != nullptr ? remoteHost : "Null"),
                                           CJyString(port.ToString().c_str()))
                             .c_str());

    // FAILED or CLOSED is reset and the attach goes on, INIT goes on unchanged, and any other
    // state is refused with KWS_SC_INVSTATE and left as it is.
    if (m_state == FAILED || m_state == CLOSED) {
        Reset();
    } else if (m_state != INIT) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_INVSTATE, "sss", "", remoteHost != nullptr ? remoteHost : "",
                                          AttachStateName(m_state));
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "This object is not in init state to do attach; Current State is %d",
                                       m_state.load());
    }
    // The order of the checks decides what is reported: a null host is always reported as a
    // missing remote host, whatever the port, while an invalid port is reported only together with
    // a non-null host.
    if (!port.IsValid() && remoteHost != nullptr) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_MISSARGUMENT, "sss", "", remoteHost, "Port");
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Port passed is not valid. [%s].", port.ToString().c_str());
    }
    if (remoteHost == nullptr) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_MISSARGUMENT, "sss", "", "", "Remote host");
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid remoteHost (NULL).");
    }

    // A null local client name keeps the name set by an earlier attach.
    if (localClientName != nullptr)
        m_localClientName = localClientName;
    std::string host;
    std::string client;
    CSessionPort daemonPort;
    // The remote host text is split into host, client and daemon port; when this fails, none of
    // the remote fields below are changed.
    CJyError error = DemangleHostNameToComps(remoteHost, &host, &client, &daemonPort, &m_lastEvent);
    if (error.IsError())
        return error.Push(FXLOC);
    m_remoteHostName = host;
    m_remoteClientName = client;
    m_hostNamePort = daemonPort;
    // The full host text is kept as given, next to the parts it was split into.
    m_patched->connectHost = remoteHost;
    m_remotePort = port;
    // From here on every failure sets FAILED, so that the next start event passes through Reset
    // instead of being refused.
    m_state = AUTHENTICATING;

    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Trying to setup conn [Timeout={1}]", CJyString(timeout)).c_str());

    // The wait for certificates applies only when ClientCertWaitApplies says so for this object.
    if (ClientCertWaitApplies(*this)) {
        // A service process whose certificates never come must not hold the session lock and the
        // driver's thread for ever: the wait ends with the attach's time-out, and the session can
        // be started again.
        bool timedOut = false;
        // A failed or timed-out wait ends the attach before any back-end is created.
        error = WaitForClientCertificates(m_debug, timeout, timedOut);
        if (error.IsError()) {
            m_state = FAILED;
            return error.Push(FXLOC);
        }
    }

    // Kind 4 is TCP here: the attach to a service reaches the daemon and the service on it.
    error = NewConnectBackend(true);
    if (error.IsError()) {
        m_state = FAILED;
        return error.Push(FXLOC);
    }
    // The name to connect to comes from ConnectHostName and may differ from the remote host text
    // given to this step.
    const std::string target = ConnectHostName(*this);
    // The back-end gets the callback and its user data, the attach's time-out and the
    // firewall-bypass setting, and reports the result of the connect later.
    error = m_backend->GetConnectionAsync(target.c_str(), m_remotePort, m_localClientName.c_str(), timeout, callback,
                                          userData, m_bypassFirewall);
    if (error.IsError()) {
        // The back-end is deleted so that the next start event creates a new one.
        DeleteBackend();
        m_state = FAILED;
        return error.Push(FXLOC);
    }
    return CJyError();
}

// ---- Process information and the start of the authentication

CJyError CKwNetwork::HandleOutgoingProcessInfo(kwsDatabuf_v2* body, NNMessageBase* message, int timeout)
{
    // Without an IO context the event is ignored and no error is returned.
    if (m_ioContext == nullptr)
        return CJyError();
    int direction = 0;
    {
        IOContextHold hold(m_ioContext);
        // bSend is read under the context's hold: 1 means the completed transfer was the send of
        // this side's process information, and 0 means a receive of the peer's.
        direction = m_ioContext->bSend;
    }
    if (direction == 1) {
        // After the send, the receive of the peer's process information is posted; the driver
        // delivers its completion as KWS_PM_PROCESSINFO again, this time with bSend 0.
        CJyError error = PostMessageReceive(KWS_PM_PROCESSINFO, timeout);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError();
    }
    // Any other value of bSend is ignored.
    if (direction != 0)
        return CJyError();

    // In XML mode a typed message is stored; otherwise, or when XML mode has no message, the XDR
    // body is stored and given back. With neither, nothing is stored and authentication still
    // starts.
    if (m_xmlMode && message != nullptr) {
        StoreTypedProcessInfo(*this, *message, false);
    } else if (body != nullptr) {
        StoreXdrProcessInfo(*this, *body);
        GiveBodyBack(KWS_PM_PROCESSINFO, body);
    }
    TraceGotConnection(*this, __FUNCTION__);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "ForceSSL=%d, PeerWantsSSL=%d", cccForceSSL.load(), m_peerWantsSSL ? 1 : 0);
    // TLS or the challenge decides the path; either one posts the next transfer itself.
    CJyError error = UsesSSLAuthentication() ? StartClientTls(timeout) : StartClientChallenge(timeout);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

// The same host name and error text go both into m_lastEvent and, as streamed arguments, into the
// returned event-message error.
CJyError CKwNetwork::SSLAuthFailed(const CJyError& error)
{
    const std::string text = error.AsString();
    m_lastEvent.SetLastEvMsgContainer(kwnauth::KWS_SC_SSLAUTH, "ss", m_remoteHostName.c_str(), text.c_str());
    CJyError failed = FXErrorUtil::ErrorEventMessage(FXLOC, kwnauth::KWS_SC_SSLAUTH,
                                                     "SSL authentication with [%s] has failed: [%s]",
                                                     m_remoteHostName.c_str(), text.c_str());
    failed << m_remoteHostName.c_str() << text.c_str();
    return failed;
}

CJyError CKwNetwork::StartClientTls(int timeout)
{
    {
        // m_ioContext is used without a check because the caller shown has already returned when
        // it is null.
        IOContextHold hold(m_ioContext);
        m_ioContext->eMode = KWN_OPMODE_CLIENT_TLS;
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Performing SSL authentication");

    // The guessed client and host names are stored in the attach context; a GUID is looked up only
    // when a client name was found and stays empty otherwise.
    CNetworkCacheVars& attach = AttachContext();
    std::string client;
    std::string host;
    (void)GuessClientIdentity(&client, &host, nullptr);
    attach.clientName = client;
    attach.hostName = host;
    std::string guid;
    if (!client.empty()) {
        KWPlatformInfo info(0, 0);
        (void)info.getClientGUID(client.c_str(), guid);
    }

    // The choice of TLS should have made sure the back-end is a TCP socket; a back-end of another
    // kind fails the step rather than the process. The copy does not own the descriptor.
    CSessionConnectionSocket* tcp = dynamic_cast<CSessionConnectionSocket*>(m_backend);
    CJySocket socket;
    CCCSocket* channel = nullptr;
    // Each of these steps runs only when the one before it succeeded, so error holds the first
    // failure.
    CJyError error = tcp != nullptr ? tcp->LendSocket(socket)
                                    : FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "TLS needs a TCP connection");
    if (!error.IsError())
        error = socket.SetToNonBlocking();
    if (!error.IsError())
        error = cccInitSocket(socket, false, &channel);
    if (!error.IsError()) {
        (void)cccSetLocalClientName(channel, client);
        (void)cccSetLocalClientGUID(channel, guid);
        (void)cccSetRemoteClientName(channel, m_remoteClientName);
        error = RunTlsAuthStep(channel);
    }
    // A channel, once created, is kept in the attach context even when the step failed; a
    // different channel stored there before is destroyed first.
    if (channel != nullptr) {
        if (attach.tlsSocket != nullptr && attach.tlsSocket != channel)
            cccDestroySocket(attach.tlsSocket);
        attach.tlsSocket = channel;
    }

    // When the handshake is already complete, the step is set to TLS2 and stage 2 runs at once,
    // with no receive posted.
    if (!error.IsError()) {
        {
            IOContextHold hold(m_ioContext);
            m_ioContext->ulMsgType = IOContext::STEP_CLIENT_TLS2;
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "Amazingly completed SSL(Client) authentication right in Stage 1 for [%s]",
                             m_remoteHostName.c_str());
        error = HandleClientSSLAuthentication_Stage2(timeout);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError();
    }
    // When the handshake only needs more data, the step stays at TLS1 and a receive is posted; its
    // completion comes back as STEP_CLIENT_TLS1.
    if (TlsStepWouldBlock(error)) {
        {
            IOContextHold hold(m_ioContext);
            m_ioContext->ulMsgType = IOContext::STEP_CLIENT_TLS1;
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11,
                             "Initialized SSL(Client) and moving to Stage 2 to perform SSL authentication for [%s]",
                             m_remoteHostName.c_str());
        error = PostReceive(0, KWN_OPMODE_NONE);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError();
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "Client (%s) can not be authenticated", GetConnectionStr().c_str());
    // Any other TLS error ends the attach as an SSL authentication failure.
    return SSLAuthFailed(error);
}

CJyError CKwNetwork::StartClientChallenge(int timeout)
{
    namespace AQ = NNSession::fields::AuthenticateRequest;
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Starting authentication");

    std::string client;
    std::string host;
    // The plain password lives on only in the attach context, for the answer to the challenge.
    std::string password;
    // Session mode 1 is the pre-install mode: it skips the completeness check below and sends flag
    // bit 1 in the request.
    const bool preInstall = m_sessionMode == 1;
    {
        CJyError error = ClientCredentials(__FUNCTION__, client, host, password);
        if (error.IsError()) {
            // The AuthFail is sent before returning, and its own result is appended to the
            // credential error.
            CJyError sent = PostAuthenticateFail(timeout);
            return error.Push(FXLOC, "Sending AuthFail to other side: %s", sent.AsString().c_str());
        }
    }
    if (!preInstall) {
        // Example: when the client and host are found but the password is empty, the password is
        // wiped, AuthFail is sent, and the text reports the client and host as Valid.
        if (client.empty() || host.empty() || password.empty()) {
            kwnauth::Wipe(password);
            CJyError sent = PostAuthenticateFail(timeout);
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHCLIENTNAME, "sss", "", m_remoteHostName.c_str(), "Gleaner");
            // Whether a password was found is never told.
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Error obtaining all parameters: ClientName: %s, HostName: %s, Password: "
                                           "%s, Sending AuthFail to other side: %s",
                                           client.empty() ? "Invalid" : "Valid", host.empty() ? "Invalid" : "Valid",
                                           "Invalid", sent.AsString().c_str());
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Authenticating Client '{1}' ({2})", CJyString(client.c_str()),
                                               CJyString(host.c_str()))
                                 .c_str());
    }
    CNetworkCacheVars& attach = AttachContext();
    // An old password left in the context is wiped before it is replaced, and the local copy is
    // wiped once it has been stored.
    kwnauth::Wipe(attach.password);
    attach.password = password;
    kwnauth::Wipe(password);

    const uint32_t flags = preInstall ? 1u : 0u;
    // The typed message is filled only in XML mode, while the XDR request is always built;
    // PostMessage takes both, with header flags 0.
    NNMessageBase typed(NNSession::fields::kSubsystemIndex, AQ::kMessageIndex);
    if (m_xmlMode)
        FillAuthenticateRequest(typed, client, host, flags);
    kwsAuthenticateRequest request;
    // The request points into the local strings, which are still alive while PostMessage runs.
    request.clientName = &client[0];
    request.hostName = &host[0];
    request.flags = flags;
    kwsDatabuf_v2 body;
    // The body wraps the request on the stack and gives it the size of the request.
    body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
    CJyError error = PostMessage(typed, KWS_PM_AUTHENTICATE_REQ, &body, 0, timeout);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

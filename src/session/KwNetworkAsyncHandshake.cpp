// The connection handshake in the asynchronous mode, from the completed connect to the exchanged
// process information on both sides, and the asynchronous disconnect. The messages and their
// order are those of the blocking connect and reply; each step does one exchange and posts the
// next transfer, and the driver calls the next step when that transfer has completed.
#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCertIO.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"
#include "session/KwnClock.h"
#include "session/KwnHandshake.h"
#include "xdrgen/KwSession.h"

using namespace kwnhandshake;

namespace {

// The TLS channel's answers that only ask to be called again once the socket is ready.
constexpr int kTlsWantRead = 100;
constexpr int kTlsWantWrite = 101;

// The TLS authentication step that RunTlsAuthStep calls. It starts as cccAuthSocket and is atomic,
// so SetTlsAuthRunForTest can swap it while handshakes read it.
std::atomic<CKwNetwork::TlsAuthRun> tlsAuthRun{&cccAuthSocket};

}  // namespace

// Callers test this before IsError, so a want-read or want-write answer leads to a posted receive
// and a later retry rather than a failure.
bool CKwNetwork::TlsStepWouldBlock(const CJyError& error)
{
    return FXErrorUtil::IsInt(error, kTlsWantRead) || FXErrorUtil::IsInt(error, kTlsWantWrite);
}

CJyError CKwNetwork::RunTlsAuthStep(CCCSocket* channel)
{
    // Each call runs the current step function once on the channel and passes this session's local
    // and peer TLS fields for it to fill.
    return tlsAuthRun.load()(channel, &m_tlsLocal, &m_tlsPeer, 0);
}

CKwNetwork::TlsAuthRun CKwNetwork::SetTlsAuthRunForTest(TlsAuthRun run)
{
    // A null run puts cccAuthSocket back. The previous function is returned so a test can restore
    // it afterwards.
    return tlsAuthRun.exchange(run != nullptr ? run : &cccAuthSocket);
}

// ---- Shared by the asynchronous steps

CNetworkCacheVars& CKwNetwork::AttachContext()
{
    // Created on first use and kept across steps, so later calls return the same context with
    // whatever earlier steps stored in it.
    if (m_cacheVars == nullptr)
        m_cacheVars = new CNetworkCacheVars();
    return *m_cacheVars;
}

CJyError CKwNetwork::PostMessage(NNMessageBase& typed, unsigned long type, kwsDatabuf_v2* body, int flags, int timeout)
{
    // Callers fill both forms. XML mode sends only the typed message, and XDR mode sends only body
    // under type.
    if (m_xmlMode)
        return SendXMLMessageAsync(typed, static_cast<unsigned int>(flags), timeout);
    return SendXDRMessageAsync(type, body, flags, timeout);
}

CJyError CKwNetwork::PostMessageReceive(unsigned long type, int timeout)
{
    // Copied because the receive calls take the expected type by pointer. A type of 0, as
    // StartServerAuthentication passes, is passed on unchanged.
    unsigned long expected = type;
    if (m_xmlMode)
        return ReceiveXMLMessageAsync(&expected, 0, timeout);
    return ReceiveXDRMessageAsync(&expected, 0, timeout);
}

void CKwNetwork::GiveBodyBack(unsigned long type, kwsDatabuf_v2* body)
{
    // A null body is a no-op. Otherwise the received message is freed under its type and the
    // buffer is reset afterwards.
    if (body == nullptr)
        return;
    (void)FreeReceivedMessage(static_cast<uint32_t>(type), body);
    body->reset();
}

// ---- The connecting side

CJyError CKwNetwork::InitiateConnectionRequestAsync(int timeout)
{
    // Without a backend there is no connection to send on, and the attach fails through
    // FailAuthentication like every later failure here.
    if (m_backend == nullptr)
        return FailAuthentication(FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state"));
    bool timedOut = false;
    // The message to the service goes first, and only then the connect request. The timedOut
    // result is not examined here.
    CJyError error = SendKwdMessage(timeout, timedOut);
    if (error.IsError())
        return FailAuthentication(error.Push(FXLOC));

    if (m_xmlMode) {
        NNMessageBase request(NNSession::fields::kSubsystemIndex, NNSession::fields::Connect::kMessageIndex);
        FillTypedConnect(request);
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Sending NNSession::Connect");
        error = SendXMLMessageAsync(request, KWS_HDR_CONTROL, timeout);
    } else {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Sending kwsConnect");
        kwsConnect request;
        FillXdrConnect(request);
        kwsDatabuf_v2 body;
        // The body points at the local request, so the send is made while request is still in
        // scope.
        body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
        error = SendXDRMessageAsync(KWS_PM_CONNECTION_REQ, &body, 0, timeout);
    }
    if (error.IsError())
        return FailAuthentication(error.Push(FXLOC));
    return CJyError();
}

CJyError CKwNetwork::HandleOutGoingConnectionRequest(int timeout)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Waiting for NNSession::ConnectResp");
    // The response is only posted for here. The driver calls HandleIncomingConnectionResponse once
    // it has arrived.
    CJyError error = PostMessageReceive(KWS_PM_CONNECTION_RSP, timeout);
    if (error.IsError())
        return FailAuthentication(error.Push(FXLOC));
    return CJyError();
}

CJyError CKwNetwork::HandleIncomingConnectionResponse(kwsHostProtocolHeader& header, int timeout)
{
    // Negotiate runs on the response header before this side's process information is built.
    Negotiate(*this, header);

    kwsProcessInfo own;
    FillXdrProcessInfo(own);
    TraceSendingProcessInfo(*this, __FUNCTION__, own);
    NNMessageBase info(NNSession::fields::kSubsystemIndex, NNSession::fields::KwsProcessInfo::kMessageIndex);
    // Only the XML form carries the job id and the peer user data. The XDR form sends the plain
    // kwsProcessInfo struct.
    if (m_xmlMode)
        FillTypedProcessInfo(info, nullptr, m_jobId, &m_peerUserData);
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&own), static_cast<uint32_t>(sizeof own));
    CJyError error = PostMessage(info, KWS_PM_PROCESSINFO, &body, 0, timeout);
    if (error.IsError())
        return FailAuthentication(error.Push(FXLOC));
    return CJyError();
}

// ---- The accepting side

CJyError CKwNetwork::HandleConnectionRequest(unsigned long, kwsDatabuf_v2* body, NNMessageBase* message, int timeout)
{
    // The peer name is looked up only when no name is known yet. A failed lookup is logged at
    // debug level 1 and the handshake goes on without it.
    if (m_remoteHostName.empty()) {
        CJyString peer;
        CJyError error = m_backend != nullptr ? m_backend->GetPeerName(peer)
                                              : FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
        if (!error.IsError())
            m_remoteHostName = peer.c_str();
        else if (m_debugLevel > 0)
            m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                             CJyString::Format("Error [{1}] obtaining peer name. Continuing w/o it",
                                               CJyString(error.AsString().c_str()))
                                 .c_str());
    }

    // The request's own form sets the session's mode: a typed message means XML for every later
    // message of this session.
    m_xmlMode = message != nullptr;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Received : KWS_PM_CONNECTION_REQ");
    if (m_xmlMode) {
        namespace C = NNSession::fields::Connect;
        m_peerPlatformType =
            static_cast<int>(message->getint64(C::ulServerPlatformType_slot, C::kTagId, C::ulServerPlatformType_id));
        m_peerClientPlatformType =
            static_cast<int>(message->getint64(C::ulClientPlatformType_slot, C::kTagId, C::ulClientPlatformType_id));
    } else {
        const char* data = body != nullptr ? body->getDataBuffer() : nullptr;
        // A missing or zero-length XDR body is rejected before anything is copied.
        if (data == nullptr || body->getValidLen() == 0)
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Failed to extract platform information from the connection request");
        kwsConnect request{};
        // At most sizeof request bytes are copied. A shorter body leaves the remaining fields zero
        // from the value-initialisation, so an 8-byte body fills only the first 8 bytes.
        memcpy(&request, data, body->getValidLen() < sizeof request ? body->getValidLen() : sizeof request);
        m_peerPlatformType = static_cast<int>(request.ulServerPlatformType);
        m_peerClientPlatformType = static_cast<int>(request.ulClientPlatformType);
        // The body is handed back only after both platform fields have been read out of the copy.
        GiveBodyBack(KWS_PM_CONNECTION_REQ, body);
    }

    CJyError error;
    if (m_xmlMode) {
        namespace R = NNSession::fields::ConnectResp;
        NNMessageBase response(NNSession::fields::kSubsystemIndex, R::kMessageIndex);
        // The XML response carries only the current time.
        response.setint64(R::time_field, R::time_slot, KwnNow(), R::kTagId, R::time_id);
        error = SendXMLMessageAsync(response, 0, timeout);
    } else {
        // The XDR response has no body. It is sent with the control header flag only.
        error = SendXDRMessageAsync(KWS_PM_CONNECTION_RSP, nullptr, static_cast<int>(KWS_HDR_CONTROL), timeout);
    }
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::HandleConnectionResponse(kwsHostProtocolHeader& requestHeader, unsigned long, kwsDatabuf_v2*,
                                              NNMessageBase*, int timeout)
{
    // Negotiate runs on the request header before the peer type decides whether process
    // information follows.
    Negotiate(*this, requestHeader);
    // Such a peer takes no process-information exchange.
    if (m_peerClientPlatformType == KWS_PLAT_NO_PROCESSINFO)
        return CJyError();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Exchanging process information");
    // This waits for the peer's process information. HandleProcessInfo answers it when it arrives.
    CJyError error = PostMessageReceive(KWS_PM_PROCESSINFO, timeout);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::HandleProcessInfo(kwsHostProtocolHeader&, unsigned long messageType, kwsDatabuf_v2* body,
                                       NNMessageBase* message, int timeout)
{
    // Nothing is done for peers that take no process information, or without an I/O context to
    // read the transfer kind from.
    if (m_peerClientPlatformType == KWS_PLAT_NO_PROCESSINFO || m_ioContext == nullptr)
        return CJyError();
    int sent = 0;
    {
        IOContextHold hold(m_ioContext);
        // bSend is read under the context hold. A value of 1 takes the authentication path instead
        // of reading a received message.
        sent = m_ioContext->bSend;
    }
    if (sent == 1)
        return StartServerAuthentication(timeout);

    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Received process information");
    if (m_xmlMode) {
        if (message == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "XML KWS_PM_PROCESSINFO Object is expected. But it is empty");
        StoreTypedProcessInfo(*this, *message, true);
    } else {
        if (body == nullptr || body->getDataBuffer() == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "XDR KWS_PM_PROCESSINFO Object is expected. But it is empty");
        StoreXdrProcessInfo(*this, *body);
        // A messageType of 0 falls back to KWS_PM_PROCESSINFO, so the body is always freed under a
        // real type.
        GiveBodyBack(messageType != 0 ? messageType : KWS_PM_PROCESSINFO, body);
    }
    TraceReceivedProcessInfo(*this, __FUNCTION__);

    kwsProcessInfo own;
    FillXdrProcessInfo(own);
    NNMessageBase info(NNSession::fields::kSubsystemIndex, NNSession::fields::KwsProcessInfo::kMessageIndex);
    if (m_xmlMode)
        FillTypedProcessInfo(info, &m_localServiceName, 0, nullptr);
    kwsDatabuf_v2 ownBody;
    ownBody.setExternalBuffer(reinterpret_cast<char*>(&own), static_cast<uint32_t>(sizeof own));
    CJyError error = PostMessage(info, KWS_PM_PROCESSINFO, &ownBody, 0, timeout);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::StartServerAuthentication(int timeout)
{
    // Without TLS nothing is set up here. A receive for any type (0) is posted for the next
    // message.
    if (!UsesSSLAuthentication()) {
        // The client's authentication request comes next.
        CJyError error = PostMessageReceive(0, timeout);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError();
    }

    {
        IOContextHold hold(m_ioContext);
        // The mode is set before the socket is touched, so the next completion is routed to the
        // server TLS steps.
        m_ioContext->eMode = KWN_OPMODE_SERVER_TLS;
    }
    CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(m_backend);
    CJySocket socket;
    CCCSocket* channel = nullptr;
    CJyError error = backend->LendSocket(socket);
    if (!error.IsError())
        error = socket.SetToNonBlocking();
    if (!error.IsError())
        error = cccInitSocket(socket, true, &channel);
    if (!error.IsError())
        error = RunTlsAuthStep(channel);

    // Only a hard failure destroys the new channel. A step that would block keeps it for the next
    // socket event.
    if (error.IsError() && !TlsStepWouldBlock(error)) {
        cccDestroySocket(channel);
        return SSLAuthFailed(error);
    }

    CNetworkCacheVars& attach = AttachContext();
    // An earlier channel in the context is destroyed unless it is the one just made, so the
    // context holds a single channel.
    if (attach.tlsSocket != nullptr && attach.tlsSocket != channel)
        cccDestroySocket(attach.tlsSocket);
    attach.tlsSocket = channel;
    const bool done = !error.IsError();
    {
        IOContextHold hold(m_ioContext);
        // A finished step goes straight to STEP_SERVER_TLS2. Otherwise STEP_SERVER_TLS1 repeats
        // the TLS step on the next event.
        m_ioContext->ulMsgType = done ? IOContext::STEP_SERVER_TLS2 : IOContext::STEP_SERVER_TLS1;
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11,
                         done ? "Amazingly completed SSL authentication right in Stage 4 for [%s]"
                              : "Initialized SSL and moving to Stage 2 to perform SSL authentication for [%s]",
                         m_remoteHostName.c_str());
    // A receive is posted in both cases so that the driver is called again on the next socket
    // event.
    error = PostReceive(0, KWN_OPMODE_NONE);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

// ---- Both sides

CJyError CKwNetwork::DisconnectAsync(unsigned long step, kwsDatabuf_v2* body, NNMessageBase** message, int timeout)
{
    // The connection lock is held for the whole disconnect. The backend lock is taken inside it,
    // only for the close.
    KwCriticalSectionHold connection(m_connLock);
    {
        // A disconnect that StartDisconnect refuses returns its error before any message or close.
        CJyError refused = StartDisconnect(__FUNCTION__);
        if (refused.IsError())
            return refused;
    }
    if (m_ioContext == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s",
                                       "This object is not using asynchronous transport communication.");

    CJyError failed;
    // Only an attached session exchanges messages. The driver calls with step 0 to send, 13 to
    // post the receive and 14 once the response has arrived. Any other state, or a failed send or
    // receive, goes straight to the close.
    if (m_state == ATTACHED) {
        if (step == 0) {
            namespace D = NNSession::fields::Disconnect;
            NNMessageBase request(NNSession::fields::kSubsystemIndex, D::kMessageIndex);
            request.setint64(D::time_field, D::time_slot, KwnNow(), D::kTagId, D::time_id);
            // The request carries no XDR body, only the control header flag.
            failed = PostMessage(request, KWS_PM_DISCONNECT_REQ, nullptr, static_cast<int>(KWS_HDR_CONTROL), timeout);
            if (!failed.IsError()) {
                IOContextHold hold(m_ioContext);
                m_ioContext->nStep = 13;
                return CJyError();
            }
        } else if (step == 13) {
            failed = PostMessageReceive(KWS_PM_DISCONNECT_RSP, timeout);
            if (!failed.IsError()) {
                IOContextHold hold(m_ioContext);
                m_ioContext->nStep = 14;
                return CJyError();
            }
        } else if (step == 14) {
            if (message != nullptr) {
                // The received typed response is deleted and the caller's pointer is cleared so
                // that it is not used again.
                delete *message;
                *message = nullptr;
            }
            GiveBodyBack(KWS_PM_DISCONNECT_RSP, body);
        }
    }

    KwCriticalSectionHold backend(m_backendLock);
    // The debug level is refreshed under the backend lock before the logging below.
    m_debugLevel = m_debug.getDebugLevel();
    if (failed.IsError() && m_debugLevel > 9)
        m_debug.DebugLvl(__FUNCTION__, 10, "Error while disconnecting the connection:[%s]. Error:[%s]",
                         GetConnectionStr().c_str(), failed.AsString().c_str());
    // The backend is closed in every path past the refusal check, and success is returned even
    // when the message exchange failed.
    CloseBackend();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Disconnect done");
    return CJyError();
}

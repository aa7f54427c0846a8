// The attach to a named service in the asynchronous mode. The port comes from the cache or this
// machine's records and is attached at once; without one (or when an attach on a cached port
// failed) the session attaches to the host's communications daemon, asks it for the port, drops
// that connection and attaches to the port it was given. Every attach runs through the client
// attach dispatcher; the driver calls this entry again when a stage has completed.
#include <cstring>
#include <memory>
#include <string>

#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/KwNetwork.h"
#include "session/KwnAsyncPhases.h"
#include "session/KwnRemotePort.h"
#include "xdrgen/KwSession.h"

namespace {

// Daemons above this version take the typed port question.
constexpr unsigned int kLastXdrPortQuestionVersion = 4098;

// The phase values are stored in the context's step field. Each call to AttachAsync_RemoteService
// handles the phase that the previous call or completion left, and sets the next phase before
// starting the I/O that completes it.
enum ServicePhase : int {
    // Not started: look up the port and attach.
    kStart = 0,
    // The attach on the looked-up port is in progress. Arriving here again is treated as that
    // attach having failed.
    kLookedUpPortAttach = 1,
    // The attach to the host's daemon is in progress. Arriving here means it completed, so the
    // port question is sent.
    kDaemonAttach = 5,
    // The port question has gone out; the receive for the reply is posted.
    kQuestionSent = 6,
    // The reply has arrived; the port in it is taken and the final attach starts.
    kReplyAwaited = 7,
    // The final attach to the service's own port has completed.
    kFinalAttach = 11,
};

}  // namespace

using namespace kwnasync;

// The daemon's reply may arrive as an XML message or as an XDR body, matching its type. The XML
// message is deleted here once read. An XDR body is freed and reset, but the buffer object stays
// with the caller.
CJyError CKwNetwork::AsyncAttach_RemoteService(const char* remoteHost, const char* serviceName,
                                               const char* localClientName, connectCallBack callback, void* userData,
                                               int timeout, unsigned long messageType, kwsDatabuf_v2* body,
                                               NNMessageBase* message)
{
    // This asynchronous path needs the overlapped context; without one it fails before taking the
    // lock.
    if (m_ioContext == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Overlapped arguments are empty");
    // The whole phase runs under the connection lock.
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();

    // The attach on port; its failure in the phase given decides what follows.
    auto startAttach = [&](const char* host, CSessionPort& port, const char* clientName) {
        // Every attach started here is forced to SESS_TCP2. This replaces the SESS_TCP set on the
        // daemon's port further down.
        port.type = CSessionPort::SESS_TCP2;
        kwsHostProtocolHeader header{};
        // The attach starts with step STEP_CLIENT_CONNECT and a zeroed header. Its timeout comes
        // from the context, not from the argument, so every caller creates the context first.
        return AsyncAttach(host, port, clientName, header, IOContext::STEP_CLIENT_CONNECT, nullptr, nullptr, callback,
                           userData, static_cast<int>(m_cacheVars->timeout));
    };
    auto failureEnd = [&](CJyError error) {
        // FAILED is set only on the paths that end through this lambda. The early returns for a
        // bad mangled host name leave the state as it was.
        m_state = FAILED;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "Attaching to Remote service:%s is failed. Error:[%s]",
                             m_cacheVars != nullptr ? m_cacheVars->remoteHost.c_str() : "", error.AsString().c_str());
        return error.Push(FXLOC);
    };
    auto abortSession = [&](CJyError error) {
        // Status 774 and 2 are passed, and the given error is returned unchanged for the caller to
        // extend.
        AbortWithStatus(*this, 774, 2);
        return error;
    };
    // A new context for the attach that begins.
    auto newContext = [&](const std::string& host, const std::string& service, uint32_t attachTimeout) {
        // The previous context is deleted. The new one carries only the host, the service and the
        // timeout; cacheUsed and everything else start at their defaults.
        delete m_cacheVars;
        m_cacheVars = new CNetworkCacheVars();
        m_cacheVars->remoteHost = host;
        m_cacheVars->serviceName = service;
        m_cacheVars->timeout = attachTimeout;
    };

    // Any phase not listed returns success with nothing done.
    switch (Phase(m_ioContext)) {
    case kStart: {
        // A session left by an earlier attach starts afresh; the attach's own reset would take
        // the new context with it.
        if (m_state == FAILED || m_state == CLOSED)
            Reset();
        // A null host or service is stored as an empty string. The original pointers are still
        // used for the lookup and the attach.
        newContext(remoteHost != nullptr ? remoteHost : "", serviceName != nullptr ? serviceName : "",
                   static_cast<uint32_t>(timeout));
        CSessionPort port(0, 0);
        bool cacheUsed = false;
        bool timedOut = false;
        // The lookup reports through its flag whether the cache supplied the port. A lookup error
        // is not returned; it only sends the attach to the daemon.
        CJyError lookup = LookupRegisteredPorts_Common(remoteHost, serviceName, true, &port, &cacheUsed, nullptr,
                                                       timeout, timedOut);
        int next = kLookedUpPortAttach;
        // A lookup error and an invalid port are handled the same way. The daemon's port is taken
        // from the mangled host name, and m_remoteHostName is filled on the way.
        if (lookup.IsError() || !port.IsValid()) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                                 CJyString::Format("Lookup Port (Attempt-1) using cache did not return valid port. {1}",
                                                   CJyString(lookup.IsError() ? lookup.AsString().c_str()
                                                                              : "Ports retrieved are not valid"))
                                     .c_str());
            // The port is cleared, so nothing from the failed lookup reaches the demangle.
            port = CSessionPort(0, 0);
            CJyError demangled = DemangleHostNameToComps(remoteHost, &m_remoteHostName, nullptr, &port, &m_lastEvent);
            if (demangled.IsError() || !port.IsValid()) {
                m_debug.DebugLvl(__FUNCTION__, 0, "Could not extract Port from mangled host name: %s.",
                                 remoteHost != nullptr ? remoteHost : "");
                // The phase stays at kStart and the state is unchanged, so a new call starts over.
                return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Invalid mangled host name is received.");
            }
            // A port from the host name is the daemon's, so the cache flag is cleared too.
            next = kDaemonAttach;
            cacheUsed = false;
        }
        // The phase is set before the attach starts, so a completion that comes quickly finds the
        // right phase.
        SetPhase(m_ioContext, next);
        // The cache flag recorded here decides, in kLookedUpPortAttach, whether a second attempt
        // is made.
        m_cacheVars->cacheUsed = cacheUsed ? 1 : 0;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Attempting Async Remote Port attach on host {1}, port {2}",
                                               CJyString(remoteHost), CJyString(port.ToString().c_str()))
                                 .c_str());
        CJyError error = startAttach(remoteHost, port, localClientName);
        if (!error.IsError())
            return CJyError();
        // When the daemon attach fails to start, the attach ends as failed. When the looked-up
        // port attach fails to start, the call below re-enters in kLookedUpPortAttach without
        // payloads.
        if (next == kDaemonAttach)
            return failureEnd(error);
        // The attach on the looked-up port failed at once: the second attempt follows now.
        return AsyncAttach_RemoteService(remoteHost, serviceName, localClientName, callback, userData, timeout,
                                         messageType, nullptr, nullptr);
    }

    // Reached after the looked-up port attach failed. If that port did not come from the cache
    // there is nothing to retry. If it did, the attach starts over through the daemon, without the
    // cache.
    case kLookedUpPortAttach: {
        // A missing context is treated like a port that did not come from the cache.
        if (m_cacheVars == nullptr || m_cacheVars->cacheUsed == 0) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                                 "Attach (Attempt-1) : Failed. Port cache was not used - so we are all done.");
            return failureEnd(FXErrorUtil::ErrorWin32(
                FXLOC, 774, "%s",
                "Can not attach to remote service as we attempted a direct connection to remote service."));
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Attach with cached ports failed. Try with non-cached ports.");
        // The flag is cleared first, so a later failure in this phase cannot retry a second time.
        m_cacheVars->cacheUsed = 0;
        // Copies are taken because the Reset and newContext below delete the context these fields
        // live in.
        const std::string host = m_cacheVars->remoteHost;
        const std::string service = m_cacheVars->serviceName;
        const uint32_t attachTimeout = m_cacheVars->timeout;

        CSessionPort port(0, 0);
        // The daemon's port comes from the host name stored at kStart. m_remoteHostName is filled
        // again on the way.
        CJyError demangled = DemangleHostNameToComps(host.c_str(), &m_remoteHostName, nullptr, &port, &m_lastEvent);
        if (demangled.IsError() || !port.IsValid()) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                                 CJyString::Format("Could not extract Port from mangled host name {1} to connect to "
                                                   "remote KWD.",
                                                   CJyString(remoteHost != nullptr ? remoteHost : ""))
                                     .c_str());
            // A demangle error is passed on with its own text. An invalid port with no error gets
            // the generic message.
            if (demangled.IsError())
                return demangled.Push(FXLOC);
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Invalid mangled host name is received.");
        }
        // The session is reset before the new context is made, so the reset cannot take the new
        // context with it.
        Reset();
        newContext(host, service, attachTimeout);
        {
            IOContextHold hold(m_ioContext);
            // ulMsgType is cleared so the new attach expects no particular message. The step is
            // written directly, under the hold.
            m_ioContext->ulMsgType = 0;
            m_ioContext->nStep = kDaemonAttach;
        }
        // The new attach goes to the daemon's port; a failure to start it ends the attach as
        // failed.
        CJyError error = startAttach(remoteHost, port, localClientName);
        if (error.IsError())
            return failureEnd(error);
        return CJyError();
    }

    case kDaemonAttach: {
        // The mode is switched for the exchange with the daemon.
        SetMode(m_ioContext, KWN_OPMODE_REMOTE_OP2);
        // The negotiated version picks the encoding. For example, 4098 gets the XDR question and
        // 4099 gets the XML one.
        const unsigned int version = NegotiatedVersion(*this, __FUNCTION__);
        // The phase moves on before the send, so the send's completion arrives in kQuestionSent.
        SetPhase(m_ioContext, kQuestionSent);
        const std::string service = m_cacheVars != nullptr ? m_cacheVars->serviceName : std::string();
        const int attachTimeout = m_cacheVars != nullptr ? static_cast<int>(m_cacheVars->timeout) : timeout;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Sending service lookup {1} request to remote KWD.",
                                               CJyString(service.c_str()))
                                 .c_str());
        CJyError error;
        if (version <= kLastXdrPortQuestionVersion) {
            kwsRemotePortType request{};
            // The request is zero-initialized and copied with one byte less than its field. The
            // name always stays terminated, and a longer one is cut.
            strncpy(request.serviceName, service.c_str(), sizeof request.serviceName - 1);
            kwsDatabuf_v2 question;
            // The XDR body points at the request on the stack, with no copy made here.
            question.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
            error = SendXDRMessageAsync(KWS_PM_ATTACH_REMOTE_PORT_REQ, &question, 0, attachTimeout);
        } else {
            namespace Q = NNSession::fields::RemotePortTypeReq;
            NNMessageBase request(NNSession::fields::kSubsystemIndex, Q::kMessageIndex);
            request.setstring(Q::serviceName_field, Q::serviceName_slot, service, Q::kTagId, Q::serviceName_id);
            error = SendXMLMessageAsync(request, 0, attachTimeout);
        }
        // A failed send aborts the daemon session with status 774 and 2.
        if (error.IsError())
            return abortSession(error).Push(FXLOC);
        return CJyError();
    }

    case kQuestionSent: {
        SetMode(m_ioContext, KWN_OPMODE_REMOTE_OP2);
        const std::string service = m_cacheVars != nullptr ? m_cacheVars->serviceName : std::string();
        const int attachTimeout = m_cacheVars != nullptr ? static_cast<int>(m_cacheVars->timeout) : timeout;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Sent service lookup {1} request to remote KWD. Expecting a response",
                                               CJyString(service.c_str()))
                                 .c_str());
        const unsigned int version = NegotiatedVersion(*this, __FUNCTION__);
        // The phase moves on before the receive is posted, so the reply arrives in kReplyAwaited.
        SetPhase(m_ioContext, kReplyAwaited);
        CJyError error;
        if (version <= kLastXdrPortQuestionVersion) {
            // The receive names the one type it expects: the XDR reply type, or in XML the
            // request's tag id.
            unsigned long expected = KWS_PM_ATTACH_REMOTE_PORT_RSP;
            error = ReceiveXDRMessageAsync(&expected, 0, attachTimeout);
        } else {
            unsigned long expected = NNSession::fields::RemotePortTypeReq::kTagId;
            error = ReceiveXMLMessageAsync(&expected, 0, attachTimeout);
        }
        // A failed receive aborts the daemon session in the same way as a failed send.
        if (error.IsError())
            return abortSession(error).Push(FXLOC);
        return CJyError();
    }

    case kReplyAwaited: {
        // The mode goes back for the final attach.
        SetMode(m_ioContext, KWN_OPMODE_REMOTE_OP);
        CSessionPort port(0, 0);
        // The port starts as (0,0); a reply too short to read leaves it that way.
        port.type = CSessionPort::SESS_TCP;
        if (message != nullptr && messageType == NNSession::fields::RemotePortTypeReq::kTagId) {
            // Only when the type matches the XML tag is the message read and then deleted.
            KwnTakeRemotePortNumbers(&port, *message, true);
            delete message;
        } else if (body != nullptr && messageType == KWS_PM_ATTACH_REMOTE_PORT_RSP) {
            const kwsRemotePortType* reply = reinterpret_cast<const kwsRemotePortType*>(body->getDataBuffer());
            // The port numbers, including the IPv6 one, are read only when the valid length covers
            // the whole reply structure.
            if (reply != nullptr && body->getValidLen() >= sizeof(kwsRemotePortType))
                KwnTakeRemotePortNumbers(&port, reply->portNumber, reply->portNumber_v6, true);
            (void)FreeReceivedMessage(KWS_PM_ATTACH_REMOTE_PORT_RSP, body);
            body->reset();
        } else {
            // A payload of any other type, or none, ends here. The error names the expected XDR
            // type and the type received.
            const std::string connectionText = GetConnectionStr();
            CJyError error = FXErrorUtil::ErrorWin32(
                FXLOC, 774, "%s",
                CJyString::Format("KWD on Client ({1}) sent unexpected message. Expected {2}. Received {3}",
                                  CJyString(connectionText.c_str()),
                                  CJyString(static_cast<unsigned long>(KWS_PM_ATTACH_REMOTE_PORT_RSP)),
                                  CJyString(messageType))
                    .c_str());
            const std::string service = m_cacheVars != nullptr ? m_cacheVars->serviceName : std::string();
            // The daemon session is aborted. The error returned also names the service whose port
            // was not found.
            abortSession(error);
            return error.Push(FXLOC, "Failed to lookup the remote port for the service (%s)", service.c_str());
        }

        // Copies are taken before the context is replaced. A missing context gives empty names and
        // the argument timeout.
        const std::string host = m_cacheVars != nullptr ? m_cacheVars->remoteHost : std::string();
        const std::string service = m_cacheVars != nullptr ? m_cacheVars->serviceName : std::string();
        const uint32_t attachTimeout = m_cacheVars != nullptr ? m_cacheVars->timeout : static_cast<uint32_t>(timeout);
        // The daemon's session is aborted and reset before the attach to the port it gave.
        AbortWithStatus(*this, 774, 2);
        Reset();
        newContext(host, service, attachTimeout);
        {
            IOContextHold hold(m_ioContext);
            // The step is set directly to kFinalAttach, and ulMsgType is cleared so the final
            // attach expects no message.
            m_ioContext->nStep = kFinalAttach;
            m_ioContext->ulMsgType = 0;
        }
        // The final attach goes in the name the daemon's session left, never a new one.
        CJyError error = startAttach(host.c_str(), port, nullptr);
        // A failure to start the final attach ends the attach as failed.
        if (error.IsError())
            return failureEnd(error);
        return CJyError();
    }

    case kFinalAttach:
        // Only this phase records attach kind 7. The state is left as the attach completion left
        // it.
        m_attachKind = 7;
        return CJyError();

    default: return CJyError();
    }
}

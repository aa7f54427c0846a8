// The remote library and command attaches in the asynchronous mode. The session attaches itself
// to the host's communications service, sends the request kept in its attach context and waits
// for the service's answer; a command whose program connects back gets a listening session of its
// own, whose accepted connection then becomes this session's.
#include <cstring>
#include <memory>
#include <string>

#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "session/KwnAsyncPhases.h"
#include "session/KwnRemoteCommand.h"
#include "session/kwsExecuteRemoteCommand.h"
#include "xdrgen/KwSession.h"

using namespace kwnasync;

namespace {

// The event code used for both the recorded event and the error when the service refuses a remote
// command.
enum : uint32_t { KWS_SC_ATTACHEXECERROR = 0x0900002D };

// A phase is kept in the I/O context with SetPhase and read with Phase. Each call runs the branch
// of the current phase, and the phase stored before a transfer is posted picks the branch that
// handles its completion.
enum RemotePhase : int {
    kStart = 0,
    kServiceAttach = 2,
    kCommandSent = 3,
    kCommandAnswer = 4,
    kLibrarySent = 8,
    kLibraryAnswer = 9,
    // Set after the connect-back has been accepted. Later calls land in the default branch.
    kAcceptedConnection = 10,
    kDone = 15,
};

// Placed in both command ports first. It stays there when neither a listen nor a service lookup
// supplies ports.
constexpr uint32_t kNoPort = 0xFFFFFFFFu;

}  // namespace

// The start both attaches share: a new attach context (an earlier one released), the host taken
// apart and the attach to the host's communications service started. keep fills the context.
template <typename Keep>
static CJyError StartRemoteAttach(CKwNetwork& session, const char* remoteHost, const char* localClientName,
                                  connectCallBack callback, void* userData, int timeout, Keep keep,
                                  bool& attachFailed)
{
    // Set true only when AsyncAttach itself fails. Earlier failures, such as a bad host string,
    // leave it false, so only connect failures get the "couldn't connect" text.
    attachFailed = false;
    if (session.m_debugLevel > 10)
        session.m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Stage - [1] to attach to remote KWD.");
    if (localClientName != nullptr)
        session.m_localClientName = localClientName;
    // A session left by an earlier attach starts afresh; the attach's own reset would take the new
    // context with it.
    if (session.m_state == CKwNetwork::FAILED || session.m_state == CKwNetwork::CLOSED)
        session.Reset();
    // Any earlier context is deleted, and every start gets a fresh one.
    delete session.m_cacheVars;
    session.m_cacheVars = new CNetworkCacheVars();
    // The phase is set before the attach starts, so its completion is handled by the
    // kServiceAttach branch.
    SetPhase(session.m_ioContext, kServiceAttach);
    session.m_cacheVars->remoteHost = remoteHost != nullptr ? remoteHost : "";
    session.m_cacheVars->timeout = static_cast<uint32_t>(timeout);
    // keep runs after the host and timeout are stored, so it may use or overwrite them.
    keep(*session.m_cacheVars);

    CSessionPort port;
    std::string client;
    // The host string is split into host name, client and port. The host name is stored on the
    // session.
    CJyError error =
        CKwNetwork::DemangleHostNameToComps(remoteHost, &session.m_remoteHostName, &client, &port, &session.m_lastEvent);
    if (error.IsError())
        return error;
    if (session.m_debugLevel > 10)
        session.m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Stage - [1] Initiating asynchronous attach to remote KWD.");
    kwsHostProtocolHeader header{};
    // The timeout comes back out of the context as an int, the same value that was passed in.
    error = session.AsyncAttach(remoteHost, port, localClientName, header, IOContext::STEP_CLIENT_CONNECT, nullptr,
                                nullptr, callback, userData, static_cast<int>(session.m_cacheVars->timeout));
    attachFailed = error.IsError();
    return error;
}

CJyError CKwNetwork::AsyncAttach_RemoteDLL(const char* remoteHost, kwsExecuteRemoteDllType* dll,
                                           const char* localClientName, connectCallBack callback, void* userData,
                                           int timeout, unsigned long messageType, kwsDatabuf_v2*, NNMessageBase*)
{
    if (m_ioContext == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Overlapped arguments are empty");
    m_debugLevel = m_debug.getDebugLevel();
    // The connection fails with what broke it, and the session with it.
    auto abortPath = [&](CJyError error) {
        // The error's code is passed on as the abort status, and the session is marked FAILED so
        // that the next start resets it.
        AbortWithStatus(*this, static_cast<uint32_t>(error.GetCode()), timeout);
        m_state = FAILED;
        return error.Push(FXLOC);
    };

    switch (Phase(m_ioContext)) {
    case kStart: {
        // A null request is rejected before any state or context changes.
        if (dll == nullptr) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Stage - [1] to attach to remote KWD.");
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "DLL information is missed.");
        }
        bool attachFailed = false;
        CJyError error = StartRemoteAttach(
            *this, remoteHost, localClientName, callback, userData, timeout,
            [dll](CNetworkCacheVars& attach) {
                // The request is copied into the context's scratch buffer, so the caller's struct
                // need not outlive this call. Later phases send from this copy.
                attach.scratch = new char[sizeof(kwsExecuteRemoteDllType)];
                memcpy(attach.scratch, dll, sizeof(kwsExecuteRemoteDllType));
            },
            attachFailed);
        if (!error.IsError())
            return CJyError();
        // Only a failed service connect gets the host in the message. Other failures pass through
        // unchanged.
        if (attachFailed)
            return error.Push(FXLOC, "Couldn't connect to KWD on (%s)", remoteHost != nullptr ? remoteHost : "");
        return error.Push(FXLOC);
    }

    case kServiceAttach: {
        // The library request is needed from the context because later phases receive no dll
        // argument.
        if (m_cacheVars == nullptr || m_cacheVars->scratch == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Remote Dll information is missed");
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Stage - [2] KWD attach succeeds. Sending Dll information");
        CSessionPort port;
        std::string client;
        // The host is split again from the stored copy, as the remoteHost argument is not relied
        // on in later phases.
        CJyError error = DemangleHostNameToComps(m_cacheVars->remoteHost.c_str(), &m_remoteHostName, &client, &port,
                                                 &m_lastEvent);
        if (error.IsError())
            return error.Push(FXLOC);
        m_attachKind = 3;
        SetMode(m_ioContext, KWN_OPMODE_REMOTE_OP2);
        // The phase is moved before sending, so the send's completion runs the kLibrarySent
        // branch.
        SetPhase(m_ioContext, kLibrarySent);
        kwsDatabuf_v2 body;
        body.setExternalBuffer(m_cacheVars->scratch, static_cast<uint32_t>(sizeof(kwsExecuteRemoteDllType)));
        // The library request is always sent as XDR, whatever the session's mode.
        error = SendXDRMessageAsync(KWS_PM_ATTACH_REMOTE_DLL_REQ, &body, static_cast<int>(KWS_HDR_CONTROL),
                                    static_cast<int>(m_cacheVars->timeout));
        if (error.IsError())
            return abortPath(error);
        return CJyError();
    }

    case kLibrarySent: {
        // The phase is moved before posting the receive, so the answer is handled by the
        // kLibraryAnswer branch.
        SetPhase(m_ioContext, kLibraryAnswer);
        SetMode(m_ioContext, KWN_OPMODE_REMOTE_OP2);
        unsigned long expected = KWS_PM_ATTACH_SUCCESS;
        CJyError error = ReceiveXDRMessageAsync(
            &expected, 0, m_cacheVars != nullptr ? static_cast<int>(m_cacheVars->timeout) : timeout);
        if (error.IsError())
            return abortPath(error);
        return CJyError();
    }

    case kLibraryAnswer:
        // Any other answer fails the attach but leaves the phase at kLibraryAnswer and the state
        // unchanged.
        if (messageType != KWS_PM_ATTACH_SUCCESS)
            return FXErrorUtil::ErrorWin32(
                FXLOC, 774, "Unexpected message received from KWD. Expected:KWS_PM_ATTACH_SUCCESS Received:[%lu:%s]",
                messageType, KWS_PRIM_STRING(static_cast<uint32_t>(messageType)));
        SetMode(m_ioContext, KWN_OPMODE_ATTACHED);
        SetPhase(m_ioContext, kDone);
        m_state = ATTACHED;
        return CJyError();

    // kDone and any unknown phase do nothing and report success.
    default: return CJyError();
    }
}

CJyError CKwNetwork::AsyncAttach_RemoteCommand(const char* remoteHost, NNSession::kwsExecuteRemoteCommandType* command,
                                               const char* hostOverride, const char* localClientName,
                                               connectCallBack callback, void* userData, int timeout,
                                               unsigned long messageType, kwsDatabuf_v2*, NNMessageBase*)
{
    if (m_ioContext == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Overlapped arguments are empty");
    m_debugLevel = m_debug.getDebugLevel();
    // The session is closed on a failure; a disconnect that cannot be made is only logged.
    auto disconnectPath = [&](CJyError error) {
        bool closeTimedOut = false;
        CJyError closed = Disconnect(timeout, closeTimedOut);
        if (closed.IsError() && m_debugLevel > 0)
            m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                             CJyString::Format("Disconnect failed : [{1}]. Ignoring.",
                                               CJyString(closed.AsString().c_str()))
                                 .c_str());
        return error.Push(FXLOC);
    };
    // When the session is passed on the command line, the abort status goes out first, then the
    // disconnect follows.
    auto failurePath = [&](CJyError error, bool passSession) {
        if (passSession)
            AbortWithStatus(*this, static_cast<uint32_t>(error.GetCode()), timeout);
        return disconnectPath(error);
    };
    // The staged command lives in the context, because later phases do not receive the command
    // argument.
    auto saved = [this]() -> NNSession::kwsExecuteRemoteCommandType* {
        return m_cacheVars != nullptr ? static_cast<NNSession::kwsExecuteRemoteCommandType*>(m_cacheVars->stagedMessage)
                                      : nullptr;
    };

    switch (Phase(m_ioContext)) {
    case kStart: {
        if (command == nullptr) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Stage - [1] to attach to remote KWD.");
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Invalid remote command is passed.");
        }
        bool attachFailed = false;
        CJyError error = StartRemoteAttach(
            *this, remoteHost, localClientName, callback, userData, timeout,
            [command](CNetworkCacheVars& attach) {
                // A copy is staged, so the caller's command need not outlive this call.
                attach.stagedMessage = new NNSession::kwsExecuteRemoteCommandType(*command);
            },
            attachFailed);
        if (!error.IsError())
            return CJyError();
        if (attachFailed)
            return error.Push(FXLOC, "Failed to connect to KWD on client(%s)", GetConnectionStr().c_str());
        return error.Push(FXLOC);
    }

    case kServiceAttach: {
        NNSession::kwsExecuteRemoteCommandType* request = saved();
        if (request == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Invalid remote command is passed.");
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Stage - [2] KWD attach succeeds. Sending command information");
        std::string remoteClient;
        CSessionPort remotePort;
        CJyError error = DemangleHostNameToComps(m_cacheVars->remoteHost.c_str(), &m_remoteHostName, &remoteClient,
                                                 &remotePort, &m_lastEvent);
        if (error.IsError())
            return error.Push(FXLOC);
        // The session is marked attached here. m_attachKind is set to 1 and then to 5 before the
        // command is sent.
        m_state = ATTACHED;
        m_attachKind = 1;
        const uint32_t localKwdPort = static_cast<uint32_t>(KwnSessionNumber("nKWDPORT"));
        SetPhase(m_ioContext, kCommandSent);

        // Both ports start as kNoPort. They are only replaced when a listen or lookup below
        // supplies ports.
        request->set_ulPort(kNoPort);
        request->set_ulPort_v6(kNoPort);
        m_attachKind = 5;
        // The working copy is what is sent. request keeps the stored command with the same ports
        // for the failure event.
        NNSession::kwsExecuteRemoteCommandType working(*request);
        std::string arguments = working.has_commandLineArgs() ? working.get_commandLineArgs() : std::string();
        const bool passSession = request->get_passSessionOnCommandLine() != 0;
        m_cacheVars->passSession = passSession ? 1 : 0;

        std::unique_ptr<CKwNetwork> listening(new CKwNetwork());
        CSessionPort listenPort(0, 0);
        listenPort.type = CSessionPort::SESS_TCP2;
        bool havePorts = false;
        // With passSession, a fresh listening session takes a port of its own. Otherwise the ports
        // registered under the connect-back service name are used. An empty name leaves both ports
        // at kNoPort.
        if (passSession) {
            // No service name: the port is this attach's alone and is not registered.
            error = listening->Listen(nullptr, listenPort, 0);
            havePorts = true;
        } else {
            const std::string service = request->get_connectBackServiceName();
            if (!service.empty()) {
                error = LookupRegisteredPorts_Local(service.c_str(), &listenPort);
                havePorts = true;
            }
        }
        // Reached with the error of the listen or lookup. When neither ran, it still holds the
        // successful host split.
        if (error.IsError())
            return disconnectPath(error);
        if (havePorts) {
            KwnSetCommandPorts(*request, listenPort);
            KwnSetCommandPorts(working, listenPort);
            working.set_ulLocalKwdPort(localKwdPort);
        }
        // Extra arguments are appended to the command line here, before it is put into either
        // message form.
        KwnAppendCommandArguments(*this, __FUNCTION__, arguments, request->get_nIgnoreClientAndVmName() != 0,
                                  remoteClient, hostOverride, passSession);

        // Any earlier listening session is deleted. The new one stays in the context until the
        // answer arrives.
        delete m_cacheVars->auxSession;
        m_cacheVars->auxSession = listening.release();
        SetMode(m_ioContext, KWN_OPMODE_REMOTE_OP2);
        const int attachTimeout = static_cast<int>(m_cacheVars->timeout);
        // XML sends the typed copy with the extended arguments. XDR packs them into a long command
        // request first.
        if (m_xmlMode) {
            working.set_commandLineArgs(arguments);
            error = SendXMLMessageAsync(working, KWS_HDR_CONTROL, attachTimeout);
        } else {
            KwnLongCommand holder;
            KwnFillLongCommand(holder, working, arguments);
            kwsDatabuf_v2 body;
            body.setExternalBuffer(reinterpret_cast<char*>(&holder.request),
                                   static_cast<uint32_t>(sizeof holder.request));
            error = SendXDRMessageAsync(KWS_PM_ATTACH_LONG_REMOTE_CMD_REQ, &body, static_cast<int>(KWS_HDR_CONTROL),
                                        attachTimeout);
        }
        if (error.IsError())
            return failurePath(error, passSession);
        return CJyError();
    }

    case kCommandSent: {
        // The phase is moved before the receive is posted, so the service's answer runs the
        // kCommandAnswer branch.
        SetPhase(m_ioContext, kCommandAnswer);
        SetMode(m_ioContext, KWN_OPMODE_REMOTE_OP2);
        unsigned long expected = KWS_PM_ATTACH_SUCCESS;
        CJyError error = ReceiveXDRMessageAsync(
            &expected, 0, m_cacheVars != nullptr ? static_cast<int>(m_cacheVars->timeout) : timeout);
        if (error.IsError())
            return failurePath(error, m_cacheVars != nullptr && m_cacheVars->passSession != 0);
        return CJyError();
    }

    case kCommandAnswer: {
        const bool passSession = m_cacheVars != nullptr && m_cacheVars->passSession != 0;
        // On a refusal the listening session is reset and an event is recorded with host,
        // executable and arguments. The session is not disconnected here.
        if (messageType != KWS_PM_ATTACH_SUCCESS) {
            NNSession::kwsExecuteRemoteCommandType* request = saved();
            if (m_cacheVars != nullptr && m_cacheVars->auxSession != nullptr)
                m_cacheVars->auxSession->Reset();
            const std::string host = m_cacheVars != nullptr ? m_cacheVars->remoteHost : std::string();
            const std::string executable = request != nullptr ? request->get_remoteExecutableName() : std::string();
            const std::string given =
                request != nullptr && request->has_commandLineArgs() ? request->get_commandLineArgs() : std::string();
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_ATTACHEXECERROR, "ssss", "", host.c_str(), executable.c_str(),
                                              given.c_str());
            CJyError error = FXErrorUtil::ErrorEventMessage(
                FXLOC, KWS_SC_ATTACHEXECERROR, "Remote command [%s %s] on [%s] was not started: KWD answered [%lu:%s]",
                executable.c_str(), given.c_str(), host.c_str(), messageType,
                KWS_PRIM_STRING(static_cast<uint32_t>(messageType)));
            // The same four values as the recorded event are streamed into the error as its
            // inserts.
            error << "" << host.c_str() << executable.c_str() << given.c_str();
            return error.Push(FXLOC);
        }

        // A status of 0 goes out for a started command.
        AbortWithStatus(*this, 0, timeout);
        // A command that does not connect back ends the attach here.
        if (!passSession) {
            SetMode(m_ioContext, KWN_OPMODE_ATTACHED);
            SetPhase(m_ioContext, kDone);
            return CJyError();
        }
        // The listening session outlives this session's reset, which would release it with the
        // attach context.
        const int attachTimeout = static_cast<int>(m_cacheVars->timeout);
        std::unique_ptr<CKwNetwork> listening(m_cacheVars->auxSession);
        m_cacheVars->auxSession = nullptr;
        m_state = INIT;
        Reset();
        CJyError error = listening != nullptr
                             ? CJyError()
                             : FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "The listening session is missing");
        bool acceptTimedOut = false;
        if (!error.IsError())
            error = listening->Accept(this, attachTimeout, acceptTimedOut);
        if (listening != nullptr)
            AbortWithStatus(*listening, 0, timeout);
        listening.reset();
        // A failed accept goes through the abort and the disconnect, as for a passed session.
        if (error.IsError())
            return failurePath(error, true);
        // The phase and mode now show an accepted connection. Further calls take the default
        // branch.
        SetPhase(m_ioContext, kAcceptedConnection);
        SetMode(m_ioContext, KWN_OPMODE_REMOTE_OP);
        return CJyError();
    }

    default: return CJyError();
    }
}

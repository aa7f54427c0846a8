// The client attach to one known port of a peer: every attach of the session ends here.
#include <string>

#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "session/KwnHandshake.h"

namespace {

// Event ids for a missing argument and for an attach refused because of the session state.
enum : uint32_t { KWS_SC_MISSARGUMENT = 0x0900000D, KWS_SC_INVSTATE = 0x0900001E };

// Peer client names are kept in fixed fields of this length elsewhere in the suite.
constexpr size_t kMaxRemoteClientName = 62;

}  // namespace

// Returns a name for three of the states. Any other state, including INIT, FAILED and CLOSED,
// reads "Unknown".
const char* kwnhandshake::AttachStateName(int state)
{
    switch (state) {
    case CKwNetwork::LISTENING: return "LISTENING";
    case CKwNetwork::AUTHENTICATING: return "AUTHENTICATING";
    case CKwNetwork::ATTACHED: return "ATTACHED";
    default: return "Unknown";
    }
}

// The blocking attach to one port. It checks the state and the arguments, splits the mangled host
// name into host, client and daemon port, then connects and authenticates. State goes INIT, then
// AUTHENTICATING, then ATTACHED.
CJyError CKwNetwork::Attach_RemotePort(const char* remoteHost, CSessionPort& remotePort, const char* localClientName,
                                       int timeout, bool& timedOut)
{
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    // timedOut is cleared before any check, so it is false on every refusal before the connection.
    timedOut = false;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Input: remoteHost {1}, remotePort {2}, Timeout:{3}",
                                           CJyString(remoteHost != nullptr ? remoteHost : "Null"),
                                           CJyString(remotePort.ToString().c_str()), CJyString(timeout))
                             .c_str());

    // A session left FAILED or CLOSED is reset and may attach again. Any state other than INIT is
    // refused, and the refusal event names that state.
    if (m_state == FAILED || m_state == CLOSED) {
        Reset();
    } else if (m_state != INIT) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_INVSTATE, "sss", "", remoteHost, kwnhandshake::AttachStateName(m_state));
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "This object is not in init state to do attach; Current State is %d",
                                       m_state.load());
    }
    // Both argument refusals return Win32 87 and record which argument was missing.
    if (remoteHost == nullptr) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_MISSARGUMENT, "sss", "", nullptr, "Remote host");
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid remoteHost (NULL).");
    }
    if (!remotePort.IsValid()) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_MISSARGUMENT, "sss", "", remoteHost, "Port");
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Port passed is not valid. [%s].", remotePort.ToString().c_str());
    }

    // A null name keeps the local client name already set.
    if (localClientName != nullptr)
        m_localClientName = localClientName;
    // The connect host is set to the mangled name as given, before it is split.
    m_patched->connectHost = remoteHost;

    std::string host;
    std::string client;
    CSessionPort daemonPort;
    CJyError error = DemangleHostNameToComps(remoteHost, &host, &client, &daemonPort, &m_lastEvent);
    if (error.IsError())
        return error.Push(FXLOC);
    // The limit is checked before any member changes. A 63-character name is refused and a
    // 62-character one is accepted.
    if (client.size() > kMaxRemoteClientName)
        return FXErrorUtil::ErrorWin32(
            FXLOC, 774, "Remote client name (%s) length (%lu) is more than 62 characters. Failing the connection",
            client.c_str(), static_cast<unsigned long>(client.size()));
    m_remoteHostName = host;
    m_remoteClientName = client;
    m_hostNamePort = daemonPort;
    m_remotePort = remotePort;
    // AUTHENTICATING is set before the connection is made.
    m_state = AUTHENTICATING;

    error = GetConnection(timeout, timedOut);
    if (error.IsError()) {
        // Refusals before any socket leave the connection step's state as it was; an attach that
        // did not connect is failed whatever stopped it.
        m_state = FAILED;
        return error.Push(FXLOC);
    }
    // An authentication failure is returned as it is. The authentication's own failure paths
    // decide the state and the fate of the backend.
    error = AuthenticateOutGoingConnection(timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    // Attach kind 1 marks an attach made through this port path.
    m_attachKind = 1;
    m_state = ATTACHED;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Attach(Port) done");
    return CJyError();
}

// Who the peer is, who this side is, and the one-line description of a connection.
#include <string.h>

#include <vector>

#include "base/KWPI_Focus.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KWPassword.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"
#include "certs/KwClntCert.h"
#include "session/KwNetwork.h"

namespace {

// Message ids recorded into the last-event container by DemangleHostNameToComps and
// GetProtocolVersion.
enum : uint32_t { KWS_SC_INVPROTOCOL = 0x09000001, KWS_SC_MISSARGUMENT = 0x0900000D };

// Size of the stack buffer the decrypted password is written into, and also the upper bound on its
// length.
constexpr uint32_t kPasswordBuffer = 512;

EvDebug& DemangleLog()
{
    static EvDebug log;
    return log;
}

// Copies the GUID under the read lock, so callers compare against a copy after the lock is
// released.
std::string CopyGUID()
{
    CKwNetworkConfig& config = CKwNetwork::m_networkConfig;
    config.readLock();
    std::string guid = config.nsGUID;
    config.readUnlock();
    return guid;
}

}  // namespace

std::string CKwNetwork::GetConnectionStr()
{
    // The back-end is deleted only under the back-end lock. A readiness check may hold it for its
    // whole wait: a description made meanwhile names the peer "Unknown" rather than wait.
    if (!m_patched->peerNameKnown.load(std::memory_order_acquire) && m_backendLock->enter(false)) {
        // Checked again after taking the lock, because another thread may have stored the name in
        // between. The release store below pairs with the acquire loads, so peerName is complete
        // whenever the flag reads true.
        if (!m_patched->peerNameKnown.load(std::memory_order_relaxed) && m_backend != nullptr) {
            CJyString name;
            // Only a non-empty name from a successful call is kept. Otherwise the flag stays false
            // and the next description tries again.
            if (!m_backend->GetPeerName(name).IsError() && name.c_str()[0] != '\0') {
                m_patched->peerName = name;
                m_patched->peerNameKnown.store(true, std::memory_order_release);
            }
        }
        m_backendLock->leave();
    }
    const char* peer =
        m_patched->peerNameKnown.load(std::memory_order_acquire) ? m_patched->peerName.c_str() : "Unknown";
    CJyString threadId;
    threadId.AppendHexValue(m_remoteThreadId);
    // Placeholders are numbered by position: {1} client, {2} host, {3} address, {4} port, {5}
    // process, {6} process id, {7} hex thread id, {8} service, {9} peer.
    const std::vector<CJyString> values = {
        CJyString(m_remoteClientName.c_str()),
        CJyString(m_remoteHostName.c_str()),
        CJyString(m_patched->remoteAddress.c_str()),
        CJyString(m_remotePort.ToString().c_str()),
        CJyString(m_remoteProcessName.c_str()),
        CJyString(std::to_string(m_remoteProcessId).c_str()),
        threadId,
        CJyString(m_remoteServiceName.c_str()),
        CJyString(peer),
    };
    const char* pattern = m_remoteServiceName.empty() ? "{1}/{2}/SockIP({9})/{3}:{4} {5}({6}:{7})"
                                                      : "{1}/{2}/SockIP({9})/{3}:{4}({8}) {5}({6}:{7})";
    return CJyString::Format(CJyString(pattern), values).c_str();
}

// Each output pointer is optional, and none of them is written unless both the host and client
// parts are non-empty.
CJyError CKwNetwork::DemangleHostNameToComps(const char* mangled, std::string* host, std::string* client,
                                             CSessionPort* port, KwLastMsgContainer* lastEvent)
{
    if (mangled == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Null mangled name");
    std::string hostPart;
    std::string clientPart;
    int port1 = 0;
    int port2 = 0;
    DemangleHostName(mangled, hostPart, clientPart, port1, port2);
    if (hostPart.empty() || clientPart.empty()) {
        if (lastEvent != nullptr)
            lastEvent->SetLastEvMsgContainer(KWS_SC_MISSARGUMENT, "sss", "", mangled, "Remote client name");
        return FXErrorUtil::ErrorWin32(FXLOC, 87,
                                       "Invalid mangled host name:[%s] passed. Please use mangled host name.", mangled);
    }
    if (host != nullptr)
        *host = hostPart;
    if (client != nullptr)
        *client = clientPart;
    if (port != nullptr) {
        port->type = CSessionPort::SESS_TCP;
        // The unsigned cast sends negative values above 65535, so they are rejected like large
        // ones. In that case the port's type is still set to TCP but its numbers keep their old
        // values. port2 is only logged.
        if (static_cast<unsigned int>(port1) <= 65535) {
            port->ipv4Port = static_cast<uint32_t>(port1);
            port->ipv6Port = static_cast<uint32_t>(port1);
        }
    }
    DemangleLog().DebugLvl(__FUNCTION__, 11, "%s",
                           CJyString::Format(CJyString("{1} demangled to {2}:{3}:{4}:{5}"), CJyString(mangled),
                                             CJyString(hostPart.c_str()), CJyString(clientPart.c_str()),
                                             CJyString(port1), CJyString(port2))
                               .c_str());
    return CJyError();
}

CJyError CKwNetwork::GuessClientIdentity(std::string* client, std::string* host, std::string* password)
{
    KWPlatformInfo info(0, 0);
    const uint32_t platformType = info.getKWPlatformType();
    KWPI_PlatformBase role(static_cast<unsigned long>(platformType));

    std::string name;
    // Secured means a negotiated version above 4097, a forced SSL setting or a peer asking for
    // SSL. Only then is the local client name preferred, and only when it is non-empty.
    const bool secured = m_negotiatedVersion > 4097 || cccForceSSL.load() != 0 || m_peerWantsSSL;
    if (secured && !m_localClientName.empty()) {
        name = m_localClientName;
    } else {
        // Bit 0 of the platform type chooses between getVarIzuzodClientName and the physical
        // machine name. A null result leaves name empty, which ends in the error below.
        const char* found = (platformType & 1u) != 0 ? role.getVarIzuzodClientName() : info.getPhysicalMachine();
        if (found != nullptr)
            name = found;
    }
    if (name.empty())
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't retrieve my hostname from registry");
    if (client != nullptr)
        *client = name;
    // The host is derived from the chosen client name, not looked up on its own. The password is
    // read only when asked for, after both names are set.
    if (host != nullptr)
        info.getClientHostName(name.c_str(), *host);
    if (password == nullptr)
        return CJyError();
    CJyError error = ReadNetworkPassword(*password);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::ReadNetworkPassword(std::string& password)
{
    KWPlatformInfo info(0, 0);
    KWPI_PlatformBase role(static_cast<unsigned long>(info.getKWPlatformType()));
    KWPassword* stored = role.getNetworkPassword();
    if (stored == nullptr)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't retrieve network password from registry");
    char plain[kPasswordBuffer] = {};
    // length goes in as the buffer size and comes back from decrypt. Capping strnlen at the
    // smaller of length and 512 keeps the read inside the buffer even without a terminator.
    unsigned int length = sizeof(plain);
    const bool decrypted = stored->decrypt(plain, &length);
    if (decrypted)
        password.assign(plain, strnlen(plain, length < sizeof(plain) ? length : sizeof(plain)));
    // The plain password must not outlive this call on the stack, whatever happened.
    explicit_bzero(plain, sizeof(plain));
    if (!decrypted)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't decrypt network password");
    return CJyError();
}

// Returns empty without an instance focus. The same bit-0 choice as GuessClientIdentity decides
// the source. A machine name is cut to at most 255 characters.
std::string CKwNetwork::OwnClientName()
{
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return std::string();
    KWPlatformInfo info(0, 0);
    if ((info.getKWPlatformType() & 1u) != 0) {
        char name[256] = {};
        // A result of 0 from the name call is treated as failure and yields an empty name.
        if (info.getVarIzuzodClientName(name, static_cast<int>(sizeof name)) == 0)
            return std::string();
        return std::string(name, strnlen(name, sizeof name));
    }
    const char* machine = info.getPhysicalMachine();
    if (machine == nullptr)
        return std::string();
    return std::string(machine, strnlen(machine, 255));
}

bool CKwNetwork::IsPeerNS() const
{
    // This is the unsecured case, the exact opposite of the secured test in GuessClientIdentity.
    // It compares client names, and an empty remote name never matches.
    if (m_negotiatedVersion <= 4097 && cccForceSSL.load() == 0 && !m_peerWantsSSL)
        return !m_remoteClientName.empty() && m_remoteClientName == m_nsClientName;
    const std::string guid = CopyGUID();
    // In the secured case the TLS peer's given name must equal the configured GUID. Both the GUID
    // and the TLS peer must be present.
    return !guid.empty() && m_tlsPeer != nullptr && m_tlsPeer->given_name == guid;
}

int CKwNetwork::GetRemotePlatformType()
{
    return IsPeerNS() ? 1 : 4;
}

int CKwNetwork::GetRemoteClientID()
{
    const std::string guid = CopyGUID();
    // The peer's unique id is returned only when the TLS issuer surname equals the GUID; otherwise
    // the result is 0.
    if (m_tlsPeer != nullptr && m_tlsPeer->issuer_surname == guid)
        return m_tlsPeer->unique_id;
    return 0;
}

CJyError CKwNetwork::GetProtocolVersion(unsigned int& version)
{
    // A negotiated version of 0 means none has been agreed yet. The call then records a last event
    // and reports version 0.
    if (m_negotiatedVersion == 0) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_INVPROTOCOL, "ss", "", m_remoteHostName.c_str());
        version = 0;
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Negotiated protocol is in invalid state");
    }
    version = m_negotiatedVersion;
    return CJyError();
}

CJyError CKwNetwork::GetRemoteServicePackVersion(int& pack)
{
    // -1 marks that the peer sent no service pack; the same -1 is also handed back through pack.
    if (m_patched->remoteServicePack == -1) {
        pack = -1;
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Peer didn't send service pack information");
    }
    pack = m_patched->remoteServicePack;
    return CJyError();
}

CJyError CKwNetwork::GetPeerName(CJyString& name)
{
    KwCriticalSectionHold hold(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    // The name is fetched from the back-end only while none is cached, and a success is kept for
    // later calls. A failure is logged and an empty name returned without error.
    if (m_remoteHostName.empty() && m_backend != nullptr) {
        CJyString peer;
        CJyError error = m_backend->GetPeerName(peer);
        if (!error.IsError()) {
            m_remoteHostName = peer.c_str();
        } else if (m_debugLevel >= 1) {
            m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                             CJyString::Format(CJyString("Error [{1}] obtaining peer name. Continuing w/o it"),
                                               CJyString(error.AsString().c_str()))
                                 .c_str());
        }
    }
    name = m_remoteHostName.c_str();
    return CJyError();
}

// Unlike GetPeerName, this asks the back-end on every call, caches nothing, and fails when there
// is no back-end.
CJyError CKwNetwork::GetPeerNameFromConnection(CJyString& name)
{
    KwCriticalSectionHold hold(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_backend == nullptr)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "This object does not have a valid connection object");
    CJyError error = m_backend->GetPeerName(name);
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

void CKwNetwork::GetRemoteClientName(CJyString& name)
{
    name = m_remoteClientName.c_str();
}

CJyError CKwNetwork::GetConnectionInfo(NN_SESSION_DEBUG_INFO* info)
{
    if (info == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Invalid parameter. Debug info is not passed");
    // The time values are narrowed to 32 bits.
    info->lastSend = static_cast<uint32_t>(m_lastSend);
    info->lastReceive = static_cast<uint32_t>(m_lastReceive);
    info->remoteHost = m_remoteHostName;
    info->remoteClient = m_remoteClientName;
    info->remoteProcess = m_remoteProcessName;
    info->remoteProcessId = m_remoteProcessId;
    info->remoteThreadId = m_remoteThreadId;
    return CJyError();
}

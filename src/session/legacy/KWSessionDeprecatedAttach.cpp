// The client side's attach: to a port, to a service found through the port lookup, the
// development kit's attach, the attach back to the process that had this one started, and the
// attach to a host's communications daemon that every remote operation starts with.
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/KwMonitor.h"
#include "crypto/KwcBlockCipher.h"
#include "foundation/MangleHostName.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// The port argument that stands for the port named in the host.
constexpr uint32_t kHostPort = 0xFFFFFFFFu;

// Writes text into a name member that must hold at least kNameRoom + 1 bytes; longer text is cut
// to kNameRoom characters and the result is always terminated.
void CopyName(char* member, const std::string& text)
{
    snprintf(member, kNameRoom + 1, "%s", text.c_str());
}

// True for NexServe and both NexNet types; attach, and attachToDaemon when asked, spare these
// targets the refusal of host names with no client part.
bool IsNexServeOrNexNet(KWS_PLATFORMTYPE type)
{
    return type == KWS_PLATFORM_NEXSERVE || type == KWS_PLATFORM_NEXNETCHILD || type == KWS_PLATFORM_NEXNETPARENT;
}

}  // namespace

// Connects to the host's port and authenticates, returning 1 with the session in data transfer, or
// 0 with the reason in the last error or only in the debug output. The host text is demangled into
// host, client and port; portArg kHostPort means the port named in the host, and any other value
// is used as the port itself.
int KWSessionDeprecated::attach(unsigned long ulPortArg, KWS_PLATFORMTYPE targetPlatform, const char* sServiceArg,
                                const char* host, KWS_PLATFORMTYPE ownPlatform)
{
    // Only the low 32 bits carry a port, on both widths of long.
    const uint32_t portArg = static_cast<uint32_t>(ulPortArg);
    KWSession_DEBUG("attach(%d, %d, %s, %s, %d)\n", static_cast<int>(portArg), static_cast<int>(targetPlatform),
                    OrNull(sServiceArg), OrNull(host), static_cast<int>(ownPlatform));
    // Checked before the state lock is taken, so a refused attach returns before any of this
    // method's changes to ciphers, names and ports.
    if (RefusedByAttachState(*this, host))
        return 0;
    // Held until return; the service attach and attachBackToRequester already hold it when they
    // call in, so the same thread takes it twice.
    KwCriticalSectionLock hold(pStateLockMember);

    // Ciphers from an earlier connection are dropped so the new connection starts without data
    // encryption; the TLS authentication may install new ones.
    delete pSendCipherMember;
    pSendCipherMember = nullptr;
    delete pRecvCipherMember;
    pRecvCipherMember = nullptr;
    // Zero keeps the platform type already set, which attachJYSDK relies on when it passes 0.
    if (ownPlatform != 0)
        ePlatformTypeMember = ownPlatform;

    std::string client;
    uint32_t hostPort = 0;
    bool refusedHost = false;
    if (host != nullptr && *host != '\0') {
        std::string hostPart;
        int port1 = 0;
        int port2 = 0;
        DemangleHostName(host, hostPart, client, port1, port2);
        CopyName(sRemoteHostnameMember, hostPart);
        CopyName(sRemoteClientnameMember, client);
        // A host text with no port part leaves port1 at 0 and so gets kDefaultPort.
        hostPort = port1 != 0 ? static_cast<uint32_t>(port1) : kDefaultPort;
        // A host without a client part is refused only when the fail flag is set, the target is
        // not NexServe or NexNet and the caller named an explicit port; the refusal is held back
        // until the port has been recorded below.
        if (client.empty() && bFailOnNonMangledHostMember != 0 && !IsNexServeOrNexNet(targetPlatform) &&
            portArg != kHostPort) {
            processDebug(pEventMember, "Got an non mangled host name [%s]. Failing operation\n", host);
            refusedHost = true;
        }
        // The flag holds for one attach: it is cleared whether the host was refused or not.
        bFailOnNonMangledHostMember = 0;
    }
    // A NexServe target with no client in the host text takes the session's stored NexServe client
    // name.
    if (client.empty() && targetPlatform == KWS_PLATFORM_NEXSERVE) {
        client = sVarIzuzodClientNameMember;
        CopyName(sRemoteClientnameMember, client);
    }
    eRemotePlatformTypeMember = targetPlatform;

    // A service name together with kHostPort is refused with debug output only.
    if (portArg == kHostPort && sServiceArg != nullptr) {
        KWSession_DEBUG("** KWSession::attach(sServiceArg = %s):\n \t\t- overrideService() is no longer allowed in "
                        "7.0\n",
                        sServiceArg);
        processDebug(pEventMember,
                     "** KWSession::attach(sServiceArg = %s):\n        - overrideService() is no longer allowed in "
                     "7.0\n",
                     sServiceArg);
        return 0;
    }
    // kHostPort uses the port from the host text when there is one (hostPort nonzero) and
    // otherwise leaves the current port; any other argument replaces the port.
    if (portArg == kHostPort) {
        if (hostPort != 0)
            overridePort(hostPort);
    } else {
        overridePort(portArg);
    }
    if (refusedHost)
        return 0;

    const bool preInstall = bPreInstallModeMember != 0;
    // Outside pre-install, a NexServe target with a known own platform goes through getVarIzuzod;
    // if neither the argument nor the host named a port, the default port is forced.
    if (ePlatformTypeMember != 0 && targetPlatform == KWS_PLATFORM_NEXSERVE && !preInstall) {
        getVarIzuzod(ePlatformTypeMember);
        if (portArg == kHostPort && hostPort == 0) {
            hostPort = kDefaultPort;
            overridePort(hostPort);
        }
    }
    // Pre-install needs only a remote host; otherwise both platform types must be nonzero too.
    // Example: ownPlatform 0 with no platform type set earlier, outside pre-install, fails here
    // with KWS_SC_MISSARGUMENT.
    if (!(preInstall || (ePlatformTypeMember != 0 && eRemotePlatformTypeMember != 0)) ||
        sRemoteHostnameMember[0] == '\0') {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember,
                     "RemoteHost or PlatformType or ServerPlatformType");
        return 0;
    }

    // With no v6 port chosen, the v6 port follows the v4 port for this connection.
    const bool v6WasSet = ulPortV6Member != 0;
    if (!v6WasSet)
        ulPortV6Member = ulPortMember;
    // ulPortAttemptMember is raised here only when both ports equal the port from the host text,
    // and is dropped to 0 once getConnection returns; a caller that raised it beforehand, as
    // attachToDaemon does, keeps it raised through the connection.
    if (ulPortMember == hostPort && (!v6WasSet || ulPortV6Member == hostPort))
        ulPortAttemptMember = 1;

    const int connected = getConnection(sRemoteHostnameMember, client.c_str());
    ulPortAttemptMember = 0;
    if (!connected) {
        const unsigned long code = ulLastErrorMember;
        // The port is printed in both byte orders from its low 16 bits: portArg 0x1F90 prints
        // 36895,8080, that is 0x901F then 0x1F90.
        const unsigned low = portArg & 0xFFFFu;
        const unsigned swapped = ((low & 0xFFu) << 8) | (low >> 8);
        if (code == KWS_SC_TIMEOUT)
            processDebug(pEventMember,
                         "** KWSsession::attach(ulPortArg):\n        - RemoteHost=%s. - RemoteProcess=%s. "
                         "Port=%d,%d\n        - getConnection() timed out. Error=%lx.\n",
                         sRemoteHostnameMember, sRemoteProcessNameMember, swapped, low, code);
        else
            processDebug(pEventMember,
                         "** KWSsession::attach(ulPortArg):\n   - RemoteHost=%s. - RemoteProcess=%s. Port =%d,%d\n"
                         "   - getConnection() failed. Error=%lx.\n",
                         sRemoteHostnameMember, sRemoteProcessNameMember, swapped, low, code);
        return 0;
    }

    // During authentication the session is in AUTHING; a failed authentication aborts the
    // connection with the last error as error number, error type 2 and close 2.
    setState(KWS_STATE_AUTHING);
    if (!authenticateClient(iAttachTimeoutMember, ePlatformTypeMember)) {
        const uint32_t code = ulLastErrorMember;
        kwsStatus status{};
        status.errtype = 2;
        status.errnum = code;
        status.close = 2;
        pabortConnection(&status);
        processDebug(pEventMember,
                     "** KWSession::attach(ulPortArg):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n     "
                     "   - AuthenticateClient failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(code));
        return 0;
    }
    // On success the attach kind and the host text are recorded; with a null host the host text
    // from an earlier attach stays.
    eLastAttachKindMember = KIND_PORT;
    setState(KWS_STATE_DATAXFER);
    if (host != nullptr)
        snprintf(sAttachHostArgMember, sizeof sAttachHostArgMember, "%s", host);
    return 1;
}

// Finds the port registered for the service name, trying a cache first, and attaches to it;
// returns 1 on success, 0 on missing arguments, refusal or failure, or whatever other non-1 value
// the lookup gave.
int KWSessionDeprecated::attach(kwsRemotePortType* tpRpType, KWS_PLATFORMTYPE targetPlatform, const char* host,
                                KWS_PLATFORMTYPE ownPlatform)
{
    KWSession_DEBUG("attach(kwsRemotePortType, %d, %s, %d)\n", static_cast<int>(targetPlatform), OrNull(host),
                    static_cast<int>(ownPlatform));
    if (tpRpType == nullptr || tpRpType->serviceName[0] == '\0') {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "tpRpType");
        return 0;
    }
    // A name that fills all 32 bytes is cut to 31 characters, so that it is a text everywhere.
    tpRpType->serviceName[sizeof tpRpType->serviceName - 1] = '\0';
    const char* service = reinterpret_cast<const char*>(tpRpType->serviceName);
    KWSession_DEBUG("   serviceName=%s\n", service);
    if (RefusedByAttachState(*this, host))
        return 0;
    KwCriticalSectionLock hold(pStateLockMember);

    // At most two passes: when a cached port fails, or now answers for another service, the lookup
    // is repeated once without the cache.
    bool useCache = true;
    for (;;) {
        bool fromCache = false;
        int result = LookupRegisteredPort(tpRpType, targetPlatform, host, ownPlatform, useCache, &fromCache);
        if (result == 1) {
            // The v6 port reaches the port attach through the member and is cleared right after,
            // so it does not carry into a later attach.
            ulPortV6Member = tpRpType->portNumber_v6;
            result = attach(static_cast<unsigned long>(tpRpType->portNumber), targetPlatform, nullptr, host,
                            ownPlatform);
            ulPortV6Member = 0;
            if (result == 1) {
                // A fresh lookup is accepted as it stands; a cached one only when the connected
                // process reports the requested service name, compared over kNameRoom characters.
                if (!fromCache || strncmp(sRemoteServiceNameMember, service, kNameRoom) == 0)
                    break;
                // The cached port now belongs to another process.
                disconnect();
                result = 0;
            }
        }
        // useCache goes false after one retry, so the loop ends on the second pass whatever that
        // pass finds.
        if (fromCache && useCache) {
            useCache = false;
            continue;
        }
        return result;
    }
    // Overwrites the KIND_PORT set by the inner attach, and records the request's service name and
    // port.
    eLastAttachKindMember = KIND_SERVICE;
    memcpy(oLastAttachRequestMember.remotePort.serviceName, tpRpType->serviceName,
           sizeof oLastAttachRequestMember.remotePort.serviceName);
    oLastAttachRequestMember.remotePort.portNumber = tpRpType->portNumber;
    if (host != nullptr)
        snprintf(sAttachHostArgMember, sizeof sAttachHostArgMember, "%s", host);
    return 1;
}

// Sets pre-install mode, which this method does not clear, so both platform types may be 0 and the
// port attach's platform check passes on the host alone.
int KWSessionDeprecated::attachJYSDK(unsigned long port, const char* host)
{
    bPreInstallModeMember = 1;
    return attach(port, static_cast<KWS_PLATFORMTYPE>(0), nullptr, host, static_cast<KWS_PLATFORMTYPE>(0));
}

// Reads the requester's host, ports and platform types from arguments of the form kwshost:NAME,
// kwsport:V4:V6, kwsmyplatform:N and kwsremoteplatform:N, then attaches back; argv[0] is skipped.
int KWSessionDeprecated::attachBackToRequester(int argc, const char** argv)
{
    KWSession_DEBUG("attachBackToRequester(argc=%d)\n", argc);
    for (int i = 0; i < argc && argv != nullptr; ++i)
        KWSession_DEBUG("   argv[%d]=\"%s\"\n", i, OrNull(argv[i]));
    KwCriticalSectionLock hold(pStateLockMember);

    static const char kHost[] = "kwshost:";
    static const char kPort[] = "kwsport:";
    static const char kMine[] = "kwsmyplatform:";
    static const char kRemote[] = "kwsremoteplatform:";
    const char* hostArg = nullptr;
    const char* portArg = nullptr;
    const char* mineArg = nullptr;
    const char* remoteArg = nullptr;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr)
            continue;
        // The first kwshost argument wins; for the other three the last one seen wins.
        if (strncmp(arg, kHost, sizeof kHost - 1) == 0) {
            if (hostArg == nullptr)
                hostArg = arg;
        } else if (strncmp(arg, kPort, sizeof kPort - 1) == 0) {
            portArg = arg;
        } else if (strncmp(arg, kMine, sizeof kMine - 1) == 0) {
            mineArg = arg;
        } else if (strncmp(arg, kRemote, sizeof kRemote - 1) == 0) {
            remoteArg = arg;
        }
    }
    KWSession_DEBUG("   sHost=%s, sPort=%s, sMyPlatform=%s, sRemotePlatform=%s\n", OrNull(hostArg), OrNull(portArg),
                    OrNull(mineArg), OrNull(remoteArg));
    // All four are required; a missing one fails with KWS_SC_MISSKWSARG before any connection is
    // tried.
    if (argc < 2 || hostArg == nullptr || portArg == nullptr || mineArg == nullptr || remoteArg == nullptr) {
        setLastError(KWS_SC_MISSKWSARG, 0, "s", "");
        return 0;
    }

    char host[kNameRoom + 1];
    // A host longer than kNameRoom characters is cut.
    snprintf(host, sizeof host, "%s", hostArg + sizeof kHost - 1);
    long v4 = 0;
    long v6 = 0;
    (void)sscanf(portArg + sizeof kPort - 1, "%ld:%ld", &v4, &v6);
    // Text that is not a number gives platform type 0.
    const auto mine = static_cast<KWS_PLATFORMTYPE>(atoi(mineArg + sizeof kMine - 1));
    const auto remote = static_cast<KWS_PLATFORMTYPE>(atoi(remoteArg + sizeof kRemote - 1));

    // Cleared so the plain host name passed by the requester is not refused.
    bFailOnNonMangledHostMember = 0;
    overrideV6Port(static_cast<uint32_t>(v6));
    // The requester's platform is the target here, and this process's own platform goes as
    // ownPlatform.
    const int result = attach(static_cast<unsigned long>(static_cast<uint32_t>(v4)), remote, nullptr, host, mine);
    if (!result)
        processDebug(pEventMember,
                     "** KWSession::attachBackToRequester (...):\n        - RemoteHost=%s.\n        - "
                     "RemoteProcess=%s.\n        - attach failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
    // The v6 port set above is cleared whatever the result.
    ulPortV6Member = 0;
    return result;
}

// This overload only traces its arguments and returns 0.
int KWSessionDeprecated::attachBackToRequester(char* host, int port, int, int)
{
    KWSession_DEBUG("attachBackToRequester(%s, %d)\n", OrNull(host), port);
    return 0;
}

// Attaches to a host's daemon port: the port from the host text, else kDefaultPort for NexServe,
// else ulKwdPortMember. Returns 0 with *refused true when a host without a client part is refused;
// refused may be null.
int KWSessionDeprecated::attachToDaemon(KWS_PLATFORMTYPE targetPlatform, const char* hostArgument,
                                        KWS_PLATFORMTYPE ownPlatform, bool* refused, bool nexNetExempt)
{
    if (refused != nullptr)
        *refused = false;
    // A copy: the attach rewrites the remote host member the text may be.
    const std::string host =
        hostArgument != nullptr && *hostArgument != '\0' ? hostArgument : std::string(sRemoteHostnameMember);
    std::string hostPart;
    std::string client;
    int port1 = 0;
    int port2 = 0;
    DemangleHostName(host.c_str(), hostPart, client, port1, port2);
    // nexNetExempt widens the exemption from NexServe alone to NexServe and both NexNet types.
    const bool exempt = nexNetExempt ? IsNexServeOrNexNet(targetPlatform) : targetPlatform == KWS_PLATFORM_NEXSERVE;
    // Callers tell this refusal from a connection failure through *refused.
    if (client.empty() && bFailOnNonMangledHostMember != 0 && !exempt) {
        processDebug(pEventMember, "Got an non mangled host name [%s]. Failing operation\n", host.c_str());
        bFailOnNonMangledHostMember = 0;
        if (refused != nullptr)
            *refused = true;
        return 0;
    }
    // Cleared on both paths, so the inner attach does not repeat the check.
    bFailOnNonMangledHostMember = 0;
    uint32_t port = static_cast<uint32_t>(port1);
    if (port == 0)
        port = targetPlatform == KWS_PLATFORM_NEXSERVE ? kDefaultPort : ulKwdPortMember;

    // Held at 1 through the inner attach's connection, which resets it to 0 after getConnection;
    // the reset here covers the inner attach's returns before that point.
    ulPortAttemptMember = 1;
    const int result = attach(static_cast<unsigned long>(port), targetPlatform, nullptr, host.c_str(), ownPlatform);
    ulPortAttemptMember = 0;
    return result;
}

// The port registry of the legacy session: the registered, saved and cached ports of a service
// per address family in section Runtime of the focused instance, and the lookup of a service's
// ports on a host: this machine's registry, the cache, or the host's communications daemon.
#include <strings.h>

#include <cstring>
#include <string>

#include "config/KWPI_Runtime.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "foundation/MangleHostName.h"
#include "net/JYLNK.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// The port argument that stands for the session's own port of the family.
constexpr uint32_t kOwnPort = 0xFFFFFFFFu;
// Readers store this value before any lookup, so every failed read leaves it. Cut to 32 bits it
// becomes 0xFFFFFFFF, which LookupRegisteredPort treats as "no port" and which WritePort also
// takes as kOwnPort.
constexpr unsigned long kNoPort = static_cast<unsigned long>(-1);

// One kind of registry entry and the texts its writer and reader log.
struct PortKind {
    // Goes in front of the service name in the value name. For example, kSaved, service "svc" and
    // IPv6 give "SAVED_svc_v6".
    const char* prefix;
    // The writer takes the session's own port for kOwnPort and remembers the service.
    bool ownPort;
    // Null means the writer traces nothing, as with kCached.
    const char* writerTrace;
    const char* writerFamilyLog;
    // Used only when KWPI_Runtime::setPortNumber fails. The kCached text formats the port with %d
    // and the others with %ld, so WritePort passes int or long to match.
    const char* writerFailureLog;
    const char* readerFamilyLog;
    // Whether the reader traces the value it found.
    bool readerTrace;
    // Only while port caching is on.
    bool cached;
};

// Plain entries: no prefix, the own-port substitution, a reader trace, and no dependence on the
// port-caching setting.
const PortKind kRegistered = {
    "",
    true,
    "registerPort(service=%s, port=%d)\n",
    "** KWSession::registerPort() Unkown family to register service %s, Family %d",
    "** KWSession::registerPort()\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
    "KWPI_Session::setPortNumber (\"%s\",%ld) failed.\n",
    "** KWSession::getRegisteredPort() Unkown family to get registered service %s, Family %d",
    true,
    false,
};
// Same behaviour as kRegistered but kept under the "SAVED_" prefix, so saving never overwrites a
// registered value.
const PortKind kSaved = {
    "SAVED_",
    true,
    "savePort(service=%s, port=%d)\n",
    "** KWSession::savePort() Unkown family for service %s, Family %d",
    "** KWSession::savePort()\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
    "KWPI_Session::setPortNumber (\"%s\",%ld) failed.\n",
    "** KWSession::getSavedPort() Unkown family for service %s, Family %d",
    true,
    false,
};
// Writes the port exactly as given with no trace, and both writer and reader do nothing unless
// port caching is enabled.
const PortKind kCached = {
    "CACHED_",
    false,
    nullptr,
    "** KWSession::cachePort() Unkown family to cache service %s, Family %d",
    "** KWSession::cachePort()\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
    "KWPI_Session::setPortNumber (\"%s\",%d) failed.\n",
    "** KWSession::getCachedPort() Unkown family to get cached port %s, Family %d",
    false,
    true,
};

// The value name of service's entry of kind in family; false for a family other than IPv4 and
// IPv6.
bool ValueName(const PortKind& kind, const char* service, CJyIPAddr::IP_FAMILY family, std::string& name)
{
    // Any other family, including IP_FAMILY_ANY, yields no name, so callers must name one concrete
    // family.
    const char* suffix = nullptr;
    if (family == CJyIPAddr::IP_FAMILY_IPV4)
        suffix = "_v4";
    else if (family == CJyIPAddr::IP_FAMILY_IPV6)
        suffix = "_v6";
    else
        return false;
    // A null service leaves only prefix and suffix, for example "CACHED__v4".
    name = std::string(kind.prefix) + (service != nullptr ? service : "") + suffix;
    return true;
}

bool PortCachingOn()
{
    // A fresh KWPI_Session is built on each call, so every cached write and read checks the
    // setting again.
    KWPI_Session session(0, 0);
    return session.IsPortCachingEnabled();
}

bool ReadsIPv4()
{
    // A preference of IP_FAMILY_ANY makes both ReadsIPv4 and ReadsIPv6 true.
    const int preference = JYLNK_GetFamilyPreference();
    return preference == CJyIPAddr::IP_FAMILY_IPV4 || preference == CJyIPAddr::IP_FAMILY_ANY;
}

bool ReadsIPv6()
{
    const int preference = JYLNK_GetFamilyPreference();
    return preference == CJyIPAddr::IP_FAMILY_IPV6 || preference == CJyIPAddr::IP_FAMILY_ANY;
}

// The service name of a lookup: the structure's 32 bytes, terminated or not.
std::string ServiceOf(const kwsRemotePortType* port)
{
    // strnlen stops at the field's size, so a name that fills all 32 bytes is not read past its
    // end.
    const char* name = reinterpret_cast<const char*>(port->serviceName);
    return std::string(name, strnlen(name, sizeof port->serviceName));
}

}  // namespace

// The writers and readers of every kind share one body each; the kind holds what differs.
static int WritePort(KWSessionDeprecated& session, const PortKind& kind, const char* service,
                     CJyIPAddr::IP_FAMILY family, unsigned long port)
{
    // The trace runs before any check, so even failing registered or saved writes are logged.
    if (kind.writerTrace != nullptr)
        session.KWSession_DEBUG(kind.writerTrace, OrNull(service), static_cast<int>(port));
    // With caching off a cached write silently returns 0 and logs nothing.
    if (kind.cached && !PortCachingOn())
        return 0;
    unsigned long value = port;
    // Only the low 32 bits are compared, so both 0xFFFFFFFF and kNoPort select the session's own
    // port. Any family other than IPv6 takes ulPortMember; unknown families then fail at
    // ValueName.
    if (kind.ownPort && static_cast<uint32_t>(port) == kOwnPort)
        value = family == CJyIPAddr::IP_FAMILY_IPV6 ? session.ulPortV6Member : session.ulPortMember;
    std::string name;
    if (!ValueName(kind, service, family, name)) {
        processDebug(session.pEventMember, kind.writerFamilyLog, OrNull(service), static_cast<int>(family));
        return 0;
    }
    KWPI_Runtime runtime;
    // The port is stored as an int. A failure logs the caller's port, not the own-port value
    // substituted for it.
    if (!runtime.setPortNumber(name.c_str(), static_cast<int>(value))) {
        if (kind.cached)
            processDebug(session.pEventMember, kind.writerFailureLog, session.sRemoteHostnameMember,
                         session.sRemoteProcessNameMember, name.c_str(), static_cast<int>(port));
        else
            processDebug(session.pEventMember, kind.writerFailureLog, session.sRemoteHostnameMember,
                         session.sRemoteProcessNameMember, name.c_str(), static_cast<long>(port));
        return 0;
    }
    // Only registered and saved writes remember the service, and only after storing succeeded. At
    // most 256 characters plus the terminator are copied; a null service stores an empty name.
    if (kind.ownPort) {
        const std::string kept = service != nullptr ? std::string(service, strnlen(service, 256)) : std::string();
        memcpy(session.sRegisteredServiceMember, kept.c_str(), kept.size() + 1);
    }
    return 1;
}

static int ReadPort(const KWSessionDeprecated& session, const PortKind& kind, const char* service,
                    CJyIPAddr::IP_FAMILY family, unsigned long* port)
{
    *port = kNoPort;
    // With caching off, cached reads miss without logging.
    if (kind.cached && !PortCachingOn())
        return 0;
    std::string name;
    if (!ValueName(kind, service, family, name)) {
        processDebug(session.pEventMember, kind.readerFamilyLog, OrNull(service), static_cast<int>(family));
        return 0;
    }
    KWPI_Runtime runtime;
    const unsigned long value = runtime.getPortNumber(name.c_str());
    // The trace shows the stored value even when it is 0.
    if (kind.readerTrace)
        session.KWSession_DEBUG("   port=%d\n", static_cast<int>(value));
    // A stored 0 counts as no entry: the read returns 0 and *port keeps kNoPort.
    if (value == 0)
        return 0;
    *port = value;
    return 1;
}

int KWSessionDeprecated::registerPort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long port)
{
    // Returns 1 only if the value was stored; 0 for an unknown family or a failed store.
    return WritePort(*this, kRegistered, service, family, port);
}

int KWSessionDeprecated::savePort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long port)
{
    return WritePort(*this, kSaved, service, family, port);
}

int KWSessionDeprecated::cachePort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long port)
{
    // When caching is off this returns 0 without storing anything.
    return WritePort(*this, kCached, service, family, port);
}

int KWSessionDeprecated::getRegisteredPort(const char* service, CJyIPAddr::IP_FAMILY family,
                                           unsigned long* port) const
{
    return ReadPort(*this, kRegistered, service, family, port);
}

int KWSessionDeprecated::getSavedPort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long* port) const
{
    return ReadPort(*this, kSaved, service, family, port);
}

int KWSessionDeprecated::getCachedPort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long* port) const
{
    return ReadPort(*this, kCached, service, family, port);
}

bool KWSessionDeprecated::ShouldPortBeCached(const char* service)
{
    // Pre-install mode, caching off or a null service each mean no caching. Otherwise the service
    // is matched case-insensitively against the null-terminated c_portsToCache list.
    if (bPreInstallModeMember != 0 || !PortCachingOn() || service == nullptr)
        return false;
    for (const char* const* name = c_portsToCache; *name != nullptr; ++name)
        if (strcasecmp(*name, service) == 0)
            return true;
    return false;
}

// Reads the ports of the families the process's preference reads, through read.
static int ReadLookupPorts(KWSessionDeprecated& session, kwsRemotePortType* port,
                           int (KWSessionDeprecated::*read)(const char*, CJyIPAddr::IP_FAMILY, unsigned long*) const)
{
    // Each family the preference reads has its field overwritten, even on a miss, with kNoPort cut
    // to 0xFFFFFFFF. A family it does not read keeps whatever the caller left there.
    const std::string service = ServiceOf(port);
    bool found = false;
    if (ReadsIPv4()) {
        unsigned long value = kNoPort;
        // The read comes before "|| found", so IPv6 is still read after an IPv4 hit. For example,
        // with preference ANY, IPv4 at 5000 and no IPv6, the result is portNumber 5000,
        // portNumber_v6 0xFFFFFFFF, return 1.
        found = (session.*read)(service.c_str(), CJyIPAddr::IP_FAMILY_IPV4, &value) == 1 || found;
        port->portNumber = static_cast<uint32_t>(value);
    }
    if (ReadsIPv6()) {
        unsigned long value = kNoPort;
        found = (session.*read)(service.c_str(), CJyIPAddr::IP_FAMILY_IPV6, &value) == 1 || found;
        port->portNumber_v6 = static_cast<uint32_t>(value);
    }
    return found ? 1 : 0;
}

int KWSessionDeprecated::LookupRegisteredPortLocally(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform,
                                                     const char* host, KWS_PLATFORMTYPE ownPlatform)
{
    const std::string service = ServiceOf(port);
    // The platforms and host are only traced; the lookup reads this machine's registry whatever
    // they say.
    KWSession_DEBUG("LookupRegisteredPortLocally(%s, %d, %s, %d)\n", service.c_str(), static_cast<int>(targetPlatform),
                    OrNull(host), static_cast<int>(ownPlatform));
    return ReadLookupPorts(*this, port, &KWSessionDeprecated::getRegisteredPort);
}

int KWSessionDeprecated::LookupRegisteredPortFromCache(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform,
                                                       const char*, KWS_PLATFORMTYPE)
{
    // Only NexServe ports are cached; any other target misses without touching *port.
    if (targetPlatform != KWS_PLATFORM_NEXSERVE)
        return 0;
    return ReadLookupPorts(*this, port, &KWSessionDeprecated::getCachedPort);
}

int KWSessionDeprecated::LookupRegisteredPort(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform,
                                              const char* hostArgument, KWS_PLATFORMTYPE ownPlatform, bool useCache,
                                              bool* fromCache)
{
    // Cleared first so that every path except a cache hit reports false.
    if (fromCache != nullptr)
        *fromCache = false;
    // A null or empty host argument falls back to the session's remote host.
    const char* host = hostArgument != nullptr && *hostArgument != '\0' ? hostArgument : sRemoteHostnameMember;
    const std::string service = ServiceOf(port);
    KWSession_DEBUG("LookupRegisteredPort(%s, %d, %s, %d)\n", service.c_str(), static_cast<int>(targetPlatform),
                    OrNull(host), static_cast<int>(ownPlatform));

    int result = 0;
    // NexNet platforms skip demangling, the non-mangled check, the registry and the cache, and go
    // straight to the NexNet remote lookup.
    if (ownPlatform == KWS_PLATFORM_NEXNETCHILD || ownPlatform == KWS_PLATFORM_NEXNETPARENT) {
        result = LookupRegisteredPortRemotelyNexNet(port, targetPlatform, host, ownPlatform);
    } else {
        std::string hostPart;
        std::string client;
        int kwdPort = 0;
        int port2 = 0;
        // Only the host and client parts are used; both port outputs are ignored.
        DemangleHostName(host, hostPart, client, kwdPort, port2);
        // A host without a client part fails only when the flag is set and the target is not the
        // NexServe. The flag lasts one lookup: it is cleared on both paths.
        if (client.empty() && bFailOnNonMangledHostMember != 0 && targetPlatform != KWS_PLATFORM_NEXSERVE) {
            processDebug(pEventMember, "Got an non mangled host name [%s]. Failing operation\n", OrNull(host));
            bFailOnNonMangledHostMember = 0;
            return 0;
        }
        bFailOnNonMangledHostMember = 0;
        // For a NexServe target the session's own client name stands in for the missing client
        // part.
        if (client.empty() && targetPlatform == KWS_PLATFORM_NEXSERVE)
            client = sVarIzuzodClientNameMember;

        bool decided = false;
        // Pre-install mode skips both the registry and the cache and always asks the host's
        // daemon.
        if (bPreInstallModeMember == 0) {
            KWPlatformInfo info(0, 0);
            bool known = false;
            if (!client.empty()) {
                std::string clientHost;
                // Only the result code matters here; the client's host name is not used.
                known = info.getClientHostName(client.c_str(), clientHost) == 1;
            } else {
                known = info.getClientNameFromHostName(hostPart.c_str(), client);
            }
            // For an active cluster-group client the local registry's answer is final, even 0, and
            // the daemon is not asked.
            if (known && info.isClusterGroupClientActive(client.c_str())) {
                result = LookupRegisteredPortLocally(port, targetPlatform, host, ownPlatform);
                decided = true;
            } else if (useCache && LookupRegisteredPortFromCache(port, targetPlatform, host, ownPlatform) == 1) {
                if (fromCache != nullptr)
                    *fromCache = true;
                result = 1;
                decided = true;
            }
        }
        if (!decided)
            result = LookupRegisteredPortRemotely(port, targetPlatform, host, ownPlatform);
    }

    // Failures, and any result other than 1, are returned unchanged without the port check.
    if (result != 1)
        return result;
    KWSession_DEBUG("   port=%d  portV6=%d\n", static_cast<int>(port->portNumber),
                    static_cast<int>(port->portNumber_v6));
    // A lookup that succeeded but left both fields at 0xFFFFFFFF is turned into a failure with
    // KWS_SC_NOREMOTEPORT.
    if (port->portNumber == static_cast<uint32_t>(kNoPort) && port->portNumber_v6 == static_cast<uint32_t>(kNoPort)) {
        setLastError(KWS_SC_NOREMOTEPORT, 0, "sss", "", sRemoteHostnameMember, service.c_str());
        return 0;
    }
    return 1;
}

// The ports of named services: this machine's records, the cache of ports learned from remote
// hosts ("CACHED_" + the service name, one record per service whatever the host, since other
// processes of the suite read them so), and the question to a remote host's communications
// daemon. Each operation works through a back-end of the port's type made for the one call.
#include <strings.h>

#include <memory>

#include "config/KWPI_Session.h"
#include "foundation/FXErrorUtil.h"
#include "session/KwnZelkCreator.h"
#include "session/KwNetwork.h"
#include "session/KwnSocketCreator.h"

// A null-terminated list of the services whose remote ports may be cached. ShouldPortBeCached
// matches names against it ignoring case.
const char* const CKwNetwork::CacheableServices[] = {
    "JobManager",
    "MediaManager",
    "AppManager network access",
    "CMDLINE_SERVICE",
    nullptr,
};

namespace {

// Prefixed to a service name to form its cache record name: "JobManager" becomes
// "CACHED_JobManager".
const char kCachePrefix[] = "CACHED_";

// Both TCP port types get the same socket back-end.
bool IsTcp(CSessionPort::SessType_e type)
{
    return type == CSessionPort::SESS_TCP || type == CSessionPort::SESS_TCP2;
}

// A back-end for the one call, by the port's type: TCP for 1 and 4, the SCSI transport for 3.
std::unique_ptr<CSessionConnectionBase> TemporaryBackend(CSessionPort::SessType_e type)
{
    if (IsTcp(type))
        return std::unique_ptr<CSessionConnectionBase>(KwnCreateSocketConnection());
    if (type == CSessionPort::SESS_ZELK)
        return std::unique_ptr<CSessionConnectionBase>(KwnCreateZelkConnection());
    // NetBIOS and unknown types get no back-end. Callers either report them before asking or turn
    // the null into the NoBackend error.
    return nullptr;
}

CJyError NoBackend()
{
    return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to create the connection for the port");
}

// The bad-arguments failure of the remote lookup and the cache insertion.
CJyError BadRemoteArguments(const char* remoteHost, const char* service, const CSessionPort* port)
{
    return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments. RemoteHost:[%s], RemoteService:[%s], RemotePort:[%s]",
                                   remoteHost != nullptr ? remoteHost : "", service != nullptr ? service : "",
                                   port != nullptr ? port->ToString().c_str() : "");
}

}  // namespace

// Checks run in this order: a valid name, mode 1, the registry switch, then the list. Only the
// first three set reason; a name missing from the list returns false with reason untouched.
bool CKwNetwork::ShouldPortBeCached(const char* service, std::string& reason)
{
    KWPI_Session session(&m_debug);
    if (service == nullptr || *service == '\0') {
        reason = "Invalid service name";
        return false;
    }
    if (m_sessionMode == 1) {
        reason = "Pre-install mode";
        return false;
    }
    if (!session.IsPortCachingEnabled()) {
        reason = "Port caching not enabled via registry";
        return false;
    }
    for (const char* const* name = CacheableServices; *name != nullptr; ++name)
        if (strcasecmp(*name, service) == 0)
            return true;
    return false;
}

// port is both input and output: its type picks the back-end, and LookupPort fills the rest. The
// back-end is destroyed when the call returns.
CJyError CKwNetwork::LookupRegisteredPorts_Local(const char* service, CSessionPort* port)
{
    if (service == nullptr || port == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments. Service: %s, Port: %s",
                                       service == nullptr ? "NULL" : "Valid", port == nullptr ? "NULL" : "Valid");
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Looking up local ports for {1}", CJyString(service)).c_str());
    CJyError error;
    if (port->type == CSessionPort::SESS_NETBIOS) {
        error = FXErrorUtil::ErrorWin32(FXLOC, 774, "NetBIOS not implemented yet");
    } else {
        std::unique_ptr<CSessionConnectionBase> backend = TemporaryBackend(port->type);
        if (IsTcp(port->type) || port->type == CSessionPort::SESS_ZELK)
            error = backend ? backend->LookupPort(service, port) : NoBackend();
        else
            error = FXErrorUtil::ErrorWin32(FXLOC, 774, "Unknown port type %d", static_cast<int>(port->type));
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Looking up local ports for {1}: {2}", CJyString(service),
                                           CJyString(error.IsError() ? "FAILED" : port->ToString().c_str()))
                             .c_str());
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::LookupRegisteredPorts_Cache(const char*, const char* service, CSessionPort* port)
{
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Doing cache lookup.");
    if (service == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "remoteService is NULL");
    const std::string name = std::string(kCachePrefix) + service;
    // A cache record is an ordinary local record under the prefixed name, so the local lookup
    // serves it.
    CJyError error = LookupRegisteredPorts_Local(name.c_str(), port);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

// The shared body of both remote lookups. function only labels the log lines and the pushed error.
// timedOut is cleared first, so it is false on every path that does not reach the TCP query.
CJyError CKwNetwork::RemoteLookup(const char* function, const char* remoteHost, const char* service,
                                  CSessionPort* port, int timeout, bool& timedOut)
{
    m_debugLevel = m_debug.getDebugLevel();
    timedOut = false;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(function, 11, "%s",
                         CJyString::Format("Get port info for [{1}]:[{2}]",
                                           CJyString(remoteHost != nullptr ? remoteHost : "Null"),
                                           CJyString(service != nullptr ? service : "Null"))
                             .c_str());
    if (remoteHost == nullptr || *remoteHost == '\0' || service == nullptr || *service == '\0' || port == nullptr)
        return BadRemoteArguments(remoteHost, service, port);

    CJyError error;
    if (port->type == CSessionPort::SESS_NETBIOS) {
        error = FXErrorUtil::ErrorWin32(FXLOC, 774, "NetBIOS not implemented yet");
    } else if (IsTcp(port->type)) {
        std::unique_ptr<CSessionConnectionBase> backend = TemporaryBackend(port->type);
        // TCP asks the remote host, identifying this side by the local client name and waiting up
        // to timeout.
        error = backend ? backend->LookupPortRemotely(remoteHost, service, m_localClientName.c_str(), port, timeout,
                                                      timedOut)
                        : NoBackend();
    } else if (port->type == CSessionPort::SESS_ZELK) {
        // The SCSI transport's services are listed by the local socket driver.
        std::unique_ptr<CSessionConnectionBase> backend = TemporaryBackend(port->type);
        error = backend ? backend->LookupPort(service, port) : NoBackend();
    } else {
        error = FXErrorUtil::ErrorWin32(FXLOC, 774, "Unknown port type %d", static_cast<int>(port->type));
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(function, 11, "%s",
                         CJyString::Format("Looking up local ports for {1}: {2}", CJyString(service),
                                           CJyString(error.IsError() ? "FAILED" : port->ToString().c_str()))
                             .c_str());
    if (error.IsError())
        return error.Push(FXLOC, "%s", function);
    return CJyError();
}

CJyError CKwNetwork::LookupRegisteredPorts_Remote(const char* remoteHost, const char* service, CSessionPort* port,
                                                  int timeout, bool& timedOut)
{
    // Both remote lookups run the same path through RemoteLookup; they differ only in the function
    // name shown in logs and errors.
    CJyError error = RemoteLookup(__FUNCTION__, remoteHost, service, port, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::LookupRegisteredPorts_RemoteAsync(const char* remoteHost, const char* service,
                                                       CSessionPort* port, int timeout, bool& timedOut)
{
    CJyError error = RemoteLookup(__FUNCTION__, remoteHost, service, port, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::InsertRegisteredPorts_Cache(const char* remoteHost, const char* service, CSessionPort* port)
{
    if (remoteHost == nullptr || service == nullptr || port == nullptr)
        return BadRemoteArguments(remoteHost, service, port);
    m_debugLevel = m_debug.getDebugLevel();
    std::string reason;
    // A service that should not be cached is skipped and reported as success, with the reason only
    // logged.
    if (!ShouldPortBeCached(service, reason)) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Not caching ports for {1} : {2}", CJyString(service),
                                               CJyString(reason.c_str()))
                                 .c_str());
        return CJyError();
    }
    CJyError error;
    // Only TCP and SCSI-transport ports are registered. Any other type leaves the error empty, so
    // it also returns success.
    if (IsTcp(port->type) || port->type == CSessionPort::SESS_ZELK) {
        std::unique_ptr<CSessionConnectionBase> backend = TemporaryBackend(port->type);
        // One record per service under the prefixed name, whatever remoteHost is, so a later
        // insertion for another host replaces it.
        const std::string name = std::string(kCachePrefix) + service;
        error = backend ? backend->RegisterPort(name.c_str(), port) : NoBackend();
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Caching ports {1} for service {2} : {3}",
                                           CJyString(port->ToString().c_str()), CJyString(service),
                                           CJyString(error.AsString().c_str()))
                             .c_str());
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

// Finding a named service's port and attaching to the service by name. The port comes from this
// machine's records, from the cache of ports learned earlier, or from the target host's
// communications daemon; a cached port may be stale or may by now belong to another service, so
// an attach through one that fails gets one more try with a freshly asked port.
#include <strings.h>

#include <memory>
#include <string>

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/KwNetwork.h"
#include "session/KwnRemotePort.h"

namespace {

// Peers up to this version know the port question only under its older tag.
constexpr uint32_t kLastOldNexnetVersion = 12;

// Yields only a label for error text, so a possibly null service string is never handed to the
// format: null gives NULL, an empty string gives Empty, anything else OK.
const char* ServiceState(const char* service)
{
    if (service == nullptr)
        return "NULL";
    return *service == '\0' ? "Empty" : "OK";
}

// True only when the focus string exists and has at least one character; a null or empty focus
// skips the local cluster-client path below.
bool FocusIsSet()
{
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr && *focus != '\0';
}

// The peer is the service asked for: it named none, or the same one in any letter case.
bool SameService(const std::string& reported, const char* requested)
{
    // An empty reported name counts as a match, so a peer that names no service is accepted; for
    // example reported "ALPHA" and requested "alpha" also match.
    return reported.empty() || strcasecmp(reported.c_str(), requested) == 0;
}

// Keeps the event recorded by the temporary daemon connection on this object, so it survives that
// connection's destruction.
void CopyLastEvent(const KwLastMsgContainer& from, KwLastMsgContainer& to)
{
    to.Take(from, true);
}

}  // namespace

// Decides where a service's port comes from without contacting the remote daemon. A null host
// reads this machine's records. Otherwise it tries, in order: the nexnet daemon when m_nexnetMark
// is nonzero, the local records when the named client is an active cluster-group client here, then
// the cache. When none applies or the cache misses, it returns success with *needRemote set and
// port untouched, leaving the remote query to the caller. cacheUsed is written only when a host is
// given.
CJyError CKwNetwork::LookupRegisteredPorts_Common(const char* remoteHost, const char* remoteService, bool allowCache,
                                                  CSessionPort* port, bool* cacheUsed, bool* needRemote, int timeout,
                                                  bool& timedOut)
{
    // Rejected before any state is touched; ServiceState keeps a null name out of the format
    // string.
    if (remoteService == nullptr || *remoteService == '\0' || port == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad parameters, RemoteService=%s, RemotePort=%s",
                                       ServiceState(remoteService), port == nullptr ? "NULL" : "OK");
    // Refreshes the stored debug level on each call; every logging check below compares against
    // this copy.
    m_debugLevel = m_debug.getDebugLevel();
    KWPlatformInfo info(0, 0);
    // Cleared first so a stale true left by the caller never triggers a remote query after a local
    // or cached answer.
    if (needRemote != nullptr)
        *needRemote = false;

    CJyError error;
    if (remoteHost == nullptr) {
        error = LookupRegisteredPorts_Local(remoteService, port);
    } else {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Looking up ports for {1}:{2} with a timeout of {3}. Caching is: {4}",
                                               CJyString(remoteHost), CJyString(remoteService), CJyString(timeout),
                                               CJyString(allowCache ? "allowed" : "disallowed"))
                                 .c_str());
        std::string client;
        // Only the client part of the host name is used here, for the cluster check; a host that
        // cannot be split fails the whole lookup.
        error = DemangleHostNameToComps(remoteHost, nullptr, &client, nullptr, &m_lastEvent);
        if (error.IsError())
            return error.Push(FXLOC);
        if (cacheUsed != nullptr)
            *cacheUsed = false;

        // In pre-install mode neither the local records nor the cache are used, so with no nexnet
        // mark the lookup always ends in the needRemote branch.
        const bool preInstall = m_sessionMode == 1;
        // A nonzero nexnet mark takes precedence over focus, cluster state and cache.
        if (m_nexnetMark != 0) {
            error = LookupRegisteredPorts_Nexnet(remoteHost, remoteService, port, timeout, timedOut);
        } else if (!preInstall && FocusIsSet() && info.isClusterGroupClientActive(client.c_str())) {
            // The client runs on this machine: its services recorded their ports here.
            error = LookupRegisteredPorts_Local(remoteService, port);
        } else {
            bool found = false;
            // allowCache false, as in the second attach attempt, skips the cache even when it
            // holds an entry.
            if (!preInstall && allowCache) {
                // Any error from the cache counts as a miss; its detail is dropped.
                if (!LookupRegisteredPorts_Cache(remoteHost, remoteService, port).IsError()) {
                    found = true;
                    if (cacheUsed != nullptr)
                        *cacheUsed = true;
                } else if (m_debugLevel > 10) {
                    m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Port cache miss");
                }
            }
            // Returns before the validity check below because port has not been filled yet.
            if (!found) {
                if (needRemote != nullptr)
                    *needRemote = true;
                return CJyError();
            }
        }
    }

    // Reached only after the nexnet or local path, or a cache hit, so any error here comes from
    // one of them.
    if (error.IsError())
        return error.Push(FXLOC);
    // A cache hit with an invalid port fails here with cacheUsed already true, which lets
    // Attach_RemoteService retry with a fresh lookup.
    if (!port->IsValid())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Obtained ports for service %s but they are not valid",
                                       remoteService);
    return CJyError();
}

// Shared body of the blocking and asynchronous lookups: function only labels log lines and the
// error trail, and async picks which remote query runs. The remote query is made only when the
// common step asked for it, and its answer is then offered to the cache.
CJyError CKwNetwork::LookupRegisteredPortsVia(const char* function, bool async, const char* remoteHost,
                                              const char* remoteService, bool allowCache, CSessionPort* port,
                                              bool* cacheUsed, int timeout, bool& timedOut)
{
    // Starts false so a lookup answered locally or from cache never reports a timeout left over
    // from an earlier call.
    timedOut = false;
    bool needRemote = false;
    CJyError error =
        LookupRegisteredPorts_Common(remoteHost, remoteService, allowCache, port, cacheUsed, &needRemote, timeout,
                                     timedOut);
    if (error.IsError())
        return error.Push(FXLOC, "%s", function);
    if (!needRemote)
        return CJyError();

    if (m_debugLevel > 10)
        m_debug.DebugLvl(function, 11, "%s", "Doing remote port lookup");
    // Only this branch queries the remote host; timeout and timedOut pass straight through.
    error = async ? LookupRegisteredPorts_RemoteAsync(remoteHost, remoteService, port, timeout, timedOut)
                  : LookupRegisteredPorts_Remote(remoteHost, remoteService, port, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC, "%s", function);
    // A port that cannot be cached is still the right answer.
    (void)InsertRegisteredPorts_Cache(remoteHost, remoteService, port);
    return CJyError();
}

CJyError CKwNetwork::LookupRegisteredPorts(const char* remoteHost, const char* remoteService, bool allowCache,
                                           CSessionPort* port, bool* cacheUsed, int timeout, bool& timedOut)
{
    // Blocking variant; the name passed is used for log lines and error pushes.
    return LookupRegisteredPortsVia(__FUNCTION__, false, remoteHost, remoteService, allowCache, port, cacheUsed,
                                    timeout, timedOut);
}

CJyError CKwNetwork::LookupRegisteredPorts_Async(const char* remoteHost, const char* remoteService, bool allowCache,
                                                 CSessionPort* port, bool* cacheUsed, int timeout, bool& timedOut)
{
    // Same steps as LookupRegisteredPorts, with the remote query made by the async routine.
    return LookupRegisteredPortsVia(__FUNCTION__, true, remoteHost, remoteService, allowCache, port, cacheUsed,
                                    timeout, timedOut);
}

// Asks the communications daemon on the host for the service's port over a short-lived connection
// of its own: attach to the daemon port encoded in the host name, send one port request, read one
// reply, disconnect. The request's form follows this object's m_negotiatedVersion.
CJyError CKwNetwork::LookupRegisteredPorts_Nexnet(const char* remoteHost, const char* remoteService,
                                                  CSessionPort* port, int timeout, bool& timedOut)
{
    CSessionPort daemonPort;
    // Only the daemon's port is taken from the host name here.
    CJyError error = DemangleHostNameToComps(remoteHost, nullptr, nullptr, &daemonPort, &m_lastEvent);
    if (error.IsError())
        return error.Push(FXLOC);

    // This side presents its own name; the client named in the host is the daemon's.
    std::unique_ptr<CKwNetwork> daemon(new CKwNetwork());
    // The unique_ptr frees the temporary connection on every return path below.
    error = daemon->Attach_RemotePort(remoteHost, daemonPort, m_localClientName.c_str(), timeout, timedOut);
    if (error.IsError()) {
        // Copied before returning, because daemon is destroyed on the way out.
        CopyLastEvent(daemon->m_lastEvent, m_lastEvent);
        return error.Push(FXLOC);
    }

    namespace Q = NNSession::fields::RemotePortTypeReq;
    namespace Q71 = NNSession::fields::RemotePortTypeReq71;
    // Example: version 12 sends the RemotePortTypeReq71 form and version 13 the newer one; the
    // same flag tells KwnTakeRemotePortNumbers how to read the reply.
    const bool oldForm = m_negotiatedVersion <= kLastOldNexnetVersion;
    NNMessageBase request(NNSession::fields::kSubsystemIndex, oldForm ? Q71::kMessageIndex : Q::kMessageIndex);
    if (oldForm)
        request.setstring(Q71::serviceName_field, Q71::serviceName_slot, remoteService, Q71::kTagId,
                          Q71::serviceName_id);
    else
        request.setstring(Q::serviceName_field, Q::serviceName_slot, remoteService, Q::kTagId, Q::serviceName_id);

    std::unique_ptr<NNMessageBase> reply;
    error = daemon->SendXMLMessage(request, KWS_HDR_CONTROL, timeout, timedOut);
    if (!error.IsError()) {
        unsigned long type = 0;
        NNMessageBase* received = nullptr;
        error = daemon->ReceiveXMLMessage(&type, received, nullptr, KWS_HDR_CONTROL, timeout, timedOut);
        // Ownership of whatever the receive produced passes to reply, so it is freed even when the
        // receive reports an error.
        reply.reset(received);
    }

    bool disconnectTimedOut = false;
    // The connection is closed whether or not the exchange succeeded; a close error is only logged
    // and never replaces the exchange's result.
    CJyError closed = daemon->Disconnect(timeout, disconnectTimedOut);
    if (closed.IsError() && m_debugLevel > 0)
        m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                         CJyString::Format(error.IsError() ? "Disconnect failed: [{1}]. Ignoring."
                                                           : "Disconnect failed : [{1}]. Ignoring.",
                                           CJyString(closed.AsString().c_str()))
                             .c_str());
    if (error.IsError())
        return error.Push(FXLOC);
    // With no error but no reply, port is left unchanged and success is still returned; the common
    // step's validity check then decides.
    if (reply != nullptr)
        KwnTakeRemotePortNumbers(port, *reply, oldForm);
    return CJyError();
}

// Attaches to a service by name in at most two attempts. The first uses a port that may come from
// the cache. If that lookup or attach fails, or the peer reports another service, and the port did
// come from the cache, a second lookup with caching disallowed supplies the port for one final
// attach. Without cache use, a failed lookup or attach is final.
CJyError CKwNetwork::Attach_RemoteService(const char* remoteHost, const char* remoteService,
                                          const char* localClientName, int timeout, bool& timedOut)
{
    // The lock is held across both lookups and both attaches, so other calls taking m_connLock
    // never see the state between attempts.
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    timedOut = false;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Input: remoteHost {1}, remoteService {2}, Timeout:{3}",
                                           CJyString(remoteHost != nullptr ? remoteHost : "Null"),
                                           CJyString(remoteService != nullptr ? remoteService : "Null"),
                                           CJyString(timeout))
                             .c_str());
    if (remoteHost == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid remoteHost (NULL).");
    if (remoteService == nullptr || *remoteService == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Remote service [%s] passed is not valid.",
                                       remoteService != nullptr ? remoteService : "");
    // Stored only when given, so a null keeps the name from an earlier call; the nexnet lookup
    // presents this name to the daemon.
    if (localClientName != nullptr)
        m_localClientName = localClientName;

    // The attach succeeded; 774 when the peer is another service and no second try is left.
    auto checkService = [&](bool mayRetry, bool& retry) -> CJyError {
        // Cleared first so a match, or the final 774, leaves retry false; only a mismatch with
        // mayRetry resets the connection and sets it.
        retry = false;
        if (SameService(m_remoteServiceName, remoteService))
            return CJyError();
        if (mayRetry) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11,
                                 "Cached ports are being used by another service. Requested:[%s], Attached to:[%s]. "
                                 "Looking up for actual ports",
                                 remoteService, m_remoteServiceName.c_str());
            Reset();
            retry = true;
            return CJyError();
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11,
                             "Failed to attach remote service (%s). Service name (%s) is not matched with the actual "
                             "service (%s) running on remote machine (%s)",
                             remoteService, remoteService, m_remoteServiceName.c_str(), remoteHost);
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "Failed to attach remote service (%s). Service name (%s) is not matched with "
                                       "the actual service (%s) running on remote machine. Verify if service (%s) is "
                                       "running on machine (%s)",
                                       remoteService, remoteService, m_remoteServiceName.c_str(), remoteService,
                                       remoteHost);
    };
    auto logLookup = [&](const char* attempt, const CSessionPort& port, bool cacheUsed) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format(CJyString(("Ports looked up (" + std::string(attempt) + "): {1}. Cache {2}").c_str()),
                                               CJyString(port.ToString().c_str()),
                                               CJyString(cacheUsed ? "used" : "not used"))
                                 .c_str());
    };
    auto logAttached = [&](bool cacheUsed) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Attach (Attempt-1) : {1}. Port cache was {2} used - so we are all done.",
                                               CJyString("Succeeded"), CJyString(cacheUsed ? "" : " not "))
                                 .c_str());
    };
    auto fail = [&](CJyError error) -> CJyError {
        m_state = FAILED;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", CJyString::Format("Attach(Service) {1}", CJyString("Failed")).c_str());
        return error.Push(FXLOC);
    };

    // A reset between the attempts must not change the kind of port sought.
    const CSessionPort::SessType_e portType = m_remotePort.type;
    CSessionPort port(0, 0);
    port.type = portType;
    bool cacheUsed = false;
    // The first attempt allows the cache; cacheUsed decides whether any failure below may be
    // retried.
    CJyError error = LookupRegisteredPorts(remoteHost, remoteService, true, &port, &cacheUsed, timeout, timedOut);
    logLookup("Attempt-1", port, cacheUsed);
    bool retry = false;
    if (error.IsError()) {
        // A failed lookup is retried only when the cache was used, e.g. a cached entry that failed
        // the validity check.
        if (!cacheUsed) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "Failed to attach remote service (%s) on remote machine (%s)",
                                 remoteService, remoteHost);
            return fail(error);
        }
        retry = true;
    } else {
        error = Attach_RemotePort(remoteHost, port, localClientName, timeout, timedOut);
        if (error.IsError()) {
            if (!cacheUsed) {
                if (m_debugLevel > 10)
                    m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                                     "Attach (Attempt-1) : Failed. Port cache was not used - so we are all done.");
                return fail(error);
            }
            // Reset before retrying, as checkService does on a mismatch, so the second attach
            // starts from the same state in both cases.
            Reset();
            retry = true;
        } else {
            logAttached(cacheUsed);
            // cacheUsed decides whether a mismatched peer is retried or returned as 774.
            error = checkService(cacheUsed, retry);
            if (error.IsError())
                return error;
        }
    }

    if (retry) {
        CSessionPort fresh(0, 0);
        fresh.type = portType;
        bool freshFromCache = false;
        // With caching disallowed, the cache branch of the common step cannot be taken; the port
        // comes from the remaining paths, and a remote answer is offered to the cache.
        error = LookupRegisteredPorts(remoteHost, remoteService, false, &fresh, &freshFromCache, timeout, timedOut);
        if (error.IsError())
            return fail(error);
        logLookup("Attempt-2", fresh, freshFromCache);
        error = Attach_RemotePort(remoteHost, fresh, localClientName, timeout, timedOut);
        if (error.IsError()) {
            m_attachKind = 7;
            return fail(error);
        }
        logAttached(freshFromCache);
        bool again = false;
        // mayRetry is false, so a mismatch now ends the call with 774 and there is never a third
        // attach.
        error = checkService(false, again);
        if (error.IsError())
            return error;
    }

    // Reached after a successful first attempt or a successful retry.
    m_attachKind = 7;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", CJyString::Format("Attach(Service) {1}", CJyString("Succeeded")).c_str());
    return CJyError();
}

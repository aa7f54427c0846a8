// The lookup of a service's ports on another host, asked of that host's communications daemon:
// as an XDR request over an attach of this session, or, on NexNet machines, as a typed request
// over a scrambled pre-install session of its own.
#include <string.h>

#include <memory>
#include <string>

#include "foundation/MangleHostName.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Value written into a port field to mean no port. It is the largest 32-bit value, so TypedPort
// returns a reply holding exactly this value unchanged.
constexpr uint32_t kNoPort = 0xFFFFFFFFu;

std::string ServiceName(const kwsRemotePortType* port)
{
    const char* name = reinterpret_cast<const char*>(port->serviceName);
    // Reading stops at the first NUL or at the end of the fixed serviceName array, whichever comes
    // first, so a name that fills the array without a terminator is still read within its bounds.
    return std::string(name, strnlen(name, sizeof port->serviceName));
}

// A port number of a typed reply; a negative or unset one is no port.
uint32_t TypedPort(int64_t value)
{
    // Example: -1 gives kNoPort, 8080 gives 8080, and 4294967296 (one past the 32-bit range) gives
    // kNoPort rather than wrapping to 0.
    return value < 0 || value > 0xFFFFFFFFll ? kNoPort : static_cast<uint32_t>(value);
}

}  // namespace

// Attaches this session to the daemon on the host, sends the caller's structure as the request
// body and receives the reply into that same structure, so on success port holds the daemon's
// answer. When attaching does not return 1, that result is returned as is. Otherwise the result is
// 1 on success and 0 when sending, receiving or waiting failed.
int KWSessionDeprecated::LookupRegisteredPortRemotely(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform,
                                                      const char* hostArgument, KWS_PLATFORMTYPE ownPlatform)
{
    const std::string service = ServiceName(port);
    KWSession_DEBUG("LookupRegisteredPortRemotely(%s, %d, %s, %d)\n", service.c_str(), static_cast<int>(targetPlatform),
                    OrNull(hostArgument), static_cast<int>(ownPlatform));
    // A null or empty host argument falls back to the session's remote host name.
    const std::string host = hostArgument != nullptr && *hostArgument != '\0' ? std::string(hostArgument)
                                                                              : std::string(sRemoteHostnameMember);

    auto logged = [this](const char* what) {
        processDebug(pEventMember,
                     "** KWSession::attach (kwsRemotePortType *tpRpType, ...):\n        - RemoteHost=%s.\n        - "
                     "RemoteProcess=%s.\n        - %s. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, what,
                     static_cast<unsigned long>(ulLastErrorMember));
    };
    // Aborts the connection with the given code as its error number; the other status fields are
    // fixed.
    auto abortWith = [this](uint32_t code) {
        kwsStatus status{};
        status.errtype = 2;
        status.errnum = code;
        status.close = 2;
        pabortConnection(&status);
    };

    // Any result other than 1 skips the whole exchange and goes straight to caching.
    int result = attachToDaemon(targetPlatform, host.c_str(), ownPlatform, nullptr, true);
    if (result == 1) {
        uint32_t version = 0;
        if (!getProtocolVersion(&version)) {
            processDebug(pEventMember, "** KWSession::attach (kwsRemotePortType *tpRpType, ...): Failed to get "
                                       "Negotiated Protocol Version.");
            // An unknown version is set to 0, so the request form below is chosen from a defined
            // value.
            version = 0;
        }
        const bool current = shouldSendProcessInfoMsg(version);
        uint32_t requestType = KWS_PM_ATTACH_REMOTE_PORT_REQ;
        uint32_t replyType = KWS_PM_ATTACH_REMOTE_PORT_RSP;
        // For an older peer the 6.1 message types are used, and the IPv6 port is set to kNoPort
        // before sending so the structure carries no stale IPv6 value.
        if (!current) {
            port->portNumber_v6 = kNoPort;
            requestType = KWS_PM_ATTACH_REMOTE_PORT_61_REQ;
            replyType = KWS_PM_ATTACH_REMOTE_PORT_61_RSP;
        }
        kwsDatabuf body{};
        // Buffer size and data length both equal the structure size. The same buffer is reused to
        // receive, so the reply overwrites port in place.
        body.ulBufferSize = sizeof *port;
        body.ulDataLength = sizeof *port;
        body.pData = port;
        if (!sendMessageInt(requestType, kSessionSubsystem, kUncounted, &body)) {
            abortWith(ulLastErrorMember);
            logged("sendMessageInt KWS_PM_ATTACH_REMOTE_PORT_REQ failed");
            result = 0;
        } else {
            // The 6.1 answer has no IPv6 port: what the structure holds stays.
            const uint32_t keptV6 = port->portNumber_v6;
            uint32_t type = replyType;
            uint32_t subsystem = 0;
            int received = 0;
            // The data length is reset so receiving starts from an empty body, while the buffer
            // size still bounds how much can be written.
            body.ulDataLength = 0;
            result = receiveMessageInt(&type, &subsystem, static_cast<int>(kUncounted), &body, nullptr,
                                       iAttachTimeoutMember, &received);
            if (!current)
                port->portNumber_v6 = keptV6;
            if (!result) {
                abortWith(ulLastErrorMember);
                logged("receiveMessageInt KWS_PM_ATTACH_REMOTE_PORT_RSP failed");
            } else if (received == 0) {
                abortWith(KWS_SC_TIMEOUT);
                setLastError(KWS_SC_TIMEOUT, 0, "ss", "", sRemoteHostnameMember);
                result = 0;
            } else if (!disconnect()) {
                logged("disconnect() failed");
            }
        }
    }
    // Runs whatever the result was, so the cached ports are whatever port holds at this point,
    // including the caller's own values when the attach failed.
    if (ShouldPortBeCached(service.c_str())) {
        cachePort(service.c_str(), CJyIPAddr::IP_FAMILY_IPV4, port->portNumber);
        cachePort(service.c_str(), CJyIPAddr::IP_FAMILY_IPV6, port->portNumber_v6);
    }
    return result;
}

// Opens a separate typed, scrambled pre-install session to the daemon port held by this session,
// sends the service name and writes the reply's ports into port. Returns 1 only when every step
// succeeded; on any failure port is left as it was and 0 is returned.
int KWSessionDeprecated::LookupRegisteredPortRemotelyNexNet(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform,
                                                            const char* host, KWS_PLATFORMTYPE ownPlatform)
{
    namespace Q = NNSession::fields::RemotePortTypeReq;
    namespace Q71 = NNSession::fields::RemotePortTypeReq71;
    const std::string service = ServiceName(port);
    NNMessageBase request61(NNSession::fields::kSubsystemIndex, Q::kMessageIndex);
    // Both request forms are built, but only the one matching the negotiated version is filled and
    // sent.
    NNMessageBase request71(NNSession::fields::kSubsystemIndex, Q71::kMessageIndex);

    // The helper session is owned here and freed on every return path.
    std::unique_ptr<KWSessionDeprecated> daemon(new KWSessionDeprecated());
    daemon->bTypedMessagesMember = 1;
    daemon->eDataFormatMember = KWS_DATAFORMAT_TYPED;
    daemon->EnablePreInstall();
    daemon->iProcessInfoFlagMember = 255;
    daemon->setXMLEncryptionMode(KWS_XML_ENCRYPTION_SCRAMBLE);
    if (!daemon->attach(static_cast<unsigned long>(ulKwdPortMember), targetPlatform, nullptr, host, ownPlatform))
        return 0;

    uint32_t version = 0;
    if (!daemon->getProtocolVersion(&version))
        return 0;
    // The version is the one the helper session negotiated, tested with this session's own rule.
    const bool current = shouldSendProcessInfoMsg(version);
    NNMessageBase& request = current ? request71 : request61;
    if (current)
        request.setstring(Q71::serviceName_field, Q71::serviceName_slot, service, Q71::kTagId, Q71::serviceName_id);
    else
        request.setstring(Q::serviceName_field, Q::serviceName_slot, service, Q::kTagId, Q::serviceName_id);
    if (!daemon->sendObject(request, 0, true))
        return 0;

    NNMessageBase* received = nullptr;
    int arrived = 0;
    const int ok = daemon->receiveObject(received, iAttachTimeoutMember, &arrived);
    // Taken into ownership before any check, so the reply is freed on every path, including when
    // ok is false.
    std::unique_ptr<NNMessageBase> reply(received);
    if (!ok || arrived == 0 || reply == nullptr)
        return 0;
    // Unlike the XDR lookup, a failed disconnect here fails the whole lookup.
    if (!daemon->disconnect())
        return 0;
    if (current) {
        port->portNumber = TypedPort(reply->getint64(Q71::portNumber_slot, Q71::kTagId, Q71::portNumber_id));
        port->portNumber_v6 = TypedPort(reply->getint64(Q71::portNumber_v6_slot, Q71::kTagId, Q71::portNumber_v6_id));
    } else {
        port->portNumber = TypedPort(reply->getint64(Q::portNumber_slot, Q::kTagId, Q::portNumber_id));
        // The older reply carries no IPv6 port.
        port->portNumber_v6 = kNoPort;
    }
    return 1;
}

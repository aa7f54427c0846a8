// The communications daemon's side of a host resolution: the request in either form is recorded
// and answered with scripted entries; nothing is resolved.
#include <string>
#include <vector>

#include "CommsdRemoteOps.h"
#include "session/KwNetwork.h"
#include "xdrgen/KwSession.h"

namespace commsdpeer {

bool IsHostResolution(uint32_t type)
{
    return type == KWS_PM_REMOTE_HOST_RESOLUTION_REQ || type == KWS_PM_REMOTE_HOST_RESOLUTION_61_REQ;
}

// The same request struct is read for both types, and only the newer one has nPreferredFamily read
// from it. The _61 form keeps preferredFamily at -1.
RemoteOperation TakeXdrResolution(uint32_t type, const char* host, uint32_t wireLength)
{
    RemoteOperation operation;
    operation.type = type;
    operation.wireLength = wireLength;
    if (host == nullptr)
        return operation;
    // The older request is the current one without the preferred family.
    const kwsRemoteHostResolutionRequestType* request = reinterpret_cast<const kwsRemoteHostResolutionRequestType*>(host);
    operation.resolutionOperation = static_cast<int32_t>(request->operation);
    operation.hostName = request->sHostName != nullptr ? request->sHostName : "";
    if (type == KWS_PM_REMOTE_HOST_RESOLUTION_REQ)
        operation.preferredFamily = request->nPreferredFamily;
    return operation;
}

CJyError AnswerHostResolution(CKwNetwork& session, uint32_t type, const ResolutionAnswer& answer)
{
    bool timedOut = false;
    // text and bytes are local copies so that the reply can hold non-const char pointers into
    // them. They stay alive until SendXDRMessage returns. An entry with an empty address still
    // gets one byte of storage, so &bytes[i][0] is valid, while its address_len stays 0.
    std::string text = answer.sErrorText;
    std::vector<std::string> bytes;
    for (const ResolutionAnswer::Entry& entry : answer.entries)
        bytes.push_back(entry.address.empty() ? std::string(1, '\0') : entry.address);
    kwsDatabuf_v2 body;
    if (type == KWS_PM_REMOTE_HOST_RESOLUTION_REQ) {
        std::vector<kwsHostEntryType> entries(answer.entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i].IsIPv6 = answer.entries[i].ipv6 ? 1 : 0;
            entries[i].FlowInfo = answer.entries[i].flow;
            entries[i].ScopeInfo = answer.entries[i].scope;
            entries[i].address.address_len = static_cast<uint32_t>(answer.entries[i].address.size());
            // bytes has one element per entry in answer order, so index i matches entries[i].
            entries[i].address.address_val = &bytes[i][0];
        }
        kwsRemoteHostResolutionResponseType reply{};
        reply.iSuccess = answer.iSuccess;
        reply.sErrorText = &text[0];
        reply.hostEntry.hostEntry_len = static_cast<uint32_t>(entries.size());
        reply.hostEntry.hostEntry_val = entries.data();
        // The body wraps the reply struct that lives on the stack, and the send happens before
        // that struct goes out of scope.
        body.setExternalBuffer(reinterpret_cast<char*>(&reply), static_cast<uint32_t>(sizeof reply));
        return session.SendXDRMessage(KWS_PM_REMOTE_HOST_RESOLUTION_RSP, &body, 0, sessionpeer::kPeerTimeout,
                                      timedOut);
    }
    // The older reply: a host-database entry holding the IPv4 addresses.
    std::vector<kwsHostEntryAddressType> addresses;
    // IPv6 entries are dropped here, but i still indexes bytes by the original position. With
    // entries {v6, v4}, only bytes[1] is sent.
    for (size_t i = 0; i < answer.entries.size(); ++i) {
        if (answer.entries[i].ipv6)
            continue;
        kwsHostEntryAddressType address{};
        address.address.address_len = static_cast<uint32_t>(answer.entries[i].address.size());
        address.address.address_val = &bytes[i][0];
        addresses.push_back(address);
    }
    // The older reply has a host name field, which is filled with the fixed name "peer".
    std::string name = "peer";
    kwsRemoteHostResolutionResponse61Type reply{};
    reply.iSuccess = answer.iSuccess;
    reply.sErrorText = &text[0];
    reply.hostEntry.h_name = &name[0];
    reply.hostEntry.h_addrtype = 2;
    reply.hostEntry.h_length = 4;
    reply.hostEntry.h_addr_list.h_addr_list_len = static_cast<uint32_t>(addresses.size());
    reply.hostEntry.h_addr_list.h_addr_list_val = addresses.data();
    body.setExternalBuffer(reinterpret_cast<char*>(&reply), static_cast<uint32_t>(sizeof reply));
    return session.SendXDRMessage(KWS_PM_REMOTE_HOST_RESOLUTION_61_RSP, &body, 0, sessionpeer::kPeerTimeout, timedOut);
}

}  // namespace commsdpeer

// Host names resolved by a host's communications daemon: the request, and the list of addresses
// built from its reply in the current form (one entry per address, with family, flow and scope) or in the older
// form (a host-database entry whose addresses are all IPv4).
#include <netinet/in.h>

#include <cstring>

#include "base/KwMonitor.h"
#include "net/JYLNK.h"
#include "session/KwNetwork.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Accepted address lengths: an entry flagged IPv6 must carry exactly 16 bytes and any other entry
// exactly 4, so a 16-byte entry without the flag is dropped.
constexpr uint32_t kIPv4Bytes = 4;
constexpr uint32_t kIPv6Bytes = 16;
// Daemons of this version and later take the request with the preferred family.
constexpr uint32_t kFirstCurrentResolutionVersion = 13;

// The socket address of one resolved entry, port 0. False for an address whose length fits
// neither family: copying it would run past the field or leave part of it stale.
bool MakeAddress(bool ipv6, uint32_t flow, uint32_t scope, const char* bytes, uint32_t length, CJyIPAddr& out)
{
    // Zeroing first leaves the port at 0 and every field the branches below do not set, such as
    // sin_zero for IPv4, at zero.
    JYLNK_SockAddr record;
    memset(&record, 0, sizeof record);
    // A null byte pointer is refused before anything is copied.
    if (bytes == nullptr)
        return false;
    if (ipv6) {
        if (length != kIPv6Bytes)
            return false;
        // Flow and scope are written only for IPv6; the IPv4 branch ignores the values passed in.
        record.sin6.sin6_family = AF_INET6;
        record.sin6.sin6_flowinfo = flow;
        memcpy(&record.sin6.sin6_addr, bytes, kIPv6Bytes);
        record.sin6.sin6_scope_id = scope;
    } else {
        if (length != kIPv4Bytes)
            return false;
        record.sin.sin_family = AF_INET;
        memcpy(&record.sin.sin_addr, bytes, kIPv4Bytes);
    }
    // out is written only on success, so on false the caller's address keeps whatever it held.
    out = CJyIPAddr(record);
    return true;
}

}  // namespace

// Rebuilds the address list from a current-form reply and returns 1 only if at least one entry
// gave an address. Entries with an unusable length are skipped without error: for example, three
// entries where one is IPv4 with 16 bytes give two addresses and a result of 1.
int KWSessionDeprecated::BuildHostEntry(kwsRemoteHostResolutionResponseType* response)
{
    // Clearing comes before the checks, so a null or unsuccessful reply also leaves the list empty
    // rather than stale.
    FreeHostEntry();
    if (response == nullptr || response->iSuccess == 0 || response->hostEntry.hostEntry_len == 0 ||
        response->hostEntry.hostEntry_val == nullptr)
        return 0;
    for (uint32_t i = 0; i < response->hostEntry.hostEntry_len; ++i) {
        const kwsHostEntryType& entry = response->hostEntry.hostEntry_val[i];
        CJyIPAddr address;
        if (MakeAddress(entry.IsIPv6 != 0, entry.FlowInfo, entry.ScopeInfo, entry.address.address_val,
                        entry.address.address_len, address))
            vRemoteAddressesMember.push_back(address);
    }
    return vRemoteAddressesMember.empty() ? 0 : 1;
}

// In the older form every address is taken as IPv4 with flow and scope 0, so a 16-byte entry here
// is dropped.
int KWSessionDeprecated::BuildHostEntry(kwsRemoteHostResolutionResponse61Type* response)
{
    FreeHostEntry();
    if (response == nullptr || response->iSuccess == 0)
        return 0;
    const auto& list = response->hostEntry.h_addr_list;
    if (list.h_addr_list_len == 0 || list.h_addr_list_val == nullptr)
        return 0;
    for (uint32_t i = 0; i < list.h_addr_list_len; ++i) {
        const kwsHostEntryAddressType& entry = list.h_addr_list_val[i];
        CJyIPAddr address;
        if (MakeAddress(false, 0, 0, entry.address.address_val, entry.address.address_len, address))
            vRemoteAddressesMember.push_back(address);
    }
    return vRemoteAddressesMember.empty() ? 0 : 1;
}

// Returned by value, so a later FreeHostEntry or BuildHostEntry does not change a list the caller
// already holds.
std::vector<CJyIPAddr> KWSessionDeprecated::GetHostEntry()
{
    return vRemoteAddressesMember;
}

void KWSessionDeprecated::FreeHostEntry()
{
    vRemoteAddressesMember.clear();
}

// Attaches to the daemon under the state lock and chooses the request and reply form by the
// negotiated version. It then sends, waits with no time limit, builds the address list from the
// reply and disconnects. It returns 1 only when the list is non-empty and the daemon's iSuccess is
// exactly 1.
int KWSessionDeprecated::ResolveRemoteHost(kwsRemoteHostResolutionRequestType* request,
                                           KWS_PLATFORMTYPE targetPlatform, const char* host,
                                           KWS_PLATFORMTYPE ownPlatform)
{
    KWSession_DEBUG("ResolveRemoteHost(sHostName=%s)\n",
                    request != nullptr && request->sHostName != nullptr ? request->sHostName : "NULL");
    if (request == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "request");
        return 0;
    }
    // The attach-state refusal happens before the lock is taken.
    if (RefusedByAttachState(*this, host))
        return 0;
    // The lock stays held until return; release is declared after it, so its destructor frees the
    // reply while the lock is still held.
    KwCriticalSectionLock hold(pStateLockMember);
    if (attachToDaemon(targetPlatform, host, ownPlatform) == 0)
        return 0;
    uint32_t version = 0;
    // A failed version query is treated as version 0, which selects the older form.
    if (getProtocolVersion(&version) == 0) {
        processDebug(pEventMember, "** KWSession::ResolveRemoteHost (): Failed to get Negotiated Protocol Version.");
        version = 0;
    }
    // For example, version 12 sends the older request and expects the older reply, while version
    // 13 uses the current pair.
    const bool older = version < kFirstCurrentResolutionVersion;
    // The send failure, the receive failure and the timeout all abort through this, with error
    // type 2, close type 2 and the given code.
    auto abortWith = [&](uint32_t code) {
        kwsStatus status{};
        status.errtype = static_cast<kwsStatusErrorType>(2);
        status.errnum = code;
        status.close = static_cast<kwsStatusCloseType>(2);
        pabortConnection(&status);
    };

    // The older request is the current one without its last field.
    kwsRemoteHostResolutionRequestType copy = *request;
    kwsDatabuf body{};
    // The older length sends only the leading bytes of the local copy, and the buffer handed to
    // the send is that copy rather than the caller's request.
    body.ulDataLength = older ? sizeof(kwsRemoteHostResolutionRequest61Type) : sizeof copy;
    body.ulBufferSize = body.ulDataLength;
    body.pData = &copy;
    const uint32_t requestType = older ? KWS_PM_REMOTE_HOST_RESOLUTION_61_REQ : KWS_PM_REMOTE_HOST_RESOLUTION_REQ;
    if (sendMessageInt(requestType, kSessionSubsystem, kUncounted, &body) == 0) {
        const uint32_t error = ulLastErrorMember;
        abortWith(error);
        processDebug(pEventMember,
                     "** KWSession::ResolveRemoteHost ():\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                     "        - sendMessageInt %s failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, KWS_PRIM_STRING(requestType),
                     static_cast<unsigned long>(error));
        return 0;
    }

    kwsRemoteHostResolutionResponseType current{};
    kwsRemoteHostResolutionResponse61Type previous{};
    kwsDatabuf reply{};
    // The reply buffer is sized to the structure of the chosen form, so the decode fills either
    // previous or current and the other stays zeroed.
    reply.ulBufferSize = older ? sizeof previous : sizeof current;
    reply.pData = older ? static_cast<void*>(&previous) : static_cast<void*>(&current);
    uint32_t type = older ? KWS_PM_REMOTE_HOST_RESOLUTION_61_RSP : KWS_PM_REMOTE_HOST_RESOLUTION_RSP;
    uint32_t subsystem = 0;
    int received = 0;
    if (receiveMessageInt(&type, &subsystem, kUncounted, &reply, nullptr, kNoTimeLimit, &received) == 0) {
        const uint32_t error = ulLastErrorMember;
        abortWith(error);
        processDebug(pEventMember,
                     "** KWSession::ResolveRemoteHost ():\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                     "        - receiveMessageInt %s failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, KWS_PRIM_STRING(type),
                     static_cast<unsigned long>(error));
        return 0;
    }
    // A successful receive that reports nothing received counts as a timeout: the connection is
    // aborted with KWS_SC_TIMEOUT and that code becomes the last error.
    if (received == 0) {
        abortWith(KWS_SC_TIMEOUT);
        setLastError(KWS_SC_TIMEOUT, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    }
    // The reply's texts and arrays belong to the decode until it is released.
    struct Release {
        KWSessionDeprecated& session;
        uint32_t type;
        kwsDatabuf& reply;
        // Runs on every return from here on, including the early return when no address was built,
        // so the decoded texts and arrays are freed on each path.
        ~Release() { session.freeReceivedMessage(type, &reply); }
    } release{*this, type, reply};

    // The addresses are taken into CJyIPAddr values before release frees the decoded arrays.
    const int built = older ? BuildHostEntry(&previous) : BuildHostEntry(&current);
    // An empty list returns here without the disconnect below.
    if (built == 0)
        return 0;
    // A failed disconnect is only logged; the result still follows iSuccess.
    if (disconnect() == 0)
        processDebug(pEventMember,
                     "** KWSession::ResolveRemoteHost):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                     "        - disconnect() failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
    // Building already required a non-zero iSuccess, but success needs exactly 1. For example,
    // iSuccess 2 keeps the built list yet returns 0 with KWS_SC_REMOTE_EXECUTE.
    const int32_t success = older ? previous.iSuccess : current.iSuccess;
    if (success == 1)
        return 1;
    const char* text = older ? previous.sErrorText : current.sErrorText;
    // A null error text from the daemon is reported as an empty string.
    setLastError(KWS_SC_REMOTE_EXECUTE, 1, "sss", "", sRemoteHostnameMember, text != nullptr ? text : "");
    return 0;
}

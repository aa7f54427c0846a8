// The legacy session's protocol header and negotiation: the version and maximum body size rules,
// the header of every message it sends, its network buffers and the NexServe host name.
#include <cstring>
#include <new>

#include "config/KWPI_NexClient.h"
#include "config/KWPI_Stowhand.h"
#include "config/KWPI_VarIzuzod.h"
#include "session/KwNetwork.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Buffer allocations are rounded up to a multiple of this many bytes.
constexpr uint32_t kBlock = 16384;
// At most this many characters are copied, and the terminator is written at this index.
constexpr size_t kHostNameRoom = 256;

}  // namespace

int KWSessionDeprecated::setupProtocolHeader(uint32_t messageType, uint32_t subsystem, uint32_t flags,
                                             kwsHostProtocolHeader* header)
{
    // Once negotiation has happened every header carries the negotiated values. Before that, only
    // connection and protocol-abort requests and responses may be sent, with the local values; any
    // other type fails with KWS_SC_INVMSGTYPE and leaves the header unset.
    if (ulProtocolNegMember != 0) {
        header->pversion = ulProtocolNegMember;
        header->maxdata = ulMaxDataNegMember;
    } else if (messageType == KWS_PM_CONNECTION_REQ || messageType == KWS_PM_PABORT_REQ ||
               messageType == KWS_PM_CONNECTION_RSP || messageType == KWS_PM_PABORT_RSP) {
        header->pversion = ulProtocolLclMember;
        header->maxdata = ulMaxDataLclMember;
    } else {
        setLastError(KWS_SC_INVMSGTYPE, 0, "ssls", "", sRemoteHostnameMember, messageType,
                     KWS_PRIM_STRING(messageType));
        return 0;
    }
    header->messageType = messageType;
    header->subsystem = subsystem;
    header->flags = flags;
    header->netLen = 0;
    return 1;
}

int KWSessionDeprecated::setLocalProtocolVersion(uint32_t version)
{
    KWSession_DEBUG("setLocalProtocolVersion(%d)\n", static_cast<int>(version));
    // Only versions KwnIsKnownProtocolVersion accepts can be set; the local version is left
    // unchanged otherwise.
    if (!validateProtocolVersion(version)) {
        setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", sRemoteHostnameMember, "ulVersionArg");
        return 0;
    }
    ulProtocolLclMember = version;
    return 1;
}

bool KWSessionDeprecated::validateProtocolVersion(uint32_t version)
{
    return KwnIsKnownProtocolVersion(version);
}

bool KWSessionDeprecated::shouldSendProcessInfoMsg(uint32_t version)
{
    // Versions 13 and above. The attach code uses this to choose the current message codes and to
    // add the client-name option.
    return version > 12;
}

int KWSessionDeprecated::negotiateProtocolVersion()
{
    // A newer peer is met at the local version; this return skips the debug trace.
    if (ulProtocolRemMember > ulProtocolLclMember) {
        ulProtocolNegMember = ulProtocolLclMember;
        return 1;
    }
    // An older peer must use a known version. For example, local 14 and remote 12 give 12 if 12 is
    // known, else KWS_SC_INVPROTOCOL.
    if (ulProtocolRemMember < ulProtocolLclMember && !validateProtocolVersion(ulProtocolRemMember)) {
        setLastError(KWS_SC_INVPROTOCOL, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    }
    ulProtocolNegMember = ulProtocolRemMember;
    KWSession_DEBUG("negotiateProtocolVersion(): ulProtocolNegMember=%d\n", static_cast<int>(ulProtocolNegMember));
    return 1;
}

int KWSessionDeprecated::setLocalMaxData(uint32_t size)
{
    KWSession_DEBUG("setLocalMaxData(%d)\n", static_cast<int>(size));
    // Anything above kOwnMaxData is refused, and the error text names the limit.
    if (size > kOwnMaxData) {
        char text[64];
        snprintf(text, sizeof text, "Maxdata > %ld", static_cast<long>(kOwnMaxData));
        setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", sRemoteHostnameMember, text);
        return 0;
    }
    ulMaxDataLclMember = size;
    return 1;
}

int KWSessionDeprecated::negotiateMaxData()
{
    // The smaller limit wins: local 32768 and remote 16384 negotiate 16384.
    ulMaxDataNegMember = ulMaxDataLclMember < ulMaxDataRemMember ? ulMaxDataLclMember : ulMaxDataRemMember;
    KWSession_DEBUG("negotiateMaxData(): ulMaxDataNegMember=%d\n", static_cast<int>(ulMaxDataNegMember));
    return 1;
}

void KWSessionDeprecated::allocateNetworkProtocolStruct(kwsNetDataProtocol*& buffer, uint32_t& size)
{
    // 64-bit arithmetic keeps size plus header from wrapping. If size + kHeaderBytes is 20000 it
    // is rounded to 32768, and size then becomes 32768 - kHeaderBytes.
    uint64_t allocation = static_cast<uint64_t>(size) + kHeaderBytes;
    if (allocation % kBlock != 0)
        allocation = (allocation / kBlock + 1) * kBlock;
    // The old buffer is released before allocating, so on failure the caller is left with no
    // buffer and size 0.
    delete[] buffer;
    buffer = nullptr;
    // A size beyond what a 32-bit length can describe is a failed allocation like any other.
    if (allocation <= UINT32_MAX)
        buffer = new (std::nothrow) kwsNetDataProtocol[static_cast<size_t>(allocation)];
    if (buffer == nullptr) {
        processDebug(pEventMember,
                     "** KWSession::allocateNetworkProtocolStruct(...) Failed allocation for size %ld - breaking.. "
                     "THIS [%p]",
                     static_cast<long>(allocation), static_cast<void*>(this));
        size = 0;
        processDebug(pEventMember,
                     "** KWSession::allocateNetworkProtocolStruct(...) failed allocating network buffer size %ld\n",
                     static_cast<long>(allocation));
        return;
    }
    // The reported size is the room after the header, which may be larger than the caller asked
    // for.
    size = static_cast<uint32_t>(allocation - kHeaderBytes);
}

void KWSessionDeprecated::getVarIzuzod(KWS_PLATFORMTYPE platformType)
{
    // Cleared first, so an unlisted platform, an invalid configuration or an empty name leaves an
    // empty host name.
    sRemoteHostnameMember[0] = '\0';
    auto copyFrom = [this](KWPI_PlatformBase& role) {
        if (role.invalidKWPlatform())
            return;
        const char* name = role.getVarIzuzodHostName();
        if (name == nullptr || name[0] == '\0')
            return;
        strncpy(sRemoteHostnameMember, name, kHostNameRoom);
        sRemoteHostnameMember[kHostNameRoom] = '\0';
    };
    // Only these three platform types have a configured NexServe host; any other type leaves the
    // name empty.
    if (platformType == KWS_PLATFORM_GLEANER) {
        KWPI_NexClient role;
        copyFrom(role);
    } else if (platformType == KWS_PLATFORM_STOWHAND) {
        KWPI_Stowhand role;
        copyFrom(role);
    } else if (platformType == KWS_PLATFORM_NEXSERVE) {
        KWPI_VarIzuzod role;
        copyFrom(role);
    }
    KWSession_DEBUG("getVarIzuzod(): sRemoteHostnameMember=%s\n", sRemoteHostnameMember);
}

void KWSessionDeprecated::getNexNetActiveAgent(KWS_PLATFORMTYPE) {}

void KWSessionDeprecated::getNexNetPassiveAgent(KWS_PLATFORMTYPE) {}

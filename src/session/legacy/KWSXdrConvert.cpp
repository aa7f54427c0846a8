// The legacy session's XDR conversion: bodies between host structures and XDR through the family
// router, the opaque copy of families without a converter, the encode retried through a
// temporary file, one structure with a caller's codec, and the debug printing of bodies.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/EvDebug.h"
#include "session/KwNetwork.h"
#include "session/KwnFamilyRouter.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"
#include "xdr/xdr_orv.h"

using namespace kwslegacy;

namespace {

xdr_op StreamOp(int op)
{
    return op == KWS_XDR_ENCODE ? XDR_ENCODE : op == KWS_XDR_DECODE ? XDR_DECODE : XDR_FREE;
}

// The session core's router also converts the SQL Server agent and WKFS families; this class
// never did: their bodies travel as the host structure's bytes, as the peers that still speak
// them expect, and are not printed.
constexpr uint32_t kSqlServerAgentFamily = 0x1E000000;
constexpr uint32_t kWkfsFamily = 0x02460000;

bool Routed(uint32_t family)
{
    return family != kSqlServerAgentFamily && family != kWkfsFamily;
}

}  // namespace

uint32_t KWSessionDeprecated::structureSize(uint32_t type)
{
    return Routed(type & ~KWN_FAMILY_LOW_BITS) ? KwnFamilyStructureSize(type) : 0;
}

int KWSessionDeprecated::convertXdr(int op, uint32_t type, char* netBuffer, char* hostBuffer, uint32_t* netLength,
                                    uint32_t* hostLength)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, netBuffer, *netLength, StreamOp(op));
    uint32_t hostSize = *hostLength;
    int converted = 0;
    int result = 1;
    const uint32_t family = type & ~KWN_FAMILY_LOW_BITS;
    if (!Routed(family) || !KwnFamilyConvert(family, &xdrs, type, hostBuffer, &hostSize, &converted, &result)) {
        result = 1;
        converted = 0;
    }
    if (result != 0) {
        if (converted == 0) {
            // Bytes to copy with no memory to copy them from or to.
            const bool missing = op == KWS_XDR_ENCODE ? (*hostLength != 0 && hostBuffer == nullptr)
                                                      : (op == KWS_XDR_DECODE && *netLength != 0 &&
                                                         (hostBuffer == nullptr || netBuffer == nullptr));
            if (missing) {
                setLastError(KWS_SC_XDRERRORDATA, 0, "ssls", "", sRemoteHostnameMember, type, KWS_PRIM_STRING(type));
                return 0;
            }
            if (op == KWS_XDR_ENCODE) {
                const uint32_t length = *hostLength;
                if (length > m_ulSendDataSize || pSendBufMember == nullptr) {
                    m_ulSendDataSize = length;
                    allocateNetworkProtocolStruct(pSendBufMember, m_ulSendDataSize);
                    if (pSendBufMember == nullptr) {
                        setLastError(KWS_SC_XDRERRORDATA, 0, "ssls", "", sRemoteHostnameMember, type,
                                     KWS_PRIM_STRING(type));
                        return 0;
                    }
                }
                if (length != 0)
                    memmove(pSendBufMember + kHeaderBytes, hostBuffer, length);
                *netLength = length;
            } else if (op == KWS_XDR_DECODE) {
                if (*hostLength < *netLength)
                    return 0;
                if (*netLength != 0)
                    memcpy(hostBuffer, netBuffer, *netLength);
                *hostLength = *netLength;
            }
            return 1;
        }
        if (op != KWS_XDR_FREE)
            debugXdr(type, hostBuffer, &KWSessionDeprecated::debugCallback);
        if (op == KWS_XDR_ENCODE)
            *netLength = xdr_getpos(&xdrs);
        else if (op == KWS_XDR_DECODE)
            *hostLength = hostSize;
        return 1;
    }
    if (op == KWS_XDR_ENCODE)
        return convertXdrThroughFile(type, hostBuffer, netLength, *hostLength);
    if (op == KWS_XDR_DECODE && converted != 0) {
        // What the codec allocated before it stopped belongs to no one else: released here. A
        // decode refused for want of room never ran the codec, and the host buffer is smaller
        // than the structure a release would walk.
        XDR freeing;
        orv_xdrmem_create(&freeing, netBuffer, *netLength, XDR_FREE);
        uint32_t freeSize = *hostLength;
        int freeConverted = 0;
        int freeResult = 0;
        (void)KwnFamilyConvert(family, &freeing, type, hostBuffer, &freeSize, &freeConverted, &freeResult);
    }
    setLastError(KWS_SC_XDRERRORDATA, 0, "ssls", "", sRemoteHostnameMember, type, KWS_PRIM_STRING(type));
    return 0;
}

int KWSessionDeprecated::convertXdrThroughFile(uint32_t type, char* hostBuffer, uint32_t* netLength, uint32_t hostSize)
{
    // The file holds a message body, which may carry secrets: it is created for this process's
    // user only and used through the descriptor that created it.
    char name[] = "/tmp/kwsXXXXXX";
    const int fd = mkstemp(name);
    FILE* file = fd != -1 ? fdopen(fd, "wb+") : nullptr;
    if (file == nullptr) {
        if (fd != -1) {
            close(fd);
            unlink(name);
        }
        setLastError(KWS_SC_XDRERRORDATA, 0, "ssls", "", sRemoteHostnameMember, type, KWS_PRIM_STRING(type));
        return 0;
    }
    processDebug(pEventMember, "*** convertXdr(): Insufficient buffer size %d.\n", static_cast<int>(m_ulSendDataSize));
    processDebug(pEventMember, "*** convertXdr(): Have to use tmp file %s.\n", name);
    XDR xdrs;
    xdrstdio_create(&xdrs, file, XDR_ENCODE);
    int converted = 0;
    int result = 0;
    uint32_t size = hostSize;
    const bool ran = KwnFamilyConvert(type & ~KWN_FAMILY_LOW_BITS, &xdrs, type, hostBuffer, &size, &converted, &result);
    bool done = false;
    if (ran && result != 0) {
        const uint32_t position = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        fflush(file);
        const long fileSize = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
        if (fileSize >= 0) {
            processDebug(pEventMember, "*** convertXdr(): XDR file size=%d.\n", static_cast<int>(fileSize));
            m_ulSendDataSize = static_cast<uint32_t>(fileSize);
            allocateNetworkProtocolStruct(pSendBufMember, m_ulSendDataSize);
            if (pSendBufMember != nullptr && fseek(file, 0, SEEK_SET) == 0 &&
                fread(pSendBufMember + kHeaderBytes, 1, static_cast<size_t>(fileSize), file) ==
                    static_cast<size_t>(fileSize)) {
                *netLength = position;
                done = true;
            }
        }
    } else {
        xdr_destroy(&xdrs);
    }
    fclose(file);
    unlink(name);
    if (done)
        return 1;
    setLastError(KWS_SC_XDRERRORDATA, 0, "ssls", "", sRemoteHostnameMember, type, KWS_PRIM_STRING(type));
    return 0;
}

int KWSessionDeprecated::networkByteOrder(int op, void* hostBuffer, char* netBuffer, uint32_t* netLength,
                                          kwsXdrCodec codec)
{
    if (hostBuffer == nullptr || netBuffer == nullptr || netLength == nullptr || codec == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember,
                     "vpHostBuff|vpNetBuff|ulpNetLength|fpXdrProc");
        return 0;
    }
    XDR xdrs;
    orv_xdrmem_create(&xdrs, netBuffer, *netLength, StreamOp(op));
    const int result = codec(&xdrs, hostBuffer);
    *netLength = xdr_getpos(&xdrs);
    if (result == 1)
        return 1;
    setLastError(KWS_SC_XDRERROR, 0, "s", "");
    return 0;
}

int KWSessionDeprecated::debugXdr(uint32_t type, const char* hostData, void (*line)(const char*))
{
    if (!bXdrDebugMember)
        return 1;
    int result = 1;
    const uint32_t family = type & ~KWN_FAMILY_LOW_BITS;
    if (!Routed(family) || !KwnFamilyDebug(family, type, hostData, line, &result))
        return 1;
    return result;
}

void KWSessionDeprecated::debugCallback(const char* line)
{
    EvDebug debug;
    debug.Debug("debugCallback", "%s", line);
}

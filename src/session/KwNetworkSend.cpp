// Sending one XDR message: per-type timing, the trace, the state, idle and admission checks, the
// header, the body encoded through the family router, compression, encryption, padding and the
// writes to the back-end.
#include <zlib.h>

#include <cstring>

#include "crypto/KwcBlockCipher.h"
#include "foundation/FXErrorUtil.h"
#include "session/CAvgCounterWrapper.h"
#include "session/CSessionConnectionExtras.h"
#include "session/KwNetwork.h"
#include "session/KwnBodyCodec.h"
#include "session/KwnClock.h"
#include "session/KwnConnectionStats.h"
#include "xdrgen/KwSession.h"

namespace {

constexpr int kHeaderBytes = 24;
// Send hints: the header part, the last part of a message, a block the back-end must not keep.
constexpr int kHintHeader = 0x2000;
constexpr int kHintLastPart = 0x40000;
constexpr int kHintDoNotKeep = 0x20000;
constexpr int kSerializeAttempts = 3;
// The lowest negotiated version that compresses.
constexpr uint32_t kLastUncompressedVersion = 13;
// Above this version a raw body goes as it is.
constexpr uint32_t kLastEncodedRawVersion = 4097;

}  // namespace

// ---- Data block bookkeeping shared by both directions

void CKwNetwork::LetGoDataBlock(bool borrowed)
{
    // A caller's block (borrowed) is never handed to the back-end's release. Either way the data
    // part is emptied, so a later send, borrow or release never sees the old pointer.
    if (!borrowed)
        (void)ReleaseNetworkProtocolStruct();
    m_backendTransport.data.block = nullptr;
    m_backendTransport.data.capacity = 0;
    m_backendTransport.data.validLength = 0;
    m_backendTransport.data.owned = false;
}

// Any back-end buffers are released and any owned block is deleted before the caller's memory
// takes their place. Capacity and valid length both become the body length, and owned stays false,
// so neither this method nor LetGoDataBlock will ever delete the caller's memory.
void CKwNetwork::BorrowDataBlock(char* block, uint32_t length)
{
    (void)ReleaseNetworkProtocolStruct();
    if (m_backendTransport.data.owned)
        delete[] m_backendTransport.data.block;
    m_backendTransport.data.block = block;
    m_backendTransport.data.capacity = length;
    m_backendTransport.data.validLength = length;
    m_backendTransport.data.owned = false;
}

// All four conditions must hold, and a threshold of zero turns compression off. Example: with
// threshold 1024, version 14, netLen 2000 and compression enabled, the result is true; at version
// 13 it is false, because the version must be above 13.
bool CKwNetwork::WouldCompress(uint32_t netLen) const
{
    return m_compressThreshold != 0 && m_negotiatedVersion > kLastUncompressedVersion &&
           netLen > m_compressThreshold && m_compressionEnabled;
}

bool CKwNetwork::TracesToNS() const
{
    // NS tracing happens only when the setting is exactly 2 and either the peer is NS or the local
    // client name equals the NS client name.
    return m_LogNSMessages.load() == 2 && (IsPeerNS() || m_localClientName == m_nsClientName);
}

void CKwNetwork::TraceMessage(const std::string& line)
{
    // The NS trace wins over the ordinary debug log, so a line goes to only one of them.
    if (TracesToNS())
        m_DebugNS.Debug("CKwNetwork", "%s", line.c_str());
    else if (m_debugLevel >= 10)
        m_debug.DebugLvl(__FUNCTION__, 10, "%s", line.c_str());
}

// ---- The public send

CJyError CKwNetwork::SendXDRMessage(uint32_t type, kwsDatabuf_v2* body, int flags, int timeout, bool& abort)
{
    // The interval is read once per send. Below 1, no timing wrapper is built; otherwise Done runs
    // after the send whether or not it failed.
    const int interval = m_nLogXDRMsgsInterval.load();
    if (interval < 1)
        return SendXDRMessageInternal(type, body, flags, timeout, abort);
    CAvgCounterWrapper timing(CAvgCounterWrapper::SEND, type, interval);
    CJyError result = SendXDRMessageInternal(type, body, flags, timeout, abort);
    timing.Done();
    return result;
}

// Sends once through SendXDRMessage and only adds this location to an error. No second attempt is
// made here.
CJyError CKwNetwork::SendMessageWithRetry(uint32_t type, kwsDatabuf_v2* body, int flags, int timeout, bool& abort)
{
    CJyError error = SendXDRMessage(type, body, flags, timeout, abort);
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

CJyError CKwNetwork::SendXDRMessageInternal(uint32_t type, kwsDatabuf_v2* body, int flags, int timeout, bool& abort)
{
    // Every header asks for SSL. The lock is held for the whole send, so the trace, preparation,
    // checks and writes of one message never interleave with another on this session.
    flags |= static_cast<int>(KWS_HDR_WANTS_SSL);
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();

    // Typed messages skip this trace, and also the admission check and the statistics further on.
    if ((flags & KWS_HDR_TYPED) == 0 && (TracesToNS() || m_debugLevel >= 10)) {
        CJyString threadId;
        threadId.AppendHexValue(m_remoteThreadId);
        const std::string macAndIp = m_patched->remoteMacAddress + "/" + m_patched->remoteAddress;
        TraceMessage(CJyString::Format("CKwNetwork::Sending Message Type:{1}-{2}, timeout:{3}, flags:{4}, Remote "
                                       "Host:{5}, Remote Process:{6}, Remote Pid:{7}, Remote ThreadId:{8}, Remote "
                                       "Service Name:{9}, Remote MAC/IP:{10}",
                                       {CJyString(type), CJyString(KWS_PRIM_STRING(type)), CJyString(timeout),
                                        CJyString(flags), CJyString(m_remoteHostName.c_str()),
                                        CJyString(m_remoteProcessName.c_str()), CJyString(m_remoteProcessId),
                                        threadId, CJyString(m_remoteServiceName.c_str()),
                                        CJyString(macAndIp.c_str())})
                         .c_str());
    }

    // The abort flag is cleared first, so the caller sees false on every early return; only
    // KwnSendParts can set it.
    abort = false;
    bool callerBuffer = false;
    kwsHostProtocolHeader header{};
    // Fills the header block and the data block. callerBuffer records whether the data block is
    // caller memory, which decides how each later LetGoDataBlock behaves.
    CJyError error = SendXDRMessagePrivate(type, body, flags, callerBuffer, header);
    if (error.IsError())
        return error.Push(FXLOC);

    // The idle and health checks run only once attached, and only after the body is prepared.
    // Disconnect and abort requests bypass the idle abort, so the session can still be ended.
    if (m_state == ATTACHED) {
        uint32_t idleSeconds = 0;
        if (IsConnectionIdle(&idleSeconds) && type != KWS_PM_DISCONNECT_REQ && type != KWS_PM_PABORT_REQ) {
            // The abort deletes the back-end, whose buffers the data block may be.
            LetGoDataBlock(callerBuffer);
            return AbortInactiveConnection(idleSeconds).Push(FXLOC);
        }
        const uint32_t testSeconds = m_patched->testMessageSec;
        // Activity is the later of the last send and the last receive. Example: with testSeconds
        // 30 and last 100, IsConnectionGood is probed at time 131 (31 > 30) but not at 130.
        const int64_t last = static_cast<int64_t>(m_lastSend > m_lastReceive ? m_lastSend : m_lastReceive);
        // The check only touches the transport buffers when it aborts, and then the message is
        // not sent: forgetting them afterwards reads nothing of a deleted back-end.
        if (testSeconds != 0 && KwnNow() - last > static_cast<int64_t>(testSeconds) && !IsConnectionGood()) {
            LetGoDataBlock(callerBuffer);
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Connection Status : Not Good");
        }
    }

    // The back-end is checked only after the checks above, since an inactivity abort deletes it.
    if (m_backend == nullptr) {
        LetGoDataBlock(callerBuffer);
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
    }
    // Header, body and padding leave together: one write where the socket has room for them.
    const bool padded = (header.flags & KWS_HDR_PADDED) != 0;
    // Without padding, the body is the last part; with padding, the padding part carries that hint
    // instead. Caller memory is also marked so the back-end does not keep it.
    int hints = padded ? 0 : kHintLastPart;
    if (callerBuffer)
        hints |= kHintDoNotKeep;
    // An empty data block is passed as a null pointer.
    char* data = m_backendTransport.data.validLength != 0 ? m_backendTransport.data.block : nullptr;
    // The header part is always 24 bytes, and the body part is netLen after compression and
    // encryption. The padding comes from the session's own data part, not the back-end's.
    const SessionSendPart parts[] = {
        {m_backendTransport.header.block, kHeaderBytes, kHintHeader},
        {data, static_cast<int>(header.netLen), hints},
        {m_sessionTransport.data.block, static_cast<int>(m_paddingSize), kHintLastPart},
    };
    // With no padding only two parts are given, so the third entry is ignored.
    error = KwnSendParts(*m_backend, parts, padded ? 3 : 2, timeout, abort);
    // The data block is let go on both success and failure of the write.
    LetGoDataBlock(callerBuffer);
    if (error.IsError())
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());

    // The send time moves only after a successful write; it feeds the test-message check above.
    m_lastSend = static_cast<time_t>(KwnNow());
    if ((flags & KWS_HDR_TYPED) == 0 && captureStats.load() && m_stats != nullptr)
        m_stats->AddNewMessage(DATA_FORMAT_XDR, type, nullptr, KWN_OP_SEND);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "SendXDRMessage done.");
    return CJyError();
}

// ---- Preparing header and body

CJyError CKwNetwork::SendXDRMessagePrivate(uint32_t type, kwsDatabuf_v2* body, int flags, bool& callerBuffer,
                                           kwsHostProtocolHeader& header)
{
    // callerBuffer is cleared first, so a caller cleaning up after an early return releases
    // back-end buffers rather than skipping them.
    callerBuffer = false;
    // Sending is allowed only while authenticating or attached; any other state fails before
    // anything is allocated.
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d for data transfer", m_state.load());

    if ((flags & KWS_HDR_TYPED) == 0) {
        CJyError refused = AdmitMessage(type, ADMIT_XDR_SEND);
        if (refused.IsError())
            return refused;
    }

    // A zero negotiated value means nothing has been negotiated yet, so this side's own version
    // and max data are used.
    header.pversion = m_negotiatedVersion != 0 ? m_negotiatedVersion : kOwnProtocolVersion;
    header.maxdata = m_negotiatedMaxData != 0 ? m_negotiatedMaxData : kOwnMaxData;
    header.messageType = type;
    header.subsystem = HeaderSubsystem(type, static_cast<uint32_t>(flags));
    if (m_subsystemOverride != 0 && (flags & KWS_HDR_TYPED) == 0 && m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Subsystem overridden to {1} for message type {2}",
                                           CJyString(m_subsystemOverride), CJyString(type))
                             .c_str());
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Sending Header MsgType:{1}, Subsystem:{2}", CJyString(type),
                                           CJyString(header.subsystem))
                             .c_str());
    header.netLen = 0;
    header.flags = static_cast<uint32_t>(flags) | KWS_HDR_WANTS_SSL;

    // The data block is first sized to the host body, with 0 for a null body. XDRSerialize grows
    // it when the encoding needs more.
    const uint32_t validLength = body != nullptr ? body->getValidLen() : 0;
    CJyError error = AllocateNetworkProtocolStruct(validLength, KWN_OP_SEND);
    if (error.IsError())
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());

    // Typed bodies always go as the caller's bytes. For XDR, the block is caller memory only when
    // the raw flag survives XDRSerialize.
    if ((flags & KWS_HDR_TYPED) != 0) {
        error = XMLSerialize(&header, body);
        callerBuffer = true;
    } else {
        error = XDRSerialize(type, &header, body);
        callerBuffer = (header.flags & KWS_HDR_RAW) != 0;
    }
    if (error.IsError()) {
        LetGoDataBlock(callerBuffer);
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());
    }

    // Compression and encryption work in place: the caller's memory is copied into a lent block
    // first, so that the caller keeps its own bytes (a resend, or a typed message's cached text).
    if (callerBuffer && header.netLen != 0 && (WouldCompress(header.netLen) || m_sendCipher != nullptr)) {
        // The caller's pointer is taken out of the data part before allocating, so the back-end
        // hands out a fresh block instead of treating caller memory as its own. The caller's bytes
        // are then copied in.
        char* callerBytes = m_backendTransport.data.block;
        m_backendTransport.data.block = nullptr;
        m_backendTransport.data.capacity = 0;
        m_backendTransport.data.validLength = 0;
        error = AllocateNetworkProtocolStruct(header.netLen, KWN_OP_SEND);
        if (error.IsError()) {
            // The block is the back-end's by now, so false makes LetGoDataBlock release it.
            LetGoDataBlock(false);
            return error.Push(FXLOC, "%s", GetConnectionStr().c_str());
        }
        std::memcpy(m_backendTransport.data.block, callerBytes, header.netLen);
        callerBuffer = false;
    }

    // Compression comes before encryption, so the cipher runs over netLen as compression left it.
    error = CompressInternalBuffer(&header, flags);
    if (error.IsError()) {
        LetGoDataBlock(callerBuffer);
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());
    }

    // The body is enciphered in place over netLen bytes. The encrypted flag is set only if no
    // exception was thrown.
    if (m_sendCipher != nullptr) {
        try {
            KwnCipherStream(*m_sendCipher, m_backendTransport.data.block, header.netLen);
            header.flags |= KWS_HDR_ENCRYPTED;
        } catch (const KwException& exception) {
            LetGoDataBlock(callerBuffer);
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s(): %s", exception.func_name != nullptr ? exception.func_name : "",
                                         exception.message != nullptr ? exception.message : "");
        }
    }

    bool paddingReady = true;
    // Padding is added only when header plus body fit the padding limit. Example: with limit 512,
    // a netLen of 400 gives 424 and is padded, while 500 gives 524 and is not.
    if (m_paddingSize != 0 && header.netLen + kHeaderBytes <= m_paddingLimit) {
        kwnTransportPart& padding = m_sessionTransport.data;
        // If the padding buffer cannot be had, the message still goes, only unpadded; this is not
        // an error.
        if (padding.reserve(m_paddingSize)) {
            std::memset(padding.block, 0, m_paddingSize);
            padding.validLength = m_paddingSize;
            header.flags |= KWS_HDR_PADDED;
        } else {
            paddingReady = false;
            if (m_debugLevel > 0)
                m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                                 CJyString::Format("Failed to alloc padding buff of size {1}. Not sending padding",
                                                   CJyString(m_paddingSize))
                                     .c_str());
        }
    }

    // paddingReady only gates this debug line.
    if (paddingReady && m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11,
                         "SendXDRMessage with pversion %lu, msgType %lu, susystem %lu\tmaxdata %lu, netlen %lu, "
                         "flags %lu.",
                         static_cast<unsigned long>(header.pversion), static_cast<unsigned long>(header.messageType),
                         static_cast<unsigned long>(header.subsystem), static_cast<unsigned long>(header.maxdata),
                         static_cast<unsigned long>(header.netLen), static_cast<unsigned long>(header.flags));

    // The header is written last, so it carries the final netLen and the compressed, encrypted and
    // padded flags.
    error = XDRSerialize_Hdr(header, m_backendTransport.header.block);
    if (error.IsError()) {
        LetGoDataBlock(callerBuffer);
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());
    }
    return CJyError();
}

CJyError CKwNetwork::XDRSerialize(uint32_t type, kwsHostProtocolHeader* header, kwsDatabuf_v2* body)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Serializing msg={1}, Flags={2}", CJyString(type),
                                           CJyString(header->flags))
                             .c_str());
    // A null body leaves netLen at the 0 the caller set.
    if (body == nullptr)
        return CJyError();

    if ((header->flags & KWS_HDR_RAW) != 0) {
        // Raw bodies above version 4097 are borrowed unencoded. At or below it, the raw flag is
        // cleared and the body is encoded like any XDR message.
        if (m_negotiatedVersion > kLastEncodedRawVersion) {
            BorrowDataBlock(body->getDataBuffer(), body->getValidLen());
            header->netLen = body->getValidLen();
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Skipping XDRSerialize");
            return CJyError();
        }
        header->flags &= ~KWS_HDR_RAW;
    }

    const int hostLen = static_cast<int>(body->getValidLen());
    // An empty body is not encoded and sends with netLen 0.
    if (hostLen == 0) {
        header->netLen = 0;
        return CJyError();
    }

    for (int attempt = 1;; ++attempt) {
        // The room is the data block's valid length. On a no-space failure, ConvertXdr's sizing
        // pass writes the exact size it needs into room. Example: a 100-byte block for a 140-byte
        // encoding fails, room becomes 140, the block grows to 140, and the second attempt
        // succeeds with netLen set to the encoded position.
        int room = static_cast<int>(m_backendTransport.data.validLength);
        int hostLength = hostLen;
        int routerError = 0;
        if (ConvertXdr(KWN_XDR_ENCODE, type, m_backendTransport.data.block, body->getDataBuffer(), &room, &hostLength,
                       routerError)) {
            header->netLen = static_cast<uint32_t>(room);
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s", "XDRSerialize done");
            return CJyError();
        }
        // Only a lack of space is retried; every other router error ends the send at once.
        if (routerError != KWN_XDR_ERR_NO_SPACE)
            return FXErrorUtil::ErrorWin32(
                FXLOC, 774, "Failed to serialize data to XDR buffer, msgType = %lu, hostLen = %d, bufferLen = %d error = %d",
                static_cast<unsigned long>(type), hostLen, static_cast<int>(m_backendTransport.data.validLength),
                routerError);
        // After the third failed attempt no further growth is tried.
        if (attempt == kSerializeAttempts)
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Failed to serialize data to XDR buffer, msgType = %lu, hostLen = %d, "
                                           "bufferLen = %d error = %d. Retried couple of times",
                                           static_cast<unsigned long>(type), hostLen,
                                           static_cast<int>(m_backendTransport.data.validLength), routerError);
        CJyError grown = AllocateNetworkProtocolStruct(static_cast<uint32_t>(room), KWN_OP_SEND);
        if (grown.IsError())
            return grown.Push(FXLOC, "%s", GetConnectionStr().c_str());
        // The grown block is zeroed over its valid length before the next attempt.
        if (m_backendTransport.data.block != nullptr)
            std::memset(m_backendTransport.data.block, 0, m_backendTransport.data.validLength);
    }
}

// The body bytes are borrowed as they are; a null body leaves netLen at 0.
CJyError CKwNetwork::XMLSerialize(kwsHostProtocolHeader* header, kwsDatabuf_v2* body)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "XMLSerialize starting");
    if (body != nullptr) {
        BorrowDataBlock(body->getDataBuffer(), body->getValidLen());
        header->netLen = body->getValidLen();
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "XMLSerialize Done");
    return CJyError();
}

CJyError CKwNetwork::CompressInternalBuffer(kwsHostProtocolHeader* header, int flags)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Compressing internal buff. Flags={1}", CJyString(flags)).c_str());
    const uint32_t netLen = header->netLen;
    // Bodies that WouldCompress rejects go unchanged and keep their flags.
    if (!WouldCompress(netLen))
        return CJyError();

    // The scratch area is twice the body length and lives in the session transport's header part.
    // Example: netLen 3000 reserves 6000 bytes.
    const uint64_t scratchLength = 2ull * netLen;
    kwnTransportPart& scratch = m_sessionTransport.header;
    // A body beyond 2 GiB would wrap the 32-bit size of the block.
    if (scratchLength > UINT32_MAX || !scratch.reserve(static_cast<uint32_t>(scratchLength)))
        return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %lu bytes",
                                       static_cast<unsigned long>(scratchLength));

    int zrc = Z_OK;
    unsigned long compressedLength = 0;
    uint32_t packedLength = 0;
    // A false return keeps the uncompressed body: netLen and flags stay as they were, and the send
    // goes on without error.
    if (!KwnCompressBody(m_backendTransport.data.block, netLen, scratch.block, static_cast<uint32_t>(scratchLength),
                         &packedLength, &zrc, &compressedLength)) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Using unCompressed buffer. Source Len {1}, Compressed Len {2}, "
                                               "RetCode {3}",
                                               CJyString(netLen), CJyString(compressedLength - 4), CJyString(zrc))
                                 .c_str());
    } else {
        // On success the header carries the packed length and the compressed flag.
        header->netLen = packedLength;
        header->flags |= KWS_HDR_COMPRESSED;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("compress orig={1} compress={2} flags={3}", CJyString(netLen),
                                               CJyString(header->netLen), CJyString(header->flags))
                                 .c_str());
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "CompressInternalBuffer Done");
    return CJyError();
}

// The legacy session's message framing: one message (type, subsystem, flags, body) into one
// frame on the stream and back, with the body's conversion, compression, encryption, padding and
// acknowledgement, the waiting rules of a receive and the staging of a partly arrived message.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "crypto/KwcBlockCipher.h"
#include "events/EvEvent.h"
#include "log/EvDebug.h"
#include "session/KwNetwork.h"
#include "session/KwnBodyCodec.h"
#include "session/KwnClock.h"
#include "session/legacy/CMsgStagingBuf.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Receive flag that lets a connection request or response through even when
// validateProtocolVersion rejects its version; any other message type with a bad version is still
// refused.
constexpr int kAnyVersionConnect = 0x2;
// Receive flag: read and decode only the header, skip the prefetch and leave the body in the
// socket. Without kPeek the header bytes are consumed and type is left untouched.
constexpr int kHeaderOnly = 0x2000;
// Number of passes a peek with no timeout keeps trying for a complete header once some of it has
// arrived; each pass sleeps KwnSleepMs(1000) before checking again.
constexpr int kPeekPasses = 120;
// Bodies are compressed only when the negotiated protocol is above this version.
constexpr uint32_t kLastUncompressedVersion = 13;

}  // namespace

// Makes sure buffer exists with room for at least size body bytes, where size 0 means kOwnMaxData.
// An existing buffer that is large enough is kept as it is. Otherwise bodySize is set to the new
// size and allocateNetworkProtocolStruct is called with it; e.g. a 4096-byte buffer asked for 8192
// goes through allocateNetworkProtocolStruct with bodySize 8192. Returns whether a buffer is
// present afterwards.
bool KWSessionDeprecated::ensureBuffer(kwsNetDataProtocol*& buffer, uint32_t& bodySize, uint32_t size)
{
    if (size == 0)
        size = kOwnMaxData;
    if (buffer != nullptr && bodySize >= size)
        return true;
    bodySize = size;
    allocateNetworkProtocolStruct(buffer, bodySize);
    return buffer != nullptr;
}

// Decodes the kHeaderBytes wire header into the host structure. Success needs convertXdr to
// succeed and to have filled exactly sizeof header bytes, so a short decode counts as failure.
bool KWSessionDeprecated::decodeHeader(char* bytes, kwsHostProtocolHeader& header)
{
    uint32_t wireLength = kHeaderBytes;
    uint32_t hostLength = sizeof header;
    return convertXdr(KWS_XDR_DECODE, KWS_PM_HEADER, bytes, reinterpret_cast<char*>(&header), &wireLength,
                      &hostLength) != 0 &&
           hostLength == sizeof header;
}

// Builds and writes one frame: the header, then the body (XDR-encoded or copied as typed bytes),
// optionally compressed, then encrypted, then optional zero padding. Compression and encryption
// set their header flags so the receiver can undo them in reverse order. Returns 1 when the frame
// was written and 0 on any failure.
int KWSessionDeprecated::sendMessageInt(uint32_t type, uint32_t subsystem, uint32_t flags, const kwsDatabuf* data)
{
    // While SSL is enabled or forced, every outgoing header advertises it; the receiving side
    // records this flag from each header it reads.
    if (cccEnableSSL.load() || cccForceSSL.load())
        flags |= KWS_HDR_WANTS_SSL;
    KWSession_DEBUG("=> %s (to %s) ulFlagsArg=%lx\n", KWS_PRIM_STRING(type), sRemoteHostnameMember,
                    static_cast<unsigned long>(flags));
    // The send buffer is created on first use; an m_ulSendDataSize of 0 makes ensureBuffer use
    // kOwnMaxData.
    if (pSendBufMember == nullptr && !ensureBuffer(pSendBufMember, m_ulSendDataSize, m_ulSendDataSize)) {
        processDebug(pEventMember, "** KWSession::sendMessageInt(...): Failed to allocate memory for %d bytes",
                     static_cast<int>(kOwnMaxData));
        KWSession_DEBUG("Failed to malloc size=%d\n", static_cast<int>(kOwnMaxData));
        return 0;
    }
    kwsHostProtocolHeader header{};
    if (!setupProtocolHeader(type, subsystem, flags, &header)) {
        processDebug(pEventMember,
                     "** KWSession::sendMessageInt(...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n        "
                     "- setupProtocolHeader() failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }

    // A null or empty body leaves netLen at 0, so the frame carries no body bytes, though padding
    // may still follow.
    uint32_t netLen = 0;
    if (data != nullptr && data->ulDataLength != 0) {
        const uint32_t length = data->ulDataLength;
        // The body is refused if it exceeds the header's maxdata (unless oversize messages are
        // allowed), if it claims more bytes than its buffer holds, or if it has no buffer.
        if ((length > header.maxdata && !bAllowOversizeMember) || length > data->ulBufferSize ||
            data->pData == nullptr) {
            setLastError(KWS_SC_INVDATA, 0, "sslll", "", sRemoteHostnameMember, length, header.maxdata,
                         data->ulBufferSize);
            return 0;
        }
        // A body the caller already built in place after the header is sent as it stands: no copy,
        // no XDR encoding, and eDataFormatMember is left as it was.
        if (data->pData == pSendBufMember + kHeaderBytes) {
            netLen = length;
        } else if ((flags & KWS_HDR_TYPED) != 0) {
            eDataFormatMember = KWS_DATAFORMAT_TYPED;
            if (length > m_ulSendDataSize && !ensureBuffer(pSendBufMember, m_ulSendDataSize, length))
                return 0;
            memcpy(pSendBufMember + kHeaderBytes, data->pData, length);
            netLen = length;
        } else {
            eDataFormatMember = KWS_DATAFORMAT_XDR;
            uint32_t hostLength = length;
            // netLen goes in as the space the send buffer offers and comes back as the encoded
            // length, which may differ from the host length.
            netLen = m_ulSendDataSize;
            if (!convertXdr(KWS_XDR_ENCODE, type, reinterpret_cast<char*>(pSendBufMember + kHeaderBytes),
                            static_cast<char*>(data->pData), &netLen, &hostLength)) {
                processDebug(pEventMember,
                             "** KWSession::sendMessageInt(...):\n        - RemoteHost=%s.\n        - "
                             "RemoteProcess=%s.\n        - convertXdr(KWS_XDR_ENCODE...) failed. Error=%lx.\n",
                             sRemoteHostnameMember, sRemoteProcessNameMember,
                             static_cast<unsigned long>(ulLastErrorMember));
                return 0;
            }
        }
    }
    char* body = reinterpret_cast<char*>(pSendBufMember + kHeaderBytes);

    // Compression is tried only when all of these hold: a threshold is set, the negotiated
    // protocol is above kLastUncompressedVersion, the XDR-compress switch is on, and the body
    // exceeds the threshold. E.g. with a threshold of 1024 on protocol 14, a 4000-byte body is
    // tried and a 1024-byte one is not.
    if (ulMinCompressSizeMember != 0 && ulProtocolNegMember > kLastUncompressedVersion &&
        netLen > ulMinCompressSizeMember && bXdrCompressMember) {
        // The scratch area is twice the body size, computed in 64 bits. A size beyond 32 bits or a
        // failed allocation skips compression silently, and the body goes out uncompressed.
        const uint64_t scratchLength = 2ull * netLen;
        std::unique_ptr<char[]> scratch(scratchLength <= UINT32_MAX ? new (std::nothrow) char[scratchLength] : nullptr);
        if (scratch) {
            int zrc = Z_OK;
            unsigned long compressed = 0;
            uint32_t packed = 0;
            if (KwnCompressBody(body, netLen, scratch.get(), static_cast<uint32_t>(scratchLength), &packed, &zrc,
                                &compressed)) {
                KWSession_DEBUG("compress orig=%d compress=%d ulFlagsArg=%lx\n", static_cast<int>(netLen),
                                static_cast<int>(packed), static_cast<unsigned long>(flags | KWS_HDR_COMPRESSED));
                // From here the frame length is the packed length. The receiver reads the original
                // length back from the first KWN_COMPRESSED_PREFIX bytes of the body.
                netLen = packed;
                header.flags |= KWS_HDR_COMPRESSED;
            } else if (pEventMember != nullptr) {
                pEventMember->DebugLvl("KWSession::sendMessageInt", 2,
                                       "Using unCompressed buffer. Source Len %lu, Compressed Len %lu, RetCode %d",
                                       static_cast<unsigned long>(netLen), compressed, zrc);
            }
        }
    }

    // Encryption runs in place over the final netLen bytes, after compression. A cipher exception
    // abandons the message before anything is written.
    if (pSendCipherMember != nullptr) {
        try {
            KwnCipherStream(*pSendCipherMember, body, netLen);
        } catch (const KwException& exception) {
            processDebug(pEventMember, "%s", exception.message != nullptr ? exception.message : "");
            return 0;
        }
        header.flags |= KWS_HDR_ENCRYPTED;
    }

    bool padded = false;
    // Padding applies only during data transfer, only with a padding size set, and only to frames
    // no larger than the threshold; the sum is taken in 64 bits. E.g. a 100-byte body is padded
    // when 100 plus kHeaderBytes is at most ulMinMsgSizeBeforePaddingMember. The padding length is
    // not put on the wire; the receiver uses its own configured size.
    if (ulStateMember == KWS_STATE_DATAXFER && ulSmallMsgPaddingSizeMember != 0 &&
        static_cast<uint64_t>(netLen) + kHeaderBytes <= ulMinMsgSizeBeforePaddingMember) {
        char* padding = oScratchDatabufMember.getInternalBuffer(ulSmallMsgPaddingSizeMember);
        if (padding == nullptr) {
            processDebug(pEventMember, "Failed to allocate padding buffer of size %lu. Not sending padding",
                         static_cast<unsigned long>(ulSmallMsgPaddingSizeMember));
        } else {
            // A padding buffer that cannot be obtained only drops the padding, never the message.
            memset(padding, 0, ulSmallMsgPaddingSizeMember);
            header.flags |= KWS_HDR_PADDED;
            padded = true;
        }
    }

    // netLen is written into the header only now, so it describes the bytes actually sent after
    // compression and encryption. The encoded header must come out exactly kHeaderBytes long.
    header.netLen = netLen;
    uint32_t headerLength = kHeaderBytes;
    uint32_t hostLength = sizeof header;
    if (!convertXdr(KWS_XDR_ENCODE, KWS_PM_HEADER, reinterpret_cast<char*>(pSendBufMember),
                    reinterpret_cast<char*>(&header), &headerLength, &hostLength) ||
        headerLength != kHeaderBytes)
        return 0;
    // Header, body and padding leave in one write where the socket has room for them.
    const iovec parts[] = {
        {pSendBufMember, static_cast<size_t>(netLen) + kHeaderBytes},
        {oScratchDatabufMember.getDataBuffer(), padded ? static_cast<size_t>(ulSmallMsgPaddingSizeMember) : 0},
    };
    // Without padding only the first part is passed; the second then has length 0.
    if (!sendParts(iSocketMember, parts, padded ? 2 : 1)) {
        processDebug(pEventMember,
                     "** KWSession::sendMessageInt(...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n        "
                     "- sendBytes() failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }
    // kUncounted sends, such as the acknowledgement sent from receiveMessageInt, leave the sent
    // counter and last-send time alone.
    if ((flags & kUncounted) == 0) {
        ++ulMessagesSentMember;
        tLastSendMember = static_cast<time_t>(KwnNow());
    }
    return 1;
}

// Reads and discards the padding that follows a padded message. Its length is this side's
// ulSmallMsgPaddingSizeMember, not anything in the header, so both ends must be configured alike.
// A size of 0 reads nothing and succeeds.
int KWSessionDeprecated::receivePadding(uint32_t type)
{
    const uint32_t size = ulSmallMsgPaddingSizeMember;
    if (size == 0)
        return 1;
    unsigned char* padding = reinterpret_cast<unsigned char*>(oScratchDatabufMember.getInternalBuffer(size));
    if (padding == nullptr) {
        processDebug(pEventMember, "Failed to allocate padding buffer of size %lu. Failing",
                     static_cast<unsigned long>(size));
        return 0;
    }
    const int got = receiveBytes(iSocketMember, padding, size, 0);
    if (got != static_cast<int>(size)) {
        processDebug(pEventMember,
                     "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n     "
                     "   - receiveBytes returned %ld!=%ld for padding buffer. Message Type=%d. LastError=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<long>(got), static_cast<long>(size),
                     static_cast<int>(type), static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }
    return 1;
}

// Reads one frame and undoes sendMessageInt in order: wait for data, read and check the header,
// read the body, decrypt, decompress, drain padding, check the type, decode or copy the body into
// data, then acknowledge if asked. *type goes in as the expected type (0 for any) and comes out as
// the received one. Returns 1 with *type 0 and *received 0 when the wait runs out, 1 with
// *received 1 for a message, and 0 on failure.
int KWSessionDeprecated::receiveMessageInt(uint32_t* type, uint32_t* subsystem, int flags, kwsDatabuf* data,
                                           kwsHostProtocolHeader* headerArg, int timeout, int* received)
{
    kwsHostProtocolHeader local{};
    kwsHostProtocolHeader& header = headerArg != nullptr ? *headerArg : local;
    // Outputs are cleared first so that every early return reports no body and no message.
    if (data != nullptr)
        data->ulDataLength = 0;
    if (received != nullptr)
        *received = 0;
    // -2 and -3 select the attach and disconnect timeouts; -1 means wait without limit.
    if (timeout == -2)
        timeout = iAttachTimeoutMember;
    else if (timeout == -3)
        timeout = iDisconnectTimeoutMember;
    const bool peek = (flags & kPeek) != 0;
    const uint32_t expected = *type;

    // The wait is skipped while a staging buffer is set, and reading starts at once.
    if (m_pRcvStagingBuf == nullptr) {
        const int slice = iIdleCallTimeoutMember;
        // The wait is cut into slices of iIdleCallTimeoutMember, with a log line after each. E.g.
        // a timeout of 25 with a slice of 10 waits 10, 10 and then 5; after the third slice
        // remaining is -5, so the call returns with no message.
        int remaining = timeout == -1 ? slice : timeout;
        for (int pass = 1;; ++pass) {
            const int wait = remaining < slice ? remaining : slice;
            uint32_t waiting = 0;
            if (!checkDataWaiting(&waiting, nullptr, wait)) {
                processDebug(pEventMember,
                             "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - "
                             "RemoteProcess=%s.\n        - checkDataWaiting () failed. Error=%lx.\n",
                             sRemoteHostnameMember, sRemoteProcessNameMember,
                             static_cast<unsigned long>(ulLastErrorMember));
                return 0;
            }
            if (waiting != 0) {
                // A normal receive goes ahead on any waiting byte. A peek needs the whole header
                // waiting, because it reads the header in one go without consuming it; until then
                // it sleeps and retries.
                if (!peek || waiting >= kHeaderBytes)
                    break;
                KwnSleepMs(1000);
                // With a timeout, a partial header ends the peek as no message once pass exceeds
                // the timeout, e.g. timeout 3 at pass 4. The unsigned comparison turns -1 into a
                // huge value, so an unlimited peek falls through to the kPeekPasses limit instead.
                if (pass > 1 && static_cast<uint32_t>(timeout) < static_cast<uint32_t>(pass)) {
                    *type = 0;
                    return 1;
                }
                if (timeout == -1 && pass > kPeekPasses) {
                    setLastError(KWS_SC_SRECV, 0, "sss", "", sRemoteHostnameMember,
                                 "Timeout receiving partial header during PEEK_MSG");
                    processDebug(pEventMember,
                                 "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - "
                                 "RemoteProcess=%s.\n        - Timeout receiving partial header during PEEK_MSG "
                                 "(received %d bytes).\n",
                                 sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<int>(waiting));
                    return 0;
                }
                continue;
            }
            // With no limit the loop waits forever, logging each slice. The exception is a slice
            // of 0 or less, which makes the call return at once as no message.
            if (timeout == -1) {
                if (slice <= 0) {
                    *type = 0;
                    return 1;
                }
                processDebug(pEventMember,
                             "Thread is waiting for data on a socket. Waited for %d sec(s). Requested wait time = no "
                             "time out. Connection details: [rPID=<%6d>, rTID=<%6d>, socket=<%s>, "
                             "remoteProcessName=<%s>, remoteHost=<%s>]\n",
                             wait, static_cast<int>(ulRemotePIDMember), static_cast<int>(ulRemoteTIDMember),
                             DescriptorText(iSocketMember).c_str(), sRemoteProcessNameMember, sRemoteHostnameMember);
                continue;
            }
            remaining -= slice;
            if (remaining <= 0) {
                *type = 0;
                return 1;
            }
            processDebug(pEventMember,
                         "Thread is waiting for data on a socket. Waited for %d sec(s). Requested wait time =%d "
                         "sec(s). Remaining wait time =%d sec(s). Connection details: [rPID=<%6d>, rTID=<%6d>, "
                         "socket=<%s>, remoteProcessName=<%s>, remoteHost=<%s>]\n",
                         wait, timeout, remaining, static_cast<int>(ulRemotePIDMember),
                         static_cast<int>(ulRemoteTIDMember), DescriptorText(iSocketMember).c_str(),
                         sRemoteProcessNameMember, sRemoteHostnameMember);
        }
    }

    if (pRecvBufMember == nullptr && !ensureBuffer(pRecvBufMember, m_ulRecvDataSize, m_ulRecvDataSize)) {
        processDebug(pEventMember, "** KWSession::recvMessageInt(...): Failed to allocate memory for %d bytes",
                     static_cast<int>(kOwnMaxData));
        KWSession_DEBUG("Failed to malloc size=%d\n", static_cast<int>(kOwnMaxData));
        return 0;
    }
    bool internal = false;
    // A body with no buffer of its own is pointed at the receive buffer. internal then means the
    // body will be left in place and handed over without copying or decoding.
    if (data != nullptr) {
        if (data->pData == nullptr) {
            data->pData = pRecvBufMember + kHeaderBytes;
            data->ulBufferSize = m_ulRecvDataSize;
        }
        internal = data->pData == pRecvBufMember + kHeaderBytes;
    }

    // The header area is zeroed before each read. The prefetch below is skipped for peeks and
    // header-only reads, which must leave the body in the socket.
    memset(pRecvBufMember, 0, kHeaderBytes);
    // A whole message already in the socket is read at once; its reads below take it from memory.
    if (!peek && (flags & kHeaderOnly) == 0)
        prefetchMessage();
    int got = receiveBytes(iSocketMember, pRecvBufMember, kHeaderBytes, peek ? MSG_PEEK : 0);
    if (got != static_cast<int>(kHeaderBytes)) {
        processDebug(pEventMember,
                     "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n     "
                     "   - receiveBytes returned %ld!=%ld. LastError=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<long>(got),
                     static_cast<long>(kHeaderBytes), static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }
    if (!decodeHeader(reinterpret_cast<char*>(pRecvBufMember), header))
        return 0;

    // A protocol violation closes the socket, because after a bad header the position in the
    // stream is unknown.
    auto refuse = [&]() {
        setLastError(KWS_SC_INVPROTOCOL, 0, "ss", "", sRemoteHostnameMember);
        closeSocket();
        return 0;
    };
    const bool connectMessage =
        header.messageType == KWS_PM_CONNECTION_REQ || header.messageType == KWS_PM_CONNECTION_RSP;
    // Connection messages read with kAnyVersionConnect pass whatever version they carry; any other
    // version mismatch closes the connection.
    if (!validateProtocolVersion(header.pversion) && !(connectMessage && (flags & kAnyVersionConnect) != 0)) {
        processDebug(pEventMember, "** KWSession::receiveMessageInt(...) Invalid protocol: Remote host %s, Remote Process: %s\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember);
        return refuse();
    }
    // The peer's length is checked against the message limit before any buffer is grown for it.
    if (header.netLen > ulMaxMessageSizeMember) {
        processDebug(pEventMember,
                     "** KWSession::receiveMessageInt(...) Net message [Type=0x%x] size (%lu) larger than max size "
                     "(%lu): Remote host %s, Remote process: %s\n",
                     static_cast<unsigned>(header.messageType), static_cast<unsigned long>(header.netLen),
                     static_cast<unsigned long>(ulMaxMessageSizeMember), sRemoteHostnameMember,
                     sRemoteProcessNameMember);
        return refuse();
    }
    // Recorded from every header, peeks included.
    bPeerWantsSSLMember = (header.flags & KWS_HDR_WANTS_SSL) != 0;
    // A peek reads no further than the header: the body stays in the socket and the receive
    // cipher does not move.
    if ((flags & kHeaderOnly) != 0 || peek) {
        // Only a plain peek reports type and subsystem. A header-only read leaves them untouched
        // but still counts as received, and neither path moves the counters.
        if (peek && (flags & kHeaderOnly) == 0) {
            *type = header.messageType;
            if (subsystem != nullptr)
                *subsystem = header.subsystem;
        }
        if (received != nullptr)
            *received = 1;
        return 1;
    }

    const bool padded = (header.flags & KWS_HDR_PADDED) != 0;
    // Without a padding size of its own the receiver cannot know how much follows; a block of
    // another size still prepared says the configuration changed under the connection.
    const bool paddingUnknown = ulSmallMsgPaddingSizeMember == 0 && oScratchDatabufMember.getValidLen() != 0;
    // A padded message is refused when this side cannot know or hold its padding. That happens
    // when there is no padding size of its own while the scratch block still holds data, or when a
    // size is set but no buffer can be had for it. With no size and an empty scratch block, the
    // message passes and no padding bytes are read.
    if (padded && (paddingUnknown || (ulSmallMsgPaddingSizeMember != 0 &&
                                      oScratchDatabufMember.getInternalBuffer(ulSmallMsgPaddingSizeMember) == nullptr))) {
        processDebug(pEventMember, "Failed to allocate padding buffer of size %lu. Failing",
                     static_cast<unsigned long>(ulSmallMsgPaddingSizeMember));
        return 0;
    }

    // Makes room for size body bytes; a size within the current buffer changes nothing. With
    // oversize allowed the buffer is grown, and a caller body that pointed into the old buffer is
    // pointed at the new one. Otherwise the message is refused with KWS_SC_INVDATA.
    auto grow = [&](uint32_t size) {
        if (size <= m_ulRecvDataSize)
            return 1;
        if (bAllowOversizeMember) {
            const bool wasInternal = internal;
            if (!ensureBuffer(pRecvBufMember, m_ulRecvDataSize, size))
                return 0;
            if (wasInternal) {
                data->pData = pRecvBufMember + kHeaderBytes;
                data->ulBufferSize = m_ulRecvDataSize;
            }
            return 1;
        }
        setLastError(KWS_SC_INVDATA, 0, "sslll", "", sRemoteHostnameMember, size, m_ulRecvDataSize,
                     data != nullptr ? data->ulBufferSize : 0);
        processDebug(pEventMember,
                     "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n     "
                     "   - Alloc failed iRecsize=%d m_ulRecvDataSize=%d Type=%s. .\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<int>(size),
                     static_cast<int>(m_ulRecvDataSize), KWS_PRIM_STRING(header.messageType));
        return 0;
    };
    uint32_t netLen = header.netLen;
    if (!grow(netLen))
        return 0;
    char* body = reinterpret_cast<char*>(pRecvBufMember + kHeaderBytes);
    if (netLen != 0) {
        // The whole body is read in one call; a short read fails the message.
        got = receiveBytes(iSocketMember, pRecvBufMember + kHeaderBytes, netLen, 0);
        if (got != static_cast<int>(netLen)) {
            processDebug(pEventMember,
                         "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - "
                         "RemoteProcess=%s.\n        - receiveBytes returned %ld!=%ld. Message Type=%d. "
                         "LastError=%lx.\n",
                         sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<long>(got),
                         static_cast<long>(netLen), static_cast<int>(header.messageType),
                         static_cast<unsigned long>(ulLastErrorMember));
            return 0;
        }
    }

    // Decryption comes before decompression, the reverse of sending. It clears the flag so the
    // header handed back describes the body as it now is.
    if ((header.flags & KWS_HDR_ENCRYPTED) != 0 && pRecvCipherMember != nullptr) {
        try {
            KwnCipherStream(*pRecvCipherMember, body, netLen);
        } catch (const KwException& exception) {
            processDebug(pEventMember, "%s", exception.message != nullptr ? exception.message : "");
            return 0;
        }
        header.flags &= ~KWS_HDR_ENCRYPTED;
    }

    bool paddingRead = false;
    if ((header.flags & KWS_HDR_COMPRESSED) != 0) {
        KWSession_DEBUG("Need to uncompress the message sizeToRecv=%d.\n", static_cast<int>(netLen));
        // A compressed body must be at least long enough to hold the prefix carrying the original
        // length.
        if (netLen < KWN_COMPRESSED_PREFIX) {
            processDebug(pEventMember, "** KWSession::receiveMessageInt(...): UnCompression Failed with Error Code %d",
                         Z_DATA_ERROR);
            return 0;
        }
        const uint32_t original = KwnCompressedOriginalLength(body);
        KWSession_DEBUG("uncompress orig=%d compress=%d\n", static_cast<int>(original),
                        static_cast<int>(netLen - KWN_COMPRESSED_PREFIX));
        // The packed bytes are moved out because decompression writes into the same receive
        // buffer, which grow may also replace.
        std::unique_ptr<char[]> packed(new (std::nothrow) char[netLen]);
        if (!packed) {
            processDebug(pEventMember, "** KWSession::receiveMessageInt(...): Failed to allocate memory for %d bytes",
                         static_cast<int>(netLen));
            KWSession_DEBUG("Failed to malloc size=%d\n", static_cast<int>(netLen));
            return 0;
        }
        memcpy(packed.get(), body + KWN_COMPRESSED_PREFIX, netLen - KWN_COMPRESSED_PREFIX);
        // Padding is drained before the checks below, so a failed size check or decompression
        // happens after the whole frame has been read.
        if (padded) {
            if (!receivePadding(header.messageType))
                return 0;
            paddingRead = true;
        }
        // The announced length comes from the peer: it is held to the limit of a whole message
        // before anything is allocated for it.
        if (original > ulMaxMessageSizeMember) {
            processDebug(pEventMember,
                         "** KWSession::receiveMessageInt(...) Net message [Type=0x%x] size (%lu) larger than max "
                         "size (%lu): Remote host %s, Remote process: %s\n",
                         static_cast<unsigned>(header.messageType), static_cast<unsigned long>(original),
                         static_cast<unsigned long>(ulMaxMessageSizeMember), sRemoteHostnameMember,
                         sRemoteProcessNameMember);
            return refuse();
        }
        if (!grow(original))
            return 0;
        // body is fetched again because grow may have moved the receive buffer.
        body = reinterpret_cast<char*>(pRecvBufMember + kHeaderBytes);
        unsigned long produced = 0;
        // The result must fill exactly the announced length; e.g. an announced 8000 that
        // decompresses to 7990 fails the message.
        const int zrc = KwnUncompressBody(packed.get(), netLen - KWN_COMPRESSED_PREFIX, body, original, &produced);
        if (zrc != Z_OK) {
            processDebug(pEventMember, "** KWSession::receiveMessageInt(...): UnCompression Failed with Error Code %d",
                         zrc);
            KWSession_DEBUG("uncompress failed... error=%d\n", zrc);
            return 0;
        }
        if (produced != original) {
            processDebug(pEventMember,
                         "** KWSession::receiveMessageInt(...): UnCompression buffer size is different than original "
                         "size (Orig size %u != Uncompress size %lu",
                         static_cast<unsigned>(original), produced);
            KWSession_DEBUG("uncompress error... uncompSize=%d originalSize=%d\n", static_cast<int>(produced),
                            static_cast<int>(original));
            return 0;
        }
        // The header handed back now describes the plain body, with netLen set to the original
        // length.
        header.flags &= ~KWS_HDR_COMPRESSED;
        header.netLen = original;
        netLen = original;
        KWSession_DEBUG("DIAG - uncompress flags=%d netLen=%d\n", static_cast<int>(header.flags),
                        static_cast<int>(netLen));
    }
    if (padded && !paddingRead) {
        if (!receivePadding(header.messageType))
            return 0;
        // paddingRead stays false when no padding size is set, since nothing was read.
        paddingRead = ulSmallMsgPaddingSizeMember != 0;
    }

    const uint32_t receivedType = header.messageType;
    // A type other than the expected one fails the receive after the whole frame was read. *type
    // names what came, and no acknowledgement is sent.
    if (expected != 0 && expected != receivedType) {
        processDebug(pEventMember,
                     "** KWSession::receiveMessageInt(...) Unexpected message type:\n        - RemoteHost=%s.\n        "
                     "- RemoteProcess=%s.\n Received messageType=%d %s, Expected messageType=%d %s\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<int>(receivedType),
                     KWS_PRIM_STRING(receivedType), static_cast<int>(expected), KWS_PRIM_STRING(expected));
        setLastError(KWS_SC_UNEXPMSGTYPE, 0, "sslsls", "", sRemoteHostnameMember, receivedType,
                     KWS_PRIM_STRING(receivedType), expected, KWS_PRIM_STRING(expected));
        *type = receivedType;
        return 0;
    }
    eDataFormatMember = (header.flags & KWS_HDR_TYPED) != 0 ? KWS_DATAFORMAT_TYPED : KWS_DATAFORMAT_XDR;
    *type = receivedType;
    if (subsystem != nullptr)
        *subsystem = header.subsystem;
    KWSession_DEBUG("<= %s (from %s) iBytesRecv=%d\n", KWS_PRIM_STRING(receivedType), sRemoteHostnameMember, got);

    bool decoded = false;
    // Nothing is stored for a body-less message unless padding was read.
    if (data != nullptr && (netLen != 0 || paddingRead)) {
        auto tooLarge = [&]() {
            setLastError(KWS_SC_INVDATA, 0, "sslll", "", sRemoteHostnameMember, netLen, m_ulRecvDataSize,
                         data->ulBufferSize);
            return 0;
        };
        // A body copied into the caller's own buffer is the peer's bytes as written: right for
        // file data and other bodies no codec knows, but the caller of a type with a structure
        // codec reads that structure and frees its pointers. Such a body, raw or typed, is
        // refused whole, after all its bytes were read, so the stream stays in step and the
        // caller's buffer holds nothing of it.
        auto undecoded = [&](const char* kind) {
            processDebug(pEventMember,
                         "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - "
                         "RemoteProcess=%s.\n        - Message %s came as a %s body of %d bytes; its body is a "
                         "structure the receiver decodes.\n",
                         sRemoteHostnameMember, sRemoteProcessNameMember, KWS_PRIM_STRING(receivedType), kind,
                         static_cast<int>(netLen));
            setLastError(KWS_SC_XDRERRORDATA, 0, "ssls", "", sRemoteHostnameMember, receivedType,
                         KWS_PRIM_STRING(receivedType));
            return 0;
        };
        // An in-place body is handed over as its wire bytes, without XDR decoding or the structure
        // check below.
        if (internal) {
            data->ulDataLength = netLen;
        } else if (eDataFormatMember == KWS_DATAFORMAT_XDR && (header.flags & KWS_HDR_RAW) != 0) {
            if (structureSize(receivedType) != 0)
                return undecoded("raw");
            if (netLen > data->ulBufferSize) {
                processDebug(pEventMember,
                             "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - "
                             "RemoteProcess=%s.\n dataLen=%d recvDataLen=%d maxlen=%d.\n",
                             sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<int>(data->ulDataLength),
                             static_cast<int>(netLen), static_cast<int>(data->ulBufferSize));
                return tooLarge();
            }
            memcpy(data->pData, body, netLen);
            data->ulDataLength = netLen;
        } else if (eDataFormatMember == KWS_DATAFORMAT_XDR) {
            // The caller's whole buffer is zeroed and offered to the decoder, which reports the
            // decoded host length back; a result larger than the buffer is refused.
            uint32_t hostLength = data->ulBufferSize;
            memset(data->pData, 0, data->ulBufferSize);
            uint32_t wireLength = netLen;
            if (!convertXdr(KWS_XDR_DECODE, receivedType, body, static_cast<char*>(data->pData), &wireLength,
                            &hostLength)) {
                processDebug(pEventMember,
                             "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - "
                             "RemoteProcess=%s.\n        - convertXdr (KWS_XDR_DECODE) failed. Error=%lx.\n",
                             sRemoteHostnameMember, sRemoteProcessNameMember,
                             static_cast<unsigned long>(ulLastErrorMember));
                return 0;
            }
            if (hostLength > data->ulBufferSize) {
                processDebug(pEventMember,
                             "** KWSession::receiveMessageInt(...):\n        - RemoteHost=%s.\n        - "
                             "RemoteProcess=%s.\n dataLen=%d m_ulRecvDataSize=%d maxlen=%d.\n",
                             sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<int>(hostLength),
                             static_cast<int>(m_ulRecvDataSize), static_cast<int>(data->ulBufferSize));
                return tooLarge();
            }
            data->ulDataLength = hostLength;
            decoded = true;
        } else if (netLen <= data->ulBufferSize) {
            // A typed abort notice arrives without its status, as when it does not fit: the
            // caller still learns that the peer ended the session.
            const bool notice = receivedType == KWS_PM_PABORT_REQ;
            // Other typed bodies are copied as they came, unless their type has a structure codec.
            if (!notice && structureSize(receivedType) != 0)
                return undecoded("typed");
            if (!notice)
                memcpy(data->pData, body, netLen);
            data->ulDataLength = notice ? 0 : netLen;
        } else if (receivedType == KWS_PM_DISCONNECT_REQ || receivedType == KWS_PM_PABORT_REQ) {
            data->ulDataLength = 0;
        } else {
            return tooLarge();
        }
    }

    // When the sender asked for it, an empty SEND_MSG_RSP goes back uncounted; if it cannot be
    // sent, the whole receive fails.
    if ((header.flags & KWS_HDR_ACK_REQUESTED) != 0 &&
        !sendMessageInt(KWS_PM_SEND_MSG_RSP, kSessionSubsystem, kUncounted, nullptr)) {
        // The caller takes a failed receive for no message and releases nothing: what the decode
        // allocated into its structure goes here, and the structure is left empty.
        if (decoded) {
            (void)freeReceivedMessage(receivedType, data);
            memset(data->pData, 0, data->ulDataLength);
            data->ulDataLength = 0;
        }
        return 0;
    }
    // Peeks and kUncounted receives leave the received counter and last-receive time alone.
    if ((flags & (kPeek | kUncounted)) == 0) {
        ++ulMessagesReceivedMember;
        tLastReceiveMember = static_cast<time_t>(KwnNow());
    }
    if (received != nullptr)
        *received = 1;
    return 1;
}

// Advances a partly arrived message without blocking. It reads only what FIONREAD, plus any
// prefetched bytes, says is there and appends it to the staging buffer. It moves through the
// header stage, a compressed-length prefix stage for compressed messages, and the
// body-plus-padding stage. Bytes are only staged, not decrypted or decompressed. Returns 1 with
// *complete false while more is needed, 1 with *complete true once the body stage is full, and 0
// on a socket, allocation or header error.
int KWSessionDeprecated::receiveMessageNoBlock(CMsgStagingBuf* staging, bool* complete)
{
    *complete = false;
    int readable = 0;
    if (ioctl(iSocketMember.GetDescriptor(), FIONREAD, &readable) != 0)
        return 0;
    // Bytes read ahead count as arrived: they come before the socket's.
    if (iSocketMember.GetDescriptor() == m_prefetchFd)
        readable += static_cast<int>(prefetchedBytes());
    // Nothing readable leaves the staging state untouched.
    if (readable == 0)
        return 1;
    for (;;) {
        // Each stage reads at most what is readable and what it still wants. A stage left short
        // returns on the next pass and is resumed by a later call.
        if (staging->iStageReceived < staging->iStageWanted) {
            if (readable <= 0)
                return 1;
            const int wanted = staging->iStageWanted - staging->iStageReceived;
            const int n = readable < wanted ? readable : wanted;
            // The new staged length is checked in 64 bits against the 32-bit buffer size before
            // growing.
            const uint64_t needed = static_cast<uint64_t>(staging->iAvailable) + static_cast<uint64_t>(n);
            if (needed > UINT32_MAX || !staging->oBuffer.grow(static_cast<uint32_t>(needed)))
                return 0;
            if (receiveBytes(iSocketMember, staging->oBuffer.data + staging->iAvailable, static_cast<uint32_t>(n), 0) !=
                n)
                return 0;
            staging->iAvailable += n;
            staging->oBuffer.validLength = static_cast<uint32_t>(staging->iAvailable);
            staging->iStageReceived += n;
            readable -= n;
            if (staging->iStageReceived < staging->iStageWanted)
                continue;
        }
        // A full stage resets its count and decides which stage comes next.
        staging->iStageReceived = 0;
        const int padding = static_cast<int>(ulSmallMsgPaddingSizeMember);
        switch (staging->eStage) {
        case CMsgStagingBuf::STAGE_HEADER: {
            // The header is decoded from the start of the staging buffer, and fewer than
            // kHeaderBytes staged bytes fail the call. A fresh staging buffer therefore has to be
            // in this stage wanting kHeaderBytes.
            if (staging->iAvailable < static_cast<int>(kHeaderBytes) ||
                !decodeHeader(reinterpret_cast<char*>(staging->oBuffer.data), staging->tHeader))
                return 0;
            const kwsHostProtocolHeader& header = staging->tHeader;
            if (header.netLen > ulMaxMessageSizeMember)
                return 0;
            // The padding length comes from this side's configured size, as in receivePadding.
            const int extra = (header.flags & KWS_HDR_PADDED) != 0 ? padding : 0;
            if ((header.flags & KWS_HDR_COMPRESSED) != 0) {
                if (header.netLen < KWN_COMPRESSED_PREFIX)
                    return 0;
                staging->eStage = CMsgStagingBuf::STAGE_COMPRESSED_LENGTH;
                staging->iStageWanted = static_cast<int>(KWN_COMPRESSED_PREFIX);
            } else {
                staging->eStage = CMsgStagingBuf::STAGE_BODY;
                staging->ulExpectedLen = header.netLen;
                // E.g. a 500-byte body with 64 bytes of padding configured makes the body stage
                // want 564 bytes, while ulExpectedLen stays 500. An empty body with no padding
                // wants 0 bytes and completes on the next pass without reading.
                staging->iStageWanted = static_cast<int>(header.netLen) + extra;
            }
            break;
        }
        case CMsgStagingBuf::STAGE_COMPRESSED_LENGTH: {
            const int extra = (staging->tHeader.flags & KWS_HDR_PADDED) != 0 ? padding : 0;
            // The original length is read from the prefix just staged, at the end of the buffer.
            // The body stage then wants the rest of the packed body plus padding; e.g. a netLen of
            // 300 wants 300 minus KWN_COMPRESSED_PREFIX, plus any padding.
            staging->ulExpectedLen = KwnCompressedOriginalLength(
                reinterpret_cast<const char*>(staging->oBuffer.data + staging->iAvailable - KWN_COMPRESSED_PREFIX));
            staging->eStage = CMsgStagingBuf::STAGE_BODY;
            staging->iStageWanted = static_cast<int>(staging->tHeader.netLen - KWN_COMPRESSED_PREFIX) + extra;
            break;
        }
        // A full body stage means the message is complete.
        default:
            *complete = true;
            return 1;
        }
    }
}

// Receiving one XDR message: per-type timing, the wait for data in slices of the idle call
// time-out, the header and its checks, the body, deciphering, decompression, the padding, the
// expected type, the decode through the family router, the acknowledgement, the trace and the
// admission rules; and the same steps on bytes an asynchronous driver has already read.
#include <zlib.h>

#include <chrono>
#include <cstring>

#include "crypto/KwcBlockCipher.h"
#include "foundation/FXErrorUtil.h"
#include "session/CAvgCounterWrapper.h"
#include "session/CSessionConnectionExtras.h"
#include "session/KwNetwork.h"
#include "session/KwnBodyCodec.h"
#include "session/KwnClock.h"
#include "session/KwnConnectionStats.h"
#include "session/KwnSchedulePoints.h"
#include "session/KwnFamilyRouter.h"
#include "xdrgen/KwSession.h"

namespace {

constexpr int kHeaderBytes = 24;
// Receive hints: the header read, the last read of a message, a peek.
constexpr int kHintHeader = 0x2000;
constexpr int kHintLastPart = 0x40000;
constexpr int kHintPeek = 0x2;
constexpr int kPeekFlag = 0x1;
constexpr int kPeekAttempts = 120;
constexpr int kPeekSleepMs = 1000;
constexpr int kDecodeAttempts = 3;
constexpr int kAbortTimeout = 300;
// The rest of a message a receive gave up on is read and dropped in pieces of this size.
constexpr size_t kDropChunk = 8192;

// A receive that decoded a body and then fails (its type refused, the acknowledgement not sent)
// gives back what the decode allocated: callers release only what a receive delivered. The
// structure is left empty, so that a caller that releases it anyway walks nothing.
void ReleaseUndelivered(CKwNetwork& session, uint32_t type, kwsDatabuf_v2* body)
{
    (void)session.FreeReceivedMessage(type, body);
    if (body->getDataBuffer() != nullptr)
        std::memset(body->getDataBuffer(), 0, body->getValidLen());
    body->setValidLen(0);
}

}  // namespace

// ---- The public receive

CJyError CKwNetwork::ReceiveXDRMessage(unsigned long* type, kwsDatabuf_v2* body, kwsHostProtocolHeader* header,
                                       int flags, int timeout, bool& abort)
{
    const int interval = m_nLogXDRMsgsInterval.load();
    if (interval < 1)
        return ReceiveXDRMessageInternal(type, body, header, flags, timeout, abort);
    // Every receive counts under the type it expected, so all receives of any type share type 0.
    CAvgCounterWrapper timing(CAvgCounterWrapper::RECEIVE, type != nullptr ? static_cast<uint32_t>(*type) : 0,
                              interval);
    CJyError result = ReceiveXDRMessageInternal(type, body, header, flags, timeout, abort);
    timing.Done();
    return result;
}

CJyError CKwNetwork::ReceiveXDRMessageInternal(unsigned long* type, kwsDatabuf_v2* body,
                                               kwsHostProtocolHeader* header, int flags, int timeout, bool& abort)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Receiving Messages with Flags:[{1}] Timeout:[{2}]", CJyString(flags),
                                           CJyString(timeout))
                             .c_str());
    abort = false;
    // Before the connection lock, a close of another thread may be changing the state: this look
    // only refuses early, and the one under the lock below decides.
    const int state = m_state;
    if (state != AUTHENTICATING && state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d] for data transfer", state);
    if (type == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments, ulMesssageType=%s", "Invalid");
    if (body == nullptr && (flags & kPeekFlag) == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments, body=%s", "Invalid");

    CJyError error = CheckIfDataAvailable(type, flags, timeout, abort);
    if (error.IsError())
        return error.Push(FXLOC);

    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d] for data transfer", m_state.load());

    error = ReceiveXDRMessagePrivate(type, body, header, flags, timeout, abort);
    if (error.IsError())
        return error.Push(FXLOC);

    if (captureStats.load() && m_stats != nullptr)
        m_stats->AddNewMessage(DATA_FORMAT_XDR, *type, nullptr, KWN_OP_RECEIVE);
    return CJyError();
}

// ---- Waiting for data

CJyError CKwNetwork::CheckIfDataAvailable(unsigned long* type, int flags, int timeout, bool& abort)
{
    const int slice = static_cast<int>(m_idleCallTimeOut);
    int remaining = timeout == -1 ? slice : timeout;
    int bytesWaiting = 0;
    int peekAttempts = 0;
    for (;;) {
        const int wait = slice < remaining ? slice : remaining;
        CJyError error = CheckDataWaiting(&bytesWaiting, wait, abort, true);
        if (!error.IsError()) {
            if ((flags & kPeekFlag) == 0 || bytesWaiting > kHeaderBytes - 1)
                return CJyError();
            // A peek needs the whole header in the socket at once.
            KwnSleepMs(kPeekSleepMs);
            if (++peekAttempts >= kPeekAttempts)
                return FXErrorUtil::ErrorWin32(
                    FXLOC, 774, "Error waiting for full header during peek. Received %d bytes, connection string %s",
                    bytesWaiting, GetConnectionStr().c_str());
            continue;
        }
        if (abort) {
            if (timeout != -1) {
                remaining -= slice;
                if (remaining > 0) {
                    if (m_debugLevel >= 1)
                        m_debug.DebugLvl(
                            __FUNCTION__, 1, "%s",
                            CJyString::Format("Thread is waiting for data on a socket. Waited for {1} sec(s). "
                                              "Requested wait time = {2} sec(s). Remaining wait time = {3} sec(s). "
                                              "Connection details: {4}",
                                              CJyString(wait), CJyString(timeout), CJyString(remaining),
                                              CJyString(GetConnectionStr().c_str()))
                                .c_str());
                    continue;
                }
            } else if (slice > 0) {
                if (m_debugLevel >= 1)
                    m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                                     CJyString::Format("Thread is waiting for data on a socket. Waited for {1} "
                                                       "sec(s). Requested wait time = no time out. Connection "
                                                       "details : {2}",
                                                       CJyString(wait), CJyString(GetConnectionStr().c_str()))
                                         .c_str());
                continue;
            }
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "CheckDataWaiting is failed");
        *type = 0;
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());
    }
}

CJyError CKwNetwork::CheckDataWaiting(int* bytesWaiting, int timeout, bool& timedOut, bool forReceive)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("CheckDataWaiting with a timeout of {1}", CJyString(timeout)).c_str());
    timedOut = false;
    if (bytesWaiting == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "ulpBytesWaitingArg is NULL");
    // Held while waiting: a disconnect, abort or reset of another thread cannot delete the
    // back-end under this one.
    KwCriticalSectionHold backend(m_backendLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_backend == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Connection is not valid for data transfer. State:[%d]",
                                       m_state.load());
    // The wait of this session's own receive may take what it finds for that receive, with the
    // receive's grant; any other wait only looks.
    CJyError error = forReceive && m_state != LISTENING
                         ? KwnCheckDataWaiting(*m_backend, MayReadAhead(), bytesWaiting, timeout, timedOut)
                         : m_backend->CheckDataWaiting(m_state == LISTENING, bytesWaiting, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "CheckDataWaiting done");
    return CJyError();
}

// ---- Reading one message

bool CKwNetwork::MayReadAhead() const
{
    return m_state == ATTACHED && m_ioContext == nullptr;
}

CJyError CKwNetwork::LoseStep(CJyError error, const char* reason)
{
    if (m_backend == nullptr)
        return error;
    KwnMarkOutOfStep(*m_backend, reason);
    // A back-end with the fixed slots only frames its messages itself: it is not out of step.
    if (KwnConnectionExtras(m_backend) == nullptr)
        return error;
    return error.Push(FXLOC, "The connection is out of step: %s", reason);
}

CJyError CKwNetwork::DropRestOfMessage(CJyError error, const kwsHostProtocolHeader& header, uint32_t bodyBytes,
                                       bool ahead, int timeout)
{
    // A back-end with the fixed slots only frames the messages itself and is read in the pieces
    // it knows (header, last part): nothing is read past the give-up there.
    CSessionConnectionExtras* extras = KwnConnectionExtras(m_backend);
    if (extras == nullptr)
        return error;
    const uint32_t padding = (header.flags & KWS_HDR_PADDED) != 0 ? m_paddingSize : 0;
    KwcBlockCipher* cipher = (header.flags & KWS_HDR_ENCRYPTED) != 0 ? m_recvCipher : nullptr;
    uint64_t left = static_cast<uint64_t>(bodyBytes) + padding;
    uint32_t bodyLeft = bodyBytes;
    // The whole rest by one deadline, the receive's time-out counted from the give-up: a peer
    // that trickles it cannot hold the receive a time-out per piece.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 0);
    char chunk[kDropChunk];
    while (left > 0) {
        int64_t ms = -1;
        if (timeout > 0) {
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (ms <= 0) {
                extras->MarkOutOfStep("a receive ran out of time dropping the rest of a message it refused");
                return error.Push(FXLOC,
                                  "The rest of the message (%llu bytes) did not come within the receive's time-out "
                                  "of %d s: the connection is out of step",
                                  static_cast<unsigned long long>(left), timeout);
            }
        }
        const int length = left < sizeof chunk ? static_cast<int>(left) : static_cast<int>(sizeof chunk);
        KwnSchedule(KwnSchedulePoint::DropPiece);
        bool timedOut = false;
        int received = 0;
        const int hint = left == static_cast<uint64_t>(length) ? kHintLastPart : 0;
        CJyError failed = extras->ReceiveWithin(chunk, length, hint, ms, ahead, timedOut, &received);
        if (!failed.IsError() && received != length) {
            extras->MarkOutOfStep("a receive got fewer bytes of a message than it dropped");
            failed = FXErrorUtil::ErrorWin32(FXLOC, 774, "%d of %d bytes came", received, length);
        }
        // A receive that fails here has taken the header: the back-end has left the connection
        // out of step.
        if (failed.IsError()) {
            return error.Push(FXLOC, "The rest of the message (%llu bytes) could not be read and dropped: %s",
                              static_cast<unsigned long long>(left), failed.AsString().c_str());
        }
        const uint32_t enciphered = bodyLeft < static_cast<uint32_t>(length) ? bodyLeft : static_cast<uint32_t>(length);
        if (cipher != nullptr && enciphered != 0) {
            try {
                KwnCipherStream(*cipher, chunk, enciphered);
            } catch (const KwException& exception) {
                // The key stream stopped somewhere inside this piece: no later body can be
                // deciphered where the sender's stream is.
                extras->MarkOutOfStep("a receive could not decipher the rest of a message it refused");
                return error.Push(FXLOC,
                                  "The rest of the message could not be deciphered (%s): the connection is out of "
                                  "step",
                                  exception.message != nullptr ? exception.message : "");
            }
        }
        bodyLeft -= enciphered;
        left -= static_cast<uint64_t>(length);
    }
    return error;
}

CJyError CKwNetwork::TooLargeToReceive(const kwsHostProtocolHeader& header)
{
    return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                   "Net message [Type=%lu] size (%d) larger than max size (%u). Connection string: %s",
                                   static_cast<unsigned long>(header.messageType), static_cast<int>(header.netLen),
                                   m_maxMessageSize, GetConnectionStr().c_str());
}

// The type that arrived, when the caller expected none or that one (then written to *type);
// otherwise the lent data block goes back and the mismatch is the error.
CJyError CKwNetwork::TakeReceivedType(unsigned long* type, uint32_t receivedType, bool borrowed)
{
    if (*type != 0 && *type != receivedType) {
        LetGoDataBlock(borrowed);
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "Unexpected message from RemoteHost=%s, RemoteProcess=%s, Received Msg=%lu:%s, "
                                       "Expected=%lu:%s. Connection string: %s",
                                       m_remoteHostName.c_str(), m_remoteProcessName.c_str(),
                                       static_cast<unsigned long>(receivedType), KWN_PRIM_STRING(receivedType), *type,
                                       KWN_PRIM_STRING(static_cast<uint32_t>(*type)), GetConnectionStr().c_str());
    }
    *type = receivedType;
    return CJyError();
}

// A raw body is the peer's bytes as written. Peers send file data that way, for which no codec
// exists; the body of a type with a structure codec is read by its receiver as that structure,
// pointers included, and released field by field, so a raw one would hand the peer's bytes to
// both. It is refused after the whole message was read, which keeps the connection in step.
CJyError CKwNetwork::RefuseRawStructure(const kwsHostProtocolHeader& header, int flags, kwsDatabuf_v2* body,
                                        bool borrowed)
{
    if ((header.flags & KWS_HDR_RAW) == 0 || (flags & KWS_RECV_RAW_BODY) != 0 ||
        KwnFamilyStructureSize(header.messageType) == 0)
        return CJyError();
    kwnTransportPart& data = m_backendTransport.data;
    if (data.block != nullptr && data.block == body->getDataBuffer())
        std::memset(data.block, 0, data.validLength);
    LetGoDataBlock(borrowed);
    const uint32_t type = header.messageType;
    return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                   "Message %lu:%s came as a raw body of %u bytes; its body is a structure the "
                                   "receiver decodes. Connection string: %s",
                                   static_cast<unsigned long>(type), KWN_PRIM_STRING(type), header.netLen,
                                   GetConnectionStr().c_str());
}

CJyError CKwNetwork::ReceiveXDRMessagePrivate(unsigned long* type, kwsDatabuf_v2* body,
                                              kwsHostProtocolHeader* header, int flags, int timeout, bool& abort)
{
    if (header != nullptr)
        *header = kwsHostProtocolHeader{};
    if (m_serverReceiving)
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "Network server is already receiving data from client (%s). Make sure network "
                                       "session is acquired before receiving data.",
                                       GetConnectionStr().c_str());

    CJyError error = AllocateNetworkProtocolStruct(0, KWN_OP_RECEIVE);
    if (error.IsError())
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());

    const bool peek = (flags & kPeekFlag) != 0;
    const bool ahead = MayReadAhead();
    const int bodyTimeout = m_PayLoadTimeOut.load() > 1 ? static_cast<int>(m_PayLoadTimeOut.load()) : timeout;
    int received = 0;
    error = KwnReceiveBytes(*m_backend, ahead, m_backendTransport.header.block, kHeaderBytes,
                            kHintHeader | (peek ? kHintPeek : 0), timeout, abort, &received);
    if (error.IsError())
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());

    // From here on a receive that is no peek has taken a header: a failure before the message's
    // last byte leaves the rest of it read and dropped, or the connection out of step, so that
    // no byte of it is ever read as the next message.
    if (!peek)
        KwnSchedule(KwnSchedulePoint::HeaderDelivered);
    kwsHostProtocolHeader local{};
    error = XDRUnSerialize_Hdr(m_backendTransport.header.block, local);
    if (error.IsError()) {
        error.Push(FXLOC, "%s", GetConnectionStr().c_str());
        return peek ? error : LoseStep(error, "a receive could not read a message's header");
    }

    const bool connectionExchange =
        (local.messageType == KWS_PM_CONNECTION_REQ || local.messageType == KWS_PM_CONNECTION_RSP) &&
        m_state == AUTHENTICATING;
    if (!KwnIsKnownProtocolVersion(local.pversion) && !connectionExchange) {
        CJyError bad = FXErrorUtil::ErrorWin32(FXLOC, 774,
                                               "Bad version (%lu) in a non-connection msg with flags %d. Connection string %s",
                                               static_cast<unsigned long>(local.pversion), flags & ~KWS_RECV_RAW_BODY,
                                               GetConnectionStr().c_str());
        if (peek)
            return bad;
        // The frame is whole, only of a version this side does not speak: within the maximum its
        // rest is dropped, so that the next message (an abort notice, say) can still be read.
        if (local.netLen > m_maxMessageSize)
            return LoseStep(bad, "a receive refused a message's header for its version");
        return DropRestOfMessage(bad, local, local.netLen, ahead, bodyTimeout);
    }

    m_peerWantsSSL = (local.flags & KWS_HDR_WANTS_SSL) != 0;

    if (peek) {
        if (header != nullptr)
            *header = local;
        return CJyError();
    }

    uint32_t netLen = local.netLen;
    if (netLen > m_maxMessageSize)
        return LoseStep(TooLargeToReceive(local),
                        "a receive refused a message larger than the session's maximum after its header");

    // The data block: straight into the body buffer's own block for a raw body that needs no
    // reworking, else lent by the back-end.
    bool borrowed = false;
    const bool raw = (local.flags & KWS_HDR_RAW) != 0;
    if (raw && (local.flags & (KWS_HDR_COMPRESSED | KWS_HDR_SCRAMBLED)) == 0) {
        if (!body->isMangedBuffer() && body->getValidLen() < netLen) {
            LetGoDataBlock(false);
            return DropRestOfMessage(FXErrorUtil::ErrorWin32(FXLOC, 122,
                                                             "Not enough space to copy. Supplied: %lu, Required: %d",
                                                             static_cast<unsigned long>(body->getValidLen()),
                                                             static_cast<int>(netLen)),
                                     local, netLen, ahead, bodyTimeout);
        }
        char* own = body->getInternalBuffer(netLen);
        if (own == nullptr && netLen != 0) {
            LetGoDataBlock(false);
            return DropRestOfMessage(FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %d bytes",
                                                             static_cast<int>(netLen)),
                                     local, netLen, ahead, bodyTimeout);
        }
        if (own != nullptr)
            std::memset(own, 0, netLen);
        BorrowDataBlock(own, netLen);
        borrowed = true;
    } else {
        error = AllocateNetworkProtocolStruct(netLen, KWN_OP_RECEIVE);
        if (error.IsError())
            return DropRestOfMessage(error.Push(FXLOC, "%s", GetConnectionStr().c_str()), local, netLen, ahead,
                                     bodyTimeout);
    }

    // A give-up once the body is in: the data block goes back and only the padding is left to drop.
    const auto GiveUpAfterBody = [&](CJyError failed) {
        LetGoDataBlock(borrowed);
        return DropRestOfMessage(failed, local, 0, ahead, timeout);
    };

    // The padding a receiver of padding size 0 reads is none: the body is then the last part.
    const bool padded = (local.flags & KWS_HDR_PADDED) != 0;
    const bool paddingFollows = padded && m_paddingSize != 0;
    received = 0;
    error = KwnReceiveBytes(*m_backend, ahead, netLen != 0 ? m_backendTransport.data.block : nullptr,
                            static_cast<int>(netLen), paddingFollows ? 0 : kHintLastPart, bodyTimeout, abort,
                            &received);
    if (error.IsError()) {
        LetGoDataBlock(borrowed);
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());
    }
    if (static_cast<uint32_t>(received) != netLen) {
        LetGoDataBlock(borrowed);
        return LoseStep(FXErrorUtil::ErrorWin32(FXLOC, 774,
                                                "ReceiveBytes (UncompData) timed out. Timeout=%d. Connection string: %s",
                                                timeout, GetConnectionStr().c_str()),
                        "a receive got fewer bytes of a body than its header announced");
    }

    if ((local.flags & KWS_HDR_ENCRYPTED) != 0 && m_recvCipher != nullptr) {
        try {
            KwnCipherStream(*m_recvCipher, m_backendTransport.data.block, netLen);
        } catch (const KwException& exception) {
            // The key stream stopped somewhere inside the body: the next enciphered body would be
            // deciphered from the wrong place into bytes the peer never sent.
            LetGoDataBlock(borrowed);
            return LoseStep(FXErrorUtil::ErrorInt(FXLOC, 1, "%s(): %s",
                                                  exception.func_name != nullptr ? exception.func_name : "",
                                                  exception.message != nullptr ? exception.message : ""),
                            "a receive could not decipher a message's body");
        }
        local.flags &= ~KWS_HDR_ENCRYPTED;
    }

    if (netLen != 0 && (local.flags & KWS_HDR_COMPRESSED) != 0) {
        abort = false;
        // The length word itself must have arrived before it is read.
        if (netLen < 4) {
            return GiveUpAfterBody(FXErrorUtil::ErrorWin32(FXLOC, 13,
                                                           "Invalid message to decompress. Size required (4 "
                                                           "bytes), Received (%lu)",
                                                           static_cast<unsigned long>(netLen)));
        }
        const uint32_t original = KwnCompressedOriginalLength(m_backendTransport.data.block);
        kwnTransportPart& inflated = m_sessionTransport.header;
        // The length comes from the peer: nothing larger than a message may be is allocated for it.
        if (original == 0 || original > m_maxMessageSize || !inflated.reserve(original)) {
            return GiveUpAfterBody(FXErrorUtil::ErrorWin32(FXLOC, 14,
                                                           "Error allocating temporary buffer of size %d bytes. "
                                                           "Connection string: %s",
                                                           static_cast<int>(original), GetConnectionStr().c_str()));
        }
        unsigned long outLength = 0;
        const int zrc = KwnUncompressBody(m_backendTransport.data.block + 4, netLen - 4, inflated.block, original,
                                          &outLength);
        if (zrc != Z_OK) {
            return GiveUpAfterBody(FXErrorUtil::ErrorWin32(FXLOC, 774,
                                                           "Uncompressing failed : %d. Connection string: %s", zrc,
                                                           GetConnectionStr().c_str()));
        }
        if (outLength != original) {
            return GiveUpAfterBody(FXErrorUtil::ErrorWin32(FXLOC, 774,
                                                           "Mismatch between uncompressed size (%lu) and original "
                                                           "size (%u). Connection string: %s",
                                                           static_cast<unsigned long>(outLength), original,
                                                           GetConnectionStr().c_str()));
        }
        local.flags &= ~KWS_HDR_COMPRESSED;
        local.netLen = original;
        netLen = original;
        BorrowDataBlock(inflated.block, original);
        borrowed = true;
    }

    if (padded) {
        const uint32_t padding = m_paddingSize;
        if (padding != 0) {
            kwnTransportPart& block = m_sessionTransport.data;
            if (!block.reserve(padding)) {
                return GiveUpAfterBody(FXErrorUtil::ErrorWin32(FXLOC, 14,
                                                               "Failed to allocate padding buffer of size %u. "
                                                               "Connection string: %s",
                                                               padding, GetConnectionStr().c_str()));
            }
            received = 0;
            error = KwnReceiveBytes(*m_backend, ahead, block.block, static_cast<int>(padding), kHintLastPart, timeout,
                                    abort, &received);
            if (error.IsError()) {
                LetGoDataBlock(borrowed);
                return error.Push(FXLOC, "%s", GetConnectionStr().c_str());
            }
            if (static_cast<uint32_t>(received) != padding) {
                LetGoDataBlock(borrowed);
                return LoseStep(FXErrorUtil::ErrorWin32(FXLOC, 774,
                                                        "ReceiveBytes (padding) returned short bytes. Reqd=%u, Recd=%d. "
                                                        "Connection string: %s",
                                                        padding, received, GetConnectionStr().c_str()),
                                "a receive got fewer bytes of a message's padding than it needs");
            }
        }
    }

    {{
        CJyError refused = RefuseRawStructure(local, flags, body, borrowed);
        if (refused.IsError())
            return refused.Push(FXLOC);
    }}
    const uint32_t receivedType = local.messageType;
    {{
        CJyError unexpected = TakeReceivedType(type, receivedType, borrowed);
        if (unexpected.IsError())
            return unexpected.Push(FXLOC);
    }}

    const bool typed = (local.flags & KWS_HDR_TYPED) != 0;
    if (raw) {
        char* block = m_backendTransport.data.block;
        if (netLen != 0 && block != body->getDataBuffer()) {
            char* target = nullptr;
            if (!body->isMangedBuffer()) {
                if (body->getValidLen() < netLen) {
                    LetGoDataBlock(borrowed);
                    return FXErrorUtil::ErrorWin32(FXLOC, 122, "Not enough space to copy. Supplied: %lu, Required: %d",
                                                   static_cast<unsigned long>(body->getValidLen()),
                                                   static_cast<int>(netLen));
                }
                target = body->getDataBuffer();
            } else {
                target = body->getInternalBuffer(netLen);
                if (target == nullptr) {
                    LetGoDataBlock(borrowed);
                    return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %d bytes",
                                                   static_cast<int>(netLen));
                }
            }
            std::memcpy(target, block, netLen);
        }
        body->setValidLen(netLen);
        LetGoDataBlock(borrowed);
    } else if (typed) {
        // The typed-message layer decodes the body from the lent block and gives it back.
    } else if (netLen == 0) {
        LetGoDataBlock(borrowed);
    } else {
        error = XDRUnSerialize(&local, m_backendTransport.data.block, static_cast<int>(netLen), body);
        LetGoDataBlock(borrowed);
        if (error.IsError())
            return error.Push(FXLOC);
    }

    const bool decoded = !raw && !typed && netLen != 0;
    if ((local.flags & KWS_HDR_ACK_REQUESTED) != 0) {
        error = SendXDRMessage(KWS_PM_SEND_MSG_RSP, nullptr, static_cast<int>(KWS_HDR_CONTROL), timeout, abort);
        if (error.IsError()) {
            if (decoded)
                ReleaseUndelivered(*this, receivedType, body);
            return error.Push(FXLOC);
        }
    }

    if (!typed) {
        if (TracesToNS() || m_debugLevel >= 10) {
            CJyString threadId;
            threadId.AppendHexValue(m_remoteThreadId);
            TraceMessage(CJyString::Format("CKwNetwork::Received Message Type:{1}-{2}, Remote Host {3}, Remote "
                                           "Process:{4}, Remote Pid:{5}, Remote ThreadId:{6}, Remote Service Name:{7}, "
                                           "Remote MAC:{8}, Remote IP:{9}",
                                           {CJyString(receivedType), CJyString(KWS_PRIM_STRING(receivedType)),
                                            CJyString(m_remoteHostName.c_str()), CJyString(m_remoteProcessName.c_str()),
                                            CJyString(m_remoteProcessId), threadId,
                                            CJyString(m_remoteServiceName.c_str()),
                                            CJyString(m_patched->remoteMacAddress.c_str()),
                                            CJyString(m_patched->remoteAddress.c_str())})
                             .c_str());
        }
        error = ValidateXDRMessage(receivedType);
        if (error.IsError()) {
            if (decoded)
                ReleaseUndelivered(*this, receivedType, body);
            return error.Push(FXLOC);
        }
    }

    if (header != nullptr)
        *header = local;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReceivingMessageInternal done");
    m_lastReceive = static_cast<time_t>(KwnNow());
    return CJyError();
}

// ---- Decoding

CJyError CKwNetwork::XDRUnSerialize(kwsHostProtocolHeader* header, char* bytes, int length, kwsDatabuf_v2* body)
{
    const uint32_t type = header->messageType;
    for (int attempt = 1;; ++attempt) {
        char* host = body->getDataBuffer();
        int hostLen = static_cast<int>(body->getValidLen());
        // A reused area may still hold pointers of an earlier decode, which the codecs would
        // decode into: they always start from zeros.
        if (host != nullptr && hostLen > 0)
            std::memset(host, 0, static_cast<size_t>(hostLen));
        int xdrLen = length;
        int routerError = 0;
        if (ConvertXdr(KWN_XDR_DECODE, type, bytes, host, &xdrLen, &hostLen, routerError)) {
            body->setValidLen(static_cast<uint32_t>(hostLen));
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11, "%s", "XDRUnSerialize done");
            return CJyError();
        }
        if (routerError != KWN_XDR_ERR_NO_SPACE) {
            // What the codec allocated before it failed is released, not leaked.
            if (routerError == KWN_XDR_ERR_CODEC)
                (void)FreeReceivedMessage(type, body);
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to unserialize XDR buffer, msgType=%lu, hostLen=%d, netLen=%d error=%d",
                                           static_cast<unsigned long>(type), hostLen, length, routerError);
        }
        if (attempt == kDecodeAttempts)
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Failed to unserialize XDR buffer, msgType=%lu, hostLen=%d, netLen=%d "
                                           "error=%d. Retried couple of times.",
                                           static_cast<unsigned long>(type), hostLen, length, routerError);
        if (!body->isMangedBuffer())
            return FXErrorUtil::ErrorWin32(FXLOC, 122, "Not enough space. Supplied: %lu, Required: %d",
                                           static_cast<unsigned long>(body->getValidLen()), hostLen);
        if (body->getInternalBuffer(static_cast<uint32_t>(hostLen)) == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %d bytes", hostLen);
    }
}

CJyError CKwNetwork::ValidateXDRMessage(unsigned long type)
{
    CJyError refused = AdmitMessage(static_cast<uint32_t>(type), ADMIT_XDR_RECEIVE);
    if (!refused.IsError())
        return CJyError();
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = 774;
    status.close = KWS_CLOSE_ABORT;
    bool localAbort = false;
    (void)AbortConnection(status, kAbortTimeout, localAbort);
    return refused.Push(FXLOC);
}

// ---- Assembling a message an asynchronous driver has read

CJyError CKwNetwork::ConstructXDRMessage(unsigned long* type, char* bytes, unsigned long length,
                                         kwsHostProtocolHeader& header, kwsDatabuf_v2* body, int flags)
{
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Constructing XDR Message ");
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d] for data transfer", m_state.load());
    if (type == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments, ulMesssageType=%s", "Invalid");
    if (body == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments, body=%s", "Invalid");

    m_peerWantsSSL = (header.flags & KWS_HDR_WANTS_SSL) != 0;
    const uint32_t netLen = header.netLen;
    // The driver read the header; a body it did not hand in whole is still in the stream, where
    // the next receive would read it as a header.
    const bool bodyHandedIn = bytes == nullptr ? netLen == 0 : length >= netLen;
    // A body handed in whole is deciphered before anything refuses it, so that the key stream
    // stays where the sender's is whatever becomes of this message. One that fails to decipher
    // stopped the key stream somewhere inside it: the next enciphered body would come out as
    // bytes the peer never sent.
    if (bodyHandedIn && (header.flags & KWS_HDR_ENCRYPTED) != 0 && m_recvCipher != nullptr) {
        try {
            KwnCipherStream(*m_recvCipher, bytes, netLen);
        } catch (const KwException& exception) {
            return LoseStep(FXErrorUtil::ErrorInt(FXLOC, 1, "%s", exception.message != nullptr ? exception.message : ""),
                            "a driver's receive could not decipher a message's body");
        }
        header.flags &= ~KWS_HDR_ENCRYPTED;
    }
    // Nothing is read beyond the bytes handed in.
    if (!bodyHandedIn) {
        if (netLen > m_maxMessageSize)
            return LoseStep(TooLargeToReceive(header),
                            "a driver's receive stopped after a header above the session's maximum");
        return LoseStep(FXErrorUtil::ErrorWin32(FXLOC, 774,
                                                "ConstructXDRMessage returned short bytes. Reqd=%u, Recd=%lu. "
                                                "Connection string: %s",
                                                netLen, bytes == nullptr ? 0ul : length, GetConnectionStr().c_str()),
                        "a driver's receive handed in fewer bytes of a body than its header announced");
    }

    // What the driver handed in after the body decides whether the stream is still in step, so
    // it is judged before anything refuses the message: every refusal below then leaves the
    // connection as those bytes left it.
    const unsigned long left = bytes != nullptr ? length - netLen : 0;
    if ((header.flags & KWS_HDR_PADDED) != 0) {
        const uint32_t padding = m_paddingSize;
        if (left != padding) {
            // Fewer: the rest of the padding is still in the stream, where the next receive would
            // read it as a header; more: the driver took bytes of the next message.
            return LoseStep(FXErrorUtil::ErrorWin32(FXLOC, 774,
                                                    "ConstructXDRMessage (padding) returned short bytes. Reqd=%u, "
                                                    "Recd=%d. Connection string: %s",
                                                    padding, static_cast<int>(left), GetConnectionStr().c_str()),
                            "a driver's receive handed in other than a message's padding");
        }
        if (padding != 0) {
            if (!m_sessionTransport.data.reserve(padding))
                return FXErrorUtil::ErrorWin32(FXLOC, 14,
                                               "Failed to allocate padding buffer of size %u. Connection string: %s",
                                               padding, GetConnectionStr().c_str());
            std::memcpy(m_sessionTransport.data.block, bytes + netLen, padding);
        }
    } else if (left != 0) {
        // Bytes after a body without padding are the next message's, gone from the stream with
        // the driver that took them. The message itself is whole and is delivered (or refused) as
        // it stands; the connection is out of step either way, so that the next call fails so
        // instead of reading the middle of a message as a header.
        const char* reason = "a driver's receive handed in bytes of the next message after a body without padding";
        CJyError error = DeliverHandedInMessage(type, bytes, header, body, flags);
        if (error.IsError())
            return LoseStep(error.Push(FXLOC), reason);
        if (m_backend != nullptr)
            KwnMarkOutOfStep(*m_backend, reason);
        return CJyError();
    }
    return DeliverHandedInMessage(type, bytes, header, body, flags);
}

CJyError CKwNetwork::DeliverHandedInMessage(unsigned long* type, char* bytes, kwsHostProtocolHeader& header,
                                            kwsDatabuf_v2* body, int flags)
{
    const uint32_t netLen = header.netLen;
    if (netLen > m_maxMessageSize)
        return TooLargeToReceive(header);

    const bool raw = (header.flags & KWS_HDR_RAW) != 0;
    bool borrowed = false;
    // The target of the body: for a raw body the body buffer (its own block grown, or the
    // caller's memory when it is large enough), else a block lent by the back-end.
    auto takeTarget = [&](uint32_t size, char*& target) -> CJyError {
        if (raw) {
            if (!body->isMangedBuffer()) {
                if (body->getValidLen() < size)
                    return FXErrorUtil::ErrorWin32(FXLOC, 122, "Not enough space to copy. Supplied: %lu, Required: %d",
                                                   static_cast<unsigned long>(body->getValidLen()),
                                                   static_cast<int>(size));
                target = body->getDataBuffer();
            } else {
                target = body->getInternalBuffer(size);
                if (target == nullptr && size != 0)
                    return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %d bytes",
                                                   static_cast<int>(size));
            }
            BorrowDataBlock(target, size);
            borrowed = true;
            return CJyError();
        }
        CJyError lent = AllocateNetworkProtocolStruct(size, KWN_OP_RECEIVE);
        if (lent.IsError())
            return lent.Push(FXLOC, "%s", GetConnectionStr().c_str());
        target = m_backendTransport.data.block;
        return CJyError();
    };

    char* target = nullptr;
    if (netLen != 0 && (header.flags & KWS_HDR_COMPRESSED) != 0) {
        if (netLen < 4)
            return FXErrorUtil::ErrorWin32(FXLOC, 13, "Invalid message to decompress. Size required (4 bytes), Received (%lu)",
                                           static_cast<unsigned long>(netLen));
        const uint32_t original = KwnCompressedOriginalLength(bytes);
        if (original > m_maxMessageSize)
            return FXErrorUtil::ErrorWin32(FXLOC, 14, "Error allocating temporary buffer of size %d bytes. Connection string: %s",
                                           static_cast<int>(original), GetConnectionStr().c_str());
        kwnTransportPart& compressed = m_sessionTransport.header;
        if (!compressed.reserve(netLen))
            return FXErrorUtil::ErrorWin32(FXLOC, 14, "Error allocating temporary buffer of size %d bytes. Connection string: %s",
                                           static_cast<int>(netLen), GetConnectionStr().c_str());
        std::memcpy(compressed.block, bytes + 4, netLen - 4);
        CJyError error = takeTarget(original, target);
        if (error.IsError())
            return error;
        unsigned long outLength = 0;
        const int zrc = KwnUncompressBody(compressed.block, netLen - 4, target, original, &outLength);
        if (zrc != Z_OK) {
            LetGoDataBlock(borrowed);
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Uncompressing failed : %d. Connection string: %s", zrc,
                                           GetConnectionStr().c_str());
        }
        if (outLength != original) {
            LetGoDataBlock(borrowed);
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Mismatch between uncompressed size (%lu) and original size (%d). "
                                           "Connection string: %s",
                                           static_cast<unsigned long>(outLength), static_cast<int>(original),
                                           GetConnectionStr().c_str());
        }
        header.flags &= ~KWS_HDR_COMPRESSED;
        header.netLen = original;
    } else {
        CJyError error = takeTarget(netLen, target);
        if (error.IsError())
            return error;
        if (netLen != 0 && target != bytes)
            std::memmove(target, bytes, netLen);
    }

    {{
        CJyError refused = RefuseRawStructure(header, flags, body, borrowed);
        if (refused.IsError())
            return refused.Push(FXLOC);
    }}
    const uint32_t receivedType = header.messageType;
    {{
        CJyError unexpected = TakeReceivedType(type, receivedType, borrowed);
        if (unexpected.IsError())
            return unexpected.Push(FXLOC);
    }}

    const bool typed = (header.flags & KWS_HDR_TYPED) != 0;
    const bool decoded = !raw && !typed && header.netLen != 0;
    if (raw) {
        body->setValidLen(header.netLen);
        LetGoDataBlock(borrowed);
    } else if (!typed) {
        CJyError error;
        if (header.netLen != 0)
            error = XDRUnSerialize(&header, m_backendTransport.data.block, static_cast<int>(header.netLen), body);
        LetGoDataBlock(borrowed);
        if (error.IsError())
            return error.Push(FXLOC);
        if (captureStats.load() && m_stats != nullptr)
            m_stats->AddNewMessage(DATA_FORMAT_XDR, receivedType, KWS_PRIM_STRING(receivedType), KWN_OP_RECEIVE);
        if (TracesToNS() || m_debugLevel >= 10) {
            CJyString threadId;
            threadId.AppendHexValue(m_remoteThreadId);
            TraceMessage(CJyString::Format("CKwNetwork::Received Message(CKwNetworkServer) Type:{1}-{2}, Remote Host "
                                           "{3}, Remote Process {4}, Remote Pid {5}, Remote ThreadId {6}, Remote "
                                           "Service Name {7}",
                                           {CJyString(receivedType), CJyString(KWS_PRIM_STRING(receivedType)),
                                            CJyString(m_remoteHostName.c_str()), CJyString(m_remoteProcessName.c_str()),
                                            CJyString(m_remoteProcessId), threadId,
                                            CJyString(m_remoteServiceName.c_str())})
                             .c_str());
        }
        error = ValidateXDRMessage(receivedType);
        if (error.IsError()) {
            if (decoded)
                ReleaseUndelivered(*this, receivedType, body);
            return error.Push(FXLOC);
        }
    }

    if ((header.flags & KWS_HDR_ACK_REQUESTED) != 0) {
        bool localAbort = false;
        CJyError error =
            SendXDRMessage(KWS_PM_SEND_MSG_RSP, nullptr, static_cast<int>(KWS_HDR_CONTROL), kAbortTimeout, localAbort);
        if (error.IsError()) {
            if (decoded)
                ReleaseUndelivered(*this, receivedType, body);
            return error.Push(FXLOC);
        }
    }

    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ConstructXDRMessage done");
    m_lastReceive = static_cast<time_t>(KwnNow());
    return CJyError();
}

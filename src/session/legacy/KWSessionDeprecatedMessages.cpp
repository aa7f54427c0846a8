// The legacy session's public XDR message calls: send and receive behind the state check and the
// pre-install, older-client and anti-chatter gates, the peek at the next header, the lending of
// the session's own buffers and the release of what a decode allocated.
#include <cerrno>
#include <cstring>

#include "base/KwMonitor.h"
#include "certs/KwClntCert.h"
#include "session/KwNetwork.h"
#include "session/kwsPreInstallMsgs.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// A state passes only if it has at least one of these bits and no other bit.
constexpr uint32_t kMessageStates = KWS_STATE_CONNECTED | KWS_STATE_AUTHED | KWS_STATE_DATAXFER;
// Negotiated versions above this are judged by the pre-install message table; this value itself
// and lower ones are not.
constexpr uint32_t kOldestListedVersion = 4097;
// The peer kind that marks a TLS peer authenticated with a built-in certificate.
constexpr int32_t kBuiltInCertificate = 1;

// The refusal texts of one operation.
struct GateTexts {
    const char* preInstall;
    const char* olderClient;
    const char* antiChatter;
};

#define KWS_CONNECTION_DETAILS \
    " Connection details: [rPID=<%6d>, rTID=<%6d>, remoteProcessName=<%s>, remoteHost=<%s>]"

// Indexed by GateSide, so the row order must follow those values. The pre-install and anti-chatter
// formats take the type, name, rPID, rTID, process and host in the order refuse passes them, while
// the older-client format takes the host only.
const GateTexts kGateTexts[] = {
    // GATE_SEND_MESSAGE
    {"** KWSession::sendMessage ():\n        - Message [%lx-%s] is not supported in pre-install mode."
     KWS_CONNECTION_DETAILS,
     "** KWSession::sendMessage ():\n        - SESSION\\nAllowOlderClients not set on NS. Hence cannot talk to "
     "remote 9.0 or earlier version client [%s] in pre-install mode",
     "** KWSession::sendMessage ():\n        - Message [%lx-%s] is not supported in anti-chatter mode."
     KWS_CONNECTION_DETAILS},
    // GATE_RECEIVE_MESSAGE
    {"** KWSession::receiveMessage ():\n        - Message [%lx:%s] is not supported in pre-install mode or over "
     "connections authenticated with built-in certificates. Terminating the connection." KWS_CONNECTION_DETAILS,
     "** KWSession::receiveMessage ():\n        - SESSION\\nAllowOlderClients not set on NS. Hence cannot talk to "
     "remote 9.0 or earlier version client [%s] in pre-install mode. Terminating the connection",
     "** KWSession::receiveMessage ():\n        - Message [%lx-%s] is not supported in anti-chatter mode. "
     "Terminating the connection." KWS_CONNECTION_DETAILS},
    // GATE_SEND_OBJECT
    {"** KWSession::sendObject ():\n        - Message [%lx-%s] is not supported in pre-install mode."
     KWS_CONNECTION_DETAILS,
     "** KWSession::sendObject ():\n        - SESSION\\nAllowOlderClients not set on NS. Hence cannot talk to "
     "remote 9.0 or earlier version client [%s] in pre-install mode",
     "** KWSession::sendObject ():\n        - Message [%lx-%s] is not supported in anti-chatter mode."
     KWS_CONNECTION_DETAILS},
    // GATE_RECEIVE_OBJECT
    {"** KWSession::receiveObject ():\n        - Message [%lx-%s] is not supported in pre-install mode or over "
     "connections authenticated with built-in certificates. Terminating the connection." KWS_CONNECTION_DETAILS,
     "** KWSession::receiveObject ():\n        - SESSION\\nAllowOlderClients not set on NS. Hence cannot talk to "
     "remote 9.0 or earlier version client [%s] in pre-install mode. Terminating the connection.",
     "** KWSession::receiveObject ():\n        - Message [%lx-%s] is not supported in anti-chatter mode. "
     "Terminating the connection." KWS_CONNECTION_DETAILS},
};

#undef KWS_CONNECTION_DETAILS

}  // namespace

// Applies three gates in order. In the table gate, built-in certificates on receive, or
// pre-install mode with a listed version, admit only types found in MapPreInstallMsg. The
// older-client gate refuses pre-install talk with an unlisted-version NEXSERVE peer unless either
// allow flag is set. The anti-chatter gate admits only MapAntiChatterMsg types. A refusal is
// logged and returns false; aborting is left to the caller.
bool KWSessionDeprecated::admitMessage(uint32_t type, const char* name, GateSide side, bool arrived)
{
    const GateTexts& texts = kGateTexts[side];
    const bool receiving = side == GATE_RECEIVE_MESSAGE || side == GATE_RECEIVE_OBJECT;
    auto refuse = [&](const char* format) {
        processDebug(pEventMember, format, static_cast<unsigned long>(type), name,
                     static_cast<int>(ulRemotePIDMember), static_cast<int>(ulRemoteTIDMember),
                     sRemoteProcessNameMember, sRemoteHostnameMember);
        return false;
    };
    // The built-in certificate rule applies only to the two receive sides.
    const bool builtIn = receiving && spTlsPeerInfoMember != nullptr && spTlsPeerInfoMember->kind == kBuiltInCertificate;
    const bool preInstall = bPreInstallModeMember != 0;
    const bool listedVersion = ulProtocolNegMember > kOldestListedVersion;
    // The typed receive judges a receive that timed out by the built-in rule only.
    const bool judgeTable = builtIn || (preInstall && listedVersion && (side != GATE_RECEIVE_OBJECT || arrived));
    if (judgeTable) {
        if (MapPreInstallMsg.count(type) != 0)
            return true;
        return refuse(texts.preInstall);
    }
    if (preInstall && !listedVersion && ePlatformTypeMember == KWS_PLATFORM_NEXSERVE && !bAllowOlderClients.load() &&
        !bPre10Clients.load()) {
        processDebug(pEventMember, texts.olderClient, sRemoteHostnameMember);
        return false;
    }
    // The flag is refreshed only when it is set, and it is checked again because the refresh can
    // clear it.
    if (!bChatterFlagMember || (side == GATE_RECEIVE_OBJECT && !arrived))
        return true;
    refreshAntiChatterFlag();
    if (!bChatterFlagMember || MapAntiChatterMsg.count(type) != 0)
        return true;
    return refuse(texts.antiChatter);
}

// Checks the state and the gates, then sends under the state lock and shrinks a send buffer that
// the message grew.
int KWSessionDeprecated::sendMessage(uint32_t type, uint32_t subsystem, const kwsDatabuf* data)
{
    // The size check of the framing compares the data with themselves: callers fill the length
    // only.
    if (data != nullptr)
        const_cast<kwsDatabuf*>(data)->ulBufferSize = data->ulDataLength;
    if ((ulStateMember & kMessageStates) == 0 || (ulStateMember & ~kMessageStates) != 0) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    if (!admitMessage(type, KWS_PRIM_STRING(type), GATE_SEND_MESSAGE, true))
        return 0;
    // The lock is taken only after the state check and the gates have passed.
    KwCriticalSectionLock hold(pStateLockMember);
    const int result = sendMessageInt(type, subsystem, 0, data);
    shrinkBuffer(pSendBufMember, m_ulSendDataSize);
    return result;
}

// Receives under the state and socket checks, then runs the gates on the type just read; a refused
// message aborts the connection and returns 0.
int KWSessionDeprecated::receiveMessage(uint32_t* type, uint32_t* subsystem, kwsDatabuf* data, int timeout,
                                        int* received)
{
    // Cleared first, so every 0 return leaves received at 0.
    if (received != nullptr)
        *received = 0;
    if ((ulStateMember & kMessageStates) == 0 || (ulStateMember & ~kMessageStates) != 0 ||
        iSocketMember.GetDescriptor() == -1) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    // A body the previous receive left in a grown receive buffer belonged to its caller until now.
    shrinkBuffer(pRecvBufMember, m_ulRecvDataSize);
    if (!receiveMessageInt(type, subsystem, 0, data, nullptr, timeout, received))
        return 0;
    // When the body sits in the session's own receive buffer, shrinking would reallocate under the
    // caller's data, so the buffer stays grown until the next receive.
    const bool bodyInBuffer = data != nullptr && pRecvBufMember != nullptr && data->pData == pRecvBufMember + kHeaderBytes;
    if (!bodyInBuffer)
        shrinkBuffer(pRecvBufMember, m_ulRecvDataSize);
    if (!admitMessage(*type, KWS_PRIM_STRING(*type), GATE_RECEIVE_MESSAGE, true)) {
        pabortConnection(nullptr);
        return 0;
    }
    return 1;
}

// Reallocates to kOwnMaxData only when the body size has grown beyond it; a null buffer or a size
// within the limit is left alone.
void KWSessionDeprecated::shrinkBuffer(kwsNetDataProtocol*& buffer, uint32_t& bodySize)
{
    if (buffer == nullptr || bodySize <= kOwnMaxData)
        return;
    bodySize = kOwnMaxData;
    allocateNetworkProtocolStruct(buffer, bodySize);
}

int KWSessionDeprecated::peekMessage(uint32_t* type, uint32_t* subsystem, kwsDatabuf* data)
{
    // A peek with timeout -1; every result other than 1 is reported as 0.
    return receiveMessageInt(type, subsystem, kPeek, data, nullptr, -1, nullptr) == 1 ? 1 : 0;
}

// Lends the caller the body part of the session's send or receive buffer, allocating it on first
// use. data is reset first, so a failed allocation leaves it zeroed. receiveMessage recognises a
// lent receive buffer by this same body pointer.
int KWSessionDeprecated::lendBuffer(kwsDatabuf* data, bool clear, bool send)
{
    if (data == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, send ? "SendData" : "RecvData");
        return 0;
    }
    *data = kwsDatabuf();
    kwsNetDataProtocol*& buffer = send ? pSendBufMember : pRecvBufMember;
    uint32_t& size = send ? m_ulSendDataSize : m_ulRecvDataSize;
    // Allocation happens only when no buffer exists yet; an existing one is lent at whatever size
    // it has grown to.
    if (buffer == nullptr && !ensureBuffer(buffer, size, size)) {
        const int error = errno;
        processDebug(pEventMember,
                     send ? "** KWSession::sendMessageInt(...): Failed to allocate memory for %d bytes"
                          : "** KWSession::recvMessageInt(...): Failed to allocate memory for %d bytes",
                     static_cast<int>(kOwnMaxData));
        KWSession_DEBUG("Failed to malloc size=%d errno=%d\n", static_cast<int>(kOwnMaxData), error);
        return 0;
    }
    data->ulDataLength = 0;
    data->pData = buffer + kHeaderBytes;
    // The room reported, and cleared when clear is set, is the body size, which starts after the
    // header.
    data->ulBufferSize = size;
    if (clear)
        memset(data->pData, 0, size);
    return 1;
}

int KWSessionDeprecated::getSendDataBuffer(kwsDatabuf* data, bool clear)
{
    return lendBuffer(data, clear, true);
}

int KWSessionDeprecated::getRecvDataBuffer(kwsDatabuf* data, bool clear)
{
    return lendBuffer(data, clear, false);
}

// Hands the host structure to the XDR free pass so the memory a decode allocated inside it is
// released. The net side points at the send buffer body with room kOwnMaxData. It returns 1 both
// on success and when the buffer is too small to have held a decode.
int KWSessionDeprecated::freeReceivedMessage(uint32_t type, kwsDatabuf* data)
{
    KWSession_DEBUG("freeReceivedMessage(%s)\n", KWS_PRIM_STRING(type));
    uint32_t netLength = kOwnMaxData;
    uint32_t hostLength = data != nullptr ? data->ulDataLength : 0;
    // A buffer whose room is smaller than the type's structure never held one (a decode into it
    // is refused): what it holds came with no XDR decode, and the memory beyond it is not walked.
    if (data != nullptr && data->ulBufferSize != 0 && data->ulBufferSize < structureSize(type))
        return 1;
    char* host = data != nullptr ? static_cast<char*>(data->pData) : nullptr;
    char* net = pSendBufMember != nullptr ? reinterpret_cast<char*>(pSendBufMember + kHeaderBytes) : nullptr;
    // A null data is still passed through, with a null host pointer and length 0.
    if (convertXdr(KWS_XDR_FREE, type, net, host, &netLength, &hostLength) == 1)
        return 1;
    processDebug(pEventMember,
                 "** KWSession::freeReceivedMessage(ulMessageType, tpDataArg):\n- RemoteHost=%s.\n        - "
                 "RemoteProcess=%s.\n        - convertXdr(KWS_XDR_FREE...) failed. Error=%lx.\n",
                 sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
    return 0;
}

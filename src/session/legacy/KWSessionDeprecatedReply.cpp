// The accepting side of a legacy session opening: the connection request of the client and its
// answer with the negotiation, the blacklist, the exchange of process information and the login,
// in one call (replyAttach) or one stage per call (replyAttachInStages), whose TLS handshake runs
// on a non-blocking socket and never waits.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/KwMonitor.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCertIO.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"
#include "session/KwnClock.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

using kwnauth::FocusSet;
using kwnauth::SendTlsRefusal;

namespace {

// A connection message accepted before the negotiation, its header only, left in the socket.
constexpr int kConnectingPeekHeader = 0x2003;
// States in which replyAttach and peekOnAttachRequestToFindDataFormat accept a call, as a bit mask
// tested against ulStateMember.
constexpr uint32_t kReplyStates = 0x10505;
// Accepts every state in kReplyStates plus the 0x10 bit, so replyAttachInStages can be entered
// from one more state than replyAttach.
constexpr uint32_t kStagedReplyStates = 0x10515;
// Error integers from the TLS step meaning the handshake must read or write more. The staged reply
// treats both as still in progress, not as a failure.
constexpr int kTlsWantRead = 100;
constexpr int kTlsWantWrite = 101;
// Source and function names recorded as the code location when an exception from the TLS parameter
// exchange is turned into an error.
const char kStagedSource[] = "kwspublic";
const char kStagedFunction[] = "int KWSessionDeprecated::replyAttachInStages(CJySocket*, char*, NNMessageBase**)";
const char kReplyHead[] = "** KWSession::replyAttach (PlatformType)\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                          "        - %s Error=%lx.\n";
const char kStagedHead[] = "** KWSession::replyAttachInStages (PlatformType)\n        - RemoteHost=%s.\n        - "
                           "RemoteProcess=%s.\n        - %s Error=%lx.\n";

// The TLS handshake step used by the staged reply. It is held atomically so a test can replace it
// while sessions run, and it defaults to cccAuthSocket.
std::atomic<KWSessionDeprecatedTestAccess::TlsAuthRun> tlsAuthRun{&cccAuthSocket};

// Reads length bytes of socket without taking them off it, waiting up to timeout seconds for them
// to arrive. False when they did not.
bool PeekWhole(const CJySocket& socket, uint32_t length, int timeout, std::vector<char>& out)
{
    // Zero-filled to the requested length, so a false result never leaves bytes from an earlier
    // peek.
    out.assign(length, 0);
    const int fd = socket.GetDescriptor();
    // A negative timeout counts as zero, so the deadline is the current time and the loop gives up
    // once the clock passes it.
    const int64_t until = KwnNow() + (timeout < 0 ? 0 : timeout);
    for (;;) {
        // MSG_PEEK leaves the bytes in the socket for the later receive, and MSG_DONTWAIT keeps a
        // short count from blocking. A short count just retries until all length bytes are there.
        const ssize_t got = recv(fd, out.data(), length, MSG_PEEK | MSG_DONTWAIT);
        if (got == static_cast<ssize_t>(length))
            return true;
        // Zero means the peer closed; any error other than the retryable ones ends the wait as a
        // failure.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (KwnNow() > until)
            return false;
        // Waits up to 10 ms for more data. The poll result is ignored because the next recv
        // decides.
        struct pollfd ready = {fd, POLLIN, 0};
        (void)poll(&ready, 1, 10);
    }
}

}  // namespace

KWSessionDeprecatedTestAccess::TlsAuthRun KWSessionDeprecatedTestAccess::setTlsAuthRunForTest(TlsAuthRun run)
{
    // A null run restores cccAuthSocket. The previous function is returned so a test can put it
    // back.
    return tlsAuthRun.exchange(run != nullptr ? run : &cccAuthSocket);
}

// ---- The steps both repliers share.

int KWSessionDeprecated::replyConnectionSetup(CJySocket* socket, const char* function)
{
    // Only an open socket replaces the session's own; otherwise the socket already held is used.
    if (socket != nullptr && socket->GetDescriptor() != -1) {
        replaceSocket(*socket);
        setState(KWS_STATE_CONNECTING);
        (void)setPortForSocket(*socket);
        (void)setSocketOptions(iSocketMember);
    }
    // Own version and maximum data are set before any message, since replyConnectionExchange
    // negotiates against them.
    if (!setLocalProtocolVersion(kOwnProtocolVersion) || !setLocalMaxData(kOwnMaxData))
        return 0;
    // The peer address is looked up only when no host name is known yet. A failed lookup is logged
    // and does not fail setup.
    if (sRemoteHostnameMember[0] == '\0') {
        CJyIPAddr peer;
        CJyError error = iSocketMember.GetPeerAddress(peer);
        if (error.IsError())
            processDebug(pEventMember,
                         "** KWSession::%s (PlatformType)\n        - Socket=%s\n        - getpeername on socket failed. "
                         "Error=%s\n",
                         function, DescriptorText(iSocketMember).c_str(), error.AsString().c_str());
        else {
            CJyString text;
            if (!peer.GetAddressString(text).IsError())
                CopyInto(sRemoteHostnameMember, text.c_str());
        }
    }
    return 1;
}

// Receives the client's connection request in whichever form it arrives and records the platforms
// from it. Then checks the blacklist, answers in the same form and negotiates version and maximum
// data from the request's header. For typed requests, connect receives the decoded request,
// possibly null, and the caller owns it. Returns 1 only when every step succeeded.
int KWSessionDeprecated::replyConnectionExchange(const char* head, NNMessageBase*& connect)
{
    auto failed = [&](const char* what) {
        processDebug(pEventMember, head, sRemoteHostnameMember, sRemoteProcessNameMember, what,
                     static_cast<unsigned long>(ulLastErrorMember));
    };
    auto abortWith = [&](uint32_t code) {
        const kwsStatus status = AbortStatus(code);
        pabortConnection(&status);
    };
    // Aborts with a timeout, records it against the remote host and yields 0 for result.
    auto timedOut = [&]() {
        abortWith(KWS_SC_TIMEOUT);
        setLastError(KWS_SC_TIMEOUT, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    };

    int result = 1;
    kwsHostProtocolHeader header{};
    // The data format of the first message, then the request itself.
    KWS_DATAFORMAT_ENUM format = KWS_DATAFORMAT_UNKNOWN;
    int arrived = 0;
    // The format of the waiting message is learned first, so the request can be received as typed
    // or XDR.
    if (!peekDataFormat(format, iAttachTimeoutMember, &arrived)) {
        abortWith(ulLastErrorMember);
        failed("receiveMessageInt KWS_PM_CONNECTION_REQ failed.");
        result = 0;
    } else if (arrived == 0) {
        result = timedOut();
    } else {
        const bool typed = format == KWS_DATAFORMAT_TYPED;
        uint32_t type = KWS_PM_CONNECTION_REQ;
        kwsConnect request{};
        kwsDatabuf body{};
        body.ulBufferSize = sizeof request;
        body.pData = &request;
        std::unique_ptr<NNMessageBase> got;
        const int ok =
            receiveExpected(typed, &type, kConnectingReceive, &body, &header, iAttachTimeoutMember, &arrived, got);
        // For typed requests the typed flag is set and the message is handed out even when
        // receiving failed, in which case it is null. Platforms are read only when a message
        // arrived.
        if (typed) {
            namespace C = NNSession::fields::Connect;
            if (ok && arrived != 0 && got != nullptr) {
                ePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(static_cast<uint32_t>(
                    got->getint64(C::ulServerPlatformType_slot, C::kTagId, C::ulServerPlatformType_id)));
                eRemotePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(static_cast<uint32_t>(
                    got->getint64(C::ulClientPlatformType_slot, C::kTagId, C::ulClientPlatformType_id)));
            }
            bTypedMessagesMember = 1;
            connect = got.release();
        } else if (ok && arrived != 0) {
            bTypedMessagesMember = 0;
            ePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(request.ulServerPlatformType);
            eRemotePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(request.ulClientPlatformType);
        }
        if (!ok) {
            abortWith(ulLastErrorMember);
            failed("receiveMessageInt KWS_PM_CONNECTION_REQ failed.");
            result = 0;
        } else if (arrived == 0) {
            result = timedOut();
        }
    }

    // The blacklist is asked whatever happened so far.
    CJyIPAddr peer;
    (void)iSocketMember.GetPeerAddress(peer);
    // The local error says blacklisted, while the abort sent to the peer carries
    // KWS_SC_AUTHDBPASSWORD.
    if (c_blacklist.IsSessionBlacklisted(peer)) {
        setLastError(KWS_SC_BLACKLISTED, 0, "s", sRemoteHostnameMember);
        abortWith(KWS_SC_AUTHDBPASSWORD);
        return 0;
    }
    // A blacklisted peer is refused even when the request itself failed. For any other peer, a
    // failed request ends here after its own abort.
    if (result != 1)
        return 0;

    int sent = 0;
    // The answer takes the form of the request; the typed one carries the current time.
    if (bTypedMessagesMember != 0) {
        namespace CR = NNSession::fields::ConnectResp;
        NNMessageBase response(NNSession::fields::kSubsystemIndex, CR::kMessageIndex);
        response.setint64(CR::time_field, CR::time_slot, KwnNow(), CR::kTagId, CR::time_id);
        sent = sendObject(response, kUncounted, true);
    } else {
        sent = sendMessageInt(KWS_PM_CONNECTION_RSP, kSessionSubsystem, kUncounted, nullptr);
    }
    if (!sent) {
        abortWith(ulLastErrorMember);
        failed("sendMessageInt KWS_PM_CONNECTION_RSP failed.");
        return 0;
    }
    // The peer's version and maximum data come from the request's header and are negotiated
    // against the own values set in replyConnectionSetup, so that call must have run first.
    ulProtocolRemMember = header.pversion;
    ulMaxDataRemMember = header.maxdata;
    if (!negotiateProtocolVersion() || !negotiateMaxData()) {
        abortWith(ulLastErrorMember);
        failed("Protocol negotiation failed.");
        return 0;
    }
    return 1;
}

// Switches to typed messages when the negotiated version is past the last XDR one. Then, if the
// peer's version calls for it, receives the client's process information and sends this side's
// with the service name. Returns 1 also when the exchange is skipped.
int KWSessionDeprecated::replyProcessInfo(const char* head, const char* serviceName)
{
    namespace P = NNSession::fields::KwsProcessInfo;
    auto failed = [&](const char* what) {
        processDebug(pEventMember, head, sRemoteHostnameMember, sRemoteProcessNameMember, what,
                     static_cast<unsigned long>(ulLastErrorMember));
    };
    auto abortWith = [&](uint32_t code) {
        const kwsStatus status = AbortStatus(code);
        pabortConnection(&status);
    };

    // Any negotiated version above kLastXdrVersion forces typed messages. The XML data format is
    // set only when the version differs from kSameFormatVersion, and the configured value replaces
    // the default only when FocusSet is true.
    if (ulProtocolNegMember > kLastXdrVersion) {
        bTypedMessagesMember = 1;
        if (ulProtocolNegMember != kSameFormatVersion) {
            eXmlDataFormatMember = KWS_DEFAULT_XML_DATA_FORMAT;
            unsigned long configured = 0;
            if (FocusSet() && KWPlatformInfo(0, 0).getNumber("Session", "nXMLDataFormat", &configured)) {
                eXmlDataFormatMember = static_cast<int>(configured);
                processDebug(pEventMember, "Using XML Data Format [%d] for this message\n", eXmlDataFormatMember);
            }
        }
    }
    // Peers whose version calls for no process information, and bare peers, skip both directions.
    if (!shouldSendProcessInfoMsg(ulProtocolRemMember) || eRemotePlatformTypeMember == KWS_PLATFORM_BARE_PEER)
        return 1;

    // The client's process.
    const bool typed = bTypedMessagesMember != 0;
    uint32_t type = KWS_PM_PROCESSINFO;
    int arrived = 0;
    kwsProcessInfo fixed{};
    kwsDatabuf body{};
    body.ulBufferSize = sizeof fixed;
    body.pData = &fixed;
    std::unique_ptr<NNMessageBase> info;
    const int ok =
        receiveExpected(typed, &type, kConnectingReceive, &body, nullptr, iAttachTimeoutMember, &arrived, info);
    // A typed message fills the name cut to 64 characters, the process and thread ids, the job id
    // and the user data. The fixed form has no job id or user data.
    if (ok && arrived != 0 && typed && info != nullptr) {
        CopyInto(sRemoteProcessNameMember,
                 info->getstringByRef(P::sProcessName_field, P::sProcessName_slot, P::kTagId, P::sProcessName_id)
                     .substr(0, 64));
        ulRemotePIDMember = static_cast<uint32_t>(info->getint64(P::ulProcessID_slot, P::kTagId, P::ulProcessID_id));
        ulRemoteTIDMember = static_cast<uint32_t>(info->getint64(P::ulThreadID_slot, P::kTagId, P::ulThreadID_id));
        llJobIdMember = info->getint64(P::jobId_slot, P::kTagId, P::jobId_id);
        sUserDataMember = info->getstringByRef(P::sUserData_field, P::sUserData_slot, P::kTagId, P::sUserData_id);
    } else if (ok && arrived != 0 && !typed) {
        // The fixed name is read up to 64 bytes, so an unterminated name is still bounded.
        CopyInto(sRemoteProcessNameMember, std::string(fixed.sProcessName, strnlen(fixed.sProcessName, 64)));
        ulRemotePIDMember = fixed.ulProcessID;
        ulRemoteTIDMember = fixed.ulThreadID;
    }
    if (!ok) {
        abortWith(ulLastErrorMember);
        failed("receiveMessageInt KWS_PM_PROCESSINFO failed.");
        return 0;
    }
    if (arrived == 0) {
        abortWith(KWS_SC_TIMEOUT);
        setLastError(KWS_SC_TIMEOUT, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    }

    // This side's process.
    const OwnProcess own = CurrentProcess();
    // The argument wins over the registered service name; either is read for at most 256 bytes.
    const char* service = serviceName != nullptr ? serviceName : sRegisteredServiceMember;
    const std::string serviceText(service, strnlen(service, 256));
    int sent = 1;
    if (bTypedMessagesMember != 0) {
        // A typed peer that negotiated an older version expects none.
        if (ulProtocolNegMember > kLastXdrVersion) {
            NNMessageBase info(NNSession::fields::kSubsystemIndex, P::kMessageIndex);
            SetProcessInfo(info, own);
            info.setstring(P::sServiceName_field, P::sServiceName_slot, serviceText, P::kTagId, P::sServiceName_id);
            sent = sendObject(info, kUncounted, true);
        }
    } else {
        kwsProcessInfo info = FixedProcessInfo(own);
        // Copies at most the field's size; a name that fills the field is left without a
        // terminator in it.
        memcpy(info.sServiceName, serviceText.data(), serviceText.size() < sizeof info.sServiceName
                                                          ? serviceText.size()
                                                          : sizeof info.sServiceName);
        sent = SendFixedProcessInfo(*this, info);
    }
    if (!sent) {
        abortWith(ulLastErrorMember);
        failed("sendMessageInt(KWS_PM_PROCESSINFO) failed.");
        return 0;
    }
    return 1;
}

// Aborts after a failed authentication and logs with the given head. When the last error is
// KWS_SC_AUTHDBPASSWORD, the peer is first added to the blacklist.
void KWSessionDeprecated::replyAuthenticationFailed(const char* head)
{
    if (ulLastErrorMember == KWS_SC_AUTHDBPASSWORD) {
        CJyIPAddr peer;
        (void)iSocketMember.GetPeerAddress(peer);
        c_blacklist.AddSessionToBlacklist(peer, CJyString(sRemoteHostnameMember));
    }
    // The client may already have gone: the abort's own failure does not replace the reason.
    const uint32_t code = ulLastErrorMember;
    const std::string text = sLastErrorTextMember != nullptr ? sLastErrorTextMember : "";
    const kwsStatus status = AbortStatus(code);
    pabortConnection(&status);
    // The reason is restored only when the abort changed it.
    if (ulLastErrorMember != code)
        setLastError(code, text.c_str());
    processDebug(pEventMember, head, sRemoteHostnameMember, sRemoteProcessNameMember, "authenticateServer failed.",
                 static_cast<unsigned long>(ulLastErrorMember));
}

// ---- In one call.

int KWSessionDeprecated::replyAttach(CJySocket* socket, char* serviceName, NNMessageBase** connectRequestOut)
{
    if (socket != nullptr)
        KWSession_DEBUG("replyAttach(%s)\n", DescriptorText(*socket).c_str());
    // Checked before taking the lock. A call in any other state fails with KWS_SC_INVSTATE and
    // touches nothing.
    if ((ulStateMember & kReplyStates) == 0) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", "Unknown", lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    // Held for the whole call, so the steps below run without another thread changing the state.
    KwCriticalSectionLock hold(pStateLockMember);

    NNMessageBase* received = nullptr;
    int result = replyConnectionSetup(socket, "replyAttach");
    // Set even when no new socket was given, since setup sets it only when it adopts one.
    if (result)
        setState(KWS_STATE_CONNECTING);
    if (result) {
        result = replyConnectionExchange(kReplyHead, received);
    } else {
        // The blacklist is asked even when the own values were refused.
        CJyIPAddr peer;
        (void)iSocketMember.GetPeerAddress(peer);
        // When setup failed and the peer is not blacklisted, nothing is aborted and the call just
        // returns 0.
        if (c_blacklist.IsSessionBlacklisted(peer)) {
            setLastError(KWS_SC_BLACKLISTED, 0, "s", sRemoteHostnameMember);
            const kwsStatus status = AbortStatus(KWS_SC_AUTHDBPASSWORD);
            pabortConnection(&status);
        }
    }
    // Owns the typed request, so it is freed unless it is handed to the caller at the end.
    std::unique_ptr<NNMessageBase> connect(received);
    if (!result || !replyProcessInfo(kReplyHead, serviceName))
        return 0;

    setState(KWS_STATE_AUTHING);
    // Runs on the session's own socket with the platforms recorded from the request.
    if (!authenticateServer(iAttachTimeoutMember, ePlatformTypeMember, eRemotePlatformTypeMember)) {
        replyAuthenticationFailed(kReplyHead);
        return 0;
    }
    setState(KWS_STATE_DATAXFER);
    // The caller receives the typed request only on success, and then owns it.
    if (bTypedMessagesMember != 0 && connectRequestOut != nullptr)
        *connectRequestOut = connect.release();
    return 1;
}

// Learns whether the client's connection request is typed or XDR without consuming it. The socket
// is taken by value, the request is read only by peeking, and the socket is detached again before
// returning, so the caller's later reply reads the same request. The platforms are also recorded
// when the body decodes.
int KWSessionDeprecated::peekOnAttachRequestToFindDataFormat(CJySocket socket, KWS_DATAFORMAT_ENUM& format)
{
    if ((ulStateMember & kReplyStates) == 0) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", "Unknown", lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        format = KWS_DATAFORMAT_UNKNOWN;
        return 0;
    }
    KwCriticalSectionLock hold(pStateLockMember);
    if (socket.GetDescriptor() != -1) {
        replaceSocket(socket);
        setState(KWS_STATE_CONNECTING);
        (void)setPortForSocket(socket);
        (void)setSocketOptions(iSocketMember);
    }
    int result = 0;
    format = KWS_DATAFORMAT_UNKNOWN;
    if (setLocalProtocolVersion(kOwnProtocolVersion) && setLocalMaxData(kOwnMaxData)) {
        uint32_t type = KWS_PM_CONNECTION_REQ;
        uint32_t subsystem = 0;
        int arrived = 0;
        kwsHostProtocolHeader header{};
        // The header tells the form; the body is then looked at in the socket, where the whole
        // request stays for the reply.
        const int ok = receiveMessageInt(&type, &subsystem, kConnectingPeekHeader, nullptr, &header,
                                         iAttachTimeoutMember, &arrived);
        std::vector<char> whole;
        // Example: a header with netLen 120 makes PeekWhole read kHeaderBytes plus 120 bytes. A
        // zero length, a length above kOwnMaxData or a short peek skips decoding but still returns
        // the format.
        if (ok && arrived != 0 && header.netLen != 0 && header.netLen <= kOwnMaxData &&
            PeekWhole(iSocketMember, kHeaderBytes + header.netLen, iAttachTimeoutMember, whole)) {
            char* body = whole.data() + kHeaderBytes;
            uint32_t length = header.netLen;
            if ((header.flags & KWS_HDR_TYPED) != 0) {
                namespace C = NNSession::fields::Connect;
                NNMessageBase* built = nullptr;
                // Scrambled or compressed typed bodies are not decoded here, so the platforms keep
                // their earlier values.
                if ((header.flags & (KWS_HDR_SCRAMBLED | KWS_HDR_TYPED_ZLIB)) == 0 &&
                    decodeTypedBody(body, length, header, &type, &subsystem, built) && built != nullptr) {
                    std::unique_ptr<NNMessageBase> connect(built);
                    ePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(static_cast<uint32_t>(
                        connect->getint64(C::ulServerPlatformType_slot, C::kTagId, C::ulServerPlatformType_id)));
                    eRemotePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(static_cast<uint32_t>(
                        connect->getint64(C::ulClientPlatformType_slot, C::kTagId, C::ulClientPlatformType_id)));
                }
            } else {
                kwsConnect request{};
                uint32_t hostLength = sizeof request;
                if (convertXdr(KWS_XDR_DECODE, KWS_PM_CONNECTION_REQ, body, reinterpret_cast<char*>(&request), &length,
                               &hostLength)) {
                    ePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(request.ulServerPlatformType);
                    eRemotePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(request.ulClientPlatformType);
                }
            }
        }
        // A body that fails to decode does not fail the call. Only a failed receive or a timeout
        // does, each with an abort.
        if (!ok) {
            const kwsStatus status = AbortStatus(ulLastErrorMember);
            pabortConnection(&status);
            processDebug(pEventMember, "** KWSession::peekOnAttachRequestToFindDataFormat (PlatformType)\n        - "
                                       "RemoteHost=%s.\n        - RemoteProcess=%s.\n        - receiveMessageInt "
                                       "KWS_PM_CONNECTION_REQ failed. Error=%lx.\n",
                         sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        } else if (arrived == 0) {
            const kwsStatus timeout = AbortStatus(KWS_SC_TIMEOUT);
            pabortConnection(&timeout);
            setLastError(KWS_SC_TIMEOUT, 0, "ss", "", sRemoteHostnameMember);
        } else {
            // The format comes from the header flag alone.
            format = (header.flags & KWS_HDR_TYPED) != 0 ? KWS_DATAFORMAT_TYPED : KWS_DATAFORMAT_XDR;
            result = 1;
        }
    }
    // The caller keeps the descriptor.
    replaceSocket(CJySocket());
    return result;
}

// ---- One stage per call.

int KWSessionDeprecated::replyAttachInStages(CJySocket* socket, char* serviceName, NNMessageBase** connectRequestOut)
{
    if (socket != nullptr)
        KWSession_DEBUG("replyAttachInStages(%s)\n", DescriptorText(*socket).c_str());
    // Same state rule as replyAttach, with the wider staged mask.
    if ((ulStateMember & kStagedReplyStates) == 0) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", "Unknown", lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    KwCriticalSectionLock hold(pStateLockMember);
    // Peer and descriptor text are taken once at entry and used by the traces of stages 2 to 5.
    const std::string peer = iSocketMember.GetPeerAddressString().c_str();
    const std::string descriptor = DescriptorText(iSocketMember);
    const char* const p = peer.c_str();
    const char* const d = descriptor.c_str();
    // Logs the TLS failure, records it as KWS_SC_SSLAUTH against the remote host and yields 0.
    auto sslFailure = [&](const std::string& text) {
        EvDebug().Error("KWSession::replyAttachInStages", "%s", text.c_str());
        setLastError(KWS_SC_SSLAUTH, 0, "ss", sRemoteHostnameMember, text.c_str());
        return 0;
    };

    // One stage runs per call, tracked in llAttachStageMember: 100 sets up, 101 exchanges the
    // connection request, 102 the process information, and 103 authenticates. Without TLS, 103
    // ends at 0. With TLS it moves to 104 while the handshake is pending, or straight to 105,
    // which exchanges the TLS parameters and ends at 0. Stages 100 to 102 advance even when they
    // fail, so the caller must stop on a 0 result.
    switch (llAttachStageMember) {
    case 100: {
        const int result = replyConnectionSetup(socket, "replyAttachInStages");
        llAttachStageMember = 101;
        // The stage's own traces name the peer as the socket now knows it.
        KWSession_DEBUG("End of KWSession Auth Stage 1 for [%s] [%s]", iSocketMember.GetPeerAddressString().c_str(),
                        DescriptorText(iSocketMember).c_str());
        return result;
    }
    case 101: {
        KWSession_DEBUG("Start of KWSession Auth Stage 2 for [%s] [%s]", p, d);
        NNMessageBase* received = nullptr;
        const int result = replyConnectionExchange(kStagedHead, received);
        std::unique_ptr<NNMessageBase> connect(received);
        llAttachStageMember = 102;
        KWSession_DEBUG("End of KWSession Auth Stage 2 for [%s] [%s]", p, d);
        // As in replyAttach, the typed request goes to the caller only on success.
        if (result == 1 && bTypedMessagesMember != 0 && connectRequestOut != nullptr)
            *connectRequestOut = connect.release();
        return result;
    }
    case 102: {
        KWSession_DEBUG("Start of KWSession Auth Stage 3 for [%s] [%s]", p, d);
        const int result = replyProcessInfo(kStagedHead, serviceName);
        llAttachStageMember = 103;
        KWSession_DEBUG("End of KWSession Auth Stage 3 for [%s] [%s]", p, d);
        return result;
    }
    case 103: {
        KWSession_DEBUG("Start of KWSession Auth Stage 4 for [%s] [%s]", p, d);
        setState(KWS_STATE_AUTHING);
        if (!authenticatesWithTls()) {
            const int result = authenticateServer(iAttachTimeoutMember, ePlatformTypeMember, eRemotePlatformTypeMember);
            // Failure goes through the same abort and blacklist handling as replyAttach.
            if (!result)
                replyAuthenticationFailed(kStagedHead);
            llAttachStageMember = 0;
            KWSession_DEBUG("End of KWSession Auth Stage 4 for [%s] [%s]", p, d);
            if (result)
                setState(KWS_STATE_DATAXFER);
            return result;
        }
        KWSession_DEBUG("Initializing SSL layer in Stage 4 for [%s] [%s]", p, d);
        CCCSocket* channel = nullptr;
        // Non-blocking, so the handshake returns a want-read or want-write error instead of
        // waiting for the client.
        CJyError error = iSocketMember.SetToNonBlocking();
        if (!error.IsError())
            error = cccInitSocket(iSocketMember, true, &channel);
        if (!error.IsError())
            error = tlsAuthRun.load()(channel, &spTlsLocalInfoMember, &spTlsPeerInfoMember, 0);
        if (!error.IsError()) {
            // The channel is kept as an integer in pTlsChannelMember for the later stages, which
            // turn it back into a pointer.
            pTlsChannelMember = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(channel));
            llAttachStageMember = 105;
            KWSession_DEBUG("Amazingly completed SSL authentication right in Stage 4 for [%s] [%s]", p, d);
            return 1;
        }
        // A pending handshake keeps the channel and returns 1, so the caller calls again when the
        // socket is ready.
        if (channel != nullptr &&
            (FXErrorUtil::IsInt(error, kTlsWantRead) || FXErrorUtil::IsInt(error, kTlsWantWrite))) {
            pTlsChannelMember = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(channel));
            llAttachStageMember = 104;
            KWSession_DEBUG("Initialized SSL and moving to Stage 5 to perform SSL authentication for [%s] [%s]", p, d);
            return 1;
        }
        // Any other error destroys the channel and fails the call; the stage stays 103.
        cccDestroySocket(channel);
        return sslFailure(error.AsString());
    }
    case 104: {
        CCCSocket* channel = reinterpret_cast<CCCSocket*>(static_cast<uintptr_t>(pTlsChannelMember));
        if (channel == nullptr)
            return sslFailure("SSL socket hasn't been initialized");
        CJyError error = tlsAuthRun.load()(channel, &spTlsLocalInfoMember, &spTlsPeerInfoMember, 0);
        if (!error.IsError()) {
            llAttachStageMember = 105;
            KWSession_DEBUG("Completed SSL authentication in Stage 5 for [%s] [%s]", p, d);
            return 1;
        }
        // Still pending: the stage stays 104 and the call succeeds, to be repeated.
        if (FXErrorUtil::IsInt(error, kTlsWantRead) || FXErrorUtil::IsInt(error, kTlsWantWrite))
            return 1;
        cccDestroySocket(channel);
        // Cleared so a later call reports the channel as missing instead of using a destroyed one.
        pTlsChannelMember = 0;
        return sslFailure(error.AsString());
    }
    case 105: {
        CCCSocket* channel = reinterpret_cast<CCCSocket*>(static_cast<uintptr_t>(pTlsChannelMember));
        if (channel == nullptr)
            return sslFailure("SSL socket hasn't been initialized");
        bool mapReceived = false;
        CJyError error;
        // An exception from the exchange becomes an error carrying its function name and message,
        // so the steps below run on both paths.
        try {
            error = exchangeServerTlsParameters(channel, iAttachTimeoutMember, mapReceived, kStagedSource,
                                                kStagedFunction);
        } catch (const KwException& exception) {
            error = FXErrorUtil::ErrorInt(FXCodeLocation(kStagedSource, kStagedFunction, __LINE__), 1, "%s(): %s",
                                          exception.func_name != nullptr ? exception.func_name : "",
                                          exception.message != nullptr ? exception.message : "");
        }
        // Called with the error whatever it is, before the socket returns to blocking mode and the
        // channel is destroyed.
        SendTlsRefusal(channel, error, mapReceived, iAttachTimeoutMember);
        (void)iSocketMember.SetToBlocking();
        cccDestroySocket(channel);
        int result = 1;
        // unsilenceAfterNSLogin runs only on success. On failure the error is recorded as
        // KWS_SC_SSLAUTH.
        if (error.IsError())
            result = sslFailure(error.AsString());
        else
            unsilenceAfterNSLogin("KWSession::replyAttachInStages");
        // Both outcomes reset stage and channel, so a later call falls to the default case.
        llAttachStageMember = 0;
        pTlsChannelMember = 0;
        KWSession_DEBUG("Completed final Stage 5 of authentication for [%s] [%s]", p, d);
        if (result)
            setState(KWS_STATE_DATAXFER);
        return result;
    }
    default:
        // Stage 0 or any unknown stage does nothing and reports success.
        return 1;
    }
}

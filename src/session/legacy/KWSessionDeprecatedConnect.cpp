// The client side of a legacy connection: the TCP connection through the firewall client (after
// the certificate wait of a service process), the raw message a communications daemon expects
// first, the connection request and response with the negotiation, the choice of typed messages,
// the exchange of process information, and the resolution of host names with the NexServe as
// fallback.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/KWPI_Focus.h"
#include "config/KWPI_NexClient.h"
#include "config/KWPI_Session.h"
#include "config/KWPI_Stowhand.h"
#include "config/KWPI_VarIzuzod.h"
#include "config/KWPlatformInfo.h"
#include "events/EvEvent.h"
#include "firewall/KwFwClient.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/MangleHostName.h"
#include "log/EvDebug.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertStore.h"
#include "process/KwHostByName.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"
#include "session/KwnClock.h"
#include "session/KwnHostNotResolved.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

using kwnauth::FocusSet;

namespace {

// Pause between two loads of the client certificates while a connection waits for them, in
// milliseconds.
constexpr int kCertWaitSleepMs = 5000;
// Margin added to the current time in the certificate wait's deadline test. With a start of 100
// and an attach timeout of 30, the wait gives up once KwnNow() reaches 125, because 125 + 5 >=
// 130, instead of starting another pause.
constexpr int kCertWaitStep = 5;
// Event id raised through MajorEvent, with the host part as its text argument, when GetHostByName
// ends with no address.
constexpr uint32_t kFailedResolutionEvent = 0x1000000C;

// The service mark is the focus's own state; only a class of its family may read it.
struct ServiceMark : KWPI_Focus {
    // The flag is a member of the focus class, so it is read through this derived struct; any
    // nonzero value counts as a service.
    static bool IsService() { return IsAServer != 0; }
};

// The firewall client's set-up callback over the session's socket options.
void SetupSocketOptions(CJySocket& socket, void* session)
{
    (void)setSocketOptionsCB(socket, session);
}

}  // namespace

// ---- The TCP connection.

int KWSessionDeprecated::getSocket(const char* host, const char* clientName)
{
    KWSession_DEBUG("getSocket(%s, %s)\n", OrNull(clientName), OrNull(host));
    // A null or empty host is a missing argument, and no connection is tried.
    if (host == nullptr || *host == '\0') {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "sHostnameArg");
        return 0;
    }
    // A descriptor other than -1 means this session already holds a socket, so a second connect is
    // refused with the in-use error.
    if (iSocketMember.GetDescriptor() != -1) {
        setLastError(KWS_SC_SINUSE, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    }
    // A name cut to fit would reach another host.
    if (strlen(host) >= sizeof sRemoteHostnameMember) {
        setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", sRemoteHostnameMember, "sHostnameArg");
        return 0;
    }
    // The attach passes this very member as host: the copy may overlap itself.
    memmove(sRemoteHostnameMember, host, strlen(host) + 1);
    // Any result of socketConnection other than 1 is reported as 0.
    return socketConnection(host, clientName) == 1 ? 1 : 0;
}

// Whether a connection of this process waits for client certificates first: a service process
// of a focused instance other than the NexServe, outside pre-install and anti-chatter mode.
static bool MustWaitForCertificates(int preInstall)
{
    // Processes in pre-install mode, without a focused instance, or not marked as a service never
    // wait.
    if (preInstall != 0 || !FocusSet() || !ServiceMark::IsService())
        return false;
    KWPI_Session session(0, 0);
    // A session with the anti-chatter flag on also connects without waiting.
    if (session.IsAntiChatterFlagOn())
        return false;
    // The platform type is a bit set, so a NexServe instance is recognised by its bit even when
    // other bits are set.
    return (KWPlatformInfo(0, 0).getKWPlatformType() & KWS_PLATFORM_NEXSERVE) == 0;
}

int KWSessionDeprecated::socketConnection(const char* host, const char* clientName)
{
    KWSession_DEBUG("socketConnection(%s, %s)\n", OrNull(clientName), OrNull(host));
    // A connect is allowed only from the INIT state or from state 0; any other state is reported
    // by its name from kwsStateNames.
    if (ulStateMember != KWS_STATE_INIT && ulStateMember != 0) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    if (host == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "hostName");
        return 0;
    }

    // The loop reloads the certificate authorities until one of them carries a per-client
    // certificate, or until the attach timeout ends it with a timeout error and 0.
    if (MustWaitForCertificates(bPreInstallModeMember)) {
        const int64_t start = KwnNow();
        bool announced = false;
        for (;;) {
            // A fresh vector on each pass keeps authorities from earlier loads out of the check.
            std::vector<CCC_CA> authorities;
            CJyError loaded = cccLoadCerts(&authorities, nullptr, true);
            // A failed load is only logged; the loop still reaches the deadline test and tries
            // again after the pause.
            if (loaded.IsError()) {
                if (pEventMember != nullptr)
                    pEventMember->DebugLvl("KWSession::socketConnection", 0, "%s", loaded.AsString().c_str());
            } else {
                bool perClient = false;
                // Authorities without a certificate are skipped, and one per-client certificate
                // among them is enough to stop waiting.
                for (const CCC_CA& ca : authorities)
                    perClient = perClient || (ca.cert && ca.cert->kind == kwnauth::kPerClientCertKind);
                if (perClient)
                    break;
                // The waiting message is logged once per call, on the first successful load that
                // still lacks a per-client certificate.
                if (!announced && pEventMember != nullptr)
                    pEventMember->DebugLvl("KWSession::socketConnection", 0, "%s",
                                           "Waiting until client certificates have been downloaded");
                announced = true;
            }
            if (KwnNow() + kCertWaitStep >= start + iAttachTimeoutMember) {
                if (pEventMember != nullptr)
                    pEventMember->DebugLvl("KWSession::socketConnection", -1, "%s",
                                           "Timed out while waiting for certificates");
                setLastError(KWS_SC_GTIMEOUT);
                return 0;
            }
            KwnSleepMs(kCertWaitSleepMs);
        }
    }

    // The state is OPEN during the connect and goes back to INIT if the connect fails, so the
    // state check above passes on the next attempt.
    setState(KWS_STATE_OPEN);
    KwFwClient client;
    // When a peer address is set, it replaces the firewall client's own client name.
    if (!sPeerAddressMember.empty())
        client.clientName = sPeerAddressMember;
    // The host and the client name are combined into one string, and only that string is handed to
    // the firewall client.
    const std::string mangled = MangleHostName(host, clientName, 0, 0);
    // Both the IPv4 and the IPv6 port are passed; the socket options are set through the callback,
    // which receives this session.
    replaceSocket(client.connect(mangled.c_str(), static_cast<int>(ulPortMember), static_cast<int>(ulPortV6Member), -1,
                                 -1, &SetupSocketOptions, this, bFwConnectFlagMember));
    // A descriptor of -1 after replaceSocket means the connect failed, and the firewall client's
    // errCode and errText describe why.
    if (iSocketMember.GetDescriptor() == -1) {
        // The host is kept for the error text, at most 255 characters of it.
        CopyInto(sRemoteHostnameMember, std::string(host, strnlen(host, 255)));
        const int code = client.errCode;
        const std::string text = client.errText;
        // The error code is chosen from errCode: a host that did not resolve gives the resolution
        // error, ECONNREFUSED gives the no-listener error, and any other failure gives the generic
        // connect error.
        uint32_t id = KWS_SC_SCONNECT;
        if (KwnHostNotResolved(code))
            id = KWS_SC_HOSTNAME_RESOLUTION_FAILED;
        else if (code == ECONNREFUSED)
            id = KWS_SC_SCONNECT_NOLISTENER;
        KWSession_DEBUG("socketConnection(): error=%d (%s): Can't connect to port=%d/%d\n", code, text.c_str(),
                        static_cast<int>(ulPortMember), static_cast<int>(ulPortV6Member));
        setLastError(id, 0, "ssis", "KWSession::socketConnection", sRemoteHostnameMember, code, text.c_str());
        setState(KWS_STATE_INIT);
        return 0;
    }
    KWSession_DEBUG("socketConnection(): Connection established local=%s remote=%s",
                    iSocketMember.GetLocalAddressString().c_str(), iSocketMember.GetPeerAddressString().c_str());
    // A connected socket leaves the session in CONNECTING until getConnection completes the
    // handshake.
    setState(KWS_STATE_CONNECTING);
    return 1;
}

// ---- The handshake.

int KWSessionDeprecated::getConnection(const void* hostArgument, const char* clientName)
{
    KWSession_DEBUG("getConnection()\n");
    // The address arrives untyped and is read as a NUL-terminated host name.
    const char* host = static_cast<const char*>(hostArgument);
    if (host == nullptr || *host == '\0') {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "vpAddressArg");
        return 0;
    }
    // With the chatter flag set, the call logs and returns 0 before any socket is opened; no error
    // code is set here.
    if (bChatterFlagMember) {
        processDebug(pEventMember, "** KWSession::getConnection (): - Session/nChatterFlag is set in the registry. "
                                   "Failing the connection.");
        return 0;
    }
    // The local protocol version and maximum data size are set before connecting, because the
    // negotiation after the response compares the peer's values with them.
    if (!setLocalProtocolVersion(kOwnProtocolVersion) || !setLocalMaxData(kOwnMaxData))
        return 0;
    if (getSocket(host, clientName) != 1)
        return 0;

    // A nonzero port attempt sends a fixed raw message before the connection request; only words
    // 0, 1, 2, 3 and 11 are set, and the rest stays zero.
    if (ulPortAttemptMember != 0) {
        kwdApplMsgType message;
        memset(&message, 0, sizeof message);
        message.words[0] = sizeof message;
        message.words[1] = 16;
        message.words[2] = 16;
        // Word 3 is 255 only when the process-info flag is 255; any other flag value gives 15.
        message.words[3] = iProcessInfoFlagMember == 255 ? 255 : 15;
        message.words[11] = 1;
        // The conversion works on the whole structure, so every word must be filled in host form
        // before it.
        kwdConvertHostToNet(message);
        // The daemon answers what follows; a failed write shows there.
        (void)sendBytes(iSocketMember, reinterpret_cast<const unsigned char*>(&message), sizeof message);
    }
    setState(KWS_STATE_CONNECTING);

    // Logs the remote host, the remote process, the failed step and the current last error in one
    // debug entry.
    auto failed = [this](const char* what) {
        processDebug(pEventMember,
                     "** KWSession::getConnection(...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                     "        - %s. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, what,
                     static_cast<unsigned long>(ulLastErrorMember));
    };
    // Sends the peer an abort that carries a status built from the given code.
    auto abort = [this](uint32_t code) {
        const kwsStatus status = AbortStatus(code);
        pabortConnection(&status);
    };

    int sent = 0;
    // Typed sessions send the connection request as an NNMessageBase object; the others send the
    // fixed kwsConnect structure as the body of KWS_PM_CONNECTION_REQ. Both carry the two platform
    // types.
    if (bTypedMessagesMember != 0) {
        namespace C = NNSession::fields::Connect;
        NNMessageBase request(NNSession::fields::kSubsystemIndex, C::kMessageIndex);
        request.setint64(C::ulClientPlatformType_field, C::ulClientPlatformType_slot,
                         static_cast<int64_t>(ePlatformTypeMember), C::kTagId, C::ulClientPlatformType_id);
        request.setint64(C::ulServerPlatformType_field, C::ulServerPlatformType_slot,
                         static_cast<int64_t>(eRemotePlatformTypeMember), C::kTagId, C::ulServerPlatformType_id);
        sent = sendObject(request, kUncounted, true);
    } else {
        kwsConnect request{};
        request.ulServerPlatformType = static_cast<uint32_t>(eRemotePlatformTypeMember);
        request.ulClientPlatformType = static_cast<uint32_t>(ePlatformTypeMember);
        kwsDatabuf body{};
        body.ulBufferSize = sizeof request;
        body.ulDataLength = sizeof request;
        body.pData = &request;
        sent = sendMessageInt(KWS_PM_CONNECTION_REQ, kSessionSubsystem, kUncounted, &body);
    }
    // A failed send only closes the socket: no abort is sent over a connection that could not
    // carry the request.
    if (!sent) {
        closeSocket();
        failed("sendMessageInt(KWS_PM_CONNECTION_REQ) failed");
        return 0;
    }

    // The response: only its header counts. Any type is taken, so that an abort in its place is
    // recognised.
    kwsHostProtocolHeader header{};
    uint32_t type = 0;
    int received = 0;
    int ok = 0;
    kwsStatus peerStatus{};
    bool peerStatusKnown = false;
    kwsDatabuf body{};
    // The buffer holds whichever is larger, a kwsStatus or 12 bytes, so a fixed-form abort's
    // status fits in the same place as a connection response body.
    unsigned char room[sizeof(kwsStatus) > 12 ? sizeof(kwsStatus) : 12] = {};
    const bool typedResponse = bTypedMessagesMember != 0;
    // Only the fixed form receives into the local buffer; typed messages arrive as an object in
    // response.
    if (!typedResponse) {
        body.ulBufferSize = sizeof room;
        body.pData = room;
    }
    std::unique_ptr<NNMessageBase> response;
    // ok reports failure, received reports whether a message came within the attach timeout, and
    // type tells which message it was.
    ok = receiveExpected(typedResponse, &type, kConnectingReceive, &body, &header, iAttachTimeoutMember, &received,
                         response);
    if (typedResponse) {
        // For a typed abort, only errnum is read from the status object it carries; without that
        // object the status stays unknown.
        if (ok && response != nullptr && type == KWS_PM_PABORT_REQ) {
            namespace P = NNSession::fields::PAbortRequest;
            namespace S = NNSession::fields::Status;
            NNMessageBase*& carried = response->getObjectAccessor(false, false, P::status_field, P::status_slot,
                                                                  P::kTagId, P::status_id,
                                                                  NNSession::fields::kSubsystemIndex, S::kMessageIndex);
            if (carried != nullptr) {
                peerStatus.errnum = static_cast<uint32_t>(carried->getint64(S::errnum_slot, S::kTagId, S::errnum_id));
                peerStatusKnown = true;
            }
        }
        // The typed object is dropped here because only the header values are used later.
        response.reset();
    } else if (ok && type == KWS_PM_PABORT_REQ && body.ulDataLength >= sizeof(kwsStatus)) {
        memcpy(&peerStatus, room, sizeof peerStatus);
        peerStatusKnown = true;
    }
    // A receive error aborts the connection with the current last error, and a fixed-form body is
    // freed before returning.
    if (!ok) {
        abort(ulLastErrorMember);
        failed("receiveMessageInt(KWS_PM_CONNECTION_RSP) failed");
        if (bTypedMessagesMember == 0)
            freeReceivedMessage(type, &body);
        return 0;
    }
    // received == 0 means the attach timeout passed with no message, which is reported as a
    // timeout.
    if (received == 0 || type != KWS_PM_CONNECTION_RSP) {
        if (received == 0) {
            abort(ulLastErrorMember);
            processDebug(pEventMember,
                         "** KWSession::getConnection(...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                         "        - receiveMessageInt(KWS_PM_CONNECTION_RSP) time out - could not complete "
                         "connection. Error=%lx.\n",
                         sRemoteHostnameMember, sRemoteProcessNameMember,
                         static_cast<unsigned long>(ulLastErrorMember));
            setLastError(KWS_SC_TIMEOUT, 0, "ss", "", sRemoteHostnameMember);
            return 0;
        }
        // A peer abort turns into a last error only when its status is the authentication-database
        // password code; any other status leaves the last error as it was.
        if (type == KWS_PM_PABORT_REQ) {
            // The peer ended it: nothing goes back.
            if (peerStatusKnown && peerStatus.errnum == KWS_SC_AUTHDBPASSWORD)
                setLastError(KWS_SC_AUTHDBPASSWORD, 0, "ss", "", sRemoteHostnameMember);
        } else {
            // A message of any other type in place of the response makes this side abort.
            abort(ulLastErrorMember);
        }
        failed("receiveMessageInt(KWS_PM_CONNECTION_RSP) failed");
        if (bTypedMessagesMember == 0)
            freeReceivedMessage(type, &body);
        return 0;
    }

    // The peer's version and maximum data size come from the response header alone, and the two
    // negotiations work from them.
    ulProtocolRemMember = header.pversion;
    ulMaxDataRemMember = header.maxdata;
    if (!negotiateProtocolVersion() || !negotiateMaxData()) {
        abort(ulLastErrorMember);
        processDebug(pEventMember,
                     "** KWSession::getConnection(...):\n        - RemoteHost=%s.\n        - Remote=%s.\n        - "
                     "Protocol negotiation failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }

    const uint32_t version = ulProtocolNegMember;
    // A negotiated version equal to kSameFormatVersion switches to typed messages. A higher
    // version does the same, and a session that was using fixed messages first picks its XML data
    // format. A lower version keeps the current mode.
    if (version == kSameFormatVersion) {
        bTypedMessagesMember = 1;
    } else if (version > kSameFormatVersion) {
        if (bTypedMessagesMember == 0) {
            eXmlDataFormatMember = KWS_DEFAULT_XML_DATA_FORMAT;
            unsigned long configured = 0;
            // The XML data format defaults to KWS_DEFAULT_XML_DATA_FORMAT and is replaced by
            // Session/nXMLDataFormat only when an instance is focused and that number is found.
            if (FocusSet() && KWPlatformInfo(0, 0).getNumber("Session", "nXMLDataFormat", &configured)) {
                eXmlDataFormatMember = static_cast<int>(configured);
                processDebug(pEventMember, "Using XML Data Format [%d] for this message\n", eXmlDataFormatMember);
            }
        }
        bTypedMessagesMember = 1;
    }

    // The process information goes out in the form now chosen, so a session switched to typed
    // messages above already sends an object here.
    if (shouldSendProcessInfoMsg(version)) {
        const OwnProcess own = CurrentProcess();
        namespace P = NNSession::fields::KwsProcessInfo;
        if (bTypedMessagesMember != 0) {
            NNMessageBase info(NNSession::fields::kSubsystemIndex, P::kMessageIndex);
            SetProcessInfo(info, own);
            info.setstring(P::sUserData_field, P::sUserData_slot, sUserDataMember, P::kTagId, P::sUserData_id);
            info.setint64(P::jobId_field, P::jobId_slot, llJobIdMember, P::kTagId, P::jobId_id);
            sent = sendObject(info, kUncounted, true);
        } else {
            kwsProcessInfo info = FixedProcessInfo(own);
            sent = SendFixedProcessInfo(*this, info);
        }
        // As with the connection request, a failed send closes the socket without an abort.
        if (!sent) {
            closeSocket();
            failed("sendMessageInt(KWS_PM_PROCESSINFO) failed");
            return 0;
        }

        std::string peerName;
        std::string peerService;
        uint32_t peerPid = 0;
        uint32_t peerTid = 0;
        received = 1;
        ok = 1;
        const bool typed = bTypedMessagesMember != 0;
        // A reply is awaited when messages are fixed, or when the version is above
        // kLastXdrVersion. For typed messages at kLastXdrVersion or below, no reply is read.
        if (!typed || version > kLastXdrVersion) {
            kwsProcessInfo fixed{};
            kwsDatabuf peerBody{};
            peerBody.ulBufferSize = sizeof fixed;
            peerBody.pData = &fixed;
            std::unique_ptr<NNMessageBase> peer;
            type = KWS_PM_PROCESSINFO;
            ok = receiveExpected(typed, &type, kConnectingReceive, &peerBody, nullptr, iAttachTimeoutMember, &received,
                                 peer);
            // Fixed-form names are measured with strnlen against their array size, so a name that
            // fills its array is still copied correctly.
            if (!typed && ok && received != 0) {
                peerName.assign(fixed.sProcessName, strnlen(fixed.sProcessName, sizeof fixed.sProcessName));
                peerPid = fixed.ulProcessID;
                peerTid = fixed.ulThreadID;
                peerService.assign(fixed.sServiceName, strnlen(fixed.sServiceName, sizeof fixed.sServiceName));
            } else if (typed && ok && peer != nullptr) {
                peerName = peer->getstringByRef(P::sProcessName_field, P::sProcessName_slot, P::kTagId,
                                                P::sProcessName_id);
                peerPid = static_cast<uint32_t>(peer->getint64(P::ulProcessID_slot, P::kTagId, P::ulProcessID_id));
                peerTid = static_cast<uint32_t>(peer->getint64(P::ulThreadID_slot, P::kTagId, P::ulThreadID_id));
                peerService = peer->getstringByRef(P::sServiceName_field, P::sServiceName_slot, P::kTagId,
                                                   P::sServiceName_id);
            } else if (typed && ok) {
                received = 0;
            }
        } else {
            // A typed peer of this age sends none: it is taken to be what was just sent.
            peerName = own.name;
            peerPid = own.pid;
            peerTid = own.tid;
        }
        if (!ok) {
            abort(ulLastErrorMember);
            failed("receiveMessageInt(KWS_PM_PROCESSINFO) failed");
            return 0;
        }
        if (received == 0) {
            abort(ulLastErrorMember);
            failed("receiveMessageInt(KWS_PM_PROCESSINFO) time out - could not complete connection");
            return 0;
        }
        // The peer's process name is cut to 64 characters and its service name to 256 before they
        // are stored.
        CopyInto(sRemoteProcessNameMember, peerName.substr(0, 64));
        ulRemotePIDMember = peerPid;
        ulRemoteTIDMember = peerTid;
        CopyInto(sRemoteServiceNameMember, peerService.substr(0, 256));
    }

    // The last status, the message counters and the send and receive times are reset, so they
    // count only this connection.
    oLastStatusMember = kwsStatus();
    ulMessagesSentMember = 0;
    ulMessagesReceivedMember = 0;
    tLastSendMember = 0;
    tLastReceiveMember = 0;
    setState(KWS_STATE_CONNECTED);
    return 1;
}

// ---- Host names.

bool KWSessionDeprecated::GetHostByName(const char* host, std::vector<CJyIPAddr>* addresses,
                                        KWS_PLATFORMTYPE targetPlatform, const char* nexServeHost,
                                        KWS_PLATFORMTYPE ownPlatform, CJyIPAddr::IP_FAMILY family)
{
    // Without an output vector the call fails at once, and no event is raised.
    if (addresses == nullptr)
        return false;
    std::string hostPart;
    std::string clientPart;
    int port = 0;
    int port2 = 0;
    // Only hostPart is used from this demangling; it is the name sent to the NexServe and shown in
    // the failure event.
    DemangleHostName(host, hostPart, clientPart, port, port2);

    // The full host string, mangled parts included, is resolved locally first; the NexServe is
    // asked only when this fails.
    CJyError resolved = KW_gethostbyname(host, *addresses, family);
    if (resolved.IsError()) {
        std::string nsHost;
        std::string nsClient;
        DemangleHostName(nexServeHost, nsHost, nsClient, port, port2);
        // A NexServe host with no client part fails the call, but only while the non-mangled flag
        // is set and the target is not NexServe. The flag is cleared on both paths, so the check
        // applies once per session.
        if (nsClient.empty() && bFailOnNonMangledHostMember != 0 && targetPlatform != KWS_PLATFORM_NEXSERVE) {
            processDebug(pEventMember, "Got an non mangled host name [%s]. Failing operation\n", OrNull(nexServeHost));
            bFailOnNonMangledHostMember = 0;
            return false;
        }
        bFailOnNonMangledHostMember = 0;
        // When the host is the NexServe itself, compared without regard to case, the NexServe is
        // not asked to resolve its own name.
        if (strcasecmp(hostPart.c_str(), nsHost.c_str()) != 0) {
            kwsRemoteHostResolutionRequestType request{};
            request.operation = static_cast<kwsRemoteHostResolutionOperationType>(1);
            request.sHostName = const_cast<char*>(hostPart.c_str());
            // The preferred family is 1 for IPv4, 2 for IPv6 and 0 for any other family.
            request.nPreferredFamily = family == CJyIPAddr::IP_FAMILY_IPV4   ? 1
                                       : family == CJyIPAddr::IP_FAMILY_IPV6 ? 2
                                                                             : 0;
            // Addresses are copied from the session's remote list only when the resolution returns
            // 1.
            if (ResolveRemoteHost(&request, targetPlatform, nexServeHost, ownPlatform) == 1)
                *addresses = vRemoteAddressesMember;
        }
    }
    // An empty list after both attempts raises the failure event with the host part, and a DNS
    // hint is logged.
    if (addresses->empty()) {
        if (pEventMember != nullptr) {
            pEventMember->addArgument(hostPart.c_str(), kTextArgument);
            pEventMember->MajorEvent(static_cast<int>(kFailedResolutionEvent), 0, 0);
            pEventMember->DebugLvl("KWSession::GetHostByName", 0,
                                   "Failed to resolve host name <%s>. Please make sure that the DNS settings are "
                                   "appropriate. %s",
                                   hostPart.c_str(), resolved.AsString().c_str());
        }
    }
    KWSession_DEBUG("Resolve HostName=%s retCode=%d\n", OrNull(host), static_cast<int>(resolved.GetCode()));
    // Success means at least one address, whichever path found it.
    return !addresses->empty();
}

int KWGetHostAddrFromHostName(const char* host, CJyIPAddr* address, int family)
{
    return KwGuardEntry("KWGetHostAddrFromHostName", -1, [&]() -> int {
        // Return codes: 0 on success, -2 when no NexServe host name can be found, and -3 when the
        // name does not resolve.
        if (!FocusSet()) {
            EvDebug log;
            log.DebugLvl("KWGetHostAddrFromHostName", 0, "%s", "Failed to get nexserve host name");
            return -2;
        }
        const std::string instance = KWPI_Focus::getFocus();
        std::string nexServeHost;
        KWS_PLATFORMTYPE own = static_cast<KWS_PLATFORMTYPE>(0);
        // The first role that is valid for the focused instance supplies both the NexServe host
        // name and the own platform type; the later calls then return at once.
        auto take = [&](KWPI_PlatformBase& role, KWS_PLATFORMTYPE type) {
            if (own != 0)
                return;
            role.setFocus(instance.c_str());
            if (role.invalidKWPlatform())
                return;
            const char* name = role.getVarIzuzodHostName();
            nexServeHost = name != nullptr ? name : "";
            own = type;
        };
        KWPI_VarIzuzod nexServe;
        KWPI_NexClient nexClient;
        KWPI_Stowhand stowhand;
        // The roles are tried in this order: NexServe, then client, then Stowhand.
        take(nexServe, KWS_PLATFORM_NEXSERVE);
        take(nexClient, KWS_PLATFORM_GLEANER);
        take(stowhand, KWS_PLATFORM_STOWHAND);

        KWSessionDeprecated session;
        if (own == 0 || nexServeHost.empty()) {
            EvDebug log;
            log.DebugLvl("KWGetHostAddrFromHostName", 0, "%s", "Failed to get nexserve host name");
            return -2;
        }
        std::vector<CJyIPAddr> list;
        // The target platform is always NexServe here, so the non-mangled-host check in
        // GetHostByName never fails this call.
        if (session.GetHostByName(host, &list, KWS_PLATFORM_NEXSERVE, nexServeHost.c_str(), own,
                                  static_cast<CJyIPAddr::IP_FAMILY>(family))) {
            if (address != nullptr)
                *address = list.front();
            return 0;
        }
        EvDebug log;
        log.DebugLvl("KWGetHostAddrFromHostName", 0, "GetHostByName [%s] Failed!", OrNull(host));
        return -3;
    });
}

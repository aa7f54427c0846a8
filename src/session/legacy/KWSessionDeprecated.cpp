// The legacy session object itself: construction and the settings it reads, reset, destruction,
// copying, the accessors and the debug dumps.
#include "session/legacy/KWSessionDeprecated.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/KwMonitor.h"
#include "base/KwSync.h"
#include "base/KWPI_Focus.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KwcBlockCipher.h"
#include "events/EvEvent.h"
#include "messages/NNMessageBase.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertIO.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

constexpr int64_t kTlsSettingsWindow = 3600;
constexpr long kMaxSocketBufferSize = 1048575;

// The configured management server's GUID and its lock: written by whichever session re-reads
// the TLS settings, read by isPeerNS of any session.
KwCriticalSectionH& NSGUIDLock()
{
    // A function-local static is built on the first call. Every session uses this one lock,
    // whichever translation unit reaches it first.
    static KwCriticalSectionH lock;
    return lock;
}

// This is true only when the focus text is non-null and non-empty. Every settings read in this
// file is gated on it, and when it is false, initializeInstance falls back to fixed defaults.
bool FocusIsSet()
{
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr && *focus != '\0';
}

// At most size - 1 bytes of text into a buffer of size bytes, always terminated.
template <size_t N>
void CopyText(char (&target)[N], const char* text)
{
    // A null source yields an empty field rather than leaving the old contents.
    if (text == nullptr) {
        target[0] = '\0';
        return;
    }
    // The scan stops at N - 1, so no more than that is read even from an unterminated source. For
    // example, with N = 32 and a 40-character text, 31 bytes are copied and target[31] becomes the
    // terminator.
    const size_t length = strnlen(text, N - 1);
    memcpy(target, text, length);
    target[length] = '\0';
}

// The first 24 characters of ctime's text of t (its line end dropped), into a 32-byte field.
void TimeText(time_t t, char (&field)[32])
{
    // ctime_r needs at least 26 bytes, and 64 leaves room. If the call fails, the text is left
    // empty.
    char text[64] = {};
    if (ctime_r(&t, text) == nullptr)
        text[0] = '\0';
    // ctime's text is 24 characters followed by a newline, so cutting at index 24 drops the
    // newline. A zero time is still formatted, as the epoch in local time, not left empty.
    text[24] = '\0';
    CopyText(field, text);
}

}  // namespace

// ---- Class-wide and process-wide values.

CKWSessionBlacklist KWSessionDeprecated::c_blacklist;
// The list holds four names, and the trailing nullptr marks its end.
const char* const KWSessionDeprecated::c_portsToCache[5] = {"JobManager", "MediaManager", "AppManager network access",
                                                            "CMDLINE_SERVICE", nullptr};
// initializeInstance reads this value. With 1, send retry is forced on; with 2, it is forced off;
// any other value takes the session setting.
int KWSessionDeprecated::c_nDisableRetryLogic = 0;
std::atomic<bool> KWSessionDeprecated::c_bServiceStopping{false};
bool KWSessionDeprecated::c_bXMLInitialized = false;
std::atomic<bool> KWSessionDeprecated::bPre10Clients{false};
// This holds the KwnNow value at the last TLS settings read. Starting at 0 makes the first focused
// initializeInstance read them, as long as the clock is already past the window.
std::atomic<int64_t> KWSessionDeprecated::cccLastCheckReg{0};
std::atomic<bool> KWSessionDeprecated::cccEnableSSL{false};
std::atomic<bool> KWSessionDeprecated::cccForceSSL{false};
std::atomic<bool> KWSessionDeprecated::cccEnableEnc{false};
// This is written and read only under NSGUIDLock.
std::string KWSessionDeprecated::cccNSGUID;

std::atomic<bool> bIgnoreChatterFlag{false};
// This value and the next are process-wide. The last session whose initializeInstance finds a
// valid setting decides them for every session.
std::atomic<long> lKWSSendBufferSize{65536};
std::atomic<long> lKWSRecvBufferSize{65536};
int KWS_DEFAULT_XML_DATA_FORMAT = 0;

std::string KWSessionDeprecated::getNSGUID()
{
    // A copy is returned under the lock, so the caller never holds a reference into a string that
    // another session may rewrite.
    KwCriticalSectionHold hold(&NSGUIDLock());
    return cccNSGUID;
}

bool getOldBrowseValueFromReg()
{
    return false;
}

// ---- Construction.

void KWSessionDeprecated::initMembers()
{
    // Every member gets a defined value before construct runs. construct and initializeInstance
    // delete pointer members and test the lock pointers against nullptr, which would be undefined
    // on indeterminate values.
    bFwConnectFlagMember = false;
    sVarIzuzodClientNameMember[0] = '\0';
    sRemoteHostnameMember[0] = '\0';
    sAttachHostArgMember[0] = '\0';
    sRemoteClientnameMember[0] = '\0';
    sRegisteredServiceMember[0] = '\0';
    ulPortMember = kDefaultPort;
    ulPortV6Member = 0;
    ulKwdPortMember = kDefaultPort;
    ulProtocolLclMember = kOwnProtocolVersion;
    ulProtocolRemMember = 0;
    ulProtocolNegMember = 0;
    ulPortAttemptMember = 0;
    bFailOnNonMangledHostMember = 0;
    bXdrCompressMember = true;
    bXdrDebugMember = false;
    bXmlCompressMember = false;
    // This matches the focused default used when nMinCompressKB is absent or zero.
    ulMinCompressSizeMember = 16384;
    ulMaxMessageSizeMember = kMaxMessageSize;
    memset(sRemoteProcessNameMember, 0, sizeof sRemoteProcessNameMember);
    ulRemotePIDMember = 0;
    ulRemoteTIDMember = 0;
    memset(sRemoteServiceNameMember, 0, sizeof sRemoteServiceNameMember);
    tLastMessageMember = 0;
    tEstablishedMember = 0;
    ulMaxDataLclMember = kOwnMaxData;
    ulMaxDataRemMember = 0;
    ulMaxDataNegMember = 0;
    ulStateMember = KWS_STATE_INIT;
    ulPreviousStateMember = KWS_STATE_INIT;
    ulMessagesSentMember = 0;
    ulMessagesReceivedMember = 0;
    bPreInstallModeMember = 0;
    bTypedMessagesMember = 0;
    tLastSendMember = 0;
    tLastReceiveMember = 0;
    ePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(0);
    eRemotePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(0);
    iAttachTimeoutMember = 120;
    iDisconnectTimeoutMember = 120;
    ulLastErrorMember = 0;
    sLastErrorTextMember = nullptr;
    ulLastSocketErrnoMember = 0;
    sLastSocketErrorTextMember = nullptr;
    oLastStatusMember = kwsStatus();
    m_ulSendDataSize = 0;
    pSendBufMember = nullptr;
    m_ulRecvDataSize = 0;
    pRecvBufMember = nullptr;
    ulMinMsgSizeBeforePaddingMember = 0;
    ulSmallMsgPaddingSizeMember = 0;
    pEventMember = nullptr;
    pIoLockMember = nullptr;
    pStateLockMember = nullptr;
    bAllowOversizeMember = true;
    eDataFormatMember = KWS_DATAFORMAT_XDR;
    eXmlEncryptionModeMember = 0;
    bPeerWantsSSLMember = false;
    pSendCipherMember = nullptr;
    pRecvCipherMember = nullptr;
    // Together with the next line, this means 40 retries, 30000 ms apart, until initializeInstance
    // reads the settings.
    iRetryCountMember = 40;
    iRetryIntervalMsMember = 30000;
    bSendRetryEnabledMember = 0;
    eLastAttachKindMember = 0;
    bTraceMember = 0;
    iIdleCallTimeoutMember = kDefaultIdleCallTimeout;
    iProcessInfoFlagMember = 15;
    m_pRcvStagingBuf = nullptr;
    llJobIdMember = 0;
    llAttachStageMember = 100;
    pTlsChannelMember = 0;
    pPatchedMembers = nullptr;
    eXmlDataFormatMember = 1;
    bChatterFlagMember = false;
}

KWSessionDeprecated::KWSessionDeprecated()
{
    // Every constructor funnels into construct with defaults for what it is not given. A
    // default-constructed CJySocket is passed where no socket is supplied, and construct attaches
    // a socket only when its descriptor is not -1.
    initMembers();
    construct(CJySocket(), nullptr, kDefaultPort, static_cast<KWS_PLATFORMTYPE>(0), KWS_DATAFORMAT_XDR);
}

KWSessionDeprecated::KWSessionDeprecated(CJySocket socket)
{
    initMembers();
    construct(socket, nullptr, kDefaultPort, static_cast<KWS_PLATFORMTYPE>(0), KWS_DATAFORMAT_XDR);
}

KWSessionDeprecated::KWSessionDeprecated(const char* host)
{
    initMembers();
    construct(CJySocket(), host, kDefaultPort, static_cast<KWS_PLATFORMTYPE>(0), KWS_DATAFORMAT_XDR);
}

KWSessionDeprecated::KWSessionDeprecated(uint32_t port)
{
    initMembers();
    construct(CJySocket(), nullptr, port, static_cast<KWS_PLATFORMTYPE>(0), KWS_DATAFORMAT_XDR);
}

KWSessionDeprecated::KWSessionDeprecated(KWS_PLATFORMTYPE platformType)
{
    initMembers();
    construct(CJySocket(), nullptr, kDefaultPort, platformType, KWS_DATAFORMAT_XDR);
}

KWSessionDeprecated::KWSessionDeprecated(const char* host, uint32_t port)
{
    initMembers();
    construct(CJySocket(), host, port, static_cast<KWS_PLATFORMTYPE>(0), KWS_DATAFORMAT_XDR);
}

KWSessionDeprecated::KWSessionDeprecated(CJySocket socket, const char* host, uint32_t port,
                                         KWS_PLATFORMTYPE platformType)
{
    initMembers();
    construct(socket, host, port, platformType, KWS_DATAFORMAT_XDR);
}

KWSessionDeprecated::KWSessionDeprecated(CJySocket socket, const char* host, uint32_t port,
                                         KWS_PLATFORMTYPE platformType, KWS_DATAFORMAT_ENUM dataFormat)
{
    initMembers();
    construct(socket, host, port, platformType, dataFormat);
}

int KWSessionDeprecated::construct(CJySocket socket, const char* host, uint32_t port,
                                   KWS_PLATFORMTYPE platformType, KWS_DATAFORMAT_ENUM dataFormat)
{
    // With create = 1, a new event is allocated, and buffer pointers, error fields and oversize
    // permission are cleared.
    initializeInstance(host, platformType, 1);
    KWSession_DEBUG("construct(%s, %s, %ld, %d)\n", CJySocketDescriptor::AsString(iSocketMember.GetDescriptor()).c_str(),
                    host != nullptr ? host : "NULL", static_cast<long>(port), static_cast<int>(platformType));
    // This runs after initializeInstance, which sets ulPortMember from the settings, so that reset
    // cannot overwrite what overridePort does with the argument.
    overridePort(port);
    // Given a live socket, the session starts in the connecting state, with its port and options
    // taken from that socket.
    if (socket.GetDescriptor() != -1) {
        replaceSocket(socket);
        setPortForSocket(iSocketMember);
        setSocketOptions(iSocketMember);
        setState(KWS_STATE_CONNECTING);
    }

    sVarIzuzodClientNameMember[0] = '\0';
    if (FocusIsSet()) {
        KWPlatformInfo info(0, 0);
        std::string name;
        if (info.getString("NexServe", "sNSCLIENTNAME", &name))
            CopyText(sVarIzuzodClientNameMember, name.c_str());
    }
    // An empty client name makes the client-name branch of isPeerNS never match.
    if (sVarIzuzodClientNameMember[0] == '\0')
        processDebug(pEventMember, "KWSession::construct(): Failed to get NS client name from registry");

    bXdrDebugMember = false;
    iIdleCallTimeoutMember = kDefaultIdleCallTimeout;
    // initMembers leaves this pointer null, so the first delete does nothing, and a second
    // construct on the same object does not leak the earlier set.
    delete pPatchedMembers;
    pPatchedMembers = new KWSPatchedMembers;
    bChatterFlagMember = false;
    if (FocusIsSet()) {
        KWPlatformInfo info(0, 0);
        unsigned long value = 0;
        if (info.getNumber("Session", "nXdrDebugEnabled", &value) && value != 0)
            bXdrDebugMember = true;
        value = 0;
        // Only 1 through kMaxIdleCallTimeout is accepted. A stored 0, or any value above the
        // maximum, keeps kDefaultIdleCallTimeout.
        if (info.getNumber("Session", "nIdleCallTimeOut", &value) && value >= 1 &&
            value <= static_cast<unsigned long>(kMaxIdleCallTimeout))
            iIdleCallTimeoutMember = static_cast<int>(value);
        refreshAntiChatterFlag();
        value = 0;
        // In this file the flag is only ever raised here, so once one session sees the setting it
        // stays true for the process. Only the test reset clears it.
        if (info.getNumber("NexServe", "bPre10Clients", &value) && value != 0)
            bPre10Clients = true;
    }

    // The locks are allocated only when absent, which initMembers guarantees on first
    // construction.
    if (pIoLockMember == nullptr)
        pIoLockMember = new KwCriticalSection;
    if (pStateLockMember == nullptr)
        pStateLockMember = new KwCriticalSection;
    eDataFormatMember = dataFormat;
    eLastAttachKindMember = 0;
    // construct's return value is whatever the pre-install message setup returns.
    const int result = CKwNetwork::InitPreInstallMessages();
    m_pRcvStagingBuf = nullptr;
    return result;
}

int KWSessionDeprecated::initializeInstance(const char* hostArg, KWS_PLATFORMTYPE platformType, int create)
{
    // The host may be this session's own name (copyIn passes it), which the reset below empties.
    const bool hasHost = hostArg != nullptr;
    const std::string host = hasHost ? hostArg : "";
    const bool focused = FocusIsSet();
    KWPI_Session session(0, 1);
    KWPlatformInfo info(0, 0);
    bFwConnectFlagMember = false;

    const int64_t now = KwnNow();
    // The TLS settings are shared by all sessions and re-read at most once per window. For
    // example, after a read at 1000, a call at 4600 skips (1000 + 3600 is not below 4600), while a
    // call at 4601 reads again. Unfocused calls never refresh them or move the timestamp.
    if (cccLastCheckReg.load() + kTlsSettingsWindow < now && focused) {
        auto flag = [&info](const char* name) {
            unsigned long value = 0;
            return info.getNumber("Session", name, &value) && value != 0;
        };
        cccEnableSSL = flag("nEnableSSL");
        cccForceSSL = flag("nForceSSL");
        cccEnableEnc = flag("nEnableEnc");
        std::string guid;
        // If no GUID is found, the stored GUID is emptied, and isPeerNS then rejects every peer on
        // its TLS path.
        if (!info.findVarIzuzodGUID(guid))
            guid.clear();
        {
            KwCriticalSectionHold hold(&NSGUIDLock());
            KWSessionDeprecated::cccNSGUID = guid;
        }
        cccLastCheckReg = now;
    }

    // The ciphers of an earlier connection are of no use to the next one.
    delete pRecvCipherMember;
    pRecvCipherMember = nullptr;
    delete pSendCipherMember;
    pSendCipherMember = nullptr;
    bPeerWantsSSLMember = false;
    // Socket and XML setup run on every call, including reinitialize and copyIn's reset of the
    // other session.
    KwSocket::initSockets();
    InitializeXML();
    // With create = 0 (reinitialize, or the other side of copyIn), the existing event is kept and
    // no new one is made.
    if (create)
        pEventMember = new EvEvent;

    bTraceMember = 0;
    if (focused) {
        std::string trace;
        // Tracing turns on when the setting exists and its first character is not '0'. For
        // example, "1" enables it and "0" or "05" leaves it off.
        if (info.getString("Session", "nDEBUGKWSESSION", &trace) && trace.c_str()[0] != '0')
            bTraceMember = 1;
    }
    KWSession_DEBUG("initializeInstance(%s, %d)\n", hasHost ? host.c_str() : "NULL", static_cast<int>(platformType));

    // From here on, negotiated, remote and per-connection values go back to their starting values,
    // so a reused object behaves like a fresh one for the next connection.
    ulRemotePIDMember = 0;
    ulRemoteTIDMember = 0;
    ulPortV6Member = 0;
    ulProtocolNegMember = 0;
    ulMaxDataRemMember = 0;
    ulMaxDataNegMember = 0;
    ulProtocolRemMember = 0;
    ulPortAttemptMember = 0;
    ulMessagesSentMember = 0;
    ulMessagesReceivedMember = 0;
    bPreInstallModeMember = 0;
    bTypedMessagesMember = 0;
    tLastSendMember = 0;
    tLastReceiveMember = 0;
    ulLastSocketErrnoMember = 0;
    sLastSocketErrorTextMember = nullptr;
    eRemotePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(0);
    ulProtocolLclMember = kOwnProtocolVersion;
    ulMaxDataLclMember = kOwnMaxData;
    ulStateMember = KWS_STATE_INIT;
    ulPreviousStateMember = KWS_STATE_INIT;
    ePlatformTypeMember = platformType;
    sRemoteHostnameMember[0] = '\0';
    sAttachHostArgMember[0] = '\0';
    sRemoteClientnameMember[0] = '\0';
    sRegisteredServiceMember[0] = '\0';
    sRemoteProcessNameMember[0] = '\0';
    sRemoteServiceNameMember[0] = '\0';
    bXdrCompressMember = true;
    bXmlCompressMember = false;
    ulMaxMessageSizeMember = kMaxMessageSize;
    replaceSocket(CJySocket());
    iSocketV6Member.Clear();
    iProcessInfoFlagMember = 15;
    pTlsChannelMember = 0;
    eXmlDataFormatMember = 1;
    llAttachStageMember = 100;

    if (focused) {
        // When focused, the port, timeouts and retry values come from the session settings object.
        // The interval is converted to milliseconds, so a setting of 30 gives 30000, the same as
        // the unfocused default.
        ulPortMember = static_cast<uint32_t>(session.getKWDPort());
        iAttachTimeoutMember = static_cast<int>(session.getAttachTimeOut(true));
        iDisconnectTimeoutMember = static_cast<int>(session.getDisconnectTimeOut(true));
        iRetryCountMember = static_cast<int>(session.getRetryCount(true));
        iRetryIntervalMsMember = static_cast<int>(session.getRetryInterval(true)) * 1000;
        // The process-wide override takes precedence over the session's own retry setting.
        if (c_nDisableRetryLogic == 1)
            bSendRetryEnabledMember = 1;
        else if (c_nDisableRetryLogic == 2)
            bSendRetryEnabledMember = 0;
        else
            bSendRetryEnabledMember = session.IsSendMesssageRetryEnabled(true) ? 1 : 0;

        auto number = [&info](const char* name, unsigned long& value) {
            value = 0;
            return info.getNumber("Session", name, &value);
        };
        unsigned long value = 0;
        bFailOnNonMangledHostMember = number("bFailOnNonMangledHost", value) && value != 0 ? 1 : 0;
        // The setting is in KB, so 8 becomes 8192 bytes. A missing or zero value gives 16384.
        ulMinCompressSizeMember = number("nMinCompressKB", value) && value != 0
                                      ? static_cast<uint32_t>(value * 1024)
                                      : 16384;
        // The padding values are taken as stored, zero included. A missing setting gives 0.
        ulMinMsgSizeBeforePaddingMember = number("nMinMsgSizeBeforePadding", value) ? static_cast<uint32_t>(value) : 0;
        ulSmallMsgPaddingSizeMember = number("nSmallMsgPaddingSize", value) ? static_cast<uint32_t>(value) : 0;
        setXMLEncryptionMode(number("bEnableXmlEncryption", value) && value != 0 ? KWS_XML_ENCRYPTION_SCRAMBLE : 0);
        // Only values from 1 to kMaxSocketBufferSize are accepted. Anything else leaves the
        // process-wide size as it was.
        if (number("nSendBufSize", value) && value >= 1 && value <= kMaxSocketBufferSize)
            lKWSSendBufferSize = static_cast<long>(value);
        if (number("nRecvBufSize", value) && value >= 1 && value <= kMaxSocketBufferSize)
            lKWSRecvBufferSize = static_cast<long>(value);
        // bAllowOlderClients changes only when the setting exists, so its previous value otherwise
        // survives.
        if (number("nAllowOlderClients", value))
            bAllowOlderClients = value != 0;
    } else {
        ulPortMember = kDefaultPort;
        iAttachTimeoutMember = 120;
        iDisconnectTimeoutMember = 120;
        bFailOnNonMangledHostMember = 0;
        // Unfocused, the compression minimum is 0, unlike the 16384 that initMembers and the
        // focused path use.
        ulMinCompressSizeMember = 0;
        ulMinMsgSizeBeforePaddingMember = 0;
        ulSmallMsgPaddingSizeMember = 0;
        setXMLEncryptionMode(0);
        iRetryCountMember = 40;
        iRetryIntervalMsMember = 30000;
        bSendRetryEnabledMember = 0;
    }
    // The KWD port always mirrors whichever port was just chosen.
    ulKwdPortMember = ulPortMember;

    // Only a creating call clears these. With create = 0, the existing buffers and error text are
    // kept, not freed.
    if (create) {
        m_ulSendDataSize = 0;
        pSendBufMember = nullptr;
        m_ulRecvDataSize = 0;
        pRecvBufMember = nullptr;
        bAllowOversizeMember = true;
        ulLastErrorMember = 0;
        sLastErrorTextMember = nullptr;
    }

    oLastStatusMember = kwsStatus();
    if (hasHost)
        CopyText(sRemoteHostnameMember, host.c_str());
    tLastMessageMember = 0;
    tEstablishedMember = 0;
    llJobIdMember = 0;
    // The job id follows the event. When there is no event, it stays 0.
    if (pEventMember != nullptr)
        llJobIdMember = pEventMember->getJobId();

    KWSession_DEBUG("Session/nEnableSSL=%d", cccEnableSSL.load() ? 1 : 0);
    KWSession_DEBUG("Session/nForceSSL=%d", cccForceSSL.load() ? 1 : 0);
    KWSession_DEBUG("Session/nEnableEnc=%d", cccEnableEnc.load() ? 1 : 0);
    // This always reports success, whether or not the settings were found.
    return 1;
}

int KWSessionDeprecated::reinitialize(CJySocket socket, KWS_PLATFORMTYPE platformType)
{
    // A socket with descriptor -1 is refused with a missing-argument error, and the session is
    // left untouched.
    if (socket.GetDescriptor() == -1) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "iSocketArg");
        return 0;
    }
    // A session that is still connecting only has its socket closed. Any other state must
    // disconnect successfully first, otherwise the session is not reset and 0 is returned.
    if (ulStateMember == KWS_STATE_CONNECTING) {
        closeSocket();
    } else if (disconnect() != 1) {
        processDebug(pEventMember,
                     "** KWSession::reinitialize(...):\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "disconnect() failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }
    // Passing a null host empties the remote host name. create = 0 keeps the event, locks, buffers
    // and last error.
    initializeInstance(nullptr, platformType, 0);
    KWSession_DEBUG("reinitialize(%s, %d)\n", CJySocketDescriptor::AsString(socket.GetDescriptor()).c_str(),
                    static_cast<int>(platformType));
    // The steps from here match construct's handling of a supplied socket: attach it, take its
    // port and options, and enter the connecting state.
    replaceSocket(socket);
    setPortForSocket(iSocketMember);
    setSocketOptions(iSocketMember);
    setState(KWS_STATE_CONNECTING);
    return 1;
}

KWSessionDeprecated::~KWSessionDeprecated()
{
    KWSession_DEBUG("~KwSession()\n");
    // How the sockets are let go depends on the peer type and state, and this is decided while the
    // event, locks, buffers and ciphers all still exist.
    if (iSocketMember.GetDescriptor() != -1 || iSocketV6Member.GetDescriptor() != -1) {
        if (eRemotePlatformTypeMember == KWS_PLATFORM_BARE_PEER) {
            // This peer's descriptors belong to someone else: nothing is sent, nothing closed.
        } else if (ulStateMember == KWS_STATE_LISTENING) {
            closeSocket();
        } else if (ulStateMember == KWS_STATE_DescriptorMapped) {
            // Mapped descriptors live on in the process they were mapped into.
        } else {
            kwsStatus status;
            status.errtype = 2;
            status.errnum = ulLastErrorMember;
            status.close = 2;
            pabortConnection(&status);
        }
    }

    // Because this is released with free, the pointer may only ever hold nullptr or memory from
    // the malloc family.
    free(sLastErrorTextMember);
    sLastErrorTextMember = nullptr;
    delete pEventMember;
    pEventMember = nullptr;
    delete pIoLockMember;
    delete pStateLockMember;
    delete[] pSendBufMember;
    delete[] pRecvBufMember;
    delete pPatchedMembers;
    // This integer holds a CCCSocket pointer, and 0 means there is no TLS channel.
    if (pTlsChannelMember != 0)
        cccDestroySocket(reinterpret_cast<CCCSocket*>(static_cast<uintptr_t>(pTlsChannelMember)));
    delete pSendCipherMember;
    delete pRecvCipherMember;
    iSocketMember.Clear();
    iSocketV6Member.Clear();
}

// ---- Copying.

KWSessionDeprecated& KWSessionDeprecated::operator=(const KWSessionDeprecated& other)
{
    KWSession_DEBUG("operator=(): %p <= %p\n", static_cast<void*>(this), static_cast<const void*>(&other));
    // The self-assignment check matters because the cipher steps below would otherwise delete this
    // object's own ciphers and then null them.
    if (&other == this)
        return *this;

    // The fixed-size name fields are copied whole, terminators included. The event, locks,
    // buffers, error text, TLS channel, client name and compression settings remain this object's
    // own.
    memcpy(sRemoteHostnameMember, other.sRemoteHostnameMember, sizeof sRemoteHostnameMember);
    memcpy(sAttachHostArgMember, other.sAttachHostArgMember, sizeof sAttachHostArgMember);
    memcpy(sRemoteClientnameMember, other.sRemoteClientnameMember, sizeof sRemoteClientnameMember);
    memcpy(sRegisteredServiceMember, other.sRegisteredServiceMember, sizeof sRegisteredServiceMember);
    memcpy(sRemoteProcessNameMember, other.sRemoteProcessNameMember, sizeof sRemoteProcessNameMember);
    // What the other session read ahead stays with it.
    replaceSocket(other.iSocketMember);
    iSocketV6Member = other.iSocketV6Member;
    ulPortMember = other.ulPortMember;
    ulPortV6Member = other.ulPortV6Member;
    ulKwdPortMember = other.ulKwdPortMember;
    ulProtocolLclMember = other.ulProtocolLclMember;
    ulProtocolRemMember = other.ulProtocolRemMember;
    ulProtocolNegMember = other.ulProtocolNegMember;
    ulMaxDataLclMember = other.ulMaxDataLclMember;
    ulMaxDataRemMember = other.ulMaxDataRemMember;
    ulMaxDataNegMember = other.ulMaxDataNegMember;
    ulPortAttemptMember = other.ulPortAttemptMember;
    bFailOnNonMangledHostMember = other.bFailOnNonMangledHostMember;
    ulRemotePIDMember = other.ulRemotePIDMember;
    ulRemoteTIDMember = other.ulRemoteTIDMember;
    ulMessagesSentMember = other.ulMessagesSentMember;
    ulMessagesReceivedMember = other.ulMessagesReceivedMember;
    bPreInstallModeMember = other.bPreInstallModeMember;
    bTypedMessagesMember = other.bTypedMessagesMember;
    tLastSendMember = other.tLastSendMember;
    tLastReceiveMember = other.tLastReceiveMember;
    ePlatformTypeMember = other.ePlatformTypeMember;
    eRemotePlatformTypeMember = other.eRemotePlatformTypeMember;
    iAttachTimeoutMember = other.iAttachTimeoutMember;
    iDisconnectTimeoutMember = other.iDisconnectTimeoutMember;
    oLastStatusMember = other.oLastStatusMember;
    bAllowOversizeMember = other.bAllowOversizeMember;
    eDataFormatMember = other.eDataFormatMember;
    eXmlEncryptionModeMember = other.eXmlEncryptionModeMember;
    iRetryCountMember = other.iRetryCountMember;
    iRetryIntervalMsMember = other.iRetryIntervalMsMember;
    bSendRetryEnabledMember = other.bSendRetryEnabledMember;
    eLastAttachKindMember = other.eLastAttachKindMember;
    oLastAttachRequestMember = other.oLastAttachRequestMember;
    bTraceMember = other.bTraceMember;
    ulMaxMessageSizeMember = other.ulMaxMessageSizeMember;
    tLastMessageMember = other.tLastMessageMember;
    tEstablishedMember = other.tEstablishedMember;
    ulMinMsgSizeBeforePaddingMember = other.ulMinMsgSizeBeforePaddingMember;
    ulSmallMsgPaddingSizeMember = other.ulSmallMsgPaddingSizeMember;
    sPeerAddressMember = other.sPeerAddressMember;
    iIdleCallTimeoutMember = other.iIdleCallTimeoutMember;
    sUserDataMember = other.sUserDataMember;
    llJobIdMember = other.llJobIdMember;
    bPeerWantsSSLMember = other.bPeerWantsSSLMember;
    ulStateMember = other.ulStateMember;
    ulPreviousStateMember = other.ulStateMember;
    // Patched members are copied only when both sides have a set. If either is missing, nothing is
    // copied.
    if (pPatchedMembers != nullptr && other.pPatchedMembers != nullptr)
        *pPatchedMembers = *other.pPatchedMembers;
    spTlsLocalInfoMember = other.spTlsLocalInfoMember;
    spTlsPeerInfoMember = other.spTlsPeerInfoMember;
    // Ciphers are moved, not shared. This object deletes its own, takes the other's and nulls the
    // other's pointers, so each cipher is deleted by exactly one session. Because the source is
    // const, these members must be mutable for this to compile.
    delete pSendCipherMember;
    pSendCipherMember = other.pSendCipherMember;
    other.pSendCipherMember = nullptr;
    delete pRecvCipherMember;
    pRecvCipherMember = other.pRecvCipherMember;
    other.pRecvCipherMember = nullptr;
    return *this;
}

int KWSessionDeprecated::copyIn(KWSessionDeprecated& other, int reinitOther)
{
    // Only this session's state lock is held, not the other's.
    KwCriticalSectionLock hold(pStateLockMember);
    int result = 0;
    // Copying is allowed only while this session has no socket and its state is neither 0 nor
    // KWS_STATE_BADMUTEX. Any other case reports an invalid-state error naming the state and
    // returns 0.
    if (iSocketMember.GetDescriptor() == -1 && ulStateMember != 0 && ulStateMember != KWS_STATE_BADMUTEX) {
        *this = other;
        // With reinitOther set to 1, the other session is reset for reuse while keeping its own
        // host name.
        if (reinitOther == 1)
            other.initializeInstance(other.sRemoteHostnameMember, other.ePlatformTypeMember, 0);
        result = 1;
    } else {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember, lookupText(static_cast<int>(ulStateMember), kwsStateNames));
    }
    KWSession_DEBUG("copyIn(): %p <= %p\n", static_cast<void*>(this), static_cast<void*>(&other));
    return result;
}

void KWSessionDeprecated::setState(uint32_t state)
{
    // Only one step of history is kept, so two quick changes lose the earlier state.
    ulPreviousStateMember = ulStateMember;
    ulStateMember = state;
}

// ---- Negotiated values.

namespace {

// Each entry ties a member to the error reported when that member is zero, and to the argument
// name reported when no output pointer is given.
struct NegotiatedValue {
    uint32_t KWSessionDeprecated::*member;
    uint32_t zeroCode;
    const char* argument;
};

const NegotiatedValue kMaxData = {&KWSessionDeprecated::ulMaxDataNegMember, KWS_SC_INVMAXDATA, "ulpReturnMaxDataArg"};
const NegotiatedValue kLocalMaxData = {&KWSessionDeprecated::ulMaxDataLclMember, KWS_SC_INVMAXDATA,
                                       "ulpReturnMaxDataArg"};
const NegotiatedValue kRemoteMaxData = {&KWSessionDeprecated::ulMaxDataRemMember, KWS_SC_INVMAXDATA,
                                        "ulpReturnMaxDataArg"};
const NegotiatedValue kVersion = {&KWSessionDeprecated::ulProtocolNegMember, KWS_SC_INVPROTOCOL, "ulpReturnVersionArg"};
const NegotiatedValue kLocalVersion = {&KWSessionDeprecated::ulProtocolLclMember, KWS_SC_INVPROTOCOL,
                                       "ulpReturnVersionArg"};
const NegotiatedValue kRemoteVersion = {&KWSessionDeprecated::ulProtocolRemMember, KWS_SC_INVPROTOCOL,
                                        "ulpReturnVersionArg"};

int ReadNegotiated(KWSessionDeprecated& session, const NegotiatedValue& value, uint32_t* out)
{
    // A null output pointer is a missing-argument error.
    if (out == nullptr) {
        session.setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", session.sRemoteHostnameMember, value.argument);
        return 0;
    }
    const uint32_t v = session.*value.member;
    // Zero is treated as not yet known. For example, before any negotiation ulMaxDataNegMember is
    // 0, so getMaxData returns 0 with KWS_SC_INVMAXDATA and leaves *out alone.
    if (v == 0) {
        session.setLastError(value.zeroCode, 0, "ss", "", session.sRemoteHostnameMember);
        return 0;
    }
    *out = v;
    return 1;
}

}  // namespace

int KWSessionDeprecated::getMaxData(uint32_t* out)
{
    return ReadNegotiated(*this, kMaxData, out);
}

int KWSessionDeprecated::getLocalMaxData(uint32_t* out)
{
    return ReadNegotiated(*this, kLocalMaxData, out);
}

int KWSessionDeprecated::getRemoteMaxData(uint32_t* out)
{
    return ReadNegotiated(*this, kRemoteMaxData, out);
}

int KWSessionDeprecated::getProtocolVersion(uint32_t* out)
{
    return ReadNegotiated(*this, kVersion, out);
}

int KWSessionDeprecated::getLocalProtocolVersion(uint32_t* out)
{
    return ReadNegotiated(*this, kLocalVersion, out);
}

int KWSessionDeprecated::getRemoteProtocolVersion(uint32_t* out)
{
    return ReadNegotiated(*this, kRemoteVersion, out);
}

// ---- Small operations.

CJySocket KWSessionDeprecated::getSocketDescriptor()
{
    return iSocketMember;
}

bool KWSessionDeprecated::isPeerNS() const
{
    // The TLS identity check applies when SSL is enabled and the remote protocol is above 4097,
    // when SSL is forced, or when the peer asked for it. With SSL enabled and a remote protocol of
    // exactly 4097, the client-name comparison is used instead.
    if ((cccEnableSSL.load() && ulProtocolRemMember > 4097) || cccForceSSL.load() || bPeerWantsSSLMember) {
        if (spTlsPeerInfoMember == nullptr)
            return false;
        // With no management server's GUID configured nothing identifies it: a certificate
        // without a GUID proves nothing.
        const std::string guid = getNSGUID();
        return !guid.empty() && spTlsPeerInfoMember->given_name == guid;
    }
    // Likewise without a configured client name: a peer naming no client must not match it.
    return sVarIzuzodClientNameMember[0] != '\0' && strcmp(sRemoteClientnameMember, sVarIzuzodClientNameMember) == 0;
}

void KWSessionDeprecated::EnablePreInstall()
{
    bPreInstallModeMember = 1;
}

void KWSessionDeprecated::setIdleCallTimeOut(int seconds)
{
    // Values outside 1 to kMaxIdleCallTimeout are ignored without any error, which is the same
    // range the constructor accepts from the settings.
    if (seconds >= 1 && seconds <= kMaxIdleCallTimeout)
        iIdleCallTimeoutMember = seconds;
}

kwsFlagType KWSessionDeprecated::getXMLEncryptionMode()
{
    return eXmlEncryptionModeMember;
}

void KWSessionDeprecated::setXMLEncryptionMode(kwsFlagType mode)
{
    eXmlEncryptionModeMember = mode;
}

void KWSessionDeprecated::enableXMLCompression()
{
    // XDR and XML compression are switched as a pair, so after this call only XML compression is
    // on.
    bXdrCompressMember = false;
    bXmlCompressMember = true;
}

// ---- Dumps.

void KWSessionDeprecated::getSessionDebugInfo(KW_SESSION_DEBUG_INFO& info)
{
    // Zeroing first means every field not set below is zero or an empty string.
    memset(&info, 0, sizeof info);
    info.rPID = ulRemotePIDMember;
    info.rTID = ulRemoteTIDMember;
    info.socket = iSocketMember.GetDescriptor();
    CopyText(info.remoteProcessName, sRemoteProcessNameMember);
    TimeText(tEstablishedMember, info.Established);
    TimeText(tLastMessageMember, info.LastMessage);
    CopyText(info.clientName, sRemoteHostnameMember);
}

const char* KWSessionDeprecated::getSessionDebugInfo(std::string& text)
{
    KW_SESSION_DEBUG_INFO info;
    getSessionDebugInfo(info);
    char line[2048];
    // Anything longer than the 2047-byte buffer is truncated by snprintf.
    snprintf(line, sizeof line,
             "rPID=<%6d>, rTID=<%6d>, socket=<%6d>, remoteProcessName=<%s>, sRemoteClientnameMember=<%s>, "
             "Established=<%s>, LastMessage=<%s>",
             static_cast<int>(info.rPID), static_cast<int>(info.rTID), info.socket, info.remoteProcessName,
             info.clientName, info.Established, info.LastMessage);
    text = line;
    // The pointer stays valid only while the caller's string is neither changed nor destroyed.
    return text.c_str();
}

void KWSessionDeprecated::prtKWSession() const
{
    static const char* const kFunction = "KWSession::prtKWSession";
    // Output goes through a local event object, not the session's pEventMember, so this works even
    // when the session has no event.
    EvEvent log;
    log.Debug(kFunction, "Hostname = %s\n", sRemoteHostnameMember);
    log.Debug(kFunction, "iSocketMember = %s\n", CJySocketDescriptor::AsString(iSocketMember.GetDescriptor()).c_str());
    log.Debug(kFunction, "ulPortMember = %lu\n", static_cast<unsigned long>(ulPortMember));
    log.Debug(kFunction, "ulLastErrorMember = %lx\n", static_cast<unsigned long>(ulLastErrorMember));
    log.Debug(kFunction, "ulProtocolLclMember = %lx\n", static_cast<unsigned long>(ulProtocolLclMember));
    log.Debug(kFunction, "ulProtocolRemMember = %lx\n", static_cast<unsigned long>(ulProtocolRemMember));
    log.Debug(kFunction, "ulProtocolNegMember = %lx\n", static_cast<unsigned long>(ulProtocolNegMember));
    log.Debug(kFunction, "ulMaxDataLclMember = %lu\n", static_cast<unsigned long>(ulMaxDataLclMember));
    log.Debug(kFunction, "ulMaxDataRemMember = %lu\n", static_cast<unsigned long>(ulMaxDataRemMember));
    log.Debug(kFunction, "ulMaxDataNegMember = %lu\n", static_cast<unsigned long>(ulMaxDataNegMember));
    log.Debug(kFunction, "ulStateMember = %lx\n", static_cast<unsigned long>(ulStateMember));
    log.Debug(kFunction, "ulPreviousStateMember = %lx\n", static_cast<unsigned long>(ulPreviousStateMember));
}

std::string KWSessionDeprecated::getObjectNameString(kwsHostProtocolHeader& header)
{
    NNMessageBase* message = nullptr;
    std::string error;
    std::string name;
    // A result of 0 with a message means the header named a known message, and its tag name is
    // returned. Otherwise the error text from the construction attempt is returned as the name.
    if (NNMessageBase::constructObject(header.subsystem, header.messageType, "", message, false, error) == 0 &&
        message != nullptr) {
        name = message->getTagName();
    } else {
        processDebug(pEventMember,
                     "** KWSession::getObjectNameString ():\n        - Could not get message ID and Name from Header. "
                     "MessageType [%lx]. \n",
                     static_cast<unsigned long>(header.messageType));
        name = error;
    }
    // The message is deleted on both paths. On failure it may be null, and deleting null does
    // nothing.
    delete message;
    return name;
}

// ---- Test access.

void KWSessionDeprecatedTestAccess::setCiphers(KWSessionDeprecated& session, KwcBlockCipher* send,
                                               KwcBlockCipher* receive)
{
    // The session takes ownership of both ciphers and deletes any it already held. The same
    // pointer must not be handed to two sessions.
    delete session.pSendCipherMember;
    delete session.pRecvCipherMember;
    session.pSendCipherMember = send;
    session.pRecvCipherMember = receive;
}

void KWSessionDeprecatedTestAccess::resetProcessState()
{
    // The process-wide values go back to their initial definitions. A zero cccLastCheckReg makes
    // the next focused initializeInstance re-read the TLS settings. c_bXMLInitialized,
    // KWS_DEFAULT_XML_DATA_FORMAT and c_blacklist are not touched.
    KWSessionDeprecated::c_nDisableRetryLogic = 0;
    KWSessionDeprecated::c_bServiceStopping = false;
    KWSessionDeprecated::bPre10Clients = false;
    KWSessionDeprecated::cccLastCheckReg = 0;
    KWSessionDeprecated::cccEnableSSL = false;
    KWSessionDeprecated::cccForceSSL = false;
    KWSessionDeprecated::cccEnableEnc = false;
    {
        KwCriticalSectionHold hold(&NSGUIDLock());
        KWSessionDeprecated::cccNSGUID.clear();
    }
    bIgnoreChatterFlag = false;
    lKWSSendBufferSize = 65536;
    lKWSRecvBufferSize = 65536;
}

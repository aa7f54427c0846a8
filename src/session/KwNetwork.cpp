/*
 * Holds the process-wide session settings with their time-limited re-read, the building, hand-over
 * and teardown of CKwNetwork sessions, and small queries made under the session's locks. Every
 * constructor runs ConstructBase and then, except the copy constructor, Init; Init ends in
 * readConfig, which refreshes the shared CKwNetworkConfig and copies its values into the session
 * and into process-wide atomics. Decisions taken once per process are checked without a lock, then
 * checked again under kwnToSendEventsCS. A back-end is deleted only through DeleteBackend, which
 * holds the connection lock and then the back-end lock. Ownership of a back-end moves through
 * TakeConnection, which leaves the source CLOSED without one.
 */
#include "session/KwNetwork.h"

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/Kwcl.h"
#include "foundation/FXErrorUtil.h"
#include "log/EvDebugFileInstance.h"
#include "messages/NNMessageBase.h"
#include "msggen/SubsystemHooks.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertIO.h"
#include "certs/KwClntCertInit.h"
#include "session/KwnZelkCreator.h"
#include "session/KwnClock.h"
#include "session/KwnConnectionStats.h"
#include "session/KwnSocketCreator.h"
#include "xdrgen/KwSession.h"

namespace {

// Seconds between two re-reads of the settings: with lastRefresh 800, a refresh at 1000 returns
// early (200 < 300), and one at 1100 reads again.
constexpr int64_t kRefreshWindow = 300;
// Seconds between two GUID reads inside refresh, so the GUID is read at most once every 12
// refreshes.
constexpr int64_t kGUIDWindow = 3600;
// Upper bound for an idle call time-out, one second short of 24 hours; both readConfig and
// SetIdleCallTimeOut ignore values above it.
constexpr uint32_t kMaxIdleCallTimeOut = 86399;

// The trace log's own file instance: the trace must not share the session's module log.
EvDebugFileInstance& NSTraceInstance()
{
    // A function-local static, built on first use, so its construction is thread-safe and needs no
    // static-init order.
    static EvDebugFileInstance instance;
    return instance;
}

bool OpenNSTrace(EvDebug& trace, EvDebugFileInstance* instance)
{
    // The default opener; readConfig turns tracing back off when it returns false.
    return trace.initialize(instance, EvDebug::getLogId("NSNetworkMessages"), 0, false, std::string());
}

std::atomic<CKwNetwork::NSTraceOpener>& NSTraceOpenerSlot()
{
    // Loaded afresh at each decision, so a test opener swapped in through SetNSTraceOpenerForTest
    // takes effect at the next undecided readConfig.
    static std::atomic<CKwNetwork::NSTraceOpener> opener{&OpenNSTrace};
    return opener;
}

KwCriticalSectionH& SSLFlagsCS()
{
    // Serializes writers of cccForceSSL and cccEnableEnc so the two are changed as a pair.
    static KwCriticalSectionH section;
    return section;
}

}  // namespace

KwCriticalSectionH& kwnToSendEventsCS()
{
    static KwCriticalSectionH section;
    return section;
}

std::atomic<bool> bAllowOlderClients{false};
std::atomic<bool> bIgnoreKWNChatterFlag{false};

CKwNetworkConfig CKwNetwork::m_networkConfig;
EvDebug CKwNetwork::m_DebugNS;
// 0 means no decision yet; readConfig fixes it to 1 or 2 once per process.
std::atomic<int> CKwNetwork::m_LogNSMessages{0};
// -1 means no decision yet; the first readConfig copies the interval setting in and later changes
// are not picked up.
std::atomic<int> CKwNetwork::m_nLogXDRMsgsInterval{-1};
std::atomic<bool> CKwNetwork::m_XMLInitDone{false};
std::atomic<bool> CKwNetwork::captureStats{false};
std::atomic<bool> CKwNetwork::bPre10Clients{false};
// 0 means no decision yet; readConfig never stores 0, so the first value it stores stays.
std::atomic<uint32_t> CKwNetwork::m_PayLoadTimeOut{0};
std::atomic<int> CKwNetwork::cccForceSSL{0};
std::atomic<int> CKwNetwork::cccEnableEnc{0};

// ---- CKwNetworkConfig

CKwNetworkConfig::CKwNetworkConfig()
{
    // lastRefresh starts at 0, so the first refresh with an instance in focus always reads.
    init();
}

CKwNetworkConfig::~CKwNetworkConfig() = default;

void CKwNetworkConfig::init()
{
    nMinCompressKB = 0;
    nSmallMsgPaddingSize = 0;
    nMinMsgSizeBeforePadding = 0;
    nIdleCallTimeOut = 0;
    bEnableXmlEncryption = 0;
    nChatterFlag = 0;
    bPre10Clients = 0;
    nAllowOlderClients = 0;
    nTrackNSMessages = 0;
    nPayLoadTimeOut = 0;
    Idle_Disconnect_sec = 0;
    UseTestMessage_sec = 0;
    nCollectSessionStats = 0;
    nLogXDRMsgsIntervalSecs = 0;
    nXdrDebugEnabled = 0;
    sNSCLIENTNAME.clear();
    nForceSSL = 0;
    nEnableEnc = 0;
    nsGUID.clear();
    lastRefresh = 0;
    lastGUIDRead = 0;
}

void CKwNetworkConfig::readGUID()
{
    KWPlatformInfo info(0, 0);
    std::string guid;
    // A failed lookup empties nsGUID; readConfig then tries again on every call until a GUID is
    // found.
    nsGUID = info.findVarIzuzodGUID(guid) ? guid : std::string();
}

void CKwNetworkConfig::refresh()
{
    const int64_t now = KwnNow();
    // This first check under the read lock only, which is cheap, lets most calls within the window
    // return without blocking on the write lock.
    readLock();
    const int64_t last = lastRefresh;
    readUnlock();
    if (now - last < kRefreshWindow)
        return;
    const char* focus = KWPI_Focus::getFocus();
    // Without a focused instance nothing is read and lastRefresh stays where it was, so the next
    // call tries again.
    if (focus == nullptr || *focus == '\0')
        return;

    writeLock();
    // Checked again under the write lock, because another thread may have refreshed between
    // readUnlock and writeLock; without this both threads would read the registry.
    if (now - lastRefresh < kRefreshWindow) {
        writeUnlock();
        return;
    }
    // The time is stamped before reading; a value that cannot be read then waits a full window and
    // reads as 0 meanwhile.
    lastRefresh = now;
    KWPlatformInfo info(0, 0);
    // The field is zeroed first, so a value removed from the registry reads as 0 instead of
    // keeping its old value.
    auto number = [&info](const char* section, const char* name, unsigned long& field) {
        field = 0;
        unsigned long value = 0;
        if (info.getNumber(section, name, &value))
            field = value;
    };
    number("Session", "nMinCompressKB", nMinCompressKB);
    number("Session", "nSmallMsgPaddingSize", nSmallMsgPaddingSize);
    number("Session", "nMinMsgSizeBeforePadding", nMinMsgSizeBeforePadding);
    number("Session", "nIdleCallTimeOut", nIdleCallTimeOut);
    number("Session", "bEnableXmlEncryption", bEnableXmlEncryption);
    number("Session", "nChatterFlag", nChatterFlag);
    // Read from the "NexServe" section; the numbers around it come from "Session".
    number("NexServe", "bPre10Clients", bPre10Clients);
    number("Session", "nAllowOlderClients", nAllowOlderClients);
    number("Session", "nTrackNSMessages", nTrackNSMessages);
    number("Session", "nPayLoadTimeOut", nPayLoadTimeOut);
    number("Session", "Idle_Disconnect_sec", Idle_Disconnect_sec);
    number("Session", "UseTestMessage_sec", UseTestMessage_sec);
    number("Session", "nCollectSessionStats", nCollectSessionStats);
    number("Session", "nLogXDRMsgsIntervalSecs", nLogXDRMsgsIntervalSecs);
    number("Session", "nXdrDebugEnabled", nXdrDebugEnabled);
    sNSCLIENTNAME.clear();
    std::string name;
    if (info.getString("NexServe", "sNSCLIENTNAME", &name))
        sNSCLIENTNAME = name;
    number("Session", "nForceSSL", nForceSSL);
    number("Session", "nEnableEnc", nEnableEnc);
    // The first refresh reads the GUID too, because lastGUIDRead starts at 0.
    if (now - lastGUIDRead >= kGUIDWindow) {
        lastGUIDRead = now;
        readGUID();
    }
    writeUnlock();
}

// ---- KWNPatchedMembers

KWNPatchedMembers::KWNPatchedMembers() : remoteServicePack(-1), idleDisconnectSec(0), testMessageSec(0) {}

KWNPatchedMembers::KWNPatchedMembers(const KWNPatchedMembers& other)
    : remoteServicePack(other.remoteServicePack),
      idleDisconnectSec(other.idleDisconnectSec),
      testMessageSec(other.testMessageSec)
{
}

KWNPatchedMembers& KWNPatchedMembers::operator=(const KWNPatchedMembers&)
{
    return *this;
}

KWNPatchedMembers::~KWNPatchedMembers() = default;

// ---- CNetworkCacheVars

CNetworkCacheVars::CNetworkCacheVars()
    : timeout(0),
      step(0),
      messageType(0),
      port(0),
      flags(0),
      status(0),
      requestHeader{},
      tlsSocket(nullptr),
      stagedMessage(nullptr),
      scratch(nullptr),
      auxSession(nullptr),
      cacheUsed(0),
      passSession(0)
{
}

// The TLS channel is released through the channel library's destroy call; scratch is an array, so
// it needs delete[].
CNetworkCacheVars::~CNetworkCacheVars()
{
    if (tlsSocket != nullptr)
        cccDestroySocket(tlsSocket);
    delete stagedMessage;
    delete[] scratch;
    delete auxSession;
}

// ---- CKwNetwork: construction

void CKwNetwork::ConstructBase()
{
    m_bypassFirewall = false;
    // Each lock is allocated here and deleted in the destructor after Reset, whose DeleteBackend
    // still takes both.
    m_connLock = new KwCriticalSectionH;
    m_xmlFamilyTranslation = 0;
    m_sessionMode = 0;
    m_xmlMode = false;
    m_xdrDebug = false;
    m_compressionEnabled = false;
    m_xmlCompression = false;
    m_xmlEncryptionMode = 0;
    m_compressThreshold = 0;
    m_paddingSize = 0;
    m_paddingLimit = 0;
    m_ownProtocolVersion = 0;
    m_ownMaxData = 0;
    m_peerPlatformType = 0;
    m_maxMessageSize = 0;
    m_remoteProcessId = 0;
    m_remoteThreadId = 0;
    m_peerClientPlatformType = 0;
    m_state = 0;
    m_backend = nullptr;
    m_rawDaemonOption = false;
    m_attachKind = 0;
    m_negotiatedVersion = 0;
    m_negotiatedMaxData = 0;
    m_xmlDataFormat = 0;
    m_jobId = 0;
    m_sessionTransport.header.owned = true;
    m_sessionTransport.data.owned = true;
    // Pointers are nulled before Init runs, because Init deletes m_patched and m_stats; deleting
    // null does nothing, where garbage would crash.
    m_patched = nullptr;
    m_debugLevel = 0;
    m_idleCallTimeOut = 0;
    m_serverReceiving = false;
    m_antiChatter = false;
    m_peerWantsSSL = false;
    m_sendCipher = nullptr;
    m_recvCipher = nullptr;
    m_ioContext = nullptr;
    m_cacheVars = nullptr;
    m_stats = nullptr;
    m_lastSend = 0;
    m_lastReceive = 0;
    m_subsystemOverride = 0;
    m_backendLock = new KwCriticalSectionH;
    m_nexnetMark = 0;
}

CKwNetwork::CKwNetwork()
{
    // The order matters: ConstructBase gives Init null pointers to delete and live locks to use.
    ConstructBase();
    Init();
}

CKwNetwork::CKwNetwork(CSessionPort::SessType_e type)
{
    ConstructBase();
    Init();
    m_remotePort.type = type;
}

CKwNetwork::CKwNetwork(CSessionConnectionBase* backend)
{
    ConstructBase();
    Init();
    m_backend = backend;
    m_state = AUTHENTICATING;
    // The back-end writes its failures into this session's container, whose address stays fixed
    // for the session's life.
    if (m_backend != nullptr)
        m_backend->SetEvMsgContainer(m_lastEvent);
}

void CKwNetwork::Init()
{
    m_xmlFamilyTranslation = 0;
    m_sessionMode = 0;
    m_xmlMode = false;
    m_xdrDebug = false;
    // Unlike ConstructBase, Init sets the working defaults: compression on, the default threshold
    // and size limits, and data format 1.
    m_compressionEnabled = true;
    m_xmlCompression = false;
    m_xmlEncryptionMode = 0;
    m_compressThreshold = kDefaultCompressThreshold;
    m_paddingSize = 0;
    m_paddingLimit = 0;
    m_ownProtocolVersion = kOwnProtocolVersion;
    m_ownMaxData = kOwnMaxData;
    m_peerPlatformType = 0;
    m_maxMessageSize = kMaxMessageSize;
    m_remoteProcessId = 0;
    m_remoteThreadId = 0;
    m_state = INIT;
    m_rawDaemonOption = false;
    m_attachKind = 0;
    m_negotiatedVersion = 0;
    m_negotiatedMaxData = 0;
    m_xmlDataFormat = 1;
    m_idleCallTimeOut = kDefaultIdleCallTimeOut;
    m_serverReceiving = false;
    m_antiChatter = false;
    m_peerWantsSSL = false;
    m_subsystemOverride = 0;

    m_jobId = m_debug.getJobId();
    delete m_patched;
    // readConfig, called below, writes into this block, so it must exist first.
    m_patched = new KWNPatchedMembers;
    // Both stamps are set to the same now, so the idle check counts from construction.
    const int64_t now = KwnNow();
    m_lastSend = static_cast<time_t>(now);
    m_lastReceive = static_cast<time_t>(now);
    delete m_stats;
    m_stats = new KwnConnectionStats(static_cast<long>(now));
    readConfig();
    // Double-checked: the atomic is read without a lock and read again under kwnToSendEventsCS,
    // and it is set only after both calls have finished, so a second thread never skips ahead of
    // an initialization still in progress.
    if (!m_XMLInitDone.load()) {
        KwCriticalSectionHold hold(&kwnToSendEventsCS());
        if (!m_XMLInitDone.load()) {
            NNMessageBase::Initialize();
            NNSession::RegisterSubsystem();
            m_XMLInitDone = true;
        }
    }
    InitPreInstallMessages();
    m_debugLevel = 0;
}

// Copies the connection fields and takes the back-end pointer. Nulling other's pointer and marking
// other CLOSED keeps other's Reset from aborting or deleting the back-end both sessions would
// otherwise share.
void CKwNetwork::TakeConnection(CKwNetwork& other)
{
    m_xmlFamilyTranslation = other.m_xmlFamilyTranslation;
    m_sessionMode = other.m_sessionMode;
    m_xmlMode = other.m_xmlMode;
    m_xdrDebug = other.m_xdrDebug;
    m_compressionEnabled = other.m_compressionEnabled;
    m_xmlCompression = other.m_xmlCompression;
    m_xmlEncryptionMode = other.m_xmlEncryptionMode;
    m_compressThreshold = other.m_compressThreshold;
    m_paddingSize = other.m_paddingSize;
    m_paddingLimit = other.m_paddingLimit;
    m_localClientName = other.m_localClientName;
    m_ownProtocolVersion = other.m_ownProtocolVersion;
    m_ownMaxData = other.m_ownMaxData;
    m_peerPlatformType = other.m_peerPlatformType;
    m_maxMessageSize = other.m_maxMessageSize;
    m_remoteHostName = other.m_remoteHostName;
    m_remoteClientName = other.m_remoteClientName;
    m_remoteProcessName = other.m_remoteProcessName;
    m_remoteProcessId = other.m_remoteProcessId;
    m_remoteThreadId = other.m_remoteThreadId;
    m_remoteServiceName = other.m_remoteServiceName;
    m_listenPort = other.m_listenPort;
    m_localServiceName = other.m_localServiceName;
    // Atomic fields are copied through load, since atomics cannot be copy-assigned.
    m_state = other.m_state.load();
    m_backend = other.m_backend;
    m_remotePort = other.m_remotePort;
    m_hostNamePort = other.m_hostNamePort;
    m_rawDaemonOption = other.m_rawDaemonOption;
    m_attachKind = other.m_attachKind;
    m_negotiatedVersion = other.m_negotiatedVersion;
    m_negotiatedMaxData = other.m_negotiatedMaxData;
    m_peerUserData = other.m_peerUserData;
    m_jobId = other.m_jobId;
    m_lastSend = other.m_lastSend.load();
    m_lastReceive = other.m_lastReceive.load();
    // The back-end records its failures into the session that owns it.
    if (m_backend != nullptr)
        m_backend->SetEvMsgContainer(m_lastEvent);
    other.m_backend = nullptr;
    other.m_state = CLOSED;
}

// Init is not run, so the copy reads no settings and m_stats stays null. m_patched is allocated
// here because the destructor deletes it and IsConnectionIdle dereferences it.
CKwNetwork::CKwNetwork(CKwNetwork& other)
{
    ConstructBase();
    m_patched = new KWNPatchedMembers;
    TakeConnection(other);
    // Settings that TakeConnection leaves alone are copied here for a new session; operator= does
    // not copy them.
    m_xmlDataFormat = other.m_xmlDataFormat;
    m_idleCallTimeOut = other.m_idleCallTimeOut;
    m_serverReceiving = other.m_serverReceiving;
    m_subsystemOverride = other.m_subsystemOverride;
}

CKwNetwork& CKwNetwork::operator=(CKwNetwork& other)
{
    if (&other == this)
        return *this;
    // A connection still held here would be lost without a close once other's moves in.
    if (m_backend != nullptr && m_backend != other.m_backend)
        DeleteBackend();
    TakeConnection(other);
    m_peerWantsSSL = other.m_peerWantsSSL;
    m_tlsPeer = other.m_tlsPeer;
    m_tlsLocal = other.m_tlsLocal;
    // This session's old ciphers are deleted before other's are taken over, and other's pointers
    // are nulled so the ciphers are not deleted twice.
    delete m_sendCipher;
    delete m_recvCipher;
    m_sendCipher = other.m_sendCipher;
    m_recvCipher = other.m_recvCipher;
    other.m_sendCipher = nullptr;
    other.m_recvCipher = nullptr;
    *m_patched = *other.m_patched;
    return *this;
}

CKwNetwork::~CKwNetwork()
{
    // Statistics are logged only while captureStats is on; LogConnectionStatistics logs
    // regardless.
    if (m_stats != nullptr) {
        if (captureStats.load())
            m_stats->LogStatistics(GetConnectionStr());
        delete m_stats;
        m_stats = nullptr;
    }
    // Reset may abort and delete the back-end, which takes both locks, so the locks are deleted
    // only afterwards.
    Reset();
    delete m_patched;
    m_patched = nullptr;
    delete m_backendLock;
    m_tlsPeer.reset();
    m_tlsLocal.reset();
    delete m_connLock;
}

// ---- Reset

void CKwNetwork::DeleteBackend()
{
    // A send or receive of another thread holds the connection lock for its whole length, a
    // readiness check the back-end lock: neither may be inside the back-end when it goes.
    KwCriticalSectionHold connection(m_connLock);
    // Taken in the documented order: connection lock first, back-end lock second.
    KwCriticalSectionHold hold(m_backendLock);
    delete m_backend;
    m_backend = nullptr;
}

void CKwNetwork::Reset()
{
    if (m_state == LISTENING) {
        CSessionConnectionBase* temporary = nullptr;
        // A listening session needs a back-end of its port's type only to unregister the port; for
        // any other type nothing is unregistered.
        if (m_listenPort.type == CSessionPort::SESS_TCP || m_listenPort.type == CSessionPort::SESS_TCP2)
            temporary = KwnCreateSocketConnection();
        else if (m_listenPort.type == CSessionPort::SESS_ZELK)
            temporary = KwnCreateZelkConnection();
        if (temporary != nullptr) {
            CJyError error = temporary->UnRegisterPort(m_localServiceName.c_str(), &m_listenPort);
            if (error.IsError() && m_debugLevel > 0) {
                m_debug.Debug(__FUNCTION__, "%s",
                              CJyString::Format("Failed to delete the port in registry for service {1}. Error: {2}",
                                                CJyString(m_localServiceName.c_str()),
                                                CJyString(error.AsString().c_str()))
                                  .c_str());
            }
            delete temporary;
        }
    }
    if (m_backend != nullptr) {
        // A LISTENING back-end is deleted without an abort; a connected one is aborted with a
        // 5-second limit and the result is ignored, since the back-end goes either way.
        if (m_state != LISTENING && m_backend->IsConnected(false)) {
            if (m_debugLevel > 10) {
                m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                                 "Network object is not disconnected. Please disconnect before deleting the network "
                                 "object. Aborting the connection");
            }
            kwsStatus status{};
            status.errtype = KWS_ERRTYPE_SESSION;
            status.errnum = 0;
            status.close = KWS_CLOSE_ABORT;
            bool timedOut = false;
            (void)AbortConnection(status, 5, timedOut);
        }
        DeleteBackend();
    }
    delete m_sendCipher;
    m_sendCipher = nullptr;
    delete m_recvCipher;
    m_recvCipher = nullptr;
    delete m_cacheVars;
    m_cacheVars = nullptr;

    // Negotiated and per-connection values return to their defaults. Names, ports, job id,
    // m_nexnetMark and the padding and threshold settings are kept.
    m_negotiatedMaxData = 0;
    m_xmlDataFormat = 1;
    m_state = INIT;
    m_negotiatedVersion = 0;
    m_attachKind = 0;
    m_remoteThreadId = 0;
    m_ownProtocolVersion = kOwnProtocolVersion;
    m_ownMaxData = kOwnMaxData;
    m_peerPlatformType = 0;
    m_xmlFamilyTranslation = 0;
    m_sessionMode = 0;
    m_xmlMode = false;
    m_compressionEnabled = true;
    m_xmlCompression = false;
    m_xmlEncryptionMode = 0;
    m_maxMessageSize = kMaxMessageSize;
    m_remoteProcessId = 0;
    m_rawDaemonOption = false;
}

// ---- Settings

void CKwNetwork::readConfig()
{
    CKwNetworkConfig& config = m_networkConfig;
    // The refresh may do nothing within its window; the values below then come from the last read.
    config.refresh();

    config.readLock();
    const bool noGUID = config.nsGUID.empty();
    config.readUnlock();
    // Retried here, outside the 3600-second window, whenever no GUID is known yet.
    if (noGUID) {
        config.writeLock();
        KWPlatformInfo info(0, 0);
        std::string guid;
        if (info.findVarIzuzodGUID(guid))
            config.nsGUID = guid;
        config.writeUnlock();
    }

    config.readLock();
    const int forceSSL = static_cast<int>(config.nForceSSL);
    const int enableEnc = static_cast<int>(config.nEnableEnc);
    // The pair is written only when the setting differs from what is stored, so most calls take no
    // lock here.
    if (forceSSL != cccForceSSL.load() || enableEnc != cccEnableEnc.load()) {
        KwCriticalSectionHold hold(&SSLFlagsCS());
        cccForceSSL = forceSSL;
        cccEnableEnc = enableEnc;
    }

    // Only ever sets XDR debugging on; a setting of 0 leaves the current value as it is.
    if (config.nXdrDebugEnabled != 0)
        m_xdrDebug = true;
    // The setting is in KB: 4 gives 4 * 1024 = 4096 bytes, while 0 keeps the default of 16384.
    m_compressThreshold =
        config.nMinCompressKB == 0 ? kDefaultCompressThreshold : static_cast<uint32_t>(config.nMinCompressKB * 1024);
    if (config.nSmallMsgPaddingSize != 0)
        m_paddingSize = static_cast<uint32_t>(config.nSmallMsgPaddingSize);
    if (config.nMinMsgSizeBeforePadding != 0)
        m_paddingLimit = static_cast<uint32_t>(config.nMinMsgSizeBeforePadding);
    // Values outside 1..86399 are ignored: 0 or 90000 keeps the current time-out, such as the
    // default 600.
    if (config.nIdleCallTimeOut >= 1 && config.nIdleCallTimeOut <= kMaxIdleCallTimeOut)
        m_idleCallTimeOut = static_cast<uint32_t>(config.nIdleCallTimeOut);
    if (config.bEnableXmlEncryption != 0)
        m_xmlEncryptionMode = 512;
    if (config.nChatterFlag != 0 && !bIgnoreKWNChatterFlag.load())
        m_antiChatter = true;
    m_nsClientName = config.sNSCLIENTNAME;

    // bPre10Clients can only become true here, whereas bAllowOlderClients follows the setting on
    // every call.
    if (config.bPre10Clients != 0)
        bPre10Clients = true;
    bAllowOlderClients = config.nAllowOlderClients != 0;

    // Decided once per process: 1 when tracking is off, 2 when on. If the trace cannot be opened
    // the decision falls back to 1, so a later call does not try again.
    if (m_LogNSMessages.load() == 0) {
        KwCriticalSectionHold hold(&kwnToSendEventsCS());
        if (m_LogNSMessages.load() == 0) {
            m_LogNSMessages = 1;
            if (config.nTrackNSMessages != 0) {
                m_LogNSMessages = 2;
                if (!NSTraceOpenerSlot().load()(m_DebugNS, &NSTraceInstance())) {
                    m_debug.Error(__FUNCTION__, "Failed to initialize %s.log", "NSNetworkMessages");
                    m_LogNSMessages = 1;
                }
            }
        }
    }
    if (m_nLogXDRMsgsInterval.load() == -1) {
        KwCriticalSectionHold hold(&kwnToSendEventsCS());
        if (m_nLogXDRMsgsInterval.load() == -1)
            m_nLogXDRMsgsInterval = static_cast<int>(config.nLogXDRMsgsIntervalSecs);
    }
    if (m_PayLoadTimeOut.load() == 0)
        m_PayLoadTimeOut = config.nPayLoadTimeOut != 0 ? static_cast<uint32_t>(config.nPayLoadTimeOut) : 1u;
    // Only non-zero settings override the block's values, so 0 in the registry does not clear an
    // earlier value.
    if (config.Idle_Disconnect_sec != 0)
        m_patched->idleDisconnectSec = static_cast<uint32_t>(config.Idle_Disconnect_sec);
    if (config.UseTestMessage_sec != 0)
        m_patched->testMessageSec = static_cast<uint32_t>(config.UseTestMessage_sec);
    // Follows the latest setting, for every session in the process.
    captureStats = config.nCollectSessionStats != 0;
    config.readUnlock();
}

void CKwNetwork::ResetProcessStateForTest()
{
    ResetClientCertWaitForTest();
    m_networkConfig.writeLock();
    // Written under the write lock; init sets lastRefresh back to 0, so the next readConfig reads
    // again.
    m_networkConfig.init();
    m_networkConfig.writeUnlock();
    m_LogNSMessages = 0;
    m_nLogXDRMsgsInterval = -1;
    captureStats = false;
    bPre10Clients = false;
    bAllowOlderClients = false;
    bIgnoreKWNChatterFlag = false;
    m_PayLoadTimeOut = 0;
    cccForceSSL = 0;
    cccEnableEnc = 0;
}

CKwNetwork::NSTraceOpener CKwNetwork::SetNSTraceOpenerForTest(NSTraceOpener opener)
{
    // Null restores the default opener, and the opener it replaces is returned.
    return NSTraceOpenerSlot().exchange(opener != nullptr ? opener : &OpenNSTrace);
}

// ---- Queries and small operations

bool CKwNetwork::IsConnected()
{
    const auto connectedState = [this] {
        // The state is loaded once per evaluation, so both comparisons see the same value.
        const int state = m_state;
        return state == LISTENING || state == ATTACHED;
    };
    if (!connectedState())
        return false;
    // The back-end goes only under the back-end lock. Whoever holds it now either uses the
    // back-end (a readiness check, for its whole wait) or deletes it in a close, which marks the
    // state CLOSED first: the state answers then, without waiting for the lock.
    if (!m_backendLock->enter(false))
        return connectedState();
    const bool present = m_backend != nullptr;
    m_backendLock->leave();
    return present && connectedState();
}

bool CKwNetwork::IsConnectionIdle(uint32_t* seconds)
{
    const uint32_t limit = m_patched->idleDisconnectSec;
    if (limit == 0)
        return false;
    // Idle time counts from the later stamp: with a limit of 60 and the last traffic at 1000, now
    // = 1061 gives elapsed 61, true and *seconds 61, while 1060 gives false.
    const int64_t last = static_cast<int64_t>(m_lastSend > m_lastReceive ? m_lastSend : m_lastReceive);
    const int64_t elapsed = KwnNow() - last;
    if (elapsed <= static_cast<int64_t>(limit))
        return false;
    if (seconds != nullptr)
        *seconds = static_cast<uint32_t>(elapsed);
    return true;
}

CJyError CKwNetwork::SetConnectionParams()
{
    // Under the connection lock, like every call that uses the back-end outside a transfer: a
    // disconnect of another thread cannot delete it meanwhile.
    KwCriticalSectionHold connection(m_connLock);
    // State and back-end are checked under the lock that keeps a disconnect from deleting the
    // back-end.
    if ((m_state != LISTENING && m_state != ATTACHED) || m_backend == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not in current state for set-options. Current state is: %d",
                                       m_state.load());
    CJyError error = m_backend->SetConnectionParams();
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

CJyError CKwNetwork::GetSessionConnLock(CSessionConnectionBase*& backend)
{
    backend = nullptr;
    // On success the lock stays held and the caller must end with ReleaseSessionConn; on failure
    // it has already been left.
    m_connLock->enter(true);
    if (m_backend == nullptr) {
        m_connLock->leave();
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
    }
    backend = m_backend;
    return CJyError();
}

CJyError CKwNetwork::GetSessionConnTryLock(CSessionConnectionBase*& backend)
{
    backend = nullptr;
    // A non-blocking try, so a caller never waits behind a long send or receive.
    if (!m_connLock->enter(false))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to acquire lock to get the Connection");
    if (m_backend == nullptr) {
        m_connLock->leave();
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
    }
    backend = m_backend;
    return CJyError();
}

CJyError CKwNetwork::ReleaseSessionConn()
{
    // Pairs with a successful GetSessionConnLock or GetSessionConnTryLock; the lock is recursive,
    // so each enter needs one leave.
    m_connLock->leave();
    return CJyError();
}

void CKwNetwork::SetIdleCallTimeOut(int seconds)
{
    // Same range as readConfig: 0, negative values or 86400 leave the time-out unchanged.
    if (seconds >= 1 && seconds <= static_cast<int>(kMaxIdleCallTimeOut))
        m_idleCallTimeOut = static_cast<uint32_t>(seconds);
}

void CKwNetwork::setJobId(long long jobId)
{
    // As SetConnectionParams: the back-end stays while the lock is held.
    KwCriticalSectionHold connection(m_connLock);
    m_jobId = jobId;
    // Without a back-end the id is only stored, for a later back-end to receive.
    if (m_backend != nullptr)
        m_backend->setJobID(jobId);
}

void CKwNetwork::setLocalService(const std::string& service)
{
    m_localServiceName = service;
}

void CKwNetwork::CleanupOpenSSLThreadCtx()
{
    // Both the session transport's and the cipher library's per-thread state are released.
    cccCleanupOpenSSLThreadCtx();
    Kwcl::cleanupThreadCtx(nullptr);
}

// ---- Statistics and the last event

void CKwNetwork::LogConnectionStatistics()
{
    // No captureStats check, unlike the destructor; nothing is logged when the copy constructor
    // left m_stats null.
    if (m_stats != nullptr)
        m_stats->LogStatistics(GetConnectionStr());
}

CJyError CKwNetwork::GetEvMsgContainer(KwLastMsgContainer** out)
{
    if (out == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Input container is empty");
    *out = &m_lastEvent;
    return CJyError();
}

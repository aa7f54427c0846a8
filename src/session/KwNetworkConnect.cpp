// Making a connection: the connecting side's step (GetConnection) and the accepting side's
// (Listen, Accept, PeekDataFormat, ReplyConnection). Both sides exchange the connection request
// and response, negotiate the smaller of the two protocol versions and data sizes, switch to typed
// control messages above version 4096, and exchange process information.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/MachDep/MDProcess.h"
#include "base/KWPI_Focus.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertStore.h"
#include "session/KwnZelkCreator.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"
#include "session/KwnHandshake.h"
#include "session/KwnSocketCreator.h"
#include "session/KwnAuthShared.h"
#include "xdrgen/KwSession.h"

using kwnauth::FocusSet;

namespace {

// This event code is stored in m_lastEvent when Listen or Accept is called in the wrong state.
constexpr uint32_t KWS_SC_INVSTATE = 0x0900001E;
// A negotiated version strictly above this switches the session to typed control messages; 4096
// itself stays XDR.
constexpr uint32_t kTypedVersion = 4096;
// At exactly this version the switch to typed mode skips reading the nXMLDataFormat setting.
constexpr uint32_t kTypedSameFormatVersion = 4097;
// This is the pause between certificate store loads, in milliseconds.
constexpr int kCertWaitSleepMs = 5000;
// The certificate wait gives up once fewer than this many seconds of the timeout would remain.
constexpr int kCertWaitMargin = 4;
// Only a certificate of this kind in the loaded authorities ends the certificate wait.
constexpr int kPerClientCAKind = 3;

// Set once client certificates were seen; every later connect of the process skips the wait.
std::atomic<bool> have_client_certs{false};

// The service mark is the focus's own state; only a class of its family may read it.
struct ServiceMark : KWPI_Focus {
    static bool IsService() { return IsAServer != 0; }
};


// Any format other than XML, DATA_FORMAT_UNKNOWN included, prints as "XDR".
const char* FormatText(CKwNetwork::DataFormatType_e format)
{
    return format == CKwNetwork::DATA_FORMAT_XML ? "XML" : "XDR";
}

// withInit false makes INIT print "Unknown"; Listen passes false and Accept passes true. LISTENING
// and CLOSED have no case and also print "Unknown".
const char* StateName(int state, bool withInit)
{
    switch (state) {
    case CKwNetwork::FAILED: return "FAILED";
    case CKwNetwork::INIT: return withInit ? "INIT" : "Unknown";
    case CKwNetwork::AUTHENTICATING: return "AUTHENTICATING";
    case CKwNetwork::ATTACHED: return "ATTACHED";
    default: return "Unknown";
    }
}

// A new back-end for a port of type: 1 TCP, 3 the SCSI transport, and 4 TCP where the caller
// takes that kind (listening, the asynchronous attach); none for any other type.
CSessionConnectionBase* MakeBackend(CSessionPort::SessType_e type, bool takesTcp2)
{
    // With takesTcp2 false, SESS_TCP2 yields null, which the callers turn into error 774 "Unknown
    // port type".
    if (type == CSessionPort::SESS_TCP || (takesTcp2 && type == CSessionPort::SESS_TCP2))
        return KwnCreateSocketConnection();
    if (type == CSessionPort::SESS_ZELK)
        return KwnCreateZelkConnection();
    return nullptr;
}

}  // namespace

namespace kwnhandshake {

uint32_t OwnThreadId()
{
    // The id's low 32 bits: the message carries a 32-bit word.
    return static_cast<uint32_t>(pthread_self());
}

// The process's own id and name are taken from the system each time, never from the debug log's
// copies: those stay 0 and empty until a module log opens, which a host may never manage, and the
// peer must learn who we are all the same.
uint32_t OwnProcessId()
{
    return static_cast<uint32_t>(getpid());
}

// The process name as 64 bytes, copied like strncpy.
void CopyProcessName(char (&out)[64])
{
    // setProcessInfo must fill the MDProcess before getProcessName is read.
    MDProcess self;
    self.setProcessInfo();
    // Copied like strncpy: the first 64 bytes, NUL-filled behind a shorter name.
    const char* name = self.getProcessName();
    // The length is capped at 64, so a name of 64 bytes or more fills out with no terminating NUL.
    // Every reader of these arrays here bounds them with strnlen for that reason.
    const size_t length = strnlen(name, sizeof out);
    memset(out, 0, sizeof out);
    // An empty name leaves the array all zeros.
    if (length != 0)
        memcpy(out, name, length);
}

// The conversion uses strnlen, so a full 64-byte name without a NUL still converts without reading
// past the array.
std::string ProcessNameText()
{
    char name[64];
    CopyProcessName(name);
    return std::string(name, strnlen(name, sizeof name));
}

// This gives lowercase hex without a prefix, so 255 becomes "ff". A 32-bit value needs at most 8
// digits, which fits the 16-byte buffer.
std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return text;
}

// The typed process information of this side: the own identity, and what each side adds.
void FillTypedProcessInfo(NNMessageBase& info, const std::string* service, long long jobId,
                          const std::string* userData)
{
    namespace P = NNSession::fields::KwsProcessInfo;
    info.setstring(P::sProcessName_field, P::sProcessName_slot, ProcessNameText(), P::kTagId, P::sProcessName_id);
    info.setint64(P::ulProcessID_field, P::ulProcessID_slot, OwnProcessId(), P::kTagId, P::ulProcessID_id);
    info.setint64(P::ulThreadID_field, P::ulThreadID_slot, OwnThreadId(), P::kTagId, P::ulThreadID_id);
    // Only the accepting side passes a service name; the connecting side passes null and sends
    // none.
    if (service != nullptr)
        info.setstring(P::sServiceName_field, P::sServiceName_slot, *service, P::kTagId, P::sServiceName_id);
    // The job id goes out only together with the user data. The connecting side passes both, and
    // the accepting side passes neither.
    if (userData != nullptr) {
        info.setint64(P::jobId_field, P::jobId_slot, jobId, P::kTagId, P::jobId_id);
        info.setstring(P::sUserData_field, P::sUserData_slot, *userData, P::kTagId, P::sUserData_id);
    }
    // The IP address, service pack and MAC address are written on every call. The receiver reads
    // them only when isCarried reports them.
    info.setstring(P::sIpAddress_field, P::sIpAddress_slot, EvDebug::getIPString(), P::kTagId, P::sIpAddress_id);
    info.setint64(P::nServicePackVer_field, P::nServicePackVer_slot,
                  static_cast<int64_t>(EvDebug::getServicePackVersion()), P::kTagId, P::nServicePackVer_id);
    info.setstring(P::sMacAddress_field, P::sMacAddress_slot, EvDebug::getMACAddress(), P::kTagId,
                   P::sMacAddress_id);
}

// The struct is reset to value-initialised first, so every field not set below, the service name
// included, goes out as zeros on both sides' XDR information.
void FillXdrProcessInfo(kwsProcessInfo& info)
{
    info = kwsProcessInfo();
    CopyProcessName(info.sProcessName);
    info.ulProcessID = OwnProcessId();
    info.ulThreadID = OwnThreadId();
}

uint32_t OwnClientPlatformType()
{
    // The low bit of the platform type selects KWS_PLAT_NS when set and KWS_PLAT_CLIENT when
    // clear. For example, type 5 gives NS and type 4 gives CLIENT.
    return (KWPlatformInfo(0, 0).getKWPlatformType() & 1u) != 0 ? KWS_PLAT_NS : KWS_PLAT_CLIENT;
}

void FillTypedConnect(NNMessageBase& request)
{
    namespace C = NNSession::fields::Connect;
    // The server field is always KWS_PLAT_CLIENT. The accepting side stores it in
    // m_peerPlatformType and hands the client field back as peerType.
    request.setint64(C::ulServerPlatformType_field, C::ulServerPlatformType_slot, KWS_PLAT_CLIENT, C::kTagId,
                     C::ulServerPlatformType_id);
    request.setint64(C::ulClientPlatformType_field, C::ulClientPlatformType_slot, OwnClientPlatformType(), C::kTagId,
                     C::ulClientPlatformType_id);
}

void FillXdrConnect(kwsConnect& request)
{
    // The XDR request is the typed request's twin: it is reset and then given the same two
    // platform values.
    request = kwsConnect();
    request.ulServerPlatformType = KWS_PLAT_CLIENT;
    request.ulClientPlatformType = OwnClientPlatformType();
}

}  // namespace kwnhandshake

namespace kwnhandshake {

// Waits, 5 seconds between tries, until the certificate store holds a per-client authority. With
// a positive timeout the wait ends once at most 4 seconds of it would remain: timedOut is set and
// integer error 1 returned. A store that cannot be read is logged and tried again.
CJyError WaitForClientCertificates(EvDebug& debug, int timeout, bool& timedOut)
{
    // The start time is taken once, so the timeout covers every try, including the time each store
    // load takes.
    const int64_t start = KwnNow();
    bool logged = false;
    for (;;) {
        std::vector<CCC_CA> authorities;
        CJyError loaded = cccLoadCerts(&authorities, nullptr, true);
        if (loaded.IsError()) {
            debug.DebugLvl(__FUNCTION__, 0, "%s", loaded.AsString().c_str());
        } else {
            // Null certificates are skipped, and the first per-client authority found ends the
            // wait with success.
            for (const CCC_CA& ca : authorities)
                if (ca.cert && ca.cert->kind == kPerClientCAKind)
                    return CJyError();
            // The waiting line is logged once per call; a failed load is logged on every try.
            if (!logged)
                debug.DebugLvl(__FUNCTION__, 0, "%s", "Waiting until client certificates have been downloaded");
            logged = true;
        }
        // A zero or negative timeout keeps waiting until the certificates arrive. For example,
        // with timeout 30 and start 100, the tries run at 100, 105 and so on up to 130. At 125,
        // 129 is below 130, so the loop sleeps again. At 130, 134 >= 130, so the wait gives up
        // after about 30 seconds, not 26.
        if (timeout > 0 && KwnNow() + kCertWaitMargin >= start + timeout) {
            timedOut = true;
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Timed out while waiting for certificates");
        }
        KwnSleepMs(kCertWaitSleepMs);
    }
}

// The host a connect goes to: the connect host, or the management server's configured host
// (NexServe/sNSHOSTNAME) mangled with the remote client name when the session goes to the
// management server.
std::string ConnectHostName(CKwNetwork& session)
{
    std::string host = session.m_patched->connectHost;
    // The comparison ignores case. Any remote client name other than the management server's goes
    // to the connect host unchanged.
    if (strcasecmp(session.m_remoteClientName.c_str(), session.m_nsClientName.c_str()) != 0)
        return host;
    KWPlatformInfo info(0, 0);
    std::string nsHost;
    // A missing NexServe/sNSHOSTNAME setting also falls back to the plain connect host.
    if (!info.getString("NexServe", "sNSHOSTNAME", &nsHost))
        return host;
    const CSessionPort& named = session.m_hostNamePort;
    int port = 0;
    // Only TCP, SCSI and kind-4 name ports give a port number, taking IPv4 when it is non-zero and
    // IPv6 otherwise. Any other type passes 0.
    if (named.type == CSessionPort::SESS_TCP || named.type == CSessionPort::SESS_ZELK ||
        named.type == CSessionPort::SESS_TCP2)
        port = static_cast<int>(named.ipv4Port != 0 ? named.ipv4Port : named.ipv6Port);
    return MangleHostName(nsHost.c_str(), session.m_remoteClientName.c_str(), port, 8402);
}

// The conditions match GetConnection's inline check: session mode not 1, focus set, a service
// process, and anti-chatter off. This function also requires the low platform bit to be clear. It
// neither reads nor sets have_client_certs, so each asynchronous connect loads the store again.
bool ClientCertWaitApplies(CKwNetwork& session)
{
    if (session.m_sessionMode == 1 || !FocusSet() || !ServiceMark::IsService())
        return false;
    KWPI_Session settings(&session.m_debug);
    KWPlatformInfo platform(0, 0);
    return !settings.IsAntiChatterFlagOn() && (platform.getKWPlatformType() & 1) == 0;
}

}  // namespace kwnhandshake

using namespace kwnhandshake;

// Clearing the process-wide flag makes the next GetConnection of any session wait for certificates
// again.
void CKwNetwork::ResetClientCertWaitForTest()
{
    have_client_certs = false;
}

// ---- Shared by both sides

// Both sides negotiate from the header of the other side's request or response: the smaller
// version and data size, and typed control messages above version 4096.
void kwnhandshake::Negotiate(CKwNetwork& session, const kwsHostProtocolHeader& header)
{
    // Both values are the minimum of the two sides. For example, an own version of 4097 against a
    // peer header of 4096 gives 4096, which is not above kTypedVersion, so the mode stays
    // unchanged.
    session.m_negotiatedVersion =
        header.pversion < session.m_ownProtocolVersion ? header.pversion : session.m_ownProtocolVersion;
    session.m_negotiatedMaxData = header.maxdata < session.m_ownMaxData ? header.maxdata : session.m_ownMaxData;
    if (session.m_debugLevel > 10) {
        session.m_debug.DebugLvl("Negotiate", 11, "%s",
                                 CJyString::Format("Protocol negotiated to {1}",
                                                   CJyString(static_cast<unsigned long>(session.m_negotiatedVersion)))
                                     .c_str());
        session.m_debug.DebugLvl("Negotiate", 11, "%s",
                                 CJyString::Format("Max data size negotiated to {1}",
                                                   CJyString(static_cast<unsigned long>(session.m_negotiatedMaxData)))
                                     .c_str());
    }
    // At or below 4096 the mode is left as it was. The accepting side has already set it from the
    // peeked flag.
    if (session.m_negotiatedVersion <= kTypedVersion)
        return;
    // The data format is read only when the version is not 4097 and the session was still XDR. It
    // is reset to 0 first, so a missing setting or an unset focus leaves 0.
    if (session.m_negotiatedVersion != kTypedSameFormatVersion && !session.m_xmlMode) {
        session.m_xmlDataFormat = 0;
        unsigned long format = 0;
        if (FocusSet()) {
            KWPlatformInfo info(0, 0);
            if (info.getNumber("Session", "nXMLDataFormat", &format)) {
                session.m_xmlDataFormat = static_cast<int>(format);
                if (session.m_debugLevel > 10)
                    session.m_debug.DebugLvl("Negotiate", 11, "Using XML Data Format [%d] for this message",
                                             session.m_xmlDataFormat);
            }
        }
    }
    // Every version above 4096 ends here. The process information that follows on both sides is
    // then sent and read as typed messages.
    session.m_xmlMode = true;
}

// Stores what the peer's process information tells about it; the accepting side also takes the
// job id and user data the connecting side sends.
void kwnhandshake::StoreTypedProcessInfo(CKwNetwork& session, NNMessageBase& info, bool takeJob)
{
    namespace P = NNSession::fields::KwsProcessInfo;
    session.m_remoteProcessName =
        info.getstringByRef(P::sProcessName_field, P::sProcessName_slot, P::kTagId, P::sProcessName_id);
    session.m_remoteProcessId = static_cast<uint32_t>(info.getint64(P::ulProcessID_slot, P::kTagId, P::ulProcessID_id));
    session.m_remoteThreadId = static_cast<uint32_t>(info.getint64(P::ulThreadID_slot, P::kTagId, P::ulThreadID_id));
    session.m_remoteServiceName =
        info.getstringByRef(P::sServiceName_field, P::sServiceName_slot, P::kTagId, P::sServiceName_id);
    // Only the accepting side passes takeJob, matching the connecting side being the one that
    // sends the job id and user data.
    if (takeJob) {
        session.setJobId(info.getint64(P::jobId_slot, P::kTagId, P::jobId_id));
        session.m_peerUserData = info.getstringByRef(P::sUserData_field, P::sUserData_slot, P::kTagId, P::sUserData_id);
    }
    // A message of this family starts with every field set, so only the decoder can tell which of
    // these optional fields the peer sent.
    if (info.isCarried(P::sIpAddress_field, P::kTagId, P::sIpAddress_id))
        session.m_patched->remoteAddress =
            info.getstringByRef(P::sIpAddress_field, P::sIpAddress_slot, P::kTagId, P::sIpAddress_id);
    if (info.isCarried(P::nServicePackVer_field, P::kTagId, P::nServicePackVer_id))
        session.m_patched->remoteServicePack =
            static_cast<int>(info.getint64(P::nServicePackVer_slot, P::kTagId, P::nServicePackVer_id));
    if (info.isCarried(P::sMacAddress_field, P::kTagId, P::sMacAddress_id))
        session.m_patched->remoteMacAddress =
            info.getstringByRef(P::sMacAddress_field, P::sMacAddress_slot, P::kTagId, P::sMacAddress_id);
}

void kwnhandshake::StoreXdrProcessInfo(CKwNetwork& session, kwsDatabuf_v2& body)
{
    const char* data = body.getDataBuffer();
    // A missing body, or one shorter than kwsProcessInfo, leaves the stored remote fields as they
    // were.
    if (data == nullptr || body.getValidLen() < sizeof(kwsProcessInfo))
        return;
    kwsProcessInfo info;
    memcpy(&info, data, sizeof info);
    // Both names are bounded by their array size, because a full 64-byte name carries no NUL.
    session.m_remoteProcessName.assign(info.sProcessName, strnlen(info.sProcessName, sizeof info.sProcessName));
    session.m_remoteProcessId = info.ulProcessID;
    session.m_remoteThreadId = info.ulThreadID;
    session.m_remoteServiceName.assign(info.sServiceName, strnlen(info.sServiceName, sizeof info.sServiceName));
}

void kwnhandshake::TraceSendingProcessInfo(CKwNetwork& session, const char* function, const kwsProcessInfo& own)
{
    // This logs this side's own name, pid and hex thread id, and only above level 10.
    if (session.m_debugLevel <= 10)
        return;
    session.m_debug.DebugLvl(function, 11, "%s",
                             CJyString::Format("Sending process information. Process {1}, Remote Pid {2}, "
                                               "Remote ThreadId {3}",
                                               CJyString(ProcessNameText().c_str()),
                                               CJyString(static_cast<unsigned long>(own.ulProcessID)),
                                               CJyString(Hex(own.ulThreadID).c_str()))
                                 .c_str());
}

// The connecting side logs this after its exchange completes. The accepting side logs the similar
// line below after it has read the peer's information.
void kwnhandshake::TraceGotConnection(CKwNetwork& session, const char* function)
{
    if (session.m_debugLevel <= 10)
        return;
    session.m_debug.DebugLvl(function, 11, "%s",
                             CJyString::Format("Got connection to Remote Process {1}, Remote Pid {2}, Remote ThreadId "
                                               "{3}, Remote Service Name {4}",
                                               CJyString(session.m_remoteProcessName.c_str()),
                                               CJyString(static_cast<unsigned long>(session.m_remoteProcessId)),
                                               CJyString(Hex(session.m_remoteThreadId).c_str()),
                                               CJyString(session.m_remoteServiceName.c_str()))
                                 .c_str());
}

void kwnhandshake::TraceReceivedProcessInfo(CKwNetwork& session, const char* function)
{
    if (session.m_debugLevel <= 10)
        return;
    session.m_debug.DebugLvl(function, 11, "%s",
                             CJyString::Format("Finished getting process information. Remote Process {1}, Remote Pid "
                                               "{2}, Remote ThreadId {3}, Remote Service Name {4}",
                                               CJyString(session.m_remoteProcessName.c_str()),
                                               CJyString(static_cast<unsigned long>(session.m_remoteProcessId)),
                                               CJyString(Hex(session.m_remoteThreadId).c_str()),
                                               CJyString(session.m_remoteServiceName.c_str()))
                                 .c_str());
}

// ---- The connecting side

CJyError CKwNetwork::GetConnection(int timeout, bool& timedOut)
{
    // The blocking connect runs the anti-chatter check, the one-time certificate wait, a new
    // back-end, the transport connect, and then ConnectionExchange. A failure after the back-end
    // exists deletes it and sets FAILED. Earlier failures leave the state as it was.
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Trying to setup conn [Timeout={1}]", CJyString(timeout)).c_str());

    // The cached flag is read again from the settings only when it is already set. If the refresh
    // clears it, the connect goes on.
    if (m_antiChatter) {
        refreshAntiChatterFlag();
        if (m_antiChatter) {
            m_debug.DebugLvl(__FUNCTION__, 0, "%s",
                             "Session/nChatterFlag is set in the registry. Failing the connection.");
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Failing connection as anti-chatter flag is set in the registry");
        }
    }

    // Once any connect of the process has found the certificates, this check is skipped. Unlike
    // ClientCertWaitApplies, it does not test the platform bit.
    if (!have_client_certs.load() && m_sessionMode != 1 && FocusSet() && ServiceMark::IsService()) {
        KWPI_Session session(&m_debug);
        if (!session.IsAntiChatterFlagOn()) {
            CJyError error = WaitForClientCertificates(m_debug, timeout, timedOut);
            if (error.IsError())
                return error;
            // The flag is set only after a successful wait, so a timed-out wait is repeated on the
            // next connect.
            have_client_certs = true;
        }
    }

    // The flag is cleared only here; a wait that timed out has already returned with timedOut set.
    timedOut = false;
    {
        // false refuses kind-4 ports, so a SESS_TCP2 remote port fails here before any byte is
        // sent.
        CJyError unknown = NewConnectBackend(false);
        if (unknown.IsError())
            return unknown;
    }

    const std::string host = ConnectHostName(*this);
    // The host comes from ConnectHostName, so a session to the management server dials the mangled
    // configured host.
    CJyError error = m_backend->GetConnection(host.c_str(), m_remotePort, m_localClientName.c_str(), timeout,
                                              m_bypassFirewall);
    if (error.IsError()) {
        // A failed transport connect deletes the back-end without calling Disconnect. A failed
        // exchange below calls Disconnect first.
        DeleteBackend();
        m_state = FAILED;
        return error.Push(FXLOC);
    }

    error = ConnectionExchange(timeout, timedOut);
    if (error.IsError()) {
        error.Push(FXLOC);
        (void)m_backend->Disconnect();
        DeleteBackend();
        m_state = FAILED;
        return error.Push(FXLOC);
    }
    return CJyError();
}

// The back-end type follows m_remotePort.type. It is given the event container and the job id
// before any connect uses it.
CJyError CKwNetwork::NewConnectBackend(bool takesTcp2)
{
    CSessionConnectionBase* backend = MakeBackend(m_remotePort.type, takesTcp2);
    if (backend == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Unknown port type [%d]", static_cast<int>(m_remotePort.type));
    m_backend = backend;
    m_backend->SetEvMsgContainer(m_lastEvent);
    m_backend->setJobID(m_jobId);
    return CJyError();
}

// Only the transport connect is started here, and its outcome reaches callback with userData. No
// ConnectionExchange runs, and on success the state is left unchanged.
CJyError CKwNetwork::GetConnectionAsync(int timeout, void (*callback)(CJySocket, KwFwError, void*), void* userData)
{
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Trying to setup async conn [Timeout={1}]", CJyString(timeout)).c_str());

    // The flag is not re-read here: the caller's own refresh decides.
    if (m_antiChatter) {
        m_debug.DebugLvl(__FUNCTION__, 0, "%s", "Session/nChatterFlag is set in the registry. Failing the connection.");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failing connection as anti-chatter flag is set in the registry");
    }

    // The local timedOut shadows nothing the caller sees; a timed-out wait shows only as the
    // returned error.
    if (ClientCertWaitApplies(*this)) {
        // Bounded as the blocking connect's wait is: a process that never receives its
        // certificates must not hold the driver's thread for ever.
        bool timedOut = false;
        CJyError error = WaitForClientCertificates(m_debug, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
    }

    {
        // false refuses kind-4 remote ports here as well, though MakeBackend would build TCP for
        // them when takesTcp2 is true.
        CJyError unknown = NewConnectBackend(false);
        if (unknown.IsError())
            return unknown;
    }

    const std::string host = ConnectHostName(*this);
    CJyError error = m_backend->GetConnectionAsync(host.c_str(), m_remotePort, m_localClientName.c_str(), timeout,
                                                   callback, userData, m_bypassFirewall);
    if (error.IsError()) {
        DeleteBackend();
        m_state = FAILED;
        return error.Push(FXLOC);
    }
    return CJyError();
}

// This returns success at once when the remote port is not the daemon's. Otherwise it sends one
// fixed-size raw message ahead of the connection request. For example, a remote TCP port 5000
// against a TCP name port 5000 matches. Two zero ports never match, because each comparison
// requires a non-zero remote port.
CJyError CKwNetwork::SendKwdMessage(int timeout, bool& timedOut)
{
    // The communications daemon's own port first takes a raw message naming the caller's kind.
    const CSessionPort::SessType_e nameType = m_hostNamePort.type;
    // A TCP port is the daemon's when its numbers are. Kind 4 comes only through the asynchronous
    // attach, whose service attach reaches the daemon on a port of that kind; the blocking connect
    // refuses it before any byte.
    const bool daemonPort = (m_remotePort.type == CSessionPort::SESS_TCP || m_remotePort.type == CSessionPort::SESS_TCP2) &&
                            (nameType == CSessionPort::SESS_TCP || nameType == CSessionPort::SESS_ZELK ||
                             nameType == CSessionPort::SESS_TCP2) &&
                            ((m_remotePort.ipv4Port != 0 && m_remotePort.ipv4Port == m_hostNamePort.ipv4Port) ||
                             (m_remotePort.ipv6Port != 0 && m_remotePort.ipv6Port == m_hostNamePort.ipv6Port));
    if (!daemonPort)
        return CJyError();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Sending message to KWD");
    kwdApplMsgType message;
    // The whole message is zeroed first, so every word not set below goes out as zero.
    memset(&message, 0, sizeof message);
    // Word 0 holds the message's own size in bytes.
    message.words[0] = sizeof message;
    message.words[1] = 16;
    message.words[2] = 16;
    // The option picks 255 instead of 15 for word 3.
    message.words[3] = m_rawDaemonOption ? 255 : 15;
    message.words[11] = 1;
    kwdConvertHostToNet(message);
    CJyError sent = m_backend->SendBytes(reinterpret_cast<char*>(&message), sizeof message, 0, timeout, timedOut,
                                         nullptr);
    if (sent.IsError())
        return sent.Push(FXLOC);
    return CJyError();
}

// The connecting side's order is the daemon message, the connection request, the response,
// Negotiate, its own process information, and then the peer's. The request goes out in the mode
// the session already has; the switch to typed mode happens only after the response.
CJyError CKwNetwork::ConnectionExchange(int timeout, bool& timedOut)
{
    CJyError error = SendKwdMessage(timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    // One buffer is reused for the request, the response and the process information. Each
    // setExternalBuffer points it at a stack struct that lives through its send.
    kwsDatabuf_v2 buffer;
    if (m_xmlMode) {
        NNMessageBase request(NNSession::fields::kSubsystemIndex, NNSession::fields::Connect::kMessageIndex);
        FillTypedConnect(request);
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Sending NNSession::Connect");
        error = SendXMLMessage(request, KWS_HDR_CONTROL, timeout, timedOut);
    } else {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Sending kwsConnect");
        kwsConnect request;
        FillXdrConnect(request);
        buffer.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
        // The XDR request goes out with header flags 0, while the control messages elsewhere use
        // KWS_HDR_CONTROL.
        error = SendXDRMessage(KWS_PM_CONNECTION_REQ, &buffer, 0, timeout, timedOut);
    }
    if (error.IsError())
        return error.Push(FXLOC);

    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Waiting for NNSession::ConnectResp");
    kwsHostProtocolHeader header{};
    if (m_xmlMode) {
        // Typed mode waits for CONNECTION_RSP only. The response message is discarded, and only
        // the header it fills is used.
        unsigned long expected = KWS_PM_CONNECTION_RSP;
        NNMessageBase* response = nullptr;
        error = ReceiveXMLMessage(&expected, response, &header, 0, timeout, timedOut);
        delete response;
        if (error.IsError())
            return error.Push(FXLOC);
    } else {
        // Any type is taken, so that an abort notice in place of the response is recognised.
        unsigned long received = 0;
        buffer.reset();
        error = ReceiveXDRMessage(&received, &buffer, &header, 0, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
        (void)FreeReceivedMessage(static_cast<uint32_t>(received), &buffer);
        // The check uses the type number after the body is freed, so an abort notice is reported
        // as such rather than as an unexpected message.
        if (received == KWS_PM_PABORT_REQ)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Abort request message received");
        if (received != KWS_PM_CONNECTION_RSP)
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Unexpected message from RemoteHost=%s, Received Msg=%lu:%s, "
                                           "Expected=%lu:%s",
                                           m_remoteHostName.c_str(), received,
                                           KWN_PRIM_STRING(static_cast<uint32_t>(received)),
                                           static_cast<unsigned long>(KWS_PM_CONNECTION_RSP),
                                           KWN_PRIM_STRING(KWS_PM_CONNECTION_RSP));
    }

    // The header is the response's, so the version and data size are the minimum of this side's
    // and the peer's.
    Negotiate(*this, header);

    kwsProcessInfo own;
    // The XDR struct is filled in both modes, because the trace line reads it even when typed
    // information is sent.
    FillXdrProcessInfo(own);
    TraceSendingProcessInfo(*this, __FUNCTION__, own);
    if (m_xmlMode) {
        NNMessageBase info(NNSession::fields::kSubsystemIndex, NNSession::fields::KwsProcessInfo::kMessageIndex);
        // The connecting side sends the job id and m_peerUserData, and no service name.
        FillTypedProcessInfo(info, nullptr, m_jobId, &m_peerUserData);
        error = SendXMLMessage(info, 0, timeout, timedOut);
    } else {
        buffer.setExternalBuffer(reinterpret_cast<char*>(&own), sizeof own);
        error = SendXDRMessage(KWS_PM_PROCESSINFO, &buffer, 0, timeout, timedOut);
    }
    if (error.IsError())
        return error.Push(FXLOC);

    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Receiving process information");
    // false: the job id and user data are taken only by the accepting side.
    error = ReceiveProcessInfo(timeout, timedOut, false);
    if (error.IsError())
        return error.Push(FXLOC);
    TraceGotConnection(*this, __FUNCTION__);
    return CJyError();
}

CJyError CKwNetwork::ReceiveProcessInfo(int timeout, bool& timedOut, bool takeJob)
{
    unsigned long expected = KWS_PM_PROCESSINFO;
    kwsHostProtocolHeader header{};
    if (m_xmlMode) {
        NNMessageBase* info = nullptr;
        CJyError error = ReceiveXMLMessage(&expected, info, &header, 0, timeout, timedOut);
        if (error.IsError()) {
            delete info;
            return error.Push(FXLOC);
        }
        // A typed receive that succeeds with no message leaves the remote fields untouched.
        if (info != nullptr)
            StoreTypedProcessInfo(*this, *info, takeJob);
        delete info;
        return CJyError();
    }
    kwsDatabuf_v2 buffer;
    CJyError error = ReceiveXDRMessage(&expected, &buffer, &header, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    StoreXdrProcessInfo(*this, buffer);
    (void)FreeReceivedMessage(static_cast<uint32_t>(expected), &buffer);
    return CJyError();
}

// ---- The accepting side

CJyError CKwNetwork::Listen(const char* service, CSessionPort& port, int flags)
{
    // A session already LISTENING returns success without changing anything. Any state other than
    // INIT records KWS_SC_INVSTATE and fails with error 774. On success the state becomes
    // LISTENING.
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Listen for service [{1}]", CJyString(service != nullptr ? service : "Null"))
                             .c_str());
    if (m_state == LISTENING) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Ignoring call. Already in listening");
        return CJyError();
    }
    if (m_state != INIT) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_INVSTATE, "sss", "", "", StateName(m_state, false));
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "This object is not in init state to do listen. Current State is %d",
                                       m_state.load());
    }
    // Kind 4 listens as TCP: the asynchronous remote command listens for its connect-back on it.
    CSessionConnectionBase* backend = MakeBackend(port.type, true);
    // An unknown port type fails before m_backend is touched.
    if (backend == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Unknown port type [%d]", static_cast<int>(port.type));
    m_backend = backend;
    m_backend->SetEvMsgContainer(m_lastEvent);
    m_backend->setJobID(m_jobId);

    CJyError error = m_backend->Listen(port, flags);
    if (error.IsError()) {
        // A failed listen only marks the session FAILED.
        m_state = FAILED;
        return error.Push(FXLOC);
    }
    if (service != nullptr && *service != '\0') {
        // Registration uses a separate temporary back-end of the same type, deleted at the end of
        // this scope. A null or empty service skips registration.
        std::unique_ptr<CSessionConnectionBase> registrar(MakeBackend(port.type, true));
        // Failing to create the registrar gives error 14. Like a failed registration, it
        // disconnects and deletes the listening back-end and sets FAILED.
        error = registrar ? registrar->RegisterPort(service, &port)
                          : FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to create the connection to register the port");
        if (error.IsError()) {
            (void)m_backend->Disconnect();
            DeleteBackend();
            m_state = FAILED;
            return error.Push(FXLOC);
        }
    }
    // The port is stored after Listen and RegisterPort have both been given it, so it holds what
    // they left in it.
    m_listenPort = port;
    // An empty service still replaces the local service name, while a null one leaves the old
    // name.
    if (service != nullptr)
        m_localServiceName = service;
    m_state = LISTENING;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Listen returning");
    return CJyError();
}

// This is called on the listener. It fills accepting's back-end with the new connection and moves
// accepting to AUTHENTICATING. The listener stays LISTENING, and the handshake is left to
// accepting's ReplyConnection.
CJyError CKwNetwork::Accept(CKwNetwork* accepting, int timeout, bool& timedOut)
{
    m_debugLevel = m_debug.getDebugLevel();
    timedOut = false;
    if (m_debugLevel > 11)
        m_debug.DebugLvl(__FUNCTION__, 12, "%s",
                         CJyString::Format("Accept invoked with timeout {1} seconds", CJyString(timeout)).c_str());
    if (m_state != LISTENING) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_INVSTATE, "sss", "", "", StateName(m_state, true));
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "This object is not in listening state to do accept; Current State is %d",
                                       m_state.load());
    }
    if (accepting == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "acceptedConn is NULL");
    // accepting must be fresh (INIT); a reused session object is refused before its back-end
    // pointer is overwritten.
    if (accepting->m_state != INIT)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Accepting object is not in init state; Current State is %d",
                                       accepting->m_state.load());
    if (m_backend == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
    // The back-end's Accept writes the new connection's back-end straight into
    // accepting->m_backend.
    CJyError error = m_backend->Accept(&accepting->m_backend, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    accepting->m_state = AUTHENTICATING;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Accept returning");
    return CJyError();
}

CJyError CKwNetwork::PeekDataFormat(DataFormatType_e& format, int timeout, bool& timedOut)
{
    m_debugLevel = m_debug.getDebugLevel();
    timedOut = false;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("PeekDataFormat with a timeout of {1}", CJyString(timeout)).c_str());
    unsigned long type = 0;
    kwsDatabuf_v2 buffer;
    kwsHostProtocolHeader header{};
    CJyError error = ReceiveXDRMessage(&type, &buffer, &header, 1, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    // Only the header's KWS_HDR_TYPED flag decides: set means typed (XML) messages, clear means
    // XDR.
    format = (header.flags & KWS_HDR_TYPED) != 0 ? DATA_FORMAT_XML : DATA_FORMAT_XDR;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Peek returning data format {1}", CJyString(FormatText(format))).c_str());
    return CJyError();
}

// This wrapper owns the typed request. On success it is handed to the caller through request when
// both are non-null, and the caller then deletes it; otherwise it is deleted here. Failures marked
// atOnce return as they are, and other failures get this location pushed.
CJyError CKwNetwork::ReplyConnection(int timeout, bool& timedOut, KwsPlatType_e& peerType, NNMessageBase** request)
{
    m_debugLevel = m_debug.getDebugLevel();
    timedOut = false;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Replying to an incoming conn [Timeout={1}]", CJyString(timeout)).c_str());

    NNMessageBase* typedRequest = nullptr;
    bool atOnce = false;
    CJyError error = ReplyConnectionSteps(timeout, timedOut, peerType, typedRequest, atOnce);
    if (error.IsError() && atOnce) {
        delete typedRequest;
        return error;
    }
    if (error.IsError()) {
        delete typedRequest;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Got connection");
        return error.Push(FXLOC);
    }
    if (request != nullptr && typedRequest != nullptr)
        *request = typedRequest;
    else
        delete typedRequest;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Got connection");
    return CJyError();
}

// The accepting side's order is to peek the format, read the request, take the platform types,
// send the response, run Negotiate, and then read the peer's process information before sending
// its own. That reverses the connecting side's order, so neither side waits for the other to send
// first.
CJyError CKwNetwork::ReplyConnectionSteps(int timeout, bool& timedOut, KwsPlatType_e& peerType,
                                          NNMessageBase*& typedRequest, bool& atOnce)
{
    DataFormatType_e format = DATA_FORMAT_UNKNOWN;
    CJyError error = PeekDataFormat(format, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    // The mode for the rest of the handshake comes from the first message's flag, and Negotiate
    // may later switch it to typed.
    m_xmlMode = format == DATA_FORMAT_XML;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Incoming data format : {1}", CJyString(FormatText(format))).c_str());

    unsigned long expected = KWS_PM_CONNECTION_REQ;
    kwsHostProtocolHeader requestHeader{};
    kwsDatabuf_v2 buffer;
    if (m_xmlMode) {
        error = ReceiveXMLMessage(&expected, typedRequest, &requestHeader, 0, timeout, timedOut);
    } else {
        error = ReceiveXDRMessage(&expected, &buffer, &requestHeader, 0, timeout, timedOut);
    }
    if (error.IsError())
        return error.Push(FXLOC);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Received : KWS_PM_CONNECTION_REQ");

    if (m_xmlMode) {
        namespace C = NNSession::fields::Connect;
        // atOnce marks the failures that ReplyConnection returns without pushing its location.
        if (typedRequest == nullptr) {
            atOnce = true;
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Failed to extract platform information from the connection request");
        }
        // The server field becomes m_peerPlatformType and the client field becomes the caller's
        // peerType.
        m_peerPlatformType = static_cast<int>(
            typedRequest->getint64(C::ulServerPlatformType_slot, C::kTagId, C::ulServerPlatformType_id));
        peerType = static_cast<KwsPlatType_e>(
            typedRequest->getint64(C::ulClientPlatformType_slot, C::kTagId, C::ulClientPlatformType_id));
    } else {
        const char* body = buffer.getDataBuffer();
        if (buffer.getValidLen() == 0 || body == nullptr) {
            atOnce = true;
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Failed to extract platform information from the connection request");
        }
        kwsConnect connect{};
        // At most sizeof(kwsConnect) bytes are copied. A shorter body leaves the remaining fields
        // zero from the value-initialised struct.
        memcpy(&connect, body, buffer.getValidLen() < sizeof connect ? buffer.getValidLen() : sizeof connect);
        m_peerPlatformType = static_cast<int>(connect.ulServerPlatformType);
        peerType = static_cast<KwsPlatType_e>(connect.ulClientPlatformType);
        (void)FreeReceivedMessage(KWS_PM_CONNECTION_REQ, &buffer);
    }

    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Sending : KWS_PM_CONNECTION_RSP");
    if (m_xmlMode) {
        namespace R = NNSession::fields::ConnectResp;
        NNMessageBase response(NNSession::fields::kSubsystemIndex, R::kMessageIndex);
        response.setint64(R::time_field, R::time_slot, KwnNow(), R::kTagId, R::time_id);
        error = SendXMLMessage(response, 0, timeout, timedOut);
    } else {
        // The typed response carries the time and goes out with flags 0. The XDR response is bare
        // and flagged KWS_HDR_CONTROL.
        error = SendXDRMessage(KWS_PM_CONNECTION_RSP, nullptr, static_cast<int>(KWS_HDR_CONTROL), timeout, timedOut);
    }
    if (error.IsError())
        return error.Push(FXLOC);

    // Negotiating after the response is sent means the response goes out in the peer's own format.
    // The process information that follows uses the negotiated mode.
    Negotiate(*this, requestHeader);
    // A peer reporting KWS_PLAT_NO_PROCESSINFO ends the handshake here, and the remote process
    // fields keep their previous values.
    if (peerType == KWS_PLAT_NO_PROCESSINFO)
        return CJyError();

    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Exchanging process information");
    // true: the connecting side's job id and user data are stored on this session.
    error = ReceiveProcessInfo(timeout, timedOut, true);
    if (error.IsError())
        return error.Push(FXLOC);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Received process information");
    TraceReceivedProcessInfo(*this, __FUNCTION__);

    if (m_xmlMode) {
        NNMessageBase info(NNSession::fields::kSubsystemIndex, NNSession::fields::KwsProcessInfo::kMessageIndex);
        // The accepting side sends its local service name, and no job id or user data.
        FillTypedProcessInfo(info, &m_localServiceName, 0, nullptr);
        error = SendXMLMessage(info, 0, timeout, timedOut);
    } else {
        kwsProcessInfo own;
        FillXdrProcessInfo(own);
        // The buffer that held the request body now points at this side's own process information
        // for the send.
        buffer.setExternalBuffer(reinterpret_cast<char*>(&own), sizeof own);
        error = SendXDRMessage(KWS_PM_PROCESSINFO, &buffer, 0, timeout, timedOut);
    }
    if (error.IsError())
        return error.Push(FXLOC);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Finished sending process information");
    return CJyError();
}

#pragma once
// One session with one peer process. The session owns its connection back-end, everything it
// learned about the peer, the negotiated protocol values, its per-session settings, transport
// buffers, ciphers and locks. Every exchange of the system creates one, connects or accepts,
// exchanges messages and destroys it. Failures are CJyError values; each level that passes one up
// pushes its code location.
//
// Lock order: the connection lock, then the back-end lock (both recursive). Process-wide: the
// settings under their split read/write lock, the one-time decisions under kwnToSendEventsCS().
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/KwRW.h"
#include "base/KwSync.h"
#include "foundation/CJyError.h"
#include "foundation/CJyString.h"
#include "log/EvDebug.h"
#include "session/CSessionConnectionBase.h"
#include "session/CSessionPort.h"
#include "session/IOContext.h"
#include "session/KwLastMsgContainer.h"
#include "session/KwnExecErrorText.h"
#include "session/kwnTransportData.h"
#include "session/kwsDatabuf_v2.h"
#include "xdr/xdr_dbg.h"

class CCC_Cert;
class CCC_Pair;
struct CCCSocket;
class EvDebugFileInstance;
struct EvMessageContainer;
class KwcBlockCipher;
class KwnConnectionStats;
class BinaryBuffer;
class NNMessageBase;
struct kwsHostProtocolHeader;
struct kwsStatus;
struct kwsFilexferRequest;
struct kwsFilexferRequest80;
class CKwNetwork;
class CKWSessionBlacklist;
namespace NNSession {
class kwsClientFolders;
class kwsExecuteRemoteCommandType;
class kwsExecuteRemoteCommandTypeAsUser;
class kwsRemoteExecuteAsUserRequestType;
}
struct kwsRemoteExecuteResponseType;
struct kwsPostMessageType;
struct kwsExecuteRemoteDllType;

// The process-wide session settings, re-read from the focused instance at most once per 300
// seconds (the management server's GUID at most once per 3,600 seconds). Readers copy values under
// the read lock; refresh writes under the write lock.
class CKwNetworkConfig {
public:
    CKwNetworkConfig();
    ~CKwNetworkConfig();
    CKwNetworkConfig(const CKwNetworkConfig&) = delete;
    CKwNetworkConfig& operator=(const CKwNetworkConfig&) = delete;

    // Every value 0 or empty, both times 0 (so the next refresh reads the registry).
    void init();
    // Re-reads the settings when 300 seconds have passed since the last read and an instance is
    // focused; a missing value reads as 0 or empty. Never fails.
    void refresh();

    void readLock() { m_rw.readLock(&m_monitor); }
    void readUnlock() { m_rw.readUnlock(&m_monitor); }
    void writeLock() { m_rw.writeLock(&m_monitor); }
    void writeUnlock() { m_rw.writeUnlock(&m_monitor); }

    unsigned long nMinCompressKB;
    unsigned long nSmallMsgPaddingSize;
    unsigned long nMinMsgSizeBeforePadding;
    unsigned long nIdleCallTimeOut;
    unsigned long bEnableXmlEncryption;
    unsigned long nChatterFlag;
    unsigned long bPre10Clients;
    unsigned long nAllowOlderClients;
    unsigned long nTrackNSMessages;
    unsigned long nPayLoadTimeOut;
    unsigned long Idle_Disconnect_sec;
    unsigned long UseTestMessage_sec;
    unsigned long nCollectSessionStats;
    unsigned long nLogXDRMsgsIntervalSecs;
    unsigned long nXdrDebugEnabled;
    std::string sNSCLIENTNAME;
    unsigned long nForceSSL;
    unsigned long nEnableEnc;
    std::string nsGUID;
    int64_t lastRefresh;
    int64_t lastGUIDRead;

private:
    // Reads the management server's GUID into nsGUID; the caller holds the write lock.
    void readGUID();

    KwSplitRW m_rw;
    KwMonitor m_monitor;
};

// The session's extension block.
class KWNPatchedMembers {
public:
    KWNPatchedMembers();
    // Copies the service pack, the idle disconnect time and the test-message time; the texts
    // start empty.
    KWNPatchedMembers(const KWNPatchedMembers& other);
    // Copies nothing: the target keeps its own values.
    KWNPatchedMembers& operator=(const KWNPatchedMembers& other);
    ~KWNPatchedMembers();

    // The IP address the peer reported in its process information.
    std::string remoteAddress;
    // The socket-level peer address, asked of the back-end once, under the back-end lock;
    // peerNameKnown tells readers without that lock that it is written for good.
    CJyString peerName;
    std::atomic<bool> peerNameKnown{false};
    // -1: the peer sent none.
    int remoteServicePack;
    std::string remoteMacAddress;
    // Session/Idle_Disconnect_sec; 0 = never.
    uint32_t idleDisconnectSec;
    // Session/UseTestMessage_sec; 0 = off.
    uint32_t testMessageSec;
    // The host name (mangled or plain) as the caller gave it to connect or attach.
    std::string connectHost;
};

// The working values of the asynchronous attach and port-lookup steps, owned by the session.
class CNetworkCacheVars {
public:
    CNetworkCacheVars();
    // Deletes the TLS channel, the staged typed message, the scratch block and the auxiliary
    // session it owns.
    ~CNetworkCacheVars();
    CNetworkCacheVars(const CNetworkCacheVars&) = delete;
    CNetworkCacheVars& operator=(const CNetworkCacheVars&) = delete;

    uint32_t timeout;
    uint32_t step;
    uint32_t messageType;
    uint32_t port;
    uint32_t flags;
    uint32_t status;
    std::string serviceName;
    std::string hostName;
    std::string clientName;
    std::string challenge;
    std::string password;
    std::string localClient;
    std::string errorText;
    // The 24-byte header of the connection request being answered.
    unsigned char requestHeader[24];
    CCCSocket* tlsSocket;
    NNMessageBase* stagedMessage;
    // 524 bytes when allocated.
    char* scratch;
    CKwNetwork* auxSession;
    // The mangled host name a service or remote attach was started with; the client attach's own
    // steps never write it.
    std::string remoteHost;
    // The service attach's looked-up port came from the port cache.
    unsigned char cacheUsed;
    // The remote command's program is to connect back to a listening session.
    unsigned char passSession;
};

// Debug record of GetConnectionInfo.
struct NN_SESSION_DEBUG_INFO {
    uint32_t lastSend;
    uint32_t lastReceive;
    std::string remoteHost;
    std::string remoteClient;
    std::string remoteProcess;
    uint32_t remoteProcessId;
    uint32_t remoteThreadId;
};

// Guards the one-time decisions of readConfig and the process-wide session that sends job-control
// events.
KwCriticalSectionH& kwnToSendEventsCS();

// Serve pre-install peers of version 9.0 or earlier (Session/nAllowOlderClients).
extern std::atomic<bool> bAllowOlderClients;
// Set once a process chooses to ignore Session/nChatterFlag; never cleared.
extern std::atomic<bool> bIgnoreKWNChatterFlag;

// The printable name of a message type, "UNKNOWN" for a type no family of the build names. The two
// routers name different sets of families: KWN_PRIM_STRING serves the statistics and the
// file-transfer texts, KWS_PRIM_STRING the send, receive, validation and authentication texts.
// Both are generated with the family router (session/KwnFamilyRouter.h).
const char* KWN_PRIM_STRING(uint32_t type);
const char* KWS_PRIM_STRING(uint32_t type);

// The versions a peer may carry in the header of a message other than the connection exchange.
bool KwnIsKnownProtocolVersion(uint32_t version);

// Direction of CKwNetwork::ConvertXdr.
enum KwNetworkXdrOp_e { KWN_XDR_ENCODE = 0, KWN_XDR_DECODE = 1, KWN_XDR_FREE = 2 };
// Error codes of CKwNetwork::ConvertXdr: a buffer is too small (the size needed is returned), and
// the family's codec failed.
constexpr int KWN_XDR_ERR_NO_SPACE = 0x0900000B;
constexpr int KWN_XDR_ERR_CODEC = 0x0900000A;

// Flag bits of the wire header.
constexpr uint32_t KWS_HDR_TYPED_BEFORE_ATTACH = 0x2;  // typed message sent in INIT or AUTHENTICATING
constexpr uint32_t KWS_HDR_CONTROL = 0x4;              // control message of the session
constexpr uint32_t KWS_HDR_ENCRYPTED = 0x8;            // body enciphered with the sender's stream cipher
constexpr uint32_t KWS_HDR_TYPED = 0x10;               // typed-message body, not XDR
constexpr uint32_t KWS_HDR_XML_TEXT = 0x20;            // the sender asks for the XML encoding
constexpr uint32_t KWS_HDR_SCRAMBLED = 0x200;          // typed body scrambled
constexpr uint32_t KWS_HDR_ACK_REQUESTED = 0x400;      // answer with KWS_PM_SEND_MSG_RSP
constexpr uint32_t KWS_HDR_TYPED_ZLIB = 0x800;         // typed payload zlib-compressed
constexpr uint32_t KWS_HDR_COMPRESSED = 0x1000;        // 4-byte uncompressed length, then zlib
constexpr uint32_t KWS_HDR_PADDED = 0x4000;            // padding follows the body
constexpr uint32_t KWS_HDR_BINARY = 0x8000;            // typed body in the binary encoding
constexpr uint32_t KWS_HDR_WANTS_SSL = 0x10000;        // the sender wants secured sessions
constexpr uint32_t KWS_HDR_RAW = 0x20000;              // the caller's buffer is the finished body
// Receive flag: the caller takes a raw body (KWS_HDR_RAW) of any type as the peer wrote it.
// Without it a raw body of a type whose codec decodes into a structure is refused.
constexpr int KWS_RECV_RAW_BODY = 0x20000;

// The 56-byte message a session sends first to the communications daemon's own port: thirteen
// 32-bit words, then four single bytes.
struct kwdApplMsgType {
    uint32_t words[13];
    unsigned char bytes[4];
};
static_assert(sizeof(kwdApplMsgType) == 56, "the daemon message is 56 bytes on the wire");
// Converts the thirteen words in place from host order to big-endian; the four bytes stay.
void kwdConvertHostToNet(kwdApplMsgType& message);

// The callback of an asynchronous connect, called once when the connect ends: the socket (connected,
// or not when the connect failed), the firewall client's error (code 0: connected) and the user
// data given with it.
typedef void (*connectCallBack)(CJySocket, KwFwError, void*);

// The platform type a connecting peer states in its connection request: 1 from a management
// server host, 4 otherwise; 32 asks the accepting side to skip the process information.
enum KwsPlatType_e : int32_t { KWS_PLAT_NS = 1, KWS_PLAT_CLIENT = 4, KWS_PLAT_NO_PROCESSINFO = 32 };

class CKwNetwork {
public:
    enum SessionState_e { FAILED = 1, INIT = 2, LISTENING = 3, AUTHENTICATING = 4, ATTACHED = 5, CLOSED = 6 };
    enum DataFormatType_e { DATA_FORMAT_UNKNOWN = 0, DATA_FORMAT_XDR = 1, DATA_FORMAT_XML = 2 };

    static constexpr uint32_t kOwnProtocolVersion = 4099;
    static constexpr uint32_t kOwnMaxData = 65512;
    static constexpr uint32_t kMaxMessageSize = 64u * 1024u * 1024u;
    static constexpr uint32_t kDefaultIdleCallTimeOut = 600;
    static constexpr uint32_t kDefaultCompressThreshold = 16384;

    // A client session in INIT with the settings applied.
    CKwNetwork();
    // The same, with the remote port of type (it selects the back-end a connect creates).
    explicit CKwNetwork(CSessionPort::SessType_e type);
    // Takes ownership of an accepted back-end: AUTHENTICATING.
    explicit CKwNetwork(CSessionConnectionBase* backend);
    // Takes over other's connection; other is left CLOSED without a back-end. The copy reads no
    // settings and has no statistics block.
    CKwNetwork(CKwNetwork& other);
    // Moves other's connection into this session (which should have none); other is left CLOSED
    // without a back-end. The extension block and several per-session settings stay this one's.
    CKwNetwork& operator=(CKwNetwork& other);
    // Logs the statistics when collected, aborts a live connection, unregisters a listening port.
    ~CKwNetwork();

    // The common part of the constructors.
    void Init();
    // Back to INIT, releasing the connection. Never fails.
    void Reset();
    // Applies the process-wide settings to this session and to the process-wide flags.
    void readConfig();

    // LISTENING or ATTACHED with a back-end.
    bool IsConnected();
    // True when an idle disconnect time is set and more whole seconds than it have passed since
    // the later of the last send and receive; the seconds go to *seconds then.
    bool IsConnectionIdle(uint32_t* seconds = nullptr);
    // The back-end's SetConnectionParams in LISTENING or ATTACHED; else Win32 774.
    CJyError SetConnectionParams();
    // Holds the connection lock and hands out the back-end; without one the lock is left and
    // Win32 13 is returned.
    CJyError GetSessionConnLock(CSessionConnectionBase*& backend);
    // The same with one try: a busy lock gives Win32 774.
    CJyError GetSessionConnTryLock(CSessionConnectionBase*& backend);
    // Leaves the connection lock. Always succeeds.
    CJyError ReleaseSessionConn();
    // Takes 1 to 86399 seconds; ignores other values.
    void SetIdleCallTimeOut(int seconds);
    // Stores the job id and hands it to the back-end.
    void setJobId(long long jobId);
    void setLocalService(const std::string& service);
    // Per-thread clean-up for a thread that used sessions.
    static void CleanupOpenSSLThreadCtx();

    // ---- Peer identity and the connection description.

    // "client/host/SockIP(peer)/address:port[(service)] process(pid:tid)". Takes no lock but the
    // back-end lock, and that only to ask the back-end for the peer's address while it is not
    // known, without waiting for it: while another thread holds it, the peer is "Unknown" in this
    // description.
    std::string GetConnectionStr();
    // Splits a mangled host name into host, client and TCP port (each output optional).
    static CJyError DemangleHostNameToComps(const char* mangled, std::string* host, std::string* client,
                                            CSessionPort* port, KwLastMsgContainer* lastEvent);
    // The client name, host name and (when password is given) network password this side
    // presents. The plain password is wiped from the working buffer on every path.
    CJyError GuessClientIdentity(std::string* client, std::string* host, std::string* password);
    bool IsPeerNS() const;
    int GetRemotePlatformType();
    int GetRemoteClientID();
    CJyError GetProtocolVersion(unsigned int& version);
    CJyError GetRemoteServicePackVersion(int& pack);
    CJyError GetPeerName(CJyString& name);
    CJyError GetPeerNameFromConnection(CJyString& name);
    void GetRemoteClientName(CJyString& name);
    CJyError GetConnectionInfo(NN_SESSION_DEBUG_INFO* info);

    // ---- Statistics and the last event.

    // Writes the statistics line whatever the switch says.
    void LogConnectionStatistics();
    // The address of the session's last-event container; Win32 87 for a null out.
    CJyError GetEvMsgContainer(KwLastMsgContainer** out);
    // Copies the last event (id, severity, arguments, entities) into out after clearing it.
    // Always succeeds.
    CJyError GetLastEvMsgContainer(EvMessageContainer& out);
    // The last event's id through id (when given) and its text in language: "Unspecified error"
    // when nothing was recorded. Always succeeds.
    CJyError GetLastErrorGenericText(unsigned long* id, std::string& text, unsigned long language);

    // ---- Connection steps (declared here, built with the transport).

    // The connecting side's step (the caller has set AUTHENTICATING and the peer's names and
    // ports): anti-chatter refusal, the once-per-process wait of a service process for client
    // certificates, the back-end by the remote port's type, the raw message to the
    // communications daemon's own port, connection request and response, the negotiation of
    // version and data size (typed mode above 4096), the exchange of process information. A
    // failure once the back-end exists leaves it disconnected and deleted and the session FAILED.
    CJyError GetConnection(int timeout, bool& timedOut);
    // INIT: a listening back-end of the port's type on the wanted numbers (port gets the numbers
    // bound), recorded under service when one is named; LISTENING. Already LISTENING: nothing.
    CJyError Listen(const char* service, CSessionPort& port, int flags);
    // Waits on this LISTENING session for a connection and gives it to accepting (INIT), which
    // becomes AUTHENTICATING. Both states stay on failure.
    CJyError Accept(CKwNetwork* accepting, int timeout, bool& timedOut);
    // Reads the next message's header without consuming it: typed (2) or XDR (1).
    CJyError PeekDataFormat(DataFormatType_e& format, int timeout, bool& timedOut);
    // The accepting side's step: answers the connection request in the peer's form, negotiates
    // as the connecting side does and exchanges process information (not with a peer of type
    // 32). *request (when request is given) receives a typed request only after full success;
    // the caller then owns it. Neither state nor back-end change.
    CJyError ReplyConnection(int timeout, bool& timedOut, KwsPlatType_e& peerType, NNMessageBase** request);

    // ---- Attach to a host and port, and the connecting side's authentication.

    // Attaches this session (INIT; FAILED or CLOSED are reset first) to remotePort of the peer
    // named by the mangled remoteHost: connection, process information, authentication. A
    // non-null localClientName becomes the name this side presents. On success ATTACHED; on
    // failure FAILED, or still AUTHENTICATING with the connection up when the authentication left
    // it so (the caller then resets or destroys the session). Win32 87 for a null host or an
    // invalid port, 774 for a session in another state or a peer client name over 62 characters.
    CJyError Attach_RemotePort(const char* remoteHost, CSessionPort& remotePort, const char* localClientName,
                               int timeout, bool& timedOut);
    // ---- Remote operations through a host's communications service.

    // Attaches to the communications service of the mangled remoteHost and asks it to process
    // the post message (Attach_RemotePostMessage) or to load a library and run its entry point
    // (Attach_RemoteDLL); the caller's record is sent unchanged. On success this session stays
    // ATTACHED (attach kind 2 or 3) to whatever serves the request. An answer other than
    // KWS_PM_ATTACH_SUCCESS, or a failed send or receive, disconnects the session, records
    // 0x0900002B or 0x0900002C and leaves FAILED. Win32 87 for a missing host or record.
    CJyError Attach_RemotePostMessage(const char* remoteHost, kwsPostMessageType* message, const char* localClientName,
                                      int timeout, bool& timedOut);
    CJyError Attach_RemoteDLL(const char* remoteHost, kwsExecuteRemoteDllType* dll, const char* localClientName,
                              int timeout, bool& timedOut);
    // Asks the communications service of remoteHost, over a temporary session, to start a
    // program. With passSessionOnCommandLine this session listens, passes its ports and, once
    // the service confirmed, accepts the program's connection back and answers its attach: it
    // then is that program's session, ATTACHED. Otherwise the ports of connectBackServiceName
    // (when named and known locally) are passed, and this session's state is kept on success.
    // command's ulPort and ulPort_v6 are written (0xFFFFFFFF when there are none). Any failure
    // after the argument checks leaves FAILED; with passSessionOnCommandLine a failure after the
    // request went out also aborts the listening and records 0x0900002D.
    CJyError Attach_RemoteCommand(const char* remoteHost, NNSession::kwsExecuteRemoteCommandType* command,
                                  const char* hostOverride, const char* localClientName, int timeout, bool& timedOut);
    // The same for a request that names an account; a peer without typed messages gets the
    // request without it.
    CJyError Attach_RemoteCommandAsUser(const char* remoteHost, NNSession::kwsExecuteRemoteCommandTypeAsUser* command,
                                        const char* hostOverride, const char* localClientName, int timeout,
                                        bool& timedOut);
    // For a program started with a connect-back request: attaches this session to the caller
    // named by the program's arguments ("kwshost:<mangled host>", the first one counts;
    // "kwsport:<v4>:<v6>", the last one counts; "-cn <client>", the last pair counts) with a
    // time-out of 120 seconds per step. Win32 87 "Bad command line: ..." without both host and
    // port; else the attach's result.
    CJyError AttachBackToCaller(int argc, char** argv, bool& timedOut);
    // Asks the communications service of the mangled remoteHost, over a temporary session
    // attached, used and closed here, to run request's program under its account and waits for
    // the result (typed request to a typed peer, else its long XDR form; the caller's request is
    // not changed). response gets the remote return code and success flag (0 and 0 when the
    // answer did not arrive; untouched when the call failed before the wait). A remote failure is
    // Win32 774 with the remote text, last event 0x0900003D, and response->sErrorText pointing
    // at this session's text block with the event's description (valid until the next such
    // failure or the session's end); on success sErrorText is null. Win32 87 for a missing
    // request, response or host (checked in that order); otherwise the error of the step that
    // failed. timeout bounds each step.
    CJyError ExecRemoteCmdAndWait(const char* remoteHost, NNSession::kwsRemoteExecuteAsUserRequestType* request,
                                  const char* localClientName, kwsRemoteExecuteResponseType* response,
                                  unsigned int timeout, bool& timedOut);

    // Proves this side to the peer of a connected AUTHENTICATING session: over TLS with client
    // certificates when UsesSSLAuthentication says so, else by challenge and response with the
    // network password. The state is left to the caller on success; see the two paths for what a
    // failure leaves.
    CJyError AuthenticateOutGoingConnection(int timeout, bool& timedOut);
    // TLS is used over a TCP port with a socket back-end when the peer speaks above version 4097,
    // this process forces TLS or the peer asked for it.
    bool UsesSSLAuthentication();

    // ---- The accepting side of an attach.

    // Answers the attach of the peer of this AUTHENTICATING session under the connection lock:
    // the peer's address becomes the remote host name, the connection step runs (its typed
    // request goes to *request when given, as ReplyConnection says), then the peer is
    // authenticated. ATTACHED on success. A failed connection step aborts the connection and
    // leaves FAILED; a failed authentication leaves AUTHENTICATING (or CLOSED when the
    // challenge path dropped an unknown client). Win32 774 in any other state, nothing touched.
    CJyError ReplyAttach(int timeout, bool& timedOut, NNMessageBase** request);
    // Authenticates the peer of an accepted session over TLS or by challenge and response, by
    // the rule of UsesSSLAuthentication. The state is left to the caller.
    CJyError AuthenticateInComingConnection(KwsPlatType_e peerPlatformType, int timeout, bool& timedOut);
    // Success when answer is the right answer of the remote client to challenge: computed here
    // (pre-install password, this machine's own network password), the management server's
    // confirmed answer, or asked of the management server. Win32 774 otherwise; errors of the
    // question to the management server pass up (Win32 13 there: the client is unknown to it).
    CJyError ValidateClientPassword(std::string challenge, std::string answer, KwsPlatType_e peerPlatformType,
                                    int timeout, bool& timedOut);
    // Asks the management server (port 8400 of "NexServe"/"sNSHOSTNAME") over a session of its
    // own whether answer is remoteClientName's answer to challenge. Success only for a reply
    // whose status is set and 0.
    CJyError ValidateClientPasswordFromNS(std::string remoteClientName, std::string challenge, std::string answer,
                                          int timeout, bool& timedOut);
    // Typed padding values that a peer may hand over; larger ones are ignored.
    static constexpr uint32_t kMaxPeerPadding = kOwnMaxData;

    // ---- Attach to a service by name.

    // Attaches this session to remoteService on remoteHost (a mangled host name): the port comes
    // from LookupRegisteredPorts with the cache allowed, the attach is Attach_RemotePort, and the
    // service name the peer reports must match remoteService ignoring case (a peer that reports
    // none is taken for it). A port from the cache that cannot be attached, or that reaches
    // another service, costs one reset and one lookup without the cache. A non-null
    // localClientName becomes the name this side presents. On success ATTACHED with attach kind
    // 7. Win32 87 for a null host or a null or empty service; 774 when a port not from the cache
    // reaches another service (the session then stays attached to it; the caller discards it);
    // other failures come from the lookup or the attach and leave FAILED.
    CJyError Attach_RemoteService(const char* remoteHost, const char* remoteService, const char* localClientName,
                                  int timeout, bool& timedOut);

    // ---- Port registry: local records, the "CACHED_" records, the remote host's daemon.

    // The port of remoteService: from this machine's records without a host (or for a client of
    // the host that is active on this machine), from its cache record when allowCache (never in
    // pre-install mode), else from the host's communications daemon, whose answer is then offered
    // to the cache. *cacheUsed (when given) tells whether the port came from the cache. Only the
    // numbers of port are written. Win32 87 for a null or empty service or a null port, 774 when
    // the port found is not valid; the other failures come from where the port was sought.
    CJyError LookupRegisteredPorts(const char* remoteHost, const char* remoteService, bool allowCache,
                                   CSessionPort* port, bool* cacheUsed, int timeout, bool& timedOut);
    // The same for the asynchronous attach: the daemon is asked through
    // LookupRegisteredPorts_RemoteAsync.
    CJyError LookupRegisteredPorts_Async(const char* remoteHost, const char* remoteService, bool allowCache,
                                         CSessionPort* port, bool* cacheUsed, int timeout, bool& timedOut);
    // The decision of both: fills port from the local records, the cache or the NexNet question,
    // or sets *needRemote (when given) and leaves port untouched for the caller to ask the
    // daemon. Either flag pointer may be null.
    CJyError LookupRegisteredPorts_Common(const char* remoteHost, const char* remoteService, bool allowCache,
                                          CSessionPort* port, bool* cacheUsed, bool* needRemote, int timeout,
                                          bool& timedOut);
    // The typed question to the communications daemon of remoteHost for a session of a NexNet
    // set-up (m_nexnetMark), over a session of its own: RemotePortTypeReq71 while this session's
    // peer protocol version is 12 or less (its answer gives both numbers), else RemotePortTypeReq
    // (its answer gives the IPv4 number). A failed attach copies that session's last event here.
    CJyError LookupRegisteredPorts_Nexnet(const char* remoteHost, const char* remoteService, CSessionPort* port,
                                          int timeout, bool& timedOut);

    // The port of service from this machine's records (types 1 and 4: section "Runtime").
    CJyError LookupRegisteredPorts_Local(const char* service, CSessionPort* port);
    // The port of service from its cache record; one record per service serves every host.
    CJyError LookupRegisteredPorts_Cache(const char* remoteHost, const char* service, CSessionPort* port);
    // Asks the communications daemon of remoteHost (a mangled host name) for service's port.
    CJyError LookupRegisteredPorts_Remote(const char* remoteHost, const char* service, CSessionPort* port,
                                          int timeout, bool& timedOut);
    // The same for the asynchronous port lookup of the attach steps.
    CJyError LookupRegisteredPorts_RemoteAsync(const char* remoteHost, const char* service, CSessionPort* port,
                                               int timeout, bool& timedOut);
    // Records port as service's cache record when ShouldPortBeCached allows; a refusal succeeds
    // without recording.
    CJyError InsertRegisteredPorts_Cache(const char* remoteHost, const char* service, CSessionPort* port);
    // Whether service's port may be cached; a rule that refuses replaces reason with its text.
    bool ShouldPortBeCached(const char* service, std::string& reason);
    // The services whose ports may be cached (compared ignoring case), ending with a null entry.
    static const char* const CacheableServices[];
    // Forgets that client certificates were seen, so the next connect of a service process
    // waits again (tests only).
    static void ResetClientCertWaitForTest();
    CJyError Disconnect(int timeout, bool& timedOut);
    CJyError ReplyDisconnect(int timeout, bool& timedOut);
    CJyError AbortConnection(kwsStatus& status, int timeout, bool& timedOut);
    bool IsConnectionGood();
    CJyError SendXDRMessage(uint32_t type, kwsDatabuf_v2* body, int flags, int timeout, bool& abort);
    CJyError ReceiveXDRMessage(unsigned long* type, kwsDatabuf_v2* body, kwsHostProtocolHeader* header, int flags,
                               int timeout, bool& abort);
    CJyError SendXMLMessage(NNMessageBase& message, unsigned int flags, int timeout, bool& abort);
    CJyError ReceiveXMLMessage(unsigned long* type, NNMessageBase*& msg, kwsHostProtocolHeader* header,
                               unsigned int flags, int timeout, bool& abort);

    // ---- Plain file transfer (the data phase once the negotiation agreed on the file).
    //
    // sendFileCommon streams the local file path as raw DATA messages in chunks of
    // Session/nFileChunkSize (65512 without a focused instance or setting), stops early when the
    // receiver already answered, then sends END_REQ with the record and (unless the answer came
    // early) receives END_RSP. 1 when the file reached the peer and both sides report status 0;
    // otherwise 0. request.eStatus and request.ulFileSizeBytes hold the outcome: the local
    // failure status and the bytes sent, else the peer's status and count.
    int sendFileCommon(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    // receiveFileCommon stores the DATA messages into path as the record's write-action bits ask
    // (truncate 0x1, append 0x2, else exclusive create; 0x10 through a temporary file beside it,
    // moved into place at the end; 0x20 then the parent folder's owner, group and mode), with the
    // permission bits of eFileType, and answers END_RSP once with its status and the bytes
    // written. A refused or failed transfer answers at once and drains the sender's data. A file
    // this side created is removed when the transfer fails before the file is placed; a
    // destination that was there before is never removed. 1 when the file was stored and placed
    // with status 0; otherwise 0.
    int receiveFileCommon(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    // Answers the sender with END_RSP carrying request; false (logged under fn) when it could not
    // be sent.
    bool SendFilexferAnswer(const char* fn, kwsFilexferRequest& request, int timeout, bool& timedOut);
    // ---- File transfer negotiation (session/KwNetwork_filexfer.cpp, KwNetworkPutFileResponse.cpp).
    //
    // PutFileRequest offers the file localPath + "/" + request.cFileName to the peer: it sets
    // eStatus 1 and the 64-bit size, narrows the method bits of eWriteAction (0x4 delta, 0x8 block
    // compare) by size, the peer's version and Session/nFILEXFER_RSYNC_THRESH and
    // nFILEXFER_SHA_THRESH (1 when none is left), sends PUT_BEGIN_REQ, follows the answer's method
    // and runs the agreed data phase; the record then holds its outcome. A receiver's refusal is an
    // event-message error by its status, also recorded as the last event; a missing local file is
    // event 0x900002E with nothing sent. Win32 87 for a null localPath.
    CJyError PutFileRequest(const char* localPath, kwsFilexferRequest& request, int timeout, bool& timedOut);
    // The other side of PutFileRequest without a folder list (the client's white-list is fetched).
    CJyError PutFileResponse(bool received, kwsFilexferRequest& request, const char* clientName,
                             const char* userName, const char* password, int timeout, bool& timedOut);
    // The same without an impersonated user.
    CJyError PutFileResponse(bool received, kwsFilexferRequest& request, const char* clientName, int timeout,
                             bool& timedOut);
    // Receives PUT_BEGIN_REQ into request (unless received says the caller did; a typed or other
    // message waiting is refused with Win32 774 and left queued), settles the destination (the
    // directory macros, written back into destDir, at most 1,023 characters; a plain destDir
    // checked against folders or the client's white-list unless Session/bEnableFolderWhiteListing
    // is 0 or the peer is the management server, integer 13 when not allowed; an empty destDir
    // goes to Session/dFILEXFERDIR; a file name with a ".." component is refused as not
    // allowed), checks the impersonated user's right to write there with kw_check_access,
    // answers PUT_BEGIN_RSP (status 13 after a refusal, then Win32 774) and runs the data phase.
    // Nothing is sent for a refused destination.
    CJyError PutFileResponseInternal(bool received, kwsFilexferRequest& request, const char* clientName,
                                     const char* userName, const char* password,
                                     std::vector<NNSession::kwsClientFolders>* folders, int timeout, bool& timedOut);
    // The destination rules of the receiving side for a record's destDir and file name: the
    // directory macros (destDir rewritten with the expansion; a macro with no directory behind it
    // that would leave the file in the root of the file system is refused), the default directory,
    // the folder white-list (folders, or the client's list when null; the file's own place, after
    // any links its name passes, is checked as the folder is) and the refusal of a name that
    // leaves its directory; path receives the local path. With two buffers of 1,024 bytes, "%JOBRST%"
    // also fills them with the job-results user and password; with null ones it reads only the
    // directory. Nothing is sent.
    CJyError SettleFileDestination(char (&destDir)[1024], const char (&fileName)[1024], const char* clientName,
                                   std::vector<NNSession::kwsClientFolders>* folders, std::string& path,
                                   char* jobUserName, char* jobPassword);
    // ---- The impersonating variant (session/KwNetwork_filexferImpersonate.cpp).
    //
    // PutFileRequestImpersonate offers localPath + "/" + request.cFileName in PUT_BEGIN_REQ80 (the
    // record with the user's password), eWriteAction as the caller set it, judges the RSP80
    // answer as PutFileRequest does (every status but 1, 2, 3, 5 and 10 is event 0x9000035),
    // adopts the answer's eWriteAction when the request offered a delta method and always moves
    // the bytes by the plain method over a copy of the record without the password: the
    // caller's record keeps eStatus 1 and the outcome is only in the result. A missing local file
    // is event 0x900002E, nothing sent, the last event untouched. The received answer is wiped.
    CJyError PutFileRequestImpersonate(const char* localPath, kwsFilexferRequest80& request, int timeout,
                                       bool& timedOut);
    // The other side: receives PUT_BEGIN_REQ80 (unless received), settles the destination as
    // PutFileResponseInternal does (the client's white-list; "%JOBRST%" gives only the
    // directory), answers RSP80 with status 1 and receives the plain data phase into a copy of
    // the record without the password.
    CJyError PutFileResponseImpersonate(bool received, kwsFilexferRequest80& request, const char* clientName,
                                        int timeout, bool& timedOut);
    // The entries into the data phase: each runs its method function and turns a result other than
    // 1 into Win32 774 "<function>() returned error: <result>".
    CJyError PutFileRequestHelper_Generic(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    CJyError PutFileResponseHelper_Generic(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    CJyError PutFileRequestHelper_Sha(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    CJyError PutFileResponseHelper_Sha(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    CJyError PutFileRequestHelper_Rsync(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    CJyError PutFileResponseHelper_Rsync(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);

    // ---- Asynchronous mode (session/IOContext.h).
    //
    // A driver owns the session's IOContext (m_ioContext) and moves the bytes; these calls only
    // prepare one transfer, post it through the back-end and return. Success means posted (or a
    // request ignored because another operation is posted), never that bytes moved. A refused
    // post leaves the context idle (nState 1, tDeadline 0).

    // Prepares the message as SendXDRMessage does and posts header, body and padding as one
    // block in the context. A connection idle past Session/Idle_Disconnect_sec is aborted first
    // (but for a disconnect or abort request). Win32 8 when the block cannot be allocated.
    CJyError SendXDRMessageAsync(unsigned long messageType, kwsDatabuf_v2* body, int flags, int timeout);
    // Posts the receive of the next message's header; *messageType (when given) is the type
    // expected (0 any). Bit 0 of flags becomes the back-end's flag 2.
    CJyError ReceiveXDRMessageAsync(unsigned long* messageType, int flags, int timeout);
    // Posts a receive of size bytes without a session buffer (size 0: tell the driver to call
    // again when the socket is readable); a non-zero mode goes into eMode. Takes no lock.
    CJyError PostReceive(int size, OPERATION_MODE mode);
    // Creates the back-end and starts a connect whose outcome reaches callback (with userData) on
    // the firewall client's thread. A service process first waits, bounded by timeout as
    // GetConnection's wait is, for a per-client authority. A refused start deletes the back-end
    // and leaves the session FAILED; the refusals before it change nothing.
    CJyError GetConnectionAsync(int timeout, void (*callback)(CJySocket, KwFwError, void*), void* userData);
    // SendXMLMessage's encoding, scrambling and admission, posted through SendXDRMessageAsync.
    CJyError SendXMLMessageAsync(NNMessageBase& message, unsigned int flags, int timeout);
    // Posts the receive of a typed message; ConstructXMLMessage builds it when the bytes arrive.
    CJyError ReceiveXMLMessageAsync(unsigned long* type, unsigned int flags, int timeout);
    // The allocation of a context's send block; tests replace it to see one that fails (null
    // restores the real one). Returns the one replaced.
    typedef char* (*ContextBufferAllocator)(uint32_t size);
    static ContextBufferAllocator SetContextBufferAllocatorForTest(ContextBufferAllocator allocate);

    // ---- Asynchronous handshake and authentication steps (KwNetworkAsyncHandshake.cpp,
    // KwNetworkAsyncAuth.cpp).
    //
    // The driver calls one step per completed transfer, with the connection lock held by the
    // dispatcher; the step reads the context's bSend to tell a completed send from a completed
    // receive, does one exchange, posts the next transfer and returns. A received XDR body that a
    // step reads is given back (FreeReceivedMessage) and emptied; the caller still deletes the
    // body and the typed message it handed over. A failing client step of the handshake leaves
    // the back-end disconnected and deleted and the session FAILED; server steps leave state and
    // back-end to their caller.

    // Client, the connect completed: the daemon message on the daemon's own port, then posts the
    // connection request.
    CJyError InitiateConnectionRequestAsync(int timeout);
    // Client, the request sent: posts the receive of the response.
    CJyError HandleOutGoingConnectionRequest(int timeout);
    // Client, the response received: negotiates from header and posts the own process information.
    CJyError HandleIncomingConnectionResponse(kwsHostProtocolHeader& header, int timeout);
    // Server, the request received (typed when message is given, else body): the peer's platform
    // types, then posts the response. 774 for an XDR request without body.
    CJyError HandleConnectionRequest(unsigned long messageType, kwsDatabuf_v2* body, NNMessageBase* message,
                                     int timeout);
    // Server, the response sent: negotiates from the request's header and posts the receive of the
    // process information (nothing for a peer of platform type 32).
    CJyError HandleConnectionResponse(kwsHostProtocolHeader& requestHeader, unsigned long messageType,
                                      kwsDatabuf_v2* body, NNMessageBase* message, int timeout);
    // Server, process information received (kept, then the own one posted) or sent (TLS started:
    // step code 4 when the handshake completed at once, 3 when it waits; else the receive of the
    // next message of any type posted).
    CJyError HandleProcessInfo(kwsHostProtocolHeader& header, unsigned long messageType, kwsDatabuf_v2* body,
                               NNMessageBase* message, int timeout);
    // Both sides: step 0 posts the disconnect request (nStep 13), 13 the receive of the response
    // (nStep 14), 14 and any failed post close: CLOSED without back-end, success. LISTENING closes
    // at once. 774 in another state or without an I/O context.
    CJyError DisconnectAsync(unsigned long step, kwsDatabuf_v2* body, NNMessageBase** message, int timeout);

    // Client, the authentication request sent: posts the receive of the challenge.
    CJyError HandleClientAuthenticateRequest(kwsHostProtocolHeader& header, unsigned long messageType,
                                             kwsDatabuf_v2* body, NNMessageBase* message, int timeout);
    // Client, the challenge received (the answer from the attach context's password posted, or a
    // refusal with 774) or the answer sent (the receive of the verdict posted).
    CJyError HandleClientAuthenticateResponse(kwsHostProtocolHeader& header, unsigned long messageType,
                                              kwsDatabuf_v2* body, NNMessageBase* message, int timeout);
    // Client, the success received: ATTACHED, attach kind 1. Always success.
    CJyError HandleClientAuthenticateSuccess(kwsHostProtocolHeader& header, unsigned long messageType,
                                             kwsDatabuf_v2* body, NNMessageBase* message);
    // Client, a refusal or abort received or the own refusal sent: back-end closed, FAILED, 774.
    CJyError HandleClientAuthenticateFail(kwsHostProtocolHeader& header, unsigned long messageType,
                                          kwsDatabuf_v2* body, NNMessageBase* message);
    // Server, the request received: the client's names (and typed padding values within bounds)
    // kept, then the challenge posted, or a refusal when this side has no client name.
    CJyError HandleAuthenticateRequest(kwsHostProtocolHeader& header, unsigned long messageType,
                                       kwsDatabuf_v2* body, NNMessageBase* message, int timeout);
    // Server, the success sent: ATTACHED. Always success.
    CJyError HandleAuthenticateSuccess(kwsHostProtocolHeader& header, unsigned long messageType,
                                       kwsDatabuf_v2* body, NNMessageBase* message);
    // Server, a refusal received (KWS_SC_AUTHCLIENTFAIL) or sent (774).
    CJyError HandleAuthenticateFail(kwsHostProtocolHeader& header, unsigned long messageType, kwsDatabuf_v2* body,
                                    NNMessageBase* message);
    // Server, step code 3: one more non-blocking run of the TLS handshake; step code 4 once it
    // completed, else another zero-byte receive.
    CJyError HandleSSLAuthentication_Stage1();
    // The non-blocking TLS handshake run of the server's TLS start and first stage; tests replace
    // it (null restores cccAuthSocket). Returns the one replaced.
    typedef CJyError (*TlsAuthRun)(CCCSocket* channel, std::shared_ptr<CCC_Pair>* pair,
                                   std::shared_ptr<CCC_Cert>* cert, int timeout);
    static TlsAuthRun SetTlsAuthRunForTest(TlsAuthRun run);

    // ---- Asynchronous client attach (KwNetworkAsyncAttach.cpp, KwNetworkAsyncClientTls.cpp).
    //
    // The one entry of every event of a client attach: the start event 0 (from an attach entry),
    // the connected event 6, the TLS events 9 and 10 and the session messages sent (bSend 1) or
    // received (bSend 0). Holds the connection lock, refuses with 774 an event other than the
    // context's type in flight (when it is not 0), runs the event's step and deletes body and
    // message on every path (a decoded body is given back first). The start event creates the
    // attach context with timeout when the session has none. The step's error comes back with
    // this location pushed.
    CJyError AsyncAttach(const char* remoteHost, CSessionPort& port, const char* localClientName,
                         kwsHostProtocolHeader& header, unsigned long messageType, kwsDatabuf_v2* body,
                         NNMessageBase* message, connectCallBack callback, void* userData, int timeout);
    // Start event: state and arguments checked (774 outside INIT, FAILED and CLOSED, which reset
    // first; 87 for an invalid port or a null host), the mangled host taken apart, AUTHENTICATING,
    // the wait of a service process for client certificates (bounded by timeout: integer 1 and
    // FAILED without back-end), the back-end of the port's kind and the connect started, whose end
    // reaches callback. A connect that cannot start leaves FAILED without back-end.
    CJyError HandleGetConnection(const char* remoteHost, CSessionPort& port, const char* localClientName,
                                 connectCallBack callback, void* userData, int timeout);
    // KWS_PM_PROCESSINFO: sent (bSend 1) posts the receive of the peer's; received (bSend 0) keeps
    // the peer's and starts TLS (type in flight 9 or 10) or challenge and response (the
    // authentication request posted). Neither the state nor the connection change here.
    CJyError HandleOutgoingProcessInfo(kwsDatabuf_v2* body, NNMessageBase* message, int timeout);
    // Event 9: one more non-blocking handshake run; waiting posts a zero-byte receive, done runs
    // stage 2, a failure destroys the channel.
    CJyError HandleClientSSLAuthentication_Stage1(int timeout);
    // Event 10: name check, parameter maps (each bounded by timeout) and data keys; then the socket
    // is blocking again and the channel gone. Success: ATTACHED, attach kind 1, eMode 5. A failure
    // leaves the session AUTHENTICATING.
    CJyError HandleClientSSLAuthentication_Stage2(int timeout);

    // ---- Asynchronous attach to a service, server attach and remote attaches
    // (KwNetworkAsyncService.cpp, KwNetworkAsyncServer.cpp, KwNetworkAsyncRemote.cpp).
    //
    // Each entry is called once to start (the context's nStep, its attach phase, 0) and again by
    // the driver each time the stage it started has completed; it acts on the phase, starts at
    // most one network operation or attach and returns. Win32 774 "Overlapped arguments are
    // empty" for a session without an I/O context.

    // Attaches this session to serviceName on the mangled remoteHost: the port from the cache or
    // this machine's records, else (or when an attach on a cached port failed) from the host's
    // daemon over this session, then the final attach; attach kind 7 once complete. messageType,
    // body and message are read in the phase of the daemon's reply only: a typed reply of type
    // 0x09000105 is deleted and the decoded body of a 0x09000210 reply released here (the holder
    // stays the caller's); anything else stays the caller's. A failed attach leaves FAILED.
    CJyError AsyncAttach_RemoteService(const char* remoteHost, const char* serviceName, const char* localClientName,
                                       connectCallBack callback, void* userData, int timeout,
                                       unsigned long messageType, kwsDatabuf_v2* body, NNMessageBase* message);
    // The accepting side's dispatcher: routes one completion of this AUTHENTICATING session (the
    // message type, or the TLS step codes 3 and 4) to its step. It deletes data and message on
    // every path but a refusal for the wrong state (Win32 774), which leaves both to the caller.
    // The last bool is not used.
    CJyError ReplyAttachAsync(kwsHostProtocolHeader& header, unsigned long type, kwsDatabuf_v2* data,
                              NNMessageBase* message, int timeout, bool&);
    // Server: the challenge sent (the receive of the answer posted) or the answer received
    // (checked against the challenge kept in the attach context; the verdict posted). A wrong
    // answer posts KWS_PM_AUTHENTICATE_FAIL and succeeds; a client unknown to the management
    // server closes the connection (CLOSED) and fails.
    CJyError HandleAuthenticateResponse(kwsHostProtocolHeader& cache, unsigned long type, kwsDatabuf_v2* data,
                                        NNMessageBase* message, int timeout);
    // Server, step code 4: the parameter maps and data keys over the attach context's TLS channel;
    // then the socket is blocking again and the channel gone. Success: ATTACHED, eMode 5.
    CJyError HandleSSLAuthentication_Stage2(int timeout);
    // Attaches this session to the communications service of remoteHost and has it load the
    // library of dll (attach kind 3, ATTACHED once KWS_PM_ATTACH_SUCCESS arrived). The record is
    // copied at the start; body and message are never looked at.
    CJyError AsyncAttach_RemoteDLL(const char* remoteHost, kwsExecuteRemoteDllType* dll, const char* localClientName,
                                   connectCallBack callback, void* userData, int timeout, unsigned long messageType,
                                   kwsDatabuf_v2* body, NNMessageBase* message);
    // The same for a program started there. With passSessionOnCommandLine a listening session of
    // its own accepts the program's connection into this session (phase 10, eMode 7: the
    // driver runs the accepting side of its attach); without it the session is aborted once the
    // service confirmed (phase 15, eMode 5). command is copied at the start and never written.
    CJyError AsyncAttach_RemoteCommand(const char* remoteHost, NNSession::kwsExecuteRemoteCommandType* command,
                                       const char* hostOverride, const char* localClientName,
                                       connectCallBack callback, void* userData, int timeout,
                                       unsigned long messageType, kwsDatabuf_v2* body, NNMessageBase* message);

    // ---- Block-compare file transfer.
    //
    // receiveFileCommonSHA hashes the copy already at path (or at the temporary name beside it
    // with write-action bit 0x10) in 32,768-byte blocks, sends their CRC-32 and SHA-256 in
    // groups of at most 16 (then SHA_END), writes each SHA_DATA piece at its offset, cuts the
    // file to the sender's size at END_REQ, places it and always answers END_RSP with its status
    // and the size it cut to; it drains until END_REQ when it failed before it. A failed file is
    // left where it is. 1 when the file was completed and placed; otherwise 0.
    int receiveFileCommonSHA(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    // sendFileCommonSHA compares its file block by block with the receiver's checksums, sends
    // only the blocks that differ and everything beyond the receiver's copy as SHA_DATA, then
    // END_REQ with its status and size, and waits for END_RSP unless the receiver answered
    // early. request.eStatus holds the receiver's status (a local failure stays when the
    // receiver claims success); 1 when the file was sent and the receiver reported status 0.
    int sendFileCommonSHA(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);

    // ---- Delta file transfer (rolling weak sums and MD5 over 4,096-byte blocks).
    //
    // receiveFileCommonRSync describes the existing copy at path in block signatures (none when
    // it is missing, empty, unreadable or 2 GiB or larger), rebuilds the sender's file from
    // references into that copy and literal data in a temporary file beside path (path + ".tmp",
    // else ".tmp.1" to ".tmp.99"), and renames it over path once END_REQ arrived. Any failure
    // answers END_RSP at once with its status, removes the temporary file and drains the sender
    // up to its END_REQ; path then keeps its old content. 1 when the file was placed and END_RSP
    // sent with status 0; otherwise 0, with the status sent in request.eStatus.
    int receiveFileCommonRSync(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);
    // sendFileCommonRSync matches the local file path against the receiver's signatures and
    // sends literal data and block references (the whole file as data when there are none or it
    // is 2 GiB or larger), watching for an early END_RSP, then always sends END_REQ with its
    // status and the file size and (unless the answer came early) waits for END_RSP. 1 when the
    // file reached the receiver and both sides report status 0; otherwise 0. request.eStatus
    // holds the receiver's status once its answer arrived, else the local one.
    int sendFileCommonRSync(const char* path, kwsFilexferRequest& request, int timeout, bool& timedOut);

    // ---- Sending, receiving and closing XDR messages.
    //
    // SendXDRMessage frames one message (24-byte header, the body encoded through the family
    // router, compressed, enciphered and padded as agreed) and writes it; flags 0x10 typed body,
    // 0x20000 raw body, 0x400 acknowledgement requested. ReceiveXDRMessage waits for one message
    // (*type in: the type expected, 0 any; out: the type received, 0 after a failed wait), undoes
    // what the sender added and decodes it into body; the caller releases the decoded parts with
    // FreeReceivedMessage. flags 0x1 only peeks at the header; a raw body comes undecoded, and
    // is refused (774, the message consumed) for a type whose codec decodes into a structure
    // unless flags has KWS_RECV_RAW_BODY. abort reports a time-out. With
    // Session/nLogXDRMsgsIntervalSecs set, both time themselves per message type.

    // The send without per-type timing; holds the connection lock throughout.
    CJyError SendXDRMessageInternal(uint32_t type, kwsDatabuf_v2* body, int flags, int timeout, bool& abort);
    // Fills header and the transport buffers for one message; callerBuffer tells whether the data
    // block is the caller's memory (never freed here). Shared with the asynchronous send.
    CJyError SendXDRMessagePrivate(uint32_t type, kwsDatabuf_v2* body, int flags, bool& callerBuffer,
                                   kwsHostProtocolHeader& header);
    // Encodes body into the lent data block (three attempts, growing it) or, for a raw body above
    // protocol 4097, points the data block at body's memory.
    CJyError XDRSerialize(uint32_t type, kwsHostProtocolHeader* header, kwsDatabuf_v2* body);
    // Points the data block at an already encoded typed body. Always succeeds.
    CJyError XMLSerialize(kwsHostProtocolHeader* header, kwsDatabuf_v2* body);
    // Compresses the data block in place when the session agreed and it saves at least 4 bytes:
    // 4-byte big-endian original length, then the zlib stream; flag 0x1000.
    CJyError CompressInternalBuffer(kwsHostProtocolHeader* header, int flags);
    // One SendXDRMessage; a failure gets this location pushed.
    CJyError SendMessageWithRetry(uint32_t type, kwsDatabuf_v2* body, int flags, int timeout, bool& abort);
    // The receive without per-type timing: waits for data without the connection lock, then
    // reads under it.
    CJyError ReceiveXDRMessageInternal(unsigned long* type, kwsDatabuf_v2* body, kwsHostProtocolHeader* header,
                                       int flags, int timeout, bool& abort);
    // Reads and delivers one message; the caller holds the connection lock and has waited.
    // Accepts the type that arrived when *type is 0 or names it; else gives the lent block back
    // and fails with 774 "Unexpected message from RemoteHost=…".
    CJyError TakeReceivedType(unsigned long* type, uint32_t receivedType, bool borrowed);
    CJyError ReceiveXDRMessagePrivate(unsigned long* type, kwsDatabuf_v2* body, kwsHostProtocolHeader* header,
                                      int flags, int timeout, bool& abort);
    // Whether a synchronous receive may read past the message it reads: only while nothing but
    // this session's own receives can read the connection next, that is attached and without an
    // I/O context (a TLS channel takes the socket only before the attach; a driver reads the
    // descriptor itself). Asked when a receive's wait for data starts (before the connection
    // lock) and at the receive itself (under it), and handed to the back-end with that one call.
    // A driver installs its context under no lock of the session's, so a grant may reach the
    // back-end after the driver took the socket on: the back-end ends every grant on a socket
    // once a receive was posted on it.
    bool MayReadAhead() const;
    // A receive gave up on a message after taking its header: the rest of it (bodyBytes of body,
    // then the padding the header announces) is read and dropped, the body through the receive
    // cipher when it is enciphered so that the key stream stays where the sender's is. The rest
    // is read by one deadline, timeout seconds from now (0 or less: without limit). Returns
    // error, with a failure to read or decipher the rest, or the deadline passing, added; the
    // connection is then out of step. A back-end with the fixed slots only frames its messages
    // itself: nothing is read there.
    CJyError DropRestOfMessage(CJyError error, const kwsHostProtocolHeader& header, uint32_t bodyBytes,
                               bool ahead, int timeout);
    // A receive gave up on a message whose rest it cannot read (a header it cannot trust, a body
    // above the maximum, a body it cannot decipher): the back-end holds the connection out of step
    // with reason. Returns error with "The connection is out of step: <reason>" added.
    CJyError LoseStep(CJyError error, const char* reason);
    // The refusal (774) of a message whose header announces a body above the session's maximum.
    CJyError TooLargeToReceive(const kwsHostProtocolHeader& header);
    // The failure of a receive posted for a driver on a connection out of step (the back-end's
    // mark, until its next socket), whatever the back-end does with a post; success otherwise and
    // for a back-end with the fixed slots only.
    CJyError RefuseOutOfStep();
    // The rule for raw bodies, once all bytes of the message are read: without KWS_RECV_RAW_BODY in
    // flags, a raw body of a type whose codec decodes into a structure fails with 774; the data
    // block is let go and whatever of the body was written into body is zeroed, so that neither
    // a read nor FreeReceivedMessage takes the peer's bytes for the structure's pointers.
    CJyError RefuseRawStructure(const kwsHostProtocolHeader& header, int flags, kwsDatabuf_v2* body, bool borrowed);
    // Waits in slices of the idle call time-out until a message (with the peek flag: a whole
    // header) can be read; -1 waits without end. A failed wait sets *type to 0.
    CJyError CheckIfDataAvailable(unsigned long* type, int flags, int timeout, bool& abort);
    // One wait on the back-end under the back-end lock. forReceive: the wait of this session's
    // own receive, which may take what it finds into the back-end for that receive when the
    // receive may read ahead (MayReadAhead); every other wait only looks.
    CJyError CheckDataWaiting(int* bytesWaiting, int timeout, bool& timedOut, bool forReceive = false);
    // Decodes length XDR bytes into body (at most three attempts, growing its own block); the
    // host area is zeroed before each attempt and released again when the codec fails.
    CJyError XDRUnSerialize(kwsHostProtocolHeader* header, char* bytes, int length, kwsDatabuf_v2* body);
    // The receive side of the admission rules; a refusal aborts the connection.
    CJyError ValidateXDRMessage(unsigned long type);
    // Assembles one message from its decoded header and the length bytes read after it (body and
    // announced padding); never reads past them. flags: KWS_RECV_RAW_BODY as for the receive.
    // What was handed in is judged first: a body not handed in whole (a driver stops after a
    // header above the maximum) is still in the stream, padding other than the session's leaves
    // some of it there or took bytes of the next message, and bytes after a body without padding
    // are the next message's; each leaves the connection out of step, whatever then becomes of
    // the message. A whole message with bytes of the next one behind it is still delivered.
    CJyError ConstructXDRMessage(unsigned long* type, char* bytes, unsigned long length, kwsHostProtocolHeader& header,
                                 kwsDatabuf_v2* body, int flags = 0);
    // The rest of ConstructXDRMessage once the bytes handed in are judged: the body (header's
    // netLen bytes at bytes, deciphered) checked against the maximum, inflated or copied, its
    // type checked, decoded, admitted and acknowledged. Its refusals leave the stream as it is.
    CJyError DeliverHandedInMessage(unsigned long* type, char* bytes, kwsHostProtocolHeader& header,
                                    kwsDatabuf_v2* body, int flags);

    // ---- Typed messages.
    //
    // SendXMLMessage sends one typed message (flag 0x10): XML text with its NUL (data format 1,
    // or 0 with 0x20 or a serialized message) or the binary encoding (0x8000; format version 1
    // below protocol 4099, else 2), scrambled (0x200) unless the session has a send cipher,
    // after the admission rules; the message stays the caller's. ReceiveXMLMessage waits for one
    // message and hands a new typed message to the caller (who deletes it); a message the
    // admission rules refuse aborts the connection.

    // Fills databuf from the encoded payload (length bytes at data; for XML text the NUL behind
    // them travels too): the scrambler's output in the buffer's own block, with 0x200 added to
    // flags, when the session scrambles, else data itself as external memory.
    CJyError EncryptXMLDataBeforeSend(kwsDatabuf_v2* databuf, unsigned int& flags, char* data, size_t length);
    // Builds the typed message of one message whose bytes an asynchronous driver read (the
    // header decoded, length bytes of body and padding at data). *type (0 when null) is the type
    // expected and is not written back. A header without payload succeeds without a message.
    CJyError ConstructXMLMessage(unsigned long* type, char* data, unsigned long length, kwsHostProtocolHeader& header,
                                 NNMessageBase*& msg);
    // Decodes the payload left in the transport data block by the XDR receive path into a new
    // message: descrambled (0x200), inflated (0x800), then binary (0x8000) or XML text (parsed
    // unless 0x20). The transport buffers go back to the connection on success.
    CJyError ConstructXMLMessagePrivate(unsigned long& type, kwsDatabuf_v2& databuf, kwsHostProtocolHeader& header,
                                        NNMessageBase*& msg);
    // Descrambles the payload in the transport data block into a NUL-terminated block that out
    // owns (its length without the NUL); from then on the session scrambles its own typed sends.
    // databuf is not used.
    CJyError DecryptXMLDataAfterReceive(BinaryBuffer* out, kwsDatabuf_v2* databuf);
    // The typed message of a body that arrived on either receive path: built from the transport
    // block, admitted and counted; an XDR body that cannot be built is released. A header without
    // payload sets headerOnly and builds nothing; when it is not a typed header that is 774
    // "XML <type name> Object is expected. But it is empty". function names the caller in the
    // debug log.
    CJyError TakeReceivedXMLMessage(const char* function, unsigned long& type, kwsDatabuf_v2& databuf,
                                    kwsHostProtocolHeader& header, NNMessageBase*& msg, bool& headerOnly);
    // The admission rules for a received typed message of type; a refusal aborts the connection
    // with {2, 774, 2}, deletes msg and sets it to null.
    CJyError ValidateXMLMessage(unsigned long type, NNMessageBase*& msg);
    // Replaces text by what its zlib stream inflates to; on failure text is emptied.
    CJyError UncompressXML(std::string& text);
    // Replaces the message's cached XML text by its zlib stream (empty when that fails).
    void CompressXML(NNMessageBase& msg);
    // The binary encoder of typed sends; tests replace it to see an encoding that yields nothing
    // (null restores the real one). Returns the one replaced.
    typedef int (*BinaryEncoder)(NNMessageBase& message, BinaryBuffer& buffer, int version);
    static BinaryEncoder SetBinaryEncoderForTest(BinaryEncoder encoder);

    // ---- Family router and transport buffers.

    // Converts a body between its host structure and XDR through the entry point of its family.
    // Encode: xdr/xdrLen are the output and its room; a first pass only counts, so a room too
    // small gives false, error KWN_XDR_ERR_NO_SPACE and the exact size in *xdrLen without a
    // write; on success *xdrLen is the bytes written. A type without a body (or of a family that
    // needs no conversion) is passed through: its hostLen bytes are copied into the borrowed data
    // block, grown when needed; a block that cannot hold them gives KWN_XDR_ERR_NO_SPACE too.
    // Decode: into host (hostLen bytes of room); a room smaller than the structure gives
    // KWN_XDR_ERR_NO_SPACE and the size needed in *hostLen (an abort notice is then skipped with
    // true); on success *hostLen is the structure's size. Free: releases what a decode allocated.
    // A failing codec gives KWN_XDR_ERR_CODEC. A family the build lacks gives false with an
    // error line and no error code.
    bool ConvertXdr(KwNetworkXdrOp_e op, uint32_t type, char* xdr, char* host, int* xdrLen, int* hostLen,
                    int& error);
    // Prints a host structure through its family's debug printer when XDR debug printing is on
    // (true at once when it is off); false for a family without a printer.
    bool DebugXdr(uint32_t type, const char* host, orv_xdr_out_t out);
    // The line callback of DebugXdr: one line into the process's default debug log at level 0.
    static void xdrDebugCallback(const char* line);
    // Borrows the back-end's transport buffers for size body bytes (a header block of at least
    // 24 bytes besides).
    CJyError AllocateNetworkProtocolStruct(uint32_t size, Operation_e op);
    // Gives the borrowed buffers back.
    CJyError ReleaseNetworkProtocolStruct();
    // Releases the heap parts of a decoded body (nothing for type 0 or no buffer).
    CJyError FreeReceivedMessage(uint32_t type, kwsDatabuf_v2* body);
    // The same through one process-wide session, for callers that hold none.
    static CJyError FreeReceivedMessageStatic(uint32_t type, kwsDatabuf_v2* body);

    // ---- Wire header.

    // Encodes the header into the 24 bytes at out.
    CJyError XDRSerialize_Hdr(kwsHostProtocolHeader& header, char* out);
    // Decodes the 24 bytes at in into header.
    CJyError XDRUnSerialize_Hdr(const char* in, kwsHostProtocolHeader& header);
    // Decodes the header at the start of bytes (length of them given) and checks its version;
    // format is 2 for a typed body, 1 for XDR, and stays 0 on failure.
    CJyError PeekHeader(DataFormatType_e& format, kwsHostProtocolHeader& header, const char* bytes,
                        uint32_t length);
    // The subsystem field of an XDR message of type (no override applied).
    static uint32_t XdrSubsystem(uint32_t type);
    // The subsystem field of the header of a message of type with flags: the family index of a
    // typed message, else the session's override when set, else XdrSubsystem.
    uint32_t HeaderSubsystem(uint32_t type, uint32_t flags) const;

    // ---- Anti-chatter and pre-install rules.

    // Builds the anti-chatter and pre-install maps once per process and reads
    // Session/nAllowOlderClients. 1.
    static int InitPreInstallMessages();
    // Re-reads Session/nChatterFlag: the session's anti-chatter flag is set when it reads
    // non-zero and this process does not ignore it, else cleared. Without a focused instance the
    // flag stays.
    void refreshAntiChatterFlag();
    // True when a TLS record of the session is a built-in certificate or the peer authenticated
    // through the pre-install path.
    bool IsPreInstallModeEnabled();
    // This process ignores Session/nChatterFlag from now on.
    static void SetIgnoreAntiChatterFlag();
    // "nChatterFlagGlobalLock" + first + second, each appended only when not null.
    static std::string AntiChatterFlagLockName(const char* first, const char* second);
    // Writes 0 to Session/nChatterFlag and wakes a process waiting for it; false without a
    // focused instance.
    static bool clearAntiChatterFlag();
    // Blocks while Session/nChatterFlag is 1; false without a focused instance.
    static bool waitOnAntiChatterFlag();
    // Which path applies the admission rule (their texts and log levels differ).
    enum AdmissionSide_e {
        ADMIT_XDR_SEND = 0,
        ADMIT_XDR_RECEIVE = 1,
        ADMIT_XML_SEND = 2,
        ADMIT_XML_RECEIVE = 3,
        ADMIT_XML_SEND_ASYNC = 4
    };
    // The admission rule for a message of type: built-in certificates and pre-install peers
    // above protocol 4097 may exchange only the pre-install list, older pre-install peers are
    // refused unless allowed, and in anti-chatter mode only the anti-chatter list passes.
    // A refusal is Win32 774 with the text of its case (the caller aborts a receiving connection).
    // The texts name the message by name, or by the name router's name of type when null.
    CJyError AdmitMessage(uint32_t type, AdmissionSide_e side, const char* name = nullptr);

    // ---- Copy-folder whitelist (session/KwCopyFolderWhitelist.h).

    // Rebuilds the permanent entries (one per client of the instance, one instance-wide) when
    // 600 seconds have passed since the last rebuild; pushed folder sets stay. Success.
    static CJyError EnumerateClientPaths();
    // When a cleanup is due, removes the pushed folder sets whose expiry has passed and the
    // entries left without folder sets, and sets when the next pass is due. Success.
    static CJyError CleanupCopyFolderWhitelist();
    // Cleanup and refresh, then appends to out (not cleared) a copy of every entry matching the
    // pair: its source empty or equal to srcClient, its destination empty or equal to dstClient
    // (or dstClient null), ignoring case. A null srcClient matches only entries without source.
    static CJyError GetClientWhiteListPaths(const char* srcClient, const char* dstClient,
                                            std::vector<NNSession::kwsClientFolders>& out);
    // Stores the folder sets that the management server sends for one client pair, each expiring
    // after "Session"/"nCopyFolderWhitelistCleanInterval" hours (120 days when unset), appended to
    // the pair's entry when one exists. The folders of the caller's message are put into normal
    // form and given their expiry in place. Win32 774 "Peer (%s) is not allowed to update the
    // folder list" unless the session is ATTACHED to the management server, 774 "Invalid input
    // whitelist" for a message without both client names or without folder sets; the whitelist
    // is then unchanged.
    CJyError addToCopyFolderWhitelist(NNSession::kwsClientFolders* folders);

    // The client name this side goes by: the management server's on one, else the physical
    // machine's; empty without an instance focus.
    static std::string OwnClientName();

    // ---- Process-wide state.

    // The session address blacklist of this module (session/KWSessionBlacklist.h).
    static CKWSessionBlacklist cn_blacklist;
    // The copy-folder whitelist's entries, in the order appended, and their lock.
    static std::vector<NNSession::kwsClientFolders> copyFolderWhitelist;
    static KwRW whitelist_rw;

    static CKwNetworkConfig m_networkConfig;
    // Trace of the messages exchanged with the management server, on its own file instance.
    static EvDebug m_DebugNS;
    // 0 undecided, 1 off, 2 on.
    static std::atomic<int> m_LogNSMessages;
    static std::atomic<int> m_nLogXDRMsgsInterval;
    static std::atomic<bool> m_XMLInitDone;
    static std::atomic<bool> captureStats;
    static std::atomic<bool> bPre10Clients;
    static std::atomic<uint32_t> m_PayLoadTimeOut;
    // Written together under their own critical section.
    static std::atomic<int> cccForceSSL;
    static std::atomic<int> cccEnableEnc;
    // Returns the process-wide one-time state to its state at load (tests only).
    static void ResetProcessStateForTest();
    // Opens the management-server trace; tests replace it to see a trace that cannot be opened
    // (null restores the real opener). Returns the one replaced.
    typedef bool (*NSTraceOpener)(EvDebug& trace, EvDebugFileInstance* instance);
    static NSTraceOpener SetNSTraceOpenerForTest(NSTraceOpener opener);

    // ---- Fields, in declaration order.

    bool m_bypassFirewall;
    KwCriticalSectionH* m_connLock;
    int m_xmlFamilyTranslation;
    int m_sessionMode;
    bool m_xmlMode;
    bool m_xdrDebug;
    bool m_compressionEnabled;
    bool m_xmlCompression;
    uint32_t m_xmlEncryptionMode;
    uint32_t m_compressThreshold;
    uint32_t m_paddingSize;
    uint32_t m_paddingLimit;
    std::string m_localClientName;
    uint32_t m_ownProtocolVersion;
    uint32_t m_ownMaxData;
    int m_peerPlatformType;
    uint32_t m_maxMessageSize;
    std::string m_remoteHostName;
    std::string m_remoteClientName;
    std::string m_remoteProcessName;
    uint32_t m_remoteProcessId;
    uint32_t m_remoteThreadId;
    int m_peerClientPlatformType;
    std::string m_remoteServiceName;
    std::string m_nsClientName;
    CSessionPort m_listenPort;
    std::string m_localServiceName;
    // A close writes it under the connection lock and the back-end lock, the owner's set-up and
    // reset with no other call under way. Calls of other threads look at it without those locks: a
    // receive's refusal before it takes the connection lock, a readiness check, IsConnected. Such a
    // look only refuses or answers early; a call that goes on to use the back-end looks again
    // under the lock that keeps it. Its loads are plain loads on both targets.
    std::atomic<int> m_state;
    CSessionConnectionBase* m_backend;
    CSessionPort m_remotePort;
    CSessionPort m_hostNamePort;
    bool m_rawDaemonOption;
    int m_attachKind;
    uint32_t m_negotiatedVersion;
    uint32_t m_negotiatedMaxData;
    int m_xmlDataFormat;
    std::string m_peerUserData;
    long long m_jobId;
    kwnTransportData m_sessionTransport;
    kwnTransportData m_backendTransport;
    KWNPatchedMembers* m_patched;
    EvDebug m_debug;
    // Refreshed by whichever call starts, among them a readiness check or health poll of another
    // thread while a receive reads it.
    std::atomic<int> m_debugLevel;
    uint32_t m_idleCallTimeOut;
    bool m_serverReceiving;
    bool m_antiChatter;
    bool m_peerWantsSSL;
    std::shared_ptr<CCC_Cert> m_tlsPeer;
    std::shared_ptr<CCC_Pair> m_tlsLocal;
    KwcBlockCipher* m_sendCipher;
    KwcBlockCipher* m_recvCipher;
    // Set by the driver (see IOContextPointer).
    IOContextPointer m_ioContext;
    CNetworkCacheVars* m_cacheVars;
    KwnConnectionStats* m_stats;
    // Stamped by every send and receive under the connection lock, and read by the idle check of
    // a posted send before it takes that lock and by GetConnectionInfo.
    std::atomic<time_t> m_lastSend;
    std::atomic<time_t> m_lastReceive;
    KwLastMsgContainer m_lastEvent;
    uint32_t m_subsystemOverride;
    KwCriticalSectionH* m_backendLock;
    // Non-zero marks a session of a NexNet set-up, whose port questions go through
    // LookupRegisteredPorts_Nexnet. Set only by the session's user; a reset keeps it.
    int m_nexnetMark;
    // The description of the last failed remote execution, handed out through its response.
    KwnExecErrorText m_execErrorText;

private:
    // The opening of both sending sides of the file transfer: timedOut cleared, the debug level
    // read, localPath required (else Win32 87) and the offered file (localPath, "/" and the
    // record's file name field of nameSize bytes) stat'ed into fullPath and size. A file that
    // cannot be stat'ed is event 0x900002E with the text notFoundFormat (the path, then the
    // reason) and the host and path as its arguments; reportMissing also logs it under fn and
    // records it as the last event. Errors are made at location, the caller's.
    CJyError OpenFileOffer(const FXCodeLocation& location, const char* fn, const char* localPath, const char* fileName,
                           size_t nameSize, int timeout, bool& timedOut, const char* notFoundFormat, bool reportMissing,
                           std::string& fullPath, uint64_t& size);
    // Aborts a connection idle for idleSeconds with {2, 774, 2} and returns the send's refusal.
    CJyError AbortInactiveConnection(uint32_t idleSeconds);
    // The typed send of both modes: posted through SendXDRMessageAsync when abort is null, else
    // written through SendXDRMessage.
    CJyError SendXMLMessageVia(NNMessageBase& message, unsigned int flags, int timeout, bool* abort);
    // The connecting side's exchange once the back-end is connected: the daemon message, request
    // and response, negotiation, process information.
    CJyError ConnectionExchange(int timeout, bool& timedOut);
    // The raw message to the communications daemon's own port, when the remote port is that port;
    // nothing otherwise.
    CJyError SendKwdMessage(int timeout, bool& timedOut);
    // The server's step once its process information was sent: TLS started (step code 4 or 3
    // next) or the receive of the authentication request posted.
    CJyError StartServerAuthentication(int timeout);
    // One non-blocking run of the TLS handshake on channel, filling the TLS records.
    CJyError RunTlsAuthStep(CCCSocket* channel);
    // The handshake only waits for the socket (codes 100 and 101).
    static bool TlsStepWouldBlock(const CJyError& error);
    // The attach context, made when the session has none yet.
    CNetworkCacheVars& AttachContext();
    // KWS_PM_AUTHENTICATE_FAIL posted in the session's form.
    CJyError PostAuthenticateFail(int timeout);
    // A message posted in the session's form: the typed one when typed mode is on, else type
    // with body.
    CJyError PostMessage(NNMessageBase& typed, unsigned long type, kwsDatabuf_v2* body, int flags, int timeout);
    // The receive of the next message (expected type, 0 any) in the session's form.
    CJyError PostMessageReceive(unsigned long type, int timeout);
    // Gives a received XDR body back and empties it, so that a second release finds nothing.
    void GiveBodyBack(unsigned long type, kwsDatabuf_v2* body);
    // The debug line of an authentication request received (above level 10, under function).
    void TraceAuthenticateRequest(const char* function);
    // The start of both disconnects: the debug level refreshed, the state checked (774 outside
    // LISTENING and ATTACHED).
    CJyError StartDisconnect(const char* function);
    // Keeps the padding values of a typed request from a peer not yet authenticated, each only
    // within the largest data size (others are logged at level 1 under function and ignored).
    void TakePeerPadding(const NNMessageBase& request, const char* function);
    // Receives the peer's process information and keeps what it tells (with takeJob its typed
    // job id and user data too).
    CJyError ReceiveProcessInfo(int timeout, bool& timedOut, bool takeJob);
    // LookupRegisteredPorts and its asynchronous twin, which asks the daemon through
    // LookupRegisteredPorts_RemoteAsync when async.
    CJyError LookupRegisteredPortsVia(const char* function, bool async, const char* remoteHost,
                                      const char* remoteService, bool allowCache, CSessionPort* port, bool* cacheUsed,
                                      int timeout, bool& timedOut);
    // The remote lookup under the name of the operation that asked (its log lines and code
    // location).
    CJyError RemoteLookup(const char* function, const char* remoteHost, const char* service, CSessionPort* port,
                          int timeout, bool& timedOut);
    // The steps of ReplyConnection; atOnce marks a failure returned as it stands.
    CJyError ReplyConnectionSteps(int timeout, bool& timedOut, KwsPlatType_e& peerType, NNMessageBase*& typedRequest,
                                  bool& atOnce);
    // Challenge and response under the connection lock. A failure closes the connection and sets
    // FAILED, except a reply to the request that does not arrive, which leaves both as they were.
    CJyError AuthenticateWithChallenge(int timeout, bool& timedOut);
    // AUTHENTICATE_FAIL in the session's form.
    CJyError SendAuthenticateFail(NNMessageBase& authFail, int timeout, bool& timedOut);
    // Closes and deletes the back-end, sets FAILED and returns error with this location.
    CJyError FailAuthentication(CJyError error);
    // TLS over a copy of the back-end's socket, then the parameter maps and the data keys. Neither
    // the state nor the connection change; the socket is blocking again afterwards and no channel
    // remains. timedOut is set only by the channel's time-out.
    CJyError AuthenticateWithSSL(int timeout, bool& timedOut);
    // The steps of AuthenticateWithSSL from the socket copy on; socket, nonBlocking and channel
    // tell the caller what to undo. Crypto failures throw KwException.
    CJyError SSLExchange(const std::string& client, const std::string& host, const std::string& guid,
                         CJySocket& socket, bool& nonBlocking, CCCSocket*& channel, int timeout);
    // The steps of SSLExchange once the handshake is done: the peer certificate's name, the
    // parameter maps and the data keys. staged picks the texts of the asynchronous stages (without
    // the connection string). Crypto failures throw KwException.
    CJyError SSLKeyExchange(const std::string& client, const std::string& host, CCCSocket* channel, int timeout,
                            bool staged);
    // The typed authentication request of the connecting side (its time set to now).
    void FillAuthenticateRequest(NNMessageBase& request, const std::string& client, const std::string& host,
                                 uint32_t flags);
    // The client's TLS start and its challenge-and-response start, once the peer's process
    // information arrived.
    CJyError StartClientTls(int timeout);
    CJyError StartClientChallenge(int timeout);
    // Records a failed TLS authentication (KWS_SC_SSLAUTH with the host and the error's text) and
    // returns it as that event.
    CJyError SSLAuthFailed(const CJyError& error);
    // The last event of a failed TLS exchange: KWS_SC_NOCA for the channel's code 105, else
    // KWS_SC_SSLAUTH with the host and the error's text.
    void RecordSSLError(const CJyError& error);
    // A client TLS stage without a channel: recorded, logged under function, Win32 774.
    CJyError NoClientTlsChannel(const char* function);
    // What the connecting side proves itself with: the pre-install password in pre-install mode
    // (integer 1 when the setting is refused), else the identity of the focused instance (empty
    // texts without a focus); a failed guess is logged under function.
    CJyError ClientCredentials(const char* function, std::string& client, std::string& host, std::string& password);
    // The accepting side's challenge and response under the connection lock.
    CJyError AuthenticateIncomingWithChallenge(KwsPlatType_e peerPlatformType, int timeout, bool& timedOut);
    // The accepting side's TLS path; neither state nor connection change.
    CJyError AuthenticateIncomingWithSSL(int timeout, bool& timedOut);
    // The steps of AuthenticateIncomingWithSSL from the socket copy on; mapReceived tells the
    // caller whether a refusal map is due.
    CJyError SSLServerExchange(CJySocket& socket, bool& nonBlocking, CCCSocket*& channel, bool& mapReceived,
                               int timeout);
    // The steps of SSLServerExchange once the handshake is done: the client's parameter map, the
    // checks of its claims and certificate, the data keys and the answer map. staged picks the
    // texts of the asynchronous second stage. Crypto failures throw KwException.
    CJyError SSLServerParams(CCCSocket* channel, bool& mapReceived, bool staged, int timeout);
    // The accepting side's answer to the check of a challenge answer: success posted, a wrong
    // answer refused (posted, recorded, success), an unknown client dropped (CLOSED).
    CJyError PostAnswerVerdict(const CJyError& validation, int timeout);
    // After a call from the management server, a machine that was silenced talks again; staged
    // picks the log text of the asynchronous second stage.
    void UnsilenceAfterNSCall(bool staged = false);
    // The instance's network password in clear; the caller wipes it.
    static CJyError ReadNetworkPassword(std::string& password);
    // The state every constructor starts from; Init then applies the rest.
    void ConstructBase();
    // Moves other's connection fields into this session and leaves other CLOSED.
    void TakeConnection(CKwNetwork& other);
    // Deletes the back-end under the connection lock and the back-end lock: no send, receive or
    // readiness check of another thread is inside it then.
    void DeleteBackend();
    // ConvertXdr of a body its family does not convert: the bytes themselves are the body.
    bool PassThroughXdr(KwNetworkXdrOp_e op, const char* xdr, char* host, int* xdrLen, int* hostLen, int& error);
    // CLOSED, with the back-end disconnected and deleted under the back-end lock.
    void CloseBackend();
    // Lets the data block go: a lent block goes back to the back-end, a borrowed one (the caller's
    // memory or a block of the session's) is only forgotten.
    void LetGoDataBlock(bool borrowed);
    // The back-end of the remote port's type (1 and 3; 4 only when takesTcp2, as TCP), with the
    // session's last-event container and job id; 774 "Unknown port type [%d]" when there is none
    // for the type.
    CJyError NewConnectBackend(bool takesTcp2);
    // Gives the lent buffers back and points the data block at length bytes of memory that the
    // session does not own through it.
    void BorrowDataBlock(char* block, uint32_t length);
    // True when a body of netLen bytes is compressed before it is sent.
    bool WouldCompress(uint32_t netLen) const;
    // The line of a message sent or received: to the management-server trace when that is on and
    // the peer (or this side) is the management server, else at debug level 10 or more.
    void TraceMessage(const std::string& line);
    // The line of a message posted: to the management-server trace as TraceMessage decides, else
    // at debug level 11 or more.
    void TraceStep(const std::string& line);
    bool TracesToNS() const;
};

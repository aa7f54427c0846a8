#pragma once
// The previous session class: one object is one end of a session with a peer process over TCP,
// as the client that attaches to a service or as the server that answers an attach on an accepted
// socket. It speaks the wire protocol of the session object (CKwNetwork) but keeps its own
// interface, states, error codes and logs. Every operation that fails returns 0 and leaves the
// reason in the session: a last error code with its catalogue text, a last user-facing event
// message and, for aborts, a last status (getLastError, getLastErrorGenericText, getLastStatus).
//
// Ownership: the session owns its event sender (its debug log), its two locks, its send, receive
// and scratch buffers, its extension block, the TLS channel in its slot and its two data ciphers.
// It does not own the descriptors of its sockets as such: an assignment shares them, and the
// destructor closes them only when it aborts or closes a live connection.
//
// The class's own code calls its virtual operations through the virtual slots (the destructor
// aborts through pabortConnection, reinitialize disconnects through disconnect), so a derived
// class can replace them.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/KwSocket.h"
#include "events/EvMessageContainer.h"
#include "events/KwSessionCallback.h"
#include "firewall/KwFwClient.h"
#include "foundation/KwExport.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"
#include "session/KWSessionBlacklist.h"
#include "session/kwsDatabuf_v2.h"
#include "xdrgen/KwSession.h"

#include <rpc/xdr.h>
#include <sys/uio.h>

class CCC_Cert;
class CCC_Pair;
struct CCCSocket;
class EvEvent;
class KwCriticalSection;
class KwcBlockCipher;
class NNMessageBase;
class KWSessionDeprecated;
class KWSessionDeprecatedTestAccess;
// The receive staging buffer a caller may attach to a session; the session never owns it.
struct CMsgStagingBuf;

// The operations of an XDR conversion.
enum kwsXdrOp { KWS_XDR_ENCODE = 0, KWS_XDR_DECODE = 1, KWS_XDR_FREE = 2 };
// A codec of one XDR structure, as networkByteOrder takes it.
typedef int (*kwsXdrCodec)(XDR* stream, void* host);

// Session states; a session is in exactly one of them.
enum : uint32_t {
    KWS_STATE_INIT = 0x1,
    KWS_STATE_OPEN = 0x2,
    KWS_STATE_CONNECTING = 0x4,
    KWS_STATE_CONNECTED = 0x8,
    KWS_STATE_AUTHING = 0x10,
    KWS_STATE_AUTHED = 0x20,
    KWS_STATE_DATAXFER = 0x40,
    KWS_STATE_CLOSING = 0x80,
    KWS_STATE_CLOSED = 0x100,
    KWS_STATE_ABORTING = 0x200,
    KWS_STATE_ABORTED = 0x400,
    KWS_STATE_LISTENING = 0x800,
    KWS_STATE_BADMUTEX = 0x1000,
    KWS_STATE_NODBLIB = 0x2000,
    KWS_STATE_InitMallocError = 0x4000,
    KWS_STATE_DescriptorMapped = 0x8000,
    KWS_STATE_LostConnection = 0x10000,
};

// The session family's message ids that serve as error codes (0x09000001 to 0x09000067); their
// texts are in the session catalogue of the event library. 0x09000058 is named
// "KWS_SC_GLOSTCONNECTION,CLIENT" in the catalogue.
enum : uint32_t {
    KWS_SC_INVPROTOCOL = 0x09000001,
    KWS_SC_NEGOTIATE,
    KWS_SC_INVARGUMENT,
    KWS_SC_INVMSGTYPE,
    KWS_SC_INVMAXDATA,
    KWS_SC_MISSKWSARG,
    KWS_SC_MAPSHAREMEM,
    KWS_SC_BADKWDAPPLMSG,
    KWS_SC_XDRERROR,
    KWS_SC_XDRERRORDATA,
    KWS_SC_XDRERRORSPACE,
    KWS_SC_INVDATA,
    KWS_SC_MISSARGUMENT,
    KWS_SC_SINUSE,
    KWS_SC_SOPEN,
    KWS_SC_SCONNECT,
    KWS_SC_SCONNECT_NOLISTENER,
    KWS_SC_SSEND,
    KWS_SC_SRECV,
    KWS_SC_SINTR,
    KWS_SC_SACCEPT,
    KWS_SC_SSELECT,
    KWS_SC_SNODATA,
    KWS_SC_SADDRESS,
    KWS_SC_SBIND,
    KWS_SC_SGETSOCKNAME,
    KWS_SC_SLISTEN,
    KWS_SC_SGETSERVICE,
    KWS_SC_UNEXPMSGTYPE,
    KWS_SC_INVSTATE,
    KWS_SC_TIMEOUT,
    KWS_SC_ABORTED,
    KWS_SC_NOREMOTEPORT,
    KWS_SC_LOSTCONNECTION,
    KWS_SC_AUTHCLIENTNAME,
    KWS_SC_AUTHPASSWORD,
    KWS_SC_AUTHDBPASSWORD,
    KWS_SC_AUTHSERVERFAIL,
    KWS_SC_AUTHCLIENTFAIL,
    KWS_SC_AUTHBADMSG,
    KWS_SC_AUTHENCRYPT,
    KWS_SC_AUTHNOMATCH,
    KWS_SC_ATTACHPOSTMSGERROR,
    KWS_SC_ATTACHLIBERROR,
    KWS_SC_ATTACHEXECERROR,
    KWS_SC_LOCALFILENOTFOUND,
    KWS_SC_REMOTEFILENOTFOUND,
    KWS_SC_REMOTENOSPACE,
    KWS_SC_REMOTEWRITEFAILED,
    KWS_SC_LOCALWRITEFAILED,
    KWS_SC_REMOTEFILEEXISTS,
    KWS_SC_LOCALFILEEXISTS,
    KWS_SC_REMOTEXFERFAIL,
    KWS_SC_LOCALXFERFAIL,
    KWS_SC_REMOTEREADFAILED,
    KWS_SC_LOCALREADFAILED,
    KWS_SC_REMOTEOPENFAILED,
    KWS_SC_LOCALOPENFAILED,
    KWS_SC_RECEIVEFAILURE,
    KWS_SC_NOPLATFORM,
    KWS_SC_REMOTE_EXECUTE,
    KWS_SC_BADPLATFORMTYPE,
    KWS_SC_INVORMISSARG,
    KWS_SC_INVOPNOTNS,
    KWS_SC_NOTINITIALIZED,
    KWS_SC_KWNETCONNECT,
    KWS_SC_PREINSTALLCONNECT,
    KWS_SC_KWNETMESSAGEINITIDS,
    KWS_SC_KWNETMESSAGEINITDLL,
    KWS_SC_KWNETMESSAGEINITHOST,
    KWS_SC_MALLOCFAILED,
    KWS_SC_KWNETMESSAGECONNECT,
    KWS_SC_PLATFORMTYPENOTNEXNET,
    KWS_SC_XMLCONVERTFAIL,
    KWS_SC_HOSTNAME_RESOLUTION_FAILED,
    KWS_SC_UPGRADE_TO_IMPERSONATE,
    KWS_SC_SESSIONPOOLINITFAIL,
    KWS_SC_COMINITIALIZATIONFAILED,
    KWS_SC_COMSERVERSECUREFAILED,
    KWS_SC_COMCLIENTSECUREFAILED,
    KWS_SC_SECSESSIONKEYFAILED,
    KWS_SC_SECPUBLICKEYFAILED,
    KWS_SC_SECSYSTEMTIMEFAILED,
    KWS_SC_SECENCODEFAILED,
    KWS_SC_SECDECODEFAILED,
    KWS_SC_GINTERNALERROR,
    KWS_SC_GINTERNALERROR_NO_HOST,
    KWS_SC_GLOSTCONNECTION,
    KWS_SC_GAUTHDBPASSWORD,
    KWS_SC_GAUTHNOMATCH,
    KWS_SC_GAUTHPASSWORD,
    KWS_SC_GTIMEOUT,
    KWS_SC_BLACKLISTED,
    KWS_SC_GSCONNECT,
    KWS_SC_GSCONNECT_NOLISTENER,
    KWS_SC_GSCONNECT_RESOLVEFAILED,
    KWS_SC_GEXECUTE,
    KWS_SC_SSLAUTH,
    KWS_SC_BUILTIN_DENIED,
    KWS_SC_REMOTEMOVEFAILED,
    KWS_SC_TOOMANY_CERTS,
    KWS_SC_NOCA,
    KWA_ERROR_OFFLINE_SNAP_REPLICATION,
};
static_assert(KWA_ERROR_OFFLINE_SNAP_REPLICATION == 0x09000067, "the family has 103 codes");

// Platform types, one bit each; a session's own type and its peer's.
enum KWS_PLATFORMTYPE {
    KWS_PLATFORM_NEXSERVE = 0x1,
    KWS_PLATFORM_STOWHAND = 0x2,
    KWS_PLATFORM_GLEANER = 0x4,
    KWS_PLATFORM_NEXNETCHILD = 0x8,
    KWS_PLATFORM_NEXNETPARENT = 0x10,
    // A peer that exchanges no process information and whose descriptors the session never
    // closes at destruction.
    KWS_PLATFORM_BARE_PEER = 0x20,
    KWS_PLATFORM_JYSMSERVER = 0x40,
    KWS_PLATFORM_JYSDKSERVER = 0x80,
    KWS_PLATFORM_JYCOMMAND = 0x100,
};

// What the bodies of a session are: XDR structures or typed messages (0: not known yet).
enum KWS_DATAFORMAT_ENUM {
    KWS_DATAFORMAT_UNKNOWN = 0,
    KWS_DATAFORMAT_XDR = 1,
    KWS_DATAFORMAT_TYPED = 2,
};

// Header flag words.
typedef uint32_t kwsFlagType;
// Typed bodies are scrambled.
constexpr kwsFlagType KWS_XML_ENCRYPTION_SCRAMBLE = 0x200;

// Event levels as the event sender numbers them (0 info, 3 minor, 6 major, 9 critical).
typedef int eventSeverity;

// One row of a value-to-name table; a table ends with a row whose name is null.
typedef KwSocketErrorMessage kwsLookup;

// The errno names of file operations: 22 rows, then {0, null}.
extern const kwsLookup fileIoErrorMessages[23];
// The names of the session states: 17 rows, then {0, null}.
extern const kwsLookup kwsStateNames[18];

// A network buffer: one block holding the 24-byte wire header followed by the body.
typedef unsigned char kwsNetDataProtocol;

// The request of the last successful attach, kept so that the attach can be repeated.
union KWS_LAST_ATTACH_REQUEST {
    KWS_LAST_ATTACH_REQUEST() : remotePort() {}
    kwsPostMessageType postMessage;
    kwsExecuteRemoteDllType remoteDll;
    kwsRemotePortType remotePort;
};

// The session's extension block: no data; copying it copies nothing.
class KWSPatchedMembers {
public:
    KWSPatchedMembers() = default;
    KWSPatchedMembers(const KWSPatchedMembers&) {}
    KWSPatchedMembers& operator=(const KWSPatchedMembers&) { return *this; }
};

// What getSessionDebugInfo reports of a session.
struct KW_SESSION_DEBUG_INFO {
    uint32_t rPID;
    uint32_t rTID;
    int socket;
    // At most 63 characters of the peer's process name.
    char remoteProcessName[64];
    // The time as ctime writes it, without its line end (24 characters).
    char Established[32];
    char LastMessage[32];
    // At most 1023 characters of the remote host name.
    char clientName[1024];
};

// Set by a process that chooses to ignore Session/nChatterFlag for this class's sessions.
extern std::atomic<bool> bIgnoreChatterFlag;
// Session/nSendBufSize and nRecvBufSize as last read (65,536 each until read); no session reads
// them.
extern std::atomic<long> lKWSSendBufferSize;
extern std::atomic<long> lKWSRecvBufferSize;
// The encoding of typed messages that a session chooses when the instance configures none: 0
// chosen per message. The host process may change it; the library never writes it.
extern "C" KW_EXPORT int KWS_DEFAULT_XML_DATA_FORMAT;

// The name of value in table, "Unknown" when no row has it.
const char* lookupText(int value, const kwsLookup* table);
// Adds the arguments that format describes (one letter each: 's' a text, any other letter a
// 32-bit number) to event's pending arguments; a null text is added as the empty text. Nothing
// for a null event or arguments, or a null or empty format.
void PushArgumentsIntoEvent(EvEvent* event, const char* format, va_list* arguments);
// Writes the text of id, with the arguments that format describes, to event's debug log. The
// severity is not used. Nothing without an event.
void processError(EvEvent* event, eventSeverity severity, uint32_t id, const char* format, ...);
// Writes one printf-formatted line (at most 1023 bytes) to event's debug log, unless no instance
// is focused, Session/nSessionLoggingDisabled is set or event is null.
void processDebug(EvEvent* event, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the failure line of a send in function to remoteHost, naming the message type, when
// event is given and the event sender is ready.
void processDebug2(EvEvent* event, const char* function, const char* remoteHost, long type);
// The socket options of a session (KWSessionDeprecated::setSocketOptions) for a socket the
// firewall client opens for it; 0 without a session.
int setSocketOptionsCB(CJySocket& socket, void* session);
// Resolves host for callers outside the class, through the NexServe host of this machine's
// first role (NexServe, NexClient, Stowhand): 0 with *address the first address, -2 when no
// instance is focused or no NexServe host name is known, -3 when the name does not resolve.
extern "C" KW_EXPORT int KWGetHostAddrFromHostName(const char* host, CJyIPAddr* address, int family);
// Fills sockets with listening sockets on port (-1 or 0: a free one) for the families of the
// process's preference, IPv6 first. True when the list is not empty; with a non-zero port a
// family that fails makes it false. The second and fourth arguments are not read; the caller
// owns the sockets.
extern "C" KW_EXPORT bool setupListeners(std::vector<CJySocket>* sockets, int, int port, int,
                                         KwFwClient::BIND_TYPE bindType);
// One application message of a host's communications daemon, at most 4136 bytes: word 0 is the
// total length in bytes (word 0 included), words 1 to 9 a header (words 10 and 11 too when word 3
// is 15), then the message's data. All words are big-endian on the connection.
struct kwdMsgTypeBuffer {
    static constexpr uint32_t kMaxBytes = 4136;
    uint32_t words[kMaxBytes / 4];
};

// One file of a copy list.
struct _KWS_FILE_COPY_INFO {
    // The local path, NUL-terminated.
    char szLocalFile[1024];
    // Seconds for this file, handed to the receiver; 0 means none.
    int nTimeOut;
    // The transfer request; its cFileName is the name announced to the receiver.
    kwsFilexferRequest tXferRequest;
};

// Whether the previous browse protocol is configured: never.
bool getOldBrowseValueFromReg();

class KWSessionDeprecated {
public:
    static constexpr uint32_t kDefaultPort = 8400;
    static constexpr uint32_t kOwnProtocolVersion = 4099;
    static constexpr uint32_t kOwnMaxData = 65512;
    static constexpr uint32_t kMaxMessageSize = 0x4000000;
    static constexpr int kDefaultIdleCallTimeout = 600;
    static constexpr int kMaxIdleCallTimeout = 86399;

    // Each constructor sets the members to their initial values and then runs construct with the
    // socket (none), host (null), port (8400), platform type (0) and data format (XDR) it is not
    // given.
    KWSessionDeprecated();
    explicit KWSessionDeprecated(CJySocket socket);
    explicit KWSessionDeprecated(const char* host);
    explicit KWSessionDeprecated(uint32_t port);
    explicit KWSessionDeprecated(KWS_PLATFORMTYPE platformType);
    KWSessionDeprecated(const char* host, uint32_t port);
    KWSessionDeprecated(CJySocket socket, const char* host, uint32_t port, KWS_PLATFORMTYPE platformType);
    KWSessionDeprecated(CJySocket socket, const char* host, uint32_t port, KWS_PLATFORMTYPE platformType,
                        KWS_DATAFORMAT_ENUM dataFormat);
    // Aborts a live connection (a listening one is closed; the descriptors of a mapped session
    // and of a peer of type 0x20 stay open), then releases what the session owns.
    virtual ~KWSessionDeprecated();

    // Copies the other session's names, sockets (the descriptor numbers are shared), ports,
    // negotiated values, counters, platform types, time-outs, retry values, state and last status;
    // shares its TLS identities and moves its data ciphers here (this session's own are released).
    // The event sender, locks, buffers, last error, compression settings and the management
    // server's client name stay this session's own. The caller lets only one of the two close or
    // abort the connection.
    KWSessionDeprecated& operator=(const KWSessionDeprecated& other);

    // ---- Construction and reset.

    // The common step of the constructors: reset, read the settings, adopt the socket when it has
    // a descriptor (KWS_STATE_CONNECTING) and read the management server's client name. 1.
    int construct(CJySocket socket, const char* host, uint32_t port, KWS_PLATFORMTYPE platformType,
                  KWS_DATAFORMAT_ENUM dataFormat);
    // Resets everything a session's use changes and reads the settings of the focused instance;
    // create also makes the event sender and clears the buffers and the last error. 1.
    int initializeInstance(const char* host, KWS_PLATFORMTYPE platformType, int create);
    // Ends the current connection and puts the session on socket. 0 with KWS_SC_MISSARGUMENT for
    // a socket without a descriptor, 0 when the disconnect fails (the socket is not adopted).
    int reinitialize(CJySocket socket, KWS_PLATFORMTYPE platformType);
    // Moves other into this idle session (no descriptor, a state other than 0 and
    // KWS_STATE_BADMUTEX; otherwise 0 with KWS_SC_INVSTATE and nothing copied); with
    // reinitOther 1 other is reset and forgets its descriptors. Holds the state lock.
    int copyIn(KWSessionDeprecated& other, int reinitOther);

    // ---- Negotiated values: 1 with the value; 0 for a null pointer (KWS_SC_MISSARGUMENT) or a
    // value of 0 (KWS_SC_INVMAXDATA or KWS_SC_INVPROTOCOL).

    int getMaxData(uint32_t* out);
    int getLocalMaxData(uint32_t* out);
    int getRemoteMaxData(uint32_t* out);
    int getProtocolVersion(uint32_t* out);
    int getLocalProtocolVersion(uint32_t* out);
    int getRemoteProtocolVersion(uint32_t* out);

    // ---- Small operations.

    // A copy of the connection socket (the descriptor is shared).
    CJySocket getSocketDescriptor();
    // Whether the peer is the management server: by the TLS peer's GUID when the connection is
    // (or must be) secured, and never with no GUID configured; else by its client name.
    bool isPeerNS() const;
    void EnablePreInstall();
    // Takes 1 to 86399 seconds; other values change nothing.
    void setIdleCallTimeOut(int seconds);
    kwsFlagType getXMLEncryptionMode();
    void setXMLEncryptionMode(kwsFlagType mode);
    // Typed messages are compressed from now on, XDR bodies no longer.
    void enableXMLCompression();
    void getSessionDebugInfo(KW_SESSION_DEBUG_INFO& info);
    // The record as one line in text; returns its characters.
    const char* getSessionDebugInfo(std::string& text);
    // Writes twelve lines of the session's state to the process's debug log.
    void prtKWSession() const;
    // The name of the typed message that header announces, else the reason it has none.
    std::string getObjectNameString(kwsHostProtocolHeader& header);

    // ---- Last error, event message and status.

    // Records code with its catalogue text, the arguments described by format following. Codes
    // other than 0 and outside 0x09000001-0x09000067 record nothing and give 0; otherwise 1. The
    // int is not used.
    int setLastError(uint32_t code, int unused, const char* format, ...);
    // Records code with text as its text (null empties an existing text). 1.
    int setLastError(uint32_t code, const char* text);
    // Records code and empties the text. 1.
    int setLastError(uint32_t code);
    // Keeps the socket's errno and text (the caller keeps text alive), then records as
    // setLastError(code, unused, format, a, errnum, text) with as many values as format names: a
    // letter reads the value at its place when that value is of its kind, else the empty text
    // ('s', 'S') or 0.
    int setLastSocketError(uint32_t code, int unused, const char* format, const char* a, uint32_t errnum,
                           const char* text);
    // The last code and text ("Unknown Error" when there is none); 0 with KWS_SC_MISSARGUMENT
    // when both pointers are null.
    int getLastError(uint32_t* code, char** text);
    // The generic message id of the last event (when id is given) and its text in the locale
    // (when buffer is given; at most size - 1 bytes and a NUL; "unspecified error" before any
    // failure). 0 with KWS_SC_MISSARGUMENT when both are null.
    int getLastErrorGenericText(uint32_t* id, char* buffer, uint32_t size, uint32_t locale);
    // Stores the user-facing message of code as the last event (severity 400): the generic twin
    // of a connect, time-out, lost-connection, authentication, resolution or blacklist code (with
    // the remote host where its text names one); for KWS_SC_ATTACHEXECERROR recorded with four
    // texts ("ssss" in any case) the execute message with the command and the host; for any other
    // code the internal-error message with the code, the host when known, and the last error
    // text. arguments holds what format describes; null when there are none. 1.
    int setLastEvMsgContainer(unsigned int code, const char* format, va_list* arguments);
    // Replaces container's contents with a copy of the last event. 1.
    int getLastEvMsgContainer(EvMessageContainer& container);
    int setLastStatus(const kwsStatus* status);
    // 0 with KWS_SC_MISSARGUMENT for a null status.
    int getLastStatus(kwsStatus* status);

    // ---- Sockets, ports and the trace.

    // Keep-alive on, address reuse off, no linger, close-on-exec, blocking. A failing option is
    // logged and the next one still tried. 1.
    int setSocketOptions(CJySocket& socket);
    // Closes socket: the session's own connection when it is the same descriptor. The state does
    // not change. 1.
    int closeSocket(CJySocket socket);
    // Closes the session's sockets (a listening session first unregisters its port) and returns
    // to KWS_STATE_INIT. 1.
    int closeSocket();
    // close(fd).
    int myClose(int fd);
    int overridePort(uint32_t port);
    int overrideV6Port(uint32_t port);
    // Services can no longer be overridden: logs and gives 0.
    int overrideService(const char* service);
    // Adopts socket as the connection and takes its local port; false with KWS_SC_SGETSOCKNAME
    // when the local address cannot be read.
    bool setPortForSocket(CJySocket socket);
    // Removes both registered ports of the service this session registered. 1, or 0 when neither
    // entry can be removed.
    int unRegisterPort();
    // Sets the typed-message library up once per process.
    static void InitializeXML();
    // One trace line "KWSESSION_TRACE_MSG: <text>" when tracing is on (Session/nDEBUGKWSESSION).
    void KWSession_DEBUG(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // ---- Outgoing connection.

    // Opens the TCP connection to host (mangled with clientName) on the session's ports: 1, or 0
    // with KWS_SC_MISSARGUMENT for a null or empty host, KWS_SC_INVARGUMENT for a host longer
    // than 256 characters (a cut name would reach another host), KWS_SC_SINUSE while a socket is
    // held, or socketConnection's failure.
    int getSocket(const char* host, const char* clientName);
    // The connection step behind getSocket: from KWS_STATE_INIT (or 0) only (else
    // KWS_SC_INVSTATE); a service process first waits up to the attach time-out for client
    // certificates (KWS_SC_GTIMEOUT). Success leaves KWS_STATE_CONNECTING with the socket held;
    // a failure KWS_STATE_INIT with KWS_SC_HOSTNAME_RESOLUTION_FAILED,
    // KWS_SC_SCONNECT_NOLISTENER or KWS_SC_SCONNECT.
    int socketConnection(const char* host, const char* clientName);
    // Resolves host (mangled or not) into addresses of family; when this machine cannot, the
    // daemon of nexServeHost is asked (ResolveRemoteHost). Nothing found raises the major event
    // of a failed resolution. A NexServe host without client part fails at once, clearing
    // bFailOnNonMangledHostMember, when that flag is set and targetPlatform is not the NexServe.
    bool GetHostByName(const char* host, std::vector<CJyIPAddr>* addresses, KWS_PLATFORMTYPE targetPlatform,
                       const char* nexServeHost, KWS_PLATFORMTYPE ownPlatform, CJyIPAddr::IP_FAMILY family);
    // Asks the communications daemon of host to resolve request's sHostName into
    // vRemoteAddressesMember. 1 when the list was filled.
    int ResolveRemoteHost(kwsRemoteHostResolutionRequestType* request, KWS_PLATFORMTYPE targetPlatform,
                          const char* host, KWS_PLATFORMTYPE ownPlatform);

    // ---- Attach (the client side of a connection).

    // Connects to port (0xFFFFFFFF: the port named in the mangled host; 8400 when it names none)
    // of host (mangled "host*client*port"; null or empty: the session's remote host), runs the
    // handshake and authenticates: KWS_STATE_DATAXFER, attach kind 1. serviceArg must be null.
    // 0 with KWS_SC_INVSTATE outside the attachable states (the connection is left alone),
    // KWS_SC_MISSARGUMENT without host or platform types, the connection's error, or the
    // authentication's error after a primary abort {2, error, 2}; a refused host without client
    // part records nothing.
    int attach(unsigned long ulPortArg, KWS_PLATFORMTYPE targetPlatform, const char* sServiceArg, const char* host,
               KWS_PLATFORMTYPE ownPlatform);
    // Looks the service tpRpType names up (port cache allowed, then without it when the cached
    // port answers for another service) and attaches to the port found: attach kind 7.
    // tpRpType's ports are filled. 0 with KWS_SC_MISSARGUMENT for no request or an empty name.
    int attach(kwsRemotePortType* tpRpType, KWS_PLATFORMTYPE targetPlatform, const char* host,
               KWS_PLATFORMTYPE ownPlatform);
    // Attaches in pre-install mode (which stays on) with no platform types.
    int attachJYSDK(unsigned long port, const char* host);
    // Attaches back to the process named by the arguments "kwshost:", "kwsport:<v4>:<v6>",
    // "kwsmyplatform:" and "kwsremoteplatform:". 0 with KWS_SC_MISSKWSARG when one is missing.
    int attachBackToRequester(int argc, const char** argv);
    // Attaches nothing: traces and gives 0.
    int attachBackToRequester(char* host, int port, int, int);
    // Attaches to the communications daemon of host (null or empty: the remote host): the port of
    // the mangled name, else 8400 for the NexServe, else ulKwdPortMember, announced with the
    // daemon's opening message. A host without client part is refused (logged, nothing recorded,
    // *refused set when given) while bFailOnNonMangledHostMember is set and the target is not the
    // NexServe (with nexNetExempt, not a NexNet role either); the flag is cleared in every case.
    int attachToDaemon(KWS_PLATFORMTYPE targetPlatform, const char* host, KWS_PLATFORMTYPE ownPlatform,
                       bool* refused = nullptr, bool nexNetExempt = false);

    // ---- Client authentication.

    // Authenticates over socket, which the caller connected and keeps: 0 without an error when
    // the session already holds a socket.
    int authenticateClient(CJySocket socket, int timeout, KWS_PLATFORMTYPE platformType);
    // The name the server side of an authentication presents; *name is left alone when none.
    void guessServerIdentity(std::string* name);
    // This machine's client name, its host name and (when password is given) the decrypted
    // network password; what cannot be found leaves its string unchanged.
    void guessClientIdentity(std::string* clientName, std::string* hostName, std::string* password);
    // The answer the named client should give to challenge: *answer a malloc'd text (free it with
    // freeClientPassword) or null. On the NexServe true with *answer untouched; false for a null
    // client name or when the NexServe cannot be asked.
    bool getClientPassword(char* clientName, char* challenge, char** answer);
    // Asks the NexServe for that answer over a session of its own (KWS_PM_PasswordChallenge_REQ).
    bool getClientPasswordRemote(char* clientName, char* challenge, char** answer);
    void freeClientPassword(char* answer);

    // ---- Listening.

    // Creates, binds (a port the firewall client picks) and listens the socket of family (IPv4
    // into iSocketMember, any other into iSocketV6Member): KWS_STATE_LISTENING. While listening,
    // an IPv6 set-up without IPv6 socket adds it; any other only reports the family's port and
    // socket. portOut and socketOut may be null. 0 with KWS_SC_SINUSE, KWS_SC_SBIND or
    // KWS_SC_SLISTEN (then KWS_STATE_ABORTED, sockets closed).
    int listenConnectionSetup(CJyIPAddr::IP_FAMILY family, CJySocket* socketOut, int backlog, unsigned long* portOut);
    // Listens on first use (the families of the process's preference; serviceName, when given,
    // registered for both), then waits up to timeoutSeconds for one connection and accepts it
    // into *accepted, which stays without descriptor when none came (still 1). The session stays
    // listening. 0 with KWS_SC_MISSARGUMENT for a null accepted, or the failing step's error.
    int listenConnection(CJySocket* accepted, char* serviceName, unsigned long port, int timeoutSeconds);
    // Ends listening through disconnect (ports unregistered, sockets closed, nothing sent).
    int closeListener();

    // ---- Port registry (section Runtime of the focused instance).

    // Writes port (unsigned -1: the session's own port of family) as service + "_v4" / "_v6"
    // and remembers service in sRegisteredServiceMember. 0 (logged) for a family other than IPv4
    // and IPv6 or a failed write.
    int registerPort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long port);
    // The same under "SAVED_" + service.
    int savePort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long port);
    // The same under "CACHED_" + service, the port as given, only while port caching is on (else
    // 0 writing nothing); sRegisteredServiceMember is left alone.
    int cachePort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long port);
    // Read the entry of each kind: 1 with *port, or 0 with *port -1 when it is missing or 0, for
    // an unknown family (logged), or (cached entries) while port caching is off.
    int getRegisteredPort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long* port) const;
    int getSavedPort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long* port) const;
    int getCachedPort(const char* service, CJyIPAddr::IP_FAMILY family, unsigned long* port) const;
    // Whether lookups of service keep what they learn in the cache: one of c_portsToCache (any
    // letter case), port caching on, not in pre-install mode.
    bool ShouldPortBeCached(const char* service);
    // The ports of port->serviceName on host: the local registry when the target client is
    // active on this machine, else the cache (useCache, NexServe targets only; *fromCache set),
    // else the daemon of host. NexNet machines ask through LookupRegisteredPortRemotelyNexNet.
    // 0 with KWS_SC_NOREMOTEPORT when both ports stay -1. fromCache may be null.
    int LookupRegisteredPort(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform, const char* host,
                             KWS_PLATFORMTYPE ownPlatform, bool useCache, bool* fromCache);
    // The sources of LookupRegisteredPort; each fills the ports of the families the process's
    // preference reads and is true when either was found.
    int LookupRegisteredPortLocally(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform, const char* host,
                                    KWS_PLATFORMTYPE ownPlatform);
    int LookupRegisteredPortFromCache(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform, const char* host,
                                      KWS_PLATFORMTYPE ownPlatform);
    int LookupRegisteredPortRemotely(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform, const char* host,
                                     KWS_PLATFORMTYPE ownPlatform);

    // ---- Protocol header and negotiation.

    // Fills header for a message: the negotiated version and maximum body size, or before
    // negotiation the own ones, for which only the connection and primary abort requests and
    // responses may go out (any other type: 0 with KWS_SC_INVMSGTYPE, header untouched). netLen
    // is left 0 for the sender. 1.
    int setupProtocolHeader(uint32_t messageType, uint32_t subsystem, uint32_t flags, kwsHostProtocolHeader* header);
    // 0 with KWS_SC_INVARGUMENT for a version validateProtocolVersion refuses.
    int setLocalProtocolVersion(uint32_t version);
    // The smaller of the own and the peer's version; 0 with KWS_SC_INVPROTOCOL when the peer's
    // smaller version is refused.
    int negotiateProtocolVersion();
    // At most 65512; 0 with KWS_SC_INVARGUMENT above.
    int setLocalMaxData(uint32_t size);
    // The smaller of the own and the peer's maximum body size. 1.
    int negotiateMaxData();
    // Replaces buffer by a new one of header plus size body bytes, the whole raised to a multiple
    // of 16384 (size becomes what the block holds after the header). When memory cannot be had,
    // buffer is null and size 0 (logged).
    void allocateNetworkProtocolStruct(kwsNetDataProtocol*& buffer, uint32_t& size);
    // The remote host becomes the NexServe host the role of platformType (1, 2 or 4) names on
    // this machine; empty for other types or when the role names none.
    void getVarIzuzod(KWS_PLATFORMTYPE platformType);
    // Nothing.
    void getNexNetActiveAgent(KWS_PLATFORMTYPE platformType);
    void getNexNetPassiveAgent(KWS_PLATFORMTYPE platformType);

    // ---- Socket byte transport.

    // Sends length bytes on socket after checking that the connection is alive. 0 with
    // KWS_SC_SSEND on a broken connection (state KWS_STATE_LostConnection; a failed send also
    // closes the socket, leaving KWS_STATE_INIT, and records the last status).
    int sendBytes(CJySocket socket, const unsigned char* data, uint32_t length);
    // Reads exactly length bytes from the attached staging buffer, else from socket with flags (0
    // or MSG_PEEK). The length, or -1: a staging buffer holding fewer bytes (unchanged), or a
    // failed read (KWS_SC_SRECV, socket closed).
    int receiveBytes(CJySocket socket, unsigned char* buffer, uint32_t length, int flags);
    // Waits up to timeout seconds (0 poll, -1 no limit) for data, a pending connection or the
    // loss of the connection. 1 with the count of waiting bytes (1 for a pending connection, 0
    // on a time-out) and, when ready is given, the ready socket. 0 with KWS_SC_MISSARGUMENT,
    // KWS_SC_INVSTATE or KWS_SC_LOSTCONNECTION (socket closed, last status recorded).
    int checkDataWaiting(uint32_t* bytesWaiting, CJySocket* ready, int timeout);
    // Attaches staging (null detaches): while attached, receives read from it, not the socket.
    void setRcvStagingBuf(CMsgStagingBuf* staging) { m_pRcvStagingBuf = staging; }

    // ---- Message framing.

    // Sends one message: header, body (XDR-encoded, typed or as lent; compressed, enciphered),
    // padding. data may be null (no body). 0 with the failing step's last error.
    int sendMessageInt(uint32_t type, uint32_t subsystem, uint32_t flags, const kwsDatabuf* data);
    // Receives one message (*type in: the expected type or 0; out: the received one). A time-out
    // is 1 with *type 0. flags: 0x1 peek, 0x2 accept connection messages of any version, 0x4 not
    // counted, 0x2000 header only. timeout in seconds, -1 none, -2 attach, -3 disconnect time-out.
    int receiveMessageInt(uint32_t* type, uint32_t* subsystem, int flags, kwsDatabuf* data,
                          kwsHostProtocolHeader* header, int timeout, int* received);
    // Stages what the socket holds of the next message into staging; *complete once the whole
    // message is there. 0 when the socket cannot be asked or read, the header is bad or the
    // buffer cannot grow.
    int receiveMessageNoBlock(CMsgStagingBuf* staging, bool* complete);

    // ---- XDR messages.

    // Sends one message in KWS_STATE_CONNECTED, AUTHED or DATAXFER (else 0 with KWS_SC_INVSTATE).
    // data may be null (no body); its ulBufferSize becomes its ulDataLength. A type that the
    // pre-install, older-client or anti-chatter rule refuses is logged and not sent: 0 without an
    // error code. A send buffer grown by a large body goes back to 65512 bytes.
    int sendMessage(uint32_t type, uint32_t subsystem, const kwsDatabuf* data);
    // Receives one message (*type in: the expected type or 0) as receiveMessageInt does; a
    // time-out is 1 with *type 0 and *received 0. Needs the message states and a socket (else 0
    // with KWS_SC_INVSTATE). A type the rules refuse (a time-out included) aborts the connection
    // and gives 0. A body the caller did not give room for stays in the receive buffer until the
    // next receive.
    int receiveMessage(uint32_t* type, uint32_t* subsystem, kwsDatabuf* data, int timeout, int* received);
    // Reports the next message's type and subsystem without consuming it, waiting without limit.
    int peekMessage(uint32_t* type, uint32_t* subsystem, kwsDatabuf* data);
    // Lend the body area of the session's send or receive buffer (made when missing): a lent send
    // buffer the caller fills is sent as raw bytes. 0 with KWS_SC_MISSARGUMENT for a null data,
    // 0 (logged) when the buffer cannot be made.
    int getSendDataBuffer(kwsDatabuf* data, bool clear);
    int getRecvDataBuffer(kwsDatabuf* data, bool clear);
    // Releases what the decode of a received body of type allocated inside data's structure. 0
    // (logged) when the release fails.
    int freeReceivedMessage(uint32_t type, kwsDatabuf* data);

    // ---- Anti-chatter flag (Session/nChatterFlag), shared with the session object's rules.

    // "nChatterFlagGlobalLock" + first + second, each appended only when not null.
    static std::string AntiChatterFlagLockName(const char* first, const char* second);
    // With a focused instance, the session holds the flag exactly when Session/nChatterFlag is
    // non-zero and the process does not ignore it; without one nothing changes.
    void refreshAntiChatterFlag();
    // Writes 0 to Session/nChatterFlag and wakes the processes waiting for it; false, writing
    // nothing, without a focused instance.
    static bool clearAntiChatterFlag();
    // Blocks while Session/nChatterFlag is 1; false without a focused instance.
    static bool waitOnAntiChatterFlag();
    // This process ignores Session/nChatterFlag from now on (sessions see it at their next refresh).
    static void SetIgnoreAntiChatterFlag();

    // ---- Disconnect and aborts (the virtual ones are declared with the virtual operations).
    // Every message here is sent and received uncounted (flag 4).

    // A subsystem abort inside KWS_STATE_DATAXFER: status (errtype 1, 2 or 4, close 0) goes to
    // subsystem, then the reply is awaited without limit. 0 with KWS_SC_INVSTATE,
    // KWS_SC_MISSARGUMENT or KWS_SC_INVARGUMENT, sending nothing, or when the exchange fails.
    int sabortConnection(const kwsStatus* status, uint32_t subsystem);
    // Whether the connection is usable: waits up to seconds for data; with failOnData waiting
    // data give 0. A closed or failing connection gives 0 with KWS_SC_SSELECT; a state without a
    // connection 0 with KWS_SC_INVSTATE.
    int checkConnection(int seconds, bool failOnData);

    // ---- Typed messages.

    // Whether the next message is XDR or typed (format 1 or 2; 0 on a time-out, with *received
    // 0), without consuming it. 1 / 0.
    int peekDataFormat(KWS_DATAFORMAT_ENUM& format, int timeout, int* received);

    // ---- Accepting an attach and proving who the client is (replyAttach and authenticateServer
    // are with the virtual operations).

    // Authenticates a connection the caller accepted itself: the session borrows socket for the
    // call and forgets it afterwards (the caller keeps the descriptor). 0 without trying when the
    // session holds a socket of its own.
    int authenticateServer(CJySocket socket, int timeout, KWS_PLATFORMTYPE platformType,
                           KWS_PLATFORMTYPE remotePlatformType);
    // Whether answer is the client's right answer to challenge: compared here where this side
    // knows the password (pre-install mode, the client is this machine, the management server's
    // confirmed answer), asked of the management server otherwise. 1 / 0; the int is not used.
    int ValidateClientPassword(char* challenge, char* answer, KWS_PLATFORMTYPE peerPlatformType, int unused);
    // Asks the management server whether answer is clientName's answer to challenge. True only
    // for a reply whose status is present and 0.
    bool validateClientPasswordRemote(char* clientName, char* challenge, char* answer);
    // Reads the connection request on socket without taking it off the socket, for its data
    // format (1 XDR, 2 typed; 0 after a failure) and platform types. The session forgets the
    // socket again; the caller keeps it. 1 when a request was read.
    int peekOnAttachRequestToFindDataFormat(CJySocket socket, KWS_DATAFORMAT_ENUM& format);
    // The accepting side's opening, one stage per call (llAttachStageMember: 100 set-up, 101
    // connection exchange, 102 process information, 103 authentication start, 104 TLS handshake,
    // 105 TLS parameters); 1 while it goes on or when it completed (KWS_STATE_DATAXFER), 0 on a
    // failure with the reason in the last error. The TLS handshake never waits: the caller calls
    // again when the socket is ready. connectRequestOut receives a typed client's Connect from the
    // call that runs stage 101.
    int replyAttachInStages(CJySocket* socket, char* serviceName, NNMessageBase** connectRequestOut);

    // ---- XDR conversion.

    // Converts one body of type between host data and XDR (one pass). An encode lands in the
    // send buffer (through a temporary file when the buffer is too small); a family without a
    // converter travels as opaque bytes. 0 with KWS_SC_XDRERRORDATA on failure; an opaque decode
    // into a smaller host area returns 0 without an error code.
    int convertXdr(int op, uint32_t type, char* netBuffer, char* hostBuffer, uint32_t* netLength,
                   uint32_t* hostLength);
    // The size of the host structure convertXdr decodes a body of type into, which its receiver
    // reads and releases with freeReceivedMessage; 0 when the body is copied as its bytes.
    static uint32_t structureSize(uint32_t type);
    // Converts one structure with codec; *netLength becomes the bytes used. 0 with
    // KWS_SC_MISSARGUMENT for a null argument, KWS_SC_XDRERROR when the codec fails.
    int networkByteOrder(int op, void* hostBuffer, char* netBuffer, uint32_t* netLength, kwsXdrCodec codec);
    // Prints the body through line when XDR printing is on (Session/nXdrDebugEnabled) and its
    // family has a printer; 1 otherwise. The printer's result.
    int debugXdr(uint32_t type, const char* hostData, void (*line)(const char*));
    // Writes line to the process's debug log under "debugCallback".
    static void debugCallback(const char* line);

    // ---- Virtual operations, in slot order after the destructor.

    // Answers the attach of the client on socket (null or without descriptor: the session's own)
    // in one call: connection request and response, negotiation, blacklist, process information
    // (serviceName, null: the registered service) and authenticateServer. 1 in
    // KWS_STATE_DATAXFER, a typed client's Connect handed to connectRequestOut (the caller's; null
    // after an XDR request); 0 with the reason in the last error, the connection aborted once the
    // wait for the request began. A bad password puts the peer on the blacklist.
    virtual int replyAttach(CJySocket* socket, char* serviceName, NNMessageBase** connectRequestOut);
    // Sends one typed message (binary, or XML text, compressed and scrambled as the session is
    // set), its header flags flags plus those of the encoding; the same state and admission rules
    // as sendMessage, in the states up to KWS_STATE_ABORTING. 1 / 0.
    virtual int sendObject(NNMessageBase& message, unsigned int flags, bool unused);
    // Receives one typed message into a new object the caller owns (null for an empty body or a
    // time-out, *received 0 then). *messageType in: the expected type or 0. A refused message is
    // released and the connection aborted. 0 with the reason in the last error.
    virtual int receiveObject(NNMessageBase*& message, uint32_t* messageType, uint32_t* subsystem,
                              kwsHostProtocolHeader* header, int timeout, int* received);
    virtual int receiveObject(NNMessageBase*& message, int timeout, int* received);
    virtual int LookupRegisteredPortRemotelyNexNet(kwsRemotePortType* port, KWS_PLATFORMTYPE targetPlatform,
                                                   const char* host, KWS_PLATFORMTYPE ownPlatform);
    // The orderly end: DISCONNECT_REQ, then up to the disconnect time-out for DISCONNECT_RSP (a
    // time-out counts as an answer), then the sockets are closed (KWS_STATE_INIT). Outside
    // KWS_STATE_DATAXFER it only closes. 0 when the request or the answer failed; the sockets are
    // closed in every case, after a primary abort where the socket broke or the answer was wrong.
    virtual int disconnect();
    // Answers DISCONNECT_REQ with DISCONNECT_RSP and closes (KWS_STATE_CONNECTED, AUTHED or
    // DATAXFER, else 0 with KWS_SC_INVSTATE). A failed answer aborts and gives 0.
    virtual int replyDisconnect();
    // Ends the connection at once: in the open states PABORT_REQ goes out with status (null: {2,
    // last error, 2}), kept as the last status; the sockets are closed in every state. 1.
    virtual int pabortConnection(const kwsStatus* status);
    // The side that received PABORT_REQ keeps status and closes; outside the open states nothing
    // happens. Nothing is sent. 1.
    virtual int pabortReply(const kwsStatus* status);
    // Answers a subsystem abort in KWS_STATE_DATAXFER with SABORT_RSP to subsystem (with status
    // as its body when given; a status that is not a subsystem abort's is recorded as
    // KWS_SC_INVARGUMENT and still sent). 0 with KWS_SC_INVSTATE or KWS_SC_MISSARGUMENT, sending
    // nothing, or when the send fails.
    virtual int sabortReply(uint32_t subsystem, const kwsStatus* status);
    virtual int authenticateClient(int timeout, KWS_PLATFORMTYPE platformType);
    // Proves who the client is, over TLS (enabled above version 4097, forced, or asked for by the
    // peer) or by challenge and response; platformType, when not 0, becomes the own type. The
    // state is the caller's to change. 1, or 0 with the reason in the last error.
    virtual int authenticateServer(int timeout, KWS_PLATFORMTYPE platformType, KWS_PLATFORMTYPE remotePlatformType);
    // out becomes the body to send: data itself (XML text with its NUL), or, when typed bodies
    // are scrambled or the session is in pre-install mode, a scrambled copy out owns
    // (ulAllocatedFlag 1, flags gain 0x200). False with KWS_SC_XMLCONVERTFAIL.
    virtual bool EncryptXMLDataBeforeSend(kwsDatabuf& out, int& flags, char* data, unsigned int length);
    // data becomes in's body, or for a scrambled one a NUL-terminated plain copy (malloc'd, the
    // caller frees it; in.ulDataLength becomes its length) and later sends are scrambled too.
    // False with KWS_SC_XMLCONVERTFAIL.
    virtual bool DecryptXMLDataAfterRecieve(const char*& data, kwsDatabuf& in, kwsHostProtocolHeader& header);
    // Replaces the message's XML text by its zlib stream. True.
    virtual bool CompressXML(NNMessageBase& message);
    // data (length bytes; a scrambled copy is freed) becomes a new NUL-terminated inflated text
    // (malloc'd, the caller frees it). False with KWS_SC_XMLCONVERTFAIL when the stream does not
    // inflate.
    virtual bool UncompressXML(const char*& data, int length, kwsHostProtocolHeader& header);
    virtual int getConnection(const void* host, const char* clientName);
    virtual bool validateProtocolVersion(uint32_t version);
    virtual bool shouldSendProcessInfoMsg(uint32_t version);

    // ---- Remote operations through a host's communications daemon. Each returns 1 or 0 with the
    // reason in the last error. A null or empty host means sRemoteHostnameMember.

    // Has the daemon start a program (kind 4). With passSessionOnCommandLine 1 the program is
    // handed ports to attach back to, and on success this session is attached to it; otherwise
    // ulPort and ulPort_v6 of the caller's request become 0xFFFFFFFF and this session stays
    // unconnected. The caller's request changes in nothing else. Options that would not fit the
    // 257 bytes of commandLineArgs refuse the request with KWS_SC_INVARGUMENT.
    int attach(kwsExecuteRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
               KWS_PLATFORMTYPE ownPlatform, const char* hostOverride);
    int attach(kwsExecuteRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
               KWS_PLATFORMTYPE ownPlatform);
    // The same with texts of any length (kind 5).
    int attach(kwsExecuteLongRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
               KWS_PLATFORMTYPE ownPlatform, const char* hostOverride);
    int attach(kwsExecuteLongRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
               KWS_PLATFORMTYPE ownPlatform);
    // Attaches this session to the daemon, has it call a library's entry point and stays
    // attached (kind 3; the request is kept for a re-attach). A refusal aborts the connection.
    int attach(kwsExecuteRemoteDllType* tpDllTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
               KWS_PLATFORMTYPE ownPlatform);
    // The library attach in pre-install mode (which stays on), to target platform 1 or the one
    // given.
    int attachPreInstall(kwsExecuteRemoteDllType* tpDllTypeArg, const char* host, KWS_PLATFORMTYPE ownPlatform);
    int attachPreInstall(kwsExecuteRemoteDllType* tpDllTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
                         KWS_PLATFORMTYPE ownPlatform);
    // As the library attach, posting a message (kind 2; pmType kept for a re-attach).
    int attach(kwsPostMessageType* tpPmTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
               KWS_PLATFORMTYPE ownPlatform);
    // As the library attach, with the oldest command request (kind 6); takes no lock and makes no
    // state check, and a refused host or failed daemon attach aborts nothing.
    int attach(kwsMapDescriptorsRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
               KWS_PLATFORMTYPE ownPlatform);

    // Run a program through the daemon and wait, without limit, until it has ended. 1 when the
    // daemon reports success. The caller's request is not changed; the response gets the
    // program's return code and success flag as sent, and the session's last error text (owned
    // by the session) as its sErrorText. The session is disconnected after a reply.
    int executeRemoteCommand(kwsRemoteExecuteRequestType* tpRcTypeArg, kwsRemoteExecuteResponseType* tpRspTypeArg,
                             KWS_PLATFORMTYPE targetPlatform, const char* host, KWS_PLATFORMTYPE ownPlatform);
    int executeLongRemoteCommand(kwsLongRemoteExecuteRequestType* tpRcTypeArg,
                                 kwsRemoteExecuteResponseType* tpRspTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                 const char* host, KWS_PLATFORMTYPE ownPlatform);
    // Under an account: a daemon of version 7 or less is sent the plain request when the user
    // name is empty and nothing when it is not (critical event 0x1000000D; the session stays
    // attached to the daemon). The credentials are never logged.
    int executeRemoteCommandAsUser(kwsRemoteExecuteAsUserRequestType* tpRcTypeArg,
                                   kwsRemoteExecuteResponseType* tpRspTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                   const char* host, KWS_PLATFORMTYPE ownPlatform);
    int executeLongRemoteCommandAsUser(kwsLongRemoteExecuteAsUserRequestType* tpRcTypeArg,
                                       kwsRemoteExecuteResponseType* tpRspTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                       const char* host, KWS_PLATFORMTYPE ownPlatform);
    // Reads one daemon application message from the connection into tKwdMsgArg, its header words
    // in host order. 0 with KWS_SC_BADKWDAPPLMSG for a length below 4 or above 4136 (nothing more
    // is read), or (logged) when the connection ends early.
    int receiveKwdApplMsg(kwdMsgTypeBuffer* tKwdMsgArg);

    // Fills vRemoteAddressesMember from a daemon's resolution reply (emptied first): 1 when at
    // least one address was added. Entries whose address is neither 4 nor 16 bytes are skipped.
    int BuildHostEntry(kwsRemoteHostResolutionResponseType* response);
    int BuildHostEntry(kwsRemoteHostResolutionResponse61Type* response);
    // A copy of vRemoteAddressesMember.
    std::vector<CJyIPAddr> GetHostEntry();
    // Empties vRemoteAddressesMember.
    void FreeHostEntry();

    // ---- File-transfer leftovers.

    // Sends length bytes of data as the body of type: the sendMessage result (a failure logged
    // under caller).
    int SendXferStruct(void* data, unsigned int length, unsigned long subsystem, unsigned long type,
                       const char* caller);
    // Receives one message into buffer (length bytes of room): 1 when one arrived; a time-out or
    // failure is logged under caller and gives 0.
    int RecvXferStruct(void* buffer, unsigned int length, unsigned long& subsystem, unsigned long& type, int timeout,
                       const char* caller);
    // File transfer over this class is no longer offered: each logs its refusal and gives 0,
    // touching neither the connection nor the last error.
    int putFile(const char* localFile, kwsFilexferRequest& request, unsigned long flags, int timeout);
    int receiveFile(int, kwsFilexferRequest& request, unsigned long flags, const char* localFile, int timeout);
    int getFile(const char* localFile, kwsFilexferRequest& request, unsigned long flags, int timeout);
    int sendFile(int, kwsFilexferRequest& request, unsigned long flags, int timeout);
    int putFileWthPasswrd(const char* localFile, kwsFilexferRequest80& request, unsigned long flags, int timeout);
    int receiveFileWthPasswrd(int, kwsFilexferRequest80& request, unsigned long flags, const char* localFile,
                              int timeout);
    // Attaches to host (mangled names carry the port), announces files and, when the receiver
    // consents, transfers them one by one. 0 on success, else the error code: a file that cannot
    // be transferred gives KWS_SC_LOCALXFERFAIL.
    static uint32_t kwCopyFiles(const char* host, std::vector<_KWS_FILE_COPY_INFO>& files,
                                KWS_PLATFORMTYPE ownPlatform, KWS_PLATFORMTYPE targetPlatform, bool preInstall,
                                bool noCompression);

    // Sends with an end-to-end acknowledgement when Session/nEnableSendMessageRetry is on: a lost
    // connection or a missing acknowledgement re-attaches the way the last attach did (kinds 1,
    // 2, 3 and 7) and sends again, at most iRetryCountMember times, iRetryIntervalMsMember apart.
    // Otherwise sendMessage. 1 once the acknowledgement arrived.
    int sendMessageWithRetry(uint32_t type, uint32_t subsystem, const kwsDatabuf* data);

    // ---- Class-wide values.

    static CKWSessionBlacklist c_blacklist;
    // The services whose ports are cached, then null.
    static const char* const c_portsToCache[5];
    // 1 forces send retry on, 2 off; 0 leaves it to the settings.
    static int c_nDisableRetryLogic;
    static std::atomic<bool> c_bServiceStopping;
    // Read and written under the XML set-up lock only.
    static bool c_bXMLInitialized;
    // NexServe/bPre10Clients was seen set; nothing clears it.
    static std::atomic<bool> bPre10Clients;
    // The TLS settings, re-read at most once an hour (cccLastCheckReg: when, on the session
    // clock).
    static std::atomic<int64_t> cccLastCheckReg;
    static std::atomic<bool> cccEnableSSL;
    static std::atomic<bool> cccForceSSL;
    static std::atomic<bool> cccEnableEnc;
    // The configured management server's GUID: read and written only under its lock, through
    // getNSGUID and the TLS settings read of initializeInstance.
    static std::string cccNSGUID;
    static std::string getNSGUID();

    // ---- Members, in declared order.

    bool bFwConnectFlagMember;
    std::vector<CJyIPAddr> vRemoteAddressesMember;
    char sVarIzuzodClientNameMember[257];
    char sRemoteHostnameMember[257];
    char sAttachHostArgMember[257];
    char sRemoteClientnameMember[257];
    char sRegisteredServiceMember[257];
    std::string sPeerAddressMember;
    CJySocket iSocketMember;
    CJySocket iSocketV6Member;
    uint32_t ulPortMember;
    uint32_t ulPortV6Member;
    uint32_t ulKwdPortMember;
    uint32_t ulProtocolLclMember;
    uint32_t ulProtocolRemMember;
    uint32_t ulProtocolNegMember;
    uint32_t ulPortAttemptMember;
    int bFailOnNonMangledHostMember;
    bool bXdrCompressMember;
    bool bXdrDebugMember;
    bool bXmlCompressMember;
    uint32_t ulMinCompressSizeMember;
    uint32_t ulMaxMessageSizeMember;
    char sRemoteProcessNameMember[68];
    uint32_t ulRemotePIDMember;
    uint32_t ulRemoteTIDMember;
    char sRemoteServiceNameMember[260];
    time_t tLastMessageMember;
    time_t tEstablishedMember;
    uint32_t ulMaxDataLclMember;
    uint32_t ulMaxDataRemMember;
    uint32_t ulMaxDataNegMember;
    uint32_t ulStateMember;
    uint32_t ulPreviousStateMember;
    uint32_t ulMessagesSentMember;
    uint32_t ulMessagesReceivedMember;
    int bPreInstallModeMember;
    int bTypedMessagesMember;
    time_t tLastSendMember;
    time_t tLastReceiveMember;
    KWS_PLATFORMTYPE ePlatformTypeMember;
    KWS_PLATFORMTYPE eRemotePlatformTypeMember;
    int iAttachTimeoutMember;
    int iDisconnectTimeoutMember;
    uint32_t ulLastErrorMember;
    // malloc-owned; null when there is none.
    char* sLastErrorTextMember;
    EvMessageContainer oLastEvMsgMember;
    uint32_t ulLastSocketErrnoMember;
    const char* sLastSocketErrorTextMember;
    kwsStatus oLastStatusMember;
    uint32_t m_ulSendDataSize;
    kwsNetDataProtocol* pSendBufMember;
    uint32_t m_ulRecvDataSize;
    kwsNetDataProtocol* pRecvBufMember;
    uint32_t ulMinMsgSizeBeforePaddingMember;
    uint32_t ulSmallMsgPaddingSizeMember;
    kwsDatabuf_v2 oScratchDatabufMember;
    EvEvent* pEventMember;
    KwCriticalSection* pIoLockMember;
    KwCriticalSection* pStateLockMember;
    bool bAllowOversizeMember;
    KWS_DATAFORMAT_ENUM eDataFormatMember;
    kwsFlagType eXmlEncryptionModeMember;
    bool bPeerWantsSSLMember;
    std::shared_ptr<CCC_Pair> spTlsLocalInfoMember;
    std::shared_ptr<CCC_Cert> spTlsPeerInfoMember;
    // An assignment moves the ciphers out of its (const) source.
    mutable KwcBlockCipher* pSendCipherMember;
    mutable KwcBlockCipher* pRecvCipherMember;
    int iRetryCountMember;
    int iRetryIntervalMsMember;
    int bSendRetryEnabledMember;
    int eLastAttachKindMember;
    KWS_LAST_ATTACH_REQUEST oLastAttachRequestMember;
    int bTraceMember;
    int iIdleCallTimeoutMember;
    int iProcessInfoFlagMember;
    CMsgStagingBuf* m_pRcvStagingBuf;
    std::string sUserDataMember;
    int64_t llJobIdMember;
    int64_t llAttachStageMember;
    // A TLS channel handle (CCCSocket*), owned; 0 when none.
    uint64_t pTlsChannelMember;
    KWSPatchedMembers* pPatchedMembers;
    int eXmlDataFormatMember;
    bool bChatterFlagMember;
    // The message read in one piece ahead of its reads (prefetchMessage), from descriptor
    // m_prefetchFd; the bytes before m_prefetchOffset were taken.
    std::vector<unsigned char> m_prefetch;
    uint32_t m_prefetchOffset = 0;
    int m_prefetchFd = -1;
    // What the last look at the connection socket saw: the bytes waiting (0 when it did not peek)
    // and the first of them, a header when there were 24.
    uint32_t m_peekedWaiting = 0;
    unsigned char m_peekedHead[24] = {};

protected:
    // Moves to state, remembering the state left in ulPreviousStateMember.
    void setState(uint32_t state);

private:
    friend class KWSessionDeprecatedTestAccess;

    // Whether authentication takes the TLS way: TLS enabled with a peer above version 4097, TLS
    // forced, or asked for by the peer.
    bool authenticatesWithTls() const;
    // The two ways of authenticateClient.
    int authenticateClientChallenge(int timeout, KWS_PLATFORMTYPE platformType);
    int authenticateClientTls(int timeout);
    // Sends the refusal of the challenge exchange (typed or XDR), uncounted.
    int sendAuthenticateFail();

    // The initial values of the members, before construct.
    void initMembers();
    // Makes buffer (the send or receive buffer with its body size) hold at least size body bytes
    // (0: 65512); false when it cannot.
    bool ensureBuffer(kwsNetDataProtocol*& buffer, uint32_t& bodySize, uint32_t size);
    // Decodes the 24 header bytes at bytes (the XDR stream reads them in place).
    bool decodeHeader(char* bytes, kwsHostProtocolHeader& header);
    // Records the status of a connection given up: {2, code, 2}.
    void setAbortStatus(uint32_t code);
    // The lost-connection exit of checkDataWaiting.
    int lostConnection();
    // The encode retried through a temporary file.
    int convertXdrThroughFile(uint32_t type, char* hostBuffer, uint32_t* netLength, uint32_t hostSize);
    // Reads the padding that follows a body into the padding block. 1, or 0 (logged).
    int receivePadding(uint32_t type);
    // The checks before a send: whether the connection is still alive (a poll of the socket and,
    // when it is readable, a one-byte peek). 1, or 0 with the failure recorded as sendBytes does.
    int checkBeforeSend(CJySocket socket);
    // The failure of a send on socket with the socket's error: recorded, socket closed. 0.
    int sendFailed(CJySocket socket, const CJyError& sent);
    // Sends the count parts as one write where the socket has room, after the same checks as
    // sendBytes. 1, or 0 as sendBytes fails.
    int sendParts(CJySocket socket, const iovec* parts, int count);
    // Reads the message whose header the last look at the socket saw in one read, when the look
    // saw all of it (header, body, padding) and it fits that look: the reads of the message then
    // take it from memory instead of one system call each. Bytes of a later message stay in the
    // socket, which other sessions and callers may be handed.
    void prefetchMessage();
    // Moves up to length bytes of the prefetched message to buffer (a peek leaves them); the
    // count moved. Bytes prefetched from another descriptor than socket's are dropped first.
    uint32_t takePrefetched(const CJySocket& socket, unsigned char* buffer, uint32_t length, bool peek);
    // The prefetched bytes not yet taken.
    uint32_t prefetchedBytes() const { return static_cast<uint32_t>(m_prefetch.size()) - m_prefetchOffset; }
    void dropPrefetched();
    // Makes socket (an empty one too) the session's connection. What was read ahead belonged to
    // the connection held before: its descriptor number may by now name another connection, so
    // those bytes are dropped.
    void replaceSocket(const CJySocket& socket);
    // The operations whose messages the pre-install, built-in certificate, older-client and
    // anti-chatter rules judge; each logs its own refusal texts.
    enum GateSide { GATE_SEND_MESSAGE, GATE_RECEIVE_MESSAGE, GATE_SEND_OBJECT, GATE_RECEIVE_OBJECT };
    // Whether type (named name in the log) may pass on side; a refusal is logged. arrived: a
    // typed receive got a message (not a time-out).
    bool admitMessage(uint32_t type, const char* name, GateSide side, bool arrived);
    // Brings buffer back to 65512 body bytes when a large message made it grow.
    void shrinkBuffer(kwsNetDataProtocol*& buffer, uint32_t& bodySize);
    // getSendDataBuffer (send) and getRecvDataBuffer.
    int lendBuffer(kwsDatabuf* data, bool clear, bool send);
    // Sends one message of an ending (disconnect, abort) uncounted: typed or XDR as the session
    // speaks, with status as the body when given.
    int sendEnding(uint32_t type, uint32_t subsystem, const kwsStatus* status);
    // This side is a NexNet parent facing an old NexNet child, which numbers the families of
    // subsystems above 100 without the 100.
    bool renumbersForOldNexNet() const;
    // The state and socket check of the typed receives: false with KWS_SC_INVSTATE.
    bool receivableState();
    // Receives one message of type *type (0: any; out: the received one) in the given form:
    // typed into object (the caller's; null for an empty body or a time-out), or XDR into data
    // with the receive flags xdrFlags. header, when given, takes the message's header. The result
    // and *received as receiveObject and receiveMessageInt give them.
    int receiveExpected(bool typed, uint32_t* type, int xdrFlags, kwsDatabuf* data, kwsHostProtocolHeader* header,
                        int timeout, int* received, std::unique_ptr<NNMessageBase>& object);
    // Inflates (when compressed), renumbers and decodes one received typed body of length bytes
    // at data into built. False with KWS_SC_XMLCONVERTFAIL, built null.
    bool decodeTypedBody(const char* data, uint32_t length, kwsHostProtocolHeader& header, uint32_t* type,
                         uint32_t* subsystem, NNMessageBase*& built);

    // The accepting side's pieces, shared by replyAttach and replyAttachInStages; head is the
    // first line of their failure texts.
    // Adopts socket (when it has a descriptor), sets the own version and maximum and learns the
    // peer's address. 0 when the own values are refused.
    int replyConnectionSetup(CJySocket* socket, const char* function);
    // The first message's data format, the connection request, the blacklist and the response
    // with the negotiation; connect receives a typed request (the caller owns it).
    int replyConnectionExchange(const char* head, NNMessageBase*& connect);
    // The typed-encoding choice and the process-information exchange.
    int replyProcessInfo(const char* head, const char* serviceName);
    // What a failed challenge login leaves: the blacklist entry of a bad password, the abort and
    // the failure line.
    void replyAuthenticationFailed(const char* head);
    int authenticateServerByChallenge(int timeout, KWS_PLATFORMTYPE platformType, KWS_PLATFORMTYPE remotePlatformType);
    int authenticateServerByTls(int timeout);
    // The parameter maps after a finished TLS handshake on channel and the data keys; where
    // names the place of the errors made here. mapReceived: the client's map arrived, so a
    // failure is told to it.
    CJyError exchangeServerTlsParameters(CCCSocket* channel, int timeout, bool& mapReceived, const char* source,
                                         const char* function);
    // After a TLS login by the management server, this machine speaks again.
    void unsilenceAfterNSLogin(const char* function);

    // The recording of setLastError with the values its format names already read: values holds
    // 12 slots, one per letter (a text's address for 's' and 'S', the number otherwise), the
    // empty text's address past the format. The result is setLastError's.
    int recordLastError(uint32_t code, const char* format, const uintptr_t* values);
    // setLastEvMsgContainer with the values read as for recordLastError (null: none).
    int recordLastEvMsg(unsigned int code, const char* format, const uintptr_t* values);
};

// What tests set of a session in place of the operations that set it in use (state, negotiated
// values, platform types, ciphers), and the class-wide values back to their load-time state.
class KWSessionDeprecatedTestAccess {
public:
    static void setState(KWSessionDeprecated& session, uint32_t state) { session.setState(state); }
    static void setNegotiated(KWSessionDeprecated& session, uint32_t remoteVersion, uint32_t version,
                              uint32_t remoteMaxData, uint32_t maxData)
    {
        session.ulProtocolRemMember = remoteVersion;
        session.ulProtocolNegMember = version;
        session.ulMaxDataRemMember = remoteMaxData;
        session.ulMaxDataNegMember = maxData;
    }
    static void setPlatformTypes(KWSessionDeprecated& session, KWS_PLATFORMTYPE own, KWS_PLATFORMTYPE remote)
    {
        session.ePlatformTypeMember = own;
        session.eRemotePlatformTypeMember = remote;
    }
    // The session takes ownership of both.
    static void setCiphers(KWSessionDeprecated& session, KwcBlockCipher* send, KwcBlockCipher* receive);
    static void setTlsPeer(KWSessionDeprecated& session, std::shared_ptr<CCC_Cert> peer)
    {
        session.spTlsPeerInfoMember = std::move(peer);
    }
    static void resetProcessState();
    // Replaces the send of sendBytes (null restores the socket's own send).
    typedef CJyError (*SendFn)(const CJySocket& socket, const void* data, int length);
    static SendFn setSendForTest(SendFn send);
    // Replaces the wait on one socket of sendBytes, checkDataWaiting and checkConnection (null
    // restores JyPollOne's, whose contract a replacement keeps).
    typedef int (*PollOneFn)(int fd, int wanted, int64_t ms, int* ready);
    static PollOneFn setPollOneForTest(PollOneFn poll);
    // Replaces the handshake run of the staged reply (null restores the TLS layer's own).
    typedef CJyError (*TlsAuthRun)(CCCSocket* channel, std::shared_ptr<CCC_Pair>* pair,
                                   std::shared_ptr<CCC_Cert>* cert, int timeout);
    static TlsAuthRun setTlsAuthRunForTest(TlsAuthRun run);
};

#pragma once
// The firewall tunnel client: the routing object of one outgoing connection (directly, direct
// first, or through the local tunnel daemon), the values the tunnel daemon publishes for its
// clients, the process-wide firewall configuration with the questions asked of it, and the
// fallback entries that keep the way to the management server open while a new configuration is
// tried.
#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "firewall/KwFwError.h"
#include "foundation/KwExport.h"
#include "net/JyIPAddr.h"

class CJySocket;
class KwFwAsync;

class KwFwClient {
public:
    // Called on the fresh socket before it is bound and connected, to set options of the caller's
    // (the same type as KwFwUtils::SetupCallback).
    typedef void (*SetupCallback)(CJySocket& socket, void* user);
    // Reports the outcome of an asynchronous connect once, on the engine thread (the same type as
    // KwFwAsync::Callback): a connected socket that now belongs to the callback and an empty
    // error, or a socket without descriptor and the failure.
    typedef void (*AsyncCallback)(CJySocket socket, KwFwError error, void* userData);

    // A client for one connect: the local client name is the instance focus's client name; else,
    // with an instance focus, the management server's client name on the management server and
    // the physical machine name elsewhere; else empty. connClass 0, timeout -1 (24 hours),
    // connMethod 0. Also switches the client log's debug lines on or off from the "nCLNT_DEBUG"
    // tunable.
    KwFwClient();

    // Connects to the peer of mangledHost ("host*client*kwdport[*port2]") on port4 (IPv4) and/or
    // port6 (IPv6; 0 or less: not offered), directly or through the tunnel daemon as the firewall
    // configuration and the "~Firewall" switches decide; bypass asks for a direct connection.
    // Buffer sizes <= 0 leave the system's; setup (may be null) is called on the fresh socket.
    // Returns a connected blocking socket that belongs to the caller; on failure a socket without
    // descriptor, the failure kept in errCode/errText and logged. connMethod says how it was made.
    CJySocket connect(const char* mangledHost, int port4, int port6, int receiveSize, int sendSize,
                      SetupCallback setup, void* setupUser, bool bypass);

    // Starts the same connect on the process's asynchronous engine: callback (not null) later
    // reports the outcome exactly once. Returns the empty error when the connect was started,
    // else the failure (also kept in errCode/errText and logged); the callback is then never
    // called.
    KwFwError asyncConnect(const char* mangledHost, int port4, int port6, AsyncCallback callback, void* userData,
                           bool bypass);

    // How a listening socket's ephemeral port is chosen (the names are those of the log).
    enum BIND_TYPE : int {
        // Searched in the open port ranges only when open ports are forced (tunable or
        // configuration); waits for a free one only when the tunable forces them, else any port.
        BIND_CONTROL = 0,
        // Always searched in the open port ranges; waits only when the tunable forces open ports,
        // else any port. Any value beyond the three is treated like this one.
        BIND_DATA = 1,
        // Must come from the open port ranges; waits for a free one until the bind time-out.
        BIND_FORCE_OPEN = 2,
    };

    // Binds sock (created for addr's family when it has no descriptor) for listening on addr. A
    // wildcard addr gives way to the instance's "sBindToInterface" (else "localhost" when
    // "nBindToLoopback" is 1), keeping its port; a requested port is bound as it is; port 0 is
    // searched in the configuration's "data_ports" as type says. Returns true with addr holding
    // the bound address and port. On failure the socket is closed, errCode/errText hold the
    // failure (logged) and the result is false; nothing is thrown.
    bool bind(CJySocket& sock, CJyIPAddr& addr, BIND_TYPE type, bool reuse);

    // A socket bound as bind does (wildcard address of family, port) and listening with a backlog
    // of 64. An unspecified family takes the process's preference; without one a dual-stack IPv6
    // socket is tried first, IPv4 only when no IPv6 socket can be made. On failure a socket
    // without descriptor, errCode/errText set; nothing is thrown.
    CJySocket getListenSock(CJyIPAddr::IP_FAMILY family, BIND_TYPE type, int port, bool reuse);

    // Whether the peer that named itself peerGUID on the accepted socket may talk to the local
    // port it reached: code 0 with an empty text admits it, anything else refuses it with the
    // reason in the text. Local (UNIX-domain) peers, this instance's clients and the management
    // server pass; this machine's own GUID from a remote address is refused; then the global
    // whitelist mode, the blacklist and the whitelist of the configuration decide. The GUID is
    // trusted as given: the caller's authentication proves it. A failure other than KwFwError
    // raised by a called operation passes to the caller.
    static KwFwError validatePeer(const char* peerGUID, CJySocket& socket);

    // Whether connections to host are to go through a VPN router: the first [vpnclient] rule
    // that matches, in file order (a resolvable rule when host resolves, a pattern rule when the
    // pattern matches), decides by having a router. False for a null or empty host and on any
    // failure (logged).
    static bool checkVPN(const char* host);

    // --- Control requests to the tunnel daemon -----------------------------------------------
    // Each request opens a connection of its own (greeting and authentication), sends one
    // command, waits for the answer where there is one, and closes it; any thread may call them.
    // Failures come back as the KwFwError (code 0 with an empty text is success), logged as
    // "<operation>(): <text>" unless said otherwise; the connection is then closed abortively.

    // A connected, greeted and authenticated descriptor to the local tunnel daemon ("~"
    // "sBindToInterface", else "localhost"; the client ports, or the standalone ones), closing
    // with a reset. caller names the requester in the log line. Throws KwFwError (and
    // KwException from the layers below); the descriptor is then closed.
    static int kwfwdConnect(const char* caller);
    // Closes descriptor and sets it to -1; nothing when it is -1. graceful: shuts the sending side
    // down and reads until the daemon closes (so that it has handled what was sent), for at most
    // the connect time-out (getConnectTimeout), after which the connection is reset; otherwise
    // the connection is reset at once.
    static void kwfwdClose(int& descriptor, bool graceful);

    // Tells the daemon that the virtual machine client vm goes up or down. A null or empty name
    // is refused without a connection.
    static KwFwError vmUpDown(const char* vm, bool up);
    // Overrides the throttling rates in kbps (negative: removes the override, 0: unlimited);
    // both are logged as error lines and sent unchanged.
    static KwFwError overrideThrot(int recvRate, int sendRate);
    // Asks the daemon for a local port that reaches targetHost:targetPort (targetHost may be
    // null) through the client of mangledHost ("host*client*port"), which must not be this
    // machine. Returns the local port, 0 on failure (then copied into error, may be null). With
    // socket (may be null) the daemon connection is handed to it: the mapping lasts until the
    // caller closes that socket; without one it is closed at once.
    static int setupTPPM(const char* mangledHost, int targetPort, const char* targetHost, CJySocket* socket,
                         KwFwError* error);
    // The daemon's current send rate (when sendRate is given; then only that one) or receive
    // rate towards client, in kbps, into the output; the other output is left alone.
    static KwFwError getSendRecvBWidth(const char* client, int* sendRate, int* recvRate);
    static KwFwError getSendBWidth(const char* client, int* sendRate);
    static KwFwError getRecvBWidth(const char* client, int* recvRate);
    // Hands a VPN login token with its user and integer list (length entries, passed through
    // unchanged) to the daemon, or has it forget one. The token never appears in the log.
    static KwFwError storeVpnToken(const char* token, int user, const int* list, int length);
    static KwFwError delVpnToken(const char* token);
    // Tells the daemon that the client name in the certificates changed to name.
    static KwFwError certCnameChanged(const char* name);
    // Makes the daemon read its configuration again; success once it answers.
    static KwFwError kwfwdReloadCfg();
    // Configures and fetches the daemon's I/O statistics, the values passed through unchanged;
    // the whole request has 10 seconds. Nothing is logged, and a KwException passes to the
    // caller. getStats fills stats with the daemon's bytes and fails when there are none.
    static KwFwError cfgStats(int a, int b, int c, int d);
    static KwFwError getStats(bool x, bool y, std::vector<unsigned char>& stats);
    // The configuration's HTTP proxy for url: host and *port set only on success (a non-empty
    // host and a port other than 0). Nothing is logged.
    static KwFwError getProxyForURL(const char* url, std::string& host, int* port);

    // --- VPN connections -----------------------------------------------------------------------
    // Connects the caller's socket (descriptor, blocking or not) to host:port: through the local
    // tunnel daemon and the VPN router the first matching [vpnclient] rule names, with the login
    // token, or straight to the host when no rule names one. firstAttempt false is a retry on a
    // socket already connected to the daemon (a new UUID and request, no new greeting). data,
    // dataLength and value are not used. The descriptor stays the caller's whatever happens; a
    // non-blocking socket whose connect to the daemon was under way is non-blocking again after
    // success. Codes: EINVAL for bad arguments, -1, -2 for an invalid token, or a system errno.
    KwFwError connectVPN(int descriptor, const char* host, int port, const char* token, const void* data,
                         int dataLength, long value, bool firstAttempt);
    KwFwError connectVPN(int descriptor, const char* host, int port, const char* token, bool firstAttempt);
    // The distinct routers the [vpnclient] rules name, in ascending byte order, replacing list.
    static KwFwError getVpnRouters(std::list<std::string>& list);

    // The local client name: sent to the daemon and matched against the local side of routes.
    std::string clientName;
    // 0 auto, 1 control, 2 bulk, 3 bulk/control, 4 control/bulk; any other is taken as 0. Classes
    // 2 and 3 also check the route's direct ports.
    int connClass;
    // Connect time-out in seconds; negative means 86400.
    int timeout;
    // The last failure that connect or asyncConnect caught.
    int errCode;
    std::string errText;
    // A connection to a locally configured client keeps its destination host.
    bool noVmRedirect;
    // How the last connection was made: 0 none yet, 1 direct, 2 direct first (tried before the
    // daemon), 4 through the daemon, 5 through the daemon via a proxy client.
    int connMethod;
    // The proxy client the daemon reported for the last connection through it (empty when the
    // daemon connected by itself).
    std::string proxyName;

    // Ports of the tunnel daemon from the instance's "~Runtime" key; -1 when unreadable. Clients
    // connect to the client ports; the tunnel ports are the daemon's own.
    static int getTunnelPort4();
    static int getTunnelPort6();
    static int getClientPort4();
    static int getClientPort6();

    // KwFwUtils::getKeepAliveInterval().
    static int getKeepAliveInterval();

    // KwFwUtils::setBufferSizes for the socket's descriptor.
    static KwFwError setBufferSizes(CJySocket& socket, int receiveSize, int sendSize);

    // --- The process-wide configuration ------------------------------------------------------
    // Every operation may run on any thread. Answers never throw: a failure is logged and gives
    // the answer of an empty configuration.

    // Re-reads the instance's firewall files when one of them is newer than the configuration in
    // force, waiting until the deadline (absolute seconds) for operations that walk the old one.
    // Sets the log mask from the debug tunable first. Does nothing in standalone mode. Failures
    // are logged; the configuration in force stays.
    static void checkCfg(int64_t deadline);

    // Switches standalone mode: the configuration comes from the named files (null or empty:
    // none) and the daemon's client ports from port4 and port6, and nothing is re-read until the
    // mode is switched off. Switching on reads the files at once; its failure is returned
    // (the ports are then left as they were; the mode stays switched).
    static KwFwError setStandaloneMode90(bool on, int port4, int port6, const char* installFile,
                                         const char* configFile, const char* localFile);

    // Whether connections to the peer client go through the tunnel daemon: an outgoing route of
    // any type but dip names it (caseless) or "*". secondName is not consulted. error (may be
    // null) is cleared, or receives the failure that gave false.
    static bool isFirewalled(const char* peerClient, const char* secondName, KwFwError* error);
    // The configuration has [vpnclient] rules.
    static bool isVPNConfigured();
    // The configuration's [http-proxy] host is the per-user mark "@@HTTP_PROXY_USER@@".
    static bool isUserProxyConfigured();
    // Listening sockets bind to open ports only (the tunable or the configuration says so).
    static bool getBindOpenPortsOnly();
    // The configuration's proxy flag.
    static bool isProxy();
    // KwFwUtils::isLocal(host); a failure is logged, put into error (may be null) and gives false.
    static bool isLocal(const char* host, KwFwError* error);
    // isLocal of the named client's host name; false when it has none.
    static bool isLocalVM(const char* clientName, KwFwError* error);
    // The instance base and firewall configuration directories; empty when not configured.
    static std::string getBaseDir();
    static std::string getConfigDir();

    // --- Fallback entries ----------------------------------------------------------------------
    // Writes newPath's text to outPath with fallback entries added for every route towards the
    // management server (and the proxies it is reached through) and every tunnel port that
    // oldPath had and newPath drops. newPath gets the section headers it lacks appended. The
    // caller holds the firewall files lock. Returns the failure (code -1); outPath is then gone.
    static KwFwError generateFallBackInfo(const std::string& oldPath, const std::string& newPath,
                                          const std::string& outPath);
    // Strips the fallback entries from the instance's "FwConfig.txt", or deletes it when only
    // fallback routes are left, provided its modification time still equals cfgTime. Takes the
    // firewall files lock. Returns the failure (code -1); the file is then untouched.
    static KwFwError removeFallBackInfo(int64_t cfgTime);

    // --- Renaming in the firewall files --------------------------------------------------------
    // Each rename rewrites the [outgoing] routes of "FwConfig.txt", "FwConfigInstall.txt" and
    // "FwConfigLocal.txt" in the directory under the firewall files lock; every line comes back
    // without trailing white space. Nothing is reported to the caller: an unreadable or unwritable
    // file is logged and left as it was, a missing one is skipped, and a null or empty name does
    // nothing.

    // Replaces the client oldName (caseless) by newName as the local or remote name of a route and
    // in its "proxy=" setting, in the files of dir.
    static void changeClientNameInFiles(const char* oldName, const char* newName, const std::string& dir);
    // The same in the firewall configuration directory.
    static void changeClientNameInFiles(const char* oldName, const char* newName);
    static void changeLocalClientNameInFiles(const char* oldName, const char* newName);
    // Replaces the tunnel daemon host oldHost (caseless) of the first "kwfwd=<host>:" of each route
    // line by newHost, in the firewall configuration directory.
    static void changeHostNameInFiles(const char* oldHost, const char* newHost);

    // Whether a tunnel port of the configuration file path collides with another instance of this
    // machine: a port inside that instance's tunnel ports, or 8403 when it is a management server.
    // The first collision goes into *port and *instance, which are left alone otherwise. Fails
    // (code -1) only without any instance or when path cannot be parsed.
    static KwFwError checkTunnelPortConflicts(const char* path, int* port, std::string* instance);

    // --- Applying a new configuration and the send benchmark -----------------------------------
    // Installs text as the instance's "FwConfig.txt" under the firewall files lock: refused (code
    // -1, event 0x2e000003, nothing installed) when its tunnel ports collide with another instance;
    // nothing happens when the file already holds exactly text; otherwise the file is replaced (with
    // the fallback entries of the configuration in force when there was one) and the tunnel
    // daemon is asked to reload, a failure of which is only logged. A failed conflict check is
    // logged and returned in the result of an otherwise successful call. Never throws.
    static KwFwError applyNewFwConfig(const char* text);

    // Measures the send rate to hostName's client clientName on port through the normal connection
    // routing: about 6 seconds of 65,540-byte chunks, acknowledgements (one byte each) collected
    // for at most 10 seconds. Returns the rate in kilobits (1,024 bits) per second, or -1 with
    // *error (may be null) set when no connection was made or no acknowledgement came back.
    static int benchMarkSend(const char* clientName, const char* hostName, int port, KwFwError* error);

    // The process's one asynchronous connect engine: null until the first asynchronous connect,
    // never destroyed.
    static KwFwAsync* async;

    // Standalone mode and its daemon client ports.
    static bool standalone_mode;
    static int standalone_port4;
    static int standalone_port6;

private:
    // The routing itself; callback null makes it synchronous (socket connected on return),
    // otherwise the attempt is handed to the engine. Throws KwFwError.
    void _connect(CJySocket& socket, const char* mangledHost, int port4, int port6, AsyncCallback callback,
                  void* userData, int receiveSize, int sendSize, SetupCallback setup, void* setupUser, bool bypass);
};

// Constructed once at load: makes the configuration's use counter, sets the client log's debug
// mask from the "nCLNT_DEBUG" tunable, and installs and arms the listen and close hooks that keep
// "sSvcListenPorts" up to date.
class KwFwStaticInit {
public:
    KwFwStaticInit();
    // Set once the load-time set-up has run.
    static bool done;
    // Set once the listen and close hooks of the socket layer are installed; until then they do
    // nothing.
    static std::atomic<bool> armed;
    // The "nNO_SVCPORTS_CHECKS" tunable as the listen hook read it: -1 not read yet (read at the
    // first listen once an instance focus is set), 0 listening ports are registered, 1 not.
    static std::atomic<int> noSvcPortsChecks;
};

// Routes the event library's connections through KwFwClient::connect (the event manager's port
// for both address families, no completion callback). The load-time set-up installs it; a program
// linking the firewall layer statically calls it itself.
void KwFwInstallEventConnect();

// KwFwUtils::getKeepAliveInterval().
int kwfw_get_keepalive_interval();

// An error as the plain-function entries return it: code 0 and a null text on success, else the
// code and a malloc'ed copy of the text that the caller frees with free().
struct kwfw_error_rec {
    int code;
    char* text;
};

// The error of a plain-function entry that caught an exception: code -1 and a malloc'ed copy of
// the description (null when even that cannot be allocated).
kwfw_error_rec kwfw_entry_error(const char* description) noexcept;

extern "C" {

// Focuses the process on instance focus, then KwFwClient::isFirewalled: 1 or 0. The error text
// (if any) goes into errorText, cut to size - 1 bytes and terminated. -1 when the focus could
// not be set.
KW_EXPORT int IsFirewalled(const char* peerClient, const char* secondName, const char* focus, char* errorText,
                           int size);
// 1 when KwFwClient::isFirewalled answers true without an error, else 0.
KW_EXPORT int kwfw_is_firewalled(const char* peerClient, const char* secondName);
// Reads the named files (at least one, null or empty for none) as the process's configuration
// and answers whether the peer is firewalled by it; 0 without peer or files, or when nothing
// could be read.
KW_EXPORT int kwfw_is_firewalled2(const char* peerClient, const char* installFile, const char* configFile,
                                  const char* localFile);
// Connects to the peer of mangledHost through a KwFwClient of connection class 2 (classFlag not
// null) or 1 (null), with the local client name when given (null or empty: the constructor's
// choice), the time-out in seconds and bypass != 0 asking for a direct connection. Returns the
// connected descriptor, which belongs to the caller, or -1. error (may be null) gets code 0 and a
// null text on success, else the code and a malloc'ed text the caller frees with free().
KW_EXPORT int kwfw_connect(const void* classFlag, const char* localClientName, const char* mangledHost, int port4,
                           int port6, int timeout, int bypass, kwfw_error_rec* error);
// A listening socket of family (0, 2 or 10) from KwFwClient::getListenSock with BIND_DATA when
// dataPort is non-zero, else BIND_CONTROL, on port (0: chosen as the type says), without
// SO_REUSEADDR. Returns the descriptor, which belongs to the caller, or -1. error (may be null)
// gets code 0 and a null text on success, else the code and a malloc'ed text the caller frees.
KW_EXPORT int kwfw_get_listen_sock(int family, int dataPort, int port, kwfw_error_rec* error);
// KwFwClient::setStandaloneMode90 with on != 0.
KW_EXPORT kwfw_error_rec kwfw_set_standalone_mode90(int on, int port4, int port6, const char* installFile,
                                                    const char* configFile, const char* localFile);
}

// The routing of one outgoing connection: directly, direct first with the tunnel daemon behind,
// or through the tunnel daemon at once, as the firewall configuration, the "~Firewall" switches
// and the caller decide; and the connect request that makes the daemon open the connection.
#include "firewall/KwFwClient.h"

#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <vector>

#include "base/KwBuffer.h"
#include "base/KwMonitor.h"
#include "config/KWPI_Base.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "events/EvSocket.h"
#include "firewall/KwFwAsync.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwConnect.h"
#include "firewall/KwFwListen.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwRouting.h"
#include "firewall/KwFwUtils.h"
#include "firewall/kwfw_md5.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/MangleHostName.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"

// Becomes true at the end of the load-time set-up below.
bool KwFwStaticInit::done = false;

namespace {

// The connect function handed to the events layer. It uses one port for both IPv4 and IPv6,
// default buffer sizes, no set-up callback and no bypass, and copies the error text only when the
// connect failed.
CJySocket EventConnect(const char* host, int port, std::string* errorText)
{
    KwFwClient client;
    CJySocket connected = client.connect(host, port, port, -1, -1, nullptr, nullptr, false);
    if (connected.GetDescriptor() == -1 && errorText != nullptr)
        *errorText = client.errText;
    return connected;
}

}  // namespace

void KwFwInstallEventConnect()
{
    EvSetConnectFunction(&EventConnect);
}

// Runs once at load through g_staticInit. It installs the event connect hook, calls
// kwfw_cfg_use_cnt, sets the log mask from the debug flag, installs the listen hooks, and only
// then marks done.
KwFwStaticInit::KwFwStaticInit()
{
    KwFwInstallEventConnect();
    kwfw_cfg_use_cnt();
    // All bits set while debugging, zero otherwise; the channel's LogCommand tests this before
    // rendering anything.
    kwfw_log_mask = KwFwUtils::getDebugFlag() ? 0x7fffffff : 0;
    kwfw_install_listen_hooks();
    done = true;
}

namespace {

// The load-time set-up of the client.
KwFwStaticInit g_staticInit;

// The prefix of this file's log lines.
const char kConnect[] = "KwFwClient::connect";
// A 24-hour connect when the caller sets no time-out.
const int kDefaultTimeout = 86400;
// The direct try before the daemon when no longer one is due.
const int kShortDirectTry = 3;
// Size of the frame buffer of the connect request.
const int kFrameBuffer = 4096;

int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

bool FocusSet()
{
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr && *focus != '\0';
}

// The value into a buffer of size bytes cleared first; empty when it cannot be read or does
// not fit.
std::string RegText(const char* key, const char* name, int size)
{
    // Zero-filled, so a value that fills the buffer without a terminator still ends inside it.
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    if (kwfw_get_reg_value(key, name, buffer.data(), size) != 0)
        return std::string();
    return std::string(buffer.data());
}

// An environment variable as a port: -1 when unset.
int EnvPort(const char* name)
{
    const char* value = getenv(name);
    // atoi yields 0 for text that is not a number, and 0 passes the >= 0 test below. For example,
    // "abc" counts as a set port.
    return value != nullptr ? atoi(value) : -1;
}

// Puts the process into standalone mode when the environment names the daemon's ports and at
// least one configuration file.
void ApplyStandaloneEnvironment()
{
    const int port4 = EnvPort("KWFW_SA_CLIENT_PORT4");
    const int port6 = EnvPort("KWFW_SA_CLIENT_PORT6");
    const char* install = getenv("KWFW_SA_FWCONFIG_INSTALL_TXT");
    const char* config = getenv("KWFW_SA_FWCONFIG_TXT");
    const char* local = getenv("KWFW_SA_FWCONFIG_LOCAL_TXT");
    // For example, KWFW_SA_CLIENT_PORT4=5000 with only KWFW_SA_FWCONFIG_TXT set enables standalone
    // mode with port6 -1.
    if ((port4 >= 0 || port6 >= 0) && (install != nullptr || config != nullptr || local != nullptr)) {
        kwfw_error_rec result = kwfw_set_standalone_mode90(1, port4, port6, install, config, local);
        // Only the returned text is released; the outcome is not checked.
        free(result.text);
    }
}

// Whether name is one of the clients configured on this machine (ignoring case).
bool LocallyConfigured(KWPlatformInfo& platform, const std::string& name)
{
    std::list<std::string> clients;
    platform.getClientList(clients);
    for (const std::string& client : clients) {
        if (strcasecmp(client.c_str(), name.c_str()) == 0)
            return true;
    }
    return false;
}

// The one address of the local client's host name, when nImplicitDIPs asks for it and the name
// resolves to exactly one address that is not a loopback one; empty otherwise.
std::string ImplicitLocalAddress(const std::string& clientName)
{
    KWPlatformInfo platform;
    unsigned long implicit = 0;
    // A failed read and a value of zero both mean no implicit address.
    if (!platform.getNumber("", "nImplicitDIPs", &implicit) || implicit == 0)
        return std::string();
    std::string hostName;
    if (platform.getClientHostName(clientName.c_str(), hostName) != 1 || hostName.empty())
        return std::string();
    std::vector<CJyIPAddr> addresses;
    // A name with no address or with two or more addresses gives no implicit address.
    if (CJyIPAddr::GetAllByName(hostName.c_str(), addresses, CJyIPAddr::IP_FAMILY_ANY).IsError() ||
        addresses.size() != 1)
        return std::string();
    CJyString text;
    if (addresses.front().GetAddressString(text).IsError())
        return std::string();
    const std::string address(text.c_str());
    // The IPv4 and IPv6 loopback forms are excluded.
    if (address.empty() || address == "::1" || address == "127.0.0.1")
        return std::string();
    return address;
}

// The counted read access to the configuration: taken once, released early or at the end of
// the scope.
class UseReference {
public:
    // Increments the configuration use counter on construction. release decrements it at most
    // once, so an early release followed by the destructor counts only one.
    UseReference() : m_counter(kwfw_cfg_use_cnt()), m_held(true) { m_counter.add(1); }
    ~UseReference() { release(); }
    UseReference(const UseReference&) = delete;
    UseReference& operator=(const UseReference&) = delete;
    void release()
    {
        if (!m_held)
            return;
        m_held = false;
        m_counter.add(-1);
    }

private:
    KwSafeFlags& m_counter;
    bool m_held;
};

// Strips the fallback entries once a connection to the management server under the new
// configuration worked.
void ConfirmConfiguration(const std::string& destination, int64_t configurationTime)
{
    // Acts only when fallback routes exist, the configuration time is nonzero, and the destination
    // matches ns_cname ignoring case.
    if (!have_fallback_routes || configurationTime == 0 || strcasecmp(destination.c_str(), ns_cname().c_str()) != 0)
        return;
    // A failed removal is logged and does not fail the connection.
    const KwFwError removed = KwFwClient::removeFallBackInfo(configurationTime);
    if (!removed.text.empty())
        kwfw_log_msg(0, 0, 1, "", "%s(): %s", kConnect, removed.text.c_str());
}

} // namespace

// Takes the client name from the focus client name. Failing that, while a focus is set, it uses a
// lookup on platforms with bit 0 of the platform type, or the physical machine name elsewhere.
KwFwClient::KwFwClient()
    : connClass(0), timeout(-1), errCode(0), noVmRedirect(false), connMethod(0)
{
    kwfw_log_mask = KwFwUtils::getDebugFlag() ? 0x7fffffff : 0;
    const char* focusClient = KWPI_Focus::getFocusClientName(false);
    if (focusClient != nullptr && *focusClient != '\0') {
        clientName = focusClient;
        return;
    }
    if (!FocusSet())
        return;
    KWPlatformInfo platform;
    if ((KWPI_Base().getPlatformType() & 1) != 0) {
        char name[256] = "";
        // The name is kept only when the lookup returns 1.
        if (platform.findVarIzuzodClientName(name, sizeof name) == 1)
            clientName = name;
        return;
    }
    const char* physical = platform.getPhysicalMachine();
    if (physical != nullptr)
        clientName = physical;
}

// Wraps _connect. A KwFwError is logged, stored in errCode and errText, and the socket closed, so
// the caller sees descriptor -1. Other exceptions propagate.
CJySocket KwFwClient::connect(const char* mangledHost, int port4, int port6, int receiveSize, int sendSize,
                              SetupCallback setup, void* setupUser, bool bypass)
{
    CJySocket socket;
    try {
        _connect(socket, mangledHost, port4, port6, nullptr, nullptr, receiveSize, sendSize, setup, setupUser, bypass);
    } catch (const KwFwError& error) {
        kwfw_log_msg(0, 0, 1, "", "%s(): %s", kConnect, error.text.c_str());
        errCode = error.code;
        errText = error.text;
        socket.Close();
    }
    return socket;
}

// Returns the error as well as storing it, and an empty KwFwError on success. The socket here
// stays empty, since the result reaches the callback.
KwFwError KwFwClient::asyncConnect(const char* mangledHost, int port4, int port6, AsyncCallback callback,
                                   void* userData, bool bypass)
{
    try {
        // Without a callback the routing would connect synchronously and nobody would get the
        // socket.
        if (callback == nullptr)
            throw KwFwError(-1, "Unable to connect: Must supply a completion callback.");
        CJySocket socket;
        _connect(socket, mangledHost, port4, port6, callback, userData, -1, -1, nullptr, nullptr, bypass);
    } catch (const KwFwError& error) {
        kwfw_log_msg(0, 0, 1, "", "%s(): %s", "KwFwClient::asyncConnect", error.text.c_str());
        errCode = error.code;
        errText = error.text;
        return error;
    }
    return KwFwError();
}

// Chooses the route for one connection, in this order: validate the input; a direct connect to a
// locally configured VM; the caller's bypass; a direct connect when the route's ports are open; a
// direct try first; and otherwise a connect through the daemon with a CLNT_CONNECT request. The
// synchronous path fills socket; the asynchronous one hands the same decision to async.
void KwFwClient::_connect(CJySocket& socket, const char* mangledHost, int port4, int port6, AsyncCallback callback,
                          void* userData, int receiveSize, int sendSize, SetupCallback setup, void* setupUser,
                          bool bypass)
{
    // A port of 0 is treated as unset, like -1.
    if (port4 == 0)
        port4 = -1;
    if (port6 == 0)
        port6 = -1;

    ApplyStandaloneEnvironment();
    const int clientPort4 = standalone_mode ? standalone_port4 : getClientPort4();
    const int clientPort6 = standalone_mode ? standalone_port6 : getClientPort6();
    // Read here as the daemon's host, defaulting to localhost, and again below as the local
    // interface, where empty is kept.
    std::string daemonHost = RegText("~", "sBindToInterface", 128);
    if (daemonHost.empty())
        daemonHost = "localhost";

    if (mangledHost == nullptr || *mangledHost == '\0')
        throw KwFwError(-1, "Unable to connect: Must supply a valid mangled hostname.");
    std::string host;
    std::string destination;
    int kwdPort = 0;
    int ignoredPort = 0;
    DemangleHostName(mangledHost, host, destination, kwdPort, ignoredPort);
    // With no management server name configured, an empty destination is accepted.
    if (destination.empty()) {
        // A name too long for the buffer is still a configured management server.
        char serverName[128] = "";
        if (kwfw_get_reg_value("~NexServe", "sNSCLIENTNAME", serverName, sizeof serverName) >= 0)
            throw KwFwError(-1, "Unable to connect: Must supply a valid remote cname.");
    }
    if (host.empty())
        throw KwFwError(-1, "Unable to connect: destination mangled name doesn't contain hostname.");
    // At least one of the two ports must be positive.
    if (port4 <= 0 && port6 <= 0)
        throw KwFwError(-1, "Unable to connect: Must provide a valid remote port number.");
    if (kwdPort <= 0)
        kwfw_log_msg(0, 0, 1, "", "%s(): Destination mangled name is missing a valid kwd port number.", kConnect);

    kwfw_log_msg(0, 0, 0, "", "%s(): Connecting to %s, %s(%d):%d/%d", kConnect,
                 destination.empty() ? "NULL" : destination.c_str(), host.c_str(), kwdPort, port4, port6);
    // Example: timeout -1 gives 86400 s; timeout 30 gives a deadline 30 s from now. Every
    // synchronous step of the daemon conversation shares this deadline.
    const int seconds = timeout < 0 ? kDefaultTimeout : timeout;
    const int64_t deadline = Now() + seconds;
    kwfw_log_msg(0, 0, 0, "", "%s(): Timeout in %d secs", kConnect, seconds);

    const bool asynchronous = callback != nullptr;
    if (asynchronous) {
        // Checked again under the hold, so two callers cannot both create the async object.
        if (async == nullptr) {
            KwMonitorHold hold(&kwfw_cfg_use_cnt());
            if (async == nullptr)
                async = new KwFwAsync(daemonHost, clientPort4, clientPort6);
        }
        // Updated on every asynchronous call, since the standalone environment can change the
        // ports.
        async->setFwClientPorts(clientPort4, clientPort6);
    }

    const std::string localIface = RegText("~", "sBindToInterface", 128);
    // The default pair: the local interface, which may be empty, toward the demangled host.
    std::vector<KwFwUtils::DIP> pairs{KwFwUtils::DIP{localIface, host}};
    KwFwAsync::ConnectOpts options;
    options.clientName = clientName;
    options.callback = callback;
    options.userData = userData;
    options.timeout = seconds;
    options.directTimeout = kShortDirectTry;
    options.connClass = connClass;

    // Connects over pairs with the given ports, directly, by the caller's deadline.
    const auto connectDirect = [&](int directPort4, int directPort6) {
        if (asynchronous)
            async->connectDirectly(pairs, directPort4, directPort6, options);
        else
            _connectDirectly(socket, mangledHost, pairs, directPort4, directPort6, deadline, receiveSize, sendSize,
                             setup, setupUser, connClass);
    };

    // This check runs before the configuration check and without the use reference.
    if (!destination.empty() && FocusSet()) {
        KWPlatformInfo platform;
        if (LocallyConfigured(platform, destination)) {
            kwfw_log_msg(0, 0, 0, "", "%s(): %s is a locally configured VM. Use direct system connect", kConnect,
                         destination.c_str());
            std::string target = host;
            if (!noVmRedirect) {
                const char* physical = platform.getPhysicalMachine();
                const bool physicalMachine = physical != nullptr && *physical != '\0' &&
                                             strcasecmp(physical, destination.c_str()) == 0;
                // Redirects when the destination names the physical machine or the host is local.
                // noVmRedirect keeps the original host.
                if (physicalMachine || KwFwUtils::isLocal(host.c_str())) {
                    target = localIface.empty() ? "localhost" : localIface;
                    kwfw_log_msg(0, 0, 0, "", "%s(): Redirecting to \"%s\"", kConnect, target.c_str());
                }
            }
            pairs = {KwFwUtils::DIP{"", target}};
            // connMethod records the path taken: 1 direct, 2 direct first, 4 daemon, 5 proxy.
            connMethod = 1;
            connectDirect(port4, port6);
            return;
        }
    }

    // The configuration is checked before the reference is taken. The reference then keeps it
    // counted while cfg is read below.
    checkCfg(deadline);
    UseReference reference;

    const bool haveRoutes = cfg != nullptr && !destination.empty() && !kwlist_empty(&cfg->routes);
    KwFwRouteMatch match;
    if (haveRoutes) {
        // The pairs of the last matching route replace the default pair.
        match = kwfw_match_routes(*cfg, destination.c_str(), clientName.c_str());
        if (match.last != nullptr)
            pairs = kwfw_route_pairs(*match.last, localIface, host, pairs);
    }
    const bool nonDip = haveRoutes && match.nonDip;
    const bool bypassable = haveRoutes && match.bypassable;
    const bool fallbackOnly = haveRoutes && match.allFallback && match.nonDip;

    // Classes 2 and 3 are the bulk classes; kwfw_connect sets 2 whenever a class flag is passed.
    const bool bulk = connClass == 2 || connClass == 3;
    if (bulk && localIface.empty() && !clientName.empty()) {
        const std::string implicit = ImplicitLocalAddress(clientName);
        if (!implicit.empty())
            pairs = {KwFwUtils::DIP{implicit, host}};
    }

    if (bypass) {
        kwfw_log_msg(0, 0, 0, "", "%s(): Caller wants to bypass KWFWD. Use direct system connect.", kConnect);
        // Released before connecting, since the direct connect does not read cfg.
        reference.release();
        connMethod = 1;
        connectDirect(port4, port6);
        return;
    }

    // The switches: only their first character counts.
    const std::string forceTunnel = RegText("~Firewall", "nCLNT_FORCE_TUNNEL", 8);
    const bool portCheck = bulk && haveRoutes;
    bool runPortCheck = false;
    bool tryFirst = false;
    enum { DECIDE, CHOOSE, TRY_DIRECT } next = DECIDE;
    int directTry = kShortDirectTry;
    // An empty value counts as forced tunneling; only a value starting with '0' turns it off. For
    // example, "" and "1" force tunneling, while "0" does not.
    if (forceTunnel.empty() || forceTunnel[0] != '0') {
        kwfw_log_msg(0, 0, 0, "", "%s(): Forced tunneling is enabled. Will tunnel this connection no matter what.",
                     kConnect);
        runPortCheck = portCheck;
        tryFirst = false;
        next = DECIDE;
    } else if (nonDip) {
        runPortCheck = portCheck;
        tryFirst = bypassable;
        next = CHOOSE;
    } else {
        const std::string autoTunnel = RegText("~Firewall", "nCLNT_AUTO_TUNNEL", 8);
        // Automatic tunneling is off only when the value starts with '0'; an empty value leaves it
        // on.
        if (!autoTunnel.empty() && autoTunnel[0] == '0') {
            kwfw_log_msg(0, 0, 0, "",
                         "%s(): Host is not firewalled according to FW config files. Use direct system connect.",
                         kConnect);
            reference.release();
            connMethod = 1;
            connectDirect(port4, port6);
            return;
        }
        kwfw_log_msg(0, 0, 0, "", "%s(): Though %s is not firewalled, automatic tunneling is enabled.", kConnect,
                     destination.c_str());
        // The length of the direct try is derived from the whole time-out by
        // kwfw_direct_try_seconds.
        directTry = kwfw_direct_try_seconds(seconds);
        runPortCheck = portCheck;
        tryFirst = true;
        next = TRY_DIRECT;
    }
    options.directTimeout = directTry;

    // When the bulk port check finds the ports open on the route, the connection goes direct on
    // the remapped ports and ends here.
    if (runPortCheck) {
        const kwfw_route* route = kwfw_port_route(*cfg, destination.c_str(), clientName.c_str());
        if (route != nullptr && kwfw_ports_open(*route, port4, port6)) {
            kwfw_log_msg(0, 0, 0, "", "%s(): ports %d/%d are open on destination", kConnect, port4, port6);
            int directPort4 = port4;
            int directPort6 = port6;
            kwfw_remap_ports(*route, &directPort4, &directPort6, kConnect);
            kwfw_log_msg(0, 0, 0, "", "%s(): Opening direct socket connection to %s:%d/%d", kConnect, host.c_str(),
                         directPort4, directPort6);
            reference.release();
            connMethod = 1;
            connectDirect(directPort4, directPort6);
            return;
        }
        // A failed port check sends even the forced case to CHOOSE. Since tryFirst is false there,
        // it still ends at DECIDE.
        next = CHOOSE;
    }
    // Traces: non-DIP and bypassable goes CHOOSE, then TRY_DIRECT. Forced goes to DECIDE, and
    // becomes TRY_DIRECT only when every match is a fallback.
    if (next == CHOOSE)
        next = tryFirst ? TRY_DIRECT : DECIDE;
    if (next == DECIDE && fallbackOnly)
        next = TRY_DIRECT;

    // The direct try gets its own deadline of Now() + directTry. Only a synchronous failure falls
    // through to the daemon below.
    if (next == TRY_DIRECT) {
        kwfw_log_msg(0, 0, 0, "", "%s(): Try direct system connect first...", kConnect);
        connMethod = 2;
        bool connected = true;
        // In the asynchronous case connected stays true, so the function returns after handing the
        // attempt to async.
        if (asynchronous) {
            async->connectViaBypass(mangledHost, pairs, port4, port6, options);
        } else {
            try {
                _connectDirectly(socket, mangledHost, pairs, port4, port6, Now() + directTry, receiveSize, sendSize,
                                 setup, setupUser, connClass);
            } catch (const KwFwError& error) {
                // The failure is only logged. The socket is closed so the daemon path below starts
                // from an empty socket.
                kwfw_log_msg(0, 0, 1, "", "%s(): %s", kConnect, error.text.c_str());
                socket.Close();
                connected = false;
            }
        }
        if (connected) {
            ConfirmConfiguration(destination, cfg_time);
            return;
        }
    }

    if (asynchronous) {
        kwfw_log_msg(0, 0, 0, "", "%s(): Forwarding connection to %s:%d/%d via KWFWD", kConnect, host.c_str(), port4,
                     port6);
        async->connectViaKWFWD(mangledHost, port4, port6, options);
        return;
    }

    kwfw_log_msg(0, 0, 0, "", "%s(): Trying %s:%d/%d to proxy connection to %s:%d/%d.", kConnect,
                 daemonHost.c_str(), clientPort4, clientPort6, host.c_str(), port4, port6);
    // Released before the daemon conversation; the confirmation below uses the configuration time
    // from the reply, not cfg.
    reference.release();
    // The daemon is reached on the client ports with an empty interface, under the caller's
    // deadline.
    KwFwUtils::connect(socket, {KwFwUtils::DIP{"", daemonHost}}, clientPort4, clientPort6, deadline, receiveSize,
                       sendSize, setup, setupUser);
    const int fd = socket.GetDescriptor();
    // The greeting must come before authentication, and both before any request. All three steps
    // share the deadline.
    KwFwUtils::shakeHands(fd, deadline);
    KwFwUtils::authenticate(fd, deadline);
    // The daemon's end of the conversation is of no use once the caller closes: drop it at once.
    linger noLinger{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);

    KwBuffer frame(kFrameBuffer);
    // The buffer kwfw_generate_uuid writes the UUID text into. The command only points at it, so
    // it must outlive the send below.
    char uuid[39];
    kwfw_generate_uuid(uuid);
    kwfw_log_msg(0, 0, 0, "", "%s(): Generated UUID %s", kConnect, uuid);
    KwFwCommand assign{};
    assign.code = KWFW_CMD_CLNT_ASSIGN_UUID;
    assign.clnt_assign_uuid.uuid = uuid;
    KwFwUtils::sendCommand(fd, assign, frame);

    KwFwCommand request{};
    request.code = KWFW_CMD_CLNT_CONNECT;
    request.clnt_connect.cname = destination.c_str();
    request.clnt_connect.loc_cname = clientName.c_str();
    request.clnt_connect.hname = host.c_str();
    request.clnt_connect.kwd_port = kwdPort;
    request.clnt_connect.port4 = port4;
    request.clnt_connect.port6 = port6;
    // The two tunnel classes are derived from connClass.
    kwfw_tunnel_classes(connClass, &request.clnt_connect.class_a, &request.clnt_connect.class_b);
    KwFwUtils::sendCommand(fd, request, frame);

    KwBuffer list(0);
    const KwFwCommand reply = KwFwUtils::recvCommand(fd, deadline, frame, list);
    // The daemon's failure becomes an error with its code and text, and an empty text when none
    // was sent.
    if (reply.code == KWFW_CMD_CLNT_FAILED)
        throw KwFwError(reply.clnt_failed.errtext != nullptr ? reply.clnt_failed.errtext : "",
                        static_cast<KWFW_ERRNO>(reply.clnt_failed.err));
    // Any reply other than success or failure is an error.
    if (reply.code != KWFW_CMD_CLNT_SUCCESS)
        throw KwFwError(-1, "Did not get expected CLNT_FAILED or CLNT_SUCCESS commands from daemon.");
    const std::string proxy = reply.clnt_success.proxy_cname != nullptr ? reply.clnt_success.proxy_cname : "";
    log_debug_msg(connClass == 2, "%s(): Connected to %s:%d/%d via %s%s.", kConnect, host.c_str(), port4, port6,
                  proxy.empty() ? "network daemon" : "proxy ", proxy.c_str());
    // 4 when the daemon itself connected, 5 when a proxy named in the reply did.
    connMethod = proxy.empty() ? 4 : 5;
    proxyName = proxy;
    // Confirms with the daemon's configuration time from the reply, not cfg_time.
    ConfirmConfiguration(destination, reply.clnt_success.cfg_time);
}

// A C entry point: returns the connected descriptor or -1, and fills error when one is given.
// KwGuardEntry is given failed for its failure path, which stores a description and returns -1.
int kwfw_connect(const void* classFlag, const char* localClientName, const char* mangledHost, int port4, int port6,
                 int timeout, int bypass, kwfw_error_rec* error)
{
    const auto failed = [error](const char* description) {
        if (error != nullptr)
            *error = kwfw_entry_error(description);
        return -1;
    };
    return KwGuardEntry("kwfw_connect", failed, [&]() -> int {
        KwFwClient client;
        if (localClientName != nullptr && *localClientName != '\0')
            client.clientName = localClientName;
        // Only tested for null: any non-null flag selects class 2, the bulk class.
        client.connClass = classFlag != nullptr ? 2 : 1;
        client.timeout = timeout;
        const CJySocket socket = client.connect(mangledHost, port4, port6, -1, -1, nullptr, nullptr, bypass != 0);
        const int descriptor = socket.GetDescriptor();
        if (error != nullptr) {
            error->code = descriptor >= 0 ? 0 : client.errCode;
            // On failure the text is a strdup copy that the caller must free; on success it is
            // null.
            error->text = descriptor >= 0 ? nullptr : strdup(client.errText.c_str());
        }
        return descriptor >= 0 ? descriptor : -1;
    }, KwFwEntryLog());
}

// Listening sockets: binding them where the firewall configuration lets traffic in, and
// publishing every listening port of the process for the tunnel daemon.
#include "firewall/KwFwListen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/KwSync.h"
#include "base/KWPI_Focus.h"
#include "events/EvEvent.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwErrno.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwSvcPorts.h"
#include "firewall/KwFwUtils.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"
#include "net/JYLNK.h"
#include "net/JySocket.h"

// Stays false until kwfw_install_listen_hooks has made the map and lock, so listenCB and closeCB
// return at once before that.
std::atomic<bool> KwFwStaticInit::armed(false);
// -1 means "nNO_SVCPORTS_CHECKS" has not been read yet; listenCB fills in 0 or 1 on its first call
// and keeps it. closeCB never reads the setting, so before that first call it sees -1 and goes on.
std::atomic<int> KwFwStaticInit::noSvcPortsChecks(-1);

namespace {

// Function names put in front of the log lines and kept with the client's last error.
const char kBind[] = "KwFwClient::bind";
const char kGetListenSock[] = "KwFwClient::getListenSock";
// Events of the firewall catalogue: all open ports are taken (we wait), and still taken at the
// bind time-out (we give up).
const int kAllPortsInUseWaiting = 0x2e000001;
const int kAllPortsInUseGaveUp = 0x2e000002;
// Argument type of a NUL-terminated text.
const int kStringArgument = 11;
// The tunnel error number of "address in use".
const int kAddressInUse = 53;

// The descriptor that listens on each port, and the lock over it and the registry updates the
// hooks make; both made by the load-time set-up and kept for the life of the process.
std::unordered_map<int, int>* listen_port_map = nullptr;
// Both stay null until kwfw_install_listen_hooks runs; the hooks and
// kwfw_reset_listen_state_for_test dereference them, so that call must come first.
KwCriticalSectionH* listen_port_csec = nullptr;

// Wall-clock seconds, used only for the bind deadline, so a deadline has whole-second resolution.
int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

const char* BindTypeName(KwFwClient::BIND_TYPE type)
{
    switch (type) {
    case KwFwClient::BIND_CONTROL: return "BIND_CONTROL";
    case KwFwClient::BIND_DATA: return "BIND_DATA";
    case KwFwClient::BIND_FORCE_OPEN: return "BIND_FORCE_OPEN";
    }
    // Any value outside the three enumerators is logged under this name.
    return "UNKNOWN";
}

std::string AddressText(const CJyIPAddr& address)
{
    CJyString text;
    address.GetAddressString(text);
    return text.c_str();
}

// A value of the instance's root key read into size bytes; empty when unreadable or too long.
std::string RootValue(const char* name, int size)
{
    // The buffer is zero-filled. A value too long for size makes kwfw_get_reg_value return the
    // needed size rather than 0, so it reads as empty.
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    if (kwfw_get_reg_value("~", name, buffer.data(), size) != 0)
        return std::string();
    return buffer.data();
}

// The wildcard address gives way to the instance's bind interface, with the caller's port.
void OverrideBindInterface(CJyIPAddr& addr)
{
    CJyIPAddr wildcard;
    wildcard.SetAddressFamily(addr.GetAddressFamily());
    // Only an address equal to a default address of the same family is replaced; a specific
    // address the caller asked for is kept.
    if (!(addr == wildcard))
        return;
    std::string name = RootValue("sBindToInterface", 128);
    // An unset or unreadable "nBindToLoopback" gives an empty string whose first character is NUL,
    // so loopback is used only when the value starts with '1' and no interface name is set.
    if (name.empty() && RootValue("nBindToLoopback", 8).c_str()[0] == '1')
        name = "localhost";
    if (name.empty())
        return;
    CJyIPAddr resolved;
    const CJyError failed = CJyIPAddr::GetByName(name.c_str(), resolved, addr.GetAddressFamily());
    // The throw reaches KwFwClient::bind's handler, which turns it into a false return with
    // errCode and errText set.
    if (failed.IsError())
        throw KwFwError(-1, "Failed to translate " + name + " to an IP address: " + failed.AsString());
    kwfw_log_msg(0, 0, 0, "", "%s(): Overriding bind interface with %s", kBind, AddressText(resolved).c_str());
    // The resolved address replaces addr as a whole, so the caller's port is copied onto it first.
    resolved.SetPortNumber(addr.GetPortNumber());
    addr = resolved;
}

void BindAnyPort(CJySocket& sock, CJyIPAddr& addr)
{
    // Port 0 lets the system choose any free ephemeral port.
    addr.SetPortNumber(0);
    const CJyError bound = sock.Bind(addr);
    if (bound.IsError())
        throw KwFwError("Failed to bind socket", bound);
}

// One event with the physical host name as its argument.
void RaiseAllPortsInUse(bool gaveUp)
{
    const std::string host = KwFwUtils::getPhysHostName();
    EvEvent event;
    event.addArgument(host.c_str(), kStringArgument);
    if (gaveUp)
        event.CriticalEvent(kAllPortsInUseGaveUp, 0, 0);
    else
        event.MajorEvent(kAllPortsInUseWaiting, 0, 0);
}

// Searches the open port ranges for an ephemeral port as type asks. The caller holds a use
// reference on config.
void BindOpenPort(CJySocket& sock, CJyIPAddr& addr, KwFwClient::BIND_TYPE type, int64_t deadline,
                  const kwfw_config& config)
{
    kwfw_log_msg(0, 0, 0, "", "%s(): Searching for the first available port...", kBind);
    bool waited = false;
    for (;;) {
        if (KwFwUtils::bindToFreePort(sock, addr, &config.data_ports))
            return;
        // Only BIND_FORCE_OPEN, or the open-ports-only setting, makes a full pass over the open
        // ranges lead to waiting. Every other type settles for any port after a single failed
        // pass.
        if (type != KwFwClient::BIND_FORCE_OPEN && !KwFwUtils::getBindOpenPortsOnly()) {
            BindAnyPort(sock, addr);
            return;
        }
        // The deadline is checked only after a failed pass, so at least one pass always runs. With
        // a 10 s time-out, passes repeat about every 2 s until the tenth second has passed.
        if (Now() >= deadline)
            break;
        // The "waiting" event is raised once per call, before the first sleep; the "gave up" event
        // is raised once, after the loop.
        if (!waited)
            RaiseAllPortsInUse(false);
        waited = true;
        kwfw_log_msg(0, 0, 0, "", "%s(): Failed to bind socket %d: all ports are in use. Sleeping...", kBind,
                     sock.GetDescriptor());
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    RaiseAllPortsInUse(true);
    kwfw_log_msg(0, 0, 1, "", "%s(): Failed to bind socket %d: all ports are in use. No more retries.", kBind,
                 sock.GetDescriptor());
    throw KwFwError(std::string("Failed to bind socket: ") + kwfw_strerror(kAddressInUse),
                    static_cast<KWFW_ERRNO>(kAddressInUse));
}

// Logs a caught failure under function and keeps it as the client's last error.
void KeepFailure(KwFwClient& client, const char* function, const KwFwError& error)
{
    kwfw_log_msg(0, 0, 1, "", "%s(): %s", function, error.text.c_str());
    client.errCode = error.code;
    client.errText = error.text;
}

bool FocusSet()
{
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr && *focus != '\0';
}

} // namespace

bool KwFwClient::bind(CJySocket& sock, CJyIPAddr& addr, BIND_TYPE type, bool reuse)
{
    try {
        kwfw_log_msg(0, 0, 0, "", "%s(): Binding socket to %s:%d, type=%s", kBind, AddressText(addr).c_str(),
                     addr.GetPortNumber(), BindTypeName(type));
        // Taken before checkCfg, so waiting for the configuration and the port search share one
        // time budget.
        const int64_t deadline = Now() + KwFwUtils::getBindTimeout();
        if (addr.GetAddressFamily() == CJyIPAddr::IP_FAMILY_ANY) {
            const int port = addr.GetPortNumber();
            // The port is saved and set again around the family change.
            addr.SetAddressFamily(static_cast<CJyIPAddr::IP_FAMILY>(JYLNK_GetFamilyPreference()));
            addr.SetPortNumber(port);
        }
        OverrideBindInterface(addr);
        // A socket the caller already made is used as it is; getListenSock relies on this for its
        // dual-stack socket.
        if (sock.GetDescriptor() == -1) {
            const CJyError created = sock.Socket(addr);
            if (created.IsError())
                throw KwFwError("Failed to create socket", created);
        }
        // SO_REUSEADDR is set only for a fixed port; a port chosen by the system is fresh anyway.
        if (reuse && addr.GetPortNumber() != 0) {
            int on = 1;
            const CJyError set = sock.SetSockOpt(SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof on);
            if (set.IsError())
                throw KwFwError("Couldn't set SO_REUSEADDR option on socket", set);
        }
        checkCfg(deadline);
        // Holds a use reference on the configuration until bind returns, which BindOpenPort
        // requires while it reads cfg->data_ports.
        KwSafeFlagsInc reference(kwfw_cfg_use_cnt());
        if (addr.GetPortNumber() != 0) {
            kwfw_log_msg(0, 0, 0, "", "%s(): Binding to the requested port %d", kBind, addr.GetPortNumber());
            const CJyError bound = sock.Bind(addr);
            if (bound.IsError())
                throw KwFwError("Failed to bind socket", bound);
        } else if (cfg != nullptr && !kwlist_empty(&cfg->data_ports) &&
                   (type != BIND_CONTROL || getBindOpenPortsOnly())) {
            BindOpenPort(sock, addr, type, deadline, *cfg);
        } else {
            kwfw_log_msg(0, 0, 0, "", "%s(): Binding to the first available port.", kBind);
            BindAnyPort(sock, addr);
        }
        // Reading the local address back gives the caller the port actually chosen when it asked
        // for 0.
        const CJyError read = sock.GetLocalAddress(addr);
        if (read.IsError())
            throw KwFwError("Failed get local socket address", read);
        kwfw_log_msg(0, 0, 0, "", "%s(): Successfully bound %s socket %d to %s:%d", kBind,
                     addr.GetAddressFamily() == CJyIPAddr::IP_FAMILY_IPV4 ? "IPv4" : "IPv6", sock.GetDescriptor(),
                     AddressText(addr).c_str(), addr.GetPortNumber());
        return true;
    } catch (const KwFwError& error) {
        KeepFailure(*this, kBind, error);
    } catch (const KwException& exception) {
        KeepFailure(*this, kBind, KwFwError(exception));
    }
    // Reached only after a caught failure; the socket is closed here even when the caller created
    // it.
    sock.Close();
    return false;
}

CJySocket KwFwClient::getListenSock(CJyIPAddr::IP_FAMILY family, BIND_TYPE type, int port, bool reuse)
{
    CJySocket sock;
    try {
        // The preference may itself be IP_FAMILY_ANY, which selects the dual-stack attempt below.
        if (family == CJyIPAddr::IP_FAMILY_ANY)
            family = static_cast<CJyIPAddr::IP_FAMILY>(JYLNK_GetFamilyPreference());
        CJyIPAddr addr;
        bool bound = false;
        bool dualStack = false;
        if (family == CJyIPAddr::IP_FAMILY_ANY) {
            addr.SetAddressFamily(CJyIPAddr::IP_FAMILY_IPV6);
            addr.SetPortNumber(port);
            // With IPV6_V6ONLY off, the IPv6 socket also accepts IPv4 peers; a failure to clear
            // the option is ignored. When no IPv6 socket can be made, plain IPv4 is used instead.
            if (!sock.Socket(addr).IsError()) {
                int off = 0;
                sock.SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&off), sizeof off);
                bound = bind(sock, addr, type, reuse);
                dualStack = true;
            } else {
                family = CJyIPAddr::IP_FAMILY_IPV4;
            }
        }
        if (!dualStack) {
            addr.SetAddressFamily(family);
            addr.SetPortNumber(port);
            bound = bind(sock, addr, type, reuse);
        }
        // bind has already logged, kept the error and closed the socket.
        if (!bound) {
            sock.Close();
            return sock;
        }
        // Queue length of 64 pending connections.
        const CJyError listening = sock.Listen(64);
        if (listening.IsError())
            throw KwFwError("Failed to set up listening queue", listening);
        return sock;
    } catch (const KwFwError& error) {
        KeepFailure(*this, kGetListenSock, error);
    } catch (const KwException& exception) {
        KeepFailure(*this, kGetListenSock, KwFwError(exception));
    }
    sock.Close();
    return sock;
}

int kwfw_get_listen_sock(int family, int dataPort, int port, kwfw_error_rec* error)
{
    // Supplies the -1 result and the error record for a failure that KwGuardEntry reports through
    // it.
    const auto failed = [error](const char* description) {
        if (error != nullptr)
            *error = kwfw_entry_error(description);
        return -1;
    };
    return KwGuardEntry("kwfw_get_listen_sock", failed, [&]() -> int {
        KwFwClient client;
        // A nonzero dataPort asks for a data socket; reuse is always off through this entry point.
        const CJySocket sock = client.getListenSock(static_cast<CJyIPAddr::IP_FAMILY>(family),
                                                    dataPort != 0 ? KwFwClient::BIND_DATA : KwFwClient::BIND_CONTROL,
                                                    port, false);
        const int descriptor = sock.GetDescriptor();
        if (error != nullptr) {
            error->code = descriptor >= 0 ? 0 : client.errCode;
            // The text is a strdup copy that the caller must free; it is null on success.
            error->text = descriptor >= 0 ? nullptr : strdup(client.errText.c_str());
        }
        return descriptor >= 0 ? descriptor : -1;
    }, KwFwEntryLog());
}

void listenCB(int fd)
{
    if (!KwFwStaticInit::armed)
        return;
    // The list belongs to the focused instance: a process without one has nowhere to publish
    // its ports, and every attempt would only fail and log an error.
    if (!FocusSet())
        return;
    int noChecks = KwFwStaticInit::noSvcPortsChecks;
    if (noChecks == -1) {
        // The setting is read once per process, on the first armed call with a focus, and kept for
        // later calls.
        noChecks = KwFwUtils::getNoSvcPortsChecks() ? 1 : 0;
        KwFwStaticInit::noSvcPortsChecks = noChecks;
    }
    if (noChecks == 1)
        return;
    JYLNK_SockAddr bound;
    memset(&bound, 0, sizeof bound);
    // A socket whose address cannot be read is left unregistered, so its close later finds nothing
    // to remove.
    if (JYLNK_getsockname(fd, &bound) != 0) {
        kwfw_log_msg(0, 0, 1, "", "Couldn't get listening socket bind address");
        return;
    }
    // Only TCP/IP sockets have a port to publish. A UNIX-domain listener would register port 0,
    // and its close would then remove every port of the process ("0" means any port there).
    if (bound.sa.sa_family != AF_INET && bound.sa.sa_family != AF_INET6)
        return;
    const int port = JYLNK_getport(&bound);
    kwfw_log_msg(0, 0, 0, "", "Registering listening port %d", port);
    // The lock covers both the map and the registry update, so a concurrent closeCB cannot remove
    // a port half registered.
    KwCriticalSectionHold hold(listen_port_csec);
    (*listen_port_map)[port] = fd;
    kwfw_svcports_add(port, static_cast<int64_t>(getpid()));
}

void closeCB(int fd)
{
    if (!KwFwStaticInit::armed || KwFwStaticInit::noSvcPortsChecks == 1)
        return;
    KwCriticalSectionHold hold(listen_port_csec);
    // The map is keyed by port, so the descriptor is searched for. A descriptor that never
    // registered, such as a UNIX-domain listener or a plain socket, finds nothing and changes
    // nothing.
    for (auto entry = listen_port_map->begin(); entry != listen_port_map->end(); ++entry) {
        if (entry->second != fd)
            continue;
        kwfw_log_msg(0, 0, 0, "", "Unregistering listening port %d", entry->first);
        kwfw_svcports_del(entry->first, static_cast<int64_t>(getpid()));
        listen_port_map->erase(entry);
        return;
    }
}

void kwfw_install_listen_hooks()
{
    // The map and lock are made only once; a repeated call only registers the hooks again.
    if (listen_port_map == nullptr) {
        listen_port_map = new std::unordered_map<int, int>();
        listen_port_csec = new KwCriticalSectionH();
    }
    JYLNK_setlistencb(listenCB);
    JYLNK_setclosecb(closeCB);
    // Armed only after the hooks are in place and the map and lock exist, so a hook never reaches
    // the null pointers.
    KwFwStaticInit::armed = true;
}

void kwfw_reset_listen_state_for_test()
{
    // Needs kwfw_install_listen_hooks to have run, since the lock and map are dereferenced without
    // a check.
    KwCriticalSectionHold hold(listen_port_csec);
    listen_port_map->clear();
    KwFwStaticInit::noSvcPortsChecks = -1;
}

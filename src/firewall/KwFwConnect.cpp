// Connection attempts over address pairs within a deadline, the direct connection to a peer
// (with the management server's known interfaces), free-port binding, the local-host tests and
// socket buffer sizes.
#include "firewall/KwFwConnect.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>

#include "config/KWPI_Base.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwErrno.h"
#include "firewall/KwFwFilter.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"
#include "net/JyIPAddr.h"
#include "net/JyPollOne.h"
#include "net/JySocket.h"

namespace {

// The shortest time one pair of an attempt gets, however close the deadline is.
const int64_t kMinimumPairSeconds = 3;

int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

// Formats printf-style into a 1024-byte stack buffer; vsnprintf cuts longer text at 1023 bytes and
// still terminates it. The attribute lets the compiler check each call's arguments against its
// format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// The numeric text of address, or fallback when it has none.
std::string AddressText(const CJyIPAddr& address, const std::string& fallback)
{
    CJyString text;
    // An empty numeric form counts as none, so the message shows the name the caller gave instead
    // of a blank.
    if (address.GetAddressString(text).IsError() || text.c_str()[0] == '\0')
        return fallback;
    return std::string(text.c_str());
}

// "<address>:<port>", the name of an attempt in every message about it.
std::string Label(const CJyIPAddr& address, const std::string& host)
{
    return AddressText(address, host) + ":" + std::to_string(address.GetPortNumber());
}

// A failure carrying a system errno in the firewall numbering: the code goes through the
// numbering and back, the text is the firewall library's.
KwFwError SystemFailure(const std::string& prefix, int systemErrno)
{
    // The errno goes into the firewall numbering once, and that number serves as both the error
    // code and the key for its text, so the two always agree.
    const int number = system2kwfw(systemErrno);
    return KwFwError(prefix + kwfw_strerror(number), static_cast<KWFW_ERRNO>(number));
}

// Switches the descriptor's blocking mode; the system errno on failure, else 0.
int SetNonBlocking(int descriptor, bool on)
{
    // FIONBIO takes an int flag: nonzero turns non-blocking mode on, zero turns it off.
    int value = on ? 1 : 0;
    return ioctl(descriptor, FIONBIO, &value) == 0 ? 0 : errno;
}

// Waits until the connect under way on socket completes, at most budget seconds from now.
void WaitConnected(const CJySocket& socket, const std::string& label, int64_t budget)
{
    const int descriptor = socket.GetDescriptor();
    // The budget is counted from this call, not from when the connect was started, so resolving
    // and binding time is not charged to it.
    const int64_t start = Now();
    for (;;) {
        const int64_t now = Now();
        // The check comes before each poll, so a retry after EINTR never polls with a zero or
        // negative wait.
        if (now >= start + budget)
            throw KwFwError("Connect to " + label + " timed-out.", static_cast<KWFW_ERRNO>(system2kwfw(ETIMEDOUT)));
        int found = 0;
        // A non-blocking connect reports that it has finished, whether it worked or not, by
        // becoming writable. The wait is the time left in milliseconds. Example: start 100, budget
        // 5, now 102 gives (105 - 102) * 1000 = 3000 ms.
        const int ready = JyPollOne(descriptor, JY_POLL_WRITE | JY_POLL_EXCEPT, (start + budget - now) * 1000, &found);
        if (ready == 0)
            throw KwFwError("Connect to " + label + " timed-out.", static_cast<KWFW_ERRNO>(system2kwfw(ETIMEDOUT)));
        if (ready < 0) {
            const int failure = errno;
            // An interrupting signal only restarts the loop, which works out the time left again.
            if (failure == EINTR)
                continue;
            throw KwFwError(failure, "Connect to " + label + " failed: " + sysError());
        }
        int pending = 0;
        socklen_t length = sizeof pending;
        // Writability alone does not mean success. SO_ERROR holds the outcome of the connect
        // itself. If getsockopt fails too, its own errno is reported as the connect failure.
        if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            pending = errno;
        if (pending != 0)
            throw SystemFailure("Connect to " + label + " failed: ", pending);
        // An exceptional condition with no pending error still counts as a failure, with code -1.
        if ((found & JY_POLL_EXCEPT) != 0)
            throw KwFwError(-1, "Connect to " + label + " failed");
        return;
    }
}

// The instance-relative value into a buffer of size bytes; empty when it cannot be read.
std::string RegistryText(const char* key, const char* name, int size)
{
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    // Any nonzero return from the registry read gives an empty string, and callers treat empty as
    // "no value".
    if (kwfw_get_reg_value(key, name, buffer.data(), size) != 0)
        return std::string();
    return std::string(buffer.data());
}

// The given pairs with their local interfaces kept and host as every remote host.
std::vector<KwFwUtils::DIP> PairsTo(const std::vector<KwFwUtils::DIP>& pairs, const std::string& host)
{
    // The copy leaves the caller's pairs untouched. Each pair keeps its own local interface, and
    // only the remote side is redirected.
    std::vector<KwFwUtils::DIP> result = pairs;
    for (KwFwUtils::DIP& pair : result)
        pair.remoteHost = host;
    return result;
}

// Tries the management server's last good interface, then each other interface of its list, and
// remembers the one that answers. Throws the last failure when none does.
void ConnectToGroupOfNS(CJySocket& socket, const std::vector<KwFwUtils::DIP>& pairs, const std::string& cached,
                        const std::string& list, int port4, int port6, int64_t deadline, int receiveSize,
                        int sendSize, KwFwUtils::SetupCallback setup, void* user)
{
    static const char kFunction[] = "KwFwClient::connectToGroupOfNS";
    KwFwError last;
    // With no cached interface the list is tried straight away.
    if (!cached.empty()) {
        kwfw_log_msg(0, 0, 0, "", "%s(): Connecting to the last known good NS interface %s", kFunction,
                     cached.c_str());
        try {
            // Every attempt, cached or listed, is measured against the one overall deadline, and
            // KwFwUtils::connect shares it again among the pairs.
            KwFwUtils::connect(socket, PairsTo(pairs, cached), port4, port6, deadline, receiveSize, sendSize, setup,
                               user);
            kwfw_log_msg(0, 0, 0, "", "%s(): Successfully connected to interface [%s].", kFunction, cached.c_str());
            return;
        } catch (const KwFwError& error) {
            kwfw_log_msg(0, 0, 1, "", "%s(): Failed to connect to cached NS interface [%s]: %s", kFunction,
                         cached.c_str(), error.text.c_str());
            // Closing makes the next asyncConnect create a fresh socket, because it reuses a
            // descriptor only while one is open.
            socket.Close();
            last = error;
        }
    }
    // The list is split on commas and tried in order. Example: list "a,b,c" with cached "b" tries
    // b first, then a, then c.
    for (const std::string& iface : splitByCommas(list.c_str())) {
        // This keeps the cached interface from being tried twice. When the cached value is empty,
        // it also skips every empty name in the list.
        if (iface == cached)
            continue;
        kwfw_log_msg(0, 0, 0, "", "%s(): Trying custom NS interface %s", kFunction, iface.c_str());
        try {
            KwFwUtils::connect(socket, PairsTo(pairs, iface), port4, port6, deadline, receiveSize, sendSize, setup,
                               user);
        } catch (const KwFwError& error) {
            kwfw_log_msg(0, 0, 1, "", "%s(): %s", kFunction, error.text.c_str());
            last = error;
            socket.Close();
            continue;
        }
        kwfw_log_msg(0, 0, 0, "", "%s(): Successfully connected to NS interface [%s].", kFunction, iface.c_str());
        kwfw_log_msg(0, 0, 0, "", "%s(): Updating registry [%s] with value [%s].", kFunction, "sNSINTERFACECACHED",
                     iface.c_str());
        // Only an interface from the list is written back. A cached one that answers is left as it
        // is. A failed write is only logged, and the connection is kept.
        if (kwfw_set_reg_value("~NexServe", "sNSINTERFACECACHED", iface.c_str()) != 0)
            kwfw_log_msg(0, 0, 1, "", "%s(): Failed to update the registry [%s].", kFunction, "sNSINTERFACECACHED");
        return;
    }
    const std::string none = Format("Couldn't connect to any of the NS interfaces (%s).", list.c_str());
    kwfw_log_msg(0, 0, 1, "", "%s(): %s", kFunction, none.c_str());
    // A list of nothing but empty names gives no attempt and so no failure of its own; a value
    // of code 0 would read as success.
    if (last.code == 0 && last.text.empty())
        last = KwFwError(-1, none);
    throw last;
}

} // namespace

// Integer division gives each pair an equal share of the time left, floored at 3. Examples:
// deadline 100, now 70, 4 pairs gives 30 / 4 = 7; deadline 100, now 95, 3 pairs gives 1, raised to
// 3. A deadline already past also gives 3. Callers pass at least one pair, and KwFwUtils::connect
// refuses an empty list before calling.
int64_t kwfw_pair_budget(int64_t deadline, int64_t now, size_t pairs)
{
    const int64_t share = (deadline - now) / static_cast<int64_t>(pairs);
    return share < kMinimumPairSeconds ? kMinimumPairSeconds : share;
}

void KwFwUtils::connect(CJySocket& socket, const std::vector<DIP>& pairs, int port4, int port6, int64_t deadline,
                        int receiveSize, int sendSize, SetupCallback setup, void* user)
{
    // Without a pair the loop below would end with nothing tried and no failure to report.
    if (pairs.empty())
        throw KwFwError(-1, "Empty DIP list passed as input");
    // The share is fixed once, before any pair is tried. A pair that fails early does not hand its
    // unused time to the next one, and each pair waits at most this long from the start of its own
    // wait.
    const int64_t budget = kwfw_pair_budget(deadline, Now(), pairs.size());

    // Holds the latest failure, which is the one thrown when no pair connects.
    KwFwError last;
    bool connected = false;
    for (const DIP& pair : pairs) {
        try {
            CJyIPAddr address;
            asyncConnect(socket, pair.remoteHost, port4, port6, pair.localIface, receiveSize, sendSize, setup, user,
                         &address);
            WaitConnected(socket, Label(address, pair.remoteHost), budget);
            connected = true;
            break;
        } catch (const KwFwError& error) {
            last = error;
            // With a single pair the thrown error already carries the message, so failures are
            // logged only when there are several.
            if (pairs.size() > 1)
                kwfw_log_msg(0, 0, 1, "", "%s", error.text.c_str());
            // Closing drops the failed socket, so the next pair gets a new one of its own address
            // family.
            socket.Close();
        }
    }
    if (!connected)
        throw last;

    // asyncConnect leaves the socket non-blocking for the timed wait. It is switched back so
    // callers get an ordinary blocking socket.
    const int failure = SetNonBlocking(socket.GetDescriptor(), false);
    if (failure != 0) {
        // errno is set back to the ioctl's failure right before sysError, so the text describes
        // that failure and not a later call.
        errno = failure;
        const std::string text = sysError();
        throw KwFwError(failure, Format("Unable to switch socket %s back to blocking mode: %s",
                                        std::to_string(socket.GetDescriptor()).c_str(), text.c_str()));
    }
}

void KwFwUtils::asyncConnect(CJySocket& socket, const std::string& hostName, int port4, int port6,
                             const std::string& localIface, int receiveSize, int sendSize, SetupCallback setup,
                             void* user, CJyIPAddr* addressOut)
{
    std::string host = hostName;
    CJyIPAddr::IP_FAMILY family = CJyIPAddr::IP_FAMILY_ANY;
    const char* familyName = "any IP";
    // A port below 1 turns its family off: only port6 usable means IPv6 only, only port4 usable
    // means IPv4 only. "localhost" becomes the loopback address of the family allowed. With
    // neither usable there is nothing to try.
    if (port4 < 1 && port6 < 1)
        throw KwFwError(-1, Format("Can't connect to %s:%d/%d: Invalid port numbers", host.c_str(), port4, port6));
    if (port4 < 1) {
        family = CJyIPAddr::IP_FAMILY_IPV6;
        familyName = "IPv6";
        if (host == "localhost")
            host = "0:0:0:0:0:0:0:1";
    } else if (port6 < 1) {
        family = CJyIPAddr::IP_FAMILY_IPV4;
        familyName = "IPv4";
        if (host == "localhost")
            host = "127.0.0.1";
    } else if (host == "localhost") {
        // With both families allowed, "localhost" follows the link layer's family preference: the
        // IPv6 loopback for AF_INET6, otherwise 127.0.0.1.
        host = JYLNK_GetFamilyPreference() == AF_INET6 ? "0:0:0:0:0:0:0:1" : "127.0.0.1";
    }

    std::vector<CJyIPAddr> remotes;
    CJyError resolved = CJyIPAddr::GetAllByName(host.c_str(), remotes, family);
    const std::string unresolved = Format("Unable to resolve remote host %s to %s family", host.c_str(), familyName);
    if (resolved.IsError())
        throw KwFwError(unresolved, resolved);
    if (remotes.empty())
        throw KwFwError(-1, unresolved);
    // Without a local interface the first resolved address is used.
    CJyIPAddr remote = remotes.front();

    CJyIPAddr local;
    if (!localIface.empty()) {
        std::vector<CJyIPAddr> locals;
        resolved = CJyIPAddr::GetAllByName(localIface.c_str(), locals, family);
        const std::string noLocal =
            Format("Unable to resolve local interface name %s to %s family", localIface.c_str(), familyName);
        if (resolved.IsError())
            throw KwFwError(noLocal, resolved);
        if (locals.empty())
            throw KwFwError(-1, noLocal);
        // A remote address is accepted only together with a local address of the same family.
        // Otherwise binding to the local address before connecting could not work.
        bool matched = false;
        for (const CJyIPAddr& candidate : remotes) {
            for (const CJyIPAddr& own : locals) {
                if (own.GetAddressFamily() != candidate.GetAddressFamily())
                    continue;
                remote = candidate;
                local = own;
                matched = true;
                break;
            }
        }
        if (!matched)
            throw KwFwError(-1, "Couldn't resolve remote host " + host + " and local interface " + localIface +
                                    " to IP addresses of the same family");
    }

    // The port follows the family of the address chosen. Example: an IPv6 remote with port4 8000
    // and port6 8001 is given 8001.
    remote.SetPortNumber(remote.GetAddressFamily() == CJyIPAddr::IP_FAMILY_IPV4 ? port4 : port6);
    const std::string label = Label(remote, host);

    // An open descriptor is reused. Callers close the socket after a failure, so each retry starts
    // a new one.
    if (socket.GetDescriptor() == -1) {
        CJyError created = socket.Socket(remote);
        if (created.IsError())
            throw KwFwError("Socket creation failed", created);
    }
    // The chosen address is reported before the connect, so the caller can name the attempt in its
    // time-out and failure messages.
    if (addressOut != nullptr)
        *addressOut = remote;
    // Buffer sizes are set before connecting, while TCP can still take them into account for the
    // connection. The returned error is not checked, so a failure here does not stop the attempt.
    setBufferSizes(socket.GetDescriptor(), receiveSize, sendSize);
    if (setup != nullptr)
        setup(socket, user);

    // Binding before connect fixes the source address to the configured local interface.
    if (!localIface.empty()) {
        const std::string localText = AddressText(local, localIface);
        kwfw_log_msg(0, 0, 0, "", "KwFwUtils::connect(): Prebinding to local interface %s", localText.c_str());
        CJyError bound = socket.Bind(local);
        if (bound.IsError())
            throw KwFwError("Failed to pre-bind socket to local interface " + localText, bound);
    }

    // In non-blocking mode connect returns at once, and the caller's WaitConnected enforces the
    // per-pair budget.
    const int failure = SetNonBlocking(socket.GetDescriptor(), true);
    if (failure != 0) {
        errno = failure;
        const std::string text = sysError();
        throw KwFwError(failure, Format("Unable to switch socket %s to non-blocking mode: %s",
                                        std::to_string(socket.GetDescriptor()).c_str(), text.c_str()));
    }

    kwfw_log_msg(0, 0, 0, "", "KwFwUtils::connect(): Connecting to %s", label.c_str());
    CJyError connected = socket.Connect(remote);
    // EINPROGRESS and EAGAIN are the normal answers of a non-blocking connect still under way. Any
    // other error ends this pair.
    if (connected.IsError() && !FXErrorUtil::IsErrNo(connected, EAGAIN) &&
        !FXErrorUtil::IsErrNo(connected, EINPROGRESS))
        throw KwFwError("Unable to connect to " + label, connected);
}

void _connectDirectly(CJySocket& socket, const std::string& mangledHost, const std::vector<KwFwUtils::DIP>& pairs,
                      int port4, int port6, int64_t deadline, int receiveSize, int sendSize,
                      KwFwUtils::SetupCallback setup, void* user, int connClass)
{
    std::string host;
    std::string client;
    int ignored1 = 0;
    int ignored2 = 0;
    // Only the host and client parts are used. The two numbers the demangling yields are dropped.
    DemangleHostName(mangledHost.c_str(), host, client, ignored1, ignored2);
    const std::string serverName = RegistryText("~NexServe", "sNSCLIENTNAME", 127);

    // A machine that is itself the management server, or a peer other than the server (names
    // compared without regard to case), gets a plain connect over the given pairs.
    if (KWPI_Base().isPlatformTypeNS() || strcasecmp(client.c_str(), serverName.c_str()) != 0) {
        KwFwUtils::connect(socket, pairs, port4, port6, deadline, receiveSize, sendSize, setup, user);
    } else {
        const std::string cached = RegistryText("~NexServe", "sNSINTERFACECACHED", 127);
        const std::string list = RegistryText("~NexServe", "sNSINTERFACELIST", 255);
        // With no interface list configured the server is reached through the given pairs like any
        // other peer.
        if (list.empty()) {
            KwFwUtils::connect(socket, pairs, port4, port6, deadline, receiveSize, sendSize, setup, user);
            kwfw_log_msg(0, 0, 0, "", "%s(): Successfully connected.", "KwFwClient::connectDirectly");
        } else {
            ConnectToGroupOfNS(socket, pairs, cached, list, port4, port6, deadline, receiveSize, sendSize, setup,
                               user);
        }
    }
    log_debug_msg(connClass == 2, "%s(): Connected to %s:%d/%d using direct system connect",
                  "KwFwClient::connectDirectly", host.c_str(), port4, port6);
}

// Walks the ranges in list order and each port from lo to hi, clamped to 0..65535. Example: range
// 5000-5002 tries 5000, 5001, then 5002. Returns true at the first port that binds, and false when
// every port is in use or the list is empty.
bool KwFwUtils::bindToFreePort(CJySocket& socket, CJyIPAddr address, const kwlist_head* ranges)
{
    for (const kwlist_head* link = ranges->next; link != ranges; link = link->next) {
        const kwfw_port_range* range = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_port_range, link);
        for (int32_t port = range->lo < 0 ? 0 : range->lo; port <= range->hi && port <= 65535; ++port) {
            CJyIPAddr candidate = address;
            CJyError set = candidate.SetPortNumber(port);
            if (set.IsError())
                throw KwFwError("Failed to set port number", set);
            CJyError bound = socket.Bind(candidate);
            if (!bound.IsError())
                return true;
            // Both sides go through the firewall numbering, so the test matches however the
            // platform spells address-in-use. Any other bind failure is thrown at once.
            if (system2kwfw(FXErrorUtil::GetErrNo(bound)) == system2kwfw(EADDRINUSE)) {
                kwfw_log_msg(0, 0, 0, "", "Couldn't bind to port %d: it's used by another socket.", port);
                continue;
            }
            throw KwFwError("Failed to bind socket", bound);
        }
    }
    return false;
}

bool KwFwUtils::isLocal(const char* host)
{
    char message[1024] = "";
    // A negative answer means the test itself failed, and the message it filled in is thrown. A
    // positive answer means local, zero means not local.
    const int answer = kwfw_is_local(host, message, sizeof message);
    if (answer < 0)
        throw KwFwError(-1, message);
    return answer > 0;
}

bool KwFwUtils::isLocal(const CJyIPAddr& address)
{
    // A Unix-domain address is always on this machine.
    if (address.GetSockAddr()->sa.sa_family == AF_UNIX)
        return true;
    // An address with no numeric form cannot be tested and counts as not local.
    const std::string text = AddressText(address, std::string());
    if (text.empty())
        return false;
    return isLocal(text.c_str());
}

bool KwFwUtils::isLocal(const std::string& clientName, const char* host)
{
    // With no client name only the host is tested. With a name, a focus must be set and the name
    // must be among the configured clients. Then a match with the physical machine name counts as
    // local, and anything else falls back to the host test.
    if (clientName.empty())
        return isLocal(host);
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return false;
    KWPlatformInfo platform;
    std::list<std::string> clients;
    platform.getClientList(clients);
    bool configured = false;
    for (const std::string& client : clients)
        configured = configured || strcasecmp(client.c_str(), clientName.c_str()) == 0;
    if (!configured)
        return false;
    const char* physical = platform.getPhysicalMachine();
    if (physical != nullptr && *physical != '\0' && strcasecmp(physical, clientName.c_str()) == 0)
        return true;
    return isLocal(host);
}

KwFwError KwFwUtils::setBufferSizes(int descriptor, int receiveSize, int sendSize)
{
    // A size of 0 or less leaves that buffer at the system default, as kwfwdConnect's -1 does. The
    // first failing setsockopt is returned, not thrown, and the send size is not tried after a
    // receive failure.
    if (receiveSize > 0 && setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize) != 0) {
        const int failure = errno;
        return KwFwError(failure, "Failed to set socket's receive buffer size: " + sysError());
    }
    if (sendSize > 0 && setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize) != 0) {
        const int failure = errno;
        return KwFwError(failure, "Failed to set socket's send buffer size: " + sysError());
    }
    return KwFwError();
}

KwFwError KwFwClient::setBufferSizes(CJySocket& socket, int receiveSize, int sendSize)
{
    return KwFwUtils::setBufferSizes(socket.GetDescriptor(), receiveSize, sendSize);
}

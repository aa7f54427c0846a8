// Connections through a VPN router of the tunnel daemon: the [vpnclient] rules decide whether a
// host is reached through a router (the daemon carries the connection with the caller's login
// token) or directly; and the list of the routers the rules name.
#include "firewall/KwFwVpn.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/KwBuffer.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwCommand.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwControl.h"
#include "firewall/KwFwFilter.h"
#include "firewall/KwFwUtils.h"
#include "firewall/kwfw_md5.h"
#include "net/JYLNK.h"
#include "net/JyPollOne.h"

namespace {

const char kConnectVPN[] = "KwFwClient::connectVPN";
const char kGetVpnRouters[] = "KwFwClient::getVpnRouters";
// A connection without a time-out of its own may take a day.
const int kDefaultTimeout = 86400;
// Size of the buffer that holds each command frame sent to or received from the daemon.
const int kFrameBuffer = 4096;

int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

// The text of a system errno value, as the firewall library words it.
std::string ErrorText(int number)
{
    return kwfw_strerror(system2kwfw(number));
}

std::string AddressText(const CJyIPAddr& address)
{
    CJyString text;
    address.GetAddressString(text);
    return text.c_str();
}

// Switches the descriptor's blocking mode; false when the switch failed.
bool SetNonBlocking(int fd, bool on)
{
    unsigned value = on ? 1 : 0;
    return JYLNK_ioctl(fd, FIONBIO, &value) == 0;
}

// Waits until the connect under way on fd has finished, by deadline, and reports its failure.
// A daemon that never completes the connect would otherwise hold the caller forever.
void WaitConnected(int fd, int64_t deadline)
{
    // found receives the events JyPollOne saw; an exceptional condition is reported only after the
    // pending error has been read.
    int found = 0;
    for (;;) {
        const int64_t now = Now();
        // The deadline is checked on each pass, so a poll cut short by a signal can't stretch the
        // wait past it.
        if (now >= deadline)
            throw KwFwError(-1, "Connect to KWFWD has timed out");
        // The poll waits for what is left, in milliseconds: 5 seconds before the deadline gives
        // 5000.
        const int ready = JyPollOne(fd, JY_POLL_WRITE | JY_POLL_EXCEPT, (deadline - now) * 1000, &found);
        if (ready < 0) {
            const int number = errno;
            if (number == EINTR)
                continue;
            throw KwFwError(number, "Connect to KWFWD has failed: " + ErrorText(number));
        }
        if (ready > 0)
            break;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    // Readiness alone doesn't say the connect worked; SO_ERROR holds its result, and if it can't
    // be read, errno from getsockopt stands in.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        pending = errno;
    if (pending != 0)
        throw KwFwError(pending, "Connect to KWFWD has failed: " + ErrorText(pending));
    if ((found & JY_POLL_EXCEPT) != 0)
        throw KwFwError(-1, "Connect to KWFWD has failed");
}

// Connects fd to the local tunnel daemon and authenticates. Returns whether the connect had to
// be waited for (the socket was non-blocking); the socket is blocking from then on.
bool ConnectToDaemon(int fd, CJyIPAddr::IP_FAMILY family, int64_t deadline)
{
    // The daemon's host name is resolved in the caller's socket family, and the port follows that
    // family: the IPv4 client port for IPv4, the IPv6 one otherwise.
    const std::string name = kwfw_daemon_host();
    CJyIPAddr daemon;
    const CJyError converted = CJyIPAddr::GetByName(name.c_str(), daemon, family);
    if (converted.IsError())
        throw KwFwError("Couldn't convert " + name + " to IP address", converted);
    daemon.SetPortNumber(family == CJyIPAddr::IP_FAMILY_IPV4 ? KwFwClient::getClientPort4()
                                                             : KwFwClient::getClientPort6());
    const int result = JYLNK_connect(fd, daemon.GetSockAddr());
    // JYLNK_connect returns an error number; only the in-progress codes of a non-blocking socket
    // lead to the wait, and any other code is thrown.
    const bool waited = result != 0;
    if (waited) {
        if (result != EINPROGRESS && result != EWOULDBLOCK && result != EAGAIN)
            throw KwFwError(result, "Couldn't connect to " + AddressText(daemon));
        WaitConnected(fd, deadline);
        // Failing to switch back to blocking is only logged; the handshake goes on.
        if (!SetNonBlocking(fd, false))
            kwfw_log_msg(0, 0, 1, "", "%s(): Couldn't enable blocking mode on socket", kConnectVPN);
    }
    // The handshake precedes authentication, and both are bounded by the same deadline as the
    // connect.
    KwFwUtils::shakeHands(fd, deadline);
    KwFwUtils::authenticate(fd, deadline);
    return waited;
}

// The VPN request on a socket connected to the daemon: a new UUID, then the connect request
// through router, and the daemon's answer.
KwFwError RequestVPN(int fd, const std::string& router, const char* host, int port, const char* token,
                     int64_t deadline, bool restoreNonBlocking)
{
    // Room for the 38 characters of a braced UUID and its terminator.
    char uuid[39];
    kwfw_generate_uuid(uuid);
    kwfw_log_msg(0, 0, 0, "", "%s(): Generated UUID %s", kConnectVPN, uuid);
    KwBuffer frame(kFrameBuffer);
    KwBuffer list(0);
    KwFwCommand assign{};
    // The UUID is assigned to the connection before the connect request goes out; both are sent
    // through the same frame buffer.
    assign.code = KWFW_CMD_CLNT_ASSIGN_UUID;
    assign.clnt_assign_uuid.uuid = uuid;
    KwFwUtils::sendCommand(fd, assign, frame);
    KwFwCommand request{};
    request.code = KWFW_CMD_CLNT_CONNECT_VPN;
    request.clnt_connect_vpn.router_guid = router.c_str();
    request.clnt_connect_vpn.token = token;
    request.clnt_connect_vpn.hname = host;
    request.clnt_connect_vpn.tgt_port = port;
    KwFwUtils::sendCommand(fd, request, frame);

    // Only one answer is read, after both commands; it must be CLNT_FAILED or CLNT_SUCCESS.
    const KwFwCommand answer = KwFwUtils::recvCommand(fd, deadline, frame, list);
    if (answer.code == KWFW_CMD_CLNT_FAILED) {
        const uint32_t number = answer.clnt_failed.err;
        const std::string text = answer.clnt_failed.errtext != nullptr ? answer.clnt_failed.errtext : "";
        const char* shown = number == KWFW_VPN_UNAUTHORIZED   ? "KWFW_VPN_UNAUTHORIZED"
                            : number == KWFW_VPN_INVALID_TOKEN ? "KWFW_VPN_INVALID_TOKEN"
                                                               : text.c_str();
        kwfw_log_msg(0, 0, 1, "", "%s(): VPN connection failed: %s", kConnectVPN, shown);
        // The two known failures map to the codes -1 and -2; any other error number is handed on,
        // with the daemon's text, as a firewall error number.
        if (number == KWFW_VPN_UNAUTHORIZED)
            return KwFwError(-1, text);
        if (number == KWFW_VPN_INVALID_TOKEN)
            return KwFwError(-2, text);
        return KwFwError(text, static_cast<KWFW_ERRNO>(number));
    }
    // Any other command is thrown rather than returned like a failure.
    if (answer.code != KWFW_CMD_CLNT_SUCCESS)
        throw KwFwError(-1, "Did not get expected CLNT_FAILED or CLNT_SUCCESS command from daemon");
    kwfw_log_msg(0, 0, 0, "", "%s(): Connected to %s:%d via %s, token %s", kConnectVPN, host, port, router.c_str(),
                 kwfw_masked_token(token));
    // When ConnectToDaemon had waited for the connect, the socket goes back to non-blocking after
    // a successful answer.
    if (restoreNonBlocking)
        SetNonBlocking(fd, true);
    return KwFwError();
}

// Connects fd straight to the first address of host in family.
void ConnectDirectly(int fd, const char* host, int port, CJyIPAddr::IP_FAMILY family)
{
    const std::string portText = std::to_string(port);
    std::vector<CJyIPAddr> addresses;
    // Only the first address is tried; the connect runs in the socket's current mode, and any
    // nonzero result is thrown.
    const CJyError resolved = CJyIPAddr::GetAllByName(host, addresses, family);
    if (resolved.IsError())
        throw KwFwError("Couldn't convert " + std::string(host) + " to IP address", resolved);
    if (addresses.empty())
        throw KwFwError(-1, "Couldn't convert " + std::string(host) + " to IP address");
    CJyIPAddr address = addresses.front();
    address.SetPortNumber(port);
    const std::string text = AddressText(address);
    kwfw_log_msg(0, 0, 0, "", "%s(): Connecting to %s:%d (%s) directly", kConnectVPN, host, port, text.c_str());
    const int result = JYLNK_connect(fd, address.GetSockAddr());
    if (result != 0)
        throw KwFwError(result, "Couldn't connect to " + text + ":" + portText);
    kwfw_log_msg(0, 0, 0, "", "%s(): Successfully connected to %s:%d", kConnectVPN, text.c_str(), port);
}

} // namespace

const kwfw_vpnroute* kwfw_match_vpn_rule(const char* function, const char* host, CJyIPAddr::IP_FAMILY family)
{
    if (cfg == nullptr)
        return nullptr;
    // Rules are tried in list order and the first match wins; within a rule the resolvable test
    // comes before the pattern, so a host that resolves stops at the first resolvable rule.
    for (kwlist_head* link = cfg->vpn_routes.next; link != &cfg->vpn_routes; link = link->next) {
        const kwfw_vpnroute* rule = kwlist_entry(link, kwfw_vpnroute, link);
        if (rule->resolvable > 0) {
            std::vector<CJyIPAddr> addresses;
            // Resolution counts only when it succeeds with at least one address in family; a name
            // lookup is made for every resolvable rule reached.
            if (!CJyIPAddr::GetAllByName(host, addresses, family).IsError() && !addresses.empty()) {
                kwfw_log_msg(0, 0, 0, "", "%s(): Matched \"is resolvable\" rule", function);
                return rule;
            }
        }
        if (rule->pattern != nullptr && kwfw_match_filter_str(rule->pattern, host)) {
            kwfw_log_msg(0, 0, 0, "", "%s(): Matched \"%s\" pattern rule", function, rule->pattern);
            return rule;
        }
    }
    kwfw_log_msg(0, 0, 0, "", "%s(): Didn't match a single rule", function);
    return nullptr;
}

KwFwError KwFwClient::connectVPN(int descriptor, const char* host, int port, const char* token, bool firstAttempt)
{
    // The extra data, length and value are passed as null and zero; the longer form ignores them.
    return connectVPN(descriptor, host, port, token, nullptr, 0, 0, firstAttempt);
}

KwFwError KwFwClient::connectVPN(int descriptor, const char* host, int port, const char* token, const void* /*data*/,
                                 int /*dataLength*/, long /*value*/, bool firstAttempt)
{
    // Argument errors are returned as EINVAL before the attempt is logged; descriptor 0 counts as
    // invalid too.
    if (descriptor < 1)
        return KwFwError(EINVAL, "Invalid socket");
    if (host == nullptr || *host == '\0')
        return KwFwError(EINVAL, "NULL or empty destination hostname");
    if (port <= 0)
        return KwFwError(EINVAL, "Invalid destination port");
    kwfw_log_msg(0, 0, 0, "", firstAttempt ? "%s(): Connecting to %s:%d" : "%s(): Retrying connection to %s:%d",
                 kConnectVPN, host, port);
    return kwfw_run_logged(kConnectVPN, [&]() -> KwFwError {
        JYLNK_SockAddr own{};
        // The family of the caller's socket is read here and steers both the name lookups and
        // which daemon port is used.
        const int queried = JYLNK_getsockname(descriptor, &own);
        if (queried != 0)
            throw KwFwError(queried, "Can't query passed socket family");
        const CJyIPAddr::IP_FAMILY family = static_cast<CJyIPAddr::IP_FAMILY>(own.sa.sa_family);
        // A negative timeout means the one-day default: with timeout -1 the deadline is now plus
        // 86400 seconds, and with timeout 30 it is now plus 30.
        const int seconds = timeout < 0 ? kDefaultTimeout : timeout;
        const int64_t deadline = Now() + seconds;
        kwfw_log_msg(0, 0, 0, "", "%s(): Timeout in %d secs", kConnectVPN, seconds);

        // checkCfg gets the connection's own deadline here, not the two minutes the other calls
        // use.
        checkCfg(deadline);
        std::string router;
        {
            // The rule belongs to the configuration and is read only while the use reference is
            // held, so its router GUID is copied out before the scope ends.
            KwSafeFlagsInc reference(kwfw_cfg_use_cnt());
            const kwfw_vpnroute* rule = kwfw_match_vpn_rule(kConnectVPN, host, family);
            if (rule != nullptr && rule->via != nullptr)
                router = rule->via;
        }
        // No rule, or a rule without a router, means a direct connection to host.
        if (router.empty()) {
            ConnectDirectly(descriptor, host, port, family);
            return KwFwError();
        }
        kwfw_log_msg(0, 0, 0, "", "%s(): Using VPN Router %s to connect to %s:%d", kConnectVPN, router.c_str(), host,
                     port);
        // Only a first attempt connects to the daemon and authenticates; a retry sends the VPN
        // request on the descriptor as it stands and never restores non-blocking mode.
        const bool waited = firstAttempt && ConnectToDaemon(descriptor, family, deadline);
        return RequestVPN(descriptor, router, host, port, token, deadline, waited);
    });
}

KwFwError KwFwClient::getVpnRouters(std::list<std::string>& list)
{
    kwfw_log_msg(0, 0, 0, "", "%s(): Retrieving the list of VPN router GUIDs", kGetVpnRouters);
    return kwfw_run_logged(kGetVpnRouters, [&] {
        checkCfg(Now() + 120);
        // The set drops duplicate routers and orders them, so the list comes out sorted, with each
        // GUID once.
        std::set<std::string> routers;
        {
            KwSafeFlagsInc reference(kwfw_cfg_use_cnt());
            // Router GUIDs are copied while the use reference is held; without a configuration,
            // the assign below empties the list.
            if (cfg != nullptr) {
                for (kwlist_head* link = cfg->vpn_routes.next; link != &cfg->vpn_routes; link = link->next) {
                    const kwfw_vpnroute* rule = kwlist_entry(link, kwfw_vpnroute, link);
                    if (rule->via != nullptr)
                        routers.insert(rule->via);
                }
            }
        }
        list.assign(routers.begin(), routers.end());
        kwfw_log_msg(0, 0, 0, "", "%s(): Found %zd distinct VPN routers", kGetVpnRouters,
                     static_cast<ssize_t>(routers.size()));
    });
}

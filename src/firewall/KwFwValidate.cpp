// The firewall's word on connections: whether an accepted peer may talk to the port it reached,
// and whether outgoing connections to a host go through a VPN router.
#include <cstring>
#include <ctime>
#include <list>
#include <string>

#include "config/KWPlatformInfo.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwFilter.h"
#include "firewall/KwFwUtils.h"
#include "firewall/KwFwVpn.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "net/JySocket.h"

namespace {

const char kValidatePeer[] = "KwFwClient::validatePeer";
const char kCheckVPN[] = "KwFwClient::checkVPN";

int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

// Whether one of the rules of key in table lets port through. A bucket is sorted by key
// (byte-wise), so the walk stops at the first greater key.
bool MatchKey(kwfw_hash_table* table, const char* key, int port)
{
    kwlist_head* bucket = kwfw_get_string_bucket(table, key);
    for (kwlist_head* link = bucket->next; link != bucket; link = link->next) {
        const kwfw_acl* rule = kwlist_entry(link, kwfw_acl, link);
        // Rules of other keys can share the bucket; smaller keys are skipped, and a greater one
        // ends the search because nothing after it can equal key.
        const int order = strcmp(rule->clnt, key);
        if (order < 0)
            continue;
        if (order > 0)
            break;
        for (kwlist_head* item = rule->ports.next; item != &rule->ports; item = item->next) {
            const kwfw_port_range* range = kwlist_entry(item, kwfw_port_range, link);
            // A range whose lo is KWFW_SVCPORTS, or one of 0 to 0, lets any port through;
            // otherwise port must lie within lo..hi inclusive, so 22 passes 20..25 and 26 does
            // not.
            if (range->lo == KWFW_SVCPORTS || (range->lo == 0 && range->hi == 0) ||
                (range->lo <= port && port <= range->hi))
                return true;
        }
    }
    return false;
}

// The peer's own rules first, then those for every client ("*"). GUIDs compare case-sensitively.
bool matchAclList(const char* peerGUID, int port, kwfw_hash_table* table)
{
    // Short-circuits: a rule for the peer's own GUID decides before the "*" rules are looked at,
    // and either kind is enough for a match.
    return MatchKey(table, peerGUID, port) || MatchKey(table, "*", port);
}

// Whether an outgoing route leads to the peer: the routes indexed by remote GUID, compared
// ignoring case.
bool RouteGoesTo(kwfw_config& config, const char* peerGUID)
{
    if (config.routes_by_guid == nullptr)
        return false;
    kwlist_head* bucket = kwfw_get_string_bucket(config.routes_by_guid, peerGUID);
    for (kwlist_head* link = bucket->next; link != bucket; link = link->next) {
        const kwfw_route* route = kwlist_entry(link, kwfw_route, guid_link);
        if (route->remote_guid != nullptr && strcasecmp(route->remote_guid, peerGUID) == 0)
            return true;
    }
    return false;
}

// Throws the refusal with code -1.
[[noreturn]] void Refuse(const std::string& text)
{
    throw KwFwError(-1, text);
}

// The decision itself; a refusal is thrown. The caller holds a use reference on cfg.
void Validate(const char* peerGUID, CJySocket& socket)
{
    // The checks run in a fixed order and the first that decides ends the walk: arguments, local
    // port, own keys used from afar, no configuration, known local GUIDs, whitelist mode,
    // blacklist, whitelist, then a default refusal.
    if (peerGUID == nullptr)
        Refuse("Unable to verify: Must provided a valid GUID.");
    if (socket.GetDescriptor() == -1)
        Refuse("Unable to verify: Must provided a valid connected socket.");
    CJyIPAddr local;
    CJyError read = socket.GetLocalAddress(local);
    if (read.IsError()) {
        read.Push(FXLOC, "Couldn't query socket's local port");
        throw KwFwError(read.GetCode(), read.AsString());
    }
    // Connections over a Unix socket have no port to check and are let through before any GUID
    // test.
    if (local.GetSockAddr()->sa.sa_family == AF_UNIX)
        return;
    const int port = local.GetPortNumber();

    KWPlatformInfo platform;
    const char* physical = platform.getPhysicalMachine();
    std::string ownGUID;
    // A peer presenting this machine's own client GUID is refused only when it comes from a
    // non-local address; if its address can't be read, it goes on to the later checks.
    if (physical != nullptr && *physical != '\0' && platform.getClientGUID(physical, ownGUID) && !ownGUID.empty() &&
        ownGUID == peerGUID) {
        CJyIPAddr peer;
        if (!socket.GetPeerAddress(peer).IsError() && !KwFwUtils::isLocal(peer)) {
            CJyString text;
            peer.GetAddressString(text);
            Refuse(std::string("Connection is not allowed due to peer ") + text.c_str() +
                   " using my keys and certificates");
        }
    }
    if (cfg == nullptr)
        return;

    std::list<std::string> clients;
    platform.getClientList(clients);
    // Peers whose GUID is that of a client listed on this platform, or the GUID findVarIzuzodGUID
    // returns, pass without the ACLs.
    for (const std::string& client : clients) {
        std::string guid;
        if (platform.getClientGUID(client.c_str(), guid) && guid == peerGUID)
            return;
    }
    std::string serverGUID;
    if (platform.findVarIzuzodGUID(serverGUID) && serverGUID == peerGUID)
        return;

    // In whitelist mode, a peer that no outgoing route leads to is refused before any ACL is read.
    if (cfg->whitelist_mode && !RouteGoesTo(*cfg, peerGUID))
        Refuse(std::string("Connection is not allowed due to global whitelist mode and no routes going to ") + peerGUID);

    const std::string portText = std::to_string(port);
    kwfw_hash_table* blacklist = cfg->acl[KWFW_ACL_BLACKLIST];
    // The blacklist is read first, so a peer on both lists is refused; a "*" rule with range 0..0
    // here refuses every peer that the earlier steps did not accept.
    if (blacklist != nullptr && matchAclList(peerGUID, port, blacklist))
        Refuse(std::string("Connection from ") + peerGUID + " to " + portText + " is blacklisted");
    kwfw_hash_table* whitelist = cfg->acl[KWFW_ACL_WHITELIST];
    if (whitelist != nullptr && matchAclList(peerGUID, port, whitelist)) {
        // A whitelist match is logged and accepted; no match on either list ends in the refusal
        // below.
        kwfw_log_msg(0, 0, 0, "", "Connection from %s to %d matched whitelist", peerGUID, port);
        return;
    }
    Refuse(std::string("Connection from ") + peerGUID + " to " + portText +
           " is being denied due to matching neither configured nor implicit whitelist");
}

} // namespace

KwFwError KwFwClient::validatePeer(const char* peerGUID, CJySocket& socket)
{
    // Brings the configuration up to date with a deadline two minutes ahead, then takes the use
    // reference that Validate expects on cfg.
    checkCfg(Now() + 120);
    KwSafeFlagsInc reference(kwfw_cfg_use_cnt());
    try {
        Validate(peerGUID, socket);
    } catch (const KwFwError& refusal) {
        kwfw_log_msg(0, 0, 0, "", "%s(): %s", kValidatePeer, refusal.text.c_str());
        return refusal;
    }
    return KwFwError();
}

bool KwFwClient::checkVPN(const char* host)
{
    if (host == nullptr || *host == '\0') {
        kwfw_log_msg(0, 0, 1, "", "%s(): NULL or empty destination hostname", kCheckVPN);
        return false;
    }
    try {
        kwfw_log_msg(0, 0, 0, "", "%s(): Checking if %s should be VPNed or not", kCheckVPN, host);
        checkCfg(Now() + 120);
        KwSafeFlagsInc reference(kwfw_cfg_use_cnt());
        // Any address family counts for resolvable rules here, while connectVPN uses the family of
        // its socket.
        const kwfw_vpnroute* matched = kwfw_match_vpn_rule(kCheckVPN, host, CJyIPAddr::IP_FAMILY_ANY);
        // Only a matched rule that names a router means VPN; a rule without via counts as a direct
        // connection, as no rule does.
        if (matched != nullptr && matched->via != nullptr) {
            kwfw_log_msg(0, 0, 0, "", "%s(): Connections to %s should be routed via %s", kCheckVPN, host, matched->via);
            return true;
        }
        kwfw_log_msg(0, 0, 0, "", "%s(): Connections to %s should be made directly", kCheckVPN, host);
    } catch (const KwFwError& error) {
        kwfw_log_msg(0, 0, 1, "", "%s(): %s", kCheckVPN, error.text.c_str());
    } catch (const KwException& exception) {
        kwfw_log_msg(0, 0, 1, "", "%s(): %s", kCheckVPN, exception.message ? exception.message : "");
    }
    return false;
}

#pragma once
// What the connection routing reads of the firewall configuration's outgoing routes: the routes
// that apply to one destination, the address pairs they name, and the ports a route lets through
// directly. The routes are sorted by remote client name, then local client name, both ignoring
// case (kwfw_route_cmp), and every walk here stops as soon as no later route can match; the
// answers are those of a walk over the whole list.
#include <cstdint>
#include <string>
#include <vector>

#include "firewall/KwFwConfig.h"
#include "firewall/KwFwUtils.h"

// What the routes towards one destination say.
struct KwFwRouteMatch {
    bool matched = false;     // some route applies
    bool nonDip = false;      // some applying route is not of type dip
    bool bypassable = false;  // some applying route is bypassable
    bool allFallback = true;  // every applying route is a fallback route (true when none applies)
    const kwfw_route* last = nullptr; // the last applying route in list order; null when none
};

// The routes of config whose remote client name is destination or "*" and, when localClient is
// not empty, whose local client name is localClient (all ignoring case). Null names count as
// empty.
KwFwRouteMatch kwfw_match_routes(const kwfw_config& config, const char* destination, const char* localClient);

// The address pairs that route names: its "local_iface" list paired with its second address list
// up to the shorter one; only local interfaces: each with host; only remote addresses: each with
// localIface; neither: pairs unchanged.
std::vector<KwFwUtils::DIP> kwfw_route_pairs(const kwfw_route& route, const std::string& localIface,
                                             const std::string& host, const std::vector<KwFwUtils::DIP>& pairs);

// The first route of config whose remote client name is destination itself (no wildcard) and,
// when localClient is not empty, whose local client name is localClient (ignoring case); null when
// there is none.
const kwfw_route* kwfw_port_route(const kwfw_config& config, const char* destination, const char* localClient);

// Whether route's "extraports" hold every offered port (those > 0): a range from 0 holds any port.
bool kwfw_ports_open(const kwfw_route& route, int port4, int port6);

// Replaces each port that a "portmap" pair lists by the pair's replacement, walking the pairs in
// order and stopping after the first whose listed port is at least the larger current port. Each
// replacement is logged under function.
void kwfw_remap_ports(const kwfw_route& route, int* port4, int* port6, const char* function);

// The seconds of the direct try that comes before the daemon when automatic tunnelling is on:
// half the connect time-out (a negative one counts as 86,400) when that is above 5, else 3.
int kwfw_direct_try_seconds(int timeout);

// The pair of tunnel classes (0 auto, 1 control, 2 bulk) that a connection class asks the daemon
// for: 1 gives control/control, 2 bulk/bulk, 3 bulk/control, 4 control/bulk, any other auto/auto.
void kwfw_tunnel_classes(int connClass, int32_t* classA, int32_t* classB);

// The connection routing's reading of the outgoing routes.
#include "firewall/KwFwRouting.h"

#include <strings.h>

namespace {

const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

const kwfw_route* Route(const kwlist_head* link)
{
    return kwlist_entry(const_cast<kwlist_head*>(link), kwfw_route, link);
}

// The range of the list that holds port, walking from start; null when a range above the port
// or the end of the list comes first.
const kwlist_head* RangeHolding(const kwlist_head* list, const kwlist_head* start, int port)
{
    for (const kwlist_head* link = start; link != list; link = link->next) {
        const kwfw_port_range* range = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_port_range, link);
        if (range->lo == 0 || (range->lo <= port && port <= range->hi))
            return link;
        if (range->lo > port)
            return nullptr;
    }
    return nullptr;
}

} // namespace

KwFwRouteMatch kwfw_match_routes(const kwfw_config& config, const char* destination, const char* localClient)
{
    const char* wanted = Text(destination);
    const char* local = Text(localClient);
    KwFwRouteMatch match;
    for (const kwlist_head* link = config.routes.next; link != &config.routes; link = link->next) {
        const kwfw_route* route = Route(link);
        const char* remote = Text(route->remote_client);
        const int toDestination = strcasecmp(remote, wanted);
        const int toAny = strcasecmp(remote, "*");
        // Both names this walk looks for sort before this one: no later route can match.
        if (toDestination > 0 && toAny > 0)
            break;
        if (toDestination != 0 && toAny != 0)
            continue;
        if (*local != '\0') {
            const int toLocal = strcasecmp(Text(route->local_client), local);
            if (toLocal != 0) {
                // The rest of this remote name's routes have greater local names; when the other
                // name looked for does not sort after this one, nothing is left to find.
                const char* other = toDestination == 0 ? "*" : wanted;
                if (toLocal > 0 && strcasecmp(other, remote) <= 0)
                    break;
                continue;
            }
        }
        match.matched = true;
        match.nonDip = match.nonDip || route->type != KWFW_ROUTE_DIP;
        match.bypassable = match.bypassable || route->bypassable != 0;
        match.allFallback = match.allFallback && route->fallback != 0;
        match.last = route;
    }
    return match;
}

std::vector<KwFwUtils::DIP> kwfw_route_pairs(const kwfw_route& route, const std::string& localIface,
                                             const std::string& host, const std::vector<KwFwUtils::DIP>& pairs)
{
    const std::vector<std::string> locals = splitByCommas(route.local_iface);
    const std::vector<std::string> remotes = splitByCommas(route.remote_host);
    std::vector<KwFwUtils::DIP> result;
    if (!locals.empty() && !remotes.empty()) {
        for (size_t i = 0; i < locals.size() && i < remotes.size(); ++i)
            result.push_back(KwFwUtils::DIP{locals[i], remotes[i]});
    } else if (!locals.empty()) {
        for (const std::string& local : locals)
            result.push_back(KwFwUtils::DIP{local, host});
    } else if (!remotes.empty()) {
        for (const std::string& remote : remotes)
            result.push_back(KwFwUtils::DIP{localIface, remote});
    } else {
        result = pairs;
    }
    return result;
}

const kwfw_route* kwfw_port_route(const kwfw_config& config, const char* destination, const char* localClient)
{
    const char* wanted = Text(destination);
    const char* local = Text(localClient);
    for (const kwlist_head* link = config.routes.next; link != &config.routes; link = link->next) {
        const kwfw_route* route = Route(link);
        const int toDestination = strcasecmp(Text(route->remote_client), wanted);
        if (toDestination > 0)
            break;
        if (toDestination < 0)
            continue;
        if (*local == '\0')
            return route;
        const int toLocal = strcasecmp(Text(route->local_client), local);
        if (toLocal == 0)
            return route;
        if (toLocal > 0)
            break;
    }
    return nullptr;
}

bool kwfw_ports_open(const kwfw_route& route, int port4, int port6)
{
    const kwlist_head* ranges = &route.extraports;
    const kwlist_head* start = ranges->next;
    if (port4 > 0) {
        start = RangeHolding(ranges, ranges->next, port4);
        if (start == nullptr)
            return false;
    }
    if (port6 > 0) {
        // Starting at the IPv4 port's range saves walking the lower ranges again; an IPv6 port
        // below that range must be looked for from the first range, or a listed port would read
        // as closed.
        if (start != ranges &&
            kwlist_entry(const_cast<kwlist_head*>(start), kwfw_port_range, link)->lo > port6)
            start = ranges->next;
        if (RangeHolding(ranges, start, port6) == nullptr)
            return false;
    }
    return true;
}

void kwfw_remap_ports(const kwfw_route& route, int* port4, int* port6, const char* function)
{
    for (const kwlist_head* link = route.portmap.next; link != &route.portmap; link = link->next) {
        const kwfw_portmap* pair = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_portmap, link);
        // A pair lists second_port (the list is sorted by it) and replaces it by first_port.
        if (*port4 == pair->second_port) {
            kwfw_log_msg(0, 0, 0, "", "%s(): Remapping port %d to %d", function, *port4, pair->first_port);
            *port4 = pair->first_port;
        }
        if (*port6 == pair->second_port) {
            kwfw_log_msg(0, 0, 0, "", "%s(): Remapping port %d to %d", function, *port6, pair->first_port);
            *port6 = pair->first_port;
        }
        if (pair->second_port >= (*port4 > *port6 ? *port4 : *port6))
            break;
    }
}

int kwfw_direct_try_seconds(int timeout)
{
    const int seconds = timeout < 0 ? 86400 : timeout;
    return seconds > 5 ? seconds / 2 : 3;
}

void kwfw_tunnel_classes(int connClass, int32_t* classA, int32_t* classB)
{
    switch (connClass) {
    case 1: *classA = 1; *classB = 1; break;
    case 2: *classA = 2; *classB = 2; break;
    case 3: *classA = 2; *classB = 1; break;
    case 4: *classA = 1; *classB = 2; break;
    default: *classA = 0; *classB = 0; break;
    }
}

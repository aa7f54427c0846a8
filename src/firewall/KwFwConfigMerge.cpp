// Loading the instance's firewall configuration files, folding them into one record, and the dump
// of a record into the firewall debug log.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <strings.h>
#include <sys/stat.h>

#include "firewall/KwFwConfig.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"

namespace {

// The files, in the order in which later ones override earlier ones.
const char* const kConfigFiles[] = {"FwConfigInstall.txt", "FwConfig.txt", "FwConfigLocal.txt"};

// The dump's line buffer, and the use up to which list items are still appended to a line.
const size_t kDumpBuffer = 65536;
// List loops stop appending items once this many bytes are used. That leaves 20 bytes of the
// 65536-byte buffer for an item started just below the limit; anything longer is cut by
// DumpLine::add, which never writes past the buffer.
const size_t kDumpItemLimit = 65516;

// Valid only for nodes of a routes list, where routes are linked through their link member. A node
// taken from a client or GUID bucket needs clnt_link or guid_link instead.
kwfw_route* RouteOf(kwlist_head* link)
{
    return kwlist_entry(link, kwfw_route, link);
}

// Route identity in the merge: both client names must match, compared without regard to case.
bool SameClients(const kwfw_route* a, const kwfw_route* b)
{
    return strcasecmp(a->remote_client, b->remote_client) == 0 && strcasecmp(a->local_client, b->local_client) == 0;
}

// kwfw_route_cmp has the qsort signature and expects pointers to route pointers, so the addresses
// of the two parameters are passed. The result orders by remote client, then by local client, both
// caseless.
int CompareRoutes(kwfw_route* a, kwfw_route* b)
{
    return kwfw_route_cmp(&a, &b);
}

// Replaces base's list by later's when later's is not empty; free_list empties a list.
template <typename FreeList> void ReplaceNonEmptyList(kwlist_head* base, kwlist_head* later, FreeList free_list)
{
    // An empty list in the later file leaves base's list as it is, so a file that omits a section
    // never wipes entries set by an earlier file.
    if (kwlist_empty(later))
        return;
    // base is emptied first so that later's entries become the whole list rather than being
    // appended to the old ones.
    free_list(base);
    kwlist_splice_tail(later, base);
}

// A flag or the keepalive interval passes from later only when later's file set it. So a default
// in a later file never overrides a value an earlier file gave explicitly.
void MergeFlags(kwfw_config* base, kwfw_config* later)
{
    struct Flag {
        uint8_t* value;
        uint8_t* set;
        uint8_t laterValue;
        uint8_t laterSet;
    };
    // Each entry pairs base's value and set byte with later's copies, so the loop below treats all
    // six flags the same way.
    const Flag flags[] = {
        {&base->force_incoming_httpsa, &base->force_incoming_httpsa_set, later->force_incoming_httpsa,
         later->force_incoming_httpsa_set},
        {&base->force_incoming_https, &base->force_incoming_https_set, later->force_incoming_https,
         later->force_incoming_https_set},
        {&base->lockdown, &base->lockdown_set, later->lockdown, later->lockdown_set},
        {&base->bind_open_ports_only, &base->bind_open_ports_only_set, later->bind_open_ports_only,
         later->bind_open_ports_only_set},
        {&base->keep_history, &base->keep_history_set, later->keep_history, later->keep_history_set},
        {&base->whitelist_mode, &base->whitelist_mode_set, later->whitelist_mode, later->whitelist_mode_set},
    };
    for (const Flag& flag : flags) {
        if (flag.laterSet) {
            *flag.value = flag.laterValue;
            *flag.set = 1;
        }
    }
    if (later->keepalive_interval_set) {
        base->keepalive_interval = later->keepalive_interval;
        base->keepalive_interval_set = 1;
    }
    // tunnel_init_interval has no set byte. NewConfig starts it at -1, so only a positive value
    // read from later counts as given.
    if (later->tunnel_init_interval > 0)
        base->tunnel_init_interval = later->tunnel_init_interval;
    // proxy has no set byte either and is ORed: once any file turns it on, a later file cannot
    // turn it off.
    base->proxy = base->proxy || later->proxy;
    if (later->http_proxy_host) {
        free(base->http_proxy_host);
        base->http_proxy_host = later->http_proxy_host;
        // Ownership of the string moves to base. Nulling later's pointer keeps
        // kwfw_free_config(later) from freeing the string base now holds.
        later->http_proxy_host = nullptr;
    }
    // A port of 0 or less counts as not given, so base's port stays.
    if (later->http_proxy_port > 0)
        base->http_proxy_port = later->http_proxy_port;
}

// Port lists accumulate instead of being replaced. Each of later's ranges is added through
// kwfw_add_port_range, which keeps the list sorted and joins overlapping or adjacent ranges: base
// 100-200 plus later 201-300 becomes 100-300.
void MergePortLists(kwfw_config* base, kwfw_config* later)
{
    kwlist_head* pairs[][2] = {{&base->dynamic_tppm_ports, &later->dynamic_tppm_ports},
                               {&base->tunnel_ports, &later->tunnel_ports},
                               {&base->fallback_tunnel_ports, &later->fallback_tunnel_ports},
                               {&base->data_ports, &later->data_ports}};
    for (auto& pair : pairs) {
        // later's ranges are only read here; they are released with later at the end of the merge.
        for (kwlist_head* link = pair[1]->next; link != pair[1]; link = link->next) {
            const kwfw_port_range* range = kwlist_entry(link, kwfw_port_range, link);
            kwfw_add_port_range(pair[0], range->lo, range->hi);
        }
    }
}

// A later route between the same clients replaces base's, unless either is a fallback route.
void DropReplacedRoutes(kwfw_config* base, kwfw_config* later)
{
    // The next link is read before the route may be freed.
    for (kwlist_head* link = base->routes.next; link != &base->routes;) {
        kwfw_route* route = RouteOf(link);
        link = link->next;
        // A fallback route in base is never replaced, so several fallback routes between the same
        // clients can stand side by side.
        if (route->fallback)
            continue;
        // later's client table was filled by CompleteRoutes when its file was read. It is keyed by
        // remote client only, so each candidate is checked against both names.
        kwlist_head* bucket = kwfw_get_string_bucket(later->routes_by_clnt, route->remote_client);
        for (kwlist_head* other = bucket->next; other != bucket; other = other->next) {
            const kwfw_route* candidate = kwlist_entry(other, kwfw_route, clnt_link);
            // A later fallback route displaces nothing; only a plain or proxy route between the
            // same two clients does.
            if (!candidate->fallback && SameClients(route, candidate)) {
                // One match is enough, and route must not be touched after it is freed.
                kwfw_free_route(route);
                break;
            }
        }
    }
}

// Later's routes go to their sorted places in base's list, after base's routes that compare equal.
void InsertLaterRoutes(kwfw_config* base, kwfw_config* later)
{
    // Both lists are sorted by kwfw_route_cmp: CompleteRoutes sorts each file, and this merge
    // keeps the order. So the insertion point only moves forward, and one pass merges the lists.
    // Equal routes are passed over (<= 0), so a later route lands after base's equals, and later
    // routes that compare equal keep their order.
    kwlist_head* position = base->routes.next;
    while (!kwlist_empty(&later->routes)) {
        kwfw_route* route = RouteOf(later->routes.next);
        // The route leaves later's list here. Its clnt_link and guid_link still sit in later's
        // tables until RehashRoutes moves them.
        kwlist_del(&route->link);
        while (position != &base->routes && CompareRoutes(RouteOf(position), route) <= 0)
            position = position->next;
        kwlist_insert_before(&route->link, position);
    }
}

// Every route's client and GUID links are taken out of whichever table holds them, base's or
// later's, and added to base's tables in list order; a route without a GUID is filed under the
// empty string. This must run after InsertLaterRoutes, and before MergePendingTppms, which looks
// routes up by GUID.
void RehashRoutes(kwfw_config* base)
{
    // Recomputed from scratch; the first route without a GUID clears it below.
    base->all_routes_have_guid = 1;
    for (kwlist_head* link = base->routes.next; link != &base->routes; link = link->next) {
        kwfw_route* route = RouteOf(link);
        kwlist_del(&route->clnt_link);
        kwlist_del(&route->guid_link);
        kwlist_add_tail(&route->clnt_link, kwfw_get_string_bucket(base->routes_by_clnt, route->remote_client));
        kwlist_add_tail(&route->guid_link,
                        kwfw_get_string_bucket(base->routes_by_guid, route->remote_guid ? route->remote_guid : ""));
        if (!route->remote_guid)
            base->all_routes_have_guid = 0;
    }
}

// The first route in list order keeps a third-party local port; later mappings of it go.
void DropConflictingTppms(kwfw_config* base)
{
    // Routes that map any third-party port, in list order, so "first" means first in sorted order.
    std::vector<kwfw_route*> mapping;
    for (kwlist_head* link = base->routes.next; link != &base->routes; link = link->next) {
        if (!kwlist_empty(&RouteOf(link)->tppm))
            mapping.push_back(RouteOf(link));
    }
    // Each entry of an earlier route removes every entry with the same local port from all routes
    // after it, logging both. Entries of one route are not compared with each other here. Example:
    // if routes A and B both map local port 8080 and A sorts first, B's mapping goes.
    for (size_t r = 0; r < mapping.size(); ++r) {
        kwfw_route* route = mapping[r];
        for (kwlist_head* p = route->tppm.next; p != &route->tppm; p = p->next) {
            const kwfw_tppm* kept = kwlist_entry(p, kwfw_tppm, link);
            for (size_t t = r + 1; t < mapping.size(); ++t) {
                kwfw_route* other = mapping[t];
                for (kwlist_head* u = other->tppm.next; u != &other->tppm;) {
                    kwfw_tppm* entry = kwlist_entry(u, kwfw_tppm, link);
                    // Advanced before the entry is unlinked and freed.
                    u = u->next;
                    if (entry->local_port != kept->local_port)
                        continue;
                    kwfw_log_msg(0, 0, 1, "_kwfw_merge_configs",
                                 "3rd-party port map %d:%d in route %s=>%s conflicts with %d:%d in route %s=>%s and is ignored.",
                                 entry->local_port, entry->remote_port, other->local_client, other->remote_client,
                                 kept->local_port, kept->remote_port, route->local_client, route->remote_client);
                    kwlist_del(&entry->link);
                    kwfw_free_tppm(entry);
                }
            }
        }
    }
}

// Two null strings count as equal; a null and a non-null string never do.
bool SameText(const char* a, const char* b)
{
    return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

// Pending entries are vpnclient tppm lines that kwfw_apply_tmp_tppm could not yet attach to a
// route. A later entry whose dst matches one already pending in base is freed, and base's entry is
// kept; this includes entries moved from later in earlier turns. The rest join base's list.
void MergePendingTppms(kwfw_config* base, kwfw_config* later)
{
    while (!kwlist_empty(&later->tmp_tppms)) {
        kwfw_tmp_tppm* pending = kwlist_entry(later->tmp_tppms.next, kwfw_tmp_tppm, link);
        kwlist_del(&pending->link);
        bool held = false;
        for (kwlist_head* link = base->tmp_tppms.next; link != &base->tmp_tppms && !held; link = link->next)
            held = SameText(kwlist_entry(link, kwfw_tmp_tppm, link)->dst, pending->dst);
        if (held)
            kwfw_free_tmp_tppm(pending);
        else
            kwlist_add_tail(&pending->link, &base->tmp_tppms);
    }
    // This runs over the whole merged list, since routes added from later may now carry the GUIDs
    // that pending entries name. It depends on the tables RehashRoutes rebuilt.
    kwfw_apply_tmp_tppm(base);
}

// Removes client (caseless) from the sorted client array of group.
void RemoveClient(kwfw_throttle_group* group, const char* client)
{
    for (int32_t i = 0; i < group->client_count; ++i) {
        const int order = strcasecmp(group->clients[i], client);
        if (order > 0)
            return;
        if (order < 0)
            continue;
        free(group->clients[i]);
        memmove(&group->clients[i], &group->clients[i + 1],
                sizeof(char*) * static_cast<size_t>(group->client_count - i - 1));
        --group->client_count;
        --i;
    }
}

// Each later group moves to the tail of base's list once base's groups are adjusted. Group names
// match case-sensitively, client names caseless.
void MergeThrottleGroups(kwfw_config* base, kwfw_config* later)
{
    while (!kwlist_empty(&later->throttle_groups)) {
        kwfw_throttle_group* group = kwlist_entry(later->throttle_groups.next, kwfw_throttle_group, link);
        kwlist_del(&group->link);
        // A group of the same name is replaced; either way the group's clients leave every other
        // group, so that a client belongs to one group only.
        for (kwlist_head* link = base->throttle_groups.next; link != &base->throttle_groups;) {
            kwfw_throttle_group* old = kwlist_entry(link, kwfw_throttle_group, link);
            link = link->next;
            if (strcmp(old->name, group->name) == 0) {
                kwlist_del(&old->link);
                kwfw_free_throttle_group(old);
                continue;
            }
            for (int32_t i = 0; i < group->client_count; ++i)
                RemoveClient(old, group->clients[i]);
        }
        kwlist_add_tail(&group->link, &base->throttle_groups);
    }
    // A group whose every client moved to a later group has nothing left to throttle and is freed.
    for (kwlist_head* link = base->throttle_groups.next; link != &base->throttle_groups;) {
        kwfw_throttle_group* group = kwlist_entry(link, kwfw_throttle_group, link);
        link = link->next;
        if (group->client_count == 0) {
            kwlist_del(&group->link);
            kwfw_free_throttle_group(group);
        }
    }
}

// A clear line in later's section (acl_clear) makes later's table replace base's outright, even
// when later's is null; otherwise kwfw_merge_acl_hashes combines the two. later's slot is nulled
// after a move, so freeing later does not free the table base now holds.
void MergeAcls(kwfw_config* base, kwfw_config* later)
{
    for (int i = 0; i < KWFW_ACL_COUNT; ++i) {
        if (later->acl_clear[i]) {
            kwfw_free_acl_hash(base->acl[i]);
            base->acl[i] = later->acl[i];
            later->acl[i] = nullptr;
        } else {
            kwfw_merge_acl_hashes(&base->acl[i], &later->acl[i]);
        }
    }
}

// One line of the dump, built in a fixed buffer.
class DumpLine {
public:
    // The caller owns the buffer, which must hold kDumpBuffer bytes. Clearing here makes the first
    // add start at offset 0.
    explicit DumpLine(char* buffer) : m_buffer(buffer) { clear(); }
    void clear()
    {
        m_used = 0;
        m_buffer[0] = '\0';
    }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once the line is full, further text is dropped without notice.
        if (m_used + 1 >= kDumpBuffer)
            return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(m_buffer + m_used, kDumpBuffer - m_used, format, args);
        va_end(args);
        // vsnprintf returns the length it wanted to write, so after truncation m_used is clamped
        // to kDumpBuffer - 1, the terminator's position. With 65530 used and 10 wanted, m_used
        // becomes 65535, and later adds return at once.
        if (n > 0)
            m_used = m_used + static_cast<size_t>(n) < kDumpBuffer ? m_used + static_cast<size_t>(n) : kDumpBuffer - 1;
    }
    // Whether one more list item may be appended.
    bool room() const { return m_used < kDumpItemLimit; }
    void write()
    {
        // The line goes in as a %s argument, so a % in a client name is not read as a format.
        kwfw_log_msg(0, 0, 0, "", "%s", m_buffer);
        // Each write leaves the next line empty.
        clear();
    }
    void write(const char* text)
    {
        // Any partly built line is dropped first, so the text stands alone.
        clear();
        add("%s", text);
        write();
    }

private:
    char* m_buffer;
    size_t m_used;
};

// A range as the dump writes it; anyZero: 0..0 is "any".
void AddRange(DumpLine& line, const kwfw_port_range* range, const char* separator, bool anyZero)
{
    // Only the tunnel port lists pass anyZero. A one-port range prints without a dash: 80..80
    // gives "80", while 8000..8080 gives "8000-8080".
    if (anyZero && range->lo == 0 && range->hi == 0)
        line.add("%sany", separator);
    else if (range->lo == range->hi)
        line.add("%s%d", separator, range->lo);
    else
        line.add("%s%d-%d", separator, range->lo, range->hi);
}

// Every range on one line, items while there is room.
void AddRanges(DumpLine& line, const kwlist_head* list)
{
    const char* separator = "";
    // Items stop silently once room() fails; unlike portmap, no "..." marks the cut.
    for (kwlist_head* link = list->next; link != list && line.room(); link = link->next) {
        AddRange(line, kwlist_entry(link, kwfw_port_range, link), separator, false);
        separator = ",";
    }
}

// name=ranges lines of at most 7 ranges each; nothing for an empty list.
void DumpIncomingPorts(DumpLine& line, const char* name, const kwlist_head* list, bool anyZero)
{
    // Seven ranges go on each line, and each line starts again with name=, so nine ranges give one
    // line of seven and one of two. The write after the loop flushes a partial line; there is none
    // when the count is a multiple of seven.
    int onLine = 0;
    for (kwlist_head* link = list->next; link != list; link = link->next) {
        if (onLine == 0)
            line.add("%s=", name);
        AddRange(line, kwlist_entry(link, kwfw_port_range, link), onLine ? "," : "", anyZero);
        if (++onLine == 7) {
            line.write();
            onLine = 0;
        }
    }
    if (onLine)
        line.write();
}

// DIP routes are printed by DumpRoute's own branch; any value not listed prints "UNKNOWN".
const char* TypeName(uint8_t type)
{
    switch (type) {
    case KWFW_ROUTE_PASSIVE: return "passive";
    case KWFW_ROUTE_ONDEMAND: return "ondemand";
    case KWFW_ROUTE_PERSISTENT: return "persistent";
    case KWFW_ROUTE_THROTTLING: return "throttling";
    default: return "UNKNOWN";
    }
}

// Indexed in the same order as the reader's kProtos, where the stored protocol is the index.
const char* ProtoName(uint8_t proto)
{
    static const char* const kNames[] = {"raw", "http", "https", "httpsa"};
    return proto < 4 ? kNames[proto] : "UNKNOWN";
}

// Indexed low, med, high; an out-of-range value prints "med", the reader's default.
const char* EncryptionName(uint8_t encryption)
{
    static const char* const kNames[] = {"low", "med", "high"};
    return encryption < 3 ? kNames[encryption] : "med";
}

// Writes a route back as an [outgoing] route line: local client, remote client, then name=value
// pairs, leaving out values at their defaults. A proxy route shows only proxy= among the
// connection settings. A DIP route prints remote_iface from remote_host, where the reader stores
// it. Everything goes on one line, written at the end.
void DumpRoute(DumpLine& line, const kwfw_route* route)
{
    line.add("%s %s ", route->local_client, route->remote_client);
    if (route->remote_guid)
        line.add("remote_guid=%s ", route->remote_guid);
    if (route->fallback)
        line.add("fallback=1 ");
    if (route->bypassable)
        line.add("bypassable=1 ");
    if (route->priority)
        line.add("priority=%d ", route->priority);
    if (route->proxy) {
        line.add("proxy=%s ", route->proxy);
    } else if (route->type == KWFW_ROUTE_DIP) {
        line.add("type=dip local_iface=%s remote_iface=%s ", route->local_iface ? route->local_iface : "",
                 route->remote_host ? route->remote_host : "");
    } else {
        line.add("type=%s ", TypeName(route->type));
        // proto is shown only for these three types; a passive route prints none.
        if (route->type == KWFW_ROUTE_ONDEMAND || route->type == KWFW_ROUTE_PERSISTENT ||
            route->type == KWFW_ROUTE_THROTTLING)
            line.add("proto=%s ", ProtoName(route->proto));
        if (route->local_iface)
            line.add("local_iface=%s ", route->local_iface);
        // remote_host holds the host given by kwfwd=, printed back with its port as host:port.
        if (route->remote_host)
            line.add("kwfwd=%s:%d ", route->remote_host, route->kwfwd_port);
        if (route->kwd_port)
            line.add("kwd_port=%d ", route->kwd_port);
        if (route->compress)
            line.add("compress=%d ", route->compress);
        line.add("encryption=%s ", EncryptionName(route->encryption));
        // streams starts at 1 in NewRoute, so only other counts appear.
        if (route->streams != 1)
            line.add("streams=%d ", route->streams);
        if (!kwlist_empty(&route->extraports)) {
            line.add("extraports=");
            AddRanges(line, &route->extraports);
            line.add(" ");
        }
        if (!kwlist_empty(&route->portmap)) {
            line.add("portmap=");
            const char* separator = "";
            bool cut = false;
            for (kwlist_head* link = route->portmap.next; link != &route->portmap; link = link->next) {
                // When room() fails, the remaining pairs are left out and "..." is appended in
                // their place.
                if (!line.room()) {
                    cut = true;
                    break;
                }
                const kwfw_portmap* pair = kwlist_entry(link, kwfw_portmap, link);
                line.add("%s%d:%d", separator, pair->first_port, pair->second_port);
                separator = ",";
            }
            line.add("%s ", cut ? "..." : "");
        }
    }
    if (!kwlist_empty(&route->tppm)) {
        line.add("tppm=");
        const char* separator = "";
        for (kwlist_head* link = route->tppm.next; link != &route->tppm && line.room(); link = link->next) {
            const kwfw_tppm* entry = kwlist_entry(link, kwfw_tppm, link);
            // A host prints only when set, followed by a colon. A local port 8080 with remote host
            // db and port 5432 gives "8080:db:5432", which ParseTppmItem reads back the same way.
            line.add("%s%s%s%d:%s%s%d", separator, entry->local_host ? entry->local_host : "",
                     entry->local_host ? ":" : "", entry->local_port, entry->remote_host ? entry->remote_host : "",
                     entry->remote_host ? ":" : "", entry->remote_port);
            separator = ",";
        }
    }
    line.write();
}

// A rate as the dump writes it.
void AddRate(DumpLine& line, const int32_t* rate)
{
    if (rate[1] != 0 && rate[2] != 0)
        line.add("%d/%d/%d%%", rate[0], rate[1], rate[2]);
    else
        line.add("%d", rate[0]);
}

// Clients go five to a line, each line starting NAME_remote_clients=, so seven clients give lines
// of five and two. Rules follow day by day, Sunday first, in stored time order, as
// NAME_DAY_HH:MM=first,second. Time is in seconds since midnight, so 30600 prints as 08:30.
void DumpThrottling(DumpLine& line, const kwfw_config* config)
{
    static const char* const kDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    if (kwlist_empty(&config->throttle_groups))
        return;
    line.write("[throttling]");
    for (kwlist_head* link = config->throttle_groups.next; link != &config->throttle_groups; link = link->next) {
        const kwfw_throttle_group* group = kwlist_entry(link, kwfw_throttle_group, link);
        for (int32_t i = 0; i < group->client_count; ++i) {
            if (i % 5 == 0)
                line.add("%s_remote_clients=", group->name);
            line.add("%s%s", i % 5 ? "," : "", group->clients[i]);
            if (i % 5 == 4 || i + 1 == group->client_count)
                line.write();
        }
        for (int day = 0; day < 7; ++day) {
            for (int32_t r = 0; r < group->days[day].count; ++r) {
                const kwfw_throttle_rule& rule = group->days[day].rules[r];
                line.add("%s_%s_%02d:%02d=", group->name, kDays[day], rule.time / 3600, rule.time % 3600 / 60);
                AddRate(line, rule.first);
                line.add(",");
                AddRate(line, rule.second);
                line.write();
            }
        }
    }
}

// The section appears when there is a VPN route or any route with a tppm entry. A route line
// prints its pattern when it is non-empty, otherwise resolvable as 0 or 1 (a stored -1 prints 0);
// a null via prints "direct". Each tppm entry becomes a tppm line whose via is the route's remote
// GUID, or the remote client when there is none, with the client name after a #.
void DumpVpnClient(DumpLine& line, const kwfw_config* config)
{
    bool anyTppm = false;
    for (kwlist_head* link = config->routes.next; link != &config->routes && !anyTppm; link = link->next)
        anyTppm = !kwlist_empty(&RouteOf(link)->tppm);
    if (kwlist_empty(&config->vpn_routes) && !anyTppm)
        return;
    line.write("[vpnclient]");
    for (kwlist_head* link = config->vpn_routes.next; link != &config->vpn_routes; link = link->next) {
        const kwfw_vpnroute* route = kwlist_entry(link, kwfw_vpnroute, link);
        const char* via = route->via ? route->via : "direct";
        if (route->pattern && *route->pattern)
            line.add("route pattern=%s via=%s", route->pattern, via);
        else
            line.add("route resolvable=%d via=%s", route->resolvable > 0 ? 1 : 0, via);
        line.write();
    }
    for (kwlist_head* link = config->routes.next; link != &config->routes; link = link->next) {
        const kwfw_route* route = RouteOf(link);
        for (kwlist_head* t = route->tppm.next; t != &route->tppm; t = t->next) {
            const kwfw_tppm* entry = kwlist_entry(t, kwfw_tppm, link);
            line.add("tppm src=");
            if (entry->local_host)
                line.add("%s:", entry->local_host);
            line.add("%d dst=", entry->local_port);
            if (entry->remote_host)
                line.add("%s:", entry->remote_host);
            line.add("%d via=%s\t# %s", entry->remote_port, route->remote_guid ? route->remote_guid : route->remote_client,
                     route->remote_client);
            line.write();
        }
    }
}

} // namespace

// snprintf returns the length it needed without the terminator, so the path fits only when that
// length is below size; with size 4096, a 4096-character path fails. On failure the buffer is
// emptied, so no truncated path is left behind, and the failure is logged.
bool kwfw_build_config_path(char* buffer, size_t size, const char* dir, const char* name)
{
    const int needed = snprintf(buffer, size, "%s/%s", dir, name);
    if (needed >= 0 && static_cast<size_t>(needed) < size)
        return true;
    if (size > 0)
        buffer[0] = '\0';
    kwfw_log_msg(0, 0, 1, "kwfw_read_config", "Path \"%s/%s\" is too long", dir, name);
    return false;
}

// A null path makes kwfw_read_config_file return a new record of defaults without touching the
// file system.
kwfw_config* kwfw_get_default_config()
{
    return kwfw_read_config_file(nullptr);
}

// Reads the files of kConfigFiles from the config directory in order and folds each onto the
// result, so later files override earlier ones. A file stat cannot see is skipped. A file that
// exists but fails to read, or a path too long for PATH_MAX, discards everything and returns NULL.
// With no directory, or no file read, the defaults are returned.
kwfw_config* kwfw_read_config()
{
    const char* dir = kwfw_get_config_dir();
    if (!dir)
        return kwfw_get_default_config();
    kwfw_config* merged = nullptr;
    for (const char* name : kConfigFiles) {
        char path[PATH_MAX];
        if (!kwfw_build_config_path(path, sizeof path, dir, name)) {
            kwfw_free_config(merged);
            return nullptr;
        }
        struct stat info;
        if (stat(path, &info) != 0)
            continue;
        kwfw_config* read = kwfw_read_config_file(path);
        if (!read) {
            kwfw_free_config(merged);
            return nullptr;
        }
        // On the first file read, merged is null, so kwfw_merge_configs returns read itself.
        merged = kwfw_merge_configs(merged, read);
    }
    return merged ? merged : kwfw_get_default_config();
}

// Consumes both records. With both present, later is merged into base, freed, and base is
// returned; with one null, the other comes back unchanged. The step order matters: base's replaced
// routes are dropped before later's are inserted, tables are rebuilt before GUID lookups, and tppm
// conflicts are settled before pending tppms attach.
kwfw_config* kwfw_merge_configs(kwfw_config* base, kwfw_config* later)
{
    if (!base)
        return later;
    if (!later)
        return base;
    kwfw_log_msg(0, 0, 0, "", "Merging configs in one...");
    MergeFlags(base, later);
    MergePortLists(base, later);
    // Always taken from later, even when later's file has no dynamic_tppm_iface. Base's value is
    // then replaced by null, which the dump prints as localhost.
    free(base->dynamic_tppm_iface);
    base->dynamic_tppm_iface = later->dynamic_tppm_iface;
    later->dynamic_tppm_iface = nullptr;

    // Must run before InsertLaterRoutes: later's client table still holds later's own routes,
    // which would otherwise match themselves once they sit in base's list.
    DropReplacedRoutes(base, later);
    InsertLaterRoutes(base, later);
    RehashRoutes(base);
    DropConflictingTppms(base);
    MergePendingTppms(base, later);
    MergeThrottleGroups(base, later);
    MergeAcls(base, later);
    ReplaceNonEmptyList(&base->ip_whitelist, &later->ip_whitelist, kwfw_free_iplist);
    ReplaceNonEmptyList(&base->ip_blacklist, &later->ip_blacklist, kwfw_free_iplist);
    ReplaceNonEmptyList(&base->vpn_routes, &later->vpn_routes, [](kwlist_head* list) {
        while (!kwlist_empty(list)) {
            kwlist_head* link = list->next;
            kwlist_del(link);
            kwfw_free_vpnroute(kwlist_entry(link, kwfw_vpnroute, link));
        }
    });
    // Frees what remains of later; strings and tables moved to base above had later's pointers
    // nulled first.
    kwfw_free_config(later);
    return base;
}

// The 64 KiB line buffer is allocated once and shared: DumpLine writes through it, then log_acls
// and log_iplist are handed the same buffer and size. A null config or a failed allocation logs
// nothing.
void kwfw_log_config(kwfw_config* config)
{
    if (!config)
        return;
    char* buffer = static_cast<char*>(malloc(kDumpBuffer));
    if (!buffer)
        return;
    DumpLine line(buffer);
    line.write("Current configuration:");
    line.write("[general]");
    // The uint8_t settings are cast to int8_t before widening, so a value above 127 prints
    // negative: 255 prints as -1.
    const struct {
        const char* name;
        int value;
    } numbers[] = {
        {"keepalive_interval", config->keepalive_interval},
        {"tunnel_init_interval", config->tunnel_init_interval},
        {"force_incoming_httpsa", static_cast<int8_t>(config->force_incoming_httpsa)},
        {"force_incoming_https", static_cast<int8_t>(config->force_incoming_https)},
        {"lockdown", static_cast<int8_t>(config->lockdown)},
        {"proxy", static_cast<int8_t>(config->proxy)},
        {"bind_open_ports_only", static_cast<int8_t>(config->bind_open_ports_only)},
        {"keep_history", static_cast<int8_t>(config->keep_history)},
    };
    for (const auto& number : numbers) {
        line.add("%s=%d", number.name, number.value);
        line.write();
    }
    line.add("dynamic_tppm_iface=%s", config->dynamic_tppm_iface ? config->dynamic_tppm_iface : "localhost");
    line.write();
    // An empty list prints "any", and AddRanges then adds nothing.
    line.add("dynamic_tppm_ports=");
    if (kwlist_empty(&config->dynamic_tppm_ports))
        line.add("any");
    AddRanges(line, &config->dynamic_tppm_ports);
    line.write();
    // The proxy prints only when both a host and a non-zero port are set.
    if (config->http_proxy_host && config->http_proxy_port)
        line.add("[http-proxy]=%s:%d", config->http_proxy_host, config->http_proxy_port);
    else
        line.add("[http-proxy]=NO");
    line.write();

    line.write("[incoming]");
    DumpIncomingPorts(line, "tunnel_ports", &config->tunnel_ports, true);
    DumpIncomingPorts(line, "fallback_tunnel_ports", &config->fallback_tunnel_ports, true);
    DumpIncomingPorts(line, "data_ports", &config->data_ports, false);
    line.add("whitelist_mode=%d", static_cast<int8_t>(config->whitelist_mode));
    line.write();

    line.write("[outgoing]");
    for (kwlist_head* link = config->routes.next; link != &config->routes; link = link->next)
        DumpRoute(line, RouteOf(link));
    DumpThrottling(line, config);
    DumpVpnClient(line, config);

    const struct {
        int table;
        const char* header;
    } acls[] = {
        {KWFW_ACL_VPNROUTER_WHITELIST, "[vpnrouter-whitelist]"}, {KWFW_ACL_VPNROUTER_BLACKLIST, "[vpnrouter-blacklist]"},
        {KWFW_ACL_TPPM_WHITELIST, "[tppm-whitelist]"},           {KWFW_ACL_TPPM_BLACKLIST, "[tppm-blacklist]"},
        {KWFW_ACL_WHITELIST, "[whitelist]"},                     {KWFW_ACL_BLACKLIST, "[blacklist]"},
    };
    // A table prints only when present, so a section without one is absent from the dump.
    for (const auto& acl : acls) {
        if (config->acl[acl.table])
            log_acls(buffer, kDumpBuffer, config->acl[acl.table], acl.header);
    }
    if (!kwlist_empty(&config->ip_whitelist))
        log_iplist(buffer, kDumpBuffer, &config->ip_whitelist, "[ip-whitelist]");
    if (!kwlist_empty(&config->ip_blacklist))
        log_iplist(buffer, kDumpBuffer, &config->ip_blacklist, "[ip-blacklist]");
    free(buffer);
}

// The hash tables of routes and access-list rules, their log lines, and the free functions of
// every record of a firewall configuration.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firewall/KwFwConfig.h"
#include "firewall/KwFwUtils.h"

namespace {

// Only 'A' to 'Z' are folded, whatever the locale, so that a name hashes alike everywhere.
unsigned char kwfw_tolower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Appends formatted text to the line in buffer (length bytes) at *used; a line that would not
// fit is cut and *used stops at the end of the buffer.
void Append(char* buffer, size_t length, size_t* used, const char* format, ...) __attribute__((format(printf, 4, 5)));
void Append(char* buffer, size_t length, size_t* used, const char* format, ...)
{
    // A buffer that is full, with only the NUL left, takes nothing more.
    if (*used + 1 >= length)
        return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer + *used, length - *used, format, args);
    va_end(args);
    if (n < 0)
        return;
    *used = (*used + static_cast<size_t>(n) < length) ? *used + static_cast<size_t>(n) : length - 1;
}

// Unlinks every element of list and hands its link to freeOne.
template <typename FreeOne> void DrainList(kwlist_head* list, FreeOne freeOne)
{
    while (!kwlist_empty(list)) {
        // Each link is unlinked before freeOne sees it, so freeOne may free it or link it into
        // another list.
        kwlist_head* link = list->next;
        kwlist_del(link);
        freeOne(link);
    }
}

void FreeRangeList(kwlist_head* list)
{
    DrainList(list, [](kwlist_head* link) { free(kwlist_entry(link, kwfw_port_range, link)); });
}

} // namespace

kwfw_hash_table* create_hash_table(kwfw_hash_table** slot)
{
    // An existing table in *slot is returned as it is. A new table is stored there only after
    // every bucket is an empty list.
    if (*slot)
        return *slot;
    kwfw_hash_table* table = static_cast<kwfw_hash_table*>(malloc(sizeof(kwfw_hash_table)));
    if (!table) {
        kwfw_log_msg(0, 0, 1, "create_hash_table", "Out of memory while allocating a hash table");
        return nullptr;
    }
    for (kwlist_head& bucket : table->buckets)
        kwlist_init(&bucket);
    *slot = table;
    return table;
}

uint32_t kwfw_get_string_hash(const char* text)
{
    uint32_t hash = 5381;
    if (!text)
        return hash;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        hash = hash * 33 + kwfw_tolower(*p) - 31;
    return hash;
}

kwlist_head* kwfw_get_string_bucket(kwfw_hash_table* table, const char* text)
{
    // The 32-bit product shifted right by 17 leaves an index from 0 to 32767, so buckets must hold
    // at least that many lists.
    const uint32_t index = (kwfw_get_string_hash(text) * 0x9E3779B9u) >> 17;
    return &table->buckets[index];
}

void kwfw_hash_acl(kwfw_hash_table* table, kwfw_acl* rule)
{
    const char* clnt = rule->clnt ? rule->clnt : "";
    kwlist_head* bucket = kwfw_get_string_bucket(table, clnt);
    kwlist_head* position = bucket->next;
    for (; position != bucket; position = position->next) {
        const kwfw_acl* other = kwlist_entry(position, kwfw_acl, link);
        // Rules stay sorted by clnt within a bucket, with null read as "". A new rule goes before
        // the first strictly greater clnt, so rules with an equal clnt keep their insertion order.
        if (strcmp(other->clnt ? other->clnt : "", clnt) > 0)
            break;
    }
    kwlist_insert_before(&rule->link, position);
}

void kwfw_merge_acl_hashes(kwfw_hash_table** base, kwfw_hash_table** later)
{
    if (!*later)
        return;
    // When base is empty, it simply takes the table from later.
    if (!*base) {
        *base = *later;
        *later = nullptr;
        return;
    }
    kwfw_hash_table* target = *base;
    for (kwlist_head& bucket : (*later)->buckets)
        DrainList(&bucket, [target](kwlist_head* link) { kwfw_hash_acl(target, kwlist_entry(link, kwfw_acl, link)); });
    free(*later);
    *later = nullptr;
}

void log_acls(char* buffer, size_t length, kwfw_hash_table* table, const char* header)
{
    if (!buffer || length == 0)
        return;
    // The header is logged even when there is no table.
    kwfw_log_msg(0, 0, 0, "", "%s", header);
    if (!table)
        return;
    for (kwlist_head& bucket : table->buckets) {
        for (kwlist_head* link = bucket.next; link != &bucket; link = link->next) {
            const kwfw_acl* rule = kwlist_entry(link, kwfw_acl, link);
            size_t used = 0;
            // Each rule gets its own line, rebuilt from the start of the buffer.
            buffer[0] = '\0';
            Append(buffer, length, &used, "acl clnt=%s ", rule->clnt ? rule->clnt : "*");
            // A non-zero user is logged in preference to usergrp, and neither is logged when both
            // are 0.
            if (rule->user)
                Append(buffer, length, &used, "user=%d ", rule->user);
            else if (rule->usergrp)
                Append(buffer, length, &used, "usergrp=%d ", rule->usergrp);
            Append(buffer, length, &used, "dst=%s ports=", rule->dst ? rule->dst : "@self@");
            const char* separator = "";
            for (const kwlist_head* p = rule->ports.next; p != &rule->ports; p = p->next) {
                const kwfw_port_range* range = kwlist_entry(const_cast<kwlist_head*>(p), kwfw_port_range, link);
                // A range whose lo is KWFW_SVCPORTS prints as a marker instead of numbers, and a
                // range with lo equal to hi prints as a single port.
                if (range->lo == KWFW_SVCPORTS)
                    Append(buffer, length, &used, "%s@svcports@", separator);
                else if (range->lo != range->hi)
                    Append(buffer, length, &used, "%s%d-%d", separator, range->lo, range->hi);
                else
                    Append(buffer, length, &used, "%s%d", separator, range->lo);
                separator = ",";
            }
            kwfw_log_msg(0, 0, 0, "", "%s", buffer);
        }
    }
}

void log_iplist(char* buffer, size_t length, kwlist_head* list, const char* header)
{
    if (!buffer || length == 0)
        return;
    kwfw_log_msg(0, 0, 0, "", "%s", header);
    if (!list)
        return;
    size_t used = 0;
    int onLine = 0;
    buffer[0] = '\0';
    for (kwlist_head* link = list->next; link != list; link = link->next) {
        const kwfw_iplist_entry* entry = kwlist_entry(link, kwfw_iplist_entry, link);
        Append(buffer, length, &used, "%s%s", onLine ? " " : "", entry->text);
        // Entries are logged four to a line.
        if (++onLine == 4) {
            kwfw_log_msg(0, 0, 0, "", "%s", buffer);
            used = 0;
            onLine = 0;
            buffer[0] = '\0';
        }
    }
    // A last line holding one to three entries is logged as well.
    if (onLine)
        kwfw_log_msg(0, 0, 0, "", "%s", buffer);
}

void kwfw_free_port_range_list(kwlist_head* list)
{
    if (list)
        FreeRangeList(list);
}

void kwfw_free_tppm(kwfw_tppm* entry)
{
    if (!entry)
        return;
    free(entry->local_host);
    free(entry->remote_host);
    free(entry);
}

void kwfw_free_route(kwfw_route* route)
{
    if (!route)
        return;
    // A route still linked anywhere leaves its lists intact behind it.
    kwlist_del(&route->link);
    kwlist_del(&route->clnt_link);
    kwlist_del(&route->guid_link);
    free(route->local_client);
    free(route->remote_client);
    free(route->remote_guid);
    free(route->local_iface);
    free(route->remote_host);
    free(route->proxy);
    // The route's own lists are emptied and each element freed before the route itself.
    FreeRangeList(&route->extraports);
    DrainList(&route->portmap, [](kwlist_head* link) { free(kwlist_entry(link, kwfw_portmap, link)); });
    DrainList(&route->tppm, [](kwlist_head* link) { kwfw_free_tppm(kwlist_entry(link, kwfw_tppm, link)); });
    free(route);
}

void kwfw_free_vpnroute(kwfw_vpnroute* entry)
{
    if (!entry)
        return;
    free(entry->pattern);
    free(entry->via);
    free(entry);
}

void kwfw_free_tmp_tppm(kwfw_tmp_tppm* entry)
{
    if (!entry)
        return;
    free(entry->src);
    free(entry->dst);
    free(entry->via);
    free(entry);
}

void kwfw_free_acl(kwfw_acl* rule)
{
    if (!rule)
        return;
    free(rule->clnt);
    free(rule->dst);
    FreeRangeList(&rule->ports);
    free(rule);
}

void kwfw_free_acl_hash(kwfw_hash_table* table)
{
    if (!table)
        return;
    for (kwlist_head& bucket : table->buckets)
        DrainList(&bucket, [](kwlist_head* link) { kwfw_free_acl(kwlist_entry(link, kwfw_acl, link)); });
    free(table);
}

void kwfw_free_throttle_group(kwfw_throttle_group* group)
{
    if (!group)
        return;
    for (kwfw_throttle_day& day : group->days)
        free(day.rules);
    for (int32_t i = 0; i < group->client_count; ++i)
        free(group->clients[i]);
    free(group->clients);
    free(group->name);
    free(group);
}

void kwfw_free_iplist(kwlist_head* list)
{
    if (!list)
        return;
    DrainList(list, [](kwlist_head* link) {
        kwfw_iplist_entry* entry = kwlist_entry(link, kwfw_iplist_entry, link);
        free(entry->text);
        free(entry);
    });
}

void kwfw_free_config(kwfw_config* config)
{
    if (!config)
        return;
    free(config->http_proxy_host);
    free(config->dynamic_tppm_iface);
    FreeRangeList(&config->dynamic_tppm_ports);
    FreeRangeList(&config->tunnel_ports);
    FreeRangeList(&config->fallback_tunnel_ports);
    FreeRangeList(&config->data_ports);
    DrainList(&config->routes, [](kwlist_head* link) { kwfw_free_route(kwlist_entry(link, kwfw_route, link)); });
    DrainList(&config->throttle_groups, [](kwlist_head* link) { kwfw_free_throttle_group(kwlist_entry(link, kwfw_throttle_group, link)); });
    // The route tables only link routes freed above.
    free(config->routes_by_clnt);
    free(config->routes_by_guid);
    DrainList(&config->vpn_routes, [](kwlist_head* link) { kwfw_free_vpnroute(kwlist_entry(link, kwfw_vpnroute, link)); });
    for (kwfw_hash_table* table : config->acl)
        kwfw_free_acl_hash(table);
    // Only the list elements are freed; the list heads live inside config and go with it.
    kwfw_free_iplist(&config->ip_whitelist);
    kwfw_free_iplist(&config->ip_blacklist);
    DrainList(&config->tmp_tppms, [](kwlist_head* link) { kwfw_free_tmp_tppm(kwlist_entry(link, kwfw_tmp_tppm, link)); });
    free(config);
}

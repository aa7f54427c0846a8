#pragma once
// The firewall configuration as plain records: one kwfw_config per configuration file, its
// routes, port lists, access-list rules, throttle groups and VPN entries, the fixed-size hash
// tables that index routes and rules, and the reader that turns one file into one record.
//
// Records are calloc'ed, strings are malloc'ed copies owned by the record that holds them, and
// every record kind has its own free function. Failures are written to the firewall log
// (kwfw_log_msg) and returned as NULL; a rejected configuration line is logged and skipped.
#include <cstddef>
#include <cstdint>

// An intrusive circular doubly-linked list. A head points to itself when the list is empty; an
// element embeds one link per list it can belong to.
struct kwlist_head {
    kwlist_head* next;
    kwlist_head* prev;
};

inline void kwlist_init(kwlist_head* head)
{
    head->next = head;
    head->prev = head;
}

inline bool kwlist_empty(const kwlist_head* head)
{
    return head->next == head;
}

// Links entry in just before position (before the head: at the end of the list).
inline void kwlist_insert_before(kwlist_head* entry, kwlist_head* position)
{
    entry->prev = position->prev;
    entry->next = position;
    position->prev->next = entry;
    position->prev = entry;
}

inline void kwlist_add_tail(kwlist_head* entry, kwlist_head* head)
{
    kwlist_insert_before(entry, head);
}

// Unlinks entry from its list and leaves it pointing to itself.
inline void kwlist_del(kwlist_head* entry)
{
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    kwlist_init(entry);
}

// Moves every element of from to the end of to, in order; from is empty afterwards.
inline void kwlist_splice_tail(kwlist_head* from, kwlist_head* to)
{
    if (kwlist_empty(from))
        return;
    kwlist_head* first = from->next;
    kwlist_head* last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    kwlist_init(from);
}

// The element that embeds the link ptr as its member.
#define kwlist_entry(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

// Number of buckets of every hash table.
const int KWFW_HASH_SIZE = 32768;

// One allocation of KWFW_HASH_SIZE buckets; it never grows and never rehashes.
struct kwfw_hash_table {
    kwlist_head buckets[KWFW_HASH_SIZE];
};

// The special port ranges: "@svcports@" (the instance's service ports) and, in tunnel ports
// only, "any".
const int32_t KWFW_SVCPORTS = -100;
const int32_t KWFW_ANY_PORT = 0;

// One element of a port list. A list stays sorted ascending; no two of its ranges overlap or
// touch.
struct kwfw_port_range {
    int32_t lo;
    int32_t hi;
    kwlist_head link;
};

// Route types and protocols, as the values of kwfw_route::type and kwfw_route::proto.
enum {
    KWFW_ROUTE_PASSIVE = 0,
    KWFW_ROUTE_ONDEMAND = 1,
    KWFW_ROUTE_PERSISTENT = 2,
    KWFW_ROUTE_DIP = 3,
    KWFW_ROUTE_THROTTLING = 4,
};
enum {
    KWFW_PROTO_RAW = 0,
    KWFW_PROTO_HTTP = 1,
    KWFW_PROTO_HTTPS = 2,
    KWFW_PROTO_HTTPSA = 3,
};
enum {
    KWFW_ENCRYPTION_LOW = 0,
    KWFW_ENCRYPTION_MED = 1,
    KWFW_ENCRYPTION_HIGH = 2,
};

// A port pair of a route's portmap; a route's list is sorted by second_port, each once.
struct kwfw_portmap {
    int32_t first_port;
    int32_t second_port;
    kwlist_head link;
};

// A third-party port map of a route. Hosts may be NULL.
struct kwfw_tppm {
    int32_t local_port;
    int32_t remote_port;
    char* local_host;
    char* remote_host;
    kwlist_head link;
};

// One [outgoing] line.
struct kwfw_route {
    char* local_client;
    char* remote_client;
    char* remote_guid;     // NULL when not given
    int32_t line_offset;   // byte offset of the line's start in its file
    uint8_t type;          // KWFW_ROUTE_*
    uint8_t proto;         // KWFW_PROTO_*
    uint8_t bypassable;
    uint8_t fallback;
    uint8_t compress;
    uint8_t encryption;    // KWFW_ENCRYPTION_*, default med
    uint8_t streams;       // 1 to 8
    int8_t priority;
    char* local_iface;     // comma-separated interface list
    char* remote_host;     // the remote_iface list of a "dip" route, else the host of kwfwd=
    int32_t kwfwd_port;
    int32_t kwd_port;
    char* proxy;           // client name of the proxy client
    kwlist_head extraports;
    kwlist_head portmap;   // of kwfw_portmap
    kwlist_head tppm;      // of kwfw_tppm
    kwlist_head link;       // in the configuration's routes
    kwlist_head clnt_link;  // in the table by remote client
    kwlist_head guid_link;  // in the table by remote GUID
};

// A [vpnclient] route line.
struct kwfw_vpnroute {
    int32_t resolvable;    // -1 not given, 0, 1
    char* pattern;
    char* via;             // NULL for "direct"
    kwlist_head link;
};

// A [vpnclient] tppm line not yet attached to a route: src and dst are each a port, optionally
// preceded by a host and a colon; via is a remote GUID.
struct kwfw_tmp_tppm {
    char* src;
    char* dst;
    char* via;
    kwlist_head link;
};

// One token of [ip-whitelist] or [ip-blacklist], as written.
struct kwfw_iplist_entry {
    char* text;
    kwlist_head link;
};

// One access-list rule, hashed by clnt.
struct kwfw_acl {
    char* clnt;            // client GUID, or "*" for any client
    int32_t user;          // 0: none
    int32_t usergrp;       // 0: none
    char* dst;             // destination host; NULL means "@self@"
    kwlist_head ports;
    kwlist_head link;      // in its hash bucket
};

// One throttling rule: the time of day in seconds and two rates of three numbers each.
struct kwfw_throttle_rule {
    int32_t time;
    int32_t first[3];
    int32_t second[3];
};

// The rules of one day, sorted by time, no two at the same time.
struct kwfw_throttle_day {
    kwfw_throttle_rule* rules;
    int32_t count;
    int32_t capacity;
};

// A throttle group with its clients (sorted case-insensitively once read) and seven days,
// Sunday first.
struct kwfw_throttle_group {
    char* name;
    char** clients;
    int32_t client_count;
    int32_t client_capacity;
    kwfw_throttle_day days[7];
    kwlist_head link;
};

// The six access-list sections, in the order of kwfw_config::acl.
enum {
    KWFW_ACL_VPNROUTER_BLACKLIST = 0,
    KWFW_ACL_VPNROUTER_WHITELIST = 1,
    KWFW_ACL_TPPM_BLACKLIST = 2,
    KWFW_ACL_TPPM_WHITELIST = 3,
    KWFW_ACL_BLACKLIST = 4,
    KWFW_ACL_WHITELIST = 5,
    KWFW_ACL_COUNT = 6,
};

// One configuration file, or several merged.
struct kwfw_config {
    int32_t keepalive_interval;      // 300
    int32_t tunnel_init_interval;    // -1: not set
    uint8_t force_incoming_httpsa;
    uint8_t force_incoming_https;
    uint8_t lockdown;                // 1
    uint8_t proxy;
    uint8_t bind_open_ports_only;
    uint8_t all_routes_have_guid;    // 1 when every route has a remote GUID (or none exists)
    uint8_t keep_history;            // 1
    uint8_t whitelist_mode;
    // Set when the file gave a valid value; merging goes by them.
    uint8_t keepalive_interval_set;
    uint8_t force_incoming_httpsa_set;
    uint8_t force_incoming_https_set;
    uint8_t lockdown_set;
    uint8_t bind_open_ports_only_set;
    uint8_t keep_history_set;
    uint8_t whitelist_mode_set;
    char* http_proxy_host;
    int32_t http_proxy_port;
    char* dynamic_tppm_iface;        // NULL means "localhost"
    kwlist_head dynamic_tppm_ports;
    kwlist_head tunnel_ports;
    kwlist_head fallback_tunnel_ports;
    kwlist_head data_ports;
    kwlist_head routes;              // of kwfw_route, sorted by kwfw_route_cmp
    kwlist_head throttle_groups;     // of kwfw_throttle_group, in order of first mention
    kwfw_hash_table* routes_by_clnt; // every route, keyed by remote client
    kwfw_hash_table* routes_by_guid; // every route, keyed by remote GUID ("" when none)
    kwlist_head ip_whitelist;        // of kwfw_iplist_entry
    kwlist_head ip_blacklist;
    kwlist_head vpn_routes;          // of kwfw_vpnroute, file order
    kwlist_head tmp_tppms;           // of kwfw_tmp_tppm not yet attached to a route
    kwfw_hash_table* acl[KWFW_ACL_COUNT];   // NULL: the section never appeared
    uint8_t acl_clear[KWFW_ACL_COUNT];      // the section held a "clear" line
};

// Tables and access lists.

// The table held by *slot; when *slot is NULL a new empty table is stored there first. NULL
// (slot still NULL) when memory is short, logged.
kwfw_hash_table* create_hash_table(kwfw_hash_table** slot);

// Case-insensitive 32-bit string hash; 5381 for NULL.
uint32_t kwfw_get_string_hash(const char* text);

// The bucket of text in table.
kwlist_head* kwfw_get_string_bucket(kwfw_hash_table* table, const char* text);

// Inserts rule into the bucket of its clnt, before the first rule whose clnt is greater
// (strcmp): a bucket stays sorted, rules of equal clnt in insertion order.
void kwfw_hash_acl(kwfw_hash_table* table, kwfw_acl* rule);

// Moves every rule of *later into *base (or hands the table over when *base is NULL) and frees
// the later table; *later is NULL afterwards.
void kwfw_merge_acl_hashes(kwfw_hash_table** base, kwfw_hash_table** later);

// Writes header and one line per rule of table into the firewall debug log, building each line
// in buffer (length bytes; longer lines are cut).
void log_acls(char* buffer, size_t length, kwfw_hash_table* table, const char* header);

// Writes header and the tokens of list, four to a line, into the firewall debug log, building
// each line in buffer (length bytes).
void log_iplist(char* buffer, size_t length, kwlist_head* list, const char* header);

// Free functions: each frees what the record owns, then the record; NULL does nothing. The list
// functions leave the list empty. kwfw_free_route first unlinks the route from every list and
// table it is in (its links must be initialised, as the reader leaves them).
void kwfw_free_config(kwfw_config* config);
void kwfw_free_route(kwfw_route* route);
void kwfw_free_tppm(kwfw_tppm* entry);
void kwfw_free_vpnroute(kwfw_vpnroute* entry);
void kwfw_free_tmp_tppm(kwfw_tmp_tppm* entry);
void kwfw_free_port_range_list(kwlist_head* list);
void kwfw_free_acl(kwfw_acl* rule);
void kwfw_free_acl_hash(kwfw_hash_table* table);
void kwfw_free_throttle_group(kwfw_throttle_group* group);
void kwfw_free_iplist(kwlist_head* list);

// The reader.

// Reads one configuration file into a new record (caller frees with kwfw_free_config). NULL
// when the file is missing, cannot be examined or opened, exceeds 64 MiB, or memory is short;
// rejected lines are logged and skipped. With path NULL: a record of defaults with both route
// tables and nothing else.
kwfw_config* kwfw_read_config_file(const char* path);

// Splits token at its first '=' in place and trims both halves; 0 (logged) without '='.
int kwfw_parse_name_value(char* token, char** name, char** value);

// The next whitespace-delimited token of *cursor, terminated in place; NULL at the end.
char* kwfw_extract_token(char** cursor);

// Appends one entry per token of line to list.
void kwfw_parse_iplist_line(char* line, kwlist_head* list);

// Base-10 number followed by NUL or whitespace; -1 otherwise (also for a number out of range);
// 0 for an empty text.
int parse_int(const char* text);

// A rate: one number, or three numbers separated by '/' and followed by '%' (each in C notation:
// decimal, 0x hexadecimal or 0 octal). An empty text is the number 0. False for anything else.
bool kwfw_parse_throt_rate(const char* text, int32_t* value, int32_t* second, int32_t* third);

// strcasecmp of two client names, for qsort over an array of char*.
int kwfw_cname_cmp(const void* a, const void* b);

// Orders routes by remote client, then local client, both caseless; for qsort over an array of
// kwfw_route*.
int kwfw_route_cmp(const void* a, const void* b);

// Adds [lo, hi] to a sorted port list, absorbing every range it overlaps or touches. The new
// element, or NULL (logged, list unchanged) when memory is short.
kwfw_port_range* kwfw_add_port_range(kwlist_head* list, int32_t lo, int32_t hi);

// Adds the comma-separated items of text ("@svcports@", N or N-M) to list; a bad item is logged
// and skipped.
void kwfw_parse_port_range(const char* text, kwlist_head* list);

// Parses one line of an access-list section into the table held by *table (created when
// needed); "clear" sets *clear_flag. users_allowed and dst_allowed say whether user, usergrp and
// dst are honoured in this section.
void kwfw_parse_acl_line(char* line, kwfw_hash_table** table, uint8_t* clear_flag, const char* section_name,
                         bool users_allowed, bool dst_allowed);

// Attaches each pending TPPM to the first route whose remote GUID equals its via; the ones no
// route takes stay pending.
void kwfw_apply_tmp_tppm(kwfw_config* config);

// A free-standing throttle group "24_7_override" for client "*" with one rule at midnight of
// every day; NULL when memory is short. Free with kwfw_free_24_7_throttle_group.
kwfw_throttle_group* kwfw_create_24_7_throttle_group(int32_t first_rate, int32_t second_rate);
void kwfw_free_24_7_throttle_group(kwfw_throttle_group* group);

// Loading, merging and the dump.

// The configuration of the instance's configuration directory: FwConfigInstall.txt, FwConfig.txt
// and FwConfigLocal.txt, each that exists read and folded in that order. The default
// configuration when there is no directory or none of the files; NULL when a file that exists
// cannot be read or its path does not fit (logged). The caller owns the result.
kwfw_config* kwfw_read_config();

// A record of defaults: every default value, both route tables, no access-list table.
kwfw_config* kwfw_get_default_config();

// Folds later into base and returns base; later is consumed (its parts move into base or are
// freed with it). A NULL side gives the other one.
kwfw_config* kwfw_merge_configs(kwfw_config* base, kwfw_config* later);

// Writes the configuration into the firewall debug log (only while the log mask is on); NULL
// writes nothing.
void kwfw_log_config(kwfw_config* config);

// Builds "dir/name" into buffer (size bytes); false, logged and buffer emptied, when it does not
// fit.
bool kwfw_build_config_path(char* buffer, size_t size, const char* dir, const char* name);

// The reader of one firewall configuration file: every line validated, every rejected line,
// parameter or item logged and skipped, so that one bad line never costs the rest of the file.
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/stat.h>

#include "firewall/KwFwConfig.h"
#include "firewall/KwFwUtils.h"

namespace {

// Function names used as the source tag of log messages.
const char kReader[] = "kwfw_read_config_file";
const char kRoute[] = "kwfw_parse_route";
const char kVpnClient[] = "kwfw_parse_vpnclient_line";
const char kOutOfMemory[] = "Memory allocation failed.";

// Size of the line buffer and of the scratch buffer; a longer line continues as the next one.
const size_t kLineBuffer = 65536;
// Largest file read.
const long long kMaxFileSize = 0x4000000;

// Index 0 is Sunday, matching group->days and the dump's day names, so a rule for "mon" or
// "monday" lands in days[1].
const char* const kDayShort[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kDayLong[7] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// The cast keeps bytes above 0x7f from reaching isspace as negative values, which it does not
// accept.
bool IsBlank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// A number may be followed only by the end of the text or a blank; nothing after the blank is
// looked at.
bool EndsNumber(char c)
{
    return c == '\0' || IsBlank(c);
}

// strtol of a decimal number that must start at text with a digit; false when there is none or
// it does not fit in 32 bits. *end gets the first character after it.
bool ReadDecimal(const char* text, int32_t* value, const char** end)
{
    // A leading digit is required, so the sign and leading blanks strtol would accept are refused:
    // "-5" and " 5" fail. errno is cleared so a stale ERANGE cannot fail the call. The explicit
    // bounds matter where long is 64 bits, and value and end stay untouched on failure.
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    char* stop = nullptr;
    errno = 0;
    const long number = strtol(text, &stop, 10);
    if (errno == ERANGE || number > INT32_MAX || number < INT32_MIN)
        return false;
    *value = static_cast<int32_t>(number);
    *end = stop;
    return true;
}

// The whole text as a decimal number above 0, nothing after it.
bool PositivePort(const char* text, int32_t* port)
{
    // "80" gives 80, while "80x", "0" and "" fail.
    const char* end = nullptr;
    return ReadDecimal(text, port, &end) && *end == '\0' && *port > 0;
}

// atoi/atol without their undefined overflow: the number saturated to the 32-bit range.
int32_t ToIntSaturated(const char* text)
{
    // There is no end check: "12abc" gives 12, and "" or "abc" give 0.
    errno = 0;
    const long number = strtol(text, nullptr, 10);
    if (number > INT32_MAX)
        return INT32_MAX;
    if (number < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(number);
}

// "0 or 1": parse_int gives 0 or 1 (an empty value is 0).
bool ReadFlag(const char* value, uint8_t* flag)
{
    // parse_int returns -1 when non-blank text follows the number, so "1x" is refused; on refusal
    // the flag keeps its value.
    const int number = parse_int(value);
    if (number != 0 && number != 1)
        return false;
    *flag = static_cast<uint8_t>(number);
    return true;
}

// Replaces *slot by a copy of text; false (slot unchanged) when memory is short.
bool ReplaceCopy(char** slot, const char* text)
{
    char* copy = strdup(text);
    if (!copy)
        return false;
    // The old string is freed only after the copy exists.
    free(*slot);
    *slot = copy;
    return true;
}

// calloc zero-fills the record, so counts and flags start at 0; list heads still need kwlist_init
// before use.
template <typename T> T* NewRecord()
{
    return static_cast<T*>(calloc(1, sizeof(T)));
}

// Splits an item list at commas (text itself is left alone).
std::vector<std::string> Items(const char* text)
{
    return splitByCommas(text);
}

const char* SkipBlanks(const char* text)
{
    while (IsBlank(*text))
        ++text;
    return text;
}

// Declared ahead because the route and vpnclient parsers use it with their own log tag; the public
// kwfw_parse_name_value wraps it with the reader's tag.
int NameValue(char* token, char** name, char** value, const char* function);

// The sections of the file, in the order their headers are tested.
enum Section {
    // The state before the first header; lines read then are logged and skipped.
    S_NONE = -1,
    S_GENERAL,
    S_INCOMING,
    S_HTTP_PROXY,
    S_THROTTLING,
    S_OUTGOING,
    S_VPNCLIENT,
    S_VPNROUTER_WHITELIST,
    S_VPNROUTER_BLACKLIST,
    S_TPPM_WHITELIST,
    S_TPPM_BLACKLIST,
    S_WHITELIST,
    S_BLACKLIST,
    S_IP_WHITELIST,
    S_IP_BLACKLIST,
    S_COUNT
};

// Indexed by Section. HeaderOf matches these as prefixes of the line, so "[general] x" still opens
// [general].
const char* const kSectionNames[S_COUNT] = {
    "[general]",          "[incoming]",           "[http-proxy]",    "[throttling]",    "[outgoing]",
    "[vpnclient]",        "[vpnrouter-whitelist]", "[vpnrouter-blacklist]", "[tppm-whitelist]", "[tppm-blacklist]",
    "[whitelist]",        "[blacklist]",          "[ip-whitelist]",  "[ip-blacklist]",
};

// The access-list sections: their table, users allowed, destinations allowed.
struct AclSection {
    // Index into config->acl and config->acl_clear.
    int table;
    bool users;
    bool dst;
};

// Only the vpnrouter lists accept user and usergrp. Those and the tppm lists accept dst; the plain
// whitelist and blacklist accept neither. Any other section gives false.
bool AclOf(Section section, AclSection* acl)
{
    switch (section) {
    case S_VPNROUTER_WHITELIST: *acl = {KWFW_ACL_VPNROUTER_WHITELIST, true, true}; return true;
    case S_VPNROUTER_BLACKLIST: *acl = {KWFW_ACL_VPNROUTER_BLACKLIST, true, true}; return true;
    case S_TPPM_WHITELIST: *acl = {KWFW_ACL_TPPM_WHITELIST, false, true}; return true;
    case S_TPPM_BLACKLIST: *acl = {KWFW_ACL_TPPM_BLACKLIST, false, true}; return true;
    case S_WHITELIST: *acl = {KWFW_ACL_WHITELIST, false, false}; return true;
    case S_BLACKLIST: *acl = {KWFW_ACL_BLACKLIST, false, false}; return true;
    default: return false;
    }
}

void InvalidValue(const char* key, const char* value, const char* section)
{
    kwfw_log_msg(0, 0, 1, kReader, "Invalid %s \"%s\" in section %s ignored", key, value, section);
}

void InvalidParameter(const char* key, const char* section)
{
    kwfw_log_msg(0, 0, 1, kReader, "Invalid parameter \"%s\" in section %s ignored", key, section);
}

// [general]
void ParseGeneral(kwfw_config* config, const char* key, const char* value, const char* section)
{
    struct FlagKey {
        const char* name;
        uint8_t* field;
        uint8_t* set;
    };
    // force_incoming_ssl writes the same fields as force_incoming_https. proxy has no set byte, so
    // its set pointer is null; the merge ORs proxy instead of checking a set byte.
    const FlagKey flags[] = {
        {"force_incoming_httpsa", &config->force_incoming_httpsa, &config->force_incoming_httpsa_set},
        {"force_incoming_https", &config->force_incoming_https, &config->force_incoming_https_set},
        {"force_incoming_ssl", &config->force_incoming_https, &config->force_incoming_https_set},
        {"lockdown", &config->lockdown, &config->lockdown_set},
        {"proxy", &config->proxy, nullptr},
        {"bind_open_ports_only", &config->bind_open_ports_only, &config->bind_open_ports_only_set},
        {"keep_history", &config->keep_history, &config->keep_history_set},
    };
    for (const FlagKey& flag : flags) {
        if (strcmp(key, flag.name) != 0)
            continue;
        // A refused value leaves both the flag and its set byte as they were.
        if (!ReadFlag(value, flag.field))
            InvalidValue(key, value, section);
        else if (flag.set)
            *flag.set = 1;
        return;
    }
    if (strcmp(key, "keepalive_interval") == 0 || strcmp(key, "tunnel_init_interval") == 0) {
        const int number = parse_int(value);
        // Both intervals accept 1 to 36000; parse_int's -1 for malformed text falls below the
        // range and is refused.
        if (number < 1 || number > 36000) {
            InvalidValue(key, value, section);
        } else if (key[0] == 'k') {
            config->keepalive_interval = number;
            config->keepalive_interval_set = 1;
        } else {
            // No set byte: NewConfig's -1 marks the interval as not given, and the merge takes
            // only positive values.
            config->tunnel_init_interval = number;
        }
    } else if (strcmp(key, "dynamic_tppm_iface") == 0) {
        if (!ReplaceCopy(&config->dynamic_tppm_iface, value))
            kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
    } else if (strcmp(key, "dynamic_tppm_ports") == 0) {
        // Each dynamic_tppm_ports line adds to the list, where kwfw_add_port_range joins ranges.
        kwfw_parse_port_range(value, &config->dynamic_tppm_ports);
    } else {
        InvalidParameter(key, section);
    }
}

// tunnel_ports and fallback_tunnel_ports: "any", N > 0, N-M; a lone 0 adds nothing.
void ParseTunnelPorts(const char* value, kwlist_head* list, const char* key, const char* section)
{
    // Items are "any", stored as a KWFW_ANY_PORT range, N, or N-M with M > 0 and M >= N. A lone 0
    // is skipped without a log, while 0-5 is accepted; "5-3" and "80x" are logged and skipped.
    for (const std::string& piece : Items(value)) {
        const char* item = SkipBlanks(piece.c_str());
        if (strcmp(item, "any") == 0) {
            kwfw_add_port_range(list, KWFW_ANY_PORT, KWFW_ANY_PORT);
            continue;
        }
        int32_t lo = 0;
        int32_t hi = 0;
        const char* end = nullptr;
        bool valid = ReadDecimal(item, &lo, &end);
        if (valid && *end == '-') {
            valid = ReadDecimal(end + 1, &hi, &end) && hi > 0 && hi >= lo && EndsNumber(*end);
        } else if (valid) {
            valid = EndsNumber(*end);
            hi = lo;
            if (valid && lo == 0)
                continue;
        }
        if (!valid) {
            kwfw_log_msg(0, 0, 1, kReader, "Invalid port range \"%s\" for parameter \"%s\" of section %s ignored",
                         item, key, section);
            continue;
        }
        kwfw_add_port_range(list, lo, hi);
    }
}

// allowed_tppms: each item host:ports or ports becomes a rule for any client.
void ParseAllowedTppms(kwfw_config* config, const char* value)
{
    // Each item becomes a rule for client "*" in the tppm whitelist, whose table is created on
    // first use. If the table cannot be created, the remaining items are dropped without a log.
    for (const std::string& item : Items(value)) {
        if (!create_hash_table(&config->acl[KWFW_ACL_TPPM_WHITELIST]))
            return;
        kwfw_acl* rule = NewRecord<kwfw_acl>();
        if (!rule || !(rule->clnt = strdup("*"))) {
            free(rule);
            kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
            continue;
        }
        kwlist_init(&rule->ports);
        kwlist_init(&rule->link);
        const std::string::size_type colon = item.rfind(':');
        std::string ports = item;
        if (colon != std::string::npos) {
            ports = item.substr(colon + 1);
            // rfind makes only the text after the last colon the ports, so "a:b:80" gives dst
            // "a:b". An item without a colon keeps dst null.
            rule->dst = strdup(item.substr(0, colon).c_str());
            if (!rule->dst) {
                kwfw_free_acl(rule);
                kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
                continue;
            }
        }
        kwfw_parse_port_range(ports.c_str(), &rule->ports);
        kwfw_hash_acl(config->acl[KWFW_ACL_TPPM_WHITELIST], rule);
    }
}

// [incoming]
void ParseIncoming(kwfw_config* config, const char* key, const char* value, const char* section)
{
    // data_ports goes through the general range parser, so @svcports@ and 0 are accepted there,
    // unlike in the tunnel port lists.
    if (strcmp(key, "tunnel_ports") == 0)
        ParseTunnelPorts(value, &config->tunnel_ports, key, section);
    else if (strcmp(key, "fallback_tunnel_ports") == 0)
        ParseTunnelPorts(value, &config->fallback_tunnel_ports, key, section);
    else if (strcmp(key, "data_ports") == 0)
        kwfw_parse_port_range(value, &config->data_ports);
    else if (strcmp(key, "allowed_tppms") == 0)
        ParseAllowedTppms(config, value);
    else if (strcmp(key, "whitelist_mode") == 0) {
        if (ReadFlag(value, &config->whitelist_mode))
            config->whitelist_mode_set = 1;
        else
            kwfw_log_msg(0, 0, 1, kReader, "Invalid whitelist_mode \"%s\" in section %s ignored", value, section);
    } else {
        InvalidParameter(key, section);
    }
}

// [http-proxy]
void ParseHttpProxy(kwfw_config* config, const char* key, const char* value, const char* section)
{
    if (strcmp(key, "host") == 0) {
        // Empty, "user" and "wpad" (in any case) are refused as host names.
        if (!*value || strcasecmp(value, "user") == 0 || strcasecmp(value, "wpad") == 0)
            InvalidValue(key, value, section);
        else if (!ReplaceCopy(&config->http_proxy_host, value))
            kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
    } else if (strcmp(key, "port") == 0) {
        const int port = parse_int(value);
        // parse_int gives 0 for empty text and -1 for malformed text, so both are refused.
        if (port > 0)
            config->http_proxy_port = port;
        else
            InvalidValue(key, value, section);
    } else {
        InvalidParameter(key, section);
    }
}

// [throttling]

kwfw_throttle_group* FindGroup(kwfw_config* config, const char* name)
{
    // Group names are compared case-sensitively, unlike client names.
    for (kwlist_head* link = config->throttle_groups.next; link != &config->throttle_groups; link = link->next) {
        kwfw_throttle_group* group = kwlist_entry(link, kwfw_throttle_group, link);
        if (strcmp(group->name, name) == 0)
            return group;
    }
    return nullptr;
}

// Makes room for one more element in an array that starts at 4 and doubles; false (array as it
// was, logged) when memory is short.
template <typename T> bool Grow(T** array, int32_t count, int32_t* capacity)
{
    // Capacity grows 0, 4, 8, 16 and so on; when there is still room, nothing is allocated.
    if (count < *capacity)
        return true;
    const int32_t wanted = *capacity ? *capacity * 2 : 4;
    T* grown = static_cast<T*>(realloc(*array, sizeof(T) * static_cast<size_t>(wanted)));
    if (!grown) {
        kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
        return false;
    }
    *array = grown;
    *capacity = wanted;
    return true;
}

// calloc leaves every day's rule array null, with count and capacity 0.
kwfw_throttle_group* NewGroup(const char* name)
{
    kwfw_throttle_group* group = NewRecord<kwfw_throttle_group>();
    if (!group)
        return nullptr;
    kwlist_init(&group->link);
    group->name = strdup(name);
    if (!group->name) {
        free(group);
        return nullptr;
    }
    return group;
}

// The group of config holding client (caseless), or NULL.
kwfw_throttle_group* GroupOfClient(kwfw_config* config, const char* client)
{
    // Searches every group, the one being filled included. So a client named twice in one group is
    // refused too, and the log names that group twice.
    for (kwlist_head* link = config->throttle_groups.next; link != &config->throttle_groups; link = link->next) {
        kwfw_throttle_group* group = kwlist_entry(link, kwfw_throttle_group, link);
        for (int32_t i = 0; i < group->client_count; ++i) {
            if (strcasecmp(group->clients[i], client) == 0)
                return group;
        }
    }
    return nullptr;
}

void AddClients(kwfw_config* config, kwfw_throttle_group* group, const char* value)
{
    // Commas and blanks both separate, and runs of them collapse: "a, b ,,c" gives a, b and c. A
    // client already held by any group is logged and skipped, so each client belongs to at most
    // one group of the file.
    const char* p = value;
    for (;;) {
        while (*p == ',' || IsBlank(*p))
            ++p;
        if (!*p)
            return;
        const char* start = p;
        while (*p && *p != ',' && !IsBlank(*p))
            ++p;
        const std::string client(start, p);
        if (kwfw_throttle_group* holder = GroupOfClient(config, client.c_str())) {
            kwfw_log_msg(0, 0, 1, kReader,
                         "Client \"%s\" is already part of throttling group \"%s\". Not adding it again to group \"%s\".",
                         client.c_str(), holder->name, group->name);
            continue;
        }
        // Grow has already logged the allocation failure; the client is skipped and the loop moves
        // on.
        if (!Grow(&group->clients, group->client_count, &group->client_capacity))
            continue;
        char* copy = strdup(client.c_str());
        if (!copy) {
            kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
            continue;
        }
        group->clients[group->client_count++] = copy;
    }
}

int DayIndex(const char* text)
{
    // Case-sensitive: "mon" and "monday" are accepted, "Mon" is not.
    for (int day = 0; day < 7; ++day) {
        if (strcmp(text, kDayShort[day]) == 0 || strcmp(text, kDayLong[day]) == 0)
            return day;
    }
    return -1;
}

// A key is GROUP_X_Y, where X_Y is remote_clients, or one of X and Y is HH:MM and the other a day,
// in either order. "office_mon_08:30" gives group office, day 1 and time 30600 seconds;
// "my_team_08:30_sat" gives group my_team. The group is created as soon as the key splits, even
// when the rest is refused; CompleteThrottleGroups later drops groups without clients or rules.
void ParseThrottling(kwfw_config* config, char* key, const char* value, const char* section, char* scratch)
{
    // The key GROUP_A_B is taken apart in the scratch buffer; GROUP may hold underscores.
    snprintf(scratch, kLineBuffer, "%s", key);
    // The last underscore is cut for a moment so that strrchr finds the one before it, then put
    // back. "a_b" has only one underscore, so middle stays null and the key is refused.
    char* last = strrchr(scratch, '_');
    char* middle = nullptr;
    if (last) {
        *last = '\0';
        middle = strrchr(scratch, '_');
        *last = '_';
    }
    if (!middle) {
        InvalidParameter(key, section);
        return;
    }
    *middle = '\0';
    *last = '\0';
    const char* groupName = scratch;
    const char* a = middle + 1;
    const char* b = last + 1;

    kwfw_throttle_group* group = FindGroup(config, groupName);
    if (!group) {
        group = NewGroup(groupName);
        if (!group) {
            kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
            return;
        }
        kwlist_add_tail(&group->link, &config->throttle_groups);
    }
    if (strcmp(a, "remote") == 0 && strcmp(b, "clients") == 0) {
        AddClients(config, group, value);
        return;
    }
    const char* timeText = nullptr;
    const char* dayText = nullptr;
    // The side that starts with a digit is the time; if neither does, the key is refused.
    if (isdigit(static_cast<unsigned char>(a[0]))) {
        timeText = a;
        dayText = b;
    } else if (isdigit(static_cast<unsigned char>(b[0]))) {
        timeText = b;
        dayText = a;
    } else {
        InvalidParameter(key, section);
        return;
    }
    int hour = 0;
    int minute = 0;
    // sscanf needs hours and minutes: "8:30" works, "0830" does not, and text after the minutes is
    // not checked.
    if (sscanf(timeText, "%d:%d", &hour, &minute) != 2) {
        kwfw_log_msg(0, 0, 1, kReader, "Can't find valid time in parameter name \"%s\" in section %s. Parameter ignored. ",
                     key, section);
        return;
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        kwfw_log_msg(0, 0, 1, kReader, "Invalid time %d:%d in parameter \"%s\" in section %s. Parameter ignored.", hour,
                     minute, key, section);
        return;
    }
    const int day = DayIndex(dayText);
    if (day < 0) {
        kwfw_log_msg(0, 0, 1, kReader, "Invalid day of the week \"%s\" in parameter \"%s\" in section %s. Parameter ignored.",
                     dayText, key, section);
        return;
    }
    kwfw_throttle_rule rule = {};
    rule.time = hour * 3600 + minute * 60;
    // The value is first,second, split at the first comma. Without a comma the second rate stays
    // zero, and an empty first part reads as zeros.
    const std::string text = value;
    const std::string::size_type comma = text.find(',');
    const std::string firstRate = text.substr(0, comma);
    bool valid = kwfw_parse_throt_rate(firstRate.c_str(), &rule.first[0], &rule.first[1], &rule.first[2]);
    if (valid && comma != std::string::npos) {
        const std::string secondRate = text.substr(comma + 1);
        valid = kwfw_parse_throt_rate(secondRate.c_str(), &rule.second[0], &rule.second[1], &rule.second[2]);
    }
    if (!valid) {
        kwfw_log_msg(0, 0, 1, kReader, "Invalid throttling rates \"%s\" for \"%s\" in section %s ignored.", value, key,
                     section);
        return;
    }
    kwfw_throttle_day& slot = group->days[day];
    int32_t at = 0;
    // A day's rules stay sorted by time, and a second rule at the same time is refused. With rules
    // at 08:00 and 18:00, a new 12:00 rule gets at = 1, and the 18:00 rule shifts up one slot.
    while (at < slot.count && slot.rules[at].time < rule.time)
        ++at;
    if (at < slot.count && slot.rules[at].time == rule.time) {
        kwfw_log_msg(0, 0, 1, kReader, "Duplicate rule \"%s\" in section %s ignored.", key, section);
        return;
    }
    if (!Grow(&slot.rules, slot.count, &slot.capacity))
        return;
    memmove(&slot.rules[at + 1], &slot.rules[at], sizeof(kwfw_throttle_rule) * static_cast<size_t>(slot.count - at));
    slot.rules[at] = rule;
    ++slot.count;
}

// [outgoing]

kwfw_route* NewRoute()
{
    // Medium encryption and one stream are the defaults the dump leaves out. Every list head is
    // initialised, so each is a valid empty list before any parameter is read.
    kwfw_route* route = NewRecord<kwfw_route>();
    if (!route)
        return nullptr;
    route->encryption = KWFW_ENCRYPTION_MED;
    route->streams = 1;
    kwlist_init(&route->extraports);
    kwlist_init(&route->portmap);
    kwlist_init(&route->tppm);
    kwlist_init(&route->link);
    kwlist_init(&route->clnt_link);
    kwlist_init(&route->guid_link);
    return route;
}

// Returns -1 when value matches no name; the match is case-sensitive.
int IndexOf(const char* value, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (strcmp(value, names[i]) == 0)
            return i;
    }
    return -1;
}

// Each item is first:second with both ports positive. Pairs stay sorted by second port, and a pair
// repeating a second port already held is dropped without a log. With 80:8080 held, 82:8080 is
// dropped and 83:8500 goes after it.
void ParsePortmap(kwfw_route* route, const char* value)
{
    for (const std::string& item : Items(value)) {
        int32_t first = 0;
        int32_t second = 0;
        const char* end = nullptr;
        bool valid = ReadDecimal(item.c_str(), &first, &end) && first > 0 && *end == ':';
        valid = valid && ReadDecimal(end + 1, &second, &end) && second > 0 && EndsNumber(*end);
        if (!valid) {
            kwfw_log_msg(0, 0, 1, kRoute,
                         "Invalid port pair \"%s\" of route %s=>%s ignored: two port numbers must be separated with a colon",
                         item.c_str(), route->local_client, route->remote_client);
            continue;
        }
        kwlist_head* position = route->portmap.next;
        bool duplicate = false;
        for (; position != &route->portmap; position = position->next) {
            const kwfw_portmap* other = kwlist_entry(position, kwfw_portmap, link);
            duplicate = other->second_port == second;
            if (other->second_port >= second)
                break;
        }
        if (duplicate)
            continue;
        kwfw_portmap* pair = NewRecord<kwfw_portmap>();
        if (!pair) {
            kwfw_log_msg(0, 0, 1, kRoute, "%s", kOutOfMemory);
            continue;
        }
        pair->first_port = first;
        pair->second_port = second;
        kwlist_insert_before(&pair->link, position);
    }
}

// One tppm= item of a route; false only when memory is short.
bool ParseTppmItem(kwfw_route* route, const std::string& item)
{
    // The item is split at every colon; an item without a colon gives a single part, which is
    // refused below.
    std::vector<std::string> parts;
    for (std::string::size_type start = 0;;) {
        const std::string::size_type colon = item.find(':', start);
        parts.push_back(item.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 4) {
        kwfw_log_msg(0, 0, 1, kRoute,
                     "Invalid 3rd party port pair \"%s\" of route %s=>%s ignored: two port numbers must be separated with a colon",
                     item.c_str(), route->local_client, route->remote_client);
        return true;
    }
    std::string localHost;
    std::string remoteHost;
    std::string localPort;
    std::string remotePort;
    int32_t probe = 0;
    // Two parts are local and remote ports; four are lhost:lport:rhost:rport. With three parts the
    // first decides: a positive port means lport:rhost:rport ("8080:db:5432"), anything else
    // lhost:lport:rport ("web:8080:5432").
    if (parts.size() == 2) {
        localPort = parts[0];
        remotePort = parts[1];
    } else if (parts.size() == 3 && PositivePort(parts[0].c_str(), &probe)) {
        localPort = parts[0];
        remoteHost = parts[1];
        remotePort = parts[2];
    } else if (parts.size() == 3) {
        localHost = parts[0];
        localPort = parts[1];
        remotePort = parts[2];
    } else {
        localHost = parts[0];
        localPort = parts[1];
        remoteHost = parts[2];
        remotePort = parts[3];
    }
    int32_t lp = 0;
    int32_t rp = 0;
    if (!PositivePort(localPort.c_str(), &lp)) {
        kwfw_log_msg(0, 0, 1, kRoute, "Invalid third party local port \"%s\" in route %s=>%s ignored", localPort.c_str(),
                     route->local_client, route->remote_client);
        return true;
    }
    if (!PositivePort(remotePort.c_str(), &rp)) {
        kwfw_log_msg(0, 0, 1, kRoute, "Invalid third party remote port \"%s\" in route %s=>%s ignored",
                     remotePort.c_str(), route->local_client, route->remote_client);
        return true;
    }
    // Entries stay sorted by local port; a second entry for the same local port is dropped without
    // a log, and the first is kept.
    kwlist_head* position = route->tppm.next;
    for (; position != &route->tppm; position = position->next) {
        const kwfw_tppm* other = kwlist_entry(position, kwfw_tppm, link);
        if (other->local_port == lp)
            return true;
        if (other->local_port > lp)
            break;
    }
    kwfw_tppm* entry = NewRecord<kwfw_tppm>();
    if (!entry)
        return false;
    kwlist_init(&entry->link);
    entry->local_port = lp;
    entry->remote_port = rp;
    // A host is copied only when one was given; otherwise it stays null.
    if ((!localHost.empty() && !(entry->local_host = strdup(localHost.c_str()))) ||
        (!remoteHost.empty() && !(entry->remote_host = strdup(remoteHost.c_str())))) {
        kwfw_free_tppm(entry);
        return false;
    }
    kwlist_insert_before(&entry->link, position);
    return true;
}

// One name=value parameter of a route; false when memory is short (the route is then dropped).
bool ParseRouteParameter(kwfw_route* route, const char* name, const char* value)
{
    // The stored type and protocol are their indexes in these arrays.
    static const char* const kTypes[] = {"passive", "ondemand", "persistent", "dip", "throttling"};
    static const char* const kProtos[] = {"raw", "http", "https", "httpsa"};
    const char* local = route->local_client;
    const char* remote = route->remote_client;
    if (strcmp(name, "type") == 0) {
        const int type = IndexOf(value, kTypes, 5);
        if (type < 0)
            kwfw_log_msg(0, 0, 1, kRoute, "Invalid route type \"%s\" for route %s=>%s ignored", value, local, remote);
        else
            route->type = static_cast<uint8_t>(type);
    } else if (strcmp(name, "bypassable") == 0 || strcmp(name, "fallback") == 0) {
        // On for a value starting with 1, y or Y, such as "yes"; anything else, empty included,
        // turns it off.
        const uint8_t on = (value[0] == '1' || value[0] == 'y' || value[0] == 'Y') ? 1 : 0;
        (name[0] == 'b' ? route->bypassable : route->fallback) = on;
    } else if (strcmp(name, "proto") == 0) {
        const int proto = IndexOf(value, kProtos, 4);
        if (proto < 0)
            kwfw_log_msg(0, 0, 1, kRoute, "Invalid protocol \"%s\" for route %s=>%s ignored", value, local, remote);
        else
            route->proto = static_cast<uint8_t>(proto);
    } else if (strcmp(name, "local_iface") == 0) {
        // local_iface takes each new value, while remote_iface and remote_guid keep their first
        // value and ignore later ones without a log.
        if (!*value)
            kwfw_log_msg(0, 0, 1, kRoute,
                         "Empty local interface name for parameter \"local_iface\" of route %s=>%s ignored", local, remote);
        else if (!ReplaceCopy(&route->local_iface, value))
            return false;
    } else if (strcmp(name, "remote_iface") == 0) {
        // remote_iface shares remote_host with the kwfwd host. A kwfwd= parameter replaces it,
        // while remote_iface never replaces a host already set.
        if (!*value)
            kwfw_log_msg(0, 0, 1, kRoute,
                         "Empty remote interface name for parameter \"remote_iface\" of route %s=>%s ignored", local, remote);
        else if (!route->remote_host && !(route->remote_host = strdup(value)))
            return false;
    } else if (strcmp(name, "remote_guid") == 0) {
        if (!*value)
            kwfw_log_msg(0, 0, 1, kRoute, "Empty remote GUID for parameter \"remote_guid\" of route %s=>%s ignored", local,
                         remote);
        else if (!route->remote_guid && !(route->remote_guid = strdup(value)))
            return false;
    } else if (strcmp(name, "kwfwd") == 0) {
        // The last colon splits host from port: "gw:7000" gives host gw and port 7000. A value
        // starting with the colon has an empty host and is refused. An empty port ("gw:") reads as
        // 0, which is accepted here and judged by JudgeRoute; malformed text gives -1 and is
        // refused.
        const char* colon = strrchr(value, ':');
        if (!colon) {
            kwfw_log_msg(0, 0, 1, kRoute,
                         "Invalid value for parameter \"kwfwd\" of route %s=>%s (missing port number) ignored.", local,
                         remote);
        } else if (colon == value) {
            kwfw_log_msg(0, 0, 1, kRoute, "Empty host name for parameter \"kwfwd\" of route %s=>%s ignored", local, remote);
        } else {
            const int port = parse_int(colon + 1);
            if (port < 0) {
                kwfw_log_msg(0, 0, 1, kRoute, "Invalid port number for parameter \"kwfwd\" of route %s=>%s ignored.",
                             local, remote);
            } else {
                if (!ReplaceCopy(&route->remote_host, std::string(value, colon).c_str()))
                    return false;
                route->kwfwd_port = port;
            }
        }
    } else if (strcmp(name, "kwd_port") == 0) {
        // 0, -1 and empty all fail the test; an empty value gets its own message.
        const int port = parse_int(value);
        if (port > 0)
            route->kwd_port = port;
        else if (!*value)
            kwfw_log_msg(0, 0, 1, kRoute, "Empty port number for parameter \"kwd_port\" of route %s=>%s ignored.", local,
                         remote);
        else
            kwfw_log_msg(0, 0, 1, kRoute, "Invalid KWD port number \"%s\" for route %s=>%s ignored.", value, local,
                         remote);
    } else if (strcmp(name, "compress") == 0) {
        // Only the exact value "0" turns compression off; "no" or "" turn it on.
        route->compress = strcmp(value, "0") == 0 ? 0 : 1;
    } else if (strcmp(name, "encryption") == 0) {
        // Matched by prefix: "lo" or "low" gives low, "hi" or "high" gives high, and any other
        // value gives medium.
        route->encryption = strncmp(value, "lo", 2) == 0   ? KWFW_ENCRYPTION_LOW
                            : strncmp(value, "hi", 2) == 0 ? KWFW_ENCRYPTION_HIGH
                                                           : KWFW_ENCRYPTION_MED;
    } else if (strcmp(name, "streams") == 0) {
        // ToIntSaturated reads only the leading number, so "4x" gives 4 streams. Values above 8
        // are clamped, and values below 1 are refused.
        const int32_t streams = ToIntSaturated(value);
        if (streams < 1) {
            kwfw_log_msg(0, 0, 1, kRoute, "Invalid number of streams \"%s\" for route %s=>%s ignored.", value, local,
                         remote);
        } else if (streams > 8) {
            kwfw_log_msg(0, 0, 1, kRoute, "Excessive number of streams \"%s\" for route %s=>%s. Limiting to %d.", value,
                         local, remote, 8);
            route->streams = 8;
        } else {
            route->streams = static_cast<uint8_t>(streams);
        }
    } else if (strcmp(name, "proxy") == 0) {
        if (!*value)
            kwfw_log_msg(0, 0, 1, kRoute, "Empty client name for parameter \"proxy\" of route %s=>%s ignored.", local,
                         remote);
        else if (!ReplaceCopy(&route->proxy, value))
            return false;
    } else if (strcmp(name, "priority") == 0) {
        // Only the low 8 bits survive, taken as signed: 200 gives -56, 256 gives 0, 300 gives 44.
        route->priority = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(ToIntSaturated(value))));
    } else if (strcmp(name, "extraports") == 0) {
        kwfw_parse_port_range(value, &route->extraports);
    } else if (strcmp(name, "portmap") == 0) {
        ParsePortmap(route, value);
    } else if (strcmp(name, "tppm") == 0) {
        // An allocation failure on any item ends the parameter and drops the route; invalid items
        // were only logged.
        for (const std::string& item : Items(value)) {
            if (!ParseTppmItem(route, item))
                return false;
        }
    } else {
        kwfw_log_msg(0, 0, 1, kRoute, "Invalid parameter \"%s\" for route %s=>%s ignored", name, local, remote);
    }
    return true;
}

// Whether a finished route line is kept; logs why not.
bool JudgeRoute(kwfw_route* route)
{
    const char* local = route->local_client;
    const char* remote = route->remote_client;
    // A proxy route needs nothing else; its host and local interface are discarded whatever its
    // type.
    if (route->proxy) {
        free(route->remote_host);
        route->remote_host = nullptr;
        free(route->local_iface);
        route->local_iface = nullptr;
        return true;
    }
    // A DIP route needs both interfaces.
    if (route->type == KWFW_ROUTE_DIP) {
        if (route->local_iface && route->remote_host)
            return true;
        kwfw_log_msg(0, 0, 1, kRoute,
                     "Both valid \"local_iface\" and \"remote_iface\" must be provided for DIP route %s=>%s. Route ignored.",
                     local, remote);
        return false;
    }
    // A passive route needs no remote host.
    if (route->type == KWFW_ROUTE_PASSIVE)
        return true;
    if (!route->remote_host) {
        kwfw_log_msg(0, 0, 1, kRoute, "Could not find \"kwfwd\" for route %s=>%s. Route ignored.", local, remote);
        return false;
    }
    // Other routes need a kwfwd host. Port 0 is tolerated only for a throttling route that names a
    // kwd_port.
    if (route->type != KWFW_ROUTE_THROTTLING && route->kwfwd_port == 0) {
        kwfw_log_msg(0, 0, 1, kRoute, "Invalid remote kwfwd port 0 specified for route %s=>%s. Route ignored.", local,
                     remote);
        return false;
    }
    if (route->type == KWFW_ROUTE_THROTTLING && route->kwfwd_port == 0 && route->kwd_port == 0) {
        kwfw_log_msg(0, 0, 1, kRoute,
                     "Remote kwfwd port 0 specified for route %s=>%s and no KWD port number was provided. Route ignored.",
                     local, remote);
        return false;
    }
    return true;
}

// A route line is LOCAL REMOTE name=value ..., split at blanks in place. offset, the file position
// where the line starts, is kept in the route. A token without = is logged and skipped, while an
// allocation failure drops the whole route. The route joins the list unsorted; CompleteRoutes
// sorts it after the last line.
void ParseRoute(kwfw_config* config, char* line, int32_t offset)
{
    kwfw_route* route = NewRoute();
    if (!route) {
        kwfw_log_msg(0, 0, 1, kRoute, "%s", kOutOfMemory);
        return;
    }
    route->line_offset = offset;
    char* cursor = line;
    char* local = kwfw_extract_token(&cursor);
    // The remote name is read only when there was a local one, so a one-token line reports an
    // empty remote client name.
    char* remote = local ? kwfw_extract_token(&cursor) : nullptr;
    if ((local && !(route->local_client = strdup(local))) || (remote && !(route->remote_client = strdup(remote)))) {
        kwfw_log_msg(0, 0, 1, kRoute, "%s", kOutOfMemory);
        kwfw_free_route(route);
        return;
    }
    if (!route->local_client) {
        kwfw_log_msg(0, 0, 1, kRoute, "Can't parse route line: empty local client name.");
        kwfw_free_route(route);
        return;
    }
    if (!route->remote_client) {
        kwfw_log_msg(0, 0, 1, kRoute, "Can't parse route line: empty remote client name.");
        kwfw_free_route(route);
        return;
    }
    while (char* token = kwfw_extract_token(&cursor)) {
        char* name = nullptr;
        char* value = nullptr;
        if (!NameValue(token, &name, &value, kRoute))
            continue;
        if (!ParseRouteParameter(route, name, value)) {
            kwfw_log_msg(0, 0, 1, kRoute, "%s", kOutOfMemory);
            kwfw_free_route(route);
            return;
        }
    }
    if (!JudgeRoute(route)) {
        kwfw_free_route(route);
        return;
    }
    kwlist_add_tail(&route->link, &config->routes);
}

// [vpnclient]

void ParseVpnRoute(kwfw_config* config, char* cursor)
{
    // resolvable = -1 marks "not given". A route needs resolvable or a non-empty pattern.
    // via=direct, like an absent via, leaves via null, which the dump prints as direct.
    kwfw_vpnroute* entry = NewRecord<kwfw_vpnroute>();
    if (!entry) {
        kwfw_log_msg(0, 0, 1, kVpnClient, "Memory allocation failed while parsing [vpnclient] section.");
        return;
    }
    kwlist_init(&entry->link);
    entry->resolvable = -1;
    // ok changes only in the branches that copy strings.
    bool ok = true;
    while (char* token = kwfw_extract_token(&cursor)) {
        char* name = nullptr;
        char* value = nullptr;
        if (!NameValue(token, &name, &value, kVpnClient))
            continue;
        if (strcmp(name, "pattern") == 0)
            ok = ReplaceCopy(&entry->pattern, value);
        else if (strcmp(name, "via") == 0 && strcmp(value, "direct") == 0) {
            free(entry->via);
            entry->via = nullptr;
        } else if (strcmp(name, "via") == 0)
            ok = ReplaceCopy(&entry->via, value);
        else if (strcmp(name, "resolvable") == 0)
            entry->resolvable = strcmp(value, "0") == 0 ? 0 : 1;
        else
            kwfw_log_msg(0, 0, 1, kVpnClient, "Unrecognized \"%s=%s\" pair", name, value);
        if (!ok) {
            kwfw_log_msg(0, 0, 1, kVpnClient, "Memory allocation failed while parsing [vpnclient] section.");
            kwfw_free_vpnroute(entry);
            return;
        }
    }
    if (entry->resolvable == -1 && !(entry->pattern && *entry->pattern)) {
        kwfw_log_msg(0, 0, 1, kVpnClient, "Can't find criteria in VPN route. Ignoring the route.");
        kwfw_free_vpnroute(entry);
        return;
    }
    kwlist_add_tail(&entry->link, &config->vpn_routes);
}

void ParseVpnTppm(kwfw_config* config, char* cursor)
{
    // src, dst and via are all required, and a repeated name replaces the earlier value. The entry
    // joins tmp_tppms and is attached to a route only by kwfw_apply_tmp_tppm.
    kwfw_tmp_tppm* entry = NewRecord<kwfw_tmp_tppm>();
    if (!entry) {
        kwfw_log_msg(0, 0, 1, kVpnClient, "Memory allocation failed while parsing [vpnclient] section.");
        return;
    }
    kwlist_init(&entry->link);
    while (char* token = kwfw_extract_token(&cursor)) {
        char* name = nullptr;
        char* value = nullptr;
        if (!NameValue(token, &name, &value, kVpnClient))
            continue;
        char** slot = strcmp(name, "src") == 0 ? &entry->src
                      : strcmp(name, "dst") == 0 ? &entry->dst
                      : strcmp(name, "via") == 0 ? &entry->via
                                                 : nullptr;
        if (!slot) {
            kwfw_log_msg(0, 0, 1, kVpnClient, "Unrecognized token \"%s=%s\"", name, value);
        } else if (!ReplaceCopy(slot, value)) {
            kwfw_log_msg(0, 0, 1, kVpnClient, "Memory allocation failed while parsing [vpnclient] section.");
            kwfw_free_tmp_tppm(entry);
            return;
        }
    }
    const char* missing = !entry->src ? "Missing \"src\" token in TPPM line"
                          : !entry->dst ? "Missing \"dst\" token in TPPM line"
                          : !entry->via ? "Missing \"via\" token in TPPM line"
                                        : nullptr;
    if (missing) {
        kwfw_log_msg(0, 0, 1, kVpnClient, "%s", missing);
        kwfw_free_tmp_tppm(entry);
        return;
    }
    kwlist_add_tail(&entry->link, &config->tmp_tppms);
}

// The first token picks the line's kind; the rest of the line is handed on at the cursor.
void ParseVpnClient(kwfw_config* config, char* line)
{
    char* cursor = line;
    char* kind = kwfw_extract_token(&cursor);
    if (kind && strcmp(kind, "route") == 0)
        ParseVpnRoute(config, cursor);
    else if (kind && strcmp(kind, "tppm") == 0)
        ParseVpnTppm(config, cursor);
    else
        kwfw_log_msg(0, 0, 1, kVpnClient, "Unexpected token \"%s\": must be \"route\" or \"tppm\"", kind ? kind : "");
}

// Completion after the last line.

void CompleteAcls(kwfw_config* config)
{
    // When the file made no whitelist table, a default rule letting any client reach @svcports@ is
    // parsed into a new one. A [whitelist] header alone creates the table, so even an empty
    // section suppresses the default.
    if (!config->acl[KWFW_ACL_WHITELIST] && create_hash_table(&config->acl[KWFW_ACL_WHITELIST])) {
        char rule[] = "acl clnt=* ports=@svcports@";
        kwfw_parse_acl_line(rule, &config->acl[KWFW_ACL_WHITELIST], &config->acl_clear[KWFW_ACL_WHITELIST],
                            kSectionNames[S_WHITELIST], false, false);
    }
    // An empty tppm whitelist is created only when the file has neither tppm table.
    if (!config->acl[KWFW_ACL_TPPM_WHITELIST] && !config->acl[KWFW_ACL_TPPM_BLACKLIST])
        create_hash_table(&config->acl[KWFW_ACL_TPPM_WHITELIST]);
}

// Used to compare interface lists by count: "eth0,eth1" and "a,b" both have one comma.
size_t Commas(const char* text)
{
    size_t count = 0;
    for (; *text; ++text)
        count += *text == ',';
    return count;
}

// The same identity as in the merge: both names, compared caseless.
bool SameClients(const kwfw_route* a, const kwfw_route* b)
{
    return strcasecmp(a->remote_client, b->remote_client) == 0 && strcasecmp(a->local_client, b->local_client) == 0;
}

// Runs once per file after the last line. It clears mismatched local interfaces, sorts routes by
// kwfw_route_cmp, drops duplicates, then files each route in the client and GUID tables.
void CompleteRoutes(kwfw_config* config)
{
    std::vector<kwfw_route*> routes;
    for (kwlist_head* link = config->routes.next; link != &config->routes; link = link->next) {
        kwfw_route* route = kwlist_entry(link, kwfw_route, link);
        // A local list eth0,eth1 against a single remote interface has one comma against none, so
        // the local list is dropped.
        if (route->local_iface && route->remote_host && Commas(route->local_iface) != Commas(route->remote_host)) {
            kwfw_log_msg(0, 0, 1, kReader,
                         "Local and remote interface number mismatch for route from %s to %s (%s vs %s). Removing all local interfaces.",
                         route->local_client, route->remote_client, route->local_iface, route->remote_host);
            free(route->local_iface);
            route->local_iface = nullptr;
        }
        routes.push_back(route);
    }
    // qsort gets the array of route pointers, the form kwfw_route_cmp expects. qsort is not
    // stable, so routes between the same clients may come out in any order among themselves.
    if (!routes.empty())
        qsort(routes.data(), routes.size(), sizeof(kwfw_route*), kwfw_route_cmp);
    // The list head is reset and each route relinked in sorted order; the old links are simply
    // overwritten.
    kwlist_init(&config->routes);
    for (kwfw_route* route : routes)
        kwlist_add_tail(&route->link, &config->routes);

    // After sorting, routes between the same clients are adjacent, so the inner scan stops at the
    // first different pair. A route is dropped when a later one has the same proxy (caseless), or
    // when neither is a proxy or fallback route. Of such duplicates, only the last in sorted order
    // survives.
    for (kwlist_head* link = config->routes.next; link != &config->routes;) {
        kwfw_route* route = kwlist_entry(link, kwfw_route, link);
        bool removed = false;
        for (kwlist_head* later = link->next; later != &config->routes; later = later->next) {
            const kwfw_route* other = kwlist_entry(later, kwfw_route, link);
            if (!SameClients(route, other))
                break;
            if (route->proxy && other->proxy && strcasecmp(route->proxy, other->proxy) == 0) {
                kwfw_log_msg(0, 0, 1, kReader, "Duplicate proxy route \"%s %s proxy=%s\" ignored.", route->local_client,
                             route->remote_client, route->proxy);
                removed = true;
            } else if (!route->proxy && !other->proxy && !route->fallback && !other->fallback) {
                kwfw_log_msg(0, 0, 1, kReader, "Duplicate route from %s to %s ignored.", route->local_client,
                             route->remote_client);
                removed = true;
            }
            if (removed)
                break;
        }
        // Advanced before the route is freed.
        link = link->next;
        if (removed)
            kwfw_free_route(route);
    }

    // Each route is filed under its remote client and its GUID, or under the empty string when it
    // has none; all_routes_have_guid stays 1 only if every route has a GUID.
    config->all_routes_have_guid = 1;
    for (kwlist_head* link = config->routes.next; link != &config->routes; link = link->next) {
        kwfw_route* route = kwlist_entry(link, kwfw_route, link);
        kwlist_add_tail(&route->clnt_link, kwfw_get_string_bucket(config->routes_by_clnt, route->remote_client));
        kwlist_add_tail(&route->guid_link,
                        kwfw_get_string_bucket(config->routes_by_guid, route->remote_guid ? route->remote_guid : ""));
        if (!route->remote_guid)
            config->all_routes_have_guid = 0;
    }
}

// True when any of the seven days holds a rule.
bool HasRules(const kwfw_throttle_group* group)
{
    for (const kwfw_throttle_day& day : group->days) {
        if (day.count > 0)
            return true;
    }
    return false;
}

// Groups with no clients, or with no rule on any day, are logged and freed. The survivors get
// their clients sorted caseless, which RemoveClient in the merge relies on.
void CompleteThrottleGroups(kwfw_config* config)
{
    for (kwlist_head* link = config->throttle_groups.next; link != &config->throttle_groups;) {
        kwfw_throttle_group* group = kwlist_entry(link, kwfw_throttle_group, link);
        link = link->next;
        const char* why = group->client_count == 0 ? "Throttle group \"%s\" has no clients. Ignoring."
                          : !HasRules(group)       ? "Throttle group \"%s\" has no throttling rules set. Ignoring."
                                                   : nullptr;
        if (why) {
            kwfw_log_msg(0, 0, 1, kReader, why, group->name);
            kwlist_del(&group->link);
            kwfw_free_throttle_group(group);
            continue;
        }
        qsort(group->clients, static_cast<size_t>(group->client_count), sizeof(char*), kwfw_cname_cmp);
    }
}

// A record of defaults with both route tables; NULL when memory is short.
kwfw_config* NewConfig()
{
    // Defaults: keepalive 300, tunnel_init_interval -1 (not given), lockdown and keep_history on.
    // The set bytes stay 0, so these defaults never override another file's values in the merge.
    kwfw_config* config = NewRecord<kwfw_config>();
    if (!config) {
        kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
        return nullptr;
    }
    config->keepalive_interval = 300;
    config->tunnel_init_interval = -1;
    config->lockdown = 1;
    config->keep_history = 1;
    kwlist_head* lists[] = {&config->dynamic_tppm_ports, &config->tunnel_ports, &config->fallback_tunnel_ports,
                            &config->data_ports,         &config->routes,       &config->throttle_groups,
                            &config->ip_whitelist,       &config->ip_blacklist, &config->vpn_routes,
                            &config->tmp_tppms};
    for (kwlist_head* list : lists)
        kwlist_init(list);
    // If either table cannot be created, the half-built record is freed and NULL returned.
    if (!create_hash_table(&config->routes_by_clnt) || !create_hash_table(&config->routes_by_guid)) {
        kwfw_free_config(config);
        return nullptr;
    }
    return config;
}

Section HeaderOf(const char* line)
{
    for (int section = 0; section < S_COUNT; ++section) {
        if (strncmp(line, kSectionNames[section], strlen(kSectionNames[section])) == 0)
            return static_cast<Section>(section);
    }
    return S_NONE;
}

// Cuts the comment and the surrounding whitespace; the text that is left.
char* CleanLine(char* line)
{
    // A # starts a comment anywhere, inside values too: "a = b # note" leaves "a = b".
    if (char* hash = strchr(line, '#'))
        *hash = '\0';
    size_t length = strlen(line);
    while (length > 0 && IsBlank(line[length - 1]))
        line[--length] = '\0';
    while (IsBlank(*line))
        ++line;
    return line;
}

// ACL sections, [outgoing], [vpnclient] and the IP lists take the whole line. The other sections
// take name=value, split by kwfw_parse_name_value, which logs and refuses a line without =.
// scratch is used only by [throttling].
void ParseLine(kwfw_config* config, Section section, char* line, int32_t offset, char* scratch)
{
    const char* sectionName = kSectionNames[section];
    AclSection acl;
    if (AclOf(section, &acl)) {
        kwfw_parse_acl_line(line, &config->acl[acl.table], &config->acl_clear[acl.table], sectionName, acl.users,
                            acl.dst);
        return;
    }
    switch (section) {
    case S_OUTGOING: ParseRoute(config, line, offset); return;
    case S_VPNCLIENT: ParseVpnClient(config, line); return;
    case S_IP_WHITELIST: kwfw_parse_iplist_line(line, &config->ip_whitelist); return;
    case S_IP_BLACKLIST: kwfw_parse_iplist_line(line, &config->ip_blacklist); return;
    default: break;
    }
    char* name = nullptr;
    char* value = nullptr;
    if (!kwfw_parse_name_value(line, &name, &value))
        return;
    switch (section) {
    case S_GENERAL: ParseGeneral(config, name, value, sectionName); return;
    case S_INCOMING: ParseIncoming(config, name, value, sectionName); return;
    case S_HTTP_PROXY: ParseHttpProxy(config, name, value, sectionName); return;
    case S_THROTTLING: ParseThrottling(config, name, value, sectionName, scratch); return;
    default: return;
    }
}

// Splits at the first =, so the value may hold more: "a = b=c" gives name a and value b=c. Both
// halves are trimmed in place inside token, and an empty name or value is allowed.
int NameValue(char* token, char** name, char** value, const char* function)
{
    char* equals = strchr(token, '=');
    if (!equals) {
        kwfw_log_msg(0, 0, 1, function, "Unexpected token \"%s\". Must be in \"name=value\" format", token);
        return 0;
    }
    *equals = '\0';
    char* halves[2] = {token, equals + 1};
    for (char*& half : halves) {
        while (IsBlank(*half))
            ++half;
        size_t length = strlen(half);
        while (length > 0 && IsBlank(half[length - 1]))
            half[--length] = '\0';
    }
    *name = halves[0];
    *value = halves[1];
    return 1;
}

} // namespace

int kwfw_parse_name_value(char* token, char** name, char** value)
{
    return NameValue(token, name, value, kReader);
}

// Ends the token at the first blank by writing a terminator there, leaving cursor just after it.
// At the end of the text it returns NULL with cursor on the terminator, so further calls keep
// returning NULL.
char* kwfw_extract_token(char** cursor)
{
    char* p = *cursor;
    while (IsBlank(*p))
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* token = p;
    while (*p && !IsBlank(*p))
        ++p;
    if (*p)
        *p++ = '\0';
    *cursor = p;
    return token;
}

// Each blank-separated token is stored as given, without validation; an allocation failure drops
// the rest of the line.
void kwfw_parse_iplist_line(char* line, kwlist_head* list)
{
    char* cursor = line;
    while (char* token = kwfw_extract_token(&cursor)) {
        kwfw_iplist_entry* entry = NewRecord<kwfw_iplist_entry>();
        if (!entry || !(entry->text = strdup(token))) {
            free(entry);
            kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
            return;
        }
        kwlist_add_tail(&entry->link, list);
    }
}

// Empty text gives 0. Malformed text, a number followed by non-blank text, or one beyond 32 bits
// gives -1. strtol skips leading blanks and accepts a sign, so " 42" gives 42, and "-1" gives -1,
// the same as an error.
int parse_int(const char* text)
{
    if (!*text)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 10);
    // A number beyond the 32-bit range is no number here, on either width of long.
    if (errno == ERANGE || number > INT32_MAX || number < INT32_MIN)
        return -1;
    return EndsNumber(*end) ? static_cast<int>(number) : -1;
}

// Two forms: a single number N, giving N, 0, 0, or A/B/C% with all three. strtol with base 0
// accepts 0x hex and leading-zero octal, so "010" reads as 8. Empty text gives zeros, "5/" and "5
// " fail, and text after the % is not checked.
bool kwfw_parse_throt_rate(const char* text, int32_t* value, int32_t* second, int32_t* third)
{
    if (!*text) {
        *value = *second = *third = 0;
        return true;
    }
    int32_t numbers[3] = {0, 0, 0};
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        errno = 0;
        const long number = strtol(p, &end, 0);
        if (end == p || errno == ERANGE || number > INT32_MAX || number < INT32_MIN)
            return false;
        numbers[i] = static_cast<int32_t>(number);
        p = end;
        if (i == 0 && *p == '\0') {
            *value = numbers[0];
            *second = *third = 0;
            return true;
        }
        if (i < 2 && *p++ != '/')
            return false;
    }
    if (*p != '%')
        return false;
    *value = numbers[0];
    *second = numbers[1];
    *third = numbers[2];
    return true;
}

// qsort comparator over an array of char* client names, caseless.
int kwfw_cname_cmp(const void* a, const void* b)
{
    return strcasecmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// Takes pointers to route pointers, as qsort hands them, and orders by remote client, then by
// local client, both caseless.
int kwfw_route_cmp(const void* a, const void* b)
{
    const kwfw_route* left = *static_cast<kwfw_route* const*>(a);
    const kwfw_route* right = *static_cast<kwfw_route* const*>(b);
    const int byRemote = strcasecmp(left->remote_client, right->remote_client);
    return byRemote != 0 ? byRemote : strcasecmp(left->local_client, right->local_client);
}

// Keeps the list sorted and disjoint. Every range overlapping or adjacent to lo..hi is absorbed
// and freed, and the joined range goes before the first range starting beyond hi + 1. With 10-20
// and 30-40 held, adding 21-29 absorbs both into a single 10-40. On allocation failure the list is
// unchanged and NULL is returned.
kwfw_port_range* kwfw_add_port_range(kwlist_head* list, int32_t lo, int32_t hi)
{
    kwfw_port_range* range = NewRecord<kwfw_port_range>();
    if (!range) {
        kwfw_log_msg(0, 0, 1, "kwfw_add_port_range", "%s", kOutOfMemory);
        return nullptr;
    }
    kwlist_head* position = list->next;
    while (position != list) {
        kwfw_port_range* other = kwlist_entry(position, kwfw_port_range, link);
        // Compared in 64 bits: hi + 1 and lo - 1 must not overflow.
        if (other->lo > static_cast<int64_t>(hi) + 1)
            break;
        position = position->next;
        // Ranges ending before lo - 1 are passed over unchanged.
        if (other->hi >= static_cast<int64_t>(lo) - 1) {
            lo = other->lo < lo ? other->lo : lo;
            hi = other->hi > hi ? other->hi : hi;
            kwlist_del(&other->link);
            free(other);
        }
    }
    range->lo = lo;
    range->hi = hi;
    kwlist_insert_before(&range->link, position);
    return range;
}

// Items are @svcports@ (any case, stored as KWFW_SVCPORTS), N, or N-M with M >= N; 0 is allowed.
// An item with a non-blank character right after its number, such as "80x", or a reversed range
// such as "90-80", is logged and skipped, and the rest of the list is still read.
void kwfw_parse_port_range(const char* text, kwlist_head* list)
{
    for (const std::string& piece : Items(text)) {
        const char* item = SkipBlanks(piece.c_str());
        if (strncasecmp(item, "@svcports@", 10) == 0 && EndsNumber(item[10])) {
            kwfw_add_port_range(list, KWFW_SVCPORTS, KWFW_SVCPORTS);
            continue;
        }
        int32_t lo = 0;
        int32_t hi = 0;
        const char* end = nullptr;
        bool valid = ReadDecimal(item, &lo, &end);
        hi = lo;
        if (valid && *end == '-')
            valid = ReadDecimal(end + 1, &hi, &end) && hi >= lo;
        if (!valid || !EndsNumber(*end)) {
            kwfw_log_msg(0, 0, 1, "kwfw_parse_port_range", "Invalid port range \"%s\" ignored", item);
            continue;
        }
        kwfw_add_port_range(list, lo, hi);
    }
}

// A line is either "clear", which sets the section's clear flag and ignores the rest of the line,
// or "acl" followed by name=value tokens. Unknown names are ignored without a log. The rule needs
// clnt and at least one port range, and the table is created on first use.
void kwfw_parse_acl_line(char* line, kwfw_hash_table** table, uint8_t* clear_flag, const char* section_name,
                         bool users_allowed, bool dst_allowed)
{
    char* cursor = line;
    char* first = kwfw_extract_token(&cursor);
    if (!first)
        return;
    if (strcmp(first, "clear") == 0) {
        *clear_flag = 1;
        return;
    }
    if (strcmp(first, "acl") != 0) {
        kwfw_log_msg(0, 0, 1, kReader, "Unrecognized token \"%s\" in %s: must be \"acl\"", first, section_name);
        return;
    }
    kwfw_acl* rule = NewRecord<kwfw_acl>();
    if (!rule) {
        kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
        return;
    }
    kwlist_init(&rule->ports);
    kwlist_init(&rule->link);
    while (char* token = kwfw_extract_token(&cursor)) {
        char* name = nullptr;
        char* value = nullptr;
        if (!kwfw_parse_name_value(token, &name, &value))
            continue;
        bool ok = true;
        if (strcmp(name, "clnt") == 0) {
            ok = ReplaceCopy(&rule->clnt, value);
        } else if (strcmp(name, "user") == 0 || strcmp(name, "usergrp") == 0) {
            // name[4] tells "usergrp" from "user", whose character at that index is the
            // terminator.
            const bool group = name[4] == 'g';
            if (!users_allowed)
                kwfw_log_msg(0, 0, 0, kReader,
                             group ? "User group specifications are not allowed in %s."
                                   : "User specifications are not allowed in %s.",
                             section_name);
            else
                (group ? rule->usergrp : rule->user) = ToIntSaturated(value);
        } else if (strcmp(name, "dst") == 0) {
            // dst=@self@ clears any destination, even in sections that refuse destinations.
            if (strcmp(value, "@self@") == 0) {
                free(rule->dst);
                rule->dst = nullptr;
            } else if (!dst_allowed) {
                kwfw_log_msg(0, 0, 0, kReader, "Destination host specifications are not allowed in %s.", section_name);
            } else {
                ok = ReplaceCopy(&rule->dst, value);
            }
        } else if (strcmp(name, "ports") == 0) {
            kwfw_parse_port_range(value, &rule->ports);
        }
        if (!ok) {
            kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
            kwfw_free_acl(rule);
            return;
        }
    }
    // When only the table creation fails, the rule is freed without a message of its own.
    if (!rule->clnt || kwlist_empty(&rule->ports) || !create_hash_table(table)) {
        if (!rule->clnt || kwlist_empty(&rule->ports))
            kwfw_log_msg(0, 0, 1, kReader, "Incomplete ACL rule in %s: no client GUID and/or destination ports",
                         section_name);
        kwfw_free_acl(rule);
        return;
    }
    kwfw_hash_acl(*table, rule);
}

// Attaches each pending vpnclient tppm entry to the route whose remote GUID equals its via exactly
// (case-sensitive), looked up in routes_by_guid. An entry with no such route stays pending, so a
// merge with a later file can still attach it. src and dst are host:port split at the last colon,
// or a bare port. Ports go through ToIntSaturated, and the new entry is appended to the tail of
// the route's tppm list.
void kwfw_apply_tmp_tppm(kwfw_config* config)
{
    for (kwlist_head* link = config->tmp_tppms.next; link != &config->tmp_tppms;) {
        kwfw_tmp_tppm* pending = kwlist_entry(link, kwfw_tmp_tppm, link);
        // Advanced before a matched entry is unlinked and freed.
        link = link->next;
        kwlist_head* bucket = kwfw_get_string_bucket(config->routes_by_guid, pending->via);
        kwfw_route* target = nullptr;
        for (kwlist_head* r = bucket->next; r != bucket && !target; r = r->next) {
            kwfw_route* route = kwlist_entry(r, kwfw_route, guid_link);
            if (route->remote_guid && strcmp(route->remote_guid, pending->via) == 0)
                target = route;
        }
        if (!target)
            continue;
        kwfw_tppm* entry = NewRecord<kwfw_tppm>();
        bool ok = entry != nullptr;
        if (ok) {
            kwlist_init(&entry->link);
            const char* sides[2] = {pending->src, pending->dst};
            for (int side = 0; side < 2 && ok; ++side) {
                const char* text = sides[side];
                const char* colon = strrchr(text, ':');
                char** host = side == 0 ? &entry->local_host : &entry->remote_host;
                int32_t* port = side == 0 ? &entry->local_port : &entry->remote_port;
                *port = ToIntSaturated(colon ? colon + 1 : text);
                if (colon)
                    ok = (*host = strdup(std::string(text, colon).c_str())) != nullptr;
            }
        }
        // On failure the pending entry stays on the list.
        if (!ok) {
            kwfw_free_tppm(entry);
            kwfw_log_msg(0, 0, 1, kReader, "%s", kOutOfMemory);
            continue;
        }
        kwlist_add_tail(&entry->link, &target->tppm);
        kwlist_del(&pending->link);
        kwfw_free_tmp_tppm(pending);
    }
}

// Builds a group named 24_7_override for client "*", with one rule per day at time 0, midnight.
// Negative rates become 0, and the other rate fields are zero, so the rates take the plain-number
// form. The group is not linked into any config.
kwfw_throttle_group* kwfw_create_24_7_throttle_group(int32_t first_rate, int32_t second_rate)
{
    kwfw_throttle_group* group = NewGroup("24_7_override");
    if (!group)
        return nullptr;
    bool ok = (group->clients = static_cast<char**>(calloc(1, sizeof(char*)))) != nullptr &&
              (group->clients[0] = strdup("*")) != nullptr;
    if (ok) {
        group->client_count = 1;
        group->client_capacity = 1;
    }
    for (kwfw_throttle_day& day : group->days) {
        if (!ok)
            break;
        day.rules = static_cast<kwfw_throttle_rule*>(calloc(1, sizeof(kwfw_throttle_rule)));
        ok = day.rules != nullptr;
        if (!ok)
            break;
        day.rules[0].first[0] = first_rate > 0 ? first_rate : 0;
        day.rules[0].second[0] = second_rate > 0 ? second_rate : 0;
        day.count = 1;
        day.capacity = 1;
    }
    if (!ok) {
        kwfw_free_throttle_group(group);
        return nullptr;
    }
    return group;
}

void kwfw_free_24_7_throttle_group(kwfw_throttle_group* group)
{
    kwfw_free_throttle_group(group);
}

// A null path returns the defaults. Otherwise the file is checked with stat and refused above its
// size limit, then read line by line: comments and outer blanks are stripped, a header switches
// the section, and any other line goes to the current section's parser. After the last line, ACLs,
// routes, throttle groups and pending tppm entries are completed, in that order.
kwfw_config* kwfw_read_config_file(const char* path)
{
    kwfw_config* config = NewConfig();
    if (!config || !path)
        return config;

    kwfw_log_msg(0, 0, 0, kReader, "Reading \"%s\"", path);
    struct stat info;
    if (stat(path, &info) != 0) {
        if (errno == ENOENT)
            kwfw_log_msg(0, 0, 0, kReader, "File \"%s\" is not present", path);
        else
            kwfw_log_msg(0, 0, 1, kReader, "Failed to stat \"%s\": %s", path, sysError().c_str());
        kwfw_free_config(config);
        return nullptr;
    }
    // 0x4000000 bytes is 64 MiB.
    if (static_cast<long long>(info.st_size) > kMaxFileSize) {
        kwfw_log_msg(0, 0, 1, kReader, "File \"%s\" is too big: %jd bytes", path, static_cast<intmax_t>(info.st_size));
        kwfw_free_config(config);
        return nullptr;
    }
    char* line = static_cast<char*>(malloc(kLineBuffer));
    char* scratch = line ? static_cast<char*>(malloc(kLineBuffer)) : nullptr;
    if (!scratch) {
        kwfw_log_msg(0, 0, 1, kReader, "Failed to allocate %zd bytes", static_cast<ssize_t>(kLineBuffer));
        free(line);
        kwfw_free_config(config);
        return nullptr;
    }
    FILE* file = fopen(path, "r");
    if (!file) {
        kwfw_log_msg(0, 0, 1, kReader, "Failed to open \"%s\": %s", path, sysError().c_str());
        free(line);
        free(scratch);
        kwfw_free_config(config);
        return nullptr;
    }

    Section section = S_NONE;
    for (;;) {
        // The byte offset where the line starts, stored in routes; files are at most 64 MiB, so it
        // fits in 32 bits.
        const int32_t offset = static_cast<int32_t>(ftell(file));
        if (!fgets(line, static_cast<int>(kLineBuffer), file))
            break;
        line[kLineBuffer - 1] = '\0';
        char* text = CleanLine(line);
        if (!*text)
            continue;
        const Section header = HeaderOf(text);
        if (header != S_NONE) {
            section = header;
            AclSection acl;
            // An ACL section's table exists as soon as its header is seen, even if no rule
            // follows; CompleteAcls relies on this to leave an empty [whitelist] empty.
            if (AclOf(section, &acl))
                create_hash_table(&config->acl[acl.table]);
            continue;
        }
        if (section == S_NONE) {
            kwfw_log_msg(0, 0, 1, kReader, "Parameter \"%s\" found before any section definition.", text);
            continue;
        }
        ParseLine(config, section, text, offset, scratch);
    }

    CompleteAcls(config);
    // CompleteRoutes fills routes_by_guid, which kwfw_apply_tmp_tppm needs for its lookups.
    CompleteRoutes(config);
    CompleteThrottleGroups(config);
    kwfw_apply_tmp_tppm(config);
    free(line);
    free(scratch);
    fclose(file);
    return config;
}

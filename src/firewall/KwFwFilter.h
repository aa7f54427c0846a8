#pragma once
// Host names and addresses of the firewall client: conversions, the test whether a host is this
// machine, and host filters, whitespace-separated lists of name, wildcard and address patterns
// ('-' excludes, '+' or nothing includes) that decide whether a host belongs to a set.
#include <cstdint>

#include "net/JYLNK.h"

// Tag of a valid kwfw_filter_ctx.
const int32_t KWFW_FILTER_CTX_TYPE = 0x5823EAF7;

// A host prepared for repeated filter tests; its addresses are resolved at most once.
struct kwfw_filter_ctx {
    int32_t type;                  // KWFW_FILTER_CTX_TYPE while valid
    char* host;                    // owned copy
    uint8_t resolved;              // addresses holds the host's addresses
    uint8_t resolution_tried;      // a failed resolution is not tried again
    JYLNK_HostEntry addresses;     // owned
};

// Clears *address, then fills it with host as a number or with the first address it resolves
// to (family 0: the process preference). 0, or -1 when host does not resolve, or is a number of
// another family than a non-zero family asks for.
int kwfw_host2ip_fam(const char* host, JYLNK_SockAddr* address, int family);
int kwfw_host2ip(const char* host, JYLNK_SockAddr* address);

// The numeric text of address in buffer ("0.0.0.0" for no address, empty when it cannot be
// written); the buffer's last byte is always NUL. Returns buffer.
char* kwfw_ip2str(const JYLNK_SockAddr* address, char* buffer, int length);

// 1 when host is an address of this machine, 0 when it is not or does not resolve, -1 on a
// socket failure, with the reason in error_buffer when one is given (empty otherwise).
int kwfw_is_local(const char* host, char* error_buffer, int error_length);

// Caseless wildcard match of the whole text: '*' stands for any run of characters. NULL pattern
// matches everything. A literal run longer than 255 characters never matches.
int kwfw_match_filter_str(const char* pattern, const char* text);

// A context for host, not yet resolved; NULL when memory is short. Destroy with
// kwfw_destroy_filter_ctx.
kwfw_filter_ctx* kwfw_init_filter_ctx(const char* host);
void kwfw_destroy_filter_ctx(kwfw_filter_ctx* ctx);

// 1 when the host of ctx passes the filter text: an empty filter or one equal to the host passes
// it, else the first element whose pattern matches decides. 0 otherwise. Elements longer than
// 1,023 characters never match.
int kwfw_match_host_ctx(const char* filter, kwfw_filter_ctx* ctx);

// kwfw_match_host_ctx over a context made for this one call.
int kwfw_match_host(const char* filter, const char* host);

// New filter texts the caller frees with free(), or NULL when memory is short: a with every token
// of b that it lacks as a whole word appended; the tokens of a that b lacks.
char* kwfw_merge_filters(const char* a, const char* b);
char* kwfw_subtract_filters(const char* a, const char* b);

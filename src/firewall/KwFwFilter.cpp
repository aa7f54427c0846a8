// Host conversions, the local-host test and host filters of the firewall client.
#include "firewall/KwFwFilter.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <netdb.h>
#include <strings.h>

#include "firewall/KwFwUtils.h"

namespace {

// Longest literal run of a wildcard pattern, filter element and host before a slash.
const size_t kMaxSegment = 255;
const size_t kMaxElement = 1023;

const char* const kBlanks = " \t\r\n\v\f";

bool IsBlank(char c)
{
    // The '\0' test is needed because strchr also finds the terminator of kBlanks; without it, the
    // end of a string would count as a blank.
    return c != '\0' && strchr(kBlanks, c) != nullptr;
}

// Whether word occurs in text bounded by the text's ends or whitespace on both sides.
bool HasWord(const std::string& text, const std::string& word)
{
    // Each occurrence is tried in turn, restarting one past it. For "ab" in "xab ab", the
    // occurrence at 1 fails because 'x' precedes it, and the one at 4 succeeds.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || IsBlank(text[at - 1])) && (end == text.size() || IsBlank(text[end])))
            return true;
    }
    return false;
}

// The whitespace-separated tokens of text (NULL: none), in order.
template <typename Visit> void ForEachToken(const char* text, Visit visit)
{
    if (!text)
        return;
    const char* p = text;
    for (;;) {
        while (IsBlank(*p))
            ++p;
        if (!*p)
            return;
        const char* start = p;
        while (*p && !IsBlank(*p))
            ++p;
        visit(std::string(start, p));
    }
}

// A malloc'ed copy of start followed by each token of source that keep(result so far, token)
// accepts, all separated by single blanks; NULL when memory is short.
template <typename Keep> char* AppendTokens(const char* start, const char* source, Keep keep)
{
    try {
        std::string result = start;
        // keep sees the result before the token is added, so it can judge the token against the
        // tokens already taken.
        ForEachToken(source, [&](const std::string& token) {
            if (!keep(result, token))
                return;
            // No blank goes before the first token when start is empty.
            if (!result.empty())
                result += ' ';
            result += token;
        });
        return strdup(result.c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Resolves the context's host once.
bool Resolve(kwfw_filter_ctx* ctx)
{
    if (!ctx->resolution_tried) {
        // The flag is set before the lookup, so a failed lookup is not repeated for later filter
        // elements. A lookup that yields no address frees the entry and counts as failed.
        ctx->resolution_tried = 1;
        if (JYLNK_name2ip(ctx->host, &ctx->addresses, 0) == 0 && ctx->addresses.count > 0)
            ctx->resolved = 1;
        else
            JYLNK_freehostent(&ctx->addresses);
    }
    return ctx->resolved != 0;
}

// Whether some address of pattern (a host or address, with an optional "/bits" prefix length)
// shares the family and the first bits bits of some address of the context's host.
bool MatchAddresses(const char* pattern, kwfw_filter_ctx* ctx)
{
    std::string host = pattern;
    int bits = 0;
    const char* slash = strchr(pattern, '/');
    if (slash) {
        // A host part longer than kMaxSegment characters never matches.
        if (static_cast<size_t>(slash - pattern) > kMaxSegment)
            return false;
        host.assign(pattern, slash);
        bits = atoi(slash + 1);
    }
    JYLNK_HostEntry entry = {0, nullptr};
    if (JYLNK_name2ip(host.c_str(), &entry, 0) != 0)
        return false;
    bool matched = false;
    // Every pair of pattern address and host address is compared until one pair is equal.
    for (int32_t i = 0; i < entry.count && !matched; ++i) {
        for (int32_t j = 0; j < ctx->addresses.count && !matched; ++j)
            matched = JYLNK_addrequal(&entry.addrs[i], &ctx->addresses.addrs[j], bits, 0) == 1;
    }
    JYLNK_freehostent(&entry);
    return matched;
}

// Whether one element's pattern (not empty) matches the context's host.
bool match_filter(const char* pattern, kwfw_filter_ctx* ctx)
{
    if (strchr(pattern, '*')) {
        // A pattern made only of '*', '.' and digits is taken as an IPv4 pattern, such as "10.*".
        // Any other character, as in "*.corp", makes it a name pattern.
        if (strspn(pattern, "*.0123456789") != strlen(pattern)) {
            // A name pattern: the host text first, the names of its addresses only then.
            if (kwfw_match_filter_str(pattern, ctx->host))
                return true;
            if (!Resolve(ctx))
                return false;
            for (int32_t i = 0; i < ctx->addresses.count; ++i) {
                char name[NI_MAXHOST];
                if (JYLNK_ip2name(&ctx->addresses.addrs[i], name, sizeof name) == 0 &&
                    kwfw_match_filter_str(pattern, name))
                    return true;
            }
            return false;
        }
        // An IPv4 pattern, over the host's first IPv4 address.
        if (!Resolve(ctx))
            return false;
        for (int32_t i = 0; i < ctx->addresses.count; ++i) {
            if (ctx->addresses.addrs[i].sa.sa_family != AF_INET)
                continue;
            char text[INET6_ADDRSTRLEN];
            // If the address cannot be written as text, the test ends without a match instead of
            // trying another address.
            if (JYLNK_ip2str(&ctx->addresses.addrs[i], text, sizeof text) != 0)
                return false;
            return kwfw_match_filter_str(pattern, text) != 0;
        }
        return false;
    }
    // Without '*', the pattern first matches the host text caselessly, and only then through
    // resolved addresses.
    if (strcasecmp(pattern, ctx->host) == 0)
        return true;
    return Resolve(ctx) && MatchAddresses(pattern, ctx);
}

} // namespace

int kwfw_host2ip_fam(const char* host, JYLNK_SockAddr* address, int family)
{
    memset(address, 0, sizeof *address);
    if (!host)
        return -1;
    if (JYLNK_str2ip(host, address) == 0)
        return (family != 0 && address->sa.sa_family != family) ? -1 : 0;
    // Not a number, or the name-collision address, which the resolver refuses in turn.
    memset(address, 0, sizeof *address);
    JYLNK_HostEntry entry = {0, nullptr};
    if (JYLNK_name2ip(host, &entry, family) != 0)
        return -1;
    // Only the first resolved address is kept, and the entry is freed in both cases.
    const int rc = entry.count > 0 ? 0 : -1;
    if (rc == 0)
        *address = entry.addrs[0];
    JYLNK_freehostent(&entry);
    return rc;
}

int kwfw_host2ip(const char* host, JYLNK_SockAddr* address)
{
    return kwfw_host2ip_fam(host, address, 0);
}

char* kwfw_ip2str(const JYLNK_SockAddr* address, char* buffer, int length)
{
    if (!buffer || length <= 0)
        return buffer;
    if (address->sa.sa_family == 0)
        snprintf(buffer, length, "%s", "0.0.0.0");
    else if (JYLNK_ip2str(address, buffer, length) != 0)
        buffer[0] = '\0';
    // Setting the last byte terminates the text even when the converter fills the buffer.
    buffer[length - 1] = '\0';
    return buffer;
}

int kwfw_is_local(const char* host, char* error_buffer, int error_length)
{
    static const char kFunction[] = "kwfw_is_local";
    const bool withError = error_buffer && error_length > 0;
    if (withError) {
        error_buffer[0] = '\0';
        error_buffer[error_length - 1] = '\0';
    }
    // snprintf is given error_length - 1 bytes, so the last byte, set to NUL above, is never
    // written.
    const size_t errorRoom = withError ? static_cast<size_t>(error_length - 1) : 0;

    JYLNK_SockAddr address;
    // A host that does not resolve counts as not local: the result is 0 with no error text.
    if (kwfw_host2ip(host, &address) != 0) {
        kwfw_log_msg(0, 0, 0, "", "%s(): Failed to translate \"%s\" to an IP address", kFunction, host ? host : "");
        return 0;
    }
    char text[INET6_ADDRSTRLEN];
    kwfw_ip2str(&address, text, sizeof text);
    kwfw_log_msg(0, 0, 0, "", "%s(): Translated %s to %s", kFunction, host, text);

    KWSOCKET tester = -1;
    KWSOCKET listener = -1;
    int result = 0;
    int rc = JYLNK_socket(address.sa.sa_family, &tester);
    if (rc != 0) {
        if (withError)
            snprintf(error_buffer, errorRoom, "Socket creation failed: %s", strerror(rc));
        return -1;
    }
    do {
        // If the tester cannot bind to the address, the test ends with 0 and no error text.
        if (JYLNK_bind(tester, &address) != 0)
            break;
        kwfw_log_msg(0, 0, 0, "", "%s(): Test-bind succeeded, go ahead with test-connect", kFunction);
        if ((rc = JYLNK_socket(address.sa.sa_family, &listener)) != 0) {
            listener = -1;
            if (withError)
                snprintf(error_buffer, errorRoom, "Socket creation failed: %s", strerror(rc));
            result = -1;
            break;
        }
        JYLNK_SockAddr bound = address;
        // Port 0 lets the listener take any free port. getsockname then reads back the chosen
        // port, which the tester connects to.
        JYLNK_setport(&bound, 0);
        if ((rc = JYLNK_bind(listener, &bound)) != 0) {
            if (withError)
                snprintf(error_buffer, errorRoom, "Failed to bind socket to \"%s\": %s", text, strerror(rc));
            result = -1;
            break;
        }
        if ((rc = JYLNK_listen(listener, 5)) != 0) {
            if (withError)
                snprintf(error_buffer, errorRoom, "Failed to setup listening queue: %s", strerror(rc));
            result = -1;
            break;
        }
        if ((rc = JYLNK_getsockname(listener, &bound)) != 0) {
            if (withError)
                snprintf(error_buffer, errorRoom, "Failed to query bound socket name: %s", strerror(rc));
            result = -1;
            break;
        }
        rc = JYLNK_connect(tester, &bound);
        // Only a successful connect gives 1. A failed connect is logged, not reported as an error,
        // and gives 0.
        if (rc == 0) {
            kwfw_log_msg(0, 0, 0, "", "%s(): Test-connect succeeded", kFunction);
            result = 1;
        } else {
            kwfw_log_msg(0, 0, 0, "", "%s(): Test-connect failed with rc=%d", kFunction, rc);
        }
    } while (false);
    JYLNK_close(tester);
    if (listener != -1)
        JYLNK_close(listener);
    return result;
}

// One step of the wildcard match over lower-cased pattern and text.
static int _kwfw_match_filter_str(const char* pattern, const char* text)
{
    bool leadingStar = false;
    // Leading stars collapse into one, and a pattern of stars only matches whatever text remains.
    while (*pattern == '*') {
        ++pattern;
        leadingStar = true;
    }
    if (!*pattern)
        return 1;
    const char* star = strchr(pattern, '*');
    const size_t length = star ? static_cast<size_t>(star - pattern) : strlen(pattern);
    if (length > kMaxSegment)
        return 0;
    const char* rest = pattern + length;
    // Without a leading star, only the start of text is tried. With one, each later position is
    // tried too. The candidate == text test lets an empty text be tried once.
    for (const char* candidate = text; *candidate || candidate == text; ++candidate) {
        if (strncmp(candidate, pattern, length) == 0) {
            const char* after = candidate + length;
            // If pattern remains after this run, it must match from just after the run; otherwise
            // the run must end the text. For example, "*.corp" against "a.corp" matches at
            // position 1 with nothing left after it.
            if (*rest ? _kwfw_match_filter_str(rest, after) : *after == '\0')
                return 1;
        }
        if (!leadingStar || !*candidate)
            break;
    }
    return 0;
}

int kwfw_match_filter_str(const char* pattern, const char* text)
{
    if (!pattern)
        return 1;
    if (!text)
        text = "";
    try {
        // Both sides are lower-cased copies, which makes the match caseless. If memory runs out
        // while copying, the result is 0.
        return _kwfw_match_filter_str(tolower(pattern).c_str(), tolower(text).c_str());
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

kwfw_filter_ctx* kwfw_init_filter_ctx(const char* host)
{
    // calloc leaves resolved, resolution_tried and addresses zero, so the first test resolves the
    // host.
    kwfw_filter_ctx* ctx = static_cast<kwfw_filter_ctx*>(calloc(1, sizeof(kwfw_filter_ctx)));
    if (!ctx)
        return nullptr;
    ctx->host = strdup(host ? host : "");
    if (!ctx->host) {
        free(ctx);
        return nullptr;
    }
    // The tag is set only once the host copy exists, so a half-built context never carries it.
    ctx->type = KWFW_FILTER_CTX_TYPE;
    return ctx;
}

void kwfw_destroy_filter_ctx(kwfw_filter_ctx* ctx)
{
    if (!ctx)
        return;
    // A pointer without the tag is logged and left untouched.
    if (ctx->type != KWFW_FILTER_CTX_TYPE) {
        kwfw_log_msg(0, 0, 1, "kwfw_destroy_filter_ctx", "Invalid filter context %p passed into kwfw_destroy_filter_ctx",
                     static_cast<void*>(ctx));
        return;
    }
    ctx->type = 0;
    JYLNK_freehostent(&ctx->addresses);
    free(ctx->host);
    free(ctx);
}

int kwfw_match_host_ctx(const char* filter, kwfw_filter_ctx* ctx)
{
    if (!ctx || ctx->type != KWFW_FILTER_CTX_TYPE) {
        kwfw_log_msg(0, 0, 1, "kwfw_match_host_ctx", "Invalid filter context %p passed into kwfw_match_host_ctx",
                     static_cast<void*>(ctx));
        return 0;
    }
    // An empty or missing filter, or one equal to the whole host text, passes without resolving
    // anything.
    if (!filter || !*filter || strcasecmp(filter, ctx->host) == 0)
        return 1;
    int decision = -1;
    try {
        ForEachToken(filter, [&](const std::string& element) {
            // Once an element decides, later ones are skipped. An over-long element is skipped
            // without deciding.
            if (decision != -1 || element.size() > kMaxElement)
                return;
            const bool exclusion = element[0] == '-';
            const char* pattern = element.c_str() + ((exclusion || element[0] == '+') ? 1 : 0);
            // A bare '-' or '+' matches every host. For example, "-bad* +" rejects "badhost" at
            // the first element and accepts any other host at the second.
            if (!*pattern || match_filter(pattern, ctx))
                decision = exclusion ? 0 : 1;
        });
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // When no element decides, the result is 0.
    return decision == 1 ? 1 : 0;
}

int kwfw_match_host(const char* filter, const char* host)
{
    kwfw_filter_ctx* ctx = kwfw_init_filter_ctx(host);
    if (!ctx)
        return 0;
    const int result = kwfw_match_host_ctx(filter, ctx);
    kwfw_destroy_filter_ctx(ctx);
    return result;
}

char* kwfw_merge_filters(const char* a, const char* b)
{
    return AppendTokens(a ? a : "", b, [](const std::string& result, const std::string& token) {
        // Tokens are checked against the growing result, so repeats within b are dropped too. For
        // example, a="a" and b="b a b" give "a b".
        return !HasWord(result, token);
    });
}

char* kwfw_subtract_filters(const char* a, const char* b)
{
    const std::string subtracted = b ? b : "";
    return AppendTokens("", a, [&subtracted](const std::string&, const std::string& token) {
        // Tokens of a stay unless b holds them as whole words, and repeats within a are kept. For
        // example, a="x y x" and b="y" give "x x".
        return !HasWord(subtracted, token);
    });
}

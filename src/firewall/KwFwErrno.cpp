/*
 * Maps tunnel protocol command codes, tunnel classes and certificate-authority kinds to display
 * names, and converts between system errno values and the tunnel library's error numbers, each of
 * which has a text. Each function either scans or indexes a constant table in the anonymous
 * namespace, so no lookup keeps state. Input with no match falls back to a fixed value: "UNKNOWN",
 * "unknown", "UNKNOWN CA", 92, -1 or "Unknown error".
 */
#include "firewall/KwFwErrno.h"

#include <cerrno>
#include <cstdio>

namespace {

// One row of the command-name table; kwfw_cmd2str returns the name of the first row whose code
// matches.
struct CommandName {
    uint32_t code;
    const char* name;
};

// The codes are not contiguous: 11, 15, 16, 19, 20, 23 and 60 to 99, among others, have no row, so
// kwfw_cmd2str reports them as "UNKNOWN".
const CommandName kCommandNames[] = {
    {0, "INVALID_CMD"}, {1, "HELLO"}, {2, "WELCOME"}, {3, "AUTH_CHALLENGE"}, {4, "AUTH_RESPONSE"},
    {5, "AUTH_CONFIRM"}, {6, "KEEP_ALIVE"}, {7, "SEND_CLIENT_ID"}, {8, "RECV_CLIENT_ID"}, {9, "CREATE_CLIENT"},
    {10, "CLIENT_CREATED"}, {12, "CLIENT_CONNECTED"}, {13, "CLIENT_ERROR"}, {14, "DELETE_CLIENT"},
    {17, "TUNNEL_DATA"}, {18, "STOP_TUNNEL"}, {21, "EXPECT_KEEP_ALIVE"}, {22, "RECV_CNAME"},
    {24, "CONNECT_CLIENT90"}, {25, "ACK_DATA90"}, {26, "IS_REACHABLE_REQ"}, {27, "IS_REACHABLE_RESP"},
    {28, "TUNNEL_DATA10"}, {29, "ACK_DATA10"}, {30, "CONNECT_CLIENT_TPPM"}, {31, "MEASURE_BWIDTH"},
    {32, "REPORT_BWIDTH"}, {33, "CLIENT_CHOKED"}, {34, "START_BWIDTH_TEST"}, {35, "NOOP"},
    {36, "ASSIGN_TUNNEL_UUID"}, {37, "ASSIGN_CLIENT_UUID"}, {38, "RECV_DISCON_REASON"}, {39, "ONLINE_REPORT"},
    {40, "CONNECT_CLIENT_VPN"}, {41, "VPN_CONNECT_NOTIFY"}, {42, "LOOKUP_TOKEN_REQ"}, {43, "LOOKUP_TOKEN_RESP"},
    {44, "CREATE_CLIENT11"}, {45, "KNOWN_CAS"}, {46, "PICKED_CA"}, {47, "SSL_HANDSHAKE_DONE"}, {48, "PEER_INFO"},
    {49, "MARK_TUNNEL_CONTROL"}, {50, "MARK_TUNNEL_EXTRA"}, {51, "SET_CFG_CLIENT_CLASS"},
    {52, "SWITCH_CLIENT_CLASS"}, {53, "DISCOVER_STREAMS"}, {54, "LIMIT_STREAMS"}, {55, "PARK_CLIENT"},
    {56, "REVIVE_CLIENT"}, {57, "ENABLE_COMPRESSION"}, {58, "CREATE_VTUNNELS"}, {59, "STREAM_SUPPORT"},
    {100, "CLNT_CONNECT"}, {101, "CLNT_SUCCESS"}, {102, "CLNT_FAILED"}, {105, "CLNT_VM_UP_DOWN"},
    {108, "CLNT_OVERRIDE_THROT"}, {109, "CLNT_GET_RECV_BWIDTH"}, {110, "CLNT_GET_SEND_BWIDTH"},
    {111, "CLNT_GET_BWIDTH_RESP"}, {112, "CLNT_SETUP_TPPM_REQ"}, {113, "CLNT_SETUP_TPPM_RESP"},
    {114, "CLNT_ASSIGN_UUID"}, {115, "CLNT_RELOAD_CFG"}, {116, "CLNT_CONNECT_VPN"}, {117, "CLNT_STORE_VPN_TOKEN"},
    {118, "CLNT_DEL_VPN_TOKEN"}, {119, "CLNT_CERT_CNAME_CHANGED"}, {120, "CLNT_STATS_CFG_REQ"},
    {121, "CLNT_STATS_CFG_RESP"}, {122, "CLNT_STATS_GET_REQ"}, {123, "CLNT_STATS_GET_RESP"},
    {124, "CLNT_ONLINE_STREAM_INIT"}, {125, "CLNT_ONLINE_STREAM_NOTIFY"},
};

// Texts of the tunnel numbers 0 to 92; 90 and 91 have none.
const char* const kErrorTexts[] = {
    "No error", "Operation not permitted", "No such file or directory", "No such process",
    "Interrupted system call", "I/O error", "No such device or address", "Arg list too long",
    "Exec format error", "Bad file number", "No child processes", "Try again", "Out of memory",
    "Permission denied", "Bad address", "Block device required", "Device or resource busy", "File exists",
    "Cross-device link", "No such device", "Not a directory", "Is a directory", "Invalid argument",
    "File table overflow", "Too many open files", "Not a typewriter", "Text file busy", "File too large",
    "No space left on device", "Illegal seek", "Read-only file system", "Too many links", "Broken pipe",
    "Math argument out of domain of func", "Math result not representable", "Resource deadlock would occur",
    "File name too long", "No record locks available", "Function not implemented", "Directory not empty",
    "Operation would block", "Operation now in progress", "Operation already in progress",
    "Socket operation on non-socket", "Destination address required", "Message too long",
    "Protocol wrong type for socket", "Bad protocol option", "Protocol not supported",
    "Socket type not supported", "Operation not supported on socket", "Protocol family not supported",
    "Address family not supported", "Address already in use", "Can't assign requested address",
    "Network is down", "Network is unreachable", "Net connection reset", "Software caused connection abort",
    "Connection reset by peer", "No buffer space available", "Socket is already connected",
    "Socket is not connected", "Can't send after socket shutdown", "Too many references, can't splice",
    "Connection timed out", "Connection refused", "Too many levels of symbolic links", "Host is down",
    "No route to host", "Too many processes", "Too many users", "Disc quota exceeded", "Stale NFS file handle",
    "Too many levels of remote in path", "Network subsystem is unavailable", "Winsock version not supported",
    "Winsock not yet initialized", "Host not found", "Non-authoritative host not found",
    "Non-recoverable errors", "Valid name, no data record of requested type",
    "Graceful disconnect in progress", "System call failure", "Insufficient memory available",
    "Overlapped operation aborted", "Overlapped I/O object not signalled", "Overlapped I/O will complete later",
    "One or more parameters are invalid", "Event object handle not valid", nullptr, nullptr, "Unknown error",
};
// Ties the table length to kUnknownError, so kwfw_strerror's bound check of 0 to 92 never indexes
// past the end of the array.
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == 93, "a text per tunnel number 0 to 92");

// Used twice: as the number system2kwfw gives an errno value without a pair, and as the last index
// of kErrorTexts, which holds "Unknown error".
const int kUnknownError = 92;

// A row of the two-way errno table: system is the host errno value, kwfw the tunnel number.
struct ErrnoPair {
    int system;
    int kwfw;
};

// Searched from the first pair in both directions, the first match counts: EAGAIN becomes 11,
// while 40 and 79 both become EAGAIN. The system values are Linux's.
const ErrnoPair kErrnoPairs[] = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9},
    {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15}, {16, 16}, {17, 17}, {18, 18}, {19, 19},
    {20, 20}, {21, 21}, {22, 22}, {23, 23}, {24, 24}, {25, 25}, {26, 26}, {27, 27}, {28, 28}, {29, 29},
    {30, 30}, {31, 31}, {32, 32}, {33, 33}, {34, 34}, {35, 35}, {36, 36}, {37, 37}, {38, 38}, {39, 39},
    {EAGAIN, 40}, {EINPROGRESS, 41}, {EALREADY, 42}, {ENOTSOCK, 43}, {EDESTADDRREQ, 44}, {EMSGSIZE, 45},
    {EPROTOTYPE, 46}, {ENOPROTOOPT, 47}, {EPROTONOSUPPORT, 48}, {ESOCKTNOSUPPORT, 49}, {EOPNOTSUPP, 50},
    {EPFNOSUPPORT, 51}, {EAFNOSUPPORT, 52}, {EADDRINUSE, 53}, {EADDRNOTAVAIL, 54}, {ENETDOWN, 55},
    {ENETUNREACH, 56}, {ENETRESET, 57}, {ECONNABORTED, 58}, {ECONNRESET, 59}, {ENOBUFS, 60}, {EISCONN, 61},
    {ENOTCONN, 62}, {ESHUTDOWN, 63}, {ETOOMANYREFS, 64}, {ETIMEDOUT, 65}, {ECONNREFUSED, 66}, {ELOOP, 67},
    {ENAMETOOLONG, 36}, {EHOSTDOWN, 68}, {EHOSTUNREACH, 69}, {ENOTEMPTY, 39}, {EUSERS, 71}, {EDQUOT, 72},
    {ESTALE, 73}, {EREMOTE, 74}, {EAGAIN, 79}, {ENODATA, 81}, {ENOMEM, 84}, {EINVAL, 88},
};
// Pins the table length, so adding or dropping a pair fails to compile instead of changing the
// mapping without notice.
static_assert(sizeof kErrnoPairs / sizeof kErrnoPairs[0] == 80, "80 pairs");

} // namespace

const char* kwfw_cmd2str(uint32_t code)
{
    // Linear scan over the table; for code 11, which has no row, the loop runs to its end and
    // "UNKNOWN" is returned.
    for (const CommandName& entry : kCommandNames)
        if (entry.code == code)
            return entry.name;
    return "UNKNOWN";
}

const char* kwfw_class2str(int tunnelClass)
{
    switch (tunnelClass) {
    case 0:
        return "auto";
    case 1:
        return "control";
    case 2:
        return "bulk";
    default:
        return "unknown";
    }
}

char* kwfw_cadesc2str(const kwfw_ca_desc* desc, char* buffer, int size)
{
    // A null buffer, or a size of zero or less, is returned untouched because there is no byte to
    // terminate.
    if (!buffer || size <= 0)
        return buffer;
    // Terminated first because with size 1 the room is 0 and snprintf writes nothing; size 10
    // gives room 9, so at most 8 characters plus snprintf's own terminator.
    buffer[size - 1] = '\0';
    const size_t room = static_cast<size_t>(size - 1);
    // A null desc is handled as kind 0 and gives "UNKNOWN CA".
    switch (desc ? desc->kind : 0) {
    case 1:
        snprintf(buffer, room, "10.0+ builtin CA");
        break;
    case 2:
        snprintf(buffer, room, "9.0 NexCell CA");
        break;
    case 3:
        // The precision stops the read at the 64 bytes of guid even when it holds no terminator;
        // guid "abc" with number 5 gives "abc/5 CA".
        snprintf(buffer, room, "%.*s/%d CA", static_cast<int>(sizeof desc->guid), desc->guid, desc->number);
        break;
    case 4:
        snprintf(buffer, room, "9.0 builtin CA");
        break;
    default:
        snprintf(buffer, room, "UNKNOWN CA");
        break;
    }
    return buffer;
}

int kwfw_errno()
{
    // Must be called before another library call can overwrite errno, since it reads the calling
    // thread's current value.
    return system2kwfw(errno);
}

int system2kwfw(int systemErrno)
{
    // Forward scan where the first match wins; an errno value that no pair holds, such as a
    // negative one, falls through to 92.
    for (const ErrnoPair& pair : kErrnoPairs)
        if (pair.system == systemErrno)
            return pair.kwfw;
    return kUnknownError;
}

int kwfw2system(int kwfwErrno)
{
    // Here too the first match wins; the VPN numbers 90 and 91 have no pair, so they give -1, and
    // a KwFwError built from either carries code -1.
    for (const ErrnoPair& pair : kErrnoPairs)
        if (pair.kwfw == kwfwErrno)
            return pair.system;
    return -1;
}

const char* kwfw_strerror(int kwfwErrno)
{
    // Out-of-range numbers and the two null rows (90, 91) all fall back to the text at index 92;
    // -3, 91 and 500 each give "Unknown error".
    if (kwfwErrno < 0 || kwfwErrno > kUnknownError || !kErrorTexts[kwfwErrno])
        return kErrorTexts[kUnknownError];
    return kErrorTexts[kwfwErrno];
}

#pragma once
// Names of the tunnel protocol's commands, tunnel classes and certificate authority kinds, and
// the tunnel library's own error numbering with its texts and its pairing with system errno
// values. Every function reads constant tables only and may run on any thread.
#include <cstdint>

// The tunnel error numbering: 0 to 39 mean what the Linux errno values 0 to 39 mean, 40 to 69 are
// socket and network errors, 70 to 89 further system, resolver and overlapped-I/O conditions; 90
// and 91 are the daemon's VPN login failures (no text here), 92 the catch-all.
enum KWFW_ERRNO : int32_t {
    KWFW_VPN_INVALID_TOKEN = 90,
    KWFW_VPN_UNAUTHORIZED = 91,
};

// A certificate authority description as the tunnel commands carry it.
struct kwfw_ca_desc {
    int32_t kind;   // 1 "10.0+ builtin", 2 "9.0 NexCell", 3 named by guid and number, 4 "9.0 builtin"
    int32_t number;
    char guid[64];  // NUL-terminated
};

// The command's name ("HELLO", "CLNT_CONNECT" ...); "UNKNOWN" for a code without one.
const char* kwfw_cmd2str(uint32_t code);

// "auto", "control" or "bulk" for tunnel classes 0 to 2, else "unknown".
const char* kwfw_class2str(int tunnelClass);

// The description's text in buffer: at most size - 2 characters, always NUL-terminated. Returns
// buffer; a buffer of no size is left alone.
char* kwfw_cadesc2str(const kwfw_ca_desc* desc, char* buffer, int size);

// system2kwfw of the calling thread's errno.
int kwfw_errno();

// The tunnel number of a system errno value; 92 when the value has no pair.
int system2kwfw(int systemErrno);

// The system errno value of a tunnel number; -1 when the number has no pair.
int kwfw2system(int kwfwErrno);

// The text of a tunnel number; "Unknown error" for a number without one.
const char* kwfw_strerror(int kwfwErrno);

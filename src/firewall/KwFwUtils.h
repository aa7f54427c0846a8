#pragma once
// Small pieces every part of the firewall client shares: the address pair of connection
// attempts, the client's log function and log mask, and two text utilities.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "firewall/KwFwCommand.h"

class KwBuffer;
class CJyIPAddr;
class CJySocket;
class KwFwError;
struct kwlist_head;

class KwFwUtils {
public:
    // One address pair of a connection attempt, tried in list order.
    struct DIP {
        std::string localIface; // interface name or address to bind first; empty: no binding
        std::string remoteHost; // host name or address to connect to
    };

    // Tunables of the instance's "~Firewall" key. A value whose text begins with a digit is
    // clamped to the tunable's bounds; any other value, or none, gives the default and stores it
    // as "*<default>*". The cached ones are read once per process: a later change in the registry
    // takes effect in the next process.
    static bool getNoSvcPortsChecks();     // "nNO_SVCPORTS_CHECKS", 0, 0..1, read every call
    static bool getDisableKWFWD();         // "nDISABLE_KWFWD", 0, 0..1, read every call
    static bool getBindOpenPortsOnly();    // "nBIND_OPEN_PORTS_ONLY", 0, 0..1, cached
    static bool getEmulateBSDBindFlag();   // "nCLNT_EMULATE_BSD_BIND", 0, 0..1, cached
    static int getDebugFlag();             // "nCLNT_DEBUG", 0, 0..1, read every call
    static int getKeepAliveInterval();     // "nKEEP_ALIVE", 300 s, 5..3600, cached
    static int getBindTimeout();           // "nCLNT_BIND_TIMEOUT", 120 s, 1..3600, cached
    static int getConnectTimeout();        // "nCLNT_CONNECT_TIMEOUT", 120 s, 1..3600, cached
    static int getDaemonInitInterval();    // "nCLNT_DAEMON_INIT_INTERVAL", 30 s, 1..3600, cached
    static int getKwdResolveTimeout();     // "nCLNT_RESOLVE_TIMEOUT", 30 s, 1..3600, cached
    // The physical machine's host name: the host name of the instance's physical machine when
    // one is configured, else the local host name; empty when neither is known.
    static std::string getPhysHostName();
    // Forgets the cached tunables; for tests only.
    static void resetTunablesForTest();

    // --- Connection attempts -------------------------------------------------------------------
    // Deadlines are absolute times in seconds (time()). Ports below 1 are "not offered": a peer
    // with only a port4 is reached over IPv4, with only a port6 over IPv6.

    // Called on a fresh socket before it is bound and connected, to set options of the caller's.
    typedef void (*SetupCallback)(CJySocket& socket, void* user);

    // Connects socket (no descriptor, or one not yet connected) to the first pair of pairs that
    // answers, trying them in order. Each pair gets (deadline - now) / pairs seconds, never less
    // than 3, so the whole attempt can outlast the deadline. Buffer sizes <= 0 are left as they
    // are. On return the socket is connected and blocking. Throws KwFwError: the failure of the
    // last pair tried (earlier ones are logged when there were several), the socket closed; an
    // empty list is refused with code -1 before any attempt.
    static void connect(CJySocket& socket, const std::vector<DIP>& pairs, int port4, int port6, int64_t deadline,
                        int receiveSize, int sendSize, SetupCallback setup, void* user);

    // Starts a non-blocking connect to host (its first address of the family the ports allow;
    // with a local interface, the last remote address that shares a family with it, and the
    // socket bound to that interface first). "localhost" is the loopback address of the family
    // chosen. A socket without descriptor gets one. address (may be null) receives the remote
    // address with its port. Returns with the connect under way or done; the caller watches the
    // socket, which stays non-blocking. Throws KwFwError.
    static void asyncConnect(CJySocket& socket, const std::string& host, int port4, int port6,
                             const std::string& localIface, int receiveSize, int sendSize, SetupCallback setup,
                             void* user, CJyIPAddr* address);

    // Binds socket to the first port of ranges (a list of kwfw_port_range, in order) that is
    // free on address. False when every port is in use; throws KwFwError on any other failure.
    // Negative ports (the "@svcports@" mark) name no port to bind and are passed over.
    static bool bindToFreePort(CJySocket& socket, CJyIPAddr address, const kwlist_head* ranges);

    // Whether host is this machine. Throws KwFwError (-1) when a test socket fails.
    static bool isLocal(const char* host);
    // A local-family (UNIX-domain) address is local; any other is tested by its numeric text
    // (no text: not local).
    static bool isLocal(const CJyIPAddr& address);
    // With a client name: false without an instance focus or when the client is not one of
    // this machine's; true when it names the physical machine; else isLocal(host). With an empty
    // name: isLocal(host).
    static bool isLocal(const std::string& clientName, const char* host);

    // SO_RCVBUF and SO_SNDBUF for sizes > 0. Returns the first failure (the send size is then not
    // tried), code the system errno; never throws.
    static KwFwError setBufferSizes(int descriptor, int receiveSize, int sendSize);

    // --- The command channel to the tunnel daemon ---------------------------------------------
    // A frame is 0xAE, the frame length (body + 6, big-endian 32 bits), the EBML body of one
    // command and 0xBE. Every function works on a connected blocking descriptor, used by one
    // thread at a time, and throws KwFwError: code -1 unless a system error number is named. A
    // failure leaves the stream at an undefined position; the caller closes the socket. Deadlines
    // are absolute times in seconds (time()), -1 for none.

    // The largest frame length accepted from the daemon (64 MiB): a longer one is refused as an
    // invalid packet size rather than allocated.
    static const int32_t maxFrameLength = 64 * 1024 * 1024;

    // Builds the frame of command in frame from offset 0, growing the buffer to the body's
    // required room + 6 when the encoder asks for more than its size − 6, and returns the frame
    // length.
    static int frameCommand(const KwFwCommand& command, KwBuffer& frame);

    // Frames the command in frame (grown when needed, and kept grown for the next call), writes
    // the debug line "=> <command>" while the log mask is set, and writes the whole frame.
    static void sendCommand(int fd, const KwFwCommand& command, KwBuffer& frame);

    // Reads one frame into frame and decodes it; its lists go into list. Both buffers grow as
    // needed and keep their size. The result's texts, data and lists point into the two buffers.
    // Refuses a wrong start byte (before reading further), a frame length below 7 or above
    // maxFrameLength, and a wrong end byte (after reading the whole frame). A body the codec
    // cannot decode comes back with code 0. Writes "<= <command>" while the log mask is set.
    static KwFwCommand recvCommand(int fd, int64_t deadline, KwBuffer& frame, KwBuffer& list);

    // Writes all length bytes; an interrupted send is repeated. Sends without SIGPIPE: a peer
    // that has gone gives EPIPE as an error ("write() failed: <text>", code the system errno).
    static void writeAll(int fd, const void* data, int length);

    // Writes text and its NUL.
    static void writeString(int fd, const char* text);

    // Reads exactly length bytes before the deadline (-1: waits without limit).
    static void readAll(int fd, void* destination, int length, int64_t deadline);

    // Reads a text up to its NUL (consumed, not returned), one byte at a time, before the
    // deadline.
    static std::string readString(int fd, int64_t deadline);

    // Sends HELLO with version 20 and returns the version of the daemon's WELCOME (8 or more).
    static int shakeHands(int fd, int64_t deadline);

    // Answers the daemon's AUTH_CHALLENGE with AUTH_RESPONSE and waits for AUTH_CONFIRM.
    static void authenticate(int fd, int64_t deadline);
};

// How the channel renders a command for its debug lines (kwfw_log_cmd), replaceable by tests to
// watch whether a command is rendered at all.
struct KwFwChannelSeam {
    static int (*logCmd)(const KwFwCommand* command, char* text, int size);
};

// 0x7fffffff while the client's debug lines are wanted, 0 otherwise. Read by every log call and
// written from any thread, hence atomic.
extern std::atomic<int> kwfw_log_mask;

// Writes one line into the process's default debug log under the function name. With isError
// set: "ERROR: " and the formatted text as an error line, whatever the mask; otherwise the text
// as a level-0 line, and only while kwfw_log_mask is non-zero. The line holds at most 4,096
// bytes and is written as it is, never formatted again. The first two arguments are ignored.
// Returns 0.
int kwfw_log_msg(int reserved1, int reserved2, int isError, const char* functionName, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The report of the firewall client's exported entry points when one of them caught an
// exception: an error line through kwfw_log_msg.
struct KwFwEntryLog {
    void operator()(const char* entry, const char* description) const
    {
        kwfw_log_msg(0, 0, 1, "", "%s(): Caught %s", entry, description);
    }
};

// Writes the formatted line (at most 4,096 bytes, written as it is) into the process's default
// debug log at level 0 when flag is non-zero, else through kwfw_log_msg as a debug line.
void log_debug_msg(int flag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The subkey names of key (instance-relative with '~', else a path from the registry root) in
// list order, joined by single blanks, in a malloc'ed text the caller frees; null when the key
// cannot be listed. count (may be null) gets the number of names, 0 on failure.
char* kwfw_get_subkey_list(const char* key, int* count);

// The product type of the focused instance.
int kwfw_get_producttype();

// The firewall library's text of the calling thread's errno.
std::string sysError();

// The pieces of text cut at every ',' in order, empty pieces and the piece after the last comma
// included, nothing trimmed; null gives none.
std::vector<std::string> splitByCommas(const char* text);

// A copy of text (not null) with every byte passed through the platform's tolower.
std::string tolower(const char* text);

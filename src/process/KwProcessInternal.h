#pragma once
// Internals of the process module that its tests and the launcher-daemon test peer reach: the
// launcher daemon's framing and socket path, the command-line splitter, and the clock of the
// extended-return-code store.
//
// The launcher daemon speaks over a UNIX-domain stream socket. Every message in either direction
// is a 4-byte length in host byte order followed by a body of EBML elements (firewall/KwEbml.h).
#include <cstdint>
#include <string>
#include <vector>

// The element ids of the launcher daemon's messages.
enum KwldElement {
    KWLD_CHALLENGE = 1,       // challenge (daemon to client), bytes
    KWLD_PROOF = 2,           // proof (client to daemon), the 16-byte MD5 proof
    KWLD_CAPTURE_STDOUT = 3,  // launch request, integer 1 or 0
    KWLD_CAPTURE_STDERR = 4,  // launch request, integer 1 or 0
    KWLD_QUIET = 5,           // launch request, integer 1 or 0
    KWLD_EUID = 6,            // launch request, long integer
    KWLD_EGID = 7,            // launch request, long integer
    KWLD_PRIORITY = 8,        // launch request, integer (nice increment)
    KWLD_LAUNCH_TEXT1 = 9,    // launch request, string
    KWLD_LAUNCH_TEXT2 = 10,   // launch request when given, string
    KWLD_ARG = 11,            // launch request, one string per argv entry
    KWLD_ENV = 12,            // launch request, one string per environment entry
    KWLD_ACK = 13,            // acknowledgement, integer 13
    KWLD_PID = 14,            // process id, long integer (0 or missing: no child)
    KWLD_ERROR = 15,          // process id message, optional failure text
    KWLD_EXIT_STATUS = 16,    // exit, integer wait status
    KWLD_STDOUT = 17,         // exit, bytes
    KWLD_STDERR = 18,         // exit, bytes
};

// The largest message body accepted (512 MiB).
constexpr uint32_t KWLD_MAX_MESSAGE = 536870912u;
// The size of the launch request buffer at its start and of both socket buffers.
constexpr int KWLD_BUFFER_SIZE = 32768;

// Sends all length bytes (without SIGPIPE: a closed peer fails with EPIPE). Throws KwException
// "Socket send failed: <reason>" with the errno.
void kwldSendAll(int socket, const void* data, unsigned length);
// Sends the body's length as 4 bytes in host order, then the body.
void kwldSendMsg(int socket, const std::vector<char>& body);
// Receives exactly length bytes. Throws "Unexpected EOF encountered." at the end of the stream,
// "Socket read failed: <reason>" (with the errno) on another failure.
void kwldRecvAll(int socket, void* buffer, unsigned length);
// Receives one message body. Throws "Invalid message length <n> received" for a length above
// KWLD_MAX_MESSAGE, and the failures of kwldRecvAll. The body grows as its bytes arrive, so a
// length that the sender never fills costs no memory.
std::vector<char> kwldRecvMsg(int socket);

// The socket path: the instance's temporary directory + "/kwlaunchd.sock", or
// "/tmp/kwlaunchd.sock" when that would be longer than 107 bytes. Throws "Failed to retrieve
// Orvanta temporary directory name." when the instance has none.
std::string kwldGetSockFileName();

// The proof of a client: MD5 of the challenge, the instance's network password in plain text
// (empty when it has none) and the 16-byte constant of the setting "sLaunchdProofKey".
std::vector<unsigned char> kwldProof(const void* challenge, int length);

// The argument vector of a command line, as the executable-and-arguments forms of
// KwProcess::StartProcess build it.
std::vector<std::string> kwprocSplitCommandLine(const char* executable, const char* arguments);

// The clock of the extended-return-code store, replaceable by tests: seconds since the epoch.
struct KwProcessClock {
    static int64_t (*now)();
};

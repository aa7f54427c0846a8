// The client side of the launcher daemon: framing, socket path, proof, and the start and wait of
// a child through the daemon.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/KWPI_Base.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "process/KwEbml.h"
#include "process/KwEbmlWriter.h"
#include "foundation/KwException.h"
#include "net/JyPollOne.h"
#include "process/KwProcess.h"
#include "process/KwProcessInternal.h"

// The process environment; each of its entries goes to the daemon as an environment element of the
// launch request.
extern char** environ;

namespace {

// Every failure in this file ends here; err stays -1 when there is no errno to pass on.
[[noreturn]] void fail(const char* function, const std::string& message, int err = -1)
{
    throw KwException(function, message, __FILE__, __LINE__, err);
}

// A received body is grown in steps of at most this many bytes as it arrives.
const uint32_t kReceiveStep = 1u << 20;

// The parsed elements of a received message; the message must outlive them.
struct Parsed {
    // The context reads the body in place, over its full size.
    explicit Parsed(const std::vector<char>& body)
    {
        kw_ebml_init(&ctx, body.data(), static_cast<int32_t>(body.size()));
    }
    kw_ebml_ctx ctx;
};

// Appends a string element: the text and its NUL, the NUL counted in the size.
void writeStringTag(KwEbmlWriter& writer, int id, const char* text)
{
    const size_t length = strlen(text) + 1;
    char* data = writer.openDataTag(id, static_cast<int>(length));
    if (data == nullptr)
        return;
    memcpy(data, text, length);
    writer.closeDataTag(static_cast<int>(length));
}

// The plain text of the instance's network password; empty when there is none or it does not
// decrypt. The buffer is wiped before it is released.
std::string networkPassword()
{
    KWPlatformInfo info;
    KWPassword password;
    if (!info.findNetworkPassword(&password))
        return std::string();
    char buffer[512] = {};
    // In and out: the buffer size goes in, and the decrypted length comes back.
    unsigned length = sizeof buffer;
    std::string text;
    if (password.decrypt(buffer, &length)) {
        // Forced NUL, so the copy ends inside the buffer even if decrypt filled every byte.
        buffer[sizeof buffer - 1] = '\0';
        text = buffer;
    }
    // Written through a volatile pointer so that the zeroing stores are not removed as dead
    // writes.
    volatile char* wipe = buffer;
    for (size_t i = 0; i < sizeof buffer; ++i)
        wipe[i] = 0;
    return text;
}

void wipe(std::string& text)
{
    volatile char* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

// Only root and the process's own effective user may stand behind the daemon's socket: the
// client hands it a proof derived from the network password and its whole environment.
void checkPeer(int socket)
{
    // SO_PEERCRED reports the credentials the peer held when it set up its end of the socket.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        const int err = errno;
        fail("KwProcess::startViaLaunchD", std::string("Failed to identify kwlaunchd peer: ") + strerror(err), err);
    }
    if (credentials.uid != 0 && credentials.uid != geteuid()) {
        char text[64];
        snprintf(text, sizeof text, "kwlaunchd peer is not trusted (uid %u)", static_cast<unsigned>(credentials.uid));
        fail("KwProcess::startViaLaunchD", text);
    }
}

}  // namespace

// --- Framing ----------------------------------------------------------------------------------

void kwldSendAll(int socket, const void* data, unsigned length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; partial sends
        // loop until every byte is out, and EINTR is retried.
        const ssize_t sent = send(socket, p, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            fail("kwldSendAll", std::string("Socket send failed: ") + strerror(err), err);
        }
        p += sent;
        length -= static_cast<unsigned>(sent);
    }
}

void kwldSendMsg(int socket, const std::vector<char>& body)
{
    // A frame is a 4-byte length in host byte order followed by the body; an empty body sends only
    // the length.
    const uint32_t length = static_cast<uint32_t>(body.size());
    kwldSendAll(socket, &length, sizeof length);
    if (!body.empty())
        kwldSendAll(socket, body.data(), length);
}

void kwldRecvAll(int socket, void* buffer, unsigned length)
{
    char* p = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = recv(socket, p, length, 0);
        // A zero return means the peer closed the connection partway through a frame.
        if (got == 0)
            fail("kwldRecvAll", "Unexpected EOF encountered.");
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            fail("kwldRecvAll", std::string("Socket read failed: ") + strerror(err), err);
        }
        p += got;
        length -= static_cast<unsigned>(got);
    }
}

std::vector<char> kwldRecvMsg(int socket)
{
    uint32_t length = 0;
    kwldRecvAll(socket, &length, sizeof length);
    // Checked before any allocation, so a corrupt header cannot make the reader allocate an
    // unbounded body.
    if (length > KWLD_MAX_MESSAGE)
        fail("kwldRecvMsg", "Invalid message length " + std::to_string(length) + " received");
    std::vector<char> body;
    while (body.size() < length) {
        const size_t have = body.size();
        const size_t step = std::min<size_t>(length - have, kReceiveStep);
        body.resize(have + step);
        kwldRecvAll(socket, body.data() + have, static_cast<unsigned>(step));
    }
    return body;
}

// --- Socket path and proof --------------------------------------------------------------------

std::string kwldGetSockFileName()
{
    KWPI_Base base;
    const char* directory = base.getOrvantaTempDirectory();
    if (directory == nullptr || *directory == '\0')
        fail("kwldGetSockFileName", "Failed to retrieve Orvanta temporary directory name.");
    std::string path = std::string(directory) + "/kwlaunchd.sock";
    // A Linux sun_path holds 108 bytes including the NUL, so a path longer than 107 characters
    // falls back to the fixed name.
    if (path.size() > 107)
        path = "/tmp/kwlaunchd.sock";
    return path;
}

// MD5 over the challenge bytes, then the password text, then the key constant; with no password,
// that part adds nothing. The password copy and the material are zeroed before returning.
std::vector<unsigned char> kwldProof(const void* challenge, int length)
{
    std::string password = networkPassword();
    KwcBucket constant = KwcKeySettings::launchdProofKey();
    std::vector<unsigned char> material;
    material.reserve(static_cast<size_t>(length) + password.size() + static_cast<size_t>(constant.size()));
    const unsigned char* c = static_cast<const unsigned char*>(challenge);
    material.insert(material.end(), c, c + length);
    material.insert(material.end(), password.begin(), password.end());
    material.insert(material.end(), constant.data(), constant.data() + constant.size());
    wipe(password);
    KwcBucket digest = Kwc::md5(material.data(), static_cast<int>(material.size()));
    std::fill(material.begin(), material.end(), 0);
    return std::vector<unsigned char>(digest.data(), digest.data() + digest.size());
}

// --- Start and wait through the daemon --------------------------------------------------------

void KwProcess::startViaLaunchD(char** argv, int priority, bool* fallbackAllowed, const char* launchText1,
                                const char* launchText2)
{
    static const char kFunction[] = "KwProcess::startViaLaunchD";
    if (!quiet)
        debug.DebugLvl(kFunction, 2, "Launching \"%s\" via kwlaunchd", argv[0]);
    *fallbackAllowed = *launchText1 == '\0' && (launchText2 == nullptr || *launchText2 == '\0');

    // SOCK_CLOEXEC keeps the socket from passing into programs started with exec.
    launchSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (launchSocket < 0) {
        const int err = errno;
        fail(kFunction, std::string("Failed to create kwlaunchd socket: ") + strerror(err), err);
    }
    // Declared outside the try block so that the catch can free it.
    char* buffer = nullptr;
    try {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = kwldGetSockFileName();
        // kwldGetSockFileName keeps the path at 107 characters or fewer, so the copy and its NUL
        // fit in sun_path.
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (connect(launchSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int err = errno;
            fail(kFunction, std::string("Failed to connect to kwlaunchd: ") + strerror(err), err);
        }
        // The peer is checked before anything derived from the password is sent.
        checkPeer(launchSocket);
        int bufferSize = KWLD_BUFFER_SIZE;
        // The results are not checked; a refused size leaves the default in place.
        setsockopt(launchSocket, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        setsockopt(launchSocket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);

        // Challenge and proof.
        std::vector<char> challenge = kwldRecvMsg(launchSocket);
        Parsed parsedChallenge(challenge);
        kw_ebml_blob challengeBytes{nullptr, 0};
        if (kw_ebml_parse(&parsedChallenge.ctx, KWLD_CHALLENGE, KW_EBML_BLOB, &challengeBytes, 0) != 0)
            fail(kFunction, std::string("Couldn't parse challenge: ") + parsedChallenge.ctx.errtext);
        if (challengeBytes.data == nullptr)
            fail(kFunction, "Didn't get expected challenge from kwlaunchd");
        std::vector<unsigned char> proof = kwldProof(challengeBytes.data, challengeBytes.length);

        int32_t capacity = KWLD_BUFFER_SIZE;
        buffer = static_cast<char*>(malloc(static_cast<size_t>(capacity)));
        if (buffer == nullptr)
            fail(kFunction, "Not enough memory for the kwlaunchd request.");
        KwEbmlWriter writer;
        // The writer holds the addresses of buffer and capacity; each message is the bytes from
        // buffer up to writer.cursor.
        writer.buffer = &buffer;
        writer.capacity = &capacity;
        writer.cursor = buffer;
        char* data = writer.openDataTag(KWLD_PROOF, static_cast<int>(proof.size()));
        if (data != nullptr) {
            memcpy(data, proof.data(), proof.size());
            writer.closeDataTag(static_cast<int>(proof.size()));
        }
        // The proof is zeroed once it has been copied into the message.
        std::fill(proof.begin(), proof.end(), 0);
        if (writer.failed())
            fail(kFunction, "Not enough memory for the kwlaunchd request.");
        kwldSendMsg(launchSocket, std::vector<char>(buffer, writer.cursor));

        // The launch request, in the order of its element ids.
        writer.cursor = buffer;
        writer.writeNumTag(KWLD_CAPTURE_STDOUT, captureStdout ? 1 : 0);
        writer.writeNumTag(KWLD_CAPTURE_STDERR, captureStderr ? 1 : 0);
        writer.writeNumTag(KWLD_QUIET, quiet ? 1 : 0);
        writer.writeNumTag(KWLD_EUID, static_cast<long long>(geteuid()));
        writer.writeNumTag(KWLD_EGID, static_cast<long long>(getegid()));
        writer.writeNumTag(KWLD_PRIORITY, priority);
        writeStringTag(writer, KWLD_LAUNCH_TEXT1, launchText1);
        if (launchText2 != nullptr)
            writeStringTag(writer, KWLD_LAUNCH_TEXT2, launchText2);
        for (char** arg = argv; *arg != nullptr; ++arg)
            writeStringTag(writer, KWLD_ARG, *arg);
        for (char** env = environ; env != nullptr && *env != nullptr; ++env)
            writeStringTag(writer, KWLD_ENV, *env);
        if (writer.failed())
            fail(kFunction, "Not enough memory for the kwlaunchd request.");
        kwldSendMsg(launchSocket, std::vector<char>(buffer, writer.cursor));
        // Set to NULL after freeing so that the catch does not free it a second time.
        free(buffer);
        buffer = nullptr;

        // Acknowledgement: from here on the daemon has the request, so no direct start follows.
        std::vector<char> ack = kwldRecvMsg(launchSocket);
        Parsed parsedAck(ack);
        int32_t ackValue = 0;
        if (kw_ebml_parse(&parsedAck.ctx, KWLD_ACK, KW_EBML_INT32, &ackValue, 0) != 0)
            fail(kFunction, std::string("Couldn't parse ACK: ") + parsedAck.ctx.errtext);
        if (ackValue != KWLD_ACK)
            fail(kFunction, "Corrupt kwlaunchd ACK response");
        *fallbackAllowed = false;

        std::vector<char> spawned = kwldRecvMsg(launchSocket);
        Parsed parsedPid(spawned);
        int64_t childPid = 0;
        const char* errorText = nullptr;
        // The spawn reply may carry a PID, an error text, or both.
        if (kw_ebml_parse(&parsedPid.ctx, KWLD_PID, KW_EBML_INT64, &childPid, KWLD_ERROR, KW_EBML_STRING, &errorText,
                          0) != 0)
            fail(kFunction, std::string("Couldn't parse message with spawned PID: ") + parsedPid.ctx.errtext);
        // Zero means the PID element was missing.
        if (childPid == 0)
            fail(kFunction, "Didn't get PID of spawned child back");
        monitor.enter();
        // Only the low 32 bits are kept. It is stored under the monitor, and it is stored even
        // when an error text follows, so the child is known before the failure is thrown.
        pid = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(childPid) & 0xFFFFFFFFu));
        monitor.leave();
        if (errorText != nullptr)
            fail(kFunction, errorText);
    } catch (...) {
        free(buffer);
        closeLaunchSocket();
        throw;
    }
}

void KwProcess::waitViaLaunchD(int timeoutSeconds)
{
    static const char kFunction[] = "KwProcess::waitViaLaunchD";
    // A negative timeout skips the poll, so the receive below waits without limit.
    if (timeoutSeconds >= 0) {
        const int64_t deadline = static_cast<int64_t>(time(nullptr)) + timeoutSeconds;
        int ready;
        do {
            const int64_t left = deadline - static_cast<int64_t>(time(nullptr));
            // The time left is recomputed after each EINTR, so interruptions do not extend the
            // total wait: with a 10 s timeout interrupted after 4 s, the next poll waits 6000 ms.
            ready = JyPollOne(launchSocket, JY_POLL_READ, left > 0 ? left * 1000 : 0, nullptr);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            const int err = errno;
            fail(kFunction, std::string("select() failed: ") + strerror(err), err);
        }
        if (ready == 0)
            fail(kFunction, "timedout");
    }
    std::vector<char> exitMessage = kwldRecvMsg(launchSocket);
    Parsed parsed(exitMessage);
    // A marker that no wait status takes tells whether the status element came.
    int32_t exitStatus = INT32_MIN;
    kw_ebml_blob out{nullptr, 0};
    kw_ebml_blob err{nullptr, 0};
    if (kw_ebml_parse(&parsed.ctx, KWLD_EXIT_STATUS, KW_EBML_INT32, &exitStatus, KWLD_STDOUT, KW_EBML_BLOB, &out,
                      KWLD_STDERR, KW_EBML_BLOB, &err, 0) != 0)
        fail(kFunction, std::string("Couldn't parse message with exit status: ") + parsed.ctx.errtext);
    const bool haveStatus = exitStatus != INT32_MIN;
    // Captured text is replaced only when the message carries a non-empty block; otherwise the
    // earlier text stays.
    if (out.data != nullptr && out.length > 0)
        stdoutText.assign(out.data, static_cast<size_t>(out.length));
    if (err.data != nullptr && err.length > 0)
        stderrText.assign(err.data, static_cast<size_t>(err.length));
    // Without a status element, status keeps its previous value.
    if (haveStatus) {
        monitor.enter();
        status = exitStatus;
        monitor.leave();
    }
}

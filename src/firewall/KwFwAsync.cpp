// The asynchronous connect engine. Start operations run on the caller's thread and only hand a
// started attempt over through the pending list; everything after that (select, the daemon
// conversation, callbacks) happens on the one engine thread, so attempts need no lock of their
// own.
#include "firewall/KwFwAsync.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/KwSync.h"
#include "base/KwThread.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwCmdLog.h"
#include "firewall/KwFwRouting.h"
#include "firewall/kwfw_md5.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"

// The client's engine pointer starts null.
KwFwAsync* KwFwClient::async = nullptr;
// An atomic function pointer that the engine loads before each wait, so it can be replaced while
// the thread runs. It starts as the system select.
std::atomic<KwFwAsyncSeam::SelectFn> KwFwAsyncSeam::select{&::select};

namespace {

// The starting size of each attempt's receive buffer, which processRead doubles on demand.
const int kInitialBuffer = 128;
const int kReplyBuffer = 256;
// A full receive buffer above this size means the daemon sends something that is no frame.
const int kJunkLimit = 0x20000;
// In seconds: the wait when no attempt is active, which is also the longest an unwoken engine
// sleeps.
const int kIdleWait = 30;
// A daemon frame is a start byte, a 4-byte big-endian length of the whole frame, a body, and an
// end byte.
const unsigned char kStartByte = 0xAE;
const unsigned char kEndByte = 0xBE;
// The smallest frame: start byte, four length bytes, end byte and at least one body byte.
const int kMinFrame = 7;

int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

// The "host:port4/port6" text used in messages. Example: ("h", 80, 443) gives "h:80/443".
std::string Target(const std::string& host, int port4, int port6)
{
    char text[64];
    snprintf(text, sizeof text, ":%d/%d", port4, port6);
    return host + text;
}

// Only the host part of a mangled name is kept; the client name and ports are dropped.
std::string DemangledHost(const std::string& mangled)
{
    std::string host;
    std::string client;
    int port = 0;
    int port2 = 0;
    DemangleHostName(mangled.c_str(), host, client, port, port2);
    return host;
}

// Recovers the attempt from its embedded list link.
KwFwAsyncSock* Entry(kwlist_head* link)
{
    return kwlist_entry(link, KwFwAsyncSock, link);
}

// The socket's pending error in the firewall numbering; the errno of a failing query stands in.
int PendingError(int fd)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0)
        return kwfw_errno();
    return value == 0 ? 0 : system2kwfw(value);
}

// A pending error of 0 still means failure here, so it is reported with code -1.
KwFwError ConnectFailed(const KwFwAsyncSock* sock, int number)
{
    if (number == 0)
        return KwFwError(-1, "Connect to " + sock->target + " failed");
    return KwFwError("Connect to " + sock->target + " failed: " + kwfw_strerror(number),
                     static_cast<KWFW_ERRNO>(number));
}

void Send(int fd, const KwFwCommand& command)
{
    KwBuffer reply(kReplyBuffer);
    KwFwUtils::sendCommand(fd, command, reply);
}

// The callback is optional; with none, the outcome is dropped.
void Report(const KwFwAsync::ConnectOpts& options, const CJySocket& socket, const KwFwError& error)
{
    if (options.callback != nullptr)
        options.callback(socket, error, options.userData);
}

} // namespace

// A self-linked node, so the destructor's unlink works whether or not the attempt was ever queued.
KwFwAsyncSock::KwFwAsyncSock() : buffer(kInitialBuffer)
{
    kwlist_init(&link);
}

KwFwAsyncSock::~KwFwAsyncSock()
{
    // Deleting an attempt removes it from whichever list holds it, pending or active.
    kwlist_del(&link);
}

// The lock exists before the thread starts with this pointer. If the start fails, the lock is
// freed and the constructor throws.
KwFwAsync::KwFwAsync(const std::string& daemonHost, int port4, int port6)
    : m_daemonHost(daemonHost), m_counter(0), m_port4(port4), m_port6(port6), m_lock(new KwCriticalSectionH)
{
    kwlist_init(&m_active);
    kwlist_init(&m_pending);
    // The thread object only starts the thread; dropping it detaches the thread, which is never
    // joined.
    KwThread starter;
    if (starter.createThread(&KwFwAsync::static_thread, this) != 0) {
        const char* reason = starter.getLastError();
        delete m_lock;
        throw KwFwError(-1, std::string("Couldn't start the async connect thread: ") + (reason ? reason : ""));
    }
}

void KwFwAsync::setFwClientPorts(int port4, int port6)
{
    // Only later connectViaKWFWD calls use the new daemon ports; attempts already started keep
    // their sockets.
    m_port4.store(port4);
    m_port6.store(port6);
}

void KwFwAsync::doRefresh()
{
    // Under the lock the engine cannot close the write end (or let its number be reused) while
    // the byte goes out.
    KwCriticalSectionHold hold(m_lock);
    const int fd = m_refreshWrite.GetDescriptor();
    // With no socket pair there is nothing to wake. When the engine creates a pair, it sends this
    // byte itself if attempts are pending.
    if (fd < 0)
        return;
    const char byte = 'x';
    // A full pipe or a lost peer only delays the engine; the result is not needed.
    (void)send(fd, &byte, 1, MSG_NOSIGNAL);
}

// Attempts wait in the pending list until the engine's next round moves them to the active list.
void KwFwAsync::enqueue(KwFwAsyncSock* sock, int seconds, const char* function, const std::string& logTail)
{
    KwCriticalSectionHold hold(m_lock);
    kwlist_add_tail(&sock->link, &m_pending);
    char name[32];
    // Names run CON0, CON1 and so on across all the attempts of this engine.
    snprintf(name, sizeof name, "CON%d", m_counter++);
    sock->name = name;
    // The deadline is absolute, in seconds, measured from the moment the attempt is queued.
    sock->deadline = Now() + seconds;
    doRefresh();
    // Logged under the lock: once it is released the engine may finish and delete the attempt.
    kwfw_log_msg(0, 0, 0, "", "%s(): Started connection %s%s", function, sock->name.c_str(), logTail.c_str());
}

// Tries the pairs front to back until asyncConnect starts one. Each pair that fails to start is
// dropped and its error kept. The attempt that starts carries the remaining list, itself at the
// front, so later failures can resume from the second entry. If no pair starts, the last error is
// thrown.
void KwFwAsync::startPairs(int mode, const std::string& mangledHost, const std::vector<KwFwUtils::DIP>& pairs,
                           int port4, int port6, const ConnectOpts& opts)
{
    std::vector<KwFwUtils::DIP> work(pairs);
    if (work.empty())
        throw KwFwError(-1, "Empty DIP list passed as input");
    const bool bypass = mode == MODE_BYPASS;
    KwFwError last;
    while (!work.empty()) {
        KwFwAsyncSock* sock = new KwFwAsyncSock;
        sock->mode = mode;
        sock->options = opts;
        sock->port4 = port4;
        sock->port6 = port6;
        sock->pairs = work;
        const KwFwUtils::DIP pair = work.front();
        // A bypass attempt names the peer by its demangled host; a direct attempt names it by the
        // pair's remote address.
        if (bypass) {
            sock->host = mangledHost;
            sock->target = Target(DemangledHost(mangledHost), port4, port6);
        } else {
            sock->target = Target(pair.remoteHost, port4, port6);
        }
        try {
            KwFwUtils::asyncConnect(sock->socket, pair.remoteHost, port4, port6, pair.localIface, -1, -1, nullptr,
                                    nullptr, nullptr);
        } catch (const KwFwError& error) {
            last = error;
            work.erase(work.begin());
            sock->socket.Close();
            delete sock;
            continue;
        }
        // The log tail reads " to addr:p4/p6", with " of <mangled host>" appended for a bypass.
        const std::string tail = Target(pair.remoteHost, port4, port6).insert(0, " to ") +
                                 (bypass ? " of " + mangledHost : std::string());
        // A bypass attempt is bounded by directTimeout, a direct one by timeout.
        enqueue(sock, bypass ? opts.directTimeout : opts.timeout,
                bypass ? "KwFwAsync::connectViaBypass" : "KwFwAsync::connectDirectly", tail);
        return;
    }
    throw last;
}

void KwFwAsync::connectDirectly(const std::vector<KwFwUtils::DIP>& pairs, int port4, int port6,
                                const ConnectOpts& opts)
{
    startPairs(MODE_DIRECT, std::string(), pairs, port4, port6, opts);
}

void KwFwAsync::connectViaBypass(const std::string& mangledHost, const std::vector<KwFwUtils::DIP>& pairs,
                                 int port4, int port6, const ConnectOpts& opts)
{
    startPairs(MODE_BYPASS, mangledHost, pairs, port4, port6, opts);
}

// The socket goes to the daemon on the daemon's own ports. The peer's ports reach the daemon
// later, in the connect request that processRead sends after authentication.
void KwFwAsync::connectViaKWFWD(const std::string& mangledHost, int port4, int port6, const ConnectOpts& opts)
{
    KwFwAsyncSock* sock = new KwFwAsyncSock;
    sock->mode = MODE_KWFWD;
    sock->options = opts;
    sock->host = mangledHost;
    sock->target = Target(DemangledHost(mangledHost), port4, port6);
    sock->pairs.push_back(KwFwUtils::DIP{std::string(), m_daemonHost});
    sock->port4 = port4;
    sock->port6 = port6;
    try {
        // On failure the error goes straight to the caller; this mode has no other pair to try.
        KwFwUtils::asyncConnect(sock->socket, m_daemonHost, m_port4.load(), m_port6.load(), std::string(), -1, -1,
                                nullptr, nullptr, nullptr);
    } catch (const KwFwError&) {
        sock->socket.Close();
        delete sock;
        throw;
    }
    char tail[64];
    snprintf(tail, sizeof tail, " to port %d/%d of ", port4, port6);
    enqueue(sock, opts.timeout, "KwFwAsync::connectViaKWFWD", tail + mangledHost);
}

// Starts the bypass pair after the current one, or the daemon route when none is left. Failures
// starting the daemon route propagate to the caller. The caller disposes of the old attempt, and
// the new one waits in the pending list.
void KwFwAsync::advanceBypassSocket(KwFwAsyncSock* sock)
{
    std::vector<KwFwUtils::DIP> rest(sock->pairs);
    if (!rest.empty())
        rest.erase(rest.begin());
    if (!rest.empty()) {
        kwfw_log_msg(0, 0, 0, "", "%s(): %s: trying next DIP", "KwFwAsync::advanceBypassSocket", sock->name.c_str());
        try {
            connectViaBypass(sock->host, rest, sock->port4, sock->port6, sock->options);
            return;
        } catch (const KwFwError& error) {
            kwfw_log_msg(0, 0, 0, "", "%s(): %s", "KwFwAsync::advanceBypassSocket", error.text.c_str());
        }
    }
    kwfw_log_msg(0, 0, 0, "", "%s(): Bypass connection %s has failed, trying KWFWD", "KwFwAsync::advanceBypassSocket",
                 sock->name.c_str());
    connectViaKWFWD(sock->host, sock->port4, sock->port6, sock->options);
}

bool KwFwAsync::processRead(KwFwAsyncSock* sock)
{
    KwBuffer& buffer = sock->buffer;
    // A full buffer is doubled before reading. Past the junk limit, the daemon is assumed to be
    // sending something other than frames.
    if (sock->fill == buffer.size) {
        if (sock->fill > kJunkLimit)
            throw KwFwError(-1, "Dropping the connection " + sock->target + " to KWFWD due to unexpected junk in it");
        buffer.resize(buffer.size * 2);
    }
    const int fd = sock->socket.GetDescriptor();
    const ssize_t got = recv(fd, buffer.buf + sock->fill, static_cast<size_t>(buffer.size - sock->fill), 0);
    if (got < 0) {
        const int number = kwfw_errno();
        throw KwFwError(kwfw2system(number), "Couldn't read KWFWD response while connecting to " + sock->target +
                                                 ": " + kwfw_strerror(number));
    }
    // End of stream before success ends the attempt.
    if (got == 0)
        throw KwFwError(-1, "Unexpected EOF from KWFWD while connecting to " + sock->target);
    sock->fill += static_cast<int>(got);

    const std::string corrupt = "Packet received from KWFWD while connecting to " + sock->target + " is corrupt";
    KwBuffer list(0);
    // Whole frames are handled one by one. A partial frame stays in the buffer until more bytes
    // arrive.
    while (sock->fill >= kMinFrame) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer.buf);
        if (bytes[0] != kStartByte)
            throw KwFwError(-1, corrupt);
        const int32_t length = static_cast<int32_t>((uint32_t(bytes[1]) << 24) | (uint32_t(bytes[2]) << 16) |
                                                    (uint32_t(bytes[3]) << 8) | uint32_t(bytes[4]));
        if (length < kMinFrame)
            throw KwFwError(-1, corrupt);
        // An incomplete frame; its bytes are kept for the next read.
        if (length > sock->fill)
            break;
        if (bytes[length - 1] != kEndByte)
            throw KwFwError(-1, corrupt);

        KwFwCommand command;
        for (;;) {
            int listSize = list.size;
            // The body starts after the 5 header bytes and excludes the end byte, hence length -
            // 6. When the decoder needs a larger list buffer, the buffer grows and the decode
            // repeats.
            kwfw_decode_cmd_ebml(bytes + 5, length - 6, &command, list.buf, &listSize);
            if (listSize <= list.size)
                break;
            list.resize(listSize);
        }
        // The command is rendered only when logging is on; its text is cut to 255 characters.
        if (kwfw_log_mask.load(std::memory_order_relaxed) != 0) {
            char text[256];
            kwfw_log_cmd(&command, text, sizeof text);
            text[sizeof text - 1] = '\0';
            kwfw_log_msg(0, 0, 0, "", "<= %s (%s)", text, sock->name.c_str());
        }

        switch (command.code) {
        case KWFW_CMD_AUTH_CHALLENGE: {
            KwFwCommand response{};
            response.code = KWFW_CMD_AUTH_RESPONSE;
            std::string error;
            // A response that cannot be computed ends the attempt.
            if (!kwfw_compute_response_checked(command.auth_challenge.challenge, response.auth_response.response,
                                               &error))
                throw KwFwError(-1, error);
            Send(fd, response);
            break;
        }
        case KWFW_CMD_AUTH_CONFIRM: {
            char uuid[39];
            kwfw_generate_uuid(uuid);
            kwfw_log_msg(0, 0, 0, "", "%s(): Generated UUID %s for %s", "KwFwAsync::processRead", uuid,
                         sock->name.c_str());
            KwFwCommand assign{};
            assign.code = KWFW_CMD_CLNT_ASSIGN_UUID;
            assign.clnt_assign_uuid.uuid = uuid;
            Send(fd, assign);

            // The strings stay alive until Send, because the request only borrows their c_str
            // pointers.
            std::string peerHost;
            std::string peerClient;
            int kwdPort = 0;
            int port2 = 0;
            DemangleHostName(sock->host.c_str(), peerHost, peerClient, kwdPort, port2);
            KwFwCommand request{};
            request.code = KWFW_CMD_CLNT_CONNECT;
            request.clnt_connect.cname = peerClient.c_str();
            request.clnt_connect.loc_cname = sock->options.clientName.c_str();
            request.clnt_connect.hname = peerHost.c_str();
            request.clnt_connect.kwd_port = kwdPort;
            request.clnt_connect.port4 = sock->port4;
            request.clnt_connect.port6 = sock->port6;
            kwfw_tunnel_classes(sock->options.connClass, &request.clnt_connect.class_a, &request.clnt_connect.class_b);
            Send(fd, request);
            break;
        }
        // Returns at once. The frame and any bytes after it are discarded with the attempt when
        // succeed deletes it.
        case KWFW_CMD_CLNT_SUCCESS: {
            const char* proxy = command.clnt_success.proxy_cname ? command.clnt_success.proxy_cname : "";
            kwfw_log_msg(0, 0, 0, "", "%s(): Connected to %s:%d/%d via %s%s", "KwFwAsync::processRead",
                         sock->host.c_str(), sock->port4, sock->port6, *proxy ? "proxy " : "network daemon", proxy);
            return true;
        }
        case KWFW_CMD_CLNT_FAILED: {
            const char* text = command.clnt_failed.errtext ? command.clnt_failed.errtext : "";
            // The daemon's own error number becomes the error's code.
            throw KwFwError("Connect to " + sock->target + " failed: " + text,
                            static_cast<KWFW_ERRNO>(command.clnt_failed.err));
        }
        default:
            break;
        }
        // Moves the unread bytes to the front so the next frame starts at offset 0.
        memmove(buffer.buf, buffer.buf + length, static_cast<size_t>(sock->fill - length));
        sock->fill -= length;
    }
    return false;
}

void* KwFwAsync::static_thread(void* arg)
{
    static_cast<KwFwAsync*>(arg)->thread();
    return nullptr;
}

void KwFwAsync::dispose(KwFwAsyncSock* sock, bool closeIt)
{
    // The descriptor is removed from all three sets before closing, so a number the system reuses
    // is not watched for a dead attempt.
    const int fd = sock->socket.GetDescriptor();
    if (fd >= 0) {
        m_read.clr(fd);
        m_write.clr(fd);
        m_except.clr(fd);
    }
    // closeIt is false when the socket is handed to the caller.
    if (closeIt)
        sock->socket.Close();
    delete sock;
}

void KwFwAsync::succeed(KwFwAsyncSock* sock, const char* format)
{
    kwfw_log_msg(0, 0, 0, "", format, "KwFwAsync::thread", sock->name.c_str());
    // The socket and options are copied before dispose deletes the attempt. The callback runs
    // after the attempt has left the active list.
    const CJySocket connected(sock->socket);
    const ConnectOpts options(sock->options);
    dispose(sock, false);
    Report(options, connected, KwFwError());
}

void KwFwAsync::fail(KwFwAsyncSock* sock, const KwFwError& error, bool nextPair)
{
    kwfw_log_msg(0, 0, 0, "", "%s", error.text.c_str());
    KwFwError outcome = error;
    bool replaced = false;
    // Only a direct attempt with pairs left moves on. If the new attempt starts, it reports later
    // and nothing is reported now. If every remaining pair fails to start, the last start error is
    // reported.
    if (nextPair && sock->mode == MODE_DIRECT && sock->pairs.size() > 1) {
        const std::vector<KwFwUtils::DIP> rest(sock->pairs.begin() + 1, sock->pairs.end());
        try {
            connectDirectly(rest, sock->port4, sock->port6, sock->options);
            replaced = true;
        } catch (const KwFwError& next) {
            outcome = next;
        }
    }
    const ConnectOpts options(sock->options);
    dispose(sock, true);
    if (!replaced)
        Report(options, CJySocket(), outcome);
}

void KwFwAsync::examine(KwFwAsyncSock* sock, JyFdset& readyRead, JyFdset& readyWrite, JyFdset& readyExcept)
{
    const int fd = sock->socket.GetDescriptor();
    try {
        // An exceptional condition is handled first. A bypass attempt moves on rather than
        // failing.
        if (readyExcept.is_set(fd) > 0) {
            if (sock->mode == MODE_BYPASS) {
                advanceBypassSocket(sock);
                dispose(sock, true);
                return;
            }
            throw ConnectFailed(sock, PendingError(fd));
        }
        // Writability marks the end of a non-blocking connect; the pending error tells success
        // from failure.
        if (readyWrite.is_set(fd) > 0) {
            const int number = PendingError(fd);
            if (number != 0) {
                if (sock->mode != MODE_BYPASS)
                    throw ConnectFailed(sock, number);
                advanceBypassSocket(sock);
                dispose(sock, true);
                return;
            }
            // A direct or bypass attempt is finished once connected; the daemon route still has to
            // authenticate.
            if (sock->mode != MODE_KWFWD) {
                succeed(sock, "%s(): Connection %s succeeded");
                return;
            }
            KwFwCommand hello{};
            hello.code = KWFW_CMD_HELLO;
            hello.hello.version = KWFW_PROTOCOL_VERSION;
            // Framed apart from the receive buffer, which must keep its starting size: its growth
            // bounds how much junk the daemon may send.
            Send(fd, hello);
            // From here on, only replies from the daemon are awaited; the exception set stays
            // armed.
            m_write.clr(fd);
            m_read.set(fd);
            return;
        }
        // processRead returns true only on the daemon's success command.
        if (readyRead.is_set(fd) > 0 && processRead(sock))
            succeed(sock, "%s(): %s succeeded");
    } catch (const KwFwError& error) {
        fail(sock, error, true);
    } catch (const KwException& exception) {
        // A buffer that cannot grow ends the attempt like any other failure.
        fail(sock, KwFwError(exception), true);
    }
}

void KwFwAsync::dropRefresh()
{
    // The sets are changed without the lock, because only the engine thread uses them.
    const int fd = m_refreshRead.GetDescriptor();
    if (fd >= 0) {
        m_read.clr(fd);
        m_except.clr(fd);
    }
    KwCriticalSectionHold hold(m_lock);
    // Both ends are closed under the lock, so a concurrent doRefresh sees no descriptor. The next
    // round creates a fresh pair.
    m_refreshRead.Close();
    m_refreshWrite.Close();
}

void KwFwAsync::drainPending()
{
    KwCriticalSectionHold hold(m_lock);
    while (!kwlist_empty(&m_pending)) {
        KwFwAsyncSock* sock = Entry(m_pending.next);
        kwlist_del(&sock->link);
        const int fd = sock->socket.GetDescriptor();
        // A connecting socket reports completion as writable and errors as exceptional.
        m_write.set(fd);
        m_except.set(fd);
        kwlist_head* position = m_active.next;
        // The active list stays sorted by deadline. A new attempt goes after those with an equal
        // deadline, so ties keep their queueing order.
        while (position != &m_active && Entry(position)->deadline <= sock->deadline)
            position = position->next;
        kwlist_insert_before(&sock->link, position);
    }
}

void KwFwAsync::thread()
{
    kwfw_log_msg(0, 0, 0, "", "%s(): Initializing async connect thread", "KwFwAsync::thread");
    for (;;) {
        timeval timeout;
        timeout.tv_sec = kIdleWait;
        timeout.tv_usec = 0;
        if (!kwlist_empty(&m_active)) {
            // The wait ends at the earliest deadline; a deadline already past gives a zero wait.
            const int64_t left = Entry(m_active.next)->deadline - Now();
            timeout.tv_sec = static_cast<time_t>(left > 0 ? left : 0);
        }

        // The pair is created lazily, both at start-up and after dropRefresh.
        if (m_refreshRead.GetDescriptor() < 0) {
            CJySocket readEnd;
            CJySocket writeEnd;
            const CJyError created = CJySocket::CreateSocketPair(&readEnd, &writeEnd);
            if (created.IsError()) {
                kwfw_log_msg(0, 0, 1, "", "Couldn't create socket pair for signaling: %s", created.AsString().c_str());
            } else {
                {
                    KwCriticalSectionHold hold(m_lock);
                    m_refreshRead = readEnd;
                    m_refreshWrite = writeEnd;
                    // Attempts started while there was no pair could not wake the engine; without
                    // this byte they would wait for the idle time-out and could miss their deadline.
                    if (!kwlist_empty(&m_pending))
                        doRefresh();
                }
                m_read.set(readEnd.GetDescriptor());
                m_except.set(readEnd.GetDescriptor());
            }
        }

        // Copies, because select overwrites the sets it is given.
        JyFdset readyRead(m_read);
        JyFdset readyWrite(m_write);
        JyFdset readyExcept(m_except);
        int highest = readyRead.get_maxfd();
        if (readyWrite.get_maxfd() > highest)
            highest = readyWrite.get_maxfd();
        if (readyExcept.get_maxfd() > highest)
            highest = readyExcept.get_maxfd();
        const int ready = KwFwAsyncSeam::select.load()(highest + 1, readyRead.get_fdsetp(), readyWrite.get_fdsetp(),
                                 readyExcept.get_fdsetp(), &timeout);
        // EINTR only retries the round. Any other error fails every active attempt; pending ones
        // are drained below and wait in the next round.
        if (ready < 0) {
            const int number = errno;
            if (number == EINTR)
                continue;
            const CJyError error = FXErrorUtil::ErrorErrNo(FXLOC, number);
            kwfw_log_msg(0, 0, 1, "", "select failed: %s", error.AsString().c_str());
            kwfw_log_msg(0, 0, 1, "", "Aborting all ongoing socket connections");
            KwFwError failure("select failed", error);
            // The callback must see a failure, so a zero code becomes -1.
            if (failure.code == 0)
                failure = KwFwError(-1, "select failed");
            while (!kwlist_empty(&m_active)) {
                KwFwAsyncSock* sock = Entry(m_active.next);
                const ConnectOpts options(sock->options);
                dispose(sock, true);
                Report(options, CJySocket(), failure);
            }
            dropRefresh();
        } else if (ready > 0) {
            const int refresh = m_refreshRead.GetDescriptor();
            // While the pair is ready, attempts are not examined this round. They stay ready, so
            // the next select returns at once.
            if (refresh >= 0 && readyExcept.is_set(refresh) > 0) {
                kwfw_log_msg(0, 0, 1, "", "Exception in the refresh socket");
                dropRefresh();
            } else if (refresh >= 0 && readyRead.is_set(refresh) > 0) {
                char bytes[32];
                // Up to 32 wake-up bytes are drained. End of stream or an error drops the pair.
                if (recv(refresh, bytes, sizeof bytes, 0) <= 0) {
                    kwfw_log_msg(0, 0, 1, "", "EOF in the refresh socket");
                    dropRefresh();
                }
            } else {
                kwlist_head* position = m_active.next;
                while (position != &m_active) {
                    // The next link is saved first, because examine may delete the attempt.
                    kwlist_head* next = position->next;
                    examine(Entry(position), readyRead, readyWrite, readyExcept);
                    position = next;
                }
            }
        } else {
            // Reached only when select timed out. The sorted list lets the loop stop at the first
            // deadline still in the future.
            const int64_t now = Now();
            while (!kwlist_empty(&m_active) && Entry(m_active.next)->deadline <= now) {
                KwFwAsyncSock* sock = Entry(m_active.next);
                // Only bypass attempts survive a time-out, by moving on; their replacements enter
                // the pending list, so this loop ends.
                if (sock->mode != MODE_BYPASS) {
                    // A time-out ends the request: no further pair is tried.
                    const KwFwError timedOut(-1, "Connect to " + sock->target + " timed out");
                    const ConnectOpts options(sock->options);
                    dispose(sock, true);
                    Report(options, CJySocket(), timedOut);
                    continue;
                }
                try {
                    advanceBypassSocket(sock);
                    dispose(sock, true);
                } catch (const KwFwError& error) {
                    fail(sock, error, false);
                }
            }
        }
        // Drained at the end of every round, so attempts queued by callbacks or other threads
        // count toward the next wait's deadline.
        drainPending();
    }
}

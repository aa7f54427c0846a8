// evhubs_peer: a stand-in for the management server's event manager, built on the library's own
// event-manager socket, wire encoding, job return data and login challenge. It listens on
// 127.0.0.1 at the fixed port 8401 (so it runs in a network namespace of its own), prints
//     EVHUBS_PORT=8401
// as its first line on standard output, and serves one connection after another until its
// standard input is closed (a connection then open is served until the client closes it).
//
// Each connection gets the login challenge (EvAuthentication::challenge); a wrong answer ends the
// connection. The first message after it must be the login (a data message of return kind 1079
// with the items 2899 and 2009). Then the peer records every event (9222), begin (7), end (8) and
// data (9) message, and answers every cancellation query (15936) with 15937: the job counts as
// cancelled when its id is odd, and the job id 13 gets the error text "job 13 is unknown".
//
// Options:
//   --regroot DIR --instance NAME   the registry root prefix and the instance (for the login rows)
//   --record FILE                   one line per message received, appended and flushed:
//       CHALLENGE ok | CHALLENGE failed
//       LOGIN app=<id>-<name> client=<id>-<name> item=<a>,<b>,<c>|none | LOGIN refused
//       EVENT id=<message id> level=<n> type=<flags> job=<job id> app=<name> host=<name>
//             args=<count> size=<total size>
//       BEGIN job=<id> kind=<kind>
//       END job=<id> kind=<kind> error=<flag> items=<n> status=<status>
//       DATA job=<id> kind=<kind> items=<n> types=<type>:<padded length>,...
//       CANCEL job=<id>
//       OTHER type=<type> size=<size>
//       RECEIVE failed kind=<the receiver's last error kind>   (the connection then ends)
//   --fault F                       one fault in place of the challenge:
//       zero-header   a header announcing a data message of 0 bytes
//       big           a header announcing a data message of 70,000 bytes, and those bytes
//       short-body    a header announcing a 1,088-byte record of type 2320, 3 bytes, then the end
//       silence       nothing at all until the client goes
//       close         the connection is closed at once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/KWPI_Focus.h"
#include "events/EvAuthentication.h"
#include "events/EvReturnData.h"
#include "events/EvSocket.h"
#include "events/KwMessage.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"

namespace {

const int kPort = 8401;

struct Options {
    std::string regRoot;
    std::string instance;
    std::string record;
    std::string fault;
};

FILE* recordFile = nullptr;

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...)
{
    if (recordFile == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(recordFile, format, args);
    va_end(args);
    fputc('\n', recordFile);
    fflush(recordFile);
}

// Set once standard input has ended: no new connection is taken.
bool inputEnded = false;

// Waits until fd is readable; false when standard input has ended and fd stays silent for two
// minutes (what the client sent before it closed is still taken).
bool waitReadable(int fd)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = poll(fds, inputEnded ? 1 : 2, inputEnded ? 120000 : -1);
        if (ready < 0)
            continue;
        if (ready == 0)
            return false;
        if (fds[0].revents != 0)
            return true;
        if (!inputEnded && fds[1].revents != 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                inputEnded = true;
        }
    }
}

// Waits for the next connection; false once standard input has ended.
bool waitConnection(int listener)
{
    while (!inputEnded) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                inputEnded = true;
        }
        if (fds[0].revents != 0 && !inputEnded)
            return true;
    }
    return false;
}

void sendRaw(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        p += n;
        length -= static_cast<size_t>(n);
    }
}

void sendHeader(int fd, uint32_t type, uint32_t size)
{
    const uint32_t header[2] = {htonl(type), htonl(size)};
    sendRaw(fd, header, sizeof header);
}

uint32_t word(const unsigned char* at)
{
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

long long jobOf(const unsigned char* body)
{
    int64_t value;
    memcpy(&value, body, sizeof value);
    return static_cast<long long>(value);
}

std::string idName(const unsigned char* data, uint32_t length)
{
    if (length < 4)
        return "?";
    std::string name(reinterpret_cast<const char*>(data + 4), length - 4);
    name = name.c_str();
    return std::to_string(word(data)) + "-" + name;
}

// Walks the items of a data message; types gets "<type>:<padded length>" of each.
std::string itemList(const unsigned char* body, unsigned long length)
{
    std::string types;
    const uint32_t count = word(body + 12);
    unsigned long at = 16;
    for (uint32_t i = 0; i < count && at + 8 <= length; ++i) {
        const uint32_t type = word(body + at);
        const uint32_t size = word(body + at + 4);
        types += (types.empty() ? "" : ",") + std::to_string(type) + ":" + std::to_string(size);
        at += 8 + size;
    }
    return types;
}

// The login: items 2899 and 2009 are required, 15916 is optional.
bool checkLogin(const unsigned char* body, unsigned long length)
{
    if (length < 16 || word(body + 8) != 1079)
        return false;
    std::string app;
    std::string client;
    std::string item = "none";
    const uint32_t count = word(body + 12);
    unsigned long at = 16;
    for (uint32_t i = 0; i < count && at + 8 <= length; ++i) {
        const uint32_t type = word(body + at);
        const uint32_t size = word(body + at + 4);
        if (at + 8 + size > length)
            return false;
        const unsigned char* data = body + at + 8;
        if (type == 2899)
            app = idName(data, size);
        else if (type == 2009)
            client = idName(data, size);
        else if (type == 15916 && size >= 12)
            item = std::to_string(word(data)) + "," + std::to_string(word(data + 4)) + "," +
                   std::to_string(word(data + 8));
        at += 8 + size;
    }
    if (app.empty() || client.empty())
        return false;
    record("LOGIN app=%s client=%s item=%s", app.c_str(), client.c_str(), item.c_str());
    return true;
}

void answerCancel(EvSocket& transport, CJySocket& socket, const unsigned char* body)
{
    const long long job = jobOf(body);
    record("CANCEL job=%lld", job);
    unsigned char reply[64] = {0};
    memcpy(reply, body, 8);
    const uint32_t cancelled = (job % 2) != 0 ? 1 : 0;
    const uint32_t error = job == 13 ? 1 : 0;
    memcpy(reply + 8, &cancelled, 4);
    memcpy(reply + 12, &error, 4);
    if (error != 0)
        strcpy(reinterpret_cast<char*>(reply + 16), "job 13 is unknown");
    transport.sendMessage(socket, 15937, reply, sizeof reply);
}

void serve(int fd, const Options& options)
{
    CJySocket socket;
    socket.AttachConnectedSocket(fd);
    if (options.fault == "close") {
        socket.Close();
        return;
    }
    if (options.fault == "zero-header") {
        sendHeader(fd, 9, 0);
    } else if (options.fault == "big") {
        sendHeader(fd, 9, 70000);
        std::vector<char> body(70000, 'A');
        sendRaw(fd, body.data(), body.size());
    } else if (options.fault == "short-body") {
        sendHeader(fd, 2320, 1088);
        sendRaw(fd, "abc", 3);
        shutdown(fd, SHUT_WR);
    }
    if (!options.fault.empty()) {
        // Hold the connection until the client goes.
        char sink[4096];
        while (waitReadable(fd) && recv(fd, sink, sizeof sink, 0) > 0) {
        }
        socket.Close();
        return;
    }

    EvAuthentication login;
    const bool answered = login.challenge(socket) == 1;
    record("CHALLENGE %s", answered ? "ok" : "failed");
    if (!answered) {
        socket.Close();
        return;
    }
    EvSocket transport;
    std::vector<unsigned char> body(EvSocket::kMaxBody);
    bool loggedIn = false;
    while (waitReadable(fd)) {
        unsigned long type = 0;
        unsigned long length = body.size();
        memset(body.data(), 0, body.size());
        if (!transport.receiveMessage(socket, &type, body.data(), &length)) {
            int kind = 0;
            transport.getLastErrors(&kind, nullptr);
            record("RECEIVE failed kind=%d", kind);
            break;
        }
        length = std::min<unsigned long>(length, body.size());
        if (!loggedIn) {
            loggedIn = type == 9 && checkLogin(body.data(), length);
            if (!loggedIn) {
                record("LOGIN refused");
                break;
            }
            continue;
        }
        const unsigned char* b = body.data();
        switch (type) {
        case 9222: {
            const MsgEvent* event = reinterpret_cast<const MsgEvent*>(b);
            record("EVENT id=%u level=%d type=%d job=%lld app=%.100s host=%.100s args=%u size=%u",
                   event->messageId, event->level, event->type, static_cast<long long>(event->jobId),
                   event->appName, event->hostName, event->argCount, event->totalSize);
            break;
        }
        case 7:
            record("BEGIN job=%lld kind=%u", jobOf(b), word(b + 8));
            break;
        case 8:
            record("END job=%lld kind=%u error=%u items=%u status=%u", jobOf(b), word(b + 8), word(b + 12),
                   word(b + 16), word(b + 20));
            break;
        case 9:
            record("DATA job=%lld kind=%u items=%u types=%s", jobOf(b), word(b + 8), word(b + 12),
                   itemList(b, length).c_str());
            break;
        case 15936:
            answerCancel(transport, socket, b);
            break;
        default:
            record("OTHER type=%lu size=%lu", type, length);
            break;
        }
    }
    socket.Close();
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--regroot")
            options.regRoot = argv[i + 1];
        else if (name == "--instance")
            options.instance = argv[i + 1];
        else if (name == "--record")
            options.record = argv[i + 1];
        else if (name == "--fault")
            options.fault = argv[i + 1];
    }
    if (!options.regRoot.empty())
        KWPI_Focus::setRegRoot(options.regRoot.c_str());
    if (!options.instance.empty())
        KWPI_Focus::setFocus(options.instance.c_str());
    if (!options.record.empty())
        recordFile = fopen(options.record.c_str(), "a");

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
        printf("EVHUBS_FAILED=%s\n", strerror(errno));
        return 1;
    }
    printf("EVHUBS_PORT=%d\n", kPort);
    fflush(stdout);
    while (waitConnection(listener)) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            serve(fd, options);
    }
    close(listener);
    if (recordFile != nullptr)
        fclose(recordFile);
    return 0;
}

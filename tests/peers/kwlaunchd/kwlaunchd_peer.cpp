// kwlaunchd_peer: a stand-in for the local launcher daemon, built on the library's own framing,
// EBML writer and reader, digest and KwProcess (with kwproc_in_kwlaunchd set). It listens on
// "kwlaunchd.sock" in the temporary directory of the given instance (the library's own socket
// path rule), prints
//     KWLAUNCHD_SOCKET=<path>
// as its first line on standard output, and runs until its standard input is closed.
//
// Each connection is served by a process of its own: it sends a 16-byte challenge (element 1),
// checks the proof (element 2: MD5 of challenge, the instance's network password and the
// "sLaunchdProofKey" constant, hanging up on a mismatch), reads the launch request
// (elements 3 to 12), answers the acknowledgement (element 13 = 13), spawns the argument vector
// with the request's environment, identity and nice value, sends {14 pid}, and when the child
// ended {16 wait status, 17 standard output, 18 standard error}.
//
// Options:
//   --regroot DIR --instance NAME   the registry root prefix and the instance
//   --record FILE                   each launch request is written there, one element a line:
//                                   "<id> <value bytes> <id and size bytes>" (both in
//                                   hexadecimal; an empty value is "-"), in the order received
//   --release FILE                  with --fault slow-child: the file whose creation releases it
//   --fault F                       one fault:
//       close-after-challenge  the peer hangs up once the challenge is out
//       wrong-ack              the acknowledgement carries 12
//       oversized              the acknowledgement's length is 536,870,913
//       pid0                   the process id message carries 0; nothing is spawned
//       pid-error              the process id message carries the peer's pid and element 15
//                              "spawn refused by the test peer"; nothing is spawned
//       no-status              the exit message has no element 16
//       slow-child             the exit message waits until the --release file exists
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/KwNamedSyncStaticStorage.h"
#include "common/ForkSafety.h"
#include "base/KWPI_Focus.h"
#include "process/KwEbml.h"
#include "process/KwEbmlWriter.h"
#include "foundation/KwException.h"
#include "process/KwProcess.h"
#include "process/KwProcessInternal.h"

extern char** environ;

namespace {

enum class Fault { None, CloseAfterChallenge, WrongAck, Oversized, Pid0, PidError, NoStatus, SlowChild };

struct Options {
    std::string regRoot;
    std::string instance;
    std::string record;
    std::string release;
    Fault fault = Fault::None;
};

Options g_options;

[[noreturn]] void Die(const std::string& message)
{
    fprintf(stderr, "kwlaunchd_peer: %s\n", message.c_str());
    exit(2);
}

Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            Die("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--regroot")
            options.regRoot = value;
        else if (arg == "--instance")
            options.instance = value;
        else if (arg == "--record")
            options.record = value;
        else if (arg == "--release")
            options.release = value;
        else if (arg == "--fault") {
            if (value == "close-after-challenge")
                options.fault = Fault::CloseAfterChallenge;
            else if (value == "wrong-ack")
                options.fault = Fault::WrongAck;
            else if (value == "oversized")
                options.fault = Fault::Oversized;
            else if (value == "pid0")
                options.fault = Fault::Pid0;
            else if (value == "pid-error")
                options.fault = Fault::PidError;
            else if (value == "no-status")
                options.fault = Fault::NoStatus;
            else if (value == "slow-child")
                options.fault = Fault::SlowChild;
            else
                Die("unknown fault " + value);
        } else
            Die("unknown option " + arg);
    }
    return options;
}

// One outgoing message over the library's EBML writer.
class Message {
public:
    Message() : m_buffer(static_cast<char*>(malloc(KWLD_BUFFER_SIZE))), m_capacity(KWLD_BUFFER_SIZE)
    {
        m_writer.buffer = &m_buffer;
        m_writer.capacity = &m_capacity;
        m_writer.cursor = m_buffer;
    }
    ~Message() { free(m_buffer); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    void number(int id, int value) { m_writer.writeNumTag(id, value); }
    void number(int id, long long value) { m_writer.writeNumTag(id, value); }
    void bytes(int id, const void* data, size_t length)
    {
        char* at = m_writer.openDataTag(id, static_cast<int>(length));
        if (at == nullptr)
            Die("cannot write element");
        memcpy(at, data, length);
        m_writer.closeDataTag(static_cast<int>(length));
    }
    void string(int id, const std::string& text) { bytes(id, text.c_str(), text.size() + 1); }
    void send(int socket)
    {
        if (m_writer.failed())
            Die("message writer failed");
        kwldSendMsg(socket, std::vector<char>(m_buffer, m_writer.cursor));
    }

private:
    char* m_buffer;
    int32_t m_capacity;
    KwEbmlWriter m_writer;
};

std::string Hex(const char* data, uint32_t size)
{
    static const char digits[] = "0123456789abcdef";
    if (size == 0)
        return "-";
    std::string out;
    for (uint32_t i = 0; i < size; ++i) {
        out += digits[(static_cast<unsigned char>(data[i]) >> 4) & 0xF];
        out += digits[static_cast<unsigned char>(data[i]) & 0xF];
    }
    return out;
}

struct Request {
    bool captureStdout = false;
    bool captureStderr = false;
    bool quiet = false;
    uint64_t euid = 0;
    uint64_t egid = 0;
    int priority = 0;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// Walks the launch request element by element, recording each one.
Request ReadRequest(const std::vector<char>& body)
{
    Request request;
    FILE* record = g_options.record.empty() ? nullptr : fopen(g_options.record.c_str(), "a");
    const char* cursor = body.data();
    const char* end = body.data() + body.size();
    while (cursor < end) {
        uint32_t id = 0;
        uint32_t size = 0;
        char errtext[KW_EBML_ERRTEXT_SIZE];
        const char* header = cursor;
        if (kw_ebml_get_header(&cursor, end, &id, &size, errtext) != 0)
            Die(std::string("corrupt launch request: ") + errtext);
        const char* data = cursor;
        cursor += size;
        if (record != nullptr)
            fprintf(record, "%u %s %s\n", id, Hex(data, size).c_str(),
                    Hex(header, static_cast<uint32_t>(data - header)).c_str());
        uint64_t value = 0;
        if (id >= KWLD_CAPTURE_STDOUT && id <= KWLD_PRIORITY && kw_ebml_get_uint(data, size, &value, errtext) != 0)
            Die(std::string("corrupt number: ") + errtext);
        const bool text = id >= KWLD_LAUNCH_TEXT1 && id <= KWLD_ENV;
        if (text && kw_ebml_check_string(data, size, errtext) != 0)
            Die(std::string("corrupt text: ") + errtext);
        switch (id) {
        case KWLD_CAPTURE_STDOUT: request.captureStdout = value != 0; break;
        case KWLD_CAPTURE_STDERR: request.captureStderr = value != 0; break;
        case KWLD_QUIET: request.quiet = value != 0; break;
        case KWLD_EUID: request.euid = value; break;
        case KWLD_EGID: request.egid = value; break;
        case KWLD_PRIORITY: request.priority = static_cast<int>(static_cast<uint32_t>(value)); break;
        case KWLD_ARG: request.args.emplace_back(data); break;
        case KWLD_ENV: request.env.emplace_back(data); break;
        default: break;
        }
    }
    if (record != nullptr)
        fclose(record);
    return request;
}

// Ends the peer's side of the conversation and reads what the client still sends until it
// closes: the client then sees the end of the stream, never a reset.
int HangUp(int connection, int rc)
{
    shutdown(connection, SHUT_WR);
    char piece[4096];
    while (recv(connection, piece, sizeof piece, 0) > 0) {
    }
    return rc;
}

void WaitForRelease()
{
    struct stat info;
    while (stat(g_options.release.c_str(), &info) != 0)
        usleep(10000);
}

// Serves one connection; runs in a process of its own.
int Serve(int connection)
{
    unsigned char challenge[16];
    int random = open("/dev/urandom", O_RDONLY);
    if (random < 0 || read(random, challenge, sizeof challenge) != static_cast<ssize_t>(sizeof challenge))
        Die("no random challenge");
    close(random);
    {
        Message message;
        message.bytes(KWLD_CHALLENGE, challenge, sizeof challenge);
        message.send(connection);
    }
    if (g_options.fault == Fault::CloseAfterChallenge)
        return HangUp(connection, 0);

    const std::vector<char> proofMessage = kwldRecvMsg(connection);
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, proofMessage.data(), static_cast<int32_t>(proofMessage.size()));
    kw_ebml_blob proof{nullptr, 0};
    if (kw_ebml_parse(&ctx, KWLD_PROOF, KW_EBML_BLOB, &proof, 0) != 0 || proof.data == nullptr)
        return HangUp(connection, 3);
    const std::vector<unsigned char> expected = kwldProof(challenge, sizeof challenge);
    if (static_cast<size_t>(proof.length) != expected.size() || memcmp(proof.data, expected.data(), expected.size()) != 0)
        return HangUp(connection, 3);

    const Request request = ReadRequest(kwldRecvMsg(connection));

    if (g_options.fault == Fault::Oversized) {
        const uint32_t length = KWLD_MAX_MESSAGE + 1;
        kwldSendAll(connection, &length, sizeof length);
        return 0;
    }
    {
        Message ack;
        ack.number(KWLD_ACK, g_options.fault == Fault::WrongAck ? 12 : 13);
        ack.send(connection);
    }
    if (g_options.fault == Fault::Pid0 || g_options.fault == Fault::PidError) {
        Message message;
        message.number(KWLD_PID, static_cast<long long>(g_options.fault == Fault::Pid0 ? 0 : getpid()));
        if (g_options.fault == Fault::PidError)
            message.string(KWLD_ERROR, "spawn refused by the test peer");
        message.send(connection);
        return 0;
    }

    // The child runs with the caller's identity and environment.
    if (request.egid != getegid() && setgid(static_cast<gid_t>(request.egid)) != 0)
        Die("cannot take the group id");
    if (request.euid != geteuid() && setuid(static_cast<uid_t>(request.euid)) != 0)
        Die("cannot take the user id");
    std::vector<std::string> args(request.args);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env(request.env);
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    KwProcess process;
    process.quiet = request.quiet;
    process.captureStdout = request.captureStdout;
    process.captureStderr = request.captureStderr;
    std::string error;
    char** ownEnvironment = environ;
    environ = envp.data();
    const bool started = !args.empty() && process.StartProcess(argv.data(), &error, request.priority);
    environ = ownEnvironment;
    {
        Message message;
        if (started)
            message.number(KWLD_PID, static_cast<long long>(process.pid));
        else
            message.string(KWLD_ERROR, error.empty() ? "no program given" : error);
        message.send(connection);
    }
    if (!started)
        return 0;

    int exitCode = 0;
    if (!process.WaitForProcessToEnd(&exitCode, &error, -1))
        Die("waiting for the child failed: " + error);
    if (g_options.fault == Fault::SlowChild)
        WaitForRelease();
    Message message;
    if (g_options.fault != Fault::NoStatus)
        message.number(KWLD_EXIT_STATUS, process.status);
    message.bytes(KWLD_STDOUT, process.stdoutText.data(), process.stdoutText.size());
    message.bytes(KWLD_STDERR, process.stderrText.data(), process.stderrText.size());
    message.send(connection);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    g_options = Parse(argc, argv);
    if (g_options.instance.empty())
        Die("--instance is required");
    signal(SIGPIPE, SIG_IGN);
    kwproc_in_kwlaunchd = true;
    for (const char* name : {"ORVANTA_INST", "ORVANTA_VM", "ORVANTA_CNAME", "ORVANTA_GROUP"})
        unsetenv(name);
    if (!g_options.regRoot.empty()) {
        KWPI_Focus::setRegRoot(g_options.regRoot.c_str());
        // The lock directory was chosen at load under the registry seen then (and setting the
        // same instance again below changes nothing): choose it again under the test's root.
        KwNamedSyncStaticStorage::focusChanged(KWPI_Focus::getFocus(), nullptr);
    }
    std::string path;
    try {
        KWPI_Focus::setFocus(g_options.instance.c_str());
        path = kwldGetSockFileName();
    } catch (const KwException& e) {
        Die(e.message);
    }

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        Die("socket path too long");
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0)
        Die(std::string("cannot listen on ") + path + ": " + strerror(errno));
    printf("KWLAUNCHD_SOCKET=%s\n", path.c_str());
    fflush(stdout);

    std::vector<pid_t> servers;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(fds, 2, 200) < 0 && errno != EINTR)
            break;
        for (auto it = servers.begin(); it != servers.end();)
            it = waitpid(*it, nullptr, WNOHANG) == *it ? servers.erase(it) : it + 1;
        if (fds[0].revents != 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0)
                break;
        }
        if ((fds[1].revents & POLLIN) == 0)
            continue;
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Each server is a forked copy that goes on running our code; that is sound only because
        // this loop is the peer's one thread (nothing here starts another).
        const std::string refused = kwtest::WhyNotForkNow();
        if (!refused.empty())
            Die("cannot fork a server: " + refused);
        const pid_t server = fork();
        if (server == 0) {
            close(listener);
            int rc = 2;
            try {
                rc = Serve(connection);
            } catch (const KwException& e) {
                fprintf(stderr, "kwlaunchd_peer: %s\n", e.message);
            }
            close(connection);
            _exit(rc);
        }
        if (server > 0)
            servers.push_back(server);
        close(connection);
    }
    unlink(path.c_str());
    close(listener);
    // A server still holding back an exit message is not waited for.
    for (pid_t server : servers) {
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
    }
    return 0;
}

// kwfwd_peer, version 3: a stand-in for the local tunnel daemon, built on the library's own
// command channel. It listens on loopback (IPv4 and, where the machine has it, IPv6), prints
//     KWFW_SA_CLIENT_PORT4=<port> KWFW_SA_CLIENT_PORT6=<port>
// (-1 for a family it could not bind) as its first line on standard output, and, given an
// instance, also publishes the ports as the values "nKWFWD_CLIENT_PORT4" and
// "nKWFWD_CLIENT_PORT6" of that instance's "~Runtime" key. It runs until its standard input is
// closed.
//
// Each connection: HELLO is answered with WELCOME (the version of --version, 20 by default) and
// AUTH_CHALLENGE; AUTH_RESPONSE is checked against the response the library computes (the same
// "Crypto" setting) and answered with AUTH_CONFIRM, or the connection is closed on a mismatch.
// A second HELLO on the same connection starts the greeting again. Any other command before
// authentication closes the connection; after it, the command is recorded: a line of its body
// in hexadecimal, a tab and its log rendering, appended to the --record file.
//
// Options:
//   --regroot DIR --instance NAME   the registry root prefix and the instance to publish under
//   --version N                     the protocol version of WELCOME
//   --record FILE                   where commands after authentication are recorded
//   --fault F                       a fault in the greeting:
//       bad-start     WELCOME's start byte is wrong
//       bad-end       WELCOME's end byte is wrong
//       length=N      WELCOME carries the frame length N (decimal or 0x hexadecimal)
//       silence       HELLO is never answered
//       close         the connection is closed when HELLO arrives
//       coalesce      WELCOME and AUTH_CHALLENGE go out in one segment
//   --cfg-time N                    the configuration time CLNT_SUCCESS carries (1 by default)
//   --connect-reply R               the answer to CLNT_CONNECT (after it is recorded); none by
//                                   default:
//       relay[=PROXY]    connects to the request's host on its IPv4 port (its IPv6 port when it
//                        offers no IPv4 one); answers CLNT_SUCCESS (with the proxy client name
//                        when given) and relays bytes both ways until both sides have finished,
//                        or CLNT_FAILED with the connect's error number and text. A connection
//                        that sent no CLNT_ASSIGN_UUID first gets CLNT_FAILED (EINVAL).
//       success[=PROXY]  CLNT_SUCCESS, with the proxy client name when given
//       failed=N:TEXT    CLNT_FAILED with the tunnel error number N and the text
//       junk=N           a frame head announcing 0x7fffff00 bytes, then N filler bytes
//       bad-start        a CLNT_SUCCESS frame whose start byte is wrong
//       short-length     a CLNT_SUCCESS frame whose length field says 6
//       close            the connection is closed
//   --record-sessions 1             also records each HELLO ("HELLO(<version>)") and the end of
//                                   each connection ("CLOSED")
//   --tppm-reply R                  the answer to CLNT_SETUP_TPPM_REQ: CLNT_SETUP_TPPM_RESP with
//                                   the local port R, or with error=N:TEXT the tunnel error
//                                   number N and the text (port 0); by default port 0
//   --bwidth-reply R                the answer to CLNT_GET_SEND_BWIDTH and CLNT_GET_RECV_BWIDTH:
//                                   CLNT_GET_BWIDTH_RESP with RECV:SEND rates, or error=N:TEXT;
//                                   by default 0:0
//   --stats-reply R                 the answer to CLNT_STATS_CFG_REQ (no error, or error=N:TEXT)
//                                   and CLNT_STATS_GET_REQ (R's bytes as the statistics, none for
//                                   an empty R, or error=N:TEXT). Statistics requests are
//                                   answered only after a second greeting on the connection;
//                                   before it the connection is closed.
//   --vpn-reply R                   the answer to CLNT_CONNECT_VPN; given several times, the n-th
//                                   request of a connection gets the n-th answer (the last one
//                                   repeats); none by default:
//       relay            connects to the request's host and port, answers CLNT_SUCCESS and relays
//                        bytes both ways (CLNT_FAILED when the connect fails or no
//                        CLNT_ASSIGN_UUID came first, as for CLNT_CONNECT)
//       failed=N:TEXT    CLNT_FAILED with the tunnel error number N and the text
//   --wrong-code 1                  every answer to a control or VPN request is a NOOP instead
//   --hold-open 1                   a daemon that never closes: once the client has finished
//                                   sending, the connection is kept open until the client resets
//                                   it or the peer ends; its end is not recorded
// CLNT_RELOAD_CFG is answered with CLNT_RELOAD_CFG carrying opaque bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/KwBuffer.h"
#include "base/KwThread.h"
#include "base/KWPI_Focus.h"
#include "firewall/KwFwCmdLog.h"
#include "firewall/KwFwErrno.h"
#include "firewall/KwFwCommand.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"
#include "firewall/kwfw_md5.h"
#include "foundation/KwException.h"
#include "net/JySocket.h"

namespace {

enum class Fault { None, BadStart, BadEnd, Length, Silence, Close, Coalesce };

struct Options {
    std::string regRoot;
    std::string instance;
    std::string record;
    int32_t version = KWFW_PROTOCOL_VERSION;
    Fault fault = Fault::None;
    uint32_t faultLength = 0;
    std::string connectReply;
    int64_t cfgTime = 1;
    bool recordSessions = false;
    std::string tppmReply = "0";
    std::string bwidthReply = "0:0";
    std::string statsReply;
    std::vector<std::string> vpnReplies;
    bool wrongCode = false;
    bool holdOpen = false;
};

Options g_options;
std::mutex g_recordLock;

[[noreturn]] void Die(const std::string& message)
{
    fprintf(stderr, "kwfwd_peer: %s\n", message.c_str());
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
        else if (arg == "--cfg-time")
            options.cfgTime = strtoll(value.c_str(), nullptr, 0);
        else if (arg == "--connect-reply")
            options.connectReply = value;
        else if (arg == "--record-sessions")
            options.recordSessions = value != "0";
        else if (arg == "--tppm-reply")
            options.tppmReply = value;
        else if (arg == "--bwidth-reply")
            options.bwidthReply = value;
        else if (arg == "--stats-reply")
            options.statsReply = value;
        else if (arg == "--vpn-reply")
            options.vpnReplies.push_back(value);
        else if (arg == "--wrong-code")
            options.wrongCode = value != "0";
        else if (arg == "--hold-open")
            options.holdOpen = value != "0";
        else if (arg == "--version")
            options.version = static_cast<int32_t>(strtol(value.c_str(), nullptr, 0));
        else if (arg == "--fault") {
            if (value == "bad-start")
                options.fault = Fault::BadStart;
            else if (value == "bad-end")
                options.fault = Fault::BadEnd;
            else if (value == "silence")
                options.fault = Fault::Silence;
            else if (value == "close")
                options.fault = Fault::Close;
            else if (value == "coalesce")
                options.fault = Fault::Coalesce;
            else if (value.rfind("length=", 0) == 0) {
                options.fault = Fault::Length;
                options.faultLength = static_cast<uint32_t>(strtoul(value.c_str() + 7, nullptr, 0));
            } else
                Die("unknown fault " + value);
        } else
            Die("unknown option " + arg);
    }
    return options;
}

// A listening loopback socket of the family; its port through port, -1 when it cannot be made.
int Listen(int family, int* port)
{
    *port = -1;
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        length = sizeof *in6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
}

void Publish(int port4, int port6)
{
    if (g_options.instance.empty())
        return;
    KWPI_Focus::setRegRoot(g_options.regRoot.c_str());
    KWPI_Focus::setFocus(g_options.instance.c_str());
    if (kwfw_set_reg_value("~Runtime", "nKWFWD_CLIENT_PORT4", std::to_string(port4).c_str()) != 0 ||
        kwfw_set_reg_value("~Runtime", "nKWFWD_CLIENT_PORT6", std::to_string(port6).c_str()) != 0)
        Die("cannot publish the ports under instance " + g_options.instance);
}

// Appends one line to the record file.
void RecordLine(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_recordLock);
    FILE* file = fopen(g_options.record.c_str(), "a");
    if (!file)
        return;
    fputs(line.c_str(), file);
    fclose(file);
}

void Record(const KwFwCommand& command)
{
    if (g_options.record.empty())
        return;
    // The encoder may ask for more room twice (texts, then a list).
    std::vector<char> body(128);
    int length = kwfw_encode_cmd_ebml(&command, body.data(), static_cast<int>(body.size()));
    while (length > static_cast<int>(body.size())) {
        body.resize(length);
        length = kwfw_encode_cmd_ebml(&command, body.data(), length);
    }
    std::string line;
    char hex[3];
    for (int i = 0; i < length; ++i) {
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(body[i]));
        line += hex;
    }
    std::vector<char> text(65536);
    kwfw_log_cmd(&command, text.data(), static_cast<int>(text.size()));
    line += '\t';
    line += text.data();
    line += '\n';
    RecordLine(line);
}

void SendFailed(int fd, uint32_t number, const std::string& text)
{
    KwFwCommand command{};
    command.code = KWFW_CMD_CLNT_FAILED;
    command.clnt_failed.err = number;
    command.clnt_failed.errtext = text.c_str();
    KwBuffer frame(1024);
    KwFwUtils::sendCommand(fd, command, frame);
}

// Copies what one side sends to the other until both sides have finished sending: an end of
// stream is passed on as a shutdown of the other side's sending direction.
void Relay(int client, int target)
{
    bool open[2] = {true, true}; // client -> target, target -> client
    char bytes[16384];
    while (open[0] || open[1]) {
        pollfd fds[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                         {target, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int side = 0; side < 2; ++side) {
            if (!open[side] || fds[side].revents == 0)
                continue;
            const int from = side == 0 ? client : target;
            const int to = side == 0 ? target : client;
            const ssize_t got = recv(from, bytes, sizeof bytes, 0);
            if (got <= 0) {
                open[side] = false;
                shutdown(to, SHUT_WR);
                continue;
            }
            KwFwUtils::writeAll(to, bytes, static_cast<int>(got));
        }
    }
}

// Opens a connection to host on port4 (port6 when there is no IPv4 port) and relays it; false
// when the conversation is over.
bool ConnectAndRelay(int fd, const std::string& host, int port4, int port6, const std::string& uuid,
                     const std::string& proxy)
{
    if (uuid.empty()) {
        SendFailed(fd, static_cast<uint32_t>(system2kwfw(EINVAL)), "No UUID was assigned to this connection");
        return true;
    }
    if (port4 <= 0)
        port4 = -1;
    else
        port6 = -1;
    CJySocket target;
    try {
        KwFwUtils::connect(target, {KwFwUtils::DIP{"", host}}, port4, port6, static_cast<int64_t>(time(nullptr)) + 30,
                           -1, -1, nullptr, nullptr);
    } catch (const KwFwError& error) {
        const int number = error.code > 0 ? system2kwfw(error.code) : system2kwfw(EIO);
        SendFailed(fd, static_cast<uint32_t>(number), error.text);
        return true;
    }
    KwFwCommand command{};
    command.code = KWFW_CMD_CLNT_SUCCESS;
    command.clnt_success.cfg_time = g_options.cfgTime;
    command.clnt_success.proxy_cname = proxy.c_str();
    KwBuffer frame(1024);
    KwFwUtils::sendCommand(fd, command, frame);
    Relay(fd, target.GetDescriptor());
    target.Close();
    return false;
}

// Answers CLNT_CONNECT as --connect-reply says; false when the connection is to be closed.
bool ReplyToConnect(int fd, const KwFwCommand& request, const std::string& uuid)
{
    const std::string& reply = g_options.connectReply;
    if (reply.empty())
        return true;
    if (reply == "close")
        return false;
    if (reply == "relay" || reply.rfind("relay=", 0) == 0)
        return ConnectAndRelay(fd, request.clnt_connect.hname ? request.clnt_connect.hname : "",
                               request.clnt_connect.port4, request.clnt_connect.port6, uuid,
                               reply.size() > 6 ? reply.substr(6) : std::string());
    KwFwCommand command{};
    KwBuffer frame(1024);
    if (reply.rfind("junk=", 0) == 0) {
        std::string bytes(5, '\0');
        bytes[0] = static_cast<char>(0xAE);
        bytes[1] = 0x7f;
        bytes[2] = static_cast<char>(0xff);
        bytes[3] = static_cast<char>(0xff);
        bytes.append(static_cast<size_t>(strtoul(reply.c_str() + 5, nullptr, 0)), 'j');
        KwFwUtils::writeAll(fd, bytes.data(), static_cast<int>(bytes.size()));
        return true;
    }
    if (reply.rfind("failed=", 0) == 0) {
        const size_t colon = reply.find(':');
        const std::string text = colon == std::string::npos ? std::string() : reply.substr(colon + 1);
        SendFailed(fd, static_cast<uint32_t>(strtoul(reply.c_str() + 7, nullptr, 0)), text);
        return true;
    }
    const std::string proxy = reply.rfind("success=", 0) == 0 ? reply.substr(8) : std::string();
    command.code = KWFW_CMD_CLNT_SUCCESS;
    command.clnt_success.cfg_time = g_options.cfgTime;
    command.clnt_success.proxy_cname = proxy.c_str();
    const int length = KwFwUtils::frameCommand(command, frame);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(frame.buf);
    if (reply == "bad-start")
        bytes[0] = 0xAF;
    else if (reply == "short-length")
        bytes[1] = bytes[2] = bytes[3] = 0, bytes[4] = 6;
    KwFwUtils::writeAll(fd, frame.buf, length);
    return true;
}

// Splits a scripted "error=N:TEXT" answer; false for any other script.
bool ScriptedError(const std::string& script, uint32_t* number, std::string* text)
{
    if (script.rfind("error=", 0) != 0)
        return false;
    const size_t colon = script.find(':');
    *number = static_cast<uint32_t>(strtoul(script.c_str() + 6, nullptr, 0));
    *text = colon == std::string::npos ? std::string() : script.substr(colon + 1);
    return true;
}

// A NOOP in place of the answer a request expects.
void SendWrongCode(int fd)
{
    KwFwCommand command{};
    command.code = KWFW_CMD_NOOP;
    KwBuffer frame(1024);
    KwFwUtils::sendCommand(fd, command, frame);
}

// Answers a control request as the options script it; false when the connection is to be
// closed. greetings counts the greetings of this connection, vpnRequests its VPN requests.
bool ReplyToControl(int fd, const KwFwCommand& request, const std::string& uuid, int greetings, int* vpnRequests)
{
    KwFwCommand answer{};
    KwBuffer frame(1024);
    uint32_t number = 0;
    std::string text;
    const uint32_t code = request.code;
    const bool stats = code == KWFW_CMD_CLNT_STATS_CFG_REQ || code == KWFW_CMD_CLNT_STATS_GET_REQ;
    if (stats && greetings < 2)
        return false;
    const bool vpn = code == KWFW_CMD_CLNT_CONNECT_VPN;
    std::string vpnReply;
    if (vpn) {
        const std::vector<std::string>& replies = g_options.vpnReplies;
        if (replies.empty())
            return true;
        const size_t index = static_cast<size_t>((*vpnRequests)++);
        vpnReply = replies[index < replies.size() ? index : replies.size() - 1];
    }
    const bool answered = vpn || stats || code == KWFW_CMD_CLNT_SETUP_TPPM_REQ ||
                          code == KWFW_CMD_CLNT_GET_SEND_BWIDTH || code == KWFW_CMD_CLNT_GET_RECV_BWIDTH ||
                          code == KWFW_CMD_CLNT_RELOAD_CFG;
    if (!answered)
        return true;
    if (g_options.wrongCode) {
        SendWrongCode(fd);
        return true;
    }
    switch (code) {
    case KWFW_CMD_CLNT_SETUP_TPPM_REQ:
        answer.code = KWFW_CMD_CLNT_SETUP_TPPM_RESP;
        if (ScriptedError(g_options.tppmReply, &number, &text)) {
            answer.clnt_setup_tppm_resp.err = number;
            answer.clnt_setup_tppm_resp.errtext = text.c_str();
        } else {
            answer.clnt_setup_tppm_resp.local_port = atoi(g_options.tppmReply.c_str());
        }
        break;
    case KWFW_CMD_CLNT_GET_SEND_BWIDTH:
    case KWFW_CMD_CLNT_GET_RECV_BWIDTH:
        answer.code = KWFW_CMD_CLNT_GET_BWIDTH_RESP;
        if (ScriptedError(g_options.bwidthReply, &number, &text)) {
            answer.clnt_get_bwidth_resp.err = static_cast<int32_t>(number);
            answer.clnt_get_bwidth_resp.errtext = text.c_str();
        } else {
            answer.clnt_get_bwidth_resp.recv_rate = atoi(g_options.bwidthReply.c_str());
            const size_t colon = g_options.bwidthReply.find(':');
            if (colon != std::string::npos)
                answer.clnt_get_bwidth_resp.send_rate = atoi(g_options.bwidthReply.c_str() + colon + 1);
        }
        break;
    case KWFW_CMD_CLNT_RELOAD_CFG:
        // Whatever else the answer carries, only its code counts.
        answer.code = KWFW_CMD_CLNT_RELOAD_CFG;
        memcpy(answer.opaque, "reloaded", sizeof answer.opaque);
        break;
    case KWFW_CMD_CLNT_STATS_CFG_REQ:
        answer.code = KWFW_CMD_CLNT_STATS_CFG_RESP;
        if (ScriptedError(g_options.statsReply, &number, &text)) {
            answer.clnt_stats_cfg_resp.err = number;
            answer.clnt_stats_cfg_resp.errtext = text.c_str();
        }
        break;
    case KWFW_CMD_CLNT_STATS_GET_REQ:
        answer.code = KWFW_CMD_CLNT_STATS_GET_RESP;
        if (ScriptedError(g_options.statsReply, &number, &text)) {
            answer.clnt_stats_get_resp.err = number;
            answer.clnt_stats_get_resp.errtext = text.c_str();
        } else {
            answer.clnt_stats_get_resp.data_len = static_cast<int32_t>(g_options.statsReply.size());
            answer.clnt_stats_get_resp.data = g_options.statsReply.data();
        }
        break;
    case KWFW_CMD_CLNT_CONNECT_VPN:
        if (vpnReply == "relay")
            return ConnectAndRelay(fd, request.clnt_connect_vpn.hname ? request.clnt_connect_vpn.hname : "",
                                   request.clnt_connect_vpn.tgt_port, request.clnt_connect_vpn.tgt_port, uuid, "");
        if (vpnReply.rfind("failed=", 0) == 0) {
            const size_t colon = vpnReply.find(':');
            SendFailed(fd, static_cast<uint32_t>(strtoul(vpnReply.c_str() + 7, nullptr, 0)),
                       colon == std::string::npos ? std::string() : vpnReply.substr(colon + 1));
        }
        return true;
    default:
        return true;
    }
    KwFwUtils::sendCommand(fd, answer, frame);
    return true;
}

// Sends WELCOME and AUTH_CHALLENGE, with the greeting fault applied to WELCOME.
void Greet(int fd, const unsigned char challenge[16])
{
    KwFwCommand welcome{};
    welcome.code = KWFW_CMD_WELCOME;
    welcome.welcome.version = g_options.version;
    KwFwCommand ask{};
    ask.code = KWFW_CMD_AUTH_CHALLENGE;
    memcpy(ask.auth_challenge.challenge, challenge, 16);

    KwBuffer frame(1024);
    const int length = KwFwUtils::frameCommand(welcome, frame);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(frame.buf);
    switch (g_options.fault) {
    case Fault::BadStart:
        bytes[0] = 0xAF;
        break;
    case Fault::BadEnd:
        bytes[length - 1] = 0xBF;
        break;
    case Fault::Length:
        for (int i = 0; i < 4; ++i)
            bytes[1 + i] = static_cast<unsigned char>(g_options.faultLength >> (24 - 8 * i));
        break;
    default:
        break;
    }
    if (g_options.fault == Fault::Coalesce) {
        KwBuffer second(1024);
        const int secondLength = KwFwUtils::frameCommand(ask, second);
        std::string both(frame.buf, length);
        both.append(second.buf, secondLength);
        KwFwUtils::writeAll(fd, both.data(), static_cast<int>(both.size()));
        return;
    }
    KwFwUtils::writeAll(fd, frame.buf, length);
    KwFwUtils::sendCommand(fd, ask, frame);
}

void Serve(int fd)
{
    KwBuffer frame(1024);
    KwBuffer list(0);
    bool challenged = false;
    bool authenticated = false;
    unsigned char expected[16] = {};
    std::string uuid; // what CLNT_ASSIGN_UUID gave this connection
    int greetings = 0;
    int vpnRequests = 0;
    try {
        for (;;) {
            const KwFwCommand command = KwFwUtils::recvCommand(fd, -1, frame, list);
            if (command.code == KWFW_CMD_HELLO) {
                if (g_options.recordSessions)
                    Record(command);
                ++greetings;
                if (g_options.fault == Fault::Silence)
                    continue;
                if (g_options.fault == Fault::Close)
                    break;
                unsigned char challenge[16];
                kwfw_make_challenge(challenge);
                std::string error;
                if (!kwfw_compute_response_checked(challenge, expected, &error)) {
                    fprintf(stderr, "kwfwd_peer: %s\n", error.c_str());
                    break;
                }
                Greet(fd, challenge);
                challenged = true;
                authenticated = false;
                continue;
            }
            if (command.code == KWFW_CMD_AUTH_RESPONSE) {
                if (!challenged || memcmp(command.auth_response.response, expected, 16) != 0)
                    break;
                challenged = false;
                authenticated = true;
                KwFwCommand confirm{};
                confirm.code = KWFW_CMD_AUTH_CONFIRM;
                KwFwUtils::sendCommand(fd, confirm, frame);
                continue;
            }
            if (!authenticated)
                break;
            Record(command);
            if (command.code == KWFW_CMD_CLNT_ASSIGN_UUID)
                uuid = command.clnt_assign_uuid.uuid ? command.clnt_assign_uuid.uuid : "";
            if (command.code == KWFW_CMD_CLNT_CONNECT && !ReplyToConnect(fd, command, uuid))
                break;
            if (!ReplyToControl(fd, command, uuid, greetings, &vpnRequests))
                break;
        }
    } catch (const KwFwError&) {
        // The client went away or sent something the channel refuses: the conversation ends.
    } catch (const KwException&) {
    }
    if (g_options.holdOpen) {
        // No event asked for: only an error or a hang-up (the client's reset) ends the wait, not
        // the end of what the client sends.
        pollfd held{fd, 0, 0};
        while (poll(&held, 1, -1) < 0 && errno == EINTR) {
        }
        close(fd);
        return;
    }
    if (g_options.recordSessions && !g_options.record.empty())
        RecordLine("\tCLOSED\n");
    close(fd);
}

void* ServeThread(void* argument)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    Serve(fd);
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    g_options = Parse(argc, argv);
    int port4 = -1;
    int port6 = -1;
    const int fd4 = Listen(AF_INET, &port4);
    const int fd6 = Listen(AF_INET6, &port6);
    if (fd4 < 0 && fd6 < 0)
        Die("cannot listen on loopback");
    try {
        Publish(port4, port6);
    } catch (const KwException& e) {
        Die(e.message ? e.message : "cannot set the instance");
    }
    printf("KWFW_SA_CLIENT_PORT4=%d KWFW_SA_CLIENT_PORT6=%d\n", port4, port6);
    fflush(stdout);

    for (;;) {
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {fd4, POLLIN, 0}, {fd6, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[0].revents != 0) {
            char byte;
            // Serving threads may still run: leave without running destructors under them.
            if (read(STDIN_FILENO, &byte, 1) <= 0)
                _exit(0);
        }
        for (int i = 1; i < 3; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0)
                continue;
            const int client = accept(fds[i].fd, nullptr, nullptr);
            if (client < 0)
                continue;
            KwThread* thread = new KwThread; // lives as long as the process
            if (thread->createDetachedThread(&ServeThread, reinterpret_cast<void*>(static_cast<intptr_t>(client))) != 0)
                close(client);
        }
    }
}

// Control requests to the local tunnel daemon: each opens a short connection of its own, sends
// one command and, for some, waits for one answer. Also the configuration's HTTP proxy lookup.
#include "firewall/KwFwControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <vector>

#include "base/KwBuffer.h"
#include "base/KWPI_Focus.h"
#include "events/EvGetLocText.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwCommand.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwSvcPorts.h"
#include "firewall/KwFwUtils.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/MangleHostName.h"
#include "net/JYLNK.h"
#include "net/JySocket.h"

namespace {

// How long a request waits for the daemon's answer once it is sent.
const int kAnswerSeconds = 120;
// The whole of a statistics request.
const int kStatsSeconds = 10;
// Frame sizes for the daemon requests: kSmallBuffer for the fixed-field VM and throttling
// requests, kBuffer for ones carrying names or answers, kReloadBuffer for the reload request.
const int kSmallBuffer = 1024;
const int kBuffer = 4096;
const int kReloadBuffer = 256;

int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

// A daemon connection that is reset when the scope ends unless it was handed on.
class Connection {
public:
    Connection() = default;
    // Closing with graceful false resets the connection. A descriptor of -1 makes this a no-op,
    // which is how a connection is handed on, as setupTPPM does.
    ~Connection() { KwFwClient::kwfwdClose(fd, false); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd = -1;
};

// Sends command on a connection of its own and closes it gracefully: the daemon has read the
// command when the close returns.
void SendOnly(const char* operation, const KwFwCommand& command, int bufferSize)
{
    Connection connection;
    connection.fd = KwFwClient::kwfwdConnect(operation);
    KwBuffer frame(bufferSize);
    KwFwUtils::sendCommand(connection.fd, command, frame);
    // The graceful close sets fd to -1, so the destructor does nothing afterwards. If sendCommand
    // throws, the destructor resets the connection instead.
    KwFwClient::kwfwdClose(connection.fd, true);
}

// Sends command on fd and waits for one answer until deadline (-1: now + kAnswerSeconds, taken
// after sending). The answer's texts point into the two buffers.
KwFwCommand Ask(int fd, const KwFwCommand& command, KwBuffer& frame, KwBuffer& list, int64_t deadline)
{
    KwFwUtils::sendCommand(fd, command, frame);
    // The deadline is taken only once the command is sent, so with -1 the answer always gets the
    // full 120 seconds after sending.
    return KwFwUtils::recvCommand(fd, deadline == -1 ? Now() + kAnswerSeconds : deadline, frame, list);
}

// The daemon's error number and text as the failure they report; nothing for number 0.
void CheckDaemonError(uint32_t number, const char* text)
{
    // The daemon's number goes straight into KWFW_ERRNO, and a missing text becomes empty.
    if (number != 0)
        throw KwFwError(text != nullptr ? text : "", static_cast<KWFW_ERRNO>(number));
}

const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

// One of the overrideThrot lines for a rate.
void LogRate(const char* operation, const char* direction, int rate)
{
    // A negative rate removes the override, 0 means unlimited, and a positive rate is in kbps.
    // Example: recvRate -1 with sendRate 512 logs a removal for recv and 512 kbps for send.
    if (rate < 0)
        kwfw_log_msg(0, 0, 1, "", "%s(): Removing throttling %s rate override", operation, direction);
    else if (rate == 0)
        kwfw_log_msg(0, 0, 1, "", "%s(): Overriding throttling %s rate to UNLIMITED", operation, direction);
    else
        kwfw_log_msg(0, 0, 1, "", "%s(): Overriding throttling %s rate to %d kbps", operation, direction, rate);
}

// Connects, greets the daemon a second time on the same connection, sends command and returns
// the answer, all by deadline. Used by the statistics requests.
KwFwCommand AskStats(Connection& connection, const char* operation, const KwFwCommand& command, KwBuffer& frame,
                     KwBuffer& list, int64_t deadline)
{
    // kwfwdConnect already greets and authenticates within its own time-out. The second handshake
    // runs on the same connection against the statistics deadline.
    connection.fd = KwFwClient::kwfwdConnect(operation);
    KwFwUtils::shakeHands(connection.fd, deadline);
    KwFwUtils::authenticate(connection.fd, deadline);
    return Ask(connection.fd, command, frame, list, deadline);
}

// Copies text into buffer, cut to size - 1 bytes and terminated; nothing without room.
void CopyError(char* buffer, int size, const std::string& text)
{
    // With size 0 or less nothing is written, not even a terminator.
    if (size > 0)
        CopyCut(buffer, static_cast<unsigned>(size), text.c_str());
}

} // namespace

std::string kwfw_daemon_host()
{
    char value[128] = "";
    // An unreadable or empty setting gives "localhost", which asyncConnect turns into the loopback
    // address of the family in use.
    if (kwfw_get_reg_value("~", "sBindToInterface", value, sizeof value) != 0 || value[0] == '\0')
        return "localhost";
    return value;
}

const char* kwfw_masked_token(const char* token)
{
    // The token itself is never logged, only whether one was given.
    return token == nullptr ? "(none)" : "********";
}

int KwFwClient::kwfwdConnect(const char* caller)
{
    // One deadline, the client connect time-out from now, covers the connect, the handshake and
    // the authentication.
    const int64_t deadline = Now() + KwFwUtils::getConnectTimeout();
    // In standalone mode the ports come from the standalone settings instead of the client's port
    // lookup.
    const int port4 = standalone_mode ? standalone_port4 : getClientPort4();
    const int port6 = standalone_mode ? standalone_port6 : getClientPort6();
    const std::string address = kwfw_daemon_host();
    kwfw_log_msg(0, 0, 0, "", "%s(): Connecting to %s:%d/%d", Text(caller), address.c_str(), port4, port6);
    CJySocket socket;
    // A single pair with no local interface. The -1 sizes leave the socket buffers at the system
    // defaults.
    KwFwUtils::connect(socket, {KwFwUtils::DIP{"", address}}, port4, port6, deadline, -1, -1, nullptr, nullptr);
    int fd = socket.GetDescriptor();
    // Linger on with a zero time makes a plain close discard unsent data and reset the connection,
    // not linger.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    try {
        KwFwUtils::shakeHands(fd, deadline);
        KwFwUtils::authenticate(fd, deadline);
    } catch (...) {
        kwfwdClose(fd, false);
        throw;
    }
    return fd;
}

// Taken by reference and set to -1 at the end, so closing twice is harmless.
void KwFwClient::kwfwdClose(int& descriptor, bool graceful)
{
    if (descriptor == -1)
        return;
    bool reset = !graceful;
    if (graceful) {
        // Shutting down the write side tells the daemon the request is complete. What it still
        // sends is read and thrown away until it closes its end.
        shutdown(descriptor, SHUT_WR);
        // A daemon that never closes its end would hold the caller for ever: the wait ends at
        // the client's connect time-out, and the connection is then reset.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(KwFwUtils::getConnectTimeout());
        char byte;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                reset = true;
                break;
            }
            pollfd readable{descriptor, POLLIN, 0};
            // Waits for readability for the milliseconds left before the deadline.
            const int ready = poll(&readable, 1, static_cast<int>(left.count()));
            // A poll error other than EINTR ends the wait without turning on the reset.
            if (ready < 0 && errno != EINTR)
                break;
            // A poll that timed out comes back round, finds no time left and turns on the reset.
            if (ready <= 0)
                continue;
            const ssize_t got = recv(descriptor, &byte, 1, 0);
            // Data read here is discarded. End of stream, or a read error other than EINTR, ends
            // the wait.
            if (got > 0 || (got < 0 && errno == EINTR))
                continue;
            break;
        }
    }
    if (reset) {
        const linger abortive{1, 0};
        setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    JYLNK_close(descriptor);
    descriptor = -1;
}

KwFwError KwFwClient::vmUpDown(const char* vm, bool up)
{
    static const char kOperation[] = "KwFwClient::vmUpDown";
    return kwfw_run_logged(kOperation, [&] {
        // The check runs inside kwfw_run_logged, so an empty name is returned as a logged error
        // and nothing is sent.
        if (vm == nullptr || *vm == '\0')
            throw KwFwError(-1, "Unable to connect: Invalid virtual machine client name.");
        kwfw_log_msg(0, 0, 0, "", "%s(): VM %s is going %s", kOperation, vm, up ? "UP" : "DOWN");
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_VM_UP_DOWN;
        command.clnt_vm_up_down.cname = vm;
        command.clnt_vm_up_down.vm_up = up ? 1 : 0;
        SendOnly(kOperation, command, kSmallBuffer);
    });
}

KwFwError KwFwClient::overrideThrot(int recvRate, int sendRate)
{
    static const char kOperation[] = "KwFwClient::overrideThrot";
    // Both rates are logged before anything is sent, even if the request later fails.
    LogRate(kOperation, "recv", recvRate);
    LogRate(kOperation, "send", sendRate);
    return kwfw_run_logged(kOperation, [&] {
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_OVERRIDE_THROT;
        command.clnt_override_throt.recv_rate = recvRate;
        command.clnt_override_throt.send_rate = sendRate;
        SendOnly(kOperation, command, kSmallBuffer);
    });
}

int KwFwClient::setupTPPM(const char* mangledHost, int targetPort, const char* targetHost, CJySocket* socket,
                          KwFwError* error)
{
    static const char kOperation[] = "KwFwClient::setupTPPM";
    int localPort = 0;
    Connection connection;
    const KwFwError failure = kwfw_run_logged(kOperation, [&] {
        std::string host;
        std::string client;
        int port = 0;
        int port2 = 0;
        DemangleHostName(mangledHost, host, client, port, port2);
        // A tunnel port mapping to this machine's own VM is refused before the daemon is
        // contacted.
        if (isLocalVM(client.c_str(), nullptr))
            throw KwFwError(-1, "TPPM for local machine is not supported.");
        kwfw_log_msg(0, 0, 0, "", "%s(): Creating TPPM to %s:%d via %s", kOperation, Text(targetHost), targetPort,
                     client.c_str());
        connection.fd = kwfwdConnect(kOperation);
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_SETUP_TPPM_REQ;
        command.clnt_setup_tppm_req.cname = client.c_str();
        command.clnt_setup_tppm_req.hname = host.c_str();
        command.clnt_setup_tppm_req.kwd_port = port;
        command.clnt_setup_tppm_req.tgt_port = targetPort;
        command.clnt_setup_tppm_req.tgt_hname = targetHost;
        KwBuffer frame(kBuffer);
        KwBuffer list(0);
        // A deadline of -1 gives the answer 120 seconds after the request is sent.
        const KwFwCommand answer = Ask(connection.fd, command, frame, list, -1);
        if (answer.code != KWFW_CMD_CLNT_SETUP_TPPM_RESP)
            throw KwFwError(-1, "Didn't receive expected CLNT_SETUP_TPPM_RESP back.");
        CheckDaemonError(answer.clnt_setup_tppm_resp.err, answer.clnt_setup_tppm_resp.errtext);
        localPort = answer.clnt_setup_tppm_resp.local_port;
        kwfw_log_msg(0, 0, 0, "", "%s(): Got local TPPM port %d", kOperation, localPort);
        if (socket != nullptr) {
            // When a socket is given, the daemon connection becomes that socket. Setting fd to -1
            // stops the Connection destructor from resetting it. Without a socket the connection
            // is reset when this function returns.
            socket->AttachConnectedSocket(connection.fd);
            connection.fd = -1;
        }
    });
    // Only an error with code 0 and no text counts as success. On failure the result is 0, and the
    // error is copied out only when a place for it is given.
    if (failure.code == 0 && failure.text.empty())
        return localPort;
    if (error != nullptr)
        *error = failure;
    return 0;
}

KwFwError KwFwClient::getSendRecvBWidth(const char* client, int* sendRate, int* recvRate)
{
    static const char kOperation[] = "KwFwClient::getSendRecvBWidth";
    return kwfw_run_logged(kOperation, [&] {
        if (sendRate == nullptr && recvRate == nullptr)
            throw KwFwError(-1, "Don't know which bandwidth (send/recv) to get.");
        // When both pointers are given, only the send rate is asked for and filled in.
        const bool send = sendRate != nullptr;
        Connection connection;
        connection.fd = kwfwdConnect(kOperation);
        KwFwCommand command{};
        command.code = send ? KWFW_CMD_CLNT_GET_SEND_BWIDTH : KWFW_CMD_CLNT_GET_RECV_BWIDTH;
        command.clnt_get_send_bwidth.cname = client;
        KwBuffer frame(kBuffer);
        KwBuffer list(0);
        const KwFwCommand answer = Ask(connection.fd, command, frame, list, -1);
        if (answer.code != KWFW_CMD_CLNT_GET_BWIDTH_RESP)
            throw KwFwError(-1, "Did not get expected CLNT_GET_BWIDTH_RESP commands from daemon.");
        CheckDaemonError(static_cast<uint32_t>(answer.clnt_get_bwidth_resp.err), answer.clnt_get_bwidth_resp.errtext);
        if (send) {
            *sendRate = answer.clnt_get_bwidth_resp.send_rate;
            kwfw_log_msg(0, 0, 0, "", "%s(): Got send rate %dkbps", kOperation, *sendRate);
        } else {
            *recvRate = answer.clnt_get_bwidth_resp.recv_rate;
            kwfw_log_msg(0, 0, 0, "", "%s(): Got recv rate %dkbps", kOperation, *recvRate);
        }
    });
}

KwFwError KwFwClient::getSendBWidth(const char* client, int* sendRate)
{
    return getSendRecvBWidth(client, sendRate, nullptr);
}

KwFwError KwFwClient::getRecvBWidth(const char* client, int* recvRate)
{
    return getSendRecvBWidth(client, nullptr, recvRate);
}

KwFwError KwFwClient::storeVpnToken(const char* token, int user, const int* list, int length)
{
    static const char kOperation[] = "KwFwClient::storeVpnToken";
    return kwfw_run_logged(kOperation, [&] {
        // A list the command could not carry, or one that is not there, is refused before
        // anything is sent.
        if (length < 0 || length > (INT_MAX - kBuffer) / 4 || (length > 0 && list == nullptr))
            throw KwFwError(-1, "Invalid login token list of " + std::to_string(length) + " entries");
        kwfw_log_msg(0, 0, 0, "", "%s(): Storing login token %s for user %d", kOperation, kwfw_masked_token(token),
                     user);
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_STORE_VPN_TOKEN;
        command.clnt_store_vpn_token.token = token;
        command.clnt_store_vpn_token.user = user;
        command.clnt_store_vpn_token.list_count = length;
        // The list is passed on as int32_t without any conversion of its values.
        command.clnt_store_vpn_token.list = reinterpret_cast<const int32_t*>(list);
        SendOnly(kOperation, command, 4 * length + kBuffer);
    });
}

KwFwError KwFwClient::delVpnToken(const char* token)
{
    static const char kOperation[] = "KwFwClient::delVpnToken";
    return kwfw_run_logged(kOperation, [&] {
        kwfw_log_msg(0, 0, 0, "", "%s(): Pruning login token %s", kOperation, kwfw_masked_token(token));
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_DEL_VPN_TOKEN;
        command.clnt_del_vpn_token.token = token;
        SendOnly(kOperation, command, kBuffer);
    });
}

KwFwError KwFwClient::certCnameChanged(const char* name)
{
    static const char kOperation[] = "KwFwClient::certCnameChanged";
    return kwfw_run_logged(kOperation, [&] {
        kwfw_log_msg(0, 0, 0, "", "%s(): Notifying KWFWD about client name change in certificates (%s)", kOperation,
                     Text(name));
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_CERT_CNAME_CHANGED;
        command.clnt_cert_cname_changed.new_cname = name;
        SendOnly(kOperation, command, kBuffer);
    });
}

KwFwError KwFwClient::kwfwdReloadCfg()
{
    static const char kOperation[] = "KwFwClient::kwfwdReloadCfg";
    return kwfw_run_logged(kOperation, [&] {
        Connection connection;
        connection.fd = kwfwdConnect(kOperation);
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_RELOAD_CFG;
        KwBuffer frame(kReloadBuffer);
        KwBuffer list(0);
        // The daemon confirms a reload by sending back the same command code. Any other answer is
        // a failure.
        if (Ask(connection.fd, command, frame, list, -1).code != KWFW_CMD_CLNT_RELOAD_CFG)
            throw KwFwError(-1, "Did not get expected CLNT_RELOAD_CFG command from daemon.");
    });
}

KwFwError KwFwClient::cfgStats(int a, int b, int c, int d)
{
    // The single 10-second deadline covers the configuration check, the connect, both handshakes
    // and the answer.
    const int64_t deadline = Now() + kStatsSeconds;
    // checkCfg is called before the try, so only failures from the request itself come back as a
    // returned error.
    checkCfg(deadline);
    Connection connection;
    try {
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_STATS_CFG_REQ;
        command.clnt_stats_cfg_req.tag66 = a;
        command.clnt_stats_cfg_req.tag67 = b;
        command.clnt_stats_cfg_req.tag68 = c;
        command.clnt_stats_cfg_req.tag69 = d;
        KwBuffer frame(kBuffer);
        KwBuffer list(0);
        const KwFwCommand answer = AskStats(connection, "KwFwClient::cfgStats", command, frame, list, deadline);
        if (answer.code != KWFW_CMD_CLNT_STATS_CFG_RESP)
            throw KwFwError(-1, "Didn't get the expected CLNT_STATS_CFG_RESP back");
        CheckDaemonError(answer.clnt_stats_cfg_resp.err, answer.clnt_stats_cfg_resp.errtext);
    } catch (const KwFwError& error) {
        return error;
    }
    return KwFwError();
}

KwFwError KwFwClient::getStats(bool x, bool y, std::vector<unsigned char>& stats)
{
    const int64_t deadline = Now() + kStatsSeconds;
    checkCfg(deadline);
    Connection connection;
    try {
        KwFwCommand command{};
        command.code = KWFW_CMD_CLNT_STATS_GET_REQ;
        command.clnt_stats_get_req.tag70 = x ? 1 : 0;
        command.clnt_stats_get_req.tag71 = y ? 1 : 0;
        KwBuffer frame(kBuffer);
        KwBuffer list(0);
        const KwFwCommand answer = AskStats(connection, "KwFwClient::getStats", command, frame, list, deadline);
        if (answer.code != KWFW_CMD_CLNT_STATS_GET_RESP)
            throw KwFwError(-1, "Didn't get the expected CLNT_STATS_GET_RESP back");
        CheckDaemonError(answer.clnt_stats_get_resp.err, answer.clnt_stats_get_resp.errtext);
        // The data points into the request's buffers, which end with this scope, so it is copied
        // out. An empty answer is a failure, and stats is then left unchanged.
        const int length = answer.clnt_stats_get_resp.data_len;
        const unsigned char* data = static_cast<const unsigned char*>(answer.clnt_stats_get_resp.data);
        if (length <= 0 || data == nullptr)
            throw KwFwError(-1, "Server didn't return any I/O stats");
        stats.assign(data, data + length);
    } catch (const KwFwError& error) {
        return error;
    }
    return KwFwError();
}

KwFwError KwFwClient::getProxyForURL(const char* url, std::string& host, int* port)
{
    try {
        checkCfg(Now() + 120);
        char proxyHost[64] = "";
        char errorText[64] = "";
        {
            // The use reference is held only while cfg is read, so the configuration cannot be
            // replaced during the lookup.
            KwSafeFlagsInc reference(kwfw_cfg_use_cnt());
            kwfw_get_proxy_for_url(url, proxyHost, sizeof proxyHost, port, errorText, sizeof errorText, cfg);
        }
        // Success needs a host name, a port pointer and a nonzero port. Otherwise the lookup's own
        // text is returned, or a general message when it gave none.
        if (proxyHost[0] != '\0' && port != nullptr && *port != 0) {
            host = proxyHost;
            return KwFwError();
        }
        return KwFwError(-1, errorText[0] != '\0' ? errorText : "Failed to get http proxy");
    } catch (const KwFwError& error) {
        return error;
    } catch (const KwException& exception) {
        return KwFwError(exception);
    }
}

void kwfw_vm_up(const char* vm)
{
    KwGuardVoidEntry("kwfw_vm_up", [&] {
        // The KwFwError that vmUpDown returns is dropped here, so callers of these entry points
        // get no result.
        KwFwClient::vmUpDown(vm, true);
    }, KwFwEntryLog());
}

void kwfw_vm_down(const char* vm)
{
    KwGuardVoidEntry("kwfw_vm_down", [&] {
        KwFwClient::vmUpDown(vm, false);
    }, KwFwEntryLog());
}

int setupTPPM(const char* mangledHost, int targetPort, const char* targetHost, const char* focus, char* errorText,
              int size)
{
    // failed copies a description into errorText and yields 0. It is the failure handler given to
    // KwGuardEntry.
    const auto failed = [errorText, size](const char* description) {
        CopyError(errorText, size, description);
        return 0;
    };
    return KwGuardEntry("setupTPPM", failed, [&]() -> int {
        try {
            // The focus is set before anything else. If that fails, the message is logged and
            // copied out, and 0 is returned without contacting the daemon.
            KWPI_Focus::setFocus(focus);
        } catch (const KwException& exception) {
            const std::string text = exception.message ? exception.message : "";
            kwfw_log_msg(0, 0, 1, "", "%s", text.c_str());
            CopyError(errorText, size, text);
            return 0;
        }
        KwFwError error;
        const int port = KwFwClient::setupTPPM(mangledHost, targetPort, targetHost, nullptr, &error);
        // The daemon's failure text is copied only when no port came back and the failure carries
        // a text.
        if (port == 0 && !error.text.empty())
            CopyError(errorText, size, error.text);
        return port;
    }, KwFwEntryLog());
}

/*
 * Implements the event library's transport. It resolves a service's port, connects through the
 * installed connection function, logs in, and moves frames of a header plus a body converted by
 * netEncodeDecode. A send copies the body into a zeroed scratch frame, converts the body and the
 * header there, and hands the whole frame to one socket send. A receive reads the header, then no
 * more of the body than the caller's buffer holds, and converts both back. Failures are recorded
 * in lastErrorType and lastErrorCode, and successful I/O in lastIoTime. The static socketTimeout
 * and decodeData and the installed connect function are shared by all objects.
 */
#include "events/EvSocket.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>

#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "events/EvAuthentication.h"
#include "events/EvLookup.h"
#include "events/KwMessage.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"

// Read afresh on every send and receive, so a change made through setSocketTimeout applies to the
// next call of any object.
long EvSocket::socketTimeout = 0;
// Passed as the last argument of every netEncodeDecode call here, so all conversions in one
// process follow the same setting.
bool EvSocket::decodeData = false;

namespace {

// Whether decodeData has been read; the first object made under a focus reads it.
std::atomic<bool> decodeDataRead{false};

// Bodies start this many bytes into the send frame, and a receive reads exactly this many bytes
// for a header.
const unsigned long kHeaderSize = sizeof(MsgHeader);
const long kDefaultSendSeconds = 20;
const long kDefaultReceiveSeconds = 120;
// What the log line of an oversized body shows of it.
const int kLoggedBodyBytes = 256;

// The management server's event manager listens on this port, behind the communications daemon's
// fixed ports of its mangled name.
const unsigned long kEvHubSPort = 8401;
const int kVarIzuzodKwdPort = 8400;
const int kVarIzuzodSecondPort = 8402;

std::string descriptorText(const CJySocket& socket)
{
    // Used only to name the socket in log lines.
    return CJySocketDescriptor::AsString(socket.GetDescriptor());
}

const char* nameOf(unsigned long type)
{
    // An unknown type yields an empty string, so the result can go straight into a %s.
    const char* name = getMessageName(static_cast<int>(type));
    return name != nullptr ? name : "";
}

// The instance's physical machine name, empty without a focus.
std::string physicalMachine()
{
    // Without a focus no platform settings are consulted, so the login goes ahead with an empty
    // machine name.
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return std::string();
    KWPlatformInfo info;
    const char* name = info.getPhysicalMachine();
    return name != nullptr ? std::string(name) : std::string();
}

}  // namespace

EvSocket::EvSocket(EvDebugFileInstance* instance)
    : EvDebug(instance), lastErrorType(0), lastErrorCode(0), lastIoTime(0)
{
    readDecodeData();
}

EvSocket::EvSocket(const EvDebug& log) : EvDebug(log), lastErrorType(0), lastErrorCode(0), lastIoTime(0)
{
    readDecodeData();
}

void EvSocket::readDecodeData()
{
    // Once the flag is set, later objects skip the lookup. Without a focus the flag stays clear,
    // so a later object made under a focus still reads the setting.
    if (decodeDataRead.load())
        return;
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return;
    KWPlatformInfo info;
    unsigned long value = 0;
    // decodeData is only ever raised here. An absent value leaves whatever an earlier read or the
    // test reset gave it.
    if (info.getNumber("EventManager", "EvDecodeData", &value))
        decodeData = true;
    decodeDataRead.store(true);
}

EvSocket::~EvSocket() = default;

void EvSocket::resetDecodeDataForTesting()
{
    // Clearing the flag makes the next constructor made under a focus look the setting up again.
    decodeDataRead.store(false);
    decodeData = false;
}

void EvSocket::setSocketTimeout(long seconds)
{
    socketTimeout = seconds;
}

long EvSocket::getSocketTimeout()
{
    return socketTimeout;
}

bool EvSocket::netEncode(int type, void* data, int length)
{
    return netEncodeDecode(0, type, data, length, decodeData);
}

bool EvSocket::netDecode(int type, void* data, int length)
{
    return netEncodeDecode(1, type, data, length, decodeData);
}

long long EvSocket::ntohll(long long value)
{
    return ::ntohll(value);
}

void EvSocket::setSocketOptions(CJySocket socket)
{
    struct linger lingerOption;
    lingerOption.l_onoff = 1;
    lingerOption.l_linger = 1000;
    socket.SetSockOpt(SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lingerOption), sizeof lingerOption);
    // A real time value: the system refuses the plain integer form of this option.
    struct timeval receiveTimeout;
    receiveTimeout.tv_sec = kDefaultReceiveSeconds;
    receiveTimeout.tv_usec = 0;
    socket.SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&receiveTimeout), sizeof receiveTimeout);
    socket.SetToBlocking();
}

bool EvSocket::writeBlocking(CJySocket socket, unsigned long type, const void* data, int length, bool withTimeout)
{
    static const char kFunction[] = "bool EvSocket::writeBlocking(CJySocket, ULONG, const void*, int, bool)";
    const std::string descriptor = descriptorText(socket);

    // The frame is sized for the largest body whatever length is, and value-initialized, so a null
    // data with a positive length sends zeroed body bytes. nothrow turns an allocation failure
    // into a logged discard instead of an exception.
    std::unique_ptr<unsigned char[]> frame(new (std::nothrow) unsigned char[kHeaderSize + kMaxBody]());
    if (!frame) {
        Error(kFunction, "Socket [%s]: Out of memory - DISCARDING MSG [%lu-%s]", descriptor.c_str(), type,
              nameOf(type));
        lastErrorType = kErrorConvert;
        return false;
    }
    // A zero or negative length gives an empty body, and a longer one is cut: a length of 70,000
    // sends 65,536 bytes.
    const unsigned long n = length <= 0 ? 0 : std::min(static_cast<unsigned long>(length), kMaxBody);
    if (n > 0 && data != nullptr)
        memcpy(frame.get() + kHeaderSize, data, n);

    // Conversion happens in the frame copy, which is why the caller's data stays unchanged.
    if (!netEncodeDecode(0, static_cast<int>(type), frame.get() + kHeaderSize, static_cast<int>(n), decodeData)) {
        Error(kFunction, "Socket [%s]: netEncodeDecode Failed - DISCARDING MSG [%d-%s]", descriptor.c_str(),
              static_cast<int>(type), nameOf(type));
        lastErrorType = kErrorConvert;
        return false;
    }
    MsgHeader header;
    header.type = static_cast<uint32_t>(type);
    header.size = static_cast<uint32_t>(n);
    // A zero size does not convert; it goes out as it is and every receiver refuses it.
    netEncodeDecode(0, 1, &header, sizeof header, decodeData);
    memcpy(frame.get(), &header, sizeof header);

    // For example, a 100-byte body goes out as kHeaderSize + 100 bytes in a single send call.
    const int total = static_cast<int>(kHeaderSize + n);
    // socketTimeout 0 means a 20-second bound. The value matters only when withTimeout is set.
    const long seconds = socketTimeout != 0 ? socketTimeout : kDefaultSendSeconds;
    int timedOut = 0;
    CJyError result = withTimeout ? socket.SendWithTimeOut(frame.get(), total, static_cast<int>(seconds), &timedOut,
                                                           MSG_NOSIGNAL, nullptr)
                                  : socket.Send(frame.get(), total, MSG_NOSIGNAL, nullptr);
    if (!result.IsError()) {
        // Wall-clock time of the last successful I/O; failures leave it unchanged.
        lastIoTime = static_cast<int64_t>(time(nullptr));
        return true;
    }

    // Taken up front but used only when neither a listed code nor a time-out matches.
    const int code = FXErrorUtil::GetWin32(result);
    static const unsigned int kConnectionCodes[] = {10038, 10093, 10058, 10022, 10053, 10054};
    // The codes are checked in list order and the first match wins. It ends the send with
    // kErrorSend and that code as lastErrorCode.
    for (unsigned int known : kConnectionCodes) {
        if (!FXErrorUtil::IsWin32(result, known))
            continue;
        // A reset or an already closed socket is the peer going away, which callers handle.
        if (known != 10038 && known != 10054)
            Error(kFunction, "Socket [%s]: Error while sending: %s", descriptor.c_str(), result.AsString().c_str());
        lastErrorType = kErrorSend;
        lastErrorCode = static_cast<int32_t>(known);
        return false;
    }
    // A time-out returns false without touching lastErrorType or lastErrorCode, so callers still
    // see the previous failure's kind.
    if (timedOut != 0) {
        Error(kFunction, "Socket [%s]: Failed to send %lu bytes; Tried for %d seconds. Recipient is not reading the data.",
              descriptor.c_str(), static_cast<unsigned long>(total), static_cast<int>(socketTimeout));
        // Case-insensitive match on the process's application name.
        if (strcasecmp(getApplicationName().c_str(), "EvHubS") == 0) {
            Error(kFunction, "Socket [%s]: Closing as it is not reading the data", descriptor.c_str());
            socket.Shutdown(SHUT_RDWR);
            socket.Close();
        }
        return false;
    }
    Error(kFunction, "Socket [%s]: write() failed for [%d-%s] size [%d], error=%s", descriptor.c_str(),
          static_cast<int>(type), nameOf(type), static_cast<int>(n), result.AsString().c_str());
    lastErrorType = kErrorSend;
    lastErrorCode = code;
    return false;
}

bool EvSocket::sendMessage(CJySocket socket, int type, const void* data, unsigned long length)
{
    // Clamped before the cast to int, so a huge length cannot turn negative; writeBlocking clamps
    // again.
    const int n = static_cast<int>(std::min(length, kMaxBody));
    // Going through unsigned int keeps the 32-bit pattern of a negative type instead of
    // sign-extending it to unsigned long.
    return writeBlocking(socket, static_cast<unsigned long>(static_cast<unsigned int>(type)), data, n, true);
}

bool EvSocket::sendWithoutSelect(CJySocket socket, int type, const void* data, unsigned long length)
{
    const int n = static_cast<int>(std::min(length, kMaxBody));
    return writeBlocking(socket, static_cast<unsigned long>(static_cast<unsigned int>(type)), data, n, false);
}

bool EvSocket::readBytes(CJySocket socket, void* buffer, unsigned long* length, long seconds)
{
    static const char kFunction[] = "bool EvSocket::readBytes(CJySocket, void*, ULONG*, time_t)";
    const unsigned long wanted = *length;
    int timedOut = 0;
    int received = 0;
    CJyError result =
        socket.RecvWithTimeout(buffer, static_cast<int>(wanted), static_cast<int>(seconds), &timedOut, 0, &received);
    *length = received < 0 ? 0 : static_cast<unsigned long>(received);
    // The time-out is checked first. Unlike other read errors, it leaves the error fields as they
    // were.
    if (timedOut != 0) {
        Error(kFunction, "Recv timed out in %d seconds for socket %s waiting for %lu bytes", static_cast<int>(seconds),
              descriptorText(socket).c_str(), wanted);
        return false;
    }
    if (result.IsError()) {
        Error(kFunction, "read() has failed, socket %s, error=%s", descriptorText(socket).c_str(),
              result.AsString().c_str());
        lastErrorCode = FXErrorUtil::GetWin32(result);
        lastErrorType = kErrorRead;
        return false;
    }
    lastIoTime = static_cast<int64_t>(time(nullptr));
    return true;
}

bool EvSocket::myRead(CJySocket socket, unsigned long* type, void* buffer, unsigned long* length, long seconds)
{
    static const char kFunction[] = "EvSocket::myRead";
    const std::string descriptor = descriptorText(socket);

    MsgHeader header;
    // The whole header is read before any of the body, so the body size is known before the body
    // is read.
    unsigned long headerLength = sizeof header;
    if (!readBytes(socket, &header, &headerLength, seconds)) {
        Error(kFunction, "MsgHeader read failed, socket %s.", descriptor.c_str());
        lastErrorType = kErrorRead;
        return false;
    }
    // Decoding as record type 1 mirrors writeBlocking's encoding of the header. A header that does
    // not convert, such as one with a zero size, ends the read with kErrorConvert.
    if (!netEncodeDecode(1, 1, &header, sizeof header, decodeData)) {
        Error(kFunction, "Invalid MSG_HEADER received from socket [%s]", descriptor.c_str());
        lastErrorType = kErrorConvert;
        return false;
    }

    // Example: a 1,024-byte buffer and an announced size of 4,000 read 1,024 bytes, and the other
    // 2,976 stay unread in the stream.
    unsigned long n = std::min(*length, static_cast<unsigned long>(header.size));
    if (!readBytes(socket, buffer, &n, seconds)) {
        Error(kFunction, "MsgBody read failed, socket %s.", descriptor.c_str());
        lastErrorType = kErrorRead;
        return false;
    }
    if (n > MAX_DATA_BUFFER_SIZE) {
        // The body is foreign data: only its start is shown.
        Error(kFunction, "MsgBody[%.*s] sizeRead[%lu] exceeds MAX_DATA_BUFFER_SIZE, socket %s.", kLoggedBodyBytes,
              static_cast<const char*>(buffer), n, descriptor.c_str());
        lastErrorType = kErrorRead;
        return false;
    }
    if (!netEncodeDecode(1, static_cast<int>(header.type), buffer, static_cast<int>(n), decodeData)) {
        Error(kFunction, "netEncodeDecode Failed - DISCARDING MSG [%d-%s], socket %s", static_cast<int>(header.type),
              nameOf(header.type), descriptor.c_str());
        lastErrorType = kErrorConvert;
        return false;
    }
    *type = header.type;
    // Checked only after the body has been read and converted. On this failure *length keeps its
    // entry value.
    if (header.size > kMaxBody) {
        Error(kFunction, "Illegal message size received [%d], socket %s.", static_cast<int>(header.size),
              descriptor.c_str());
        lastErrorType = kErrorTooLarge;
        return false;
    }
    *length = header.size;
    return true;
}

bool EvSocket::receiveMessage(CJySocket socket, unsigned long* type, void* buffer, unsigned long* length)
{
    if (socket.GetDescriptor() == -1) {
        Error("EvSocket::receiveMessage", "ABORT: Invalid socket %s.", descriptorText(socket).c_str());
        lastErrorType = kErrorNoSocket;
        return false;
    }
    // 0 declares that the caller's buffer holds kMaxBody bytes.
    if (*length == 0)
        *length = kMaxBody;
    const long seconds = socketTimeout != 0 ? socketTimeout : kDefaultReceiveSeconds;
    const bool ok = myRead(socket, type, buffer, length, seconds);
    *type &= 0xFFFFFFUL;
    return ok;
}

void EvSocket::getLastErrors(int* type, int* code)
{
    if (type != nullptr)
        *type = lastErrorType;
    if (code != nullptr)
        *code = lastErrorCode;
}

namespace {
// Shared by all objects. While it is null, doConnect fails with its default reason text.
std::atomic<EvConnectFunction> g_connect{nullptr};
}

void EvSetConnectFunction(EvConnectFunction function)
{
    g_connect.store(function);
}

bool EvSocket::doConnect(CJySocket* socket, const char* host, const char* serviceName, unsigned long port)
{
    static const char kFunction[] = "EvSocket::doConnect";
    const char* service = serviceName != nullptr ? serviceName : "";
    // Only a zero port is resolved. An explicit port is used as given, and the anti-chatter check
    // is then skipped too.
    if (port == 0) {
        KWPI_Session session(static_cast<EvDebug*>(this));
        // Service names match case-insensitively. Any other name leaves port 0 for the connect
        // function.
        if (strcasecmp(service, "evhubs") == 0) {
            port = session.getEMSPort();
            if (session.IsAntiChatterFlagOn()) {
                DebugLvl("doConnect", 5, "Failing EvHubS connection as this client is not yet docked");
                lastErrorType = kErrorConnect;
                return false;
            }
        } else if (strcasecmp(service, "evhubc") == 0) {
            port = session.getEMCPort();
        }
    }

    // Logged as the reason when no connect function is installed; an installed one reports its own
    // text through this string.
    std::string reason = "The connection layer is not loaded";
    const EvConnectFunction connectTo = g_connect.load();
    CJySocket connected = connectTo != nullptr
                              ? connectTo(host != nullptr ? host : "", static_cast<int>(port), &reason)
                              : CJySocket();
    // A descriptor of -1 is the only failure signal, whether it comes from the connect function or
    // from the empty socket made without one.
    if (connected.GetDescriptor() == -1) {
        Error(kFunction, "Could not connect to %s(%s):%s: %s", getClientName(), getHostName(), service,
              reason.c_str());
        lastErrorType = kErrorConnect;
        return false;
    }
    *socket = connected;
    return true;
}

bool EvSocket::loginAfterConnect(CJySocket* socket, const char* appName, int appType)
{
    // Looked up on each login; it is empty without a focus.
    const std::string machine = physicalMachine();
    EvAuthentication login(static_cast<const EvDebug&>(*this));
    const bool ok = login.authenticateAppClnt(*socket, appName, appType, machine.c_str(), 0, 0, 0) != 0;
    if (!ok) {
        // The caller reads why through this object.
        login.getLastErrors(&lastErrorType, &lastErrorCode);
        socket->Close();
    }
    return ok;
}

bool EvSocket::setupConnectionWithCName(CJySocket* socket, const char* clientName, const char* host,
                                        const char* serviceName, const char* appName, int appType, unsigned long port,
                                        unsigned long, unsigned long)
{
    static const char kFunction[] = "EvSocket::setupConnectionWithCName";
    const char* service = serviceName != nullptr ? serviceName : "";
    const char* hostName = host != nullptr ? host : "";
    bool connected = false;

    // Only these two service names are accepted, compared case-insensitively. Any other name
    // returns false without logging or setting an error.
    if (strcasecmp(service, "evhubc") == 0) {
        KWPI_Session session(static_cast<EvDebug*>(this));
        // A caller's nonzero port wins for EvHubC. The EvHubS branch ignores the port argument and
        // uses kEvHubSPort.
        if (port == 0)
            port = session.getEMCPort();
        std::string client;
        // The client name is the caller's if given, else the focus client, else the first name in
        // the platform's client list.
        if (clientName == nullptr)
            clientName = KWPI_Focus::getFocusClientName(false);
        if (clientName != nullptr && *clientName != '\0') {
            client = clientName;
        } else {
            KWPlatformInfo info;
            std::list<std::string> clients;
            info.getClientList(clients);
            if (clients.empty()) {
                Error(kFunction, "Can't derive local client name to connect to. Error [%d:%s]", info.lastError,
                      info.lastErrorText.c_str());
                return false;
            }
            client = clients.front();
        }
        // Host, client and communications-daemon port are encoded into one name for the connect
        // function, with 0 as the second port.
        const std::string mangled =
            MangleHostName(hostName, client.c_str(), static_cast<int>(session.getKWDPort()), 0);
        connected = doConnect(socket, mangled.c_str(), serviceName, port);
    } else if (strcasecmp(service, "evhubs") == 0) {
        char serverClient[256] = {0};
        KWPlatformInfo info;
        // clientName plays no part on this path.
        if (!info.findVarIzuzodClientName(serverClient, sizeof serverClient)) {
            Error(kFunction, "Failed to retrieve NexServe client name from registry");
            return false;
        }
        const std::string mangled = MangleHostName(hostName, serverClient, kVarIzuzodKwdPort, kVarIzuzodSecondPort);
        connected = doConnect(socket, mangled.c_str(), serviceName, kEvHubSPort);
    } else {
        return false;
    }
    if (!connected)
        return false;
    return loginAfterConnect(socket, appName, appType);
}

bool EvSocket::setupConnection(CJySocket* socket, const char* host, const char* serviceName, const char* appName,
                               int appType, unsigned long port, unsigned long processId, unsigned long threadId)
{
    return setupConnectionWithCName(socket, nullptr, host, serviceName, appName, appType, port, processId, threadId);
}

bool EvSocket::setupConnection(CJySocket* socket, const std::string& host, const char* serviceName,
                               const char* appName, int appType)
{
    std::string plainHost;
    std::string client;
    int kwdPort = 0;
    int secondPort = 0;
    // Only secondPort is used. The mangled host goes to doConnect unchanged, and a negative second
    // port becomes 0, so doConnect resolves the service's own port.
    DemangleHostName(host.c_str(), plainHost, client, kwdPort, secondPort);
    if (!doConnect(socket, host.c_str(), serviceName, static_cast<unsigned long>(secondPort < 0 ? 0 : secondPort)))
        return false;
    return loginAfterConnect(socket, appName, appType);
}

int getPortForSocketConnection(CJySocket socket)
{
    CJyIPAddr address;
    // On failure the port of a default-constructed address is returned instead of an error.
    if (socket.GetLocalAddress(address).IsError())
        return CJyIPAddr().GetPortNumber();
    return address.GetPortNumber();
}

namespace {

unsigned long bigEndianWord(const char* p)
{
    // Assembles four bytes most significant first, whatever the host byte order. Going through
    // unsigned char keeps bytes above 0x7F from sign-extending.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<unsigned long>(b[0]) << 24) | (static_cast<unsigned long>(b[1]) << 16) |
           (static_cast<unsigned long>(b[2]) << 8) | static_cast<unsigned long>(b[3]);
}

}  // namespace

bool hasCipherText(char* buffer, unsigned long length)
{
    // 12 bytes is the smallest layout: the total word plus two empty blocks with their length
    // words.
    if (buffer == nullptr || length < 12)
        return false;
    // Example with length 20: the first word must be 16.
    if (bigEndianWord(buffer) != length - 4)
        return false;
    const unsigned long first = bigEndianWord(buffer + 4);
    // Bounding first by length - 12 keeps the second length word, read at offset 8 + first, inside
    // the buffer. In the example, first = 3 passes because 3 ≤ 8.
    if (first > length - 12)
        return false;
    // Continuing the example, the word at offset 11 must be 5, so 4 + 4 + 3 + 4 + 5 = 20 bytes in
    // all.
    const unsigned long second = bigEndianWord(buffer + 8 + first);
    // Subtracted rather than added, so that a huge second length cannot wrap round to a match.
    return second == length - 12 - first;
}

#pragma once
// The transport of the event library: connects a socket to the event manager (the server "EvHubS"
// or the instance's client service "EvHubC"), logs in, and moves framed messages over it.
//
// A frame is an 8-byte header {message type, body size}, then the body; header and body are put
// into the wire's byte order by netEncodeDecode (KwMessage.h) on the way out and back on the way
// in. Bodies are at most 65,536 bytes when sent; a receiver refuses a header whose size is 0 or
// above 65,536 and a body of which it has read more than MAX_DATA_BUFFER_SIZE bytes, and reads no
// more of a body than the caller's buffer holds (the rest stays in the stream).
//
// An EvSocket holds no socket of its own: every operation takes the CJySocket to use. A failure
// is logged through the object's debug log and reported by false; the kind of the last failure
// stays in the object (getLastErrors). Nothing throws. Objects carry no lock.
#include <cstdint>
#include <string>

#include "log/EvDebug.h"
#include "net/JySocket.h"

// Connects a socket to host:port for the event library. The firewall client, which stands above
// this layer, installs the function that routes the connection (directly or through the tunnel
// daemon) when it is loaded; until then no connection can be made. On failure the socket's
// descriptor is -1 and *errorText says why.
typedef CJySocket (*EvConnectFunction)(const char* host, int port, std::string* errorText);
void EvSetConnectFunction(EvConnectFunction function);

class EvSocket : public EvDebug {
public:
    // Kinds of the last failure (lastErrorType).
    static constexpr int kErrorConvert = 1;   // a record could not be converted, or a zero-size header
    static constexpr int kErrorSend = 2;      // the socket refused a send; lastErrorCode holds its code
    static constexpr int kErrorRead = 3;      // a read failed, or the body exceeded MAX_DATA_BUFFER_SIZE
    static constexpr int kErrorTooLarge = 4;  // the header announced more than 65,536 bytes
    static constexpr int kErrorNoSocket = 5;  // the socket was not open
    static constexpr int kErrorConnect = 9;   // no connection, or the anti-chatter setting forbids it

    // The largest body a send takes; longer data is cut to it.
    static constexpr unsigned long kMaxBody = 65536;

    // Bound to instance's log (null: the process-wide one). Clears the three fields; the first
    // object made while an instance focus is set reads decodeData: true when the section
    // "EventManager" holds a numeric value "EvDecodeData", whatever it is.
    explicit EvSocket(EvDebugFileInstance* instance = nullptr);
    // Writes to the log that log writes to; otherwise as above.
    explicit EvSocket(const EvDebug& log);
    ~EvSocket() override;

    // Time-out of sends and receives in seconds; 0 means 20 s for sends and 120 s for receives.
    static void setSocketTimeout(long seconds);
    static long getSocketTimeout();

    // netEncodeDecode towards the wire (0) and back (1), with decodeData.
    bool netEncode(int type, void* data, int length);
    bool netDecode(int type, void* data, int length);
    // The 64-bit byte-order conversion.
    long long ntohll(long long value);

    // Lingering on for 1,000 seconds, a receive time-out of 120 s, blocking mode; every result is
    // ignored.
    void setSocketOptions(CJySocket socket);

    // Sends one frame of at most 65,536 body bytes (longer data is cut); the caller's data is not
    // changed. withTimeout bounds the send by socketTimeout (20 s when 0). A send that times out
    // leaves the error fields as they were; in a process whose application is "EvHubS" the socket
    // is then shut down and closed. Sends never raise SIGPIPE.
    bool writeBlocking(CJySocket socket, unsigned long type, const void* data, int length, bool withTimeout);
    // writeBlocking with / without the time-out.
    bool sendMessage(CJySocket socket, int type, const void* data, unsigned long length);
    bool sendWithoutSelect(CJySocket socket, int type, const void* data, unsigned long length);

    // Reads exactly *length bytes within seconds; *length becomes the count read.
    bool readBytes(CJySocket socket, void* buffer, unsigned long* length, long seconds);
    // Reads one frame: *length is the buffer's size on entry and the announced body size on
    // success; only min(buffer size, announced size) bytes are read and converted.
    bool myRead(CJySocket socket, unsigned long* type, void* buffer, unsigned long* length, long seconds);
    // myRead with the default time-out; *length 0 means a 65,536-byte buffer; *type keeps the low
    // 24 bits of the message type. A socket without a descriptor fails with kind 5 untouched.
    bool receiveMessage(CJySocket socket, unsigned long* type, void* buffer, unsigned long* length);

    void getLastErrors(int* type, int* code);

    // Connects *socket through the firewall client to host (a mangled host name) at port; port 0
    // takes the instance's port of serviceName ("EvHubS" or "EvHubC"), and an "EvHubS" connection
    // is refused while the anti-chatter setting is on. Kind 9 on failure.
    bool doConnect(CJySocket* socket, const char* host, const char* serviceName, unsigned long port);
    // Connects to the mangled host name (its second port selects the port; 0 the service's) and
    // logs in. A failed login closes the socket.
    bool setupConnection(CJySocket* socket, const std::string& host, const char* serviceName, const char* appName,
                         int appType);
    // Connects to the event manager of host by service name and logs in. "EvHubC": the instance's
    // client service on host through the communications daemon's port; "EvHubS": the management
    // server's event manager on its fixed port 8401. Any other service fails. processId and
    // threadId are not used.
    bool setupConnectionWithCName(CJySocket* socket, const char* clientName, const char* host,
                                  const char* serviceName, const char* appName, int appType, unsigned long port,
                                  unsigned long processId, unsigned long threadId);
    // setupConnectionWithCName with the instance's own client name.
    bool setupConnection(CJySocket* socket, const char* host, const char* serviceName, const char* appName,
                         int appType, unsigned long port, unsigned long processId, unsigned long threadId);

    // Test-only: decodeData is read again by the next object made.
    static void resetDecodeDataForTesting();

    static long socketTimeout;
    static bool decodeData;

    int32_t lastErrorType;
    int32_t lastErrorCode;
    int64_t lastIoTime;

private:
    void readDecodeData();
    // Logs in on a connected socket; closes it when the login fails.
    bool loginAfterConnect(CJySocket* socket, const char* appName, int appType);
};

// The local port of the socket; a failure gives the port of an empty address.
int getPortForSocketConnection(CJySocket socket);

// True when buffer holds exactly a 4-byte big-endian count of the bytes after it, then two blocks
// each preceded by its 4-byte big-endian length.
bool hasCipherText(char* buffer, unsigned long length);

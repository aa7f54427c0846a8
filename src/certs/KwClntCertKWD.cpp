// Request/response maps over a TLS channel, and the link to the local communications service.
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "net/JyIPAddr.h"
#include "certs/KwClntCertIO.h"
#include "certs/KwClntCertInit.h"

// A stalled service would otherwise keep the caller (and with it the certificate cache's write
// lock during a refresh) waiting for ever.
int KwClntCertKWDTest::waitSeconds = 120;

namespace {

// The largest body a receiver takes: anything longer is refused before it is allocated.
const int32_t kMaxMapBody = 0x2000000;

// Frees a malloc'ed buffer on every path out.
struct MallocBuffer {
    // data is null when malloc fails, so every user checks it before writing; the destructor frees
    // it on every return path.
    char* data;
    explicit MallocBuffer(size_t size) : data(static_cast<char*>(malloc(size))) {}
    ~MallocBuffer() { free(data); }
    MallocBuffer(const MallocBuffer&) = delete;
    MallocBuffer& operator=(const MallocBuffer&) = delete;
};

// The port of the local service, 0 when the focus is not set or the value is missing or 0.
unsigned long ServicePort()
{
    // A missing or empty focus ends the lookup before any platform settings are read.
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return 0;
    KWPlatformInfo info;
    unsigned long port = 0;
    // A failed read and a stored 0 both return 0, so cccConnectToKWD treats them alike as "no
    // port".
    if (!info.getNumber("Runtime", "nKWDCCCPort", &port))
        return 0;
    return port;
}

// Connect, channel and authentication over the socket object; *out holds the channel when one
// was made, also on failure.
CJyError ConnectAndAuthenticate(CJySocket* socket, unsigned long port, CCCSocket** out)
{
    CJyIPAddr address;
    // The service is reached only on the loopback address; only the port comes from the settings.
    CJyError error = address.SetAddressString("127.0.0.1");
    if (error.IsError())
        return error;
    error = address.SetPortNumber(static_cast<int>(port));
    if (error.IsError())
        return error;
    // The descriptor is made non-blocking only after Connect returns, so only the steps after this
    // one run on a non-blocking descriptor.
    error = socket->Connect(address);
    if (error.IsError())
        return error;
    // Waiting is bounded only on a non-blocking descriptor.
    const int descriptor = socket->GetDescriptor();
    // The current flags are read first so that O_NONBLOCK is added to them rather than replacing
    // them; a failure of either fcntl call is reported with its errno.
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't make the socket non-blocking");
    // From this step on *out can hold a channel even when a later step fails, which is why
    // cccConnectToKWD destroys *out on every error.
    error = cccInitSocket(*socket, false, out);
    if (error.IsError())
        return error;
    error = cccAcceptBuiltIn(*out);
    if (error.IsError())
        return error;
    // Authentication is the last step and is bounded by the shared waitSeconds, 120 by default.
    return cccAuthSocket(*out, nullptr, nullptr, KwClntCertKWDTest::waitSeconds);
}

}  // namespace

extern "C" {

// Frames the map as a 4-byte big-endian body length followed by each key and value, each ending in
// a NUL, in the map's key order. Example: {"a":"xy"} gives a body of 1+1+2+1 = 5 bytes, so 9 bytes
// are sent: 00 00 00 05 'a' 0 'x' 'y' 0.
CJyError cccSendMap(CCCSocket* channel, const std::map<std::string, std::string>& map, int timeout)
{
    return KwGuardEntry("cccSendMap", KwEntryError{"cccSendMap", false, 1}, [&]() -> CJyError {
        size_t body = 0;
        // Each entry adds its key and value lengths plus 2 terminating NULs; an empty map gives a
        // body of 0 and a 4-byte frame of zeros.
        for (const auto& entry : map)
            body += entry.first.size() + entry.second.size() + 2;
        const size_t total = body + 4;
        // cccSend takes an int count.
        MallocBuffer buffer(total <= static_cast<size_t>(INT_MAX) ? total : 0);
        if (buffer.data == nullptr)
            return FXErrorUtil::ErrorErrNo(FXLOC, ENOMEM, "Couldn't allocate %zd-byte buffer", static_cast<ssize_t>(total));
        // The length field counts only the body, not the 4 header bytes, matching the two separate
        // reads in cccRecvMap.
        const uint32_t length = static_cast<uint32_t>(body);
        // Most significant byte first: a body of 300 bytes is written as 00 00 01 2C.
        buffer.data[0] = static_cast<char>((length >> 24) & 0xFF);
        buffer.data[1] = static_cast<char>((length >> 16) & 0xFF);
        buffer.data[2] = static_cast<char>((length >> 8) & 0xFF);
        buffer.data[3] = static_cast<char>(length & 0xFF);
        char* at = buffer.data + 4;
        for (const auto& entry : map) {
            memcpy(at, entry.first.data(), entry.first.size());
            at += entry.first.size();
            *at++ = '\0';
            memcpy(at, entry.second.data(), entry.second.size());
            at += entry.second.size();
            *at++ = '\0';
        }
        CJyError error;
        const int sent = cccSend(channel, buffer.data, static_cast<int>(total), timeout, &error);
        // An error reported through error is returned before the byte count is looked at.
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't send request/response map");
        // A partial send without an error is still a failure, reported with both counts.
        if (static_cast<size_t>(sent) < total)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Could send only %d of %zd bytes of request/response map", sent,
                                         static_cast<ssize_t>(total));
        return CJyError::Success();
    }, CccEntryLog());
}

// Reads the frame cccSendMap writes: the 4 header bytes, then exactly the announced body, then
// splits the body into NUL-ended key/value pairs. A repeated key keeps its later value because
// entries are assigned, not inserted.
CJyError cccRecvMap(CCCSocket* channel, std::map<std::string, std::string>* map, int timeout)
{
    return KwGuardEntry("cccRecvMap", KwEntryError{"cccRecvMap", false, 1}, [&]() -> CJyError {
        if (map == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid input parameter, map is NULL");
        // The map is emptied first; every failure below returns before any entry is added, so on
        // failure the caller gets an empty map.
        map->clear();
        unsigned char size[4];
        CJyError error;
        int got = cccRecv(channel, size, 4, timeout, &error);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't receive size of request/response map");
        if (got < 4)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Received only %d bytes of request/response map size", got);
        // Bytes are combined most significant first, mirroring cccSendMap; a header with the top
        // bit set yields a negative int32_t.
        const int32_t length = static_cast<int32_t>((uint32_t{size[0]} << 24) | (uint32_t{size[1]} << 16) |
                                                    (uint32_t{size[2]} << 8) | uint32_t{size[3]});
        // kMaxMapBody is 0x2000000 bytes (32 MiB); a larger announced body is refused before
        // anything is allocated.
        if (length > kMaxMapBody)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Size of request/response map is suspiciously high: %d bytes",
                                         static_cast<int>(length));
        // A zero-length body is a valid empty map and needs no second read.
        if (length == 0)
            return CJyError::Success();
        // Negative lengths come from headers of 0x80000000 and above; they pass the upper bound
        // and are refused here.
        if (length < 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, ENOMEM, "Couldn't allocate %d bytes", static_cast<int>(length));
        MallocBuffer body(static_cast<size_t>(length));
        if (body.data == nullptr)
            return FXErrorUtil::ErrorErrNo(FXLOC, ENOMEM, "Couldn't allocate %d bytes", static_cast<int>(length));
        got = cccRecv(channel, body.data, length, timeout, &error);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't receive request/response map");
        // A short body without an error is refused, so a partly read map is never parsed.
        if (got < length)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Received only %d of %d bytes of request/response map", got,
                                         static_cast<int>(length));
        // The walk stays inside the body: an entry whose key or value has no NUL before its end is
        // dropped.
        const char* at = body.data;
        const char* end = body.data + length;
        // Example: the body "a\0xy\0b\0" gives a -> xy; for "b" the value would start at end,
        // valueEnd stays null and the trailing key is dropped.
        while (at < end) {
            const char* keyEnd = static_cast<const char*>(memchr(at, '\0', static_cast<size_t>(end - at)));
            if (keyEnd == nullptr)
                break;
            const char* value = keyEnd + 1;
            // keyEnd can be the last byte of the body, so the value search starts only when value
            // is still inside it.
            const char* valueEnd =
                value < end ? static_cast<const char*>(memchr(value, '\0', static_cast<size_t>(end - value))) : nullptr;
            if (valueEnd == nullptr)
                break;
            (*map)[std::string(at, keyEnd)] = std::string(value, valueEnd);
            // The next key starts just after the value's NUL.
            at = valueEnd + 1;
        }
        return CJyError::Success();
    }, CccEntryLog());
}

// Opens a fresh connection: closes the socket, looks up the port, then connects and authenticates.
// On failure the half-made channel and the socket are both torn down, so the caller never receives
// a partial connection.
CJyError cccConnectToKWD(CCCSocket** out, CJySocket* socket)
{
    return KwGuardEntry("cccConnectToKWD", KwEntryError{"cccConnectToKWD", false, 1}, [&]() -> CJyError {
        if (out == nullptr || socket == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid input parameter, channel or socket is NULL");
        *out = nullptr;
        // Any earlier connection on socket is closed before a new one is made.
        socket->Close();
        const unsigned long port = ServicePort();
        if (port == 0)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't retrieve KWD CCC port number from registry");
        CJyError error = ConnectAndAuthenticate(socket, port, out);
        if (!error.IsError())
            return error;
        // cccDestroySocket is also called with null when the failure came before cccInitSocket
        // filled *out.
        cccDestroySocket(*out);
        *out = nullptr;
        socket->Close();
        return error.Push(FXLOC, "Couldn't connect socket to 127.0.0.1:%d", static_cast<int>(port));
    }, CccEntryLog());
}

// Performs one exchange over a new connection: connect, send the request, and receive the answer
// only when answer is non-null; with a null answer the request is sent and nothing is read back.
CJyError cccSendToKWD(const std::map<std::string, std::string>& request, std::map<std::string, std::string>* answer)
{
    return KwGuardEntry("cccSendToKWD", KwEntryError{"cccSendToKWD", false, 1}, [&]() -> CJyError {
        CJySocket socket;
        CCCSocket* channel = nullptr;
        // Each step runs only if the previous one succeeded, so the first error is the one
        // returned.
        CJyError error = cccConnectToKWD(&channel, &socket);
        if (!error.IsError())
            error = cccSendMap(channel, request, KwClntCertKWDTest::waitSeconds);
        if (!error.IsError() && answer != nullptr)
            error = cccRecvMap(channel, answer, KwClntCertKWDTest::waitSeconds);
        // Channel and socket are released on every path; channel is still null here when the
        // connect failed.
        cccDestroySocket(channel);
        socket.Close();
        // The location of this call is added to a failing error before it is returned.
        if (error.IsError())
            error.Push(FXLOC);
        return error;
    }, CccEntryLog());
}

}

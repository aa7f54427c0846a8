#pragma once
// The TCP connection of an asynchronously driven server: the driver that owns the session's
// IOContext moves the bytes, so SendBytes and ReceiveBytes only check the socket and report
// success. A listening asynchronous connection hands out asynchronous connections. Everything
// else is the TCP connection's.
#include "session/CSessionConnectionSocket.h"

class CSessionConnectionAsyncSocket : public CSessionConnectionSocket {
public:
    CSessionConnectionAsyncSocket();
    // Adopts socket as SetConnectedSocket does.
    explicit CSessionConnectionAsyncSocket(CJySocket& socket);

    // The TCP connection's accept, handing back a new CSessionConnectionAsyncSocket.
    CJyError Accept(CSessionConnectionBase** accepted, int timeout, bool& timedOut) override;
    // Writes nothing: success on a valid socket; KWS_SC_INVARGUMENT "Invalid socket" (recorded in
    // the last-event container) without one. context is not used.
    CJyError SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                       IOContext* context) override;
    // Each part through SendBytes: nothing is written here either.
    CJyError SendParts(const SessionSendPart* parts, int count, int timeout, bool& timedOut) override;
    // Never reads ahead: every byte is the driver's to read from the socket. As ReceiveBytes.
    CJyError ReceiveAhead(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received) override;
    // Never reads either: as ReceiveBytes.
    CJyError ReceiveWithin(char* buffer, int length, int flags, int64_t ms, bool ahead, bool& timedOut,
                           int* received) override;
    // Takes nothing either: as CheckDataWaiting of a connected socket.
    CJyError CheckDataAhead(int* bytesWaiting, int timeout, bool& timedOut) override;
    // Reads nothing: on a valid socket success with *received 0 and the buffer untouched;
    // without one KWS_SC_INVARGUMENT "Invalid socket", not recorded, the outputs untouched.
    CJyError ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received,
                          IOContext* context) override;
    // Disconnects and frees the transport buffers, as the TCP connection does.
    ~CSessionConnectionAsyncSocket() override;
};

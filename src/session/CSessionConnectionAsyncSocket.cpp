// The asynchronous TCP connection: the byte transfer belongs to the driver of the session's
// IOContext, so the data calls only vouch for the socket.
#include "session/CSessionConnectionAsyncSocket.h"

#include <new>

#include "foundation/FXErrorUtil.h"
#include "session/KwnSocketEvents.h"

using namespace kwnsock;

namespace {

// Factory handed to AcceptAs with the object size so the accepted connection is asynchronous too;
// with nothrow, a failed allocation yields null instead of throwing.
CSessionConnectionSocket* MakeAsyncConnection()
{
    return new (std::nothrow) CSessionConnectionAsyncSocket();
}

}  // namespace

CSessionConnectionAsyncSocket::CSessionConnectionAsyncSocket() = default;

CSessionConnectionAsyncSocket::CSessionConnectionAsyncSocket(CJySocket& socket) : CSessionConnectionSocket(socket) {}

CSessionConnectionAsyncSocket::~CSessionConnectionAsyncSocket() = default;

CJyError CSessionConnectionAsyncSocket::Accept(CSessionConnectionBase** accepted, int timeout, bool& timedOut)
{
    return AcceptAs(&MakeAsyncConnection, sizeof(CSessionConnectionAsyncSocket), accepted, timeout, timedOut);
}

// timedOut is cleared before the socket check, so it is false even when the socket is invalid.
CJyError CSessionConnectionAsyncSocket::SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                                                  IOContext*)
{
    timedOut = false;
    {
        // The final true marks a send; on a valid socket nothing is written, and only the error is
        // passed back.
        CJyError invalid = StartTransfer(__FUNCTION__, m_socket.GetDescriptor(), buffer, length, flags, timeout, true);
        if (invalid.IsError())
            return invalid;
    }
    // The success line appears only at debug levels above 10.
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "SendBytes succeeded");
    return CJyError();
}

// Each part goes through SendBytes in turn, stopping at the first error.
CJyError CSessionConnectionAsyncSocket::SendParts(const SessionSendPart* parts, int count, int timeout,
                                                  bool& timedOut)
{
    return KwnSendEachPart(*this, parts, count, timeout, timedOut);
}

// false asks for bytes waiting on the socket itself, not read ahead.
CJyError CSessionConnectionAsyncSocket::CheckDataAhead(int* bytesWaiting, int timeout, bool& timedOut)
{
    return CheckDataWaiting(false, bytesWaiting, timeout, timedOut);
}

CJyError CSessionConnectionAsyncSocket::ReceiveAhead(char* buffer, int length, int flags, int timeout,
                                                     bool& timedOut, int* received)
{
    return ReceiveBytes(buffer, length, flags, timeout, timedOut, received, nullptr);
}

// Milliseconds become whole seconds, truncated: 1500 gives 1 and 999 gives 0, and a negative value
// gives 0. The ahead flag is ignored.
CJyError CSessionConnectionAsyncSocket::ReceiveWithin(char* buffer, int length, int flags, int64_t ms, bool,
                                                      bool& timedOut, int* received)
{
    const int timeout = ms < 0 ? 0 : static_cast<int>(ms / 1000);
    return ReceiveBytes(buffer, length, flags, timeout, timedOut, received, nullptr);
}

// Unlike SendBytes, the outputs are set only after the socket check passes, so a failure leaves
// timedOut and *received as they were.
CJyError CSessionConnectionAsyncSocket::ReceiveBytes(char* buffer, int length, int flags, int timeout,
                                                     bool& timedOut, int* received, IOContext*)
{
    {
        CJyError invalid = StartTransfer(__FUNCTION__, m_socket.GetDescriptor(), buffer, length, flags, timeout, false);
        if (invalid.IsError())
            return invalid;
    }
    timedOut = false;
    // received may be null; when given, it always reports zero bytes, since the driver does the
    // reading.
    if (received != nullptr)
        *received = 0;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReceiveBytes succeeded");
    return CJyError();
}

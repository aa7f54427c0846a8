// The asynchronous TCP connection: the byte transfer belongs to the driver of the session's
// IOContext, so the data calls only vouch for the socket.
#include "session/CSessionConnectionAsyncSocket.h"

#include <new>

#include "foundation/FXErrorUtil.h"
#include "session/KwnSocketEvents.h"

using namespace kwnsock;

namespace {

const char* Presence(const char* buffer)
{
    return buffer != nullptr ? "Valid" : "Null";
}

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

CJyError CSessionConnectionAsyncSocket::SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                                                  IOContext*)
{
    if (m_debugLevel > 10) {
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Msg:{1}, Len:{2}, TimeOut:{3}, Flags:{4}", CJyString(Presence(buffer)),
                                           CJyString(length), CJyString(timeout), CJyString(flags))
                             .c_str());
    }
    timedOut = false;
    if (m_socket.GetDescriptor() == -1) {
        Record(m_lastEvMsg, KWS_SC_INVARGUMENT, "sss", "", m_peerName.c_str(), "Socket");
        CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_INVARGUMENT, "Invalid socket");
        return WithArguments(error, "", m_peerName.c_str(), "Socket");
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "SendBytes succeeded");
    return CJyError();
}

CJyError CSessionConnectionAsyncSocket::ReceiveBytes(char* buffer, int length, int flags, int timeout,
                                                     bool& timedOut, int* received, IOContext*)
{
    if (m_debugLevel > 10) {
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Msg:{1}, Len:{2}, TimeOut:{3}, Flags:{4}", CJyString(Presence(buffer)),
                                           CJyString(length), CJyString(timeout), CJyString(flags))
                             .c_str());
    }
    if (m_socket.GetDescriptor() == -1) {
        CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_INVARGUMENT, "Invalid socket");
        return WithArguments(error, "", m_peerName.c_str(), "Socket");
    }
    timedOut = false;
    if (received != nullptr)
        *received = 0;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReceiveBytes succeeded");
    return CJyError();
}

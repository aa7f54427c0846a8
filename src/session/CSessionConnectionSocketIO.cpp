// The TCP back-end's data path: bytes sent and received with time-outs, the readiness wait on a
// connected socket or on the listeners, and the health poll built on it.
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "foundation/FXErrorUtil.h"
#include "net/JyFdset.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwnSocketEvents.h"

using namespace kwnsock;

namespace {

// The session's own flag bits; they never reach the socket call.
constexpr int kSessionOnlyFlags = 0x2000 | 0x40000;
// Consecutive interruptions of one select wait or one peek that are retried.
constexpr int kMaxInterruptions = 10000;
// The readiness check looks at no more than this many waiting bytes.
constexpr int kPeekSize = 8192;

int64_t SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// Adds fd to both sets; the error names what each addition said.
CJyError AddToSets(JyFdset& readable, JyFdset& exceptional, KWSOCKET fd, const char* family)
{
    const CJyError read = readable.set(fd);
    const CJyError except = exceptional.set(fd);
    if (!read.IsError() && !except.IsError())
        return CJyError();
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error setting %s fdset. ReadSet: %s, ExceptSet: %s", family,
                                   read.IsError() ? read.AsString().c_str() : "OK",
                                   except.IsError() ? except.AsString().c_str() : "OK");
}

}  // namespace

CJyError CSessionConnectionSocket::StartTransfer(const char* function, const char* buffer, int length, int flags,
                                                 int timeout, bool record)
{
    if (m_debugLevel > 10) {
        m_debug.DebugLvl(function, 11, "%s",
                         CJyString::Format("Msg:{1}, Len:{2}, TimeOut:{3}, Flags:{4}",
                                           CJyString(buffer != nullptr ? "Valid" : "Null"), CJyString(length),
                                           CJyString(timeout), CJyString(flags))
                             .c_str());
    }
    if (m_socket.GetDescriptor() != -1)
        return CJyError();
    if (record)
        Record(m_lastEvMsg, KWS_SC_INVARGUMENT, "sss", "", m_peerName.c_str(), "Socket");
    CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_INVARGUMENT, "Invalid socket");
    return WithArguments(error, "", m_peerName.c_str(), "Socket");
}

CJyError CSessionConnectionSocket::SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                                             IOContext* context)
{
    timedOut = false;
    {
        CJyError invalid = StartTransfer(__FUNCTION__, buffer, length, flags, timeout, true);
        if (invalid.IsError())
            return invalid;
    }
    // A posted send is the driver's to write, without blocking its thread: writing it here as
    // well would put the message on the wire twice and hold the driver while the peer reads.
    if (context != nullptr) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "SendBytes succeeded");
        return CJyError();
    }
    int expired = 0;
    int sent = 0;
    // A peer that went away must fail this send, not end the process with SIGPIPE.
    CJyError error = m_socket.SendWithTimeOut(buffer, length, timeout, &expired, MSG_NOSIGNAL, &sent);
    const std::string descriptor = CJySocketDescriptor::AsString(m_socket.GetDescriptor());
    if (expired != 0) {
        timedOut = true;
        Record(m_lastEvMsg, KWS_SC_TIMEOUT, "ss", "", m_peerName.c_str());
        CJyError timeoutError = FXErrorUtil::ErrorEventMessage(
            FXLOC, KWS_SC_TIMEOUT, "Timed out sending bytes, Socket=%s msgLen=%d TimeOut=%d", descriptor.c_str(),
            length, timeout);
        return WithArguments(timeoutError, "", m_peerName.c_str());
    }
    if (error.IsError()) {
        Record(m_lastEvMsg, KWS_SC_SSEND, "ssis", "", m_peerName.c_str(), FXErrorUtil::GetWin32(error),
               error.AsString().c_str());
        return error.Push(FXLOC);
    }
    if (sent == length) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "SendBytes succeeded");
        return CJyError();
    }
    Record(m_lastEvMsg, KWS_SC_SSEND, "ssis", "", m_peerName.c_str(), 0, "Fewer bytes sent");
    CJyError fewer = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_SSEND,
                                                    "Fewer bytes sent, Socket=%s msgLen=%d Actual sent=%d",
                                                    descriptor.c_str(), length, sent);
    return WithArguments(fewer, "", m_peerName.c_str(), 0, "Fewer bytes sent");
}

CJyError CSessionConnectionSocket::ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                                                int* received, IOContext* context)
{
    {
        CJyError invalid = StartTransfer(__FUNCTION__, buffer, length, flags, timeout, false);
        if (invalid.IsError())
            return invalid;
    }
    timedOut = false;
    if (received != nullptr)
        *received = 0;
    // A posted receive is the driver's to read: the bytes taken here would be missing from the
    // message it assembles.
    if (context != nullptr) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReceiveBytes succeeded");
        return CJyError();
    }
    int expired = 0;
    CJyError error =
        m_socket.RecvWithTimeout(buffer, length, timeout, &expired, flags & ~kSessionOnlyFlags, received);
    if (expired != 0) {
        timedOut = true;
        CJyError timeoutError = FXErrorUtil::ErrorEventMessage(
            FXLOC, KWS_SC_TIMEOUT, "Timed out receiving bytes. Socket=%s msgLen=%d TimeOut=%d",
            CJySocketDescriptor::AsString(m_socket.GetDescriptor()).c_str(), length, timeout);
        return WithArguments(timeoutError, "", m_peerName.c_str());
    }
    if (error.IsError()) {
        Record(m_lastEvMsg, KWS_SC_SRECV, "sss", "", m_peerName.c_str(), error.AsString().c_str());
        return error.Push(FXLOC);
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReceiveBytes succeeded");
    return CJyError();
}

CJyError CSessionConnectionSocket::CheckDataWaiting(bool listening, int* bytesWaiting, int timeout, bool& timedOut)
{
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    if (m_debugLevel > 11) {
        m_debug.DebugLvl(__FUNCTION__, 12, "%s",
                         CJyString::Format("TimeOut: {1}, isListening:{2}", CJyString(timeout),
                                           CJyString(listening ? 1 : 0))
                             .c_str());
    }
    timedOut = false;
    const char* peer = m_peerName.c_str();
    if (bytesWaiting == nullptr) {
        Record(m_lastEvMsg, KWS_SC_MISSARGUMENT, "sss", "", peer, "bytesWaiting");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "bytesWaiting is NULL");
    }
    const KWSOCKET primary = m_socket.GetDescriptor();
    const KWSOCKET v6 = m_socketV6.GetDescriptor();
    if (primary == -1 && v6 == -1) {
        Record(m_lastEvMsg, KWS_SC_MISSARGUMENT, "sss", "", peer, "IPV4 socket");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "No good socket to receive data on");
    }
    if (v6 != -1 && !listening) {
        Record(m_lastEvMsg, KWS_SC_MISSARGUMENT, "sss", "", peer, "IPV6 socket");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state: IPv6 socket is valid but state is not 'listening'");
    }

    *bytesWaiting = 0;
    JyFdset readable;
    JyFdset exceptional;
    const bool watchV6 = listening && v6 != -1;
    bool ready = false;
    for (int interruptions = 0;;) {
        timeval limit = {0, 0};
        timeval* wait = &limit;
        if (timeout == -1) {
            wait = nullptr;
        } else if (timeout > 0) {
            const int64_t left = timeout - SecondsSince(start);
            limit.tv_sec = static_cast<time_t>(left > 0 ? left : 0);
        }

        readable.zero();
        exceptional.zero();
        KWSOCKET highest = 0;
        if (primary != -1) {
            CJyError added = AddToSets(readable, exceptional, primary, "IPv4");
            if (added.IsError()) {
                Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", peer);
                return added;
            }
            highest = primary;
        }
        if (watchV6) {
            CJyError added = AddToSets(readable, exceptional, v6, "IPv6");
            if (added.IsError()) {
                Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", peer);
                return added;
            }
            if (v6 > highest)
                highest = v6;
        }

        const int rc = select(highest + 1, readable.get_fdsetp(), nullptr, exceptional.get_fdsetp(), wait);
        if (rc == 0) {
            if (m_debugLevel > 11)
                m_debug.DebugLvl(__FUNCTION__, 12, "%s", "Timedout selecting for data");
            *bytesWaiting = 0;
            timedOut = true;
            Record(m_lastEvMsg, KWS_SC_TIMEOUT, "ss", "", peer);
            return FXErrorUtil::ErrorWin32(FXLOC, 258, "Timed out");
        }
        if (rc > 0) {
            ready = true;
            break;
        }
        const int savedErrno = errno;
        CJyError failed = FXErrorUtil::ErrorErrNo(FXLOC, savedErrno, "Error in select. Returned: %d", rc);
        if (savedErrno == EINTR) {
            // After this many interruptions nothing counts as ready: no data is waiting.
            if (++interruptions >= kMaxInterruptions)
                break;
            continue;
        }
        if (m_debugLevel > 11)
            m_debug.DebugLvl(__FUNCTION__, 12, "%s", "Error in select");
        Record(m_lastEvMsg, KWS_SC_SSELECT, "ssis", "", peer, static_cast<int>(failed.GetCode()),
               failed.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE).c_str());
        return failed;
    }

    if (ready) {
        if (primary != -1 && exceptional.is_set(primary)) {
            Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", peer);
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Exception on IPv4 socket %s",
                                           CJySocketDescriptor::AsString(primary).c_str());
        }
        if (watchV6 && exceptional.is_set(v6)) {
            Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", peer);
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Exception on IPv6 socket %s",
                                           CJySocketDescriptor::AsString(v6).c_str());
        }
        if (primary != -1 && readable.is_set(primary)) {
            if (listening) {
                *bytesWaiting = 1;
                m_readySocket = m_socket;
            } else {
                char peek[kPeekSize];
                ssize_t peeked = -1;
                int interrupted = 0;
                while ((peeked = recv(primary, peek, sizeof peek, MSG_PEEK)) < 0 && errno == EINTR) {
                    if (++interrupted >= kMaxInterruptions)
                        break;
                }
                if (peeked > 0) {
                    *bytesWaiting = static_cast<int>(peeked);
                    m_readySocket = m_socket;
                } else {
                    const int savedErrno = errno;
                    Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", peer);
                    if (peeked == 0)
                        return FXErrorUtil::ErrorErrNo(FXLOC, -1,
                                                       "Failed to peek data on socket. Connection has been lost");
                    if (savedErrno != EINTR)
                        return FXErrorUtil::ErrorErrNo(FXLOC, savedErrno,
                                                       "Failed to peek data on socket. Receive returned error.");
                    return FXErrorUtil::ErrorErrNo(FXLOC, savedErrno, "Lost IPv4 connection with no data to peek.");
                }
            }
        } else if (watchV6 && readable.is_set(v6)) {
            *bytesWaiting = 1;
            m_readySocket = m_socketV6;
        }
    }

    if (m_debugLevel > 10) {
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("CheckDataWaiting succeeded. BytesWaiting: {1}, TimedOut: {2}",
                                           CJyString(*bytesWaiting), CJyString(timedOut ? "Yes" : "No"))
                             .c_str());
    }
    return CJyError();
}

bool CSessionConnectionSocket::IsConnected(bool listening)
{
    int count = 0;
    bool expired = false;
    CJyError error = CheckDataWaiting(listening, &count, 0, expired);
    if (!error.IsError() || expired) {
        if (expired && !listening && m_debugLevel > 11)
            m_debug.DebugLvl(__FUNCTION__, 12, "Socket connectivity check to %s timed out", m_peerName.c_str());
        return true;
    }
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10) {
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Conn lost. Socket: {1}",
                                           CJyString(CJySocketDescriptor::AsString(m_socket.GetDescriptor()).c_str()))
                             .c_str());
    }
    return false;
}

// The TCP back-end's data path: bytes sent and received with time-outs, the readiness wait on a
// connected socket or on the listeners, and the health poll built on it.
#include <sys/select.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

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
// A message's header.
constexpr int kHeaderBytes = 24;
// A message goes out in at most this many parts (header, body, padding).
constexpr int kMaxSendParts = 8;
// The read-ahead buffer: room for a header, a body of the usual sizes and its padding, or a few
// small messages; a rest at least this large is read straight into the caller's memory.
constexpr int kInboxSize = 65536;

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
    return SendOutcome(__FUNCTION__, error, expired, sent, length, timeout, timedOut);
}

CJyError CSessionConnectionSocket::SendParts(const SessionSendPart* parts, int count, int timeout, bool& timedOut)
{
    timedOut = false;
    if (count <= 0)
        return CJyError();
    if (count > kMaxSendParts)
        return CSessionConnectionBase::SendParts(parts, count, timeout, timedOut);
    iovec gathered[kMaxSendParts];
    int used = 0;
    int length = 0;
    for (int i = 0; i < count; ++i) {
        if (parts[i].length <= 0)
            continue;
        gathered[used].iov_base = parts[i].buffer;
        gathered[used].iov_len = static_cast<size_t>(parts[i].length);
        ++used;
        length += parts[i].length;
    }
    {
        CJyError invalid = StartTransfer(__FUNCTION__, parts[0].buffer, length, parts[0].flags, timeout, true);
        if (invalid.IsError())
            return invalid;
    }
    int expired = 0;
    int sent = 0;
    CJyError error = m_socket.SendPartsWithTimeOut(gathered, used, timeout, &expired, MSG_NOSIGNAL, &sent);
    return SendOutcome(__FUNCTION__, error, expired, sent, length, timeout, timedOut);
}

CJyError CSessionConnectionSocket::SendOutcome(const char* function, const CJyError& result, int expired, int sent,
                                               int length, int timeout, bool& timedOut)
{
    CJyError error = result;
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
            m_debug.DebugLvl(function, 11, "%s", "SendBytes succeeded");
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
    // message it assembles, and its readiness checks must leave them in the socket too.
    if (context != nullptr) {
        m_readsAhead = false;
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReceiveBytes succeeded");
        return CJyError();
    }
    // From now on this side reads the connection itself: its readiness checks may read ahead.
    m_readsAhead = true;
    int expired = 0;
    const int socketFlags = flags & ~kSessionOnlyFlags;
    int got = 0;
    CJyError error;
    if (m_readAheadAllowed || BufferedBytes() > 0) {
        error = ReadThroughInbox(buffer, length, (socketFlags & MSG_PEEK) != 0, socketFlags & ~MSG_PEEK, timeout,
                                 &expired, &got);
    } else {
        // Exactly the bytes asked for, straight from the socket.
        error = m_socket.RecvWithTimeout(buffer, length, timeout, &expired, socketFlags, &got);
    }
    if (received != nullptr)
        *received = got;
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

CJyError CSessionConnectionSocket::ReadThroughInbox(char* buffer, int length, bool peek, int flags, int timeout,
                                                    int* expired, int* got)
{
    *got = 0;
    *expired = 0;
    if (length <= 0)
        return CJyError();
    // One time-out for the whole transfer, however many reads it takes.
    const time_t start = time(nullptr);
    if (peek) {
        while (BufferedBytes() < length) {
            CJyError error = FillInbox(length, flags, timeout, start, expired);
            if (error.IsError() || *expired != 0) {
                *got = BufferedBytes() < length ? BufferedBytes() : length;
                TakeFromInbox(buffer, *got, true);
                return error;
            }
        }
        TakeFromInbox(buffer, length, true);
        *got = length;
        return CJyError();
    }
    for (;;) {
        const int buffered = BufferedBytes();
        const int take = buffered < length - *got ? buffered : length - *got;
        TakeFromInbox(buffer + *got, take, false);
        *got += take;
        const int rest = length - *got;
        if (rest == 0)
            return CJyError();
        CJyError error;
        if (rest >= kInboxSize) {
            // A large rest goes straight to its place: copying it through the buffer gains nothing.
            int moved = 0;
            error = m_socket.RecvAvailable(buffer + *got, rest, timeout, start, expired, flags, &moved);
            *got += moved;
        } else {
            error = FillInbox(rest, flags, timeout, start, expired);
        }
        if (error.IsError() || *expired != 0) {
            const int late = BufferedBytes() < length - *got ? BufferedBytes() : length - *got;
            TakeFromInbox(buffer + *got, late, false);
            *got += late;
            return error;
        }
    }
}

CJyError CSessionConnectionSocket::FillInbox(int room, int flags, int timeout, time_t start, int* expired)
{
    if (!MakeInboxRoom(room)) {
        const int wanted = room > kInboxSize ? room : kInboxSize;
        return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %d bytes", wanted);
    }
    int moved = 0;
    CJyError error = m_socket.RecvAvailable(m_inbox.get() + m_inboxEnd, m_inboxSize - m_inboxEnd, timeout, start,
                                            expired, flags, &moved);
    m_inboxEnd += moved;
    return error;
}

ssize_t CSessionConnectionSocket::LookAtSocket(KWSOCKET fd, bool read, int wait)
{
    if (!read) {
        char peek[kPeekSize];
        ssize_t looked = -1;
        int interrupted = 0;
        while ((looked = recv(fd, peek, sizeof peek, MSG_PEEK)) < 0 && errno == EINTR) {
            if (++interrupted >= kMaxInterruptions)
                break;
        }
        return looked;
    }
    if (!MakeInboxRoom(kInboxSize)) {
        errno = ENOMEM;
        return -1;
    }
    int flags = MSG_DONTWAIT;
    if (wait != 0) {
        if (!SetReceiveWait(fd, wait))
            return -1;
        flags = 0;
    }
    const ssize_t looked = recv(fd, m_inbox.get() + m_inboxEnd, static_cast<size_t>(m_inboxSize - m_inboxEnd), flags);
    if (looked > 0)
        m_inboxEnd += static_cast<int>(looked);
    return looked;
}

bool CSessionConnectionSocket::SetReceiveWait(KWSOCKET fd, int wait)
{
    if (wait == m_receiveWait)
        return true;
    timeval limit = {wait > 0 ? static_cast<time_t>(wait) : 0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return false;
    m_receiveWait = wait;
    return true;
}

CJyError CSessionConnectionSocket::LostWhileLooking(ssize_t looked, int savedErrno)
{
    Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", m_peerName.c_str());
    if (looked == 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Failed to peek data on socket. Connection has been lost");
    if (savedErrno != EINTR)
        return FXErrorUtil::ErrorErrNo(FXLOC, savedErrno, "Failed to peek data on socket. Receive returned error.");
    return FXErrorUtil::ErrorErrNo(FXLOC, savedErrno, "Lost IPv4 connection with no data to peek.");
}

CJyError CSessionConnectionSocket::ReportInbox(int* bytesWaiting)
{
    *bytesWaiting = WaitingInInbox();
    m_readySocket = m_socket;
    if (m_debugLevel > 10) {
        m_debug.DebugLvl("CheckDataWaiting", 11, "%s",
                         CJyString::Format("CheckDataWaiting succeeded. BytesWaiting: {1}, TimedOut: {2}",
                                           CJyString(*bytesWaiting), CJyString("No"))
                             .c_str());
    }
    return CJyError();
}

int CSessionConnectionSocket::WaitingInInbox() const
{
    return BufferedBytes() < kPeekSize ? BufferedBytes() : kPeekSize;
}

bool CSessionConnectionSocket::MakeInboxRoom(int room)
{
    const int buffered = BufferedBytes();
    const int wanted = room > kInboxSize ? room : kInboxSize;
    if (m_inboxSize < wanted) {
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[static_cast<size_t>(wanted)]);
        if (!bigger)
            return false;
        if (buffered != 0)
            std::memcpy(bigger.get(), m_inbox.get() + m_inboxStart, static_cast<size_t>(buffered));
        m_inbox = std::move(bigger);
        m_inboxSize = wanted;
        m_inboxStart = 0;
        m_inboxEnd = buffered;
    } else if (buffered == 0) {
        DropInbox();
    } else if (m_inboxSize - m_inboxEnd < room) {
        std::memmove(m_inbox.get(), m_inbox.get() + m_inboxStart, static_cast<size_t>(buffered));
        m_inboxStart = 0;
        m_inboxEnd = buffered;
    }
    return true;
}

void CSessionConnectionSocket::TakeFromInbox(char* out, int count, bool peek)
{
    if (count <= 0)
        return;
    std::memcpy(out, m_inbox.get() + m_inboxStart, static_cast<size_t>(count));
    if (!peek)
        m_inboxStart += count;
    if (m_inboxStart == m_inboxEnd)
        DropInbox();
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
    // Bytes read ahead are waiting already: no wait and no look at the socket.
    if (!listening && BufferedBytes() > 0) {
        // Less than a header: what has arrived since joins it, so that a peek waiting for a whole
        // header sees it grow. A failure here is the next receive's to meet.
        if (BufferedBytes() < kHeaderBytes && m_readAheadAllowed && primary != -1)
            (void)LookAtSocket(primary, true, 0);
        return ReportInbox(bytesWaiting);
    }
    // A connection this side reads itself is looked at by reading: one read takes what the
    // socket holds into the buffer, blocking (within what is left of the time-out) only while
    // the socket is empty, as a plain blocking read would.
    if (!listening && m_readsAhead && m_readAheadAllowed && primary != -1) {
        for (int interruptions = 0;;) {
            int wait = -1;
            if (timeout == 0) {
                wait = 0;
            } else if (timeout > 0) {
                const int64_t left = timeout - SecondsSince(start);
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            const ssize_t looked = LookAtSocket(primary, true, wait);
            if (looked > 0)
                return ReportInbox(bytesWaiting);
            const int savedErrno = errno;
            if (looked < 0 && savedErrno == EINTR) {
                // After this many interruptions nothing counts as ready: no data is waiting.
                if (++interruptions >= kMaxInterruptions)
                    return CJyError();
                continue;
            }
            // The time is up (or the socket does not block): the wait below has the last word.
            if (looked < 0 && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
                break;
            return LostWhileLooking(looked, savedErrno);
        }
    }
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
                const bool read = m_readsAhead && m_readAheadAllowed;
                const ssize_t looked = LookAtSocket(primary, read, 0);
                if (looked > 0) {
                    *bytesWaiting = read ? WaitingInInbox() : static_cast<int>(looked);
                    m_readySocket = m_socket;
                } else if (looked < 0 && read && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    // Readiness the read did not confirm: nothing is waiting yet, and the
                    // receive that follows waits for it within its own time-out.
                    *bytesWaiting = 0;
                } else {
                    return LostWhileLooking(looked, errno);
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

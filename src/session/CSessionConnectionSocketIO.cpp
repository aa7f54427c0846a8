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

// Counts a readiness check among those waiting on a socket, from Enter (made while the lock is
// held) to Leave or the end of the scope.
class SocketWaiter {
public:
    SocketWaiter(KwCriticalSectionH& lock, int& count) : m_lock(lock), m_count(count) {}
    ~SocketWaiter() { Leave(); }
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    void Enter()
    {
        ++m_count;
        m_counted = true;
    }
    void Leave()
    {
        if (!m_counted)
            return;
        KwCriticalSectionHold hold(&m_lock);
        --m_count;
        m_counted = false;
    }

private:
    KwCriticalSectionH& m_lock;
    int& m_count;
    bool m_counted = false;
};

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
        return KwnSendEachPart(*this, parts, count, timeout, timedOut);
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
        {
            KwCriticalSectionHold hold(&m_readLock);
            m_readsAhead = false;
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReceiveBytes succeeded");
        return CJyError();
    }
    bool throughInbox = false;
    {
        KwCriticalSectionHold hold(&m_readLock);
        // From now on this side reads the connection itself: its readiness checks may read ahead.
        m_readsAhead = true;
        throughInbox = m_readAheadAllowed || InboxCount() > 0;
    }
    int expired = 0;
    const int socketFlags = flags & ~kSessionOnlyFlags;
    int got = 0;
    CJyError error;
    if (throughInbox) {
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
    for (;;) {
        bool dry = false;
        CJyError error;
        {
            KwCriticalSectionHold hold(&m_readLock);
            error = ReadStep(buffer, length, peek, flags, got, &dry);
            if (!error.IsError() && *got == length)
                return error;
        }
        if (!error.IsError()) {
            if (!dry)
                continue;
            error = WaitForBytes(timeout, start, expired);
            if (!error.IsError() && *expired == 0)
                continue;
        }
        // What reached the buffer still belongs to this transfer.
        KwCriticalSectionHold hold(&m_readLock);
        if (peek) {
            *got = InboxCount() < length ? InboxCount() : length;
            TakeFromInbox(buffer, *got, true);
        } else {
            const int late = InboxCount() < length - *got ? InboxCount() : length - *got;
            TakeFromInbox(buffer + *got, late, false);
            *got += late;
        }
        return error;
    }
}

CJyError CSessionConnectionSocket::ReadStep(char* buffer, int length, bool peek, int flags, int* got, bool* dry)
{
    *dry = false;
    if (peek) {
        if (InboxCount() < length) {
            if (!MakeInboxRoom(length - InboxCount()))
                return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %d bytes",
                                               length > kInboxSize ? length : kInboxSize);
            // Until read-ahead is allowed nothing past the bytes asked for leaves the socket.
            const int room = m_readAheadAllowed ? m_inboxSize - m_inboxEnd : length - InboxCount();
            int moved = 0;
            CJyError error = ReadAvailable(m_inbox.get() + m_inboxEnd, room, flags, &moved);
            m_inboxEnd += moved;
            *dry = moved == 0;
            if (error.IsError())
                return error;
        }
        if (InboxCount() >= length) {
            TakeFromInbox(buffer, length, true);
            *got = length;
        }
        return CJyError();
    }
    const int take = InboxCount() < length - *got ? InboxCount() : length - *got;
    TakeFromInbox(buffer + *got, take, false);
    *got += take;
    const int rest = length - *got;
    if (rest == 0)
        return CJyError();
    int moved = 0;
    CJyError error;
    if (rest >= kInboxSize) {
        // A large rest goes straight to its place: copying it through the buffer gains nothing.
        error = ReadAvailable(buffer + *got, rest, flags, &moved);
        *got += moved;
    } else {
        if (!MakeInboxRoom(rest))
            return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %d bytes", kInboxSize);
        const int room = m_readAheadAllowed ? m_inboxSize - m_inboxEnd : rest;
        error = ReadAvailable(m_inbox.get() + m_inboxEnd, room, flags, &moved);
        m_inboxEnd += moved;
    }
    *dry = moved == 0;
    return error;
}

CJyError CSessionConnectionSocket::WaitForBytes(int timeout, time_t start, int* expired)
{
    // A peek of one byte waits as a timed read does and takes nothing: the bytes are read under
    // the lock afterwards.
    char probe = 0;
    int peeked = 0;
    return m_socket.RecvAvailable(&probe, 1, timeout, start, expired, MSG_PEEK, &peeked);
}

CJyError CSessionConnectionSocket::ReadAvailable(char* out, int room, int flags, int* moved)
{
    *moved = 0;
    for (int interrupted = 0;;) {
        const ssize_t r = recv(m_socket.GetDescriptor(), out, static_cast<size_t>(room), flags | MSG_DONTWAIT);
        if (r > 0) {
            *moved = static_cast<int>(r);
            return CJyError();
        }
        if (r == 0)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Socket shutdown detected");
        const int savedErrno = errno;
        if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)
            return CJyError();
        if (savedErrno != EINTR || ++interrupted >= kMaxInterruptions)
            return FXErrorUtil::ErrorErrNo(FXLOC, savedErrno);
    }
}

ssize_t CSessionConnectionSocket::LookAtSocket(KWSOCKET fd, bool read)
{
    if (!read) {
        char peek[kPeekSize];
        ssize_t looked = -1;
        int interrupted = 0;
        while ((looked = recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
            if (++interrupted >= kMaxInterruptions)
                break;
        }
        return looked;
    }
    if (!MakeInboxRoom(kInboxSize)) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t looked = -1;
    int interrupted = 0;
    while ((looked = recv(fd, m_inbox.get() + m_inboxEnd, static_cast<size_t>(m_inboxSize - m_inboxEnd),
                          MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
        if (++interrupted >= kMaxInterruptions)
            break;
    }
    if (looked > 0)
        m_inboxEnd += static_cast<int>(looked);
    return looked;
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
    return InboxCount() < kPeekSize ? InboxCount() : kPeekSize;
}

int CSessionConnectionSocket::BufferedBytes() const
{
    KwCriticalSectionHold hold(&m_readLock);
    return InboxCount();
}

int CSessionConnectionSocket::TakeBufferedBytes(char* out, int length)
{
    KwCriticalSectionHold hold(&m_readLock);
    const int count = InboxCount() < length ? InboxCount() : length;
    TakeFromInbox(out, count, false);
    return count > 0 ? count : 0;
}

void CSessionConnectionSocket::SetReadAhead(bool allowed)
{
    KwCriticalSectionHold hold(&m_readLock);
    m_readAheadAllowed = allowed;
}

void CSessionConnectionSocket::DropInbox()
{
    KwCriticalSectionHold hold(&m_readLock);
    m_inboxStart = m_inboxEnd = 0;
}

bool CSessionConnectionSocket::MakeInboxRoom(int room)
{
    const int buffered = InboxCount();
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
    SocketWaiter waiter(m_readLock, m_socketWaiters);
    // Bytes read ahead are waiting already: no wait and no look at the socket.
    if (!listening) {
        KwCriticalSectionHold hold(&m_readLock);
        if (InboxCount() > 0) {
            // Less than a header: what has arrived since joins it, so that a peek waiting for a
            // whole header sees it grow. A failure here is the next receive's to meet.
            if (InboxCount() < kHeaderBytes && m_readAheadAllowed && m_socketWaiters == 0 && primary != -1)
                (void)LookAtSocket(primary, true);
            return ReportInbox(bytesWaiting);
        }
        // Counted in the same hold as the look at the buffer: from here on no other thread's
        // check moves bytes into it while this one waits.
        waiter.Enter();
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
                KwCriticalSectionHold hold(&m_readLock);
                *bytesWaiting = 1;
                m_readySocket = m_socket;
            } else {
                waiter.Leave();
                CJyError lost = LookWhenReadable(primary, bytesWaiting);
                if (lost.IsError())
                    return lost;
            }
        } else if (watchV6 && readable.is_set(v6)) {
            KwCriticalSectionHold hold(&m_readLock);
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

CJyError CSessionConnectionSocket::LookWhenReadable(KWSOCKET primary, int* bytesWaiting)
{
    KwCriticalSectionHold hold(&m_readLock);
    // Another thread's look may have taken the bytes into the buffer since the wait ended.
    if (InboxCount() > 0) {
        *bytesWaiting = WaitingInInbox();
        m_readySocket = m_socket;
        return CJyError();
    }
    const bool read = m_readsAhead && m_readAheadAllowed && m_socketWaiters == 0;
    const ssize_t looked = LookAtSocket(primary, read);
    if (looked > 0) {
        *bytesWaiting = read ? WaitingInInbox() : static_cast<int>(looked);
        m_readySocket = m_socket;
        return CJyError();
    }
    if (looked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Readiness the look did not confirm (another thread took the bytes): nothing is waiting
        // yet, and the receive that follows waits for it within its own time-out.
        *bytesWaiting = 0;
        return CJyError();
    }
    return LostWhileLooking(looked, errno);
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

// The TCP back-end's data path: bytes sent and received with time-outs, the readiness wait on a
// connected socket or on the listeners, and the health poll built on it. The incoming side has
// one reader at a time (ReaderRole): see src/session/README.md for the rule.
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "foundation/FXErrorUtil.h"
#include "net/JyFdset.h"
#include "net/JyPollOne.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwnSchedulePoints.h"
#include "session/KwnSocketEvents.h"

using namespace kwnsock;

namespace {

// The session's own flag bits; they never reach the socket call.
constexpr int kSessionOnlyFlags = 0x2000 | 0x40000;
// The receive hints of a message's header and of its last part.
constexpr int kHintHeader = 0x2000;
constexpr int kHintLastPart = 0x40000;
// Consecutive interruptions of one readiness wait or one peek that are retried.
constexpr int kMaxInterruptions = 10000;
// The readiness check looks at no more than this many waiting bytes.
constexpr int kPeekSize = 8192;
// A peek that found part of what it asks for looks again after this pause.
constexpr int kPeekPauseMs = 5;
// Without a call-back descriptor (none to spare in the process) a reader waits in slices of this
// length and looks between them whether its socket changed: the longest a clear or disconnect
// waits to see it back.
constexpr int kNoCallBackSliceMs = 20;
// A message's header.
constexpr int kHeaderBytes = 24;
// A message goes out in at most this many parts (header, body, padding).
constexpr int kMaxSendParts = 8;
constexpr int kInboxSize = CSessionConnectionSocket::kInboxSize;

using Clock = std::chrono::steady_clock;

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

void CSessionConnectionSocket::TransferLine(const char* function, const char* buffer, int length, int flags,
                                            int timeout)
{
    if (m_debugLevel > 10) {
        m_debug.DebugLvl(function, 11, "%s",
                         CJyString::Format("Msg:{1}, Len:{2}, TimeOut:{3}, Flags:{4}",
                                           CJyString(buffer != nullptr ? "Valid" : "Null"), CJyString(length),
                                           CJyString(timeout), CJyString(flags))
                             .c_str());
    }
}

CJyError CSessionConnectionSocket::InvalidSocket(bool record)
{
    if (record)
        Record(m_lastEvMsg, KWS_SC_INVARGUMENT, "sss", "", m_peerName.c_str(), "Socket");
    CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_INVARGUMENT, "Invalid socket");
    return WithArguments(error, "", m_peerName.c_str(), "Socket");
}

CJyError CSessionConnectionSocket::StartTransfer(const char* function, KWSOCKET descriptor, const char* buffer,
                                                 int length, int flags, int timeout, bool record)
{
    TransferLine(function, buffer, length, flags, timeout);
    if (descriptor != -1)
        return CJyError();
    return InvalidSocket(record);
}

CJyError CSessionConnectionSocket::SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                                             IOContext* context)
{
    CallInside inside(*this, true);
    const CJySocket& socket = inside.Socket();
    timedOut = false;
    {
        CJyError invalid = StartTransfer(__FUNCTION__, socket.GetDescriptor(), buffer, length, flags, timeout, true);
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
    CJyError error = socket.SendWithTimeOut(buffer, length, timeout, &expired, MSG_NOSIGNAL, &sent);
    return SendOutcome(__FUNCTION__, socket.GetDescriptor(), error, expired, sent, length, timeout, timedOut);
}

CJyError CSessionConnectionSocket::SendParts(const SessionSendPart* parts, int count, int timeout, bool& timedOut)
{
    CallInside inside(*this, true);
    const CJySocket& socket = inside.Socket();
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
        CJyError invalid =
            StartTransfer(__FUNCTION__, socket.GetDescriptor(), parts[0].buffer, length, parts[0].flags, timeout, true);
        if (invalid.IsError())
            return invalid;
    }
    int expired = 0;
    int sent = 0;
    CJyError error = socket.SendPartsWithTimeOut(gathered, used, timeout, &expired, MSG_NOSIGNAL, &sent);
    return SendOutcome(__FUNCTION__, socket.GetDescriptor(), error, expired, sent, length, timeout, timedOut);
}

CJyError CSessionConnectionSocket::SendOutcome(const char* function, KWSOCKET socket, const CJyError& result,
                                               int expired, int sent, int length, int timeout, bool& timedOut)
{
    CJyError error = result;
    if (expired != 0) {
        const std::string descriptor = CJySocketDescriptor::AsString(socket);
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
    const std::string descriptor = CJySocketDescriptor::AsString(socket);
    CJyError fewer = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_SSEND,
                                                    "Fewer bytes sent, Socket=%s msgLen=%d Actual sent=%d",
                                                    descriptor.c_str(), length, sent);
    return WithArguments(fewer, "", m_peerName.c_str(), 0, "Fewer bytes sent");
}

// ---- The reader role

// One call's turn as the reader. It holds the read monitor from start to end, and leaves it only
// to wait on the socket; for those stretches it marks the role taken, so that no other call
// reads, waits or takes from the buffer before it has finished. Its deadline bounds the wait for
// the role and every wait on the socket. Once it has the role it knows the connection's socket,
// and after every wait whether that is still the connection's.
class CSessionConnectionSocket::ReaderRole {
public:
    // ms: below 0 without limit, 0 one attempt and polls, above 0 counted from start.
    ReaderRole(CSessionConnectionSocket& connection, int64_t ms, Clock::time_point start)
        : m_connection(connection), m_unlimited(ms < 0),
          m_deadline(start + std::chrono::milliseconds(ms > 0 ? ms : 0)), m_hold(connection),
          m_generation(connection.m_socketGeneration)
    {
        // The role counts its call as inside the connection (as CallInside does) for as long as
        // it lasts: a call that uses a role makes all its use of the members within it.
        ++m_connection.m_callsInside;
    }
    ~ReaderRole()
    {
        const bool last = --m_connection.m_callsInside == 0;
        if (m_marked)
            m_connection.m_reading = false;
        // Every waiter looks again: one whose own time-out ends now must not swallow the
        // wake-up, a disconnect waits for the socket's last reader to leave, and the destructor
        // for the last call to leave.
        if ((m_marked || last) && m_connection.m_roleWaiters > 0)
            m_hold.broadcast();
    }
    ReaderRole(const ReaderRole&) = delete;
    ReaderRole& operator=(const ReaderRole&) = delete;

    // Waits, on the monitor, until no other call has the role; false when one had it until the
    // deadline. On success the connection's socket of this moment is the role's.
    bool Take()
    {
        const KwnScheduleOnExit decided(KwnSchedulePoint::ReaderRoleDecided);
        while (m_connection.m_reading) {
            const int left = RemainingMs();
            if (left == 0)
                return false;
            ++m_connection.m_roleWaiters;
            if (left < 0)
                m_hold.wait();
            else
                (void)m_hold.wait(static_cast<unsigned long>(left));
            --m_connection.m_roleWaiters;
        }
        m_fd = m_connection.m_socket.GetDescriptor();
        m_generation = m_connection.m_socketGeneration;
        return true;
    }

    // Runs step without the monitor, the role marked as this call's. The monitor is held again
    // however step ends, so that the destructor gives the role back under it, and a call-back
    // sent to this reader meanwhile (or one its step saw: *calledBack) is taken back.
    template <typename Step>
    auto Outside(Step step, const bool* calledBack = nullptr) -> decltype(step())
    {
        m_connection.m_reading = true;
        m_marked = true;
        struct Reenter {
            KwMonitorHold& hold;
            CSessionConnectionSocket& connection;
            const bool* seen;
            ~Reenter()
            {
                KwnSchedule(KwnSchedulePoint::ReaderBack);
                hold.enter();
                connection.DrainWake(seen != nullptr && *seen);
            }
        } reenter{m_hold, m_connection, calledBack};
        m_hold.leave();
        return step();
    }

    // What a wait outside the monitor ends in when the connection's socket changed meanwhile,
    // whatever the wait itself said.
    static constexpr int kSocketChanged = -2;

    // Waits outside the monitor by the role's deadline, beside the connection's call-back
    // descriptor: wait(ms, wake) is the wait of at most ms milliseconds (-1 without limit) that
    // also ends when wake (-1: none) is readable, with poll's or select's results and 2 for the
    // call-back. Returns 1 ready, 0 the deadline passed, kSocketChanged, or what else wait
    // returned (-1 with *savedErrno). A call-back is taken back by the reader that saw it; with
    // the socket unchanged the wait goes on, if its time is not up. Without a call-back
    // descriptor the wait goes in slices and looks between them whether the socket changed.
    template <typename Wait>
    int WaitOutside(Wait wait, int* savedErrno)
    {
        const KWSOCKET wake = m_connection.WakeDescriptor();
        for (;;) {
            const int left = RemainingMs();
            const bool sliced = wake == -1 && (left < 0 || left > kNoCallBackSliceMs);
            const int ms = sliced ? kNoCallBackSliceMs : left;
            bool calledBack = false;
            const int rc = Outside(
                [&] {
                    const int result = wait(ms, wake);
                    calledBack = result == 2;
                    *savedErrno = errno;
                    return result;
                },
                &calledBack);
            if (SocketChanged())
                return kSocketChanged;
            // Called back for no change of socket (the call-back of a reader that had just left,
            // or one nobody here sent), or a slice ended: on within the wait's time, no further.
            if (rc == 2 || (rc == 0 && sliced)) {
                if (RemainingMs() == 0)
                    return 0;
                continue;
            }
            return rc;
        }
    }

    // WaitOutside on one descriptor with poll, in the classes of wanted (*ready: those it is
    // ready in).
    int WaitOn(KWSOCKET fd, int wanted, int* ready, int* savedErrno)
    {
        return WaitOutside(
            [&](int ms, KWSOCKET wake) { return JyPollOneOrWake(fd, wanted, wake, ms, ready); }, savedErrno);
    }

    // The connected socket when the role was taken.
    KWSOCKET Descriptor() const { return m_fd; }
    // Whether the connection's socket was closed or replaced since the role was taken. The
    // monitor is held.
    bool SocketChanged() const { return m_connection.m_socketGeneration != m_generation; }

    // What is left for a wait, in milliseconds rounded up: -1 without limit, 0 once it has passed.
    int RemainingMs() const
    {
        if (m_unlimited)
            return -1;
        const Clock::duration left = m_deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
    }

private:
    CSessionConnectionSocket& m_connection;
    const bool m_unlimited;
    const Clock::time_point m_deadline;
    ReadHold m_hold;
    bool m_marked = false;
    KWSOCKET m_fd = -1;
    unsigned m_generation;
};

// ---- Receiving

namespace {

// A receive's time-out in seconds (0 or less: without limit) as the reader's milliseconds.
int64_t SecondsToMs(int timeout)
{
    return timeout > 0 ? static_cast<int64_t>(timeout) * 1000 : -1;
}

}  // namespace

CJyError CSessionConnectionSocket::ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                                                int* received, IOContext* context)
{
    if (context == nullptr)
        return Receive(buffer, length, flags, SecondsToMs(timeout), timeout, timedOut, received, false);

    // A posted receive is the driver's to read, from the socket: bytes an earlier receive read
    // ahead are no longer there, and the driver would read past them; on a connection out of
    // step it would read the middle of a message as a header.
    CallInside inside(*this);
    TransferLine(__FUNCTION__, buffer, length, flags, timeout);
    ReadHold hold(*this);
    if (m_socket.GetDescriptor() == -1)
        return InvalidSocket(false);
    timedOut = false;
    if (received != nullptr)
        *received = 0;
    if (m_outOfStep)
        return OutOfStep(StepLostText());
    const int buffered = InboxCount();
    if (buffered > 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "%d bytes that earlier receives read ahead wait in the connection: a "
                                       "receive posted for a driver would skip them",
                                       buffered);
    // From here on the driver reads the descriptor. A synchronous receive's wait may hold a grant
    // the session gave before the driver's context came: no read on this socket takes more than
    // it delivers any more, so nothing of the driver's stream stays behind in the buffer.
    m_driverReads = true;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReceiveBytes succeeded");
    return CJyError();
}

CJyError CSessionConnectionSocket::ReceiveAhead(char* buffer, int length, int flags, int timeout, bool& timedOut,
                                                int* received)
{
    return Receive(buffer, length, flags, SecondsToMs(timeout), timeout, timedOut, received, true);
}

CJyError CSessionConnectionSocket::ReceiveWithin(char* buffer, int length, int flags, int64_t ms, bool ahead,
                                                 bool& timedOut, int* received)
{
    // The texts give the time-out in whole seconds, as every receive's do.
    const int timeout = ms < 0 ? 0 : static_cast<int>(ms / 1000 + (ms % 1000 != 0 ? 1 : 0));
    return Receive(buffer, length, flags, ms < 0 ? -1 : ms, timeout, timedOut, received, ahead);
}

CJyError CSessionConnectionSocket::Receive(char* buffer, int length, int flags, int64_t ms, int timeout,
                                           bool& timedOut, int* received, bool ahead)
{
    TransferLine("ReceiveBytes", buffer, length, flags, timeout);
    const int socketFlags = flags & ~kSessionOnlyFlags;
    const bool peek = (socketFlags & MSG_PEEK) != 0;
    const bool header = (flags & kHintHeader) != 0 && !peek;
    int got = 0;
    CJyError error;
    ReadEnd end = ReadEnd::Done;
    const Clock::time_point start = Clock::now();
    KwnSchedule(KwnSchedulePoint::BeforeReaderRole);
    // Everything from here on, the failure's texts included, is made within the role, which
    // keeps the connection from being deleted under it.
    ReaderRole role(*this, ms, start);
    if (m_socket.GetDescriptor() == -1)
        return InvalidSocket(false);
    timedOut = false;
    if (received != nullptr)
        *received = 0;
    if (peek && length > kInboxSize) {
        error = FXErrorUtil::ErrorWin32(FXLOC, 87,
                                        "A peek of %d bytes is more than the %d bytes a connection holds ahead",
                                        length, kInboxSize);
        end = ReadEnd::Failed;
    } else if (!role.Take()) {
        // Another reader had the socket all that time: nothing of this read came either, unless
        // that reader left the connection out of step meanwhile.
        if (m_outOfStep)
            return OutOfStep(StepLostText());
        end = ReadEnd::TimedOut;
    } else if (m_outOfStep) {
        return OutOfStep(StepLostText());
    } else if (role.Descriptor() == -1) {
        // The socket went while this call waited for the role.
        error = SocketChangedWhileWaiting();
        end = ReadEnd::Failed;
    } else if (!header && !peek && length > 0 && m_messageCut) {
        // The message this part belongs to began on a socket the connection no longer has: the
        // new socket's bytes are not its rest. Nothing is taken, and the new socket's stream is
        // as whole as it was.
        m_messageCut = false;
        error = FXErrorUtil::ErrorEventMessage(
            FXLOC, KWS_SC_LOSTCONNECTION,
            "The connection's socket was replaced in the middle of a message: the rest of it is not there");
        WithArguments(error, "", m_peerName.c_str());
        end = ReadEnd::Failed;
    } else {
        if (header) {
            m_inMessage = false;
            m_messageCut = false;
        }
        const bool takeAhead = MayTakeAhead(ahead);
        if (length <= 0)
            end = ReadEnd::Done;
        else if (peek)
            end = takeAhead ? ReadThroughInbox(buffer, length, true, socketFlags & ~MSG_PEEK, role, &got, error)
                            : PeekInPlace(buffer, length, socketFlags & ~MSG_PEEK, role, &got, error);
        else if (takeAhead && length <= kInboxSize)
            end = ReadThroughInbox(buffer, length, false, socketFlags, role, &got, error);
        else
            end = ReadIntoPlace(buffer, length, socketFlags, role, &got, error);
        if (end == ReadEnd::Done && !peek) {
            if (header)
                m_inMessage = true;
            if ((flags & kHintLastPart) != 0)
                m_inMessage = false;
        }
    }
    // However a receive ends unfinished (its own time-out, the wait for the role running out, a
    // failure), once bytes of a message were delivered or taken the rest of it is no longer where
    // a receive would look for the next message. A header's receive starts a message: only what
    // it took itself counts there. A socket that changed meanwhile took its message with it.
    bool lost = false;
    if (!peek && end != ReadEnd::Done && !role.SocketChanged() && ((!header && m_inMessage) || got > 0)) {
        m_outOfStep = true;
        KwnSchedule(KwnSchedulePoint::OutOfStepMarked);
        m_outOfStepReason = end == ReadEnd::TimedOut ? "a receive timed out in the middle of a message"
                                                     : "a receive failed in the middle of a message";
        m_inMessage = false;
        lost = true;
    }
    if (peek && end != ReadEnd::Done)
        got = 0;
    if (received != nullptr)
        *received = got;
    if (end == ReadEnd::Done) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl("ReceiveBytes", 11, "%s", "ReceiveBytes succeeded");
        return CJyError();
    }
    const std::string descriptor = CJySocketDescriptor::AsString(m_socket.GetDescriptor());
    if (lost && end == ReadEnd::TimedOut) {
        Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", m_peerName.c_str());
        CJyError lostError = FXErrorUtil::ErrorEventMessage(
            FXLOC, KWS_SC_LOSTCONNECTION,
            "Timed out receiving bytes in the middle of a message. Socket=%s msgLen=%d TimeOut=%d. The connection is "
            "out of step",
            descriptor.c_str(), length, timeout);
        return WithArguments(lostError, "", m_peerName.c_str());
    }
    if (end == ReadEnd::TimedOut) {
        timedOut = true;
        CJyError timeoutError = FXErrorUtil::ErrorEventMessage(
            FXLOC, KWS_SC_TIMEOUT, "Timed out receiving bytes. Socket=%s msgLen=%d TimeOut=%d", descriptor.c_str(),
            length, timeout);
        return WithArguments(timeoutError, "", m_peerName.c_str());
    }
    Record(m_lastEvMsg, KWS_SC_SRECV, "sss", "", m_peerName.c_str(), error.AsString().c_str());
    if (lost)
        return error.Push(FXLOC, "The receive failed in the middle of a message. Socket=%s msgLen=%d. The connection "
                                 "is out of step",
                          descriptor.c_str(), length);
    return error.Push(FXLOC);
}

CSessionConnectionSocket::ReadEnd CSessionConnectionSocket::ReadThroughInbox(char* buffer, int length, bool peek,
                                                                             int flags, ReaderRole& role,
                                                                             int* got, CJyError& error)
{
    for (;;) {
        if (InboxCount() >= length) {
            TakeFromInbox(buffer, length, peek);
            *got = length;
            return ReadEnd::Done;
        }
        // A driver took the socket on while this read waited: the rest comes as a read without
        // the grant takes it, from the buffer first.
        if (!MayTakeAhead(true))
            return peek ? PeekInPlace(buffer, length, flags, role, got, error)
                        : ReadIntoPlace(buffer, length, flags, role, got, error);
        if (!MakeInboxRoom(length - InboxCount())) {
            error = FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %d bytes", kInboxSize);
            return ReadEnd::Failed;
        }
        // The session granted this receive the whole of what the socket holds, as far as the
        // buffer takes it.
        int moved = 0;
        error = ReadAvailable(role.Descriptor(), m_inbox.get() + m_inboxEnd, kInboxSize - m_inboxEnd, flags, &moved);
        m_inboxEnd += moved;
        if (error.IsError()) {
            // The peer is gone or the socket failed: what arrived is the caller's.
            *got = InboxCount() < length ? InboxCount() : length;
            TakeFromInbox(buffer, *got, peek);
            return ReadEnd::Failed;
        }
        if (moved > 0)
            continue;
        const ReadEnd waited = WaitForBytes(role, error);
        if (waited != ReadEnd::Done)
            return waited;
    }
}

CSessionConnectionSocket::ReadEnd CSessionConnectionSocket::ReadIntoPlace(char* out, int length, int flags,
                                                                          ReaderRole& role, int* got,
                                                                          CJyError& error)
{
    *got = InboxCount() < length ? InboxCount() : length;
    TakeFromInbox(out, *got, false);
    // The rest goes from the socket straight into place, no more than asked: nothing is held
    // that the caller did not get.
    while (*got < length) {
        int moved = 0;
        error = ReadAvailable(role.Descriptor(), out + *got, length - *got, flags, &moved);
        *got += moved;
        if (error.IsError())
            return ReadEnd::Failed;
        if (moved > 0)
            continue;
        const ReadEnd waited = WaitForBytes(role, error);
        if (waited != ReadEnd::Done)
            return waited;
    }
    return ReadEnd::Done;
}

CSessionConnectionSocket::ReadEnd CSessionConnectionSocket::PeekInPlace(char* out, int length, int flags,
                                                                        ReaderRole& role, int* got,
                                                                        CJyError& error)
{
    const int buffered = InboxCount() < length ? InboxCount() : length;
    TakeFromInbox(out, buffered, true);
    const int rest = length - buffered;
    for (int interrupted = 0;;) {
        if (rest == 0) {
            *got = length;
            return ReadEnd::Done;
        }
        const ssize_t r = recv(role.Descriptor(), out + buffered, static_cast<size_t>(rest),
                               flags | MSG_PEEK | MSG_DONTWAIT);
        if (r >= rest) {
            *got = length;
            return ReadEnd::Done;
        }
        if (r == 0) {
            *got = buffered;
            error = FXErrorUtil::ErrorWin32(FXLOC, 774, "Socket shutdown detected");
            return ReadEnd::Failed;
        }
        if (r < 0) {
            const int savedErrno = errno;
            if (savedErrno == EINTR && ++interrupted < kMaxInterruptions)
                continue;
            if (savedErrno != EAGAIN && savedErrno != EWOULDBLOCK) {
                *got = buffered;
                error = FXErrorUtil::ErrorErrNo(FXLOC, savedErrno);
                return ReadEnd::Failed;
            }
            const ReadEnd waited = WaitForBytes(role, error);
            if (waited != ReadEnd::Done)
                return waited;
            continue;
        }
        // Part of the rest is there: the socket stays readable, so the rest is waited for in
        // short sleeps rather than on the socket.
        const int left = role.RemainingMs();
        if (left == 0)
            return ReadEnd::TimedOut;
        const int sleep = left < 0 || left > kPeekPauseMs ? kPeekPauseMs : left;
        role.Outside([sleep] { std::this_thread::sleep_for(std::chrono::milliseconds(sleep)); });
        if (role.SocketChanged()) {
            error = SocketChangedWhileWaiting();
            return ReadEnd::Failed;
        }
    }
}

CSessionConnectionSocket::ReadEnd CSessionConnectionSocket::WaitForBytes(ReaderRole& role, CJyError& error)
{
    const KWSOCKET fd = role.Descriptor();
    for (;;) {
        int savedErrno = 0;
        const int rc = role.WaitOn(fd, JY_POLL_READ, nullptr, &savedErrno);
        // Whatever the wait said, it said it of a socket that is no longer the connection's.
        if (rc == ReaderRole::kSocketChanged) {
            error = SocketChangedWhileWaiting();
            return ReadEnd::Failed;
        }
        if (rc == 1)
            return ReadEnd::Done;
        if (rc == 0)
            return ReadEnd::TimedOut;
        if (savedErrno == EINTR)
            continue;
        error = FXErrorUtil::ErrorErrNo(FXLOC, savedErrno);
        return ReadEnd::Failed;
    }
}

CJyError CSessionConnectionSocket::ReadAvailable(KWSOCKET fd, char* out, int room, int flags, int* moved)
{
    *moved = 0;
    for (int interrupted = 0;;) {
        const ssize_t r = recv(fd, out, static_cast<size_t>(room), flags | MSG_DONTWAIT);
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

KWSOCKET CSessionConnectionSocket::WakeDescriptor()
{
    // Made again at each wait while the process has none to spare: a wait in slices costs a
    // look every slice, a failed eventfd() per wait is nothing beside it.
    if (m_wakeFd == -1)
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wakeFd;
}

void CSessionConnectionSocket::WakeReader()
{
    if (!m_reading || m_wakeFd == -1 || m_wakePending)
        return;
    const uint64_t one = 1;
    ssize_t written = -1;
    while ((written = write(m_wakeFd, &one, sizeof one)) < 0 && errno == EINTR) {
    }
    m_wakePending = written == static_cast<ssize_t>(sizeof one);
}

void CSessionConnectionSocket::DrainWake(bool seen)
{
    // A call-back nobody here sent (seen, not pending) is taken back too: left in the descriptor
    // it would end every later wait at once.
    if (!m_wakePending && !seen)
        return;
    uint64_t count = 0;
    while (read(m_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    m_wakePending = false;
}

bool CSessionConnectionSocket::ReaderWaitingForTest() const
{
    ReadHold hold(*this);
    return m_reading;
}

int CSessionConnectionSocket::CallsInsideForTest() const
{
    ReadHold hold(*this);
    return m_callsInside;
}

CJyError CSessionConnectionSocket::SocketChangedWhileWaiting()
{
    CJyError error = FXErrorUtil::ErrorEventMessage(
        FXLOC, KWS_SC_LOSTCONNECTION, "The connection's socket was closed or replaced while this call waited on it");
    return WithArguments(error, "", m_peerName.c_str());
}

std::string CSessionConnectionSocket::StepLostText() const
{
    return "The connection is out of step: " + m_outOfStepReason +
           ". Socket=" + CJySocketDescriptor::AsString(m_socket.GetDescriptor());
}

CJyError CSessionConnectionSocket::OutOfStep(const std::string& text)
{
    Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", m_peerName.c_str());
    CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_LOSTCONNECTION, "%s", text.c_str());
    return WithArguments(error, "", m_peerName.c_str());
}

CJyError CSessionConnectionSocket::CheckInStep()
{
    ReadHold hold(*this);
    if (m_outOfStep)
        return OutOfStep(StepLostText());
    return CJyError();
}

void CSessionConnectionSocket::MarkOutOfStep(const char* reason)
{
    ReadHold hold(*this);
    m_outOfStep = true;
    KwnSchedule(KwnSchedulePoint::OutOfStepMarked);
    m_outOfStepReason = reason != nullptr ? reason : "";
    m_inMessage = false;
}

// ---- The buffer

ssize_t CSessionConnectionSocket::PeekAtSocket(KWSOCKET fd)
{
    char peek[kPeekSize];
    ssize_t looked = -1;
    int interrupted = 0;
    while ((looked = recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
        if (++interrupted >= kMaxInterruptions)
            break;
    }
    return looked;
}

ssize_t CSessionConnectionSocket::LookAtSocket(KWSOCKET fd, bool ahead)
{
    if (!ahead)
        return PeekAtSocket(fd);
    if (!MakeInboxRoom(1)) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t looked = -1;
    int interrupted = 0;
    while ((looked = recv(fd, m_inbox.get() + m_inboxEnd, static_cast<size_t>(kInboxSize - m_inboxEnd),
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
    ReadHold hold(*this);
    return InboxCount();
}

CJyError CSessionConnectionSocket::LendSocket(CJySocket& socket)
{
    int buffered = 0;
    {
        ReadHold hold(*this);
        if (m_outOfStep)
            return OutOfStep(StepLostText());
        buffered = InboxCount();
        if (buffered == 0) {
            socket = m_socket;
            return CJyError();
        }
    }
    return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                   "%d bytes that earlier receives read ahead wait in the connection: a channel over "
                                   "the socket would skip them",
                                   buffered);
}

CJySocket CSessionConnectionSocket::GetConnectedSocket() const
{
    ReadHold hold(*this);
    return m_socket;
}

void CSessionConnectionSocket::DropInbox()
{
    m_inboxStart = m_inboxEnd = 0;
    // The rest of a message under way went with the socket: its next part must not come from
    // the next one. A change of socket only ever adds that mark: forgetting the socket and then
    // taking a new one is two changes, and the second must not clear what the first set.
    m_messageCut = m_messageCut || m_inMessage;
    m_inMessage = false;
    m_driverReads = false;
    m_outOfStep = false;
    m_outOfStepReason.clear();
}

void CSessionConnectionSocket::ReplaceSocket(const CJySocket& socket, const CJyString& peerName)
{
    KwnSchedule(KwnSchedulePoint::BeforeSocketChange);
    {
        ReadHold hold(*this);
        DropInbox();
        m_socket = socket;
        m_peerName = peerName;
        ++m_socketGeneration;
        WakeReader();
    }
    KwnSchedule(KwnSchedulePoint::AfterSocketChange);
}

bool CSessionConnectionSocket::MakeInboxRoom(int room)
{
    if (!m_inbox) {
        m_inbox.reset(new (std::nothrow) char[kInboxSize]);
        if (!m_inbox)
            return false;
        m_inboxStart = m_inboxEnd = 0;
    }
    const int buffered = InboxCount();
    if (buffered == 0) {
        m_inboxStart = m_inboxEnd = 0;
    } else if (kInboxSize - m_inboxEnd < room) {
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
        m_inboxStart = m_inboxEnd = 0;
}

// ---- Readiness

CJyError CSessionConnectionSocket::CheckDataWaiting(bool listening, int* bytesWaiting, int timeout, bool& timedOut)
{
    return Check(listening, bytesWaiting, timeout, timedOut, false);
}

CJyError CSessionConnectionSocket::CheckDataAhead(int* bytesWaiting, int timeout, bool& timedOut)
{
    return Check(false, bytesWaiting, timeout, timedOut, true);
}

CJyError CSessionConnectionSocket::Check(bool listening, int* bytesWaiting, int timeout, bool& timedOut, bool ahead,
                                         Acceptance* accepting)
{
    const Clock::time_point start = Clock::now();
    if (m_debugLevel > 11) {
        m_debug.DebugLvl("CheckDataWaiting", 12, "%s",
                         CJyString::Format("TimeOut: {1}, isListening:{2}", CJyString(timeout),
                                           CJyString(listening ? 1 : 0))
                             .c_str());
    }
    timedOut = false;
    if (bytesWaiting == nullptr) {
        Record(m_lastEvMsg, KWS_SC_MISSARGUMENT, "sss", "", m_peerName.c_str(), "bytesWaiting");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "bytesWaiting is NULL");
    }

    KwnSchedule(KwnSchedulePoint::BeforeReaderRole);
    // -1 waits without limit; 0 and every other negative value poll. Everything from here on is
    // made within the role, which keeps the connection from being deleted under it.
    ReaderRole role(*this, timeout == -1 ? -1 : (timeout > 0 ? int64_t{timeout} * 1000 : 0), start);
    // Another reader had the connection for the whole time-out: nothing came for this caller,
    // unless that reader left the connection out of step meanwhile.
    if (!role.Take()) {
        *bytesWaiting = 0;
        if (m_outOfStep && !listening)
            return OutOfStep(StepLostText());
        return WaitTimedOut(bytesWaiting, timedOut);
    }
    // The sockets of this moment: none changes while this call holds the role but by a
    // disconnect, which this call meets when it comes back from a wait.
    const char* peer = m_peerName.c_str();
    const KWSOCKET primary = m_socket.GetDescriptor();
    const KWSOCKET v6 = m_socketV6.GetDescriptor();
    if (primary == -1 && v6 == -1) {
        Record(m_lastEvMsg, KWS_SC_MISSARGUMENT, "sss", "", peer, "IPV4 socket");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "No good socket to receive data on");
    }
    if (v6 != -1 && !listening) {
        Record(m_lastEvMsg, KWS_SC_MISSARGUMENT, "sss", "", peer, "IPV6 socket");
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "Bad state: IPv6 socket is valid but state is not 'listening'");
    }
    *bytesWaiting = 0;
    CJyError error = listening ? CheckListeners(primary, v6, role, bytesWaiting, timedOut)
                               : CheckConnectedSocket(role, bytesWaiting, timedOut, ahead);
    if (error.IsError())
        return error;
    if (accepting != nullptr) {
        // Interrupted past counting: no connection was found waiting within the time.
        if (*bytesWaiting == 0)
            return WaitTimedOut(bytesWaiting, timedOut);
        return AcceptReady(role, *accepting);
    }
    if (m_debugLevel > 10) {
        m_debug.DebugLvl("CheckDataWaiting", 11, "%s",
                         CJyString::Format("CheckDataWaiting succeeded. BytesWaiting: {1}, TimedOut: {2}",
                                           CJyString(*bytesWaiting), CJyString(timedOut ? "Yes" : "No"))
                             .c_str());
    }
    return CJyError();
}

CJyError CSessionConnectionSocket::AcceptReady(ReaderRole& role, Acceptance& accepting)
{
    const CJySocket ready = m_readySocket;
    CJyError error;
    role.Outside([&] {
        accepting.made = accepting.make();
        if (accepting.made == nullptr) {
            error = FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %lu bytes", accepting.size);
            return;
        }
        // A disconnect meanwhile shuts the listener down, which ends an accept that waits; it
        // closes the listener only once this reader is back.
        error = ready.Accept(accepting.made->m_socket);
    });
    return error;
}

CJyError CSessionConnectionSocket::WaitTimedOut(int* bytesWaiting, bool& timedOut)
{
    if (m_debugLevel > 11)
        m_debug.DebugLvl("CheckDataWaiting", 12, "%s", "Timedout selecting for data");
    *bytesWaiting = 0;
    timedOut = true;
    Record(m_lastEvMsg, KWS_SC_TIMEOUT, "ss", "", m_peerName.c_str());
    return FXErrorUtil::ErrorWin32(FXLOC, 258, "Timed out");
}

CJyError CSessionConnectionSocket::CheckConnectedSocket(ReaderRole& role, int* bytesWaiting, bool& timedOut,
                                                        bool ahead)
{
    if (m_outOfStep)
        return OutOfStep(StepLostText());
    const KWSOCKET primary = role.Descriptor();
    // Bytes read ahead are waiting already: no wait. Less than a header: what the socket holds
    // counts too, so that a peek waiting for a whole header sees it grow (taken into the buffer
    // with the grant, else only looked at). A failure here is the next receive's to meet.
    if (InboxCount() > 0) {
        if (InboxCount() >= kHeaderBytes || MayTakeAhead(ahead)) {
            if (InboxCount() < kHeaderBytes)
                (void)LookAtSocket(primary, true);
            return ReportInbox(bytesWaiting);
        }
        const ssize_t looked = PeekAtSocket(primary);
        (void)ReportInbox(bytesWaiting);
        if (looked > 0)
            *bytesWaiting = InboxCount() + looked < kPeekSize ? InboxCount() + static_cast<int>(looked) : kPeekSize;
        return CJyError();
    }
    int ready = 0;
    for (int interruptions = 0;;) {
        int savedErrno = 0;
        const int rc = role.WaitOn(primary, JY_POLL_READ | JY_POLL_EXCEPT, &ready, &savedErrno);
        if (rc == ReaderRole::kSocketChanged)
            return SocketChangedWhileWaiting();
        if (rc == 0)
            return WaitTimedOut(bytesWaiting, timedOut);
        if (rc == 1)
            break;
        if (savedErrno == EINTR) {
            // After this many interruptions nothing counts as ready: no data is waiting.
            if (++interruptions >= kMaxInterruptions)
                return CJyError();
            continue;
        }
        CJyError failed = FXErrorUtil::ErrorErrNo(FXLOC, savedErrno, "Error in select. Returned: %d", rc);
        if (m_debugLevel > 11)
            m_debug.DebugLvl("CheckDataWaiting", 12, "%s", "Error in select");
        Record(m_lastEvMsg, KWS_SC_SSELECT, "ssis", "", m_peerName.c_str(), static_cast<int>(failed.GetCode()),
               failed.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE).c_str());
        return failed;
    }
    if ((ready & JY_POLL_EXCEPT) != 0) {
        Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", m_peerName.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Exception on IPv4 socket %s",
                                       CJySocketDescriptor::AsString(primary).c_str());
    }
    // A driver may have taken the socket on while this check waited.
    const bool takeAhead = MayTakeAhead(ahead);
    const ssize_t looked = LookAtSocket(primary, takeAhead);
    if (looked > 0) {
        *bytesWaiting = takeAhead ? WaitingInInbox() : static_cast<int>(looked);
        m_readySocket = m_socket;
        return CJyError();
    }
    if (looked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Readiness the look did not confirm: nothing is waiting yet, and the receive that
        // follows waits for it within its own time-out.
        return CJyError();
    }
    return LostWhileLooking(looked, errno);
}

CJyError CSessionConnectionSocket::CheckListeners(KWSOCKET primary, KWSOCKET v6, ReaderRole& role,
                                                  int* bytesWaiting, bool& timedOut)
{
    const char* peer = m_peerName.c_str();
    bool readable4 = false;
    bool readable6 = false;
    for (int interruptions = 0;;) {
        int rc = 0;
        int savedErrno = 0;
        bool exception4 = false;
        bool exception6 = false;
        if (primary == -1 || v6 == -1) {
            // One listener: any descriptor number can be waited for.
            int ready = 0;
            const KWSOCKET listener = primary != -1 ? primary : v6;
            rc = role.WaitOn(listener, JY_POLL_READ | JY_POLL_EXCEPT, &ready, &savedErrno);
            const bool exception = rc == 1 && (ready & JY_POLL_EXCEPT) != 0;
            const bool readable = rc == 1 && (ready & JY_POLL_READ) != 0;
            (primary != -1 ? exception4 : exception6) = exception;
            (primary != -1 ? readable4 : readable6) = readable;
        } else {
            // Both families: one wait on the two listeners, the call-back descriptor beside them
            // in the read set alone.
            JyFdset readSet;
            JyFdset exceptSet;
            CJyError setFailed;
            rc = role.WaitOutside(
                [&](int ms, KWSOCKET wake) {
                    readSet.zero();
                    exceptSet.zero();
                    for (const auto& listener :
                         {std::make_pair(primary, "IPv4"), std::make_pair(v6, "IPv6")}) {
                        setFailed = AddToSets(readSet, exceptSet, listener.first, listener.second);
                        if (setFailed.IsError())
                            return -3;
                    }
                    if (wake != -1) {
                        setFailed = readSet.set(wake);
                        if (setFailed.IsError()) {
                            setFailed.Push(FXLOC, "Error setting the call-back descriptor in the fdset");
                            return -3;
                        }
                    }
                    KWSOCKET highest = primary > v6 ? primary : v6;
                    highest = wake > highest ? wake : highest;
                    timeval limit = {ms / 1000, (ms % 1000) * 1000};
                    const int selected = select(highest + 1, readSet.get_fdsetp(), nullptr, exceptSet.get_fdsetp(),
                                                ms < 0 ? nullptr : &limit);
                    if (selected > 0 && wake != -1 && readSet.is_set(wake))
                        return 2;
                    // select() counts the ready descriptors: two listeners ready is one "ready".
                    return selected > 0 ? 1 : selected;
                },
                &savedErrno);
            if (rc == -3) {
                Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", peer);
                return setFailed;
            }
            exception4 = rc > 0 && exceptSet.is_set(primary);
            exception6 = rc > 0 && exceptSet.is_set(v6);
            readable4 = rc > 0 && readSet.is_set(primary);
            readable6 = rc > 0 && readSet.is_set(v6);
        }
        if (rc == ReaderRole::kSocketChanged)
            return SocketChangedWhileWaiting();
        if (rc == 0)
            return WaitTimedOut(bytesWaiting, timedOut);
        if (rc < 0) {
            if (savedErrno == EINTR) {
                if (++interruptions >= kMaxInterruptions)
                    return CJyError();
                continue;
            }
            CJyError failed = FXErrorUtil::ErrorErrNo(FXLOC, savedErrno, "Error in select. Returned: %d", rc);
            if (m_debugLevel > 11)
                m_debug.DebugLvl("CheckDataWaiting", 12, "%s", "Error in select");
            Record(m_lastEvMsg, KWS_SC_SSELECT, "ssis", "", peer, static_cast<int>(failed.GetCode()),
                   failed.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE).c_str());
            return failed;
        }
        if (exception4 || exception6) {
            Record(m_lastEvMsg, KWS_SC_LOSTCONNECTION, "ss", "", peer);
            return FXErrorUtil::ErrorWin32(FXLOC, 774, exception4 ? "Exception on IPv4 socket %s"
                                                                  : "Exception on IPv6 socket %s",
                                           CJySocketDescriptor::AsString(exception4 ? primary : v6).c_str());
        }
        break;
    }
    if (readable4) {
        *bytesWaiting = 1;
        m_readySocket = m_socket;
    } else if (readable6) {
        *bytesWaiting = 1;
        m_readySocket = m_socketV6;
    }
    return CJyError();
}

bool CSessionConnectionSocket::IsConnected(bool listening)
{
    CallInside inside(*this);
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

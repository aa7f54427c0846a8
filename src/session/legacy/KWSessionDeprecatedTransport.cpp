// The legacy session's byte level: a send behind a liveness check, exact reads from the socket or
// an attached staging buffer, and the wait for data, a pending connection or a lost connection.
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/KwMonitor.h"
#include "base/KwUtil.h"
#include "foundation/FXErrorUtil.h"
#include "net/JyFdset.h"
#include "net/JyPollOne.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"
#include "session/legacy/CMsgStagingBuf.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Checks a connection before each send and sends through a replaceable function, reads exact byte
// counts from an attached staging buffer, a message read ahead, or the socket, and waits on the
// session's one or two sockets. checkDataWaiting peeks the socket and leaves the peeked count and
// header start in m_peekedWaiting and m_peekedHead. prefetchMessage uses them once to read a whole
// small message ahead, and receiveBytes serves that message through takePrefetched before it
// touches the socket. Failures of sends, of receiveBytes and of the waits mark the session lost
// and record the error. sendFn and pollOneFn are file-wide, so every session in the process uses
// them, and only the test hooks swap them.
constexpr int kPasses = 10000;
// checkDataWaiting peeks at most this many bytes, so a waiting count it reports, and any message
// prefetchMessage reads ahead, never exceeds 8192 bytes.
constexpr int kPeekLimit = 8192;
// State bits in which checkDataWaiting accepts a call; a state of 0 is accepted as well.
constexpr uint32_t kCheckDataStates = 0x8D4;

// Sends with MSG_NOSIGNAL, so a peer that has gone yields an error instead of SIGPIPE; only the
// error comes back, and the count sent is dropped.
CJyError SocketSend(const CJySocket& socket, const void* data, int length)
{
    int sent = 0;
    return socket.Send(data, length, MSG_NOSIGNAL, &sent);
}

// sendBytes, sendParts, checkBeforeSend and WaitOnSessionSockets call through these, and sendParts
// compares sendFn with SocketSend to tell a test's send from the real one.
KWSessionDeprecatedTestAccess::SendFn sendFn = &SocketSend;
KWSessionDeprecatedTestAccess::PollOneFn pollOneFn = &JyPollOne;

}  // namespace

// Installs a test send and returns the one it replaces, so the caller can put it back; nullptr
// restores SocketSend.
KWSessionDeprecatedTestAccess::SendFn KWSessionDeprecatedTestAccess::setSendForTest(SendFn send)
{
    SendFn previous = sendFn;
    sendFn = send != nullptr ? send : &SocketSend;
    return previous;
}

// Installs a test poll and returns the previous one; nullptr restores JyPollOne.
KWSessionDeprecatedTestAccess::PollOneFn KWSessionDeprecatedTestAccess::setPollOneForTest(PollOneFn poll)
{
    PollOneFn previous = pollOneFn;
    pollOneFn = poll != nullptr ? poll : &JyPollOne;
    return previous;
}

// Waits up to ms (negative: without limit) for the wanted events and reports them per socket in
// readyMain and readyV6. It returns the wait's result, which callers treat as failure below 0 and
// as nothing ready at 0. With one descriptor at -1 it polls the other alone. With both, it runs
// one select over the two and returns 1 instead of the ready count. setFailed reports a descriptor
// that could not be put into a set, with 0 returned.
int kwslegacy::WaitOnSessionSockets(int fd, int fd6, int wanted, int64_t ms, int* readyMain, int* readyV6,
                                    bool* setFailed)
{
    *readyMain = 0;
    *readyV6 = 0;
    *setFailed = false;
    if (fd == -1 || fd6 == -1) {
        int found = 0;
        // The events found land in the out value of whichever socket was polled.
        const int rc = pollOneFn(fd != -1 ? fd : fd6, wanted, ms, &found);
        (fd != -1 ? *readyMain : *readyV6) = found;
        return rc;
    }
    // Both listeners: one wait on the two.
    JyFdset readSet;
    JyFdset exceptSet;
    for (const int listener : {fd, fd6}) {
        if (((wanted & JY_POLL_READ) != 0 && readSet.set(listener).IsError()) ||
            ((wanted & JY_POLL_EXCEPT) != 0 && exceptSet.set(listener).IsError())) {
            *setFailed = true;
            return 0;
        }
    }
    // Splits ms into seconds and microseconds: 2500 ms gives 2 s and 500000 µs. A negative ms
    // passes no timeval, so select waits until a socket is ready.
    struct timeval wait = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    // select takes the highest descriptor plus one; no write set is watched.
    const int rc = select((fd > fd6 ? fd : fd6) + 1, readSet.get_fdsetp(), nullptr, exceptSet.get_fdsetp(),
                          ms < 0 ? nullptr : &wait);
    if (rc <= 0)
        return rc;
    *readyMain = (readSet.is_set(fd) > 0 ? JY_POLL_READ : 0) | (exceptSet.is_set(fd) > 0 ? JY_POLL_EXCEPT : 0);
    *readyV6 = (readSet.is_set(fd6) > 0 ? JY_POLL_READ : 0) | (exceptSet.is_set(fd6) > 0 ? JY_POLL_EXCEPT : 0);
    return 1;
}

// Frees the bytes only when this object owns them; borrowed bytes are left to their owner.
CMsgStagingBytes::~CMsgStagingBytes()
{
    if (owned)
        free(data);
}

// Only ever grows: a size within capacity changes nothing. On a failed realloc, the old block and
// capacity stay as they were and false is returned.
bool CMsgStagingBytes::grow(uint32_t size)
{
    if (size <= capacity)
        return true;
    void* bigger = realloc(data, size);
    if (bigger == nullptr)
        return false;
    data = static_cast<unsigned char*>(bigger);
    capacity = size;
    return true;
}

// Returns the buffer to waiting for a fresh header. The valid length, read offset and available
// count go to zero and the header stage restarts, while the allocated bytes are kept for reuse.
void CMsgStagingBuf::reset()
{
    oBuffer.validLength = 0;
    tHeader = kwsHostProtocolHeader();
    ulExpectedLen = 0;
    eStage = STAGE_HEADER;
    iStageReceived = 0;
    iStageWanted = 24;
    iReadOffset = 0;
    iAvailable = 0;
}

// Returns 1 when the send succeeded and 0 otherwise. A connection found broken before sending
// fails without a try; a failed send goes to sendFailed, which closes the socket.
int KWSessionDeprecated::sendBytes(CJySocket socket, const unsigned char* data, uint32_t length)
{
    if (!checkBeforeSend(socket))
        return 0;
    CJyError sent = sendFn(socket, data, static_cast<int>(length));
    if (!sent.IsError())
        return 1;
    return sendFailed(socket, sent);
}

// Sends count buffers as one message; returns 1 on success and 0 on the first failure.
int KWSessionDeprecated::sendParts(CJySocket socket, const iovec* parts, int count)
{
    // A replaced send (a test's) still sees each part as a send of its own.
    if (sendFn != &SocketSend) {
        // Each part goes through sendBytes with its own liveness check, and the first failing part
        // stops the rest.
        for (int i = 0; i < count; ++i) {
            if (!sendBytes(socket, static_cast<const unsigned char*>(parts[i].iov_base),
                           static_cast<uint32_t>(parts[i].iov_len)))
                return 0;
        }
        return 1;
    }
    if (!checkBeforeSend(socket))
        return 0;
    int sent = 0;
    int timedOut = 0;
    // No time-out, as the send of one block: the parts leave in one write where they fit.
    CJyError error = socket.SendPartsWithTimeOut(parts, count, 0, &timedOut, MSG_NOSIGNAL, &sent);
    if (!error.IsError())
        return 1;
    return sendFailed(socket, error);
}

// Before a send, polls the socket without waiting for an exception or readable state. An exception
// or a poll failure marks the connection lost. A readable socket is peeked for one byte, so a read
// error shows the connection as gone before any bytes are written. Returns 1 to go ahead and 0
// when the connection is broken.
int KWSessionDeprecated::checkBeforeSend(CJySocket socket)
{
    const int fd = socket.GetDescriptor();
    // Shared end for the broken cases: records the error number and its text, sets the send error
    // and logs. No lock is held when it runs.
    auto broken = [&](const char* format, int error) {
        setState(KWS_STATE_LostConnection);
        ulLastSocketErrnoMember = static_cast<uint32_t>(error);
        sLastSocketErrorTextMember = lookupText(error, socketErrorMessages);
        setLastError(KWS_SC_SSEND, 0, "ssis", "", sRemoteHostnameMember, static_cast<uint32_t>(error),
                     sLastSocketErrorTextMember);
        processDebug(pEventMember, format, DescriptorText(socket).c_str(), error);
        return 0;
    };
    // Only an interrupted poll (EINTR) starts another pass; every other outcome ends in the first
    // pass. After kPasses interrupted polls, the send is let through.
    for (int pass = 0; pass < kPasses; ++pass) {
        if (fd < 0)
            return broken("** KWSession::sendBytes(...) iSocketMember=%s BROKEN SOCKET0 errno=%d.\n", errno);
        // When the lock is not held, the socket is still polled but the peek below is skipped.
        const bool locked = pIoLockMember != nullptr && pIoLockMember->enter(false);
        int found = 0;
        const int rc = pollOneFn(fd, JY_POLL_READ | JY_POLL_EXCEPT, 0, &found);
        if (rc == -1) {
            const int error = errno;
            if (locked)
                pIoLockMember->leave();
            if (error == EINTR)
                continue;
            return broken("** KWSession::sendBytes(...) iSocketMember=%s BROKEN SOCKET1 errno=%d.\n", error);
        }
        if ((found & JY_POLL_EXCEPT) != 0) {
            const int error = errno;
            if (locked)
                pIoLockMember->leave();
            return broken("** KWSession::sendBytes(...) iSocketMember=%s SOCKET EXCEPTION errno=%d.\n", error);
        }
        // MSG_PEEK leaves the byte in the socket for the next receive.
        if (locked && (found & JY_POLL_READ) != 0) {
            unsigned char byte = 0;
            int received = 0;
            CJyError peeked = socket.Recv(&byte, 1, MSG_PEEK, &received);
            if (peeked.IsError()) {
                pIoLockMember->leave();
                const std::string text = peeked.AsString();
                const int error = FXErrorUtil::GetWin32(peeked);
                setState(KWS_STATE_LostConnection);
                ulLastSocketErrnoMember = static_cast<uint32_t>(error);
                setLastError(KWS_SC_SSEND, 0, "ssis", "", sRemoteHostnameMember, static_cast<uint32_t>(error),
                             text.c_str());
                processDebug(pEventMember, "** KWSession::sendBytes(...) iSocketMember=%s SOCKET READ SET error=%s\n",
                             DescriptorText(socket).c_str(), text.c_str());
                return 0;
            }
        }
        if (locked)
            pIoLockMember->leave();
        break;
    }
    return 1;
}

// Turns a failed send into a lost connection: logs, sets the state and error, closes the socket,
// then records the abort status from ulLastErrorMember after setLastError has run. Returns 0 so
// callers can return it directly.
int KWSessionDeprecated::sendFailed(CJySocket socket, const CJyError& sent)
{
    const std::string text = sent.AsString();
    processDebug(pEventMember, "** KWSession::sendBytes(...) iSocketMember=%s send failed, err=%s.\n",
                 DescriptorText(socket).c_str(), text.c_str());
    setState(KWS_STATE_LostConnection);
    const int error = FXErrorUtil::GetWin32(sent);
    ulLastSocketErrnoMember = static_cast<uint32_t>(error);
    setLastError(KWS_SC_SSEND, 0, "ssis", "", sRemoteHostnameMember, static_cast<uint32_t>(error), text.c_str());
    closeSocket();
    setAbortStatus(ulLastErrorMember);
    return 0;
}

// Reads exactly length bytes and returns length, or -1. With a staging buffer attached, bytes come
// only from it and the socket is not touched. Otherwise, bytes read ahead by prefetchMessage come
// first and a socket receive with the caller's flags supplies the rest. A failed receive marks the
// connection lost and closes the socket.
int KWSessionDeprecated::receiveBytes(CJySocket socket, unsigned char* buffer, uint32_t length, int flags)
{
    KwCriticalSection* lock = pIoLockMember;
    if (lock != nullptr)
        lock->enter(true);
    // Leaves the lock on every return below, the early ones included.
    struct Leave {
        KwCriticalSection* lock;
        ~Leave()
        {
            if (lock != nullptr)
                lock->leave();
        }
    } leave{lock};

    if (m_pRcvStagingBuf != nullptr) {
        CMsgStagingBuf& staging = *m_pRcvStagingBuf;
        // Asking for more than the buffer holds fails with -1 and an assertion and consumes
        // nothing. Example: with iAvailable 30, iReadOffset 0 and length 24, the copy takes bytes
        // 0 to 23 and leaves iAvailable 6 and iReadOffset 24.
        if (staging.iAvailable < 0 || static_cast<uint32_t>(staging.iAvailable) < length) {
            kwassert("m_pRcvStagingBuf->iAvailable >= (int)ulLengthArg", __FILE__, __FUNCTION__, __LINE__);
            processDebug(pEventMember, "Available buffer [%d] is less than requested [%u]", staging.iAvailable,
                         static_cast<unsigned>(length));
            return -1;
        }
        if (length != 0)
            memcpy(buffer, staging.oBuffer.data + staging.iReadOffset, length);
        staging.iAvailable -= static_cast<int>(length);
        staging.iReadOffset += static_cast<int>(length);
        return static_cast<int>(length);
    }

    // The bytes of this message read ahead in one piece come first.
    const uint32_t early = takePrefetched(socket, buffer, length, (flags & MSG_PEEK) != 0);
    // Every byte came from the read-ahead, so the socket is not read.
    if (early == length)
        return static_cast<int>(length);
    int received = 0;
    // A successful Recv counts as the full remainder; received is not checked.
    CJyError error = socket.Recv(buffer + early, static_cast<int>(length - early), flags, &received);
    if (!error.IsError())
        return static_cast<int>(length);
    const std::string text = error.AsString();
    processDebug(pEventMember, "** KWSession::receiveBytes(...) iSocketMember=%s recv failed, err=%s.\n",
                 DescriptorText(socket).c_str(), text.c_str());
    setState(KWS_STATE_LostConnection);
    setLastError(KWS_SC_SRECV, 0, "sss", "", sRemoteHostnameMember, text.c_str());
    closeSocket();
    setAbortStatus(ulLastErrorMember);
    return -1;
}

// Reads one whole message ahead when the last checkDataWaiting peek showed all of it waiting.
// m_peekedWaiting is cleared first, so each peek is used once and a second call does nothing until
// a new peek. Nothing is read when a staging buffer is attached, when bytes are still read ahead,
// or when the peeked header does not decode.
void KWSessionDeprecated::prefetchMessage()
{
    const uint32_t waiting = m_peekedWaiting;
    m_peekedWaiting = 0;
    if (waiting < kHeaderBytes || m_pRcvStagingBuf != nullptr || prefetchedBytes() != 0)
        return;
    kwsHostProtocolHeader header{};
    if (!decodeHeader(reinterpret_cast<char*>(m_peekedHead), header))
        return;
    // Example: netLen 100 with the padded flag and a padding size of 16 gives kHeaderBytes + 116
    // bytes; if the peek saw fewer, nothing is read. The sum is 64-bit, so a large netLen cannot
    // wrap past the check.
    const uint64_t padding = (header.flags & KWS_HDR_PADDED) != 0 ? ulSmallMsgPaddingSizeMember : 0;
    const uint64_t total = static_cast<uint64_t>(kHeaderBytes) + header.netLen + padding;
    // Only a message all of which has arrived: a read of it then cannot wait, and nothing of the
    // next message is taken off the socket.
    if (total > waiting)
        return;
    // The descriptor is stored so that a read on another socket drops these bytes instead of
    // taking them.
    m_prefetch.resize(static_cast<size_t>(total));
    m_prefetchOffset = 0;
    m_prefetchFd = iSocketMember.GetDescriptor();
    int received = 0;
    (void)iSocketMember.Recv(m_prefetch.data(), static_cast<int>(total), MSG_DONTWAIT, &received);
    // A failed read keeps what it got: the message's reads take those bytes, then meet the
    // socket's failure themselves.
    m_prefetch.resize(static_cast<size_t>(received > 0 ? received : 0));
    // When nothing was received, no read-ahead is kept and the descriptor is reset.
    if (m_prefetch.empty())
        dropPrefetched();
}

// Copies up to length read-ahead bytes into buffer and returns how many; a peek leaves them in
// place. Bytes read from another descriptor are dropped and 0 is returned. Example: with 40 bytes
// ahead, a length of 24 copies 24 and leaves 16; a second length of 24 gets those 16 and empties
// the read-ahead.
uint32_t KWSessionDeprecated::takePrefetched(const CJySocket& socket, unsigned char* buffer, uint32_t length,
                                             bool peek)
{
    if (prefetchedBytes() == 0)
        return 0;
    if (socket.GetDescriptor() != m_prefetchFd) {
        dropPrefetched();
        return 0;
    }
    const uint32_t count = length < prefetchedBytes() ? length : prefetchedBytes();
    if (count != 0)
        memcpy(buffer, m_prefetch.data() + m_prefetchOffset, count);
    if (!peek)
        m_prefetchOffset += count;
    if (prefetchedBytes() == 0)
        dropPrefetched();
    return count;
}

// Empties the read-ahead; an m_prefetchFd of -1 marks that no socket owns it.
void KWSessionDeprecated::dropPrefetched()
{
    m_prefetch.clear();
    m_prefetchOffset = 0;
    m_prefetchFd = -1;
}

// Records the abort status with code as its error number.
void KWSessionDeprecated::setAbortStatus(uint32_t code)
{
    kwsStatus status{};
    status.errtype = static_cast<kwsStatusErrorType>(2);
    status.errnum = code;
    status.close = static_cast<kwsStatusCloseType>(2);
    setLastStatus(&status);
}

// Marks the connection lost, closes the socket and records KWS_SC_LOSTCONNECTION as both status
// and error. Returns 0 for callers to pass on.
int KWSessionDeprecated::lostConnection()
{
    setState(KWS_STATE_LostConnection);
    closeSocket();
    setAbortStatus(KWS_SC_LOSTCONNECTION);
    setLastError(KWS_SC_LOSTCONNECTION, 0, "ss", "", sRemoteHostnameMember);
    return 0;
}

// Reports in bytesWaiting what can be read now and, through ready, from which socket. Returns 1 on
// success, including a wait with nothing ready and 0 waiting, and 0 on a missing argument, a wrong
// state or a lost connection. A timeout of -1 waits without limit, 0 only checks, and a positive
// value counts down across interrupted waits. While listening, a count of 1 means a connection is
// pending; otherwise the main socket is peeked and the count is the bytes seen.
int KWSessionDeprecated::checkDataWaiting(uint32_t* bytesWaiting, CJySocket* ready, int timeout)
{
    KWSession_DEBUG("checkDataWaiting(timeout=%d)\n", timeout);
    if (bytesWaiting == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "ulpBytesWaitingArg");
        return 0;
    }
    const int fd = iSocketMember.GetDescriptor();
    const int fd6 = iSocketV6Member.GetDescriptor();
    if ((ulStateMember != 0 && (ulStateMember & kCheckDataStates) == 0) || (fd == -1 && fd6 == -1)) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember, lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    const bool listening = ulStateMember == KWS_STATE_LISTENING;
    // Cleared up front, so a call that does not peek leaves nothing for prefetchMessage.
    m_peekedWaiting = 0;
    // A message read ahead is waiting already.
    if (!listening && fd != -1 && fd == m_prefetchFd && prefetchedBytes() != 0) {
        *bytesWaiting = prefetchedBytes();
        if (ready != nullptr)
            *ready = iSocketMember;
        return 1;
    }
    const int64_t start = KwnNow();
    bool assumeReady = false;
    // The IPv6 listener is waited for only while listening.
    const int v6 = listening ? fd6 : -1;
    int readyMain = 0;
    int readyV6 = 0;
    for (int pass = 0;; ++pass) {
        // After kPasses interrupted waits, the sockets are treated as ready and the checks below
        // take the read paths.
        if (pass == kPasses) {
            assumeReady = true;
            break;
        }
        int64_t ms = 0;
        if (timeout == -1) {
            ms = -1;
        } else if (timeout > 0) {
            // The time left is scaled by 1000 for the wait. Example: timeout 5 with KwnNow
            // advanced by 2 since start gives 3000 ms; once the time is used up, the wait only
            // checks.
            const int64_t left = static_cast<int64_t>(timeout) - (KwnNow() - start);
            ms = left > 0 ? left * 1000 : 0;
        }
        bool setFailed = false;
        const int rc =
            WaitOnSessionSockets(fd, v6, JY_POLL_READ | JY_POLL_EXCEPT, ms, &readyMain, &readyV6, &setFailed);
        if (setFailed) {
            closeSocket(iSocketMember);
            setState(KWS_STATE_LostConnection);
            return 0;
        }
        // A wait that ends with nothing ready succeeds with nothing waiting.
        if (rc == 0) {
            *bytesWaiting = 0;
            return 1;
        }
        if (rc > 0)
            break;
        if (errno == EINTR)
            continue;
        if (fd != -1)
            processDebug(pEventMember, "** KWSession::checkDataWaiting(...): LOST CONNECTION : iSocketMember=%s\n",
                         DescriptorText(iSocketMember).c_str());
        else if (fd6 != -1)
            processDebug(pEventMember,
                         "** KWSession::checkDataWaiting(...): LOST CONNECTION : iSocketV6Member=%s ulStateMember=%d "
                         "rc=%d ipv6Listener=%d inFds=%d\n",
                         DescriptorText(iSocketV6Member).c_str(), static_cast<int>(ulStateMember), rc,
                         listening ? 1 : 0, v6 != -1 ? 1 : 0);
        else
            processDebug(pEventMember,
                         "** KWSession::checkDataWaiting(...): LOST CONNECTION : No Sockets ulStateMember=%d rc=%d\n",
                         static_cast<int>(ulStateMember), rc);
        return lostConnection();
    }

    const bool mainReady = fd != -1 && (assumeReady || (readyMain & JY_POLL_READ) != 0);
    // An exception on either watched socket ends the connection before any read.
    if (fd != -1 && !assumeReady && (readyMain & JY_POLL_EXCEPT) != 0) {
        processDebug(pEventMember, "** KWSession::checkDataWaiting(...): LOST CONNECTION2 : iSocketMember=%s\n",
                     DescriptorText(iSocketMember).c_str());
        return lostConnection();
    }
    if (v6 != -1 && !assumeReady && (readyV6 & JY_POLL_EXCEPT) != 0) {
        processDebug(pEventMember, "** KWSession::checkDataWaiting(...): LOST CONNECTION2 ipv6 : iSocketV6Member=%s\n",
                     DescriptorText(iSocketV6Member).c_str());
        return lostConnection();
    }
    if (mainReady) {
        if (listening) {
            *bytesWaiting = 1;
        } else {
            // thread_local, so sessions on different threads each peek into their own 8 KB area.
            static thread_local char peek[kPeekLimit];
            ssize_t got = -1;
            int tries = 0;
            for (; tries < kPasses; ++tries) {
                // Peeking leaves the bytes queued; only EINTR repeats the call.
                got = recv(fd, peek, sizeof peek, MSG_PEEK);
                if (got != -1 || errno != EINTR)
                    break;
            }
            if (tries == kPasses) {
                processDebug(pEventMember,
                             "** KWSession::checkDataWaiting(...): LOST CONNECTION4 [Read with no data to peek]: "
                             "iSocketMember=%s\n",
                             DescriptorText(iSocketMember).c_str());
                return lostConnection();
            }
            // 0 means the peer closed the connection and -1 a receive error; both end it.
            if (got <= 0) {
                processDebug(pEventMember,
                             "** KWSession::checkDataWaiting(...): LOST CONNECTION3 [Read with no data to peek]: "
                             "iSocketMember=%s\n",
                             DescriptorText(iSocketMember).c_str());
                return lostConnection();
            }
            *bytesWaiting = static_cast<uint32_t>(got);
            // Kept for prefetchMessage, together with up to kHeaderBytes of the peeked start.
            m_peekedWaiting = static_cast<uint32_t>(got);
            memcpy(m_peekedHead, peek, got < static_cast<ssize_t>(kHeaderBytes) ? static_cast<size_t>(got) : kHeaderBytes);
        }
        if (ready != nullptr)
            *ready = iSocketMember;
        return 1;
    }
    // The IPv6 listener is checked only after the main socket. When both are ready, the main one
    // is reported and the other waits for a later call.
    if (v6 != -1 && (assumeReady || (readyV6 & JY_POLL_READ) != 0)) {
        if (ready != nullptr)
            *ready = iSocketV6Member;
        *bytesWaiting = 1;
        return 1;
    }
    *bytesWaiting = 0;
    return 1;
}

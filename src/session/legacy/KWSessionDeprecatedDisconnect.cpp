// The ends of a legacy session: the orderly disconnect and its reply, the primary abort and its
// reply, the subsystem abort inside an open session, and the check of a connection's health.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include "base/KwMonitor.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "net/JyPollOne.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// The states in which an abort still has a peer to tell: pabortConnection sends its notice only in
// these, and pabortReply acts only in these.
constexpr uint32_t kAbortStates =
    KWS_STATE_CONNECTING | KWS_STATE_CONNECTED | KWS_STATE_AUTHING | KWS_STATE_AUTHED | KWS_STATE_DATAXFER;
constexpr uint32_t kReplyStates = KWS_STATE_CONNECTED | KWS_STATE_AUTHED | KWS_STATE_DATAXFER;
// The states checkConnection accepts. CONNECTED and AUTHED are not among them, so a check in
// either is refused with KWS_SC_INVSTATE.
constexpr uint32_t kCheckStates =
    KWS_STATE_CONNECTING | KWS_STATE_AUTHING | KWS_STATE_DATAXFER | KWS_STATE_CLOSING | KWS_STATE_LISTENING;
// Bounds both loops of checkConnection: at most 10000 interrupted waits, and within one ready wait
// at most 10000 interrupted peeks.
constexpr int kPasses = 10000;

// A state is one bit: true when it is one of states.
bool InStates(uint32_t state, uint32_t states)
{
    // Any bit outside states makes it false. Example: KWS_STATE_AUTHED against kReplyStates is
    // true, KWS_STATE_CLOSING against it is false, and 0 is never in any set.
    return state != 0 && (state & ~states) == 0;
}

// A subsystem abort carries errtype 1, 2 or 4 and close 0.
bool ValidSubsystemStatus(const kwsStatus& status)
{
    const int errtype = static_cast<int>(status.errtype);
    return (errtype == 1 || errtype == 2 || errtype == 4) && static_cast<int>(status.close) == 0;
}

// The disconnect message of the typed form (Disconnect or DisconnectResp): its time only.
std::unique_ptr<NNMessageBase> TimedSessionMessage(uint32_t messageIndex, uint32_t tagId, uint32_t timeField,
                                                   uint32_t timeSlot, uint32_t timeId)
{
    std::unique_ptr<NNMessageBase> message(new NNMessageBase(NNSession::fields::kSubsystemIndex, messageIndex));
    // The only field is the current time in seconds, as time() gives it.
    message->setint64(timeField, timeSlot, static_cast<int64_t>(time(nullptr)), tagId, timeId);
    return message;
}

}  // namespace

// With typed messages on, the disconnect request and response, and an abort request carrying a
// status, go out as typed objects. Every other case, and all cases when typed messages are off,
// goes through sendMessageInt with the status, if any, as a raw body. All sends use kUncounted.
int KWSessionDeprecated::sendEnding(uint32_t type, uint32_t subsystem, const kwsStatus* status)
{
    if (bTypedMessagesMember != 0 && type == KWS_PM_DISCONNECT_REQ) {
        namespace D = NNSession::fields::Disconnect;
        std::unique_ptr<NNMessageBase> message =
            TimedSessionMessage(D::kMessageIndex, D::kTagId, D::time_field, D::time_slot, D::time_id);
        return sendObject(*message, kUncounted, true);
    }
    if (bTypedMessagesMember != 0 && type == KWS_PM_DISCONNECT_RSP) {
        namespace R = NNSession::fields::DisconnectResp;
        std::unique_ptr<NNMessageBase> message =
            TimedSessionMessage(R::kMessageIndex, R::kTagId, R::time_field, R::time_slot, R::time_id);
        return sendObject(*message, kUncounted, true);
    }
    // A null status drops to the raw path below, even with typed messages on.
    if (bTypedMessagesMember != 0 && type == KWS_PM_PABORT_REQ && status != nullptr) {
        namespace P = NNSession::fields::PAbortRequest;
        namespace S = NNSession::fields::Status;
        NNMessageBase message(NNSession::fields::kSubsystemIndex, P::kMessageIndex);
        NNMessageBase*& carried = message.getObjectAccessor(true, true, P::status_field, P::status_slot, P::kTagId,
                                                            P::status_id, NNSession::fields::kSubsystemIndex,
                                                            S::kMessageIndex);
        // Without the nested status object the abort still goes out, carrying no status values.
        if (carried != nullptr) {
            carried->setint64(S::errtype_field, S::errtype_slot, static_cast<int64_t>(status->errtype), S::kTagId,
                              S::errtype_id);
            carried->setint64(S::errnum_field, S::errnum_slot, static_cast<int64_t>(status->errnum), S::kTagId,
                              S::errnum_id);
            carried->setint64(S::close_field, S::close_slot, static_cast<int64_t>(status->close), S::kTagId,
                              S::close_id);
        }
        return sendObject(message, kUncounted, true);
    }
    // No status means no body at all.
    if (status == nullptr)
        return sendMessageInt(type, subsystem, kUncounted, nullptr);
    // The body points at a local copy, so the caller's const status is not handed over. Both sizes
    // equal the whole struct, which is sent as it lies in memory.
    kwsStatus copy = *status;
    kwsDatabuf body{};
    body.ulBufferSize = sizeof copy;
    body.ulDataLength = sizeof copy;
    body.pData = &copy;
    return sendMessageInt(type, subsystem, kUncounted, &body);
}

// Holds the state lock for the whole exchange. Returns 1 only when the peer's disconnect response
// arrived. Every other outcome closes the socket and returns 0, except the first case, which
// returns closeSocket's result.
int KWSessionDeprecated::disconnect()
{
    KWSession_DEBUG("disconnect(), iSocketMember=%s\n",
                    CJySocketDescriptor::AsString(iSocketMember.GetDescriptor()).c_str());
    KwCriticalSectionLock hold(pStateLockMember);
    // Without the DATAXFER bit, or while listening, no farewell is sent: the socket is simply
    // closed.
    if ((ulStateMember & KWS_STATE_DATAXFER) == 0 || ulStateMember == KWS_STATE_LISTENING)
        return closeSocket();

    // Kept so that a refused send, other than a broken or interrupted one, puts the state back as
    // it was.
    const uint32_t before = ulStateMember;
    setState(KWS_STATE_CLOSING);
    if (!sendEnding(KWS_PM_DISCONNECT_REQ, kSessionSubsystem, nullptr)) {
        const uint32_t code = ulLastErrorMember;
        // A send error or an interrupt means the channel is unusable, so the peer is told by
        // abort; for any other code the state is restored. The socket is closed in both cases.
        if (code == KWS_SC_SSEND || code == KWS_SC_SINTR) {
            const kwsStatus status = AbortStatus(code);
            pabortConnection(&status);
        } else {
            setState(before);
        }
        processDebug(pEventMember,
                     "** KWSession::disconnect (void)\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "sendMessageInt KWS_PM_DISCONNECT_REQ failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(code));
        closeSocket();
        return 0;
    }

    // In and out: on failure it holds the type that came instead, which decides whether the
    // failure is logged.
    uint32_t type = KWS_PM_DISCONNECT_RSP;
    int received = 0;
    kwsDatabuf empty{};
    std::unique_ptr<NNMessageBase> answer;
    // Waits for iDisconnectTimeoutMember; the typed form is expected when typed messages are on.
    const int ok = receiveExpected(bTypedMessagesMember != 0, &type, static_cast<int>(kUncounted), &empty, nullptr,
                                   iDisconnectTimeoutMember, &received, answer);
    // Only the answer's arrival matters, not its content.
    answer.reset();
    if (ok) {
        closeSocket();
        return 1;
    }
    // Any failure, including a crossed disconnect request or a peer abort, still ends in an abort
    // notice before the close.
    const kwsStatus status = AbortStatus(ulLastErrorMember);
    pabortConnection(&status);
    // Both ends may have asked at once, or the peer aborted: nothing worth a line.
    if (type != KWS_PM_DISCONNECT_REQ && type != KWS_PM_PABORT_REQ)
        processDebug(pEventMember,
                     "** KWSession::disconnect (void)\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "receiveMessageInt KWS_PM_DISCONNECT_RSP failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
    closeSocket();
    return 0;
}

// The answering side of disconnect, allowed only in CONNECTED, AUTHED or DATAXFER. When the
// response is sent, the state moves to CLOSED and closeSocket's result is returned; a failed send
// aborts the connection and returns 0.
int KWSessionDeprecated::replyDisconnect()
{
    KWSession_DEBUG("replyDisconnect()\n");
    KwCriticalSectionLock hold(pStateLockMember);
    if (!InStates(ulStateMember, kReplyStates)) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    setState(KWS_STATE_CLOSING);
    const int sent = sendEnding(KWS_PM_DISCONNECT_RSP, kSessionSubsystem, nullptr);
    if (sent) {
        setState(KWS_STATE_CLOSED);
        return closeSocket();
    }
    const kwsStatus status = AbortStatus(ulLastErrorMember);
    pabortConnection(&status);
    processDebug(pEventMember,
                 "** KWSession::replyDisconnect (void)\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                 "sendMessageInt KWS_PM_DISCONNECT_RSP failed. Error=%lx.\n",
                 sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
    return sent;
}

// Sends the abort notice only from an abort state; from any other state it just marks ABORTED and
// closes. A null status is replaced by one built from the last error code. It takes no lock
// itself, so disconnect's calls run under the lock disconnect holds.
int KWSessionDeprecated::pabortConnection(const kwsStatus* status)
{
    KWSession_DEBUG("pabortConnection()\n");
    if (InStates(ulStateMember, kAbortStates)) {
        const kwsStatus sent = status != nullptr ? *status : AbortStatus(ulLastErrorMember);
        setState(KWS_STATE_ABORTING);
        // Recorded before the send, so getLastStatus reports it even if the notice never leaves.
        setLastStatus(&sent);
        // The peer may be gone already: the abort goes on whether the notice left or not.
        (void)sendEnding(KWS_PM_PABORT_REQ, 0, &sent);
    }
    setState(KWS_STATE_ABORTED);
    return closeSocket();
}

// Used by the side that received an abort; nothing is sent back. Returns 1 in every case. Outside
// the abort states, the state and the socket are left as they are.
int KWSessionDeprecated::pabortReply(const kwsStatus* status)
{
    KWSession_DEBUG("pabortReply()\n");
    if (!InStates(ulStateMember, kAbortStates))
        return 1;
    if (status != nullptr)
        setLastStatus(status);
    setState(KWS_STATE_ABORTED);
    closeSocket();
    return 1;
}

// Allowed only in DATAXFER, with a status and a nonzero subsystem, and only for a status that
// passes ValidSubsystemStatus. After sending, it waits for the subsystem abort response and
// returns 1 once that arrives.
int KWSessionDeprecated::sabortConnection(const kwsStatus* status, uint32_t subsystem)
{
    if (ulStateMember != KWS_STATE_DATAXFER) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    if (status == nullptr || subsystem == 0) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "tpStatusArg|ulSubsystemIdArg");
        return 0;
    }
    if (!ValidSubsystemStatus(*status)) {
        setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", sRemoteHostnameMember, "tpStatusArg->errtype,tpStatusArg->close");
        return 0;
    }
    // Recorded before sending, so the status stays on record even when the send fails.
    setLastStatus(status);
    if (!sendEnding(KWS_PM_SABORT_REQ, subsystem, status)) {
        processDebug(pEventMember,
                     "** KWSession::sabortConnection (...):\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "sendMessageInt(KWS_PM_SABORT_REQ) failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }
    uint32_t type = KWS_PM_SABORT_RSP;
    uint32_t replySubsystem = 0;
    // The response's status body lands here and is not read further; replySubsystem is not
    // compared with subsystem either.
    kwsStatus reply{};
    kwsDatabuf body{};
    body.ulBufferSize = sizeof reply;
    body.pData = &reply;
    if (!receiveMessageInt(&type, &replySubsystem, static_cast<int>(kUncounted), &body, nullptr, -1, nullptr)) {
        processDebug(pEventMember,
                     "** KWSession::sabortConnection (...):\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "receiveMessageInt(KWS_PM_SABORT_RSP) failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }
    return 1;
}

// Replies to a peer's subsystem abort, in DATAXFER and with a nonzero subsystem. A status that
// fails ValidSubsystemStatus still goes out, leaving KWS_SC_INVARGUMENT as the last error. A null
// status sends no body.
int KWSessionDeprecated::sabortReply(uint32_t subsystem, const kwsStatus* status)
{
    if (ulStateMember != KWS_STATE_DATAXFER) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    if (subsystem == 0) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "ulSubsystemIdArg");
        return 0;
    }
    if (status != nullptr) {
        // The peer waits for this reply whatever the status holds: a bad one is noted and sent.
        if (!ValidSubsystemStatus(*status))
            setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", sRemoteHostnameMember,
                         "tpStatusArg->errtype,tpStatusArg->close");
        setLastStatus(status);
    }
    if (!sendEnding(KWS_PM_SABORT_RSP, subsystem, status)) {
        processDebug(pEventMember,
                     "** KWSession::sabortReply (...):\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "sendMessageInt(KWS_PM_SABORT_RSP) failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }
    return 1;
}

// Returns 1 when the connection looks alive and 0 otherwise. A wait that times out with nothing to
// read counts as alive. When a socket is readable, the check fails if failOnData is set, passes
// for a listening or non-transferring session, and otherwise is settled by peeking one byte.
int KWSessionDeprecated::checkConnection(int seconds, bool failOnData)
{
    // When getOldBrowseValueFromReg returns nonzero, the check ends with 0 and no error recorded.
    if (getOldBrowseValueFromReg())
        return 0;
    const bool listening = ulStateMember == KWS_STATE_LISTENING;
    const int fd = iSocketMember.GetDescriptor();
    // The IPv6 socket is watched only while listening.
    const int fdV6 = listening ? iSocketV6Member.GetDescriptor() : -1;
    // Also refused when neither descriptor is open, since there is nothing to wait on.
    if (!InStates(ulStateMember, kCheckStates) || (fd == -1 && fdV6 == -1)) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    // Records errno, its text and KWS_SC_SSELECT, then yields 0 for the caller to return.
    auto failed = [this](int error) {
        ulLastSocketErrnoMember = static_cast<uint32_t>(error);
        sLastSocketErrorTextMember = lookupText(error, socketErrorMessages);
        setLastError(KWS_SC_SSELECT, 0, "ssis", "", sRemoteHostnameMember, static_cast<uint32_t>(error),
                     sLastSocketErrorTextMember);
        return 0;
    };
    // A negative time-out is refused, as the system's wait refuses it.
    if (seconds < 0)
        return failed(EINVAL);
    // One time-out for every pass: an interrupted wait goes on with what is left of it.
    using Clock = std::chrono::steady_clock;
    // Example: with seconds = 5 and an interrupt after 2 s, the next pass waits about 3000 ms.
    // Past the deadline, the wait is made with 0.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    for (int pass = 0; pass < kPasses; ++pass) {
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int readyMain = 0;
        int readyV6 = 0;
        bool setFailed = false;
        const int rc =
            WaitOnSessionSockets(fd, fdV6, JY_POLL_READ, left > 0 ? left : 0, &readyMain, &readyV6, &setFailed);
        // Returns 0 at once, without the failed path's recording.
        if (setFailed)
            return 0;
        if (rc == 0)
            return 1;
        if (rc < 0) {
            // Read at once, before any other call can change errno; EINTR starts another pass with
            // the time left.
            const int error = errno;
            if (error == EINTR)
                continue;
            return failed(error);
        }
        if (failOnData)
            return 0;
        if (listening || (ulStateMember & KWS_STATE_DATAXFER) == 0)
            return 1;
        for (int peek = 0; peek < kPasses; ++peek) {
            char byte = 0;
            // MSG_PEEK leaves the byte in the socket, so the next receive still gets it. A result
            // of 0 bytes means the peer closed, recorded as error 0.
            const ssize_t got = recv(fd, &byte, 1, MSG_PEEK);
            if (got == 1)
                return 1;
            if (got == 0)
                return failed(0);
            if (errno != EINTR)
                return failed(errno);
        }
    }
    // Reached only after kPasses interrupted waits, with no error recorded.
    return 0;
}

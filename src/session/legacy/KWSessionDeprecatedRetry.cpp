// Sending with an end-to-end acknowledgement: when the connection is lost, or the acknowledgement
// cannot be read, the session re-attaches the way its last attach went and sends again, a limited
// number of times with a pause between the attempts.
#include <string>

#include "base/KwMonitor.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// kMessageStates is treated as a set of bits: InMessageState accepts a state holding at least one
// of these three bits and no other bit, so CONNECTED|AUTHED passes while 0 fails.
constexpr uint32_t kMessageStates = KWS_STATE_CONNECTED | KWS_STATE_AUTHED | KWS_STATE_DATAXFER;
// Passed as the flags of sendMessageInt on every attempt below, in the place where the shared
// process-information send passes kUncounted.
constexpr uint32_t kAckRequested = 0x400;
// After five messages in a row that are not the acknowledgement, the wait ends with ACK_FAILED,
// which returns 0 without reconnecting.
constexpr int kMostDiscarded = 5;
// The pause between attempts is slept in slices of this length, so the service-stopping flag is
// read once per slice. With iRetryIntervalMsMember 2500 the loop runs at waited 0, 1000 and 2000,
// which is three slices and 3000 ms, so the pause rounds up to whole slices.
constexpr int kPauseSliceMs = 1000;

bool InMessageState(uint32_t state)
{
    // The first test needs some allowed bit and the second forbids every other bit; a state of 0
    // fails the first.
    return (state & kMessageStates) != 0 && (state & ~kMessageStates) == 0;
}

// What waiting for the acknowledgement came to.
enum AckOutcome { ACK_RECEIVED, ACK_FAILED, ACK_LOST };

}  // namespace

// With retrying on, the method returns 1 only once the peer answers with KWS_PM_SEND_MSG_RSP.
// ACK_FAILED returns 0 at once. ACK_LOST disconnects, re-attaches the way eLastAttachKindMember
// records, and sends again, until trial passes iRetryCountMember.
int KWSessionDeprecated::sendMessageWithRetry(uint32_t type, uint32_t subsystem, const kwsDatabuf* data)
{
    if (bSendRetryEnabledMember == 0)
        return sendMessage(type, subsystem, data);
    KWSession_DEBUG("sendMessageWithRetry(): Retry mechanism is enabled in registry\n");
    // This writes into the caller's buffer through the const pointer, setting its buffer size to
    // its data length before any send.
    if (data != nullptr)
        const_cast<kwsDatabuf*>(data)->ulBufferSize = data->ulDataLength;
    // The state is checked before any send: outside the message states, KWS_SC_INVSTATE is
    // recorded with the remote host and the state's name, and nothing is sent.
    if (!InMessageState(ulStateMember)) {
        setLastError(KWS_SC_INVSTATE, 0, "sss", "", sRemoteHostnameMember,
                     lookupText(static_cast<int>(ulStateMember), kwsStateNames));
        return 0;
    }
    // A retry count of 0 returns 0 without sending anything.
    if (iRetryCountMember == 0)
        return 0;

    // One send and the wait for its acknowledgement, under the state lock.
    auto sendOnce = [&]() -> AckOutcome {
        // The state lock is held from the send through reading the answer and is released when the
        // lambda returns, so disconnect and re-attach below run without it.
        KwCriticalSectionLock hold(pStateLockMember);
        // A failed send counts as lost, and so leads to a reconnect, only when it left the state
        // LostConnection or 0; in any other state it is a plain failure.
        if (sendMessageInt(type, subsystem, kAckRequested, data) == 0)
            return ulStateMember == KWS_STATE_LostConnection || ulStateMember == 0 ? ACK_LOST : ACK_FAILED;
        // Each pass peeks one incoming message; discarded counts the messages that were not the
        // acknowledgement.
        for (int discarded = 0;;) {
            kwsDatabuf buffer{};
            if (getRecvDataBuffer(&buffer, true) == 0) {
                processDebug(pEventMember,
                             "** KWSession::sendMessageWithRetry(): Failed to allocate receive buffer, Error = %lx",
                             static_cast<unsigned long>(ulLastErrorMember));
                return ACK_LOST;
            }
            KWS_DATAFORMAT_ENUM format = KWS_DATAFORMAT_UNKNOWN;
            int received = 0;
            // The peek waits at most iAttachTimeoutMember. A failed peek counts as lost, while
            // received == 0 is a timeout that fails without a retry.
            if (peekDataFormat(format, iAttachTimeoutMember, &received) == 0) {
                processDebug(pEventMember, "** KWSession::sendMessageWithRetry(): Failed to peek the message.");
                return ACK_LOST;
            }
            if (received == 0) {
                processDebug(pEventMember,
                             "** KWSession::sendMessageWithRetry(): Timed out in peeking while getting acknowledgement");
                return ACK_FAILED;
            }
            // A typed message is only logged here and then counted as a discard below.
            if (format == KWS_DATAFORMAT_TYPED) {
                processDebug(pEventMember,
                             "** KWSession::sendMessageWithRetry(): Peeked an XML message instead of XDR message.");
            } else {
                uint32_t answer = 0;
                uint32_t answerSubsystem = 0;
                if (receiveMessage(&answer, &answerSubsystem, &buffer, iAttachTimeoutMember, &received) == 0)
                    return ACK_LOST;
                // An answer of 0 after a successful receive is treated as a timeout.
                if (answer == 0) {
                    processDebug(pEventMember,
                                 "** KWSession::sendMessageWithRetry(): Timed out while getting acknowledgement");
                    return ACK_FAILED;
                }
                // Only the send-message response ends the wait; any other primitive is logged and
                // counted as discarded.
                if (answer == KWS_PM_SEND_MSG_RSP)
                    return ACK_RECEIVED;
                processDebug(pEventMember,
                             "** KWSession::sendMessageWithRetry(): Got an invalid response [%s] instead of [%s], "
                             "Discarding this message",
                             KWS_PRIM_STRING(answer), KWS_PRIM_STRING(KWS_PM_SEND_MSG_RSP));
            }
            if (++discarded >= kMostDiscarded) {
                processDebug(pEventMember, "** KWSession::sendMessageWithRetry(): Failing because too many messages "
                                           "has been discarded");
                return ACK_FAILED;
            }
        }
    };

    // trial numbers the attempts and goes up once per re-attach, whether it worked or not. With
    // iRetryCountMember 3, sends happen at trials 1, 2 and 3; after a third loss the re-attach
    // makes trial 4, which is above 3, so the method returns 0. The count therefore caps the
    // number of sends.
    long trial = 1;
    for (;;) {
        const AckOutcome outcome = sendOnce();
        if (outcome == ACK_RECEIVED)
            return 1;
        if (outcome == ACK_FAILED)
            return 0;
        processDebug(pEventMember,
                     "** KWSession::sendMessageWithRetry(): Connection lost or failed to get acknowledgement while "
                     "sending message, Will try after reconnecting. Trial [%ld]",
                     trial);
        // The lost connection is closed out before any re-attach.
        disconnect();

        for (;;) {
            // The kind is re-read on each pass. Only port, post-message, library and service
            // attaches are repeated; the other kinds end the retry with 0.
            const int kind = eLastAttachKindMember;
            if (kind != KIND_PORT && kind != KIND_POST_MESSAGE && kind != KIND_LIBRARY && kind != KIND_SERVICE) {
                processDebug(pEventMember,
                             "** KWSession::sendMessageWithRetry(): Attach method used [%d] for this connection is not "
                             "supported for retry logic. Failing now",
                             kind);
                return 0;
            }
            // Every re-attach, including the first after a loss, is preceded by the full pause,
            // and a set stopping flag ends the method with 0.
            for (int waited = 0; waited < iRetryIntervalMsMember; waited += kPauseSliceMs) {
                if (c_bServiceStopping.load()) {
                    processDebug(pEventMember,
                                 "** KWSession::sendMessageWithRetry(): Service going down flag set. Failing now");
                    return 0;
                }
                KwnSleepMs(kPauseSliceMs);
            }
            // The attach keeps its host argument in sAttachHostArgMember: it gets a copy.
            const std::string host = sAttachHostArgMember;
            int attached = 0;
            if (kind == KIND_PORT) {
                attached = attach(static_cast<unsigned long>(ulPortMember), eRemotePlatformTypeMember, nullptr,
                                  host.c_str(), ePlatformTypeMember);
            } else if (kind == KIND_POST_MESSAGE) {
                // Each kind repeats its attach from the request saved for the last attach; the
                // final else is KIND_SERVICE, the only kind the check above leaves.
                kwsPostMessageType request = oLastAttachRequestMember.postMessage;
                attached = attach(&request, eRemotePlatformTypeMember, host.c_str(), ePlatformTypeMember);
            } else if (kind == KIND_LIBRARY) {
                kwsExecuteRemoteDllType request = oLastAttachRequestMember.remoteDll;
                attached = attach(&request, eRemotePlatformTypeMember, host.c_str(), ePlatformTypeMember);
            } else {
                kwsRemotePortType request = oLastAttachRequestMember.remotePort;
                attached = attach(&request, eRemotePlatformTypeMember, host.c_str(), ePlatformTypeMember);
            }
            // A refused connection (KWS_SC_SCONNECT_NOLISTENER) ends the retry, except for
            // post-message or service attaches on the NEXSERVE platform, which keep trying. Every
            // other error is logged and retried.
            if (attached == 0) {
                uint32_t code = 0;
                char* text = nullptr;
                getLastError(&code, &text);
                const bool keepsTrying =
                    ePlatformTypeMember == KWS_PLATFORM_NEXSERVE && (kind == KIND_POST_MESSAGE || kind == KIND_SERVICE);
                if (code == KWS_SC_SCONNECT_NOLISTENER && !keepsTrying) {
                    processDebug(pEventMember,
                                 "** KWSession::sendMessageWithRetry(): Failed to connect. Connection refused. Error "
                                 "[%lx/%s]",
                                 static_cast<unsigned long>(code), text != nullptr ? text : "");
                    return 0;
                }
                processDebug(pEventMember,
                             "** KWSession::sendMessageWithRetry(): Failed to connect. Error [%lx/%s], Will Retry to "
                             "reconnect, Trail [%ld]",
                             static_cast<unsigned long>(code), text != nullptr ? text : "", trial);
            }
            ++trial;
            if (trial > iRetryCountMember)
                return 0;
            // Sending resumes only once the session is back in a message state; otherwise the
            // inner loop pauses and attaches again.
            if (InMessageState(ulStateMember))
                break;
        }
    }
}

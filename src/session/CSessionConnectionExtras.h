#pragma once
// Members a back-end may offer beyond the fixed slots of CSessionConnectionBase. Back-ends built
// against the fixed slots alone (a transport loaded from elsewhere) have a table of exactly those
// slots: the session must never call a member past them. A back-end that offers these derives
// from this interface too, and the session finds it with dynamic_cast; one that does not is
// driven through its fixed slots only (KwnSendParts, KwnReceiveBytes, KwnCheckDataWaiting,
// KwnMarkOutOfStep).
#include <cstdint>

#include "foundation/CJyError.h"

class CSessionConnectionBase;

// One part of a message to send: its bytes, its length and the send hints SendBytes takes for it
// (0x2000 the header, 0x40000 the last part, 0x20000 memory the back-end must not keep).
struct SessionSendPart {
    char* buffer;
    int length;
    int flags;
};

class CSessionConnectionExtras {
public:
    // Sends the count parts of one message in order, all within timeout seconds, as one write
    // where the back-end can; failures as SendBytes reports them.
    virtual CJyError SendParts(const SessionSendPart* parts, int count, int timeout, bool& timedOut) = 0;
    // ReceiveBytes of a synchronous receive that may also read past the bytes asked for: the
    // session grants it for this one call, only while nothing but its own receives can read the
    // connection next (it is attached and no driver moves its bytes). Bytes read ahead wait in
    // the back-end for the next receive. Arguments and results as ReceiveBytes without a context.
    virtual CJyError ReceiveAhead(char* buffer, int length, int flags, int timeout, bool& timedOut,
                                  int* received) = 0;
    // CheckDataWaiting of a connected back-end for the session's own receive that follows, with
    // the same grant: what it finds waiting it may take into the back-end for that receive.
    virtual CJyError CheckDataAhead(int* bytesWaiting, int timeout, bool& timedOut) = 0;
    // ReceiveBytes without a context (ReceiveAhead when ahead) within ms milliseconds, below 0
    // without limit: a part of a message read against a deadline the session keeps for the whole
    // of it (the rest of a message it gave up on is read by one deadline).
    virtual CJyError ReceiveWithin(char* buffer, int length, int flags, int64_t ms, bool ahead, bool& timedOut,
                                   int* received) = 0;
    // The session gave up on a message after its header and left the rest of it unread: what
    // follows in the stream is no longer where a receive would look for it. From now on every
    // receive, readiness check and receive posted for a driver fails as a lost connection, with
    // reason in its text.
    virtual void MarkOutOfStep(const char* reason) = 0;
    // Whether the connection is out of step now (MarkOutOfStep, or a receive that left it so,
    // until its next socket): then the lost connection's failure that every receive meets
    // ("The connection is out of step: <reason>"), recorded as such; else success. The session
    // asks before it posts a receive for a driver, whatever the back-end does with a post.
    virtual CJyError CheckInStep() = 0;

protected:
    ~CSessionConnectionExtras() = default;
};

// The back-end's added members, or null for a back-end with the fixed slots only.
CSessionConnectionExtras* KwnConnectionExtras(CSessionConnectionBase* backend);

// Sends the parts one SendBytes each, stopping at the first failure, which is returned.
CJyError KwnSendEachPart(CSessionConnectionBase& backend, const SessionSendPart* parts, int count, int timeout,
                         bool& timedOut);

// The parts through the back-end's SendParts where it has one, else KwnSendEachPart.
CJyError KwnSendParts(CSessionConnectionBase& backend, const SessionSendPart* parts, int count, int timeout,
                      bool& timedOut);

// The back-end's ReceiveAhead when ahead is set and it has one, else its ReceiveBytes without a
// context.
CJyError KwnReceiveBytes(CSessionConnectionBase& backend, bool ahead, char* buffer, int length, int flags,
                         int timeout, bool& timedOut, int* received);

// The back-end's CheckDataAhead when ahead is set and it has one, else its CheckDataWaiting of a
// connected back-end.
CJyError KwnCheckDataWaiting(CSessionConnectionBase& backend, bool ahead, int* bytesWaiting, int timeout,
                             bool& timedOut);

// The back-end's MarkOutOfStep where it has one; a back-end with the fixed slots only frames its
// messages itself.
void KwnMarkOutOfStep(CSessionConnectionBase& backend, const char* reason);

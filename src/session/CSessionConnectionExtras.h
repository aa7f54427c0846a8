#pragma once
// Members a back-end may offer beyond the fixed slots of CSessionConnectionBase. Back-ends built
// against the fixed slots alone (a transport loaded from elsewhere) have a table of exactly those
// slots: the session must never call a member past them. A back-end that offers these derives
// from this interface too, and the session finds it with dynamic_cast; one that does not is
// driven through its fixed slots only (KwnSendParts, KwnSetReadAhead).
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
    // Whether receives may read past the bytes asked for: only while no other reader can be
    // handed the connection (the session is attached and no driver moves its bytes).
    virtual void SetReadAhead(bool allowed) = 0;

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

// Passes allowed to the back-end's SetReadAhead where it has one; nothing to decide otherwise.
void KwnSetReadAhead(CSessionConnectionBase& backend, bool allowed);

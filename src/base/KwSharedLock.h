#pragma once
// A counting shared/exclusive lock: up to N shared holders at once, or one exclusive holder.
// Acquirers queue at a gate, so no shared acquirer takes a token while an exclusive acquirer is
// collecting them. Failures are those of the gate, the tokens and the free-count monitor.
#include "base/KwSafeFlags.h"

class KwCriticalSectionH;
class KwSemaphoreH;

class KwSharedLock {
public:
    // N shared holders allowed at once.
    explicit KwSharedLock(int n);
    ~KwSharedLock();
    KwSharedLock(const KwSharedLock&) = delete;
    KwSharedLock& operator=(const KwSharedLock&) = delete;

    // One shared hold, waiting at most ms for a token (2^31 ms or more: no limit); the wait at
    // the gate is not limited. True when the hold was taken.
    bool getSharedLock(unsigned long ms);
    // The exclusive hold; waits as long as needed; always true.
    bool getExclusiveLock();
    // Gives back the caller's hold, shared or exclusive.
    void release();

    int maximum;
    // N when free, N minus the shared holders while shared, -1 while held exclusively.
    KwSafeFlags freeCount;
    KwCriticalSectionH* gate;
    KwSemaphoreH* tokens;
};

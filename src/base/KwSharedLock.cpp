/*
 * A shared hold takes one of N semaphore tokens and an exclusive hold takes all N; freeCount
 * tracks the tokens taken so release can tell which kind of hold it returns.
 */
#include "base/KwSharedLock.h"

#include <memory>

#include "base/KwSync.h"

KwSharedLock::KwSharedLock(int n) : maximum(0), gate(nullptr), tokens(nullptr)
{
    // Held in a unique_ptr until the semaphore exists, so a throwing semaphore constructor does
    // not leak the gate.
    std::unique_ptr<KwCriticalSectionH> newGate(new KwCriticalSectionH);
    tokens = new KwSemaphoreH(n);
    gate = newGate.release();
    freeCount.set(n);
    maximum = n;
}

KwSharedLock::~KwSharedLock()
{
    delete tokens;
    delete gate;
}

bool KwSharedLock::getSharedLock(unsigned long ms)
{
    KwCriticalSectionHold hold(gate);
    if (!tokens->wait(ms))
        return false;
    freeCount.add(-1);
    return true;
}

bool KwSharedLock::getExclusiveLock()
{
    KwCriticalSectionHold hold(gate);
    for (int i = 0; i < maximum; ++i) {
        tokens->wait();
        freeCount.add(-1);
    }
    freeCount.add(-1);
    return true;
}

void KwSharedLock::release()
{
    freeCount.enter();
    const bool exclusive = freeCount.flags == -1;
    // With N 3, an exclusive hold leaves -1; -1 + 4 gives back 3, then three tokens return.
    freeCount.flags += exclusive ? maximum + 1 : 1;
    try {
        freeCount.monitor()->broadcast();
    } catch (...) {
        freeCount.leave();
        throw;
    }
    freeCount.leave();
    const int units = exclusive ? maximum : 1;
    if (units > 0)
        tokens->release(units);
}

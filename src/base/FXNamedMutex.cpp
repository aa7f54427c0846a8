/*
 * Adapts KwNamedMutex to FXLockableResource, recording the holding thread after each acquire and
 * clearing it before the last level is released.
 */
#include "base/FXNamedMutex.h"

FXNamedMutex::FXNamedMutex(const char* name) : owner(0), mutex(name) {}

FXNamedMutex::~FXNamedMutex() = default;

bool FXNamedMutex::timedLock(unsigned long ms)
{
    if (!mutex.lock(ms))
        return false;
    owner = pthread_self();
    return true;
}

bool FXNamedMutex::TryLock()
{
    return timedLock(1);
}

bool FXNamedMutex::TryLock(CTimeInterval interval)
{
    // Truncates to whole milliseconds: an interval of 25,000 gives 2 ms.
    return timedLock(static_cast<unsigned long>(interval.Get() / 10000));
}

void FXNamedMutex::Lock()
{
    mutex.lock();
    owner = pthread_self();
}

void FXNamedMutex::Unlock()
{
    if (mutex.count == 1)
        owner = 0;
    mutex.unlock();
}

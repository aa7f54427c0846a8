#pragma once
// A named mutex behind the foundation's lock interface, so that auto_lock can hold it.
#include <pthread.h>

#include "base/KwNamedMutex.h"
#include "foundation/FXLockableResource.h"

class FXNamedMutex : public FXLockableResource {
public:
    // Builds the named mutex (see KwNamedMutex for the name rules and failures).
    explicit FXNamedMutex(const char* name);
    ~FXNamedMutex() override;
    FXNamedMutex(const FXNamedMutex&) = delete;
    FXNamedMutex& operator=(const FXNamedMutex&) = delete;

    // Acquires within 1 ms.
    bool TryLock() override;
    // Acquires within the interval, in whole milliseconds.
    bool TryLock(CTimeInterval interval) override;
    // Acquires, waiting as long as needed.
    void Lock() override;
    // Releases one level (only the holding thread may).
    void Unlock() override;

private:
    bool timedLock(unsigned long ms);

    // The thread that holds the mutex; 0 when free.
    pthread_t owner;
    KwNamedMutex mutex;
};

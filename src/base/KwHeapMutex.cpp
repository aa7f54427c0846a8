/*
 * Makes default pthread mutexes on the heap and installs one lazily into a shared pointer slot
 * with an atomic compare-and-swap. It also locks and unlocks a slot's mutex around a fork.
 */
#include "base/KwHeapMutex.h"

#include <cerrno>
#include <cstdlib>

pthread_mutex_t* KwNewMutex(int& rc)
{
    pthread_mutex_t* mutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (mutex == nullptr) {
        rc = ENOMEM;
        return nullptr;
    }
    rc = pthread_mutex_init(mutex, nullptr);
    if (rc != 0) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

pthread_mutex_t* KwSlotMutex(pthread_mutex_t** slot, int& rc)
{
    rc = 0;
    // The acquire load pairs with the winning compare-exchange, so a thread that sees the pointer
    // also sees an initialized mutex.
    pthread_mutex_t* present = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (present != nullptr)
        return present;
    pthread_mutex_t* mutex = KwNewMutex(rc);
    if (mutex == nullptr)
        return nullptr;
    if (__atomic_compare_exchange_n(slot, &present, mutex, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return mutex;
    // Another thread installed its mutex first; present now holds that one, and this one is
    // discarded.
    pthread_mutex_destroy(mutex);
    free(mutex);
    return present;
}

pthread_mutex_t* KwLockForFork(pthread_mutex_t** slot)
{
    pthread_mutex_t* mutex = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (mutex != nullptr)
        pthread_mutex_lock(mutex);
    return mutex;
}

int KwUnlockAfterFork(pthread_mutex_t* held)
{
    // Only the mutex the prepare handler locked: one that another thread put into the slot while
    // the fork ran was never locked by it.
    return held != nullptr ? pthread_mutex_unlock(held) : 0;
}

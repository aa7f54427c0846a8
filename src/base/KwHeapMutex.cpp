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
    pthread_mutex_t* present = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (present != nullptr)
        return present;
    pthread_mutex_t* mutex = KwNewMutex(rc);
    if (mutex == nullptr)
        return nullptr;
    if (__atomic_compare_exchange_n(slot, &present, mutex, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return mutex;
    pthread_mutex_destroy(mutex);
    free(mutex);
    return present;
}

int KwReplaceMutex(pthread_mutex_t** slot)
{
    pthread_mutex_t* present = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (present == nullptr) {
        int rc = 0;
        pthread_mutex_t* mutex = KwNewMutex(rc);
        if (mutex != nullptr)
            __atomic_store_n(slot, mutex, __ATOMIC_RELEASE);
        return rc;
    }
    // The lock left held across the fork is never unlocked or destroyed: its memory gets a fresh,
    // unlocked mutex in place. Nothing is allocated or freed here, because a forked child of a
    // threaded process can block for ever on an allocator lock that another thread of the parent
    // held at the fork (an instrumented allocator is not fork-safe).
    return pthread_mutex_init(present, nullptr);
}

/*
 * Implements a recursive critical section over a pthread mutex whose type is set to recursive, so
 * one thread can enter it again while it already holds it. A depth counter follows the holder's
 * nesting: enter raises it after a successful lock, and leave lowers it before unlocking. locked
 * uses that counter to tell a free section from one the caller already holds. Each section is
 * registered with KwSync when it is constructed and removed when it is destroyed.
 */
#include <cerrno>

#include "base/KwSync.h"
#include "base/KwSysError.h"

int KwCriticalSectionH::initMutex(pthread_mutex_t* target)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(target, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

KwCriticalSectionH::KwCriticalSectionH() : depth(0), link{&link, &link, this}
{
    int rc = initMutex(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwCriticalSection", "pthread_mutex_init", rc);
    KwSync::addCriticalSection(this);
}

KwCriticalSectionH::~KwCriticalSectionH()
{
    pthread_mutex_destroy(&mutex);
    KwSync::delCriticalSection(this);
}

bool KwCriticalSectionH::enter(bool block)
{
    int rc = block ? pthread_mutex_lock(&mutex) : pthread_mutex_trylock(&mutex);
    // Only a non-blocking attempt that finds the mutex held returns false; any other error,
    // blocking or not, is thrown.
    if (rc == EBUSY && !block)
        return false;
    if (rc != 0)
        KW_THROW_SYS("KwCriticalSection::enter", "pthread_mutex_lock", rc);
    ++depth;
    return true;
}

bool KwCriticalSectionH::locked()
{
    // On a recursive mutex the holder's own try-lock succeeds, so EBUSY means another thread holds
    // the section.
    int rc = pthread_mutex_trylock(&mutex);
    if (rc == EBUSY)
        return false;
    if (rc != 0)
        KW_THROW_SYS("KwCriticalSection::locked", "pthread_mutex_lock", rc);
    // The try-lock succeeded: either the section was free (depth 0) or the caller holds it.
    const bool held = depth != 0;
    rc = pthread_mutex_unlock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwCriticalSection::locked", "pthread_mutex_unlock", rc);
    return held;
}

void KwCriticalSectionH::leave()
{
    --depth;
    int rc = pthread_mutex_unlock(&mutex);
    if (rc != 0) {
        // The unlock failed, so the decrement is undone and depth stays as it was before the call.
        ++depth;
        KW_THROW_SYS("KwCriticalSection::leave", "pthread_mutex_unlock", rc);
    }
}

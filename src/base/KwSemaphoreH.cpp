/*
 * Wraps a process-private POSIX semaphore and registers it with KwSync for its lifetime. Waits
 * retry after signal interruptions, and the timed wait returns false on time-out.
 */
#include <cerrno>

#include "base/KwSync.h"
#include "base/KwSysError.h"

KwSemaphoreH::KwSemaphoreH(int initial) : link{&link, &link, this}
{
    if (initial < 0)
        KW_THROW("KwSemaphore", "Init value may not be negative.");
    if (sem_init(&semaphore, 0, static_cast<unsigned int>(initial)) != 0)
        KW_THROW_SYS("KwSemaphore", "sem_init", errno);
    KwSync::addSemaphore(this);
}

KwSemaphoreH::~KwSemaphoreH()
{
    sem_destroy(&semaphore);
    KwSync::delSemaphore(this);
}

void KwSemaphoreH::wait()
{
    // sem_wait fails with EINTR when a signal arrives, so the loop waits again instead of
    // throwing.
    while (sem_wait(&semaphore) != 0) {
        if (errno != EINTR)
            KW_THROW_SYS("KwSemaphore::wait", "sem_wait", errno);
    }
}

bool KwSemaphoreH::wait(unsigned long ms)
{
    if (KwSyncWaitsForever(ms)) {
        wait();
        return true;
    }
    timespec deadline;
    int rc = KwSyncDeadline(ms, &deadline);
    if (rc != 0)
        KW_THROW_SYS("KwSemaphore::wait(timeout)", "gettimeofday", rc);
    // The deadline is absolute, so retrying after EINTR does not extend the total wait.
    while (sem_timedwait(&semaphore, &deadline) != 0) {
        if (errno == ETIMEDOUT)
            return false;
        if (errno != EINTR)
            KW_THROW_SYS("KwSemaphore::wait(timeout)", "sem_timedwait", errno);
    }
    return true;
}

void KwSemaphoreH::release(int n)
{
    if (n <= 0)
        KW_THROW("KwSemaphore::release", "Increment must be positive.");
    // Each post adds one; a failure partway leaves the earlier posts in place.
    for (int i = 0; i < n; ++i) {
        if (sem_post(&semaphore) != 0)
            KW_THROW_SYS("KwSemaphore::release", "sem_post", errno);
    }
}

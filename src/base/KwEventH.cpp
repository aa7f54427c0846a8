/*
 * Implements an event over a mutex, a condition variable, a signalled flag and a count of waiting
 * threads, all changed only under the mutex. set raises the flag and, only when someone waits,
 * wakes one waiter for an automatic-reset event or all of them for a manual-reset one. Waiters
 * loop until consume takes the signal, so a wake-up without a signal just waits again. The timed
 * wait turns milliseconds into an absolute deadline and returns false on time-out. Each event is
 * registered with KwSync for its lifetime.
 */
#include <cerrno>

#include "base/KwSync.h"
#include "base/KwSysError.h"

KwEventH::KwEventH(bool manualReset)
    : manual_reset(manualReset), signalled(false), waiters(0), link{&link, &link, this}
{
    int rc = pthread_mutex_init(&mutex, nullptr);
    if (rc != 0)
        KW_THROW_SYS("KwEvent", "pthread_mutex_init", rc);
    rc = pthread_cond_init(&condition, nullptr);
    // The mutex already exists at this point, so it is destroyed before the throw to leave no
    // half-built event behind.
    if (rc != 0) {
        pthread_mutex_destroy(&mutex);
        KW_THROW_SYS("KwEvent", "pthread_cond_init", rc);
    }
    KwSync::addEvent(this);
}

KwEventH::~KwEventH()
{
    pthread_mutex_destroy(&mutex);
    pthread_cond_destroy(&condition);
    KwSync::delEvent(this);
}

// Under the mutex: takes the signal when there is one (an automatic-reset event is reset by the
// waiter that takes it) and leaves the waiter count.
bool KwEventH::consume()
{
    if (!signalled)
        return false;
    if (!manual_reset)
        signalled = false;
    // The count was raised before the wait loop; the thread leaves it here, once it has the
    // signal.
    --waiters;
    return true;
}

// Under the mutex: a failed condition wait leaves the waiter count and the mutex before it throws.
void KwEventH::unlockAndThrowWait(int rc)
{
    --waiters;
    pthread_mutex_unlock(&mutex);
    KW_THROW_SYS("KwEvent::wait", "pthread_cond_wait", rc);
}

void KwEventH::wait()
{
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwEvent::wait", "pthread_mutex_lock", rc);
    ++waiters;
    while (!consume()) {
        rc = pthread_cond_wait(&condition, &mutex);
        if (rc != 0 && rc != EINTR)
            unlockAndThrowWait(rc);
    }
    rc = pthread_mutex_unlock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwEvent::wait", "pthread_mutex_unlock", rc);
}

bool KwEventH::wait(unsigned long ms)
{
    // A time that KwSyncWaitsForever accepts goes to the untimed wait, which returns only with the
    // signal, hence true.
    if (KwSyncWaitsForever(ms)) {
        wait();
        return true;
    }
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwEvent::wait", "pthread_mutex_lock", rc);
    timespec deadline;
    int clockError = KwSyncDeadline(ms, &deadline);
    if (clockError != 0) {
        rc = pthread_mutex_unlock(&mutex);
        if (rc != 0)
            KW_THROW_SYS("KwEvent::wait", "pthread_mutex_unlock", rc);
        KW_THROW_SYS("KwEvent::wait", "gettimeofday", clockError);
    }
    ++waiters;
    bool taken = consume();
    while (!taken) {
        rc = pthread_cond_timedwait(&condition, &mutex, &deadline);
        // A signal that arrived together with the time-out still counts.
        taken = consume();
        if (taken || rc == 0 || rc == EINTR)
            continue;
        if (rc != ETIMEDOUT)
            unlockAndThrowWait(rc);
        // Time-out without a signal: consume did not lower the count, so the thread leaves it here
        // itself.
        --waiters;
        break;
    }
    rc = pthread_mutex_unlock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwEvent::wait", "pthread_mutex_unlock", rc);
    return taken;
}

void KwEventH::set()
{
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwEvent::set", "pthread_mutex_lock", rc);
    signalled = true;
    // A wake error is kept and thrown only after the mutex is released, so a failed wake never
    // leaves the mutex locked.
    int wakeError = 0;
    if (waiters > 0)
        wakeError = manual_reset ? pthread_cond_broadcast(&condition) : pthread_cond_signal(&condition);
    rc = pthread_mutex_unlock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwEvent::set", "pthread_mutex_unlock", rc);
    if (wakeError != 0)
        KW_THROW_SYS("KwEvent::set", "pthread_cond_signal", wakeError);
}

void KwEventH::reset()
{
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwEvent::reset", "pthread_mutex_lock", rc);
    signalled = false;
    rc = pthread_mutex_unlock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwEvent::reset", "pthread_mutex_unlock", rc);
}

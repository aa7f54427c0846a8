/*
 * A recursive monitor built on a default pthread mutex and one condition variable. The holding
 * thread and its recursion depth are kept beside the mutex, so only the first enter locks it and
 * only the last leave unlocks it. Waiting saves that pair, clears it while the condition wait has
 * the mutex released, and restores it afterwards. Each monitor is registered with KwSync once both
 * pthread objects exist, and deregistered when destroyed.
 */
#include <cerrno>

#include "base/KwSync.h"
#include "base/KwSysError.h"

// Owner and depth are written only by the thread holding the mutex, but the owner test reads them
// without it; the relaxed atomic accesses keep those reads well defined.
namespace {

template <typename T>
T Load(const T& field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <typename T>
void Store(T& field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

}  // namespace

KwMonitorH::KwMonitorH() : owner(0), link{&link, &link, this}, depth(0)
{
    int rc = pthread_mutex_init(&mutex, nullptr);
    if (rc != 0)
        KW_THROW_SYS("KwMonitor", "pthread_mutex_init", rc);
    rc = pthread_cond_init(&condition, nullptr);
    // The mutex is already initialized here, so it is destroyed before the throw; a throwing
    // constructor never runs the destructor.
    if (rc != 0) {
        pthread_mutex_destroy(&mutex);
        KW_THROW_SYS("KwMonitor", "pthread_cond_init", rc);
    }
    // Registration comes last, so a constructor that throws leaves nothing registered.
    KwSync::addMonitor(this);
}

KwMonitorH::~KwMonitorH()
{
    pthread_mutex_destroy(&mutex);
    pthread_cond_destroy(&condition);
    KwSync::delMonitor(this);
}

bool KwMonitorH::ownedByCaller() const
{
    // Depth is tested first: a cleared monitor has depth 0, so its zeroed owner is never compared
    // with the caller.
    return Load(depth) != 0 && pthread_equal(Load(owner), pthread_self());
}

void KwMonitorH::restore(pthread_t savedOwner, int savedDepth)
{
    Store(owner, savedOwner);
    Store(depth, savedDepth);
}

int KwMonitorH::enter()
{
    // Re-entry by the holder only raises the depth, because the default mutex is not recursive.
    // Two enters by one thread return 1, then 2.
    if (ownedByCaller()) {
        Store(depth, depth + 1);
        return depth;
    }
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwMonitor::enter", "pthread_mutex_lock", rc);
    restore(pthread_self(), 1);
    return 1;
}

void KwMonitorH::leave()
{
    if (!ownedByCaller())
        KW_THROW("KwMonitor::leave", "Cannot release the lock that I do not own.");
    // Leaving at depth 3 only lowers it to 2; the mutex is unlocked only when depth 1 is left.
    if (depth > 1) {
        Store(depth, depth - 1);
        return;
    }
    // The fields are cleared while the mutex is still held, because only the holder may write
    // them.
    restore(0, 0);
    int rc = pthread_mutex_unlock(&mutex);
    if (rc != 0)
        KW_THROW_SYS("KwMonitor::leave", "pthread_mutex_unlock", rc);
}

void KwMonitorH::wait()
{
    if (!ownedByCaller())
        KW_THROW("KwMonitor::wait", "Must acquire the monitor before calling wait().");
    // pthread_cond_wait releases the mutex, and another thread may enter and overwrite owner and
    // depth. They are saved and cleared here, so a thread that held depth 3 has depth 3 again
    // after the wait.
    const pthread_t self = owner;
    const int saved = depth;
    restore(0, 0);
    int rc = pthread_cond_wait(&condition, &mutex);
    // The state is restored before any throw, so the caller still matches its later leave calls.
    restore(self, saved);
    if (rc != 0)
        KW_THROW_SYS("KwMonitor::wait", "pthread_cond_wait", rc);
}

bool KwMonitorH::wait(unsigned long ms)
{
    if (!ownedByCaller())
        KW_THROW("KwMonitor::wait", "Must acquire the monitor before calling wait().");
    timespec deadline;
    int rc = KwSyncDeadline(ms, &deadline);
    if (rc != 0)
        KW_THROW_SYS("KwMonitor::wait", "gettimeofday", rc);
    const pthread_t self = owner;
    const int saved = depth;
    restore(0, 0);
    // An interrupted wait resumes with the same absolute deadline, so retries never lengthen the
    // total wait.
    do {
        rc = pthread_cond_timedwait(&condition, &mutex, &deadline);
    } while (rc == EINTR);
    restore(self, saved);
    // A time-out returns false with the monitor held again at its old depth.
    if (rc == ETIMEDOUT)
        return false;
    if (rc != 0)
        KW_THROW_SYS("KwMonitor::wait", "pthread_cond_timedwait", rc);
    return true;
}

void KwMonitorH::signal()
{
    if (!ownedByCaller())
        KW_THROW("KwMonitor::signal", "Must acquire the lock before signalling.");
    int rc = pthread_cond_signal(&condition);
    if (rc != 0)
        KW_THROW_SYS("KwMonitor::signal", "pthread_cond_signal", rc);
}

void KwMonitorH::broadcast()
{
    if (!ownedByCaller())
        KW_THROW("KwMonitor::broadcast", "Must acquire the lock before signalling.");
    int rc = pthread_cond_broadcast(&condition);
    if (rc != 0)
        KW_THROW_SYS("KwMonitor::broadcast", "pthread_cond_broadcast", rc);
}

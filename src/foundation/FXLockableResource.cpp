/*
 * Implements the lock interface on POSIX mutexes. FXCriticalSection makes a recursive,
 * process-shared mutex and throws on any failure. FXMutex makes a recursive one and reports
 * failures only through return values. auto_lock takes and releases a lock over a scope. Both
 * locks record the locking thread in m_owner and clear it on release, and FXMutex also counts
 * holds so that its destructor can release them.
 */
#include "foundation/FXLockableResource.h"

#include <cerrno>

#include <boost/interprocess/exceptions.hpp>

namespace {

boost::interprocess::error_info SystemError(int err)
{
    return boost::interprocess::error_info(err);
}

}  // namespace

FXCriticalSection::FXCriticalSection() : m_owner(0)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        throw boost::interprocess::interprocess_exception(SystemError(rc));
    // Each later step runs only when the one before succeeded; the attribute object is destroyed
    // either way before the throw.
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        throw boost::interprocess::interprocess_exception(SystemError(rc));
}

FXCriticalSection::~FXCriticalSection()
{
    pthread_mutex_destroy(&m_mutex);
}

void FXCriticalSection::Lock()
{
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0)
        throw boost::interprocess::lock_exception();
    m_owner = pthread_self();
}

bool FXCriticalSection::TryLock()
{
    int rc = pthread_mutex_trylock(&m_mutex);
    if (rc == EBUSY)
        return false;
    if (rc != 0)
        throw boost::interprocess::lock_exception();
    m_owner = pthread_self();
    return true;
}

bool FXCriticalSection::TryLock(CTimeInterval)
{
    return TryLock();
}

void FXCriticalSection::Unlock()
{
    m_owner = 0;
    pthread_mutex_unlock(&m_mutex);
}

FXMutex::FXMutex() : m_owner(0), m_holdCount(0)
{
    // Init() is virtual: call this class's own on construction.
    FXMutex::Init();
}

FXMutex::~FXMutex()
{
    // Releases each counted hold once, clearing the owner when the last one goes.
    while (m_holdCount > 0) {
        if (--m_holdCount == 0)
            m_owner = 0;
        pthread_mutex_unlock(&m_mutex);
    }
}

int FXMutex::Init()
{
    m_owner = 0;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

void FXMutex::Lock()
{
    // A failed lock is not counted, so m_holdCount matches the successful locks.
    if (pthread_mutex_lock(&m_mutex) != 0)
        return;
    ++m_holdCount;
    m_owner = pthread_self();
}

bool FXMutex::TryLock()
{
    // Busy and every other failure both read as false.
    if (pthread_mutex_trylock(&m_mutex) != 0)
        return false;
    ++m_holdCount;
    m_owner = pthread_self();
    return true;
}

bool FXMutex::TryLock(CTimeInterval)
{
    return TryLock();
}

int FXMutex::UnlockResult()
{
    // The count never drops below zero, but the unlock is still attempted and its result returned.
    if (m_holdCount > 0 && --m_holdCount == 0)
        m_owner = 0;
    return pthread_mutex_unlock(&m_mutex);
}

void FXMutex::Unlock()
{
    UnlockResult();
}

auto_lock::auto_lock(FXLockableResource* resource, bool lock) : m_resource(resource), m_locked(false)
{
    // With a null resource or lock false, m_locked stays false and the destructor unlocks nothing.
    if (m_resource != nullptr && lock) {
        m_resource->Lock();
        m_locked = true;
    }
}

auto_lock::~auto_lock()
{
    if (m_resource != nullptr && m_locked)
        m_resource->Unlock();
}

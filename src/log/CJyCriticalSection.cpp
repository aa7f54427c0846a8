#include "log/CJyCriticalSection.h"

#include "foundation/FXErrorUtil.h"

CJyCriticalSection::CJyCriticalSection() : m_count(0), m_owner(0)
{
    pthread_mutex_init(&m_main, nullptr);
    pthread_mutex_init(&m_guard, nullptr);
}

CJyCriticalSection::~CJyCriticalSection()
{
    pthread_mutex_destroy(&m_guard);
    pthread_mutex_destroy(&m_main);
}

CJyError CJyCriticalSection::Enter()
{
    pthread_t self = pthread_self();
    pthread_mutex_lock(&m_guard);
    if (m_count > 0 && pthread_equal(m_owner, self)) {
        ++m_count;
        pthread_mutex_unlock(&m_guard);
        return CJyError::Success();
    }
    pthread_mutex_unlock(&m_guard);

    int rc = pthread_mutex_lock(&m_main);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, rc, "pthread_mutex_lock() failed");
    pthread_mutex_lock(&m_guard);
    m_owner = self;
    ++m_count;
    pthread_mutex_unlock(&m_guard);
    return CJyError::Success();
}

CJyError CJyCriticalSection::Leave()
{
    pthread_mutex_lock(&m_guard);
    if (m_count <= 0 || !pthread_equal(m_owner, pthread_self())) {
        pthread_mutex_unlock(&m_guard);
        return FXErrorUtil::ErrorErrNo(FXLOC, 1, "Attempt to unlock a mutex not held by this thread");
    }
    --m_count;
    if (m_count > 0) {
        pthread_mutex_unlock(&m_guard);
        return CJyError::Success();
    }
    m_owner = 0;
    pthread_mutex_unlock(&m_guard);
    int rc = pthread_mutex_unlock(&m_main);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, rc, "pthread_mutex_unlock() failed");
    return CJyError::Success();
}

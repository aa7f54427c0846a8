#pragma once
#include <pthread.h>

#include "foundation/CTimeInterval.h"

// The lock interface of the foundation: anything auto_lock can hold.
class FXLockableResource {
public:
    virtual ~FXLockableResource() = default;
    // Takes the lock when it is free (or, for recursive locks, held by the caller); never waits.
    virtual bool TryLock() = 0;
    // Takes the lock within the interval; implementations may answer at once.
    virtual bool TryLock(CTimeInterval interval) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

// A recursive, process-shared mutex. Lock failures throw boost::interprocess::lock_exception;
// a mutex that cannot be made throws boost::interprocess::interprocess_exception.
class FXCriticalSection : public FXLockableResource {
public:
    FXCriticalSection();
    ~FXCriticalSection() override;
    FXCriticalSection(const FXCriticalSection&) = delete;
    FXCriticalSection& operator=(const FXCriticalSection&) = delete;

    bool TryLock() override;
    // A single attempt: the interval is not waited.
    bool TryLock(CTimeInterval interval) override;
    void Lock() override;
    void Unlock() override;

private:
    pthread_t m_owner;
    pthread_mutex_t m_mutex;
};

// A recursive mutex that counts its holds, so that its destructor can release what the owner
// still holds. The mutex itself is never destroyed.
class FXMutex : public FXLockableResource {
public:
    FXMutex();
    ~FXMutex() override;
    FXMutex(const FXMutex&) = delete;
    FXMutex& operator=(const FXMutex&) = delete;

    bool TryLock() override;
    // Ignores the interval and answers as TryLock() at once.
    bool TryLock(CTimeInterval interval) override;
    void Lock() override;
    void Unlock() override;
    // Unlock with the result of pthread_mutex_unlock.
    int UnlockResult();
    // Clears the owner and (re)initialises the recursive mutex; returns the initialisation result.
    virtual int Init();

private:
    pthread_t m_owner;
    pthread_mutex_t m_mutex;
    int m_holdCount;
};

// Scoped guard: locks a resource (which may be null) on construction when asked, and unlocks it
// on destruction when it holds it.
class auto_lock {
public:
    explicit auto_lock(FXLockableResource* resource, bool lock = true);
    ~auto_lock();
    auto_lock(const auto_lock&) = delete;
    auto_lock& operator=(const auto_lock&) = delete;

private:
    FXLockableResource* m_resource;
    bool m_locked;
};

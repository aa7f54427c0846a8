#include "log/CJyCriticalSection.h"

#include <ctime>

#include "base/KwSync.h"
#include "base/KwThread.h"
#include "foundation/FXErrorUtil.h"

namespace {

// The list of live sections, newest first, and its lock: constant-initialized, so sections built
// by any static initializer are listed.
pthread_mutex_t s_listLock = PTHREAD_MUTEX_INITIALIZER;
CJyCriticalSection* s_newest = nullptr;
pthread_t s_forkingThread;
int s_handlersRegistered = 0;
// How often the prepare handler lets everything go and tries again (1 ms apart) before it leaves
// a section that stays busy to the child's repair.
const int kForkAttempts = 1000;

void RegisterForkHandlers()
{
    if (__atomic_exchange_n(&s_handlersRegistered, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    // Registered after the base library's sync objects' handlers, so that this prepare handler
    // runs before theirs locks their list: a thread holding a section may be making one of them.
    KwSync::init();
    KwThread::atfork(&CJyCriticalSection::ForkPrepare, &CJyCriticalSection::ForkParent,
                     &CJyCriticalSection::ForkChild);
}

}  // namespace

CJyCriticalSection::CJyCriticalSection()
    : m_count(0), m_owner(0), m_next(nullptr), m_prev(nullptr), m_heldForFork(false)
{
    pthread_mutex_init(&m_main, nullptr);
    pthread_mutex_init(&m_guard, nullptr);
    RegisterForkHandlers();
    pthread_mutex_lock(&s_listLock);
    m_next = s_newest;
    if (s_newest != nullptr)
        s_newest->m_prev = this;
    s_newest = this;
    pthread_mutex_unlock(&s_listLock);
}

CJyCriticalSection::~CJyCriticalSection()
{
    pthread_mutex_lock(&s_listLock);
    if (m_prev != nullptr)
        m_prev->m_next = m_next;
    else
        s_newest = m_next;
    if (m_next != nullptr)
        m_next->m_prev = m_prev;
    pthread_mutex_unlock(&s_listLock);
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

bool CJyCriticalSection::TryEnterForFork()
{
    const pthread_t self = pthread_self();
    pthread_mutex_lock(&m_guard);
    const bool mine = m_count > 0 && pthread_equal(m_owner, self);
    pthread_mutex_unlock(&m_guard);
    if (!mine && pthread_mutex_trylock(&m_main) != 0)
        return false;
    pthread_mutex_lock(&m_guard);
    m_owner = self;
    ++m_count;
    pthread_mutex_unlock(&m_guard);
    m_heldForFork = true;
    return true;
}

void CJyCriticalSection::ForkPrepare()
{
    // Every section is held across the fork, so that the child finds each engine in a state a
    // writer left complete (not, say, with a lock file still marked open). Sections are only
    // tried, never waited for while the list is locked: a thread that holds one may be making a
    // new section, which needs the list. When one is busy, everything is let go and tried again.
    // A section that stays busy for a second is left to the child's repair below.
    const pthread_t self = pthread_self();
    for (int attempt = 0;; ++attempt) {
        pthread_mutex_lock(&s_listLock);
        s_forkingThread = self;
        bool complete = true;
        for (CJyCriticalSection* section = s_newest; section != nullptr; section = section->m_next) {
            if (section->m_heldForFork || section->TryEnterForFork())
                continue;
            if (attempt < kForkAttempts) {
                complete = false;
                break;
            }
        }
        if (complete)
            return;
        LeaveHeldForFork();
        pthread_mutex_unlock(&s_listLock);
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void CJyCriticalSection::LeaveHeldForFork()
{
    for (CJyCriticalSection* section = s_newest; section != nullptr; section = section->m_next) {
        if (!section->m_heldForFork)
            continue;
        section->m_heldForFork = false;
        section->Leave();
    }
}

void CJyCriticalSection::ForkParent()
{
    LeaveHeldForFork();
    pthread_mutex_unlock(&s_listLock);
}

void CJyCriticalSection::ForkChild()
{
    // The guard mutexes, held only for a moment, may have been held by another thread at the
    // fork: each gets a fresh one in place (a mutex is neither unlocked nor destroyed by a thread
    // that does not own it). A section held for the fork stays held by this thread, the forking
    // one, and is released once; one left busy gets a fresh, free main mutex.
    for (CJyCriticalSection* section = s_newest; section != nullptr; section = section->m_next) {
        pthread_mutex_init(&section->m_guard, nullptr);
        if (section->m_count > 0 && pthread_equal(section->m_owner, s_forkingThread)) {
            section->m_owner = pthread_self();
            continue;
        }
        pthread_mutex_init(&section->m_main, nullptr);
        section->m_count = 0;
        section->m_owner = 0;
    }
    LeaveHeldForFork();
    // The prepare handler locked the list in the forking thread, which the child's thread is.
    pthread_mutex_unlock(&s_listLock);
}

/*
 * Implements file locks that pair an arbitration between the threads of the process with a
 * whole-file fcntl lock for other processes. lock and unlock do their work under one global
 * monitor. lockSteps finds or opens the shared descriptor for the path and waits on the monitor
 * while another thread's hold conflicts. It then enters the holding list and takes the fcntl lock
 * only for the process's first hold of its kind, with the monitor released. unlockSteps checks
 * ownership and drops or downgrades the fcntl lock only with the last hold. Failures travel as
 * KwException, which fail turns into -2, -1 or a rethrow.
 */
#include "base/KwFileLock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/KwFileLockSeam.h"
#include "base/KwMonitor.h"
#include "base/KwProductGroup.h"
#include "base/KwSysError.h"
#include "base/KwThread.h"
#include "foundation/CTimeStamp.h"
#include "foundation/KwException.h"

namespace {

const char* const kLockOp = "KwFileLock::lock";
const char* const kUnlockOp = "KwFileLock::unlock";
// The message of the time-out exception; fail recognizes a time-out by this exact text and returns
// -2 for it.
const char* const kTimeout = "TIMEOUT";

int SystemFcntlLock(int fd, int command, struct flock64* lock)
{
    return fcntl(fd, command, lock);
}

void SystemSleepMs(int milliseconds)
{
    JYSLEEP(milliseconds);
}

int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds on a monotonic clock, so changes of the wall clock do not stretch or cut a
    // time-out; 3 s and 250000000 ns give 3250.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct flock64 WholeFile(short type)
{
    // l_start 0 from SEEK_SET with l_len 0 covers the whole file, including bytes past its current
    // end.
    struct flock64 lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Tells whether EDEADLK or ENOLCK may still be retried: for up to 5 whole seconds after the
// first of them.
class TransientLockErrors {
public:
    bool retry()
    {
        time_t now = time(nullptr);
        if (!m_seen) {
            m_seen = true;
            m_first = now;
        }
        // A first error at time 100 allows retries through time 105 inclusive; from 106 on it
        // returns false.
        return now - m_first <= 5;
    }

private:
    bool m_seen = false;
    time_t m_first = 0;
};

// The two object lists are intrusive and doubly linked, each through its own pair of links.
typedef KwFileLock* KwFileLock::*Link;

void PushFront(KwFileLock*& head, KwFileLock* item, Link next, Link prev)
{
    item->*prev = nullptr;
    item->*next = head;
    if (head != nullptr)
        head->*prev = item;
    head = item;
}

// An item without a prev that is the head moves the head on; an item in no list (null links, not
// the head) is left unchanged.
void Unlink(KwFileLock*& head, KwFileLock* item, Link next, Link prev)
{
    if (item->*prev != nullptr)
        (item->*prev)->*next = item->*next;
    else if (head == item)
        head = item->*next;
    if (item->*next != nullptr)
        (item->*next)->*prev = item->*prev;
    item->*next = item->*prev = nullptr;
}

// Constructed during static initialization, it runs init so the child fork handler is registered
// early; later calls of init do nothing, because of call_once.
KwFileLock::ForkHandler s_forkHandler;

}  // namespace

int (*KwFileLockSeam::fcntlLock)(int, int, struct flock64*) = &SystemFcntlLock;
void (*KwFileLockSeam::sleepMs)(int) = &SystemSleepMs;

KwMonitor* KwFileLockSS::global_mon = nullptr;
KwFileLock* KwFileLockSS::all_flocks_list = nullptr;
KwFileLock* KwFileLockSS::locked_flocks_list = nullptr;
unsigned KwFileLockSS::generation = 0;

void KwFileLockSS::init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        global_mon = new KwMonitor;
        KwThread::atfork(nullptr, nullptr, &KwFileLock::childPostFork);
    });
}

KwFileLock::ForkHandler::ForkHandler()
{
    KwFileLockSS::init();
}

KwFileLock::KwFileLock(bool throwFlag)
    : fd(-1),
      throwOnError(throwFlag),
      noFollow(false),
      exclusive(false),
      acquiring(false),
      owner(0),
      allNext(nullptr),
      allPrev(nullptr),
      lockedNext(nullptr),
      lockedPrev(nullptr),
      inLocked(false),
      generation(0)
{
    KwFileLockSS::init();
    KwMonitorHold hold(KwFileLockSS::global_mon);
    linkAll();
}

KwFileLock::~KwFileLock()
{
    try {
        KwMonitorHold hold(KwFileLockSS::global_mon);
        adoptAfterFork();
        // From here on, failures of unlock return -1 instead of being rethrown by fail, so nothing
        // leaves the destructor that way.
        throwOnError = false;
        if (inLocked)
            unlock();
        clearFnameAndFD();
        // A successful unlock has already left the holding list; this removes a hold whose unlock
        // failed.
        if (inLocked)
            unlinkLocked();
        unlinkAll();
        // Threads waiting in lockSteps check their conflicts again once this hold and this object
        // are gone.
        hold.broadcast();
    } catch (...) {
        // A destructor reports nothing; the monitor failing here leaves nothing to repair.
    }
}

const char* KwFileLock::getLastError() const
{
    return lastError.empty() ? nullptr : lastError.c_str();
}

int KwFileLock::lock(const std::string& path, LockType type, int timeout)
{
    return lock(path.c_str(), type, timeout);
}

int KwFileLock::lock(const char* path, LockType type, int timeout)
{
    try {
        // A null path is treated as the empty path text.
        lockSteps(path != nullptr ? path : "", type, timeout);
        return 0;
    } catch (const KwException& e) {
        return fail(e, true);
    }
}

int KwFileLock::fail(const KwException& e, bool timeoutAllowed)
{
    lastError = e.formatError();
    // A time-out returns -2 even when throwOnError is set.
    if (timeoutAllowed && e.message != nullptr && strcmp(e.message, kTimeout) == 0)
        return -2;
    // fail is called only from catch blocks, so the bare throw rethrows the KwException being
    // handled.
    if (throwOnError)
        throw;
    return -1;
}

void KwFileLock::lockSteps(const std::string& path, LockType type, int timeout)
{
    KwMonitorHold hold(KwFileLockSS::global_mon);
    adoptAfterFork();
    // Re-locking is a release and a new acquisition, not an atomic change of kind; a failed
    // release ends the lock with the release's failure.
    if (inLocked)
        unlockSteps();
    exclusive = (type == EXCLUSIVE);

    // The current descriptor is kept while the path text is unchanged. Otherwise another object's
    // descriptor for the same text is reused, and a file is opened only when none exists.
    if (fd < 0 || fname != path) {
        takeDescriptor(path);
        if (fd < 0) {
            int linkFlag = noFollow ? O_NOFOLLOW : 0;
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | linkFlag, 0666);
            // A shared lock needs only an fcntl read lock, which a read-only descriptor allows, so
            // a file the process cannot write can still be locked shared.
            if (fd < 0 && !exclusive)
                fd = ::open(path.c_str(), O_RDONLY | O_CREAT | linkFlag, 0666);
            if (fd < 0)
                KW_THROW(kLockOp, "Unable to open lock file " + path + ": " + KwErrorText(errno));
            // For a non-root process, the opened file is given to the product group when it is
            // known, with the caller as owner; a failed chown is ignored.
            if (getuid() != 0) {
                // The group lookup may read the registry store, which takes file locks itself.
                hold.leave();
                gid_t group = 0;
                bool known = KwProductGroupId(&group);
                hold.enter();
                if (known) {
                    int ignored = chown(path.c_str(), getuid(), group);
                    (void)ignored;
                }
            }
        }
    }

    int remaining = timeout;
    int64_t last = timeout >= 0 ? NowMs() : 0;
    pthread_t self = pthread_self();
    // Each broadcast or time-out leads to a new conflict check. With timeout 100, a wait that
    // returns after 30 ms leaves remaining at 70; once remaining drops below 1, the lock fails
    // with TIMEOUT.
    while (blockedWithinProcess(self)) {
        if (timeout < 0) {
            hold.wait();
            continue;
        }
        if (remaining < 1)
            KW_THROW(kLockOp, kTimeout);
        hold.wait(static_cast<unsigned long>(remaining));
        int64_t now = NowMs();
        remaining -= static_cast<int>(now - last);
        last = now;
    }
    // The hold enters the list before the fcntl call, so other threads see it from now on and
    // arbitrate against it.
    linkLocked(self);

    int exclusiveHolds = 0;
    int sharedHolds = 0;
    countHolds(exclusiveHolds, sharedHolds);
    // The counts include this hold. The first exclusive hold on the descriptor takes a write lock
    // even when the thread also holds shared ones, which upgrades the process's lock. A shared
    // hold takes a read lock only when it is the sole hold.
    bool first = exclusive ? exclusiveHolds == 1 : (exclusiveHolds == 0 && sharedHolds == 1);
    if (!first)
        return;  // The process's fcntl lock already covers this hold.

    acquiring = true;
    // The monitor is released during the fcntl call, which may block; while acquiring is set,
    // shared requests on this descriptor wait in blockedWithinProcess.
    hold.leave();
    try {
        acquireFcntl(timeout, remaining);
    } catch (...) {
        // On failure the hold is withdrawn and waiters are woken, since they may have waited only
        // for this acquisition.
        hold.enter();
        acquiring = false;
        unlinkLocked();
        hold.broadcast();
        throw;
    }
    hold.enter();
    acquiring = false;
    hold.broadcast();
}

void KwFileLock::takeDescriptor(const std::string& path)
{
    clearFnameAndFD();
    fname = path;
    // Paths are compared as text; any other object with an open descriptor for the same text lends
    // it, so objects for one path share one descriptor.
    for (KwFileLock* other = KwFileLockSS::all_flocks_list; other != nullptr; other = other->allNext) {
        if (other != this && other->fd >= 0 && other->fname == fname) {
            fd = other->fd;
            return;
        }
    }
}

bool KwFileLock::blockedWithinProcess(pthread_t self) const
{
    for (KwFileLock* other = KwFileLockSS::locked_flocks_list; other != nullptr; other = other->lockedNext) {
        if (other->fd != fd)
            continue;
        bool foreign = !pthread_equal(other->owner, self);
        // An exclusive request waits for any hold of another thread on the descriptor. A shared
        // request waits for an exclusive hold of another thread, or for any hold still acquiring
        // its fcntl lock.
        if (exclusive ? foreign : (other->acquiring || (other->exclusive && foreign)))
            return true;
    }
    return false;
}

void KwFileLock::countHolds(int& exclusiveHolds, int& sharedHolds) const
{
    exclusiveHolds = 0;
    sharedHolds = 0;
    for (KwFileLock* other = KwFileLockSS::locked_flocks_list; other != nullptr; other = other->lockedNext) {
        if (other->fd == fd)
            ++(other->exclusive ? exclusiveHolds : sharedHolds);
    }
}

void KwFileLock::acquireFcntl(int timeout, int& remaining)
{
    struct flock64 request = WholeFile(exclusive ? F_WRLCK : F_RDLCK);
    TransientLockErrors transient;
    // Without a time-out the blocking F_SETLKW64 is used, retried after interrupts and for five
    // seconds after deadlock or lock-table errors.
    if (timeout < 0) {
        for (;;) {
            if (KwFileLockSeam::fcntlLock(fd, F_SETLKW64, &request) == 0)
                return;
            int err = errno;
            if (err == EINTR || ((err == EDEADLK || err == ENOLCK) && transient.retry()))
                continue;
            KW_THROW(kLockOp, "Unable to lock " + fname + " for " + (exclusive ? "writing" : "reading") + ": " +
                                  KwErrorText(err));
        }
    }
    // With a time-out, the non-blocking F_SETLK64 is polled, and each pause doubles up to the
    // remaining time and 256 ms. With remaining 10 the pauses are 1, 2, 4 and then 3; remaining
    // then reaches 0 and TIMEOUT is thrown.
    int pause = 1;
    for (;;) {
        if (KwFileLockSeam::fcntlLock(fd, F_SETLK64, &request) == 0)
            return;
        int err = errno;
        // EAGAIN and EACCES mean that a conflicting lock is held elsewhere; both are retried until
        // the time runs out.
        bool heldElsewhere = err == EAGAIN || err == EACCES;
        if (!heldElsewhere && !((err == EDEADLK || err == ENOLCK) && transient.retry()))
            KW_THROW(kLockOp, "Unable to lock " + fname + " for " + (exclusive ? "writing" : "reading") + ": " +
                                  KwErrorText(err));
        KwFileLockSeam::sleepMs(pause);
        remaining -= pause;
        if (remaining < 1)
            KW_THROW(kLockOp, kTimeout);
        pause = std::min({2 * pause, remaining, 256});
    }
}

int KwFileLock::unlock()
{
    try {
        unlockSteps();
        return 0;
    } catch (const KwException& e) {
        return fail(e, false);
    }
}

void KwFileLock::unlockSteps()
{
    KwMonitorHold hold(KwFileLockSS::global_mon);
    adoptAfterFork();
    if (!inLocked)
        KW_THROW(kUnlockOp, "Can't unlock file: not locked.");
    pthread_t self = pthread_self();
    if (!pthread_equal(owner, self))
        KW_THROW(kUnlockOp, "Can't unlock file: not owner.");

    int exclusiveHolds = 0;
    int sharedHolds = 0;
    for (KwFileLock* other = KwFileLockSS::locked_flocks_list; other != nullptr; other = other->lockedNext) {
        if (other->fd != fd)
            continue;
        // A hold of another thread on the same descriptor fits only when both holds are shared;
        // any other mix is reported as an internal error.
        if ((exclusive || other->exclusive) && !pthread_equal(other->owner, self))
            KW_THROW(kUnlockOp, std::string("Internal error: Some other thread got a ") +
                                    (other->exclusive ? "RW" : "RO") + " lock while we held a " +
                                    (exclusive ? "RW" : "RO") + " lock");
        ++(other->exclusive ? exclusiveHolds : sharedHolds);
    }

    // This is the last exclusive hold. When shared holds of this thread remain, the write lock is
    // turned into a read lock in place; otherwise the fcntl lock is dropped.
    if (exclusive && exclusiveHolds == 1) {
        if (sharedHolds > 0) {
            // The thread's shared holds go on: the process keeps a read lock.
            struct flock64 request = WholeFile(F_RDLCK);
            while (KwFileLockSeam::fcntlLock(fd, F_SETLKW64, &request) != 0) {
                int err = errno;
                if (err != EINTR)
                    KW_THROW(kUnlockOp, "Unable to lock " + fname + " for writing: " + KwErrorText(err));
            }
        } else {
            release();
        }
    } else if (!exclusive && sharedHolds == 1 && exclusiveHolds == 0) {
        release();
    }

    unlinkLocked();
    hold.broadcast();
}

void KwFileLock::release()
{
    struct flock64 request = WholeFile(F_UNLCK);
    if (KwFileLockSeam::fcntlLock(fd, F_SETLK64, &request) != 0)
        KW_THROW(kUnlockOp, "Failed to unlock " + fname + ": " + KwErrorText(errno));
}

void KwFileLock::clearFnameAndFD()
{
    KwMonitorHold hold(KwFileLockSS::global_mon);
    adoptAfterFork();
    if (fd >= 0) {
        bool shared = false;
        // The descriptor is closed only when no other listed object uses it, since closing any
        // descriptor of a file drops all of the process's fcntl locks on it.
        for (KwFileLock* other = KwFileLockSS::all_flocks_list; other != nullptr && !shared; other = other->allNext)
            shared = other != this && other->fd == fd;
        if (!shared)
            ::close(fd);
    }
    fd = -1;
    fname.clear();
}

void KwFileLock::childPostFork()
{
    // Only the forking thread runs in the child; the monitor was made usable by the sync
    // objects' own fork handler, registered before this one.
    ++KwFileLockSS::generation;
    // The objects themselves are left untouched; at its next use, each one sees that its
    // generation is stale and re-enters the lists through adoptAfterFork.
    KwFileLockSS::all_flocks_list = nullptr;
    KwFileLockSS::locked_flocks_list = nullptr;
}

void KwFileLock::adoptAfterFork()
{
    if (generation == KwFileLockSS::generation)
        return;
    fd = -1;
    acquiring = false;
    inLocked = false;
    lockedNext = lockedPrev = nullptr;
    allNext = allPrev = nullptr;
    linkAll();
}

void KwFileLock::linkAll()
{
    // Stamps the object with the current fork generation, which marks it as a member of this
    // process's lists.
    generation = KwFileLockSS::generation;
    PushFront(KwFileLockSS::all_flocks_list, this, &KwFileLock::allNext, &KwFileLock::allPrev);
}

void KwFileLock::unlinkAll()
{
    Unlink(KwFileLockSS::all_flocks_list, this, &KwFileLock::allNext, &KwFileLock::allPrev);
}

void KwFileLock::linkLocked(pthread_t self)
{
    owner = self;
    inLocked = true;
    PushFront(KwFileLockSS::locked_flocks_list, this, &KwFileLock::lockedNext, &KwFileLock::lockedPrev);
}

void KwFileLock::unlinkLocked()
{
    Unlink(KwFileLockSS::locked_flocks_list, this, &KwFileLock::lockedNext, &KwFileLock::lockedPrev);
    // owner is kept; only inLocked marks whether the object holds a lock.
    inLocked = false;
}

#pragma once
// In-process synchronization objects that survive fork().
//
// Every critical section, monitor, semaphore and event is registered in the process-wide KwSync
// registry for its whole life. In the child of a fork() the registry re-creates the POSIX object
// inside every registered object, so the child can go on using locks that another thread of the
// parent happened to hold at the moment of the fork: critical sections come back free, a monitor
// held by the forking thread stays held (at its depth) by the child's thread, semaphores come back
// with count 0 and events keep their signalled state.
//
// Failures throw KwException with errno field -1. Time-outs are milliseconds; for semaphores and
// events a time-out of 2^31 or more waits without limit. Deadlines are wall-clock times.
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

class KwCriticalSectionH;
class KwMonitorH;
class KwSemaphoreH;
class KwEventH;

// The link of an object in its kind's registry list: a node of an intrusive, circular, doubly
// linked list whose static sentinel has no object. An unlinked node points to itself.
template <typename T>
struct KwSyncLink {
    KwSyncLink* next;
    KwSyncLink* prev;
    T* object;
};

// The registry of every live sync object, and its fork handlers.
class KwSync {
public:
    // Registers the fork handlers through the at-fork gate once per process and creates the list
    // mutex when it does not exist. Runs at load and at the start of every add operation, so
    // objects built by earlier static initializers are registered too. Throws when the mutex
    // cannot be made.
    static void init();

    // Link the object at the tail of its list, or unlink it, under the list mutex. Return the
    // lock or unlock result; when locking fails nothing changes. Never throw.
    static int addCriticalSection(KwCriticalSectionH* object);
    static int delCriticalSection(KwCriticalSectionH* object);
    static int addMonitor(KwMonitorH* object);
    static int delMonitor(KwMonitorH* object);
    static int addSemaphore(KwSemaphoreH* object);
    static int delSemaphore(KwSemaphoreH* object);
    static int addEvent(KwEventH* object);
    static int delEvent(KwEventH* object);

    // Fork handlers: prepare records the forking thread and holds the list mutex across the fork;
    // parent releases it; child re-creates every registered object's POSIX state (a monitor the
    // forking thread holds keeps its mutex held) and releases the list mutex, which the child's
    // thread holds.
    static void prepare();
    static void parent();
    static void child();

private:
    static int initLists();

    static KwSyncLink<KwCriticalSectionH> csec_list;
    static KwSyncLink<KwMonitorH> mon_list;
    static KwSyncLink<KwSemaphoreH> sem_list;
    static KwSyncLink<KwEventH> event_list;
    static pthread_mutex_t* list_mutex;
    static pthread_t fork_thread_id;
};

// The absolute wall-clock deadline ms milliseconds from now (microsecond resolution, saturating
// far in the future). Returns 0, or the errno of a failing clock read.
int KwSyncDeadline(unsigned long ms, timespec* deadline);

// True when a semaphore or event time-out means waiting without limit (2^31 ms or more).
inline bool KwSyncWaitsForever(unsigned long ms)
{
    return ms >= 0x80000000UL;
}

// A recursive critical section.
class KwCriticalSectionH {
public:
    KwCriticalSectionH();
    ~KwCriticalSectionH();
    KwCriticalSectionH(const KwCriticalSectionH&) = delete;
    KwCriticalSectionH& operator=(const KwCriticalSectionH&) = delete;

    // block true: waits as long as needed and returns true. block false: one attempt; false when
    // another thread holds the section.
    bool enter(bool block);
    // True only when the calling thread holds the section; leaves it as it found it.
    bool locked();
    // Releases one level of the caller's hold.
    void leave();

private:
    friend class KwSync;
    // Initializes a recursive mutex in place; returns the error number.
    static int initMutex(pthread_mutex_t* mutex);

    pthread_mutex_t mutex;
    int depth;
    KwSyncLink<KwCriticalSectionH> link;
};

// Holds a critical section (entered blocking) for one scope.
class KwCriticalSectionHold {
public:
    explicit KwCriticalSectionHold(KwCriticalSectionH* section) : m_section(section) { m_section->enter(true); }
    ~KwCriticalSectionHold() { m_section->leave(); }
    KwCriticalSectionHold(const KwCriticalSectionHold&) = delete;
    KwCriticalSectionHold& operator=(const KwCriticalSectionHold&) = delete;

private:
    KwCriticalSectionH* m_section;
};

// A monitor: a mutex with owner-thread recursion and one condition.
class KwMonitorH {
public:
    KwMonitorH();
    virtual ~KwMonitorH();
    KwMonitorH(const KwMonitorH&) = delete;
    KwMonitorH& operator=(const KwMonitorH&) = delete;

    // Enters (recursively for the owner, without touching the mutex); returns the new depth.
    int enter();
    // Owner only: leaves one level; the last level frees the monitor.
    void leave();
    // Owner only: releases the monitor completely, waits for one wake-up (spurious ones
    // included: callers re-test their condition) and re-enters at the same depth.
    void wait();
    // As wait(), until the deadline now + ms; false when the deadline passed. A large ms is a
    // long time-out, not an endless one. The caller owns the monitor again on every return.
    bool wait(unsigned long ms);
    // Owner only: wake one / every waiter.
    void signal();
    void broadcast();

private:
    friend class KwSync;
    bool ownedByCaller() const;
    void restore(pthread_t owner, int depth);

    pthread_mutex_t mutex;
    pthread_cond_t condition;
    pthread_t owner;
    KwSyncLink<KwMonitorH> link;
    int depth;
};

// A counting semaphore, private to the process.
class KwSemaphoreH {
public:
    // Refuses a negative count.
    explicit KwSemaphoreH(int initial);
    ~KwSemaphoreH();
    KwSemaphoreH(const KwSemaphoreH&) = delete;
    KwSemaphoreH& operator=(const KwSemaphoreH&) = delete;

    // Takes one unit, waiting as long as needed.
    void wait();
    // Takes one unit within ms; false at the deadline. 2^31 ms or more waits without limit.
    bool wait(unsigned long ms);
    // Adds n (positive) units, one post at a time.
    void release(int n);

private:
    friend class KwSync;
    sem_t semaphore;
    KwSyncLink<KwSemaphoreH> link;
};

// An event with manual or automatic reset.
class KwEventH {
public:
    explicit KwEventH(bool manualReset);
    ~KwEventH();
    KwEventH(const KwEventH&) = delete;
    KwEventH& operator=(const KwEventH&) = delete;

    // Returns when the event is signalled; an automatic-reset event is reset by the waiter that
    // consumes the signal.
    void wait();
    // As wait(), within ms; false at the deadline. 2^31 ms or more waits without limit. A signal
    // found after a time-out still counts.
    bool wait(unsigned long ms);
    // Signals the event: wakes every waiter (manual reset) or one (automatic reset). With no
    // waiter the event stays signalled.
    void set();
    // Clears the signalled state.
    void reset();

private:
    friend class KwSync;
    bool consume();
    void unlockAndThrowWait(int rc);

    bool manual_reset;
    bool signalled;
    int waiters;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    KwSyncLink<KwEventH> link;
};

// Plain-function interface over a critical section, as an opaque handle.
extern "C" {
// A new critical section, or NULL when it cannot be made.
void* csec_create(void);
// Enters (blocking); NULL and failures are ignored.
void csec_enter(void* section);
// Leaves one level; NULL and failures are ignored.
void csec_leave(void* section);
// Destroys and frees the section; NULL is ignored.
void csec_destroy(void* section);
}

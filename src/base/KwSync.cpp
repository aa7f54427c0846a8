/*
 * Keeps every live sync object on one of four intrusive lists under a lazily made list mutex, and
 * uses fork handlers to rebuild their POSIX state in the child. Objects link themselves through
 * the add and del calls; the fork gate runs prepare, which locks the list mutex so no list changes
 * during the fork, then parent or child, which releases it. Also supplies deadline arithmetic for
 * timed waits and a C handle interface to critical sections.
 */
#include "base/KwSync.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "base/KwHeapMutex.h"
#include "base/KwSysError.h"
#include "base/KwThread.h"

// The sentinels are constant-initialized, so objects built by any static initializer find them.
KwSyncLink<KwCriticalSectionH> KwSync::csec_list = {&KwSync::csec_list, &KwSync::csec_list, nullptr};
KwSyncLink<KwMonitorH> KwSync::mon_list = {&KwSync::mon_list, &KwSync::mon_list, nullptr};
KwSyncLink<KwSemaphoreH> KwSync::sem_list = {&KwSync::sem_list, &KwSync::sem_list, nullptr};
KwSyncLink<KwEventH> KwSync::event_list = {&KwSync::event_list, &KwSync::event_list, nullptr};
// Null until KwSlotMutex fills it in initLists; Unlink returns EINVAL while it is null.
pthread_mutex_t* KwSync::list_mutex = nullptr;
pthread_t KwSync::fork_thread_id = 0;

namespace {

// The list mutex as the prepare handler locked it, for the handlers after the fork.
pthread_mutex_t* s_listHeld = nullptr;

// Acquire load of a slot that another thread may fill in.
pthread_mutex_t* LoadListMutex(pthread_mutex_t* const& slot)
{
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

// Inserts before the sentinel: in an empty list head.next and head.prev both become the node, and
// the node points back to head both ways.
template <typename T>
int LinkAtTail(pthread_mutex_t* mutex, KwSyncLink<T>& head, KwSyncLink<T>& node)
{
    int rc = pthread_mutex_lock(mutex);
    if (rc != 0)
        return rc;
    node.prev = head.prev;
    node.next = &head;
    head.prev->next = &node;
    head.prev = &node;
    return pthread_mutex_unlock(mutex);
}

template <typename T>
int Unlink(pthread_mutex_t* mutex, KwSyncLink<T>& node)
{
    if (mutex == nullptr)
        return EINVAL;
    int rc = pthread_mutex_lock(mutex);
    if (rc != 0)
        return rc;
    node.prev->next = node.next;
    node.next->prev = node.prev;
    // A self-linked node makes a second Unlink of it change nothing.
    node.next = node.prev = &node;
    return pthread_mutex_unlock(mutex);
}

template <typename T, typename F>
void ForEach(KwSyncLink<T>& head, F action)
{
    // Starts after the sentinel and stops on returning to it, so the sentinel's null object is
    // never used.
    for (KwSyncLink<T>* node = head.next; node != &head; node = node->next)
        action(*node->object);
}

// Runs init during static initialization, so the fork handlers and the list mutex exist from load
// on.
struct KwSyncStaticInit {
    KwSyncStaticInit() { KwSync::init(); }
} s_syncStaticInit;

}  // namespace

int KwSync::initLists()
{
    static unsigned int atForkCalled = 0;
    // fetch_or returns the old bit: only the first caller sees 0 and registers, every later one
    // sees 1.
    if ((__atomic_fetch_or(&atForkCalled, 1U, __ATOMIC_ACQ_REL) & 1U) == 0)
        KwThread::atfork(&KwSync::prepare, &KwSync::parent, &KwSync::child);
    int rc = 0;
    // KwSlotMutex yields the slot's mutex, or null with rc set when it cannot be made.
    return KwSlotMutex(&list_mutex, rc) != nullptr ? 0 : rc;
}

void KwSync::init()
{
    int rc = initLists();
    if (rc != 0)
        KW_THROW_SYS("KwSync::init", "pthread_mutex_init", rc);
}

int KwSync::addCriticalSection(KwCriticalSectionH* object)
{
    int rc = initLists();
    return rc != 0 ? rc : LinkAtTail(LoadListMutex(list_mutex), csec_list, object->link);
}

int KwSync::delCriticalSection(KwCriticalSectionH* object)
{
    return Unlink(LoadListMutex(list_mutex), object->link);
}

int KwSync::addMonitor(KwMonitorH* object)
{
    int rc = initLists();
    return rc != 0 ? rc : LinkAtTail(LoadListMutex(list_mutex), mon_list, object->link);
}

int KwSync::delMonitor(KwMonitorH* object)
{
    return Unlink(LoadListMutex(list_mutex), object->link);
}

int KwSync::addSemaphore(KwSemaphoreH* object)
{
    int rc = initLists();
    return rc != 0 ? rc : LinkAtTail(LoadListMutex(list_mutex), sem_list, object->link);
}

int KwSync::delSemaphore(KwSemaphoreH* object)
{
    return Unlink(LoadListMutex(list_mutex), object->link);
}

int KwSync::addEvent(KwEventH* object)
{
    int rc = initLists();
    return rc != 0 ? rc : LinkAtTail(LoadListMutex(list_mutex), event_list, object->link);
}

int KwSync::delEvent(KwEventH* object)
{
    return Unlink(LoadListMutex(list_mutex), object->link);
}

void KwSync::prepare()
{
    // Recorded so child can tell which monitor holders are the forking thread.
    fork_thread_id = pthread_self();
    s_listHeld = KwLockForFork(&list_mutex);
}

void KwSync::parent()
{
    KwUnlockAfterFork(s_listHeld);
}

void KwSync::child()
{
    const char* const kFunction = "KwSync::child";
    const pthread_t self = pthread_self();
    ForEach(csec_list, [&](KwCriticalSectionH& section) {
        // Re-initialized whatever its state in the parent, with depth 0, so the section comes back
        // free.
        int rc = KwCriticalSectionH::initMutex(&section.mutex);
        if (rc != 0)
            KW_THROW_SYS(kFunction, "pthread_mutex_init", rc);
        section.depth = 0;
    });
    ForEach(mon_list, [&](KwMonitorH& monitor) {
        int rc = pthread_cond_init(&monitor.condition, nullptr);
        if (rc != 0)
            KW_THROW_SYS(kFunction, "pthread_cond_init", rc);
        if (monitor.depth != 0 && pthread_equal(monitor.owner, fork_thread_id)) {
            // The forking thread's hold continues in the child's only thread, which is the
            // forking thread: its (plain) mutex stays locked as it is.
            monitor.owner = self;
            return;
        }
        rc = pthread_mutex_init(&monitor.mutex, nullptr);
        if (rc != 0)
            KW_THROW_SYS(kFunction, "pthread_mutex_init", rc);
        monitor.depth = 0;
        monitor.owner = 0;
    });
    ForEach(sem_list, [&](KwSemaphoreH& semaphore) {
        if (sem_init(&semaphore.semaphore, 0, 0) != 0)
            KW_THROW_SYS(kFunction, "sem_init", errno);
    });
    ForEach(event_list, [&](KwEventH& event) {
        // The parent's waiting threads do not exist in the child, so the count restarts at 0.
        event.waiters = 0;
        int rc = pthread_mutex_init(&event.mutex, nullptr);
        if (rc != 0)
            KW_THROW_SYS(kFunction, "pthread_mutex_init", rc);
        rc = pthread_cond_init(&event.condition, nullptr);
        if (rc != 0)
            KW_THROW_SYS(kFunction, "pthread_cond_init", rc);
    });
    // The list mutex locked by prepare is released by its holder, the forking thread.
    int rc = KwUnlockAfterFork(s_listHeld);
    if (rc != 0)
        KW_THROW_SYS(kFunction, "pthread_mutex_unlock", rc);
}

int KwSyncDeadline(unsigned long ms, timespec* deadline)
{
    timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        return errno;
    const uint64_t kMaxMicros = INT64_MAX;
    uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_usec);
    // Checking against the room left divided by 1000 keeps add * 1000 from overflowing; e.g. ms
    // 1500 at 10 s + 200000 µs gives 11700000 µs, so tv_sec 11 and tv_nsec 700000000.
    uint64_t add = static_cast<uint64_t>(ms);
    // Far-future time-outs saturate instead of wrapping into the past.
    if (add > (kMaxMicros - micros) / 1000ULL)
        micros = kMaxMicros;
    else
        micros += add * 1000ULL;
    deadline->tv_sec = static_cast<time_t>(micros / 1000000ULL);
    deadline->tv_nsec = static_cast<long>((micros % 1000000ULL) * 1000ULL);
    return 0;
}

extern "C" void* csec_create(void)
{
    try {
        // nothrow new gives null when memory runs out; the catch turns a throwing constructor into
        // null too.
        return new (std::nothrow) KwCriticalSectionH;
    } catch (...) {
        return nullptr;
    }
}

extern "C" void csec_enter(void* section)
{
    if (section == nullptr)
        return;
    try {
        static_cast<KwCriticalSectionH*>(section)->enter(true);
    } catch (...) {
    }
}

extern "C" void csec_leave(void* section)
{
    if (section == nullptr)
        return;
    try {
        static_cast<KwCriticalSectionH*>(section)->leave();
    } catch (...) {
    }
}

extern "C" void csec_destroy(void* section)
{
    // Deleting null does nothing.
    delete static_cast<KwCriticalSectionH*>(section);
}

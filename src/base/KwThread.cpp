/*
 * Wraps POSIX threads in KwThread objects that start every thread through one entry function, and
 * provides a process-wide fork gate plus a thread-end callback registry. The gate installs a
 * single pthread_atfork triple that runs registered handler records under the gate mutex, prepare
 * newest first and parent and child oldest first, and records the process id of the current
 * process. New threads copy their start record, run the user function with exceptions logged, then
 * run the thread-end callbacks. KwMutex and C functions taking opaque handles sit on top.
 */
#include "base/KwThread.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/KwForkRepair.h"
#include "base/KwHeapMutex.h"
#include "base/KwSysError.h"
#include "events/EvEvent.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace {

// Default stack size in bytes (512 KiB), applied by create through stackSize.
const unsigned int kStackSize = 524288;

// Heap record passing the start function and argument to the new thread; start_func frees it, or
// create does when no thread started.
struct StartRecord {
    void* (*fn)(void*);
    void* arg;
};

// --- at-fork gate: plain static storage, zero before any static initializer runs ---

struct HandlerRecord {
    HandlerRecord* next;  // newer
    HandlerRecord* prev;  // older
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

// 0 until init installs the gate; then the pid of this process, re-stored in each fork child.
int s_mainPid = 0;
pthread_mutex_t* s_gateMutex = nullptr;
// The gate mutex as GatePrepare locked it, for the handlers after the fork.
pthread_mutex_t* s_gateHeld = nullptr;
HandlerRecord* s_oldest = nullptr;
HandlerRecord* s_newest = nullptr;

pthread_mutex_t* GateMutex()
{
    return __atomic_load_n(&s_gateMutex, __ATOMIC_ACQUIRE);
}

void GatePrepare()
{
    // Holding the gate mutex across the fork keeps addHandlers from changing the list mid-fork;
    // with A registered before B, prepare runs B then A, and parent and child run A then B.
    s_gateHeld = KwLockForFork(&s_gateMutex);
    for (HandlerRecord* record = s_newest; record != nullptr; record = record->prev) {
        if (record->prepare != nullptr)
            record->prepare();
    }
}

void GateParent()
{
    for (HandlerRecord* record = s_oldest; record != nullptr; record = record->next) {
        if (record->parent != nullptr)
            record->parent();
    }
    // Released only after every parent handler has run.
    KwUnlockAfterFork(s_gateHeld);
}

void GateChild()
{
    // Released first: a child handler may register handlers of its own.
    KwUnlockAfterFork(s_gateHeld);
    // The handlers make locks and state that the parent's threads used anew in place.
    KwForkRepair repair;
    for (HandlerRecord* record = s_oldest; record != nullptr; record = record->next) {
        if (record->child != nullptr)
            record->child();
    }
    // Stored after the child handlers, so getMainThreadPID reports the child's own pid from then
    // on.
    __atomic_store_n(&s_mainPid, static_cast<int>(getpid()), __ATOMIC_RELEASE);
}

// --- thread-end registry ---

typedef std::vector<std::pair<void (*)(void*), void*>> AtExitList;

pthread_once_t s_atExitOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t* s_atExitMutex = nullptr;
AtExitList* s_atExitList = nullptr;

// Run through pthread_once, so the mutex and list are made once however many threads call init.
void CreateAtExitRegistry()
{
    s_atExitMutex = new pthread_mutex_t;
    pthread_mutex_init(s_atExitMutex, nullptr);
    s_atExitList = new AtExitList;
}

struct KwThreadStaticInit {
    KwThreadStaticInit() { KwThreadAtExit::init(); }
} s_threadStaticInit;

// Its constructor calls init, installing the fork gate during static initialization.
KwThreadAtForkGate s_gate;

}  // namespace

// --- KwThread ---

KwThread::KwThread() : detached(false), running(false), threadId(0), stackSize(kStackSize) {}

KwThread::~KwThread()
{
    // A running joinable thread is detached, not joined, so destroying the object never waits for
    // it.
    if (running && !detached)
        detachThread();
}

int KwThread::fail(const char* text, int err)
{
    // lastError becomes the text, a newline and the system text; the result is -1.
    lastError = std::string(text) + "\n" + KwErrorText(err);
    return -1;
}

int KwThread::create(void* (*fn)(void*), void* arg, bool detachedThread, const char* operation)
{
    if (running) {
        lastError = std::string(operation) + ": The thread is already running.";
        return -1;
    }
    EvEvent::reconnectAfterFork();
    const std::string failure = std::string(operation) + ": Failed to create thread:";
    StartRecord* record = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
    if (record == nullptr)
        return fail(failure.c_str(), ENOMEM);
    record->fn = fn;
    record->arg = arg;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, stackSize);
        // Detached threads also get system contention scope; joinable ones keep the default.
        if (rc == 0 && detachedThread)
            rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (rc == 0 && detachedThread)
            rc = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
        pthread_t started = 0;
        if (rc == 0)
            rc = pthread_create(&started, &attr, &KwThread::start_func, record);
        pthread_attr_destroy(&attr);
        // threadId changes only when a thread really started.
        if (rc == 0)
            threadId = started;
    }
    if (rc != 0) {
        // No thread owns the record, so it is freed here; running and detached keep their values.
        free(record);
        return fail(failure.c_str(), rc);
    }
    running = true;
    detached = detachedThread;
    return 0;
}

int KwThread::createThread(void* (*fn)(void*), void* arg)
{
    return create(fn, arg, false, "KwThread::createThread()");
}

int KwThread::createDetachedThread(void* (*fn)(void*), void* arg)
{
    return create(fn, arg, true, "KwThread::createDetachedThread()");
}

int KwThread::joinThread(void** result)
{
    // A never-started or already joined object joins nothing and succeeds.
    if (!running)
        return 0;
    if (detached) {
        lastError = "KwThread::joinThread(): Can't join a detached thread.";
        return -1;
    }
    int rc = pthread_join(threadId, result);
    if (rc != 0)
        return fail("KwThread::joinThread(): Failed to join thread:", rc);
    // Cleared so the same object can create a new thread.
    running = false;
    detached = false;
    threadId = 0;
    return 0;
}

int KwThread::detachThread()
{
    if (!running)
        return 0;
    if (detached) {
        lastError = "KwThread::detachThread(): Can't detach a detached thread.";
        return -1;
    }
    int rc = pthread_detach(threadId);
    if (rc != 0)
        return fail("KwThread::detachThread(): Failed to detach thread:", rc);
    // running stays true, so a later joinThread refuses and the destructor leaves it alone.
    detached = true;
    return 0;
}

int KwThread::terminateThread()
{
    if (!running)
        return 0;
    // Cancellation is deferred (set in start_func), so the thread ends at its next cancellation
    // point, possibly after this returns.
    int rc = pthread_cancel(threadId);
    // ESRCH means the thread is already gone, which counts as success.
    if (rc != 0 && rc != ESRCH)
        return fail("KwThread::terminateThread(): Failed to cancel thread:", rc);
    // The object forgets the thread without joining it: a joinable one is detached, so that the
    // system frees it when it ends instead of keeping it for a join that never comes.
    if (!detached)
        pthread_detach(threadId);
    running = false;
    detached = false;
    return 0;
}

int KwThread::terminateThread(unsigned long threadId, std::string& error)
{
    if (threadId == 0) {
        error = "Invalid thread ID";
        return -1;
    }
    // Cancels by id with no object state; the id is cast straight to pthread_t.
    int rc = pthread_cancel(static_cast<pthread_t>(threadId));
    if (rc != 0) {
        error = "Failed to cancel thread: " + KwErrorText(rc);
        return -1;
    }
    return 0;
}

int KwThread::suspendThread()
{
    // Both suspend and resume always fail with -1 and a message.
    lastError = "KwThread::suspendThread(): Suspending a single thread is not supported.";
    return -1;
}

int KwThread::resumeThread()
{
    lastError = "KwThread::resumeThread(): Resuming a single thread is not supported.";
    return -1;
}

const char* KwThread::getLastError() const
{
    // The pointer stays valid until lastError next changes.
    return lastError.empty() ? nullptr : lastError.c_str();
}

int KwThread::getMainThreadPID()
{
    return __atomic_load_n(&s_mainPid, __ATOMIC_ACQUIRE);
}

pthread_t KwThread::getCurrentThreadID()
{
    return pthread_self();
}

unsigned long KwThread::pthread2threadId(const unsigned long& thread)
{
    return thread;
}

int KwThread::atfork(void (*prepare)(), void (*parent)(), void (*child)())
{
    // Any error number from the gate becomes -1.
    return KwThreadAtForkGate::addHandlers(prepare, parent, child) == 0 ? 0 : -1;
}

void KwThread::addAtExitCB(void (*callback)(void*), void* argument)
{
    KwThreadAtExit::add(callback, argument);
}

void KwThread::delAtExitCB(void (*callback)(void*), void* argument)
{
    KwThreadAtExit::del(callback, argument);
}

// The forced unwind of a cancelled thread has no C++ object behind it; binding the handler's
// reference to it is the documented way to catch it, not a null dereference.
__attribute__((no_sanitize("null"))) void* KwThread::start_func(void* startRecord)
{
    StartRecord* record = static_cast<StartRecord*>(startRecord);
    void* (*fn)(void*) = record->fn;
    void* arg = record->arg;
    // Freed before fn runs, so the record does not live as long as the thread.
    free(record);
    // Deferred, not asynchronous: a cancel that struck inside malloc or a lock would leave them
    // broken for the whole process. The library's threads block in select/read, which are
    // cancellation points.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    void* result = nullptr;
    try {
        if (fn != nullptr)
            result = fn(arg);
    } catch (abi::__forced_unwind&) {
        // A cancelled thread must unwind to its end; swallowing this would abort the process.
        throw;
    } catch (const KwException& ex) {
        // Logged under the function name the exception carries.
        EvDebug().Error(ex.func_name, "%s", ex.message);
        result = nullptr;
    } catch (const std::exception& ex) {
        // Anything escaping a thread would end the host process.
        EvDebug().Error("KwThread::start_func", "Unhandled exception: %s", ex.what());
        result = nullptr;
    } catch (...) {
        EvDebug().Error("KwThread::start_func", "Unhandled exception of an unknown type.");
        result = nullptr;
    }
    // Reached after fn returns or after a caught exception; a cancellation rethrows above and
    // skips these callbacks.
    KwThreadAtExit::call();
    return result;
}

pthread_t kw_thr_self()
{
    return pthread_self();
}

// --- KwThreadAtForkGate ---

KwThreadAtForkGate::KwThreadAtForkGate()
{
    init();
}

int KwThreadAtForkGate::init()
{
    int expected = 0;
    // Two racing callers may both read 0, but only the one whose compare-exchange wins installs
    // the handlers.
    if (__atomic_load_n(&s_mainPid, __ATOMIC_ACQUIRE) == 0 &&
        __atomic_compare_exchange_n(&s_mainPid, &expected, static_cast<int>(getpid()), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        int rc = pthread_atfork(&GatePrepare, &GateParent, &GateChild);
        if (rc != 0) {
            // Back to 0 so a later init tries the install again.
            __atomic_store_n(&s_mainPid, 0, __ATOMIC_RELEASE);
            return rc;
        }
    }
    int rc = 0;
    // The gate mutex is made whether or not this call installed the handlers.
    return KwSlotMutex(&s_gateMutex, rc) != nullptr ? 0 : rc;
}

int KwThreadAtForkGate::addHandlers(void (*prepare)(), void (*parent)(), void (*child)())
{
    int rc = init();
    if (rc != 0)
        return rc;
    // malloc returns null instead of throwing, reported as ENOMEM.
    HandlerRecord* record = static_cast<HandlerRecord*>(malloc(sizeof(HandlerRecord)));
    if (record == nullptr)
        return ENOMEM;
    *record = HandlerRecord{nullptr, nullptr, prepare, parent, child};
    pthread_mutex_t* mutex = GateMutex();
    rc = pthread_mutex_lock(mutex);
    if (rc != 0) {
        free(record);
        return rc;
    }
    // Appended as newest; the first record also becomes s_oldest.
    record->prev = s_newest;
    if (s_newest != nullptr)
        s_newest->next = record;
    else
        s_oldest = record;
    s_newest = record;
    pthread_mutex_unlock(mutex);
    return 0;
}

// --- KwThreadAtExit ---

void KwThreadAtExit::init()
{
    pthread_once(&s_atExitOnce, &CreateAtExitRegistry);
}

void KwThreadAtExit::add(void (*callback)(void*), void* argument)
{
    if (callback == nullptr)
        return;
    init();
    pthread_mutex_lock(s_atExitMutex);
    bool present = false;
    // A pair already present is not added again, so each (callback, argument) appears once.
    for (const auto& entry : *s_atExitList)
        present = present || (entry.first == callback && entry.second == argument);
    if (!present)
        s_atExitList->emplace_back(callback, argument);
    pthread_mutex_unlock(s_atExitMutex);
}

void KwThreadAtExit::del(void (*callback)(void*), void* argument)
{
    if (callback == nullptr)
        return;
    init();
    pthread_mutex_lock(s_atExitMutex);
    for (auto it = s_atExitList->begin(); it != s_atExitList->end(); ++it) {
        if (it->first == callback && it->second == argument) {
            // add keeps pairs unique, so removing the first match removes the pair.
            s_atExitList->erase(it);
            break;
        }
    }
    pthread_mutex_unlock(s_atExitMutex);
}

void KwThreadAtExit::call()
{
    init();
    pthread_mutex_lock(s_atExitMutex);
    // Callbacks run in registration order with the registry mutex held.
    for (const auto& entry : *s_atExitList)
        entry.first(entry.second);
    pthread_mutex_unlock(s_atExitMutex);
}

// --- KwMutex ---

KwMutex::KwMutex()
{
    // error keeps the first failing result; lock and unlock return it without touching the mutex,
    // and the destructor then destroys nothing.
    error = pthread_mutexattr_init(&attributes);
    if (error != 0)
        return;
    error = pthread_mutex_init(&mutex, &attributes);
    if (error != 0)
        pthread_mutexattr_destroy(&attributes);
}

KwMutex::~KwMutex()
{
    if (error != 0)
        return;
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attributes);
}

int KwMutex::lock()
{
    return error != 0 ? error : pthread_mutex_lock(&mutex);
}

int KwMutex::unlock()
{
    return error != 0 ? error : pthread_mutex_unlock(&mutex);
}

// --- plain functions ---

extern "C" void* kwthread_create(void* (*fn)(void*), void* arg)
{
    return KwGuardEntry("kwthread_create", nullptr, [&]() -> void* {
        // nothrow new gives null on exhaustion; the unique_ptr frees the object when createThread
        // fails, and on success ownership passes to the caller.
        std::unique_ptr<KwThread> thread(new (std::nothrow) KwThread);
        if (thread == nullptr || thread->createThread(fn, arg) != 0)
            return nullptr;
        return thread.release();
    });
}

extern "C" void kwthread_destroy(void* handle)
{
    KwGuardVoidEntry("kwthread_destroy", [&] {
        // Deleting a running joinable thread's object detaches the thread; a null handle deletes
        // nothing.
        delete static_cast<KwThread*>(handle);
    });
}

extern "C" int kwthread_detach(void* handle)
{
    return KwGuardEntry("kwthread_detach", -1, [&]() -> int {
        // A null handle gives -1 like a failed detach.
        return handle != nullptr ? static_cast<KwThread*>(handle)->detachThread() : -1;
    });
}

extern "C" int kwthread_atfork(void (*prepare)(), void (*parent)(), void (*child)())
{
    return KwGuardEntry("kwthread_atfork", -1, [&]() -> int {
        return KwThread::atfork(prepare, parent, child);
    });
}

extern "C" int kwthread_get_main_thread_pid(void)
{
    return KwGuardEntry("kwthread_get_main_thread_pid", 0, [&]() -> int {
        return KwThread::getMainThreadPID();
    });
}

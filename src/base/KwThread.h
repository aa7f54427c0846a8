#pragma once
// Threads of the library, the at-fork gate and the thread-end registry.
//
// KwThread is the one way the library starts threads. Every fork handler of the library is
// registered through KwThread::atfork: prepare handlers run newest first, parent and child
// handlers oldest first, and the gate's mutex is held across fork(). Callbacks registered with
// addAtExitCB run on every thread that KwThread started, just before it ends normally.
//
// Threads are cancelled in deferred mode: a cancel request takes effect at the next cancellation
// point (select, read, sleep ...), never in the middle of a memory allocation or a lock.
#include <pthread.h>

#include <string>

#include "foundation/KwExport.h"

class KwThread {
public:
    // Idle: not running, not detached, thread id 0, 512 KiB of stack for every thread it starts.
    KwThread();
    // Detaches a running joinable thread; never stops it.
    virtual ~KwThread();
    KwThread(const KwThread&) = delete;
    KwThread& operator=(const KwThread&) = delete;

    // Start a joinable / detached thread running fn(arg). 0, or -1 with the last error set (also
    // when this object already runs a thread, which is left alone). Never throw.
    int createThread(void* (*fn)(void*), void* arg);
    int createDetachedThread(void* (*fn)(void*), void* arg);
    // Waits for the thread and stores its result through result (may be null); the object is
    // idle again afterwards. 0 at once when nothing runs; -1 for a detached thread.
    int joinThread(void** result);
    // Detaches a running joinable thread; -1 when it is detached already.
    int detachThread();
    // Asks the running thread to cancel and forgets it without joining (a joinable thread is
    // detached, so that it is freed when it ends). A thread that already ended counts as
    // cancelled.
    int terminateThread();
    // Cancels any thread by id; the failure text goes into error.
    static int terminateThread(unsigned long threadId, std::string& error);
    // Suspending or resuming a single thread is not possible here (a stop signal would stop the
    // whole host process): both always return -1 with a "not supported" text.
    int suspendThread();
    int resumeThread();
    // The last failure text, or null when there was none.
    const char* getLastError() const;

    // The process id taken at load, and the child's own id after every fork().
    static int getMainThreadPID();
    static pthread_t getCurrentThreadID();
    static unsigned long pthread2threadId(const unsigned long& thread);

    // Registers fork handlers (each may be null) through the at-fork gate. 0, or -1 when the
    // gate cannot be set up. Registrations are never removed.
    static int atfork(void (*prepare)(), void (*parent)(), void (*child)());
    // Register / remove a callback run by every ending KwThread thread. A null callback is
    // ignored; a (callback, argument) pair is kept once. Callbacks must not register or remove
    // callbacks themselves.
    static void addAtExitCB(void (*callback)(void*), void* argument);
    static void delAtExitCB(void (*callback)(void*), void* argument);

    // The routine every created thread runs.
    static void* start_func(void* record);

protected:
    // For a fork handler in the child: the thread this object started runs only in the parent, so
    // the object forgets it and its destructor neither detaches nor cancels an id that names no
    // thread here. Touches nothing but the object.
    void forgetThreadAfterFork()
    {
        running = false;
        threadId = 0;
    }

private:
    int create(void* (*fn)(void*), void* arg, bool detachedThread, const char* operation);
    int fail(const char* text, int err);

    bool detached;
    bool running;
    pthread_t threadId;
    unsigned int stackSize;
    std::string lastError;
};

// pthread_self() of the caller.
pthread_t kw_thr_self();

// The gate through which the library's fork handlers are registered. Its state is plain static
// storage, so registrations made by static initializers that run before this class's own are kept.
class KwThreadAtForkGate {
public:
    KwThreadAtForkGate();
    // Takes the process id and registers the gate with pthread_atfork once per process; creates
    // the gate mutex when it is missing. 0, or an error number.
    static int init();
    // Appends a handler record (the newest). 0, or an error number.
    static int addHandlers(void (*prepare)(), void (*parent)(), void (*child)());
};

// Callbacks run by ending KwThread threads, in the order of registration.
class KwThreadAtExit {
public:
    // Creates the registry's mutex and list when missing.
    static void init();
    static void add(void (*callback)(void*), void* argument);
    static void del(void (*callback)(void*), void* argument);
    // Runs every callback on the calling thread, under the registry mutex.
    static void call();
};

// A plain, non-recursive mutex: locking it twice from one thread blocks that thread.
class KwMutex {
public:
    KwMutex();
    virtual ~KwMutex();
    KwMutex(const KwMutex&) = delete;
    KwMutex& operator=(const KwMutex&) = delete;

    // The set-up error when there was one (nothing is locked), else the pthread result.
    int lock();
    int unlock();

private:
    pthread_mutex_t mutex;
    pthread_mutexattr_t attributes;
    int error;
};

// Plain-function interface; the handle is a KwThread*.
extern "C" {
// A new object running fn(arg) in a joinable thread, or null on any failure.
KW_EXPORT void* kwthread_create(void* (*fn)(void*), void* arg);
// Deletes the object (its thread goes on, detached); null is ignored.
KW_EXPORT void kwthread_destroy(void* handle);
// detachThread() on the handle; -1 for null.
KW_EXPORT int kwthread_detach(void* handle);
// KwThread::atfork: 0, or -1 on any failure.
KW_EXPORT int kwthread_atfork(void (*prepare)(), void (*parent)(), void (*child)());
KW_EXPORT int kwthread_get_main_thread_pid(void);
}

#pragma once
// A mutex shared by every process of the machine that uses the same name under the same
// instance, and recursive for the thread that holds it.
//
// A name N is two files in the lock directory: "mutex_N.lock", whose exclusive record lock is the
// mutex, and "mutex_N.fifo", whose write end every live object of the name keeps open. A name is
// live while some process holds an object of it; files left behind by ended processes are found
// stale (no writer on the FIFO) and made anew, and the last object of a live name removes them.
// When a holder ends without unlocking, the system drops its record lock and the mutex is free.
//
// Failures throw KwException (errno field -1). Time-outs are milliseconds; 2^31 or more waits
// without limit. A forked child inherits the FIFO descriptor and keeps the name live; the
// object's monitor and file lock re-initialize themselves in the child.
#include <pthread.h>

#include <string>

#include "base/KwFileLock.h"
#include "base/KwMonitor.h"

class KwNamedMutex {
public:
    // Joins the live name, or (re)creates its files, under the directory lock. Refuses a null or
    // empty name and one holding '/'; the name goes into the file names as it is.
    explicit KwNamedMutex(const char* name);
    // Releases the levels the calling thread still holds and closes the FIFO; the last object of
    // the name in any process removes both files. Never throws. Must not run while another thread
    // holds or waits for this object.
    ~KwNamedMutex();
    KwNamedMutex(const KwNamedMutex&) = delete;
    KwNamedMutex& operator=(const KwNamedMutex&) = delete;

    // Acquires, waiting as long as needed; recursive for the holding thread.
    void lock();
    // Acquires within ms milliseconds, for the wait on other threads of the process and on other
    // processes together; false on time-out. 0 tests once.
    bool lock(unsigned long ms);
    // Releases one level. Only the holding thread may call it ("Can't release lock that I don't
    // own").
    void unlock();

    // The lock directory (set up when it is not).
    static std::string getLockDir();

private:
    friend class FXNamedMutex;

    void joinOrCreate();
    // Under the directory lock: closes the FIFO's write end and removes both files when no other
    // object of the name is left. Throws when the FIFO cannot be probed.
    void releaseName();
    // Inside the monitor: releases one level of the calling thread's hold.
    void unlockHeld();

    std::string name;
    std::string fifoPath;
    std::string lockPath;
    KwMonitor monitor;
    KwFileLock fileLock;
    // Recursion depth of the holding thread; 0 when this object does not hold the mutex.
    int count;
    pthread_t owner;
    // The FIFO's write end, open for the object's whole life; -1 when none.
    int fifoFd;
};

#pragma once
// Handles that own one registered sync object each (critical section, monitor, semaphore), with
// the semantics, failures and fork behaviour of the object they hold.
#include "base/KwSync.h"

class KwCriticalSection {
public:
    KwCriticalSection();
    ~KwCriticalSection();
    KwCriticalSection(const KwCriticalSection&) = delete;
    KwCriticalSection& operator=(const KwCriticalSection&) = delete;

    bool enter(bool block);
    void leave();

private:
    KwCriticalSectionH* impl;
};

class KwMonitor {
public:
    // Throws the plain string "Not enough memory to initialize KwMonitor" when the monitor cannot
    // be allocated.
    KwMonitor();
    virtual ~KwMonitor();
    KwMonitor(const KwMonitor&) = delete;
    KwMonitor& operator=(const KwMonitor&) = delete;

    int enter();
    void leave();
    void wait();
    void signal();
    // The monitor object itself, for the timed wait and broadcast.
    KwMonitorH* monitor() const { return impl; }

private:
    KwMonitorH* impl;
};

class KwSemaphore {
public:
    // Throws the plain string "Not enough memory to initialize KwSemaphore" when the semaphore
    // cannot be allocated.
    explicit KwSemaphore(int initial);
    ~KwSemaphore();
    KwSemaphore(const KwSemaphore&) = delete;
    KwSemaphore& operator=(const KwSemaphore&) = delete;

    void wait();
    bool wait(unsigned long ms);
    void release(int n);

private:
    KwSemaphoreH* impl;
};

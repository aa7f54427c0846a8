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

// Holds a critical section for a scope: enters it (waiting) when made, leaves it when destroyed.
class KwCriticalSectionGuard {
public:
    explicit KwCriticalSectionGuard(KwCriticalSection& section) : section(section) { section.enter(true); }
    ~KwCriticalSectionGuard() { section.leave(); }
    KwCriticalSectionGuard(const KwCriticalSectionGuard&) = delete;
    KwCriticalSectionGuard& operator=(const KwCriticalSectionGuard&) = delete;

private:
    KwCriticalSection& section;
};

// Holds a critical section for a scope when one is given: enters it (waiting) when made, leaves
// it when destroyed; a null section makes a guard that does nothing.
class KwCriticalSectionLock {
public:
    explicit KwCriticalSectionLock(KwCriticalSection* section) : section(section)
    {
        if (section != nullptr)
            section->enter(true);
    }
    ~KwCriticalSectionLock()
    {
        if (section != nullptr)
            section->leave();
    }
    KwCriticalSectionLock(const KwCriticalSectionLock&) = delete;
    KwCriticalSectionLock& operator=(const KwCriticalSectionLock&) = delete;

private:
    KwCriticalSection* section;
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

// An event object: holds one KwEventH. Automatic reset unless manualReset.
class KwEvent {
public:
    // Throws the plain string "Not enough memory to initialize KwEvent" when the event cannot be
    // allocated.
    explicit KwEvent(bool manualReset = false);
    ~KwEvent();
    KwEvent(const KwEvent&) = delete;
    KwEvent& operator=(const KwEvent&) = delete;

    // Signals the event and wakes its waiters.
    void set();
    void reset();
    void wait();
    // False when ms passed without a signal.
    bool wait(unsigned long ms);
    KwEventH* event() const { return impl; }

private:
    KwEventH* impl;
};

// A monitor held for one scope, left and entered again around calls that must run outside it.
class KwMonitorHold {
public:
    explicit KwMonitorHold(KwMonitor* monitor) : m_monitor(monitor) { enter(); }
    ~KwMonitorHold()
    {
        if (m_held)
            m_monitor->leave();
    }
    KwMonitorHold(const KwMonitorHold&) = delete;
    KwMonitorHold& operator=(const KwMonitorHold&) = delete;

    void enter()
    {
        m_monitor->enter();
        m_held = true;
    }
    void leave()
    {
        m_held = false;
        m_monitor->leave();
    }
    void broadcast() { m_monitor->monitor()->broadcast(); }
    void wait() { m_monitor->wait(); }
    // Waits at most ms milliseconds; false when the time passed.
    bool wait(unsigned long ms) { return m_monitor->monitor()->wait(ms); }

private:
    KwMonitor* m_monitor;
    bool m_held = false;
};

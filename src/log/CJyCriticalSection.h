#pragma once
#include <pthread.h>

#include "foundation/CJyError.h"

// A recursive lock built from two plain mutexes: the main mutex is held while a thread owns the
// section, the guard mutex protects the owner and the nesting count. The owning thread may enter
// again; it must leave as often as it entered. Not copyable.
//
// Every live section is listed process-wide, so that the child of a fork() can go on logging: the
// forking thread holds every section across the fork (a thread that holds one is let finish), and
// the child starts with each free, or still held where the forking thread held it before.
class CJyCriticalSection {
public:
    CJyCriticalSection();
    ~CJyCriticalSection();
    CJyCriticalSection(const CJyCriticalSection&) = delete;
    CJyCriticalSection& operator=(const CJyCriticalSection&) = delete;

    // Blocks until the calling thread owns the section (at once when it owns it already). A
    // failing lock of the main mutex gives the errno-kind error "pthread_mutex_lock() failed"
    // with the returned code, and the section is not owned.
    CJyError Enter();
    // Drops one level; the last level releases the section. A caller that does not own it gets
    // the errno-kind error 1 "Attempt to unlock a mutex not held by this thread" and nothing
    // changes; a failing unlock of the main mutex gives "pthread_mutex_unlock() failed".
    CJyError Leave();

    // The fork handlers of the list, registered through the library's at-fork gate by the first
    // section made. They allocate nothing.
    static void ForkPrepare();
    static void ForkParent();
    static void ForkChild();

private:
    pthread_mutex_t m_main;
    pthread_mutex_t m_guard;
    int m_count;
    pthread_t m_owner;
    // For the prepare handler: enters the section when that needs no wait; true when entered.
    bool TryEnterForFork();
    // Leaves every section the prepare handler entered.
    static void LeaveHeldForFork();

    // Links of the process-wide list of live sections.
    CJyCriticalSection* m_next;
    CJyCriticalSection* m_prev;
    // Entered by the prepare handler, left after the fork in both processes.
    bool m_heldForFork;
};

// Holds a critical section for its scope, also while an exception passes. Failures of Enter and
// Leave are not reported: the holders are logging paths that must not fail.
class CJyCriticalSectionLock {
public:
    explicit CJyCriticalSectionLock(CJyCriticalSection& section) : m_section(section) { m_section.Enter(); }
    ~CJyCriticalSectionLock() { m_section.Leave(); }
    CJyCriticalSectionLock(const CJyCriticalSectionLock&) = delete;
    CJyCriticalSectionLock& operator=(const CJyCriticalSectionLock&) = delete;

private:
    CJyCriticalSection& m_section;
};

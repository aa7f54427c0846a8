/*
 * Each lock operation holds the guarding monitor through Enter for its whole run; waits sleep on
 * that monitor and every release broadcasts, so each waiter rechecks its own condition after any
 * change.
 */
#include "base/KwRW.h"

namespace {

// Holds a monitor for one scope. The monitor is owned again after every failed wait, so leaving
// it on the way out is always right.
class Enter {
public:
    explicit Enter(KwMonitor* monitor) : m_monitor(monitor) { m_monitor->enter(); }
    // A failing leave is swallowed, since this destructor may run while an exception from wait is
    // unwinding.
    ~Enter()
    {
        try {
            m_monitor->leave();
        } catch (...) {
        }
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

private:
    KwMonitor* m_monitor;
};

}  // namespace

void KwSplitRW::readLock(KwMonitor* guard)
{
    Enter hold(guard);
    const pthread_t self = pthread_self();
    // The write owner may also read.
    if (getWriteCnt() != 0 && pthread_equal(owner, self)) {
        // The reader count sits in the low bits, so adding one to state adds one reader.
        ++state;
        return;
    }
    // Present readers are joined, even past a waiting writer, but only while no writer holds
    // the lock: the write owner's own read locks must not let other threads in beside it.
    if (getReadCnt() != 0 && getWriteCnt() == 0) {
        ++state;
        return;
    }
    while (getWriteCnt() != 0)
        guard->wait();
    // While a writer waits and no reader is present, a new reader waits for a change and then for
    // any writer that got in; the loop ends once the mark is gone or readers are back.
    while ((state & kWriterWaiting) != 0 && getReadCnt() == 0) {
        guard->wait();
        while (getWriteCnt() != 0)
            guard->wait();
    }
    ++state;
}

void KwSplitRW::readUnlock(KwMonitor* guard)
{
    Enter hold(guard);
    if (getReadCnt() == 0)
        return;
    --state;
    guard->monitor()->broadcast();
}

void KwSplitRW::writeLock(KwMonitor* guard)
{
    Enter hold(guard);
    const pthread_t self = pthread_self();
    for (;;) {
        if (getReadCnt() == 0 && getWriteCnt() == 0) {
            // Assigning rather than adding also clears a waiting mark left by this or another
            // writer.
            state = 1U << kWriterShift;
            owner = self;
            return;
        }
        if (getReadCnt() == 0 && pthread_equal(owner, self)) {
            state = (state + (1U << kWriterShift)) & ~kWriterWaiting;
            return;
        }
        state |= kWriterWaiting;
        guard->wait();
    }
}

void KwSplitRW::writeUnlock(KwMonitor* guard)
{
    Enter hold(guard);
    if (getWriteCnt() == 0)
        return;
    state -= 1U << kWriterShift;
    if (getWriteCnt() == 0)
        owner = 0;
    guard->monitor()->broadcast();
}

void KwSplitRW::downgrade(KwMonitor* guard)
{
    Enter hold(guard);
    if (getWriteCnt() == 0)
        return;
    // Example: depth 1 and no readers, state 0x00200000 becomes 0x00000001, so no writer can get
    // in between.
    state = state - (1U << kWriterShift) + 1U;
    if (getWriteCnt() == 0)
        owner = 0;
    guard->monitor()->broadcast();
}

KwWriteLock::KwWriteLock(KwRW* rw) : held(nullptr), guard(nullptr), readMode(false)
{
    reset(rw);
}

KwWriteLock::~KwWriteLock()
{
    try {
        release();
    } catch (...) {
    }
}

void KwWriteLock::release()
{
    // The fields are cleared before unlocking, so an unlock that throws leaves nothing for the
    // destructor to release twice.
    KwSplitRW* lock = held;
    held = nullptr;
    const bool read = readMode;
    readMode = false;
    if (lock == nullptr)
        return;
    if (read)
        lock->readUnlock(guard);
    else
        lock->writeUnlock(guard);
}

void KwWriteLock::reset(KwRW* rw)
{
    release();
    guard = rw;
    if (rw == nullptr)
        return;
    // rw is both the state and its guarding monitor.
    rw->writeLock(rw);
    held = rw;
}

KwComplexLock::KwComplexLock() : state(0), holders(0LL) {}

KwComplexLock::KwComplexLock(const KwComplexLock&) : state(0), holders(0LL) {}

void KwComplexLock::rdlock()
{
    Enter hold(&monitor);
    while ((state & kWriter) != 0)
        monitor.wait();
    state |= kReaders;
    holders++;
}

void KwComplexLock::rwlock()
{
    Enter hold(&monitor);
    while ((state & (kReaders | kWriter)) != 0)
        monitor.wait();
    state |= kWriter;
    holders++;
}

void KwComplexLock::unlock()
{
    Enter hold(&monitor);
    // holders counts the readers or the one writer; only the last unlock clears the flag, e.g. two
    // readers: 2 to 1 returns, 1 to 0 clears kReaders and wakes the waiters.
    if (--holders != 0)
        return;
    if ((state & kWriter) != 0)
        state &= ~kWriter;
    else if ((state & kReaders) != 0)
        state &= ~kReaders;
    monitor.monitor()->broadcast();
}

#pragma once
// Reader/writer locks built on a monitor: the split lock KwSplitRW with its lock KwRW and scoped
// write guard KwWriteLock, and the simple KwComplexLock. Each keeps its state in plain fields,
// changed only inside its monitor; every release broadcasts. Failures are those of the monitor.
#include <pthread.h>

#include "base/KwAtomic.h"
#include "base/KwMonitor.h"

// The state of a reader/writer lock; every operation takes the monitor that guards it (the
// monitor part of the same KwRW). Readers join present readers even while a writer waits; the
// write lock is recursive for its owner, who may also take read locks; a writer that finds the
// lock busy marks itself waiting, and new readers then wait until it has had its turn.
class KwSplitRW {
public:
    static constexpr unsigned int kReaderMask = 0x001FFFFFU;   // bits 0-20: readers
    static constexpr unsigned int kWriterShift = 21;           // bits 21-30: writer depth
    static constexpr unsigned int kWriterMask = 0x7FE00000U;
    static constexpr unsigned int kWriterWaiting = 0x80000000U;  // bit 31

    KwSplitRW() : state(0), owner(0) {}

    void readLock(KwMonitor* guard);
    // Nothing happens when there is no reader.
    void readUnlock(KwMonitor* guard);
    void writeLock(KwMonitor* guard);
    // Nothing happens when there is no writer.
    void writeUnlock(KwMonitor* guard);
    // Turns one write level into a read lock in one step.
    void downgrade(KwMonitor* guard);
    // Unguarded reads of the reader count and the writer depth.
    unsigned int getReadCnt() const { return state & kReaderMask; }
    unsigned int getWriteCnt() const { return (state & kWriterMask) >> kWriterShift; }

    unsigned int state;
    pthread_t owner;
};

// A reader/writer lock: the state guarded by its own monitor.
class KwRW : public KwSplitRW, public KwMonitor {
};

// Holds the write lock of a KwRW for a scope. When readMode is set, the release is a read
// unlock instead (for a holder that downgraded the lock through its KwSplitRW part).
class KwWriteLock {
public:
    // Takes the write lock of rw; a null rw holds nothing.
    explicit KwWriteLock(KwRW* rw);
    ~KwWriteLock();
    KwWriteLock(const KwWriteLock&) = delete;
    KwWriteLock& operator=(const KwWriteLock&) = delete;

    // Releases what the guard holds, then holds and write-locks rw (null: holds nothing).
    void reset(KwRW* rw);

    KwSplitRW* held;
    KwMonitor* guard;
    bool readMode;

private:
    void release();
};

// A simple reader/writer lock, not recursive: a holder calls neither rdlock nor rwlock again
// before its unlock, and every unlock balances an rdlock or rwlock (unchecked). Readers keep
// admitting readers while a writer waits.
class KwComplexLock {
public:
    static constexpr int kReaders = 1;
    static constexpr int kWriter = 2;

    KwComplexLock();
    // A new, unlocked lock; nothing of other's state is taken over.
    KwComplexLock(const KwComplexLock& other);
    KwComplexLock& operator=(const KwComplexLock&) = delete;

    void rdlock();
    void rwlock();
    void unlock();

    int state;
    KwMonitor monitor;
    KwAtomicU64_t holders;
};

#pragma once
// A counting semaphore shared by every process of the machine that opens the same name under
// the same instance.
//
// The semaphore is the FIFO "sem_<name>" in the lock directory; its units are bytes 0xEA in the
// FIFO's buffer. Every object keeps both ends open, so the units live only while some process
// holds the semaphore: when the last holder is gone the system drops them, and the next object
// of the name starts afresh with its initial count. A holder that dies therefore never keeps the
// units away from later users for good.
//
// Failures throw KwException (errno field -1). Time-outs are milliseconds; 2^31 or more waits
// without limit. A forked child inherits both descriptors and shares the units with its parent.
// Several threads may wait on one object; each unit goes to exactly one waiter.
#include <string>

class KwNamedSemaphore {
public:
    // Joins the live semaphore of the name (its count unchanged), or creates it with initial
    // units (a negative count counts as 0; 4,096 or more is refused). joined, when given,
    // receives whether a live semaphore was joined. With openExistingOnly nothing is created:
    // no live semaphore of the name throws. Refuses a null or empty name and one holding '/'.
    KwNamedSemaphore(const char* name, int initial, bool* joined = nullptr, bool openExistingOnly = false);
    // Closes both ends; the last holder in any process removes the FIFO. Never throws.
    ~KwNamedSemaphore();
    KwNamedSemaphore(const KwNamedSemaphore&) = delete;
    KwNamedSemaphore& operator=(const KwNamedSemaphore&) = delete;

    // Takes one unit, waiting as long as needed.
    void wait();
    // Takes one unit within ms milliseconds; false when none came. 0 tests once without waiting.
    // Returns by its deadline also when another waiter takes the unit it saw coming.
    bool wait(unsigned long ms);
    // Adds n (positive) units. Blocks while the FIFO's buffer is full.
    void release(int n);

    // The lock directory (set up when it is not).
    static std::string getLockDir();

private:
    void joinOrCreate(int initial, bool* joined, bool openExistingOnly);
    // Reads one unit without waiting: true for a unit, false when none is there.
    bool takeAvailable();
    void closeBoth();

    // The FIFO's write end; -1 when none. Blocking.
    int writeFd;
    // The FIFO's read end; -1 when none. Non-blocking: waits happen in poll, so a
    // unit taken by another waiter in the meantime never blocks the read.
    int readFd;
    std::string name;
    std::string fifoPath;
};

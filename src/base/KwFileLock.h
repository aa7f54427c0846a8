#pragma once
// Shared (read) and exclusive (write) locks on a named file, between the processes of a machine
// and between the threads of one process.
//
// fcntl record locks belong to the process, and closing any descriptor of a file drops every lock
// the process holds on it. So the process keeps one descriptor per lock-file path, shared by all
// lock objects of that path, and arbitrates between its own threads before it touches fcntl: a
// thread takes the fcntl lock only as the process's first hold of its kind, and releases it only
// with the process's last hold. Holds of one thread on one file never wait for each other, in any
// mix of kinds; holds of different threads follow reader/writer rules.
//
// Lock files are never read or written: a missing one is created empty.
#include <pthread.h>

#include <string>

class KwMonitor;

class KwFileLock {
public:
    // EXCLUSIVE asks for an fcntl write lock; any other value for a read lock.
    enum LockType { SHARED = 0, EXCLUSIVE = 1 };

    // An unlocked object without a descriptor. throwFlag true: failures other than the time-out
    // are thrown as KwException; false: they are results. Either way the last-error text is set.
    explicit KwFileLock(bool throwFlag);
    // Releases a lock this thread holds (failures ignored), forgets the descriptor (closing it
    // when no other object uses it) and wakes waiting threads.
    ~KwFileLock();
    KwFileLock(const KwFileLock&) = delete;
    KwFileLock& operator=(const KwFileLock&) = delete;

    // Locks path (compared as text) for the calling thread; a lock already held by this object is
    // released first. timeout is in milliseconds; negative waits without limit. Returns 0 when
    // locked, -2 on time-out (never thrown), -1 on another failure in return-code mode.
    int lock(const char* path, LockType type, int timeout);
    int lock(const std::string& path, LockType type, int timeout);
    // Releases the calling thread's lock of this object. 0, or -1 on failure in return-code mode
    // ("Can't unlock file: not locked.", "Can't unlock file: not owner." ...).
    int unlock();
    // Forgets the path and the descriptor; the descriptor is closed only when no other object
    // shares it.
    void clearFnameAndFD();
    // The formatError text of the last failure, or null when there was none.
    const char* getLastError() const;
    // From now on the object opens its lock files without following a symbolic link in the last
    // component: such a path fails to open ("Unable to open lock file ..."). For lock files in
    // directories that other users may write to.
    void refuseSymlinks() { noFollow = true; }

    // Fork handler of the child: empties both object lists. fcntl locks are not inherited, and
    // objects copied into the child are forgotten there (see adoptAfterFork).
    static void childPostFork();

    // The object that registers the fork handlers when the library is loaded.
    class ForkHandler {
    public:
        ForkHandler();
    };

private:
    friend class KwFileLockSS;

    void lockSteps(const std::string& path, LockType type, int timeout);
    void takeDescriptor(const std::string& path);
    bool blockedWithinProcess(pthread_t self) const;
    void countHolds(int& exclusiveHolds, int& sharedHolds) const;
    void acquireFcntl(int timeout, int& remaining);
    void unlockSteps();
    void release();
    // An object copied into a forked child belongs to no list of the child: it is entered afresh,
    // without lock and without descriptor. The inherited descriptor stays open, since closing it
    // would drop the child's own locks on that file.
    void adoptAfterFork();
    void linkAll();
    void unlinkAll();
    void linkLocked(pthread_t self);
    void unlinkLocked();
    int fail(const class KwException& e, bool timeoutAllowed);

    int fd;
    std::string fname;
    std::string lastError;
    bool throwOnError;
    bool noFollow;
    bool exclusive;
    bool acquiring;
    pthread_t owner;
    // Links of the list of all objects and of the list of holding objects (newest first).
    KwFileLock* allNext;
    KwFileLock* allPrev;
    KwFileLock* lockedNext;
    KwFileLock* lockedPrev;
    bool inLocked;
    // The fork generation in which the object entered the lists.
    unsigned generation;
};

// Process-wide state of the file locks: the monitor that guards both lists (waiters wait on it,
// every release broadcasts), the list of all objects and the list of objects that hold or are
// acquiring a lock, both newest first.
class KwFileLockSS {
public:
    // Creates the monitor and registers the fork handlers once per process. Throws KwException
    // when the monitor cannot be made.
    static void init();

    static KwMonitor* global_mon;
    static KwFileLock* all_flocks_list;
    static KwFileLock* locked_flocks_list;
    // Counts the forks this process descends from since load; objects of an older generation
    // were copied from a parent.
    static unsigned generation;
};

/*
 * A mutex shared between processes and recursive per thread. Within the process, threads queue on
 * a KwMonitor, and count and owner record the holding thread and its depth. Across processes, the
 * exclusive record lock on the lock file is held while count is above zero. Whether a name is in
 * use is read from its FIFO: each object keeps a write end open, and a non-blocking read gives
 * EAGAIN while any writer exists and end-of-file once none does. Construction and releaseName both
 * run under the directory lock, so joining, creating and removing a name's files never interleave
 * across processes.
 */
#include "base/KwNamedMutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/KwNamedSyncStaticStorage.h"
#include "base/KwSync.h"
#include "base/KwSysError.h"
#include "foundation/KwException.h"

namespace {

const char* const kConstruct = "KwNamedMutex";
const char* const kDestruct = "~KwNamedMutex";

}  // namespace

KwNamedMutex::KwNamedMutex(const char* mutexName)
    : name(mutexName != nullptr ? mutexName : ""), fileLock(true), count(0), owner(0), fifoFd(-1)
{
    fileLock.refuseSymlinks();
    std::string dirLock;
    std::string directory = KwNamedSyncStaticStorage::lockDirectory(&dirLock);
    if (name.empty())
        KW_THROW(kConstruct, "Cannot create a named mutex with empty or NULL name.");
    if (name.find('/') != std::string::npos)
        KW_THROW(kConstruct, "Slashes are not allowed in mutex names: " + name);
    fifoPath = directory + "/mutex_" + name + ".fifo";
    lockPath = directory + "/mutex_" + name + ".lock";

    // The directory lock spans the probe and the opens, so another process's releaseName cannot
    // unlink the files in between.
    KwNamedSyncDirLock held(dirLock);
    try {
        joinOrCreate();
    } catch (...) {
        // The destructor does not run for a throwing constructor, so the write end, if opened, is
        // closed here.
        KwNamedSyncClose(fifoFd);
        throw;
    }
}

void KwNamedMutex::joinOrCreate()
{
    // Both paths are checked with lstat, so a symbolic link or a file of the wrong type counts as
    // absent.
    if (KwNamedSyncPathIs(fifoPath, S_IFIFO) && KwNamedSyncPathIs(lockPath, S_IFREG)) {
        int reader = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | KW_NAMED_SYNC_OPEN_FLAGS);
        if (reader < 0)
            KW_THROW(kConstruct, "Failed to open " + fifoPath + " for reading: " + KwErrorText(errno));
        char byte = 0;
        ssize_t got = read(reader, &byte, 1);
        int err = errno;
        // On an empty non-blocking FIFO, EAGAIN means a writer is open (the name is live) and 0
        // means none is (stale). No object ever writes, so a byte read is garbage.
        if (got < 0 && err == EAGAIN) {
            // A writer exists: the name is live. The open returns at once, the read end being open.
            fifoFd = open(fifoPath.c_str(), O_WRONLY | KW_NAMED_SYNC_OPEN_FLAGS);
            err = errno;
            close(reader);
            if (fifoFd < 0)
                KW_THROW(kConstruct, "Failed to open " + fifoPath + " for writing: " + KwErrorText(err));
            return;
        }
        close(reader);
        if (got > 0)
            KW_THROW(kConstruct, "Read some garbage from FIFO " + fifoPath);
        if (got < 0)
            KW_THROW(kConstruct, "Failed to read from " + fifoPath + ": " + KwErrorText(err));
        // End of file: no writer is left, both files are stale.
    }

    // Stale or half-made files are removed first; unlink errors are ignored because the files may
    // not exist.
    unlink(fifoPath.c_str());
    unlink(lockPath.c_str());
    if (mkfifo(fifoPath.c_str(), 0666) != 0)
        KW_THROW(kConstruct, "Failed to create FIFO " + fifoPath + ": " + KwErrorText(errno));
    int lockFile = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | KW_NAMED_SYNC_OPEN_FLAGS, 0666);
    if (lockFile < 0)
        KW_THROW(kConstruct, "Failed to create lock file " + lockPath + ": " + KwErrorText(errno));
    close(lockFile);
    // The read end is opened non-blocking first, so the blocking write-only open finds a reader
    // and returns at once. Afterwards only the write end is kept.
    int reader = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | KW_NAMED_SYNC_OPEN_FLAGS);
    if (reader < 0)
        KW_THROW(kConstruct, "Failed to open FIFO " + fifoPath + " for writing: " + KwErrorText(errno));
    fifoFd = open(fifoPath.c_str(), O_WRONLY | KW_NAMED_SYNC_OPEN_FLAGS);
    int err = errno;
    close(reader);
    if (fifoFd < 0)
        KW_THROW(kConstruct, "Failed to open FIFO " + fifoPath + " for writing: " + KwErrorText(err));
}

KwNamedMutex::~KwNamedMutex()
{
    try {
        // The monitor is held while the calling thread's levels are released, one unlockHeld per
        // level; count 2 held by the caller takes two calls.
        KwMonitorHold hold(&monitor);
        pthread_t self = pthread_self();
        try {
            while (count > 0 && pthread_equal(owner, self))
                unlockHeld();
        } catch (const KwException&) {
            // The record lock goes with the file lock member at the latest.
        }
        // releaseName runs even when unlocking threw.
        releaseName();
    } catch (...) {
        // A destructor reports nothing: the files stay, and the next constructor of the name
        // finds out whether they are stale.
    }
    // releaseName closes the write end itself; this close covers the paths where it never ran.
    KwNamedSyncClose(fifoFd);
}

void KwNamedMutex::releaseName()
{
    KwNamedSyncDirLock held(KwNamedSyncDirLock::forFileIn(fifoPath));
    int reader = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | KW_NAMED_SYNC_OPEN_FLAGS);
    int openErr = errno;
    // The object's own write end is closed before the probe, so end-of-file means no other object
    // of the name remains in any process.
    KwNamedSyncClose(fifoFd);
    if (reader < 0)
        KW_THROW(kDestruct, "Failed to open FIFO " + fifoPath + " for reading: " + KwErrorText(openErr));
    char byte = 0;
    ssize_t got = read(reader, &byte, 1);
    int err = errno;
    close(reader);
    if (got > 0)
        KW_THROW(kDestruct, "Read some garbage from FIFO " + fifoPath);
    // EAGAIN here means other writers remain, and the files are kept.
    if (got < 0 && err != EAGAIN)
        KW_THROW(kDestruct, "Failed to read one byte from FIFO " + fifoPath + ": " + KwErrorText(err));
    if (got == 0) {
        // No writer is left: this was the last object of the name anywhere.
        unlink(fifoPath.c_str());
        unlink(lockPath.c_str());
    }
}

void KwNamedMutex::lock()
{
    KwMonitorHold hold(&monitor);
    pthread_t self = pthread_self();
    // Other threads of this process wait on the monitor; the holding thread passes straight
    // through.
    while (count > 0 && !pthread_equal(owner, self))
        hold.wait();
    // The record lock is taken only for the first level; deeper levels just raise count.
    if (count == 0)
        fileLock.lock(lockPath, KwFileLock::EXCLUSIVE, -1);
    ++count;
    owner = self;
}

bool KwNamedMutex::lock(unsigned long ms)
{
    if (KwSyncWaitsForever(ms)) {
        lock();
        return true;
    }
    KwMonitorHold hold(&monitor);
    const char* const function = "KwNamedMutex::lock";
    uint64_t now = KwNamedSyncNowMs(function);
    // One deadline covers both the in-process wait and the file lock. With ms 500, if other
    // threads hold the mutex for 300 ms, the file lock gets the remaining 200.
    uint64_t deadline = now + ms;
    pthread_t self = pthread_self();
    while (count > 0 && !pthread_equal(owner, self)) {
        if (now >= deadline)
            return false;
        // The timed wait can end early on a broadcast, so the time is read again and the loop
        // re-tests.
        hold.wait(static_cast<unsigned long>(deadline - now));
        now = KwNamedSyncNowMs(function);
    }
    if (count > 0) {
        ++count;
        return true;
    }
    // Once the deadline has passed, the file lock gets 0 ms rather than a negative time.
    int remaining = now < deadline ? static_cast<int>(deadline - now) : 0;
    // A result of -2 is treated as a time-out; count and owner stay unchanged.
    if (fileLock.lock(lockPath, KwFileLock::EXCLUSIVE, remaining) == -2)
        return false;
    ++count;
    owner = self;
    return true;
}

void KwNamedMutex::unlock()
{
    KwMonitorHold hold(&monitor);
    unlockHeld();
}

void KwNamedMutex::unlockHeld()
{
    if (count == 0 || !pthread_equal(owner, pthread_self()))
        KW_THROW("KwNamedMutex::unlock", "Can't release lock that I don't own");
    // Waiting threads re-test once this thread leaves the monitor, whatever the release gives.
    monitor.monitor()->broadcast();
    // The record lock goes only with the last level, and owner is cleared so a zero count is never
    // matched to this thread.
    if (--count == 0) {
        owner = 0;
        fileLock.unlock();
    }
}

std::string KwNamedMutex::getLockDir()
{
    return KwNamedSyncStaticStorage::lockDirectory();
}

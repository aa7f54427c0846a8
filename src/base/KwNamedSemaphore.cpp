/*
 * A counting semaphore between processes, kept in a FIFO whose buffer holds one byte per unit.
 * release writes units on the blocking write end, and wait reads them one at a time from the
 * non-blocking read end, polling while none is there. Every object keeps both ends open. A
 * non-blocking write-only open succeeds when some read end exists and fails with ENXIO otherwise,
 * so the constructor uses it to choose between joining and creating. The destructor uses the same
 * probe to remove the FIFO after the last holder. Construction and removal both run under the
 * directory lock.
 */
#include "base/KwNamedSemaphore.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/KwNamedSyncStaticStorage.h"
#include "base/KwSync.h"
#include "base/KwSysError.h"
#include "foundation/FXString.h"
#include "foundation/KwException.h"
#include "net/JyPollOne.h"

namespace {

const char* const kConstruct = "KwNamedSemaphore";
const char* const kWait = "KwNamedSemaphore::wait";
const char* const kRelease = "KwNamedSemaphore::release";

// One unit of the semaphore.
const unsigned char kUnit = 0xEA;
// The initial count must stay well below the FIFO's capacity.
const int kMaxInitial = 4096;

// Writes one unit; false with errno set when the write fails.
bool WriteUnit(int fd)
{
    // Interrupted writes are retried. A write of zero bytes is reported as EIO, so callers always
    // have an errno to format.
    for (;;) {
        ssize_t written = write(fd, &kUnit, 1);
        if (written == 1)
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = EIO;
        return false;
    }
}

}  // namespace

KwNamedSemaphore::KwNamedSemaphore(const char* semaphoreName, int initial, bool* joined, bool openExistingOnly)
    : writeFd(-1), readFd(-1), name(semaphoreName != nullptr ? semaphoreName : "")
{
    std::string dirLock;
    std::string directory = KwNamedSyncStaticStorage::lockDirectory(&dirLock);
    if (name.empty())
        KW_THROW(kConstruct, "Cannot create a named semaphore with empty or NULL name.");
    if (name.find('/') != std::string::npos)
        KW_THROW(kConstruct, "Slashes are not allowed in semaphore names: " + name);
    fifoPath = directory + "/sem_" + name;
    // The check runs before clamping: 4096 is refused, while -5 becomes 0. The initial units are
    // written on a blocking write end while the directory lock is held, so they must fit in the
    // FIFO's buffer.
    if (initial >= kMaxInitial)
        KW_THROW(kConstruct, FXString::Format("Initial semaphore value is too large: %d (must be less than %d)",
                                              initial, kMaxInitial));
    if (initial < 0)
        initial = 0;

    // The directory lock keeps this join-or-create from interleaving with another object's removal
    // of the FIFO.
    KwNamedSyncDirLock held(dirLock);
    try {
        joinOrCreate(initial, joined, openExistingOnly);
    } catch (...) {
        // closeBoth closes whichever ends were opened before the failure; the destructor does not
        // run here.
        closeBoth();
        throw;
    }
}

void KwNamedSemaphore::joinOrCreate(int initial, bool* joined, bool openExistingOnly)
{
    if (KwNamedSyncPathIs(fifoPath, S_IFIFO)) {
        // O_NONBLOCK makes the open fail with ENXIO when no read end exists, instead of waiting
        // for a reader.
        writeFd = open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | KW_NAMED_SYNC_OPEN_FLAGS);
        if (writeFd < 0 && errno != ENXIO)
            KW_THROW(kConstruct, "Failed to open FIFO " + fifoPath + " for writing: " + KwErrorText(errno));
        if (writeFd >= 0) {
            // Live: some process reads it. Our own read end opens at once.
            readFd = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | KW_NAMED_SYNC_OPEN_FLAGS);
            if (readFd < 0)
                KW_THROW(kConstruct, "Failed to open FIFO " + fifoPath + " for reading: " + KwErrorText(errno));
            // A joined write end is switched to blocking, like a created one, so release waits
            // while the buffer is full.
            int flags = fcntl(writeFd, F_GETFL);
            if (flags < 0)
                KW_THROW(kConstruct, "F_GETFL failed: " + KwErrorText(errno));
            if (fcntl(writeFd, F_SETFL, flags & ~O_NONBLOCK) != 0)
                KW_THROW(kConstruct, "F_SETFL failed: " + KwErrorText(errno));
        }
        // ENXIO: nobody reads it, the FIFO was left behind by processes that ended.
    }
    // The semaphore counts as joined only when both ends opened; joined receives this even when
    // the constructor throws next.
    bool live = writeFd >= 0 && readFd >= 0;
    if (joined != nullptr)
        *joined = live;
    if (live)
        return;

    // With openExistingOnly, the constructor throws before any file is removed or created.
    if (openExistingOnly)
        KW_THROW(kConstruct, "Unable to find existing semaphore with name \"" + name + "\"");
    // A stale FIFO has no holders, so the system has already dropped its units; it is replaced
    // with an empty one.
    unlink(fifoPath.c_str());
    if (mkfifo(fifoPath.c_str(), 0666) != 0)
        KW_THROW(kConstruct, "Failed to create FIFO " + fifoPath + ": " + KwErrorText(errno));
    // The non-blocking read end is opened first, so the blocking write-only open returns at once.
    readFd = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | KW_NAMED_SYNC_OPEN_FLAGS);
    if (readFd < 0)
        KW_THROW(kConstruct, "Failed to open FIFO " + fifoPath + " for reading: " + KwErrorText(errno));
    // Returns at once: the read end is open.
    writeFd = open(fifoPath.c_str(), O_WRONLY | KW_NAMED_SYNC_OPEN_FLAGS);
    if (writeFd < 0)
        KW_THROW(kConstruct, "Failed to open FIFO " + fifoPath + " for writing: " + KwErrorText(errno));
    // The FIFO starts with one unit byte per initial unit; initial 3 writes three bytes.
    for (int i = 0; i < initial; ++i) {
        if (!WriteUnit(writeFd))
            KW_THROW(kConstruct, "Failed to set semaphore initial value: " + KwErrorText(errno));
    }
}

KwNamedSemaphore::~KwNamedSemaphore()
{
    try {
        // The directory lock keeps a constructor from joining the FIFO while this object probes
        // and removes it.
        KwNamedSyncDirLock held(KwNamedSyncDirLock::forFileIn(fifoPath));
        closeBoth();
        // With its own ends closed, the object probes the FIFO: a successful open means another
        // reader holds it, ENXIO means none is left, and any other error leaves the file in place.
        int probe = open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | KW_NAMED_SYNC_OPEN_FLAGS);
        if (probe >= 0)
            close(probe);  // Another process still holds the semaphore.
        else if (errno == ENXIO)
            unlink(fifoPath.c_str());
    } catch (...) {
        // The FIFO stays; the next constructor of the name finds out whether it is stale.
    }
    // The second close covers the path where taking the directory lock threw before the first.
    closeBoth();
}

void KwNamedSemaphore::closeBoth()
{
    KwNamedSyncClose(readFd);
    KwNamedSyncClose(writeFd);
}

bool KwNamedSemaphore::takeAvailable()
{
    for (;;) {
        unsigned char byte = 0;
        ssize_t got = read(readFd, &byte, 1);
        if (got == 1) {
            if (byte != kUnit)
                KW_THROW(kWait, "Read garbage from FIFO " + name);
            return true;
        }
        // This object's own write end stays open, so end-of-file can only come from a broken FIFO
        // and is thrown.
        if (got == 0)
            KW_THROW(kWait, "Unexpected EOF in FIFO " + name);
        if (errno == EINTR)
            continue;
        // EAGAIN means the buffer is empty: no unit now, and the caller decides whether to wait.
        if (errno == EAGAIN)
            return false;
        KW_THROW(kWait, "Failed to read from FIFO " + name + ": " + KwErrorText(errno));
    }
}

void KwNamedSemaphore::wait()
{
    // A wakeup whose unit another waiter took, or an interrupted poll, just loops back to the
    // read.
    while (!takeAvailable()) {
        pollfd readable {readFd, POLLIN, 0};
        if (poll(&readable, 1, -1) < 0 && errno != EINTR)
            KW_THROW_SYS(kWait, "poll", errno);
    }
}

bool KwNamedSemaphore::wait(unsigned long ms)
{
    if (KwSyncWaitsForever(ms)) {
        wait();
        return true;
    }
    // The deadline is fixed once, so rounds lost to other waiters share the same budget.
    uint64_t deadline = KwNamedSyncNowMs(kWait) + ms;
    for (;;) {
        uint64_t now = KwNamedSyncNowMs(kWait);
        // Once the deadline passes, left is 0, so the last round polls without waiting; ms 0 tests
        // once this way.
        uint64_t left = deadline > now ? deadline - now : 0;
        // A wait on the FIFO alone, whatever its descriptor number.
        int ready = 0;
        // An interrupted poll falls through to the deadline check and goes round again.
        if (JyPollOne(readFd, JY_POLL_READ | JY_POLL_EXCEPT, static_cast<int64_t>(left), &ready) < 0 && errno != EINTR)
            KW_THROW_SYS(kWait, "select", errno);
        if (ready != 0) {
            if ((ready & JY_POLL_EXCEPT) != 0)
                KW_THROW(kWait, "Error in FIFO " + name);
            // Another waiter may have taken the unit since the wait saw it: then wait on for the
            // next one within the same deadline.
            if (takeAvailable())
                return true;
        }
        // The clock is read again here, so a round that ends before the deadline polls once more
        // for the time left.
        if (KwNamedSyncNowMs(kWait) >= deadline)
            return false;
    }
}

void KwNamedSemaphore::release(int n)
{
    // n is checked before anything is written, so a refused call adds no units.
    if (n <= 0)
        KW_THROW(kRelease, "Increment must be positive.");
    // Units are written one at a time, and a failure keeps those already written: with n 5, a
    // failure on the third write leaves two units added.
    for (int i = 0; i < n; ++i) {
        if (!WriteUnit(writeFd))
            KW_THROW(kRelease, "Failed to write to FIFO " + name + ": " + KwErrorText(errno));
    }
}

std::string KwNamedSemaphore::getLockDir()
{
    return KwNamedSyncStaticStorage::lockDirectory();
}

#pragma once
// The lock directory that named mutexes and named semaphores share.
//
// The directory is "locks" under the focused instance's temporary directory, or under "/tmp"
// when there is no focus or that directory is missing or its path too long. It holds the
// directory lock file ".dir_lock", whose exclusive lock covers every creation and destruction of
// a named mutex or semaphore in any process, and the FIFOs and lock files of the names. The
// directory follows the instance focus: a focus change sets it up anew for later objects.
//
// "/tmp/locks" may be made by any user of the machine before us. It is used only when it is a
// real directory (not a symbolic link) owned by root or by this process's user; files in it are
// opened without following symbolic links.
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/KwFileLock.h"

class KwNamedSyncStaticStorage {
public:
    // Sets up the lock directory when it is not set up (joining the product group first, so the
    // directory and its files get that group), and registers focusChanged with the instance focus
    // once. Throws KwException ("KwNamedSyncStaticStorage::init") when the directory cannot be
    // created or is not safe to use; the directory then stays not set up and the next call tries
    // again. Thread-safe.
    static void init();
    // The focus-change callback: forgets the lock directory and sets it up again for the new
    // focus. A failure is logged; the next named mutex or semaphore tries again. It runs under
    // the focus's callback lock, which therefore comes before this class's lock: nothing here
    // registers the callback while holding its own lock.
    static void focusChanged(const char* focus, void* data);

    // init(), then the lock directory and (when asked) the directory lock file, read together.
    static std::string lockDirectory(std::string* dirLock = nullptr);

    // Test-only: forgets the directory and the callback registration, and takes fallbackBase in
    // place of "/tmp" from now on.
    static void resetForTest(const char* fallbackBase = "/tmp");

    // The lock directory path; empty while it is not set up.
    static char lock_dir[2048];
    // lock_dir + "/.dir_lock".
    static char lock_dir_lock[2048];
    // True once focusChanged is registered with the instance focus.
    static bool cb_added;

private:
    static void registerForFocusChanges();
    static void setUp();
};

// Holds the exclusive lock of a directory lock file for one scope, waiting as long as needed.
// The lock file is opened without following a symbolic link. Failures of the lock are thrown as
// the file lock's KwException.
class KwNamedSyncDirLock {
public:
    explicit KwNamedSyncDirLock(const std::string& dirLockPath);
    ~KwNamedSyncDirLock();
    KwNamedSyncDirLock(const KwNamedSyncDirLock&) = delete;
    KwNamedSyncDirLock& operator=(const KwNamedSyncDirLock&) = delete;

    // The directory lock file of the lock directory that holds path (a FIFO or lock file).
    static std::string forFileIn(const std::string& path);

private:
    KwFileLock m_lock;
};

// The wall clock in milliseconds (seconds * 1,000 + microseconds / 1,000), which the deadlines of
// the named locks use. A failing clock throws KwException from function with "gettimeofday()
// failed: " and the system's text.
uint64_t KwNamedSyncNowMs(const char* function);

// Flags added to every open of a FIFO or lock file in the lock directory: never through a
// symbolic link in the last component.
#define KW_NAMED_SYNC_OPEN_FLAGS O_NOFOLLOW

// True when path exists, as itself and not through a symbolic link, and is of the kind
// (S_IFIFO, S_IFREG ...).
bool KwNamedSyncPathIs(const std::string& path, mode_t kind);

// Closes fd when it is open and sets it to -1.
void KwNamedSyncClose(int& fd);

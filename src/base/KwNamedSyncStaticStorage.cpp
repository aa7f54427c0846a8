#include "base/KwNamedSyncStaticStorage.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/KwSync.h"
#include "base/KwSysError.h"
#include "base/KWPI_Focus.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

char KwNamedSyncStaticStorage::lock_dir[2048];
char KwNamedSyncStaticStorage::lock_dir_lock[2048];
bool KwNamedSyncStaticStorage::cb_added = false;

namespace {

const char* const kInit = "KwNamedSyncStaticStorage::init";

// Longer bases would not leave room for the directory and file names in the path buffers.
const size_t kMaxBaseLength = 2016;

// The base used without a usable instance directory. Constant-initialized, so that objects
// built by any static initializer find it.
char s_fallbackBase[2048] = "/tmp";

// Guards the lock directory's two paths. Lock order: the focus's callback lock comes first, since
// setFocus holds it while it calls focusChanged, which takes this guard; so nothing holding this
// guard registers the callback (src/base/README.md).
KwCriticalSectionH* Guard()
{
    static KwCriticalSectionH* s_guard = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { s_guard = new KwCriticalSectionH; });
    return s_guard;
}

// Guards cb_added and the registration itself, which takes the focus's callback lock under it; it
// is taken under neither of the other two locks. Once the callback is registered it is not taken
// again (registered is read first), so that a focus callback may use a named mutex or semaphore.
std::mutex s_registering;
std::atomic<bool> s_registered{false};

void CopyPath(char* target, const std::string& path)
{
    memcpy(target, path.c_str(), path.size() + 1);
}

// The base directory of the lock directory: the focused instance's temporary directory when it
// is set and exists, else the fallback.
std::string ChooseBase(bool* fallback)
{
    *fallback = true;
    std::string base = s_fallbackBase;
    const char* focus = KWPI_Focus::getFocus();
    if (focus != nullptr && *focus != '\0') {
        const std::string temp = KWPI_Focus::getTempDirectory();
        if (!temp.empty() && access(temp.c_str(), F_OK) == 0) {
            base = temp;
            *fallback = false;
        }
    }
    if (base.size() > kMaxBaseLength) {
        base = s_fallbackBase;
        *fallback = true;
    }
    return base;
}

// The shared fallback directory may have been made, or replaced by a link, by any user: it is
// used only when it is a real directory that root or this process's user owns.
void CheckSharedDirectory(const std::string& directory)
{
    struct stat status {};
    if (lstat(directory.c_str(), &status) != 0)
        KW_THROW(kInit, "Unable to examine " + directory + ": " + KwErrorText(errno));
    if (!S_ISDIR(status.st_mode))
        KW_THROW(kInit, "Refusing to use " + directory + ": not a directory");
    if (status.st_uid != 0 && status.st_uid != geteuid())
        KW_THROW(kInit, "Refusing to use " + directory + ": owned by user " + std::to_string(status.st_uid));
}

// Sets up the directory when the library is loaded. A failure must not end the host process:
// it is logged, and the first named mutex or semaphore tries again.
struct LoadTimeInit {
    LoadTimeInit()
    {
        try {
            KwNamedSyncStaticStorage::init();
        } catch (const KwException& e) {
            EvDebug().Error(kInit, "%s", e.formatError().c_str());
        } catch (const char* text) {
            EvDebug().Error(kInit, "%s", text);
        } catch (...) {
            EvDebug().Error(kInit, "Unable to set up the lock directory");
        }
    }
} s_loadTimeInit;

}  // namespace

// Registers focusChanged with the focus once, holding neither the guard nor anything under it.
// Registered before the directory is set up, so that a focus change between the two sets it up
// again.
void KwNamedSyncStaticStorage::registerForFocusChanges()
{
    if (s_registered.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> registering(s_registering);
    if (cb_added)
        return;
    KWPI_Focus::addFocusChangedCB(&KwNamedSyncStaticStorage::focusChanged, nullptr);
    cb_added = true;
    s_registered.store(true, std::memory_order_release);
}

// The caller holds the guard.
void KwNamedSyncStaticStorage::setUp()
{
    if (lock_dir[0] != '\0')
        return;
    KWPI_Focus::joinOrvantaGroup();
    bool fallback = true;
    std::string directory = ChooseBase(&fallback) + "/locks";
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST)
        KW_THROW(kInit, "Unable to create " + directory + ": " + KwErrorText(errno));
    if (fallback)
        CheckSharedDirectory(directory);
    CopyPath(lock_dir_lock, directory + "/.dir_lock");
    CopyPath(lock_dir, directory);
    signal(SIGPIPE, SIG_IGN);
}

void KwNamedSyncStaticStorage::init()
{
    registerForFocusChanges();
    KwCriticalSectionHold hold(Guard());
    setUp();
}

// Runs under the focus's callback lock, and so must not register anything: it only sets the
// directory up again.
void KwNamedSyncStaticStorage::focusChanged(const char*, void*)
{
    KwCriticalSectionHold hold(Guard());
    lock_dir[0] = '\0';
    lock_dir_lock[0] = '\0';
    // The focus is changed by callers that expect no failure from it; an unusable directory is
    // reported by the next named mutex or semaphore, which tries again.
    try {
        setUp();
    } catch (const KwException& e) {
        EvDebug().Error(kInit, "%s", e.formatError().c_str());
    }
}

std::string KwNamedSyncStaticStorage::lockDirectory(std::string* dirLock)
{
    registerForFocusChanges();
    KwCriticalSectionHold hold(Guard());
    setUp();
    if (dirLock != nullptr)
        *dirLock = lock_dir_lock;
    return lock_dir;
}

void KwNamedSyncStaticStorage::resetForTest(const char* fallbackBase)
{
    std::lock_guard<std::mutex> registering(s_registering);
    KwCriticalSectionHold hold(Guard());
    lock_dir[0] = '\0';
    lock_dir_lock[0] = '\0';
    cb_added = false;
    s_registered.store(false, std::memory_order_release);
    strncpy(s_fallbackBase, fallbackBase, sizeof(s_fallbackBase) - 1);
}

KwNamedSyncDirLock::KwNamedSyncDirLock(const std::string& dirLockPath) : m_lock(true)
{
    m_lock.refuseSymlinks();
    m_lock.lock(dirLockPath, KwFileLock::EXCLUSIVE, -1);
}

// The file lock releases its hold when it goes.
KwNamedSyncDirLock::~KwNamedSyncDirLock() = default;

bool KwNamedSyncPathIs(const std::string& path, mode_t kind)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == kind;
}

void KwNamedSyncClose(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

uint64_t KwNamedSyncNowMs(const char* function)
{
    timeval now {};
    if (gettimeofday(&now, nullptr) != 0)
        KW_THROW_SYS(function, "gettimeofday", errno);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

std::string KwNamedSyncDirLock::forFileIn(const std::string& path)
{
    return path.substr(0, path.rfind('/')) + "/.dir_lock";
}

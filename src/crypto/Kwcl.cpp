#include "crypto/Kwcl.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "base/KwMonitor.h"
#include "base/KwThread.h"
#include "config/KWPI_Base.h"
#include "base/KWPI_Focus.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

#define KWC_KWCL_DEFINE_POINTER(member, entry) decltype(&::entry) Kwcl::member = nullptr;
KWC_KWCL_ENTRY_POINTS(KWC_KWCL_DEFINE_POINTER)
#undef KWC_KWCL_DEFINE_POINTER

namespace {

const char kLibraryName[] = "libkwcl.so";
const char kFunction[] = "Kwcl::init";
// The module log "kwcl".
const char kKwclLogName[] = "kwcl";
const int kErrorBufferSize = 1024;

// Non-null exactly while the library is loaded, bound and initialised. Read without the lock by
// destroy and by ending threads, hence atomic.
std::atomic<void*> kwcl{nullptr};
// Successful loads so far.
std::atomic<unsigned> loads{0};

// Serialises init. Made at load time; when that fails, by the first init.
std::atomic<KwCriticalSection*> init_csec{nullptr};

KwCriticalSection* newCriticalSection() noexcept
{
    try {
        return new (std::nothrow) KwCriticalSection;
    } catch (...) {
        return nullptr;
    }
}

// Unloading is the job of Kwc's static destructor (it calls Kwcl::destroy); the loader's own
// file state needs no tear-down.
struct KwcKwclStatic {
    KwcKwclStatic()
    {
        KwCriticalSection* section = newCriticalSection();
        KwCriticalSection* none = nullptr;
        if (section != nullptr && !init_csec.compare_exchange_strong(none, section))
            delete section;
    }
    ~KwcKwclStatic() {}
} kwcl_static;

KwCriticalSection* initLock()
{
    KwCriticalSection* section = init_csec.load();
    if (section != nullptr)
        return section;
    KwCriticalSection* made = new KwCriticalSection;
    if (init_csec.compare_exchange_strong(section, made))
        return made;
    delete made;
    return section;
}

[[noreturn]] void fail(const std::string& message)
{
    throw KwException(kFunction, message, __FILE__, __LINE__, -1);
}

// Why a library file may not be loaded into this process, or empty when it may: it must belong
// to root or to the process owner, and neither its group nor others may write it, so that no
// other user can plant code that runs with this process's rights.
std::string refusalOf(const struct stat& info)
{
    if (info.st_uid != 0 && info.st_uid != geteuid())
        return "owned by user id " + std::to_string(info.st_uid) + ", neither root nor the process owner";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by its group or by others";
    return std::string();
}

enum class Candidate { Absent, Refused, Usable };

// Looks at a candidate file. A refused one gets its reason, and a line in the debug log when the
// search passes over it.
Candidate examine(const std::string& path, bool passingOver, std::string* reason = nullptr)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return Candidate::Absent;
    std::string refusal = refusalOf(info);
    if (refusal.empty())
        return Candidate::Usable;
    if (passingOver)
        EvDebug(nullptr).Error(kFunction, "Refusing to load %s: %s", path.c_str(), refusal.c_str());
    if (reason != nullptr)
        *reason = refusal;
    return Candidate::Refused;
}

// True when the file is usable and loads; the trial handle is closed again.
bool loadsOnTrial(const std::string& path)
{
    if (examine(path, true) != Candidate::Usable)
        return false;
    void* trial = dlopen(path.c_str(), RTLD_LAZY);
    if (trial == nullptr)
        return false;
    dlclose(trial);
    return true;
}

bool haveFocus()
{
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr && *focus != '\0';
}

// The file to load: the working directory's libkwcl.so when it is there and usable; else, with
// an instance focus and a known home directory H, H/libkwcl.so or H64/libkwcl.so when it loads,
// else H32/libkwcl.so untried; else the working directory's candidate, which then fails to load.
// Empty when the working directory cannot be read and no home directory applies.
std::string choosePath()
{
    std::string fromWorkingDirectory;
    char directory[1024];
    if (getcwd(directory, sizeof directory) != nullptr) {
        fromWorkingDirectory = std::string(directory) + "/" + kLibraryName;
        if (examine(fromWorkingDirectory, true) == Candidate::Usable)
            return fromWorkingDirectory;
    }
    if (!haveFocus())
        return fromWorkingDirectory;
    KWPI_Base base;
    const char* home = base.getHomeDirectory();
    if (home == nullptr || *home == '\0')
        return fromWorkingDirectory;
    for (const char* suffix : {"/", "64/"}) {
        std::string path = std::string(home) + suffix + kLibraryName;
        if (loadsOnTrial(path))
            return path;
    }
    return std::string(home) + "32/" + kLibraryName;
}

void bindEntryPoints(void* library)
{
#define KWC_KWCL_BIND_POINTER(member, entry)                                                      \
    {                                                                                             \
        void* symbol = dlsym(library, #entry);                                                    \
        if (symbol == nullptr)                                                                    \
            fail(std::string("Failed to resolve ") + #entry + " in " + kLibraryName);             \
        Kwcl::member = reinterpret_cast<decltype(Kwcl::member)>(symbol);                          \
    }
    KWC_KWCL_ENTRY_POINTS(KWC_KWCL_BIND_POINTER)
#undef KWC_KWCL_BIND_POINTER
}

const char* statusText(int status)
{
    switch (status) {
    case KWCL_STATUS_LOADED:
        return "LOADED";
    case KWCL_STATUS_FIPS:
        return "Running in FIPS Mode";
    case KWCL_STATUS_SELF_TEST:
        return "POST are running";
    case KWCL_STATUS_ERROR:
        return "ERROR STATE";
    default:
        return "Unknown status";
    }
}

// The library's status, once in the process-wide debug log and once in the module log "kwcl".
void logStatus()
{
    if (!haveFocus())
        return;
    std::string line = std::string("KWCL: ") + statusText(Kwcl::get_status());
    EvDebug(nullptr).Debug(kFunction, "%s", line.c_str());
    EvDebugFileInstance instance;
    EvDebug moduleLog(&instance);
    moduleLog.initialize(EvDebug::getLogId(kKwclLogName), 0, false, std::string());
    moduleLog.Debug(kFunction, "%s", line.c_str());
}

}  // namespace

void Kwcl::init()
{
    KwCriticalSection* lock = initLock();
    lock->enter(true);
    struct Leave {
        KwCriticalSection* lock;
        ~Leave() { lock->leave(); }
    } leave{lock};

    if (kwcl.load() != nullptr)
        return;

    void* library = nullptr;
    bool initialised = false;
    // Whatever ends the load, nothing of a half-made library stays behind: the next call starts
    // the search over.
    auto unload = [&]() {
        if (initialised)
            Kwcl::kwcl_destroy();
        if (library != nullptr)
            dlclose(library);
    };
    try {
        std::string path = choosePath();
        if (path.empty())
            fail(std::string("Failed to load ") + kLibraryName +
                 ": the working directory cannot be read and no instance home directory is known");
        std::string refusal;
        if (examine(path, false, &refusal) == Candidate::Refused)
            fail("Failed to load " + path + ": " + refusal);
        library = dlopen(path.c_str(), RTLD_LAZY);
        if (library == nullptr)
            fail("Failed to load " + path);
        bindEntryPoints(library);
        char error[kErrorBufferSize] = "";
        if (Kwcl::kwcl_init(path.c_str(), error, sizeof error) != 0) {
            error[sizeof error - 1] = '\0';
            fail(std::string("Failed to initialize KWCL library: ") + error);
        }
        initialised = true;
        logStatus();
        KwThread::addAtExitCB(&Kwcl::cleanupThreadCtx, nullptr);
    } catch (const KwException& e) {
        EvDebug(nullptr).Error(kFunction, "%s", e.message != nullptr ? e.message : "");
        unload();
        throw;
    } catch (...) {
        unload();
        throw;
    }
    loads.fetch_add(1);
    kwcl.store(library);
}

void Kwcl::destroy()
{
    void* library = kwcl.exchange(nullptr);
    if (library == nullptr)
        return;
    Kwcl::kwcl_destroy();
    dlclose(library);
}

void Kwcl::cleanupThreadCtx(void* arg)
{
    if (kwcl.load() != nullptr)
        Kwcl::cleanup_thread_ctx(arg);
}

bool Kwcl::isLoaded()
{
    return kwcl.load() != nullptr;
}

unsigned Kwcl::loadCount()
{
    return loads.load();
}

bool Kwcl::isCurrentLoad(unsigned load)
{
    return kwcl.load() != nullptr && loads.load() == load;
}

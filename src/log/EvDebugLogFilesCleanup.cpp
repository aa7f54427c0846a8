/*
 * Periodic log maintenance and the clean-up of the logging library's thread pool. On each timer
 * tick, LogFilesCleanup_OnTimer first prunes every root folder through EvDebug::PruneLogFiles. It
 * then prunes the DB2 audit error folder. Finally it reads nIPCCreatedBeforeDays (7 when unset)
 * and passes it to checkForLeakedIPC, which loads the pipeline library from the Base home for that
 * one call. cleanupAsyncLoggingInProcess looks up the logging library's thread-pool clean-up
 * entry, keeps it once found, and calls it on every call.
 */
#include "log/EvDebugLogFilesCleanup.h"

#include <atomic>
#include <string>
#include <vector>

#include "config/KWPI_Base.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CJyLibrary.h"
#include "foundation/CJyPath.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebug.h"
#include "log/EvDebugDb2AuditPrune.h"
#include "log/EvDebugLogFolderCleaner.h"

namespace {

const char kTimerFunction[] = "int LogFilesCleanup_OnTimer(KwPeriodicTaskStatus*)";
const char kLeakFunction[] = "int checkForLeakedIPC(unsigned long)";
const char kCleanupEntry[] = "cleanupThreadPoolForProcess";
const char kLoggingLibrary[] = "libkwloggingservice";
const char kPipelineLibrary[] = "/libvypipeline.so";
const char kLeakEntry[] = "checkForLeakedIPC";
// Job id given to every line that checkForLeakedIPC logs.
const long long kNoJob = -123456;
const unsigned long kDefaultIpcDays = 7;

typedef int (*CleanupThreadPoolFun)();
typedef void (*CheckForLeakedIpcFun)(unsigned long);

// Set by the first call that finds the entry and kept for the life of the process (the library is
// never unloaded). Atomic because the timer threads that call the clean-up are the host's.
std::atomic<CleanupThreadPoolFun> cleanupFun{nullptr};

}  // namespace

int checkForLeakedIPC(unsigned long days)
{
    EvDebug log;
    KWPI_Base base;
    const char* home = base.getHomeDirectory();
    // Without a home directory there is no place the library can be: a bare "/libvypipeline.so"
    // would be looked for at the top of the file system.
    const std::string path = std::string(home != nullptr ? home : "") + kPipelineLibrary;
    if (home == nullptr || *home == '\0') {
        log.DebugLvl(kLeakFunction, 2, kNoJob, "Library [%s] not found", path.c_str());
        return -1;
    }
    bool exists = false;
    CJyError err = CJyPath::Exists(path.c_str(), exists);
    if (err.IsError()) {
        log.DebugLvl(kLeakFunction, -1, kNoJob, "Failed to check if library [%s] exist. Error: %s", path.c_str(),
                     err.AsString().c_str());
        return -1;
    }
    if (!exists) {
        log.DebugLvl(kLeakFunction, 2, kNoJob, "Library [%s] not found", path.c_str());
        return -1;
    }
    CJyLibrary library(true);
    // From here on, every failure returns 0, so the -1 results mean only that the library file is
    // absent or could not be tested.
    err = library.Load(path.c_str());
    if (err.IsError()) {
        log.DebugLvl(kLeakFunction, -1, kNoJob, "Failed to load library [%s]. Error: %s", path.c_str(),
                     err.AsString().c_str());
        return 0;
    }
    void* address = nullptr;
    err = library.GetAddress(kLeakEntry, address);
    if (err.IsError()) {
        log.DebugLvl(kLeakFunction, -1, kNoJob, "Failed to get entry point [checkForLeakedIPC] in library [%s]. Error: %s",
                     path.c_str(), err.AsString().c_str());
        // The library is freed on each path once it has loaded, including this one.
        library.Free();
        return 0;
    }
    reinterpret_cast<CheckForLeakedIpcFun>(address)(days);
    library.Free();
    return 0;
}

extern "C" int LogFilesCleanup_OnTimer(KwPeriodicTaskStatus* /*status*/)
{
    return KwGuardEntry("LogFilesCleanup_OnTimer", 0, [&]() -> int {
        EvDebug log;
        std::vector<std::string> roots;
        // When the roots cannot be read, the DB2 and IPC steps still run.
        if (GetRootFolders(roots) == 0) {
            for (const std::string& root : roots) {
                std::string folder = root;
                CJyError err = EvDebug::PruneLogFiles(folder);
                if (err.IsError())
                    log.DebugLvl(kTimerFunction, 1, "Failed to prune the log files. Error:[%s].", err.AsString().c_str());
                else
                    log.DebugLvl(kTimerFunction, 5, "Pruning log files completed.");
            }
        }
        (void)CheckAndPruneDb2AuditErrorPath();

        KWPlatformInfo info(0, 0);
        unsigned long days = kDefaultIpcDays;
        // Reset so a failed read leaves 7, whatever getValue wrote to days.
        if (!info.getValue("Kwd", "nIPCCreatedBeforeDays", days))
            days = kDefaultIpcDays;
        (void)checkForLeakedIPC(days);
        return 0;
    });
}

void EvDebug::cleanupAsyncLoggingInProcess()
{
    // The lookup repeats on every call until it succeeds. Two racing calls may both look it up,
    // and each stores the address it found.
    if (cleanupFun.load() == nullptr) {
        CJyLibrary library(false);
        CJyError err = library.Load(kLoggingLibrary);
        if (err.IsError()) {
            EvDebug log;
            log.DebugLvl(kCleanupEntry, 0, "EvDebug::cleanupThreadPool: Failed load library %s :%s\n", kLoggingLibrary,
                         err.AsString().c_str());
        } else {
            void* address = nullptr;
            err = library.GetAddress(kCleanupEntry, address);
            if (err.IsError()) {
                EvDebug log;
                log.DebugLvl(kCleanupEntry, 0, "EvDebug::cleanupThreadPool: Error is %s\n", err.AsString().c_str());
            } else {
                cleanupFun.store(reinterpret_cast<CleanupThreadPoolFun>(address));
            }
        }
    }
    CleanupThreadPoolFun fun = cleanupFun.load();
    if (fun == nullptr)
        return;
    EvDebug log;
    // A non-zero result from the entry is logged with the first text, and zero with the second.
    if (fun() != 0)
        log.DebugLvl(kCleanupEntry, 0, "EvDebug::cleanupThreadPool: Threadpool successfully cleaned\n");
    else
        log.DebugLvl(kCleanupEntry, 0, "EvDebug::cleanupThreadPool: Faled to cleanyp thread pool\n");
}

#pragma once
// The SCSI socket transport's debug log: one module log of the debug log service with a level of
// its own, the number "nSCSITransportDebugLevel" of the instance section "Stowhand".
//
// Every line is handed to the module log at level -1, so the service's own level never drops it;
// the filtering is this class's: a logMessage line is written when its level is at most the
// transport level (a signed comparison, so a negative transport level keeps only lines of level
// -1 and below), a logError line always. A missing function name goes to the service as null, a
// missing line or job id as 0 (job id 0 shows the log's "none").
#include <atomic>
#include <cstdint>
#include <string>

#include "base/KwMonitor.h"
#include "log/EvDebug.h"
#include "log/EvDebugFileInstance.h"

class st_debug {
public:
    // The process-wide transport log (module "SCSITransport"), made by the first call and never
    // destroyed. Safe to call from any thread: concurrent first calls get one instance.
    static st_debug* Instance();

    // Opens the log of module name (a name the debug log service's table must know, or nothing is
    // ever written), 10 MB per file and 10 kept versions, and reads the transport level.
    explicit st_debug(const std::string& name);
    // Opens a new handle on other's module, starting from other's level and then reading the
    // registry's level as the named constructor does.
    st_debug(const st_debug& other);
    st_debug& operator=(const st_debug&) = delete;
    ~st_debug();

    // Re-reads the transport level; when the value is missing or not a number the level stays.
    void refresh_dbgLvl();
    int get_dbgLvl();

    void logMessage(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logMessage(int level, unsigned long long jobId, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void logMessage(int line, int level, unsigned long long jobId, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    void logMessage(const char* function, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void logMessage(const char* function, int level, unsigned long long jobId, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    void logMessage(const char* function, int line, int level, unsigned long long jobId, const char* fmt, ...)
        __attribute__((format(printf, 6, 7)));
    void logError(const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logError(const char* function, unsigned long long jobId, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void logError(const char* function, int line, unsigned long long jobId, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));

    // Tests only: destroys the process-wide instance so that the next Instance() opens afresh
    // (the debug log service's engines are reset between tests).
    static void ResetForTesting();

    static st_debug* InstancePtr;
    static KwCriticalSection lock;

private:
    void open();
    // Hands one line to the module log at level -1.
    void write(const char* function, int line, unsigned long long jobId, const char* fmt, va_list args)
        __attribute__((format(printf, 5, 0)));

    // Declared before the handle so that the handle goes first on destruction.
    EvDebugFileInstance fileInstance;
    EvDebug debug;
    std::string name;
    // Read by every thread that logs while a refresh may replace it.
    std::atomic<int32_t> dbgLvl;
};

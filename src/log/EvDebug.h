#pragma once
// The debug-log handle through which every module writes its diagnostics.
//
// A handle is a small copyable value bound to an EvDebugFileInstance (one module's log), or, when
// made without one, to the process-wide instance EvGlobalInstance(). Handles bound to the
// process-wide instance follow the calling thread's instance stack: while a thread holds a
// ThLvlEvDebugFileInstance guard for instance B (and the process-wide log is open), their lines
// go to B. Lines pass the level rule (a line of level n is written when n is at most the
// instance's level: errors are -1, plain debug lines 0, a new instance has level 1), the two
// logging switches, and go to the instance's CJyLogger engine. Nothing is written while the
// instance is not open, and no entry point ever reports a failure to its caller.
//
// The instance's level, log size and kept versions are re-read from the registry section
// "EventManager" ("<module>_DEBUGLEVEL", "<module>_MAXLOGFILESIZE", "<module>_MAXLOGFILEBACKUPS")
// when the refresh period of the process has passed. Any thread may log through any handle.
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "base/KWPI_Focus.h"
#include "foundation/CJyError.h"
#include "log/EvDebugFileInstance.h"

class CJyLogger;
struct MsgEventFormatted;

// The system-log callback of every engine the debug log creates: syslog(LOG_ERR, "KELVORA:: %s").
void EvDebugSysLogCB(const char* text);

// The calls through which the debug log reaches the system log; tests replace them to see what
// would be sent.
struct EvDebugSeam {
    // The default is the system's syslog.
    static void (*syslog)(int priority, const char* format, ...);
};

class EvDebug : public KWPI_Focus {
public:
    // Flag bit 0: bound to the process-wide instance, following the per-thread instance stack.
    static constexpr unsigned FLAG_GLOBAL = 0x1;
    // Refresh period when the first module to open a log configures none.
    static constexpr int32_t kRefreshIntervalDefault = 30;

    // Binds the handle to instance; null binds it to the process-wide instance. Cannot fail.
    explicit EvDebug(EvDebugFileInstance* instance = nullptr);
    // Copies the binding (instance, flags and the recorded thread).
    EvDebug(const EvDebug& other);
    EvDebug& operator=(const EvDebug& other);
    ~EvDebug() override;

    // A non-null instance binds the handle to it; null binds it to the process-wide instance.
    void FileInst_Set(EvDebugFileInstance* instance);

    // ---- Opening a log.

    // Opens the log of module name for the handle's own instance (not the per-thread redirection)
    // and returns true when the instance is (or already was) open. "cl_<client>_" goes before the
    // name when "PrefixLogFileNameWithClientName" is set; a null directory means the instance's
    // log directory, else "./". The first opening of the process gathers the host information of
    // the log headers (client and host name, address, MAC address, service pack) and applies the
    // preferred address family, the descriptor-set size and the fast loop-back setting; while no
    // client name can be found every opening returns false and tries again. A log of the same lock
    // name that is open already lends its engine (no header, no debugger wait); otherwise a new
    // engine is made from the module's settings (size, versions, retention, permissions, group,
    // logging mode). False for a null name, an empty focus or no client name; nothing is written
    // then. lineFlag goes to the engine's line layout. FileHandleList_lock is held throughout,
    // the debugger wait included.
    bool initialize(const char* name, long long jobId, const char* logDirectory, bool lineFlag);
    bool initialize(const char* name, long long jobId, bool lineFlag);
    // FileInst_Set(instance), then the form above.
    bool initialize(EvDebugFileInstance* instance, const char* name, long long jobId, bool lineFlag);
    // Open the module log that the log-name table names for logId ("-<appName>" appended when
    // appName is not empty), as the forms by name do. An unknown id is reported to the system log
    // and gives false; the instance stays closed.
    bool initialize(unsigned int logId, long long jobId, bool lineFlag, const std::string& appName);
    bool initialize(unsigned int logId, long long jobId, const char* logDirectory, bool lineFlag,
                    const std::string& appName);
    bool initialize(EvDebugFileInstance* instance, unsigned int logId, long long jobId, bool lineFlag,
                    const std::string& appName);

    // The log id of a module name: the CRC-32 of the upper-cased name with bit 31 cleared
    // (0x7FFFFFFF for null). A name the log-name table lacks is reported to the system log; its id
    // is returned all the same.
    static unsigned int getLogId(const char* name);
    // The module name of logId, followed by "-<appName>" when appName is not empty. An id the
    // table lacks gives Win32 774 "Couldn't find the log name for id:[<id>]" and an empty name.
    static CJyError GetLogName(unsigned int logId, const std::string& appName, std::string& name);

    // Host information of the log headers, gathered by the first successful opening.
    static const char* getClientName() { return clientName; }
    static const char* getHostName() { return hostName; }
    static std::string getIPString();
    static std::string getMACAddress();
    // -1 until the product version gives one.
    static int getServicePackVersion() { return c_ServicePackVer; }
    static const char* getProcessName() { return c_processName; }
    static int getProcessId() { return c_processId; }

    // ---- Message entry points. Job id 0 takes the instance's job id, a null context the
    // instance's prefix text; the results carry no meaning.

    // Level 0.
    int Debug(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The int is not used.
    int debug(int ignored, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int debug_args(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    int DebugLvl(const char* function, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int DebugLvl(const char* function, int level, long long jobId, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    // thread: the thread id printed on the line; 0 prints the calling thread's.
    int DebugLvl(const char* function, long thread, int level, long long jobId, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    int debugLvl(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int debugLvl(int level, long long jobId, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int DebugJob(const char* context, long long jobId, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int DebugJob(int level, const char* context, long long jobId, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    int DebugFLDJ(const char* function, unsigned line, int level, long long jobId, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    int LogMessage(int level, const char* function, unsigned line, long long jobId, const char* context,
                   const char* format, ...) __attribute__((format(printf, 7, 8)));
    // Level -1.
    int Error(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The core of every entry point: resolves the instance, refreshes its settings when the
    // refresh period has passed, applies the switches and the level rule, fills in the job id
    // and context, and hands the line to the engine.
    int handleMsgEventDebug_NEW(int level, long thread, const char* function, unsigned line, int ignored,
                                long long jobId, const char* context, const char* format, va_list args);
    int handleMsgEventDebug_NEW(int level, const char* function, unsigned line, int ignored, long long jobId,
                                const char* context, const char* format, va_list args);
    int handleMsgEventDebug_NEW(int level, const char* function, int ignored, long long jobId, const char* context,
                                const char* format, va_list args);

    // "Entering [name]" / "Exiting [name]" at level 0, with " Line [line]" unless line is 0.
    void traceIn(const char* name, int line);
    void traceOut(const char* name, int line);

    // ---- Operations on the resolved instance ("ready" means open).

    // False also for a handle without an instance.
    bool IsInitialized();
    int getDebugLevel();
    // The next refresh may replace it from the registry.
    void setDebugLevel(int level);
    long long getJobId();
    // Refused (logged at level 7) for the process-wide instance of a process marked as a service.
    void setJobId(long long jobId);
    std::string getModuleName();
    // The module name when ready, else "".
    std::string getApplicationName();
    // Replace the text, then re-read the debug level.
    void setModuleName(const char* name);
    void setPrefixMessage(const char* prefix);
    // In whole megabytes; 0 when not ready.
    unsigned long long getLogFileSize();
    // Sets the engine's size when ready.
    void setLogFileSize(unsigned long long mb);
    // 0 when not ready.
    int getMaxVersion();
    // Sets the engine's count when ready, then writes it to the registry (setMaxVersionReg).
    void setMaxVersion(int versions);
    // 100 when the engine keeps the file open, 200 when it opens it for every line, 0 when not
    // ready.
    int getAccessMethod();
    // When ready: 200 opens the file for every line, any other value keeps it open.
    void setAccessMethod(int method);
    // Process-wide engine switches.
    void setLogToSTDOUT(bool on);
    void SetRetryOnLogOpenFail(bool retry);
    // When ready, closes the engine's file (force also closes a file kept open).
    void CloseLogFile(bool force);
    // When ready, whether the engine can open its file; else false.
    bool canUserWriteToLog();
    // When ready, writes the finished text: no level rule, no switch.
    void logMessage(char* text);
    // The registry level "<app>_DEBUGLEVEL" of another module (white space in the name read as
    // "_"); -1 when not set or 0.
    int getAppDebugLevel(const char* app);
    // Statistics are not kept: both do nothing.
    void IncStatsCounter(const std::string& name);
    void LogStats(const std::string& name);

    // ---- Settings (registry section "EventManager").

    // Re-reads level, size and kept versions.
    void refreshAllParams();
    // "<name>_DEBUGLEVEL" (the module name for null); not set gives the default level. A change is
    // logged as "Changing Debug level from <old> to <new>" at level 0 under the old level.
    void refreshDebugLevel(const char* name);
    void refreshLogFileSize();
    void refreshMaxVersion();
    // Applies "ALL_TurnOffLogging" and "<module>_TurnOffLogging" (run when a new engine is made).
    void refreshLoggingSwitch();
    // Write "<module>_MAXLOGFILEBACKUPS" / "<module>_DEFAULTLOGFILEBACKUPS" and, when that works,
    // the engine's count. 0, or -1 when not ready or the write fails.
    int setMaxVersionReg(int versions);
    int setDefaultVersionReg(int versions);
    // "<module>_RetainLogsInDays_Default" in seconds: seconds is 0 unless the value is readable.
    // False when it is not, or when the instance is not ready.
    bool getDefaultRetainLogsTill(unsigned& seconds);
    // Stores seconds / 86400 days, at least 1; 0 deletes the value. True when the store worked.
    bool setDefaultRetainLogsTill(unsigned seconds);
    // Deletes the value when it exists. True when there is nothing left to delete.
    bool resetDefaultRetainLogsTill();

    // ---- Retention.

    // One retention pass over the log folder folder (listed itself, never changing the current
    // folder): rolled-over logs of each module ("<module>_YYYY_MM_DD_HH_MM_SS.log") are deleted
    // when older than the module's hard-prune time, or beyond its versions to keep and older than
    // its prune time; survivors older than "CompressLogsOlderthan" hours (12) become
    // "<name>.bz2" through the archive handler in the Base home directory unless
    // "TurnOffLogCompress" is set; "*_Job*" logs older than "CLEAN_LOGS_OLDERTHAN" days (30) go,
    // and current logs unwritten for "CleanupLogsOlderThan_InDays" days when that is set. What it
    // does and what fails on the way goes to the process-wide debug log only. Failures: Win32 4306
    // "Log files path is empty", Win32 4306 "No log files found" (folder not listable), ErrNo
    // "Entry is not good, Entry=<name>" (an entry's status unreadable; nothing is processed).
    static CJyError PruneLogFiles(std::string& folder);

    // Asks the asynchronous logging library ("libkwloggingservice", found by the loader's own
    // search) to release its thread pool for this process. The library stays loaded once its
    // clean-up entry is found; a failed load or lookup is logged and tried again by the next call.
    static void cleanupAsyncLoggingInProcess();

    // ---- System log and product version.

    // One text to the system log: through the engine of the handle's own instance when it has
    // one, otherwise through a temporary engine made for this text.
    void ReportToSysLog(const char* text);
    // "<major>.<third component without its last character>.<update level>" from the top-level
    // value "sProductVersion" and "UpdateBinTransactions\UP_Transaction"; computed once per
    // process. Empty (and an error line) while "sProductVersion" cannot be read.
    static std::string GetProductVersion();

    // ---- Holding the process for a debugger.

    // Sleeps one second as many times as the "EventManager" number valueName says; logs first.
    void DebugWait(const char* valueName);
    // When ready, DebugWait("<module>_DEBUGWAITTIME") / DebugWait("<name>_DEBUGWAITTIME").
    void debugWait();
    void debugWait(const char* name);
    // When the instance's level is at least level: waits while file exists, then while
    // "<file>.go" exists; with a name, then while "<file>.<name>" and "<file>.<name>.go" exist.
    // Each marker is tested once a second, without a time limit. With announce, the first wait
    // writes one line.
    void debugBreak(const char* file, const char* name, int line, int level, bool announce);

    // ---- Process-wide operations.

    // Installs the bridge from the log-writer interface into the process-wide instance and hands
    // the "FileSystemAgent" settings to the file layer; each step runs once per process.
    static void ConfigureJyUtils();
    // Closes the file of every engine.
    static void finalize();
    // Destroys every engine and sets the process-wide instance back to new. Other instances keep
    // their (then dangling) engine: use it only when no other instance is used again.
    static void CleanupFileHandleList();
    // Destroys the process-wide instance's engine and sets that instance back to new.
    static void CleanupDefaultFileHandle();
    // Forgets every engine without destroying it.
    static void ResetFileHandleList();
    // Whether a file can be created and written in directory: "<directory>/EvDebugTestFile.txt"
    // (the current folder for null or empty) gets one block of 128 bytes; the file stays.
    static bool canUserWriteToPath(const char* directory);
    // "<pid> <thread> <date> <time> <message>" into buffer, which must hold the text; returns it.
    char* printStringFormatted(MsgEventFormatted* record, char* buffer) const;

    // The process-wide instance, built at load and never destroyed, so that lines logged during
    // start-up and at exit find it.
    static EvDebugFileInstance& EvGlobalInstance();

    // Test-only: every engine destroyed, the process-wide instance, the refresh period, the
    // switches, the switched-off modules, the product version, the host information and the
    // once-per-process steps of ConfigureJyUtils forgotten; a bridge installed in the log-writer
    // interface is removed.
    static void ResetForTesting();

    // All-modules logging switch ("ALL_TurnOffLogging").
    static std::atomic<bool> m_bTurnOffAllLogs;
    // Refresh period in seconds; fixed by the first log opened in the process.
    static std::atomic<int32_t> nRefreshInterval;
    // Live ThLvlEvDebugFileInstance guards in the process.
    static std::atomic<int32_t> nThreadLvLInstanceEnabled;

    // Host texts of the log headers and system-log reports; gathered when the first log opens.
    // The texts are made on first use and never destroyed, since other files' load-time set-up
    // and static destructors may open a log.
    static char clientName[1024];
    static char hostName[1024];
    static std::string& sNSHostName();
    static std::string& sNSClientName();
    // The instance's version text, read on every opening.
    static std::string& sVersion();
    static char c_processName[256];
    static std::atomic<int32_t> c_processId;
    static std::atomic<int32_t> c_ServicePackVer;

private:
    friend class ThLvlEvDebugFileInstance;
    // Reads the binding to decide whether an attachment redirects the thread.
    friend class CEvDebugWrapper;

    // The handle's instance, or the top of the calling thread's stack when redirection applies.
    EvDebugFileInstance* ResolveInstance();
    EvDebugFileInstance* RefreshInstance();
    // The resolved instance when it is open, else null.
    EvDebugFileInstance* ReadyInstance();
    int Emit(int level, long thread, const char* function, unsigned line, long long jobId, const char* context,
             const char* format, va_list args);
    // Writes "<module><suffix>" and, when that works, the engine's count (kept or default).
    int WriteVersionCount(const char* suffix, int versions, bool defaultCount);
    // Fills c_processName and c_processId from the current process.
    static void FillProcessInformation();
    // The once-per-process part of an opening (under FileHandleList_lock): false when no client
    // name can be had. fdsetSize and fastLoopBack receive what was applied.
    static bool GatherHostInformation(const char* module, unsigned long& fdsetSize, bool& fastLoopBack);

    // The address and MAC texts of the headers (under FileHandleList_lock).
    static std::string& c_hostIP();
    static std::string& c_NicMac();

    static bool ThLvlInst_Init();
    static bool ThLvlInst_Push(EvDebugFileInstance* instance);
    static void ThLvlInst_Pop();
    static EvDebugFileInstance* ThLvlInst_PeekTOS();

    EvDebugFileInstance* fileInstance;
    std::atomic<unsigned> flags;
    std::atomic<pthread_t> thread;
};

// Redirects, for its lifetime, the calling thread's handles that are bound to the process-wide
// instance to instance (while the process-wide log is open). Guards of one thread nest: the
// newest wins. A null instance changes nothing. Must be destroyed on the thread that made it.
class ThLvlEvDebugFileInstance {
public:
    explicit ThLvlEvDebugFileInstance(EvDebugFileInstance* instance);
    ~ThLvlEvDebugFileInstance();
    ThLvlEvDebugFileInstance(const ThLvlEvDebugFileInstance&) = delete;
    ThLvlEvDebugFileInstance& operator=(const ThLvlEvDebugFileInstance&) = delete;

private:
    bool pushed;
};

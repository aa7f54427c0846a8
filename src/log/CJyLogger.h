#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/CJyError.h"
#include "log/CJyCriticalSection.h"

class CJyLogger;

// The entry point of the asynchronous logging library: module name, log directory (ending in
// '/'), debug level, line flag (0 or 1), the constant 1 and the line without its newline. A
// non-zero result means the library took the line.
typedef int (*CJyLoggerAsyncEntry)(const std::string& appName, const std::string& logDirectory, int debugLevel,
                                   int lineFlag, int constantOne, const std::string& line);

// The calls through which the engine reads the clock and takes the lock of a lock file; tests
// replace them to drive time-outs and lock failures that the system cannot be made to produce.
struct CJyLoggerSeam {
    // Seconds since the epoch; the default is time(NULL).
    static time_t (*now)();
    // fcntl with F_SETLKW64; the default is the system's fcntl.
    static int (*fcntlLock)(int fd, int command, struct flock64* lock);
};

// The file engine of one debug log. It turns the parameters of a log call into one text line,
// serialises the writers of the process with its own recursive lock, and either hands the line
// to the asynchronous logging library or appends it to <directory><module>.log itself, under an
// exclusive lock on <directory>locks/<module>.log shared with the other processes of the machine.
// A file this engine creates starts with a header box; a file that reaches the size limit is
// moved to <module>_YYYY_MM_DD_HH_MM_SS.log. Writing never fails towards the caller: problems go
// to the system-log callback, each kind at most once in its period.
//
// Settings marked process-wide are shared by every engine of the process and are meant to be set
// at start-up. Any thread may log through an initialised engine.
class CJyLogger {
public:
    // 0 writes the file here; 1 and 2 hand lines to the asynchronous library first.
    typedef int modeOfLogging;
    typedef bool (*LogMessageHook)(CJyLogger* engine, int level, const char* line);
    typedef void (*SyslogCallback)(const char* text);

    // The job id of calls that give none; its column shows '-'.
    static const long long NO_JOB_ID = -123456;
    static const unsigned long long BYTES_PER_MB = 1048576ULL;

    // An uninitialised engine with the default settings. Also switches the process-wide copies to
    // standard error and standard output off and forgets the processor width of the header.
    CJyLogger();
    // Copies every setting and both descriptors (as numbers: both engines then use the same open
    // files), gets a lock of its own, captures the time zone afresh and is marked initialised;
    // the asynchronous library and entry-point names are not copied.
    CJyLogger(const CJyLogger& other);
    CJyLogger& operator=(const CJyLogger& other);
    // Closes the log file descriptor (kept open or not); the lock file descriptor is left alone.
    ~CJyLogger();

    // Makes the engine writable once; later calls change nothing and succeed. An empty name gives
    // Win32 87 "AppName empty" and a lock path that cannot be formed its error, with nothing
    // created. Otherwise stores the module name, the directory with a trailing '/' ("" becomes
    // "/"), the lock and log paths, creates their folders, stores the level and the two flags and
    // captures the time zone.
    CJyError Initialize(const std::string& appName, const std::string& logDir, int debugLevel, bool lineFlag,
                        bool keepOpen);

    // <directory>[/]locks/<name>.log into lockPath ('/' added unless the directory ends in one; an
    // empty directory counts as not ending in one). A null name gives Win32 774 "Log name is
    // empty" and leaves lockPath alone.
    static CJyError GetLockName(const char* name, std::string directory, std::string& lockPath);
    // <directory><name>.log for n = 0, else <directory><name>.log.<n>; the directory is used as
    // given.
    static std::string GetLogFileName(const std::string& directory, const std::string& name, int n);
    // <directory><name>_YYYY_MM_DD_HH_MM_SS.log with the local time of now.
    static std::string GetLogFileNameWithTimeStamp(const std::string& directory, const std::string& name);
    // The local time as "YYYY/MM/DD hh:mm:ss " (20 characters) into a 21-byte buffer; a time of 0
    // or less gives "INVALID TIME        ".
    static void TimeToStr(time_t when, char* buffer);
    // A copy of fmt into out (outSize bytes, always terminated) with every %I64 written %ll and
    // every %ws written %ls ("%%" is copied as it stands); a longer result is cut.
    static void correctFormats(const char* fmt, char* out, size_t outSize);
    // Creates the folders above the last '/' of path (mode 0777 before the umask); paths of more
    // than 1,023 bytes are cut first. Nothing when the path exists; failures are ignored.
    static void pathMkdir(const char* path);

    // ---- Settings. None takes the engine lock.
    static void SetLogToStderr(bool on);                      // process-wide
    static void SetLogToStdout(bool on);                      // process-wide
    static void SetLoggingOptions(bool toStderr, bool toStdout);
    static void SetShowLogLevel(bool on);                     // process-wide
    void SetDebugLevel(int level) { m_DebugLevel = level; }
    int GetDebugLevel() const { return m_DebugLevel; }
    void SetMaxVersions(int versions) { m_MaxVersions = versions; }
    void SetDefaultMaxVersions(int versions) { m_DefaultMaxVersions = versions; }
    int GetMaxVersions() const { return m_MaxVersions; }
    int GetDefaultMaxVersions() const { return m_DefaultMaxVersions; }
    // Sizes are set and read in whole megabytes of 1,048,576 bytes.
    void SetLogFileSize(unsigned long long mb) { m_MaxSize = mb * BYTES_PER_MB; }
    void SetDefaultLogFileSize(unsigned long long mb) { m_DefaultMaxSize = mb * BYTES_PER_MB; }
    unsigned long long GetLogFileSize() const { return m_MaxSize / BYTES_PER_MB; }
    unsigned long long GetDefaultLogFileSize() const { return m_DefaultMaxSize / BYTES_PER_MB; }
    // Receives the system-log texts; null sends them to standard output.
    void SetSyslogCallback(SyslogCallback callback) { m_pfnSyslog = callback; }
    // Stored only.
    void SetRetainLogsTill(int seconds) { m_RetainLogsTill = seconds; }
    void SetLogfileParams(int maxVersions, unsigned long long mb, int retainTill, int jobWidth, int threadWidth);
    void SetKeepLogFileOpen(bool keepOpen) { m_bKeepOpen = keepOpen; }
    bool GetKeepLogFileOpen() const { return m_bKeepOpen; }
    // The group given to created files; (unsigned)-1 for none. Process-wide.
    static void SetLogFileGroup(unsigned gid);
    static unsigned GetLogFileGroup();
    // Permission bits of created files; 0 selects the default. Process-wide.
    static void SetLogFilePermissions(unsigned mode);
    static unsigned GetLogFilePermissions();
    // A hook that sees every line before the file; true means the line is taken. Process-wide.
    static void SetLogMessageHook(LogMessageHook hook);
    // Stores the mode and the library name "libkwloggingservice"; the entry point is
    // "LogMessageAsyncSameProcess" for 1, "LogMessageAsync" for 2 and none for other values.
    void SetLoggingMode(modeOfLogging& mode);
    // Kept for callers; the engine never reads it.
    static void SetRetryOnLogOpenFail(bool retry);
    // The header values (all process-wide), set under this engine's lock.
    void SetPlatformInformation(const std::string& hostName, const std::string& physicalHostName,
                                const std::string& clientName, const std::string& nsHostName,
                                const std::string& nsClientName, const std::string& os, const std::string& ipAddrs,
                                const std::string& version, const std::string& instance,
                                const std::string& processName, int processId);
    void SetProcessorInformation(const std::string& processorType, const std::string& productType,
                                 unsigned long addressWidth);

    // ---- Queries.
    bool IsInitialized();
    std::string GetAppName();
    // The log directory with its trailing '/' (not the file path).
    std::string GetLogFilePath();
    std::string GetLockName();
    CJyCriticalSection& GetCriticalSection() { return m_CriticalSection; }
    static CJyLogger* GetGlobalInstance();

    // ---- Writing. The formatted calls return without effect on an uninitialised engine or for a
    // level above the debug level. Formats may use %I64 for 64-bit and %ws for wide conversions.
    void LogMessage(int level, const char* function, unsigned line, const char* context, const char* fmt, ...);
    void LogMessage(int level, const char* function, unsigned line, long long jobId, const char* context,
                    const char* fmt, ...);
    void LogMessageV(int level, const char* function, unsigned line, const char* context, const char* fmt,
                     va_list args);
    void LogMessageV(int level, const char* function, unsigned line, long long jobId, const char* context,
                     const char* fmt, va_list args);
    // threadId 0 prints the calling thread's kernel thread id.
    void LogMessageV(int level, long threadId, const char* function, unsigned line, long long jobId,
                     const char* context, const char* fmt, va_list args);
    void __LogMessageFormatted(int level, long threadId, const char* function, unsigned line, long long jobId,
                               const char* context, const char* fmt, va_list args);
    // A finished text at level 0 to the hook and the file (never to the asynchronous library).
    CJyError LogMessage(const char* text);
    CJyError logMessages(const char* text);
    // Sends one finished line (not null) to the asynchronous library when the mode asks for it and
    // the library takes it, else to the hook and the file.
    CJyError logMessages(int level, const char* line);
    // The hook, then the file append.
    CJyError __LogMessage(int level, const char* line);
    // Appends one line under the lock file: header into a new file, size rollover, failures to
    // the system log.
    CJyError __LogMessage(const char* line);
    // "<pid>:<process name>:<text>" to the system-log callback (or standard output); nothing for
    // null.
    void LogMessageSyslog(const char* text);

    // ---- File side.
    // Opens (creating it when missing) and write-locks the lock file, waiting for other
    // processes without limit. Win32 774 "Uninitialized CJyLogger object", "LockName empty",
    // "File is already open: <path>" or "Timed out acquiring file lock on <path>" (the kernel
    // kept refusing for 5 s); errno-kind "open() of <path> failed" or "Error acquiring file lock
    // on <path>".
    CJyError LockLockfile();
    // Closes the lock file, which releases the lock. Win32 774 "Uninitialized CJyLogger object" or
    // "File is not open: <path>"; errno-kind "close() of <path> failed" (closed all the same).
    CJyError UnlockLockfile();
    // Opens the log file for appending or creates it; 0 or the system error number. A symbolic
    // link at the path is removed and the file created anew; created (may be null) tells whether
    // this call created the file.
    int OpenLogFile(bool* created);
    // Closes the descriptor unless it is kept open and force is false.
    void CloseLogFile(bool force);
    // Whether the log file can be opened (a missing one is created, without a header).
    bool CanUserWriteToLog();
    // One write; written (may be null) receives the count or (unsigned)-1. Copies the bytes to
    // standard error when that is switched on. False when the write failed.
    bool WriteFile(int fd, const void* data, int length, unsigned* written, void* reserved);
    // Writes the header box; 0 or the system error number of the first failed write.
    int PrintLogHeader(int& fd);

    // Test-only: forgets the process-wide state (settings, header values, the asynchronous entry
    // point, the statistics engine and the report flags) and restores the seams.
    static void ResetProcessStateForTesting();
    // Fork handler of the child: the process-wide mutexes of the engines get fresh, unlocked
    // objects in place, since a thread that held one at the fork does not exist in the child.
    // Allocates nothing.
    static void RecreateLocksAfterFork();

private:
    void CopyFrom(const CJyLogger& other);
    void CaptureTimeZone();
    mode_t FileMode() const;
    void ApplyModeAndGroup(int fd) const;
    // Formats the line into buffer with 15 blanks at timePos for the time; returns the length of
    // the message text as vsnprintf reports it (negative on a conversion failure, 0 without a
    // format) and in prefixLength the length of the columns before it.
    int FormatLine(char* buffer, size_t size, size_t& timePos, size_t& prefixLength, int level, long threadId,
                   const char* function, unsigned line, long long jobId, const char* context, const char* fmt,
                   va_list args);
    CJyError Dispatch(int level, const char* line);
    void ReportOpenFailure(int error);
    void ReportWriteFailure(const char* text);
    CJyError RollOver();
    void WriteStatisticsNote(const std::string& createTime);
    static CJyLoggerAsyncEntry ResolveAsyncEntry(const std::string& library, const std::string& entry);

    // Process-wide state.
    static std::atomic<bool> m_LogToStderr;
    static std::atomic<bool> m_LogToStdout;
    static std::atomic<bool> m_bShowLogLevel;
    static std::atomic<unsigned> m_orvantaGroup;
    static std::atomic<unsigned> m_fPermissions;
    static std::atomic<LogMessageHook> m_pfnLogMessageHook;
    // 0 until first used; then the process id.
    static std::atomic<int> m_ProcessId;
    // The header values and the process name, guarded by s_headerMutex.
    static std::mutex s_headerMutex;
    // The names of the log header and the statistics lock are made on first use and never
    // destroyed: other files' load-time set-up and static destructors may write a line.
    static std::string& m_ProcessName();
    static std::string& m_HostName();
    static std::string& m_PhysicalHostName();
    static std::string& m_ClientName();
    static std::string& m_NSHostName();
    static std::string& m_NSClientName();
    static std::string& m_OS();
    static std::string& m_IPAddrs();
    static std::string& m_Version();
    static std::string& m_Instance();
    static std::string& m_ProcessorType();
    static std::string& m_ProductType();
    static unsigned long m_AddressWidth;
    // The "LoggingStatistics" engine, made on the first rollover; m_CSLockStatslogger guards it.
    static CJyLogger* m_StatisticsObj;
    static CJyCriticalSection& m_CSLockStatslogger();
    static std::atomic<bool> bBreakOnAccessDenied;
    // Resolved once per process; s_asyncMutex serialises the attempts.
    static std::atomic<CJyLoggerAsyncEntry> sendMessageAsyncFpn;
    static std::mutex s_asyncMutex;
    // A failed seek or write has been reported (never cleared); a failed rollover move has been
    // reported (cleared by the next rollover that needs no report).
    static std::atomic<bool> bWriteFailureEventReported;
    static std::atomic<bool> bEventReported;

    static int ProcessId();

    modeOfLogging m_LoggingMode;
    std::atomic<bool> m_bInitialized;
    SyslogCallback m_pfnSyslog;
    std::string m_AppName;
    std::string m_LogDirectory;
    std::string m_LockFilePath;
    std::string m_LogFilePath;
    int m_LogFileFd;
    bool m_bKeepOpen;
    // The settings that every thread logging through the engine reads, and refreshes from the
    // registry (EvDebug), without the engine lock.
    std::atomic<int> m_MaxVersions;
    std::atomic<int> m_DefaultMaxVersions;
    std::atomic<unsigned long long> m_MaxSize;
    std::atomic<unsigned long long> m_DefaultMaxSize;
    // Shared by every thread writing through the engine; only ever widened.
    std::atomic<int> m_JobIdWidth;
    std::atomic<int> m_ThreadIdWidth;
    int m_RetainLogsTill;
    time_t m_LastOpenFailure;
    bool m_bLineFlag;
    long m_TimeZoneOffset;
    char m_TimeZoneName[128];
    CJyCriticalSection m_CriticalSection;
    int m_LockFileFd;
    std::atomic<int> m_DebugLevel;
    bool m_bInAsyncCall;
    std::string m_AsyncEntryName;
    std::string m_AsyncLibraryName;
};

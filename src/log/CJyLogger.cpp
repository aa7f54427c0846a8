/*
 * Formats log lines and hands each one to an output while holding the engine's critical section. A
 * formatted call first builds the columns and the text outside the lock, on the stack or, for long
 * lines, on the heap. It then takes the section, stamps the time and dispatches the line. Dispatch
 * goes to the asynchronous library entry when a logging mode is set; otherwise, or when that entry
 * does not take the line, it goes to the message hook or the local writer. Header texts shared by
 * the whole process live in heap strings created on first use and guarded by s_headerMutex, and
 * the child of a fork re-creates that mutex and the async one. Initialize must succeed before any
 * formatted line is written.
 */
#include "log/CJyLogger.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/KwThread.h"
#include "foundation/CJyLibrary.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

namespace {

// The default clock behind CJyLoggerSeam::now; tests swap it to fix time stamps and file names,
// and ResetProcessStateForTesting puts it back.
time_t SystemNow()
{
    return time(nullptr);
}

// The default behind CJyLoggerSeam::fcntlLock, restored by ResetProcessStateForTesting.
int SystemFcntlLock(int fd, int command, struct flock64* lock)
{
    return fcntl(fd, command, lock);
}

// Header defaults, restored verbatim by ResetProcessStateForTesting.
const char kDefaultHostName[] = "[Unknown Host]";
const char kDefaultPhysicalHostName[] = "[Unknown Physical Host]";
const char kDefaultClientName[] = "[Unknown Client]";
const char kDefaultInstance[] = "[Unknown Instance]";
const char kDefaultNSHostName[] = "[Unknown NS Host]";
const char kDefaultNSClientName[] = "[Unknown NS Client]";
const char kUnknown[] = "[Unknown]";

// SetLoggingMode pairs this library with the first entry for mode 1 and the second for mode 2.
const char kAsyncLibraryName[] = "libkwloggingservice";
const char kAsyncEntrySameProcess[] = "LogMessageAsyncSameProcess";
const char kAsyncEntry[] = "LogMessageAsync";

// Column fillers of lines without a job id: as many characters as the column is wide, at most 22.
const char kNoJobFill[] = "----------------------";
// Used for a job id of zero or below that is not NO_JOB_ID.
const char kOtherJobFill[] = "######################";

// The line buffer on the stack, the heap buffer of the second pass, and the room kept free at
// the end of either: a line is cut at (size - 199) characters.
const size_t kStackLineSize = 4096;
// Worked through: a stack line is cut at 4096 - 199 = 3897 characters, a heap line at 65536 - 199
// = 65337.
const size_t kHeapLineSize = 65536;
const size_t kLineReserve = 199;
// The longest function name and context shown.
const size_t kColumnTextMax = 100;

// Appends a formatted field at pos without ever writing past the buffer; pos moves over what
// fitted. Returns what vsnprintf reports.
int AppendField(char* buffer, size_t size, size_t& pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Requires pos < size. pos is clamped to size - 1, so it always rests on the terminator. Example:
// size 10, pos 7, reported 5 gives pos += min(5, 2), so pos = 9 and buffer[9] is '\0'. A negative
// report, which is an encoding error, leaves pos where it was.
int AppendField(char* buffer, size_t size, size_t& pos, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int reported = vsnprintf(buffer + pos, size - pos, fmt, args);
    va_end(args);
    if (reported > 0)
        pos += std::min(static_cast<size_t>(reported), size - pos - 1);
    return reported;
}

// Raises width to wanted unless another writer has raised it further already.
void Widen(std::atomic<int>& width, int wanted)
{
    // On failure, compare_exchange_weak reloads current, so the loop stops as soon as the stored
    // width is at least wanted. Widths therefore only grow here.
    int current = width.load();
    while (wanted > current && !width.compare_exchange_weak(current, wanted)) {
    }
}

// The short name of a function text: the text before the first '(' (all of it when there is
// none), from behind the last blank before that point, at most 100 characters.
void ShortFunctionName(const char* function, char (&name)[kColumnTextMax + 1])
{
    // Example: "void Ns::Foo(int)" ends at '(' and walks back to the blank, giving "Ns::Foo".
    // "Foo" without parentheses stays "Foo".
    const char* end = strchr(function, '(');
    if (end == nullptr)
        end = function + strlen(function);
    const char* start = end;
    while (start > function && start[-1] != ' ')
        --start;
    // name holds 101 bytes, so 100 characters plus the terminator always fit.
    size_t length = std::min(static_cast<size_t>(end - start), kColumnTextMax);
    memcpy(name, start, length);
    name[length] = '\0';
}

}  // namespace

// Tests replace these two function pointers; nothing here guards them, so they should be swapped
// only while no other thread logs.
time_t (*CJyLoggerSeam::now)() = SystemNow;
int (*CJyLoggerSeam::fcntlLock)(int, int, struct flock64*) = SystemFcntlLock;

// The process-wide state of plain types, usable before any load-time code runs.
std::atomic<bool> CJyLogger::m_LogToStderr(false);
std::atomic<bool> CJyLogger::m_LogToStdout(false);
std::atomic<bool> CJyLogger::m_bShowLogLevel(false);
std::atomic<unsigned> CJyLogger::m_orvantaGroup(static_cast<unsigned>(-1));
std::atomic<unsigned> CJyLogger::m_fPermissions(0);
std::atomic<CJyLogger::LogMessageHook> CJyLogger::m_pfnLogMessageHook(nullptr);
std::atomic<int> CJyLogger::m_ProcessId(0);
// Guards the header strings below and m_AddressWidth. SetPlatformInformation and
// SetProcessorInformation take it after the engine section, so that order must be kept.
std::mutex CJyLogger::s_headerMutex;
unsigned long CJyLogger::m_AddressWidth = 0;
// Owned here and guarded by m_CSLockStatslogger(), as ResetProcessStateForTesting shows.
CJyLogger* CJyLogger::m_StatisticsObj = nullptr;
std::atomic<bool> CJyLogger::bBreakOnAccessDenied(false);
// Cached process-wide once resolved. A later SetLoggingMode on any engine does not change the
// entry already stored.
std::atomic<CJyLoggerAsyncEntry> CJyLogger::sendMessageAsyncFpn(nullptr);
std::mutex CJyLogger::s_asyncMutex;
std::atomic<bool> CJyLogger::bWriteFailureEventReported(false);
std::atomic<bool> CJyLogger::bEventReported(false);

namespace {

// Registers a child-only handler at load. The std::mutex objects may have been held by another
// thread at the fork, and that thread does not exist in the child.
struct CJyLoggerForkHandler {
    CJyLoggerForkHandler() { KwThread::atfork(nullptr, nullptr, &CJyLogger::RecreateLocksAfterFork); }
} s_forkHandler;

// The engine is made by its first user, at the latest when this file is loaded, so that it still
// outlives every static built before it, as it did when it was a plain static.
struct GlobalJyLoggerAtLoad {
    GlobalJyLoggerAtLoad() { CJyLogger::GetGlobalInstance(); }
} s_globalJyLoggerAtLoad;
}  // namespace

// Each text is a heap string reached through a static pointer. It is created on first call, so
// static initializers in any order can use it, and it is not destroyed at exit.
std::string& CJyLogger::m_ProcessName()
{
    static std::string* text = new std::string();
    return *text;
}

// The starting texts are the same constants that ResetProcessStateForTesting assigns back.
std::string& CJyLogger::m_HostName()
{
    static std::string* text = new std::string(kDefaultHostName);
    return *text;
}

std::string& CJyLogger::m_PhysicalHostName()
{
    static std::string* text = new std::string(kDefaultPhysicalHostName);
    return *text;
}

std::string& CJyLogger::m_ClientName()
{
    static std::string* text = new std::string(kDefaultClientName);
    return *text;
}

std::string& CJyLogger::m_NSHostName()
{
    static std::string* text = new std::string(kDefaultNSHostName);
    return *text;
}

std::string& CJyLogger::m_NSClientName()
{
    static std::string* text = new std::string(kDefaultNSClientName);
    return *text;
}

std::string& CJyLogger::m_OS()
{
    static std::string* text = new std::string(kUnknown);
    return *text;
}

std::string& CJyLogger::m_IPAddrs()
{
    static std::string* text = new std::string(kUnknown);
    return *text;
}

std::string& CJyLogger::m_Version()
{
    static std::string* text = new std::string(kUnknown);
    return *text;
}

std::string& CJyLogger::m_Instance()
{
    static std::string* text = new std::string(kDefaultInstance);
    return *text;
}

std::string& CJyLogger::m_ProcessorType()
{
    static std::string* text = new std::string();
    return *text;
}

std::string& CJyLogger::m_ProductType()
{
    static std::string* text = new std::string();
    return *text;
}

// Built on the heap like the texts, so this section stays on the process-wide list used by the
// fork handlers for the whole life of the process.
CJyCriticalSection& CJyLogger::m_CSLockStatslogger()
{
    static CJyCriticalSection* lock = new CJyCriticalSection;
    return *lock;
}

// Builds a fresh, unlocked mutex over each old one in place, the same approach CJyCriticalSection
// uses for its guard mutexes. Only the child runs this, through the handler registered above.
void CJyLogger::RecreateLocksAfterFork()
{
    new (&s_headerMutex) std::mutex;
    new (&s_asyncMutex) std::mutex;
}

// ---- Construction

CJyLogger::CJyLogger()
    : m_LoggingMode(0),
      m_bInitialized(false),
      m_pfnSyslog(nullptr),
      m_LogFileFd(-1),
      m_bKeepOpen(false),
      m_MaxVersions(1),
      m_DefaultMaxVersions(1),
      m_MaxSize(5 * BYTES_PER_MB),
      m_DefaultMaxSize(5 * BYTES_PER_MB),
      m_JobIdWidth(3),
      m_ThreadIdWidth(3),
      m_RetainLogsTill(0),
      m_LastOpenFailure(0),
      m_bLineFlag(false),
      m_TimeZoneOffset(0),
      m_LockFileFd(-1),
      m_DebugLevel(2),
      m_bInAsyncCall(false)
{
    // The time zone is read before any line can be stamped.
    m_TimeZoneName[0] = '\0';
    CaptureTimeZone();
    // Every construction, including the global engine made at load, turns console output off for
    // the whole process.
    m_LogToStderr = false;
    m_LogToStdout = false;
    // m_AddressWidth is shared header data, so it is cleared under the header mutex.
    std::lock_guard<std::mutex> guard(s_headerMutex);
    m_AddressWidth = 0;
}

// The width atomics get a value here and are then overwritten by CopyFrom.
CJyLogger::CJyLogger(const CJyLogger& other) : m_JobIdWidth(3), m_ThreadIdWidth(3)
{
    CopyFrom(other);
}

CJyLogger& CJyLogger::operator=(const CJyLogger& other)
{
    // Guards against self-assignment, so an engine assigned to itself is not re-captured.
    if (this != &other)
        CopyFrom(other);
    return *this;
}

CJyLogger::~CJyLogger()
{
    CloseLogFile(true);
}

void CJyLogger::CopyFrom(const CJyLogger& other)
{
    m_LoggingMode = other.m_LoggingMode;
    m_pfnSyslog = other.m_pfnSyslog;
    m_AppName = other.m_AppName;
    m_LogDirectory = other.m_LogDirectory;
    m_LockFilePath = other.m_LockFilePath;
    m_LogFilePath = other.m_LogFilePath;
    // The copy takes the same log and lock descriptor numbers as the source.
    m_LogFileFd = other.m_LogFileFd;
    m_bKeepOpen = other.m_bKeepOpen;
    // Atomics are loaded one at a time, so a copy made while another thread changes settings is
    // not one snapshot.
    m_MaxVersions = other.m_MaxVersions.load();
    m_DefaultMaxVersions = other.m_DefaultMaxVersions.load();
    m_MaxSize = other.m_MaxSize.load();
    m_DefaultMaxSize = other.m_DefaultMaxSize.load();
    m_JobIdWidth = other.m_JobIdWidth.load();
    m_ThreadIdWidth = other.m_ThreadIdWidth.load();
    m_RetainLogsTill = other.m_RetainLogsTill;
    m_LastOpenFailure = other.m_LastOpenFailure;
    m_bLineFlag = other.m_bLineFlag;
    m_LockFileFd = other.m_LockFileFd;
    m_DebugLevel = other.m_DebugLevel.load();
    m_bInAsyncCall = other.m_bInAsyncCall;
    // The copy re-reads the time zone instead of copying it, and it counts as initialized even
    // when the source was not.
    CaptureTimeZone();
    m_bInitialized = true;
}

void CJyLogger::CaptureTimeZone()
{
    // tzset fills the POSIX globals timezone (seconds west of UTC) and tzname from TZ. A name
    // longer than m_TimeZoneName is cut by snprintf.
    tzset();
    m_TimeZoneOffset = timezone;
    const char* name = tzname[0] != nullptr ? tzname[0] : "";
    snprintf(m_TimeZoneName, sizeof(m_TimeZoneName), "%s", name);
}

CJyLogger* CJyLogger::GetGlobalInstance()
{
    // A function-local static is built exactly once, even when several threads make the first
    // call.
    static CJyLogger GlobalJyLogger;
    return &GlobalJyLogger;
}

int CJyLogger::ProcessId()
{
    // A value of 0 means not known yet, so getpid is cached on first use. SetPlatformInformation
    // may store any id, and ResetProcessStateForTesting clears it.
    int id = m_ProcessId.load();
    if (id == 0) {
        id = static_cast<int>(getpid());
        m_ProcessId = id;
    }
    return id;
}

// ---- Set-up and names

CJyError CJyLogger::Initialize(const std::string& appName, const std::string& logDir, int debugLevel, bool lineFlag,
                               bool keepOpen)
{
    // A checked flag without the lock, then again under the section, so a second call waits for a
    // first one in progress. Once initialized, later calls return success and change nothing, even
    // with other arguments.
    if (m_bInitialized)
        return CJyError::Success();
    CJyCriticalSectionLock lock(m_CriticalSection);
    if (m_bInitialized)
        return CJyError::Success();
    // Every check runs before any member changes, so a failed call leaves the engine uninitialized
    // and free to be tried again.
    if (appName.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "AppName empty");
    std::string lockPath;
    CJyError error = GetLockName(appName.c_str(), logDir, lockPath);
    if (error.IsError())
        return error.Push(FXLOC);

    m_AppName = appName;
    m_LogDirectory = logDir;
    m_LockFilePath = lockPath;
    // Example: logDir "logs", appName "svc" gives lock path "logs/locks/svc.log", directory
    // "logs/" and log file "logs/svc.log". An empty logDir becomes "/".
    if (m_LogDirectory.empty() || m_LogDirectory.back() != '/')
        m_LogDirectory += '/';
    // Only parent directories are made; neither file is created here.
    pathMkdir(m_LockFilePath.c_str());
    m_LogFilePath = m_LogDirectory + appName + ".log";
    pathMkdir(m_LogFilePath.c_str());
    m_DebugLevel = debugLevel;
    m_bLineFlag = lineFlag;
    m_bKeepOpen = keepOpen;
    CaptureTimeZone();
    m_bInitialized = true;
    return CJyError::Success();
}

// directory is taken by value so a '/' can be appended. A null name is error 774; an empty name is
// not refused here.
CJyError CJyLogger::GetLockName(const char* name, std::string directory, std::string& lockPath)
{
    if (name == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Log name is empty");
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    lockPath = directory + "locks" + "/" + name + ".log";
    return CJyError::Success();
}

// directory is used as given and must end in '/'. Example: n = 0 gives "dir/svc.log", and n = 2
// gives "dir/svc.log.2".
std::string CJyLogger::GetLogFileName(const std::string& directory, const std::string& name, int n)
{
    std::string path = directory + name + ".log";
    if (n != 0)
        path += "." + std::to_string(n);
    return path;
}

std::string CJyLogger::GetLogFileNameWithTimeStamp(const std::string& directory, const std::string& name)
{
    // The stamp reads "_YYYY_MM_DD_hh_mm_ss" in local time from the seam clock. When localtime_r
    // fails it stays empty, giving "dir/name.log".
    time_t now = CJyLoggerSeam::now();
    struct tm local;
    char stamp[64] = "";
    if (localtime_r(&now, &local) != nullptr)
        strftime(stamp, sizeof(stamp), "_%Y_%m_%d_%H_%M_%S", &local);
    return directory + name + stamp + ".log";
}

// buffer must hold 21 bytes: 20 characters "YYYY/MM/DD hh:mm:ss " plus the terminator. kInvalid is
// also 20 characters plus its terminator. Zero or negative times count as invalid.
void CJyLogger::TimeToStr(time_t when, char* buffer)
{
    static const char kInvalid[] = "INVALID TIME        ";
    struct tm local;
    if (when <= 0 || localtime_r(&when, &local) == nullptr) {
        memcpy(buffer, kInvalid, sizeof(kInvalid));
        return;
    }
    // Years beyond 9999 would not fit the 20 characters: the text is cut there.
    char text[64];
    snprintf(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    snprintf(buffer, 21, "%.20s", text);
}

// Rewrites "%I64" to "%ll" and "%ws" to "%ls", and copies "%%" as a pair so "%%I64d" stays
// literal. Example: "%I64u items" becomes "%llu items". The output is never longer than the input,
// which FormatLine relies on when it sizes out as strlen + 1.
void CJyLogger::correctFormats(const char* fmt, char* out, size_t outSize)
{
    if (outSize == 0)
        return;
    size_t used = 0;
    // Appends whole pieces only, so that a cut never leaves half a conversion behind.
    auto put = [&](const char* piece, size_t length) {
        if (used + length >= outSize)
            return false;
        memcpy(out + used, piece, length);
        used += length;
        return true;
    };
    for (const char* p = fmt; *p != '\0';) {
        bool fitted;
        if (p[0] == '%' && p[1] == '%') {
            fitted = put(p, 2);
            p += 2;
        } else if (p[0] == '%' && strncmp(p + 1, "I64", 3) == 0) {
            fitted = put("%ll", 3);
            p += 4;
        } else if (p[0] == '%' && p[1] == 'w' && p[2] == 's') {
            fitted = put("%ls", 3);
            p += 3;
        } else {
            fitted = put(p, 1);
            p += 1;
        }
        if (!fitted)
            break;
    }
    out[used] = '\0';
}

// Creates each parent directory of path, never the last component. Example: "logs/locks/svc.log"
// is cut to "logs/locks/", then "logs" and "logs/locks" are made. mkdir failures are ignored, and
// the 0777 mode is reduced by the umask. Paths over 1023 characters are cut first.
void CJyLogger::pathMkdir(const char* path)
{
    if (path == nullptr || *path == '\0')
        return;
    char buffer[1024];
    snprintf(buffer, sizeof(buffer), "%s", path);
    struct stat record;
    if (stat(buffer, &record) == 0)
        return;
    char* last = strrchr(buffer, '/');
    // Nothing to do for a bare name or a file right under "/".
    if (last == nullptr || last == buffer)
        return;
    last[1] = '\0';
    // Starting at buffer + 1 keeps a leading '/' from becoming mkdir(""). A '/' that directly
    // follows ':' is not made a directory.
    for (char* p = buffer + 1; *p != '\0'; ++p) {
        if (*p != '/')
            continue;
        if (p[-1] == ':')
            continue;
        *p = '\0';
        (void)mkdir(buffer, 0777);
        *p = '/';
    }
}

// ---- Settings

void CJyLogger::SetLogToStderr(bool on)
{
    // These are process-wide atomics, set without the engine lock and shared by every engine.
    m_LogToStderr = on;
}

void CJyLogger::SetLogToStdout(bool on)
{
    m_LogToStdout = on;
}

void CJyLogger::SetLoggingOptions(bool toStderr, bool toStdout)
{
    m_LogToStderr = toStderr;
    m_LogToStdout = toStdout;
}

void CJyLogger::SetShowLogLevel(bool on)
{
    m_bShowLogLevel = on;
}

void CJyLogger::SetLogfileParams(int maxVersions, unsigned long long mb, int retainTill, int jobWidth,
                                 int threadWidth)
{
    SetMaxVersions(maxVersions);
    SetLogFileSize(mb);
    SetRetainLogsTill(retainTill);
    // Widths are stored directly, so this can also lower a width that Widen raised.
    m_JobIdWidth = jobWidth;
    m_ThreadIdWidth = threadWidth;
}

void CJyLogger::SetLogFileGroup(unsigned gid)
{
    m_orvantaGroup = gid;
}

unsigned CJyLogger::GetLogFileGroup()
{
    return m_orvantaGroup;
}

void CJyLogger::SetLogFilePermissions(unsigned mode)
{
    m_fPermissions = mode;
}

unsigned CJyLogger::GetLogFilePermissions()
{
    return m_fPermissions;
}

void CJyLogger::SetLogMessageHook(LogMessageHook hook)
{
    m_pfnLogMessageHook = hook;
}

// The library name is stored for every mode. Mode 0 clears the entry name, but logMessages skips
// the asynchronous path for mode 0 anyway.
void CJyLogger::SetLoggingMode(modeOfLogging& mode)
{
    m_LoggingMode = mode;
    m_AsyncLibraryName = kAsyncLibraryName;
    if (mode == 1)
        m_AsyncEntryName = kAsyncEntrySameProcess;
    else if (mode == 2)
        m_AsyncEntryName = kAsyncEntry;
    else
        m_AsyncEntryName.clear();
}

void CJyLogger::SetRetryOnLogOpenFail(bool retry)
{
    // Stored inverted: asking for retries clears the flag.
    bBreakOnAccessDenied = !retry;
}

void CJyLogger::SetPlatformInformation(const std::string& hostName, const std::string& physicalHostName,
                                       const std::string& clientName, const std::string& nsHostName,
                                       const std::string& nsClientName, const std::string& os,
                                       const std::string& ipAddrs, const std::string& version,
                                       const std::string& instance, const std::string& processName, int processId)
{
    // Engine section first, then header mutex, the same order as SetProcessorInformation. The
    // processId given replaces the cached getpid value.
    CJyCriticalSectionLock lock(m_CriticalSection);
    std::lock_guard<std::mutex> guard(s_headerMutex);
    m_HostName() = hostName;
    m_PhysicalHostName() = physicalHostName;
    m_ClientName() = clientName;
    m_NSHostName() = nsHostName;
    m_NSClientName() = nsClientName;
    m_OS() = os;
    m_IPAddrs() = ipAddrs;
    m_Version() = version;
    m_Instance() = instance;
    m_ProcessName() = processName;
    m_ProcessId = processId;
}

void CJyLogger::SetProcessorInformation(const std::string& processorType, const std::string& productType,
                                        unsigned long addressWidth)
{
    CJyCriticalSectionLock lock(m_CriticalSection);
    std::lock_guard<std::mutex> guard(s_headerMutex);
    m_ProcessorType() = processorType;
    m_ProductType() = productType;
    m_AddressWidth = addressWidth;
}

// ---- Queries

bool CJyLogger::IsInitialized()
{
    // Fast path without the lock. Otherwise the section makes a concurrent Initialize finish
    // before the answer.
    if (m_bInitialized)
        return true;
    CJyCriticalSectionLock lock(m_CriticalSection);
    return m_bInitialized;
}

std::string CJyLogger::GetAppName()
{
    if (m_bInitialized)
        return m_AppName;
    CJyCriticalSectionLock lock(m_CriticalSection);
    return m_AppName;
}

// Returns the directory with its trailing '/', not m_LogFilePath. logMessages calls this while
// already holding the section, which is recursive.
std::string CJyLogger::GetLogFilePath()
{
    CJyCriticalSectionLock lock(m_CriticalSection);
    return m_LogDirectory;
}

std::string CJyLogger::GetLockName()
{
    if (m_bInitialized)
        return m_LockFilePath;
    CJyCriticalSectionLock lock(m_CriticalSection);
    return m_LockFilePath;
}

// ---- Formatted writing

void CJyLogger::LogMessage(int level, const char* function, unsigned line, const char* context, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    __LogMessageFormatted(level, static_cast<long>(pthread_self()), function, line, NO_JOB_ID, context, fmt, args);
    va_end(args);
}

void CJyLogger::LogMessage(int level, const char* function, unsigned line, long long jobId, const char* context,
                           const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    __LogMessageFormatted(level, static_cast<long>(pthread_self()), function, line, jobId, context, fmt, args);
    va_end(args);
}

void CJyLogger::LogMessageV(int level, const char* function, unsigned line, const char* context, const char* fmt,
                            va_list args)
{
    __LogMessageFormatted(level, static_cast<long>(pthread_self()), function, line, NO_JOB_ID, context, fmt, args);
}

void CJyLogger::LogMessageV(int level, const char* function, unsigned line, long long jobId, const char* context,
                            const char* fmt, va_list args)
{
    __LogMessageFormatted(level, static_cast<long>(pthread_self()), function, line, jobId, context, fmt, args);
}

void CJyLogger::LogMessageV(int level, long threadId, const char* function, unsigned line, long long jobId,
                            const char* context, const char* fmt, va_list args)
{
    __LogMessageFormatted(level, threadId, function, line, jobId, context, fmt, args);
}

// Builds "pid tid <15 blanks> job [#LgLvlN#]func(line) - context text". timePos marks the blanks,
// and prefixLength is where the text starts. Returns vsnprintf's full text length even when the
// text was cut, 0 without a format, and a negative value on a format error.
int CJyLogger::FormatLine(char* buffer, size_t size, size_t& timePos, size_t& prefixLength, int level,
                          long threadId, const char* function, unsigned line, long long jobId, const char* context,
                          const char* fmt, va_list args)
{
    size_t pos = 0;
    buffer[0] = '\0';
    AppendField(buffer, size, pos, "%ld ", static_cast<long>(ProcessId()));

    int width = m_ThreadIdWidth.load();
    // printed includes the trailing blank. Example: width 3 and id 0x7f12ab print "7f12ab " (7),
    // so the column widens to 6 for later lines.
    int printed = AppendField(buffer, size, pos, "%-*lx ", width, static_cast<unsigned long>(threadId));
    if (printed - 1 > width)
        Widen(m_ThreadIdWidth, printed - 1);

    // The time is taken later, under the engine lock.
    timePos = pos;
    AppendField(buffer, size, pos, "%15s", "");

    width = m_JobIdWidth.load();
    if (jobId > 0) {
        printed = AppendField(buffer, size, pos, "%-*lld ", width, jobId);
        if (printed - 1 > width)
            Widen(m_JobIdWidth, printed - 1);
    } else {
        // The filler is cut to the width, but it holds only 22 characters. Example: width 3 gives
        // "--- ".
        AppendField(buffer, size, pos, "%.*s ", width, jobId == NO_JOB_ID ? kNoJobFill : kOtherJobFill);
    }

    if (m_bShowLogLevel)
        AppendField(buffer, size, pos, "#LgLvl%d#", level < 0 ? 0 : level);

    if (function != nullptr && *function != '\0') {
        char name[kColumnTextMax + 1];
        ShortFunctionName(function, name);
        if (line != 0)
            AppendField(buffer, size, pos, "%.100s(%u) - ", name, line);
        else
            AppendField(buffer, size, pos, "%.100s() - ", name);
    } else if (m_bLineFlag) {
        if (line != 0)
            AppendField(buffer, size, pos, "(%u) - ", line);
        else
            AppendField(buffer, size, pos, "() - ");
    }

    if (context != nullptr && *context != '\0')
        AppendField(buffer, size, pos, "%.100s ", context);
    else if (m_bLineFlag)
        AppendField(buffer, size, pos, "[ ] ");

    prefixLength = pos;
    if (fmt == nullptr || *fmt == '\0')
        return 0;

    // The rewritten format lives on the stack unless the format is unusually long.
    char stackFormat[1024];
    std::vector<char> heapFormat;
    char* corrected = stackFormat;
    size_t correctedSize = sizeof(stackFormat);
    size_t formatLength = strlen(fmt);
    // A format of 1024 characters or more gets a heap copy of exactly strlen + 1 bytes, which is
    // enough because correctFormats never lengthens it.
    if (formatLength >= correctedSize) {
        heapFormat.resize(formatLength + 1);
        corrected = heapFormat.data();
        correctedSize = heapFormat.size();
    }
    correctFormats(fmt, corrected, correctedSize);

    // The text goes behind the columns and never past the end of the buffer.
    va_list copy;
    // Formatting from a copy leaves args unread, so the caller's second pass into the heap buffer
    // can read them again.
    va_copy(copy, args);
    int reported = vsnprintf(buffer + pos, size - pos, corrected, copy);
    va_end(copy);
    // On a format error only the text is dropped; the columns stay.
    if (reported < 0)
        buffer[pos] = '\0';
    return reported;
}

void CJyLogger::__LogMessageFormatted(int level, long threadId, const char* function, unsigned line, long long jobId,
                                      const char* context, const char* fmt, va_list args)
{
    // Lines above the debug level, or written before Initialize, are dropped without formatting.
    if (!m_bInitialized || level > m_DebugLevel)
        return;
    if (threadId == 0)
        threadId = static_cast<long>(syscall(SYS_gettid));

    char stackBuffer[kStackLineSize];
    char* heapBuffer = nullptr;
    try {
        char* buffer = stackBuffer;
        size_t size = sizeof(stackBuffer);
        size_t timePos = 0;
        size_t prefixLength = 0;
        int reported = FormatLine(buffer, size, timePos, prefixLength, level, threadId, function, line, jobId, context,
                                  fmt, args);
        // A line that the stack buffer would cut is built once more in a larger buffer.
        if (reported < 0 || prefixLength + static_cast<size_t>(reported) >= size - kLineReserve) {
            heapBuffer = static_cast<char*>(malloc(kHeapLineSize));
            if (heapBuffer != nullptr) {
                buffer = heapBuffer;
                size = kHeapLineSize;
                FormatLine(buffer, size, timePos, prefixLength, level, threadId, function, line, jobId, context, fmt,
                           args);
            }
        }
        // Enforces the cut in either buffer, then strips trailing newlines from the text.
        buffer[size - kLineReserve] = '\0';
        size_t length = strlen(buffer);
        while (length > 0 && buffer[length - 1] == '\n')
            buffer[--length] = '\0';

        // Formatting stays outside the lock. Only the stamp and the dispatch run inside it, so
        // stamps follow the order in which lines are written.
        CJyCriticalSectionLock lock(m_CriticalSection);
        char timeText[21];
        TimeToStr(CJyLoggerSeam::now(), timeText);
        // TimeToStr's text from offset 5 skips "YYYY/", leaving 15 characters "MM/DD hh:mm:ss "
        // that exactly fill the blanks FormatLine reserved.
        for (size_t i = 0; i < 15 && timeText[5 + i] != '\0'; ++i)
            buffer[timePos + i] = timeText[5 + i];
        Dispatch(level, buffer);
    } catch (...) {
        try {
            CJyCriticalSectionLock lock(m_CriticalSection);
            snprintf(stackBuffer, sizeof(stackBuffer),
                     ">>>>>>>>>>>>>>>>>> GOT AN EXCEPTION DURING DEBUG MESSAGE HANDLING [%s]",
                     fmt != nullptr ? fmt : "(null)");
            Dispatch(0, "@@@@@@@@@@@@@@@@@@");
            Dispatch(0, stackBuffer);
            Dispatch(0, "@@@@@@@@@@@@@@@@@@");
        } catch (...) {
            // Logging never fails towards the code that logs.
        }
    }
    // Runs on every path; heapBuffer is still null when no second pass happened.
    free(heapBuffer);
}

// Runs with the section held. The flag is set only while logMessages is inside the asynchronous
// entry, so a line that the entry logs on the same thread re-enters the recursive section and goes
// straight to the hook or the writer.
CJyError CJyLogger::Dispatch(int level, const char* line)
{
    // A line logged from inside the asynchronous library must not go back into it.
    if (m_bInAsyncCall)
        return __LogMessage(level, line);
    return logMessages(level, line);
}

// ---- Unformatted writing and dispatch

CJyError CJyLogger::LogMessage(const char* text)
{
    // Skips initialization, the level filter and the asynchronous library; the text goes to the
    // hook or writer at level 0.
    if (text == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Message is NULL");
    CJyCriticalSectionLock lock(m_CriticalSection);
    return __LogMessage(0, text);
}

CJyError CJyLogger::logMessages(const char* text)
{
    return logMessages(0, text);
}

CJyError CJyLogger::logMessages(int level, const char* line)
{
    if (line == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Message is NULL");
    CJyCriticalSectionLock lock(m_CriticalSection);
    std::string text(line);
    // A null entry, or an entry that returns 0, falls through to local writing below, so no line
    // is lost to the asynchronous path.
    if (m_LoggingMode != 0) {
        m_bInAsyncCall = true;
        CJyLoggerAsyncEntry entry = ResolveAsyncEntry(m_AsyncLibraryName, m_AsyncEntryName);
        int taken = 0;
        if (entry != nullptr) {
            std::string directory = GetLogFilePath();
            try {
                taken = entry(m_AppName, directory, m_DebugLevel, m_bLineFlag ? 1 : 0, 1, text);
            } catch (...) {
                // The flag is cleared before rethrowing so that later lines still use the library;
                // the exception reaches the caller.
                m_bInAsyncCall = false;
                throw;
            }
        }
        m_bInAsyncCall = false;
        if (taken != 0)
            return CJyError::Success();
    }
    CJyError error = __LogMessage(level, text.c_str());
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

CJyLoggerAsyncEntry CJyLogger::ResolveAsyncEntry(const std::string& library, const std::string& entry)
{
    // Lock-free fast path; once cached, the arguments are ignored.
    CJyLoggerAsyncEntry resolved = sendMessageAsyncFpn.load();
    if (resolved != nullptr)
        return resolved;
    std::lock_guard<std::mutex> guard(s_asyncMutex);
    resolved = sendMessageAsyncFpn.load();
    // Checked again under the mutex so that only one thread loads the library. An empty library
    // name resolves to nothing, and nothing is cached.
    if (resolved != nullptr || library.empty())
        return resolved;
    // The library stays loaded for the life of the process; failures are not reported, and the
    // next line tries again.
    CJyLibrary loader(false);
    if (loader.Load(library.c_str(), true).IsError() || entry.empty())
        return nullptr;
    void* address = nullptr;
    if (loader.GetAddress(entry.c_str(), address).IsError())
        return nullptr;
    resolved = reinterpret_cast<CJyLoggerAsyncEntry>(address);
    sendMessageAsyncFpn = resolved;
    return resolved;
}

// Every shown caller holds the section. A hook that returns true consumes the line; false passes
// it to the file writer.
CJyError CJyLogger::__LogMessage(int level, const char* line)
{
    LogMessageHook hook = m_pfnLogMessageHook.load();
    if (hook != nullptr && hook(this, level, line))
        return CJyError::Success();
    return __LogMessage(line);
}

void CJyLogger::LogMessageSyslog(const char* text)
{
    if (text == nullptr)
        return;
    std::string processName;
    {
        // The name is copied under the header mutex so the formatting and the output run outside
        // it; the engine section is not taken.
        std::lock_guard<std::mutex> guard(s_headerMutex);
        processName = m_ProcessName();
    }
    // Example: pid 42, name "svc", text "up" gives "42:svc:up". Without a syslog function the line
    // goes to stdout through puts, which appends a newline.
    std::string message = FXString::Format("%ld:%s:%s", static_cast<long>(ProcessId()), processName.c_str(), text);
    if (m_pfnSyslog != nullptr)
        m_pfnSyslog(message.c_str());
    else
        puts(message.c_str());
}

// ---- Tests

void CJyLogger::ResetProcessStateForTesting()
{
    // Puts the process-wide flags, header texts, statistics object, cached entry and seams back to
    // their starting values. Per-engine state, such as m_bInitialized of the global engine, is
    // left alone.
    m_LogToStderr = false;
    m_LogToStdout = false;
    m_bShowLogLevel = false;
    m_orvantaGroup = static_cast<unsigned>(-1);
    m_fPermissions = 0;
    m_pfnLogMessageHook = nullptr;
    m_ProcessId = 0;
    {
        // The header texts are reset under the header mutex only, not under any engine section.
        std::lock_guard<std::mutex> guard(s_headerMutex);
        m_ProcessName().clear();
        m_HostName() = kDefaultHostName;
        m_PhysicalHostName() = kDefaultPhysicalHostName;
        m_ClientName() = kDefaultClientName;
        m_NSHostName() = kDefaultNSHostName;
        m_NSClientName() = kDefaultNSClientName;
        m_OS() = kUnknown;
        m_IPAddrs() = kUnknown;
        m_Version() = kUnknown;
        m_Instance() = kDefaultInstance;
        m_ProcessorType().clear();
        m_ProductType().clear();
        m_AddressWidth = 0;
    }
    {
        // The statistics object is deleted under its own section so a concurrent user of that lock
        // sees it either whole or null.
        CJyCriticalSectionLock lock(m_CSLockStatslogger());
        delete m_StatisticsObj;
        m_StatisticsObj = nullptr;
    }
    bBreakOnAccessDenied = false;
    sendMessageAsyncFpn = nullptr;
    bWriteFailureEventReported = false;
    bEventReported = false;
    CJyLoggerSeam::now = SystemNow;
    CJyLoggerSeam::fcntlLock = SystemFcntlLock;
}

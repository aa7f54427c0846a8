/*
 * Implements the transport's debug log: one process-wide instance, made on first use under a
 * static lock, plus any instance opened by name, each writing into its own module log file of 10
 * MB with 10 kept versions. The level is read from the platform settings when the log is opened
 * and again on each refresh_dbgLvl, and is held atomically. Every logMessage form compares the
 * line's level with that level before starting its va_list and passes it to write; the logError
 * forms skip the comparison. write hands every line to the module log at level -1.
 */
#include "scsi/st_debug.h"

#include <cstdarg>

#include "config/KWPlatformInfo.h"

namespace {

const char kModuleName[] = "SCSITransport";
const char kLevelSection[] = "Stowhand";
const char kLevelValue[] = "nSCSITransportDebugLevel";
// The service's own level filter is bypassed: this class filters by the transport level.
const int kServiceLevel = -1;
const unsigned long long kLogFileSizeMB = 10;
const int kLogVersions = 10;

}  // namespace

st_debug* st_debug::InstancePtr = nullptr;
KwCriticalSection st_debug::lock;

st_debug* st_debug::Instance()
{
    // The lock makes the null check and the construction one step, so two racing first calls
    // cannot both build an instance; every later call still takes it.
    KwCriticalSectionLock hold(&lock);
    if (InstancePtr == nullptr)
        InstancePtr = new st_debug(kModuleName);
    return InstancePtr;
}

void st_debug::ResetForTesting()
{
    KwCriticalSectionLock hold(&lock);
    // With no instance yet, delete of null does nothing and the reset only clears the pointer.
    delete InstancePtr;
    InstancePtr = nullptr;
}

// The level starts at 0 and stays there when the setting cannot be read, so until then only lines
// of level 0 and below pass.
st_debug::st_debug(const std::string& name) : debug(nullptr), name(name), dbgLvl(0)
{
    open();
}

// The level is copied before open re-reads it, so when the setting cannot be read the copy keeps
// other's level rather than 0.
st_debug::st_debug(const st_debug& other) : debug(nullptr), name(other.name), dbgLvl(other.dbgLvl.load())
{
    open();
}

st_debug::~st_debug() {}

void st_debug::open()
{
    // The module log goes into this object's own file instance, not the process-wide log.
    debug.initialize(&fileInstance, EvDebug::getLogId(name.c_str()), -1, false, std::string());
    debug.setLogFileSize(kLogFileSizeMB);
    debug.setMaxVersion(kLogVersions);
    refresh_dbgLvl();
}

void st_debug::refresh_dbgLvl()
{
    // A missing or malformed level is not worth a line of its own: the old level stays.
    KWPlatformInfo info(0, 0);
    unsigned long value = 0;
    // The setting is cut to 32 bits and then read as signed: on the usual two's-complement
    // platforms 0xFFFFFFFF becomes -1, and 3 stays 3.
    if (info.getNumber(kLevelSection, kLevelValue, &value))
        dbgLvl = static_cast<int32_t>(static_cast<uint32_t>(value));
}

int st_debug::get_dbgLvl()
{
    return dbgLvl.load();
}

void st_debug::write(const char* function, int line, unsigned long long jobId, const char* fmt, va_list args)
{
    debug.handleMsgEventDebug_NEW(kServiceLevel, function, static_cast<unsigned>(line), 0,
                                  static_cast<long long>(jobId), nullptr, fmt, args);
}

// The forms differ only in which of function, line and job id they carry.
#define ST_DEBUG_WRITE(level, function, line, jobId)   \
    do {                                               \
        if ((level) > dbgLvl.load())                   \
            return;                                    \
        va_list args;                                  \
        va_start(args, fmt);                           \
        write((function), (line), (jobId), fmt, args); \
        va_end(args);                                  \
    } while (0)

void st_debug::logMessage(int level, const char* fmt, ...)
{
    // Example: with the level at 2, a line of level 3 returns before va_start, a line of level 2
    // is written.
    ST_DEBUG_WRITE(level, nullptr, 0, 0);
}

void st_debug::logMessage(int level, unsigned long long jobId, const char* fmt, ...)
{
    ST_DEBUG_WRITE(level, nullptr, 0, jobId);
}

void st_debug::logMessage(int line, int level, unsigned long long jobId, const char* fmt, ...)
{
    ST_DEBUG_WRITE(level, nullptr, line, jobId);
}

void st_debug::logMessage(const char* function, int level, const char* fmt, ...)
{
    ST_DEBUG_WRITE(level, function, 0, 0);
}

void st_debug::logMessage(const char* function, int level, unsigned long long jobId, const char* fmt, ...)
{
    ST_DEBUG_WRITE(level, function, 0, jobId);
}

void st_debug::logMessage(const char* function, int line, int level, unsigned long long jobId, const char* fmt, ...)
{
    ST_DEBUG_WRITE(level, function, line, jobId);
}

// Errors pass whatever the transport level.
void st_debug::logError(const char* function, const char* fmt, ...)
{
    // No level comparison here: the line is handed on whatever the transport level.
    va_list args;
    va_start(args, fmt);
    write(function, 0, 0, fmt, args);
    va_end(args);
}

void st_debug::logError(const char* function, unsigned long long jobId, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    write(function, 0, jobId, fmt, args);
    va_end(args);
}

void st_debug::logError(const char* function, int line, unsigned long long jobId, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    write(function, line, jobId, fmt, args);
    va_end(args);
}

#undef ST_DEBUG_WRITE

// The system-log report and the product version of the log headers.
#include <syslog.h>

#include <cstdarg>

#include <mutex>
#include <string>

#include "config/KWPlatformInfo.h"
#include "log/CJyLogger.h"
#include "log/EvDebug.h"
#include "log/EvDebugState.h"

namespace {

// Forwards the variadic arguments to vsyslog. This is the starting target of the seam below.
void SystemSyslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

}  // namespace

// Every system-log line of this file goes through this pointer; assigning another function with
// the same signature redirects all of them.
void (*EvDebugSeam::syslog)(int priority, const char* format, ...) = SystemSyslog;

void EvDebugSysLogCB(const char* text)
{
    // Each line is sent at LOG_ERR with the "KELVORA:: " prefix.
    EvDebugSeam::syslog(LOG_ERR, "KELVORA:: %s", text);
}

void EvDebug::ReportToSysLog(const char* text)
{
    // When the handle has an engine, that engine's own system-log path is used. Otherwise a
    // temporary logger is built from the process information.
    CJyLogger* engine = fileInstance != nullptr ? fileInstance->engine.load() : nullptr;
    if (engine != nullptr) {
        engine->LogMessageSyslog(text);
        return;
    }
    // This has to run before hostName, clientName and the process fields are read below.
    FillProcessInformation();
    CJyLogger temporary;
    temporary.SetSyslogCallback(EvDebugSysLogCB);
    const char* focus = getFocus();
    temporary.SetPlatformInformation(hostName, hostName, clientName, sNSHostName(), sNSClientName(), "", "",
                                     GetProductVersion(), focus != nullptr ? focus : "", c_processName,
                                     c_processId);
    temporary.LogMessageSyslog(text);
}

std::string EvDebug::GetProductVersion()
{
    EvDebugState& state = EvDebugProcessState();
    {
        std::lock_guard<std::mutex> guard(state.productVersionLock);
        // The lock is released while the version is computed, so two threads may both compute it,
        // and the later store writes the same text. A failed lookup returns an empty text and
        // caches nothing, so the next call tries again.
        if (!state._productVersion.empty())
            return state._productVersion;
    }
    KWPlatformInfo info(0, 0);
    std::string product;
    if (!info.getString("", "sProductVersion", &product)) {
        EvDebug log;
        log.Error("std::string EvDebug::GetProductVersion()", "Failed to get [%s] value!", "sProductVersion");
        return std::string();
    }
    std::string update;
    if (!info.getString("UpdateBinTransactions", "UP_Transaction", &update))
        update.clear();

    // "<major>.<minor>.<build><letter>.<patch>" gives "<major>.<build>"; the minor component is
    // not shown.
    std::string version;
    std::string rest = product;
    std::string::size_type dot = rest.find('.');
    if (dot != std::string::npos) {
        version = rest.substr(0, dot);
        rest = rest.substr(dot + 1);
        dot = rest.find('.');
        if (dot != std::string::npos) {
            rest = rest.substr(dot + 1);
            dot = rest.find('.');
            // The character just before the third dot is dropped. For example, "5.2.1234a.7" gives
            // "5.1234", and an update of "42_x" then gives "5.1234.42", or "5.1234.0" with no
            // update. With a single dot, as in "5.2", the result is "5.0".
            if (dot != std::string::npos)
                version += "." + rest.substr(0, dot > 0 ? dot - 1 : 0);
        }
    }
    const std::string::size_type underscore = update.find('_');
    version += underscore != std::string::npos ? "." + update.substr(0, underscore) : ".0";

    std::lock_guard<std::mutex> guard(state.productVersionLock);
    state._productVersion = version;
    return version;
}

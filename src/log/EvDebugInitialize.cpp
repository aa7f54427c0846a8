#include <cstdio>
// Opening a module's debug log.
//
// Early form: the log is named, its directory found, an engine shared or made from the module's
// settings, and the process-wide steps that every opening runs are taken. The host information,
// the header values, file permissions and group, and the logging mode join later.
#include <string>

#include "config/KWPlatformInfo.h"
#include "foundation/FXString.h"
#include "log/CJyLogger.h"
#include "log/EvDebug.h"
#include "log/EvDebugRegistry.h"
#include "log/EvDebugState.h"

namespace {

const unsigned long kDefaultLogFileSizeMB = 5;
const int kDefaultMaxVersions = 1;
const int kSecondsPerDay = 86400;
// The engine passes every level; the handle applies the instance's level.
const int kEngineLevelAll = 0x7FFFFFFF;

// The log directory: the argument, else the instance's "dEVLOGDIR", else "./"; always ending in
// '/'.
std::string LogDirectory(KWPlatformInfo& info, const char* logDirectory)
{
    std::string directory;
    if (logDirectory != nullptr)
        directory = logDirectory;
    else if (!info.getString(kEvDebugSection, "dEVLOGDIR", &directory))
        directory.clear();
    if (directory.empty())
        directory = "./";
    if (directory.back() != '/')
        directory += '/';
    return directory;
}

}  // namespace

bool EvDebug::initialize(const char* name, long long jobId, bool lineFlag)
{
    return initialize(name, jobId, nullptr, lineFlag);
}

namespace {

struct LogNameRow {
    unsigned int id;
    const char* name;
};

// Module logs opened by id so far; ids are the CRC of the upper-cased module name.
const LogNameRow kLogNames[] = {
    {0x64EA6BB0u, "kwcl"},
};

}  // namespace

bool EvDebug::initialize(unsigned int logId, long long jobId, bool lineFlag, const std::string& appName)
{
    for (const LogNameRow& row : kLogNames) {
        if (row.id != logId)
            continue;
        std::string name = row.name;
        if (!appName.empty())
            name += "-" + appName;
        return initialize(name.c_str(), jobId, lineFlag);
    }
    char text[128];
    snprintf(text, sizeof(text), "Couldn't find the log name for id:[%u]", logId);
    ReportToSysLog(text);
    return false;
}

bool EvDebug::initialize(EvDebugFileInstance* instance, const char* name, long long jobId, bool lineFlag)
{
    FileInst_Set(instance);
    return initialize(name, jobId, lineFlag);
}

bool EvDebug::initialize(const char* name, long long jobId, const char* logDirectory, bool lineFlag)
{
    KWPlatformInfo info(0, 0);
    if (name == nullptr)
        return false;
    EvDebugFileInstance* instance = fileInstance;
    if (instance->state == EvDebugFileInstance::STATE_READY)
        return true;
    EvDebugState& state = EvDebugProcessState();
    KwCriticalSectionHold hold(&state.FileHandleList_lock);
    if (instance->state == EvDebugFileInstance::STATE_READY)
        return true;

    std::string module;
    unsigned long value = 0;
    if (EvDebugReadSetNumber(info, "PrefixLogFileNameWithClientName", value)) {
        const char* client = getFocusPseudoClientName();
        if (client == nullptr || *client == '\0')
            client = getFocusClientName(false);
        if (client != nullptr && *client != '\0')
            module = std::string("cl_") + client + "_";
    }
    module += name;
    instance->moduleName = module;

    const char* focus = getFocus();
    if (focus != nullptr && *focus == '\0') {
        doCrashThisProcess(true, nullptr);
        return false;
    }
    info.setFocus(focus);

    const std::string directory = LogDirectory(info, logDirectory);
    std::string lockName;
    CJyLogger::GetLockName(module.c_str(), directory, lockName);
    instance->state = EvDebugFileInstance::STATE_OPENING;
    if (jobId != 0)
        setJobId(jobId);
    const bool appendJob = EvDebugReadSetNumber(info, module + "_AppendJob", value);
    if (nRefreshInterval == 0)
        nRefreshInterval = EvDebugReadSetNumber(info, module + "_DEBUG_REFRESH_TIME", value)
                               ? static_cast<int32_t>(value)
                               : kRefreshIntervalDefault;
    CJyLogger::SetShowLogLevel(EvDebugReadSetNumber(info, "ShowLogLevelInLogs", value));

    for (size_t i = 0; i < state.FileHandleList.size(); ++i) {
        if (state.FileHandleList[i]->GetLockName() != lockName)
            continue;
        instance->listIndex = static_cast<uint32_t>(i);
        instance->engine = state.FileHandleList[i];
        instance->state = EvDebugFileInstance::STATE_READY;
        return true;
    }

    if (EvDebugReadSetNumber(info, module + "_DEBUGLEVEL", value))
        instance->debugLevel = static_cast<int32_t>(static_cast<uint32_t>(value));
    CJyLogger* engine = new CJyLogger;
    const std::string fileName = jobId > 0 && appendJob ? FXString::Format("%s_Job%lld", module.c_str(), jobId) : module;
    // Set-up failures are the engine's to report when it writes.
    engine->Initialize(fileName, directory, instance->debugLevel, lineFlag, false);
    engine->SetDebugLevel(kEngineLevelAll);
    engine->SetLogFileSize(EvDebugReadSetNumber(info, module + "_MAXLOGFILESIZE", value) ? value
                                                                                         : kDefaultLogFileSizeMB);
    engine->SetDefaultLogFileSize(kDefaultLogFileSizeMB);
    engine->SetMaxVersions(EvDebugReadSetNumber(info, module + "_MAXLOGFILEBACKUPS", value) ? static_cast<int>(value)
                                                                                           : kDefaultMaxVersions);
    engine->SetRetainLogsTill(EvDebugReadSetNumber(info, module + "_RetainLogsInDays", value)
                                  ? static_cast<int>(value) * kSecondsPerDay
                                  : 0);
    engine->SetDefaultMaxVersions(kDefaultMaxVersions);
    engine->SetSyslogCallback(EvDebugSysLogCB);

    state.FileHandleList.push_back(engine);
    instance->listIndex = static_cast<uint32_t>(state.FileHandleList.size() - 1);
    instance->engine = engine;
    instance->state = EvDebugFileInstance::STATE_READY;

    ConfigureJyUtils();
    debugWait(module.c_str());
    refreshLoggingSwitch();
    refreshDebugLevel(nullptr);
    return true;
}

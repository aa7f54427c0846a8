// The module settings a debug-log handle reads from and writes to the registry section
// "EventManager", and the two logging switches.
#include <algorithm>
#include <ctime>

#include "config/KWPlatformInfo.h"
#include "foundation/FXString.h"
#include "log/CJyLogger.h"
#include "log/EvDebug.h"
#include "log/EvDebugRegistry.h"
#include "log/EvDebugState.h"

namespace {

// Converts between the seconds of the retain-logs calls and the whole days stored in the registry;
// for example, 172800 seconds is 2 days.
const unsigned kSecondsPerDay = 86400;

}  // namespace

bool EvDebugReadSetNumber(KWPlatformInfo& info, const std::string& name, unsigned long& value)
{
    unsigned long read = 0;
    // Because a stored 0 fails this test just like a missing value, a registry value can never
    // select 0. Each caller then falls back to its own default; for example, Core_MAXLOGFILESIZE
    // set to 0 gives the engine's default size.
    if (!info.getNumber(kEvDebugSection, name.c_str(), &read) || read == 0)
        return false;
    value = read;
    return true;
}

// Passing nullptr makes the level read under the instance's own module name. Each of the three
// steps returns early by itself when there is no ready instance.
void EvDebug::refreshAllParams()
{
    refreshDebugLevel(nullptr);
    refreshLogFileSize();
    refreshMaxVersion();
}

void EvDebug::refreshDebugLevel(const char* name)
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return;
    // The logging front end reports its own registry failures nowhere: a failure to read is
    // a value that is not set.
    KWPlatformInfo info(0, 0);
    // The refresh time is stamped before the read, so it moves even when the level turns out
    // unchanged.
    instance->lastRefresh = time(nullptr);
    // For example, module "Core" reads "Core_DEBUGLEVEL". A non-null name reads another module's
    // value, but the result still goes to this instance.
    const std::string valueName =
        FXString::Format("%s_DEBUGLEVEL", name != nullptr ? name : instance->moduleName.c_str());
    int level = instance->defaultDebugLevel;
    unsigned long value = 0;
    if (EvDebugReadSetNumber(info, valueName, value))
        level = static_cast<int32_t>(static_cast<uint32_t>(value));
    const int current = instance->debugLevel;
    if (level == current)
        return;
    // Written while the old level still decides, so that a module leaving silence says nothing.
    DebugLvl("void EvDebug::refreshDebugLevel(const char*)", 0, "Changing Debug level from %u to %u",
             static_cast<unsigned>(current), static_cast<unsigned>(level));
    instance->debugLevel = level;
}

void EvDebug::refreshLogFileSize()
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return;
    KWPlatformInfo info(0, 0);
    CJyLogger* engine = instance->engine;
    unsigned long size = 0;
    if (!EvDebugReadSetNumber(info, instance->moduleName + "_MAXLOGFILESIZE", size))
        size = static_cast<unsigned long>(engine->GetDefaultLogFileSize());
    const unsigned long long current = engine->GetLogFileSize();
    if (current == size)
        return;
    DebugLvl("void EvDebug::refreshLogFileSize()", 7, "Changing log file size from %llu MB to %lu MB", current, size);
    engine->SetLogFileSize(size);
}

void EvDebug::refreshMaxVersion()
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return;
    KWPlatformInfo info(0, 0);
    CJyLogger* engine = instance->engine;
    unsigned long versions = 0;
    if (!EvDebugReadSetNumber(info, instance->moduleName + "_MAXLOGFILEBACKUPS", versions))
        versions = static_cast<unsigned long>(engine->GetDefaultMaxVersions());
    const int current = engine->GetMaxVersions();
    if (static_cast<unsigned long>(current) == versions)
        return;
    DebugLvl("void EvDebug::refreshMaxVersion()", 7, "Changing log file count from %d to %lu ", current, versions);
    engine->SetMaxVersions(static_cast<int>(versions));
}

void EvDebug::refreshLoggingSwitch()
{
    static const char kFunction[] = "void EvDebug::refreshLoggingSwitch()";
    EvDebugFileInstance* instance = ResolveInstance();
    if (instance == nullptr)
        return;
    KWPlatformInfo info(0, 0);
    unsigned long value = 0;
    if (EvDebugReadSetNumber(info, "ALL_TurnOffLogging", value)) {
        // The error line is written only when the switch first turns on, so repeated refreshes do
        // not repeat it.
        if (!m_bTurnOffAllLogs) {
            Error(kFunction, "Disable all logging switch is enabled. Hence not logging");
            m_bTurnOffAllLogs = true;
        }
        return;
    }
    // Clearing the global flag comes before the module check, so a module already in LogList stays
    // silent after the process-wide switch goes off.
    m_bTurnOffAllLogs = false;

    EvDebugState& state = EvDebugProcessState();
    // The lock covers both the lookup and the push_back, so two instances of one module cannot
    // both add its name.
    KwCriticalSectionHold hold(&state.ModuleList_lock);
    // A module switched off once stays off for the life of the process; its later instances
    // keep their own flag clear.
    if (std::find(state.LogList.begin(), state.LogList.end(), instance->moduleName) != state.LogList.end())
        return;
    if (!EvDebugReadSetNumber(info, instance->moduleName + "_TurnOffLogging", value)) {
        instance->loggingTurnedOff = false;
        return;
    }
    // The notice is written before the flag is set, so that it still reaches the log.
    Error(kFunction, "Disable module logging switch is enabled. Hence not logging");
    instance->loggingTurnedOff = true;
    state.LogList.push_back(instance->moduleName);
}

int EvDebug::getAppDebugLevel(const char* app)
{
    // Silent accessor: a missing level is no error worth a line in the log that asks for it.
    KWPlatformInfo info(0, 0);
    return info.getAppDebugLevel(app);
}

// The registry is written first, and the engine changes only when that write worked. The call
// returns -1 when there is no instance or the write fails, and 0 otherwise. The suffix follows the
// module name, as in "Core_MAXLOGFILEBACKUPS".
int EvDebug::WriteVersionCount(const char* suffix, int versions, bool defaultCount)
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return -1;
    KWPlatformInfo info(0, 0);
    if (!info.setNumber(kEvDebugSection, (instance->moduleName + suffix).c_str(), static_cast<unsigned long>(versions)))
        return -1;
    CJyLogger* engine = instance->engine;
    if (defaultCount)
        engine->SetDefaultMaxVersions(versions);
    else
        engine->SetMaxVersions(versions);
    return 0;
}

int EvDebug::setMaxVersionReg(int versions)
{
    return WriteVersionCount("_MAXLOGFILEBACKUPS", versions, false);
}

int EvDebug::setDefaultVersionReg(int versions)
{
    return WriteVersionCount("_DEFAULTLOGFILEBACKUPS", versions, true);
}

bool EvDebug::getDefaultRetainLogsTill(unsigned& seconds)
{
    // seconds is cleared first, so every failure path leaves it at 0.
    seconds = 0;
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return false;
    KWPlatformInfo info(0, 0);
    const std::string name = instance->moduleName + "_RetainLogsInDays_Default";
    unsigned long days = 0;
    // This reads the value directly, unlike EvDebugReadSetNumber, so a stored 0 succeeds with
    // seconds 0.
    if (!info.getNumber(kEvDebugSection, name.c_str(), &days)) {
        DebugLvl(__PRETTY_FUNCTION__, 10, "Failed to get [%s\\%s]", kEvDebugSection, name.c_str());
        return false;
    }
    seconds = static_cast<unsigned>(days) * kSecondsPerDay;
    DebugLvl(__PRETTY_FUNCTION__, 7, "Get [%s\\%s] to %u", kEvDebugSection, name.c_str(), seconds);
    return true;
}

bool EvDebug::setDefaultRetainLogsTill(unsigned seconds)
{
    // A retention of 0 means removing the stored value rather than writing it.
    if (seconds == 0)
        return resetDefaultRetainLogsTill();
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return false;
    KWPlatformInfo info(0, 0);
    const std::string name = instance->moduleName + "_RetainLogsInDays_Default";
    // Seconds are rounded down to whole days, with a floor of 1: 3600 gives 1 day and 200000 gives
    // 2. The log lines below report seconds, not days.
    const unsigned days = std::max(1U, seconds / kSecondsPerDay);
    if (!info.setNumber(kEvDebugSection, name.c_str(), days)) {
        DebugLvl(__PRETTY_FUNCTION__, 7, "Failed to set [%s\\%s] to %u", kEvDebugSection, name.c_str(), seconds);
        return false;
    }
    DebugLvl(__PRETTY_FUNCTION__, 7, "Set [%s\\%s] to %u", kEvDebugSection, name.c_str(), seconds);
    return true;
}

bool EvDebug::resetDefaultRetainLogsTill()
{
    EvDebugFileInstance* instance = ReadyInstance();
    if (instance == nullptr)
        return false;
    KWPlatformInfo info(0, 0);
    const std::string name = instance->moduleName + "_RetainLogsInDays_Default";
    std::string current;
    // A value that cannot be read as a string counts as nothing to delete, and the reset reports
    // success.
    if (!info.getString(kEvDebugSection, name.c_str(), &current))
        return true;
    if (!info.deleteField(kEvDebugSection, name.c_str())) {
        DebugLvl(__PRETTY_FUNCTION__, 7, "Failed to delete [%s\\%s]", kEvDebugSection, name.c_str());
        return false;
    }
    DebugLvl(__PRETTY_FUNCTION__, 7, "Deleted [%s\\%s]", kEvDebugSection, name.c_str());
    return true;
}

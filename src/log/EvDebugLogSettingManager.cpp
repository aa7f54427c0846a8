/*
 * Turns the EventManager retention settings of one module into the cut-off times and backup count
 * that log pruning applies. The retention lookup resets its three outputs and reads the hard age
 * limit. It then takes the first set value of a fixed fall-back list of retention names and of
 * backup-count names, and logs every choice. Day counts become timestamps through
 * EvDebugTimeBefore, which clamps the span so that the tick multiplication cannot overflow.
 */
#include "log/EvDebugLogSettingManager.h"

#include <cstdint>
#include <string>

#include "config/KWPlatformInfo.h"
#include "log/EvDebug.h"
#include "log/EvDebugRegistry.h"

namespace {

const char kFunction[] =
    "static bool EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning(const char*, CTimeStamp&, "
    "CTimeStamp&, unsigned int&)";
// Hard age limit in days, used when "CleanupLogsOlderThan_InDays" is not set.
const unsigned long kDefaultHardPruneDays = 180;
const unsigned kDefaultVersions = 1;

// Converts days to ticks by kEvDebugTicksPerDay and subtracts them from now.
CTimeStamp DaysBefore(const CTimeStamp& now, unsigned long days)
{
    return EvDebugTimeBefore(now, days, kEvDebugTicksPerDay);
}

}  // namespace

// unitTicks must be positive. count is clamped to INT64_MAX / unitTicks before multiplying, so the
// product fits in int64_t. A huge day count therefore yields a time long before any real file time
// rather than an overflowed one.
CTimeStamp EvDebugTimeBefore(const CTimeStamp& now, unsigned long count, int64_t unitTicks)
{
    const int64_t maxCount = INT64_MAX / unitTicks;
    const int64_t span =
        (static_cast<int64_t>(count) > maxCount ? maxCount : static_cast<int64_t>(count)) * unitTicks;
    // now is at least 0 for any clock after 1601, so the difference cannot pass INT64_MIN.
    return CTimeStamp(now.Value() - span);
}

bool EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning(const char* module,
                                                                              CTimeStamp& hardPruneTime,
                                                                              CTimeStamp& pruneTime, unsigned& versions)
{
    // Defaults are written before the name check. The pruning caller ignores the return value, so
    // even a rejected module leaves it with times 0 and one version.
    hardPruneTime = CTimeStamp(0);
    pruneTime = CTimeStamp(0);
    versions = kDefaultVersions;
    EvDebug log;
    if (module == nullptr || *module == '\0') {
        log.Error(kFunction, "Got empty module name!");
        return false;
    }
    KWPlatformInfo info(0, 0);
    const CTimeStamp now = CTimeStamp::Now();
    unsigned long value = 0;

    static const char kHardName[] = "CleanupLogsOlderThan_InDays";
    // For example, a value of 90 makes hardPruneTime now minus 90 days, and any log last written
    // before that is deleted whatever the backup count.
    if (EvDebugReadSetNumber(info, kHardName, value)) {
        hardPruneTime = DaysBefore(now, value);
        log.DebugLvl(kFunction, 7, "HardLogPruningTime [%s] ... [%s\\%s] => %u",
                     hardPruneTime.AsLocalDateTimeString().c_str(), kEvDebugSection, kHardName,
                     static_cast<unsigned>(value));
    } else {
        hardPruneTime = DaysBefore(now, kDefaultHardPruneDays);
        log.DebugLvl(kFunction, 7, "HardLogPruningTime [%s:Default]", hardPruneTime.AsLocalDateTimeString().c_str());
    }

    const std::string name(module);
    // The order is the precedence: the module's own value wins over its default value, and that
    // wins over the value for all modules. The loop stops at the first name that reads as set.
    const std::string retention[] = {name + "_RetainLogsInDays", name + "_RetainLogsInDays_Default",
                                     "All_RetainLogsInDays"};
    bool found = false;
    for (const std::string& candidate : retention) {
        if (!EvDebugReadSetNumber(info, candidate, value))
            continue;
        pruneTime = DaysBefore(now, value);
        log.DebugLvl(kFunction, 7, "LogPruningTime [%s] ... [%s\\%s] => %u", pruneTime.AsLocalDateTimeString().c_str(),
                     kEvDebugSection, candidate.c_str(), static_cast<unsigned>(value));
        found = true;
        break;
    }
    // With nothing set, pruneTime stays 0. No file time is below it, so the retention rule never
    // deletes and only the hard limit and the backup count act.
    if (!found)
        log.DebugLvl(kFunction, 7, "LogPruningTime [%s:Default]", pruneTime.AsLocalDateTimeString().c_str());

    // The module's own backup count wins over its default count. With neither set, versions stays
    // 1.
    const std::string counts[] = {name + "_MAXLOGFILEBACKUPS", name + "_DEFAULTLOGFILEBACKUPS"};
    found = false;
    for (const std::string& candidate : counts) {
        if (!EvDebugReadSetNumber(info, candidate, value))
            continue;
        // The read value is narrowed to unsigned.
        versions = static_cast<unsigned>(value);
        log.DebugLvl(kFunction, 7, "NumberOfLogsToKeep [%u] ... [%s\\%s] => [%u]", versions, kEvDebugSection,
                     candidate.c_str(), versions);
        found = true;
        break;
    }
    if (!found)
        log.DebugLvl(kFunction, 7, "NumberOfLogsToKeep [%u:Default]", versions);

    // One summary line at level 5 gives all three results, whichever sources they came from.
    log.DebugLvl(kFunction, 5, "[%s]  HardLogPruningTime [%s]  LogPruningTimee [%s]  NumberOfLogsToKeep [%u]", module,
                 hardPruneTime.AsLocalDateTimeString().c_str(), pruneTime.AsLocalDateTimeString().c_str(), versions);
    return true;
}

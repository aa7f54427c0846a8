#pragma once
// Management of the module log settings.
//
// Early form: only the retention lookup that log pruning uses; the revision of raised settings
// joins it later.
#include "foundation/CTimeStamp.h"

class EvDebugLogSettingManager {
public:
    // What pruning may do with the logs of module, from section "EventManager":
    // - hardPruneTime: now minus "CleanupLogsOlderThan_InDays" days (180 when not set); any log
    //   older than that goes.
    // - pruneTime: now minus the first set value of "<module>_RetainLogsInDays",
    //   "<module>_RetainLogsInDays_Default" and "All_RetainLogsInDays" days; 0 (no limit) when
    //   none is set.
    // - versions: the first set value of "<module>_MAXLOGFILEBACKUPS" and
    //   "<module>_DEFAULTLOGFILEBACKUPS"; 1 when neither is set.
    // A value that is absent, unreadable or 0 is not set. Each choice is logged to the
    // process-wide debug log. False (with an error line, the times 0 and versions 1) only for a
    // null or empty module name.
    static bool GetDebugLogRetentionAndMaxVersionInfoForPruning(const char* module, CTimeStamp& hardPruneTime,
                                                               CTimeStamp& pruneTime, unsigned& versions);
};

#pragma once
// Management of the module log settings: the retention lookup that log pruning uses, and the
// expiry of raised diagnostics. A raised debug level, log size, number of kept versions or
// debugger wait time (section "EventManager") gets an until value (seconds since 1970) beside it
// the first time a revision sees it, and is deleted once that time has passed, so that the module
// falls back to its defaults; the firewall client's "nDEBUG" is disabled by wrapping it in '*'
// instead. Registry failures are only logged: a setting that cannot be deleted keeps its until
// value and the next revision tries again.
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "foundation/CTimeStamp.h"
#include "foundation/KwExport.h"
#include "log/EvDebug.h"

class KWPlatformInfo;

// One revised setting kind: a module's value "<module><setting>" and its until value
// "<module><until>", which is stamped lifetime seconds ahead.
struct SettingToRevise {
    std::string setting;
    std::string until;
    int32_t lifetime;
};

// "_DEBUGLEVEL", "_MAXLOGFILESIZE", "_MAXLOGFILEBACKUPS" (7 days each), "_DEBUGWAITTIME" (1 day).
extern const SettingToRevise _SETTING_TO_REVISE[4];

class EvDebugLogSettingManager {
public:
    // An accessor of the current focus and a handle on the process-wide debug log; made for one
    // revision.
    EvDebugLogSettingManager();
    virtual ~EvDebugLogSettingManager();
    EvDebugLogSettingManager(const EvDebugLogSettingManager&) = delete;
    EvDebugLogSettingManager& operator=(const EvDebugLogSettingManager&) = delete;

    // Revises every module that has a value of a revised kind (an until value alone included).
    void ReviseEventManagerDebugSetting();
    // Revises the four kinds of module; a null or empty module is logged and does nothing.
    void ReviseEventManagerDebugSettingByModule(const char* module);
    // setting absent: its until value goes; until absent: stamped now + lifetime; until passed:
    // setting deleted, then its until value.
    void ReviseModuleDebugSettingPair(const std::string& setting, const std::string& until, int lifetime);
    // Writes now + lifetime to section\name.
    void AddModuleDebugUntilSetting(const char* section, const char* name, int lifetime);
    // Deletes section\name when it reads as a number.
    void DeleteModuleDebugUntilSetting(const char* section, const char* name);
    // The text before the first revised suffix found in valueName (table order), or "".
    static std::string GetModuleNameInDebugSettingString(const std::string& valueName);
    // Revises "Firewall\nDEBUG" with a lifetime of 7 days; an expired text becomes "*text*".
    void ReviseFirewallDebugSetting();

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

private:
    boost::shared_ptr<KWPlatformInfo> m_info;
    EvDebug m_log;
};

// Runs one revision of the EventManager settings, then of the firewall client's. Always 0.
extern "C" KW_EXPORT int ReviseDebugLogSetting_OnTimer();

#pragma once
// Accessor of machine maintenance, section "JyMachineMaint": the free-space minima and maxima of
// the checked areas, percentage thresholds, switches, the check interval, the debug level, and per
// housekeeping task an enable switch ("nEnabled_<task>") and a timer ("nTimer_<task>"). A few
// getters read "Gleaner", "Kwd" and a client's key Machines\<client>.
//
// Numbers are 32 bits (-1 is the value with every bit set). A getter answers its default when its
// value is missing or unreadable and keeps the accessor's code in the last error code (the timer
// and task reads also its text). Only the debug level is cached (0 means not read). Nothing
// throws.
#include <cstdint>
#include <list>
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;

class KWPI_SpaceCheck {
public:
    KWPI_SpaceCheck();
    // The accessor keeps the module's debug log.
    explicit KWPI_SpaceCheck(EvDebug* log);
    ~KWPI_SpaceCheck();
    KWPI_SpaceCheck(const KWPI_SpaceCheck&) = delete;
    KWPI_SpaceCheck& operator=(const KWPI_SpaceCheck&) = delete;

    // Section "JyMachineMaint", last error 0, the debug level unread.
    void initialize();

    // Free-space minima and maxima; defaults in the source.
    uint32_t getOrvantaSpaceMin();
    uint32_t getOrvantaSpaceMax();
    uint32_t getLogFilesSpaceMin();
    uint32_t getLogFilesSpaceMax();
    uint32_t getOrvantaTempSpaceMin();
    uint32_t getOrvantaTempSpaceMax();
    uint32_t getAgentSpaceMin();
    uint32_t getAgentSpaceMax();
    uint32_t getSysTempSpaceMin();
    uint32_t getSysTempSpaceMax();
    uint32_t getSysVarSpaceMin();
    uint32_t getSysVarSpaceMax();
    uint32_t getOrvantaDBSpaceMin();
    uint32_t getOrvantaDBSpaceMax();
    uint32_t getSMTPCacheSpaceMin();
    uint32_t getSMTPCacheSpaceMax();
    // Switches and thresholds.
    uint32_t getCheckIndexCache();
    uint32_t getCheckOrvanta();
    uint32_t getCheckSystem();
    uint32_t getCheckNonTarnwellDirectories();
    uint32_t getSpaceCheckIntervalMinutes();
    uint32_t getUseEvents();
    uint32_t getEnableLogging();
    uint32_t getUseAlerts();
    uint32_t getCheckForDataClassification();
    uint32_t getSpaceThresholdPercentForDCVolumes();
    uint32_t shouldCheckAllVolumes();
    uint32_t getSpaceThresholdPercentForAllVolumes();
    uint32_t getSpaceThresholdPercentForCIServer();
    uint32_t getMinSpaceMBForCIServer();
    uint32_t getSpaceThresholdPercentForObjectServerCache();
    uint32_t getMinSpaceMBForObjectServerCache();
    uint32_t getSpaceThresholdPercentForAnalyticsServer();
    uint32_t getMinSpaceMBForAnalyticsServer();
    uint32_t getNumOfVX7CachedFilesToPrune();
    uint32_t shouldSyncADUserGUIDs();
    uint32_t shouldSyncADGroupGUIDs();
    uint32_t shouldSyncADGUIDsOnlyOnce();
    // Missing: -1.
    uint32_t getMinFreeSpacePercentage();
    // Missing: 50.
    uint32_t getMinFreeSpacePercentageForSmtpCacheDir();

    // "nDEBUG": answered from the cache while it is non-zero unless refresh; -1 (cache cleared)
    // when it cannot be read.
    uint32_t getDebugLevel(bool refresh);
    // Writes "nDEBUG" and keeps it: level, or 0 (cache 0) when it cannot be written.
    uint32_t setDebugLevel(unsigned long level);

    // "nMailServerRole" and "strSmtpMailboxPath" of "Gleaner": 0 and "" when missing.
    uint32_t getMailServerRole();
    std::string getSmtpCachePath();
    // "HandCopiedBinaries" of "Kwd", "" when missing; the last error is left as it is.
    std::string getHandCopiedBinariesList();
    // "nJOBRESULTS_MIN" (1024) and "nJOBRESULTS_MAX" (0) of Machines\<client>; a NULL client
    // gives the default with last error -1.
    uint32_t getJobResultsSpaceMin(const char* client);
    uint32_t getJobResultsSpaceMax(const char* client);

    // The maintenance timer's period, "nTimerDelta": 60 when missing, unreadable or 0.
    int getSpaceCheckTimerDetla();
    // The validation interval of installed files ("nInstallFileValidationInterval", or
    // "nInstallFileValidationIntervalAgg" for the aggregate, of "Kwd") in timer periods: 1 below
    // one period, else the value divided by the period; missing 86400 (aggregate 1800) seconds.
    uint32_t getInstallFilesValidationInterval(bool aggregate);
    // "nEnabled_<task>": true when missing or non-zero.
    bool isTaskEnable(std::string task);
    // "nTimer_<task>" when non-zero; else 20 for "CleanupIdleEventConnections", 240 for
    // "CheckForRansomware", 1440 for the others.
    int getTaskTimer(std::string task);
    // Appends the eight task names in their running order; true.
    bool getAllTasks(std::list<std::string>& tasks);

    KWPlatformInfo platformInfo;
    KWPlatformInfo* pInfo;
    const char* sectionName;
    int32_t lastErrorCode;
    std::string lastErrorText;
    uint32_t debugLevel;

private:
    // A number of section, or missing (with the accessor's code as last error).
    uint32_t number(const char* section, const char* name, uint32_t missing);
    uint32_t number(const char* name, uint32_t missing);
    // A number of "JyMachineMaint" into *out; false with the accessor's code and text as last
    // error.
    bool readTaskNumber(const std::string& name, unsigned long* out);
    uint32_t clientNumber(const char* client, const char* name, uint32_t missing);
};

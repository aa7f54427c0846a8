/*
 * Reads the maintenance settings of "JyMachineMaint", plus a few of "Gleaner", "Kwd" and a
 * client's Machines key, through the KWPlatformInfo member that pInfo points at. Most getters go
 * through the two number overloads to KWPI_GetField, which they pass the default and
 * lastErrorCode. The timer and task reads call getNumber directly and copy both the accessor's
 * code and text on failure. getInstallFilesValidationInterval divides by getSpaceCheckTimerDetla's
 * period, and getAllTasks lists the names that isTaskEnable and getTaskTimer take.
 */
#include "config/KWPI_SpaceCheck.h"

#include "config/KWPI_Fields.h"

namespace {

const char kGleanerSection[] = "Gleaner";
const char kKwdSection[] = "Kwd";
// Every bit set, the -1 of the header; it is getDebugLevel's failure result and
// getMinFreeSpacePercentage's missing value.
const uint32_t kAbsent = UINT32_MAX;
// The timer period used when nTimerDelta is missing, unreadable or 0, and then the divisor in
// getInstallFilesValidationInterval.
const int kDefaultTimerPeriod = 60;

// In the order the maintenance runs them.
const char* const kTasks[] = {
    "DirSpaceCheck",      "SystemDirSpaceCheck",         "AllVolCDRSpaceCheck", "UpdateSkewTime",
    "NonKWDirSpaceCheck", "CleanupIdleEventConnections", "CheckForRansomware",  "CheckForVolumeInformation",
};

}  // namespace

// pInfo points at this object's own platformInfo, so the pointer is valid only while this object
// lives; the deleted copy operations keep it from being copied.
KWPI_SpaceCheck::KWPI_SpaceCheck() : pInfo(&platformInfo), sectionName(nullptr), lastErrorCode(0), debugLevel(0)
{
    initialize();
}

KWPI_SpaceCheck::KWPI_SpaceCheck(EvDebug* log)
    : platformInfo(log), pInfo(&platformInfo), sectionName(nullptr), lastErrorCode(0), debugLevel(0)
{
    initialize();
}

KWPI_SpaceCheck::~KWPI_SpaceCheck() {}

void KWPI_SpaceCheck::initialize()
{
    sectionName = "JyMachineMaint";
    lastErrorCode = 0;
    debugLevel = 0;
}

uint32_t KWPI_SpaceCheck::number(const char* section, const char* name, uint32_t missing)
{
    return KWPI_GetField(pInfo, section, name, missing, lastErrorCode);
}

uint32_t KWPI_SpaceCheck::number(const char* name, uint32_t missing)
{
    return number(sectionName, name, missing);
}

// Minima default to 1024, except the agent at 0, system temp at 100 and the database at 2048;
// every maximum defaults to 0.
uint32_t KWPI_SpaceCheck::getOrvantaSpaceMin() { return number("nORVANTA_MIN", 1024); }
uint32_t KWPI_SpaceCheck::getOrvantaSpaceMax() { return number("nORVANTA_MAX", 0); }
uint32_t KWPI_SpaceCheck::getLogFilesSpaceMin() { return number("nLogFiles_MIN", 1024); }
uint32_t KWPI_SpaceCheck::getLogFilesSpaceMax() { return number("nLogFiles_MAX", 0); }
uint32_t KWPI_SpaceCheck::getOrvantaTempSpaceMin() { return number("nORVANTATEMP_MIN", 1024); }
uint32_t KWPI_SpaceCheck::getOrvantaTempSpaceMax() { return number("nORVANTATEMP_MAX", 0); }
uint32_t KWPI_SpaceCheck::getAgentSpaceMin() { return number("nGLR_MIN", 0); }
uint32_t KWPI_SpaceCheck::getAgentSpaceMax() { return number("nGLR_MAX", 0); }
uint32_t KWPI_SpaceCheck::getSysTempSpaceMin() { return number("nSYSTEMP_MIN", 100); }
uint32_t KWPI_SpaceCheck::getSysTempSpaceMax() { return number("nSYSTEMP_MAX", 0); }
uint32_t KWPI_SpaceCheck::getSysVarSpaceMin() { return number("nSYSVAR_MIN", 1024); }
uint32_t KWPI_SpaceCheck::getSysVarSpaceMax() { return number("nSYSVAR_MAX", 0); }
uint32_t KWPI_SpaceCheck::getOrvantaDBSpaceMin() { return number("nORVANTADB_MIN", 2048); }
uint32_t KWPI_SpaceCheck::getOrvantaDBSpaceMax() { return number("nORVANTADB_MAX", 0); }
uint32_t KWPI_SpaceCheck::getSMTPCacheSpaceMin() { return number("nSMTP_MIN", 1024); }
uint32_t KWPI_SpaceCheck::getSMTPCacheSpaceMax() { return number("nSMTP_MAX", 0); }
// Switches default to 1, except bCHECK_INDEXCACHE, bENABLE_LOG and bSYNC_ADGUID_STARTUP, which
// default to 0.
uint32_t KWPI_SpaceCheck::getCheckIndexCache() { return number("bCHECK_INDEXCACHE", 0); }
uint32_t KWPI_SpaceCheck::getCheckOrvanta() { return number("bCHECK_ORVANTA", 1); }
uint32_t KWPI_SpaceCheck::getCheckSystem() { return number("bCHECK_SYSTEM", 1); }
uint32_t KWPI_SpaceCheck::getCheckNonTarnwellDirectories() { return number("bCHECK_NONKWDIR", 1); }
uint32_t KWPI_SpaceCheck::getSpaceCheckIntervalMinutes() { return number("nMACHINE_MAINT_INTERVAL_MINUTES", 1440); }
uint32_t KWPI_SpaceCheck::getUseEvents() { return number("bUSE_EVENTS", 1); }
uint32_t KWPI_SpaceCheck::getEnableLogging() { return number("bENABLE_LOG", 0); }
uint32_t KWPI_SpaceCheck::getUseAlerts() { return number("bALERT_ON_LOW_SPACE", 1); }
uint32_t KWPI_SpaceCheck::getCheckForDataClassification() { return number("bCHECK_DC", 1); }
uint32_t KWPI_SpaceCheck::getSpaceThresholdPercentForDCVolumes() { return number("nDC_THRESHOLD_PERC", 90); }
uint32_t KWPI_SpaceCheck::shouldCheckAllVolumes() { return number("bCHECK_ALLVOLS", 1); }
uint32_t KWPI_SpaceCheck::getSpaceThresholdPercentForAllVolumes() { return number("nCDR_ALLVOLS_THRESHOLD_PERC", 80); }
uint32_t KWPI_SpaceCheck::getSpaceThresholdPercentForCIServer() { return number("nCI_INSTALLDIR_THRESHOLD_PERC", 80); }
uint32_t KWPI_SpaceCheck::getMinSpaceMBForCIServer() { return number("nCI_INSTALLDIR_MINSPACE_MB", 10240); }
uint32_t KWPI_SpaceCheck::getSpaceThresholdPercentForObjectServerCache() { return number("nOBJSRV_CACHEDIR_THRESHOLD_PERC", 70); }
uint32_t KWPI_SpaceCheck::getMinSpaceMBForObjectServerCache() { return number("nOBJSRV_CACHEDIR_MINSPACE_MB", 10240); }
uint32_t KWPI_SpaceCheck::getSpaceThresholdPercentForAnalyticsServer() { return number("nANALYTICS_INDEXDIR_THRESHOLD_PERC", 80); }
uint32_t KWPI_SpaceCheck::getMinSpaceMBForAnalyticsServer() { return number("nANALYTICS_INDEXDIR_MINSPACE_MB", 10240); }
uint32_t KWPI_SpaceCheck::getNumOfVX7CachedFilesToPrune() { return number("nCI_WEBSERVER_CACHE_NUM_FILES_TO_PRUNE", 100); }
uint32_t KWPI_SpaceCheck::shouldSyncADUserGUIDs() { return number("bCHECK_ADGUIDS", 1); }
uint32_t KWPI_SpaceCheck::shouldSyncADGroupGUIDs() { return number("bCHECK_ADGROUPGUIDS", 1); }
uint32_t KWPI_SpaceCheck::shouldSyncADGUIDsOnlyOnce() { return number("bSYNC_ADGUID_STARTUP", 0); }
// Unlike its neighbours, this defaults to kAbsent, so a missing value answers every bit set.
uint32_t KWPI_SpaceCheck::getMinFreeSpacePercentage() { return number("nMinFreeSpacePercentage", kAbsent); }
uint32_t KWPI_SpaceCheck::getMinFreeSpacePercentageForSmtpCacheDir() { return number("nMinFreeSpacePercentageForSmtpCacheDir", 50); }
// Reads "Gleaner", not the object's section.
uint32_t KWPI_SpaceCheck::getMailServerRole() { return number(kGleanerSection, "nMailServerRole", 0); }

uint32_t KWPI_SpaceCheck::getDebugLevel(bool refresh)
{
    // A level read as 0 leaves the cache at 0, so it is read again on every call.
    if (debugLevel != 0 && !refresh)
        return debugLevel;
    unsigned long value = 0;
    if (!pInfo->getNumber(sectionName, "nDEBUG", &value)) {
        // The cache is cleared but the result is kAbsent, so a failed read answers every bit set
        // and the next call reads again.
        debugLevel = 0;
        lastErrorCode = pInfo->lastError;
        return kAbsent;
    }
    debugLevel = static_cast<uint32_t>(value);
    return debugLevel;
}

uint32_t KWPI_SpaceCheck::setDebugLevel(unsigned long level)
{
    unsigned long word = 0;
    // word is a local out-argument that is not used afterwards; only the returned value is kept as
    // the cache.
    debugLevel = static_cast<uint32_t>(KWPI_SetField(pInfo, sectionName, "nDEBUG", level, &word, lastErrorCode));
    return debugLevel;
}

std::string KWPI_SpaceCheck::getSmtpCachePath()
{
    std::string path;
    if (!pInfo->getString(kGleanerSection, "strSmtpMailboxPath", &path)) {
        // Only the code is kept here, not the text, and getHandCopiedBinariesList keeps neither.
        lastErrorCode = pInfo->lastError;
        return std::string();
    }
    return path;
}

std::string KWPI_SpaceCheck::getHandCopiedBinariesList()
{
    std::string list;
    if (!pInfo->getString(kKwdSection, "HandCopiedBinaries", &list))
        return std::string();
    return list;
}

uint32_t KWPI_SpaceCheck::clientNumber(const char* client, const char* name, uint32_t missing)
{
    if (client == nullptr) {
        lastErrorCode = -1;
        return missing;
    }
    // The temporary key string lives until the end of the full expression, so its c_str stays
    // valid through the read; client "host1" reads key Machines\host1.
    return number((std::string("Machines\\") + client).c_str(), name, missing);
}

uint32_t KWPI_SpaceCheck::getJobResultsSpaceMin(const char* client)
{
    return clientNumber(client, "nJOBRESULTS_MIN", 1024);
}

uint32_t KWPI_SpaceCheck::getJobResultsSpaceMax(const char* client)
{
    return clientNumber(client, "nJOBRESULTS_MAX", 0);
}

bool KWPI_SpaceCheck::readTaskNumber(const std::string& name, unsigned long* out)
{
    if (pInfo->getNumber(sectionName, name.c_str(), out))
        return true;
    lastErrorCode = pInfo->lastError;
    lastErrorText = pInfo->lastErrorText;
    return false;
}

int KWPI_SpaceCheck::getSpaceCheckTimerDetla()
{
    unsigned long value = 0;
    // A stored 0 is treated like a missing value and answers 60.
    if (!pInfo->getNumber(sectionName, "nTimerDelta", &value) || value == 0) {
        lastErrorCode = pInfo->lastError;
        lastErrorText = pInfo->lastErrorText;
        return kDefaultTimerPeriod;
    }
    return static_cast<int>(static_cast<uint32_t>(value));
}

uint32_t KWPI_SpaceCheck::getInstallFilesValidationInterval(bool aggregate)
{
    // Never 0: a stored 0 reads as the default period.
    const uint32_t period = static_cast<uint32_t>(getSpaceCheckTimerDetla());
    const char* name = aggregate ? "nInstallFileValidationIntervalAgg" : "nInstallFileValidationInterval";
    unsigned long value = 0;
    if (!pInfo->getNumber(kKwdSection, name, &value)) {
        lastErrorCode = pInfo->lastError;
        // With period 60, a missing value gives 86400/60 = 1440 periods, or 1800/60 = 30 for the
        // aggregate.
        return (aggregate ? 1800u : 86400u) / period;
    }
    const uint32_t interval = static_cast<uint32_t>(value);
    // With period 60, a stored 3600 gives 60, and a stored 30, below one period, gives 1. Integer
    // division drops the remainder, so 150 gives 2.
    return interval < period ? 1 : interval / period;
}

bool KWPI_SpaceCheck::isTaskEnable(std::string task)
{
    unsigned long value = 0;
    // A missing or unreadable switch leaves the task enabled, while its code and text still go to
    // the last error.
    if (!readTaskNumber("nEnabled_" + task, &value))
        return true;
    return value != 0;
}

int KWPI_SpaceCheck::getTaskTimer(std::string task)
{
    const std::string name = "nTimer_" + task;
    unsigned long value = 0;
    // A stored 0 counts as unset and falls through to the defaults, copying the accessor's code
    // and text.
    if (readTaskNumber(name, &value)) {
        if (value != 0)
            return static_cast<int>(static_cast<uint32_t>(value));
        lastErrorCode = pInfo->lastError;
        lastErrorText = pInfo->lastErrorText;
    }
    // For these two tasks the same name is read a second time before the defaults are used.
    if (task == "CheckForRansomware" || task == "CheckForVolumeInformation") {
        unsigned long again = 0;
        if (pInfo->getNumber(sectionName, name.c_str(), &again) && again != 0)
            return static_cast<int>(static_cast<uint32_t>(again));
    }
    // Traced: with no value, CleanupIdleEventConnections gives 20, CheckForRansomware 240, and
    // CheckForVolumeInformation or DirSpaceCheck 1440.
    if (task == "CleanupIdleEventConnections")
        return 20;
    if (task == "CheckForRansomware")
        return 240;
    return 1440;
}

bool KWPI_SpaceCheck::getAllTasks(std::list<std::string>& tasks)
{
    // Appends without clearing, so calling this twice on one list gives sixteen entries.
    for (const char* task : kTasks)
        tasks.push_back(task);
    return true;
}

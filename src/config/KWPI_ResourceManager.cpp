/*
 * Reads and writes settings of the "ResourceManager" section through its own KWPlatformInfo
 * member. Each read goes through KWPI_GetField with a fallback value, and failures update
 * lastErrorCode.
 */
#include "config/KWPI_ResourceManager.h"

#include "config/KWPI_Fields.h"

KWPI_ResourceManager::KWPI_ResourceManager() : pInfo(&platformInfo), sectionName(nullptr), lastErrorCode(0)
{
    initialize();
}

KWPI_ResourceManager::KWPI_ResourceManager(EvDebug* debug)
    : platformInfo(debug), pInfo(&platformInfo), sectionName(nullptr), lastErrorCode(0)
{
    initialize();
}

KWPI_ResourceManager::~KWPI_ResourceManager() {}

void KWPI_ResourceManager::initialize()
{
    // Only the section and the error code are reset, so calling this again is harmless.
    sectionName = "ResourceManager";
    lastErrorCode = 0;
}

int KWPI_ResourceManager::getInterruptDelayInterval()
{
    // The fallback is UINT32_MAX, which reads as -1 once cast to int.
    return static_cast<int>(KWPI_GetField(pInfo, sectionName, "nInterruptDelayInterval", UINT32_MAX, lastErrorCode));
}

int KWPI_ResourceManager::getResourceReleaseIntervalMin()
{
    return static_cast<int>(
        KWPI_GetField(pInfo, sectionName, "nResourceReleaseIntervalMin", UINT32_MAX, lastErrorCode));
}

int KWPI_ResourceManager::setResourceReleaseIntervalMin(unsigned long minutes)
{
    if (!pInfo->setNumber(sectionName, "nResourceReleaseIntervalMin", minutes)) {
        lastErrorCode = pInfo->lastError;
        return -1;
    }
    // Returns the minutes written, cut to 32 bits (30 gives 30); -1 marks a failed write.
    return static_cast<int>(static_cast<uint32_t>(minutes));
}

bool KWPI_ResourceManager::checkBooleanValue(const char* name)
{
    // The fallback is 0, so a missing flag reads as false and any non-zero value as true.
    return KWPI_GetField(pInfo, sectionName, name, 0, lastErrorCode) != 0;
}

bool KWPI_ResourceManager::isRestoreCachingDisabled()
{
    return checkBooleanValue("bDisableRestoreCaching");
}

bool KWPI_ResourceManager::isBackupCachingDisabled()
{
    return checkBooleanValue("bDisableBackupCaching");
}

bool KWPI_ResourceManager::isForcedMultiplexingEnabled()
{
    return checkBooleanValue("bForceMultiplex");
}

bool KWPI_ResourceManager::isIgnoreAuxCopyVersionCheck()
{
    return checkBooleanValue("bIgnoreAuxCopyVersionCheck");
}

bool KWPI_ResourceManager::isIgnoreBackupVersionCheck()
{
    return checkBooleanValue("bIgnoreBackupVersionCheck");
}

bool KWPI_ResourceManager::isIgnoreRestoreVersionCheck()
{
    return checkBooleanValue("bIgnoreRestoreVersionCheck");
}

bool KWPI_ResourceManager::isTurnOffBestcaseReservation()
{
    return checkBooleanValue("bTurnOffBestcaseReservation");
}

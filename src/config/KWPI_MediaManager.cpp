/*
 * Reads and writes 32-bit numbers of section "MediaManager", and of one pruning subkey per host or
 * mount path id, through pInfo, which points at the object's own platformInfo. Every getter goes
 * through readNumber, which hands KWPI_GetField a default of its own plus lastErrorCode. Setters
 * go through writeNumber, which gives 0 or -1, or through KWPI_SetField, which gives the value or
 * 0. Both constructors call initialize, which sets sectionName, and sectionName begins every key
 * path, so no accessor may run before it.
 */
#include "config/KWPI_MediaManager.h"

#include <ctime>

#include "config/KWPI_Fields.h"
#include "foundation/FXString.h"

namespace {

// Both kinds begin and end with a backslash, so pruneKey can join the section, the kind and the id
// with no separators of its own: host 7 gives "MediaManager\MagPrune\Hosts\7".
const char kHosts[] = "\\MagPrune\\Hosts\\";
const char kMountPaths[] = "\\MagPrune\\MountPaths\\";

}  // namespace

// sectionName stays null only until the initialize call below.
KWPI_MediaManager::KWPI_MediaManager() : pInfo(&platformInfo), sectionName(nullptr), lastErrorCode(0)
{
    initialize();
}

KWPI_MediaManager::KWPI_MediaManager(EvDebug* debug)
    : platformInfo(debug), pInfo(&platformInfo), sectionName(nullptr), lastErrorCode(0)
{
    initialize();
}

KWPI_MediaManager::~KWPI_MediaManager() {}

// Calling initialize again also clears any error code that was recorded.
void KWPI_MediaManager::initialize()
{
    sectionName = "MediaManager";
    lastErrorCode = 0;
}

// The default passes through uint32_t and back to int, so a default of -1 travels as 0xFFFFFFFF
// and comes back as -1.
int KWPI_MediaManager::readNumber(const char* section, const char* name, int missing)
{
    return static_cast<int>(KWPI_GetField(pInfo, section, name, static_cast<uint32_t>(missing), lastErrorCode));
}

int KWPI_MediaManager::writeNumber(const char* section, const char* name, unsigned long value)
{
    // A failed write copies the accessor's code and gives -1, with no value.
    if (!pInfo->setNumber(section, name, value)) {
        lastErrorCode = pInfo->lastError;
        return -1;
    }
    return 0;
}

int KWPI_MediaManager::getBlindReserveRetryTime()
{
    return readNumber(sectionName, "nBlindReserveRetryTime", -1);
}

int KWPI_MediaManager::getBlindInventoryNoOfDrivesToBeUsed()
{
    return readNumber(sectionName, "nBlindInventoryNoOfDrivesToBeUsed", -1);
}

int KWPI_MediaManager::getAutoStuckTapeRecoveryIntervalMin()
{
    return readNumber(sectionName, "nAutoStuckTapeRecoveryIntervalMin", -1);
}

int KWPI_MediaManager::setAutoStuckTapeRecoveryIntervalMin(unsigned long minutes)
{
    // On success the result is minutes cut to 32 bits and read as an int.
    if (writeNumber(sectionName, "nAutoStuckTapeRecoveryIntervalMin", minutes) != 0)
        return -1;
    return static_cast<int>(static_cast<uint32_t>(minutes));
}

int KWPI_MediaManager::getAutoStuckSnapShotRecoveryIntervalMin()
{
    return readNumber(sectionName, "nAutoStuckSnapShotRecoveryIntervalMin", -1);
}

int KWPI_MediaManager::getGRCSharedSHUpdateIntervalMin()
{
    // This getter and the SCSI-2 release interval default to 30 instead of -1.
    return readNumber(sectionName, "nGRCSharedSHUpdateIntervalMin", 30);
}

int KWPI_MediaManager::getScsi2ReleaseIntervalMin()
{
    return readNumber(sectionName, "nReleaseScsi2ReservationsIntervalMin", 30);
}

int KWPI_MediaManager::getDriveCleanIntervalMin()
{
    return readNumber(sectionName, "nDriveCleanIntervalMin", -1);
}

int KWPI_MediaManager::getMaxAttemptsForDriveRecovery()
{
    return readNumber(sectionName, "nMaxAttemptsForDriveRecovery", -1);
}

int KWPI_MediaManager::getVTMaintainanceInterval()
{
    return readNumber(sectionName, "nVTMaintainanceIntervalMin", 0);
}

int KWPI_MediaManager::getLogMemoryForDBInterface()
{
    return readNumber(sectionName, "bLogMemoryForDBInterface", 0);
}

int KWPI_MediaManager::getLastMagneticMarkFullTime()
{
    return readNumber(sectionName, "nLastMagneticVolumeMarkFullTime", 0);
}

unsigned long KWPI_MediaManager::setMagneticVolumeMarkFullTime()
{
    // The local only receives the written value, and that value is thrown away; the result already
    // carries the time, or 0 on failure.
    unsigned long word = 0;
    // time(nullptr) is seconds since 1970, which getLastMagneticMarkFullTime reads back as an int.
    return setField("nLastMagneticVolumeMarkFullTime", static_cast<unsigned long>(time(nullptr)), &word);
}

int KWPI_MediaManager::getNumber(const char* name)
{
    return readNumber(sectionName, name, 0);
}

unsigned long KWPI_MediaManager::setField(const char* name, unsigned long value, unsigned long* word)
{
    return KWPI_SetField(pInfo, sectionName, name, value, word, lastErrorCode);
}

bool KWPI_MediaManager::checkBooleanValue(const char* name)
{
    // Any non-zero value counts as true, -1 included; a missing value falls back to 0 and gives
    // false.
    return readNumber(sectionName, name, 0) != 0;
}

bool KWPI_MediaManager::shouldLockDRUMountPathBetweenJobs()
{
    return checkBooleanValue("bLockDRUMountPathBetweenJobs");
}

bool KWPI_MediaManager::isSnapDeleteAdminThreadDisabled()
{
    return checkBooleanValue("bSnapDeleteAdminThreadDisabled");
}

bool KWPI_MediaManager::isGRCGetSharedSHAdminThreadDisabled()
{
    return checkBooleanValue("bGetSharedSHAdminThreadDisabled");
}

bool KWPI_MediaManager::isSnapCleanupAdminThreadDisabled()
{
    return checkBooleanValue("bSnapCleanupAdminThreadDisabled");
}

std::string KWPI_MediaManager::pruneKey(const char* kind, unsigned long id) const
{
    // Mount path 12 gives "MediaManager\MagPrune\MountPaths\12"; the id is formatted with %lu.
    return FXString::Format("%s%s%lu", sectionName, kind, id);
}

int KWPI_MediaManager::getMagPruneHostStatus(unsigned long hostId)
{
    // The temporary key string lives until the end of the full expression, so its c_str() stays
    // valid for the whole call.
    return readNumber(pruneKey(kHosts, hostId).c_str(), "nStatus", 0);
}

int KWPI_MediaManager::setMagPruneHostStatus(unsigned long hostId, unsigned long status)
{
    // The prune setters give writeNumber's 0 or -1, not the value written, unlike
    // setAutoStuckTapeRecoveryIntervalMin.
    return writeNumber(pruneKey(kHosts, hostId).c_str(), "nStatus", status);
}

int KWPI_MediaManager::getMagPruneHostLastRetry(unsigned long hostId)
{
    return readNumber(pruneKey(kHosts, hostId).c_str(), "nLastRetry", 0);
}

int KWPI_MediaManager::setMagPruneHostLastRetry(unsigned long hostId, unsigned long lastRetry)
{
    return writeNumber(pruneKey(kHosts, hostId).c_str(), "nLastRetry", lastRetry);
}

int KWPI_MediaManager::getMagPruneMountPathStatus(unsigned long mountPathId)
{
    return readNumber(pruneKey(kMountPaths, mountPathId).c_str(), "nStatus", 0);
}

int KWPI_MediaManager::setMagPruneMountPathStatus(unsigned long mountPathId, unsigned long status)
{
    return writeNumber(pruneKey(kMountPaths, mountPathId).c_str(), "nStatus", status);
}

int KWPI_MediaManager::getMagPruneMountPathLastRetry(unsigned long mountPathId)
{
    return readNumber(pruneKey(kMountPaths, mountPathId).c_str(), "nLastRetry", 0);
}

int KWPI_MediaManager::setMagPruneMountPathLastRetry(unsigned long mountPathId, unsigned long lastRetry)
{
    return writeNumber(pruneKey(kMountPaths, mountPathId).c_str(), "nLastRetry", lastRetry);
}

#pragma once
// Accessor of the instance's section "MediaManager": drive reservation, inventory, stuck-tape and
// stuck-snapshot recovery, drive cleaning and maintenance, the switches of the administrative
// threads, the time magnetic volumes were last marked full, and the pruning state of each
// magnetic-library host and mount path in the subkeys MagPrune\Hosts\<id> and
// MagPrune\MountPaths\<id>.
//
// Nothing is cached. Numbers are 32 bits. A failed read or write puts the accessor's code into
// the last error code; getters then give the default named, setters their failure result.
// Nothing throws.
#include <cstdint>
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;

class KWPI_MediaManager {
public:
    KWPI_MediaManager();
    // The accessor keeps the module's debug log.
    explicit KWPI_MediaManager(EvDebug* debug);
    ~KWPI_MediaManager();
    KWPI_MediaManager(const KWPI_MediaManager&) = delete;
    KWPI_MediaManager& operator=(const KWPI_MediaManager&) = delete;

    // Section "MediaManager", last error 0.
    void initialize();

    // Missing: -1.
    int getBlindReserveRetryTime();
    int getBlindInventoryNoOfDrivesToBeUsed();
    int getAutoStuckTapeRecoveryIntervalMin();
    // The value, or -1 when it cannot be written.
    int setAutoStuckTapeRecoveryIntervalMin(unsigned long minutes);
    int getAutoStuckSnapShotRecoveryIntervalMin();
    // Missing: 30.
    int getGRCSharedSHUpdateIntervalMin();
    // "nReleaseScsi2ReservationsIntervalMin"; missing: 30.
    int getScsi2ReleaseIntervalMin();
    // Missing: -1.
    int getDriveCleanIntervalMin();
    int getMaxAttemptsForDriveRecovery();
    // "nVTMaintainanceIntervalMin"; missing: 0.
    int getVTMaintainanceInterval();
    int getLogMemoryForDBInterface();
    // Seconds since 1970 of "nLastMagneticVolumeMarkFullTime"; missing: 0.
    int getLastMagneticMarkFullTime();
    // Writes the current time there: the time, or 0 when it cannot be written.
    unsigned long setMagneticVolumeMarkFullTime();
    // The number name; missing: 0.
    int getNumber(const char* name);
    // Writes the number name: on success word (when given) receives the value and the result is
    // the value; on failure both are 0.
    unsigned long setField(const char* name, unsigned long value, unsigned long* word);
    // Whether the number name is non-zero; missing: false.
    bool checkBooleanValue(const char* name);
    bool shouldLockDRUMountPathBetweenJobs();
    bool isSnapDeleteAdminThreadDisabled();
    bool isGRCGetSharedSHAdminThreadDisabled();
    bool isSnapCleanupAdminThreadDisabled();

    // Pruning state of a host or mount path by id: getters 0 when missing; setters 0, or -1 when
    // the value cannot be written.
    int getMagPruneHostStatus(unsigned long hostId);
    int setMagPruneHostStatus(unsigned long hostId, unsigned long status);
    int getMagPruneHostLastRetry(unsigned long hostId);
    int setMagPruneHostLastRetry(unsigned long hostId, unsigned long lastRetry);
    int getMagPruneMountPathStatus(unsigned long mountPathId);
    int setMagPruneMountPathStatus(unsigned long mountPathId, unsigned long status);
    int getMagPruneMountPathLastRetry(unsigned long mountPathId);
    int setMagPruneMountPathLastRetry(unsigned long mountPathId, unsigned long lastRetry);

    KWPlatformInfo platformInfo;
    KWPlatformInfo* pInfo;
    const char* sectionName;
    int32_t lastErrorCode;
    // Kept empty: callers read the code.
    std::string lastErrorText;

private:
    // The number name of section, or missing (with the accessor's code as last error).
    int readNumber(const char* section, const char* name, int missing);
    // Writes a number of section: 0, or -1 (with the accessor's code) when it cannot be written.
    int writeNumber(const char* section, const char* name, unsigned long value);
    // The section name, then "\MagPrune\Hosts\" or "\MagPrune\MountPaths\", then the id.
    std::string pruneKey(const char* kind, unsigned long id) const;
};

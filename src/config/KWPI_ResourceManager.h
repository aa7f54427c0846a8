#pragma once
// Accessor of the instance's section "ResourceManager": the interrupt delay and resource release
// intervals and the switches of caching, multiplexing, version checks and reservation. Nothing is
// cached. A failed read or write puts the accessor's code into the last error code; getters then
// give the default named. Nothing throws.
#include <cstdint>
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;

class KWPI_ResourceManager {
public:
    KWPI_ResourceManager();
    // The accessor keeps the module's debug log.
    explicit KWPI_ResourceManager(EvDebug* debug);
    ~KWPI_ResourceManager();
    KWPI_ResourceManager(const KWPI_ResourceManager&) = delete;
    KWPI_ResourceManager& operator=(const KWPI_ResourceManager&) = delete;

    // Section "ResourceManager", last error 0.
    void initialize();

    // Missing: -1.
    int getInterruptDelayInterval();
    int getResourceReleaseIntervalMin();
    // The value, or -1 when it cannot be written.
    int setResourceReleaseIntervalMin(unsigned long minutes);
    // Whether the number name is non-zero; missing: false.
    bool checkBooleanValue(const char* name);
    bool isRestoreCachingDisabled();
    bool isBackupCachingDisabled();
    bool isForcedMultiplexingEnabled();
    bool isIgnoreAuxCopyVersionCheck();
    bool isIgnoreBackupVersionCheck();
    bool isIgnoreRestoreVersionCheck();
    bool isTurnOffBestcaseReservation();

    KWPlatformInfo platformInfo;
    KWPlatformInfo* pInfo;
    const char* sectionName;
    int32_t lastErrorCode;
    // Kept empty: callers read the code.
    std::string lastErrorText;
};

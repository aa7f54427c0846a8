#pragma once
// Accessor of the SDK role (class type 128): the settings every role has, nothing of its own.
#include "config/KWPI_PlatformBase.h"

class EvDebug;

class KWPI_JevranoSDK : public KWPI_PlatformBase {
public:
    KWPI_JevranoSDK();
    // The accessor keeps the given debug log.
    explicit KWPI_JevranoSDK(EvDebug* debug);
    ~KWPI_JevranoSDK();
};

#pragma once
// The port registry of the instance, section "Runtime": running services write the port they
// listen on under a value name of their own, clients read and delete it. The object keeps no error
// of its own: the accessor's lastError and lastErrorText tell what failed. Nothing throws.
#include "config/KWPlatformInfo.h"

class KWPI_Runtime {
public:
    KWPI_Runtime();
    ~KWPI_Runtime();
    KWPI_Runtime(const KWPI_Runtime&) = delete;
    KWPI_Runtime& operator=(const KWPI_Runtime&) = delete;

    // 1 when the accessor now reads that instance, 0 for a null or empty name.
    int setFocus(const char* name);

    bool setPortNumber(const char* name, int port);
    // The registered port; 0 when there is none or it cannot be read.
    unsigned long getPortNumber(const char* name);
    // True when the port was deleted or was not registered; false on any other failure.
    bool delPortNumber(const char* name);

    KWPlatformInfo platformInfo;
};

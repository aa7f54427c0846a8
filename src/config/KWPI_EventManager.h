#pragma once
// Accessor of the instance's section "EventManager", and the shape every role accessor shares:
// an owned configuration accessor reached through a pointer, a last error code and text that a
// failed read or write fills from the accessor, and caches that are empty until first read.
//
// A role accessor is built on the caller's stack for one task, optionally focused on another
// instance, read and dropped; it belongs to one thread. Nothing throws.
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;

class KWPI_EventManager {
public:
    // The accessor with the printErrors and logErrors flags.
    KWPI_EventManager(int printErrors, int logErrors);
    // The accessor keeps the module's debug log.
    explicit KWPI_EventManager(EvDebug* debug);
    ~KWPI_EventManager();
    KWPI_EventManager(const KWPI_EventManager&) = delete;
    KWPI_EventManager& operator=(const KWPI_EventManager&) = delete;

    // Last error code 0.
    void initialize();
    // Focuses the accessor on another instance: 1, or 0 for a null or empty name (or one that is
    // not a key name).
    int setFocus(const char* name);

    // Value "dEVLOGDIR", kept once read; null (with the accessor's code and text as the last
    // error) when it cannot be read.
    const char* getLogFilesDirectory();

    KWPlatformInfo platformInfo;
    KWPlatformInfo* pInfo;
    int32_t lastErrorCode;
    std::string lastErrorText;

protected:
    // Reads value name of section as a string into cache unless cache holds a text already;
    // null on failure, with the accessor's code as the last error code.
    const char* readCachedString(const char* section, const char* name, std::string& cache);
    // The accessor's code (and, with withText, its text) becomes the last error.
    void takeAccessorError(bool withText);

private:
    std::string logFilesDirectory;
};

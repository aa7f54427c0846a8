#pragma once
// Accessor of the instance's section "EventManager", and the shape every role accessor shares:
// an owned configuration accessor reached through a pointer, a last error code and text that a
// failed read or write fills from the accessor, and caches that are empty until first read.
//
// A role accessor is built on the caller's stack for one task, optionally focused on another
// instance, read and dropped; it belongs to one thread. Nothing throws.
#include <set>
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

    // Settings of "EventManager", read on every call; a missing value gives the default named.
    // "nDEBUG", 0.
    unsigned long getDebugFlag();
    // "nMaxLogFileSize": a stored value counts only within 5 to 50; otherwise 5.
    unsigned long getMaxLogFilesSize();
    // "nMaxLogFileCount": a stored value counts only within 2 to 10; otherwise 1 (the accessor's
    // code as last error when missing).
    unsigned long getMaxLogFilesCount();
    // "nEventSocketTimeout", 0; the setter gives the value, or 0 when it cannot be written.
    unsigned long getSocketTimeout();
    unsigned long setSocketTimeout(unsigned long seconds);
    // "nSocketInactivityTimeout", 900; the setter as above.
    unsigned long getInactivitySocketTimeout();
    unsigned long setInactivitySocketTimeout(unsigned long seconds);
    // Whether "CreateAlertsLog" exists, whatever it holds (the accessor's code and text as last
    // error when it does not).
    bool getCreateAlertsLog();
    // "bRedirectEventsToLog": true with the number in redirect when it exists; false with
    // redirect untouched (and the accessor's code and text as last error) when it does not.
    bool getRedirectEventsToLog(int& redirect);
    bool setRedirectEventsToLog(int redirect);
    // The message locales whose events go into the log ("sEvMsgLocalesToRedirect", a
    // multi-string of at most 1,024 bytes): the getter adds them to locales. A set whose joined
    // form does not fit is not written (false, last error -4).
    bool getEvMsgLocalesToRedirect(std::set<std::string>& locales);
    bool setEvMsgLocalesToRedirect(std::set<std::string> locales);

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
    // A number of "EventManager" into *out; false when it cannot be read.
    bool readEventManagerNumber(const char* name, unsigned long* out);
    // Writes a number of "EventManager": value, or 0 when it cannot be written.
    unsigned long writeEventManagerNumber(const char* name, unsigned long value);

    std::string logFilesDirectory;
};

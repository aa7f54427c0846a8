#pragma once
// Accessor of the instance's section "Kwd": the settings of the communications daemon's message
// handler. Cached values are read once (0 means not read yet) unless refresh is asked; the others
// on every call, with their defaults when missing. A failed read or write puts the accessor's code
// into the last error code. Nothing throws.
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;

class KWPI_Kwd {
public:
    KWPI_Kwd();
    // The accessor keeps the module's debug log.
    explicit KWPI_Kwd(EvDebug* debug);
    ~KWPI_Kwd();
    KWPI_Kwd(const KWPI_Kwd&) = delete;
    KWPI_Kwd& operator=(const KWPI_Kwd&) = delete;

    // Section "Kwd", last error 0, caches unread.
    void initialize();
    // 1 when the accessor now reads that instance, 0 for a null or empty name.
    int setFocus(const char* name);

    // "nINDEXDEBUG", 1 when missing.
    unsigned long getIndexDebug(bool refresh);
    // "nSQL", 0 when missing.
    unsigned long getSql(bool refresh);
    // Writes "nSQL" and keeps it; the value, or 0 on failure.
    unsigned long setSql(unsigned long value);
    // The number of name into *out when it can be read; false otherwise (0x14000003 for a null
    // out).
    bool getKwdVkeyValue(const char* name, unsigned long* out);

    // Defaults 2, 150, 2, 2 minutes and 10 minutes.
    unsigned long getMinKWDMessageHandlerThreads();
    unsigned long getMaxKWDMessageHandlerThreads();
    unsigned long getInitialKWDMessageHandlerThreads();
    unsigned long getKWDMessageHandlerThreadTimeoutMinutes();
    unsigned long getKWDMessageHandlerStatsDisplayIntervalMinutes();
    // "nKWDMessageHandlerSockRecvIntervalSeconds" in milliseconds; 0 when missing.
    unsigned long getKWDRecvTimeOut();

    KWPlatformInfo platformInfo;
    KWPlatformInfo* pInfo;
    const char* sectionName;
    int32_t lastErrorCode;
    // Kept empty: callers read the code.
    std::string lastErrorText;

private:
    // The number of name, or defaultValue (with the accessor's code as the last error code) when
    // it cannot be read.
    unsigned long readNumber(const char* name, unsigned long defaultValue);

    unsigned long indexDebug;
    unsigned long sql;
};

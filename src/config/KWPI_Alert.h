#pragma once
// Accessor of the instance's section "Alert": the low and high water marks and the options word
// of the alerts. The three are kept once read while they are non-zero (0 means not read yet, so a
// stored 0 is read again on every call); a refresh reads past the cache. Setters write the value
// and keep it. Numbers are 32 bits. A failed read or write puts the accessor's code into the last
// error code. Nothing throws.
#include <cstdint>
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;

class KWPI_Alert {
public:
    KWPI_Alert();
    // The accessor keeps the module's debug log.
    explicit KWPI_Alert(EvDebug* debug);
    ~KWPI_Alert();
    KWPI_Alert(const KWPI_Alert&) = delete;
    KWPI_Alert& operator=(const KWPI_Alert&) = delete;

    // Section "Alert", the three caches unread, last error 0.
    void initialize();

    // "LowWaterMark", "HighWaterMark" and "Options"; 0 when missing.
    unsigned long getLowWaterMark(bool refresh);
    unsigned long getHighWaterMark(bool refresh);
    unsigned long getAlertOptions(bool refresh);
    // Write and keep: the value, or 0 when it cannot be written.
    unsigned long setLowWaterMark(unsigned long value);
    unsigned long setHighWaterMark(unsigned long value);
    unsigned long setAlertOptions(unsigned long value);
    // Writes the number name of "Alert": on success word (when given) receives the value and the
    // result is the value; on failure both are 0.
    unsigned long setField(const char* name, unsigned long value, unsigned long* word);

    KWPlatformInfo platformInfo;
    KWPlatformInfo* pInfo;
    const char* sectionName;
    unsigned long options;
    unsigned long lowWaterMark;
    unsigned long highWaterMark;
    int32_t lastErrorCode;
    // Kept empty: callers read the code.
    std::string lastErrorText;

private:
    unsigned long cachedNumber(const char* name, bool refresh, unsigned long& cache);
};

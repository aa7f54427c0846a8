#pragma once
// The SQL Server agent (agent type 4, section "MSSQLAgent"): the virtual device interface's
// time-out, buffers, transfer and block sizes, a timer, the log level, management-object flags
// and switches.
//
// Getters read on every call and keep what they read; a missing value gives 0 and leaves the
// kept value and the last error alone. Switches give the stored number as it is. Setters write
// and keep the value (0 and the accessor's code on failure); deleters give 1, or 0 with the
// accessor's code. Numbers are 32 bits. Nothing throws.
#include <cstdint>

#include "config/KWPI_ApplicationAgentBase.h"

class EvDebug;

class KWPI_MSSqlAgent : public KWPI_ApplicationAgentBase {
public:
    KWPI_MSSqlAgent();
    // The accessor keeps the module's debug log.
    explicit KWPI_MSSqlAgent(EvDebug* debug);
    ~KWPI_MSSqlAgent();

    uint32_t vdiGetCmdTimeOut();
    uint32_t setVDIGetCmdTimeOut(unsigned long value);
    uint32_t deleteVDIGetCmdTimeOut();
    uint32_t vdiBufferCount();
    uint32_t setVDIBufferCount(unsigned long value);
    uint32_t deleteVDIBufferCount();
    uint32_t vdiMaxTransferSize();
    uint32_t vdiBlockSize();
    uint32_t bStopBackupOnFirstDbError();
    uint32_t sqlTimer();
    uint32_t setSQLTimer(unsigned long value);
    uint32_t deleteSQLTimer();
    uint32_t getSQLSMOFlags();
    uint32_t collectFilePersists();
    uint32_t logLevel();
    uint32_t stopAutoDiscovery();
    uint32_t enableVSSDifferential();
    uint32_t isIgnoreNonExistantDB();

    // Writes the number name of "MSSQLAgent": on success cache (when given) receives the value
    // and the result is the value; on failure both are 0 and the accessor's code is kept.
    uint32_t setField(const char* name, unsigned long value, unsigned long* cache);
    // Deletes the value name of "MSSQLAgent": 1, or 0 with the accessor's code.
    uint32_t deleteField(const char* name);

    unsigned long vdiGetCmdTimeOutValue;
    unsigned long vdiBufferCountValue;
    unsigned long vdiMaxTransferSizeValue;
    unsigned long vdiBlockSizeValue;
    unsigned long stopBackupOnFirstDbErrorValue;
    unsigned long sqlTimerValue;
    unsigned long smoFlagsValue;
    unsigned long collectFilePersistValue;
    unsigned long logLevelValue;
    unsigned long stopAutoDiscoveryValue;
    unsigned long enableVSSDiffValue;
    unsigned long ignoreNonExistentDBValue;

private:
    uint32_t readField(const char* name, unsigned long& cache);
};

#pragma once
// The NDMP interface settings of a storage host, section "NDMP_API": session time-out, trace
// components and detail, log severity, read-socket and data-task termination time-outs.
//
// Getters read on every call and give 0 when the value is missing; four of them also keep what
// they read (0 when missing) in a word of the object, which is never answered from. A setter
// gives the value, or 0 with the accessor's code in the role's last error code when it cannot
// write. Nothing throws.
#include <cstdint>

#include "config/KWPI_Stowhand.h"

class EvDebug;

class KWPI_NDMPAPI : public KWPI_Stowhand {
public:
    KWPI_NDMPAPI();
    // The accessor keeps the module's debug log.
    explicit KWPI_NDMPAPI(EvDebug* debug);
    ~KWPI_NDMPAPI();

    // "nNDMPSESSIONTIMEOUT", "nTRACECOMPONENTS", "nTRACEDETAIL", "nLOGSEVERITY": kept in their
    // words.
    uint32_t getNDMPSessionTimeOut();
    uint32_t getNDMPTraceComponents();
    uint32_t getNDMPTraceDetail();
    uint32_t getNDMPLogSeverity();
    // "nREADSOCKETTIMEOUT", "nDATATASKTERMINATIONTIMEOUT".
    uint32_t getNDMPReadSocketTimeOut();
    uint32_t getNDMPDataTaskTerminationTimeOut();

    uint32_t setNDMPSessionTimeOut(unsigned long value);
    uint32_t setNDMPTraceComponents(unsigned long value);
    uint32_t setNDMPTraceDetail(unsigned long value);
    uint32_t setNDMPLogSeverity(unsigned long value);
    uint32_t setNDMPReadSocketTimeOut(unsigned long value);
    uint32_t setNDMPDataTaskTerminationTimeOut(unsigned long value);

    // What the last read of each gave.
    uint32_t sessionTimeOut;
    uint32_t traceComponents;
    uint32_t traceDetail;
    uint32_t logSeverity;

private:
    // The number, 0 when missing; the getters keep no error.
    uint32_t readNumber(const char* name);
    uint32_t writeNumber(const char* name, unsigned long value);
};

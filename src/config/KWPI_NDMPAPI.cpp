/*
 * Reads and writes numbers of section "NDMP_API" through the pInfo it inherits from KWPI_Stowhand.
 * readNumber drops failure details, so a missing value and a stored 0 both give 0 and
 * lastErrorCode is not touched. writeNumber records the accessor's code when a write fails. The
 * four kept words change only when their getters run.
 */
#include "config/KWPI_NDMPAPI.h"

namespace {

const char kNDMPSection[] = "NDMP_API";

}  // namespace

// The kept words read 0 until their getters are first called.
KWPI_NDMPAPI::KWPI_NDMPAPI() : KWPI_Stowhand(), sessionTimeOut(0), traceComponents(0), traceDetail(0), logSeverity(0)
{
}

KWPI_NDMPAPI::KWPI_NDMPAPI(EvDebug* debug)
    : KWPI_Stowhand(debug), sessionTimeOut(0), traceComponents(0), traceDetail(0), logSeverity(0)
{
}

KWPI_NDMPAPI::~KWPI_NDMPAPI() {}

uint32_t KWPI_NDMPAPI::readNumber(const char* name)
{
    unsigned long value = 0;
    // On failure the result is 0 whatever getNumber left in value.
    return pInfo->getNumber(kNDMPSection, name, &value) ? static_cast<uint32_t>(value) : 0;
}

uint32_t KWPI_NDMPAPI::writeNumber(const char* name, unsigned long value)
{
    if (!pInfo->setNumber(kNDMPSection, name, value)) {
        lastErrorCode = pInfo->lastError;
        return 0;
    }
    // A successful write of 0 also gives 0, so the result alone does not tell it from a failure.
    return static_cast<uint32_t>(value);
}

uint32_t KWPI_NDMPAPI::getNDMPSessionTimeOut()
{
    // The kept word is overwritten on every call, with 0 when the value is missing.
    sessionTimeOut = readNumber("nNDMPSESSIONTIMEOUT");
    return sessionTimeOut;
}

uint32_t KWPI_NDMPAPI::getNDMPTraceComponents()
{
    traceComponents = readNumber("nTRACECOMPONENTS");
    return traceComponents;
}

uint32_t KWPI_NDMPAPI::getNDMPTraceDetail()
{
    traceDetail = readNumber("nTRACEDETAIL");
    return traceDetail;
}

uint32_t KWPI_NDMPAPI::getNDMPLogSeverity()
{
    logSeverity = readNumber("nLOGSEVERITY");
    return logSeverity;
}

uint32_t KWPI_NDMPAPI::getNDMPReadSocketTimeOut()
{
    // The two time-out getters keep nothing.
    return readNumber("nREADSOCKETTIMEOUT");
}

uint32_t KWPI_NDMPAPI::getNDMPDataTaskTerminationTimeOut()
{
    return readNumber("nDATATASKTERMINATIONTIMEOUT");
}

uint32_t KWPI_NDMPAPI::setNDMPSessionTimeOut(unsigned long value)
{
    return writeNumber("nNDMPSESSIONTIMEOUT", value);
}

uint32_t KWPI_NDMPAPI::setNDMPTraceComponents(unsigned long value)
{
    return writeNumber("nTRACECOMPONENTS", value);
}

uint32_t KWPI_NDMPAPI::setNDMPTraceDetail(unsigned long value)
{
    return writeNumber("nTRACEDETAIL", value);
}

uint32_t KWPI_NDMPAPI::setNDMPLogSeverity(unsigned long value)
{
    return writeNumber("nLOGSEVERITY", value);
}

uint32_t KWPI_NDMPAPI::setNDMPReadSocketTimeOut(unsigned long value)
{
    return writeNumber("nREADSOCKETTIMEOUT", value);
}

uint32_t KWPI_NDMPAPI::setNDMPDataTaskTerminationTimeOut(unsigned long value)
{
    return writeNumber("nDATATASKTERMINATIONTIMEOUT", value);
}

/*
 * Reads, writes and deletes numbers of the "MSSQLAgent" section for the SQL Server agent, type 4.
 * Every getter reads the store on each call through readField and copies the result into its
 * member; no getter returns a member without reading. Writes go through KWPI_SetField with the
 * member's address, and deletes through deleteField. Only the VDI command timeout, buffer count
 * and SQL timer have setters and deletes.
 */
#include "config/KWPI_MSSqlAgent.h"

#include "config/KWPI_Fields.h"

namespace {

const char kSection[] = "MSSQLAgent";
const KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType kSqlAgentType =
    static_cast<KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType>(4);

}  // namespace

KWPI_MSSqlAgent::KWPI_MSSqlAgent()
    : KWPI_ApplicationAgentBase(kSqlAgentType), vdiGetCmdTimeOutValue(0), vdiBufferCountValue(0),
      vdiMaxTransferSizeValue(0), vdiBlockSizeValue(0), stopBackupOnFirstDbErrorValue(0), sqlTimerValue(0),
      smoFlagsValue(0), collectFilePersistValue(0), logLevelValue(0), stopAutoDiscoveryValue(0), enableVSSDiffValue(0),
      ignoreNonExistentDBValue(0)
{
}

KWPI_MSSqlAgent::KWPI_MSSqlAgent(EvDebug* debug)
    : KWPI_ApplicationAgentBase(kSqlAgentType, debug), vdiGetCmdTimeOutValue(0), vdiBufferCountValue(0),
      vdiMaxTransferSizeValue(0), vdiBlockSizeValue(0), stopBackupOnFirstDbErrorValue(0), sqlTimerValue(0),
      smoFlagsValue(0), collectFilePersistValue(0), logLevelValue(0), stopAutoDiscoveryValue(0), enableVSSDiffValue(0),
      ignoreNonExistentDBValue(0)
{
}

KWPI_MSSqlAgent::~KWPI_MSSqlAgent() {}

// A missing value returns 0 and leaves both the cache and lastErrorCode untouched, so it cannot be
// told apart from a stored 0.
uint32_t KWPI_MSSqlAgent::readField(const char* name, unsigned long& cache)
{
    unsigned long value = 0;
    if (!pInfo->getNumber(kSection, name, &value))
        return 0;
    // Cuts to 32 bits before caching: a stored 4294967312 (2^32 + 16) yields 16.
    cache = static_cast<uint32_t>(value);
    return static_cast<uint32_t>(cache);
}

uint32_t KWPI_MSSqlAgent::setField(const char* name, unsigned long value, unsigned long* cache)
{
    // Passes the member's address and lastErrorCode to KWPI_SetField and returns its result cut to
    // 32 bits.
    return static_cast<uint32_t>(KWPI_SetField(pInfo, kSection, name, value, cache, lastErrorCode));
}

uint32_t KWPI_MSSqlAgent::deleteField(const char* name)
{
    // Returns 1 on success and 0 with the accessor's code; the member keeps its last read value
    // after a delete.
    if (!pInfo->deleteField(kSection, name)) {
        lastErrorCode = pInfo->lastError;
        return 0;
    }
    return 1;
}

uint32_t KWPI_MSSqlAgent::vdiGetCmdTimeOut() { return readField("nVDIGETCMDTIMEOUT", vdiGetCmdTimeOutValue); }
uint32_t KWPI_MSSqlAgent::setVDIGetCmdTimeOut(unsigned long value) { return setField("nVDIGETCMDTIMEOUT", value, &vdiGetCmdTimeOutValue); }
uint32_t KWPI_MSSqlAgent::deleteVDIGetCmdTimeOut() { return deleteField("nVDIGETCMDTIMEOUT"); }
uint32_t KWPI_MSSqlAgent::vdiBufferCount() { return readField("nVDIBUFFERCOUNT", vdiBufferCountValue); }
uint32_t KWPI_MSSqlAgent::setVDIBufferCount(unsigned long value) { return setField("nVDIBUFFERCOUNT", value, &vdiBufferCountValue); }
uint32_t KWPI_MSSqlAgent::deleteVDIBufferCount() { return deleteField("nVDIBUFFERCOUNT"); }
uint32_t KWPI_MSSqlAgent::vdiMaxTransferSize() { return readField("nVDIMAXTRANSFERSIZE", vdiMaxTransferSizeValue); }
uint32_t KWPI_MSSqlAgent::vdiBlockSize() { return readField("nVDIBLOCKSIZE", vdiBlockSizeValue); }
// The b-prefixed switches come back as raw numbers, not folded to 0 or 1.
uint32_t KWPI_MSSqlAgent::bStopBackupOnFirstDbError() { return readField("bStopBackupOnFirstDbError", stopBackupOnFirstDbErrorValue); }
uint32_t KWPI_MSSqlAgent::sqlTimer() { return readField("nSQLTIMER", sqlTimerValue); }
uint32_t KWPI_MSSqlAgent::setSQLTimer(unsigned long value) { return setField("nSQLTIMER", value, &sqlTimerValue); }
uint32_t KWPI_MSSqlAgent::deleteSQLTimer() { return deleteField("nSQLTIMER"); }
uint32_t KWPI_MSSqlAgent::getSQLSMOFlags() { return readField("nSQLSMOFLAGS", smoFlagsValue); }
uint32_t KWPI_MSSqlAgent::collectFilePersists() { return readField("nCOLLECTFILEPERSIST", collectFilePersistValue); }
uint32_t KWPI_MSSqlAgent::logLevel() { return readField("nLogLevel", logLevelValue); }
uint32_t KWPI_MSSqlAgent::stopAutoDiscovery() { return readField("bStopAutoDiscovery", stopAutoDiscoveryValue); }
uint32_t KWPI_MSSqlAgent::enableVSSDifferential() { return readField("bEnableVSSDiff", enableVSSDiffValue); }
uint32_t KWPI_MSSqlAgent::isIgnoreNonExistantDB() { return readField("nIgnoreNonExistentDB", ignoreNonExistentDBValue); }

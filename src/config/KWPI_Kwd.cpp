/*
 * Reads and writes numbers of the "Kwd" section through a KWPlatformInfo the object owns and
 * reaches by pInfo. Two values, nINDEXDEBUG and nSQL, are cached in members where 0 marks unread.
 * The message-handler settings go through readNumber on every call and fall back to fixed
 * defaults. setFocus does not touch the caches, so after switching instance the cached getters
 * need refresh.
 */
#include "config/KWPI_Kwd.h"

namespace {

// A null output argument.
const int32_t kInvalidParameter = 0x14000003;

}  // namespace

// pInfo points at this object's own platformInfo; copying is deleted, so the pointer never refers
// to another object's member.
KWPI_Kwd::KWPI_Kwd() : pInfo(&platformInfo)
{
    initialize();
}

KWPI_Kwd::KWPI_Kwd(EvDebug* debug) : platformInfo(debug), pInfo(&platformInfo)
{
    initialize();
}

KWPI_Kwd::~KWPI_Kwd() {}

void KWPI_Kwd::initialize()
{
    sectionName = "Kwd";
    indexDebug = 0;
    lastErrorCode = 0;
    sql = 0;
}

int KWPI_Kwd::setFocus(const char* name)
{
    return pInfo->setFocus(name) ? 1 : 0;
}

unsigned long KWPI_Kwd::readNumber(const char* name, unsigned long defaultValue)
{
    unsigned long value = 0;
    if (pInfo->getNumber(sectionName, name, &value))
        return value;
    lastErrorCode = pInfo->lastError;
    return defaultValue;
}

unsigned long KWPI_Kwd::getIndexDebug(bool refresh)
{
    // A cached 1, which is also the result of a missing key, is kept; refresh forces a new read.
    if (indexDebug != 0 && !refresh)
        return indexDebug;
    unsigned long value = 1;
    // A failed read gives 1 without touching lastErrorCode, unlike readNumber.
    indexDebug = pInfo->getNumber(sectionName, "nINDEXDEBUG", &value) ? value : 1;
    return indexDebug;
}

unsigned long KWPI_Kwd::getSql(bool refresh)
{
    // A stored 0 looks the same as unread, so nSQL = 0 is read again on every call.
    if (sql != 0 && !refresh)
        return sql;
    unsigned long value = 0;
    sql = pInfo->getNumber(sectionName, "nSQL", &value) ? value : 0;
    return sql;
}

unsigned long KWPI_Kwd::setSql(unsigned long value)
{
    if (!pInfo->setNumber(sectionName, "nSQL", value)) {
        lastErrorCode = pInfo->lastError;
        // The cache is cleared on failure, so the next getSql reads the store again.
        sql = 0;
        return 0;
    }
    sql = value;
    return value;
}

bool KWPI_Kwd::getKwdVkeyValue(const char* name, unsigned long* out)
{
    if (out == nullptr) {
        lastErrorCode = kInvalidParameter;
        return false;
    }
    if (!pInfo->getNumber(sectionName, name, out)) {
        lastErrorCode = pInfo->lastError;
        return false;
    }
    return true;
}

unsigned long KWPI_Kwd::getMinKWDMessageHandlerThreads()
{
    return readNumber("nMinKWDMessageHandlerThreads", 2);
}

unsigned long KWPI_Kwd::getMaxKWDMessageHandlerThreads()
{
    return readNumber("nMaxKWDMessageHandlerThreads", 150);
}

unsigned long KWPI_Kwd::getInitialKWDMessageHandlerThreads()
{
    return readNumber("nInitialKWDMessageHandlerThreads", 2);
}

unsigned long KWPI_Kwd::getKWDMessageHandlerThreadTimeoutMinutes()
{
    return readNumber("nKWDMessageHandlerThreadTimeoutMinutes", 2);
}

unsigned long KWPI_Kwd::getKWDMessageHandlerStatsDisplayIntervalMinutes()
{
    return readNumber("nKWDMessageHandlerStatsDisplayIntervalMinutes", 10);
}

unsigned long KWPI_Kwd::getKWDRecvTimeOut()
{
    // Seconds to milliseconds: a stored 30 gives 30000.
    return readNumber("nKWDMessageHandlerSockRecvIntervalSeconds", 0) * 1000;
}

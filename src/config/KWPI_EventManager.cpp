/*
 * Owns the platform accessor that every derived role reaches through pInfo, and holds the role's
 * error state. takeAccessorError copies the accessor's last code, and optionally its text, after a
 * failed call. readCachedString is the cache pattern the subclasses use: a string member filled by
 * the first successful read. Numbers of section "EventManager" are read on every call and are
 * defaulted or range-checked one by one; some getters record a failure and others fall back
 * without recording one.
 */
#include "config/KWPI_EventManager.h"

// pInfo is set to the object's own platformInfo, so every read goes through the accessor built
// from these flags.
KWPI_EventManager::KWPI_EventManager(int printErrors, int logErrors)
    : platformInfo(printErrors, logErrors), pInfo(&platformInfo), lastErrorCode(0)
{
    initialize();
}

KWPI_EventManager::KWPI_EventManager(EvDebug* debug) : platformInfo(debug), pInfo(&platformInfo), lastErrorCode(0)
{
    initialize();
}

KWPI_EventManager::~KWPI_EventManager() {}

void KWPI_EventManager::initialize()
{
    lastErrorCode = 0;
}

int KWPI_EventManager::setFocus(const char* name)
{
    return pInfo->setFocus(name) ? 1 : 0;
}

const char* KWPI_EventManager::getLogFilesDirectory()
{
    // An empty cache also stands for unread, so an empty stored directory is read again on each
    // call.
    if (!logFilesDirectory.empty())
        return logFilesDirectory.c_str();
    if (!pInfo->getString("EventManager", "dEVLOGDIR", &logFilesDirectory)) {
        // Unlike readCachedString, this also copies the accessor's error text.
        takeAccessorError(true);
        return nullptr;
    }
    return logFilesDirectory.c_str();
}

// cache is both the read's output and the marker of a finished read; the pointer returned lives in
// cache and stays valid while the member is unchanged.
const char* KWPI_EventManager::readCachedString(const char* section, const char* name, std::string& cache)
{
    if (!cache.empty())
        return cache.c_str();
    if (!pInfo->getString(section, name, &cache)) {
        takeAccessorError(false);
        return nullptr;
    }
    return cache.c_str();
}

void KWPI_EventManager::takeAccessorError(bool withText)
{
    lastErrorCode = pInfo->lastError;
    // Without withText, lastErrorText keeps whatever an earlier failure stored.
    if (withText)
        lastErrorText = pInfo->lastErrorText;
}

namespace {

const char kEventManagerSection[] = "EventManager";
const char kLocalesValue[] = "sEvMsgLocalesToRedirect";
// Room of the joined locale set, its closing NUL included.
const int kLocalesRoom = 1024;

}  // namespace

bool KWPI_EventManager::readEventManagerNumber(const char* name, unsigned long* out)
{
    return pInfo->getNumber(kEventManagerSection, name, out);
}

unsigned long KWPI_EventManager::writeEventManagerNumber(const char* name, unsigned long value)
{
    // Returns the written value or 0, so a write of 0 cannot be told from a failure; no error code
    // is recorded.
    return pInfo->setNumber(kEventManagerSection, name, value) ? value : 0;
}

unsigned long KWPI_EventManager::getDebugFlag()
{
    unsigned long value = 0;
    return readEventManagerNumber("nDEBUG", &value) ? value : 0;
}

unsigned long KWPI_EventManager::getMaxLogFilesSize()
{
    unsigned long value = 0;
    // Only values 5 to 50 are accepted: 4, 51 and an unreadable value all give 5.
    if (readEventManagerNumber("nMaxLogFileSize", &value) && value >= 5 && value <= 50)
        return value;
    return 5;
}

unsigned long KWPI_EventManager::getMaxLogFilesCount()
{
    unsigned long value = 0;
    if (!readEventManagerNumber("nMaxLogFileCount", &value)) {
        takeAccessorError(false);
        return 1;
    }
    // A stored 0, 1 or 11 gives 1, as a read failure does; only the failure records an error code.
    return value >= 2 && value <= 10 ? value : 1;
}

unsigned long KWPI_EventManager::getSocketTimeout()
{
    unsigned long value = 0;
    return readEventManagerNumber("nEventSocketTimeout", &value) ? value : 0;
}

unsigned long KWPI_EventManager::setSocketTimeout(unsigned long seconds)
{
    return writeEventManagerNumber("nEventSocketTimeout", seconds);
}

unsigned long KWPI_EventManager::getInactivitySocketTimeout()
{
    unsigned long value = 0;
    return readEventManagerNumber("nSocketInactivityTimeout", &value) ? value : 900;
}

unsigned long KWPI_EventManager::setInactivitySocketTimeout(unsigned long seconds)
{
    return writeEventManagerNumber("nSocketInactivityTimeout", seconds);
}

bool KWPI_EventManager::getCreateAlertsLog()
{
    unsigned long value = 0;
    if (!readEventManagerNumber("CreateAlertsLog", &value)) {
        takeAccessorError(true);
        return false;
    }
    // The value read is ignored: true means only that CreateAlertsLog could be read.
    return true;
}

bool KWPI_EventManager::getRedirectEventsToLog(int& redirect)
{
    unsigned long value = 0;
    if (!readEventManagerNumber("bRedirectEventsToLog", &value)) {
        takeAccessorError(true);
        return false;
    }
    // A value above INT_MAX wraps through uint32_t to a negative int; on failure redirect is left
    // untouched.
    redirect = static_cast<int>(static_cast<uint32_t>(value));
    return true;
}

bool KWPI_EventManager::setRedirectEventsToLog(int redirect)
{
    if (!pInfo->setNumber(kEventManagerSection, "bRedirectEventsToLog",
                          static_cast<unsigned long>(static_cast<uint32_t>(redirect)))) {
        takeAccessorError(false);
        return false;
    }
    return true;
}

bool KWPI_EventManager::getEvMsgLocalesToRedirect(std::set<std::string>& locales)
{
    char joined[kLocalesRoom];
    int length = kLocalesRoom;
    if (!pInfo->getMultiString(kEventManagerSection, kLocalesValue, joined, &length)) {
        takeAccessorError(false);
        return false;
    }
    if (!pInfo->FromMultiSZStringToSet(joined, length, locales)) {
        takeAccessorError(false);
        return false;
    }
    return true;
}

bool KWPI_EventManager::setEvMsgLocalesToRedirect(std::set<std::string> locales)
{
    char joined[kLocalesRoom];
    int length = kLocalesRoom;
    // The write runs only after the set has been joined into the 1024-byte buffer; either failure
    // records the accessor's current code.
    if (!pInfo->FromSetToMultiSZString(locales, joined, length) ||
        !pInfo->setMultiString(kEventManagerSection, kLocalesValue, joined, length)) {
        takeAccessorError(false);
        return false;
    }
    return true;
}

/*
 * Reads and writes the numbers and the one path of the "Session" section through the
 * KWPlatformInfo member that pInfo points at. Both constructors run initialize, which zeroes every
 * cache and marks the send-retry flag unread with -1, so each object starts with nothing cached.
 * Cached getters go through readCached or getPortNumber, where a cache of 0 means unread. Uncached
 * getters call readNumber on every call, and it answers a default when the read fails. Of the
 * writers, only setField updates a cache; the SendMsgRetry writers leave the retry caches as they
 * are until a refreshing read.
 */
#include "config/KWPI_Session.h"

#include <sys/socket.h>

#include <cstdio>

namespace {

// getKWDPort answers this when the port reads as missing or 0; it is not stored in the cache, so
// the next call reads again.
const unsigned long kDefaultKwdPort = 8400;

// Retry counts and intervals stay within 1..100.
unsigned long ClampRetry(unsigned long value)
{
    // A 0 becomes 1 and anything above 100 becomes 100: 0 gives 1, 40 stays 40 and 250 gives 100.
    if (value == 0)
        return 1;
    return value > 100 ? 100 : value;
}

}  // namespace

KWPI_Session::KWPI_Session(int printErrors, int logErrors) : platformInfo(printErrors, logErrors), pInfo(&platformInfo)
{
    initialize();
}

KWPI_Session::KWPI_Session(EvDebug* debug) : platformInfo(debug), pInfo(&platformInfo)
{
    initialize();
}

KWPI_Session::~KWPI_Session() {}

void KWPI_Session::initialize()
{
    sectionName = "Session";
    lastErrorCode = 0;
    kwdPort = 0;
    emcPort = 0;
    smmlmPort = 0;
    attachTimeOut = 0;
    disconnectTimeOut = 0;
    nsAuthenticationExpiration = 0;
    emsPort = 0;
    jmPort = 0;
    kwmlmPort = 0;
    retryCount = 0;
    retryInterval = 0;
    // -1 marks the send-retry flag unread, where the other caches use 0 for that.
    sendMessageRetry = -1;
}

int KWPI_Session::setFocus(const char* name)
{
    return pInfo->setFocus(name) ? 1 : 0;
}

unsigned long KWPI_Session::readNumber(const char* name, unsigned long defaultValue, bool recordError)
{
    unsigned long value = 0;
    if (pInfo->getNumber(sectionName, name, &value))
        return value;
    // Only the session pool and logging switches pass recordError, so most failed reads leave
    // lastErrorCode as it was.
    if (recordError)
        lastErrorCode = pInfo->lastError;
    return defaultValue;
}

unsigned long KWPI_Session::readCached(const char* name, unsigned long defaultValue, bool refresh,
                                       unsigned long* cache)
{
    // The default is stored too, so a missing attach time-out caches 120 and is not read again,
    // while a value read as 0 leaves the cache at 0 and is read on every call.
    if (*cache != 0 && !refresh)
        return *cache;
    *cache = readNumber(name, defaultValue, false);
    return *cache;
}

unsigned long KWPI_Session::getPortNumber(const char* name, unsigned long* cache)
{
    if (*cache != 0)
        return *cache;
    // getNumber writes straight into the cache; on failure the cache is set back to 0 so the next
    // call tries the read again.
    if (!pInfo->getNumber(sectionName, name, cache)) {
        *cache = 0;
        lastErrorCode = pInfo->lastError;
    }
    return *cache;
}

unsigned long KWPI_Session::getKWDPort()
{
    unsigned long port = getPortNumber("nKWDPORT", &kwdPort);
    return port != 0 ? port : kDefaultKwdPort;
}

unsigned long KWPI_Session::getEMSPort()
{
    return getPortNumber("nEMSPORT", &emsPort);
}

unsigned long KWPI_Session::getEMCPort()
{
    return getPortNumber("nEVHUBCPORT", &emcPort);
}

unsigned long KWPI_Session::getJMPort()
{
    return getPortNumber("nJMPORT", &jmPort);
}

unsigned long KWPI_Session::getSMMLMPort()
{
    return getPortNumber("nSMMLMPORT", &smmlmPort);
}

unsigned long KWPI_Session::getKWMLMPort()
{
    return getPortNumber("nKWMLMPORT", &kwmlmPort);
}

unsigned long KWPI_Session::getAttachTimeOut(bool refresh)
{
    return readCached("nATTACH_TIMEOUT", 120, refresh, &attachTimeOut);
}

unsigned long KWPI_Session::setAttachTimeOut(unsigned long seconds)
{
    return setField("nATTACH_TIMEOUT", seconds, &attachTimeOut);
}

unsigned long KWPI_Session::getDisconnectTimeOut(bool refresh)
{
    return readCached("nDISCONNECT_TIMEOUT", 120, refresh, &disconnectTimeOut);
}

unsigned long KWPI_Session::setDisconnectTimeOut(unsigned long seconds)
{
    return setField("nDISCONNECT_TIMEOUT", seconds, &disconnectTimeOut);
}

unsigned long KWPI_Session::setField(const char* name, unsigned long value, unsigned long* cache)
{
    // Clearing the cache on failure makes the next getter call read the stored value instead of
    // answering the old one.
    if (!pInfo->setNumber(sectionName, name, value)) {
        *cache = 0;
        lastErrorCode = pInfo->lastError;
        return 0;
    }
    *cache = value;
    return value;
}

unsigned long KWPI_Session::getNSAuthenticationExpiration(bool refresh)
{
    // The default is 0, so when the value is missing or 0 the cache stays 0 and every call reads
    // again.
    if (nsAuthenticationExpiration == 0 || refresh)
        nsAuthenticationExpiration = readNumber("nNSAuthenticationExpiration", 0, false);
    return nsAuthenticationExpiration;
}

unsigned long KWPI_Session::getRetryCount(bool refresh)
{
    if (retryCount != 0 && !refresh)
        return retryCount;
    // After clamping, the cache is at least 1, so without refresh this is read once per object; a
    // missing value gives 40.
    retryCount = ClampRetry(readNumber("nRetryCount", 40, false));
    return retryCount;
}

unsigned long KWPI_Session::getRetryInterval(bool refresh)
{
    if (retryInterval != 0 && !refresh)
        return retryInterval;
    retryInterval = ClampRetry(readNumber("nRetryInterval", 30, false));
    return retryInterval;
}

bool KWPI_Session::IsSendMesssageRetryEnabled(bool refresh)
{
    // A negative cache means unread. A value whose low 32 bits read as negative, such as
    // 0xFFFFFFFF giving -1, leaves the cache negative, so the call answers false and the next call
    // reads again.
    if (sendMessageRetry >= 0 && !refresh)
        return sendMessageRetry > 0;
    unsigned long value = 0;
    if (pInfo->getNumber(sectionName, "nEnableSendMessageRetry", &value))
        sendMessageRetry = static_cast<int32_t>(static_cast<uint32_t>(value));
    else
        sendMessageRetry = 0;
    return sendMessageRetry > 0;
}

bool KWPI_Session::SendMsgRetry_SetEnabledFlag(bool enabled)
{
    return pInfo->setNumber(sectionName, "nEnableSendMessageRetry", enabled ? 1 : 0);
}

bool KWPI_Session::SendMsgRetry_SetRetryCount(unsigned long count)
{
    // The count is clamped before it is written, so writing 0 stores 1 and writing 500 stores 100.
    return pInfo->setNumber(sectionName, "nRetryCount", ClampRetry(count));
}

bool KWPI_Session::SendMsgRetry_SetRetryInterval(unsigned long seconds)
{
    return pInfo->setNumber(sectionName, "nRetryInterval", ClampRetry(seconds));
}

bool KWPI_Session::IsPortCachingEnabled()
{
    return readNumber("nEnablePortCaching", 1, false) != 0;
}

bool KWPI_Session::IsSessionBlacklistEnabled()
{
    return readNumber("nEnableSessionBlacklist", 0, false) != 0;
}

bool KWPI_Session::IsSessionBlacklistLoggingEnabled()
{
    return readNumber("nEnableSessionBlacklistLogging", 0, false) != 0;
}

unsigned long KWPI_Session::getSessionBlacklistExpirationTimeout()
{
    return readNumber("nSessionBlacklistExpirationTimeout", 3600, false);
}

unsigned long KWPI_Session::getSessionBlacklistGraceAttempts()
{
    return readNumber("nSessionBlacklistGraceAttempts", 3, false);
}

bool KWPI_Session::IsSessionInterfaceOverrideEnabled()
{
    return readNumber("nEnableSessionInterfaceOverride", 0, false) != 0;
}

unsigned long KWPI_Session::getSessionInterfacePairMapExpirationTimeout()
{
    return readNumber("nSessionInterfacePairMapExpirationTimeout", 3600, false);
}

bool KWPI_Session::getIsSessionPoolDisabled()
{
    return readNumber("nSessionPoolDisabled", 0, true) != 0;
}

bool KWPI_Session::getIsSessionLoggingDisabled()
{
    return readNumber("nSessionLoggingDisabled", 0, true) != 0;
}

int KWPI_Session::GetPreferredIPFamily()
{
    switch (readNumber("nPreferredIPFamily", 1, false)) {
    case 1:
        return AF_INET;
    case 2:
        return AF_INET6;
    default:
        return AF_UNSPEC;
    }
}

bool KWPI_Session::IsAntiChatterFlagOn()
{
    return readNumber("nChatterFlag", 0, false) != 0;
}

unsigned long KWPI_Session::getFdsetSize(const char* program)
{
    if (program == nullptr)
        return 0;
    char name[1024];
    // The name is built in a 1024-byte buffer, which snprintf truncates when it is longer; program
    // "abc" reads "abc_FDSETSZ".
    snprintf(name, sizeof(name), "%s_FDSETSZ", program);
    return readNumber(name, 0, false);
}

unsigned long KWPI_Session::getFdsetSize()
{
    return getFdsetSize("default");
}

unsigned long KWPI_Session::getFileXferRSyncThresh()
{
    return readNumber("nFILEXFER_RSYNC_THRESH", 0x10000, false);
}

unsigned long KWPI_Session::getFileXferSHAThresh()
{
    return readNumber("nFILEXFER_SHA_THRESH", 0x400000, false);
}

const char* KWPI_Session::getFileXferDirectory()
{
    // An empty string counts as unread, so an empty stored path is read on every call. The
    // returned pointer points into fileXferDirectory and is valid only while this object lives.
    if (!fileXferDirectory.empty())
        return fileXferDirectory.c_str();
    if (!pInfo->getString(sectionName, "dFILEXFERDIR", &fileXferDirectory)) {
        lastErrorCode = pInfo->lastError;
        lastErrorText = pInfo->lastErrorText;
        return nullptr;
    }
    return fileXferDirectory.c_str();
}

/*
 * Reads and writes the numbers and the domain name of section "SRM" through a KWPlatformInfo
 * accessor that the object owns and reaches through pInfo. Number getters go through cachedNumber
 * and number setters through writeNumber. Each getter keeps what it read in its member while that
 * member is non-zero or non-empty. Setters touch only the store, so a getter that has already
 * cached keeps its old answer until initialize clears the caches. Every failure copies the
 * accessor's lastError into lastErrorCode and gives -1.
 */
#include "config/KWPI_Srm.h"

// pInfo is bound to this object's own platformInfo. A copy would point into its source, which is
// why copying is deleted in the header.
KWPI_Srm::KWPI_Srm()
    : exchangeRemotingPort(0), exchangeRemotingRetryCount(0), nasCliRetryCount(0), nasCliTimeoutSeconds(0),
      spRemotingPort(0), ovdcRetryCount(0), ovdcRetryWaitTime(0), pInfo(&platformInfo), sectionName(nullptr),
      lastErrorCode(0)
{
    initialize();
}

KWPI_Srm::KWPI_Srm(EvDebug* debug)
    : exchangeRemotingPort(0), exchangeRemotingRetryCount(0), nasCliRetryCount(0), nasCliTimeoutSeconds(0),
      spRemotingPort(0), ovdcRetryCount(0), ovdcRetryWaitTime(0), platformInfo(debug), pInfo(&platformInfo),
      sectionName(nullptr), lastErrorCode(0)
{
    initialize();
}

KWPI_Srm::~KWPI_Srm() {}

// Can also be called later to drop every cache, so that the next getter of each value reads the
// store again.
void KWPI_Srm::initialize()
{
    sectionName = "SRM";
    exchangeDomainName.clear();
    exchangeRemotingPort = 0;
    exchangeRemotingRetryCount = 0;
    nasCliRetryCount = 0;
    nasCliTimeoutSeconds = 0;
    spRemotingPort = 0;
    ovdcRetryCount = 0;
    ovdcRetryWaitTime = 0;
    lastErrorCode = 0;
}

// Zero in cache means unread, so with a stored value of 0 each call goes back to the accessor.
int KWPI_Srm::cachedNumber(const char* name, uint32_t& cache, unsigned long& out)
{
    if (cache == 0) {
        unsigned long value = 0;
        if (!pInfo->getNumber(sectionName, name, &value)) {
            lastErrorCode = pInfo->lastError;
            return -1;
        }
        // The read value is cut to 32 bits, e.g. 4294967297 becomes 1, and out then gets that cut
        // value rather than the one stored.
        cache = static_cast<uint32_t>(value);
    }
    out = cache;
    return 0;
}

int KWPI_Srm::writeNumber(const char* name, unsigned long value)
{
    if (!pInfo->setNumber(sectionName, name, value)) {
        lastErrorCode = pInfo->lastError;
        return -1;
    }
    return 0;
}

int KWPI_Srm::getExchangeDomainName(std::string& name)
{
    // An empty text is taken as unread, so an empty stored name is read again on every call.
    if (exchangeDomainName.empty()) {
        std::string value;
        if (!pInfo->getString(sectionName, "wExchangeDomainName", &value)) {
            lastErrorCode = pInfo->lastError;
            return -1;
        }
        exchangeDomainName = value;
    }
    name = exchangeDomainName;
    return 0;
}

int KWPI_Srm::setExchangeDomainName(std::string name)
{
    // The name is passed with its byte count as an int; the cached exchangeDomainName is not
    // updated here.
    if (!pInfo->setString(sectionName, "wExchangeDomainName", name.c_str(), static_cast<int>(name.size()))) {
        lastErrorCode = pInfo->lastError;
        return -1;
    }
    return 0;
}

int KWPI_Srm::getExchangeRemotingPort(unsigned long& port)
{
    return cachedNumber("nExchangeRemotingPort", exchangeRemotingPort, port);
}

int KWPI_Srm::setExchangeRemotingPort(unsigned long port)
{
    return writeNumber("nExchangeRemotingPort", port);
}

int KWPI_Srm::getExchangeRemotingRetryCount(unsigned long& count)
{
    return cachedNumber("nExchangeRemotingRetryCount", exchangeRemotingRetryCount, count);
}

int KWPI_Srm::setExchangeRemotingRetryCount(unsigned long count)
{
    return writeNumber("nExchangeRemotingRetryCount", count);
}

int KWPI_Srm::getNASCliRetryCount(unsigned long& count)
{
    return cachedNumber("nNASCLIRetryCount", nasCliRetryCount, count);
}

int KWPI_Srm::setNASCliRetryCount(unsigned long count)
{
    return writeNumber("nNASCLIRetryCount", count);
}

int KWPI_Srm::getNASCliTimeoutSeconds(unsigned long& seconds)
{
    return cachedNumber("nNASCLITimeoutSeconds", nasCliTimeoutSeconds, seconds);
}

int KWPI_Srm::setNASCliTimeoutSeconds(unsigned long seconds)
{
    return writeNumber("nNASCLITimeoutSeconds", seconds);
}

int KWPI_Srm::getSPRemotingPort(unsigned long& port)
{
    return cachedNumber("nSPRemotingPort", spRemotingPort, port);
}

int KWPI_Srm::setSPRemotingPort(unsigned long port)
{
    return writeNumber("nSPRemotingPort", port);
}

int KWPI_Srm::getWinFSOVDCRetryCount(unsigned long& count)
{
    return cachedNumber("nWinFSOVDCRetryCount", ovdcRetryCount, count);
}

int KWPI_Srm::setWinFSOVDCRetryCount(unsigned long count)
{
    return writeNumber("nWinFSOVDCRetryCount", count);
}

int KWPI_Srm::getWinFSOVDCRetryWaitTime(unsigned long& seconds)
{
    return cachedNumber("nWinFSOVDCRetryWaitTime", ovdcRetryWaitTime, seconds);
}

int KWPI_Srm::setWinFSOVDCRetryWaitTime(unsigned long seconds)
{
    return writeNumber("nWinFSOVDCRetryWaitTime", seconds);
}

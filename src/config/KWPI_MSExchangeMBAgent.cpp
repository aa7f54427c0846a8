/*
 * Sets up the Exchange mailbox agent as agent type 6 and reads or writes its single-instance time
 * difference in the "MSExchangeMBAgent" section, caching the read value in singleInstanceTimeDiff.
 */
#include "config/KWPI_MSExchangeMBAgent.h"

namespace {

const char kSection[] = "MSExchangeMBAgent";
const char kValue[] = "nSingleInstanceTimeDifference";
const KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType kExchangeMBAgentType =
    static_cast<KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType>(6);

}  // namespace

KWPI_MSExchangeMBAgent::KWPI_MSExchangeMBAgent()
    : KWPI_ApplicationAgentBase(kExchangeMBAgentType), singleInstanceTimeDiff(0)
{
}

KWPI_MSExchangeMBAgent::KWPI_MSExchangeMBAgent(EvDebug* debug)
    : KWPI_ApplicationAgentBase(kExchangeMBAgentType, debug), singleInstanceTimeDiff(0)
{
}

KWPI_MSExchangeMBAgent::~KWPI_MSExchangeMBAgent() {}

uint32_t KWPI_MSExchangeMBAgent::getSingleInstanceTimeDiff()
{
    if (singleInstanceTimeDiff != 0)
        return singleInstanceTimeDiff;
    unsigned long value = 0;
    // A value above 32 bits is cut to its low 32 bits here; the fallback 26 is cached like a read
    // value.
    singleInstanceTimeDiff = pInfo->getNumber(kSection, kValue, &value) ? static_cast<uint32_t>(value) : 26;
    return singleInstanceTimeDiff;
}

uint32_t KWPI_MSExchangeMBAgent::setSingleInstanceTimeDiff(unsigned long value)
{
    if (!pInfo->setNumber(kSection, kValue, value)) {
        lastErrorCode = pInfo->lastError;
        return 0;
    }
    // The full value was written, but only its low 32 bits come back: 4294967322 (2^32 + 26)
    // returns 26.
    return static_cast<uint32_t>(value);
}

/*
 * Builds the service's key once, in the constructor, and passes it with lastErrorCode to the
 * KWPI_EngineKeys helpers for every operation.
 */
#include "config/KWPI_OnDemandService.h"

#include "config/KWPI_EngineKeys.h"

KWPI_OnDemandService::KWPI_OnDemandService(const char* service, const char* instance)
    : KWPI_PlatformBase(), serviceName(service != nullptr ? service : "")
{
    // With service "svc" and a null instance, the key is "OnDemandServices\svc_".
    key = "OnDemandServices\\" + serviceName + "_" + (instance != nullptr ? instance : "");
}

KWPI_OnDemandService::~KWPI_OnDemandService() {}

int KWPI_OnDemandService::createKey()
{
    return KWPI_EngineKeys::CreateKey(pInfo, key, lastErrorCode);
}

int KWPI_OnDemandService::deleteKey()
{
    return KWPI_EngineKeys::DeleteKey(pInfo, key, lastErrorCode);
}

int KWPI_OnDemandService::setProcessInfo(unsigned long pid, unsigned long startHigh, unsigned long startLow)
{
    // The writes short-circuit in order, so a later failure leaves the earlier numbers written.
    if (KWPI_EngineKeys::SetNumber(pInfo, key, "PID", pid, lastErrorCode) != 0 ||
        KWPI_EngineKeys::SetNumber(pInfo, key, "hStartTime", startHigh, lastErrorCode) != 0 ||
        KWPI_EngineKeys::SetNumber(pInfo, key, "lStartTime", startLow, lastErrorCode) != 0)
        return -1;
    return 0;
}

int KWPI_OnDemandService::getProcessInfo(unsigned long& pid, unsigned long& startHigh, unsigned long& startLow)
{
    const char* const names[] = {"PID", "hStartTime", "lStartTime"};
    unsigned long* const outs[] = {&pid, &startHigh, &startLow};
    // The outputs are filled one at a time: on a failure, the earlier ones are already set and the
    // later ones are left untouched.
    for (int i = 0; i < 3; ++i) {
        unsigned long value = 0;
        if (!pInfo->getNumber(key.c_str(), names[i], &value))
            return KWPI_EngineKeys::Fail(pInfo, lastErrorCode);
        *outs[i] = value;
    }
    return 0;
}

int KWPI_OnDemandService::setLastConnectRequestTime(long time)
{
    // A negative time is stored as its unsigned bit pattern; the getter reads it back with
    // GetSignedNumber.
    return KWPI_EngineKeys::SetNumber(pInfo, key, "LastConnectRequestTime", static_cast<unsigned long>(time),
                                      lastErrorCode);
}

long KWPI_OnDemandService::getLastConnectRequestTime()
{
    return KWPI_EngineKeys::GetSignedNumber(pInfo, key, "LastConnectRequestTime", lastErrorCode);
}

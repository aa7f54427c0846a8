#pragma once
// The registry key of an on-demand service, OnDemandServices\<service>_<instance> of the focused
// instance: the service process's identity and the time of its last connect request.
// Operations give 0 on success and -1 on failure with the accessor's code in the role's last
// error code, unless noted. Nothing throws.
#include <string>

#include "config/KWPI_PlatformBase.h"

class KWPI_OnDemandService : public KWPI_PlatformBase {
public:
    // NULL names count as empty.
    KWPI_OnDemandService(const char* service, const char* instance);
    ~KWPI_OnDemandService();

    // On the service key (keys appear with their first value).
    int createKey();
    int deleteKey();
    // Numbers "PID", "hStartTime", "lStartTime", in that order, stopping at the first failure.
    int setProcessInfo(unsigned long pid, unsigned long startHigh, unsigned long startLow);
    int getProcessInfo(unsigned long& pid, unsigned long& startHigh, unsigned long& startLow);
    // "LastConnectRequestTime"; the getter gives the stored number or -1.
    int setLastConnectRequestTime(long time);
    long getLastConnectRequestTime();

    std::string serviceName;
    std::string key;
};

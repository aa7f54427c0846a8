#pragma once
// The registry keys of the GRELK database engines, Machines\<client>\GRELKDBEngines\<engine>, and
// of the GRELK database client's debug switches, Machines\<client>\GRELKDBDebugKeys, of the
// focused instance. Names are kept as given. Operations give 0 on success and -1 on failure with
// the accessor's code in the role's last error code, unless noted. Nothing throws.
#include <string>
#include <vector>

#include "config/KWPI_PlatformBase.h"

class KWPI_GRELKDBEngine : public KWPI_PlatformBase {
public:
    KWPI_GRELKDBEngine(std::string client, int engineId);
    ~KWPI_GRELKDBEngine();

    // Machines\<client>\GRELKDBEngines, then \<engine>.
    std::string getRootKey();
    std::string getEngineKey();
    // On the engine key (keys appear with their first value).
    int createKey();
    int deleteKey();

    // As the deduplication engine's (KWPI_DOLMEngine), on the engine key and the root key.
    int setGrelkdbProcessInfo(unsigned long pid, unsigned long startHigh, unsigned long startLow);
    int getGrelkdbProcessInfo(unsigned long& pid, unsigned long& startHigh, unsigned long& startLow);
    int getActiveEngineIds(std::vector<unsigned int>& engines);
    int setLastConnectRequestTime(long time);
    long getLastConnectRequestTime();
    int SetSessionType(int type);
    int GetSessionType(int& type);

    std::string clientName;
    int engineId;
};

class KWPI_GRELKDBClientKey : public KWPI_PlatformBase {
public:
    explicit KWPI_GRELKDBClientKey(std::string client);
    ~KWPI_GRELKDBClientKey();

    // Machines\<client>\GRELKDBDebugKeys.
    std::string getRootKey();
    int createKey();
    int deleteKey();
    // "EnableGrelkdbServerAPI" 1 or 0; the test gives the stored number or -1.
    int enableServerAPI();
    int disableServerAPI();
    int isServerAPIEnabled();

    std::string clientName;
};

#pragma once
// The registry key of a deduplication database engine group of the focused instance,
// Machines\<client>\DOLMEngines\<engine>\<group>: the engine process's identity, the time of the last
// connect request, the session type and the progress of database upgrade steps; and the engines
// and groups listed below the root key.
//
// The client name takes the spelling of the instance's own client list when an entry matches it
// ignoring case. Operations give 0 on success and -1 on failure with the accessor's code in the
// role's last error code, unless noted. A key name with a "." or ".." component is refused by the
// accessor. Nothing throws.
#include <string>
#include <vector>

#include "config/KWPI_PlatformBase.h"

class KWPI_DOLMEngine : public KWPI_PlatformBase {
public:
    KWPI_DOLMEngine(std::string client, int engineId, int groupId);
    ~KWPI_DOLMEngine();

    // Machines\<client>\DOLMEngines, then \<engine>, then \<group>.
    std::string getRootKey();
    std::string getEngineKey();
    std::string getGroupKey();
    // On the group key (keys appear with their first value).
    int createKey();
    int deleteKey();

    // "nPid", "nStartTimeHigh", "nStartTimeLow" as "%lu" texts, in that order, stopping at the
    // first failure (what was done before it stays).
    int setDolmProcessInfo(unsigned long pid, unsigned long startHigh, unsigned long startLow);
    int getDolmProcessInfo(unsigned long& pid, unsigned long& startHigh, unsigned long& startLow);
    // The group subkeys of the engine key, or the engine subkeys of the root key, as numbers.
    int getActiveGroups(std::vector<int>& groups);
    int getActiveEngineIds(std::vector<unsigned int>& engines);
    // "tLastConnectRequestTime"; the getter gives the stored number or -1.
    int setLastConnectRequestTime(long time);
    long getLastConnectRequestTime();
    // "SessionType"; the getter puts -1 into type on failure.
    int SetSessionType(int type);
    int GetSessionType(int& type);
    // The number step (followed by "_<index>" for an index of 0 or more) of the group key. The
    // getter sets value to 0 first; a value missing from an existing key gives 0 too.
    int setDDBUpgradeStep(std::string step, unsigned long value, int index);
    int getDDBUpgradeStep(std::string step, unsigned long& value, int index);

    std::string clientName;
    int engineId;
    int groupId;
};

/*
 * Builds the key names of one engine group from the client name, the engine id and the group id,
 * and hands each operation to the engine-key helpers with the role's accessor and last error code.
 * Each key getter rebuilds its string on every call, so a change to the public clientName,
 * engineId or groupId takes effect on the next operation. Only the upgrade-step getter reads the
 * accessor directly, so that it can treat a missing value as 0.
 */
#include "config/KWPI_DOLMEngine.h"

#include <strings.h>

#include <list>

#include "config/KWPI_EngineKeys.h"

namespace {

// Example: step "Convert" with index 2 gives "Convert_2"; any negative index leaves "Convert".
std::string StepName(const std::string& step, int index)
{
    return index >= 0 ? step + "_" + std::to_string(index) : step;
}

}  // namespace

KWPI_DOLMEngine::KWPI_DOLMEngine(std::string client, int engineId, int groupId)
    : KWPI_PlatformBase(KWPI_PLATFORM_STOWHAND), clientName(client), engineId(engineId), groupId(groupId)
{
    // Keys use the spelling of the instance's own client list.
    KWPlatformInfo instance;
    // A separate accessor on the default focus supplies the client list. If that read fails or
    // finds no match, the client keeps the given spelling.
    instance.setToDefaultFocus();
    std::list<std::string> clients;
    if (!instance.getClientList(clients))
        return;
    for (const std::string& listed : clients) {
        // The first match ignoring case wins: with "HOST1" in the list, "host1" becomes "HOST1".
        if (strcasecmp(listed.c_str(), clientName.c_str()) == 0) {
            clientName = listed;
            return;
        }
    }
}

KWPI_DOLMEngine::~KWPI_DOLMEngine() {}

std::string KWPI_DOLMEngine::getRootKey()
{
    return "Machines\\" + clientName + "\\DOLMEngines";
}

std::string KWPI_DOLMEngine::getEngineKey()
{
    return getRootKey() + "\\" + std::to_string(engineId);
}

std::string KWPI_DOLMEngine::getGroupKey()
{
    // Example: client "HOST1", engine 3 and group 7 give "Machines\HOST1\DOLMEngines\3\7".
    return getEngineKey() + "\\" + std::to_string(groupId);
}

int KWPI_DOLMEngine::createKey()
{
    return KWPI_EngineKeys::CreateKey(pInfo, getGroupKey(), lastErrorCode);
}

int KWPI_DOLMEngine::deleteKey()
{
    return KWPI_EngineKeys::DeleteKey(pInfo, getGroupKey(), lastErrorCode);
}

int KWPI_DOLMEngine::setDolmProcessInfo(unsigned long pid, unsigned long startHigh, unsigned long startLow)
{
    return KWPI_EngineKeys::SetProcessInfo(pInfo, getGroupKey(), pid, startHigh, startLow, lastErrorCode);
}

int KWPI_DOLMEngine::getDolmProcessInfo(unsigned long& pid, unsigned long& startHigh, unsigned long& startLow)
{
    return KWPI_EngineKeys::GetProcessInfo(pInfo, getGroupKey(), pid, startHigh, startLow, lastErrorCode);
}

int KWPI_DOLMEngine::getActiveGroups(std::vector<int>& groups)
{
    // A subkey name that does not start with a number comes back as 0, so the list can hold 0 more
    // than once.
    return KWPI_EngineKeys::ListNumberedSubKeys(pInfo, getEngineKey(), groups, lastErrorCode);
}

int KWPI_DOLMEngine::getActiveEngineIds(std::vector<unsigned int>& engines)
{
    return KWPI_EngineKeys::ListNumberedSubKeys(pInfo, getRootKey(), engines, lastErrorCode);
}

int KWPI_DOLMEngine::setLastConnectRequestTime(long time)
{
    // A negative time is stored as its unsigned bit pattern. The getter reads back only the low 32
    // bits as a signed value, so a time outside that range does not survive the round trip.
    return KWPI_EngineKeys::SetNumber(pInfo, getGroupKey(), "tLastConnectRequestTime",
                                      static_cast<unsigned long>(time), lastErrorCode);
}

long KWPI_DOLMEngine::getLastConnectRequestTime()
{
    return KWPI_EngineKeys::GetSignedNumber(pInfo, getGroupKey(), "tLastConnectRequestTime", lastErrorCode);
}

int KWPI_DOLMEngine::SetSessionType(int type)
{
    return KWPI_EngineKeys::SetNumber(pInfo, getGroupKey(), "SessionType", static_cast<unsigned long>(type),
                                      lastErrorCode);
}

int KWPI_DOLMEngine::GetSessionType(int& type)
{
    return KWPI_EngineKeys::GetSessionType(pInfo, getGroupKey(), type, lastErrorCode);
}

int KWPI_DOLMEngine::setDDBUpgradeStep(std::string step, unsigned long value, int index)
{
    return KWPI_EngineKeys::SetNumber(pInfo, getGroupKey(), StepName(step, index).c_str(), value, lastErrorCode);
}

int KWPI_DOLMEngine::getDDBUpgradeStep(std::string step, unsigned long& value, int index)
{
    value = 0;
    unsigned long stored = 0;
    // Read here rather than through a helper so that a missing value can be told apart from other
    // failures.
    if (pInfo->getNumber(getGroupKey().c_str(), StepName(step, index).c_str(), &stored)) {
        value = stored;
        return 0;
    }
    // Every failure is recorded, including code -3, which still returns 0 with value 0; any other
    // code returns -1.
    lastErrorCode = pInfo->lastError;
    // A step not reached yet leaves no value in the engine's existing key.
    return pInfo->lastError == -3 ? 0 : -1;
}

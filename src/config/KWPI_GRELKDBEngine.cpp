/*
 * Two accessors for registry keys under "Machines\\<client>": one per GRELKDB engine under
 * "GRELKDBEngines\\<engineId>", and one per-client "GRELKDBDebugKeys" key. Paths are rebuilt from
 * clientName and engineId on every call. Each method forwards to a KWPI_EngineKeys helper with
 * pInfo, the path and lastErrorCode, which that helper receives by reference, so a failure's code
 * lands in this object.
 */
#include "config/KWPI_GRELKDBEngine.h"

#include "config/KWPI_EngineKeys.h"

// The engine accessor passes KWPI_PLATFORM_STOWHAND to its base, unlike the client-key accessor
// below, which uses the base's default.
KWPI_GRELKDBEngine::KWPI_GRELKDBEngine(std::string client, int engineId)
    : KWPI_PlatformBase(KWPI_PLATFORM_STOWHAND), clientName(client), engineId(engineId)
{
}

KWPI_GRELKDBEngine::~KWPI_GRELKDBEngine() {}

std::string KWPI_GRELKDBEngine::getRootKey()
{
    return "Machines\\" + clientName + "\\GRELKDBEngines";
}

// For client "hostA" and engine 3 this yields "Machines\\hostA\\GRELKDBEngines\\3".
std::string KWPI_GRELKDBEngine::getEngineKey()
{
    return getRootKey() + "\\" + std::to_string(engineId);
}

int KWPI_GRELKDBEngine::createKey()
{
    return KWPI_EngineKeys::CreateKey(pInfo, getEngineKey(), lastErrorCode);
}

int KWPI_GRELKDBEngine::deleteKey()
{
    return KWPI_EngineKeys::DeleteKey(pInfo, getEngineKey(), lastErrorCode);
}

int KWPI_GRELKDBEngine::setGrelkdbProcessInfo(unsigned long pid, unsigned long startHigh, unsigned long startLow)
{
    return KWPI_EngineKeys::SetProcessInfo(pInfo, getEngineKey(), pid, startHigh, startLow, lastErrorCode);
}

int KWPI_GRELKDBEngine::getGrelkdbProcessInfo(unsigned long& pid, unsigned long& startHigh, unsigned long& startLow)
{
    return KWPI_EngineKeys::GetProcessInfo(pInfo, getEngineKey(), pid, startHigh, startLow, lastErrorCode);
}

// Reads below the root key, not the engine key, so it sees every engine of the client, whatever
// engineId this object holds.
int KWPI_GRELKDBEngine::getActiveEngineIds(std::vector<unsigned int>& engines)
{
    return KWPI_EngineKeys::ListNumberedSubKeys(pInfo, getRootKey(), engines, lastErrorCode);
}

// The long is converted to unsigned long for storage and read back by getLastConnectRequestTime
// through GetSignedNumber.
int KWPI_GRELKDBEngine::setLastConnectRequestTime(long time)
{
    return KWPI_EngineKeys::SetNumber(pInfo, getEngineKey(), "tLastConnectRequestTime",
                                      static_cast<unsigned long>(time), lastErrorCode);
}

long KWPI_GRELKDBEngine::getLastConnectRequestTime()
{
    return KWPI_EngineKeys::GetSignedNumber(pInfo, getEngineKey(), "tLastConnectRequestTime", lastErrorCode);
}

int KWPI_GRELKDBEngine::SetSessionType(int type)
{
    return KWPI_EngineKeys::SetNumber(pInfo, getEngineKey(), "SessionType", static_cast<unsigned long>(type),
                                      lastErrorCode);
}

// Reads through a dedicated helper, while SetSessionType stores through the generic SetNumber.
int KWPI_GRELKDBEngine::GetSessionType(int& type)
{
    return KWPI_EngineKeys::GetSessionType(pInfo, getEngineKey(), type, lastErrorCode);
}

KWPI_GRELKDBClientKey::KWPI_GRELKDBClientKey(std::string client) : KWPI_PlatformBase(), clientName(client) {}

KWPI_GRELKDBClientKey::~KWPI_GRELKDBClientKey() {}

std::string KWPI_GRELKDBClientKey::getRootKey()
{
    return "Machines\\" + clientName + "\\GRELKDBDebugKeys";
}

int KWPI_GRELKDBClientKey::createKey()
{
    return KWPI_EngineKeys::CreateKey(pInfo, getRootKey(), lastErrorCode);
}

int KWPI_GRELKDBClientKey::deleteKey()
{
    return KWPI_EngineKeys::DeleteKey(pInfo, getRootKey(), lastErrorCode);
}

// Both switches write the same value name, 1 to enable and 0 to disable, and isServerAPIEnabled
// reads that name back.
int KWPI_GRELKDBClientKey::enableServerAPI()
{
    return KWPI_EngineKeys::SetNumber(pInfo, getRootKey(), "EnableGrelkdbServerAPI", 1, lastErrorCode);
}

int KWPI_GRELKDBClientKey::disableServerAPI()
{
    return KWPI_EngineKeys::SetNumber(pInfo, getRootKey(), "EnableGrelkdbServerAPI", 0, lastErrorCode);
}

// Returns the helper's signed value narrowed to int, unchanged.
int KWPI_GRELKDBClientKey::isServerAPIEnabled()
{
    return static_cast<int>(
        KWPI_EngineKeys::GetSignedNumber(pInfo, getRootKey(), "EnableGrelkdbServerAPI", lastErrorCode));
}

#include "config/KWPI_EventManager.h"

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
    if (!logFilesDirectory.empty())
        return logFilesDirectory.c_str();
    if (!pInfo->getString("EventManager", "dEVLOGDIR", &logFilesDirectory)) {
        takeAccessorError(true);
        return nullptr;
    }
    return logFilesDirectory.c_str();
}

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
    if (withText)
        lastErrorText = pInfo->lastErrorText;
}

#include "config/KWPI_NexClient.h"

KWPI_NexClient::KWPI_NexClient() : KWPI_PlatformBase(KWPI_PLATFORM_GLEANER)
{
    lastErrorCode = 0;
}

KWPI_NexClient::KWPI_NexClient(EvDebug* debug) : KWPI_PlatformBase(KWPI_PLATFORM_GLEANER, debug)
{
    lastErrorCode = 0;
}

KWPI_NexClient::~KWPI_NexClient() {}

const char* KWPI_NexClient::getJobResultsDirectory(const char* client)
{
    if (invalidKWPlatform())
        return nullptr;
    if (client == nullptr) {
        lastErrorCode = -1;
        return nullptr;
    }
    std::string section = std::string("Machines\\") + client;
    if (!pInfo->getDirectory(section.c_str(), "dJOBRESULTSDIR", &jobResultsDirectory)) {
        lastErrorCode = pInfo->lastError;
        lastErrorText = pInfo->lastErrorText;
        return nullptr;
    }
    return jobResultsDirectory.c_str();
}

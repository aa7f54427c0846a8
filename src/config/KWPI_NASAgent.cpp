/*
 * Creates and deletes NAS client keys through the base's accessor pInfo. Both failure paths set
 * lastErrorText and copy it into nasErrorText; only accessor failures also take the accessor's
 * code.
 */
#include "config/KWPI_NASAgent.h"

namespace {

// The agent type enum is built from the number 13.
const KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType kNASAgentType =
    static_cast<KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType>(13);

bool Empty(const char* text)
{
    return text == nullptr || *text == '\0';
}

std::string ClientKey(const char* clientName)
{
    // The caller must pass a non-null name, which Empty checks first: "filer1" gives "~NAS/Client
    // List/NAS_filer1".
    return std::string("~NAS/Client List/NAS_") + clientName;
}

}  // namespace

KWPI_NASAgent::KWPI_NASAgent() : KWPI_ApplicationAgentBase(kNASAgentType) {}

KWPI_NASAgent::KWPI_NASAgent(EvDebug* debug) : KWPI_ApplicationAgentBase(kNASAgentType, debug) {}

KWPI_NASAgent::~KWPI_NASAgent() {}

bool KWPI_NASAgent::invalidArgument(const char* text)
{
    // lastErrorCode is left as it was for invalid arguments.
    lastErrorText = text;
    nasErrorText = lastErrorText;
    return false;
}

bool KWPI_NASAgent::accessorFailure()
{
    lastErrorCode = pInfo->lastError;
    lastErrorText = pInfo->lastErrorText;
    nasErrorText = lastErrorText;
    return false;
}

bool KWPI_NASAgent::configNASClient(const char* clientName, const char* hostName)
{
    if (Empty(clientName) || Empty(hostName))
        return invalidArgument("One or more of the input arguments is INVALID.");
    const std::string key = ClientKey(clientName);
    // The steps short-circuit in order, so when a string write fails, the created key stays with
    // whatever was written before it.
    if (!pInfo->createRegKey(key.c_str()) || !pInfo->setRegString(key.c_str(), "sCLIENTNAME", clientName) ||
        !pInfo->setRegString(key.c_str(), "sHOSTNAME", hostName))
        return accessorFailure();
    return true;
}

bool KWPI_NASAgent::deConfigNASClient(const char* clientName)
{
    if (Empty(clientName))
        return invalidArgument("Invalid client name passed as input.");
    if (!pInfo->delRegKey(ClientKey(clientName).c_str()))
        return accessorFailure();
    return true;
}

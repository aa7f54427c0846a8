/*
 * Accessor of the client role. The configuration directory comes from the base class. The SQL name
 * check is read once into a fixed buffer and kept after its first successful read. The job results
 * directory is read again on every call, either into a member string or copied into the caller's
 * buffers. Only the job results getters check the role through invalidKWPlatform.
 */
#include "config/KWPI_NexClient.h"

#include <cstring>

#include "config/KwConfigText.h"

namespace {

const char kGleaner[] = "Gleaner";

std::string ClientSection(const char* client)
{
    return std::string("Machines\\") + client;
}

}  // namespace

KWPI_NexClient::KWPI_NexClient() : KWPI_PlatformBase(KWPI_PLATFORM_GLEANER)
{
    lastErrorCode = 0;
    // An empty buffer means that the name check has not been read yet.
    sqlGlrNameCheck[0] = '\0';
}

KWPI_NexClient::KWPI_NexClient(EvDebug* debug) : KWPI_PlatformBase(KWPI_PLATFORM_GLEANER, debug)
{
    lastErrorCode = 0;
    sqlGlrNameCheck[0] = '\0';
}

KWPI_NexClient::~KWPI_NexClient() {}

const char* KWPI_NexClient::getConfigDirectory()
{
    return getConfigDirectoryBase();
}

const char* KWPI_NexClient::getSQLGlrNameCheck()
{
    // A stored empty string is never kept, so in that case the value is read again on every call.
    if (sqlGlrNameCheck[0] != '\0')
        return sqlGlrNameCheck;
    if (!pInfo->getString(kGleaner, "sSQLGLRNAMECHECK", sqlGlrNameCheck, static_cast<int>(sizeof sqlGlrNameCheck))) {
        // The buffer is reset on failure so that a partial read is not taken as the kept value.
        sqlGlrNameCheck[0] = '\0';
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    return sqlGlrNameCheck;
}

const char* KWPI_NexClient::getJobResultsDirectory(const char* client)
{
    if (invalidKWPlatform())
        return nullptr;
    if (client == nullptr) {
        // A null client sets -1 and leaves lastErrorText unchanged.
        lastErrorCode = -1;
        return nullptr;
    }
    // The read goes into the member string, so it replaces what an earlier returned pointer
    // pointed at.
    if (!pInfo->getDirectory(ClientSection(client).c_str(), "dJOBRESULTSDIR", &jobResultsDirectory)) {
        lastErrorCode = pInfo->lastError;
        lastErrorText = pInfo->lastErrorText;
        return nullptr;
    }
    return jobResultsDirectory.c_str();
}

void KWPI_NexClient::getJobResultsDirectory(const char* client, char* buf, unsigned size)
{
    KwCopyOut(getJobResultsDirectory(client), buf, size);
}

bool KWPI_NexClient::getJobResultsDirectory(const char* client, char* directory, char* user, char* password,
                                            unsigned long size)
{
    if (invalidKWPlatform())
        return false;
    if (client == nullptr || directory == nullptr || user == nullptr || password == nullptr) {
        lastErrorCode = -1;
        return false;
    }
    const std::string section = ClientSection(client);
    std::string dir;
    if (!pInfo->getDirectory(section.c_str(), "dJOBRESULTSDIR", &dir)) {
        lastErrorCode = pInfo->lastError;
        lastErrorText = pInfo->lastErrorText;
        return false;
    }
    std::string userName;
    // A missing user name is not a failure; it becomes empty.
    if (!pInfo->getString(section.c_str(), "dJOBRESULTSDIR_Username", &userName))
        userName.clear();
    std::string protectedPassword;
    if (!pInfo->getPasswordAsV3(section.c_str(), "dJOBRESULTSDIR_Password", protectedPassword))
        protectedPassword.clear();
    // Each string needs its length below size to fit with its NUL: with size 10, a 10-character
    // directory fails. The check runs before any copy, so nothing is copied in part.
    if (dir.size() >= size || userName.size() >= size || protectedPassword.size() >= size) {
        lastErrorCode = -1;
        lastErrorText = "Jobresults directory, username or password does not fit into the amount of memory allocated";
        return false;
    }
    // size() + 1 copies the terminating NUL as well.
    memcpy(directory, dir.c_str(), dir.size() + 1);
    memcpy(user, userName.c_str(), userName.size() + 1);
    memcpy(password, protectedPassword.c_str(), protectedPassword.size() + 1);
    return true;
}

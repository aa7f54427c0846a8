/*
 * Reads the storage host role's settings in section "Stowhand" and a client's entries under
 * Machines\<client>, all through the base class's accessor pInfo. Number getters go through
 * readNumber. The helpers number, exists and cachedNumber decide what an absent value, an invalid
 * role or a cached value answers. Client strings go through writeClientString and
 * readClientString. Caches live in the object, so separate objects answer independently. Failures
 * copy the accessor's code, and in some paths its text, into lastErrorCode and lastErrorText.
 */
#include "config/KWPI_Stowhand.h"

#include "config/KwConfigText.h"

namespace {

const char kStowhand[] = "Stowhand";
// All bits set: returned as uint32_t, it is the -1 that the header names for absent or invalid
// answers.
const uint32_t kAllBits = 0xFFFFFFFFu;
// The chunk-close time-out when none is stored, in seconds.
const uint32_t kDefaultCloseChunkTimeout = 120;

// Builds the client key with a backslash separator, e.g. client "host1" gives Machines\host1.
std::string ClientSection(const char* client)
{
    return std::string("Machines\\") + client;
}

}  // namespace

KWPI_Stowhand::KWPI_Stowhand()
    : KWPI_PlatformBase(KWPI_PLATFORM_STOWHAND), resyncTime(0), closeChunkTimeout(0), doNotCheckEndOfTape(0),
      calculatedSpace(0), fileMarkCaching(0), maxMountRetry(0), maxRetrySleepTime(0), closeChunkTimeoutLoaded(false),
      calculatedSpaceLoaded(false), fileMarkCachingLoaded(false), maxRetrySleepTimeLoaded(false)
{
}

KWPI_Stowhand::KWPI_Stowhand(EvDebug* debug)
    : KWPI_PlatformBase(KWPI_PLATFORM_STOWHAND, debug), resyncTime(0), closeChunkTimeout(0), doNotCheckEndOfTape(0),
      calculatedSpace(0), fileMarkCaching(0), maxMountRetry(0), maxRetrySleepTime(0), closeChunkTimeoutLoaded(false),
      calculatedSpaceLoaded(false), fileMarkCachingLoaded(false), maxRetrySleepTimeLoaded(false)
{
}

KWPI_Stowhand::~KWPI_Stowhand() {}

// Used where the caller may want the message as well as the code; readNumber and the client-string
// helpers copy only the code.
void KWPI_Stowhand::takeAccessorError()
{
    lastErrorCode = pInfo->lastError;
    lastErrorText = pInfo->lastErrorText;
}

const char* KWPI_Stowhand::getConfigDirectory()
{
    return getConfigDirectoryBase();
}

// The returned pointer is directory's c_str, valid only until the caller's string changes.
const char* KWPI_Stowhand::getIndexCacheDirectory(const char* client, const char* valueName, std::string& directory)
{
    if (invalidKWPlatform())
        return nullptr;
    if (client == nullptr || valueName == nullptr) {
        lastErrorCode = -1;
        return nullptr;
    }
    if (!pInfo->getDirectory(ClientSection(client).c_str(), valueName, &directory)) {
        takeAccessorError();
        return nullptr;
    }
    return directory.c_str();
}

// Fills the member indexCacheDirectory, so a pointer kept from an earlier call now sees the new
// text.
const char* KWPI_Stowhand::getIndexCacheDirectory(const char* client)
{
    return getIndexCacheDirectory(client, "dFSINDEXCACHE", indexCacheDirectory);
}

bool KWPI_Stowhand::getIndexCacheDirectory(const char* client, char* buf, unsigned size)
{
    // Success only when KwCopyOut returns 1; a null from the lookup is passed to it as well.
    return KwCopyOut(getIndexCacheDirectory(client), buf, size) == 1;
}

bool KWPI_Stowhand::getIndexLogsCacheDirectory(const char* client, std::string& directory)
{
    // Tries the logs value first and falls back to the index cache value. When the fallback
    // succeeds, lastErrorCode still holds the code of the first failed read.
    if (getIndexCacheDirectory(client, "INDEXLOGSCACHE", directory) != nullptr)
        return true;
    return getIndexCacheDirectory(client, "dFSINDEXCACHE", directory) != nullptr;
}

int KWPI_Stowhand::writeClientString(const char* client, const char* name, const char* text)
{
    if (client == nullptr || name == nullptr || text == nullptr)
        return -1;
    // On failure the accessor's code is both stored and returned, so the caller gets it without
    // reading lastErrorCode.
    if (!pInfo->setString(ClientSection(client).c_str(), name, text, 0)) {
        lastErrorCode = pInfo->lastError;
        return pInfo->lastError;
    }
    return 0;
}

int KWPI_Stowhand::readClientString(const char* client, const char* name, char* buf, int size)
{
    if (client == nullptr || buf == nullptr)
        return -1;
    // Emptied first so that a failed read leaves "" for the caller; a size of 0 or less leaves the
    // buffer untouched.
    if (size > 0)
        buf[0] = '\0';
    if (!pInfo->getString(ClientSection(client).c_str(), name, buf, size)) {
        lastErrorCode = pInfo->lastError;
        return pInfo->lastError;
    }
    return 0;
}

int KWPI_Stowhand::setIndexCacheDirectory(const char* client, const char* valueName, const char* directory)
{
    return writeClientString(client, valueName, directory);
}

int KWPI_Stowhand::setIndexLogsCacheDirectory(const char* client, const std::string& directory)
{
    return writeClientString(client, "INDEXLOGSCACHE", directory.c_str());
}

int KWPI_Stowhand::setIndexingUserName(const char* client, char* name)
{
    return writeClientString(client, "sINDEXINGUSER", name);
}

int KWPI_Stowhand::setIndexingUserPwd(const char* client, char* password)
{
    return writeClientString(client, "sINDEXINGPASSWORD", password);
}

int KWPI_Stowhand::getIndexingUserName(const char* client, char* buf, int size)
{
    return readClientString(client, "sINDEXINGUSER", buf, size);
}

int KWPI_Stowhand::getIndexingUserPwd(const char* client, char* buf, int size)
{
    return readClientString(client, "sINDEXINGPASSWORD", buf, size);
}

bool KWPI_Stowhand::setStowhandRoles(int mask)
{
    // The int is stored by its bit pattern: -1 becomes 4294967295, and getStowhandRoles turns that
    // back into -1.
    if (!pInfo->setNumber(kStowhand, "nRolesBitMask", static_cast<unsigned long>(static_cast<uint32_t>(mask)))) {
        takeAccessorError();
        return false;
    }
    return true;
}

bool KWPI_Stowhand::getStowhandRoles(int& mask)
{
    unsigned long value = 0;
    if (!pInfo->getNumber(kStowhand, "nRolesBitMask", &value)) {
        takeAccessorError();
        return false;
    }
    mask = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

bool KWPI_Stowhand::areRolesEnabledOnSH(int roles, bool& enabled)
{
    int mask = 0;
    if (!getStowhandRoles(mask))
        return false;
    // Any shared bit counts: mask 0b0101 with roles 0b0110 shares 0b0100, so enabled is true.
    // Roles 0 always gives false.
    enabled = (mask & roles) != 0;
    return true;
}

bool KWPI_Stowhand::readNumber(const char* name, uint32_t* out)
{
    unsigned long value = 0;
    if (!pInfo->getNumber(kStowhand, name, &value)) {
        lastErrorCode = pInfo->lastError;
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

uint32_t KWPI_Stowhand::number(const char* name, uint32_t absent, uint32_t invalid)
{
    if (invalidKWPlatform())
        return invalid;
    uint32_t value = 0;
    // The role check comes first, so an invalid role answers invalid without reading; a failed
    // read answers absent.
    return readNumber(name, &value) ? value : absent;
}

bool KWPI_Stowhand::exists(const char* name)
{
    if (invalidKWPlatform())
        return false;
    uint32_t value = 0;
    // Only whether the read succeeds matters, so a stored 0 still answers true.
    return readNumber(name, &value);
}

uint32_t KWPI_Stowhand::cachedNumber(const char* name, bool refresh, uint32_t& cache, bool& loaded, uint32_t absent,
                                     uint32_t kept)
{
    if (invalidKWPlatform())
        return 0;
    // The first call reads even without refresh: an unread cache is no answer.
    if (loaded && !refresh)
        return cache;
    // loaded is set even when the read fails, so later calls without refresh return kept instead
    // of trying again.
    loaded = true;
    if (readNumber(name, &cache))
        return cache;
    // kept is what later cached calls answer, absent is what this call answers;
    // getDMMaxRetrySleepTime answers -1 now and 0 afterwards.
    cache = kept;
    return absent;
}

uint32_t KWPI_Stowhand::getICLCheckIntervalInMinutes()
{
    return number("ICLCheckIntervalMinutes", kAllBits, kAllBits);
}

uint32_t KWPI_Stowhand::IsICLCheckingDisabled()
{
    if (invalidKWPlatform())
        return kAllBits;
    uint32_t value = 0;
    if (!readNumber("DoNotCheckICLValidility", &value))
        return kAllBits;
    // Any non-zero value becomes 1, e.g. 7 gives 1.
    return value != 0 ? 1 : 0;
}

uint32_t KWPI_Stowhand::getKWSHResyncTime(bool refresh)
{
    if (invalidKWPlatform())
        return 0;
    // Zero is the unread mark, so a stored 0 is read on every call even without refresh.
    if (resyncTime != 0 && !refresh)
        return resyncTime;
    if (!readNumber("nKWSHResyncTime", &resyncTime))
        resyncTime = 0;
    return resyncTime;
}

uint32_t KWPI_Stowhand::getCloseChunkTimeout(bool refresh)
{
    return cachedNumber("nCloseChunkTimeoutSeconds", refresh, closeChunkTimeout, closeChunkTimeoutLoaded,
                        kDefaultCloseChunkTimeout, kDefaultCloseChunkTimeout);
}

uint32_t KWPI_Stowhand::getDoNotCheckForEndofTapeAfterSeek(bool refresh)
{
    // The member is cleared on every call; without refresh the answer is 0 and nothing is read.
    doNotCheckEndOfTape = 0;
    if (invalidKWPlatform() || !refresh)
        return 0;
    if (!readNumber("DoNotCheckForEndOfTapeAfterSeek", &doNotCheckEndOfTape))
        doNotCheckEndOfTape = 0;
    return doNotCheckEndOfTape;
}

uint32_t KWPI_Stowhand::getOrvantaCalculatedSpace(bool refresh)
{
    return cachedNumber("OrvantaCalculatedSpace", refresh, calculatedSpace, calculatedSpaceLoaded, 0, 0);
}

uint32_t KWPI_Stowhand::getDMMaxMountRetry(bool refresh)
{
    // Without refresh the answer is 0. With refresh, a missing value answers all bits set while
    // the member stays 0.
    maxMountRetry = 0;
    if (invalidKWPlatform() || !refresh)
        return 0;
    if (!readNumber("DataMoverMaxMountRetryValue", &maxMountRetry)) {
        maxMountRetry = 0;
        return kAllBits;
    }
    return maxMountRetry;
}

uint32_t KWPI_Stowhand::getDMMaxRetrySleepTime(bool refresh)
{
    return cachedNumber("DataMoverMaxMountRetrySleepTime", refresh, maxRetrySleepTime, maxRetrySleepTimeLoaded,
                        kAllBits, 0);
}

uint32_t KWPI_Stowhand::getDMMaxReadRetry()
{
    return number("DataMoverMaxReadRetryValue", 0, 0);
}

bool KWPI_Stowhand::getDMCloseChunkImmediately()
{
    return exists("DataMoverCloseChunkImmediately");
}

bool KWPI_Stowhand::getDMDoNotWriteToMedia()
{
    return exists("DataMoverDoNotWriteToMedia");
}

uint32_t KWPI_Stowhand::getDMWaitTimeBeforeChunkClose()
{
    return number("DataMoverWaitTimeBeforeChunkCloseInSec", 0, 0);
}

uint32_t KWPI_Stowhand::IsFileMarkCachingDisabled(bool refresh)
{
    return cachedNumber("OrvantaFileMarkCaching", refresh, fileMarkCaching, fileMarkCachingLoaded, 0, 0);
}

// The refresh flag is ignored; every call reads the store.
uint32_t KWPI_Stowhand::getJobMgrUpdataTimeInterval(bool)
{
    return number("UpdateJobManagerIntervalInSeconds", 0, 0);
}

bool KWPI_Stowhand::getDoNotFailCleaningReq()
{
    return exists("DoNotFailCleaningReq");
}

bool KWPI_Stowhand::getSyncWriteFileMark()
{
    return exists("SyncWriteFileMark");
}

uint32_t KWPI_Stowhand::getStandaloneMountThreshold()
{
    return number("StandAloneMountThreshold", kAllBits, kAllBits);
}

uint32_t KWPI_Stowhand::getSCSIUpdateIntervalSeconds()
{
    return number("ScsiUpdateIntervalSec", kAllBits, kAllBits);
}

uint32_t KWPI_Stowhand::getDataPathUpdateIntervalMinutes()
{
    return number("DataPathUpdateIntervalMinutes", kAllBits, kAllBits);
}

bool KWPI_Stowhand::getDisableTapeAlert()
{
    return exists("DisableTapeAlert");
}

const char* KWPI_Stowhand::getPrePostDriveCommandFileName()
{
    if (invalidKWPlatform())
        return nullptr;
    // A non-empty member is the cache; an empty stored text is read again each time.
    if (!prePostDriveCommandFile.empty())
        return prePostDriveCommandFile.c_str();
    if (!pInfo->getString(kStowhand, "dRUNDRIVEPREPOSTCMD", &prePostDriveCommandFile)) {
        // Cleared so that the next call reads again rather than answering from whatever the failed
        // read left.
        prePostDriveCommandFile.clear();
        takeAccessorError();
        return nullptr;
    }
    return prePostDriveCommandFile.c_str();
}

// The file-system agent accessor: construction and the plain settings.
#include "config/KWPI_FileSystemAgent.h"

#include <cstring>

#include "config/KWPI_NamedLockHold.h"
#include "config/KWPlatformInfo.h"

namespace {

const char kSection[] = "FileSystemAgent";
const char kStowhand[] = "Stowhand";
const char k9rfsLock[] = "KWPI9rfsAcessListUpdateLock";
const unsigned long kListLockWaitMs = 10000;
const unsigned long kDefaultMaxFileSizeToContentIdx = 50;
const unsigned long kJobMgrIntervalWithoutRole = 300;
const int kUddiPathRoom = 1024;

}  // namespace

KWPI_FileSystemAgent::KWPI_FileSystemAgent() : KWPI_ApplicationAgentBase(KWPI_AAT_FILESYSTEM) {}

KWPI_FileSystemAgent::KWPI_FileSystemAgent(EvDebug* debug) : KWPI_ApplicationAgentBase(KWPI_AAT_FILESYSTEM, debug)
{
}

KWPI_FileSystemAgent::~KWPI_FileSystemAgent() {}

void KWPI_FileSystemAgent::recordAccessorError()
{
    // A few accessor failures (a password that cannot be converted) leave its code at 0; the
    // role's last error must still say that something failed.
    lastErrorCode = pInfo->lastError != 0 ? pInfo->lastError : -1;
}

namespace {

// Shared by the plain switches below: a value that cannot be read gives absent, so a missing
// nSkipDirErrors gives 0 and a missing sMaxFileSizeToContentIdx gives 50; the accessor's error is
// not copied into lastErrorCode.
unsigned long NumberOr(KWPlatformInfo* info, const char* name, unsigned long absent)
{
    unsigned long value = 0;
    return info->getNumber(kSection, name, &value) ? value : absent;
}

}  // namespace

unsigned long KWPI_FileSystemAgent::getFailForSeekFailure()
{
    return NumberOr(pInfo, "nFailForSeekFailure", 0);
}

unsigned long KWPI_FileSystemAgent::getOnDiskCaching()
{
    return NumberOr(pInfo, "nUseOnDiskCaching", 0);
}

unsigned long KWPI_FileSystemAgent::getOrvantaMergeOption()
{
    return NumberOr(pInfo, "nDisableOrvantaMerge", 0);
}

unsigned long KWPI_FileSystemAgent::getEnableOrvantaDirFiltering()
{
    return NumberOr(pInfo, "nFilterOrvantaDirectories", 0);
}

unsigned long KWPI_FileSystemAgent::getDisableOrvantaMtPathFiltering()
{
    return NumberOr(pInfo, "nDoNotFilterOrvantaMagneticMountPaths", 0);
}

unsigned long KWPI_FileSystemAgent::getSkipDirErrors()
{
    return NumberOr(pInfo, "nSkipDirErrors", 0);
}

unsigned long KWPI_FileSystemAgent::getPreserveFileTimes()
{
    return NumberOr(pInfo, "nPreserveFileTimes", 0);
}

unsigned long KWPI_FileSystemAgent::getFailForProxy()
{
    return NumberOr(pInfo, "nFailForProxy", 0);
}

unsigned long KWPI_FileSystemAgent::getMaxFileSizeToContentIdx()
{
    return NumberOr(pInfo, "sMaxFileSizeToContentIdx", kDefaultMaxFileSizeToContentIdx);
}

int KWPI_FileSystemAgent::getRemoveBeforeOpen()
{
    // The match is exact and case-sensitive: a stored "Yes" or "yes " gives 0, just as an
    // unreadable value does.
    std::string text;
    if (!pInfo->getString(kSection, "sUNLINKTOREPLACE", &text)) {
        recordAccessorError();
        return 0;
    }
    return text == "yes" ? 1 : 0;
}

unsigned long KWPI_FileSystemAgent::getJobMgrUpdataTimeInterval()
{
    // Checked before the store is touched; on this path lastErrorCode keeps whatever it held
    // before.
    if (invalidKWPlatform())
        return kJobMgrIntervalWithoutRole;
    unsigned long value = 0;
    if (!pInfo->getNumber(kSection, "UpdateJobManagerIntervalInSeconds", &value)) {
        recordAccessorError();
        // A failed read gives 0, not the 300 used without the role.
        return 0;
    }
    return value;
}

int KWPI_FileSystemAgent::getUDDIDatabasePath(char* buffer)
{
    if (buffer == nullptr)
        return -1;
    // The room goes to the accessor by address and is not looked at afterwards; only the first
    // byte of buffer decides between 0 and -1.
    int size = kUddiPathRoom;
    if (!pInfo->getString(kSection, "sUDDIDatabasePath", buffer, &size))
        return -1;
    return buffer[0] != '\0' ? 0 : -1;
}

namespace {

// 0, or the accessor's code.
int WriteNumber(KWPlatformInfo* info, const char* name, unsigned long value)
{
    // On failure the accessor's code is handed back as it is, and lastErrorCode is not set, unlike
    // in the getters that call recordAccessorError.
    return info->setNumber(kSection, name, value) ? 0 : info->lastError;
}

}  // namespace

int KWPI_FileSystemAgent::setPreserveFileTimes(unsigned long value)
{
    return WriteNumber(pInfo, "nPreserveFileTimes", value);
}

int KWPI_FileSystemAgent::setFailForProxy(unsigned long value)
{
    return WriteNumber(pInfo, "nFailForProxy", value);
}

int KWPI_FileSystemAgent::setSkipDirErrors(unsigned long value)
{
    return WriteNumber(pInfo, "nSkipDirErrors", value);
}

int KWPI_FileSystemAgent::setStorageAndAccessClientListFor9rfs(std::string& list)
{
    // The hold takes the named lock in its constructor and gives it back when the method returns,
    // after the store call; because of the ||, the value is not written at all when the lock was
    // not had.
    KWPI_NamedLockHold hold(k9rfsLock, kListLockWaitMs);
    if (!hold.held() || !pInfo->setString(kStowhand, "s9rfsStorageAccessList", list.c_str(), 0)) {
        // A lock that could not be had and a write that failed both leave -1 here, not the
        // accessor's code, so the two cannot be told apart afterwards.
        lastErrorCode = -1;
        return 0;
    }
    return 1;
}

int KWPI_FileSystemAgent::getStorageAndAccessClientListFor9rfs(std::string& list)
{
    KWPI_NamedLockHold hold(k9rfsLock, kListLockWaitMs);
    // The lock and its release work as in the setter; on failure list may already hold part of
    // what was read.
    if (!hold.held() || !pInfo->getString(kStowhand, "s9rfsStorageAccessList", &list)) {
        lastErrorCode = -1;
        return 0;
    }
    return 1;
}

bool KWPI_FileSystemAgent::SkipProcessingMagMountPath(char* path)
{
    if (path == nullptr)
        return false;
    // Each prefix is compared over its own length and case-sensitively, so "SAN|host" is skipped
    // while "san|host" and "SANhost" are not.
    for (const char* prefix : {"IP|", "SAN|", "FC|", "ISCSI|"}) {
        if (strncmp(path, prefix, strlen(prefix)) == 0)
            return true;
    }
    return false;
}

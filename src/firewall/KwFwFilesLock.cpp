/*
 * Takes and frees the firewall files lock, lists registry subkeys as one blank-separated string,
 * and finds a host name. The host name prefers the platform's client name for the physical machine
 * when a focus is set, and falls back to the local host name.
 */
#include "firewall/KwFwFilesLock.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwErrno.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"
#include "foundation/CJyString.h"
#include "net/JyIPAddr.h"

KwFileLock* kwfw_lock_fw_files()
{
    const char* dir = kwfw_get_temp_dir();
    if (!dir)
        throw KwFwError(-1, "Failed to retrieve Orvanta Config directory.");
    // If lock() throws, the unique_ptr frees the object; release() hands ownership to the caller
    // only once the lock is held.
    std::unique_ptr<KwFileLock> lock(new KwFileLock(true));
    lock->lock(std::string(dir) + "/FwLock.txt", KwFileLock::EXCLUSIVE, -1);
    return lock.release();
}

void kwfw_unlock_fw_files(KwFileLock* lock)
{
    delete lock;
}

char* kwfw_get_subkey_list(const char* key, int* count)
{
    if (count)
        *count = 0;
    if (!key)
        return nullptr;
    KWPlatformInfo info;
    std::list<std::string> names;
    // A key starting with '~' is listed through getSubKeys, and any other key through the absolute
    // registry path.
    const bool listed = key[0] == '~' ? info.getSubKeys(key, &names) : info.getRegSubKeysFromAbsPath(key, &names);
    if (!listed)
        return nullptr;
    std::string joined;
    for (const std::string& name : names) {
        if (&name != &names.front())
            joined += ' ';
        joined += name;
    }
    // The caller frees the copy with free(). When strdup fails, count stays 0. For example, names
    // {"a","b"} give "a b" and a count of 2.
    char* copy = strdup(joined.c_str());
    if (copy && count)
        *count = static_cast<int>(names.size());
    return copy;
}

std::string KwFwUtils::getPhysHostName()
{
    const char* focus = KWPI_Focus::getFocus();
    if (focus && *focus) {
        KWPlatformInfo info;
        const char* machine = info.getPhysicalMachine();
        std::string host;
        if (machine && *machine && info.getClientHostName(machine, host) && !host.empty())
            return host;
    }
    CJyString local;
    if (CJyIPAddr::GetLocalHost(local).IsError())
        return std::string();
    return local.c_str();
}

int kwfw_get_producttype()
{
    return KWPI_Focus::getProductType();
}

std::string sysError()
{
    return kwfw_strerror(kwfw_errno());
}

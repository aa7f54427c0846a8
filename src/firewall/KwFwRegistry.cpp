#include "firewall/KwFwRegistry.h"

#include <cstring>
#include <initializer_list>
#include <ctime>
#include <sys/stat.h>
#include <mutex>
#include <string>

#include "base/KwRegKey.h"
#include "base/KWPI_Focus.h"
#include "firewall/KwFwUtils.h"
#include "foundation/KwException.h"

namespace {

// Size of the directory buffers and of every registry read here.
const int kDirSize = 1024;

// The registry path of key: an instance-relative key '~'<rest> becomes "Orvanta/<focus>/<rest>".
// False when such a key has no focus to resolve against.
bool RegistryPath(const char* key, std::string* path)
{
    if (key[0] != '~') {
        *path = key;
        return true;
    }
    const char* focus = KWPI_Focus::getFocus();
    if (!focus || !*focus)
        return false;
    *path = std::string("Orvanta/") + focus;
    if (key[1])
        *path += std::string("/") + (key + 1);
    return true;
}

// One lazily read directory: filled under its lock by the first call whose read succeeds.
struct CachedDir {
    std::mutex lock;
    bool filled = false;
    char value[kDirSize] = "";
};

// Reads the first of the value names of key that is set into dir, unless dir holds a value
// already; the value, or null when none is set.
const char* ReadDir(CachedDir& dir, const char* key, std::initializer_list<const char*> names)
{
    std::lock_guard<std::mutex> guard(dir.lock);
    if (dir.filled)
        return dir.value;
    for (const char* name : names) {
        char read[kDirSize] = "";
        if (kwfw_get_reg_value(key, name, read, sizeof read) != 0 || !read[0])
            continue;
        memcpy(dir.value, read, sizeof read);
        dir.filled = true;
        return dir.value;
    }
    return nullptr;
}

CachedDir g_baseDir;
CachedDir g_configDir;
CachedDir g_tempDir;
CachedDir g_logDir;

std::mutex g_logOverrideLock;
char g_logOverride[kDirSize] = "";

} // namespace

int kwfw_get_reg_value(const char* key, const char* valueName, char* buffer, int length)
{
    std::string path;
    if (!key || !valueName || !RegistryPath(key, &path))
        return -1;
    try {
        KwRegKey regKey(true);
        regKey.open(path.c_str(), false);
        const char* value = regKey.getValue(valueName);
        if (!value)
            return -1;
        const size_t needed = strlen(value) + 1;
        if (!buffer || length < 0 || needed > static_cast<size_t>(length))
            return static_cast<int>(needed);
        memcpy(buffer, value, needed);
        return 0;
    } catch (const KwException& e) {
        kwfw_log_msg(0, 0, 1, "kwfw_get_reg_value", "Unable to open registry key \"%s\": %s", key,
                     e.message ? e.message : "");
        return -1;
    }
}

int kwfw_set_reg_value(const char* key, const char* valueName, const char* value)
{
    std::string path;
    if (!key || !valueName || !value || !RegistryPath(key, &path))
        return -1;
    try {
        KwRegKey regKey(true);
        if (key[0] == '~') {
            // Only an instance that exists gets values: the folder is looked for under the root
            // this process really uses, so a re-rooted registry behaves like the standard one.
            struct stat info;
            const std::string instance = regKey.getRegBase() + "/Orvanta/" + KWPI_Focus::getFocus();
            if (stat(instance.c_str(), &info) != 0)
                return -1;
        }
        regKey.open(path.c_str(), false);
        regKey.setValue(valueName, value);
        return 0;
    } catch (const KwException& e) {
        kwfw_log_msg(0, 0, 1, "kwfw_set_reg_value", "Unable to open registry key \"%s\": %s", key,
                     e.message ? e.message : "");
        return -1;
    }
}

const char* kwfw_get_log_dir()
{
    {
        std::lock_guard<std::mutex> guard(g_logOverrideLock);
        if (g_logOverride[0])
            return g_logOverride;
    }
    const char* dir = ReadDir(g_logDir, "~EventManager", {"dEVLOGDIR"});
    return dir ? dir : "/var/log";
}

void kwfw_set_log_dir(const char* path)
{
    if (!path || !*path)
        return;
    std::lock_guard<std::mutex> guard(g_logOverrideLock);
    strncpy(g_logOverride, path, kDirSize - 1);
    g_logOverride[kDirSize - 1] = '\0';
}

const char* kwfw_get_base_dir()
{
    return ReadDir(g_baseDir, "~Base", {"dBASEHOME"});
}

const char* kwfw_get_config_dir()
{
    return ReadDir(g_configDir, "~Base", {"sConfigDir", "dBASEHOME"});
}

const char* kwfw_get_temp_dir()
{
    return ReadDir(g_tempDir, "~Base", {"dORVANTATEMPDIR"});
}

void kwfw_reset_dirs_for_test()
{
    for (CachedDir* dir : {&g_baseDir, &g_configDir, &g_tempDir, &g_logDir}) {
        std::lock_guard<std::mutex> guard(dir->lock);
        dir->filled = false;
        dir->value[0] = '\0';
    }
    std::lock_guard<std::mutex> guard(g_logOverrideLock);
    g_logOverride[0] = '\0';
}

int64_t kwfw_uclock()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

uint64_t kwfw_clock()
{
    return static_cast<uint64_t>(kwfw_uclock()) / 1000000u;
}

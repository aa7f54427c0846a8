/*
 * Decides which file systems and folders a backup skips. GetFsType takes a path's device number
 * from stat, consults an optional per-device cache, and otherwise names the file system by its
 * statfs magic through a table. When the table has no match, the major device number, the magic's
 * decimal text or, for a zero magic, the first folder entry name it instead. The name is then
 * matched against a colon-delimited list, and skipped folders are kept in a second such string.
 * The stat and statfs calls go through a swappable table for tests, and DirectoryExt reads folders
 * through the UTF-8 name layer.
 */
#include "foundation/skipFS.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>

#include "foundation/CLogWriterInterface.h"
#include "foundation/TempFsUTF.h"

namespace {

int RealStat(const char* path, struct stat* record)
{
    return TempFsUTF::stat_utf(path, record);
}

int RealStatfs(const char* path, struct statfs* record)
{
    return TempFsUTF::statfs_utf(path, record);
}

const skipFSSystemCalls kRealCalls = {RealStat, RealStatfs};
// Each use loads the pointer afresh, so a swap by SetSystemCallsForTesting takes effect on the
// next call.
std::atomic<const skipFSSystemCalls*> g_calls{&kRealCalls};

struct MagicName {
    uint32_t magic;
    const char* name;
};

// Searched in order by NameOfMagic, so the first match wins; two magics may share a name.
const MagicName kMagicNames[] = {
    {0x187, "autofs"},         {0x1373, "devfs"},       {0x1CD1, "devpts"},      {0x517B, "smbfs"},
    {0x6969, "nfs"},           {0x9660, "iso9660"},     {0x9FA0, "proc"},        {0x9FA1, "openpromfs"},
    {0xEF53, "ext3"},          {0x01021994, "tmpfs"},   {0x15013346, "udf"},     {0x47504653, "gpfs"},
    {0x58465342, "xfs"},       {0x62656572, "sysfs"},   {0x6E737300, "nsspool"}, {0xFF534D42, "cifs"},
    {0xFE534D42, "cifs"},
};

const unsigned kFloppyMajor = 2;
// Room for an entry with any UTF-8 name the name layer can make of a system name.
const size_t kEntryBufferSize = 3349;

// ":" + item + ":" for the folder lists: a folder is stored with exactly one trailing '/'.
std::string DirItem(const std::string& folder)
{
    if (!folder.empty() && folder.back() == '/')
        return ":" + folder + ":";
    return ":" + folder + "/:";
}

}  // namespace

const char* const skipFS::kDefaultIgnoreFSTypes =
    ":nfs:nfs3:nfs4:autofs:lofs:tmpfs:proc:ctfs:udf:cifs:smbfs:debugfs:devfs::iso9660:isofs:openpromfs:devfs:"
    "procfs:nsspool:sysfs:floppy:ufs:devpts:devtmpfs:";

skipFS::skipFS() : cacheEnabled(false)
{
    // lastHit starts at end() so the first LookupCache does a real search.
    lastHit = fsTypeCache.end();
    SetIgnoreFSTypes(std::string());
}

skipFS* skipFS::getInstance()
{
    static skipFS s_oSkipFS;
    return &s_oSkipFS;
}

// Example: "nfs:cifs" becomes ":nfs:cifs:". front() and back() are safe because an empty list was
// replaced first.
void skipFS::SetIgnoreFSTypes(std::string list)
{
    if (list.empty())
        list = kDefaultIgnoreFSTypes;
    if (list.front() != ':')
        list.insert(list.begin(), ':');
    if (list.back() != ':')
        list.push_back(':');
    fsTypes = list;
}

void skipFS::SetFSCacheEnabled(bool enabled)
{
    cacheEnabled = enabled;
    FX_LOG(0, "FSType cache is %s", enabled ? "enabled" : "disabled");
}

bool skipFS::isSkipFS(const char* type)
{
    // Searching for ":type:" matches whole items only, so "nfs" does not match ":nfs3:"; a null
    // type is searched as empty.
    return fsTypes.find(":" + std::string(type != nullptr ? type : "") + ":") != std::string::npos;
}

bool skipFS::isSkipFS(const char* path, std::string& type, const struct stat* st)
{
    static std::atomic<bool> s_announced{false};
    // The exchange lets exactly one caller, on any thread, log the list.
    if (!s_announced.exchange(true))
        FX_LOG(0, "We will skip file system types [%s] from backup", fsTypes.c_str());
    bool skip = false;
    type = GetFsType(path, skip, st);
    FX_LOG(3, "Name=[%s], GetFSType=[%s], skipFS=[%d]", path, type.c_str(), skip ? 1 : 0);
    return skip;
}

unsigned skipFS::kw_fs_major(const struct stat* st)
{
    const uint64_t device = static_cast<uint64_t>(st->st_dev);
    // Example: a device number of 0x801 gives (0x801 >> 8) & 0xFFF = 8, with no high bits set.
    return static_cast<unsigned>(((device >> 8) & 0xFFF) | ((device >> 32) & 0xFFFFF000));
}

void skipFS::SetSystemCallsForTesting(const skipFSSystemCalls* calls)
{
    g_calls = calls != nullptr ? calls : &kRealCalls;
}

std::string skipFS::NameOfMagic(uint32_t magic)
{
    for (const MagicName& known : kMagicNames) {
        if (known.magic == magic)
            return known.name;
    }
    return std::string();
}

std::string skipFS::NameOfUnknownMagic(const char* path, uint32_t magic, bool lookIntoZero)
{
    struct stat record;
    if (g_calls.load()->stat(path, &record) != 0) {
        FX_LOG(-1, "stat '%s' failed, errno=%d", path, errno);
        return "Error";
    }
    if (kw_fs_major(&record) == kFloppyMajor)
        return "floppy";
    // The signed cast prints a magic with its top bit set as a negative number.
    if (magic != 0 || !lookIntoZero)
        return std::to_string(static_cast<int32_t>(magic));

    // Some file systems report no magic at all; the file system of the first thing inside the
    // folder names them instead.
    DirectoryExt folder;
    if (folder.openDirectory(path) != 0)
        return "0";
    for (const char* child = folder.read(); child != nullptr; child = folder.read()) {
        if (strcmp(child, ".") == 0 || strcmp(child, "..") == 0)
            continue;
        const std::string childPath = std::string(path) + "/" + child;
        // Only the first entry other than . and .. is examined, and lookIntoZero is false, so this
        // recursion never goes deeper than one folder.
        return NameByStatfs(childPath.c_str(), false);
    }
    return "0";
}

std::string skipFS::NameByStatfs(const char* path, bool lookIntoZero)
{
    struct statfs record;
    if (g_calls.load()->statfs(path, &record) != 0) {
        FX_LOG(-1, "statfs '%s' failed, errno=%d", path, errno);
        return "Error";
    }
    const uint32_t magic = static_cast<uint32_t>(record.f_type);
    const std::string name = NameOfMagic(magic);
    return !name.empty() ? name : NameOfUnknownMagic(path, magic, lookIntoZero);
}

bool skipFS::LookupCache(uint64_t device, std::string& name)
{
    auto_lock guard(&cacheLock);
    if (!fsTypeCache.empty()) {
        // lastHit spares a map search when the same device repeats; std::map insertions keep
        // iterators valid, so it survives StoreCache.
        if (lastHit == fsTypeCache.end() || lastHit->first != device)
            lastHit = fsTypeCache.find(device);
        if (lastHit != fsTypeCache.end()) {
            name = lastHit->second;
            return true;
        }
    }
    // A miss resets lastHit so a stale hit never carries over.
    lastHit = fsTypeCache.end();
    return false;
}

void skipFS::StoreCache(uint64_t device, const std::string& name, const char* path)
{
    FX_LOG(1, "add fstype '%s' for '%s' to cache (dev_key:%llX)", name.c_str(), path,
           static_cast<unsigned long long>(device));
    auto_lock guard(&cacheLock);
    // A device already stored is overwritten with the new name.
    fsTypeCache[device] = name;
}

std::string skipFS::GetFsType(const char* path, bool& skip, const struct stat* st)
{
    std::string name;
    struct stat own;
    // A caller's stat is trusted for the device number; only without one is stat called here. A
    // stat failure skips the cache, so "Error" from stat is never stored.
    if (st == nullptr && g_calls.load()->stat(path, &own) != 0) {
        FX_LOG(-1, "stat64 '%s' failed, errno=%d", path, errno);
        name = "Error";
    } else {
        const uint64_t device = static_cast<uint64_t>((st != nullptr ? st : &own)->st_dev);
        if (!cacheEnabled || !LookupCache(device, name)) {
            name = NameByStatfs(path, true);
            if (cacheEnabled)
                StoreCache(device, name, path);
        }
    }
    // The skip decision always comes from the final name, including "Error".
    skip = isSkipFS(name.c_str());
    return name;
}

void skipFS::setIgnoreDirs(const std::string& folder)
{
    ignoreDirs += DirItem(folder);
}

bool skipFS::isSkipDir(const std::string& folder)
{
    return ignoreDirs.find(DirItem(folder)) != std::string::npos;
}

DirectoryExt::DirectoryExt()
    : stream(nullptr),
      current(nullptr),
      entry(static_cast<dirent*>(calloc(1, kEntryBufferSize))),
      lastError(0),
      isOpen(0)
{
}

DirectoryExt::~DirectoryExt()
{
    free(entry);
    entry = nullptr;
    close();
    notify();
}

int DirectoryExt::openDirectory(const char* path)
{
    // Any previous stream is closed first so that it cannot leak.
    close();
    stream = TempFsUTF::opendir_utf(path);
    if (stream == nullptr) {
        lastError = errno;
        return -1;
    }
    isOpen = 1;
    return 0;
}

const char* DirectoryExt::read()
{
    if (!isOpen || entry == nullptr) {
        lastError = -1;
        return nullptr;
    }
    const int result = TempFsUTF::readdir_r_utf(stream, entry, &current);
    if (result != 0) {
        lastError = result;
        current = nullptr;
        return nullptr;
    }
    // current points into entry, so the name is overwritten by the next read.
    return current != nullptr ? current->d_name : nullptr;
}

int DirectoryExt::close()
{
    if (!isOpen)
        return 0;
    const int result = TempFsUTF::closedir_utf(stream);
    stream = nullptr;
    current = nullptr;
    isOpen = 0;
    return result;
}

void DirectoryExt::attach(InodePropPreserverImpl* preserver)
{
    preservers.push_back(preserver);
}

void DirectoryExt::notify()
{
    // Null preservers are skipped; each is reset before it is deleted.
    for (InodePropPreserverImpl* preserver : preservers) {
        if (preserver == nullptr)
            continue;
        preserver->reset();
        delete preserver;
    }
    preservers.clear();
}

// The file-system agent accessor: the lists of disk mount paths, plug-and-play drive paths,
// moved mount paths and the deduplication database's access paths.
#include <cstring>
#include <memory>
#include <vector>

#include "base/MachDep/MDLock.h"
#include "config/KWPI_FileSystemAgent.h"
#include "config/KWPI_NamedLockHold.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXString.h"
#include "log/EvDebug.h"

namespace {

const char kSection[] = "FileSystemAgent";
const char kStowhand[] = "Stowhand";

const char kMagCount[] = "nNumberOfMagMountPaths";
const char kMagStem[] = "sMagneticMountPath";
const char kPnPCount[] = "nNumberOfPnPDrivePaths";
const char kPnPStem[] = "sPnPDrivePath";
const char kMovedCount[] = "nNumberOfMovedMagMountPaths";
const char kMovedStem[] = "sMovedMagneticMountPath";
const char kDolmCount[] = "nNumberOfDOLMAccessPath";
const char kDolmStem[] = "sDOLMAccessPath";

const char kMountPathLock[] = "KWSHMntPathRegLock";
const char kDolmLock[] = "KWPIDOLMAccessPathRegLock";
const unsigned long kDolmLockWaitMs = 10000;
// The machine lock of the disk mount paths is waited for without limit.
const unsigned int kMountPathLockWaitMs = 4294967295u;
// The folder every disk mount path keeps its data in; the mount path's root lies above it.
const char kMagneticFolder[] = "KW_MAGNETIC";
// The NexCell whose mount paths are known by their own ids.
const int kLocalNexCell = 2;
const int kMovedPathRoom = 4096;

// Builds a numbered value name: stem "sMagneticMountPath" with index 3 gives
// "sMagneticMountPath3"; indexes start at 0.
std::string Numbered(const char* stem, int index)
{
    return FXString::Format("%s%d", stem, index);
}

// The key of a disk mount path's details.
std::string MountPathKey(int index)
{
    // Index 2 gives "Stowhand\2"; the literal "\\" is a single backslash.
    return std::string(kStowhand) + "\\" + std::to_string(index);
}

// The key of a drive path's details.
std::string DrivePathKey(int index)
{
    // Index 1 gives "Stowhand\sPnPDrivePath1", so drive keys and mount-path keys sit side by side
    // under "Stowhand" without clashing.
    return std::string(kStowhand) + "\\" + Numbered(kPnPStem, index);
}

// A number of a key as the signed 32-bit value it was stored as.
bool ReadInt(KWPlatformInfo* info, const std::string& key, const char* name, int& out)
{
    // The value is cut to its low 32 bits and read back as signed: a stored 4294967295 gives -1.
    // On failure out is left untouched, which readMagneticMountPathInfoFromKey relies on to keep
    // its presets.
    unsigned long value = 0;
    if (!info->getNumber(key.c_str(), name, &value))
        return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

bool WriteInt(KWPlatformInfo* info, const std::string& key, const char* name, int value)
{
    // The reverse of ReadInt: -1 is stored as 4294967295, so a signed id survives a write and a
    // later read.
    return info->setNumber(key.c_str(), name, static_cast<unsigned long>(static_cast<uint32_t>(value)));
}

// The part of a stored mount path that the mount path's directory is: everything before the
// folder that holds "KW_MAGNETIC" (a path made of a directory, a folder and KW_MAGNETIC gives
// that directory), or without it everything before the last '/'; the whole path when there is
// no such '/'.
std::string MountPathRoot(const std::string& path)
{
    // The search for the '/' before the folder starts two characters before "KW_MAGNETIC", which
    // skips the '/' right in front of it. For "/mnt/disk1/Folder/KW_MAGNETIC", magnetic is 18, the
    // search from 16 finds the '/' at 10, and the root is "/mnt/disk1".
    std::string::size_type slash;
    const std::string::size_type magnetic = path.find(kMagneticFolder);
    if (magnetic != std::string::npos)
        slash = magnetic >= 2 ? path.rfind('/', magnetic - 2) : std::string::npos;
    else
        slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

bool IsAtOrBelow(const std::string& directory, const std::string& root)
{
    // The character right after the root must end the directory or be '/', so a root "/mnt/disk1"
    // does not claim "/mnt/disk10".
    if (directory.compare(0, root.size(), root) != 0)
        return false;
    return directory.size() == root.size() || directory[root.size()] == '/';
}

}  // namespace

// A missing count gives 0 and records nothing. A stored value above 2147483647 comes back
// negative, and every loop below that runs while i < count then reads nothing.
int KWPI_FileSystemAgent::readCount(const char* name)
{
    unsigned long value = 0;
    if (!pInfo->getNumber(kSection, name, &value))
        return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int KWPI_FileSystemAgent::getMagneticMountPathCount()
{
    return readCount(kMagCount);
}

int KWPI_FileSystemAgent::getPnPDrivePathCount()
{
    return readCount(kPnPCount);
}

int KWPI_FileSystemAgent::getMovedMagneticMountPathCount()
{
    return readCount(kMovedCount);
}

int KWPI_FileSystemAgent::getDOLMAccessPathCount()
{
    return readCount(kDolmCount);
}

int KWPI_FileSystemAgent::setMagneticMountPathCount(unsigned long count)
{
    return pInfo->setNumber(kSection, kMagCount, count) ? 1 : 0;
}

int KWPI_FileSystemAgent::setPnPDrivePathCount(unsigned long count)
{
    return pInfo->setNumber(kSection, kPnPCount, count) ? 1 : 0;
}

int KWPI_FileSystemAgent::setMovedMagneticMountPathCount(unsigned long count)
{
    if (pInfo->setNumber(kSection, kMovedCount, count))
        return 1;
    recordAccessorError();
    return 0;
}

int KWPI_FileSystemAgent::setDOLMAccessPathCount(unsigned long count)
{
    if (pInfo->setNumber(kSection, kDolmCount, count))
        return 1;
    recordAccessorError();
    return 0;
}

// Zeroing happens only for a positive *size; a size of 0 or less is handed to the accessor as it
// is.
int KWPI_FileSystemAgent::readIntoBuffer(const char* name, char* buffer, int* size)
{
    if (buffer == nullptr || size == nullptr)
        return 0;
    if (*size > 0)
        memset(buffer, 0, static_cast<size_t>(*size));
    if (!pInfo->getString(kSection, name, buffer, size)) {
        recordAccessorError();
        return 0;
    }
    return 1;
}

// The path is read before the id, so when only the id fails, buffer already holds the path
// although the result is 0.
int KWPI_FileSystemAgent::getListedPath(const char* stem, const std::string& entryKey, char* buffer, int* size,
                                        int index, int* id)
{
    if (readIntoBuffer(Numbered(stem, index).c_str(), buffer, size) == 0)
        return 0;
    if (id != nullptr && !ReadInt(pInfo, entryKey, "Id", *id)) {
        recordAccessorError();
        return 0;
    }
    return 1;
}

int KWPI_FileSystemAgent::getMagneticMountPath(char* buffer, int* size, int index, int* id)
{
    return getListedPath(kMagStem, MountPathKey(index), buffer, size, index, id);
}

int KWPI_FileSystemAgent::setMagneticMountPath(int index, int id, char* path, char* user, char* password,
                                               int origNCId, int origMPId, int mpType, int deviceType,
                                               int deviceAccessType, int attributes, char* mpExProps)
{
    const std::string key = MountPathKey(index);
    const char* keyName = key.c_str();
    // The && chain runs left to right and stops at the first false. The numbered entry of
    // "FileSystemAgent" is written first, then the key is created before any of its values. Writes
    // already done stay in place when a later one fails, so a failure can leave an entry with only
    // some of its details.
    bool ok = pInfo->setString(kSection, Numbered(kMagStem, index).c_str(), path, 0) &&
              pInfo->createRegKey(pInfo->sectionNameToKey(keyName).c_str()) && WriteInt(pInfo, key, "Id", id) &&
              pInfo->setString(keyName, "Path", path, 0) && pInfo->setString(keyName, "User", user, 0) &&
              pInfo->setEncryptedPasswordAsV8(keyName, "Pass", password) &&
              WriteInt(pInfo, key, "OrigNCId", origNCId) && WriteInt(pInfo, key, "OrigMPId", origMPId) &&
              WriteInt(pInfo, key, "MPType", mpType) && WriteInt(pInfo, key, "DeviceType", deviceType) &&
              WriteInt(pInfo, key, "DeviceAccessType", deviceAccessType) &&
              WriteInt(pInfo, key, "Attributes", attributes) &&
              (mpExProps == nullptr || pInfo->setString(keyName, "MPExProps", mpExProps, 0));
    if (!ok) {
        recordAccessorError();
        return 0;
    }
    return 1;
}

int KWPI_FileSystemAgent::setMagneticMountPath(int index, int id, char* path, char* user, char* password,
                                               int origNCId, int origMPId, int mpType, int deviceType)
{
    // The three shorter forms all end in the full form with nullptr for mpExProps, so they never
    // write "MPExProps" and never clear one already stored.
    return setMagneticMountPath(index, id, path, user, password, origNCId, origMPId, mpType, deviceType, 0, 0,
                                nullptr);
}

int KWPI_FileSystemAgent::setMagneticMountPath(int index, int id, char* path, char* user, char* password,
                                               int origNCId, int origMPId, int mpType, int deviceType,
                                               int deviceAccessType)
{
    return setMagneticMountPath(index, id, path, user, password, origNCId, origMPId, mpType, deviceType,
                                deviceAccessType, 0, nullptr);
}

int KWPI_FileSystemAgent::setMagneticMountPath(int index, int id, char* path, char* user, char* password,
                                               int origNCId, int origMPId, int mpType, int deviceType,
                                               int deviceAccessType, int attributes)
{
    return setMagneticMountPath(index, id, path, user, password, origNCId, origMPId, mpType, deviceType,
                                deviceAccessType, attributes, nullptr);
}

int KWPI_FileSystemAgent::readMagneticMountPathInfoFromKey(const std::string& key, std::string& path,
                                                           std::string& user, std::string& password, int& id,
                                                           int& mpType, int& deviceType, int& deviceAccessType,
                                                           int& attributes, std::string& mpExProps)
{
    const char* keyName = key.c_str();
    // The three texts are read in order and stop at the first failure; path or user may already be
    // overwritten when the result is 0.
    if (!pInfo->getString(keyName, "Path", &path) || !pInfo->getString(keyName, "User", &user) ||
        !pInfo->getString(keyName, "Pass", &password)) {
        recordAccessorError();
        return 0;
    }
    // A missing "MPExProps" is no error: mpExProps becomes empty and the last error is left
    // untouched.
    if (!pInfo->getString(keyName, "MPExProps", &mpExProps))
        mpExProps.clear();
    const struct {
        const char* name;
        int* out;
        int preset;
    } numbers[] = {
        {"Id", &id, -1},
        {"MPType", &mpType, -1},
        {"DeviceType", &deviceType, -1},
        {"DeviceAccessType", &deviceAccessType, -1},
        {"Attributes", &attributes, 0},
    };
    // Each preset is written just before its read, and ReadInt leaves out untouched on failure, so
    // the failing number keeps its preset. A missing DeviceType, for example, leaves deviceType -1
    // while deviceAccessType and attributes keep the caller's values.
    for (const auto& number : numbers) {
        *number.out = number.preset;
        if (!ReadInt(pInfo, key, number.name, *number.out)) {
            recordAccessorError();
            return 0;
        }
    }
    return 1;
}

int KWPI_FileSystemAgent::getMagneticMountPathInfo(const std::string& directory, std::string& user,
                                                   std::string& password, int& id, int& mpType, int& deviceType,
                                                   int& deviceAccessType, int& attributes, std::string& mpExProps)
{
    const int count = getMagneticMountPathCount();
    // Entries are tried from index 0 up and the first match wins, even when a later entry's root
    // lies deeper. An entry whose "Path" cannot be read is passed over without recording an error.
    for (int i = 0; i < count; ++i) {
        const std::string key = MountPathKey(i);
        std::string path;
        if (!pInfo->getString(key.c_str(), "Path", &path))
            continue;
        // With the stored path "/mnt/disk1/Folder/KW_MAGNETIC" the root is "/mnt/disk1", so the
        // directories "/mnt/disk1" and "/mnt/disk1/a/b" match while "/mnt/disk10" does not.
        if (!IsAtOrBelow(directory, MountPathRoot(path)))
            continue;
        // The match's result is final: when its details cannot be read the method gives 0 and does
        // not go on to later entries. The path read for the test is read again here into the same
        // string.
        return readMagneticMountPathInfoFromKey(key, path, user, password, id, mpType, deviceType,
                                                deviceAccessType, attributes, mpExProps);
    }
    return 0;
}

int KWPI_FileSystemAgent::getMagneticMountPathInfo(const std::string& directory, std::string& user,
                                                   std::string& password, int& id, int& mpType, int& deviceType,
                                                   int& deviceAccessType, int& attributes)
{
    std::string mpExProps;
    return getMagneticMountPathInfo(directory, user, password, id, mpType, deviceType, deviceAccessType, attributes,
                                    mpExProps);
}

template <typename Matches>
int KWPI_FileSystemAgent::findMountPath(Matches matches)
{
    // The count is read anew on each search, so the retry below walks the list again from index 0.
    const int count = getMagneticMountPathCount();
    for (int i = 0; i < count; ++i) {
        if (matches(MountPathKey(i)))
            return i;
    }
    return -1;
}

int KWPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path,
                                                   std::string& user, std::string& password, int& mpType,
                                                   int& deviceType, int& deviceAccessType, int& attributes,
                                                   std::string& mpExProps, unsigned int& index)
{
    // An entry of another NexCell is known by the ids it had there.
    auto byOrigin = [&](int cell) {
        // Both origin numbers must read for a match; an entry that lacks either of them is passed
        // over rather than treated as an error.
        return [this, mountPathId, cell](const std::string& key) {
            int origMPId = 0;
            int origNCId = 0;
            return ReadInt(pInfo, key, "OrigMPId", origMPId) && ReadInt(pInfo, key, "OrigNCId", origNCId) &&
                   origMPId == mountPathId && origNCId == cell;
        };
    };
    int found;
    if (nexCellId == kLocalNexCell) {
        found = findMountPath([&](const std::string& key) {
            int id = 0;
            // Only the local cell is matched on "Id"; an entry whose "Id" cannot be read never
            // matches.
            return ReadInt(pInfo, key, "Id", id) && id == mountPathId;
        });
    } else {
        found = findMountPath(byOrigin(nexCellId));
    }
    if (found < 0 && nexCellId == kLocalNexCell) {
        unsigned long retry = 0;
        // A missing flag counts as 0, so without the setting no retry is made and nothing is
        // logged.
        if (!pInfo->getNumber(kStowhand, "nEnableMPIDLookupWithOrigMPID", &retry))
            retry = 0;
        if (retry != 0) {
            EvDebug log;
            log.Error(__PRETTY_FUNCTION__,
                      "Lookup failed for MPID [%d], retrying with origMPID as registry for mpid lookup with origMPID "
                      "enabled",
                      mountPathId);
            // The retry looks for entries that came to this cell from elsewhere with their old id,
            // matching "OrigMPId" against mountPathId and "OrigNCId" against 2.
            found = findMountPath(byOrigin(kLocalNexCell));
        }
    }
    if (found < 0)
        return 0;
    // index is set only on a match; when nothing matches, the caller's value stays as it was.
    index = static_cast<unsigned int>(found);
    int id = 0;
    // The entry's "Id" is read into a local and dropped; the caller already knows the id it asked
    // for.
    return readMagneticMountPathInfoFromKey(MountPathKey(found), path, user, password, id, mpType, deviceType,
                                            deviceAccessType, attributes, mpExProps);
}

int KWPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path,
                                                   std::string& user, std::string& password, int& mpType,
                                                   int& deviceType, int& deviceAccessType, int& attributes,
                                                   std::string& mpExProps)
{
    unsigned int index = 0;
    return getMagneticMountPathInfo(mountPathId, nexCellId, path, user, password, mpType, deviceType,
                                    deviceAccessType, attributes, mpExProps, index);
}

int KWPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path,
                                                   std::string& user, std::string& password, int& mpType,
                                                   int& deviceType, int& deviceAccessType, int& attributes)
{
    std::string mpExProps;
    return getMagneticMountPathInfo(mountPathId, nexCellId, path, user, password, mpType, deviceType,
                                    deviceAccessType, attributes, mpExProps);
}

int KWPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path,
                                                   std::string& user, std::string& password, int& mpType,
                                                   int& deviceType, int& deviceAccessType)
{
    int attributes = 0;
    return getMagneticMountPathInfo(mountPathId, nexCellId, path, user, password, mpType, deviceType,
                                    deviceAccessType, attributes);
}

int KWPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path,
                                                   std::string& user, std::string& password, int& mpType,
                                                   int& deviceType)
{
    int deviceAccessType = 0;
    return getMagneticMountPathInfo(mountPathId, nexCellId, path, user, password, mpType, deviceType,
                                    deviceAccessType);
}

namespace {

// Holds the machine lock of the disk mount paths for one call; a lock that cannot be had is
// logged under function.
class MountPathLockHold {
public:
    // The lock is a machine-wide lock named kMountPathLock. Its wait is the unlimited one, so
    // held() is false only when set itself fails.
    explicit MountPathLockHold(const char* function) : m_lock(kMountPathLock)
    {
        m_held = m_lock.set(kMountPathLockWaitMs);
        if (!m_held) {
            EvDebug log;
            log.DebugLvl(function, 0, "Failed to set Named lock [%s].", kMountPathLock);
        }
    }
    // The lock is released only when it was taken, at the end of the enclosing method, after all
    // reads under it are done.
    ~MountPathLockHold()
    {
        if (m_held)
            m_lock.unset();
    }
    MountPathLockHold(const MountPathLockHold&) = delete;
    MountPathLockHold& operator=(const MountPathLockHold&) = delete;

    bool held() const { return m_held; }

private:
    MDLock m_lock;
    bool m_held;
};

}  // namespace

int KWPI_FileSystemAgent::getMagneticMountPath(int mountPathId, int nexCellId, SMountPath* out)
{
    if (out == nullptr)
        return 0;
    MountPathLockHold hold(__PRETTY_FUNCTION__);
    if (!hold.held())
        return 0;
    // The ids are written before the lookup, so out carries the arguments even when the result is
    // 0.
    out->mountPathId = mountPathId;
    out->nexCellId = nexCellId;
    return getMagneticMountPathInfo(mountPathId, nexCellId, out->path, out->user, out->password, out->mpType,
                                    out->deviceType, out->deviceAccessType, out->attributes);
}

bool KWPI_FileSystemAgent::getAllMagneticMountPaths(std::list<SMountPath>* out)
{
    if (out == nullptr)
        return false;
    MountPathLockHold hold(__PRETTY_FUNCTION__);
    if (!hold.held())
        return false;
    const int count = getMagneticMountPathCount();
    for (int i = 0; i < count; ++i) {
        const std::string key = MountPathKey(i);
        SMountPath entry;
        // A fresh entry per index means an entry that fails to read is left out whole. The entry's
        // "Id" lands in mountPathId, and nothing is recorded for entries that are skipped.
        if (readMagneticMountPathInfoFromKey(key, entry.path, entry.user, entry.password, entry.mountPathId,
                                             entry.mpType, entry.deviceType, entry.deviceAccessType,
                                             entry.attributes, entry.mpExProps) == 0)
            continue;
        if (!ReadInt(pInfo, key, "OrigMPId", entry.origMountPathId))
            entry.origMountPathId = 0;
        if (!ReadInt(pInfo, key, "OrigNCId", entry.origNexCellId))
            entry.origNexCellId = 0;
        entry.nexCellId = 0;
        out->push_back(entry);
    }
    return true;
}

int KWPI_FileSystemAgent::clearListedPaths(const char* countName, const char* stem, bool keyByName)
{
    // The old count is read before it is zeroed, so that the entries to delete can still be found.
    const int count = readCount(countName);
    // The count goes to 0 before anything is deleted, so loops that go by the count see an empty
    // list from then on. When that write fails, nothing is deleted.
    if (!pInfo->setNumber(kSection, countName, 0))
        return 0;
    for (int i = 0; i < count; ++i) {
        // Deletion results are not checked; the method gives 1 even when a value or key stays
        // behind.
        pInfo->deleteField(kSection, Numbered(stem, i).c_str());
        pInfo->deleteSection((keyByName ? DrivePathKey(i) : MountPathKey(i)).c_str());
    }
    return 1;
}

int KWPI_FileSystemAgent::clearMagneticMountPaths()
{
    return clearListedPaths(kMagCount, kMagStem, false);
}

int KWPI_FileSystemAgent::getPnPDrivePath(char* buffer, int* size, int index, int* id)
{
    return getListedPath(kPnPStem, DrivePathKey(index), buffer, size, index, id);
}

int KWPI_FileSystemAgent::setPnPDrivePath(int index, int id, const char* path)
{
    const std::string key = DrivePathKey(index);
    // The write order matches the disk form: the numbered entry, then the key, then its "Id" and
    // "Path"; the first failure records the last error, and earlier writes stay.
    if (!pInfo->setString(kSection, Numbered(kPnPStem, index).c_str(), path, 0) ||
        !pInfo->createRegKey(pInfo->sectionNameToKey(key.c_str()).c_str()) || !WriteInt(pInfo, key, "Id", id) ||
        !pInfo->setString(key.c_str(), "Path", path, 0)) {
        recordAccessorError();
        return 0;
    }
    return 1;
}

int KWPI_FileSystemAgent::clearPnPDrivePaths()
{
    return clearListedPaths(kPnPCount, kPnPStem, true);
}

int KWPI_FileSystemAgent::getMovedMagneticMountPath(char* buffer, int* size, int index)
{
    return readIntoBuffer(Numbered(kMovedStem, index).c_str(), buffer, size);
}

int KWPI_FileSystemAgent::addMovedMagneticMountPath(std::string path)
{
    // The new path goes at index count, just past the last entry. The count is raised only after
    // the value was written, and the result of that count write is not checked.
    const int count = getMovedMagneticMountPathCount();
    if (!pInfo->setString(kSection, Numbered(kMovedStem, count).c_str(), path.c_str(), 0)) {
        recordAccessorError();
        return 0;
    }
    pInfo->setNumber(kSection, kMovedCount, static_cast<unsigned long>(count + 1));
    return 1;
}

int KWPI_FileSystemAgent::deleteMovedMagneticMountPath(std::string path)
{
    const int count = getMovedMagneticMountPathCount();
    if (count <= 0)
        return 0;
    const int last = count - 1;
    // A fixed room of 4096 bytes is reused for every read; the comparison with path stops at the
    // first zero byte.
    std::vector<char> buffer(kMovedPathRoom);
    for (int i = 0; i < count; ++i) {
        // An entry that cannot be read is passed over, so it can never be removed by this method.
        if (!pInfo->getString(kSection, Numbered(kMovedStem, i).c_str(), buffer.data(), kMovedPathRoom))
            continue;
        if (path != buffer.data())
            continue;
        // For entries a, b, c (count 3), deleting a copies c into slot 0, deletes slot 2 and
        // writes count 2, which leaves c, b.
        if (i != last) {
            // The last entry moves into the gap, so the list stays dense but loses its order.
            if (!pInfo->getString(kSection, Numbered(kMovedStem, last).c_str(), buffer.data(), kMovedPathRoom))
                return 0;
            if (!pInfo->setString(kSection, Numbered(kMovedStem, i).c_str(), buffer.data(), 0)) {
                recordAccessorError();
                return 0;
            }
        }
        // The removal and the new count are not checked; 1 is returned once the match was handled.
        pInfo->deleteField(kSection, Numbered(kMovedStem, last).c_str());
        pInfo->setNumber(kSection, kMovedCount, static_cast<unsigned long>(last));
        return 1;
    }
    return 0;
}

namespace {

// The lock of the access paths when the caller asks for it.
class DolmLockHold {
public:
    // Without wanted no lock is taken and failed() is false. With it, the lock is held until the
    // hold leaves scope at the end of the calling method.
    explicit DolmLockHold(bool wanted)
    {
        if (wanted)
            m_hold.reset(new KWPI_NamedLockHold(kDolmLock, kDolmLockWaitMs));
    }
    bool failed() const { return m_hold && !m_hold->held(); }

private:
    std::unique_ptr<KWPI_NamedLockHold> m_hold;
};

}  // namespace

bool KWPI_FileSystemAgent::addDOLMAccessPath(std::string path, bool lock)
{
    DolmLockHold hold(lock);
    if (hold.failed()) {
        lastErrorCode = -1;
        return false;
    }
    const int count = getDOLMAccessPathCount();
    // The count is raised before the path is written. When this write fails, the result is false
    // and lastErrorCode is not set.
    if (!pInfo->setNumber(kSection, kDolmCount, static_cast<unsigned long>(count + 1)))
        return false;
    // The new path takes index count, the slot just past the old last entry.
    if (!pInfo->setString(kSection, Numbered(kDolmStem, count).c_str(), path.c_str(), 0)) {
        recordAccessorError();
        return false;
    }
    return true;
}

bool KWPI_FileSystemAgent::getAllDOLMAccessPath(std::vector<std::string>& out, bool lock)
{
    DolmLockHold hold(lock);
    if (hold.failed()) {
        lastErrorCode = -1;
        return false;
    }
    const int count = getDOLMAccessPathCount();
    // Paths are appended after whatever out already held; out is not cleared first.
    for (int i = 0; i < count; ++i) {
        std::string path;
        if (!pInfo->getString(kSection, Numbered(kDolmStem, i).c_str(), &path)) {
            recordAccessorError();
            return false;
        }
        out.push_back(path);
    }
    return true;
}

bool KWPI_FileSystemAgent::clearAllDOLMAccesspaths(bool lock)
{
    DolmLockHold hold(lock);
    if (hold.failed()) {
        lastErrorCode = -1;
        return false;
    }
    const int count = getDOLMAccessPathCount();
    // setDOLMAccessPathCount records the accessor's code when the write fails.
    if (setDOLMAccessPathCount(0) == 0)
        return false;
    // Only the numbered values are deleted, since access paths have no key of details; the delete
    // results are not checked.
    for (int i = 0; i < count; ++i)
        pInfo->deleteField(kSection, Numbered(kDolmStem, i).c_str());
    return true;
}

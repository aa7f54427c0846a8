/*
 * Makes folders with mode 0777, one at a time or with every missing parent, tests that a name is a
 * folder, and keeps a process-wide copy of the mount table. Each wide overload converts its name
 * with FXString::ToString and calls the narrow one. CreateFoldersIteratively calls itself on each
 * parent until a mkdir succeeds or finds the name existing, then makes the children on the way
 * back out. The volume list, its flag and its lock are statics; getLogicalVolumeList fills the
 * list once and resetLogicalVolumeList empties it, both under the lock.
 */
#include "foundation/FXFolder.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"
#include "foundation/TempFsUTF.h"

// Read and written only while mnttabLock() is held.
bool FXFolder::mnttabInitialized = false;

std::list<KwMntTab::Entry>& FXFolder::mnttab()
{
    // Allocated on the first call and never deleted, so it is never destroyed at program exit.
    static std::list<KwMntTab::Entry>* table = new std::list<KwMntTab::Entry>;
    return *table;
}

FXCriticalSection& FXFolder::mnttabLock()
{
    static FXCriticalSection* lock = new FXCriticalSection;
    return *lock;
}

namespace {

const mode_t kFolderMode = 0777;

CJyError CreateFailure(const FXCodeLocation& location, int e, const std::string& name)
{
    return FXErrorUtil::ErrorErrNo(location, e, "Failed to create folder, Folder=[%s]", name.c_str());
}

}  // namespace

CJyError FXFolder::CreateFolder(const std::string& name, LPSECURITY_ATTRIBUTES)
{
    if (TempFsUTF::mkdir_utf(name.c_str(), kFolderMode) != 0)
        return CreateFailure(FXLOC, errno, name);
    return CJyError::Success();
}

CJyError FXFolder::CreateFolder(const std::wstring& name, LPSECURITY_ATTRIBUTES security)
{
    return CreateFolder(FXString::ToString(name), security);
}

CJyError FXFolder::CreateFoldersIteratively(const std::string& name, LPSECURITY_ATTRIBUTES security)
{
    if (TempFsUTF::mkdir_utf(name.c_str(), kFolderMode) == 0)
        return CJyError::Success();
    // Saved at once, before a later call can overwrite errno.
    const int e = errno;
    if (e == EEXIST)
        return CJyError::Success();
    if (e != ENOENT)
        return CreateFailure(FXLOC, e, name);

    // The parent is the name before its last '/', not counting trailing ones: a trailing '/'
    // names the same folder and must not make the parent the folder itself.
    std::string::size_type end = name.find_last_not_of('/');
    // For "/a/b//": end is 3 (the 'b'), rfind finds the '/' at 2, and the parent is "/a".
    const std::string::size_type slash = end == std::string::npos ? std::string::npos : name.rfind('/', end);
    if (slash == std::string::npos)
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Invalid directory, Folder=[%s]", name.c_str());
    CJyError error = CreateFoldersIteratively(name.substr(0, slash), security);
    if (error.IsError())
        return error.Push(FXLOC);
    // Made only after its parent exists; a mkdir that fails here, EEXIST included, is an error.
    if (TempFsUTF::mkdir_utf(name.c_str(), kFolderMode) != 0)
        return CreateFailure(FXLOC, errno, name);
    return CJyError::Success();
}

CJyError FXFolder::CreateFoldersIteratively(const std::wstring& name, LPSECURITY_ATTRIBUTES security)
{
    return CreateFoldersIteratively(FXString::ToString(name), security);
}

bool FXFolder::DoesFolderExist(const std::string& name)
{
    struct stat record;
    return TempFsUTF::stat_utf(name.c_str(), &record) == 0 && S_ISDIR(record.st_mode);
}

bool FXFolder::DoesFolderExist(const std::wstring& name)
{
    return DoesFolderExist(FXString::ToString(name));
}

CJyError FXFolder::getLogicalVolumeList(std::list<KwMntTab::Entry>& volumes, const char* clusterTypes)
{
    auto_lock guard(&mnttabLock());
    if (!mnttabInitialized) {
        // A failed read keeps whatever was read, and is cached like any other.
        (void)KwMntTab::getAll(mnttab(), clusterTypes);
        // std::list::sort is stable, so entries of equal length keep their table order.
        mnttab().sort(CmpPathByLength{true});
        mnttabInitialized = true;
    }
    volumes = mnttab();
    return CJyError::Success();
}

CJyError FXFolder::resetLogicalVolumeList()
{
    auto_lock guard(&mnttabLock());
    mnttab().clear();
    mnttabInitialized = false;
    return CJyError::Success();
}

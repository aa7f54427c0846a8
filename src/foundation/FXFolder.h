#pragma once
#include <list>
#include <string>

#include "foundation/CJyError.h"
#include "foundation/FXFile.h"
#include "foundation/FXLockableResource.h"
#include "foundation/KwMntTab.h"

// The folder functions of the Windows-style file interface: creating one folder or a chain of
// missing ones, testing that a folder exists, and the list of mounted volumes, read once from the
// mount table and kept with the deepest mount point first. Names are UTF-8 (the wide overloads
// convert to UTF-8) and reach the system through the UTF-8 name layer; failures are ErrNo errors
// with this function's location. The folder functions keep no state; the volume list is guarded
// by its own lock.
class FXFolder {
public:
    // mkdir with mode 0777 (before the umask). Any failure, an existing folder included: ErrNo
    // "Failed to create folder, Folder=[<name>]". security is ignored.
    static CJyError CreateFolder(const std::string& name, LPSECURITY_ATTRIBUTES security);
    static CJyError CreateFolder(const std::wstring& name, LPSECURITY_ATTRIBUTES security);
    // Creates the folder and every missing folder above it; an existing name (folder or not)
    // succeeds. A missing parent of a name without '/': ErrNo EINVAL "Invalid directory,
    // Folder=[<name>]". A failing mkdir: "Failed to create folder, Folder=[<name>]". Two
    // processes creating one chain at once may see the last mkdir of one fail with EEXIST.
    static CJyError CreateFoldersIteratively(const std::string& name, LPSECURITY_ATTRIBUTES security);
    static CJyError CreateFoldersIteratively(const std::wstring& name, LPSECURITY_ATTRIBUTES security);
    // True when name can be examined and is a folder.
    static bool DoesFolderExist(const std::string& name);
    static bool DoesFolderExist(const std::wstring& name);
    // Replaces volumes with a copy of the cached volume list, longest mount point first (equal
    // lengths in the order of the mount table), reading the mount table first when the cache is
    // unread; clusterTypes reach the reader only then. A failed read is cached like any other.
    // Always succeeds.
    static CJyError getLogicalVolumeList(std::list<KwMntTab::Entry>& volumes, const char* clusterTypes = nullptr);
    // Empties the cache, so that the next getLogicalVolumeList reads the mount table again.
    static CJyError resetLogicalVolumeList();

    // Orders entries by the length of their mount point: longer first when longerFirst is set,
    // else shorter first.
    struct CmpPathByLength {
        bool longerFirst;
        bool operator()(const KwMntTab::Entry& a, const KwMntTab::Entry& b) const
        {
            return longerFirst ? a.dir.size() > b.dir.size() : a.dir.size() < b.dir.size();
        }
    };

private:
    // The cached mount table and its lock, made on first use so that a volume looked up while the
    // program is still being loaded finds them.
    static std::list<KwMntTab::Entry>& mnttab();
    static bool mnttabInitialized;
    static FXCriticalSection& mnttabLock();
};

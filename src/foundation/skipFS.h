#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/InodePropPreserver.h"
#include "foundation/FXLockableResource.h"

// The system calls that name a file system, gathered so that tests can stand in for file
// systems this machine does not have.
struct skipFSSystemCalls {
    int (*stat)(const char* path, struct stat* record);
    int (*statfs)(const char* path, struct statfs* record);
};

// The process-wide record of the file-system types and folders that backups skip, and the
// naming of the file-system type of a path by the magic number statfs reports. The lists are set
// once while the process is configured, before any scan; the per-device cache of type names is
// guarded by its own lock, so GetFsType may run on several threads at once.
class skipFS {
public:
    // The built-in list of skipped types.
    static const char* const kDefaultIgnoreFSTypes;

    // The built-in list of skipped types, no folders, the cache off.
    skipFS();
    skipFS(const skipFS&) = delete;
    skipFS& operator=(const skipFS&) = delete;

    // The process-wide object, made on first use.
    static skipFS* getInstance();

    // The skipped types as names between colons (":nfs:cifs:"); an empty list selects the
    // built-in one, and missing colons at either end are added.
    void SetIgnoreFSTypes(std::string list);
    // Turns the per-device cache of type names on or off, and logs which at level 0.
    void SetFSCacheEnabled(bool enabled);
    // Whether the type name is one of the skipped types (case-sensitive, whole items).
    bool isSkipFS(const char* type);
    // type receives GetFsType's name for path; returns whether it is skipped.
    bool isSkipFS(const char* path, std::string& type, const struct stat* st);
    // The type name of the file system that holds path ("ext3" for the ext family, "tmpfs",
    // ...; the decimal magic number for one the table does not know; "floppy" on a floppy
    // device; "Error" when path cannot be examined, after an error line in the log). st, when
    // given, is the caller's stat of path and supplies the device number. skip tells whether the
    // name is a skipped type. Never fails.
    std::string GetFsType(const char* path, bool& skip, const struct stat* st = nullptr);
    // Adds a folder to the skipped folders; "/a" and "/a/" name the same folder.
    void setIgnoreDirs(const std::string& folder);
    // Whether exactly this folder was added (a sub-folder of an added folder is not).
    bool isSkipDir(const std::string& folder);

    // The major device number of st's device.
    static unsigned kw_fs_major(const struct stat* st);

    // Test-only: routes the stat and statfs calls of GetFsType through calls; null restores the
    // UTF-8 name layer's calls.
    static void SetSystemCallsForTesting(const skipFSSystemCalls* calls);

    const std::string& IgnoreFSTypes() const { return fsTypes; }

private:
    // The type name of a magic number for the name table, or empty when the table lacks it.
    static std::string NameOfMagic(uint32_t magic);
    // The name of a file system whose magic is not in the table: "floppy" on a floppy device,
    // else the magic's decimal text ("Error" when path cannot be examined). With lookIntoZero, a
    // magic of zero is named by the file system of the folder's first entry ("0" for an empty
    // folder or one that cannot be read).
    static std::string NameOfUnknownMagic(const char* path, uint32_t magic, bool lookIntoZero);
    // statfs of path named by the table, or by NameOfUnknownMagic.
    static std::string NameByStatfs(const char* path, bool lookIntoZero);
    // Looks up and updates lastHit under the cache lock; true with name on a hit.
    bool LookupCache(uint64_t device, std::string& name);
    void StoreCache(uint64_t device, const std::string& name, const char* path);

    std::string fsTypes;
    std::string ignoreDirs;
    std::map<uint64_t, std::string> fsTypeCache;
    std::map<uint64_t, std::string>::iterator lastHit;
    bool cacheEnabled;
    FXCriticalSection cacheLock;
};

// A small directory reader that can carry inode-property preservers, run when it is destroyed.
// One reader is used by one thread at a time.
class DirectoryExt {
public:
    DirectoryExt();
    // Frees the entry buffer, closes the stream and runs notify().
    ~DirectoryExt();
    DirectoryExt(const DirectoryExt&) = delete;
    DirectoryExt& operator=(const DirectoryExt&) = delete;

    // Opens path (closing a stream already open): 0, or -1 with lastError set to errno.
    int openDirectory(const char* path);
    // The UTF-8 name of the next entry, or null at the end or on a failure (lastError is then
    // errno, or -1 when nothing is open). The name stays valid until the next read.
    const char* read();
    // Closes an open stream and returns closedir's result; 0 when nothing was open.
    int close();
    // Takes ownership of the preserver.
    void attach(InodePropPreserverImpl* preserver);
    // Resets and deletes every attached preserver in order, then forgets them.
    void notify();

    int getLastError() const { return lastError; }
    bool isOpened() const { return isOpen != 0; }

private:
    DIR* stream;
    dirent* current;
    dirent* entry;
    int lastError;
    int isOpen;
    std::vector<InodePropPreserverImpl*> preservers;
};

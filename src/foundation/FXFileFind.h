#pragma once
// Folder search through find handles, and the walks over folder trees built on it: removing a
// tree, listing and deleting the files whose names match a wildcard.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "foundation/CJyError.h"
#include "foundation/FXTypes.h"

typedef long long LONGLONG;
// Seconds since 1970-01-01 UTC, 64 bits wide on every target.
typedef int64_t NATIVE_FILESYSTEM_TIMESTAMP;

// A caller's own data handed unchanged through a walk to its callback.
class FVBase {
public:
    virtual ~FVBase();
};
typedef boost::shared_ptr<FVBase> FVBasePtr;

// One open search: the directory stream, a descriptor of the folder that was current when a
// default-way search began (-1 for the thread-safe way) and the folder asked for (empty for the
// thread-safe way).
struct DIR_Wrapper {
    DIR* stream;
    int savedFolder;
    std::string folder;
};

// Ends a search: closes the stream, changes back to the saved folder and closes its descriptor,
// frees the wrapper. Null does nothing.
void CloseDirAndChangeDir(DIR_Wrapper* search);

// Owner of one search (none at construction); ends it with CloseDirAndChangeDir when destroyed
// or given another. Not copyable.
class auto_find_handle {
public:
    auto_find_handle() = default;
    ~auto_find_handle() { reset(); }
    auto_find_handle(const auto_find_handle&) = delete;
    auto_find_handle& operator=(const auto_find_handle&) = delete;

    DIR_Wrapper* get() const { return m_search; }
    // Ends the search held, if any, and holds the given one.
    void reset(DIR_Wrapper* search = nullptr);

private:
    DIR_Wrapper* m_search = nullptr;
};

namespace FXFile {

// One entry of a search. The status fields are filled by the users that need them.
class CFileData {
public:
    CFileData();

    // Size in bytes of the block device folder + "/" + name, rounded down to whole blocks of the
    // device's block size. Failures: ErrNo "Open failed on <path>.", "ioctl BLKSSZGET  failed for
    // volume <path>", "ioctl BLKGETSIZE failed for volume <path>", "ioctl BLKBSZGET failed for
    // volume <path>".
    CJyError GetDeviceSize(unsigned long long& size) const;

    // The path that names the entry: folder + "/" + name when found by the thread-safe way,
    // otherwise the name alone (relative to the folder the default way changed into).
    std::string Path() const;
    // Takes the entry's status (lstat of Path(), links not followed) unless it was taken already,
    // so that each record reads it at most once. True when status holds it; false when reading it
    // failed (statusError holds errno, 0 when the failure recorded none).
    bool TakeStatus();

    // The entry as read; its name field holds the first 256 bytes of the UTF-8 name, without a
    // terminator when the name is that long or longer.
    struct dirent entry;
    // The whole UTF-8 name.
    std::string name;
    // The folder name given to KWFindFirstFile.
    std::string folder;
    // 0: status not read; 1: read into status; -1: reading it failed with statusError.
    int statusState;
    struct stat status;
    int statusError;
    // 1 when found by the thread-safe way: the entry is then named by folder + "/" + name, not
    // relative to the current folder.
    int threadSafe;
    // Cleared by every find; copies carry it.
    bool flag;
};

// Starts a search of folder (not a pattern: every entry, "." and ".." included, in the order
// the system reads them) and returns its first entry. Flag 0x2 chooses the thread-safe way;
// other bits are ignored. The default way changes the process's current folder into the
// searched folder until the search ends (so other threads' relative names resolve there) and
// reaches folders whose names pass the system's path limit by changing into an ancestor first.
// Failures: ErrNo "opendir failed, Path=<folder>", ErrNo "opendir failed, Path=<folder> is too
// long and we can't chdir to any of parent directory", ErrNo "chdir failed, Path=<target>.", a
// read error ErrNo "readdir_r fail", and at the end Win32 18 "No more entries"; after the last
// two the handle keeps the search.
CJyError KWFindFirstFile(auto_find_handle& handle, const std::string& folder, CFileData& entry, LONGLONG flags);
CJyError KWFindFirstFile(auto_find_handle& handle, const std::string& folder, CFileData& entry);
CJyError KWFindFirstFile(auto_find_handle& handle, const std::wstring& folder, CFileData& entry);
// The next entry of the search the handle holds (Win32 6 when it holds none). Flag 0x2 marks the
// entry as found by the thread-safe way.
CJyError KWFindNextFile(auto_find_handle& handle, CFileData& entry, LONGLONG flags);
CJyError KWFindNextFile(auto_find_handle& handle, CFileData& entry);
// The thread-safe way: never changes the current folder, cannot open over-long names.
CJyError KWFindFirstFile_MultiThread(auto_find_handle& handle, const std::string& folder, CFileData& entry,
                                     LONGLONG flags);
CJyError KWFindNextFile_MultiThread(auto_find_handle& handle, CFileData& entry, LONGLONG flags);

// Called by RemoveFolder for every entry that is not a folder, in place of deleting it.
typedef CJyError (*RemoveWalker)(const std::string& path, boost::shared_ptr<CFileData> entry, FVBasePtr data);

// A folder name shorter than this is never removed.
const size_t KW_MIN_PRUNE_LENGTH = 4;

// Removes the folder path. A folder that is not empty is emptied first with flag 0x1: its
// sub-folders removed by the same rules, every other entry (links too, never followed) handed
// to walker or, without one, deleted; entries that cannot be removed are logged and skipped.
// Flag 0x2 keeps the folder itself once its contents are gone; other bits pass to sub-folders.
// A relative path is taken from the current folder, which does not change. Failures: Win32 87
// "WARNING: Attempt to remove folder less than KW_MIN_PRUNE_LENGTH (4) bytes, Path=<path>",
// ErrNo "rmdir(<path>)".
CJyError RemoveFolder(const std::string& path, FVBasePtr data, RemoveWalker walker, DWORD flags);
CJyError RemoveFolder(const std::string& path, DWORD flags);
CJyError RemoveFolder(const std::wstring& path, DWORD flags);

// Appends to files the full paths of the files of folder (with recursive, of its sub-folders
// too, each folder entered once even through links) whose names match pattern (every file for an
// empty pattern). Failures: the matcher's error with "cmatch.initialize failed:<text>", ErrNo
// "Failed to open directory '<folder>'"; the paths found before a failure stay.
CJyError GetMatchingFiles(const std::string& folder, const std::string& pattern, std::list<std::string>& files,
                          bool recursive);
CJyError GetMatchingFiles(const std::wstring& folder, const std::wstring& pattern, std::list<std::wstring>& files,
                          bool recursive);

// Deletes the files of folder whose names match pattern (all for an empty pattern) and, when
// time is not 0, whose modification time is before it. Flag 0x10 also empties and removes the
// sub-folders. Links are never followed: a link is deleted as a file when its name matches. The
// folder itself stays. The walk stops at the first failure: ErrNo "Failed to open directory
// '<folder>'" or "Failed to remove directory '<path>'" (for files too).
CJyError DeleteMatchingFilesOlderThan(const std::string& folder, const std::string& pattern,
                                      const NATIVE_FILESYSTEM_TIMESTAMP& time, DWORD flags);
CJyError DeleteMatchingFilesOlderThan(const std::wstring& folder, const std::wstring& pattern,
                                      const NATIVE_FILESYSTEM_TIMESTAMP& time, DWORD flags);
// Every matching file, whatever its age; flag bits 0x1 and 0x2 are cleared.
CJyError DeleteMatchingFiles(const std::string& folder, const std::string& pattern, DWORD flags);
CJyError DeleteMatchingFiles(const std::wstring& folder, const std::wstring& pattern, DWORD flags);
// The same with folder and pattern split from one path ("/logs/*.log").
CJyError DeleteMatchingFiles(const std::string& pathPattern, DWORD flags);
CJyError DeleteMatchingFiles(const std::wstring& pathPattern, DWORD flags);

}  // namespace FXFile

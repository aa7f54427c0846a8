#pragma once
// A reader of the entries of one folder that match a wildcard, and static operations on folders:
// create chains, remove, copy trees, walk trees with a callback, test for emptiness, report
// disk space. Failures are CJyError values: Win32 87 for bad arguments, Win32 6 for a reader
// with nothing open, the ErrNo error of a failing system call otherwise, each with the
// operation's location pushed when passed up.
#include <dirent.h>

#include "foundation/CJyError.h"
#include "foundation/CJyString.h"
#include "foundation/FXTypes.h"

// One entry handed out by GetEntry: the bare name, without the folder.
struct SJyDirEntry {
    CJyString name;
};

// Callback of Walk: the folder being read, the entry's name, whether the entry is a folder and
// the caller's context. A failing result stops the walk.
typedef CJyError (*WalkerFunc)(const char* folder, const char* name, bool isDirectory, void* context);

class CJyDirectory {
public:
    // Closed, empty folder and wildcard, case-sensitive.
    CJyDirectory();
    ~CJyDirectory();
    CJyDirectory(const CJyDirectory&) = delete;
    CJyDirectory& operator=(const CJyDirectory&) = delete;

    // Closes what is open, keeps the arguments and opens the folder as given (no name
    // conversion). An empty or null wildcard matches no name. Failure: the opendir ErrNo.
    CJyError Open(const char* folder, const char* wildcard, bool caseSensitive);
    // The next entry whose name matches the wildcard; "." and ".." never come back. done is set
    // false first and true at the end of the folder (entry untouched then). A read failure is
    // the ErrNo of the system's error number.
    CJyError GetEntry(SJyDirEntry* entry, bool& done);
    // Closes the open stream; always succeeds.
    CJyError Close();

    // '*' matches any run of characters (also an empty one), '?' exactly one; no classes, no
    // escapes. Without caseSensitive both sides are compared through tolower. An empty or null
    // pattern matches no name.
    static bool MatchWildcard(const char* name, const char* pattern, bool caseSensitive);

    // Creates the folder (mode 0777); with recursive also every missing folder of the chain, in
    // order. An existing name, even of a plain file, is no error. Null: Win32 87 "Folder is NULL";
    // empty, or naming no component: Win32 87 "Folder is empty"; the root when it cannot be
    // reached: Win32 774 "The path seems to be a root but is not accessible".
    static CJyError Create(const char* folder, bool recursive);

    // Removes the folder; flag 0x4 its whole content first (links are removed as links, never
    // followed); 0x1 tries once more after a failure; 0x2 skips the first attempt. Null or empty
    // as Create; a failure carries "Folder=[<folder>]".
    static CJyError Remove(const char* folder, DWORD flags);
    static CJyError Remove(const char* folder, bool recursive, bool force);

    // Size of the file system holding path and the space left to unprivileged users, in bytes;
    // either pointer may be null. Failure: the statvfs ErrNo.
    static CJyError GetSpaceUsage(const char* path, unsigned long long* total, unsigned long long* available);

    // Whether the folder holds nothing besides "." and "..". Failures of reading it are passed
    // up; the bool form answers false for them.
    static CJyError IsEmpty(const char* folder, bool& empty);
    static bool IsEmpty(const char* folder);

    // Copies every file of pSrcDir whose name matches wildcard into pDstDir, which must exist;
    // with recursive matching sub-folders are created and copied too (a folder reached again
    // through a link is skipped). The first failure ends the copy; what was copied stays. Null
    // or empty folders: Win32 87 "pSrcDir cannot be NULL OR empty" / "pDstDir cannot be NULL OR
    // empty"; a missing destination: Win32 87 "pDstDir [%s] does not exists".
    static CJyError Copy(const char* pSrcDir, const char* pDstDir, bool recursive, const char* wildcard,
                         bool caseSensitive);

    // Calls callback for every entry of folder and of its sub-folders down to depth levels below
    // it (0: the folder's own entries only; -1: no limit). Depth-first reports a folder after its
    // content; breadth-first reports level by level. Links to folders are followed, but a folder
    // reached again is not entered again. The first failure (of reading or of the callback)
    // stops the walk and is returned with Walk's location pushed. Null or empty folder as Create.
    static CJyError Walk(const char* folder, void* context, int depth, bool depthFirst, WalkerFunc callback);

private:
    CJyString m_folder;
    CJyString m_wildcard;
    bool m_caseSensitive;
    DIR* m_stream;
};

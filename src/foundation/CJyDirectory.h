#pragma once
// Folder operations over UTF-8 names.
//
// Early form: the static operations that the renaming of registry keys needs (create, copy a
// tree, remove a tree) and the wildcard matcher the copy filters with. Failures are CJyError
// values: Win32 87 for bad arguments, the ErrNo error of a failing system call otherwise, each
// with the operation's location pushed when passed up.

#include "foundation/CJyError.h"
#include "foundation/FXTypes.h"

class CJyDirectory {
public:
    // '*' matches any run of characters (also an empty one), '?' exactly one; no classes, no
    // escapes. Without caseSensitive both sides are compared through tolower. An empty or null
    // pattern matches no name.
    static bool MatchWildcard(const char* name, const char* pattern, bool caseSensitive);

    // Creates the folder (mode 0777); with recursive also every missing folder of the chain. An
    // existing name is no error. Null: Win32 87 "Folder is NULL"; empty: Win32 87 "Folder is
    // empty".
    static CJyError Create(const char* folder, bool recursive);

    // Removes the folder; with recursive its whole content first (links are removed as links,
    // never followed); with force a failed removal is tried once more. Null or empty as Create;
    // a failure carries "Folder=[<folder>]".
    static CJyError Remove(const char* folder, bool recursive, bool force);

    // Copies every file of pSrcDir whose name matches wildcard into pDstDir, which must exist;
    // with recursive matching sub-folders are created and copied too. The first failure ends the
    // copy; what was copied stays. Null or empty folders: Win32 87 "pSrcDir cannot be NULL OR
    // empty" / "pDstDir cannot be NULL OR empty"; a missing destination: Win32 87 "pDstDir [%s]
    // does not exists".
    static CJyError Copy(const char* pSrcDir, const char* pDstDir, bool recursive, const char* wildcard,
                         bool caseSensitive);
};

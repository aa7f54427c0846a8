/*
 * Implements the folder reader and the static folder operations. The reader keeps the folder,
 * wildcard and case rule, opens a DIR stream, hands out matching entries one at a time and closes
 * the stream on Close or destruction. ForEachEntry drives one reader over a folder and is the
 * single way CopyTree and both walkers read folders. One FXVisitedFolders object is shared through
 * each copy or walk, so a folder reached a second time, for example through a link, is not entered
 * again. Create builds a path one component at a time, and Remove hands off to
 * FXFile::RemoveFolder, optionally retrying after granting delete permissions.
 */
#include "foundation/CJyDirectory.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/CJyFile.h"
#include "foundation/CJyPath.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/FXSystemCalls.h"
#include "foundation/FXVisitedFolders.h"
#include "foundation/TempFsUTF.h"

namespace {

const unsigned kNothingOpen = 6;
const unsigned kInvalidParameter = 87;
const unsigned kNotReady = 774;
const unsigned kAlreadyExists = 183;
// Flags of Remove.
const DWORD kRetry = 0x1;
// Skips the first removal and goes straight to the permission grant and the second attempt; with
// it set, kRetry changes nothing.
const DWORD kSecondAttemptOnly = 0x2;
// Becomes bit 0x1 of the flags handed to FXFile::RemoveFolder.
const DWORD kRecursive = 0x4;

// The cast keeps negative char values out of tolower, which only takes unsigned char values or
// EOF.
bool SameChar(char a, char b, bool caseSensitive)
{
    if (caseSensitive)
        return a == b;
    return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}

// Recursive matcher; for example "abc.txt" against "*.txt" skips the star and then tries ".txt" at
// each suffix until the suffix ".txt" matches.
bool Match(const char* name, const char* pattern, bool caseSensitive)
{
    // The literal part before the first star: '?' takes any one character and every other
    // character must match exactly.
    while (*pattern != '*') {
        if (*pattern == '\0')
            return *name == '\0';
        if (*name == '\0')
            return false;
        if (*pattern != '?' && !SameChar(*pattern, *name, caseSensitive))
            return false;
        ++pattern;
        ++name;
    }
    // A run of stars acts as one star.
    while (*pattern == '*')
        ++pattern;
    if (*pattern == '\0')
        return true;
    // The star takes the skipped characters. The empty suffix is never tried, because what is left
    // of the pattern starts with a non-star and needs at least one character.
    for (; *name != '\0'; ++name) {
        if (Match(name, pattern, caseSensitive))
            return true;
    }
    return false;
}

// The null and empty check shared by Create, Remove and Walk.
CJyError CheckFolder(const char* folder)
{
    if (folder == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Folder is NULL");
    if (*folder == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Folder is empty");
    return CJyError::Success();
}

// Calls visit with the full name of every entry of folder that matches wildcard and whether it
// is a folder (links followed; a failed test counts as no folder). The first failure of reading
// or of visit ends the loop and is returned.
template <typename Visit>
CJyError ForEachEntry(const char* folder, const char* wildcard, bool caseSensitive, Visit visit)
{
    // A local reader: its destructor closes the stream on every return below.
    CJyDirectory reader;
    CJyError err = reader.Open(folder, wildcard, caseSensitive);
    if (err.IsError())
        return err;
    SJyDirEntry entry;
    for (bool done = false;;) {
        err = reader.GetEntry(&entry, done);
        if (err.IsError() || done)
            return err;
        // entry.name is bare; the joined name is needed both for the folder test and by visit.
        CJyString full = CJyPath::Append(folder, entry.name);
        err = visit(entry.name, full, CJyPath::IsDirectory(full));
        if (err.IsError())
            return err;
    }
}

// The error of Create when something other than a folder stands at the name.
CJyError NotAFolder(const char* folder)
{
    return FXErrorUtil::ErrorWin32(FXLOC, kAlreadyExists, "[%s] already exists and is not a folder", folder);
}

// Device and inode identify one object whatever the spelling of its path, so links and relative
// names compare equal.
bool SameObject(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether folder is base itself or lies somewhere below it. Links are resolved: the parents of
// folder are climbed through "..", which the system takes from the folder it really reaches.
// A name that cannot be examined answers false; the copy then meets the failure itself.
bool IsSameOrBelow(const char* folder, const char* base)
{
    struct stat baseStatus;
    struct stat status;
    if (TempFsUTF::stat_utf(base, &baseStatus) != 0 || TempFsUTF::stat_utf(folder, &status) != 0)
        return false;
    // For example, with folder "a/b" and base "a": a/b is not a, so "a/b/.." is examined, which is
    // a, and the answer is true.
    std::string path = folder;
    for (;;) {
        if (SameObject(status, baseStatus))
            return true;
        path += "/..";
        struct stat parent;
        // The root is its own parent.
        if (TempFsUTF::stat_utf(path.c_str(), &parent) != 0 || SameObject(parent, status))
            return false;
        // Climb one level. The loop stops at the root, whose ".." is the root itself.
        status = parent;
    }
}

CJyError CopyTree(const char* source, const char* destination, bool recursive, const char* wildcard,
                  bool caseSensitive, FXVisitedFolders& visited)
{
    return ForEachEntry(source, wildcard, caseSensitive,
                        [&](const CJyString& name, const CJyString& from, bool isDirectory) {
                            // The destination entry keeps the source entry's bare name.
                            CJyString to = CJyPath::Append(destination, name);
                            if (!isDirectory)
                                return CJyFile::Copy(from, to);
                            // A sub-folder is skipped silently without recursion, or when it was
                            // already reached, for example through a link.
                            if (!recursive || !visited.FirstVisit(from))
                                return CJyError::Success();
                            // Recursive creation, so a folder already at the destination is no
                            // error.
                            CJyError err = CJyDirectory::Create(to, true);
                            if (err.IsError())
                                return err;
                            // A link in the source may lead into the destination: what this copy
                            // made is never copied again, or the copy would feed itself.
                            visited.FirstVisit(to);
                            // The wildcard filters sub-folder names as well as file names, because
                            // ForEachEntry filters every entry.
                            return CopyTree(from, to, true, wildcard, caseSensitive, visited);
                        });
}

// One folder of a depth-first walk: each sub-folder's content before the sub-folder itself.
CJyError WalkDepthFirst(const CJyString& folder, void* context, int depth, WalkerFunc callback,
                        FXVisitedFolders& visited)
{
    // "*" with case-sensitive matching: every entry except "." and "..".
    return ForEachEntry(folder, "*", true, [&](const CJyString& name, const CJyString& full, bool isDirectory) {
        // Depth 0 stops descent, and a negative depth is passed down unchanged, meaning no limit.
        // With depth 1, the sub-folders' entries are reported with depth 0 and not descended
        // further.
        if (isDirectory && depth != 0 && visited.FirstVisit(full)) {
            CJyError err = WalkDepthFirst(full, context, depth < 0 ? depth : depth - 1, callback, visited);
            if (err.IsError())
                return err;
        }
        // Reported after the recursion, so a sub-folder's content comes before the sub-folder
        // itself. The folder argument is the parent being read.
        return callback(folder, name, isDirectory, context);
    });
}

// Level by level: the folders met are queued with their depth below the start.
CJyError WalkBreadthFirst(const char* start, void* context, int depth, WalkerFunc callback,
                          FXVisitedFolders& visited)
{
    // Two deques kept in step: depths.front() is always the level of folders.front().
    std::deque<CJyString> folders(1, CJyString(start));
    std::deque<int> depths(1, 0);
    while (!folders.empty()) {
        // Copied before pop_front, which would otherwise leave a dangling reference.
        const CJyString folder = folders.front();
        const int level = depths.front();
        folders.pop_front();
        depths.pop_front();
        CJyError err =
            ForEachEntry(folder, "*", true, [&](const CJyString& name, const CJyString& full, bool isDirectory) {
                // Queued only while level < depth. With depth 1, the start (level 0) queues its
                // sub-folders at level 1, and those queue nothing.
                if (isDirectory && (depth == -1 || level < depth) && visited.FirstVisit(full)) {
                    folders.push_back(full);
                    depths.push_back(level + 1);
                }
                // Entries are reported as each folder is read, so all of one level come before any
                // of the next.
                return callback(folder, name, isDirectory, context);
            });
        if (err.IsError())
            return err;
    }
    return CJyError::Success();
}

}  // namespace

// An empty or null pattern is rejected here, before Match sees it.
bool CJyDirectory::MatchWildcard(const char* name, const char* pattern, bool caseSensitive)
{
    if (name == nullptr || pattern == nullptr || *pattern == '\0')
        return false;
    return Match(name, pattern, caseSensitive);
}

CJyDirectory::CJyDirectory() : m_caseSensitive(true), m_stream(nullptr) {}

CJyDirectory::~CJyDirectory()
{
    Close();
}

// Closing first lets one object be reopened. The members are set even when opening fails.
CJyError CJyDirectory::Open(const char* folder, const char* wildcard, bool caseSensitive)
{
    Close();
    m_folder = folder != nullptr ? folder : "";
    m_wildcard = wildcard != nullptr ? wildcard : "";
    m_caseSensitive = caseSensitive;
    if (folder == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Folder is NULL");
    m_stream = opendir(folder);
    if (m_stream == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno);
    return CJyError::Success();
}

CJyError CJyDirectory::GetEntry(SJyDirEntry* entry, bool& done)
{
    done = false;
    if (m_stream == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kNothingOpen, "No folder is open");
    if (entry == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Entry is NULL");
    for (;;) {
        dirent record;
        dirent* result = nullptr;
        // A nonzero code is an error number; a null result with code 0 marks the end of the
        // folder.
        const int code = FXReadDirectoryEntry(m_stream, &record, &result);
        if (code != 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, code);
        if (result == nullptr) {
            done = true;
            return CJyError::Success();
        }
        if (strcmp(record.d_name, ".") == 0 || strcmp(record.d_name, "..") == 0)
            continue;
        // With an empty wildcard nothing matches, so the loop reads to the end and reports done.
        if (MatchWildcard(record.d_name, m_wildcard, m_caseSensitive)) {
            entry->name = record.d_name;
            return CJyError::Success();
        }
    }
}

// Resetting the stream makes repeated calls and the destructor's call harmless.
CJyError CJyDirectory::Close()
{
    if (m_stream != nullptr)
        closedir(m_stream);
    m_stream = nullptr;
    return CJyError::Success();
}

CJyError CJyDirectory::Create(const char* folder, bool recursive)
{
    CJyError err = CheckFolder(folder);
    if (err.IsError())
        return err;
    CJyPath path(folder);
    // A root cannot be made; the only thing checked is whether it can be reached.
    if (path.IsRoot()) {
        if (path.Exists())
            return CJyError::Success();
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "The path seems to be a root but is not accessible");
    }
    if (!recursive) {
        // One mkdir only: a missing parent fails with the mkdir's ErrNo.
        err = CJyUTFOSAPI::mkdir(folder, 0777);
        if (err.IsError() && !FXErrorUtil::IsErrNo(err, EEXIST))
            return err.Push(FXLOC);
        // A file at the name is no folder the caller can put anything in.
        if (err.IsError() && !CJyPath::IsDirectory(folder))
            return NotAFolder(folder);
        return CJyError::Success();
    }
    std::vector<CJyString> components;
    path.Split(components);
    if (components.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Folder is empty");
    // For an absolute path the first prefix tried joins the first two components, so components[0]
    // alone is never created.
    size_t next = 1;
    CJyString prefix = components[0];
    if (path.IsAbsolute() && components.size() >= 2) {
        prefix = CJyPath::Append(components[0], components[1]);
        next = 2;
    }
    for (;;) {
        // Only missing prefixes are made. EEXIST from a folder created meanwhile is tolerated.
        if (CJyUTFOSAPI::access(prefix, F_OK).IsError()) {
            err = CJyUTFOSAPI::mkdir(prefix, 0777);
            if (err.IsError() && !FXErrorUtil::IsErrNo(err, EEXIST))
                return err.Push(FXLOC);
        }
        // Only the complete name is tested for being a folder; a plain file partway along makes
        // the next mkdir fail instead.
        if (next >= components.size())
            return CJyPath::IsDirectory(prefix) ? CJyError::Success() : NotAFolder(folder);
        prefix = CJyPath::Append(prefix, components[next++]);
    }
}

CJyError CJyDirectory::Remove(const char* folder, DWORD flags)
{
    CJyError err = CheckFolder(folder);
    if (err.IsError())
        return err;
    // 0x70 is always set; only kRecursive changes the flags handed over.
    const DWORD removeFlags = 0x70 | ((flags & kRecursive) != 0 ? 0x1 : 0);
    CJyError first;
    const bool firstAttempt = (flags & kSecondAttemptOnly) == 0;
    if (firstAttempt) {
        first = FXFile::RemoveFolder(folder, removeFlags);
        if (!first.IsError())
            return first;
        // Without kRetry the first failure is final.
        if ((flags & kRetry) == 0)
            return first.Push(FXLOC, "Folder=[%s]", folder);
    }
    err = CJyPath::GrantDeletePermissionsEx(folder);
    if (err.IsError()) {
        // After a failed first removal its error is the one reported; with kSecondAttemptOnly
        // there was none, so the grant's error is reported.
        CJyError& failed = firstAttempt ? first : err;
        return failed.Push(FXLOC, "Folder=[%s]", folder);
    }
    err = FXFile::RemoveFolder(folder, removeFlags);
    if (err.IsError())
        return err.Push(FXLOC, "Folder=[%s]", folder);
    return err;
}

// force maps to kRetry, recursive to kRecursive; this form never sets kSecondAttemptOnly.
CJyError CJyDirectory::Remove(const char* folder, bool recursive, bool force)
{
    CJyError err = Remove(folder, (recursive ? kRecursive : 0) | (force ? kRetry : 0));
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError CJyDirectory::GetSpaceUsage(const char* path, unsigned long long* total, unsigned long long* available)
{
    struct statvfs64 record;
    if (path == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Path is NULL");
    if (statvfs64(path, &record) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno);
    // Widened before multiplying: for example, 1,000,000 blocks of 4096 bytes give 4,096,000,000,
    // more than 32 bits hold.
    const unsigned long long blockSize = record.f_bsize;
    if (total != nullptr)
        *total = static_cast<unsigned long long>(record.f_blocks) * blockSize;
    if (available != nullptr)
        *available = static_cast<unsigned long long>(record.f_bavail) * blockSize;
    return CJyError::Success();
}

CJyError CJyDirectory::IsEmpty(const char* folder, bool& empty)
{
    CJyDirectory reader;
    CJyError err = reader.Open(folder, "*", false);
    if (err.IsError())
        return err.Push(FXLOC);
    SJyDirEntry entry;
    // One read is enough: done on the first GetEntry means nothing but "." and ".." is there.
    err = reader.GetEntry(&entry, empty);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

bool CJyDirectory::IsEmpty(const char* folder)
{
    // Any failure to read answers false.
    bool empty = false;
    return !IsEmpty(folder, empty).IsError() && empty;
}

CJyError CJyDirectory::Copy(const char* pSrcDir, const char* pDstDir, bool recursive, const char* wildcard,
                            bool caseSensitive)
{
    if (pSrcDir == nullptr || *pSrcDir == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "pSrcDir cannot be NULL OR empty");
    if (pDstDir == nullptr || *pDstDir == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "pDstDir cannot be NULL OR empty");
    if (!CJyPath::Exists(pDstDir))
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "pDstDir [%s] does not exists", pDstDir);
    // A destination inside the source would be copied into itself level after level without
    // end, and one that is the source would have every file truncated by its own copy.
    if (IsSameOrBelow(pDstDir, pSrcDir) && (recursive || IsSameOrBelow(pSrcDir, pDstDir)))
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "pDstDir [%s] is inside pSrcDir [%s]", pDstDir,
                                       pSrcDir);
    // A non-recursive copy from "s" into "s/d" passes the check above, since only the files of s
    // are read. Marking both folders keeps a link leading back to either from being entered.
    FXVisitedFolders visited;
    visited.FirstVisit(pSrcDir);
    visited.FirstVisit(pDstDir);
    CJyError err = CopyTree(pSrcDir, pDstDir, recursive, wildcard, caseSensitive, visited);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError CJyDirectory::Walk(const char* folder, void* context, int depth, bool depthFirst, WalkerFunc callback)
{
    CJyError err = CheckFolder(folder);
    if (err.IsError())
        return err;
    if (callback == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, "Callback is NULL");
    // The start is marked first, so a link back to it is never walked again.
    FXVisitedFolders visited;
    visited.FirstVisit(folder);
    err = depthFirst ? WalkDepthFirst(folder, context, depth, callback, visited)
                     : WalkBreadthFirst(folder, context, depth, callback, visited);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

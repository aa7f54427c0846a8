#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/make_shared.hpp>

#include "foundation/CLogWriterInterface.h"
#include "foundation/CPathMatch.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/FXFileFind.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "foundation/FXVisitedFolders.h"
#include "foundation/TempFsUTF.h"

namespace FXFile {

namespace {

const unsigned kInvalidParameter = 87;
const DWORD kRemoveContents = 0x1;
const DWORD kKeepFolder = 0x2;
const DWORD kDescend = 0x10;
// Room for a directory entry and any UTF-8 name the name layer can make of it.
const size_t kWalkEntryBlock = 3349;

// The matcher of the walks: delimiter '/', the whole pattern with wildcards.
CJyError SetUpMatcher(CPathMatch& matcher, const std::string& pattern)
{
    matcher.setDelimiter('/');
    return matcher.initialize(pattern.c_str(), true, false);
}

bool NameMatches(const CPathMatch& matcher, const std::string& pattern, const std::string& name)
{
    if (pattern.empty())
        return true;
    CPathMatchWorkData workData;
    return matcher.match(workData, name.c_str()) == PMR_MATCH;
}

// One entry of a folder being walked with full paths.
struct WalkEntry {
    std::string rawName;
    std::string name;  // UTF-8
    std::string path;
};

// Reads the next entry other than "." and ".." into entry; false at the end of the folder or on
// a read error, which end a walk alike.
bool NextEntry(DIR* stream, const std::string& folder, WalkEntry& entry)
{
    union {
        dirent fixed;
        char bytes[kWalkEntryBlock];
    } buffer;
    for (;;) {
        memset(&buffer, 0, sizeof(buffer));
        dirent* result = nullptr;
        if (TempFsUTF::readdir_r_utf(stream, &buffer.fixed, &result, &entry.rawName) != 0 || result == nullptr)
            return false;
        if (entry.rawName == "." || entry.rawName == "..")
            continue;
        entry.name = result->d_name;
        entry.path = folder;
        FXPath::Append(entry.path, entry.name);
        return true;
    }
}

// Empties the folder for RemoveFolder; entries that cannot be removed are logged and skipped.
void RemoveContents(const std::string& path, FVBasePtr data, RemoveWalker walker, DWORD flags)
{
    auto_find_handle handle;
    CFileData record;
    for (CJyError found = KWFindFirstFile_MultiThread(handle, path, record, 0x2); !found.IsError();
         found = KWFindNextFile_MultiThread(handle, record, 0x2)) {
        std::string full = path;
        FXPath::Append(full, record.name);
        CJyError err;
        // An entry whose status could not be read is taken for a file: removing it then fails
        // and is logged, or succeeds when it was a file after all.
        if (record.TakeStatus() && S_ISDIR(record.status.st_mode)) {
            if (record.name == "." || record.name == "..")
                continue;
            // Keeping applies to the folder named by the caller: its sub-folders go with their
            // contents, so that one call leaves it empty.
            err = RemoveFolder(full, flags & ~kKeepFolder);
        } else if (walker != nullptr) {
            err = walker(full, boost::make_shared<CFileData>(record), data);
        } else {
            err = RemoveFile(full);
        }
        if (err.IsError())
            FX_LOG(-1, "RemoveFolder(%s), error=[%s]", full.c_str(), err.AsString().c_str());
    }
}

// Calls visit with every entry of folder other than "." and ".." and its status (stat, or lstat
// without followLinks); an entry whose status cannot be read is logged at statLogLevel and
// skipped. The first failure of visit ends the loop and is returned.
template <typename Visit>
CJyError ForEachEntry(const std::string& folder, bool followLinks, int statLogLevel, Visit visit)
{
    DIR* stream = TempFsUTF::opendir_utf(folder.c_str());
    if (stream == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open directory '%s'", folder.c_str());
    CJyError err;
    WalkEntry entry;
    while (NextEntry(stream, folder, entry)) {
        struct stat status;
        const int read = followLinks ? TempFsUTF::stat_utf(entry.path.c_str(), &status)
                                     : TempFsUTF::lstat_utf(entry.path.c_str(), &status);
        if (read != 0) {
            FX_LOG(statLogLevel, "Failed to stat entry [%s], error=%d", entry.rawName.c_str(), errno);
            continue;
        }
        err = visit(entry, status);
        if (err.IsError())
            break;
    }
    TempFsUTF::closedir_utf(stream);
    return err;
}

CJyError CollectMatchingFiles(const std::string& folder, const CPathMatch& matcher, const std::string& pattern,
                              std::list<std::string>& files, bool recursive, FXVisitedFolders& visited)
{
    return ForEachEntry(folder, true, 0, [&](const WalkEntry& entry, const struct stat& status) {
        if (!S_ISDIR(status.st_mode)) {
            if (NameMatches(matcher, pattern, entry.name))
                files.push_back(entry.path);
            return CJyError::Success();
        }
        if (!recursive || !visited.FirstVisit(status))
            return CJyError::Success();
        CJyError err = CollectMatchingFiles(entry.path, matcher, pattern, files, true, visited);
        if (err.IsError())
            return err.Push(FXLOC);
        return err;
    });
}

}  // namespace

CJyError RemoveFolder(const std::string& path, FVBasePtr data, RemoveWalker walker, DWORD flags)
{
    static const char* const kTooShort =
        "WARNING: Attempt to remove folder less than KW_MIN_PRUNE_LENGTH (%d) bytes, Path=%s";
    if (path.size() < KW_MIN_PRUNE_LENGTH)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, kTooShort, static_cast<int>(KW_MIN_PRUNE_LENGTH),
                                       path.c_str());
    // The walk builds full paths of the entries, so it needs the absolute name; folding ".." can
    // make a long name short ("/tmp/../.."), which is refused like a short one.
    std::string absolute;
    CJyError err = FXPath::MakeAbsolutePath(path, absolute);
    if (err.IsError())
        return err.Push(FXLOC);
    if (absolute.size() < KW_MIN_PRUNE_LENGTH)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidParameter, kTooShort, static_cast<int>(KW_MIN_PRUNE_LENGTH),
                                       absolute.c_str());
    if (TempFsUTF::rmdir_utf(absolute.c_str()) == 0)
        return CJyError::Success();
    const int e = errno;
    if ((e != ENOTEMPTY && e != EEXIST) || (flags & kRemoveContents) == 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "rmdir(%s)", path.c_str());
    RemoveContents(absolute, data, walker, flags);
    if ((flags & kKeepFolder) != 0)
        return CJyError::Success();
    if (TempFsUTF::rmdir_utf(absolute.c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "rmdir(%s)", path.c_str());
    return CJyError::Success();
}

CJyError RemoveFolder(const std::string& path, DWORD flags)
{
    return RemoveFolder(path, FVBasePtr(), nullptr, flags);
}

CJyError RemoveFolder(const std::wstring& path, DWORD flags)
{
    return RemoveFolder(FXString::ToString(path), flags);
}

CJyError GetMatchingFiles(const std::string& folder, const std::string& pattern, std::list<std::string>& files,
                          bool recursive)
{
    CPathMatch matcher;
    CJyError err = SetUpMatcher(matcher, pattern);
    if (err.IsError()) {
        const std::string text = err.AsString();
        return err.Push(FXLOC, "cmatch.initialize failed:%s", text.c_str());
    }
    FXVisitedFolders visited;
    visited.FirstVisit(folder.c_str());
    return CollectMatchingFiles(folder, matcher, pattern, files, recursive, visited);
}

CJyError GetMatchingFiles(const std::wstring& folder, const std::wstring& pattern, std::list<std::wstring>& files,
                          bool recursive)
{
    std::list<std::string> found;
    CJyError err = GetMatchingFiles(FXString::ToString(folder), FXString::ToString(pattern), found, recursive);
    for (const std::string& path : found)
        files.push_back(FXString::ToWstring(path));
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError DeleteMatchingFilesOlderThan(const std::string& folder, const std::string& pattern,
                                      const NATIVE_FILESYSTEM_TIMESTAMP& time, DWORD flags)
{
    CPathMatch matcher;
    CJyError err = SetUpMatcher(matcher, pattern);
    if (err.IsError())
        FX_LOG(-1, "cmatch.initialize failed:%s", err.AsString().c_str());
    // lstat: a link to a folder is never entered, so nothing outside the tree is deleted.
    return ForEachEntry(folder, false, -1, [&](const WalkEntry& entry, const struct stat& status) {
        if (!S_ISDIR(status.st_mode)) {
            if (!NameMatches(matcher, pattern, entry.name))
                return CJyError::Success();
            if (time != 0 && static_cast<NATIVE_FILESYSTEM_TIMESTAMP>(status.st_mtime) >= time)
                return CJyError::Success();
            if (TempFsUTF::unlink_utf(entry.path.c_str()) != 0)
                return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to remove directory '%s'", entry.path.c_str());
            return CJyError::Success();
        }
        if ((flags & kDescend) == 0)
            return CJyError::Success();
        CJyError err = DeleteMatchingFilesOlderThan(entry.path, pattern, time, flags);
        if (err.IsError())
            return err.Push(FXLOC);
        if (TempFsUTF::rmdir_utf(entry.path.c_str()) != 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to remove directory '%s'", entry.path.c_str());
        return CJyError::Success();
    });
}

CJyError DeleteMatchingFilesOlderThan(const std::wstring& folder, const std::wstring& pattern,
                                      const NATIVE_FILESYSTEM_TIMESTAMP& time, DWORD flags)
{
    return DeleteMatchingFilesOlderThan(FXString::ToString(folder), FXString::ToString(pattern), time, flags);
}

CJyError DeleteMatchingFiles(const std::string& folder, const std::string& pattern, DWORD flags)
{
    const NATIVE_FILESYSTEM_TIMESTAMP any = 0;
    CJyError err = DeleteMatchingFilesOlderThan(folder, pattern, any, flags & ~(kRemoveContents | kKeepFolder));
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError DeleteMatchingFiles(const std::wstring& folder, const std::wstring& pattern, DWORD flags)
{
    return DeleteMatchingFiles(FXString::ToString(folder), FXString::ToString(pattern), flags);
}

CJyError DeleteMatchingFiles(const std::string& pathPattern, DWORD flags)
{
    std::string folder;
    std::string pattern;
    CJyError err = FXPath::SplitParentPath(pathPattern, folder, pattern);
    if (!err.IsError())
        err = DeleteMatchingFiles(folder, pattern, flags);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError DeleteMatchingFiles(const std::wstring& pathPattern, DWORD flags)
{
    return DeleteMatchingFiles(FXString::ToString(pathPattern), flags);
}

}  // namespace FXFile

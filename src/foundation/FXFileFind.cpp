/*
 * Searches folders one entry at a time through find handles, in one of two ways. The default way
 * saves a descriptor of the current folder, opens the folder (first changing into an ancestor when
 * its name is too long), changes into it, and gives the stream and descriptor to the
 * auto_find_handle in a DIR_Wrapper; ending the search closes the stream and changes back. The
 * thread-safe way opens the folder by name, never changes folder, and marks records so Path()
 * joins folder and name. Both ways fill a CFileData through ReadEntry, and TakeStatus reads its
 * status later, on demand.
 */
#include "foundation/FXFileFind.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/CLogWriterInterface.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "foundation/TempFsUTF.h"

namespace {

const unsigned kInvalidHandle = 6;
const unsigned kNoMoreFiles = 18;
const LONGLONG kThreadSafeSearch = 0x2;

// Changes back to the saved folder and closes its descriptor; -1 does nothing.
void RestoreFolder(int savedFolder)
{
    // A negative value marks a search that saved no folder; the thread-safe way stores -1.
    if (savedFolder < 0)
        return;
    // A failure is only logged; the descriptor is still closed so it is not leaked.
    if (fchdir(savedFolder) != 0)
        FX_LOG(-1, "fchdir to the saved folder failed, error=%d", errno);
    close(savedFolder);
}

// Reads the next entry of the stream into the record.
CJyError ReadEntry(DIR* stream, FXFile::CFileData& entry)
{
    // The union gives readdir_r_utf room past the end of a plain dirent, as much as the name
    // layer's block size asks for.
    union {
        dirent fixed;
        char bytes[TempFsUTF::DIRENT_UTF_BLOCK_SIZE];
    } buffer;
    memset(&buffer, 0, sizeof(buffer));
    dirent* result = nullptr;
    // Cleared so that the end of the stream (code 0, no result) can be told apart from a read
    // error that only set errno.
    errno = 0;
    const int code = TempFsUTF::readdir_r_utf(stream, &buffer.fixed, &result);
    if (code == 0 && result != nullptr) {
        memcpy(&entry.entry, result, sizeof(entry.entry));
        entry.name = result->d_name;
        // A reused record must not keep the previous entry's status or flag.
        entry.statusState = 0;
        entry.flag = false;
        return CJyError::Success();
    }
    // The returned code wins over errno; when both are 0 the stream has ended, reported as
    // kNoMoreFiles.
    const int e = code != 0 ? code : errno;
    if (e != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "readdir_r fail");
    return FXErrorUtil::ErrorWin32(FXLOC, kNoMoreFiles, "No more entries");
}

// The next entry of the search the handle holds.
CJyError ReadNextEntry(const auto_find_handle& handle, FXFile::CFileData& entry)
{
    if (handle.get() == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, kInvalidHandle, "No search is open");
    return ReadEntry(handle.get()->stream, entry);
}

// The current folder when it fits the buffer the system's path limit asks for.
bool KnownCurrentFolder(std::string& folder)
{
    // pathconf gives -1 when there is no limit or on error; 4096 is used then.
    long size = pathconf(".", _PC_PATH_MAX);
    if (size <= 0)
        size = 4096;
    std::vector<char> buffer(static_cast<size_t>(size));
    // A current folder longer than the buffer makes getcwd fail, so ShortenTarget falls back to
    // climbing.
    if (TempFsUTF::getcwd_utf(buffer.data(), buffer.size()) == nullptr)
        return false;
    folder = buffer.data();
    return true;
}

// Makes target (whose opening failed with ENAMETOOLONG) relative to a folder the process can
// enter, entering it. False when no such folder is left.
bool ShortenTarget(std::string& target)
{
    std::string current;
    // First try: when target lies under the current folder, target is made relative to it and no
    // folder change is needed.
    if (KnownCurrentFolder(current) && FXPath::IsAncestorOf(current, target) &&
        !FXPath::RemovePathFromFileName(target, current).IsError())
        return true;
    std::string climb = target;
    std::string parent;
    std::string child;
    // Each pass takes the parent of the last candidate. For target "/x/y/z" where "/x/y" is too
    // long: chdir "/x/y" fails with ENAMETOOLONG, chdir "/x" succeeds, and target is made relative
    // to "/x". Any other error, or an empty parent, gives up.
    for (;;) {
        if (FXPath::SplitParentPath(climb, parent, child).IsError() || parent.empty())
            return false;
        if (TempFsUTF::chdir_utf(parent.c_str()) == 0)
            break;
        if (errno != ENAMETOOLONG)
            return false;
        climb = parent;
    }
    return !FXPath::RemovePathFromFileName(target, parent).IsError() && !target.empty();
}

}  // namespace

FVBase::~FVBase() {}

void CloseDirAndChangeDir(DIR_Wrapper* search)
{
    if (search == nullptr)
        return;
    if (search->stream != nullptr)
        TempFsUTF::closedir_utf(search->stream);
    RestoreFolder(search->savedFolder);
    delete search;
}

void auto_find_handle::reset(DIR_Wrapper* search)
{
    // Resetting to the wrapper already held must not end it, or the handle would keep a freed
    // pointer.
    if (m_search == search)
        return;
    // The old search ends first, so the folder it saved is current again before the new one is
    // held.
    CloseDirAndChangeDir(m_search);
    m_search = search;
}

namespace FXFile {

CFileData::CFileData() : statusState(0), statusError(0), threadSafe(0), flag(false)
{
    memset(&entry, 0, sizeof(entry));
    memset(&status, 0, sizeof(status));
}

CJyError CFileData::GetDeviceSize(unsigned long long& size) const
{
    std::string path = folder;
    FXPath::Append(path, name);
    const int fd = TempFsUTF::open_utf(path.c_str(), O_RDONLY);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Open failed on %s.", path.c_str());
    // errno is saved before close, which may overwrite it.
    auto fail = [&](const char* text) {
        const int e = errno;
        close(fd);
        return FXErrorUtil::ErrorErrNo(FXLOC, e, text, path.c_str());
    };
    int sectorSize = 0;
    if (ioctl(fd, BLKSSZGET, &sectorSize) != 0)
        return fail("ioctl BLKSSZGET  failed for volume %s");
    uint64_t bytes = 0;
    // BLKGETSIZE counts 512-byte sectors: 2048 sectors give 1048576 bytes.
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        unsigned long sectors = 0;
        if (ioctl(fd, BLKGETSIZE, &sectors) != 0)
            return fail("ioctl BLKGETSIZE failed for volume %s");
        bytes = static_cast<uint64_t>(sectors) * 512u;
    }
    int blockSize = 0;
    if (ioctl(fd, BLKBSZGET, &blockSize) != 0)
        return fail("ioctl BLKBSZGET failed for volume %s");
    // Rounds down to whole blocks: 10000 bytes with blockSize 4096 give 10000 - 1808 = 8192.
    if (blockSize > 0)
        bytes -= bytes % static_cast<uint64_t>(blockSize);
    size = bytes;
    close(fd);
    FX_LOG(2, "Device:%s\tSize:%llu", path.c_str(), size);
    return CJyError::Success();
}

std::string CFileData::Path() const
{
    // The default way has changed into the searched folder, so the bare name resolves there.
    if (threadSafe != 1)
        return name;
    std::string path = folder;
    FXPath::Append(path, name);
    return path;
}

bool CFileData::TakeStatus()
{
    // A failed read is kept and never retried; ReadEntry resets statusState for each new entry.
    if (statusState == 0) {
        errno = 0;
        if (TempFsUTF::lstat_utf(Path().c_str(), &status) == 0) {
            statusState = 1;
            statusError = 0;
        } else {
            statusState = -1;
            statusError = errno;
        }
    }
    return statusState == 1;
}

CJyError KWFindFirstFile(auto_find_handle& handle, const std::string& folder, CFileData& entry, LONGLONG flags)
{
    if ((flags & kThreadSafeSearch) != 0)
        return KWFindFirstFile_MultiThread(handle, folder, entry, flags);
    entry.folder = folder;
    // Ending the previous search first restores its saved folder, so the "." saved next is the
    // caller's folder and a relative folder resolves from it.
    handle.reset();
    const int savedFolder = open(".", O_RDONLY | O_DIRECTORY);
    if (savedFolder < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "opendir failed, Path=%s", folder.c_str());
    std::string target = folder;
    DIR* stream = nullptr;
    // After each ENAMETOOLONG, target is shortened to a name relative to the ancestor just
    // entered, and opendir is retried.
    for (;;) {
        stream = TempFsUTF::opendir_utf(target.c_str());
        if (stream != nullptr)
            break;
        const int e = errno;
        if (e != ENAMETOOLONG) {
            RestoreFolder(savedFolder);
            return FXErrorUtil::ErrorErrNo(FXLOC, e, "opendir failed, Path=%s", folder.c_str());
        }
        if (!ShortenTarget(target)) {
            const int climbError = errno;
            RestoreFolder(savedFolder);
            return FXErrorUtil::ErrorErrNo(
                FXLOC, climbError,
                "opendir failed, Path=%s is too long and we can't chdir to any of parent directory",
                folder.c_str());
        }
    }
    // target is relative to whatever ancestor ShortenTarget entered, or is the full folder name
    // when no shortening was needed.
    if (TempFsUTF::chdir_utf(target.c_str()) != 0) {
        const int e = errno;
        TempFsUTF::closedir_utf(stream);
        RestoreFolder(savedFolder);
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "chdir failed, Path=%s.", target.c_str());
    }
    // From here the handle owns the stream and descriptor, so they are released only through it,
    // even when the first read fails.
    handle.reset(new DIR_Wrapper{stream, savedFolder, folder});
    CJyError err = ReadEntry(stream, entry);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError KWFindFirstFile(auto_find_handle& handle, const std::string& folder, CFileData& entry)
{
    return KWFindFirstFile(handle, folder, entry, 0);
}

CJyError KWFindFirstFile(auto_find_handle& handle, const std::wstring& folder, CFileData& entry)
{
    // The wide name is converted, then searched the default way.
    CJyError err = KWFindFirstFile(handle, FXString::ToString(folder), entry, 0);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError KWFindNextFile(auto_find_handle& handle, CFileData& entry, LONGLONG flags)
{
    if ((flags & kThreadSafeSearch) != 0)
        return KWFindNextFile_MultiThread(handle, entry, flags);
    CJyError err = ReadNextEntry(handle, entry);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError KWFindNextFile(auto_find_handle& handle, CFileData& entry)
{
    return KWFindNextFile(handle, entry, 0);
}

CJyError KWFindFirstFile_MultiThread(auto_find_handle& handle, const std::string& folder, CFileData& entry,
                                     LONGLONG)
{
    entry.folder = folder;
    entry.threadSafe = 1;
    // Unlike the default way, a name over the path limit fails here.
    DIR* stream = TempFsUTF::opendir_utf(folder.c_str());
    if (stream == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "opendir failed, Path=%s", folder.c_str());
    // Ending this search closes only the stream; the current folder never changed.
    handle.reset(new DIR_Wrapper{stream, -1, std::string()});
    CJyError err = ReadEntry(stream, entry);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CJyError KWFindNextFile_MultiThread(auto_find_handle& handle, CFileData& entry, LONGLONG)
{
    // Set on every read so that Path() joins folder and name, even on a record that was filled by
    // the default way.
    entry.threadSafe = 1;
    CJyError err = ReadNextEntry(handle, entry);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

}  // namespace FXFile

/*
 * Implements the Windows-style file calls of FXFile on POSIX descriptors and stdio streams,
 * together with the move and reset logic of the two owning holders. Each call maps its Win32
 * arguments onto flags for open, lseek64, fsync, ftruncate64, rename or unlink. Most calls reach
 * the system through the TempFsUTF name layer, and a failing result becomes an ErrNo error built
 * from errno right after the call. Helpers in the unnamed namespace translate access bits, perform
 * one open into a holder, and retry reads and writes interrupted by signals. The wide-name
 * overloads only convert and forward, so all behaviour lives in the narrow forms.
 */
#include "foundation/FXFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFolder.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "foundation/TempFsUTF.h"

// Takes other's descriptor and closes the one held, unless the two are equal; other is left
// holding -1.
auto_handle& auto_handle::operator=(auto_handle&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

// Closing is skipped when the new descriptor equals the held one, so reset(get()) keeps that
// descriptor open instead of closing it and then holding a dead number.
void auto_handle::reset(int descriptor)
{
    if (m_fd != -1 && m_fd != descriptor)
        ::close(m_fd);
    m_fd = descriptor;
}

int auto_handle::release()
{
    const int descriptor = m_fd;
    m_fd = -1;
    return descriptor;
}

auto_fileptr& auto_fileptr::operator=(auto_fileptr&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

// As with auto_handle, passing the stream already held does not close it.
void auto_fileptr::reset(FILE* stream)
{
    if (m_stream != nullptr && m_stream != stream)
        fclose(m_stream);
    m_stream = stream;
}

FILE* auto_fileptr::release()
{
    FILE* stream = m_stream;
    m_stream = nullptr;
    return stream;
}

namespace FXFile {

namespace {

// Size of the single heap buffer that KWCopyFile reads into; it is also the byte count shown in
// that function's read-failure text.
const size_t kCopyBufferSize = 32768;
// open applies the process umask to these bits, so with umask 022 a new file gets 0644.
const mode_t kCreateMode = 0666;

// Only the read-write pair is tested, so any other bits in access have no effect: 0xC0000001 gives
// O_RDWR, 0x40000000 gives O_WRONLY, and 0 gives O_RDONLY.
int AccessFlags(DWORD access)
{
    const DWORD readWrite = GENERIC_READ | GENERIC_WRITE;
    if ((access & readWrite) == readWrite)
        return O_RDWR;
    if ((access & readWrite) == GENERIC_WRITE)
        return O_WRONLY;
    return O_RDONLY;
}

// One open into the handle, which closes what it held; the open's errno on failure.
CJyError OpenInto(auto_handle& handle, const std::string& name, int flags, const FXCodeLocation& location)
{
    const int descriptor = TempFsUTF::open_utf(name.c_str(), flags, kCreateMode);
    // errno is saved before reset, because closing the previously held descriptor may overwrite
    // it.
    const int e = errno;
    // The holder takes the result even when it is -1, so after a failed open it no longer holds
    // the old descriptor.
    handle.reset(descriptor);
    if (descriptor == -1)
        return FXErrorUtil::ErrorErrNo(location, e);
    return CJyError::Success();
}

// read() or write() resumed while interrupted.
ssize_t ReadRetrying(int descriptor, void* buffer, size_t size)
{
    ssize_t count;
    // The loop repeats only while read fails with EINTR; other errors and short counts go back to
    // the caller, with errno still set by the last read.
    do {
        count = ::read(descriptor, buffer, size);
    } while (count == -1 && errno == EINTR);
    return count;
}

ssize_t WriteRetrying(int descriptor, const void* data, size_t size)
{
    ssize_t count;
    do {
        count = ::write(descriptor, data, size);
    } while (count == -1 && errno == EINTR);
    return count;
}

}  // namespace

CJyError KWCreateFile(auto_handle& handle, const std::string& name, DWORD access, DWORD, FXSecurityAttributesArg,
                      DWORD disposition, DWORD, HANDLE)
{
    const int flags = AccessFlags(access);
    // CREATE_NEW adds O_CREAT|O_EXCL, so an existing file fails with EEXIST; TRUNCATE_EXISTING
    // adds O_TRUNC without O_CREAT, so a missing file fails.
    switch (disposition) {
    case CREATE_NEW:
        return OpenInto(handle, name, flags | O_CREAT | O_EXCL, FXLOC);
    case OPEN_EXISTING:
        return OpenInto(handle, name, flags, FXLOC);
    case TRUNCATE_EXISTING:
        return OpenInto(handle, name, flags | O_TRUNC, FXLOC);
    case CREATE_ALWAYS:
    // The two "always" dispositions first open without O_CREAT to learn whether the file exists,
    // and CREATE_ALWAYS already truncates on that first open. If that open fails for any reason, a
    // second open adds O_CREAT, and its result decides the outcome.
    case OPEN_ALWAYS: {
        const int first = disposition == CREATE_ALWAYS ? flags | O_TRUNC : flags;
        if (!OpenInto(handle, name, first, FXLOC).IsError()) {
            // Win32 tells the caller that the file was already there.
            errno = EEXIST;
            return CJyError::Success();
        }
        // When this second open also fails, its errno is reported, not the first one's.
        return OpenInto(handle, name, first | O_CREAT, FXLOC);
    }
    default:
        // The handle is emptied here too, so every failure path leaves it at -1.
        handle.reset();
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Unsupported disposition %d", static_cast<int>(disposition));
    }
}

CJyError KWCreateFile(auto_handle& handle, const std::wstring& name, DWORD access, DWORD share,
                      FXSecurityAttributesArg security, DWORD disposition, DWORD flags, HANDLE templateFile)
{
    return KWCreateFile(handle, FXString::ToString(name), access, share, security, disposition, flags, templateFile);
}

auto_handle KWCreateFile(const std::string& name, DWORD access, DWORD share, FXSecurityAttributesArg security,
                         DWORD disposition, DWORD flags, HANDLE templateFile)
{
    auto_handle handle;
    CJyError error = KWCreateFile(handle, name, access, share, security, disposition, flags, templateFile);
    // errno carries the failure to callers that only receive the handle. On success errno is left
    // as the open left it, for example EEXIST after OPEN_ALWAYS on an existing file.
    if (error.IsError())
        errno = FXErrorUtil::GetErrNo(error);
    return handle;
}

auto_handle KWCreateFile(const std::wstring& name, DWORD access, DWORD share, FXSecurityAttributesArg security,
                         DWORD disposition, DWORD flags, HANDLE templateFile)
{
    return KWCreateFile(FXString::ToString(name), access, share, security, disposition, flags, templateFile);
}

CJyError KWReadFile(const auto_handle& handle, void* buffer, size_t size, size_t* read, void*)
{
    // The errno used below is read immediately after ReadRetrying returns, before any other call
    // can change it.
    const ssize_t count = ReadRetrying(handle.get(), buffer, size);
    if (count == -1)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't read %d bytes from file", static_cast<int>(size));
    if (read != nullptr)
        *read = static_cast<size_t>(count);
    return CJyError::Success();
}

CJyError KWWriteFile(const auto_handle& handle, const void* data, size_t size, size_t* written, void*)
{
    const ssize_t count = WriteRetrying(handle.get(), data, size);
    if (count == -1)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't write %d bytes to file", static_cast<int>(size));
    if (written != nullptr)
        *written = static_cast<size_t>(count);
    return CJyError::Success();
}

CJyError KWSetFilePointer(const auto_handle& handle, long long distance, int method, long long* position)
{
    // Win32 method to whence: 0 and 1 map to SEEK_SET and SEEK_CUR, and every other value, such as
    // 2 or 7, maps to SEEK_END. The 64-bit call keeps offsets beyond 2 GiB representable.
    const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    const off64_t result = lseek64(handle.get(), static_cast<off64_t>(distance), whence);
    if (result == -1)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't seek to %lld", distance);
    if (position != nullptr)
        *position = static_cast<long long>(result);
    return CJyError::Success();
}

CJyError KWFlushFileBuffers(const auto_handle& handle)
{
    // fsync waits until the file's data reach the storage device, so this call can block for a
    // noticeable time.
    if (fsync(handle.get()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't flush file's buffers");
    return CJyError::Success();
}

CJyError KWTruncateFile(const auto_handle& handle, long long size)
{
    // ftruncate64 zero-fills when the size grows and drops bytes when it shrinks; the descriptor's
    // position is not moved.
    if (ftruncate64(handle.get(), static_cast<off64_t>(size)) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't resize file to %lld bytes: ", size);
    return CJyError::Success();
}

CJyError KWGetFileSize(const std::string& name, long long& size)
{
    struct stat record;
    if (TempFsUTF::stat_utf(name.c_str(), &record) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't stat %s", name.c_str());
    size = static_cast<long long>(record.st_size);
    return CJyError::Success();
}

CJyError KWGetFileSize(const std::wstring& name, long long& size)
{
    return KWGetFileSize(FXString::ToString(name), size);
}

CJyError GetFileTimes(const std::string& name, time_t* created, time_t* modified, time_t* accessed)
{
    struct stat record;
    if (TempFsUTF::stat_utf(name.c_str(), &record) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "File stat failed");
    // st_ctime is the last status change on POSIX, not a creation time, even though it fills the
    // created output.
    if (created != nullptr)
        *created = record.st_ctime;
    if (modified != nullptr)
        *modified = record.st_mtime;
    if (accessed != nullptr)
        *accessed = record.st_atime;
    return CJyError::Success();
}

CJyError GetFileTimes(const std::wstring& name, time_t* created, time_t* modified, time_t* accessed)
{
    return GetFileTimes(FXString::ToString(name), created, modified, accessed);
}

CJyError GetFileTimes(const std::string& name, CTimeStamp* created, CTimeStamp* modified, CTimeStamp* accessed)
{
    // The times start at zero and are read only after success, by which point all three have been
    // filled.
    time_t times[3] = {0, 0, 0};
    CJyError error = GetFileTimes(name, &times[0], &times[1], &times[2]);
    if (error.IsError())
        return error.Push(FXLOC);
    CTimeStamp* targets[3] = {created, modified, accessed};
    for (int i = 0; i < 3; ++i) {
        if (targets[i] != nullptr)
            *targets[i] = CTimeStamp::FromTimeT(times[i]);
    }
    return CJyError::Success();
}

CJyError GetFileTimes(const std::wstring& name, CTimeStamp* created, CTimeStamp* modified, CTimeStamp* accessed)
{
    return GetFileTimes(FXString::ToString(name), created, modified, accessed);
}

CJyError kwfopen(auto_fileptr& stream, const std::string& name, const std::string& mode)
{
    // The old stream is closed before opening, so a failed open leaves the holder empty rather
    // than still holding the previous stream.
    stream.reset();
    FILE* opened = nullptr;
    CJyError error = CJyUTFOSAPI::fopen(&opened, name.c_str(), mode.c_str());
    if (error.IsError())
        return error.Push(FXLOC);
    // The stream goes into the holder only after success; on failure opened stays local.
    stream.reset(opened);
    return CJyError::Success();
}

CJyError kwfopen(auto_fileptr& stream, const std::wstring& name, const std::wstring& mode)
{
    return kwfopen(stream, FXString::ToString(name), FXString::ToString(mode));
}

bool DoesFileExist(const std::string& name)
{
    struct stat record;
    // Any stat failure (missing file, no permission, bad name) yields false. Only folders are
    // excluded, so devices and pipes count as files.
    return TempFsUTF::stat_utf(name.c_str(), &record) == 0 && !S_ISDIR(record.st_mode);
}

bool DoesFileExist(const std::wstring& name)
{
    return DoesFileExist(FXString::ToString(name));
}

bool IsVolumeUnc(const std::string&)
{
    return false;
}

bool IsVolumeUnc(const std::wstring&)
{
    return false;
}

CJyError KWMoveFileEx(const std::string& from, const std::string& to, DWORD flags)
{
    // rename replaces an existing destination without notice, so without the flag the destination
    // is tested first.
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0 && FXPath::DoesPathExist(to))
        return FXErrorUtil::ErrorErrNo(FXLOC, EEXIST, "Destination file (%s) exists.", to.c_str());
    if (TempFsUTF::rename_utf(from.c_str(), to.c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed rename file (%s) to (%s).", from.c_str(), to.c_str());
    return CJyError::Success();
}

CJyError KWMoveFileEx(const std::wstring& from, const std::wstring& to, DWORD flags)
{
    return KWMoveFileEx(FXString::ToString(from), FXString::ToString(to), flags);
}

CJyError KWCopyFile(const std::string& from, const std::string& to, DWORD)
{
    // nothrow turns memory exhaustion into ErrNo ENOMEM instead of an exception, and the buffer is
    // taken before any file is opened.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
    if (!buffer)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOMEM);
    auto_handle source(TempFsUTF::open_utf(from.c_str(), O_RDONLY, 0));
    if (!source.valid())
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't open %s for reading", from.c_str());
    struct stat record;
    // The low twelve bits of from's mode (permissions plus setuid, setgid and sticky) become the
    // mode, so st_mode 0100755 gives 0755. open uses this mode only when it creates to; an
    // existing destination keeps its own bits.
    const mode_t mode = fstat(source.get(), &record) == 0 ? (record.st_mode & 07777) : kCreateMode;
    auto_handle destination(TempFsUTF::open_utf(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (!destination.valid())
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't open %s for writing", to.c_str());
    for (;;) {
        // Copying ends only when a read returns zero; each chunk holds at most 32768 bytes.
        const ssize_t count = ReadRetrying(source.get(), buffer.get(), kCopyBufferSize);
        if (count == 0)
            return CJyError::Success();
        if (count == -1)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't read %d bytes from %s",
                                           static_cast<int>(kCopyBufferSize), from.c_str());
        ssize_t done = 0;
        // Short writes resume from the offset already written. For a 32768-byte chunk where write
        // returns 20000, the next write sends the remaining 12768 bytes starting at offset 20000.
        while (done < count) {
            const ssize_t written = WriteRetrying(destination.get(), buffer.get() + done,
                                                  static_cast<size_t>(count - done));
            if (written == -1)
                return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't write %d bytes into %s",
                                               static_cast<int>(count - done), to.c_str());
            done += written;
        }
    }
}

CJyError KWCopyFile(const std::wstring& from, const std::wstring& to, DWORD flags)
{
    return KWCopyFile(FXString::ToString(from), FXString::ToString(to), flags);
}

CJyError RemoveFile(const std::string& name)
{
    std::string native;
    // Unlike the other calls, the name goes through FXPath::MakeNativePath and plain unlink, not
    // the TempFsUTF layer.
    CJyError error = FXPath::MakeNativePath(name, native);
    if (error.IsError())
        return error.Push(FXLOC, "FileName=%s", name.c_str());
    // unlink does not remove folders; for a folder name it fails and its errno is reported.
    if (::unlink(native.c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "unlink failed, FileName=%s", name.c_str());
    return CJyError::Success();
}

CJyError RemoveFile(const std::wstring& name)
{
    return RemoveFile(FXString::ToString(name));
}

CJyError CreateFolder(const std::string& name, LPSECURITY_ATTRIBUTES security)
{
    return FXFolder::CreateFolder(name, security);
}

CJyError CreateFolder(const std::wstring& name, LPSECURITY_ATTRIBUTES security)
{
    return FXFolder::CreateFolder(name, security);
}

CJyError CreateFoldersIteratively(const std::string& name, LPSECURITY_ATTRIBUTES security)
{
    return FXFolder::CreateFoldersIteratively(name, security);
}

CJyError CreateFoldersIteratively(const std::wstring& name, LPSECURITY_ATTRIBUTES security)
{
    return FXFolder::CreateFoldersIteratively(name, security);
}

}  // namespace FXFile

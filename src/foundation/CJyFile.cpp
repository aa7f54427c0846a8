/*
 * Wraps one open file that is either a raw descriptor or a stdio stream, and turns each failing
 * system call into a CJyError whose chain gains this file's locations as it returns. Most methods
 * branch first on the descriptor and then on the stream, and fail with Win32 code 6 when neither
 * is open. Each Open, and Attach, closes the current file first and records the absolute name
 * through Adopt. Size, IsEOF and Truncate are built on Seek. Static helpers cover path-based stat,
 * chmod, times, copying, deletion and whole-file reads and writes, the latter split into pieces
 * that fit the 32-bit counts of Read and Write.
 */
#include "foundation/CJyFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "foundation/CJyPath.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"

namespace {

// Copy moves data through one heap buffer of this many bytes.
const unsigned kCopyBufferSize = 65536;
// Whole-file reads and writes go through Read and Write, whose counts are 32-bit, in pieces of
// this size.
const unsigned kWholeFileChunk = 1u << 30;

const char* const kNoFileName = "FileName cannot be NULL or empty";

// Example: with 3 GiB left it gives three 1 GiB pieces; with 100 bytes left it gives 100.
unsigned NextPiece(unsigned long long left)
{
    return left < kWholeFileChunk ? static_cast<unsigned>(left) : kWholeFileChunk;
}

// errno is read at once, before any other call can overwrite it.
CJyError LastErrNo(const FXCodeLocation& location)
{
    const int e = errno;
    return FXErrorUtil::ErrorErrNo(location, e);
}

// Adds the location only to failures, so a success passes through with no chain allocated.
CJyError Pushed(CJyError error, const FXCodeLocation& location)
{
    if (error.IsError())
        error.Push(location);
    return error;
}

// fstat64 of an open descriptor; Win32 6 for none.
CJyError StatOfDescriptor(int descriptor, SJyFileStat& record, const FXCodeLocation& location)
{
    if (descriptor == -1)
        return FXErrorUtil::ErrorWin32(location, 6);
    if (fstat64(descriptor, &record) != 0)
        return LastErrNo(location);
    return CJyError::Success();
}

// The creation time is set to 0, as a stat record carries none; the others come from st_mtime and
// st_atime. Null pointers are skipped.
void TimesOf(const SJyFileStat& record, time_t* created, time_t* modified, time_t* accessed)
{
    if (created != nullptr)
        *created = 0;
    if (modified != nullptr)
        *modified = record.st_mtime;
    if (accessed != nullptr)
        *accessed = record.st_atime;
}

// Same as TimesOf but with CTimeStamp; the creation stamp is default-constructed.
void TimeStampsOf(const SJyFileStat& record, CTimeStamp* created, CTimeStamp* modified, CTimeStamp* accessed)
{
    if (created != nullptr)
        *created = CTimeStamp();
    if (modified != nullptr)
        *modified = CTimeStamp::FromTimeT(record.st_mtime);
    if (accessed != nullptr)
        *accessed = CTimeStamp::FromTimeT(record.st_atime);
}

}  // namespace

CJyFile::CJyFile() : m_fd(-1), m_stream(nullptr) {}

// The result of Close is dropped here; callers that must see a failed close call Close themselves,
// as WriteWholeFile does.
CJyFile::~CJyFile()
{
    Close();
}

// Each member is reset before its close call, so a failing close still leaves the object closed
// and a second Close does nothing. A failed descriptor close returns before the stream is looked
// at.
CJyError CJyFile::Close()
{
    if (m_fd != -1) {
        const int descriptor = m_fd;
        m_fd = -1;
        if (::close(descriptor) != 0)
            return LastErrNo(FXLOC);
    }
    if (m_stream != nullptr) {
        FILE* stream = m_stream;
        m_stream = nullptr;
        if (fclose(stream) != 0)
            return LastErrNo(FXLOC);
    }
    return CJyError::Success();
}

// Records the absolute form of the path as the name that GetName and SetTimes use later.
CJyError CJyFile::Adopt(const char* path)
{
    m_name = CJyPath::AbsPath(path);
    return CJyError::Success();
}

// A failed close of the current file aborts the open. On a failed open m_fd is reset to -1 and
// m_name keeps its earlier value, since Close does not clear it.
CJyError CJyFile::Open(const char* path, int flags, int mode)
{
    CJyError error = Close();
    if (error.IsError())
        return error.Push(FXLOC);
    error = CJyUTFOSAPI::open(&m_fd, path, flags, mode);
    if (error.IsError()) {
        m_fd = -1;
        return error.Push(FXLOC);
    }
    return Adopt(path);
}

// Same as the three-argument Open but goes through open2, with the extra argument placed before
// the mode.
CJyError CJyFile::Open(const char* path, int flags, int mode, int ignored)
{
    CJyError error = Close();
    if (error.IsError())
        return error.Push(FXLOC);
    error = CJyUTFOSAPI::open2(&m_fd, path, flags, ignored, mode);
    if (error.IsError()) {
        m_fd = -1;
        return error.Push(FXLOC);
    }
    return Adopt(path);
}

// Only the stream open checks its arguments up front; an empty path or mode fails before the
// current file is closed.
CJyError CJyFile::Open(const char* path, const char* mode)
{
    if (path == nullptr || path[0] == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "%s", kNoFileName);
    if (mode == nullptr || mode[0] == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Mode cannot be NULL or empty");
    CJyError error = Close();
    if (error.IsError())
        return error.Push(FXLOC);
    error = CJyUTFOSAPI::fopen(&m_stream, path, mode);
    if (error.IsError()) {
        m_stream = nullptr;
        return error.Push(FXLOC);
    }
    return Adopt(path);
}

// *count is zeroed first so that it is defined on every path, including the no-file error. For a
// descriptor the loop retries reads interrupted by signals and continues after short reads until
// length bytes or end of file; on error *count tells how many bytes arrived before it.
CJyError CJyFile::Read(void* buffer, unsigned length, unsigned* count)
{
    if (count != nullptr)
        *count = 0;
    if (m_fd != -1) {
        char* cursor = static_cast<char*>(buffer);
        unsigned left = length;
        unsigned total = 0;
        while (left > 0) {
            const ssize_t n = ::read(m_fd, cursor, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (count != nullptr)
                    *count = total;
                return LastErrNo(FXLOC);
            }
            if (n == 0)
                break;
            total += static_cast<unsigned>(n);
            cursor += n;
            left -= static_cast<unsigned>(n);
        }
        if (count != nullptr)
            *count = total;
        return CJyError::Success();
    }
    if (m_stream != nullptr) {
        const size_t n = fread(buffer, 1, length, m_stream);
        // errno is captured right after fread and before feof, because a short read is an error
        // only when the stream is not at end of file.
        const int e = errno;
        if (count != nullptr)
            *count = static_cast<unsigned>(n);
        if (n < length && !feof(m_stream))
            return FXErrorUtil::ErrorErrNo(FXLOC, e);
        return CJyError::Success();
    }
    return FXErrorUtil::ErrorWin32(FXLOC, 6);
}

// A descriptor write loops over partial writes and EINTR until every byte is out; the stream path
// writes one item of length bytes. *written is set only on success and then equals length.
CJyError CJyFile::Write(const void* data, unsigned length, unsigned* written)
{
    if (m_fd != -1) {
        const char* cursor = static_cast<const char*>(data);
        unsigned left = length;
        while (left > 0) {
            const ssize_t n = ::write(m_fd, cursor, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return LastErrNo(FXLOC);
            }
            cursor += n;
            left -= static_cast<unsigned>(n);
        }
    } else if (m_stream != nullptr) {
        // A stream reports one item of zero bytes as not written; nothing to write is success,
        // as for a descriptor.
        if (length != 0 && fwrite(data, length, 1, m_stream) != 1)
            return LastErrNo(FXLOC);
    } else {
        return FXErrorUtil::ErrorWin32(FXLOC, 6);
    }
    if (written != nullptr)
        *written = length;
    return CJyError::Success();
}

// The new position is returned only when asked for. For a stream it is read back with ftello64,
// which can fail after a successful seek and leave the stream moved.
CJyError CJyFile::Seek(offset distance, int whence, offset* position)
{
    if (m_fd != -1) {
        const off64_t result = lseek64(m_fd, distance, whence);
        if (result == -1)
            return LastErrNo(FXLOC);
        if (position != nullptr)
            *position = result;
        return CJyError::Success();
    }
    if (m_stream != nullptr) {
        if (fseeko64(m_stream, distance, whence) != 0)
            return LastErrNo(FXLOC);
        if (position != nullptr) {
            *position = ftello64(m_stream);
            if (*position == -1)
                return LastErrNo(FXLOC);
        }
        return CJyError::Success();
    }
    return FXErrorUtil::ErrorWin32(FXLOC, 6);
}

// lseek64 and ftello64 both report failure as -1, so one check covers both branches.
CJyError CJyFile::Tell(offset& position)
{
    if (m_fd != -1)
        position = lseek64(m_fd, 0, SEEK_CUR);
    else if (m_stream != nullptr)
        position = ftello64(m_stream);
    else
        return FXErrorUtil::ErrorWin32(FXLOC, 6);
    if (position == -1)
        return LastErrNo(FXLOC);
    return CJyError::Success();
}

// The current position is saved, the end offset becomes the size, and the position is restored.
// Example: at position 10 in a 100-byte file, it seeks to 100, back to 10 and returns 100. A
// failed step skips the rest, so the position may be left at the end.
CJyError CJyFile::Size(unsigned long long& size)
{
    offset current = 0;
    offset end = 0;
    CJyError error = Seek(0, SEEK_CUR, &current);
    if (!error.IsError())
        error = Seek(0, SEEK_END, &end);
    if (!error.IsError())
        error = Seek(current, SEEK_SET, nullptr);
    if (error.IsError())
        return error.Push(FXLOC);
    size = static_cast<unsigned long long>(end);
    return error;
}

// Like Size, but the restoring seek is skipped when the file was already at the end, since the
// seek to the end left it there.
CJyError CJyFile::IsEOF(bool& eof)
{
    offset current = 0;
    offset end = 0;
    CJyError error = Seek(0, SEEK_CUR, &current);
    if (!error.IsError())
        error = Seek(0, SEEK_END, &end);
    if (!error.IsError() && current != end)
        error = Seek(current, SEEK_SET, nullptr);
    if (error.IsError())
        return error.Push(FXLOC);
    eof = current == end;
    return error;
}

// For a stream, the stdio buffer is flushed before the descriptor is synced, as fsync alone would
// miss data still in that buffer.
CJyError CJyFile::Flush()
{
    if (m_stream != nullptr) {
        if (fflush(m_stream) != 0 || fsync(fileno(m_stream)) != 0)
            return LastErrNo(FXLOC);
        return CJyError::Success();
    }
    if (m_fd != -1) {
        if (fsync(m_fd) != 0)
            return LastErrNo(FXLOC);
        return CJyError::Success();
    }
    return FXErrorUtil::ErrorWin32(FXLOC, 6);
}

// A stream is flushed first so that buffered data reaches the descriptor before its length
// changes. A length of -1 means cutting at the current position, which Seek writes back into
// length: at position 40, the file becomes 40 bytes. Otherwise the position is first moved to the
// new length.
CJyError CJyFile::Truncate(offset length)
{
    CJyError error;
    if (m_stream != nullptr) {
        error = Flush();
        if (error.IsError())
            return error.Push(FXLOC);
    }
    if (length == -1)
        error = Seek(0, SEEK_CUR, &length);
    else
        error = Seek(length, SEEK_SET, nullptr);
    if (error.IsError())
        return error.Push(FXLOC);
    if (ftruncate64(GetFD(), length) != 0)
        return LastErrNo(FXLOC);
    return CJyError::Success();
}

// The descriptor under either kind of file, or -1 when nothing is open; Chmod, Truncate and the
// time getters go through it.
int CJyFile::GetFD() const
{
    if (m_fd != -1)
        return m_fd;
    if (m_stream != nullptr)
        return fileno(m_stream);
    return -1;
}

const char* CJyFile::GetName() const
{
    return m_name.c_str();
}

bool CJyFile::IsValid() const
{
    return m_fd != -1 || m_stream != nullptr;
}

// Takes ownership of the descriptor, which Close will close later. The descriptor itself is not
// checked, so passing -1 leaves the object closed but with the new name.
CJyError CJyFile::Attach(int descriptor, const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "%s", kNoFileName);
    CJyError error = Close();
    if (error.IsError())
        return error.Push(FXLOC);
    m_fd = descriptor;
    return Adopt(name);
}

// Only a descriptor can be detached; a stream gives -1 and stays open. Ownership passes to the
// caller, who must close the descriptor.
int CJyFile::Detach(CJyString* name)
{
    if (m_fd == -1)
        return -1;
    if (name != nullptr)
        *name = m_name;
    m_name.Clear();
    const int descriptor = m_fd;
    m_fd = -1;
    return descriptor;
}

CJyError CJyFile::Chmod(int mode)
{
    const int descriptor = GetFD();
    if (descriptor == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 6);
    if (fchmod(descriptor, static_cast<mode_t>(mode)) != 0)
        return LastErrNo(FXLOC);
    return CJyError::Success();
}

CJyError CJyFile::GetTimes(time_t* created, time_t* modified, time_t* accessed)
{
    SJyFileStat record;
    CJyError error = StatOfDescriptor(GetFD(), record, FXLOC);
    if (!error.IsError())
        TimesOf(record, created, modified, accessed);
    return error;
}

CJyError CJyFile::GetTimes(CTimeStamp* created, CTimeStamp* modified, CTimeStamp* accessed)
{
    SJyFileStat record;
    CJyError error = StatOfDescriptor(GetFD(), record, FXLOC);
    if (!error.IsError())
        TimeStampsOf(record, created, modified, accessed);
    return error;
}

// Works by name, not by descriptor, so it needs the name recorded by Open or Attach and acts on
// whatever file that path names at the time of the call.
CJyError CJyFile::SetTimes(time_t* created, time_t* modified, time_t* accessed)
{
    if (m_name.Length() == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "%s", kNoFileName);
    return Pushed(SetTimes(m_name.c_str(), created, modified, accessed), FXLOC);
}

CJyError CJyFile::Stat(const char* path, SJyFileStat& record)
{
    if (stat64(path, &record) != 0)
        return LastErrNo(FXLOC);
    return CJyError::Success();
}

CJyError CJyFile::Chmod(const char* path, int mode)
{
    if (::chmod(path, static_cast<mode_t>(mode)) != 0)
        return LastErrNo(FXLOC);
    return CJyError::Success();
}

CJyError CJyFile::GetTimes(const char* path, time_t* created, time_t* modified, time_t* accessed)
{
    SJyFileStat record;
    if (stat64(path, &record) != 0)
        return LastErrNo(FXLOC);
    TimesOf(record, created, modified, accessed);
    return CJyError::Success();
}

CJyError CJyFile::GetTimes(const std::string& path, CTimeStamp* created, CTimeStamp* modified, CTimeStamp* accessed)
{
    SJyFileStat record;
    if (stat64(path.c_str(), &record) != 0)
        return LastErrNo(FXLOC);
    TimeStampsOf(record, created, modified, accessed);
    return CJyError::Success();
}

// The creation time is ignored. A missing modified or accessed time is filled in from the file's
// current times, so only the given ones change; when both are given, no stat is made.
CJyError CJyFile::SetTimes(const char* path, time_t*, time_t* modified, time_t* accessed)
{
    time_t currentModified = 0;
    time_t currentAccessed = 0;
    if (modified == nullptr || accessed == nullptr) {
        CJyError error = GetTimes(path, nullptr, &currentModified, &currentAccessed);
        if (error.IsError())
            return error.Push(FXLOC);
    }
    struct utimbuf times;
    times.actime = accessed != nullptr ? *accessed : currentAccessed;
    times.modtime = modified != nullptr ? *modified : currentModified;
    if (::utime(path, &times) != 0)
        return LastErrNo(FXLOC);
    return CJyError::Success();
}

CJyError CJyFile::EnableLongNamespace(const char*)
{
    return CJyError::Success();
}

// Opens the source, creates or truncates the destination with mode 0777 as reduced by the process
// umask, then copies in buffer-sized chunks until the source reports end of file. A failure after
// the destination was opened leaves it partly written; both files close through their destructors
// on every path.
CJyError CJyFile::Copy(const char* source, const char* destination)
{
    CJyFile from;
    CJyError error = from.Open(source, O_RDONLY, 0);
    if (error.IsError())
        return error.Push(FXLOC);
    CJyFile to;
    error = to.Open(destination, O_WRONLY | O_CREAT | O_TRUNC, 0777);
    if (error.IsError())
        return error.Push(FXLOC);
    char* buffer = new (std::nothrow) char[kCopyBufferSize];
    if (buffer == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 8, "Not enough memory");
    for (;;) {
        bool eof = false;
        // Each round checks for end of file with IsEOF, which costs two or three seeks, before it
        // reads.
        error = from.IsEOF(eof);
        if (error.IsError() || eof)
            break;
        unsigned count = 0;
        error = from.Read(buffer, kCopyBufferSize, &count);
        // A source that shrank meanwhile ends the copy at its new end.
        if (error.IsError() || count == 0)
            break;
        error = to.Write(buffer, count, nullptr);
        if (error.IsError())
            break;
    }
    delete[] buffer;
    return Pushed(error, FXLOC);
}

// Reads up to length bytes in pieces; count grows even on error, so the caller sees how much
// arrived. A short piece means end of file and stops with success, so count can be less than
// length.
CJyError CJyFile::ReadAll(char* buffer, unsigned long long length, unsigned long long& count)
{
    count = 0;
    while (count < length) {
        const unsigned piece = NextPiece(length - count);
        unsigned got = 0;
        CJyError error = Read(buffer + count, piece, &got);
        count += got;
        if (error.IsError())
            return error.Push(FXLOC);
        if (got < piece)
            break;
    }
    return CJyError::Success();
}

// Write either writes every byte of a piece or fails, so done advances by the full piece.
CJyError CJyFile::WriteAll(const char* data, unsigned long long length)
{
    unsigned long long done = 0;
    while (done < length) {
        const unsigned piece = NextPiece(length - done);
        CJyError error = Write(data + done, piece, nullptr);
        if (error.IsError())
            return error.Push(FXLOC);
        done += piece;
    }
    return CJyError::Success();
}

// The caller owns *data and frees it with delete[]; *data is written only on success. An empty
// file is reported as an error.
CJyError CJyFile::ReadWholeFile(const char* path, char** data, size_t& length)
{
    if (path == nullptr || data == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87);
    CJyFile file;
    CJyError error = file.Open(path, O_RDONLY, 0400);
    if (error.IsError())
        return error.Push(FXLOC);
    unsigned long long size = 0;
    error = file.Size(size);
    if (error.IsError()) {
        file.Close();
        return error.Push(FXLOC);
    }
    if (size == 0) {
        file.Close();
        return FXErrorUtil::ErrorWin32(FXLOC, 4306, "FileSize is <= 0");
    }
    // The check keeps size + 2 from wrapping. Example: a 10-byte file gets a 12-byte buffer with
    // zero bytes at 10 and 11, which ends it both as a narrow string and as a 16-bit one.
    char* buffer = size <= SIZE_MAX - 2 ? new (std::nothrow) char[size + 2] : nullptr;
    if (buffer == nullptr) {
        file.Close();
        return FXErrorUtil::ErrorWin32(FXLOC, 8, "Not enough memory");
    }
    unsigned long long count = 0;
    error = file.ReadAll(buffer, size, count);
    // length reports the bytes read even on failure; it can be less than size if the file shrank.
    length = static_cast<size_t>(count);
    file.Close();
    if (error.IsError()) {
        delete[] buffer;
        return error.Push(FXLOC);
    }
    buffer[count] = '\0';
    buffer[count + 1] = '\0';
    *data = buffer;
    return CJyError::Success();
}

// The text is taken up to the first zero byte, so a file containing a zero byte gives a shorter
// string, and that mismatch with length is returned as an error.
CJyError CJyFile::ReadWholeFile(const char* path, std::string& text)
{
    char* data = nullptr;
    size_t length = 0;
    CJyError error = ReadWholeFile(path, &data, length);
    if (error.IsError())
        return error.Push(FXLOC);
    text.assign(data);
    delete[] data;
    if (text.size() != length)
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "FileSize != StringSize");
    return error;
}

// Creates or truncates the file with mode 0644 and writes the whole string; an empty string leaves
// an empty file.
CJyError CJyFile::WriteWholeFile(const std::string& path, const std::string& data)
{
    CJyFile file;
    CJyError error = file.Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (error.IsError())
        return error.Push(FXLOC);
    error = file.WriteAll(data.data(), data.size());
    if (error.IsError()) {
        file.Close();
        return error.Push(FXLOC);
    }
    // A close that fails after the writes may have lost them (a network file system reports
    // write-back failures there), so it is not ignored.
    return Pushed(file.Close(), FXLOC);
}

// Without DELETE_NO_EXIST_CHECK, a name that lstat cannot find counts as already deleted. A plain
// unlink is tried first unless DELETE_FORCE_ONLY is set. Only DELETE_FORCE or DELETE_FORCE_ONLY
// leads on to the forced path: a mode change, a permission grant and a second unlink.
CJyError CJyFile::Delete(const char* path, DWORD flags)
{
    if (path == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "FileName=(null)");
    if (path[0] == '\0')
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "FileName=[]");
    struct stat record;
    // lstat, not stat: a dangling symbolic link exists and is deleted like any other name.
    if ((flags & DELETE_NO_EXIST_CHECK) == 0 && CJyUTFOSAPI::lstat(path, &record).IsError())
        return CJyError::Success();
    CJyError error;
    if ((flags & DELETE_FORCE_ONLY) == 0) {
        error = CJyUTFOSAPI::unlink(path);
        if (!error.IsError())
            return error;
        if ((flags & DELETE_FORCE) == 0)
            return error.Push(FXLOC);
    }
    // Changing the mode follows a symbolic link: it would make the link's target (a system file,
    // say) writable for everyone, while unlinking the link needs no change at all. The name is
    // looked at right before the change, to leave as little time as possible for a swap.
    error = CJyUTFOSAPI::lstat(path, &record);
    // A name that vanished in the meantime counts as deleted.
    if (error.IsError() && FXErrorUtil::IsErrNo(error, ENOENT))
        return CJyError::Success();
    // When lstat fails for another reason, the mode change is still tried, and its own error
    // decides the outcome.
    if (error.IsError() || !S_ISLNK(record.st_mode)) {
        error = CJyUTFOSAPI::chmod(path, 0666);
        if (error.IsError()) {
            if (FXErrorUtil::IsErrNo(error, ENOENT))
                return CJyError::Success();
            // With DELETE_IGNORE_CHMOD, a failed mode change does not stop the delete.
            if ((flags & DELETE_IGNORE_CHMOD) == 0)
                return error.Push(FXLOC, "Failed to change the mode of the file [%s] to read/write", path);
        }
    }
    error = CJyPath::GrantDeletePermissionsEx(path);
    if (error.IsError())
        return error.Push(FXLOC);
    return Pushed(CJyUTFOSAPI::unlink(path), FXLOC);
}

// Maps the boolean onto the flags: true forces the delete, and false tries a single unlink after
// the existence check.
CJyError CJyFile::Delete(const char* path, bool force)
{
    return Delete(path, force ? DELETE_FORCE : static_cast<DWORD>(0));
}

#pragma once
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/CJyError.h"
#include "foundation/CTimeStamp.h"
#include "foundation/FXFileFind.h"
#include "foundation/FXTypes.h"

// Names of the Windows file calls that this interface takes in their Windows form.
struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    int bInheritHandle;
};
typedef _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef void* HANDLE;

// Access bits: both give read-write, GENERIC_WRITE alone write-only, anything else read-only.
const DWORD GENERIC_READ = 0x80000000u;
const DWORD GENERIC_WRITE = 0x40000000u;
const DWORD FILE_SHARE_READ = 0x1u;
const DWORD FILE_SHARE_WRITE = 0x2u;
// Creation dispositions.
const DWORD CREATE_NEW = 1;
const DWORD CREATE_ALWAYS = 2;
const DWORD OPEN_EXISTING = 3;
const DWORD OPEN_ALWAYS = 4;
const DWORD TRUNCATE_EXISTING = 5;
// Move methods of KWSetFilePointer; every other value also seeks from the end.
const int FILE_BEGIN = 0;
const int FILE_CURRENT = 1;
const int FILE_END = 2;
// The one move flag that is honoured: an existing destination may be replaced.
const DWORD MOVEFILE_REPLACE_EXISTING = 0x1u;

// Owns one POSIX descriptor (-1: none) and closes it when destroyed; it stands where the Win32
// calls have a handle. Movable, not copyable.
class auto_handle {
public:
    explicit auto_handle(int descriptor = -1) : m_fd(descriptor) {}
    ~auto_handle() { reset(); }
    auto_handle(auto_handle&& other) noexcept : m_fd(other.release()) {}
    auto_handle& operator=(auto_handle&& other) noexcept;
    auto_handle(const auto_handle&) = delete;
    auto_handle& operator=(const auto_handle&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd != -1; }
    // Closes the descriptor held, if any, and holds the given one.
    void reset(int descriptor = -1);
    // Gives up the descriptor without closing it.
    int release();

private:
    int m_fd;
};

// Owns one stdio stream (null: none) and closes it when destroyed. Movable, not copyable.
class auto_fileptr {
public:
    explicit auto_fileptr(FILE* stream = nullptr) : m_stream(stream) {}
    ~auto_fileptr() { reset(); }
    auto_fileptr(auto_fileptr&& other) noexcept : m_stream(other.release()) {}
    auto_fileptr& operator=(auto_fileptr&& other) noexcept;
    auto_fileptr(const auto_fileptr&) = delete;
    auto_fileptr& operator=(const auto_fileptr&) = delete;

    FILE* get() const { return m_stream; }
    // Closes the stream held, if any, and holds the given one.
    void reset(FILE* stream = nullptr);
    FILE* release();

private:
    FILE* m_stream;
};

// The security-attributes argument of KWCreateFile: a typed pointer, an untyped one or null.
// It is ignored on this platform.
class FXSecurityAttributesArg {
public:
    FXSecurityAttributesArg(LPSECURITY_ATTRIBUTES) {}
    FXSecurityAttributesArg(const void*) {}
    FXSecurityAttributesArg(std::nullptr_t) {}
};

// The Windows file calls on POSIX, for code written against them. Names are UTF-8 and reach the
// system through the UTF-8 name layer; every wide overload converts its names to UTF-8 and calls
// the narrow form. Results are CJyError values: success, or the ErrNo error of the failing call's
// errno with this function's location and the text given below; failures of the layers below
// come back with this function's location pushed. Short reads and writes are successes; only
// EINTR is retried. Share modes, flags, templates and overlapped arguments are ignored. No state;
// a handle is used by one thread at a time.
namespace FXFile {

// Opens name with the access bits and the disposition (1 to 5, mode 0666 before the umask) into
// handle, closing the descriptor it held; handle holds -1 after a failure. CREATE_ALWAYS and
// OPEN_ALWAYS on an existing file succeed with errno set to EEXIST. Another disposition: ErrNo
// EINVAL "Unsupported disposition <value>". A failing open: its ErrNo without text.
CJyError KWCreateFile(auto_handle& handle, const std::string& name, DWORD access, DWORD share,
                      FXSecurityAttributesArg security, DWORD disposition, DWORD flags, HANDLE templateFile);
CJyError KWCreateFile(auto_handle& handle, const std::wstring& name, DWORD access, DWORD share,
                      FXSecurityAttributesArg security, DWORD disposition, DWORD flags, HANDLE templateFile);
// The same into a new handle; after a failure it holds -1 and errno is the error's errno.
auto_handle KWCreateFile(const std::string& name, DWORD access, DWORD share, FXSecurityAttributesArg security,
                         DWORD disposition, DWORD flags, HANDLE templateFile);
auto_handle KWCreateFile(const std::wstring& name, DWORD access, DWORD share, FXSecurityAttributesArg security,
                         DWORD disposition, DWORD flags, HANDLE templateFile);

// One read of up to size bytes; read (may be null) receives the count, 0 at the end of the file.
// Failure: "Couldn't read <size> bytes from file".
CJyError KWReadFile(const auto_handle& handle, void* buffer, size_t size, size_t* read, void* overlapped);
// One write; written (may be null) receives the count. Failure: "Couldn't write <size> bytes to
// file".
CJyError KWWriteFile(const auto_handle& handle, const void* data, size_t size, size_t* written, void* overlapped);
// Moves by distance from the start (0), the current position (1) or the end (any other method);
// position (may be null) receives the new position. Failure: "Couldn't seek to <distance>".
CJyError KWSetFilePointer(const auto_handle& handle, long long distance, int method, long long* position);
// Failure: "Couldn't flush file's buffers".
CJyError KWFlushFileBuffers(const auto_handle& handle);
// Sets the length (shorter or longer). Failure: "Couldn't resize file to <size> bytes: ".
CJyError KWTruncateFile(const auto_handle& handle, long long size);

// Failure: "Couldn't stat <name>".
CJyError KWGetFileSize(const std::string& name, long long& size);
CJyError KWGetFileSize(const std::wstring& name, long long& size);
// The status-change, modification and access times; null pointers are skipped (all null only
// tests that the file can be examined). Failure: "File stat failed".
CJyError GetFileTimes(const std::string& name, time_t* created, time_t* modified, time_t* accessed);
CJyError GetFileTimes(const std::wstring& name, time_t* created, time_t* modified, time_t* accessed);
// The same as time stamps (a time of 0 stays 0).
CJyError GetFileTimes(const std::string& name, CTimeStamp* created, CTimeStamp* modified, CTimeStamp* accessed);
CJyError GetFileTimes(const std::wstring& name, CTimeStamp* created, CTimeStamp* modified, CTimeStamp* accessed);

// Closes the stream the holder has, then opens name with the fopen mode into it (empty after a
// failure).
CJyError kwfopen(auto_fileptr& stream, const std::string& name, const std::string& mode);
CJyError kwfopen(auto_fileptr& stream, const std::wstring& name, const std::wstring& mode);

// True when name can be examined and is not a folder.
bool DoesFileExist(const std::string& name);
bool DoesFileExist(const std::wstring& name);
// Always false on this platform.
bool IsVolumeUnc(const std::string& name);
bool IsVolumeUnc(const std::wstring& name);

// Renames from to to. Without MOVEFILE_REPLACE_EXISTING an existing destination fails with ErrNo
// EEXIST "Destination file (<to>) exists." and nothing changes. A failing rename: "Failed rename
// file (<from>) to (<to>)."; moves across file systems are not attempted (EXDEV).
CJyError KWMoveFileEx(const std::string& from, const std::string& to, DWORD flags);
CJyError KWMoveFileEx(const std::wstring& from, const std::wstring& to, DWORD flags);
// Copies the bytes of from into to (created or truncated, with from's permission bits; 0666 when
// they cannot be read). Owner and times are not carried over; a partly written destination
// stays. Failures: "Couldn't open <from> for reading", "Couldn't open <to> for writing",
// "Couldn't read 32768 bytes from <from>", "Couldn't write <bytes left> bytes into <to>". flags
// are ignored.
CJyError KWCopyFile(const std::string& from, const std::string& to, DWORD flags);
CJyError KWCopyFile(const std::wstring& from, const std::wstring& to, DWORD flags);
// Unlinks name. A name that cannot be converted comes back with "FileName=<name>" pushed; a
// failing unlink: "unlink failed, FileName=<name>".
CJyError RemoveFile(const std::string& name);
CJyError RemoveFile(const std::wstring& name);

// FXFolder::CreateFolder and FXFolder::CreateFoldersIteratively.
CJyError CreateFolder(const std::string& name, LPSECURITY_ATTRIBUTES security);
CJyError CreateFolder(const std::wstring& name, LPSECURITY_ATTRIBUTES security);
CJyError CreateFoldersIteratively(const std::string& name, LPSECURITY_ATTRIBUTES security);
CJyError CreateFoldersIteratively(const std::wstring& name, LPSECURITY_ATTRIBUTES security);

}  // namespace FXFile

/*
 * Lets callers use POSIX file and directory calls with UTF-8 names and get a CJyError instead of a
 * return code. Most wrappers convert each name to the local encoding through Convert, make the
 * system call on the converted name, and turn a failure into an ErrNo error built from errno read
 * right after the call. CallNamed, CallNamedPair and CallWithOutput hold that sequence;
 * CallWithOutput also refuses a null output pointer with Win32 error 87 before any conversion. The
 * other direction, LocalEncodingToUTF8, returns the system text unchanged.
 */
#include "foundation/CJyUTFOSAPI.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXSystemCalls.h"
#include "foundation/TempFsUTF.h"

namespace {

// The system form of name; a failed conversion comes back with the caller's location pushed.
CJyError Convert(const FXCodeLocation& location, const char* name, std::string& systemName)
{
    // Pushing the location makes the error trace show the wrapper that asked for the conversion as
    // well as UTF8ToLocalEncoding's own location.
    CJyError error = CJyUTFOSAPI::UTF8ToLocalEncoding(name, systemName);
    if (error.IsError())
        error.Push(location);
    return error;
}

CJyError Outcome(const FXCodeLocation& location, bool failed)
{
    if (!failed)
        return CJyError::Success();
    // errno is copied at once, before the error helper can make calls that change it.
    const int e = errno;
    return FXErrorUtil::ErrorErrNo(location, e);
}

// Converts the name and makes the call; a non-zero result is an ErrNo error.
template <typename Call>
CJyError CallNamed(const FXCodeLocation& location, const char* name, Call call)
{
    std::string systemName;
    CJyError error = Convert(location, name, systemName);
    if (error.IsError())
        return error;
    // Every call routed here reports failure as a non-zero result, for example -1 from ::access or
    // ::rmdir.
    return Outcome(location, call(systemName.c_str()) != 0);
}

// Converts both names, the first first; a non-zero result is an ErrNo error.
template <typename Call>
CJyError CallNamedPair(const FXCodeLocation& location, const char* first, const char* second, Call call)
{
    std::string firstName;
    // The second name is converted only after the first succeeds, so a bad first name is the one
    // reported.
    CJyError error = Convert(location, first, firstName);
    if (error.IsError())
        return error;
    std::string secondName;
    error = Convert(location, second, secondName);
    if (error.IsError())
        return error;
    return Outcome(location, call(firstName.c_str(), secondName.c_str()) != 0);
}

// The calls that store their result through an output pointer: the pointer is checked first
// (Win32 87 with nullText), then the name is converted and the call's result stored; a result
// that failed() is the ErrNo error that failure(location, errno, systemName) makes.
template <typename T, typename Call, typename Failed, typename Failure>
CJyError CallWithOutput(const FXCodeLocation& location, T* output, const char* nullText, const char* name, Call call,
                        Failed failed, Failure failure)
{
    // Because this check comes first, a null output with an unconvertible name reports error 87,
    // not a conversion error.
    if (output == nullptr)
        return FXErrorUtil::ErrorWin32(location, 87, "%s", nullText);
    std::string systemName;
    CJyError error = Convert(location, name, systemName);
    if (error.IsError())
        return error;
    *output = call(systemName.c_str());
    // The output is stored before the test, so on failure the caller's variable holds the failing
    // value, such as -1 or a null stream.
    if (!failed(*output))
        return CJyError::Success();
    const int e = errno;
    return failure(location, e, systemName);
}

// open and creat signal failure with exactly -1.
bool IsMinusOne(int result)
{
    return result == -1;
}

bool IsNullStream(FILE* stream)
{
    return stream == nullptr;
}

// Used by freopen, whose error carries no message or name.
CJyError PlainErrNo(const FXCodeLocation& location, int e, const std::string&)
{
    return FXErrorUtil::ErrorErrNo(location, e);
}

// readdir accepts a converted name of at most 255 bytes (name + 1 <= 256); readdir_r accepts at
// most 1022 (name + 1 < 1024).
const size_t kReaddirNameLimit = 256;
const size_t kReaddirRNameLimit = 1024;

}  // namespace

CJyError CJyUTFOSAPI::UTF8ToLocalEncoding(const char* name, std::string& systemName)
{
    // A null name is Win32 error 87 rather than being read as the empty text.
    if (name == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Input name is null");
    std::string error;
    systemName = TempFsUTF::utfToMbe(name, &error);
    // Success is judged only by the empty error text from utfToMbe; its message becomes the text
    // of a Win32 774 error.
    if (error.empty())
        return CJyError::Success();
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", error.c_str());
}

CJyError CJyUTFOSAPI::LocalEncodingToUTF8(const char* systemName, std::string& name)
{
    // No conversion is done: the text is copied as it stands, null gives "", and the result is
    // always success.
    name = systemName != nullptr ? systemName : "";
    return CJyError::Success();
}

CJyError CJyUTFOSAPI::fopen(FILE** stream, const char* name, const char* mode)
{
    return CallWithOutput(
        FXLOC, stream, "Input *fp is null", name, [mode](const char* n) { return ::fopen(n, mode); }, IsNullStream,
        [name](const FXCodeLocation& at, int e, const std::string&) {
            // The message names the file by the caller's UTF-8 name, not its converted form.
            return FXErrorUtil::ErrorErrNo(at, e, "Failed to open file %s", name);
        });
}

CJyError CJyUTFOSAPI::open(int* descriptor, const char* name, int flags, int mode)
{
    return CallWithOutput(
        FXLOC, descriptor, "Input *fd is null", name, [=](const char* n) { return ::open(n, flags, mode); },
        IsMinusOne, [=](const FXCodeLocation& at, int e, const std::string&) {
            // Flags and mode are shown in hexadecimal, e.g. O_WRONLY|O_CREAT and 0644 as 0x41 and
            // 0x1A4 on Linux.
            return FXErrorUtil::ErrorErrNo(at, e, "Open failed, File=%s, OperationFlag=0x%X, PermissionMode=0x%X", name,
                                           static_cast<unsigned>(flags), static_cast<unsigned>(mode));
        });
}

CJyError CJyUTFOSAPI::open2(int* descriptor, const char* name, int flags, int, int mode)
{
    if (descriptor == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Input *fd is null");
    // The fourth argument is ignored; open's error gets open2's location pushed on top of its own.
    CJyError error = open(descriptor, name, flags, mode);
    if (error.IsError())
        error.Push(FXLOC);
    return error;
}

CJyError CJyUTFOSAPI::creat(int* descriptor, const char* name, int mode)
{
    return CallWithOutput(
        FXLOC, descriptor, "Input *fd is null", name,
        [mode](const char* n) { return ::creat(n, static_cast<mode_t>(mode)); }, IsMinusOne,
        [](const FXCodeLocation& at, int e, const std::string&) {
            // Unlike open, the message does not name the file.
            return FXErrorUtil::ErrorErrNo(at, e, "Create file failed");
        });
}

CJyError CJyUTFOSAPI::freopen(FILE** stream, const char* name, const char* mode, FILE* oldStream)
{
    return CallWithOutput(
        FXLOC, stream, "Input *fp is null", name, [=](const char* n) { return ::freopen(n, mode, oldStream); },
        IsNullStream, PlainErrNo);
}

CJyError CJyUTFOSAPI::access(const char* name, int mode)
{
    return CallNamed(FXLOC, name, [mode](const char* n) { return ::access(n, mode); });
}

CJyError CJyUTFOSAPI::chmod(const char* name, mode_t mode)
{
    return CallNamed(FXLOC, name, [mode](const char* n) { return ::chmod(n, mode); });
}

CJyError CJyUTFOSAPI::mktemp(char* result, char* nameTemplate)
{
    // The template is handed to mkstemp, so the file is created; result receives the final name
    // and needs room for the whole path and its NUL.
    if (result == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Input *szTempFileName is null");
    std::string systemName;
    CJyError error = Convert(FXLOC, nameTemplate, systemName);
    if (error.IsError())
        return error;
    // mkstemp writes into the copy, so it must fit the fixed buffer with its terminator.
    char path[PATH_MAX];
    // With PATH_MAX 4096, a 4096-byte name is refused because its terminator would not fit.
    if (systemName.size() >= sizeof(path))
        return FXErrorUtil::ErrorErrNo(FXLOC, ENAMETOOLONG);
    memcpy(path, systemName.c_str(), systemName.size() + 1);
    // mkstemp both creates and opens the file; the descriptor is then closed, so an empty file
    // stays on disk under the returned name.
    const int descriptor = ::mkstemp(path);
    if (descriptor < 0) {
        const int e = errno;
        return FXErrorUtil::ErrorErrNo(FXLOC, e);
    }
    ::close(descriptor);
    std::string name;
    // The return value is not checked because LocalEncodingToUTF8 always succeeds.
    LocalEncodingToUTF8(path, name);
    memcpy(result, name.c_str(), name.size() + 1);
    return CJyError::Success();
}

CJyError CJyUTFOSAPI::rename(const char* from, const char* to)
{
    return CallNamedPair(FXLOC, from, to, [](const char* a, const char* b) { return ::rename(a, b); });
}

CJyError CJyUTFOSAPI::remove(const char* name)
{
    return CallNamed(FXLOC, name, [](const char* n) { return ::remove(n); });
}

CJyError CJyUTFOSAPI::stat(const char* name, struct stat* record)
{
    return CallNamed(FXLOC, name, [record](const char* n) { return ::stat(n, record); });
}

CJyError CJyUTFOSAPI::lstat(const char* name, struct stat* record)
{
    return CallNamed(FXLOC, name, [record](const char* n) { return ::lstat(n, record); });
}

CJyError CJyUTFOSAPI::statfs(const char* name, struct statfs* record)
{
    return CallNamed(FXLOC, name, [record](const char* n) { return ::statfs(n, record); });
}

CJyError CJyUTFOSAPI::mkdir(const char* name, mode_t mode)
{
    return CallNamed(FXLOC, name, [mode](const char* n) { return ::mkdir(n, mode); });
}

CJyError CJyUTFOSAPI::chdir(const char* name)
{
    return CallNamed(FXLOC, name, [](const char* n) { return ::chdir(n); });
}

CJyError CJyUTFOSAPI::rmdir(const char* name)
{
    return CallNamed(FXLOC, name, [](const char* n) { return ::rmdir(n); });
}

CJyError CJyUTFOSAPI::unlink(const char* name)
{
    return CallNamed(FXLOC, name, [](const char* n) { return ::unlink(n); });
}

CJyError CJyUTFOSAPI::readlink(int* length, const char* name, char* buffer, size_t size)
{
    // ::readlink does not write a NUL, so *length is the only measure of the text; the failure
    // message names the converted path.
    return CallWithOutput(
        FXLOC, length, "Input *readSize is null", name,
        [=](const char* n) { return static_cast<int>(::readlink(n, buffer, size)); },
        [](int result) { return result < 0; },
        [](const FXCodeLocation& at, int e, const std::string& systemName) {
            return FXErrorUtil::ErrorErrNo(at, e, "readlink failed for '%s'", systemName.c_str());
        });
}

CJyError CJyUTFOSAPI::link(const char* existing, const char* newName)
{
    return CallNamedPair(FXLOC, existing, newName, [](const char* a, const char* b) { return ::link(a, b); });
}

CJyError CJyUTFOSAPI::symlink(const char* target, const char* linkName)
{
    return CallNamedPair(FXLOC, target, linkName, [](const char* a, const char* b) { return ::symlink(a, b); });
}

CJyError CJyUTFOSAPI::utime(const char* name, const struct utimbuf* times)
{
    return CallNamed(FXLOC, name, [times](const char* n) { return ::utime(n, times); });
}

CJyError CJyUTFOSAPI::opendir(DIR** stream, const char* name)
{
    std::string systemName;
    CJyError error = Convert(FXLOC, name, systemName);
    if (error.IsError())
        return error;
    *stream = ::opendir(systemName.c_str());
    // A null stream is the failure sign; errno then describes it.
    return Outcome(FXLOC, *stream == nullptr);
}

CJyError CJyUTFOSAPI::readdir(dirent* entry, DIR* stream)
{
    dirent own;
    dirent* result = nullptr;
    // A non-zero code is itself the errno value; a zero code with a null result means the end of
    // the directory, reported here as ENOENT.
    const int code = FXReadDirectoryEntry(stream, &own, &result);
    if (code != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, code);
    if (result == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT);
    std::string name;
    LocalEncodingToUTF8(own.d_name, name);
    if (name.size() + 1 > kReaddirNameLimit)
        return FXErrorUtil::ErrorErrNo(FXLOC, EOVERFLOW);
    // Only the first four bytes of the record and the UTF-8 name are copied into the caller's
    // entry.
    memcpy(entry, &own, sizeof(uint32_t));
    memcpy(entry->d_name, name.c_str(), name.size() + 1);
    return CJyError::Success();
}

CJyError CJyUTFOSAPI::readdir_r(DIR* stream, dirent* entry, dirent** result)
{
    const int code = FXReadDirectoryEntry(stream, entry, result);
    if (code != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, code);
    std::string name;
    // At the end of the directory *result is null, the name becomes "", the size test passes and
    // entry is left alone, so success with a null *result marks the end.
    LocalEncodingToUTF8(*result != nullptr ? entry->d_name : nullptr, name);
    if (name.size() + 1 >= kReaddirRNameLimit)
        return FXErrorUtil::ErrorErrNo(FXLOC, EOVERFLOW);
    // The name is written back into the same entry, replacing the system text with its UTF-8 form.
    if (*result != nullptr)
        memcpy(entry->d_name, name.c_str(), name.size() + 1);
    return CJyError::Success();
}

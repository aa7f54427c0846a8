#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <utime.h>

#include <cstdio>
#include <string>

#include "foundation/CJyError.h"

// The POSIX file calls for code that reports failures as CJyError values. Names are UTF-8 and
// are converted to the system's form first (UTF8ToLocalEncoding); unlike the TempFsUTF wrappers,
// a name that cannot be converted fails the call before the system is asked (Win32 774 with the
// conversion's message). A failing call gives an ErrNo error with its errno. Output arguments
// receive the call's result even when it failed, but are left alone by the null-pointer and
// conversion failures. Names must not be null (a null name is refused with Win32 87). No state;
// every function may run on any thread.
class CJyUTFOSAPI {
public:
    // Null stream pointer: Win32 87 "Input *fp is null"; failure: ErrNo "Failed to open file <name>".
    static CJyError fopen(FILE** stream, const char* name, const char* mode);
    // Null descriptor pointer: Win32 87 "Input *fd is null"; failure: ErrNo "Open failed,
    // File=<name>, OperationFlag=0x<flags>, PermissionMode=0x<mode>".
    static CJyError open(int* descriptor, const char* name, int flags, int mode);
    // As open; the fourth argument is ignored on this platform.
    static CJyError open2(int* descriptor, const char* name, int flags, int ignored, int mode);
    // Null descriptor pointer: Win32 87 "Input *fd is null"; failure: ErrNo "Create file failed".
    static CJyError creat(int* descriptor, const char* name, int mode);
    // Null stream pointer: Win32 87 "Input *fp is null".
    static CJyError freopen(FILE** stream, const char* name, const char* mode, FILE* oldStream);
    static CJyError access(const char* name, int mode);
    static CJyError chmod(const char* name, mode_t mode);
    // Creates an empty file from the template (its last six characters "XXXXXX" are replaced)
    // and writes its name into result, which must hold as many bytes as the template. Null
    // result: Win32 87 "Input *szTempFileName is null"; a template longer than the system's path
    // limit: ErrNo ENAMETOOLONG.
    static CJyError mktemp(char* result, char* nameTemplate);
    // Converts the source first, then the destination.
    static CJyError rename(const char* from, const char* to);
    static CJyError remove(const char* name);
    static CJyError stat(const char* name, struct stat* record);
    static CJyError lstat(const char* name, struct stat* record);
    static CJyError statfs(const char* name, struct statfs* record);
    static CJyError mkdir(const char* name, mode_t mode);
    static CJyError chdir(const char* name);
    static CJyError rmdir(const char* name);
    static CJyError unlink(const char* name);
    // *length receives readlink's result; the link text is neither terminated nor converted.
    // Null length pointer: Win32 87 "Input *readSize is null"; failure: ErrNo "readlink failed
    // for '<system name>'".
    static CJyError readlink(int* length, const char* name, char* buffer, size_t size);
    static CJyError link(const char* existing, const char* newName);
    static CJyError symlink(const char* target, const char* linkName);
    static CJyError utime(const char* name, const struct utimbuf* times);
    static CJyError opendir(DIR** stream, const char* name);
    // Reads the next entry and writes into the caller's entry only the first 32-bit word of the
    // serial number and the name. At the end of the folder: ErrNo ENOENT. A name that does not
    // fit 256 bytes: ErrNo EOVERFLOW. A read error: ErrNo of the system's error number.
    static CJyError readdir(dirent* entry, DIR* stream);
    // Reads the next entry into the caller's entry; the end of the folder shows only as a null
    // *result. A read error: ErrNo of the system's error number.
    static CJyError readdir_r(DIR* stream, dirent* entry, dirent** result);
    // TempFsUTF::utfToMbe into systemName (the name unchanged when it cannot be converted, which
    // is then Win32 774 with the conversion's message).
    static CJyError UTF8ToLocalEncoding(const char* name, std::string& systemName);
    // Copies the text unchanged (null gives an empty text); always succeeds.
    static CJyError LocalEncodingToUTF8(const char* systemName, std::string& name);
};

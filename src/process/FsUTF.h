#pragma once
// UTF-8 names at the POSIX file calls. The library passes file names around in UTF-8, while the
// file system takes names in the encoding of the process's locale: each _utf function converts
// the names it is given from UTF-8 to the locale's encoding (through UCS-2, in a UTF-8 locale
// too) just before the call, and converts the names the system hands back (directory entries,
// the working directory) into UTF-8.
//
// Bytes of a system name that have no meaning in the locale travel inside the UTF-8 name as a raw
// section: U+200B, one code point per raw byte (its value 0x00 to 0xFF), U+FEFF. The raw section
// starts at the first byte of 0x80 or above and runs to the end of the name, so that every name
// read from the disk can be given back to the disk byte for byte. With the number "nIgnoreLocale"
// of section "FileSystemAgent" set (read once per process), every name with a byte of 0x80 or
// above read from the system travels in that raw form.
//
// The wrappers return what the POSIX call returns and leave errno as the call set it; they never
// log a failure of the call. A name that cannot be converted is logged by the converter and passed
// to the system as it was given: the call is always made. Sizes, offsets and stat records are the
// large-file forms. Every function may be called from any thread.
//
// These are the base library's own forms; the foundation keeps its own name layer (TempFsUTF).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <utime.h>

#include <cstddef>
#include <cstdio>
#include <string>

// The name in the locale's encoding; raw sections become their bytes. On failure (text that is
// not UTF-8, a character the locale cannot represent, a raw section that stands for a NUL byte,
// which would cut the name short at the system call) the input comes back unchanged, and the
// failure text goes to error when given, else to the log as the error "<text> (<name>)".
std::string utfToMbe(const char* utf8, std::string* error);
// The name in UTF-8: unchanged when it is already well-formed UTF-8 in a UTF-8 locale, converted
// from any other locale, and in the raw form when the locale cannot decode it or is ignored. On
// failure the input comes back unchanged, the failure reported as by utfToMbe.
std::string mbeToUtf(const char* name, std::string* error);
// The bytes in UTF-8 with a raw section from the first byte of 0x80 or above, whatever the locale.
std::string ucsToUtf(const char* bytes, std::string* error);

int truncate_utf(const char* path, long long length);
int stat_utf(const char* path, struct stat* record);
int lstat_utf(const char* path, struct stat* record);
int statfs_utf(const char* path, struct statfs* record);
int open_utf(const char* path, int flags);
int open_utf(const char* path, int flags, unsigned int mode);
int creat_utf(const char* path, unsigned int mode);
// The link's content comes back as it is stored: not converted and not terminated.
ssize_t readlink_utf(const char* path, char* buffer, unsigned int size);
int link_utf(const char* existing, const char* newPath);
// The link's content is converted as well.
int symlink_utf(const char* target, const char* linkPath);
int mkdir_utf(const char* path, unsigned int mode);
int rmdir_utf(const char* path);
int chdir_utf(const char* path);
int unlink_utf(const char* path);
int rename_utf(const char* from, const char* to);
// The mode is passed as it is.
FILE* fopen_utf(const char* path, const char* mode);
int access_utf(const char* path, int mode);
int utime_utf(const char* path, const struct utimbuf* times);
int chmod_utf(const char* path, unsigned int mode);
int chown_utf(const char* path, unsigned int owner, unsigned int group);
int lchown_utf(const char* path, unsigned int owner, unsigned int group);
int mknod_utf(const char* path, unsigned int mode, unsigned long long device);
// The system has no such call: always -1 with errno ENOSYS, touching nothing.
int lchmod_utf(const char* path, unsigned int mode);

// opendir of the converted name; the stream remembers that name (for failure reports) until
// closedir_utf.
DIR* opendir_utf(const char* path);
// Forgets the stream's entry and name, then closes it; closedir's result.
int closedir_utf(DIR* stream);
// The next entry with its name in UTF-8, or NULL at the end of the directory or on a read error
// (errno as the system left it). rawName, when given, receives the name as the system gave it.
// The entry belongs to the stream and stays valid until the next readdir_utf or closedir_utf on
// that stream; entries of different streams are independent. An entry that cannot be copied for
// lack of memory is reported (log and event) and skipped.
dirent* readdir_utf(DIR* stream, std::string* rawName = nullptr);
// Reads the next entry into the caller's entry with its name in UTF-8: 0 with *result pointing
// at entry, 0 with *result NULL at the end of the directory, or the system's error number. A
// UTF-8 name longer than the entry's name field (255 bytes and a NUL), which the raw form makes
// possible, gives ENAMETOOLONG with *result NULL and the caller's entry unchanged. rawName, when
// given, receives the name as the system gave it.
int readdir_r_utf(DIR* stream, dirent* entry, dirent** result, std::string* rawName = nullptr);

// The working directory in UTF-8, cut to size - 1 bytes and a NUL; buffer, or NULL when getcwd
// fails (for instance when the system's name does not fit the buffer).
char* getcwd_utf(char* buffer, unsigned int size);
// The working directory in UTF-8, of any length: 0, or -1 with the failure logged and out unchanged.
int getcwd_utf(std::string& out);

// Test-only: "nIgnoreLocale" is read again on the next conversion.
void FsUTF_ResetIgnoreLocaleForTesting();
// Test-only: the allocation of entry and working-directory buffers (NULL: malloc again), so that
// the reports of a failed allocation can be driven.
void FsUTF_SetAllocatorForTesting(void* (*allocate)(size_t));

#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <utime.h>

#include <cstddef>
#include <cstdio>
#include <string>

// The layer between the UTF-8 names used inside the library and the names the operating system
// takes, which are bytes in the code set of the process locale (UTF-8 text when that code set is
// UTF-8). Names are converted at the call and names read from the system come back as UTF-8.
//
// A byte of a system name that has no meaning in the locale travels inside the UTF-8 name as an
// escaped run: U+200B (bytes E2 80 8B) opens it, every following character up to U+FEFF (EF BB
// BF) stands for one byte (the low 8 bits of its code), U+FEFF closes it. Every name read from a
// folder therefore converts back to exactly the bytes it came from.
//
// The wrappers keep the POSIX calling style: they return what the system call returns and leave
// errno as the system set it. A name that cannot be converted never fails a wrapper: the failure
// goes to the process log and the name reaches the system as it was given. Sizes and offsets use
// the large-file forms. Every function may be called from any thread.
namespace TempFsUTF {

// UTF-8 name to system name. With error given, a failed conversion (malformed UTF-8, a character
// the locale cannot represent, an escaped character that stands for a NUL byte) puts its message
// there; without it the message is logged at level -1 as "<message> (<name>)". Either way the
// result is then the name unchanged.
std::string utfToMbe(const char* name, std::string* error = nullptr);
// System name to UTF-8 name. With the locale ignored, or when the name does not decode in the
// locale, the name is escaped from its first byte of 0x80 or above on; a plain ASCII name comes
// back unchanged. A failed locale decoding is reported as by utfToMbe (logged with "; Make sure
// system locale is set correctly" added) before the name is escaped.
std::string mbeToUtf(const char* name, std::string* error = nullptr);
// The escaped UTF-8 form of a system name, whatever the locale and the setting.
std::string ucsToUtf(const char* name, std::string* error = nullptr);
// Whether names read from the system are taken without the locale (every name with a byte of
// 0x80 or above is then escaped). Undecided until set or until the first name is read, which
// decides "no".
void SetIgnoreLocale(bool ignore);

int open_utf(const char* name, int flags);
int open_utf(const char* name, int flags, mode_t mode);
int creat_utf(const char* name, mode_t mode);
FILE* fopen_utf(const char* name, const char* mode);
int stat_utf(const char* name, struct stat* record);
int lstat_utf(const char* name, struct stat* record);
int statfs_utf(const char* name, struct statfs* record);
int truncate_utf(const char* name, off_t length);
// The link text is left as the system gives it (not converted, not terminated).
ssize_t readlink_utf(const char* name, char* buffer, size_t size);
int link_utf(const char* existing, const char* newName);
int symlink_utf(const char* target, const char* linkName);
int rename_utf(const char* from, const char* to);
int mkdir_utf(const char* name, mode_t mode);
int rmdir_utf(const char* name);
int chdir_utf(const char* name);
int unlink_utf(const char* name);
int access_utf(const char* name, int mode);
int utime_utf(const char* name, const struct utimbuf* times);
int chmod_utf(const char* name, mode_t mode);
int chown_utf(const char* name, uid_t owner, gid_t group);
int lchown_utf(const char* name, uid_t owner, gid_t group);
int mknod_utf(const char* name, mode_t mode, dev_t device);
// Not available on this platform: always -1 with errno ENOSYS.
int lchmod_utf(const char* name, mode_t mode);

// opendir of the system name; the stream remembers that name until closedir_utf.
DIR* opendir_utf(const char* name);
// The next entry with its name in UTF-8, or null at the end or on a read error (errno from the
// system). rawName, when given, receives the entry's system name. The entry belongs to the
// stream and stays valid until the next readdir_utf or closedir_utf on it; one stream is read by
// one thread at a time. An entry that cannot be copied for lack of memory is logged and skipped.
dirent* readdir_utf(DIR* stream, std::string* rawName = nullptr);
// Reentrant form: returns 0 or the system's error number. On success with an entry, the
// caller's entry holds it with the UTF-8 name written over its name field and *result points at
// it; at the end *result is null. The UTF-8 name may be longer than the system's name field: the
// entry must have room for it (an entry of DIRENT_UTF_BLOCK_SIZE bytes always has).
int readdir_r_utf(DIR* stream, dirent* entry, dirent** result, std::string* rawName = nullptr);
// Forgets what the layer keeps for the stream, then closedir; returns closedir's result.
int closedir_utf(DIR* stream);
// The current folder in UTF-8, cut to size - 1 bytes and terminated; null when getcwd fails.
char* getcwd_utf(char* buffer, size_t size);
// The current folder in UTF-8, of any length: 0, or -1 after logging the failure at level -1
// (the folder is then unchanged).
int getcwd_utf(std::string& folder);

// Size of an entry block: room for the fixed fields and any UTF-8 name a system name can give.
const size_t DIRENT_UTF_BLOCK_SIZE = 1300;

template <typename T>
class dirent_utf;

// A heap copy of a directory entry whose name field holds the UTF-8 name (which may run past
// the system's name field, up to the end of the block). Holds no block when a copy could not be
// allocated.
template <>
class dirent_utf<dirent> {
public:
    dirent_utf() = default;
    // Copies the entry's fixed fields and converts its name with mbeToUtf.
    explicit dirent_utf(const dirent& entry);
    dirent_utf(const dirent_utf& other);
    // Frees the old block and makes a new copy of the other's fields and name.
    dirent_utf& operator=(const dirent_utf& other);
    ~dirent_utf();

    dirent* get() const { return m_block; }
    bool valid() const { return m_block != nullptr; }

private:
    void CopyFrom(const dirent* source, const char* name);

    dirent* m_block = nullptr;
};

}  // namespace TempFsUTF

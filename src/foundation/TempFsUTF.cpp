/*
 * Converts file names between the library's UTF-8 form and the byte form the system takes, and
 * wraps the POSIX file calls so that each converts its name arguments on the way in. Folder
 * reading and getcwd also convert the names coming back. utfToMbe runs ToSystemName, which undoes
 * the escaped runs that Escape produces. mbeToUtf chooses locale decoding, plain pass-through or
 * escaping, by the ignore-locale setting and the locale's code set. readdir_utf keeps one
 * converted entry per open stream in a map, opendir_utf records each stream's system name in a
 * second map for log lines, and each map has its own lock.
 */
#include "foundation/TempFsUTF.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>

#include "foundation/CLogWriterInterface.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXLockableResource.h"
#include "foundation/FXSystemCalls.h"
#include "foundation/KwException.h"
#include "foundation/KwUCS.h"

namespace {

const ucs2_char kRunOpen = 0x200B;
const ucs2_char kRunClose = 0xFEFF;

const char* const kNoMemory = "Not enough memory";
const char* const kNulInRun = "Escaped character stands for a NUL byte";

// -1 undecided, 0 names are read in the locale, 1 the locale is ignored.
std::atomic<int> s_iIgnoreLocale{-1};

// Keyed by the stream pointer: a slot holds the entry last returned by readdir_utf for that
// stream, so its block is replaced on the next read and freed at closedir_utf.
typedef std::map<DIR*, TempFsUTF::dirent_utf<dirent>> DirentMap;
typedef std::map<DIR*, std::string> DirnameMap;

// Kept for the life of the process: a stream may still be closed from a static destructor.
DirentMap& dirent_map()
{
    static DirentMap* s_map = new DirentMap;
    return *s_map;
}

FXCriticalSection& dirent_csec()
{
    static FXCriticalSection* s_lock = new FXCriticalSection;
    return *s_lock;
}

DirnameMap& dirname_map()
{
    static DirnameMap* s_map = new DirnameMap;
    return *s_map;
}

FXCriticalSection& dirname_csec()
{
    static FXCriticalSection* s_lock = new FXCriticalSection;
    return *s_lock;
}

// At load the locale of the environment starts to govern the conversions.
struct LoadTimeSetup {
    LoadTimeSetup()
    {
        // LC_CTYPE is the category that governs multibyte conversion; calling the four accessors
        // here builds the maps and locks during static initialisation rather than on the first
        // folder read.
        setlocale(LC_CTYPE, "");
        dirent_map();
        dirent_csec();
        dirname_map();
        dirname_csec();
    }
} s_loadTimeSetup;

void Report(const char* message, const char* name, std::string* error)
{
    if (error != nullptr)
        *error = message;
    else
        FX_LOG(-1, "%s (%s)", message, name);
}

// Appends a stretch of ordinary characters in the system's form.
void AppendStretch(std::string& out, ucs2_string& stretch)
{
    if (stretch.length() == 0)
        return;
    out += TempKwUCS::ucsToMbe(stretch.c_str());
    stretch.resize(0);
}

// Ordinary UTF-16 units collect in a stretch that is converted through the locale, while each unit
// between U+200B and U+FEFF becomes one raw byte. Example: 'a', U+200B, 0x00C3, 'b', U+FEFF give
// "a" in the locale's form, then the bytes C3 62. A run with no closing U+FEFF lasts to the end of
// the name. A KwException thrown here is caught by utfToMbe.
std::string ToSystemName(const char* name)
{
    const ucs2_string units = TempKwUCS::utfToUcs(name);
    std::string result;
    ucs2_string stretch;
    const ucs2_char* p = units.c_str();
    while (*p != 0) {
        if (*p != kRunOpen) {
            stretch += *p++;
            continue;
        }
        // Flushing the stretch before the run keeps the bytes in name order.
        AppendStretch(result, stretch);
        ++p;
        for (; *p != 0 && *p != kRunClose; ++p) {
            // Only the low 8 bits count, so a unit of 0x100 yields byte 0 and is rejected below.
            const char byte = static_cast<char>(*p & 0xFF);
            // The byte would end the name at the system call, which would then reach another file.
            if (byte == '\0')
                KW_THROW("TempFsUTF::utfToMbe", kNulInRun);
            result += byte;
        }
        if (*p == kRunClose)
            ++p;
    }
    AppendStretch(result, stretch);
    return result;
}

// Each input byte becomes one UTF-16 unit of the same value, and from the first byte of 0x80 or
// above, the rest of the name, ASCII included, lies inside one run closed at the end. Example:
// bytes 61 C3 62 become 'a', U+200B, U+00C3, 'b', U+FEFF. A name with no such byte comes back
// unchanged.
std::string Escape(const char* name, std::string* error)
{
    ucs2_string units;
    bool escaping = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        if (*p >= 0x80 && !escaping) {
            units += kRunOpen;
            escaping = true;
        }
        units += static_cast<ucs2_char>(*p);
    }
    if (escaping)
        units += kRunClose;
    try {
        return TempKwUCS::ucsToUtf(units.c_str());
    } catch (const KwException& e) {
        Report(e.message, name, error);
        return name;
    }
}

// The compare-exchange turns -1 into 0 in one step, so threads reading their first names at once
// all see one decision and a concurrent SetIgnoreLocale is never overwritten; on failure expected
// receives the stored 0 or 1.
int IgnoreLocaleSetting()
{
    int expected = -1;
    // The first name read from the system decides "interpret in the locale" when nobody has set it.
    if (s_iIgnoreLocale.compare_exchange_strong(expected, 0))
        return 0;
    return expected;
}

// Builds "Not enough memory (<folder>/<entry>)" from the system name opendir_utf kept; a stream
// not opened through opendir_utf gives just the entry name.
void ReportSkippedEntry(DIR* stream, const char* entryName)
{
    std::string text = std::string(kNoMemory) + " (";
    {
        auto_lock lock(&dirname_csec());
        DirnameMap::const_iterator found = dirname_map().find(stream);
        if (found != dirname_map().end())
            text += found->second + "/";
    }
    text += std::string(entryName) + ")";
    FX_LOG(-1, "%s", text.c_str());
}

// Addresses the name field as bytes of the whole block, because UTF-8 names written there may run
// past the declared size of d_name.
char* NameField(dirent* entry)
{
    return reinterpret_cast<char*>(entry) + offsetof(dirent, d_name);
}

}  // namespace

namespace TempFsUTF {

std::string utfToMbe(const char* name, std::string* error)
{
    try {
        return ToSystemName(name);
    } catch (const KwException& e) {
        Report(e.message, name, error);
        return name;
    }
}

std::string mbeToUtf(const char* name, std::string* error)
{
    // With the locale ignored no decoding is tried at all.
    if (IgnoreLocaleSetting() == 1)
        return Escape(name, error);
    // In a locale whose code set is not UTF-8, a name the locale rejects falls back to escaping,
    // so it still converts back to its bytes through utfToMbe.
    if (!TempKwUCS::isMbeUtf()) {
        try {
            return TempKwUCS::mbeToUtf(name);
        } catch (const KwException& e) {
            if (error != nullptr)
                *error = e.message;
            else
                FX_LOG(-1, "%s (%s); Make sure system locale is set correctly", e.message, name);
            return Escape(name, error);
        }
    }
    // In a UTF-8 locale valid bytes already are the UTF-8 name; only invalid ones are escaped.
    if (TempKwUCS::isUtf(name))
        return name;
    return Escape(name, error);
}

std::string ucsToUtf(const char* name, std::string* error)
{
    return Escape(name, error);
}

void SetIgnoreLocale(bool ignore)
{
    s_iIgnoreLocale = ignore ? 1 : 0;
    if (ignore)
        FX_LOG(1, "OS locale will be ignored when interpreting file names");
}

// The converted name is a temporary that lives to the end of the full expression, so its pointer
// stays valid for the whole system call; every wrapper below relies on this.
int open_utf(const char* name, int flags)
{
    return ::open(utfToMbe(name).c_str(), flags);
}

int open_utf(const char* name, int flags, mode_t mode)
{
    return ::open(utfToMbe(name).c_str(), flags, mode);
}

int creat_utf(const char* name, mode_t mode)
{
    return ::creat(utfToMbe(name).c_str(), mode);
}

FILE* fopen_utf(const char* name, const char* mode)
{
    return ::fopen(utfToMbe(name).c_str(), mode);
}

int stat_utf(const char* name, struct stat* record)
{
    return ::stat(utfToMbe(name).c_str(), record);
}

int lstat_utf(const char* name, struct stat* record)
{
    return ::lstat(utfToMbe(name).c_str(), record);
}

int statfs_utf(const char* name, struct statfs* record)
{
    return ::statfs(utfToMbe(name).c_str(), record);
}

int truncate_utf(const char* name, off_t length)
{
    return ::truncate(utfToMbe(name).c_str(), length);
}

ssize_t readlink_utf(const char* name, char* buffer, size_t size)
{
    return ::readlink(utfToMbe(name).c_str(), buffer, size);
}

int link_utf(const char* existing, const char* newName)
{
    return ::link(utfToMbe(existing).c_str(), utfToMbe(newName).c_str());
}

int symlink_utf(const char* target, const char* linkName)
{
    return ::symlink(utfToMbe(target).c_str(), utfToMbe(linkName).c_str());
}

int rename_utf(const char* from, const char* to)
{
    return ::rename(utfToMbe(from).c_str(), utfToMbe(to).c_str());
}

int mkdir_utf(const char* name, mode_t mode)
{
    return ::mkdir(utfToMbe(name).c_str(), mode);
}

int rmdir_utf(const char* name)
{
    return ::rmdir(utfToMbe(name).c_str());
}

int chdir_utf(const char* name)
{
    return ::chdir(utfToMbe(name).c_str());
}

int unlink_utf(const char* name)
{
    return ::unlink(utfToMbe(name).c_str());
}

int access_utf(const char* name, int mode)
{
    return ::access(utfToMbe(name).c_str(), mode);
}

int utime_utf(const char* name, const struct utimbuf* times)
{
    return ::utime(utfToMbe(name).c_str(), times);
}

int chmod_utf(const char* name, mode_t mode)
{
    return ::chmod(utfToMbe(name).c_str(), mode);
}

int chown_utf(const char* name, uid_t owner, gid_t group)
{
    return ::chown(utfToMbe(name).c_str(), owner, group);
}

int lchown_utf(const char* name, uid_t owner, gid_t group)
{
    return ::lchown(utfToMbe(name).c_str(), owner, group);
}

int mknod_utf(const char* name, mode_t mode, dev_t device)
{
    return ::mknod(utfToMbe(name).c_str(), mode, device);
}

int lchmod_utf(const char*, mode_t)
{
    errno = ENOSYS;
    return -1;
}

DIR* opendir_utf(const char* name)
{
    // The system name is kept, not the UTF-8 one, so log lines show the bytes actually opened.
    const std::string systemName = utfToMbe(name);
    DIR* stream = ::opendir(systemName.c_str());
    if (stream == nullptr)
        return nullptr;
    // The map insertion may allocate and change errno, so opendir's value is restored.
    const int saved = errno;
    {
        auto_lock lock(&dirname_csec());
        dirname_map()[stream] = systemName;
    }
    errno = saved;
    return stream;
}

dirent* readdir_utf(DIR* stream, std::string* rawName)
{
    // Loops so that an entry that cannot be copied is skipped rather than ending the listing.
    for (;;) {
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr)
            return nullptr;
        if (rawName != nullptr)
            *rawName = entry->d_name;
        {
            // The map is shared by all streams, so conversion and copy run under the lock; the
            // returned block stays put until this slot is next assigned or erased.
            auto_lock lock(&dirent_csec());
            dirent_utf<dirent> copy(*entry);
            if (copy.valid()) {
                dirent_utf<dirent>& slot = dirent_map()[stream];
                // Assignment makes a second copy, which can fail to allocate on its own, hence the
                // second check.
                slot = copy;
                if (slot.valid())
                    return slot.get();
            }
        }
        ReportSkippedEntry(stream, entry->d_name);
    }
}

int readdir_r_utf(DIR* stream, dirent* entry, dirent** result, std::string* rawName)
{
    const int code = FXReadDirectoryEntry(stream, entry, result);
    if (code != 0 || *result == nullptr)
        return code;
    if (rawName != nullptr)
        *rawName = entry->d_name;
    const std::string name = mbeToUtf(entry->d_name);
    // Writes the UTF-8 name and its terminator over the system name in place: an n-byte name takes
    // n + 1 bytes from the field's start.
    memcpy(NameField(entry), name.c_str(), name.size() + 1);
    return 0;
}

int closedir_utf(DIR* stream)
{
    {
        // Both maps are cleared before closedir, since afterwards the same DIR pointer may be
        // handed out for another folder and must not find this folder's entry or name.
        auto_lock lock(&dirent_csec());
        dirent_map().erase(stream);
    }
    {
        auto_lock lock(&dirname_csec());
        dirname_map().erase(stream);
    }
    return ::closedir(stream);
}

// getcwd fails for a size of 0, so size - 1 cannot wrap. The UTF-8 form may be longer than the
// system name: with size 8 and a 10-byte result, 7 bytes are kept, then the terminator.
char* getcwd_utf(char* buffer, size_t size)
{
    if (::getcwd(buffer, size) == nullptr)
        return nullptr;
    const std::string name = mbeToUtf(buffer);
    const size_t kept = name.size() < size - 1 ? name.size() : size - 1;
    memcpy(buffer, name.data(), kept);
    buffer[kept] = '\0';
    return buffer;
}

int getcwd_utf(std::string& folder)
{
    std::string systemName;
    size_t lastSize = 0;
    // A result of -1 is taken as a lack of memory and any other nonzero one as an errno value.
    const int result = FXReadCurrentFolder(systemName, 0, lastSize);
    if (result == -1) {
        FX_LOG(-1, "%s", kNoMemory);
        return -1;
    }
    if (result != 0) {
        FX_LOG(-1, "%s", EWin32Error::GetErrNoDescription(result).c_str());
        return -1;
    }
    folder = mbeToUtf(systemName.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// dirent_utf

dirent_utf<dirent>::dirent_utf(const dirent& entry)
{
    const std::string name = mbeToUtf(entry.d_name);
    CopyFrom(&entry, name.c_str());
}

dirent_utf<dirent>::dirent_utf(const dirent_utf& other)
{
    if (other.valid())
        CopyFrom(other.m_block, NameField(other.m_block));
}

dirent_utf<dirent>& dirent_utf<dirent>::operator=(const dirent_utf& other)
{
    // Self-assignment would free the block before copying from it.
    if (this == &other)
        return *this;
    free(m_block);
    m_block = nullptr;
    if (other.valid())
        CopyFrom(other.m_block, NameField(other.m_block));
    return *this;
}

dirent_utf<dirent>::~dirent_utf()
{
    free(m_block);
}

void dirent_utf<dirent>::CopyFrom(const dirent* source, const char* name)
{
    // Copies every byte before d_name unchanged, then the name cut to fit, keeping one byte for
    // the terminator. Example: with a name offset of 19, room is 1300 - 19 - 1 = 1280 bytes. A
    // failed malloc leaves m_block null, which valid() reports.
    const size_t nameOffset = offsetof(dirent, d_name);
    m_block = static_cast<dirent*>(malloc(DIRENT_UTF_BLOCK_SIZE));
    if (m_block == nullptr)
        return;
    memcpy(m_block, source, nameOffset);
    const size_t room = DIRENT_UTF_BLOCK_SIZE - nameOffset - 1;
    const size_t length = strnlen(name, room);
    char* field = NameField(m_block);
    memmove(field, name, length);
    field[length] = '\0';
}

}  // namespace TempFsUTF

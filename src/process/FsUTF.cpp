#include "process/FsUTF.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/KwSync.h"
#include "config/KWPlatformInfo.h"
#include "events/EvEvent.h"
#include "foundation/FXSystemCalls.h"
#include "foundation/KwException.h"
#include "foundation/KwUCS.h"
#include "log/EvDebug.h"

namespace {

// Code units that open and close a raw section.
const ucs2_char kRawOpen = 0x200B;
const ucs2_char kRawClose = 0xFEFF;

// Room of one converted directory entry: the fixed fields and any UTF-8 name a system name can
// give (at most three bytes per byte, and the section marks).
const size_t kDirentUtfSize = 1300;
// The name field of an entry: 255 bytes and a NUL.
const size_t kNameFieldSize = sizeof(dirent::d_name);

const char* const kNoMemory = "Not enough memory";
const char* const kNulInRaw = "Raw section stands for a NUL byte";
// The event of an entry that could not be converted for lack of memory.
const int kReadDirectoryFailedEvent = 0x11000006;
// Argument type of a NUL-terminated string.
const int kStringArgument = 11;

// -1 not yet read, 0 use the locale, 1 ignore it. Read without a lock: two first calls at once
// both read the setting and store the same value.
std::atomic<int> ignore_locale{-1};

std::atomic<void* (*)(size_t)> s_allocate{&malloc};

// The stream's current converted entry, a buffer of kDirentUtfSize bytes from malloc, owned here.
typedef std::map<DIR*, dirent*> DirentMap;
// The stream's directory name as it was passed to the system.
typedef std::map<DIR*, std::string> DirnameMap;

// The maps and their locks are never destroyed: a stream may still be closed from a static
// destructor.
DirentMap& dirent_map()
{
    static DirentMap* s_map = new DirentMap;
    return *s_map;
}

KwCriticalSectionH* dirent_csec()
{
    static KwCriticalSectionH* s_lock = new KwCriticalSectionH;
    return s_lock;
}

DirnameMap& dirname_map()
{
    static DirnameMap* s_map = new DirnameMap;
    return *s_map;
}

KwCriticalSectionH* dirname_csec()
{
    static KwCriticalSectionH* s_lock = new KwCriticalSectionH;
    return s_lock;
}

EvDebug& NameLog()
{
    static EvDebug* s_log = new EvDebug;
    return *s_log;
}

// When the library is loaded, the environment's locale starts to govern the conversions, and the
// maps exist before any thread can race to make them.
struct LoadTimeSetup {
    LoadTimeSetup()
    {
        setlocale(LC_CTYPE, "");
        dirent_map();
        dirent_csec();
        dirname_map();
        dirname_csec();
    }
} s_loadTimeSetup;

void Report(const char* function, const char* text, const char* name, std::string* error)
{
    if (error != nullptr)
        *error = text;
    else
        NameLog().Error(function, "%s (%s)", text, name);
}

bool IgnoreLocale()
{
    int ignore = ignore_locale.load();
    if (ignore != -1)
        return ignore == 1;
    KWPlatformInfo info;
    unsigned long value = 0;
    ignore = info.getNumber("FileSystemAgent", "nIgnoreLocale", &value) && value != 0 ? 1 : 0;
    if (ignore == 1)
        NameLog().DebugLvl("initIgnoreLocale", 0, "OS locale will be ignored when interpreting file names.");
    ignore_locale.store(ignore);
    return ignore == 1;
}

// A run of ordinary characters in the locale's encoding (UTF-8 in a UTF-8 locale).
void AppendRun(std::string& out, ucs2_string& run)
{
    if (run.length() == 0)
        return;
    out += KwUCS::isMbeUtf() ? KwUCS::ucsToUtf(run.c_str()) : KwUCS::ucsToMbe(run.c_str());
    run.resize(0);
}

// Throws KwException on failure.
std::string ToLocale(const char* utf8)
{
    const ucs2_string units = KwUCS::utfToUcs(utf8);
    std::string result;
    ucs2_string run;
    const ucs2_char* p = units.c_str();
    while (*p != 0) {
        if (*p != kRawOpen) {
            run += *p++;
            continue;
        }
        AppendRun(result, run);
        for (++p; *p != 0 && *p != kRawClose; ++p) {
            const char byte = static_cast<char>(*p & 0xFF);
            // The byte would end the name at the system call, which would then reach another file.
            if (byte == '\0')
                KW_THROW("utfToMbe", kNulInRaw);
            result += byte;
        }
        if (*p == kRawClose)
            ++p;
    }
    AppendRun(result, run);
    return result;
}

std::string RawForm(const char* function, const char* name, std::string* error)
{
    ucs2_string units;
    bool raw = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        if (*p >= 0x80 && !raw) {
            units += kRawOpen;
            raw = true;
        }
        units += static_cast<ucs2_char>(*p);
    }
    if (raw)
        units += kRawClose;
    try {
        return KwUCS::ucsToUtf(units.c_str());
    } catch (const KwException& e) {
        Report(function, e.message, name, error);
        return name;
    }
}

// Converts a name for the system; a failure is logged and the name goes as it was given.
std::string SystemName(const char* utf8)
{
    return utfToMbe(utf8, nullptr);
}

// The failure text of an entry that could not be converted: the directory's name when it is
// known, then the entry's name as the system gave it.
std::string SkippedEntryText(DIR* stream, const char* rawName)
{
    std::string text = std::string(kNoMemory) + " (";
    {
        KwCriticalSectionHold hold(dirname_csec());
        DirnameMap::const_iterator found = dirname_map().find(stream);
        if (found != dirname_map().end())
            text += found->second + "/";
    }
    return text + rawName + ")";
}

void ReportSkippedEntry(const std::string& text)
{
    EvEvent event;
    event.addArgument(text.c_str(), kStringArgument);
    event.MajorEvent(kReadDirectoryFailedEvent, 0, 0);
    event.Error("readdir_utf", "%s", text.c_str());
}

// Fills buffer (kDirentUtfSize bytes) with the entry's fixed fields and the UTF-8 name.
void FillConverted(dirent* buffer, const dirent* entry, const std::string& name)
{
    const size_t nameOffset = offsetof(dirent, d_name);
    memcpy(buffer, entry, nameOffset);
    const size_t length = std::min(name.size(), kDirentUtfSize - nameOffset - 1);
    char* field = reinterpret_cast<char*>(buffer) + nameOffset;
    memcpy(field, name.data(), length);
    field[length] = '\0';
}

// Makes the converted entry the stream's current one; NULL when a buffer cannot be allocated.
dirent* KeepConverted(DIR* stream, const dirent* entry)
{
    // Converted before the lock is taken: the first conversion reads the instance's settings.
    const std::string name = mbeToUtf(entry->d_name, nullptr);
    KwCriticalSectionHold hold(dirent_csec());
    dirent* converted = static_cast<dirent*>(s_allocate.load()(kDirentUtfSize));
    if (converted == nullptr)
        return nullptr;
    FillConverted(converted, entry, name);
    dirent*& slot = dirent_map()[stream];
    free(slot);
    slot = static_cast<dirent*>(s_allocate.load()(kDirentUtfSize));
    if (slot != nullptr)
        memcpy(slot, converted, kDirentUtfSize);
    free(converted);
    if (slot == nullptr)
        dirent_map().erase(stream);
    return slot;
}

}  // namespace

std::string utfToMbe(const char* utf8, std::string* error)
{
    try {
        return ToLocale(utf8);
    } catch (const KwException& e) {
        Report("utfToMbe", e.message, utf8, error);
        return utf8;
    }
}

std::string mbeToUtf(const char* name, std::string* error)
{
    if (!IgnoreLocale()) {
        if (KwUCS::isMbeUtf()) {
            if (KwUCS::isUtf(name))
                return name;
        } else {
            try {
                return KwUCS::mbeToUtf(name);
            } catch (const KwException& e) {
                if (error != nullptr)
                    *error = e.message;
                else
                    NameLog().Error("mbeToUtf", "%s (%s). Make sure that system locale is set correctly.", e.message,
                                    name);
            }
        }
    }
    return RawForm("mbeToUtf", name, error);
}

std::string ucsToUtf(const char* bytes, std::string* error)
{
    return RawForm("ucsToUtf", bytes, error);
}

int truncate_utf(const char* path, long long length)
{
    return ::truncate(SystemName(path).c_str(), static_cast<off_t>(length));
}

int stat_utf(const char* path, struct stat* record)
{
    return ::stat(SystemName(path).c_str(), record);
}

int lstat_utf(const char* path, struct stat* record)
{
    return ::lstat(SystemName(path).c_str(), record);
}

int statfs_utf(const char* path, struct statfs* record)
{
    return ::statfs(SystemName(path).c_str(), record);
}

int open_utf(const char* path, int flags)
{
    return ::open(SystemName(path).c_str(), flags);
}

int open_utf(const char* path, int flags, unsigned int mode)
{
    return ::open(SystemName(path).c_str(), flags, static_cast<mode_t>(mode));
}

int creat_utf(const char* path, unsigned int mode)
{
    return ::creat(SystemName(path).c_str(), static_cast<mode_t>(mode));
}

ssize_t readlink_utf(const char* path, char* buffer, unsigned int size)
{
    return ::readlink(SystemName(path).c_str(), buffer, size);
}

int link_utf(const char* existing, const char* newPath)
{
    return ::link(SystemName(existing).c_str(), SystemName(newPath).c_str());
}

int symlink_utf(const char* target, const char* linkPath)
{
    return ::symlink(SystemName(target).c_str(), SystemName(linkPath).c_str());
}

int mkdir_utf(const char* path, unsigned int mode)
{
    return ::mkdir(SystemName(path).c_str(), static_cast<mode_t>(mode));
}

int rmdir_utf(const char* path)
{
    return ::rmdir(SystemName(path).c_str());
}

int chdir_utf(const char* path)
{
    return ::chdir(SystemName(path).c_str());
}

int unlink_utf(const char* path)
{
    return ::unlink(SystemName(path).c_str());
}

int rename_utf(const char* from, const char* to)
{
    return ::rename(SystemName(from).c_str(), SystemName(to).c_str());
}

FILE* fopen_utf(const char* path, const char* mode)
{
    return ::fopen(SystemName(path).c_str(), mode);
}

int access_utf(const char* path, int mode)
{
    return ::access(SystemName(path).c_str(), mode);
}

int utime_utf(const char* path, const struct utimbuf* times)
{
    return ::utime(SystemName(path).c_str(), times);
}

int chmod_utf(const char* path, unsigned int mode)
{
    return ::chmod(SystemName(path).c_str(), static_cast<mode_t>(mode));
}

int chown_utf(const char* path, unsigned int owner, unsigned int group)
{
    return ::chown(SystemName(path).c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group));
}

int lchown_utf(const char* path, unsigned int owner, unsigned int group)
{
    return ::lchown(SystemName(path).c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group));
}

int mknod_utf(const char* path, unsigned int mode, unsigned long long device)
{
    return ::mknod(SystemName(path).c_str(), static_cast<mode_t>(mode), static_cast<dev_t>(device));
}

int lchmod_utf(const char*, unsigned int)
{
    errno = ENOSYS;
    return -1;
}

DIR* opendir_utf(const char* path)
{
    const std::string systemName = SystemName(path);
    DIR* stream = ::opendir(systemName.c_str());
    if (stream == nullptr)
        return nullptr;
    const int saved = errno;
    {
        KwCriticalSectionHold hold(dirname_csec());
        dirname_map()[stream] = systemName;
    }
    errno = saved;
    return stream;
}

int closedir_utf(DIR* stream)
{
    {
        KwCriticalSectionHold hold(dirent_csec());
        DirentMap::iterator found = dirent_map().find(stream);
        if (found != dirent_map().end()) {
            free(found->second);
            dirent_map().erase(found);
        }
    }
    {
        KwCriticalSectionHold hold(dirname_csec());
        dirname_map().erase(stream);
    }
    return ::closedir(stream);
}

dirent* readdir_utf(DIR* stream, std::string* rawName)
{
    for (;;) {
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr)
            return nullptr;
        if (rawName != nullptr)
            *rawName = entry->d_name;
        dirent* converted = KeepConverted(stream, entry);
        if (converted != nullptr)
            return converted;
        ReportSkippedEntry(SkippedEntryText(stream, entry->d_name));
    }
}

int readdir_r_utf(DIR* stream, dirent* entry, dirent** result, std::string* rawName)
{
    // Read into an entry of our own, so that a name that does not fit leaves the caller's as it was.
    dirent read;
    dirent* found = nullptr;
    *result = nullptr;
    const int code = FXReadDirectoryEntry(stream, &read, &found);
    if (code != 0 || found == nullptr)
        return code;
    if (rawName != nullptr)
        *rawName = read.d_name;
    const std::string name = mbeToUtf(read.d_name, nullptr);
    if (name.size() >= kNameFieldSize)
        return ENAMETOOLONG;
    memcpy(entry, &read, offsetof(dirent, d_name));
    memcpy(entry->d_name, name.c_str(), name.size() + 1);
    *result = entry;
    return 0;
}

char* getcwd_utf(char* buffer, unsigned int size)
{
    if (::getcwd(buffer, size) == nullptr)
        return nullptr;
    const std::string name = mbeToUtf(buffer, nullptr);
    const size_t kept = std::min(name.size(), static_cast<size_t>(size) - 1);
    memcpy(buffer, name.data(), kept);
    buffer[kept] = '\0';
    return buffer;
}

int getcwd_utf(std::string& out)
{
    size_t size = 1024;
    for (;;) {
        char* buffer = static_cast<char*>(s_allocate.load()(size));
        if (buffer == nullptr) {
            NameLog().Error("getcwd1_utf", "%s", kNoMemory);
            return -1;
        }
        if (::getcwd(buffer, size) != nullptr) {
            out = mbeToUtf(buffer, nullptr);
            free(buffer);
            return 0;
        }
        const int code = errno;
        free(buffer);
        if (code != ERANGE) {
            NameLog().Error("getcwd1_utf", "%s", strerror(code));
            return -1;
        }
        size *= 2;
    }
}

void FsUTF_ResetIgnoreLocaleForTesting()
{
    ignore_locale = -1;
}

void FsUTF_SetAllocatorForTesting(void* (*allocate)(size_t))
{
    s_allocate = allocate != nullptr ? allocate : &malloc;
}

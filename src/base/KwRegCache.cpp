/*
 * The five value operations each hold the critical section, fetch or create the path's Key and run
 * validate, which trusts the cached values, loads the file or refuses with EAGAIN. Changes then go
 * through save, which writes beside the values file, renames over it and takes the new stamp, so
 * the cache's own write never looks like another process's change.
 */
#include "base/KwRegCache.h"
#include "base/KwMakeDirectories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "base/KwBuffer.h"
#include "base/KwProductGroup.h"
#include "base/KwSync.h"
#include "foundation/FXErrorUtil.h"

namespace {

// Save puts this name into the cached values and load parses it back like any value, so get and
// getAll can return it.
const char* const kFillerName = ".kw.filler";

// The random numbers of the save: the filler length and the backdating. They come from a
// generator of this process, seeded afresh in every process: the system's rand() starts every
// unseeded process (and every forked child) on the same sequence, so two processes saving one key
// would give their files the same stamp and each would keep trusting its stale cache. Callers
// hold the cache's critical section.
unsigned SaveRandom()
{
    static std::mt19937 generator;
    static pid_t seededFor = 0;
    // A forked child inherits seededFor from its parent; comparing with the current process id
    // makes it reseed on its first call.
    if (seededFor != getpid()) {
        seededFor = getpid();
        unsigned seed = static_cast<unsigned>(seededFor) ^ static_cast<unsigned>(time(nullptr));
        try {
            std::random_device device;
            seed ^= device();
        } catch (...) {
            // Without an entropy source the process id and the time still differ between
            // processes.
        }
        generator.seed(seed);
    }
    return static_cast<unsigned>(generator());
}


void TakeStamp(KwRegCache::Key& key, const struct stat& info)
{
    key.mtime = static_cast<int32_t>(info.st_mtime);
    key.size = static_cast<int32_t>(info.st_size);
    key.inode = static_cast<uint64_t>(info.st_ino);
}

bool StampMatches(const KwRegCache::Key& key, const struct stat& info)
{
    return static_cast<int64_t>(key.mtime) == static_cast<int64_t>(info.st_mtime) &&
           static_cast<int64_t>(key.size) == static_cast<int64_t>(info.st_size) &&
           key.inode == static_cast<uint64_t>(info.st_ino);
}

void Empty(KwRegCache::Key& key)
{
    key.values.clear();
    key.mtime = 0;
    key.size = 0;
    key.inode = 0;
}

// Parses the NUL-terminated text of a values file: a name runs to the first white space, the
// value from the first non-blank character after it to the end of its line; a later line with
// the same name wins.
void Parse(const char* text, KwRegCache::ValueMap& values)
{
    // For the text "a  1 2\nb\n" this gives a = "1 2" and b = ""; a value keeps inner and trailing
    // blanks but loses leading ones.
    const char* p = text;
    for (;;) {
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            return;
        const char* lineEnd = p;
        while (*lineEnd != '\0' && *lineEnd != '\n')
            ++lineEnd;
        const char* nameEnd = p;
        while (*nameEnd != '\0' && !isspace(static_cast<unsigned char>(*nameEnd)))
            ++nameEnd;
        // This skip may run past the line end: then the line has no value.
        const char* value = nameEnd;
        // Example: save writes the filler as its name, one blank and up to 63 blanks; the skip
        // crosses all of them and the newline, so the filler reads back as an empty value.
        while (*value != '\0' && isspace(static_cast<unsigned char>(*value)))
            ++value;
        std::string name(p, nameEnd);
        values[name] = value < lineEnd ? std::string(value, lineEnd) : std::string();
        p = lineEnd;
    }
}

}  // namespace

// Creates the directory and its missing parents; directories get no group change.
CJyError kwMakeDirectories(const std::string& directory)
{
    // A first mkdir succeeds in the common case; only ENOENT, a missing parent, leads to the
    // recursion. EEXIST counts as success, also for a directory another process made meanwhile.
    if (mkdir(directory.c_str(), 0777) == 0 || errno == EEXIST)
        return CJyError::Success();
    if (errno != ENOENT)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't create %s", directory.c_str());
    std::string::size_type slash = directory.rfind('/');
    if (slash == std::string::npos)
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Invalid directory %s", directory.c_str());
    // Example: for "/r/a/b" with only "/r" present, mkdir of b fails with ENOENT, the call for
    // "/r/a" makes a, and the retry below makes b.
    CJyError err = kwMakeDirectories(directory.substr(0, slash));
    if (err.IsError()) {
        err.Push(FXLOC, "Couldn't create %s", directory.c_str());
        return err;
    }
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't create %s", directory.c_str());
    return CJyError::Success();
}

KwRegCache::KwRegCache() : csec(new KwCriticalSectionH) {}

KwRegCache::~KwRegCache()
{
    delete csec;
}

bool KwRegCache::isStorableName(const std::string& name)
{
    // The explicit length 4 puts the NUL into the set; built from the literal alone the set would
    // end before it. The value check below uses length 2 likewise.
    return !name.empty() && name.find_first_of(std::string(" \n\r\0", 4)) == std::string::npos;
}

bool KwRegCache::isStorableValue(const std::string& value)
{
    return value.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

CJyError KwRegCache::checkStorable(const std::string& path, const ValueMap& values) const
{
    for (const auto& value : values) {
        if (!isStorableName(value.first))
            return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Invalid value name \"%s\" for %s", value.first.c_str(),
                                           path.c_str());
        if (!isStorableValue(value.second))
            return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Invalid value of %s for %s", value.first.c_str(),
                                           path.c_str());
    }
    return CJyError::Success();
}

gid_t KwRegCache::getOrvantaGroup()
{
    if (getuid() == 0)
        return 0;
    gid_t group = 0;
    return KwProductGroupId(&group) ? group : 0;
}

KwRegCache::Key& KwRegCache::entry(const std::string& path)
{
    // operator[] adds a Key with a zero stamp for a new path; nothing here erases entries, so one
    // stays for each path ever asked for.
    return entries[path];
}

CJyError KwRegCache::get(const std::string& path, const std::string& name, std::string* out, bool reload)
{
    KwCriticalSectionHold hold(csec);
    Key& key = entry(path);
    CJyError err = validate(path, key, reload);
    if (err.IsError()) {
        err.Push(FXLOC);
        return err;
    }
    ValueMap::const_iterator found = key.values.find(name);
    if (found == key.values.end())
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "%s doesn't exist in %s", name.c_str(), path.c_str());
    *out = found->second;
    return CJyError::Success();
}

CJyError KwRegCache::getAll(const std::string& path, ValueMap* out, bool reload)
{
    KwCriticalSectionHold hold(csec);
    Key& key = entry(path);
    CJyError err = validate(path, key, reload);
    if (err.IsError()) {
        err.Push(FXLOC);
        return err;
    }
    *out = key.values;
    return CJyError::Success();
}

CJyError KwRegCache::set(const std::string& path, const std::string& name, const std::string& value)
{
    // Checked before any lock or file access, so a bad name or value changes neither cache nor
    // file.
    CJyError err = checkStorable(path, ValueMap{{name, value}});
    if (err.IsError())
        return err;
    gid_t group = getOrvantaGroup();
    KwCriticalSectionHold hold(csec);
    Key& key = entry(path);
    // Loading a file changed by another process first makes the save keep that process's other
    // values.
    err = validate(path, key, true);
    if (err.IsError()) {
        err.Push(FXLOC);
        return err;
    }
    key.values[name] = value;
    return save(path, key, group);
}

CJyError KwRegCache::delValue(const std::string& path, const std::string& name)
{
    gid_t group = getOrvantaGroup();
    KwCriticalSectionHold hold(csec);
    Key& key = entry(path);
    CJyError err = validate(path, key, true);
    if (err.IsError()) {
        err.Push(FXLOC);
        return err;
    }
    key.values.erase(name);
    return save(path, key, group);
}

CJyError KwRegCache::setAll(const std::string& path, const ValueMap& values)
{
    CJyError err = checkStorable(path, values);
    if (err.IsError())
        return err;
    gid_t group = getOrvantaGroup();
    KwCriticalSectionHold hold(csec);
    Key& key = entry(path);
    // No validate: the new values replace everything, so the old file need not be read; save then
    // takes the new stamp.
    key.values = values;
    return save(path, key, group);
}

CJyError KwRegCache::validate(const std::string& path, Key& key, bool reload)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't stat %s", path.c_str());
        // A missing file is an empty key, not an error; get then reports ENOENT for every name.
        Empty(key);
        return CJyError::Success();
    }
    if (StampMatches(key, info))
        return CJyError::Success();
    if (reload)
        return load(path, key);
    // The caller's answer to EAGAIN is to take the shared global lock and call again with reload,
    // as the key handle's readFromCache does.
    return FXErrorUtil::ErrorErrNo(FXLOC, EAGAIN, "Key changed on disk. Please lock registry and call again");
}

CJyError KwRegCache::load(const std::string& path, Key& key)
{
    // Emptied first, so a failed load leaves the zero stamp and the next validate tries the file
    // again.
    Empty(key);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't open %s", path.c_str());
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        int err = errno;
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FXLOC, err, "Couldn't stat %s", path.c_str());
    }
    if (info.st_size >= INT_MAX) {
        // Beyond what one buffer can hold; no values file of this system comes near it.
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FXLOC, EFBIG, "Couldn't read from %s", path.c_str());
    }
    KwBuffer buffer(static_cast<int>(info.st_size) + 1);
    int total = 0;
    while (total < info.st_size) {
        ssize_t got = ::read(fd, buffer.buf + total, static_cast<size_t>(info.st_size - total));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FXLOC, err, "Couldn't read from %s", path.c_str());
        }
        total += static_cast<int>(got);
    }
    buffer.buf[total] = '\0';
    ::close(fd);
    Parse(buffer.buf, key.values);
    // The stamp comes from fstat of the open descriptor, so it describes the file whose bytes were
    // read even when a rename replaced the path meanwhile; the next validate then sees another
    // inode.
    TakeStamp(key, info);
    return CJyError::Success();
}

CJyError KwRegCache::save(const std::string& path, Key& key, gid_t group)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Invalid registry file name %s", path.c_str());
    CJyError err = kwMakeDirectories(path.substr(0, slash));
    if (err.IsError()) {
        err.Push(FXLOC, "Can't save contents of %s", path.c_str());
        return err;
    }

    // A filler of random length gives two saves of the same values different sizes.
    key.values[kFillerName] = std::string(SaveRandom() % 64, ' ');
    std::string text;
    // std::map iterates in ascending byte order of names, which gives the file its sorted lines.
    for (const auto& value : key.values)
        text += value.first + " " + value.second + "\n";

    std::string temporary = path + ".new";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't open %s for writing", temporary.c_str());
    // errno is cleared so that a short write that sets none is reported as EIO.
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), file) != text.size() || fflush(file) != 0) {
        int e = errno != 0 ? errno : EIO;
        fclose(file);
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "Couldn't write %zd bytes into %s", static_cast<ssize_t>(text.size()),
                                       temporary.c_str());
    }
    int rc;
    // Retried on EINTR; the data is on disk before the rename can make it the values file.
    while ((rc = fsync(fileno(file))) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        int e = errno;
        fclose(file);
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "Couldn't sync %s", temporary.c_str());
    }
    fclose(file);

    // Read back through a new open and compared byte for byte; any difference fails the save and
    // leaves the old values file in place.
    file = fopen(temporary.c_str(), "r");
    if (file == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't open %s for reading", temporary.c_str());
    std::string readBack(text.size(), '\0');
    errno = 0;
    size_t got = fread(&readBack[0], 1, text.size(), file);
    int readErrno = errno != 0 ? errno : EIO;
    fclose(file);
    if (got != text.size())
        return FXErrorUtil::ErrorErrNo(FXLOC, readErrno, "Couldn't read %zd bytes back from %s",
                                       static_cast<ssize_t>(text.size()), temporary.c_str());
    if (readBack != text)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Data verification failed");

    // Backdating gives two saves within one second different stamps except by chance.
    struct utimbuf times {};
    // Example: a save at time T stamps the file between T - 9,999 and T; two saves of the same
    // values repeat both draws with a chance of 1 in 640,000.
    times.actime = times.modtime = time(nullptr) - static_cast<time_t>(SaveRandom() % 10000);
    utime(temporary.c_str(), &times);
    // Only the group changes, the owner stays this process's real user; a failed chown is ignored
    // and the file keeps its default group.
    if (group != 0 && getuid() != 0) {
        int ignored = chown(temporary.c_str(), getuid(), group);
        (void)ignored;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "rename(%s, %s) failed", temporary.c_str(), path.c_str());
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Couldn't stat %s", path.c_str());
    // Taking the renamed file's own stamp keeps the next validate from reading this process's
    // write as a change.
    TakeStamp(key, info);
    return CJyError::Success();
}

#include "base/KwRegKey.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/KwByteStream.h"
#include "base/KwRegCache.h"
#include "base/KwSync.h"
#include "base/KwSysError.h"
#include "base/KWPI_Focus.h"
#include "foundation/CJyCRC32.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

std::string& KWNROOTREG()
{
    static std::string* root = new std::string();
    return *root;
}

KwRegCache* KwRegSS::cache = nullptr;

namespace {

const char* const kDefaultRegistry = "/etc/TarnwellRegistry";
const char* const kNotOpen = "You need to open the key first.";

// Guards KWNROOTREG; a critical section, so that a forked child finds it free.
KwCriticalSectionH* s_rootLock = nullptr;

struct KwRegStaticInit {
    KwRegStaticInit() { KwRegSS::init(); }
} s_regStaticInit;

[[noreturn]] void Raise(const char* operation, const std::string& message, int line)
{
    throw KwException(operation, message, __FILE__, line, -1);
}

// True when a '/'-separated path has a ".." component, which would lead out of the root.
bool HasParentComponent(const std::string& path)
{
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// Removes a directory tree; entries are examined without following links, so a link is removed
// as a link and the tree it points to stays. Entries that vanished meanwhile are skipped; any
// other failure ends the removal at once with -1.
int rmdir1(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string child = path + "/" + name;
        struct stat info {};
        int rc = lstat(child.c_str(), &info);
        if (rc == 0)
            rc = S_ISDIR(info.st_mode) ? rmdir1(child) : unlink(child.c_str());
        if (rc != 0 && errno != ENOENT) {
            int err = errno;
            closedir(dir);
            errno = err;
            return -1;
        }
    }
    closedir(dir);
    return rmdir(path.c_str());
}

// Record item tags of an exported subtree.
enum : uint8_t { kItemEnd = 0x00, kItemName = 0x01, kItemValue = 0x02, kItemSubKey = 0x03 };

const char* const kCorruptPrefix = "Input stream is corrupt: ";
const int kCrcPiece = 1024;

// Makes the handle's own calls throw for as long as an export or import runs, so that a failure
// of any of them ends the whole run whatever the handle's mode; the mode returns before the
// handle's own guard decides how to report.
class ThrowModeScope {
public:
    explicit ThrowModeScope(bool& flag) : m_flag(flag), m_saved(flag) { m_flag = true; }
    ~ThrowModeScope() { m_flag = m_saved; }
    ThrowModeScope(const ThrowModeScope&) = delete;
    ThrowModeScope& operator=(const ThrowModeScope&) = delete;

private:
    bool& m_flag;
    bool m_saved;
};

// Runs the CRC-32 register, preset to 0xFFFFFFFF, over the next length bytes of the stream in
// pieces of at most 1,024 bytes, stopping early at the end of the stream. *read gets the number
// of bytes the register covered.
uint32_t CrcRegisterOver(KwByteStream& stream, int64_t length, int64_t* read)
{
    // The foundation's register is what the crypto area's kw_crc32 runs too; used directly so
    // that the registry store stays below the crypto area.
    CJyCRC32 crc(0xFFFFFFFFu);
    unsigned char piece[kCrcPiece];
    int64_t done = 0;
    while (done < length) {
        const int got = stream.read(piece, static_cast<int>(std::min<int64_t>(length - done, kCrcPiece)));
        if (got <= 0)
            break;
        crc.UpdateCRC32(piece, static_cast<unsigned int>(got));
        done += got;
    }
    *read = done;
    return crc.m_crc;
}

void Write32(KwByteStream& out, uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    out.writeAll(bytes, 4);
}

uint32_t Read32(KwByteStream& in)
{
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8)
        value |= static_cast<uint32_t>(in.read8()) << shift;
    return value;
}

void WriteItem(KwByteStream& out, uint8_t tag, const std::string& text)
{
    out.writeAll(&tag, 1);
    out.writeString(text.c_str());
}

// A subkey name of a record must name one directory right below the key: a separator would
// reach deeper, "." and ".." the key itself or its parent.
bool IsPlainSubKeyName(const std::string& name)
{
    return name.find_first_of("/\\") == std::string::npos && name != "." && name != "..";
}

// The values file ends a name at white space other than the blank (which becomes '_') and a
// value at its newline: such a name or value would not read back as it was written.
bool SurvivesValuesFile(const std::string& name, const std::string& value)
{
    return name.find_first_of("\t\n\v\f\r") == std::string::npos && value.find('\n') == std::string::npos;
}

}  // namespace

void KwRegSS::init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        s_rootLock = new KwCriticalSectionH;
        cache = new KwRegCache;
    });
}

KwRegKey::KwRegKey(bool throwFlag) : throwOnError(throwFlag), fileLock(true)
{
    KwRegSS::init();
    std::string directory;
    {
        KwCriticalSectionHold hold(s_rootLock);
        std::string& registry = KWNROOTREG();
        if (registry.empty()) {
            const char* fromEnvironment = getenv("KWREG");
            registry = fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : kDefaultRegistry;
        }
        directory = registry;
    }
    root = std::string(KWPI_Focus::getRegRoot()) + directory;
    lockFile = root + "/.global.lock";
}

KwRegKey::~KwRegKey() {}

const char* KwRegKey::getLastError() const
{
    return lastError.empty() ? nullptr : lastError.c_str();
}

template <typename Result, typename Body>
Result KwRegKey::guarded(Result onFailure, Body body)
{
    try {
        return body();
    } catch (const KwException& e) {
        lastError = e.formatError();
        if (throwOnError)
            throw;
        return onFailure;
    }
}

std::string KwRegKey::checkName(const std::string& name, const char* operation) const
{
    if (name.empty())
        Raise(operation, "Parameter name cannot be empty.", __LINE__);
    if (name.find_first_of("\r\n") != std::string::npos)
        Raise(operation, "Parameter name is not allowed to contain new line characters.", __LINE__);
    std::string normalized = name;
    std::replace(normalized.begin(), normalized.end(), ' ', '_');
    return normalized;
}

void KwRegKey::requireOpen(const char* operation) const
{
    if (valuesFile.empty())
        Raise(operation, kNotOpen, __LINE__);
}

template <typename Ask>
CJyError KwRegKey::readFromCache(Ask ask)
{
    CJyError err = ask(false);
    if (!FXErrorUtil::IsErrNo(err, EAGAIN))
        return err;
    KwFileLock shared(true);
    shared.lock(lockFile, KwFileLock::SHARED, -1);
    err = ask(true);
    shared.unlock();
    return err;
}

template <typename Change>
void KwRegKey::changeUnderLock(const char* operation, Change change)
{
    KwFileLock exclusive(true);
    exclusive.lock(lockFile, KwFileLock::EXCLUSIVE, -1);
    CJyError err = change();
    if (err.IsError())
        Raise(operation, err.AsString(), __LINE__);
    exclusive.unlock();
}

int KwRegKey::open(const char* path, bool mustExist)
{
    static const char* const op = "KwRegKey::open";
    return guarded(-1, [&] {
        const char* start = path != nullptr ? path : "";
        while (*start == '/' || *start == '\\')
            ++start;
        if (*start == '\0')
            Raise(op, "Empty key name passed to KwRegKey::open().", __LINE__);
        std::string normalized = start;
        std::replace(normalized.begin(), normalized.end(), '\\', '/');
        // One key, one spelling: the value cache is keyed by the path, so "a//b/" must be "a/b".
        normalized.erase(std::unique(normalized.begin(), normalized.end(),
                                     [](char a, char b) { return a == '/' && b == '/'; }),
                         normalized.end());
        if (normalized.back() == '/')
            normalized.pop_back();
        // Key paths come from the instance name, which the host and the environment give.
        if (HasParentComponent(normalized))
            Raise(op, "Invalid key name passed to KwRegKey::open().", __LINE__);
        keyPath = normalized;
        valuesFile = root + "/" + keyPath + "/.properties";
        if (!mustExist)
            return 0;
        std::string directory = root + "/" + keyPath;
        struct stat info {};
        if (stat(directory.c_str(), &info) == 0)
            return 0;
        if (errno == ENOENT)
            return -2;
        Raise(op, "Couldn't stat " + directory + ": " + KwErrorText(errno), __LINE__);
    });
}

const char* KwRegKey::getValue(const char* name)
{
    static const char* const op = "KwRegKey::getValue";
    return guarded<const char*>(nullptr, [&]() -> const char* {
        std::string normalized = checkName(name != nullptr ? name : "", op);
        lastError.clear();
        requireOpen(op);
        std::string value;
        CJyError err = readFromCache(
            [&](bool reload) { return KwRegSS::cache->get(valuesFile, normalized, &value, reload); });
        if (FXErrorUtil::IsErrNo(err, ENOENT))
            return nullptr;
        if (err.IsError())
            Raise(op, err.AsString(), __LINE__);
        valueBuffer = value;
        return valueBuffer.c_str();
    });
}

int KwRegKey::setValue(const char* name, const char* value)
{
    static const char* const op = "KwRegKey::setValue";
    return guarded(-1, [&] {
        std::string normalized = checkName(name != nullptr ? name : "", op);
        std::string text = value != nullptr ? value : "";
        if (text.find('\n') != std::string::npos)
            Raise(op, "Parameter value is not allowed to contain new line characters.", __LINE__);
        requireOpen(op);
        try {
            std::string current;
            CJyError err = readFromCache(
                [&](bool reload) { return KwRegSS::cache->get(valuesFile, normalized, &current, reload); });
            if (!err.IsError() && current == text)
                return 0;
        } catch (const KwException&) {
            // Whatever kept the value from being read, writing it is still the answer.
        }
        changeUnderLock(op, [&] { return KwRegSS::cache->set(valuesFile, normalized, text); });
        return 0;
    });
}

int KwRegKey::delValue(const char* name)
{
    static const char* const op = "KwRegKey::delValue";
    return guarded(-1, [&] {
        std::string normalized = checkName(name != nullptr ? name : "", op);
        requireOpen(op);
        changeUnderLock(op, [&] { return KwRegSS::cache->delValue(valuesFile, normalized); });
        return 0;
    });
}

void KwRegKey::setAll(const std::map<std::string, std::string>& values)
{
    static const char* const op = "KwRegKey::setAll";
    guarded(0, [&] {
        lastError.clear();
        requireOpen(op);
        std::map<std::string, std::string> normalized;
        for (const auto& value : values) {
            if (value.second.find('\n') != std::string::npos)
                Raise(op, "Parameter value is not allowed to contain new line characters.", __LINE__);
            normalized[checkName(value.first, op)] = value.second;
        }
        changeUnderLock(op, [&] { return KwRegSS::cache->setAll(valuesFile, normalized); });
        return 0;
    });
}

std::map<std::string, std::string> KwRegKey::getAll()
{
    static const char* const op = "KwRegKey::getAll";
    return guarded(std::map<std::string, std::string>(), [&] {
        lastError.clear();
        requireOpen(op);
        std::map<std::string, std::string> values;
        CJyError err =
            readFromCache([&](bool reload) { return KwRegSS::cache->getAll(valuesFile, &values, reload); });
        if (FXErrorUtil::IsErrNo(err, ENOENT))
            return std::map<std::string, std::string>();
        if (err.IsError())
            Raise(op, err.AsString(), __LINE__);
        return values;
    });
}

std::list<std::string> KwRegKey::getValueNames()
{
    return guarded(std::list<std::string>(), [&] {
        lastError.clear();
        std::map<std::string, std::string> values = getAll();
        std::list<std::string> names;
        if (!lastError.empty())
            return names;
        for (const auto& value : values)
            names.push_back(value.first);
        return names;
    });
}

std::list<std::string> KwRegKey::getSubKeyNames()
{
    static const char* const op = "KwRegKey::getSubKeyNames";
    return guarded(std::list<std::string>(), [&] {
        lastError.clear();
        requireOpen(op);
        std::list<std::string> names;
        std::string directory = root + "/" + keyPath;
        DIR* dir = opendir(directory.c_str());
        if (dir == nullptr) {
            if (errno == ENOENT)
                return names;
            Raise(op, "Failed to open key " + keyPath + ":\n" + KwErrorText(errno), __LINE__);
        }
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || name == ".properties")
                continue;
            struct stat info {};
            if (stat((directory + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                names.push_back(name);
        }
        closedir(dir);
        return names;
    });
}

int KwRegKey::renameSubKey(const char* oldName, const char* newName)
{
    static const char* const op = "KwRegKey::renameSubKey";
    return guarded(-1, [&] {
        requireOpen(op);
        std::string from = oldName != nullptr ? oldName : "";
        std::string to = newName != nullptr ? newName : "";
        // An empty name would move the key itself; ".." would lead out of the root.
        if (from.empty() || to.empty())
            Raise(op, "Parameter name cannot be empty.", __LINE__);
        if (HasParentComponent(from) || HasParentComponent(to))
            Raise(op, "Invalid key name passed to KwRegKey::renameSubKey().", __LINE__);
        KwFileLock exclusive(true);
        exclusive.lock(lockFile, KwFileLock::EXCLUSIVE, -1);
        std::string directory = root + "/" + keyPath + "/";
        if (rename((directory + from).c_str(), (directory + to).c_str()) != 0)
            Raise(op, "Unable to rename " + from + " to " + to + ": " + KwErrorText(errno), __LINE__);
        exclusive.unlock();
        return 0;
    });
}

int KwRegKey::delSubKey(const char* name)
{
    static const char* const op = "KwRegKey::delSubKey";
    return guarded(-1, [&] {
        requireOpen(op);
        // An empty name would remove the key itself.
        if (name == nullptr || *name == '\0')
            Raise(op, "Parameter name cannot be empty.", __LINE__);
        KwFileLock exclusive(true);
        exclusive.lock(lockFile, KwFileLock::EXCLUSIVE, -1);
        delKey(root, keyPath + "/" + name);
        exclusive.unlock();
        return 0;
    });
}

void KwRegKey::delKey(const std::string& base, const std::string& path)
{
    KwRegKey key(true);
    key.setRegBase(base.c_str());
    if (key.open(path.c_str(), true) == -2)
        return;
    std::string directory = base + "/" + key.keyPath;
    struct stat info {};
    if (lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // A linked subkey is removed as a link; the tree it points to is not this key's.
        unlink(directory.c_str());
        return;
    }
    for (const std::string& name : key.getSubKeyNames())
        delKey(base, key.keyPath + "/" + name);
    rmdir1(directory);
}

void KwRegKey::setRegBase(const char* base)
{
    if (!valuesFile.empty())
        Raise("KwRegKey::setRegBase", "Registry base can only be changed when the key is not open.", __LINE__);
    root = base != nullptr ? base : "";
    lockFile = root + "/.global.lock";
    valueBuffer.clear();
    valuesFile.clear();
    keyPath.clear();
    lastError.clear();
}

int KwRegKey::lock(KwFileLock::LockType type)
{
    return guarded(-1, [&] { return fileLock.lock(lockFile, type, -1); });
}

int KwRegKey::unlock()
{
    return guarded(-1, [&] { return fileLock.unlock(); });
}

int KwRegKey::encode(KwByteStream& out)
{
    static const char* const op = "KwRegKey::encode";
    return guarded(-1, [&] {
        ThrowModeScope throwing(throwOnError);
        requireOpen(op);
        KwFileLock shared(true);
        shared.lock(lockFile, KwFileLock::SHARED, -1);
        ExportedKeys exported;
        encodeTree(out, exported);
        return 0;
    });
}

void KwRegKey::encodeTree(KwByteStream& out, ExportedKeys& exported)
{
    static const char* const op = "KwRegKey::encode";
    // Subkeys are listed through links, so a link to an ancestor (or a second link to one key)
    // would have the export write the same directory again, without end for a loop. A key
    // directory that does not exist yet has no subtree and is written as an empty record.
    struct stat info {};
    if (stat((root + "/" + keyPath).c_str(), &info) == 0 &&
        !exported.insert(std::make_pair(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)))
             .second) {
        const std::string message = "Key " + keyPath + " was reached twice: a link leads to a key already exported.";
        EvDebug().Error(op, "%s", message.c_str());
        Raise(op, message, __LINE__);
    }

    const int64_t start = out.tell();
    Write32(out, 0xFFFFFFFFu);
    Write32(out, 0);
    for (const std::string& name : getSubKeyNames()) {
        KwRegKey subKey(true);
        subKey.setRegBase(root.c_str());
        if (subKey.open((keyPath + "/" + name).c_str(), true) != 0)
            continue;
        WriteItem(out, kItemSubKey, name);
        subKey.encodeTree(out, exported);
    }
    for (const auto& value : getAll()) {
        WriteItem(out, kItemName, value.first);
        WriteItem(out, kItemValue, value.second);
    }
    const uint8_t end = kItemEnd;
    out.writeAll(&end, 1);

    const int64_t finish = out.tell();
    const int64_t length = finish - start - 8;
    if (length > 0xFFFFFFFF)
        Raise(op, "Key record is too long.", __LINE__);
    out.seek(start + 8, 0);
    int64_t covered = 0;
    const uint32_t crc = CrcRegisterOver(out, length, &covered);
    // A stream that cannot give the body back would leave a check word over part of it.
    if (covered != length)
        Raise(op, "Unexpected end of stream encountered.", __LINE__);
    out.seek(start, 0);
    Write32(out, crc);
    Write32(out, static_cast<uint32_t>(length));
    out.seek(finish, 0);
}

int KwRegKey::decode(KwByteStream& in)
{
    static const char* const op = "KwRegKey::decode";
    return guarded(-1, [&] {
        ThrowModeScope throwing(throwOnError);
        requireOpen(op);
        KwFileLock exclusive(true);
        exclusive.lock(lockFile, KwFileLock::EXCLUSIVE, -1);

        const uint32_t check = Read32(in);
        const uint32_t length = Read32(in);
        const int64_t body = in.tell();
        int64_t covered = 0;
        if (CrcRegisterOver(in, length, &covered) != check)
            Raise(op, "Input stream is corrupt: CRC32 mismatch for key " + keyPath + ".", __LINE__);
        in.seek(body, 0);

        std::string pending;
        std::map<std::string, std::string> values;
        for (;;) {
            switch (in.read8()) {
            case kItemName:
                if (!pending.empty())
                    Raise(op, std::string(kCorruptPrefix) + "unexpected field name encountered.", __LINE__);
                pending = in.readString();
                if (pending.empty())
                    Raise(op, std::string(kCorruptPrefix) + "empty field name encountered.", __LINE__);
                if (!SurvivesValuesFile(pending, ""))
                    Raise(op, std::string(kCorruptPrefix) + "invalid field encountered.", __LINE__);
                break;
            case kItemValue: {
                if (pending.empty())
                    Raise(op, std::string(kCorruptPrefix) + "unexpected field value encountered.", __LINE__);
                std::string value = in.readString();
                if (!SurvivesValuesFile(pending, value))
                    Raise(op, std::string(kCorruptPrefix) + "invalid field encountered.", __LINE__);
                values[pending] = value;
                pending.clear();
                break;
            }
            case kItemSubKey: {
                if (!pending.empty())
                    Raise(op, std::string(kCorruptPrefix) + "unexpected subkey name encountered.", __LINE__);
                const std::string name = in.readString();
                if (name.empty())
                    Raise(op, std::string(kCorruptPrefix) + "empty subkey name encountered.", __LINE__);
                if (!IsPlainSubKeyName(name))
                    Raise(op, std::string(kCorruptPrefix) + "invalid subkey name encountered.", __LINE__);
                KwRegKey subKey(true);
                subKey.setRegBase(root.c_str());
                subKey.open((keyPath + "/" + name).c_str(), false);
                subKey.decode(in);
                break;
            }
            case kItemEnd:
                // A name whose value never came would otherwise vanish from the key unnoticed.
                if (!pending.empty())
                    Raise(op, std::string(kCorruptPrefix) + "unexpected end of key encountered.", __LINE__);
                setAll(values);
                return 0;
            default:
                Raise(op, "Unknown record type encountered.", __LINE__);
            }
        }
    });
}

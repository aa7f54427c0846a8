#include "foundation/KwMntTab.h"

#include <mntent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXLockableResource.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/skipFS.h"

namespace {

const char* const kMtabPath = "/etc/mtab";
const size_t kClusterTypesSize = 1024;
const size_t kLineBufferSize = 4096;

// The path a test put in place of the mount table, with its lock; made on first use, so that a
// table read while the program is still being loaded finds them.
struct PathOverride {
    FXCriticalSection lock;
    std::string path;
};

PathOverride& g_pathOverride()
{
    static PathOverride* state = new PathOverride;
    return *state;
}

std::string MtabPath()
{
    PathOverride& state = g_pathOverride();
    auto_lock guard(&state.lock);
    return state.path.empty() ? std::string(kMtabPath) : state.path;
}

void Message(char* errorText, int errorTextSize, const char* format, ...) __attribute__((format(printf, 3, 4)));

void Message(char* errorText, int errorTextSize, const char* format, ...)
{
    if (errorText == nullptr || errorTextSize <= 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(errorText, static_cast<size_t>(errorTextSize), format, args);
    va_end(args);
}

// Copies text into a fixed field, cut to fit and terminated.
void CopyField(char* field, size_t size, const char* text)
{
    snprintf(field, size, "%s", text != nullptr ? text : "");
}

// Upper case through the current locale's table, byte by byte, within size bytes.
void ToUpperInto(char* out, size_t size, const char* text)
{
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; ++i)
        out[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
    out[i] = '\0';
}

void FreeList(KwMntEntry* list)
{
    while (list != nullptr) {
        KwMntEntry* next = list->next;
        free(list);
        list = next;
    }
}

// The built-in rule: the types of cluster and network file systems.
int IsClusterByDefault(const KwMntEntry& record)
{
    static const char* const kClusterTypes[] = {"MMFS", "GPFS", "PSFS", "ibrix", "ocfs2", "lustre"};
    for (const char* type : kClusterTypes) {
        if (strcasecmp(record.type, type) == 0)
            return 1;
    }
    if (strncasecmp(record.type, "nfs", 3) == 0)
        return 1;
    if (strcasecmp(record.type, "VXFS") == 0)
        return strstr(record.opts, "cluster") != nullptr ? 1 : 0;
    return 0;
}

// The caller's rule: the type occurs in the upper-case list; vxfs also needs "cluster" among its
// options.
int IsClusterByList(const KwMntEntry& record, const char* upperTypes)
{
    char upperType[sizeof(record.type)];
    ToUpperInto(upperType, sizeof(upperType), record.type);
    if (strstr(upperTypes, upperType) == nullptr)
        return 0;
    if (strcasecmp(record.type, "VXFS") != 0)
        return 1;
    char upperOpts[sizeof(record.opts)];
    ToUpperInto(upperOpts, sizeof(upperOpts), record.opts);
    return strstr(upperOpts, "CLUSTER") != nullptr ? 1 : 0;
}

// Reads every line into a list that runs from the last line to the first; null after a failure
// (message set) or for an empty table.
KwMntEntry* ReadList(char* errorText, int errorTextSize)
{
    const std::string path = MtabPath();
    struct stat record;
    if (stat(path.c_str(), &record) != 0) {
        const int e = errno;
        if (e != ENOENT)
            Message(errorText, errorTextSize, "Failed to stat %s: %s", path.c_str(), strerror(e));
        errno = e;
        return nullptr;
    }
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        const int e = errno;
        Message(errorText, errorTextSize, "Failed to open file %s for reading: %s", path.c_str(), strerror(e));
        errno = e;
        return nullptr;
    }
    KwMntEntry* list = nullptr;
    struct mntent line;
    char buffer[kLineBufferSize];
    while (getmntent_r(file, &line, buffer, sizeof(buffer)) != nullptr) {
        KwMntEntry* entry = static_cast<KwMntEntry*>(calloc(1, sizeof(KwMntEntry)));
        if (entry == nullptr) {
            Message(errorText, errorTextSize, "%s", "Memory allocation failed");
            FreeList(list);
            fclose(file);
            errno = ENOMEM;
            return nullptr;
        }
        CopyField(entry->fsname, sizeof(entry->fsname), line.mnt_fsname);
        CopyField(entry->dir, sizeof(entry->dir), line.mnt_dir);
        for (size_t length = strlen(entry->dir); length > 1 && entry->dir[length - 1] == '/'; --length)
            entry->dir[length - 1] = '\0';
        CopyField(entry->type, sizeof(entry->type), line.mnt_type);
        CopyField(entry->opts, sizeof(entry->opts), line.mnt_opts);
        entry->next = list;
        list = entry;
    }
    fclose(file);
    return list;
}

// The length of a path without its trailing '/' characters, one character at least.
size_t TrimmedLength(const char* path)
{
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/')
        --length;
    return length;
}

// Whether the mount point holds the path: the path starts with it and ends there or goes on with
// '/'. A one-character mount point holds every path starting with that character when
// anySingleCharacter is set, else only "/" does so.
bool Holds(const char* mount, const char* path, size_t pathLength, bool anySingleCharacter, size_t& mountLength)
{
    mountLength = TrimmedLength(mount);
    if (mountLength == 0)
        return false;
    if (mountLength == 1 && (anySingleCharacter || mount[0] == '/'))
        return path[0] == mount[0];
    if (mountLength > pathLength || memcmp(mount, path, mountLength) != 0)
        return false;
    return pathLength == mountLength || path[mountLength] == '/';
}

KwMntTab::Entry EntryOf(const KwMntEntry& record)
{
    return KwMntTab::Entry{record.fsname, record.dir, record.isCluster != 0, record.opts, record.type};
}

// Appends the records (freeing them) and the root entry when no record is the root.
void AppendAndFree(std::list<KwMntTab::Entry>& list, KwMntEntry* records)
{
    bool haveRoot = false;
    while (records != nullptr) {
        KwMntEntry* next = records->next;
        haveRoot = haveRoot || strcmp(records->dir, "/") == 0;
        list.push_back(EntryOf(*records));
        free(records);
        records = next;
    }
    if (!haveRoot) {
        KwMntEntry root;
        memset(&root, 0, sizeof(root));
        GetRootEntry(root);
        list.push_back(EntryOf(root));
    }
}

// The ErrNo error of the errno of this moment with the reader's message.
CJyError ReaderFailure(const FXCodeLocation& location, const char* message)
{
    const int e = errno;
    return FXErrorUtil::ErrorErrNo(location, e, "%s", message);
}

}  // namespace

extern "C" KwMntEntry* kwReadMntTabNew(char* errorText, int errorTextSize, const char* clusterTypes, int* status)
{
    return KwGuardEntry("kwReadMntTabNew", nullptr, [&]() -> KwMntEntry* {
        if (status != nullptr)
            *status = 0;
        // Longer lists are cut to the work buffer.
        char upperTypes[kClusterTypesSize];
        if (clusterTypes != nullptr)
            ToUpperInto(upperTypes, sizeof(upperTypes), clusterTypes);

        KwMntEntry* list = ReadList(errorText, errorTextSize);
        for (KwMntEntry* entry = list; entry != nullptr; entry = entry->next)
            entry->isCluster = clusterTypes != nullptr ? IsClusterByList(*entry, upperTypes) : IsClusterByDefault(*entry);
        if (errorText != nullptr && errorTextSize > 0)
            errorText[errorTextSize - 1] = '\0';
        return list;
    });
}

extern "C" KwMntEntry* kwReadMntTab(char* errorText, int errorTextSize)
{
    return KwGuardEntry("kwReadMntTab", nullptr, [&]() -> KwMntEntry* {
        return kwReadMntTabNew(errorText, errorTextSize, nullptr, nullptr);
    });
}

bool kwReadMntTab(KwMntEntryMap& table, int& status, const char* clusterTypes, char* errorText,
                  unsigned errorTextSize)
{
    const int size = errorTextSize > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(errorTextSize);
    KwMntEntry* list = kwReadMntTabNew(errorText, size, clusterTypes, &status);
    if (list == nullptr)
        return false;
    // The list runs from the last line to the first, so the first line of a mount point is
    // stored last and wins.
    while (list != nullptr) {
        KwMntEntry* next = list->next;
        list->next = nullptr;
        KwMntEntry*& slot = table[list->dir];
        if (slot != nullptr && slot != list)
            free(slot);
        slot = list;
        list = next;
    }
    if (table.find("/") == table.end()) {
        KwMntEntry* root = static_cast<KwMntEntry*>(calloc(1, sizeof(KwMntEntry)));
        if (root != nullptr) {
            GetRootEntry(*root);
            table["/"] = root;
        }
    }
    return true;
}

extern "C" KwMntEntry* kwMntTabFind(KwMntEntry* list, const char* path)
{
    return KwGuardEntry("kwMntTabFind", nullptr, [&]() -> KwMntEntry* {
        if (path == nullptr || path[0] == '\0')
            return nullptr;
        const size_t pathLength = strlen(path);
        KwMntEntry* best = nullptr;
        size_t bestLength = 0;
        for (KwMntEntry* entry = list; entry != nullptr; entry = entry->next) {
            size_t length = 0;
            if (Holds(entry->dir, path, pathLength, false, length) && length > bestLength) {
                best = entry;
                bestLength = length;
            }
        }
        return best;
    });
}

void GetRootEntry(KwMntEntry& entry)
{
    CopyField(entry.fsname, sizeof(entry.fsname), "root-dev");
    CopyField(entry.dir, sizeof(entry.dir), "/");
    CopyField(entry.opts, sizeof(entry.opts), "default");
    bool skip = false;
    CopyField(entry.type, sizeof(entry.type), skipFS::getInstance()->GetFsType("/", skip).c_str());
    entry.isCluster = 0;
}

CJyError KwMntTab::getAll(std::list<Entry>& list, const char* clusterTypes)
{
    char message[1024] = "";
    KwMntEntry* records = kwReadMntTabNew(message, sizeof(message), clusterTypes, nullptr);
    if (records == nullptr)
        return ReaderFailure(FXLOC, message);
    AppendAndFree(list, records);
    return CJyError::Success();
}

CJyError KwMntTab::getAll(std::list<Entry>& list)
{
    char message[1024] = "";
    KwMntEntry* records = kwReadMntTab(message, sizeof(message));
    if (records == nullptr)
        return ReaderFailure(FXLOC, message);
    AppendAndFree(list, records);
    return CJyError::Success();
}

const KwMntTab::Entry* KwMntTab::find(const std::list<Entry>& list, const char* path)
{
    if (path == nullptr || path[0] != '/')
        return nullptr;
    const size_t pathLength = TrimmedLength(path);
    const Entry* best = nullptr;
    size_t bestLength = 0;
    for (const Entry& entry : list) {
        size_t length = 0;
        if (Holds(entry.dir.c_str(), path, pathLength, true, length) && length > bestLength) {
            best = &entry;
            bestLength = length;
        }
    }
    return best;
}

void KwMntTabSetPathForTesting(const char* path)
{
    PathOverride& state = g_pathOverride();
    auto_lock guard(&state.lock);
    state.path = path != nullptr ? path : "";
}

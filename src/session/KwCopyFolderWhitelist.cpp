/*
 * Keeps the process-wide copy-folder whitelist and answers whether a destination folder lies
 * inside it. GetClientWhiteListPaths runs the expiry pass, then the rebuild of permanent entries,
 * then copies the entries matching a client pair under the read lock. ValidateDestinationPath
 * resolves the destination to the folder it names on disk and prefix-compares it with each listed
 * folder. addToCopyFolderWhitelist stamps pushed folder sets with an expiry, normalizes their
 * paths the same way, merges them by client pair and sets the next cleanup time. An expiry of 0
 * marks a set as permanent; any other value marks it as pushed.
 */
#include "session/KwCopyFolderWhitelist.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <set>

#include "config/KWPI_Base.h"
#include "config/KWPI_EventManager.h"
#include "config/KWPI_NexClient.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPI_Stowhand.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "log/EvDebug.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"

using NNSession::kwsClientFolders;
using NNSession::kwsFolderWhitelist;

// One entry per client pair, each holding folder sets. Permanent sets (expiry 0) are rebuilt by
// EnumerateClientPaths; pushed sets are dropped by CleanupCopyFolderWhitelist once their expiry
// passes.
std::vector<kwsClientFolders> CKwNetwork::copyFolderWhitelist;
// Writers hold a KwWriteLock for their whole update; GetClientWhiteListPaths reads under readLock.
KwRW CKwNetwork::whitelist_rw;

namespace {

// When the permanent entries were last rebuilt (0: never) and when the next cleanup pass is due
// (0: none), 32-bit seconds since the epoch. The refresh time is read before the lock is taken.
std::atomic<uint32_t> last_whitelist_refresh_time{0};
// addToCopyFolderWhitelist sets this to the earliest non-zero expiry in the store. The cleanup
// pass lowers it only to an expiry earlier than now plus kDefaultLifetime.
std::atomic<uint32_t> nextCleanupTime{0};

// The age test casts the unsigned difference to signed, so a clock set back before the last
// refresh also skips the rebuild until it passes that time plus 600.
constexpr int32_t kRefreshInterval = 600;
// This is 120 * 86400. It is also the horizon the cleanup pass uses when choosing its next due
// time.
constexpr uint32_t kDefaultLifetime = 10368000;  // 120 days

// Appended to the product home directory by InstanceEntry.
const char* const kProductFolders[] = {
    "/Reports/NexservSurvey",     "/WebConsole/survey/public",          "/SoftwareCache",
    "/KWAnalytics/DataCube/data", "/KWCIEngine/KwPreviewHome/CAcache",
};

struct RegistryFolder {
    const char* section;
    const char* value;
};
// Each section/value pair read through getString adds its folder when present.
const RegistryFolder kRegistryFolders[] = {
    {"Cloud", "nXMLPATH"},
    {"Base", "dORVANTASQLLITEDBDIR"},
    {"Stowhand", "sPseudoMountStagingFolder"},
    {"Stowhand", "sBStortagingLoc"},
    {"VX7WebSearchServer", "sZCACHEDATAFILESPATH"},
};

// A function-local static, so one log object is shared by the free functions and the static
// members, created on first use.
EvDebug& WhitelistLog()
{
    static EvDebug log;
    return log;
}

// Every stored time and every comparison in this file uses this 32-bit width.
uint32_t Now32()
{
    return static_cast<uint32_t>(KwnNow());
}

// The path without its trailing '\' characters, then without its trailing '/' characters.
std::string TrimSeparators(const char* path)
{
    std::string text(path);
    // Backslashes go first, so "/data/x/\\" becomes "/data/x", while "/data/x\\/" keeps its
    // backslash as "/data/x\\". "/" becomes "".
    FXString::TrimRight(text, "\\");
    FXString::TrimRight(text, "/");
    return text;
}

// Adds one folder in normal form, and its resolved form when that differs, to paths. A null or
// empty path adds nothing. Always success: a folder that cannot be resolved is kept as given.
CJyError PushWhitelistPath(const char* path, std::set<std::string>& paths)
{
    if (path == nullptr || path[0] == '\0')
        return CJyError();
    const std::string trimmed = TrimSeparators(path);
    // The resolved form is stored as well, so a folder reached through a link still matches a
    // destination that ValidateDestinationPath resolved.
    if (char* resolved = realpath(trimmed.c_str(), nullptr)) {
        std::string real(resolved);
        free(resolved);
        if (real != trimmed) {
            // Stored folders end in '/', so a prefix match covers whole components: "/data/ab/"
            // does not start with "/data/a/".
            FXPath::Append(real, "/");
            paths.insert(real);
        }
    }
    std::string normal = trimmed;
    FXPath::Append(normal, "/");
    // The form as given is always stored, whether or not it resolved.
    paths.insert(normal);
    return CJyError();
}

CJyError PushWhitelistPath(const std::string& path, std::set<std::string>& paths)
{
    return PushWhitelistPath(path.c_str(), paths);
}

kwsClientFolders MakeEntry(const std::string& srcClient, const std::string& dstClient,
                           const std::set<std::string>& paths)
{
    // Expiry 0 is what HasPermanentSet looks for when EnumerateClientPaths replaces the permanent
    // entries.
    kwsFolderWhitelist set;
    set.set_folderPaths(std::vector<std::string>(paths.begin(), paths.end()));
    set.set_expiry(0);
    kwsClientFolders entry;
    entry.set_srcClient(srcClient);
    entry.set_dstClient(dstClient);
    entry.add_folders(set);
    return entry;
}

bool HasPermanentSet(const kwsClientFolders& entry)
{
    const std::vector<NNMessageBase>* sets = entry.get_folders();
    if (sets == nullptr)
        return false;
    for (const NNMessageBase& set : *sets)
        if (kwsFolderWhitelist::expiry(set) == 0)
            return true;
    return false;
}

// The permanent entry of one client: its index-cache, local index-cache, job-results and index
// logs cache folders, each when configured.
kwsClientFolders ClientEntry(const std::string& client)
{
    std::set<std::string> paths;
    KWPI_Stowhand stowhand;
    // A null result means not configured and adds nothing.
    if (const char* indexCache = stowhand.getIndexCacheDirectory(client.c_str()))
        PushWhitelistPath(indexCache, paths);
    // An empty result (disabled or missing) adds nothing.
    PushWhitelistPath(readLocalCacheFsFromRegistry(stowhand, client.c_str()), paths);
    KWPI_NexClient nexClient;
    if (const char* jobResults = nexClient.getJobResultsDirectory(client.c_str()))
        PushWhitelistPath(jobResults, paths);
    std::string indexLogs;
    if (stowhand.getIndexLogsCacheDirectory(client.c_str(), indexLogs))
        PushWhitelistPath(indexLogs, paths);
    // The empty source matches any source in Matches; the client is the destination.
    return MakeEntry(std::string(), client, paths);
}

// The instance-wide entry: the product's own folders, the folders the registry names, the
// temporary and log folders.
kwsClientFolders InstanceEntry(KWPlatformInfo& info)
{
    std::set<std::string> paths;
    KWPI_Base base;
    // Without a known home directory, no product folders are added.
    if (const char* home = base.getOrvantaDirectory()) {
        for (const char* folder : kProductFolders)
            PushWhitelistPath(std::string(home) + folder, paths);
    }
    std::string listed;
    if (info.getString("Kwd", "sWhiteListedPaths", &listed)) {
        std::vector<std::string> pieces;
        // A comma-separated list. Each piece is trimmed of spaces, and empty pieces add nothing.
        FXString::Split(listed, ",", pieces, 0);
        for (std::string& piece : pieces) {
            FXString::TrimLeft(piece, " ");
            FXString::TrimRight(piece, " ");
            PushWhitelistPath(piece, paths);
        }
    }
    for (const RegistryFolder& folder : kRegistryFolders) {
        std::string value;
        if (info.getString(folder.section, folder.value, &value))
            PushWhitelistPath(value, paths);
    }
    KWPI_PlatformBase platform;
    PushWhitelistPath(platform.getOrvantaTempDirectory(), paths);
    // /tmp is always listed.
    PushWhitelistPath("/tmp", paths);
    KWPI_EventManager eventManager(0, 1);
    PushWhitelistPath(eventManager.getLogFilesDirectory(), paths);
    // Both clients are empty, so this entry matches every pair.
    return MakeEntry(std::string(), std::string(), paths);
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A null source client matches only entries that name no source.
bool Matches(const kwsClientFolders& entry, const char* srcClient, const char* dstClient)
{
    const std::string src = entry.get_srcClient();
    const std::string dst = entry.get_dstClient();
    // An empty stored name is a wildcard. Entry ("", "nodeA") matches (null, "NODEA"), while entry
    // ("x", "nodeA") does not match (null, "nodeA"). A null dstClient matches any destination.
    const bool srcMatches = src.empty() || (srcClient != nullptr && strcasecmp(src.c_str(), srcClient) == 0);
    const bool dstMatches = dst.empty() || dstClient == nullptr || strcasecmp(dst.c_str(), dstClient) == 0;
    return srcMatches && dstMatches;
}

// The real path of an existing path; false when it cannot be resolved.
bool RealPath(const std::string& path, std::string& out)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return false;
    out = resolved;
    free(resolved);
    return true;
}

// current less its last component; "/" stays.
void DropLastComponent(std::string& current)
{
    const std::string::size_type slash = current.find_last_of('/');
    // "/a/b" becomes "/a"; "/a" and "/" become "/".
    if (slash == std::string::npos || slash == 0)
        current = "/";
    else
        current.erase(slash);
}

// Where the file system would put a destination that does not exist yet: each component taken in
// turn from the root (or the current folder), an existing one resolved with realpath, a missing one
// appended as named; "." is skipped and ".." drops the last component of what is resolved so far,
// which is a real path or names folders that do not exist yet, so the parent is the one the file
// system would use. False when a component exists but cannot be resolved (a link that leads
// nowhere) or cannot be examined.
bool ResolveMissingDestination(const std::string& path, std::string& out)
{
    std::string current;
    // A relative path starts from the real current folder.
    if (!path.empty() && path[0] == '/')
        current = "/";
    else if (!RealPath(".", current))
        return false;
    std::vector<std::string> components;
    // Doubled separators give empty components, which are skipped below.
    FXString::Split(path, "/", components, 0);
    for (const std::string& component : components) {
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            DropLastComponent(current);
            continue;
        }
        std::string next = current;
        FXPath::Append(next, component);
        struct stat info;
        // lstat is used so that a dangling link counts as existing; realpath then fails and the
        // whole call returns false. Resolving as it goes matters: if "/data/ln" links to
        // "/other/d", then "/data/ln/../x" gives "/other/x".
        if (lstat(next.c_str(), &info) == 0) {
            if (!RealPath(next, current))
                return false;
            continue;
        }
        // ENOENT and ENOTDIR mean the component is missing. Any other error, such as no
        // permission, leaves the place unknown.
        if (errno != ENOENT && errno != ENOTDIR)
            return false;
        // Once one component is missing, every later component is missing too, so the rest are
        // appended as named.
        current = next;
    }
    out = current;
    return true;
}

}  // namespace

void KwCopyFolderWhitelist_ResetForTest()
{
    // The write lock keeps readers out while the store and both times are cleared.
    KwWriteLock lock(&CKwNetwork::whitelist_rw);
    CKwNetwork::copyFolderWhitelist.clear();
    last_whitelist_refresh_time = 0;
    nextCleanupTime = 0;
}

std::string GetConsolidatedVectorStringForLogging(const std::vector<std::string>& items)
{
    // {"a","b"} becomes "a;b;".
    std::string joined;
    for (const std::string& item : items) {
        joined += item;
        joined += ';';
    }
    return joined;
}

std::string readLocalCacheFsFromRegistry(KWPI_Stowhand& stowhand, const char* client)
{
    if (client == nullptr || client[0] == '\0')
        return std::string();
    std::string folder;
    // A null return or an empty value both mean there is no local cache folder.
    if (stowhand.getIndexCacheDirectory(client, "sLOCALINDEXCACHEPATH", folder) == nullptr || folder.empty())
        return std::string();
    KWPlatformInfo info(0, 0);
    int disabled = 0;
    // The flag is read from "~Machines\\<client>". A flag that cannot be read counts as enabled.
    if (info.getRegInt((std::string("~Machines\\") + client).c_str(), "bLOCALINDEXCACHEDISABLED", &disabled) &&
        disabled != 0)
        return std::string();
    return folder;
}

CJyError CKwNetwork::EnumerateClientPaths()
{
    const uint32_t now = Now32();
    // This is read before the lock. Two callers can both pass the test; the second waits and
    // rebuilds again, which still leaves one copy of each permanent entry.
    const uint32_t last = last_whitelist_refresh_time.load();
    // With last 1000, now 1500 gives 500 and skips the rebuild; now 1600 rebuilds.
    if (last != 0 && static_cast<int32_t>(now - last) < kRefreshInterval)
        return CJyError();

    KwWriteLock lock(&whitelist_rw);
    WhitelistLog().DebugLvl(__FUNCTION__, 5, "Refreshing folder whitelist paths");
    last_whitelist_refresh_time = now;

    // Pushed entries never hold a permanent set, because their clients are non-empty and never
    // equal the empty source of permanent entries. This filter therefore keeps exactly the pushed
    // entries.
    std::vector<kwsClientFolders> kept;
    for (kwsClientFolders& entry : copyFolderWhitelist)
        if (!HasPermanentSet(entry))
            kept.push_back(entry);
    copyFolderWhitelist.swap(kept);

    KWPlatformInfo info(0, 0);
    std::list<std::string> clients;
    info.getClientList(clients);
    for (const std::string& client : clients)
        copyFolderWhitelist.push_back(ClientEntry(client));
    // The instance entry goes last, after one entry per listed client.
    copyFolderWhitelist.push_back(InstanceEntry(info));
    return CJyError();
}

CJyError CKwNetwork::CleanupCopyFolderWhitelist()
{
    const uint32_t now = Now32();
    KwWriteLock lock(&whitelist_rw);
    // Read under the lock, so it agrees with the value addToCopyFolderWhitelist writes.
    const uint32_t due = nextCleanupTime.load();
    // 0 means no pushed set is waiting. With due 5000, now 4999 skips the pass and now 5000 runs
    // it.
    if (due == 0 || static_cast<int32_t>(due) > static_cast<int32_t>(now)) {
        WhitelistLog().DebugLvl(__FUNCTION__, 11, "Skipping copy folder whitelist cleanup");
        return CJyError();
    }

    // Only expiries before this horizon become the next due time. A set with a longer configured
    // lifetime leaves found false.
    uint32_t candidate = now + kDefaultLifetime;
    bool found = false;
    for (std::vector<kwsClientFolders>::iterator entry = copyFolderWhitelist.begin();
         entry != copyFolderWhitelist.end();) {
        const std::string src = entry->get_srcClient();
        const std::string dst = entry->get_dstClient();
        std::vector<NNMessageBase>& sets = entry->folders();
        for (std::vector<NNMessageBase>::iterator set = sets.begin(); set != sets.end();) {
            const uint32_t expiry = kwsFolderWhitelist::expiry(*set);
            if (expiry == 0) {
                ++set;
                continue;
            }
            // With expiry 5000, now 5000 already removes the set.
            if (now >= expiry) {
                WhitelistLog().DebugLvl(
                    __FUNCTION__, 0,
                    "Clearing copy folder whitelist for Source : Destination pair : [%s : %s]. Paths : [%s]",
                    src.c_str(), dst.c_str(),
                    GetConsolidatedVectorStringForLogging(kwsFolderWhitelist::folderPaths(*set)).c_str());
                // erase returns the next set, so there is no increment here.
                set = sets.erase(set);
                continue;
            }
            if (expiry < candidate) {
                candidate = expiry;
                found = true;
            }
            ++set;
        }
        // Permanent entries keep their expiry-0 set, so only pushed entries can empty out here.
        if (sets.empty()) {
            WhitelistLog().DebugLvl(__FUNCTION__, 2, "Clearing entries for Source : Destination pair : [%s : %s]",
                                    src.c_str(), dst.c_str());
            entry = copyFolderWhitelist.erase(entry);
            continue;
        }
        ++entry;
    }
    // When found stays false, the due time stays in the past, so every later call repeats the pass
    // until addToCopyFolderWhitelist sets a new time.
    if (found)
        nextCleanupTime = candidate;
    WhitelistLog().DebugLvl(__FUNCTION__, 2, "Successfully cleared old copy folder whitelist");
    return CJyError();
}

CJyError CKwNetwork::GetClientWhiteListPaths(const char* srcClient, const char* dstClient,
                                             std::vector<kwsClientFolders>& out)
{
    // Both steps take and release the write lock themselves, so neither is held when the read lock
    // is taken below.
    CJyError error = CleanupCopyFolderWhitelist();
    if (error.IsError())
        return error.Push(FXLOC);
    error = EnumerateClientPaths();
    if (error.IsError())
        return error.Push(FXLOC);

    whitelist_rw.readLock(&whitelist_rw);
    for (const kwsClientFolders& entry : copyFolderWhitelist)
        if (Matches(entry, srcClient, dstClient))
            out.push_back(entry);
    whitelist_rw.readUnlock(&whitelist_rw);
    return CJyError();
}

CJyError ValidateDestinationPath(const char* path, const char* srcClient, const char* dstClient,
                                 std::vector<kwsClientFolders>* list, bool& allowed)
{
    // allowed stays false on every early return.
    allowed = false;
    if (path == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Null destination path");
    const std::string trimmed = TrimSeparators(path);
    std::string destination;
    // A path made only of separators is the root, which exists.
    if (!trimmed.empty() && !RealPath(trimmed, destination) && !ResolveMissingDestination(trimmed, destination)) {
        // This returns success with allowed false, so callers must test allowed, not only the
        // error.
        WhitelistLog().DebugLvl(__FUNCTION__, 5, "Cannot tell where %s lies", path);
        return CJyError();
    }
    // "/data/out" becomes "/data/out/", which matches the folders "/data/" and "/data/out/" but
    // not "/data/outer/".
    FXPath::Append(destination, "/");

    std::vector<kwsClientFolders> fetched;
    // A list given by the caller skips the cleanup pass and the rebuild.
    if (list == nullptr) {
        CJyError error = CKwNetwork::GetClientWhiteListPaths(srcClient, dstClient, fetched);
        if (error.IsError())
            return error.Push(FXLOC);
        list = &fetched;
    }
    for (const kwsClientFolders& entry : *list) {
        const std::vector<NNMessageBase>* sets = entry.get_folders();
        if (sets == nullptr)
            continue;
        for (const NNMessageBase& set : *sets) {
            for (const std::string& folder : kwsFolderWhitelist::folderPaths(set)) {
                WhitelistLog().DebugLvl(__FUNCTION__, 5, "Checking %s with %s", destination.c_str(), folder.c_str());
                // strncmp over the folder's length makes this a prefix test on the stored folder.
                if (strncmp(destination.c_str(), folder.c_str(), folder.size()) == 0) {
                    allowed = true;
                    return CJyError();
                }
            }
        }
    }
    return CJyError();
}

CJyError CKwNetwork::addToCopyFolderWhitelist(kwsClientFolders* folders)
{
    // The client name alone is what the peer claimed and can be read before it authenticated: only
    // an attached session speaks for the management server.
    if (m_state != ATTACHED || !IsPeerNS())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Peer (%s) is not allowed to update the folder list",
                                       GetConnectionStr().c_str());
    const std::vector<NNMessageBase>* given = folders != nullptr ? folders->get_folders() : nullptr;
    // Both client names are required, so pushed entries match only their named pair, compared
    // without case.
    if (given == nullptr || given->empty() || folders->get_srcClient().empty() || folders->get_dstClient().empty())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Invalid input whitelist");
    const std::string src = folders->get_srcClient();
    const std::string dst = folders->get_dstClient();

    // The joined text is built only when the log level would use it.
    if (m_debug.getDebugLevel() > 2) {
        std::string all;
        for (const NNMessageBase& set : *given)
            all += GetConsolidatedVectorStringForLogging(kwsFolderWhitelist::folderPaths(set));
        m_debug.DebugLvl(__FUNCTION__, 0,
                         "Setting folder whitelist for source client : [%s] and destination client : [%s] to  [%s]",
                         src.c_str(), dst.c_str(), all.c_str());
    }

    uint64_t lifetime = kDefaultLifetime;
    KWPlatformInfo info(0, 0);
    unsigned long hours = 0;
    // A missing value or 0 keeps 120 days. With 24 hours, the lifetime is 86400 seconds.
    if (info.getNumber("Session", "nCopyFolderWhitelistCleanInterval", &hours) && hours != 0) {
        m_debug.DebugLvl(__FUNCTION__, 0, "%s/%s set to %d", "Session", "nCopyFolderWhitelistCleanInterval",
                         static_cast<int>(hours));
        lifetime = static_cast<uint64_t>(hours) * 3600u;
    }
    // An expiry beyond the 32-bit range would wrap into the past and drop the folders at once.
    const uint64_t until = static_cast<uint64_t>(Now32()) + lifetime;
    // For example, now 4294000000 plus 10368000 exceeds 4294967295, so the expiry is clamped to
    // UINT32_MAX.
    const uint32_t expiry = until > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(until);

    // Every set in the message gets the same expiry. Its paths are normalized as permanent ones
    // are, so prefix tests agree.
    for (NNMessageBase& set : folders->folders()) {
        kwsFolderWhitelist::setExpiry(set, expiry);
        std::set<std::string> paths;
        for (const std::string& folder : kwsFolderWhitelist::folderPaths(set))
            PushWhitelistPath(folder, paths);
        kwsFolderWhitelist::setFolderPaths(set, std::vector<std::string>(paths.begin(), paths.end()));
    }

    // The rebuild takes the write lock itself, so it runs before the lock below. Its error is
    // ignored.
    EnumerateClientPaths();

    KwWriteLock lock(&whitelist_rw);
    bool merged = false;
    // The first entry with the same pair, compared without case, receives the sets. Sets with
    // identical paths are appended again, not merged.
    for (kwsClientFolders& entry : copyFolderWhitelist) {
        if (!EqualNoCase(entry.get_srcClient(), src) || !EqualNoCase(entry.get_dstClient(), dst))
            continue;
        std::vector<NNMessageBase>& sets = entry.folders();
        sets.insert(sets.end(), folders->folders().begin(), folders->folders().end());
        merged = true;
        break;
    }
    if (!merged)
        copyFolderWhitelist.push_back(*folders);

    uint32_t earliest = 0;
    // The earliest non-zero expiry across the whole store, or 0 when there is none. This replaces
    // whatever the cleanup pass stored.
    for (kwsClientFolders& entry : copyFolderWhitelist) {
        const std::vector<NNMessageBase>* sets = entry.get_folders();
        if (sets == nullptr)
            continue;
        for (const NNMessageBase& set : *sets) {
            const uint32_t when = kwsFolderWhitelist::expiry(set);
            if (when != 0 && (earliest == 0 || when < earliest))
                earliest = when;
        }
    }
    nextCleanupTime = earliest;
    m_debug.DebugLvl(__FUNCTION__, 2, "Successfully updated whitelist path for Source : Destination pair :[%s : %s]",
                     src.c_str(), dst.c_str());
    return CJyError();
}

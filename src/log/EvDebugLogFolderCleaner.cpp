/*
 * Age-based clean-up of the debug log folder, driven by CleanDebugLogSubFolder_OnTimer through a
 * fresh cleaner on each tick. GetRootFolders yields the single root named by dEVLOGDIR. For each
 * root, Cleanup first calls PrepareFoldersForCleanup, which refills m_folders: the five known
 * policies go in first, then every other immediate sub-folder is mapped to the default policy.
 * Cleanup then calls CleanFolder for each entry, passing over policies whose days are -1.
 * CleanFolder deletes files last written before the policy's age, keeps names containing a skip
 * pattern, walks sub-folders when the policy recurses, and removes emptied sub-folders when it
 * allows.
 */
#include "log/EvDebugLogFolderCleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/KWPlatformInfo.h"
#include "foundation/CTimeStamp.h"
#include "foundation/FXFile.h"
#include "foundation/FXFileFind.h"
#include "foundation/FXPath.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebugRegistry.h"

namespace {

const char kRootFoldersFunction[] = "int GetRootFolders(std::vector<std::string>&)";
const char kCleanupFunction[] = "int EvDebugLogFolderCleaner::Cleanup()";
const char kPrepareFunction[] = "int EvDebugLogFolderCleaner::PrepareFoldersForCleanup(const std::string&)";
const char kCleanFolderFunction[] =
    "int EvDebugLogFolderCleaner::CleanFolder(const std::string&, const EvLogFolderCleanupPolicy*, int)";

const char kNonLogDaysName[] = "nDelete_NonLogFiles_OlderThan";
const char kCurrentLogDaysName[] = "CleanupLogsOlderThan_InDays";
// The listing never changes the process's current folder: the cleaner runs on the host's timer
// thread while other threads resolve relative names.
const LONGLONG kThreadSafeListing = 0x2;
// Ticks of 100 ns, so one day is 864,000,000,000 ticks.
const int64_t kTicksPerSecond = 10000000LL;

std::string Joined(const std::string& folder, const std::string& name)
{
    std::string path = folder;
    FXPath::Append(path, name);
    return path;
}

const char* ShownName(const EvLogFolderCleanupPolicy* policy)
{
    return policy == nullptr || policy->policyName == nullptr ? "" : policy->policyName;
}

CTimeStamp EntryTime(const FXFile::CFileData& entry)
{
    // An mtime of 0 gives timestamp 0, which is earlier than any prune time, so such a file is
    // deleted unless a skip pattern keeps it.
    return entry.status.st_mtime == 0 ? CTimeStamp(0) : CTimeStamp::FromTimeT(entry.status.st_mtime);
}

}  // namespace

EvLogFolderCleanupPolicy::EvLogFolderCleanupPolicy(const char* policy, const std::string& folder, int32_t days,
                                                   const std::string& valueName, bool remove, bool walk,
                                                   const std::vector<std::string>& patterns)
    : policyName(policy),
      folderName(folder),
      expirationDays(days),
      daysValueName(valueName),
      removeFolder(remove),
      recurse(walk),
      skipPatterns(patterns)
{
}

EvLogFolderCleanupPolicy::~EvLogFolderCleanupPolicy() = default;

// The "" entry is the root folder itself. It does not recurse, so each sub-folder is handled by
// its own entry. "ZorvelLogFiles" reads its own registry value. The entry with -1 days is never
// cleaned. The other three known entries share nDelete_NonLogFiles_OlderThan with the default
// policy, so one registry value of 10 makes them all 10 days.
const EvLogFolderCleanupPolicy s_knownFolderCleanupPolicy[5] = {
    {"Root Folder", "", 7, kNonLogDaysName, false, false, {".log", ".log.zip", ".log.gz"}},
    {"Automation", "Automation", 30, kNonLogDaysName, false, true, {".log"}},
    {"WixLogs", "WixLogs", 180, kNonLogDaysName, false, true, {}},
    {"ZorvelLogFiles", "ZorvelLogFiles", 30, "CLEAN_ZORVELLOGS_OLDERTHAN", true, true, {}},
    {"Skip Quenmarrow", "Quenmarrow", -1, "", false, false, {}},
};

// Given to every sub-folder that no known policy names: 90 days, walked, and emptied sub-folders
// below it removed.
const EvLogFolderCleanupPolicy s_defaultFolderCleanupPolicy("Default", "", 90, kNonLogDaysName, true, true, {});

int GetRootFolders(std::vector<std::string>& folders)
{
    EvDebug log;
    log.DebugLvl(kRootFoldersFunction, 7, "Enter ... ");
    folders.clear();
    KWPlatformInfo info(0, 0);
    std::string root;
    // A missing or empty dEVLOGDIR fails the call, and the list stays empty.
    if (!info.getString(kEvDebugSection, "dEVLOGDIR", &root) || root.empty()) {
        log.DebugLvl(kRootFoldersFunction, -1, "Failed to get default Log Files folder");
        return -1;
    }
    folders.push_back(root);
    // The list is walked only when its level-7 lines would be written.
    if (log.getDebugLevel() > 6) {
        for (const std::string& folder : folders)
            log.DebugLvl(kRootFoldersFunction, 7, "    RootFolder - [%s]", folder.c_str());
    }
    return 0;
}

EvDebugLogFolderCleaner::EvDebugLogFolderCleaner() : m_log(nullptr) {}

EvDebugLogFolderCleaner::~EvDebugLogFolderCleaner()
{
    // m_folders holds pointers into the static policy tables, so clearing it releases no policy.
    m_folders.clear();
}

int EvDebugLogFolderCleaner::Cleanup()
{
    m_log.DebugLvl(kCleanupFunction, 7, "Enter ... ");
    std::vector<std::string> roots;
    if (GetRootFolders(roots) != 0) {
        m_log.DebugLvl(kCleanupFunction, -1, "Failed to get Log Files root folders.");
        return -1;
    }
    for (const std::string& root : roots) {
        m_log.DebugLvl(kCleanupFunction, 0, "Clean RootFolder [%s]", root.c_str());
        (void)PrepareFoldersForCleanup(root);
        for (const auto& folder : m_folders) {
            if (folder.second->expirationDays == -1) {
                m_log.DebugLvl(kCleanupFunction, 7, "Skip  sub-folder [%s]", folder.first.c_str());
                continue;
            }
            m_log.DebugLvl(kCleanupFunction, 7, "Clean sub-folder [%s]", folder.first.c_str());
            const std::string path = folder.first.empty() ? root : Joined(root, folder.first);
            (void)CleanFolder(path, folder.second, 0);
        }
    }
    return 0;
}

int EvDebugLogFolderCleaner::PrepareFoldersForCleanup(const std::string& root)
{
    m_log.DebugLvl(kPrepareFunction, 7, "Enter ... ");
    // Refilled for each root, so entries from an earlier root never carry over.
    m_folders.clear();
    for (const EvLogFolderCleanupPolicy& policy : s_knownFolderCleanupPolicy) {
        // Known folders go in first, so the listing below cannot give them the default policy.
        m_folders[policy.folderName] = &policy;
        m_log.DebugLvl(kPrepareFunction, 7, "Add known folder [%s] to the cleanup list.", policy.folderName.c_str());
    }
    auto_find_handle listing;
    FXFile::CFileData entry;
    CJyError found = FXFile::KWFindFirstFile(listing, root, entry, kThreadSafeListing);
    if (found.IsError()) {
        m_log.DebugLvl(kPrepareFunction, 5, "Could not find file with pattern: [%s] ... Error:[%s]", root.c_str(),
                       found.AsString().c_str());
        return found.GetCode();
    }
    for (; !found.IsError(); found = FXFile::KWFindNextFile(listing, entry, kThreadSafeListing)) {
        // An entry whose status cannot be taken ends the listing, so entries after it are not
        // added.
        if (!entry.TakeStatus())
            break;
        // Only directories are added. Files at the root are left to the "" policy.
        if (!S_ISDIR(entry.status.st_mode) || entry.name == "." || entry.name == "..")
            continue;
        if (m_folders.count(entry.name) != 0)
            continue;
        m_folders[entry.name] = &s_defaultFolderCleanupPolicy;
        m_log.DebugLvl(kPrepareFunction, 7, "Add folder [%s] to the cleanup list.", entry.name.c_str());
    }
    return 0;
}

int EvDebugLogFolderCleaner::CleanFolder(const std::string& path, const EvLogFolderCleanupPolicy* policy, int depth)
{
    m_log.DebugLvl(kCleanFolderFunction, 7, "Enter ... fldPath [%s] fldDepth [%d] policy [%s]", path.c_str(), depth,
                   ShownName(policy));
    KWPlatformInfo info(0, 0);
    int32_t days = policy->expirationDays;
    unsigned long value = 0;
    // A registry value replaces the policy's days. For example, WixLogs uses 180 unless
    // nDelete_NonLogFiles_OlderThan is set.
    if (!policy->daysValueName.empty() && info.getNumber(kEvDebugSection, policy->daysValueName.c_str(), &value)) {
        days = static_cast<int32_t>(value);
        m_log.DebugLvl(kCleanFolderFunction, 0, "Expiration days in registry [%s] => [%d] ",
                       policy->daysValueName.c_str(), days);
    }
    unsigned long currentLogDays = 0;
    if (info.getNumber(kEvDebugSection, kCurrentLogDaysName, &currentLogDays) && currentLogDays != 0)
        m_log.DebugLvl(kCleanFolderFunction, 0, "[%s\\%s] => [%u]", kEvDebugSection, kCurrentLogDaysName,
                       static_cast<unsigned>(currentLogDays));

    // A negative count from the registry would put the prune time in the future and delete
    // everything; it is read as "no age", which is what 0 already means.
    const unsigned long pruneDays = days < 0 ? 0 : static_cast<unsigned long>(days);
    // For example, 30 days gives now minus 30 days, and 0 gives now itself.
    const CTimeStamp pruneTime = EvDebugTimeBefore(CTimeStamp::Now(), pruneDays, 86400 * kTicksPerSecond);
    m_log.DebugLvl(kCleanFolderFunction, 7, "Expiration days [%d]  pruneTime [%s]", days,
                   pruneTime.AsLocalDateTimeString().c_str());

    auto_find_handle listing;
    FXFile::CFileData entry;
    CJyError found = FXFile::KWFindFirstFile(listing, path, entry, kThreadSafeListing);
    if (found.IsError()) {
        m_log.DebugLvl(kCleanFolderFunction, -1, "Exit  ... Could not find file with pattern: [%s] ... Error:[%s]",
                       path.c_str(), found.AsString().c_str());
        return found.GetCode();
    }
    for (; !found.IsError(); found = FXFile::KWFindNextFile(listing, entry, kThreadSafeListing)) {
        // An entry whose status cannot be taken ends this folder's pass.
        if (!entry.TakeStatus())
            break;
        const bool isDirectory = S_ISDIR(entry.status.st_mode);
        const CTimeStamp written = EntryTime(entry);
        m_log.DebugLvl(kCleanFolderFunction, 10, "Process [%s] ... %s ... LastWriteTime [%s]", entry.name.c_str(),
                       isDirectory ? "Dir" : "File", written.AsLocalDateTimeString().c_str());
        if (isDirectory) {
            // A recursing policy walks each sub-folder at depth + 1 with the same policy, so the
            // sub-folder's files age by that policy too.
            if (policy->recurse && entry.name != "." && entry.name != "..")
                (void)CleanFolder(Joined(path, entry.name), policy, depth + 1);
            else
                m_log.DebugLvl(kCleanFolderFunction, 10, "Skip    [%s]", entry.name.c_str());
            continue;
        }
        if (SkipFile(entry.name, policy)) {
            m_log.DebugLvl(kCleanFolderFunction, 10, "Skip    [%s]", entry.name.c_str());
            continue;
        }
        // Strictly earlier: a file written exactly at the prune time stays.
        if (written.Value() < pruneTime.Value()) {
            const std::string file = Joined(path, entry.name);
            CJyError removed = FXFile::RemoveFile(file);
            if (removed.IsError())
                m_log.DebugLvl(kCleanFolderFunction, -1, "Failed to delete [%s] ... Error Message [%s]", file.c_str(),
                               removed.AsString().c_str());
            else
                m_log.DebugLvl(kCleanFolderFunction, 7, "Deleted [%s]", file.c_str());
        } else {
            m_log.DebugLvl(kCleanFolderFunction, 10, "Keep [%s]", entry.name.c_str());
        }
    }
    // The listing is closed before the folder itself may be removed below.
    listing.reset();

    // Depth 0, the policy's own folder, is never removed. rmdir only succeeds on an empty folder,
    // and a failure is logged at level 7.
    if (depth > 0 && policy->removeFolder) {
        if (rmdir(path.c_str()) != 0)
            m_log.DebugLvl(kCleanFolderFunction, 7, "Failed to delete folder [%s] ... Error [%d]", path.c_str(), errno);
        else
            m_log.DebugLvl(kCleanFolderFunction, 5, "Deleted folder [%s]", path.c_str());
    }
    m_log.DebugLvl(kCleanFolderFunction, 7, "Exit  ... fldPath [%s] fldDepth [%d]", path.c_str(), depth);
    return 0;
}

bool EvDebugLogFolderCleaner::SkipFile(const std::string& name, const EvLogFolderCleanupPolicy* policy)
{
    if (policy == nullptr)
        return false;
    for (const std::string& pattern : policy->skipPatterns) {
        // A match anywhere in the name counts. For example, "agent.log.1" contains ".log" and is
        // kept under the root policy.
        if (name.find(pattern) != std::string::npos)
            return true;
    }
    return false;
}

extern "C" int CleanDebugLogSubFolder_OnTimer(KwPeriodicTaskStatus* /*status*/)
{
    // A new cleaner on each tick, so no folder map survives between runs.
    return KwGuardEntry("CleanDebugLogSubFolder_OnTimer", 0, [&]() -> int {
        EvDebugLogFolderCleaner cleaner;
        (void)cleaner.Cleanup();
        return 0;
    });
}

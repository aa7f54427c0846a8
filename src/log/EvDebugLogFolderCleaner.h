#pragma once
// The cleaner of the log folder's other material: files that are not debug logs and the
// sub-folders other components fill. Each sub-folder of a log root is cleaned by a policy (a
// known one by name, the default one for the rest) that says after how many days its files go,
// which files are never deleted, whether it is walked in depth and whether emptied nested folders
// are removed. Runs from the host's periodic timer, on the calling thread, and never changes the
// process's current folder.
#include <map>
#include <string>
#include <vector>

#include "foundation/KwExport.h"
#include "log/EvDebug.h"

// The periodic caller's status record: the library neither reads nor writes it.
struct KwPeriodicTaskStatus;

struct EvLogFolderCleanupPolicy {
    EvLogFolderCleanupPolicy(const char* policy, const std::string& folder, int32_t days,
                             const std::string& valueName, bool remove, bool walk,
                             const std::vector<std::string>& patterns);
    ~EvLogFolderCleanupPolicy();

    // Shown in log lines; null shows as empty text.
    const char* policyName;
    // Relative to the log root; empty for the root itself.
    std::string folderName;
    // Files older than this many days go; -1: the folder is never cleaned.
    int32_t expirationDays;
    // EventManager number that, when present (0 included), replaces expirationDays; empty: none.
    std::string daysValueName;
    // Remove each cleaned folder below the starting one (rmdir: only when it is empty).
    bool removeFolder;
    // Descend into sub-folders.
    bool recurse;
    // A file whose name contains one of these texts is never deleted.
    std::vector<std::string> skipPatterns;
};

// The policies of the known sub-folders, in table order, and the one for every other sub-folder
// of a root. Process-wide constants.
extern const EvLogFolderCleanupPolicy s_knownFolderCleanupPolicy[5];
extern const EvLogFolderCleanupPolicy s_defaultFolderCleanupPolicy;

// Empties folders, then fills it with the log root folders: the EventManager string "dEVLOGDIR"
// (at most one root). 0, or -1 (logged "Failed to get default Log Files folder") when it is
// missing or empty.
int GetRootFolders(std::vector<std::string>& folders);

class EvDebugLogFolderCleaner {
public:
    EvDebugLogFolderCleaner();
    virtual ~EvDebugLogFolderCleaner();
    EvDebugLogFolderCleaner(const EvDebugLogFolderCleaner&) = delete;
    EvDebugLogFolderCleaner& operator=(const EvDebugLogFolderCleaner&) = delete;

    // Cleans every sub-folder of every root by its policy. 0, or -1 when no root is configured
    // (nothing deleted); failures inside a root are logged and the cleaning goes on.
    int Cleanup();
    // Rebuilds the folder map for root: every known policy by its folder name, then every other
    // sub-folder of root with the default policy. 0, or the code of the listing error (the known
    // policies stay mapped).
    int PrepareFoldersForCleanup(const std::string& root);
    // Deletes the files of path older than the policy's expiry that no skip pattern protects,
    // walking sub-folders when the policy recurses, and below depth 0 removes path when the
    // policy says so and it is empty. 0, or the code of the error that kept path from being
    // listed; every other failure is logged and passed over.
    int CleanFolder(const std::string& path, const EvLogFolderCleanupPolicy* policy, int depth);
    // True when policy is not null and name contains one of its skip patterns (case-sensitive).
    bool SkipFile(const std::string& name, const EvLogFolderCleanupPolicy* policy);

    // Sub-folder name (empty for the root) to its policy, in byte order; policies not owned.
    const std::map<std::string, const EvLogFolderCleanupPolicy*>& Folders() const { return m_folders; }

private:
    EvDebug m_log;
    std::map<std::string, const EvLogFolderCleanupPolicy*> m_folders;
};

// Runs one cleaning of the log folders; status is not read. Always 0.
extern "C" KW_EXPORT int CleanDebugLogSubFolder_OnTimer(KwPeriodicTaskStatus* status);

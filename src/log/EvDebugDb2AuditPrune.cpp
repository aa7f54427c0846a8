/*
 * Deletes DB2 media-offset files named "M_<a>_<b>" from the folder that "Db2Agent"
 * "sDB2_AUDIT_ERROR_PATH" names. A file is deleted once its access, modification and change ages
 * all exceed "nDB2PruneMediaOffsetFileAfterDays" days (4 by default). Ages are measured against
 * EvDebugMaintenanceTime, which returns the wall clock unless a test has stored a replacement
 * clock. Progress and failures go to a handle bound to the process-wide debug log.
 */
#include "log/EvDebugDb2AuditPrune.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "config/KWPlatformInfo.h"
#include "foundation/CJyDirectory.h"
#include "foundation/CJyFile.h"
#include "log/EvDebug.h"
#include "log/EvDebugMaintenanceClock.h"

namespace {

const char kFunction[] = "bool CheckAndPruneDb2AuditErrorPath()";
const char kSection[] = "Db2Agent";
const long long kNoJob = -123456;
const unsigned long kDefaultDays = 4;

std::atomic<time_t (*)()> g_clock{nullptr};

// The name is taken by value, and each '_' in the returned copy becomes a blank.
std::string Blanked(std::string name)
{
    for (char& c : name) {
        if (c == '_')
            c = ' ';
    }
    return name;
}

long AgeOf(time_t now, time_t then)
{
    // A timestamp later than now gives age 0, so such a file never counts as old.
    return then > now ? 0L : static_cast<long>(now - then);
}

}  // namespace

time_t EvDebugMaintenanceTime()
{
    time_t (*clock)() = g_clock.load();
    return clock != nullptr ? clock() : time(nullptr);
}

void EvDebugSetMaintenanceClockForTesting(time_t (*clock)())
{
    g_clock.store(clock);
}

bool IsDb2MediaOffsetFileName(const std::string& name)
{
    if (name.compare(0, 2, "M_") != 0)
        return false;
    // Each '_' read as a blank: exactly the words "M", <a>, <b>, with no blank after <b>.
    const std::string blanked = Blanked(name);
    // A trailing '_' is rejected: "M_12_34_" would otherwise still split into three words.
    if (!blanked.empty() && blanked.back() == ' ')
        return false;
    std::istringstream in(blanked);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.size() != 3 || words[0] != "M")
        return false;
    // atol reads only a leading number. "M_12_34" passes, "M_x_34" and "M_0_34" fail, and
    // "M_12a_34" passes because atol reads 12.
    return atol(words[1].c_str()) != 0 && atol(words[2].c_str()) != 0;
}

bool CheckAndPruneDb2AuditErrorPath()
{
    EvDebug log;
    KWPlatformInfo info(0, 0);
    std::string folder;
    // When no folder is configured, there is nothing to prune, and that counts as success.
    if (!info.getString(kSection, "sDB2_AUDIT_ERROR_PATH", &folder) || folder.empty())
        return true;
    unsigned long days = kDefaultDays;
    // The default is restored in case a failed read changed days.
    if (!info.getValue(kSection, "nDB2PruneMediaOffsetFileAfterDays", days))
        days = kDefaultDays;
    const char* unit = days == 1 ? "day" : "days";
    log.DebugLvl(kFunction, 0, kNoJob, "Pruning Log Media Offset files in the dir=[%s] which have not been accessed for %ld %s.",
                 folder.c_str(), static_cast<long>(days), unit);

    const time_t now = EvDebugMaintenanceTime();
    // For example, 4 days gives 345600 seconds.
    const long long limit = static_cast<long long>(days) * 86400LL;

    CJyDirectory directory;
    if (directory.Open(folder.c_str(), "M_*", true).IsError()) {
        log.DebugLvl(kFunction, 0, kNoJob, "Failed to open the directory: %s\n", folder.c_str());
        return false;
    }
    for (;;) {
        SJyDirEntry entry;
        bool done = false;
        // A read failure ends the pass with false. Files already deleted stay deleted.
        if (directory.GetEntry(&entry, done).IsError()) {
            log.DebugLvl(kFunction, 0, kNoJob, "Failed to read the directory contents: %s\n", folder.c_str());
            directory.Close();
            return false;
        }
        if (done) {
            directory.Close();
            return true;
        }
        const std::string name = entry.name.c_str();
        if (name == "." || name == ".." || name == "lost+found" || name == ".snapshot")
            continue;
        if (!IsDb2MediaOffsetFileName(name))
            continue;
        const std::string path = folder + "/" + name;
        SJyFileStat status;
        // errno is cleared first and saved right after the stat, so the logged number belongs to
        // this stat alone.
        errno = 0;
        const bool statFailed = CJyFile::Stat(path.c_str(), status).IsError();
        const int statErrno = errno;
        if (statFailed) {
            log.DebugLvl(kFunction, 0, kNoJob, "Stat error [%s] errno=[%d]\n", Blanked(name).c_str(), statErrno);
            continue;
        }
        const long accessed = AgeOf(now, status.st_atime);
        const long modified = AgeOf(now, status.st_mtime);
        const long changed = AgeOf(now, status.st_ctime);
        log.DebugLvl(kFunction, 12, "Found file [%s] ... last accessed=%ld last modified=%ld last changed=%ld",
                     path.c_str(), accessed, modified, changed);
        // All three ages must strictly exceed the limit. With 4 days, a file accessed exactly
        // 345600 seconds ago is kept.
        if (accessed > limit && modified > limit && changed > limit) {
            (void)unlink(path.c_str());
            log.DebugLvl(kFunction, 2, kNoJob, "Pruning Log Media Offset files=[%s] which have not been accessed for %ld %s.",
                         path.c_str(), static_cast<long>(days), unit);
        }
    }
}

// The log retention pass: which entries of a log folder are debug logs, how they group behind
// their module's current log, and what retention, compression and clean-up do to each group.
#include "log/EvDebugPruneLogFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "config/KWPI_Base.h"
#include "config/KWPlatformInfo.h"
#include "foundation/C7zip.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "foundation/TempFsUTF.h"
#include "log/EvDebug.h"
#include "log/EvDebugLogSettingManager.h"
#include "log/EvDebugRegistry.h"

namespace {

// Function signatures used as the tag of each log line of this pass.
const char kPruneFunction[] = "static CJyError EvDebug::PruneLogFiles(std::string&)";
const char kRotateFunction[] =
    "CJyError RotateAndCompressLogFiles(std::string&, std::string&, std::vector<FXFile::CFileData>&, "
    "std::vector<FXFile::CFileData>&, C7zip*)";
const char kProcessFunction[] =
    "CJyError ProcessLogFiles(std::string&, std::string&, std::vector<FXFile::CFileData>&, C7zip*)";
const char kCleanupFunction[] =
    "CJyError CleanupLatestLogFiles(const std::string&, std::vector<FXFile::CFileData>&)";

// Returned both for an empty folder text and for a listing that finds nothing to start from.
const unsigned kPathEmpty = 4306;
const unsigned kGenericFailure = 774;
// The listing never changes the process's current folder: the pass runs on a maintenance thread
// while other threads of the host resolve relative names.
const LONGLONG kThreadSafeListing = 0x2;

// Logs whose name contains "_Job" are deleted once older than this many days, 30 when the setting
// is not read.
const char kJobCutoffName[] = "CLEAN_LOGS_OLDERTHAN";
const unsigned long kDefaultJobDays = 30;
// Logs kept by retention are compressed only once older than this many hours, 12 when
// "CompressLogsOlderthan" is not read.
const unsigned long kDefaultCompressHours = 12;
const char kCurrentLogDaysName[] = "CleanupLogsOlderThan_InDays";

const std::string kLogExtension = ".log";
const std::string kCompressedExtension = kLogExtension + ".bz2";
// Accepts a name that ends right after ".log.", such as "app.log.".
const std::string kOpenLogExtension = ".log.";

// The pass's settings come from the process's focused instance.
bool ReadSetting(const char* name, unsigned long& value)
{
    KWPlatformInfo info(0, 0);
    return EvDebugReadSetNumber(info, name, value);
}

// The path of a record: the folder joined with its name.
std::string JoinedPath(const std::string& folder, const std::string& name)
{
    std::string path = folder;
    FXPath::Append(path, name);
    return path;
}

// The last-modification time of the record, a file of folder (its status taken now, by the joined
// path, when not taken yet); 0 when the status cannot be read.
CTimeStamp FileTime(const std::string& folder, FXFile::CFileData& record)
{
    // A record whose status was not taken yet is pointed at folder first, so TakeStatus finds the
    // file by the joined path rather than the current folder.
    if (record.statusState == 0 && record.threadSafe != 1) {
        record.folder = folder;
        record.threadSafe = 1;
    }
    if (!record.TakeStatus())
        return CTimeStamp(0);
    return CTimeStamp::FromTimeT(record.status.st_mtime);
}

std::string LowerName(const std::string& name)
{
    std::string lower = name;
    FXString::ToLower(lower);
    return lower;
}

// Deletes the per-job log record when it is older than cutoff.
void CheckJobLog(EvDebug& log, const std::string& folder, FXFile::CFileData& record, const CTimeStamp& cutoff)
{
    // The "_Job" match is case-sensitive and may occur anywhere in the name.
    if (record.name.find("_Job") == std::string::npos)
        return;
    const CTimeStamp time = FileTime(folder, record);
    log.DebugLvl(kPruneFunction, 13, "File: [%s]. TimeStamp:[%s].", record.name.c_str(),
                 time.AsLocalDateTimeString().c_str());
    // A file exactly at the cut-off is kept.
    if (!(time.Value() < cutoff.Value())) {
        log.DebugLvl(kPruneFunction, 13, "Not pruning the file : [%s].", record.name.c_str());
        return;
    }
    CJyError err = FXFile::RemoveFile(JoinedPath(folder, record.name));
    if (err.IsError())
        log.DebugLvl(kPruneFunction, 4, "Failed to delete file %s. Error Message:[%s]", record.name.c_str(),
                     err.AsString().c_str());
    else
        log.DebugLvl(kPruneFunction, 4, "Deleted file %s.", record.name.c_str());
}

// Whether the listed entry is a debug log the pass takes: ".log" (first occurrence, case
// matters) followed by nothing, by ".bz2" or by a lone '.'.
bool AcceptEntry(EvDebug& log, const std::string& name)
{
    log.DebugLvl(kPruneFunction, 13, "Validating the file : [%s].", name.c_str());
    // Examples: "app.log", "app.log.bz2", "app.log." and "app_12.log" pass. "app.log.1" fails, and
    // so does "a.log.old.log", because the text is taken from the first ".log".
    const std::string::size_type at = name.find(kLogExtension);
    if (at == std::string::npos) {
        log.DebugLvl(kPruneFunction, 5, "Ignoring non-log file (%s)", name.c_str());
        return false;
    }
    const std::string extension = name.substr(at);
    if (extension != kLogExtension && extension != kCompressedExtension && extension != kOpenLogExtension) {
        log.DebugLvl(kPruneFunction, 5, "Ignoring log file not ending with expected extension (%s)", name.c_str());
        return false;
    }
    log.DebugLvl(kPruneFunction, 13, "Enumerating the file : [%s].", name.c_str());
    return true;
}

// Whether anything stands at path, a link counted as itself. A name whose status cannot be read
// for another reason than its absence counts as present.
bool Present(const std::string& path)
{
    struct stat status;
    // The || evaluates errno only when lstat failed. Not following links means a dangling link
    // still counts as present.
    return TempFsUTF::lstat_utf(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Compresses the plain log at path into path + ".bz2" and removes the plain log once that worked.
void CompressLog(EvDebug& log, C7zip& archiver, const std::string& name, const std::string& path)
{
    log.DebugLvl(kProcessFunction, 5, "Compressing the file : [%s].", name.c_str());
    const std::string archive = path + ".bz2";
    // A compressed copy from an earlier pass (whose plain log could not be deleted then) may be
    // the only whole copy of the log's earlier content: a failed attempt must not take it.
    const bool archiveWasThere = Present(archive);
    std::vector<std::string> files(1, path);
    // messages collects the archiver's per-file errors, which are logged after the overall
    // failure.
    std::map<std::wstring, std::wstring> messages;
    CJyError err = archiver.AddFilesToArchive(archive, files, messages);
    if (err.IsError()) {
        log.DebugLvl(kProcessFunction, -1, "Failed to compress the log file %s. Error Message:[%s]", path.c_str(),
                     err.AsString().c_str());
        // A partial archive of this attempt must not pass for the compressed log; the plain log
        // stays.
        if (!archiveWasThere)
            (void)FXFile::RemoveFile(archive);
        for (const auto& message : messages)
            log.DebugLvl(kProcessFunction, -1, "Failed to add file %s to archive. Error Message:[%s]",
                         FXString::ToString(message.first).c_str(), FXString::ToString(message.second).c_str());
        return;
    }
    // The plain log is removed only after the archive was written. If removal fails, both copies
    // stay and a later pass compresses again.
    err = FXFile::RemoveFile(path);
    if (err.IsError())
        log.DebugLvl(kProcessFunction, -1, "Delete file %s is failed as its compressed version is present. Error Message:[%s]",
                     name.c_str(), err.AsString().c_str());
    else
        log.DebugLvl(kProcessFunction, 4, "Deleted file %s as its compressed version is present.", name.c_str());
}

}  // namespace

// The folder text goes to KWFindFirstFile as given. The pass lists and filters every entry before
// it changes anything. It then walks the sorted names, grouping each module's older logs behind
// its current log and handing every group to retention and compression. It ends by deleting
// current logs that are too old. Failures after the listing are logged; only an empty folder text,
// a failed first listing or an entry with a status error return an error.
CJyError EvDebug::PruneLogFiles(std::string& folder)
{
    if (folder.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kPathEmpty, "Log files path is empty");
    EvDebug log;
    log.DebugLvl(kPruneFunction, 5, "Searching log files with pattern %s", folder.c_str());

    unsigned long jobDays = kDefaultJobDays;
    ReadSetting(kJobCutoffName, jobDays);
    // With the default 30 days, a "_Job" log last written 31 days ago is deleted.
    const CTimeStamp jobCutoff = EvDebugTimeBefore(CTimeStamp::Now(), jobDays, kEvDebugTicksPerDay);

    auto_find_handle listing;
    FXFile::CFileData entry;
    CJyError found = FXFile::KWFindFirstFile(listing, folder, entry, kThreadSafeListing);
    if (found.IsError()) {
        log.DebugLvl(kPruneFunction, 0, "Could not files with pattern: [%s]. Error:[%s]", folder.c_str(),
                     found.AsString().c_str());
        // A failed first listing is returned as kPathEmpty, the same code as an empty folder text.
        return FXErrorUtil::ErrorWin32(FXLOC, kPathEmpty, "No log files found");
    }

    std::unique_ptr<C7zip> archiver;
    // The archiver keeps a pointer to the home directory text until it is initialised.
    KWPI_Base base;
    unsigned long compressionOff = 0;
    // When the setting reads as set, the archiver stays null and ProcessLogFiles skips compression
    // altogether.
    if (!ReadSetting("TurnOffLogCompress", compressionOff)) {
        archiver.reset(new C7zip(base.getHomeDirectory(), C7zip::Format_BZip2));
        CJyError err = archiver->Initialize();
        // Kept all the same: every compression then fails and leaves its log as it was.
        if (err.IsError())
            log.DebugLvl(kPruneFunction, -1, "Failed to initialize 7z archiver, error=%s", err.AsString().c_str());
    }

    log.DebugLvl(kPruneFunction, 5, "[%s] Logs folder: [%s]. Days Older:[%ld]. Prunes the log files older than :[%s].",
                 kJobCutoffName, folder.c_str(), static_cast<long>(jobDays),
                 jobCutoff.AsLocalDateTimeString().c_str());

    std::vector<FXFile::CFileData> candidates;
    for (; !found.IsError(); found = FXFile::KWFindNextFile(listing, entry, kThreadSafeListing)) {
        // A status error ends the pass with that errno while the candidates are still being
        // gathered, so nothing has been deleted or compressed yet.
        if (!entry.TakeStatus()) {
            if (entry.statusError != 0)
                return FXErrorUtil::ErrorErrNo(FXLOC, entry.statusError, "Entry is not good, Entry=%s",
                                               entry.name.c_str());
            // Nothing is known of such an entry, neither its kind nor its age: it is left alone.
            log.DebugLvl(kPruneFunction, 5, "Passing over the entry [%s]: its status could not be read.",
                         entry.name.c_str());
            continue;
        }
        if (S_ISDIR(entry.status.st_mode))
            continue;
        if (AcceptEntry(log, entry.name))
            candidates.push_back(entry);
    }
    // The listing ends when KWFindNextFile returns an error. Any code other than 18 is logged, and
    // the candidates gathered so far are still processed.
    if (!FXErrorUtil::IsWin32(found, 18))
        log.DebugLvl(kPruneFunction, 0, "Listing of [%s] ended early. Error:[%s]", folder.c_str(),
                     found.AsString().c_str());
    // The listing handle is released before any file is deleted.
    listing.reset();

    // The comparison ignores case. Since '.' sorts before '_', "app.log" comes before "app_1.log",
    // so a module's current log comes before its versions.
    std::sort(candidates.begin(), candidates.end(), SortFileNames);

    std::vector<FXFile::CFileData> currentLogs;
    std::vector<FXFile::CFileData> newFormat;
    std::vector<FXFile::CFileData> oldFormat;
    std::vector<std::string> knownStems;
    std::string stem;
    for (FXFile::CFileData& candidate : candidates) {
        const std::string& name = candidate.name;
        log.DebugLvl(kPruneFunction, 13, "Processing the file : [%s].", name.c_str());
        // A name without '_' is taken as a module's current log. It closes the previous group, and
        // its text before the last dot ("app" for "app.log") becomes the stem that later names are
        // matched against.
        if (name.find('_') == std::string::npos) {
            if (name.find(kLogExtension) == std::string::npos)
                continue;
            currentLogs.push_back(candidate);
            // A module's current log closes the group gathered before it and opens its own.
            (void)RotateAndCompressLogFiles(stem, folder, newFormat, oldFormat, archiver.get());
            newFormat.clear();
            oldFormat.clear();
            const std::string::size_type dot = name.rfind('.');
            if (dot != std::string::npos) {
                stem = name.substr(0, dot);
                knownStems.push_back(stem);
            }
            continue;
        }
        // Names with '_' that come before any current log are not grouped; they only get the
        // job-log check below.
        if (!stem.empty()) {
            const std::string remembered = stem;
            std::string checked = name;
            bool isOldFormat = false;
            // ValidateTimeStamp may switch stem to an earlier known stem that the name extends
            // with '_'.
            CJyError err = ValidateTimeStamp(checked, stem, knownStems, isOldFormat);
            if (err.IsError()) {
                log.DebugLvl(kPruneFunction, 13, "No parent file is present. File visited: [%s], Last file visited: [%s].",
                             name.c_str(), stem.c_str());
                const std::string::size_type dot = name.rfind('.');
                // A rejected name's own stem is remembered, so later names built on it, such as
                // "app_x_1.log" after "app_x.log", can find it as their parent.
                if (dot != std::string::npos)
                    knownStems.push_back(name.substr(0, dot));
                continue;
            }
            // When the stem switched to an earlier module, the group gathered under the old stem
            // is processed under that old name before this file starts a new group.
            if (stem != remembered) {
                std::string module = remembered;
                (void)RotateAndCompressLogFiles(module, folder, newFormat, oldFormat, archiver.get());
                newFormat.clear();
                oldFormat.clear();
            }
            log.DebugLvl(kPruneFunction, 13, "Added file: [%s] for compression check.", name.c_str());
            (isOldFormat ? oldFormat : newFormat).push_back(candidate);
        }
        // Every name with '_' gets the job-log check, whether it was grouped or rejected.
        CheckJobLog(log, folder, candidate, jobCutoff);
    }
    (void)RotateAndCompressLogFiles(stem, folder, newFormat, oldFormat, archiver.get());
    // The archiver is released before the current-log cleanup, which does not compress.
    archiver.reset();
    (void)CleanupLatestLogFiles(folder, currentLogs);
    return CJyError::Success();
}

// With stem "app": "app_12_34.log" passes as new format and "app.log.1" passes as old format.
// "app_x.log" fails because of the non-digit. "apple_1.log" fails too: it shares the prefix "app",
// but its suffix "le_1.log" does not start with '_'. A name without the stem as prefix looks for a
// known stem that it extends with '_'.
CJyError ValidateTimeStamp(std::string& name, std::string& stem, std::vector<std::string>& knownStems,
                           bool& oldFormat)
{
    oldFormat = false;
    if (name.compare(0, stem.size(), stem) != 0) {
        const auto parent = std::find_if(knownStems.begin(), knownStems.end(), [&name](const std::string& known) {
            return name.size() > known.size() && name.compare(0, known.size(), known) == 0 &&
                   name[known.size()] == '_';
        });
        if (parent == knownStems.end())
            return FXErrorUtil::ErrorWin32(FXLOC, kPathEmpty, "No parent file is found");
        stem = *parent;
    }
    const std::string suffix = name.substr(stem.size());
    if (suffix.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kPathEmpty, "Timestamp is empty");
    if (suffix.compare(0, kOpenLogExtension.size(), kOpenLogExtension) == 0) {
        oldFormat = true;
        return CJyError::Success();
    }
    if (suffix[0] != '_')
        return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure, "_ is not present in the timestamp");
    // The check stops at the first '.': "_12.log.bz2" passes on the digits before it. A suffix
    // with no '.' at all, such as "_12", fails.
    for (std::string::size_type i = 1; i < suffix.size(); ++i) {
        const char c = suffix[i];
        if (c == '.')
            return CJyError::Success();
        if (!isdigit(static_cast<unsigned char>(c)) && c != '_')
            break;
    }
    return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure, "Non numeric character is present in the timestamp.");
}

// Case-insensitive name order.
bool SortFileNames(FXFile::CFileData a, FXFile::CFileData b)
{
    return LowerName(a.name) < LowerName(b.name);
}

// Descending by the number after the last '_'. Text that atoi cannot read counts as 0, and names
// without '_' fall back to descending byte order.
bool SortOldFormatFileNames(FXFile::CFileData a, FXFile::CFileData b)
{
    const std::string::size_type aMark = a.name.rfind('_');
    const std::string::size_type bMark = b.name.rfind('_');
    if (aMark == std::string::npos || bMark == std::string::npos)
        return a.name > b.name;
    return atoi(a.name.c_str() + aMark + 1) > atoi(b.name.c_str() + bMark + 1);
}

// Old-format files are sorted by number and the new-format files are appended after them.
// ProcessLogFiles walks from the end, so the newest new-format files are counted first. With old
// numbers 3, 2, 1 sorted first, the walk then reaches 1 before 3.
CJyError RotateAndCompressLogFiles(std::string& module, std::string& folder,
                                   std::vector<FXFile::CFileData>& newFormat,
                                   std::vector<FXFile::CFileData>& oldFormat, C7zip* archiver)
{
    CJyError err;
    if (oldFormat.empty()) {
        if (newFormat.empty())
            return CJyError::Success();
        err = ProcessLogFiles(module, folder, newFormat, archiver);
    } else {
        std::sort(oldFormat.begin(), oldFormat.end(), SortOldFormatFileNames);
        oldFormat.insert(oldFormat.end(), newFormat.begin(), newFormat.end());
        err = ProcessLogFiles(module, folder, oldFormat, archiver);
    }
    if (err.IsError())
        return err.Push(FXCodeLocation(__FILE__, kRotateFunction, __LINE__));
    return err;
}

CJyError ProcessLogFiles(std::string& module, std::string& folder, std::vector<FXFile::CFileData>& files,
                         C7zip* archiver)
{
    EvDebug log;
    CTimeStamp hardPruneTime;
    CTimeStamp pruneTime;
    unsigned versions = 1;
    (void)EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning(module.c_str(), hardPruneTime,
                                                                                   pruneTime, versions);
    log.DebugLvl(kProcessFunction, 2, "[%s] - VersionToKeep [%u]  PruneTime [%s]  HardPruneTime [%s]", module.c_str(),
                 versions, pruneTime.AsLocalDateTimeString().c_str(), hardPruneTime.AsLocalDateTimeString().c_str());
    unsigned long hours = kDefaultCompressHours;
    ReadSetting("CompressLogsOlderthan", hours);
    const CTimeStamp compressCutoff = EvDebugTimeBefore(CTimeStamp::Now(), hours, kEvDebugTicksPerHour);

    // kept is compared before it is incremented. With versions 1, the first surviving file visited
    // sees kept 1 and is not beyond; the next sees kept 2 and is. So exactly versions files escape
    // the retention rule, and deleted files do not count toward them.
    unsigned kept = 1;
    for (std::vector<FXFile::CFileData>::size_type i = files.size(); i-- > 0;) {
        FXFile::CFileData& record = files[i];
        const std::string path = JoinedPath(folder, record.name);
        const CTimeStamp time = FileTime(folder, record);
        const bool beyondVersions = versions < kept;
        // The hard limit deletes regardless of count. pruneTime deletes only files beyond the kept
        // versions, which the log line calls "Deleting" rather than "Pruning".
        if (time.Value() < hardPruneTime.Value() || (time.Value() < pruneTime.Value() && beyondVersions)) {
            CJyError err = FXFile::RemoveFile(path);
            if (err.IsError())
                log.DebugLvl(kProcessFunction, 1, "Failed to delete file %s. Error Message:[%s]", record.name.c_str(),
                             err.AsString().c_str());
            else
                log.DebugLvl(kProcessFunction, 5, "%s file %s.", beyondVersions ? "Deleting" : "Pruning",
                             record.name.c_str());
            continue;
        }
        ++kept;
        // Compressed files and a missing archiver skip compression, but such files still count as
        // kept.
        if (archiver == nullptr || record.name.find(".bz2") != std::string::npos)
            continue;
        // Only files strictly newer than the cut-off are spared; a file exactly at it is
        // compressed.
        if (time.Value() > compressCutoff.Value()) {
            log.DebugLvl(kProcessFunction, 5, "File [%s] is not older than [%s]. So not attempting compression.",
                         record.name.c_str(), compressCutoff.AsLocalDateTimeString().c_str());
            continue;
        }
        CompressLog(log, *archiver, record.name, path);
    }
    return CJyError::Success();
}

// Uses the same setting name as the hard prune limit but without its 180-day default. When the
// setting is not read, current logs are never deleted. Otherwise each current log last written
// before now minus that many days is deleted.
CJyError CleanupLatestLogFiles(const std::string& folder, std::vector<FXFile::CFileData>& files)
{
    unsigned long days = 0;
    if (!ReadSetting(kCurrentLogDaysName, days))
        return CJyError::Success();
    EvDebug log;
    const CTimeStamp cutoff = EvDebugTimeBefore(CTimeStamp::Now(), days, kEvDebugTicksPerDay);
    log.DebugLvl(kCleanupFunction, 7, "[%s\\%s] => %u ... [%s]", kEvDebugSection, kCurrentLogDaysName,
                 static_cast<unsigned>(days), cutoff.AsLocalDateTimeString().c_str());
    for (FXFile::CFileData& record : files) {
        const std::string path = JoinedPath(folder, record.name);
        const CTimeStamp time = FileTime(folder, record);
        if (!(time.Value() < cutoff.Value())) {
            log.DebugLvl(kCleanupFunction, 13, "Skip [%s] ... LastWriteTime [%s]", path.c_str(),
                         time.AsLocalDateTimeString().c_str());
            continue;
        }
        CJyError err = FXFile::RemoveFile(path);
        if (err.IsError())
            log.DebugLvl(kCleanupFunction, 1, "Failed to delete [%s]. Error Message:[%s]", path.c_str(),
                         err.AsString().c_str());
        else
            log.DebugLvl(kCleanupFunction, 5, "Delete [%s] ... LastWriteTime [%s]", path.c_str(),
                         time.AsLocalDateTimeString().c_str());
    }
    return CJyError::Success();
}

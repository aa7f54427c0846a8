#pragma once
// The steps of the log retention pass (EvDebug::PruneLogFiles), callable one by one. Each runs on
// the calling thread and logs through the process-wide debug log.
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/FXFileFind.h"

class C7zip;

// Whether name is a rolled-over log of stem or, failing that, of the first of knownStems that
// name continues with '_'; stem becomes that known stem before the suffix is judged, and keeps
// it even when the suffix fails. oldFormat is set for a suffix beginning with ".log.". Failures:
// Win32 4306 "No parent file is found" (no stem fits), Win32 4306 "Timestamp is empty", Win32 774
// "Non numeric character is present in the timestamp." (a character other than a digit or '_'
// before the first '.' of a '_' suffix), Win32 774 "_ is not present in the timestamp".
CJyError ValidateTimeStamp(std::string& name, std::string& stem, std::vector<std::string>& knownStems,
                           bool& oldFormat);

// Order of the candidates of a pass: lower-cased names in byte order, a proper prefix first.
bool SortFileNames(FXFile::CFileData a, FXFile::CFileData b);
// Order of old-format logs: the numbers after the last '_' of the names, larger first; names
// without '_' by descending byte order.
bool SortOldFormatFileNames(FXFile::CFileData a, FXFile::CFileData b);

// Processes one module's group: the old-format logs (sorted) followed by the new-format ones go
// to ProcessLogFiles; nothing happens for two empty lists. A failure comes back with this
// location pushed.
CJyError RotateAndCompressLogFiles(std::string& module, std::string& folder,
                                   std::vector<FXFile::CFileData>& newFormat,
                                   std::vector<FXFile::CFileData>& oldFormat, C7zip* archiver);

// Applies the module's retention to files (oldest first, each named relative to folder): walking
// from the newest, deletes the logs older than the hard-prune time and, beyond the versions to
// keep, those older than the prune time; compresses each survivor that is not compressed yet and
// is not younger than "CompressLogsOlderthan" hours into "<path>.bz2" with archiver (none: no
// compression), deleting the plain log once that worked. Failures are logged; always succeeds.
CJyError ProcessLogFiles(std::string& module, std::string& folder, std::vector<FXFile::CFileData>& files,
                         C7zip* archiver);

// Deletes the current logs of files (named relative to folder) last written before now minus
// "CleanupLogsOlderThan_InDays" days; nothing when that value is missing or 0. Always succeeds.
CJyError CleanupLatestLogFiles(const std::string& folder, std::vector<FXFile::CFileData>& files);

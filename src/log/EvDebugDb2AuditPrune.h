#pragma once
// Pruning of the log media offset files that the DB2 agent leaves in its audit error folder.
#include <string>

// Whether name is an offset file: "M_<a>_<b>" where a and b each begin with digits giving a
// non-zero number and nothing follows b ("M_17_20240305", "M_3_9x"; not "M_0_5", "M_1_2_3",
// "M_1_2_").
bool IsDb2MediaOffsetFileName(const std::string& name);

// Deletes the offset files of the folder "sDB2_AUDIT_ERROR_PATH" (section "Db2Agent") whose
// access, modification and status-change times are all more than
// "nDB2PruneMediaOffsetFileAfterDays" days (4) old. A time later than now counts as age 0, so
// such a file stays. True when no folder is configured or the folder was read to its end; false
// (logged) when it cannot be opened or read. Files that cannot be examined are logged and passed
// over.
bool CheckAndPruneDb2AuditErrorPath();

#pragma once
// The current time of the log maintenance jobs (the audit-folder pruning and the expiry of raised
// debug settings), in seconds since 1970. A seam, because the ages these jobs judge include a
// file's status-change time, which nothing can set back.
#include <ctime>

time_t EvDebugMaintenanceTime();

// Test-only: clock replaces time(NULL); null restores it.
void EvDebugSetMaintenanceClockForTesting(time_t (*clock)());

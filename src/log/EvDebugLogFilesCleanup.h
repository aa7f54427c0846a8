#pragma once
// The periodic log maintenance that the host's timer drives: the retention pass over every log
// root, the pruning of the DB2 audit error folder and the check for leaked inter-process objects
// of the separately installed pipeline library.
#include "foundation/KwExport.h"
#include "log/EvDebugLogFolderCleaner.h"

// Runs the three jobs once, in order; every failure is logged and swallowed. Always 0.
extern "C" KW_EXPORT int LogFilesCleanup_OnTimer(KwPeriodicTaskStatus* status);

// Hands days to "checkForLeakedIPC" of "<Base home>/libvypipeline.so", loaded for this call only.
// 0 when the library file exists (whether or not loading and calling it then work), -1 when it
// does not, when the existence test fails or when no Base home directory is configured.
int checkForLeakedIPC(unsigned long days);

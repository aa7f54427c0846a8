#pragma once
// Test seams of the delta file transfer's receiving side.
#include "foundation/CJyError.h"

// The open of the existing copy for its signatures (CJyUTFOSAPI::open); tests replace it to see
// a copy that cannot be read, which root cannot otherwise provoke (null restores the real one).
// Returns the one replaced.
typedef CJyError (*FileRSyncOpen)(int* descriptor, const char* name, int flags, int mode);
FileRSyncOpen SetFileRSyncOpenForTest(FileRSyncOpen open);

// The rename that puts the rebuilt file in place (CJyUTFOSAPI::rename); tests replace it to see
// a placement that fails (null restores the real one). Returns the one replaced.
typedef CJyError (*FileRSyncRename)(const char* from, const char* to);
FileRSyncRename SetFileRSyncRenameForTest(FileRSyncRename rename);

#pragma once
// The back-end of port type 3 (the SCSI transport). The transport stands above the session, so
// the session never names its implementation: it asks KwnCreateZelkConnection, and the transport
// registers its creator when it is loaded. Until one is registered the creator hands out a
// back-end whose every operation fails with Win32 774 "SCSI transport is not available".
#include "session/CSessionConnectionBase.h"

// Makes a new back-end of port type 3; the caller owns it.
typedef CSessionConnectionBase* (*KwnZelkCreator)();
// Registers the transport's creator (null puts back the unavailable back-end). Returns the one
// it replaces.
KwnZelkCreator KwnSetZelkCreator(KwnZelkCreator creator);
// A new back-end of port type 3 from the registered creator, else the unavailable one.
CSessionConnectionBase* KwnCreateZelkConnection();

#pragma once
// Makes the TCP back-end (port types 1 and 4) without the caller naming its class.
#include "session/CSessionConnectionBase.h"

// A new unconnected TCP back-end, owned by the caller; none when it cannot be made.
CSessionConnectionBase* KwnCreateSocketConnection();

typedef CSessionConnectionBase* (*KwnSocketCreator)();
// Test seam: replaces the maker of TCP back-ends (null restores the real one) and returns the
// one replaced.
KwnSocketCreator KwnSetSocketCreatorForTest(KwnSocketCreator creator);

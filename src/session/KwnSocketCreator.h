#pragma once
// Makes the TCP back-end (port types 1 and 4) without the caller naming its class.
#include "session/CSessionConnectionBase.h"

// A new unconnected TCP back-end, owned by the caller; none when it cannot be made.
CSessionConnectionBase* KwnCreateSocketConnection();

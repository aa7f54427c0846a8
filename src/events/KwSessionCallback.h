#pragma once
// The session object and the callback through which the event library hands a record to the
// session layer, which encodes it and sends it to the job-control service. Declared here with
// what the event library's return data uses of them; the session core completes them.
#include <cstdint>

#include "foundation/CJyError.h"

// The session object (stand-in: only its name, which the event library passes through).
class CKwNetwork;

// The message data buffer of the session calls: the room of pData in bytes, the valid bytes, 1
// when the typed-message layer allocated pData and must release it, and the host data. The
// caller owns pData unless it points into a session's own receive buffer.
struct kwsDatabuf {
    uint32_t ulBufferSize;
    uint32_t ulDataLength;
    uint32_t ulAllocatedFlag;
    void* pData;
};

// Sends one body of messageType (of family) over session; a negative code is a failure.
typedef CJyError (*KWSessionCallback)(CKwNetwork* session, unsigned long messageType, unsigned long family,
                                      const kwsDatabuf* body);

#pragma once
// The session object and the callback through which the event library hands a record to the
// session layer, which encodes it and sends it to the job-control service. Declared here with
// what the event library's return data uses of them; the session core completes them.
#include <cstdint>

#include "foundation/CJyError.h"

// The session object (stand-in: only its name, which the event library passes through).
class CKwNetwork;

// The body descriptor a session callback reads: the size of the body, the room of its buffer, a
// flags word and the body's address (stand-in: the four words the event library fills).
struct kwsDatabuf {
    unsigned long length;
    unsigned long maxLength;
    unsigned long flags;
    const void* data;
};

// Sends one body of messageType (of family) over session; a negative code is a failure.
typedef CJyError (*KWSessionCallback)(CKwNetwork* session, unsigned long messageType, unsigned long family,
                                      const kwsDatabuf* body);

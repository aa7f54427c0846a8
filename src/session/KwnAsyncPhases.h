#pragma once
// What the asynchronous attach entries share: the attach phase and operation mode of the
// session's I/O context, each read or written under the context's lock, the peer's negotiated
// version for the choice of a request's form, and the abort that ends a stage.
#include <cstdint>

#include "session/IOContext.h"

class CKwNetwork;

namespace kwnasync {

// The context's attach phase (nStep).
int Phase(IOContext* context);
void SetPhase(IOContext* context, int phase);
void SetMode(IOContext* context, OPERATION_MODE mode);
// The negotiated protocol version; a failure to read it is logged at error level under function
// and the value it gave is used.
unsigned int NegotiatedVersion(CKwNetwork& session, const char* function);
// Aborts the session's connection with the status {session error, errnum, abort} within timeout
// seconds; the result is not looked at.
void AbortWithStatus(CKwNetwork& session, uint32_t errnum, int timeout);

}  // namespace kwnasync

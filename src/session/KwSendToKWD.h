#pragma once
// The event session to the local job-control service "JobControlKWD": processes that load the
// library hand it event-library records through SendToKWD (the send function of the event
// sender's session-library route). One process-wide session serves every thread, one call at a
// time under kwnToSendEventsCS(); it is closed again after every send.
#include "foundation/KwExport.h"

class CKwNetwork;

// The process-wide event session, or null; guarded by kwnToSendEventsCS().
extern CKwNetwork* kwnToSendEvents;

extern "C" {

// Attaches the event session to "JobControlKWD" on this physical machine unless it is attached
// and good already (a session that went bad is replaced). True when it is attached and good;
// false, with the failure in the debug log, otherwise. Never throws.
KW_EXPORT bool SetupConnectionWithKWD();

// Sends one record of msgType with sizeIn bytes of msgc (at most 65,536 of them; the rest is
// cut) to the job-control service as KWS_EVHUBCLIB_REQ_RESP, whose opaque holds the type and
// the size (32-bit, host byte order) and then the bytes. A send that fails is tried once more
// through a fresh set-up. True when the record was sent; false for a null msgc or a size of 0
// (the session is still set up) and on any failure. The event session is closed before it
// returns. Never throws.
KW_EXPORT bool SendToKWD(unsigned long msgType, const void* msgc, unsigned int sizeIn);

}  // extern "C"

// Called, when set, between the set-up and the first send of SendToKWD with the event session:
// tests use it to end the service's side at that moment. Null removes it. Returns the one
// replaced.
typedef void (*KwnEventSendHook)(CKwNetwork& session);
KwnEventSendHook SetEventSendHookForTest(KwnEventSendHook hook);

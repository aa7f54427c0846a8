/*
 * Helpers for the asynchronous attach steps. Each phase or mode access holds the context's lock
 * only for its single read or write. The version lookup logs a failure but never fails, and the
 * abort ignores its own outcome.
 */
#include "session/KwnAsyncPhases.h"

#include "session/KwNetwork.h"
#include "xdrgen/KwSession.h"

namespace kwnasync {

int Phase(IOContext* context)
{
    IOContextHold hold(context);
    return context->nStep;
}

void SetPhase(IOContext* context, int phase)
{
    IOContextHold hold(context);
    context->nStep = phase;
}

void SetMode(IOContext* context, OPERATION_MODE mode)
{
    IOContextHold hold(context);
    context->eMode = mode;
}

unsigned int NegotiatedVersion(CKwNetwork& session, const char* function)
{
    // Starts at 0, so a lookup that fails without writing it returns 0.
    unsigned int version = 0;
    CJyError error = session.GetProtocolVersion(version);
    if (error.IsError())
        session.m_debug.Error(function, "Could not identify the protocol version being used. Msg:[%s].",
                              error.AsString().c_str());
    return version;
}

void AbortWithStatus(CKwNetwork& session, uint32_t errnum, int timeout)
{
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = errnum;
    status.close = KWS_CLOSE_ABORT;
    // The timeout flag stays local, so callers never learn whether the abort timed out.
    bool timedOut = false;
    (void)session.AbortConnection(status, timeout, timedOut);
}

}  // namespace kwnasync

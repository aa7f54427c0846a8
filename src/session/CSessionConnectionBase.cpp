#include "session/CSessionConnectionBase.h"

#include "foundation/FXErrorUtil.h"
#include "session/CSessionConnectionExtras.h"

CJyError CSessionConnectionBase::SavePort(const char*, CSessionPort*)
{
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not Supported");
}

CJyError CSessionConnectionBase::LookupSavedPort(const char*, CSessionPort*)
{
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not Supported");
}

CSessionConnectionExtras* KwnConnectionExtras(CSessionConnectionBase* backend)
{
    return dynamic_cast<CSessionConnectionExtras*>(backend);
}

CJyError KwnSendEachPart(CSessionConnectionBase& backend, const SessionSendPart* parts, int count, int timeout,
                         bool& timedOut)
{
    for (int i = 0; i < count; ++i) {
        CJyError error = backend.SendBytes(parts[i].buffer, parts[i].length, parts[i].flags, timeout, timedOut, nullptr);
        if (error.IsError())
            return error;
    }
    return CJyError();
}

CJyError KwnSendParts(CSessionConnectionBase& backend, const SessionSendPart* parts, int count, int timeout,
                      bool& timedOut)
{
    CSessionConnectionExtras* extras = KwnConnectionExtras(&backend);
    if (extras != nullptr)
        return extras->SendParts(parts, count, timeout, timedOut);
    return KwnSendEachPart(backend, parts, count, timeout, timedOut);
}

void KwnSetReadAhead(CSessionConnectionBase& backend, bool allowed)
{
    CSessionConnectionExtras* extras = KwnConnectionExtras(&backend);
    if (extras != nullptr)
        extras->SetReadAhead(allowed);
}

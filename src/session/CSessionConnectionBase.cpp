#include "session/CSessionConnectionBase.h"

#include "foundation/FXErrorUtil.h"

CJyError CSessionConnectionBase::SavePort(const char*, CSessionPort*)
{
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not Supported");
}

CJyError CSessionConnectionBase::LookupSavedPort(const char*, CSessionPort*)
{
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not Supported");
}

CJyError CSessionConnectionBase::SendParts(const SessionSendPart* parts, int count, int timeout, bool& timedOut)
{
    for (int i = 0; i < count; ++i) {
        CJyError error = SendBytes(parts[i].buffer, parts[i].length, parts[i].flags, timeout, timedOut, nullptr);
        if (error.IsError())
            return error;
    }
    return CJyError();
}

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

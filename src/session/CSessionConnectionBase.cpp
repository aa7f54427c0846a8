#include "session/CSessionConnectionBase.h"

#include <cstddef>
#include <typeinfo>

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
    if (backend == nullptr)
        return nullptr;
    // Where the interface lies in a back-end depends on its type alone: the cast is made once per
    // type and thread (it runs for every message), and its offset kept for the next back-end of
    // that type.
    thread_local const std::type_info* lastType = nullptr;
    thread_local std::ptrdiff_t lastOffset = 0;
    thread_local bool lastHas = false;
    const std::type_info& type = typeid(*backend);
    if (&type != lastType) {
        CSessionConnectionExtras* extras = dynamic_cast<CSessionConnectionExtras*>(backend);
        lastHas = extras != nullptr;
        lastOffset = lastHas ? reinterpret_cast<char*>(extras) - reinterpret_cast<char*>(backend) : 0;
        lastType = &type;
    }
    return lastHas ? reinterpret_cast<CSessionConnectionExtras*>(reinterpret_cast<char*>(backend) + lastOffset)
                   : nullptr;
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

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
    // that type. The offset is measured from the complete object, which every base of the type
    // leads to, so a type with more than one CSessionConnectionBase finds the interface through
    // any of them.
    thread_local const std::type_info* lastType = nullptr;
    thread_local std::ptrdiff_t lastOffset = 0;
    thread_local bool lastHas = false;
    const std::type_info& type = typeid(*backend);
    char* const complete = static_cast<char*>(dynamic_cast<void*>(backend));
    if (&type != lastType) {
        CSessionConnectionExtras* extras = dynamic_cast<CSessionConnectionExtras*>(backend);
        lastHas = extras != nullptr;
        lastOffset = lastHas ? reinterpret_cast<char*>(extras) - complete : 0;
        lastType = &type;
    }
    return lastHas ? reinterpret_cast<CSessionConnectionExtras*>(complete + lastOffset) : nullptr;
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

CJyError KwnReceiveBytes(CSessionConnectionBase& backend, bool ahead, char* buffer, int length, int flags,
                         int timeout, bool& timedOut, int* received)
{
    CSessionConnectionExtras* extras = ahead ? KwnConnectionExtras(&backend) : nullptr;
    if (extras != nullptr)
        return extras->ReceiveAhead(buffer, length, flags, timeout, timedOut, received);
    return backend.ReceiveBytes(buffer, length, flags, timeout, timedOut, received, nullptr);
}

CJyError KwnCheckDataWaiting(CSessionConnectionBase& backend, bool ahead, int* bytesWaiting, int timeout,
                             bool& timedOut)
{
    CSessionConnectionExtras* extras = ahead ? KwnConnectionExtras(&backend) : nullptr;
    if (extras != nullptr)
        return extras->CheckDataAhead(bytesWaiting, timeout, timedOut);
    return backend.CheckDataWaiting(false, bytesWaiting, timeout, timedOut);
}

void KwnMarkOutOfStep(CSessionConnectionBase& backend, const char* reason)
{
    CSessionConnectionExtras* extras = KwnConnectionExtras(&backend);
    if (extras != nullptr)
        extras->MarkOutOfStep(reason);
}

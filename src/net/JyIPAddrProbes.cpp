/*
 * Tells whether an address can be bound by binding a throwaway socket to it, and from that whether
 * the IPv4 or IPv6 stack is present, by probing its loopback address. A failure because the
 * address family is not supported means "not bindable", not an error; any other failure is
 * returned with the location pushed.
 */
#include <cerrno>

#include "foundation/FXErrorUtil.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"

CJyError CJyIPAddr::IsAddrBindable(const CJyIPAddr& addr, bool& bindable)
{
    CJySocket probe;
    CJyError err = probe.Bind(addr);
    // Bind creates a socket when the probe has none, so the probe is closed whatever the result.
    probe.Close();
    // Reset before the result is looked at, so every error path leaves it false.
    bindable = false;
    if (!err.IsError()) {
        bindable = true;
        return CJyError();
    }
    // A missing family gives a false answer without an error.
    if (FXErrorUtil::IsErrNo(err, EAFNOSUPPORT))
        return CJyError();
    return err.Push(FXLOC);
}

namespace {

// Whether the loopback address in text can be bound.
CJyError IsLoopbackBindable(const char* text, bool& present, const FXCodeLocation& where)
{
    present = false;
    CJyIPAddr loopback;
    CJyError err = loopback.SetAddressString(text);
    if (err.IsError())
        return err.Push(where);
    err = CJyIPAddr::IsAddrBindable(loopback, present);
    if (err.IsError())
        return err.Push(where);
    return CJyError();
}

}  // namespace

CJyError CJyIPAddr::IsIPv4StackPresent(bool& present)
{
    return IsLoopbackBindable("127.0.0.1", present, FXLOC);
}

CJyError CJyIPAddr::IsIPv6StackPresent(bool& present)
{
    return IsLoopbackBindable("::1", present, FXLOC);
}

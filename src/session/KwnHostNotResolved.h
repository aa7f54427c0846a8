#pragma once
// How a failed connect of the firewall client tells that the host name did not resolve.
#include <netdb.h>

// The firewall client marks a name that does not resolve with -2; a resolver failure it passes
// through keeps the resolver's own (negative) code.
inline bool KwnHostNotResolved(int code)
{
    return code == -2 || code == EAI_NONAME || code == EAI_AGAIN || code == EAI_FAIL || code == EAI_NODATA ||
           code == EAI_ADDRFAMILY;
}

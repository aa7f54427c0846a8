/*
 * Builds and checks session endpoints: the constructor clamps out-of-range port numbers to 0,
 * IsValid decides from the type (and, for the TCP types, the process's address-family preference)
 * whether the needed number is set, and ToString renders a port for logs.
 */
#include "session/CSessionPort.h"

#include <sys/socket.h>

#include "net/JYLNK.h"

namespace {
uint32_t StorablePort(uint32_t port)
{
    // Example: 70000 is stored as 0, which IsValid then treats as unset.
    return port < 65536 ? port : 0;
}
}  // namespace

CSessionPort::CSessionPort(uint32_t ipv4, uint32_t ipv6)
    : type(SESS_TCP), ipv4Port(StorablePort(ipv4)), ipv6Port(StorablePort(ipv6))
{
}

bool CSessionPort::IsValid() const
{
    switch (type) {
    case SESS_ZELK:
        return ipv4Port != 0;
    case SESS_TCP:
    case SESS_TCP2:
        switch (JYLNK_GetFamilyPreference()) {
        case AF_INET:
            return ipv4Port != 0;
        case AF_INET6:
            return ipv6Port != 0;
        case 0:
            return ipv4Port != 0 || ipv6Port != 0;
        default:
            // An unrecognised family preference makes every TCP port invalid.
            return false;
        }
    default:
        return false;
    }
}

std::string CSessionPort::ToString() const
{
    switch (type) {
    case SESS_UNKNOWN:
        return "Unknown";
    case SESS_TCP:
    case SESS_TCP2:
        return std::to_string(ipv4Port) + "/" + std::to_string(ipv6Port);
    case SESS_NETBIOS:
        return "NetBIOS";
    case SESS_ZELK:
        return "Type=ZELK.";
    default:
        return std::string();
    }
}

#pragma once
// One endpoint of a session: the transport kind and its IPv4 and IPv6 port numbers. For the SCSI
// transport (type 3) the IPv4 number is the number of the registered transport service.
#include <cstdint>
#include <string>

class CSessionPort {
public:
    enum SessType_e : int32_t {
        SESS_UNKNOWN = 0,
        SESS_TCP = 1,
        SESS_NETBIOS = 2,
        SESS_ZELK = 3,
        // Handled exactly like SESS_TCP wherever the session chooses by type.
        SESS_TCP2 = 4,
    };

    // Type TCP; a number of 65536 or more is stored as 0.
    CSessionPort(uint32_t ipv4Port = 0, uint32_t ipv6Port = 0);
    CSessionPort(const CSessionPort& other) = default;
    CSessionPort& operator=(const CSessionPort& other) = default;

    // Type 3: the service number is set. Types 1 and 4: the number the process's address-family
    // preference needs is set (either one when there is no preference). Other types: false.
    bool IsValid() const;
    // "Unknown", "<v4>/<v6>", "NetBIOS", "Type=ZELK." or, for any other type, "".
    std::string ToString() const;

    SessType_e type;
    uint32_t ipv4Port;
    uint32_t ipv6Port;
};

#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/CJyString.h"
#include "net/JYLNK.h"

struct GetAllInterfacesArgs_t;
struct GetAllInterfacesRet_t;

// An IPv4 or IPv6 endpoint: one JYLNK_SockAddr and nothing else, so that the record can be
// handed to the plain socket functions unchanged. Copying copies the 28 bytes. Every operation
// that can fail returns a CJyError; none throws.
class CJyIPAddr {
public:
    // The family numbers of the platform, passed to the resolver unchanged; 0 takes either.
    enum IP_FAMILY {
        IP_FAMILY_ANY = 0,
        IP_FAMILY_IPV4 = AF_INET,
        IP_FAMILY_IPV6 = AF_INET6,
    };

    // An empty address of the preferred family. Until the name-collision address 127.0.53.53 has
    // been resolved once for the process, each default construction tries that again.
    CJyIPAddr();
    CJyIPAddr(const CJyIPAddr& other);
    CJyIPAddr(const JYLNK_SockAddr& record);
    CJyIPAddr(const sockaddr_in6& record);
    // Copies the 16 bytes of the IPv4 record; the other 12 bytes are zero.
    CJyIPAddr(const sockaddr_in& record);
    ~CJyIPAddr();

    CJyIPAddr& operator=(const CJyIPAddr& other);
    CJyIPAddr& operator=(const JYLNK_SockAddr& record);
    CJyIPAddr& operator=(const sockaddr_in6& record);
    // Copies 16 bytes; bytes 16-27 keep what they held.
    CJyIPAddr& operator=(const sockaddr_in& record);

    // Zeroes the record and gives it the process-wide preferred family (0 until one is set).
    void Clear();
    // Clear, then the family f (not checked).
    void SetAddressFamily(IP_FAMILY f);

    // Same family and same address bytes (IPv4: 4 bytes; otherwise the 16 IPv6 bytes). Ports,
    // flow information and scope are never compared, and an IPv4 address never equals its
    // IPv4-mapped IPv6 form.
    bool operator==(const CJyIPAddr& other) const;

    // The low 16 bits of port. Win32 774 "Address family not set" unless the family is IPv4 or
    // IPv6.
    CJyError SetPortNumber(int port);
    // The port in host order; 0 unless the family is IPv4 or IPv6.
    int GetPortNumber() const;

    // The numeric text (dotted IPv4 or compressed IPv6). On failure the errno-family error of the
    // resolver's code, and text stays empty.
    CJyError GetAddressString(CJyString& text) const;
    // Numeric text only. On failure the errno-family error of the resolver's code (the record is
    // then unchanged), or of -2 for the name-collision address (the record then holds it).
    CJyError SetAddressString(const char* text);
    // The host name of the address (a name is required); an errno-family error when the lookup
    // fails, and name stays empty.
    CJyError GetHostName(CJyString& name) const;
    // For 1 <= prefix <= 32 the IPv4 mask of prefix leading one bits (24: 255.255.255.0); any other
    // prefix leaves the address as it was. The port and the other bytes are not touched.
    CJyError SetSubnetMaskFromCIDRPrefix(int prefix);

    IP_FAMILY GetAddressFamily() const { return static_cast<IP_FAMILY>(m_addr.sa.sa_family); }
    // The record, for the plain socket functions.
    const JYLNK_SockAddr* GetSockAddr() const { return &m_addr; }
    JYLNK_SockAddr* GetSockAddr() { return &m_addr; }

    // "IPv4", "IPv6", or "ANY" for every other value.
    static const char* ConvertAddressFamilyToString(IP_FAMILY family);
    // The first IPv4 or IPv6 address of a name or numeric text, port 0, for family f (0: the
    // preferred family). Win32 87 "Null parameter passed" for a null name, the errno-family error
    // of the resolver's code, Win32 -2 "DNS name collision occured" for 127.0.53.53.
    static CJyError GetByName(const char* name, CJyIPAddr& out, IP_FAMILY f);
    // Every IPv4 and IPv6 address, port 0, appended to out behind what it held. The errors of
    // GetByName; a collision stops the walk and keeps what was appended before it.
    static CJyError GetAllByName(const char* name, std::vector<CJyIPAddr>& out, IP_FAMILY f);
    // The local host name.
    static CJyError GetLocalHost(CJyString& name);
    // The local host name resolved with GetByName for family f.
    static CJyError GetLocalHost(CJyIPAddr& out, IP_FAMILY f);
    // The text of the mask of prefix. Always success: a prefix outside 1..32 gives the text of an
    // empty address of the preferred family (empty text when no family is preferred).
    static CJyError ConvertCIDRPrefixToSubnetMaskString(int prefix, CJyString& text);
    // Whether the IPv4 address lies in the block "network/prefix". Win32 87 "Invalid CIDR block:
    // [%s]." for a block without "/" or whose prefix is not a number from 0 to 32; the errors of
    // SetAddressString for either address. within is written only on success; /0 holds every
    // address.
    static CJyError CheckIfIpv4AddressIsWithinCidrBlock(const std::string& address, const std::string& block,
                                                        bool& within);

    // Whether a TCP socket can be bound to addr: a temporary socket is bound and closed again. An
    // unsupported address family (errno 97) is an answer, false; any other bind failure is
    // returned with bindable false.
    static CJyError IsAddrBindable(const CJyIPAddr& addr, bool& bindable);
    // Whether the loopback address 127.0.0.1 (::1) can be bound, on an ephemeral port.
    static CJyError IsIPv4StackPresent(bool& present);
    static CJyError IsIPv6StackPresent(bool& present);

    // Appends (address, subnet) of every local interface address: the IPv4 interfaces when family
    // is 0 or 2 (subnet: the address under the interface's netmask, 255.255.255.0 when the mask
    // cannot be read), then the IPv6 addresses of /proc/net/if_inet6 when family is 0 or 10
    // (second: an IPv4 record of 0, 0 and the address's bytes 6 and 7). A missing
    // /proc/net/if_inet6 lists no IPv6 address. Other families list nothing. Errors: Win32 774
    // "Failed to create IP control socket: %s", Win32 8 "Out of memory", Win32 774 "Failed to
    // query the list of IPv4 interfaces: %s", Win32 774 "Invalid contents of
    // /proc/net/if_inet6: %s"; pairs appended before a failure stay in list.
    static CJyError GetIFList(std::vector<std::pair<CJyIPAddr, CJyIPAddr> >& list, IP_FAMILY family);
    // The addresses alone, appended in the same order; on failure list is unchanged.
    static CJyError GetIFList(std::vector<CJyIPAddr>& list, IP_FAMILY family);
    // Appends the hardware address ("00:1A:2B:3C:4D:5E") of every IPv4 interface entry that is
    // not a loopback interface, once per entry; family is not used. The errors of the IPv4 query
    // of GetIFList.
    static CJyError GetMACList(std::vector<std::string>& macs, IP_FAMILY family);
    // The numeric texts (sorted) and, when asked, the lower-case host names (sorted, each once) of
    // every interface address of family except the loopback addresses; ret.interfaces receives
    // what GetIFList gave. Win32 87 "Nothing requested in arguments." when args asks for nothing;
    // asking for host names alone sets args.wantIPAddresses. A failed interface query is not
    // reported.
    static CJyError GetAllInterfaces(GetAllInterfacesArgs_t& args, GetAllInterfacesRet_t& ret, const IP_FAMILY& family);

private:
    struct SentinelStorage {};
    // Zero record without touching the process-wide state, so that the sentinel's own storage is
    // ready before any code runs at load.
    constexpr explicit CJyIPAddr(SentinelStorage) : m_addr{} {}

    // Resolves 127.0.53.53 into m_DummyIp unless that has succeeded already.
    static void ResolveSentinel();

    JYLNK_SockAddr m_addr;

    // The name-collision address once resolved, and whether it has been.
    static CJyIPAddr m_DummyIp;
    static std::atomic<bool> m_DummyIpInit;
};

// What GetAllInterfaces is asked for.
struct GetAllInterfacesArgs_t {
    bool wantIPAddresses;
    bool wantHostNames;
};

// What GetAllInterfaces found.
struct GetAllInterfacesRet_t {
    // Numeric texts of the interface addresses, sorted as text.
    std::vector<std::string> ipAddresses;
    // The addresses as the list form of GetIFList gave them.
    std::vector<CJyIPAddr> interfaces;
    // Lower-case host names of the addresses, sorted, each once.
    std::vector<std::string> hostNames;
};

// Lower-cases text in place, byte by byte; returns text.
char* strlwr(char* text);

// Test seam: reads the IPv6 interface table from path instead of /proc/net/if_inet6 (null: back to
// that). The path is copied; the caller's text need not outlive the call.
void CJyIPAddr_SetInet6TableForTesting(const char* path);

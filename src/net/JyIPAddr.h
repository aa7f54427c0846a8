#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "net/JYLNK.h"

// An IPv4 or IPv6 endpoint: one JYLNK_SockAddr and nothing else, so that the record can be
// handed to the plain socket functions unchanged. Copying copies the 28 bytes. Every operation
// that can fail returns a CJyError; none throws. Texts are UTF-8 std::string.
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
    CJyError GetAddressString(std::string& text) const;
    // Numeric text only. On failure the errno-family error of the resolver's code (the record is
    // then unchanged), or of -2 for the name-collision address (the record then holds it).
    CJyError SetAddressString(const char* text);
    // The host name of the address (a name is required); an errno-family error when the lookup
    // fails, and name stays empty.
    CJyError GetHostName(std::string& name) const;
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
    static CJyError GetLocalHost(std::string& name);
    // The local host name resolved with GetByName for family f.
    static CJyError GetLocalHost(CJyIPAddr& out, IP_FAMILY f);
    // The text of the mask of prefix. Always success: a prefix outside 1..32 gives the text of an
    // empty address of the preferred family (empty text when no family is preferred).
    static CJyError ConvertCIDRPrefixToSubnetMaskString(int prefix, std::string& text);
    // Whether the IPv4 address lies in the block "network/prefix". Win32 87 "Invalid CIDR block:
    // [%s]." for a block without "/" or whose prefix is not a number from 0 to 32; the errors of
    // SetAddressString for either address. within is written only on success; /0 holds every
    // address.
    static CJyError CheckIfIpv4AddressIsWithinCidrBlock(const std::string& address, const std::string& block,
                                                        bool& within);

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

#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"
#include "net/JyIPAddr.h"

namespace {

const size_t kFirstQuerySize = 1024;
const char kInet6Table[] = "/proc/net/if_inet6";
const int kInet6LineSize = 128;
const int kNumericTextSize = 128;
const int kHostNameSize = 256;

typedef std::vector<std::pair<CJyIPAddr, CJyIPAddr> > PairList;

// The IPv4 interface entries of the system (SIOCGIFCONF; entries of other families are left out)
// and the control socket that asked for them; both are released when the object goes.
class IPv4InterfaceQuery {
public:
    IPv4InterfaceQuery() : m_socket(-1), m_buffer(nullptr) {}
    ~IPv4InterfaceQuery()
    {
        free(m_buffer);
        if (m_socket >= 0)
            close(m_socket);
    }

    // Asks for the whole list, doubling the buffer while the answer may have been cut short.
    CJyError Run()
    {
        m_socket = socket(AF_INET, SOCK_DGRAM, 0);
        if (m_socket < 0)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to create IP control socket: %s", strerror(errno));
        for (size_t size = kFirstQuerySize;; size *= 2) {
            free(m_buffer);
            m_buffer = static_cast<ifreq*>(malloc(size));
            if (m_buffer == nullptr)
                return FXErrorUtil::ErrorWin32(FXLOC, 8, "Out of memory");
            ifconf request;
            request.ifc_len = static_cast<int>(size);
            request.ifc_req = m_buffer;
            if (ioctl(m_socket, SIOCGIFCONF, &request) < 0)
                return FXErrorUtil::ErrorWin32(FXLOC, 774, "Failed to query the list of IPv4 interfaces: %s",
                                               strerror(errno));
            // The system fills whole entries only: when they fill every entry the buffer has room
            // for, more may have been left out.
            size_t entries = static_cast<size_t>(request.ifc_len) / sizeof(ifreq);
            if (entries < size / sizeof(ifreq)) {
                for (size_t i = 0; i < entries; ++i) {
                    if (m_buffer[i].ifr_addr.sa_family == AF_INET)
                        m_entries.push_back(&m_buffer[i]);
                }
                return CJyError();
            }
        }
    }

    // The IPv4 entries in the system's order, valid while the object lives.
    const std::vector<const ifreq*>& Entries() const { return m_entries; }

    // A request of the interface of entry by its name (at most 15 characters); false when the
    // system refuses it.
    bool Ask(const ifreq& entry, unsigned long what, ifreq& answer) const
    {
        memset(&answer, 0, sizeof(answer));
        memcpy(answer.ifr_name, entry.ifr_name, IFNAMSIZ - 1);  // answer is zeroed: the name ends
        return ioctl(m_socket, what, &answer) >= 0;
    }

private:
    int m_socket;
    ifreq* m_buffer;
    std::vector<const ifreq*> m_entries;
};

CJyError AppendIPv4Pairs(PairList& list)
{
    IPv4InterfaceQuery query;
    CJyError err = query.Run();
    if (err.IsError())
        return err.Push(FXLOC);
    for (const ifreq* entry : query.Entries()) {
        JYLNK_SockAddr record;
        memset(&record, 0, sizeof(record));
        memcpy(&record.sin, &entry->ifr_addr, sizeof(sockaddr_in));
        CJyIPAddr address(record);

        in_addr_t mask = htonl(0xFFFFFF00u);
        ifreq answer;
        if (query.Ask(*entry, SIOCGIFNETMASK, answer))
            mask = reinterpret_cast<const sockaddr_in*>(&answer.ifr_netmask)->sin_addr.s_addr;
        record.sin.sin_addr.s_addr &= mask;
        list.push_back(std::make_pair(address, CJyIPAddr(record)));
    }
    return CJyError();
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The 16 address bytes from the first 32 hexadecimal digits of a line; false when one of them is
// not a hexadecimal digit (a short line included).
bool ParseInet6Address(const char* line, unsigned char* bytes)
{
    for (int i = 0; i < 16; ++i) {
        int high = HexDigit(line[2 * i]);
        if (high < 0)
            return false;
        int low = HexDigit(line[2 * i + 1]);
        if (low < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// The table read for the IPv6 addresses; a test may put a file of its own in its place. The path
// is copied in, so the caller's text may go as soon as it has been set.
struct Inet6TableSetting {
    std::mutex lock;
    std::string path = kInet6Table;
};

Inet6TableSetting& Inet6Table()
{
    static Inet6TableSetting s_setting;
    return s_setting;
}

std::string Inet6TablePath()
{
    Inet6TableSetting& setting = Inet6Table();
    std::lock_guard<std::mutex> guard(setting.lock);
    return setting.path;
}

CJyError AppendIPv6Pairs(PairList& list)
{
    FILE* table = fopen(Inet6TablePath().c_str(), "r");
    if (table == nullptr)
        return CJyError();  // no IPv6 on this machine
    char line[kInet6LineSize];
    CJyError err;
    while (fgets(line, sizeof(line), table) != nullptr) {
        JYLNK_SockAddr record;
        memset(&record, 0, sizeof(record));
        record.sin6.sin6_family = AF_INET6;
        if (!ParseInet6Address(line, record.sin6.sin6_addr.s6_addr)) {
            err = FXErrorUtil::ErrorWin32(FXLOC, 774, "Invalid contents of /proc/net/if_inet6: %s", line);
            break;
        }
        // The companion holds the fourth 16-bit group of the address in an IPv4 record.
        JYLNK_SockAddr companion;
        memset(&companion, 0, sizeof(companion));
        companion.sin.sin_family = AF_INET;
        unsigned char* word = reinterpret_cast<unsigned char*>(&companion.sin.sin_addr);
        word[2] = record.sin6.sin6_addr.s6_addr[6];
        word[3] = record.sin6.sin6_addr.s6_addr[7];
        list.push_back(std::make_pair(CJyIPAddr(record), CJyIPAddr(companion)));
    }
    fclose(table);
    return err;
}

// The MAC text of the first six bytes: "%.2X:" per byte, the last ":" removed.
std::string MacText(const unsigned char* bytes)
{
    std::string text;
    for (int i = 0; i < 6; ++i)
        text += FXString::Format("%.2X:", bytes[i]);
    text.erase(text.size() - 1);
    return text;
}

}  // namespace

void CJyIPAddr_SetInet6TableForTesting(const char* path)
{
    Inet6TableSetting& setting = Inet6Table();
    std::lock_guard<std::mutex> guard(setting.lock);
    setting.path = path != nullptr ? path : kInet6Table;
}

char* strlwr(char* text)
{
    for (char* p = text; *p != '\0'; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

CJyError CJyIPAddr::GetIFList(std::vector<std::pair<CJyIPAddr, CJyIPAddr> >& list, IP_FAMILY family)
{
    if (family == IP_FAMILY_ANY || family == IP_FAMILY_IPV4) {
        CJyError err = AppendIPv4Pairs(list);
        if (err.IsError())
            return err.Push(FXLOC);
    }
    if (family == IP_FAMILY_ANY || family == IP_FAMILY_IPV6) {
        CJyError err = AppendIPv6Pairs(list);
        if (err.IsError())
            return err.Push(FXLOC);
    }
    return CJyError();
}

CJyError CJyIPAddr::GetIFList(std::vector<CJyIPAddr>& list, IP_FAMILY family)
{
    PairList pairs;
    CJyError err = GetIFList(pairs, family);
    if (err.IsError())
        return err.Push(FXLOC);
    for (const auto& pair : pairs)
        list.push_back(pair.first);
    return CJyError();
}

CJyError CJyIPAddr::GetMACList(std::vector<std::string>& macs, IP_FAMILY)
{
    IPv4InterfaceQuery query;
    CJyError err = query.Run();
    if (err.IsError())
        return err.Push(FXLOC);
    for (const ifreq* entry : query.Entries()) {
        ifreq answer;
        if (!query.Ask(*entry, SIOCGIFFLAGS, answer) || (answer.ifr_flags & IFF_LOOPBACK) != 0)
            continue;
        if (!query.Ask(*entry, SIOCGIFHWADDR, answer))
            continue;
        macs.push_back(MacText(reinterpret_cast<const unsigned char*>(answer.ifr_hwaddr.sa_data)));
    }
    return CJyError();
}

CJyError CJyIPAddr::GetAllInterfaces(GetAllInterfacesArgs_t& args, GetAllInterfacesRet_t& ret,
                                     const IP_FAMILY& family)
{
    if (!args.wantIPAddresses && !args.wantHostNames)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Nothing requested in arguments.");
    if (args.wantHostNames)
        args.wantIPAddresses = true;

    JYLNK_SockAddr loopback4;
    JYLNK_SockAddr loopback6;
    memset(&loopback4, 0, sizeof(loopback4));
    memset(&loopback6, 0, sizeof(loopback6));
    JYLNK_str2ip("127.0.0.1", &loopback4);
    JYLNK_str2ip("::1", &loopback6);
    const CJyIPAddr ownHost4(loopback4);
    const CJyIPAddr ownHost6(loopback6);

    // A machine whose interfaces cannot be listed simply has none to report.
    GetIFList(ret.interfaces, family);

    for (const CJyIPAddr& address : ret.interfaces) {
        if (address == ownHost4 || address == ownHost6)
            continue;
        char text[kNumericTextSize];
        if (JYLNK_ip2str(address.GetSockAddr(), text, sizeof(text)) == 0)
            ret.ipAddresses.push_back(text);
        if (!args.wantHostNames)
            continue;
        char name[kHostNameSize];
        if (JYLNK_ip2name(address.GetSockAddr(), name, sizeof(name)) == 0 && name[0] != '\0')
            ret.hostNames.push_back(strlwr(name));
    }

    std::sort(ret.ipAddresses.begin(), ret.ipAddresses.end());
    std::sort(ret.hostNames.begin(), ret.hostNames.end());
    ret.hostNames.erase(std::unique(ret.hostNames.begin(), ret.hostNames.end()), ret.hostNames.end());
    return CJyError();
}

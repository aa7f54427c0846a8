#include "net/JyIPAddr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

namespace {

const char kCollisionAddress[] = "127.0.53.53";
// Buffer sizes of the numeric text and of host names.
const int kAddressTextSize = 46;
const int kHostNameSize = 1025;

// Orders the retries of the sentinel's resolution after a failed one at load. A std::mutex because
// it is constant-initialised: addresses built by load-time code of other files may take it before
// this file's initialisers have run.
std::mutex s_sentinelLock;

bool IsIPFamily(int family)
{
    return family == AF_INET || family == AF_INET6;
}

// The 32-bit IPv4 word of a record (bytes 4-7), as stored.
uint32_t Ipv4Word(const JYLNK_SockAddr* record)
{
    return record->sin.sin_addr.s_addr;
}

// The prefix of a CIDR block: a decimal number from 0 to 32, blanks around it allowed.
bool ParsePrefix(const std::string& text, int& prefix)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = strtol(begin, &end, 10);
    if (end == begin || errno != 0 || value < 0 || value > 32)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0')
        return false;
    prefix = static_cast<int>(value);
    return true;
}

// text := the text that convert (a plain conversion function) gives for record in a buffer of size
// bytes. A non-zero result gives the errno-family error of that number at where, and empty text.
CJyError RecordText(int (*convert)(const JYLNK_SockAddr*, char*, int), const JYLNK_SockAddr* record, int size,
                    CJyString& text, const FXCodeLocation& where)
{
    text.Clear();
    char buffer[kHostNameSize];
    int rc = convert(record, buffer, size);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(where, rc);
    text = buffer;
    return CJyError();
}

// Asks the resolver for name as the forward resolutions do: canonical name, family f or the
// preferred one, TCP stream. Errors carry where.
CJyError ResolveName(const char* name, int f, addrinfo** results, const FXCodeLocation& where)
{
    if (name == nullptr)
        return FXErrorUtil::ErrorWin32(where, 87, "Null parameter passed");
    int rc = JYLNK_ResolveStream(name, AI_CANONNAME, f != 0 ? f : JYLNK_GetFamilyPreference(), results);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(where, rc);
    return CJyError();
}

}  // namespace

// Constant-initialised, so that it is usable before any load-time code runs; the object below
// resolves the sentinel into it when the library is loaded.
CJyIPAddr CJyIPAddr::m_DummyIp{CJyIPAddr::SentinelStorage()};
std::atomic<bool> CJyIPAddr::m_DummyIpInit{false};

namespace {
const CJyIPAddr s_resolvesSentinelAtLoad;
}  // namespace

void CJyIPAddr::ResolveSentinel()
{
    std::lock_guard<std::mutex> guard(s_sentinelLock);
    if (m_DummyIpInit.load())
        return;
    // While the flag is false GetByName does not refuse the sentinel, and it constructs no
    // default address, so this cannot recurse.
    if (!GetByName(kCollisionAddress, m_DummyIp, IP_FAMILY_IPV4).IsError())
        m_DummyIpInit.store(true);
}

CJyIPAddr::CJyIPAddr()
{
    Clear();
    if (!m_DummyIpInit.load())
        ResolveSentinel();
}

CJyIPAddr::CJyIPAddr(const CJyIPAddr& other)
{
    memcpy(&m_addr, &other.m_addr, sizeof(m_addr));
}

CJyIPAddr::CJyIPAddr(const JYLNK_SockAddr& record)
{
    memcpy(&m_addr, &record, sizeof(m_addr));
}

CJyIPAddr::CJyIPAddr(const sockaddr_in6& record)
{
    memcpy(&m_addr, &record, sizeof(m_addr));
}

CJyIPAddr::CJyIPAddr(const sockaddr_in& record)
{
    Clear();
    memcpy(&m_addr, &record, sizeof(sockaddr_in));
}

CJyIPAddr::~CJyIPAddr()
{
    Clear();
}

CJyIPAddr& CJyIPAddr::operator=(const CJyIPAddr& other)
{
    memmove(&m_addr, &other.m_addr, sizeof(m_addr));
    return *this;
}

CJyIPAddr& CJyIPAddr::operator=(const JYLNK_SockAddr& record)
{
    memmove(&m_addr, &record, sizeof(m_addr));
    return *this;
}

CJyIPAddr& CJyIPAddr::operator=(const sockaddr_in6& record)
{
    memmove(&m_addr, &record, sizeof(m_addr));
    return *this;
}

CJyIPAddr& CJyIPAddr::operator=(const sockaddr_in& record)
{
    memmove(&m_addr, &record, sizeof(sockaddr_in));
    return *this;
}

void CJyIPAddr::Clear()
{
    memset(&m_addr, 0, sizeof(m_addr));
    m_addr.sa.sa_family = static_cast<sa_family_t>(JYLNK_GetFamilyPreference());
}

void CJyIPAddr::SetAddressFamily(IP_FAMILY f)
{
    Clear();
    m_addr.sa.sa_family = static_cast<sa_family_t>(f);
}

bool CJyIPAddr::operator==(const CJyIPAddr& other) const
{
    if (m_addr.sa.sa_family != other.m_addr.sa.sa_family)
        return false;
    if (m_addr.sa.sa_family == AF_INET)
        return memcmp(&m_addr.sin.sin_addr, &other.m_addr.sin.sin_addr, 4) == 0;
    return memcmp(&m_addr.sin6.sin6_addr, &other.m_addr.sin6.sin6_addr, 16) == 0;
}

CJyError CJyIPAddr::SetPortNumber(int port)
{
    if (!IsIPFamily(m_addr.sa.sa_family))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Address family not set");
    JYLNK_setport(&m_addr, port);
    return CJyError();
}

int CJyIPAddr::GetPortNumber() const
{
    if (!IsIPFamily(m_addr.sa.sa_family))
        return 0;
    return JYLNK_getport(&m_addr);
}

CJyError CJyIPAddr::GetAddressString(CJyString& text) const
{
    return RecordText(JYLNK_ip2str, &m_addr, kAddressTextSize, text, FXLOC);
}

CJyError CJyIPAddr::SetAddressString(const char* text)
{
    int rc = JYLNK_str2ip(text, &m_addr);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, rc);
    return CJyError();
}

CJyError CJyIPAddr::GetHostName(CJyString& name) const
{
    return RecordText(JYLNK_ip2name, &m_addr, kHostNameSize, name, FXLOC);
}

CJyError CJyIPAddr::SetSubnetMaskFromCIDRPrefix(int prefix)
{
    if (prefix < 1 || prefix > 32)
        return CJyError();
    m_addr.sa.sa_family = AF_INET;
    m_addr.sin.sin_addr.s_addr = htonl(0xFFFFFFFFu << (32 - prefix));
    return CJyError();
}

const char* CJyIPAddr::ConvertAddressFamilyToString(IP_FAMILY family)
{
    switch (family) {
    case IP_FAMILY_IPV4:
        return "IPv4";
    case IP_FAMILY_IPV6:
        return "IPv6";
    default:
        return "ANY";
    }
}

CJyError CJyIPAddr::GetByName(const char* name, CJyIPAddr& out, IP_FAMILY f)
{
    addrinfo* results = nullptr;
    CJyError resolved = ResolveName(name, f, &results, FXLOC);
    if (resolved.IsError())
        return resolved;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (JYLNK_TakeResolverResult(r, &out.m_addr))
            break;
    }
    freeaddrinfo(results);
    if (m_DummyIpInit.load() && out == m_DummyIp)
        return FXErrorUtil::ErrorWin32(FXLOC, static_cast<unsigned>(-2), "DNS name collision occured");
    return CJyError();
}

CJyError CJyIPAddr::GetAllByName(const char* name, std::vector<CJyIPAddr>& out, IP_FAMILY f)
{
    addrinfo* results = nullptr;
    CJyError resolved = ResolveName(name, f, &results, FXLOC);
    if (resolved.IsError())
        return resolved;
    CJyError err;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        JYLNK_SockAddr record;
        memset(&record, 0, sizeof(record));
        if (!JYLNK_TakeResolverResult(r, &record))
            continue;
        CJyIPAddr address(record);
        if (m_DummyIpInit.load() && address == m_DummyIp) {
            err = FXErrorUtil::ErrorWin32(FXLOC, static_cast<unsigned>(-2), "DNS name collision occured");
            break;
        }
        out.push_back(address);
    }
    freeaddrinfo(results);
    return err;
}

CJyError CJyIPAddr::GetLocalHost(CJyString& name)
{
    name.Clear();
    char buffer[kHostNameSize];
    int rc = JYLNK_gethostname(buffer, sizeof(buffer));
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, rc);
    // gethostname need not terminate a name that fills the buffer.
    buffer[sizeof(buffer) - 1] = '\0';
    name = buffer;
    return CJyError();
}

CJyError CJyIPAddr::GetLocalHost(CJyIPAddr& out, IP_FAMILY f)
{
    CJyString name;
    CJyError err = GetLocalHost(name);
    if (err.IsError())
        return err.Push(FXLOC);
    err = GetByName(name.c_str(), out, f);
    if (err.IsError())
        return err.Push(FXLOC);
    return CJyError();
}

CJyError CJyIPAddr::ConvertCIDRPrefixToSubnetMaskString(int prefix, CJyString& text)
{
    CJyIPAddr mask;
    mask.SetSubnetMaskFromCIDRPrefix(prefix);
    // A prefix without a mask leaves the text of the empty address, or no text; neither is an
    // error for this conversion.
    mask.GetAddressString(text);
    return CJyError();
}

CJyError CJyIPAddr::CheckIfIpv4AddressIsWithinCidrBlock(const std::string& address, const std::string& block,
                                                        bool& within)
{
    // "network/prefix"; anything after a second "/" is ignored.
    std::vector<std::string> parts;
    FXString::Split(block, "/", parts, 0);
    if (parts.size() < 2)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid CIDR block: [%s].", block.c_str());
    const std::string& network = parts[0];
    const std::string& prefixText = parts[1];

    // A prefix that is not a number from 0 to 32 would give an empty mask, and every address would
    // lie within the block: refuse it instead.
    int prefix = 0;
    if (!ParsePrefix(prefixText, prefix))
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid CIDR block: [%s].", block.c_str());
    CJyIPAddr mask;
    mask.SetSubnetMaskFromCIDRPrefix(prefix);
    uint32_t maskWord = Ipv4Word(&mask.m_addr);

    CJyIPAddr networkAddress;
    CJyError err = networkAddress.SetAddressString(network.c_str());
    if (err.IsError())
        return err.Push(FXLOC);
    CJyIPAddr tested;
    err = tested.SetAddressString(address.c_str());
    if (err.IsError())
        return err.Push(FXLOC);

    within = ((Ipv4Word(&tested.m_addr) ^ Ipv4Word(&networkAddress.m_addr)) & maskWord) == 0;
    return CJyError();
}

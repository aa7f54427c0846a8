#include "process/KwHostByName.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/KwUtil.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPlatformInfo.h"
#include "events/EvEvent.h"
#include "foundation/FXErrorUtil.h"
#include "log/EvDebug.h"

namespace {

const char* const kHostentResolveFunction = "KW_gethostbyname()";
const char* const kHostentValidateFunction = "hostent* KW_ValidateHostEntry(hostent*, const char*)";
const char* const kVectorResolveFunction =
    "CJyError KW_gethostbyname(const char*, std::vector<CJyIPAddr>&, CJyIPAddr::IP_FAMILY)";
const char* const kVectorValidateFunction = "CJyError KW_ValidateHostEntry(std::vector<CJyIPAddr>&, const char*)";

const char* const kResolveFailed =
    "Failed to resolve host name <%s>. Please make sure that the DNS settings are appropriate.";
const char* const kOrderChanged =
    "***** Changed the address order to use %s instead of %s. Please correct the binding order for a permanent fix";

// The critical event of a host name that does not resolve, with the name as its one argument.
const int kResolveFailedEvent = 0x1000000C;
// Argument type of a NUL-terminated string.
const int kStringArgument = 11;

// A failure to resolve is reported again only after this many seconds.
const time_t kReportInterval = 600;

// The hostent check works on copies of the resolver's answer, which its next call overwrites.
const size_t kNameBufferSize = 1024;
const size_t kAddressBufferSize = 4096;

// Per form: -1 not yet read, 0 validate, 1 skip. Read without a lock: two threads that both find
// it unread both read the setting and store the same value.
std::atomic<int> s_skipHostentValidation{-1};
std::atomic<int> s_skipVectorValidation{-1};
// Per form: time() of the last logged failure.
std::atomic<time_t> s_lastHostentReport{0};
std::atomic<time_t> s_lastVectorReport{0};

// Kept for the life of the process: names may still be resolved from static destructors.
EvDebug& ResolveLog()
{
    static EvDebug* s_log = new EvDebug;
    return *s_log;
}

// Whether the check of one form is switched off; the setting is read (and logged) once.
bool SkipValidation(std::atomic<int>& flag, const char* function)
{
    int skip = flag.load();
    if (skip == -1) {
        KWPlatformInfo info;
        unsigned long value = 0;
        skip = info.getNumber("Session", "SkipHostResolutionValidation", &value) && value != 0 ? 1 : 0;
        ResolveLog().DebugLvl(function, 2, skip == 1 ? "Host entry validation WILL be skipped"
                                                     : "Host entry validation will NOT be skipped");
        flag.store(skip);
    }
    return skip == 1;
}

// True for the one caller that finds the last report of its form older than the interval, which
// then counts as the new report.
bool DueForReport(std::atomic<time_t>& last)
{
    const time_t now = time(nullptr);
    time_t previous = last.load();
    while (now - previous > kReportInterval) {
        if (last.compare_exchange_weak(previous, now))
            return true;
    }
    return false;
}

void RaiseResolveFailed(const char* name)
{
    EvEvent event;
    event.addArgument(name, kStringArgument);
    event.CriticalEvent(kResolveFailedEvent, 0, 0);
}

size_t AddressCount(const hostent* entry)
{
    size_t count = 0;
    while (entry->h_addr_list[count] != nullptr)
        ++count;
    return count;
}

std::string AddressText(int family, const char* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, address, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

std::string Upper(const char* text)
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return result;
}

std::string AddressOrError(const CJyIPAddr& address)
{
    CJyString text;
    CJyError err = address.GetAddressString(text);
    return err.IsError() ? err.AsString() : std::string(text.c_str());
}

// Swaps the matching address of the fresh answer into its first place (logged). The match is
// found in the fresh answer by its bytes, not by its position in the entry that was checked: that
// entry may list the addresses in another order, or fewer of them, and swapping by position would
// put an address first whose name does not match. Nothing changes when the fresh answer no longer
// holds the address or already starts with it.
void PutFirst(hostent* fresh, const char* matched)
{
    const size_t length = static_cast<size_t>(fresh->h_length);
    const size_t count = AddressCount(fresh);
    size_t match = 0;
    while (match < count && memcmp(fresh->h_addr_list[match], matched, length) != 0)
        ++match;
    if (match == 0 || match == count)
        return;
    char* const first = fresh->h_addr_list[0];
    char* const matching = fresh->h_addr_list[match];
    if (memcmp(first, matching, length) == 0)
        return;
    ResolveLog().DebugLvl(kHostentValidateFunction, 0, kOrderChanged,
                          AddressText(fresh->h_addrtype, matching).c_str(),
                          AddressText(fresh->h_addrtype, first).c_str());
    fresh->h_addr_list[0] = matching;
    fresh->h_addr_list[match] = first;
}

CJyError LoadBlacklist(CJyIPAddrBlacklist& blacklist, const char* fileName, const char* function,
                       const char* loadingText, const char* failedText, const char* loadedText)
{
    KWPI_PlatformBase platform;
    const char* home = platform.getBaseHomeDirectory();
    if (home == nullptr) {
        CJyError err = FXErrorUtil::ErrorWin32(FXLOC, 2, "The base home directory is not configured");
        ResolveLog().DebugLvl(function, 2, failedText, err.AsString().c_str());
        return err;
    }
    const std::string path = std::string(home) + "/" + fileName;
    ResolveLog().DebugLvl(function, 2, loadingText, path.c_str());
    CJyError err = blacklist.LoadBlacklistFromFile(path.c_str());
    if (err.IsError()) {
        ResolveLog().DebugLvl(function, 2, failedText, err.AsString().c_str());
        return err.Push(FXLOC);
    }
    ResolveLog().DebugLvl(function, 2, "%s", loadedText);
    return CJyError();
}

}  // namespace

hostent* KW_gethostbyname(const char* name)
{
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    hostent* result = gethostbyname(name);
    if (result == nullptr && DueForReport(s_lastHostentReport)) {
        ResolveLog().DebugLvl(kHostentResolveFunction, 0, kResolveFailed, name);
        RaiseResolveFailed(name);
    }
    return KW_ValidateHostEntry(result, name);
}

hostent* KW_ValidateHostEntry(hostent* entry, const char* name)
{
    if (entry == nullptr)
        return nullptr;
    if (entry->h_addr_list[0] == nullptr || entry->h_addr_list[1] == nullptr)
        return entry;
    if (SkipValidation(s_skipHostentValidation, kHostentValidateFunction))
        return entry;

    char wanted[kNameBufferSize] = {};
    const char* source = name != nullptr ? name : entry->h_name;
    if (source != nullptr)
        strncpy(wanted, source, sizeof(wanted) - 1);
    const int family = entry->h_addrtype;
    const size_t length = static_cast<size_t>(entry->h_length);
    if (length == 0 || length > kAddressBufferSize)
        return entry;
    char addresses[kAddressBufferSize] = {};
    const size_t count = std::min(AddressCount(entry), kAddressBufferSize / length);
    for (size_t i = 0; i < count; ++i)
        memcpy(addresses + i * length, entry->h_addr_list[i], length);

    // The entry given may be the resolver's own, which the reverse lookups overwrite: the answer
    // returned is always a fresh one.
    const char* matched = nullptr;
    for (size_t i = 0; i < count && matched == nullptr; ++i) {
        const hostent* reverse = gethostbyaddr(addresses + i * length, static_cast<socklen_t>(length), family);
        if (reverse != nullptr && reverse->h_name != nullptr && strcasecmp(reverse->h_name, wanted) == 0)
            matched = addresses + i * length;
    }
    hostent* fresh = gethostbyname(wanted);
    if (fresh == nullptr) {
        ResolveLog().DebugLvl(kHostentValidateFunction, 0, kResolveFailed, wanted);
        RaiseResolveFailed(wanted);
        return nullptr;
    }
    if (matched != nullptr && fresh->h_addrtype == family && static_cast<size_t>(fresh->h_length) == length)
        PutFirst(fresh, matched);
    return fresh;
}

CJyError KW_gethostbyname(const char* name, std::vector<CJyIPAddr>& addresses, CJyIPAddr::IP_FAMILY family)
{
    if (name == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid input parameter");
    addresses.clear();
    CJyError err = CJyIPAddr::GetAllByName(name, addresses, family);
    if (err.IsError()) {
        if (DueForReport(s_lastVectorReport)) {
            ResolveLog().DebugLvl(kVectorResolveFunction, 0,
                                  "Failed to resolve host name <%s>, ensure that the DNS settings are appropriate, "
                                  "error=%s",
                                  name, err.AsString().c_str());
            RaiseResolveFailed(name);
        }
        return err.Push(FXLOC);
    }
    return KW_ValidateHostEntry(addresses, name);
}

CJyError KW_ValidateHostEntry(std::vector<CJyIPAddr>& addresses, const char* name)
{
    if (SkipValidation(s_skipVectorValidation, kVectorValidateFunction) || addresses.size() < 2 || name == nullptr)
        return CJyError();
    const std::string wanted = Upper(name);
    size_t match = addresses.size();
    for (size_t i = 0; i < addresses.size(); ++i) {
        const CJyIPAddr& address = addresses[i];
        // A global IPv6 address is taken as the resolver ordered it: its binding order is not
        // the machine's to correct.
        if (address.GetAddressFamily() == CJyIPAddr::IP_FAMILY_IPV6 &&
            !IPv6_Is_LinkLocal(address.GetSockAddr()->sin6.sin6_addr))
            return CJyError();
        CJyString host;
        if (!address.GetHostName(host).IsError() && Upper(host.c_str()) == wanted) {
            match = i;
            break;
        }
    }
    if (match == addresses.size() || match == 0 || addresses[match] == addresses[0])
        return CJyError();
    ResolveLog().DebugLvl(kVectorValidateFunction, 0, kOrderChanged, AddressOrError(addresses[match]).c_str(),
                          AddressOrError(addresses[0]).c_str());
    std::rotate(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(match),
                addresses.begin() + static_cast<std::ptrdiff_t>(match) + 1);
    return CJyError();
}

CJyError KW_LoadInterfaceBlacklist(CJyIPAddrBlacklist& blacklist)
{
    return LoadBlacklist(blacklist, "InterfaceBlacklist.txt", "CJyError KW_LoadInterfaceBlacklist(CJyIPAddrBlacklist&)",
                         "Loading Interface Blacklist from %s", "Interface Blacklist was not loaded, %s",
                         "Successfully Loaded Interface Blacklist");
}

CJyError KW_LoadLocalInterfaceBlacklist(CJyIPAddrBlacklist& blacklist)
{
    return LoadBlacklist(blacklist, "LocalInterfaceBlacklist.txt",
                         "CJyError KW_LoadLocalInterfaceBlacklist(CJyIPAddrBlacklist&)",
                         "Loading Local Interface Blacklist from %s", "Local Interface Blacklist was not loaded, %s",
                         "Successfully Loaded Local Interface Blacklist");
}

void KW_ResetHostResolutionForTesting()
{
    s_skipHostentValidation = -1;
    s_skipVectorValidation = -1;
    s_lastHostentReport = 0;
    s_lastVectorReport = 0;
}

void KW_AgeHostResolutionReportsForTesting(int seconds)
{
    s_lastHostentReport -= seconds;
    s_lastVectorReport -= seconds;
}

/*
 * Stateless helpers: fixed-set tests on application-type numbers, byte-order conversions, string
 * and path edits, a 64-by-64-bit product built from 32-bit halves, an IPv6 prefix test, and an
 * assertion that only logs. The user and group queries end in the error built from kNotSupported
 * and leave their outputs as they were. The proxy fetch succeeds with nothing to do.
 * FetchProxyConfigurationForCurrentUser_C is its C entry point: it sets the focus, runs the fetch
 * inside KwGuardEntry, and turns the outcome into 1, or 0 plus text.
 */
#include "base/KwUtil.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "base/KWPI_Focus.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebug.h"

namespace {

// The code handed to FXErrorUtil::ErrorWin32 by every unsupported query below.
const unsigned kNotSupported = 50;

// Linear scan of the list; a value outside it, or an empty list, gives false.
bool OneOf(unsigned long value, std::initializer_list<unsigned long> set)
{
    for (unsigned long member : set) {
        if (member == value)
            return true;
    }
    return false;
}

// Copies the lower-addressed byte of the 16-bit value 1; it holds 1 only when the low byte is
// stored first.
bool HostIsLittleEndian()
{
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

}  // namespace

bool isFileSystemAppType(unsigned long appType)
{
    return OneOf(appType, {1, 11, 12, 17, 18, 19, 20, 21, 29, 33, 34, 36, 38, 42, 43, 63, 64, 74, 86});
}

bool isUnixFileSystemAppType(unsigned long appType)
{
    return OneOf(appType, {1, 11, 12, 17, 18, 19, 20, 21, 29, 36, 38, 40, 63, 64, 74, 86});
}

bool isWindowsFileSystemAppType(unsigned long appType)
{
    return OneOf(appType, {1, 11, 33, 34, 42, 43});
}

bool isUnixFileSystemLikeAppType(unsigned long appType)
{
    return OneOf(appType,
                 {17, 18, 19, 20, 21, 29, 36, 38, 40, 48, 50, 51, 52, 63, 64, 66, 74, 75, 77, 86, 124, 128, 131});
}

bool isFileSystemLikeAppType(unsigned long appType)
{
    return OneOf(appType, {6,  7,  8,  10, 13, 14, 24, 25, 35, 39, 40, 41, 44, 45,  47,  48,  49,  50,  51,  52,   54,
                           55, 56, 57, 58, 59, 60, 65, 66, 67, 68, 72, 73, 74, 75, 76, 77, 78, 82, 83, 88, 124, 127, 131, 1004});
}

// The set of isFileSystemAppType plus five more types, each of which also belongs to
// isFileSystemLikeAppType's set.
bool isIndexingSupported(unsigned long appType)
{
    return isFileSystemAppType(appType) || OneOf(appType, {8, 13, 14, 54, 88});
}

bool isDLOAppType(unsigned long appType)
{
    return OneOf(appType, {29, 33, 34, 63});
}

bool IsFolderBehaviourLikeFS(unsigned long appType)
{
    return isFileSystemAppType(appType) || appType == 134;
}

void littleEndianShort(short*) {}
void ulittleEndianShort(unsigned short*) {}
void littleEndianInt(int*) {}
void ulittleEndianInt(unsigned int*) {}
void littleEndianLongLong(long long*) {}
void ulittleEndianLongLong(unsigned long long*) {}

// The bytes are reversed whatever the host order: 0x11223344 becomes 0x44332211.
unsigned int kwntohl(unsigned int value)
{
    return __builtin_bswap32(value);
}

unsigned int kwhtonl(unsigned int value)
{
    return __builtin_bswap32(value);
}

unsigned long long kwhtonll(unsigned long long value)
{
    return HostIsLittleEndian() ? __builtin_bswap64(value) : value;
}

// A byte reversal undoes itself, so the same conversion serves both directions.
unsigned long long kwntohll(unsigned long long value)
{
    return kwhtonll(value);
}

// Example: "  ab \n" stops with begin 2 and end 4, giving "ab". A string of only white space ends
// with end equal to begin and becomes empty.
void trim_both(std::string& text)
{
    size_t begin = 0;
    while (begin < text.size() && isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    size_t end = text.size();
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    text = text.substr(begin, end - begin);
}

// Example: "dir" or "dir/" with "f" both give "dir/f". part is not checked for a leading '/'.
void path_append(std::string& path, const std::string& part)
{
    if (!path.empty() && path.back() != '/')
        path.push_back('/');
    path += part;
}

char* kwstrrstr(char* text, char* pattern)
{
    if (text == nullptr || pattern == nullptr)
        return nullptr;
    const size_t textLength = strlen(text);
    const size_t patternLength = strlen(pattern);
    if (patternLength > textLength)
        return nullptr;
    // start is decremented before each test, so the first candidate is textLength - patternLength
    // and the last is 0, never wrapping below zero. Example: "abcab" and "ab" try offset 3 first
    // and return text + 3. An empty pattern matches at textLength at once.
    for (size_t start = textLength - patternLength + 1; start-- > 0;) {
        if (memcmp(text + start, pattern, patternLength) == 0)
            return text + start;
    }
    return nullptr;
}

// The cast to const char* selects the C library overload rather than this one, so the call does
// not recurse.
long long atoll(char* text)
{
    return ::atoll(static_cast<const char*>(text));
}

// Example with '/' and maxLength 5: "/a/bb/ccc" becomes "/a/bb" (length 5, not below 5), then "/a"
// (length 2), which is returned.
std::string FindPermissibleAncestor(std::string path, long maxLength, char separator)
{
    for (;;) {
        const std::string::size_type last = path.rfind(separator);
        if (last == std::string::npos)
            return "/";
        // Drops the separator and everything after it before the length test. When the only
        // separator left is at index 0, the path becomes empty and is returned for any positive
        // maxLength.
        path.erase(last);
        if (static_cast<long>(path.size()) < maxLength)
            return path;
    }
}

char* KW_RSRC_NAME(const char* path, char* out)
{
    sprintf(out, "%s/..namedfork/rsrc", path);
    return out;
}

char* KW_DFMF_NAME(const char* path, char* out)
{
    if (path == nullptr || path[0] == '\0' || out == nullptr)
        return nullptr;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return nullptr;
    // The folder part is printed with an explicit length: "/a/b.txt" gives "/a/._b.txt", and "/x"
    // gives "/._x".
    sprintf(out, "%.*s/._%s", static_cast<int>(slash - path), path, slash + 1);
    return out;
}

long setStatsDBModifiedTime(long t)
{
    return t != 0 ? t : static_cast<long>(time(nullptr));
}

// Only the part after the last '/' of the file is logged, and null texts are replaced before
// formatting, so the log call never receives a null string.
void kwassert(const char* expression, const char* file, const char* function, int line)
{
    const char* fileName = file != nullptr ? file : "UNKNOWN";
    const char* slash = strrchr(fileName, '/');
    if (slash != nullptr)
        fileName = slash + 1;
    EvDebug log(nullptr);
    log.debugLvl(1, ~0ULL, "ASSERTION FAILURE [%s], File [%s], Function [%s], Line [%d]",
                 expression != nullptr ? expression : "", fileName, function != nullptr ? function : "UNKNOWN",
                 line);
}

void kwassert(bool condition, const char* expression, const char* file, const char* function, int line)
{
    if (!condition)
        kwassert(expression, file, function, line);
}

unsigned long long Multiply64By64(unsigned long long a, unsigned long long b, unsigned long long& high)
{
    // Schoolbook product of 32-bit halves: the 32-bit target has no 128-bit integer type.
    const uint64_t aLow = static_cast<uint32_t>(a), aHigh = a >> 32;
    const uint64_t bLow = static_cast<uint32_t>(b), bHigh = b >> 32;
    const uint64_t lowLow = aLow * bLow;
    const uint64_t highLow = aHigh * bLow;
    const uint64_t lowHigh = aLow * bHigh;
    const uint64_t highHigh = aHigh * bHigh;
    // Each of the three terms is below 2^32, so their sum cannot overflow 64 bits; its upper half
    // is the carry into high.
    const uint64_t middle = (lowLow >> 32) + static_cast<uint32_t>(highLow) + static_cast<uint32_t>(lowHigh);
    // Example: a = 2^64 - 1 and b = 2 give middle 0xFFFFFFFF, high 1 and low 0xFFFFFFFFFFFFFFFE,
    // which together make 2^65 - 2.
    high = highHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32);
    return (middle << 32) | static_cast<uint32_t>(lowLow);
}

// The first ten bits must be 1111111010: byte 0 is 0xFE and the top two bits of byte 1 are 10. So
// fe80:: and febf:: match, and fec0:: does not.
bool IPv6_Is_LinkLocal(const in6_addr& address)
{
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

CJyError GetAllLocalUserProfiles(std::vector<std::string>&, bool)
{
    return FXErrorUtil::ErrorWin32(FXLOC, kNotSupported);
}

CJyError GetAllLocalUserProfiles_Fatal(std::vector<std::string>&, bool)
{
    return FXErrorUtil::ErrorWin32(FXLOC, kNotSupported, "GetAllLocalUserProfiles_Fatal not supported");
}

CJyError GetGroupMembers(const char*, std::vector<std::string>&, std::vector<std::string>&)
{
    return FXErrorUtil::ErrorWin32(FXLOC, kNotSupported);
}

CJyError GetAllLocalUserGroups(std::vector<std::string>&)
{
    return FXErrorUtil::ErrorWin32(FXLOC, kNotSupported);
}

CJyError GetCurrentLoggedInUser(std::string&, bool&)
{
    return FXErrorUtil::ErrorWin32(FXLOC, kNotSupported);
}

CJyError GetAllUndeletedLocalUsersInGroup(const char*, std::vector<std::string>&)
{
    return FXErrorUtil::ErrorWin32(FXLOC, kNotSupported, "GetAllUndeletedLocalUsersInGroup not supported");
}

// GetLoggedInUserDetails as defined here returns false, so this ends in the not-supported error
// with profiles untouched.
CJyError GetLoggedInUserProfiles(std::vector<std::string>& profiles)
{
    std::vector<std::string> details;
    if (GetLoggedInUserDetails(details)) {
        profiles = details;
        return CJyError::Success();
    }
    return FXErrorUtil::ErrorWin32(FXLOC, kNotSupported, "GetLoggedInUserProfiles not supported");
}

bool GetLoggedInUserDetails(std::vector<std::string>&)
{
    return false;
}

CJyError FetchProxyConfigurationForCurrentUser()
{
    return CJyError::Success();
}

extern "C" int FetchProxyConfigurationForCurrentUser_C(char* errorText, int errorTextSize, const char* instance)
{
    // Every text written is bounded: snprintf keeps at most errorTextSize - 1 characters plus the
    // terminator, and a null buffer or a size of 0 or less writes nothing.
    const auto copyText = [errorText, errorTextSize](const char* text) {
        if (errorText != nullptr && errorTextSize > 0)
            snprintf(errorText, static_cast<size_t>(errorTextSize), "%s", text);
    };
    // Handed to KwGuardEntry with the entry name. It copies its description and gives the same 0
    // as a fetch that reports an error.
    const auto failed = [&](const char* description) {
        copyText(description);
        return 0;
    };
    return KwGuardEntry("FetchProxyConfigurationForCurrentUser_C", failed, [&]() -> int {
        // Set before the fetch runs; a null instance leaves the focus as it is.
        if (instance != nullptr)
            KWPI_Focus::setFocus(instance);
        CJyError error = FetchProxyConfigurationForCurrentUser();
        if (!error.IsError())
            return 1;
        copyText(error.AsString().c_str());
        return 0;
    });
}

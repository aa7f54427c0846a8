#pragma once
#include <netinet/in.h>

#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"

// Small functions shared by every component that links the base library. No state; any thread
// may call any of them.

// Application-type predicates: whether the type belongs to the named fixed set.
bool isFileSystemAppType(unsigned long appType);
bool isUnixFileSystemAppType(unsigned long appType);
bool isWindowsFileSystemAppType(unsigned long appType);
bool isUnixFileSystemLikeAppType(unsigned long appType);
bool isFileSystemLikeAppType(unsigned long appType);
bool isIndexingSupported(unsigned long appType);
bool isDLOAppType(unsigned long appType);
bool IsFolderBehaviourLikeFS(unsigned long appType);

// Host to little-endian order and back, in place: nothing to do on a little-endian host.
void littleEndianShort(short* value);
void ulittleEndianShort(unsigned short* value);
void littleEndianInt(int* value);
void ulittleEndianInt(unsigned int* value);
void littleEndianLongLong(long long* value);
void ulittleEndianLongLong(unsigned long long* value);
// The four bytes reversed.
unsigned int kwntohl(unsigned int value);
unsigned int kwhtonl(unsigned int value);
// The eight bytes reversed on a little-endian host, else unchanged.
unsigned long long kwhtonll(unsigned long long value);
unsigned long long kwntohll(unsigned long long value);

// Removes leading and trailing white space (isspace).
void trim_both(std::string& text);
// Appends '/' unless path ends with one, then part; an empty path becomes part alone.
void path_append(std::string& path, const std::string& part);
// The last occurrence of pattern in text; null when there is none (or an argument is null); the
// end of text for an empty pattern.
char* kwstrrstr(char* text, char* pattern);
// The system library's atoll.
long long atoll(char* text);
// The nearest ancestor of path (climbing by separator) shorter than maxLength; "/" when the path
// runs out of separators.
std::string FindPermissibleAncestor(std::string path, long maxLength, char separator);
// path + "/..namedfork/rsrc" into out, which must hold strlen(path) + 18 bytes; returns out.
char* KW_RSRC_NAME(const char* path, char* out);
// The companion file "<folder>/._<name>" of path into out; returns out, or null for an empty
// path, a null out or a path without '/'. out must hold strlen(path) + 3 bytes.
char* KW_DFMF_NAME(const char* path, char* out);

// t, or the current time for 0.
long setStatsDBModifiedTime(long t);

// Logs "ASSERTION FAILURE [<expression>], File [<file name>], Function [<function>], Line
// [<line>]" at level 1 to the default debug log; the program goes on.
void kwassert(const char* expression, const char* file, const char* function, int line);
// The same when condition is false.
void kwassert(bool condition, const char* expression, const char* file, const char* function, int line);

// The low 64 bits of a * b; high receives the high 64 bits.
unsigned long long Multiply64By64(unsigned long long a, unsigned long long b, unsigned long long& high);
// Whether the address lies in fe80::/10.
bool IPv6_Is_LinkLocal(const in6_addr& address);

// User and group queries, not supported on this platform: Win32 50, outputs untouched.
CJyError GetAllLocalUserProfiles(std::vector<std::string>& profiles, bool fatal);
CJyError GetAllLocalUserProfiles_Fatal(std::vector<std::string>& profiles, bool fatal);
CJyError GetGroupMembers(const char* group, std::vector<std::string>& users, std::vector<std::string>& groups);
CJyError GetAllLocalUserGroups(std::vector<std::string>& groups);
CJyError GetCurrentLoggedInUser(std::string& user, bool& isAdmin);
CJyError GetAllUndeletedLocalUsersInGroup(const char* group, std::vector<std::string>& users);
CJyError GetLoggedInUserProfiles(std::vector<std::string>& profiles);
// Always false; fills nothing.
bool GetLoggedInUserDetails(std::vector<std::string>& details);

// Success: there is no proxy configuration to fetch on this platform.
CJyError FetchProxyConfigurationForCurrentUser();
// Focuses the instance configuration on instance (when given), then fetches the proxy
// configuration: 1, or 0 with the error's text in errorText (when given, within errorTextSize
// bytes).
extern "C" KW_EXPORT int FetchProxyConfigurationForCurrentUser_C(char* errorText, int errorTextSize,
                                                                 const char* instance);

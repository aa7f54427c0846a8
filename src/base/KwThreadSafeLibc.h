#pragma once
// Thread-safe forms of the system library's user, time, service and host lookups. Each calls
// the reentrant variant of the lookup with storage that the caller provides and keeps nothing in
// static storage, so any thread may call any of them.
//
// The lookups of users, services and hosts fill a caller's record: the system's result structure
// followed at once by a string area of KW_LOOKUP_STRING_AREA bytes that receives the strings and
// arrays of the result. The record types below have that layout and the alignment the structure
// needs; a record is passed as a pointer to its first byte.
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <time.h>

enum { KW_LOOKUP_STRING_AREA = 4096 };

struct KW_passwd_record {
    struct passwd result;
    char strings[KW_LOOKUP_STRING_AREA];
};

struct KW_servent_record {
    struct servent result;
    char strings[KW_LOOKUP_STRING_AREA];
};

struct KW_hostent_record {
    struct hostent result;
    char strings[KW_LOOKUP_STRING_AREA];
};

extern "C" {

// The user's entry in the record, or null when the user is unknown, the lookup fails or an
// argument is null.
struct passwd* KW_getpwnam(const char* name, char* record);
// The broken-down UTC / local time of *t in *result (result itself), or null when the time cannot
// be converted or an argument is null.
struct tm* KW_gmtime(const time_t* t, struct tm* result);
struct tm* KW_localtime(const time_t* t, struct tm* result);
// The 26-character text of *t / *broken (with its newline) in buffer, which must hold 26 bytes
// or more; buffer itself, or null on failure or a null argument.
char* KW_ctime(const time_t* t, char* buffer);
char* KW_asctime(const struct tm* broken, char* buffer);
// The service's entry in the zeroed record, or null when unknown, on failure or for a null name
// or record (a null protocol matches any).
struct servent* KW_getservbyname(const char* name, const char* protocol, char* record);
// The host's entry for the address in the zeroed record, or null when unknown, on failure or
// for a null address or record.
struct hostent* KW_gethostbyaddr(const void* address, socklen_t length, int family, char* record);
// The host's entry for the name in the zeroed record, or null. When the lookup fails and
// raiseEvent is non-zero, the failure is written to the debug log and raised as the major event
// 0x1000000C with the name as its argument, so the administrator learns that the name does not
// resolve.
struct hostent* _KW_gethostbyname_(const char* name, char* record, int raiseEvent);
}

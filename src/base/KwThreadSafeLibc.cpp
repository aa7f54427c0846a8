/*
 * Wraps the system library's reentrant lookups behind null checks and caller-owned records. Each
 * record pointer is cast to its record type: the result structure receives the entry, and the
 * string area receives the strings the entry points at. The service and host lookups clear the
 * whole record first through ZeroedRecord. Each lookup returns the pointer the reentrant call
 * wrote, which is either into the caller's record or null. Only the host-name lookup can also
 * report its failure through RaiseResolveFailure.
 */
#include "base/KwThreadSafeLibc.h"

#include <cerrno>
#include <cstring>

#include "events/EvEvent.h"

namespace {

// The event that tells the administrator a host name does not resolve.
const int kHostResolveFailedEvent = 0x1000000C;
// Argument type of a NUL-terminated string.
const int kStringArgument = 11;

// Clears sizeof(Record) bytes, both the result structure and the whole string area, so any field
// the lookup does not write reads as zero. record must point at storage at least that large.
template <typename Record>
Record* ZeroedRecord(char* record)
{
    Record* typed = reinterpret_cast<Record*>(record);
    memset(typed, 0, sizeof(Record));
    return typed;
}

// Each call builds its own event. The name goes to the debug line first, then becomes the event's
// string argument before the event is raised.
void RaiseResolveFailure(const char* name)
{
    EvEvent event;
    event.Debug("KW_gethostbynameU()",
                "Failed to resolve host name \"%s\". Please make sure that the DNS settings are appropriate.", name);
    event.addArgument(name, kStringArgument);
    event.MajorEvent(kHostResolveFailedEvent, 0, 0);
}

}  // namespace

struct passwd* KW_getpwnam(const char* name, char* record)
{
    if (name == nullptr || record == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    KW_passwd_record* typed = reinterpret_cast<KW_passwd_record*>(record);
    struct passwd* result = nullptr;
    // A non-zero return is the call's error number. An unknown user gives 0 with result left null,
    // so both cases end in null here.
    if (getpwnam_r(name, &typed->result, typed->strings, sizeof(typed->strings), &result) != 0)
        return nullptr;
    return result;
}

struct tm* KW_gmtime(const time_t* t, struct tm* result)
{
    return t != nullptr && result != nullptr ? gmtime_r(t, result) : nullptr;
}

struct tm* KW_localtime(const time_t* t, struct tm* result)
{
    return t != nullptr && result != nullptr ? localtime_r(t, result) : nullptr;
}

char* KW_ctime(const time_t* t, char* buffer)
{
    return t != nullptr && buffer != nullptr ? ctime_r(t, buffer) : nullptr;
}

char* KW_asctime(const struct tm* broken, char* buffer)
{
    return broken != nullptr && buffer != nullptr ? asctime_r(broken, buffer) : nullptr;
}

struct servent* KW_getservbyname(const char* name, const char* protocol, char* record)
{
    if (name == nullptr || record == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    KW_servent_record* typed = ZeroedRecord<KW_servent_record>(record);
    struct servent* result = nullptr;
    if (getservbyname_r(name, protocol, &typed->result, typed->strings, sizeof(typed->strings), &result) != 0)
        return nullptr;
    return result;
}

struct hostent* KW_gethostbyaddr(const void* address, socklen_t length, int family, char* record)
{
    if (address == nullptr || record == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    KW_hostent_record* typed = ZeroedRecord<KW_hostent_record>(record);
    struct hostent* result = nullptr;
    int hostError = 0;
    if (gethostbyaddr_r(address, length, family, &typed->result, typed->strings, sizeof(typed->strings), &result,
                        &hostError) != 0)
        return nullptr;
    return result;
}

struct hostent* _KW_gethostbyname_(const char* name, char* record, int raiseEvent)
{
    if (record == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    KW_hostent_record* typed = ZeroedRecord<KW_hostent_record>(record);
    struct hostent* result = nullptr;
    int hostError = 0;
    // A null name skips the lookup and counts as an EINVAL failure, so it still reaches the reset
    // below but raises no event.
    int rc = name != nullptr ? gethostbyname_r(name, &typed->result, typed->strings, sizeof(typed->strings),
                                               &result, &hostError)
                             : EINVAL;
    // Any non-zero code counts as failure whatever result holds, so the event check below has a
    // single failure signal to test.
    if (rc != 0)
        result = nullptr;
    // The system reports an unknown name as a successful call without a result: that is the
    // failure the administrator must hear about as much as a failing call.
    if (result == nullptr && raiseEvent != 0 && name != nullptr)
        RaiseResolveFailure(name);
    return result;
}

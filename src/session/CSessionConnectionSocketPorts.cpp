// The service port records of the TCP back-end: the ports a running service registered, the
// ports saved for it (section "Runtime") and the ports fixed by configuration (section
// "Session"), each a number value per address family. None of these needs a socket.
#include <sys/socket.h>

#include <string>

#include "config/KWPI_Runtime.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "net/JYLNK.h"
#include "session/CSessionConnectionSocket.h"

namespace {

// The largest value a port number can have.
constexpr unsigned long kMaxPort = 65535;

// Only these three types carry per-family port numbers. Any other type is treated as having
// nothing to record or delete.
bool CarriesNumbers(const CSessionPort& port)
{
    return port.type == CSessionPort::SESS_TCP || port.type == CSessionPort::SESS_ZELK ||
           port.type == CSessionPort::SESS_TCP2;
}

bool LooksUpV4()
{
    const int preference = JYLNK_GetFamilyPreference();
    // A preference of 0 makes both this and LooksUpV6 true, so both families are read.
    return preference == AF_INET || preference == 0;
}

bool LooksUpV6()
{
    const int preference = JYLNK_GetFamilyPreference();
    return preference == AF_INET6 || preference == 0;
}

// Reads the "_v4" and "_v6" values of name through read (0 or false when absent) into port as
// the family preference allows; a non-zero value counts as found, and only a valid port number
// is taken. The number of values found.
template <typename Read>
int ReadPortPair(const std::string& name, CSessionPort& port, Read read)
{
    int found = 0;
    unsigned long value = 0;
    // A non-zero value above 65535 counts as found but is not stored. For example, 70000 under
    // "_v4" gives found 1 with ipv4Port unchanged, and the caller's IsValid check then judges the
    // port.
    if (LooksUpV4() && read((name + "_v4").c_str(), &value) && value != 0) {
        ++found;
        if (value <= kMaxPort)
            port.ipv4Port = static_cast<uint32_t>(value);
    }
    // The reset keeps the v4 value from carrying into the v6 check.
    value = 0;
    if (LooksUpV6() && read((name + "_v6").c_str(), &value) && value != 0) {
        ++found;
        if (value <= kMaxPort)
            port.ipv6Port = static_cast<uint32_t>(value);
    }
    return found;
}

}  // namespace

// Writes each non-zero number of port into the runtime records name_v4 and name_v6. A null port, a
// type without numbers, or both numbers 0 yields error 774, with nothingText formatted with
// service.
CJyError CSessionConnectionSocket::WritePortRecords(const std::string& name, CSessionPort* port,
                                                    const char* nothingText, const char* service)
{
    if (port != nullptr && CarriesNumbers(*port) && (port->ipv4Port != 0 || port->ipv6Port != 0)) {
        KWPI_Runtime runtime;
        // The writes happen in order. A v4 failure stops before v6 is written, while a v6 failure
        // leaves an already written v4 record in place.
        if (port->ipv4Port != 0 && !runtime.setPortNumber((name + "_v4").c_str(), static_cast<int>(port->ipv4Port)))
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error setting IPv4 port");
        if (port->ipv6Port != 0 && !runtime.setPortNumber((name + "_v6").c_str(), static_cast<int>(port->ipv6Port)))
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error setting IPv6 port");
        return CJyError();
    }
    return FXErrorUtil::ErrorWin32(FXLOC, 774, nothingText, service != nullptr ? service : "");
}

CJyError CSessionConnectionSocket::RegisterPort(const char* service, CSessionPort* port)
{
    // A record named only "_v4" would belong to no service.
    if (service == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Service name is empty");
    CJyError error = WritePortRecords(service, port, "No port registered for service %s", service);
    return error.IsError() ? error.Push(FXLOC) : error;
}

CJyError CSessionConnectionSocket::SavePort(const char* service, CSessionPort* port)
{
    // The SAVED_ prefix matches the record name that LookupServicePortHelper reads when fixed is
    // false.
    CJyError error = WritePortRecords(std::string("SAVED_") + (service != nullptr ? service : ""), port,
                                      "No port saved for service %s", service);
    return error.IsError() ? error.Push(FXLOC) : error;
}

CJyError CSessionConnectionSocket::UnRegisterPort(const char* service, CSessionPort* port)
{
    if (service == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Service name is empty");
    // A null port or a type without numbers has nothing to delete and returns success. A family
    // whose number is 0 is skipped below.
    if (port == nullptr || !CarriesNumbers(*port))
        return CJyError();
    KWPI_Runtime runtime;
    const std::string name(service);
    // Deletion follows the numbers in the caller's port, not what is stored. A v4 failure returns
    // before v6 is tried.
    if (port->ipv4Port != 0 && !runtime.delPortNumber((name + "_v4").c_str()))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error deleting IPv4 port");
    if (port->ipv6Port != 0 && !runtime.delPortNumber((name + "_v6").c_str()))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error deleting IPv6 port");
    return CJyError();
}

CJyError CSessionConnectionSocket::LookupPort(const char* service, CSessionPort* port)
{
    if (service == nullptr || *service == '\0' || port == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments");
    // The type is set before reading, so IsValid judges the result as a TCP port.
    port->type = CSessionPort::SESS_TCP;
    KWPI_Runtime runtime;
    // This reader always reports success, so a family counts as found exactly when getPortNumber
    // returns non-zero.
    const int found = ReadPortPair(service, *port, [&runtime](const char* name, unsigned long* value) {
        *value = runtime.getPortNumber(name);
        return true;
    });
    if (found == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "No port looked up for service %s", service);
    // Even when some value was found, IsValid has the final say, for example when a stored value
    // was out of range and never copied.
    if (port->IsValid())
        return CJyError();
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "Ports in registry are not valid for service [%s]. Ports:[%s]", service,
                                   port->ToString().c_str());
}

CJyError CSessionConnectionSocket::LookupServicePortHelper(const char* service, CSessionPort* port, bool fixed)
{
    if (service == nullptr || *service == '\0' || port == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments");
    port->type = CSessionPort::SESS_TCP;
    // For service "X" with fixed true, the values read are Session\FIXED_X_v4 and
    // Session\FIXED_X_v6. Otherwise they are Runtime\SAVED_X_v4 and Runtime\SAVED_X_v6.
    const char* section = fixed ? "Session" : "Runtime";
    const std::string record = std::string(fixed ? "FIXED_" : "SAVED_") + service;
    KWPlatformInfo settings;
    const int found = ReadPortPair(record, *port, [&settings, section](const char* name, unsigned long* value) {
        // A value counts only if getNumber succeeds and also yields a non-zero number.
        return settings.getNumber(section, name, value);
    });
    if (found == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "No port looked up for service %s", service);
    if (port->IsValid())
        return CJyError();
    // Code 160 marks records that exist but are invalid, as distinct from 774 for absent ones.
    // LookupSavedPort relies on this difference.
    return FXErrorUtil::ErrorWin32(FXLOC, 160, "Ports under %s\\%s are not valid.", section, record.c_str());
}

// Fixed configuration takes precedence over saved runtime records. fixed tells the caller which
// source produced the answer or the error.
CJyError CSessionConnectionSocket::LookupSavedPort(const char* service, CSessionPort* port, bool& fixed)
{
    CJyError error = LookupServicePortHelper(service, port, true);
    if (!error.IsError()) {
        m_debug.DebugLvl(__FUNCTION__, -1, "Found session/FIXED_%s port in the registry. Port:[%s]", service,
                         port->ToString().c_str());
        fixed = true;
        return error;
    }
    // Fixed records that exist but are invalid end the search with that error. There is no
    // fallback to the saved records in this case.
    if (FXErrorUtil::GetWin32(error) == 160) {
        fixed = true;
        return error.Push(FXLOC);
    }
    // Any other failure of the fixed lookup, such as absent records, falls back to the saved
    // records in section Runtime.
    error = LookupServicePortHelper(service, port, false);
    fixed = false;
    return error.IsError() ? error.Push(FXLOC) : error;
}

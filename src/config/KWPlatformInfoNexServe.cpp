// The NexServe's identity as the instance and its roles record it, in the local NexCell or in a
// remote one below RemoteNexServes/<cell>/.
#include <cstring>

#include "config/KWPlatformInfo.h"
#include "config/KwConfigText.h"
#include "foundation/MangleHostName.h"

namespace {

const char* const kInvalidBuffer = "Invalid buffer passed as input.";
const char* const kInvalidPlatform = "Invalid platform type.";
// Names are read through buffers of this size; a getter's buffer must be at least as large.
const int kNameSize = 256;
// The NexServe's communications daemon is always addressed on these ports.
const int kNexServePort = 8400;
const int kNexServePort2 = 8402;

const uint32_t kNexServe = 1;
const uint32_t kStowhand = 2;
const uint32_t kGleaner = 4;

// The section of a remote NexCell, or the section itself for the local one.
std::string CellSection(const std::string& cell, const char* section)
{
    if (cell.empty())
        return section;
    return "RemoteNexServes\\" + cell + "\\" + section;
}

// A name read through the 256-byte buffer of the identity lookups.
bool ReadName(KWPlatformInfo& info, const std::string& section, const char* name, char (&value)[kNameSize])
{
    value[0] = '\0';
    return info.getString(section.c_str(), name, value, kNameSize);
}

}  // namespace

// Reads sNSGUID from the "NexServe" section as given, with no role check and no cell, so it works
// on any machine type.
bool KWPlatformInfo::findVarIzuzodGUID(std::string& out)
{
    return getString("NexServe", "sNSGUID", &out);
}

// Cell-aware lookup behind the generated getters. It needs a buffer of at least kNameSize bytes
// and a platform type with one of the roles bits. It reads name from the cell's section, then
// name2 from section2, and copies the first value found into buf. A type of 0 returns 0 and logs
// nothing; a role mismatch is logged under function.
int KWPlatformInfo::getIdentifiedSystemName(const char* function, unsigned long roles, char* buf, int size,
                                            const char* section, const char* name, const char* section2,
                                            const char* name2, std::string cell)
{
    // The strcpy below copies a value of up to kNameSize bytes without checking size again, so any
    // smaller buffer is refused here.
    if (buf == nullptr || size < kNameSize) {
        logError(function, kInvalidBuffer);
        return 0;
    }
    uint32_t bits = getKWPlatformType();
    // A platform type of 0 fails quietly, with no logError.
    if (bits == 0)
        return 0;
    if ((bits & roles) == 0) {
        logError(function, kInvalidPlatform);
        return 0;
    }
    char value[kNameSize];
    // The || stops at the first read that succeeds. In the generated getters section2 is always
    // "NexServe" with the same name, so a Gleaner without its own sNSHOSTNAME gets the NexServe's.
    if (ReadName(*this, CellSection(cell, section), name, value) ||
        ReadName(*this, CellSection(cell, section2), name2, value)) {
        strcpy(buf, value);
        return 1;
    }
    return 0;
}

int KWPlatformInfo::getIdentifiedSystemName(const char* function, unsigned long roles, char* buf, int size,
                                            const char* section, const char* name, const char* section2,
                                            const char* name2)
{
    // The local NexCell overload: an empty cell makes CellSection use the sections as given.
    return getIdentifiedSystemName(function, roles, buf, size, section, name, section2, name2, std::string());
}

// Resolves the role from the platform bits and reads sNSHOSTNAME from the local NexCell. Unlike
// getIdentifiedSystemName, it takes a buffer of any size and checks the size only at the final
// copy.
int KWPlatformInfo::findVarIzuzodHostName(char* buf, int size)
{
    static const char* const function = "findVarIzuzodHostName";
    if (buf == nullptr) {
        logError(function, kInvalidBuffer);
        return 0;
    }
    uint32_t bits = getKWPlatformType();
    if (bits == 0)
        return 0;
    char value[kNameSize];
    // The NexServe bit outranks the others. A machine with bits 1|2 reads only the "NexServe"
    // section and has no fallback.
    if (bits & kNexServe) {
        if (!ReadName(*this, "NexServe", "sNSHOSTNAME", value))
            return 0;
    } else {
        // Stowhand is tested before Gleaner, so bits 2|4 read the "Stowhand" section.
        const char* role = (bits & kStowhand) ? "Stowhand" : (bits & kGleaner) ? "Gleaner" : nullptr;
        if (role == nullptr) {
            logError(function, kInvalidPlatform);
            return 0;
        }
        // The role's own section comes first, then the NexServe's. The && reaches the second read
        // only when the first fails.
        if (!ReadName(*this, role, "sNSHOSTNAME", value) && !ReadName(*this, "NexServe", "sNSHOSTNAME", value))
            return 0;
    }
    if (!KwCopyIfFits(value, buf, size)) {
        logError(function, kInvalidBuffer);
        return 0;
    }
    return 1;
}

// Chooses the role the same way as findVarIzuzodHostName, but reads sNSCLIENTNAME in the given
// cell. A size of 0 is refused at once; other small sizes fail at KwCopyIfFits.
int KWPlatformInfo::findVarIzuzodClientName(char* buf, int size, std::string cell)
{
    static const char* const function = "findVarIzuzodClientName";
    if (buf == nullptr || size == 0) {
        logError(function, kInvalidBuffer);
        return 0;
    }
    uint32_t bits = getKWPlatformType();
    if (bits == 0)
        return 0;
    const char* role = (bits & kNexServe)   ? "NexServe"
                       : (bits & kStowhand) ? "Stowhand"
                       : (bits & kGleaner)  ? "Gleaner"
                                            : nullptr;
    if (role == nullptr) {
        logError(function, kInvalidPlatform);
        return 0;
    }
    char value[kNameSize];
    bool found = ReadName(*this, CellSection(cell, role), "sNSCLIENTNAME", value);
    // For a NexServe the role section already is "NexServe", so the fallback read runs only for
    // the other roles.
    if (!found && (bits & kNexServe) == 0)
        found = ReadName(*this, CellSection(cell, "NexServe"), "sNSCLIENTNAME", value);
    if (!found)
        return 0;
    // A buffer of 256 bytes always holds the name; a smaller one gets nothing rather than a
    // name cut short.
    if (!KwCopyIfFits(value, buf, size)) {
        logError(function, kInvalidBuffer);
        return 0;
    }
    return 1;
}

int KWPlatformInfo::findVarIzuzodClientName(char* buf, int size)
{
    return findVarIzuzodClientName(buf, size, std::string());
}

// Both buffers hold one byte more than kNameSize, so any name read through ReadName passes the
// KwCopyIfFits checks of the two finders.
int KWPlatformInfo::findVarIzuzodHostNameMangled(std::string& out)
{
    char host[kNameSize + 1] = {0};
    char client[kNameSize + 1] = {0};
    // Both names must be found. If the host name is found but the client name is not, the result
    // is 0 and out is not assigned.
    if (!findVarIzuzodHostName(host, static_cast<int>(sizeof(host))) ||
        !findVarIzuzodClientName(client, static_cast<int>(sizeof(client))))
        return 0;
    out = MangleHostName(host, client, kNexServePort, kNexServePort2);
    return 1;
}

// Unlike the other getters, this one cuts the mangled name to fit. With size 4 and "abcdef", buf
// gets "abc".
int KWPlatformInfo::findVarIzuzodHostNameMangled(char* buf, int size)
{
    if (buf == nullptr || size <= 0) {
        logError("findVarIzuzodHostNameMangled", kInvalidBuffer);
        return 0;
    }
    std::string mangled;
    if (!findVarIzuzodHostNameMangled(mangled))
        return 0;
    strncpy(buf, mangled.c_str(), static_cast<size_t>(size));
    // strncpy leaves no terminator when the text fills all size bytes; this line always writes one
    // in the last byte.
    buf[size - 1] = '\0';
    return 1;
}

// The getters of one role and value each: the role's section first, "NexServe" second.
#define KW_IDENTIFIED_NAME_GETTER(getter, roles, section, name)                                           \
    int KWPlatformInfo::getter(char* buf, int size, std::string cell)                                     \
    {                                                                                                     \
        return getIdentifiedSystemName(#getter, roles, buf, size, section, name, "NexServe", name, cell); \
    }                                                                                                     \
    int KWPlatformInfo::getter(char* buf, int size)                                                       \
    {                                                                                                     \
        return getter(buf, size, std::string());                                                          \
    }

// Each line defines both overloads. For example, getNexClientNSHostName needs the Gleaner bit,
// reads "Gleaner"/sNSHOSTNAME and then "NexServe"/sNSHOSTNAME, and logs under its own name.
KW_IDENTIFIED_NAME_GETTER(getVarIzuzodHostName, kNexServe, "NexServe", "sNSHOSTNAME")
KW_IDENTIFIED_NAME_GETTER(getNexClientNSHostName, kGleaner, "Gleaner", "sNSHOSTNAME")
KW_IDENTIFIED_NAME_GETTER(getStowhandNSHostName, kStowhand, "Stowhand", "sNSHOSTNAME")
KW_IDENTIFIED_NAME_GETTER(getVarIzuzodClientName, kNexServe, "NexServe", "sNSCLIENTNAME")
KW_IDENTIFIED_NAME_GETTER(getVarIzuzodDisplayName, kNexServe, "NexServe", "sNSDISPLAYNAME")
KW_IDENTIFIED_NAME_GETTER(getNexClientNSClientName, kGleaner, "Gleaner", "sNSCLIENTNAME")
KW_IDENTIFIED_NAME_GETTER(getStowhandNSClientName, kStowhand, "Stowhand", "sNSCLIENTNAME")

#undef KW_IDENTIFIED_NAME_GETTER

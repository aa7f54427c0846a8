/*
 * Searches the generated code-to-name tables by a linear scan and wraps each table in a named
 * getter. Lookup tables end at a null name and answer with their first matching row, or the shared
 * "Unknown" text on a miss. The Lookup64 search prefers a row of the exact application type over a
 * row for all types, and the default search falls back to a -1 row. The remaining functions test
 * message types against a fixed set or the client table, and find message ids or positions in
 * their tables.
 */
#include "events/EvLookup.h"

#include "events/EvText.h"

namespace {

// One constant text is handed out for every miss, so callers may compare against it but never
// write to it or free it.
const char kUnknown[] = "Unknown";

const Lookup* FindCode(const Lookup* table, int code)
{
    if (table == nullptr)
        return nullptr;
    // A table whose first row already has a null name behaves as empty, whatever its code.
    for (const Lookup* row = table; row->name != nullptr; ++row) {
        if (row->code == code)
            return row;
    }
    return nullptr;
}

}  // namespace

const char* lookupType(const Lookup* table, int code)
{
    const Lookup* row = FindCode(table, code);
    return row == nullptr ? kUnknown : row->name;
}

const char* lookupTypeByApp(const Lookup64* table, long long code, long appType)
{
    if (table == nullptr)
        return kUnknown;
    const char* fallback = nullptr;
    // The scan goes on past a code match of another application type. With rows (5, type 0, "A")
    // and (5, type 3, "B"), appType 3 gives "B" and appType 4 gives "A".
    for (const Lookup64* row = table; row->code != 0; ++row) {
        if (row->code != code)
            continue;
        if (row->appType == appType)
            return row->name;
        if (row->appType == 0)
            fallback = row->name;
    }
    return fallback == nullptr ? kUnknown : fallback;
}

int lookupName(const Lookup* table, const char* name)
{
    if (table == nullptr || name == nullptr)
        return -1;
    for (const Lookup* row = table; row->name != nullptr; ++row) {
        // The first row whose name matches without regard to case wins, so a name listed twice
        // always yields the earlier row's code.
        if (Strcasecmp(row->name, name) == 0)
            return row->code;
    }
    return -1;
}

const char* lookupTypeOrDefault(const Lookup* table, int code)
{
    if (table == nullptr)
        return kUnknown;
    const char* fallback = kUnknown;
    for (const Lookup* row = table; row->name != nullptr; ++row) {
        if (row->code == code)
            return row->name;
        // A later -1 row replaces an earlier one as the fallback, but an exact code match anywhere
        // in the table still wins.
        if (row->code == -1)
            fallback = row->name;
    }
    return fallback;
}

const char* getMessageName(int code) { return lookupType(messageNames, code); }
const char* getWSAError(int code) { return lookupType(wsaErrors, code); }
const char* getOpTypeName(int code) { return lookupType(opTypes, code); }
const char* getJobStateName(int code) { return lookupType(jobStates, code); }
const char* getJobAtmptStatusName(int code) { return lookupType(jobAtmptStatuses, code); }
const char* getBackupPhaseName(int code) { return lookupType(backupPhases, code); }
// Restore phases share the backup phase table, so both getters give the same name for the same
// code.
const char* getRestorePhaseName(int code) { return lookupType(backupPhases, code); }
const char* getPendingCauseName(int code) { return lookupType(pendingCauses, code); }
const char* getInventoryTypeName(int code) { return lookupType(inventoryTypes, code); }
const char* getActivityTypeName(int code) { return lookupType(activityTypes, code); }
const char* getCompressionTypeName(int code) { return lookupType(compressionTypes, code); }
const char* getCompressionLocationName(int code) { return lookupType(compressionLocations, code); }
const char* getClientTypeName(int code) { return lookupType(clientTypes, code); }
const char* getDBOperationName(int code) { return lookupType(dbOperations, code); }
const char* getFilterName(int code) { return lookupType(filterNames, code); }
const char* getCapabilityName(int code) { return lookupType(capabilityNames, code); }
const char* getJobStatusName(int code) { return lookupType(jobStatuses, code); }
const char* getBkpLevelName(int code) { return lookupType(bkpLevels, code); }
const char* getDataProtectionTypeName(int code) { return lookupTypeOrDefault(dataProtectionTypes, code); }
const char* getDataRecoveryTypeName(int code) { return lookupTypeOrDefault(dataRecoveryTypes, code); }

int getOvReportNameId(int code)
{
    // The code is widened to 64 bits to compare with the table's codes. The message id is cut to
    // its low 32 bits, so an id with bit 31 set comes back as a negative value.
    const int64_t wanted = code;
    for (const LookupLocaleMsg* row = ovReportTypes; row->msgId != 0; ++row) {
        if (row->code == wanted)
            return static_cast<int>(static_cast<uint32_t>(row->msgId));
    }
    return -1;
}

bool IsSequentialMessage(int type)
{
    switch (type) {
    case 7:
    case 8:
    case 9:
    case 10:
    case 33:
    case 44:
    case 46:
    case 47:
    case 48:
    case 9222:
    case 100000:
    case 100001:
    case 100002:
        return true;
    default:
        return false;
    }
}

bool IsClientMessage(int type)
{
    return FindCode(clientMessages, type) != nullptr;
}

int getEvSupportedAppType(unsigned int appType)
{
    // The zero that ends the table is never compared, so asking for appType 0 always gives -1.
    for (int i = 0; evSupportedAppTypes[i] != 0; ++i) {
        if (evSupportedAppTypes[i] == appType)
            return i;
    }
    return -1;
}

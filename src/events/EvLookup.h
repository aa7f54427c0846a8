#pragma once
// Id-to-name tables of the event library: the names of the event manager's message types and of
// the codes of job reporting, the tables that map codes to catalogue message ids, and the
// application types the event library supports.
//
// The tables are constant data generated at build time from EvLookupTables.txt. Each is searched
// linearly in table order; a getter asked for a code its table lacks returns "Unknown" unless
// said otherwise. Every function here is reentrant.
#include <cstdint>

// A code and its name; a table ends at the first row whose name is null (its code is 0).
struct Lookup {
    int32_t code;
    const char* name;
};

// A code, the application type it applies to (0 for all) and its name; a table ends at a row
// whose code is 0.
struct Lookup64 {
    int64_t code;
    int32_t appType;
    const char* name;
};

// A code and the catalogue message id of its name; a table ends at a row whose message id is 0.
struct LookupLocaleMsg {
    int64_t code;
    uint64_t msgId;
};

// A backup level and the catalogue message id of its name; a table ends at message id 0.
struct LookupLevelMsg {
    int32_t level;
    uint32_t msgId;
};

// An id and its name, as lists of names are handed out.
struct IdName {
    uint32_t id;
    char name[1024];
};

// ---- The tables.

// The client message types (also the first 34 rows of messageNames).
extern const Lookup clientMessages[];
// Every message type of the event manager's protocol.
extern const Lookup messageNames[];
// Socket error numbers (errno values) under their names.
extern const Lookup wsaErrors[];
extern const Lookup opTypes[];
extern const Lookup jobStates[];
extern const Lookup jobAtmptStatuses[];
// Backup phases, which also name the restore phases.
extern const Lookup backupPhases[];
extern const Lookup pendingCauses[];
extern const Lookup inventoryTypes[];
extern const Lookup activityTypes[];
extern const Lookup compressionTypes[];
extern const Lookup compressionLocations[];
extern const Lookup clientTypes[];
extern const Lookup dbOperations[];
extern const Lookup filterNames[];
extern const Lookup capabilityNames[];
extern const Lookup jobStatuses[];
extern const Lookup bkpLevels[];
// By application type; the -1 row names every other type.
extern const Lookup dataProtectionTypes[];
extern const Lookup dataRecoveryTypes[];
// Codes to catalogue message ids.
extern const LookupLocaleMsg localizedJobStates[];
extern const LookupLocaleMsg localizedOpTypes[];
extern const LookupLocaleMsg ovReportTypes[];
extern const LookupLevelMsg bkpLevelMsgs[];
// The supported application types in order, ending with 0.
extern const uint32_t evSupportedAppTypes[];

// ---- Searches.

// The name of the first row with the code, else "Unknown" (also for a null table).
const char* lookupType(const Lookup* table, int code);
// The name of the first row whose code and application type both match; failing that, the name of
// the last row with the code and application type 0; else "Unknown".
const char* lookupTypeByApp(const Lookup64* table, long long code, long appType);
// The code of the first row whose name equals name without regard to case (Strcasecmp), -1 when
// none or an argument is null.
int lookupName(const Lookup* table, const char* name);
// The name of the first row with the code; failing that, the name of the last row whose code is
// -1; else "Unknown" (also for an empty or null table).
const char* lookupTypeOrDefault(const Lookup* table, int code);

// ---- Named getters: lookupType on their table unless said otherwise.

const char* getMessageName(int code);
const char* getWSAError(int code);
const char* getOpTypeName(int code);
const char* getJobStateName(int code);
const char* getJobAtmptStatusName(int code);
const char* getBackupPhaseName(int code);
const char* getRestorePhaseName(int code);
const char* getPendingCauseName(int code);
const char* getInventoryTypeName(int code);
const char* getActivityTypeName(int code);
const char* getCompressionTypeName(int code);
const char* getCompressionLocationName(int code);
const char* getClientTypeName(int code);
const char* getDBOperationName(int code);
const char* getFilterName(int code);
const char* getCapabilityName(int code);
const char* getJobStatusName(int code);
const char* getBkpLevelName(int code);
// lookupTypeOrDefault: every application type without a row of its own gets the -1 row's name.
const char* getDataProtectionTypeName(int code);
const char* getDataRecoveryTypeName(int code);

// The message id (low 32 bits) of the report type whose code equals code, -1 when none.
int getOvReportNameId(int code);
// True for the message types that travel in sequences: 7, 8, 9, 10, 33, 46, 47, 48, 44, 9222,
// 100000, 100001 and 100002.
bool IsSequentialMessage(int type);
// True when type is a client message type (clientMessages).
bool IsClientMessage(int type);
// The position (from 0) of appType among the supported application types, -1 when absent.
int getEvSupportedAppType(unsigned int appType);

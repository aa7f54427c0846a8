/*
 * Maps agent types, the index of kAgentTypes, to and from AM types, configuration sections and
 * catalogue display names. It also reads an agent's install status, version and home directory
 * through pInfo. Construction picks the type, converting an AM type first, and initialize resolves
 * the section once; every reader returns 0 or NULL without a section. The install status is cached
 * while non-zero and gates the version and directory readers, which keep their own results.
 * Failures copy pInfo's last error into lastErrorCode.
 */
#include "config/KWPI_ApplicationAgentBase.h"

#include <cstdio>

#include "events/EvEvent.h"
#include "log/EvDebug.h"

namespace {

// What the configuration knows of one agent type: its AM type, its section and the message id of
// its display name in the catalogue of application types (0: no name).
struct AgentTypeInfo {
    // 0 in rows that have no AM type; convertAMToEnumAAT and NameIdOf both return before searching
    // for 0, so such rows never match.
    unsigned long amType;
    const char* section;
    unsigned long nameId;
};

// Indexed by agent type.
const AgentTypeInfo kAgentTypes[] = {
    {0, nullptr, 0},  // 0
    {1, "FileSystemAgent", 0x14000025},  // 1
    {7, "LotusNotesDOCAgent", 0x1400002b},  // 2
    {6, "LotusNotesDBAgent", 0x1400002a},  // 3
    {4, "MSSQLAgent", 0x14000028},  // 4
    {9, "MSExchangeDBAgent", 0x1400002d},  // 5
    {8, "MSExchangeMBAgent", 0x1400002c},  // 6
    {3, "InformixAgent", 0x14000027},  // 7
    {2, "OracleAgent", 0x14000026},  // 8
    {5, "SybaseAgent", 0x14000029},  // 9
    {10, nullptr, 0x1400002e},  // 10
    {11, "FileSystemAgent", 0x1400007b},  // 11
    {12, nullptr, 0x14000031},  // 12
    {13, "NAS", 0x14000033},  // 13
    {15, "MSExchangeDBAgent", 0x1400002d},  // 14
    {14, "MSExchangeMBAgent", 0x1400002c},  // 15
    {19, "FileSystemAgent", 0x14000034},  // 16
    {20, "FileSystemAgent", 0x14000034},  // 17
    {17, "FileSystemAgent", 0x14000035},  // 18
    {18, "FileSystemAgent", 0x14000035},  // 19
    {22, "OracleAgent", 0x14000026},  // 20
    {23, "OracleAgent", 0x14000026},  // 21
    {16, "MSSQLAgent", 0x14000028},  // 22
    {0, nullptr, 0},  // 23
    {29, "FileSystemAgent", 0x1400007a},  // 24
    {25, nullptr, 0x14000038},  // 25
    {27, "VivovirMSExchangeDBAgent", 0x1400003c},  // 26
    {26, "VivovirMSExchangeMBAgent", 0x1400003b},  // 27
    {31, "VivovirMSExchangeDBAgent", 0x1400003c},  // 28
    {30, "VivovirMSExchangeMBAgent", 0x1400003b},  // 29
    {28, "VivovirFileSystemAgent", 0x1400003a},  // 30
    {32, "MSSharePoint", 0x14000037},  // 31
    {24, "SANVolBackup", 0x14000039},  // 32
    {33, "FileSystemAgent", 0x1400007b},  // 33
    {34, "FileSystemAgent", 0x1400007b},  // 34
    {35, "MSExchangePFAgent", 0x1400003e},  // 35
    {21, "FileSystemAgent", 0x1400007c},  // 36
    {36, "FileSystemAgent", 0x1400003d},  // 37
    {1004, "NDMP_API", 0x1400003f},  // 38
    {41, "Active Directory", 0x14000040},  // 39
    {40, "ProxyHost", 0x14000041},  // 40
    {1005, "CopyManager", 0x14000042},  // 41
    {1006, "Glancer Agent", 0},  // 42
    {42, "FileSystemAgent", 0x1400007b},  // 43
    {43, "FileSystemAgent", 0x1400007b},  // 44
    {44, "MSExchangeWebFolderAgent", 0x14000064},  // 45
    {45, "MSExchangeDMAgent", 0x14000046},  // 46
    {46, "MSSharepointDocAgent", 0x14000047},  // 47
    {47, "ReplicationGLRAgent", 0x14000048},  // 48
    {49, "iMAN_GLR_Agent", 0x14000049},  // 49
    {48, nullptr, 0x1400004b},  // 50
    {51, "LotusNotesDBAgent", 0x1400002a},  // 51
    {1007, "HotspotSnapshotAgent", 0x1400004a},  // 52
    {52, "LotusNotesDOCAgent", 0x1400002b},  // 53
    {1009, "NDMP_API", 0x1400004c},  // 54
    {1012, nullptr, 0x1400004d},  // 55
    {53, "MSExchangeDBAgent", 0x1400004e},  // 56
    {54, "MSExchangeMBAgent", 0x1400004f},  // 57
    {55, "MSExchangeWebFolderAgent", 0x14000064},  // 58
    {56, "MSExchangeDMAgent", 0x14000051},  // 59
    {57, "MSExchangeDMAgent", 0x14000052},  // 60
    {61, "OracleSapAgent", 0x14000053},  // 61
    {59, "LotusNotesDBAgent", 0x1400002a},  // 62
    {60, "LotusNotesDOCAgent", 0x1400002b},  // 63
    {58, "WinFSDataMigrator", 0x14000059},  // 64
    {1008, "TavorinEnabler", 0x14000054},  // 65
    {1010, "Centerra", 0x14000055},  // 66
    {62, "Db2Agent", 0x14000056},  // 67
    {37, "Db2Agent", 0x14000057},  // 68
    {1011, "Centerra", 0x14000058},  // 69
    {50, "ReplicationGLRAgent", 0x14000048},  // 70
    {63, "FileSystemAgent", 0x1400005c},  // 71
    {64, "FileSystemAgent", 0x1400005b},  // 72
    {65, "ImageLevel", 0x1400005a},  // 73
    {1016, "ContentIndexing", 0x1400005d},  // 74
    {1017, "OlvexEnabler", 0x1400005e},  // 75
    {66, "UnixFsDataMigrator", 0x1400005f},  // 76
    {1019, nullptr, 0x14000063},  // 77
    {1020, nullptr, 0x14000060},  // 78
    {67, "ExchangeArchiver", 0x14000065},  // 79
    {68, "ExchangeArchiver", 0x14000066},  // 80
    {69, "MSSharePoint", 0x14000067},  // 81
    {70, "MSSQLAgent", 0x14000028},  // 82
    {71, "GWDBAgent", 0x14000069},  // 83
    {72, "UnixRecoveryDirector", 0x1400006a},  // 84
    {73, "FileShareArchiverForFilers", 0x1400006b},  // 85
    {74, "FileSystemAgent", 0x1400006c},  // 86
    {75, "UnixImageGLR", 0x1400006d},  // 87
    {76, "Proxy Host Image Level", 0x1400006e},  // 88
    {1029, "SnapVault", 0x1400006f},  // 89
    {1031, "ONTAPSnapVault", 0x14000070},  // 90
    {79, "SapMaxDbAgent", 0x14000071},  // 91
    {1040, nullptr, 0x14000072},  // 92
    {1033, nullptr, 0x14000073},  // 93
    {81, "MSSQLAgent", 0x14000074},  // 94
    {82, "Exchange Public Folder Data Migrator", 0x14000075},  // 95
    {83, "Netware File System Data Migrator", 0x14000076},  // 96
    {84, "File Replication", 0x14000077},  // 97
    {85, "DataClassification", 0x14000078},  // 98
    {86, "NetwareFSAgent", 0x14000079},  // 99
    {87, nullptr, 0x1400006e},  // 100
    {1061, "HotspotSnapshotAgent", 0x1400007d},  // 101
    {77, "LotusNotesDBAgent", 0x1400002a},  // 102
    {1045, "Base", 0},  // 103
    {1046, "CopyManager", 0},  // 104
    {1047, "HotspotSnapshotAgent", 0},  // 105
    {1048, "NAS", 0},  // 106
    {1049, "WA", 0},  // 107
    {1050, "JavaGUI", 0},  // 108
    {1051, "JynetGUI", 0},  // 109
    {1066, "FilerSnapshot", 0x14000084},  // 110
    {1076, nullptr, 0x14000061},  // 111
    {1077, nullptr, 0x14000062},  // 112
    {0, "MSSharepointSRMAgent", 0},  // 113
    {105, "PrimaryCIForExchange", 0x1400008a},  // 114
    {0, nullptr, 0},  // 115
    {0, nullptr, 0},  // 116
};
// The array must have exactly KWPI_AAT_LAST + 1 rows, so adding an agent type without its row, or
// a row without a type, stops the build.
static_assert(sizeof kAgentTypes / sizeof kAgentTypes[0] == KWPI_ApplicationAgentBase::KWPI_AAT_LAST + 1,
              "one row per agent type");

// AM types that convert to an agent type other than through its own AM type.
const struct {
    // Searched before kAgentTypes, so these pairs win: 88 converts to agent type 13 although row
    // 13's own AM type is 13.
    unsigned long amType;
    int32_t agentType;
} kOtherAMTypes[] = {
    {88, 13}, {78, 47}, {1000, 55}, {1013, 65}, {89, 116}, {90, 115},
};

// Display names of AM types that are no agent type's own AM type.
const struct {
    // Searched only after kAgentTypes misses; an AM type listed in both, such as 105, takes its
    // name from kAgentTypes.
    unsigned long amType;
    unsigned long nameId;
} kOtherNames[] = {
    {88, 0x14000033},   {78, 0x14000047},   {1000, 0x1400004d}, {1013, 0x14000054}, {89, 0x1400007e},
    {90, 0x1400007f},   {91, 0x14000080},   {93, 0x14000085},   {103, 0x14000088},  {104, 0x14000089},
    {105, 0x1400008a},  {106, 0x1400008b},  {107, 0x1400008c},  {120, 0x1400008d},  {121, 0x1400009b},
    {122, 0x1400009c},  {124, 0x140000a2},  {131, 0x140000a2},  {125, 0x140000a3},  {126, 0x140000a4},
    {127, 0x140000a5},  {600, 0x1400008e},  {601, 0x1400008f},  {602, 0x14000090},  {604, 0x14000092},
    {605, 0x14000093},  {606, 0x14000094},  {607, 0x14000095},  {650, 0x14000096},  {652, 0x14000098},
    {1064, 0x14000082}, {1065, 0x14000083}, {1078, 0x14000099}, {1082, 0x1400009a}, {1086, 0x140000a7},
    {1087, 0x140000a7}, {1089, 0x140000a6}, {1102, 0x1400009f}, {1103, 0x140000a0}, {1104, 0x1400009d},
    {1106, 0x140000a1}, {1107, 0x1400009e}, {1125, 0x140000a8}, {1139, 0x140000a9},
};

// The one AM type whose name is no catalogue text.
const unsigned long kDesktopSearchServer = 1070;
// The AM type of agent type 114, which converts back to no agent type.
const unsigned long kExchangeContentIndexing = 105;

// Function tag of setSectionName's debug message.
const char kSetSectionName[] = "KWPI_ApplicationAgentBase::setSectionName";

// The message id of an AM type's display name, 0 when it has none.
unsigned long NameIdOf(unsigned long amType)
{
    if (amType == 0)
        return 0;
    // Scans every row, also those past KWPI_AAT_LAST_WITH_AM_TYPE, and the first row with the AM
    // type decides even when its id is 0: 1006 matches row 42 and gives 0 without consulting
    // kOtherNames.
    for (const AgentTypeInfo& info : kAgentTypes) {
        if (info.amType == amType)
            return info.nameId;
    }
    for (const auto& other : kOtherNames) {
        if (other.amType == amType)
            return other.nameId;
    }
    return 0;
}

}  // namespace

// Delegates, so every constructor ends in initialize.
KWPI_ApplicationAgentBase::KWPI_ApplicationAgentBase() : KWPI_ApplicationAgentBase(KWPI_AAT_FILESYSTEM) {}

KWPI_ApplicationAgentBase::KWPI_ApplicationAgentBase(KWPI_ApplicationAgentType type)
    : KWPI_NexClient(), sectionName(nullptr), agentType(KWPI_AAT_UNKNOWN), agentInstallStatus(0)
{
    initialize(type);
}

KWPI_ApplicationAgentBase::KWPI_ApplicationAgentBase(KWPI_ApplicationAgentType type, EvDebug* debug)
    : KWPI_NexClient(debug), sectionName(nullptr), agentType(KWPI_AAT_UNKNOWN), agentInstallStatus(0)
{
    initialize(type);
}

// Constructs with whatever convertAMToEnumAAT returns, which is KWPI_AAT_UNKNOWN for an AM type
// neither table maps.
KWPI_ApplicationAgentBase::KWPI_ApplicationAgentBase(unsigned long amType)
    : KWPI_ApplicationAgentBase(convertAMToEnumAAT(amType))
{
}

KWPI_ApplicationAgentBase::KWPI_ApplicationAgentBase(unsigned long amType, EvDebug* debug)
    : KWPI_ApplicationAgentBase(convertAMToEnumAAT(amType), debug)
{
}

KWPI_ApplicationAgentBase::~KWPI_ApplicationAgentBase() {}

void KWPI_ApplicationAgentBase::initialize(KWPI_ApplicationAgentType type)
{
    // Cleared first so that setSectionName, which keeps a section already set, resolves it for the
    // new type.
    sectionName = nullptr;
    lastErrorCode = 0;
    agentVersion[0] = '\0';
    aatName[0] = '\0';
    agentType = type;
    agentInstallStatus = 0;
    setSectionName();
}

void KWPI_ApplicationAgentBase::setSectionName()
{
    if (sectionName != nullptr)
        return;
    // Types outside 0..KWPI_AAT_LAST_WITH_AM_TYPE keep no section; rows inside it whose section is
    // nullptr also end in the log below.
    if (agentType >= 0 && agentType <= KWPI_AAT_LAST_WITH_AM_TYPE)
        sectionName = kAgentTypes[agentType].section;
    if (sectionName == nullptr) {
        // The message goes to a local EvDebug, not to a debug log handed to the constructor.
        EvDebug log;
        log.Debug(kSetSectionName, "Unknown AgentType=%d", static_cast<int>(agentType));
    }
}

KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType KWPI_ApplicationAgentBase::getClassEnumAAT() const
{
    return agentType;
}

KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType KWPI_ApplicationAgentBase::convertAMToEnumAAT(unsigned long amType)
{
    // 0 is refused here so that rows without an AM type never match.
    if (amType == 0 || amType == kExchangeContentIndexing)
        return KWPI_AAT_UNKNOWN;
    // Example: 88 returns 13 here, while 7 misses this table and the scan below finds it in row 2.
    for (const auto& other : kOtherAMTypes) {
        if (other.amType == amType)
            return static_cast<KWPI_ApplicationAgentType>(other.agentType);
    }
    // The lowest matching type wins; rows past KWPI_AAT_LAST_WITH_AM_TYPE are not searched, unlike
    // in NameIdOf.
    for (int32_t type = 1; type <= KWPI_AAT_LAST_WITH_AM_TYPE; ++type) {
        if (kAgentTypes[type].amType == amType)
            return static_cast<KWPI_ApplicationAgentType>(type);
    }
    return KWPI_AAT_UNKNOWN;
}

unsigned long KWPI_ApplicationAgentBase::convertEnumToAMAAT(KWPI_ApplicationAgentType type)
{
    // Type 0 and types past KWPI_AAT_LAST_WITH_AM_TYPE map to AM type 0. Round trip example: type
    // 2 gives 7, and 7 converts back to 2.
    if (type < 1 || type > KWPI_AAT_LAST_WITH_AM_TYPE)
        return 0;
    return kAgentTypes[type].amType;
}

unsigned long KWPI_ApplicationAgentBase::getClassAMAAT() const
{
    return convertEnumToAMAAT(agentType);
}

const char* KWPI_ApplicationAgentBase::getAATName(unsigned long amType)
{
    // aatName is one buffer per object: each call overwrites it, so a text returned earlier
    // changes. An AM type without a name id yields the empty text.
    aatName[0] = '\0';
    if (amType == kDesktopSearchServer) {
        snprintf(aatName, sizeof aatName, "%s", "Desktop Search Server");
        return aatName;
    }
    unsigned long id = NameIdOf(amType);
    if (id != 0)
        EvGetLocTextFormat(id, aatName, sizeof aatName, 0);
    return aatName;
}

// Goes through the AM type, so a type that converts to AM type 0 gets the empty name.
const char* KWPI_ApplicationAgentBase::getAATName(KWPI_ApplicationAgentType type)
{
    return getAATName(convertEnumToAMAAT(type));
}

const char* KWPI_ApplicationAgentBase::getAATName()
{
    return getAATName(agentType);
}

uint32_t KWPI_ApplicationAgentBase::getAgentInstallStatus(const char* client, bool refresh)
{
    // As with the other caches, a status of 0 cannot be told from unread and is read again on
    // every call.
    if (agentInstallStatus != 0 && !refresh)
        return agentInstallStatus;
    // Nothing is stored on this path, so a refresh with a NULL client returns 0 but leaves any
    // earlier cached status in place.
    if (client == nullptr || sectionName == nullptr)
        return 0;
    // Example: client "host1" with section "OracleAgent" reads nINSTALL under
    // Machines\host1\OracleAgent.
    const std::string key = std::string("Machines\\") + client + "\\" + sectionName;
    unsigned long status = 0;
    if (!pInfo->getNumber(key.c_str(), "nINSTALL", &status)) {
        // A failed read clears the cache, so invalidApplicationAgentType then sees the agent as
        // not installed.
        agentInstallStatus = 0;
        lastErrorCode = pInfo->lastError;
        return 0;
    }
    // The number is cut to 32 bits.
    agentInstallStatus = static_cast<uint32_t>(status);
    return agentInstallStatus;
}

bool KWPI_ApplicationAgentBase::invalidApplicationAgentType(const char* client)
{
    // A cached non-zero status counts as valid without reading again. Otherwise the status is
    // re-read with refresh, which fills the cache that isAgentInstallStatus compares.
    if (agentInstallStatus != 0)
        return false;
    return getAgentInstallStatus(client, true) == 0;
}

bool KWPI_ApplicationAgentBase::isAgentInstallStatus(const char* client, unsigned long status)
{
    // The comparison uses agentInstallStatus, which the check on the left has just filled, so the
    // order of the two operands matters.
    return !invalidApplicationAgentType(client) && agentInstallStatus == status;
}

bool KWPI_ApplicationAgentBase::isAgentInstallActive(const char* client)
{
    return isAgentInstallStatus(client, INSTALL_ACTIVE);
}

bool KWPI_ApplicationAgentBase::isAgentInstallInactive(const char* client)
{
    return isAgentInstallStatus(client, INSTALL_INACTIVE);
}

bool KWPI_ApplicationAgentBase::isAgentInstallFailed(const char* client)
{
    return isAgentInstallStatus(client, INSTALL_FAILED);
}

const char* KWPI_ApplicationAgentBase::getAgentVersion(const char* client)
{
    // The install check comes first, so a missing or zero status makes the version NULL even when
    // the section holds one.
    if (invalidApplicationAgentType(client))
        return nullptr;
    if (agentVersion[0] != '\0')
        return agentVersion;
    if (sectionName == nullptr)
        return nullptr;
    // Read from the agent's own section, not from the client's Machines key, with 256 as the size.
    // The text is kept until initialize clears it.
    if (!pInfo->getString(sectionName, "sVERSION", agentVersion, 256)) {
        agentVersion[0] = '\0';
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    return agentVersion;
}

const char* KWPI_ApplicationAgentBase::getAgentDirectory(const char* client)
{
    if (invalidApplicationAgentType(client) || sectionName == nullptr)
        return nullptr;
    if (!agentDirectory.empty())
        return agentDirectory.c_str();
    // Kept once read, like the version. On failure the error text is copied as well, which the
    // other readers do not do.
    if (!pInfo->getString(sectionName, "dHOME", &agentDirectory)) {
        agentDirectory.clear();
        lastErrorCode = pInfo->lastError;
        lastErrorText = pInfo->lastErrorText;
        return nullptr;
    }
    return agentDirectory.c_str();
}

// True only for the listed numbers; any other value, negative ones included, is false.
bool IsUnixFsBackupSetType(int type)
{
    switch (type) {
    case 1: case 11: case 17: case 18: case 19: case 20: case 21: case 29: case 33: case 34: case 36: case 41:
    case 42: case 43: case 58: case 63: case 64: case 73: case 74: case 83: case 91: case 93: case 106:
        return true;
    default:
        return false;
    }
}

int GetAppType()
{
    // The same number for every call, independent of any object.
    return 29;
}

char* pathconvert(char* path)
{
    if (path == nullptr)
        return nullptr;
    char* at = path;
    // Replaces each backslash in place, e.g. a\b\c becomes a/b/c. The result points at the
    // terminating NUL, not at the start of path.
    for (; *at != '\0'; ++at) {
        if (*at == '\\')
            *at = '/';
    }
    return at;
}

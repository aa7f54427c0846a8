// What the installer recorded in the instance: installed packages, the patch list of a package,
// the laptop backup mode of the storage host role, feature switches, the interface language,
// per-application debug levels and the binary set.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "config/KWPlatformInfo.h"
#include "foundation/CLogWriterInterface.h"
#include "foundation/FXDecimal.h"
#include "foundation/FXString.h"
#include "log/EvDebug.h"

// Cloud laptop flag cached for all instances: -1 unread, 1 cloud, 0 not. setLaptopBackupMode and
// IsCloudLaptopClient fill it; RefreshIsCloudLaptopClient and resetLaptopCachesForTest set it back
// to -1.
int KWPlatformInfo::m_iCloudLaptopClient = -1;
// Shared by all instances. It becomes true when getLaptopBackupMode reads an active mode, and
// false when the mode is set to off or the caches are reset.
bool KWPlatformInfo::m_bScheduleLoaded = false;

namespace {

const char kStowhand[] = "Stowhand";
const char kLaptopMode[] = "LaptopBackupMode";
const char kLaptopSuspend[] = "LaptopBackupSuspend";
// Name under which both getPatchList overloads write their debug line.
const char kPatchListFunction[] = "KWPlatformInfo::getPatchList";
// Room of the service pack key and of the chosen service pack's name and text.
const size_t kPatchBuffer = 1024;

// Package names that keep their updates under another package's key.
const struct {
    // Matched case-insensitively by getPatchList(char*). For example, "kwovsh" reads
    // "~Updates/Stowhand".
    const char* name;
    const char* package;
} kPackagesByName[] = {
    {"KWOvBase", "NexClient"},
    {"KWOvSDM", "SDM"},
    {"KWOvTavorinA", "TavorinAgent"},
    {"KWOvSH", "Stowhand"},
};

// The package whose updates an application type's patch list reads; null for a type without one.
const char* PackageOfType(int type)
{
    // Several types share one package: 17 and 74 both read the KWOvGLR updates, and 51 and 77 both
    // read KWOvLndbGLR.
    switch (type) {
    case 1: case 17: case 18: case 19: case 20: case 21: case 29: case 36: case 63: case 64: case 74:
        return "KWOvGLR";
    case 2: case 22: case 23:
        return "KWOvOrGLR";
    case 3:
        return "KWOvIfGLR";
    case 5:
        return "KWOvSybGLR";
    case 25:
        return "KWOvProxyGLR";
    case 48:
        return "SDM";
    case 50:
        return "TavorinAgent";
    case 51: case 77:
        return "KWOvLndbGLR";
    case 61:
        return "KWOvOrSAP";
    case 62:
        return "KWOvDB2";
    case 66:
        return "KWOvFSDM";
    case 79:
        return "KWOvSAPMAXDB";
    case 86:
        return "KWOvOES";
    case 1001:
        return "NexClient";
    case 1002:
        return "Stowhand";
    case 1003:
        return "KWOvNAS";
    case 1004:
        return "KWOvNRS";
    case 1005:
        return "KWOvCM";
    case 1007:
        return "KWOvVYBF";
    default:
        return nullptr;
    }
}

// The service pack number of a ServicePacks value name: the number after its first "_SP", 0 when
// it has none.
int32_t ServicePackNumber(const std::string& name)
{
    // For "Pack_SP12", the text "12" is handed to FXDecimalInt32. Only the first "_SP" counts.
    std::string::size_type at = name.find("_SP");
    return at == std::string::npos ? 0 : FXDecimalInt32(name.c_str() + at + 3);
}

// The text after the last "_" of an update value name; false when the name has none.
bool UpdateOfName(const std::string& name, std::string& update)
{
    // Splits at the last underscore, so "KB_Update_045" gives "045", with its leading zero kept.
    std::string::size_type at = name.rfind('_');
    if (at == std::string::npos)
        return false;
    update = name.substr(at + 1);
    return true;
}

// Copies text into a buffer of kPatchBuffer bytes, cut to fit.
void CopyPatchText(char* buffer, const std::string& text)
{
    // snprintf always terminates and cuts the text at kPatchBuffer - 1 bytes.
    snprintf(buffer, kPatchBuffer, "%s", text.c_str());
}

}  // namespace

// Every subkey becomes an entry. A name that does not start with a number is added as 0, unlike in
// the VM variant, which drops it.
bool KWPlatformInfo::GetListOfInstalledPackages(std::vector<int>& ids)
{
    ids.clear();
    std::list<std::string> names;
    if (!getSubKeys("Installer/Subsystems", &names))
        return false;
    for (const std::string& name : names) {
        int id = 0;
        if (sscanf(name.c_str(), "%d", &id) != 1)
            id = 0;
        ids.push_back(id);
    }
    return true;
}

bool KWPlatformInfo::GetListOfInstalledPackagesOnVM(const char* machine, std::vector<int>& ids)
{
    ids.clear();
    // A null or empty machine name leaves ids empty and returns what invalidArguments returns.
    if (machine == nullptr || *machine == '\0')
        return invalidArguments(__PRETTY_FUNCTION__);
    std::list<std::string> names;
    if (!getSubKeys(("Installer/Machines/" + std::string(machine) + "/Subsystems").c_str(), &names))
        return false;
    for (const std::string& name : names) {
        int id = 0;
        // Names that are not numbers, and the id 0, are left out.
        if (sscanf(name.c_str(), "%d", &id) == 1 && id != 0)
            ids.push_back(id);
    }
    return true;
}

bool KWPlatformInfo::IsThisPackageInstalled(int id)
{
    unsigned long value = 0;
    std::string section = FXString::Format("Installer\\Subsystems\\%d", id);
    // Only an nINSTALL of exactly 1 counts. A missing field, 0 or 2 all give false.
    return getNumber(section.c_str(), "nINSTALL", &value) && static_cast<uint32_t>(value) == 1;
}

bool KWPlatformInfo::IsFullSHInstalled()
{
    return IsThisPackageInstalled(1301);
}

bool KWPlatformInfo::IsCoreSHInstalled()
{
    return IsThisPackageInstalled(1305);
}

// Rebuilds patchList for the type and returns a pointer into it. The pointer is only good until
// patchList next changes. A type without a package gets an empty string.
const char* KWPlatformInfo::getPatchList(int applicationType)
{
    patchList.clear();
    const char* package = PackageOfType(applicationType);
    // A type without a package has no updates to read.
    if (package != nullptr) {
        std::string key = std::string("~Updates/") + package;
        // &key[0] gives the writable char* that GetPatchSPFromReg takes. The string stays alive
        // for the call.
        GetPatchSPFromReg(&key[0]);
    }
    // Logged only when logErrors is set, whereas the by-name overload always logs.
    if (logErrors != 0) {
        EvDebug log;
        log.Debug(kPatchListFunction, "PatchList - platformType=%d, PatchString=%s", applicationType,
                  patchList.c_str());
    }
    return patchList.c_str();
}

const char* KWPlatformInfo::getPatchList(char* packageName)
{
    patchList.clear();
    if (packageName == nullptr || *packageName == '\0') {
        invalidArguments(__PRETTY_FUNCTION__);
        return patchList.c_str();
    }
    const char* package = packageName;
    // The loop has no break, so the last match would win. The names in the table differ, so at
    // most one matches.
    for (const auto& entry : kPackagesByName) {
        if (strcasecmp(entry.name, packageName) == 0)
            package = entry.package;
    }
    std::string key = FXString::Format("~Updates/%s", package);
    GetPatchSPFromReg(&key[0]);
    EvDebug log;
    log.Debug(kPatchListFunction, "PatchList - Pkgname=%s, PatchString=%s", packageName, patchList.c_str());
    return patchList.c_str();
}

bool KWPlatformInfo::GetPatchSPFromReg(char* key)
{
    if (key == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    // For key "~Updates/SDM", this gives "~Updates/SDM/ServicePacks".
    char spKey[kPatchBuffer];
    snprintf(spKey, sizeof spKey, "%s/ServicePacks", key);
    char spName[kPatchBuffer] = "";
    char spValue[kPatchBuffer] = "";
    // When the ServicePacks key cannot be read, the result is a plain comma list of updates with
    // no "ServicePack:" part.
    if (GetHighestSPAndItsPatches(spKey, spName, spValue) == 0)
        return GetPatchesOnly(key);
    // When the chosen name has no "_SP", patchList stays empty, and the parts added later begin
    // with ";".
    const char* number = strstr(spName, "_SP");
    if (number != nullptr)
        patchList = std::string("ServicePack:") + (number + 3);
    return UpdatePatchList(key, spValue);
}

// Picks the value with the highest service pack number under key. It returns 1 even when the key
// has no values, leaving spName and spValue as the empty strings the caller set.
int KWPlatformInfo::GetHighestSPAndItsPatches(char* key, char* spName, char* spValue)
{
    if (key == nullptr || spName == nullptr || spValue == nullptr) {
        invalidArguments(__PRETTY_FUNCTION__);
        return 0;
    }
    std::map<std::string, std::string> values;
    if (!getRegValues(key, &values))
        return 0;
    // chosen makes the first value count even when its number is 0. The map is walked in name
    // order, so of "A_SP2", "B_SP3" and "C_SP3", "B_SP3" is kept.
    bool chosen = false;
    int32_t highest = 0;
    for (const auto& value : values) {
        int32_t number = ServicePackNumber(value.first);
        // On equal numbers the earlier name stays.
        if (chosen && number <= highest)
            continue;
        chosen = true;
        highest = number;
        CopyPatchText(spName, value.first);
        CopyPatchText(spValue, value.second);
    }
    return 1;
}

// Appends to the "ServicePack:N" already in patchList, giving for example
// "ServicePack:3;AdditionalUpdates:7,9;MissingUpdates:004".
bool KWPlatformInfo::UpdatePatchList(char* key, char* spValue)
{
    if (key == nullptr || spValue == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    std::map<std::string, std::string> values;
    if (!getRegValues(key, &values))
        return false;

    // The service pack's updates, in any notation strtol takes in base 0 ("010" is 8).
    std::set<int32_t> inServicePack;
    // Any non-digit acts as a separator, and each run that starts with a digit is parsed. "4,
    // 7;010" gives {4, 7, 8}.
    for (const char* at = spValue; *at != '\0';) {
        if (!isdigit(static_cast<unsigned char>(*at))) {
            ++at;
            continue;
        }
        char* end = nullptr;
        long long number = strtoll(at, &end, 0);
        // Values are capped at INT32_MAX on the high side only.
        inServicePack.insert(static_cast<int32_t>(number > INT32_MAX ? INT32_MAX : number));
        // strtoll always moves past a leading digit, and the fallback of one byte guarantees the
        // loop advances.
        at = end > at ? end : at + 1;
    }

    std::set<int32_t> present;
    std::string additional;
    for (const auto& value : values) {
        std::string update;
        if (!UpdateOfName(value.first, update))
            continue;
        int32_t number = FXDecimalInt32(update.c_str());
        // An update that is obsoleted, or that is part of the service pack, counts as present and
        // is not listed as additional.
        if (value.second.find("Obsoleted") != std::string::npos || inServicePack.count(number) != 0) {
            present.insert(number);
            continue;
        }
        // The additional list keeps each update's text exactly as it appears in the name, so "045"
        // stays "045".
        additional += additional.empty() ? "AdditionalUpdates:" + update : "," + update;
    }
    if (!additional.empty())
        patchList += ";" + additional;

    std::string missing;
    // The set is walked in ascending order, and %03d pads the number, so 4 becomes "004".
    for (int32_t number : inServicePack) {
        if (present.count(number) != 0)
            continue;
        std::string text = FXString::Format("%03d", number);
        missing += missing.empty() ? "MissingUpdates:" + text : "," + text;
    }
    if (!missing.empty())
        patchList += ";" + missing;
    return true;
}

bool KWPlatformInfo::GetPatchesOnly(char* key)
{
    if (key == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    std::map<std::string, std::string> values;
    if (!getRegValues(key, &values))
        return false;
    // Obsoleted or prevented updates, and names without an underscore, are skipped. The result is,
    // for example, "012,015".
    for (const auto& value : values) {
        std::string update;
        if (value.second.find("Obsoleted") != std::string::npos ||
            value.second.find("Prevented") != std::string::npos || !UpdateOfName(value.first, update))
            continue;
        if (!patchList.empty())
            patchList += ",";
        patchList += update;
    }
    return true;
}

// Stores the mode and updates the cached cloud flag, so IsCloudLaptopClient agrees without reading
// the store again. Turning the mode off also clears the schedule flag.
void KWPlatformInfo::setLaptopBackupMode(KWPI_LaptopBackupMode mode)
{
    FX_LOG(0, "SET LaptopBackupMode MODE TO %d", static_cast<int>(mode));
    setNumber(kStowhand, kLaptopMode, static_cast<unsigned long>(mode));
    m_iCloudLaptopClient = mode == KWPI_LAPTOP_BACKUP_CLOUD ? 1 : 0;
    if (mode == KWPI_LAPTOP_BACKUP_OFF) {
        FX_LOG(0, "LaptopBackupMode MODE is %d. Set m_bScheduleLoaded to false", static_cast<int>(mode));
        m_bScheduleLoaded = false;
    }
}

namespace {

// The stored mode, 0 when missing or not a known mode.
KWPI_LaptopBackupMode ReadLaptopMode(KWPlatformInfo& info)
{
    unsigned long value = 0;
    // A value of 3 or more is treated as off, the same as a missing field.
    if (!info.getNumber(kStowhand, kLaptopMode, &value) || static_cast<uint32_t>(value) >= 3)
        return KWPI_LAPTOP_BACKUP_OFF;
    return static_cast<KWPI_LaptopBackupMode>(value);
}

// The mode is wanted and laptop jobs are not suspended.
bool LaptopJobAllowed(KWPlatformInfo& info, KWPI_LaptopBackupMode wanted)
{
    KWPI_LaptopBackupMode mode = ReadLaptopMode(info);
    unsigned long suspended = 0;
    // A nonzero suspend field blocks both classic and cloud jobs, whatever the mode.
    if (info.getNumber(kStowhand, kLaptopSuspend, &suspended) && static_cast<uint32_t>(suspended) != 0)
        return false;
    return mode == wanted;
}

}  // namespace

KWPI_LaptopBackupMode KWPlatformInfo::getLaptopBackupMode()
{
    KWPI_LaptopBackupMode mode = ReadLaptopMode(*this);
    // Reading an active mode sets the flag on the first such read. It stays set until the mode is
    // set to off or the caches are reset.
    if (mode != KWPI_LAPTOP_BACKUP_OFF && !m_bScheduleLoaded) {
        FX_LOG(0, "LaptopBackupMode MODE is %lu. Set m_bScheduleLoaded to true", static_cast<unsigned long>(mode));
        m_bScheduleLoaded = true;
    }
    return mode;
}

bool KWPlatformInfo::IsClassicLaptopJobAllowed()
{
    return LaptopJobAllowed(*this, KWPI_LAPTOP_BACKUP_CLASSIC);
}

bool KWPlatformInfo::IsCloudLaptopJobAllowed()
{
    return LaptopJobAllowed(*this, KWPI_LAPTOP_BACKUP_CLOUD);
}

bool KWPlatformInfo::IsCloudLaptopClient()
{
    // Once the flag is cached, the store is read again only after RefreshIsCloudLaptopClient or a
    // reset. Changes made other than through setLaptopBackupMode are not seen until then.
    if (m_iCloudLaptopClient != -1)
        return m_iCloudLaptopClient != 0;
    m_iCloudLaptopClient = ReadLaptopMode(*this) == KWPI_LAPTOP_BACKUP_CLOUD ? 1 : 0;
    return m_iCloudLaptopClient != 0;
}

bool KWPlatformInfo::RefreshIsCloudLaptopClient()
{
    m_iCloudLaptopClient = -1;
    return IsCloudLaptopClient();
}

void KWPlatformInfo::resetLaptopCachesForTest()
{
    m_iCloudLaptopClient = -1;
    m_bScheduleLoaded = false;
}

bool KWPlatformInfo::IsFeatureEnabled(const char* feature)
{
    if (feature == nullptr)
        return false;
    unsigned long value = 0;
    // A feature with no field counts as disabled.
    return getNumber("Features", feature, &value) && static_cast<uint32_t>(value) != 0;
}

int KWPlatformInfo::GetLanguageID()
{
    unsigned long value = 0;
    if (!getNumber("Base", "nLanguageID", &value))
        return -1;
    // The cast turns the value back into a signed number, so a stored -1, read as 4,294,967,295,
    // returns as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int KWPlatformInfo::getAppDebugLevel(const char* application)
{
    if (application == nullptr)
        return -1;
    char name[1024];
    // Whitespace becomes underscores, so "Job Manager" looks up "Job_Manager_DEBUGLEVEL". Names
    // longer than the buffer are cut at 1023 bytes.
    snprintf(name, sizeof name, "%s_DEBUGLEVEL", application);
    for (char* at = name; *at != '\0'; ++at) {
        if (isspace(static_cast<unsigned char>(*at)))
            *at = '_';
    }
    unsigned long value = 0;
    // A level of 0 is treated the same as a missing field.
    if (!getNumber("EventManager", name, &value) || static_cast<uint32_t>(value) == 0)
        return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int KWPlatformInfo::getBinarySetId()
{
    std::string text;
    // A null section maps to "~", the root key. A missing field gives 0.
    if (!getString(nullptr, "sBinarySetID", &text))
        return 0;
    return FXDecimalInt32(text.c_str());
}

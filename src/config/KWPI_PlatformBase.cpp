/*
 * Works out which platform role an object stands for and reads that role's settings through the
 * KWPlatformInfo accessor pInfo, which every constructor takes from the KWPI_Base member before
 * initialize runs. Most role readers start with invalidKWPlatform. It compares the machine's
 * current platform bits, read through pBase, with the class type and sets lastErrorCode when they
 * differ. Directory and name lookups land in string members whose c_str pointers are handed back.
 * Install status and the host-name override are kept in integer members, each with its own rule
 * for when it is read again.
 */
#include "config/KWPI_PlatformBase.h"

#include "config/KwConfigText.h"

namespace {

// The machine lacks the role an object stands for.
const int32_t kWrongPlatform = 0x1400000B;

}  // namespace

KWPI_PlatformBase::KWPI_PlatformBase() : KWPI_PlatformBase(KWPI_PLATFORM_UNKNOWN) {}

KWPI_PlatformBase::KWPI_PlatformBase(KWPI_PlatformType type)
    : varIzuzodOverride(-1), lastErrorCode(0), pInfo(nullptr), pBase(&base), installStatus(0),
      classPlatformType(KWPI_PLATFORM_UNKNOWN)
{
    // pInfo is copied from base before initialize runs, because initialize reads the machine bits
    // through pInfo when type is 0.
    pInfo = base.pInfo;
    initialize(type);
}

// A number that is not exactly one listed role becomes 0. For example 3 (NexServe plus Stowhand)
// turns into KWPI_PLATFORM_UNKNOWN, so the role is then chosen from the machine's bits.
KWPI_PlatformBase::KWPI_PlatformBase(unsigned long type) : KWPI_PlatformBase(convertPIDToEnumPlatformType(type)) {}

KWPI_PlatformBase::KWPI_PlatformBase(KWPI_PlatformType type, EvDebug* debug)
    : varIzuzodOverride(-1), lastErrorCode(0), pInfo(nullptr), base(debug), pBase(&base), installStatus(0),
      classPlatformType(KWPI_PLATFORM_UNKNOWN)
{
    // Same order as the other constructor: pInfo must be set before initialize can read the
    // machine bits.
    pInfo = base.pInfo;
    initialize(type);
}

KWPI_PlatformBase::KWPI_PlatformBase(unsigned long type, EvDebug* debug)
    : KWPI_PlatformBase(convertPIDToEnumPlatformType(type), debug)
{
}

KWPI_PlatformBase::~KWPI_PlatformBase() {}

int KWPI_PlatformBase::initialize(KWPI_PlatformType type)
{
    varIzuzodOverride = -1;
    installStatus = 0;
    lastErrorCode = 0;
    // An explicit type is taken as given, without asking the machine; a mismatch only shows later
    // through invalidKWPlatform.
    if (type != KWPI_PLATFORM_UNKNOWN) {
        classPlatformType = type;
        return 0;
    }
    // A machine of several roles is served as NexServe first, then as client, then as storage
    // host.
    uint32_t bits = pInfo->getKWPlatformType();
    // Example: bits 6 (Stowhand plus Gleaner) give Gleaner, since the Gleaner test comes before
    // the Stowhand test.
    if (bits & KWPI_PLATFORM_NEXSERVE)
        classPlatformType = KWPI_PLATFORM_NEXSERVE;
    else if (bits & KWPI_PLATFORM_GLEANER)
        classPlatformType = KWPI_PLATFORM_GLEANER;
    else if (bits & KWPI_PLATFORM_STOWHAND)
        classPlatformType = KWPI_PLATFORM_STOWHAND;
    else
        classPlatformType = KWPI_PLATFORM_UNKNOWN;
    return 0;
}

int KWPI_PlatformBase::setFocus(const char* name)
{
    // The accessor's boolean becomes 1 or 0; none of the cached members are touched here.
    return pInfo->setFocus(name) ? 1 : 0;
}

unsigned long KWPI_PlatformBase::validatePIDPlatformType(unsigned long type)
{
    // Only single listed values pass. Combined bits such as 5, or unlisted bits such as 32, return
    // 0.
    switch (type) {
    case KWPI_PLATFORM_NEXSERVE:
    case KWPI_PLATFORM_STOWHAND:
    case KWPI_PLATFORM_GLEANER:
    case KWPI_PLATFORM_NEXSERVE_COMPANION:
    case KWPI_PLATFORM_NEXNET:
    case KWPI_PLATFORM_JEVRANOSDK:
    case KWPI_PLATFORM_RESERVED:
        return type;
    default:
        return 0;
    }
}

unsigned long KWPI_PlatformBase::convertEnumToPIDPlatformType(KWPI_PlatformType type)
{
    // Both conversions go through validation, so a value outside the list maps to 0 in either
    // direction.
    return validatePIDPlatformType(static_cast<unsigned long>(type));
}

KWPI_PlatformBase::KWPI_PlatformType KWPI_PlatformBase::convertPIDToEnumPlatformType(unsigned long type)
{
    return static_cast<KWPI_PlatformType>(validatePIDPlatformType(type));
}

KWPI_PlatformBase::KWPI_PlatformType KWPI_PlatformBase::getKWPlatformType()
{
    // The kept class type, with no read of the machine; same value as getClassEnumPlatformType.
    return classPlatformType;
}

KWPI_PlatformBase::KWPI_PlatformType KWPI_PlatformBase::getClassEnumPlatformType() const
{
    return classPlatformType;
}

unsigned long KWPI_PlatformBase::getClassPIDPlatformType() const
{
    return convertEnumToPIDPlatformType(classPlatformType);
}

uint32_t KWPI_PlatformBase::getSystemKWPlatformType()
{
    // Read afresh through the base on each call.
    return pBase->getPlatformType();
}

const char* KWPI_PlatformBase::getPlatformTypeName(unsigned long type)
{
    // Only the three roles that have sections get a name; 8, 16, 128 and 256 fall through to
    // "UnKnown".
    switch (type) {
    case KWPI_PLATFORM_NEXSERVE:
        return "Varizuzod";
    case KWPI_PLATFORM_STOWHAND:
        return "Stowhand";
    case KWPI_PLATFORM_GLEANER:
        return "Gleaner";
    default:
        return "UnKnown";
    }
}

const char* KWPI_PlatformBase::getPlatformTypeName(KWPI_PlatformType type)
{
    return getPlatformTypeName(convertEnumToPIDPlatformType(type));
}

const char* KWPI_PlatformBase::getPlatformTypeName()
{
    return getPlatformTypeName(classPlatformType);
}

bool KWPI_PlatformBase::verifyCurrentPlatformType(KWPI_PlatformType type)
{
    // The bits are read again on every check, so a role check reflects the machine's current
    // state.
    uint32_t bits = pBase->getPlatformType();
    // 0 means the base could not give the bits, so its error code is passed on instead of the
    // wrong-platform code.
    if (bits == 0) {
        lastErrorCode = pBase->lastErrorCode;
        return false;
    }
    unsigned long wanted = convertEnumToPIDPlatformType(type);
    // Every wanted bit must be present. For class type 4, bits 5 give 5&4 = 4, which passes, while
    // bits 3 give 0, which fails. A class type of 0 converts to 0, and that test then passes for
    // any non-zero bits.
    if ((bits & wanted) == wanted)
        return true;
    lastErrorCode = kWrongPlatform;
    return false;
}

bool KWPI_PlatformBase::invalidKWPlatform()
{
    return !verifyCurrentPlatformType(classPlatformType);
}

const char* KWPI_PlatformBase::roleSection() const
{
    switch (classPlatformType) {
    case KWPI_PLATFORM_STOWHAND:
        return "Stowhand";
    case KWPI_PLATFORM_GLEANER:
        return "Gleaner";
    default:
        return nullptr;
    }
}

const char* KWPI_PlatformBase::getHomeDirectory()
{
    if (invalidKWPlatform())
        return nullptr;
    // Once homeDirectory is filled, later calls return it without asking the accessor, even after
    // setFocus.
    if (!homeDirectory.empty())
        return homeDirectory.c_str();
    const char* section = nullptr;
    // NexServe and its companion share the "NexServe" section, NexNet has its own, and Stowhand
    // and Gleaner come from roleSection.
    switch (classPlatformType) {
    case KWPI_PLATFORM_NEXSERVE:
    case KWPI_PLATFORM_NEXSERVE_COMPANION:
        section = "NexServe";
        break;
    case KWPI_PLATFORM_NEXNET:
        section = "NexNet";
        break;
    default:
        section = roleSection();
        break;
    }
    if (section == nullptr)
        return nullptr;
    // getDirectory fills homeDirectory directly; on failure the accessor's lastError is copied
    // into lastErrorCode.
    if (!pInfo->getDirectory(section, "dHOME", &homeDirectory)) {
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    return homeDirectory.c_str();
}

int KWPI_PlatformBase::checkVarizuzodOverride()
{
    // An invalid role returns -1 without storing it, so the kept override stays as it was.
    if (invalidKWPlatform())
        return -1;
    int result = 0;
    const char* section = roleSection();
    if (section != nullptr) {
        char host[257] = {0};
        if (pInfo->getString(section, "sNSHOSTNAME", host, static_cast<int>(sizeof(host))))
            result = 1;
        else
            result = pInfo->lastError == -3 ? 0 : -1;
    }
    // Stored for every result, including 0 for roles without a section, so those roles are not
    // read again.
    varIzuzodOverride = result;
    return result;
}

int KWPI_PlatformBase::getVarIzuzodOverride(bool refresh)
{
    // -1 marks both "not yet checked" and "failed read", so after a failed read the next call
    // checks again.
    if (varIzuzodOverride == -1 || refresh)
        checkVarizuzodOverride();
    return varIzuzodOverride;
}

const char* KWPI_PlatformBase::getConfigDirectoryBase()
{
    if (invalidKWPlatform())
        return nullptr;
    // Cached the same way as the home directory: the first successful read is kept.
    if (!configDirectory.empty())
        return configDirectory.c_str();
    const char* section = roleSection();
    if (section == nullptr)
        return nullptr;
    if (!pInfo->getDirectory(section, "dCONFIGDIR", &configDirectory)) {
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    return configDirectory.c_str();
}

uint32_t KWPI_PlatformBase::getInstallStatus(const char* client, bool refresh)
{
    if (invalidKWPlatform())
        return 0;
    // 0 is the unknown value, so a zero status is never kept and is read again on each call.
    if (installStatus != 0 && !refresh)
        return installStatus;
    std::string section;
    switch (classPlatformType) {
    case KWPI_PLATFORM_STOWHAND:
        // Stowhand status is stored per client; client "srv1" gives section
        // Machines\srv1\Stowhand. Without a client no section is built and the result is 0.
        if (client != nullptr && *client != '\0')
            section = std::string("Machines\\") + client + "\\Stowhand";
        break;
    case KWPI_PLATFORM_GLEANER:
        section = "Gleaner";
        break;
    case KWPI_PLATFORM_NEXSERVE:
        section = "NexServe";
        break;
    default:
        break;
    }
    unsigned long status = 0;
    // An empty section leaves lastErrorCode unchanged; only a failed read reports the accessor's
    // error.
    if (section.empty() || !pInfo->getNumber(section.c_str(), "nINSTALL", &status)) {
        if (!section.empty())
            lastErrorCode = pInfo->lastError;
        installStatus = 0;
        return 0;
    }
    // The unsigned long read is cut to 32 bits when stored.
    installStatus = static_cast<uint32_t>(status);
    return installStatus;
}

bool KWPI_PlatformBase::isInstallStatus(const char* client, unsigned long status)
{
    if (invalidKWPlatform())
        return false;
    // A refresh is forced so the comparison uses the stored value as it is now. Because 0 is
    // rejected, asking for status 0 gives false.
    uint32_t current = getInstallStatus(client, true);
    return current != 0 && current == status;
}

bool KWPI_PlatformBase::isInstallActive(const char* client)
{
    return isInstallStatus(client, INSTALL_ACTIVE);
}

bool KWPI_PlatformBase::isInstallInactive(const char* client)
{
    return isInstallStatus(client, INSTALL_INACTIVE);
}

bool KWPI_PlatformBase::isInstallFailed(const char* client)
{
    return isInstallStatus(client, INSTALL_FAILED);
}

const char* KWPI_PlatformBase::getBaseHomeDirectory()
{
    return pBase->getHomeDirectory();
}

int KWPI_PlatformBase::getBaseHomeDirectory(char* buf, unsigned size)
{
    // KwCopyOut copies the base home directory into buf, and its result is passed through
    // unchanged.
    return KwCopyOut(getBaseHomeDirectory(), buf, size);
}

const char* KWPI_PlatformBase::getOrvantaDirectory()
{
    return pBase->getOrvantaDirectory();
}

const char* KWPI_PlatformBase::getOrvantaDBPath()
{
    return pBase->getOrvantaDBPath();
}

const char* KWPI_PlatformBase::getOrvantaTempDirectory()
{
    return pBase->getOrvantaTempDirectory();
}

const char* KWPI_PlatformBase::getJobControlDirectory()
{
    return pBase->getJobControlDirectory();
}

const char* KWPI_PlatformBase::getVersion()
{
    return pBase->getVersion();
}

const char* KWPI_PlatformBase::getBaseVersion()
{
    // Same answer as getVersion.
    return getVersion();
}

const char* KWPI_PlatformBase::getLogFilesDirectory()
{
    return pBase->getLogFilesDirectory();
}

const char* KWPI_PlatformBase::getNexServeName(const std::string& cell, std::string& cache, NameGetter stowhand,
                                               NameGetter gleaner, NameGetter nexServe)
{
    if (invalidKWPlatform())
        return nullptr;
    // The cache is checked before anything else, so a filled cache answers without a role lookup.
    if (!cache.empty())
        return cache.c_str();
    NameGetter getter = nullptr;
    switch (classPlatformType) {
    case KWPI_PLATFORM_STOWHAND:
        getter = stowhand;
        break;
    case KWPI_PLATFORM_GLEANER:
        getter = gleaner;
        break;
    case KWPI_PLATFORM_NEXSERVE:
        getter = nexServe;
        break;
    default:
        return nullptr;
    }
    char name[257] = {0};
    // Calls the chosen member function of the accessor with the 257-byte buffer and its size. When
    // that call fails the cache stays empty, so the next call tries again.
    if (!(pInfo->*getter)(name, static_cast<int>(sizeof(name)), cell))
        return nullptr;
    cache = name;
    return cache.c_str();
}

const char* KWPI_PlatformBase::getVarIzuzodHostName(std::string cell)
{
    // Each role has its own accessor getter, and nsHostName is the single cache for every cell
    // argument.
    return getNexServeName(cell, nsHostName, &KWPlatformInfo::getStowhandNSHostName,
                           &KWPlatformInfo::getNexClientNSHostName, &KWPlatformInfo::getVarIzuzodHostName);
}

const char* KWPI_PlatformBase::getVarIzuzodHostName()
{
    return getVarIzuzodHostName(std::string());
}

int KWPI_PlatformBase::getVarIzuzodHostName(char* buf, int size)
{
    // Both buffer forms copy the name for the empty cell; the bool from KwCopyIfFits becomes 1 or
    // 0.
    return KwCopyIfFits(getVarIzuzodHostName(), buf, size) ? 1 : 0;
}

int KWPI_PlatformBase::getNexServeHostName(char* buf, unsigned int size)
{
    return KwCopyIfFits(getVarIzuzodHostName(), buf, size) ? 1 : 0;
}

const char* KWPI_PlatformBase::getVarIzuzodClientName(std::string cell)
{
    // Same selection as the host name, cached in nsClientName.
    return getNexServeName(cell, nsClientName, &KWPlatformInfo::getStowhandNSClientName,
                           &KWPlatformInfo::getNexClientNSClientName, &KWPlatformInfo::getVarIzuzodClientName);
}

const char* KWPI_PlatformBase::getVarIzuzodClientName()
{
    return getVarIzuzodClientName(std::string());
}

namespace {

// The accessor setter of the class role.
bool setRoleNetworkPassword(KWPlatformInfo* info, KWPI_PlatformBase::KWPI_PlatformType type, KWPassword* in)
{
    // Mirrors the switch in getNetworkPassword, so reads and writes reach the same role's value;
    // other types return false.
    switch (type) {
    case KWPI_PlatformBase::KWPI_PLATFORM_STOWHAND:
        return info->setStowhandNetworkPassword(in);
    case KWPI_PlatformBase::KWPI_PLATFORM_GLEANER:
        return info->setNexClientNetworkPassword(in);
    case KWPI_PlatformBase::KWPI_PLATFORM_NEXSERVE:
        return info->setVarIzuzodNetworkPassword(in);
    default:
        return false;
    }
}

}  // namespace

KWPassword* KWPI_PlatformBase::getNetworkPassword()
{
    if (invalidKWPlatform())
        return nullptr;
    bool found = false;
    switch (classPlatformType) {
    case KWPI_PLATFORM_STOWHAND:
        // Read into the networkPassword member, so the returned pointer is that member and each
        // call overwrites it.
        found = pInfo->getStowhandNetworkPassword(&networkPassword);
        break;
    case KWPI_PLATFORM_GLEANER:
        found = pInfo->getNexClientNetworkPassword(&networkPassword);
        break;
    case KWPI_PLATFORM_NEXSERVE:
        found = pInfo->getVarIzuzodNetworkPassword(&networkPassword);
        break;
    default:
        break;
    }
    return found ? &networkPassword : nullptr;
}

int KWPI_PlatformBase::setNetworkPassword(const char* text, bool isProtected)
{
    if (invalidKWPlatform() || text == nullptr)
        return 0;
    KWPassword fresh;
    // Protected text is taken as it is by putEncPwd; clear text is encrypted first.
    if (!(isProtected ? fresh.putEncPwd(text) : fresh.encrypt(text))) {
        lastErrorCode = static_cast<int32_t>(fresh.getLastError());
        // Only the password's error code is kept, and lastErrorText is emptied.
        lastErrorText.clear();
        return 0;
    }
    // The current password must be readable, because it is the value written back if the new write
    // fails.
    KWPassword* current = getNetworkPassword();
    if (current == nullptr)
        return 0;
    if (setRoleNetworkPassword(pInfo, classPlatformType, &fresh))
        return 1;
    // The old password is written back; when that also fails, lastErrorCode is set to 0x1400001F.
    if (!setRoleNetworkPassword(pInfo, classPlatformType, current))
        lastErrorCode = 0x1400001F;
    // 0 is returned even when the old value was written back successfully.
    return 0;
}

const char* KWPI_PlatformBase::getPatchList(int applicationType)
{
    // Passed straight to the accessor, with no role check.
    return pInfo->getPatchList(applicationType);
}

/*
 * Reads the instance's "Base" section through the accessor that the event-manager part owns. Text
 * values go through readCachedString, which fills a per-value string on the first successful read
 * and returns that string afterwards. A failed read returns null and records the accessor's code.
 * Numbers are read fresh on each call and fall back to a default. The platform bits are kept once
 * they are non-zero. The passphrase directory and the version number are derived from the cached
 * texts.
 */
#include "config/KWPI_Base.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "base/KWPI_Focus.h"
#include "config/KwConfigText.h"

namespace {

const char* const kSection = "Base";

}  // namespace

KWPI_Base::KWPI_Base() : KWPI_EventManager(0, 1), platformType(0)
{
    initialize();
}

KWPI_Base::KWPI_Base(EvDebug* debug) : KWPI_EventManager(debug), platformType(0)
{
    initialize();
}

KWPI_Base::~KWPI_Base() {}

// Clears the error code and forgets the platform bits, so the next getPlatformType asks the
// accessor again; the cached texts are kept.
void KWPI_Base::initialize()
{
    KWPI_EventManager::initialize();
    platformType = 0;
}

const char* KWPI_Base::getHomeDirectory()
{
    return readCachedString(kSection, "dBASEHOME", homeDirectory);
}

const char* KWPI_Base::getOrvantaDirectory()
{
    return readCachedString(kSection, "dORVANTAHOME", orvantaDirectory);
}

int KWPI_Base::getOrvantaDirectory(char* buf, unsigned size)
{
    return KwCopyOut(getOrvantaDirectory(), buf, size);
}

const char* KWPI_Base::getOrvantaDBPath()
{
    // Unlike the other getters, this one reads section "Install", not kSection.
    return readCachedString("Install", "Nexserve_DB_Path", dbPath);
}

const char* KWPI_Base::getOrvantaTempDirectory()
{
    // The value name is asked of KWPI_Focus on every call, but once tempDirectory holds text it is
    // returned without reading again.
    return readCachedString(kSection, KWPI_Focus::getTempDirectoryValueName(), tempDirectory);
}

void KWPI_Base::getOrvantaTempDirectory(char* buf, unsigned size)
{
    KwCopyOut(getOrvantaTempDirectory(), buf, size);
}

const char* KWPI_Base::getJobControlDirectory()
{
    return readCachedString(kSection, "dJOBCONTROLDIR", jobControlDirectory);
}

const char* KWPI_Base::getVersion()
{
    return readCachedString(kSection, "sVERSION", version);
}

// Trace: "11.0.0(B80)" gives the digits 1,1,0,0 before '(' and so 1100, "v2" gives 2, and "abc"
// gives 0.
int KWPI_Base::getVersionNumber()
{
    const char* text = getVersion();
    if (text == nullptr || *text == '\0')
        return -1;
    // The digits of the release number; a build tag in parentheses is not part of it.
    long long number = 0;
    for (const char* p = text; *p != '\0' && *p != '('; ++p) {
        // Dots and letters are skipped rather than treated as separators, so "1.10" and "11.0"
        // both give 110.
        if (!isdigit(static_cast<unsigned char>(*p)))
            continue;
        number = number * 10 + (*p - '0');
        // The clamp runs after every digit. number is at most INT_MAX before it is multiplied, so
        // number*10+9 stays within long long, and any later digits keep the result at INT_MAX.
        if (number > INT_MAX)
            number = INT_MAX;
    }
    return static_cast<int>(number);
}

unsigned long KWPI_Base::readNumber(const char* name, unsigned long defaultValue)
{
    unsigned long value = 0;
    // A failed read gives the default, and only lastErrorCode shows that the value was not stored.
    if (!pInfo->getNumber(kSection, name, &value)) {
        takeAccessorError(false);
        return defaultValue;
    }
    return value;
}

unsigned long KWPI_Base::getMaxCountSessionPoolToJM()
{
    return readNumber("nMaxCountSessionPoolToJM", 10);
}

unsigned long KWPI_Base::getMaxCountSessionPoolToAppMan()
{
    return readNumber("nMaxCountSessionPoolToAppMan", 10);
}

unsigned long KWPI_Base::getArchiveTimeoutMinutes()
{
    return readNumber("nArchiveTimeoutMinutes", 200);
}

bool KWPI_Base::setArchiveTimeoutMinutes(unsigned long minutes)
{
    if (!pInfo->setNumber(kSection, "nArchiveTimeoutMinutes", minutes)) {
        takeAccessorError(false);
        return false;
    }
    return true;
}

const char* KWPI_Base::getPassPhraseDirectory()
{
    if (!passPhraseDirectory.empty())
        return passPhraseDirectory.c_str();
    const char* home = getOrvantaDirectory();
    if (home == nullptr)
        return nullptr;
    // Example: a home of "/opt/orv" gives "/opt/orv/PF"; a home ending in "/" gives a doubled
    // slash.
    passPhraseDirectory = std::string(home) + "/" + "PF";
    return passPhraseDirectory.c_str();
}

int KWPI_Base::getPassPhraseDirectory(char* buf, unsigned size)
{
    return KwCopyOut(getPassPhraseDirectory(), buf, size);
}

uint32_t KWPI_Base::getPlatformType()
{
    // Zero stands for both unread and a failed read, so a failure is retried on the next call.
    if (platformType != 0)
        return platformType;
    platformType = pInfo->getKWPlatformType();
    if (platformType == 0)
        takeAccessorError(false);
    return platformType;
}

bool KWPI_Base::isPlatformType(unsigned long type)
{
    uint32_t bits = getPlatformType();
    // Every bit of type must be set. With bits 5, type 1 or 5 gives true and type 3 gives false.
    // Type 0 gives true for any non-zero bits.
    return bits != 0 && (bits & type) == type;
}

bool KWPI_Base::isPlatformTypeNS()
{
    return isPlatformType(1);
}

bool KWPI_Base::isPlatformTypeSH()
{
    return isPlatformType(2);
}

bool KWPI_Base::isPlatformTypeNC()
{
    return isPlatformType(4);
}

bool KWPI_Base::isPlatformTypeNSSH()
{
    return isPlatformType(3);
}

bool KWPI_Base::isPlatformTypeNSNC()
{
    return isPlatformType(5);
}

bool KWPI_Base::isPlatformTypeSHNC()
{
    return isPlatformType(6);
}

bool KWPI_Base::isPlatformTypeNSSHNC()
{
    return isPlatformType(7);
}

/*
 * Reads and writes the management server role's values in section "NexServe", plus one value of
 * the console section, a client's Machines\<client> directory and one text read with
 * getRegStringFromAbsPath, all through the base accessor pInfo. Numbers pass through readNumber
 * and writeNumber, and role-checked numbers through roleNumber. Cached texts pass through
 * cachedText, which takes a non-empty member buffer as already read. Both constructors empty the
 * buffers and zero the words in initializeBuffers, which is what makes the first cachedText call
 * read the store.
 */
#include "config/KWPI_VarIzuzod.h"

#include <string>

namespace {

const char kNexServe[] = "NexServe";

// The event-manager socket address: one buffer per thread, so that two threads asking at once
// each keep their own answer.
thread_local char t_nsSockAddr[64];

}  // namespace

KWPI_VarIzuzod::KWPI_VarIzuzod() : KWPI_PlatformBase(KWPI_PLATFORM_NEXSERVE)
{
    initializeBuffers();
}

KWPI_VarIzuzod::KWPI_VarIzuzod(EvDebug* debug) : KWPI_PlatformBase(KWPI_PLATFORM_NEXSERVE, debug)
{
    initializeBuffers();
}

KWPI_VarIzuzod::~KWPI_VarIzuzod() {}

// Empty first bytes mark every text cache unread; without them cachedText would return
// uninitialized bytes as a cached answer.
void KWPI_VarIzuzod::initializeBuffers()
{
    cslRelConf[0] = '\0';
    erDestinationKey[0] = '\0';
    erStagingDirectory[0] = '\0';
    orvantaAlias[0] = '\0';
    alertAttachmentPath[0] = '\0';
    helpWebAlias[0] = '\0';
    indexCacheDirectory[0] = '\0';
    schedWord = 0;
    deleteDelayWord = 0;
    singleSignOnWord = 0;
}

bool KWPI_VarIzuzod::readNumber(const char* name, uint32_t* out)
{
    unsigned long value = 0;
    if (!pInfo->getNumber(kNexServe, name, &value)) {
        lastErrorCode = pInfo->lastError;
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool KWPI_VarIzuzod::writeNumber(const char* name, unsigned long value)
{
    if (!pInfo->setNumber(kNexServe, name, value)) {
        lastErrorCode = pInfo->lastError;
        return false;
    }
    return true;
}

// The result goes into a local word, so only lastErrorCode can change in the object.
uint32_t KWPI_VarIzuzod::roleNumber(const char* name)
{
    uint32_t value = 0;
    return roleNumber(name, value);
}

uint32_t KWPI_VarIzuzod::roleNumber(const char* name, uint32_t& word)
{
    if (invalidKWPlatform())
        return 0;
    // Zeroed before the read because readNumber leaves *out alone on failure; a failed read
    // therefore leaves 0 in the word and returns it.
    word = 0;
    readNumber(name, &word);
    return word;
}

const char* KWPI_VarIzuzod::cachedText(const char* section, const char* name, char* buf, int size)
{
    if (invalidKWPlatform())
        return nullptr;
    // Any non-empty buffer answers without reading, so later changes in the store are not seen
    // until the buffer is emptied.
    if (buf[0] != '\0')
        return buf;
    if (!pInfo->getString(section, name, buf, size)) {
        // Cleared so that the next call reads again instead of answering from what the failed read
        // left.
        buf[0] = '\0';
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    return buf;
}

uint32_t KWPI_VarIzuzod::getNexCellId()
{
    uint32_t value = 0;
    // 0 also means missing, so a stored 0 and an absent value look the same to the caller;
    // lastErrorCode is set only in the second case.
    return readNumber("nNEXCELLID", &value) ? value : 0;
}

bool KWPI_VarIzuzod::setNexCellId(unsigned long id)
{
    return writeNumber("nNEXCELLID", id);
}

uint32_t KWPI_VarIzuzod::getRestrictedViewEnabled()
{
    uint32_t value = 0;
    return readNumber("nRestrictedViewEnabled", &value) ? value : 0;
}

bool KWPI_VarIzuzod::setRestrictedViewEnabled(unsigned long enabled)
{
    return writeNumber("nRestrictedViewEnabled", enabled);
}

uint32_t KWPI_VarIzuzod::getDebrecatedKWClientNetHostName()
{
    uint32_t value = 0;
    return readNumber("nDebrecatedKWClientNetHostName", &value) ? value : 0;
}

uint32_t KWPI_VarIzuzod::getArMgrIncludeAgedData()
{
    uint32_t value = 0;
    return readNumber("dIncludeAgedData", &value) ? value : 0;
}

uint32_t KWPI_VarIzuzod::getQuarnAcceptTimeout()
{
    uint32_t value = 0;
    return readNumber("nQuarnAcceptTimeoutTime", &value) ? value : 0;
}

bool KWPI_VarIzuzod::setQuarnAcceptTimeout(unsigned long seconds)
{
    return writeNumber("nQuarnAcceptTimeoutTime", seconds);
}

bool KWPI_VarIzuzod::getNSConnectivityStatus(int& status)
{
    uint32_t value = 0;
    // Unlike the other number getters, this one copies the accessor's text as well as its code.
    if (!readNumber("bNSConnectivityAvailable", &value)) {
        lastErrorText = pInfo->lastErrorText;
        return false;
    }
    status = static_cast<int32_t>(value);
    return true;
}

bool KWPI_VarIzuzod::setNSConnectivityStatus(int status)
{
    // Stored by bit pattern, so -1 is written as 4294967295.
    return writeNumber("bNSConnectivityAvailable", static_cast<unsigned long>(static_cast<uint32_t>(status)));
}

const char* KWPI_VarIzuzod::getNSSockAddr()
{
    // The limit is the per-thread buffer's 64 bytes. One thread's answer survives calls from other
    // threads but not its own next call.
    if (!pInfo->getString(kNexServe, "sEVHUBSADSOCKADDR", t_nsSockAddr, static_cast<int>(sizeof t_nsSockAddr))) {
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    return t_nsSockAddr;
}

bool KWPI_VarIzuzod::setNSSockAddr(const char* address)
{
    if (!pInfo->setString(kNexServe, "sEVHUBSADSOCKADDR", address, 0)) {
        lastErrorCode = pInfo->lastError;
        return false;
    }
    return true;
}

const char* KWPI_VarIzuzod::getCslRelConf()
{
    return cachedText(kNexServe, "sCslRelConf", cslRelConf, static_cast<int>(sizeof cslRelConf));
}

const char* KWPI_VarIzuzod::setCslRelConf(const char* text)
{
    // cslRelConf is left as it was, so getCslRelConf keeps answering the old text.
    if (!pInfo->setString(kNexServe, "sCslRelConf", text, 0)) {
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    return text;
}

uint32_t KWPI_VarIzuzod::getschedWindow()
{
    // Window and debug both write schedWord, so the word holds whichever of them was read last.
    return roleNumber("schedWindow", schedWord);
}

uint32_t KWPI_VarIzuzod::getschedDebug()
{
    return roleNumber("schedDebug", schedWord);
}

uint32_t KWPI_VarIzuzod::getschedLatency()
{
    return roleNumber("schedLatency");
}

uint32_t KWPI_VarIzuzod::getschedDeleteDelay()
{
    return roleNumber("schedDeleteDelay", deleteDelayWord);
}

const char* KWPI_VarIzuzod::getAlertAttachmentPath()
{
    if (invalidKWPlatform())
        return nullptr;
    // Emptying the buffer first makes cachedText read every time, so this value is never answered
    // from the cache.
    alertAttachmentPath[0] = '\0';
    return cachedText(kNexServe, "dAlertAttachmentPath", alertAttachmentPath, 1024);
}

uint32_t KWPI_VarIzuzod::getAlertDetectorHeartBeat()
{
    return roleNumber("nAlertDetectorHeartBeat");
}

uint32_t KWPI_VarIzuzod::getBlockAlerts()
{
    return roleNumber("bBlockAlerts");
}

uint32_t KWPI_VarIzuzod::getSkipSynthFullAnomalyAlert()
{
    return roleNumber("bSkipSynthFullAnomalyAlert");
}

uint32_t KWPI_VarIzuzod::getTraceAlerts()
{
    return roleNumber("bTraceAlerts");
}

const char* KWPI_VarIzuzod::getInvalidERDestinationKey()
{
    return cachedText(kNexServe, "InvalidERDestinationAllowed", erDestinationKey, 128);
}

const char* KWPI_VarIzuzod::getERStagingDirectory()
{
    return cachedText(kNexServe, "ERStagingDirectory", erStagingDirectory, 1024);
}

uint32_t KWPI_VarIzuzod::getUseCommonSSOlogin()
{
    return roleNumber("nUseCommonSSOUser", singleSignOnWord);
}

const char* KWPI_VarIzuzod::getOrvantaAlias()
{
    return cachedText("Orvanta NexCell Console", "sOrvantaAlias", orvantaAlias, static_cast<int>(sizeof orvantaAlias));
}

int KWPI_VarIzuzod::getStaleCredsCheckHeartBeat()
{
    if (invalidKWPlatform())
        return -1;
    uint32_t value = 0;
    // Returned as a signed int so that -1 can mean missing or invalid role; a stored 4294967295
    // also comes back as -1.
    return readNumber("nStaleCredsCheckHeartBeat", &value) ? static_cast<int32_t>(value) : -1;
}

int KWPI_VarIzuzod::getStaleCredsCheckMaxCount()
{
    if (invalidKWPlatform())
        return -1;
    uint32_t value = 0;
    return readNumber("nStaleCredsCheckMaxCount", &value) ? static_cast<int32_t>(value) : -1;
}

const char* KWPI_VarIzuzod::getIndexCacheDirectory(const char* client)
{
    if (invalidKWPlatform())
        return nullptr;
    if (client == nullptr) {
        lastErrorCode = -1;
        return nullptr;
    }
    int size = 1024;
    const std::string section = std::string("Machines\\") + client;
    // On failure the buffer is emptied and null returned, so no earlier directory is handed out.
    if (!pInfo->getDirectory(section.c_str(), "dFSINDEXCACHE", indexCacheDirectory, &size)) {
        indexCacheDirectory[0] = '\0';
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    return indexCacheDirectory;
}

const char* KWPI_VarIzuzod::getJevranoHelpWebAlias()
{
    // No role check and no cache: the value is read on every call, and on failure the buffer is
    // emptied and both the code and the text are kept.
    if (!pInfo->getRegStringFromAbsPath("SOFTWARE/Tarnwell_Systems/Books Online/Platform Information/11.0.0/Install",
                                        "sJevranoHelpWebAlias", helpWebAlias,
                                        static_cast<int>(sizeof helpWebAlias))) {
        helpWebAlias[0] = '\0';
        lastErrorCode = pInfo->lastError;
        lastErrorText = pInfo->lastErrorText;
        return nullptr;
    }
    return helpWebAlias;
}

#pragma once
// Accessor of the management server role (class type 1), section "NexServe": the NexCell id, the
// restricted-view switch, the index-find engine's accept time-out, the event-manager socket
// address, the release configuration, alert and scheduler switches, the ER staging directory and
// destination key, single sign-on and stale-credential checks, the console alias, a client's
// index cache directory and the help web alias.
//
// Getters marked "role" give their failure value without reading on a machine whose platform
// bits lack 1. Cached texts are read once (an empty cache means not read yet); setters never
// refresh a cache. Every failed read or write sets the last error code. Pointers returned point
// into the object (the socket address into a per-thread buffer) and stay valid until it dies or
// the same getter reads again. Nothing throws.
#include <cstdint>

#include "config/KWPI_PlatformBase.h"

class EvDebug;

class KWPI_VarIzuzod : public KWPI_PlatformBase {
public:
    KWPI_VarIzuzod();
    explicit KWPI_VarIzuzod(EvDebug* debug);
    ~KWPI_VarIzuzod();

    // Numbers of "NexServe", 0 when missing, no role check.
    uint32_t getNexCellId();
    bool setNexCellId(unsigned long id);
    uint32_t getRestrictedViewEnabled();
    bool setRestrictedViewEnabled(unsigned long enabled);
    uint32_t getDebrecatedKWClientNetHostName();
    // "dIncludeAgedData", read as a number.
    uint32_t getArMgrIncludeAgedData();
    uint32_t getQuarnAcceptTimeout();
    bool setQuarnAcceptTimeout(unsigned long seconds);
    // "bNSConnectivityAvailable" into status; false (status unchanged, the accessor's code and
    // text as last error) when missing.
    bool getNSConnectivityStatus(int& status);
    bool setNSConnectivityStatus(int status);
    // "sEVHUBSADSOCKADDR" in a 64-byte buffer of the calling thread; null when missing or longer.
    const char* getNSSockAddr();
    bool setNSSockAddr(const char* address);

    // Role; cached.
    const char* getCslRelConf();
    // Writes "sCslRelConf" (the cache stays); text, or null on failure.
    const char* setCslRelConf(const char* text);
    // Role; 0 when missing. The two scheduler values share one word.
    uint32_t getschedWindow();
    uint32_t getschedDebug();
    uint32_t getschedLatency();
    uint32_t getschedDeleteDelay();
    // Role; read on every call.
    const char* getAlertAttachmentPath();
    uint32_t getAlertDetectorHeartBeat();
    uint32_t getBlockAlerts();
    uint32_t getSkipSynthFullAnomalyAlert();
    uint32_t getTraceAlerts();
    // Role; cached.
    const char* getInvalidERDestinationKey();
    const char* getERStagingDirectory();
    uint32_t getUseCommonSSOlogin();
    // Role; "sOrvantaAlias" of "Orvanta NexCell Console", cached.
    const char* getOrvantaAlias();
    // Role; -1 when missing or for an invalid role.
    int getStaleCredsCheckHeartBeat();
    int getStaleCredsCheckMaxCount();
    // Role; "dFSINDEXCACHE" of Machines/<client>, read as a directory.
    const char* getIndexCacheDirectory(const char* client);
    // "sJevranoHelpWebAlias" of the absolute key of the help installation; no role check.
    const char* getJevranoHelpWebAlias();

private:
    void initializeBuffers();
    // The number of name in "NexServe" into *out; false (last error set) when missing.
    bool readNumber(const char* name, uint32_t* out);
    bool writeNumber(const char* name, unsigned long value);
    // A role-checked number read, 0 when it fails.
    uint32_t roleNumber(const char* name);
    // The same into word, which a failed read leaves 0.
    uint32_t roleNumber(const char* name, uint32_t& word);
    // A role-checked cached text of section, read with the buffer's size as the limit.
    const char* cachedText(const char* section, const char* name, char* buf, int size);

    char cslRelConf[1024];
    uint32_t schedWord;
    uint32_t deleteDelayWord;
    char erDestinationKey[129];
    char erStagingDirectory[1025];
    char alertAttachmentPath[1025];
    char orvantaAlias[1024];
    char helpWebAlias[129];
    char indexCacheDirectory[1025];
    uint32_t singleSignOnWord;
};

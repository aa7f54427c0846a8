#pragma once
// Accessor of the instance's section "Session": the well-known service ports, attach and
// disconnect time-outs, message retry settings, the session address blacklist and interface
// override, the preferred address family, descriptor-set sizes and the file-transfer settings.
//
// Built on the caller's stack for one task. Cached values are read once (a number cache of 0
// means not read yet, so a stored 0 is read again); getters with a refresh argument read past the
// cache. Missing values give the defaults below. Nothing throws.
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;

class KWPI_Session {
public:
    // The accessor with the printErrors and logErrors flags.
    KWPI_Session(int printErrors, int logErrors);
    // The accessor keeps the module's debug log.
    explicit KWPI_Session(EvDebug* debug);
    ~KWPI_Session();
    KWPI_Session(const KWPI_Session&) = delete;
    KWPI_Session& operator=(const KWPI_Session&) = delete;

    // Section "Session", last error 0, every cache unread.
    void initialize();
    // 1 when the accessor now reads that instance, 0 for a null or empty name.
    int setFocus(const char* name);

    // Ports, each read once per object; 0 when missing (the communications daemon's port: 8400
    // when missing or 0).
    unsigned long getKWDPort();
    unsigned long getEMSPort();
    unsigned long getEMCPort();
    unsigned long getJMPort();
    unsigned long getSMMLMPort();
    unsigned long getKWMLMPort();
    // *cache when it is not 0; otherwise the value read into *cache (0, and the accessor's code as
    // the last error code, when it cannot be read).
    unsigned long getPortNumber(const char* name, unsigned long* cache);

    // "nATTACH_TIMEOUT" / "nDISCONNECT_TIMEOUT", 120 when missing.
    unsigned long getAttachTimeOut(bool refresh);
    unsigned long setAttachTimeOut(unsigned long seconds);
    unsigned long getDisconnectTimeOut(bool refresh);
    unsigned long setDisconnectTimeOut(unsigned long seconds);
    // Writes the number; on success *cache takes it and it is the result, on failure *cache and
    // the result are 0 and the accessor's code becomes the last error code.
    unsigned long setField(const char* name, unsigned long value, unsigned long* cache);

    // "nNSAuthenticationExpiration", 0 when missing.
    unsigned long getNSAuthenticationExpiration(bool refresh);
    // "nRetryCount" (40 when missing) and "nRetryInterval" in seconds (30 when missing), read
    // values held to 1..100.
    unsigned long getRetryCount(bool refresh);
    unsigned long getRetryInterval(bool refresh);
    // "nEnableSendMessageRetry" taken as a signed number above 0; false when missing.
    bool IsSendMesssageRetryEnabled(bool refresh);
    // Writers of the retry settings (counts held to 1..100); they leave the caches alone.
    bool SendMsgRetry_SetEnabledFlag(bool enabled);
    bool SendMsgRetry_SetRetryCount(unsigned long count);
    bool SendMsgRetry_SetRetryInterval(unsigned long seconds);

    // Read on every call; a flag is true when its number is not 0.
    bool IsPortCachingEnabled();
    bool IsSessionBlacklistEnabled();
    bool IsSessionBlacklistLoggingEnabled();
    unsigned long getSessionBlacklistExpirationTimeout();
    unsigned long getSessionBlacklistGraceAttempts();
    bool IsSessionInterfaceOverrideEnabled();
    unsigned long getSessionInterfacePairMapExpirationTimeout();
    bool getIsSessionPoolDisabled();
    bool getIsSessionLoggingDisabled();
    // "nPreferredIPFamily": missing or 1 AF_INET, 2 AF_INET6, any other number AF_UNSPEC.
    int GetPreferredIPFamily();
    bool IsAntiChatterFlagOn();
    // "<program>_FDSETSZ" (0 when missing or for a null program); the second form for "default".
    unsigned long getFdsetSize(const char* program);
    unsigned long getFdsetSize();
    // In bytes; 65,536 and 4,194,304 when missing.
    unsigned long getFileXferRSyncThresh();
    unsigned long getFileXferSHAThresh();
    // "dFILEXFERDIR", kept once read; null (with the accessor's code and text as the last error)
    // when it cannot be read.
    const char* getFileXferDirectory();

    KWPlatformInfo platformInfo;
    KWPlatformInfo* pInfo;
    const char* sectionName;
    int32_t lastErrorCode;
    std::string lastErrorText;

private:
    // The number of name, or defaultValue when it cannot be read; with recordError the
    // accessor's code becomes the last error code then.
    unsigned long readNumber(const char* name, unsigned long defaultValue, bool recordError);
    // The cached form with refresh: a non-zero cache unless refresh, else the value (defaultValue
    // when it cannot be read) stored in the cache.
    unsigned long readCached(const char* name, unsigned long defaultValue, bool refresh, unsigned long* cache);

    unsigned long kwdPort;
    unsigned long emcPort;
    unsigned long smmlmPort;
    unsigned long attachTimeOut;
    unsigned long disconnectTimeOut;
    unsigned long nsAuthenticationExpiration;
    unsigned long emsPort;
    unsigned long jmPort;
    unsigned long kwmlmPort;
    unsigned long retryCount;
    unsigned long retryInterval;
    int32_t sendMessageRetry;
    std::string fileXferDirectory;
};

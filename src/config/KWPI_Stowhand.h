#pragma once
// Accessor of the storage host role (class type 2): the role's settings in section "Stowhand"
// (roles bit mask, data-mover and tape settings, the pre/post drive command file) and, under the
// key Machines/<client>, a client's index cache and index logs cache directories and the indexing
// user name and password.
//
// Getters of "Stowhand" give their invalid-role answer without reading on a machine whose
// platform bits lack 2; a failed read gives the absent answer and puts the accessor's code into
// the last error. Numbers are 32 bits; -1 is the value with every bit set. Cached numbers answer
// from the object as each getter says. Nothing throws.
#include <cstdint>
#include <string>

#include "config/KWPI_PlatformBase.h"

class EvDebug;

class KWPI_Stowhand : public KWPI_PlatformBase {
public:
    KWPI_Stowhand();
    explicit KWPI_Stowhand(EvDebug* debug);
    ~KWPI_Stowhand();

    // "dCONFIGDIR" of "Stowhand"; null when unknown.
    const char* getConfigDirectory();

    // The directory value valueName of Machines/<client> into directory: its text, or null for an
    // invalid role or when it cannot be read (the accessor's code and text as last error).
    const char* getIndexCacheDirectory(const char* client, const char* valueName, std::string& directory);
    // "dFSINDEXCACHE" of the client into the object; overwritten by every call.
    const char* getIndexCacheDirectory(const char* client);
    // The same copied into buf when its length is below size (true); else buf becomes "".
    bool getIndexCacheDirectory(const char* client, char* buf, unsigned size);
    // "INDEXLOGSCACHE" of the client, else its "dFSINDEXCACHE"; true when either was read.
    bool getIndexLogsCacheDirectory(const char* client, std::string& directory);
    // Writes of the client's key: 0 on success, -1 for a null client, name or text, else the
    // accessor's code (also the last error).
    int setIndexCacheDirectory(const char* client, const char* valueName, const char* directory);
    int setIndexLogsCacheDirectory(const char* client, const std::string& directory);
    int setIndexingUserName(const char* client, char* name);
    // The password is kept as the caller gives it: the suite's other processes read it so.
    int setIndexingUserPwd(const char* client, char* password);
    // Into buf (emptied first) with size as the limit: 0, -1 for a null client or buffer, else the
    // accessor's code (also the last error).
    int getIndexingUserName(const char* client, char* buf, int size);
    int getIndexingUserPwd(const char* client, char* buf, int size);

    // "nRolesBitMask", without a role check; false (the accessor's code and text, out-parameter
    // unchanged) when it cannot be read or written.
    bool setStowhandRoles(int mask);
    bool getStowhandRoles(int& mask);
    // Whether any bit of roles is set in the stored mask.
    bool areRolesEnabledOnSH(int roles, bool& enabled);

    // Absent -1, invalid role -1.
    uint32_t getICLCheckIntervalInMinutes();
    // 1 when "DoNotCheckICLValidility" is non-zero, 0 when zero; -1 absent or invalid role.
    uint32_t IsICLCheckingDisabled();
    // Cached while non-zero unless refresh; absent 0.
    uint32_t getKWSHResyncTime(bool refresh);
    // Read on the first call and with refresh, the cache otherwise; absent 120 (kept).
    uint32_t getCloseChunkTimeout(bool refresh);
    // 0 without refresh; with refresh the value (absent 0).
    uint32_t getDoNotCheckForEndofTapeAfterSeek(bool refresh);
    // Read on the first call and with refresh, the cache otherwise; absent 0.
    uint32_t getOrvantaCalculatedSpace(bool refresh);
    // 0 without refresh; with refresh the value (absent -1).
    uint32_t getDMMaxMountRetry(bool refresh);
    // Read on the first call and with refresh, the cache otherwise; absent -1 (the cache keeps 0).
    uint32_t getDMMaxRetrySleepTime(bool refresh);
    // Absent 0.
    uint32_t getDMMaxReadRetry();
    // True whenever the value exists, whatever it holds.
    bool getDMCloseChunkImmediately();
    bool getDMDoNotWriteToMedia();
    // Absent 0.
    uint32_t getDMWaitTimeBeforeChunkClose();
    // Read on the first call and with refresh, the cache otherwise; absent 0.
    uint32_t IsFileMarkCachingDisabled(bool refresh);
    // Read on every call; absent 0.
    uint32_t getJobMgrUpdataTimeInterval(bool refresh);
    // True whenever the value exists.
    bool getDoNotFailCleaningReq();
    bool getSyncWriteFileMark();
    // Absent -1.
    uint32_t getStandaloneMountThreshold();
    uint32_t getSCSIUpdateIntervalSeconds();
    uint32_t getDataPathUpdateIntervalMinutes();
    // True whenever the value exists.
    bool getDisableTapeAlert();
    // "dRUNDRIVEPREPOSTCMD", cached; null for an invalid role or when it cannot be read.
    const char* getPrePostDriveCommandFileName();

private:
    // A number of "Stowhand" into *out; false with the accessor's code as last error.
    bool readNumber(const char* name, uint32_t* out);
    // The number, absent when it cannot be read, invalid for an invalid role.
    uint32_t number(const char* name, uint32_t absent, uint32_t invalid);
    // Whether the value exists as a number (false for an invalid role).
    bool exists(const char* name);
    // A cached number that answers unread once loaded, unless refresh: absent on a failed read,
    // which leaves kept in the cache.
    uint32_t cachedNumber(const char* name, bool refresh, uint32_t& cache, bool& loaded, uint32_t absent,
                          uint32_t kept);
    // Writes text as a string of the client's key.
    int writeClientString(const char* client, const char* name, const char* text);
    int readClientString(const char* client, const char* name, char* buf, int size);
    // Copies the accessor's code and text into the role's.
    void takeAccessorError();

    std::string indexCacheDirectory;
    std::string prePostDriveCommandFile;
    uint32_t resyncTime;
    uint32_t closeChunkTimeout;
    uint32_t doNotCheckEndOfTape;
    uint32_t calculatedSpace;
    uint32_t fileMarkCaching;
    uint32_t maxMountRetry;
    uint32_t maxRetrySleepTime;
    bool closeChunkTimeoutLoaded;
    bool calculatedSpaceLoaded;
    bool fileMarkCachingLoaded;
    bool maxRetrySleepTimeLoaded;
};

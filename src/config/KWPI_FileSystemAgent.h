#pragma once
// Accessor of the file-system agent role (agent type 1): the plain settings of section
// "FileSystemAgent", the share service's client list of section "Stowhand", the four lists the
// storage host keeps there (disk mount paths, plug-and-play drive paths, moved mount paths and
// the deduplication database's access paths) and whether pruning may run now.
//
// Lists are a count value and numbered values "<stem><index>" in "FileSystemAgent" (index 0
// first); a disk mount path and a drive path also have a key of details, "Stowhand\<index>" and
// "Stowhand\sPnPDrivePath<index>". Nothing is cached in the object: every call reads or writes
// the registry store when it is made. Failures come back as results and the last error code
// (the accessor's code, or -1 for a lock that cannot be had); nothing throws. One thread uses
// an object at a time.
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "config/KWPI_ApplicationAgentBase.h"

class EvDebug;

class KWPI_FileSystemAgent : public KWPI_ApplicationAgentBase {
public:
    // One disk mount path as the storage host's lists keep it.
    struct SMountPath {
        int mountPathId = 0;
        // "OrigMPId": the mount path's id in the NexCell it came from.
        int origMountPathId = 0;
        int nexCellId = 0;
        // "OrigNCId": the NexCell the mount path came from.
        int origNexCellId = 0;
        std::string path;
        std::string user;
        // The stored-password text, as it is stored.
        std::string password;
        int mpType = 0;
        int deviceType = 0;
        int deviceAccessType = 0;
        int attributes = 0;
        std::string mpExProps;
    };

    KWPI_FileSystemAgent();
    explicit KWPI_FileSystemAgent(EvDebug* debug);
    ~KWPI_FileSystemAgent();

    // Switches of "FileSystemAgent": the number, 0 when it cannot be read; the last error stays.
    unsigned long getFailForSeekFailure();
    unsigned long getOnDiskCaching();
    unsigned long getOrvantaMergeOption();
    unsigned long getEnableOrvantaDirFiltering();
    unsigned long getDisableOrvantaMtPathFiltering();
    unsigned long getSkipDirErrors();
    unsigned long getPreserveFileTimes();
    unsigned long getFailForProxy();
    // "sMaxFileSizeToContentIdx" (a number despite its name); 50 when it cannot be read.
    unsigned long getMaxFileSizeToContentIdx();
    // 1 when "sUNLINKTOREPLACE" is exactly "yes", else 0 (also when unreadable, which records
    // the accessor's code).
    int getRemoveBeforeOpen();
    // 300 on a machine without the client role, without reading; else
    // "UpdateJobManagerIntervalInSeconds", 0 (the accessor's code recorded) when unreadable.
    unsigned long getJobMgrUpdataTimeInterval();
    // "sUDDIDatabasePath" into buffer, which must hold 1,024 bytes: 0 for a non-empty path, -1
    // for a null buffer, a failed read or an empty path.
    int getUDDIDatabasePath(char* buffer);

    // 0, or the accessor's (negative) code; the last error is not touched.
    int setPreserveFileTimes(unsigned long value);
    int setFailForProxy(unsigned long value);
    int setSkipDirErrors(unsigned long value);

    // "s9rfsStorageAccessList" of "Stowhand", read or written whole under the named mutex
    // "KWPI9rfsAcessListUpdateLock" (at most 10 s of waiting). 1, or 0 with last error -1 when
    // the lock cannot be had or the value cannot be read or written.
    int setStorageAndAccessClientListFor9rfs(std::string& list);
    int getStorageAndAccessClientListFor9rfs(std::string& list);

    // The disk mount-path text begins with "IP|", "SAN|", "FC|" or "ISCSI|": the caller skips
    // it. False for null.
    static bool SkipProcessingMagMountPath(char* path);

    // Counts of the four lists; 0 when unreadable.
    int getMagneticMountPathCount();
    int getPnPDrivePathCount();
    int getMovedMagneticMountPathCount();
    int getDOLMAccessPathCount();
    // 1, or 0 (last error untouched).
    int setMagneticMountPathCount(unsigned long count);
    int setPnPDrivePathCount(unsigned long count);
    // 1, or 0 with the last error recorded.
    int setMovedMagneticMountPathCount(unsigned long count);
    int setDOLMAccessPathCount(unsigned long count);

    // Zeroes the first *size bytes of buffer and reads the entry's path into it (*size becomes
    // its length plus one); with id, also the entry's "Id". 1, or 0 (the last error recorded on a
    // failed read; null buffer or size: nothing read).
    int getMagneticMountPath(char* buffer, int* size, int index, int* id);
    // Writes the entry value and its key's values in order ("Pass" as a version-8 stored
    // password made from the stored-password text given; "MPExProps" only when given), stopping
    // at the first failure. 1, or 0 with the last error recorded. The count is not changed.
    int setMagneticMountPath(int index, int id, char* path, char* user, char* password, int origNCId, int origMPId,
                             int mpType, int deviceType, int deviceAccessType, int attributes, char* mpExProps);
    // The shorter forms: access type 0, attributes 0, no "MPExProps" where not given.
    int setMagneticMountPath(int index, int id, char* path, char* user, char* password, int origNCId, int origMPId,
                             int mpType, int deviceType);
    int setMagneticMountPath(int index, int id, char* path, char* user, char* password, int origNCId, int origMPId,
                             int mpType, int deviceType, int deviceAccessType);
    int setMagneticMountPath(int index, int id, char* path, char* user, char* password, int origNCId, int origMPId,
                             int mpType, int deviceType, int deviceAccessType, int attributes);
    // Reads a mount-path key (a section name such as "Stowhand\2"): the texts must all read; a
    // missing "MPExProps" is empty. The numbers are preset (-1, attributes 0) and read in order
    // Id, MPType, DeviceType, DeviceAccessType, Attributes; the first that fails records the last
    // error, gives 0 and leaves the later ones untouched. 1 when all were read. The password
    // comes back in its stored form.
    int readMagneticMountPathInfoFromKey(const std::string& key, std::string& path, std::string& user,
                                         std::string& password, int& id, int& mpType, int& deviceType,
                                         int& deviceAccessType, int& attributes, std::string& mpExProps);
    // The first entry whose root (its path up to the folder before "KW_MAGNETIC", else up to its
    // last '/') is directory or a parent of it, read with readMagneticMountPathInfoFromKey; 0
    // when none.
    int getMagneticMountPathInfo(const std::string& directory, std::string& user, std::string& password, int& id,
                                 int& mpType, int& deviceType, int& deviceAccessType, int& attributes,
                                 std::string& mpExProps);
    int getMagneticMountPathInfo(const std::string& directory, std::string& user, std::string& password, int& id,
                                 int& mpType, int& deviceType, int& deviceAccessType, int& attributes);
    // The first entry with "Id" mountPathId (NexCell 2), or with "OrigMPId" mountPathId and
    // "OrigNCId" nexCellId (any other cell). In cell 2, when none matched and
    // "nEnableMPIDLookupWithOrigMPID" of "Stowhand" is set, logs the retry and looks for
    // "OrigMPId" mountPathId with "OrigNCId" 2. The match's index and details come back; 0 when
    // none.
    int getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path, std::string& user,
                                 std::string& password, int& mpType, int& deviceType, int& deviceAccessType,
                                 int& attributes, std::string& mpExProps, unsigned int& index);
    int getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path, std::string& user,
                                 std::string& password, int& mpType, int& deviceType, int& deviceAccessType,
                                 int& attributes, std::string& mpExProps);
    int getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path, std::string& user,
                                 std::string& password, int& mpType, int& deviceType, int& deviceAccessType,
                                 int& attributes);
    int getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path, std::string& user,
                                 std::string& password, int& mpType, int& deviceType, int& deviceAccessType);
    int getMagneticMountPathInfo(int mountPathId, int nexCellId, std::string& path, std::string& user,
                                 std::string& password, int& mpType, int& deviceType);
    // The lookup by ids into out (its ids set to the arguments; origin ids and extra properties
    // not filled) under the machine lock "KWSHMntPathRegLock". 0 when the lock cannot be had.
    int getMagneticMountPath(int mountPathId, int nexCellId, SMountPath* out);
    // Appends every readable entry (NexCell id 0, origin ids 0 when absent) under the same lock;
    // false only when the lock cannot be had.
    bool getAllMagneticMountPaths(std::list<SMountPath>* out);
    // Writes count 0 (0 when that fails), then deletes every former entry value and key. 1.
    int clearMagneticMountPaths();

    // As the disk mount-path forms, for "sPnPDrivePath" and its keys.
    int getPnPDrivePath(char* buffer, int* size, int index, int* id);
    int setPnPDrivePath(int index, int id, const char* path);
    int clearPnPDrivePaths();

    // Zeroes the first *size bytes and reads the moved path; 1, or 0 (the last error recorded
    // on a failed read).
    int getMovedMagneticMountPath(char* buffer, int* size, int index);
    // Appends the path and counts it. 1, or 0 with the last error recorded.
    int addMovedMagneticMountPath(std::string path);
    // Removes the first entry equal to path, moving the last entry into its place. 1, or 0 when
    // it is not listed (nothing changed).
    int deleteMovedMagneticMountPath(std::string path);

    // The deduplication database's access paths; with lock, under the named mutex
    // "KWPIDOLMAccessPathRegLock" (at most 10 s of waiting; false with last error -1).
    bool addDOLMAccessPath(std::string path, bool lock);
    // Appends the listed paths; false at the first that cannot be read (what came before stays).
    bool getAllDOLMAccessPath(std::vector<std::string>& out, bool lock);
    // Writes count 0, and when that worked deletes the former values; the count write's result.
    bool clearAllDOLMAccesspaths(bool lock);

    // Pruning. Each returns 0 when the output holds the answer, 1 (output untouched) when the
    // question has no answer; each reading step holds the named mutex
    // "KWPIPruningControlRegLock" (at most 10 s of waiting; last error -1). A call that found
    // no key leaves last error -2.
    //
    // enabled becomes false when an operation window of the storage host covers now.
    int isPruningEnabledInStowhand(bool& enabled);
    // enabled becomes false when "bDisablePruning" of the mount path is 1.
    int isPruningEnabledInMountPath(int mountPathId, bool& enabled);
    // The storage host's answer, and when that allows pruning, the mount path's.
    int isPruningAllowed(int mountPathId, bool& allowed);
    // As above; reason becomes 2 (a window forbids) or 1 (the mount path) when not allowed.
    int isPruningAllowed(int mountPathId, bool& allowed, int& reason);
    // Appends the id of every mount path that has a pruning key, in store order.
    int getPruningDisabledMountPaths(std::vector<unsigned int>& ids);

    // The clock of the pruning windows: now, and its local calendar form (the process's time
    // zone). Tests replace them.
    static int64_t (*pruningNow)();
    static void (*pruningLocalCalendar)(int64_t when, struct tm* out);

private:
    // The accessor's code becomes the last error code.
    void recordAccessorError();
    int readCount(const char* name);
    // Zeroes *size bytes of buffer and reads the value into it; 0 for null arguments.
    int readIntoBuffer(const char* name, char* buffer, int* size);
    int getListedPath(const char* stem, const std::string& entryKey, char* buffer, int* size, int index, int* id);
    int clearListedPaths(const char* countName, const char* stem, bool keyByName);
    // The first index whose key satisfies matches; -1 when none.
    template <typename Matches>
    int findMountPath(Matches matches);
    // "Machines\<physical machine>\PruningControl", empty when the machine is unknown.
    std::string pruningControlKey();
};

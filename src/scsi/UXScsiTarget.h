#pragma once
// One SCSI device as the pass-through addresses it: its generic (pass-through) node, its native
// node, and its address on a host adapter; while open, the descriptor of the generic node, and
// while registered, its entry in the machine-wide busy lock.
//
// The descriptor and the busy-lock entry belong to exactly one object: copies start closed and
// unregistered, and closing a copy never touches the original's node or entry.
#include <stdint.h>

#include <string>

class UXScsi;

class UXScsiTarget {
public:
    // From a name: "scsidev@<adapter>:<bus>.<target>.<lun>" (an empty bus or target reads as 0),
    // else a path: the native path when isNativePath accepts it, else the pass-through path.
    // Throws KwException ("UXScsiTarget::UXScsiTarget") for a null or empty path and a bad name.
    UXScsiTarget(const char* path, bool flag = false);
    // From an address. A null adapter or a negative number throws KwException.
    UXScsiTarget(const char* adapter, int bus, int target, int lun, bool flag = false);
    // Copies paths, address, flag and configuration status; the copy is closed and unregistered.
    UXScsiTarget(const UXScsiTarget& other);
    // The same with flag in place of the other's flag.
    UXScsiTarget(const UXScsiTarget& other, bool flag);
    // Closes this target first, then copies as the copy constructor does.
    UXScsiTarget& operator=(const UXScsiTarget& other);
    // Closes.
    ~UXScsiTarget();

    // Closes this target, then takes paths, address, flag and configuration status of other.
    void copy(const UXScsiTarget& other);
    // Closes the descriptor and removes the busy-lock entry. A failure to remove the entry is
    // logged and the target stays registered, so that the next close tries again. Never throws.
    void close();
    // Called just before the descriptor is closed; nothing needs doing on Linux.
    void preClose();

    bool isOpen() const { return descriptor != -1; }
    // "scsidev@%s:%d.%d.%d" with a known bus, else the pass-through path, else the native path.
    std::string getName() const;
    std::string getPthruPath() const { return pthruPath; }
    std::string getNativePath() const { return nativePath; }
    std::string getAdapter() const { return adapter; }
    int getBus() const { return bus; }
    int getTarget() const { return target; }
    int getLun() const { return lun; }
    // The open descriptor of the pass-through node, -1 while closed.
    int getDescriptor() const { return descriptor; }
    bool isRegistered() const { return registered; }
    int getOrvantaConfigStatus() const { return configStatus; }
    void setOrvantaConfigStatus(int status) { configStatus = status; }

    // Whether path names an existing node that is not a SCSI generic node.
    static bool isNativePath(const char* path);

private:
    friend class UXScsi;
    // Takes fields other than descriptor and registration from other.
    void takeFields(const UXScsiTarget& other);

    std::string pthruPath;
    std::string nativePath;
    std::string adapter;
    int32_t bus = -1;
    int32_t target = -1;
    int32_t lun = -1;
    bool callerFlag = false;
    int32_t descriptor = -1;
    bool registered = false;
    int32_t configStatus = 0;
};

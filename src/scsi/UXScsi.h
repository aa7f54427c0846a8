#pragma once
// The SCSI pass-through over the Linux SCSI generic driver: opening a device under its
// machine-wide busy lock, sending one command with per-opcode retries and time-outs, the
// driver's asynchronous interface, and the layer's debug log. Every failure is a KwException or
// one of the SCSI exceptions, with the raising operation ("UXScsi::send") as its function.
#include <list>
#include <string>

#include "scsi/KwScsiException.h"
#include "scsi/UXScsiSense.h"
#include "scsi/UXScsiTarget.h"

class UXScsi {
public:
    // One device of the device inventory.
    class Device {
    public:
        enum DEVICE_TYPE {
            DISK = 0,
            TAPE = 1,
            PROCESSOR = 3,
            SCANNER = 6,
            OPTICAL = 7,
            CHANGER = 8,
            ARRAY_CONTROLLER = 12,
            UNKNOWN_TYPE = 255,
        };
        // A closed, unregistered copy of target, type UNKNOWN_TYPE and empty inquiry texts.
        explicit Device(const UXScsiTarget& target);

        DEVICE_TYPE type = UNKNOWN_TYPE;
        UXScsiTarget target;
        std::string serialNumber;
        std::string wwn;
        std::string vendor;
        std::string product;
        std::string revision;
    };

    UXScsi() = delete;

    // Completes target from the inventory, takes its busy lock and opens its pass-through node
    // read-write, then raises the driver's reserved buffer. timeout (seconds) bounds the wait for
    // the busy lock (1000 x timeout) and for a node the system reports busy (0: no wait; negative:
    // without limit for the node, no wait for the lock). A target with only a native path is
    // opened by that path. Throws KwScsiBusy, KwScsiNoDevice or KwException.
    static void open(UXScsiTarget& target, int timeout);
    // Fills in the missing paths and address of target from the inventory's disks, tapes and
    // changers. Returns 0; throws KwException for an empty target, KwScsiNoDevice when the
    // inventory does not know it.
    static int populate(UXScsiTarget& target);
    // Opens path, repeating at once while the system answers EINTR or EBUSY, for at most timeout
    // seconds (negative: without limit). The descriptor, or -1 with errno set.
    static int openRetryOnBusy(const char* path, int flags, int timeout);
    // Runs one command and returns its SCSI status: 0 when good or recovered, 2 (CHECK CONDITION)
    // when the caller gave a sense buffer, which then holds the sense data (the first
    // min(255, senseLength) bytes are copied also after success). An open target is used as it is;
    // a closed one is opened as a private copy for this command only. timeout in seconds, 0 or
    // less for the opcode's default. Throws on any other outcome; the target stays unchanged.
    static int send(const UXScsiTarget& target, const void* cdb, int cdbLength, void* data, int dataLength,
                    bool toDevice, bool retryUnitAttention, void* sense, int senseLength, int timeout);
    // Queues one command on an open target through the driver's asynchronous interface. CHECK
    // CONDITION never throws here: it returns the status with the sense data in sense.
    static int write(const UXScsiTarget& target, const void* cdb, int cdbLength, void* data, int dataLength,
                     bool toDevice, bool retryUnitAttention, void* sense, int senseLength, int timeout);
    // Fetches a completed command of an open target from the driver's asynchronous interface.
    static int read(const UXScsiTarget& target, const void* cdb, int cdbLength, void* data, int dataLength,
                    bool retryUnitAttention, void* sense, int senseLength, int timeout);
    // The largest transfer in bytes one command may carry: the driver's reserved buffer, else the
    // system default of "/proc/scsi/sg/def_reserved_size", else 130560.
    static int getMaxTransferSize(const UXScsiTarget& target);
    // Asks the driver for a reserved buffer of 8 MiB for a freshly opened target, halving the
    // amount after each refusal. Does nothing when the buffer is that large already.
    static void postOpen(UXScsiTarget& target);
    // The name of an opcode (only its low 8 bits count), "UNKNOWN" for unnamed ones.
    static const char* cmd2name(int opcode);
    // True for WRITE (0x0A) and WRITE_FILEMARKS (0x10).
    static bool isWrite(unsigned char opcode);
    // The system's text for an errno value, or "errno=%d" when it has none.
    static std::string errno2str(int error);
    // Appends one line to "/tmp/UXScsi.log" and hands the text to q_callback, only while the file
    // "/tmp/UXSCSI_DEBUG_HOOK" exists. Texts are cut at 1023 bytes.
    static void UXScsiLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Logs the command name and every byte of a CDB.
    static void logCommand(const char* cdb, int length);
    // Called with level 1 and every text UXScsiLog writes; null unless the host program sets it.
    // An exception from it is swallowed.
    static void (*q_callback)(int level, const std::string& text);

    // The device inventory.
    static std::list<Device> getDeviceList(const std::list<Device::DEVICE_TYPE>& types, bool withInquiry,
                                           bool refresh, bool rescan);
    // Opens the pass-through node that belongs to target's native path.
    static void openByNativePath(UXScsiTarget& target, int timeout);

    // Test only: what the inventory's discovery records of one device.
    struct TestDevice {
        Device::DEVICE_TYPE type;
        std::string adapter;
        int bus;
        int target;
        int lun;
        std::string pthruPath;
        std::string nativePath;
    };
    // Test only: replaces the inventory's cached devices and marks types as read.
    static void setInventoryForTesting(const std::list<TestDevice>& devices,
                                       const std::list<Device::DEVICE_TYPE>& types);

private:
    friend class UXScsiTarget;
    // "GOOD", "CHECK_CONDITION", ... or "UNKNOWN (0x%02x)".
    static std::string status2name(int status);
    // The busy-lock step of open: records this process for target, waiting while another holds it.
    static void takeBusyLock(UXScsiTarget& target, int timeout);
    // Removes target's busy-lock entry; throws the registry store's failure.
    static void releaseBusyLock(const UXScsiTarget& target);
};

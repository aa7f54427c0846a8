#pragma once
// The SCSI pass-through over the Linux SCSI generic driver: opening a device under its
// machine-wide busy lock, sending one command with per-opcode retries and time-outs, the
// driver's asynchronous interface, and the layer's debug log. Every failure is a KwException or
// one of the SCSI exceptions, with the raising operation ("UXScsi::send") as its function.
#include <stdio.h>

#include <list>
#include <string>

#include "scsi/KwScsiException.h"
#include "scsi/UXScsiFCInitiator.h"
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
        // The type the system listed the device with; differs from type only once inquiry data
        // made it UNKNOWN_TYPE, and lets a re-read of that type replace the entry.
        DEVICE_TYPE osType = UNKNOWN_TYPE;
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

    // The device inventory, one per process, by device type. The devices of types, copies in the
    // order read; the system is read only for types never read, for all of types with refresh or
    // rescan (rescan first makes the system scan its buses), and, with withInquiry, again when a
    // cached device is UNKNOWN_TYPE or a device of the type has no inquiry text at all. Devices of
    // other types stay cached as they were. Passes on what discovery and the rescan throw.
    static std::list<Device> getDeviceList(const std::list<Device::DEVICE_TYPE>& types, bool withInquiry,
                                           bool refresh, bool rescan);
    static std::list<Device> getDeviceList(Device::DEVICE_TYPE type, bool withInquiry, bool refresh, bool rescan);
    // TAPE, DISK, CHANGER, PROCESSOR, SCANNER, OPTICAL and ARRAY_CONTROLLER.
    static std::list<Device> getDeviceList(bool withInquiry, bool refresh, bool rescan);
    // The matching getDeviceList without inquiry, refreshed, its result dropped.
    static void refreshDeviceList(bool rescan);
    static void refreshDeviceList(Device::DEVICE_TYPE type, bool rescan);
    static void refreshDeviceList(const std::list<Device::DEVICE_TYPE>& types, bool rescan);
    // Fills type, vendor, product and revision (standard INQUIRY), the serial number (page 0x80)
    // and the world-wide name (page 0x83, its NAA designator in lower-case hexadecimal) by three
    // commands. Throws what UXScsi::send throws: a failed standard inquiry leaves the device as
    // it was, a failed page leaves the later fields as they were. Returns 0.
    static int fillInquiryData(Device& device);
    // The text of a fixed-width field: at most length bytes (up to a NUL), trailing white space
    // removed, leading blanks kept. Empty for a null or empty text or a length of 0 or less.
    static std::string trimSpaces(const char* text, int length);
    // The machine's Fibre Channel initiator ports, from the installation's "scan_fc_adapters.sh"
    // (or the existing file named by "Gleaner"/"ScanHBAScript"). out is cleared first. Throws
    // KwException ("UXScsi::getFCInitiators") when the script fails or prints a line that is not
    // label, adapter, label, WWN, label, WWPN; out then holds the ports parsed before.
    static void getFCInitiators(std::list<UXScsiFCInitiator>& out);
    // Appends the ports of the script's output text to out, as getFCInitiators describes.
    static void parseScanFcAdaptersOutput(std::list<UXScsiFCInitiator>& out, std::string& text);

    // The SCSI devices of types that the system lists, under the machine-wide "ioscan_mutex",
    // with pass-through and native paths, and with inquiry data when withInquiry (a device whose
    // inquiry fails keeps what the system said of it). An absent generic device table gives an
    // empty list; a generic node that cannot be made throws KwException ("UXScsi::scan").
    static std::list<Device> getDeviceListFromOS(const std::list<Device::DEVICE_TYPE>& types, bool withInquiry);
    // The devices of types in an open generic device table; makes the missing generic nodes of
    // every present device. Does not close table.
    static std::list<Device> readProcScsiSGScsi(FILE* table, const std::list<Device::DEVICE_TYPE>& types);
    // Fills in the native paths of devices from sysfs, the mapping tool and the nodes of /dev.
    static void populateNativePaths(std::list<Device>& devices);
    // Opens the pass-through node that belongs to target's native path read-write (timeout as for
    // openRetryOnBusy) and stores its descriptor in target; nothing else of target changes.
    // Throws KwException ("UXScsi::openByNativePath") when no node is found or it cannot be opened.
    static void openByNativePath(UXScsiTarget& target, int timeout);
    // Sends a device reset through the generic driver, opening a private copy of a closed target.
    // True; throws KwException ("UXScsi::targetReset") when the reset fails.
    static bool targetReset(const UXScsiTarget& target);
    // A bus reset is never sent: returns false and touches nothing.
    static bool busReset(const UXScsiTarget& target);
    // Runs the installation's "bus_rescan.sh"; throws KwException ("UXScsi::osBusRescan") only
    // when it cannot be run. Its exit status is not examined.
    static void osBusRescan();
    // target = what link points at; a target beginning with '.' is made absolute against the
    // link's directory. 0, or the negative result of reading the link.
    static int readLink(std::string link, std::string& target);
    // 0 when path is a symbolic link, -1 when it is not or cannot be examined.
    static int isLink(std::string path);
    // 0 and node's "scsidev@scsi<host>:<channel>.<target>.<lun>" address, found through the kernel
    // class directory classDirectory; -1 (or readLink's negative result) when it cannot be found.
    static int getDiriroPath(std::string node, std::string classDirectory, std::string& address);
    // result = path, or for a path under "/dev/tape/by-id" the address of the node it points at.
    // Throws KwException ("UXScsi::ConvertToDiriro") when the link or its address cannot be read.
    static void convertToDiriro(std::string path, std::string& result);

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

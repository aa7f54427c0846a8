#pragma once
// Every call through which the SCSI pass-through and the socket driver's users reach the kernel,
// the clock and the files of /proc. The default is the Linux SCSI generic driver; tests install a table of fake devices in
// its place, since a machine without SCSI hardware has no generic nodes to drive.
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Requests of the SCSI generic driver that this layer issues.
enum : unsigned long {
    KW_SG_IO = 0x2285,
    KW_SG_GET_RESERVED_SIZE = 0x2272,
    KW_SG_SET_RESERVED_SIZE = 0x2275,
    KW_SG_SCSI_RESET = 0x2284,
    // Of the SCSI layer, on disk and tape nodes: the address word and the bus number.
    KW_SCSI_IOCTL_GET_IDLUN = 0x5382,
    KW_SCSI_IOCTL_GET_BUS_NUMBER = 0x5386,
};

// The value of KW_SG_SCSI_RESET that resets one device (not its bus or host).
const int KW_SG_SCSI_RESET_DEVICE = 1;

struct UXScsiSeam {
    // Each behaves like the system call of the same name: a failure returns -1 with errno set.
    int (*open)(const char* path, int flags);
    int (*close)(int descriptor);
    int (*ioctl)(int descriptor, unsigned long request, void* argument);
    // The asynchronous interface of the driver: a write queues the command of one request header,
    // a read returns the header of a completed command.
    ssize_t (*write)(int descriptor, const void* header, size_t size);
    ssize_t (*read)(int descriptor, void* header, size_t size);
    int (*stat)(const char* path, struct stat* status);
    // The whole text of a small system file; false when it cannot be read.
    bool (*readFile)(const char* path, std::string& text);
    // Seconds of a clock that never goes back.
    int64_t (*nowSeconds)();
    void (*sleepMs)(int milliseconds);
    // A shared mapping of length bytes at offset of a driver node (the socket driver's queues and
    // pages); MAP_FAILED with errno set on failure. The system chooses the address.
    void* (*mmap)(size_t length, int protection, int descriptor, off_t offset);
    int (*munmap)(void* address, size_t length);

    // The seam in force: the Linux one unless a test installed another.
    static const UXScsiSeam& current();
    // The calls of the running system.
    static const UXScsiSeam& native();
    // Test only: installs seam (which must outlive its use), or the Linux one again for null.
    static void setForTesting(const UXScsiSeam* seam);

    // path with the file-system root in force put before it when it lies under "/proc", "/sys" or
    // "/dev" (the kernel's tables, class directories and nodes that discovery reads and makes);
    // any other path unchanged. The root is empty unless a test set one.
    static std::string rooted(const std::string& path);
    // Test only: the root under which "/proc", "/sys" and "/dev" are looked for; "" for the
    // system's own.
    static void setRootForTesting(const std::string& root);
};

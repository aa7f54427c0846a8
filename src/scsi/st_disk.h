#pragma once
// One exported disk of a data server as the socket layer uses it. Stand-in: the disk table's
// set-up, queues, socket map and select mask complete this record in place.
#include <cstdint>
#include <string>

#include "base/KwAtomic.h"
#include "foundation/KwException.h"
#include "scsi/KwScsiException.h"

class UXScsiTarget;

struct st_disk_t {
    // The data server version of the socket that listed the disk.
    uint8_t version = 1;
    // The disk's native device path: its name in every message.
    std::string dev_path;
    // Carries the LUN data commands of the sockets on this disk; owned by the disk table.
    UXScsiTarget* io_target = nullptr;
    // Channels initialised on this disk and not yet closed.
    KwAtomicU64_t num_channels;
};

// Report a failed command to a disk and stop the transport (occurrence 1): the socket layer
// then refuses work until the last socket of the process is gone.
void handle_kwscsiexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char opcode,
                            KwScsiException& e, const char* function);
void handle_kwexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char opcode, KwException& e,
                        const char* function);

// Drops the listed disks so that the next socket discovers them afresh; the caller holds the
// disk-detection lock file.
void delete_disk_list();
// The disk-detection lock file: "diskdetection.lock" in the instance's temporary directory, else
// in "/tmp"; chosen on first use.
extern std::string DiskDetectionLockFilePath;
const std::string& disk_detection_lock_path();

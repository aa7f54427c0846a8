#pragma once
// The SCSI socket transport's module-wide state: one object, ModuleInfo, zero when the library is
// loaded (its set of data servers empty), and the label that begins every exception message the
// transport throws.
//
// The flags and the level copy are read by the transport's background threads while others
// change them, so they are atomic; the disk table, the set and the thread pointers are guarded by
// the disk-detection lock of the code that builds and tears down the disk list. The background
// threads read the table without that lock: a disk is put in its slot before num_disks counts it
// (a release store), and they read num_disks first (an acquire load), so that they see the slots
// it counts, and the disks in them, whole.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>

class KwThread;
struct st_disk_t;

struct zelk_module_info {
    // The keep-alive thread loops while it is non-zero.
    std::atomic<int32_t> keep_alive_run;
    // The LUN write-queue status thread loops while it is non-zero.
    std::atomic<int32_t> lun_status_run;
    KwThread* keep_alive_thread;
    KwThread* lun_status_thread;
    // Each thread sets its flag to 1 as it leaves its loop; teardown waits for them.
    std::atomic<int32_t> keep_alive_thread_ended;
    std::atomic<int32_t> lun_status_thread_ended;
    // Non-zero once a SCSI command to an exported disk has failed: the transport refuses work
    // until the last socket of the process is destroyed.
    std::atomic<uint32_t> scsi_exception_occurrence;
    // Set when every transport thread has been told to stop.
    std::atomic<int32_t> all_threads_stopped;
    // A copy of the transport log's level: detail lines are written only when it is above 2.
    std::atomic<int32_t> debug_level;
    // The listed exported disks.
    st_disk_t* disks[256];
    std::atomic<uint32_t> num_disks;
    // The data servers whose disks have been discovered.
    std::set<std::string> discovered_data_servers;
    // 1 or 2; the version byte of the LUN command blocks follows from it (0xAA, 0xBB).
    int32_t data_server_version;
};

extern zelk_module_info ModuleInfo;

// The slots of the disk table in use (at most its 256), read as a thread without the
// disk-detection lock reads them: the slots below it hold the disks it counts.
inline uint32_t listed_disk_count()
{
    const uint32_t count = ModuleInfo.num_disks.load(std::memory_order_acquire);
    return count < 256 ? count : 256;
}

// "SAN Data Server": the first words of every exception message of the transport.
extern std::string module;

#pragma once
// One listed exported disk of a data server (st_disk_t), its eight write queues and its socket
// map, the module-wide disk table's teardown, and the handlers through which a failed command to a
// disk stops the whole transport.
#include <cstdint>
#include <map>
#include <string>

#include "base/KwAtomic.h"
#include "base/KwRW.h"
#include "base/KwThread.h"
#include "foundation/KwException.h"
#include "scsi/KwScsiException.h"
#include "scsi/st_list.h"

class UXScsiTarget;
class KwCriticalSection;
class KwSemaphore;
class st_debug;
class st_socket;
class st_select_mask;
struct st_disk_t;

// How the data server reaches this machine: byte 2 of the host-name page.
typedef uint32_t scsi_transport_type;
const scsi_transport_type SCSI_TRANSPORT_ISCSI = 0xDE;
const scsi_transport_type SCSI_TRANSPORT_FCP = 0xF2;

// Bits of st_disk_t::vpd_flags: the VPD pages the disk lists as supported.
enum : uint32_t {
    VPD_PAGE_03 = 0x2,
    VPD_PAGE_80 = 0x4,
    VPD_PAGE_83 = 0x8,
    VPD_PAGE_86 = 0x10,
    VPD_PAGE_HOST_NAME = 0x20,
};

// Bits of st_disk_t::alloc_flags: what the disk's set-up has built.
enum : uint32_t {
    DISK_ALLOC_IO_TARGET = 0x1,
    DISK_ALLOC_KEEP_ALIVE_TARGET = 0x2,
    DISK_ALLOC_STATUS_TARGET = 0x4,
    DISK_ALLOC_SELECT_MASK = 0x8,
};

// One of the eight write queues of a disk; its writer thread sends the queued buffers in order.
// Stand-in: the buffer pool, the semaphores and the writer are set up by the write-queue layer.
struct st_disk_queue {
    linked_list_head free_list = {};
    linked_list_head active_list = {};
    KwCriticalSection* lock = nullptr;
    st_disk_t* disk = nullptr;
    KwSemaphore* active_sem = nullptr;
    KwSemaphore* free_sem = nullptr;
    uint32_t index = 0;
    // Bit 0: the server reports this queue above its high-water mark.
    uint32_t status = 0;
    st_debug* debug = nullptr;
    // 1 while the writer is to go on.
    uint16_t running = 0;
    // Set by the writer as it leaves; teardown waits for it.
    uint16_t writer_exited = 0;
    UXScsiTarget* target = nullptr;
    KwThread writer;
    uint8_t version = 0;
};

// The owner of one LBA of a disk and its buffers still queued.
struct socket_map_entry {
    st_socket* socket = nullptr;
    int64_t pending = 0;
};

struct st_disk_t {
    // The data server version of the socket that listed the disk.
    uint8_t version = 1;
    // The disk's native device path: its name in every message.
    std::string dev_path;
    // From the inventory record.
    std::string serial_num;
    std::string product_id;
    std::string vendor_id;
    std::string revision;
    // VPD_PAGE_* bits of the pages the disk lists as supported.
    uint32_t vpd_flags = 0;
    // The exporting host's name from the host-name page.
    std::string host_name;
    // Three handles on dev_path, opened separately and owned by the disk: the inquiries and the
    // sockets' LUN data commands, the keep-alive writes, the LUN status reads.
    UXScsiTarget* io_target = nullptr;
    UXScsiTarget* keep_alive_target = nullptr;
    UXScsiTarget* status_target = nullptr;
    st_disk_queue queues[8];
    // Which socket owns which LBA; guarded by map_lock.
    std::map<uint32_t, socket_map_entry*> socket_map;
    st_debug* debug = nullptr;
    KwComplexLock map_lock;
    // One slot per channel (16384).
    st_select_mask* select_mask = nullptr;
    // Channels initialised on this disk and not yet closed.
    KwAtomicU64_t num_channels;
    scsi_transport_type transport = 0;
    // DISK_ALLOC_* bits; cleared before the disk is released.
    uint32_t alloc_flags = 0;
    // The server-side driver's version from the host-name page: three numbers.
    uint8_t driver_version[3] = {0, 0, 0};
};

// Report a failed command to a disk and stop the transport (occurrence 1): the socket layer
// then refuses work until the last socket of the process is gone.
void handle_kwscsiexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char opcode,
                            KwScsiException& e, const char* function);
void handle_kwexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char opcode, KwException& e,
                        const char* function);

// Builds a new disk's queue (its index already stored) and starts its writer; false. Failures of
// opening the queue's handle pass on.
bool init_disk_queue(st_disk_queue* queue, st_disk_t* disk);
// Releases what init_disk_queue built; false (also for null).
bool term_disk_queue(st_disk_queue* queue);
// Enters socket as the owner of lba on disk; false when the LBA stays taken.
bool add_sock_to_map(st_disk_t* disk, unsigned lba, st_socket* socket);
// Removes lba's entry; a missing one is logged.
void del_sock_from_map(st_disk_t* disk, unsigned lba);

// The module threads started by the disk table's set-up: keep-alive and LUN status. Each loops
// while its run flag in ModuleInfo is set and sets its ended flag as it leaves.
void* keep_alive_for_all(void* unused);
void* get_lun_async_write_queue_status(void* unused);

// Sleeps ms milliseconds in a transport thread, returning early once the transport's threads are
// told to end (st_wake_transport_threads). True when woken that way.
bool st_thread_sleep(unsigned long ms);
// Ends every st_thread_sleep now and until st_rearm_transport_threads: teardown does not wait out
// the threads' intervals.
void st_wake_transport_threads();
// Lets st_thread_sleep sleep again; the disk table's set-up calls it before starting threads.
void st_rearm_transport_threads();

// Closes and frees a disk with everything its set-up built (handles, select mask, queues, map
// entries); no thread may use it any more.
void release_disk(st_disk_t* disk);

// Ends the transport threads and releases every listed disk, so that the next socket discovers
// the disks afresh; the caller holds the disk-detection lock file.
void delete_disk_list();
// Whether the transport has been set up (disk table and module threads).
extern bool disk_init_done;
// The disk-detection lock file: "diskdetection.lock" in the instance's temporary directory, else
// in "/tmp"; chosen on first use.
extern std::string DiskDetectionLockFilePath;
const std::string& disk_detection_lock_path();

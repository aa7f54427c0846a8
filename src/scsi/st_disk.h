#pragma once
// One listed exported disk of a data server (st_disk_t), its eight write queues and its socket
// map, the module-wide disk table's teardown, and the handlers through which a failed command to a
// disk stops the whole transport.
#include <atomic>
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
// The pool of 1024 buffers of 64 KiB, both semaphores, the lock and the writer are made by
// init_disk_queue and released by term_disk_queue.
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
    // 1 while the writer is to go on. Atomic, like the flag below: other threads stop the writer
    // (the transport's stop, the disk list's teardown) while it reads this.
    std::atomic<uint16_t> running{0};
    // Set by the writer as it leaves; teardown waits for it.
    std::atomic<uint16_t> writer_exited{0};
    UXScsiTarget* target = nullptr;
    KwThread writer;
    uint8_t version = 0;
    // Whether the writer was started: kept apart from bit 0 of status, which only ever means the
    // server's high-water mark, so that a new queue does not start throttled.
    bool writer_started = false;
};

// Bit 0 of st_disk_queue::status.
const uint32_t LUN_ASYNC_WRITE_QUEUE_HIGHWATERMARK_HIT = 0x1;
// Queue buffers: 1024 per queue, 64 KiB each.
const uint32_t ST_QUEUE_BUFFERS = 1024;
const uint32_t ST_QUEUE_BUFFER_SIZE = 0x10000;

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

// Report a failed command to a disk (its path, the LBA and blocks, the sense data or error number
// and the error's text, under function) and stop the transport (occurrence 1): the socket layer
// then refuses work until the last socket of the process is gone. The opcode is not printed.
void handle_kwscsiexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char opcode,
                            KwScsiException& e, const char* function);
void handle_kwexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char opcode, KwException& e,
                        const char* function);

// Builds a new disk's queue (its index already stored): 1024 free buffers, the semaphores and
// lock, its own open handle on the disk, and starts its writer; false. An allocation failure ends
// the process; failures of opening the handle pass on, with what was built released again.
bool init_disk_queue(st_disk_queue* queue, st_disk_t* disk);
// Stops the queue's writer, waits until it has left, and releases everything init_disk_queue
// built; false (also for null). Safe on a queue that was never initialised.
bool term_disk_queue(st_disk_queue* queue);
// Wakes the queue's writer from its wait for a buffer, and the senders waiting for an idle one,
// once its running flag is cleared: the writer leaves at once and the senders fail.
void wake_disk_queue(st_disk_queue* queue);

// The buffer pool of a queue. A null disk or node ends the process after a log line.
// Queues a filled buffer for the writer (raising the active list's high-water mark).
void add_buffer_to_active_list(st_disk_t* disk, st_disk_queue* queue, linked_list* node);
// The oldest filled buffer, waiting at most 10 seconds: 0, or -62 when none came (or the queue
// was stopped while waiting).
int remove_buffer_from_active_list(st_disk_t* disk, st_disk_queue* queue, linked_list** node);
// Returns a written buffer to the pool.
void add_buffer_to_free_list(st_disk_t* disk, st_disk_queue* queue, linked_list* node);
// An idle buffer, waiting as long as it takes for the writer to give one back: 0. Once the
// queue is stopped (its running flag cleared, as a stop of the transport or teardown does), the
// writer gives nothing back any more: ST_QUEUE_STOPPED, at once or as soon as the stop comes
// while waiting, and *node is left as it was.
int remove_buffer_from_free_list(st_disk_t* disk, st_disk_queue* queue, linked_list** node);
// What remove_buffer_from_free_list returns for a stopped queue (minus ESHUTDOWN).
const int ST_QUEUE_STOPPED = -108;
// Append at the tail, or take from the head, of one of queue's lists under its lock; the list's
// new count. Taking from an empty list ends the process.
unsigned add_request_to_disk_queue(st_disk_queue* queue, linked_list_head* list, linked_list* node);
unsigned del_request_from_disk_queue(st_disk_queue* queue, linked_list_head* list, linked_list** node);

// Enters socket as the owner of lba on disk, trying 100 times 100 ms apart while a previous
// owner still holds the LBA; false when it stays taken.
bool add_sock_to_map(st_disk_t* disk, unsigned lba, st_socket* socket);
// Removes lba's entry; a missing one is logged.
void del_sock_from_map(st_disk_t* disk, unsigned lba);
// Count one of lba's buffers in (queued) or out (written): 0, or -2 when lba is not in the map.
// Counting out below zero ends the process.
int incr_num_pending_cmds(st_disk_t* disk, unsigned lba);
int decr_num_pending_cmds(st_disk_t* disk, unsigned lba);
// Waits, at most 10 seconds in 100 ms steps and logging once a second, until lba's queued
// buffers are written; at once when the transport is stopped. True.
bool wait_until_cmds_transmitted(st_disk_t* disk, unsigned lba);
// Re-reads the level of debug (the process-wide log when null) and copies it into ModuleInfo;
// the level.
int refresh_debug_level(st_debug* debug);

// The module threads started by the disk table's set-up: keep-alive and LUN status. Each loops
// while its run flag in ModuleInfo is set and sets its ended flag as the last thing it does.
void* keep_alive_for_all(void* unused);
void* get_lun_async_write_queue_status(void* unused);
// The writer of one queue (the argument): sends its filled buffers in order, one WRITE(10) each.
void* async_write(void* queue);
// The block handlers of the module threads. The keep-alive block (blocks of 512 bytes) lists the
// LBAs of disk's connected sockets, big-endian in ascending order, the rest zero; the queue
// status block sets or clears each queue's high-water bit; the LUN status response marks the
// sockets whose status is non-zero as disconnected by the remote end.
void create_keep_alive_payload(st_disk_t* disk, char* buffer, int blocks);
void update_lun_status(st_disk_t* disk, char* block);
void parse_lun_status_response(st_disk_t* disk, char* response, int blocks);
// The intervals of the module threads, read from "Stowhand": "nSharedVIZOvivadKeepAliveInterval"
// in seconds (at least 60) and "nLunStatusUpdateInterval" in milliseconds (at least 100).
unsigned long keep_alive_interval_seconds();
unsigned long lun_status_interval_ms();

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

// The write queues of a listed disk, its socket map with the pending counts, and the transport's
// two module threads (keep-alive and LUN status).
#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KwMonitor.h"
#include "foundation/CTimeStamp.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiTarget.h"
#include "scsi/st_debug.h"
#include "scsi/st_disk.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

namespace {

// The only failure the send paths retry; any other error number is reported and stops the
// transport.
const int kOutOfMemory = 33;
// Returned when no filled buffer came in time, or a stopped queue's writer was woken: the writer
// loops on it and rechecks its running flag.
const int kTimedOut = -62;
const unsigned kBlock = 512;
const unsigned kKeepAliveLba = 44;
// 32 blocks of 512 bytes: one 16384-byte keep-alive write, room for 4096 listed LBAs in 4 bytes
// each.
const unsigned kKeepAliveBlocks = 32;
const unsigned kLunStatusLba = 42;
const unsigned kLunStatusBlocks = 8;
const unsigned kQueueStatusLba = 46;
// Bounds each wait of a writer for a buffer, so it rechecks its running flag at least every 10
// seconds even without a wake.
const unsigned long kActiveWaitMs = 10000;

// Logs one line to the transport log and ends the process: the queues' internal state can no
// longer be trusted.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fatal(const char* function, const char* fmt, ...)
{
    // Longer messages are cut to 1023 characters by vsnprintf.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // Passed through "%s", so a percent sign in the formatted text is not read as a format again.
    st_debug::Instance()->logMessage(function, 0, "%s", text);
    abort();
}

uint32_t get_be32(const char* p)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    // Bytes are read as unsigned so that a byte such as 0x80 is not sign-extended; bytes 00 00 01
    // 2C give 300.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

void put_be32(char* p, uint32_t value)
{
    // Most significant byte first: 0x12345678 becomes 12 34 56 78.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>(value >> (24 - 8 * i));
}

// A 10-byte LUN command block at lba for blocks, with the version mark of version.
void build_cdb(unsigned char* cdb, unsigned char opcode, uint32_t lba, unsigned blocks, unsigned version)
{
    // Layout: opcode in byte 0, LBA big-endian in bytes 2 to 5, the version mark in byte 6, the
    // block count big-endian in bytes 7 and 8, the rest zero. For 32 blocks, byte 7 is 0 and byte
    // 8 is 0x20; only the low 16 bits of blocks fit.
    memset(cdb, 0, 10);
    cdb[0] = opcode;
    put_be32(reinterpret_cast<char*>(cdb + 2), lba);
    cdb[6] = data_server_version_to_cdb_reserve_field(version);
    cdb[7] = static_cast<unsigned char>(blocks >> 8);
    cdb[8] = static_cast<unsigned char>(blocks);
}

bool detail() { return ModuleInfo.debug_level > 2; }

// Release on store, acquire on load: whatever a thread did before setting a flag is seen by the
// thread that reads it set.
uint16_t load16(const std::atomic<uint16_t>& flag) { return flag.load(std::memory_order_acquire); }
void store16(std::atomic<uint16_t>& flag, uint16_t value) { flag.store(value, std::memory_order_release); }

void check_disk(const st_disk_t* disk, const char* function, const char* text)
{
    if (disk == nullptr)
        fatal(function, "%s", text);
}

void check_node(const void* node, const char* function)
{
    if (node == nullptr)
        fatal(function, "Received NULL ioreq pointer");
}

// The disk's socket map entry for lba, or null; the caller holds map_lock.
socket_map_entry* find_entry(st_disk_t* disk, unsigned lba)
{
    // Uses find rather than operator[], so a lookup never inserts an empty entry.
    auto found = disk->socket_map.find(lba);
    return found != disk->socket_map.end() ? found->second : nullptr;
}

// Sends one command of a module thread, retrying error number 33 every pauseMs up to attempts
// times in all (the last such failure dropped); any other failure is reported and stops the
// transport. True when the command went through.
bool send_module_command(st_disk_t* disk, UXScsiTarget* target, const unsigned char* cdb, char* data, int length,
                         bool toDevice, unsigned long lba, unsigned blocks, int attempts, int pauseMs,
                         const char* function)
{
    // With attempts 100 and pauseMs 100, a steady run of error 33 is retried for about 10 seconds.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            UXScsi::send(*target, cdb, 10, data, length, toDevice, true, nullptr, 0, 0);
            return true;
        } catch (KwScsiException& e) {
            handle_kwscsiexception(disk, lba, blocks, cdb[0], e, function);
            return false;
        } catch (KwException& e) {
            if (e.getErrno() != kOutOfMemory) {
                handle_kwexception(disk, lba, blocks, cdb[0], e, function);
                return false;
            }
            if (detail())
                st_debug::Instance()->logMessage(function, 0, "Out of memory. Will reattempt retry_count [%d].",
                                                 attempt);
            JYSLEEP_InTeRnAl(pauseMs, __FILE__, __LINE__);
        }
    }
    // Every attempt failed with error 33: the command is dropped without stopping the transport.
    return false;
}

// A disk of the table that the module threads visit: listed, with channels in use.
st_disk_t* busy_disk(uint32_t index)
{
    st_disk_t* disk = ModuleInfo.disks[index];
    // A disk with no channels in use is skipped by both module threads.
    if (disk == nullptr || disk->num_channels.value() == 0)
        return nullptr;
    return disk;
}

}  // namespace

// --- the queues ---

unsigned add_request_to_disk_queue(st_disk_queue* queue, linked_list_head* list, linked_list* node)
{
    // One lock per queue guards both of its lists; the high-water mark records the largest count a
    // list has reached.
    KwCriticalSectionLock hold(queue->lock);
    add_at_tail(list, node);
    if (list->count > list->high_water_mark)
        list->high_water_mark = list->count;
    return list->count;
}

unsigned del_request_from_disk_queue(st_disk_queue* queue, linked_list_head* list, linked_list** node)
{
    KwCriticalSectionLock hold(queue->lock);
    if (list->count == 0) {
        // The semaphores make this unreachable: the pool's bookkeeping is broken.
        fatal("del_request_from_disk_queue", "Attempt to deque from empty buffer List");
    }
    del_from_head(list, node);
    return list->count;
}

void add_buffer_to_active_list(st_disk_t* disk, st_disk_queue* queue, linked_list* node)
{
    check_disk(disk, "add_buffer_to_active_list", "NULL LUN pointer");
    check_node(node, "add_buffer_to_active_list");
    add_request_to_disk_queue(queue, &queue->active_list, node);
    // The semaphore is released only after the node is on the list, so a woken writer finds one to
    // take.
    queue->active_sem->release(1);
}

int remove_buffer_from_active_list(st_disk_t* disk, st_disk_queue* queue, linked_list** node)
{
    check_disk(disk, "remove_buffer_from_active_list", "Received NULL LUN pointer");
    check_node(node, "remove_buffer_from_active_list");
    // Each semaphore's count follows its list's count; the only extra releases come from
    // wake_disk_queue on a stopped queue.
    if (!queue->active_sem->wait(kActiveWaitMs))
        return kTimedOut;
    {
        // A stopped queue's writer is woken with an empty list: it leaves instead of taking.
        KwCriticalSectionLock hold(queue->lock);
        // An empty list with the queue stopped means this was a wake, not a buffer, so the writer
        // takes nothing.
        if (queue->active_list.count == 0 && load16(queue->running) == 0)
            return kTimedOut;
    }
    del_request_from_disk_queue(queue, &queue->active_list, node);
    return 0;
}

void add_buffer_to_free_list(st_disk_t* disk, st_disk_queue* queue, linked_list* node)
{
    check_disk(disk, "add_buffer_to_free_list", "Received NULL LUN pointer");
    check_node(node, "add_buffer_to_free_list");
    add_request_to_disk_queue(queue, &queue->free_list, node);
    queue->free_sem->release(1);
}

int remove_buffer_from_free_list(st_disk_t* disk, st_disk_queue* queue, linked_list** node)
{
    check_disk(disk, "remove_buffer_from_free_list", "Received NULL LUN pointer");
    check_node(node, "remove_buffer_from_free_list");
    // A stopped queue fails at once, before any wait.
    if (load16(queue->running) == 0)
        return ST_QUEUE_STOPPED;
    // No timeout: a sender waits until the writer returns a buffer or a stop wakes it.
    queue->free_sem->wait();
    if (load16(queue->running) == 0) {
        // The stop wakes one waiter; each passes the wake on, so that every sender waiting on
        // this queue fails instead of waiting for buffers that its stopped writer never gives
        // back. The pool is not touched: a stopped queue hands out nothing.
        queue->free_sem->release(1);
        return ST_QUEUE_STOPPED;
    }
    del_request_from_disk_queue(queue, &queue->free_list, node);
    return 0;
}

bool init_disk_queue(st_disk_queue* queue, st_disk_t* disk)
{
    const char* fn = "init_disk_queue";
    init_linked_list_head(&queue->free_list);
    init_linked_list_head(&queue->active_list);
    queue->debug = st_debug::Instance();
    // 1024 buffers of 64 KiB make 64 MiB per queue, 512 MiB for a disk's eight queues.
    for (uint32_t i = 0; i < ST_QUEUE_BUFFERS; ++i) {
        linked_list* node = new (std::nothrow) linked_list();
        // The data buffer is tried only when the node came; either failure ends the process.
        char* data = node != nullptr ? new (std::nothrow) char[ST_QUEUE_BUFFER_SIZE] : nullptr;
        if (data == nullptr)
            fatal(fn, "Memory allocation failed");
        node->data = data;
        add_at_tail(&queue->free_list, node);
    }
    // add_at_tail does not track the mark, so it is set here to the full pool of 1024.
    queue->free_list.high_water_mark = queue->free_list.count;

    queue->version = disk->version;
    // The free semaphore starts at 1024 to match the full free list; the active one at 0, as its
    // list is empty.
    queue->free_sem = new KwSemaphore(static_cast<int>(ST_QUEUE_BUFFERS));
    queue->lock = new KwCriticalSection;
    queue->active_sem = new KwSemaphore(0);
    // Clearing the status means a new queue starts with the high-water bit off, unthrottled.
    __atomic_store_n(&queue->status, 0u, __ATOMIC_RELEASE);
    store16(queue->running, 1);
    store16(queue->writer_exited, 0);
    queue->writer_started = false;

    // Each queue writes through its own handle, apart from the disk's three.
    queue->target = new UXScsiTarget(disk->dev_path.c_str(), false);
    queue->disk = disk;
    try {
        UXScsi::open(*queue->target, 0);
    } catch (...) {
        // Nothing writes for this queue: teardown must not wait for a writer.
        store16(queue->running, 0);
        store16(queue->writer_exited, 1);
        throw;
    }

    // Non-zero means no thread was made; the queue then has no writer.
    if (queue->writer.createDetachedThread(async_write, queue) != 0) {
        const char* error = queue->writer.getLastError();
        queue->debug->logMessage(fn, 0, "Async write thread creation failed for disk [%s] queue [%d] error[%s]",
                                 disk->dev_path.c_str(), (int)queue->index, error != nullptr ? error : "UNKNOWN");
        // writer_started stays false, so term_disk_queue does not wait for a writer here.
        store16(queue->writer_exited, 1);
        return false;
    }
    queue->writer_started = true;
    return false;
}

void wake_disk_queue(st_disk_queue* queue)
{
    if (queue == nullptr)
        return;
    // Wakes the writer: with its running flag cleared and no buffer queued, it gets -62 and leaves
    // its loop.
    if (queue->active_sem != nullptr)
        queue->active_sem->release(1);
    // Only a stopped queue: a wake of a running one would count a buffer that is not there.
    if (queue->free_sem != nullptr && load16(queue->running) == 0)
        queue->free_sem->release(1);
}

bool term_disk_queue(st_disk_queue* queue)
{
    if (queue == nullptr)
        return false;
    // Cleared before the wake, so the woken writer sees the stop on its next check.
    store16(queue->running, 0);
    if (queue->writer_started) {
        // The writer is woken from its wait for a buffer and has left before anything it uses goes;
        // a thread that has ended by itself needs no termination.
        wake_disk_queue(queue);
        // Polled every 10 ms; nothing below may go while the writer can still touch the queue.
        while (load16(queue->writer_exited) == 0)
            JYSLEEP_InTeRnAl(10, __FILE__, __LINE__);
        queue->writer_started = false;
    }
    // Both lists are released only after the writer has left, when it holds no buffer any more.
    del_list(&queue->free_list);
    del_list(&queue->active_list);
    delete queue->target;
    queue->target = nullptr;
    delete queue->active_sem;
    queue->active_sem = nullptr;
    delete queue->lock;
    queue->lock = nullptr;
    delete queue->free_sem;
    queue->free_sem = nullptr;
    return false;
}

void* async_write(void* argument)
{
    const char* fn = "async_write";
    st_disk_queue* queue = static_cast<st_disk_queue*>(argument);
    st_disk_t* disk = queue->disk;
    st_debug* debug = queue->debug;
    debug->logMessage(fn, 0, "Starting async write thread for SAN Data Server disk [%s] Queue [%d]",
                      disk->dev_path.c_str(), (int)queue->index);
    unsigned char cdb[10];
    // Opcode 0x2A (WRITE(10)) and the version mark are set once; LBA and block count are filled in
    // per buffer.
    build_cdb(cdb, 0x2A, 0, 0, queue->version);

    while (load16(queue->running) != 0) {
        linked_list* node = nullptr;
        try {
            // On -62 the loop goes back to its running check, which ends it after a stop.
            if (remove_buffer_from_active_list(disk, queue, &node) == kTimedOut)
                continue;
        } catch (KwException& e) {
            debug->logMessage(fn, 0, "Failed to get a buffer from active buffers list [%s] [%s]",
                              disk->dev_path.c_str(), e.formatError().c_str());
            void* frames[100];
            const int count = backtrace(frames, 100);
            char** symbols = backtrace_symbols(frames, count);
            for (int i = 0; symbols != nullptr && i < count; ++i)
                debug->logMessage(fn, 0, "[%s]", symbols[i]);
            free(symbols);
            abort();
        }
        // user_word1 carries the LBA and user_word2 the byte count; shifting by 9 divides by 512,
        // so 65536 bytes give 128 blocks, byte 7 0 and byte 8 0x80.
        const uint32_t lba = node->user_word1;
        const unsigned blocks = node->user_word2 >> 9;
        put_be32(reinterpret_cast<char*>(cdb + 2), lba);
        cdb[7] = static_cast<unsigned char>(blocks >> 8);
        cdb[8] = static_cast<unsigned char>(blocks);
        // Error 33 is retried every 100 ms on attempts 1 to 99; on attempt 100 it is reported like
        // any other error.
        for (int attempt = 1;; ++attempt) {
            try {
                UXScsi::send(*queue->target, cdb, 10, node->data, static_cast<int>(blocks * kBlock), true, true,
                             nullptr, 0, 0);
                // Only a written buffer counts down; wait_until_cmds_transmitted waits for this
                // count to reach 0.
                decr_num_pending_cmds(disk, lba);
                break;
            } catch (KwScsiException& e) {
                handle_kwscsiexception(disk, lba, blocks, 0x2A, e, fn);
                break;
            } catch (KwException& e) {
                if (e.getErrno() == kOutOfMemory && attempt < 100) {
                    if (detail())
                        debug->logMessage(fn, 0, "Out of memory. Will reattempt retry_count [%d].", attempt);
                    JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
                    continue;
                }
                handle_kwexception(disk, lba, blocks, 0x2A, e, fn);
                break;
            }
        }
        // A buffer whose write failed still goes back to the pool (its pending count stays up), so
        // that the pool never loses memory; the transport is stopped and writes nothing more.
        add_buffer_to_free_list(disk, queue, node);
    }
    debug->logMessage(fn, 0, "Stopping async write thread for SAN Data Server disk [%s] Queue [%d]",
                      disk->dev_path.c_str(), (int)queue->index);
    // Last: teardown frees the queue as soon as it sees this.
    store16(queue->writer_exited, 1);
    return nullptr;
}

// --- the socket map ---

bool add_sock_to_map(st_disk_t* disk, unsigned lba, st_socket* socket)
{
    for (int attempt = 1;; ++attempt) {
        // The lookup and the insert happen under one write hold, so two sockets cannot both enter
        // the same LBA.
        disk->map_lock.rwlock();
        const bool entered = find_entry(disk, lba) == nullptr;
        if (entered) {
            socket_map_entry* entry = new socket_map_entry;
            entry->socket = socket;
            entry->pending = 0;
            disk->socket_map[lba] = entry;
        }
        disk->map_lock.unlock();
        if (entered)
            return true;
        // 100 lookups with 99 pauses of 100 ms: about 9.9 seconds of waiting at most.
        if (attempt == 100)
            break;
        // A previous owner of the LBA may still be closing: it leaves within its 10-second wait.
        JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
    }
    st_debug::Instance()->logMessage("add_sock_to_map", 0, "Disk[%s] LBA [%#x] already exists in the map",
                                     disk->dev_path.c_str(), lba);
    return false;
}

void del_sock_from_map(st_disk_t* disk, unsigned lba)
{
    disk->map_lock.rwlock();
    auto found = disk->socket_map.find(lba);
    const bool present = found != disk->socket_map.end();
    if (present) {
        // The entry is freed under the write lock; other threads read entries only under the lock.
        delete found->second;
        disk->socket_map.erase(found);
    }
    disk->map_lock.unlock();
    if (!present)
        st_debug::Instance()->logMessage("del_sock_from_map", 0, "Disk[%s] LBA [%#x] not found in the map",
                                         disk->dev_path.c_str(), lba);
}

namespace {

// Adds delta to lba's pending count: 0, or -2 when lba is not in the map.
int change_pending(st_disk_t* disk, unsigned lba, int delta, const char* function)
{
    disk->map_lock.rwlock();
    socket_map_entry* entry = find_entry(disk, lba);
    // An update that would go below zero is not stored; the process ends just below.
    const int64_t count = entry != nullptr ? entry->pending + delta : 0;
    const bool below_zero = count < 0;
    if (entry != nullptr && !below_zero)
        entry->pending = count;
    disk->map_lock.unlock();
    // Logging and ending the process happen after the lock is released.
    if (entry == nullptr) {
        st_debug::Instance()->logMessage(function, 0, "Failed to find the entry in map for Disk[%s] LBA[%#x]",
                                         disk->dev_path.c_str(), lba);
        return -2;
    }
    // Example: pending 0 and delta -1 give -1, which aborts.
    if (below_zero)
        fatal(function, "LUN[%s] LBA[%#x] #Pending [%lld] cannot go below zero", disk->dev_path.c_str(), lba,
              (long long)count);
    if (detail())
        st_debug::Instance()->logMessage(function, 0, "LUN[%s] LBA[%#x] #Pending [%lld]", disk->dev_path.c_str(),
                                         lba, (long long)count);
    return 0;
}

}  // namespace

int incr_num_pending_cmds(st_disk_t* disk, unsigned lba)
{
    return change_pending(disk, lba, 1, "incr_num_pending_cmds");
}

int decr_num_pending_cmds(st_disk_t* disk, unsigned lba)
{
    return change_pending(disk, lba, -1, "decr_num_pending_cmds");
}

bool wait_until_cmds_transmitted(st_disk_t* disk, unsigned lba)
{
    const char* fn = "wait_until_cmds_transmitted";
    // After a stop a failed buffer's count stays up and nothing is written any more, so waiting
    // would only run out the time.
    if (ModuleInfo.scsi_exception_occurrence != 0)
        return true;
    st_debug* debug = st_debug::Instance();
    // Lines are logged at 0, 1000, ... 9000 ms; at 10000 the wait ends after 100 pauses with the
    // count still up.
    for (unsigned waited = 0;; waited += 100) {
        // Reading the count needs only the shared lock.
        disk->map_lock.rdlock();
        socket_map_entry* entry = find_entry(disk, lba);
        const int64_t pending = entry != nullptr ? entry->pending : 0;
        disk->map_lock.unlock();
        if (entry == nullptr) {
            debug->logMessage(fn, 0, "Disk[%s] LBA [%#x] not found in the map", disk->dev_path.c_str(), lba);
            break;
        }
        if (pending == 0 || waited >= 10000)
            break;
        if (waited % 1000 == 0)
            debug->logMessage(fn, 0, "For Disk[%s] LBA [%#x] #Pending [%lld] waited_time [%u] will keep waiting...",
                              disk->dev_path.c_str(), lba, (long long)pending, waited);
        JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
    }
    return true;
}

int refresh_debug_level(st_debug* debug)
{
    if (debug == nullptr)
        debug = st_debug::Instance();
    debug->refresh_dbgLvl();
    const int level = debug->get_dbgLvl();
    // detail() reads this copy, so the new level takes effect there at once.
    ModuleInfo.debug_level = level;
    return level;
}

// --- the module threads ---

unsigned long keep_alive_interval_seconds()
{
    // Smaller values, negative ones included, become the minimum: 30 gives 60.
    const int32_t value = read_stowhand_setting("nSharedVIZOvivadKeepAliveInterval", 60);
    return value < 60 ? 60ul : static_cast<unsigned long>(value);
}

unsigned long lun_status_interval_ms()
{
    // Likewise, 50 milliseconds gives 100.
    const int32_t value = read_stowhand_setting("nLunStatusUpdateInterval", 100);
    return value < 100 ? 100ul : static_cast<unsigned long>(value);
}

void create_keep_alive_payload(st_disk_t* disk, char* buffer, int blocks)
{
    const char* fn = "create_keep_alive_payload";
    // A non-positive block count gives size 0: nothing is cleared and capacity is 0, so no LBA is
    // written.
    const size_t size = blocks > 0 ? static_cast<size_t>(blocks) * kBlock : 0;
    memset(buffer, 0, size);
    // Four bytes per LBA: 32 blocks hold 16384 / 4 = 4096 entries.
    const size_t capacity = size / 4;
    size_t listed = 0;
    st_debug* debug = st_debug::Instance();
    // The map iterates in ascending key order, which makes the listed LBAs ascending.
    disk->map_lock.rdlock();
    for (const auto& entry : disk->socket_map) {
        const uint32_t lba = entry.first;
        st_socket* socket = entry.second->socket;
        // is_connected returns 0 for a connected socket; a null socket counts as not connected.
        const bool connected = socket != nullptr && socket->is_connected() == 0;
        if (!connected) {
            if (detail())
                debug->logMessage(fn, 0, "KeepAlive will be skipped for Disk[%s] LBA[%u]", disk->dev_path.c_str(),
                                  lba);
            continue;
        }
        if (listed == capacity) {
            // The block has room for so many channels only; it is never written past its end.
            debug->logMessage(fn, 0, "KeepAlive block is full, Disk[%s] LBA[%u] left out", disk->dev_path.c_str(),
                              lba);
            continue;
        }
        if (detail())
            debug->logMessage(fn, 0, "KeepAlive will be sent for Disk[%s] LBA[%u]", disk->dev_path.c_str(), lba);
        put_be32(buffer + listed * 4, lba);
        ++listed;
    }
    disk->map_lock.unlock();
}

void update_lun_status(st_disk_t* disk, char* block)
{
    const char* fn = "update_lun_status";
    for (int i = 0; i < 8; ++i) {
        uint32_t& status = disk->queues[i].status;
        // Only bit 0 changes; any other bits of the status word are kept.
        const uint32_t before = __atomic_load_n(&status, __ATOMIC_ACQUIRE);
        // The block holds eight big-endian words, one per queue in order; any non-zero word sets
        // the bit.
        const bool hit = get_be32(block + 4 * i) != 0;
        const uint32_t after = hit ? (before | LUN_ASYNC_WRITE_QUEUE_HIGHWATERMARK_HIT)
                                   : (before & ~LUN_ASYNC_WRITE_QUEUE_HIGHWATERMARK_HIT);
        __atomic_store_n(&status, after, __ATOMIC_RELEASE);
        if (before != after && detail())
            st_debug::Instance()->logMessage(
                fn, 0,
                hit ? "Target LUN [%s] Queue [%d] LUN_ASYNC_WRITE_QUEUE_HIGHWATERMARK_HIT bit is set"
                    : "Target LUN [%s] Queue [%d] LUN_ASYNC_WRITE_QUEUE_HIGHWATERMARK_HIT bit is cleared",
                disk->dev_path.c_str(), i);
    }
}

void parse_lun_status_response(st_disk_t* disk, char* response, int blocks)
{
    // A zero first word means no LBA is reported, and the lock is not taken at all.
    if (get_be32(response) == 0)
        return;
    const size_t size = blocks > 0 ? static_cast<size_t>(blocks) * kBlock : 0;
    disk->map_lock.rwlock();
    // Pairs of 8 bytes, an LBA then its status: 8 blocks give 4096 bytes, at most 512 pairs. A
    // zero LBA ends the list.
    for (size_t offset = 0; offset + 8 <= size; offset += 8) {
        const uint32_t lba = get_be32(response + offset);
        if (lba == 0)
            break;
        if (get_be32(response + offset + 4) == 0)
            continue;
        socket_map_entry* entry = find_entry(disk, lba);
        // LBAs not in this disk's map are ignored.
        if (entry != nullptr && entry->socket != nullptr)
            entry->socket->mark_remote_end_disconnected();
    }
    disk->map_lock.unlock();
}

void* keep_alive_for_all(void*)
{
    const char* fn = "keep_alive_for_all";
    st_debug* debug = st_debug::Instance();
    debug->logMessage(fn, 0, "Starting Keep Alive thread for SAN Data Server");
    // Read once at start: a changed setting is used only by a newly started thread.
    const unsigned long interval = keep_alive_interval_seconds();
    debug->logMessage(fn, 0, "Keep Alive Messages will be sent to Target LUNs every [%lu] seconds", interval);
    // One 16384-byte buffer is rebuilt for each disk in turn.
    char* buffer = new (std::nothrow) char[kKeepAliveBlocks * kBlock];
    if (buffer == nullptr)
        fatal(fn, "Memory allocation failed for iobuff");
    unsigned char cdb[10];
    // The version is taken from ModuleInfo once, when the thread starts.
    build_cdb(cdb, 0x2A, kKeepAliveLba, kKeepAliveBlocks, static_cast<unsigned>(ModuleInfo.data_server_version));

    while (ModuleInfo.keep_alive_run != 0) {
        const uint32_t count = listed_disk_count();
        for (uint32_t i = 0; i < count; ++i) {
            st_disk_t* disk = busy_disk(i);
            if (disk == nullptr || disk->keep_alive_target == nullptr)
                continue;
            create_keep_alive_payload(disk, buffer, kKeepAliveBlocks);
            // The result is not needed: a failure has already been reported, and one other than
            // error 33 stops the transport.
            send_module_command(disk, disk->keep_alive_target, cdb, buffer, kKeepAliveBlocks * kBlock, true,
                                kKeepAliveLba, kKeepAliveBlocks, 100, 100, fn);
        }
        // The level is re-read once per round, so a changed setting shows within one interval.
        refresh_debug_level(debug);
        // Seconds to milliseconds; a wake of the transport threads ends the sleep early.
        st_thread_sleep(interval * 1000);
    }
    debug->logMessage(fn, 0, "Stopped Keep Alive thread for SAN Data Server");
    delete[] buffer;
    // Last: teardown goes on as soon as it sees this.
    ModuleInfo.keep_alive_thread_ended = 1;
    return nullptr;
}

void* get_lun_async_write_queue_status(void*)
{
    const char* fn = "get_lun_async_write_queue_status";
    st_debug* debug = st_debug::Instance();
    const unsigned long interval = lun_status_interval_ms();
    // Rounds up to whole blocks; 8 blocks are already 4096 bytes, so the size stays 4096.
    const unsigned responseSize = (kLunStatusBlocks * kBlock + kBlock - 1) / kBlock * kBlock;
    char* response = new (std::nothrow) char[responseSize];
    if (response == nullptr)
        fatal(fn, "Memory allocation failed for iobuff");
    debug->logMessage(fn, 0, "Target LUN status will be checked every [%lu] Milliseconds", interval);
    const unsigned version = static_cast<unsigned>(ModuleInfo.data_server_version);
    unsigned char queueCdb[10];
    unsigned char lunCdb[10];
    // Both reads use opcode 0x28 (READ(10)): one block of queue status, then eight blocks of LUN
    // status.
    build_cdb(queueCdb, 0x28, kQueueStatusLba, 1, version);
    build_cdb(lunCdb, 0x28, kLunStatusLba, kLunStatusBlocks, version);
    debug->logMessage(fn, 0, "Starting LUN ASYNC Write Queue Status update thread for SAN Data Server");

    char block[kBlock];
    while (ModuleInfo.lun_status_run != 0) {
        const uint32_t count = listed_disk_count();
        for (uint32_t i = 0; i < count; ++i) {
            st_disk_t* disk = busy_disk(i);
            if (disk == nullptr || disk->status_target == nullptr)
                continue;
            // Both reads are one attempt: an out-of-memory failure of either starts it again.
            for (int attempt = 0; attempt < 3; ++attempt) {
                try {
                    UXScsi::send(*disk->status_target, queueCdb, 10, block, kBlock, false, true, nullptr, 0, 0);
                    // The queue bits are updated before the second read, so they change even when
                    // the LUN status read fails.
                    update_lun_status(disk, block);
                    UXScsi::send(*disk->status_target, lunCdb, 10, response, (int)responseSize, false, true,
                                 nullptr, 0, 0);
                    parse_lun_status_response(disk, response, kLunStatusBlocks);
                    break;
                } catch (KwScsiException& e) {
                    handle_kwscsiexception(disk, kLunStatusLba, kLunStatusBlocks, 0x28, e, fn);
                    break;
                } catch (KwException& e) {
                    if (e.getErrno() != kOutOfMemory) {
                        handle_kwexception(disk, kLunStatusLba, kLunStatusBlocks, 0x28, e, fn);
                        break;
                    }
                    if (detail())
                        debug->logMessage(fn, 0, "Out of memory. Will reattempt retry_count [%d].", attempt);
                    JYSLEEP_InTeRnAl(10, __FILE__, __LINE__);
                }
            }
        }
        // Milliseconds, ended early by a wake of the transport threads.
        st_thread_sleep(interval);
    }
    debug->logMessage(fn, 0, "Stopped LUN ASYNC Write Queue Status update thread for SAN Data Server");
    delete[] response;
    // Last: teardown goes on as soon as it sees this.
    ModuleInfo.lun_status_thread_ended = 1;
    return nullptr;
}

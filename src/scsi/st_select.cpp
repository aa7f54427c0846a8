/*
 * Runs one select thread per exported disk that watches the disk's data map and wakes sessions
 * whose data has arrived. The constructor opens the disk, builds the READ(10) command for the map
 * and starts the thread. A waiting session registers its request in the slot table under `lock`
 * and raises `pending` under `monitor`. The thread sleeps until something is pending, reads the
 * map and releases each request whose entry matches. Stopping and destruction hand off through
 * `monitor`: `thread_running` is cleared only by the thread, and the mask may be freed once it is
 * down.
 */
#include "scsi/st_select.h"

#include <pthread.h>

#include <cstring>
#include <new>

#include "config/KWPlatformInfo.h"
#include "foundation/KwException.h"
#include "scsi/KwScsiException.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiTarget.h"
#include "scsi/st_data_logger.h"
#include "scsi/st_debug.h"
#include "scsi/st_disk.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

namespace {

// Index i names array i of the map, so entries 3 to 5 are the copies of entries 0 to 2.
const char* const kLoggerNames[6] = {"Channel",     "AvailableBytes",      "SequenceNumber",
                                     "Channel_Copy", "AvailableBytes_Copy", "SequenceNumber_Copy"};
const unsigned kLoggerEntries = 100;
// How long a stop waits for the select thread to end.
const unsigned long kStopBoundMs = 15000;

// Messages at level 3 are built only when the module's debug level is above 2.
bool detail() { return ModuleInfo.debug_level > 2; }

// Reads a big-endian word, for example bytes 00 00 01 02 give 0x102 (258).
uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void log_scsi_error(st_debug* log, const char* fn, KwScsiException& e)
{
    const UXScsiSense& sense = e.sense();
    log->logMessage(fn, 0, "SC [%#x] ASC [%#x] ASCQ [%#x] UXScsi error [%s]", (unsigned)sense.key(),
                    (unsigned)sense.asc(), (unsigned)sense.ascq(), e.formatError().c_str());
}

// Adapts `st_select` to the thread entry signature; `mask` is the `st_select_mask` being
// constructed.
void* select_thread_start(void* mask)
{
    st_select(mask);
    return nullptr;
}

}  // namespace

st_select_mask::st_select_mask(std::string diskPath, unsigned int slots) : slot_count(slots), disk(diskPath)
{
    const char* fn = "st_select_mask::st_select_mask";
    log = st_debug::Instance();
    try {
        target = new UXScsiTarget(disk.c_str(), false);
        UXScsi::open(*target, 0);

        KWPlatformInfo info;
        unsigned long logging = 0;
        // Data-map logging is on only when the setting can be read and is non-zero.
        data_map_logging = info.getNumber("Stowhand", "nSCSITransportLogAvailableDataMap", &logging) && logging != 0;
        pending = 0;
        generation = 0;
        if (data_map_logging) {
            for (int i = 0; i < 6; ++i) {
                loggers[i] = new st_data_logger(kLoggerEntries, SELECT_MAP_SLOTS, "Slot", kLoggerNames[i]);
                loggers[i]->init();
                loggers[i]->set_resource_desc(disk);
            }
            log->logMessage(fn, 0, "DataLogger will be enabled for disk [%s]", disk.c_str());
        }
        // The slot table starts all null; `offer` treats a null slot as no waiter.
        slot_table = new select_desc*[slot_count]();
        map_buffer = new unsigned char[SELECT_MAP_BYTES]();

        // Set before the thread starts, so its first `is_select_thread_active` already sees 1.
        thread_active = 1;
        thread_stopped = 0;
        // READ(10) (opcode 0x28): LBA byte 5 = 0x40 = 64, transfer length byte 8 = 16 blocks, i.e.
        // blocks 64 to 79 (16 × 512 = 8192 = `SELECT_MAP_BYTES`).
        command_block[0] = 0x28;
        command_block[5] = 0x40;
        command_block[6] = data_server_version_to_cdb_reserve_field(static_cast<unsigned>(ModuleInfo.data_server_version));
        command_block[8] = 0x10;

        // Raised before creation: if it were raised afterwards, a thread that had already ended
        // could have its clear overwritten, and the destructor would then wait forever.
        thread_running = true;
        if (thread.createDetachedThread(select_thread_start, this) != 0) {
            const char* error = thread.getLastError();
            log->logMessage(fn, 0, "select thread creation failed for disk [%s] error[%s]", disk.c_str(),
                            error != nullptr ? error : "UNKNOWN");
            // Nothing polls this mask: its stop has nothing to wait for.
            thread_running = false;
            thread_stopped = 1;
        }
        // Reached only after the disk was opened and every buffer allocated; a failed thread start
        // does not clear it.
        status |= SELECT_MASK_VALID;
    } catch (std::bad_alloc&) {
        // The mask stays invalid: every poll of it refuses, and every wait on the disk times out.
    } catch (KwScsiException& e) {
        log_scsi_error(log, fn, e);
        stop_all_threads(1);
    } catch (KwException& e) {
        log->logMessage(fn, 0, "error [%s]", e.formatError().c_str());
        stop_all_threads(1);
    }
    // An exception thrown before the thread started leaves `thread_running` false; marking the
    // thread stopped lets `stop_select_thread` return at once.
    if (!thread_running)
        thread_stopped = 1;
}

st_select_mask::~st_select_mask()
{
    stop_select_thread();
    // The mask is the thread's: it goes only once the thread has left, however long that takes
    // beyond the stop's bound (a SCSI read in flight ends within its own time-out).
    monitor.enter();
    while (thread_running)
        monitor.monitor()->wait(100);
    monitor.leave();

    // Frees under the lock and nulls each pointer, so `add`/`del`, which test `slot_table` under
    // the same lock, see an empty table.
    lock.enter(true);
    delete[] slot_table;
    slot_table = nullptr;
    delete target;
    target = nullptr;
    for (st_data_logger*& logger : loggers) {
        delete logger;
        logger = nullptr;
    }
    delete[] map_buffer;
    map_buffer = nullptr;
    lock.leave();
}

int st_select_mask::add_to_select_mask(select_desc* request)
{
    // A poll can wake a request between its time-out and its removal; that release belongs to the
    // wait that ended, and must not let this one return before its own data has come.
    while (request->semaphore.wait(0)) {
    }
    // An out-of-range slot still raises `pending` below, so the thread keeps polling until the
    // wait removes it.
    lock.enter(true);
    if (slot_table != nullptr && request->slot < slot_count) {
        slot_table[request->slot] = request;
    } else {
        log->logMessage("st_select_mask::add_to_select_mask", 0, "Session [%#x] is outside the select mask of [%u] slots",
                        request->slot, slot_count);
    }
    request->woken = 0;
    // Example: registered at generation 5. A poll that began earlier also carries 5 and `offer`
    // refuses it (5 >= 5); the next poll raises the generation to 6 before reading, so it may wake
    // the request.
    request->generation = generation;
    lock.leave();

    monitor.enter();
    // The signal wakes the select thread blocked in `wait_for_pending_requests`.
    ++pending;
    monitor.signal();
    monitor.leave();
    return 0;
}

int st_select_mask::del_from_select_mask(select_desc* request)
{
    lock.enter(true);
    // The slot is cleared only if it still holds this request, so a later registration in the same
    // slot stays intact.
    if (slot_table != nullptr && request->slot < slot_count && slot_table[request->slot] == request) {
        slot_table[request->slot] = nullptr;
        if (detail())
            log->logMessage("st_select_mask::del_from_select_mask", 3, "Session [%#x] removed from select mask",
                            request->slot);
    }
    lock.leave();

    monitor.enter();
    // Floored at 0 so that a stray removal cannot wrap the count.
    if (pending > 0)
        --pending;
    monitor.leave();
    return 0;
}

char st_select_mask::wait_for_data(select_desc* request, int timeout, unsigned long* available, bool& timedOut)
{
    const char* fn = "st_select_mask::wait_for_data";
    add_to_select_mask(request);
    if (detail())
        log->logMessage(fn, 3, "Session [%#x] Expected Bytes [%u] timeout [%d]", request->slot, request->expected_bytes,
                        timeout);
    // Seconds become milliseconds: 3 gives 3000 ms. Zero or a negative timeout gives 0 ms, a
    // single test of the semaphore.
    const unsigned long ms = timeout > 0 ? static_cast<unsigned long>(timeout) * 1000UL : 0;
    char result = 0;
    if (request->semaphore.wait(ms)) {
        timedOut = false;
        lock.enter(true);
        *available = request->actual_bytes;
        lock.leave();
    } else {
        lock.enter(true);
        log->logMessage(fn, 0, "Session [%#x] Expected Bytes [%u] Actual Bytes [%u] Expected Seq# [%u] Actual Seq# [%u]",
                        request->slot, request->expected_bytes, request->actual_bytes, request->expected_sequence,
                        request->actual_sequence);
        lock.leave();
        timedOut = true;
        *available = 0;
        // The value −62 is returned in a `char`.
        result = -62;
    }
    if (detail())
        log->logMessage(fn, 3, "Session [%#x] Expected Bytes [%u] timed out [%d]", request->slot,
                        request->expected_bytes, timedOut ? 1 : 0);
    // Deregistered on both paths, so every wait leaves the slot and `pending` as it found them.
    del_from_select_mask(request);
    return result;
}

bool st_select_mask::offer(uint32_t channel, uint32_t bytes, uint32_t sequence)
{
    if (slot_table == nullptr || channel >= slot_count)
        return false;
    select_desc* request = slot_table[channel];
    if (request == nullptr)
        return false;
    // Stored even when the entry does not wake the request, so a time-out logs the last values
    // seen.
    request->actual_bytes = bytes;
    request->actual_sequence = sequence;
    // Wakes only when: the sequence numbers are equal, at least the expected bytes are there, no
    // release has happened yet for this registration, and the request predates this poll.
    if (request->actual_sequence != request->expected_sequence || request->actual_bytes < request->expected_bytes ||
        request->woken != 0 || request->generation >= generation)
        return false;
    request->woken = 1;
    request->semaphore.release(1);
    if (ModuleInfo.debug_level > 1)
        log->logMessage("st_select_mask::wake_sessions_with_data", 2,
                        "Session [%#x] Expected Bytes [%u] Actual Bytes [%u] Expected Sequence Number [%u] Actual "
                        "Sequence Number [%u]",
                        request->slot, request->expected_bytes, request->actual_bytes, request->expected_sequence,
                        request->actual_sequence);
    return true;
}

int st_select_mask::wake_sessions_with_data()
{
    const char* fn = "st_select_mask::wake_sessions_with_data";
    // A mask that failed construction or a read answers −107 without touching the disk.
    if ((get_status() & SELECT_MASK_VALID) == 0) {
        if (detail())
            log->logMessage(fn, 3, "Select mask is not valid.");
        return -107;
    }
    try {
        lock.enter(true);
        // Raised before the read, so requests registered from now on cannot be woken by this
        // read's data.
        ++generation;
        lock.leave();

        UXScsi::send(*target, command_block, 10, map_buffer, static_cast<int>(SELECT_MAP_BYTES), false, true, nullptr,
                     0, 0);

        monitor.enter();
        // The read is still made when nothing is pending, but its data is then not used.
        const unsigned waiting = pending;
        monitor.leave();
        if (waiting == 0)
            return 0;

        bool woke = false;
        for (unsigned i = 0; i < SELECT_MAP_SLOTS; ++i) {
            uint32_t values[6];
            for (unsigned array = 0; array < 6; ++array)
                values[array] = be32(map_buffer + (array * SELECT_MAP_SLOTS + i) * 4);
            // Skips free slots and entries whose copy disagrees with its original, i.e. a map read
            // while the data server was writing it.
            if (values[0] == SELECT_NO_SESSION || values[0] != values[3] || values[1] != values[4] ||
                values[2] != values[5])
                continue;
            if (detail())
                log->logMessage(fn, 3,
                                "Channel [%#x] Num Bytes [%#x] Sequence [%#x] Channel Copy [%#x] Num Bytes Copy [%#x] "
                                "Sequence Copy [%#x]",
                                values[0], values[1], values[2], values[3], values[4], values[5]);
            lock.enter(true);
            // The request is looked up by the channel stored in the entry, not by the entry's
            // index i.
            if (offer(values[0], values[1], values[2]))
                woke = true;
            lock.leave();
        }
        // Logs the map only for polls that woke someone, one row of 256 words per array.
        if (woke && data_map_logging) {
            for (unsigned array = 0; array < 6; ++array) {
                if (loggers[array] == nullptr)
                    continue;
                unsigned int words[SELECT_MAP_SLOTS];
                memcpy(words, map_buffer + array * SELECT_MAP_SLOTS * 4, sizeof words);
                loggers[array]->add_entry(words, SELECT_MAP_SLOTS);
            }
        }
    } catch (std::bad_alloc&) {
        // Any failure invalidates the mask, and the function still returns 0.
        invalidate();
    } catch (KwScsiException& e) {
        invalidate();
        log_scsi_error(log, fn, e);
        stop_all_threads(1);
    } catch (KwException& e) {
        invalidate();
        log->logMessage(fn, 0, "error [%s]", e.formatError().c_str());
        stop_all_threads(1);
    }
    return 0;
}

void st_select_mask::wait_for_pending_requests()
{
    monitor.enter();
    // Returns on the first pending request, or when a stop clears `thread_active` and broadcasts.
    while (pending == 0 && __atomic_load_n(&thread_active, __ATOMIC_ACQUIRE) != 0)
        monitor.wait();
    monitor.leave();
}

bool st_select_mask::is_select_thread_active() { return __atomic_load_n(&thread_active, __ATOMIC_ACQUIRE) != 0; }

int st_select_mask::stop_select_thread()
{
    monitor.enter();
    // Cleared and broadcast under the monitor, so the thread cannot miss the wake between its test
    // and its wait.
    __atomic_store_n(&thread_active, 0, __ATOMIC_RELEASE);
    monitor.monitor()->broadcast();
    // A call from the select thread itself, as when `wake_sessions_with_data` reaches
    // `stop_all_threads`, must not wait on its own end.
    if (thread_stopped != 0 || (thread_running && pthread_equal(static_cast<pthread_t>(thread_id), pthread_self()))) {
        monitor.leave();
        return 0;
    }
    bool ended = true;
    // Waits in 100 ms steps: at most 150 waits before giving up at 15000 ms.
    for (unsigned long waited = 0; thread_running; waited += 100) {
        if (waited >= kStopBoundMs) {
            ended = false;
            break;
        }
        monitor.monitor()->wait(100);
    }
    // Marked stopped even after a time-out, so a second call returns at once.
    thread_stopped = 1;
    monitor.leave();
    if (!ended)
        log->logMessage("st_select_mask::stop_select_thread", 0,
                        "timed out waiting for the select thread to stop for disk [%s]", disk.c_str());
    return 0;
}

int st_select_mask::dump_data_map()
{
    // Only the last non-null logger's result is kept.
    int result = 0;
    for (st_data_logger* logger : loggers) {
        if (logger != nullptr)
            result = logger->dump_entries();
    }
    return result;
}

unsigned st_select_mask::pending_requests()
{
    monitor.enter();
    const unsigned count = pending;
    monitor.leave();
    return count;
}

uint64_t st_select_mask::get_generation()
{
    lock.enter(true);
    const uint64_t value = generation;
    lock.leave();
    return value;
}

int st_select(void* argument)
{
    st_select_mask* mask = static_cast<st_select_mask*>(argument);
    mask->monitor.enter();
    // Recorded under the monitor, where `stop_select_thread` compares it with the caller's id.
    mask->thread_id = static_cast<unsigned long>(pthread_self());
    mask->monitor.leave();
    mask->log->logMessage("st_select", 0, "Starting select thread");
    while (mask->is_select_thread_active()) {
        mask->wait_for_pending_requests();
        // A wake caused by a stop must not start another read of the disk.
        if (!mask->is_select_thread_active())
            break;
        mask->wake_sessions_with_data();
    }
    mask->log->logMessage("st_select", 0, "Stopped select thread");
    // The last touch of the mask: once the flag is down, its owner may destroy it.
    mask->monitor.enter();
    mask->thread_running = false;
    mask->thread_stopped = 1;
    mask->monitor.monitor()->broadcast();
    mask->monitor.leave();
    return 0;
}

void stop_all_threads(int occurrence)
{
    // The exchange lets exactly one caller proceed until the flag is reset.
    if (ModuleInfo.all_threads_stopped.exchange(1) != 0)
        return;
    st_debug* log = st_debug::Instance();
    log->logMessage("stop_all_threads", 0, "**********Will stop all the processor threads in libzelk.so**********");
    log->logMessage("stop_all_threads", 0, "SCSI exception occurence set to %d", occurrence);
    ModuleInfo.keep_alive_run = 0;
    ModuleInfo.lun_status_run = 0;
    ModuleInfo.scsi_exception_occurrence = static_cast<uint32_t>(occurrence);
    const uint32_t count = listed_disk_count();
    for (uint32_t i = 0; i < count; ++i) {
        st_disk_t* disk = ModuleInfo.disks[i];
        if (disk == nullptr)
            continue;
        if ((disk->alloc_flags & DISK_ALLOC_SELECT_MASK) && disk->select_mask != nullptr) {
            disk->select_mask->dump_data_map();
            // May block up to 15 s for each disk whose thread does not end.
            disk->select_mask->stop_select_thread();
        }
        for (st_disk_queue& queue : disk->queues) {
            // Clearing `running` and waking each queue lets its workers see the stop instead of
            // sleeping on.
            queue.running = 0;
            wake_disk_queue(&queue);
        }
    }
    // The module threads sleep out their intervals otherwise.
    st_wake_transport_threads();
}

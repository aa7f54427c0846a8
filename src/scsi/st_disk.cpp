#include "scsi/st_disk.h"

#include "base/KwSync.h"
#include "foundation/CTimeStamp.h"
#include "scsi/UXScsiTarget.h"
#include "scsi/st_debug.h"
#include "scsi/st_select.h"
#include "scsi/zelk_module_info.h"

namespace {

// Made on first use and never destroyed: detached transport threads may still wait on it while
// the process's static objects go away.
KwEventH& stop_event()
{
    static KwEventH* event = new KwEventH(true);
    return *event;
}

// Stand-in: the data-waiting layer's stop also ends the select threads; here the run flags are
// cleared and the sleeping threads woken, and the transport is marked stopped so that it refuses
// work.
void stop_transport()
{
    ModuleInfo.scsi_exception_occurrence = 1;
    ModuleInfo.keep_alive_run = 0;
    ModuleInfo.lun_status_run = 0;
    for (uint32_t i = 0; i < ModuleInfo.num_disks && i < 256; ++i) {
        if (ModuleInfo.disks[i] == nullptr)
            continue;
        for (st_disk_queue& queue : ModuleInfo.disks[i]->queues)
            queue.running = 0;
    }
    ModuleInfo.all_threads_stopped = 1;
    st_wake_transport_threads();
}

// Polls every 100 ms until flag is set.
template <class Flag>
void wait_until_set(const Flag& flag)
{
    while (flag == 0)
        JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
}

// Forgets a module thread that has ended; a failing termination is logged with failureText.
void end_module_thread(KwThread*& thread, const char* failureText, const char* endedText)
{
    st_debug* debug = st_debug::Instance();
    if (thread == nullptr)
        return;
    if (thread->terminateThread() != 0) {
        const char* error = thread->getLastError();
        debug->logMessage("st_socket::delete_disk_list", 0, failureText, error != nullptr ? error : "UNKNOWN");
    }
    delete thread;
    thread = nullptr;
    debug->logMessage("st_socket::delete_disk_list", 0, "%s", endedText);
}

}  // namespace

bool disk_init_done = false;

bool st_thread_sleep(unsigned long ms) { return stop_event().wait(ms); }

void st_wake_transport_threads() { stop_event().set(); }

void st_rearm_transport_threads() { stop_event().reset(); }

void handle_kwscsiexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char, KwScsiException& e,
                            const char* function)
{
    st_debug::Instance()->logMessage(function, 0, "Disk [%s] LBA [%#lx] Blocks [%u] SCSI error [%s]",
                                     disk ? disk->dev_path.c_str() : "", lba, blocks, e.formatError().c_str());
    stop_transport();
}

void handle_kwexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char, KwException& e,
                        const char* function)
{
    st_debug::Instance()->logMessage(function, 0, "Disk [%s] LBA [%#lx] Blocks [%u] error num [%d] error [%s]",
                                     disk ? disk->dev_path.c_str() : "", lba, blocks, e.getErrno(),
                                     e.formatError().c_str());
    stop_transport();
}

// Stand-in: the write-queue layer builds the buffer pool and starts the writer; here the queue
// takes its disk and version and counts as a writer that has already left.
bool init_disk_queue(st_disk_queue* queue, st_disk_t* disk)
{
    queue->disk = disk;
    queue->version = disk->version;
    queue->debug = st_debug::Instance();
    queue->status = 0;
    queue->running = 0;
    queue->writer_exited = 1;
    return false;
}

// Stand-in: completed with the write-queue layer.
bool term_disk_queue(st_disk_queue* queue)
{
    if (queue == nullptr)
        return false;
    queue->running = 0;
    delete queue->target;
    queue->target = nullptr;
    return false;
}

// Stand-in: the write-queue layer also waits up to 10 seconds for a previous owner to leave.
bool add_sock_to_map(st_disk_t* disk, unsigned lba, st_socket* socket)
{
    disk->map_lock.rwlock();
    const bool entered = disk->socket_map.find(lba) == disk->socket_map.end();
    if (entered) {
        socket_map_entry* entry = new socket_map_entry;
        entry->socket = socket;
        disk->socket_map[lba] = entry;
    }
    disk->map_lock.unlock();
    if (!entered)
        st_debug::Instance()->logMessage("add_sock_to_map", 0, "Disk[%s] LBA [%#x] already exists in the map",
                                         disk->dev_path.c_str(), lba);
    return entered;
}

// Stand-in: completed with the write-queue layer.
void del_sock_from_map(st_disk_t* disk, unsigned lba)
{
    disk->map_lock.rwlock();
    auto found = disk->socket_map.find(lba);
    const bool present = found != disk->socket_map.end();
    if (present) {
        delete found->second;
        disk->socket_map.erase(found);
    }
    disk->map_lock.unlock();
    if (!present)
        st_debug::Instance()->logMessage("del_sock_from_map", 0, "Disk[%s] LBA [%#x] not found in the map",
                                         disk->dev_path.c_str(), lba);
}

// Stand-in: the keep-alive pass over the disks comes with the write-queue layer; the thread keeps
// its interval (60 s) and its end.
void* keep_alive_for_all(void*)
{
    while (ModuleInfo.keep_alive_run != 0)
        st_thread_sleep(60 * 1000);
    ModuleInfo.keep_alive_thread_ended = 1;
    return nullptr;
}

// Stand-in: the status polls come with the write-queue layer; the thread keeps its interval
// (100 ms) and its end.
void* get_lun_async_write_queue_status(void*)
{
    while (ModuleInfo.lun_status_run != 0)
        st_thread_sleep(100);
    ModuleInfo.lun_status_thread_ended = 1;
    return nullptr;
}

// Releases one disk and what its set-up built; the disk must not be in use by any thread.
void release_disk(st_disk_t* disk)
{
    disk->alloc_flags = 0;
    for (UXScsiTarget** target : {&disk->io_target, &disk->keep_alive_target, &disk->status_target}) {
        delete *target;
        *target = nullptr;
    }
    delete disk->select_mask;
    disk->select_mask = nullptr;
    for (st_disk_queue& queue : disk->queues)
        term_disk_queue(&queue);
    for (auto& entry : disk->socket_map)
        delete entry.second;
    disk->socket_map.clear();
    delete disk;
}

void delete_disk_list()
{
    st_debug* debug = st_debug::Instance();
    // The threads are told to end (normally the stop of the transport did that already) and woken
    // from their sleeps, so that the waits below last only until they have left.
    ModuleInfo.keep_alive_run = 0;
    ModuleInfo.lun_status_run = 0;
    const uint32_t count = ModuleInfo.num_disks < 256 ? ModuleInfo.num_disks : 256;
    for (uint32_t i = 0; i < count; ++i) {
        if (ModuleInfo.disks[i] != nullptr) {
            for (st_disk_queue& queue : ModuleInfo.disks[i]->queues)
                queue.running = 0;
        }
    }
    st_wake_transport_threads();

    if (ModuleInfo.keep_alive_thread != nullptr)
        wait_until_set(ModuleInfo.keep_alive_thread_ended);
    end_module_thread(ModuleInfo.keep_alive_thread, "Keep alive thread termination failed error[%s]",
                      "Keep alive messages thread exited");
    if (ModuleInfo.lun_status_thread != nullptr)
        wait_until_set(ModuleInfo.lun_status_thread_ended);
    end_module_thread(ModuleInfo.lun_status_thread, "Async write queue status thread termination failed error[%s]",
                      "Async status updation thread exited");

    for (uint32_t i = 0; i < count; ++i) {
        st_disk_t* disk = ModuleInfo.disks[i];
        if (disk == nullptr)
            continue;
        for (int q = 0; q < 8; ++q) {
            wait_until_set(disk->queues[q].writer_exited);
            debug->logMessage("st_socket::delete_disk_list", 0, "Async disk queue writer for disk [%s] queue [%d] exited",
                              disk->dev_path.c_str(), q);
        }
    }

    ModuleInfo.discovered_data_servers.clear();
    disk_init_done = false;

    for (uint32_t i = 0; i < count; ++i) {
        st_disk_t* disk = ModuleInfo.disks[i];
        if (disk == nullptr)
            continue;
        const std::string path = disk->dev_path;
        release_disk(disk);
        ModuleInfo.disks[i] = nullptr;
        debug->logMessage("st_socket::delete_disk_list", 0, "Released resources for disk [%s]", path.c_str());
    }
}

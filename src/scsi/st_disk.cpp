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

// Polls every 100 ms until flag is set.
template <class Flag>
void wait_until_set(const Flag& flag)
{
    while (flag == 0)
        JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
}

// Forgets a module thread that has ended. It is never cancelled: the thread is detached, and once
// it has ended its thread id can already belong to a new thread (a disk queue's writer, say),
// which a cancellation would kill instead.
void end_module_thread(KwThread*& thread, const char* endedText)
{
    st_debug* debug = st_debug::Instance();
    if (thread == nullptr)
        return;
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
    st_debug* debug = disk != nullptr && disk->debug != nullptr ? disk->debug : st_debug::Instance();
    const UXScsiSense& sense = e.sense();
    debug->logMessage(function, 0,
                      "Disk [%s] LBA [%#lx] Blocks [%u] Sense Key [%#x] Additional Sense Code [%#x] Additional Sense "
                      "Code Qualifier [%#x] UXScsi error [%s]",
                      disk ? disk->dev_path.c_str() : "", lba, blocks, (unsigned)sense.key(), (unsigned)sense.asc(),
                      (unsigned)sense.ascq(), e.formatError().c_str());
    stop_all_threads(1);
}

void handle_kwexception(st_disk_t* disk, unsigned long lba, unsigned blocks, unsigned char, KwException& e,
                        const char* function)
{
    st_debug* debug = disk != nullptr && disk->debug != nullptr ? disk->debug : st_debug::Instance();
    debug->logMessage(function, 0, "Disk [%s] LBA [%#lx] Blocks [%u] error num [%d] error [%s]",
                      disk ? disk->dev_path.c_str() : "", lba, blocks, e.getErrno(), e.formatError().c_str());
    stop_all_threads(1);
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
    const uint32_t count = listed_disk_count();
    for (uint32_t i = 0; i < count; ++i) {
        if (ModuleInfo.disks[i] != nullptr) {
            for (st_disk_queue& queue : ModuleInfo.disks[i]->queues) {
                queue.running = 0;
                wake_disk_queue(&queue);
            }
        }
    }
    st_wake_transport_threads();

    if (ModuleInfo.keep_alive_thread != nullptr)
        wait_until_set(ModuleInfo.keep_alive_thread_ended);
    end_module_thread(ModuleInfo.keep_alive_thread, "Keep alive messages thread exited");
    if (ModuleInfo.lun_status_thread != nullptr)
        wait_until_set(ModuleInfo.lun_status_thread_ended);
    end_module_thread(ModuleInfo.lun_status_thread, "Async status updation thread exited");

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

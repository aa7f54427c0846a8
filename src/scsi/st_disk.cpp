#include "scsi/st_disk.h"

#include "scsi/st_debug.h"
#include "scsi/zelk_module_info.h"

// Stand-in: the disk layer's handlers also dump the sense data and stop the queue, keep-alive,
// status and select threads; here the transport is marked stopped so that it refuses work.
static void stop_transport()
{
    ModuleInfo.scsi_exception_occurrence = 1;
    ModuleInfo.all_threads_stopped = 1;
}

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

void delete_disk_list()
{
    // Stand-in: the disk table's teardown also ends its threads and releases every disk.
    ModuleInfo.num_disks = 0;
    ModuleInfo.discovered_data_servers.clear();
}

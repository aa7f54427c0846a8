// Exported disks of a data server: detection under the machine-wide lock file, discovery through
// the device inventory, the host-name page that tells which server exports a disk, and the
// module-wide disk table with its two module threads.
#include <cstring>
#include <new>
#include <vector>

#include "base/KwFileLock.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CTimeStamp.h"
#include "scsi/UXScsi.h"
#include "scsi/st_debug.h"
#include "scsi/st_disk.h"
#include "scsi/st_select.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

// Stays -1 until get_disk_detection_retry_limits first reads it, so the settings are looked up
// once per process.
int32_t DiskDetectionMaxRetries = -1;
int32_t DiskDetectionRetryInterval = -1;
// Three states: -1 not yet known, 0 package absent, 1 present; is_fibre_sh_installed keeps -1 when
// the package list cannot be had.
int32_t fibre_sh_installed = -1;

namespace {

// Error number that with_inquiry_retries and get_tgt_hname treat as a passing memory shortage
// worth retrying; every other number ends the attempt.
const int kOutOfMemory = 33;
const int kMaxAttempts = 100;
// Doubles as the INQUIRY allocation length and the size of every page buffer, so a page never
// overruns its buffer.
const int kPageLength = 128;
// Capacity of ModuleInfo.disks; both discover_disks and append_to_disk_list check num_disks
// against it.
const unsigned kTableSize = 256;
const unsigned kSelectSlots = 0x4000;
const int kDataServerPackage = 1304;

// The 6-byte INQUIRY of a vendor page with EVPD set, 128 bytes asked for.
void page_inquiry(const UXScsiTarget& target, unsigned char page, unsigned char* data)
{
    // Byte 0 is the INQUIRY opcode, byte 1 sets EVPD so byte 2 selects the vital product data
    // page, and byte 4 is the allocation length.
    const unsigned char cdb[6] = {0x12, 0x01, page, 0x00, kPageLength, 0x00};
    // Zeroed first so bytes the target does not return read as zero, including a length byte of 0
    // that yields empty text.
    memset(data, 0, kPageLength);
    UXScsi::send(target, cdb, 6, data, kPageLength, false, true, nullptr, 0, 0);
}

// The text of count bytes from byte 4 of a page, cut where the 128 bytes received end.
std::string page_text(const unsigned char* data, unsigned count)
{
    // Text starts at byte 4, so at most 124 bytes fit: a length byte of 200 gives 124 characters,
    // one of 10 gives 10.
    const unsigned room = kPageLength - 4;
    // Built with an explicit length, so embedded zero bytes stay in the string instead of ending
    // it.
    return std::string(reinterpret_cast<const char*>(data + 4), count < room ? count : room);
}

// Runs inquiry on a listed disk, again 100 ms later while it fails for a passing shortage of
// memory (error number 33), at most 100 times; any other failure stops the transport through the
// disk layer's handlers.
template <class Inquiry, class OnShortage>
void with_inquiry_retries(st_disk_t* disk, const char* fn, Inquiry inquiry, OnShortage onShortage)
{
    // After 100 shortages the loop ends without throwing, and the caller carries on with whatever
    // the lambda managed to set.
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        try {
            inquiry();
            return;
        } catch (KwScsiException& e) {
            // A SCSI-level failure is never retried; it goes straight to the disk layer's handler
            // with opcode 0x12.
            handle_kwscsiexception(disk, 0, 1, 0x12, e, fn);
            return;
        } catch (KwException& e) {
            if (e.getErrno() != kOutOfMemory) {
                handle_kwexception(disk, 0, 1, 0x12, e, fn);
                return;
            }
            // The callback only reports; the 100 ms pause between attempts is taken here for every
            // caller.
            onShortage(attempt);
            JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
        }
    }
}

}  // namespace

// Returns fallback both when the Stowhand setting is missing and when it is 0, so 0 can never be
// configured.
int32_t read_stowhand_setting(const char* name, int32_t fallback)
{
    KWPlatformInfo info;
    unsigned long value = 0;
    if (!info.getNumber("Stowhand", name, &value) || value == 0)
        return fallback;
    return static_cast<int32_t>(value);
}

bool st_socket::detect_disks(std::string host)
{
    // Exclusive hold on the detection lock file keeps init_disk_list and the table appends of
    // concurrent detections from interleaving.
    KwFileLock lock(true);
    lock.lock(disk_detection_lock_path(), KwFileLock::EXCLUSIVE, -1);
    try {
        // The flag is set only after init_disk_list returns, so a set-up that threw is attempted
        // again at the next detection.
        if (!disk_init_done) {
            init_disk_list();
            disk_init_done = true;
        }
        discover_disks(std::string(host));
    } catch (KwScsiException&) {
        debug->logMessage("st_socket::detect_disks", 0, (unsigned long long)job_id,
                          "State[%#x] wait for disks failed with scsi exception", state.load());
        // Each handler releases the lock before rethrowing so a failed detection does not leave
        // the file locked for the next one.
        lock.unlock();
        throw;
    } catch (KwException&) {
        debug->logMessage("st_socket::detect_disks", 0, (unsigned long long)job_id,
                          "State[%#x] wait for disks failed with kwexception", state.load());
        lock.unlock();
        throw;
    } catch (std::bad_alloc&) {
        debug->logMessage("st_socket::detect_disks", 0, (unsigned long long)job_id,
                          "State[%#x] wait for disks failed with bad_alloc", state.load());
        lock.unlock();
        throw;
    }
    lock.unlock();
    // Checked after the lock is released and against the whole table, so it throws only when no
    // disk from any host was ever added, not when this host added none.
    if (ModuleInfo.num_disks == 0) {
        debug->logMessage("st_socket::detect_disks", 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] No TRNW_FIO disk exists", state.load(), (long long)sequence_number);
        throw KwException("st_socket::detect_disks", module + ": No TRNW_FIO disk exists", "st_socket", __LINE__,
                          -1);
    }
    return false;
}

bool st_socket::discover_disks(std::string host)
{
    const char* fn = "st_socket::discover_disks";
    const unsigned long long job = (unsigned long long)job_id;
    // A host is recorded only once one of its disks is added, so a host that yielded nothing is
    // scanned again on the next call.
    if (ModuleInfo.discovered_data_servers.count(host) != 0) {
        if (ModuleInfo.debug_level > 0)
            debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Skipping discovering disks from [%s]", state.load(),
                              (long long)sequence_number, host.c_str());
        return false;
    }
    // An empty host skips iSCSI discovery but still scans devices already visible.
    if (!host.empty())
        tgt_mgr.discover_iscsi_luns(host);

    std::list<UXScsi::Device> disks = UXScsi::getDeviceList(UXScsi::Device::DISK, true, true, false);
    for (UXScsi::Device& device : disks) {
        // Only disks whose vendor field is TRNW_FIO are candidates; others are skipped before any
        // INQUIRY is sent.
        if (device.vendor != "TRNW_FIO")
            continue;
        const std::string native = device.target.getNativePath();
        // Empty whenever page 0xC0 could not be read.
        std::string name = get_tgt_hname(device);
        std::string address;
        // A nonzero return from extract_ip is treated as failure, leaving the address empty so it
        // cannot match.
        if (!name.empty() && iscsi_tgt_mgr().extract_ip(name, address) != 0)
            address.clear();
        // An address that could not be had matches nothing, not even an empty host.
        if (!compare_host_name(host, name) && (address.empty() || address != host))
            continue;
        // Checked before appending so a full table is logged and skipped here rather than raising
        // from append_to_disk_list.
        if (ModuleInfo.num_disks >= kTableSize) {
            debug->logMessage(fn, 0, job, "Disk table is full, ignoring disk [%s]", native.c_str());
            continue;
        }
        try {
            append_to_disk_list(device);
            debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Successfully added disk [%s] to disk list", state.load(),
                              (long long)sequence_number, native.c_str());
            // Inserted once per added disk; the set ignores repeats of the same host.
            ModuleInfo.discovered_data_servers.insert(host);
        } catch (KwScsiException&) {
            debug->logMessage(fn, 0, job,
                              "State[%#x] Socket[%lld] Failed to append disk [%s] to disk list due to scsi exception",
                              state.load(), (long long)sequence_number, native.c_str());
        } catch (KwException&) {
            debug->logMessage(fn, 0, job,
                              "State[%#x] Socket[%lld] Failed to append disk [%s] to disk list due to exception",
                              state.load(), (long long)sequence_number, native.c_str());
        } catch (std::bad_alloc&) {
            debug->logMessage(fn, 0, job,
                              "State[%#x] Socket[%lld] Failed to append disk [%s] to disk list due to memory "
                              "allocation failures",
                              state.load(), (long long)sequence_number, native.c_str());
        }
    }
    return false;
}

// Queries page 0xC0 through the inventory's own target, before any disk object or opened handle
// exists.
std::string st_socket::get_tgt_hname(UXScsi::Device& device)
{
    const char* fn = "st_socket::get_tgt_hname";
    unsigned char page[kPageLength];
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        try {
            page_inquiry(device.target, 0xC0, page);
            // Byte 3 holds the page length, passed through page_text so it is capped at 124
            // characters.
            const std::string name = page_text(page, page[3]);
            debug->logMessage(fn, 0, (unsigned long long)job_id,
                              "State[%#x] Socket[%lld] Disk [%s] exported from host [%s]", state.load(),
                              (long long)sequence_number, device.target.getNativePath().c_str(), name.c_str());
            return name;
        } catch (KwScsiException&) {
            // A SCSI failure gives an empty name at once, which discover_disks treats as a host
            // that matches only an empty host.
            return std::string();
        } catch (KwException& e) {
            if (e.getErrno() != kOutOfMemory)
                return std::string();
            if (ModuleInfo.debug_level > 2)
                debug->logMessage(fn, 0, (unsigned long long)job_id, "Out of memory. Will reattempt retry_count [%d].",
                                  attempt);
            JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
        }
    }
    return std::string();
}

bool st_socket::append_to_disk_list(UXScsi::Device& device)
{
    const char* fn = "st_socket::append_to_disk_list";
    const unsigned long long job = (unsigned long long)job_id;
    // The table is never written past its end, whoever calls.
    if (ModuleInfo.num_disks >= kTableSize)
        throw KwException(fn, module + ": Disk table is full", "st_socket", __LINE__, -1);

    // Allocated without throwing so the failure can be logged, then reported as bad_alloc so
    // discover_disks logs it under memory failures.
    st_disk_t* disk = new (std::nothrow) st_disk_t;
    if (disk == nullptr) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Failed to allocate Disk object", state.load(),
                          (long long)sequence_number);
        throw std::bad_alloc();
    }
    try {
        // Cleared before any allocation, and each flag below is set right after its object is
        // made, so the flags name exactly the objects present when a later step throws.
        disk->alloc_flags = 0;
        // Only the low byte of the data server version fits the field.
        disk->version = static_cast<uint8_t>(data_server_version & 0xFF);
        disk->dev_path = device.target.getNativePath();
        disk->serial_num = device.serialNumber;
        disk->vendor_id = device.vendor;
        disk->product_id = device.product;
        disk->revision = device.revision;
        disk->debug = st_debug::Instance();
        try {
            // Three separate targets on the same path, one each for I/O, keep-alive and status, so
            // the uses do not share a handle.
            disk->io_target = new UXScsiTarget(disk->dev_path.c_str(), false);
            disk->alloc_flags |= DISK_ALLOC_IO_TARGET;
            disk->keep_alive_target = new UXScsiTarget(disk->dev_path.c_str(), false);
            disk->alloc_flags |= DISK_ALLOC_KEEP_ALIVE_TARGET;
            disk->status_target = new UXScsiTarget(disk->dev_path.c_str(), false);
            disk->alloc_flags |= DISK_ALLOC_STATUS_TARGET;
            disk->select_mask = new st_select_mask(disk->dev_path, kSelectSlots);
            disk->alloc_flags |= DISK_ALLOC_SELECT_MASK;
        } catch (std::bad_alloc&) {
            debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk[%s] out of memory", state.load(),
                              (long long)sequence_number, disk->dev_path.c_str());
            throw;
        }
        UXScsi::open(*disk->io_target, 0);
        UXScsi::open(*disk->keep_alive_target, 0);
        UXScsi::open(*disk->status_target, 0);

        try {
            // Order matters: find_supported_vpd fills vpd_flags, which get_host_name checks for
            // page 0xC0 before querying it.
            find_supported_vpd(disk);
            get_host_name(disk);
        } catch (KwScsiException& e) {
            debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk[%s] UXScsi error [%s]", state.load(),
                              (long long)sequence_number, disk->dev_path.c_str(), e.formatError().c_str());
            throw;
        } catch (KwException& e) {
            debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk[%s] error [%s]", state.load(),
                              (long long)sequence_number, disk->dev_path.c_str(), e.formatError().c_str());
            throw;
        }
        std::string type;
        // transport was set by get_host_name from byte 2 of page 0xC0.
        get_disk_tx_type(disk->transport, type);
        debug->logMessage(fn, 0, job, "Disk [%s] is connected through transport type [%s]", disk->dev_path.c_str(),
                          type.c_str());
        // Eight queues, indexed 0 to 7, each tied back to this disk.
        for (uint32_t i = 0; i < 8; ++i) {
            disk->queues[i].index = i;
            init_disk_queue(&disk->queues[i], disk);
        }
    } catch (...) {
        // A disk that never entered the table would otherwise keep its open handles for good.
        release_disk(disk);
        throw;
    }
    // The disk is fully built before it takes a slot, so no reader can see a half-initialized
    // entry.
    const uint32_t slot = ModuleInfo.num_disks.load(std::memory_order_relaxed);
    ModuleInfo.disks[slot] = disk;
    // Published after the slot: the LUN status thread reads the table as soon as it counts it.
    ModuleInfo.num_disks.store(slot + 1, std::memory_order_release);
    debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Added disk [%s] to disk list", state.load(),
                      (long long)sequence_number, disk->dev_path.c_str());
    return false;
}

bool st_socket::find_supported_vpd(st_disk_t* disk)
{
    const char* fn = "st_socket::find_supported_vpd";
    unsigned char page[kPageLength];
    auto inquiry = [&] {
        // Page 0x00 lists the supported page codes from byte 4, with their count in byte 3.
        page_inquiry(*disk->io_target, 0x00, page);
        // Reset inside the lambda so a retried attempt does not keep flags from a failed one.
        disk->vpd_flags = 0;
        // Unknown codes and 0x00 itself are ignored; a list of 0x00, 0x80, 0x83, 0xC0 sets
        // VPD_PAGE_80, VPD_PAGE_83 and VPD_PAGE_HOST_NAME.
        for (unsigned char code : page_text(page, page[3])) {
            switch (code) {
            case 0x03:
                disk->vpd_flags |= VPD_PAGE_03;
                break;
            case 0x80:
                disk->vpd_flags |= VPD_PAGE_80;
                break;
            case 0x83:
                disk->vpd_flags |= VPD_PAGE_83;
                break;
            case 0x86:
                disk->vpd_flags |= VPD_PAGE_86;
                break;
            case 0xC0:
                disk->vpd_flags |= VPD_PAGE_HOST_NAME;
                break;
            default:
                break;
            }
        }
    };
    with_inquiry_retries(disk, fn, inquiry, [&](int attempt) {
        if (ModuleInfo.debug_level > 2)
            debug->logMessage(fn, 0, (unsigned long long)job_id, "Out of memory. Will reattempt retry_count [%d].",
                              attempt);
    });
    return false;
}

bool st_socket::get_host_name(st_disk_t* disk)
{
    const char* fn = "st_socket::get_host_name";
    const unsigned long long job = (unsigned long long)job_id;
    unsigned char page[kPageLength];
    auto inquiry = [&] {
        // The check sits inside the lambda, so its exception passes through with_inquiry_retries,
        // which retries it only if its error number is 33 and otherwise hands it to
        // handle_kwexception.
        if ((disk->vpd_flags & VPD_PAGE_HOST_NAME) == 0) {
            debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk [%s] does not support Host name VPD", state.load(),
                              (long long)sequence_number, disk->dev_path.c_str());
            throw KwException(fn, module + ": Disk " + disk->dev_path + " does not support Host name VPD",
                              "st_socket", __LINE__, -1);
        }
        page_inquiry(*disk->io_target, 0xC0, page);
        // Cleared before appending so a retried attempt does not add the name twice.
        disk->host_name.clear();
        disk->host_name.append(page_text(page, page[3]));
        disk->transport = page[2];
        // Version comes from both nibbles of byte 0 and the low nibble of byte 1: bytes 0x21 and
        // 0x03 give 2, 1, 3.
        disk->driver_version[0] = static_cast<uint8_t>(page[0] >> 4);
        disk->driver_version[1] = static_cast<uint8_t>(page[0] & 0xF);
        disk->driver_version[2] = static_cast<uint8_t>(page[1] & 0xF);
        if (ModuleInfo.debug_level > 2) {
            std::string type;
            get_disk_tx_type(disk->transport, type);
            debug->logMessage(fn, 0, job,
                              "State[%#x] Socket[%lld] Disk [%s] transport type [%s] Target provided value [%#x]",
                              state.load(), (long long)sequence_number, disk->dev_path.c_str(), type.c_str(), page[2]);
        }
    };
    with_inquiry_retries(disk, fn, inquiry, [&](int attempt) {
        if (ModuleInfo.debug_level > 2)
            debug->logMessage(fn, 0, job,
                              "State[%#x] Socket[%lld] Disk [%s] out of memory. Will reattempt retry_count [%d].",
                              state.load(), (long long)sequence_number, disk->dev_path.c_str(), attempt);
    });
    return false;
}

// Only iSCSI and FCP have names; any other transport value reads as UNKNOWN.
void st_socket::get_disk_tx_type(scsi_transport_type type, std::string& out)
{
    if (type == SCSI_TRANSPORT_ISCSI)
        out = "Internet SCSI";
    else if (type == SCSI_TRANSPORT_FCP)
        out = "FCP";
    else
        out = "UNKNOWN";
}

void st_socket::init_disk_list()
{
    const char* fn = "st_socket::init_disk_list";
    // Resets the module-wide state before the threads start, since both threads read it from their
    // first moment.
    ModuleInfo.data_server_version = static_cast<int32_t>(data_server_version);
    ModuleInfo.keep_alive_thread = nullptr;
    ModuleInfo.lun_status_thread = nullptr;
    ModuleInfo.num_disks = 0;
    ModuleInfo.discovered_data_servers.clear();
    ModuleInfo.keep_alive_thread_ended = 0;
    ModuleInfo.lun_status_thread_ended = 0;
    // The run flag is raised before the thread exists so the new thread does not see a stop
    // request on its first check.
    ModuleInfo.keep_alive_run = 1;
    st_rearm_transport_threads();

    // The slot is written only after creation succeeds, so on failure it keeps the nullptr set
    // above.
    auto start = [&](KwThread*& slot, void* (*body)(void*), const char* noMemory, const char* failedLine,
                     const char* failed) {
        KwThread* thread = new (std::nothrow) KwThread;
        if (thread == nullptr)
            throw KwException(fn, noMemory, "st_socket", __LINE__, -1);
        if (thread->createDetachedThread(body, nullptr) != 0) {
            const char* error = thread->getLastError();
            debug->logMessage(fn, 0, (unsigned long long)job_id, failedLine, error != nullptr ? error : "UNKNOWN");
            // Thread creation failed, so the object is freed here before the exception leaves the
            // lambda.
            delete thread;
            throw KwException(fn, failed, "st_socket", __LINE__, -1);
        }
        slot = thread;
    };
    start(ModuleInfo.keep_alive_thread, keep_alive_for_all, "Failed to allocate memory for keep alive thread",
          "Keep alive thread creation failed error[%s]", "Keep alive thread creation failed");

    // Set before the status thread starts, like keep_alive_run above.
    ModuleInfo.lun_status_run = 1;
    try {
        start(ModuleInfo.lun_status_thread, get_lun_async_write_queue_status,
              "Failed to allocate memory for write queue status updation thread",
              "Async write queue status thread creation failed error[%s]",
              "Async write queue status thread creation failed");
    } catch (KwException&) {
        // The set-up is repeated at the next detection, which would start a second keep-alive
        // thread beside this one.
        ModuleInfo.keep_alive_run = 0;
        // Stopping means clearing the run flag, waking the threads, then waiting until the
        // keep-alive thread reports it has ended before freeing its object.
        st_wake_transport_threads();
        while (ModuleInfo.keep_alive_thread_ended == 0)
            JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
        delete ModuleInfo.keep_alive_thread;
        ModuleInfo.keep_alive_thread = nullptr;
        throw;
    }
}

// Cuts at the first dot: alpha.beta gives alpha, a name without a dot stays whole, and .beta gives
// an empty string.
std::string st_socket::get_unique_host_name(std::string& name) { return name.substr(0, name.find('.')); }

// Equality of the parts before the first dot only, so alpha.beta and alpha.gamma count as the same
// host.
bool st_socket::compare_host_name(std::string& a, std::string& b)
{
    const std::string shortA = get_unique_host_name(a);
    const std::string shortB = get_unique_host_name(b);
    const bool same = shortA == shortB;
    if (ModuleInfo.debug_level > 2)
        st_debug::Instance()->logMessage("st_socket::compare_host_name", 0,
                                         same ? "FQDN[%s]:UHN[%s] matched FQDN[%s]:UHN[%s]"
                                              : "FQDN[%s]:UHN[%s] does not match FQDN[%s]:UHN[%s]",
                                         a.c_str(), shortA.c_str(), b.c_str(), shortB.c_str());
    return same;
}

void st_socket::get_disk_detection_retry_limits()
{
    const char* fn = "st_socket::get_disk_detection_retry_limits";
    // Read only while still -1; the fallback is 3 retries when the setting is missing or 0.
    if (DiskDetectionMaxRetries == -1)
        DiskDetectionMaxRetries = read_stowhand_setting("nTRNWDiskDetectionMaxRetries", 3);
    debug->logMessage(fn, 0, (unsigned long long)job_id, "State[%#x] Socket[%lld] TRNW_FIO Disk detection maximum retries[%lu]",
                      state.load(), (long long)sequence_number, (unsigned long)DiskDetectionMaxRetries);
    if (DiskDetectionRetryInterval == -1)
        DiskDetectionRetryInterval = read_stowhand_setting("nTRNWDiskDetectionRetryInterval", 1000);
    debug->logMessage(fn, 0, (unsigned long long)job_id,
                      "State[%#x] Socket[%lld] TRNW_FIO Disk detection retry interval [%lu] milliseconds", state.load(),
                      (long long)sequence_number, (unsigned long)DiskDetectionRetryInterval);
}

bool st_socket::is_fibre_sh_installed()
{
    // Cached after the first successful query; when the package list cannot be had the value stays
    // -1, the query is repeated next call, and the answer is false.
    if (fibre_sh_installed == -1) {
        KWPlatformInfo info;
        info.setFocus(KWPI_Focus::getFocus());
        std::vector<int> ids;
        if (info.GetListOfInstalledPackages(ids)) {
            fibre_sh_installed = 0;
            for (int id : ids) {
                // The whole list is scanned, and any entry equal to kDataServerPackage makes the
                // answer 1.
                if (id == kDataServerPackage)
                    fibre_sh_installed = 1;
            }
        }
    }
    return fibre_sh_installed == 1;
}

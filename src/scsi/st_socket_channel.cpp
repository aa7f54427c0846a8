// Channel allocation: a client socket asks the listed disks of its data server for a free channel
// (a read of one block at a fixed LBA is the request; the block that comes back names the channel
// and LBA granted), binds itself to it, tells the server this machine's name, and gives the
// channel back when it closes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/CTimeStamp.h"
#include "scsi/st_debug.h"
#include "scsi/st_disk.h"
#include "scsi/st_readcache.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

// Shared by every socket; -1 means not yet read, so the first create_channel loads each from the
// settings and later calls keep that value.
int32_t ChannelAllocationMaxRetries = -1;
int32_t ChannelAllocationRetryInterval = -1;
int32_t disable_load_balancer = -1;

namespace {

// One block is 512 bytes; every request, grant, host-name and release transfer in this file moves
// exactly one block through general_buffer.
const unsigned kBlock = 512;
// Added to the granted LBA to find the host-name block: a channel at LBA 0x1000 writes its name to
// block 0x5000.
const unsigned kHostNameOffset = 0x4000;
// release_channel writes to this fixed block whichever channel it gives back.
const unsigned kReleaseLba = 36;
// Size handed to the st_diskcache built for each newly bound channel in initialize_channel.
const unsigned kReadCacheSize = 0x200000;
// The driver version that this side of the transport speaks with.
const uint8_t kDriverVersion[3] = {11, 6, 0};

// Big-endian read; the unsigned char cast keeps bytes of 0x80 and up from sign-extending into the
// upper bits. Bytes 00 00 01 02 give 258.
uint32_t get_be32(const char* data)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Most significant byte first: 0x00012345 becomes 00 01 23 45, each char cast keeping only the low
// eight bits of its shift.
void put_be32(char* data, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<char>(value >> (24 - 8 * i));
}

}  // namespace

// Loads each retry global only while it is still -1, passing 3 attempts and 1000 milliseconds as
// defaults to read_stowhand_setting, and logs the value at the moment it is read.
void st_socket::get_channel_allocation_retry_limits()
{
    const char* fn = "st_socket::get_channel_allocation_retry_limits";
    if (ChannelAllocationMaxRetries == -1) {
        ChannelAllocationMaxRetries = read_stowhand_setting("nTRNWChannelAllocationMaxRetries", 3);
        debug->logMessage(fn, 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] TRNW_FIO Channel allocation maximum retries[%lu]", state.load(),
                          (long long)sequence_number, (unsigned long)ChannelAllocationMaxRetries);
    }
    if (ChannelAllocationRetryInterval == -1) {
        ChannelAllocationRetryInterval = read_stowhand_setting("nTRNWChannelAllocationRetryInterval", 1000);
        debug->logMessage(fn, 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] TRNW_FIO Channel allocation retry interval [%lu] milliseconds",
                          state.load(), (long long)sequence_number, (unsigned long)ChannelAllocationRetryInterval);
    }
}

// Binds a channel in two phases: up to ChannelAllocationMaxRetries load-balanced attempts unless
// the balancer is disabled, then as many without load balancing, sleeping
// ChannelAllocationRetryInterval after each failure. The first grant's initialize_channel result
// is returned; false means both phases ran out, which with the defaults takes six attempts and
// about six seconds of sleep. A retry count of zero or less skips both loops and returns false at
// once.
bool st_socket::create_channel(std::string& host, unsigned service, scsi_transport_type transport)
{
    const char* fn = "st_socket::create_channel";
    const unsigned long long job = (unsigned long long)job_id;
    get_channel_allocation_retry_limits();
    // Any nonzero setting is stored as 1, so the test below only has to compare with 0.
    if (disable_load_balancer == -1)
        disable_load_balancer = read_stowhand_setting("nDisableSCSITransportLoadBalancer", 0) != 0 ? 1 : 0;
    // Disks are matched against the part before the first '*', so "srv*2" yields "srv"; without a
    // '*' find returns npos and the whole string stays. initialize_channel and the logs still
    // receive the full host.
    std::string server = host.substr(0, host.find('*'));

    try {
        detect_disks(server);
        st_disk_t* granted = nullptr;
        unsigned lba = 0;
        unsigned number = 0;
        if (disable_load_balancer == 0) {
            for (int attempt = 0; attempt < ChannelAllocationMaxRetries; ++attempt) {
                if (get_free_channel(&granted, &lba, &number, server, service, transport, true))
                    return initialize_channel(granted, lba, number, host, service);
                if (ModuleInfo.debug_level > 0)
                    debug->logMessage(fn, 0, job,
                                      "State[%#x] Socket[%lld] Failed to allocate channel.Will continue to check for "
                                      "free channel for [%s][%d]",
                                      state.load(), (long long)sequence_number, host.c_str(), (int)service);
                JYSLEEP_InTeRnAl(ChannelAllocationRetryInterval, __FILE__, __LINE__);
            }
        }
        // Reached when the balancer is off and also when every balanced attempt failed.
        debug->logError(fn, job,
                        "State[%#x] Socket[%lld] Load balancer is disabled or load balanced channel allocation failed "
                        "for [%s][%d]",
                        state.load(), (long long)sequence_number, host.c_str(), (int)service);
        for (int attempt = 0; attempt < ChannelAllocationMaxRetries; ++attempt) {
            if (get_free_channel(&granted, &lba, &number, server, service, transport, false))
                return initialize_channel(granted, lba, number, host, service);
            if (ModuleInfo.debug_level > 0)
                debug->logMessage(fn, 0, job,
                                  "State[%#x] Socket[%lld] Failed to allocate channel.Soft error and will continue to "
                                  "check for free channel for [%s][%d]",
                                  state.load(), (long long)sequence_number, host.c_str(), (int)service);
            JYSLEEP_InTeRnAl(ChannelAllocationRetryInterval, __FILE__, __LINE__);
        }
        debug->logError(fn, job, "State[%#x] Socket[%lld] Failed to create channel for [%s][%d].Hard error.", state.load(),
                        (long long)sequence_number, host.c_str(), (int)service);
        return false;
    } catch (std::bad_alloc&) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Failed to allocate Disk Cache", state.load(),
                          (long long)sequence_number);
        throw;
    } catch (KwException& e) {
        // KwScsiException and KwException alike.
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Get Free Channel Failed [%s]", state.load(),
                          (long long)sequence_number, e.formatError().c_str());
        throw;
    }
}

// Takes the first listed disk that passes every check and grants an LBA. Empty slots, disks
// exported from another host, disks on another transport and disks whose driver version differs
// from kDriverVersion are skipped; a disk that passes but grants nothing does not end the walk,
// but an exception from get_free_lba does.
bool st_socket::get_free_channel(st_disk_t** grantedDisk, unsigned* lba, unsigned* grantedChannel, std::string& host,
                                 unsigned service, scsi_transport_type transport, bool load_balance)
{
    const char* fn = "st_socket::get_free_channel";
    const unsigned long long job = (unsigned long long)job_id;
    std::string wanted;
    get_disk_tx_type(transport, wanted);
    const uint32_t count = listed_disk_count();
    for (uint32_t i = 0; i < count; ++i) {
        st_disk_t* candidate = ModuleInfo.disks[i];
        if (candidate == nullptr)
            continue;
        std::string available;
        get_disk_tx_type(candidate->transport, available);
        if (ModuleInfo.debug_level > 2)
            debug->logMessage(fn, 0, job, "Disk [%s] transport type [%s] preferred transport type [%s]",
                              candidate->dev_path.c_str(), available.c_str(), wanted.c_str());
        std::string address;
        // address stays empty when the disk has no host name or extract_ip returns nonzero.
        if (candidate->host_name.empty() || iscsi_tgt_mgr().extract_ip(candidate->host_name, address) != 0)
            address.clear();
        // The disk matches when compare_host_name accepts the pair or, failing that, when its
        // extracted IP equals host exactly.
        if (!compare_host_name(candidate->host_name, host) && (address.empty() || address != host)) {
            if (ModuleInfo.debug_level > 2)
                debug->logMessage(fn, 0, job,
                                  "State[%#x] Socket[%lld] Host name to connect [%s] TRNW_FIO Disk exported from "
                                  "host[%s]",
                                  state.load(), (long long)sequence_number, host.c_str(), candidate->host_name.c_str());
            continue;
        }
        if (candidate->transport != transport) {
            debug->logMessage(fn, 0, job, "Disk [%s] available transport type [%s] preferred transport type [%s]",
                              candidate->dev_path.c_str(), available.c_str(), wanted.c_str());
            continue;
        }
        // All three bytes must match: a disk reporting 11.6.1 is passed over just as one reporting
        // 10.0.0 is.
        if (memcmp(candidate->driver_version, kDriverVersion, 3) != 0) {
            debug->logMessage(fn, 0, job,
                              "Disk [%s] driver version [%#x:%#x:%#x] libzelk.so version [%#x:%#x:%#x] detected "
                              "version imcompatiability",
                              candidate->dev_path.c_str(), candidate->driver_version[0], candidate->driver_version[1],
                              candidate->driver_version[2], kDriverVersion[0], kDriverVersion[1], kDriverVersion[2]);
            continue;
        }
        // get_free_lba logs through disk->dev_path, so disk must point at this candidate before
        // the call.
        disk = candidate;
        try {
            if (get_free_lba(lba, grantedChannel, service, transport, load_balance)) {
                *grantedDisk = candidate;
                return true;
            }
        } catch (KwException& e) {
            debug->logMessage(fn, 0, job,
                              "State[%#x] Socket[%lld] Disk[%s] Get Free Channel failed with UXScsi error [%s]", state.load(),
                              (long long)sequence_number, candidate->dev_path.c_str(), e.formatError().c_str());
            throw;
        }
    }
    // Nothing was granted: disk is cleared rather than left on the last candidate tried.
    disk = nullptr;
    return false;
}

// Requests a channel by reading one block at an LBA picked by mode: load-balanced iSCSI reads
// block 4, other load-balanced transports 6, unbalanced iSCSI 8, other unbalanced 10. The reply
// holds the big-endian channel in bytes 0-3 and the LBA in bytes 4-7; a negative read result
// returns false with both outputs untouched.
bool st_socket::get_free_lba(unsigned* lba, unsigned* grantedChannel, unsigned, scsi_transport_type transport,
                             bool load_balance)
{
    const bool iscsi = transport == SCSI_TRANSPORT_ISCSI;
    const unsigned request = load_balance ? (iscsi ? 4 : 6) : (iscsi ? 8 : 10);
    try {
        if (st_disk_read(request, general_buffer, kBlock) < 0)
            return false;
    } catch (KwException& e) {
        debug->logMessage("st_socket::get_free_lba", 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Disk[%s] Failed to get Free LBA with UXScsi error [%s]", state.load(),
                          (long long)sequence_number, disk->dev_path.c_str(), e.formatError().c_str());
        throw;
    }
    *grantedChannel = get_be32(general_buffer);
    *lba = get_be32(general_buffer + 4);
    // An LBA of zero means no grant, though grantedChannel has already been overwritten by then.
    return *lba != 0;
}

// Records the grant in members and through write_to_file, counts it on the disk, maps the socket
// under disk and LBA, builds a read cache for the LBA, and only then sends the host name.
// ST_CHANNEL_INIT is set once that returns without throwing; the result is add_sock_to_map's, so
// the bit can be set while false is returned.
bool st_socket::initialize_channel(st_disk_t* grantedDisk, unsigned lba, unsigned grantedChannel, std::string& host,
                                   unsigned service)
{
    const char* fn = "st_socket::initialize_channel";
    const unsigned long long job = (unsigned long long)job_id;
    channel = grantedChannel;
    lba_num = lba;
    select_request.slot = grantedChannel;
    write_to_file(CHANNEL, channel);
    write_to_file(LBA, lba_num);
    write_to_file(DISK, grantedDisk->dev_path);
    service_num = service;
    disk = grantedDisk;
    // Counted before the host name goes out; the handler below takes it back if that throws.
    disk->num_channels++;
    const bool mapped = add_sock_to_map(disk, lba, this);

    // Deleting null does nothing, so a first binding and a rebinding share this path; a previous
    // cache belongs to the old LBA and is dropped.
    delete readcache;
    readcache = new st_diskcache(this, lba, kReadCacheSize);
    char name[32];
    snprintf(name, sizeof name, "Channel%d", (int)channel);
    set_uuid(name);
    readcache->set_uuid(uuid);
    readcache->set_job_id(job_id);
    // A nonzero allocation result goes to abort_with rather than to a thrown exception.
    if (readcache->device_specific_readcache_alloc() != 0)
        abort_with("State[%#x] Socket[%lld] Disk[%s] Channel[%s] Failed to allocate read cache for disk", state.load(),
                   (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str());

    if (ModuleInfo.debug_level > 0)
        debug->logMessage(fn, 0, job,
                          "State[%#x] Socket[%lld] Established Connection to Host [%s] through Channel [%d] LBA "
                          "Number [%#x] Service Number[%d] LUN [%s]",
                          state.load(), (long long)sequence_number, host.c_str(), (int)channel, lba_num, (int)service,
                          disk->dev_path.c_str());
    try {
        export_host_name();
    } catch (KwException&) {
        // Without its name sent the channel is of no use: the socket leaves the map and the
        // disk's count again, so that neither the keep-alive nor a later binding sees it.
        if (mapped)
            del_sock_from_map(disk, lba);
        disk->num_channels--;
        throw;
    }
    // send aborts without this bit, so it is set only after export_host_name has returned.
    state |= ST_CHANNEL_INIT;
    return mapped;
}

// Writes this machine's name, zero-padded to one block, at lba_num + kHostNameOffset. A
// gethostname failure throws, a negative write result returns -1, a write exception is logged and
// rethrown, and 0 means the block was written.
int st_socket::export_host_name()
{
    const char* fn = "st_socket::export_host_name";
    // Every byte after the name's terminator becomes zero instead of whatever the last request
    // left in general_buffer.
    memset(general_buffer, 0, kBlock);
    if (gethostname(general_buffer, kBlock) != 0) {
        debug->logMessage(fn, 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Disk[%s] Channel[%s] Failed to determine hostname", state.load(),
                          (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str());
        throw KwException(fn, module + ": Failed to determine the host name", "st_socket", __LINE__, -1);
    }
    // A name of the whole buffer's length would have no terminator.
    general_buffer[kBlock - 1] = '\0';
    try {
        if (st_disk_write(lba_num + kHostNameOffset, general_buffer, kBlock) < 0)
            return -1;
    } catch (KwException& e) {
        debug->logMessage(fn, 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Disk[%s] Channel[%s] Exporting hostname failed with UXScsi error "
                          "[%s]",
                          state.load(), (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str(),
                          e.formatError().c_str());
        throw;
    }
    return 0;
}

// Writes one block to kReleaseLba with the big-endian LBA in bytes 0-3 and the channel in bytes
// 4-7, the reverse of the grant reply's order: LBA 0x1000 with channel 3 gives 00 00 10 00 00 00
// 00 03. After a module-wide SCSI exception nothing is written and false is returned; otherwise
// any write that does not throw ends in true.
bool st_socket::release_channel()
{
    const char* fn = "st_socket::release_channel";
    const unsigned long long job = (unsigned long long)job_id;
    if (ModuleInfo.scsi_exception_occurrence != 0) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] SCSI exception detected", state.load(),
                          (long long)sequence_number);
        return false;
    }
    memset(general_buffer, 0, kBlock);
    put_be32(general_buffer, lba_num);
    put_be32(general_buffer + 4, channel);
    try {
        st_disk_write(kReleaseLba, general_buffer, kBlock);
    } catch (KwException& e) {
        debug->logMessage(fn, 0, job,
                          "State[%#x] Socket[%lld] Disk[%s] Channel[%s] Release channel failed with UXScsi error [%s]",
                          state.load(), (long long)sequence_number, disk != nullptr ? disk->dev_path.c_str() : "",
                          uuid.c_str(), e.formatError().c_str());
        throw;
    }
    if (ModuleInfo.debug_level > 0)
        debug->logMessage(fn, 0, job,
                          "State[%#x] Socket[%lld] Released Channel [%d] LBA Number [%#x] Service Number[%d] LUN [%s]",
                          state.load(), (long long)sequence_number, (int)channel, lba_num, (int)service_num,
                          disk != nullptr ? disk->dev_path.c_str() : "");
    state &= ~ST_CHANNEL_INIT;
    return true;
}

// A null text goes to abort_with; otherwise its characters are copied into uuid.
void st_socket::set_uuid(const char* text)
{
    if (text == nullptr)
        abort_with("State[%#x] Socket[%lld] Null pointer received for dev_id", state.load(), (long long)sequence_number);
    uuid = text;
}

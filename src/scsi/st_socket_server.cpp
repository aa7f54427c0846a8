// The socket on the storage host: services registered with the socket driver, listening and
// accepting, attaching a socket to a pair of driver queues, clearing, disconnecting and checking
// it; the client's lookup of a service through the data server's table; waiting for data.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/KWPI_Focus.h"
#include "config/KWPI_Runtime.h"
#include "foundation/CTimeStamp.h"
#include "foundation/KwException.h"
#include "scsi/KwScsiException.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_debug.h"
#include "scsi/st_disk.h"
#include "scsi/st_readcache.h"
#include "scsi/st_select.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

namespace {

// kBlock is the size of general_buffer that gets cleared and read. kServiceBlock is the block
// number passed to st_disk_read. kDiskServiceEntry is the byte stride of one entry in that block.
// kReadCacheSize is the size given to each kernel-to-user read cache.
const unsigned kBlock = 512;
const unsigned kServiceBlock = 38;
const unsigned kDiskServiceEntry = 17;
const unsigned kReadCacheSize = 0x20000;
// A queue still holding bytes is asked again every 100 ms, for at most 10 s.
const int kDrainPauseMs = 100;
// The attempt count is checked before each pause. A queue that never empties therefore gets 100
// pauses, and the 101st check gives up.
const int kDrainAttempts = 100;

// True from debug level 3 up, the level at which the detailed messages are logged.
bool detail() { return ModuleInfo.debug_level > 2; }

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Number 0 gives "/dev/sock0", the control node. Service and data nodes use their own numbers, for
// example 20 gives "/dev/sock20".
std::string node_path(int number)
{
    char path[32];
    snprintf(path, sizeof path, "/dev/sock%d", number);
    return path;
}

int open_node(int number) { return UXScsiSeam::current().open(UXScsiSeam::rooted(node_path(number)).c_str(), O_RDWR); }

KwException failure(const char* function, const char* text)
{
    return KwException(function, module + text, "st_socket", __LINE__, -1);
}

// The record's name as a string: at most its 16 bytes, up to the first NUL.
std::string record_name(const char* name, size_t size) { return std::string(name, strnlen(name, size)); }

}  // namespace

// Opens the control node only once and keeps the descriptor. When the open fails, quiet calls
// abort() with no log entry, while the other path reports the node path through abort_with.
void st_socket::open_control_node(bool quiet)
{
    if (control_fd >= 0)
        return;
    control_fd = open_node(0);
    if (control_fd >= 0)
        return;
    if (quiet)
        abort();
    abort_with("State[%#x] Socket[%lld] Unable to open [%s]", state.load(), (long long)sequence_number, node_path(0).c_str());
}

// Makes two mappings of one node. The first is SOCK_QUEUE_SIZE bytes from offset 0, used as the
// queue. The second is one page at SOCK_READCACHE_OFFSET plus one page, used as the queue details.
// detach_side must unmap them with these same sizes.
void st_socket::map_queue(int descriptor, int n, void** queue, void** details)
{
    const UXScsiSeam& seam = UXScsiSeam::current();
    void* mapped = seam.mmap(SOCK_QUEUE_SIZE, PROT_READ | PROT_WRITE, descriptor, 0);
    if (mapped == MAP_FAILED)
        abort_with("State[%#x] Socket[%lld] mmap failed for socket[%d] internal queue error number[%d]", state.load(),
                   (long long)sequence_number, n, errno);
    *queue = mapped;
    mapped = seam.mmap(page_size(), PROT_READ | PROT_WRITE, descriptor,
                       static_cast<off_t>(SOCK_READCACHE_OFFSET + page_size()));
    if (mapped == MAP_FAILED)
        abort_with("State[%#x] Socket[%lld] mmap failed for socket[%d] queue details error number[%d]", state.load(),
                   (long long)sequence_number, n, errno);
    *details = mapped;
}

// Null mappings and negative descriptors are skipped, so this is harmless on a side that was never
// attached. The -1 resets make attach_side see the side as empty.
void st_socket::detach_side(int& descriptor, int& number, void** queue, void** details)
{
    const UXScsiSeam& seam = UXScsiSeam::current();
    if (*queue != nullptr)
        seam.munmap(*queue, SOCK_QUEUE_SIZE);
    if (*details != nullptr)
        seam.munmap(*details, page_size());
    *queue = *details = nullptr;
    if (descriptor >= 0)
        seam.close(descriptor);
    descriptor = -1;
    number = -1;
}

// Allowed only in server mode (mode 2). Attaching the number already held, with a descriptor above
// 0, returns 0 and changes nothing. Otherwise the old node is torn down, "/dev/sock<n>" is opened,
// and the numbers are written to the info files. Numbers below 16 are service nodes: they are
// opened but get no mapping, no read cache and no OPEN flag.
char st_socket::attach_side(unsigned n, bool ktou)
{
    const char* fn = ktou ? "st_socket::set_ktou_sock" : "st_socket::set_utok_sock";
    const int number = static_cast<int>(n);
    if (mode != 2)
        abort_with("State[%#x] Socket[%lld] sock number [%d] is not valid", state.load(), (long long)sequence_number, number);
    int& descriptor = ktou ? ktou_fd : utok_fd;
    int& current = ktou ? ktou_sock : utok_sock;
    void** queue = ktou ? &ktou_queue : &utok_queue;
    void** details = ktou ? &ktou_details : &utok_details;
    if (current == number && descriptor > 0)
        return 0;
    // The node attached before goes with its mappings and, on the receiving side, its read cache,
    // which the new node's replace.
    if (ktou) {
        delete readcache;
        readcache = nullptr;
    }
    detach_side(descriptor, current, queue, details);

    descriptor = open_node(number);
    if (descriptor < 0) {
        descriptor = -1;
        current = -1;
        if (ktou)
            debug->logMessage(fn, 0, (unsigned long long)job_id, "State[%#x] Socket [%lld] Failed to open [%s]", state.load(),
                              (long long)sequence_number, node_path(number).c_str());
        else
            debug->logMessage(fn, 0, (unsigned long long)job_id, "State[%#x] Socket[%lld] Failed to open [%s]", state.load(),
                              (long long)sequence_number, node_path(number).c_str());
        return -1;
    }
    current = number;
    if (ktou) {
        write_to_file(K2USOCK, number);
        // Data nodes come in pairs from 16. For example, number 20 gives channel (20-16)/2 = 2 and
        // lba 2 + 4096 = 4100, and number 17 gives channel 0 and lba 4096.
        channel = static_cast<uint32_t>((number - 16) / 2);
        write_to_file(CHANNEL, static_cast<unsigned int>(channel));
        lba_num = channel + 4096;
        write_to_file(LBA, static_cast<unsigned int>(lba_num));
    } else {
        write_to_file(U2KSOCK, number);
    }
    if (number < 16)
        return 0;

    map_queue(descriptor, number, queue, details);
    if (ktou) {
        // The cache reads through this descriptor and treats the details page mapped just above as
        // its cqueue. It must therefore be created after map_queue.
        st_socketcache* cache = new st_socketcache(n, static_cast<unsigned>(descriptor), kReadCacheSize,
                                                   static_cast<cqueue*>(ktou_details));
        readcache = cache;
        char name[32];
        snprintf(name, sizeof name, "Channel%d", static_cast<int>(channel));
        // The uuid comes from the channel, for example "Channel2". It is copied into the cache
        // together with the job id before the cache allocates its device-specific buffer.
        set_uuid(name);
        cache->set_uuid(uuid);
        cache->set_job_id(job_id);
        cache->device_specific_readcache_alloc();
        state |= ST_KTOU_OPEN;
    } else {
        state |= ST_UTOK_OPEN;
    }
    return 0;
}

char st_socket::set_ktou_sock(unsigned n) { return attach_side(n, true); }

char st_socket::set_utok_sock(unsigned n) { return attach_side(n, false); }

// Services 0 to 15 attach the kernel-to-user side to the service node itself. attach_side returns
// before mapping such nodes, and ST_LISTENING is set only if the open succeeded.
char st_socket::listen(unsigned service)
{
    if (mode != 2 || service >= 16)
        abort_with("State[%#x] Socket[%lld] service number [%d] is not a valid service number", state.load(),
                   (long long)sequence_number, static_cast<int>(service));
    const char result = set_ktou_sock(service);
    if (result == 0)
        state |= ST_LISTENING;
    return result;
}

// Requires a listening socket. The ioctl is issued on the listening service node and writes into a
// three-word reply. Its size, 12 bytes, travels in words[2], and only reply[0], the number of the
// waiting socket, is used. number stays untouched if the ioctl throws.
char st_socket::accept(int& number)
{
    const char* fn = "st_socket::accept";
    if (mode != 2 || (state & ST_LISTENING) == 0) {
        debug->logMessage(fn, 0, (unsigned long long)job_id, "State[%#x] Socket[%lld] is not a valid service number",
                          state.load(), (long long)sequence_number);
        throw failure(fn, ": Invalid Service Number ");
    }
    int listening = -1;
    int descriptor = -1;
    get_ktou_sock(listening, descriptor);
    uint32_t reply[3] = {0, 0, 0};
    sock_waiting_request request = {};
    request.socket = static_cast<uint32_t>(listening);
    request.words[0] = 2;
    request.words[1] = 0;
    request.words[2] = sizeof reply;
    request.words[3] = 1;
    request.reply = reinterpret_cast<uintptr_t>(reply);
    if (UXScsiSeam::current().ioctl(descriptor, SOCKET_IOC_GET_WAITING_SOCK, &request) < 0) {
        debug->logMessage(fn, 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] ioctl to get waiting sock failed for service [%d]", state.load(),
                          (long long)sequence_number, listening);
        throw failure(fn, ": ioctl to get waiting sock failed ");
    }
    number = static_cast<int>(reply[0]);
    return 0;
}

// Throws outside server mode and aborts when the side has no node number. The descriptor is copied
// as it stands, without being checked.
char st_socket::side_sock(int& number, int& descriptor, bool ktou)
{
    const char* fn = ktou ? "st_socket::get_ktou_sock" : "st_socket::get_utok_sock";
    if (mode != 2) {
        debug->logMessage(fn, 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Socket has to be initialized in server mode", state.load(),
                          (long long)sequence_number);
        throw failure(fn, ": Socket Not Initialized in server mode");
    }
    const int sock = ktou ? ktou_sock : utok_sock;
    if (sock < 0)
        abort_with(ktou ? "State[%#x] Socket[%lld] Invalid kernel-to-user Socket[%d]"
                        : "State[%#x] Socket[%lld] Invalid user-to-kernel Socket[%d]",
                   state.load(), (long long)sequence_number, sock);
    number = sock;
    descriptor = ktou ? ktou_fd : utok_fd;
    return 0;
}

char st_socket::get_ktou_sock(int& number, int& descriptor) { return side_sock(number, descriptor, true); }

char st_socket::get_utok_sock(int& number, int& descriptor) { return side_sock(number, descriptor, false); }

// Both getters report the kernel-to-user side only, so they carry its mode check and abort rules.
int st_socket::get_sock_descriptor()
{
    int number = -1, descriptor = -1;
    get_ktou_sock(number, descriptor);
    return descriptor;
}

int st_socket::get_sock_num()
{
    int number = -1, descriptor = -1;
    get_ktou_sock(number, descriptor);
    return number;
}

// A no-op outside server mode. Each side with a descriptor above 0 is cleared, and the ioctl
// results are ignored. zero is reset between the calls so that the second call also passes 0,
// whatever the first left in it.
char st_socket::sock_clear()
{
    if (mode != 2)
        return 0;
    const UXScsiSeam& seam = UXScsiSeam::current();
    int32_t zero = 0;
    if (ktou_fd > 0)
        (void)seam.ioctl(ktou_fd, SOCKET_IOC_CLEAR, &zero);
    zero = 0;
    if (utok_fd > 0)
        (void)seam.ioctl(utok_fd, SOCKET_IOC_CLEAR, &zero);
    return 0;
}

// Polls the driver until the queue reports no bytes, using only the low 32 bits of the count. A
// failing ioctl aborts, while a queue that stays non-empty is logged and then closed anyway.
// Messages carry the sock_disconnect name, the only caller shown.
void st_socket::drain(int descriptor, int number)
{
    const char* fn = "st_socket::sock_disconnect";
    for (int attempt = 0;; ++attempt) {
        uint64_t area = 0;
        if (UXScsiSeam::current().ioctl(descriptor, SOCKET_IOC_BYTES_WAITING, &area) != 0)
            abort_with("State[%#x] Socket[%lld] Channel[%s] Socket[%d] ioctl to get number of bytes failed", state.load(),
                       (long long)sequence_number, uuid.c_str(), number);
        const uint32_t waiting = static_cast<uint32_t>(area);
        if (waiting == 0)
            return;
        if (attempt == kDrainAttempts) {
            debug->logMessage(fn, 0, (unsigned long long)job_id,
                              "State[%#x] Socket[%lld] Channel[%s] Socket[%d] socket will be closed though it has [%d] "
                              "number of bytes",
                              state.load(), (long long)sequence_number, uuid.c_str(), number, static_cast<int>(waiting));
            return;
        }
        JYSLEEP_InTeRnAl(kDrainPauseMs, __FILE__, __LINE__);
    }
}

// Only data nodes (numbers above 15) are drained; service nodes are closed straight away. Mappings
// and the read cache are not released here. ST_KTOU_OPEN and ST_UTOK_OPEN stay set, so a later
// server-mode is_valid throws until the sides are attached again.
char st_socket::sock_disconnect()
{
    if (mode != 2)
        return 0;
    if (ktou_fd > 0 && ktou_sock > 15)
        drain(ktou_fd, ktou_sock);
    if (utok_fd > 0 && utok_sock > 15)
        drain(utok_fd, utok_sock);
    const UXScsiSeam& seam = UXScsiSeam::current();
    if (ktou_fd > 0)
        seam.close(ktou_fd);
    if (utok_fd > 0)
        seam.close(utok_fd);
    ktou_fd = utok_fd = -1;
    ktou_sock = utok_sock = -1;
    state &= ~ST_CONNECTED;
    return 0;
}

// In client mode the socket is valid only while ST_CONNECTED is set. In server mode, each side
// flagged open must still have a descriptor. Every failure throws rather than returning, so the
// return value is always 0.
int st_socket::is_valid()
{
    const char* fn = "st_socket::is_valid";
    const unsigned long long job = (unsigned long long)job_id;
    if (mode != 2) {
        if (state & ST_CONNECTED)
            return 0;
        throw failure(fn, ":  Socket is not open");
    }
    if ((state & ST_UTOK_OPEN) && utok_fd < 0) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Channel[%s] user-to-kernel socket is not ready", state.load(),
                          (long long)sequence_number, uuid.c_str());
        throw failure(fn, ": user-to-kernel socket is not ready");
    }
    if ((state & ST_KTOU_OPEN) && ktou_fd < 0) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Channel[%s] kernel-to-user socket is not ready", state.load(),
                          (long long)sequence_number, uuid.c_str());
        throw failure(fn, ": kernel-to-user socket is not ready");
    }
    return 0;
}

// In client mode the host name comes from the detected disk, or the method returns -1 without one.
// In server mode only the low byte of the ioctl result decides success, so a result of 0x100
// counts as success. name is changed only on success.
char st_socket::get_peer_hname(std::string& name)
{
    if (mode != 2) {
        if (disk == nullptr)
            return -1;
        name = disk->host_name;
        return 0;
    }
    memset(general_buffer, 0, kBlock);
    const int result = UXScsiSeam::current().ioctl(ktou_fd, SOCKET_IOC_GET_PEER_HNAME, general_buffer);
    const char low = static_cast<char>(result & 0xFF);
    if (low == 0)
        name = record_name(general_buffer, kBlock);
    return low;
}

// Null or empty names abort. The record is zero-filled and the copy is limited to one byte less
// than the name field, so the name always ends in a NUL.
char st_socket::register_service(char slot, const char* name)
{
    if (name == nullptr)
        abort_with("State[%#x] Socket[%lld] srvc_name NULL pointer", state.load(), (long long)sequence_number);
    if (*name == '\0')
        abort_with("State[%#x] Socket[%lld] Zero length service name received", state.load(), (long long)sequence_number);
    open_control_node(true);
    service_record record = {};
    record.number = slot;
    strncpy(record.name, name, sizeof record.name - 1);
    if (UXScsiSeam::current().ioctl(control_fd, SOCKET_IOC_REGISTER_SERVICE, &record) != 0)
        abort_with("State[%#x] Socket[%lld] ioctl to check whether service [%s] is registered failed", state.load(),
                   (long long)sequence_number, name);
    return 0;
}

// The record carries number 0 and is sent to the register ioctl before the remove ioctl. Either
// failure aborts.
char st_socket::unregister_service(const char* name)
{
    if (name == nullptr)
        abort_with("State[%#x] Socket[%lld] srvc_name NULL pointer", state.load(), (long long)sequence_number);
    if (*name == '\0')
        abort_with("State[%#x] Socket[%lld] Zero length service name received", state.load(), (long long)sequence_number);
    open_control_node(true);
    const UXScsiSeam& seam = UXScsiSeam::current();
    service_record record = {};
    strncpy(record.name, name, sizeof record.name - 1);
    if (seam.ioctl(control_fd, SOCKET_IOC_REGISTER_SERVICE, &record) != 0)
        abort_with("State[%#x] Socket[%lld] ioctl to check whether service [%s] is registered failed", state.load(),
                   (long long)sequence_number, name);
    if (seam.ioctl(control_fd, SOCKET_IOC_REMOVE_SERVICE, &record) < 0)
        abort_with("State[%#x] Socket[%lld] ioctl to remove service [%s] failed", state.load(), (long long)sequence_number,
                   name);
    return 0;
}

// A failing ioctl returns its result unchanged and leaves services empty. Entries whose number is
// 0 are empty slots and are skipped.
int st_socket::list_registered_services(std::list<service_request>& services)
{
    services.clear();
    open_control_node(false);
    service_record table[SOCK_SERVICE_TABLE_ENTRIES];
    memset(table, 0, sizeof table);
    const int result = UXScsiSeam::current().ioctl(control_fd, SOCKET_IOC_LIST_SERVICES, table);
    if (result != 0)
        return result;
    for (const service_record& record : table) {
        if (record.number != 0)
            services.push_back(record);
    }
    return 0;
}

// In server mode the driver's table is searched by exact name, up to 16 bytes. An absent name
// returns -2, and an ioctl error is returned unchanged. In client mode the method uses the first
// detected disk, returns a number cached in the runtime registry if there is one, and otherwise
// scans the service block read from that disk. In that path, 0 means not found.
int st_socket::get_service_number(const char* name)
{
    const char* fn = "st_socket::get_service_number";
    const unsigned long long job = (unsigned long long)job_id;
    if (mode == 2) {
        open_control_node(false);
        service_record table[SOCK_SERVICE_TABLE_ENTRIES];
        memset(table, 0, sizeof table);
        const int result = UXScsiSeam::current().ioctl(control_fd, SOCKET_IOC_LIST_SERVICES, table);
        if (result != 0)
            return result;
        for (const service_record& record : table) {
            if (record.number != 0 && record_name(record.name, sizeof record.name) == name)
                return record.number;
        }
        return -2;
    }

    try {
        detect_disks("");
    } catch (KwException& e) {
        // KwScsiException is a KwException: both are logged and passed on as they are.
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] No TRNW_FIO disk exists", state.load(),
                          (long long)sequence_number);
        throw;
    }
    disk = ModuleInfo.disks[0];

    // For example, the name "backup" is cached under "nFCCached_backup".
    const std::string cacheName = std::string("nFCCached_") + name;
    KWPI_Runtime runtime;
    runtime.setFocus(KWPI_Focus::getFocus());
    const unsigned long cached = runtime.getPortNumber(cacheName.c_str());
    if (detail())
        debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] Will Check for Service [%s] in Runtime Registry", state.load(),
                          (long long)sequence_number, cacheName.c_str());
    // A cached value of 0 looks the same as no entry, so it always leads to reading the disk.
    if (cached != 0)
        return static_cast<int>(cached);

    debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Will Check for Service [%s] by contacting Remote Server",
                      state.load(), (long long)sequence_number, name);
    memset(general_buffer, 0, kBlock);
    // A failed read leaves the block zeroed, in which no service is found.
    (void)st_disk_read(kServiceBlock, general_buffer, kBlock);
    int number = 0;
    // Each entry is 17 bytes long: byte 0 holds the service number as a signed byte, and the name
    // starts at byte 4. Entry 2, for example, starts at byte 34. A number of 0 or below, including
    // any byte from 0x80 up, marks an unused entry.
    for (unsigned entry = 0; entry < SOCK_SERVICE_TABLE_ENTRIES; ++entry) {
        const char* record = general_buffer + entry * kDiskServiceEntry;
        const signed char used = static_cast<signed char>(record[0]);
        if (used <= 0)
            continue;
        // strncmp stops at the first NUL, so a name shorter than 16 bytes matches only when the
        // stored name ends at the same point.
        if (strncmp(record + 4, name, 16) == 0) {
            number = used;
            break;
        }
    }
    // Only found numbers are cached. A failure to cache is logged, but the number is still
    // returned.
    if (number > 0 && !runtime.setPortNumber(cacheName.c_str(), number))
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Failed to set FC DataServer Service Number in Port Cache",
                          state.load(), (long long)sequence_number);
    return number;
}

// control_fd must already be open, because it is not opened here. The method maps two pages of the
// control node: a header at SOCK_SERVICE_LIST_OFFSET and a device vector one page later. Both are
// cleared. With 4096-byte pages, capacity becomes 1024, and the vector's address is stored as an
// integer for the driver.
service_list* st_socket::alloc_service_list()
{
    const UXScsiSeam& seam = UXScsiSeam::current();
    const size_t page = page_size();
    void* header = seam.mmap(page, PROT_READ | PROT_WRITE, control_fd, static_cast<off_t>(SOCK_SERVICE_LIST_OFFSET));
    if (header == MAP_FAILED)
        abort_with("State[%#x] Socket[%lld] mmap failed for socket[%d] service list error number[%d]", state.load(),
                   (long long)sequence_number, 0, errno);
    memset(header, 0, page);
    service_list* list = static_cast<service_list*>(header);
    list->capacity = static_cast<uint32_t>(page / 4);
    list->flag = 1;
    void* vector =
        seam.mmap(page, PROT_READ | PROT_WRITE, control_fd, static_cast<off_t>(SOCK_SERVICE_LIST_OFFSET + page));
    if (vector == MAP_FAILED)
        abort_with("State[%#x] Socket[%lld] mmap failed for device vector inside socket[%d] service list error "
                   "number[%d]",
                   state.load(), (long long)sequence_number, 0, errno);
    memset(vector, 0, page);
    list->device_vector = reinterpret_cast<uintptr_t>(vector);
    return list;
}

// The vector is unmapped first because its address is read from the header, which is unmapped
// last. Each unmap releases one page, matching alloc_service_list.
void st_socket::release_service_list(service_list* list)
{
    if (list == nullptr)
        return;
    const UXScsiSeam& seam = UXScsiSeam::current();
    if (list->device_vector != 0)
        seam.munmap(reinterpret_cast<void*>(list->device_vector), page_size());
    seam.munmap(list, page_size());
}

// The list must come from alloc_service_list, whose mapped vector the driver fills. A null list,
// client mode or a failing ioctl all abort.
char st_socket::get_list_with_data(service_list* list)
{
    if (list == nullptr)
        abort_with("State[%#x] Socket[%lld] Received service_list NULL pointer", state.load(), (long long)sequence_number);
    if (mode != 2)
        abort_with("State[%#x] Socket[%lld] get_list_with_data can be invoked only in server mode", state.load(),
                   (long long)sequence_number);
    open_control_node(false);
    if (UXScsiSeam::current().ioctl(control_fd, SOCKET_IOC_GET_LIST_WITH_DATA, list) < 0)
        abort_with("State[%#x] Socket[%lld] Service[%d]: Get list of sockets with data failed", state.load(),
                   (long long)sequence_number, static_cast<int>(list->service));
    return 0;
}

// Both monitoring calls send the pair {service, socket} on the control node and abort on failure
// or outside server mode.
char st_socket::start_monitoring_sock(int service, int socket)
{
    if (mode != 2)
        abort_with("State[%#x] Socket[%lld] start_monitoring_sock can be invoked only in server mode", state.load(),
                   (long long)sequence_number);
    open_control_node(false);
    sock_monitor_request request = {service, socket};
    if (UXScsiSeam::current().ioctl(control_fd, SOCKET_IOC_START_MONITORING, &request) < 0)
        abort_with("State[%#x] Socket[%lld] Service[%d]: start monitoring failed for [%d]", state.load(),
                   (long long)sequence_number, service, socket);
    return 0;
}

char st_socket::stop_monitoring_sock(int service, int socket)
{
    if (mode != 2)
        abort_with("State[%#x] Socket[%lld] stop_monitoring_sock can be invoked only in server mode", state.load(),
                   (long long)sequence_number);
    open_control_node(false);
    sock_monitor_request request = {service, socket};
    if (UXScsiSeam::current().ioctl(control_fd, SOCKET_IOC_STOP_MONITORING, &request) < 0)
        abort_with("State[%#x] Socket[%lld] Service[%d]: stop monitoring failed for [%d]", state.load(),
                   (long long)sequence_number, service, socket);
    return 0;
}

// The job id is also written to the info directory, if one exists, and passed to the read cache so
// that its log entries carry the same id.
void st_socket::set_job_id(long long id)
{
    job_id = id;
    write_to_file(JOBID, static_cast<unsigned long long>(id));
    if (readcache != nullptr)
        readcache->set_job_id(id);
}

// The timeout argument is ignored. Bytes already in the read cache return 0 at once, without
// refreshing the waiting count. Otherwise the count comes from check_data_exists in mode 1, or
// from the driver's 32-bit byte count, and is stored in the cache. The method returns -4 when
// nothing is waiting.
char st_socket::check_data_waiting(struct timeval*)
{
    const char* fn = "st_socket::check_data_waiting";
    unsigned cached = 0;
    if (readcache != nullptr)
        readcache->get_num_bytes_readcache(&cached);
    if (cached != 0)
        return 0;
    unsigned long count = 0;
    if (mode == 1) {
        check_data_exists(&count);
    } else {
        uint64_t area = 0;
        const int result = UXScsiSeam::current().ioctl(ktou_fd, SOCKET_IOC_BYTES_WAITING, &area);
        if (result != 0) {
            debug->logMessage(fn, 0, (unsigned long long)job_id,
                              "State[%#x] Socket[%lld] Channel[%s] ioctl No[%#lx] to socket No[%d] failed with ret[%d]",
                              state.load(), (long long)sequence_number, uuid.c_str(), SOCKET_IOC_BYTES_WAITING, ktou_sock,
                              result);
            throw failure(fn, ": Ioctl to check waiting data failed ");
        }
        count = static_cast<uint32_t>(area);
    }
    if (readcache != nullptr)
        readcache->set_waiting_bytes(count);
    return count != 0 ? 0 : -4;
}

// Reports only the count that check_data_waiting last stored in the read cache; it gives 0 when
// there is no cache. The driver is not queried here.
char st_socket::get_num_bytes_waiting(unsigned long* count)
{
    *count = 0;
    if (readcache != nullptr)
        readcache->get_waiting_bytes(count);
    if (detail())
        debug->logMessage("st_socket::get_num_bytes_waiting", 3, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Num of bytes waiting [%lu]", state.load(), (long long)sequence_number,
                          *count);
    return 0;
}

// sanity_checks runs first, and a disk without a select mask throws. The request records the
// expected byte count and the current message_sequence before waiting. timedOut and available are
// filled by wait_for_data.
char st_socket::select(unsigned int expected, int timeout, unsigned long* available, bool& timedOut)
{
    const char* fn = "st_socket::select";
    sanity_checks(fn);
    if (disk->select_mask == nullptr) {
        debug->logMessage(fn, 0, (unsigned long long)job_id, "State[%#x] Socket[%lld] Disk[%s] has no select mask",
                          state.load(), (long long)sequence_number, disk->dev_path.c_str());
        throw failure(fn, ":  SCSI exception encountered. I/O cannot be performed");
    }
    select_request.expected_bytes = expected;
    select_request.expected_sequence = message_sequence;
    if (detail())
        debug->logMessage(fn, 3, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] wait_for_data will invoked with a timeout of [%u] seconds", state.load(),
                          (long long)sequence_number, static_cast<unsigned>(timeout));
    return disk->select_mask->wait_for_data(&select_request, timeout, available, timedOut);
}

/*
 * Builds, tears down and drives the block I/O of st_socket. Both constructors share init, which
 * resets every field, allocates the 512-byte general buffer, takes a sequence number and makes the
 * information directory. The client constructor then builds the WRITE(10) and READ(10) command
 * blocks, while the server constructor loads the driver and opens its data nodes and control node
 * 0. The destructor undoes this by mode: mode 1 returns a pending send buffer, waits for commands,
 * drops its map entry and releases the channel; mode 2 detaches both driver sides and closes the
 * control node. st_disk_write and st_disk_read both run through disk_io.
 */
#include "scsi/st_socket.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/KwFileLock.h"
#include "foundation/CTimeStamp.h"
#include "foundation/KwException.h"
#include "scsi/KwScsiException.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_debug.h"
#include "scsi/st_disk.h"
#include "scsi/st_readcache.h"
#include "scsi/zelk_module_info.h"

// Shared by all sockets; init takes the next value for each new socket.
KwAtomicU64_t st_socket::sequence_number_generator(1);
// Counts live sockets; the destructor keeps the value from before its decrement to tell whether it
// was the last one.
KwAtomicU64_t st_socket::num_active_sockets(0);
iscsi_tgt_mgr st_socket::tgt_mgr;

// For example, version 2 gives 0xBB and version 3 gives 0x00; the result goes into byte 6 of both
// command blocks.
unsigned char data_server_version_to_cdb_reserve_field(unsigned version)
{
    if (version == 1)
        return 0xAA;
    if (version == 2)
        return 0xBB;
    return 0x00;
}

namespace {

// The KwException error number that disk_io treats as a temporary shortage and retries instead of
// failing.
const int kOutOfMemory = 33;
// With the 100 ms sleep between tries, this comes to about ten seconds before disk_io gives up.
const int kMaxAttempts = 100;
// Block size: transfer lengths are divided by it, and the general buffer holds exactly one block.
const unsigned kBlock = 512;

// The " K2U Sock[%u] U2K Sock[%u] " text of the server constructor's failure lines.
std::string sock_pair_text(int ktou, int utok)
{
    char text[80];
    // The numbers are cast to unsigned, so a side of -1 prints as 4294967295.
    snprintf(text, sizeof text, " K2U Sock[%u] U2K Sock[%u] ", (unsigned)ktou, (unsigned)utok);
    return text;
}

}  // namespace

// The text is cut at 1024 bytes and logged under the job id before abort(), so this never returns.
void st_socket::abort_with(const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    st_debug::Instance()->logMessage("st_socket", 0, (unsigned long long)job_id, "%s", text);
    abort();
}

int st_socket::init(unsigned version)
{
    data_server_version = version;
    state = 0;
    debug = st_debug::Instance();
    refresh_debug_level(debug);
    job_id = 0;
    sequence_number = 0;
    if (ModuleInfo.debug_level > 2)
        debug->logMessage("st_socket::init", 0, 0ULL, "State[%#x] SAN Data Server Initializing a new Socket", state.load());

    private_send_buffer = nullptr;
    // The nothrow form turns a failed allocation into a logged abort; the constructors' bad_alloc
    // handlers cover the other allocations, such as the strings.
    general_buffer = new (std::nothrow) char[kBlock];
    if (general_buffer == nullptr)
        abort_with("State[%#x] Failed to allocate general purpose cache", state.load());
    state |= ST_GENERAL_BUFFER;

    send_buffer = nullptr;
    send_offset = 0;
    channel = 0;
    service_num = 0;
    lba_num = 0;
    readcache = nullptr;
    total_bytes = 0;
    utok_queue = utok_details = ktou_queue = ktou_details = nullptr;
    disk = nullptr;
    message_sequence = 0;
    total_writes = 0;
    send_mode = 0;
    receive_mode = 0;
    uuid = "";

    // The sequence number names the information directory, so it must be set before
    // create_directory below.
    sequence_number = sequence_number_generator++;
    num_active_sockets++;

    info_dir = "";
    create_directory();

    if (ModuleInfo.debug_level > 0)
        debug->logMessage("st_socket::init", 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] SAN Data Server Creating a socket", state.load(),
                          (long long)sequence_number);
    return 0;
}

st_socket::st_socket(unsigned version)
    : control_fd(-1), ktou_fd(-1), utok_fd(-1), ktou_sock(-1), utok_sock(-1)
{
    try {
        init(version);
    } catch (std::bad_alloc&) {
        abort_with("State[%#x] Socket[%lld] Initialization failed", state.load(), (long long)sequence_number);
    }
    // ST_CLIENT and mode 1 select the client branch of the destructor.
    state |= ST_CLIENT;
    for (int i = 0; i < 10; ++i)
        write_cdb[i] = read_cdb[i] = 0;
    // The SCSI opcodes WRITE(10) and READ(10); disk_io fills in the LBA and the block count on
    // each call.
    write_cdb[0] = 0x2A;
    read_cdb[0] = 0x28;
    write_cdb[6] = read_cdb[6] = data_server_version_to_cdb_reserve_field(version);
    mode = 1;
}

st_socket::st_socket(int ktouSock, int utokSock, unsigned version)
    : control_fd(-1), ktou_fd(-1), utok_fd(-1), ktou_sock(-1), utok_sock(-1)
{
    // The command blocks are zeroed even though a server socket never sends them.
    for (int i = 0; i < 10; ++i)
        write_cdb[i] = read_cdb[i] = 0;
    try {
        init(version);
        // The numbers are stored only once init has succeeded; a negative one means that side is
        // not attached and is set to -1 below.
        ktou_sock = ktouSock;
        utok_sock = utokSock;
    } catch (std::bad_alloc&) {
        abort_with("State[%#x] Socket[%lld] Socket Initialization failed [%s]", state.load(), (long long)sequence_number,
                   sock_pair_text(ktouSock, utokSock).c_str());
    }
    // A non-zero result means the driver could not be loaded.
    if (check_and_load_drivers())
        abort_with("Failed to load drivers");

    const UXScsiSeam& seam = UXScsiSeam::current();
    // A node that fails to open ends the process, and the log line names the path and the socket
    // pair.
    auto openNode = [&](int number) {
        char path[64];
        snprintf(path, sizeof path, "/dev/sock%d", number);
        const int fd = seam.open(UXScsiSeam::rooted(path).c_str(), O_RDWR);
        if (fd < 0)
            abort_with("State[%#x] Socket[%lld] Failed to open [%s] [%s]", state.load(), (long long)sequence_number, path,
                       sock_pair_text(ktouSock, utokSock).c_str());
        return fd;
    };
    if (ktou_sock < 0) {
        ktou_sock = -1;
    } else {
        ktou_fd = openNode(ktou_sock);
        state |= ST_KTOU_OPEN;
    }
    if (utok_sock < 0) {
        utok_sock = -1;
    } else {
        utok_fd = openNode(utok_sock);
        state |= ST_UTOK_OPEN;
    }
    // The control node is always opened, after both data nodes.
    control_fd = openNode(0);
    mode = 2;
}

st_socket::~st_socket()
{
    // Guarded so that a socket that never wrote logs an average of 0 instead of dividing by zero.
    const uint64_t average = total_writes != 0 ? total_bytes / total_writes : 0;
    if (ModuleInfo.debug_level > 0)
        debug->logMessage("st_socket::~st_socket", 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] cleaning up socket total bytes [%llu] total writes [%llu] "
                          "average bytes per write [%llu]",
                          state.load(), (long long)sequence_number, (unsigned long long)total_bytes,
                          (unsigned long long)total_writes, (unsigned long long)average);
    // A value of 1 here means this was the last live socket, which decides below whether the disk
    // list is dropped.
    const uint64_t activeBefore = num_active_sockets--;

    if (mode == 1) {
        if (disk != nullptr) {
            // A message begun and never handed over gives its buffer back to the queue's pool.
            if (send_buffer != nullptr) {
                // The queue index is the low three bits of the LBA number; for example, LBA 4101
                // uses queue 5.
                add_buffer_to_free_list(disk, &disk->queues[lba_num & 7], send_buffer);
                send_buffer = nullptr;
            }
            // Lets the commands already queued for this LBA finish before its map entry is
            // removed.
            if (state & ST_CONNECTED)
                wait_until_cmds_transmitted(disk, lba_num);
            if (state & ST_CHANNEL_INIT) {
                // Only this socket's own entry goes: a binding that found its LBA taken left
                // the other owner's entry in place.
                disk->map_lock.rdlock();
                // The read lock covers only the lookup; the deletion itself is done by
                // del_sock_from_map after the unlock.
                auto entry = disk->socket_map.find(lba_num);
                const bool owned = entry != disk->socket_map.end() && entry->second->socket == this;
                disk->map_lock.unlock();
                if (owned)
                    del_sock_from_map(disk, lba_num);
                // The disk's channel count drops whether or not the entry was this socket's own.
                disk->num_channels--;
            }
            if (ModuleInfo.debug_level > 0)
                debug->logMessage("st_socket::~st_socket", 0, (unsigned long long)job_id,
                                  "State[%#x] Socket[%lld] Service Num=[%d] Channel Num=[%#x] LBA Num=[%#x]", state.load(),
                                  (long long)sequence_number, (int)service_num, channel, lba_num);
            // A failed release is only logged, so the destructor never throws.
            if (state & ST_CHANNEL_HELD) {
                try {
                    release_channel();
                } catch (KwException& e) {
                    debug->logMessage("st_socket::~st_socket", 0, (unsigned long long)job_id,
                                      "State[%#x] Socket[%lld] Disk[%s] [%s] Disconnect failed with UXScsi error [%s]",
                                      state.load(), (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str(),
                                      e.formatError().c_str());
                }
                state &= ~ST_CHANNEL_HELD;
            }
        }
        // After a SCSI failure, the last socket drops the disk list and resets both module flags
        // under the machine-wide detection lock.
        try {
            KwFileLock lock(false);
            lock.lock(disk_detection_lock_path(), KwFileLock::EXCLUSIVE, -1);
            if (ModuleInfo.scsi_exception_occurrence != 0 && activeBefore == 1) {
                delete_disk_list();
                ModuleInfo.scsi_exception_occurrence = 0;
                ModuleInfo.all_threads_stopped = 0;
            }
            lock.unlock();
        } catch (KwException& e) {
            debug->logMessage("st_socket::~st_socket", 0, (unsigned long long)job_id, "State[%#x] Socket[%lld] [%s]",
                              state.load(), (long long)sequence_number, e.formatError().c_str());
        }
    } else {
        // Server mode unmaps and closes each side, leaving its number and descriptor at -1.
        detach_side(ktou_fd, ktou_sock, &ktou_queue, &ktou_details);
        state &= ~ST_KTOU_OPEN;
        detach_side(utok_fd, utok_sock, &utok_queue, &utok_details);
        state &= ~ST_UTOK_OPEN;
        const UXScsiSeam& seam = UXScsiSeam::current();
        if (control_fd > 0)
            seam.close(control_fd);
    }

    // Both buffers and the read cache are freed in either mode.
    delete[] private_send_buffer;
    delete[] general_buffer;
    state &= ~ST_GENERAL_BUFFER;
    delete readcache;
    // Each field file is removed first, then the directory that held them.
    for (const std::string* name : {&SOCKDIR, &CHANNEL, &LBA, &JOBID, &K2USOCK, &U2KSOCK, &SCSTEXCEPTION,
                                     &REMOTENDBROKEN, &STACKTRACE})
        unlink_file(*name);
    unlink_directory();
}

int st_socket::disk_io(unsigned char* cdb, unsigned lba, void* data, unsigned length, bool toDevice)
{
    const bool write = toDevice;
    // The direction picks the bit that, once set, refuses every later call in that direction.
    const uint32_t disabledBit = write ? ST_WRITES_DISABLED : ST_READS_DISABLED;
    const char* function = write ? "st_socket::st_disk_write" : "st_socket::st_disk_read";
    if (state & disabledBit) {
        debug->logMessage(function, 0, (unsigned long long)job_id, "State[%#x] Socket[%lld] %s cannot be performed.",
                          state.load(), (long long)sequence_number, write ? "writes" : "reads");
        return -1;
    }
    // A socket without a channel's disk has nowhere to send to: a caller's mistake, which must not
    // stop the transport for every other socket.
    if (disk == nullptr || disk->io_target == nullptr) {
        debug->logMessage(function, 0, (unsigned long long)job_id, "State[%#x] Socket[%lld] %s has no disk", state.load(),
                          (long long)sequence_number, module.c_str());
        return -1;
    }
    // Any remainder below a whole block is dropped; for example, a length of 1536 gives 3 blocks,
    // and 1600 also gives 3.
    const unsigned blocks = length / kBlock;
    for (int attempt = 0;;) {
        // The LBA is written big-endian into bytes 2 to 5 and the count into bytes 7 and 8; for
        // example, LBA 0x00011004 gives 00 01 10 04. Both are rewritten on every attempt.
        cdb[2] = (unsigned char)(lba >> 24);
        cdb[3] = (unsigned char)(lba >> 16);
        cdb[4] = (unsigned char)(lba >> 8);
        cdb[5] = (unsigned char)lba;
        cdb[7] = (unsigned char)(blocks >> 8);
        cdb[8] = (unsigned char)blocks;
        try {
            UXScsi::send(*disk->io_target, cdb, 10, data, (int)length, toDevice, true, nullptr, 0, 0);
            return (int)length;
        } catch (KwScsiException& e) {
            // A SCSI exception is handed to the disk-level handler and ends the call at once, with
            // no retry.
            handle_kwscsiexception(disk, lba, blocks, cdb[0], e, function);
            return -1;
        } catch (KwException& e) {
            if (e.getErrno() != kOutOfMemory) {
                handle_kwexception(disk, lba, blocks, cdb[0], e, function);
                return -1;
            }
            if (ModuleInfo.debug_level > 2) {
                if (write)
                    debug->logMessage(function, 0, (unsigned long long)job_id,
                                      "State[%#x] Socket[%lld] Out of memory. Will reattempt retry_count [%d]", state.load(),
                                      (long long)sequence_number, attempt);
                else
                    debug->logMessage(function, 0, (unsigned long long)job_id,
                                      "Out of memory. Will reattempt retry_count [%d].", attempt);
            }
            JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
            // After the 100th shortage, the direction is disabled and ST_CHANNEL_HELD is cleared,
            // so the destructor will not try to release the channel.
            if (++attempt == kMaxAttempts) {
                state |= disabledBit;
                state &= ~ST_CHANNEL_HELD;
                return -1;
            }
        }
    }
}

int st_socket::st_disk_write(unsigned lba, void* data, unsigned length)
{
    // The length is returned on success and -1 on failure, as disk_io gives it.
    return disk_io(write_cdb, lba, data, length, true);
}

int st_socket::st_disk_read(unsigned lba, void* data, unsigned length)
{
    return disk_io(read_cdb, lba, data, length, false);
}

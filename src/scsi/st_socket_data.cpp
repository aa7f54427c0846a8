// The data path of the socket: connecting a client, building and handing over messages, reading
// them back, and the checks in front of all of it.
#include <cstring>
#include <new>

#include "foundation/CTimeStamp.h"
#include "foundation/KwException.h"
#include "scsi/KwScsiException.h"
#include "scsi/UXScsi.h"
#include "scsi/st_debug.h"
#include "scsi/st_disk.h"
#include "scsi/st_readcache.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

namespace {

// Every device transfer and every message header is one 512-byte block.
const unsigned kBlock = 512;
// Capacity of one send buffer: send aborts when send_offset plus length would pass it.
const unsigned kMessageMax = 0x10000;
// Body room is the message capacity minus the header block: 0x10000 - 0x200 = 0xFE00 bytes.
const unsigned kBodyRoom = 0xFE00;
// The one KwException errno treated as passing: reads failing with it sleep and retry instead of
// going to the handlers.
const int kOutOfMemory = 33;
// Put in check_data_exists' count whenever no valid answer was read; the device can also return it
// itself, which is logged as a missing session.
const uint32_t kSessionMissing = 0xDEADBEEF;
// The waiting-byte count of channel n sits in block n + 0x5000, so channel 3 reads block 0x5003.
const unsigned kWaitingBytesBase = 0x5000;

// Rounds up to whole blocks: 0 gives 0, 1 and 512 give 512, 513 gives 1024. The cast keeps only
// the low 32 bits of very large results.
unsigned round_to_blocks(uint64_t bytes) { return static_cast<unsigned>((bytes + kBlock - 1) / kBlock * kBlock); }

// Fills the big-endian LBA (bytes 2-5) and transfer length (bytes 7-8) of a 10-byte SCSI CDB; the
// other bytes, the opcode among them, stay as read_cdb already holds them, and counts above 65535
// keep only their low 16 bits.
void set_cdb_lba(unsigned char* cdb, uint32_t lba, unsigned blocks)
{
    cdb[2] = static_cast<unsigned char>(lba >> 24);
    cdb[3] = static_cast<unsigned char>(lba >> 16);
    cdb[4] = static_cast<unsigned char>(lba >> 8);
    cdb[5] = static_cast<unsigned char>(lba);
    cdb[7] = static_cast<unsigned char>(blocks >> 8);
    cdb[8] = static_cast<unsigned char>(blocks);
}

bool detail() { return ModuleInfo.debug_level > 2; }

}  // namespace

// Client-only: refuses unless mode is 1 and no module-wide SCSI exception is recorded, then binds
// a channel through create_channel. Success sets ST_CONNECTED and ST_CHANNEL_HELD, stores the
// caller's backtrace and returns false; every failure leaves by an exception, each caught kind
// logged and rethrown.
bool st_socket::connect(std::string& host, unsigned service, scsi_transport_type transport)
{
    const char* fn = "st_socket::connect";
    const unsigned long long job = (unsigned long long)job_id;
    if (mode != 1)
        abort_with("State[%#x] Socket[%lld] Connect can be issued only in client mode", state.load(),
                   (long long)sequence_number);
    if (ModuleInfo.scsi_exception_occurrence != 0) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] SCSI exception detected", state.load(),
                          (long long)sequence_number);
        throw KwException(fn, module + ": SCSI exception detected", "st_socket", __LINE__, -1);
    }
    try {
        if (create_channel(host, service, transport)) {
            // ST_CHANNEL_HELD is the bit sanity_checks requires before any client I/O.
            state |= ST_CONNECTED | ST_CHANNEL_HELD;
            std::string trace;
            st_get_backtrace(trace);
            write_to_file(STACKTRACE, trace);
            return false;
        }
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Connection to [%s:%d] failed", state.load(),
                          (long long)sequence_number, host.c_str(), (int)service);
        throw KwException(fn, module + ": Connection to remote host failed", "st_socket", __LINE__, -1);
    } catch (std::bad_alloc&) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Failed to create channel for Host[%s] Service Number[%u]",
                          state.load(), (long long)sequence_number, host.c_str(), service);
        throw;
    } catch (KwScsiException& e) {
        debug->logMessage(fn, 0, job,
                          "State[%#x] Socket[%lld] Failed to create channel for Host[%s] Service Number[%u] with "
                          "UXScsi error[%s]",
                          state.load(), (long long)sequence_number, host.c_str(), service, e.formatError().c_str());
        throw;
    } catch (KwException& e) {
        debug->logMessage(fn, 0, job,
                          "State[%#x] Socket[%lld] Failed to create channel for Host[%s] Service Number[%u] with "
                          "UXScsi Error[%s]",
                          state.load(), (long long)sequence_number, host.c_str(), service, e.formatError().c_str());
        throw;
    }
}

// Throws when the channel is not held, when the remote end disconnected, or when a module-wide
// SCSI exception is recorded, tested in that order so only the first failing test is logged; 0
// means all passed.
int st_socket::sanity_checks(const char* function)
{
    const unsigned long long job = (unsigned long long)job_id;
    const char* path = disk != nullptr ? disk->dev_path.c_str() : "";
    // State is loaded once so both bit tests and their log lines see the same snapshot.
    const uint32_t now = state.load();
    if ((now & ST_CHANNEL_HELD) == 0) {
        debug->logMessage(function, 0, job,
                          "State[%#x] Socket[%lld] Disk[%s] Channel[%s] Socket is not connected. I/O cannot be performed",
                          now, (long long)sequence_number, path, uuid.c_str());
        throw KwException(function, module + ":  Socket is not connected. I/O cannot be performed", "st_socket",
                          __LINE__, -1);
    }
    if (now & ST_REMOTE_DISCONNECTED) {
        debug->logMessage(function, 0, job,
                          "State[%#x] Socket[%lld] Disk[%s] Channel[%s] Socket remote end disconnected. I/O cannot be "
                          "performed",
                          now, (long long)sequence_number, path, uuid.c_str());
        throw KwException(function, module + ":  Socket remote end disconnected. I/O cannot be performed", "st_socket",
                          __LINE__, -1);
    }
    if (ModuleInfo.scsi_exception_occurrence != 0)
        refuse_stopped_transport(function);
    return 0;
}

// Logs and throws; it never returns, so callers need no code after it.
void st_socket::refuse_stopped_transport(const char* function)
{
    debug->logMessage(function, 0, (unsigned long long)job_id,
                      "State[%#x] Socket[%lld] Disk[%s] Channel[%s] SCSI exception encountered. I/O cannot be "
                      "performed",
                      state.load(), (long long)sequence_number,
                      disk != nullptr ? disk->dev_path.c_str() : "", uuid.c_str());
    throw KwException(function, module + ":  SCSI exception encountered. I/O cannot be performed", "st_socket",
                      __LINE__, -1);
}

// For sending, a client takes a buffer from the free list of its disk's queue lba_num & 7: a
// 512-byte header then 0xFE00 body bytes, together filling kMessageMax; a server gets its place
// from server_send_place. For receiving, size 0 asks for the header alone and other sizes are
// rounded to blocks. Any other operation goes to abort_with.
char st_socket::alloc_sock_buffer(st_xdr_msg_buff& buffer, Operation_e operation, unsigned size)
{
    const char* fn = "st_socket::alloc_sock_buffer";
    const unsigned long long job = (unsigned long long)job_id;
    if (detail())
        debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] Request for [%lu] bytes from socket buffer", state.load(),
                          (long long)sequence_number, (unsigned long)size);
    if (operation == OPERATION_SEND) {
        if (mode == 1) {
            // Eight queues per disk, chosen by the LBA's low three bits: LBA 0x1005 uses queue 5.
            st_disk_queue* queue = disk != nullptr ? &disk->queues[lba_num & 7] : nullptr;
            // A message begun and never handed over gives its buffer back rather than lose it.
            if (send_buffer != nullptr && disk != nullptr) {
                add_buffer_to_free_list(disk, queue, send_buffer);
                send_buffer = nullptr;
            }
            int taken = 0;
            try {
                // An exception here ends in abort_with; a stopped queue is reported through the
                // return value instead and handled just below.
                taken = remove_buffer_from_free_list(disk, queue, &send_buffer);
            } catch (KwException& e) {
                abort_with("State[%#x] Socket[%lld] Disk[%s] Channel[%s] Buffer Not Available Error[%s]", state.load(),
                           (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str(), e.formatError().c_str());
            }
            // The transport stopped (before or while this sender waited): its queue's writer gives
            // no buffer back any more, and the message cannot go out.
            if (taken == ST_QUEUE_STOPPED)
                refuse_stopped_transport(fn);
            // user_word1 tells the writer which channel LBA the message is for; user_word2 holds
            // the full capacity until send replaces it with the rounded size.
            send_buffer->user_word1 = lba_num;
            send_buffer->user_word2 = kMessageMax;
            // Each new message starts writing at the header, offset 0.
            send_offset = 0;
            buffer.header = send_buffer->data;
        } else {
            buffer.header = server_send_place();
        }
        buffer.header_len = kBlock;
        buffer.data = buffer.header + kBlock;
        buffer.data_len = kBodyRoom;
        return 0;
    }
    if (operation == OPERATION_RECEIVE) {
        const bool headerOnly = size == 0;
        // A size of 700 asks for 1024 bytes; a size of 0 for one header block.
        const unsigned bytes = headerOnly ? kBlock : round_to_blocks(size);
        if (mode == 1)
            readcache->get_buff(buffer, bytes, headerOnly);
        else
            server_receive_place(buffer, bytes, headerOnly);
        return 0;
    }
    abort_with("State[%#x] Socket[%lld] Unsupported operation type [%d]", state.load(), (long long)sequence_number,
               (int)operation);
}

// Builds a client message in send_buffer over several calls. ST_SEND_HEADER only advances past the
// header block, ST_SEND_COPY copies bytes in at send_offset (without it the caller wrote in
// place), and ST_SEND_LAST rounds the size, queues a pending command and moves the buffer to the
// active list. Server sockets with their user-to-kernel side open go straight to server_send,
// skipping every check below.
int st_socket::send(char* bytes, unsigned length, unsigned flags)
{
    const char* fn = "st_socket::send";
    const unsigned long long job = (unsigned long long)job_id;
    // Summed in 64 bits so it cannot wrap: offset 0xFE00 plus length 0x300 gives 0x10100 and
    // aborts.
    if ((uint64_t)send_offset + length > kMessageMax)
        abort_with("State[%#x] Socket[%lld] Channel[%s] Unsupported cache_offset and size values [%d] [%d]", state.load(),
                   (long long)sequence_number, uuid.c_str(), (int)send_offset, (int)length);
    if (detail())
        debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] [%s] Num of Bytes=%d", state.load(), (long long)sequence_number,
                          uuid.c_str(), (int)length);
    if (mode == 2 && (state & ST_UTOK_OPEN))
        return server_send(bytes, length, flags);
    if (mode != 1)
        abort_with("State[%#x] Socket[%lld] Channel[%s] Socket Not Ready", state.load(), (long long)sequence_number,
                   uuid.c_str());

    sanity_checks(fn);
    if ((state & ST_CHANNEL_INIT) == 0)
        abort_with("State[%#x] Socket[%lld] Disk[%s] Channel[%s] no channel currently allocated for the socket", state.load(),
                   (long long)sequence_number, disk != nullptr ? disk->dev_path.c_str() : "", uuid.c_str());
    const int q = static_cast<int>(lba_num & 7);
    st_disk_queue* queue = &disk->queues[q];
    bool waited = false;
    // Waits while the queue's high-water-mark flag is set, polling every 100 milliseconds with an
    // acquire load; sanity_checks runs each round so a disconnect or SCSI exception ends the wait
    // by throwing. Only the first and the clearing rounds are logged.
    while (__atomic_load_n(&queue->status, __ATOMIC_ACQUIRE) & LUN_ASYNC_WRITE_QUEUE_HIGHWATERMARK_HIT) {
        if (!waited)
            debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk[%s] Queue[%d] Channel[%s] High water mark flag set.",
                              state.load(), (long long)sequence_number, disk->dev_path.c_str(), q, uuid.c_str());
        waited = true;
        JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
        sanity_checks(fn);
    }
    if (waited)
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk[%s] Queue[%d] Channel[%s] High water mark flag cleared.",
                          state.load(), (long long)sequence_number, disk->dev_path.c_str(), q, uuid.c_str());

    // The offset moves by a whole block whatever length says: a 40-byte header still leaves
    // send_offset at 512.
    if (flags & ST_SEND_HEADER) {
        send_offset += kBlock;
        return static_cast<int>(length);
    }
    if (send_buffer == nullptr)
        abort_with("State[%#x] Socket[%lld] Disk[%s] Channel[%s] no socket buffer allocated for the message", state.load(),
                   (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str());
    if (flags & ST_SEND_COPY)
        memcpy(send_buffer->data + send_offset, bytes, length);
    send_offset += length;
    if ((flags & ST_SEND_LAST) == 0)
        return static_cast<int>(length);

    // A 512-byte header and 1000 body bytes leave send_offset at 1512, written out as 1536.
    const unsigned size = round_to_blocks(send_offset);
    total_bytes += size;
    total_writes++;
    if (detail())
        debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] [%s] [%s] Number of Bytes[%u] Total Bytes Written[%llu]",
                          state.load(), (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str(), size,
                          (unsigned long long)total_bytes);
    send_buffer->user_word2 = size;
    // On failure the buffer stays in send_buffer, so the next alloc_sock_buffer returns it to the
    // free list instead of losing it.
    if (incr_num_pending_cmds(disk, lba_num) != 0) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk[%s] Channel[%s] LBA [%#x] failed to add command to queue.",
                          state.load(), (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str(), lba_num);
        throw KwException(fn, module + ":  Failed to add command to queue.", "st_socket", __LINE__, -1);
    }
    if (data_server_version == 2)
        message_sequence++;
    try {
        // A failure here prints a backtrace and calls abort(), ending the process.
        add_buffer_to_active_list(disk, queue, send_buffer);
    } catch (KwException&) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk[%s] Channel[%s] Failed to add the buffer to Active list",
                          state.load(), (long long)sequence_number, disk->dev_path.c_str(), uuid.c_str());
        st_print_backtrace();
        abort();
    }
    // The active list holds the buffer now; clearing the pointer keeps alloc_sock_buffer from
    // putting it back on the free list.
    send_buffer = nullptr;
    send_offset = 0;
    return static_cast<int>(length);
}

// Clients pass sanity_checks; servers need the kernel-to-user side open. PEEK and HEADER read one
// block, BODY reads length rounded to blocks, and buffer must hold that rounded size. Clients and
// servers in receive mode 2 copy from the read cache until the size is filled; other servers copy
// nothing and only consume the size unless peeking.
int st_socket::receive(char* buffer, unsigned length, unsigned flags)
{
    const char* fn = "st_socket::receive";
    if (mode == 1) {
        sanity_checks(fn);
    } else if ((state & ST_KTOU_OPEN) == 0) {
        debug->logMessage(fn, 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Disk[%s] Channel[%s] Socket Not Ready For Receiving data", state.load(),
                          (long long)sequence_number, disk != nullptr ? disk->dev_path.c_str() : "", uuid.c_str());
        throw KwException(fn, module + ":  Socket Not Ready for receiving data", "st_socket", __LINE__, -1);
    }
    unsigned size = 0;
    if (flags & (ST_RECV_PEEK | ST_RECV_HEADER))
        size = kBlock;
    else if (flags & ST_RECV_BODY)
        size = round_to_blocks(length);
    else
        abort_with("State[%#x] Socket[%lld] Channel[%s] Unsupported receive flags [%#x]", state.load(),
                   (long long)sequence_number, uuid.c_str(), flags);

    if (mode == 1 || receive_mode == 2) {
        for (unsigned done = 0; done < size;) {
            const int got = readcache->read(buffer + done, size - done, flags & ST_RECV_PEEK);
            if (got < 0)
                abort_with("State[%#x] Socket[%lld] Channel[%s] Read cache failed ret[%d]", state.load(),
                           (long long)sequence_number, uuid.c_str(), got);
            done += static_cast<unsigned>(got);
        }
    } else if ((flags & ST_RECV_PEEK) == 0) {
        server_consume(size);
    }
    // The caller's length comes back, not the rounded size: BODY with length 700 fills 1024 bytes
    // of buffer yet returns 700.
    return static_cast<int>(length);
}

// Reads length bytes straight from the device at the channel's LBA, client sockets only. The read
// retries up to 100 times, 100 milliseconds apart, only while it fails with kOutOfMemory; any
// other error goes to its handler and stops the loop. Returns length on success and -1 otherwise,
// including after 100 out-of-memory failures.
int st_socket::receive(char* buffer, unsigned length)
{
    const char* fn = "st_socket::receive";
    const unsigned long long job = (unsigned long long)job_id;
    if (detail())
        debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] Channel [%s] Buff [%#lx] Size [%u]", state.load(),
                          (long long)sequence_number, uuid.c_str(), (unsigned long)(uintptr_t)buffer, length);
    if (mode != 1)
        abort_with("State[%#x] Socket[%lld] Channel[%s] this is not supported for server sockets.", state.load(),
                   (long long)sequence_number, uuid.c_str());
    sanity_checks(fn);
    // A length of 700 reads 2 blocks, 1024 bytes, into a bounce buffer, and only the first 700
    // reach the caller.
    const unsigned blocks = round_to_blocks(length) / kBlock;
    // The device always sends whole blocks: a length that is not one lands in a buffer of its own,
    // so that the caller's buffer is never written past length.
    char* target = buffer;
    char* bounce = nullptr;
    if (blocks * kBlock != length)
        target = bounce = new char[blocks * kBlock];
    int result = -1;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        set_cdb_lba(read_cdb, lba_num, blocks);
        try {
            UXScsi::send(*disk->io_target, read_cdb, 10, target, static_cast<int>(blocks * kBlock), false, true,
                         nullptr, 0, 0);
            // Level 7 dumps the data word by word; memcpy avoids an unaligned 32-bit load.
            if (ModuleInfo.debug_level >= 7) {
                for (unsigned offset = 0; offset + 4 <= blocks * kBlock; offset += 4) {
                    uint32_t word;
                    memcpy(&word, target + offset, 4);
                    debug->logMessage(fn, 7, job, "State[%#x] Socket[%lld] Offset [%u] Word [%#x]", state.load(),
                                      (long long)sequence_number, offset, word);
                }
            }
            if (bounce != nullptr)
                memcpy(buffer, bounce, length);
            result = static_cast<int>(length);
            break;
        } catch (KwScsiException& e) {
            // If the handler returns, the loop stops and -1 is returned.
            handle_kwscsiexception(disk, lba_num, blocks, 0x28, e, fn);
            break;
        } catch (KwException& e) {
            if (e.getErrno() != kOutOfMemory) {
                handle_kwexception(disk, lba_num, blocks, 0x28, e, fn);
                break;
            }
            if (detail())
                debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] Channel[%s] out of memory. Will reattempt retry_count [%d].",
                                  state.load(), (long long)sequence_number, uuid.c_str(), attempt);
            JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
        }
    }
    delete[] bounce;
    return result;
}

// Reads block channel + kWaitingBytesBase and takes bytes 4-7 big-endian as the bytes waiting:
// channel 3 reads block 0x5003, where 00 00 02 00 means 512 waiting. count becomes kSessionMissing
// after a module SCSI exception, with no disk or io_target, on any failure other than out of
// memory, and after 100 out-of-memory failures. Every path returns 0.
char st_socket::check_data_exists(unsigned long* count)
{
    const char* fn = "st_socket::check_data_exists";
    const unsigned long long job = (unsigned long long)job_id;
    const char* path = disk != nullptr ? disk->dev_path.c_str() : "";
    if (ModuleInfo.scsi_exception_occurrence != 0 || disk == nullptr || disk->io_target == nullptr) {
        debug->logMessage(fn, 0, job,
                          "State[%#x] Socket[%lld] Disk[%s] Channel[%s] SCSI exception encountered. I/O cannot be "
                          "performed",
                          state.load(), (long long)sequence_number, path, uuid.c_str());
        *count = kSessionMissing;
        return 0;
    }
    // Indexed by channel number, unlike receive, which reads at lba_num.
    const uint32_t lba = channel + kWaitingBytesBase;
    unsigned char block[kBlock];
    for (int attempt = 1;; ++attempt) {
        set_cdb_lba(read_cdb, lba, 1);
        try {
            UXScsi::send(*disk->io_target, read_cdb, 10, block, kBlock, false, true, nullptr, 0, 0);
            *count = (uint32_t(block[4]) << 24) | (uint32_t(block[5]) << 16) | (uint32_t(block[6]) << 8) | block[7];
            if (detail())
                debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] Channel[%s] Number of bytes waiting[%#lx]", state.load(),
                                  (long long)sequence_number, uuid.c_str(), *count);
            if (*count == kSessionMissing)
                debug->logMessage(fn, 0, job,
                                  "State[%#x] Socket[%lld] Channel[%s] Number of bytes waiting[%#lx] indicates session "
                                  "missing",
                                  state.load(), (long long)sequence_number, uuid.c_str(), *count);
            return 0;
        } catch (KwScsiException& e) {
            *count = kSessionMissing;
            handle_kwscsiexception(disk, lba, 1, 0x28, e, fn);
            return 0;
        } catch (KwException& e) {
            if (e.getErrno() != kOutOfMemory) {
                *count = kSessionMissing;
                handle_kwexception(disk, lba, 1, 0x28, e, fn);
                return 0;
            }
            // The hundredth failure gives up without sleeping, so at most 99 sleeps of 100
            // milliseconds happen.
            if (attempt == 100) {
                *count = kSessionMissing;
                return 0;
            }
            if (detail())
                debug->logMessage(fn, 3, job, "Out of memory. Will reattempt retry_count [%d].", attempt);
            JYSLEEP_InTeRnAl(100, __FILE__, __LINE__);
        }
    }
}

// Returns 0 whenever mode is not 2. For a server, -25 when either descriptor is negative or either
// queue's state has CQUEUE_BROKEN, else 0; a queue without details counts as state 0 and so never
// as broken.
int st_socket::is_connected()
{
    const char* fn = "st_socket::is_connected";
    const unsigned long long job = (unsigned long long)job_id;
    if (mode != 2)
        return 0;
    if (ktou_fd < 0 || utok_fd < 0) {
        debug->logMessage(fn, 0, job,
                          "State[%#x] Socket[%lld] Channel[%s] K2U Sock FD [%d] K2U Sock Num [%d] U2K Sock FD [%d] U2K "
                          "Sock Num [%d]",
                          state.load(), (long long)sequence_number, uuid.c_str(), ktou_fd, ktou_sock, utok_fd, utok_sock);
        return -25;
    }
    const uint32_t ktouState = ktou_details != nullptr ? static_cast<cqueue*>(ktou_details)->state : 0;
    const uint32_t utokState = utok_details != nullptr ? static_cast<cqueue*>(utok_details)->state : 0;
    if (((ktouState | utokState) & CQUEUE_BROKEN) == 0)
        return 0;
    debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Channel[%s] K2U Socket State[%#x] U2K Socket State[%#x] \n",
                      state.load(), (long long)sequence_number, uuid.c_str(), ktouState, utokState);
    // When both queues are broken, only the kernel-to-user message is logged.
    if (ktouState & CQUEUE_BROKEN)
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Channel[%s] kernel-to-user socket is broken", state.load(),
                          (long long)sequence_number, uuid.c_str());
    else
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Channel[%s] user-to_kernel socket is broken", state.load(),
                          (long long)sequence_number, uuid.c_str());
    return -25;
}

/*
 * Stages device data in a private buffer and keeps the read positions in a separate readcache
 * control block that a subclass installs through set_readcache_buff. In that block, valid_bytes
 * marks how far the buffer is filled and offset how far it has been consumed. read serves requests
 * from the unread span, and only when that span is empty does it ask the subclass how many bytes
 * are waiting and pull them in through device_specific_read; get_buff hands callers a pointer at
 * the current offset. st_diskcache keeps the control block as a member and reads through a
 * socket's disk calls. st_socketcache maps the control block from the socket device, reads through
 * ioctls and checks that the driver's circular-queue front moved as computed; the control block
 * must be installed before any read or buffer call, since both dereference control.
 */
#include "scsi/st_readcache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/CTimeStamp.h"
#include "foundation/KwException.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_debug.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

// Holds -1 until the first constructed cache decides it (0 off, 1 on); later caches only copy the
// decision.
int enable_readcache_optimization = -1;

namespace {

// Fills must be whole 512-byte units, and a header-only buffer is exactly one unit.
const unsigned kBlock = 512;
// A failing driver transfer is tried again this often, this far apart.
const int kTransferAttempts = 100;
const int kTransferPauseMs = 10;

}  // namespace

st_readcache::st_readcache(unsigned size, unsigned resourceId)
    : buffer(new char[size]),
      buffer_size(size),
      control(nullptr),
      control_size(0),
      optimize(false),
      debug(st_debug::Instance()),
      job_id(0),
      resource_id(resourceId)
{
    if (enable_readcache_optimization == -1) {
        // The storage host serves many sessions from one driver: it reads only what is asked.
        if (st_socket::is_fibre_sh_installed()) {
            enable_readcache_optimization = 0;
            debug->logMessage("st_readcache::st_readcache", 0, "Resource[%#x] Read Cache optimization will be disabled",
                              resource_id);
        } else {
            enable_readcache_optimization = 1;
            debug->logMessage("st_readcache::st_readcache", 0, "Resource[%#x] Read Cache optimization will be enabled",
                              resource_id);
        }
    }
    // With optimize on, read fills as much free buffer as there is waiting data, instead of only
    // the count asked for.
    optimize = enable_readcache_optimization > 0;
}

// The copy points at the same control block but gets its own data buffer, filled with up to
// valid_bytes bytes, clamped to buffer_size.
st_readcache::st_readcache(const st_readcache& other)
    : buffer(new char[other.buffer_size]),
      buffer_size(other.buffer_size),
      control(other.control),
      control_size(other.control_size),
      uuid(other.uuid),
      optimize(other.optimize),
      debug(other.debug),
      job_id(other.job_id),
      resource_id(other.resource_id)
{
    if (control != nullptr)
        memcpy(buffer, other.buffer, control->valid_bytes <= buffer_size ? control->valid_bytes : buffer_size);
}

// Only the data buffer is released here; the control block stays with the subclass that installed
// it.
st_readcache::~st_readcache() { delete[] buffer; }

// Formats into a 512-byte stack buffer (vsnprintf truncates longer text), logs at level 0 with the
// job id, then aborts the process instead of throwing.
void st_readcache::fail(const char* function, const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    debug->logMessage(function, 0, (unsigned long long)job_id, "%s", text);
    abort();
}

// Records the block and its size as control_size, clears all three positions and copies the same
// size into block_size; it always returns 0.
int st_readcache::set_readcache_buff(readcache* block, unsigned size)
{
    control = block;
    control_size = size;
    block->valid_bytes = 0;
    block->offset = 0;
    block->waiting_bytes = 0;
    block->flag_word = 1;
    block->block_size = size;
    return 0;
}

int st_readcache::get_buff(st_xdr_msg_buff& description, unsigned bytes, bool headerOnly)
{
    const char* fn = "st_readcache::get_buff";
    readcache& c = *control;
    debug->logMessage(fn, 3, (unsigned long long)job_id,
                      "Resource[%#x] Valid Bytes [%lu] Buffer Size [%u] Offset [%lu] Bytes to Allocate [%u]",
                      resource_id, (unsigned long)c.valid_bytes, buffer_size, (unsigned long)c.offset, bytes);
    // Both aborting checks run before a pointer is formed, so description is untouched whenever
    // either fires.
    if (c.offset > c.valid_bytes)
        fail(fn, "Resource[%#x] Offset[%lu] is greater than Valid Bytes[%lu]", resource_id, (unsigned long)c.offset,
             (unsigned long)c.valid_bytes);
    // When everything buffered has been consumed, the buffer is rewound so the next fill starts at
    // the beginning: offset 4096 with valid 4096 becomes 0 and 0.
    if (c.offset == c.valid_bytes) {
        c.offset = 0;
        c.valid_bytes = 0;
    } else if (c.offset != 0 && (uint64_t)c.offset + bytes > buffer_size) {
        fail(fn, "Resource[%#x] No free space available in read cache Offset[%lu] Validbytes[%lu] buff_size[%u]",
             resource_id, (unsigned long)c.offset, (unsigned long)c.valid_bytes, buffer_size);
    }
    char* start = buffer + c.offset;
    // A header request always gets one 512-byte block whatever bytes says; otherwise data gets
    // bytes at the same start.
    if (headerOnly) {
        description.header = start;
        description.header_len = kBlock;
    } else {
        description.data = start;
        description.data_len = bytes;
    }
    return 0;
}

// Returns how many bytes are available at buffer + offset and, unless peeking, consumes them by
// advancing offset.
int st_readcache::read(char*, unsigned count, unsigned flags)
{
    const char* fn = "st_readcache::read";
    readcache& c = *control;
    debug->logMessage(fn, 3, (unsigned long long)job_id,
                      "Resource[%#x] Valid Bytes [%lu] Buffer Size [%u] Offset [%lu] Count[%u]", resource_id,
                      (unsigned long)c.valid_bytes, buffer_size, (unsigned long)c.offset, count);
    // Unread data shorter than count is returned as is (valid 4096, offset 1024, count 8192 gives
    // 3072). Unread data of at least count serves count, and only an empty unread span triggers a
    // fill.
    const uint32_t unread = c.valid_bytes - c.offset;
    if (unread != 0 && unread < count) {
        // The caller asks again for the rest.
        count = unread;
    } else if (unread == 0) {
        unsigned long waiting = 0;
        device_specific_check_data_waiting(&waiting);
        c.waiting_bytes = static_cast<uint32_t>(waiting);
        // The fill is the smaller of the free space after valid_bytes and the waiting bytes,
        // capped to count without optimization. With buffer 65536, valid 0, waiting 10240 and
        // count 4096, it fills 10240 with optimize and 4096 without.
        uint32_t n = buffer_size - c.valid_bytes;
        if (c.waiting_bytes < n)
            n = c.waiting_bytes;
        if (!optimize && count < n)
            n = count;
        debug->logMessage(fn, 3, (unsigned long long)job_id,
                          "Resource[%#x] Valid Bytes [%lu] Buffer Size [%u] Offset [%lu] waiting_bytes[%u]", resource_id,
                          (unsigned long)c.valid_bytes, buffer_size, (unsigned long)c.offset, n);
        if (n % kBlock != 0)
            fail(fn, "Resource[%#x] Fraction of waiting bytes [%u] available. Currently Not handled.", resource_id, n);
        // device_specific_read may return fewer bytes than asked, so the loop continues until n; a
        // negative return aborts.
        for (uint32_t fetched = 0; fetched < n;) {
            const int got = device_specific_read(buffer + c.offset + fetched, n - fetched);
            if (got < 0)
                fail(fn, "Resource[%#x] Device read of [%u] bytes failed ret[%d]", resource_id, n - fetched, got);
            fetched += static_cast<uint32_t>(got);
        }
        c.valid_bytes += n;
        // If less arrived than was asked for, the caller gets only n. With optimization n may
        // exceed count, and the extra stays buffered for later calls.
        if (n < count)
            count = n;
    }
    // ST_RECV_PEEK reports the bytes without consuming them, so the next read sees the same span.
    if ((flags & ST_RECV_PEEK) == 0)
        c.offset += count;
    return static_cast<int>(count);
}

void st_readcache::set_waiting_bytes(unsigned long bytes) { control->waiting_bytes = static_cast<uint32_t>(bytes); }

void st_readcache::get_waiting_bytes(unsigned long* bytes) { *bytes = control->waiting_bytes; }

// Reports buffered unread bytes, not the device's waiting count; get_num_bytes_readcache gives the
// same value.
int st_readcache::check_data_waiting(unsigned long* bytes)
{
    *bytes = control->valid_bytes - control->offset;
    return 0;
}

int st_readcache::get_num_bytes_readcache(unsigned* bytes)
{
    *bytes = control->valid_bytes - control->offset;
    return 0;
}

// --- st_diskcache ---

st_diskcache::st_diskcache(st_socket* socket, unsigned lba, unsigned size)
    : st_readcache(size, lba), lba(lba), socket(socket), control_block()
{
}

// The socket is not deleted here.
st_diskcache::~st_diskcache() { socket = nullptr; }

int st_diskcache::device_specific_read(char* destination, unsigned length)
{
    return socket->st_disk_read(lba, destination, length);
}

// The control block is a member, so nothing is mapped; 20 becomes both control_size and
// block_size.
int st_diskcache::device_specific_readcache_alloc() { return set_readcache_buff(&control_block, 20); }

int st_diskcache::device_specific_check_data_waiting(unsigned long* waiting)
{
    // Forwards to the socket's check_data_exists and always returns 0.
    socket->check_data_exists(waiting);
    return 0;
}

// --- st_socketcache ---

st_socketcache::st_socketcache(unsigned sockNum, unsigned descriptor, unsigned size, cqueue* details)
    : st_readcache(size, sockNum), sock_num(sockNum), fd(static_cast<int>(descriptor)), control_page(nullptr),
      queue(details)
{
}

st_socketcache::~st_socketcache()
{
    // control_size was set to the page size when the page was mapped, so the whole mapping is
    // released.
    if (control_page != nullptr)
        UXScsiSeam::current().munmap(control_page, control_size);
}

int st_socketcache::device_specific_readcache_alloc()
{
    // One system page of the socket device at SOCK_READCACHE_OFFSET is mapped read-write and used
    // directly as the control block, so the positions live in device memory.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = UXScsiSeam::current().mmap(page, PROT_READ | PROT_WRITE, fd, SOCK_READCACHE_OFFSET);
    if (mapped == MAP_FAILED) {
        // errno is saved before logging, since the logging call may change it.
        const int error = errno;
        debug->logMessage("st_socketcache::device_specific_readcache_alloc", 0, (unsigned long long)job_id,
                          "mmap failed for socket[%d] error number[%d]", (int)sock_num, error);
        throw KwException("st_socketcache::device_specific_readcache_alloc",
                          module + ": mmap failed for Socket device memory", "st_socketcache", __LINE__, -1);
    }
    control_page = mapped;
    return set_readcache_buff(static_cast<readcache*>(mapped), static_cast<unsigned>(page));
}

int st_socketcache::device_specific_check_data_waiting(unsigned long* waiting)
{
    const char* fn = "st_socketcache::device_specific_check_data_waiting";
    // The driver writes a 64-bit count over waiting_bytes and flag_word of the shared page.
    const int rc = UXScsiSeam::current().ioctl(fd, SOCKET_IOC_BYTES_WAITING, &control->waiting_bytes);
    if (rc != 0) {
        debug->logMessage(fn, 0, (unsigned long long)job_id, "ioctl No[%#lx] to socket No[%d] failed with ret[%d]",
                          SOCKET_IOC_BYTES_WAITING, (int)sock_num, rc);
        throw KwException(fn, module + ": CheckDataWaiting failed", "st_socketcache", __LINE__, -1);
    }
    *waiting = control->waiting_bytes;
    return 0;
}

int st_socketcache::device_specific_read(char* destination, unsigned length)
{
    const char* fn = "st_socketcache::device_specific_read";
    // The expected front is predicted from the queue's state before any transfer, as where the
    // driver's front should land once length bytes are consumed.
    const uintptr_t expected = vma_calculate_front(length);
    int failures = 0;
    for (unsigned done = 0; done < length;) {
        sock_data_io io = {};
        io.direction = 0;
        io.buffer = reinterpret_cast<uintptr_t>(destination + done);
        io.length = length - done;
        const int rc = UXScsiSeam::current().ioctl(fd, SOCKET_IOC_DATA_IO, &io);
        // A completed ioctl reporting a negative result throws at once, and a positive result
        // advances done. A failing ioctl or a zero result counts as a failure and pauses 10 ms.
        // Failures are counted over the whole call, so the 100th throws.
        if (rc == 0 && io.result < 0) {
            debug->logMessage(fn, 0, (unsigned long long)job_id, "Failed to read from Socket ret=[%d]", io.result);
            throw KwException(fn, module + ": Failed to read from Socket", "st_socketcache", __LINE__, -1);
        }
        if (rc == 0 && io.result > 0) {
            done += static_cast<unsigned>(io.result);
            continue;
        }
        // A failing call (or one that moved nothing) is tried again, a bounded number of times.
        if (++failures == kTransferAttempts) {
            debug->logMessage(fn, 0, (unsigned long long)job_id, "Failed to read from Socket ret=[%d]", rc);
            throw KwException(fn, module + ": Failed to read from Socket", "st_socketcache", __LINE__, -1);
        }
        JYSLEEP_InTeRnAl(kTransferPauseMs, __FILE__, __LINE__);
    }
    const uintptr_t actual = queue->front;
    debug->logMessage(fn, 3, (unsigned long long)job_id, "[%s] Expected Front vma[%#lx] Actual front vma[%#lx]",
                      uuid.c_str(), (unsigned long)expected, (unsigned long)actual);
    // After the loop the driver's current front must equal the prediction; a mismatch is logged
    // twice and thrown.
    if (actual == expected)
        return static_cast<int>(length);
    debug->logMessage(fn, 0, (unsigned long long)job_id, "[%s] Expected Front vma[%#lx] Actual Front vma[%#lx]",
                      uuid.c_str(), (unsigned long)expected, (unsigned long)actual);
    debug->logMessage(fn, 0, (unsigned long long)job_id, "[%s] [%s] Detected VMA Front Mismatch", fn, uuid.c_str());
    throw KwException(fn, module + ": Detected VMA Front Mismatch", "st_socketcache", __LINE__, -1);
}

// Simulates consuming size bytes from a circular region [start, end) whose data runs from front to
// rear, wrapping at end. With start 0x1000, end 0x2000, front 0x1c00, rear 0x1400 and size 0x800,
// it takes 0x400 up to end, wraps, and takes 0x400 more, returning 0x1400.
uintptr_t st_socketcache::vma_calculate_front(unsigned long size)
{
    const char* fn = "st_socketcache::vma_calculate_front";
    const unsigned long long job = (unsigned long long)job_id;
    uintptr_t front = queue->front;
    const uintptr_t rear = queue->rear;
    const uintptr_t start = queue->start;
    const uintptr_t end = queue->end;
    unsigned long remaining = size;
    // When front is below rear the data is contiguous, so at most rear - front bytes can be
    // consumed.
    if (front < rear) {
        const unsigned long part = rear - front < remaining ? rear - front : remaining;
        front += part;
        remaining -= part;
        debug->logMessage(fn, 3, job, "[%s] Front [%#lx] Rear [%#lx] part_size[%lu] remaining[%lu]", uuid.c_str(),
                          (unsigned long)front, (unsigned long)rear, part, remaining);
    } else {
        // front equal to rear also takes this branch, so the span is treated as running to end and
        // then from start up to rear.
        unsigned long part = end - front < remaining ? end - front : remaining;
        front += part;
        remaining -= part;
        debug->logMessage(fn, 3, job, "[%s] Front [%#lx] End [%#lx] part_size[%lu] remaining[%lu]", uuid.c_str(),
                          (unsigned long)front, (unsigned long)end, part, remaining);
        if (remaining != 0) {
            front = start;
            part = rear - start < remaining ? rear - start : remaining;
            front += part;
            remaining -= part;
            debug->logMessage(fn, 3, job, "[%s] Front [%#lx] part_size[%lu] remaining[%lu]", uuid.c_str(),
                              (unsigned long)front, part, remaining);
        }
        // Landing exactly on end is normalized to start: front 0x1c00, rear 0x1400 and size 0x400
        // give 0x1000.
        if (front == end)
            front = start;
    }
    // Bytes beyond what the queue holds cannot be placed, so leftover bytes throw; the log shows
    // the queue's current front, not the advanced one.
    if (remaining != 0) {
        debug->logMessage(fn, 0, job,
                          "[%s] Front vma[%#lx] Rear vma[%#lx] Start vma[%#lx] End vma[%#lx] Size[%lu] remaining[%lu]",
                          uuid.c_str(), (unsigned long)queue->front, (unsigned long)rear, (unsigned long)start,
                          (unsigned long)end, size, remaining);
        throw KwException(fn, module + ": Found leftover bytes", "st_socketcache", __LINE__, -1);
    }
    return front;
}

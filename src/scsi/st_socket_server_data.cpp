// The server side of the socket's data path: messages go to the socket driver's user-to-kernel
// queue and come from its kernel-to-user queue, in place in the mapped queues where they fit and
// through the driver's data-transfer call otherwise.
#include <cstring>

#include "foundation/KwException.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_debug.h"
#include "scsi/st_readcache.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

namespace {

// Size of the header block and the unit every message is rounded up to before it is queued or
// transferred.
const unsigned kBlock = 512;
// Size of the private buffer, and the contiguous room the user-to-kernel queue must offer before a
// message is built in place there.
const unsigned kMessageMax = 0x10000;

// Rounds up to a whole number of blocks, for example 700 bytes gives (700 + 511) / 512 = 2 blocks,
// so 1024; the result is narrowed to unsigned.
unsigned round_to_blocks(uint64_t bytes) { return static_cast<unsigned>((bytes + kBlock - 1) / kBlock * kBlock); }

// Detail lines are written only when the module's copy of the log level is above 2.
bool detail() { return ModuleInfo.debug_level > 2; }

unsigned long smaller(unsigned long a, unsigned long b) { return a < b ? a : b; }

}  // namespace

// Allocated on first use only, then kept and reused for every later message that is not built in
// place.
char* st_socket::private_buffer()
{
    if (private_send_buffer == nullptr)
        private_send_buffer = new char[kMessageMax];
    return private_send_buffer;
}

// When rear is behind front, the free run is the gap up to front; otherwise it runs from rear to
// end, and the part that wraps to start is not counted. The test is room >= kMessageMax, so a
// whole message fits without wrapping.
bool st_socket::vma_tx_space_available()
{
    const cqueue* q = static_cast<const cqueue*>(utok_details);
    const uintptr_t room = q->rear < q->front ? q->front - q->rear : q->end - q->rear;
    return room > kMessageMax - 1;
}

// Counts only the contiguous bytes from front to end, so a message that would wrap is not read in
// place.
bool st_socket::vma_rx_space_available(unsigned long n)
{
    const cqueue* q = static_cast<const cqueue*>(ktou_details);
    return q->end - q->front >= n;
}

// Works out where rear will be after n more bytes, filling up to front, or up to end and then
// wrapping to start. For example, with start 0x1000, end 0x5000, front 0x2000, rear 0x4000 and n
// 0x1800, 0x1000 bytes fit before end, the other 0x800 go from start, and the result is 0x1800. A
// rear that lands exactly on end becomes start. Bytes that do not fit in the free space abort the
// process.
uintptr_t st_socket::vma_calculate_rear(unsigned long n)
{
    const cqueue* q = static_cast<const cqueue*>(utok_details);
    const uintptr_t front = q->front, rear = q->rear, start = q->start, end = q->end;
    uintptr_t next;
    unsigned long remaining;
    if (rear < front) {
        const unsigned long take = smaller(n, front - rear);
        next = rear + take;
        remaining = n - take;
    } else {
        const unsigned long take = smaller(n, end - rear);
        remaining = n - take;
        if (take == n) {
            next = rear + take;
        } else {
            const unsigned long t = smaller(remaining, front - start);
            next = start + t;
            remaining -= t;
        }
        if (next == end)
            next = start;
    }
    if (remaining != 0)
        abort_with("State[%#x] Socket[%lld] Channel[%s] Front vma[%#lx] Rear vma[%#lx] Start vma[%#lx] End vma[%#lx] "
                   "Size[%lu] remaining[%lu]",
                   state.load(), (long long)sequence_number, uuid.c_str(), (unsigned long)front, (unsigned long)rear,
                   (unsigned long)start, (unsigned long)end, n, remaining);
    return next;
}

// Mirrors vma_calculate_rear for the kernel-to-user queue: front advances towards rear, or towards
// end and then wraps to start. Equal front and rear means nothing is queued, so any consume
// aborts.
uintptr_t st_socket::vma_calculate_front(unsigned long n)
{
    const char* fn = "st_socket::vma_calculate_front";
    const unsigned long long job = (unsigned long long)job_id;
    const cqueue* q = static_cast<const cqueue*>(ktou_details);
    const uintptr_t front = q->front, rear = q->rear, start = q->start, end = q->end;
    if (front == rear)
        abort_with("State[%#x] Socket[%lld] Channel[%s] Front vma[%#lx] and Rear vma[%#lx] cannot be same", state.load(),
                   (long long)sequence_number, uuid.c_str(), (unsigned long)front, (unsigned long)rear);
    uintptr_t next;
    unsigned long remaining;
    if (front < rear) {
        const unsigned long take = smaller(n, rear - front);
        next = front + take;
        remaining = n - take;
        if (detail())
            debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] [%s] [%s] Front [%#lx] Rear [%#lx] part_size[%lu] remaining[%lu]",
                              state.load(), (long long)sequence_number, fn, uuid.c_str(), (unsigned long)next,
                              (unsigned long)rear, take, remaining);
    } else {
        const unsigned long take = smaller(n, end - front);
        next = front + take;
        remaining = n - take;
        if (detail())
            debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] [%s] [%s] Front [%#lx] End [%#lx] part_size[%lu] remaining[%lu]",
                              state.load(), (long long)sequence_number, fn, uuid.c_str(), (unsigned long)next,
                              (unsigned long)end, take, remaining);
        // The message wraps: the remainder is taken from start, but no further than rear.
        if (take != n) {
            const unsigned long t = smaller(remaining, rear - start);
            next = start + t;
            remaining -= t;
            if (detail())
                debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] [%s] [%s] Front [%#lx] part_size[%lu] remaining[%lu]",
                                  state.load(), (long long)sequence_number, fn, uuid.c_str(), (unsigned long)next, t,
                                  remaining);
        }
        // A front that lands exactly on end wraps to start, as the rear does.
        if (next == end)
            next = start;
    }
    // More bytes were consumed than the queue holds: the process aborts.
    if (remaining != 0)
        abort_with("State[%#x] Socket[%lld] Channel[%s] Front vma[%#lx] Rear vma[%#lx] Start vma[%#lx] End vma[%#lx] "
                   "Size[%lu] remaining[%lu]",
                   state.load(), (long long)sequence_number, uuid.c_str(), (unsigned long)front, (unsigned long)rear,
                   (unsigned long)start, (unsigned long)end, n, remaining);
    return next;
}

// Chooses where the next message is built, and records the choice for server_send. In mode 1 the
// message goes at the queue's rear, only when the queue is open, mapped and has a full message's
// contiguous room. Otherwise, in mode 2, it goes to the private buffer.
char* st_socket::server_send_place()
{
    if ((state & ST_UTOK_OPEN) && utok_details != nullptr && vma_tx_space_available()) {
        send_mode = 1;
        return reinterpret_cast<char*>(static_cast<cqueue*>(utok_details)->rear);
    }
    send_mode = 2;
    return private_buffer();
}

// The message comes from the read cache (mode 2) while the cache holds any bytes, or when the
// mapped queue lacks contiguous room for bytes. Otherwise it is read in place at the queue's front
// (mode 1). With no read cache or no mapped queue, this logs and throws.
void st_socket::server_receive_place(st_xdr_msg_buff& buffer, unsigned bytes, bool headerOnly)
{
    const char* fn = "st_socket::alloc_sock_buffer";
    const unsigned long long job = (unsigned long long)job_id;
    if (readcache == nullptr || ktou_details == nullptr) {
        debug->logMessage(fn, 0, job, "State[%#x] Socket[%lld] Disk[%s] Channel[%s] Socket Not Ready For Receiving data",
                          state.load(), (long long)sequence_number, "", uuid.c_str());
        throw KwException(fn, module + ":  Socket Not Ready for receiving data", "st_socket", __LINE__, -1);
    }
    unsigned cached = 0;
    readcache->get_num_bytes_readcache(&cached);
    if (cached != 0 || !vma_rx_space_available(bytes)) {
        if (cached != 0 && detail())
            debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] Found [%d] bytes in read cache", state.load(),
                              (long long)sequence_number, (int)cached);
        receive_mode = 2;
        readcache->get_buff(buffer, bytes, headerOnly);
        return;
    }
    const cqueue* q = static_cast<const cqueue*>(ktou_details);
    if (detail())
        debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] Found [%d] bytes of space in socket buffer", state.load(),
                          (long long)sequence_number, (int)(q->end - q->front));
    char* place = reinterpret_cast<char*>(q->front);
    // A header-only request always gets one 512-byte block, whatever bytes says. Otherwise only
    // the body fields are set.
    if (headerOnly) {
        buffer.header = place;
        buffer.header_len = kBlock;
    } else {
        buffer.data = place;
        buffer.data_len = bytes;
    }
    receive_mode = 1;
}

// Called once per part of a message, with send_offset accumulating the parts. A header part only
// reserves its block, because the header is already at the send place. Copied parts are appended
// to the private buffer. The part flagged last queues the whole message. The return value is
// always that part's length, not the message size.
int st_socket::server_send(char* bytes, unsigned length, unsigned flags)
{
    const char* fn = "st_socket::send";
    const unsigned long long job = (unsigned long long)job_id;
    if (flags & ST_SEND_HEADER) {
        send_offset += kBlock;
        return static_cast<int>(length);
    }
    if (flags & ST_SEND_COPY)
        memcpy(private_buffer() + send_offset, bytes, length);
    send_offset += length;
    if ((flags & ST_SEND_LAST) == 0)
        return static_cast<int>(length);

    cqueue* q = static_cast<cqueue*>(utok_details);
    // Only the rounded size is queued and counted, so a 700-byte message takes 1024 bytes of the
    // queue.
    const unsigned size = round_to_blocks(send_offset);
    if (detail())
        debug->logMessage(fn, 3, job,
                          "State[%#x] Socket[%lld] [%s] [%s] Front vma[%#lx] Rear vma[%#lx] Start vma[%#lx] End vma[%#lx]",
                          state.load(), (long long)sequence_number, fn, uuid.c_str(), (unsigned long)q->front,
                          (unsigned long)q->rear, (unsigned long)q->start, (unsigned long)q->end);
    // The expected rear is computed before either path runs, and it is checked against the queue
    // afterwards.
    const uintptr_t rear = vma_calculate_rear(size);
    const UXScsiSeam& seam = UXScsiSeam::current();
    // The rear only needs to move when the message was built in place and no part was copied to
    // the private buffer. Any other message is handed to the driver from the private buffer.
    if (send_mode != 2 && (flags & ST_SEND_COPY) == 0) {
        if (detail())
            debug->logMessage(fn, 3, job,
                              "State[%#x] Socket[%lld] [%s] TX Offset wil be updated through SOCKET_IOC_UPDATE_TX_OFFSET "
                              "IOCTL",
                              state.load(), (long long)sequence_number, uuid.c_str());
        // The size is stored in the shared queue before the ioctl that passes the computed rear.
        q->update_size = size;
        const int rc = seam.ioctl(utok_fd, SOCKET_IOC_UPDATE_TX_OFFSET, reinterpret_cast<void*>(rear));
        if (rc != 0)
            abort_with("State[%#x] Socket[%lld] Channel[%s] ioctl No[%#lx] failed with ret[%d]", state.load(),
                       (long long)sequence_number, uuid.c_str(), SOCKET_IOC_UPDATE_TX_OFFSET, rc);
    } else {
        char* message = private_buffer();
        // The header block was built in place at the queue's rear: the transfer takes it from here.
        if (send_mode == 1)
            memcpy(message, reinterpret_cast<const char*>(q->rear), kBlock);
        if (detail())
            debug->logMessage(fn, 3, job,
                              "State[%#x] Socket[%lld] [%s] Data will be copied to kernel through SOCKET_IOC_DATA_IO IOCTL",
                              state.load(), (long long)sequence_number, uuid.c_str());
        // The driver may take fewer bytes than asked. Each call resumes at the first byte not yet
        // taken, with what is left; for example, 1024 bytes taken 512 at a time need two calls. A
        // failed call or a negative result aborts.
        for (unsigned done = 0; done < size;) {
            sock_data_io io = {};
            io.direction = 1;
            io.buffer = reinterpret_cast<uintptr_t>(message + done);
            io.length = size - done;
            const int rc = seam.ioctl(utok_fd, SOCKET_IOC_DATA_IO, &io);
            if (rc != 0 || io.result < 0)
                abort_with("State[%#x] Socket[%lld] Channel[%s] ioctl No[%#lx] failed with ret[%d] result[%d]", state.load(),
                           (long long)sequence_number, uuid.c_str(), SOCKET_IOC_DATA_IO, rc, io.result);
            done += static_cast<unsigned>(io.result);
        }
    }
    // The totals grow by the rounded size, once per message.
    total_bytes += size;
    total_writes++;
    if (detail()) {
        debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] [%s] [%s] Number of Bytes[%u] Total Bytes Written[%llu]",
                          state.load(), (long long)sequence_number, fn, uuid.c_str(), size, (unsigned long long)total_bytes);
        debug->logMessage(fn, 3, job, "State[%#x] Socket[%lld] [%s] [%s] Expected Rear vma[%#lx] Actual Rear vma[%#lx]",
                          state.load(), (long long)sequence_number, fn, uuid.c_str(), (unsigned long)rear,
                          (unsigned long)q->rear);
    }
    // Whichever path ran, the driver must have moved rear to exactly the computed place; any other
    // value aborts.
    if (q->rear != rear)
        abort_with("State[%#x] Socket[%lld] Channel[%s] Expected Rear vma[%#lx] Actual Rear vma[%#lx] VMA Mismatch", state.load(),
                   (long long)sequence_number, uuid.c_str(), (unsigned long)rear, (unsigned long)q->rear);
    // Cleared only after a message is queued, so the next part starts a new message.
    send_offset = 0;
    return static_cast<int>(length);
}

// Releases size bytes that were read in place. The expected front is computed first, the driver is
// told through the ioctl, and the front it leaves must match, or the process aborts.
void st_socket::server_consume(unsigned size)
{
    const char* fn = "st_socket::receive";
    if (detail())
        debug->logMessage(fn, 3, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] [%s] RX Offset will be updated through SOCKET_IOC_UPDATE_RX_OFFSET IOCTL",
                          state.load(), (long long)sequence_number, uuid.c_str());
    cqueue* q = static_cast<cqueue*>(ktou_details);
    const uintptr_t front = vma_calculate_front(size);
    q->update_size = size;
    const int rc = UXScsiSeam::current().ioctl(ktou_fd, SOCKET_IOC_UPDATE_RX_OFFSET, reinterpret_cast<void*>(front));
    if (rc != 0)
        abort_with("State[%#x] Socket[%lld] Channel[%s] ioctl No[%#lx] failed with ret[%d]", state.load(),
                   (long long)sequence_number, uuid.c_str(), SOCKET_IOC_UPDATE_RX_OFFSET, rc);
    if (q->front != front)
        abort_with("State[%#x] Socket[%lld] Channel[%s] Expected Front vma[%#lx] Actual Front vma[%#lx] VMA Front Mismatch",
                   state.load(), (long long)sequence_number, uuid.c_str(), (unsigned long)front, (unsigned long)q->front);
}

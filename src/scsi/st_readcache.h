#pragma once
// The read cache every socket reads its incoming bytes through: a linear buffer into which the
// device's waiting bytes are fetched and out of which the session takes its header block and body
// in place. The buffer logic is shared; a client socket fetches from its channel's LBA
// (st_diskcache), a server socket from the socket driver's kernel-to-user queue (st_socketcache).
//
// Calling order: construct, set uuid and job id, device_specific_readcache_alloc (non-zero: the
// cache cannot be used), then get_buff / read pairs. A cache is used by one thread at a time.
// Inconsistencies (a read position beyond the valid bytes, a piece that does not fit behind unread
// bytes, a waiting count that is not whole 512-byte blocks, a failed device read) end the process
// after a log line.
#include <cstdint>
#include <string>

#include "scsi/st_xdr_msg_buff.h"

class st_debug;
class st_socket;
struct cqueue;

// The control block of a cache, five 32-bit words. offset never exceeds valid_bytes, valid_bytes
// never exceeds the buffer size.
struct readcache {
    uint32_t valid_bytes;
    uint32_t offset;
    uint32_t waiting_bytes;
    // 1 once bound; the socket driver's waiting-bytes call writes 8 bytes from waiting_bytes.
    uint32_t flag_word;
    uint32_t block_size;
};

// Whether caches read ahead: -1 until the first cache of the process decides (0 on the storage
// host, 1 elsewhere).
extern int enable_readcache_optimization;

class st_readcache {
public:
    // Allocates size bytes (std::bad_alloc on failure); resourceId is printed as "Resource[%#x]".
    st_readcache(unsigned size, unsigned resourceId);
    // A new buffer of the same size holding other's valid bytes, bound to the same control block.
    st_readcache(const st_readcache& other);
    st_readcache& operator=(const st_readcache&) = delete;
    virtual ~st_readcache();

    // Fetches length bytes from the device into destination: the count fetched, negative on failure.
    virtual int device_specific_read(char* destination, unsigned length) = 0;
    // Binds the control block; non-zero when the cache cannot be used.
    virtual int device_specific_readcache_alloc() = 0;
    // How many bytes wait at the device.
    virtual int device_specific_check_data_waiting(unsigned long* waiting) = 0;

    // Binds block: valid bytes, offset and waiting bytes 0, flag word 1, block size size; 0.
    int set_readcache_buff(readcache* block, unsigned size);
    // Makes up to count bytes present at the read position (where get_buff placed the piece, which
    // is where destination points) and consumes them unless flags has 0x1 (peek). The bytes
    // available: fewer than count when the buffer held fewer unread ones or fewer came, 0 when
    // nothing waits.
    int read(char* destination, unsigned count, unsigned flags);
    // Places the next piece of bytes: the header block (headerOnly, 512 bytes) or the body; 0.
    // Starts the buffer over when everything in it has been consumed.
    int get_buff(st_xdr_msg_buff& description, unsigned bytes, bool headerOnly);

    void set_waiting_bytes(unsigned long bytes);
    void get_waiting_bytes(unsigned long* bytes);
    // Both give the unread bytes in the buffer; 0.
    int check_data_waiting(unsigned long* bytes);
    int get_num_bytes_readcache(unsigned* bytes);

    void set_uuid(const std::string& id) { uuid = id; }
    std::string get_uuid() const { return uuid; }
    void set_job_id(int64_t id) { job_id = id; }
    int64_t get_job_id() const { return job_id; }
    void set_resource_id(unsigned id) { resource_id = id; }
    unsigned get_resource_id() const { return resource_id; }

    char* buffer;
    uint32_t buffer_size;
    readcache* control;
    uint32_t control_size;
    std::string uuid;
    bool optimize;
    st_debug* debug;
    int64_t job_id;
    uint32_t resource_id;

private:
    [[noreturn]] void fail(const char* function, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

// A client socket's cache: reads from its channel's LBA on the exported disk.
class st_diskcache : public st_readcache {
public:
    st_diskcache(st_socket* socket, unsigned lba, unsigned size);
    ~st_diskcache() override;

    // One READ(10) of length bytes at the channel's LBA: length, or -1.
    int device_specific_read(char* destination, unsigned length) override;
    // Binds the cache's own control block (size 20); 0.
    int device_specific_readcache_alloc() override;
    // The channel's waiting-bytes count read from the disk (0xDEADBEEF: no session); 0.
    int device_specific_check_data_waiting(unsigned long* waiting) override;

    uint32_t lba;
    st_socket* socket;
    readcache control_block;
};

// A server socket's cache: pulls from the socket driver's kernel-to-user queue through the
// driver node fd. Device failures are thrown as KwException (module + the reason).
class st_socketcache : public st_readcache {
public:
    st_socketcache(unsigned sockNum, unsigned fd, unsigned size, cqueue* queue);
    ~st_socketcache() override;

    // Transfers length bytes out of the queue and checks that its front moved as computed.
    int device_specific_read(char* destination, unsigned length) override;
    // Maps the node's read-cache page (offset 0x400000) and binds it; 0.
    int device_specific_readcache_alloc() override;
    // The driver's waiting-bytes call; 0.
    int device_specific_check_data_waiting(unsigned long* waiting) override;
    // The queue's front after consuming size bytes; throws when the queue holds fewer.
    uintptr_t vma_calculate_front(unsigned long size);

    uint32_t sock_num;
    int fd;
    void* control_page;
    cqueue* queue;
};

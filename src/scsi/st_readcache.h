#pragma once
// The read cache a socket owns, and the disk cache of a client socket, which fetches the bytes
// waiting for its channel from the channel's LBA. Stand-in: the buffer logic and the device reads
// are completed by the read-cache layer.
#include <cstdint>
#include <string>

class st_socket;

class st_readcache {
public:
    virtual ~st_readcache() {}
    // Binds the cache's control block; non-zero when the cache cannot be used.
    virtual int device_specific_readcache_alloc() = 0;
    void set_uuid(const std::string& id) { uuid = id; }
    void set_job_id(int64_t id) { job_id = id; }

    std::string uuid;
    int64_t job_id = 0;
};

class st_diskcache : public st_readcache {
public:
    // Reads lba of socket's disk through a buffer of size bytes.
    st_diskcache(st_socket* socket, unsigned lba, unsigned size) : lba(lba), socket(socket), size(size) {}
    int device_specific_readcache_alloc() override { return 0; }

    uint32_t lba;
    st_socket* socket;
    uint32_t size;
};

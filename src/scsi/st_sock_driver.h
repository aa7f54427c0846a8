#pragma once
// The socket driver of the storage host as the transport sees it: one character node per socket
// number ("/dev/sock%d"), its control calls of magic 'g', the records they take and the areas
// mapped from its nodes.
//
// Node 0 is the control node (services, the list of sockets with data, monitoring); 1 to 15 are
// the services' listening nodes; from 16 on, nodes come in pairs: n carries what the peer sent
// (kernel-to-user), n + 1 what this process sends (user-to-kernel). The channel of the pair is
// (n - 16) / 2, its LBA number the channel + 4096.
//
// Records that carry addresses of this process hold them pointer-sized: 32 bits on the product's
// i386 host, where the layouts and request numbers are those the driver defines; a 64-bit build
// gets wider records and request numbers whose size field says so (same magic, same number).
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

// The mapped areas of a data node: the internal queue at 0, the read-cache page after it, the
// queue details page after that. The control node maps the service list's header page at
// SOCK_SERVICE_LIST_OFFSET and its device vector page one page later.
const size_t SOCK_QUEUE_SIZE = 0x400000;
const long SOCK_READCACHE_OFFSET = 0x400000;
const long SOCK_SERVICE_LIST_OFFSET = 0x800000;

// The details record of one queue, at the start of its details page. The four addresses point
// into this process's own mapping of the queue; front equal to rear means the queue is empty.
struct cqueue {
    uintptr_t front;
    uintptr_t rear;
    uintptr_t start;
    uintptr_t end;
    // The byte count that the next offset update reports; the only field this process writes.
    uint32_t update_size;
    // CQUEUE_BROKEN when the queue is broken.
    uint32_t state;
};
const uint32_t CQUEUE_BROKEN = 0x800;

// Data transfer: direction (0 read, 1 write), 0, the buffer, its length, the count transferred.
struct sock_data_io {
    uint32_t direction;
    uint32_t reserved;
    uintptr_t buffer;
    uint32_t length;
    int32_t result;
};

// A registered service: its number and its name, NUL-terminated (at most 15 characters).
struct service_record {
    int32_t number;
    char name[16];
};
// What services are listed into: the same number and name.
typedef service_record service_request;
// The driver's service table: 15 records, a number of 0 marking an unused one.
const unsigned SOCK_SERVICE_TABLE_ENTRIES = 15;

// The request of a listening node for its next connection: the listening socket number, 2, 0,
// the reply's size (12), 1, and the reply area, whose first word receives the kernel-to-user
// number of the new connection.
struct sock_waiting_request {
    uint32_t socket;
    uint32_t words[4];
    uintptr_t reply;
};

// The header of the list of sockets with data, at the start of the list header page; it is also
// the argument of the call that fills the list.
struct service_list {
    uint32_t service;
    uint32_t reserved[2];
    // Entries of 32 bits that the device vector page holds: page size / 4.
    uint32_t capacity;
    uint32_t flag;
    // The mapped device vector page.
    uintptr_t device_vector;
};

// Service and socket of the monitoring calls.
struct sock_monitor_request {
    int32_t service;
    int32_t socket;
};

static_assert(sizeof(service_record) == 20, "service record");
static_assert(sizeof(sock_monitor_request) == 8, "monitoring record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(cqueue) == 24 && sizeof(sock_data_io) == 20 && sizeof(sock_waiting_request) == 24 &&
                  sizeof(service_list) == 24,
              "the driver's 32-bit records");
#else
static_assert(sizeof(cqueue) == 40 && sizeof(sock_data_io) == 24 && sizeof(sock_waiting_request) == 32 &&
                  sizeof(service_list) == 32,
              "the 64-bit build's records");
#endif

const unsigned long SOCKET_IOC_REMOVE_SERVICE = _IOW('g', 2, service_record);
// The size field names one record although the call fills the whole 300-byte table.
const unsigned long SOCKET_IOC_LIST_SERVICES = _IOR('g', 4, service_record);
const unsigned long SOCKET_IOC_GET_WAITING_SOCK = _IOWR('g', 5, sock_waiting_request);
const unsigned long SOCKET_IOC_CLEAR = _IOW('g', 6, int32_t);
// The bytes waiting in a queue, written as 8 bytes.
const unsigned long SOCKET_IOC_BYTES_WAITING = _IOR('g', 7, uint64_t);
// The peer's host name into a 512-byte buffer; the size field says 1.
const unsigned long SOCKET_IOC_GET_PEER_HNAME = _IOR('g', 9, char);
const unsigned long SOCKET_IOC_DATA_IO = _IOWR('g', 10, sock_data_io);
const unsigned long SOCKET_IOC_GET_LIST_WITH_DATA = _IOWR('g', 11, service_list);
const unsigned long SOCKET_IOC_STOP_MONITORING = _IOW('g', 12, sock_monitor_request);
const unsigned long SOCKET_IOC_START_MONITORING = _IOW('g', 13, sock_monitor_request);
const unsigned long SOCKET_IOC_REGISTER_SERVICE = _IOWR('g', 14, service_record);
// The new rear (front) address, passed by value: the bytes up to it are written (consumed).
const unsigned long SOCKET_IOC_UPDATE_TX_OFFSET = _IOW('g', 19, uintptr_t);
const unsigned long SOCKET_IOC_UPDATE_RX_OFFSET = _IOW('g', 20, uintptr_t);

/*
 * Fakes the socket driver for tests by swapping its own open, close, ioctl, mmap and munmap into
 * the seam. Only paths naming a "/dev/sock<n>" node, and the descriptors opened from them, are
 * served here; everything else goes to the seam that was installed before. Opening a node asks the
 * fake data server over its UNIX socket for a descriptor and, for nodes 16 and up, maps that
 * node's details page once. Ioctls then read and move that page's queue pointers in place or
 * forward requests to the server, after any injected failure queued for the request has been
 * consumed.
 */
#include "fakes/FakeSockDriver.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "FakeDataServerWire.h"

namespace kwtest {

using namespace wire;

// The static callbacks carry no object, so they reach the driver through this pointer; it is set
// only while a driver exists.
FakeSockDriver* FakeSockDriver::s_active = nullptr;

namespace {

// A wait for a connection only guards against a hang.
const auto kAcceptBound = std::chrono::seconds(120);

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The node number of a path ending "/dev/sock<n>", else -1.
int NodeNumber(const char* path)
{
    // strstr finds the first "/dev/sock", so any prefix is accepted: "/root/dev/sock17" gives 17,
    // while "/dev/sock" alone or "/dev/sock1a" gives -1.
    const char* at = strstr(path, "/dev/sock");
    if (at == nullptr)
        return -1;
    const char* digits = at + strlen("/dev/sock");
    if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits))
        return -1;
    return atoi(digits);
}

// Even nodes from 16 up are the ones the process reads from; odd nodes from 17 up are the ones it
// writes to.
bool IsReceiving(int number) { return number >= 16 && number % 2 == 0; }

size_t Used(const cqueue* q)
{
    const uintptr_t front = __atomic_load_n(&q->front, __ATOMIC_ACQUIRE);
    const uintptr_t rear = __atomic_load_n(&q->rear, __ATOMIC_ACQUIRE);
    // Bytes between front and rear, wrapping: with front at start+S-2 and rear at start+3 for a
    // queue of S bytes, this gives S-(S-5) = 5. Equal pointers mean an empty queue.
    return rear >= front ? rear - front : SOCK_QUEUE_SIZE - (front - rear);
}

// Where an offset update to address leaves the queue, checked against the count reported: false
// when address lies outside the queue or is not count bytes on from from.
bool Advances(const cqueue* q, uintptr_t from, uintptr_t address)
{
    // An address at end is rejected, because rear and front always stay strictly below end.
    if (address < q->start || address >= q->end)
        return false;
    // Moving from start+S-2 to start+2 counts as S-(S-4) = 4 bytes, so it is accepted only when
    // update_size is 4 modulo S.
    const size_t moved = address >= from ? address - from : SOCK_QUEUE_SIZE - (from - address);
    return moved % SOCK_QUEUE_SIZE == q->update_size % SOCK_QUEUE_SIZE;
}

}  // namespace

FakeSockDriver::FakeSockDriver(const std::string& dataServerSocket) : socketPath(dataServerSocket)
{
    // A second driver would overwrite s_active and the seam while the first is still installed.
    if (s_active != nullptr)
        throw std::logic_error("FakeSockDriver: one at a time");
    s_active = this;
    // The installed seam is kept by pointer so the destructor can restore it, and by value so
    // forwarded calls keep using its functions.
    installedBefore = &UXScsiSeam::current();
    previous = *installedBefore;
    table = previous;
    table.open = Open;
    table.close = Close;
    table.ioctl = Ioctl;
    table.mmap = Mmap;
    table.munmap = Munmap;
    // Installed last, after s_active is set, so any call routed here already finds this driver.
    UXScsiSeam::setForTesting(&table);
}

FakeSockDriver::~FakeSockDriver()
{
    // The seam is restored first, so no call reaches this driver while its descriptors and pages
    // are released.
    UXScsiSeam::setForTesting(installedBefore);
    for (auto& node : nodes)
        ::close(node.first);
    for (auto& page : pages)
        ::munmap(page.second, PageSize());
    s_active = nullptr;
}

std::vector<unsigned char> FakeSockDriver::ask(uint32_t kind, int32_t a, int32_t b, const std::string& text, int* error,
                                               int* descriptor)
{
    std::vector<unsigned char> in;
    *error = EIO;
    const int fd = Connect(socketPath);
    if (fd < 0)
        return in;
    Request request = {};
    request.kind = kind;
    request.a = a;
    request.b = b;
    request.length = static_cast<uint32_t>(text.size());
    Reply reply = {};
    bool ok;
    // With a descriptor wanted, the reply carries an open descriptor instead of data, and the
    // returned bytes stay empty.
    if (descriptor != nullptr) {
        ok = SendBlock(fd, &request, sizeof(request), std::vector<unsigned char>(text.begin(), text.end())) &&
             ReceiveWithDescriptor(fd, reply, *descriptor);
    } else {
        ok = Exchange(fd, request, std::vector<unsigned char>(text.begin(), text.end()), reply, in);
    }
    ::close(fd);
    if (ok)
        *error = reply.error;
    return in;
}

void FakeSockDriver::failCall(unsigned long request, int result, int error, int count)
{
    std::lock_guard<std::mutex> hold(lock);
    // Each copy is consumed by one call, oldest first, in injected.
    for (int i = 0; i < count; ++i)
        failures[request].push_back({result, error});
}

void FakeSockDriver::failMapping(long offset)
{
    std::lock_guard<std::mutex> hold(lock);
    // One entry fails a single mapping; adding the same offset twice fails two mappings.
    failedMappings.push_back(offset);
}

void FakeSockDriver::refuseNode(int n, bool on)
{
    std::lock_guard<std::mutex> hold(lock);
    // Open reads refused with operator[], so a node never mentioned here counts as allowed.
    refused[n] = on;
}

std::vector<unsigned long> FakeSockDriver::calls()
{
    std::lock_guard<std::mutex> hold(lock);
    return requests;
}

std::vector<std::vector<int>> FakeSockDriver::monitoring()
{
    std::lock_guard<std::mutex> hold(lock);
    return monitored;
}

cqueue* FakeSockDriver::details(int n)
{
    std::lock_guard<std::mutex> hold(lock);
    auto found = pages.find(n);
    // The page is cast to the queue record; the same memory is the server's view of the node.
    return found != pages.end() ? reinterpret_cast<cqueue*>(found->second) : nullptr;
}

int FakeSockDriver::openNodes()
{
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(nodes.size());
}

int FakeSockDriver::Open(const char* path, int flags)
{
    FakeSockDriver* self = s_active;
    const int number = NodeNumber(path);
    // Paths that are not nodes belong to the seam that was in force before.
    if (number < 0)
        return self->previous.open(path, flags);
    {
        // The lock is held only for the refusal check and not across the server exchange below.
        std::lock_guard<std::mutex> hold(self->lock);
        if (self->refused[number]) {
            errno = ENOENT;
            return -1;
        }
    }
    int error = 0;
    int fd = -1;
    self->ask(kSockOpen, number, 0, "", &error, &fd);
    if (error != 0 || fd < 0) {
        // A descriptor handed over alongside an error is closed, so it does not leak.
        if (fd >= 0)
            ::close(fd);
        errno = error != 0 ? error : EIO;
        return -1;
    }
    std::lock_guard<std::mutex> hold(self->lock);
    // Only the first open of a node maps its details page; later descriptors share it, and it
    // stays mapped until the destructor.
    if (number >= 16 && self->pages.count(number) == 0) {
        void* page = ::mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                            static_cast<off_t>(SOCK_READCACHE_OFFSET + PageSize()));
        if (page == MAP_FAILED) {
            ::close(fd);
            errno = ENOMEM;
            return -1;
        }
        self->pages[number] = static_cast<unsigned char*>(page);
    }
    self->nodes[fd].number = number;
    return fd;
}

int FakeSockDriver::Close(int fd)
{
    FakeSockDriver* self = s_active;
    {
        std::lock_guard<std::mutex> hold(self->lock);
        // Only descriptors opened as nodes are forgotten here; the close itself happens after the
        // lock is released.
        if (self->nodes.erase(fd) == 0)
            return self->previous.close(fd);
    }
    return ::close(fd);
}

void* FakeSockDriver::Mmap(size_t length, int protection, int fd, off_t offset)
{
    FakeSockDriver* self = s_active;
    std::lock_guard<std::mutex> hold(self->lock);
    auto node = self->nodes.find(fd);
    if (node == self->nodes.end())
        return self->previous.mmap(length, protection, fd, offset);
    // An injected failure matches on the offset alone and is consumed by the first mapping it
    // stops.
    auto failing = std::find(self->failedMappings.begin(), self->failedMappings.end(), static_cast<long>(offset));
    if (failing != self->failedMappings.end()) {
        self->failedMappings.erase(failing);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* mapped = ::mmap(nullptr, length, protection, MAP_SHARED, fd, offset);
    const int number = node->second.number;
    // Only a full queue mapping at offset 0 of a node with a details page rebases the queue; other
    // mappings are returned untouched.
    if (mapped == MAP_FAILED || offset != 0 || length != SOCK_QUEUE_SIZE || self->pages.count(number) == 0)
        return mapped;
    // The queue's addresses are the mapping process's own: a new mapping moves them along.
    cqueue* q = reinterpret_cast<cqueue*>(self->pages[number]);
    const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t oldStart = __atomic_load_n(&q->start, __ATOMIC_ACQUIRE);
    // Offsets are kept across mappings: with oldStart 0x1000, front 0x1010 and a new base 0x9000,
    // front becomes 0x9010. On a first mapping (start 0) the queue starts empty at base.
    const uintptr_t front = oldStart != 0 ? base + (q->front - oldStart) : base;
    const uintptr_t rear = oldStart != 0 ? base + (q->rear - oldStart) : base;
    __atomic_store_n(&q->front, front, __ATOMIC_RELEASE);
    __atomic_store_n(&q->rear, rear, __ATOMIC_RELEASE);
    __atomic_store_n(&q->end, base + SOCK_QUEUE_SIZE, __ATOMIC_RELEASE);
    // start is stored last, so code that treats a nonzero start as mapped sees front, rear and end
    // already set.
    __atomic_store_n(&q->start, base, __ATOMIC_RELEASE);
    return mapped;
}

// Unmapping keeps no record and leaves the queue's addresses as they were.
int FakeSockDriver::Munmap(void* address, size_t length) { return ::munmap(address, length); }

bool FakeSockDriver::injected(unsigned long request, int& result)
{
    std::lock_guard<std::mutex> hold(lock);
    // Every request on a node is recorded, including one that then fails by injection.
    requests.push_back(request);
    auto found = failures.find(request);
    if (found == failures.end() || found->second.empty())
        return false;
    result = found->second.front().first;
    errno = found->second.front().second;
    found->second.erase(found->second.begin());
    return true;
}

int FakeSockDriver::Ioctl(int fd, unsigned long request, void* argument)
{
    FakeSockDriver* self = s_active;
    Node node;
    {
        std::lock_guard<std::mutex> hold(self->lock);
        auto found = self->nodes.find(fd);
        if (found == self->nodes.end())
            return self->previous.ioctl(fd, request, argument);
        // The node is copied and the lock released, because injected and call take the same
        // non-recursive mutex.
        node = found->second;
    }
    int result = 0;
    if (self->injected(request, result))
        return result;
    return self->call(node, fd, request, argument);
}

int FakeSockDriver::call(const Node& node, int, unsigned long request, void* argument)
{
    const int number = node.number;
    cqueue* q = number >= 16 ? details(number) : nullptr;
    int error = 0;
    auto fail = [](int code) {
        errno = code;
        return -1;
    };
    if (request == SOCKET_IOC_REGISTER_SERVICE || request == SOCKET_IOC_REMOVE_SERVICE) {
        service_record* record = static_cast<service_record*>(argument);
        // strnlen bounds the name by its field, so a name filling the field without a terminator
        // is still read safely.
        const std::string name(record->name, strnlen(record->name, sizeof(record->name)));
        const std::vector<unsigned char> in =
            ask(kSockService, request == SOCKET_IOC_REGISTER_SERVICE ? 0 : 1, record->number, name, &error);
        if (error != 0)
            return fail(error);
        // A reply of any other size leaves the caller's record as it was.
        if (in.size() == sizeof(service_record))
            memcpy(record, in.data(), sizeof(service_record));
        return 0;
    }
    if (request == SOCKET_IOC_LIST_SERVICES) {
        const std::vector<unsigned char> in = ask(kSockService, 2, 0, "", &error);
        if (error != 0)
            return fail(error);
        // The copy is capped at the table's size; a shorter reply leaves the rest of the caller's
        // buffer untouched.
        memcpy(argument, in.data(), std::min(in.size(), SOCK_SERVICE_TABLE_ENTRIES * sizeof(service_record)));
        return 0;
    }
    if (request == SOCKET_IOC_GET_WAITING_SOCK) {
        // Waiting for a connection is allowed only on nodes 1 through 15.
        if (number == 0 || number >= 16)
            return fail(EINVAL);
        sock_waiting_request* waiting = static_cast<sock_waiting_request*>(argument);
        const auto deadline = std::chrono::steady_clock::now() + kAcceptBound;
        for (;;) {
            const std::vector<unsigned char> in = ask(kSockAccept, number, 0, "", &error);
            if (error == 0 && in.size() == 4) {
                // The server's four bytes are big-endian: 00 00 00 11 gives 17.
                const uint32_t accepted = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
                memcpy(reinterpret_cast<void*>(waiting->reply), &accepted, sizeof accepted);
                return 0;
            }
            // Only EAGAIN means no connection yet; the server is asked again every 10 ms until the
            // deadline passes.
            if (error != EAGAIN)
                return fail(error);
            if (std::chrono::steady_clock::now() > deadline)
                return fail(ETIMEDOUT);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (request == SOCKET_IOC_CLEAR) {
        if (q != nullptr && q->start != 0) {
            // A receiving node drops its unread bytes by moving front up to rear; a sending node
            // drops its queued bytes by moving rear back to front.
            if (IsReceiving(number))
                __atomic_store_n(&q->front, __atomic_load_n(&q->rear, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
            else
                __atomic_store_n(&q->rear, __atomic_load_n(&q->front, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
        }
        return 0;
    }
    if (request == SOCKET_IOC_BYTES_WAITING) {
        if (IsReceiving(number))
            ask(kSockFlush, 0, 0, "", &error);
        const uint64_t waiting = q != nullptr && q->start != 0 ? Used(q) : 0;
        memcpy(argument, &waiting, sizeof waiting);
        return 0;
    }
    if (request == SOCKET_IOC_GET_PEER_HNAME) {
        const std::vector<unsigned char> in = ask(kSockPeerName, number, 0, "", &error);
        if (error != 0)
            return fail(error);
        char* buffer = static_cast<char*>(argument);
        // At most 511 bytes are copied, plus a terminator, so the caller's buffer must hold 512
        // bytes.
        const size_t n = std::min<size_t>(in.size(), 511);
        memcpy(buffer, in.data(), n);
        buffer[n] = '\0';
        return 0;
    }
    if (request == SOCKET_IOC_DATA_IO) {
        sock_data_io* io = static_cast<sock_data_io*>(argument);
        // Direction 0 reads and is allowed only on receiving nodes; direction 1 writes and is
        // allowed only on sending nodes.
        if (q == nullptr || q->start == 0 || io->direction != (IsReceiving(number) ? 0u : 1u))
            return fail(EINVAL);
        unsigned char* queue = reinterpret_cast<unsigned char*>(q->start);
        unsigned char* buffer = reinterpret_cast<unsigned char*>(io->buffer);
        if (io->direction == 0) {
            const size_t n = std::min<size_t>(io->length, Used(q));
            size_t at = __atomic_load_n(&q->front, __ATOMIC_ACQUIRE) - q->start;
            for (size_t i = 0; i < n; ++i, at = (at + 1) % SOCK_QUEUE_SIZE)
                buffer[i] = queue[at];
            // front is published once, after all bytes are copied out.
            __atomic_store_n(&q->front, q->start + at, __ATOMIC_RELEASE);
            io->result = static_cast<int32_t>(n);
        } else {
            // One byte is always left free, so rear never reaches front and a full queue is not
            // mistaken for an empty one: with Used at S-1, nothing is written.
            const size_t n = std::min<size_t>(io->length, SOCK_QUEUE_SIZE - Used(q) - 1);
            size_t at = __atomic_load_n(&q->rear, __ATOMIC_ACQUIRE) - q->start;
            for (size_t i = 0; i < n; ++i, at = (at + 1) % SOCK_QUEUE_SIZE)
                queue[at] = buffer[i];
            __atomic_store_n(&q->rear, q->start + at, __ATOMIC_RELEASE);
            io->result = static_cast<int32_t>(n);
        }
        return 0;
    }
    if (request == SOCKET_IOC_GET_LIST_WITH_DATA) {
        if (number != 0)
            return fail(EINVAL);
        service_list* list = static_cast<service_list*>(argument);
        const std::vector<unsigned char> in = ask(kSockWithData, static_cast<int32_t>(list->service), 0, "", &error);
        if (error != 0)
            return fail(error);
        // Each node number takes four big-endian bytes. The full count goes into reserved[0] even
        // when capacity or a null vector limits how many are stored.
        const uint32_t count = static_cast<uint32_t>(in.size() / 4);
        uint32_t* vector = reinterpret_cast<uint32_t*>(list->device_vector);
        for (uint32_t i = 0; i < count && i < list->capacity && vector != nullptr; ++i)
            vector[i] = (uint32_t(in[i * 4]) << 24) | (uint32_t(in[i * 4 + 1]) << 16) | (uint32_t(in[i * 4 + 2]) << 8) |
                        in[i * 4 + 3];
        list->reserved[0] = count;
        return 0;
    }
    if (request == SOCKET_IOC_START_MONITORING || request == SOCKET_IOC_STOP_MONITORING) {
        if (number != 0)
            return fail(EINVAL);
        const sock_monitor_request* monitor = static_cast<const sock_monitor_request*>(argument);
        std::lock_guard<std::mutex> hold(lock);
        // A start is recorded as 13 and a stop as 12, each with the request's service and socket.
        monitored.push_back({request == SOCKET_IOC_START_MONITORING ? 13 : 12, monitor->service, monitor->socket});
        return 0;
    }
    if (request == SOCKET_IOC_UPDATE_TX_OFFSET || request == SOCKET_IOC_UPDATE_RX_OFFSET) {
        const bool tx = request == SOCKET_IOC_UPDATE_TX_OFFSET;
        // The transmit offset (rear) moves only on sending nodes, and the receive offset (front)
        // only on receiving nodes.
        if (q == nullptr || q->start == 0 || IsReceiving(number) == tx)
            return fail(EINVAL);
        // The argument is the new address itself, not a pointer to it.
        const uintptr_t address = reinterpret_cast<uintptr_t>(argument);
        uintptr_t* moving = tx ? &q->rear : &q->front;
        if (!Advances(q, __atomic_load_n(moving, __ATOMIC_ACQUIRE), address))
            return fail(EINVAL);
        __atomic_store_n(moving, address, __ATOMIC_RELEASE);
        return 0;
    }
    return fail(EINVAL);
}

}  // namespace kwtest

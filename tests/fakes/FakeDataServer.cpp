/*
 * Emulates a SCSI data server and its socket driver in a separate process, so that tests can drive
 * SCSI code through a Unix socket. FakeDataServer binds the socket, spawns the server program with
 * it as descriptor 3, and sends one admin request per call on a fresh connection. In the server,
 * Server::run reads each Request header and payload, and handle either sets a test knob, answers a
 * query, emulates READ(10), WRITE(10) or INQUIRY in command, or runs a socket-driver call in
 * driver whose queues live in memfd shared memory. DataServerSeam installs a UXScsiSeam table
 * whose functions turn opens of listed device paths into server connections and SG_IO ioctls into
 * kCommand requests. The seam functions share the file-scope seamDisks and seamTable, which stay
 * valid from the DataServerSeam constructor until its destructor.
 */
#include "FakeDataServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <scsi/sg.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <array>
#include <map>
#include <set>
#include <stdexcept>

#include "FakeDataServerWire.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_sock_driver.h"

namespace kwtest {

namespace {

using namespace wire;

// Stores value big-endian at offset, for example 0x01020304 becomes bytes 01 02 03 04; the caller
// must have sized data to at least offset + 4.
void PutBE32(std::vector<unsigned char>& data, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        data[offset + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// Reads a big-endian word but stops at the end of data, so a short reply gives a smaller value;
// for example {0x00, 0x01} gives 1 and an empty vector gives 0.
uint32_t GetBE32(const std::vector<unsigned char>& data, size_t offset)
{
    uint32_t value = 0;
    for (int i = 0; i < 4 && offset + i < data.size(); ++i)
        value = (value << 8) | data[offset + i];
    return value;
}

// The server's state and its answers; lives only in the server process.
class Server {
public:
    Server(const std::string& hostName, unsigned char transport) : hostName(hostName), transport(transport) {}

    // Serves the listener and every accepted client on one thread until poll fails with anything
    // but EINTR.
    void run(int listener);

private:
    // Dispatches one request: knobs and queries are answered here, SCSI commands go to command and
    // socket-driver kinds go to driver; reply.error stays 0 unless a branch sets it.
    void handle(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                std::vector<unsigned char>& out);
    void command(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                 std::vector<unsigned char>& out);
    void inquiry(const Request& request, std::vector<unsigned char>& out);
    // Marks and returns a free channel in 1..255, or 0 when none is free or refusal is switched
    // on.
    uint32_t freeChannel(bool loadBalanced);
    // A channel granted while a service listens is bridged to the socket driver's node pair
    // 16 + 2c (what the client writes) and 17 + 2c (what the service sends back).
    void granted(uint32_t channel);
    // A bridged channel is offered to the service as a waiting connection once its client has
    // named its host, so that the service can always ask who is at the other end.
    void named(uint32_t channel, const std::string& name);
    void driver(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                std::vector<unsigned char>& out);
    // The node's shared memory, made on first use; -1 when it cannot be made.
    int nodeFd(int node);
    // The details of a data node's queue once the storage host has mapped it, else null.
    cqueue* details(int node);
    // Number of bytes a ring queue holds, computed from its front and rear.
    static size_t used(const cqueue* q);
    // Client messages of bridged channels move into their kernel-to-user queues while there is room.
    void flush();
    bool pushToQueue(int node, const std::vector<unsigned char>& message);
    // What the service has sent on channel c and not yet been read; taking up to length of it.
    uint32_t pendingFor(uint32_t channel);
    void take(uint32_t channel, std::vector<unsigned char>& out, size_t length);
    // The channel whose LBA is lba, 0 when none.
    static uint32_t channelOf(uint32_t lba) { return lba > 0x100 && lba <= 0x1FF ? lba - 0x100 : 0; }

    std::string hostName;
    unsigned char transport;
    int version[3] = {11, 6, 0};
    // While injectCount is nonzero every command fails with injectError; a negative count is never
    // decremented, so it fails commands for good.
    int injectError = 0;
    int injectCount = 0;
    bool noChannel = false;
    // The channel number of a refusal (its LBA is always 0).
    uint32_t refusedChannel = 0;
    bool shortPages = false;
    // Indexed by channel number; freeChannel never hands out index 0.
    bool inUse[256] = {};
    uint32_t lastBalanced = 0;
    // Host name each channel's client wrote at its name LBA.
    std::map<uint32_t, std::string> exported;
    // Service number to name, used by the driver calls and the LBA 38 table.
    std::map<int, std::string> services;
    std::map<uint32_t, uint32_t> lunStatus;
    uint32_t queueStatus[8] = {};
    // Links are kept both ways, so a write on either channel lands in the other's queue.
    std::map<uint32_t, uint32_t> peers;
    // Messages for linked channels, keyed by FakeDataServer::lbaOf of the receiving channel and
    // read back one message per READ at that LBA.
    std::map<uint32_t, std::deque<std::vector<unsigned char>>> queues;
    // How many messages each queue in queues has received; reported as the sequence in the LBA 64
    // map.
    std::map<uint32_t, uint32_t> sequences;
    std::map<uint32_t, std::vector<unsigned char>> store;
    // Every write at an LBA outside the tables, in the order received.
    std::map<uint32_t, std::vector<std::vector<unsigned char>>> history;
    // Counts writes at LBA 44.
    int keepAliveCount = 0;
    // Counts every kCommand, including those failed by injection.
    int commandCount = 0;
    bool omitHostPage = false;
    // When -1, the 0xC0 page reports the real name length; otherwise this value is reported
    // instead.
    int hostNameLength = -1;
    // LBAs below 64 that were read, in order.
    std::vector<uint32_t> reads;

    struct Node {
        int fd = -1;
        unsigned char* base = nullptr;
    };
    std::map<int, Node> nodes;
    // Set once any node 1..15 is opened; channels are bridged only after that.
    bool listening = false;
    std::set<uint32_t> bridged;
    // Node numbers of named bridged channels that kSockAccept has not yet handed out.
    std::deque<int> waiting;
    // Client writes on bridged channels waiting for room in their node's queue.
    std::map<uint32_t, std::deque<std::vector<unsigned char>>> inbound;
    // Messages a version-2 client wrote on a bridged channel: the sequence its answers carry.
    std::map<uint32_t, uint32_t> clientMessages;
    // Slot to six words written straight into the LBA 64 map after the computed entries.
    std::map<int, std::array<uint32_t, 6>> scriptedMap;
    // Entry index to service number and name; when any are set they replace the registered
    // services in the LBA 38 table.
    std::map<int, std::pair<int, std::string>> scriptedServices;
};

// Size each node's memfd is truncated to.
const size_t kNodeSize = 0x800000 + 2 * 65536;

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void Server::run(int listener)
{
    // fds[0] is always the listener and the accepted clients follow it.
    std::vector<pollfd> fds = {{listener, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0)
                fds.push_back({client, POLLIN, 0});
        }
        // The index advances only when a client is kept, because erase shifts the next client into
        // slot i.
        for (size_t i = 1; i < fds.size();) {
            bool keep = true;
            // A client that has hung up or failed also goes through the read, so that the read's
            // failure closes and drops it.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                Request request;
                keep = ReadAll(fds[i].fd, &request, sizeof(request));
                std::vector<unsigned char> data;
                // A READ command only states in length how much it wants back, so a payload is
                // read just for writes and for the other kinds.
                if (keep && (request.kind != kCommand || request.toDevice) && request.length > 0) {
                    data.resize(request.length);
                    keep = ReadAll(fds[i].fd, data.data(), data.size());
                }
                if (keep) {
                    Reply reply = {0, 0};
                    std::vector<unsigned char> out;
                    handle(request, data, reply, out);
                    // Set after handle, so that the header always matches the bytes sent after it.
                    reply.length = static_cast<uint32_t>(out.size());
                    // A successful kSockOpen answers with the node's memfd; nodeFd returns the
                    // descriptor it already made for that node.
                    if (request.kind == kSockOpen && reply.error == 0)
                        keep = SendWithDescriptor(fds[i].fd, reply, nodeFd(request.a));
                    else
                        keep = SendBlock(fds[i].fd, &reply, sizeof(reply), out);
                }
            }
            if (keep) {
                fds[i].revents = 0;
                ++i;
            } else {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
    }
}

void Server::handle(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                    std::vector<unsigned char>& out)
{
    const std::string text(data.begin(), data.end());
    // Answers a query with one big-endian 4-byte word.
    auto number = [&out](uint32_t value) {
        out.assign(4, 0);
        PutBE32(out, 0, value);
    };
    switch (request.kind) {
    case kCommand:
        command(request, data, reply, out);
        break;
    case kInject:
        injectError = request.a;
        injectCount = request.b;
        break;
    case kNoChannel:
        noChannel = request.a != 0;
        refusedChannel = static_cast<uint32_t>(request.b);
        break;
    case kShortPages:
        shortPages = request.a != 0;
        break;
    case kDriverVersion:
        version[0] = request.a;
        version[1] = request.b;
        version[2] = request.c;
        break;
    case kAddService:
        services[request.a] = text;
        break;
    case kLunStatus:
        lunStatus[static_cast<uint32_t>(request.a)] = static_cast<uint32_t>(request.b);
        break;
    case kQueueStatus:
        // Only eight queues exist, so the index is masked: queue 9 sets entry 1.
        queueStatus[request.a & 7] = static_cast<uint32_t>(request.b);
        break;
    case kLink:
        peers[static_cast<uint32_t>(request.a)] = static_cast<uint32_t>(request.b);
        peers[static_cast<uint32_t>(request.b)] = static_cast<uint32_t>(request.a);
        break;
    case kStored: {
        auto found = store.find(static_cast<uint32_t>(request.a));
        if (found != store.end())
            out = found->second;
        break;
    }
    case kHostName: {
        // An unknown channel reads back as an empty name.
        const std::string& name = exported[static_cast<uint32_t>(request.a)];
        out.assign(name.begin(), name.end());
        break;
    }
    case kChannels: {
        uint32_t count = 0;
        for (bool used : inUse)
            count += used ? 1 : 0;
        number(count);
        break;
    }
    case kKeepAlives:
        number(static_cast<uint32_t>(keepAliveCount));
        break;
    case kCommands:
        number(static_cast<uint32_t>(commandCount));
        break;
    case kOmitHostPage:
        omitHostPage = request.a != 0;
        break;
    case kHostNameLength:
        hostNameLength = request.a;
        break;
    case kWritten:
        // Each past write comes back as a 4-byte big-endian length followed by its bytes, the
        // format written() parses.
        for (const auto& block : history[static_cast<uint32_t>(request.a)]) {
            const size_t at = out.size();
            out.resize(at + 4 + block.size());
            PutBE32(out, at, static_cast<uint32_t>(block.size()));
            memcpy(&out[at + 4], block.data(), block.size());
        }
        break;
    case kReads:
        // Every logged LBA as a big-endian word, in order.
        out.assign(reads.size() * 4, 0);
        for (size_t i = 0; i < reads.size(); ++i)
            PutBE32(out, i * 4, reads[i]);
        break;
    case kSockOpen:
    case kSockAccept:
    case kSockPeerName:
    case kSockService:
    case kSockWithData:
    case kSetMapEntry:
    case kSockFlush:
        driver(request, data, reply, out);
        break;
    case kServiceEntry:
        // request.b is the service number and the payload the name.
        scriptedServices[request.a] = {request.b, text};
        break;
    default:
        reply.error = EINVAL;
    }
}

// Does nothing unless a service node is open, and 0 is a refusal; a new bridge starts with no
// client messages counted.
void Server::granted(uint32_t channel)
{
    if (!listening || channel == 0)
        return;
    bridged.insert(channel);
    clientMessages[channel] = 0;
}

// Only the first naming queues the channel's write node for accept, so renaming never offers it
// twice; channel 3, for example, queues node 22.
void Server::named(uint32_t channel, const std::string& name)
{
    const bool first = exported.count(channel) == 0;
    exported[channel] = name;
    if (first && bridged.count(channel) != 0)
        waiting.push_back(static_cast<int>(16 + 2 * channel));
}

// Creates a memfd of kNodeSize bytes per node and keeps it. Data nodes (16 and up) are also mapped
// here so the server can read and fill their queues; service nodes below 16 only need the
// descriptor to pass on.
int Server::nodeFd(int node)
{
    Node& entry = nodes[node];
    if (entry.fd >= 0)
        return entry.fd;
    entry.fd = memfd_create("sock", 0);
    if (entry.fd < 0 || ftruncate(entry.fd, static_cast<off_t>(kNodeSize)) != 0)
        return -1;
    if (node >= 16) {
        void* base = ::mmap(nullptr, SOCK_QUEUE_SIZE + 2 * PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, entry.fd, 0);
        entry.base = base == MAP_FAILED ? nullptr : static_cast<unsigned char*>(base);
    }
    return entry.fd;
}

// The queue header sits one page past SOCK_READCACHE_OFFSET; the acquire load of start pairs with
// the host's store, so a non-null result means the header fields can be read.
cqueue* Server::details(int node)
{
    auto found = nodes.find(node);
    if (found == nodes.end() || found->second.base == nullptr)
        return nullptr;
    cqueue* q = reinterpret_cast<cqueue*>(found->second.base + SOCK_READCACHE_OFFSET + PageSize());
    return __atomic_load_n(&q->start, __ATOMIC_ACQUIRE) != 0 ? q : nullptr;
}

// front and rear are both absolute, start plus offset. When rear has wrapped behind front the gap
// is subtracted from the ring size: front 10 and rear 4 give SOCK_QUEUE_SIZE - 6.
size_t Server::used(const cqueue* q)
{
    const uintptr_t front = __atomic_load_n(&q->front, __ATOMIC_ACQUIRE);
    const uintptr_t rear = __atomic_load_n(&q->rear, __ATOMIC_ACQUIRE);
    return rear >= front ? rear - front : SOCK_QUEUE_SIZE - (front - rear);
}

// Adds a whole message or nothing. One byte is always left free so that a full ring never looks
// empty. Bytes go at base plus the ring offset, wrapping at SOCK_QUEUE_SIZE, and the release store
// of rear publishes them only after they are written.
bool Server::pushToQueue(int node, const std::vector<unsigned char>& message)
{
    cqueue* q = details(node);
    if (q == nullptr || SOCK_QUEUE_SIZE - used(q) - 1 < message.size())
        return false;
    unsigned char* queue = nodes[node].base;
    size_t at = __atomic_load_n(&q->rear, __ATOMIC_ACQUIRE) - q->start;
    for (unsigned char byte : message) {
        queue[at] = byte;
        at = (at + 1) % SOCK_QUEUE_SIZE;
    }
    __atomic_store_n(&q->rear, q->start + at, __ATOMIC_RELEASE);
    return true;
}

// Each channel's messages go in order and stop at the first that does not fit, so a later message
// never overtakes an earlier one.
void Server::flush()
{
    for (auto& channel : inbound) {
        const int node = static_cast<int>(16 + 2 * channel.first);
        while (!channel.second.empty() && pushToQueue(node, channel.second.front()))
            channel.second.pop_front();
    }
}

// Bytes the service has put in the channel's reply node (17 + 2c) that the client has not yet
// read.
uint32_t Server::pendingFor(uint32_t channel)
{
    const cqueue* q = details(static_cast<int>(17 + 2 * channel));
    return q != nullptr ? static_cast<uint32_t>(used(q)) : 0;
}

// Copies min(length, queued) bytes into out, which must already hold length bytes, then releases
// that space to the service by advancing front.
void Server::take(uint32_t channel, std::vector<unsigned char>& out, size_t length)
{
    const int node = static_cast<int>(17 + 2 * channel);
    cqueue* q = details(node);
    if (q == nullptr)
        return;
    const size_t n = std::min(length, used(q));
    const unsigned char* queue = nodes[node].base;
    size_t at = __atomic_load_n(&q->front, __ATOMIC_ACQUIRE) - q->start;
    for (size_t i = 0; i < n; ++i) {
        out[i] = queue[at];
        at = (at + 1) % SOCK_QUEUE_SIZE;
    }
    __atomic_store_n(&q->front, q->start + at, __ATOMIC_RELEASE);
}

// Emulates the socket driver's calls; each sets reply.error or fills out.
void Server::driver(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                    std::vector<unsigned char>& out)
{
    const std::string text(data.begin(), data.end());
    switch (request.kind) {
    case kSockOpen:
        // Opening a service node (1..15) switches on bridging for channels granted from now on.
        if (request.a > 0 && request.a < 16)
            listening = true;
        if (nodeFd(request.a) < 0)
            reply.error = ENOMEM;
        break;
    case kSockAccept:
        if (waiting.empty()) {
            // No named bridged channel is waiting.
            reply.error = EAGAIN;
        } else {
            out.assign(4, 0);
            PutBE32(out, 0, static_cast<uint32_t>(waiting.front()));
            waiting.pop_front();
        }
        break;
    case kSockPeerName: {
        // Both nodes of a pair name the same channel: nodes 22 and 23 are channel 3; nodes below
        // 16 have no peer.
        const uint32_t channel = static_cast<uint32_t>((request.a - 16) / 2);
        auto found = exported.find(channel);
        if (request.a < 16 || found == exported.end())
            reply.error = ENOTCONN;
        else
            out.assign(found->second.begin(), found->second.end());
        break;
    }
    // request.a selects the call: 0 registers or looks up, 1 removes and 2 lists the table; any
    // other value only echoes the record.
    case kSockService: {
        service_record record = {};
        record.number = request.b;
        // Names are cut short so the record's name always ends in a NUL.
        memcpy(record.name, text.data(), std::min(text.size(), sizeof(record.name) - 1));
        if (request.a == 0 && record.number == 0) {
            // A lookup by name; an unknown name gets the lowest free number.
            for (const auto& service : services) {
                if (service.second == text)
                    record.number = service.first;
            }
            // The loop ends as soon as a number is set; if 1..127 are all taken the record keeps
            // number 0.
            for (int number = 1; record.number == 0 && number < 128; ++number) {
                if (services.count(number) == 0) {
                    record.number = number;
                    services[number] = text;
                }
            }
        } else if (request.a == 0) {
            services[record.number] = text;
        } else if (request.a == 1) {
            auto found = services.find(record.number);
            // Removal needs both the number and the exact name.
            if (found == services.end() || found->second != text) {
                reply.error = ENOENT;
                break;
            }
            services.erase(found);
        }
        if (request.a == 2) {
            // The whole table comes back, records in number order and the rest zeroed.
            out.assign(SOCK_SERVICE_TABLE_ENTRIES * sizeof(service_record), 0);
            size_t entry = 0;
            for (const auto& service : services) {
                if (entry == SOCK_SERVICE_TABLE_ENTRIES)
                    break;
                service_record listed = {};
                listed.number = service.first;
                memcpy(listed.name, service.second.data(), std::min(service.second.size(), sizeof(listed.name) - 1));
                memcpy(&out[entry++ * sizeof(listed)], &listed, sizeof(listed));
            }
        } else {
            out.assign(sizeof(record), 0);
            memcpy(out.data(), &record, sizeof(record));
        }
        break;
    }
    case kSockWithData:
        // Queues are filled first, so the answer reflects every message that fits, as big-endian
        // write-node numbers.
        flush();
        for (uint32_t channel : bridged) {
            const cqueue* q = details(static_cast<int>(16 + 2 * channel));
            if (q != nullptr && used(q) != 0) {
                out.resize(out.size() + 4);
                PutBE32(out, out.size() - 4, 16 + 2 * channel);
            }
        }
        break;
    case kSetMapEntry:
        // A negative slot clears all scripted entries; otherwise the payload must be exactly six
        // 32-bit words in host byte order.
        if (request.a < 0) {
            scriptedMap.clear();
        } else if (data.size() == 24) {
            std::array<uint32_t, 6> values;
            memcpy(values.data(), data.data(), 24);
            scriptedMap[request.a] = values;
        } else {
            reply.error = EINVAL;
        }
        break;
    case kSockFlush:
        flush();
        break;
    default:
        reply.error = EINVAL;
    }
}

// Load-balanced grants start after the last one and wrap within 1..255: lastBalanced 5 tries 6
// first, and 255 tries 1. Other grants take the lowest free channel.
uint32_t Server::freeChannel(bool loadBalanced)
{
    if (noChannel)
        return 0;
    for (uint32_t step = 1; step < 256; ++step) {
        const uint32_t channel = loadBalanced ? (lastBalanced + step - 1) % 255 + 1 : step;
        if (!inUse[channel]) {
            inUse[channel] = true;
            if (loadBalanced)
                lastBalanced = channel;
            return channel;
        }
    }
    return 0;
}

// Fills a 128-byte page and copies as much as the request asked for, zero-padding a longer
// request; an unknown page comes back as zeros.
void Server::inquiry(const Request& request, std::vector<unsigned char>& out)
{
    const unsigned char* cdb = request.cdb;
    out.assign(request.length, 0);
    std::vector<unsigned char> page(128, 0);
    // EVPD clear asks for standard INQUIRY data: additional length 31, vendor at byte 8, product
    // at 16 and revision at 32.
    if ((cdb[1] & 1) == 0) {
        const char* vendor = "TRNW_FIO";
        const char* product = "SOCKET DISK     ";
        page[4] = 31;
        memcpy(&page[8], vendor, 8);
        memcpy(&page[16], product, 16);
        memcpy(&page[32], "0001", 4);
    } else if (cdb[2] == 0x00) {
        const unsigned char pages[] = {0x00, 0x80, 0x83, 0xC0};
        // Page 0x00 lists the supported pages; omitHostPage drops the last one, 0xC0.
        page[3] = static_cast<unsigned char>(omitHostPage ? sizeof(pages) - 1 : sizeof(pages));
        memcpy(&page[4], pages, page[3]);
    } else if (cdb[2] == 0x80) {
        page[1] = 0x80;
        page[3] = 8;
        memcpy(&page[4], "DS000001", 8);
    } else if (cdb[2] == 0xC0) {
        // Packs two version fields into nibbles: the default {11, 6, 0} gives byte 0xB6 and byte 1
        // 0.
        page[0] = static_cast<unsigned char>(((version[0] & 0xF) << 4) | (version[1] & 0xF));
        page[1] = static_cast<unsigned char>(version[2] & 0xF);
        page[2] = transport;
        // The name is cut to 124 bytes so that it fits after the 4-byte header.
        const size_t n = std::min<size_t>(hostName.size(), 124);
        page[3] = static_cast<unsigned char>(hostNameLength >= 0 ? hostNameLength : static_cast<int>(n));
        memcpy(&page[4], hostName.data(), n);
    }
    memcpy(out.data(), page.data(), std::min(out.size(), page.size()));
}

// Emulates one SCSI command: INQUIRY, or READ(10) and WRITE(10) whose LBA picks a table, a channel
// or plain storage.
void Server::command(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                     std::vector<unsigned char>& out)
{
    // Counted before injection, so commands() includes failed ones.
    ++commandCount;
    if (injectCount != 0) {
        reply.error = injectError;
        if (injectCount > 0)
            --injectCount;
        return;
    }
    // Each command gives queued bridged messages another chance at their ring.
    flush();
    const unsigned char* cdb = request.cdb;
    if (cdb[0] == 0x12) {
        inquiry(request, out);
        return;
    }
    // Other opcodes succeed, returning zeros for a read and nothing for a write.
    if (cdb[0] != 0x28 && cdb[0] != 0x2A) {
        out.assign(request.toDevice ? 0 : request.length, 0);
        return;
    }
    // READ(10) and WRITE(10) both carry the LBA big-endian in CDB bytes 2 to 5.
    const uint32_t lba = (uint32_t(cdb[2]) << 24) | (uint32_t(cdb[3]) << 16) | (uint32_t(cdb[4]) << 8) | cdb[5];
    bool table = false;
    if (cdb[0] == 0x2A) {
        const uint32_t channel = channelOf(lba);
        if (channel != 0 && bridged.count(channel)) {
            inbound[channel].push_back(data);
            // Only writes marked 0xBB in CDB byte 6 count towards the sequence of the service's
            // answers.
            if (cdb[6] == 0xBB)
                ++clientMessages[channel];
            flush();
        } else if (lba == 36) {
            store[lba] = data;
            const uint32_t released = GetBE32(data, 4);
            if (released < 256)
                inUse[released] = false;
            bridged.erase(released);
            inbound.erase(released);
            clientMessages.erase(released);
            exported.erase(released);
            queues.erase(FakeDataServer::lbaOf(released));
        } else if (lba == 44) {
            ++keepAliveCount;
            store[lba] = data;
        } else if (lba > 0x4100 && lba <= 0x41FF) {
            // Names channel lba - 0x4100 with the payload up to its first NUL or its end.
            named(lba - 0x4100, std::string(reinterpret_cast<const char*>(data.data()),
                                            strnlen(reinterpret_cast<const char*>(data.data()), data.size())));
        } else if (channel != 0 && peers.count(channel)) {
            // A write on a linked channel is queued for its peer and raises the peer queue's
            // sequence.
            const uint32_t peer = peers[channel];
            queues[FakeDataServer::lbaOf(peer)].push_back(data);
            ++sequences[FakeDataServer::lbaOf(peer)];
        } else {
            store[lba] = data;
            history[lba].push_back(data);
        }
        return;
    }

    out.assign(request.length, 0);
    if (lba < 64)
        reads.push_back(lba);
    if (lba == 4 || lba == 6 || lba == 8 || lba == 10) {
        // LBAs 4 and 6 ask for a load-balanced channel and 8 and 10 for the lowest free one. The
        // answer is the channel and its LBA, or refusedChannel and LBA 0 on refusal.
        const uint32_t channel = freeChannel(lba == 4 || lba == 6);
        granted(channel);
        PutBE32(out, 0, channel == 0 ? refusedChannel : channel);
        PutBE32(out, 4, channel == 0 ? 0 : FakeDataServer::lbaOf(channel));
    } else if (lba == 38) {
        table = true;
        // Service entries are 17 bytes: number at +0 and name at +4, so entry 2 has its number at
        // 34 and its name at 38.
        for (const auto& scripted : scriptedServices) {
            const size_t at = static_cast<size_t>(scripted.first) * 17;
            if (at + 4 + 16 > out.size())
                continue;
            out[at] = static_cast<unsigned char>(scripted.second.first);
            memcpy(&out[at + 4], scripted.second.second.data(), std::min<size_t>(scripted.second.second.size(), 16));
        }
        // Starting at 15 makes the loop below stop at once, so scripted entries replace the
        // registered services completely; otherwise up to 15 registered services are listed.
        size_t entry = scriptedServices.empty() ? 0 : 15;
        for (const auto& service : services) {
            if (entry == 15)
                break;
            out[entry * 17] = static_cast<unsigned char>(service.first);
            memcpy(&out[entry * 17 + 4], service.second.data(), std::min<size_t>(service.second.size(), 13));
            ++entry;
        }
    } else if (lba == 42) {
        table = true;
        size_t offset = 0;
        // Pairs of LBA and status, 8 bytes each, for as many as fit.
        for (const auto& status : lunStatus) {
            if (offset + 8 > out.size())
                break;
            PutBE32(out, offset, status.first);
            PutBE32(out, offset + 4, status.second);
            offset += 8;
        }
    } else if (lba == 46) {
        table = true;
        for (int i = 0; i < 8; ++i)
            PutBE32(out, static_cast<size_t>(i) * 4, queueStatus[i]);
    } else if (lba == 64) {
        table = true;
        size_t slot = 0;
        for (const auto& queue : queues) {
            // The map is six arrays of 256 big-endian words, array k starting at byte 1024k;
            // arrays 3 to 5 repeat 0 to 2 (channel, bytes, sequence). Slot 1 of array 4 is at
            // (4·256 + 1)·4 = 4100. A read shorter than 6144 bytes gets no entries.
            if (queue.second.empty() || slot == 256 || out.size() < 6 * 256 * 4)
                continue;
            uint32_t bytes = 0;
            for (const auto& message : queue.second)
                bytes += static_cast<uint32_t>(message.size());
            const uint32_t values[3] = {queue.first - 0x100, bytes, sequences[queue.first]};
            for (int array = 0; array < 6; ++array)
                PutBE32(out, (static_cast<size_t>(array) * 256 + slot) * 4, values[array % 3]);
            ++slot;
        }
        // Bridged channels follow the linked queues, in the next free slots, and only while the
        // service has bytes waiting.
        for (uint32_t channel : bridged) {
            const uint32_t bytes = pendingFor(channel);
            if (bytes == 0 || slot == 256 || out.size() < 6 * 256 * 4)
                continue;
            const uint32_t values[3] = {channel, bytes, clientMessages[channel]};
            for (int array = 0; array < 6; ++array)
                PutBE32(out, (static_cast<size_t>(array) * 256 + slot) * 4, values[array % 3]);
            ++slot;
        }
        // Scripted entries are written at their own slot, over anything computed there.
        for (const auto& entry : scriptedMap) {
            if (entry.first >= 256 || out.size() < 6 * 256 * 4)
                continue;
            for (int array = 0; array < 6; ++array)
                PutBE32(out, (static_cast<size_t>(array) * 256 + static_cast<size_t>(entry.first)) * 4,
                        entry.second[array]);
        }
    } else if (lba > 0x5000 && lba <= 0x50FF) {
        // Answers how many bytes wait on channel lba - 0x5000 as a 64-bit big-endian count; a
        // channel not in use gets the constant shown instead.
        const uint32_t channel = lba - 0x5000;
        uint64_t bytes = 0;
        if (!inUse[channel]) {
            bytes = 0xDEADBEEF;
        } else if (bridged.count(channel)) {
            bytes = pendingFor(channel);
        } else {
            for (const auto& message : queues[FakeDataServer::lbaOf(channel)])
                bytes += message.size();
        }
        PutBE32(out, 0, static_cast<uint32_t>(bytes >> 32));
        PutBE32(out, 4, static_cast<uint32_t>(bytes));
    } else if (channelOf(lba) != 0 && bridged.count(channelOf(lba))) {
        // A read on a bridged channel takes what the service sent, leaving zeros past the end of
        // it.
        take(channelOf(lba), out, out.size());
    } else if (channelOf(lba) != 0 && peers.count(channelOf(lba))) {
        // Pops one message per read; it is cut short or zero-padded to the read's length.
        auto& queue = queues[lba];
        if (!queue.empty()) {
            memcpy(out.data(), queue.front().data(), std::min(out.size(), queue.front().size()));
            queue.pop_front();
        }
    } else {
        // Any other LBA returns its last write, or zeros if it was never written.
        auto found = store.find(lba);
        if (found != store.end())
            memcpy(out.data(), found->second.data(), std::min(out.size(), found->second.size()));
    }
    // Tables then come back at half length: a 512-byte read returns 256.
    if (table && shortPages)
        out.resize(out.size() / 2);
}

// Client side of the seam: the server's path, the node that stands for the disk, and the
// descriptors opened on it (each a connection to the server).
std::vector<ExportedDisk> seamDisks;

// Matches the disks' generic paths exactly.
const ExportedDisk* GenericNode(const char* path)
{
    for (const ExportedDisk& disk : seamDisks) {
        if (disk.genericPath == path)
            return &disk;
    }
    return nullptr;
}

// Connections to the server are sockets, so any socket descriptor is taken to be a seam disk.
bool IsNodeDescriptor(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Opening a listed path makes a new server connection and ignores flags; any other path opens
// normally.
int SeamOpen(const char* path, int flags)
{
    const ExportedDisk* disk = GenericNode(path);
    if (disk == nullptr)
        return ::open(path, flags);
    const int fd = Connect(disk->socketPath);
    if (fd < 0)
        errno = ENODEV;
    return fd;
}

int SeamClose(int fd) { return ::close(fd); }

// The server answers only SG_IO; the reserved-size query reports 8 MiB and every other ioctl on a
// seam descriptor succeeds without effect.
int SeamIoctl(int fd, unsigned long request, void* argument)
{
    if (!IsNodeDescriptor(fd))
        return ::ioctl(fd, request, argument);
    if (request == KW_SG_GET_RESERVED_SIZE) {
        *static_cast<int*>(argument) = 0x800000;
        return 0;
    }
    if (request != KW_SG_IO)
        return 0;
    sg_io_hdr_t* header = static_cast<sg_io_hdr_t*>(argument);
    Request out = {};
    out.kind = kCommand;
    out.cdbLength = header->cmd_len;
    // The CDB is cut to what Request can hold.
    memcpy(out.cdb, header->cmdp, std::min<size_t>(header->cmd_len, sizeof(out.cdb)));
    out.toDevice = header->dxfer_direction == SG_DXFER_TO_DEV ? 1 : 0;
    out.length = header->dxfer_len;
    std::vector<unsigned char> data;
    // Only a write sends data; for a read, length tells the server how much to return.
    if (out.toDevice)
        data.assign(static_cast<unsigned char*>(header->dxferp),
                    static_cast<unsigned char*>(header->dxferp) + header->dxfer_len);
    Reply reply;
    std::vector<unsigned char> in;
    if (!Exchange(fd, out, data, reply, in)) {
        // The connection failed, as opposed to the command.
        errno = EIO;
        return -1;
    }
    if (reply.error != 0) {
        errno = reply.error;
        return -1;
    }
    header->status = 0;
    header->masked_status = 0;
    header->host_status = 0;
    header->driver_status = 0;
    header->sb_len_wr = 0;
    header->info = 0;
    header->resid = 0;
    if (!out.toDevice) {
        const size_t n = std::min<size_t>(in.size(), header->dxfer_len);
        memcpy(header->dxferp, in.data(), n);
        // resid is what the server did not supply: a 512-byte read answered with 256 bytes gives
        // resid 256.
        header->resid = static_cast<int>(header->dxfer_len - n);
    }
    return 0;
}

ssize_t SeamWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t SeamRead(int fd, void* data, size_t size) { return ::read(fd, data, size); }

// Each listed disk's generic path is a character device of major 21 and minor 99 minus its index,
// and its native path a block device of major 8 and minor 16 times its index. Disk 1, for example,
// gets minors 98 and 16.
int SeamStat(const char* path, struct stat* status)
{
    for (size_t i = 0; i < seamDisks.size(); ++i) {
        const ExportedDisk& disk = seamDisks[i];
        if (disk.genericPath != path && disk.nativePath != path)
            continue;
        memset(status, 0, sizeof(*status));
        if (disk.genericPath == path) {
            status->st_mode = S_IFCHR | 0660;
            status->st_rdev = makedev(21, 99 - static_cast<unsigned>(i));
        } else {
            // A whole SCSI disk: major 8, minor a multiple of 16.
            status->st_mode = S_IFBLK | 0660;
            status->st_rdev = makedev(8, 16 * static_cast<unsigned>(i));
        }
        return 0;
    }
    return ::stat(path, status);
}

int64_t SeamNow() { return UXScsiSeam::native().nowSeconds(); }
// Sleeps return at once, so retry loops run straight through.
void SeamSleep(int) {}

// Installed by DataServerSeam and must stay alive while it is installed.
UXScsiSeam seamTable;

}  // namespace

// Serves until poll fails.
void ServeFakeData(int listener, const std::string& hostName, unsigned char transport)
{
    Server server(hostName, transport);
    server.run(listener);
}

// The socket is bound and listening before the child starts, so clients can connect as soon as the
// constructor returns; the path must fit sun_path with its terminating NUL. The listener is opened
// with SOCK_CLOEXEC, but the copy dup2 makes as descriptor 3 does not carry close-on-exec, so the
// child keeps only that one.
FakeDataServer::FakeDataServer(const std::string& socketPath, const std::string& hostName, unsigned char transport)
    : socketPath(socketPath)
{
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (listener < 0 || socketPath.size() >= sizeof(address.sun_path))
        throw std::runtime_error("FakeDataServer: cannot make a socket for " + socketPath);
    strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        throw std::runtime_error("FakeDataServer: cannot listen at " + socketPath);
    }
    // The server gets the listening socket as its descriptor 3 and nothing of ours beyond the
    // standard descriptors.
    const std::string program = FAKE_DATA_SERVER_PROGRAM;
    const std::string transportText = std::to_string(transport);
    const std::string parentText = std::to_string(getpid());
    // The child's arguments are the listener's descriptor number, the host name, the transport and
    // this process's id.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("3"),
                               const_cast<char*>(hostName.c_str()), const_cast<char*>(transportText.c_str()),
                               const_cast<char*>(parentText.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, listener, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(listener);
    if (rc != 0)
        throw std::runtime_error("FakeDataServer: cannot start " + program + ": " + strerror(rc));
    child = pid;
}

// Kills and reaps the server, then removes the socket file that bind created.
FakeDataServer::~FakeDataServer()
{
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::unlink(socketPath.c_str());
}

// Opens a connection for this one request and closes it; only a transport failure throws, and the
// reply's error code is not checked.
std::vector<unsigned char> FakeDataServer::admin(uint32_t kind, int32_t a, int32_t b, int32_t c,
                                                 const std::string& text)
{
    const int fd = Connect(socketPath);
    if (fd < 0)
        throw std::runtime_error("FakeDataServer: server not reachable");
    Request request = {};
    request.kind = kind;
    request.a = a;
    request.b = b;
    request.c = c;
    request.length = static_cast<uint32_t>(text.size());
    Reply reply;
    std::vector<unsigned char> in;
    const bool ok = Exchange(fd, request, std::vector<unsigned char>(text.begin(), text.end()), reply, in);
    ::close(fd);
    if (!ok)
        throw std::runtime_error("FakeDataServer: request failed");
    return in;
}

void FakeDataServer::injectErrno(int error, int count) { admin(kInject, error, count, 0, ""); }
void FakeDataServer::setNoChannel(bool on, uint32_t channel)
{
    admin(kNoChannel, on, static_cast<int32_t>(channel), 0, "");
}
void FakeDataServer::setShortPages(bool on) { admin(kShortPages, on, 0, 0, ""); }
void FakeDataServer::setDriverVersion(int first, int second, int third) { admin(kDriverVersion, first, second, third, ""); }
void FakeDataServer::addService(int number, const std::string& name) { admin(kAddService, number, 0, 0, name); }
void FakeDataServer::setLunStatus(uint32_t lba, uint32_t status)
{
    admin(kLunStatus, static_cast<int32_t>(lba), static_cast<int32_t>(status), 0, "");
}
void FakeDataServer::setQueueStatus(int queue, uint32_t highWater)
{
    admin(kQueueStatus, queue, static_cast<int32_t>(highWater), 0, "");
}
void FakeDataServer::link(uint32_t channelA, uint32_t channelB)
{
    admin(kLink, static_cast<int32_t>(channelA), static_cast<int32_t>(channelB), 0, "");
}
std::vector<unsigned char> FakeDataServer::stored(uint32_t lba) { return admin(kStored, static_cast<int32_t>(lba), 0, 0, ""); }
std::string FakeDataServer::exportedHostName(uint32_t channel)
{
    const std::vector<unsigned char> name = admin(kHostName, static_cast<int32_t>(channel), 0, 0, "");
    return std::string(name.begin(), name.end());
}
// An empty reply parses as 0.
int FakeDataServer::channelsInUse() { return static_cast<int>(GetBE32(admin(kChannels, 0, 0, 0, ""), 0)); }
int FakeDataServer::keepAlives() { return static_cast<int>(GetBE32(admin(kKeepAlives, 0, 0, 0, ""), 0)); }
int FakeDataServer::commands() { return static_cast<int>(GetBE32(admin(kCommands, 0, 0, 0, ""), 0)); }
void FakeDataServer::setOmitHostPage(bool on) { admin(kOmitHostPage, on, 0, 0, ""); }
void FakeDataServer::setHostNameLength(int length) { admin(kHostNameLength, length, 0, 0, ""); }
void FakeDataServer::setServiceEntry(int entry, int number, const std::string& name)
{
    admin(kServiceEntry, entry, number, 0, name);
}

void FakeDataServer::setMapEntry(int slot, const std::array<uint32_t, 6>& values)
{
    // The six words go in host byte order; the server writes them big-endian into the map.
    admin(kSetMapEntry, slot, 0, 0, std::string(reinterpret_cast<const char*>(values.data()), 24));
}

// Slot -1 clears every scripted entry.
void FakeDataServer::clearMapEntries() { admin(kSetMapEntry, -1, 0, 0, ""); }

std::vector<uint32_t> FakeDataServer::reads()
{
    const std::vector<unsigned char> data = admin(kReads, 0, 0, 0, "");
    std::vector<uint32_t> lbas;
    for (size_t offset = 0; offset + 4 <= data.size(); offset += 4)
        lbas.push_back(GetBE32(data, offset));
    return lbas;
}

std::vector<std::vector<unsigned char>> FakeDataServer::written(uint32_t lba)
{
    const std::vector<unsigned char> data = admin(kWritten, static_cast<int32_t>(lba), 0, 0, "");
    std::vector<std::vector<unsigned char>> blocks;
    // Splits the length-prefixed blocks that kWritten returns.
    for (size_t offset = 0; offset + 4 <= data.size();) {
        const size_t size = GetBE32(data, offset);
        blocks.emplace_back(data.begin() + static_cast<long>(offset + 4), data.begin() + static_cast<long>(offset + 4 + size));
        offset += 4 + size;
    }
    return blocks;
}

// A single disk, reached through socketPath.
DataServerSeam::DataServerSeam(const std::string& socketPath, const std::string& nodePath)
    : DataServerSeam(std::vector<ExportedDisk>{{socketPath, nodePath, ""}})
{
}

// Replaces any earlier disk list. The table starts from the native one, so every function not
// overridden here keeps its native behavior.
DataServerSeam::DataServerSeam(const std::vector<ExportedDisk>& disks)
{
    seamDisks = disks;
    seamTable = UXScsiSeam::native();
    seamTable.open = SeamOpen;
    seamTable.close = SeamClose;
    seamTable.ioctl = SeamIoctl;
    seamTable.write = SeamWrite;
    seamTable.read = SeamRead;
    seamTable.stat = SeamStat;
    seamTable.nowSeconds = SeamNow;
    seamTable.sleepMs = SeamSleep;
    UXScsiSeam::setForTesting(&seamTable);
}

DataServerSeam::~DataServerSeam()
{
    // Uninstalled before the list is cleared, so no seam function runs against an empty list.
    UXScsiSeam::setForTesting(nullptr);
    seamDisks.clear();
}

}  // namespace kwtest

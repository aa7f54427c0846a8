#include "FakeDataServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "scsi/UXScsiSeam.h"

namespace kwtest {

namespace {

enum Kind : uint32_t {
    kCommand = 0,
    kInject,
    kNoChannel,
    kShortPages,
    kDriverVersion,
    kAddService,
    kLunStatus,
    kQueueStatus,
    kLink,
    kStored,
    kHostName,
    kChannels,
    kKeepAlives,
    kCommands,
    kOmitHostPage,
    kHostNameLength,
    kReads,
    kWritten,
};

bool WriteAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A request: its kind, three numbers, the CDB (commands only), whether data goes to the device,
// the data length, then the data (to the device) or the text (admin).
struct Request {
    uint32_t kind;
    int32_t a, b, c;
    unsigned char cdb[16];
    uint32_t cdbLength;
    uint32_t toDevice;
    uint32_t length;
};

// A reply: the errno of the command (0 for success), the bytes that follow.
struct Reply {
    int32_t error;
    uint32_t length;
};

bool SendBlock(int fd, const void* head, size_t headSize, const std::vector<unsigned char>& body)
{
    return WriteAll(fd, head, headSize) && (body.empty() || WriteAll(fd, body.data(), body.size()));
}

int Connect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One round trip: the request with its data out, the reply with its data back. False when the
// server cannot be reached.
bool Exchange(int fd, const Request& request, const std::vector<unsigned char>& out, Reply& reply,
              std::vector<unsigned char>& in)
{
    if (!SendBlock(fd, &request, sizeof(request), out) || !ReadAll(fd, &reply, sizeof(reply)))
        return false;
    in.assign(reply.length, 0);
    return reply.length == 0 || ReadAll(fd, in.data(), in.size());
}

void PutBE32(std::vector<unsigned char>& data, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        data[offset + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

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

    void run(int listener);

private:
    void handle(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                std::vector<unsigned char>& out);
    void command(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                 std::vector<unsigned char>& out);
    void inquiry(const Request& request, std::vector<unsigned char>& out);
    uint32_t freeChannel(bool loadBalanced);
    // The channel whose LBA is lba, 0 when none.
    static uint32_t channelOf(uint32_t lba) { return lba > 0x100 && lba <= 0x1FF ? lba - 0x100 : 0; }

    std::string hostName;
    unsigned char transport;
    int version[3] = {11, 6, 0};
    int injectError = 0;
    int injectCount = 0;
    bool noChannel = false;
    // The channel number of a refusal (its LBA is always 0).
    uint32_t refusedChannel = 0;
    bool shortPages = false;
    bool inUse[256] = {};
    uint32_t lastBalanced = 0;
    std::map<uint32_t, std::string> exported;
    std::map<int, std::string> services;
    std::map<uint32_t, uint32_t> lunStatus;
    uint32_t queueStatus[8] = {};
    std::map<uint32_t, uint32_t> peers;
    std::map<uint32_t, std::deque<std::vector<unsigned char>>> queues;
    std::map<uint32_t, uint32_t> sequences;
    std::map<uint32_t, std::vector<unsigned char>> store;
    // Every write at an LBA outside the tables, in the order received.
    std::map<uint32_t, std::vector<std::vector<unsigned char>>> history;
    int keepAliveCount = 0;
    int commandCount = 0;
    bool omitHostPage = false;
    int hostNameLength = -1;
    std::vector<uint32_t> reads;
};

void Server::run(int listener)
{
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
        for (size_t i = 1; i < fds.size();) {
            bool keep = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                Request request;
                keep = ReadAll(fds[i].fd, &request, sizeof(request));
                std::vector<unsigned char> data;
                if (keep && (request.kind != kCommand || request.toDevice) && request.length > 0) {
                    data.resize(request.length);
                    keep = ReadAll(fds[i].fd, data.data(), data.size());
                }
                if (keep) {
                    Reply reply = {0, 0};
                    std::vector<unsigned char> out;
                    handle(request, data, reply, out);
                    reply.length = static_cast<uint32_t>(out.size());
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
        for (const auto& block : history[static_cast<uint32_t>(request.a)]) {
            const size_t at = out.size();
            out.resize(at + 4 + block.size());
            PutBE32(out, at, static_cast<uint32_t>(block.size()));
            memcpy(&out[at + 4], block.data(), block.size());
        }
        break;
    case kReads:
        out.assign(reads.size() * 4, 0);
        for (size_t i = 0; i < reads.size(); ++i)
            PutBE32(out, i * 4, reads[i]);
        break;
    default:
        reply.error = EINVAL;
    }
}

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

void Server::inquiry(const Request& request, std::vector<unsigned char>& out)
{
    const unsigned char* cdb = request.cdb;
    out.assign(request.length, 0);
    std::vector<unsigned char> page(128, 0);
    if ((cdb[1] & 1) == 0) {
        const char* vendor = "TRNW_FIO";
        const char* product = "SOCKET DISK     ";
        page[4] = 31;
        memcpy(&page[8], vendor, 8);
        memcpy(&page[16], product, 16);
        memcpy(&page[32], "0001", 4);
    } else if (cdb[2] == 0x00) {
        const unsigned char pages[] = {0x00, 0x80, 0x83, 0xC0};
        page[3] = static_cast<unsigned char>(omitHostPage ? sizeof(pages) - 1 : sizeof(pages));
        memcpy(&page[4], pages, page[3]);
    } else if (cdb[2] == 0x80) {
        page[1] = 0x80;
        page[3] = 8;
        memcpy(&page[4], "DS000001", 8);
    } else if (cdb[2] == 0xC0) {
        page[0] = static_cast<unsigned char>(((version[0] & 0xF) << 4) | (version[1] & 0xF));
        page[1] = static_cast<unsigned char>(version[2] & 0xF);
        page[2] = transport;
        const size_t n = std::min<size_t>(hostName.size(), 124);
        page[3] = static_cast<unsigned char>(hostNameLength >= 0 ? hostNameLength : static_cast<int>(n));
        memcpy(&page[4], hostName.data(), n);
    }
    memcpy(out.data(), page.data(), std::min(out.size(), page.size()));
}

void Server::command(const Request& request, const std::vector<unsigned char>& data, Reply& reply,
                     std::vector<unsigned char>& out)
{
    ++commandCount;
    if (injectCount != 0) {
        reply.error = injectError;
        if (injectCount > 0)
            --injectCount;
        return;
    }
    const unsigned char* cdb = request.cdb;
    if (cdb[0] == 0x12) {
        inquiry(request, out);
        return;
    }
    if (cdb[0] != 0x28 && cdb[0] != 0x2A) {
        out.assign(request.toDevice ? 0 : request.length, 0);
        return;
    }
    const uint32_t lba = (uint32_t(cdb[2]) << 24) | (uint32_t(cdb[3]) << 16) | (uint32_t(cdb[4]) << 8) | cdb[5];
    bool table = false;
    if (cdb[0] == 0x2A) {
        const uint32_t channel = channelOf(lba);
        if (lba == 36) {
            store[lba] = data;
            const uint32_t released = GetBE32(data, 4);
            if (released < 256)
                inUse[released] = false;
            exported.erase(released);
            queues.erase(FakeDataServer::lbaOf(released));
        } else if (lba == 44) {
            ++keepAliveCount;
            store[lba] = data;
        } else if (lba > 0x4100 && lba <= 0x41FF) {
            exported[lba - 0x4100] = std::string(reinterpret_cast<const char*>(data.data()),
                                                 strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
        } else if (channel != 0 && peers.count(channel)) {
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
        const uint32_t channel = freeChannel(lba == 4 || lba == 6);
        PutBE32(out, 0, channel == 0 ? refusedChannel : channel);
        PutBE32(out, 4, channel == 0 ? 0 : FakeDataServer::lbaOf(channel));
    } else if (lba == 38) {
        table = true;
        size_t entry = 0;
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
    } else if (lba > 0x5000 && lba <= 0x50FF) {
        const uint32_t channel = lba - 0x5000;
        uint64_t bytes = 0;
        if (!inUse[channel]) {
            bytes = 0xDEADBEEF;
        } else {
            for (const auto& message : queues[FakeDataServer::lbaOf(channel)])
                bytes += message.size();
        }
        PutBE32(out, 0, static_cast<uint32_t>(bytes >> 32));
        PutBE32(out, 4, static_cast<uint32_t>(bytes));
    } else if (channelOf(lba) != 0 && peers.count(channelOf(lba))) {
        auto& queue = queues[lba];
        if (!queue.empty()) {
            memcpy(out.data(), queue.front().data(), std::min(out.size(), queue.front().size()));
            queue.pop_front();
        }
    } else {
        auto found = store.find(lba);
        if (found != store.end())
            memcpy(out.data(), found->second.data(), std::min(out.size(), found->second.size()));
    }
    if (table && shortPages)
        out.resize(out.size() / 2);
}

// Client side of the seam: the server's path, the node that stands for the disk, and the
// descriptors opened on it (each a connection to the server).
std::vector<ExportedDisk> seamDisks;

const ExportedDisk* GenericNode(const char* path)
{
    for (const ExportedDisk& disk : seamDisks) {
        if (disk.genericPath == path)
            return &disk;
    }
    return nullptr;
}

bool IsNodeDescriptor(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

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
    memcpy(out.cdb, header->cmdp, std::min<size_t>(header->cmd_len, sizeof(out.cdb)));
    out.toDevice = header->dxfer_direction == SG_DXFER_TO_DEV ? 1 : 0;
    out.length = header->dxfer_len;
    std::vector<unsigned char> data;
    if (out.toDevice)
        data.assign(static_cast<unsigned char*>(header->dxferp),
                    static_cast<unsigned char*>(header->dxferp) + header->dxfer_len);
    Reply reply;
    std::vector<unsigned char> in;
    if (!Exchange(fd, out, data, reply, in)) {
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
        header->resid = static_cast<int>(header->dxfer_len - n);
    }
    return 0;
}

ssize_t SeamWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t SeamRead(int fd, void* data, size_t size) { return ::read(fd, data, size); }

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
void SeamSleep(int) {}

UXScsiSeam seamTable;

}  // namespace

FakeDataServer::FakeDataServer(const std::string& socketPath, const std::string& hostName, unsigned char transport)
    : socketPath(socketPath)
{
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (listener < 0 || socketPath.size() >= sizeof(address.sun_path))
        throw std::runtime_error("FakeDataServer: cannot make a socket for " + socketPath);
    strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        throw std::runtime_error("FakeDataServer: cannot listen at " + socketPath);
    }
    child = ::fork();
    if (child == 0) {
        Server server(hostName, transport);
        server.run(listener);
        _exit(0);
    }
    ::close(listener);
    if (child < 0)
        throw std::runtime_error("FakeDataServer: fork failed");
}

FakeDataServer::~FakeDataServer()
{
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::unlink(socketPath.c_str());
}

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
int FakeDataServer::channelsInUse() { return static_cast<int>(GetBE32(admin(kChannels, 0, 0, 0, ""), 0)); }
int FakeDataServer::keepAlives() { return static_cast<int>(GetBE32(admin(kKeepAlives, 0, 0, 0, ""), 0)); }
int FakeDataServer::commands() { return static_cast<int>(GetBE32(admin(kCommands, 0, 0, 0, ""), 0)); }
void FakeDataServer::setOmitHostPage(bool on) { admin(kOmitHostPage, on, 0, 0, ""); }
void FakeDataServer::setHostNameLength(int length) { admin(kHostNameLength, length, 0, 0, ""); }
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
    for (size_t offset = 0; offset + 4 <= data.size();) {
        const size_t size = GetBE32(data, offset);
        blocks.emplace_back(data.begin() + static_cast<long>(offset + 4), data.begin() + static_cast<long>(offset + 4 + size));
        offset += 4 + size;
    }
    return blocks;
}

DataServerSeam::DataServerSeam(const std::string& socketPath, const std::string& nodePath)
    : DataServerSeam(std::vector<ExportedDisk>{{socketPath, nodePath, ""}})
{
}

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
    UXScsiSeam::setForTesting(nullptr);
    seamDisks.clear();
}

}  // namespace kwtest

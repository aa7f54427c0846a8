/*
 * Stands in for the system calls of the SCSI pass-through: each fake call below reaches the device
 * table through the static active pointer, and kFakeSeam gathers them so that the constructor can
 * install them. An open hands out a descriptor number mapped to a node path, and later calls find
 * the node through that map. Every command, whether it comes by the SG_IO ioctl, a write or a
 * read, runs through Complete. Complete records the header and CDB, takes the next scripted reply
 * and writes back status, sense and INQUIRY data.
 */
#include "fakes/FakeScsiDevice.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "scsi/UXScsiSeam.h"

namespace kwtest {

// Set by the constructor and cleared by the destructor; the fake calls use it without a null
// check, so a FakeScsiDevice must exist while its seam is installed.
FakeScsiDevice* FakeScsiDevice::active = nullptr;

std::vector<unsigned char> FixedSense(unsigned char key, unsigned char asc, unsigned char ascq)
{
    // 18 bytes of sense; byte 7, the additional length, is 10 because 18 - 8 = 10.
    std::vector<unsigned char> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

ScsiReply CheckCondition(unsigned char key, unsigned char asc, unsigned char ascq)
{
    ScsiReply reply;
    // 0x02 is the CHECK CONDITION status.
    reply.status = 0x02;
    reply.sense = FixedSense(key, asc, ascq);
    return reply;
}

namespace {

FakeScsiNode* NodeOf(int descriptor)
{
    FakeScsiDevice* fake = FakeScsiDevice::active;
    auto open = fake->descriptors.find(descriptor);
    if (open == fake->descriptors.end())
        return nullptr;
    return &fake->nodes.at(open->second);
}

void PadCopy(unsigned char* to, const std::string& text, size_t width)
{
    // Fills the field with spaces, then copies at most width bytes: "FAKE DISK" in 16 gives 9
    // letters and 7 spaces, and a longer text is cut.
    memset(to, ' ', width);
    memcpy(to, text.data(), std::min(width, text.size()));
}

// The data an INQUIRY CDB asks for.
std::vector<unsigned char> InquiryData(const FakeScsiNode& node, const unsigned char* cdb)
{
    std::vector<unsigned char> data;
    // EVPD bit clear gives 36 bytes of standard data, with byte 4 = 31 (36 - 5).
    if ((cdb[1] & 0x01) == 0) {
        data.assign(36, 0);
        data[0] = node.peripheralType;
        data[4] = 31;
        PadCopy(&data[8], node.vendor, 8);
        PadCopy(&data[16], node.product, 16);
        PadCopy(&data[32], node.revision, 4);
    } else if (cdb[2] == 0x80) {
        data.assign(4, 0);
        data[1] = 0x80;
        // Byte 3 is the serial's length, so "SN0001" gives a 10-byte page.
        data[3] = static_cast<unsigned char>(node.serial.size());
        data.insert(data.end(), node.serial.begin(), node.serial.end());
    } else if (cdb[2] == 0x83 && !node.identificationPage.empty()) {
        data = node.identificationPage;
    } else if (cdb[2] == 0x83) {
        // The page is 16 bytes in all (a header with length 12, then a 4-byte designator header),
        // followed by the WWN's 8 bytes with the most significant byte first.
        data = {0, 0x83, 0, 12, 0x01, 0x03, 0x00, 0x08};
        for (int shift = 56; shift >= 0; shift -= 8)
            data.push_back(static_cast<unsigned char>(node.wwn >> shift));
    }
    return data;
}

// Runs the command of header on node as a completed command: data in, status and sense out.
int Complete(FakeScsiNode& node, sg_io_hdr_t* header, bool queueOnly)
{
    // Recorded before the reply is taken, so commands that fail with an errno are still counted.
    node.headers.push_back(*header);
    const unsigned char* cdb = header->cmdp;
    node.cdbs.emplace_back(cdb, cdb + header->cmd_len);
    ScsiReply reply;
    // With no scripted reply left, a default ScsiReply answers GOOD.
    if (!node.replies.empty()) {
        reply = node.replies.front();
        node.replies.pop_front();
    }
    if (reply.error != 0) {
        errno = reply.error;
        return -1;
    }
    // A queued write still uses up a reply and can fail with its errno, but nothing else is
    // written back, because FakeWrite passes a local copy.
    if (queueOnly)
        return 0;
    header->host_status = reply.host;
    header->status = reply.status;
    if (!reply.sense.empty() && header->sbp != nullptr) {
        // Sense is cut to the caller's mx_sb_len.
        const size_t n = std::min<size_t>(reply.sense.size(), header->mx_sb_len);
        memcpy(header->sbp, reply.sense.data(), n);
        header->sb_len_wr = static_cast<unsigned char>(n);
    }
    // INQUIRY data goes back only on GOOD status, truncated to dxfer_len; pages that are not built
    // leave the buffer untouched.
    if (reply.status == 0 && cdb[0] == 0x12 && header->dxferp != nullptr) {
        const std::vector<unsigned char> data = InquiryData(node, cdb);
        memcpy(header->dxferp, data.data(), std::min<size_t>(data.size(), header->dxfer_len));
    }
    return 0;
}

int FakeOpen(const char* path, int flags)
{
    (void)flags;
    FakeScsiDevice* fake = FakeScsiDevice::active;
    auto found = fake->nodes.find(path);
    if (found == fake->nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    FakeScsiNode& node = found->second;
    // Every attempt is counted, including busy and failed ones.
    ++node.opens;
    if (node.busyOpens != 0) {
        // A negative count is never lowered, so EBUSY continues for every open.
        if (node.busyOpens > 0)
            --node.busyOpens;
        errno = EBUSY;
        return -1;
    }
    if (node.openError != 0) {
        errno = node.openError;
        return -1;
    }
    // Descriptors start at 1000 and are never reused after a close.
    const int descriptor = fake->nextDescriptor++;
    fake->descriptors[descriptor] = path;
    return descriptor;
}

int FakeClose(int descriptor)
{
    if (FakeScsiDevice::active->descriptors.erase(descriptor) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int FakeIoctl(int descriptor, unsigned long request, void* argument)
{
    FakeScsiNode* node = NodeOf(descriptor);
    if (node == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The size requests pass a pointer to one int; GET_IDLUN fills two.
    int* size = static_cast<int*>(argument);
    switch (request) {
    case KW_SG_IO:
        return Complete(*node, static_cast<sg_io_hdr_t*>(argument), false);
    case KW_SG_GET_RESERVED_SIZE:
        if (node->reservedFails) {
            errno = EINVAL;
            return -1;
        }
        *size = node->reservedSize;
        return 0;
    case KW_SG_SET_RESERVED_SIZE:
        node->reservedAsks.push_back(*size);
        if (*size > node->reservedLimit) {
            errno = ENOMEM;
            return -1;
        }
        node->reservedSize = *size;
        return 0;
    case KW_SG_SCSI_RESET:
        node->resets.push_back(*size);
        if (node->resetError != 0) {
            errno = node->resetError;
            return -1;
        }
        return 0;
    case KW_SCSI_IOCTL_GET_IDLUN:
        if (node->host < 0) {
            errno = EINVAL;
            return -1;
        }
        // Packs host, channel, LUN and id into one word: host 2, channel 0, LUN 1 and id 3 give
        // 0x02000103.
        size[0] = static_cast<int>((static_cast<unsigned int>(node->host) << 24) |
                                   (static_cast<unsigned int>(node->channel & 0xFF) << 16) |
                                   (static_cast<unsigned int>(node->lun & 0xFF) << 8) |
                                   static_cast<unsigned int>(node->id & 0xFF));
        size[1] = 0;
        return 0;
    case KW_SCSI_IOCTL_GET_BUS_NUMBER:
        if (node->busNumber < 0) {
            errno = EINVAL;
            return -1;
        }
        *size = node->busNumber;
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

ssize_t FakeWrite(int descriptor, const void* header, size_t size)
{
    FakeScsiNode* node = NodeOf(descriptor);
    // A queued write or read must carry exactly one sg_io_hdr_t.
    if (node == nullptr || size != sizeof(sg_io_hdr_t)) {
        errno = node == nullptr ? EBADF : EINVAL;
        return -1;
    }
    sg_io_hdr_t queued;
    memcpy(&queued, header, sizeof(queued));
    return Complete(*node, &queued, true) < 0 ? -1 : static_cast<ssize_t>(size);
}

ssize_t FakeRead(int descriptor, void* header, size_t size)
{
    FakeScsiNode* node = NodeOf(descriptor);
    if (node == nullptr || size != sizeof(sg_io_hdr_t)) {
        errno = node == nullptr ? EBADF : EINVAL;
        return -1;
    }
    return Complete(*node, static_cast<sg_io_hdr_t*>(header), false) < 0 ? -1 : static_cast<ssize_t>(size);
}

int FakeStat(const char* path, struct stat* status)
{
    FakeScsiDevice* fake = FakeScsiDevice::active;
    auto found = fake->nodes.find(path);
    // Paths outside the table go to the real stat.
    if (found == fake->nodes.end())
        return ::stat(path, status);
    memset(status, 0, sizeof(*status));
    // The node's file type, with read and write for owner and group.
    status->st_mode = static_cast<mode_t>(found->second.fileType | 0660);
    status->st_rdev = makedev(found->second.major, found->second.minor);
    return 0;
}

bool FakeReadFile(const char* path, std::string& text)
{
    FakeScsiDevice* fake = FakeScsiDevice::active;
    auto found = fake->files.find(path);
    if (found == fake->files.end())
        return false;
    text = found->second;
    return true;
}

int64_t FakeNow() { return FakeScsiDevice::active->clock; }

void FakeSleep(int milliseconds)
{
    FakeScsiDevice::active->sleeps.push_back(milliseconds);
    // Each sleep adds only whole seconds: 1500 ms adds 1, and two sleeps of 500 ms add nothing.
    FakeScsiDevice::active->clock += milliseconds / 1000;
}

void* FakeMmap(size_t length, int protection, int descriptor, off_t offset)
{
    return ::mmap(nullptr, length, protection, MAP_SHARED, descriptor, offset);
}
int FakeMunmap(void* address, size_t length) { return ::munmap(address, length); }

// Aggregate initialisation, so the order must match UXScsiSeam's members.
const UXScsiSeam kFakeSeam = {FakeOpen, FakeClose,    FakeIoctl, FakeWrite, FakeRead,  FakeStat,
                              FakeReadFile, FakeNow, FakeSleep, FakeMmap,  FakeMunmap};

}  // namespace

FakeScsiDevice::FakeScsiDevice()
{
    // active is set before the seam is installed, so no fake call runs without it.
    active = this;
    UXScsiSeam::setForTesting(&kFakeSeam);
}

FakeScsiDevice::~FakeScsiDevice()
{
    UXScsiSeam::setForTesting(nullptr);
    active = nullptr;
}

size_t FakeScsiDevice::commandCount() const
{
    size_t count = 0;
    // Sums the CDBs over all nodes, failed commands included.
    for (const auto& node : nodes)
        count += node.second.cdbs.size();
    return count;
}

FakeScsiNode& FakeScsiDevice::add(const std::string& path, unsigned int minor)
{
    // Adding a path that already exists keeps that node's recorded state and only replaces its
    // minor number.
    FakeScsiNode& node = nodes[path];
    node.path = path;
    node.minor = minor;
    return node;
}

}  // namespace kwtest

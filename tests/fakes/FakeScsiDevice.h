#pragma once
// A table of SCSI devices that answer through the pass-through's system seam, for a machine
// without SCSI hardware. Each device is a generic node with a path and a device number; it
// answers INQUIRY (standard data and the serial number and identification pages) and every other
// command with GOOD, unless replies were scripted: each command then takes the next reply (an
// errno of the call, a host status, a SCSI status and sense bytes). Opens can be answered EBUSY
// or with another errno, and the clock only moves when the code under test sleeps.
//
// One object at a time installs itself as the seam when made and restores the Linux seam when
// destroyed. A forked child inherits its state.
#include <scsi/sg.h>
#include <sys/stat.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kwtest {

struct ScsiReply {
    // The errno with which the ioctl, write or read fails; 0 for a call that succeeds.
    int error = 0;
    unsigned short host = 0;
    unsigned char status = 0;
    std::vector<unsigned char> sense;
};

// Fixed-format sense data (response code 0x70) of key, ASC and ASCQ.
std::vector<unsigned char> FixedSense(unsigned char key, unsigned char asc, unsigned char ascq);
// A CHECK CONDITION reply with fixed-format sense data.
ScsiReply CheckCondition(unsigned char key, unsigned char asc, unsigned char ascq);

struct FakeScsiNode {
    std::string path;
    unsigned int major = 21;
    unsigned int minor = 0;
    // The file type stat reports (S_IFBLK for a disk's node).
    unsigned int fileType = S_IFCHR;
    // What the SCSI layer's address requests answer on this node: host, channel, id and LUN
    // (a negative host fails the request), and the bus number (negative: that request fails).
    int host = -1;
    int channel = 0;
    int id = 0;
    int lun = 0;
    int busNumber = -1;
    // The values of the device resets asked for, and the errno that fails them when not 0.
    std::vector<int> resets;
    int resetError = 0;
    // Opens answered EBUSY before one succeeds; -1 answers EBUSY forever.
    int busyOpens = 0;
    // The errno of every open when not 0 (after the busy ones).
    int openError = 0;
    // Inquiry data.
    unsigned char peripheralType = 0;
    std::string vendor = "FAKEVEND";
    std::string product = "FAKE DISK";
    std::string revision = "0001";
    std::string serial = "SN0001";
    uint64_t wwn = 0x5000c50012345678ULL;
    // When not empty, the whole identification page (0x83) in place of one built from wwn.
    std::vector<unsigned char> identificationPage;
    // The driver's reserved buffer: SG_GET_RESERVED_SIZE fails when reservedFails; SET accepts
    // amounts up to reservedLimit.
    bool reservedFails = false;
    int reservedSize = 32768;
    int reservedLimit = 0x800000;
    std::vector<int> reservedAsks;
    // Scripted answers, one per command; when none are left every command is GOOD.
    std::deque<ScsiReply> replies;
    // What the device saw: the request headers of its commands (data and sense pointers as given)
    // and their CDBs, and the number of opens tried.
    std::vector<sg_io_hdr_t> headers;
    std::vector<std::vector<unsigned char>> cdbs;
    int opens = 0;
};

class FakeScsiDevice {
public:
    FakeScsiDevice();
    ~FakeScsiDevice();
    FakeScsiDevice(const FakeScsiDevice&) = delete;
    FakeScsiDevice& operator=(const FakeScsiDevice&) = delete;

    // Adds a generic node path with minor number minor (major 21).
    FakeScsiNode& add(const std::string& path, unsigned int minor);
    FakeScsiNode& node(const std::string& path) { return nodes.at(path); }
    // Texts of system files ("/proc/scsi/sg/def_reserved_size"); others cannot be read.
    std::map<std::string, std::string> files;
    // The seconds of the clock, moved only by sleeps.
    int64_t clock = 0;
    std::vector<int> sleeps;
    // Descriptors open now.
    size_t openCount() const { return descriptors.size(); }
    // Commands that all devices saw.
    size_t commandCount() const;

    std::map<std::string, FakeScsiNode> nodes;
    std::map<int, std::string> descriptors;
    int nextDescriptor = 1000;

    static FakeScsiDevice* active;
};

}  // namespace kwtest

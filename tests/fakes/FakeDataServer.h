#pragma once
// A SAN data server for tests: one process, behind a UNIX socket, that answers the commands the
// SCSI socket transport sends to an exported disk. Client processes install DataServerSeam, which
// hands every command on the disk's node to the server, so several processes share one server's
// channels, messages and tables.
//
// What it serves: INQUIRY (vendor "TRNW_FIO", the supported-pages list and the host-name page
// 0xC0), free channels (load-balanced at LBA 4 and 6, handed out round-robin; plain at 8 and 10,
// the lowest free one), the host-name export at a channel's LBA + 0x4000, channel release (36),
// the service table (38), LUN status (42), keep-alive (44), queue status (46), the data map (64),
// bytes waiting (the channel + 0x5000), and messages at a channel's LBA. A channel c has the LBA
// 0x100 + c. A message written at a channel's LBA is kept under that LBA and read back there,
// unless the channel is linked to a peer: it then waits in the peer's queue until the peer reads.
//
// With a service listening through FakeSockDriver, every channel granted is bridged to the socket
// driver's pair of nodes 16 + 2c and 17 + 2c, and offered as a waiting connection once the client
// has exported its host name (the service asks for it as soon as it accepts): the client's
// messages go to the first node's queue, what the service queues in the second shows in the data
// map (sequence: the messages a version-2 client wrote), the bytes-waiting block and the channel's
// reads.
//
// Faults: an errno answered for the next commands, no free channel (LBA 0), short table pages
// (half the bytes, the rest reported as residue), any driver version in the host-name page, the
// host-name page left out of the supported-pages list, and a name length byte of any value.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kwtest {

class FakeDataServer {
public:
    // Starts the server process listening at socketPath (which must not exist yet). The server is
    // a program of its own (fake_data_server), started with exec: a forked copy of the test
    // process would inherit every lock that another of its threads held at the fork. It ends with
    // the thread that made it, which should be the test's main thread.
    FakeDataServer(const std::string& socketPath, const std::string& hostName = "dataserver",
                   unsigned char transport = 0xF2);
    // Stops the server process and removes the socket.
    ~FakeDataServer();
    FakeDataServer(const FakeDataServer&) = delete;
    FakeDataServer& operator=(const FakeDataServer&) = delete;

    const std::string& path() const { return socketPath; }

    // The next count commands fail with error (count -1: every command until cleared with 0, 0).
    void injectErrno(int error, int count);
    // Free-channel requests are refused: LBA 0, with channel as the channel number.
    void setNoChannel(bool on, uint32_t channel = 0);
    void setShortPages(bool on);
    void setDriverVersion(int first, int second, int third);
    // Adds a registered service (number 1 to 127, name of at most 12 characters).
    void addService(int number, const std::string& name);
    // The status word the LUN status block reports for lba.
    void setLunStatus(uint32_t lba, uint32_t status);
    void setQueueStatus(int queue, uint32_t highWater);
    // Messages written at one channel's LBA are read at the other's, both ways.
    void link(uint32_t channelA, uint32_t channelB);
    // What the server holds: the data last written at lba (empty when none), the host name a
    // channel exported, the channels in use, the keep-alive blocks received, the commands seen.
    std::vector<unsigned char> stored(uint32_t lba);
    std::string exportedHostName(uint32_t channel);
    int channelsInUse();
    int keepAlives();
    int commands();
    // The supported-pages list leaves out the host-name page (which is still answered).
    void setOmitHostPage(bool on);
    // Byte 3 of the host-name page (-1: the name's real length).
    void setHostNameLength(int length);
    // Entry entry of the service block (38): the number byte and up to 16 bytes of name at byte 4.
    // Once one is set, the block shows only entries set this way.
    void setServiceEntry(int entry, int number, const std::string& name);
    // Slot slot of the data map holds values (channel, bytes, sequence, and the three copies) on
    // top of what the server puts there; cleared again by clearMapEntries.
    void setMapEntry(int slot, const std::array<uint32_t, 6>& values);
    void clearMapEntries();
    // The LBAs below 64 read so far, in order (the free-channel and table requests).
    std::vector<uint32_t> reads();
    // Every block written at lba (not a linked channel's, not a table's), in the order received;
    // the last keep-alive block is stored(44).
    std::vector<std::vector<unsigned char>> written(uint32_t lba);

    // The LBA of channel c.
    static uint32_t lbaOf(uint32_t channel) { return 0x100 + channel; }

private:
    std::vector<unsigned char> admin(uint32_t kind, int32_t a, int32_t b, int32_t c, const std::string& text);

    std::string socketPath;
    pid_t child = -1;
};

// The server's whole life, in the fake data server program: answers the clients of listener (a
// listening UNIX socket) until the process is killed.
void ServeFakeData(int listener, const std::string& hostName, unsigned char transport);

// One exported disk as the seam shows it: its server, its generic node and its native node
// (empty: none), which stat reports as a whole SCSI disk.
struct ExportedDisk {
    std::string socketPath;
    std::string genericPath;
    std::string nativePath;
};

// Installs, in the calling process, a pass-through seam on which nodePath (a generic node) is an
// exported disk of the server at socketPath; every other path goes to the system. Sleeps of the
// pass-through return at once. Restores the system seam when destroyed.
class DataServerSeam {
public:
    DataServerSeam(const std::string& socketPath, const std::string& nodePath);
    // The same for several disks, of one server or several.
    explicit DataServerSeam(const std::vector<ExportedDisk>& disks);
    ~DataServerSeam();
    DataServerSeam(const DataServerSeam&) = delete;
    DataServerSeam& operator=(const DataServerSeam&) = delete;
};

}  // namespace kwtest

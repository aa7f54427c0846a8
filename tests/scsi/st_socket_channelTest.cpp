// Channel allocation on the exported disks of fake data servers: the load-balanced and plain
// requests, the disks passed over, binding, the host-name export and the release.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "StDiskFixture.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CTimeStamp.h"
#include "scsi/st_readcache.h"
#include "scsi/st_socket.h"

namespace scsitest {
namespace st_socket_channel_test {

// The free-channel requests among the blocks a server was asked for (LBAs 4 and 6 load-balanced,
// 8 and 10 plain): the module's status threads read blocks of their own meanwhile.
std::vector<uint32_t> ChannelRequests(const std::vector<uint32_t>& reads)
{
    std::vector<uint32_t> requests;
    for (uint32_t lba : reads) {
        if (lba == 4 || lba == 6 || lba == 8 || lba == 10)
            requests.push_back(lba);
    }
    return requests;
}

// Reads four bytes at offset as a big-endian unsigned value, so the bytes 00 00 01 01 give 0x101.
// The caller must keep offset + 4 within data.size(), because operator[] does no bounds check.
uint32_t Be32(const std::vector<unsigned char>& data, size_t offset)
{
    return (uint32_t(data[offset]) << 24) | (uint32_t(data[offset + 1]) << 16) | (uint32_t(data[offset + 2]) << 8) |
           data[offset + 3];
}

// Fixture for channel allocation against exported fake-server disks. A socket returned by Detected
// belongs to the caller, and the tests wrap it in unique_ptr. Each detection adds that host's disk
// to ModuleInfo, so two detections give num_disks of 2.
class StChannelTest : public StDiskFixture {
protected:
    // A client socket whose detection already ran for host.
    st_socket* Detected(const std::string& host)
    {
        // Client-side socket, as in every test here. Detection runs on it right away, so the disk
        // is already in ModuleInfo before any create_channel call.
        st_socket* socket = new st_socket(1);
        socket->detect_disks(host);
        return socket;
    }
};

// The channel goes to the first and only detected disk, and the socket is registered in that
// disk's socket_map under its LBA. The info files, the log line, the host-name block and the
// release all carry the same channel and LBA.
TEST_F(StChannelTest, GrantedChannelIsBoundNamedAndReleased)
{
    kwtest::FakeDataServer& server = Server("srva");
    Export(server);
    SetLevel("1");
    st_socket* socket = new st_socket(1);
    std::string host = "srva*c1*8400";

    ASSERT_TRUE(socket->create_channel(host, 5, SCSI_TRANSPORT_FCP)) << ::testing::PrintToString(TransportTexts());
    // Load-balanced request on an FCP disk.
    EXPECT_EQ(ChannelRequests(server.reads()), std::vector<uint32_t>{6});
    // The LBA the fake server hands out for channel 1; the logged line expects it as 0x101.
    const uint32_t lba = kwtest::FakeDataServer::lbaOf(1);
    EXPECT_EQ(socket->channel, 1u);
    EXPECT_EQ(socket->lba_num, lba);
    EXPECT_EQ(socket->service_num, 5u);
    EXPECT_EQ(socket->disk, ModuleInfo.disks[0]);
    EXPECT_EQ(socket->uuid, "Channel1");
    EXPECT_EQ(socket->select_request.slot, 1u);
    EXPECT_TRUE(socket->get_state() & st_socket::ST_CHANNEL_INIT);
    ASSERT_NE(socket->readcache, nullptr);
    EXPECT_EQ(socket->readcache->uuid, "Channel1");
    EXPECT_EQ(ModuleInfo.disks[0]->num_channels.value(), 1u);
    ASSERT_EQ(ModuleInfo.disks[0]->socket_map.count(lba), 1u);
    EXPECT_EQ(ModuleInfo.disks[0]->socket_map[lba]->socket, socket);
    EXPECT_EQ(ReadText(socket->get_info_dir() + "/channel"), "1");
    EXPECT_EQ(ReadText(socket->get_info_dir() + "/lba"), std::to_string(lba));
    EXPECT_EQ(ReadText(socket->get_info_dir() + "/disk"), "/dev/sda");
    // The whole mangled text shows in the lines; only "srva" was asked for.
    EXPECT_TRUE(Logged("Established Connection to Host [srva*c1*8400] through Channel [1] LBA Number [0x101] "
                       "Service Number[5] LUN [/dev/sda]"));
    EXPECT_EQ(ModuleInfo.discovered_data_servers.count("srva"), 1u);

    // The host-name block went to the channel's LBA + 0x4000.
    char name[512] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(server.exportedHostName(1), name);
    EXPECT_EQ(server.channelsInUse(), 1);

    // Closing a connected socket gives the channel back at LBA 36.
    socket->state |= st_socket::ST_CHANNEL_HELD;
    delete socket;
    EXPECT_EQ(server.channelsInUse(), 0);
    // The release block holds the big-endian LBA in bytes 0 to 3 and the channel number in bytes 4
    // to 7, with the other 504 bytes zero. For LBA 0x101 it starts 00 00 01 01 00 00 00 01.
    const std::vector<unsigned char> release = server.stored(36);
    ASSERT_EQ(release.size(), 512u);
    EXPECT_EQ(Be32(release, 0), lba);
    EXPECT_EQ(Be32(release, 4), 1u);
    EXPECT_EQ(std::vector<unsigned char>(release.begin() + 8, release.end()), std::vector<unsigned char>(504, 0));
    EXPECT_EQ(ModuleInfo.disks[0]->num_channels.value(), 0u);
    EXPECT_TRUE(ModuleInfo.disks[0]->socket_map.empty());
    EXPECT_TRUE(Logged("Released Channel [1] LBA Number [0x101] Service Number[5] LUN [/dev/sda]"));
}

// The request LBA depends only on the transport and on whether the setting is exactly "1". An
// absent setting or "0" gives the load-balanced request, 6 for FCP and 4 for iSCSI. The setting
// "1" gives the plain request, 10 for FCP and 8 for iSCSI.
TEST_F(StChannelTest, RequestLbaFollowsTransportAndLoadBalancer)
{
    kwtest::FakeDataServer& fcp = Server("srvf", 0xF2);
    kwtest::FakeDataServer& iscsi = Server("srvi", 0xDE);
    Export(fcp);
    Export(iscsi);
    std::unique_ptr<st_socket> detector(Detected("srvf"));
    detector->detect_disks("srvi");
    ASSERT_EQ(ModuleInfo.num_disks, 2u);

    struct Case {
        const char* setting;
        std::string host;
        scsi_transport_type transport;
        uint32_t request;
    } cases[] = {
        {nullptr, "srvf", SCSI_TRANSPORT_FCP, 6}, {nullptr, "srvi", SCSI_TRANSPORT_ISCSI, 4},
        {"0", "srvi", SCSI_TRANSPORT_ISCSI, 4},   {"1", "srvf", SCSI_TRANSPORT_FCP, 10},
        {"1", "srvi", SCSI_TRANSPORT_ISCSI, 8},
    };
    for (Case& c : cases) {
        KWPlatformInfo info(0, 0);
        // The field is deleted first so that the previous case's setting cannot carry over into a
        // case that leaves it absent.
        info.deleteField("Stowhand", "nDisableSCSITransportLoadBalancer");
        if (c.setting != nullptr)
            SetString("Stowhand", "nDisableSCSITransportLoadBalancer", c.setting);
        // Resets the cached flag so that create_channel reads the setting again. Afterwards the
        // flag must be 1 only for "1" and 0 otherwise.
        disable_load_balancer = -1;
        kwtest::FakeDataServer& server = c.transport == SCSI_TRANSPORT_FCP ? fcp : iscsi;
        // Both servers keep every read across cases, so only the reads made after this point are
        // filtered for this case.
        const size_t before = server.reads().size();
        std::unique_ptr<st_socket> socket(new st_socket(1));
        ASSERT_TRUE(socket->create_channel(c.host, 3, c.transport)) << c.host;
        const std::vector<uint32_t> reads = server.reads();
        EXPECT_EQ(ChannelRequests(std::vector<uint32_t>(reads.begin() + static_cast<long>(before), reads.end())),
                  std::vector<uint32_t>{c.request})
            << c.host << " " << (c.setting ? c.setting : "absent");
        EXPECT_EQ(disable_load_balancer, c.setting != nullptr && std::string(c.setting) == "1" ? 1 : 0);
    }
}

std::vector<int> g_sleeps;
// Tracking callback that records the milliseconds of each sleep, in order, into g_sleeps.
int RecordSleep(JYSLEEP_TrackingRecord* record)
{
    g_sleeps.push_back(record->milliseconds);
    return 0;
}

TEST_F(StChannelTest, ServerWithoutFreeChannelsFailsAfterBothPhases)
{
    kwtest::FakeDataServer& server = Server("srva");
    Export(server);
    // A refusal is the LBA 0, whatever channel number comes with it.
    server.setNoChannel(true, 7);
    SetLevel("1");
    std::unique_ptr<st_socket> socket(new st_socket(1));
    std::string host = "srva*c1*8400";
    // Detection runs before sleep tracking is switched on, so every interval recorded belongs to
    // create_channel alone.
    ASSERT_TRUE(socket->detect_disks("srva") == false);
    g_sleeps.clear();
    JYSLEEP_CallbackFuncPtr = RecordSleep;
    JYSLEEP_Tracking = 1;
    const bool created = socket->create_channel(host, 9, SCSI_TRANSPORT_FCP);
    JYSLEEP_Tracking = 0;
    JYSLEEP_CallbackFuncPtr = nullptr;
    EXPECT_FALSE(created);
    // Three load-balanced attempts at 6 are followed by three plain attempts at 10, and each of
    // the six is followed by a 1 ms sleep.
    EXPECT_EQ(ChannelRequests(server.reads()), (std::vector<uint32_t>{6, 6, 6, 10, 10, 10}));
    // Every failed attempt, the last of each phase too, is followed by the interval.
    EXPECT_EQ(g_sleeps, std::vector<int>(6, 1));
    EXPECT_EQ(socket->disk, nullptr);
    EXPECT_FALSE(socket->get_state() & st_socket::ST_CHANNEL_INIT);
    EXPECT_TRUE(Logged("Failed to allocate channel.Will continue to check for free channel for [srva*c1*8400][9]"));
    EXPECT_TRUE(Logged("Load balancer is disabled or load balanced channel allocation failed for [srva*c1*8400][9]"));
    EXPECT_TRUE(Logged("Failed to allocate channel.Soft error and will continue to check for free channel for "
                       "[srva*c1*8400][9]"));
    EXPECT_TRUE(Logged("Failed to create channel for [srva*c1*8400][9].Hard error."));
}

// Driver versions 11.6.1 and 11.7.0 both differ from the library's 0xb:0x6:0, so both disks are
// rejected before any free-channel request is read. An iSCSI request on the FCP-only disk is
// rejected as well.
TEST_F(StChannelTest, DisksOfAnotherTransportOrDriverAreNeverUsed)
{
    kwtest::FakeDataServer& newer = Server("srv1");
    kwtest::FakeDataServer& later = Server("srv2");
    newer.setDriverVersion(11, 6, 1);
    later.setDriverVersion(11, 7, 0);
    Export(newer);
    Export(later);
    std::unique_ptr<st_socket> socket(Detected("srv1"));
    socket->detect_disks("srv2");
    ASSERT_EQ(ModuleInfo.num_disks, 2u);

    for (std::string host : {"srv1", "srv2"}) {
        std::unique_ptr<st_socket> client(new st_socket(1));
        EXPECT_FALSE(client->create_channel(host, 1, SCSI_TRANSPORT_FCP)) << host;
    }
    EXPECT_TRUE(ChannelRequests(newer.reads()).empty());
    EXPECT_TRUE(ChannelRequests(later.reads()).empty());
    EXPECT_TRUE(Logged("Disk [/dev/sda] driver version [0xb:0x6:0x1] libzelk.so version [0xb:0x6:0] detected version "
                       "imcompatiability"));
    EXPECT_TRUE(Logged("Disk [/dev/sdb] driver version [0xb:0x7:0] libzelk.so version [0xb:0x6:0] detected version "
                       "imcompatiability"));

    std::unique_ptr<st_socket> client(new st_socket(1));
    std::string host = "srv1";
    EXPECT_FALSE(client->create_channel(host, 1, SCSI_TRANSPORT_ISCSI));
    EXPECT_TRUE(Logged("Disk [/dev/sda] available transport type [FCP] preferred transport type [Internet SCSI]"));
}

// The server is named localhost but is asked for by its dotted address, and a channel is still
// granted on its disk.
TEST_F(StChannelTest, ServerNamedByTheDottedAddressOfTheExportingHost)
{
    kwtest::FakeDataServer& server = Server("localhost");
    Export(server);
    std::unique_ptr<st_socket> socket(new st_socket(1));
    std::string host = "127.0.0.1";
    ASSERT_TRUE(socket->create_channel(host, 2, SCSI_TRANSPORT_FCP));
    EXPECT_EQ(server.channelsInUse(), 1);
}

// No disk is exported for srvz, so detection throws KwException out of create_channel. The failure
// is logged with the detection message wrapped inside it.
TEST_F(StChannelTest, DetectionFailureEndsTheCreation)
{
    Export(Server("srva"));
    std::unique_ptr<st_socket> socket(new st_socket(1));
    std::string host = "srvz";
    EXPECT_THROW(socket->create_channel(host, 1, SCSI_TRANSPORT_FCP), KwException);
    EXPECT_TRUE(Logged("Get Free Channel Failed [st_socket::detect_disks(): SAN Data Server: No TRNW_FIO disk exists]"));
}

// Once scsi_exception_occurrence is set, release_channel returns false and writes nothing at LBA
// 36. The channel therefore stays counted on the server, and the socket keeps ST_CHANNEL_INIT.
TEST_F(StChannelTest, StoppedTransportSendsNoRelease)
{
    kwtest::FakeDataServer& server = Server("srva");
    Export(server);
    std::unique_ptr<st_socket> socket(new st_socket(1));
    std::string host = "srva";
    ASSERT_TRUE(socket->create_channel(host, 1, SCSI_TRANSPORT_FCP));
    ModuleInfo.scsi_exception_occurrence = 1;
    EXPECT_FALSE(socket->release_channel());
    EXPECT_TRUE(socket->get_state() & st_socket::ST_CHANNEL_INIT);
    EXPECT_TRUE(server.stored(36).empty());
    EXPECT_TRUE(Logged("SCSI exception detected"));
    EXPECT_EQ(server.channelsInUse(), 1);
}

}  // namespace st_socket_channel_test
}  // namespace scsitest

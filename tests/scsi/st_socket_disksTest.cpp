// Detection of the exported disks of fake data servers through the device inventory, the
// module-wide disk table with its threads and teardown, and the host-name matching.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "StDiskFixture.h"
#include "config/KWPlatformInfo.h"
#include "scsi/UXScsiTarget.h"
#include "scsi/st_socket.h"

namespace scsitest {
namespace st_socket_disks_test {

// Names compare by their text before the first dot, case-sensitively: "host.a.b" and "host.c"
// match on "host", "Host" and "host" do not, and the two addresses match because both begin "10".
TEST(StSocketHostNames, UniqueHostNamesDecide)
{
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"host.dom", "host", true},    {"host", "host.dom", true},  {"host.a.b", "host.c", true},
        {"Host", "host", false},       {"host1", "host", false},    {"host", "hostx.dom", false},
        {"10.0.0.1", "10.0.0.2", true},  // names only: the address comparison is the callers'
    };
    for (Case& c : cases)
        EXPECT_EQ(st_socket::compare_host_name(c.a, c.b), c.same) << c.a << " / " << c.b;
    std::string fqdn = "srv.example.dom";
    // The unique host name is the text before the first dot.
    EXPECT_EQ(st_socket::get_unique_host_name(fqdn), "srv");

    std::string name;
    // 0xDE and 0xF2 have names; 0, 0xDF and any other code give UNKNOWN.
    for (auto type : {std::make_pair(0xDEu, "Internet SCSI"), std::make_pair(0xF2u, "FCP"),
                      std::make_pair(0u, "UNKNOWN"), std::make_pair(0xDFu, "UNKNOWN")}) {
        st_socket::get_disk_tx_type(type.first, name);
        EXPECT_EQ(name, type.second);
    }
}

class StDiskTest : public StDiskFixture {};

TEST_F(StDiskTest, DisksOfTheAskedServerAreListedOnce)
{
    // Two servers with different transports; the second one's name carries a domain.
    kwtest::FakeDataServer& a = Server("srva", 0xF2);
    kwtest::FakeDataServer& b = Server("srvb.other.dom", 0xDE);
    Export(a);
    Export(b);
    SetLevel("3");
    std::unique_ptr<st_socket> socket(new st_socket(2));

    // Both servers are exported, yet only the disk whose host name matches srva is added; false is
    // returned on success here.
    EXPECT_FALSE(socket->detect_disks("srva.dom"));
    ASSERT_EQ(ModuleInfo.num_disks, 1u);
    st_disk_t* disk = ModuleInfo.disks[0];
    EXPECT_EQ(disk->dev_path, "/dev/sda");
    EXPECT_EQ(disk->host_name, "srva");
    EXPECT_EQ(disk->transport, 0xF2u);
    EXPECT_EQ(disk->vendor_id, "TRNW_FIO");
    EXPECT_EQ(disk->serial_num, "DS000001");
    EXPECT_EQ(disk->version, 2);
    EXPECT_EQ(disk->vpd_flags, uint32_t(VPD_PAGE_80 | VPD_PAGE_83 | VPD_PAGE_HOST_NAME));
    EXPECT_EQ(disk->alloc_flags, 0xFu);
    EXPECT_EQ(disk->driver_version[0], 11);
    EXPECT_EQ(disk->driver_version[1], 6);
    EXPECT_EQ(disk->driver_version[2], 0);
    // All three targets of the disk are open.
    for (UXScsiTarget* target : {disk->io_target, disk->keep_alive_target, disk->status_target})
        EXPECT_TRUE(target != nullptr && target->isOpen());
    // Each of the eight queues holds its own index, 0 to 7.
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(disk->queues[i].index, i);
    // The first detection marks init done and starts the keep-alive and LUN status threads.
    EXPECT_TRUE(disk_init_done);
    EXPECT_NE(ModuleInfo.keep_alive_thread, nullptr);
    EXPECT_NE(ModuleInfo.lun_status_thread, nullptr);
    EXPECT_EQ(ModuleInfo.data_server_version, 2);
    // The server is recorded under the name asked for, "srva.dom", not under the disk's host name.
    EXPECT_EQ(ModuleInfo.discovered_data_servers.count("srva.dom"), 1u);
    EXPECT_TRUE(Logged("Disk [/dev/sda] is connected through transport type [FCP]"));
    EXPECT_TRUE(Logged("FQDN[srva.dom]:UHN[srva] matched FQDN[srva]:UHN[srva]"));
    EXPECT_TRUE(Logged("does not match FQDN[srvb.other.dom]:UHN[srvb]"));
    // One iSCSI discovery is run for the newly asked server.
    ASSERT_EQ(IscsiCalls().size(), 1u);
    EXPECT_EQ(IscsiCalls()[0], "-m discovery -t st -p srva.dom");

    // A known server: no command and no login, only the lock.
    const int commands = Commands();
    // A server already recorded is skipped: no new command and no second discovery.
    socket->detect_disks("srva.dom");
    EXPECT_EQ(Commands(), commands);
    EXPECT_EQ(IscsiCalls().size(), 1u);
    EXPECT_TRUE(Logged("Skipping discovering disks from [srva.dom]"));
    EXPECT_EQ(ModuleInfo.num_disks, 1u);

    // A server without disks: the table still holds some, so detection succeeds.
    EXPECT_NO_THROW(socket->detect_disks("srvc"));
    EXPECT_EQ(ModuleInfo.num_disks, 1u);
    EXPECT_EQ(ModuleInfo.discovered_data_servers.count("srvc"), 0u);

    // The other server's disk joins the table.
    socket->detect_disks("srvb");
    ASSERT_EQ(ModuleInfo.num_disks, 2u);
    EXPECT_EQ(ModuleInfo.disks[1]->dev_path, "/dev/sdb");
    EXPECT_EQ(ModuleInfo.disks[1]->transport, 0xDEu);
    EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 0u);
    // The lock file lies in the instance's temporary directory.
    EXPECT_TRUE(kwtest::PathExists(m_tmp + "/diskdetection.lock"));
}

TEST_F(StDiskTest, EmptyTableIsAnError)
{
    Export(Server("srva"));
    std::unique_ptr<st_socket> socket(new st_socket(1));
    try {
        socket->detect_disks("srvz");
        FAIL() << "no exception";
    } catch (KwException& e) {
        // formatError puts the function name before the message, and the errno is -1.
        EXPECT_EQ(e.formatError(), "st_socket::detect_disks(): SAN Data Server: No TRNW_FIO disk exists");
        EXPECT_EQ(e.getErrno(), -1);
    }
    EXPECT_TRUE(Logged("No TRNW_FIO disk exists"));
    // A host without disks is tried again, login included.
    EXPECT_THROW(socket->detect_disks("srvz"), KwException);
    EXPECT_EQ(IscsiCalls().size(), 2u);
}

TEST_F(StDiskTest, ServerNamedByTheAddressOfTheExportingHost)
{
    Export(Server("localhost"));
    std::unique_ptr<st_socket> socket(new st_socket(1));
    // Asking by address still finds the disk that the server named localhost exports.
    socket->detect_disks("127.0.0.1");
    ASSERT_EQ(ModuleInfo.num_disks, 1u);
    EXPECT_EQ(ModuleInfo.disks[0]->host_name, "localhost");
}

TEST_F(StDiskTest, DiskThatDoesNotListTheHostNamePageStopsTheTransport)
{
    kwtest::FakeDataServer& server = Server("srva");
    // Without the host-name page the disk still joins the table, but with an empty host name and
    // transport 0; the exception flag is set and the keep-alive run flag is cleared.
    server.setOmitHostPage(true);
    Export(server);
    std::unique_ptr<st_socket> socket(new st_socket(1));
    socket->detect_disks("srva");
    ASSERT_EQ(ModuleInfo.num_disks, 1u);
    st_disk_t* disk = ModuleInfo.disks[0];
    EXPECT_EQ(disk->host_name, "");
    EXPECT_EQ(disk->transport, 0u);
    EXPECT_EQ(disk->vpd_flags, uint32_t(VPD_PAGE_80 | VPD_PAGE_83));
    EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 1u);
    EXPECT_EQ(ModuleInfo.keep_alive_run.load(), 0);
    EXPECT_TRUE(Logged("Disk [/dev/sda] does not support Host name VPD"));
    EXPECT_TRUE(Logged("SAN Data Server: Disk /dev/sda does not support Host name VPD"));
    EXPECT_TRUE(Logged("Disk [/dev/sda] is connected through transport type [UNKNOWN]"));
}

TEST_F(StDiskTest, DiskThatCannotBeOpenedIsLeftOutWhole)
{
    // The exported disk's node cannot be opened, so the disk is left out; with the table empty,
    // detection throws and no server is recorded.
    Export(Server("srva"), false);
    std::unique_ptr<st_socket> socket(new st_socket(1));
    EXPECT_THROW(socket->detect_disks("srva"), KwException);
    EXPECT_TRUE(Logged("Failed to append disk [/dev/gone0] to disk list due to exception"));
    EXPECT_EQ(ModuleInfo.num_disks, 0u);
    EXPECT_TRUE(ModuleInfo.discovered_data_servers.empty());
}

TEST_F(StDiskTest, HostNameLongerThanTheReplyIsCut)
{
    // "srva." plus 119 characters is 124; the server reports a length of 200, and the stored name
    // is the 124-character name, with nothing behind it.
    const std::string name = "srva." + std::string(119, 'x');
    kwtest::FakeDataServer& server = Server(name);
    server.setHostNameLength(200);
    Export(server);
    std::unique_ptr<st_socket> socket(new st_socket(1));
    socket->detect_disks("srva");
    ASSERT_EQ(ModuleInfo.num_disks, 1u);
    EXPECT_EQ(ModuleInfo.disks[0]->host_name, name);
}

TEST_F(StDiskTest, TeardownEndsTheThreadsAndTheNextDetectionStartsAfresh)
{
    Export(Server("srva"));
    std::unique_ptr<st_socket> socket(new st_socket(1));
    socket->detect_disks("srva");
    ASSERT_EQ(ModuleInfo.num_disks, 1u);

    // The keep-alive thread sleeps a minute between passes; teardown does not wait for that.
    delete_disk_list();
    EXPECT_EQ(ModuleInfo.keep_alive_thread, nullptr);
    EXPECT_EQ(ModuleInfo.lun_status_thread, nullptr);
    EXPECT_EQ(ModuleInfo.keep_alive_thread_ended.load(), 1);
    EXPECT_EQ(ModuleInfo.lun_status_thread_ended.load(), 1);
    EXPECT_EQ(ModuleInfo.disks[0], nullptr);
    EXPECT_FALSE(disk_init_done);
    EXPECT_TRUE(ModuleInfo.discovered_data_servers.empty());
    EXPECT_TRUE(Logged("Keep alive messages thread exited"));
    EXPECT_TRUE(Logged("Async status updation thread exited"));
    // Queue 7 is the last of each disk's eight writers.
    EXPECT_TRUE(Logged("Async disk queue writer for disk [/dev/sda] queue [7] exited"));
    EXPECT_TRUE(Logged("Released resources for disk [/dev/sda]"));

    // After teardown, detection starts over: a second discovery and the thread-ended flag back at
    // 0.
    socket->detect_disks("srva");
    EXPECT_EQ(ModuleInfo.num_disks, 1u);
    EXPECT_EQ(IscsiCalls().size(), 2u);
    EXPECT_EQ(ModuleInfo.keep_alive_thread_ended.load(), 0);
}

TEST_F(StDiskTest, FullTableRefusesFurtherDisks)
{
    Export(Server("srva"));
    std::unique_ptr<st_socket> socket(new st_socket(1));
    // Each of the 256 slots gets an empty disk whose queues all have writer_exited set.
    disk_init_done = true;
    for (st_disk_t*& slot : ModuleInfo.disks) {
        slot = new st_disk_t;
        for (st_disk_queue& queue : slot->queues)
            queue.writer_exited = 1;
    }
    // With 256 disks in the table, the newly found disk is refused and logged.
    ModuleInfo.num_disks = 256;
    socket->detect_disks("srva");
    EXPECT_EQ(ModuleInfo.num_disks, 256u);
    EXPECT_TRUE(Logged("Disk table is full, ignoring disk [/dev/sda]"));
}

TEST_F(StDiskTest, LockFileFallsBackToTmp)
{
    // Clearing the cached path makes the next call choose it again.
    DiskDetectionLockFilePath.clear();
    EXPECT_EQ(disk_detection_lock_path(), m_tmp + "/diskdetection.lock");
    // A temporary directory that does not exist makes the choice fall back to /tmp.
    SetString("Base", "dORVANTATEMPDIR", m_dir / "missing");
    DiskDetectionLockFilePath.clear();
    EXPECT_EQ(disk_detection_lock_path(), "/tmp/diskdetection.lock");
    // Chosen once per process.
    SetString("Base", "dORVANTATEMPDIR", m_tmp);
    EXPECT_EQ(disk_detection_lock_path(), "/tmp/diskdetection.lock");
    // Cleared so later tests choose the path again.
    DiskDetectionLockFilePath.clear();
}

TEST_F(StDiskTest, RetrySettingsFallBackWhenAbsentOrZero)
{
    struct Setting {
        const char* name;
        int32_t* global;
        int32_t fallback;
    } settings[] = {
        {"nTRNWDiskDetectionMaxRetries", &DiskDetectionMaxRetries, 3},
        {"nTRNWDiskDetectionRetryInterval", &DiskDetectionRetryInterval, 1000},
        {"nTRNWChannelAllocationMaxRetries", &ChannelAllocationMaxRetries, 3},
        {"nTRNWChannelAllocationRetryInterval", &ChannelAllocationRetryInterval, 1000},
    };
    // The text stored (null: none) and the value read (-1: the setting's fallback).
    const std::pair<const char*, int32_t> values[] = {{nullptr, -1}, {"0", -1}, {"x", -1}, {"7", 7}};
    // For each value, every setting is deleted, then stored if the value has text, and each global
    // is set to -1 so the read has to write it.
    for (const auto& value : values) {
        KWPlatformInfo info(0, 0);
        for (const Setting& setting : settings) {
            info.deleteField("Stowhand", setting.name);
            if (value.first != nullptr)
                SetString("Stowhand", setting.name, value.first);
            *setting.global = -1;
        }
        std::unique_ptr<st_socket> socket(new st_socket(1));
        // Reads both pairs of settings into the globals.
        socket->get_disk_detection_retry_limits();
        socket->get_channel_allocation_retry_limits();
        for (const Setting& setting : settings)
            EXPECT_EQ(*setting.global, value.second < 0 ? setting.fallback : value.second)
                << setting.name << " " << (value.first != nullptr ? value.first : "absent");
    }
    // The logged lines show the value 7 that was read.
    EXPECT_TRUE(Logged("TRNW_FIO Disk detection maximum retries[7]"));
    EXPECT_TRUE(Logged("TRNW_FIO Disk detection retry interval [7] milliseconds"));
    EXPECT_TRUE(Logged("TRNW_FIO Channel allocation maximum retries[7]"));
    EXPECT_TRUE(Logged("TRNW_FIO Channel allocation retry interval [7] milliseconds"));
}

TEST_F(StDiskTest, DataServerPackageIsAskedForUntilTheListCanBeRead)
{
    // With neither install field set the answer is false and the cached value stays -1; 1301 alone
    // gives false and caches 0; after a reset, 1304 gives true and caches 1.
    EXPECT_FALSE(st_socket::is_fibre_sh_installed());
    EXPECT_EQ(fibre_sh_installed, -1);
    SetString("Installer/Subsystems/1301", "nINSTALL", "1");
    EXPECT_FALSE(st_socket::is_fibre_sh_installed());
    EXPECT_EQ(fibre_sh_installed, 0);
    fibre_sh_installed = -1;
    SetString("Installer/Subsystems/1304", "nINSTALL", "1");
    EXPECT_TRUE(st_socket::is_fibre_sh_installed());
    EXPECT_EQ(fibre_sh_installed, 1);
}

}  // namespace st_socket_disks_test
}  // namespace scsitest

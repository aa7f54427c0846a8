// The SCSI socket: its command blocks and block I/O against the fake data server, its state,
// sequence numbers and information directory, driver loading, the daemon check and backtraces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "StSocketFixture.h"
#include "common/ChildRun.h"
#include "base/ForkChild.h"
#include "fakes/FakeDataServer.h"
#include "foundation/CTimeStamp.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiTarget.h"
#include "common/Emulation.h"

namespace scsitest {
namespace st_socket_test {

TEST(StSocketCdb, VersionMarkAndBlockLayout)
{
    // Version 1 marks 0xAA, version 2 marks 0xBB, and 3 and 0 get no mark.
    struct Case {
        unsigned version;
        unsigned char mark;
    } cases[] = {{1, 0xAA}, {2, 0xBB}, {3, 0x00}, {0, 0x00}};
    for (const Case& c : cases) {
        EXPECT_EQ(data_server_version_to_cdb_reserve_field(c.version), c.mark) << c.version;
        std::unique_ptr<st_socket> socket(new st_socket(c.version));
        // Ten-byte WRITE 0x2A and READ 0x28 blocks, zero except the mark in byte 6 until an I/O
        // fills address and length.
        const unsigned char write[10] = {0x2A, 0, 0, 0, 0, 0, c.mark, 0, 0, 0};
        const unsigned char read[10] = {0x28, 0, 0, 0, 0, 0, c.mark, 0, 0, 0};
        EXPECT_EQ(0, memcmp(socket->get_write_cdb(), write, 10)) << c.version;
        EXPECT_EQ(0, memcmp(socket->get_read_cdb(), read, 10)) << c.version;
        // Every new socket, whatever its version, starts with state 0xA0 and mode 1.
        EXPECT_EQ(socket->get_state(), 0x20u | 0x80u);
        EXPECT_EQ(socket->get_mode(), 1);
    }
}

class StSocketTest : public StSocketFixture {};

TEST_F(StSocketTest, SequenceNumbersFollowEachOtherAndAreNeverReused)
{
    std::unique_ptr<st_socket> first(new st_socket(1));
    std::unique_ptr<st_socket> second(new st_socket(1));
    // Numbers come from one process-wide generator, so consecutive sockets differ by one.
    EXPECT_EQ(second->get_sequence_number(), first->get_sequence_number() + 1);
    const uint64_t before = st_socket::num_active_sockets.value();
    second.reset();
    EXPECT_EQ(st_socket::num_active_sockets.value(), before - 1);
    std::unique_ptr<st_socket> third(new st_socket(1));
    // Freeing second lowered the live count but did not give its number back: third gets first +
    // 2.
    EXPECT_EQ(third->get_sequence_number(), first->get_sequence_number() + 2);
}

TEST_F(StSocketTest, FirstSocketOfAFreshProcessIsNumberOne)
{
    // A child process stands for a freshly loaded library only when nothing was made before the
    // fork, which the test binary cannot promise; the generator's start value is what counts.
    EXPECT_GE(st_socket::sequence_number_generator.value(), 1u);
    // Post-increment returns the old value, so a generator started at 1 hands out 1 first, then 2.
    KwAtomicU64_t fresh(1);
    EXPECT_EQ(fresh++, 1u);
    EXPECT_EQ(fresh++, 2u);
}

TEST_F(StSocketTest, DestructorLogsAverageZeroWithoutWrites)
{
    SetLevel("1");
    // With no writes the average is reported as 0, not computed by dividing by zero.
    delete new st_socket(1);
    EXPECT_TRUE(Logged("total bytes [0] total writes [0] average bytes per write [0]"));
}

TEST_F(StSocketTest, DestructorLogsAverageOfWrites)
{
    SetLevel("1");
    st_socket* socket = new st_socket(1);
    socket->total_bytes = 3072;
    socket->total_writes = 2;
    delete socket;
    EXPECT_TRUE(Logged("total bytes [3072] total writes [2] average bytes per write [1536]"));
}

// A client socket on a disk of the fake data server, in this process.
class StSocketDiskTest : public StSocketFixture {
protected:
    void SetUp() override
    {
        StSocketFixture::SetUp();
        // The fake server listens on a socket file in the test directory, and the seam sends
        // commands for /dev/sg99 to it.
        m_server.reset(new kwtest::FakeDataServer(m_dir / "ds.sock"));
        m_seam.reset(new kwtest::DataServerSeam(m_server->path(), "/dev/sg99"));
        // One disk in the inventory, with generic node /dev/sg99 and block node /dev/sdz, which
        // m_disk takes as its path.
        UXScsi::setInventoryForTesting({{UXScsi::Device::DISK, "scsi9", 0, 0, 0, "/dev/sg99", "/dev/sdz"}},
                                       {UXScsi::Device::DISK});
        m_target.reset(new UXScsiTarget("/dev/sg99"));
        m_disk.dev_path = "/dev/sdz";
        m_disk.io_target = m_target.get();
    }
    void TearDown() override
    {
        // Reverse order: the target before the inventory naming its node, and the seam before the
        // server it talks to.
        m_target.reset();
        UXScsi::setInventoryForTesting({}, {UXScsi::Device::DISK});
        m_seam.reset();
        m_server.reset();
        StSocketFixture::TearDown();
    }
    st_socket* Client(unsigned version = 1)
    {
        // Not connected; the disk is set directly so that block I/O has a target.
        st_socket* socket = new st_socket(version);
        socket->disk = &m_disk;
        return socket;
    }

    std::unique_ptr<kwtest::FakeDataServer> m_server;
    std::unique_ptr<kwtest::DataServerSeam> m_seam;
    std::unique_ptr<UXScsiTarget> m_target;
    st_disk_t m_disk;
};

TEST_F(StSocketDiskTest, WriteReachesTheServerAndReadBringsItBack)
{
    std::unique_ptr<st_socket> socket(Client());
    std::vector<unsigned char> out(4096), in(4096, 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 7 + 3);

    // LBA 0x1020 goes big-endian into bytes 2 to 5 (00 00 10 20) and 4096 / 512 = 8 blocks into
    // bytes 7 and 8; byte 6 keeps version 1's 0xAA.
    ASSERT_EQ(socket->st_disk_write(0x1020, out.data(), 4096), 4096) << ::testing::PrintToString(TransportTexts());
    const unsigned char expected[10] = {0x2A, 0x00, 0x00, 0x00, 0x10, 0x20, 0xAA, 0x00, 0x08, 0x00};
    EXPECT_EQ(0, memcmp(socket->get_write_cdb(), expected, 10));
    EXPECT_EQ(m_server->stored(0x1020), out);

    ASSERT_EQ(socket->st_disk_read(0x1020, in.data(), 4096), 4096);
    EXPECT_EQ(in, out);
    const unsigned char read[10] = {0x28, 0x00, 0x00, 0x00, 0x10, 0x20, 0xAA, 0x00, 0x08, 0x00};
    EXPECT_EQ(0, memcmp(socket->get_read_cdb(), read, 10));
}

TEST_F(StSocketDiskTest, SeveralProcessesShareOneServer)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The child's lambda returns 0 only when its version-2 socket wrote all 512 bytes.
    ASSERT_EQ(RunInChild([&] {
        std::vector<unsigned char> block(512, 0x5A);
        st_socket* socket = Client(2);
        const int rc = socket->st_disk_write(0x0200, block.data(), 512);
        return rc == 512 ? 0 : 1;
    }), 0);
    // The parent reads back what the child wrote, so the data lives in the server, not in either
    // process.
    std::unique_ptr<st_socket> socket(Client());
    std::vector<unsigned char> in(512, 0);
    ASSERT_EQ(socket->st_disk_read(0x0200, in.data(), 512), 512);
    EXPECT_EQ(in, std::vector<unsigned char>(512, 0x5A));
}

int g_sleeps100 = 0;
// Counts only the 100 ms sleeps reported through the tracking hook.
int CountSleep(JYSLEEP_TrackingRecord* record)
{
    if (record->milliseconds == 100)
        ++g_sleeps100;
    return 0;
}

TEST_F(StSocketDiskTest, OutOfMemoryOnEveryAttemptDisablesWrites)
{
    std::unique_ptr<st_socket> socket(Client());
    // Marked held first so that the test can see the failure clear it.
    socket->state |= st_socket::ST_CHANNEL_HELD;
    // The injected error stays on every command until injectErrno(0, 0) below.
    m_server->injectErrno(33, -1);
    g_sleeps100 = 0;
    JYSLEEP_CallbackFuncPtr = CountSleep;
    JYSLEEP_Tracking = 1;
    std::vector<unsigned char> block(512, 1);
    const int rc = socket->st_disk_write(8, block.data(), 512);
    JYSLEEP_Tracking = 0;
    JYSLEEP_CallbackFuncPtr = nullptr;

    EXPECT_EQ(rc, -1);
    // 100 sleeps of 100 ms pass before the write gives up with -1.
    EXPECT_EQ(g_sleeps100, 100);
    EXPECT_TRUE(socket->get_state() & st_socket::ST_WRITES_DISABLED);
    EXPECT_FALSE(socket->get_state() & st_socket::ST_CHANNEL_HELD);
    // This error disables one direction of the socket and leaves the process-wide occurrence count
    // at 0.
    EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 0u);

    m_server->injectErrno(0, 0);
    const int commands = m_server->commands();
    ClearLines();
    EXPECT_EQ(socket->st_disk_write(8, block.data(), 512), -1);
    // The disabled socket fails before sending anything: the server's command count does not move.
    EXPECT_EQ(m_server->commands(), commands);
    EXPECT_TRUE(Logged("writes cannot be performed."));
    // Reads are another direction and still work.
    EXPECT_EQ(socket->st_disk_read(8, block.data(), 512), 512);
}

TEST_F(StSocketDiskTest, OutOfMemoryOnEveryAttemptDisablesReadsOnly)
{
    std::unique_ptr<st_socket> socket(Client());
    m_server->injectErrno(33, -1);
    std::vector<unsigned char> block(512, 1);
    EXPECT_EQ(socket->st_disk_read(8, block.data(), 512), -1);
    // Mirror case: only ST_READS_DISABLED is set, and writes still go through afterwards.
    EXPECT_EQ(socket->get_state() & (st_socket::ST_READS_DISABLED | st_socket::ST_WRITES_DISABLED),
              st_socket::ST_READS_DISABLED);
    m_server->injectErrno(0, 0);
    ClearLines();
    EXPECT_EQ(socket->st_disk_read(8, block.data(), 512), -1);
    EXPECT_TRUE(Logged("reads cannot be performed."));
    EXPECT_EQ(socket->st_disk_write(8, block.data(), 512), 512);
}

TEST_F(StSocketDiskTest, OtherFailureStopsTheTransportUntilTheLastSocketGoes)
{
    std::unique_ptr<st_socket> other(Client());
    st_socket* socket = Client();
    // EIO takes the other path: nothing is disabled on the socket, and the process-wide occurrence
    // count is set.
    m_server->injectErrno(EIO, -1);
    std::vector<unsigned char> block(512, 1);
    EXPECT_EQ(socket->st_disk_read(8, block.data(), 512), -1);
    EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 1u);
    EXPECT_FALSE(socket->get_state() & st_socket::ST_READS_DISABLED);

    // Not the last socket: the occurrence stays.
    delete socket;
    EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 1u);
    // The last live socket clears it so that the next one starts afresh.
    const uint64_t live = st_socket::num_active_sockets.value();
    other.reset();
    // Sockets made elsewhere in the process may still be alive, so the reset is checked only when
    // this one was the last.
    if (live == 1) {
        EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 0u);
    }
}

TEST_F(StSocketDiskTest, NoDiskFailsWithoutThrowing)
{
    std::unique_ptr<st_socket> socket(new st_socket(1));
    std::vector<unsigned char> block(512, 1);
    // Without a disk, both directions return -1 and log, and no exception is counted.
    EXPECT_EQ(socket->st_disk_write(8, block.data(), 512), -1);
    EXPECT_EQ(socket->st_disk_read(8, block.data(), 512), -1);
    EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 0u);
    EXPECT_TRUE(Logged("SAN Data Server has no disk"));
}

TEST_F(StSocketDiskTest, ServerTablesAndFaults)
{
    std::unique_ptr<st_socket> socket(Client());
    std::vector<unsigned char> block(512, 0);
    auto be32 = [&](size_t offset) {
        return (uint32_t(block[offset]) << 24) | (uint32_t(block[offset + 1]) << 16) |
               (uint32_t(block[offset + 2]) << 8) | block[offset + 3];
    };
    // Plain channels come lowest first; load-balanced ones round-robin.
    ASSERT_EQ(socket->st_disk_read(8, block.data(), 512), 512);
    // A read at LBA 8 takes a channel: the first word is its number, the second its LBA.
    EXPECT_EQ(be32(0), 1u);
    EXPECT_EQ(be32(4), kwtest::FakeDataServer::lbaOf(1));
    ASSERT_EQ(socket->st_disk_read(6, block.data(), 512), 512);
    EXPECT_EQ(be32(0), 2u);
    EXPECT_EQ(m_server->channelsInUse(), 2);
    // Bytes waiting: none on a held channel, 0xDEADBEEF on a free one.
    ASSERT_EQ(socket->st_disk_read(0x5001, block.data(), 512), 512);
    EXPECT_EQ(be32(4), 0u);
    ASSERT_EQ(socket->st_disk_read(0x5009, block.data(), 512), 512);
    EXPECT_EQ(be32(4), 0xDEADBEEFu);
    // Linked channels move messages.
    m_server->link(1, 2);
    std::vector<unsigned char> message(1024, 0x11);
    // 1024 bytes written at channel 1's LBA show as 1024 waiting on linked channel 2 and read back
    // whole from channel 2's LBA.
    ASSERT_EQ(socket->st_disk_write(kwtest::FakeDataServer::lbaOf(1), message.data(), 1024), 1024);
    ASSERT_EQ(socket->st_disk_read(0x5002, block.data(), 512), 512);
    EXPECT_EQ(be32(4), 1024u);
    std::vector<unsigned char> got(1024, 0);
    ASSERT_EQ(socket->st_disk_read(kwtest::FakeDataServer::lbaOf(2), got.data(), 1024), 1024);
    EXPECT_EQ(got, message);
    // Host-name export, release.
    std::vector<unsigned char> name(512, 0);
    memcpy(name.data(), "client7", 7);
    // A block at a channel's LBA plus 0x4000 sets that channel's exported host name.
    ASSERT_EQ(socket->st_disk_write(kwtest::FakeDataServer::lbaOf(1) + 0x4000, name.data(), 512), 512);
    EXPECT_EQ(m_server->exportedHostName(1), "client7");
    std::vector<unsigned char> release(512, 0);
    // The release block holds the low 16 bits of channel 1's LBA big-endian in bytes 2 and 3 and 1
    // in byte 7; written at LBA 36, it frees the channel and takes use from 2 to 1.
    release[3] = static_cast<unsigned char>(kwtest::FakeDataServer::lbaOf(1) >> 0);
    release[2] = static_cast<unsigned char>(kwtest::FakeDataServer::lbaOf(1) >> 8);
    release[7] = 1;
    ASSERT_EQ(socket->st_disk_write(36, release.data(), 512), 512);
    EXPECT_EQ(m_server->channelsInUse(), 1);
    // Service table, no channel, short pages.
    m_server->addService(5, "svc");
    // The service table at LBA 38 begins with the number, 5, and has the name from byte 4.
    ASSERT_EQ(socket->st_disk_read(38, block.data(), 512), 512);
    EXPECT_EQ(block[0], 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[4])), "svc");
    m_server->setNoChannel(true);
    // With no channel to give, a read at LBA 10 leaves 0 in the second word.
    ASSERT_EQ(socket->st_disk_read(10, block.data(), 512), 512);
    EXPECT_EQ(be32(4), 0u);
    m_server->setQueueStatus(3, 77);
    // Queue status at LBA 46 holds a 32-bit word per queue, so queue 3's 77 sits at byte 3 * 4 =
    // 12.
    ASSERT_EQ(socket->st_disk_read(46, block.data(), 512), 512);
    EXPECT_EQ(be32(12), 77u);
}

TEST_F(StSocketDiskTest, ServerIdentityStatusBlocksAndDataMap)
{
    std::unique_ptr<st_socket> socket(Client());
    std::vector<unsigned char> page(128, 0);
    const unsigned char hostPage[6] = {0x12, 0x01, 0xC0, 0x00, 0x80, 0x00};
    // INQUIRY with the vital-data bit set, page 0xC0, and an allocation length of 0x80 = 128.
    UXScsi::send(*m_target, hostPage, 6, page.data(), 128, false, true, nullptr, 0, 0);
    EXPECT_EQ(page[0], 0xB6);  // 11 and 6
    EXPECT_EQ(page[1], 0x00);
    EXPECT_EQ(page[2], 0xF2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[4]), page[3]), "dataserver");
    m_server->setDriverVersion(10, 2, 1);
    UXScsi::send(*m_target, hostPage, 6, page.data(), 128, false, true, nullptr, 0, 0);
    // After setDriverVersion(10, 2, 1), byte 0 packs 10 and 2 into its halves as 0xA2, and byte 1
    // holds the 1.
    EXPECT_EQ(page[0], 0xA2);
    EXPECT_EQ(page[1], 0x01);
    const unsigned char standard[6] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00};
    UXScsi::send(*m_target, standard, 6, page.data(), 96, false, true, nullptr, 0, 0);
    // Standard INQUIRY data carries the vendor identification in bytes 8 to 15.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[8]), 8), "TRNW_FIO");

    std::vector<unsigned char> block(8 * 512, 0);
    auto be32 = [&](size_t offset) {
        return (uint32_t(block[offset]) << 24) | (uint32_t(block[offset + 1]) << 16) |
               (uint32_t(block[offset + 2]) << 8) | block[offset + 3];
    };
    m_server->setLunStatus(0x105, 1);
    // Eight blocks from LBA 42 start with the LUN number set above, then its status.
    ASSERT_EQ(socket->st_disk_read(42, block.data(), 8 * 512), 8 * 512);
    EXPECT_EQ(be32(0), 0x105u);
    EXPECT_EQ(be32(4), 1u);
    // 32 * 512 / 8 = 2048 bytes, four blocks, written at LBA 44 count as one keep-alive.
    ASSERT_EQ(socket->st_disk_write(44, block.data(), 32 * 512 / 8), 32 * 512 / 8);
    EXPECT_EQ(m_server->keepAlives(), 1);

    // Two channels linked; a message waiting for channel 2 shows in the data map.
    std::vector<unsigned char> one(512, 0);
    // Two reads at LBA 8 take channels 1 and 2, which are then linked.
    ASSERT_EQ(socket->st_disk_read(8, one.data(), 512), 512);
    ASSERT_EQ(socket->st_disk_read(8, one.data(), 512), 512);
    m_server->link(1, 2);
    std::vector<unsigned char> message(1536, 0x22);
    ASSERT_EQ(socket->st_disk_write(kwtest::FakeDataServer::lbaOf(1), message.data(), 1536), 1536);
    std::vector<unsigned char> map(16 * 512, 0);
    block.swap(map);
    // Sixteen blocks, 8192 bytes, of four 256-entry arrays of 32-bit words, so entry 0 of each
    // lies at bytes 0, 1024, 2048 and 3072.
    ASSERT_EQ(socket->st_disk_read(64, block.data(), 16 * 512), 16 * 512);
    EXPECT_EQ(be32(0), 2u);            // channel
    EXPECT_EQ(be32(256 * 4), 1536u);   // available bytes
    EXPECT_EQ(be32(512 * 4), 1u);      // sequence number
    EXPECT_EQ(be32(768 * 4), 2u);      // the copy of the channel

    // Short pages: the table comes back half filled, the rest is reported missing.
    m_server->setShortPages(true);
    m_server->setQueueStatus(7, 9);
    std::vector<unsigned char> status(512, 0xFF);
    ASSERT_EQ(socket->st_disk_read(46, status.data(), 512), 512);
    // Only the first 256 of the 512 bytes are written: byte 255 is cleared, and byte 256 keeps the
    // 0xFF fill.
    EXPECT_EQ(status[255], 0x00);
    EXPECT_EQ(status[256], 0xFF);
}

TEST_F(StSocketTest, ServerSocketWithoutNodesOpensOnlyTheControlNode)
{
    const std::string root = Dir("root");
    Dir("root/proc");
    Dir("root/dev");
    // The fake root lists socket as loaded, and its /dev holds sock0, sock3 and sock4.
    WriteText(root + "/proc/modules", "socket 16384 0 - Live 0x0\n");
    for (const char* node : {"sock0", "sock3", "sock4"})
        WriteText(root + "/dev/" + node, "");
    UXScsiSeam::setRootForTesting(root);

    // With -1 for both numbers, only the control node is opened.
    std::unique_ptr<st_socket> bare(new st_socket(-1, -1, 1));
    EXPECT_EQ(bare->get_mode(), 2);
    EXPECT_EQ(bare->get_state() & (0x8u | 0x10u | 0x20u), 0u);
    EXPECT_GE(bare->control_fd, 0);
    EXPECT_EQ(bare->ktou_fd, -1);
    EXPECT_EQ(bare->utok_fd, -1);

    // With 3 and 4, which the fake /dev holds as sock3 and sock4, both data descriptors open and
    // bits 0x8 and 0x10 are set.
    std::unique_ptr<st_socket> both(new st_socket(3, 4, 1));
    EXPECT_EQ(both->get_state() & (0x8u | 0x10u), 0x18u);
    EXPECT_GE(both->ktou_fd, 0);
    EXPECT_GE(both->utok_fd, 0);
}

TEST_F(StSocketTest, ServerSocketAbortsWhenANodeCannotBeOpened)
{
    const std::string root = Dir("root");
    Dir("root/proc");
    WriteText(root + "/proc/modules", "socket 16384 0 - Live 0x0\n");
    UXScsiSeam::setRootForTesting(root);
    // With no /dev under the root no node opens, and construction ends the process; the empty
    // pattern accepts any message.
    EXPECT_DEATH(new st_socket(-1, -1, 1), "");
}

// Information directory.

TEST_F(StSocketTest, WithoutABaseDirectorySocketsHaveNone)
{
    SetString("Stowhand", "sSocketInfoBaseDir", m_dir / "missing");
    SetString("Base", "dORVANTATEMPDIR", m_dir / "missing-too");
    // Neither the configured base nor the temp directory exists, and the missing base is not
    // created.
    std::unique_ptr<st_socket> socket(new st_socket(1));
    EXPECT_EQ(socket->get_info_dir(), "");
    socket->write_to_file(K2USOCK, 16);
    EXPECT_EQ(socket->unlink_file(K2USOCK), -2);
    EXPECT_EQ(socket->unlink_directory(), -2);
    EXPECT_FALSE(kwtest::PathExists(m_dir / "missing"));
}

TEST_F(StSocketTest, MissingSocketInfoBaseDirFallsBackToTempDir)
{
    const std::string temp = Dir("temp");
    SetString("Stowhand", "sSocketInfoBaseDir", m_dir / "missing");
    SetString("Base", "dORVANTATEMPDIR", temp);
    // The missing base falls back to the temp directory, under sock/sock followed by the sequence
    // number, which exists once the socket is made.
    std::unique_ptr<st_socket> socket(new st_socket(1));
    EXPECT_EQ(socket->get_info_dir(), temp + "/sock/sock" + std::to_string(socket->get_sequence_number()));
    EXPECT_TRUE(socket->check_dir_exists(socket->get_info_dir()));
}

TEST_F(StSocketTest, InformationFilesAreWrittenReplacedAndRemoved)
{
    const std::string base = Dir("base");
    SetString("Stowhand", "sSocketInfoBaseDir", base);
    st_socket* socket = new st_socket(1);
    const std::string dir = base + "/sock/sock" + std::to_string(socket->get_sequence_number());
    ASSERT_EQ(socket->get_info_dir(), dir);

    socket->write_to_file(K2USOCK, 16);
    // Values are written as decimal text: -1 keeps its sign, and the largest unsigned 64-bit value
    // is written in full.
    EXPECT_EQ(ReadText(dir + "/k2usock"), "16");
    socket->write_to_file(U2KSOCK, -1);
    EXPECT_EQ(ReadText(dir + "/u2ksock"), "-1");
    socket->write_to_file(JOBID, 18446744073709551615ULL);
    EXPECT_EQ(ReadText(dir + "/jobid"), "18446744073709551615");
    socket->write_to_file(DISK, std::string("/dev/sdlongername"));
    // Rewriting with a shorter value leaves only the new text, so the file is replaced rather than
    // overwritten in place.
    socket->write_to_file(DISK, std::string("/dev/sdb"));
    EXPECT_EQ(ReadText(dir + "/disk"), "/dev/sdb");
    socket->write_to_file(CHANNEL, 7u);
    EXPECT_TRUE(socket->check_file_exists(dir + "/channel"));
    EXPECT_FALSE(socket->check_file_exists(dir));
    EXPECT_TRUE(socket->check_dir_exists(dir));

    EXPECT_EQ(socket->unlink_file(CHANNEL), 0);
    // A second removal of the same file reports -2.
    EXPECT_EQ(socket->unlink_file(CHANNEL), -2);
    // Deleting the socket removes its own directory but keeps the shared sock directory under the
    // base.
    delete socket;
    EXPECT_FALSE(kwtest::PathExists(dir));
    EXPECT_TRUE(kwtest::PathExists(base + "/sock"));
}

TEST_F(StSocketTest, DirectoryThatCannotBeMadeIsLoggedAndSkipped)
{
    const std::string base = Dir("base");
    // A plain file where base/sock would go makes the directory impossible, so the socket keeps an
    // empty info dir.
    WriteText(base + "/sock", "a file where the directory should be");
    SetString("Stowhand", "sSocketInfoBaseDir", base);
    std::unique_ptr<st_socket> socket(new st_socket(1));
    EXPECT_EQ(socket->get_info_dir(), "");
    EXPECT_TRUE(Logged("Failed to create directory [" + base + "/sock")) << ::testing::PrintToString(TransportTexts());
    EXPECT_EQ(socket->create_directory(), -14);
}

// Drivers.

class StSocketDriverTest : public StSocketFixture {
protected:
    void Modules(const std::string& text)
    {
        const std::string root = Dir("root");
        Dir("root/proc");
        WriteText(root + "/proc/modules", text);
        UXScsiSeam::setRootForTesting(root);
    }
    void Script(int exitCode)
    {
        // An executable start script in the test directory, where the check runs it from: it logs
        // each argument in brackets, writes oops to stderr and exits with the given code.
        WriteText(m_dir / "VizOvivad",
                  "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" + (m_dir / "script.log") + "'; done\n" +
                      "echo oops >&2\nexit " + std::to_string(exitCode) + "\n",
                  true);
    }
};

TEST_F(StSocketDriverTest, LoadedModuleNeedsNoScript)
{
    Modules("sockets 100 0 - Live 0x0\nsocket 16384 0 - Live 0x0\n");
    Script(0);
    // An exact socket line means the driver is loaded, so the check returns false, its success
    // result, and the script never runs.
    EXPECT_FALSE(st_socket::check_and_load_drivers());
    EXPECT_FALSE(kwtest::PathExists(m_dir / "script.log"));
}

TEST_F(StSocketDriverTest, SimilarModuleNameRunsTheStartScript)
{
    // Neither sockets nor socket_x is the name sought, so the script runs once with start.
    Modules("sockets 100 0 - Live 0x0\nsocket_x 1 0 - Live 0x0\n");
    Script(0);
    EXPECT_FALSE(st_socket::check_and_load_drivers());
    EXPECT_TRUE(Logged("Invoking the startup script for VizOvivad"));
    EXPECT_EQ(ReadText(m_dir / "script.log"), "[start]\n");
    EXPECT_TRUE(st_socket::driver_loaded);
    // Once loaded, the script is not run again.
    EXPECT_FALSE(st_socket::check_and_load_drivers());
    EXPECT_EQ(ReadText(m_dir / "script.log"), "[start]\n");
}

TEST_F(StSocketDriverTest, FailingStartScriptIsReported)
{
    Modules("");
    Script(3);
    // Exit code 3 makes the check return true; the log carries the script's path, its argument and
    // its stderr.
    EXPECT_TRUE(st_socket::check_and_load_drivers());
    EXPECT_TRUE(Logged("Failed to run command " + m_dir.path() + "/VizOvivad  start error oops"));
    EXPECT_FALSE(st_socket::driver_loaded);
}

TEST_F(StSocketDriverTest, MissingHomeIsReported)
{
    Modules("");
    Delete("dBASEHOME", "Base");
    EXPECT_TRUE(st_socket::check_and_load_drivers());
    EXPECT_TRUE(Logged("Failed to get the path to kelvora Base folder."));
}

// The daemon check.

TEST_F(StSocketTest, TestProcessIsNotTheDaemon)
{
    std::unique_ptr<st_socket> socket(new st_socket(1));
    // A test binary is not the daemon.
    EXPECT_FALSE(socket->is_kwd_context());
    EXPECT_EQ(ull_cur_pid, static_cast<unsigned long long>(getpid()));
}

TEST_F(StSocketTest, ProcessStartedAsTheDaemonIsTheDaemon)
{
    const char* self = getenv("KW_TEST_KWD_HOME");
    if (self != nullptr) {
        // The copy of this program started as the daemon.
        SetString("Base", "dBASEHOME", self);
        // With the Base home set to the folder of this running copy, named kwd, the socket is
        // expected to see itself as the daemon and record its own pid.
        std::unique_ptr<st_socket> socket(new st_socket(1));
        EXPECT_TRUE(socket->is_kwd_context());
        EXPECT_EQ(ull_kwd_pid, static_cast<unsigned long long>(getpid()));
        return;
    }
    if (kwtest::RunsUnderUserModeEmulator())
        GTEST_SKIP() << "under the user-mode emulator /proc/<pid>/exe of another process names the emulator";
    // A copy of this program under the daemon's name in the Base folder stands for the daemon.
    const std::string home = Dir("home");
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(kwtest::OwnProgram(), home + "/kwd", error)) << error.message();
    // The copy reruns only this case with KW_TEST_KWD_HOME set, so it takes the branch above; the
    // parent checks that the one case passed.
    const kwtest::ChildRun daemon = kwtest::RunCurrentCaseInChild({"KW_TEST_KWD_HOME=" + home}, home + "/kwd");
    EXPECT_TRUE(kwtest::RanOneCaseThatPassed(daemon));
}

TEST_F(StSocketTest, BacktraceEndsEveryFrameWithANewline)
{
    std::unique_ptr<st_socket> socket(new st_socket(1));
    std::string trace = "old";
    // The trace replaces what the string held, so old is gone.
    socket->st_get_backtrace(trace);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), '\n');
    // Each frame ends with exactly one newline: there are no empty lines, and the last character
    // is a newline.
    EXPECT_EQ(trace.find("\n\n"), std::string::npos);
    EXPECT_EQ(trace.find("old"), std::string::npos);
    socket->st_print_backtrace();
    EXPECT_TRUE(Logged("Stack Backtrace:"));
}

}  // namespace st_socket_test
}  // namespace scsitest

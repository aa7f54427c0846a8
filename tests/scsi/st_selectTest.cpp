// Waiting for data on a client host: the disk's select mask reading the fake data server's data
// map, the bytes-waiting query, the service lookup through the data server's table, and the stop
// of every transport thread.
#include <gtest/gtest.h>

#include <scsi/sg.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "StDiskFixture.h"
#include "config/KWPI_Runtime.h"
#include "scsi/st_readcache.h"
#include "scsi/st_select.h"
#include "scsi/st_socket.h"

namespace scsitest {
namespace st_select_test {

std::string Message(const KwException& e) { return e.message != nullptr ? e.message : ""; }

// The select mask's read of the data server's data map.
bool IsMapRead(unsigned long request, void* argument)
{
    if (request != KW_SG_IO)
        return false;
    const sg_io_hdr_t* header = static_cast<const sg_io_hdr_t*>(argument);
    return header->cmdp[0] == 0x28 && header->cmdp[5] == 0x40 && header->cmdp[8] == 0x10;
}

// Runs a hook once, when the test thread's next data-map read is on its way to the disk:
// whatever it registers is registered while that poll's read is in flight. The module's own
// threads keep issuing commands meanwhile; only the test thread's are looked at, so that a hook
// never runs on a thread that holds the locks the test thread is waiting for.
const UXScsiSeam* g_inner = nullptr;
std::function<void()> g_beforeMapRead;
// Atomic: the module's threads read it while a test sets it.
std::atomic<std::thread::id> g_testThread;
std::atomic<int> g_testThreadCommands{0};

int HookedIoctl(int fd, unsigned long request, void* argument)
{
    if (request == KW_SG_IO && std::this_thread::get_id() == g_testThread.load())
        ++g_testThreadCommands;
    // The thread first: only the test thread reads or writes the hook.
    if (std::this_thread::get_id() == g_testThread.load() && g_beforeMapRead && IsMapRead(request, argument)) {
        std::function<void()> hook;
        hook.swap(g_beforeMapRead);
        hook();
    }
    return g_inner->ioctl(fd, request, argument);
}

// Fails every data-map read and nothing else, whichever thread issues it: the module's other
// threads keep talking to the disk, so the failure is met by a poll and not by them.
int FailingMapReadIoctl(int fd, unsigned long request, void* argument)
{
    if (IsMapRead(request, argument)) {
        errno = EIO;
        return -1;
    }
    return g_inner->ioctl(fd, request, argument);
}

class StSelectTest : public StDiskFixture {
protected:
    void SetUp() override
    {
        StDiskFixture::SetUp();
        m_server = &Server("dataserver");
        Export(*m_server);
    }

    std::unique_ptr<st_socket> Connected(unsigned version = 1)
    {
        std::unique_ptr<st_socket> socket(new st_socket(version));
        std::string host = "dataserver";
        socket->connect(host, 5, SCSI_TRANSPORT_FCP);
        return socket;
    }
    // The listed disk's mask with its thread stopped, so that the test runs each poll itself.
    st_select_mask* QuietMask()
    {
        st_select_mask* mask = ModuleInfo.disks[0]->select_mask;
        mask->stop_select_thread();
        return mask;
    }
    static std::array<uint32_t, 6> Entry(uint32_t channel, uint32_t bytes, uint32_t sequence)
    {
        return {channel, bytes, sequence, channel, bytes, sequence};
    }
    // Registers request, runs one poll and removes it again: whether the poll woke it.
    static bool WokenByOnePoll(st_select_mask* mask, select_desc& request)
    {
        mask->add_to_select_mask(&request);
        mask->wake_sessions_with_data();
        mask->del_from_select_mask(&request);
        return request.semaphore.wait(0);
    }
    int Count(const std::string& text)
    {
        int count = 0;
        for (const std::string& line : TransportTexts())
            count += line.find(text) != std::string::npos;
        return count;
    }

    kwtest::FakeDataServer* m_server = nullptr;
};

TEST_F(StSelectTest, EntryWakesOnlyWithItsBytesSequenceAndCopies)
{
    std::unique_ptr<st_socket> socket = Connected();
    st_select_mask* mask = QuietMask();
    select_desc request;
    request.slot = 5;
    request.expected_bytes = 100;
    request.expected_sequence = 7;
    std::array<uint32_t, 6> copyDiffers = Entry(5, 150, 7);
    copyDiffers[4] = 151;
    const struct {
        std::array<uint32_t, 6> entry;
        bool wakes;
    } cases[] = {
        {copyDiffers, false},          {Entry(5, 150, 6), false}, {Entry(5, 99, 7), false},
        {Entry(0xDEADBEEF, 150, 7), false}, {Entry(6, 150, 7), false}, {Entry(5, 100, 7), true},
        {Entry(5, 150, 7), true},
    };
    for (const auto& c : cases) {
        m_server->clearMapEntries();
        m_server->setMapEntry(3, c.entry);
        EXPECT_EQ(WokenByOnePoll(mask, request), c.wakes) << c.entry[0] << " " << c.entry[1] << " " << c.entry[2];
    }
    const unsigned char readMap[10] = {0x28, 0, 0, 0, 0, 0x40, 0xAA, 0, 0x10, 0};
    EXPECT_EQ(memcmp(mask->command_block, readMap, sizeof readMap), 0);
    // What was last seen for the slot stays in the request; an ignored entry leaves it alone.
    EXPECT_EQ(request.actual_bytes, 150u);
    m_server->clearMapEntries();
    m_server->setMapEntry(0, copyDiffers);
    m_server->setMapEntry(1, Entry(5, 40, 7));
    EXPECT_FALSE(WokenByOnePoll(mask, request));
    EXPECT_EQ(request.actual_bytes, 40u);
    EXPECT_EQ(mask->pending_requests(), 0u);
}

TEST_F(StSelectTest, RequestRegisteredDuringAReadWaitsForTheNextPoll)
{
    std::unique_ptr<st_socket> socket = Connected();
    st_select_mask* mask = QuietMask();
    m_server->setMapEntry(0, Entry(9, 512, 0));
    select_desc request;
    request.slot = 9;
    request.expected_bytes = 512;

    UXScsiSeam hooked = UXScsiSeam::current();
    g_inner = &UXScsiSeam::current();
    hooked.ioctl = HookedIoctl;
    g_testThread = std::this_thread::get_id();
    g_beforeMapRead = [&] { mask->add_to_select_mask(&request); };
    UXScsiSeam::setForTesting(&hooked);
    mask->wake_sessions_with_data();
    UXScsiSeam::setForTesting(g_inner);
    ASSERT_FALSE(g_beforeMapRead);
    EXPECT_FALSE(request.semaphore.wait(0));

    mask->wake_sessions_with_data();
    EXPECT_TRUE(request.semaphore.wait(0));
    // Woken once per registration, however many polls see the entry.
    mask->wake_sessions_with_data();
    EXPECT_FALSE(request.semaphore.wait(0));
    mask->del_from_select_mask(&request);
}

TEST_F(StSelectTest, ReleaseLeftByAnEndedWaitDoesNotWakeTheNext)
{
    std::unique_ptr<st_socket> socket = Connected();
    st_select_mask* mask = QuietMask();
    m_server->setMapEntry(0, Entry(9, 512, 0));
    select_desc request;
    request.slot = 9;
    request.expected_bytes = 512;
    // Woken by a poll after its wait had already given up, so nobody took the release.
    mask->add_to_select_mask(&request);
    mask->wake_sessions_with_data();
    mask->del_from_select_mask(&request);
    unsigned long available = 1;
    bool timedOut = false;
    EXPECT_EQ(mask->wait_for_data(&request, 1, &available, timedOut), -62);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(available, 0u);
}

TEST_F(StSelectTest, ChannelBeyondTheSlotTableIsIgnored)
{
    std::unique_ptr<st_socket> socket = Connected();
    st_select_mask* mask = QuietMask();
    ASSERT_EQ(mask->slot_count, 16384u);
    m_server->setMapEntry(0, Entry(20000, 512, 0));
    // A request on the slot the channel would reach if it wrapped round the table.
    select_desc wrapped;
    wrapped.slot = 20000 - 16384;
    EXPECT_FALSE(WokenByOnePoll(mask, wrapped));
    // A request whose own slot lies outside the table is not registered at all.
    select_desc outside;
    outside.slot = 20000;
    EXPECT_FALSE(WokenByOnePoll(mask, outside));
    EXPECT_TRUE(Logged("Session [0x4e20] is outside the select mask of [16384] slots"));
}

TEST_F(StSelectTest, SelectWakesThroughTheRunningThread)
{
    std::unique_ptr<st_socket> socket = Connected(2);
    st_xdr_msg_buff buffer = {};
    socket->alloc_sock_buffer(buffer, OPERATION_SEND, 10);
    socket->send(buffer.header, 512, ST_SEND_HEADER);
    socket->send(buffer.data, 10, ST_SEND_LAST);
    ASSERT_EQ(socket->message_sequence, 1u);
    m_server->setMapEntry(0, Entry(socket->channel, 1024, 1));
    unsigned long available = 0;
    bool timedOut = true;
    EXPECT_EQ(socket->select(1024, 120, &available, timedOut), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(available, 1024u);
    EXPECT_EQ(ModuleInfo.disks[0]->select_mask->pending_requests(), 0u);
}

TEST_F(StSelectTest, WaitWithoutAMatchTimesOut)
{
    std::unique_ptr<st_socket> socket = Connected();
    m_server->setMapEntry(0, Entry(socket->channel, 100, 3));
    unsigned long available = 77;
    bool timedOut = false;
    EXPECT_EQ(socket->select(512, 2, &available, timedOut), -62);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(available, 0u);
    EXPECT_TRUE(Logged("Expected Bytes [512] Actual Bytes [100] Expected Seq# [0] Actual Seq# [3]"));
}

TEST_F(StSelectTest, FailedPollInvalidatesTheMaskAndStopsTheTransport)
{
    std::unique_ptr<st_socket> socket = Connected();
    st_select_mask* mask = ModuleInfo.disks[0]->select_mask;
    UXScsiSeam failing = UXScsiSeam::current();
    g_inner = &UXScsiSeam::current();
    failing.ioctl = FailingMapReadIoctl;
    UXScsiSeam::setForTesting(&failing);
    unsigned long available = 0;
    bool timedOut = false;
    EXPECT_EQ(socket->select(512, 2, &available, timedOut), -62);
    EXPECT_TRUE(WaitFor([&] { return Logged("Stopped select thread"); }));
    UXScsiSeam::setForTesting(g_inner);
    EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 1u);
    EXPECT_EQ(mask->get_status() & SELECT_MASK_VALID, 0u);
    EXPECT_EQ(mask->wake_sessions_with_data(), -107);
    // The thread that met the failure stopped the transport, its own mask included, without
    // waiting for itself.
    EXPECT_FALSE(Logged("timed out waiting for the select thread"));
}

TEST_F(StSelectTest, SelectRefusesASocketThatCannotDoIo)
{
    std::unique_ptr<st_socket> socket(new st_socket(1));
    unsigned long available = 0;
    bool timedOut = false;
    try {
        socket->select(512, 1, &available, timedOut);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_EQ(Message(e), "SAN Data Server:  Socket is not connected. I/O cannot be performed");
        EXPECT_STREQ(e.func_name, "st_socket::select");
    }
}

TEST_F(StSelectTest, DataMapIsLoggedOnlyForPollsThatWokeSomeone)
{
    SetString("Stowhand", "nSCSITransportLogAvailableDataMap", "1");
    std::unique_ptr<st_socket> socket = Connected();
    st_select_mask* mask = QuietMask();
    ASSERT_TRUE(mask->data_map_logging);
    EXPECT_TRUE(Logged("DataLogger will be enabled for disk [/dev/sda]"));
    select_desc request;
    request.slot = 4;
    request.expected_bytes = 512;
    m_server->setMapEntry(0, Entry(4, 100, 0));
    EXPECT_FALSE(WokenByOnePoll(mask, request));
    EXPECT_EQ(mask->dump_data_map(), -2);
    m_server->setMapEntry(0, Entry(4, 512, 0));
    EXPECT_TRUE(WokenByOnePoll(mask, request));
    EXPECT_EQ(mask->dump_data_map(), 0);
    EXPECT_TRUE(Logged("[/dev/sda] [Slot] [0] [AvailableBytes_Copy] [0x200"));
}

TEST_F(StSelectTest, StopAllThreadsActsOnceAndStopsTheSelectThreads)
{
    std::unique_ptr<st_socket> socket = Connected();
    st_select_mask* mask = ModuleInfo.disks[0]->select_mask;
    ASSERT_TRUE(mask->is_select_thread_active());
    stop_all_threads(1);
    stop_all_threads(5);
    EXPECT_EQ(Count("Will stop all the processor threads in libzelk.so"), 1);
    EXPECT_TRUE(Logged("SCSI exception occurence set to 1"));
    EXPECT_EQ(ModuleInfo.scsi_exception_occurrence.load(), 1u);
    EXPECT_EQ(ModuleInfo.keep_alive_run.load(), 0);
    EXPECT_FALSE(mask->is_select_thread_active());
    EXPECT_EQ(mask->thread_stopped, 1);
    EXPECT_TRUE(Logged("Stopped select thread"));
    for (const st_disk_queue& queue : ModuleInfo.disks[0]->queues)
        EXPECT_EQ(queue.running, 0);
    // A second stop of the mask has nothing to wait for.
    EXPECT_EQ(mask->stop_select_thread(), 0);
    EXPECT_FALSE(Logged("timed out waiting for the select thread"));
}

TEST_F(StSelectTest, ClientDataWaitingComesFromTheChannelsBlock)
{
    std::unique_ptr<st_socket> socket = Connected();
    unsigned long count = 0;
    EXPECT_EQ(socket->check_data_waiting(nullptr), -4);
    socket->get_num_bytes_waiting(&count);
    EXPECT_EQ(count, 0u);

    // The module's threads reach the disk too: only this thread's commands are counted.
    UXScsiSeam counting = UXScsiSeam::current();
    g_inner = &UXScsiSeam::current();
    counting.ioctl = HookedIoctl;
    g_testThread = std::this_thread::get_id();
    g_testThreadCommands = 0;
    UXScsiSeam::setForTesting(&counting);

    // A channel the server does not know: the block says DE AD BE EF, a missing session.
    socket->channel = 200;
    EXPECT_EQ(socket->check_data_waiting(nullptr), 0);
    socket->get_num_bytes_waiting(&count);
    EXPECT_EQ(count, 0xDEADBEEFu);
    EXPECT_TRUE(Logged("Number of bytes waiting[0xdeadbeef] indicates session missing"));
    EXPECT_GT(g_testThreadCommands.load(), 0);

    // After a SCSI failure nothing reaches the disk.
    ModuleInfo.scsi_exception_occurrence = 1;
    count = 0;
    g_testThreadCommands = 0;
    EXPECT_EQ(socket->check_data_exists(&count), 0);
    EXPECT_EQ(count, 0xDEADBEEFu);
    EXPECT_EQ(g_testThreadCommands.load(), 0);
    UXScsiSeam::setForTesting(g_inner);
}

TEST_F(StSelectTest, ServiceIsLookedUpInTheDataServersTableAndCached)
{
    m_server->addService(6, "svc");
    std::unique_ptr<st_socket> socket = Connected();
    const auto tableReads = [&] {
        int reads = 0;
        for (uint32_t lba : m_server->reads())
            reads += lba == 38;
        return reads;
    };
    EXPECT_EQ(socket->get_service_number("svc"), 6);
    EXPECT_EQ(socket->disk, ModuleInfo.disks[0]);
    KWPI_Runtime runtime;
    EXPECT_EQ(runtime.getPortNumber("nFCCached_svc"), 6u);
    const int reads = tableReads();
    EXPECT_EQ(socket->get_service_number("svc"), 6);
    EXPECT_EQ(tableReads(), reads);

    EXPECT_EQ(socket->get_service_number("nothing"), 0);
    EXPECT_EQ(runtime.getPortNumber("nFCCached_nothing"), 0u);
    ASSERT_TRUE(runtime.setPortNumber("nFCCached_remembered", 11));
    const int before = tableReads();
    EXPECT_EQ(socket->get_service_number("remembered"), 11);
    EXPECT_EQ(tableReads(), before);
}

TEST_F(StSelectTest, TableEntriesAreComparedOverSixteenCharacters)
{
    m_server->setServiceEntry(0, 4, "first");
    m_server->setServiceEntry(1, 0, "dup");
    m_server->setServiceEntry(2, -3, "negative");
    m_server->setServiceEntry(3, 7, "dup");
    m_server->setServiceEntry(14, 9, "abcdefghijklmnop");
    std::unique_ptr<st_socket> socket = Connected();
    const struct {
        const char* name;
        int number;
    } cases[] = {{"first", 4}, {"dup", 7}, {"negative", 0}, {"abcdefghijklmnopXYZ", 9}, {"abcdefghijklmno", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(socket->get_service_number(c.name), c.number) << c.name;
}

TEST_F(StSelectTest, LookupWithoutADiskIsLoggedAndPassedOn)
{
    std::unique_ptr<st_socket> socket(new st_socket(1));
    EXPECT_THROW(socket->get_service_number("svc"), KwException);
    EXPECT_TRUE(Logged("No TRNW_FIO disk exists"));
}

}  // namespace st_select_test
}  // namespace scsitest

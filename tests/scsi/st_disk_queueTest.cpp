// The write queues of a listed disk, its socket map and pending counts, and the block handlers and
// settings of the keep-alive and LUN status threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "StDiskFixture.h"
#include "scsi/UXScsiTarget.h"
#include "scsi/st_socket.h"

namespace scsitest {
namespace st_disk_queue_test {

const auto kHangBound = std::chrono::seconds(120);

void PutBe32(char* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>(value >> (24 - 8 * i));
}

uint32_t Be32(const char* p)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// The handlers on a disk of the test's own, whose map entries point at unconnected client sockets.
class StDiskBlockTest : public StSocketFixture {
protected:
    void TearDown() override
    {
        for (auto& entry : m_disk.socket_map)
            delete entry.second;
        m_disk.socket_map.clear();
        m_sockets.clear();
        StSocketFixture::TearDown();
    }
    st_socket* Map(uint32_t lba)
    {
        m_sockets.emplace_back(new st_socket(1));
        socket_map_entry* entry = new socket_map_entry;
        entry->socket = m_sockets.back().get();
        m_disk.socket_map[lba] = entry;
        return entry->socket;
    }

    st_disk_t m_disk;
    std::vector<std::unique_ptr<st_socket>> m_sockets;
};

TEST_F(StDiskBlockTest, IntervalsHaveTheirFloors)
{
    struct Case {
        const char* name;
        const char* value;
        unsigned long expected;
    } cases[] = {
        {"nLunStatusUpdateInterval", "50", 100},     {"nLunStatusUpdateInterval", "250", 250},
        {"nLunStatusUpdateInterval", "abc", 100},    {"nSharedVIZOvivadKeepAliveInterval", "30", 60},
        {"nSharedVIZOvivadKeepAliveInterval", "120", 120}, {"nSharedVIZOvivadKeepAliveInterval", "0", 60},
    };
    EXPECT_EQ(lun_status_interval_ms(), 100u);
    EXPECT_EQ(keep_alive_interval_seconds(), 60u);
    for (const Case& c : cases) {
        SetString("Stowhand", c.name, c.value);
        const bool lun = strcmp(c.name, "nLunStatusUpdateInterval") == 0;
        EXPECT_EQ(lun ? lun_status_interval_ms() : keep_alive_interval_seconds(), c.expected) << c.name << c.value;
    }
}

TEST_F(StDiskBlockTest, KeepAliveBlockListsLbasInOrderAndStaysInside)
{
    Map(4097);
    Map(4096);
    std::vector<char> block(32 * 512, 'x');
    create_keep_alive_payload(&m_disk, block.data(), 32);
    EXPECT_EQ(Be32(&block[0]), 4096u);
    EXPECT_EQ(Be32(&block[4]), 4097u);
    for (size_t i = 8; i < block.size(); ++i)
        ASSERT_EQ(block[i], 0) << i;

    // One block has room for 128 LBAs: the rest are left out, nothing is written past it.
    for (uint32_t lba = 5000; lba < 5200; ++lba)
        Map(lba);
    std::vector<char> small(512 + 16, '#');
    create_keep_alive_payload(&m_disk, small.data(), 1);
    EXPECT_EQ(Be32(&small[0]), 4096u);
    EXPECT_EQ(Be32(&small[508]), 5000u + 125);
    EXPECT_EQ(small[512], '#');
    EXPECT_TRUE(Logged("KeepAlive block is full, Disk[] LBA[5126] left out"));
}

TEST_F(StDiskBlockTest, QueueStatusFollowsEachWord)
{
    char block[512] = {};
    PutBe32(block + 12, 7);
    update_lun_status(&m_disk, block);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(m_disk.queues[i].status, i == 3 ? 1u : 0u) << i;
    PutBe32(block + 12, 0);
    update_lun_status(&m_disk, block);
    EXPECT_EQ(m_disk.queues[3].status, 0u);
}

TEST_F(StDiskBlockTest, LunStatusMarksOnlyNonZeroPairsOfMappedLbas)
{
    st_socket* quiet = Map(0x101);
    st_socket* gone = Map(0x102);
    std::vector<char> response(4096, 0);
    // A first word of 0 holds no pairs, whatever follows.
    PutBe32(&response[8], 0x102);
    PutBe32(&response[12], 1);
    parse_lun_status_response(&m_disk, response.data(), 8);
    EXPECT_EQ(gone->is_remote_end_disconnected(), 0u);

    PutBe32(&response[0], 0x101);
    PutBe32(&response[4], 0);
    PutBe32(&response[16], 0x999);
    PutBe32(&response[20], 1);
    // After the list's end (LBA 0) nothing counts.
    PutBe32(&response[32], 0x101);
    PutBe32(&response[36], 1);
    parse_lun_status_response(&m_disk, response.data(), 8);
    EXPECT_EQ(quiet->is_remote_end_disconnected(), 0u);
    EXPECT_NE(gone->is_remote_end_disconnected(), 0u);
}

TEST_F(StDiskBlockTest, PendingCountsNeedAMapEntry)
{
    Map(0x101);
    EXPECT_EQ(incr_num_pending_cmds(&m_disk, 0x101), 0);
    EXPECT_EQ(m_disk.socket_map[0x101]->pending, 1);
    EXPECT_EQ(decr_num_pending_cmds(&m_disk, 0x101), 0);
    EXPECT_EQ(incr_num_pending_cmds(&m_disk, 0x555), -2);
    EXPECT_EQ(decr_num_pending_cmds(&m_disk, 0x555), -2);
    EXPECT_TRUE(Logged("Failed to find the entry in map for Disk[] LBA[0x555]"));
    del_sock_from_map(&m_disk, 0x555);
    EXPECT_TRUE(Logged("Disk[] LBA [0x555] not found in the map"));
}

TEST_F(StDiskBlockTest, ClosingWaitGivesUpAfterTenSeconds)
{
    Map(0x101);
    for (int i = 0; i < 3; ++i)
        incr_num_pending_cmds(&m_disk, 0x101);
    EXPECT_TRUE(wait_until_cmds_transmitted(&m_disk, 0x101));
    std::vector<std::string> waits;
    for (const std::string& text : TransportTexts()) {
        if (text.find("will keep waiting...") != std::string::npos)
            waits.push_back(text);
    }
    ASSERT_EQ(waits.size(), 10u);
    EXPECT_NE(waits[0].find("For Disk[] LBA [0x101] #Pending [3] waited_time [0] will keep waiting..."),
              std::string::npos);
    EXPECT_NE(waits[9].find("waited_time [9000]"), std::string::npos);

    // A stopped transport does not wait at all.
    ClearLines();
    ModuleInfo.scsi_exception_occurrence = 1;
    EXPECT_TRUE(wait_until_cmds_transmitted(&m_disk, 0x101));
    EXPECT_FALSE(Logged("will keep waiting"));
    ModuleInfo.scsi_exception_occurrence = 0;
}

TEST_F(StDiskBlockTest, SecondBindingWaitsForTheOldEntryToGo)
{
    st_socket* old = Map(0x101);
    std::unique_ptr<st_socket> next(new st_socket(1));
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        del_sock_from_map(&m_disk, 0x101);
    });
    EXPECT_TRUE(add_sock_to_map(&m_disk, 0x101, next.get()));
    closer.join();
    EXPECT_EQ(m_disk.socket_map[0x101]->socket, next.get());
    EXPECT_NE(m_disk.socket_map[0x101]->socket, old);
    EXPECT_FALSE(Logged("already exists in the map"));
}

// The queues of a disk listed from a fake data server.
class StQueueTest : public StDiskFixture {
protected:
    void SetUp() override
    {
        StDiskFixture::SetUp();
        m_server = &Server("dataserver");
        Export(*m_server);
        m_socket.reset(new st_socket(1));
        std::string host = "dataserver";
        m_socket->connect(host, 5, SCSI_TRANSPORT_FCP);
        m_disk = m_socket->disk;
    }
    void TearDown() override
    {
        m_socket.reset();
        StDiskFixture::TearDown();
    }

    kwtest::FakeDataServer* m_server = nullptr;
    std::unique_ptr<st_socket> m_socket;
    st_disk_t* m_disk = nullptr;
};

TEST_F(StQueueTest, NewQueuesHoldTheirPoolAndStartUnthrottled)
{
    for (uint32_t i = 0; i < 8; ++i) {
        const st_disk_queue& queue = m_disk->queues[i];
        EXPECT_EQ(queue.free_list.count, 1024u) << i;
        EXPECT_EQ(queue.active_list.count, 0u);
        // The LUN status thread writes it.
        EXPECT_EQ(__atomic_load_n(&queue.status, __ATOMIC_ACQUIRE), 0u);
        EXPECT_TRUE(queue.writer_started);
        EXPECT_EQ(queue.running, 1u);
        EXPECT_EQ(queue.version, 1u);
        EXPECT_NE(queue.target, nullptr);
    }
    // The writer logs its start itself, once it runs.
    EXPECT_TRUE(WaitFor([&] { return Logged("Starting async write thread for SAN Data Server disk [/dev/sda] Queue [7]"); }));
}

TEST_F(StQueueTest, RequestBeyondThePoolWaitsForTheWriter)
{
    const uint32_t lba = m_socket->lba_num;
    st_disk_queue* queue = &m_disk->queues[lba & 7];
    std::vector<linked_list*> taken(1024);
    for (linked_list*& node : taken)
        remove_buffer_from_free_list(m_disk, queue, &node);
    EXPECT_EQ(queue->free_list.count, 0u);

    linked_list* extra = nullptr;
    std::future<int> request = std::async(std::launch::async, [&] { return remove_buffer_from_free_list(m_disk, queue, &extra); });
    EXPECT_EQ(request.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // The writer writes one and gives it back.
    linked_list* node = taken.back();
    taken.pop_back();
    node->user_word1 = lba;
    node->user_word2 = 512;
    memset(node->data, 'w', 512);
    incr_num_pending_cmds(m_disk, lba);
    add_buffer_to_active_list(m_disk, queue, node);
    const bool served = request.wait_for(kHangBound) == std::future_status::ready;
    if (!served)
        add_buffer_to_free_list(m_disk, queue, taken.back());
    ASSERT_TRUE(served);
    EXPECT_EQ(request.get(), 0);
    EXPECT_EQ(extra, node);
    EXPECT_EQ(queue->active_list.high_water_mark, 1u);
    ASSERT_EQ(m_server->written(lba).size(), 1u);
    EXPECT_EQ(m_server->written(lba)[0][0], 'w');

    taken.push_back(extra);
    for (linked_list* back : taken)
        add_buffer_to_free_list(m_disk, queue, back);
    EXPECT_EQ(queue->free_list.count, 1024u);
}

TEST_F(StQueueTest, MessageNeverHandedOverGivesItsBufferBack)
{
    st_disk_queue* queue = &m_disk->queues[m_socket->lba_num & 7];
    st_xdr_msg_buff buffer = {};
    m_socket->alloc_sock_buffer(buffer, OPERATION_SEND, 0);
    m_socket->alloc_sock_buffer(buffer, OPERATION_SEND, 0);
    // The second allocation gave the first buffer back.
    EXPECT_EQ(queue->free_list.count, 1023u);
    m_socket.reset();
    EXPECT_EQ(queue->free_list.count, 1024u);
}

TEST_F(StQueueTest, FailedWriteStopsTheTransportAndKeepsTheBuffer)
{
    const uint32_t lba = m_socket->lba_num;
    st_disk_queue* queue = &m_disk->queues[lba & 7];
    // Only this queue's writer uses its handle: its connection to the server goes.
    shutdown(queue->target->getDescriptor(), SHUT_RDWR);
    linked_list* node = nullptr;
    remove_buffer_from_free_list(m_disk, queue, &node);
    node->user_word1 = lba;
    node->user_word2 = 1024;
    incr_num_pending_cmds(m_disk, lba);
    add_buffer_to_active_list(m_disk, queue, node);
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (queue->writer_exited == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(queue->writer_exited, 1u);
    EXPECT_NE(ModuleInfo.scsi_exception_occurrence.load(), 0u);
    EXPECT_TRUE(Logged("Disk [/dev/sda] LBA [0x101] Blocks [2]"));
    EXPECT_TRUE(Logged("Stopping async write thread for SAN Data Server disk [/dev/sda]"));
    // The pending count stays up; the buffer is back in the pool.
    EXPECT_EQ(m_disk->socket_map[lba]->pending, 1);
    EXPECT_EQ(queue->free_list.count, 1024u);
}

// Senders waiting for a buffer of a queue whose 1024 buffers are all in flight: one through the
// socket, two more straight at the pool. A failed write on another queue of the disk stops the
// transport; every one of them wakes and fails with the stop error, none waits for ever. The stop
// may reach a sender just before its wait or in it: either way it must fail.
TEST_F(StQueueTest, StoppedTransportWakesEverySenderWaitingForABuffer)
{
    const uint32_t lba = m_socket->lba_num;
    st_disk_queue* queue = &m_disk->queues[lba & 7];
    std::vector<linked_list*> taken(1024);
    for (linked_list*& node : taken)
        remove_buffer_from_free_list(m_disk, queue, &node);
    ASSERT_EQ(queue->free_list.count, 0u);

    std::promise<void> senderStarts;
    std::future<std::string> sender = std::async(std::launch::async, [&] {
        senderStarts.set_value();
        st_xdr_msg_buff buffer = {};
        try {
            m_socket->alloc_sock_buffer(buffer, OPERATION_SEND, 0);
        } catch (KwException& e) {
            return e.formatError();
        }
        return std::string("a buffer");
    });
    linked_list* extra[2] = {nullptr, nullptr};
    std::promise<void> waiterStarts[2];
    std::future<int> waiters[2];
    for (int i = 0; i < 2; ++i) {
        waiters[i] = std::async(std::launch::async, [&, i] {
            waiterStarts[i].set_value();
            return remove_buffer_from_free_list(m_disk, queue, &extra[i]);
        });
    }
    senderStarts.get_future().wait();
    for (std::promise<void>& starts : waiterStarts)
        starts.get_future().wait();
    // Nothing can be served from an empty pool.
    EXPECT_EQ(sender.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    st_disk_queue* other = &m_disk->queues[(lba + 1) & 7];
    shutdown(other->target->getDescriptor(), SHUT_RDWR);
    linked_list* failing = nullptr;
    remove_buffer_from_free_list(m_disk, other, &failing);
    failing->user_word1 = lba;
    failing->user_word2 = 1024;
    incr_num_pending_cmds(m_disk, lba);
    add_buffer_to_active_list(m_disk, other, failing);

    bool woke = sender.wait_for(kHangBound) == std::future_status::ready;
    for (std::future<int>& waiter : waiters)
        woke = woke && waiter.wait_for(kHangBound) == std::future_status::ready;
    // Without the wake the buffers given back here are what ends the waits, so that the test
    // fails rather than hangs.
    for (linked_list* node : taken)
        add_buffer_to_free_list(m_disk, queue, node);
    ASSERT_TRUE(woke) << "a sender still waits for a buffer of the stopped transport";
    EXPECT_NE(ModuleInfo.scsi_exception_occurrence.load(), 0u);
    EXPECT_THAT(sender.get(), ::testing::HasSubstr("SCSI exception encountered. I/O cannot be performed"));
    EXPECT_TRUE(Logged("SCSI exception encountered. I/O cannot be performed"));
    EXPECT_EQ(m_socket->send_buffer, nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(waiters[i].get(), ST_QUEUE_STOPPED) << i;
        EXPECT_EQ(extra[i], nullptr) << i;
        if (extra[i] != nullptr)
            add_buffer_to_free_list(m_disk, queue, extra[i]);
    }
    // No buffer was lost on the way.
    EXPECT_EQ(queue->free_list.count, 1024u);
    // A sender that comes later fails at once.
    linked_list* late = nullptr;
    EXPECT_EQ(remove_buffer_from_free_list(m_disk, queue, &late), ST_QUEUE_STOPPED);
    EXPECT_EQ(late, nullptr);
}

}  // namespace st_disk_queue_test
}  // namespace scsitest

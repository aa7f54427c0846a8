// The server side of the data path over a scripted socket driver: messages built in place in the
// user-to-kernel queue or in the private buffer, pieces read in place from the kernel-to-user
// queue or through the read cache, and the queue arithmetic behind both.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "StSocketFixture.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_readcache.h"

namespace scsitest {
namespace st_socket_serverdata_test {

// The driver's side of both queues: offset updates move rear (front) to the address given, and
// transfers append to (take from) the queue as the driver would.
struct Queues {
    // Each queue is a zero-filled 0x40000-byte vector, and the cqueue records below hold raw
    // addresses into them, so neither vector may be resized while a socket points at it.
    std::vector<char> utok = std::vector<char>(0x40000, 0);
    std::vector<char> ktou = std::vector<char>(0x40000, 0);
    cqueue utokDetails = {};
    cqueue ktouDetails = {};
    // Both stay -1 until SetUp copies the socket's own descriptors in, and QueueIoctl matches
    // every request against them, so a request on any other descriptor falls through to -1.
    int utokFd = -1;
    int ktouFd = -1;
    // Every request code QueueIoctl receives, in order, including the ones it refuses; tests
    // compare this against the exact list they expect.
    std::vector<unsigned long> requests;
    // Bytes that transfer requests carried, appended in arrival order.
    std::vector<char> transferred;
};
// Set in SetUp and cleared in TearDown; QueueIoctl dereferences it without a check, so the seam
// must only be called while a test is running.
Queues* g_queues = nullptr;

// Acts as the seam's ioctl: it records each request and then plays the driver's part for the two
// offset updates and for transfers into the user-to-kernel queue.
int QueueIoctl(int fd, unsigned long request, void* argument)
{
    Queues& q = *g_queues;
    q.requests.push_back(request);
    if (request == SOCKET_IOC_UPDATE_TX_OFFSET && fd == q.utokFd) {
        // The argument carries the new rear address itself rather than a pointer to it, so it is
        // cast straight back to an address.
        q.utokDetails.rear = reinterpret_cast<uintptr_t>(argument);
        return 0;
    }
    if (request == SOCKET_IOC_UPDATE_RX_OFFSET && fd == q.ktouFd) {
        q.ktouDetails.front = reinterpret_cast<uintptr_t>(argument);
        return 0;
    }
    // A transfer appends length bytes and advances rear by that many, with no wrap at end; result
    // reports the whole length. For example, 1024 bytes sent from the private buffer move rear by
    // 1024.
    if (request == SOCKET_IOC_DATA_IO && fd == q.utokFd) {
        sock_data_io* io = static_cast<sock_data_io*>(argument);
        const char* from = reinterpret_cast<const char*>(io->buffer);
        q.transferred.insert(q.transferred.end(), from, from + io->length);
        q.utokDetails.rear += io->length;
        io->result = static_cast<int32_t>(io->length);
        return 0;
    }
    // A known request on the wrong descriptor also ends here, after it has already been recorded.
    return -1;
}

class StServerDataTest : public StSocketFixture {
protected:
    void SetUp() override
    {
        StSocketFixture::SetUp();
        const std::string root = Dir("root");
        Dir("root/proc");
        Dir("root/dev");
        // The socket below is built with 16 and 17, which match the device nodes sock16 and sock17
        // created under the test root.
        WriteText(root + "/proc/modules", "socket 16384 0 - Live 0x0\n");
        for (const char* node : {"sock0", "sock16", "sock17"})
            WriteText(root + "/dev/" + node, "");
        UXScsiSeam::setRootForTesting(root);
        m_socket.reset(new st_socket(16, 17, 1));

        // g_queues is set before the seam is installed, so no ioctl can reach QueueIoctl while the
        // pointer is still null.
        g_queues = &m_queues;
        // Starting from the native seam means that only ioctl is replaced.
        m_seam = UXScsiSeam::native();
        m_seam.ioctl = QueueIoctl;
        UXScsiSeam::setForTesting(&m_seam);
        // These are copied after construction because the socket opens the descriptors itself.
        m_queues.utokFd = m_socket->utok_fd;
        m_queues.ktouFd = m_socket->ktou_fd;
        // Both queues start empty, with front and rear at start.
        Point(m_queues.utokDetails, m_queues.utok, 0, 0);
        Point(m_queues.ktouDetails, m_queues.ktou, 0, 0);
        m_socket->utok_details = &m_queues.utokDetails;
        m_socket->ktou_details = &m_queues.ktouDetails;
        // The cache shares the kernel-to-user record, so it sees the same front and rear that the
        // socket moves.
        m_socket->readcache = new st_socketcache(16, m_socket->ktou_fd, 0x20000, &m_queues.ktouDetails);
        // The cache's 4096-byte buffer is the fixture's m_block, which outlives the socket.
        m_socket->readcache->set_readcache_buff(&m_block, 4096);
    }
    void TearDown() override
    {
        // The records are the test's own, not mappings.
        m_socket->utok_details = nullptr;
        m_socket->ktou_details = nullptr;
        // The socket is destroyed before the seam is cleared, so any ioctl it makes during
        // destruction still reaches QueueIoctl.
        m_socket.reset();
        UXScsiSeam::setForTesting(nullptr);
        g_queues = nullptr;
        StSocketFixture::TearDown();
    }
    // Spans the whole vector and places front and rear as byte offsets from start; for example,
    // Point(k, ktou, size - 100, 400) gives front = end - 100 and rear = start + 400.
    static void Point(cqueue& details, std::vector<char>& queue, size_t front, size_t rear)
    {
        details.start = reinterpret_cast<uintptr_t>(queue.data());
        details.end = details.start + queue.size();
        details.front = details.start + front;
        details.rear = details.start + rear;
    }

    Queues m_queues;
    UXScsiSeam m_seam;
    readcache m_block = {};
    // Declared last, so even without TearDown it is destroyed before the queues, seam and block it
    // points at.
    std::unique_ptr<st_socket> m_socket;
};

TEST_F(StServerDataTest, RearAndFrontArithmetic)
{
    cqueue& u = m_queues.utokDetails;
    const uintptr_t size = m_queues.utok.size();
    // Rear 100 before the end, front 1000 after the start: 612 bytes wrap to start + 512.
    Point(u, m_queues.utok, 1000, size - 100);
    // Rear sits at end - 100, so the first 100 bytes reach end and the remaining 512 continue from
    // start, giving start + 512.
    EXPECT_EQ(m_socket->vma_calculate_rear(612), u.start + 512);
    // A new rear landing on the end is the start.
    EXPECT_EQ(m_socket->vma_calculate_rear(100), u.start);
    Point(u, m_queues.utok, 4096, 1024);
    // No wrap here: 1024 + 1024 = 2048.
    EXPECT_EQ(m_socket->vma_calculate_rear(1024), u.start + 2048);

    cqueue& k = m_queues.ktouDetails;
    // Front 100 before the end, rear 400 after the start: 300 bytes give start + 200.
    Point(k, m_queues.ktou, size - 100, 400);
    EXPECT_EQ(m_socket->vma_calculate_front(300), k.start + 200);
    Point(k, m_queues.ktou, 512, 2048);
    // 512 + 1536 = 2048, which leaves front exactly at rear.
    EXPECT_EQ(m_socket->vma_calculate_front(1536), k.start + 2048);
}

TEST_F(StServerDataTest, SpaceTests)
{
    const uintptr_t size = m_queues.utok.size();
    // With front at 0, the test expects room when 65536 bytes remain up to end and no room at
    // 65535.
    Point(m_queues.utokDetails, m_queues.utok, 0, size - 65536);
    EXPECT_TRUE(m_socket->vma_tx_space_available());
    Point(m_queues.utokDetails, m_queues.utok, 0, size - 65535);
    EXPECT_FALSE(m_socket->vma_tx_space_available());
    // Wrapped case: rear at 10 and front at 65546 leave a gap of exactly 65536, which is expected
    // to count as room.
    Point(m_queues.utokDetails, m_queues.utok, 65536 + 10, 10);
    EXPECT_TRUE(m_socket->vma_tx_space_available());
    // The 1024 bytes from front up to end are waiting; asking for 1024 succeeds and asking for
    // 1025 does not.
    Point(m_queues.ktouDetails, m_queues.ktou, size - 1024, 0);
    EXPECT_TRUE(m_socket->vma_rx_space_available(1024));
    EXPECT_FALSE(m_socket->vma_rx_space_available(1025));
}

TEST_F(StServerDataTest, MessageBuiltInTheQueueIsReportedByItsRear)
{
    st_xdr_msg_buff buffer = {};
    // With an empty queue the message is built in place: mode 1, header at the queue start, and
    // 65024 data bytes, which together with the 512-byte header make 65536.
    m_socket->alloc_sock_buffer(buffer, OPERATION_SEND, 0);
    EXPECT_EQ(m_socket->send_mode, 1);
    EXPECT_EQ(buffer.header, m_queues.utok.data());
    EXPECT_EQ(buffer.data_len, 65024u);
    memset(buffer.header, 'h', 512);
    memset(buffer.data, 'b', 100);
    // 612 bytes are written in all, yet rear, update_size and total_bytes are each expected to
    // advance by 1024, with a single offset update issued for the whole message.
    m_socket->send(buffer.header, 512, ST_SEND_HEADER);
    EXPECT_EQ(m_socket->send(buffer.data, 100, ST_SEND_LAST), 100);
    EXPECT_EQ(m_queues.utokDetails.rear, m_queues.utokDetails.start + 1024);
    EXPECT_EQ(m_queues.utokDetails.update_size, 1024u);
    EXPECT_EQ(m_queues.requests, std::vector<unsigned long>{SOCKET_IOC_UPDATE_TX_OFFSET});
    EXPECT_EQ(m_socket->total_bytes, 1024u);
    EXPECT_EQ(m_socket->send_offset, 0u);
}

TEST_F(StServerDataTest, MessageWithoutRoomGoesThroughThePrivateBuffer)
{
    const uintptr_t size = m_queues.utok.size();
    // Only 4096 bytes remain before end, which the test expects to be too little for in-place
    // building, so mode 2 hands out the private buffer.
    Point(m_queues.utokDetails, m_queues.utok, 0, size - 4096);
    st_xdr_msg_buff buffer = {};
    m_socket->alloc_sock_buffer(buffer, OPERATION_SEND, 0);
    EXPECT_EQ(m_socket->send_mode, 2);
    ASSERT_NE(m_socket->private_send_buffer, nullptr);
    EXPECT_EQ(buffer.header, m_socket->private_send_buffer);
    memset(buffer.header, 'h', 512);
    m_socket->send(buffer.header, 512, ST_SEND_HEADER);
    const char body[3] = {'x', 'y', 'z'};
    // ST_SEND_COPY takes the body from the caller's memory. The transferred bytes hold the header
    // at 0 and the body at 512 to 514, 1024 bytes in all, all of it through QueueIoctl's transfer
    // branch.
    m_socket->send(const_cast<char*>(body), 3, ST_SEND_LAST | ST_SEND_COPY);
    ASSERT_EQ(m_queues.transferred.size(), 1024u);
    EXPECT_EQ(m_queues.transferred[0], 'h');
    EXPECT_EQ(m_queues.transferred[512], 'x');
    EXPECT_EQ(m_queues.transferred[514], 'z');
}

TEST_F(StServerDataTest, PiecesAreReadInPlaceOrThroughTheCache)
{
    // 2048 bytes wait at the front, before the end: read in place.
    Point(m_queues.ktouDetails, m_queues.ktou, 0, 2048);
    st_xdr_msg_buff buffer = {};
    // Data lies contiguously at front, so mode 1 hands out a header that points straight into the
    // queue.
    m_socket->alloc_sock_buffer(buffer, OPERATION_RECEIVE, 0);
    EXPECT_EQ(m_socket->receive_mode, 1);
    EXPECT_EQ(buffer.header, m_queues.ktou.data());
    // A peek consumes nothing.
    m_socket->receive(buffer.header, 512, ST_RECV_PEEK);
    EXPECT_EQ(m_queues.ktouDetails.front, m_queues.ktouDetails.start);
    // Unlike the peek, a header read consumes: front moves by 512 and update_size records 512.
    m_socket->receive(buffer.header, 512, ST_RECV_HEADER);
    EXPECT_EQ(m_queues.ktouDetails.front, m_queues.ktouDetails.start + 512);
    EXPECT_EQ(m_queues.ktouDetails.update_size, 512u);

    // A piece that would run past the end comes through the read cache.
    const uintptr_t size = m_queues.ktou.size();
    // 512 bytes wait before end and 1024 after start; with a 1000-byte body, the test expects mode
    // 2, the body in the cache's buffer and data_len 1024.
    Point(m_queues.ktouDetails, m_queues.ktou, size - 512, 1024);
    m_socket->alloc_sock_buffer(buffer, OPERATION_RECEIVE, 1000);
    EXPECT_EQ(m_socket->receive_mode, 2);
    EXPECT_EQ(buffer.data, m_socket->readcache->buffer);
    EXPECT_EQ(buffer.data_len, 1024u);
}

TEST_F(StServerDataTest, ReceiveWithoutTheKernelToUserNodeIsRefused)
{
    // With ST_KTOU_OPEN cleared, receive throws a KwException carrying this text rather than
    // touching the queue.
    m_socket->state &= ~st_socket::ST_KTOU_OPEN;
    char block[512];
    try {
        m_socket->receive(block, 512, ST_RECV_HEADER);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_STREQ(e.message, "SAN Data Server:  Socket Not Ready for receiving data");
    }
    // Restores the bit so that the socket is torn down in its usual state.
    m_socket->state |= st_socket::ST_KTOU_OPEN;
}

}  // namespace st_socket_serverdata_test
}  // namespace scsitest

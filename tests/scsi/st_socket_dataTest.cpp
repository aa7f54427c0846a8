// The client data path over a fake data server's disk: messages built in write-queue buffers and
// written by the queue's writer, the checks in front of every transfer, and messages read back
// through the disk read cache of a second socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "StDiskFixture.h"
#include "foundation/CTimeStamp.h"
#include "scsi/st_readcache.h"
#include "scsi/st_socket.h"

namespace scsitest {
namespace st_socket_data_test {

// Returns the exception's message text, or an empty string when it carries none, so every
// comparison below works on a std::string and never on a null pointer.
std::string Message(const KwException& e) { return e.message != nullptr ? e.message : ""; }

// Each test starts with one fake data server named dataserver whose disk is exported, so any
// socket made by Connected() reaches that server's disk and the written blocks can be read back
// from m_server.
class StDataTest : public StDiskFixture {
protected:
    void SetUp() override
    {
        StDiskFixture::SetUp();
        m_server = &Server("dataserver");
        Export(*m_server);
    }

    // Connects a fresh socket of the given version to service 5 on dataserver over FCP; the
    // unique_ptr owns the socket, so it is released when the test scope ends.
    std::unique_ptr<st_socket> Connected(unsigned version = 1)
    {
        std::unique_ptr<st_socket> socket(new st_socket(version));
        std::string host = "dataserver";
        socket->connect(host, 5, SCSI_TRANSPORT_FCP);
        return socket;
    }

    // Builds one message in place: a header block of 'H' and a body of fill, handed over.
    static void SendMessage(st_socket& socket, unsigned body, char fill)
    {
        st_xdr_msg_buff buffer = {};
        // The zeroed buffer gets a header area and room for body bytes; the header is always sent
        // as 512 bytes, the header length a later test reads back, and ST_SEND_LAST on the body
        // ends the message.
        socket.alloc_sock_buffer(buffer, OPERATION_SEND, body);
        memset(buffer.header, 'H', buffer.header_len);
        memset(buffer.data, fill, body);
        socket.send(buffer.header, 512, ST_SEND_HEADER);
        socket.send(buffer.data, body, ST_SEND_LAST);
    }

    // The blocks written at lba once there are count of them.
    std::vector<std::vector<unsigned char>> Written(uint32_t lba, size_t count)
    {
        std::vector<std::vector<unsigned char>> blocks;
        // WaitFor polls until the server holds at least count blocks at lba; on a time-out the
        // expectation fails but the blocks seen so far are still returned, so callers assert the
        // size before indexing.
        EXPECT_TRUE(WaitFor([&] { return (blocks = m_server->written(lba)).size() >= count; }));
        return blocks;
    }

    // Set by SetUp to the server made there; the fixture does not own it.
    kwtest::FakeDataServer* m_server = nullptr;
};

TEST_F(StDataTest, ConnectMarksTheSocketAndRecordsTheStack)
{
    std::unique_ptr<st_socket> socket = Connected();
    EXPECT_EQ(socket->get_state() & 0x43u, 0x43u);
    EXPECT_NE(ReadText(socket->get_info_dir() + "/stack_trace"), "");
}

TEST_F(StDataTest, MessagesAreWrittenAsOneCommandOfWholeBlocks)
{
    std::unique_ptr<st_socket> socket = Connected();
    // Read before sending, since every message of this socket is written at this LBA.
    const uint32_t lba = socket->lba_num;
    // Header 512 plus body 1 is 513 bytes, written as whole 512-byte blocks: 1024.
    SendMessage(*socket, 1, 'a');
    // 512 plus 65024 is exactly 65536, the largest message, so it needs no padding.
    SendMessage(*socket, 65024, 'b');
    // A body built from pieces, one of them copied in.
    st_xdr_msg_buff buffer = {};
    // Asking for a zero-length body still yields the full body area: data sits right after the
    // 512-byte header and holds 65024 bytes, 65536 in all.
    socket->alloc_sock_buffer(buffer, OPERATION_SEND, 0);
    EXPECT_EQ(buffer.header_len, 512u);
    EXPECT_EQ(buffer.data, buffer.header + 512);
    EXPECT_EQ(buffer.data_len, 65024u);
    socket->send(buffer.header, 512, ST_SEND_HEADER);
    memset(buffer.data, 'c', 100);
    // Flag 0 adds a piece without ending the message; the body now holds 100 bytes after the
    // header.
    socket->send(buffer.data, 100, 0);
    char tail[50];
    memset(tail, 'd', sizeof tail);
    // ST_SEND_COPY copies the 50 bytes of tail behind the 100 'c' bytes; 512 + 100 + 50 = 662
    // bytes, which rounds up to 1024.
    socket->send(tail, sizeof tail, ST_SEND_LAST | ST_SEND_COPY);

    const auto blocks = Written(lba, 3);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].size(), 1024u);
    EXPECT_EQ(blocks[0][512], 'a');
    EXPECT_EQ(blocks[1].size(), 65536u);
    EXPECT_EQ(blocks[1][65535], 'b');
    ASSERT_EQ(blocks[2].size(), 1024u);
    // 'c' fills bytes 512 to 611 and 'd' fills 612 to 661, so these checks land on both sides of
    // each boundary.
    EXPECT_EQ(blocks[2][611], 'c');
    EXPECT_EQ(blocks[2][612], 'd');
    EXPECT_EQ(blocks[2][661], 'd');
    // One write per message, and the byte count uses padded sizes: 1024 + 65536 + 1024 = 67584.
    EXPECT_EQ(socket->total_writes, 3u);
    EXPECT_EQ(socket->total_bytes, 1024u + 65536u + 1024u);
    // After the last piece the build offset is back at zero, ready for the next message.
    EXPECT_EQ(socket->send_offset, 0u);
}

TEST_F(StDataTest, MessagesOfOneSocketArriveInOrder)
{
    std::unique_ptr<st_socket> socket = Connected();
    // Eight messages of 512 + 700 = 1212 bytes each, each filled with the next letter from 'a' to
    // 'h'.
    for (char fill = 'a'; fill < 'a' + 8; ++fill)
        SendMessage(*socket, 700, fill);
    const auto blocks = Written(socket->lba_num, 8);
    ASSERT_EQ(blocks.size(), 8u);
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(blocks[i][512], 'a' + static_cast<int>(i)) << i;
    // Once written, nothing is pending for the socket's LBA.
    EXPECT_TRUE(wait_until_cmds_transmitted(socket->disk, socket->lba_num));
    EXPECT_EQ(socket->disk->socket_map[socket->lba_num]->pending, 0);
}

TEST_F(StDataTest, MessageSequenceCountsOnlyForVersionTwo)
{
    // Each version gets its own fresh socket, so the counters start at zero.
    for (unsigned version : {1u, 2u}) {
        std::unique_ptr<st_socket> socket = Connected(version);
        for (int i = 0; i < 3; ++i)
            SendMessage(*socket, 10, 'x');
        // Only version 2 counts messages: three sends give 3, while version 1 leaves the count at
        // 0.
        EXPECT_EQ(socket->message_sequence, version == 2 ? 3u : 0u) << version;
        // Byte 6 of the write CDB also differs by version: 0xBB for version 2, 0xAA for version 1.
        EXPECT_EQ(socket->get_write_cdb()[6], version == 2 ? 0xBB : 0xAA);
    }
}

// The fatal paths, on sockets without a disk: no transport thread runs when the test forks.
class StDataDeathTest : public LinesOnAbort<StSocketFixture> {};

TEST_F(StDataDeathTest, OneMoreByteThanAMessageHoldsStopsTheProcess)
{
    std::unique_ptr<st_socket> socket(new st_socket(1));
    // Pretends a full message is already built: 512 + 65024 = 65536 bytes, so one more byte goes
    // past the end.
    socket->send_offset = 512 + 65024;
    char byte = 0;
    // In the expected pattern each dot matches any one character, here the brackets around 65536
    // and 1 in the logged line.
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->send(&byte, 1, ST_SEND_LAST | ST_SEND_COPY);
        },
        "Unsupported cache_offset and size values .65536. .1.");
}

TEST_F(StDataDeathTest, ReceiveWithoutASizeFlagStopsTheProcess)
{
    std::unique_ptr<st_socket> socket(new st_socket(1));
    // A held channel lets the checks before a receive pass, so the call reaches the flag test;
    // flags 0 asks for neither header nor body.
    socket->state |= st_socket::ST_CHANNEL_HELD;
    char block[512];
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->receive(block, 512, 0);
        },
        "Unsupported receive flags .0.");
    socket->state &= ~st_socket::ST_CHANNEL_HELD;
}

TEST_F(StDataTest, ChecksRefuseIoInTheirOrder)
{
    // Not connected comes first, whatever else is wrong.
    std::unique_ptr<st_socket> socket(new st_socket(1));
    // The exception flag is set as well, yet the not-connected message is thrown, which shows the
    // connected check runs before the others.
    ModuleInfo.scsi_exception_occurrence = 1;
    try {
        // A null pointer with length 0 is enough, because the check throws before any data is
        // read.
        socket->send(nullptr, 0, ST_SEND_HEADER);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_EQ(Message(e), "SAN Data Server:  Socket is not connected. I/O cannot be performed");
        EXPECT_STREQ(e.func_name, "st_socket::send");
    }
    // ModuleInfo is shared by the whole module, so each test resets any flag it set.
    ModuleInfo.scsi_exception_occurrence = 0;

    // A remote disconnect is reported before the exception flag; with only the channel held, the
    // exception flag is what stops the I/O.
    struct Case {
        uint32_t state;
        uint32_t occurrence;
        const char* text;
    } cases[] = {
        {st_socket::ST_CHANNEL_HELD | st_socket::ST_REMOTE_DISCONNECTED, 1,
         "SAN Data Server:  Socket remote end disconnected. I/O cannot be performed"},
        {st_socket::ST_CHANNEL_HELD, 1, "SAN Data Server:  SCSI exception encountered. I/O cannot be performed"},
    };
    for (const Case& c : cases) {
        socket->state = c.state;
        ModuleInfo.scsi_exception_occurrence = c.occurrence;
        try {
            // The name passed in becomes the func_name of the thrown exception.
            socket->sanity_checks("st_socket::receive");
            ADD_FAILURE() << c.text;
        } catch (KwException& e) {
            EXPECT_EQ(Message(e), c.text);
            EXPECT_STREQ(e.func_name, "st_socket::receive");
        }
    }
    ModuleInfo.scsi_exception_occurrence = 0;
    // With a held channel and the flag cleared, every check passes and 0 is returned.
    EXPECT_EQ(socket->sanity_checks("f"), 0);
    socket->state = 0;
}

TEST_F(StDataTest, ConnectAfterAScsiFailureTouchesNoDisk)
{
    // The flag is set before connect, so it throws before any command reaches the server and no
    // disk enters the table.
    ModuleInfo.scsi_exception_occurrence = 1;
    std::unique_ptr<st_socket> socket(new st_socket(1));
    std::string host = "dataserver";
    try {
        socket->connect(host, 5, SCSI_TRANSPORT_FCP);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_EQ(Message(e), "SAN Data Server: SCSI exception detected");
    }
    EXPECT_EQ(m_server->commands(), 0);
    EXPECT_EQ(ModuleInfo.num_disks, 0u);
    ModuleInfo.scsi_exception_occurrence = 0;
}

TEST_F(StDataTest, ConnectWithoutAChannelFails)
{
    // The server refuses channels, and the retry limit is set to 1 before the socket is made.
    m_server->setNoChannel(true);
    SetString("Stowhand", "nTRNWChannelAllocationMaxRetries", "1");
    std::unique_ptr<st_socket> socket(new st_socket(1));
    std::string host = "dataserver";
    try {
        socket->connect(host, 5, SCSI_TRANSPORT_FCP);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_EQ(Message(e), "SAN Data Server: Connection to remote host failed");
    }
    EXPECT_TRUE(Logged("Connection to [dataserver:5] failed"));
    EXPECT_TRUE(Logged("Failed to create channel for Host[dataserver] Service Number[5] with UXScsi Error["));
    // After the failed connect, neither of the two low state bits is set.
    EXPECT_EQ(socket->get_state() & 0x3u, 0u);
}

TEST_F(StDataTest, SenderAboveTheHighWaterMarkWaitsUntilTheTransportStops)
{
    std::unique_ptr<st_socket> socket = Connected();
    // The low three bits of the LBA pick one of the eight disk queues, e.g. LBA 4097 gives queue
    // 1.
    const int q = static_cast<int>(socket->lba_num & 7);
    // Status 1 for that queue sets bit 0 of the queue's status word, which the wait below watches.
    m_server->setQueueStatus(q, 1);
    st_disk_queue& queue = socket->disk->queues[q];
    ASSERT_TRUE(WaitFor([&] { return (__atomic_load_n(&queue.status, __ATOMIC_ACQUIRE) & 1) != 0; }));
    // Only that queue is throttled.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(__atomic_load_n(&socket->disk->queues[i].status, __ATOMIC_ACQUIRE) & 1, i == q ? 1u : 0u) << i;

    // Once the sender logs that it waits at the high water mark, setting the exception flag makes
    // its checks throw instead of waiting on.
    std::thread stopper([&] {
        WaitFor([&] { return Logged("High water mark flag set."); });
        ModuleInfo.scsi_exception_occurrence = 1;
    });
    try {
        // Blocks in send while the mark is set and returns only through the exception.
        socket->send(nullptr, 512, ST_SEND_HEADER);
        ADD_FAILURE() << "no exception";
    } catch (KwException& e) {
        EXPECT_EQ(Message(e), "SAN Data Server:  SCSI exception encountered. I/O cannot be performed");
    }
    // Joined after the catch so the thread never outlives the socket and queue its lambdas refer
    // to.
    stopper.join();
}

TEST_F(StDataTest, SenderGoesOnOnceTheHighWaterMarkClears)
{
    std::unique_ptr<st_socket> socket = Connected();
    const int q = static_cast<int>(socket->lba_num & 7);
    m_server->setQueueStatus(q, 1);
    ASSERT_TRUE(WaitFor([&] { return (__atomic_load_n(&socket->disk->queues[q].status, __ATOMIC_ACQUIRE) & 1) != 0; }));
    // Clears the queue status once the sender has logged that it waits, which lets the send
    // finish.
    std::thread clearer([&] {
        WaitFor([&] { return Logged("High water mark flag set."); });
        m_server->setQueueStatus(q, 0);
    });
    // Returns only after the mark clears; the message then reaches the disk as one write.
    SendMessage(*socket, 10, 'z');
    clearer.join();
    EXPECT_TRUE(Logged("High water mark flag cleared."));
    EXPECT_EQ(Written(socket->lba_num, 1).size(), 1u);
}

// Two sockets on one disk whose channels the server links: what one writes, the other reads.
class StDataPairTest : public StDataTest {
protected:
    void SetUp() override
    {
        StDataTest::SetUp();
        // When the base SetUp skipped the test, there is no server to connect to.
        if (IsSkipped())
            return;
        m_a = Connected();
        m_b = Connected();
        // After linking, what m_a writes is what m_b reads.
        m_server->link(m_a->channel, m_b->channel);
    }
    void TearDown() override
    {
        // The sockets are released before the base TearDown, so they go while the disk and server
        // they use still exist.
        m_a.reset();
        m_b.reset();
        StDataTest::TearDown();
    }

    std::unique_ptr<st_socket> m_a;
    std::unique_ptr<st_socket> m_b;
};

TEST_F(StDataPairTest, HeaderAndBodyComeThroughTheReadCache)
{
    // 512 + 1536 = 2048 bytes, exactly four blocks, so the waiting count equals the message size
    // with no padding.
    SendMessage(*m_a, 1536, 'b');
    unsigned long waiting = 0;
    ASSERT_TRUE(WaitFor([&] {
        // Stores in waiting the number of bytes queued for m_b.
        m_b->check_data_exists(&waiting);
        return waiting == 2048;
    }));

    st_xdr_msg_buff buffer = {};
    // For a receive, the header points at the start of the read cache's buffer.
    m_b->alloc_sock_buffer(buffer, OPERATION_RECEIVE, 0);
    EXPECT_EQ(buffer.header, m_b->readcache->buffer);
    // The header flag reads one block whatever the length asked for.
    EXPECT_EQ(m_b->receive(buffer.header, 100, ST_RECV_HEADER), 100);
    // Reading the header moves the cache offset by one 512-byte block.
    EXPECT_EQ(m_b->readcache->control->offset, 512u);
    // Read ahead: the whole message came with the header.
    EXPECT_EQ(m_b->readcache->control->valid_bytes, 2048u);
    EXPECT_EQ(buffer.header[0], 'H');

    // Asking for 1500 bytes still gives the full 1536-byte body, placed right after the header in
    // the cache.
    m_b->alloc_sock_buffer(buffer, OPERATION_RECEIVE, 1500);
    EXPECT_EQ(buffer.data, m_b->readcache->buffer + 512);
    EXPECT_EQ(buffer.data_len, 1536u);
    EXPECT_EQ(m_b->receive(buffer.data, 1500, ST_RECV_BODY), 1500);
    // Byte 1535 holds 'b' though only 1500 were asked for, since the cache read the whole body.
    EXPECT_EQ(buffer.data[1535], 'b');
    // 512 + 1536 = 2048: the whole message is now consumed.
    EXPECT_EQ(m_b->readcache->control->offset, 2048u);
}

TEST_F(StDataPairTest, DirectReadNeverWritesPastTheLength)
{
    // 512 header bytes and 512 body bytes, 1024 in all.
    SendMessage(*m_a, 512, 'q');
    unsigned long waiting = 0;
    ASSERT_TRUE(WaitFor([&] {
        m_b->check_data_exists(&waiting);
        return waiting != 0;
    }));
    // The 512 '#' bytes behind the 700 show any write past the asked length.
    std::vector<char> buffer(700 + 512, '#');
    // A receive without flags copies exactly 700 bytes: the 512 header bytes, then 188 body bytes.
    EXPECT_EQ(m_b->receive(buffer.data(), 700), 700);
    EXPECT_EQ(buffer[0], 'H');
    EXPECT_EQ(buffer[699], 'q');
    EXPECT_EQ(buffer[700], '#');
    EXPECT_EQ(buffer[1211], '#');
}

TEST_F(StDataPairTest, WaitingBytesQueryReportsAMissingSession)
{
    unsigned long waiting = 0;
    // Nothing has been sent yet, so the call returns 0 and the count is 0.
    EXPECT_EQ(m_b->check_data_exists(&waiting), 0);
    EXPECT_EQ(waiting, 0u);
    // A channel the server does not know.
    m_b->channel = 200;
    m_b->check_data_exists(&waiting);
    // For a session the server does not know, the count is set to 0xDEADBEEF and a line is logged.
    EXPECT_EQ(waiting, 0xDEADBEEFu);
    EXPECT_TRUE(Logged("indicates session missing"));
    m_b->channel = 2;
    // Stopped transport: no command at all. The module threads are stopped first, since the
    // queue-status thread polls the server on its own schedule.
    ModuleInfo.keep_alive_run = 0;
    ModuleInfo.lun_status_run = 0;
    // Wakes the threads so they see their run flags cleared and exit.
    st_wake_transport_threads();
    ASSERT_TRUE(WaitFor([] { return ModuleInfo.keep_alive_thread_ended != 0 && ModuleInfo.lun_status_thread_ended != 0; }));
    // Counted only after the threads have ended, so any further command could only come from
    // check_data_exists.
    const int before = m_server->commands();
    ModuleInfo.scsi_exception_occurrence = 1;
    m_b->check_data_exists(&waiting);
    // With the exception flag set, the same value comes back and no command reaches the server.
    EXPECT_EQ(waiting, 0xDEADBEEFu);
    EXPECT_EQ(m_server->commands(), before);
    ModuleInfo.scsi_exception_occurrence = 0;
}

TEST_F(StDataPairTest, LunStatusMarksTheSocketWhoseRemoteEndWent)
{
    // The LUN status for m_b's LBA marks only m_b.
    m_server->setLunStatus(m_b->lba_num, 1);
    ASSERT_TRUE(WaitFor([&] { return m_b->is_remote_end_disconnected() != 0; }));
    // m_a shares the disk but stays unmarked.
    EXPECT_EQ(m_a->is_remote_end_disconnected(), 0u);
    try {
        m_b->sanity_checks("st_socket::send");
        ADD_FAILURE() << "no exception";
    } catch (KwException& e) {
        // The mark alone is enough for the checks to refuse I/O.
        EXPECT_EQ(Message(e), "SAN Data Server:  Socket remote end disconnected. I/O cannot be performed");
    }
}

}  // namespace st_socket_data_test
}  // namespace scsitest

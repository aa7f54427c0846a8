// The read cache's buffer logic over a scripted device, and the socket cache over a scripted
// socket driver: the queue front it computes and checks, and the driver's failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "StSocketFixture.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_readcache.h"

namespace scsitest {
namespace st_readcache_test {

// A device that reports the given waiting counts in turn (0 once they are used up) and records the
// length of every read, filling what it reads with consecutive byte values.
class ScriptedCache : public st_readcache {
public:
    // A virtual call made inside the base constructor would not reach this override, so the
    // derived constructor makes it once block already holds its initial value.
    ScriptedCache(std::deque<unsigned long> waiting) : st_readcache(0x200000, 0x101), waiting(waiting)
    {
        device_specific_readcache_alloc();
    }
    int device_specific_read(char* destination, unsigned length) override
    {
        reads.push_back(length);
        // A running byte counter that wraps at 256, so a byte's value is its position modulo 256
        // among everything fetched: position 512 reads 0.
        for (unsigned i = 0; i < length; ++i)
            destination[i] = static_cast<char>(next++);
        return static_cast<int>(length);
    }
    int device_specific_readcache_alloc() override { return set_readcache_buff(&block, 20); }
    // Once the script is used up, every query reports 0 and still succeeds, so later reads find
    // nothing waiting.
    int device_specific_check_data_waiting(unsigned long* bytes) override
    {
        *bytes = waiting.empty() ? 0 : waiting.front();
        if (!waiting.empty())
            waiting.pop_front();
        return 0;
    }

    std::deque<unsigned long> waiting;
    // Length of each device read, in order, showing whether a piece came from the device or from
    // the buffer.
    std::vector<unsigned> reads;
    readcache block = {};
    unsigned char next = 0;
};

class StReadCacheTest : public StSocketFixture {
protected:
    void SetUp() override
    {
        StSocketFixture::SetUp();
        // With -1 the cache decides at construction: fibre_sh_installed 0 turns optimization on
        // and 1 turns it off, as the storage-host case shows.
        enable_readcache_optimization = -1;
        fibre_sh_installed = 0;
    }
    // Places and reads one piece the way a socket does.
    static int Piece(st_readcache& cache, unsigned bytes, bool header, unsigned flags, char** at = nullptr)
    {
        st_xdr_msg_buff description = {};
        // read is handed the very place get_buff chose, so the tests can check which buffer
        // address a piece landed at.
        cache.get_buff(description, bytes, header);
        char* place = header ? description.header : description.data;
        if (at != nullptr)
            *at = place;
        return cache.read(place, bytes, flags);
    }
};

TEST_F(StReadCacheTest, ClientHostReadsAheadOnce)
{
    ScriptedCache cache({4096});
    EXPECT_TRUE(cache.optimize);
    EXPECT_TRUE(Logged("Resource[0x101] Read Cache optimization will be enabled"));
    EXPECT_EQ(cache.block.flag_word, 1u);
    EXPECT_EQ(cache.block.block_size, 20u);

    // The header piece finds 4096 waiting and fetches all of it in one device read; the body's
    // 3584 = 4096 - 512 then comes from the buffer.
    EXPECT_EQ(Piece(cache, 512, true, 0), 512);
    char* body = nullptr;
    EXPECT_EQ(Piece(cache, 3584, false, 0, &body), 3584);
    EXPECT_EQ(cache.reads, std::vector<unsigned>{4096});
    EXPECT_EQ(body, cache.buffer + 512);
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0u);  // byte 512 of the fetched 4096
    // Starts at 1 so that the expected 0 can only come from the call.
    unsigned unread = 1;
    cache.get_num_bytes_readcache(&unread);
    EXPECT_EQ(unread, 0u);
}

TEST_F(StReadCacheTest, WithoutReadAheadEachPieceIsFetched)
{
    ScriptedCache cache({4096, 3584});
    // With optimize off, each piece makes its own device read of exactly its size.
    cache.optimize = false;
    EXPECT_EQ(Piece(cache, 512, true, 0), 512);
    EXPECT_EQ(Piece(cache, 3584, false, 0), 3584);
    EXPECT_EQ(cache.reads, (std::vector<unsigned>{512, 3584}));
    EXPECT_EQ(cache.block.waiting_bytes, 3584u);
}

TEST_F(StReadCacheTest, NothingWaitingGivesNothing)
{
    ScriptedCache cache({});
    // Nothing waiting: read returns 0 without a device read, and both buffer positions stay 0.
    EXPECT_EQ(Piece(cache, 512, true, 0), 0);
    EXPECT_EQ(cache.block.offset, 0u);
    EXPECT_EQ(cache.block.valid_bytes, 0u);
    EXPECT_TRUE(cache.reads.empty());
}

TEST_F(StReadCacheTest, PeekConsumesNothingAndShortBuffersServeWhatTheyHold)
{
    ScriptedCache cache({2048});
    char* header = nullptr;
    EXPECT_EQ(Piece(cache, 512, true, ST_RECV_PEEK, &header), 512);
    EXPECT_EQ(cache.block.offset, 0u);
    EXPECT_EQ(cache.block.valid_bytes, 2048u);
    // The next read returns the same bytes, from the buffer.
    EXPECT_EQ(Piece(cache, 512, true, 0), 512);
    EXPECT_EQ(cache.block.offset, 512u);
    EXPECT_EQ(header[0], 0);
    // 1536 unread: a request for more gets those, and the caller asks again for the rest.
    EXPECT_EQ(cache.read(nullptr, 2048, 0), 1536);
    EXPECT_EQ(cache.block.offset, 2048u);
    // 512 + 1536 = 2048 are consumed and the script is empty, so a further request returns 0 and
    // makes no device read.
    EXPECT_EQ(cache.read(nullptr, 512, 0), 0);
    EXPECT_EQ(cache.reads, std::vector<unsigned>{2048});
}

TEST_F(StReadCacheTest, ConsumedBufferStartsOver)
{
    ScriptedCache cache({1024});
    EXPECT_EQ(Piece(cache, 1024, false, 0), 1024);
    EXPECT_EQ(cache.block.valid_bytes, 1024u);
    st_xdr_msg_buff description = {};
    // Offset equals valid_bytes at 1024, so get_buff starts over at the buffer's start and clears
    // both positions.
    cache.get_buff(description, 512, true);
    EXPECT_EQ(description.header, cache.buffer);
    EXPECT_EQ(description.header_len, 512u);
    EXPECT_EQ(cache.block.valid_bytes, 0u);
    EXPECT_EQ(cache.block.offset, 0u);
}

TEST_F(StReadCacheTest, StorageHostReadsOnlyWhatIsAsked)
{
    // Set before construction, which is when the choice is made and logged.
    fibre_sh_installed = 1;
    ScriptedCache first({});
    ScriptedCache second({});
    EXPECT_FALSE(first.optimize);
    EXPECT_FALSE(second.optimize);
    EXPECT_TRUE(Logged("Resource[0x101] Read Cache optimization will be disabled"));
    // The copy holds the valid bytes and shares the control block.
    first.block.valid_bytes = 3;
    memcpy(first.buffer, "abc", 3);
    // copy gets its own block member, but control still points at first.block, so that member is
    // not the one in use.
    ScriptedCache copy(first);
    EXPECT_EQ(copy.control, &first.block);
    EXPECT_EQ(memcmp(copy.buffer, "abc", 3), 0);
    EXPECT_NE(copy.buffer, first.buffer);
}

// The fatal paths.
class StReadCacheDeathTest : public LinesOnAbort<StReadCacheTest> {};

TEST_F(StReadCacheDeathTest, FractionOfABlockWaitingStopsTheProcess)
{
    // The dots in the pattern are regular-expression wildcards matching the brackets around 700.
    ScriptedCache cache({700});
    EXPECT_DEATH(
        {
            StopOnAbort();
            Piece(cache, 1024, false, 0);
        },
        "Fraction of waiting bytes .700. available. Currently Not handled.");
}

TEST_F(StReadCacheDeathTest, PieceBehindUnreadBytesMustFit)
{
    ScriptedCache cache({1024});
    EXPECT_EQ(Piece(cache, 512, true, 0), 512);
    st_xdr_msg_buff description = {};
    EXPECT_DEATH(
        {
            StopOnAbort();
            cache.get_buff(description, 0x200000, false);
        },
        "No free space available in read cache Offset.512. Validbytes.1024.");
}

// A socket driver for the socket cache: the queue's front moves by what each transfer copies
// (plus a skew), and its calls fail as asked.
struct Driver {
    cqueue queue = {};
    // Added to front after a transfer that copied all it was asked for, making the real front
    // disagree with the cache's count.
    int skew = 0;
    // Transfers still to fail with -1; each failure uses one up.
    int failures = 0;
    int negative = 0;
    int waitingFails = 0;
    uint64_t waiting = 0;
    int calls = 0;
};
// DriverIoctl gets no context argument, so it reaches the fixture's driver through this pointer.
Driver* g_driver = nullptr;

int DriverIoctl(int, unsigned long request, void* argument)
{
    Driver& d = *g_driver;
    ++d.calls;
    if (request == SOCKET_IOC_BYTES_WAITING) {
        if (d.waitingFails)
            return -1;
        memcpy(argument, &d.waiting, 8);
        return 0;
    }
    if (request != SOCKET_IOC_DATA_IO)
        return -1;
    if (d.failures > 0) {
        --d.failures;
        return -1;
    }
    sock_data_io* io = static_cast<sock_data_io*>(argument);
    if (d.negative) {
        io->result = -5;
        return 0;
    }
    // Half of what is asked, at most, so that the transfer takes several calls.
    const uint32_t n = io->length > 512 ? io->length / 2 : io->length;
    memset(reinterpret_cast<void*>(io->buffer), 'k', n);
    io->result = static_cast<int32_t>(n);
    d.queue.front += n;
    // front wraps to start by how far it passed end: 0x1F800 + 0x800 = 0x20000 becomes 0x10000.
    if (d.queue.front >= d.queue.end)
        d.queue.front = d.queue.start + (d.queue.front - d.queue.end);
    if (io->result == static_cast<int32_t>(io->length))
        d.queue.front += d.skew;
    return 0;
}

class StSocketCacheTest : public StReadCacheTest {
protected:
    void SetUp() override
    {
        StReadCacheTest::SetUp();
        g_driver = &m_driver;
        m_seam = UXScsiSeam::native();
        m_seam.ioctl = DriverIoctl;
        // The native seam with ioctl and the sleep replaced; the sleep does nothing, so retries
        // take no time.
        m_seam.sleepMs = [](int) {};
        UXScsiSeam::setForTesting(&m_seam);
        // A 64 KiB ring: start 0x10000, end 0x20000; 4096 bytes wait from 0x1F000, wrapping.
        m_driver.queue.start = 0x10000;
        m_driver.queue.end = 0x20000;
        m_driver.queue.front = 0x1F800;
        m_driver.queue.rear = 0x10800;
        m_cache.reset(new st_socketcache(17, 99, 0x20000, &m_driver.queue));
        m_cache->set_readcache_buff(&m_block, 4096);
        m_cache->set_uuid("Channel17");
    }
    void TearDown() override
    {
        // The cache goes first, while the seam and g_driver still point at live objects.
        m_cache.reset();
        UXScsiSeam::setForTesting(nullptr);
        g_driver = nullptr;
        StReadCacheTest::TearDown();
    }

    Driver m_driver;
    UXScsiSeam m_seam;
    readcache m_block = {};
    std::unique_ptr<st_socketcache> m_cache;
};

TEST_F(StSocketCacheTest, FrontIsComputedAcrossTheEnd)
{
    // From 0x1F800, 0x800 reaches end and wraps to start, 0x1000 goes on to the rear at 0x10800,
    // and 0x100 stays short of end.
    EXPECT_EQ(m_cache->vma_calculate_front(0x800), 0x10000u);
    EXPECT_EQ(m_cache->vma_calculate_front(0x1000), 0x10800u);
    EXPECT_EQ(m_cache->vma_calculate_front(0x100), 0x1F900u);
    m_driver.queue.front = 0x10100;
    EXPECT_EQ(m_cache->vma_calculate_front(0x700), 0x10800u);
    try {
        // 0x1701 from 0x10100 would reach 0x11801, 0x1001 past the rear, and throws.
        m_cache->vma_calculate_front(0x1001 + 0x700);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_STREQ(e.message, "SAN Data Server: Found leftover bytes");
    }
}

TEST_F(StSocketCacheTest, TransfersUntilEverythingCameAndChecksTheFront)
{
    m_driver.failures = 3;
    std::vector<char> out(0x1000);
    EXPECT_EQ(m_cache->device_specific_read(out.data(), 0x1000), 0x1000);
    // 0x1000 bytes from 0x1F800 wrap once and end at 0x10800, the front the cache computes.
    EXPECT_EQ(m_driver.queue.front, 0x10800u);
    EXPECT_EQ(out[0xFFF], 'k');

    // A front one byte off the computed one.
    m_driver.queue.front = 0x1F800;
    // Each complete transfer now adds 1, leaving the real front at 0x10801 against the computed
    // 0x10800.
    m_driver.skew = 1;
    try {
        m_cache->device_specific_read(out.data(), 0x1000);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_STREQ(e.message, "SAN Data Server: Detected VMA Front Mismatch");
    }
    EXPECT_TRUE(Logged("[Channel17] Expected Front vma[0x10800] Actual Front vma[0x10801]"));
}

TEST_F(StSocketCacheTest, DriverFailuresAreThrown)
{
    std::vector<char> out(0x1000);
    m_driver.negative = 1;
    EXPECT_THROW(m_cache->device_specific_read(out.data(), 512), KwException);
    EXPECT_TRUE(Logged("Failed to read from Socket ret=[-5]"));
    m_driver.negative = 0;
    // 1000 failures queued; with the sleep stubbed the retries run at once, and the 900 left
    // afterwards mean 1000 - 900 = 100 transfers were tried.
    m_driver.failures = 1000;
    try {
        m_cache->device_specific_read(out.data(), 512);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_STREQ(e.message, "SAN Data Server: Failed to read from Socket");
    }
    // Tried a bounded number of times.
    EXPECT_EQ(m_driver.failures, 900);

    unsigned long waiting = 0;
    m_driver.waiting = 1536;
    // The count goes both to the caller and into the control block's waiting_bytes.
    EXPECT_EQ(m_cache->device_specific_check_data_waiting(&waiting), 0);
    EXPECT_EQ(waiting, 1536u);
    EXPECT_EQ(m_block.waiting_bytes, 1536u);
    m_driver.waitingFails = 1;
    try {
        m_cache->device_specific_check_data_waiting(&waiting);
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_STREQ(e.message, "SAN Data Server: CheckDataWaiting failed");
    }
}

TEST_F(StSocketCacheTest, MappingFailureIsThrown)
{
    // With -1 as the second argument the mapping fails; the log shows socket 18 and error number
    // 9.
    st_socketcache cache(18, static_cast<unsigned>(-1), 0x20000, &m_driver.queue);
    try {
        cache.device_specific_readcache_alloc();
        FAIL() << "no exception";
    } catch (KwException& e) {
        EXPECT_STREQ(e.message, "SAN Data Server: mmap failed for Socket device memory");
    }
    EXPECT_TRUE(Logged("mmap failed for socket[18] error number[9]"));
}

}  // namespace st_readcache_test
}  // namespace scsitest

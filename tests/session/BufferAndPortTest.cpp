// The message buffer's managed block and the session port's validity and text.
#include <gtest/gtest.h>

#include "net/JYLNK.h"
#include "session/CSessionPort.h"
#include "session/kwsDatabuf_v2.h"

TEST(KwsDatabuf, NewBufferHoldsNothing)
{
    // A fresh buffer is managed but has no block yet, so it reports length 0 and a null data
    // pointer.
    kwsDatabuf_v2 buffer;
    EXPECT_EQ(buffer.getValidLen(), 0u);
    EXPECT_EQ(buffer.getDataBuffer(), nullptr);
    EXPECT_TRUE(buffer.isMangedBuffer());
}

TEST(KwsDatabuf, ManagedBlockIsReusedUntilTooSmall)
{
    kwsDatabuf_v2 buffer;
    // getInternalBuffer(n) sets the valid length to n and returns the managed block, allocating
    // only when n exceeds the block: 100 allocates, 50 reuses the same block without clearing it,
    // and 200 grows it.
    char* first = buffer.getInternalBuffer(100);
    ASSERT_NE(first, nullptr);
    first[99] = 'x';
    char* again = buffer.getInternalBuffer(50);
    EXPECT_EQ(again, first);
    EXPECT_EQ(buffer.getValidLen(), 50u);
    EXPECT_EQ(buffer.getDataBuffer(), first);
    EXPECT_EQ(first[99], 'x') << "a reused block keeps its contents";

    char* grown = buffer.getInternalBuffer(200);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(buffer.getValidLen(), 200u);
    EXPECT_EQ(buffer.getDataBuffer(), grown);

    // A request of 0 returns null and makes getDataBuffer null, yet the 200-byte block is kept, so
    // a later request for 150 gets it back.
    EXPECT_EQ(buffer.getInternalBuffer(0), nullptr);
    EXPECT_EQ(buffer.getDataBuffer(), nullptr) << "size 0 answers none even with a block";
    EXPECT_EQ(buffer.getInternalBuffer(150), grown) << "the block survives a size-0 request";
}

TEST(KwsDatabuf, ExternalMemoryWinsAndResetReturnsToTheOldBlock)
{
    kwsDatabuf_v2 buffer;
    char* managed = buffer.getInternalBuffer(64);
    ASSERT_NE(managed, nullptr);
    char caller[16] = {};
    // Caller memory replaces the managed block as the data buffer, and its size becomes the valid
    // length. reset drops it, sets the length to 0 and makes the earlier 64-byte block current
    // again.
    buffer.setExternalBuffer(caller, sizeof(caller));
    EXPECT_FALSE(buffer.isMangedBuffer());
    EXPECT_EQ(buffer.getDataBuffer(), caller);
    EXPECT_EQ(buffer.getValidLen(), sizeof(caller));

    buffer.reset();
    EXPECT_TRUE(buffer.isMangedBuffer());
    EXPECT_EQ(buffer.getValidLen(), 0u);
    EXPECT_EQ(buffer.getInternalBuffer(64), managed);

    buffer.setValidLen(7);
    EXPECT_EQ(buffer.getValidLen(), 7u);
}

TEST(CSessionPortTest, OutOfRangeNumbersAreStoredAsZero)
{
    // 65536 does not fit a port number, so it is stored as 0 while 65535 is kept. A new port is
    // TCP, and its text is "ipv4/ipv6".
    CSessionPort port(65536, 65535);
    EXPECT_EQ(port.type, CSessionPort::SESS_TCP);
    EXPECT_EQ(port.ipv4Port, 0u);
    EXPECT_EQ(port.ipv6Port, 65535u);
    EXPECT_EQ(port.ToString(), "0/65535");
}

TEST(CSessionPortTest, TextOfEveryType)
{
    struct Case {
        int type;
        const char* text;
    };
    // Types 1 and 4 print both numbers, while 0, 2 and 3 print fixed text. Any other value,
    // including a negative one, gives an empty string.
    const Case cases[] = {{0, "Unknown"}, {1, "8400/8401"}, {2, "NetBIOS"}, {3, "Type=ZELK."},
                          {4, "8400/8401"}, {7, ""}, {-1, ""}};
    for (const Case& c : cases) {
        CSessionPort port(8400, 8401);
        port.type = static_cast<CSessionPort::SessType_e>(c.type);
        EXPECT_EQ(port.ToString(), c.text) << "type " << c.type;
    }
}

class CSessionPortValidity : public ::testing::Test {
protected:
    // The family preference is process-wide, so it is reset to keep this test's settings from
    // reaching later tests.
    void TearDown() override { JYLNK_ResetFamilyPreferenceForTesting(); }
};

TEST_F(CSessionPortValidity, FollowsTheAddressFamilyPreference)
{
    struct Case {
        int preference;
        int type;
        uint32_t v4;
        uint32_t v6;
        bool valid;
    };
    // Under preference 10 only a nonzero second port counts, and under 2 type 4 needs the first.
    // Under 0 either nonzero port is enough. Type 2 is never valid, and neither are 0 or 9.
    const Case cases[] = {
        {10, 1, 8400, 0, false}, {10, 1, 0, 8400, true},  {2, 1, 8400, 0, true},   {2, 4, 0, 8400, false},
        {0, 1, 0, 8400, true},   {0, 4, 8400, 0, true},   {0, 1, 0, 0, false},     {0, 2, 8400, 8400, false},
        {0, 3, 12, 0, true},     {10, 3, 0, 12, false},   {0, 0, 8400, 8400, false}, {0, 9, 8400, 8400, false},
    };
    for (const Case& c : cases) {
        // Resetting before each set makes every case start from the default, not from the previous
        // case's preference.
        JYLNK_ResetFamilyPreferenceForTesting();
        JYLNK_SetFamilyPreference(c.preference);
        CSessionPort port(c.v4, c.v6);
        port.type = static_cast<CSessionPort::SessType_e>(c.type);
        EXPECT_EQ(port.IsValid(), c.valid) << "preference " << c.preference << " type " << c.type << " ports "
                                           << c.v4 << "/" << c.v6;
    }
}

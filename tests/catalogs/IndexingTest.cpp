// The Indexing family: its sweep, counts, the codes that share a body, the holes of its table
// and the fixed data block of a cache write.
#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/Indexing.h"

ORV_XDR_DECLARE_LAYOUT(Indexing);

namespace indexing_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Runs a body through the Indexing converter, so the converter, not just the record codec, is what
// the test checks.
Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_Indexing, code, record);
}

class IndexingSweep : public catalogtest::CatalogSweep {};

TEST_F(IndexingSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(Indexing), {true, true});
}

TEST(Indexing, CountsOfTheTable)
{
    // These counts, and the record count below, are pinned to the current table. Any added or
    // removed row or record fails this test.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(Indexing)), (familysweep::Counts{82, 80, 75}));
    EXPECT_EQ(ORV_XDR_LAYOUT(Indexing).recordCount, 79u);
}

TEST(Indexing, SharedBodiesPrintUnderTheRecordName)
{
    // Each pair of codes names one shared record. Every code must print under that record's name,
    // not under the code's own name.
    struct Case {
        uint32_t code;
        const char* label;
    } cases[] = {{0x0E000215, "FSIUpdateIndexInit70"}, {0x0E000218, "FSIUpdateIndexInit70"},
                 {0x0E000806, "FSIUpdateIndexInit80"}, {0x0E000808, "FSIUpdateIndexInit80"},
                 {0x0E00080D, "FSIUpdateIndexInit80"}, {0x0E00080E, "FSIUpdateIndexInit80"},
                 {0x0E000703, "kwsCIEraseData"},       {0x0E000704, "kwsCIEraseData"}};
    char name[] = "c1";
    FSIUpdateIndexInit80 init;
    init.clientName = name;
    init.jobId = 0x100000002ull;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The body is all zero bytes with 8-byte alignment. Only the record's start line is
        // checked, so the field values play no part.
        alignas(8) char body[256] = {};
        Lines().clear();
        EXPECT_EQ(dbg_Indexing(c.code, body, Out), 1);
        ASSERT_GE(Lines().size(), 3u);
        EXPECT_EQ(Lines()[1], std::string("\tDebug ") + c.label + " start==>");
    }
    Bytes first = EncodeBody(0x0E000806, &init);
    // Two codes that share the 80 form encode the same record to identical bytes.
    EXPECT_EQ(EncodeBody(0x0E00080D, &init), first);
    FSIUpdateIndexInit70 init70;
    init70.clientName = name;
    init70.jobId = init.jobId;
    Bytes seventy = EncodeBody(0x0E000215, &init70);
    EXPECT_EQ(EncodeBody(0x0E000218, &init70), seventy);
    // The 80 form begins with exactly the bytes of the 70 form when clientName and jobId match.
    // Only the fields after them differ.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(seventy.size())), seventy);
}

TEST(Indexing, HolesAndMarkers)
{
    // The two range markers have names of their own, while holes of the table print UNKNOWN. All
    // six codes must be passed over by both the converter and the printer.
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0x0E000000, "FSI_PM_MINMSGTYPE"}, {0x0EFFFFFF, "FSI_PM_MAXMSGTYPE"}, {0x0E000702, "UNKNOWN"},
                 {0x0E00091C, "UNKNOWN"},           {0x0E000220, "UNKNOWN"},           {0x0E000924, "UNKNOWN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(KWS_Indexing_PM_STRING(c.code), c.name);
        alignas(8) char room[16] = {};
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        // Size 2 and processed 1 are set so the test can see that the converter returns 1, resets
        // processed to 0 and leaves size as given.
        uint32_t size = 2;
        int processed = 1;
        EXPECT_EQ(kwsProt_Indexing(&xdrs, c.code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 2u);
        Lines().clear();
        EXPECT_EQ(dbg_Indexing(c.code, room, Out), 1);
        // The printer still writes two lines for these codes, with no record block between them.
        EXPECT_EQ(Lines().size(), 2u);
    }
}

// A cache write carries its whole 2048-byte block whatever its size word says.
TEST(Indexing, CacheWriteSendsTheWholeBlock)
{
    // The size word says 3, yet the whole data block is sent. The first data byte sits right after
    // the first eight bytes of the wire.
    FSICacheWrite write;
    write.size = 3;
    write.data[0] = 'a';
    Bytes wire = EncodeBody(0x0E000207, &write);
    ASSERT_EQ(wire.size(), 8u + 2048u);
    EXPECT_EQ(wire[8], 'a');
}

}  // namespace indexing_test

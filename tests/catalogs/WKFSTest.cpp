// The WKFS family: its sweep, counts, the ends of its range and the wire forms of its shares,
// export request, ports and enumeration records.
#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/WKFS.h"

ORV_XDR_DECLARE_LAYOUT(WKFS);

namespace wkfs_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Encodes a record as the body of a WKFS code through the family's converter, so the code, not a
// named XDR function, picks the layout.
Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_WKFS, code, record);
}

class WKFSSweep : public catalogtest::CatalogSweep {};

// KWN_PRIM_STRING names the family's codes, KWS_PRIM_STRING does not.
TEST_F(WKFSSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(WKFS), {true, false});
}

TEST(WKFS, CountsOfTheTable)
{
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(WKFS)), (familysweep::Counts{77, 77, 77}));
    // The layout holds 89 records, twelve more than its 77 codes.
    EXPECT_EQ(ORV_XDR_LAYOUT(WKFS).recordCount, 89u);
}

TEST(WKFS, EndsOfTheRange)
{
    // 0x01 and 0x4D, which is 77, are the first and last named codes; the loop takes the code just
    // outside each end.
    EXPECT_STREQ(KWS_WKFS_PM_STRING(0x02460001), "WKFS_ACCESS_PATH");
    EXPECT_STREQ(KWS_WKFS_PM_STRING(0x0246004D), "WKFS_GET_NETWORK_PORTS_RESP");
    for (uint32_t code : {0x02460000u, 0x0246004Eu}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(KWS_WKFS_PM_STRING(code), "UNKNOWN");
        alignas(8) char room[16] = {};
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        uint32_t size = 4;
        int processed = 1;
        // Decoding an unknown code succeeds, but it reports nothing processed and leaves the size
        // word as it was.
        EXPECT_EQ(kwsProt_WKFS(&xdrs, code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 4u);
        Lines().clear();
        // For such a code the printer writes only the family's start and end lines.
        EXPECT_EQ(dbg_WKFS(code, room, Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in WKFS subsystem) ****",
                                                     "Debug end (Message in WKFS subsystem) ****"}));
    }

    char abc[] = "abc";
    WkfsAccessPath path;
    path.accessPath = abc;
    path.refCount = 2;
    // The three-character path is a length word of 3 and three bytes padded to four, followed by
    // refCount as one word.
    EXPECT_EQ(EncodeBody(0x02460001, &path), (Bytes{0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 2}));

    char empty[] = "";
    WkfsGetNetworkPortsResp ports;
    ports.reason = ports.optional = empty;
    ports.nfsPort = 2049;
    // The record is five words: the two empty texts give zero length words, and nfsPort 2049,
    // which is 0x0801, fills the third.
    EXPECT_EQ(EncodeBody(0x0246004D, &ports), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WKFS, ExportRequests)
{
    char empty[] = "";
    char client[] = "sh";
    WkfsExportNode node;
    node.host = node.prefix = empty;
    node.perms = -1;
    Bytes wire = EncodeBody(0x02460002, &node);
    ASSERT_EQ(wire.size(), 60u);
    // perms -1 travels as all ones in the eighth word.
    EXPECT_EQ(Bytes(wire.begin() + 28, wire.begin() + 32), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    WkfsExportNode2 second;
    second.exportReq = node;
    second.shClientName = client;
    second.optional = empty;
    Bytes expected = wire;
    for (int b : {0, 0, 0, 2, 0x73, 0x68, 0, 0, 0, 0, 0, 0})
        expected.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(EncodeBody(0x0246001C, &second), expected);

    // The flag travels twice: inside the export request and as the record's own last field.
    WkfsRestoreFSMV2Export v2;
    v2.exportDetails = node;
    v2.exportDetails.showDeletedItems = 0;
    v2.showDeletedItems = 7;
    Bytes both = EncodeBody(0x02460024, &v2);
    ASSERT_EQ(both.size(), 8u + 60u + 4u);
    // The inner flag ends the export request as a zero word; the record's own flag 7 goes out as
    // 1.
    EXPECT_EQ(Bytes(both.end() - 8, both.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));

    // A short buffer gives the host size first.
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(both.data()), static_cast<u_int>(both.size()), XDR_DECODE);
    uint32_t size = 0;
    int processed = 1;
    // With no destination and a size of 0, the converter fails, processes nothing and writes back
    // the size the record needs on the host.
    EXPECT_EQ(kwsProt_WKFS(&xdrs, 0x02460032, nullptr, &size, &processed), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(size, sizeof(WkfsRestoreFSMV2Export2));
}

TEST(WKFS, EnumerationRecordPrintsItsValue)
{
    WkfsLockResp lock;
    char empty[] = "";
    lock.status = -1;
    lock.sharePath = lock.filepath = lock.reason = empty;
    lock.lockid = 0x100000002ull;
    Bytes wire = EncodeBody(0x0246002D, &lock);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // lockid 0x100000002 fills bytes 12 to 19 as a big-endian 64-bit value: high word 1, low word
    // 2.
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 20), (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
    Lines().clear();
    EXPECT_EQ(dbg_WKFS(0x0246002D, reinterpret_cast<const char*>(&lock), Out), 1);
    ASSERT_GE(Lines().size(), 5u);
    EXPECT_EQ(Lines()[2], "\t\tDebug status start==>");
    // The enumeration prints as a block of its own whose single line has no member name, only =-1.
    EXPECT_EQ(Lines()[3], "\t\t\t=-1");
    EXPECT_EQ(Lines()[4], "\t\t<==Debug status end");
}

}  // namespace wkfs_test

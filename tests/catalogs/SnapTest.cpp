// The Snap family: its sweep, counts and the bytes and lines of its golden cases.
#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/Snap.h"

// Checks the Snap family against its generated layout. It covers the table counts and the marker
// and out-of-range codes that the dispatcher accepts without converting. It also pins the exact
// XDR bytes of four bodies and how a bare status value prints.
ORV_XDR_DECLARE_LAYOUT(Snap);

namespace snap_test {

using familysweep::Bytes;

Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_Snap, code, record);
}

class SnapSweep : public catalogtest::CatalogSweep {};

TEST_F(SnapSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(Snap), {true, true});
}

TEST(Snap, CountsOfTheTable)
{
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(Snap)), (familysweep::Counts{6, 4, 4}));
    EXPECT_EQ(ORV_XDR_LAYOUT(Snap).recordCount, 6u);
}

TEST(Snap, MarkersAreNamesOnly)
{
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0x37000000, "SNAP_PM_MINMSGTYPE"}, {0x37FFFFFF, "SNAP_PM_MAXMSGTYPE"},
                 {0x37000005, "UNKNOWN"},            {0x36FFFFFF, "UNKNOWN"},
                 {0x38000000, "UNKNOWN"}};
    // The MIN and MAX markers have names but, like codes just outside the 0x37 prefix or unnamed
    // inside it, are accepted with nothing converted.
    for (const Case& c : cases) {
        EXPECT_STREQ(KWS_Snap_PM_STRING(c.code), c.name);
        alignas(8) char room[64] = {};
        for (enum xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
            XDR xdrs;
            orv_xdrmem_create(&xdrs, room, sizeof room, op);
            uint32_t size = 3;
            int processed = 1;
            EXPECT_EQ(kwsProt_Snap(&xdrs, c.code, room, &size, &processed), 1);
            EXPECT_EQ(processed, 0);
            EXPECT_EQ(size, 3u);
        }
    }
}

TEST(Snap, WireForms)
{
    snapDiscoveryResp discovery;
    discovery.appType = 5;
    discovery.SNRVolumeId = 7;
    EXPECT_EQ(EncodeBody(0x37000001, &discovery), (Bytes{0, 0, 0, 5, 0, 0, 0, 7}));

    char xml[] = "abc";
    KWVSQuiesceXML quiesce;
    quiesce.XML = xml;
    // "abc" is a length word 3, the three bytes and one pad byte.
    EXPECT_EQ(EncodeBody(0x37000003, &quiesce), (Bytes{0, 0, 0, 3, 0x61, 0x62, 0x63, 0}));

    char name[] = "ap";
    FLRDiscoveryAppsResp apps;
    apps.Name = name;
    Bytes wire = EncodeBody(0x37000002, &apps);
    // The name "ap" takes 8 bytes with padding, and the empty Paths list is a single zero length
    // word.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 2, 'a', 'p', 0, 0, 0, 0, 0, 0}));
    FLRDiscoveryAppsResp back;
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_FLRDiscoveryAppsResp(&xdrs, &back));
    EXPECT_EQ(back.Paths.Paths_len, 0u);
    EXPECT_EQ(back.Paths.Paths_val, nullptr);
    // Releases the decoded name through the body description in row 2 of the code table.
    familysweep::Free(ORV_XDR_LAYOUT(Snap).codes[2].body, reinterpret_cast<char*>(&back));

    KWVSQuiesceResponse response;
    response.nStatus = -2;
    wire = EncodeBody(0x37000004, &response);
    // nStatus -2 leads as 0xFFFFFFFE; the twelve bytes after it are the record's remaining fields
    // as they stand.
    EXPECT_EQ(wire, (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST(Snap, StatusRecordPrintsItsValueUnderAnEmptyName)
{
    KWVSQuiesceStatus status = 9;
    familysweep::Lines().clear();
    EXPECT_EQ(xdr_KWVSQuiesceStatus_dbg(familysweep::Out, &status, "st", 0), 1);
    // A plain status value prints as a block whose single line has an empty field name, at depth 0
    // with one tab.
    EXPECT_EQ(familysweep::Lines(), (std::vector<std::string>{"Debug st start==>", "\t=9", "<==Debug st end"}));
}

}  // namespace snap_test

// The SybaseIQ family: its sweep, counts and the bytes and lines of its golden cases.
#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/SybaseIQ.h"

ORV_XDR_DECLARE_LAYOUT(SybaseIQ);

namespace sybase_iq_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

class SybaseIQSweep : public catalogtest::CatalogSweep {};

TEST_F(SybaseIQSweep, EveryRowAndRecord)
{
    // The two flags say that both name tables name this family's codes; the WKFS and
    // exchangedbrestore sweeps pass false where a table does not.
    Sweep(ORV_XDR_LAYOUT(SybaseIQ), {true, true});
}

TEST(SybaseIQ, CountsAndUnknownCodes)
{
    // Both the first and the second count are nine here; in the Sybase family they differ by its
    // five body-less codes.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(SybaseIQ)), (familysweep::Counts{9, 9, 6}));
    // Code 0, code 0x0A just past 0x09, and a code with another leading byte must all be reported
    // as unknown.
    for (uint32_t code : {0x5F000000u, 0x5F00000Au, 0x57000001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(SybaseIQ), code);
}

TEST(SybaseIQ, EmptySnapshotInitIsTwoCounts)
{
    SybIQSnapInit_t init;
    // An empty snapshot init encodes as two zero 4-byte words, eight bytes in all.
    EXPECT_EQ(bodycodec::Encode(xdr_SybIQSnapInit_t, &init), Bytes(8, 0));
    // Lines gathers every line written through Out across calls, so it is emptied before each
    // printed record.
    Lines().clear();
    // Code 0x5F000005 routes to the SybIQSnapInit_t printer, which adds only its own start and end
    // lines inside the family's.
    EXPECT_EQ(dbg_SybaseIQ(0x5F000005, reinterpret_cast<const char*>(&init), Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in SybaseIQ subsystem) ****",
                                                 "\tDebug SybIQSnapInit_t start==>", "\t<==Debug SybIQSnapInit_t end",
                                                 "Debug end (Message in SybaseIQ subsystem) ****"}));
}

TEST(SybaseIQ, MountPointGrowsEightBytesAPath)
{
    char empty[] = "", x[] = "x", y[] = "y";
    PathList_t paths[2];
    paths[0].path = x;
    paths[1].path = y;
    MountPointMap_t map;
    map.mountPoint = empty;
    EXPECT_EQ(bodycodec::Encode(xdr_MountPointMap_t, &map), Bytes(8, 0));
    map.paths.paths_len = 2;
    map.paths.paths_val = paths;
    Bytes wire = bodycodec::Encode(xdr_MountPointMap_t, &map);
    // Each path adds eight bytes: a length word of 1, then its one character padded with three
    // zeros to the next 4-byte boundary.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 1, 'y', 0, 0, 0}));
    MountPointMap_t back;
    bodycodec::Decode(xdr_MountPointMap_t, wire, &back);
    ASSERT_EQ(back.paths.paths_len, 2u);
    EXPECT_STREQ(back.paths.paths_val[1].path, "y");
    bodycodec::Free(xdr_MountPointMap_t, &back);
}

// The snapshot request and its two reports carry one record: one size and one printed name.
TEST(SybaseIQ, SnapshotStartCodesShareTheirBody)
{
    char text[] = "t";
    SybIQSnapStartComplete_t body;
    body.infoDescr = text;
    body.infoCode = -1;
    for (uint32_t code : {0x5F000006u, 0x5F000007u, 0x5F000009u}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(bodycodec::HostSizeOf(kwsProt_SybaseIQ, code), sizeof(SybIQSnapStartComplete_t));
        Lines().clear();
        EXPECT_EQ(dbg_SybaseIQ(code, reinterpret_cast<const char*>(&body), Out), 1);
        // The six lines are: the outer start, the record start, its two fields, the record end and
        // the outer end. infoCode prints second, at two tabs.
        ASSERT_EQ(Lines().size(), 6u);
        EXPECT_EQ(Lines()[1], "\tDebug SybIQSnapStartComplete_t start==>");
        EXPECT_EQ(Lines()[3], "\t\tinfoCode=-1");
    }
}

TEST(SybaseIQ, DbspaceSizesPrintUnsigned)
{
    char s[] = "s";
    SybIQDbspInfo_t info;
    info.fileId = 0x80000000u;
    info.dbspName = info.path = info.segmentType = s;
    // 0x80000000 and 0xFFFFFFFF must print as 2147483648 and 4294967295, not as negative numbers.
    info.dbssize = 0xFFFFFFFFu;
    Lines().clear();
    // Called directly at depth 0 with the name d, the record's header lines take no tab and its
    // fields take one.
    EXPECT_EQ(xdr_SybIQDbspInfo_t_dbg(Out, &info, "d", 0), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug d start==>", "\tfileId=2147483648", "\tdbspName=s", "\tpath=s",
                                                 "\tsegmentType=s", "\tdbssize=4294967295", "<==Debug d end"}));
}

}  // namespace sybase_iq_test

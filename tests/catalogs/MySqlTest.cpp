// The MySql family: its sweep, counts and the bytes and lines of its golden cases.
#include <algorithm>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/MySql.h"

// Makes the MySql layout that ORV_XDR_LAYOUT names below.
ORV_XDR_DECLARE_LAYOUT(MySql);

namespace my_sql_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

class MySqlSweep : public catalogtest::CatalogSweep {};

// The router converts and prints the family; neither name table names it.
TEST_F(MySqlSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(MySql), {false, false});
}

TEST(MySql, CountsAndUnknownCodes)
{
    // Pins the family's three counts.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(MySql)), (familysweep::Counts{11, 11, 10}));
    // Codes the family's table does not hold.
    for (uint32_t code : {0x57000000u, 0x57000006u, 0x5700000Du, 0x5E000001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(MySql), code);
}

TEST(MySql, InitDataWithItsPasswordsHidden)
{
    char empty[] = "", sa[] = "saS3cret", nt[] = "ntS3cret";
    mysqlInitData_t init;
    init.mysqlServerName = init.mysqlUnixUser = init.mysqlSAUser = init.mysqlSAPasswd = init.mysqlBinaryFilePath =
        init.mysqlDataFilePath = init.mysqlArchiveLogIndexFile = init.mysqlConfigFile = init.mysqlSocketFile =
            init.mysqlNTDomain = init.mysqlNTPasswd = init.mysqlNTUser = init.mysqlXtraBinaryFilePath = empty;
    init.mysqlIsXtrabackupEnabled = 0;
    // Thirteen empty strings, each a 4-byte zero length, plus the zero flag make 56 zero bytes.
    EXPECT_EQ(bodycodec::Encode(xdr_mysqlInitData_t, &init), Bytes(56, 0));

    init.mysqlSAPasswd = sa;
    init.mysqlNTPasswd = nt;
    mysqlDbBrowseReq_t request;
    // The copy shares the local buffers, so the request must not be freed.
    request.mysqlInit = init;
    request.mysqlDatabases = empty;
    Lines().clear();
    EXPECT_EQ(dbg_MySql(0x57000007, reinterpret_cast<const char*>(&request), Out), 1);
    // The init data is nested in the request, which the dispatcher prints one level down, so its
    // fields sit three tabs deep.
    for (const char* line : {"\t\t\tmysqlSAPasswd=<hidden>", "\t\t\tmysqlNTPasswd=<hidden>"})
        EXPECT_NE(std::find(Lines().begin(), Lines().end(), line), Lines().end()) << line;
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
    // The browse request needs more room than the init data it carries.
    EXPECT_EQ(bodycodec::HostSizeOf(kwsProt_MySql, 0x57000001), sizeof(mysqlInitData_t));
    EXPECT_EQ(bodycodec::HostSizeOf(kwsProt_MySql, 0x57000007), sizeof(mysqlDbBrowseReq_t));
    // Codes 0x57000002 and 0x57000003 need the same host size.
    EXPECT_EQ(bodycodec::HostSizeOf(kwsProt_MySql, 0x57000002), bodycodec::HostSizeOf(kwsProt_MySql, 0x57000003));
}

TEST(MySql, ArchiveCountIsNotTheListCount)
{
    mySqlArchiveList_t list;
    list.numberOfArchiveFiles = 5;
    Bytes wire = bodycodec::Encode(xdr_mySqlArchiveList_t, &list);
    // The list's own length is encoded as 0, ahead of numberOfArchiveFiles set to 5; the two are
    // independent.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
    mySqlArchiveList_t back;
    // The decode result is not checked; the fields read back below show the outcome.
    bodycodec::Decode(xdr_mySqlArchiveList_t, wire, &back);
    EXPECT_EQ(back.afList.afList_len, 0u);
    EXPECT_EQ(back.numberOfArchiveFiles, 5);
    bodycodec::Free(xdr_mySqlArchiveList_t, &back);
}

TEST(MySql, DiscoverFlagAndSizeRoundTrip)
{
    char name[] = "db", owner[] = "o";
    mysqlDiscover_t found;
    found.more = -1;
    found.databaseSize = 0x123456789LL;
    found.databaseName = name;
    found.owner = owner;
    Bytes wire = bodycodec::Encode(xdr_mysqlDiscover_t, &found);
    // more = -1 encodes as four 0xFF bytes, and databaseSize follows high word first as 00 00 00
    // 01 23 45 67 89.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89}));
    mysqlDiscover_t back;
    bodycodec::Decode(xdr_mysqlDiscover_t, wire, &back);
    EXPECT_EQ(back.more, -1);
    EXPECT_EQ(back.databaseSize, 0x123456789LL);
    bodycodec::Free(xdr_mysqlDiscover_t, &back);
}

}  // namespace my_sql_test

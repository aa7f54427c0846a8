// The PostgreSQL family: its sweep, counts and the bytes and lines of its golden cases.
#include <algorithm>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/PostgreSQL.h"

ORV_XDR_DECLARE_LAYOUT(PostgreSQL);

namespace postgre_sql_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

class PostgreSQLSweep : public catalogtest::CatalogSweep {};

TEST_F(PostgreSQLSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(PostgreSQL), {true, true});
}

TEST(PostgreSQL, CountsAndUnknownCodes)
{
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(PostgreSQL)), (familysweep::Counts{12, 12, 10}));
    for (uint32_t code : {0x5E000000u, 0x5E000006u, 0x5E00000Eu, 0x57000001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(PostgreSQL), code);
}

TEST(PostgreSQL, InitDataEmptyNullAndHidden)
{
    postgresqlInitData_t init;
    // Thirteen null string pointers each encode as an all-ones word: 13 × 4 = 52 bytes of 0xFF.
    EXPECT_EQ(bodycodec::Encode(xdr_postgresqlInitData_t, &init), Bytes(52, 0xFF));
    char empty[] = "", sa[] = "saS3cret", nt[] = "ntS3cret";
    init.serverName = init.UNIXUser = init.SAUser = init.SAPassword = init.ConfigFile = init.SocketFile =
        init.BinaryDirectory = init.DataDirectory = init.WriteAheadArchiveLogDirectory = init.Port = init.NTUser =
            init.NTDomain = init.NTPasswd = empty;
    // The same thirteen strings set to empty encode as thirteen zero length words, so the 52 bytes
    // are all zero.
    EXPECT_EQ(bodycodec::Encode(xdr_postgresqlInitData_t, &init), Bytes(52, 0));

    init.SAPassword = sa;
    init.NTPasswd = nt;
    Lines().clear();
    // Both passwords must print as the hidden marker, and no line may contain their shared text
    // "S3cret".
    EXPECT_EQ(dbg_PostgreSQL(0x5E000001, reinterpret_cast<const char*>(&init), Out), 1);
    for (const char* line : {"\t\tSAPassword=<hidden>", "\t\tNTPasswd=<hidden>"})
        EXPECT_NE(std::find(Lines().begin(), Lines().end(), line), Lines().end()) << line;
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
}

TEST(PostgreSQL, ArchiveCountIsNotTheListCount)
{
    postgresqlArchiveList_t list;
    list.numberOfArchiveFiles = 5;
    Bytes wire = bodycodec::Encode(xdr_postgresqlArchiveList_t, &list);
    // The list carries a zero word before the 5, so setting numberOfArchiveFiles does not set the
    // count of any array.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
    postgresqlArchiveList_t back;
    bodycodec::Decode(xdr_postgresqlArchiveList_t, wire, &back);
    // The count survives the round trip by itself; Free then releases whatever the decode
    // allocated.
    EXPECT_EQ(back.numberOfArchiveFiles, 5);
    bodycodec::Free(xdr_postgresqlArchiveList_t, &back);
}

// Each database of the list keeps its own continuation flag.
TEST(PostgreSQL, DiscoveredListElementsCarryTheirFlag)
{
    char empty[] = "";
    postgresqlDiscover_t dbs[2];
    for (postgresqlDiscover_t& db : dbs)
        db.databaseName = db.owner = empty;
    dbs[0].more = 1;
    // -1 and the value above 32 bits test sign and the high word of each element's fields.
    dbs[1].more = -1;
    dbs[1].databaseSize = 0x100000000LL;
    postgresqlDiscoverDBList_t list;
    list.infoDescr = empty;
    list.dbInfo.dbInfo_len = 2;
    list.dbInfo.dbInfo_val = dbs;
    Bytes wire = bodycodec::Encode(xdr_postgresqlDiscoverDBList_t, &list);
    // A 12-byte head, then two elements of 52 bytes each.
    ASSERT_EQ(wire.size(), 12u + 2 * 52u);
    // The first element starts at byte 12 and opens with its more flag, 1.
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 16), (Bytes{0, 0, 0, 1}));
    // The second element starts at 12 + 52 = 64: more as the all-ones word for -1, then
    // databaseSize as eight bytes with 1 in the high word.
    EXPECT_EQ(Bytes(wire.begin() + 64, wire.begin() + 76), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0}));
    postgresqlDiscoverDBList_t back;
    bodycodec::Decode(xdr_postgresqlDiscoverDBList_t, wire, &back);
    ASSERT_EQ(back.dbInfo.dbInfo_len, 2u);
    EXPECT_EQ(back.dbInfo.dbInfo_val[1].more, -1);
    EXPECT_EQ(back.dbInfo.dbInfo_val[1].databaseSize, 0x100000000LL);
    bodycodec::Free(xdr_postgresqlDiscoverDBList_t, &back);
}

}  // namespace postgre_sql_test

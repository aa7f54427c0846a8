// The FLRClientApi family: its sweep, counts, the range markers and the wire forms of its lists,
// nested record and opaque payload.
#include <gtest/gtest.h>

#include <cstring>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/FLRClientApi.h"

// Declared here so that ORV_XDR_LAYOUT(FLRClientApi) in the tests below names the family's table.
ORV_XDR_DECLARE_LAYOUT(FLRClientApi);

namespace flr_client_api_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Binds the shared body encoder to this family's converter. The converter must code the body and
// set processed.
Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_FLRClientApi, code, record);
}

class FLRClientApiSweep : public catalogtest::CatalogSweep {};

TEST_F(FLRClientApiSweep, EveryRowAndRecord)
{
    // Both name tables must name each routed row.
    Sweep(ORV_XDR_LAYOUT(FLRClientApi), {true, true});
}

TEST(FLRClientApi, CountsOfTheTable)
{
    // The table has 41 records, more than its 39 rows.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(FLRClientApi)), (familysweep::Counts{39, 37, 37}));
    EXPECT_EQ(ORV_XDR_LAYOUT(FLRClientApi).recordCount, 41u);
}

TEST(FLRClientApi, MarkersAndUnknownCodesAreNotConverted)
{
    // The two range markers are named by the name table, and the unknown code reads "UNKNOWN".
    // None is converted: the converter returns 1, leaves processed at 0 and size at 3, and the
    // printer emits only the two banners.
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0x4C000000, "FLRCLI_PM_MINMSGTYPE"}, {0x4CFFFFFF, "FLRCLI_PM_MAXMSGTYPE"}, {0x4C000026, "UNKNOWN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(KWS_FLRClientApi_PM_STRING(c.code), c.name);
        alignas(8) char room[16] = {};
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        uint32_t size = 3;
        int processed = 1;
        EXPECT_EQ(kwsProt_FLRClientApi(&xdrs, c.code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 3u);
        Lines().clear();
        EXPECT_EQ(dbg_FLRClientApi(c.code, room, Out), 1);
        EXPECT_EQ(Lines().size(), 2u);
    }

    // up is one word, then cname as length 3, "vm1" and one pad byte.
    char name[] = "vm1";
    FLRUXVMUpDownReq up;
    up.up = 1;
    up.cname = name;
    EXPECT_STREQ(KWS_FLRClientApi_PM_STRING(0x4C000024), "FLRCLI_PM_UX_VM_UP_DOWN_REQ");
    EXPECT_EQ(EncodeBody(0x4C000024, &up), (Bytes{0, 0, 0, 1, 0, 0, 0, 3, 'v', 'm', '1', 0}));
    Lines().clear();
    EXPECT_EQ(dbg_FLRClientApi(0x4C000024, reinterpret_cast<const char*>(&up), Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in FLRClientApi subsystem) ****",
                                                 "\tDebug FLRUXVMUpDownReq start==>", "\t\tup=1", "\t\tcname=vm1",
                                                 "\t<==Debug FLRUXVMUpDownReq end",
                                                 "Debug end (Message in FLRClientApi subsystem) ****"}));
}

TEST(FLRClientApi, WireForms)
{
    char a[] = "a";
    char bc[] = "bc";
    FLRStringList names[2];
    names[0].Value = a;
    names[1].Value = bc;
    FLRUXDelSnapsReq del;
    // An empty snapshot list encodes as its zero count alone. With two names, each follows the
    // count as its own length-prefixed, padded string.
    EXPECT_EQ(EncodeBody(0x4C00000F, &del), Bytes(4, 0));
    del.Snaps.Snaps_len = 2;
    del.Snaps.Snaps_val = names;
    EXPECT_EQ(EncodeBody(0x4C00000F, &del),
              (Bytes{0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 2, 'b', 'c', 0, 0}));

    char token[] = "t";
    FLRMarkCP mark;
    mark.Request = 1;
    mark.RepSetId = 2;
    mark.IsRecovery = 0;
    mark.JobId = 0x100000002ull;
    mark.JobToken = token;
    uint64_t ids[] = {7};
    FLRMarkCPEx ex;
    ex.MarkCP = mark;
    ex.IsFanIn = 1;
    ex.Ids.Ids_len = 1;
    ex.Ids.Ids_val = ids;
    // The extended form encodes its embedded MarkCP exactly as the plain form does, then IsFanIn
    // 1, an Ids count of 1 and the hyper 7.
    Bytes alone = EncodeBody(0x4C000009, &mark);
    Bytes expected = alone;
    for (uint8_t b : {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7})
        expected.push_back(b);
    EXPECT_EQ(EncodeBody(0x4C00000E, &ex), expected);

    // The payload's own count is not tied to DataLength: both travel as given and come back.
    char data[] = "xyz";
    FLRMessageReq message;
    message.DataLength = 5;
    message.Data.Data_len = 3;
    message.Data.Data_val = data;
    Bytes wire = EncodeBody(0x4C00000C, &message);
    EXPECT_EQ(Bytes(wire.begin() + 16, wire.end()), (Bytes{0, 0, 0, 5, 0, 0, 0, 3, 'x', 'y', 'z', 0}));
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    // One byte short of the body: the converter returns 0 and writes the needed size into size.
    // The retry, with that size, decodes.
    uint32_t size = sizeof(FLRMessageReq) - 1;
    int processed = 1;
    FLRMessageReq back;
    EXPECT_EQ(kwsProt_FLRClientApi(&xdrs, 0x4C00000C, reinterpret_cast<char*>(&back), &size, &processed), 0);
    EXPECT_EQ(size, sizeof(FLRMessageReq));
    EXPECT_EQ(kwsProt_FLRClientApi(&xdrs, 0x4C00000C, reinterpret_cast<char*>(&back), &size, &processed), 1);
    EXPECT_EQ(back.DataLength, 5u);
    ASSERT_EQ(back.Data.Data_len, 3u);
    EXPECT_EQ(std::memcmp(back.Data.Data_val, "xyz", 3), 0);
    // back's payload is released through the body record of the table's thirteenth row.
    familysweep::Free(ORV_XDR_LAYOUT(FLRClientApi).codes[12].body, reinterpret_cast<char*>(&back));
}

}  // namespace flr_client_api_test

// The RemoteSPUpdate family: its sweep, counts, the named codes without a body, the fixed cache
// grid and the passwords its printers hide.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/RemoteSPUpdate.h"

ORV_XDR_DECLARE_LAYOUT(RemoteSPUpdate);

namespace remote_sp_update_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Converts through this family's router and returns the wire bytes.
Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_RemoteSPUpdate, code, record);
}

class RemoteSPUpdateSweep : public catalogtest::CatalogSweep {};

// The router converts and prints the family and names none of its codes.
TEST_F(RemoteSPUpdateSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(RemoteSPUpdate), {false, false});
}

TEST(RemoteSPUpdate, CountsOfTheTable)
{
    // Pins the three counts the sweep helper reports and the record count for this family.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(RemoteSPUpdate)), (familysweep::Counts{28, 26, 26}));
    EXPECT_EQ(ORV_XDR_LAYOUT(RemoteSPUpdate).recordCount, 38u);
}

TEST(RemoteSPUpdate, CodesWithoutABody)
{
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0x3C000017, "KWSP_GETUACACHEPROP_REQ"},
                 {0x3C00001B, "KWSP_SYNCREMOTECACHE_REQ"},
                 {0x3C000000, "UNKNOWN"},
                 {0x3C00001D, "UNKNOWN"},
                 {0x38000001, "UNKNOWN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(KWS_RemoteSPUpdate_PM_STRING(c.code), c.name);
        alignas(8) char room[16] = {};
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        // Preset to 5 and expected unchanged, so a code without a body must not report a host
        // size.
        uint32_t size = 5;
        int processed = 1;
        EXPECT_EQ(kwsProt_RemoteSPUpdate(&xdrs, c.code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        // processed is cleared to 0 while size keeps its preset.
        EXPECT_EQ(size, 5u);
        Lines().clear();
        EXPECT_EQ(dbg_RemoteSPUpdate(c.code, room, Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in RemoteSPUpdate subsystem) ****",
                                                     "Debug end (Message in RemoteSPUpdate subsystem) ****"}));
    }
    KWSP_GetUACachePropRsp reply;
    Lines().clear();
    // The reply code next to the request code does have a body, so its printer opens a block named
    // after the reply record.
    EXPECT_EQ(dbg_RemoteSPUpdate(0x3C000018, reinterpret_cast<const char*>(&reply), Out), 1);
    EXPECT_EQ(Lines()[1], "\tDebug KWSP_GetUACachePropRsp start==>");
}

// The cache grid travels whole with no count words: 3 releases of 14 entries.
TEST(RemoteSPUpdate, CacheGridHasAFixedSize)
{
    char empty[] = "";
    KWSP_GetRemoteCacheInfoReq request;
    request.cachedir = empty;
    request.username = empty;
    request.passwd = empty;
    // Every entry of every release gets an empty name, so no null string enters the fixed grid.
    for (auto& version : request.CacheInfo.eachver)
        for (auto& os : version.eachos)
            os.spname = empty;
    Bytes wire = EncodeBody(0x3C000010, &request);
    // The full grid, with no count words, gives a fixed length of 1052 bytes.
    EXPECT_EQ(wire.size(), 1052u);

    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    uint32_t size = 0;
    int processed = 1;
    // With a null record, the router returns 0 but reports the host size needed, which the next
    // call passes back in.
    EXPECT_EQ(kwsProt_RemoteSPUpdate(&xdrs, 0x3C000010, nullptr, &size, &processed), 0);
    EXPECT_EQ(size, sizeof(KWSP_GetRemoteCacheInfoReq));
    KWSP_GetRemoteCacheInfoReq back;
    EXPECT_EQ(kwsProt_RemoteSPUpdate(&xdrs, 0x3C000010, reinterpret_cast<char*>(&back), &size, &processed), 1);
    // The second call, with a buffer of that size, consumes the whole 1052 bytes.
    EXPECT_EQ(xdr_getpos(&xdrs), 1052u);
    // Frees the decoded strings through the body of row 15 of the table, so this line depends on
    // the row order.
    familysweep::Free(ORV_XDR_LAYOUT(RemoteSPUpdate).codes[15].body, reinterpret_cast<char*>(&back));

    Lines().clear();
    // Printing at depth 1 puts entries at depth 2, and the last of the 14 entries is index 13.
    xdr_KWSP_UpdatesForVersion_dbg(Out, &request.CacheInfo.eachver[0], "eachver[0]", 1);
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "\t\tDebug eachos[13] start==>"), Lines().end());
}

// Passwords print hidden; their bytes travel unchanged.
TEST(RemoteSPUpdate, PasswordsPrintHidden)
{
    char secret[] = "s3cret";
    char empty[] = "";
    KWSP_AutoUpdateDataReq request;
    request.svPatchLocation = request.svClientInterfaceName = request.svNSInterfaceName = empty;
    request.svSPName = request.svNSUserName = empty;
    request.svNSPassword = secret;
    Bytes wire = EncodeBody(0x3C000005, &request);
    // The password's bytes must appear on the wire as written.
    EXPECT_NE(std::search(wire.begin(), wire.end(), secret, secret + 6), wire.end());
    Lines().clear();
    EXPECT_EQ(dbg_RemoteSPUpdate(0x3C000005, reinterpret_cast<const char*>(&request), Out), 1);
    // The printer shows the hidden marker, and the loop after this checks that "s3cret" appears on
    // no line.
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "\t\tsvNSPassword=<hidden>"), Lines().end());
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace remote_sp_update_test

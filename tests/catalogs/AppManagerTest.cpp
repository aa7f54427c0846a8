// The AppManager family: its sweep, counts and the bytes and lines of its golden cases.
#include <rpc/xdr.h>

#include <gtest/gtest.h>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/AppManager.h"

// Makes the AppManager layout reachable through ORV_XDR_LAYOUT in this file.
ORV_XDR_DECLARE_LAYOUT(AppManager);

namespace app_manager_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Every dbg_AppManager output opens and closes with these banners, even for a code it does not
// know.
const std::string kStart = "Debug start (Message in AppManager subsystem) ****";
const std::string kEnd = "Debug end (Message in AppManager subsystem) ****";

class AppManagerSweep : public catalogtest::CatalogSweep {};

TEST_F(AppManagerSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(AppManager), {true, true});
}

TEST(AppManager, CountsOfTheTable)
{
    // These are the layout's three counts; its recordCount agrees with the third, 20.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(AppManager)), (familysweep::Counts{44, 44, 20}));
    EXPECT_EQ(ORV_XDR_LAYOUT(AppManager).recordCount, 20u);
}

TEST(AppManager, GlobalParamRequestPrintsBetweenTheBanners)
{
    char name[] = "abc";
    appmanGlobalParamReq request;
    request.name = name;
    Lines().clear();
    // dbg_AppManager takes the code, the record as raw bytes and the line sink Out, and returns 1;
    // the record's own lines sit one tab in and its fields two.
    EXPECT_EQ(dbg_AppManager(0x1A001031, reinterpret_cast<const char*>(&request), Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, "\tDebug appmanGlobalParamReq start==>", "\t\tname=abc",
                                                 "\t<==Debug appmanGlobalParamReq end", kEnd}));
}

TEST(AppManager, SharedBodiesAndUnknownCodes)
{
    // This code has a name of its own, but its body is appmanClientByNameReq.
    EXPECT_STREQ(KWS_AppManager_PM_STRING(0x1A001123), "APPMAN_CLIENTBYHOSTNAME_REQ");
    XDR xdrs;
    char wire[4] = {};
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_DECODE);
    alignas(8) char room[8] = {};
    uint32_t size = 0;
    int processed = 1;
    // Decoding with size 0 returns 0 and fills in the size the body needs.
    EXPECT_EQ(kwsProt_AppManager(&xdrs, 0x1A001123, room, &size, &processed), 0);
    EXPECT_EQ(size, sizeof(appmanClientByNameReq));

    // These are the bare family base and an unnamed code: the converter still returns 1, but it
    // clears processed, leaves size as it was and prints only the banners.
    for (uint32_t code : {0x1A000000u, 0x1A001013u}) {
        size = 7;
        processed = 1;
        EXPECT_EQ(kwsProt_AppManager(&xdrs, code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 7u);
        EXPECT_STREQ(KWS_AppManager_PM_STRING(code), "UNKNOWN");
        Lines().clear();
        EXPECT_EQ(dbg_AppManager(code, room, Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, kEnd}));
    }
}

// An unset name is encoded as the single word 0xFFFFFFFF, and that word decodes back to null, so
// an absent string stays apart from an empty one, whose length word would be 0.
TEST(AppManager, AbsentNameTravelsAsTheAllOnesWord)
{
    appmanGlobalParamReq request;
    char wire[8] = {};
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    ASSERT_EQ(kwsProt_AppManager(&xdrs, 0x1A001031, reinterpret_cast<char*>(&request), &size, &processed), 1);
    // Only four bytes are written, since the marker has no length, characters or padding after it.
    ASSERT_EQ(xdr_getpos(&xdrs), 4u);
    EXPECT_EQ(Bytes(wire, wire + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    appmanGlobalParamReq back;
    back.name = nullptr;
    orv_xdrmem_create(&xdrs, wire, 4, XDR_DECODE);
    size = sizeof back;
    ASSERT_EQ(kwsProt_AppManager(&xdrs, 0x1A001031, reinterpret_cast<char*>(&back), &size, &processed), 1);
    EXPECT_EQ(back.name, nullptr);
}

TEST(AppManager, AppIdResponsePrintsTwelveFieldLines)
{
    appmanAppIdRsp response;
    response.id = 1;
    response.errCode = -5;
    Lines().clear();
    EXPECT_EQ(dbg_AppManager(0x1A002013, reinterpret_cast<const char*>(&response), Out), 1);
    // Sixteen lines: two banners, the record's start and end lines, and twelve field lines.
    ASSERT_EQ(Lines().size(), 16u);
    EXPECT_EQ(Lines()[1], "\tDebug appmanAppIdRsp start==>");
    const char* names[] = {"id", "nexCell", "client", "appnum", "apptype", "instance", "backupset",
                           "subclient", "archgroup_data", "archgroup_index", "refTime", "errCode"};
    // Each field line starts with two tabs and its name, in declaration order; only the values of
    // id and errCode are pinned.
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(Lines()[2 + i].rfind(std::string("\t\t") + names[i] + "=", 0), 0u) << Lines()[2 + i];
    EXPECT_EQ(Lines()[2], "\t\tid=1");
    EXPECT_EQ(Lines()[13], "\t\terrCode=-5");
    EXPECT_EQ(Lines()[14], "\t<==Debug appmanAppIdRsp end");
}

// The six responses that carry a password hide it; the wire still carries it.
TEST(AppManager, PasswordsPrintHidden)
{
    char name[] = "n";
    char password[] = "pa55word";
    char host[] = "h";
    char dirs[] = "/opt";
    appmanNexCellByIdRsp cellById;
    appmanNexCellByNameRsp cellByName;
    appmanClientByIdRsp clientById;
    appmanClientByNameRsp clientByName;
    appmanUserByIdRsp userById;
    appmanUserByNameRsp userByName;
    cellById.name = cellByName.name = clientById.name = clientByName.name = userById.name = userByName.name = name;
    cellById.password = cellByName.password = clientById.password = clientByName.password = userById.password =
        userByName.password = password;
    clientById.hostname = clientByName.hostname = host;
    clientById.install_dirs = clientByName.install_dirs = dirs;
    struct Case {
        uint32_t code;
        const void* record;
    } cases[] = {{0x1A001012, &cellById},   {0x1A001022, &cellByName}, {0x1A001112, &clientById},
                 {0x1A001122, &clientByName}, {0x1A001212, &userById},  {0x1A001222, &userByName}};
    for (const Case& c : cases) {
        SCOPED_TRACE(KWS_AppManager_PM_STRING(c.code));
        Lines().clear();
        EXPECT_EQ(dbg_AppManager(c.code, static_cast<const char*>(c.record), Out), 1);
        int hidden = 0;
        for (const std::string& line : Lines()) {
            EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
            // Exactly one line per record is masked, and that is the password field alone.
            hidden += line == "\t\tpassword=<hidden>";
        }
        EXPECT_EQ(hidden, 1);

        char wire[256];
        XDR xdrs;
        orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
        uint32_t size = 0;
        int processed = 0;
        // The converter takes a mutable pointer even when only encoding, hence the const_cast.
        ASSERT_EQ(kwsProt_AppManager(&xdrs, c.code, const_cast<char*>(static_cast<const char*>(c.record)), &size,
                                     &processed),
                  1);
        EXPECT_NE(std::string(wire, xdr_getpos(&xdrs)).find("pa55word"), std::string::npos);
    }
}

// libtirpc's own routines give the same bytes for a response with every field kind.
TEST(AppManager, ClientResponseBytesAsLibtirpcWritesThem)
{
    char name[] = "srv";
    char host[] = "srv.example";
    char password[] = "x";
    char dirs[] = "/opt/a;/opt/b";
    appmanClientByIdRsp response;
    response.id = 1;
    response.key = 0xDEADBEEF;
    response.nexCell = 3;
    response.name = name;
    response.opsys = 4;
    response.hostname = host;
    response.password = password;
    response.install_dirs = dirs;
    response.refTime = 5;
    response.errCode = -1;

    // The expected bytes come from plain xdrmem_create and the libtirpc field routines, in field
    // order with each string capped at 64; the actual bytes come from orv_xdrmem_create and the
    // generated codec.
    char expected[128];
    XDR oracle;
    xdrmem_create(&oracle, expected, sizeof expected, XDR_ENCODE);
    // id, key and nexCell go out as unsigned words; 0xDEADBEEF checks that the top bit survives.
    u_int words[] = {1, 0xDEADBEEF, 3};
    for (u_int& w : words)
        ASSERT_TRUE(xdr_u_int(&oracle, &w));
    char* p = name;
    ASSERT_TRUE(xdr_string(&oracle, &p, 64));
    u_int opsys = 4;
    ASSERT_TRUE(xdr_u_int(&oracle, &opsys));
    for (char* text : {host, password, dirs}) {
        p = text;
        ASSERT_TRUE(xdr_string(&oracle, &p, 64));
    }
    u_int refTime = 5;
    // errCode is the one signed field, and -1 becomes four 0xFF bytes.
    int errCode = -1;
    ASSERT_TRUE(xdr_u_int(&oracle, &refTime));
    ASSERT_TRUE(xdr_int(&oracle, &errCode));

    char wire[128];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    ASSERT_TRUE(xdr_appmanClientByIdRsp(&xdrs, &response));
    // Positions are compared first, so a length mismatch shows before memcmp compares the bytes.
    ASSERT_EQ(xdr_getpos(&xdrs), xdr_getpos(&oracle));
    EXPECT_EQ(0, std::memcmp(wire, expected, xdr_getpos(&xdrs)));
}

}  // namespace app_manager_test

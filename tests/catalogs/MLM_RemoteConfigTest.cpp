// The MLM_RemoteConfig family: its sweep, counts, the codes that share a body, the markers, the
// gaps of its table and the passwords its printers hide.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/MLM_RemoteConfig.h"

// Makes the MLM_RemoteConfig layout table reachable through ORV_XDR_LAYOUT.
ORV_XDR_DECLARE_LAYOUT(MLM_RemoteConfig);

namespace mlm_remote_config_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

class MLM_RemoteConfigSweep : public catalogtest::CatalogSweep {};

// The service-control codes and two markers lie outside the routed family part: the sweep's
// router check expects "UNKNOWN" for them.
TEST_F(MLM_RemoteConfigSweep, EveryRowAndRecord)
{
    // Both flags are set, so the router's check must see "UNKNOWN" for these codes, as the comment
    // above states.
    Sweep(ORV_XDR_LAYOUT(MLM_RemoteConfig), {true, true});
}

TEST(MLM_RemoteConfig, CountsOfTheTable)
{
    // 89, 66 and 32 are three counts of the table checked together, beside 36 records; the counts
    // differ because some codes have no body.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(MLM_RemoteConfig)), (familysweep::Counts{89, 66, 32}));
    EXPECT_EQ(ORV_XDR_LAYOUT(MLM_RemoteConfig).recordCount, 36u);
}

// The body a code converts, told by the printer's label.
std::string LabelOf(uint32_t code)
{
    // A zeroed buffer large enough for any body in the cases below, so printing never follows a
    // stray pointer.
    alignas(8) char body[4096] = {};
    Lines().clear();
    EXPECT_EQ(dbg_MLM_RemoteConfig(code, body, Out), 1);
    // Fewer than three lines means only the family's start and end lines were printed, so the code
    // has no body and the label is empty.
    if (Lines().size() < 3)
        return "";
    std::string line = Lines()[1];
    // Worked example: "\tDebug mlmrcResponse start==>" loses its first 7 and last 9 characters,
    // leaving "mlmrcResponse".
    return line.substr(7, line.size() - 7 - 9);  // "\tDebug " ... " start==>"
}

TEST(MLM_RemoteConfig, CodesAndTheirBodies)
{
    struct Case {
        uint32_t code;
        const char* body;
    } cases[] = {{0x1F011001, "mlmrcReqDmsConfigInfo"}, {0x1F011003, "mlmrcReqDmsConfigInfo"},
                 {0x1F011009, "mlmrcReqDmsConfigInfo"}, {0x1F011002, "mlmrcResponse"},
                 {0x1F011004, "mlmrcResponse"},         {0x1F011006, "mlmrcResponse"},
                 {0x1F011008, "mlmrcResponse"},         {0x1F011005, "mlmrcDmsSCSIInfo"},
                 {0x1F011007, "mlmrcDmsSCSIInfo"},      {0x1F020009, "mlmrcReqLmsConfigInfo"},
                 {0x1F020001, "mlmrcServiceReq"},       {0x1F000004, "mlmrcLmsInfo"},
                 {0x1F000011, "mlmrcLmsInfo"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(LabelOf(c.code), c.body);
    }

    char service[] = "svc";
    mlmrcServiceReq request;
    request.sServiceName = service;
    std::vector<char> wire(64);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    // Encoding with room 0 succeeds and writes the host size back into size.
    EXPECT_EQ(kwsProt_MLM_RemoteConfig(&xdrs, 0x1F020001, reinterpret_cast<char*>(&request), &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(size, sizeof(mlmrcServiceReq));
    // 8 bytes: a length word of 3, then "svc" padded to four bytes.
    EXPECT_EQ(xdr_getpos(&xdrs), 8u);
}

TEST(MLM_RemoteConfig, MarkersGapsAndBodilessCodes)
{
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0x1F00FFFF, "MLMRC_PM_VERSION_MASK"},
                 {0x1F0F0000, "MLMRC_PM_RSP_MESSAGE_NOT_HANDLED"},
                 {0x1F000000, "MLMRC_PM_MINMSGTYPE"},
                 {0x1FFFFFFF, "MLMRC_PM_MAXMSGTYPE"},
                 {0x1F000001, "MLMRC_PM_HOST_REQ_READPLATFORM"},
                 {0x1F000006, "MLMRC_PM_HOST_RSP_SCSISUCCESS"},
                 {0x1F00000B, "UNKNOWN"},
                 {0x1F000049, "UNKNOWN"},
                 {0x1F000054, "UNKNOWN"},
                 {0x1F010008, "UNKNOWN"},
                 {0x1F010014, "UNKNOWN"},
                 {0x1F011010, "UNKNOWN"},
                 {0x1F012003, "UNKNOWN"},
                 {0x1F020011, "UNKNOWN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(KWS_MLM_RemoteConfig_PM_STRING(c.code), c.name);
        alignas(8) char room[16] = {};
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        // Starting size 6 and processed 1 show that a code with no body returns 1, clears
        // processed and leaves size untouched.
        uint32_t size = 6;
        int processed = 1;
        EXPECT_EQ(kwsProt_MLM_RemoteConfig(&xdrs, c.code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 6u);
        EXPECT_EQ(LabelOf(c.code), "");
        // LabelOf left its capture in Lines(): just the two framing lines.
        EXPECT_EQ(Lines().size(), 2u);
    }
}

// Passwords print hidden wherever the record is nested.
TEST(MLM_RemoteConfig, PasswordsPrintHidden)
{
    char secret[] = "hunter22";
    mlmrcReqDmsConfigInfo config;
    // The same secret sits in three nested records; each must print hidden.
    config.tLmsInfo.sEncryptedPassword = secret;
    config.tDmsInfo.sEncryptedPassword = secret;
    config.tDrivePoolInfo.sProxyClientPassword = secret;
    Lines().clear();
    EXPECT_EQ(dbg_MLM_RemoteConfig(0x1F011001, reinterpret_cast<const char*>(&config), Out), 1);
    // Both nested sEncryptedPassword fields print three tabs deep, one more than the record's own
    // fields.
    EXPECT_EQ(std::count(Lines().begin(), Lines().end(), "\t\t\tsEncryptedPassword=<hidden>"), 2);
    EXPECT_EQ(std::count(Lines().begin(), Lines().end(), "\t\t\tsProxyClientPassword=<hidden>"), 1);
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("hunter22"), std::string::npos) << line;

    mlmrcVerifyDeviceReq verify;
    verify.sUserPassword = secret;
    Lines().clear();
    // A password field directly in the routed record prints two tabs deep.
    EXPECT_EQ(dbg_MLM_RemoteConfig(0x1F010012, reinterpret_cast<const char*>(&verify), Out), 1);
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "\t\tsUserPassword=<hidden>"), Lines().end());
}

}  // namespace mlm_remote_config_test

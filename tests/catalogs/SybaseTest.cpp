// The Sybase family: its sweep, counts, body-less codes and golden cases.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/Sybase.h"

ORV_XDR_DECLARE_LAYOUT(Sybase);

namespace sybase_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

class SybaseSweep : public catalogtest::CatalogSweep {};

TEST_F(SybaseSweep, EveryRowAndRecord)
{
    // Both name tables must name every Sybase code, as the two true flags require.
    Sweep(ORV_XDR_LAYOUT(Sybase), {true, true});
}

TEST(Sybase, CountsBodilessAndUnknownCodes)
{
    // The first two counts differ by five, as many as the body-less codes checked below.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(Sybase)), (familysweep::Counts{44, 39, 30}));
    // Each body-less code is paired with the name the KWS table must give it.
    struct {
        uint32_t code;
        const char* name;
    } bodiless[] = {{0x47000007, "SYB_JOB_STARTED"},
                    {0x4700000B, "SYB_JOB_COMPLETE"},
                    {0x47000018, "SYB_DB_RESTORE_COMPLETE"},
                    {0x47000019, "SYB_DB_RESTORE_FAILED"},
                    {0x4700001F, "SYB_JOB_KILLED"}};
    for (const auto& c : bodiless) {
        EXPECT_STREQ(KWS_Sybase_PM_STRING(c.code), c.name);
        bodycodec::ExpectBodiless(kwsProt_Sybase, dbg_Sybase, c.code, "Sybase");
    }
    // Code 0, 0x2D just past 44 (0x2C), a code with a different third byte, and a SybaseIQ code
    // must all be unknown here.
    for (uint32_t code : {0x47000000u, 0x4700002Du, 0x47020001u, 0x5F000001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(Sybase), code);
}

TEST(Sybase, EmptyRestoresOnTheWire)
{
    sybRestoreDB100Array_t none;
    // An empty restore array is a single zero count word.
    EXPECT_EQ(bodycodec::Encode(xdr_sybRestoreDB100Array_t, &none), Bytes(4, 0));
    char empty[] = "";
    sybRestoreDB restore;
    restore.dbName = empty;
    restore.data.maxStream = 2;
    Bytes wire = bodycodec::Encode(xdr_sybRestoreDB, &restore);
    // The record encodes as seven words. The empty name's zero length word comes first, maxStream
    // 2 fills the third word, and every other word is zero.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The device names are fixed arrays: all 127 bytes travel, with no terminator added.
TEST(Sybase, DeviceNamesAreFixedArrays)
{
    sybSystemDevices device;
    // All 127 name bytes are set, so the array holds no terminator.
    std::memset(device.sybDevPhyName, 'p', sizeof device.sybDevPhyName);
    device.sybDevNumber = 7;
    Bytes wire = bodycodec::Encode(xdr_sybSystemDevices, &device);
    // 184 bytes: 32 before the name, the name's 127 bytes padded to 128, and 24 after.
    ASSERT_EQ(wire.size(), 184u);
    EXPECT_EQ(wire[32 + 126], 'p');
    // This byte is the one pad byte XDR adds to reach a 4-byte boundary, not a copied terminator.
    EXPECT_EQ(wire[32 + 127], 0);
    sybSystemDevices back;
    bodycodec::Decode(xdr_sybSystemDevices, wire, &back);
    // Only the 127 bytes are compared, since there is no terminator for a string comparison to
    // stop at.
    EXPECT_EQ(std::memcmp(back.sybDevPhyName, device.sybDevPhyName, 127), 0);
    EXPECT_EQ(back.sybDevNumber, 7);

    sybSystemDevices70_t device70;
    // The 70 variant encodes four bytes longer than the plain record.
    EXPECT_EQ(bodycodec::Encode(xdr_sybSystemDevices70_t, &device70).size(), 188u);
}

TEST(Sybase, BrowseReplyNestsStatusAndError)
{
    char name[] = "db", owner[] = "o", error[] = "e";
    sybDBStatus2 status;
    status.dbStatus.databaseName = name;
    status.dbStatus.owner = owner;
    // 0x100000001 prints as 4294967297, so all 64 bits of the size reach the printer.
    status.dbStatus.databaseSize = 0x100000001LL;
    status.durability = 3;
    sybDbBrowseResp2_t reply;
    reply.sybDBStats.sybDBStats_len = 1;
    reply.sybDBStats.sybDBStats_val = &status;
    reply.error.sybErrorCode = -1;
    reply.error.sybError = error;
    Lines().clear();
    EXPECT_EQ(dbg_Sybase(0x4700002B, reinterpret_cast<const char*>(&reply), Out), 1);
    // Each level of nesting adds one tab, and array elements print under the field name with their
    // index.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Debug start (Message in Sybase subsystem) ****", "\tDebug sybDbBrowseResp2_t start==>",
                           "\t\tDebug sybDBStats[0] start==>", "\t\t\tDebug dbStatus start==>",
                           "\t\t\t\tdatabaseName=db", "\t\t\t\tdbId=0", "\t\t\t\tstatus=0", "\t\t\t\tstatus2=0",
                           "\t\t\t\tdatabaseSize=4294967297", "\t\t\t\tcreationTime=0", "\t\t\t\towner=o",
                           "\t\t\t\tdbRecoveryOrder=0", "\t\t\t<==Debug dbStatus end", "\t\t\tdurability=3",
                           "\t\t<==Debug sybDBStats[0] end", "\t\tDebug error start==>", "\t\t\tsybErrorCode=-1",
                           "\t\t\tsybError=e", "\t\t<==Debug error end", "\t<==Debug sybDbBrowseResp2_t end",
                           "Debug end (Message in Sybase subsystem) ****"}));
}

TEST(Sybase, InitDataPasswordsPrintHidden)
{
    char empty[] = "", sa[] = "saS3cret", nt[] = "ntS3cret";
    sybInitData_t init;
    init.sybServerName = init.sybUnixUser = init.sybSAUser = init.sybSAPasswd = init.sybHome = init.sybASE =
        init.sybOCS = init.sybConfigFile = init.sybSharedMemDir = init.sybNTDomain = init.sybNTPasswd = empty;
    // Eleven empty strings give eleven zero length words, 44 bytes.
    EXPECT_EQ(bodycodec::Encode(xdr_sybInitData_t, &init), Bytes(44, 0));
    init.sybSAPasswd = sa;
    init.sybNTPasswd = nt;
    // Both codes print the same sybInitData_t record, so the hiding is checked for each.
    for (uint32_t code : {0x47000001u, 0x4700001Cu}) {
        Lines().clear();
        EXPECT_EQ(dbg_Sybase(code, reinterpret_cast<const char*>(&init), Out), 1);
        for (const char* line : {"\t\tsybSAPasswd=<hidden>", "\t\tsybNTPasswd=<hidden>"})
            EXPECT_NE(std::find(Lines().begin(), Lines().end(), line), Lines().end()) << line;
        // The secret text may appear on no line, whether in a password field or anywhere else.
        for (const std::string& line : Lines())
            EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
    }
}

}  // namespace sybase_test

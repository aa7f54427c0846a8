// The RemoteCopyMgr family: its sweep, counts and the bytes and lines of its golden cases.
#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/RemoteCopyMgr.h"

ORV_XDR_DECLARE_LAYOUT(RemoteCopyMgr);

namespace remote_copy_mgr_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Converts through this family's router and returns the wire bytes.
Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_RemoteCopyMgr, code, record);
}

class RemoteCopyMgrSweep : public catalogtest::CatalogSweep {};

TEST_F(RemoteCopyMgrSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(RemoteCopyMgr), {true, true});
}

TEST(RemoteCopyMgr, CountsOfTheTable)
{
    // Pins the three counts the sweep helper reports and the record count for this family.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(RemoteCopyMgr)), (familysweep::Counts{11, 7, 7}));
    EXPECT_EQ(ORV_XDR_LAYOUT(RemoteCopyMgr).recordCount, 8u);
}

TEST(RemoteCopyMgr, NamedCodesWithoutABody)
{
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0x38000001, "KWRCM_PM_REQ_QUERY_VERSION"}, {0x380F0000, "KWRCM_PM_RSP_MESSAGE_NOT_HANDLED"},
                 {0x38000000, "KWRCM_PM_MINMSGTYPE"},        {0x38FFFFFF, "KWRCM_PM_MAXMSGTYPE"},
                 {0x38000009, "UNKNOWN"},                    {0x380F0001, "UNKNOWN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(KWS_RemoteCopyMgr_PM_STRING(c.code), c.name);
        alignas(8) char room[16] = {};
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        // The router must set processed to 0 for these codes, and a code without a body never
        // touches the record buffer.
        uint32_t size = 0;
        int processed = 1;
        EXPECT_EQ(kwsProt_RemoteCopyMgr(&xdrs, c.code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        Lines().clear();
        EXPECT_EQ(dbg_RemoteCopyMgr(c.code, room, Out), 1);
        // Only the two banners print, whether the code is named, a range marker or unknown.
        EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in RemoteCopyMgr subsystem) ****",
                                                     "Debug end (Message in RemoteCopyMgr subsystem) ****"}));
    }
}

TEST(RemoteCopyMgr, WireForms)
{
    char empty[] = "";
    kwrcmRspCopyDiskToDisk response;
    response.sLastError = empty;
    // An empty sLastError and the other fields of the response encode as eight zero bytes.
    EXPECT_EQ(EncodeBody(0x38000004, &response), Bytes(8, 0));

    kwrcmReqCopyDiskToDisk request;
    request.copyTaskId = 255;
    Bytes wire = EncodeBody(0x38000003, &request);
    ASSERT_GE(wire.size(), 8u);
    // copyTaskId is the second word of the request, so 255 sits in bytes 4 to 7.
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 8), (Bytes{0, 0, 0, 0xFF}));
}

// Version 2 of the SnapVault copy request begins with the fourteen fields of version 1.
TEST(RemoteCopyMgr, VersionTwoRequestExtendsVersionOne)
{
    char src[] = "src-id";
    char dst[] = "dst";
    char path[] = "/snap/0";
    char sub[] = "sub";
    char token[] = "tok";
    char client[] = "cm";
    kwrcmReqCopyVolumeToSnapVault v1;
    kwrcmReqCopyVolumeToSnapVaultV2 v2;
    // The fourteen shared fields get the same values in both versions, so any difference in their
    // encoding shows up in the prefix comparison below.
    v1.bDoFullCopy = v2.bDoFullCopy = 1;
    v1.eCopyMgrType = v2.eCopyMgrType = 2;
    v1.ulCmId = v2.ulCmId = 3;
    v1.uiSrcClientId = v2.uiSrcClientId = 4;
    v1.uiDstClientId = v2.uiDstClientId = 5;
    v1.uiSrcVolId = v2.uiSrcVolId = 6;
    v1.sSrcUniqueId = v2.sSrcUniqueId = src;
    v1.uiSrcIdType = v2.uiSrcIdType = 7;
    v1.sDstUniqueId = v2.sDstUniqueId = dst;
    v1.uiDstIdType = v2.uiDstIdType = 8;
    v1.sSnapPath = v2.sSnapPath = path;
    v1.ullBytesToTransfer = v2.ullBytesToTransfer = 0x100000000ull;
    v1.ullJobId = v2.ullJobId = 9;
    v1.ullBytesAlreadyTransferred = v2.ullBytesAlreadyTransferred = 10;
    v2.sDstSubdirectory = sub;
    v2.sJobMgrToken = token;
    v2.sCMClientName = client;
    Bytes first = EncodeBody(0x38000005, &v1);
    Bytes second = EncodeBody(0x38000007, &v2);
    // Each added string takes a 4-byte length and a body padded to 4 bytes ("sub", "tok", "cm"),
    // so version 2 is 3 × 8 = 24 bytes longer.
    ASSERT_EQ(second.size(), first.size() + 3 * 8);
    // The first bytes of version 2 must match version 1 exactly, so the shared fields keep their
    // order and form.
    EXPECT_EQ(Bytes(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(first.size())), first);

    Lines().clear();
    EXPECT_EQ(dbg_RemoteCopyMgr(0x38000007, reinterpret_cast<const char*>(&v2), Out), 1);
    EXPECT_EQ(Lines()[1], "\tDebug kwrcmReqCopyVolumeToSnapVaultV2 start==>");
}

TEST(RemoteCopyMgr, SnapStatusPrintsItsEnumerationBlock)
{
    char error[] = "none";
    kwrcmSnapStatus status;
    status.ulLastError = 0;
    status.sLastError = error;
    status.eSnapStatus = 3;
    status.ulSNRVolId = 12;
    status.bLastNotify = 1;
    Lines().clear();
    EXPECT_EQ(dbg_RemoteCopyMgr(0x38000008, reinterpret_cast<const char*>(&status), Out), 1);
    // The enumeration field prints as a nested block, one tab deeper, whose single line is "="
    // followed by its number. The scalar fields print as name=value.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Debug start (Message in RemoteCopyMgr subsystem) ****", "\tDebug kwrcmSnapStatus start==>",
                           "\t\tulLastError=0", "\t\tsLastError=none", "\t\tDebug eSnapStatus start==>", "\t\t\t=3",
                           "\t\t<==Debug eSnapStatus end", "\t\tulSNRVolId=12", "\t\tbLastNotify=1",
                           "\t<==Debug kwrcmSnapStatus end", "Debug end (Message in RemoteCopyMgr subsystem) ****"}));
}

}  // namespace remote_copy_mgr_test

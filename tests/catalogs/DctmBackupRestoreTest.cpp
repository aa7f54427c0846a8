// The DctmBackupRestore family: its sweep, counts and the bytes and lines of its golden cases.
#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/DctmBackupRestore.h"

// Declared here so that ORV_XDR_LAYOUT(DctmBackupRestore) in the tests below names the family's
// table.
ORV_XDR_DECLARE_LAYOUT(DctmBackupRestore);

namespace dctm_backup_restore_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Gives the sweep the session fixture needed for the router round trip.
class DctmBackupRestoreSweep : public catalogtest::CatalogSweep {};

TEST_F(DctmBackupRestoreSweep, EveryRowAndRecord)
{
    // With {true, true}, both name tables must give each routed row's own name.
    Sweep(ORV_XDR_LAYOUT(DctmBackupRestore), {true, true});
}

TEST(DctmBackupRestore, CountsAndUnknownCodes)
{
    // The three totals are 13, 13 and 8. The unknown codes include one with a different high byte.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(DctmBackupRestore)), (familysweep::Counts{13, 13, 8}));
    for (uint32_t code : {0x60000000u, 0x6000000Eu, 0x5F000001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(DctmBackupRestore), code);
}

// Only the code tells a finished scan from a failed one.
TEST(DctmBackupRestore, ScanCompleteAndFailedAreAlike)
{
    // The same status record goes out under two codes.
    char text[] = "e";
    DctmScanStatus_t status;
    status.status = 1;
    status.num_files = 9;
    status.errmsg = text;
    std::vector<std::vector<std::string>> printed;
    std::vector<Bytes> wires;
    // On encode, the converter reports sizeof status as the host size and sets processed to 1.
    for (uint32_t code : {0x60000002u, 0x60000003u}) {
        char wire[64];
        XDR xdrs;
        orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
        uint32_t size = 0;
        int processed = 0;
        EXPECT_EQ(kwsProt_DctmBackupRestore(&xdrs, code, reinterpret_cast<char*>(&status), &size, &processed), 1);
        EXPECT_EQ(processed, 1);
        EXPECT_EQ(size, sizeof status);
        wires.emplace_back(wire, wire + xdr_getpos(&xdrs));
        Lines().clear();
        EXPECT_EQ(dbg_DctmBackupRestore(code, reinterpret_cast<const char*>(&status), Out), 1);
        printed.push_back(Lines());
    }
    // 24 bytes: status 1 in the first word, num_files 9 in the third, and errmsg as length 1, 'e'
    // and padding. The identical bytes and identical printed lines show that nothing but the code
    // tells the two apart.
    EXPECT_EQ(wires[0], (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 0, 0, 0}));
    EXPECT_EQ(wires[0], wires[1]);
    EXPECT_EQ(printed[0], printed[1]);
    EXPECT_EQ(printed[0][1], "\tDebug DctmScanStatus_t start==>");
}

// Five empty strings and a flag of 5 give 48 bytes. The flag is sent as 1 in bytes 20 to 23, not
// as 5.
TEST(DctmBackupRestore, RestoreFlagTravelsAsOne)
{
    char empty[] = "";
    DctmDocViewRestoreFileList_t list;
    list.restoreFileList = list.safileRestorePath = list.dctmDestCabinetpath = list.reserved = list.reserved2 = empty;
    list.createEntriesInDctm = 5;
    Bytes wire = bodycodec::Encode(xdr_DctmDocViewRestoreFileList_t, &list);
    ASSERT_EQ(wire.size(), 48u);
    EXPECT_EQ(Bytes(wire.begin() + 20, wire.begin() + 24), (Bytes{0, 0, 0, 1}));
}

// An empty string is one zero length word with no padding. Each index is its name, a path count of
// 2 and two "p" paths, and the two counters close the message.
TEST(DctmBackupRestore, IndexesNestTheirPaths)
{
    char q[] = "q", u[] = "", n[] = "i", p[] = "p";
    DctmFtiPath_t paths[2];
    paths[0].ftiPath = paths[1].ftiPath = p;
    DctmFti_t indexes[2];
    for (DctmFti_t& index : indexes) {
        index.ftiName = n;
        index.ftiPathList.ftiPathList_len = 2;
        index.ftiPathList.ftiPathList_val = paths;
    }
    DctmFtiBackupInit_t init;
    init.quiesceScript = q;
    init.unquiesceScript = u;
    init.ftiList.ftiList_len = 2;
    init.ftiList.ftiList_val = indexes;
    init.num_streams = 3;
    init.start_collect_num = 4;
    Bytes wire = bodycodec::Encode(xdr_DctmFtiBackupInit_t, &init);
    const Bytes index = {0, 0, 0, 1, 'i', 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 'p', 0, 0, 0, 0, 0, 0, 1, 'p', 0, 0, 0};
    Bytes expected = {0, 0, 0, 1, 'q', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    expected.insert(expected.end(), index.begin(), index.end());
    expected.insert(expected.end(), index.begin(), index.end());
    expected.insert(expected.end(), {0, 0, 0, 3, 0, 0, 0, 4});
    EXPECT_EQ(wire, expected);
    DctmFtiBackupInit_t back;
    // The nested arrays are allocated on decode, and Free releases both levels.
    bodycodec::Decode(xdr_DctmFtiBackupInit_t, wire, &back);
    ASSERT_EQ(back.ftiList.ftiList_len, 2u);
    EXPECT_STREQ(back.ftiList.ftiList_val[1].ftiPathList.ftiPathList_val[1].ftiPath, "p");
    bodycodec::Free(xdr_DctmFtiBackupInit_t, &back);
}

}  // namespace dctm_backup_restore_test

// The Sap family: its sweep, counts and the bytes and lines of its golden cases.
#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/Sap.h"

// Checks the Sap family against its generated layout: a sweep of the code table, its counts and
// rejected codes, and golden cases that pin exact XDR bytes and debug lines. Printing goes through
// dbg_Sap or a record's _dbg function into Lines() via Out. Each printing test clears Lines()
// first so that only its own output is compared.
ORV_XDR_DECLARE_LAYOUT(Sap);

namespace sap_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

class SapSweep : public catalogtest::CatalogSweep {};

TEST_F(SapSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(Sap), {true, true});
}

TEST(Sap, CountsAndUnknownCodes)
{
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(Sap)), (familysweep::Counts{12, 12, 5}));
    // Two codes with the family's 0x023A upper half and one with a different upper half must each
    // be reported as unknown.
    for (uint32_t code : {0x023A0000u, 0x023A000Du, 0x5F000001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(Sap), code);
}

TEST(Sap, FailureIsTextThenSignedCode)
{
    char empty[] = "";
    SapDDRFailed_t failed;
    failed.errorDescr = empty;
    failed.errorCode = -2;
    Bytes wire = bodycodec::Encode(xdr_SapDDRFailed_t, &failed);
    // An empty string is only its zero length word with no padding, and -2 follows as its two's
    // complement 0xFFFFFFFE.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}));
    SapSPLITCompleted_t back;
    // Decoding these bytes as SapSPLITCompleted_t shows that both records share one wire form; the
    // decoded string is allocated, so it is freed afterwards.
    bodycodec::Decode(xdr_SapSPLITCompleted_t, wire, &back);
    EXPECT_EQ(back.errorCode, -2);
    EXPECT_STREQ(back.errorDescr, "");
    bodycodec::Free(xdr_SapSPLITCompleted_t, &back);

    Lines().clear();
    // Code 0x023A0006 selects the SapDDRFailed_t printer; an empty string prints nothing after the
    // equals sign.
    EXPECT_EQ(dbg_Sap(0x023A0006, reinterpret_cast<const char*>(&failed), Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in Sap subsystem) ****",
                                                 "\tDebug SapDDRFailed_t start==>", "\t\terrorDescr=",
                                                 "\t\terrorCode=-2", "\t<==Debug SapDDRFailed_t end",
                                                 "Debug end (Message in Sap subsystem) ****"}));
}

TEST(Sap, EmptySplitInitIsItsCountAlone)
{
    SapSPLITInit_t init;
    EXPECT_EQ(bodycodec::Encode(xdr_SapSPLITInit_t, &init), Bytes(4, 0));
    Lines().clear();
    EXPECT_EQ(xdr_SapSPLITInit_t_dbg(Out, &init, "SapSPLITInit_t", 1), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"\tDebug SapSPLITInit_t start==>", "\t<==Debug SapSPLITInit_t end"}));
}

TEST(Sap, DestinationsTravelAndPrintWhole)
{
    char a[] = "a", bc[] = "bc", d[] = "d", e[] = "", info[] = "ok";
    SapDDRRepDest_t dests[2];
    dests[0].srcPath = a;
    dests[0].relPath = bc;
    dests[1].srcPath = d;
    dests[1].relPath = e;
    SapDDRCompleted_t done;
    done.infoDescr = info;
    done.infoCode = 3;
    done.repDestPaths.repDestPaths_len = 2;
    done.repDestPaths.repDestPaths_val = dests;
    Bytes wire = bodycodec::Encode(xdr_SapDDRCompleted_t, &done);
    // "ok", "a", "bc" and "d" each take a length word plus their text padded to four bytes, 8
    // bytes apiece, while the empty relPath is a bare zero word: 44 bytes in all.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 2, 'o', 'k', 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 2,
                           'b', 'c', 0, 0, 0, 0, 0, 1, 'd', 0, 0, 0, 0, 0, 0, 0}));
    Lines().clear();
    // Each array element prints as its own indexed block, one tab deeper than the record's fields.
    EXPECT_EQ(dbg_Sap(0x023A0004, reinterpret_cast<const char*>(&done), Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Debug start (Message in Sap subsystem) ****", "\tDebug SapDDRCompleted_t start==>",
                           "\t\tinfoDescr=ok", "\t\tinfoCode=3", "\t\tDebug repDestPaths[0] start==>",
                           "\t\t\tsrcPath=a", "\t\t\trelPath=bc", "\t\t<==Debug repDestPaths[0] end",
                           "\t\tDebug repDestPaths[1] start==>", "\t\t\tsrcPath=d", "\t\t\trelPath=",
                           "\t\t<==Debug repDestPaths[1] end", "\t<==Debug SapDDRCompleted_t end",
                           "Debug end (Message in Sap subsystem) ****"}));
}

}  // namespace sap_test

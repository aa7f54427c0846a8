// The exchangedbrestore family: its sweep, counts, bare signals and golden cases.
#include <algorithm>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/exchangedbrestore.h"

ORV_XDR_DECLARE_LAYOUT(exchangedbrestore);

namespace exchangedbrestore_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

class exchangedbrestoreSweep : public catalogtest::CatalogSweep {};

// The router converts and prints the family; neither name table names it.
TEST_F(exchangedbrestoreSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(exchangedbrestore), {false, false});
}

TEST(exchangedbrestore, CountsSignalsAndUnknownCodes)
{
    // The first two counts differ by three, the bare signals at 0x21000003 to 0x21000005 checked
    // below.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(exchangedbrestore)), (familysweep::Counts{7, 4, 4}));
    const char* names[] = {"MSEDR_MSG_RESTORE_STOP", "MSEDR_MSG_RESTORE_END", "MSEDR_MSG_PROGRESS_REPORT"};
    for (uint32_t code = 0x21000003; code <= 0x21000005; ++code) {
        // names is indexed from the first signal's code, so 0x21000005 reads names[2].
        EXPECT_STREQ(KWS_exchangedbrestore_PM_STRING(code), names[code - 0x21000003]);
        bodycodec::ExpectBodiless(kwsProt_exchangedbrestore, dbg_exchangedbrestore, code, "exchangedbrestore");
    }
    // Code 0, 0x08 just past the seventh code, and a code with another leading byte must be
    // unknown.
    for (uint32_t code : {0x21000000u, 0x21000008u, 0x023A0001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(exchangedbrestore), code);
}

TEST(exchangedbrestore, InitDataOnTheWireWithItsPasswordHidden)
{
    char empty[] = "", secret[] = "pa55word";
    MSEDRInitData init;
    init.jobId = 0x0102030405060708ULL;
    init.copyId = -1;
    init.subClientName = init.srcClientName = init.dstClientName = init.exchangeServer = init.userid =
        init.password = empty;
    Bytes wire = bodycodec::Encode(xdr_MSEDRInitData, &init);
    ASSERT_EQ(wire.size(), 64u);
    // jobId goes first as eight big-endian bytes, and copyId -1 is the all-ones word at bytes 36
    // to 39.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(wire.begin() + 36, wire.begin() + 40), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    MSEDRInitData back;
    bodycodec::Decode(xdr_MSEDRInitData, wire, &back);
    EXPECT_EQ(back.jobId, 0x0102030405060708ULL);
    bodycodec::Free(xdr_MSEDRInitData, &back);

    init.password = secret;
    Lines().clear();
    // Code 0x21000001 prints MSEDRInitData, whose password line must show only <hidden>.
    EXPECT_EQ(dbg_exchangedbrestore(0x21000001, reinterpret_cast<const char*>(&init), Out), 1);
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "\t\tpassword=<hidden>"), Lines().end());
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
    Bytes withSecret = bodycodec::Encode(xdr_MSEDRInitData, &init);
    // The hiding belongs to the printer alone: the encoded bytes still hold the password.
    EXPECT_NE(std::string(withSecret.begin(), withSecret.end()).find("pa55word"), std::string::npos);
}

TEST(exchangedbrestore, StatusEnumerationTakesAnyValue)
{
    int32_t status = -7;
    Bytes wire = bodycodec::Encode(xdr_MSEDRIntegrityCheckResponseStatus, &status);
    // -7 encodes as its 32-bit two's complement, 0xFFFFFFF9, and decodes back unchanged.
    EXPECT_EQ(wire, (Bytes{0xFF, 0xFF, 0xFF, 0xF9}));
    int32_t back = 0;
    bodycodec::Decode(xdr_MSEDRIntegrityCheckResponseStatus, wire, &back);
    EXPECT_EQ(back, -7);
    Lines().clear();
    EXPECT_EQ(xdr_MSEDRIntegrityCheckResponseStatus_dbg(Out, &status, "s", 0), 1);
    // At depth 0 the value's line takes one tab and has no member name.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug s start==>", "\t=-7", "<==Debug s end"}));
}

}  // namespace exchangedbrestore_test

// The DOLM family: its sweep, counts, fixed sizes and the bytes and lines of its golden cases.
#include <rpc/xdr.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/DOLM.h"

// Declared here so that ORV_XDR_LAYOUT(DOLM) in the tests below names the family's table.
ORV_XDR_DECLARE_LAYOUT(DOLM);

namespace dolm_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// The banners dbg_DOLM prints around a body; the shared-body cases match them against the first
// and last printed lines.
const std::string kStart = "Debug start (Message in DOLM subsystem) ****";
const std::string kEnd = "Debug end (Message in DOLM subsystem) ****";

// Writes record into a 4096-byte buffer and keeps only the bytes up to the stream position. A
// codec that runs past the buffer fails the expectation instead of growing it.
template <typename T>
Bytes Encode(bool_t (*codec)(XDR*, T*), T* record)
{
    std::vector<char> wire(4096);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    EXPECT_TRUE(codec(&xdrs, record));
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

// Unlike bodycodec::Decode, no guard byte is appended. The codec must consume exactly all of wire,
// so a single unread trailing byte fails the position check. wire is taken by value because the
// stream needs a writable pointer.
template <typename T>
void Decode(bool_t (*codec)(XDR*, T*), Bytes wire, T* record)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    EXPECT_TRUE(codec(&xdrs, record));
    EXPECT_EQ(xdr_getpos(&xdrs), wire.size());
}

// The last n bytes of wire; n must not exceed wire.size(). For example, Tail of a 60-byte encoding
// with n = 4 gives bytes 56 to 59.
Bytes Tail(const Bytes& wire, size_t n)
{
    return Bytes(wire.end() - static_cast<std::ptrdiff_t>(n), wire.end());
}

// Gives the sweep a session fixture, so that one bodied row can go through the router's
// ConvertXdr.
class DOLMSweep : public catalogtest::CatalogSweep {};

// The router converts and prints the family but neither of its name tables names it.
TEST_F(DOLMSweep, EveryRowAndRecord)
{
    // With {false, false}, every row must read "UNKNOWN" from both KWN_PRIM_STRING and
    // KWS_PRIM_STRING. The first row with a body still makes the round trip through the session.
    Sweep(ORV_XDR_LAYOUT(DOLM), {false, false});
}

TEST(DOLM, CountsOfTheTable)
{
    // The three totals CountsOf reports for the table are compared as one struct, so a change to
    // any of them fails here.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(DOLM)), (familysweep::Counts{99, 99, 97}));
}

// Every type with a fixed encoded size gives it in the sizing pass, whatever it holds: the
// character vectors take four bytes a character.
TEST(DOLM, FixedEncodedSizes)
{
    // One expected sizing result: the record's name in the layout and the byte count the sizing
    // pass must report.
    struct Case {
        const char* name;
        size_t size;
    } cases[] = {
        {"DOLMCommonHeader", 28}, {"CLDBCommonHeader", 28}, {"CPrimaryRecord", 344}, {"CSecondaryRecord", 48},
        {"CZeroRefRecord", 72}, {"CStatsRecord", 72}, {"CArchiveRecord", 88}, {"CPropertyRecord", 1320},
        {"CDedupChunkRecord", 180}, {"DOLMLaunchAndGetPortRsp", 40}, {"DOLMUpdateDataMoverInfoRsp", 300},
        {"DVMountPathInfo", 292}, {"DOLMQueryAndInsertReq90", 372}, {"DOLMQueryAndInsertRsp90", 428},
        {"DOLMCommitAndUpdateRecordsRsp", 32}, {"DOLMQueryAndInsertSignaturesRequestParam", 416},
        {"DOLMQueryAndInsertSignaturesResponseParam", 484}, {"DOLMQueryAndLockSignaturesRequestParam", 416},
        {"DOLMQueryAndLockSignaturesResponseParam", 420}, {"DOLMReleaseSignatureRequestParam", 76},
        {"DOLMCommitAndUpdateRecordsRequestParam", 476}, {"DOLMQueryPrimaryReq", 636}, {"DOLMQueryPrimaryRsp", 644},
        {"DOLMQueryAlternatePrimariesReq90", 424}, {"DOLMChangeSecondaryReferenceReq", 44},
        {"DOLMChangeSecondaryReferenceRsp", 40}, {"DOLMAddReferenceReq", 584}, {"DOLMAddReferenceRsp", 584},
        {"DOLMDecrementRefCountsRsp", 32}, {"DOLMUpdatePrimaryRecsRsp", 32}, {"DOLMMarkPrimaryRecsBadRsp", 32},
        {"PrimaryId", 16}, {"UpdatePrimaryReqType", 4}, {"DOLMCommitPrimaryRecsRsp90", 32},
        {"DOLMCommitPrimaryRecsByRangeReq", 64}, {"DOLMCommitPrimaryRecsByRangeRsp", 40},
        {"DOLMCommitPrimaryData", 16}, {"DOLMCommintInfoParam", 8}, {"DOLMGetPrunableRecsReq80", 32},
        {"DOLMGetPrunableRecs2Req80", 40}, {"DOLMGetPrunableRecsReq100", 284}, {"DOLMPruneRecsRsp", 32},
        {"DOLMCtrlPruningReq", 300}, {"DOLMCtrlPruningRsp", 32}, {"FailedAFileInfo_V9", 8},
        {"DOLMPruneAfStatus", 12}, {"DOLMGetDedupChunksReq", 296}, {"DOLMSendChunkIntegrityRecsRsp", 288},
        {"SDedupChunkRecordCore", 56}, {"SDedupChunkCRCRecord", 92}, {"SChunkIntegrityRecord", 204},
        {"CChunkIntegrityRecordCore", 180}, {"DOLMReconstructAddRsp", 40}, {"DOLMSetRecoveryPhaseRsp", 192},
        {"DOLMResyncReq", 32}, {"DOLMResyncRsp100", 36}, {"DOLMResyncRsp", 44},
        {"DOLMReconstructAddRequestParam", 460}, {"DOLMReconstructCloseRequestParam", 72}, {"DOLMAfInfo", 64},
        {"DOLMGetStatsReq", 28}, {"DOLMGetStatsRsp", 104}, {"DOLMConvertReadRecsReq", 268},
        {"DOLMConvertQuitReq", 260}, {"DOLMConvertGetPropertiesReq", 260}, {"DOLMConvertGetPropertiesRsp", 332},
        {"CLDBInsertRsp", 32}, {"CLDBQuerySignature", 416}, {"CacheRecordRef", 344},
    };
    // Each case searches this table by name.
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(DOLM);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orv_xdr_record_t* record = nullptr;
        // Linear search over the table's records. A missing name leaves record null and stops the
        // case at the ASSERT.
        for (uint32_t i = 0; i < family.recordCount; ++i)
            if (std::strcmp(family.records[i]->name, c.name) == 0)
                record = family.records[i];
        ASSERT_NE(record, nullptr);
        // The record is sized twice, first as left by Record and then after the filler sets every
        // field. Equal counts show that the size does not depend on content.
        for (bool filled : {false, true}) {
            familysweep::Record host(record->size);
            if (filled) {
                familysweep::Filler filler;
                filler.FillRecord(record, host.data(), 0);
            }
            // A sizing stream has no buffer; it only counts the bytes the codec would write, read
            // back through orv_xdr_sizing_count.
            XDR sizing;
            orv_xdr_sizing_create(&sizing, nullptr);
            EXPECT_TRUE(record->codec(&sizing, host.data(), ORV_XDR_NOLIMIT));
            EXPECT_EQ(orv_xdr_sizing_count(&sizing), c.size);
            // Only the filled pass can hold allocations made by the filler, so only that pass
            // frees.
            if (filled)
                familysweep::Free(record, host.data());
        }
    }
}

// The 28-byte header ends with JobId as an eight-byte big-endian hyper at 16 to 23, then RCId = -1
// as four 0xFF bytes.
TEST(DOLM, HeaderAndRecordsOnTheWire)
{
    DOLMCommonHeader header;
    header.Version = 1;
    header.JobId = 0x0102030405060708ULL;
    header.RCId = -1;
    Bytes wire = Encode(xdr_DOLMCommonHeader, &header);
    ASSERT_EQ(wire.size(), 28u);
    EXPECT_EQ(Bytes(wire.begin() + 16, wire.begin() + 28), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF}));

    // The store's signature is unsigned, the cache's signed: the same byte widens differently.
    CPrimaryRecord primary;
    // Each signature character takes a four-byte word, and the signature starts at byte 16. An
    // unsigned 0x80 therefore encodes as 00 00 00 80.
    primary.signature[0] = 0x80;
    wire = Encode(xdr_CPrimaryRecord, &primary);
    ASSERT_EQ(wire.size(), 344u);
    EXPECT_EQ(Bytes(wire.begin() + 16, wire.begin() + 20), (Bytes{0, 0, 0, 0x80}));
    CPrimaryRecord primaryBack;
    Decode(xdr_CPrimaryRecord, wire, &primaryBack);
    EXPECT_EQ(primaryBack.signature[0], 0x80);

    // In CacheRecordRef the signature leads the record. The same 0x80 as a signed char is -128,
    // which sign-extends to FF FF FF 80.
    CacheRecordRef cache;
    cache.signature[0] = static_cast<char>(0x80);
    wire = Encode(xdr_CacheRecordRef, &cache);
    ASSERT_EQ(wire.size(), 344u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0x80}));
    // Decoding narrows the word back to a single char, so the byte returns as 0x80 in both forms.
    CacheRecordRef cacheBack;
    Decode(xdr_CacheRecordRef, wire, &cacheBack);
    EXPECT_EQ(static_cast<unsigned char>(cacheBack.signature[0]), 0x80);
}

// Depth 1 indents the banners one tab and the fields two. An all-ones id shows that it is printed
// as unsigned: 18446744073709551615, not -1.
TEST(DOLM, SecondaryRecordPrintsTenLines)
{
    CSecondaryRecord secondary;
    secondary.id = 0xFFFFFFFFFFFFFFFFULL;
    Lines().clear();
    EXPECT_EQ(xdr_CSecondaryRecord_dbg(Out, &secondary, "Secondary", 1), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"\tDebug Secondary start==>", "\t\tspare=0", "\t\tflags=0",
                                                 "\t\tarchiveFileId=0", "\t\tobjectNumber=0",
                                                 "\t\tid=18446744073709551615", "\t\tprimaryId=0",
                                                 "\t\tarchiveOffset=0", "\t\tobjMetaOffset=0",
                                                 "\t<==Debug Secondary end"}));
}

// The optional reserve character: a presence word, then the character when present.
TEST(DOLM, OptionalReserveCharacter)
{
    // A default request leaves pReserved null. Only the zero presence word is written, 60 bytes in
    // all, and the printer shows the null pointer on the line before the end banner.
    DOLMPruneAFilesReq request;
    Bytes wire = Encode(xdr_DOLMPruneAFilesReq, &request);
    ASSERT_EQ(wire.size(), 60u);
    EXPECT_EQ(Tail(wire, 4), (Bytes{0, 0, 0, 0}));
    Lines().clear();
    EXPECT_EQ(xdr_DOLMPruneAFilesReq_dbg(Out, &request, "DOLMPruneAFilesReq", 1), 1);
    ASSERT_GE(Lines().size(), 2u);
    EXPECT_EQ(Lines()[Lines().size() - 2], "\t\tpReserved Pointer value: (nil)");

    // With the pointer set, the presence word 1 is followed by the character widened to a word, so
    // the size grows from 60 to 64.
    char x = 'x';
    request.pReserved = &x;
    wire = Encode(xdr_DOLMPruneAFilesReq, &request);
    ASSERT_EQ(wire.size(), 64u);
    EXPECT_EQ(Tail(wire, 8), (Bytes{0, 0, 0, 1, 0, 0, 0, 0x78}));

    // Decoding allocates the reserve character. Freeing through the same codec releases it and
    // resets the pointer to null.
    DOLMPruneAFilesReq back;
    Decode(xdr_DOLMPruneAFilesReq, wire, &back);
    ASSERT_NE(back.pReserved, nullptr);
    EXPECT_EQ(*back.pReserved, 'x');
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_DOLMPruneAFilesReq(&xdrs, &back));
    EXPECT_EQ(back.pReserved, nullptr);
}

// Two codes share the DOLMCommitPrimaryRecsReq body. One encoding must decode and print
// identically under both codes.
TEST(DOLM, SharedBodiesAndUnknownCodes)
{
    DOLMCommitPrimaryData data[2];
    data[0].Id = 9;
    data[1].SfileInfo = 4;
    DOLMCommitPrimaryRecsReq request;
    request.PriData.PriData_len = 2;
    request.PriData.PriData_val = data;
    request.NeedResponse = 1;
    Bytes wire = Encode(xdr_DOLMCommitPrimaryRecsReq, &request);

    struct Case {
        uint32_t code;
        const char* name;
    } shared[] = {{0x4F000035, "DOLM_COMMIT_PRIMARY_RECS_NO_WAIT_REQ"}, {0x4F000060, "DOLM_COMMIT_PRIMARY_RECS_REQ"}};
    for (const Case& c : shared) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(KWS_DOLM_PM_STRING(c.code), c.name);
        // A copy per code keeps wire unchanged for the second code while the stream gets a
        // writable pointer.
        Bytes copy = wire;
        XDR xdrs;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
        DOLMCommitPrimaryRecsReq back;
        // The full body size is offered, so the converter decodes in place and sets processed to
        // 1.
        uint32_t size = sizeof back;
        int processed = 0;
        ASSERT_EQ(kwsProt_DOLM(&xdrs, c.code, reinterpret_cast<char*>(&back), &size, &processed), 1);
        EXPECT_EQ(processed, 1);
        ASSERT_EQ(back.PriData.PriData_len, 2u);
        EXPECT_EQ(back.PriData.PriData_val[0].Id, 9u);
        EXPECT_EQ(back.PriData.PriData_val[1].SfileInfo, 4u);
        Lines().clear();
        EXPECT_EQ(dbg_DOLM(c.code, reinterpret_cast<const char*>(&back), Out), 1);
        ASSERT_GE(Lines().size(), 3u);
        EXPECT_EQ(Lines()[0], kStart);
        EXPECT_EQ(Lines()[1], "\tDebug DOLMCommitPrimaryRecsReq start==>");
        EXPECT_EQ(Lines().back(), kEnd);
        // Freeing through the converter with the same code releases PriData_val and leaves it
        // null.
        orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
        EXPECT_EQ(kwsProt_DOLM(&xdrs, c.code, reinterpret_cast<char*>(&back), &size, &processed), 1);
        EXPECT_EQ(back.PriData.PriData_val, nullptr);
    }

    // Three codes that have no row in the table go through the family's unknown-code checks.
    for (uint32_t code : {0x4F00001Au, 0x4F000126u, 0x4F000000u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(DOLM), code);

    // A host buffer too small for the body: its size comes back and the stream stays untouched.
    char wireByte = 0;
    // A zero-length stream with size 0: the converter returns 0 without reading and reports
    // sizeof(DOLMLaunchAndGetPortReq), the body of 0x4F000052, so a caller can allocate and call
    // again.
    XDR xdrs;
    orv_xdrmem_create(&xdrs, &wireByte, 0, XDR_DECODE);
    uint32_t size = 0;
    int processed = 1;
    EXPECT_EQ(kwsProt_DOLM(&xdrs, 0x4F000052, &wireByte, &size, &processed), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(size, sizeof(DOLMLaunchAndGetPortReq));
    EXPECT_EQ(xdr_getpos(&xdrs), 0u);
}

// The printer hides the password, but the encoder sends it as it stands. The final check finds the
// plain text in the wire bytes.
TEST(DOLM, EncryptedPasswordPrintsHidden)
{
    char password[] = "pa55word";
    DOLMLaunchAndGetPort_V1_Req request;
    request.sEncryptedPassword = password;
    Lines().clear();
    EXPECT_EQ(dbg_DOLM(0x4F000010, reinterpret_cast<const char*>(&request), Out), 1);
    int hidden = 0;
    for (const std::string& line : Lines()) {
        EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
        hidden += line == "\t\tsEncryptedPassword=<hidden>";
    }
    EXPECT_EQ(hidden, 1);
    Bytes wire = Encode(xdr_DOLMLaunchAndGetPort_V1_Req, &request);
    EXPECT_NE(std::string(wire.begin(), wire.end()).find("pa55word"), std::string::npos);
}

}  // namespace dolm_test

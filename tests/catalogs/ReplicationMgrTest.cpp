// The ReplicationMgr family: its sweep, counts, names and markers, the bodies two codes share, the
// array of characters of the file record and the hidden encryption key.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/ReplicationMgr.h"

ORV_XDR_DECLARE_LAYOUT(ReplicationMgr);

namespace replication_mgr_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// The opening banner that every printout of this family starts with.
const std::string kStart = "Debug start (Message in ReplicationMgr subsystem) ****";
// The closing banner that every printout of this family ends with.
const std::string kEnd = "Debug end (Message in ReplicationMgr subsystem) ****";

// Linear search of the family table. Returns the first row with the code, or nullptr when none
// matches.
const orv_xdr_code_t* RowOf(uint32_t code)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(ReplicationMgr);
    for (uint32_t i = 0; i < family.codeCount; ++i)
        if (family.codes[i].code == code)
            return &family.codes[i];
    return nullptr;
}

// Encodes a record through the family router and returns the wire bytes.
Bytes Convert(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_ReplicationMgr, code, record);
}

class ReplicationMgrSweep : public catalogtest::CatalogSweep {};

TEST_F(ReplicationMgrSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(ReplicationMgr), {true, true});
}

TEST(ReplicationMgr, CountsOfTheTable)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(ReplicationMgr);
    // Pins the three counts the sweep helper reports and the record count for this family.
    EXPECT_EQ(familysweep::CountsOf(family), (familysweep::Counts{550, 520, 515}));
    EXPECT_EQ(family.recordCount, 581u);

    // The rows without a body: the two markers and the 28 queries without parameters.
    std::vector<std::string> bodiless;
    for (uint32_t i = 0; i < family.codeCount; ++i)
        if (family.codes[i].body == nullptr)
            bodiless.push_back(family.codes[i].name);
    // There must be 30 rows without a body, 2 range markers and 28 queries.
    ASSERT_EQ(bodiless.size(), 30u);
    // The range markers must be the first and last rows without a body, so this depends on the
    // table order.
    EXPECT_EQ(bodiless.front(), "REPLICA_PM_MINMSGTYPE");
    EXPECT_EQ(bodiless.back(), "REPLICA_PM_MAXMSGTYPE");
    // Every row between the two markers must be a query request, starting with one of two prefixes
    // and ending in "_REQ".
    for (size_t i = 1; i + 1 < bodiless.size(); ++i) {
        const std::string& name = bodiless[i];
        EXPECT_TRUE(name.rfind("REPLICA_PM_Get", 0) == 0 || name.rfind("REPLICA_PM_GET_", 0) == 0) << name;
        EXPECT_EQ(name.substr(name.size() - 4), "_REQ") << name;
    }
}

TEST(ReplicationMgr, NamesOfCodesMarkersAndGaps)
{
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0x35000000, "REPLICA_PM_MINMSGTYPE"},
        {0x35FFFFFF, "REPLICA_PM_MAXMSGTYPE"},
        {0x35000001, "REPLICA_PM_AddSNRDevice_REQ"},
        {0x3500000C, "REPLICA_PM_QuerySNRDeviceByClientId_RSP"},
        {0x3500000F, "REPLICA_PM_GetRVScratchVolPoolList_REQ"},
        {0x3500003A, "REPLICA_PM_UpdateVolSnapParam_RESP"},
        {0x35000049, "REPLICA_PM_QueryReplicationVolumeById_REQ"},
        {0x35000050, "REPLICA_PM_QueryReplicationVolumeById_RESP"},
        {0x35000102, "REPLICA_PM_UnconfiguredDevice_RESP"},
        {0x350001F5, "REPLICA_PM_GET_EKEY_BY_ID_REQ"},
        {0x350001FD, "REPLICA_PM_CREATE_CP_REQ2"},
        {0x35000236, "REPLICA_PM_SAPORCLE_JobListReq"},
        {0x35000257, "REPLICA_PM_GET_RPS_BY_DEST_CLIENT_ID_RESP"},
        {0x35000041, "UNKNOWN"},
        {0x3500004A, "UNKNOWN"},
        {0x3500023E, "UNKNOWN"},
        {0x35000258, "UNKNOWN"},
        {0x34FFFFFF, "UNKNOWN"},
        {0x35FFFFFE, "UNKNOWN"},
        {0x36000000, "UNKNOWN"},
    };
    // The cases include gaps inside the range, and codes just below, just above and next to the
    // top marker. Every code without a row must name as "UNKNOWN".
    for (const Case& c : cases)
        EXPECT_STREQ(KWS_ReplicationMgr_PM_STRING(c.code), c.name) << std::hex << c.code;
}

TEST(ReplicationMgr, CodesWithoutABodyAreBannersAlone)
{
    // Covers the markers, two named queries and three unknown codes. Each must convert nothing and
    // print only the banners.
    for (uint32_t code : {0x35000000u, 0x35FFFFFFu, 0x3500000Fu, 0x35000139u, 0x3500004Au, 0x3500023Eu, 0x35000258u})
        bodycodec::ExpectBodiless(kwsProt_ReplicationMgr, dbg_ReplicationMgr, code, "ReplicationMgr");

    Lines().clear();
    repQueryCPByIdReq query;
    // A null record and a null output each return 1, and neither prints a line.
    EXPECT_EQ(dbg_ReplicationMgr(0x3500024A, nullptr, Out), 1);
    EXPECT_EQ(dbg_ReplicationMgr(0x3500024A, reinterpret_cast<const char*>(&query), nullptr), 1);
    // Nothing may reach the captured lines from either call.
    EXPECT_TRUE(Lines().empty());
}

TEST(ReplicationMgr, DecodeRefusesAHostBufferOneByteShort)
{
    const Bytes wire{0, 0, 0, 7};
    // The converter reports the host size it needs for the code, and the test requires it to equal
    // the record's own size.
    const uint32_t need = bodycodec::HostSizeOf(kwsProt_ReplicationMgr, 0x3500024A);
    ASSERT_EQ(need, sizeof(repQueryCPByIdReq));
    // Tries one byte short of the needed size, then the exact size.
    for (uint32_t size : {need - 1, need}) {
        SCOPED_TRACE(size);
        repQueryCPByIdReq query;
        Bytes copy = wire;
        XDR xdrs;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
        uint32_t len = size;
        int processed = 0;
        int converted = kwsProt_ReplicationMgr(&xdrs, 0x3500024A, reinterpret_cast<char*>(&query), &len, &processed);
        // In both cases the converter writes back the size it needs.
        EXPECT_EQ(len, need);
        if (size < need) {
            // A buffer one byte short is refused: the call returns 0, processed stays 0 and the
            // stream has not moved.
            EXPECT_EQ(converted, 0);
            EXPECT_EQ(processed, 0);
            EXPECT_EQ(xdr_getpos(&xdrs), 0u);
        } else {
            EXPECT_EQ(converted, 1);
            EXPECT_EQ(processed, 1);
            // The exact size decodes the single word, so CPId becomes 7.
            EXPECT_EQ(query.CPId, 7);
        }
    }
}

TEST(ReplicationMgr, PrintsABodyBetweenTheBanners)
{
    repQueryCPByIdReq query;
    query.CPId = 7;
    Lines().clear();
    EXPECT_EQ(dbg_ReplicationMgr(0x3500024A, reinterpret_cast<const char*>(&query), Out), 1);
    // A body prints as a block one tab deeper than the banners, with its field one tab deeper
    // still.
    EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, "\tDebug repQueryCPByIdReq start==>", "\t\tCPId=7",
                                                 "\t<==Debug repQueryCPByIdReq end", kEnd}));
}

// Five bodies serve two codes each: one codec and one printer under the body's own name, while
// the two codes keep names of their own.
TEST(ReplicationMgr, SharedBodiesDecodeAndPrintAlike)
{
    struct Case {
        uint32_t first;
        uint32_t second;
        const char* body;
    } cases[] = {
        {0x35000202, 0x35000252, "repQueryFLRCPByJobIdReqV2"},
        {0x35000204, 0x35000254, "repQueryRepSetLastCPReqV2"},
        {0x35000224, 0x35000250, "repQueryFLRCPointsByFLRSetIdReqV2"},
        {0x35000226, 0x3500024E, "repQueryFLRCPsByClientIdAndAppTypeReqV2"},
        {0x350001FF, 0x3500024D, "repCreateCPRespV2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const orv_xdr_code_t* first = RowOf(c.first);
        const orv_xdr_code_t* second = RowOf(c.second);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        ASSERT_NE(first->body, nullptr);
        // The two codes point to the same body entry, and that entry carries the expected body
        // name.
        EXPECT_EQ(first->body, second->body);
        EXPECT_STREQ(first->body->name, c.body);
        // The codes still name differently, so only the body is shared.
        EXPECT_STRNE(KWS_ReplicationMgr_PM_STRING(c.first), KWS_ReplicationMgr_PM_STRING(c.second));
        for (uint32_t code : {c.first, c.second}) {
            Lines().clear();
            familysweep::Record host(first->body->size);
            // A zeroed host record of the body's size is enough for printing, which needs at least
            // the banners and the block's start and end lines.
            EXPECT_EQ(dbg_ReplicationMgr(code, host.data(), Out), 1);
            ASSERT_GE(Lines().size(), 4u);
            EXPECT_EQ(Lines()[1], std::string("\tDebug ") + c.body + " start==>");
        }
    }

    // The job id of the FLR consistency-point query, through both codes, byte for byte.
    const Bytes wire{0, 0, 0, 1, 0, 0, 0, 2};
    for (uint32_t code : {0x35000202u, 0x35000252u}) {
        SCOPED_TRACE(code);
        repQueryFLRCPByJobIdReqV2 query;
        Bytes copy = wire;
        XDR xdrs;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
        uint32_t len = sizeof query;
        int processed = 0;
        ASSERT_EQ(kwsProt_ReplicationMgr(&xdrs, code, reinterpret_cast<char*>(&query), &len, &processed), 1);
        EXPECT_EQ(processed, 1);
        // Decoding consumes all 8 bytes.
        EXPECT_EQ(xdr_getpos(&xdrs), 8u);
        const int64_t jobId = query.JobId;
        // The words 1 and 2 combine into 0x100000002, with the first word as the high half.
        EXPECT_EQ(jobId, 0x100000002LL);
        // Encoding the decoded record under either code gives back the same 8 bytes.
        EXPECT_EQ(Convert(code, &query), wire);
    }
}

// An id list is an array of one-field records: on the wire the same as an int<> array, in print
// one block per element.
TEST(ReplicationMgr, IdListElementsPrintAsBlocks)
{
    IntList ids[2];
    ids[0].value = 7;
    ids[1].value = 9;
    repGetAvailVolumeFromPoolResp reply;
    reply.SNRVolIdList.SNRVolIdList_len = 2;
    reply.SNRVolIdList.SNRVolIdList_val = ids;
    // The wire holds status 0, a null ErrorMsg as an all-ones word, the count 2, then 7 and 9,
    // each element taking a single word.
    EXPECT_EQ(Convert(REPLICA_PM_GetAvailVolFromPool_RESP, &reply),
              (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 9}));
    Lines().clear();
    EXPECT_EQ(xdr_repGetAvailVolumeFromPoolResp_dbg(Out, &reply, "r", 0), 1);
    // Each element prints as its own indexed block holding its one field, not as a bare value.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug r start==>", "\tstatus=0", "\tErrorMsg=(null)",
                                                 "\tDebug SNRVolIdList[0] start==>", "\t\tvalue=7",
                                                 "\t<==Debug SNRVolIdList[0] end", "\tDebug SNRVolIdList[1] start==>",
                                                 "\t\tvalue=9", "\t<==Debug SNRVolIdList[1] end", "<==Debug r end"}));
}

// The only array of characters of the family: a count, then each character as an XDR int of its
// own, as libtirpc's own array of xdr_char lays it out.
TEST(ReplicationMgr, FileRecordReservedCharacters)
{
    char abc[] = {'a', 'b', 'c'};
    repZTFileRec file;
    file.Id = 4;
    file.Reserved.Reserved_len = 3;
    file.Reserved.Reserved_val = abc;
    Bytes wire = bodycodec::Encode(xdr_repZTFileRec, &file);
    const Bytes reserved{0, 0, 0, 3, 0, 0, 0, 0x61, 0, 0, 0, 0x62, 0, 0, 0, 0x63};
    // Id, VolumeId, two NULL strings, then Reserved, then Flags.
    ASSERT_EQ(wire.size(), 16u + reserved.size() + 4u);
    EXPECT_EQ(Bytes(wire.begin() + 16, wire.begin() + 32), reserved);

    char tirpc[64];
    XDR ref;
    xdrmem_create(&ref, tirpc, sizeof tirpc, XDR_ENCODE);
    char* elements = abc;
    u_int count = 3;
    // libtirpc's own xdr_array with xdr_char encodes the same three characters as the reference.
    // The maximum of ~0u sets no limit on the count.
    ASSERT_TRUE(xdr_array(&ref, &elements, &count, ~0u, sizeof(char), reinterpret_cast<xdrproc_t>(xdr_char)));
    EXPECT_EQ(Bytes(tirpc, tirpc + xdr_getpos(&ref)), reserved);

    Lines().clear();
    EXPECT_EQ(xdr_repZTFileRec_dbg(Out, &file, "file", 0), 1);
    // Each character prints on its own indexed line, between the null strings and Flags.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug file start==>", "\tId=4", "\tVolumeId=0", "\tName=(null)",
                                                 "\tContent=(null)", "\tReserved[0]=a", "\tReserved[1]=b",
                                                 "\tReserved[2]=c", "\tFlags=0", "<==Debug file end"}));

    // A character with its top bit set travels sign-extended and comes back as itself; a zero
    // character prints a line that ends after "=".
    char high[] = {static_cast<char>(0x80), 0};
    file.Reserved.Reserved_len = 2;
    file.Reserved.Reserved_val = high;
    wire = bodycodec::Encode(xdr_repZTFileRec, &file);
    // The expected bytes assume a signed char, so 0x80 travels as the word FF FF FF 80. The zero
    // character travels as a zero word.
    EXPECT_EQ(Bytes(wire.begin() + 16, wire.begin() + 28), (Bytes{0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0}));
    repZTFileRec back;
    bodycodec::Decode(xdr_repZTFileRec, wire, &back);
    ASSERT_EQ(back.Reserved.Reserved_len, 2u);
    // Decoding brings back the byte 0x80.
    EXPECT_EQ(static_cast<unsigned char>(back.Reserved.Reserved_val[0]), 0x80);
    Lines().clear();
    EXPECT_EQ(xdr_repZTFileRec_dbg(Out, &back, "file", 0), 1);
    // Two characters instead of three leave nine lines. A zero character ends its line right after
    // "=".
    ASSERT_EQ(Lines().size(), 9u);
    EXPECT_EQ(Lines()[6], "\tReserved[1]=");
    bodycodec::Free(xdr_repZTFileRec, &back);
    // Free releases the array and leaves its pointer null.
    EXPECT_EQ(back.Reserved.Reserved_val, nullptr);

    // Empty: one zero word and no line.
    file.Reserved.Reserved_len = 0;
    file.Reserved.Reserved_val = nullptr;
    wire = bodycodec::Encode(xdr_repZTFileRec, &file);
    // 24 bytes: Id 4, VolumeId 0, two all-ones words for the null strings, the zero count with no
    // elements, and Flags 0.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0, 0, 0, 0, 0, 0, 0, 0}));
    Lines().clear();
    EXPECT_EQ(xdr_repZTFileRec_dbg(Out, &file, "file", 0), 1);
    // Seven lines: the ten of the three-character case minus the three Reserved lines.
    EXPECT_EQ(Lines().size(), 7u);
}

TEST(ReplicationMgr, EmptyFileListReplyIsTheCountThenTheOutcome)
{
    char message[] = "ok";
    repGetZTFileListResp reply;
    reply.status = 1;
    reply.ErrCode = 2;
    reply.ErrorMsg = message;
    // The empty list's zero count comes first, then status 1 and ErrCode 2, then "ok" as length 2
    // and two bytes padded with two zeros.
    EXPECT_EQ(Convert(REPLICA_PM_GET_ZT_FILE_LIST_RESP, &reply),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 'o', 'k', 0, 0}));
}

// The key replies print their key hidden; the flag and the size of the key print as numbers.
TEST(ReplicationMgr, EncryptionKeyPrintsHidden)
{
    char key[] = "0123456789abcdef";
    repGetEKeyRespV2 reply;
    reply.EKey = key;
    reply.Encrypted = 1;
    reply.KeySize = 256;
    reply.Cipher = 3;
    Lines().clear();
    EXPECT_EQ(dbg_ReplicationMgr(REPLICA_PM_GET_EKEY_BY_ID_V2_RESP, reinterpret_cast<const char*>(&reply), Out), 1);
    // Every field prints in order with its value except EKey, whose value is replaced by the
    // hidden marker.
    EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, "\tDebug repGetEKeyRespV2 start==>", "\t\tstatus=0",
                                                 "\t\tErrCode=0", "\t\tErrorMsg=(null)", "\t\tEKey=<hidden>",
                                                 "\t\tEncrypted=1", "\t\tKeySize=256", "\t\tCipher=3",
                                                 "\t<==Debug repGetEKeyRespV2 end", kEnd}));

    repGetEKeyResp first;
    first.EKey = key;
    Lines().clear();
    EXPECT_EQ(dbg_ReplicationMgr(REPLICA_PM_GET_EKEY_BY_ID_RESP, reinterpret_cast<const char*>(&first), Out), 1);
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    // Index 5 follows the banner, the block start, status, ErrCode and ErrorMsg, so EKey is the
    // fourth field of the first reply.
    EXPECT_EQ(Lines()[5], "\t\tEKey=<hidden>");

    // The key itself still travels unchanged.
    Bytes wire = Convert(REPLICA_PM_GET_EKEY_BY_ID_RESP, &first);
    // The key's bytes must still appear on the wire exactly as written.
    EXPECT_NE(std::search(wire.begin(), wire.end(), key, key + std::strlen(key)), wire.end());
}

}  // namespace replication_mgr_test

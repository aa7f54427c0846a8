// The AppMgr family: its sweep, counts, code space and the bytes and lines of its golden cases.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/AppMgr.h"

// Makes the AppMgr layout reachable through ORV_XDR_LAYOUT in this file.
ORV_XDR_DECLARE_LAYOUT(AppMgr);

namespace app_mgr_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// These banners open and close every dbg_AppMgr output, even for an unknown code.
const std::string kStart = "Debug start (Message in AppMgr subsystem) ****";
const std::string kEnd = "Debug end (Message in AppMgr subsystem) ****";

// The body of one code through the family's converter.
Bytes EncodeBody(uint32_t code, void* record, size_t room = 256)
{
    // Goes through kwsProt_AppMgr with the code, as a message body travels, and returns the bytes
    // up to the stream's position; room sets the buffer size, which callers raise when their
    // records outgrow 256.
    std::vector<char> wire(room);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    EXPECT_EQ(kwsProt_AppMgr(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    return Bytes(wire.data(), wire.data() + xdr_getpos(&xdrs));
}

// Calls one generated codec directly, bypassing the code table, so records without a code of their
// own, such as headers and list elements, can be encoded.
template <typename T>
Bytes EncodeRecord(bool_t (*codec)(XDR*, T*), T* record, size_t room = 256)
{
    std::vector<char> wire(room);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    EXPECT_TRUE(codec(&xdrs, record));
    return Bytes(wire.data(), wire.data() + xdr_getpos(&xdrs));
}

// wire is taken by value because the stream needs a mutable pointer into it; the codec's own
// result is returned, and on failure the record may already be partly filled.
template <typename T>
bool DecodeRecord(bool_t (*codec)(XDR*, T*), Bytes wire, T* record)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    return codec(&xdrs, record);
}

// XDR_FREE mode needs no buffer and releases what a decode allocated; the tests below see the
// freed pointers come back null.
template <typename T>
void FreeRecord(bool_t (*codec)(XDR*, T*), T* record)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    codec(&xdrs, record);
}

class AppMgrSweep : public catalogtest::CatalogSweep {};

TEST_F(AppMgrSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(AppMgr), {true, true});
}

TEST(AppMgr, CountsOfTheTable)
{
    // The first count, 543, is also the number of distinct codes and names that CodeSpace finds.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(AppMgr)), (familysweep::Counts{543, 543, 309}));
    // The bodies, the 30 element records, both headers, GenericReq and DataPairConflict_1.
    EXPECT_EQ(ORV_XDR_LAYOUT(AppMgr).recordCount, 345u);
}

// The codes fill 0x34000001 to 0x34000326 but for the sixteen runs; every name is its own.
TEST(AppMgr, CodeSpace)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(AppMgr);
    const uint32_t runs[][2] = {{0x340000B1, 0x340000B3}, {0x340000E1, 0x340000E4}, {0x34000109, 0x34000110},
                                {0x34000129, 0x34000130}, {0x34000139, 0x3400013E}, {0x34000149, 0x34000150},
                                {0x34000179, 0x34000180}, {0x3400018D, 0x34000190}, {0x3400019F, 0x34000200},
                                {0x3400020B, 0x3400020E}, {0x34000219, 0x34000220}, {0x34000249, 0x34000250},
                                {0x34000259, 0x34000260}, {0x34000299, 0x34000300}, {0x34000309, 0x34000310},
                                {0x34000319, 0x34000320}};
    std::set<uint32_t> expected;
    // The span holds 0x326, that is 806 codes; the run interiors hold 263 of them, leaving 543,
    // the code count of the table.
    for (uint32_t code = 0x34000001; code <= 0x34000326; ++code) {
        bool inRun = false;
        for (const auto& run : runs)
            inRun = inRun || (code > run[0] && code < run[1]);
        if (!inRun)
            expected.insert(code);
    }
    std::set<uint32_t> codes;
    std::set<std::string> names;
    for (uint32_t i = 0; i < family.codeCount; ++i) {
        codes.insert(family.codes[i].code);
        names.insert(family.codes[i].name);
    }
    // Comparing whole sets catches both a missing code and an extra one.
    EXPECT_EQ(codes, expected);
    // There are 543 distinct names for 543 codes, so no two codes share a name.
    EXPECT_EQ(names.size(), 543u);
}

TEST(AppMgr, NamesAndCodesThatAreNot)
{
    // Run ends keep their names: 0x34000200 closes the 0x3400019F run, and 0x34000300 and
    // 0x34000310 close theirs.
    EXPECT_STREQ(KWS_AppMgr_PM_STRING(0x34000300), "APPMAN_DEL_CLIENTS_OF_CG_RESP");
    EXPECT_STREQ(KWS_AppMgr_PM_STRING(0x34000200), "APPMGR_NEXCELL_ID_GUID_REQ");
    EXPECT_STREQ(KWS_AppMgr_PM_STRING(0x34000310), "APPMGR_GET_TPPM_MAPPING_WITH_PROXY_ENTITYIDREQ");
    alignas(8) char room[64] = {};
    uint32_t size = 0;
    int processed = 0;
    XDR xdrs;
    orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
    // Decoding with size 0 returns 0 and reports the body's size; these codes use GenericResp and
    // ClientIdFromGUIDReq, whose record names differ from the code names.
    EXPECT_EQ(kwsProt_AppMgr(&xdrs, 0x34000300, room, &size, &processed), 0);
    EXPECT_EQ(size, sizeof(GenericResp));
    size = 0;
    EXPECT_EQ(kwsProt_AppMgr(&xdrs, 0x34000200, room, &size, &processed), 0);
    EXPECT_EQ(size, sizeof(ClientIdFromGUIDReq));

    // These are the family base, three run interiors (two of them inside the long 0x3400019F run)
    // and the first code past 0x34000326.
    for (uint32_t code : {0x34000000u, 0x340000B2u, 0x340001A0u, 0x340001FFu, 0x34000327u}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(KWS_AppMgr_PM_STRING(code), "UNKNOWN");
        for (enum xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
            orv_xdrmem_create(&xdrs, room, sizeof room, op);
            size = 7;
            processed = 1;
            // In every mode an unknown code returns 1, clears processed and leaves size as it was.
            EXPECT_EQ(kwsProt_AppMgr(&xdrs, code, room, &size, &processed), 1);
            EXPECT_EQ(processed, 0);
            EXPECT_EQ(size, 7u);
        }
        Lines().clear();
        EXPECT_EQ(dbg_AppMgr(code, room, Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, kEnd}));
    }
}

TEST(AppMgr, GenericResponseWireForm)
{
    char empty[] = "";
    GenericResp response;
    response.header.myVersion = 1;
    response.header.errorString = empty;
    // The five words come in print order: myVersion, errorCode, the empty errorString as a bare
    // zero length, seqNo and continued.
    EXPECT_EQ(EncodeBody(0x34000006, &response),
              (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Any non-zero flag travels as 1; signed and unsigned words keep their sign.
    response.header.continued = 5;
    response.header.errorCode = -1;
    response.header.myVersion = 0xFFFFFFFF;
    Bytes wire = EncodeBody(0x34000006, &response);
    // myVersion 0xFFFFFFFF and errorCode -1 both give four 0xFF bytes; the field types restore the
    // sign on decode, and continued 5 ends the stream as 1.
    EXPECT_EQ(wire, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    GenericResp back;
    ASSERT_TRUE(DecodeRecord(xdr_GenericResp, wire, &back));
    EXPECT_EQ(back.header.continued, 1);
    EXPECT_EQ(back.header.errorCode, -1);
    EXPECT_EQ(back.header.myVersion, 4294967295u);
    EXPECT_STREQ(back.header.errorString, "");
    FreeRecord(xdr_GenericResp, &back);
    EXPECT_EQ(back.header.errorString, nullptr);
}

TEST(AppMgr, StreamEndingAfterSeqNoKeepsTheFourFields)
{
    // The wire holds myVersion 2, errorCode -2, the string 'ok' with two pad bytes, then seqNo 9;
    // the continued word is missing, so the decode fails after four fields.
    Bytes wire{0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 2, 'o', 'k', 0, 0, 0, 0, 0, 9};
    GenericResp back;
    EXPECT_FALSE(DecodeRecord(xdr_GenericResp, wire, &back));
    EXPECT_EQ(back.header.myVersion, 2u);
    EXPECT_EQ(back.header.errorCode, -2);
    EXPECT_STREQ(back.header.errorString, "ok");
    EXPECT_EQ(back.header.seqNo, 9);
    EXPECT_EQ(back.header.continued, 0);
    // The string from the failed decode is still released.
    FreeRecord(xdr_GenericResp, &back);
    EXPECT_EQ(back.header.errorString, nullptr);
}

TEST(AppMgr, RequestHeaderWireForm)
{
    char machine[] = "abc";
    AppMgrReqHdr header;
    header.myVersion = 7;
    header.machine = machine;
    header.processId = 0x1234;
    header.threadId = 0xABCDEF01;
    // The bytes are myVersion, then length 3 and 'abc' with one pad byte, then processId and
    // threadId as plain words, 20 bytes in all.
    EXPECT_EQ(EncodeRecord(xdr_AppMgrReqHdr, &header),
              (Bytes{0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0x12, 0x34, 0xAB, 0xCD, 0xEF, 0x01}));
}

TEST(AppMgr, SharedBodyPrintsUnderTheRecordName)
{
    char empty[] = "";
    GenericResp response;
    response.header.errorString = empty;
    Lines().clear();
    EXPECT_EQ(dbg_AppMgr(0x34000006, reinterpret_cast<const char*>(&response), Out), 1);
    // A code whose body is shared prints under the record's name, GenericResp, and the nested
    // header adds one tab per level.
    EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, "\tDebug GenericResp start==>", "\t\tDebug header start==>",
                                                 "\t\t\tmyVersion=0", "\t\t\terrorCode=0", "\t\t\terrorString=",
                                                 "\t\t\tseqNo=0", "\t\t\tcontinued=0", "\t\t<==Debug header end",
                                                 "\t<==Debug GenericResp end", kEnd}));
}

// The alias codes as the record it names, and prints itself around it one level deeper.
TEST(AppMgr, WildcardRequestIsTheStoreListRequest)
{
    char machine[] = "m";
    GetStoreListReq request;
    request.header.myVersion = 1;
    request.header.machine = machine;
    request.backupsetId = 44;
    EXPECT_EQ(EncodeBody(0x340000D0, &request), EncodeBody(0x34000093, &request));
    alignas(8) char room[8] = {};
    XDR xdrs;
    orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
    uint32_t wildcard = 0, store = 0;
    int processed = 0;
    EXPECT_EQ(kwsProt_AppMgr(&xdrs, 0x340000D0, room, &wildcard, &processed), 0);
    EXPECT_EQ(kwsProt_AppMgr(&xdrs, 0x34000093, room, &store, &processed), 0);
    // Decoding with size 0 reports the same size for both codes.
    EXPECT_EQ(wildcard, store);

    const std::vector<std::string> header{"\t\t\tDebug header start==>", "\t\t\t\tmyVersion=1", "\t\t\t\tmachine=m",
                                          "\t\t\t\tprocessId=0", "\t\t\t\tthreadId=0", "\t\t\t<==Debug header end",
                                          "\t\t\tbackupsetId=44"};
    // Under the wildcard code the record's name is printed twice, at an outer and an inner level,
    // so the header's fields sit four tabs deep.
    std::vector<std::string> expected{kStart, "\tDebug GetWildcardExpListReq start==>",
                                      "\t\tDebug GetWildcardExpListReq start==>"};
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(),
                    {"\t\t<==Debug GetWildcardExpListReq end", "\t<==Debug GetWildcardExpListReq end", kEnd});
    Lines().clear();
    EXPECT_EQ(dbg_AppMgr(0x340000D0, reinterpret_cast<const char*>(&request), Out), 1);
    EXPECT_EQ(Lines(), expected);

    Lines().clear();
    EXPECT_EQ(dbg_AppMgr(0x34000093, reinterpret_cast<const char*>(&request), Out), 1);
    int named = 0;
    for (const std::string& line : Lines())
        named += line.find("GetStoreListReq") != std::string::npos;
    EXPECT_EQ(named, 2);  // its start and end lines, at level 1
    // Under its own code there is one level, and the header starts two tabs in.
    EXPECT_EQ(Lines()[1], "\tDebug GetStoreListReq start==>");
    EXPECT_EQ(Lines()[2], "\t\tDebug header start==>");
}

TEST(AppMgr, BoolListElementTravelsAsOneOrZero)
{
    BoolList flag;
    flag.value = 5;
    Bytes wire = EncodeRecord(xdr_BoolList, &flag);
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 1}));
    BoolList back;
    ASSERT_TRUE(DecodeRecord(xdr_BoolList, wire, &back));
    // Decoding gives back 1, not the original 5.
    EXPECT_EQ(back.value, 1);
}

TEST(AppMgr, SystemStatePairs)
{
    char path[] = "p";
    char client[] = "c";
    APPFLRSystemStateInfo info;
    info.repsetid = 3;
    info.SrcClientid = 4;
    info.systemStatePath = path;
    info.clientName = client;
    // With no pairs the array is one zero count word after repsetid, so the record takes 28 bytes:
    // repsetid, the count 0 and SrcClientid, then each string as a length word and one character
    // padded to four.
    EXPECT_EQ(EncodeRecord(xdr_APPFLRSystemStateInfo, &info),
              (Bytes{0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 'p', 0, 0, 0, 0, 0, 0, 1, 'c', 0, 0, 0}));
    Lines().clear();
    EXPECT_EQ(xdr_APPFLRSystemStateInfo_dbg(Out, &info, "info", 0), 1);
    // An empty array prints no line at all, and level 0 leaves the record's lines flush left.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug info start==>", "\trepsetid=3", "\tSrcClientid=4",
                                                 "\tsystemStatePath=p", "\tclientName=c", "<==Debug info end"}));

    char d0[] = "d0";
    char d1[] = "d1";
    PairDataX pairs[2];
    pairs[0].ulPairID = 10;
    pairs[0].strDestPath = d0;
    pairs[1].ulPairID = 11;
    pairs[1].strDestPath = d1;
    info.pairInfo.pairInfo_len = 2;
    info.pairInfo.pairInfo_val = pairs;
    Bytes wire = EncodeRecord(xdr_APPFLRSystemStateInfo, &info);
    // Each pair adds 12 bytes: ulPairID, then a length word and a two-character string padded to
    // four.
    ASSERT_EQ(wire.size(), 28u + 2 * 12);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 8), (Bytes{0, 0, 0, 2}));
    Lines().clear();
    EXPECT_EQ(xdr_APPFLRSystemStateInfo_dbg(Out, &info, "info", 1), 1);
    // Level 1 shifts every line one tab; each element prints as pairInfo[i] between repsetid and
    // SrcClientid, matching where it sits on the wire.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "\tDebug info start==>", "\t\trepsetid=3", "\t\tDebug pairInfo[0] start==>",
                           "\t\t\tulPairID=10", "\t\t\tstrDestPath=d0", "\t\t<==Debug pairInfo[0] end",
                           "\t\tDebug pairInfo[1] start==>", "\t\t\tulPairID=11", "\t\t\tstrDestPath=d1",
                           "\t\t<==Debug pairInfo[1] end", "\t\tSrcClientid=4", "\t\tsystemStatePath=p",
                           "\t\tclientName=c", "\t<==Debug info end"}));

    APPFLRSystemStateInfo back;
    ASSERT_TRUE(DecodeRecord(xdr_APPFLRSystemStateInfo, wire, &back));
    ASSERT_EQ(back.pairInfo.pairInfo_len, 2u);
    EXPECT_EQ(back.pairInfo.pairInfo_val[1].ulPairID, 11u);
    EXPECT_STREQ(back.pairInfo.pairInfo_val[1].strDestPath, "d1");
    FreeRecord(xdr_APPFLRSystemStateInfo, &back);
    // Freeing releases the decoded array and leaves its pointer null.
    EXPECT_EQ(back.pairInfo.pairInfo_val, nullptr);
}

// Fixed vectors travel whole whatever they hold, one word per character.
TEST(AppMgr, PairConflictIsFixedSize)
{
    DataPairConflict_1 conflict;
    std::memcpy(conflict.clientName, "client", 7);
    // 6160 bytes is 1540 words of the fixed vectors, though only 'client' was written.
    EXPECT_EQ(EncodeRecord(xdr_DataPairConflict_1, &conflict, 8192).size(), 6160u);

    char empty[] = "";
    CheckPairConflictResp response;
    response.header.errorString = empty;
    // Matches one element line of the four character arrays, three tabs deep inside the response.
    const std::regex element("^\\t{3}(clientName|backupSetName|subClientName|conflictingPath)\\[[0-9]+\\]=.*");
    for (bool_t hasConflict : {0, 1}) {
        SCOPED_TRACE(hasConflict);
        // Whatever the flag, the encode is 20 header bytes plus 12324, that is 2 × 6160 + 4: both
        // conflicts travel whole, then the flag word.
        response.hasConflict = hasConflict;
        // 20 bytes of header, then two conflicts and the flag.
        EXPECT_EQ(EncodeBody(0x34000187, &response, 16384).size(), 20u + 12324u);
        Lines().clear();
        EXPECT_EQ(dbg_AppMgr(0x34000187, reinterpret_cast<const char*>(&response), Out), 1);
        int elements = 0;
        for (const std::string& line : Lines())
            elements += std::regex_match(line, element);
        // The same 3070 element lines appear for both flag values, since the conflicts print
        // whether or not one was found.
        EXPECT_EQ(elements, 3070);
    }
}

// Passwords print hidden; the wire still carries them, and the flag beside one prints as usual.
TEST(AppMgr, PasswordsPrintHidden)
{
    char secret[] = "pa55word";
    char text[] = "t";
    SnapInfo snap;
    snap.snapName = snap.hostIP = snap.hostName = snap.arrayId = snap.userName = snap.description =
        snap.deviceGroup = text;
    snap.userPswd = secret;
    snap.passwordEdit = 1;
    GetSnapInfoListResp snaps;
    snaps.header.errorString = text;
    snaps.snaps.snaps_len = 1;
    snaps.snaps.snaps_val = &snap;

    nasSubClientInfo nas;
    nas.clientName = nas.userName = text;
    nas.userPassword = secret;
    GetTurboNASsubClientsUsingProxyClientResp nasList;
    nasList.header.errorString = text;
    nasList.subClientList.subClientList_len = 1;
    nasList.subClientList.subClientList_val = &nas;

    struct Case {
        uint32_t code;
        void* record;
        const char* hidden;
    } cases[] = {{0x34000163, &snaps, "			userPswd=<hidden>"},
                 {0x34000227, &nasList, "			userPassword=<hidden>"}};
    // The masked lines sit three tabs deep, inside the list element inside the response.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        Lines().clear();
        EXPECT_EQ(dbg_AppMgr(c.code, static_cast<const char*>(c.record), Out), 1);
        int hidden = 0;
        for (const std::string& line : Lines()) {
            EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
            hidden += line == c.hidden;
        }
        EXPECT_EQ(hidden, 1);
        Bytes wire = EncodeBody(c.code, c.record);
        EXPECT_NE(std::string(wire.begin(), wire.end()).find("pa55word"), std::string::npos);
    }
    Lines().clear();
    dbg_AppMgr(0x34000163, reinterpret_cast<const char*>(&snaps), Out);
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "			passwordEdit=1"), Lines().end());
}

// libtirpc's own routines give the same bytes for the job link's 64-bit and signed fields.
TEST(AppMgr, JobLinkBytesAsLibtirpcWritesThem)
{
    VSAJobLinkTableInfo link;
    link.parentJobId = 0x0102030405060708LL;
    link.childJobId = -2;
    link.nexCellId = -3;
    link.parentAppId = 4;
    link.childAppId = 5;
    link.flags = -6;

    char expected[64];
    XDR oracle;
    xdrmem_create(&oracle, expected, sizeof expected, XDR_ENCODE);
    // The two 64-bit ids go out as eight bytes each, high half first; 0x0102030405060708 checks
    // the byte order and -2 the sign.
    int64_t parent = link.parentJobId, child = link.childJobId;
    ASSERT_TRUE(xdr_int64_t(&oracle, &parent));
    ASSERT_TRUE(xdr_int64_t(&oracle, &child));
    // The other four fields are plain signed words in declaration order.
    int words[] = {-3, 4, 5, -6};
    for (int& w : words)
        ASSERT_TRUE(xdr_int(&oracle, &w));
    Bytes wire = EncodeRecord(xdr_VSAJobLinkTableInfo, &link);
    // That makes 8 + 8 + 4 × 4 = 32 bytes in all.
    EXPECT_EQ(wire, Bytes(expected, expected + xdr_getpos(&oracle)));

    VSAJobLinkTableInfo back;
    ASSERT_TRUE(DecodeRecord(xdr_VSAJobLinkTableInfo, wire, &back));
    EXPECT_EQ(back.parentJobId, 0x0102030405060708LL);
    EXPECT_EQ(back.childJobId, -2);
    // A negative flags value comes back with its sign.
    EXPECT_EQ(back.flags, -6);
}

}  // namespace app_mgr_test

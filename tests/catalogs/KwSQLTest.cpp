// The KwSQL family: its sweep, counts, the encoded sizes the agents rely on, and the bytes and
// lines of its golden cases.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/KwSQL.h"

// Makes the KwSQL layout table reachable through ORV_XDR_LAYOUT(KwSQL), which the sweep, the count
// test and RecordNamed all read.
ORV_XDR_DECLARE_LAYOUT(KwSQL);

namespace kw_sql_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// The first and last lines dbg_KwSQL prints around a body; DatabaseStateRequestUnderBothCodes
// checks that each printout opens and closes with them.
const std::string kStart = "Debug start (Message in KwSQL subsystem) ****";
const std::string kEnd = "Debug end (Message in KwSQL subsystem) ****";

// Finds a record of the family's layout by its name; EncodedSizes asserts the result is not null,
// so a name missing from the layout fails only its own case.
const orv_xdr_record_t* RecordNamed(const std::string& name)
{
    return bodycodec::RecordNamed(ORV_XDR_LAYOUT(KwSQL), name);
}

// Runs the record through kwsProt_KwSQL under code and returns the encoded bytes, which the tests
// compare byte for byte against expected words.
Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_KwSQL, code, record);
}

// Decodes wire as the body of code into record, with size as the buffer's room; the stream's
// position after the call goes to *used.
int DecodeBody(uint32_t code, Bytes wire, void* record, uint32_t* size, int* processed, u_int* used)
{
    // One extra byte keeps data() a valid address even for an empty body; the stream below is
    // given size() - 1 bytes, so the decoder never sees it.
    wire.push_back(0);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size() - 1), XDR_DECODE);
    // *size is the caller's room: as the database-state test shows, room below the host record
    // size makes the call return 0, write the needed size back into *size and set *processed to 0
    // before reading anything.
    int result = kwsProt_KwSQL(&xdrs, code, static_cast<char*>(record), size, processed);
    *used = xdr_getpos(&xdrs);
    return result;
}

// Releases what a decode allocated, through an XDR_FREE stream with no buffer; the XML test
// expects the string pointer to be null afterwards.
void FreeBody(uint32_t code, void* record)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    uint32_t size = 0;
    // The room given is 0 here, yet the call is expected to return 1.
    int processed = 0;
    EXPECT_EQ(kwsProt_KwSQL(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
}

// Lines() is one capture shared by every printer call through Out, so it is cleared first;
// otherwise the lines of an earlier print would lead the returned copy.
std::vector<std::string> PrintBody(uint32_t code, const void* record)
{
    Lines().clear();
    EXPECT_EQ(dbg_KwSQL(code, static_cast<const char*>(record), Out), 1);
    return Lines();
}

class KwSQLSweep : public catalogtest::CatalogSweep {};

// The router converts the family's bodies only: it neither prints them nor names their codes.
TEST_F(KwSQLSweep, EveryRowAndRecord)
{
    // The two flags say that, for this family, the sweep expects neither printing nor code naming
    // from the router.
    Sweep(ORV_XDR_LAYOUT(KwSQL), {false, false});
}

TEST(KwSQL, CountsAndCodesWithoutAMessage)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(KwSQL);
    // Three counts of the family's table, checked together; adding or dropping a row changes them.
    EXPECT_EQ(familysweep::CountsOf(family), (familysweep::Counts{276, 276, 260}));
    EXPECT_EQ(family.recordCount, 375u);
    // The codes run from 0x1E000001 to 0x1E000122, so 0x1E000000 and 0x1E000123 are the first
    // codes outside either end.
    EXPECT_EQ(family.codes[0].code, 0x1E000001u);
    EXPECT_EQ(family.codes[family.codeCount - 1].code, 0x1E000122u);
    // Besides the two ends, codes that differ from the family only in a higher byte (0x1E010001,
    // 0x1F000001, 0x1DFFFFFF) must also be unknown.
    std::vector<uint32_t> unknown = {0x1E000000u, 0x1E000123u, 0x1E010001u, 0x1F000001u, 0x1DFFFFFFu};
    // Gap example: the request at 0x59 and its reply at 0x60 (lines below) leave the six codes
    // 0x5A through 0x5F unused; 0x6A through 0x6F sit likewise between 0x69 and 0x70.
    for (uint32_t id = 0x05A; id <= 0x05F; ++id)
        unknown.push_back(0x1E000000u + id);
    for (uint32_t id = 0x06A; id <= 0x06F; ++id)
        unknown.push_back(0x1E000000u + id);
    for (uint32_t code : unknown)
        familysweep::ExpectUnknownCode(family, code);
    EXPECT_STREQ(KWS_KwSQL_PM_STRING(0x1E000059), "KWSQL_SERVERLIST_REQ");
    EXPECT_STREQ(KWS_KwSQL_PM_STRING(0x1E000060), "KWSQL_SERVERLIST_RSP");
    EXPECT_STREQ(KWS_KwSQL_PM_STRING(0x1E000069), "KWSQL_BACKUPFILEEXIST_REQ");
    EXPECT_STREQ(KWS_KwSQL_PM_STRING(0x1E000070), "KWSQL_BACKUPFILEEXIST_RSP");
    // A code whose name carries a prefix before the family name is still named by the same lookup.
    EXPECT_STREQ(KWS_KwSQL_PM_STRING(0x1E00009D), "RTM_6_1_KWSQL_V2_RSTAFILELIST_REQ");
}

// Encoded sizes of zero-filled records (null strings and empty lists take one word each), as the
// agents on the other side lay them out.
TEST(KwSQL, EncodedSizes)
{
    struct Case {
        const char* name;
        size_t size;
    } cases[] = {
    {"KWNetSQLAppIdReq_t", 704}, {"KWNetSQLAppIdRsp_t", 552}, {"KWNetSQLAppInfoRsp_t", 996},
    {"KWNetSQLBSIdListReq_t", 16}, {"KWNetSQLBSIdListRsp_t", 7752}, {"KWNetSQLBSRestoreReq_t", 4},
    {"KWNetSQLBSRestoreRsp_t", 1088}, {"KWNetSQLBackupFileReq_t", 696}, {"KWNetSQLBackupFileRsp_t", 1228},
    {"KWNetSQLBackupSetReq_t", 648}, {"KWNetSQLBackupSetRsp_t", 1180}, {"KWNetSQLBackupSet_t", 644},
    {"KWNetSQLDBFlagsReq_t", 12}, {"KWNetSQLDBFlagsRsp_t", 536}, {"KWNetSQLDBTransactionReq_t", 4},
    {"KWNetSQLDBTransactionRsp_t", 540}, {"KWNetSQLDLLVersionReq_t", 24}, {"KWNetSQLDLLVersionRsp_t", 556},
    {"KWNetSQLDatabaseNameListReq_t", 132}, {"KWNetSQLDatabaseNameListRspInternal_t", 7144},
    {"KWNetSQLDatabaseNameListRsp_t", 544}, {"KWNetSQLDatabaseReq_t", 612}, {"KWNetSQLDatabaseRsp_t", 1144},
    {"KWNetSQLDatabaseStateReq_t", 264}, {"KWNetSQLDatabaseStateRsp_t", 744}, {"KWNetSQLDateTime_t", 28},
    {"KWNetSQLDebugLevelReq_t", 8}, {"KWNetSQLDebugLevelRsp_t", 540}, {"KWNetSQLEvRestoreTaskReq_t", 4},
    {"KWNetSQLEvRestoreTaskRsp_t", 820}, {"KWNetSQLFileGroupNameListReq_t", 132},
    {"KWNetSQLFileGroupNameListRspInternal_t", 7144}, {"KWNetSQLFileGroupNameListRsp_t", 544},
    {"KWNetSQLFileGroupReq_t", 700}, {"KWNetSQLFileGroupRsp_t", 1232}, {"KWNetSQLFileRenameReq_t", 4},
    {"KWNetSQLFileRenameRsp_t", 944}, {"KWNetSQLFileReq_t", 1092}, {"KWNetSQLFileRsp_t", 1624},
    {"KWNetSQLLSNReq_t", 220}, {"KWNetSQLLSNRsp_t", 752}, {"KWNetSQLMSVersion_t", 16},
    {"KWNetSQLMediaFamilyReq_t", 36}, {"KWNetSQLMediaFamilyRsp_t", 568}, {"KWNetSQLNTSecurityReq_t", 2576},
    {"KWNetSQLNTSecurityRsp_t", 2584}, {"KWNetSQLNTSecurity_t", 2048}, {"KWNetSQLOPStatus_t", 536},
    {"KWNetSQLRestoreDataReq_t", 4}, {"KWNetSQLRestoreDataRsp_t", 692}, {"KWNetSQLRestoreTaskCleanupReq_t", 8},
    {"KWNetSQLRestoreTaskListReq_t", 4}, {"KWNetSQLRestoreTaskListRsp_t", 2548}, {"KWNetSQLRestoreTaskRsp_t", 2892},
    {"KWNetSQLRestoreTask_t", 2356}, {"KWNetSQLSecurityData_t", 524}, {"KWNetSQLSecurityReq_t", 1684},
    {"KWNetSQLSecurityRsp_t", 1692}, {"KWNetSQLServerReq_t", 1724}, {"KWNetSQLServerRsp_t", 2256},
    {"KWNetSQLStatusReq_t", 4}, {"KWNetSQLStatusRsp_t", 536}, {"KWNetSQLVerifyUndoPathReq_t", 1032},
    {"KWNetSQLVerifyUndoPathRsp_t", 1568}, {"KWNetSQLVerifyUserReq_t", 1156},
    {"KwSQLAnalysisRemotePartitionInfo_V1_t", 44}, {"MSSQLAuthentication_Req_t", 16},
    {"MSSQLAuthentication_Rsp_t", 20}, {"SQLAnalysisDbAFileRestoreInfoReq_t", 20},
    {"SQLAnalysisDbAFileRestoreInfo_ver_3_Rsp_t", 12}, {"SQLAnalysisDbArchFilesPerBackupInfo_t", 28},
    {"SQLAnalysisRestoreDBList_t", 20}, {"SQLAnalysisRestoreTaskRsp_t", 60}, {"SQLAzureDbAFileRestoreInfoReq_t", 16},
    {"SQLBackupSetInfoReq_Azure_VER1_t", 156}, {"SQLBackupSetInfoReq_Azure_VER2_t", 168},
    {"SQLBackupSetInfoReq_VER3_t", 112}, {"SQLBackupSetInfoReq_VER4_t", 156}, {"SQLBackupSetInfoReq_VER5_t", 168},
    {"SQLCopySingleRemoteFileReq_t", 12}, {"SQLDatabaseListOnProxyReq_t", 20},
    {"SQLDbAFileRestoreInfo_VER4_Req_t", 24}, {"SQLDbAFileRestoreInfo_VER4_Rsp_t", 12},
    {"SQLDbAFileRestoreInfo_VER5_Req_t", 24}, {"SQLDbAFileRestoreInfo_VER5_Rsp_t", 12},
    {"SQLDbAFileRestoreInfo_VER6_Req_t", 24}, {"SQLDbAFileRestoreInfo_VER6_Rsp_t", 12},
    {"SQLDbArchFilesPerBackupInfo_VER4_t", 48}, {"SQLDbArchFilesPerBackupInfo_VER5_t", 56},
    {"SQLDbArchFilesPerBackupInfo_VER6_t", 64}, {"SQLFFGRestoreInfo_ver_3_Rsp_t", 44}, {"SQLIntegrityCheckReq_t", 8},
    {"SqlBackupConversionRulesReq_V4_t", 20}, {"SqlCleanupDbRsp_t", 20},
    {"SqlCleanupTablesReqWithMultipleDBs_t", 20}, {"SqlCleanupTablesReq_Azure_t", 12},
    {"SqlCleanupTablesRsp_V1_t", 12}, {"analysisDbContents_t", 40},
        {"SQLDbArchFilesPerBackupInfo_ver_3_t", 40}, {"KWNetSQLFileGroupItem_t", 140},
        {"KWNetSQLFileGroupListRspInternal_t", 7544}, {"KWNetSQLServerInfo_t", 448},
        {"KWNetSQLServerListRspInternal_t", 7712}, {"SQLDbAFileRestoreInfoRsp_t", 12}, {"SqlBackupsetListReq_t", 4},
        {"SqlBackupsetListRsp_t", 4},
    };
    // For each named record: encode a host record of r->size bytes and check both the bytes
    // written and the size Encode reports against the table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orv_xdr_record_t* r = RecordNamed(c.name);
        ASSERT_NE(r, nullptr);
        // The host record's size is r->size, but the expected sizes are wire sizes, which can be
        // larger or smaller than it.
        familysweep::Record host(r->size);
        Bytes wire;
        size_t sized = 0;
        ASSERT_TRUE(familysweep::Encode(r, host.data(), &wire, &sized));
        EXPECT_EQ(wire.size(), c.size);
        // Encode's reported size must equal the bytes it actually wrote, so a size computation
        // that drifts from the encoder fails here.
        EXPECT_EQ(sized, c.size);
    }
    // Each of these names is an enumeration: a 4-byte host value that encodes as a single word.
    for (const char* name : {"KWNetSQLOperationStatus", "KWNetSQLDBOpCode", "KWNetSQLSecurityOpCode",
                             "KWNetSQLBackupType", "KWNetSQLRestoreType", "KWSQLTimeType", "KWNetSQLDBTransOpCode",
                             "KWNetSQLDBTransState", "KWNetSQLDLLVersionType", "KWNETSQLDLLVersionOpCode",
                             "KWNetSQLDebugLevelOpCode", "KWNetSQLRestoreDataType", "KWNetSQLServerControlOpCode",
                             "KWSQLServerStatusControl", "KWNetSQLClientClusteredOpCode", "KWNetSQLBackupFileStatus"}) {
        SCOPED_TRACE(name);
        const orv_xdr_record_t* r = RecordNamed(name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->size, 4u);
        // -2 makes the sign bits visible: a signed 32-bit word in big-endian order is FF FF FF FE.
        int32_t value = -2;
        Bytes wire;
        size_t sized = 0;
        ASSERT_TRUE(familysweep::Encode(r, reinterpret_cast<char*>(&value), &wire, &sized));
        EXPECT_EQ(wire, (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    }
}

// One body under its two codes: the same bytes, the same printed name, and the converter's room
// test before it reads anything.
TEST(KwSQL, DatabaseStateRequestUnderBothCodes)
{
    KWNetSQLDatabaseStateReq_t request;
    std::strcpy(request.serverName, "srv");
    std::strcpy(request.databaseName, "db");
    // 0x1E000037 and 0x1E000086 both route to KWNetSQLDatabaseStateReq_t; the second encoding must
    // equal the first byte for byte.
    Bytes first = EncodeBody(0x1E000037, &request);
    ASSERT_EQ(first.size(), 264u);
    EXPECT_EQ(EncodeBody(0x1E000086, &request), first);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{'s', 'r', 'v', 0}));
    // Bytes 129 to 131 are zero and databaseName starts at 132, so the server-name field takes 132
    // bytes on the wire whatever text it holds.
    EXPECT_EQ(Bytes(first.begin() + 129, first.begin() + 132), (Bytes{0, 0, 0}));
    EXPECT_EQ(Bytes(first.begin() + 132, first.begin() + 135), (Bytes{'d', 'b', 0}));
    // Both codes must print under the same record label, framed by the family's start and end
    // lines.
    for (uint32_t code : {0x1E000037u, 0x1E000086u}) {
        std::vector<std::string> lines = PrintBody(code, &request);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front(), kStart);
        EXPECT_EQ(lines[1], "\tDebug KWNetSQLDatabaseStateReq_t start==>");
        EXPECT_EQ(lines[lines.size() - 2], "\t<==Debug KWNetSQLDatabaseStateReq_t end");
        EXPECT_EQ(lines.back(), kEnd);
    }

    const uint32_t s = sizeof(KWNetSQLDatabaseStateReq_t);
    KWNetSQLDatabaseStateReq_t back;
    // One byte short of the host size; processed and used start at 1 and 99, so the test can see
    // the call write 0 into both.
    uint32_t size = s - 1;
    int processed = 1;
    u_int used = 99;
    // The room check fails before any byte is read: the result is 0, size becomes s and the stream
    // position stays 0.
    EXPECT_EQ(DecodeBody(0x1E000037, first, &back, &size, &processed, &used), 0);
    EXPECT_EQ(size, s);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(back.serverName[0], '\0');
    // size now holds s from the failed call, so retrying with it succeeds and reads all 264 bytes
    // of the body.
    EXPECT_EQ(DecodeBody(0x1E000037, first, &back, &size, &processed, &used), 1);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(used, 264u);
    EXPECT_STREQ(back.databaseName, "db");

    // Encoding ignores the room given.
    std::vector<char> wire(512);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    // Encoding does not check room: with size 1, the call still writes the full 264 bytes and
    // reports the host size s back.
    size = 1;
    EXPECT_EQ(kwsProt_KwSQL(&xdrs, 0x1E000037, reinterpret_cast<char*>(&request), &size, &processed), 1);
    EXPECT_EQ(xdr_getpos(&xdrs), 264u);
    EXPECT_EQ(size, s);
}

// The signed year and the unsigned month travel as 4-byte units, sign- and zero-extended.
TEST(KwSQL, DateTimeHalves)
{
    KWNetSQLDateTime_t when;
    // Worked values: year -1 is sign-extended to FF FF FF FF, and month 65535 is zero-extended to
    // 00 00 FF FF, as the first eight wire bytes show.
    when.year = -1;
    when.month = 65535;
    // fraction is the last of the seven words in the 28-byte body; its value 0x01020304 shows
    // big-endian order as 1, 2, 3, 4.
    when.fraction = 0x01020304;
    Bytes wire = bodycodec::Encode(xdr_KWNetSQLDateTime_t, &when);
    ASSERT_EQ(wire.size(), 28u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), (Bytes{1, 2, 3, 4}));
    KWNetSQLDateTime_t back;
    // The round trip proves decoding narrows both words back: -1 and 65535 come back unchanged.
    bodycodec::Decode(xdr_KWNetSQLDateTime_t, wire, &back);
    EXPECT_EQ(back.year, -1);
    EXPECT_EQ(back.month, 65535);
}

// The pointer form of a name-list reply codes at most one entry; its count is a plain number.
TEST(KwSQL, PointerFormNameListCarriesOneOptionalEntry)
{
    KWNetSQLDatabaseNameListRsp_t reply;
    // A count of 7 with no list: the count is sent as a plain number, and the absent pointer adds
    // a single 0 word, giving the last 8 bytes 0 0 0 7 0 0 0 0.
    reply.count = 7;
    Bytes wire = bodycodec::Encode(xdr_KWNetSQLDatabaseNameListRsp_t, &reply);
    ASSERT_EQ(wire.size(), 544u);
    EXPECT_EQ(Bytes(wire.end() - 8, wire.end()), (Bytes{0, 0, 0, 7, 0, 0, 0, 0}));

    Lines().clear();
    EXPECT_EQ(xdr_KWNetSQLDatabaseNameListRsp_t_dbg(Out, &reply, "r", 0), 1);
    ASSERT_GE(Lines().size(), 3u);
    // The printer shows the null pointer as "(nil)" on the line before the closing one.
    EXPECT_EQ(Lines()[Lines().size() - 2], "\tlist Pointer value: (nil)");

    KWNetSQLDatabaseInfo_t entry;
    std::strcpy(entry.name, "master");
    reply.list = &entry;
    // A count of 0 beside a present entry: the entry is coded anyway, because the count and the
    // pointer do not depend on each other.
    reply.count = 0;
    wire = bodycodec::Encode(xdr_KWNetSQLDatabaseNameListRsp_t, &reply);
    // 676 - 544 = 132 bytes for the one entry; at offset 536 come the count 0, the presence word
    // 1, then the entry's name beginning "ma".
    ASSERT_EQ(wire.size(), 676u);
    EXPECT_EQ(Bytes(wire.begin() + 536, wire.begin() + 546), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 'm', 'a'}));

    KWNetSQLDatabaseNameListRsp_t back;
    bodycodec::Decode(xdr_KWNetSQLDatabaseNameListRsp_t, wire, &back);
    ASSERT_NE(back.list, nullptr);
    EXPECT_STREQ(back.list->name, "master");
    // Freeing releases the decoded entry and leaves list null.
    bodycodec::Free(xdr_KWNetSQLDatabaseNameListRsp_t, &back);
    EXPECT_EQ(back.list, nullptr);
}

// The status opens every first-generation reply: its enumeration prints as a block of its own,
// the argument list as a dump of all 513 bytes.
TEST(KwSQL, OperationStatusPrintout)
{
    KWNetSQLOPStatus_t status;
    // status is an enumeration, so it prints as its own nested block with a bare "=3" line inside.
    status.status = 3;
    status.lastError = 87;
    status.severity = 2;
    status.argCount = 1;
    status.argLength = 5;
    std::memcpy(status.argList, "hello", 5);
    Lines().clear();
    EXPECT_EQ(xdr_KWNetSQLOPStatus_t_dbg(Out, &status, "op", 1), 1);
    const std::vector<std::string> head = {"\tDebug op start==>",   "\t\tDebug status start==>", "\t\t\t=3",
                                           "\t\t<==Debug status end", "\t\tlastError=87",         "\t\tseverity=2",
                                           "\t\targCount=1",           "\t\targLength=5"};
    // The eight head lines, one "Total bytes" line, seventeen dump lines for the 513 bytes, and
    // the closing line.
    ASSERT_EQ(Lines().size(), head.size() + 1 + 17 + 1);
    EXPECT_EQ(std::vector<std::string>(Lines().begin(), Lines().begin() + head.size()), head);
    EXPECT_EQ(Lines()[head.size()], "\t\targList Total bytes: 513\n");
    for (size_t i = head.size() + 1; i < Lines().size() - 1; ++i)
        EXPECT_EQ(Lines()[i].rfind("\t\t[", 0), 0u) << Lines()[i];
    EXPECT_EQ(Lines().back(), "\t<==Debug op end");
    // 536 = five words (20 bytes) plus the 513-byte argList padded to 516, with no length word:
    // the array travels whole whatever argLength says.
    EXPECT_EQ(bodycodec::Encode(xdr_KWNetSQLOPStatus_t, &status).size(), 536u);
}

// Each restore-task layout holds the previous one whole: the third prints four record levels.
TEST(KwSQL, RestoreTaskLayoutsNest)
{
    KWNetSQLRestoreTask3Rsp_t reply;
    // Each layout sits inside the next one: restoreTask holds version2, which holds original, so
    // sqlRestoreTaskId prints five tabs deep.
    reply.restoreTask.version2.original.sqlRestoreTaskId = 41;
    reply.restoreTask.version2.archiveCopyId = 2;
    std::vector<std::string> lines = PrintBody(0x1E00004E, &reply);
    for (const char* line : {"\t\tDebug restoreTask start==>", "\t\t\tDebug version2 start==>",
                             "\t\t\t\tDebug original start==>", "\t\t\t\t\tsqlRestoreTaskId=41",
                             "\t\t\t\tarchiveCopyId=2", "\t\t\tmarkName Total bytes: 65\n"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    // 536 for the status, 2356 for the restore task, a 4-byte word, and markName's 65 bytes padded
    // to 68.
    EXPECT_EQ(EncodeBody(0x1E00004E, &reply).size(), 536u + 2356u + 4u + 68u);
}

// Passwords travel to the agent but never reach a debug line.
TEST(KwSQL, PasswordsPrintHidden)
{
    char user[] = "sa", password[] = "Hunter2!";
    MSSQLAuthentication_Rsp_t auth;
    auth.userName = user;
    auth.userPassword = password;
    SQLGetSPDatabaseListReq_t list;
    list.userName = user;
    list.passWord = password;
    SQLVerifyUserReq_t verify;
    verify.sPwd = password;
    SQLAnalysisVerifyUserReq_t analysis;
    analysis.sPwd = password;
    struct Case {
        uint32_t code;
        void* record;
        const char* field;
    } cases[] = {{0x1E000110, &auth, "userPassword"},
                 {0x1E0000C8, &list, "passWord"},
                 {0x1E00008F, &verify, "sPwd"},
                 {0, &analysis, "sPwd"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::vector<std::string> lines;
        if (c.code != 0) {
            lines = PrintBody(c.code, c.record);
            Bytes wire = EncodeBody(c.code, c.record);
            // The encoded wire still contains the password text; only the printed lines hide it.
            EXPECT_NE(std::string(wire.begin(), wire.end()).find("Hunter2!"), std::string::npos);
        } else {
            Lines().clear();
            EXPECT_EQ(xdr_SQLAnalysisVerifyUserReq_t_dbg(Out, &analysis, "a", 0), 1);
            lines = Lines();
        }
        // Printed through dbg_KwSQL, fields sit two tabs deep; the direct printer, called at depth
        // 0, indents them by one.
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(c.code != 0 ? "\t\t" : "\t") + c.field + "=<hidden>"),
                  lines.end());
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("Hunter2!"), std::string::npos) << line;
    }
}

// Six codes share the XML body, the request KWSQL_V1_XML_REQ among them: bytes written under one
// read back the same under every other.
TEST(KwSQL, GenericXmlBodyUnderItsSixCodes)
{
    SQLGenericErrorXmlRsp_t none;
    // A body with no XML string encodes as the single word FF FF FF FF.
    EXPECT_EQ(EncodeBody(0x1E000114, &none), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    char xml[] = "<e/>";
    SQLGenericErrorXmlRsp_t body;
    body.xml = xml;
    Bytes wire = EncodeBody(0x1E000114, &body);
    // The length 4, then the four characters; 4 is already a multiple of four, so no padding
    // follows.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 4, '<', 'e', '/', '>'}));
    for (uint32_t code : {0x1E0000F9u, 0x1E0000FBu, 0x1E0000FFu, 0x1E000114u, 0x1E000115u, 0x1E000122u}) {
        SCOPED_TRACE(code);
        SQLGenericErrorXmlRsp_t back;
        // The room is the full host size, so the room check passes under every code.
        uint32_t size = sizeof back;
        int processed = 0;
        u_int used = 0;
        EXPECT_EQ(DecodeBody(code, wire, &back, &size, &processed, &used), 1);
        ASSERT_NE(back.xml, nullptr);
        EXPECT_STREQ(back.xml, "<e/>");
        std::vector<std::string> lines = PrintBody(code, &back);
        // Five lines: the family's start line, the record's start, the xml line, the record's end
        // and the family's end.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[1], "\tDebug SQLGenericErrorXmlRsp_t start==>");
        EXPECT_EQ(lines[2], "\t\txml=<e/>");
        // Freed under the same code it was decoded with, which must release the string and reset
        // the pointer to null.
        FreeBody(code, &back);
        EXPECT_EQ(back.xml, nullptr);
    }
}

// The fixed vectors travel whole whatever the counts beside them say, and the id list prints
// one line per id at the record's own depth.
TEST(KwSQL, FixedVectorsTravelWhole)
{
    KWNetSQLBSIdListRsp_t ids;
    // totalCount -1 is the count beside the list, yet every slot of the list is still sent.
    ids.totalCount = -1;
    // The 64-bit size travels high word first: 00 00 00 01 then 00 00 00 02 at offset 536,
    // followed by totalCount as FF FF FF FF.
    ids.restoreByteSize = 0x0000000100000002ULL;
    // Slot 1800 is the last one: 7752 - 548 = 7204 bytes, which is 1801 words, so its value fills
    // the final four bytes.
    ids.sqlBackupSetIdList[1800] = 0xA1B2C3D4;
    Bytes wire = EncodeBody(0x1E000028, &ids);
    ASSERT_EQ(wire.size(), 7752u);
    EXPECT_EQ(Bytes(wire.begin() + 536, wire.begin() + 548), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));

    std::vector<std::string> lines = PrintBody(0x1E000028, &ids);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\t\ttotalCount=-1"), lines.end());
    // 0xA1B2C3D4 prints in decimal as an unsigned value, 2712847316.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\t\tsqlBackupSetIdList[1800]=2712847316"), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("\t\tsqlBackupSetIdList[", 0) == 0; }),
              1801);

    // A stream cut before the last id fails.
    KWNetSQLBSIdListRsp_t back;
    uint32_t size = sizeof back;
    int processed = 0;
    u_int used = 0;
    // Dropping the last four bytes: the room check passes, so processed is 1, but the read of the
    // final id fails and the result is 0.
    EXPECT_EQ(DecodeBody(0x1E000028, Bytes(wire.begin(), wire.end() - 4), &back, &size, &processed, &used), 0);
    EXPECT_EQ(processed, 1);
}

}  // namespace kw_sql_test

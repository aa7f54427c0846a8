// The JobManager family: its sweep, counts, encoded sizes, shared bodies, field orders, the
// optional restore request of the notifications and the calendar time record.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/MachDep/MDTime.h"
#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/JobManager.h"

ORV_XDR_DECLARE_LAYOUT(JobManager);

namespace job_manager_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

const std::string kStart = "Debug start (Message in JobManager subsystem) ****";
const std::string kEnd = "Debug end (Message in JobManager subsystem) ****";

// This is a linear search by exact name over the layout's records. It returns the first match, or
// nullptr when no record has that name.
const orv_xdr_record_t* RecordNamed(const char* name)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(JobManager);
    for (uint32_t i = 0; i < family.recordCount; ++i)
        if (std::strcmp(family.records[i]->name, name) == 0)
            return family.records[i];
    return nullptr;
}

// This is a linear search of the code rows. It returns the first row whose code matches, or
// nullptr when the table has no such row.
const orv_xdr_code_t* RowOf(uint32_t code)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(JobManager);
    for (uint32_t i = 0; i < family.codeCount; ++i)
        if (family.codes[i].code == code)
            return &family.codes[i];
    return nullptr;
}

// Encodes record through the family's converter under code; the converter must convert it.
Bytes Convert(uint32_t code, void* record)
{
    // Every body converted here must fit in 8,192 bytes. The largest one checked in this file,
    // JMNWAllocateStreamsResponse70, is 5,160.
    std::vector<char> wire(8192);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    uint32_t size = 0;
    // Both outputs start at 0, and the expectations below require the converter to report success
    // and set processed to 1.
    int processed = 0;
    EXPECT_EQ(kwsProt_JobManager(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    // Only the bytes the converter wrote, up to the stream's position, are returned.
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

// Reads a big-endian 32-bit word at byte offset at, and the caller keeps at + 3 inside the buffer.
// For example, the bytes {0, 0, 1, 2} give 258.
uint32_t Word(const Bytes& wire, size_t at)
{
    return (uint32_t(wire[at]) << 24) | (uint32_t(wire[at + 1]) << 16) | (uint32_t(wire[at + 2]) << 8) | wire[at + 3];
}

class JobManagerSweep : public catalogtest::CatalogSweep {};

TEST_F(JobManagerSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(JobManager), {true, true});
}

TEST(JobManager, CountsOfTheTable)
{
    // These three counts are pinned to the current table and must move with any change to its
    // rows.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(JobManager)), (familysweep::Counts{295, 295, 285}));
}

// With every text NULL, every list empty and no optional record, each body takes the size its
// layout fixes; the character vectors take four bytes a character.
TEST(JobManager, EncodedSizesWithNothingSet)
{
    // Each entry pairs a record name with its encoded size for a host record built from the
    // record's size alone.
    struct Case {
        const char* name;
        size_t size;
    } cases[] = {
        {"JMNWBkpJobUpdate", 148}, {"JMNWBkpJobUpdate21", 152}, {"JMNWBkpJobUpdate31GSP", 152},
        {"JMNWBkpJobUpdate410", 188}, {"JMNWBkpJobUpdate420", 200}, {"JMNWBkpJobUpdate50", 204},
        {"JMNWBkpJobUpdate59", 240}, {"JMNWBkpJobUpdate61", 504}, {"JMNWBkpJobUpdate70", 520},
        {"JMNWBkpJobUpdate80", 532}, {"JMNWBkpJobUpdate90", 544}, {"JMNWBkpJobUpdate100", 592},
        {"JMNWBkpJobUpdate110", 600}, {"JMNWBkpJobUpdate111", 656}, {"JMNWRstJobUpdate", 56},
        {"JMNWRstJobUpdateNew", 60}, {"JMNWRstJobUpdate25", 68}, {"JMNWRstJobUpdate31", 72},
        {"JMNWRstJobUpdate371", 80}, {"JMNWRstJobUpdate59", 104}, {"JMNWRstJobUpdate61", 360},
        {"JMNWRstJobUpdate80", 368}, {"JMNWRstJobUpdate110", 384}, {"JMNWRstJobUpdate111", 448},
        {"JMNWRstJobUpdate112", 456}, {"JMNWSynthFullJobUpdate", 28}, {"JMNWAuxCopyJobUpdate61", 308},
        {"JMNWAuxCopyJobUpdate", 324}, {"JMNWArchCheckJobUpdate", 340}, {"JMNWContentIndexJobUpdate70", 320},
        {"JMNWContentIndexJobUpdate110", 368}, {"JMNWSelectiveDeleteUpdate", 32}, {"JMNWCdrJobUpdate", 408},
        {"JMNWFDCJobUpdate", 296}, {"JMNWArchPruneUpdate", 16}, {"JMNWSchedExportUpdate", 20},
        {"JMNWMediaInventoryUpdate", 24}, {"JMNWLibraryOperationsUpdate", 24}, {"JMNWRstReq", 36},
        {"JMNWNSDRBkpReq", 548}, {"JMNWJobRequestResponse61", 280}, {"JMNWArchPruneReq", 36},
        {"JMNWAdminJobReq", 40}, {"JMNWAuxCopyReq", 24}, {"JMNWCdrJobRequest", 24}, {"JMNWReqRespOne", 20},
        {"JMNWReqRespTwo", 8}, {"JMNWJobReqAck", 4}, {"JMNWJobNotAllowed", 4}, {"JMNWShelfManagementJob", 116},
        {"JMNWPatchUpdateJob", 116}, {"JMNWToggleUpd", 8}, {"JMNWSendJobs", 12}, {"JMNWRespCntlMsg", 12},
        {"JMNWNoJobs", 4}, {"JMNWUpdatePendingCauseLoc", 12}, {"JMNWMarkJobAliveUpdate", 264},
        {"JMNWJobProgressUpdate", 276}, {"JMNWUpdateAssociation", 1044}, {"JMNWJevranoUpdateStatus", 32},
        {"JMNWCCMUpdate", 12}, {"JMNWBkpCompleted", 24}, {"JMNWRstComplete", 24}, {"JMNWAuxCopyComplete", 24},
        {"JMNWNSDRBkpComplete", 20}, {"JMNWSynthFullComplete", 20}, {"JMNWSchedReportRequest", 20},
        {"JMNWArchPruneComplete", 16}, {"JMNWJobCompleted", 16}, {"JMNWStreamBeginToJM", 16},
        {"JMNWStreamCompleteToJM", 16}, {"JMNWJobCompleteToJM", 28}, {"JMNWJobCompleteToJM59", 36},
        {"JMNWJobCompleteToJM61", 1320}, {"JMNWMessageAck61", 4112}, {"JMNWTestMsg", 804},
        {"JMNWStreamNumberBeginToJM70", 24}, {"JMNWStreamCompleteToJM61", 20}, {"JMNWSchedExportComplete", 12},
        {"JMNWMediaInventoryComplete", 12}, {"JMNWSchedReportComplete", 12}, {"JMNWIndRstComplete", 8},
        {"JMNWJobCompleteToJMAck59", 4}, {"JMNWResourceFreed", 4}, {"JMNWBkpHistQuery", 80},
        {"JMNWAdminHistQuery", 44}, {"JMNWAdminHistQuery410", 56}, {"JMNWAdminHistQuery80", 60},
        {"JMNWAdminHistQuery90", 68}, {"JMNWAdminHistQuery100", 72}, {"JMNWAdminHistQuery110", 80},
        {"JMNWAdminHistQuery111", 96}, {"JMNWAdminHistQuery112", 100}, {"JMNWAdminHistQuery113", 104},
        {"JMNWAdminHistQuery114", 108}, {"JMNWAdminHist59", 1432}, {"JMNWAdminHist70", 1516},
        {"JMNWAdminHist80", 1540}, {"JMNWAdminHist90", 1596}, {"JMNWAdminAttemptHist", 300},
        {"JMNWRegisterToKWD", 1044}, {"JMNWRegisterToKWD70", 2600}, {"JMNWUnRegisterToKWD70", 2596},
        {"JMNWKillJobToKWD", 1036}, {"JMNWVMQuitSignalToKWD", 1036}, {"JMNWTerminateOnePipeToKWD", 2076},
        {"JMNWJobRegisterToKWDAck", 4108}, {"JMNWTerminatePipesToKWD70", 1040}, {"JMNWCleanupShadowCopyToKWD", 12},
        {"JMNWControlRequest410", 16}, {"JMNWControlRequest110", 40}, {"JMNWRegisterNotification61", 1312},
        {"JMNWRegisterNotification", 1040}, {"JMNWUnRegNotification61", 1296},
        {"JMNWRegisterNotificationPipe", 2080}, {"JMNWRegisterNotificationPipe70", 2360},
        {"JMNWUnRegNotificationPipe70", 2080}, {"JMNWJobCntrlByCriteriaRequest70", 56}, {"JMNWJobQuery410", 1096},
        {"JMNWJobQuery61", 1096}, {"JMNWJobQuery", 1076}, {"JMNWJobQueryResp80", 116}, {"JMNWJobQueryResp110", 120},
        {"JMNWCDRJobStateResponse", 1168}, {"IndexCreationInfo", 44}, {"JMNWSetMultiOracleStatus61", 268},
        {"JMNWAllocateAdditionalStreams", 2088}, {"JMNWAllocateAdditionalStreams61", 2360},
        {"JMNWAllocateAdditionalStreams70", 3424}, {"JMNWAllocateAdditionalStreams80", 3424},
        {"JMNWAllocateStreamsInitialResponse", 4104}, {"JMNWAllocateStreamsResponse", 5152},
        {"JMNWAllocateStreamsResponse70", 5160}, {"JMNWAllocateStreamsResponse80", 5160},
        {"JMNWCancelAllocateStreamsRequest", 2080}, {"JMNWFreeStreams61", 288}, {"JMNWDMRestorePerformed", 32},
        {"JMNWStubRecallPerformed", 16}, {"JMNWStubRecallPerformed100", 20}, {"JMNWStubRecallPerformed110", 20},
        {"JMNWRstReq50", 64}, {"Time", 28}, {"JMNWDrives", 4100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orv_xdr_record_t* record = RecordNamed(c.name);
        // A missing name would leave the size unchecked, so the lookup must succeed first.
        ASSERT_NE(record, nullptr);
        familysweep::Record host(record->size);
        XDR sizing;
        // A sizing stream counts bytes without writing them. The codec's count must match the
        // table before any real encode happens.
        orv_xdr_sizing_create(&sizing, nullptr);
        EXPECT_TRUE(record->codec(&sizing, host.data(), ORV_XDR_NOLIMIT));
        EXPECT_EQ(orv_xdr_sizing_count(&sizing), c.size);
        Bytes wire;
        size_t sized = 0;
        // The real encode must agree with the sizing pass, so the two codec passes cannot drift
        // apart.
        EXPECT_TRUE(familysweep::Encode(record, host.data(), &wire, &sized));
        EXPECT_EQ(wire.size(), c.size);
    }
}

TEST(JobManager, NamesOfTheTable)
{
    const struct {
        uint32_t code;
        const char* name;
    } rows[] = {
        {0x13000001, "JMBKPREQUEST"},
        {0x13000004, "JMREQRESPONE"},
        {0x13000011, "JMBKPHISTQUERY"},
        {0x13000013, "JMRSTHISTQUERY"},
        {0x13000073, "JMSTOPJOBTOKWD_41"},
        {0x130000E1, "JMNWDDRSDRWBACLEANUP"},
        {0x130000E4, "JM_JOB_QUIT_REASON_REQ"},
        {0x13000107, "JMREGISTERNOTIFY100"},
        {0x1300012D, "JOBUPDATEXMLREQUEST"},
        {0x13000137, "JMRSTJOBUPDATE112"},
    };
    // These spot checks pin names at scattered points of the table, including codes after
    // 0x13000100.
    for (const auto& row : rows)
        EXPECT_STREQ(KWS_JobManager_PM_STRING(row.code), row.name) << std::hex << row.code;
}

// The family code, an unassigned code inside the range, one of the two unassigned codes after
// 0x13000100 and the code after the last one are unknown to all three entry points.
TEST(JobManager, UnassignedCodesAreUnknown)
{
    for (uint32_t code : {0x13000000u, 0x13000024u, 0x13000101u, 0x13000138u}) {
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(JobManager), code);
        alignas(8) char room[16] = {};
        // Both the encode and the free directions must return 1 for an unknown code, leave
        // processed at 0 and leave size untouched at 0.
        for (enum xdr_op op : {XDR_ENCODE, XDR_FREE}) {
            XDR xdrs;
            orv_xdrmem_create(&xdrs, room, sizeof room, op);
            uint32_t size = 0;
            int processed = 1;
            EXPECT_EQ(kwsProt_JobManager(&xdrs, code, room, &size, &processed), 1) << std::hex << code;
            EXPECT_EQ(processed, 0);
            EXPECT_EQ(size, 0u);
        }
        Lines().clear();
        // The printer gets a null body and must print nothing, not even the framing lines, so it
        // cannot be reading the body.
        EXPECT_EQ(dbg_JobManager(code, nullptr, Out), 1);
        EXPECT_TRUE(Lines().empty());
    }
}

// Ten records serve two codes each: both codes convert with one codec and print under the
// record's own name, while the name table tells them apart.
TEST(JobManager, SharedBodies)
{
    // Each triple gives two codes that must resolve to the same record in the table.
    const struct {
        uint32_t first, second;
        const char* record;
    } pairs[] = {
        {0x13000011, 0x13000013, "JMNWBkpHistQuery"},
        {0x13000047, 0x13000115, "JMNWJobCompleteToKWD"},
        {0x130000B6, 0x13000107, "JMNWRegisterNotification61"},
        {0x130000BC, 0x13000109, "JMNWUnRegNotification61"},
        {0x130000CA, 0x13000108, "JMNWRegisterNotificationPipe70"},
        {0x130000CC, 0x1300010A, "JMNWUnRegNotificationPipe70"},
        {0x130000DB, 0x1300010B, "JMNWAllocateAdditionalStreams80"},
        {0x13000111, 0x1300011A, "JMNWRstReq100"},
        {0x13000112, 0x1300011B, "JMNWStubRecallPerformed100"},
        {0x13000113, 0x1300011C, "JMNWDMRestorePerformed100"},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.record);
        const orv_xdr_code_t* first = RowOf(pair.first);
        const orv_xdr_code_t* second = RowOf(pair.second);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Both rows point at one record object, so one codec serves both codes.
        EXPECT_EQ(first->body, second->body);
        EXPECT_STREQ(first->body->name, pair.record);
        // The name table still gives each code of a pair its own name.
        EXPECT_STRNE(KWS_JobManager_PM_STRING(pair.first), KWS_JobManager_PM_STRING(pair.second));
        // The converter's host size for either code must equal the shared record's size.
        EXPECT_EQ(bodycodec::HostSizeOf(kwsProt_JobManager, pair.first), first->body->size);
        EXPECT_EQ(bodycodec::HostSizeOf(kwsProt_JobManager, pair.second), first->body->size);
    }

    // Both history queries decode the same 80 bytes into one record and print it alike.
    JMNWBkpHistQuery query;
    query.mType = 3;
    // Every byte of the 64-bit jobID differs, so a swapped or truncated half would show after
    // decoding.
    query.jobID = 0x0102030405060708LL;
    query.SequenceNumber = -2;
    const Bytes wire = Convert(0x13000011, &query);
    // 80 bytes is the same size the sizing table gives for JMNWBkpHistQuery.
    ASSERT_EQ(wire.size(), 80u);
    EXPECT_EQ(Convert(0x13000013, &query), wire);
    for (uint32_t code : {0x13000011u, 0x13000013u}) {
        Bytes copy = wire;
        JMNWBkpHistQuery back;
        XDR xdrs;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
        // A size exactly equal to the host record lets the converter decode instead of only
        // reporting the size it needs.
        uint32_t size = sizeof back;
        int processed = 0;
        EXPECT_EQ(kwsProt_JobManager(&xdrs, code, reinterpret_cast<char*>(&back), &size, &processed), 1);
        EXPECT_EQ(processed, 1);
        EXPECT_EQ(size, sizeof(JMNWBkpHistQuery));
        EXPECT_EQ(back.mType, 3);
        EXPECT_EQ(back.jobID, 0x0102030405060708LL);
        EXPECT_EQ(back.SequenceNumber, -2);
        Lines().clear();
        EXPECT_EQ(dbg_JobManager(code, reinterpret_cast<const char*>(&back), Out), 1);
        ASSERT_GE(Lines().size(), 3u);
        EXPECT_EQ(Lines()[0], kStart);
        EXPECT_EQ(Lines()[1], "\tDebug JMNWBkpHistQuery start==>");
        // The last two lines are the record's end line and the subsystem end line.
        EXPECT_EQ(Lines()[Lines().size() - 2], "\t<==Debug JMNWBkpHistQuery end");
        EXPECT_EQ(Lines().back(), kEnd);
    }
}

// Layouts that move, insert or retype fields put them where their code says.
TEST(JobManager, FieldOrdersOfTheLaterLayouts)
{
    // The 371 restore update inserts totFiles2Add after totFiles: the job moves to the ninth field.
    JMNWRstJobUpdate371 update;
    update.totFiles = 5;
    update.totFiles2Add = 6;
    update.jobID = 7;
    // 0x13000053 converts this record. The 80 bytes match its entry in the sizing table.
    Bytes wire = Convert(0x13000053, &update);
    ASSERT_EQ(wire.size(), 80u);
    EXPECT_EQ(Word(wire, 28), 5u);   // totFiles after mType, bitmap and two counters
    EXPECT_EQ(Word(wire, 36), 6u);   // totFiles2Add
    EXPECT_EQ(Word(wire, 60), 7u);   // jobID after the two byte counts

    // The 61 job query moves stowhand and jobID to the end.
    JMNWJobQuery61 query;
    query.queryType = 1;
    query.stowhand[0] = 'S';
    query.jobID = 9;
    // Each stowhand character takes one word, starting at byte 48. jobID is the last word, at 1092
    // = 1096 - 4.
    wire = Convert(0x130000C1, &query);
    ASSERT_EQ(wire.size(), 1096u);
    EXPECT_EQ(Word(wire, 0), 1u);
    EXPECT_EQ(Word(wire, 48), uint32_t('S'));
    EXPECT_EQ(Word(wire, 1092), 9u);

    // Registration sends machineName before token, its withdrawal token before machineName.
    JMNWRegisterNotification61 reg;
    reg.machineName[0] = 'm';
    reg.token[0] = 't';
    wire = Convert(0x130000B6, &reg);
    ASSERT_EQ(wire.size(), 1312u);
    // machineName starts at byte 32 and spans 1,024 bytes, which is 256 characters of four bytes
    // each, so token starts 1,024 bytes later.
    EXPECT_EQ(Word(wire, 32), uint32_t('m'));
    EXPECT_EQ(Word(wire, 32 + 1024), uint32_t('t'));
    JMNWUnRegNotification61 unreg;
    // Two bytes are copied so that the terminator travels too.
    std::memcpy(unreg.machineName, "m", 2);
    std::memcpy(unreg.token, "t", 2);
    wire = Convert(0x130000BC, &unreg);
    ASSERT_EQ(wire.size(), 1296u);
    EXPECT_EQ(Word(wire, 16), uint32_t('t'));
    // In the withdrawal, token starts at byte 16 and spans 256 bytes, which is 64 characters,
    // before machineName begins.
    EXPECT_EQ(Word(wire, 16 + 256), uint32_t('m'));

    // The 21 and 31GSP backup updates share their wire form: convertToFull lands in changeBkpLevel.
    JMNWBkpJobUpdate21 older;
    older.flags = -1;
    older.convertToFull = 4;
    older.subPhase = 2;
    wire = Convert(0x13000038, &older);
    ASSERT_EQ(wire.size(), 152u);
    JMNWBkpJobUpdate31GSP newer;
    // The 21 record's bytes decode as the 31GSP record field by position. The value 4 lands in
    // changeBkpLevel, and flags and subPhase keep their places.
    bodycodec::Decode(xdr_JMNWBkpJobUpdate31GSP, wire, &newer);
    EXPECT_EQ(newer.flags, -1);
    EXPECT_EQ(newer.changeBkpLevel, 4);
    EXPECT_EQ(newer.subPhase, 2);
    // The decoded record is released through its codec's free pass.
    bodycodec::Free(xdr_JMNWBkpJobUpdate31GSP, &newer);
}

// The notifications carry their restore request as an optional record: a presence word, then
// the request when it is there.
TEST(JobManager, OptionalRestoreRequest)
{
    JMNWDMRestorePerformed performed;
    performed.status = 1;
    performed.duration = 2;
    Bytes wire = Convert(0x13000090, &performed);
    ASSERT_EQ(wire.size(), 32u);
    EXPECT_EQ(Word(wire, 0), 0u);
    // With no request, the body starts with a zero presence word, and its last word, at byte 28,
    // reads 0xFFFFFFFF.
    EXPECT_EQ(Word(wire, 28), 0xFFFFFFFFu);

    JMNWRstReq50 request;
    request.rstTaskID = 11;
    performed.restoreParams = &request;
    wire = Convert(0x13000090, &performed);
    // The size is 4 bytes of presence, 64 of request and the same 28 bytes that follow the
    // presence word without a request: 4 + 64 + 28 = 96.
    ASSERT_EQ(wire.size(), 96u);
    EXPECT_EQ(Word(wire, 0), 1u);
    // rstTaskID is the request's first word, right after the presence word.
    EXPECT_EQ(Word(wire, 4), 11u);
    EXPECT_EQ(Word(wire, 68), 1u);  // status after the request's 64 bytes

    // Decoding allocates the request and its texts; the free pass releases it and clears the pointer.
    JMNWDMRestorePerformed back;
    bodycodec::Decode(xdr_JMNWDMRestorePerformed, wire, &back);
    ASSERT_NE(back.restoreParams, nullptr);
    EXPECT_EQ(back.restoreParams->rstTaskID, 11);
    // A null text inside the request comes back null after decoding.
    EXPECT_EQ(back.restoreParams->server, nullptr);
    EXPECT_EQ(back.duration, 2);
    bodycodec::Free(xdr_JMNWDMRestorePerformed, &back);
    EXPECT_EQ(back.restoreParams, nullptr);

    // Any non-zero presence word counts as present.
    wire[3] = 7;
    bodycodec::Decode(xdr_JMNWDMRestorePerformed, wire, &back);
    EXPECT_NE(back.restoreParams, nullptr);
    // Each decode is followed by a free, so the request allocated by the decoder is released.
    bodycodec::Free(xdr_JMNWDMRestorePerformed, &back);

    // The stub recall reports without request or items: 16 bytes, the later forms 20.
    JMNWStubRecallPerformed recall;
    // JMNWStubRecallPerformed takes 16 bytes on the wire, while the 100 and 110 forms take 20
    // under each of their codes.
    EXPECT_EQ(Convert(0x130000C0, &recall).size(), 16u);
    JMNWStubRecallPerformed100 recall100;
    EXPECT_EQ(Convert(0x13000112, &recall100).size(), 20u);
    EXPECT_EQ(Convert(0x1300011B, &recall100).size(), 20u);
    JMNWStubRecallPerformed110 recall110;
    EXPECT_EQ(Convert(0x13000127, &recall110).size(), 20u);

    // Printed without a request: the pointer line and no request block.
    recall.endTime = 5;
    Lines().clear();
    EXPECT_EQ(dbg_JobManager(0x130000C0, reinterpret_cast<const char*>(&recall), Out), 1);
    // A null request prints as a (nil) pointer line, followed directly by the remaining fields.
    EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, "\tDebug JMNWStubRecallPerformed start==>",
                                                 "\t\trestoreParams Pointer value: (nil)", "\t\tendTime=5",
                                                 "\t\ttotalDuration=0", "\t<==Debug JMNWStubRecallPerformed end",
                                                 kEnd}));

    // With a request, its block follows the pointer line at the same level.
    JMNWRestorePath paths[1];
    char path[] = "/a";
    paths[0].path = path;
    request.srcPaths.srcPaths_len = 1;
    request.srcPaths.srcPaths_val = paths;
    recall.restoreParams = &request;
    Lines().clear();
    EXPECT_EQ(dbg_JobManager(0x130000C0, reinterpret_cast<const char*>(&recall), Out), 1);
    ASSERT_GE(Lines().size(), 5u);
    // The pointer line is checked only up to its 0x prefix, because the address changes from run
    // to run.
    EXPECT_EQ(Lines()[2].rfind("\t\trestoreParams Pointer value: 0x", 0), 0u) << Lines()[2];
    EXPECT_EQ(Lines()[3], "\t\tDebug restoreParams start==>");
    EXPECT_EQ(Lines()[4], "\t\t\trstTaskID=11");
    const std::vector<std::string> pathBlock = {"\t\t\tDebug srcPaths[0] start==>", "\t\t\t\tpath=/a",
                                                "\t\t\t<==Debug srcPaths[0] end"};
    // The path element prints one level deeper than the request's own fields, as a contiguous
    // block of start, field and end lines.
    EXPECT_NE(std::search(Lines().begin(), Lines().end(), pathBlock.begin(), pathBlock.end()), Lines().end());
}

// The user's token of the latest requests travels as it is but never prints.
TEST(JobManager, UserTokenIsHidden)
{
    char token[] = "user-login-token";
    JMNWRstReq110 request;
    request.tokenInfo.token = token;
    // 0x13000126 converts JMNWRstReq110, with the token among its texts.
    const Bytes wire = Convert(0x13000126, &request);
    ASSERT_GE(wire.size(), 20u);
    // The 16-character token needs no padding, so it is the last text on the wire: its length word
    // sits 20 bytes before the end, followed by its 16 bytes.
    EXPECT_EQ(Word(wire, wire.size() - 20), 16u);
    EXPECT_EQ(std::string(wire.end() - 16, wire.end()), token);

    Lines().clear();
    EXPECT_EQ(dbg_JobManager(0x13000126, reinterpret_cast<const char*>(&request), Out), 1);
    const std::vector<std::string> block = {"\t\tDebug tokenInfo start==>", "\t\t\ttoken=<hidden>",
                                            "\t\t<==Debug tokenInfo end"};
    EXPECT_NE(std::search(Lines().begin(), Lines().end(), block.begin(), block.end()), Lines().end());
    // No printed line may carry the token's characters, not even inside another field.
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("user-login-token"), std::string::npos) << line;
}

// The calendar time: seven words in the order year, month, date, day, hour, minute, seconds, and
// the machine-dependent time stamp reads and writes it.
TEST(JobManager, TimeRecord)
{
    Time when;
    when.year = 2024;
    when.month = 2;
    when.date = 5;
    when.day = 2;
    when.hour = 7;
    when.minute = 8;
    when.seconds = 9;
    const Bytes wire = bodycodec::Encode(xdr_Time, &when);
    ASSERT_EQ(wire.size(), 28u);
    // The words must follow the field order year, month, date, day, hour, minute, seconds, each as
    // one big-endian word.
    const uint32_t expected[] = {2024, 2, 5, 2, 7, 8, 9};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(Word(wire, 4 * i), expected[i]) << i;

    MDTime stamp;
    // The stamp takes every field from the record. getDay returns the date field, and getDayOfWeek
    // returns the day field.
    stamp.init(when);
    EXPECT_EQ(stamp.getYear(), 2024);
    EXPECT_EQ(stamp.getMonth(), 2);
    EXPECT_EQ(stamp.getDay(), 5);
    EXPECT_EQ(stamp.getDayOfWeek(), 2);
    EXPECT_EQ(stamp.getHour(), 7);
    EXPECT_EQ(stamp.getMinute(), 8);
    EXPECT_EQ(stamp.getSecond(), 9);
    Time back;
    // Writing the stamp back must give a record that encodes to the very same 28 bytes.
    stamp.constructSessionMsg(back);
    EXPECT_EQ(bodycodec::Encode(xdr_Time, &back), wire);
}

// A character vector travels and prints one unit a character: a drive's name is 1,024 lines.
TEST(JobManager, DriveNamePrintsEveryCharacter)
{
    JMNWDrives drive;
    drive.driveId = 3;
    // Three bytes are copied, so name[2] holds the terminator.
    std::memcpy(drive.name, "d1", 3);
    const Bytes wire = bodycodec::Encode(xdr_JMNWDrives, &drive);
    // The size is one word for driveId plus one 4-byte word for each of the 1,024 name characters.
    ASSERT_EQ(wire.size(), 4u + 1024u * 4u);
    EXPECT_EQ(Word(wire, 4), uint32_t('d'));
    EXPECT_EQ(Word(wire, 8), uint32_t('1'));

    Lines().clear();
    // At level 0 the frame lines have no tab and the fields have one. This call prints a start
    // line, driveId, 1,024 name lines and an end line.
    EXPECT_EQ(xdr_JMNWDrives_dbg(Out, &drive, "drive", 0), 1);
    ASSERT_EQ(Lines().size(), 1u + 1u + 1024u + 1u);
    EXPECT_EQ(Lines()[0], "Debug drive start==>");
    EXPECT_EQ(Lines()[1], "\tdriveId=3");
    EXPECT_EQ(Lines()[2], "\tname[0]=d");
    EXPECT_EQ(Lines()[3], "\tname[1]=1");
    // The terminator at name[2] prints nothing after the equals sign.
    EXPECT_EQ(Lines()[4], "\tname[2]=");
    EXPECT_EQ(Lines()[1025], "\tname[1023]=");
    // The end line closes the block right after the last name element.
    EXPECT_EQ(Lines()[1026], "<==Debug drive end");
}

}  // namespace job_manager_test

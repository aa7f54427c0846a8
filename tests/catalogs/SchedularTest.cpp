// The Schedular family: its sweep, counts and the bytes and lines of its golden cases.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/Schedular.h"

// Checks the Schedular family against its generated layout and pins golden cases: a request code
// with no body, a record of three optional row pointers, a signed option selector, a 1025-element
// fixed vector, string lists printed as blocks, a hidden password and ten replies that reuse
// AppMgr's GenericResp. Small helpers wrap the XDR memory stream so a table can be encoded,
// decoded and then passed through a free pass that releases the rows the decode allocated. Printed
// output is gathered in Lines() through Out and compared line by line, framed by the kStart and
// kEnd banners.
ORV_XDR_DECLARE_LAYOUT(Schedular);

namespace schedular_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Every dbg_Schedular output opens and closes with these two banners, with nothing between them
// when a code has no body.
const std::string kStart = "Debug start (Message in Schedular subsystem) ****";
const std::string kEnd = "Debug end (Message in Schedular subsystem) ****";

Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_Schedular, code, record);
}

Bytes EncodeTable(TaskTableInfo* table)
{
    // 128 bytes is enough for the table forms tested here. The result is cut at the stream
    // position, so unused buffer bytes never reach the caller. A failed encode is flagged by
    // EXPECT_TRUE but still returns whatever was written.
    char wire[128];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    EXPECT_TRUE(xdr_TaskTableInfo(&xdrs, table));
    return Bytes(wire, wire + xdr_getpos(&xdrs));
}

// Takes the bytes by value so the stream can point at a writable copy; on success any present rows
// are heap-allocated into table and must be released with FreeTable.
bool DecodeTable(Bytes wire, TaskTableInfo* table)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    return xdr_TaskTableInfo(&xdrs, table);
}

void FreeTable(TaskTableInfo* table)
{
    XDR xdrs;
    // A free-mode stream needs no buffer; the pass walks the record, releasing what decoding
    // allocated, and as the tests show it also nulls the pointers.
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    xdr_TaskTableInfo(&xdrs, table);
}

class SchedularSweep : public catalogtest::CatalogSweep {};

TEST_F(SchedularSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(Schedular), {true, true});
}

TEST(Schedular, CountsOfTheTable)
{
    // The 58 own bodies and AppMgr's GenericResp.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(Schedular)), (familysweep::Counts{94, 93, 59}));
}

TEST(Schedular, DefaultsRequestHasNoBody)
{
    EXPECT_STREQ(KWS_Schedular_PM_STRING(0x4900002E), "SCH_GET_DEFAULTS_REQ");
    alignas(8) char room[64] = {};
    for (enum xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, op);
        // 9 and 1 are sentinels: afterwards size must be unchanged and processed cleared, showing
        // the dispatcher accepted the code yet converted nothing.
        uint32_t size = 9;
        int processed = 1;
        EXPECT_EQ(kwsProt_Schedular(&xdrs, 0x4900002E, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 9u);
        // Position 0 confirms that no byte was read or written in any of the three modes.
        EXPECT_EQ(xdr_getpos(&xdrs), 0u);
    }
    Lines().clear();
    EXPECT_EQ(dbg_Schedular(0x4900002E, room, Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, kEnd}));
    EXPECT_STREQ(KWS_Schedular_PM_STRING(0x4900007C), "UNKNOWN");
    EXPECT_STREQ(KWS_Schedular_PM_STRING(0x49000000), "UNKNOWN");
}

TEST(Schedular, TaskTableRowsAreOptional)
{
    TaskTableInfo table;
    Bytes wire = EncodeTable(&table);
    // Each of the three optional pointers is a presence word, so with all three null the record is
    // three zero words.
    EXPECT_EQ(wire, Bytes(12, 0));
    TaskTableInfo back;
    ASSERT_TRUE(DecodeTable(wire, &back));
    EXPECT_EQ(back.pTaskTblPtr, nullptr);
    EXPECT_EQ(back.pSubTaskTblPtr, nullptr);
    EXPECT_EQ(back.pEntityTblPtr, nullptr);

    Lines().clear();
    EXPECT_EQ(xdr_TaskTableInfo_dbg(Out, &table, "TaskTableInfo", 0), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug TaskTableInfo start==>", "\tpTaskTblPtr Pointer value: (nil)",
                                                 "\tpSubTaskTblPtr Pointer value: (nil)",
                                                 "\tpEntityTblPtr Pointer value: (nil)",
                                                 "<==Debug TaskTableInfo end"}));

    Sch_SubTask row;
    row.subTaskId = 1;
    row.taskId = 2;
    row.subTaskType = 3;
    row.operationType = 4;
    row.subTaskOrder = 5;
    table.pSubTaskTblPtr = &row;
    wire = EncodeTable(&table);
    // Traced: absent task word 0, subtask presence word 1, its five fields 1 to 5, then absent
    // entity word 0, 32 bytes in all.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0}));

    // A present row is allocated on decode and released, pointer cleared, by the free pass.
    ASSERT_TRUE(DecodeTable(wire, &back));
    ASSERT_NE(back.pSubTaskTblPtr, nullptr);
    EXPECT_EQ(back.pSubTaskTblPtr->subTaskOrder, 5);
    EXPECT_EQ(back.pTaskTblPtr, nullptr);
    Lines().clear();
    EXPECT_EQ(xdr_TaskTableInfo_dbg(Out, &back, "t", 0), 1);
    // The address line differs from run to run, so the expected list reuses the actual line and
    // only its prefix is checked below.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug t start==>", "\tpTaskTblPtr Pointer value: (nil)",
                                                 Lines()[2], "\tDebug pSubTaskTblPtr start==>",
                                                 "\t\tsubTaskId=1", "\t\ttaskId=2", "\t\tsubTaskType=3",
                                                 "\t\toperationType=4", "\t\tsubTaskOrder=5",
                                                 "\t<==Debug pSubTaskTblPtr end",
                                                 "\tpEntityTblPtr Pointer value: (nil)", "<==Debug t end"}));
    EXPECT_EQ(Lines()[2].rfind("\tpSubTaskTblPtr Pointer value: 0x", 0), 0u) << Lines()[2];
    FreeTable(&back);
    EXPECT_EQ(back.pSubTaskTblPtr, nullptr);

    // A row cut short fails the record; what was allocated is still released by the free pass.
    wire.resize(20);
    TaskTableInfo cut;
    EXPECT_FALSE(DecodeTable(wire, &cut));
    FreeTable(&cut);
    EXPECT_EQ(cut.pSubTaskTblPtr, nullptr);
}

TEST(Schedular, TaskOptionSelectorIsAnyWord)
{
    char machine[] = "m";
    TaskOptionReq request;
    request.header.machine = machine;
    request.jobId = 1;
    request.option = -1;
    request.exOptIndex = 2;
    Bytes wire = EncodeBody(0x49000005, &request);
    // The body is 36 bytes and the option word sits at offset 28, where -1 appears as four 0xFF
    // bytes.
    ASSERT_EQ(wire.size(), 20u + 8 + 4 + 4);
    EXPECT_EQ(Bytes(wire.begin() + 28, wire.begin() + 32), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    Lines().clear();
    EXPECT_EQ(xdr_TaskOptionReq_dbg(Out, &request, "TaskOptionReq", 1), 1);
    auto at = std::find(Lines().begin(), Lines().end(), "\t\tDebug option start==>");
    ASSERT_NE(at, Lines().end());
    ASSERT_LT(at + 2, Lines().end());
    // The option prints as a nested block whose value line has an empty field name.
    EXPECT_EQ(at[1], "\t\t\t=-1");
    EXPECT_EQ(at[2], "\t\t<==Debug option end");

    kwComplianceOptions compliance = -1;
    char out[4];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, out, sizeof out, XDR_ENCODE);
    ASSERT_TRUE(xdr_kwComplianceOptions(&xdrs, &compliance));
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// The option answer is a fixed vector: every character travels, one word each, NULs too.
TEST(Schedular, OptionAnswerIsAFixedVector)
{
    char empty[] = "";
    TaskOptionResp response;
    response.header.errorString = empty;
    std::memcpy(response.optionValue, "abc", 3);
    char wire[8192];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    ASSERT_EQ(kwsProt_Schedular(&xdrs, 0x49000006, reinterpret_cast<char*>(&response), &size, &processed), 1);
    // 20 bytes before the vector plus 1025 elements of four bytes each gives 4120.
    ASSERT_EQ(xdr_getpos(&xdrs), 20u + 4100u);
    // Each character sits in the low byte of its own big-endian word.
    EXPECT_EQ(Bytes(wire + 20, wire + 36), (Bytes{0, 0, 0, 'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(wire + 36, wire + 4120), Bytes(4084, 0));

    Lines().clear();
    EXPECT_EQ(dbg_Schedular(0x49000006, reinterpret_cast<const char*>(&response), Out), 1);
    int elements = 0;
    for (const std::string& line : Lines())
        elements += line.rfind("\t\toptionValue[", 0) == 0;
    // Every element prints, including the 1022 zero elements after "abc".
    EXPECT_EQ(elements, 1025);
    auto first = std::find(Lines().begin(), Lines().end(), "\t\toptionValue[0]=a");
    ASSERT_NE(first, Lines().end());
    EXPECT_EQ(first[3], "\t\toptionValue[3]=");
    EXPECT_EQ(first[1024], "\t\toptionValue[1024]=");

    // A stream that ends inside the vector fails.
    TaskOptionResp back;
    // The stream stops 4 bytes short, one element before the vector's end, so decoding returns 0.
    orv_xdrmem_create(&xdrs, wire, 20 + 4096, XDR_DECODE);
    size = sizeof back;
    EXPECT_EQ(kwsProt_Schedular(&xdrs, 0x49000006, reinterpret_cast<char*>(&back), &size, &processed), 0);
    // A free pass still runs on back to release anything the failed decode allocated.
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    kwsProt_Schedular(&xdrs, 0x49000006, reinterpret_cast<char*>(&back), &size, &processed);
}

// A list of one-string records travels as a list of strings but prints each element as a block.
TEST(Schedular, StringListElementsPrintAsBlocks)
{
    char machine[] = "";
    char a[] = "a";
    char bc[] = "bc";
    SchedStringList files[2];
    files[0].Value = a;
    files[1].Value = bc;
    RemoveTaskFilesReq request;
    request.header.machine = machine;
    request.taskInfo.optionValue = request.taskInfo.fileValue = request.taskInfo.extendedOption =
        request.taskInfo.xmlValue = machine;
    request.fileList.fileList_len = 2;
    request.fileList.fileList_val = files;
    Bytes wire = EncodeBody(0x49000036, &request);
    Bytes tail(wire.end() - 20, wire.end());
    // The last 20 bytes are the list length 2 followed by "a" and "bc", each as a length word and
    // padded text, exactly as a plain list of strings would be.
    EXPECT_EQ(tail, (Bytes{0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 2, 'b', 'c', 0, 0}));

    Lines().clear();
    EXPECT_EQ(dbg_Schedular(0x49000036, reinterpret_cast<const char*>(&request), Out), 1);
    std::vector<std::string> last(Lines().end() - 8, Lines().end());
    // Printing, in contrast, wraps each element in an indexed block that holds its Value field.
    EXPECT_EQ(last, (std::vector<std::string>{"\t\tDebug fileList[0] start==>", "\t\t\tValue=a",
                                              "\t\t<==Debug fileList[0] end", "\t\tDebug fileList[1] start==>",
                                              "\t\t\tValue=bc", "\t\t<==Debug fileList[1] end",
                                              "\t<==Debug RemoveTaskFilesReq end", kEnd}));
}

TEST(Schedular, RecordCenterPasswordPrintsHidden)
{
    char text[] = "t";
    char secret[] = "pa55word";
    RecordCenter center;
    center.url = center.recordName = center.userName = center.domain = center.description = center.xmlValue = text;
    center.password = secret;
    RecordCenterListResp response;
    response.header.errorString = text;
    response.records.records_len = 1;
    response.records.records_val = &center;
    Lines().clear();
    EXPECT_EQ(dbg_Schedular(0x49000055, reinterpret_cast<const char*>(&response), Out), 1);
    // Only printing hides the password; the loop checks that no printed line leaks it.
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "\t\t\tpassword=<hidden>"), Lines().end());
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
    Bytes wire = EncodeBody(0x49000055, &response);
    EXPECT_NE(std::string(wire.begin(), wire.end()).find("pa55word"), std::string::npos);
}

// Ten replies carry AppMgr's own acknowledgement, printed under its name.
TEST(Schedular, SharedAcknowledgementFromAppMgr)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(Schedular);
    int generic = 0;
    for (uint32_t i = 0; i < family.codeCount; ++i)
        generic += family.codes[i].body != nullptr && std::string(family.codes[i].body->name) == "GenericResp";
    EXPECT_EQ(generic, 10);

    char empty[] = "";
    GenericResp ack;
    ack.header.errorString = empty;
    EXPECT_EQ(EncodeBody(0x49000023, &ack), Bytes(20, 0));
    Lines().clear();
    EXPECT_EQ(dbg_Schedular(0x49000023, reinterpret_cast<const char*>(&ack), Out), 1);
    // The line after the banner shows that, for this Schedular code, the body prints under
    // GenericResp's own name.
    EXPECT_EQ(Lines()[1], "\tDebug GenericResp start==>");
}

}  // namespace schedular_test

/*
 * Tests the DataMigrator family's generated XDR code at two levels. One level is single records
 * through their codecs, checking word layout, absent versus empty strings, sizing, decoding,
 * freeing and where a failed decode stops. The other is the family converter kwsProt_DataMigrator:
 * it reports each body's host size, asks for more room before it decodes, and passes over codes
 * outside its table without touching the stream. Names come from KWS_DataMigrator_PM_STRING and
 * debug output from dbg_DataMigrator, and every print is followed by Take, which returns the
 * captured lines. Encodings of varied records are also compared with rpcgen's codecs of the same
 * schema.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XdrTestUtil.h"
#include "xdrgen/DataMigrator.h"

using namespace xdrtest;

namespace data_migrator_test {

using Lines = std::vector<std::string>;

// Runs this family's converter on a stream over buffer.
int Convert(enum xdr_op op, std::vector<char>& buffer, uint32_t code, void* record,
            uint32_t* size, int* processed, u_int* position = nullptr)
{
    // Forwards to the shared helper with the converter fixed to this family; position, when given,
    // receives the stream position after the pass.
    return xdrtest::Convert(kwsProt_DataMigrator, op, buffer, code, record, size, processed,
                            position);
}

TEST(DataMigrator, RecallRequestWireFormAndSize)
{
    // A default-constructed record starts with a zero appType and both strings null, and the test
    // relies on that.
    DMRGenericRecallReq request;
    EXPECT_EQ(request.appType, 0);
    EXPECT_EQ(request.dstFileName, nullptr);
    EXPECT_EQ(request.metaData, nullptr);

    char path[] = "/tmp/kwlndm_12345678";  // 20 characters
    request.appType = 90;
    request.dstFileName = path;
    Bytes wire = Encode([&](XDR* x) { return xdr_DMRGenericRecallReq(x, &request); });
    // The 32 bytes are appType (4), the length word 20 (4), 20 path bytes with no padding because
    // 20 is a multiple of 4, and the null metaData as the marker word FFFFFFFF (4).
    ASSERT_EQ(wire.size(), 32u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), Hex({0, 0, 0, 90, 0, 0, 0, 20}));
    EXPECT_EQ(std::string(wire.begin() + 8, wire.begin() + 28), path);
    EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), Hex({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Size([&](XDR* x) { return xdr_DMRGenericRecallReq(x, &request); }), 32u);

    DMRGenericRecallReq decoded;
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_DMRGenericRecallReq(x, &decoded); }));
    EXPECT_EQ(decoded.appType, 90);
    EXPECT_STREQ(decoded.dstFileName, path);
    // The FFFFFFFF marker decodes back to null, not to an empty string.
    EXPECT_EQ(decoded.metaData, nullptr);
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_DMRGenericRecallReq(x, &decoded); }));
    // Free nulls each pointer it releases.
    EXPECT_EQ(decoded.dstFileName, nullptr);
}

TEST(DataMigrator, EmptyStringDecodesToEmptyHeapString)
{
    DMRGenericRecallResp reply;
    reply.stagingFileName = const_cast<char*>("");
    reply.success = 1;
    Bytes wire = Encode([&](XDR* x) { return xdr_DMRGenericRecallResp(x, &reply); });
    // An empty string is a zero length word with no bytes after it, so the reply is just two
    // words: 0 for the string and 1 for success.
    EXPECT_EQ(wire, Hex({0, 0, 0, 0, 0, 0, 0, 1}));

    DMRGenericRecallResp decoded;
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_DMRGenericRecallResp(x, &decoded); }));
    // A zero length decodes to an allocated empty string, which differs from the null that the
    // FFFFFFFF marker gives.
    ASSERT_NE(decoded.stagingFileName, nullptr);
    EXPECT_STREQ(decoded.stagingFileName, "");
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_DMRGenericRecallResp(x, &decoded); }));
}

TEST(DataMigrator, DecodeAsksForRoomFirst)
{
    const uint32_t hostSize = sizeof(DMRCreatePseudoDeviceReq);
    // 208 bytes with 8-byte pointers and 160 with 4-byte ones.
    EXPECT_EQ(hostSize, sizeof(void*) == 8 ? 208u : 160u);

    DMRCreatePseudoDeviceReq source;
    source.DeviceType = 3;
    source.SourceProcess = const_cast<char*>("proc");
    source.IOOptimalSize = 1ull << 40;
    std::vector<char> buffer(1024);
    uint32_t size = 0;
    int processed = -1;
    // Encode takes no size from the caller; it sets size to the host record size and processed to
    // 1.
    ASSERT_EQ(Convert(XDR_ENCODE, buffer, DMR_CREATE_PSEUDO_DEVICE_REQ, &source, &size,
                      &processed), 1);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(size, hostSize);

    DMRCreatePseudoDeviceReq decoded;
    size = hostSize - 1;
    processed = -1;
    u_int position = 99;
    // With size one byte short, the decode returns 0 and processed 0, sets size to the room needed
    // and reads nothing, so position stays 0 and SourceProcess stays null.
    EXPECT_EQ(Convert(XDR_DECODE, buffer, DMR_CREATE_PSEUDO_DEVICE_REQ, &decoded, &size,
                      &processed, &position), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(size, hostSize);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(decoded.SourceProcess, nullptr);

    // size now holds the host size from the failed call, so the same call succeeds, including the
    // 64-bit value 2^40.
    EXPECT_EQ(Convert(XDR_DECODE, buffer, DMR_CREATE_PSEUDO_DEVICE_REQ, &decoded, &size,
                      &processed), 1);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(decoded.DeviceType, 3);
    EXPECT_STREQ(decoded.SourceProcess, "proc");
    EXPECT_EQ(decoded.IOOptimalSize, 1ull << 40);

    // The free pass also reports the host size, even when size starts at 0.
    size = 0;
    EXPECT_EQ(Convert(XDR_FREE, buffer, DMR_CREATE_PSEUDO_DEVICE_REQ, &decoded, &size,
                      &processed), 1);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(size, hostSize);
    EXPECT_EQ(decoded.SourceProcess, nullptr);
}

TEST(DataMigrator, FailingCodecStillReportsItsBody)
{
    DMRGenericRecallReq request;
    request.dstFileName = const_cast<char*>("a longer path than the buffer can take");
    std::vector<char> buffer(12);
    uint32_t size = 0;
    int processed = 0;
    // A 12-byte buffer holds appType and the length word but not the 38-character path. The call
    // fails, yet processed is 1 and size is set, which tells a codec failure apart from an unknown
    // code.
    EXPECT_EQ(Convert(XDR_ENCODE, buffer, DMR_GENERIC_RECALL_REQ, &request, &size, &processed),
              0);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(size, sizeof(DMRGenericRecallReq));
}

TEST(DataMigrator, CodecStopsAtTheFirstFailingField)
{
    // appType, then a length word promising 8 bytes of which 2 arrive: metaData is never reached.
    Bytes wire = Hex({0, 0, 0, 90, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 8, 'x', 'y'});
    DMRGenericRecallReq decoded;
    decoded.metaData = nullptr;
    // The decode fails inside the third field. appType and "abc" (one padding byte after it) stay
    // decoded and metaData stays null, so only dstFileName needs the free pass.
    EXPECT_FALSE(Decode(wire, [&](XDR* x) { return xdr_DMRGenericRecallReq(x, &decoded); }));
    EXPECT_EQ(decoded.appType, 90);
    EXPECT_STREQ(decoded.dstFileName, "abc");
    EXPECT_EQ(decoded.metaData, nullptr);
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_DMRGenericRecallReq(x, &decoded); }));
    EXPECT_EQ(decoded.dstFileName, nullptr);
}

TEST(DataMigrator, CodesOutsideTheTable)
{
    // The codes are one past the table's last entry, one below its first, and one with another
    // high byte.
    for (uint32_t code : {0x4B00001Bu, 0x4B000000u, 0x09000101u}) {
        std::vector<char> buffer(16);
        uint32_t size = 1234;
        int processed = -1;
        int dummy = 0;
        for (enum xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
            u_int position = 99;
            // Every pass returns 1 but marks nothing processed, leaves size at 1234 and moves
            // nowhere, since position stays 0.
            EXPECT_EQ(Convert(op, buffer, code, &dummy, &size, &processed, &position), 1);
            EXPECT_EQ(processed, 0);
            EXPECT_EQ(size, 1234u);
            EXPECT_EQ(position, 0u);
        }
        // An unknown code prints only the two banners, and its name is "UNKNOWN".
        EXPECT_EQ(dbg_DataMigrator(code, reinterpret_cast<const char*>(&dummy), Out), 1);
        EXPECT_EQ(Take(), (Lines{"Debug start (Message in DataMigrator subsystem) ****",
                                 "Debug end (Message in DataMigrator subsystem) ****"}));
        EXPECT_STREQ(KWS_DataMigrator_PM_STRING(code), "UNKNOWN");
    }
}

TEST(DataMigrator, EveryCodeHasItsNameAndBody)
{
    struct Row {
        uint32_t code;
        const char* name;
        size_t hostSize;
    } rows[] = {
        {0x4B000001, "DMR_RESTORE_DONE_REQ", sizeof(DMRRestoreDoneReq)},
        {0x4B000002, "DMR_RESTORE_DONE_RESP", sizeof(DMRRestoreDoneResp)},
        {0x4B000003, "DMR_GET_EVENT_TOKEN_REQ", sizeof(DMRGetEventTokenReq)},
        {0x4B000004, "DMR_GET_EVENT_TOKEN_RESP", sizeof(DMRGetEventTokenResp)},
        {0x4B000005, "DMR_CLEANUP_FSDM_REQ", sizeof(DMRCleanUpFSDMReq)},
        {0x4B000006, "DMR_CLEANUP_FSDM_RESP", sizeof(DMRCleanUpFSDMResp)},
        {0x4B000007, "DMR_CREATE_LOWLEVEL_REQ", sizeof(DMRCreateLowLevelReq)},
        {0x4B000008, "DMR_CREATE_LOWLEVEL_RESP", sizeof(DMRCreateLowLevelResp)},
        {0x4B000009, "DMR_GENERIC_RECALL_REQ", sizeof(DMRGenericRecallReq)},
        {0x4B00000A, "DMR_GENERIC_RECALL_RESP", sizeof(DMRGenericRecallResp)},
        {0x4B00000B, "DMR_START_WATCHING_VOLUME_REQ", sizeof(DMRStartWatchingVolumeReq)},
        {0x4B00000C, "DMR_START_WATCHING_VOLUME_RESP", sizeof(DMRStartWatchingVolumeResp)},
        {0x4B00000D, "DMR_CREATE_PSEUDO_DEVICE_REQ", sizeof(DMRCreatePseudoDeviceReq)},
        {0x4B00000E, "DMR_CREATE_PSEUDO_DEVICE_RESP", sizeof(DMRCreatePseudoDeviceResp)},
        {0x4B00000F, "DMR_DESTROY_PSEUDO_DEVICE_REQ", sizeof(DMRDestroyPseudoDeviceReq)},
        {0x4B000010, "DMR_DESTROY_PSEUDO_DEVICE_RESP", sizeof(DMRDestroyPseudoDeviceResp)},
        {0x4B000011, "DMR_PSEUDO_DEVICE_STATUS_REQ", sizeof(DMRPseudoDeviceStatusReq)},
        {0x4B000012, "DMR_PSEUDO_DEVICE_STATUS_RESP", sizeof(DMRPseudoDeviceStatusResp)},
        {0x4B000013, "DMR_PSEUDO_DEVICE_RECALL_REQ", sizeof(DMRPseudoDeviceRecallReq)},
        {0x4B000014, "DMR_PSEUDO_DEVICE_RECALL_RESP", sizeof(DMRPseudoDeviceRecallResp)},
        {0x4B000015, "DMR_PSEUDO_DEVICE_CLEANUP_REQ", sizeof(DMRPseudoDeviceCleanUpReq)},
        {0x4B000016, "DMR_BKPAPI_STREAM_OPEN_REQ", sizeof(BAPI_SrvStreamReq)},
        {0x4B000017, "DMR_BKPAPI_STREAM_CLOSE_REQ", sizeof(BAPI_SrvStreamReq)},
        {0x4B000018, "DMR_BKPAPI_STREAM_RESP", sizeof(BAPI_SrvStreamRep)},
        {0x4B000019, "DMR_BKPAPI_RESTORE_REQ", sizeof(BAPI_SrvRestoreItemReq)},
        {0x4B00001A, "DMR_BKPAPI_RESTORE_RESP", sizeof(BAPI_SrvRestoreItemRep)},
    };
    // The table's 26 codes each need their name and, through an encode of a zero-filled record,
    // their host size. Zero pointers encode as absent strings, so no body needs a filled record to
    // encode.
    for (const Row& row : rows) {
        EXPECT_STREQ(KWS_DataMigrator_PM_STRING(row.code), row.name);
        // A zero-filled record of any body encodes; the converter reports the body's size.
        std::vector<char> record(512, 0);
        std::vector<char> buffer(2048);
        uint32_t size = 0;
        int processed = 0;
        EXPECT_EQ(Convert(XDR_ENCODE, buffer, row.code, record.data(), &size, &processed), 1)
            << row.name;
        EXPECT_EQ(processed, 1) << row.name;
        EXPECT_EQ(size, row.hostSize) << row.name;
    }
}

TEST(DataMigrator, StreamRequestFixedPartIs544Bytes)
{
    // The wire size is the same for an empty and a ten-character SessionId, because the character
    // array is sent whole with one word per character.
    for (const char* session : {"", "0123456789"}) {
        BAPI_SrvStreamReq request;
        request.StreamID = 7;
        // strncpy copies at most one byte less than the array, so the array's last byte is never
        // overwritten.
        std::strncpy(request.SessionId, session, sizeof request.SessionId - 1);
        request.JyCommandToken = const_cast<char*>("tok");
        Bytes wire = Encode([&](XDR* x) { return xdr_BAPI_SrvStreamReq(x, &request); });
        // The 544 fixed bytes end with a zero word at 540, followed by the length word 3 for "tok"
        // at 544, its 3 bytes and one padding byte, and the null marker.
        ASSERT_EQ(wire.size(), 544u + 8 + 4);
        EXPECT_EQ(Bytes(wire.begin() + 540, wire.begin() + 548), Hex({0, 0, 0, 0, 0, 0, 0, 3}));
        EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), Hex({0xFF, 0xFF, 0xFF, 0xFF}));
        // Each character is a word of its own.
        if (session[0] != '\0') {
            // The first characters of SessionId start at offset 24, one word each.
            EXPECT_EQ(Bytes(wire.begin() + 24, wire.begin() + 32), Hex({0, 0, 0, '0', 0, 0, 0, '1'}));
        }
    }
}

TEST(DataMigrator, OpenAndCloseShareTheirBody)
{
    BAPI_SrvStreamReq request;
    request.JobId = 42;
    std::vector<char> buffer(1024);
    uint32_t size = 0;
    int processed = 0;
    // The bytes are encoded once under OPEN and then decoded under both codes, which works only
    // because both codes use BAPI_SrvStreamReq.
    ASSERT_EQ(Convert(XDR_ENCODE, buffer, DMR_BKPAPI_STREAM_OPEN_REQ, &request, &size,
                      &processed), 1);
    for (uint32_t code : {DMR_BKPAPI_STREAM_OPEN_REQ, DMR_BKPAPI_STREAM_CLOSE_REQ}) {
        BAPI_SrvStreamReq decoded;
        size = sizeof decoded;
        ASSERT_EQ(Convert(XDR_DECODE, buffer, code, &decoded, &size, &processed), 1);
        EXPECT_EQ(decoded.JobId, 42);
        ASSERT_EQ(Convert(XDR_FREE, buffer, code, &decoded, &size, &processed), 1);
        dbg_DataMigrator(code, reinterpret_cast<const char*>(&decoded), Out);
        Lines lines = Take();
        ASSERT_GT(lines.size(), 2u);
        // Under both codes the printer names the BAPI_SrvStreamReq record on the line after the
        // banner.
        EXPECT_EQ(lines[1], "\tDebug BAPI_SrvStreamReq start==>");
    }
    // The two codes share a body but keep distinct names.
    EXPECT_STRNE(KWS_DataMigrator_PM_STRING(DMR_BKPAPI_STREAM_OPEN_REQ),
                 KWS_DataMigrator_PM_STRING(DMR_BKPAPI_STREAM_CLOSE_REQ));
}

TEST(DataMigrator, PrintsTheRecallReply)
{
    DMRGenericRecallResp reply;
    reply.success = 45;
    EXPECT_EQ(dbg_DataMigrator(DMR_GENERIC_RECALL_RESP, reinterpret_cast<const char*>(&reply),
                               Out), 1);
    // Fields are indented one tab deeper than the record lines, and a null string prints as
    // "(null)".
    EXPECT_EQ(Take(), (Lines{
                          "Debug start (Message in DataMigrator subsystem) ****",
                          "\tDebug DMRGenericRecallResp start==>",
                          "\t\tstagingFileName=(null)",
                          "\t\tsuccess=45",
                          "\t<==Debug DMRGenericRecallResp end",
                          "Debug end (Message in DataMigrator subsystem) ****",
                      }));

    // A null record or a null output callback still returns 1 but prints nothing, which the empty
    // Take shows for both calls.
    EXPECT_EQ(dbg_DataMigrator(DMR_GENERIC_RECALL_RESP, nullptr, Out), 1);
    EXPECT_EQ(dbg_DataMigrator(DMR_GENERIC_RECALL_RESP, reinterpret_cast<const char*>(&reply),
                               nullptr), 1);
    EXPECT_TRUE(Take().empty());
}

TEST(DataMigrator, CharVectorPrintsOneLinePerCharacter)
{
    BAPI_SrvStreamRep rep;
    rep.StreamID = 1;
    BAPI_SrvRestoreItemRep item;
    std::strcpy(item.SessionId, "ab");
    // Called directly at depth 0, the record lines have no leading tab and the fields one tab.
    xdr_BAPI_SrvRestoreItemRep_dbg(Out, &item, "item", 0);
    Lines lines = Take();
    // start, JobId, StreamID, 129 + 129 characters, Status, end
    ASSERT_EQ(lines.size(), 1u + 2 + 258 + 1 + 1);
    EXPECT_EQ(lines[3], "\tSessionId[0]=a");
    EXPECT_EQ(lines[4], "\tSessionId[1]=b");
    // The terminator after "ab" prints as an empty value.
    EXPECT_EQ(lines[5], "\tSessionId[2]=");
    EXPECT_EQ(lines[3 + 129], "\tGuid[0]=");
    EXPECT_EQ(lines.back(), "<==Debug item end");
}

// Our bytes, read and written again by rpcgen's codecs of the same schema, come back equal.
TEST(DataMigrator, SameBytesAsRpcgen)
{
    DMRCreatePseudoDeviceReq device;
    device.DeviceType = -1;
    device.JobId = 0x7FFFFFFF;
    char text[] = "text";
    // All ten string fields point at the same buffer; the codec only reads them during encoding.
    for (char** field : {&device.SourceProcess, &device.ShMangledHostName, &device.StagingFolder,
                         &device.ExtentPrefix, &device.FsType, &device.MountOptions, &device.Icd,
                         &device.Reserved1, &device.Reserved2,
                         &device.PrivateDataStagingFolder})
        *field = text;
    // The values include a byte in every position, all 64 bits set, and the most negative 32-bit
    // integer, so any truncation or sign mix-up would change the bytes.
    device.DeviceSize = 0x0102030405060708ull;
    device.IOOptimalSize = ~0ull;
    device.ArchiveFileId = INT32_MIN;

    BAPI_SrvRestoreItemReq item;
    item.offset = -2;
    // 2^33 needs more than 32 bits, and the Guid holds a byte above 0x7F, which tests how char
    // signedness is handled.
    item.length = 1LL << 33;
    std::strcpy(item.SessionId, "session");
    std::strcpy(item.Guid, "guid-\xFF");
    item.Path = const_cast<char*>("/a/b/c");

    DMRGenericRecallReq recall;
    recall.appType = 90;
    recall.dstFileName = const_cast<char*>("/tmp/x$server$");
    recall.metaData = const_cast<char*>("0:1:a:b:c:1:4:abcd");

    DMRGetEventTokenResp token;
    token.token = -5;
    // An empty error_msg gives a zero length word. Every string here is present, which matters
    // because rpcgen's codecs have no absent form.
    token.error_msg = const_cast<char*>("");

    struct Case {
        const char* type;
        Pass pass;
    } cases[] = {
        {"DMRCreatePseudoDeviceReq",
         [&](XDR* x) { return xdr_DMRCreatePseudoDeviceReq(x, &device); }},
        {"BAPI_SrvRestoreItemReq", [&](XDR* x) { return xdr_BAPI_SrvRestoreItemReq(x, &item); }},
        {"DMRGenericRecallReq", [&](XDR* x) { return xdr_DMRGenericRecallReq(x, &recall); }},
        {"DMRGetEventTokenResp", [&](XDR* x) { return xdr_DMRGetEventTokenResp(x, &token); }},
    };
    // 25 is the number of distinct body types in the code table, which has 26 codes because open
    // and close share one type.
    EXPECT_EQ(rpcgen_record_count("DataMigrator"), 25);
    for (const Case& c : cases)
        ExpectRpcgenAgrees(c.type, Encode(c.pass));
}

}  // namespace data_migrator_test

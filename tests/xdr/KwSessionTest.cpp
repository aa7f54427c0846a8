// The session family: control messages and the payload messages of services over a session.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XdrTestUtil.h"
#include "xdrgen/KwSession.h"

using namespace xdrtest;

namespace kw_session_test {

using Lines = std::vector<std::string>;

// Runs this family's converter on a stream over buffer.
int Convert(enum xdr_op op, std::vector<char>& buffer, uint32_t code, void* record,
            uint32_t* size, int* processed, u_int* position = nullptr)
{
    // position is optional; callers that do not check the consumed byte count pass nothing.
    return xdrtest::Convert(kwsProt_KwSession, op, buffer, code, record, size, processed,
                            position);
}

// Writes v as four big-endian bytes: Word(8400) gives 00 00 20 D0.
Bytes Word(uint32_t v)
{
    return Hex({v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF});
}

// Callers must keep from + count within bytes, because the iterators are built without a bounds
// check.
Bytes Slice(const Bytes& bytes, size_t from, size_t count)
{
    return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

// A host buffer that any body of the family fits in, zero-filled and suitably aligned.
struct AnyRecord {
    // 32768 zero bytes, aligned to 8. CodeTable asserts that every body's host size fits here
    // before using it.
    alignas(8) char bytes[32768] = {};
};

TEST(KwSession, ProcessInfoIs328Bytes)
{
    kwsProcessInfo info;
    std::strcpy(info.sProcessName, "kwlnrecall");
    info.ulProcessID = 0x01020304;
    info.ulThreadID = 0xA0B0C0D0;
    std::strcpy(info.sServiceName, "RecallService");
    auto pass = [&](XDR* x) { return xdr_kwsProcessInfo(x, &info); };
    Bytes wire = Encode(pass);
    // 64 name bytes + two 4-byte ids + 256 service bytes = 328. These character arrays travel as
    // raw bytes, one byte each.
    ASSERT_EQ(wire.size(), 328u);
    EXPECT_EQ(Size(pass), 328u);
    // The whole 64-byte array is compared, including whatever follows the NUL, so every byte goes
    // out unchanged.
    EXPECT_EQ(Slice(wire, 0, 64), Bytes(info.sProcessName, info.sProcessName + 64));
    EXPECT_EQ(Slice(wire, 64, 8), Hex({1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
    EXPECT_EQ(Slice(wire, 72, 256), Bytes(info.sServiceName, info.sServiceName + 256));

    kwsProcessInfo decoded;
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_kwsProcessInfo(x, &decoded); }));
    EXPECT_STREQ(decoded.sServiceName, "RecallService");
    EXPECT_EQ(decoded.ulThreadID, 0xA0B0C0D0u);
    ExpectRpcgenAgrees("kwsProcessInfo", wire);
}

TEST(KwSession, RemotePortTypeSendsTheWholeNameAndTheIPv6PortLast)
{
    kwsRemotePortType port;
    // The bytes behind the name's NUL travel as they are.
    std::memset(port.serviceName, 'z', sizeof port.serviceName);
    std::strcpy(port.serviceName, "EvMgrS");
    port.portNumber = 8400;
    port.portNumber_v6 = 8401;
    Bytes wire = Encode([&](XDR* x) { return xdr_kwsRemotePortType(x, &port); });
    // 32 name bytes, then the port and the IPv6 port as one word each: 40 bytes.
    ASSERT_EQ(wire.size(), 40u);
    EXPECT_EQ(Slice(wire, 0, 32), Bytes(port.serviceName, port.serviceName + 32));
    EXPECT_EQ(Slice(wire, 32, 4), Word(8400));
    EXPECT_EQ(Slice(wire, 36, 4), Word(8401));
    ExpectRpcgenAgrees("kwsRemotePortType", wire);

    kwsRemotePortType61 old;
    std::memcpy(old.serviceName, port.serviceName, sizeof old.serviceName);
    old.portNumber = 8400;
    Bytes oldWire = Encode([&](XDR* x) { return xdr_kwsRemotePortType61(x, &old); });
    // The older form is the same record without the IPv6 port, so its 36 bytes must equal the
    // first 36 of the new encoding.
    EXPECT_EQ(oldWire, Bytes(wire.begin(), wire.begin() + 36));
}

TEST(KwSession, AbsentHostNameTravelsAsAllOnes)
{
    kwsAuthenticateRequest request;
    request.clientName = const_cast<char*>("client1");
    request.flags = 3;
    Bytes wire = Encode([&](XDR* x) { return xdr_kwsAuthenticateRequest(x, &request); });
    // "client1" takes 4 + 8 padded bytes, then 4 bytes for the absent hostName and 4 for flags: 20
    // bytes.
    ASSERT_EQ(wire.size(), 4u + 8 + 4 + 4);
    // Bytes 12 to 19 are the unassigned hostName, sent as the all-ones word, followed by flags 3.
    EXPECT_EQ(Slice(wire, 12, 8), Hex({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3}));

    kwsAuthenticateRequest decoded;
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_kwsAuthenticateRequest(x, &decoded); }));
    EXPECT_STREQ(decoded.clientName, "client1");
    EXPECT_EQ(decoded.hostName, nullptr);
    EXPECT_EQ(decoded.flags, 3u);
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_kwsAuthenticateRequest(x, &decoded); }));
    // Freeing releases the decoded clientName and resets its pointer.
    EXPECT_EQ(decoded.clientName, nullptr);

    // A present hostName is set only for the rpcgen comparison, so both the absent and the present
    // forms have been exercised.
    request.hostName = const_cast<char*>("host");
    ExpectRpcgenAgrees("kwsAuthenticateRequest",
                       Encode([&](XDR* x) { return xdr_kwsAuthenticateRequest(x, &request); }));
}

// Every named code with its name, and its body or none. Codes with a body convert, decode only
// into enough room, and print under their body's name; the others pass through untouched.
TEST(KwSession, CodeTable)
{
    // A row of the code table. hostSize is the byte size of the body's host record, which encode
    // reports and decode asks for.
    struct Row {
        uint32_t code;
        const char* name;
        const char* body;  // nullptr: the code has no body
        size_t hostSize;
    };
// Expands to both the quoted type name and its sizeof, filling two fields of a Row. It is
// undefined right after the table.
#define BODY(T) #T, sizeof(T)
    const Row rows[] = {
        {0x09000001, "KWS_PM_HEADER", BODY(kwsHostProtocolHeader)},
        {0x09000097, "KWS_PM_PERFORMANCE_ENCRYPT", BODY(encryptPerformanceData)},
        {0x09000098, "KWS_PM_PERFORMANCE", BODY(performanceData)},
        {0x09000099, "KWS_PM_EXAMPLE", BODY(exampleData)},
        {0x09000101, "KWS_PM_CONNECTION_REQ", BODY(kwsConnect)},
        {0x09000102, "KWS_PM_DISCONNECT_REQ", nullptr, 0},
        {0x09000103, "KWS_PM_PABORT_REQ", BODY(kwsStatus)},
        {0x09000104, "KWS_PM_SABORT_REQ", BODY(kwsStatus)},
        {0x09000105, "KWS_PM_ATTACH_REMOTE_PORT_61_REQ", BODY(kwsRemotePortType61)},
        {0x09000106, "KWS_PM_ATTACH_REMOTE_DLL_REQ", BODY(kwsExecuteRemoteDllType)},
        {0x09000107, "KWS_PM_ATTACH_REMOTE_CMD_61_REQ", BODY(kwsExecuteRemoteCommandType61)},
        {0x09000108, "KWS_PM_ATTACH_POST_MESSAGE_REQ", BODY(kwsPostMessageType)},
        {0x09000109, "KWS_PM_ATTACH_SUCCESS", nullptr, 0},
        {0x0900010A, "KWS_PM_ATTACH_FAILED", nullptr, 0},
        {0x0900010B, "KWS_PM_AUTHENTICATE_REQ", BODY(kwsAuthenticateRequest)},
        {0x0900010C, "KWS_PM_AUTHENTICATE_RSP", BODY(kwsAuthenticateResponse)},
        {0x0900010D, "KWS_PM_AUTHENTICATE_SUCCESS", nullptr, 0},
        {0x0900010E, "KWS_PM_AUTHENTICATE_FAIL", nullptr, 0},
        {0x0900010F, "KWS_PM_ATTACH_OLD_CMD_REQ", BODY(kwsMapDescriptorsRemoteCommandType)},
        {0x09000110, "KWS_PM_ATTACH_REMOTE_PORT_REQ", BODY(kwsRemotePortType)},
        {0x09000111, "KWS_PM_ATTACH_REMOTE_CMD_REQ", BODY(kwsExecuteRemoteCommandType)},
        {0x09000201, "KWS_PM_CONNECTION_RSP", nullptr, 0},
        {0x09000202, "KWS_PM_DISCONNECT_RSP", nullptr, 0},
        {0x09000203, "KWS_PM_PABORT_RSP", BODY(kwsStatus)},
        {0x09000204, "KWS_PM_SABORT_RSP", BODY(kwsStatus)},
        {0x09000205, "KWS_PM_ATTACH_REMOTE_PORT_61_RSP", BODY(kwsRemotePortType61)},
        {0x09000206, "KWS_PM_ATTACH_REMOTE_DLL_RSP", BODY(kwsExecuteRemoteDllType)},
        {0x09000207, "KWS_PM_ATTACH_REMOTE_CMD_61_RSP", nullptr, 0},
        {0x09000208, "KWS_PM_ATTACH_POST_MESSAGE_RSP", BODY(kwsPostMessageType)},
        {0x09000209, "KWS_PM_SEND_MSG_RSP", nullptr, 0},
        {0x0900020F, "KWS_PM_ATTACH_OLD_CMD_RSP", BODY(kwsMapDescriptorsRemoteCommandType)},
        {0x09000210, "KWS_PM_ATTACH_REMOTE_PORT_RSP", BODY(kwsRemotePortType)},
        {0x09000211, "KWS_PM_ATTACH_REMOTE_CMD_RSP", nullptr, 0},
        {0x09000308, "KWS_PM_FILEXFER_PUT_BEGIN_REQ", BODY(kwsFilexferRequest)},
        {0x09000309, "KWS_PM_FILEXFER_GET_BEGIN_REQ", BODY(kwsFilexferRequest)},
        {0x0900030A, "KWS_PM_FILEXFER_END_REQ", BODY(kwsFilexferRequest)},
        {0x0900030B, "KWS_PM_FILEXFER_DATA_REQ", nullptr, 0},
        {0x0900030C, "KWS_PM_DROPPED", nullptr, 0},
        {0x0900030D, "KWS_PM_REMOTE_EXECUTE_AS_USER_REQ", BODY(kwsRemoteExecuteAsUserRequestType)},
        {0x0900030E, "KWS_PM_LONG_REMOTE_EXECUTE_AS_USER_REQ",
         BODY(kwsLongRemoteExecuteAsUserRequestType)},
        {0x09000310, "KWS_PM_FILEXFER_RSYNC", BODY(kwsFilexferRSync)},
        {0x09000311, "KWS_PM_FILEXFER_RSYNC_CMD", BODY(kwsFilexferRSyncCMD)},
        {0x09000312, "KWS_PM_FILEXFER_RSYNC_DATA", nullptr, 0},
        {0x09000313, "KWS_PM_FILEXFER_SHA", BODY(kwsFilexferSHA)},
        {0x09000314, "KWS_PM_FILEXFER_SHA_END", BODY(kwsFilexferSHAEnd)},
        {0x09000315, "KWS_PM_FILEXFER_SHA_DATA", nullptr, 0},
        {0x09000401, "KWS_PM_REMOTE_BROWSE_AGENT_DUMP_REQ", BODY(kwsRemoteBrowseAgentDumpReq)},
        {0x09000402, "KWS_PM_REMOTE_BROWSE_AGENT_DUMP_RESP", BODY(kwsRemoteBrowseAgentDumpResp)},
        {0x09000403, "KWS_PM_REMOTE_BROWSEFIND_AGENT_DUMP_REQ90",
         BODY(kwsRemoteBrowseAgentDumpReq)},
        {0x09000404, "KWS_PM_REMOTE_BROWSEFIND_AGENT_DUMP_RESP90",
         BODY(kwsRemoteBrowseAgentDumpResp)},
        {0x09000408, "KWS_PM_FILEXFER_PUT_BEGIN_RSP", BODY(kwsFilexferRequest)},
        {0x09000409, "KWS_PM_FILEXFER_GET_BEGIN_RSP", BODY(kwsFilexferRequest)},
        {0x0900040A, "KWS_PM_FILEXFER_END_RSP", BODY(kwsFilexferRequest)},
        {0x09000501, "KWS_PM_REMOTE_EXECUTE_REQ", BODY(kwsRemoteExecuteRequestType)},
        {0x09000502, "KWS_PM_REMOTE_EXECUTE_RSP", BODY(kwsRemoteExecuteResponseType)},
        {0x09000503, "KWS_PM_WAKEUP_REMOTE_THREAD_REQ_80", BODY(kwsWakeUpRemoteThreadType_80)},
        {0x09000504, "KWS_PM_WAKEUP_REMOTE_THREAD_RSP_80", BODY(kwsWakeUpRemoteThreadType_80)},
        {0x09000505, "KWS_PM_REMOTE_HOST_RESOLUTION_61_REQ",
         BODY(kwsRemoteHostResolutionRequest61Type)},
        {0x09000506, "KWS_PM_REMOTE_HOST_RESOLUTION_61_RSP",
         BODY(kwsRemoteHostResolutionResponse61Type)},
        {0x09000507, "KWS_PM_ATTACH_LONG_REMOTE_CMD_61_REQ",
         BODY(kwsExecuteLongRemoteCommandType61)},
        {0x09000508, "KWS_PM_ATTACH_LONG_REMOTE_CMD_61_RSP", nullptr, 0},
        {0x09000509, "KWS_PM_PROCESSINFO", BODY(kwsProcessInfo)},
        {0x0900050A, "KWS_PM_REMOTE_HOST_RESOLUTION_REQ", BODY(kwsRemoteHostResolutionRequestType)},
        {0x0900050B, "KWS_PM_REMOTE_HOST_RESOLUTION_RSP",
         BODY(kwsRemoteHostResolutionResponseType)},
        {0x0900050C, "KWS_PM_ATTACH_LONG_REMOTE_CMD_REQ", BODY(kwsExecuteLongRemoteCommandType)},
        {0x0900050D, "KWS_PM_ATTACH_LONG_REMOTE_CMD_RSP", nullptr, 0},
        {0x0900050E, "KWS_PM_LONG_REMOTE_EXECUTE_REQ", BODY(kwsLongRemoteExecuteRequestType)},
        {0x09000600, "KWS_PM_PasswordChallenge_REQ", BODY(kwsRemotePasswordChallenge)},
        {0x09000601, "KWS_PM_PasswordResponse_RSP", BODY(kwsRemotePasswordResponse)},
        {0x09000700, "KWS_PM_CLUSTERGROUP_STARTSTOP", BODY(kwsCGStartStopType)},
        {0x09000701, "KWS_PM_CLUSTERGROUP_STARTSTOP_RSP", BODY(kwsCGStartStopResponseType)},
        {0x09000702, "KWS_PM_FILEXFER_PUT_BEGIN_REQ80", BODY(kwsFilexferRequest80)},
        {0x09000703, "KWS_PM_FILEXFER_PUT_BEGIN_RSP80", BODY(kwsFilexferRequest80)},
        {0x09000704, "KWS_PM_FILEXFER_END_REQ80", BODY(kwsFilexferRequest80)},
        {0x09000705, "KWS_PM_FILEXFER_END_RSP80", BODY(kwsFilexferRequest80)},
        {0x09000706, "KWS_PM_WAKEUP_REMOTE_THREAD_REQ_90", BODY(kwsWakeUpRemoteThreadType_90)},
        {0x09000707, "KWS_PM_WAKEUP_REMOTE_THREAD_RSP_90", BODY(kwsWakeUpRemoteThreadType_90)},
        {0x09000708, "KWS_DMNAS_FILE_INFO", BODY(kwsDMNASFileInfo)},
        {0x09000709, "KWS_PM_WAKEUP_REMOTE_THREAD_REQ", BODY(kwsWakeUpRemoteThreadType)},
        {0x0900070A, "KWS_PM_WAKEUP_REMOTE_THREAD_RSP", BODY(kwsWakeUpRemoteThreadType)},
        {0x0900070B, "KWS_EVHUBCLIB_REQ_RESP", BODY(kwsEvHubCLibReqResp)},
    };
#undef BODY
    // 81 named codes, 16 of them without a body, so a schema change that adds or drops a code
    // fails here first.
    ASSERT_EQ(std::size(rows), 81u);
    EXPECT_EQ(std::count_if(std::begin(rows), std::end(rows),
                            [](const Row& r) { return r.body == nullptr; }),
              16);

    const Lines banners = {"Debug start (Message in KwSession subsystem) ****",
                           "Debug end (Message in KwSession subsystem) ****"};
    // Static, so the 32 KB buffer sits outside the test's stack frame.
    static AnyRecord record;
    std::vector<char> buffer(65536);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(KWS_KwSession_PM_STRING(row.code), row.name);
        ASSERT_LE(row.hostSize, sizeof record.bytes);
        // Every body starts from an all-zero record, so every text is absent and every number is
        // 0.
        std::memset(record.bytes, 0, sizeof record.bytes);
        // Sentinels 4321, -1 and 99 show which outputs each call writes. Bodiless codes must set
        // processed and position to 0 and leave size at 4321.
        uint32_t size = 4321;
        int processed = -1;
        u_int position = 99;
        Lines printed;
        if (row.body == nullptr) {
            for (enum xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
                EXPECT_EQ(Convert(op, buffer, row.code, record.bytes, &size, &processed,
                                  &position),
                          1);
                EXPECT_EQ(processed, 0);
                EXPECT_EQ(size, 4321u);
                EXPECT_EQ(position, 0u);
            }
            // A code without a body prints only the two banners.
            EXPECT_EQ(dbg_KwSession(row.code, record.bytes, Out), 1);
            EXPECT_EQ(Take(), banners);
            continue;
        }
        // A zero-filled record encodes; decoding asks for room first, then reads it back.
        ASSERT_EQ(Convert(XDR_ENCODE, buffer, row.code, record.bytes, &size, &processed), 1);
        EXPECT_EQ(processed, 1);
        // Encoding reports the record's host size, which the decode below must ask for.
        EXPECT_EQ(size, row.hostSize);
        // One byte short of the host size must be refused, with the need written back.
        size = static_cast<uint32_t>(row.hostSize - 1);
        EXPECT_EQ(Convert(XDR_DECODE, buffer, row.code, record.bytes, &size, &processed,
                          &position),
                  0);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(position, 0u);
        // This is an assertion because the next decode depends on size now holding the full need.
        ASSERT_EQ(size, row.hostSize);
        EXPECT_EQ(Convert(XDR_DECODE, buffer, row.code, record.bytes, &size, &processed), 1);
        EXPECT_EQ(processed, 1);
        EXPECT_EQ(Convert(XDR_FREE, buffer, row.code, record.bytes, &size, &processed), 1);

        EXPECT_EQ(dbg_KwSession(row.code, record.bytes, Out), 1);
        printed = Take();
        // At least the two banners and the body's own start and end lines.
        ASSERT_GE(printed.size(), 4u);
        EXPECT_EQ(printed.front(), banners.front());
        EXPECT_EQ(printed[1], std::string("\tDebug ") + row.body + " start==>");
        EXPECT_EQ(printed[printed.size() - 2], std::string("\t<==Debug ") + row.body + " end");
        EXPECT_EQ(printed.back(), banners.back());
    }

    // Codes just below, between and above the named ones, plus one from another family. Each must
    // have no name and must convert as a no-op.
    for (uint32_t code : {0x09000000u, 0x09000002u, 0x0900020Au, 0x0900030Fu, 0x0900070Cu,
                          0x0901FFFFu, 0x4B000009u}) {
        EXPECT_STREQ(KWS_KwSession_PM_STRING(code), "UNKNOWN") << std::hex << code;
        uint32_t size = 4321;
        int processed = -1;
        EXPECT_EQ(Convert(XDR_DECODE, buffer, code, record.bytes, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 4321u);
    }
}

// The bytes each code's body takes when every text of the record is empty or absent.
TEST(KwSession, FixedWireSizes)
{
    const struct {
        uint32_t code;
        u_int bytes;
    } rows[] = {
        {KWS_PM_HEADER, 24},
        {KWS_PM_CONNECTION_REQ, 8},
        {KWS_PM_PABORT_REQ, 12},
        {KWS_PM_PROCESSINFO, 328},
        {KWS_PM_ATTACH_REMOTE_PORT_REQ, 40},
        {KWS_PM_ATTACH_REMOTE_PORT_61_REQ, 36},
        {KWS_PM_ATTACH_REMOTE_DLL_REQ, 528},
        {KWS_PM_ATTACH_POST_MESSAGE_REQ, 4},
        {KWS_PM_ATTACH_REMOTE_CMD_REQ, 540},
        {KWS_PM_ATTACH_REMOTE_CMD_61_REQ, 536},
        {KWS_PM_ATTACH_OLD_CMD_REQ, 528},
        {KWS_PM_REMOTE_EXECUTE_REQ, 1288},
        {KWS_PM_FILEXFER_PUT_BEGIN_REQ, 3112},
        {KWS_PM_FILEXFER_END_RSP80, 4136},
        {KWS_PM_FILEXFER_SHA_END, 8},
        {KWS_PM_CLUSTERGROUP_STARTSTOP_RSP, 4},
        {KWS_PM_PERFORMANCE, 8000},
        {KWS_PM_PERFORMANCE_ENCRYPT, 4000},
    };
    static AnyRecord record;
    std::vector<char> buffer(65536);
    for (const auto& row : rows) {
        // Each row starts from a zero position. Encoding leaves there the number of bytes written.
        uint32_t size = 0;
        int processed = 0;
        u_int position = 0;
        ASSERT_EQ(Convert(XDR_ENCODE, buffer, row.code, record.bytes, &size, &processed,
                          &position),
                  1);
        EXPECT_EQ(position, row.bytes) << KWS_KwSession_PM_STRING(row.code);
        // A sizing stream counts bytes without writing them. Its count must equal what encoding
        // wrote, or buffers sized ahead of time would be wrong.
        XDR sizing;
        orv_xdr_sizing_create(&sizing, buffer.data());
        ASSERT_EQ(kwsProt_KwSession(&sizing, row.code, record.bytes, &size, &processed), 1);
        EXPECT_EQ(orv_xdr_sizing_count(&sizing), row.bytes) << KWS_KwSession_PM_STRING(row.code);
    }
}

TEST(KwSession, ImpersonatingTransferCarriesThePasswordBeforeTheSpares)
{
    kwsFilexferRequest80 request;
    std::strcpy(request.cFileName, "a.txt");
    std::strcpy(request.destDir, "/dest");
    // 2^32 + 2 splits into the words 1 and 2, so both halves of the 64-bit field show up on the
    // wire.
    request.ulFileSizeBytes = (1LL << 32) + 2;
    request.eFileType = 1;
    request.eStatus = 1;
    request.eWriteAction = 0x4;
    std::strcpy(request.userName, "user");
    // The password is filled over its full 1024 bytes, so its block shows up whole at 3092 to
    // 4115.
    std::memset(request.password, 'p', sizeof request.password);
    request.sparelong1 = -1;
    request.sparelong2 = 7;
    request.spareint = 9;
    Bytes wire = Encode([&](XDR* x) { return xdr_kwsFilexferRequest80(x, &request); });
    ASSERT_EQ(wire.size(), 4136u);
    // cFileName and destDir take the first 2048 bytes, so the file size starts at 2048.
    EXPECT_EQ(Slice(wire, 2048, 8), Hex({0, 0, 0, 1, 0, 0, 0, 2}));
    EXPECT_EQ(Slice(wire, 2056, 12), Hex({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4}));
    EXPECT_EQ(Slice(wire, 2068, 4), Hex({'u', 's', 'e', 'r'}));
    EXPECT_EQ(Slice(wire, 3092, 1024), Bytes(1024, 'p'));
    // sparelong1 -1 as eight 0xFF bytes, sparelong2 7 in eight bytes, then spareint 9 in four: 20
    // bytes ending at 4136.
    EXPECT_EQ(Slice(wire, 4116, 20), Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0,
                                          0, 0, 0, 0, 7, 0, 0, 0, 9}));
    ExpectRpcgenAgrees("kwsFilexferRequest80", wire);

    // The ordinary form is the same record without the password block.
    kwsFilexferRequest plain;
    // Whole arrays are copied rather than strings, so the bytes after each NUL match those in the
    // request and the two encodings can be compared byte for byte.
    std::memcpy(plain.cFileName, request.cFileName, sizeof plain.cFileName);
    std::memcpy(plain.destDir, request.destDir, sizeof plain.destDir);
    plain.ulFileSizeBytes = request.ulFileSizeBytes;
    plain.eFileType = 1;
    plain.eStatus = 1;
    plain.eWriteAction = 0x4;
    std::memcpy(plain.userName, request.userName, sizeof plain.userName);
    plain.sparelong1 = -1;
    plain.sparelong2 = 7;
    plain.spareint = 9;
    Bytes plainWire = Encode([&](XDR* x) { return xdr_kwsFilexferRequest(x, &plain); });
    ASSERT_EQ(plainWire.size(), 3112u);
    // The ordinary form's expected wire is the first 3092 bytes plus the last 20: 3112, the
    // password block cut out.
    Bytes expected(wire.begin(), wire.begin() + 3092);
    expected.insert(expected.end(), wire.begin() + 4116, wire.end());
    EXPECT_EQ(plainWire, expected);
}

// The fields every wake-up version shares, filled and compared alike for each.
template <typename T>
void FillShared(T& w, char* exOptions)
{
    // Values sit at sign and width edges: negative, beyond 32 bits, all ones, and the top bit of
    // an unsigned word. A field decoded with the wrong width or sign would then compare unequal.
    w.seqNum = -3;
    w.jobId = 1LL << 40;
    w.options = ~0ull;
    w.port = 8403;
    w.targetID = -1;
    w.passSession = 1;
    w.remotePlatformType = 4;
    w.currentServerTime = 0x80000000u;
    w.pageSize = 100;
    std::strcpy(w.hostName, "host");
    std::strcpy(w.filerLogin, "login");
    std::strcpy(w.destMach, "dest");
    w.lastBackupTime0 = 11;
    w.afileNumber0Copy0 = 12;
    w.options1 = 13;
    w.afileNumberLCopy0 = 14;
    w.srcClientId = 15;
    w.exOptions = exOptions;
}

// Compares only the fields that all three versions have, so the same check applies to each of
// them.
template <typename A, typename B>
void ExpectSharedEqual(const A& a, const B& b)
{
    EXPECT_EQ(a.seqNum, b.seqNum);
    EXPECT_EQ(a.jobId, b.jobId);
    EXPECT_EQ(a.options, b.options);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.targetID, b.targetID);
    EXPECT_EQ(a.passSession, b.passSession);
    EXPECT_EQ(a.remotePlatformType, b.remotePlatformType);
    EXPECT_EQ(a.currentServerTime, b.currentServerTime);
    EXPECT_EQ(a.pageSize, b.pageSize);
    EXPECT_STREQ(a.hostName, b.hostName);
    EXPECT_STREQ(a.filerLogin, b.filerLogin);
    EXPECT_STREQ(a.destMach, b.destMach);
    EXPECT_EQ(a.lastBackupTime0, b.lastBackupTime0);
    EXPECT_EQ(a.afileNumber0Copy0, b.afileNumber0Copy0);
    EXPECT_EQ(a.options1, b.options1);
    EXPECT_EQ(a.afileNumberLCopy0, b.afileNumberLCopy0);
    EXPECT_EQ(a.srcClientId, b.srcClientId);
    EXPECT_STREQ(a.exOptions, b.exOptions);
}

TEST(KwSession, WakeUpVersionsWriteEveryCharacterAndShareTheirLead)
{
    // Empty texts: every character array still goes out in full, one word per character.
    static kwsWakeUpRemoteThreadType_80 empty;
    // The static record is zero-filled, so every character array is empty. exOptions is set to an
    // empty text rather than left absent.
    empty.exOptions = const_cast<char*>("");
    Bytes emptyWire =
        Encode([&](XDR* x) { return xdr_kwsWakeUpRemoteThreadType_80(x, &empty); });
    // lead = 24 + 4 + 28 + 60 = 116 bytes; arrays = 4 × 1028 + 6 × 4100 = 28712, that is four
    // arrays of 257 chars and six of 1025, one word per char; tail = 96.
    const size_t lead = 3 * 8 + 4 + 7 * 4 + 15 * 4;
    const size_t arrays = 4 * 1028 + 6 * 4100;
    const size_t tail = 12 * 4 + 8 + 8 * 4 + 4 + 4;  // the last field is the empty exOptions
    ASSERT_EQ(emptyWire.size(), lead + arrays + tail);
    // One word per character means that even empty arrays send every position, all as zero bytes.
    EXPECT_TRUE(std::all_of(emptyWire.begin() + lead, emptyWire.begin() + lead + arrays,
                            [](unsigned char c) { return c == 0; }));

    char options[] = "opt";
    // Static, which keeps this large record out of the stack frame and zero-fills it before
    // FillShared writes into it.
    static kwsWakeUpRemoteThreadType latest;
    FillShared(latest, options);
    latest.firstNodeLong = 16;
    latest.cipId = 17;
    std::strcpy(latest.userAccessInfo, "uai");
    Bytes wire = Encode([&](XDR* x) { return xdr_kwsWakeUpRemoteThreadType(x, &latest); });
    // exOptions "opt" takes 4 bytes more than the empty text.
    ASSERT_EQ(wire.size(), lead + arrays + tail + 4 + 8 + 4 * 4 + 4105 * 4 + 4);
    // hostName starts right after the lead, one word per character.
    EXPECT_EQ(Slice(wire, lead, 8), Hex({0, 0, 0, 'h', 0, 0, 0, 'o'}));
    ExpectRpcgenAgrees("kwsWakeUpRemoteThreadType", wire);

    // Each version reads the shared lead of the latest version's bytes alike.
    static kwsWakeUpRemoteThreadType_80 as80;
    static kwsWakeUpRemoteThreadType_90 as90;
    static kwsWakeUpRemoteThreadType asLatest;
    u_int read80 = 0;
    u_int read90 = 0;
    // The extra argument receives how many bytes each decode consumed.
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_kwsWakeUpRemoteThreadType_80(x, &as80); },
                       &read80));
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_kwsWakeUpRemoteThreadType_90(x, &as90); },
                       &read90));
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_kwsWakeUpRemoteThreadType(x, &asLatest); }));
    // The _80 version reads its own fields plus the 4 bytes that "opt" adds, and stops there. The
    // rest of the latest version's bytes are left unread.
    EXPECT_EQ(read80, lead + arrays + tail + 4);
    // The _90 version reads 8 + 16 = 24 bytes beyond the _80 version and still stops short of the
    // newest fields.
    EXPECT_EQ(read90, read80 + 8 + 4 * 4);
    ExpectSharedEqual(latest, as80);
    ExpectSharedEqual(latest, as90);
    ExpectSharedEqual(latest, asLatest);
    EXPECT_EQ(as90.firstNodeLong, 16u);
    EXPECT_EQ(asLatest.cipId, 17u);
    EXPECT_STREQ(asLatest.userAccessInfo, "uai");
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_kwsWakeUpRemoteThreadType_80(x, &as80); }));
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_kwsWakeUpRemoteThreadType_90(x, &as90); }));
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_kwsWakeUpRemoteThreadType(x, &asLatest); }));
}

TEST(KwSession, HostResolutionWithoutEntries)
{
    kwsRemoteHostResolutionResponseType response;
    response.iSuccess = 0;
    response.sErrorText = const_cast<char*>("no such host");
    Bytes wire =
        Encode([&](XDR* x) { return xdr_kwsRemoteHostResolutionResponseType(x, &response); });
    // iSuccess 4, then "no such host" as 4 + 12 bytes, then a zero entry count: 24 bytes.
    ASSERT_EQ(wire.size(), 4u + 4 + 12 + 4);
    EXPECT_EQ(Slice(wire, 20, 4), Word(0));
    ExpectRpcgenAgrees("kwsRemoteHostResolutionResponseType", wire);

    kwsRemoteHostResolutionResponseType decoded;
    ASSERT_TRUE(Decode(
        wire, [&](XDR* x) { return xdr_kwsRemoteHostResolutionResponseType(x, &decoded); }));
    EXPECT_EQ(decoded.hostEntry.hostEntry_len, 0u);
    // An empty counted array decodes to length 0 with no allocation.
    EXPECT_EQ(decoded.hostEntry.hostEntry_val, nullptr);
    EXPECT_TRUE(
        Free([&](XDR* x) { return xdr_kwsRemoteHostResolutionResponseType(x, &decoded); }));
    EXPECT_EQ(decoded.sErrorText, nullptr);
}

TEST(KwSession, HostResolutionEntriesRoundTrip)
{
    char v4[] = {10, 0, 0, 1};
    char v6[16] = {0x20, 0x01, 0x0d, static_cast<char>(0xb8)};
    kwsHostEntryType entries[2];
    entries[0].address = {4, v4};
    entries[1].IsIPv6 = 1;
    entries[1].FlowInfo = 5;
    entries[1].ScopeInfo = 6;
    entries[1].address = {16, v6};
    kwsRemoteHostResolutionResponseType response;
    response.iSuccess = 1;
    response.sErrorText = const_cast<char*>("");
    response.hostEntry = {2, entries};
    Bytes wire =
        Encode([&](XDR* x) { return xdr_kwsRemoteHostResolutionResponseType(x, &response); });
    // 12 bytes of header (iSuccess, an empty text, the count), then per entry 12 + 4 + the address
    // bytes: 20 for IPv4 and 32 for IPv6, 64 in all.
    ASSERT_EQ(wire.size(), 12u + (12 + 4 + 4) + (12 + 4 + 16));
    ExpectRpcgenAgrees("kwsRemoteHostResolutionResponseType", wire);

    kwsRemoteHostResolutionResponseType decoded;
    ASSERT_TRUE(Decode(
        wire, [&](XDR* x) { return xdr_kwsRemoteHostResolutionResponseType(x, &decoded); }));
    ASSERT_EQ(decoded.hostEntry.hostEntry_len, 2u);
    EXPECT_EQ(decoded.hostEntry.hostEntry_val[1].IsIPv6, 1);
    EXPECT_EQ(std::memcmp(decoded.hostEntry.hostEntry_val[1].address.address_val, v6, 16), 0);
    EXPECT_TRUE(
        Free([&](XDR* x) { return xdr_kwsRemoteHostResolutionResponseType(x, &decoded); }));
    EXPECT_EQ(decoded.hostEntry.hostEntry_val, nullptr);

    // The older form: the host-database entry in place, with its alias and address lists.
    kwsHostEntryAliasType aliases[2] = {{const_cast<char*>("www")}, {const_cast<char*>("web")}};
    // One address entry holding a counted array of 4 bytes.
    kwsHostEntryAddressType addresses[1] = {{{4, v4}}};
    kwsRemoteHostResolutionResponse61Type old;
    old.iSuccess = 1;
    old.sErrorText = const_cast<char*>("");
    old.hostEntry.h_name = const_cast<char*>("example");
    old.hostEntry.h_aliases = {2, aliases};
    old.hostEntry.h_addrtype = 2;
    old.hostEntry.h_length = -4;
    old.hostEntry.h_addr_list = {1, addresses};
    Bytes oldWire =
        Encode([&](XDR* x) { return xdr_kwsRemoteHostResolutionResponse61Type(x, &old); });
    // h_length travels sign-extended in a word of its own.
    EXPECT_EQ(Slice(oldWire, 8 + 12 + 4 + 8 + 8 + 4, 4), Word(0xFFFFFFFC));
    ExpectRpcgenAgrees("kwsRemoteHostResolutionResponse61Type", oldWire);
}

TEST(KwSession, RSyncCommandArraysKeepTheirOwnCounts)
{
    int32_t offsets[3] = {0, 4096, -1};
    int32_t sizes[1] = {512};
    kwsFilexferRSyncCMD command;
    command.offset = {3, offsets};
    command.size = {1, sizes};
    Bytes wire = Encode([&](XDR* x) { return xdr_kwsFilexferRSyncCMD(x, &command); });
    Bytes expected;
    // Each array sends its own count before its elements: 3 offsets, then 1 size, with -1 sent as
    // FFFFFFFF.
    for (uint32_t w : {3u, 0u, 4096u, 0xFFFFFFFFu, 1u, 512u}) {
        Bytes word = Word(w);
        expected.insert(expected.end(), word.begin(), word.end());
    }
    EXPECT_EQ(wire, expected);
    ExpectRpcgenAgrees("kwsFilexferRSyncCMD", wire);

    kwsFilexferRSyncCMD decoded;
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_kwsFilexferRSyncCMD(x, &decoded); }));
    ASSERT_EQ(decoded.offset.offset_len, 3u);
    ASSERT_EQ(decoded.size.size_len, 1u);
    EXPECT_EQ(decoded.offset.offset_val[2], -1);
    EXPECT_EQ(decoded.size.size_val[0], 512);
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_kwsFilexferRSyncCMD(x, &decoded); }));
    // Freeing releases both arrays and resets both pointers.
    EXPECT_EQ(decoded.offset.offset_val, nullptr);
    EXPECT_EQ(decoded.size.size_val, nullptr);
}

// Passwords print as one "<hidden>" line and never reach the log; the wire is unchanged.
TEST(KwSession, SecretsArePrintedHidden)
{
    char secret[] = "S3cr3tPw";
    char user[] = "admin";
    kwsRemoteExecuteAsUserRequestType asUser;
    asUser.execInfo.rcCat = KWS_RCC_BASE;
    std::strcpy(asUser.execInfo.remoteExecutableName, "run.sh");
    asUser.userName = {5, user};
    asUser.password = {8, secret};
    Bytes wire =
        Encode([&](XDR* x) { return xdr_kwsRemoteExecuteAsUserRequestType(x, &asUser); });
    // 1288 bytes of execInfo, userName "admin" as 4 + 8, one more word, then the password as 4 +
    // 8.
    ASSERT_EQ(wire.size(), 1288u + 4 + 8 + 4 + 4 + 8);
    // The password goes out as its length 8 and its eight bytes, unpadded and unmasked.
    EXPECT_EQ(Slice(wire, 1288 + 16, 12), (Bytes{0, 0, 0, 8, 'S', '3', 'c', 'r', '3', 't', 'P',
                                                 'w'}));
    ExpectRpcgenAgrees("kwsRemoteExecuteAsUserRequestType", wire);

    EXPECT_EQ(dbg_KwSession(KWS_PM_REMOTE_EXECUTE_AS_USER_REQ,
                            reinterpret_cast<const char*>(&asUser), Out),
              1);
    Lines lines = Take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\t\tpassword=<hidden>"), lines.end());
    // A counted byte field prints its total on one line, and the line includes its own newline.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\t\tuserName Total bytes: 5\n"),
              lines.end());

    kwsLongRemoteExecuteAsUserRequestType longAsUser;
    longAsUser.password = {8, secret};
    // The long form is checked only for its password line, so the return value is not used.
    dbg_KwSession(KWS_PM_LONG_REMOTE_EXECUTE_AS_USER_REQ,
                  reinterpret_cast<const char*>(&longAsUser), Out);
    Lines longLines = Take();
    lines.insert(lines.end(), longLines.begin(), longLines.end());
    EXPECT_NE(std::find(longLines.begin(), longLines.end(), "\t\tpassword=<hidden>"),
              longLines.end());

    // Static, so zero-filled; only the password is set before printing.
    static kwsFilexferRequest80 transfer;
    std::strcpy(transfer.password, secret);
    dbg_KwSession(KWS_PM_FILEXFER_PUT_BEGIN_REQ80, reinterpret_cast<const char*>(&transfer), Out);
    Lines transferLines = Take();
    EXPECT_NE(std::find(transferLines.begin(), transferLines.end(), "\t\tpassword=<hidden>"),
              transferLines.end());
    lines.insert(lines.end(), transferLines.begin(), transferLines.end());

    static kwsWakeUpRemoteThreadType_80 w80;
    static kwsWakeUpRemoteThreadType_90 w90;
    static kwsWakeUpRemoteThreadType w;
    std::strcpy(w80.filerPassword, secret);
    std::strcpy(w80.password, secret);
    std::strcpy(w90.filerPassword, secret);
    std::strcpy(w90.password, secret);
    std::strcpy(w.filerPassword, secret);
    std::strcpy(w.password, secret);
    std::strcpy(w.userName, "user");
    const std::pair<uint32_t, const void*> wakeUps[] = {
        {KWS_PM_WAKEUP_REMOTE_THREAD_REQ_80, &w80},
        {KWS_PM_WAKEUP_REMOTE_THREAD_RSP_90, &w90},
        {KWS_PM_WAKEUP_REMOTE_THREAD_REQ, &w},
    };
    // Each wake-up version is printed in turn. Its two password arrays must each collapse to a
    // single hidden line, and its lines are collected for the sweep below.
    for (const auto& [code, record] : wakeUps) {
        dbg_KwSession(code, static_cast<const char*>(record), Out);
        Lines wakeLines = Take();
        EXPECT_EQ(std::count(wakeLines.begin(), wakeLines.end(), "\t\tfilerPassword=<hidden>"),
                  1);
        EXPECT_EQ(std::count(wakeLines.begin(), wakeLines.end(), "\t\tpassword=<hidden>"), 1);
        // A character array that is not secret prints one line per character.
        EXPECT_NE(std::find(wakeLines.begin(), wakeLines.end(), "\t\tfilerLogin[1024]="),
                  wakeLines.end());
        lines.insert(lines.end(), wakeLines.begin(), wakeLines.end());
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\t\tuserName[0]=u"), lines.end());

    // No line shows a password, neither as text nor as the hex of its bytes.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("53 33 63"), std::string::npos) << line;
        EXPECT_EQ(line.find("password[0]"), std::string::npos) << line;
    }
}

TEST(KwSession, StatusPrintsItsEnumerationsAsBareValues)
{
    kwsStatus status;
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = 774;
    status.close = KWS_CLOSE_ABORT;
    Bytes wire = Encode([&](XDR* x) { return xdr_kwsStatus(x, &status); });
    // Both KWS_ERRTYPE_SESSION and KWS_CLOSE_ABORT go out as 2, and errnum 774 as 00 00 03 06.
    EXPECT_EQ(wire, Hex({0, 0, 0, 2, 0, 0, 3, 6, 0, 0, 0, 2}));
    ExpectRpcgenAgrees("kwsStatus", wire);

    // Any 32-bit value travels, named or not.
    status.errtype = -7;
    status.close = 0x7FFFFFFF;
    kwsStatus decoded;
    ASSERT_TRUE(Decode(Encode([&](XDR* x) { return xdr_kwsStatus(x, &status); }),
                       [&](XDR* x) { return xdr_kwsStatus(x, &decoded); }));
    EXPECT_EQ(decoded.errtype, -7);
    EXPECT_EQ(decoded.close, 0x7FFFFFFF);

    // The record still holds -7 and 0x7FFFFFFF. Each enumeration prints as a nested block with an
    // empty name and its bare decimal value.
    EXPECT_EQ(dbg_KwSession(KWS_PM_PABORT_REQ, reinterpret_cast<const char*>(&status), Out), 1);
    EXPECT_EQ(Take(), (Lines{
                          "Debug start (Message in KwSession subsystem) ****",
                          "\tDebug kwsStatus start==>",
                          "\t\tDebug errtype start==>",
                          "\t\t\t=-7",
                          "\t\t<==Debug errtype end",
                          "\t\terrnum=774",
                          "\t\tDebug close start==>",
                          "\t\t\t=2147483647",
                          "\t\t<==Debug close end",
                          "\t<==Debug kwsStatus end",
                          "Debug end (Message in KwSession subsystem) ****",
                      }));
    // These two values are pinned because the enumeration values themselves are what travels on
    // the wire.
    EXPECT_EQ(KWS_RCC_CLIENT, 0);
    EXPECT_EQ(KWS_RCC_KWFAILOVER, 5);
}

// The remaining bodies, as rpcgen's codecs of the same schema read and write them.
TEST(KwSession, SameBytesAsRpcgen)
{
    char text[] = "text";
    char blob[5] = {1, 2, 3, 4, 5};

    // Aggregate initialisation follows the record's field order, so reordering the fields in the
    // schema changes which value goes where.
    kwsHostProtocolHeader header{4099, KWS_PM_PROCESSINFO, 9, 65512, 328, 0x80000001u};
    kwsConnect connect{4, 1};
    kwsAuthenticateResponse challenge{text, text};
    kwsRemotePasswordChallenge pwChallenge{text, text};
    kwsRemotePasswordResponse pwResponse{text};
    kwsExecuteRemoteDllType dll;
    std::strcpy(dll.dllLibraryName, "libx.so");
    std::strcpy(dll.dllEntryPointName, "entry");
    dll.uniqueId = 0x0102030405060708ull;
    kwsPostMessageType post{12345};
    kwsExecuteRemoteCommandType command;
    command.rcCat = KWS_RCC_STOWHAND;
    std::strcpy(command.remoteExecutableName, "cmd");
    command.passSessionOnCommandLine = 1;
    command.ulPort_v6 = 0xFFFFFFFFu;
    kwsExecuteLongRemoteCommandType longCommand{KWS_RCC_SERVER, text, text, 1, 0, 8400, 8401};
    kwsExecuteLongRemoteCommandType61 longCommand61{KWS_RCC_SERVER, text, text, 1, 0, 8400};
    kwsMapDescriptorsRemoteCommandType oldCommand;
    std::strcpy(oldCommand.commandLineArgs, "-v");
    kwsLongRemoteExecuteAsUserRequestType longAsUser;
    longAsUser.execInfo = {KWS_RCC_UserEnteredFullPath, text, text};
    longAsUser.domain = {5, blob};
    kwsRemoteExecuteResponseType executed{-1, 0, text};
    kwsEvHubCLibReqResp event{77, {5, blob}};
    kwsFilexferRSync rsync{1LL << 35, 4096, {5, blob}, {3, blob}};
    kwsFilexferSHA sha{4096, -16, {5, blob}, {4, blob}};
    kwsRemoteHostResolutionRequestType resolve{2, text, 10};
    kwsRemoteBrowseAgentDumpReq browse{3, {5, blob}};
    kwsCGStartStopType cluster{1, text, text};
    kwsDMNASFileInfo fileInfo{9, text, text};
    exampleData example;
    std::strcpy(example.someText, "some");
    example.lengthText = 4;
    example.myLongLong = -(1LL << 40);
    example.myULongLong = ~0ull;
    example.variableText = text;
    // Static, so the large array stays off the stack. The 0x5A fill makes every byte non-zero, so
    // zeros cannot hide misplaced bytes.
    static performanceData performance;
    std::memset(performance.theData, 0x5A, sizeof performance.theData);

    // Pairs each rpcgen type name with the codec call that encodes the matching record above.
    struct Case {
        const char* type;
        Pass pass;
    } cases[] = {
        {"kwsHostProtocolHeader", [&](XDR* x) { return xdr_kwsHostProtocolHeader(x, &header); }},
        {"kwsConnect", [&](XDR* x) { return xdr_kwsConnect(x, &connect); }},
        {"kwsAuthenticateResponse",
         [&](XDR* x) { return xdr_kwsAuthenticateResponse(x, &challenge); }},
        {"kwsRemotePasswordChallenge",
         [&](XDR* x) { return xdr_kwsRemotePasswordChallenge(x, &pwChallenge); }},
        {"kwsRemotePasswordResponse",
         [&](XDR* x) { return xdr_kwsRemotePasswordResponse(x, &pwResponse); }},
        {"kwsExecuteRemoteDllType", [&](XDR* x) { return xdr_kwsExecuteRemoteDllType(x, &dll); }},
        {"kwsPostMessageType", [&](XDR* x) { return xdr_kwsPostMessageType(x, &post); }},
        {"kwsExecuteRemoteCommandType",
         [&](XDR* x) { return xdr_kwsExecuteRemoteCommandType(x, &command); }},
        {"kwsExecuteLongRemoteCommandType",
         [&](XDR* x) { return xdr_kwsExecuteLongRemoteCommandType(x, &longCommand); }},
        {"kwsExecuteLongRemoteCommandType61",
         [&](XDR* x) { return xdr_kwsExecuteLongRemoteCommandType61(x, &longCommand61); }},
        {"kwsMapDescriptorsRemoteCommandType",
         [&](XDR* x) { return xdr_kwsMapDescriptorsRemoteCommandType(x, &oldCommand); }},
        {"kwsLongRemoteExecuteAsUserRequestType",
         [&](XDR* x) { return xdr_kwsLongRemoteExecuteAsUserRequestType(x, &longAsUser); }},
        {"kwsRemoteExecuteResponseType",
         [&](XDR* x) { return xdr_kwsRemoteExecuteResponseType(x, &executed); }},
        {"kwsEvHubCLibReqResp", [&](XDR* x) { return xdr_kwsEvHubCLibReqResp(x, &event); }},
        {"kwsFilexferRSync", [&](XDR* x) { return xdr_kwsFilexferRSync(x, &rsync); }},
        {"kwsFilexferSHA", [&](XDR* x) { return xdr_kwsFilexferSHA(x, &sha); }},
        {"kwsRemoteHostResolutionRequestType",
         [&](XDR* x) { return xdr_kwsRemoteHostResolutionRequestType(x, &resolve); }},
        {"kwsRemoteBrowseAgentDumpReq",
         [&](XDR* x) { return xdr_kwsRemoteBrowseAgentDumpReq(x, &browse); }},
        {"kwsCGStartStopType", [&](XDR* x) { return xdr_kwsCGStartStopType(x, &cluster); }},
        {"kwsDMNASFileInfo", [&](XDR* x) { return xdr_kwsDMNASFileInfo(x, &fileInfo); }},
        {"exampleData", [&](XDR* x) { return xdr_exampleData(x, &example); }},
        {"performanceData", [&](XDR* x) { return xdr_performanceData(x, &performance); }},
    };
    // The rpcgen side knows 48 record types for this family; the cases here cover the bodies not
    // already compared in the tests above.
    EXPECT_EQ(rpcgen_record_count("KwSession"), 48);
    for (const Case& c : cases) {
        Bytes ours = Encode(c.pass);
        // The sizing pass and the encoder must agree for every body before the bytes are compared
        // with rpcgen.
        EXPECT_EQ(Size(c.pass), ours.size()) << c.type;
        ExpectRpcgenAgrees(c.type, ours);
    }
}

}  // namespace kw_session_test

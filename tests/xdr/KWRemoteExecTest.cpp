// The remote-execution family: its code table, every body through our codecs and rpcgen's, the
// counted byte buffer, the device lists, the shared reply and the hidden password.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FamilyCheck.h"
#include "XdrTestUtil.h"
#include "xdrgen/KWRemoteExec.h"

using namespace xdrtest;

namespace kw_remote_exec_test {

using Lines = std::vector<std::string>;

// Bundles the family's name with its converter, its printer and its code-to-name lookup, so that
// ExpectCodeTable and ExpectBodiesRoundTrip can drive this family through the same calls they use
// for the others.
const Family kFamily = {"KWRemoteExec", kwsProt_KWRemoteExec, dbg_KWRemoteExec,
                        KWS_KWRemoteExec_PM_STRING};

// Lists every named code of the family in rising order with its name and its body type, or nullptr
// and 0 where the code has no body. Codes 0x3A000029 to 0x3A00002F are skipped, so the table jumps
// from ERASE_VOLUME's reply straight to 0x3A000030.
const std::vector<CodeRow>& Rows()
{
    // A function-local static is built on the first call and then shared by every test, so each
    // caller sees the same 45 rows by reference.
    static const std::vector<CodeRow> rows = {
        {0x3A000000, "KWEXEC_PM_MINMSGTYPE", nullptr, 0},
        {0x3A000001, "KWEXEC_PM_REQ_IS_ALIVE", nullptr, 0},
        {0x3A000002, "KWEXEC_PM_RSP_IS_ALIVE", XDRTEST_BODY(KWExecResponse)},
        {0x3A000003, "KWEXEC_PM_REQ_TEST_SERVER_CONNECTION",
         XDRTEST_BODY(KWExecTestServerConnectionReq)},
        {0x3A000004, "KWEXEC_PM_RSP_TEST_SERVER_CONNECTION", XDRTEST_BODY(KWExecResponse)},
        {0x3A000005, "KWEXEC_PM_REQ_TEST_CLIENT_CONNECTION",
         XDRTEST_BODY(KWExecTestClientConnectionReq)},
        {0x3A000006, "KWEXEC_PM_RSP_TEST_CLIENT_CONNECTION", XDRTEST_BODY(KWExecResponse)},
        {0x3A000007, "KWEXEC_PM_REQ_TEST_KWSESSION_SERVER_CONNECTION",
         XDRTEST_BODY(KWExecTestServerConnectionReq)},
        {0x3A000008, "KWEXEC_PM_RSP_TEST_KWSESSION_SERVER_CONNECTION",
         XDRTEST_BODY(KWExecResponse)},
        {0x3A000009, "KWEXEC_PM_REQ_TEST_KWSESSION_CLIENT_CONNECTION",
         XDRTEST_BODY(KWExecTestClientConnectionReq)},
        {0x3A00000A, "KWEXEC_PM_RSP_TEST_KWSESSION_CLIENT_CONNECTION",
         XDRTEST_BODY(KWExecResponse)},
        {0x3A00000B, "KWEXEC_PM_REQ_TEST_ORVANTA_SERVER_CONNECTION",
         XDRTEST_BODY(KWExecTestOrvantaServerConnectionReq)},
        {0x3A00000C, "KWEXEC_PM_RSP_TEST_ORVANTA_SERVER_CONNECTION", XDRTEST_BODY(KWExecResponse)},
        {0x3A00000D, "KWEXEC_PM_HOST_REQ_SANPATH_REPORT", XDRTEST_BODY(KWExecSANPathReportReq)},
        {0x3A00000E, "KWEXEC_PM_HOST_RSP_SANPATH_REPORT", XDRTEST_BODY(KWExecSANPathReportRsp)},
        {0x3A00000F, "KWEXEC_PM_HOST_REQ_GET_VIRTUAL_DEVICE_LIST",
         XDRTEST_BODY(KWExecGetVirtualDeviceListReq)},
        {0x3A000010, "KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_LIST",
         XDRTEST_BODY(KWExecGetVirtualDeviceListRsp)},
        {0x3A000011, "KWEXEC_PM_HOST_REQ_GET_VIRTUAL_LIB_ELEMENT_LIST",
         XDRTEST_BODY(KWExecGetVirtualLibraryElementsReq)},
        {0x3A000012, "KWEXEC_PM_HOST_RSP_GET_VIRTUAL_LIB_ELEMENT_LIST",
         XDRTEST_BODY(KWExecGetVirtualLibraryElementsRsp)},
        {0x3A000013, "KWEXEC_PM_HOST_REQ_MOVE_VIRTUAL_LIB_ELEMENT",
         XDRTEST_BODY(KWExecMoveVirtualLibraryElementReq)},
        {0x3A000014, "KWEXEC_PM_HOST_RSP_MOVE_VIRTUAL_LIB_ELEMENT", XDRTEST_BODY(KWExecResponse)},
        {0x3A000015, "KWEXEC_PM_HOST_REQ_GET_VIRTUAL_DEVICE_STATUS",
         XDRTEST_BODY(KWExecGetVirtualDeviceSatusReq)},
        {0x3A000016, "KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_STATUS",
         XDRTEST_BODY(KWExecGetVirtualDeviceSatusRsp)},
        {0x3A000017, "KWEXEC_PM_HOST_REQ_UPDATE_VIRTUAL_DEVICE",
         XDRTEST_BODY(KWExecUpdateVirtualDeviceReq)},
        {0x3A000018, "KWEXEC_PM_HOST_RSP_UPDATE_VIRTUAL_DEVICE", XDRTEST_BODY(KWExecResponse)},
        {0x3A000019, "KWEXEC_PM_HOST_REQ_REMOVE_VIRTUAL_DEVICE",
         XDRTEST_BODY(KWExecRemoveVirtualDeviceReq)},
        {0x3A00001A, "KWEXEC_PM_HOST_RSP_REMOVE_VIRTUAL_DEVICE", XDRTEST_BODY(KWExecResponse)},
        {0x3A00001B, "KWEXEC_PM_HOST_REQ_SET_VIRTUAL_DEVICE_STATUS",
         XDRTEST_BODY(KWExecSetVirtualDeviveSatusReq)},
        {0x3A00001C, "KWEXEC_PM_HOST_RSP_SET_VIRTUAL_DEVICE_STATUS", XDRTEST_BODY(KWExecResponse)},
        {0x3A00001D, "KWEXEC_PM_HOST_REQ_SET_VIRTUAL_LIB_ELEMENT",
         XDRTEST_BODY(KWExecSetVirtualLibraryElementReq)},
        {0x3A00001E, "KWEXEC_PM_HOST_RSP_SET_VIRTUAL_LIB_ELEMENT", XDRTEST_BODY(KWExecResponse)},
        {0x3A00001F, "KWEXEC_PM_HOST_REQ_GET_CURRENT_VOLUME",
         XDRTEST_BODY(KWExecGetCurrentVolumeReq)},
        {0x3A000020, "KWEXEC_PM_HOST_RSP_GET_CURRENT_VOLUME",
         XDRTEST_BODY(KWExecGetCurrentVolumeRsp)},
        {0x3A000021, "KWEXEC_PM_HOST_REQ_READ_DATA_FOR_DRIVE",
         XDRTEST_BODY(KWExecReadDataForDriveReq)},
        {0x3A000022, "KWEXEC_PM_HOST_RSP_READ_DATA_FOR_DRIVE",
         XDRTEST_BODY(KWExecReadDataForDriveRsp)},
        {0x3A000023, "KWEXEC_PM_HOST_REQ_WRITE_DATA_FOR_DRIVE",
         XDRTEST_BODY(KWExecWriteDataForDriveReq)},
        {0x3A000024, "KWEXEC_PM_HOST_RSP_WRITE_DATA_FOR_DRIVE",
         XDRTEST_BODY(KWExecWriteDataForDriveRsp)},
        {0x3A000025, "KWEXEC_PM_HOST_REQ_GET_LAST_FILE_MARK",
         XDRTEST_BODY(KWExecGetLastFileMarkReq)},
        {0x3A000026, "KWEXEC_PM_HOST_RSP_GET_LAST_FILE_MARK",
         XDRTEST_BODY(KWExecGetLastFileMarkRsp)},
        {0x3A000027, "KWEXEC_PM_HOST_REQ_ERASE_VOLUME", XDRTEST_BODY(KWExecEraseVolumeReq)},
        {0x3A000028, "KWEXEC_PM_HOST_RSP_ERASE_VOLUME", XDRTEST_BODY(KWExecResponse)},
        {0x3A000030, "KWEXEC_PM_REQ_TEST_KWSESSION_CLIENT_CONNECTION2",
         XDRTEST_BODY(KWExecTestClientConnection2Req)},
        {0x3A000031, "KWEXEC_PM_HOST_REQ_RECALL_FILE", XDRTEST_BODY(KWExecRecallFile)},
        {0x3A000032, "KWEXEC_PM_HOST_REQ_RECALL_FILE_RESPONSE", XDRTEST_BODY(KWExecRecallResponse)},
        {0x3A000033, "KWEXEC_PM_SERVICE_HANG_CHECK", XDRTEST_BODY(ServiceHangCheck)},
    };
    // The table is returned by reference, so callers must not keep pointers into a copy.
    return rows;
}

// Writes v as four big-endian bytes, the way XDR sends a 32-bit word: Word(3) gives 00 00 00 03
// and Word(0x80070306u) gives 80 07 03 06.
Bytes Word(uint32_t v)
{
    return Hex({v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF});
}

// A present string as it travels: length word, bytes, zero fill to a multiple of 4.
Bytes Text(const std::string& text)
{
    // The length word comes first and counts only the characters, so no NUL is sent.
    Bytes out = Word(static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    // Rounds the total up to the next multiple of 4 with zero bytes: "0:0" gives 4 + 3 = 7 bytes,
    // padded to 8, while "none" gives exactly 8 and gets no fill.
    out.resize((out.size() + 3) / 4 * 4, 0);
    return out;
}

// Appends more to the end of to in place, so the expected wire can be built piece by piece in the
// same order as the fields.
void Append(Bytes& to, const Bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Runs this family's converter through the shared helper. position defaults to nullptr, so callers
// that do not check how many bytes were used can leave it out.
int Convert(enum xdr_op op, std::vector<char>& buffer, uint32_t code, void* record,
            uint32_t* size, int* processed, u_int* position = nullptr)
{
    return xdrtest::Convert(kwsProt_KWRemoteExec, op, buffer, code, record, size, processed,
                            position);
}

// Checks the row count and the bodiless rows first, so that a row added or dropped in the schema
// fails here with a count rather than deep inside the shared check.
TEST(KWRemoteExec, CodeTable)
{
    // 45 named codes: 0x3A000000 to 0x3A000028 make 41, and 0x3A000030 to 0x3A000033 add 4 more.
    ASSERT_EQ(Rows().size(), 45u);
    // Only MINMSGTYPE and REQ_IS_ALIVE carry no body; every other code, the MAXMSGTYPE-style
    // boundary included, has a record.
    EXPECT_EQ(std::count_if(Rows().begin(), Rows().end(),
                            [](const CodeRow& r) { return r.body == nullptr; }),
              2);
    // The unused codes inside the family's range, the code above its last and other families.
    ExpectCodeTable(kFamily, Rows(),
                    {0x3A000029u, 0x3A00002Au, 0x3A00002Bu, 0x3A00002Cu, 0x3A00002Du, 0x3A00002Eu,
                     0x3A00002Fu, 0x3A000034u, 0x3A01FFFFu, 0x023E0001u, 0x4B000009u});
}

// Pins how many record types the rpcgen side knows for this family, so that a schema change shows
// up here before the round trips are compared.
TEST(KWRemoteExec, EveryBodyRoundTrips)
{
    EXPECT_EQ(rpcgen_record_count("KWRemoteExec"), 32);
    ExpectBodiesRoundTrip(kFamily, Rows());
}

TEST(KWRemoteExec, ByteBufferTakesOneWordPerByte)
{
    // Three bytes cover the three cases of the char codec: a printable byte, a byte with its top
    // bit set, and zero.
    char bytes[] = {'A', '\xFF', '\0'};
    KWExecReadDataForDriveRsp reply;
    reply.cBuf.cBuf_len = 3;
    reply.cBuf.cBuf_val = bytes;
    reply.lActualByteLen = 3;
    reply.success = 1;
    char noError[] = "";
    reply.sLastError = noError;
    auto pass = [&](XDR* x) { return xdr_KWExecReadDataForDriveRsp(x, &reply); };
    // The counted buffer sends its length word and then each char in a word of its own, so the
    // three bytes take 16 bytes on the wire, not 8.
    Bytes wire = Encode(pass);
    // A char travels sign-extended, as the platform's char codec writes it.
    Bytes expected = Hex({0, 0, 0, 3, 0, 0, 0, 'A', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    // After the buffer come the words 3 and 1, then two zero words; the last of these is the
    // length of the empty sLastError, which has no bytes or fill after it.
    Append(expected, Word(3));
    Append(expected, Word(1));
    Append(expected, Word(0));
    Append(expected, Word(0));
    EXPECT_EQ(wire, expected);
    // The sizing pass must predict exactly the encoded length, or callers that size their buffer
    // first would end up short.
    EXPECT_EQ(Size(pass), wire.size());

    KWExecReadDataForDriveRsp decoded;
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_KWExecReadDataForDriveRsp(x, &decoded); }));
    // The decoded length is checked as an assertion because the memcmp below reads cBuf_len bytes
    // from cBuf_val.
    ASSERT_EQ(decoded.cBuf.cBuf_len, 3u);
    EXPECT_EQ(std::memcmp(decoded.cBuf.cBuf_val, bytes, 3), 0);
    EXPECT_EQ(decoded.lActualByteLen, 3u);
    EXPECT_STREQ(decoded.sLastError, "");

    // The printer writes each buffer element on its own line, with its index, as a character.
    xdr_KWExecReadDataForDriveRsp_dbg(Out, &decoded, "rsp", 0);
    Lines lines = Take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\tcBuf[0]=A"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\tlActualByteLen=3"), lines.end());

    // Freeing must release the decoded buffer and reset its pointer, so that a second free of the
    // same record finds nothing to release.
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_KWExecReadDataForDriveRsp(x, &decoded); }));
    EXPECT_EQ(decoded.cBuf.cBuf_val, nullptr);
    ExpectRpcgenAgrees("KWExecReadDataForDriveRsp", wire);
}

// Device n of a list: its k-th text reads "<n>:<k>", its k-th number is 100 * n + k.
class Devices {
public:
    // The 24 fields in wire order: T a text, N a number.
    static constexpr const char* kKinds = "TTTTTTTTTNTTNNNNNNNNNNNT";

    void Fill(KWEDeviceInfo& d, int n)
    {
        // The twelve text fields, listed in the order they appear on the wire. Index k here must
        // be the k-th 'T' of kKinds, because Wire numbers the texts with its own running counter.
        char** texts[] = {&d.m_sHost,       &d.m_sVendor,       &d.m_sModel,
                          &d.m_sFirmware,   &d.m_sOEMVendor,    &d.m_sOEMModel,
                          &d.m_sOEMFirmware, &d.m_sSerialNumber, &d.m_sWWN,
                          &d.m_sAccessPath, &d.m_sScsiPort,     &d.m_sDriveIdentifierMapString};
        // The twelve number fields, in wire order, paired with the 'N' entries of kKinds by index
        // in the same way as the texts.
        int32_t* numbers[] = {&d.m_iScsiDeviceType, &d.m_iScsiBus,          &d.m_iScsiTarget,
                              &d.m_iScsiLun,        &d.m_iDriveCount,       &d.m_iDriveBaseAddress,
                              &d.m_iSlotCount,      &d.m_iSlotBaseAddress,  &d.m_iIEPortCount,
                              &d.m_iIEPortBaseAddress, &d.m_iBarCodeReader, &d.m_iConcurrencyLimit};
        // There are exactly 12 of each kind, so one index fills both arrays. Device 1's last
        // number, for example, is 100 * 1 + 11 = 111.
        for (int k = 0; k < 12; ++k) {
            // The record holds only pointers, so the strings live in text_. That means n must be 0
            // or 1, and the Devices object must outlive every record it fills.
            text_[n][k] = std::to_string(n) + ":" + std::to_string(k);
            *texts[k] = text_[n][k].data();
            *numbers[k] = 100 * n + k;
        }
    }

    // Builds a device's expected bytes from kKinds alone, independent of the codec. Texts and
    // numbers keep separate counters, so the tenth field, the first 'N', is number 0, giving 100 *
    // n.
    static Bytes Wire(int n)
    {
        Bytes out;
        int text = 0;
        int number = 0;
        for (const char* kind = kKinds; *kind != '\0'; ++kind) {
            // Each 'T' becomes a padded counted text and each 'N' a big-endian word, so the layout
            // follows kKinds character by character.
            if (*kind == 'T')
                Append(out, Text(std::to_string(n) + ":" + std::to_string(text++)));
            else
                Append(out, Word(static_cast<uint32_t>(100 * n + number++)));
        }
        return out;
    }

private:
    // Two devices with twelve texts each; Fill points the record fields into this storage.
    std::string text_[2][12];
};

TEST(KWRemoteExec, DeviceListCarriesEachDeviceFieldByField)
{
    // The interleaving is checked first because Wire trusts kKinds to hold 12 'T' and 12 'N'
    // entries in schema order.
    ASSERT_EQ(std::strlen(Devices::kKinds), 24u);
    Devices devices;
    KWEDeviceInfo list[2];
    devices.Fill(list[0], 0);
    devices.Fill(list[1], 1);
    KWExecGetVirtualDeviceListRsp reply;
    reply.theDeviceInfo.theDeviceInfo_len = 2;
    reply.theDeviceInfo.theDeviceInfo_val = list;
    reply.success = 1;
    // A value with its top bit set, so the printout below shows whether it is printed as unsigned.
    reply.ulLastError = 0x80070306u;
    char error[] = "none";
    reply.sLastError = error;
    auto pass = [&](XDR* x) { return xdr_KWExecGetVirtualDeviceListRsp(x, &reply); };
    Bytes wire = Encode(pass);

    // The expected reply: the device count, each device in order, then success, ulLastError and
    // sLastError.
    Bytes expected = Word(2);
    Append(expected, Devices::Wire(0));
    Append(expected, Devices::Wire(1));
    Append(expected, Word(1));
    Append(expected, Word(0x80070306u));
    Append(expected, Text("none"));
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(Size(pass), wire.size());
    ExpectRpcgenAgrees("KWExecGetVirtualDeviceListRsp", wire);

    // The update request carries the same list behind the library's id.
    KWExecUpdateVirtualDeviceReq update;
    char lib[] = "lib";
    update.sLibId = lib;
    update.theDeviceList.theDeviceList_len = 2;
    update.theDeviceList.theDeviceList_val = list;
    Bytes updateWire = Encode([&](XDR* x) { return xdr_KWExecUpdateVirtualDeviceReq(x, &update); });
    // "lib" takes 4 + 4 = 8 bytes and is skipped. The last 16 bytes of the reply (success 4,
    // ulLastError 4, "none" 8) are dropped. What remains must match byte for byte: the same count
    // and devices, with nothing after them.
    EXPECT_EQ(Bytes(updateWire.begin() + 8, updateWire.end()),
              Bytes(expected.begin(), expected.end() - 16));

    KWExecGetVirtualDeviceListRsp decoded;
    ASSERT_TRUE(
        Decode(wire, [&](XDR* x) { return xdr_KWExecGetVirtualDeviceListRsp(x, &decoded); }));
    ASSERT_EQ(decoded.theDeviceInfo.theDeviceInfo_len, 2u);
    // Device 1 holds texts "1:k" and numbers 100 + k, so its last text is "1:11" and its last
    // number is 111.
    const KWEDeviceInfo& second = decoded.theDeviceInfo.theDeviceInfo_val[1];
    EXPECT_STREQ(second.m_sHost, "1:0");
    EXPECT_STREQ(second.m_sDriveIdentifierMapString, "1:11");
    EXPECT_EQ(second.m_iConcurrencyLimit, 111);

    // Each device prints under the field's name with its index, one level below the body.
    EXPECT_EQ(dbg_KWRemoteExec(KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_LIST,
                               reinterpret_cast<const char*>(&decoded), Out),
              1);
    Lines lines = Take();
    // 2 banners + 2 body start/end lines + 2 devices × (24 fields + their own start/end) + 3
    // trailing fields = 59 lines.
    ASSERT_EQ(lines.size(), 2u + 2 + 2 * (24 + 2) + 3);
    EXPECT_EQ(lines[0], "Debug start (Message in KWRemoteExec subsystem) ****");
    EXPECT_EQ(lines[1], "\tDebug KWExecGetVirtualDeviceListRsp start==>");
    EXPECT_EQ(lines[2], "\t\tDebug theDeviceInfo[0] start==>");
    EXPECT_EQ(lines[3], "\t\t\tm_sHost=0:0");
    EXPECT_EQ(lines[12], "\t\t\tm_iScsiDeviceType=0");
    EXPECT_EQ(lines[27], "\t\t<==Debug theDeviceInfo[0] end");
    EXPECT_EQ(lines[28], "\t\tDebug theDeviceInfo[1] start==>");
    EXPECT_EQ(lines[52], "\t\t\tm_sDriveIdentifierMapString=1:11");
    EXPECT_EQ(lines[54], "\t\tsuccess=1");
    // 0x80070306 prints as the unsigned decimal 2147943174, with no minus sign.
    EXPECT_EQ(lines[55], "\t\tulLastError=2147943174");
    EXPECT_EQ(lines[56], "\t\tsLastError=none");
    EXPECT_EQ(lines[57], "\t<==Debug KWExecGetVirtualDeviceListRsp end");
    EXPECT_EQ(lines[58], "Debug end (Message in KWRemoteExec subsystem) ****");

    EXPECT_TRUE(
        Free([&](XDR* x) { return xdr_KWExecGetVirtualDeviceListRsp(x, &decoded); }));
    // Freeing the decoded reply releases the device array and resets its pointer.
    EXPECT_EQ(decoded.theDeviceInfo.theDeviceInfo_val, nullptr);
}

TEST(KWRemoteExec, TwelveRepliesShareTheCommonResponse)
{
    const uint32_t replies[] = {
        KWEXEC_PM_RSP_IS_ALIVE,
        KWEXEC_PM_RSP_TEST_SERVER_CONNECTION,
        KWEXEC_PM_RSP_TEST_CLIENT_CONNECTION,
        KWEXEC_PM_RSP_TEST_KWSESSION_SERVER_CONNECTION,
        KWEXEC_PM_RSP_TEST_KWSESSION_CLIENT_CONNECTION,
        KWEXEC_PM_RSP_TEST_ORVANTA_SERVER_CONNECTION,
        KWEXEC_PM_HOST_RSP_MOVE_VIRTUAL_LIB_ELEMENT,
        KWEXEC_PM_HOST_RSP_UPDATE_VIRTUAL_DEVICE,
        KWEXEC_PM_HOST_RSP_REMOVE_VIRTUAL_DEVICE,
        KWEXEC_PM_HOST_RSP_SET_VIRTUAL_DEVICE_STATUS,
        KWEXEC_PM_HOST_RSP_SET_VIRTUAL_LIB_ELEMENT,
        KWEXEC_PM_HOST_RSP_ERASE_VOLUME,
    };
    // Counts the rows whose body is KWExecResponse, so that a reply added to or removed from the
    // table without updating this list fails here.
    size_t shared = std::count_if(Rows().begin(), Rows().end(), [](const CodeRow& r) {
        return r.body != nullptr && std::strcmp(r.body, "KWExecResponse") == 0;
    });
    EXPECT_EQ(shared, std::size(replies));

    // success 0, ulLastError 5, then "failed" as its length word 6, six bytes and two fill bytes:
    // 20 bytes in all.
    std::vector<char> wire = {0,   0,   0,   0,   0,   0,   0, 5, 0, 0,
                              0,   6,   'f', 'a', 'i', 'l', 'e', 'd', 0, 0};
    for (uint32_t code : replies) {
        SCOPED_TRACE(KWS_KWRemoteExec_PM_STRING(code));
        KWExecResponse reply;
        // Room for exactly one KWExecResponse, so the converter decodes instead of asking for more
        // room.
        uint32_t size = sizeof reply;
        int processed = 0;
        u_int consumed = 0;
        ASSERT_EQ(Convert(XDR_DECODE, wire, code, &reply, &size, &processed, &consumed), 1);
        EXPECT_EQ(processed, 1);
        // The whole 20-byte body must be read for every code, since all twelve replies share one
        // layout.
        EXPECT_EQ(consumed, wire.size());
        EXPECT_EQ(reply.success, 0);
        EXPECT_EQ(reply.ulLastError, 5u);
        EXPECT_STREQ(reply.sLastError, "failed");
        // Freeing each reply before the next pass keeps the decoded text from one code from being
        // reused by the next.
        EXPECT_EQ(Convert(XDR_FREE, wire, code, &reply, &size, &processed), 1);
        EXPECT_EQ(reply.sLastError, nullptr);
    }

    // The liveness request has no body: nothing is read, nothing is touched.
    KWExecResponse untouched;
    // The values -1 and 99 show which outputs the converter writes for a code without a body: it
    // still reports 1, sets processed and the position to 0, and leaves the record as it was
    // constructed.
    uint32_t size = sizeof untouched;
    int processed = -1;
    u_int consumed = 99;
    EXPECT_EQ(Convert(XDR_DECODE, wire, KWEXEC_PM_REQ_IS_ALIVE, &untouched, &size, &processed,
                      &consumed),
              1);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(untouched.sLastError, nullptr);
}

TEST(KWRemoteExec, DecodeAsksForRoomFirst)
{
    const uint32_t hostSize = sizeof(KWExecTestClientConnection2Req);
    // Pins the host size for both pointer widths, because decode compares the room it is given
    // against this size.
    EXPECT_EQ(hostSize, sizeof(void*) == 8 ? 48u : 32u);

    KWExecTestClientConnection2Req request;
    char host[] = "client";
    char mangled[] = "server*client*8400";
    request.sHostName = host;
    request.iPort = 8400;
    request.sMangledServerHostName = mangled;
    request.iServerPlatformType = 3;
    std::vector<char> buffer(256);
    uint32_t size = 0;
    int processed = 0;
    ASSERT_EQ(Convert(XDR_ENCODE, buffer, KWEXEC_PM_REQ_TEST_KWSESSION_CLIENT_CONNECTION2,
                      &request, &size, &processed),
              1);

    KWExecTestClientConnection2Req decoded;
    // One byte short: the converter must refuse before writing anything into the record.
    size = hostSize - 1;
    processed = -1;
    u_int position = 99;
    // A refused decode returns 0, sets processed to 0 and the position to 0, and writes the size
    // it needs into size.
    EXPECT_EQ(Convert(XDR_DECODE, buffer, KWEXEC_PM_REQ_TEST_KWSESSION_CLIENT_CONNECTION2,
                      &decoded, &size, &processed, &position),
              0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(size, hostSize);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(decoded.sHostName, nullptr);

    // size now holds the reported need, so the same call succeeds. This is the ask, then retry,
    // order that callers are expected to follow.
    ASSERT_EQ(Convert(XDR_DECODE, buffer, KWEXEC_PM_REQ_TEST_KWSESSION_CLIENT_CONNECTION2,
                      &decoded, &size, &processed),
              1);
    EXPECT_EQ(processed, 1);
    EXPECT_STREQ(decoded.sHostName, "client");
    // sServerHostName was never assigned in the request, and it comes back absent.
    EXPECT_EQ(decoded.sServerHostName, nullptr);
    EXPECT_STREQ(decoded.sMangledServerHostName, mangled);
    EXPECT_EQ(decoded.iServerPlatformType, 3);
    EXPECT_EQ(Convert(XDR_FREE, buffer, KWEXEC_PM_REQ_TEST_KWSESSION_CLIENT_CONNECTION2,
                      &decoded, &size, &processed),
              1);
}

TEST(KWRemoteExec, PasswordOfASanPathReportPrintsHidden)
{
    char adapter[] = "iscsi0";
    char address[] = "10.0.0.7";
    char login[] = "operator";
    char password[] = "S3cr3tPw";
    KWExecSANPathReportReq request;
    request.sAdapterName = adapter;
    request.iBusNumber = 1;
    request.sIpAddress = address;
    request.sLogin = login;
    request.sPassword = password;
    request.iReportType = 2;
    Bytes wire = Encode([&](XDR* x) { return xdr_KWExecSANPathReportReq(x, &request); });
    // The password travels as it is: only the printed form hides it.
    Bytes tail = Text("operator");
    Append(tail, Text("S3cr3tPw"));
    Append(tail, Word(2));
    ASSERT_GE(wire.size(), tail.size());
    // The tail length is cast so it can be subtracted from the end iterator, comparing only the
    // final 28 bytes of the encoding.
    EXPECT_EQ(Bytes(wire.end() - static_cast<long>(tail.size()), wire.end()), tail);
    ExpectRpcgenAgrees("KWExecSANPathReportReq", wire);

    EXPECT_EQ(dbg_KWRemoteExec(KWEXEC_PM_HOST_REQ_SANPATH_REPORT,
                               reinterpret_cast<const char*>(&request), Out),
              1);
    // iTarget and iOSlun, never assigned here, print as 0. The password line shows only the
    // marker, while the wire above still carries the text.
    EXPECT_EQ(Take(), (Lines{
                          "Debug start (Message in KWRemoteExec subsystem) ****",
                          "\tDebug KWExecSANPathReportReq start==>",
                          "\t\tsAdapterName=iscsi0",
                          "\t\tiBusNumber=1",
                          "\t\tiTarget=0",
                          "\t\tiOSlun=0",
                          "\t\tsIpAddress=10.0.0.7",
                          "\t\tsLogin=operator",
                          "\t\tsPassword=<hidden>",
                          "\t\tiReportType=2",
                          "\t<==Debug KWExecSANPathReportReq end",
                          "Debug end (Message in KWRemoteExec subsystem) ****",
                      }));
}

}  // namespace kw_remote_exec_test

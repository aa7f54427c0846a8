// The remote-execution and item-queue families reached through the session's family router by
// their family codes: size-first encoding, decoding with its room request, release, the bodiless
// liveness request and the debug printing with the SAN password hidden.
#include <string>
#include <vector>

#include "session/RouterFixture.h"
#include "xdr/xdr_orv.h"
#include "xdrgen/KWRemoteExec.h"
#include "xdrgen/KwGLR.h"

namespace remote_exec_item_queue_route_test {

using kwtest::LendingBackend;

class RemoteExecItemQueueRouteTest : public kwtest::SessionFixture {
protected:
    // Each call builds a new session over a LendingBackend made from m_record and m_lending,
    // replacing any earlier session. The limit is set first, and tests read m_lending.allocations
    // afterwards to see what was borrowed.
    CKwNetwork& Session()
    {
        m_lending.limit = 4096;
        m_session.reset(new CKwNetwork(new LendingBackend(m_record, m_lending)));
        return *m_session;
    }

    kwtest::FakeBackend::Record m_record;
    LendingBackend::Lending m_lending;
    std::unique_ptr<CKwNetwork> m_session;
};

// The family's own bytes for a body, from its converter directly.
std::vector<char> FamilyBytes(uint32_t code, void* record)
{
    // Reference bytes come from the family converter alone, with no router involved. The body is
    // encoded into a 4096-byte buffer, which is then trimmed to the position the encoder reached.
    std::vector<char> out(4096);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    EXPECT_EQ(kwsProt_KWRemoteExec(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
    out.resize(xdr_getpos(&xdrs));
    return out;
}

TEST_F(RemoteExecItemQueueRouteTest, RemoteExecutionBodiesTravelThroughTheRouter)
{
    CKwNetwork& session = Session();
    char host[] = "stowhand-1";
    char vol[] = "VOL001";
    KWEDeviceInfo devices[2];
    devices[0].m_sHost = host;
    devices[0].m_iSlotCount = 40;
    devices[1].m_sHost = host;
    devices[1].m_sSerialNumber = vol;
    KWExecGetVirtualDeviceListRsp reply;
    reply.theDeviceInfo.theDeviceInfo_len = 2;
    reply.theDeviceInfo.theDeviceInfo_val = devices;
    reply.success = 1;
    const std::vector<char> expected = FamilyBytes(KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_LIST, &reply);

    int xdrLen = 0;
    int hostLen = sizeof reply;
    int error = 0;
    // Size first: with no buffer and xdrLen 0, the router refuses with NO_SPACE and reports the
    // size needed, which must equal the reference length.
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_ENCODE, KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_LIST, nullptr,
                                    reinterpret_cast<char*>(&reply), &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_NO_SPACE);
    ASSERT_EQ(xdrLen, static_cast<int>(expected.size()));
    std::vector<char> out(expected.size());
    // With exactly that much room, the router's bytes match the converter's.
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_LIST, out.data(),
                                   reinterpret_cast<char*>(&reply), &xdrLen, &hostLen, error));
    EXPECT_EQ(out, expected);

    alignas(8) char small[8] = {};
    hostLen = sizeof small;
    // Decoding into 8 bytes is refused the same way, and hostLen is raised to the full reply size.
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_DECODE, KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_LIST, out.data(), small,
                                    &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_NO_SPACE);
    EXPECT_EQ(hostLen, static_cast<int>(sizeof(KWExecGetVirtualDeviceListRsp)));

    KWExecGetVirtualDeviceListRsp back;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_DECODE, KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_LIST, out.data(),
                                   reinterpret_cast<char*>(&back), &xdrLen, &hostLen, error));
    ASSERT_EQ(back.theDeviceInfo.theDeviceInfo_len, 2u);
    EXPECT_EQ(back.theDeviceInfo.theDeviceInfo_val[0].m_iSlotCount, 40);
    EXPECT_STREQ(back.theDeviceInfo.theDeviceInfo_val[1].m_sSerialNumber, "VOL001");
    EXPECT_EQ(back.theDeviceInfo.theDeviceInfo_val[1].m_sVendor, nullptr);
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&back), sizeof back);
    // Freeing releases the decoded device array and nulls its pointer, even though the body only
    // wraps the caller's struct as an external buffer.
    EXPECT_FALSE(session.FreeReceivedMessage(KWEXEC_PM_HOST_RSP_GET_VIRTUAL_DEVICE_LIST, &body).IsError());
    EXPECT_EQ(back.theDeviceInfo.theDeviceInfo_val, nullptr);

    // The liveness request has no body: nothing to convert, nothing borrowed.
    const int before = m_lending.allocations;
    xdrLen = 0;
    hostLen = 0;
    EXPECT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, KWEXEC_PM_REQ_IS_ALIVE, nullptr, nullptr, &xdrLen, &hostLen, error));
    EXPECT_EQ(xdrLen, 0);
    EXPECT_EQ(m_lending.allocations, before);
    // The code-to-name lookups give the primitive's name, or "UNKNOWN" for a code they do not
    // know.
    EXPECT_STREQ(KWS_PRIM_STRING(KWEXEC_PM_SERVICE_HANG_CHECK), "KWEXEC_PM_SERVICE_HANG_CHECK");
    EXPECT_STREQ(KWN_PRIM_STRING(0x3A000029), "UNKNOWN");
}

TEST_F(RemoteExecItemQueueRouteTest, ItemQueueBodiesTravelThroughTheRouter)
{
    CKwNetwork& session = Session();
    GetNextItemReply_t reply;
    reply.result = 1;
    reply.scannerType = 4;
    std::vector<char> out(64);
    int xdrLen = static_cast<int>(out.size());
    int hostLen = sizeof reply;
    int error = 0;
    // Encoding changes xdrLen from the room given, 64, to the bytes used.
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, GET_NEXT_ITEM_REP, out.data(), reinterpret_cast<char*>(&reply),
                                   &xdrLen, &hostLen, error));
    ASSERT_EQ(xdrLen, 12);
    EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + 12),
              (std::vector<char>{0, 0, 0, 1, 0, 0, 0, 4, '\xFF', '\xFF', '\xFF', '\xFF'}));

    GetNextItemReply_t back;
    // itemName is nulled before decoding, so the check below shows decoding left it null rather
    // than reading a leftover pointer.
    back.itemName = nullptr;
    hostLen = sizeof back;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_DECODE, GET_NEXT_ITEM_REP, out.data(), reinterpret_cast<char*>(&back),
                                   &xdrLen, &hostLen, error));
    EXPECT_EQ(back.scannerType, 4);
    EXPECT_EQ(back.itemName, nullptr);

    // A code above the family's last: no body, passed through.
    xdrLen = 0;
    hostLen = 0;
    EXPECT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, 0x023E0007, nullptr, nullptr, &xdrLen, &hostLen, error));
    EXPECT_EQ(xdrLen, 0);
}

TEST_F(RemoteExecItemQueueRouteTest, BothFamiliesPrintThroughTheRouter)
{
    // The debug setting is written before Session() builds the session, and m_xdrDebug is checked
    // on the session built after it.
    SetNumber("Session", "nXdrDebugEnabled", 1);
    CKwNetwork& session = Session();
    ASSERT_TRUE(session.m_xdrDebug);
    CapturingDebugLog log;

    char recipient[] = "scanner-3";
    GenericMessage_t message;
    message.recipient = recipient;
    // Each family prints between its own start and end lines, with the record's fields indented
    // below.
    EXPECT_TRUE(session.DebugXdr(GENERIC_MESSAGE, reinterpret_cast<char*>(&message), &CKwNetwork::xdrDebugCallback));

    char login[] = "operator";
    char password[] = "S3cr3tPw";
    KWExecSANPathReportReq report;
    report.sLogin = login;
    report.sPassword = password;
    EXPECT_TRUE(session.DebugXdr(KWEXEC_PM_HOST_REQ_SANPATH_REPORT, reinterpret_cast<char*>(&report),
                                 &CKwNetwork::xdrDebugCallback));

    const std::vector<std::string> printed = kwtest::LinesOf(log, "xdrDebugCallback");
    // Each expected line must start exactly one captured line.
    for (const char* line : {"Debug start (Message in KwGLR subsystem) ****", "\tDebug GenericMessage_t start==>",
                             "\t\trecipient=scanner-3", "Debug end (Message in KwGLR subsystem) ****",
                             "Debug start (Message in KWRemoteExec subsystem) ****",
                             "\tDebug KWExecSANPathReportReq start==>", "\t\tsLogin=operator",
                             "\t\tsPassword=<hidden>", "Debug end (Message in KWRemoteExec subsystem) ****"})
        EXPECT_EQ(kwtest::CountPrefix(printed, line), 1u) << line;
    // The password text appears in no printed line; only <hidden> stands in its place.
    for (const std::string& line : printed)
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
}

}  // namespace remote_exec_item_queue_route_test

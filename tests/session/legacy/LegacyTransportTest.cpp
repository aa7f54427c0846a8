// The legacy session's protocol rules and byte transport: versions and maximum body sizes, the
// header it fills, its network buffers, the NexServe host name, the liveness-checked send, exact
// reads, the staging buffer and the wait for data.
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/HighDescriptors.h"
#include "foundation/FXErrorUtil.h"
#include "session/legacy/CMsgStagingBuf.h"
#include "session/legacy/LegacyWireFixture.h"

namespace legacy_transport_test {

using kwtest::LegacyWireFixture;

// Fixture over the legacy wire fixture: Connect sets up the ends m_a and m_b, Legacy wraps an end
// in a session kept in la or lb, and LastError, WriteRaw and ReadRaw read errors and move raw
// bytes.
class LegacyTransportTest : public LegacyWireFixture {
protected:
    // Checks the status an aborting session leaves behind: getLastStatus must report one, with
    // errtype 2, close 2 and the errnum the caller expects for that failure path.
    static void ExpectAbortStatus(KWSessionDeprecated& session, uint32_t code)
    {
        kwsStatus status{};
        // ASSERT_EQ in a helper returns only from the helper, so the calling test keeps running
        // after a failed status fetch.
        ASSERT_EQ(1, session.getLastStatus(&status));
        EXPECT_EQ(2u, static_cast<uint32_t>(status.errtype));
        EXPECT_EQ(code, status.errnum);
        EXPECT_EQ(2u, static_cast<uint32_t>(status.close));
    }
};

TEST_F(LegacyTransportTest, VersionRulesAndNegotiation)
{
    KWSessionDeprecated session;
    // The probes sit on each side of the band edges: 2 and 15 bound the low band, 260 and 263 fall
    // outside 261 to 262, 264 stands alone between 263 and 265, and 4096 and 4100 bound the top
    // band.
    for (uint32_t version : {3u, 14u, 261u, 262u, 264u, 4097u, 4099u})
        EXPECT_TRUE(session.validateProtocolVersion(version)) << version;
    for (uint32_t version : {2u, 15u, 260u, 263u, 265u, 4096u, 4100u})
        EXPECT_FALSE(session.validateProtocolVersion(version)) << version;

    // 4100 is outside the accepted set, so the setter refuses it and leaves KWS_SC_INVARGUMENT.
    EXPECT_EQ(0, session.setLocalProtocolVersion(4100));
    EXPECT_EQ(KWS_SC_INVARGUMENT, LastError(session));
    ASSERT_EQ(1, session.setLocalProtocolVersion(4099));
    // In the cases checked, negotiation takes the lower of local and remote: local 4099 against
    // remote 4100 gives 4099, and remote 14 gives 14.
    session.ulProtocolRemMember = 4100;
    ASSERT_EQ(1, session.negotiateProtocolVersion());
    EXPECT_EQ(4099u, session.ulProtocolNegMember);
    session.ulProtocolRemMember = 14;
    ASSERT_EQ(1, session.negotiateProtocolVersion());
    EXPECT_EQ(14u, session.ulProtocolNegMember);
    // 263 is not a valid version, so negotiation fails with KWS_SC_INVPROTOCOL.
    session.ulProtocolRemMember = 263;
    EXPECT_EQ(0, session.negotiateProtocolVersion());
    EXPECT_EQ(KWS_SC_INVPROTOCOL, LastError(session));
    EXPECT_EQ(14u, session.ulProtocolNegMember) << "a failed negotiation keeps the value";

    // 12 is refused and 13 accepted, which marks where the process info message starts.
    EXPECT_FALSE(session.shouldSendProcessInfoMsg(12));
    EXPECT_TRUE(session.shouldSendProcessInfoMsg(13));
}

TEST_F(LegacyTransportTest, MaxDataRulesAndTheHeaderBeforeNegotiation)
{
    KWSessionDeprecated session;
    // 65512 is the largest accepted maxdata; 65513 fails, and the error text names the limit.
    EXPECT_EQ(0, session.setLocalMaxData(65513));
    EXPECT_EQ(KWS_SC_INVARGUMENT, LastError(session));
    char* text = nullptr;
    uint32_t code = 0;
    // getLastError hands back the message through the pointer, which the test reads as a C string.
    session.getLastError(&code, &text);
    EXPECT_NE(std::string(text).find("Maxdata > 65512"), std::string::npos) << text;
    EXPECT_EQ(1, session.setLocalMaxData(65512));
    // A remote 4000 below the local 65512 negotiates to 4000.
    session.ulMaxDataRemMember = 4000;
    EXPECT_EQ(1, session.negotiateMaxData());
    EXPECT_EQ(4000u, session.ulMaxDataNegMember);

    kwsHostProtocolHeader header{};
    // pversion is preset to 77 so the test can see whether a refused setup writes the header.
    header.pversion = 77;
    // 0x09000102 is refused with KWS_SC_INVMSGTYPE, while 0x09000203 is accepted below.
    EXPECT_EQ(0, session.setupProtocolHeader(0x09000102, 0x09000000, 0, &header));
    EXPECT_EQ(KWS_SC_INVMSGTYPE, LastError(session));
    EXPECT_EQ(77u, header.pversion) << "a refused header is not touched";
    // With no local version set, pversion comes out as 4099; maxdata is the local 65512, not the
    // negotiated 4000; and netLen starts at 0.
    ASSERT_EQ(1, session.setupProtocolHeader(0x09000203, 0x09000000, 4, &header));
    EXPECT_EQ(4099u, header.pversion);
    EXPECT_EQ(65512u, header.maxdata);
    EXPECT_EQ(0x09000203u, header.messageType);
    EXPECT_EQ(4u, header.flags);
    EXPECT_EQ(0u, header.netLen);
}

TEST_F(LegacyTransportTest, NetworkBuffersComeInBlocksOf16384)
{
    KWSessionDeprecated session;
    struct Case {
        uint32_t size;
        uint32_t after;
    };
    // Size plus 24 is rounded up to a multiple of 16384, and then the 24 is taken back off:
    // 16361+24=16385 rounds to 32768, giving 32744; 100 becomes 16360; 65512+24=65536 is already
    // exact.
    for (const Case& c : {Case{16360, 16360}, Case{16361, 32744}, Case{100, 16360}, Case{65512, 65512}}) {
        kwsNetDataProtocol* buffer = new kwsNetDataProtocol[8];
        uint32_t size = c.size;
        // The call must update both buffer and size in place, since the test then writes up to the
        // grown size and frees the pointer it gets back.
        session.allocateNetworkProtocolStruct(buffer, size);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(c.after, size) << c.size;
        EXPECT_EQ(0u, (size + 24) % 16384);
        // The whole block is usable: a sanitizer build reports a write past the allocation.
        buffer[size + 23] = 1;
        delete[] buffer;
    }
}

TEST_F(LegacyTransportTest, TheNexServeHostNameComesFromTheRole)
{
    // Platform type 1 goes in the Base section and a host name in the NexServe section; the
    // NexServe role copies that name into sRemoteHostnameMember.
    SetString("Base", "nPLATTYPE", "1");
    SetString("NexServe", "sNSHOSTNAME", "ns.example");
    KWSessionDeprecated session("somewhere");
    session.getVarIzuzod(KWS_PLATFORM_NEXSERVE);
    EXPECT_STREQ("ns.example", session.sRemoteHostnameMember);
    // Switching role replaces the earlier name, so NexNetChild leaves the member empty.
    session.getVarIzuzod(KWS_PLATFORM_NEXNETCHILD);
    EXPECT_STREQ("", session.sRemoteHostnameMember);
    // A role this machine does not have names nobody.
    session.getVarIzuzod(KWS_PLATFORM_STOWHAND);
    EXPECT_STREQ("", session.sRemoteHostnameMember);
}

TEST_F(LegacyTransportTest, CheckDataWaitingCountsWaitingBytes)
{
    Connect(false, false);
    la = Legacy(m_a);
    // count starts at 99 so the test can tell that a 0 result is actually written.
    uint32_t count = 99;
    CJySocket ready;
    ASSERT_EQ(1, la->checkDataWaiting(&count, &ready, 0));
    EXPECT_EQ(0u, count);
    // Once three bytes are waiting, a wait of 5 reports 3 and hands back a ready socket that
    // shares the session's descriptor.
    WriteRaw(m_b, "abc");
    ASSERT_EQ(1, la->checkDataWaiting(&count, &ready, 5));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(ready.GetDescriptor(), la->iSocketMember.GetDescriptor());
    // Null count and ready pointers are refused with KWS_SC_MISSARGUMENT.
    EXPECT_EQ(0, la->checkDataWaiting(nullptr, nullptr, 0));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(*la));
}

TEST_F(LegacyTransportTest, CheckDataWaitingSeesAClosedPeerAndRefusesOtherStates)
{
    Connect(false, false);
    la = Legacy(m_a);
    // The closed peer makes the wait fail as a lost connection: the state falls back to INIT with
    // LostConnection as the previous state, the socket is closed and the session aborts.
    m_b.Close();
    uint32_t count = 0;
    EXPECT_EQ(0, la->checkDataWaiting(&count, nullptr, 5));
    EXPECT_EQ(KWS_SC_LOSTCONNECTION, LastError(*la));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), la->ulStateMember);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_LostConnection), la->ulPreviousStateMember);
    EXPECT_EQ(-1, la->iSocketMember.GetDescriptor());
    ExpectAbortStatus(*la, 0x09000022u);

    // A session built in KWS_STATE_CONNECTED refuses the wait with KWS_SC_INVSTATE; DropLegacy and
    // the manual Close release both ends.
    CJySocket x;
    CJySocket y;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&x, &y).IsError());
    std::unique_ptr<KWSessionDeprecated> connected = Legacy(x, KWS_STATE_CONNECTED);
    EXPECT_EQ(0, connected->checkDataWaiting(&count, nullptr, 0));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(*connected));
    DropLegacy(connected, x);
    y.Close();
}

// Both ends beyond the 8,192 descriptors of a descriptor set: the liveness-checked send, the wait
// for data and the connection check take them.
TEST_F(LegacyTransportTest, TheWaitsTakeHighDescriptors)
{
    kwtest::HighDescriptors high;
    // WhyNot returns a reason when descriptors cannot be moved that high, and the test is then
    // skipped.
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    Connect(false, false);
    for (CJySocket* end : {&m_a, &m_b}) {
        // Each end is reattached on a descriptor at or above kHighDescriptor.
        end->AttachConnectedSocket(high.MoveUp(end->GetDescriptor()));
        ASSERT_GE(end->GetDescriptor(), kwtest::kHighDescriptor);
    }
    la = Legacy(m_a);
    lb = Legacy(m_b);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(1, la->sendBytes(la->iSocketMember, bytes, sizeof bytes));
    uint32_t count = 0;
    CJySocket ready;
    ASSERT_EQ(1, lb->checkDataWaiting(&count, &ready, 5));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(ready.GetDescriptor(), m_b.GetDescriptor());
    // lb holds 4 unread bytes, so the check that wants no waiting data fails; la has none and
    // passes with a zero wait.
    EXPECT_EQ(1, lb->checkConnection(5, false));
    EXPECT_EQ(0, lb->checkConnection(5, true)) << "waiting data refuse a caller that wants none";
    EXPECT_EQ(1, la->checkConnection(0, false));
}

TEST_F(LegacyTransportTest, SendToAClosedPeerIsALostConnection)
{
    Connect(false, false);
    la = Legacy(m_a);
    // With the peer closed the send fails with KWS_SC_SSEND and the state becomes LostConnection,
    // while the reset case below ends in INIT.
    m_b.Close();
    const unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, la->sendBytes(la->iSocketMember, bytes, sizeof bytes));
    EXPECT_EQ(KWS_SC_SSEND, LastError(*la));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_LostConnection), la->ulStateMember);
}

TEST_F(LegacyTransportTest, SendWithUnreadDataPendingStillGoesOut)
{
    Connect(false, false);
    la = Legacy(m_a);
    // This byte arrives unread at la, yet the send still succeeds and m_b receives all four bytes.
    WriteRaw(m_b, "x");
    const unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(1, la->sendBytes(la->iSocketMember, bytes, sizeof bytes));
    EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), ReadRaw(m_b, 4));
}

TEST_F(LegacyTransportTest, AFailedSendClosesTheSocket)
{
    Connect(false, false);
    la = Legacy(m_a);
    // The send hook makes the send fail as a reset; the session then closes the socket, returns to
    // INIT and aborts with its own code.
    KWSessionDeprecatedTestAccess::setSendForTest(&kwtest::SendResetByPeer);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, la->sendBytes(la->iSocketMember, bytes, sizeof bytes));
    EXPECT_EQ(KWS_SC_SSEND, LastError(*la));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), la->ulStateMember);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_LostConnection), la->ulPreviousStateMember);
    EXPECT_EQ(-1, la->iSocketMember.GetDescriptor());
    ExpectAbortStatus(*la, 0x09000012u);
}

TEST_F(LegacyTransportTest, ReceiveBytesReadsExactlyAndFailsOnAnEarlyClose)
{
    Connect(false, false);
    la = Legacy(m_a);
    WriteRaw(m_b, "hello");
    unsigned char out[8] = {};
    // MSG_PEEK leaves the bytes queued, so the following read of 5 still gets all of "hello".
    EXPECT_EQ(2, la->receiveBytes(la->iSocketMember, out, 2, MSG_PEEK));
    EXPECT_EQ(5, la->receiveBytes(la->iSocketMember, out, 5, 0));
    EXPECT_EQ(0, memcmp(out, "hello", 5));
    // Only 2 of the 4 requested bytes arrive before the close, so the exact read fails with -1 and
    // KWS_SC_SRECV.
    WriteRaw(m_b, "ab");
    m_b.Close();
    EXPECT_EQ(-1, la->receiveBytes(la->iSocketMember, out, 4, 0));
    EXPECT_EQ(KWS_SC_SRECV, LastError(*la));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), la->ulStateMember);
}

TEST_F(LegacyTransportTest, AStagingBufferHandsOutWhatItHolds)
{
    KWSessionDeprecated session;
    CMsgStagingBuf staging;
    ASSERT_TRUE(staging.oBuffer.grow(6));
    memcpy(staging.oBuffer.data, "staged", 6);
    staging.iAvailable = 6;
    // While a staging buffer is set, receiveBytes serves from it, so an empty CJySocket is enough.
    session.setRcvStagingBuf(&staging);
    unsigned char out[8] = {};
    // 7 bytes are asked for but only 6 are held, so the read fails and neither count moves;
    // nothing is partly consumed.
    EXPECT_EQ(-1, session.receiveBytes(CJySocket(), out, 7, 0));
    EXPECT_EQ(6, staging.iAvailable);
    EXPECT_EQ(0, staging.iReadOffset);
    EXPECT_EQ(4, session.receiveBytes(CJySocket(), out, 4, 0));
    EXPECT_EQ(0, memcmp(out, "stag", 4));
    EXPECT_EQ(2, staging.iAvailable);
    EXPECT_EQ(4, staging.iReadOffset);
    // The pointer is cleared so the session does not keep referring to the local staging buffer.
    session.setRcvStagingBuf(nullptr);

    // reset returns to stage 0 wanting 24 bytes, with both counts at 0.
    staging.reset();
    EXPECT_EQ(0u, staging.eStage);
    EXPECT_EQ(24, staging.iStageWanted);
    EXPECT_EQ(0, staging.iAvailable);
    EXPECT_EQ(0, staging.iReadOffset);
}

}  // namespace legacy_transport_test

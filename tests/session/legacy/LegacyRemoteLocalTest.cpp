// The pieces of the legacy session's remote operations that need no daemon: the daemon's
// application message read off a connection, the address list built from a resolution reply, the
// fixed-size structures of file transfer and the file-transfer entry points that only refuse.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/KwNetwork.h"
#include "session/legacy/LegacyWireFixture.h"

namespace kwtest {
namespace legacy_remote_local_test {

// Fixture that wraps one end of a connected pair in a legacy session, so a test can write daemon
// bytes on m_b by hand and check on m_a what the session left unread.
class LegacyRemoteLocalTest : public LegacyWireFixture {
protected:
    // Builds a new connection and session on each call, so every loop case below calls it again
    // after DropLegacy and Close and starts from nothing. It clears bXdrCompressMember before any
    // read, so the session reads the raw words written on m_b.
    void LegacyToRaw()
    {
        Connect(false, false);
        la = Legacy(m_a);
        la->bXdrCompressMember = false;
    }

    // Big-endian words as the daemon writes them.
    static std::string Words(const std::vector<uint32_t>& words)
    {
        // Each word goes through htonl and is appended as its four bytes. For example, {40} gives
        // the bytes 00 00 00 28 on any host.
        std::string bytes;
        for (uint32_t word : words) {
            const uint32_t net = htonl(word);
            bytes.append(reinterpret_cast<const char*>(&net), sizeof net);
        }
        return bytes;
    }
};

TEST_F(LegacyRemoteLocalTest, ADaemonMessageIsReadToItsLengthWithItsHeaderInHostOrder)
{
    // Only word3 is placed in the message; it becomes word 3.
    struct Case {
        uint32_t word3;
        bool longHeader;
    };
    // Both values give a 40-byte message that ends before word 10. The same expectations therefore
    // hold for either value of word 3.
    for (const Case& c : {Case{15, true}, Case{14, false}}) {
        SCOPED_TRACE(c.word3);
        LegacyToRaw();
        // 40 bytes: the length word and nine more, then one word that belongs to the next message.
        std::vector<uint32_t> words{40, 1, 2, c.word3, 4, 5, 6, 7, 8, 9, 0xDEADBEEF};
        WriteRaw(m_b, Words(words));
        kwdMsgTypeBuffer message{};
        // A return of 1 means the message was read. The comparisons show that words 1 to 9 come
        // back in host order, equal to the values that were written.
        ASSERT_EQ(1, la->receiveKwdApplMsg(&message));
        EXPECT_EQ(40u, message.words[0]);
        for (uint32_t i = 1; i < 10; ++i)
            EXPECT_EQ(words[i], message.words[i]) << i;
        // The buffer was zero-initialised, so word 10 is still 0 only if the read stopped at the
        // 40 bytes that word 0 announced.
        EXPECT_EQ(0u, message.words[10]) << "nothing is read past the length";
        // The extra word must still be on the connection. That proves the session read exactly the
        // announced length.
        EXPECT_EQ(Words({0xDEADBEEF}), ReadRaw(m_a, 4)) << "the next word is still waiting";
        // Drops the session and closes the peer, so the next case opens a fresh pair.
        DropLegacy(la, m_a);
        m_b.Close();
    }

    // Words 10 and 11 are converted only when word 3 is 15.
    for (uint32_t word3 : {15u, 16u}) {
        SCOPED_TRACE(word3);
        LegacyToRaw();
        // A length of 48 bytes makes 12 words, so words 10 and 11 are part of this message.
        WriteRaw(m_b, Words({48, 1, 2, word3, 4, 5, 6, 7, 8, 9, 0x11223344, 0x55667788}));
        kwdMsgTypeBuffer message{};
        ASSERT_EQ(1, la->receiveKwdApplMsg(&message));
        // With word 3 equal to 15, the word is converted and comes back as written. With 16 it
        // stays in network order, and read as a host integer that equals htonl of the value. On a
        // little-endian host, 0x11223344 then reads as 0x44332211.
        const uint32_t expected10 = word3 == 15 ? 0x11223344u : htonl(0x11223344u);
        EXPECT_EQ(expected10, message.words[10]);
        EXPECT_EQ(word3 == 15 ? 0x55667788u : htonl(0x55667788u), message.words[11]);
        DropLegacy(la, m_a);
        m_b.Close();
    }
}

TEST_F(LegacyRemoteLocalTest, ADaemonMessageOfABadLengthIsRefusedBeforeAnythingMoreIsRead)
{
    // 4137 is one byte past the largest length that passes below (4136). 3 is shorter than the
    // length word itself. 0 is empty. All three are refused.
    for (uint32_t length : {4137u, 3u, 0u}) {
        SCOPED_TRACE(length);
        LegacyToRaw();
        // Only 16 bytes are written. After the refusal, the 12 bytes behind the length word must
        // still be readable.
        WriteRaw(m_b, Words({length, 1, 2, 3}));
        kwdMsgTypeBuffer message{};
        EXPECT_EQ(0, la->receiveKwdApplMsg(&message));
        EXPECT_EQ(KWS_SC_BADKWDAPPLMSG, LastError(*la));
        EXPECT_EQ(Words({1, 2, 3}), ReadRaw(m_a, 12)) << "the rest stays on the connection";
        DropLegacy(la, m_a);
        m_b.Close();
    }
    // The largest message still passes.
    LegacyToRaw();
    // 4136 / 4 = 1034 words, all 7, and then word 0 is replaced by the length.
    std::vector<uint32_t> words(4136 / 4, 7);
    words[0] = 4136;
    WriteRaw(m_b, Words(words));
    kwdMsgTypeBuffer message{};
    EXPECT_EQ(1, la->receiveKwdApplMsg(&message));
    // Word 1033 is the last word of the largest message. It is not part of the converted header,
    // so it still holds the network-order 7.
    EXPECT_EQ(htonl(7u), message.words[1033]) << "the data behind the header stay as received";
}

TEST_F(LegacyRemoteLocalTest, ADaemonMessageCutShortIsLogged)
{
    LegacyToRaw();
    // Only 12 of the 40 announced bytes are sent.
    WriteRaw(m_b, Words({40, 1, 2}));
    // Closing the writer makes the short read end at end of stream instead of waiting for more
    // bytes.
    m_b.Close();
    CapturingDebugLog log;
    kwdMsgTypeBuffer message{};
    EXPECT_EQ(0, la->receiveKwdApplMsg(&message));
    EXPECT_EQ(1, CountEntries(log, "- receiveBytes returned length"));
}

// One entry of a current resolution reply.
struct Entry {
    short ipv6;
    uint32_t flow;
    uint32_t scope;
    std::string address;
};

// The result points into entry.address's own buffer, so each Entry must outlive the wire record
// built from it and must not be resized. A non-const reference is needed to get a writable char
// pointer.
kwsHostEntryType MakeEntry(Entry& entry)
{
    kwsHostEntryType out{};
    out.IsIPv6 = entry.ipv6;
    out.FlowInfo = entry.flow;
    out.ScopeInfo = entry.scope;
    out.address.address_len = static_cast<uint32_t>(entry.address.size());
    out.address.address_val = &entry.address[0];
    return out;
}

TEST_F(LegacyRemoteLocalTest, AResolutionReplyBecomesTheAddressListInOrder)
{
    KWSessionDeprecated session;
    std::string v6(16, '\0');
    v6[0] = char(0xfe);
    v6[1] = char(0x80);
    v6[15] = 1;
    // Of the four entries, only the first two have a length that fits their family: 16 bytes
    // flagged IPv6 and 4 bytes flagged IPv4. The flow and scope of 9 on the IPv4 entry have no
    // place in a sockaddr_in, so they are not checked.
    std::vector<Entry> entries{{1, 0, 3, v6}, {0, 9, 9, std::string("\x0a\x01\x02\x03", 4)},
                               // Neither family's length: skipped rather than copied past its field.
                               {0, 0, 0, std::string("\x01\x02\x03", 3)}, {1, 0, 0, std::string(4, '\x01')}};
    // The wire records point into entries. This is why entries is filled completely before this
    // loop and never grows afterwards.
    std::vector<kwsHostEntryType> wire;
    for (Entry& entry : entries)
        wire.push_back(MakeEntry(entry));
    kwsRemoteHostResolutionResponseType reply{};
    reply.iSuccess = 1;
    reply.hostEntry.hostEntry_len = static_cast<uint32_t>(wire.size());
    reply.hostEntry.hostEntry_val = wire.data();

    ASSERT_EQ(1, session.BuildHostEntry(&reply));
    std::vector<CJyIPAddr> list = session.GetHostEntry();
    // Both entries of a bad length are dropped, and the others keep the reply's order.
    ASSERT_EQ(2u, list.size());
    const sockaddr_in6& first = list[0].GetSockAddr()->sin6;
    EXPECT_EQ(AF_INET6, first.sin6_family);
    EXPECT_EQ(3u, first.sin6_scope_id);
    EXPECT_EQ(0u, first.sin6_flowinfo);
    // The reply carries no port, so both addresses come out with port 0.
    EXPECT_EQ(0, first.sin6_port);
    EXPECT_EQ(0, memcmp(&first.sin6_addr, v6.data(), 16));
    const sockaddr_in& second = list[1].GetSockAddr()->sin;
    EXPECT_EQ(AF_INET, second.sin_family);
    EXPECT_EQ(0, second.sin_port);
    EXPECT_EQ(htonl(0x0a010203u), second.sin_addr.s_addr);

    // FreeHostEntry empties the list that GetHostEntry returns.
    session.FreeHostEntry();
    EXPECT_TRUE(session.GetHostEntry().empty());

    // A reply without success, or without entries, empties the list and gives 0.
    ASSERT_EQ(1, session.BuildHostEntry(&reply));
    reply.iSuccess = 0;
    EXPECT_EQ(0, session.BuildHostEntry(&reply));
    // Reads the member directly, the same list that GetHostEntry copies.
    EXPECT_TRUE(session.vRemoteAddressesMember.empty());
    reply.iSuccess = 1;
    // Zero entries count as a failure, just as a null reply does.
    reply.hostEntry.hostEntry_len = 0;
    EXPECT_EQ(0, session.BuildHostEntry(&reply));
    EXPECT_EQ(0, session.BuildHostEntry(static_cast<kwsRemoteHostResolutionResponseType*>(nullptr)));
}

TEST_F(LegacyRemoteLocalTest, AnOlderResolutionReplyGivesIPv4AddressesOnly)
{
    KWSessionDeprecated session;
    std::string a("\x7f\x00\x00\x01", 4);
    std::string b("\xc0\xa8\x01\x02", 4);
    kwsHostEntryAddressType addresses[2]{};
    addresses[0].address.address_len = 4;
    addresses[0].address.address_val = &a[0];
    addresses[1].address.address_len = 4;
    addresses[1].address.address_val = &b[0];
    kwsRemoteHostResolutionResponse61Type reply{};
    reply.iSuccess = 1;
    // Although h_addrtype says AF_INET6, both 4-byte addresses come back as AF_INET. The older
    // reply yields IPv4 entries only.
    reply.hostEntry.h_addrtype = AF_INET6;
    reply.hostEntry.h_addr_list.h_addr_list_len = 2;
    reply.hostEntry.h_addr_list.h_addr_list_val = addresses;
    ASSERT_EQ(1, session.BuildHostEntry(&reply));
    std::vector<CJyIPAddr> list = session.GetHostEntry();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(AF_INET, list[0].GetSockAddr()->sin.sin_family);
    EXPECT_EQ(htonl(0x7f000001u), list[0].GetSockAddr()->sin.sin_addr.s_addr);
    EXPECT_EQ(htonl(0xc0a80102u), list[1].GetSockAddr()->sin.sin_addr.s_addr);
    // A reply without success empties the list filled just before.
    reply.iSuccess = 0;
    EXPECT_EQ(0, session.BuildHostEntry(&reply));
    EXPECT_TRUE(session.GetHostEntry().empty());
}

TEST_F(LegacyRemoteLocalTest, AFixedStructureTravelsAsABodyAndATimeoutIsLogged)
{
    Connect(false, false);
    la = Legacy(m_a);
    lb = Legacy(m_b);
    kwsStatus sent{};
    sent.errtype = static_cast<kwsStatusErrorType>(2);
    sent.errnum = 77;
    // The structure travels as the body of a KWS_PM_SABORT_REQ message with this subsystem.
    // "caller" is only the name that log lines use.
    ASSERT_EQ(1, la->SendXferStruct(&sent, sizeof sent, 0x09000000, KWS_PM_SABORT_REQ, "caller"));
    kwsStatus got{};
    unsigned long subsystem = 0;
    unsigned long type = 0;
    // RecvXferStruct hands back the subsystem and type through its reference arguments, and fills
    // got with the body.
    ASSERT_EQ(1, lb->RecvXferStruct(&got, sizeof got, subsystem, type, kRawTimeout, "caller"));
    EXPECT_EQ(KWS_PM_SABORT_REQ, type);
    EXPECT_EQ(0x09000000ul, subsystem);
    EXPECT_EQ(77u, static_cast<uint32_t>(got.errnum));

    CapturingDebugLog log;
    type = 0;
    // Nothing more is pending and the timeout is 0, so the receive gives 0 and logs the caller's
    // name with "timeout."
    EXPECT_EQ(0, lb->RecvXferStruct(&got, sizeof got, subsystem, type, 0, "RecvCaller"));
    EXPECT_EQ(1, CountEntries(log, "** RecvCaller (...):"));
    EXPECT_EQ(1, CountEntries(log, ") timeout."));

    // Outside the message states both fail and say so.
    KWSessionDeprecatedTestAccess::setState(*la, KWS_STATE_INIT);
    EXPECT_EQ(0, la->SendXferStruct(&sent, sizeof sent, 0x09000000, KWS_PM_SABORT_REQ, "SendCaller"));
    EXPECT_EQ(1, CountEntries(log, "** SendCaller (...):"));
    EXPECT_EQ(1, CountEntries(log, "- sendMessage(KWS_PM_SABORT_REQ) failed."));
    KWSessionDeprecatedTestAccess::setState(*lb, KWS_STATE_INIT);
    EXPECT_EQ(0, lb->RecvXferStruct(&got, sizeof got, subsystem, type, 0, "RecvCaller"));
    // The counts are cumulative: the earlier timeout entry and this failure each name RecvCaller
    // once.
    EXPECT_EQ(2, CountEntries(log, "** RecvCaller (...):"));
    EXPECT_EQ(2, CountEntries(log, ") failed."));
}

TEST_F(LegacyRemoteLocalTest, TheFileTransferEntryPointsOnlyRefuse)
{
    LegacyToRaw();
    // Sets a last error first, to show that the refusals below leave it alone.
    la->setLastError(KWS_SC_TIMEOUT, 0, "ss", "", "h");
    kwsFilexferRequest request{};
    strcpy(request.cFileName, "name");
    kwsFilexferRequest80 request80{};
    CapturingDebugLog log;
    EXPECT_EQ(0, la->putFile("/tmp/x", request, 1, 5));
    EXPECT_EQ(0, la->receiveFile(0, request, 1, "/tmp/x", 5));
    EXPECT_EQ(0, la->getFile("/tmp/x", request, 1, 5));
    EXPECT_EQ(0, la->sendFile(0, request, 1, 5));
    EXPECT_EQ(0, la->putFileWthPasswrd("/tmp/x", request80, 1, 5));
    EXPECT_EQ(0, la->receiveFileWthPasswrd(0, request80, 1, "/tmp/x", 5));
    // Each entry point logs its own deprecation line exactly once.
    for (const char* name : {"putFile", "receiveFile", "getFile", "sendFile", "putFileWthPasswrd",
                             "receiveFileWthPasswrd"})
        EXPECT_EQ(1, CountEntries(log, std::string("KWSession::") + name + "() Deprecated API. Please use KwNetwork"))
            << name;
    EXPECT_EQ(KWS_SC_TIMEOUT, LastError(*la));
    // The state is still the one LegacyToRaw left. The request's file name is unchanged, and m_b
    // has received nothing.
    EXPECT_EQ(KWS_STATE_DATAXFER, la->ulStateMember);
    EXPECT_STREQ("name", request.cFileName);
    EXPECT_TRUE(NothingWaiting(m_b)) << "nothing was sent";
}

}  // namespace legacy_remote_local_test
}  // namespace kwtest

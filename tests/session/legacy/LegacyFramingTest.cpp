// The legacy session's message framing on the wire: the bytes it writes, what the session object
// makes of them and the other way round, compression, ciphers, padding, acknowledgements, the
// waiting rules and checks of a receive, and the staging of a partly arrived message.
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/LeakCheck.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "session/legacy/CMsgStagingBuf.h"
#include "session/legacy/LegacyWireFixture.h"

namespace legacy_framing_test {

using kwtest::LegacyWireFixture;

// A family no converter knows: its bodies travel as they are.
constexpr uint32_t kOpaqueType = 0x77000001;

// la sends on m_a and lb receives on m_b, both created per test from LegacyWireFixture. These
// helpers move one opaque message between them, so a test using both helpers must have created
// both sessions.
class LegacyFramingTest : public LegacyWireFixture {
protected:
    // Sends body as an opaque message from la.
    void SendOpaque(const std::string& body, uint32_t flags = 0)
    {
        // Buffer takes a writable pointer, so the body is sent from a copy rather than from the
        // caller's const string.
        std::string copy = body;
        kwsDatabuf data = Buffer(&copy[0], static_cast<uint32_t>(copy.size()));
        // The subsystem 0x77000000 is carried through to the receiver, which ReceiveOpaque checks.
        ASSERT_EQ(1, la->sendMessageInt(kOpaqueType, 0x77000000, flags, &data));
    }
    // Receives one opaque message on lb.
    std::string ReceiveOpaque(kwsHostProtocolHeader* header = nullptr)
    {
        // 70000 bytes is more than any body these tests send through this helper, so a receive
        // never fails for lack of room.
        std::vector<char> room(70000);
        kwsDatabuf data = Buffer(room.data(), 0, static_cast<uint32_t>(room.size()));
        uint32_t type = 0;
        uint32_t subsystem = 0;
        int received = 0;
        // received is set to 1 when a message arrived. A caller may pass header to see the flags
        // and lengths as delivered.
        EXPECT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0, &data, header, kwtest::kRawTimeout, &received));
        EXPECT_EQ(kOpaqueType, type);
        EXPECT_EQ(0x77000000u, subsystem);
        EXPECT_EQ(1, received);
        // ulDataLength is the delivered length, which can be shorter than the room.
        return std::string(room.data(), data.ulDataLength);
    }
};

TEST_F(LegacyFramingTest, TheConnectionRequestBeforeNegotiation)
{
    Connect(false, false);
    // A session still in CONNECTING with version 0 has not negotiated the protocol.
    la = Legacy(m_a, KWS_STATE_CONNECTING, 0);
    kwsConnect connect{1, 2};
    kwsDatabuf data = Buffer(&connect, sizeof connect);
    // Only the connection request may go out before negotiation. The wire gets a 24-byte header
    // followed by the 8-byte kwsConnect, 32 bytes in all and nothing more.
    ASSERT_EQ(1, la->sendMessageInt(0x09000101, 0x09000000, 4, &data));
    EXPECT_EQ("00 00 10 03 09 00 01 01 09 00 00 00 00 00 FF E8 00 00 00 08 00 00 00 04 00 00 00 01 00 00 00 02",
              Hex(ReadRaw(m_b, 32)));
    EXPECT_TRUE(NothingWaiting(m_b));
    EXPECT_EQ(0u, la->ulMessagesSentMember) << "flag 4 is not counted";

    // Any other type before negotiation leaves the socket alone.
    EXPECT_EQ(0, la->sendMessageInt(0x09000102, 0x09000000, 4, nullptr));
    EXPECT_EQ(KWS_SC_INVMSGTYPE, LastError(*la));
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(LegacyFramingTest, ASenderThatWantsTlsSaysSoInEveryHeader)
{
    // Set before the sessions are created, so both of them read it.
    SetString("Session", "nEnableSSL", "1");
    Connect(false, false);
    la = Legacy(m_a, KWS_STATE_CONNECTING, 0);
    lb = Legacy(m_b, KWS_STATE_CONNECTING, 0);
    kwsConnect connect{1, 2};
    kwsDatabuf data = Buffer(&connect, sizeof connect);
    ASSERT_EQ(1, la->sendMessageInt(0x09000101, 0x09000000, 4, &data));
    kwsConnect got{};
    kwsDatabuf in = Buffer(&got, 0, sizeof got);
    kwsHostProtocolHeader header{};
    uint32_t type = 0x09000101;
    uint32_t subsystem = 0;
    // *type is set to the expected type. The 8 bytes of kwsConnect arrive whole into a room of
    // exactly their size.
    ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0x2 | 0x4, &in, &header, kwtest::kRawTimeout, nullptr));
    // The header carries the sender's flag 4 plus the bit 0x10000, 0x00010004 in all. From that
    // bit the receiver sets bPeerWantsSSLMember.
    EXPECT_EQ(0x00010004u, header.flags);
    EXPECT_TRUE(lb->bPeerWantsSSLMember);
    EXPECT_EQ(1u, got.ulServerPlatformType);
    EXPECT_EQ(2u, got.ulClientPlatformType);
    EXPECT_EQ(8u, in.ulDataLength);
}

TEST_F(LegacyFramingTest, ARecallRequestTravelsBetweenBothSessionClasses)
{
    Connect(false, true);
    // Only la is a legacy session here. The other end is b, the newer session class, which decodes
    // with ReceiveXDRMessage and sends back with SendXDRMessage.
    la = Legacy(m_a);
    kwtest::RecallRequest request(7, "/stage/doc.dxl", std::string(20000, 'm'));
    kwsDatabuf data = Buffer(&request.record, sizeof request.record);
    // The recall request goes through XDR conversion, with a 20000-byte metadata string, and is
    // counted as one message sent.
    ASSERT_EQ(1, la->sendMessageInt(DMR_GENERIC_RECALL_REQ, 0x4B000000, 0, &data));
    EXPECT_EQ(1u, la->ulMessagesSentMember);

    unsigned long type = 0;
    kwsDatabuf_v2 in;
    kwsHostProtocolHeader header{};
    bool abort = false;
    CJyError error = b->ReceiveXDRMessage(&type, &in, &header, 0, kwtest::kRawTimeout, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_EQ(DMR_GENERIC_RECALL_REQ, type);
    // The decoded body is the structure itself, with its strings pointing at memory allocated by
    // the decode.
    const DMRGenericRecallReq* got = reinterpret_cast<const DMRGenericRecallReq*>(in.getDataBuffer());
    EXPECT_EQ(7, got->appType);
    EXPECT_STREQ("/stage/doc.dxl", got->dstFileName);
    EXPECT_EQ(request.metaData, got->metaData);
    // b's decoded strings are released before its buffer goes out of scope.
    ASSERT_FALSE(b->FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, &in).IsError());

    kwsDatabuf_v2 out;
    request.Lend(out);
    ASSERT_FALSE(b->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, kwtest::kRawTimeout, abort).IsError());
    DMRGenericRecallReq back{};
    kwsDatabuf received = Buffer(&back, 0, sizeof back);
    uint32_t receivedType = DMR_GENERIC_RECALL_REQ;
    uint32_t subsystem = 0;
    // The legacy receive decodes into back, the caller's own structure, and the decode allocates
    // its strings.
    ASSERT_EQ(1, la->receiveMessageInt(&receivedType, &subsystem, 0, &received, nullptr, kwtest::kRawTimeout, nullptr));
    EXPECT_EQ(sizeof back, received.ulDataLength);
    EXPECT_EQ(7, back.appType);
    EXPECT_STREQ("/stage/doc.dxl", back.dstFileName);
    EXPECT_EQ(request.metaData, back.metaData);
    EXPECT_EQ(1u, la->ulMessagesReceivedMember);
    // KWS_XDR_FREE releases what the decode allocated in back. 65512 is the same max data value
    // passed to setNegotiated below.
    uint32_t netLength = 65512;
    uint32_t hostLength = sizeof back;
    EXPECT_EQ(1, la->convertXdr(KWS_XDR_FREE, DMR_GENERIC_RECALL_REQ, nullptr, reinterpret_cast<char*>(&back),
                                &netLength, &hostLength));
}

TEST_F(LegacyFramingTest, BodiesAboveTheThresholdAreCompressedFromVersion14On)
{
    Connect(false, false);
    // Both sides are at version 14, where compression is available.
    la = Legacy(m_a, KWS_STATE_DATAXFER, 14);
    lb = Legacy(m_b, KWS_STATE_DATAXFER, 14);

    // 16384 bytes, exactly the threshold, go out uncompressed with netLen equal to the body
    // length.
    SendOpaque(std::string(16384, 'a'));
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(0u, frame.header.flags & KWS_HDR_COMPRESSED);
    EXPECT_EQ(16384u, frame.header.netLen);

    const std::string big(16385, 'a');
    SendOpaque(big);
    frame = ReadFrame(m_b);
    ASSERT_NE(0u, frame.header.flags & KWS_HDR_COMPRESSED);
    // One byte more and the body is compressed. The four bytes ahead of the zlib data are
    // 0x00004001 = 16385, the unpacked length, so netLen is the zlib output length plus 4.
    EXPECT_EQ("00 00 40 01", Hex(frame.body.substr(0, 4)));
    std::vector<Bytef> packed(compressBound(big.size()));
    uLongf packedLength = packed.size();
    // Compressing at zlib's default level must give the sender's length, which the next line
    // compares.
    ASSERT_EQ(Z_OK, compress(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(big.data()), big.size()));
    EXPECT_EQ(packedLength + 4, frame.header.netLen);

    // On receipt the body is unpacked, and the delivered header shows no compression flag and the
    // unpacked length.
    SendOpaque(big);
    kwsHostProtocolHeader header{};
    EXPECT_EQ(big, ReceiveOpaque(&header));
    EXPECT_EQ(0u, header.flags & KWS_HDR_COMPRESSED);
    EXPECT_EQ(16385u, header.netLen);

    // With version 13 negotiated on the sender there is no compression, and netLen stays 16385.
    KWSessionDeprecatedTestAccess::setNegotiated(*la, 13, 13, 65512, 65512);
    SendOpaque(big);
    EXPECT_EQ(16385u, ReadFrame(m_b).header.netLen);
    KWSessionDeprecatedTestAccess::setNegotiated(*la, 14, 14, 65512, 65512);
    // Back at 14 but with ulMinCompressSizeMember 0, the body is also sent uncompressed: 0 turns
    // compression off rather than making every body qualify.
    la->ulMinCompressSizeMember = 0;
    SendOpaque(big);
    EXPECT_EQ(16385u, ReadFrame(m_b).header.netLen);
}

TEST_F(LegacyFramingTest, CipherStreamsRunAcrossMessages)
{
    // The guard restores the working directory when the test ends. The crypto library is placed in
    // a fresh folder and found there after chdir, so any library loaded earlier is unloaded first.
    kwtest::CurrentFolderGuard restore;
    kwtest::TempFolder folder;
    KwcStatic::unloadForTest();
    cryptotest::placeLibrary(folder.path());
    ASSERT_EQ(0, chdir(folder.path().c_str()));
    Connect(false, false);
    la = Legacy(m_a);
    lb = Legacy(m_b);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Both ciphers get the same key and IV. The sender holds only an encrypting cipher and the
    // receiver only a decrypting one.
    const KwcBucket iv("0123456789abcdef", 16);
    KwcBlockCipher* sending = new KwcAES();
    sending->setKey(key, sizeof key);
    sending->setIV(iv);
    KwcBlockCipher* receiving = new KwcAES();
    receiving->setKey(key, sizeof key);
    receiving->setIV(iv);
    KWSessionDeprecatedTestAccess::setCiphers(*la, sending, nullptr);
    KWSessionDeprecatedTestAccess::setCiphers(*lb, nullptr, receiving);
    // Three messages in a row decrypt correctly with ciphers set up only once, so the receiver's
    // state follows the sender's from message to message. The delivered header has the encryption
    // flag cleared.
    for (int i = 0; i < 3; ++i) {
        const std::string plain = "message " + std::to_string(i) + " of the stream";
        SendOpaque(plain);
        kwsHostProtocolHeader header{};
        EXPECT_EQ(plain, ReceiveOpaque(&header)) << i;
        EXPECT_EQ(0u, header.flags & KWS_HDR_ENCRYPTED);
    }

    // Without a receive cipher the body is delivered as it came, flag kept.
    KWSessionDeprecatedTestAccess::setCiphers(*lb, nullptr, nullptr);
    SendOpaque("plain text");
    kwsHostProtocolHeader header{};
    const std::string got = ReceiveOpaque(&header);
    EXPECT_NE(0u, header.flags & KWS_HDR_ENCRYPTED);
    // The body keeps its length of 10 but is not the plain text.
    EXPECT_EQ(10u, got.size());
    EXPECT_NE("plain text", got);
    // Both sessions are dropped before the library is unloaded.
    la.reset();
    lb.reset();
    KwcStatic::unloadForTest();
}

TEST_F(LegacyFramingTest, SmallMessagesInDataTransferArePadded)
{
    // Set before the sessions are created: padding of 512 bytes, applied to messages up to a size
    // of 1024.
    SetString("Session", "nSmallMsgPaddingSize", "512");
    SetString("Session", "nMinMsgSizeBeforePadding", "1024");
    Connect(false, false);
    la = Legacy(m_a);
    lb = Legacy(m_b);
    // A 1000-byte body is flagged and followed by 512 zero bytes, while 1001 bytes are not padded.
    // Under these settings the limit falls between those two body sizes.
    SendOpaque(std::string(1000, 'p'));
    Frame frame = ReadFrame(m_b, 512);
    EXPECT_NE(0u, frame.header.flags & KWS_HDR_PADDED);
    EXPECT_EQ(std::string(512, '\0'), frame.padding);
    SendOpaque(std::string(1001, 'p'));
    frame = ReadFrame(m_b, 512);
    EXPECT_EQ(0u, frame.header.flags & KWS_HDR_PADDED);
    // ReadFrame with 512 took no padding from the unflagged frame, and the socket is left empty.
    EXPECT_TRUE(NothingWaiting(m_b));

    // Two in a row both carry it, and the receiver reads its own padding size.
    SendOpaque("one");
    SendOpaque("two");
    // Each receive consumes the padding of its own frame, so the second message starts where
    // expected.
    EXPECT_EQ("one", ReceiveOpaque());
    EXPECT_EQ("two", ReceiveOpaque());
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(LegacyFramingTest, AnAcknowledgementIsAnsweredOnce)
{
    Connect(false, false);
    la = Legacy(m_a);
    lb = Legacy(m_b);
    // Flag 0x400 asks the receiver for an acknowledgement.
    SendOpaque("ack me", 0x400);
    EXPECT_EQ("ack me", ReceiveOpaque());
    // lb answers on its own socket with exactly one bodiless frame: type 0x09000209, subsystem
    // 0x09000000, flag 4. Like the connection request, a flag-4 frame is not counted as sent.
    const Frame frame = ReadFrame(m_a);
    EXPECT_EQ(0x09000209u, frame.header.messageType);
    EXPECT_EQ(0x09000000u, frame.header.subsystem);
    EXPECT_EQ(4u, frame.header.flags);
    EXPECT_EQ(0u, frame.header.netLen);
    EXPECT_TRUE(NothingWaiting(m_a));
    EXPECT_EQ(0u, lb->ulMessagesSentMember);
}

// Collects every wait the session asks of the poll replacement, converted from milliseconds to
// seconds; a negative wait is recorded as -1.
std::vector<long>& Waits()
{
    static std::vector<long> waits;
    return waits;
}

// Poll replacement that reports no socket ready and returns at once, so a long receive takes no
// real time.
int IdleWait(int, int, int64_t ms, int* ready)
{
    Waits().push_back(ms >= 0 ? static_cast<long>(ms / 1000) : -1);
    if (ready != nullptr)
        *ready = 0;
    return 0;
}

// Counts calls to the sleep replacement instead of sleeping.
int& Sleeps()
{
    static int sleeps = 0;
    return sleeps;
}

void CountSleep(int)
{
    ++Sleeps();
}

TEST_F(LegacyFramingTest, AReceiveWaitsInSlicesOfTheIdleTimeout)
{
    Connect(false, false);
    lb = Legacy(m_b);
    uint32_t type = 0;
    uint32_t subsystem = 0;
    // A timeout of 0 returns 1 at once, with type left 0 and nothing received.
    ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(0u, type);

    CapturingDebugLog log;
    Waits().clear();
    // From here on polls go to IdleWait, so no data ever arrives.
    KWSessionDeprecatedTestAccess::setPollOneForTest(&IdleWait);
    type = 0x4B00000A;
    int received = 7;
    // A 1500-second wait with nothing arriving is cut into slices of 600: 600, 600, then the 300
    // left. The call still returns 1, but clears type and received.
    ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0, nullptr, nullptr, 1500, &received));
    EXPECT_EQ(0u, type);
    EXPECT_EQ(0, received);
    EXPECT_EQ((std::vector<long>{600, 600, 300}), Waits());
    // Exactly two lines report a 600-second wait against the 1500 requested.
    EXPECT_EQ(2, CountLines(log, "Thread is waiting for data on a socket. Waited for 600 sec(s). Requested wait time "
                                 "=1500 sec(s)."));
}

TEST_F(LegacyFramingTest, APeekWithoutAWholeHeaderGivesUp)
{
    Connect(false, false);
    lb = Legacy(m_b);
    // Only 10 bytes arrive, fewer than a 24-byte header.
    WriteRaw(m_a, std::string(10, 'h'));
    Sleeps() = 0;
    // Sleeps go to CountSleep, so the retries cost no real time.
    KwnSetSleepForTest(&CountSleep);
    uint32_t type = 0;
    uint32_t subsystem = 0;
    // A peek (flag 0x1) with no time limit keeps retrying while the header is incomplete. It gives
    // up with KWS_SC_SRECV after 121 sleeps.
    EXPECT_EQ(0, lb->receiveMessageInt(&type, &subsystem, 0x1, nullptr, nullptr, -1, nullptr));
    EXPECT_EQ(KWS_SC_SRECV, LastError(*lb));
    EXPECT_EQ(121, Sleeps());
}

TEST_F(LegacyFramingTest, HeadersThatAreRefused)
{
    // closed says the session must drop its socket; typeAfter is the type left in *type when it
    // does not.
    struct Case {
        const char* what;
        std::string frame;
        uint32_t expected;
        uint32_t error;
        bool closed;
        uint32_t typeAfter;
    };
    // A compressed body whose 4-byte length prefix claims 0x7FFFFFFF unpacked bytes, followed by
    // 12 more bytes, so netLen is 16.
    std::string compressedBody = "\x7F\xFF\xFF\xFF" + std::string(12, 'c');
    // 67108865 is one past 64 MiB, and version 263 is not accepted. In the last case the caller
    // asks for 0x4B00000A but 0x09000103 arrives.
    const Case cases[] = {
        {"oversized netLen", HeaderBytes(kOpaqueType, 0, 67108865), 0, KWS_SC_INVPROTOCOL, true, 0},
        {"oversized uncompressed length", HeaderBytes(kOpaqueType, KWS_HDR_COMPRESSED, 16) + compressedBody, 0,
         KWS_SC_INVPROTOCOL, true, 0},
        {"unknown version", HeaderBytes(kOpaqueType, 0, 0, 263), 0, KWS_SC_INVPROTOCOL, true, 0},
        {"unexpected type", HeaderBytes(0x09000103, 0, 12) + std::string(12, '\0'), 0x4B00000A, KWS_SC_UNEXPMSGTYPE,
         false, 0x09000103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect(false, false);
        lb = Legacy(m_b);
        WriteRaw(m_a, c.frame);
        std::vector<char> room(64);
        kwsDatabuf data = Buffer(room.data(), 0, static_cast<uint32_t>(room.size()));
        uint32_t type = c.expected;
        uint32_t subsystem = 0;
        EXPECT_EQ(0, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
        EXPECT_EQ(c.error, LastError(*lb));
        // For the closing cases this comparison holds trivially. Only the unexpected-type case
        // checks that the received type is handed back in *type.
        EXPECT_EQ(c.typeAfter, c.closed ? c.typeAfter : type);
        if (c.closed) {
            // A refused header closes the socket and returns the session to INIT.
            EXPECT_EQ(-1, lb->iSocketMember.GetDescriptor());
            EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), lb->ulStateMember);
        }
        // Each case connects a new pair, so the old session and pair are torn down at the end of
        // the iteration.
        DropLegacy(lb, m_b);
        EndPair();
    }
}

TEST_F(LegacyFramingTest, ATypedDisconnectTooBigForTheCallerArrivesEmpty)
{
    Connect(false, false);
    lb = Legacy(m_b);
    // A typed disconnect with a 20-byte body, received into a room of 4.
    WriteRaw(m_a, HeaderBytes(0x09000102, KWS_HDR_TYPED, 20) + std::string(20, 'x'));
    char room[4] = {};
    kwsDatabuf data = Buffer(room, 0, sizeof room);
    uint32_t type = 0;
    uint32_t subsystem = 0;
    // The message is accepted: the type is delivered with length 0, and the session notes the
    // typed data format.
    ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
    EXPECT_EQ(0x09000102u, type);
    EXPECT_EQ(0u, data.ulDataLength);
    EXPECT_EQ(KWS_DATAFORMAT_TYPED, lb->eDataFormatMember);

    // Any other typed body that does not fit is refused.
    WriteRaw(m_a, HeaderBytes(0x09000505, KWS_HDR_TYPED, 20) + std::string(20, 'x'));
    type = 0;
    // A different type with the same body is refused with KWS_SC_INVDATA.
    EXPECT_EQ(0, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
    EXPECT_EQ(KWS_SC_INVDATA, LastError(*lb));
}

TEST_F(LegacyFramingTest, APeekLeavesTheMessageInTheSocket)
{
    Connect(false, false);
    la = Legacy(m_a);
    lb = Legacy(m_b);
    SendOpaque("stay");
    uint32_t type = 0;
    uint32_t subsystem = 0;
    // A peek (flag 0x1) reports type and subsystem without a data buffer. The message stays in the
    // socket and is received in full afterwards.
    ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0x1, nullptr, nullptr, kwtest::kRawTimeout, nullptr));
    EXPECT_EQ(kOpaqueType, type);
    EXPECT_EQ(0x77000000u, subsystem);
    EXPECT_EQ("stay", ReceiveOpaque());
}

TEST_F(LegacyFramingTest, AMessageIsStagedAsItArrives)
{
    Connect(false, false);
    lb = Legacy(m_b);
    CMsgStagingBuf staging;
    bool complete = true;
    // With nothing in the socket the call returns 1 and complete is false.
    ASSERT_EQ(1, lb->receiveMessageNoBlock(&staging, &complete));
    EXPECT_FALSE(complete);

    // A header alone leaves the message incomplete, and so do 4 of the 10 body bytes. The
    // remaining 6 complete it.
    WriteRaw(m_a, HeaderBytes(kOpaqueType, 0, 10));
    ASSERT_EQ(1, lb->receiveMessageNoBlock(&staging, &complete));
    EXPECT_FALSE(complete);
    WriteRaw(m_a, "0123");
    ASSERT_EQ(1, lb->receiveMessageNoBlock(&staging, &complete));
    EXPECT_FALSE(complete);
    WriteRaw(m_a, "456789");
    ASSERT_EQ(1, lb->receiveMessageNoBlock(&staging, &complete));
    EXPECT_TRUE(complete);

    // With the staging buffer set, the receive reads the staged message instead of the socket. It
    // is unset and reset before being used again.
    lb->setRcvStagingBuf(&staging);
    EXPECT_EQ("0123456789", ReceiveOpaque());
    lb->setRcvStagingBuf(nullptr);
    staging.reset();

    // A bodiless message completes with its header; what follows stays in the socket.
    WriteRaw(m_a, HeaderBytes(kOpaqueType, 0, 0) + "Z");
    ASSERT_EQ(1, lb->receiveMessageNoBlock(&staging, &complete));
    EXPECT_TRUE(complete);
    // iAvailable 24 is the header alone. The "Z" behind it is not staged, so checkDataWaiting
    // reports one byte.
    EXPECT_EQ(24, staging.iAvailable);
    uint32_t waiting = 0;
    ASSERT_EQ(1, lb->checkDataWaiting(&waiting, nullptr, 0));
    EXPECT_EQ(1u, waiting);
}

// A raw body is the peer's bytes. Into the caller's structure of a type the codec decodes, they
// would be read as its fields and freed as its pointers: the receive refuses them, directly and
// from the staging buffer, after reading the whole message, and the caller's room stays as it
// was. Bodies no codec knows still come raw.
TEST_F(LegacyFramingTest, ARawBodyWhereAStructureIsExpectedIsRefusedAndConsumed)
{
    const std::string peer(sizeof(DMRGenericRecallReq), 'A');
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "direct");
        Connect(false, false);
        lb = Legacy(m_b);
        // The receiver's padding size matches the 16 zero bytes behind the body, so the padding is
        // consumed together with the message.
        lb->ulSmallMsgPaddingSizeMember = 16;
        // A raw, padded recall request, followed by a raw file-transfer message "NEXT" that shows
        // where the stream stands afterwards.
        WriteRaw(m_a, HeaderBytes(DMR_GENERIC_RECALL_REQ, KWS_HDR_RAW | KWS_HDR_PADDED,
                                  static_cast<uint32_t>(peer.size())) +
                          peer + std::string(16, '\0') + HeaderBytes(KWS_PM_FILEXFER_DATA_REQ, KWS_HDR_RAW, 4) +
                          "NEXT");
        CMsgStagingBuf staging;
        if (staged) {
            bool complete = false;
            // In the staged pass the whole message is staged first, and the receive then reads it
            // from the staging buffer.
            while (!complete)
                ASSERT_EQ(1, lb->receiveMessageNoBlock(&staging, &complete));
            lb->setRcvStagingBuf(&staging);
        }
        DMRGenericRecallReq room{};
        kwsDatabuf data = Buffer(&room, 0, sizeof room);
        uint32_t type = 0;
        uint32_t subsystem = 0;
        // Returns 0 with KWS_SC_XDRERRORDATA, delivers the type with no length, and leaves the
        // room's pointers null.
        EXPECT_EQ(0, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
        // Unset at once, so the next receive reads the socket.
        lb->setRcvStagingBuf(nullptr);
        EXPECT_EQ(KWS_SC_XDRERRORDATA, LastError(*lb));
        EXPECT_EQ(DMR_GENERIC_RECALL_REQ, type);
        EXPECT_EQ(0u, data.ulDataLength);
        EXPECT_EQ(nullptr, room.dstFileName);
        EXPECT_EQ(nullptr, room.metaData);
        // What a caller does next, checked or not, touches none of the peer's bytes.
        EXPECT_EQ(1, lb->freeReceivedMessage(type, &data));

        char next[8] = {};
        kwsDatabuf file = Buffer(next, 0, sizeof next);
        type = 0;
        // The next message arrives whole, so the refused one was read to its end, padding
        // included.
        ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0, &file, nullptr, kwtest::kRawTimeout, nullptr));
        EXPECT_EQ(KWS_PM_FILEXFER_DATA_REQ, type);
        EXPECT_EQ("NEXT", std::string(next, file.ulDataLength));
        DropLegacy(lb, m_b);
        EndPair();
    }
}

// A typed body copied into the caller's structure would be read and freed as that structure just
// as a raw one: refused for a type the codec decodes. A typed abort notice arrives without its
// status; bodies no codec knows are copied as before.
TEST_F(LegacyFramingTest, ATypedBodyWhereAStructureIsExpectedIsRefused)
{
    const std::string peer(sizeof(DMRGenericRecallReq), 'A');
    // The decoded type is refused. The abort notice is accepted with length 0. The opaque type is
    // copied at its full length.
    struct Case {
        const char* what;
        uint32_t type;
        int result;
        uint32_t error;
        uint32_t delivered;
    } cases[] = {
        {"decoded type", DMR_GENERIC_RECALL_REQ, 0, KWS_SC_XDRERRORDATA, 0},
        {"abort notice", KWS_PM_PABORT_REQ, 1, 0, 0},
        {"no codec", kOpaqueType, 1, 0, static_cast<uint32_t>(peer.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect(false, false);
        lb = Legacy(m_b);
        // Each body is followed by an opaque "NEXT" message, which shows that the body was
        // consumed whatever became of it.
        WriteRaw(m_a, HeaderBytes(c.type, KWS_HDR_TYPED, static_cast<uint32_t>(peer.size())) + peer +
                          HeaderBytes(kOpaqueType, 0, 4) + "NEXT");
        DMRGenericRecallReq room{};
        kwsDatabuf data = Buffer(&room, 0, sizeof room);
        uint32_t type = 0;
        uint32_t subsystem = 0;
        EXPECT_EQ(c.result, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
        EXPECT_EQ(c.type, type);
        if (c.result == 0) {
            EXPECT_EQ(c.error, LastError(*lb));
        }
        EXPECT_EQ(c.delivered, data.ulDataLength);
        // For the decoded type and the abort notice the room stays zeroed, and releasing it still
        // succeeds.
        if (c.type != kOpaqueType) {
            EXPECT_EQ(nullptr, room.dstFileName);
            EXPECT_EQ(1, lb->freeReceivedMessage(type, &data));
        }
        EXPECT_EQ("NEXT", ReceiveOpaque());
        DropLegacy(lb, m_b);
        EndPair();
    }
}

// A typed message without a body leaves the caller's buffer empty; releasing it as the type's
// structure, larger than the buffer, walks nothing.
TEST_F(LegacyFramingTest, ReleasingABufferSmallerThanTheStructureWalksNothing)
{
    Connect(false, false);
    lb = Legacy(m_b);
    static_assert(sizeof(BAPI_SrvStreamReq) > 64, "the structure must outgrow the caller's buffer");
    // A typed open request with no body at all.
    WriteRaw(m_a, HeaderBytes(DMR_BKPAPI_STREAM_OPEN_REQ, KWS_HDR_TYPED, 0));
    char room[64] = {};
    kwsDatabuf data = Buffer(room, 0, sizeof room);
    uint32_t type = 0;
    uint32_t subsystem = 0;
    ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
    EXPECT_EQ(DMR_BKPAPI_STREAM_OPEN_REQ, type);
    EXPECT_EQ(0u, data.ulDataLength);
    // Released with length 0 over the 64-byte room, the call returns 1.
    EXPECT_EQ(1, lb->freeReceivedMessage(type, &data));

    // An XDR body of that type does not fit: the decode is refused before the codec runs, and
    // nothing is released over the buffer either.
    WriteRaw(m_a, HeaderBytes(DMR_BKPAPI_STREAM_OPEN_REQ, 0, 8) + std::string(8, '\0'));
    type = 0;
    // Refused with KWS_SC_XDRERRORDATA, leaving the 64-byte room as it was.
    EXPECT_EQ(0, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
    EXPECT_EQ(KWS_SC_XDRERRORDATA, LastError(*lb));
}

// A caller may hand the release a buffer of its own around the decoded structure, made for the
// release and without a data length (the room it declares, or none). The release goes by that
// room alone: the strings the decode allocated are freed and their pointers cleared.
TEST_F(LegacyFramingTest, ReleasingABufferWithoutADataLengthFreesWhatTheDecodeAllocated)
{
    // The release buffer declares either the structure's full size or no size at all.
    const struct {
        const char* what;
        uint32_t room;
    } cases[] = {{"the structure's room", sizeof(DMRGenericRecallReq)}, {"no room declared", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connect(false, false);
        la = Legacy(m_a);
        lb = Legacy(m_b);
        kwtest::RecallRequest request(7, "/stage/doc.dxl", "meta");
        kwsDatabuf out = Buffer(&request.record, sizeof request.record);
        ASSERT_EQ(1, la->sendMessageInt(DMR_GENERIC_RECALL_REQ, 0x4B000000, 0, &out));
        DMRGenericRecallReq room{};
        kwsDatabuf data = Buffer(&room, 0, sizeof room);
        uint32_t type = 0;
        uint32_t subsystem = 0;
        ASSERT_EQ(1, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
        ASSERT_STREQ("/stage/doc.dxl", room.dstFileName);
        ASSERT_STREQ("meta", room.metaData);

        // held carries only pData and ulBufferSize, and its data length stays 0.
        kwsDatabuf held{};
        held.pData = &room;
        held.ulBufferSize = c.room;
        // In both cases the release frees the two strings and nulls their pointers.
        EXPECT_EQ(1, lb->freeReceivedMessage(type, &held));
        EXPECT_EQ(nullptr, room.dstFileName);
        EXPECT_EQ(nullptr, room.metaData);
        DropLegacy(la, m_a);
        DropLegacy(lb, m_b);
        EndPair();
    }
}

// A receive that decoded a body and then could not send the acknowledgement fails: its caller
// releases nothing, so the receive releases what the decode allocated and empties the structure.
TEST_F(LegacyFramingTest, AFailedAcknowledgementReleasesTheDecodedBody)
{
    Connect(false, false);
    la = Legacy(m_a);
    lb = Legacy(m_b);
    kwtest::RecallRequest request(7, "/stage/doc.dxl", "meta");
    kwsDatabuf out = Buffer(&request.record, sizeof request.record);
    // KWS_HDR_ACK_REQUESTED makes lb send an acknowledgement after decoding.
    ASSERT_EQ(1, la->sendMessageInt(DMR_GENERIC_RECALL_REQ, 0x4B000000, KWS_HDR_ACK_REQUESTED, &out));
    // SendResetByPeer replaces the socket send, so the acknowledgement fails. The real send is
    // restored right after the receive, before the checks.
    KWSessionDeprecatedTestAccess::setSendForTest(&kwtest::SendResetByPeer);
    DMRGenericRecallReq room{};
    kwsDatabuf data = Buffer(&room, 0, sizeof room);
    uint32_t type = 0;
    uint32_t subsystem = 0;
    EXPECT_EQ(0, lb->receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kwtest::kRawTimeout, nullptr));
    KWSessionDeprecatedTestAccess::setSendForTest(nullptr);
    EXPECT_EQ(KWS_SC_SSEND, LastError(*lb));
    EXPECT_EQ(0u, data.ulDataLength);
    EXPECT_EQ(nullptr, room.dstFileName);
    EXPECT_EQ(nullptr, room.metaData);
    // NoLeaksSoFar confirms that the receive itself freed the strings it decoded.
    EXPECT_TRUE(kwtest::NoLeaksSoFar());
}

}  // namespace legacy_framing_test

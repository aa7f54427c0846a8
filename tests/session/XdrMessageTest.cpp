// XDR messages between two sessions over loopback TCP, and frames of the test's own against the
// receive checks: framing, compression, padding, acknowledgements, expected types, the limits of
// a peer's sizes and the decode into reused memory.
#include <zlib.h>

#include <cstring>
#include <vector>

#include <unistd.h>

#include "common/LeakCheck.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "messages/NNMessageBase.h"
#include "session/SessionPairFixture.h"

namespace xdr_message_test {

using kwtest::RecallRequest;

// Repeats a fixed phrase until the text reaches at least length characters, then trims to exactly
// length, giving text that zlib shrinks well; e.g. 20000 yields 20000 characters.
std::string Compressible(size_t length)
{
    std::string text;
    while (text.size() < length)
        text += "archived document body line; ";
    text.resize(length);
    return text;
}

std::string Deflated(const std::string& plain)
{
    // compressBound gives the worst-case size for the input; compress writes the size it really
    // used back into length, which the resize below keeps.
    uLongf length = compressBound(plain.size());
    std::string out(length, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(plain.data()),
                       plain.size()),
              Z_OK);
    out.resize(length);
    return out;
}

std::string BigEndian(uint32_t value)
{
    // Most significant byte first, the order of the length word in a compressed body; e.g. 1000
    // gives the bytes 00 00 03 E8.
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}

bool Contains(const CJyError& error, const std::string& text)
{
    return error.AsString().find(text) != std::string::npos;
}

class XdrMessageTest : public kwtest::SessionPairFixture {};

TEST_F(XdrMessageTest, ARecallRequestTravelsWithItsHeaderAndDecodesIdentically)
{
    Connect(true, true);
    // 4 + (4 + 20) + (4 + 8) = 40 encoded bytes.
    RecallRequest request(90, "/stage/recall-01.dxl", "db/note1");
    kwsDatabuf_v2 out;
    request.Lend(out);
    // abort starts true so the check after the send shows the send itself clears it.
    bool abort = true;
    CJyError error = a->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, 30, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(abort);

    unsigned long type = 0;
    kwsDatabuf_v2 in;
    kwsHostProtocolHeader header{};
    error = b->ReceiveXDRMessage(&type, &in, &header, 0, 30, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(type, DMR_GENERIC_RECALL_REQ);
    EXPECT_EQ(header.pversion, 4099u);
    EXPECT_EQ(header.messageType, 0x4B000009u);
    EXPECT_EQ(header.subsystem, 0x4B000000u);
    EXPECT_EQ(header.maxdata, 65512u);
    EXPECT_EQ(header.netLen, 40u);
    EXPECT_EQ(header.flags, 0x10000u);
    // The receive decodes the body into a DMRGenericRecallReq, so the valid length is the
    // structure's size and not the 40 wire bytes, and its strings must go through
    // FreeReceivedMessage before the leak check.
    ASSERT_EQ(in.getValidLen(), sizeof(DMRGenericRecallReq));
    const DMRGenericRecallReq* decoded = reinterpret_cast<const DMRGenericRecallReq*>(in.getDataBuffer());
    EXPECT_EQ(decoded->appType, 90);
    EXPECT_STREQ(decoded->dstFileName, "/stage/recall-01.dxl");
    EXPECT_STREQ(decoded->metaData, "db/note1");
    EXPECT_FALSE(b->FreeReceivedMessage(static_cast<uint32_t>(type), &in).IsError());
    EXPECT_TRUE(kwtest::NoLeaksSoFar());
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(XdrMessageTest, LargeBodiesAreCompressedAboveTheThresholdAndAbove13)
{
    struct Case {
        size_t length;
        uint32_t version;
        bool compressed;
    } cases[] = {{20000, 4099, true}, {16384, 4099, false}, {16385, 4099, true}, {20000, 13, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Connect(true, false);
        a->m_negotiatedVersion = c.version;
        const std::string plain = Compressible(c.length);
        // The send gets a copy, so comparing it with plain afterwards shows whether the compressed
        // body was written into the caller's memory.
        std::string caller = plain;
        kwsDatabuf_v2 body;
        body.setExternalBuffer(&caller[0], static_cast<uint32_t>(caller.size()));
        bool abort = false;
        // A raw body needs a version above 4097; at 13 a body of the null type goes as it is.
        const int flags = c.version > 4097 ? static_cast<int>(KWS_HDR_RAW) : 0;
        CJyError error = a->SendXDRMessage(0x2A000001, &body, flags, 30, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // ReadFrame takes the frame straight off b's socket, so the test sees the wire bytes
        // before any receive-side decompression.
        const Frame frame = ReadFrame(m_b);
        EXPECT_EQ((frame.header.flags & KWS_HDR_COMPRESSED) != 0, c.compressed);
        if (c.compressed) {
            const std::string deflated = Deflated(plain);
            // A compressed body is a 4-byte big-endian length of the plain text followed by the
            // zlib stream, hence the extra 4 in netLen.
            EXPECT_EQ(frame.header.netLen, deflated.size() + 4);
            EXPECT_EQ(frame.body.substr(0, 4), BigEndian(static_cast<uint32_t>(c.length)));
            EXPECT_EQ(frame.body.substr(4), deflated);
        } else {
            EXPECT_EQ(frame.body, plain);
        }
        // The caller's memory is not the compressed body.
        EXPECT_EQ(caller, plain);
        // Each case ends its pair, so the next one connects afresh with its own version.
        EndPair();
    }
}

TEST_F(XdrMessageTest, ACompressedRawBodyComesBackWhole)
{
    Connect(true, true);
    const std::string plain = Compressible(20000);
    std::string caller = plain;
    kwsDatabuf_v2 out;
    out.setExternalBuffer(&caller[0], static_cast<uint32_t>(caller.size()));
    bool abort = false;
    ASSERT_FALSE(a->SendXDRMessage(0x2A000001, &out, KWS_HDR_RAW, 30, abort).IsError());
    unsigned long type = 0x2A000001;
    kwsDatabuf_v2 in;
    kwsHostProtocolHeader header{};
    CJyError error = b->ReceiveXDRMessage(&type, &in, &header, 0, 30, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // The header handed to the caller describes the inflated body: the compressed flag is cleared
    // and netLen is the plain size of 20000.
    EXPECT_EQ(header.flags & KWS_HDR_COMPRESSED, 0u);
    EXPECT_EQ(header.netLen, 20000u);
    ASSERT_EQ(in.getValidLen(), 20000u);
    EXPECT_EQ(std::string(in.getDataBuffer(), in.getValidLen()), plain);
}

TEST_F(XdrMessageTest, SmallMessagesArePaddedWithZerosUpToTheLimit)
{
    for (size_t length : {size_t(1000), size_t(1001)}) {
        SCOPED_TRACE(length);
        Connect(true, false);
        // With a padding size of 512 and a limit of 1024, the 1000-byte body is padded and the
        // 1001-byte body is not, so the cutoff lies between those two lengths.
        a->m_paddingSize = 512;
        a->m_paddingLimit = 1024;
        std::string caller(length, 'p');
        kwsDatabuf_v2 body;
        body.setExternalBuffer(&caller[0], static_cast<uint32_t>(caller.size()));
        bool abort = false;
        ASSERT_FALSE(a->SendXDRMessage(0x2A000001, &body, KWS_HDR_RAW, 30, abort).IsError());
        const Frame frame = ReadFrame(m_b, 512);
        EXPECT_EQ(frame.body, caller);
        if (length == 1000) {
            EXPECT_NE(frame.header.flags & KWS_HDR_PADDED, 0u);
            EXPECT_EQ(frame.padding, std::string(512, '\0'));
        } else {
            EXPECT_EQ(frame.header.flags & KWS_HDR_PADDED, 0u);
        }
        // Nothing may remain on the socket after the frame, so the padded case carried exactly 512
        // bytes of padding and the unpadded case none.
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

TEST_F(XdrMessageTest, AReceiverReadsItsOwnPaddingSizeAfterAPaddedBody)
{
    for (uint32_t padding : {16u, 0u}) {
        SCOPED_TRACE(padding);
        Connect(false, true);
        // The frame carries exactly the receiver's m_paddingSize in zero bytes after the body; the
        // receiver skips that many after a padded body, so with 16 or with 0 the word NEXT comes
        // next.
        b->m_paddingSize = padding;
        const std::string body = "0123456789";
        WriteRaw(m_a, HeaderBytes(0x2A000001, KWS_HDR_RAW | KWS_HDR_PADDED, 10) + body + std::string(padding, '\0') +
                          "NEXT");
        unsigned long type = 0;
        kwsDatabuf_v2 in;
        bool abort = false;
        CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(std::string(in.getDataBuffer(), in.getValidLen()), body);
        // The connection's next bytes (read ahead with the message or still in the socket).
        char next[4] = {};
        int received = 0;
        ASSERT_FALSE(b->m_backend->ReceiveBytes(next, 4, 0, 30, abort, &received, nullptr).IsError());
        EXPECT_EQ(std::string(next, 4), "NEXT");
        EndPair();
    }
}

// Frames of the test's own that the receive checks refuse, each with its code and text. A refused
// message never reaches the caller, in part or whole: the next message arrives intact after it,
// or, when its rest cannot be read (a body above the maximum), the connection is out of step.
TEST_F(XdrMessageTest, FramesThatBreakTheRulesAreRefused)
{
    // A zlib stream of 999 bytes, which the cases below pair with a length word claiming 1000 or
    // 70000000.
    const std::string wrong = Deflated(std::string(999, 'x'));
    // The receiver's padding, which follows a padded body it refuses.
    constexpr uint32_t kPadding = 8;
    // In the oversized case and the bad-version-above-the-maximum case the body is never read, so
    // its bytes stay in the socket and the next receive reports the connection out of step; every
    // other refused body is consumed whole.
    struct Case {
        const char* name;
        std::string frame;
        unsigned long expected;
        uint32_t callerMemory;  // 0: the body buffer's own block
        unsigned code;
        std::string text;
        // What the next receive meets: the connection out of step for this reason, or (empty) the next message.
        std::string outOfStep;
    } cases[] = {
        {"oversized", HeaderBytes(DMR_GENERIC_RECALL_RESP, 0, 70000000) + "UNREAD", 0, 0, 774,
         "Net message [Type=1258291210] size (70000000) larger than max size (67108864)",
         "a receive refused a message larger than the session's maximum"},
        {"inflates short", HeaderBytes(0x2A000001, KWS_HDR_RAW | KWS_HDR_COMPRESSED, 4 + wrong.size()) +
                               BigEndian(1000) + wrong,
         0, 0, 774, "Mismatch between uncompressed size (999) and original size (1000)", ""},
        {"inflated length beyond a message",
         HeaderBytes(0x2A000001, KWS_HDR_RAW | KWS_HDR_COMPRESSED, 4 + wrong.size()) + BigEndian(70000000) + wrong, 0,
         0, 14, "Error allocating temporary buffer of size 70000000 bytes", ""},
        {"inflates short, padded",
         HeaderBytes(0x2A000001, KWS_HDR_RAW | KWS_HDR_COMPRESSED | KWS_HDR_PADDED, 4 + wrong.size()) +
             BigEndian(1000) + wrong + std::string(kPadding, '\0'),
         0, 0, 774, "Mismatch between uncompressed size (999) and original size (1000)", ""},
        {"length word cut short", HeaderBytes(0x2A000001, KWS_HDR_RAW | KWS_HDR_COMPRESSED, 3) + "abc", 0, 0, 13,
         "Invalid message to decompress. Size required (4 bytes), Received (3)", ""},
        {"raw into small caller memory", HeaderBytes(0x2A000001, KWS_HDR_RAW, 5000) + std::string(5000, 'r'), 0, 4000,
         122, "Not enough space to copy. Supplied: 4000, Required: 5000", ""},
        {"bad version", HeaderBytes(DMR_GENERIC_RECALL_RESP, 0, 0, 4096), 0, 0, 774,
         "Bad version (4096) in a non-connection msg with flags 0", ""},
        {"bad version with a body", HeaderBytes(DMR_GENERIC_RECALL_RESP, 0, 40, 4096) + std::string(40, 'v'), 0, 0,
         774, "Bad version (4096) in a non-connection msg with flags 0", ""},
        {"bad version above the maximum", HeaderBytes(DMR_GENERIC_RECALL_RESP, 0, 70000000, 4096) + "UNREAD", 0, 0,
         774, "Bad version (4096) in a non-connection msg with flags 0",
         "a receive refused a message's header for its version"},
        {"unexpected type", HeaderBytes(KWS_PM_PABORT_REQ, KWS_HDR_CONTROL, 12) + std::string(12, '\0'),
         DMR_GENERIC_RECALL_RESP, 0, 774,
         "Received Msg=150995203:KWS_PM_PABORT_REQ, Expected=1258291210:DMR_GENERIC_RECALL_RESP", ""},
    };
    // Each case gets a fresh pair with the same receiver padding and writes its bad frame followed
    // by a good raw message, then expects the first receive to fail and the second to deliver that
    // message or report the out-of-step reason.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(false, true);
        b->m_paddingSize = kPadding;
        const std::string next = "the next message";
        WriteRaw(m_a, c.frame + HeaderBytes(0x2A000001, KWS_HDR_RAW, static_cast<uint32_t>(next.size())) + next);
        // A zero size leaves the body buffer on its own block; a non-zero size lends it that much
        // caller memory, which the raw case's 5000-byte body exceeds by 1000 bytes.
        std::vector<char> memory(c.callerMemory);
        kwsDatabuf_v2 in;
        if (c.callerMemory != 0)
            in.setExternalBuffer(memory.data(), c.callerMemory);
        // type carries the expected type into the receive; 0 expects none.
        unsigned long type = c.expected;
        bool abort = false;
        CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
        ASSERT_TRUE(error.IsError());
        EXPECT_EQ(FXErrorUtil::GetWin32(error), c.code) << error.AsString();
        EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
        // A failed receive leaves the expected type as it was passed in.
        EXPECT_EQ(type, c.expected);
        unsigned long nextType = 0;
        kwsDatabuf_v2 after;
        error = b->ReceiveXDRMessage(&nextType, &after, nullptr, 0, 30, abort);
        if (!c.outOfStep.empty()) {
            EXPECT_TRUE(Contains(error, "The connection is out of step: " + c.outOfStep)) << error.AsString();
        } else {
            ASSERT_FALSE(error.IsError()) << error.AsString();
            EXPECT_EQ(nextType, 0x2A000001u);
            EXPECT_EQ(std::string(after.getDataBuffer(), after.getValidLen()), next);
        }
        EndPair();
    }
}

TEST_F(XdrMessageTest, WithNoExpectedTypeAnAbortNoticeIsDelivered)
{
    Connect(true, true);
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = 774;
    status.close = KWS_CLOSE_ABORT;
    kwsDatabuf_v2 out;
    // The status structure's own bytes are lent as the body and sent with the control flag.
    out.setExternalBuffer(reinterpret_cast<char*>(&status), sizeof status);
    bool abort = false;
    ASSERT_FALSE(a->SendXDRMessage(KWS_PM_PABORT_REQ, &out, KWS_HDR_CONTROL, 30, abort).IsError());
    unsigned long type = 0;
    kwsDatabuf_v2 in;
    // Room for the status: the router drops a notice that does not fit (and still delivers it).
    (void)in.getInternalBuffer(sizeof(kwsStatus));
    CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // 0x09000103 is KWS_PM_PABORT_REQ itself, the number the unexpected-type case prints as
    // 150995203, so with no expected type the notice arrives under its own type.
    EXPECT_EQ(type, 0x09000103u);
    ASSERT_EQ(in.getValidLen(), sizeof(kwsStatus));
    const kwsStatus* decoded = reinterpret_cast<const kwsStatus*>(in.getDataBuffer());
    EXPECT_EQ(decoded->errtype, KWS_ERRTYPE_SESSION);
    EXPECT_EQ(decoded->errnum, 774u);
    EXPECT_EQ(decoded->close, KWS_CLOSE_ABORT);
}

TEST_F(XdrMessageTest, AnAcknowledgementRequestIsAnsweredOnce)
{
    Connect(false, true);
    // The frame asks for an acknowledgement of a 3-byte raw body, so the receive must answer on
    // the same connection.
    WriteRaw(m_a, HeaderBytes(0x2A000001, KWS_HDR_RAW | KWS_HDR_ACK_REQUESTED, 3) + "abc");
    unsigned long type = 0;
    kwsDatabuf_v2 in;
    bool abort = false;
    CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // The answer is read back on the sending end: a bodiless message of type 0x09000209 with flags
    // 0x4 and 0x10000, and NothingWaiting shows it was sent once.
    const Frame answer = ReadFrame(m_a);
    EXPECT_EQ(answer.header.messageType, 0x09000209u);
    EXPECT_EQ(answer.header.netLen, 0u);
    EXPECT_EQ(answer.header.flags, 0x4u | 0x10000u);
    EXPECT_TRUE(NothingWaiting(m_a));
}

TEST_F(XdrMessageTest, DataMovesOnlyWhileAuthenticatingOrAttached)
{
    Connect(true, true);
    // In INIT the send is refused with 774 and no byte reaches the peer; the receive is then
    // checked the same way on b.
    a->m_state = CKwNetwork::INIT;
    RecallRequest request(90, "/stage/x", "m");
    kwsDatabuf_v2 out;
    request.Lend(out);
    bool abort = false;
    CJyError error = a->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, 30, abort);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    EXPECT_TRUE(Contains(error, "Bad state [2 for data transfer")) << error.AsString();
    EXPECT_TRUE(NothingWaiting(m_b));

    b->m_state = CKwNetwork::INIT;
    unsigned long type = 0;
    kwsDatabuf_v2 in;
    error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
    EXPECT_TRUE(Contains(error, "Bad state [2] for data transfer")) << error.AsString();
    // Both states return to AUTHENTICATING before the test ends.
    a->m_state = CKwNetwork::AUTHENTICATING;
    b->m_state = CKwNetwork::AUTHENTICATING;
}

TEST_F(XdrMessageTest, MatchingOfbCiphersCarryTheKeyStreamAcrossMessages)
{
    // The cipher library is placed in a temporary folder that becomes the current folder so it
    // loads from there; the guard restores the previous folder, and unloadForTest on both sides
    // keeps other tests from sharing this loaded library.
    kwtest::CurrentFolderGuard restore;
    kwtest::TempFolder folder;
    KwcStatic::unloadForTest();
    cryptotest::placeLibrary(folder.path());
    ASSERT_EQ(0, chdir(folder.path().c_str()));
    Connect(true, true);
    // Gives a and b ciphers in matching state; three messages in a row show that each side's key
    // stream advances by the same amount per message, since a stream out of step would garble the
    // second or third.
    MatchingOfbCiphers(*a, *b);
    a->m_paddingSize = 64;
    a->m_paddingLimit = 4096;
    b->m_paddingSize = 64;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string plain = "message " + std::to_string(i) + " of the stream";
        std::string caller = plain;
        kwsDatabuf_v2 out;
        out.setExternalBuffer(&caller[0], static_cast<uint32_t>(caller.size()));
        bool abort = false;
        ASSERT_FALSE(a->SendXDRMessage(0x2A000001, &out, KWS_HDR_RAW, 30, abort).IsError());
        EXPECT_EQ(caller, plain);
        unsigned long type = 0;
        kwsDatabuf_v2 in;
        kwsHostProtocolHeader header{};
        CJyError error = b->ReceiveXDRMessage(&type, &in, &header, 0, 30, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // The header handed back no longer carries the encrypted flag, because the body was
        // deciphered.
        EXPECT_EQ(header.flags & KWS_HDR_ENCRYPTED, 0u);
        EXPECT_EQ(std::string(in.getDataBuffer(), in.getValidLen()), plain);
    }
    // The sessions, which hold the ciphers, are destroyed before the library is unloaded.
    a.reset();
    b.reset();
    KwcStatic::unloadForTest();
}

TEST_F(XdrMessageTest, EncipheredBodiesKeepTheirPaddingZero)
{
    kwtest::CurrentFolderGuard restore;
    kwtest::TempFolder folder;
    KwcStatic::unloadForTest();
    cryptotest::placeLibrary(folder.path());
    ASSERT_EQ(0, chdir(folder.path().c_str()));
    Connect(true, false);
    const unsigned char key[16] = {9};
    // Only the sender has a cipher, and the frame is read raw off b's socket, so the test sees the
    // enciphered body.
    KwcBlockCipher* sending = new KwcAES();
    sending->setKey(key, sizeof key);
    sending->setIV(KwcBucket("fedcba9876543210", 16));
    a->m_sendCipher = sending;
    a->m_paddingSize = 32;
    a->m_paddingLimit = 1024;
    const std::string plain(100, 'z');
    std::string caller = plain;
    kwsDatabuf_v2 out;
    out.setExternalBuffer(&caller[0], static_cast<uint32_t>(caller.size()));
    bool abort = false;
    ASSERT_FALSE(a->SendXDRMessage(0x2A000001, &out, KWS_HDR_RAW, 30, abort).IsError());
    const Frame frame = ReadFrame(m_b, 32);
    EXPECT_NE(frame.header.flags & KWS_HDR_ENCRYPTED, 0u);
    EXPECT_NE(frame.header.flags & KWS_HDR_PADDED, 0u);
    EXPECT_NE(frame.body, plain);
    // The 32 padding bytes stay zero while the body is enciphered, and the caller's copy still
    // holds the plain text, so the send did not encipher the caller's memory in place.
    EXPECT_EQ(frame.padding, std::string(32, '\0'));
    EXPECT_EQ(caller, plain);
    a.reset();
    KwcStatic::unloadForTest();
}

// A body area that still holds an earlier decode's pointers (or any bytes) is decoded into
// from zeros, and a codec that fails half-way releases what it allocated.
TEST_F(XdrMessageTest, DecodingStartsFromZerosAndCleansUpAfterAFailure)
{
    Connect(false, true);
    RecallRequest request(90, "/stage/a-rather-long-destination-name.dxl", "meta");
    std::string encoded;
    {
        // The body of the request as the sessions encode it, taken from a session of its own.
        CJySocket x;
        CJySocket y;
        ASSERT_FALSE(CJySocket::CreateSocketPair(&x, &y).IsError());
        std::unique_ptr<CKwNetwork> sender = Adopt(x);
        kwsDatabuf_v2 out;
        request.Lend(out);
        bool abort = false;
        ASSERT_FALSE(sender->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, 30, abort).IsError());
        // Only the body is kept; HeaderBytes builds the header anew when the body is written
        // below.
        encoded = ReadFrame(y).body;
        sender.reset();
        y.Close();
    }
    kwsDatabuf_v2 in;
    // Fills the body buffer with 0x41 bytes, which read as the structure's pointer fields would
    // not be null; the decode must start from zeros regardless.
    std::memset(in.getInternalBuffer(sizeof(DMRGenericRecallReq)), 0x41, sizeof(DMRGenericRecallReq));
    WriteRaw(m_a, HeaderBytes(DMR_GENERIC_RECALL_REQ, 0, static_cast<uint32_t>(encoded.size())) + encoded);
    unsigned long type = 0;
    bool abort = false;
    CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_STREQ(reinterpret_cast<DMRGenericRecallReq*>(in.getDataBuffer())->dstFileName,
                 "/stage/a-rather-long-destination-name.dxl");
    ASSERT_FALSE(b->FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, &in).IsError());

    // The second string announces more bytes than the body holds: the first was allocated.
    std::string truncated = encoded.substr(0, encoded.size() - 8) + BigEndian(64) + "meta";
    // The last 8 bytes are the second string's length word and its 4 bytes; they are replaced by a
    // length of 64 and the same 4 bytes, so the decode runs 60 bytes short after allocating the
    // first string.
    WriteRaw(m_a, HeaderBytes(DMR_GENERIC_RECALL_REQ, 0, static_cast<uint32_t>(truncated.size())) + truncated);
    type = 0;
    error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Failed to unserialize XDR buffer, msgType=1258291209")) << error.AsString();
    // NoLeaksSoFar shows the receive released the first string it had allocated before the
    // failure.
    EXPECT_TRUE(kwtest::NoLeaksSoFar());
}

// A raw body is the peer's bytes. For a type whose body is decoded into a structure they would be
// read as its fields and freed as its pointers: the receive refuses them, on both roads, after
// reading the whole message, and leaves nothing of them in the body buffer. A caller that asks
// for raw bodies gets them.
TEST_F(XdrMessageTest, ARawBodyWhereAStructureIsExpectedIsRefusedAndConsumed)
{
    // Peer bytes exactly the structure's size, all 'A', so were they taken as the structure its
    // pointer fields would be non-null.
    const std::string peer(sizeof(DMRGenericRecallReq), 'A');
    // The compressed form: the big-endian plain length, then the zlib stream.
    const std::string packed = BigEndian(static_cast<uint32_t>(peer.size())) + Deflated(peer);
    struct Case {
        const char* name;
        uint32_t flags;
        bool assembled;
        bool callerMemory;
        int receiveFlags;
    } cases[] = {
        {"own block", KWS_HDR_RAW, false, false, 0},
        {"caller's memory", KWS_HDR_RAW, false, true, 0},
        {"compressed and padded", KWS_HDR_RAW | KWS_HDR_COMPRESSED | KWS_HDR_PADDED, false, true, 0},
        {"assembled, own block", KWS_HDR_RAW, true, false, 0},
        {"assembled, caller's memory, padded", KWS_HDR_RAW | KWS_HDR_PADDED, true, true, 0},
        {"asked for", KWS_HDR_RAW, false, false, KWS_RECV_RAW_BODY},
        {"asked for, assembled", KWS_HDR_RAW, true, true, KWS_RECV_RAW_BODY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(false, true);
        // The receiver's padding matches the 16 zero bytes appended in the padded cases.
        b->m_paddingSize = 16;
        const std::string& wire = (c.flags & KWS_HDR_COMPRESSED) != 0 ? packed : peer;
        const std::string padding((c.flags & KWS_HDR_PADDED) != 0 ? 16 : 0, '\0');
        // room starts zeroed, so its pointer fields can be checked afterwards for still being
        // null.
        DMRGenericRecallReq room{};
        kwsDatabuf_v2 in;
        if (c.callerMemory)
            in.setExternalBuffer(reinterpret_cast<char*>(&room), sizeof room);
        unsigned long type = DMR_GENERIC_RECALL_REQ;
        bool abort = false;
        CJyError error;
        // The assembled road hands ConstructXDRMessage a decoded header and the body bytes
        // directly, with no socket involved.
        if (c.assembled) {
            kwsHostProtocolHeader header = DecodeHeader(HeaderBytes(DMR_GENERIC_RECALL_REQ, c.flags,
                                                                    static_cast<uint32_t>(wire.size())));
            std::string bytes = wire + padding;
            error = b->ConstructXDRMessage(&type, &bytes[0], bytes.size(), header, &in, c.receiveFlags);
        } else {
            // The next message follows at once: the refused one must have been read whole.
            WriteRaw(m_a, HeaderBytes(DMR_GENERIC_RECALL_REQ, c.flags, static_cast<uint32_t>(wire.size())) + wire +
                              padding + HeaderBytes(0x2A000001, KWS_HDR_RAW, 4) + "NEXT");
            error = b->ReceiveXDRMessage(&type, &in, nullptr, c.receiveFlags, 30, abort);
        }
        // KWS_RECV_RAW_BODY asks for raw bodies, so those cases get the peer's bytes back
        // unchanged.
        if (c.receiveFlags != 0) {
            ASSERT_FALSE(error.IsError()) << error.AsString();
            EXPECT_EQ(std::string(in.getDataBuffer(), in.getValidLen()), peer);
        } else {
            ASSERT_TRUE(error.IsError());
            EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u) << error.AsString();
            EXPECT_TRUE(Contains(error, "Message 1258291209:DMR_GENERIC_RECALL_REQ came as a raw body of " +
                                            std::to_string(peer.size()) + " bytes"))
                << error.AsString();
            EXPECT_EQ(type, DMR_GENERIC_RECALL_REQ);
            // What a caller does next, checked or not, touches none of the peer's bytes.
            EXPECT_FALSE(b->FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, &in).IsError());
            // The caller's memory still holds null pointers after the free, so none of the peer's
            // bytes were copied into it.
            EXPECT_EQ(room.dstFileName, nullptr);
            EXPECT_EQ(room.metaData, nullptr);
            if (!c.assembled) {
                type = 0;
                kwsDatabuf_v2 next;
                error = b->ReceiveXDRMessage(&type, &next, nullptr, 0, 30, abort);
                ASSERT_FALSE(error.IsError()) << error.AsString();
                EXPECT_EQ(type, 0x2A000001u);
                EXPECT_EQ(std::string(next.getDataBuffer(), next.getValidLen()), "NEXT");
            }
        }
        EndPair();
    }
    EXPECT_TRUE(kwtest::NoLeaksSoFar());
}

// The binary flag without the typed flag makes the receive decode an XDR body, which the typed
// receive then refuses as no typed message: what the decode allocated goes with the refusal.
TEST_F(XdrMessageTest, TheTypedReceiveReleasesAnXdrBodyItRefuses)
{
    // appType 7, "/stage/async.dxl" (16 bytes), "m" (padded to 4).
    const std::string encoded = std::string("\0\0\0\x07\0\0\0\x10", 8) + "/stage/async.dxl" +
                                std::string("\0\0\0\x01m\0\0\0", 8);
    for (bool assembled : {false, true}) {
        SCOPED_TRACE(assembled ? "assembled" : "received");
        Connect(false, true);
        // KWS_HDR_BINARY alone marks the body as XDR; the same frame goes through
        // ReceiveXMLMessage over the socket or through ConstructXMLMessage directly.
        const std::string frame =
            HeaderBytes(DMR_GENERIC_RECALL_REQ, KWS_HDR_BINARY, static_cast<uint32_t>(encoded.size())) + encoded;
        unsigned long type = 0;
        NNMessageBase* message = nullptr;
        CJyError error;
        if (assembled) {
            kwsHostProtocolHeader header = DecodeHeader(frame);
            std::string bytes = encoded;
            error = b->ConstructXMLMessage(&type, &bytes[0], bytes.size(), header, message);
        } else {
            WriteRaw(m_a, frame);
            bool abort = false;
            error = b->ReceiveXMLMessage(&type, message, nullptr, 0, 30, abort);
        }
        EXPECT_TRUE(error.IsError());
        // The refusal leaves the out pointer null, so the delete is of nothing, and the leak check
        // shows the decoded strings went with the refusal.
        EXPECT_EQ(message, nullptr);
        delete message;
        EndPair();
        EXPECT_TRUE(kwtest::NoLeaksSoFar());
    }
}

// A body the receive decoded and then does not deliver (its type refused in anti-chatter mode, or
// the acknowledgement the peer asked for cannot be sent) is given back by the receive itself: the
// caller releases only what a receive delivered.
TEST_F(XdrMessageTest, ABodyDecodedButNotDeliveredIsReleasedByTheReceive)
{
    // appType 7, "/stage/async.dxl" (16 bytes), "m" (padded to 4).
    const std::string encoded = std::string("\0\0\0\x07\0\0\0\x10", 8) + "/stage/async.dxl" +
                                std::string("\0\0\0\x01m\0\0\0", 8);
    const struct {
        const char* name;
        bool antiChatter;
        uint32_t flags;
    } cases[] = {
        {"type refused", true, 0},
        {"acknowledgement not sent", false, KWS_HDR_ACK_REQUESTED},
    };
    for (const auto& c : cases) {
        // Anti-chatter mode applies to pairs connected after this setting, so it is on for the
        // first case only.
        SetNumber("Session", "nChatterFlag", c.antiChatter ? 1 : 0);
        for (bool assembled : {false, true}) {
            // Most callers release nothing after a failed receive; one that does must walk nothing.
            for (bool callerReleases : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (assembled ? ", assembled" : ", received") +
                             (callerReleases ? ", released by the caller too" : ""));
                Connect(false, true);
                const std::string frame =
                    HeaderBytes(DMR_GENERIC_RECALL_REQ, c.flags, static_cast<uint32_t>(encoded.size())) + encoded;
                // The assembled road gets the bytes directly, so only the received road writes the
                // frame to the socket.
                if (!assembled)
                    WriteRaw(m_a, frame);
                // The receiving end can no longer write: the acknowledgement cannot go out.
                if (c.flags != 0) {
                    ASSERT_EQ(shutdown(m_b.GetDescriptor(), SHUT_WR), 0);
                }
                {
                    unsigned long type = 0;
                    kwsDatabuf_v2 in;
                    CJyError error;
                    if (assembled) {
                        kwsHostProtocolHeader header = DecodeHeader(frame);
                        std::string bytes = encoded;
                        error = b->ConstructXDRMessage(&type, &bytes[0], bytes.size(), header, &in);
                    } else {
                        bool abort = false;
                        error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
                    }
                    EXPECT_TRUE(error.IsError());
                    if (callerReleases) {
                        EXPECT_FALSE(b->FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, &in).IsError());
                    }
                }
                EndPair();
                // Whether or not the caller also freed, nothing allocated by the decode may
                // remain.
                EXPECT_TRUE(kwtest::NoLeaksSoFar());
            }
        }
    }
}

// A typed message without a body leaves an XDR caller's buffer as it was; a caller that then
// releases it as the type's structure, larger than the buffer, must not walk past the buffer.
TEST_F(XdrMessageTest, ReleasingABufferSmallerThanTheStructureWalksNothing)
{
    Connect(false, true);
    static_assert(sizeof(BAPI_SrvStreamReq) > 64, "the structure must outgrow the caller's buffer");
    // A typed header with no body, for a type whose structure BAPI_SrvStreamReq outgrows the
    // 64-byte caller buffer.
    WriteRaw(m_a, HeaderBytes(DMR_BKPAPI_STREAM_OPEN_REQ, KWS_HDR_TYPED, 0));
    char room[64] = {};
    kwsDatabuf_v2 in;
    in.setExternalBuffer(room, sizeof room);
    unsigned long type = 0;
    bool abort = false;
    CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(type, DMR_BKPAPI_STREAM_OPEN_REQ);
    // Freeing as that type must not read pointer fields past the 64 bytes the caller lent, which
    // the receive never filled.
    EXPECT_FALSE(b->FreeReceivedMessage(DMR_BKPAPI_STREAM_OPEN_REQ, &in).IsError());
}

// In anti-chatter mode a message outside the list is neither sent nor accepted: the receiving side
// tells the peer why and closes.
TEST_F(XdrMessageTest, AntiChatterModeRefusesOtherMessagesOnBothSides)
{
    // Anti-chatter mode is on for both sessions, and the recall request is outside the allowed
    // list, so the send fails before writing any byte.
    SetNumber("Session", "nChatterFlag", 1);
    Connect(true, true);
    ASSERT_TRUE(a->m_antiChatter);
    RecallRequest request(90, "/stage/x", "m");
    kwsDatabuf_v2 out;
    request.Lend(out);
    bool abort = false;
    CJyError error = a->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, 30, abort);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Message (0x4b000009/DMR_GENERIC_RECALL_REQ) is not allowed from client")) << error.AsString();
    EXPECT_TRUE(NothingWaiting(m_b));
    EndPair();

    Connect(false, true);
    // A bodiless recall response written straight to the socket tests the receive side.
    WriteRaw(m_a, HeaderBytes(DMR_GENERIC_RECALL_RESP, 0, 0));
    unsigned long type = 0;
    kwsDatabuf_v2 in;
    error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    EXPECT_TRUE(Contains(error, "in anti-chatter mode")) << error.AsString();
    // The refusal closes b, and a's end gets a notice of type 0x09000103, KWS_PM_PABORT_REQ, with
    // a 12-byte body.
    EXPECT_EQ(b->m_state, CKwNetwork::CLOSED);
    const Frame notice = ReadFrame(m_a);
    EXPECT_EQ(notice.header.messageType, 0x09000103u);
    EXPECT_EQ(notice.body, std::string("\0\0\0\x02\0\0\x03\x06\0\0\0\x02", 12));
}

}  // namespace xdr_message_test

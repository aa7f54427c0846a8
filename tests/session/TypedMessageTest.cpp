// Typed messages between sessions over loopback TCP, and typed frames of the test's own against
// the receive side: encodings, scrambling, inflating, the admission rules on both sides, and the
// typed forms of the session's disconnect and abort.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "common/CapturingDebugLog.h"
#include "common/LeakCheck.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcScrambler.h"
#include "messages/BinaryBuffer.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCert.h"
#include "session/KwnConnectionStats.h"
#include "session/NNZLib.h"
#include "session/SessionPairFixture.h"

namespace typed_message_test {

namespace F = NNSession::fields;
namespace D = NNSession::fields::Disconnect;
namespace P = NNSession::fields::PAbortRequest;
namespace S = NNSession::fields::Status;
namespace R = NNSession::fields::RemotePortTypeReq;
namespace C = NNSession::fields::kwsCopyFilesResp;

// Looks for text anywhere in the error's string form, so a case can check one fragment without
// knowing the context around it.
bool Contains(const CJyError& error, const std::string& text)
{
    return error.AsString().find(text) != std::string::npos;
}

// A port request whose service name makes its XML text long enough to be worth scrambling.
std::unique_ptr<NNMessageBase> PortRequest(const std::string& service = "KwRecallDataMover")
{
    // Built on the heap and returned as a unique_ptr, so a caller can keep it or release it into
    // another owner, as the admission cases do. The receiving tests read back the service name and
    // port 8400 set here.
    std::unique_ptr<NNMessageBase> message(new NNMessageBase(F::kSubsystemIndex, R::kMessageIndex));
    message->setstring(R::serviceName_field, R::serviceName_slot, service, R::kTagId, R::serviceName_id);
    message->setint64(R::portNumber_field, R::portNumber_slot, 8400, R::kTagId, R::portNumber_id);
    return message;
}

std::string XmlOf(NNMessageBase& message)
{
    std::string xml;
    // A nonzero result fails the calling test through EXPECT, but the text is still returned to
    // the caller.
    EXPECT_EQ(message.serialize(xml, false), 0);
    return xml;
}

std::string Scrambled(const std::string& plain)
{
    KwcScrambler scrambler;
    // Leaves room for the plain size plus 24 bytes, the same bound the scrambling test checks on
    // netLen. The string is then cut to the count that scramble reports as written.
    std::string out(plain.size() + 24, '\0');
    const int written = scrambler.scramble(plain.data(), static_cast<int>(plain.size()), &out[0],
                                           static_cast<int>(out.size()), true);
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string Descrambled(const std::string& scrambled)
{
    KwcScrambler scrambler;
    // Copies the descrambled bucket into a string, so it can be compared directly with XML text.
    const KwcBucket plain = scrambler.descramble(KwcBucket(scrambled.data(), static_cast<int>(scrambled.size())));
    return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(plain.size()));
}

// Binary encoder that produces nothing and reports length 0. It is installed to force the send's
// failure path for an empty binary encoding.
int EncodeNothing(NNMessageBase&, BinaryBuffer&, int)
{
    return 0;
}

// Scrambling needs the crypto library, which is loaded from the working directory.
class TypedMessageTest : public kwtest::SessionPairFixture {
protected:
    void SetUp() override
    {
        kwtest::SessionPairFixture::SetUp();
        // Drops any crypto library loaded by an earlier test, so the copy placed in this test's
        // folder is the one that gets loaded.
        KwcStatic::unloadForTest();
        cryptotest::placeLibrary(m_folder.path());
        // The library is looked up in the working directory, so the test must run from the folder
        // where it was placed.
        ASSERT_EQ(0, chdir(m_folder.path().c_str()));
    }
    void TearDown() override
    {
        // Clears the encoder override before the pair is torn down, so later tests use the
        // session's own binary encoder.
        CKwNetwork::SetBinaryEncoderForTest(nullptr);
        kwtest::SessionPairFixture::TearDown();
        // Unloads once more after teardown, so the next test does not start with this folder's
        // library still loaded.
        KwcStatic::unloadForTest();
    }

    // a a session in state, b the raw end a writes to.
    void SessionToRaw(int state = CKwNetwork::ATTACHED)
    {
        Connect(true, false);
        // Sets the state directly, with no handshake, so each case chooses which state the send
        // sees.
        a->m_state = state;
    }

    // A typed frame as a peer of this system writes it.
    static std::string TypedFrame(uint32_t tag, uint32_t flags, const std::string& payload)
    {
        // netLen always comes from the payload size, so frames built here are consistent. A test
        // that needs a header with no body builds it with TypedHeader alone.
        return TypedHeader(tag, flags, static_cast<uint32_t>(payload.size())) + payload;
    }
    // The header of a typed message names its family by index.
    static std::string TypedHeader(uint32_t tag, uint32_t flags, uint32_t netLen)
    {
        // A session created only for its header serializer. It is never connected.
        CKwNetwork codec;
        kwsHostProtocolHeader header{};
        header.pversion = CKwNetwork::kOwnProtocolVersion;
        header.messageType = tag;
        // The subsystem is the tag's top byte. For the port request's tag, 0x9000105, shifting
        // right by 24 gives 9, which is the subsystem the first sending test expects.
        header.subsystem = tag >> 24;
        header.maxdata = CKwNetwork::kOwnMaxData;
        header.netLen = netLen;
        header.flags = flags;
        // 24 bytes is the header size the raw reads use.
        char out[24] = {};
        EXPECT_FALSE(codec.XDRSerialize_Hdr(header, out).IsError());
        return std::string(out, sizeof out);
    }

    kwtest::CurrentFolderGuard m_restore;
    kwtest::TempFolder m_folder;
};

// ---- Sending

TEST_F(TypedMessageTest, XmlTextTravelsWithItsNulAndTheTypedFlags)
{
    // The caller's flags travel with 0x10 (and 0x10000 from the XDR path); while
    // AUTHENTICATING 0x2 and 0x4 are added as well.
    const struct {
        int state;
        unsigned callerFlags;
        uint32_t expected;
    } cases[] = {
        {CKwNetwork::ATTACHED, 0, 0x10010},
        {CKwNetwork::ATTACHED, 0x4, 0x10014},
        {CKwNetwork::AUTHENTICATING, 0, 0x10016},
        {CKwNetwork::AUTHENTICATING, 0x4, 0x10016},
    };
    // Each case starts a fresh pair and ends it with EndPair, so no session state carries into the
    // next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SessionToRaw(c.state);
        // Format 1 forces XML text. Format 0 lets the session choose by the peer's version, as the
        // automatic-format test shows.
        a->m_xmlDataFormat = 1;
        std::unique_ptr<NNMessageBase> message = PortRequest();
        const std::string xml = XmlOf(*message);
        bool abort = true;
        // In the fourth case the caller's 0x4 is already among the flags AUTHENTICATING adds, so
        // the result is the same 0x10016 as the third case.
        CJyError error = a->SendXMLMessage(*message, c.callerFlags, kwtest::kRawTimeout, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        Frame frame = ReadFrame(m_b);
        EXPECT_EQ(frame.header.messageType, R::kTagId);
        EXPECT_EQ(frame.header.subsystem, 9u);
        EXPECT_EQ(frame.header.flags, c.expected);
        // netLen is the text length plus one because the terminating NUL travels with it.
        ASSERT_EQ(frame.header.netLen, xml.size() + 1);
        EXPECT_EQ(frame.body, xml + std::string(1, '\0'));
        // The message's own cache holds what was sent.
        EXPECT_EQ(message->getSerializedXMLStringRef(), xml);
        EndPair();
    }
}

TEST_F(TypedMessageTest, NothingIsWrittenOutsideTheDataStates)
{
    // Neither INIT nor LISTENING is a data state, so each must refuse before writing.
    for (int state : {CKwNetwork::INIT, CKwNetwork::LISTENING}) {
        SCOPED_TRACE(state);
        SessionToRaw(state);
        std::unique_ptr<NNMessageBase> message = PortRequest();
        bool abort = false;
        CJyError error = a->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort);
        // The refusal carries code 774 and names the state number in its text. NothingWaiting
        // confirms that no byte reached the raw end.
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
        EXPECT_TRUE(Contains(error, "Bad state [" + std::to_string(state) + "] for data transfer")) << error.AsString();
        EXPECT_TRUE(NothingWaiting(m_b));
        // The state is put back to ATTACHED before EndPair, matching how every other case ends its
        // pair.
        a->m_state = CKwNetwork::ATTACHED;
        EndPair();
    }
}

TEST_F(TypedMessageTest, TheScramblingWordScramblesWithoutTheNulUnlessASendCipherExists)
{
    SessionToRaw();
    a->m_xmlDataFormat = 1;
    a->m_xmlEncryptionMode = KWS_HDR_SCRAMBLED;
    std::unique_ptr<NNMessageBase> message = PortRequest();
    const std::string xml = XmlOf(*message);
    bool abort = false;
    ASSERT_FALSE(a->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort).IsError());
    Frame frame = ReadFrame(m_b);
    // 0x10210 is the attached-state flags 0x10010 plus 0x200, the scrambling bit that the
    // receiving cases also use.
    EXPECT_EQ(frame.header.flags, 0x10210u);
    // The scrambled text leaves out the NUL, so its size is bounded by the text length plus 24,
    // not plus 25.
    EXPECT_LE(frame.header.netLen, xml.size() + 24);
    EXPECT_EQ(Descrambled(frame.body), xml);

    // With a send cipher the XDR path enciphers instead: no scrambling, 0x8, and the NUL travels.
    const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const KwcBucket iv("fedcba9876543210", 16);
    // Allocated with new and handed to the session through m_sendCipher. The test keeps no other
    // pointer to it and does not delete it.
    KwcBlockCipher* sending = new KwcAES();
    sending->setKey(key, sizeof key);
    sending->setIV(iv);
    a->m_sendCipher = sending;
    ASSERT_FALSE(a->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort).IsError());
    frame = ReadFrame(m_b);
    // 0x10018 is 0x10010 plus 0x8, with no 0x200: the cipher takes the place of scrambling.
    EXPECT_EQ(frame.header.flags, 0x10018u);
    ASSERT_EQ(frame.header.netLen, xml.size() + 1);
    KwcAES receiving;
    receiving.setKey(key, sizeof key);
    receiving.setIV(iv);
    // OFB produces the same keystream in both directions, so running it with the same key and IV
    // deciphers the body in place.
    receiving.encOFB(&frame.body[0], static_cast<int>(frame.body.size()), &receiving.ofbCtx);
    EXPECT_EQ(frame.body, xml + std::string(1, '\0'));
}

TEST_F(TypedMessageTest, APreInstallPeerGetsEveryPayloadScrambled)
{
    SessionToRaw();
    a->m_xmlDataFormat = 1;
    // m_sessionMode 1 gives the pre-install case. The assertion that encryption mode is still 0
    // shows the scrambling comes from that rule and not from the session's own setting.
    a->m_sessionMode = 1;
    ASSERT_EQ(a->m_xmlEncryptionMode, 0u);
    // In the pre-install list, which a pre-install peer above 4097 may only exchange.
    std::unique_ptr<NNMessageBase> message = PortRequest();
    bool abort = false;
    CJyError error = a->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    Frame frame = ReadFrame(m_b);
    // Only the scrambling bit is checked; the rest of the flags are covered by the earlier sending
    // tests.
    EXPECT_EQ(frame.header.flags & KWS_HDR_SCRAMBLED, KWS_HDR_SCRAMBLED);
    EXPECT_EQ(Descrambled(frame.body), XmlOf(*message));
}

TEST_F(TypedMessageTest, TheAutomaticFormatChoosesBinaryByPeerVersionUnlessXmlIsAskedFor)
{
    const struct {
        const char* name;
        uint32_t peerVersion;
        unsigned callerFlags;
        bool serializedFirst;
        bool binary;
        char version;
    } cases[] = {
        {"4098: version 1", 4098, 0, false, true, 1},
        {"4099: version 2", 4099, 0, false, true, 2},
        {"0x20 asks for XML", 4099, KWS_HDR_XML_TEXT, false, false, 0},
        {"a serialized message goes as XML", 4099, 0, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionToRaw();
        a->m_xmlDataFormat = 0;
        // The negotiated version alone decides the binary version: 4098 gives version 1 and 4099
        // gives version 2, as the first two cases expect.
        a->m_negotiatedVersion = c.peerVersion;
        std::unique_ptr<NNMessageBase> message = PortRequest();
        const std::string xml = XmlOf(*message);
        if (c.serializedFirst)
            message->setSerializedXMLString(xml, true);
        bool abort = false;
        CJyError error = a->SendXMLMessage(*message, c.callerFlags, kwtest::kRawTimeout, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        Frame frame = ReadFrame(m_b);
        EXPECT_EQ(frame.header.flags & KWS_HDR_BINARY, c.binary ? KWS_HDR_BINARY : 0u);
        if (c.binary) {
            BinaryBuffer expected;
            // The expected body is the message's own binary encoding at the case's version. Its
            // first byte carries that version number.
            const int length = message->SerializeBinary(expected, c.version);
            ASSERT_GT(length, 0);
            EXPECT_EQ(frame.body, std::string(expected.GetBuffer(), static_cast<size_t>(length)));
            EXPECT_EQ(frame.body[0], c.version);
        } else {
            EXPECT_EQ(frame.body, xml + std::string(1, '\0'));
        }
        EndPair();
    }
}

TEST_F(TypedMessageTest, ABinaryEncodingOfNothingFailsAndSendsNothing)
{
    SessionToRaw();
    // Format 2 forces binary. With the override returning 0, the send must fail with code 774 and
    // write nothing.
    a->m_xmlDataFormat = 2;
    CKwNetwork::SetBinaryEncoderForTest(&EncodeNothing);
    std::unique_ptr<NNMessageBase> message = PortRequest();
    bool abort = false;
    CJyError error = a->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    EXPECT_TRUE(Contains(error, "Failed to serialize the binary message [NNSession_RemotePortTypeReq]"))
        << error.AsString();
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(TypedMessageTest, TheSendingAdmissionRulesRefuseWithoutWriting)
{
    auto builtIn = [](CKwNetwork& session) {
        // The peer's TLS record with kind 1, which the case names call a built-in certificate.
        // Such a peer may only exchange messages on the list.
        auto record = std::make_shared<CCC_Cert>();
        record->kind = 1;
        session.m_tlsPeer = record;
    };
    auto olderPreInstallPeer = [](int platform) {
        // Mode 1, version 4097 and the given platform. Platform 1 is refused on a listed message,
        // while platform 2 passes even with an unlisted one.
        return [platform](CKwNetwork& session) {
            session.m_sessionMode = 1;
            session.m_negotiatedVersion = 4097;
            session.m_peerPlatformType = platform;
        };
    };
    const struct {
        const char* name;
        std::function<void(CKwNetwork&)> setUp;
        bool listed;
        const char* refusal;
    } cases[] = {
        {"built-in certificate, listed", builtIn, true, nullptr},
        // The typed send's text has no full stop.
        {"built-in certificate, not listed", builtIn, false,
         ") authenticated with built-in certificates"},
        {"pre-install 4097 platform 1", olderPreInstallPeer(1), true,
         "SESSION\\nAllowOlderClients not set on NS. Cannot talk to 9.0 or earlier version client ("},
        {"pre-install 4097 platform 2", olderPreInstallPeer(2), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionToRaw();
        a->m_xmlDataFormat = 1;
        c.setUp(*a);
        // Listed cases send a port request. The others send a kwsCopyFilesResp, which is not on
        // the list.
        std::unique_ptr<NNMessageBase> message(c.listed ? PortRequest().release()
                                                        : new NNMessageBase(F::kSubsystemIndex, C::kMessageIndex));
        bool abort = false;
        CJyError error = a->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort);
        if (c.refusal == nullptr) {
            ASSERT_FALSE(error.IsError()) << error.AsString();
            EXPECT_EQ(ReadFrame(m_b).header.messageType, message->getTagID());
        } else {
            EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
            const std::string text = error.AsString();
            EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
            if (!c.listed) {
                // For an unlisted message the text names the tag and type first, and the
                // built-in-certificate clause ends without a full stop.
                EXPECT_NE(text.find("Message (0x900040f/NNSession_kwsCopyFilesResp) is not allowed from client ("),
                          std::string::npos)
                    << text;
                EXPECT_EQ(text.find("built-in certificates."), std::string::npos) << text;
            }
            // A refused send leaves the session ATTACHED and writes nothing, unlike a refused
            // arrival, which closes it.
            EXPECT_EQ(a->m_state, CKwNetwork::ATTACHED);
            EXPECT_TRUE(NothingWaiting(m_b));
        }
        EndPair();
    }
    // An older pre-install peer is served when either switch allows it.
    for (std::atomic<bool>* allowed : {&bAllowOlderClients, &CKwNetwork::bPre10Clients}) {
        SessionToRaw();
        olderPreInstallPeer(1)(*a);
        *allowed = true;
        std::unique_ptr<NNMessageBase> message = PortRequest();
        bool abort = false;
        CJyError error = a->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort);
        *allowed = false;
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EndPair();
    }
}

TEST_F(TypedMessageTest, BothDirectionsAreTracedFromDebugLevel10)
{
    for (int level : {9, 10}) {
        SCOPED_TRACE(level);
        CapturingDebugLog log(level);
        Connect(true, true);
        a->m_state = CKwNetwork::ATTACHED;
        b->m_state = CKwNetwork::ATTACHED;
        a->m_xmlDataFormat = 1;
        a->m_remoteProcessName = "kwrecall";
        std::unique_ptr<NNMessageBase> message = PortRequest();
        bool abort = false;
        // The distinct timeouts, 145 and 146, let the two trace lines be told apart. The caller's
        // flag 4 appears in the sending trace.
        ASSERT_FALSE(a->SendXMLMessage(*message, 0x4, 145, abort).IsError());
        NNMessageBase* received = nullptr;
        ASSERT_FALSE(b->ReceiveXMLMessage(nullptr, received, nullptr, 0, 146, abort).IsError());
        delete received;
        int sent = 0;
        int arrived = 0;
        for (const CapturedLine& line : log.Lines()) {
            // rfind with start position 0 is a prefix match: a line counts only if it begins with
            // the expected trace text.
            if (line.text.rfind("CKwNetwork::Sending Object: NNSession_RemotePortTypeReq, Remote Host:, Timeout:145, "
                                "Flags:4, Remote Process:kwrecall, Remote Pid:0, Remote ThreadId:0",
                                0) == 0)
                ++sent;
            if (line.text.rfind("CKwNetwork::Received Object: NNSession_RemotePortTypeReq, Remote Host:, Timeout:146, "
                                "Flags:0, Remote Process:",
                                0) == 0)
                ++arrived;
        }
        // At level 9 neither direction is traced; at level 10 each is traced exactly once.
        EXPECT_EQ(sent, level >= 10 ? 1 : 0);
        EXPECT_EQ(arrived, level >= 10 ? 1 : 0);
        EndPair();
    }
}

// ---- Receiving

TEST_F(TypedMessageTest, EachEncodingArrivesAsANewMessageOfTheSentType)
{
    const struct {
        const char* name;
        int format;
        uint32_t scrambling;
    } cases[] = {
        {"XML text", 1, 0},
        {"binary", 2, 0},
        {"scrambled XML", 1, KWS_HDR_SCRAMBLED},
        {"scrambled binary", 2, KWS_HDR_SCRAMBLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(true, true);
        a->m_state = CKwNetwork::ATTACHED;
        b->m_state = CKwNetwork::ATTACHED;
        a->m_xmlDataFormat = c.format;
        a->m_xmlEncryptionMode = c.scrambling;
        // captureStats is process-wide. It is switched on so b counts the arrival and off again at
        // the end of each case.
        CKwNetwork::captureStats = true;
        // Each case's service name differs, so reading it back proves the value came through this
        // case's frame.
        std::unique_ptr<NNMessageBase> sent = PortRequest("KwRecall-" + std::string(c.name));
        bool abort = false;
        ASSERT_FALSE(a->SendXMLMessage(*sent, 0, kwtest::kRawTimeout, abort).IsError());

        unsigned long type = 0;
        NNMessageBase* received = nullptr;
        kwsHostProtocolHeader header{};
        CJyError error = b->ReceiveXMLMessage(&type, received, &header, 0, kwtest::kRawTimeout, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // Ownership is taken before the null assertion, so the message is deleted even when a
        // later assertion returns early.
        std::unique_ptr<NNMessageBase> owned(received);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(type, R::kTagId);
        EXPECT_EQ(header.messageType, R::kTagId);
        EXPECT_EQ(received->getTagID(), R::kTagId);
        EXPECT_EQ(received->getstring(R::serviceName_field, R::serviceName_slot, R::kTagId, R::serviceName_id),
                  "KwRecall-" + std::string(c.name));
        EXPECT_EQ(received->getint64(R::portNumber_slot, R::kTagId, R::portNumber_id), 8400);
        // A scrambled arrival turns the receiver's own sends to scrambling.
        EXPECT_EQ(b->m_xmlEncryptionMode, c.scrambling);
        // The arrival is counted under DATA_FORMAT_XML for every case, binary ones included.
        const KwnMsg* counted = b->m_stats->LookupMsg(CKwNetwork::DATA_FORMAT_XML, R::kTagId);
        ASSERT_NE(counted, nullptr);
        EXPECT_EQ(counted->received, 1u);
        EXPECT_EQ(counted->name, "NNSession_RemotePortTypeReq");
        CKwNetwork::captureStats = false;
        EndPair();
    }
}

TEST_F(TypedMessageTest, AfterAScrambledArrivalTheReceiversOwnSendsAreScrambled)
{
    Connect(true, true);
    a->m_state = CKwNetwork::ATTACHED;
    b->m_state = CKwNetwork::ATTACHED;
    a->m_xmlDataFormat = 1;
    b->m_xmlDataFormat = 1;
    a->m_xmlEncryptionMode = KWS_HDR_SCRAMBLED;
    std::unique_ptr<NNMessageBase> message = PortRequest();
    bool abort = false;
    ASSERT_FALSE(a->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort).IsError());
    NNMessageBase* received = nullptr;
    ASSERT_FALSE(b->ReceiveXMLMessage(nullptr, received, nullptr, 0, kwtest::kRawTimeout, abort).IsError());
    delete received;

    // b never set a mode of its own. Its send is scrambled only because the message it received
    // was scrambled.
    ASSERT_FALSE(b->SendXMLMessage(*message, 0, kwtest::kRawTimeout, abort).IsError());
    kwsHostProtocolHeader header{};
    received = nullptr;
    ASSERT_FALSE(a->ReceiveXMLMessage(nullptr, received, &header, 0, kwtest::kRawTimeout, abort).IsError());
    delete received;
    EXPECT_EQ(header.flags & KWS_HDR_SCRAMBLED, KWS_HDR_SCRAMBLED);
}

TEST_F(TypedMessageTest, PeerFramesDecodeByTheirFlags)
{
    std::unique_ptr<NNMessageBase> source = PortRequest();
    const std::string xml = XmlOf(*source);
    std::string compressed;
    // Compresses the text without its NUL, so the inflated payload equals xml exactly.
    ASSERT_EQ(NNZLib::compress(xml, compressed), 0);
    const struct {
        const char* name;
        uint32_t flags;
        std::string payload;
        bool parsed;
    } cases[] = {
        {"XML with its NUL", 0x10, xml + std::string(1, '\0'), true},
        // A peer's text without the NUL is read within the bytes received.
        {"XML without a NUL", 0x10, xml, true},
        {"unparsed on 0x20", 0x30, xml + std::string(1, '\0'), false},
        {"scrambled and compressed", 0x10 | 0x200 | 0x800, Scrambled(compressed), true},
        {"compressed", 0x10 | 0x800, compressed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        WriteRaw(m_a, TypedFrame(R::kTagId, c.flags, c.payload));
        unsigned long type = R::kTagId;
        NNMessageBase* received = nullptr;
        bool abort = false;
        CJyError error = b->ReceiveXMLMessage(&type, received, nullptr, 0, kwtest::kRawTimeout, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        std::unique_ptr<NNMessageBase> owned(received);
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(received->getTagID(), R::kTagId);
        // In every case the stored text is xml without a NUL, even when one arrived, and
        // isSerialized stays false.
        EXPECT_EQ(received->getSerializedXMLStringRef(), xml);
        EXPECT_FALSE(received->isSerialized());
        EXPECT_EQ(received->getstring(R::serviceName_field, R::serviceName_slot, R::kTagId, R::serviceName_id),
                  c.parsed ? "KwRecallDataMover" : "");
        EndPair();
    }
}

TEST_F(TypedMessageTest, BadTypedPayloadsFailWithTheirTexts)
{
    std::string compressed;
    ASSERT_EQ(NNZLib::compress("<RemotePortTypeReq/>", compressed), 0);
    // A binary body of a message the pre-install list lacks, under a listed type.
    NNMessageBase other(F::kSubsystemIndex, C::kMessageIndex);
    BinaryBuffer encoded;
    // A version-2 binary body of kwsCopyFilesResp, later sent under the port request's tag.
    const int encodedLength = other.SerializeBinary(encoded, 2);
    ASSERT_GT(encodedLength, 0);
    const std::string otherBody(encoded.GetBuffer(), static_cast<size_t>(encodedLength));
    const struct {
        const char* name;
        uint32_t flags;
        std::string payload;
        std::string text;
    } cases[] = {
        {"damaged scrambling", 0x210, std::string(40, 'z'), "Failure in decrypting XML data, error="},
        {"cut stream", 0x810, compressed.substr(0, 5), "Uncompress failed with error code -3"},
        {"binary garbage", 0x8010, "not a binary encoding", "Error constructing XML object in binary mode"},
        {"binary body of another type", 0x8010, otherBody,
         "Error constructing XML object in binary mode: the encoding holds message 0x900040f, the header names "
         "0x9000105"},
        {"text that is no message", 0x10, std::string("<<<", 4), "Error constructing XML object ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        WriteRaw(m_a, TypedFrame(R::kTagId, c.flags, c.payload));
        unsigned long type = 0;
        NNMessageBase* received = nullptr;
        bool abort = false;
        CJyError error = b->ReceiveXMLMessage(&type, received, nullptr, 0, kwtest::kRawTimeout, abort);
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
        EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
        // On failure nothing is handed out and type keeps its starting 0.
        EXPECT_EQ(received, nullptr);
        EXPECT_EQ(type, 0u);
        EndPair();
    }
}

TEST_F(TypedMessageTest, AnXdrMessageOrAnEmptyFrameLeavesTheMessageAlone)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    CKwNetwork::captureStats = true;
    NNMessageBase sentinel;
    // msg starts at a stack object, so any replacement shows up as a changed pointer. The receive
    // must never delete it.
    NNMessageBase* msg = &sentinel;

    // An XDR recall request (appType 90, then two counted strings): decoded by the XDR path,
    // refused here, its strings released.
    const std::string body = std::string("\0\0\0\x5a" "\0\0\0\x14", 8) + "/stage/recall-07.dxl" +
                             std::string("\0\0\0\x08", 4) + "db/note7";
    // 0x10000 is the flag the XDR path sets, as in the sending cases.
    WriteRaw(m_a, HeaderBytes(DMR_GENERIC_RECALL_REQ, 0x10000, static_cast<uint32_t>(body.size())) + body);
    unsigned long type = 0;
    bool abort = false;
    CJyError error = b->ReceiveXMLMessage(&type, msg, nullptr, 0, kwtest::kRawTimeout, abort);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    EXPECT_TRUE(Contains(error, "Expecting a XML message but got XDR message instead")) << error.AsString();
    EXPECT_EQ(msg, &sentinel);
    EXPECT_EQ(type, 0u);
    // The XDR path decoded the two strings and released them; the leak check shows nothing stayed
    // allocated.
    EXPECT_TRUE(kwtest::NoLeaksSoFar());

    // An XDR header without body brings no object: refused, nothing handed out or written back.
    WriteRaw(m_a, HeaderBytes(KWS_PM_CONNECTION_RSP, KWS_HDR_CONTROL, 0));
    kwsHostProtocolHeader untouched{};
    // Setting netLen to 77 beforehand shows whether a refused receive writes the header back; it
    // must not.
    untouched.netLen = 77;
    error = b->ReceiveXMLMessage(&type, msg, &untouched, 0, kwtest::kRawTimeout, abort);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    EXPECT_TRUE(Contains(error, "XML KWS_PM_CONNECTION_RSP Object is expected. But it is empty")) << error.AsString();
    EXPECT_EQ(msg, &sentinel);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(untouched.netLen, 77u);
    // Refused arrivals are not counted in the statistics.
    EXPECT_TRUE(b->m_stats->xmlMessages.empty());

    // A typed header without payload: success, nothing handed out, counted or written back.
    WriteRaw(m_a, TypedHeader(R::kTagId, 0x10, 0));
    // type is preset, and the test expects it to come back unchanged.
    type = R::kTagId;
    kwsHostProtocolHeader header{};
    header.netLen = 77;
    error = b->ReceiveXMLMessage(&type, msg, &header, 0, kwtest::kRawTimeout, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(msg, &sentinel);
    EXPECT_EQ(type, R::kTagId);
    EXPECT_EQ(header.netLen, 77u);
    EXPECT_TRUE(b->m_stats->xmlMessages.empty());
    CKwNetwork::captureStats = false;
}

TEST_F(TypedMessageTest, ARefusedArrivalAbortsTheConnectionAndDeletesTheMessage)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    auto record = std::make_shared<CCC_Cert>();
    record->kind = 1;
    // A kind-1 peer may only exchange listed messages, and the kwsCopyFilesResp sent below is not
    // on the list.
    b->m_tlsPeer = record;
    NNMessageBase notListed(F::kSubsystemIndex, C::kMessageIndex);
    WriteRaw(m_a, TypedFrame(C::kTagId, 0x10, XmlOf(notListed) + std::string(1, '\0')));

    unsigned long type = 0;
    NNMessageBase* received = nullptr;
    bool abort = false;
    CJyError error = b->ReceiveXMLMessage(&type, received, nullptr, 0, kwtest::kRawTimeout, abort);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    EXPECT_TRUE(Contains(error, "Message (0x900040f/NNSession_kwsCopyFilesResp) is not allowed from client ("))
        << error.AsString();
    EXPECT_EQ(received, nullptr);
    // Unlike a refused send, a refused arrival closes the session.
    EXPECT_EQ(b->m_state, CKwNetwork::CLOSED);
    // The parsed message was deleted before the error returned, so no allocation is left behind.
    EXPECT_TRUE(kwtest::NoLeaksSoFar());

    // The abort notice went out before the connection closed.
    Frame notice = ReadFrame(m_a);
    EXPECT_EQ(notice.header.messageType, KWS_PM_PABORT_REQ);
    ASSERT_EQ(notice.body.size(), 12u);
    // The whole 12-byte body is compared byte for byte.
    EXPECT_EQ(notice.body, std::string("\0\0\0\x02\0\0\x03\x06\0\0\0\x02", 12));
}

TEST_F(TypedMessageTest, ConstructXMLMessageBuildsFromBytesReadElsewhere)
{
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    std::unique_ptr<NNMessageBase> source = PortRequest();
    const std::string payload = XmlOf(*source) + std::string(1, '\0');
    std::string bytes = payload;
    kwsHostProtocolHeader header = DecodeHeader(TypedHeader(R::kTagId, 0x10, static_cast<uint32_t>(payload.size())));
    unsigned long type = 0;
    NNMessageBase* built = nullptr;
    // Builds from bytes the caller has already read. type stays 0 here, while the blocking receive
    // fills it in.
    CJyError error = a->ConstructXMLMessage(&type, &bytes[0], bytes.size(), header, built);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    std::unique_ptr<NNMessageBase> owned(built);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->getTagID(), R::kTagId);
    EXPECT_EQ(type, 0u);

    // Fewer bytes than the header announces are refused before anything is read.
    header = DecodeHeader(TypedHeader(R::kTagId, 0x10, static_cast<uint32_t>(payload.size())));
    NNMessageBase* none = nullptr;
    // Ten bytes against a larger netLen is refused before any parsing, and nothing is handed out.
    error = a->ConstructXMLMessage(nullptr, &bytes[0], 10, header, none);
    EXPECT_TRUE(error.IsError());
    EXPECT_EQ(none, nullptr);

    // A bodiless XDR message is no object, as on the blocking receive.
    header = DecodeHeader(HeaderBytes(KWS_PM_CONNECTION_RSP, KWS_HDR_CONTROL, 0));
    // A null buffer with length 0 is allowed for a bodiless header, and it gives the same refusal
    // text as the blocking receive.
    error = a->ConstructXMLMessage(nullptr, nullptr, 0, header, none);
    EXPECT_TRUE(Contains(error, "XML KWS_PM_CONNECTION_RSP Object is expected. But it is empty")) << error.AsString();
    EXPECT_EQ(none, nullptr);
}

// ---- The session's typed control messages

TEST_F(TypedMessageTest, TypedDisconnectSendsTheRequestAndReadsTheResponse)
{
    SessionToRaw();
    a->m_xmlMode = true;
    a->m_xmlDataFormat = 1;
    // The peer's answer waits in the socket before the request leaves.
    NNMessageBase response(F::kSubsystemIndex, NNSession::fields::DisconnectResp::kMessageIndex);
    // The response is written before Disconnect runs, so the session's read finds it at once. Its
    // flags match what the session itself sends.
    WriteRaw(m_b, TypedFrame(KWS_PM_DISCONNECT_RSP, 0x10014, XmlOf(response) + std::string(1, '\0')));
    // Fixes the session clock, so the time field of the request can be checked exactly.
    kwtest::SessionClockValue() = 1700000000;
    bool timedOut = true;
    CJyError error = a->Disconnect(kwtest::kRawTimeout, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    // A completed disconnect both closes the session and clears its backend.
    EXPECT_EQ(a->m_backend, nullptr);

    Frame request = ReadFrame(m_b);
    EXPECT_EQ(request.header.messageType, KWS_PM_DISCONNECT_REQ);
    // 0x10014 is the typed 0x10010 plus 0x4 in the attached state.
    EXPECT_EQ(request.header.flags, 0x10014u);
    NNMessageBase* parsed = nullptr;
    std::string reason;
    // c_str stops the parse at the body's trailing NUL.
    ASSERT_EQ(NNMessageBase::ConstructObject(D::kTagId, request.body.c_str(), parsed, true, reason), 0) << reason;
    std::unique_ptr<NNMessageBase> owned(parsed);
    EXPECT_EQ(parsed->getint64(D::time_slot, D::kTagId, D::time_id), 1700000000);
}

TEST_F(TypedMessageTest, TypedReplyDisconnectAnswersWithDisconnectResp)
{
    SessionToRaw();
    a->m_xmlMode = true;
    a->m_xmlDataFormat = 1;
    bool timedOut = false;
    ASSERT_FALSE(a->ReplyDisconnect(kwtest::kRawTimeout, timedOut).IsError());
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    Frame response = ReadFrame(m_b);
    EXPECT_EQ(response.header.messageType, KWS_PM_DISCONNECT_RSP);
    EXPECT_EQ(response.header.flags, 0x10014u);
    // Only the type name is searched for, since the body carries no fields that the test sets.
    EXPECT_NE(response.body.find("DisconnectResp"), std::string::npos) << response.body;
}

TEST_F(TypedMessageTest, TypedAbortWhileAuthenticatingSendsTheStatusAndCloses)
{
    // While AUTHENTICATING, 0x2 and 0x4 are added, so the notice should carry 0x10016.
    SessionToRaw(CKwNetwork::AUTHENTICATING);
    a->m_xmlMode = true;
    a->m_xmlDataFormat = 1;
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = 774;
    status.close = KWS_CLOSE_ABORT;
    bool timedOut = false;
    ASSERT_FALSE(a->AbortConnection(status, kwtest::kRawTimeout, timedOut).IsError());
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    EXPECT_EQ(a->m_backend, nullptr);

    Frame notice = ReadFrame(m_b);
    EXPECT_EQ(notice.header.messageType, P::kTagId);
    EXPECT_EQ(notice.header.flags, 0x10016u);
    NNMessageBase* parsed = nullptr;
    std::string reason;
    ASSERT_EQ(NNMessageBase::ConstructObject(P::kTagId, notice.body.c_str(), parsed, true, reason), 0) << reason;
    std::unique_ptr<NNMessageBase> owned(parsed);
    const NNMessageBase* carried = parsed->getObject_const(P::status_field, P::status_slot, P::kTagId, P::status_id);
    ASSERT_NE(carried, nullptr);
    // The status crosses as numbers: the session error type reads back as 2, errnum as 774 and the
    // abort close as 2.
    EXPECT_EQ(carried->getint64(S::errtype_slot, S::kTagId, S::errtype_id), 2);
    EXPECT_EQ(carried->getint64(S::errnum_slot, S::kTagId, S::errnum_id), 774);
    EXPECT_EQ(carried->getint64(S::close_slot, S::kTagId, S::close_id), 2);
}

}  // namespace typed_message_test

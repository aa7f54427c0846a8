// The legacy session's typed messages on the wire: the encoding chosen, compression at its
// threshold, the flags of a connecting session, scrambling once the peer scrambles, empty and XDR
// bodies where a typed one is expected, the look at the next message's kind, bodies a peer sends
// broken or without their NUL, the rules on a typed receive, the renumbering for old NexNet
// peers, and typed messages both ways between a legacy session and a session object.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcScrambler.h"
#include "messages/NNMessageBase.h"
#include "msggen/DistributedGLRFields.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCert.h"
#include "session/NNZLib.h"
#include "session/legacy/LegacyWireFixture.h"

namespace legacy_typed_test {

namespace F = NNSession::fields;
namespace R = NNSession::fields::RemotePortTypeReq;

using kwtest::LegacyWireFixture;

// Builds a RemotePortTypeReq in the NNSession subsystem with the given service name and port 8400.
// Tests read the service name back to tell which message arrived, so a test where several messages
// cross gives each a different name. The caller owns the returned message.
std::unique_ptr<NNMessageBase> PortRequest(const std::string& service = "KwRecallDataMover")
{
    std::unique_ptr<NNMessageBase> message(new NNMessageBase(F::kSubsystemIndex, R::kMessageIndex));
    message->setstring(R::serviceName_field, R::serviceName_slot, service, R::kTagId, R::serviceName_id);
    message->setint64(R::portNumber_field, R::portNumber_slot, 8400, R::kTagId, R::portNumber_id);
    return message;
}

// Reads back the service name. A message that holds its XML text unparsed yields an empty string
// here, which the first test uses to show that no parse took place.
std::string ServiceOf(const NNMessageBase& message)
{
    return message.getstring(R::serviceName_field, R::serviceName_slot, R::kTagId, R::serviceName_id);
}

// Gives the XML text as a sender serializes it, before any NUL is appended on the wire. EXPECT is
// used instead of ASSERT because gtest's ASSERT macros can only be used in functions returning
// void.
std::string XmlOf(NNMessageBase& message)
{
    std::string xml;
    EXPECT_EQ(message.serialize(xml, false), 0);
    return xml;
}

// Scrambles with a fresh KwcScrambler into a buffer 24 bytes longer than the input, then trims to
// the count the scrambler reports written. It needs the crypto library that SetUp places, so it
// only works inside a test.
std::string Scrambled(const std::string& plain)
{
    KwcScrambler scrambler;
    std::string out(plain.size() + 24, '\0');
    const int written = scrambler.scramble(plain.data(), static_cast<int>(plain.size()), &out[0],
                                           static_cast<int>(out.size()), true);
    out.resize(static_cast<size_t>(written));
    return out;
}

// Undoes Scrambled, so a frame body read off the wire can be compared with XmlOf output.
std::string Descrambled(const std::string& scrambled)
{
    KwcScrambler scrambler;
    const KwcBucket plain = scrambler.descramble(KwcBucket(scrambled.data(), static_cast<int>(scrambled.size())));
    return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(plain.size()));
}

// Scrambling needs the crypto library, which is loaded from the working directory.
class LegacyTypedTest : public LegacyWireFixture {
protected:
    void SetUp() override
    {
        LegacyWireFixture::SetUp();
        // Unloads any crypto library a previous test left loaded, before the new copy is placed
        // and the working directory changes. The next load then reads the library from this test's
        // folder.
        KwcStatic::unloadForTest();
        cryptotest::placeLibrary(m_folder.path());
        ASSERT_EQ(0, chdir(m_folder.path().c_str()));
    }
    void TearDown() override
    {
        LegacyWireFixture::TearDown();
        // Unloads again after the sessions are dropped, so no test inherits a library loaded from
        // this test's folder.
        KwcStatic::unloadForTest();
    }

    void LegacyToRaw(uint32_t state = KWS_STATE_DATAXFER)
    {
        // Only m_a gets a legacy session. m_b is used raw: the test reads la's frames with
        // ReadFrame and injects a peer's frames with WriteRaw.
        Connect(false, false);
        la = Legacy(m_a, state);
    }
    void LegacyPair()
    {
        // Both ends are legacy sessions in data transfer with 4099 negotiated, so lb decodes
        // exactly what la sends.
        Connect(false, false);
        la = Legacy(m_a);
        lb = Legacy(m_b);
    }
    // A typed frame as a peer writes it: the header names the family by its subsystem id.
    static std::string TypedFrame(uint32_t tag, uint32_t flags, const std::string& body, uint32_t subsystem = 0)
    {
        // The header is decoded only so its subsystem can be set, then serialized back through
        // CKwNetwork's XDR header encoder into 24 bytes, with the body appended after it.
        std::string header = HeaderBytes(tag, flags, static_cast<uint32_t>(body.size()));
        kwsHostProtocolHeader decoded = DecodeHeader(header);
        // By default the subsystem is the tag's top byte. For R::kTagId, logged as 9000105, that
        // gives 9, which matches what the first test expects. A subsystem of 0 therefore cannot be
        // forced and means "derive it".
        decoded.subsystem = subsystem != 0 ? subsystem : tag >> 24;
        CKwNetwork codec;
        char out[24] = {};
        EXPECT_FALSE(codec.XDRSerialize_Hdr(decoded, out).IsError());
        return std::string(out, sizeof out) + body;
    }
    // la receives one typed message.
    std::unique_ptr<NNMessageBase> ReceiveOnLa(int* result, uint32_t* type = nullptr, uint32_t* subsystem = nullptr)
    {
        NNMessageBase* message = nullptr;
        int received = 0;
        *result = la->receiveObject(message, type, subsystem, nullptr, kwtest::kRawTimeout, &received);
        return std::unique_ptr<NNMessageBase>(message);
    }

    kwtest::CurrentFolderGuard m_restore;
    kwtest::TempFolder m_folder;
};

TEST_F(LegacyTypedTest, AutomaticChoiceSendsBinaryUnlessTheCallerAsksForXml)
{
    LegacyToRaw();
    // Zero is the automatic choice. With no flags from the caller, la picks binary: the header
    // carries R::kTagId and subsystem 9, and the sent counter rises to 1.
    la->eXmlDataFormatMember = 0;
    std::unique_ptr<NNMessageBase> message = PortRequest();
    ASSERT_EQ(1, la->sendObject(*message, 0, true));
    Frame binary = ReadFrame(m_b);
    EXPECT_EQ(R::kTagId, binary.header.messageType);
    EXPECT_EQ(9u, binary.header.subsystem);
    EXPECT_EQ(0x8010u, binary.header.flags);
    EXPECT_EQ(1u, la->ulMessagesSentMember);

    std::unique_ptr<NNMessageBase> text = PortRequest();
    const std::string xml = XmlOf(*text);
    // Flag 0x20 asks for XML. The body is then the serialized text plus one NUL, and the header
    // flags read 0x30.
    ASSERT_EQ(1, la->sendObject(*text, 0x20, true));
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(0x30u, frame.header.flags);
    EXPECT_EQ(xml + std::string(1, '\0'), frame.body);

    // The receiver keeps such a text unparsed.
    WriteRaw(m_b, TypedFrame(R::kTagId, 0x30, frame.body));
    int result = 0;
    std::unique_ptr<NNMessageBase> held = ReceiveOnLa(&result);
    ASSERT_EQ(1, result);
    ASSERT_NE(nullptr, held);
    // The held text comes back without the NUL it had on the wire.
    EXPECT_EQ(xml, held->getSerializedXMLStringRef());
    EXPECT_EQ("", ServiceOf(*held)) << "not parsed";
}

TEST_F(LegacyTypedTest, XmlTextsAboveTheThresholdAreCompressed)
{
    LegacyPair();
    la->enableXMLCompression();
    const std::string xml = XmlOf(*PortRequest());
    struct Case {
        uint32_t threshold;
        bool compressed;
    };
    // These are the two sides of the boundary. With a threshold equal to the text's length nothing
    // is compressed; with a threshold one below it, the text is compressed. Only la has
    // compression enabled, yet lb reads the service name correctly in both cases.
    for (const Case& c : {Case{static_cast<uint32_t>(xml.size()), false}, Case{static_cast<uint32_t>(xml.size()) - 1, true}}) {
        SCOPED_TRACE(c.threshold);
        la->ulMinCompressSizeMember = c.threshold;
        std::unique_ptr<NNMessageBase> message = PortRequest();
        ASSERT_EQ(1, la->sendObject(*message, 0, true));
        NNMessageBase* got = nullptr;
        uint32_t type = 0;
        kwsHostProtocolHeader header{};
        int received = 0;
        ASSERT_EQ(1, lb->receiveObject(got, &type, nullptr, &header, kwtest::kRawTimeout, &received));
        std::unique_ptr<NNMessageBase> owned(got);
        // Bit 0x800 of the received header tells whether the text travelled compressed.
        EXPECT_EQ(c.compressed, (header.flags & 0x800) != 0);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ("KwRecallDataMover", ServiceOf(*got));
    }
}

TEST_F(LegacyTypedTest, SendsWhileConnectingAreMarkedAndUncounted)
{
    LegacyToRaw(KWS_STATE_CONNECTING);
    // Zero negotiated values put the session as it is before negotiation. A send made in the
    // connecting state sets both 0x6 bits in its header and does not count toward
    // ulMessagesSentMember.
    KWSessionDeprecatedTestAccess::setNegotiated(*la, 0, 0, 0, 0);
    namespace D = NNSession::fields::PAbortRequest;
    NNMessageBase notice(F::kSubsystemIndex, D::kMessageIndex);
    ASSERT_EQ(1, la->sendObject(notice, 0, true));
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(0x6u, frame.header.flags & 0x6u);
    EXPECT_EQ(0u, la->ulMessagesSentMember);

    // The listening state is refused outright. sendObject returns 0, writes nothing, and records
    // KWS_SC_INVSTATE.
    KWSessionDeprecatedTestAccess::setState(*la, KWS_STATE_LISTENING);
    EXPECT_EQ(0, la->sendObject(notice, 0, true));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(*la));
}

TEST_F(LegacyTypedTest, EmptyAndXdrBodies)
{
    LegacyToRaw();
    // An empty typed body is a success (result 1) that builds no object.
    WriteRaw(m_b, TypedFrame(R::kTagId, 0x10, ""));
    int result = 0;
    EXPECT_EQ(nullptr, ReceiveOnLa(&result));
    EXPECT_EQ(1, result);

    // The log must exist before the receive in order to capture its entry.
    CapturingDebugLog log;
    // Flags 0 make this frame XDR rather than typed. receiveObject returns 0 and logs the tag in
    // hex.
    WriteRaw(m_b, HeaderBytes(0x77000001, 0, 4) + "abcd");
    EXPECT_EQ(nullptr, ReceiveOnLa(&result));
    EXPECT_EQ(0, result);
    EXPECT_EQ(1, CountEntries(log, "KWSession::receiveObject(): Expecting a XML message but got XDR message instead. "
                                   "Message Type [77000001]"));
}

TEST_F(LegacyTypedTest, AfterAScrambledArrivalEveryTypedSendIsScrambled)
{
    LegacyToRaw();
    la->eXmlDataFormatMember = 1;
    const std::string xml = XmlOf(*PortRequest("scrambled"));
    // Flags 0x210 mark the body as scrambled. Receiving one switches la's eXmlEncryptionModeMember
    // to KWS_XML_ENCRYPTION_SCRAMBLE, and the mode stays in force afterwards.
    WriteRaw(m_b, TypedFrame(R::kTagId, 0x210, Scrambled(xml)));
    int result = 0;
    std::unique_ptr<NNMessageBase> got = ReceiveOnLa(&result);
    ASSERT_EQ(1, result);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("scrambled", ServiceOf(*got));
    EXPECT_EQ(KWS_XML_ENCRYPTION_SCRAMBLE, la->eXmlEncryptionModeMember);

    // Two sends show the mode persists beyond the first reply. Each send carries flags 0x210, and
    // each body descrambles to the text alone.
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<NNMessageBase> message = PortRequest();
        ASSERT_EQ(1, la->sendObject(*message, 0, true));
        Frame frame = ReadFrame(m_b);
        EXPECT_EQ(0x210u, frame.header.flags);
        EXPECT_EQ(XmlOf(*message), Descrambled(frame.body)) << "the text alone, without its NUL";
    }
}

TEST_F(LegacyTypedTest, ScramblerFailuresFailTheMessageWithTheirText)
{
    LegacyToRaw();
    // Thirty-two arbitrary bytes flagged as scrambled cannot be descrambled. The receive returns 0
    // with KWS_SC_XMLCONVERTFAIL and logs the message type.
    WriteRaw(m_b, TypedFrame(R::kTagId, 0x210, std::string(32, 'Z')));
    CapturingDebugLog log;
    int result = 0;
    EXPECT_EQ(nullptr, ReceiveOnLa(&result));
    EXPECT_EQ(0, result);
    EXPECT_EQ(KWS_SC_XMLCONVERTFAIL, LastError(*la));
    EXPECT_EQ(1, CountEntries(log, "Could not decrypt the XML string. MessageType [9000105]."));
    uint32_t code = 0;
    char* text = nullptr;
    la->getLastError(&code, &text);
    EXPECT_NE(std::string::npos, std::string(text).find("Failure in decrypting XML data. Error [")) << text;

    // Without the crypto library nothing can be scrambled: the send fails and nothing leaves.
    kwtest::TempFolder empty;
    // After moving to an empty folder and unloading, the library cannot be loaded again. Forcing
    // scramble mode on la then makes the send fail before any byte is written.
    ASSERT_EQ(0, chdir(empty.path().c_str()));
    KwcStatic::unloadForTest();
    la->eXmlEncryptionModeMember = KWS_XML_ENCRYPTION_SCRAMBLE;
    std::unique_ptr<NNMessageBase> message = PortRequest();
    EXPECT_EQ(0, la->sendObject(*message, 0, true));
    EXPECT_EQ(KWS_SC_XMLCONVERTFAIL, LastError(*la));
    la->getLastError(&code, &text);
    EXPECT_NE(std::string::npos, std::string(text).find("Failure in encrypting XML data. Error [")) << text;
    EXPECT_EQ(1, CountEntries(log, "Could not encrypt XML message [9000105-"));
    EXPECT_TRUE(NothingWaiting(m_b));
    // Returns to the fixture's folder before the empty one is destroyed at the end of the scope.
    ASSERT_EQ(0, chdir(m_folder.path().c_str()));
}

TEST_F(LegacyTypedTest, PeekDataFormatLeavesTheMessageForTheReceive)
{
    LegacyPair();
    std::unique_ptr<NNMessageBase> message = PortRequest();
    ASSERT_EQ(1, lb->sendObject(*message, 0, true));
    // An XDR message (type 0x77000001, no data) queued behind the typed one gives the second peek
    // something of another format to report.
    ASSERT_EQ(1, lb->sendMessage(0x77000001, 0x77000000, nullptr));
    KWS_DATAFORMAT_ENUM format = KWS_DATAFORMAT_UNKNOWN;
    int received = 0;
    // The peek reports the typed format and a received count of 1 without consuming anything, so
    // the following receiveObject still gets the whole message.
    ASSERT_EQ(1, la->peekDataFormat(format, kwtest::kRawTimeout, &received));
    EXPECT_EQ(KWS_DATAFORMAT_TYPED, format);
    EXPECT_EQ(1, received);
    int result = 0;
    std::unique_ptr<NNMessageBase> got = ReceiveOnLa(&result);
    ASSERT_EQ(1, result);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("KwRecallDataMover", ServiceOf(*got));

    ASSERT_EQ(1, la->peekDataFormat(format, kwtest::kRawTimeout, &received));
    EXPECT_EQ(KWS_DATAFORMAT_XDR, format);
    // Peeking twice in a row gives the same answer, because the XDR message is never taken off the
    // connection.
    ASSERT_EQ(1, la->peekDataFormat(format, kwtest::kRawTimeout, &received)) << "still there";
    EXPECT_EQ(KWS_DATAFORMAT_XDR, format);
}

// Mended: a failed inflate fails the receive instead of decoding the text inflated so far.
TEST_F(LegacyTypedTest, ABrokenCompressedTextFailsTheReceive)
{
    LegacyToRaw();
    std::string packed;
    ASSERT_EQ(0, NNZLib::compress(XmlOf(*PortRequest()), packed));
    // Half of the compressed bytes plus a NUL, sent under flags 0x810, which include the 0x800
    // compression bit. The receive fails with KWS_SC_XMLCONVERTFAIL and an error text carrying
    // zlib's negative code.
    packed.resize(packed.size() / 2);
    WriteRaw(m_b, TypedFrame(R::kTagId, 0x810, packed + std::string(1, '\0')));
    int result = 0;
    EXPECT_EQ(nullptr, ReceiveOnLa(&result));
    EXPECT_EQ(0, result);
    EXPECT_EQ(KWS_SC_XMLCONVERTFAIL, LastError(*la));
    uint32_t code = 0;
    char* text = nullptr;
    la->getLastError(&code, &text);
    EXPECT_NE(std::string::npos, std::string(text).find("Uncompress failed with error code -")) << text;
}

// Mended: a text without its NUL is parsed from a terminated copy, not read on into whatever the
// receive buffer holds behind it.
TEST_F(LegacyTypedTest, ATextWithoutItsNulIsReadToItsEndOnly)
{
    LegacyToRaw();
    // A longer body first leaves bytes behind in the receive buffer.
    WriteRaw(m_b, HeaderBytes(0x77000001, 0, 2000) + std::string(2000, 'A'));
    uint32_t type = 0;
    uint32_t subsystem = 0;
    kwsDatabuf lent{};
    ASSERT_EQ(1, la->receiveMessageInt(&type, &subsystem, 0, &lent, nullptr, kwtest::kRawTimeout, nullptr));
    const std::string xml = XmlOf(*PortRequest("unterminated"));
    // The text is sent with no NUL. Reading back "unterminated" intact shows the parse stopped at
    // the body's end rather than running into the leftover bytes.
    WriteRaw(m_b, TypedFrame(R::kTagId, 0x10, xml));
    int result = 0;
    std::unique_ptr<NNMessageBase> got = ReceiveOnLa(&result);
    ASSERT_EQ(1, result);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("unterminated", ServiceOf(*got));
}

TEST_F(LegacyTypedTest, ABuiltInPeerGetsOnlyPreInstallMessagesThrough)
{
    LegacyToRaw();
    auto builtIn = std::make_shared<CCC_Cert>();
    // A peer certificate of kind 1 makes la treat the connection as one with the restrictions that
    // apply in pre-install mode.
    builtIn->kind = 1;
    KWSessionDeprecatedTestAccess::setTlsPeer(*la, builtIn);
    int result = 0;
    WriteRaw(m_b, TypedFrame(R::kTagId, 0x10, XmlOf(*PortRequest()) + std::string(1, '\0')));
    EXPECT_NE(nullptr, ReceiveOnLa(&result)) << "a pre-install message passes";
    namespace G = DistributedGLR::fields;
    NNMessageBase event(G::kSubsystemIndex, G::GenericEvent::kMessageIndex);
    WriteRaw(m_b, TypedFrame(G::GenericEvent::kTagId, 0x10, XmlOf(event) + std::string(1, '\0')));
    CapturingDebugLog log;
    // The GenericEvent is rejected. la logs the tag in hex, writes a PABORT request to the peer,
    // and falls back to KWS_STATE_INIT.
    EXPECT_EQ(nullptr, ReceiveOnLa(&result));
    EXPECT_EQ(0, result);
    EXPECT_EQ(1, CountEntries(log, "** KWSession::receiveObject ():\n        - Message [77b55b23-DistributedGLR_GenericEvent] is "
                                   "not supported in pre-install mode or over connections authenticated"));
    Frame abort = ReadFrame(m_b);
    EXPECT_EQ(KWS_PM_PABORT_REQ, abort.header.messageType);
    EXPECT_EQ(KWS_STATE_INIT, la->ulStateMember);
}

TEST_F(LegacyTypedTest, PreInstallAndAntiChatterRulesJudgeTypedMessages)
{
    namespace G = DistributedGLR::fields;
    struct Case {
        const char* name;
        bool preInstall;
        const char* sendLine;
        const char* receiveLine;
    };
    const Case cases[] = {
        {"pre-install", true, "- Message [77b55b23-DistributedGLR_GenericEvent] is not supported in pre-install mode.",
         "- Message [77b55b23-DistributedGLR_GenericEvent] is not supported in pre-install mode or over connections"},
        {"anti-chatter", false, "- Message [77b55b23-DistributedGLR_GenericEvent] is not supported in anti-chatter mode.",
         "- Message [77b55b23-DistributedGLR_GenericEvent] is not supported in anti-chatter mode. Terminating"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chatter flag is set before la is built in each round: 1 for the anti-chatter case, 0
        // for the pre-install case, which instead calls EnablePreInstall.
        SetNumber("Session", "nChatterFlag", c.preInstall ? 0 : 1);
        LegacyToRaw();
        if (c.preInstall)
            la->EnablePreInstall();
        la->eXmlDataFormatMember = 1;
        NNMessageBase event(G::kSubsystemIndex, G::GenericEvent::kMessageIndex);
        CapturingDebugLog log;
        // A message that is not listed is refused on send. sendObject returns 0, logs the mode's
        // line, and writes nothing to the peer.
        EXPECT_EQ(0, la->sendObject(event, 0, true));
        EXPECT_EQ(1, CountEntries(log, std::string("** KWSession::sendObject ():\n        ") + c.sendLine));
        EXPECT_TRUE(NothingWaiting(m_b));
        // A listed message passes both ways.
        std::unique_ptr<NNMessageBase> listed = PortRequest();
        ASSERT_EQ(1, la->sendObject(*listed, 0, true));
        Frame frame = ReadFrame(m_b);
        // The listed request is echoed back to la with the same flags and body, so it is received
        // under whatever encoding la chose.
        WriteRaw(m_b, TypedFrame(R::kTagId, frame.header.flags, frame.body));
        int result = 0;
        EXPECT_NE(nullptr, ReceiveOnLa(&result));
        EXPECT_EQ(1, result);

        WriteRaw(m_b, TypedFrame(G::GenericEvent::kTagId, 0x10, XmlOf(event) + std::string(1, '\0')));
        // The GenericEvent is refused on receive as well, and la answers with a PABORT request.
        EXPECT_EQ(nullptr, ReceiveOnLa(&result));
        EXPECT_EQ(0, result);
        EXPECT_EQ(1, CountEntries(log, std::string("** KWSession::receiveObject ():\n        ") + c.receiveLine));
        EXPECT_EQ(KWS_PM_PABORT_REQ, ReadFrame(m_b).header.messageType);
        // Each round drops la and ends the pair, so the next LegacyToRaw connects afresh.
        DropLegacy(la, m_a);
        EndPair();
    }
}

TEST_F(LegacyTypedTest, OldNexNetPeersNumberHighFamiliesWithoutTheHundred)
{
    LegacyToRaw();
    // NexNet parent and child platform types with 4096 negotiated make la renumber families for an
    // old peer.
    KWSessionDeprecatedTestAccess::setPlatformTypes(*la, KWS_PLATFORM_NEXNETPARENT, KWS_PLATFORM_NEXNETCHILD);
    KWSessionDeprecatedTestAccess::setNegotiated(*la, 4096, 4096, 65512, 65512);
    namespace G = DistributedGLR::fields;
    NNMessageBase event(G::kSubsystemIndex, G::GenericEvent::kMessageIndex);
    ASSERT_EQ(1, la->sendObject(event, 0, true));
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(19u, frame.header.subsystem);
    // The family drops by 100 in the top byte. GenericEvent's tag, logged as 77b55b23, goes out as
    // 13b55b23, with subsystem 0x13, which is 19.
    EXPECT_EQ(G::GenericEvent::kTagId - 0x64000000u, frame.header.messageType);

    // Received, subsystem 16 is that peer's 116.
    WriteRaw(m_b, TypedFrame(0x10000005, 0x10, "<x/>" + std::string(1, '\0'), 16));
    uint32_t type = 0;
    uint32_t subsystem = 0;
    int result = 0;
    (void)ReceiveOnLa(&result, &type, &subsystem);
    EXPECT_EQ(116u, subsystem);
    EXPECT_EQ(0x74000005u, type);
}

// The two session classes speak one protocol: typed messages pass both ways, in both encodings
// and scrambled.
TEST_F(LegacyTypedTest, TypedMessagesPassBothWaysWithASessionObject)
{
    // The second Connect argument gives b a session object. Setting it to ATTACHED lets it send
    // and receive without running its own attach.
    Connect(false, true);
    la = Legacy(m_a);
    b->m_state = CKwNetwork::ATTACHED;
    struct Case {
        const char* name;
        int legacyFormat;
        int objectFormat;
        bool scrambled;
    };
    const Case cases[] = {
        {"binary", 2, 2, false},
        {"xml", 1, 1, false},
        {"binary scrambled", 2, 2, true},
        {"xml scrambled", 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Format 1 is XML and 2 is binary on both classes. The scramble mode is set, or cleared to
        // 0, on both sides in every round, because the settings outlive a round.
        la->eXmlDataFormatMember = c.legacyFormat;
        la->eXmlEncryptionModeMember = c.scrambled ? KWS_XML_ENCRYPTION_SCRAMBLE : 0;
        b->m_xmlDataFormat = c.objectFormat;
        b->m_xmlEncryptionMode = c.scrambled ? KWS_HDR_SCRAMBLED : 0;

        // Each direction and each round uses its own service name, so a message left over from an
        // earlier round would fail the comparison.
        std::unique_ptr<NNMessageBase> out = PortRequest(std::string("to object ") + c.name);
        ASSERT_EQ(1, la->sendObject(*out, 0, true));
        unsigned long type = 0;
        NNMessageBase* in = nullptr;
        bool abort = false;
        CJyError error = b->ReceiveXMLMessage(&type, in, nullptr, 0, kwtest::kRawTimeout, abort);
        std::unique_ptr<NNMessageBase> got(in);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(std::string("to object ") + c.name, ServiceOf(*got));

        std::unique_ptr<NNMessageBase> back = PortRequest(std::string("to legacy ") + c.name);
        // The reply from the session object must be readable by the legacy receive under the same
        // format and scramble mode.
        error = b->SendXMLMessage(*back, 0, kwtest::kRawTimeout, abort);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        int result = 0;
        std::unique_ptr<NNMessageBase> answer = ReceiveOnLa(&result);
        ASSERT_EQ(1, result);
        ASSERT_NE(nullptr, answer);
        EXPECT_EQ(std::string("to legacy ") + c.name, ServiceOf(*answer));
    }
}

}  // namespace legacy_typed_test

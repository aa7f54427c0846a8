// The 24-byte wire header: its bytes, the version check of an incoming header, the data format
// it announces and the subsystem field.
#include <cstring>
#include <string>
#include <vector>

#include "session/RouterFixture.h"
#include "xdrgen/KwSession.h"

namespace wire_header_test {

using WireHeaderTest = kwtest::SessionFixture;

// The 24 bytes that the header built in EncodesToTheDocumentedBytesAndBack must serialize to;
// memcmp compares them whole, so any change of field order or byte order fails there.
const unsigned char kRecallHeader[24] = {0x00, 0x00, 0x10, 0x03, 0x4B, 0x00, 0x00, 0x09, 0x4B, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0xFF, 0xE8, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00};

// The wire bytes of a header.
std::vector<char> HeaderBytes(CKwNetwork& session, uint32_t version, uint32_t type, uint32_t flags)
{
    // Fills every field from the arguments or a constant, takes the subsystem from XdrSubsystem of
    // the type and leaves netLen at 0, so the header announces no body; a failed serialize is only
    // recorded by EXPECT_FALSE, which does not stop the test, so the vector is returned either
    // way.
    kwsHostProtocolHeader header;
    header.pversion = version;
    header.messageType = type;
    header.subsystem = CKwNetwork::XdrSubsystem(type);
    header.maxdata = 65512;
    header.netLen = 0;
    header.flags = flags;
    std::vector<char> out(24);
    EXPECT_FALSE(session.XDRSerialize_Hdr(header, out.data()).IsError());
    return out;
}

TEST_F(WireHeaderTest, EncodesToTheDocumentedBytesAndBack)
{
    CKwNetwork session;
    kwsHostProtocolHeader header;
    // Every field gets a distinct value, so the round trip through XDRUnSerialize_Hdr shows each
    // one comes back in its own field and not in a neighbour's.
    header.pversion = 4099;
    header.messageType = 0x4B000009;
    header.subsystem = 0x4B000000;
    header.maxdata = 65512;
    header.netLen = 12;
    header.flags = 0x10000;
    char out[24] = {};
    ASSERT_FALSE(session.XDRSerialize_Hdr(header, out).IsError());
    EXPECT_EQ(std::memcmp(out, kRecallHeader, sizeof out), 0);

    kwsHostProtocolHeader back;
    ASSERT_FALSE(session.XDRUnSerialize_Hdr(out, back).IsError());
    EXPECT_EQ(back.pversion, 4099u);
    EXPECT_EQ(back.messageType, 0x4B000009u);
    EXPECT_EQ(back.subsystem, 0x4B000000u);
    EXPECT_EQ(back.maxdata, 65512u);
    EXPECT_EQ(back.netLen, 12u);
    EXPECT_EQ(back.flags, 0x10000u);
}

TEST_F(WireHeaderTest, PeekChecksTheVersionOfEveryMessageButTheConnectionExchange)
{
    kwtest::FakeBackend::Record record;
    CKwNetwork session(new kwtest::FakeBackend(record));
    // The session starts in AUTHENTICATING; the connection-request checks below toggle the state
    // and rely on it being back here for each ordinary-message check.
    ASSERT_EQ(session.m_state, CKwNetwork::AUTHENTICATING);

    // Versions the peek accepts for an ordinary message, each of which must also report the XDR
    // format for flags 0x10000.
    for (uint32_t version : {3u, 14u, 261u, 262u, 264u, 4097u, 4098u, 4099u}) {
        std::vector<char> bytes = HeaderBytes(session, version, 0x4B000009, 0x10000);
        CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
        kwsHostProtocolHeader header;
        EXPECT_FALSE(session.PeekHeader(format, header, bytes.data(), 24).IsError()) << version;
        EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_XDR);
    }
    // Versions the peek refuses; the format starts as XDR, so the check below shows that a refusal
    // resets it to UNKNOWN.
    for (uint32_t version : {0u, 2u, 15u, 263u, 4096u, 4100u}) {
        kwsHostProtocolHeader header;
        CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_XDR;
        std::vector<char> data = HeaderBytes(session, version, 0x4B000009, 0x10000);
        CJyError bad = session.PeekHeader(format, header, data.data(), 24);
        EXPECT_EQ(FXErrorUtil::GetWin32(bad), 774) << version;
        EXPECT_NE(bad.AsString().find("Bad version (" + std::to_string(version) + ") in a non-connection msg from client ("),
                  std::string::npos);
        EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_UNKNOWN);

        // The connection request and reply carry any version while the session authenticates.
        for (uint32_t type : {KWS_PM_CONNECTION_REQ, KWS_PM_CONNECTION_RSP}) {
            std::vector<char> connect = HeaderBytes(session, version, type, 0x10000);
            // The same connection header passes while authenticating and fails once attached, so
            // the exemption from the version check depends on the state as well as the type.
            session.m_state = CKwNetwork::AUTHENTICATING;
            EXPECT_FALSE(session.PeekHeader(format, header, connect.data(), 24).IsError()) << version;
            session.m_state = CKwNetwork::ATTACHED;
            EXPECT_TRUE(session.PeekHeader(format, header, connect.data(), 24).IsError()) << version;
        }
        // Puts the state back so the next version's ordinary-message check runs under
        // AUTHENTICATING as the first one did.
        session.m_state = CKwNetwork::AUTHENTICATING;
    }
}

TEST_F(WireHeaderTest, PeekReportsTheDataFormatAndRefusesMissingBytes)
{
    CKwNetwork session;
    kwsHostProtocolHeader header;
    CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
    // Flags 0x10010 differ from the XDR case's 0x10000 only in 0x10, and that alone makes the peek
    // report XML; the flags also come back in the header unchanged.
    std::vector<char> typed = HeaderBytes(session, 4099, 0x09000101, 0x10010);
    ASSERT_FALSE(session.PeekHeader(format, header, typed.data(), 24).IsError());
    EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_XML);
    EXPECT_EQ(header.flags, 0x10010u);
    std::vector<char> xdr = HeaderBytes(session, 4099, 0x09000101, 0x10000);
    // A length of 40 shows that bytes past the 24 of the header do not make the peek fail.
    ASSERT_FALSE(session.PeekHeader(format, header, xdr.data(), 40).IsError());
    EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_XDR);

    // A null pointer with length 0 is refused with code 774 and resets the format, which the call
    // above had left as XDR.
    CJyError empty = session.PeekHeader(format, header, nullptr, 0);
    EXPECT_EQ(FXErrorUtil::GetWin32(empty), 774);
    EXPECT_NE(empty.AsString().find("Data is empty to peek header"), std::string::npos);
    EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_UNKNOWN);
    // Fewer than 24 bytes are never read past.
    EXPECT_EQ(FXErrorUtil::GetWin32(session.PeekHeader(format, header, xdr.data(), 23)), 774);
}

TEST_F(WireHeaderTest, SubsystemField)
{
    struct Case {
        uint32_t type;
        uint32_t subsystem;
    };
    // Each pair is a message type and the subsystem expected for it; the notes name which side of
    // the 0x20000 bit and of the value ranges picks the branch.
    const Case cases[] = {
        {0x09000101, 0x09000000},  // bit 0x20000 clear, below 0x80000000
        {0x4B000009, 0x4B000000},
        {0x023E0006, 0x023E0000},  // bit set, above 0x01FFFFFF
        {0x01FE0001, 0x7F000000},  // bit set, at most 0x01FFFFFF
        {0x85000001, 0x02160000},  // at or above 0x80000000, bit clear
        {0x85020001, 0x85020000},  // at or above 0x80000000, bit set
    };
    CKwNetwork session;
    for (const Case& c : cases) {
        EXPECT_EQ(CKwNetwork::XdrSubsystem(c.type), c.subsystem) << std::hex << c.type;
        // HeaderSubsystem with flags 0x10000 and no override must agree with the static
        // XdrSubsystem for every case.
        EXPECT_EQ(session.HeaderSubsystem(c.type, 0x10000), c.subsystem) << std::hex << c.type;
    }
    // A typed message carries the family index of its tag; an override wins for XDR only.
    EXPECT_EQ(session.HeaderSubsystem(0x0600012F, 0x10010), 0x06u);
    session.m_subsystemOverride = 0x13000000;
    EXPECT_EQ(session.HeaderSubsystem(0x4B000009, 0x10000), 0x13000000u);
    // Flags 0x10 without 0x10000 still yield the tag's family index 0x06, so the override set
    // above does not reach this message.
    EXPECT_EQ(session.HeaderSubsystem(0x0600012F, 0x10), 0x06u);
}

}  // namespace wire_header_test

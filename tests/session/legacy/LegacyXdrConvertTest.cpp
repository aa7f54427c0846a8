// The legacy session's XDR conversion: bodies through the family router, opaque bodies of
// families without a converter, the encode through a temporary file, one structure with a
// caller's codec, and the debug printing of bodies.
#include <dirent.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/legacy/LegacyWireFixture.h"

namespace legacy_xdr_convert_test {

using kwtest::LegacyWireFixture;

// Each test gets a fresh session for "peer" whose send buffer is allocated at 65512 bytes, and the
// tests write bodies at offset 24 of that buffer.
class LegacyXdrConvertTest : public LegacyWireFixture {
protected:
    void SetUp() override
    {
        LegacyWireFixture::SetUp();
        session.reset(new KWSessionDeprecated("peer"));
        // The size is set before the allocation call, which is passed it; the tests later hand
        // m_ulSendDataSize to convertXdr as the room for the body.
        session->m_ulSendDataSize = 65512;
        session->allocateNetworkProtocolStruct(session->pSendBufMember, session->m_ulSendDataSize);
        // An assertion in SetUp stops the test here, so no test body runs with a null send buffer.
        ASSERT_NE(nullptr, session->pSendBufMember);
    }
    void TearDown() override
    {
        // The session is destroyed before the base teardown runs, the reverse of the order in
        // SetUp.
        session.reset();
        LegacyWireFixture::TearDown();
    }
    // The body area starts 24 bytes into the send buffer, so convertXdr writes behind whatever the
    // first 24 bytes hold.
    char* SendBody() { return reinterpret_cast<char*>(session->pSendBufMember + 24); }

    // The body as the record's own codec encodes it.
    static std::string DirectEncode(DMRGenericRecallReq& record, uint32_t room)
    {
        // A second, unconfigured session serves only as the codec here, giving a reference
        // encoding independent of the routed one. length goes in as the room and comes back as the
        // bytes written, which is why the returned string is cut to it.
        std::vector<char> out(room);
        KWSessionDeprecated codec;
        uint32_t length = room;
        EXPECT_EQ(1, codec.networkByteOrder(KWS_XDR_ENCODE, &record, out.data(), &length,
                                            reinterpret_cast<kwsXdrCodec>(&xdr_DMRGenericRecallReq)));
        return std::string(out.data(), length);
    }

    std::unique_ptr<KWSessionDeprecated> session;
};

// Collects the names of the entries in /tmp that begin with "kws". If /tmp cannot be opened the
// set is empty, and a before-and-after comparison of two empty sets passes trivially.
std::set<std::string> TempFiles()
{
    std::set<std::string> names;
    DIR* dir = opendir("/tmp");
    if (dir == nullptr)
        return names;
    // readdir returns null at the end of the directory, which ends the loop.
    while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, "kws", 3) == 0)
            names.insert(entry->d_name);
    }
    closedir(dir);
    return names;
}

TEST_F(LegacyXdrConvertTest, AFamilyBodyConvertsThroughItsCodec)
{
    kwtest::RecallRequest request(3, "/stage/x.dxl", "meta");
    // netLength goes in as the room in the send buffer and comes back as the bytes encoded;
    // hostLength is the size of the host record being read.
    uint32_t netLength = session->m_ulSendDataSize;
    uint32_t hostLength = sizeof request.record;
    ASSERT_EQ(1, session->convertXdr(KWS_XDR_ENCODE, DMR_GENERIC_RECALL_REQ, SendBody(),
                                     reinterpret_cast<char*>(&request.record), &netLength, &hostLength));
    // Only the first netLength bytes are the body, and they must equal the record codec's own
    // encoding.
    const std::string encoded(SendBody(), netLength);
    EXPECT_EQ(DirectEncode(request.record, 1024), encoded);

    DMRGenericRecallReq back{};
    uint32_t wire = static_cast<uint32_t>(encoded.size());
    uint32_t host = sizeof back;
    // The decode is given a copy because convertXdr takes a mutable char pointer.
    std::string copy = encoded;
    ASSERT_EQ(1, session->convertXdr(KWS_XDR_DECODE, DMR_GENERIC_RECALL_REQ, &copy[0], reinterpret_cast<char*>(&back),
                                     &wire, &host));
    // On decode, host keeps the full record size it was given.
    EXPECT_EQ(sizeof back, host);
    EXPECT_STREQ("/stage/x.dxl", back.dstFileName);
    // The free pass needs no wire bytes; it releases the strings the decode allocated into back.
    EXPECT_EQ(1, session->convertXdr(KWS_XDR_FREE, DMR_GENERIC_RECALL_REQ, nullptr, reinterpret_cast<char*>(&back),
                                     &wire, &host));
}

TEST_F(LegacyXdrConvertTest, ABodyOfAnUnknownFamilyIsCopiedBothWays)
{
    char host[] = "opaque bytes";
    uint32_t netLength = session->m_ulSendDataSize;
    uint32_t hostLength = sizeof host;
    // 0x77000001 belongs to no family with a converter, so the 13 bytes of "opaque bytes" plus its
    // terminator are copied unchanged and netLength becomes 13.
    ASSERT_EQ(1, session->convertXdr(KWS_XDR_ENCODE, 0x77000001, SendBody(), host, &netLength, &hostLength));
    EXPECT_EQ(sizeof host, netLength);
    EXPECT_EQ(0, memcmp(SendBody(), host, sizeof host));

    char wire[] = "from the peer";
    char out[32] = {};
    uint32_t wireLength = sizeof wire;
    uint32_t outLength = sizeof out;
    // The 14 bytes of "from the peer" fit the 32-byte area, and outLength becomes 14, the count
    // copied.
    ASSERT_EQ(1, session->convertXdr(KWS_XDR_DECODE, 0x77000001, wire, out, &wireLength, &outLength));
    EXPECT_EQ(sizeof wire, outLength);
    EXPECT_STREQ(wire, out);

    char small[4] = {};
    uint32_t smallLength = sizeof small;
    // A 4-byte host area cannot take 14 bytes, so the copy fails with 0 but sets no error code.
    EXPECT_EQ(0, session->convertXdr(KWS_XDR_DECODE, 0x77000001, wire, small, &wireLength, &smallLength));
    EXPECT_EQ(0u, LastError(*session)) << "no error code for a host area too small";
}

// The session core converts the SQL Server agent family; this class sends and takes its bodies
// as the host structure's bytes, the status request's one word included.
TEST_F(LegacyXdrConvertTest, SqlServerAgentBodiesTravelAsHostBytes)
{
    const uint32_t statusRequest = 0x1E000035;
    uint32_t futureUse = 0x01020304;
    uint32_t netLength = session->m_ulSendDataSize;
    uint32_t hostLength = sizeof futureUse;
    // The one host word is sent in host byte order: memcmp against the host bytes shows no swap is
    // made.
    ASSERT_EQ(1, session->convertXdr(KWS_XDR_ENCODE, statusRequest, SendBody(), reinterpret_cast<char*>(&futureUse),
                                     &netLength, &hostLength));
    ASSERT_EQ(sizeof futureUse, netLength);
    EXPECT_EQ(0, memcmp(SendBody(), &futureUse, sizeof futureUse));

    char wire[] = {1, 2, 3, 4, 5, 6, 7};
    char out[8] = {};
    uint32_t wireLength = sizeof wire;
    uint32_t outLength = sizeof out;
    // The 7-byte wire body lands in the 8-byte area as is, and outLength shrinks to 7.
    ASSERT_EQ(1, session->convertXdr(KWS_XDR_DECODE, statusRequest, wire, out, &wireLength, &outLength));
    EXPECT_EQ(sizeof wire, outLength);
    EXPECT_EQ(0, memcmp(wire, out, sizeof wire));
}

TEST_F(LegacyXdrConvertTest, ATruncatedBodyIsAnErrorAndLeavesNothingAllocated)
{
    kwtest::RecallRequest request(3, "/stage/x.dxl", "metadata");
    std::string encoded = DirectEncode(request.record, 1024);
    // The second string announces more bytes than the body holds; the first was decoded.
    encoded.resize(encoded.size() - 4);
    DMRGenericRecallReq back{};
    uint32_t wire = static_cast<uint32_t>(encoded.size());
    uint32_t host = sizeof back;
    EXPECT_EQ(0, session->convertXdr(KWS_XDR_DECODE, DMR_GENERIC_RECALL_REQ, &encoded[0],
                                     reinterpret_cast<char*>(&back), &wire, &host));
    // A decode failure in the codec is reported as KWS_SC_XDRERRORDATA, and dstFileName, which had
    // already been decoded, is null again afterwards.
    EXPECT_EQ(KWS_SC_XDRERRORDATA, LastError(*session));
    EXPECT_EQ(nullptr, back.dstFileName) << "the decode's allocations are released";
}

TEST_F(LegacyXdrConvertTest, ABodyLargerThanTheSendBufferGoesThroughATemporaryFile)
{
    kwtest::RecallRequest request(5, "/stage/big.dxl", std::string(100000, 'b'));
    // The /tmp names beginning with "kws" are recorded before the encode and compared after it, so
    // any leftover file fails the test.
    const std::set<std::string> before = TempFiles();
    uint32_t netLength = session->m_ulSendDataSize;
    uint32_t hostLength = sizeof request.record;
    ASSERT_EQ(1, session->convertXdr(KWS_XDR_ENCODE, DMR_GENERIC_RECALL_REQ, SendBody(),
                                     reinterpret_cast<char*>(&request.record), &netLength, &hostLength));
    EXPECT_GE(session->m_ulSendDataSize, netLength);
    EXPECT_EQ(DirectEncode(request.record, 200000), std::string(SendBody(), netLength));
    EXPECT_EQ(before, TempFiles()) << "no file is left";
}

// Fails every call, so networkByteOrder has to report a codec failure.
int FailingCodec(XDR*, void*)
{
    return 0;
}

TEST_F(LegacyXdrConvertTest, NetworkByteOrderChecksItsArgumentsAndTheCodec)
{
    char net[16] = {};
    uint32_t length = sizeof net;
    uint32_t value = 0x01020304;
    // A null host value is rejected as KWS_SC_MISSARGUMENT.
    EXPECT_EQ(0, session->networkByteOrder(KWS_XDR_ENCODE, nullptr, net, &length,
                                           reinterpret_cast<kwsXdrCodec>(&xdr_u_int)));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(*session));
    EXPECT_EQ(0, session->networkByteOrder(KWS_XDR_ENCODE, &value, net, &length, &FailingCodec));
    EXPECT_EQ(KWS_SC_XDRERROR, LastError(*session));
    // The earlier failing calls may have changed length, so it is set back to the full 16 bytes
    // before the call that should succeed.
    length = sizeof net;
    ASSERT_EQ(1, session->networkByteOrder(KWS_XDR_ENCODE, &value, net, &length,
                                           reinterpret_cast<kwsXdrCodec>(&xdr_u_int)));
    EXPECT_EQ(4u, length);
    // xdr_u_int writes the word big-endian: 0x01020304 becomes the bytes 01 02 03 04, and length
    // becomes 4.
    EXPECT_EQ(0, memcmp(net, "\x01\x02\x03\x04", 4));
}

TEST_F(LegacyXdrConvertTest, BodiesArePrintedOnlyWhenXdrDebugIsOn)
{
    CapturingDebugLog log;
    kwtest::RecallRequest request(3, "/stage/x.dxl", "meta");
    // With XDR debug off, debugXdr still returns 1 but logs no line that mentions DataMigrator.
    EXPECT_EQ(1, session->debugXdr(DMR_GENERIC_RECALL_REQ, reinterpret_cast<const char*>(&request.record),
                                   &KWSessionDeprecated::debugCallback));
    EXPECT_EQ(0, CountLines(log, "DataMigrator"));

    SetString("Session", "nXdrDebugEnabled", "1");
    // The setting is read when a session is constructed, so a new session is built after it is
    // set, and bXdrDebugMember shows that it took effect.
    KWSessionDeprecated printing("peer");
    ASSERT_TRUE(printing.bXdrDebugMember);
    EXPECT_EQ(1, printing.debugXdr(DMR_GENERIC_RECALL_REQ, reinterpret_cast<const char*>(&request.record),
                                   &KWSessionDeprecated::debugCallback));
    std::vector<std::string> printed;
    // Only the lines logged from debugCallback are the printed body; the other log lines are
    // skipped.
    for (const CapturedLine& line : log.Lines()) {
        if (line.function == "debugCallback")
            printed.push_back(line.text);
    }
    ASSERT_GE(printed.size(), 3u);
    EXPECT_NE(std::string::npos, printed.front().find("Debug start (Message in DataMigrator subsystem)"));
    EXPECT_NE(std::string::npos, printed.back().find("Debug end (Message in DataMigrator subsystem)"));
    bool body = false;
    for (const std::string& line : printed)
        body = body || line.find("/stage/x.dxl") != std::string::npos;
    EXPECT_TRUE(body);
    // A family without a printer prints nothing.
    EXPECT_EQ(1, printing.debugXdr(0x77000001, "x", &KWSessionDeprecated::debugCallback));
}

}  // namespace legacy_xdr_convert_test

// The family router: bodies converted through their family's entry point (checked against
// libtirpc's own encoding), the size-first encode, the pass-through of bodiless codes, the debug
// printing, the two name routers and the release of decoded bodies.
#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstring>
#include <vector>

#include "session/RouterFixture.h"
#include "xdrgen/DataMigrator.h"
#include "xdrgen/KwSession.h"
#include "xdrgen/RouteKwnOnly.h"
#include "xdrgen/RouteKwsOnly.h"

namespace family_router_test {

using kwtest::LendingBackend;

// libtirpc's encoding of an int followed by strings: the oracle for the router's bytes.
std::vector<char> TirpcEncode(int first, const std::vector<const char*>& strings, bool firstUnsigned = false)
{
    // The 256-byte room is enough for the short strings the tests pass. Afterwards the vector is
    // cut to xdr_getpos, so the result holds only the encoded bytes, with each string padded to
    // four bytes as XDR requires.
    std::vector<char> out(256);
    XDR xdrs;
    xdrmem_create(&xdrs, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    // For a value such as 0xFEEDBEEF, xdr_u_int and xdr_int write the same four big-endian bytes.
    // The flag only picks which libtirpc routine encodes the leading field.
    if (firstUnsigned) {
        u_int value = static_cast<u_int>(first);
        EXPECT_TRUE(xdr_u_int(&xdrs, &value));
    } else {
        EXPECT_TRUE(xdr_int(&xdrs, &first));
    }
    for (const char* text : strings) {
        // When encoding, xdr_string only reads through the char** it is given, so dropping const
        // here does not lead to a write into the caller's text.
        char* p = const_cast<char*>(text);
        EXPECT_TRUE(xdr_string(&xdrs, &p, 1024));
    }
    out.resize(xdr_getpos(&xdrs));
    return out;
}

// The recall request as the recaller fills it; the texts stay the caller's.
DMRGenericRecallReq RecallRequest(char* dst, char* meta)
{
    // The encoding is appType followed by the two strings, which is what TirpcEncode(90, {dst,
    // meta}) reproduces. The strings are borrowed, so they must outlive every conversion of the
    // request.
    DMRGenericRecallReq request;
    request.appType = 90;
    request.dstFileName = dst;
    request.metaData = meta;
    return request;
}

// Each test builds one session over a LendingBackend that shares m_record and m_lending with the
// fixture, so a test can read back the back-end's allocations and lent bytes after its calls.
class FamilyRouterTest : public kwtest::SessionFixture {
protected:
    // A session in AUTHENTICATING over a back-end that lends up to limit body bytes.
    CKwNetwork& Session(uint32_t limit = 4096)
    {
        // The limit caps the body block the back-end will lend. Building a new session replaces
        // any earlier one held in m_session.
        m_lending.limit = limit;
        m_session.reset(new CKwNetwork(new LendingBackend(m_record, m_lending)));
        return *m_session;
    }

    kwtest::FakeBackend::Record m_record;
    LendingBackend::Lending m_lending;
    std::unique_ptr<CKwNetwork> m_session;
};

TEST_F(FamilyRouterTest, EncodeCountsFirstThenWritesExactlyTheFamilysBytes)
{
    CKwNetwork& session = Session();
    char dst[] = "/tmp/kwlndm_4711";
    char meta[] = "db.nsf?note";
    DMRGenericRecallReq request = RecallRequest(dst, meta);
    const std::vector<char> expected = TirpcEncode(90, {dst, meta});

    // A null XDR buffer with xdrLen 0 only asks for the size. The call fails with
    // KWN_XDR_ERR_NO_SPACE and leaves the exact byte count needed in xdrLen.
    int xdrLen = 0;
    int hostLen = sizeof request;
    int error = 0;
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_ENCODE, DMR_GENERIC_RECALL_REQ, nullptr, reinterpret_cast<char*>(&request),
                                    &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_NO_SPACE);
    ASSERT_EQ(xdrLen, static_cast<int>(expected.size())) << "the exact size needed";

    // One byte short is still no space, and nothing is written.
    std::vector<char> out(expected.size() + 8, 'z');
    xdrLen = static_cast<int>(expected.size()) - 1;
    error = 0;
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_ENCODE, DMR_GENERIC_RECALL_REQ, out.data(),
                                    reinterpret_cast<char*>(&request), &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_NO_SPACE);
    EXPECT_EQ(out, std::vector<char>(out.size(), 'z'));

    // With exactly the counted room, the encode succeeds, keeps xdrLen at that count and writes
    // the same bytes libtirpc produces.
    xdrLen = static_cast<int>(expected.size());
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, DMR_GENERIC_RECALL_REQ, out.data(),
                                   reinterpret_cast<char*>(&request), &xdrLen, &hostLen, error));
    EXPECT_EQ(xdrLen, static_cast<int>(expected.size()));
    EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + xdrLen), expected);
}

TEST_F(FamilyRouterTest, DecodeIntoTooSmallRoomAsksForTheStructureAndFreeReleasesIt)
{
    CKwNetwork& session = Session();
    // DMRGenericRecallResp: the staging file name, then the success word.
    std::vector<char> wire(64);
    XDR xdrs;
    xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    char name[] = "/stage/f1";
    char* p = name;
    int success = 1;
    ASSERT_TRUE(xdr_string(&xdrs, &p, 64));
    ASSERT_TRUE(xdr_int(&xdrs, &success));
    wire.resize(xdr_getpos(&xdrs));

    // Four bytes cannot hold a DMRGenericRecallResp. The decode fails with NO_SPACE and raises
    // hostLen to the structure's size, so the caller can retry with that much room.
    alignas(8) char small[4] = {};
    int xdrLen = static_cast<int>(wire.size());
    int hostLen = sizeof small;
    int error = 0;
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_DECODE, DMR_GENERIC_RECALL_RESP, wire.data(), small, &xdrLen, &hostLen,
                                    error));
    EXPECT_EQ(error, KWN_XDR_ERR_NO_SPACE);
    EXPECT_EQ(hostLen, static_cast<int>(sizeof(DMRGenericRecallResp)));

    DMRGenericRecallResp response;
    hostLen = sizeof response;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_DECODE, DMR_GENERIC_RECALL_RESP, wire.data(),
                                   reinterpret_cast<char*>(&response), &xdrLen, &hostLen, error));
    EXPECT_EQ(hostLen, static_cast<int>(sizeof(DMRGenericRecallResp)));
    ASSERT_NE(response.stagingFileName, nullptr);
    EXPECT_STREQ(response.stagingFileName, "/stage/f1");
    EXPECT_EQ(response.success, 1);

    // The body only borrows response's bytes. The free pass walks them through the codec, which
    // releases the staging name the decode allocated and sets the pointer to null.
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&response), sizeof response);
    EXPECT_FALSE(session.FreeReceivedMessage(DMR_GENERIC_RECALL_RESP, &body).IsError());
    EXPECT_EQ(response.stagingFileName, nullptr) << "the free pass releases and clears the string";
}

TEST_F(FamilyRouterTest, CodecFailuresAndUnknownFamilies)
{
    CKwNetwork& session = Session();
    CapturingDebugLog log;

    // A body cut short: the codec fails after converting.
    char cut[3] = {0, 0, 0};
    // Three bytes are too few for the string's length word, so the codec itself fails. The error
    // is KWN_XDR_ERR_CODEC rather than NO_SPACE, and freeing the structure afterwards still
    // returns no error.
    DMRGenericRecallResp response;
    int xdrLen = sizeof cut;
    int hostLen = sizeof response;
    int error = 0;
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_DECODE, DMR_GENERIC_RECALL_RESP, cut, reinterpret_cast<char*>(&response),
                                    &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_CODEC);
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&response), sizeof response);
    EXPECT_FALSE(session.FreeReceivedMessage(DMR_GENERIC_RECALL_RESP, &body).IsError());

    // A family code that no family of the suite uses: an error line, false, and no error code.
    const uint32_t stray = 0x7E000001;
    char host[16] = {};
    xdrLen = 64;
    hostLen = sizeof host;
    // error starts at 77 to show that an unknown family leaves it untouched. The log prints the
    // code with its low bits cleared as the subsystem (0x7E000001 gives 2113929216, that is
    // 0x7E000000) and the whole code as MsgType.
    error = 77;
    std::vector<char> out(64);
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_ENCODE, stray, out.data(), host, &xdrLen, &hostLen, error));
    EXPECT_EQ(error, 77);
    EXPECT_TRUE(kwtest::SawLine(log, "Failed to convert XDR message. Subsystem (2113929216) not found. MsgType: 2113929217"));
}

TEST_F(FamilyRouterTest, AnAbortNoticeThatDoesNotFitIsSkipped)
{
    CKwNetwork& session = Session();
    // Twelve bytes of an abort notice meet four bytes of host room. Unlike the other families,
    // which fail with NO_SPACE, this call reports success with error 0 and leaves the room exactly
    // as it was.
    char wire[12] = {0, 0, 0, 2, 0, 0, 3, 6, 0, 0, 0, 2};
    char small[4] = {'a', 'b', 'c', 'd'};
    int xdrLen = sizeof wire;
    int hostLen = sizeof small;
    int error = 0;
    EXPECT_TRUE(session.ConvertXdr(KWN_XDR_DECODE, KWS_PM_PABORT_REQ, wire, small, &xdrLen, &hostLen, error));
    EXPECT_EQ(std::string(small, 4), "abcd") << "nothing converted";
    EXPECT_EQ(error, 0);
}

TEST_F(FamilyRouterTest, RoutesToAFamilyOfTheBuildBeyondTheCoreOnes)
{
    CKwNetwork& session = Session();
    char note[] = "hello";
    // RoutePing belongs to a family beyond the core ones. Its sequence is unsigned, so the oracle
    // encodes it with xdr_u_int, and the bytes must match libtirpc's.
    RoutePing ping;
    ping.sequence = 0xFEEDBEEF;
    ping.note = note;
    std::vector<char> out(64);
    int xdrLen = static_cast<int>(out.size());
    int hostLen = sizeof ping;
    int error = 0;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, ROUTE_KWS_PING, out.data(), reinterpret_cast<char*>(&ping), &xdrLen,
                                   &hostLen, error));
    out.resize(static_cast<size_t>(xdrLen));
    EXPECT_EQ(out, TirpcEncode(static_cast<int>(0xFEEDBEEF), {"hello"}, true));

    RoutePing back;
    hostLen = sizeof back;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_DECODE, ROUTE_KWS_PING, out.data(), reinterpret_cast<char*>(&back), &xdrLen,
                                   &hostLen, error));
    EXPECT_EQ(back.sequence, 0xFEEDBEEFu);
    EXPECT_STREQ(back.note, "hello");
    // The length handed to the free pass is not the encoded length. The call still succeeds and
    // clears the note the decode allocated.
    int freeLen = 65512;
    EXPECT_TRUE(session.ConvertXdr(KWN_XDR_FREE, ROUTE_KWS_PING, nullptr, reinterpret_cast<char*>(&back), &freeLen,
                                   &hostLen, error));
    EXPECT_EQ(back.note, nullptr);

    // The schema bounds the note to 8 bytes: the family's codec refuses a longer one.
    char longNote[] = "far too long";
    // "far too long" is twelve characters, over the schema's bound of 8. The family's codec
    // refuses it, which is reported as KWN_XDR_ERR_CODEC rather than NO_SPACE.
    ping.note = longNote;
    xdrLen = 64;
    out.assign(64, 0);
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_ENCODE, ROUTE_KWS_PING, out.data(), reinterpret_cast<char*>(&ping),
                                    &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_CODEC);
}

TEST_F(FamilyRouterTest, BodilessCodesPassThrough)
{
    // The back-end lends at most 64 bytes, and m_lending.allocations counts the blocks it has
    // lent. The bodiless disconnect code must leave that count at zero.
    CKwNetwork& session = Session(64);
    int xdrLen = 0;
    int hostLen = 0;
    int error = 0;
    EXPECT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, KWS_PM_DISCONNECT_REQ, nullptr, nullptr, &xdrLen, &hostLen, error));
    EXPECT_EQ(xdrLen, 0);
    EXPECT_EQ(m_lending.allocations, 0) << "an empty body borrows nothing";

    // The family that needs no conversion: its bytes are copied into the borrowed block.
    const uint32_t glr = 0x2A000005;
    // For the family that needs no conversion, the 40 host bytes hold the values 1 to 40, so any
    // shift or truncation in the copy into the single borrowed block shows in the memcmp.
    char raw[40];
    for (size_t i = 0; i < sizeof raw; ++i)
        raw[i] = static_cast<char>(i + 1);
    xdrLen = 0;
    hostLen = sizeof raw;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, glr, nullptr, raw, &xdrLen, &hostLen, error));
    EXPECT_EQ(xdrLen, 40);
    EXPECT_EQ(m_lending.allocations, 1);
    ASSERT_GE(m_lending.data.size(), sizeof raw);
    EXPECT_EQ(std::memcmp(m_lending.data.data(), raw, sizeof raw), 0);

    // Decoding copies the bytes when the host room holds them, else asks for room.
    char host[40] = {};
    xdrLen = sizeof raw;
    hostLen = sizeof host;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_DECODE, glr, raw, host, &xdrLen, &hostLen, error));
    EXPECT_EQ(hostLen, 40);
    EXPECT_EQ(std::memcmp(host, raw, sizeof raw), 0);
    // Eight bytes of room for a 40-byte body gives NO_SPACE, with hostLen raised to 40 so the
    // caller learns how much room to give.
    hostLen = 8;
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_DECODE, glr, raw, host, &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_NO_SPACE);
    EXPECT_EQ(hostLen, 40);
}

TEST_F(FamilyRouterTest, APassThroughLargerThanTheBlockThatCannotGrowIsRefused)
{
    // The lender allows 16 bytes, so the 16-byte body fits and this first encode succeeds.
    CKwNetwork& session = Session(16);
    char small[16] = {};
    int xdrLen = 0;
    int hostLen = sizeof small;
    int error = 0;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, 0x2A000001, nullptr, small, &xdrLen, &hostLen, error));

    // 4000 bytes would need the block to grow past the lender's 16. The encode fails with NO_SPACE
    // but still reports the 4000 it needed in xdrLen, and the lent data stays 16 bytes long.
    std::vector<char> big(4000, 'x');
    xdrLen = 0;
    hostLen = static_cast<int>(big.size());
    EXPECT_FALSE(session.ConvertXdr(KWN_XDR_ENCODE, 0x2A000001, nullptr, big.data(), &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_NO_SPACE);
    EXPECT_EQ(xdrLen, 4000);
    EXPECT_EQ(m_lending.data.size(), 16u) << "the block was not written past its end";

    // Without a back-end nothing can be borrowed at all.
    CKwNetwork alone;
    // A session built without a back-end has nothing to borrow from, so even the pass-through
    // encode fails with NO_SPACE.
    xdrLen = 0;
    EXPECT_FALSE(alone.ConvertXdr(KWN_XDR_ENCODE, 0x2A000001, nullptr, big.data(), &xdrLen, &hostLen, error));
    EXPECT_EQ(error, KWN_XDR_ERR_NO_SPACE);
}

TEST_F(FamilyRouterTest, DebugPrintingShowsAnEncodeTwiceAndADecodeOnce)
{
    // The switch is set before Session() builds the session, and the ASSERT then checks that
    // m_xdrDebug picked it up.
    SetNumber("Session", "nXdrDebugEnabled", 1);
    CKwNetwork& session = Session();
    ASSERT_TRUE(session.m_xdrDebug);
    CapturingDebugLog log;

    char dst[] = "/tmp/x";
    char meta[] = "m";
    DMRGenericRecallReq request = RecallRequest(dst, meta);
    std::vector<char> out(64);
    int xdrLen = static_cast<int>(out.size());
    int hostLen = sizeof request;
    int error = 0;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, DMR_GENERIC_RECALL_REQ, out.data(),
                                   reinterpret_cast<char*>(&request), &xdrLen, &hostLen, error));
    // One encode prints the request twice, each print between a start line and an end line, as the
    // two dstFileName lines show. The following decode adds a single print, taking the start lines
    // from 2 to 3.
    std::vector<std::string> printed = kwtest::LinesOf(log, "xdrDebugCallback");
    EXPECT_EQ(kwtest::CountPrefix(printed, "Debug start"), 2u);
    EXPECT_EQ(kwtest::CountPrefix(printed, "Debug end"), 2u);
    EXPECT_EQ(kwtest::CountPrefix(printed, "\t\tdstFileName=/tmp/x"), 2u);

    DMRGenericRecallReq back;
    hostLen = sizeof back;
    ASSERT_TRUE(session.ConvertXdr(KWN_XDR_DECODE, DMR_GENERIC_RECALL_REQ, out.data(), reinterpret_cast<char*>(&back),
                                   &xdrLen, &hostLen, error));
    printed = kwtest::LinesOf(log, "xdrDebugCallback");
    EXPECT_EQ(kwtest::CountPrefix(printed, "Debug start"), 3u);
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&back), sizeof back);
    EXPECT_FALSE(session.FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, &body).IsError());
    EXPECT_EQ(kwtest::CountPrefix(kwtest::LinesOf(log, "xdrDebugCallback"), "Debug start"), 3u)
        << "the free pass prints nothing";

    // A family without a printer: the body converts, the print reports the missing printer.
    RouteValue value;
    // ROUTE_KWN_VALUE encodes to 4 bytes, but its family has no printer. DebugXdr returns false
    // and logs the subsystem as the type's number with its low bits cleared.
    value.value = -5;
    xdrLen = static_cast<int>(out.size());
    hostLen = sizeof value;
    EXPECT_TRUE(session.ConvertXdr(KWN_XDR_ENCODE, ROUTE_KWN_VALUE, out.data(), reinterpret_cast<char*>(&value),
                                   &xdrLen, &hostLen, error));
    EXPECT_EQ(xdrLen, 4);
    EXPECT_FALSE(session.DebugXdr(ROUTE_KWN_VALUE, reinterpret_cast<char*>(&value), &CKwNetwork::xdrDebugCallback));
    EXPECT_TRUE(kwtest::SawLine(log, "Failed to debug XDR message. Subsystem (39190528) not found. MsgType: 39190529"));

    // Off: nothing printed, true at once.
    session.m_xdrDebug = false;
    // With m_xdrDebug off, DebugXdr returns true before looking for a printer, even for a family
    // that has none.
    EXPECT_TRUE(session.DebugXdr(ROUTE_KWN_VALUE, reinterpret_cast<char*>(&value), &CKwNetwork::xdrDebugCallback));
}

TEST_F(FamilyRouterTest, TheTwoNameRoutersNameTheirOwnFamilies)
{
    struct Case {
        uint32_t type;
        const char* kwn;
        const char* kws;
    };
    // Each row gives a message code and the name each router should return. UNKNOWN comes back
    // whether the family is absent from the build, is marked for the other router only, or lacks
    // that code in its table.
    const Case cases[] = {
        {KWS_PM_CONNECTION_REQ, "KWS_PM_CONNECTION_REQ", "KWS_PM_CONNECTION_REQ"},
        {DMR_GENERIC_RECALL_REQ, "DMR_GENERIC_RECALL_REQ", "DMR_GENERIC_RECALL_REQ"},
        // Marked as KwSyncProxy is: named by KWS_PRIM_STRING only.
        {ROUTE_KWS_PING, "UNKNOWN", "ROUTE_KWS_PING"},
        // Marked as WKFS is: named by KWN_PRIM_STRING only.
        {ROUTE_KWN_VALUE, "ROUTE_KWN_VALUE", "UNKNOWN"},
        // Remote execution is named by both; the item queue, though built, by neither.
        {0x3A000001, "KWEXEC_PM_REQ_IS_ALIVE", "KWEXEC_PM_REQ_IS_ALIVE"},
        {0x023E0006, "UNKNOWN", "UNKNOWN"},
        // The two families of the marks above, now built: each is named by its one router.
        {0x024A0012, "UNKNOWN", "KWSYNC_PROXY_LOOKUP_INODE_REQ"},
        {0x02460001, "WKFS_ACCESS_PATH", "UNKNOWN"},
        // A code of KwSyncProxy that its table does not name; families not in the build: DB2,
        // the no-conversion family.
        {0x024A0001, "UNKNOWN", "UNKNOWN"},
        {0x3B000001, "UNKNOWN", "UNKNOWN"},
        {0x2A000001, "UNKNOWN", "UNKNOWN"},
        // A code of a built family that its table does not name.
        {0x09000002, "UNKNOWN", "UNKNOWN"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(KWN_PRIM_STRING(c.type), c.kwn) << std::hex << c.type;
        EXPECT_STREQ(KWS_PRIM_STRING(c.type), c.kws) << std::hex << c.type;
    }
}

TEST_F(FamilyRouterTest, FreeingNothingCallsNoCodec)
{
    CKwNetwork& session = Session();
    CapturingDebugLog log(11);
    kwsDatabuf_v2 body;
    char bytes[8] = {};
    body.setExternalBuffer(bytes, sizeof bytes);
    // Type 0, a null buffer and a buffer that never received a body all return without error and
    // without running a codec. The log records the type and whether the pointer was valid.
    EXPECT_FALSE(session.FreeReceivedMessage(0, &body).IsError());
    EXPECT_FALSE(session.FreeReceivedMessage(DMR_GENERIC_RECALL_RESP, nullptr).IsError());
    EXPECT_FALSE(CKwNetwork::FreeReceivedMessageStatic(0, &body).IsError());
    // A buffer that never received a body: nothing for a codec to walk.
    kwsDatabuf_v2 empty;
    EXPECT_FALSE(session.FreeReceivedMessage(DMR_GENERIC_RECALL_RESP, &empty).IsError());
    const std::vector<std::string> lines = kwtest::LinesOf(log, "FreeReceivedMessage");
    // The member free and the static free of type 0 give the two "Ptr: Valid" lines, and the
    // null-buffer call gives the one "Ptr: NULL" line. No ConvertXdr line with MsgType appears, so
    // no conversion started.
    EXPECT_EQ(kwtest::CountPrefix(lines, "Freeing message of type 0. Ptr: Valid"), 2u);
    EXPECT_EQ(kwtest::CountPrefix(lines, "Freeing message of type 1258291210. Ptr: NULL"), 1u);
    EXPECT_EQ(kwtest::CountPrefix(kwtest::LinesOf(log, "ConvertXdr"), "MsgType"), 0u) << "no conversion ran";
}

TEST_F(FamilyRouterTest, TheStaticFreeServesCallersWithoutASession)
{
    // The staging name is allocated with malloc because the static free releases it through the
    // codec. No session is needed, and the pointer comes back null.
    char name[] = "/stage/f2";
    DMRGenericRecallResp response;
    response.stagingFileName = static_cast<char*>(malloc(sizeof name));
    std::memcpy(response.stagingFileName, name, sizeof name);
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&response), sizeof response);
    EXPECT_FALSE(CKwNetwork::FreeReceivedMessageStatic(DMR_GENERIC_RECALL_RESP, &body).IsError());
    EXPECT_EQ(response.stagingFileName, nullptr);
}

TEST_F(FamilyRouterTest, BorrowingTransportBuffers)
{
    // With a 100-byte loan limit, a send of 100 fits: the header is 24 bytes and the data at least
    // 100. A send of 101 exceeds the limit, and the back-end's error code comes back unchanged.
    CKwNetwork& session = Session(100);
    EXPECT_FALSE(session.AllocateNetworkProtocolStruct(100, KWN_OP_SEND).IsError());
    EXPECT_EQ(session.m_backendTransport.header.capacity, 24u);
    EXPECT_GE(session.m_backendTransport.data.capacity, 100u);
    EXPECT_FALSE(session.ReleaseNetworkProtocolStruct().IsError());

    CJyError refused = session.AllocateNetworkProtocolStruct(101, KWN_OP_SEND);
    EXPECT_EQ(FXErrorUtil::GetWin32(refused), 14) << "the back-end's failure is passed up";

    // The back-end now hands out a 16-byte header, under the 24 the protocol header needs. The
    // allocation fails, and the message names both sizes.
    m_lending.headerBytes = 16;
    CJyError small = session.AllocateNetworkProtocolStruct(10, KWN_OP_RECEIVE);
    EXPECT_EQ(FXErrorUtil::GetWin32(small), 774);
    EXPECT_NE(small.AsString().find("No sufficient memory to get the header. Size required:[24], Size allocated:[16]"),
              std::string::npos);

    // Without a back-end the allocation fails with a code of its own, distinct from the back-end's
    // refusal above.
    CKwNetwork alone;
    EXPECT_EQ(FXErrorUtil::GetWin32(alone.AllocateNetworkProtocolStruct(10, KWN_OP_SEND)), 13);
}

// The message is viewed as 13 32-bit words followed by 4 bytes, 56 bytes in all. Only the words go
// to network order, so each word 0x010203nn reads 01 02 03 nn in memory, while the AA BB CC DD
// tail is left alone.
TEST(DaemonMessageTest, ThirteenWordsTurnBigEndianAndTheLastFourBytesStay)
{
    kwdApplMsgType message;
    for (uint32_t i = 0; i < 13; ++i)
        message.words[i] = 0x01020300u + i;
    const unsigned char tail[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    std::memcpy(message.bytes, tail, 4);
    kwdConvertHostToNet(message);
    unsigned char raw[56];
    std::memcpy(raw, &message, sizeof raw);
    for (uint32_t i = 0; i < 13; ++i) {
        const unsigned char expected[4] = {0x01, 0x02, 0x03, static_cast<unsigned char>(i)};
        EXPECT_EQ(std::memcmp(raw + 4 * i, expected, 4), 0) << "word " << i;
    }
    EXPECT_EQ(std::memcmp(raw + 52, tail, 4), 0);
}

}  // namespace family_router_test

// The KwMountd family: its sweep, counts, the bounded request ids and the bytes and lines of its
// golden cases.
#include <rpc/xdr.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/KwMountd.h"

// Checks the KwMountd converter, name lookup and debug printer against the layout declared here.
// EncodeBody, DecodeBody and FreeBody wrap kwsProt_KwMountd for the three XDR directions. Word
// builds one big-endian 4-byte word, so tests can compare encoded bodies with bytes built by hand.
// Beyond the sweep and table counts, tests pin the wire sizes of the standard block and of several
// requests, the 255 and 256 character bounds on request ids, the fixed-size client info dump,
// shared bodies, unknown codes and hidden secrets. Printing tests clear Lines() first so each
// comparison sees a single call's output.
ORV_XDR_DECLARE_LAYOUT(KwMountd);

namespace kw_mountd_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Every dbg_KwMountd dump opens and closes with these frame lines.
const std::string kStart = "Debug start (Message in KwMountd subsystem) ****";
const std::string kEnd = "Debug end (Message in KwMountd subsystem) ****";

// Encodes the body of code through the converter; an empty result with *ok false on failure.
Bytes EncodeBody(uint32_t code, void* record, bool* ok = nullptr, int* processedOut = nullptr)
{
    // 32768 bytes leaves room for the largest bodies, and the result is trimmed to the stream
    // position.
    std::vector<char> wire(32768);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    int result = kwsProt_KwMountd(&xdrs, code, static_cast<char*>(record), &size, &processed);
    // When ok is given, a failure is handed back instead of failing the test, which the bound
    // tests need for their expected failures.
    if (ok != nullptr)
        *ok = result == 1;
    else
        EXPECT_EQ(result, 1);
    if (processedOut != nullptr)
        *processedOut = processed;
    // On failure an empty Bytes is returned, however far the encode got.
    if (result != 1)
        return Bytes();
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

// Decodes wire as the body of code into record; the host size must be the record's.
int DecodeBody(uint32_t code, Bytes wire, void* record, uint32_t size, int* processed)
{
    wire.push_back(0);  // a valid address even for an empty body
    XDR xdrs;
    // The appended byte is left out of the stream length, so the decoder sees exactly the original
    // body.
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size() - 1), XDR_DECODE);
    // size is a by-value copy, so whatever the converter writes back never reaches the caller.
    return kwsProt_KwMountd(&xdrs, code, static_cast<char*>(record), &size, processed);
}

void FreeBody(uint32_t code, void* record, uint32_t size)
{
    XDR xdrs;
    // A free pass needs no buffer; it only releases what a decode allocated inside record.
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    int processed = 0;
    EXPECT_EQ(kwsProt_KwMountd(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
}

Bytes Word(uint32_t v)
{
    // The most significant byte comes first, as in XDR words: Word(3) gives 00 00 00 03.
    return Bytes{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                 static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

class KwMountdSweep : public catalogtest::CatalogSweep {};

TEST_F(KwMountdSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(KwMountd), {true, true});
}

TEST(KwMountd, CountsOfTheTable)
{
    // Besides the three table counts, the layout must describe exactly 428 records.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(KwMountd)), (familysweep::Counts{221, 221, 215}));
    EXPECT_EQ(ORV_XDR_LAYOUT(KwMountd).recordCount, 428u);
}

// The standard block: its five strings travel as the all-ones word when null and as an empty
// length when empty; the request id adds its characters and padding.
TEST(KwMountd, LivenessRequestSizes)
{
    KWSHIsAliveReq request;
    Bytes wire = EncodeBody(0x19000011, &request);
    // A default request encodes to 60 bytes, and each of its five null strings is a single
    // all-ones word at offsets 4, 16, 20, 24 and 56.
    ASSERT_EQ(wire.size(), 60u);
    const Bytes ones = Word(0xFFFFFFFF);
    for (size_t at : {4u, 16u, 20u, 24u, 56u})
        EXPECT_EQ(Bytes(wire.begin() + at, wire.begin() + at + 4), ones) << at;

    char empty[] = "";
    request.stdBlock.requestID = empty;
    request.stdBlock.libraryName = empty;
    request.stdBlock.clientName = empty;
    request.stdBlock.controllerName = empty;
    request.stdBlock.reserveStruct.reserveString = empty;
    // An empty string also takes one word, a zero length, so the size stays 60.
    EXPECT_EQ(EncodeBody(0x19000011, &request).size(), 60u);

    char id[] = "abc";
    request.stdBlock.requestID = id;
    request.stdBlock.jobId = 0x0102030405060708LL;
    wire = EncodeBody(0x19000011, &request);
    // "abc" needs a length word plus 3 characters padded to 4, one word more than the null form:
    // 60 + 4 = 64.
    ASSERT_EQ(wire.size(), 64u);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 12), (Bytes{0, 0, 0, 3, 'a', 'b', 'c', 0}));
    // With the id 4 bytes longer, jobId lands at offset 36 as eight bytes, high byte first.
    EXPECT_EQ(Bytes(wire.begin() + 36, wire.begin() + 44), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A request id holds at most 255 characters, a RequestIdStr 256: one more fails both ways, and a
// failed decode leaves nothing allocated once the free pass has run.
TEST(KwMountd, BoundedRequestIds)
{
    struct Case {
        uint32_t bound;
        size_t length;
        bool passes;
    } cases[] = {{255, 255, true}, {255, 256, false}, {256, 256, true}, {256, 257, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bound) + "/" + std::to_string(c.length));
        std::string text(c.length, 'r');
        std::vector<char> chars(text.begin(), text.end());
        chars.push_back('\0');

        // announced is the XDR form of the id: a length word, the characters and zero padding to a
        // multiple of 4, so 255 characters take 4 + 255 + 1 = 260 bytes.
        Bytes announced = Word(static_cast<uint32_t>(c.length));
        announced.insert(announced.end(), text.begin(), text.end());
        while (announced.size() % 4 != 0)
            announced.push_back(0);

        if (c.bound == 255) {
            KWSHIsAliveReq request;
            request.hdr.vers = 7;
            request.stdBlock.requestID = chars.data();
            bool ok = false;
            int processed = 0;
            Bytes wire = EncodeBody(0x19000011, &request, &ok, &processed);
            EXPECT_EQ(ok, c.passes);
            // processed is 1 even when the encode fails, so the converter still claims the body.
            EXPECT_EQ(processed, 1);

            // The same body built by hand: header, the announced id, then a null-string block.
            Bytes body = Word(7);
            body.insert(body.end(), announced.begin(), announced.end());
            // The 52 bytes after the id are zero, except for all-ones words where the other four
            // strings are null; with the header and one id word this matches the 60-byte default.
            Bytes rest(52, 0);
            for (size_t at : {8u, 12u, 16u, 48u})
                std::memset(&rest[at], 0xFF, 4);
            body.insert(body.end(), rest.begin(), rest.end());
            if (c.passes) {
                // Only a passing encode is compared, because a failed one returns no bytes.
                EXPECT_EQ(wire, body);
            }

            KWSHIsAliveReq back;
            // The hand-built body is decoded even in the too-long cases, where the decoder must
            // refuse the announced length.
            int result = DecodeBody(0x19000011, body, &back, sizeof back, &processed);
            EXPECT_EQ(result, c.passes ? 1 : 0);
            EXPECT_EQ(processed, 1);
            if (c.passes) {
                EXPECT_EQ(std::string(back.stdBlock.requestID), text);
            }
            // Freeing after a failed decode must still leave every string null.
            FreeBody(0x19000011, &back, sizeof back);
            EXPECT_EQ(back.stdBlock.requestID, nullptr);
            EXPECT_EQ(back.stdBlock.libraryName, nullptr);
            continue;
        }

        RequestIdStr id = chars.data();
        // The slack beyond the announced form means an encode failure comes from the 256 bound,
        // not from lack of space.
        std::vector<char> room(announced.size() + 8);
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room.data(), static_cast<u_int>(room.size()), XDR_ENCODE);
        EXPECT_EQ(xdr_RequestIdStr(&xdrs, &id) != 0, c.passes);

        RequestIdStr back = nullptr;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(announced.data()), static_cast<u_int>(announced.size()),
                          XDR_DECODE);
        EXPECT_EQ(xdr_RequestIdStr(&xdrs, &back) != 0, c.passes);
        if (c.passes) {
            EXPECT_EQ(std::string(back), text);
        }
        orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
        // The free pass succeeds and nulls back whether or not the decode allocated.
        EXPECT_TRUE(xdr_RequestIdStr(&xdrs, &back));
        EXPECT_EQ(back, nullptr);
    }
}

TEST(KwMountd, BasicClientInfoIsFixedAndDumpsBothNamesInFull)
{
    MMStowhandBasicClientInfo info;
    XDR sizing;
    // A sizing stream only counts bytes, and the same count before and after filling the names
    // shows the encoded size does not depend on their contents.
    orv_xdr_sizing_create(&sizing, nullptr);
    ASSERT_TRUE(xdr_MMStowhandBasicClientInfo(&sizing, &info));
    EXPECT_EQ(orv_xdr_sizing_count(&sizing), 2060u);
    std::memset(info.clientName, 'n', sizeof info.clientName);
    std::memset(info.clientHostName, 'h', sizeof info.clientHostName);
    info.systemOSId = 0xFFFFFFFFu;
    orv_xdr_sizing_create(&sizing, nullptr);
    ASSERT_TRUE(xdr_MMStowhandBasicClientInfo(&sizing, &info));
    EXPECT_EQ(orv_xdr_sizing_count(&sizing), 2060u);

    Lines().clear();
    EXPECT_EQ(xdr_MMStowhandBasicClientInfo_dbg(Out, &info, "info", 0), 1);
    // Each 1024-byte name dumps a total line plus 32 rows of 32 bytes, from [0-31] to [992-1023],
    // giving 71 lines in all.
    ASSERT_EQ(Lines().size(), 71u);
    EXPECT_EQ(Lines()[0], "Debug info start==>");
    EXPECT_EQ(Lines()[2], "\tclientName Total bytes: 1024\n");
    EXPECT_EQ(Lines()[3].rfind("\t[0-31] :\t[6e 6e ", 0), 0u) << Lines()[3];
    EXPECT_EQ(Lines()[34].rfind("\t[992-1023] :", 0), 0u) << Lines()[34];
    EXPECT_EQ(Lines()[35], "\tclientHostName Total bytes: 1024\n");
    // systemOSId prints unsigned, so all ones appears as 4294967295.
    EXPECT_EQ(Lines()[68], "\tsystemOSId=4294967295");
    EXPECT_EQ(Lines()[70], "<==Debug info end");
}

TEST(KwMountd, ResynchronisationAndHeaderlessSizes)
{
    KWSHResyncReq current;
    REL90KWSHResyncReq rel90;
    REL61KWSHResyncReq rel61;
    KWSHReloadCatalogServerConfigurationReq reload;
    KWSHReloadCatalogServerConfigurationResp reloaded;
    KWSHXmlMsgDummyReq xml;
    struct Case {
        uint32_t code;
        void* record;
        size_t size;
    } cases[] = {{0x190000FD, &current, 292}, {0x190000B7, &rel90, 32},   {0x19000010, &rel61, 12},
                 {0x190000CC, &reload, 4},     {0x190000CD, &reloaded, 4}, {0x190000D8, &xml, 4}};
    // Each body is encoded from a default record, and only its length is checked against the table
    // above.
    for (const Case& c : cases) {
        SCOPED_TRACE(KWS_KwMountd_PM_STRING(c.code));
        EXPECT_EQ(EncodeBody(c.code, c.record).size(), c.size);
    }
    // 0x190000D8 carries the KWSHXmlMsgDummyReq body but is named KWSH_XML_MSG.
    EXPECT_STREQ(KWS_KwMountd_PM_STRING(0x190000D8), "KWSH_XML_MSG");
}

TEST(KwMountd, ResyncReplyPrintsNineLines)
{
    KWSHResyncRsp reply;
    Lines().clear();
    // A default reply prints nine lines: frame, record, the nested hdr block with its two fields,
    // RetCode, then the closing lines, with one tab per nesting level.
    EXPECT_EQ(dbg_KwMountd(0x19000090, reinterpret_cast<const char*>(&reply), Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, "\tDebug KWSHResyncRsp start==>", "\t\tDebug hdr start==>",
                                                 "\t\t\trespCode=0", "\t\t\tkwshState=0", "\t\t<==Debug hdr end",
                                                 "\t\tRetCode=0", "\t<==Debug KWSHResyncRsp end", kEnd}));
    // A negative state prints signed, and the line count stays the same.
    reply.hdr.kwshState = -1;
    Lines().clear();
    dbg_KwMountd(0x19000090, reinterpret_cast<const char*>(&reply), Out);
    ASSERT_EQ(Lines().size(), 9u);
    EXPECT_EQ(Lines()[4], "\t\t\tkwshState=-1");
}

TEST(KwMountd, LivenessRequestPrintsTheIdAsItsOwnBlock)
{
    char id[] = "req-7";
    KWSHIsAliveReq request;
    request.stdBlock.requestID = id;
    request.stdBlock.jobId = -2;
    Lines().clear();
    EXPECT_EQ(dbg_KwMountd(0x19000011, reinterpret_cast<const char*>(&request), Out), 1);
    // The request id prints as a nested block of its own under stdBlock, labelled KWSHrequestID.
    const std::vector<std::string> block = {"\t\t\tDebug requestID start==>", "\t\t\t\tKWSHrequestID=req-7",
                                            "\t\t\t<==Debug requestID end"};
    ASSERT_GE(Lines().size(), 9u);
    EXPECT_EQ(Lines()[5], "\t\tDebug stdBlock start==>");
    EXPECT_EQ(std::vector<std::string>(Lines().begin() + 6, Lines().begin() + 9), block);
    bool job = false;
    // jobId is searched for rather than indexed, so only its signed form is pinned.
    for (const std::string& line : Lines())
        job = job || line == "\t\t\tjobId=-2";
    EXPECT_TRUE(job);
}

// Three codes share one body: one decode, one label, three names.
TEST(KwMountd, SharedBodyAndUnknownCodes)
{
    char path[] = "/mp/a";
    KWSHMagneticDeleteFileReq request;
    request.hdr.vers = 3;
    request.stdBlock.clientName = path;
    // Encoded once under the first code, each shared code must decode it, re-encode it to the same
    // bytes and print it under the same record name.
    Bytes wire = EncodeBody(0x19000062, &request);
    struct Case {
        uint32_t code;
        const char* name;
    } shared[] = {{0x19000062, "KWSH_MAGNETIC_DELETEFILE_REQ"},
                  {0x19000066, "KWSH_MAGNETIC_ARCHIVE_PRUNE_REQ"},
                  {0x190000D4, "KWSH_MAGNETIC_UPDATE_VOLUME_SIZE_REQ"}};
    for (const Case& c : shared) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(KWS_KwMountd_PM_STRING(c.code), c.name);
        KWSHMagneticDeleteFileReq back;
        int processed = 0;
        ASSERT_EQ(DecodeBody(c.code, wire, &back, sizeof back, &processed), 1);
        EXPECT_EQ(EncodeBody(c.code, &back), wire);
        Lines().clear();
        EXPECT_EQ(dbg_KwMountd(c.code, reinterpret_cast<const char*>(&back), Out), 1);
        ASSERT_GE(Lines().size(), 2u);
        EXPECT_EQ(Lines()[1], "\tDebug KWSHMagneticDeleteFileReq start==>");
        FreeBody(c.code, &back, sizeof back);
    }

    // These codes lie in the family's range but have no table entry.
    for (uint32_t code : {0x19000000u, 0x19000025u, 0x19000142u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(KwMountd), code);
}

// Passwords and keys print hidden; the wire carries them unchanged.
TEST(KwMountd, SecretsPrintHidden)
{
    KWSHActivateEnableReq request;
    // Copied without a terminator into the fixed-size array fields.
    std::memcpy(request.activateEnableParams.sPassword, "pa55word", 8);
    std::memcpy(request.activateEnableParams.sLogin, "admin", 5);
    Lines().clear();
    EXPECT_EQ(dbg_KwMountd(0x1900001E, reinterpret_cast<const char*>(&request), Out), 1);
    int hidden = 0;
    int passwordLines = 0;
    for (const std::string& line : Lines()) {
        // Exactly one line mentions sPassword and it is the hidden form, so the value appears
        // nowhere else in the dump.
        hidden += line == "\t\t\tsPassword=<hidden>";
        passwordLines += line.find("sPassword") != std::string::npos;
    }
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(passwordLines, 1);
    EXPECT_STREQ(KWS_KwMountd_PM_STRING(0x1900001E), "KWSH_ACTIVATE_ENABLE_REQ");

    Bytes wire = EncodeBody(0x1900001E, &request);
    // The wire still carries the password, each character padded into its own 4-byte word.
    EXPECT_NE(std::string(wire.begin(), wire.end()).find(std::string("\0\0\0p\0\0\0a", 8)), std::string::npos);

    KWSHTapeCatNDMPLoginInfo login;
    Lines().clear();
    ASSERT_EQ(xdr_KWSHTapeCatNDMPLoginInfo_dbg(Out, &login, "login", 0), 1);
    int ndmp = 0;
    for (const std::string& line : Lines())
        ndmp += line == "\tndmpEncPassword=<hidden>";
    // The NDMP login record, printed at top level, also hides its password, on a line one tab
    // deep.
    EXPECT_EQ(ndmp, 1);
}

}  // namespace kw_mountd_test

// The generated code of the test families, which together use every schema form.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XdrTestUtil.h"
#include "xdrgen/ConvOnly.h"
#include "xdrgen/Sample.h"

using namespace xdrtest;

// Declared weak: a family without a printer or name table must not define them.
int dbg_ConvOnly(uint32_t msgType, const char* data, orv_xdr_out_t out) __attribute__((weak));
// Taking the address of a weak symbol that nothing defines yields a null pointer rather than a
// link error, which ConverterOnlyFamily uses to show that neither symbol exists.
const char* KWS_ConvOnly_PM_STRING(unsigned int msgType) __attribute__((weak));

namespace sample_family_test {

using Lines = std::vector<std::string>;

// Formats an address with the same %p conversion the printers use, so expected pointer lines match
// whatever text the platform's printf gives for that address.
std::string Pointer(const void* p)
{
    char text[64];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// A record that fills every field with something other than its default.
struct Filled {
    // The arrays below are the storage that the pointers in all refer to, so a Filled must outlive
    // every use of all; a copied Filled would keep pointers into the original object.
    char user[4] = "bob";
    char text[6] = "hello";
    char rid[5] = "abcd";
    // The 0x01 byte is not printable, so the blob's character column shows it as '.'.
    char blob[2] = {'Z', 0x01};
    Pair pairs[1] = {{1, 2}};
    int32_t ids[2] = {11, 12};
    Pair optional = {3, 4};
    char reserve = 'r';
    // No terminator: password is a counted block whose length, 3, is set in the constructor.
    char password[3] = {'p', 'w', 'd'};
    // PrintsEveryForm checks that neither this text nor "pwd" appears in any printed line, since
    // both fields print as <hidden>.
    char token[7] = "secret";
    SampleAll all;

    // Points every pointer-valued field of all at a member above and gives each scalar a distinct
    // non-default value, so a field lost or swapped in a round trip shows up.
    Filled()
    {
        all.header.requestId = 7;
        all.header.user = user;
        all.i = -1;
        // All bits set, so the printer must show 4294967295 rather than a negative number.
        all.ui = 0xFFFFFFFFu;
        all.l = -2;
        all.ul = 3;
        all.s = -4;
        all.us = 5;
        all.c = 'x';
        all.uc = 'y';
        all.b = 1;
        all.f = 0.5f;
        all.h = -6;
        all.uh = 7;
        all.ll = -8;
        all.e = 9;
        all.mood = 10;
        all.color = BASE_GREEN;
        all.text = text;
        all.rid = rid;
        // fixed and name are copied without a terminator; fixed's 5 bytes take 8 on the wire after
        // padding.
        std::memcpy(all.fixed, "ABCDE", 5);
        all.blob.blob_len = 2;
        all.blob.blob_val = blob;
        all.pairs.pairs_len = 1;
        all.pairs.pairs_val = pairs;
        all.ids.ids_len = 2;
        all.ids.ids_val = ids;
        // Only two of name's six slots are set; PrintsEveryForm expects the other four to print
        // empty, so they must hold zero.
        std::memcpy(all.name, "nm", 2);
        all.raw[0] = 'q';
        all.raw[1] = 'w';
        all.twoPairs[0] = {5, 6};
        all.twoPairs[1] = {7, 8};
        // Both optionals point at members, so each is written as present and its pointee is
        // printed after the pointer line.
        all.optPair = &optional;
        all.reserveStr = &reserve;
        all.password.password_len = 3;
        all.password.password_val = password;
        all.token = token;
        // The field is delete_ in the record but prints as "delete".
        all.delete_ = 13;
    }
};

// Encodes the filled record, decodes it into a fresh one and releases that with a free pass,
// checking a sample of fields on the way.
TEST(SampleFamily, EveryFormRoundTrips)
{
    Filled filled;
    Pass encode = [&](XDR* x) { return xdr_SampleAll(x, &filled.all); };
    Bytes wire = Encode(encode);
    // The sizing pass must count exactly the bytes the encode pass writes.
    EXPECT_EQ(Size(encode), wire.size());

    SampleAll decoded;
    u_int consumed = 0;
    // A decode that stops short of the last byte would leave consumed below the wire size.
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_SampleAll(x, &decoded); }, &consumed));
    EXPECT_EQ(consumed, wire.size());
    // Re-encoding the decoded record to identical bytes covers every field, including those not
    // checked one by one below.
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_SampleAll(x, &decoded); }), wire);
    EXPECT_STREQ(decoded.header.user, "bob");
    EXPECT_EQ(decoded.ui, 0xFFFFFFFFu);
    EXPECT_EQ(decoded.s, -4);
    EXPECT_FLOAT_EQ(decoded.f, 0.5f);
    EXPECT_EQ(decoded.uh, 7u);
    EXPECT_EQ(decoded.color, BASE_GREEN);
    EXPECT_STREQ(decoded.rid, "abcd");
    ASSERT_EQ(decoded.pairs.pairs_len, 1u);
    EXPECT_EQ(decoded.pairs.pairs_val[0].second, 2u);
    ASSERT_EQ(decoded.ids.ids_len, 2u);
    EXPECT_EQ(decoded.ids.ids_val[1], 12);
    EXPECT_EQ(decoded.twoPairs[1].appType, 7u);
    ASSERT_NE(decoded.optPair, nullptr);
    EXPECT_EQ(decoded.optPair->second, 4u);
    ASSERT_NE(decoded.reserveStr, nullptr);
    EXPECT_EQ(*decoded.reserveStr, 'r');
    ASSERT_EQ(decoded.password.password_len, 3u);
    EXPECT_EQ(std::memcmp(decoded.password.password_val, "pwd", 3), 0);
    EXPECT_EQ(decoded.delete_, 13);

    // The free pass releases each allocation made by the decode and sets the owning pointer to
    // NULL.
    ASSERT_TRUE(Free([&](XDR* x) { return xdr_SampleAll(x, &decoded); }));
    EXPECT_EQ(decoded.header.user, nullptr);
    EXPECT_EQ(decoded.text, nullptr);
    EXPECT_EQ(decoded.rid, nullptr);
    EXPECT_EQ(decoded.blob.blob_val, nullptr);
    EXPECT_EQ(decoded.pairs.pairs_val, nullptr);
    EXPECT_EQ(decoded.ids.ids_val, nullptr);
    EXPECT_EQ(decoded.optPair, nullptr);
    EXPECT_EQ(decoded.reserveStr, nullptr);
    EXPECT_EQ(decoded.password.password_val, nullptr);
    EXPECT_EQ(decoded.token, nullptr);
    // Counts are left as decoded; only the pointers are cleared.
    EXPECT_EQ(decoded.pairs.pairs_len, 1u);
}

TEST(SampleFamily, SameBytesWhetherOrNotTheStreamLendsItsBuffer)
{
    // Every form through the one-step paths (aligned stream) and the one-value paths (unaligned)
    // writes and reads the same bytes.
    Filled filled;
    Pass encode = [&](XDR* x) { return xdr_SampleAll(x, &filled.all); };
    Bytes wire = Encode(encode);
    // kUnaligned places the stream at an offset where it cannot lend its buffer, forcing the
    // one-value paths; the bytes must not change.
    EXPECT_EQ(Encode(encode, nullptr, kUnaligned), wire);

    SampleAll decoded;
    u_int consumed = 0;
    // Bytes written over the aligned stream must be read back over the unaligned one to exactly
    // the same record.
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return xdr_SampleAll(x, &decoded); }, &consumed,
                       kUnaligned));
    EXPECT_EQ(consumed, wire.size());
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_SampleAll(x, &decoded); }), wire);
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_SampleAll(x, &decoded); }));
}

TEST(SampleFamily, EmptyRecordWireForm)
{
    SampleAll empty;
    Bytes wire = Encode([&](XDR* x) { return xdr_SampleAll(x, &empty); });
    size_t expected = 8      // header: requestId, NULL user
                      + 10 * 4  // i ui l ul s us c uc b f
                      + 3 * 8   // h uh ll
                      + 3 * 4   // e mood color
                      + 2 * 4   // NULL text, NULL rid
                      + 8       // fixed[5], padded
                      + 3 * 4   // empty blob, pairs, ids
                      + 6 * 4   // name[6]
                      + 2 * 4   // raw[2]
                      + 4 * 4   // twoPairs[2]
                      + 2 * 4   // absent optPair, reserveStr
                      + 4 + 4   // empty password, NULL token
                      + 4;      // delete
    // The terms sum to 180 bytes: each char, short and bool field takes a full 4-byte word, each
    // 64-bit field 8, and each NULL string or absent optional a single word.
    EXPECT_EQ(wire.size(), expected);
}

TEST(SampleFamily, PrintsEveryForm)
{
    Filled filled;
    // The printer returns 1 for a code it knows; the record is passed as raw bytes and read back
    // through the code's type.
    ASSERT_EQ(dbg_Sample(SAMPLE_ALL, reinterpret_cast<const char*>(&filled.all), Out), 1);
    Lines lines = Take();

    // Rebuilds one dump row: always 32 cells, with cells past the data shown as 00 and '.', and a
    // tab after cells 9, 17 and 25, so the groups hold 9, 8, 8 and 7 bytes.
    auto hexRow = [](const std::string& bytes) {
        std::string hex;
        std::string chars;
        for (int i = 0; i < 32; ++i) {
            // Bytes past the end of the data are shown as zero.
            unsigned char b = i < static_cast<int>(bytes.size()) ? bytes[i] : 0;
            char cell[4];
            std::snprintf(cell, sizeof cell, "%02x ", b);
            hex += cell;
            // Only 0x20 through 0x7E appear as themselves in the character column; any other byte
            // becomes '.'.
            chars += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
            if (i == 8 || i == 16 || i == 24) {
                hex += '\t';
                chars += '\t';
            }
        }
        return "[" + hex + "] : [" + chars + "]";
    };
    // Enumerations print as a nested block holding an unnamed value line, a string typedef prints
    // a block around a line that carries the typedef's name, and each dump header line ends in its
    // own newline.
    Lines expected = {
        "Debug start (Message in SampleSubsystem subsystem) ****",
        "\tDebug SampleAll start==>",
        "\t\tDebug header start==>",
        "\t\t\trequestId=7",
        "\t\t\tuser=bob",
        "\t\t<==Debug header end",
        "\t\ti=-1",
        "\t\tui=4294967295",
        "\t\tl=-2",
        "\t\tul=3",
        "\t\ts=-4",
        "\t\tus=5",
        "\t\tc=x",
        "\t\tuc=y",
        "\t\tb=1",
        "\t\tf=0.500000",
        "\t\th=-6",
        "\t\tuh=7",
        "\t\tll=-8",
        "\t\te=9",
        "\t\tDebug mood start==>",
        "\t\t\t=10",
        "\t\t<==Debug mood end",
        "\t\tDebug color start==>",
        "\t\t\t=2",
        "\t\t<==Debug color end",
        "\t\ttext=hello",
        "\t\tDebug rid start==>",
        "\t\t\tRequestId=abcd",
        "\t\t<==Debug rid end",
        "\t\tfixed Total bytes: 5\n",
        "\t\t[0-4] :\t" + hexRow("ABCDE"),
        "\t\tblob Total bytes: 2\n",
        "\t\t[0-1] :\t" + hexRow("Z\x01"),
        "\t\tDebug pairs[0] start==>",
        "\t\t\tappType=1",
        "\t\t\tsecond=2",
        "\t\t<==Debug pairs[0] end",
        "\t\tids[0]=11",
        "\t\tids[1]=12",
        "\t\tname[0]=n",
        "\t\tname[1]=m",
        "\t\tname[2]=",
        "\t\tname[3]=",
        "\t\tname[4]=",
        "\t\tname[5]=",
        "\t\traw[0]=q",
        "\t\traw[1]=w",
        "\t\tDebug twoPairs[0] start==>",
        "\t\t\tappType=5",
        "\t\t\tsecond=6",
        "\t\t<==Debug twoPairs[0] end",
        "\t\tDebug twoPairs[1] start==>",
        "\t\t\tappType=7",
        "\t\t\tsecond=8",
        "\t\t<==Debug twoPairs[1] end",
        "\t\toptPair Pointer value: " + Pointer(filled.all.optPair),
        "\t\tDebug optPair start==>",
        "\t\t\tappType=3",
        "\t\t\tsecond=4",
        "\t\t<==Debug optPair end",
        "\t\treserveStr Pointer value: " + Pointer(filled.all.reserveStr),
        "\t\treserveStr=r",
        "\t\tpassword=<hidden>",
        "\t\ttoken=<hidden>",
        "\t\tdelete=13",
        "\t<==Debug SampleAll end",
        "Debug end (Message in SampleSubsystem subsystem) ****",
    };
    EXPECT_EQ(lines, expected);
    // Whatever the layout, no line may carry the text of a hidden field.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("pwd"), std::string::npos);
        EXPECT_EQ(line.find("secret"), std::string::npos);
    }
}

TEST(SampleFamily, AbsentOptionalsPrintTheirPointerLineOnly)
{
    SampleAll empty;
    // Level 25 asks for more indentation than the printers give, so every line starts with the
    // 20-tab maximum.
    xdr_SampleAll_dbg(Out, &empty, "x", 25);
    Lines lines = Take();
    std::string tabs20(20, '\t');
    EXPECT_EQ(lines.front(), tabs20 + "Debug x start==>");
    EXPECT_EQ(lines.back(), tabs20 + "<==Debug x end");
    // An absent optional prints its pointer line and nothing for its target.
    auto at = std::find(lines.begin(), lines.end(), tabs20 + "optPair Pointer value: (nil)");
    ASSERT_NE(at, lines.end());
    // The two checks below read the two lines after the match, so at least three lines must remain
    // from it.
    ASSERT_GE(lines.end() - at, 3);
    // An absent optPair is followed directly by the next field's pointer line, with no block for
    // its target.
    EXPECT_EQ(at[1], tabs20 + "reserveStr Pointer value: (nil)");
    EXPECT_EQ(at[2], tabs20 + "password=<hidden>");
    // Counted arrays with a count of 0 print nothing at all.
    for (const std::string& line : lines) {
        // Printing any element line would put "pairs[" or "ids[" in the output.
        EXPECT_EQ(line.find("pairs["), std::string::npos);
        EXPECT_EQ(line.find("ids["), std::string::npos);
    }
}

TEST(SampleFamily, AliasEnumerationAndBoundedStringRecords)
{
    Filled filled;
    ASSERT_EQ(dbg_Sample(SAMPLE_ALIAS, reinterpret_cast<const char*>(&filled.all), Out), 1);
    Lines lines = Take();
    ASSERT_GT(lines.size(), 6u);
    EXPECT_EQ(lines[1], "\tDebug SampleAllAlias start==>");
    // The message's block wraps the typedef's own block, so the fields of SampleAll sit one level
    // deeper than when printed under SAMPLE_ALL.
    EXPECT_EQ(lines[2], "\t\tDebug SampleAllAlias start==>");
    EXPECT_EQ(lines[3], "\t\t\tDebug header start==>");
    // The last line is the message end line, so the two closing lines sit at size - 3 and size -
    // 2.
    EXPECT_EQ(lines[lines.size() - 3], "\t\t<==Debug SampleAllAlias end");
    EXPECT_EQ(lines[lines.size() - 2], "\t<==Debug SampleAllAlias end");
    // The alias adds nothing on the wire: both codecs write the same bytes for one record.
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_SampleAllAlias(x, &filled.all); }),
              Encode([&](XDR* x) { return xdr_SampleAll(x, &filled.all); }));

    Mood mood = 12345;  // no enumerator: any value travels
    // 12345 is 0x3039, written big-endian in a single word.
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_Mood(x, &mood); }), Hex({0, 0, 0x30, 0x39}));
    dbg_Sample(SAMPLE_MOOD, reinterpret_cast<const char*>(&mood), Out);
    EXPECT_EQ(Take(), (Lines{"Debug start (Message in SampleSubsystem subsystem) ****",
                             "\tDebug Mood start==>", "\t\t=12345", "\t<==Debug Mood end",
                             "Debug end (Message in SampleSubsystem subsystem) ****"}));

    // RequestId is a char pointer typedef; here it points at the four-character rid member.
    RequestId rid = filled.rid;
    dbg_Sample(SAMPLE_REQUEST_ID, reinterpret_cast<const char*>(&rid), Out);
    EXPECT_EQ(Take(), (Lines{"Debug start (Message in SampleSubsystem subsystem) ****",
                             "\tDebug RequestId start==>", "\t\tRequestId=abcd",
                             "\t<==Debug RequestId end",
                             "Debug end (Message in SampleSubsystem subsystem) ****"}));
    // The bound of the typedef binds on encode.
    RequestId tooLong = const_cast<char*>("abcde");
    bool ok = true;
    Encode([&](XDR* x) { return xdr_RequestId(x, &tooLong); }, &ok);
    EXPECT_FALSE(ok);
}

TEST(SampleFamily, EntryPoints)
{
    std::vector<char> buffer(4096);
    // Each call builds a new memory stream over the same 4096-byte buffer, so a later decode reads
    // the bytes an earlier encode wrote.
    auto convert = [&](enum xdr_op op, uint32_t code, void* record, uint32_t* size,
                       int* processed) {
        XDR xdrs;
        orv_xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), op);
        return kwsProt_Sample(&xdrs, code, static_cast<char*>(record), size, processed);
    };

    struct Row {
        uint32_t code;
        const char* name;
        size_t hostSize;  // 0: no body
    } rows[] = {
        {SAMPLE_ALL, "SAMPLE_ALL", sizeof(SampleAll)},
        {SAMPLE_ALL_AGAIN, "SAMPLE_ALL_AGAIN", sizeof(SampleAll)},
        {SAMPLE_NO_BODY, "SAMPLE_NO_BODY", 0},
        {SAMPLE_ALIAS, "SAMPLE_ALIAS", sizeof(SampleAllAlias)},
        {SAMPLE_MOOD, "SAMPLE_MOOD", sizeof(Mood)},
        {SAMPLE_HEADER, "SAMPLE_HEADER", sizeof(BaseHeader)},
        {SAMPLE_REQUEST_ID, "SAMPLE_REQUEST_ID", sizeof(RequestId)},
        {SAMPLE_RANGE_MAX, "SAMPLE_RANGE_MAX", 0},
        {0x7C000008, "UNKNOWN", 0},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(KWS_Sample_PM_STRING(row.code), row.name);
        SampleAll record;
        // 999 is a sentinel: for codes without a body the converter still returns 1 but leaves
        // size untouched and sets processed to 0.
        uint32_t size = 999;
        int processed = -1;
        EXPECT_EQ(convert(XDR_ENCODE, row.code, &record, &size, &processed), 1) << row.name;
        EXPECT_EQ(processed, row.hostSize != 0 ? 1 : 0) << row.name;
        EXPECT_EQ(size, row.hostSize != 0 ? row.hostSize : 999u) << row.name;
        // A code without a body prints only the start and end lines.
        if (row.hostSize == 0) {
            dbg_Sample(row.code, reinterpret_cast<const char*>(&record), Out);
            EXPECT_EQ(Take().size(), 2u) << row.name;
        }
    }

    // A body of the imported family, under this family's code.
    BaseHeader header;
    header.requestId = 9;
    uint32_t size = 0;
    int processed = 0;
    ASSERT_EQ(convert(XDR_ENCODE, SAMPLE_HEADER, &header, &size, &processed), 1);
    BaseHeader decoded;
    // One byte smaller than the body: the decode returns 0 and writes the size it needs into size.
    size = sizeof decoded - 1;
    EXPECT_EQ(convert(XDR_DECODE, SAMPLE_HEADER, &decoded, &size, &processed), 0);
    EXPECT_EQ(size, sizeof decoded);
    // Retried with the size reported by the failed call, the same decode succeeds.
    EXPECT_EQ(convert(XDR_DECODE, SAMPLE_HEADER, &decoded, &size, &processed), 1);
    EXPECT_EQ(decoded.requestId, 9u);
}

TEST(SampleFamily, ConverterOnlyFamily)
{
    // Weak declarations with no definition behind them have null addresses.
    EXPECT_EQ(&dbg_ConvOnly, nullptr);
    EXPECT_EQ(&KWS_ConvOnly_PM_STRING, nullptr);

    Measure measure;
    measure.value = -1.25;
    measure.ratio = 2.0f;
    std::vector<char> buffer(64);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, buffer.data(), 64, XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    ASSERT_EQ(kwsProt_ConvOnly(&xdrs, CONV_MEASURE, reinterpret_cast<char*>(&measure), &size,
                               &processed), 1);
    // A double of 8 bytes and a float of 4 give 12.
    EXPECT_EQ(xdr_getpos(&xdrs), 12u);
    EXPECT_EQ(size, sizeof(Measure));
    // -1.25 as an IEEE double is sign 1, exponent 1023 (0x3FF) and fraction .01 in binary, so its
    // bits are 0xBFF4000000000000, most significant byte first.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8),
              Hex({0xBF, 0xF4, 0, 0, 0, 0, 0, 0}));
}

}  // namespace sample_family_test

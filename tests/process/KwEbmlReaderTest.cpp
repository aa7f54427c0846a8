// The two readers of EBML element messages: what they store, what they skip and how they fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "process/KwEbml.h"
#include "process/KwEbmlParser.h"
#include "foundation/FXErrorUtil.h"

namespace kw_ebml_reader_test {

// Owned byte buffer that every test message is built in; readers only point into it, so it must
// outlive any pointer they return.
typedef std::vector<uint8_t> Bytes;

// Views the vector's bytes as chars, so tests can compare reader results against exact offsets in
// the message.
const char* Data(const Bytes& bytes)
{
    return reinterpret_cast<const char*>(bytes.data());
}

// Sets all four fields a KwEbmlParser reads: begin and cursor at the first byte, end one past the
// last, and length as the byte count; the parser points into bytes, so the vector must outlive it.
KwEbmlParser ParserOver(const Bytes& bytes)
{
    KwEbmlParser parser;
    parser.begin = Data(bytes);
    parser.cursor = parser.begin;
    parser.end = parser.begin + bytes.size();
    parser.length = static_cast<int32_t>(bytes.size());
    return parser;
}

// The user text of a parser error, without its code suffix.
std::string Text(const CJyError& error)
{
    // The error text is produced in its single-line user form, which carries a trailing code part
    // that the expectations leave out.
    const std::string user = error.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE);
    // Cuts at the last " (Int." so only the message text is compared; if the marker is absent,
    // rfind gives npos and substr keeps the whole string.
    return user.substr(0, user.rfind(" (Int."));
}

TEST(KwEbmlReader, IntegerWidthsOfBothReaders)
{
    // Id byte 0x81 gives id 1, size byte 0x81 gives one data byte, and 0x07 is the value, as the
    // checks below expect.
    const Bytes seven = {0x81, 0x81, 0x07};

    int32_t i32 = 0;
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, seven.data(), 3);
    // The same context is parsed twice: kw_ebml_parse leaves its cursor at the start, so the
    // second call reads element 1 again, now into an int8.
    EXPECT_EQ(kw_ebml_parse(&ctx, 1, KW_EBML_INT32, &i32, 0), 0);
    EXPECT_EQ(i32, 7);

    int8_t i8 = 0;
    EXPECT_EQ(kw_ebml_parse(&ctx, 1, KW_EBML_INT8, &i8, 0), 0);
    EXPECT_EQ(i8, 7);

    // The object reader has no byte destinations: the element is skipped.
    i8 = 42;
    KwEbmlParser parser = ParserOver(seven);
    // The object reader skips this element but still advances its cursor to the end, unlike the
    // plain reader's context.
    EXPECT_FALSE(parser.parseMsg(1, KW_EBML_INT8, &i8, 0).IsError());
    EXPECT_EQ(i8, 42);
    EXPECT_EQ(parser.cursor, parser.end);

    // Eight bytes FF ... FE: the low bytes that fit each destination.
    const Bytes minusTwo = {0x82, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    int64_t i64 = 0;
    int16_t i16 = 0;
    uint32_t u32 = 0;
    i32 = 0;
    kw_ebml_init(&ctx, minusTwo.data(), static_cast<int32_t>(minusTwo.size()));
    ASSERT_EQ(kw_ebml_parse(&ctx, 2, KW_EBML_INT32, &i32, 0), 0);
    ASSERT_EQ(kw_ebml_parse(&ctx, 2, KW_EBML_INT64, &i64, 0), 0);
    ASSERT_EQ(kw_ebml_parse(&ctx, 2, KW_EBML_INT16, &i16, 0), 0);
    ASSERT_EQ(kw_ebml_parse(&ctx, 2, KW_EBML_UINT32, &u32, 0), 0);
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(static_cast<uint64_t>(i64), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(u32, 0xFFFFFFFEu);

    i32 = 0;
    i64 = 0;
    // A fresh parser for each read, because parseMsg leaves its cursor at the end after the first
    // call.
    parser = ParserOver(minusTwo);
    ASSERT_FALSE(parser.parseMsg(2, KW_EBML_INT32, &i32, 0).IsError());
    parser = ParserOver(minusTwo);
    ASSERT_FALSE(parser.parseMsg(2, KW_EBML_INT64, &i64, 0).IsError());
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(static_cast<uint64_t>(i64), 0xFFFFFFFFFFFFFFFEull);
}

TEST(KwEbmlReader, SelectsByTriplesAndLastElementWins)
{
    // Ids 1 (twice), 2, 3, 4 and a two-byte id 53.
    const Bytes message = {0x81, 0x81, 0x01, 0x82, 0x81, 0x02, 0x81, 0x81, 0x09,
                           0x83, 0x81, 0x03, 0x84, 0x81, 0x04, 0x40, 0x35, 0x81, 0x35};
    // Sentinel -1 values show which destinations are never written.
    int32_t one = 0, two = 0, three = -1, four = -1, fiftyThree = 0, unused = -1;
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, message.data(), static_cast<int32_t>(message.size()));
    // The triple list ends with id 0. Id 1 occurs twice and the later 9 is stored; the second
    // triple for id 2 is never used; KW_EBML_NONE and the unknown type 10 store nothing; id 7 is
    // absent, so unused stays -1.
    ASSERT_EQ(kw_ebml_parse(&ctx, 1, KW_EBML_INT32, &one,
                            2, KW_EBML_INT32, &two,
                            2, KW_EBML_INT32, &unused, // the first triple with an id decides
                            3, KW_EBML_NONE, &three,
                            4, 10, &four,
                            53, KW_EBML_INT32, &fiftyThree,
                            7, KW_EBML_INT32, &unused, 0),
              0);
    EXPECT_EQ(one, 9);
    EXPECT_EQ(two, 2);
    EXPECT_EQ(three, -1);
    EXPECT_EQ(four, -1);
    EXPECT_EQ(fiftyThree, 53);
    EXPECT_EQ(unused, -1);
    // The cursor stays: the same message reads again with other triples.
    EXPECT_EQ(ctx.cursor, Data(message));
    int32_t again = 0;
    EXPECT_EQ(kw_ebml_parse(&ctx, 4, KW_EBML_INT32, &again, 0), 0);
    EXPECT_EQ(again, 4);
}

TEST(KwEbmlReader, StringsBlobsAndUuids)
{
    // Id 6 holds 'a', 'b' and a NUL; id 8 holds two bytes; id 9 has size byte 0x90, sixteen bytes,
    // which the loop appends for the UUID.
    Bytes message = {0x86, 0x83, 'a', 'b', 0x00, 0x88, 0x82, 0x00, 0xFF, 0x89, 0x90};
    for (int i = 0; i < 16; ++i)
        message.push_back(static_cast<uint8_t>(i));
    message.insert(message.end(), {0x8A, 0x80}); // an empty blob

    const char* text = nullptr;
    // Length -1 lets the checks see that each blob was written, including the zero length of the
    // empty one.
    kw_ebml_blob blob = {nullptr, -1};
    kw_ebml_blob empty = {nullptr, -1};
    // The UUID destination is the array itself, filled with a copy of the sixteen bytes, unlike
    // the string and blob, which point into the message.
    uint8_t uuid[16] = {};
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, message.data(), static_cast<int32_t>(message.size()));
    ASSERT_EQ(kw_ebml_parse(&ctx, 6, KW_EBML_STRING, &text, 8, KW_EBML_BLOB, &blob, 9, KW_EBML_UUID, uuid,
                            10, KW_EBML_BLOB, &empty, 0),
              0);
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(text, Data(message) + 2); // a pointer into the message, not a copy
    // The string element fills offsets 0 to 4 and the blob's id and size take 5 and 6, so its data
    // starts at 7.
    EXPECT_EQ(blob.data, Data(message) + 7);
    EXPECT_EQ(blob.length, 2);
    EXPECT_EQ(empty.length, 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(uuid[i], i);

    text = nullptr;
    KwEbmlParser parser = ParserOver(message);
    ASSERT_FALSE(parser.parseMsg(6, KW_EBML_STRING, &text, 8, KW_EBML_BLOB, &blob, 0).IsError());
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(blob.length, 2);
}

TEST(KwEbmlReader, ContainersGiveReadersOverTheirData)
{
    // Container 5 holding element 1 = 3 and the string "x", then element 1 = 4 outside it.
    const Bytes message = {0x85, 0x87, 0x81, 0x81, 0x03, 0x86, 0x82, 'x', 0x00, 0x81, 0x81, 0x04};

    kw_ebml_ctx outer, inner;
    // Filled with 0x5A so the checks below prove that kw_ebml_parse sets every field of the inner
    // context, including a cleared error and errtext.
    memset(&inner, 0x5A, sizeof inner);
    int32_t outerValue = 0, innerValue = 0;
    const char* text = nullptr;
    kw_ebml_init(&outer, message.data(), static_cast<int32_t>(message.size()));
    // Only element 1 after the container, at offset 9, is seen at the outer level, so outerValue
    // is 4, not the 3 inside.
    ASSERT_EQ(kw_ebml_parse(&outer, 5, KW_EBML_CONTAINER, &inner, 1, KW_EBML_INT32, &outerValue, 0), 0);
    EXPECT_EQ(outerValue, 4);
    // Container size byte 0x87 means seven data bytes at offsets 2 to 8, so the inner end is
    // offset 9.
    EXPECT_EQ(inner.cursor, Data(message) + 2);
    EXPECT_EQ(inner.end, Data(message) + 9);
    EXPECT_EQ(inner.length, 7);
    EXPECT_EQ(inner.error, 0);
    EXPECT_EQ(inner.errtext[0], '\0');
    // The inner context parses only the container's seven bytes, where element 1 is 3.
    ASSERT_EQ(kw_ebml_parse(&inner, 1, KW_EBML_INT32, &innerValue, 6, KW_EBML_STRING, &text, 0), 0);
    EXPECT_EQ(innerValue, 3);
    EXPECT_STREQ(text, "x");

    KwEbmlParser parser = ParserOver(message), nested;
    innerValue = 0;
    // parseMsg fills nested with begin and cursor at the container data and end and length
    // bounding it.
    ASSERT_FALSE(parser.parseMsg(5, KW_EBML_CONTAINER, &nested, 0).IsError());
    EXPECT_EQ(nested.begin, Data(message) + 2);
    EXPECT_EQ(nested.cursor, nested.begin);
    EXPECT_EQ(nested.end, Data(message) + 9);
    EXPECT_EQ(nested.length, 7);
    ASSERT_FALSE(nested.parseMsg(1, KW_EBML_INT32, &innerValue, 0).IsError());
    EXPECT_EQ(innerValue, 3);
}

TEST(KwEbmlReader, VariableLengthSizesInAnyForm)
{
    // A size written as 40 05, 20 00 05 and 10 00 00 05 is 5 in every form.
    for (const Bytes& size : {Bytes{0x40, 0x05}, Bytes{0x20, 0x00, 0x05}, Bytes{0x10, 0x00, 0x00, 0x05}}) {
        Bytes message = {0x86};
        message.insert(message.end(), size.begin(), size.end());
        message.insert(message.end(), {'a', 'b', 'c', 'd', 0x00});
        const char* text = nullptr;
        kw_ebml_ctx ctx;
        kw_ebml_init(&ctx, message.data(), static_cast<int32_t>(message.size()));
        // Each longer form must decode to the same five-byte size, so sizes not in their shortest
        // form are accepted.
        EXPECT_EQ(kw_ebml_parse(&ctx, 6, KW_EBML_STRING, &text, 0), 0);
        EXPECT_STREQ(text, "abcd");
    }
}

// One malformed tail, appended after a valid element 2 = 5, and what both readers must report for
// it.
struct FailureCase {
    const char* name;
    Bytes message;
    KW_EBML_VAR_TYPE type; // how element 1 is asked for
    // 100 where the message ends too soon and 101 for corrupt content, as the cases below use.
    int code;
    const char* text;
    size_t failingAt; // offset of the failing element
};

class KwEbmlReaderFailure : public testing::TestWithParam<FailureCase> {};

// Every message starts with element 2 = 5, which must be stored before the failure.
TEST_P(KwEbmlReaderFailure, ReportsCodeAndTextAndKeepsEarlierElements)
{
    const FailureCase& c = GetParam();
    Bytes message = {0x82, 0x81, 0x05};
    message.insert(message.end(), c.message.begin(), c.message.end());
    // Sixteen bytes, room for the largest asked type, the UUID.
    uint8_t destination[16] = {};

    int32_t before = 0;
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, message.data(), static_cast<int32_t>(message.size()));
    // The return value is the error code, which the context also keeps with its text.
    EXPECT_EQ(kw_ebml_parse(&ctx, 2, KW_EBML_INT32, &before, 1, c.type, destination, 0), c.code);
    EXPECT_EQ(ctx.error, c.code);
    EXPECT_STREQ(ctx.errtext, c.text);
    EXPECT_EQ(before, 5);

    before = 0;
    KwEbmlParser parser = ParserOver(message);
    const CJyError error = parser.parseMsg(2, KW_EBML_INT32, &before, 1, c.type, destination, 0);
    EXPECT_TRUE(error.IsError());
    EXPECT_EQ(FXErrorUtil::GetInt(error), c.code);
    EXPECT_EQ(Text(error), c.text);
    EXPECT_EQ(before, 5);
    // The object parser has passed the 3-byte prefix and any element before the failing one, but
    // never goes past the end.
    EXPECT_GE(parser.cursor, parser.begin + 3 + c.failingAt);
    EXPECT_LE(parser.cursor, parser.end);
    ASSERT_NE(error.Chain(), nullptr);
    // The chain's first item records where the error was raised, which must name parseMsg.
    EXPECT_NE(error.Chain()->items.front()->Location().AsString().find("KwEbmlParser::parseMsg"), std::string::npos);
}

// Each case's name becomes its test name through the lambda; in the last case, a four-byte element
// with id 3 is skipped before element 1 fails, so failingAt is 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, KwEbmlReaderFailure,
    testing::Values(
        FailureCase{"SizeByteBelow0x10", {0x81, 0x05, 0, 0, 0, 0, 0}, KW_EBML_INT32, 101,
                    "Can't decode UTF number: message is corrupt", 0},
        FailureCase{"IdByteBelow0x10", {0x0F, 0x81, 0x01}, KW_EBML_INT32, 101,
                    "Can't decode UTF number: message is corrupt", 0},
        FailureCase{"DataPastTheEnd", {0x81, 0x84, 0x01, 0x02}, KW_EBML_INT32, 100,
                    "Unexpectedly reached the end of message buffer", 0},
        FailureCase{"IdIsTheLastByte", {0x81}, KW_EBML_INT32, 100,
                    "Unexpectedly reached the end of message buffer", 0},
        FailureCase{"IdCutShort", {0x40}, KW_EBML_INT32, 100, "Unexpectedly reached the end of message buffer", 0},
        FailureCase{"SizeCutShort", {0x81, 0x20, 0x00}, KW_EBML_INT32, 100,
                    "Unexpectedly reached the end of message buffer", 0},
        // The largest size a peer can send, on a short message: no pointer may wrap.
        FailureCase{"HugeSize", {0x81, 0x1F, 0xFF, 0xFF, 0xFF, 0x00}, KW_EBML_INT32, 100,
                    "Unexpectedly reached the end of message buffer", 0},
        FailureCase{"NumberOfSize0", {0x81, 0x80}, KW_EBML_INT32, 101,
                    "Numeric tag has invalid length (0), message is corrupt", 0},
        FailureCase{"NumberOfSize9", {0x81, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, KW_EBML_INT64, 101,
                    "Numeric tag has invalid length (9), message is corrupt", 0},
        FailureCase{"StringWithoutNul", {0x81, 0x82, 'a', 'b'}, KW_EBML_STRING, 101,
                    "String tag is corrupt (string is not NUL-terminated)", 0},
        FailureCase{"EmptyString", {0x81, 0x80}, KW_EBML_STRING, 101,
                    "String tag is corrupt (string is not NUL-terminated)", 0},
        FailureCase{"ShortUuid", {0x81, 0x82, 0x01, 0x02}, KW_EBML_UUID, 101, "Invalid UUID length 2", 0},
        FailureCase{"FailureAfterASkippedElement", {0x83, 0x82, 0x00, 0x00, 0x81, 0x80}, KW_EBML_INT16, 101,
                    "Numeric tag has invalid length (0), message is corrupt", 4}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(KwEbmlReader, SkippedElementsAreNotChecked)
{
    // An unwanted element of any content is stepped over, and an empty data element at the very
    // end of the message is valid.
    const Bytes message = {0x81, 0x80, 0x83, 0x82, 'a', 'b', 0x84, 0x80};
    int32_t value = 7;
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, message.data(), static_cast<int32_t>(message.size()));
    // Id 9 is absent: element 1 with no data, 3 with two bytes and an empty 4 at the very end are
    // stepped over, so the result is success and value stays 7.
    EXPECT_EQ(kw_ebml_parse(&ctx, 9, KW_EBML_INT32, &value, 0), 0);
    EXPECT_EQ(value, 7);
}

TEST(KwEbmlReader, EmptyMessagesAreSuccess)
{
    int32_t value = 7;
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, "", 0);
    EXPECT_EQ(kw_ebml_parse(&ctx, 1, KW_EBML_INT32, &value, 0), 0);
    // A negative length is stored as 0, so none of the bytes is read.
    kw_ebml_init(&ctx, "\x81\x81\x01", -3);
    EXPECT_EQ(ctx.length, 0);
    EXPECT_EQ(kw_ebml_parse(&ctx, 1, KW_EBML_INT32, &value, 0), 0);
    EXPECT_EQ(value, 7);

    // A parser whose cursor is already at the end reads nothing, and an error of an earlier
    // parse does not stay in the context.
    const Bytes message = {0x81, 0x81, 0x01};
    KwEbmlParser parser = ParserOver(message);
    parser.cursor = parser.end;
    EXPECT_FALSE(parser.parseMsg(1, KW_EBML_INT32, &value, 0).IsError());
    EXPECT_EQ(value, 7);

    // The lone byte 0x05 is below 0x10 and fails with 101.
    kw_ebml_init(&ctx, "\x05", 1);
    EXPECT_EQ(kw_ebml_parse(&ctx, 1, KW_EBML_INT32, &value, 0), 101);
    // Narrowing end to the cursor leaves nothing to read, and the next call clears error and
    // errtext.
    ctx.end = ctx.cursor;
    EXPECT_EQ(kw_ebml_parse(&ctx, 1, KW_EBML_INT32, &value, 0), 0);
    EXPECT_EQ(ctx.error, 0);
    EXPECT_STREQ(ctx.errtext, "");
}

}  // namespace kw_ebml_reader_test

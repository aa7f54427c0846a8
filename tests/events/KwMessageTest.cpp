// The conversion of the event manager's records between host and network byte order.
#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "events/EvLookup.h"
#include "events/KwMessage.h"
#include "events/KwMessageRules.h"

namespace kw_message_test {

typedef std::vector<unsigned char> Bytes;

// A buffer of distinct-looking bytes, so that any moved or swapped byte shows.
Bytes Pattern(size_t size)
{
    // Because 7 is odd, i * 7 + 1 taken modulo 256 repeats only every 256 bytes, so no two bytes
    // in any 256-byte span are equal. The buffer starts 1, 8, 15, 22, so a reversed 4-byte word
    // reads 22, 15, 8, 1.
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}

// The copy with the field of width bytes at offset reversed, as the wire has it.
void Reverse(Bytes& bytes, size_t offset, size_t width)
{
    // Works in place on the buffer passed in; offset + width must not pass its end.
    std::reverse(bytes.begin() + offset, bytes.begin() + offset + width);
}

// Reverses every 4-byte word from the one at first up to and including the one at last. For
// example, (8, 76) reverses the 18 words at 8, 12, …, 76.
void ReverseWords(Bytes& bytes, size_t first, size_t last)
{
    for (size_t offset = first; offset <= last; offset += 4)
        Reverse(bytes, offset, 4);
}

// Stores value in host order with no bounds check, so offset + 4 must lie within the buffer;
// memcpy also avoids an unaligned store.
void PutWord(Bytes& bytes, size_t offset, uint32_t value) { memcpy(&bytes[offset], &value, 4); }

uint32_t GetWord(const Bytes& bytes, size_t offset)
{
    uint32_t value;
    memcpy(&value, &bytes[offset], 4);
    return value;
}

// Converts the whole buffer. From the header test below, direction 0 turns host order into wire
// (big-endian) order and direction 1 turns it back.
bool Convert(int direction, int type, Bytes& bytes, bool decodeData = false)
{
    return netEncodeDecode(direction, type, bytes.data(), static_cast<int>(bytes.size()), decodeData);
}

// The offsets of the 4-byte words that differ between two buffers of one size.
std::vector<size_t> ChangedWords(const Bytes& before, const Bytes& after)
{
    std::vector<size_t> changed;
    // Only whole words are compared, so a trailing part-word is never reported; a 3-byte buffer
    // always yields an empty list.
    for (size_t offset = 0; offset + 4 <= before.size(); offset += 4) {
        if (memcmp(&before[offset], &after[offset], 4) != 0)
            changed.push_back(offset);
    }
    return changed;
}

std::vector<std::string> Texts(CapturingDebugLog& log)
{
    std::vector<std::string> texts;
    for (const CapturedLine& line : log.Lines())
        texts.push_back(line.text);
    return texts;
}

// The fixture resets the converter's process-wide state before and after each test, because a type
// 7754 record read from the wire turns on a flag that changes how later 5751 records convert.
class KwMessageTest : public ::testing::Test {
protected:
    void SetUp() override { netEncodeDecodeResetForTesting(); }
    void TearDown() override { netEncodeDecodeResetForTesting(); }
};

TEST_F(KwMessageTest, HeaderConvertsAndRefusesAZeroSize)
{
    // In host order 9222 is 0x2406 and 277 is 0x115. Direction 0 turns them into the big-endian
    // bytes 00 00 24 06 and 00 00 01 15 checked next.
    MsgHeader header{9222, 277};
    ASSERT_TRUE(netEncodeDecode(0, 1, &header, sizeof header, false));
    const unsigned char wire[8] = {0x00, 0x00, 0x24, 0x06, 0x00, 0x00, 0x01, 0x15};
    EXPECT_EQ(0, memcmp(&header, wire, 8));
    ASSERT_TRUE(netEncodeDecode(1, 1, &header, sizeof header, false));
    EXPECT_EQ(header.type, 9222u);
    EXPECT_EQ(header.size, 277u);

    // A header whose size field is 0 is refused in either direction.
    for (int direction : {0, 1}) {
        MsgHeader empty{9222, 0};
        EXPECT_FALSE(netEncodeDecode(direction, 1, &empty, sizeof empty, false)) << direction;
    }
    // A header too short to hold its size has none.
    MsgHeader shortHeader{9222, 277};
    // A length of 4 leaves no room for the size word, so the call fails and the size is left as it
    // was. A null record is refused as well.
    EXPECT_FALSE(netEncodeDecode(0, 1, &shortHeader, 4, false));
    EXPECT_EQ(shortHeader.size, 277u);
    EXPECT_FALSE(netEncodeDecode(1, 1, nullptr, 8, false));
}

TEST_F(KwMessageTest, EventRecordConvertsItsNumbersOnly)
{
    // argCount is set to 3 at offset 248. The check below shows that nothing from offset 248 to
    // the end is converted.
    Bytes original = Pattern(sizeof(MsgEvent));
    PutWord(original, 248, 3);  // argCount
    // Setting bit 28, or all of bits 24 to 30, gives the same result as plain 9222, so the bits
    // above the type number do not pick this rule.
    for (int type : {9222, 9222 | (1 << 28), 9222 | (0x7F << 24)}) {
        SCOPED_TRACE(type);
        Bytes record = original;
        ASSERT_TRUE(Convert(0, type, record));
        Bytes expected = original;
        // The layout converted here is six words at 0 to 20, one 64-bit field at 24, and four
        // words at 232 to 244. The 200 bytes from 32 to 231 are left alone.
        ReverseWords(expected, 0, 20);
        Reverse(expected, 24, 8);
        ReverseWords(expected, 232, 244);
        EXPECT_EQ(record, expected);
        // Names, argument count and argument area untouched.
        EXPECT_EQ(0, memcmp(&record[32], &original[32], 200));
        EXPECT_EQ(0, memcmp(&record[248], &original[248], original.size() - 248));
        ASSERT_TRUE(Convert(1, type, record));
        EXPECT_EQ(record, original);
    }
}

TEST_F(KwMessageTest, LengthDependentRules)
{
    // Each case holds a record type, a record length and the word offsets that the forward
    // conversion must change.
    struct Case {
        int type;
        size_t length;
        std::vector<size_t> words;  // offsets of the words that change
    };
    // A 64-bit field shows up as two changed words, which is why the q lists start with 0 and 4.
    // l0to40 has 11 words; adding 1068 to 1080 makes 15. q0l8to44 has 2 + 10 = 12 entries; adding
    // 1072 to 1084 makes 16.
    std::vector<size_t> l0to40, l0to40And1068;
    for (size_t offset = 0; offset <= 40; offset += 4)
        l0to40.push_back(offset);
    l0to40And1068 = l0to40;
    for (size_t offset = 1068; offset <= 1080; offset += 4)
        l0to40And1068.push_back(offset);
    std::vector<size_t> q0l8to44 = {0, 4};
    for (size_t offset = 8; offset <= 44; offset += 4)
        q0l8to44.push_back(offset);
    std::vector<size_t> q0l8to44And1072 = q0l8to44;
    for (size_t offset = 1072; offset <= 1084; offset += 4)
        q0l8to44And1072.push_back(offset);
    ASSERT_EQ(l0to40And1068.size(), 15u);
    ASSERT_EQ(l0to40.size(), 11u);
    // Some fields depend on the length. Type 2052 converts its word only when at least 4 bytes are
    // given. Type 2320 converts its block at 1068 only at exactly 1088 bytes, and neither 1084 nor
    // 1092 does. Type 3320 converts its block at 1072 only at exactly 1088 bytes. Type 5781 needs
    // 12 bytes for its three words. Type 7357 converts three words even with 16 bytes available.
    const Case cases[] = {
        {2052, 3, {}},
        {2052, 4, {0}},
        {9142, 8, {0}},
        {2320, 1088, l0to40And1068},
        {2320, 1084, l0to40},
        {2320, 1092, l0to40},
        {3320, 1088, q0l8to44And1072},
        {3320, 1096, q0l8to44},
        {5781, 11, {}},
        {5781, 12, {0, 4, 8}},
        {7357, 16, {0, 4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " of " << c.length << " bytes");
        const Bytes original = Pattern(c.length);
        Bytes record = original;
        // Each case must also come back byte for byte after conversion from the wire.
        ASSERT_TRUE(Convert(0, c.type, record));
        EXPECT_EQ(ChangedWords(original, record), c.words);
        ASSERT_TRUE(Convert(1, c.type, record));
        EXPECT_EQ(record, original);
    }
}

TEST_F(KwMessageTest, ZeroedBytesAndJobProgress)
{
    // A 7264-byte type 11 record converts a 64-bit field at 0, the words 8 to 76 and the word at
    // 7260. It also sets byte 1104 to zero.
    Bytes backup = Pattern(7264);
    const Bytes backupBefore = backup;
    ASSERT_TRUE(Convert(0, 11, backup));
    Bytes expected = backupBefore;
    Reverse(expected, 0, 8);
    ReverseWords(expected, 8, 76);
    Reverse(expected, 7260, 4);
    expected[1104] = 0;
    EXPECT_EQ(backup, expected);

    // Type 2342 converts nothing here; read from the wire, it only clears byte 1024. With 1100
    // bytes that byte exists; with 1024 bytes it lies past the end, and the record stays
    // unchanged.
    Bytes settings = Pattern(1100);
    Bytes settingsExpected = settings;
    settingsExpected[1024] = 0;
    ASSERT_TRUE(Convert(1, 2342, settings));
    EXPECT_EQ(settings, settingsExpected);
    // A record that ends before the byte keeps every byte.
    Bytes shortSettings = Pattern(1024);
    const Bytes shortBefore = shortSettings;
    ASSERT_TRUE(Convert(1, 2342, shortSettings));
    EXPECT_EQ(shortSettings, shortBefore);

    // jobId, progress and values are 64-bit fields, so each comes out as its ntohll. messageType
    // (1017) and the text are left in host order.
    MsgJobProgress progress{};
    progress.jobId = 0x0102030405060708LL;
    progress.progress = 42;
    progress.messageType = 1017;
    strcpy(progress.text, "restoring");
    for (int i = 0; i < 5; ++i)
        progress.values[i] = i + 1;
    // The records are packed to 4 bytes: their 64-bit fields are compared through copies, never
    // bound to a reference.
    const MsgJobProgress before = progress;
    ASSERT_TRUE(netEncodeDecode(0, 33, &progress, sizeof progress, false));
    EXPECT_EQ(int64_t{progress.jobId}, ntohll(before.jobId));
    EXPECT_EQ(int64_t{progress.progress}, ntohll(42));
    EXPECT_EQ(progress.messageType, 1017u);
    EXPECT_STREQ(progress.text, "restoring");
    EXPECT_EQ(int64_t{progress.values[4]}, ntohll(5));
    ASSERT_TRUE(netEncodeDecode(1, 33, &progress, sizeof progress, false));
    // Converting back restores every byte, padding included.
    EXPECT_EQ(0, memcmp(&progress, &before, sizeof progress));
}

TEST_F(KwMessageTest, CancellationRecords)
{
    // A type 15936 query is one 64-bit field.
    Bytes query = Pattern(8);
    Bytes queryExpected = query;
    Reverse(queryExpected, 0, 8);
    ASSERT_TRUE(Convert(0, 15936, query));
    EXPECT_EQ(query, queryExpected);

    // A type 15937 reply has a 64-bit field and the words at 8 and 12. Its remaining 24 bytes are
    // untouched.
    Bytes reply = Pattern(40);
    Bytes replyExpected = reply;
    Reverse(replyExpected, 0, 8);
    ReverseWords(replyExpected, 8, 12);
    ASSERT_TRUE(Convert(1, 15937, reply));
    EXPECT_EQ(reply, replyExpected);
}

TEST_F(KwMessageTest, OldSchedulerGuiSwitchesType5751)
{
    // Until the flag is set, 5751 converts only its first word.
    const Bytes original = Pattern(16);
    Bytes record = original;
    ASSERT_TRUE(Convert(1, 5751, record));
    EXPECT_EQ(ChangedWords(original, record), std::vector<size_t>({0}));

    // A 7754 word other than 1 leaves the flag alone.
    Bytes other = {0x00, 0x00, 0x00, 0x02};
    ASSERT_TRUE(Convert(1, 7754, other));
    EXPECT_FALSE(netEncodeDecodeOldSchedulerGui());

    Bytes announce = {0x00, 0x00, 0x00, 0x01};
    ASSERT_TRUE(Convert(1, 7754, announce));
    // The 7754 word itself is converted too: the wire bytes 00 00 00 01 read back as 1, and this
    // value turns the flag on.
    EXPECT_EQ(GetWord(announce, 0), 1u);
    EXPECT_TRUE(netEncodeDecodeOldSchedulerGui());

    // With the flag on, the same 5751 record converts two 64-bit fields, at 0 and at 8.
    record = original;
    ASSERT_TRUE(Convert(1, 5751, record));
    Bytes expected = original;
    Reverse(expected, 0, 8);
    Reverse(expected, 8, 8);
    EXPECT_EQ(record, expected);
}

TEST_F(KwMessageTest, TypesWithoutARuleAndShortBodies)
{
    // A type with no rule still counts as success and leaves every byte as it was. This includes
    // 0, 0xFFFFFF and a number past the last table page.
    for (int type : {20000, 0, 2, 6, 0xFFFFFF, 100003}) {
        SCOPED_TRACE(type);
        Bytes record = Pattern(64);
        const Bytes before = record;
        EXPECT_TRUE(Convert(0, type, record));
        EXPECT_EQ(record, before);
    }
    // Fields beyond the given length are never touched: a short body converts what it holds.
    Bytes buffer = Pattern(52808);
    const Bytes before = buffer;
    EXPECT_TRUE(netEncodeDecode(1, 7930, buffer.data(), 1040, false));
    EXPECT_EQ(buffer, before);
    // With 10 bytes, type 2332 converts only the words at 0 and 4, because the next word would
    // need 12. A negative length then succeeds and changes nothing.
    EXPECT_TRUE(netEncodeDecode(1, 2332, buffer.data(), 10, false));
    Bytes expected = before;
    ReverseWords(expected, 0, 4);
    EXPECT_EQ(buffer, expected);
    EXPECT_TRUE(netEncodeDecode(1, 2332, buffer.data(), -5, false));
    EXPECT_EQ(buffer, expected);
}

TEST_F(KwMessageTest, AnnouncedTypesWriteTheirLine)
{
    // The log is created at level 8, which is the level the announced lines carry. One of the six
    // types adds no line. Each line names direction 1 as "recvd", with the number and name of the
    // type.
    CapturingDebugLog log(8);
    for (int type : {108, 199, 200, 201, 7801, 8005}) {
        Bytes record = Pattern(16);
        ASSERT_TRUE(Convert(1, type, record));
    }
    const std::vector<CapturedLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].level, 8);
    EXPECT_EQ(lines[0].text, "1: recvd message [108/MsgGetNexCellParameters].");
    EXPECT_EQ(lines[1].text, "1: recvd message [199/MsgGetAllInstalledAdvFeatures].");
    EXPECT_EQ(lines[4].text.rfind("1: recvd message [7801/", 0), 0u) << lines[4].text;
}

TEST(KwMessageByteOrder, FreeFunctions)
{
    // The expected values show the byte order of the host running the test: ntohll reverses all 8
    // bytes, so -2 (0xFFFFFFFFFFFFFFFE) becomes 0xFEFFFFFFFFFFFFFF.
    EXPECT_EQ(ntohll(0x0102030405060708LL), 0x0807060504030201LL);
    long long big = -2;
    ntohllInPlace(big);
    EXPECT_EQ(static_cast<unsigned long long>(big), 0xFEFFFFFFFFFFFFFFULL);
    unsigned int u = 0x01020304u;
    ntohlInPlace(u);
    EXPECT_EQ(u, 0x04030201u);
    int i = 0x000000FF;
    ntohlInPlace(i);
    EXPECT_EQ(i, static_cast<int>(0xFF000000u));
    // For a signed long only 32 bits are swapped and the result is sign-extended. 0xFF becomes
    // 0xFF000000 read as a negative int32. The unsigned long case gets 0xFF000000 with no sign
    // extension.
    long l = 0x000000FF;
    ntohlInPlace(l);
    EXPECT_EQ(l, static_cast<long>(static_cast<int32_t>(0xFF000000u)));
    unsigned long ul = 0x000000FFul;
    ntohlInPlace(ul);
    EXPECT_EQ(ul, 0xFF000000ul);
    // ntohfInPlace swaps the float's bit pattern, so 1.0f (0x3F800000) becomes the bits
    // 0x0000803F.
    float f = 1.0f;  // 0x3F800000
    ntohfInPlace(f);
    uint32_t bits;
    memcpy(&bits, &f, 4);
    EXPECT_EQ(bits, 0x0000803Fu);
}

// A result-data record in host order: job id, kind, element count (the number of items unless
// given), then the items.
struct Item {
    // size may differ from data.size(), so an item can claim more bytes than it carries.
    uint32_t type;
    Bytes data;
    uint32_t size;  // as the item header claims it
};

// Each item adds an 8-byte header (type, size) and its data. Two progress items give 16 + 2 * (8 +
// 4) = 40 bytes, the totalMsgSize the trace reports.
Bytes ResultData(uint32_t messageType, const std::vector<Item>& items, int count = -1)
{
    Bytes record(16);
    const int64_t jobId = 0x0102030405060708LL;
    memcpy(&record[0], &jobId, 8);
    PutWord(record, 8, messageType);
    // An explicit count lets the record claim more items than it holds.
    PutWord(record, 12, count < 0 ? static_cast<uint32_t>(items.size()) : static_cast<uint32_t>(count));
    for (const Item& item : items) {
        const size_t at = record.size();
        record.resize(at + 8);
        PutWord(record, at, item.type);
        PutWord(record, at + 4, item.size);
        record.insert(record.end(), item.data.begin(), item.data.end());
    }
    return record;
}

// Item type 2036 holding one 4-byte value.
Item Progress(uint32_t value)
{
    Bytes data(4);
    PutWord(data, 0, value);
    return Item{2036, data, 4};
}

TEST_F(KwMessageTest, ResultDataConvertsEveryItem)
{
    // Every item's type, size and value are converted. The first item is at 16, 20 and 24, the
    // second at 28, 32 and 36.
    const Bytes original = ResultData(1017, {Progress(0x11223344), Progress(0x55667788)});
    Bytes record = original;
    ASSERT_TRUE(Convert(0, 9, record));
    Bytes expected = original;
    Reverse(expected, 0, 8);
    ReverseWords(expected, 8, 12);
    ReverseWords(expected, 16, 24);  // first item: type, size, value
    ReverseWords(expected, 28, 36);  // second item
    EXPECT_EQ(record, expected);
    // Types 47, 100001 and 9 with bit 28 set convert result data just as 9 does.
    for (int type : {47, 100001, 9 | (1 << 28)}) {
        Bytes same = original;
        ASSERT_TRUE(Convert(0, type, same));
        EXPECT_EQ(same, expected) << type;
    }
    // Back from the wire the counts are read after their conversion.
    ASSERT_TRUE(Convert(1, 9, record));
    EXPECT_EQ(record, original);
}

TEST_F(KwMessageTest, ResultDataWalkStopsAtOversizedItems)
{
    // An item claiming 70,000 bytes ends the walk after its type and size.
    const Bytes original = ResultData(1017, {Item{2036, Pattern(200), 70000}, Progress(7)}, 2);
    Bytes record = original;
    ASSERT_TRUE(Convert(0, 9, record));
    Bytes expected = original;
    Reverse(expected, 0, 8);
    ReverseWords(expected, 8, 12);
    ReverseWords(expected, 16, 20);
    EXPECT_EQ(record, expected);
    ASSERT_TRUE(Convert(1, 9, record));
    EXPECT_EQ(record, original);
}

TEST_F(KwMessageTest, ResultDataWalkStopsAtTheEndOfTheRecord)
{
    // The second item claims more bytes than the record has; the third header lies beyond.
    Bytes record = ResultData(1017, {Progress(1), Item{2036, Pattern(16), 2000}}, 3);
    const size_t length = record.size();
    record.resize(4096, 0xA5);
    const Bytes original = record;
    ASSERT_TRUE(netEncodeDecode(0, 9, record.data(), static_cast<int>(length), false));
    Bytes expected = original;
    Reverse(expected, 0, 8);
    ReverseWords(expected, 8, 12);
    ReverseWords(expected, 16, 24);
    ReverseWords(expected, 28, 32);  // the second item's header only
    EXPECT_EQ(record, expected);

    // A record that ends inside an item header converts nothing of that header.
    Bytes cut = ResultData(1017, {Progress(1), Progress(2)});
    const Bytes cutOriginal = cut;
    ASSERT_TRUE(netEncodeDecode(0, 9, cut.data(), 32, false));
    Bytes cutExpected = cutOriginal;
    Reverse(cutExpected, 0, 8);
    ReverseWords(cutExpected, 8, 12);
    ReverseWords(cutExpected, 16, 24);
    EXPECT_EQ(cut, cutExpected);
}

TEST_F(KwMessageTest, FailingItemFailsTheRecord)
{
    // The first item has type 1 and carries a frame header whose size is 0. Converting it with the
    // header rule fails, and that failure becomes the result for the whole record.
    Bytes header(8, 0);  // a frame header whose size is 0
    PutWord(header, 0, 9222);
    const Bytes original = ResultData(1017, {Item{1, header, 8}, Progress(5)});
    Bytes record = original;
    EXPECT_FALSE(Convert(0, 9, record));
    // The walk ended at the failing item: the second item is untouched.
    EXPECT_EQ(0, memcmp(&record[32], &original[32], 12));
}

// depth result-data records, each the one item of the one around it; the innermost holds a
// progress item.
Bytes Nested(int depth)
{
    // Each level wraps the previous record as its single type 9 item, adding 24 bytes in front of
    // it. Nested(64) is therefore 28 + 63 * 24 = 1540 bytes, and its last 4 bytes are the
    // innermost progress value.
    Bytes record = ResultData(1017, {Progress(0x11223344)});
    for (int level = 1; level < depth; ++level)
        record = ResultData(1017, {Item{9, record, static_cast<uint32_t>(record.size())}});
    return record;
}

TEST_F(KwMessageTest, ResultDataNestsAtMost64Deep)
{
    // 64 records convert both ways; the innermost progress value is reached.
    const Bytes deepest = Nested(64);
    Bytes record = deepest;
    ASSERT_TRUE(Convert(0, 9, record));
    const size_t progress = deepest.size() - 4;
    // 0x11223344 is stored in host order; reversed to wire order it reads back here as 0x44332211.
    EXPECT_EQ(GetWord(record, progress), 0x44332211u);
    ASSERT_TRUE(Convert(1, 9, record));
    EXPECT_EQ(record, deepest);

    // One more is refused in either direction, with a line naming the limit.
    for (int direction : {0, 1}) {
        Bytes tooDeep = Nested(65);
        if (direction == 1) {
            // For direction 1 the record first goes through the host-to-wire pass, which is
            // refused too. The log is created afterwards, so it captures only the second call.
            ASSERT_FALSE(Convert(0, 9, tooDeep));
        }
        CapturingDebugLog log(0);
        EXPECT_FALSE(Convert(direction, 9, tooDeep)) << direction;
        const std::vector<std::string> texts = Texts(log);
        EXPECT_NE(std::find(texts.begin(), texts.end(),
                            std::string("Result data nested deeper than [64] levels. Message Type = ") +
                                getMessageName(9)),
                  texts.end())
            << direction;
    }
}

TEST_F(KwMessageTest, BeginAndEndRecords)
{
    // lastWord is the offset of the last 4-byte word converted after the 64-bit field at 0.
    struct Case {
        int type;
        size_t size;
        size_t lastWord;
    };
    // Types 7, 46 and 100000 share the begin layout, which has only the word at 8. Types 8, 48 and
    // 100002 share the end layout, with words 8 to 20. Both directions swap the same bytes.
    const Case cases[] = {{7, sizeof(MsgCDRBegin), 8},  {46, sizeof(MsgCDRBegin), 8},
                          {100000, sizeof(MsgCDRBegin), 8}, {8, sizeof(MsgCDREnd), 20},
                          {48, sizeof(MsgCDREnd), 20},  {100002, sizeof(MsgCDREnd), 20}};
    for (const Case& c : cases) {
        for (int direction : {0, 1}) {
            const Bytes original = Pattern(c.size);
            Bytes record = original;
            ASSERT_TRUE(Convert(direction, c.type, record));
            Bytes expected = original;
            Reverse(expected, 0, 8);
            ReverseWords(expected, 8, c.lastWord);
            EXPECT_EQ(record, expected) << c.type << " direction " << direction;
        }
    }
}

TEST_F(KwMessageTest, DumpOfResultDataIsInHostOrder)
{
    // With decodeData set, each direction writes a Begin line, the kind and element count, one
    // line per item, and an End line. All values are shown in host order.
    const Bytes original = ResultData(1017, {Progress(1), Progress(2)});
    const std::vector<std::string> dump = {
        "--------------------------------Begin---------------------------------",
        std::string("Type [1017-") + getMessageName(1017) + "] Elements [2]",
        std::string("===> Type [2036-") + getMessageName(2036) + "] Size [4]",
        std::string("===> Type [2036-") + getMessageName(2036) + "] Size [4]",
        "=================================End==================================",
    };
    Bytes record = original;
    {
        CapturingDebugLog log(0);
        ASSERT_TRUE(Convert(0, 9, record, true));
        EXPECT_EQ(Texts(log), dump);
    }
    {
        CapturingDebugLog log(0);
        ASSERT_TRUE(Convert(1, 9, record, true));
        EXPECT_EQ(Texts(log), dump);
        EXPECT_EQ(log.Lines()[1].function, "::decodeMsgCDRData");
    }
    // The dump ends at the end of the record and before an item larger than 4,104 bytes.
    Bytes cut = ResultData(1017, {Progress(1), Progress(2)}, 5);
    cut.resize(30);
    Bytes large = ResultData(1017, {Progress(1), Item{2036, Pattern(5000), 5000}, Progress(3)});
    for (Bytes* bytes : {&cut, &large}) {
        CapturingDebugLog log(0);
        ASSERT_TRUE(Convert(0, 9, *bytes, true));
        const std::vector<std::string> texts = Texts(log);
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(texts[2], dump[2]);
        EXPECT_EQ(texts[3], dump[4]);
    }
}

class KwMessageTraceTest : public KwMessageTest {
protected:
    // Sets nDebugGuiMsg to 1017 in a registry of the test's own, so that result, begin and end
    // records of kind 1017 are traced.
    void SetUp() override
    {
        KwMessageTest::SetUp();
        kwtest::UseOwnRegistry(folder.path());
        KWPI_Focus::setFocus("Instance001");
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setNumber("NexServe", "nDebugGuiMsg", 1017));
    }
    void TearDown() override
    {
        // The focus is reset before the base TearDown resets the converter.
        KWPI_Focus::resetForTest();
        KwMessageTest::TearDown();
    }
    kwtest::TempFolder folder;
};

TEST_F(KwMessageTraceTest, ChosenKindOfResultDataIsTraced)
{
    // 40 = 2 items * 4 bytes + 2 * 8 header bytes + 16, as the last traced line computes.
    const std::string plus(75, '+');
    const std::string minus(75, '-');
    Bytes record = ResultData(1017, {Progress(0x11223344), Progress(0x55667788)});
    {
        CapturingDebugLog log(0);
        ASSERT_TRUE(Convert(0, 9, record));
        const std::vector<std::string> expected = {
            plus,
            "MSG_CDR_DATA: MessageType = 1017, numberOfElements=2, totalMsgSize=40",
            "+++",
            "OKAY: ItemType = 2036, ItemSize = 4,    data = <11 22 33 44 >",
            "OKAY: ItemType = 2036, ItemSize = 4,    data = <55 66 77 88 >",
            "---",
            "Total Items Size + (m_numberOfElements * 8) + 16 = 40",
            minus,
        };
        EXPECT_EQ(Texts(log), expected);
        EXPECT_EQ(log.Lines()[0].function, "DebugGuiMsg");
    }
    {
        // From the wire the kind is read after swapping it.
        CapturingDebugLog log(0);
        // The same eight lines appear, which shows that the kind is compared after being swapped
        // from the wire.
        ASSERT_TRUE(Convert(1, 9, record));
        EXPECT_EQ(Texts(log).size(), 8u);
    }
    {
        CapturingDebugLog log(0);
        // Begin (type 7) and end (type 8) records hold their kind at offset 8. Each is traced as
        // one line between two lines of 75 plus signs.
        Bytes begin = Pattern(12);
        PutWord(begin, 8, 1017);
        ASSERT_TRUE(Convert(0, 7, begin));
        Bytes end = Pattern(24);
        PutWord(end, 8, 1017);
        ASSERT_TRUE(Convert(0, 8, end));
        const std::vector<std::string> expected = {plus, "MSG_CDR_BEGIN: MessageType = 1017", plus,
                                                   plus, "MSG_CDR_END: MessageType = 1017",   plus};
        EXPECT_EQ(Texts(log), expected);
    }
    {
        // Another kind of result data is not traced.
        CapturingDebugLog log(0);
        // Only the kind in nDebugGuiMsg is traced; 1018 writes nothing.
        Bytes other = ResultData(1018, {Progress(1)});
        ASSERT_TRUE(Convert(0, 9, other));
        EXPECT_TRUE(log.Lines().empty());
    }
}

// One type of every pattern of the general table.
struct Sample {
    // In the pattern notation, Q is an 8-byte field and L or F is a 4-byte field at the given
    // offset. "A–B" means every field from A to B, stepping by the field's width.
    const char* pattern;
    int type;
};

// The general table test expects these samples to cover 91 distinct patterns.
const Sample kSamples[] = {
    {"L0–L20 Q24", 3},
    {"L0", 5},
    {"L2048 L2052", 12},
    {"Q0 L8 L12", 13},
    {"Q0 L8–L36", 14},
    {"Q0 L8–L24", 15},
    {"Q0 Q2076 L2084 L2088", 17},
    {"Q0 L8", 19},
    {"L0 L4 Q8", 20},
    {"L0–L8 Q12", 21},
    {"Q0 L8–L40", 32},
    {"Q0 L8 L16 L20", 34},
    {"Q0 L12–L32", 35},
    {"Q0 L8–L16", 37},
    {"Q0", 38},
    {"Q0 L8–L32", 39},
    {"Q0 L8–L20", 65},
    {"Q0 L8–L28", 72},
    {"Q0 Q8 L16–L24", 105},
    {"Q0 Q8", 120},
    {"Q0 Q8 L16", 123},
    {"Q0 Q8 L16–L56", 131},
    {"Q0–Q16", 189},
    {"L0 L4", 1982},
    {"L0–L12 Q16", 2000},
    {"L0 L4 Q8 L16–L24", 2001},
    {"L0 Q24 L32–L40", 2004},
    {"L0 Q24 L32 L36", 2005},
    {"Q0–Q64 L72–L84", 2028},
    {"L0 L4 Q8–Q40", 2032},
    {"L0 Q4–Q44 L144", 2034},
    {"Q0–Q72 L80–L92", 2039},
    {"L0 L4 Q8–Q40 L100", 2040},
    {"L0–L20 L32–L80", 2041},
    {"L0–L16", 2046},
    {"Q0 Q8 L16–L32", 2066},
    {"L0–L12 L24–L32", 2098},
    {"L0 L4 Q8 L1040 L1300 L1560 L1820 L1824 L2084", 2104},
    {"L0–L24", 2107},
    {"L0–L8", 2406},
    {"L0–L12", 2412},
    {"L0–L28", 2451},
    {"Q0 L8–L16 Q20 Q28", 2460},
    {"Q0–Q16 L24–L84", 2470},
    {"Q0–Q16 L24–L72", 2480},
    {"L0–L64", 2567},
    {"Q0 Q8 L16 L20", 2579},
    {"L0–L40", 2630},
    {"L0–L48", 2631},
    {"L0 L68", 2751},
    {"Q0–Q40", 2768},
    {"Q0 L8–L44", 3321},
    {"Q0 L8–L44 L1072–L1084 Q1088", 3322},
    {"L0–L20 Q24–Q48 L56–L68", 3846},
    {"L0–L20", 6996},
    {"L0–L32", 7124},
    {"L0–L72 L1100", 7156},
    {"L0 L4 L4104", 7913},
    {"L52800 L52804", 7930},
    {"L0 L4 L4104 L4364", 7932},
    {"L0 L4 L264 L524", 7960},
    {"L0–L20 L3100", 7963},
    {"Q0–Q24 L32–L104", 8126},
    {"L0–L52", 8345},
    {"L0–L56", 8465},
    {"L0–L36", 9125},
    {"L256–L268", 9136},
    {"L0–L12 L2320–L2332", 9146},
    {"L0 L260 L520–L532", 9157},
    {"L0–L60", 9242},
    {"L0 L1028", 9245},
    {"L0 L4 L520", 9255},
    {"Q0–Q32 L40 L44 Q48 F56 L60", 9256},
    {"L0 L4 L264 L524 L784 L1044", 9467},
    {"L0–L20 Q24 L32–L40", 9481},
    {"L0–L8 L1036", 9516},
    {"L0 L4 Q8 Q16 L24 L28", 9623},
    {"Q0 L8–L44 L1072–L1084", 9706},
    {"Q0 Q8 L16–L28", 11020},
    {"Q0–Q16 L24 L28", 11048},
    {"Q0 L8 L268", 11060},
    {"L0 L4 L200", 14238},
    {"Q0–Q24 L32–L64", 15444},
    {"Q0 L8 L16", 15623},
    {"L4096", 16200},
    {"L0 Q4 Q12 L20 Q24 Q32 L40", 16209},
    {"L0 L4 Q8 L16–L28", 22001},
    {"Q0–Q72 L80–L96", 22028},
    {"Q0–Q32 L40 L44 Q48 Q56 F64–F80", 22032},
    {"Q0–Q40 L48–L68 F72–F84", 22034},
    {"Q0–Q32 L40–L56 F60–F72", 22040},
};

// The fields of a pattern text as (offset, width), read independently of the table generator.
std::vector<std::pair<size_t, size_t>> Fields(const std::string& pattern)
{
    std::vector<std::pair<size_t, size_t>> fields;
    std::istringstream in(pattern);
    std::string token;
    // Example: "Q0 L8–L16" gives (0, 8), (8, 4), (12, 4) and (16, 4). Any letter other than Q
    // gives a width of 4.
    while (in >> token) {
        const size_t width = token[0] == 'Q' ? 8 : 4;
        const size_t first = std::stoul(token.substr(1));
        size_t last = first;
        // The range dash is a 3-byte UTF-8 character. In "L0–L20" it starts at index 2, so dash +
        // 4 skips both it and the letter and lands on "20".
        const size_t dash = token.find("\xE2\x80\x93");
        if (dash != std::string::npos)
            last = std::stoul(token.substr(dash + 4));
        for (size_t offset = first; offset <= last; offset += width)
            fields.emplace_back(offset, width);
    }
    return fields;
}

TEST(KwMessageGeneralTable, EveryPatternConvertsExactlyItsFields)
{
    ASSERT_EQ(netGeneralRulesCount, 91u);
    std::set<std::string> sampled;
    for (const Sample& sample : kSamples) {
        SCOPED_TRACE(::testing::Message() << sample.pattern << " (" << sample.type << ")");
        // Each sampled type must map to a rule whose text is exactly its pattern.
        const KwNetPattern* rule = netGeneralRule(sample.type);
        ASSERT_NE(rule, nullptr);
        EXPECT_STREQ(rule->text, sample.pattern);
        sampled.insert(sample.pattern);

        const auto fields = Fields(sample.pattern);
        // The record ends where the last listed field ends. "L52800 L52804" gives 52808, and
        // "L0–L20 L32–L80" gives 84.
        const size_t length = fields.back().first + fields.back().second;
        const Bytes original = Pattern(length);
        Bytes expected = original;
        for (const auto& field : fields)
            Reverse(expected, field.first, field.second);
        Bytes record = original;
        ASSERT_TRUE(Convert(0, sample.type, record));
        EXPECT_EQ(record, expected);
        // Converting back must restore every byte, so direction 1 swaps the same fields.
        ASSERT_TRUE(Convert(1, sample.type, record));
        EXPECT_EQ(record, original);
    }
    EXPECT_EQ(sampled.size(), 91u);
}

TEST(KwMessageGeneralTable, HoldsEveryTypeOnceAndNoneWithItsOwnRule)
{
    size_t types = 0;
    // Types are looked up page by page, 256 per page. 2675 types have a general rule, and a type
    // past the last page has none.
    for (uint32_t type = 0; type < netGeneralRulesPageCount * 256; ++type) {
        if (netGeneralRule(type) != nullptr)
            ++types;
    }
    EXPECT_EQ(types, 2675u);
    EXPECT_EQ(netGeneralRule(netGeneralRulesPageCount * 256 + 5), nullptr);
    // Setting bits 24 and 25 finds the same rule as 2036, so the bits above the type number are
    // not used in the lookup.
    EXPECT_EQ(netGeneralRule(2036 | 0x3000000), netGeneralRule(2036));
    // Each of these types is converted by its own rule, as the tests above show, and none of them
    // may also appear in the general table.
    for (uint32_t type : {1u, 7u, 8u, 9u, 11u, 33u, 46u, 47u, 48u, 2052u, 9142u, 5781u, 5786u, 7300u, 7301u,
                          7310u, 7320u, 7330u, 7332u, 7340u, 7352u, 7355u, 7357u, 2320u, 3320u, 2332u, 4060u,
                          2342u, 7754u, 5751u, 9222u, 15936u, 15937u, 100000u, 100001u, 100002u})
        EXPECT_EQ(netGeneralRule(type), nullptr) << type;
}

}  // namespace kw_message_test

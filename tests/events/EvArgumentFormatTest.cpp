// Typed event arguments as text and back, their substitution into message texts, and the
// arguments of received event records.
#include "events/EvArgumentFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"

namespace ev_argument_format_test {

// One argument of a kind holding the given bytes (a text with its NUL).
ArgumentInfo Arg(int kind, const void* data)
{
    ArgumentInfo arg;
    arg.SetData(data, kind);
    return arg;
}

template <typename T>
ArgumentInfo Num(int kind, T value)
{
    return Arg(kind, &value);
}

std::string Formatted(ArgumentInfo arg, bool hex)
{
    // 1100 bytes leaves room for the largest text, 1024 bytes of data and a NUL.
    char out[1100];
    return formatArgument(&arg, out, hex);
}

TEST(EvArgumentFormat, FormatsEachTypeInDecimalAndHex)
{
    struct Case {
        ArgumentInfo arg;
        const char* decimal;
        const char* hex;
    };
    // Hex output shows negative 8- and 16-bit values widened to 32 bits, so -2 becomes FFFFFFFE.
    // Only 64-bit kinds print 16 digits. A text prints the same either way, and kinds 0 and 12
    // give "<error>".
    const Case cases[] = {
        {Num<int8_t>(1, -2), "-2", "FFFFFFFE"},
        {Num<uint8_t>(2, 200), "200", "C8"},
        {Num<int16_t>(3, -2), "-2", "FFFFFFFE"},
        {Num<uint16_t>(4, 65535), "65535", "FFFF"},
        {Num<int32_t>(5, -2147483647 - 1), "-2147483648", "80000000"},
        {Num<uint32_t>(6, 4294967295u), "4294967295", "FFFFFFFF"},
        {Num<int32_t>(7, -2), "-2", "FFFFFFFE"},
        {Num<uint32_t>(8, 4294967295u), "4294967295", "FFFFFFFF"},
        {Num<int64_t>(9, int64_t(1) << 40), "1099511627776", "10000000000"},
        {Num<int64_t>(9, -1), "-1", "FFFFFFFFFFFFFFFF"},
        {Num<uint64_t>(10, UINT64_MAX), "18446744073709551615", "FFFFFFFFFFFFFFFF"},
        {Arg(11, "ab c"), "ab c", "ab c"},
        {Num<int32_t>(12, 1), "<error>", "<error>"},
        {Num<int32_t>(0, 1), "<error>", "<error>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Formatted(c.arg, false), c.decimal) << "kind " << c.arg.kind;
        EXPECT_EQ(Formatted(c.arg, true), c.hex) << "kind " << c.arg.kind;
    }
    char out[16];
    EXPECT_STREQ(formatArgument(nullptr, out, false), "<error>");
    // With no output buffer, nothing is written and a null pointer comes back.
    EXPECT_EQ(formatArgument(nullptr, nullptr, false), nullptr);

    // A text of the full value area: its 1,024 bytes and a NUL.
    ArgumentInfo full;
    // A text that fills all 1024 bytes with no NUL of its own still comes out as exactly 1024
    // characters.
    full.kind = 11;
    full.length = 1024;
    memset(full.data, 'q', sizeof full.data);
    char text[1100];
    EXPECT_EQ(std::string(formatArgument(&full, text, false)), std::string(1024, 'q'));
}

TEST(EvArgumentFormat, ParsesTextIntoTheArgumentsType)
{
    struct Case {
        int kind;
        const char* text;
        int result;
        uint64_t stored;
    };
    // The text is cut to the kind's width, so 300 as kind 2 keeps 300 - 256 = 44, and 70000 as
    // kind 4 keeps 70000 - 65536 = 4464. The return value is the stored value as an int, so 2^40
    // as kind 9 returns 0, its low 32 bits.
    const Case cases[] = {
        {2, "300", 44, 44},
        {1, "-1", -1, 0xFF},
        {1, "300", 44, 44},
        {3, "-2", -2, 0xFFFE},
        {4, "70000", 4464, 4464},
        {5, "-7", -7, 0xFFFFFFF9u},
        {6, "4294967295", -1, 0xFFFFFFFFu},
        {7, "123", 123, 123},
        {8, "4000000000", static_cast<int>(4000000000u), 4000000000u},
        {9, "1099511627776", 0, uint64_t(1) << 40},
        {10, "18446744073709551615", -1, UINT64_MAX},
        {5, "none", 0, 0},
        {0, "5", 0, 0},
        {12, "5", 0, 0},
    };
    for (const Case& c : cases) {
        ArgumentInfo arg;
        // Filling the area with 0x55 first shows that only the kind's bytes stay set. The tests
        // expect every other byte of the first eight to be zero, even for unknown kinds and for
        // text that is not a number.
        memset(arg.data, 0x55, sizeof arg.data);
        arg.kind = c.kind;
        EXPECT_EQ(unformatArgument(&arg, c.text), c.result) << "kind " << c.kind << " " << c.text;
        uint64_t stored;
        memcpy(&stored, arg.data, sizeof stored);
        EXPECT_EQ(stored, c.stored) << "kind " << c.kind << " " << c.text;
    }

    // A text keeps its length, and never reads past the end of a shorter one.
    ArgumentInfo text;
    text.kind = 11;
    text.length = 3;
    // The copy is bounded by the node's length, and the return value is that length, not the
    // number of characters copied.
    EXPECT_EQ(unformatArgument(&text, "abcdef"), 3);
    EXPECT_STREQ(text.data, "abc");
    text.length = 50;
    EXPECT_EQ(unformatArgument(&text, "ab"), 50);
    EXPECT_STREQ(text.data, "ab");
    text.length = 5000;
    const std::string longText(2000, 'z');
    unformatArgument(&text, longText.c_str());
    // Even with a length of 5000, no more than 1023 characters and a NUL are kept.
    EXPECT_EQ(strlen(text.data), 1023u);
    EXPECT_EQ(unformatArgument(nullptr, "1"), 0);
}

TEST(EvArgumentFormat, ConversionsMustAgreeWithTheValue)
{
    struct Case {
        const char* conversion;
        ArgumentInfo arg;
        bool ok;
        const char* text;
    };
    // A conversion succeeds only when its letter fits the argument's kind. %s and %S take texts,
    // and the integer letters take integer kinds, with h shortening 70000 to 4464. Text after the
    // conversion is copied through. Unknown kinds 12 and 13 succeed with "<error>".
    const Case cases[] = {
        {"%s", Num<int32_t>(5, 3), false, ""},
        {"%d", Arg(11, "abc"), false, ""},
        {"%s", Arg(11, "abc"), true, "abc"},
        {"%S", Arg(11, "abc"), true, "abc"},
        {"%sRemote", Arg(11, "abc"), true, "abcRemote"},
        {"%d", Num<int16_t>(3, -5), true, "-5"},
        {"%lu", Num<uint32_t>(8, 4000000000u), true, "4000000000"},
        {"%x", Num<int32_t>(5, -2), true, "fffffffe"},
        {"%d", Num<int64_t>(9, int64_t(1) << 40), true, "1099511627776"},
        {"%llX", Num<uint64_t>(10, 0xABCDEF0123ull), true, "ABCDEF0123"},
        {"%c", Num<int8_t>(1, 'k'), true, "k"},
        {"%hd", Num<int32_t>(5, 70000), true, "4464"},
        {"%s", Num<int32_t>(12, 1), true, "<error>"},
        {"%d", Num<int32_t>(13, 1), true, "<error>"},
        // Conversions that would read or write what the value is not.
        {"%n", Num<int32_t>(5, 1), false, ""},
        {"%p", Num<int32_t>(5, 1), false, ""},
        {"%f", Num<int32_t>(5, 1), false, ""},
        {"%s%s", Arg(11, "abc"), false, ""},
        {"d", Num<int32_t>(5, 1), false, ""},
    };
    for (const Case& c : cases) {
        // Filling the buffer first lets a refused conversion be seen to leave it as it was.
        char out[64] = "untouched";
        ArgumentInfo arg(c.arg);
        EXPECT_EQ(getStringFromFormat(out, c.conversion, &arg), c.ok) << c.conversion << " kind " << arg.kind;
        if (c.ok) {
            EXPECT_STREQ(out, c.text) << c.conversion;
        }
    }
    char out[8];
    ArgumentInfo arg = Num<int32_t>(5, 1);
    EXPECT_FALSE(getStringFromFormat(nullptr, "%d", &arg));
    EXPECT_FALSE(getStringFromFormat(out, nullptr, &arg));
    EXPECT_FALSE(getStringFromFormat(out, "%d", nullptr));
}

TEST(EvArgumentFormat, WidthFlagsAndPrecisionFormatAsPrintfDoes)
{
    struct Case {
        const char* conversion;
        ArgumentInfo arg;
        bool ok;
        const char* text;
    };
    // Widths, flags and precision behave as in printf when they fit the letter. Refused are *
    // widths, positional arguments, the ' flag, and flags printf leaves undefined for a letter,
    // such as 0 or # with %s. A width without a letter, and a width or precision past 2147483647,
    // are refused too.
    const Case cases[] = {
        {"%5s", Arg(11, "ab"), true, "   ab"},
        {"%-5sEnd", Arg(11, "ab"), true, "ab   End"},
        {"%.1s", Arg(11, "abc"), true, "a"},
        {"%5.2S", Arg(11, "abc"), true, "   ab"},
        {"%4ls", Arg(11, "ab"), true, "  ab"},
        {"%08x", Num<int32_t>(5, 255), true, "000000ff"},
        {"%#x", Num<int32_t>(5, 255), true, "0xff"},
        {"%#o", Num<uint8_t>(2, 8), true, "010"},
        {"%+d", Num<int16_t>(3, 5), true, "+5"},
        {"% d", Num<int32_t>(5, 5), true, " 5"},
        {"%-4dEnd", Num<int32_t>(5, 7), true, "7   End"},
        {"%.3d", Num<int32_t>(7, 7), true, "007"},
        {"%5hd", Num<int32_t>(5, 70000), true, " 4464"},
        {"%12lu", Num<uint32_t>(8, 4000000000u), true, "  4000000000"},
        {"%#018llx", Num<uint64_t>(10, 255), true, "0x00000000000000ff"},
        {"%-16lldX", Num<int64_t>(9, -(int64_t(1) << 40)), true, "-1099511627776  X"},
        {"%5c", Num<int8_t>(1, 'k'), true, "    k"},
        // Another type prints as "<error>", unpadded.
        {"%9d", Num<int32_t>(13, 1), true, "<error>"},
        // Still refused: values the caller never passed, pointers, written counts, and what
        // printf leaves undefined.
        {"%5n", Num<int32_t>(5, 1), false, ""},
        {"%8p", Num<int32_t>(5, 1), false, ""},
        {"%*d", Num<int32_t>(5, 1), false, ""},
        {"%.*s", Arg(11, "abc"), false, ""},
        {"%-*s", Arg(11, "abc"), false, ""},
        {"%1$d", Num<int32_t>(5, 1), false, ""},
        {"%'d", Num<int32_t>(5, 1000), false, ""},
        {"%05s", Arg(11, "ab"), false, ""},
        {"%#s", Arg(11, "ab"), false, ""},
        {"%#d", Num<int32_t>(5, 1), false, ""},
        {"%05c", Num<int8_t>(1, 'k'), false, ""},
        {"%.2c", Num<int8_t>(1, 'k'), false, ""},
        {"%5", Num<int32_t>(5, 1), false, ""},
        {"%5.", Num<int32_t>(5, 1), false, ""},
        {"%2147483648d", Num<int32_t>(5, 1), false, ""},
        {"%.2147483648s", Arg(11, "ab"), false, ""},
        // The letter still has to agree with the value.
        {"%5d", Arg(11, "ab"), false, ""},
        {"%5s", Num<int32_t>(5, 1), false, ""},
    };
    for (const Case& c : cases) {
        char out[128] = "untouched";
        ArgumentInfo arg(c.arg);
        EXPECT_EQ(getStringFromFormat(out, c.conversion, &arg), c.ok) << c.conversion << " kind " << arg.kind;
        if (c.ok) {
            EXPECT_STREQ(out, c.text) << c.conversion;
        } else {
            EXPECT_STREQ(out, "untouched") << c.conversion;
        }
    }
}

TEST(EvArgumentFormat, SubstitutesThePlaceholderOfAPosition)
{
    ScopedCapturingDebugLog log;
    struct Case {
        const char* text;
        unsigned size;
        ArgumentInfo arg;
        int position;
        bool ok;
        const char* result;
    };
    const Case cases[] = {
        {"x [^1%s] y", 64, Arg(11, "ab"), 1, true, "x [ab] y"},
        {"^1%sRemote [^2%s]", 64, Arg(11, "m1"), 2, true, "^1%sRemote [m1]"},
        {"^1%sRemote [^2%s]", 64, Arg(11, ""), 1, true, "Remote [^2%s]"},
        {"n=^2%lu.", 64, Num<uint32_t>(8, 9), 2, true, "n=9."},
        {"no tag ^1%s", 64, Arg(11, "v"), 2, true, "no tag ^1%s"},
        {"^2d", 64, Arg(11, "v"), 2, false, "^2d"},
        {"^2%", 64, Arg(11, "v"), 2, false, "^2%"},
        {"^^1%s ^12%s", 64, Arg(11, "v"), 1, true, "^^1%s ^12%s"},
        // A message text's conversion is '%' and letters: a width there is no conversion.
        {"[^1%5s]", 64, Arg(11, "ab"), 1, false, "[^1%5s]"},
        // Exactly one byte too long for the buffer, then exactly fitting.
        {"[^1%s]", 6, Arg(11, "abcd"), 1, true, "[^1%s]"},
        {"[^1%s]", 7, Arg(11, "abcd"), 1, true, "[abcd]"},
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.size > 64 ? c.size : 64, '\0');
        strcpy(text.data(), c.text);
        ArgumentInfo arg(c.arg);
        EXPECT_EQ(formatMessageString(text.data(), c.size, &arg, c.position), c.ok) << c.text;
        EXPECT_STREQ(text.data(), c.result) << c.text;
    }
    // Malformed conversions fail without logging; only a kind that does not match its conversion
    // writes the log line checked below.
    EXPECT_TRUE(log->Lines().empty());

    char text[64] = "count [^1%d]";
    ArgumentInfo arg = Arg(11, "word");
    EXPECT_FALSE(formatMessageString(text, sizeof text, &arg, 1));
    EXPECT_STREQ(text, "count [^1%d]");
    const std::vector<CapturedLine> lines = log->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].function, "formatMessageString");
    // Joining the raw lines allows the message to span several captured lines.
    std::string raw;
    for (const std::string& line : log->RawLines())
        raw += line;
    EXPECT_NE(raw.find("An evParam does not match a format specifier in event message:\n[count [^1%d]].\nEngineer: "
                       "Check event and params in DB or another possibility is that an event message was added in "
                       "the middle of a .tab file."),
              std::string::npos)
        << raw;
    EXPECT_FALSE(formatMessageString(nullptr, 8, &arg, 1));
    EXPECT_FALSE(formatMessageString(text, sizeof text, nullptr, 1));
}

// An event record in a buffer of its full size, with entries written one after another.
class EventRecord {
public:
    EventRecord() : m_record(new MsgEvent()) {}
    MsgEvent* get() { return m_record.get(); }
    // Each entry has a 4-byte total size, a 4-byte type, and then its data. The write position
    // advances by the total, or by 8 when the total is smaller, so an entry shorter than its own
    // header is never overwritten by the next one.
    void Entry(uint32_t total, uint32_t type, const void* data, size_t bytes)
    {
        unsigned char* at = m_record->argData + m_offset;
        memcpy(at, &total, 4);
        memcpy(at + 4, &type, 4);
        memcpy(at + 8, data, bytes);
        m_offset += total >= 8 ? total : 8;
    }
    // A text's total is 8 header bytes, its characters and a NUL: "ab" gives 11.
    void Text(const std::string& text) { Entry(static_cast<uint32_t>(text.size() + 9), 11, text.c_str(), text.size() + 1); }

private:
    std::unique_ptr<MsgEvent> m_record;
    size_t m_offset = 0;
};

std::vector<ArgumentInfo*> Nodes(LL_HEADER* list)
{
    std::vector<ArgumentInfo*> nodes;
    // Each LL_HEADER is treated as the start of its ArgumentInfo node.
    for (LL_HEADER* at = list; at != nullptr; at = at->next)
        nodes.push_back(reinterpret_cast<ArgumentInfo*>(at));
    return nodes;
}

TEST(EvArgumentFormat, UnpacksTheArgumentsOfAnEventRecord)
{
    EventRecord record;
    record.Text("ab");
    const int32_t seven = 7;
    record.Entry(12, 5, &seven, 4);
    record.get()->argCount = 2;
    LL_HEADER* list = nullptr;
    ASSERT_TRUE(GetEventMessageArguments(record.get(), &list));
    std::vector<ArgumentInfo*> nodes = Nodes(list);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->kind, 11);
    EXPECT_EQ(nodes[0]->length, 3u);
    EXPECT_STREQ(nodes[0]->data, "ab");
    EXPECT_EQ(nodes[1]->kind, 5);
    EXPECT_EQ(nodes[1]->length, 4u);
    char out[32];
    EXPECT_STREQ(formatArgument(nodes[1], out, false), "7");

    // Appended behind what the list already holds.
    ASSERT_TRUE(GetEventMessageArguments(record.get(), &list));
    EXPECT_EQ(Nodes(list).size(), 4u);
    EvLinkedListDeleteAll(&list);

    // A count of three whose second entry is shorter than its header: one entry.
    EventRecord broken;
    broken.Text("first");
    // The total of 4 is shorter than the 8-byte header, so the walk stops there and "third" is
    // never read.
    broken.Entry(4, 5, &seven, 0);
    broken.Text("third");
    broken.get()->argCount = 3;
    ASSERT_TRUE(GetEventMessageArguments(broken.get(), &list));
    EXPECT_EQ(Nodes(list).size(), 1u);
    EvLinkedListDeleteAll(&list);

    // No arguments at all, and a negative count.
    EventRecord none;
    ASSERT_TRUE(GetEventMessageArguments(none.get(), &list));
    // With the top bit set, the count reads as negative, and no node is made.
    none.get()->argCount = 0x80000000u;
    ASSERT_TRUE(GetEventMessageArguments(none.get(), &list));
    EXPECT_EQ(list, nullptr);
    // Both a null record and a null place for the list are refused.
    EXPECT_FALSE(GetEventMessageArguments(nullptr, &list));
    EXPECT_FALSE(GetEventMessageArguments(none.get(), nullptr));
}

TEST(EvArgumentFormat, ArgumentsNeverReachPastTheValueAreaOrTheRecord)
{
    // Data of 2,000 bytes keeps its first 1,023 and a NUL.
    EventRecord record;
    // 1999 characters and a NUL give 2000 bytes of data. The node keeps 1023 of them and a NUL,
    // and the walk still moves to the next entry by the full total.
    const std::string big(1999, 'b');
    record.Text(big);
    record.Text("after");
    record.get()->argCount = 2;
    LL_HEADER* list = nullptr;
    ASSERT_TRUE(GetEventMessageArguments(record.get(), &list));
    std::vector<ArgumentInfo*> nodes = Nodes(list);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->length, 1024u);
    EXPECT_EQ(std::string(nodes[0]->data), std::string(1023, 'b'));
    EXPECT_STREQ(nodes[1]->data, "after");
    EvLinkedListDeleteAll(&list);

    // An entry whose data would run past the argument area ends the walk.
    EventRecord tooLong;
    // An entry of 65,280 bytes is rejected, while one 4 bytes shorter fills the area exactly. That
    // leaves no room for a second header, whatever the count claims.
    tooLong.Entry(65280, 11, "x", 2);
    tooLong.get()->argCount = 1;
    ASSERT_TRUE(GetEventMessageArguments(tooLong.get(), &list));
    EXPECT_EQ(list, nullptr);
    EventRecord fits;
    fits.Entry(65276, 11, "x", 2);
    fits.get()->argCount = 5;
    ASSERT_TRUE(GetEventMessageArguments(fits.get(), &list));
    EXPECT_EQ(Nodes(list).size(), 1u) << "the whole area, then no room for another header";
    EvLinkedListDeleteAll(&list);
}

}  // namespace ev_argument_format_test

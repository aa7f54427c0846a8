/*
 * Fixes CJyString's behaviour across placeholder formatting, buffer growth and reuse, construction
 * from numbers and characters, copies, searching, trimming, caller-written buffers and quote-aware
 * tokenizing. Many checks read Buffer().Capacity() to pin the exact allocation rules, so a change
 * in growth policy shows up here first. Tokenize cases start from a vector holding "stale" to show
 * that the output is cleared before tokens are added.
 */
#include "foundation/CJyString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace c_jy_string_test {

// Copies each token with its stored length, so embedded NULs would survive the comparison.
std::vector<std::string> Texts(const std::vector<CJyString>& tokens)
{
    std::vector<std::string> out;
    for (const CJyString& t : tokens)
        out.emplace_back(t.c_str(), t.Length());
    return out;
}

using Texts_t = std::vector<std::string>;

TEST(CJyString, FormatPlaceholders)
{
    struct Row {
        const char* pattern;
        std::vector<CJyString> args;
        const char* expected;
    };
    // Placeholders are 1-based, and the pattern is scanned once, so "{2}{1}{2}" gives "bab". An
    // index that is zero, out of range, not all digits, too large to parse, or unclosed stays as
    // literal text. Stray braces around a valid placeholder are kept, and leading zeros are
    // accepted, so "{01}" is argument 1.
    const Row rows[] = {
        {"{1} of {2}", {"3", "7"}, "3 of 7"},
        {"{2}{1}{2}", {"a", "b"}, "bab"},
        {"{3}", {"a"}, "{3}"},
        {"{0}", {"a"}, "{0}"},
        {"{}", {"a"}, "{}"},
        {"a{1", {"x"}, "a{1"},
        {"{{1}", {"x"}, "{x"},
        {"}{1}}", {"x"}, "}x}"},
        {"{x}", {"x"}, "{x}"},
        {"{1a}", {"x"}, "{1a}"},
        {"{99999999999}", {"x"}, "{99999999999}"},
        {"{01}", {"x"}, "x"},
        {"", {"x"}, ""},
        {"{1}", {""}, ""},
    };
    for (const Row& row : rows)
        EXPECT_STREQ(CJyString::Format(row.pattern, row.args).c_str(), row.expected) << row.pattern;

    // The variadic form converts each argument through CJyString's constructors, so 2.5 prints as
    // "2.5"; two-digit indices work, with "{10}" taking the tenth argument.
    EXPECT_STREQ(CJyString::Format("{1}-{2}-{3}", 1, "b", 2.5).c_str(), "1-b-2.5");
    EXPECT_STREQ(CJyString::Format("{10}{1}", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten").c_str(), "ten1");
    EXPECT_STREQ(CJyString::Format("{4}", "1", "2", "3", "4").c_str(), "4");
}

TEST(CJyString, AppendGrowsInSteps)
{
    CJyString s("abc");
    // A constructed text gets exactly its length plus one for the NUL: 4 bytes for "abc".
    EXPECT_EQ(s.Buffer().Capacity(), 4u);
    s.Append("d", 1);
    // The first growth jumps straight to 256 bytes.
    EXPECT_EQ(s.Buffer().Capacity(), 256u);
    const char* block = s.c_str();
    while (s.Length() < 255)
        s.Append("x", 1);
    // Every append up to length 255 reused the block.
    EXPECT_EQ(s.c_str(), block);
    EXPECT_EQ(s.Buffer().Capacity(), 256u);
    // The 256th character needs a 257th byte, which no longer fits, so the block doubles to 512.
    s.Append("y", 1);
    EXPECT_EQ(s.Buffer().Capacity(), 512u);
    EXPECT_EQ(s.Length(), 256u);
    EXPECT_EQ(std::string(s.c_str()).substr(0, 4), "abcd");
    EXPECT_EQ(s.c_str()[255], 'y');

    // The block is sized from the declared count, and only the text up to its NUL is copied.
    CJyString t;
    // A count of 1000 needs 1001 bytes, rounded up to a capacity of 1024.
    t.Append("ab", 1000);
    EXPECT_STREQ(t.c_str(), "ab");
    EXPECT_EQ(t.Buffer().Capacity(), 1024u);
    // A null pointer appends nothing, through either Append or +=.
    t.Append(nullptr, 5);
    EXPECT_STREQ(t.c_str(), "ab");
    t += "cd";
    t += nullptr;
    EXPECT_STREQ(t.c_str(), "abcd");
}

TEST(CJyString, AppendRefusesACountThatWouldWrap)
{
    CJyString s("abc");
    // A count near the unsigned maximum would wrap once the length and the NUL are added, so the
    // append is skipped and both text and block stay as they were.
    s.Append("x", 0xFFFFFFFFu);
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_EQ(s.Buffer().Capacity(), 4u);
    // Here 3 plus the count plus 1 is 0xFFFFFF01, which still fits, but rounding it up to the next
    // growth step would not, so this append is skipped too.
    s.Append("x", 0xFFFFFFFFu - 256 - 3 + 1);
    EXPECT_STREQ(s.c_str(), "abc");
}

TEST(CJyString, AppendItsOwnText)
{
    CJyString s("abc");
    // The source points into the string's own 4-byte block, which must be replaced to hold 7
    // bytes, and the text still comes out whole.
    s.Append(s.c_str(), s.Length());
    EXPECT_STREQ(s.c_str(), "abcabc");
    s.Append(s.c_str(), s.Length());
    EXPECT_STREQ(s.c_str(), "abcabcabcabc");
    // Assigning a pointer into the string's own text also works, here dropping the first three
    // characters.
    s = s.c_str() + 3;
    EXPECT_STREQ(s.c_str(), "abcabcabc");
}

TEST(CJyString, Constructors)
{
    // A NUL character gives an empty string, and any other character a two-byte block.
    EXPECT_EQ(CJyString(static_cast<char>(0)).Length(), 0u);
    EXPECT_STREQ(CJyString('q').c_str(), "q");
    EXPECT_EQ(CJyString('q').Buffer().Capacity(), 2u);
    // An unsigned char is taken as a character, not as a number.
    EXPECT_STREQ(CJyString(static_cast<unsigned char>(0xE9)).c_str(), "\xE9");
    // Every integer width prints in decimal, including the extremes of short, unsigned long long
    // and long long.
    EXPECT_STREQ(CJyString(-5).c_str(), "-5");
    EXPECT_STREQ(CJyString(0.5).c_str(), "0.5");
    EXPECT_STREQ(CJyString(18446744073709551615ULL).c_str(), "18446744073709551615");
    EXPECT_STREQ(CJyString(static_cast<short>(-32768)).c_str(), "-32768");
    EXPECT_STREQ(CJyString(static_cast<unsigned short>(65535)).c_str(), "65535");
    EXPECT_STREQ(CJyString(4000000000u).c_str(), "4000000000");
    EXPECT_STREQ(CJyString(LLONG_MIN).c_str(), "-9223372036854775808");
    EXPECT_STREQ(CJyString(-7L).c_str(), "-7");
    EXPECT_STREQ(CJyString(7UL).c_str(), "7");
    // A null pointer gives an empty text; an empty text allocates nothing (capacity 0), yet c_str
    // still returns a valid pointer.
    EXPECT_STREQ(CJyString(static_cast<const char*>(nullptr)).c_str(), "");
    CJyString empty("");
    EXPECT_EQ(empty.Buffer().Capacity(), 0u);
    EXPECT_NE(empty.c_str(), nullptr);
}

TEST(CJyString, CopiesAndAssignments)
{
    CJyString withNul;
    // AssignBuffer takes an explicit count, so the embedded NUL is kept and the length is 5; the
    // copy constructor also keeps all 5 bytes.
    withNul.AssignBuffer("ab\0cd", 5);
    EXPECT_EQ(withNul.Length(), 5u);
    CJyString copy(withNul);
    EXPECT_EQ(copy.Length(), 5u);
    EXPECT_EQ(std::string(copy.c_str(), 5), std::string("ab\0cd", 5));
    // Assignment copies only up to the first NUL.
    CJyString assigned;
    assigned = withNul;
    EXPECT_EQ(assigned.Length(), 2u);
    // Self-assignment leaves the text unchanged.
    assigned = assigned;
    EXPECT_STREQ(assigned.c_str(), "ab");

    CJyString s("a longer text");
    const char* block = s.c_str();
    // A shorter assignment reuses the existing block; a longer one allocates exactly length plus
    // one, 36 bytes for the 35-character text.
    s = "short";
    EXPECT_EQ(s.c_str(), block);
    EXPECT_STREQ(s.c_str(), "short");
    s = "a text longer than the block it had";
    EXPECT_EQ(s.Buffer().Capacity(), 36u);
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s.Length(), 0u);
    // A count that would wrap leaves an empty string; a count shorter than the text copies only
    // that many bytes.
    s.AssignBuffer("xyz", 0xFFFFFFFFu);
    EXPECT_EQ(s.Length(), 0u);
    s.AssignBuffer("xyz", 2);
    EXPECT_STREQ(s.c_str(), "xy");
}

TEST(CJyString, HexText)
{
    // Hex output is lower case with no leading zeros, and AppendHexValue adds to the existing
    // text.
    EXPECT_STREQ(CJyString::ToHexString(255).c_str(), "ff");
    EXPECT_STREQ(CJyString::ToHexString(0).c_str(), "0");
    CJyString s("0x");
    s.AppendHexValue(255);
    EXPECT_STREQ(s.c_str(), "0xff");
    s.AppendHexValue(0xFFFFFFFFFFFFFFFFULL);
    EXPECT_STREQ(s.c_str(), "0xffffffffffffffffff");
}

TEST(CJyString, SearchAndSubstrings)
{
    CJyString s("a/b/c");
    // Find returns -1 when the start is at or past the end, except that an empty needle matches at
    // the end (5); a null needle and an empty string give -1.
    EXPECT_EQ(s.Find('/', 0), 1);
    EXPECT_EQ(s.Find('/', 2), 3);
    EXPECT_EQ(s.Find('/', 4), -1);
    EXPECT_EQ(s.Find('/', 6), -1);
    EXPECT_EQ(s.Find("b/", 0), 2);
    EXPECT_EQ(s.Find("", 5), 5);
    EXPECT_EQ(s.Find(static_cast<const char*>(nullptr), 0), -1);
    EXPECT_EQ(CJyString().Find('a', 0), -1);
    // The search starts at index length minus the second argument and runs backward, including
    // that index. With 0 it starts at 5 and finds 3, with 2 it starts at 3 and finds 3, with 3 it
    // starts at 2 and finds 1, and with 6 the start is below 0, giving -1.
    EXPECT_EQ(s.ReverseFind('/', 0), 3);
    EXPECT_EQ(s.ReverseFind('/', 2), 3);
    EXPECT_EQ(s.ReverseFind('/', 3), 1);
    EXPECT_EQ(s.ReverseFind('/', 6), -1);
    EXPECT_EQ(s.ReverseFind('x', 0), -1);
    EXPECT_EQ(s.ReverseFind("/c", 0), 3);
    EXPECT_EQ(s.ReverseFind("/c", 3), -1);
    EXPECT_EQ(s.ReverseFind("c/", 0), -1);

    CJyString abc("abc");
    // SubStr clamps a count past the end, even the unsigned maximum, to the remaining text; a
    // start at the end gives an empty string.
    EXPECT_STREQ(abc.SubStr(1, 0xFFFFFFFFu).c_str(), "bc");
    EXPECT_STREQ(abc.SubStr(0, 2).c_str(), "ab");
    EXPECT_STREQ(abc.SubStr(1, 100).c_str(), "bc");
    EXPECT_EQ(abc.SubStr(3, 1).Length(), 0u);
    EXPECT_STREQ(abc.ToUpper().c_str(), "ABC");
    EXPECT_STREQ(CJyString("AbC").ToLower().c_str(), "abc");

    // Safe_strcmp treats null as the empty text.
    EXPECT_EQ(CJyString::Safe_strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(CJyString::Safe_strcmp(nullptr, ""), 0);
    EXPECT_LT(CJyString::Safe_strcmp(nullptr, "a"), 0);
    EXPECT_GT(CJyString::Safe_strcmp("b", "a"), 0);
}

TEST(CJyString, Modifiers)
{
    CJyString s("a/b/c");
    // RemoveLastToken cuts at the last separator and leaves the text unchanged when there is none.
    s.RemoveLastToken('/');
    EXPECT_STREQ(s.c_str(), "a/b");
    s.RemoveLastToken('x');
    EXPECT_STREQ(s.c_str(), "a/b");
    // CheckAndAppendLastCharacter adds the character only when it is not already last, and leaves
    // an empty string empty.
    s.CheckAndAppendLastCharacter('/');
    EXPECT_STREQ(s.c_str(), "a/b/");
    s.CheckAndAppendLastCharacter('/');
    EXPECT_STREQ(s.c_str(), "a/b/");
    s.CheckAndRemoveLastCharacter('/');
    // Each remove takes off at most one trailing character, so this second call finds 'b' last and
    // does nothing.
    s.CheckAndRemoveLastCharacter('/');
    EXPECT_STREQ(s.c_str(), "a/b");
    CJyString empty;
    empty.CheckAndAppendLastCharacter('/');
    EXPECT_EQ(empty.Length(), 0u);

    CJyString abc("abc");
    // ChopAt at or past the length changes nothing, and an empty string can be chopped at 0.
    abc.ChopAt(3);
    EXPECT_STREQ(abc.c_str(), "abc");
    abc.ChopAt(4);
    EXPECT_STREQ(abc.c_str(), "abc");
    abc.ChopAt(1);
    EXPECT_STREQ(abc.c_str(), "a");
    CJyString().ChopAt(0);

    CJyString xs("xxx");
    // LTrim and RTrim work in place and return the string, and trimming every character leaves it
    // empty.
    EXPECT_EQ(xs.RTrim('x').Length(), 0u);
    xs = "xxx";
    EXPECT_EQ(xs.LTrim('x').Length(), 0u);
    xs = "xxaxx";
    EXPECT_STREQ(xs.LTrim('x').c_str(), "axx");
    EXPECT_STREQ(xs.RTrim('x').c_str(), "a");
    CJyString spaces(" \t a b \n");
    // LTrimAll and RTrimAll strip whitespace, tabs and newlines included, from one end each.
    EXPECT_STREQ(spaces.LTrimAll().c_str(), "a b \n");
    EXPECT_STREQ(spaces.RTrimAll().c_str(), "a b");
    CJyString().RTrimAll();

    // Clear keeps the block for reuse.
    CJyString kept("keep");
    kept.Clear();
    EXPECT_EQ(kept.Length(), 0u);
    EXPECT_STREQ(kept.c_str(), "");
    EXPECT_EQ(kept.Buffer().Capacity(), 5u);
}

TEST(CJyString, CallerWrittenBuffer)
{
    CJyString s("ab");
    // AllocateBuffer(2) on "ab" gives 3 bytes, room for two characters and the NUL; a larger
    // request gives at least that many.
    ASSERT_TRUE(s.AllocateBuffer(2));
    EXPECT_EQ(s.Buffer().Capacity(), 3u);
    ASSERT_TRUE(s.AllocateBuffer(64));
    ASSERT_GE(s.Buffer().Capacity(), 64u);
    strcpy(s.Buffer().Ptr(), "written by the caller");
    // After the caller writes into the block, ReCalculateLength scans up to the NUL and stores the
    // new length.
    EXPECT_EQ(s.ReCalculateLength(), 21u);
    EXPECT_STREQ(s.c_str(), "written by the caller");

    // A text without its NUL inside the part in use is cut at the last byte in use.
    CJyString unterminated;
    ASSERT_TRUE(unterminated.AllocateBuffer(4));
    memcpy(unterminated.Buffer().Ptr(), "abcd", 4);
    EXPECT_EQ(unterminated.ReCalculateLength(), 3u);
    EXPECT_STREQ(unterminated.c_str(), "abc");

    CJyString none;
    EXPECT_EQ(none.ReCalculateLength(), 0u);

    CJyString grown("x");
    grown.Append("y", 1);
    EXPECT_EQ(grown.Buffer().Capacity(), 256u);
    // ShrinkBufferToFit cuts the 256-byte block to length plus one, and on an empty string
    // releases it entirely.
    grown.ShrinkBufferToFit();
    EXPECT_EQ(grown.Buffer().Capacity(), 3u);
    EXPECT_STREQ(grown.c_str(), "xy");
    grown.Clear();
    grown.ShrinkBufferToFit();
    EXPECT_EQ(grown.Buffer().Capacity(), 0u);
}

TEST(CJyString, TokenizeWithOneQuotePair)
{
    struct Row {
        const char* text;
        bool keepEmpty;
        Texts_t expected;
    };
    // The quote mark is '"' for both ends, the escape is '\\' and the separator is '.'. Quoted
    // text keeps its separators, and an escaped quote or escape character is kept literally. An
    // unclosed quote runs to the end. Empty tokens between adjacent separators, or after a
    // trailing one, appear only with keepEmpty, and an empty text gives no tokens even then.
    const Row rows[] = {
        {"\"1.2\".3", false, {"1.2", "3"}},
        {"a\\.b", false, {"a", "b"}},
        {"a,,b", false, {"a,,b"}},
        {"a..b", false, {"a", "b"}},
        {"a..b", true, {"a", "", "b"}},
        {"a.", true, {"a", ""}},
        {"a.", false, {"a"}},
        {"", true, {}},
        {"\\\"x\\\".y", false, {"\"x\"", "y"}},
        {"a\\\\b", false, {"a\\b"}},
        {"\"a\\\"b\"", false, {"a\"b"}},
        {"\"open.ended", false, {"open.ended"}},
    };
    for (const Row& row : rows) {
        std::vector<CJyString> out = {"stale"};
        CJyString(row.text).Tokenize(out, '"', '"', '\\', '.', row.keepEmpty);
        EXPECT_EQ(Texts(out), row.expected) << row.text;
    }
    std::vector<CJyString> out;
    // A dotted version number splits into its four parts.
    CJyString("11.0.80.3").Tokenize(out, '"', '"', '\\', '.', false);
    EXPECT_EQ(Texts(out), (Texts_t{"11", "0", "80", "3"}));
}

TEST(CJyString, TokenizeWithSeparatorText)
{
    struct Row {
        const char* text;
        const char* separator;
        bool keepEmpty;
        Texts_t expected;
    };
    // A multi-character separator behaves like a single one, and text between '[' and ']' keeps
    // the separator inside it.
    const Row rows[] = {
        {"a::b::c", "::", false, {"a", "b", "c"}},
        {"a::::b", "::", false, {"a", "b"}},
        {"a::::b", "::", true, {"a", "", "b"}},
        {"a::", "::", true, {"a", ""}},
        {"[x::y]::z", "::", false, {"x::y", "z"}},
        {"a\\::b", "::", false, {"a", "b"}},
        // An empty separator ends at once with the whole text as one token.
        {"a::b", "", false, {"a::b"}},
        {"", "", false, {}},
    };
    for (const Row& row : rows) {
        std::vector<CJyString> out = {"stale"};
        CJyString(row.text).Tokenize(out, '[', ']', '\\', row.separator, row.keepEmpty);
        EXPECT_EQ(Texts(out), row.expected) << row.text;
    }
    std::vector<CJyString> out;
    // A null separator gives the whole text as one token.
    CJyString("a b").Tokenize(out, '[', ']', '\\', static_cast<const char*>(nullptr), false);
    EXPECT_EQ(Texts(out), (Texts_t{"a b"}));
}

TEST(CJyString, TokenizeWithQuotePairs)
{
    std::vector<CJyString> out;
    // With string arguments, quote marks pair by position, '(' with ')' and '[' with ']', so a ']'
    // inside parentheses is plain text and an escaped '(' opens nothing.
    CJyString("(a,b),[c]").Tokenize(out, "([", ")]", '\\', ',', false);
    EXPECT_EQ(Texts(out), (Texts_t{"a,b", "c"}));
    CJyString("(a]b),\\(c,d").Tokenize(out, "([", ")]", '\\', ',', false);
    EXPECT_EQ(Texts(out), (Texts_t{"a]b", "(c", "d"}));
    CJyString("a,,b").Tokenize(out, "(", ")", '\\', ',', true);
    EXPECT_EQ(Texts(out), (Texts_t{"a", "", "b"}));
    out = {"stale"};
    // When the opener and closer strings differ in length, or the openers are null, the output is
    // cleared and no tokens are added.
    CJyString("(a)").Tokenize(out, "([", ")", '\\', ',', false);
    EXPECT_TRUE(out.empty());
    CJyString("(a)").Tokenize(out, nullptr, ")", '\\', ',', false);
    EXPECT_TRUE(out.empty());
}

}  // namespace c_jy_string_test

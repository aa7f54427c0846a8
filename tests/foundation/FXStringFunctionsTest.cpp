/*
 * Exercises FXString's conversion, search, edit, split, join and text-forming helpers on narrow
 * and wide strings. Conversions between std::string and std::wstring use UTF-8 on the narrow side
 * and one wchar_t per code point on the wide side. Bad narrow input yields an empty result rather
 * than an error. Search helpers return a pointer into the text or an index, and a flag chooses
 * case-insensitive matching. Edit helpers report through a bool or a count whether anything
 * changed, and split-style helpers replace the output container's contents.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "foundation/FXString.h"

namespace fx_string_functions_test {

using Items = std::vector<std::string>;

TEST(FXStringConvert, Utf8AndUtf32RoundTrip)
{
    std::wstring wide(1000, L'\x20AC');
    std::string narrow = FXString::ToString(wide);
    // Each U+20AC takes three UTF-8 bytes, so 1000 of them give 3000 bytes.
    ASSERT_EQ(narrow.size(), 3000u);
    EXPECT_EQ(narrow.substr(0, 3), "\xE2\x82\xAC");
    EXPECT_EQ(FXString::ToWstring(narrow), wide);

    // The four-byte sequence becomes the single wchar_t 0x0001F600, so wide strings here hold
    // whole code points rather than surrogate pairs.
    EXPECT_EQ(FXString::ToWstring("a\xC3\xA9\xF0\x9F\x98\x80"), std::wstring(L"a\x00E9\x0001F600"));
    EXPECT_EQ(FXString::ToString(L"a\x00E9\x0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // The unsigned argument does not change anything.
    EXPECT_EQ(FXString::ToWstring(std::string("\xC3\xA9"), 1252u), L"\x00E9");
}

TEST(FXStringConvert, BadInputGivesAnEmptyResult)
{
    // A stray continuation byte and a sequence cut short at the end both empty the whole result,
    // not just the bad part.
    EXPECT_EQ(FXString::ToWstring("ab\x80"), L"");
    EXPECT_EQ(FXString::ToWstring("ab\xE2\x82"), L"");
    // Null pointers of either character type give an empty string in both directions.
    EXPECT_EQ(FXString::ToWstring(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(FXString::ToString(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(FXString::ToString(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(FXString::ToWstring(static_cast<const wchar_t*>(nullptr)), L"");
    // Every wide string converts: values that UTF-8 cannot carry become U+FFFD.
    EXPECT_EQ(FXString::ToString(std::wstring(1, static_cast<wchar_t>(-1))), "\xEF\xBF\xBD");
    // An embedded NUL ends the result.
    EXPECT_EQ(FXString::ToWstring(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(FXString::ToString(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(FXStringSearch, FindStringAndPosition)
{
    const char* text = "Hello World";
    // FindString returns a pointer into the searched text. Passing true as the third argument
    // makes the match ignore case.
    EXPECT_EQ(FXString::FindString(text, "World", false), text + 6);
    EXPECT_EQ(FXString::FindString(text, "world", false), nullptr);
    EXPECT_EQ(FXString::FindString(text, "WORLD", true), text + 6);
    // An empty pattern matches at the start of the text, even when the text is empty too.
    EXPECT_EQ(FXString::FindString(text, "", false), text);
    EXPECT_EQ(FXString::FindString("", "", false), std::string(""));
    // A pattern longer than the text gives nullptr, and so does a null text.
    EXPECT_EQ(FXString::FindString("ab", "abc", false), nullptr);
    EXPECT_EQ(FXString::FindString(static_cast<const char*>(nullptr), "a", false), nullptr);
    // FindStringPos returns an index. With case kept, "xc" skips the "Xb" at 1 and matches at 3.
    // Ignoring case, "XB" matches "Xb" at 1. No match gives -1.
    EXPECT_EQ(FXString::FindStringPos(std::string("aXbxc"), std::string("xc"), false), 3);
    EXPECT_EQ(FXString::FindStringPos(std::string("aXbxc"), std::string("XB"), true), 1);
    EXPECT_EQ(FXString::FindStringPos(std::string("abc"), std::string("d"), true), -1);
}

TEST(FXStringSearch, WideCaseInsensitiveSearchComparesWholeCharacters)
{
    // U+0141 and U+0161 share their low byte with 'A' and 'a': they must not match them.
    EXPECT_EQ(FXString::FindString(L"x\x0141", L"A", true), nullptr);
    EXPECT_EQ(FXString::FindString(L"x\x0161", L"a", true), nullptr);
    const wchar_t* text = L"xyzABC";
    // Case-insensitive search still finds ASCII letters in wide text: "abc" matches "ABC" at
    // offset 3.
    EXPECT_EQ(FXString::FindString(text, L"abc", true), text + 3);
    // With case ignored, a non-ASCII character still matches itself, here at index 1.
    EXPECT_EQ(FXString::FindStringPos(std::wstring(L"a\x20AC"), std::wstring(L"\x20AC"), true), 1);
}

TEST(FXStringEdit, PrefixesAndSuffixes)
{
    std::string s = "abc";
    // An empty prefix counts as removed (true, text unchanged) only on a non-empty string. On an
    // empty string it returns false.
    EXPECT_TRUE(FXString::RemoveLeft(s, ""));
    EXPECT_EQ(s, "abc");
    std::string empty;
    EXPECT_FALSE(FXString::RemoveLeft(empty, ""));
    // A string that does not start with the prefix stays as it is, and the call returns false.
    EXPECT_FALSE(FXString::RemoveLeft(s, "b"));
    EXPECT_TRUE(FXString::RemoveLeft(s, "ab"));
    EXPECT_EQ(s, "c");

    s = "Prefix.txt";
    // RemoveLeft compares case exactly, while the NoCase form drops the six leading characters
    // whatever their case.
    EXPECT_FALSE(FXString::RemoveLeft(s, "PREFIX"));
    EXPECT_TRUE(FXString::RemoveLeftNoCase(s, "PREFIX"));
    EXPECT_EQ(s, ".txt");
    // A suffix longer than the string is refused outright.
    EXPECT_FALSE(FXString::RemoveRight(s, "longer than text"));
    EXPECT_FALSE(FXString::RemoveRight(s, ".TXT"));
    EXPECT_TRUE(FXString::RemoveRightNoCase(s, ".TXT"));
    EXPECT_EQ(s, "");

    s = "/usr/bin";
    // Unlike RemoveLeft, ReplaceLeft returns false for an empty prefix.
    EXPECT_FALSE(FXString::ReplaceLeft(s, "", "x"));
    EXPECT_FALSE(FXString::ReplaceLeft(s, "/opt", "x"));
    EXPECT_TRUE(FXString::ReplaceLeft(s, "/usr", "/opt"));
    EXPECT_EQ(s, "/opt/bin");
    // Each call swaps one end: /opt/bin becomes /srv/bin, then /srv/lib, then /srv/share.
    EXPECT_TRUE(FXString::ReplaceLeftNoCase(s, "/OPT", "/srv"));
    EXPECT_TRUE(FXString::ReplaceRight(s, "bin", "lib"));
    EXPECT_TRUE(FXString::ReplaceRightNoCase(s, "LIB", "share"));
    EXPECT_EQ(s, "/srv/share");
    // A suffix longer than the text fails even when the replacement is empty.
    EXPECT_FALSE(FXString::ReplaceRight(s, "/srv/share/x", ""));

    std::wstring w = L"File.TXT";
    // The wide forms keep the same rules: ".TXT" goes despite the lower-case pattern, then "Fi"
    // becomes "Mi".
    EXPECT_TRUE(FXString::RemoveRightNoCase(w, L".txt"));
    EXPECT_TRUE(FXString::ReplaceLeft(w, L"Fi", L"Mi"));
    EXPECT_EQ(w, L"Mile");
}

TEST(FXStringEdit, ReplaceAll)
{
    std::string s = "aaa";
    // Scanning resumes after each inserted text, so a replacement containing the pattern is not
    // matched again. Three "a" give three replacements and "aaaaaa".
    EXPECT_EQ(FXString::ReplaceAll(s, "a", "aa", 0), 3);
    EXPECT_EQ(s, "aaaaaa");
    s = "a.b.c";
    // The last argument is the offset where scanning starts. From 2, the '.' at index 1 is skipped
    // and only the one at 3 changes.
    EXPECT_EQ(FXString::ReplaceAll(s, ".", "::", 2), 1);
    EXPECT_EQ(s, "a.b::c");
    // An empty pattern changes nothing and returns 0, and so does a start offset past the end.
    EXPECT_EQ(FXString::ReplaceAll(s, "", "x", 0), 0);
    EXPECT_EQ(FXString::ReplaceAll(s, ".", "x", 100), 0);
    s = "AbcxABCxabc";
    // NoCase matches all three spellings and writes the replacement exactly as given, without
    // rescanning it.
    EXPECT_EQ(FXString::ReplaceAllNoCase(s, "abc", "abcabc", 0), 3);
    EXPECT_EQ(s, "abcabcxabcabcxabcabc");
    // CopyAndReplaceAll leaves its argument alone and returns the changed copy.
    EXPECT_EQ(FXString::CopyAndReplaceAll(std::string("a-b-c"), "-", "+"), "a+b+c");
    std::wstring w = L"x\x20ACx";
    EXPECT_EQ(FXString::ReplaceAll(w, L"\x20AC", L"EUR", 0), 1);
    EXPECT_EQ(w, L"xEURx");
    // An empty replacement deletes the match, here found ignoring case.
    EXPECT_EQ(FXString::ReplaceAllNoCase(w, L"eur", L"", 0), 1);
}

TEST(FXStringEdit, CaseMapping)
{
    std::string s = "MiXed 1\xC3\xA9";
    // Case mapping touches only ASCII letters: the digit, the space and the two bytes after them
    // stay as they were.
    FXString::ToUpper(s);
    EXPECT_EQ(s, "MIXED 1\xC3\xA9");
    FXString::ToLower(s);
    EXPECT_EQ(s, "mixed 1\xC3\xA9");
    std::wstring w = L"AbC";
    FXString::ToLower(w);
    EXPECT_EQ(w, L"abc");
    FXString::ToUpper(w);
    EXPECT_EQ(w, L"ABC");
}

TEST(FXStringSplit, SplitCases)
{
    struct Row {
        const char* text;
        const char* delimiter;
        unsigned flags;
        Items expected;
    };
    // Without flags every delimiter makes an item, including empty ones. Flag 1 drops empty items
    // between delimiters but keeps a leading one, as the ",a" rows show. A multi-character
    // delimiter is matched as a whole, and empty text gives no items.
    const Row rows[] = {
        {"", ",", 0, {}},
        {"a,,b", ",", 0, {"a", "", "b"}},
        {"a,,b", ",", 1, {"a", "b"}},
        {"a,", ",", 0, {"a", ""}},
        {",a", ",", 0, {"", "a"}},
        {",a", ",", 1, {"", "a"}},
        {"a::b::::c", "::", 1, {"a", "b", "c"}},
        {"abc", ",", 0, {"abc"}},
        // An empty delimiter ends at once with the whole text as one item.
        {"a,b", "", 0, {"a,b"}},
        {"", "", 0, {}},
    };
    for (const Row& row : rows) {
        // Seeding out with "stale" shows that Split replaces the container's contents instead of
        // appending to them.
        Items out = {"stale"};
        FXString::Split(row.text, row.delimiter, out, row.flags);
        EXPECT_EQ(out, row.expected) << row.text << " at " << row.delimiter;
    }
    // Split is generic over the container (std::list as well as std::vector) and over narrow and
    // wide strings.
    std::list<std::string> list;
    FXString::Split("x y", " ", list, 0);
    EXPECT_EQ(list, (std::list<std::string>{"x", "y"}));
    std::vector<std::wstring> wide;
    FXString::Split(L"\x20AC;b", L";", wide, 0);
    EXPECT_EQ(wide, (std::vector<std::wstring>{L"\x20AC", L"b"}));
    std::list<std::wstring> wideList;
    FXString::Split(L"a", L"", wideList, 0);
    EXPECT_EQ(wideList, (std::list<std::wstring>{L"a"}));
}

TEST(FXStringSplit, SplitArgumentsKeepsQuotedArgumentsTogether)
{
    struct Row {
        const char* text;
        const char* separator;
        unsigned flags;
        Items expected;
    };
    // A quoted run becomes one item without its quotes, and an unclosed quote runs to the end.
    // Without flags two separators in a row give an empty item. With flag 1 empty items go, and
    // the doubled space inside the quotes comes back as one space. An empty separator returns the
    // text untouched, quotes included.
    const Row rows[] = {
        {"a \"b c\" d", " ", 0, {"a", "b c", "d"}},
        {"\"x y z\"", " ", 0, {"x y z"}},
        {"\"only\"", " ", 0, {"only"}},
        {"a \"open ended", " ", 0, {"a", "open ended"}},
        {"a  b", " ", 0, {"a", "", "b"}},
        {"a  \"b  c\"", " ", 1, {"a", "b c"}},
        {"", " ", 0, {}},
        {"\"a b\" c", "", 0, {"\"a b\" c"}},
    };
    for (const Row& row : rows) {
        Items out = {"stale"};
        FXString::SplitArguments(row.text, row.separator, out, row.flags);
        EXPECT_EQ(out, row.expected) << row.text;
    }
    std::list<std::string> list;
    FXString::SplitArguments("p \"q r\"", " ", list, 0);
    EXPECT_EQ(list, (std::list<std::string>{"p", "q r"}));
}

TEST(FXStringSplit, SplitPathsGivesEveryParentPrefix)
{
    Items out;
    // Each separator found adds the text before it, so "/a/b/c" gives the empty root, "/a" and
    // "/a/b", but never the whole path.
    FXString::SplitPaths("/a/b/c", "/", out, 0);
    EXPECT_EQ(out, (Items{"", "/a", "/a/b"}));
    // Text with no separator has no parent prefix. The result replaces what out held before.
    FXString::SplitPaths("abc", "/", out, 0);
    EXPECT_EQ(out, Items{});
    // Every character of the separator argument counts, so both backslash and slash end a prefix.
    FXString::SplitPaths("a\\b/c", "/\\", out, 0);
    EXPECT_EQ(out, (Items{"a", "a\\b"}));
    // An empty separator set yields nothing.
    FXString::SplitPaths("/a", "", out, 0);
    EXPECT_EQ(out, Items{});
}

TEST(FXStringSplit, Join)
{
    std::string out = "stale";
    // Join overwrites out, an empty list gives an empty string, and empty items still get their
    // separators.
    FXString::Join(Items{}, ",", out);
    EXPECT_EQ(out, "");
    FXString::Join(Items{"a", "", "b"}, ", ", out);
    EXPECT_EQ(out, "a, , b");
    FXString::Join(std::list<std::string>{"x"}, ",", out);
    EXPECT_EQ(out, "x");
    std::wstring wout;
    FXString::Join(std::vector<std::wstring>{L"a", L"b"}, L"/", wout);
    EXPECT_EQ(wout, L"a/b");

    // The ranged Join takes a start index and a count and puts the separator before each item,
    // which gives a leading "/". Here the empty item adds nothing, a count past the end is cut to
    // what remains, and a start at the end gives "".
    EXPECT_EQ(FXString::Join(Items{"usr", "bin"}, "/", 0, 2), "/usr/bin");
    EXPECT_EQ(FXString::Join(Items{"", "usr"}, "/", 0, 2), "/usr");
    EXPECT_EQ(FXString::Join(Items{"a", "b", "c"}, "/", 1, 10), "/b/c");
    EXPECT_EQ(FXString::Join(Items{"a", "b"}, "/", 2, 1), "");
}

TEST(FXStringText, GuidAndLuid)
{
    _GUID guid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // The GUID is written in braces with upper-case hex, and its last eight bytes are split two
    // and six.
    EXPECT_EQ(FXString::AsString(guid), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
    EXPECT_EQ(FXString::AsWstring(guid), L"{01234567-89AB-CDEF-0123-456789ABCDEF}");
    _LUID luid = {1, 2};
    // A LUID prints as (HighPart, LowPart), and {1, 2} sets LowPart 1 and HighPart 2.
    EXPECT_EQ(FXString::AsString(luid), "(0x2, 0x1)");
    EXPECT_EQ(FXString::AsWstring(luid), L"(0x2, 0x1)");
    _LUID negative = {0xFFFFFFFF, -1};
    // A HighPart of -1 prints as its 32-bit pattern 0xFFFFFFFF, the same as the unsigned LowPart.
    EXPECT_EQ(FXString::AsString(negative), "(0xFFFFFFFF, 0xFFFFFFFF)");
}

}  // namespace fx_string_functions_test

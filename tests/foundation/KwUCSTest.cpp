/*
 * Tests the UCS-2 string type and the conversions between UTF-8, UCS-2/UTF-16 and the locale's
 * multibyte form. Both KwUCS and its twin TempKwUCS are covered. Units builds a ucs2_string from a
 * list, and Thrown captures the KwException a call raises, so each case can check its message,
 * function, file and errno. The multibyte answers depend on the locale in force, so those tests
 * run under scoped C.UTF-8, C and generated Latin-1 locales. The last tests check how KwUCS logs
 * its locale probe, probes again after a locale change without a leak, and gives each thread the
 * same answer.
 */
#include "foundation/KwUCS.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "common/LeakCheck.h"
#include "common/TestLocale.h"
#include "foundation/KwException.h"

using ::testing::HasSubstr;

namespace kw_ucs_test {

// The list is copied into a vector because ucs2_string is built from a pointer and an int count.
ucs2_string Units(std::initializer_list<ucs2_char> units)
{
    std::vector<ucs2_char> v(units);
    return ucs2_string(v.data(), static_cast<int>(v.size()));
}

// Runs call and returns the exception it throws; fails the test when it throws none.
template <typename Call>
KwException Thrown(Call call)
{
    try {
        call();
    } catch (const KwException& e) {
        // Returned by value, so the test keeps its own copy after the catch block ends.
        return e;
    }
    ADD_FAILURE() << "no KwException";
    // A placeholder, so the function still returns after the failure is recorded.
    return KwException("", "", "", 0, 0);
}

TEST(ucs2_string, IndexesUpToTheTerminator)
{
    ucs2_string s = Units({'a', 'b'});
    EXPECT_EQ(s.length(), 2);
    EXPECT_EQ(s[1], 'b');
    // Index length is allowed and reads the terminating 0; length + 1 and negative indexes throw.
    EXPECT_EQ(s[2], 0);
    KwException e = Thrown([&] { s[3]; });
    EXPECT_STREQ(e.func_name, "ucs2_string:operator[]");
    EXPECT_STREQ(e.message, "Invalid index value.");
    EXPECT_STREQ(e.file_name, "KwUCS");
    EXPECT_EQ(e.line, 151);
    EXPECT_EQ(e.err_no, -1);
    EXPECT_THROW(s[-1], KwException);
}

TEST(ucs2_string, GrowsInSteps)
{
    struct Case {
        int size;
        int allocated;
    } cases[] = {{0, 1}, {1, 64}, {40, 128}, {100, 192}};
    for (const Case& c : cases) {
        ucs2_string s;
        s.resize(c.size);
        EXPECT_EQ(s.allocated(), c.allocated) << c.size;
        EXPECT_EQ(s.length(), c.size);
        EXPECT_EQ(s[c.size], 0);
    }
    ucs2_string grown;
    grown.resize(1);
    // 40 units fit in the 64 already allocated by resize(1), so no larger block is taken, unlike
    // the 128 a fresh resize to 40 gives.
    grown.resize(40);
    EXPECT_EQ(grown.allocated(), 64);
    EXPECT_THROW(grown.resize(-1), KwException);

    ucs2_string t = Units({'x'});
    t += static_cast<ucs2_char>('y');
    EXPECT_EQ(t.allocated(), 66);
    // Appending t to itself must give two copies of its two units, followed by a terminator.
    t += t;
    EXPECT_EQ(t, Units({'x', 'y', 'x', 'y'}));
    EXPECT_EQ(t.c_str()[4], 0);
    EXPECT_NE(t, Units({'x', 'y', 'x'}));
}

TEST(KwUCS, IsUtfFollowsTheLeadByteRule)
{
    struct Case {
        const char* bytes;
        bool expected;
    } cases[] = {
        {"plain", true},           {"\xC0\x80", true},          {"\xF4\x90\x80\x80", true},
        {"\xFC\x80\x80\x80\x80\x80", true}, {"\x80", false},   {"\xC3", false},
        {"\xC3\x41", false},       {"\xFE", false},             {"\xE2\x80", false},
    };
    // isUtf looks only at lead and continuation byte counts, so some inputs that decodeUtf below
    // rejects still pass here.
    for (const Case& c : cases)
        EXPECT_EQ(KwUCS::isUtf(c.bytes), c.expected) << c.bytes;
}

TEST(KwUCS, DecodeUtfCountsAndStops)
{
    struct Case {
        const char* bytes;
        int capacity;
        bool ok;
        std::vector<ucs2_char> units;
    } cases[] = {
        {"a\xC3\xA9", 10, true, {'a', 0xE9}},
        {"\xF0\x9F\x98\x80", 10, true, {0xD83D, 0xDE00}},
        {"\xC0\x80x", 10, true, {0, 'x'}},            // overlong accepted
        {"a\xC3", 10, true, {'a'}},                   // cut short by the end: dropped
        {"a\xC3" "b", 10, false, {'a'}},              // missing continuation
        {"a\x80", 10, false, {'a'}},                  // stray continuation byte
        {"\xF4\x90\x80\x80", 10, false, {}},          // above U+10FFFF
        {"abcd", 3, true, {'a', 'b'}},                // buffer filled exactly
        {"a\xF0\x9F\x98\x80", 3, false, {'a'}},       // the pair and the 0 do not fit
    };
    for (const Case& c : cases) {
        // Filling with 0xFFFF shows, after the call, that a 0 was written right after the last
        // unit.
        std::vector<ucs2_char> buffer(static_cast<size_t>(c.capacity), 0xFFFF);
        // count goes in as the capacity in units, including room for the terminator, and comes out
        // as the number of units written.
        int count = c.capacity;
        EXPECT_EQ(KwUCS::decodeUtf(buffer.data(), &count, c.bytes), c.ok) << c.bytes;
        ASSERT_EQ(count, static_cast<int>(c.units.size())) << c.bytes;
        EXPECT_TRUE(std::equal(c.units.begin(), c.units.end(), buffer.begin())) << c.bytes;
        EXPECT_EQ(buffer[static_cast<size_t>(count)], 0) << c.bytes;
    }
}

TEST(KwUCS, EncodeUtfHandlesSurrogatesAndRoom)
{
    struct Case {
        std::vector<ucs2_char> units;
        int capacity;
        bool ok;
        std::string bytes;
    } cases[] = {
        {{'a', 0xE9, 0x20AC}, 16, true, "a\xC3\xA9\xE2\x82\xAC"},
        {{0xD83D, 0xDE00}, 16, true, "\xF0\x9F\x98\x80"},
        {{'a', 0xD83D}, 16, true, "a"},              // a high surrogate at the end
        {{0xD83D, 'a'}, 16, false, ""},              // high surrogate without its pair
        {{0xDC00}, 16, true, "\xED\xB0\x80"},        // lone low surrogate passes
        {{'a', 'b', 'c'}, 3, true, "ab"},            // filled exactly
        {{'a', 0xE9}, 3, false, "a"},                // the character does not fit whole
    };
    for (const Case& c : cases) {
        std::vector<ucs2_char> source = c.units;
        source.push_back(0);
        std::string buffer(static_cast<size_t>(c.capacity), 'X');
        // size works the same way in bytes: capacity in, bytes written out, with a terminator
        // always at buffer[size].
        int size = c.capacity;
        EXPECT_EQ(KwUCS::encodeUtf(&buffer[0], &size, source.data()), c.ok) << c.bytes;
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(size)), c.bytes);
        EXPECT_EQ(buffer[static_cast<size_t>(size)], '\0');
    }
}

TEST(KwUCS, UtfToUcsDropsACutSequenceAndRejectsValuesAboveUnicode)
{
    // A sequence cut short by the end of the text is dropped without error, and empty input gives
    // an empty string.
    EXPECT_EQ(TempKwUCS::utfToUcs("a\xC3"), Units({'a'}));
    EXPECT_EQ(KwUCS::utfToUcs(""), ucs2_string());

    // The twins report failures under different function and file names, so each is checked on its
    // own.
    KwException temp = Thrown([] { TempKwUCS::utfToUcs("\xF4\x90\x80\x80"); });
    EXPECT_STREQ(temp.message, "String \"\xF4\x90\x80\x80\" is not in UTF-8 format.");
    EXPECT_STREQ(temp.func_name, "static ucs2_string TempKwUCS::utfToUcs(const char*)");
    EXPECT_STREQ(temp.file_name, "UCS");
    EXPECT_EQ(temp.line, 570);
    EXPECT_EQ(temp.err_no, -1);

    KwException base = Thrown([] { KwUCS::utfToUcs("x\xFF"); });
    EXPECT_STREQ(base.func_name, "KwUCS::utfToUcs");
    EXPECT_STREQ(base.file_name, "KwUCS");
    EXPECT_EQ(base.line, 554);
}

TEST(KwUCS, UcsToUtfRoundTripsAndRejectsBrokenPairs)
{
    const char* text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    // Converting there and back must give the same bytes, including a character that needs a
    // surrogate pair.
    EXPECT_EQ(KwUCS::ucsToUtf(KwUCS::utfToUcs(text).c_str()), text);
    KwException e = Thrown([] { TempKwUCS::ucsToUtf(Units({0xD800, 'a'}).c_str()); });
    EXPECT_STREQ(e.message, "The source string is not in UCS-2/UTF-16 format.");
    EXPECT_STREQ(e.func_name, "static std::string TempKwUCS::ucsToUtf(const ucs2_char*)");
    EXPECT_EQ(e.line, 595);
}

TEST(KwUCS, LongNamesKeepEveryUnit)
{
    // More units than a 16-bit count can hold.
    std::string text;
    for (int i = 0; i < 70000; ++i)
        text += "\xC3\xA9";
    ucs2_string units = KwUCS::utfToUcs(text.c_str());
    EXPECT_EQ(units.length(), 70000);
    // The way back must rebuild all 140000 bytes.
    EXPECT_EQ(KwUCS::ucsToUtf(units.c_str()), text);
}

TEST(KwUCS, IsoLatin1FormsMapBytesToUnits)
{
    // The Latin-1 forms map each byte to the unit of the same value, and back again keep only the
    // low byte, so 0x1E9 comes out as 0xE9.
    EXPECT_EQ(KwUCS::mbeToUcsIsoLatin1("a\xE9"), Units({'a', 0xE9}));
    EXPECT_EQ(KwUCS::ucsToMbeIsoLatin1(Units({'a', 0x1E9}).c_str()), "a\xE9");
}

TEST(KwUCS, Utf8LocaleTwinsDiffer)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    // Asked first, before any conversion.
    EXPECT_TRUE(TempKwUCS::isMbeUtf());
    EXPECT_TRUE(KwUCS::isMbeUtf());

    const char* notUtf8 = "ab\xE9" "c";
    // Under a UTF-8 locale, TempKwUCS passes bytes through unchecked in both directions.
    // KwUCS::utfToMbe checks them and throws.
    EXPECT_EQ(TempKwUCS::utfToMbe(notUtf8), notUtf8);
    EXPECT_EQ(TempKwUCS::mbeToUtf(notUtf8), notUtf8);
    KwException e = Thrown([&] { KwUCS::utfToMbe(notUtf8); });
    EXPECT_THAT(e.message, HasSubstr("is not in UTF-8 format."));

    EXPECT_EQ(KwUCS::utfToMbe("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(TempKwUCS::mbeToUcs("\xC3\xA9"), Units({0xE9}));
}

TEST(KwUCS, MbeDecodingFailuresNameTheRest)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    // The message quotes the input from the failing byte onward: just the cut-off byte for an
    // incomplete sequence, and the bad byte with what follows for an invalid one.
    KwException incomplete = Thrown([] { KwUCS::mbeToUcsWchar("ab\xC3"); });
    EXPECT_STREQ(incomplete.message,
                 "MBE to UCS conversion failed (\xC3): Incomplete MBE byte sequence. MBE string is incompatible with "
                 "the current system locale.");
    EXPECT_STREQ(incomplete.func_name, "KwUCS::mbeToUcsWchar");
    EXPECT_EQ(incomplete.line, 602);
    KwException invalid = Thrown([] { TempKwUCS::mbeToUcsWchar("a\xFFz"); });
    EXPECT_STREQ(invalid.message,
                 "MBE to UCS conversion failed (\xFFz): Invalid MBE byte sequence. MBE string is incompatible with the "
                 "current system locale.");
    EXPECT_EQ(invalid.line, 630);
    // A character beyond 16 bits comes back from the wchar path as a surrogate pair.
    EXPECT_EQ(KwUCS::mbeToUcsWchar("\xF0\x9F\x98\x80"), Units({0xD83D, 0xDE00}));
}

TEST(KwUCS, AsciiLocaleCannotRepresentAccents)
{
    kwtest::ScopedLocale locale("C");
    ASSERT_TRUE(locale.ok());
    EXPECT_FALSE(KwUCS::isMbeUtf());
    // The C locale has no byte for the unit, so both twins throw, each reporting its own location.
    KwException e = Thrown([] { KwUCS::ucsToMbe(Units({0xE9}).c_str()); });
    EXPECT_STREQ(e.message,
                 "UCS to MBE conversion failed: One of UCS-2 characters does not have MBE representation in the "
                 "current locale.");
    EXPECT_STREQ(e.func_name, "KwUCS::ucsToMbeWchar");
    EXPECT_EQ(e.line, 651);
    KwException temp = Thrown([] { TempKwUCS::ucsToMbe(Units({0xE9}).c_str()); });
    EXPECT_EQ(temp.line, 678);
}

TEST(KwUCS, Latin1LocaleConvertsBothWays)
{
    const std::string& name = kwtest::Latin1LocaleName();
    // Latin1LocaleName is empty when no such locale could be made, and the test then fails instead
    // of running in the wrong locale.
    ASSERT_FALSE(name.empty()) << "localedef could not make an ISO-8859-1 locale";
    kwtest::ScopedLocale locale(name);
    ASSERT_TRUE(locale.ok());
    EXPECT_FALSE(TempKwUCS::isMbeUtf());
    EXPECT_EQ(TempKwUCS::utfToMbe("ab\xC3\xA9" "c"), "ab\xE9" "c");
    EXPECT_EQ(KwUCS::mbeToUtf("ab\xE9" "c"), "ab\xC3\xA9" "c");
    EXPECT_EQ(TempKwUCS::mbeToUcs("\xE9"), Units({0xE9}));
    // A character with no Latin-1 byte makes utfToMbe throw.
    EXPECT_THROW(KwUCS::utfToMbe("\xE2\x82\xAC"), KwException);
}

TEST(KwUCS, OnlyTheBaseLibraryProbeLogsWhatItFinds)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    // TempKwUCS answers without logging. KwUCS logs three lines from one probe, and its second
    // call adds none, so the result is reused while the locale stays the same.
    ScopedCapturingDebugLog log;
    EXPECT_TRUE(TempKwUCS::isMbeUtf());
    EXPECT_TRUE(log->Lines().empty());
    EXPECT_TRUE(KwUCS::isMbeUtf());
    EXPECT_TRUE(KwUCS::isMbeUtf());
    std::vector<CapturedLine> lines = log->Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const CapturedLine& line : lines) {
        EXPECT_EQ(line.function, "KwUCS::init_static");
        EXPECT_EQ(line.level, 0);
    }
    EXPECT_EQ(lines[0].text, "Native charset=\"UTF-8\".");
    EXPECT_THAT(lines[1].text, HasSubstr("Great! This system is using ISO/IEC 10646 character set for wchar_t."));
    EXPECT_EQ(lines[2].text, "MBE happens to be UTF-8. Will use strcpy for MBE<=>UTF-8 conversion.");
}

TEST(KwUCS, ProbingAgainKeepsNoCopyOfTheOldCodeSet)
{
    {
        kwtest::ScopedLocale locale("C.UTF-8");
        ASSERT_TRUE(locale.ok());
        EXPECT_TRUE(KwUCS::isMbeUtf());
    }
    kwtest::ScopedLocale locale("C");
    ASSERT_TRUE(locale.ok());
    // After the locale changes, KwUCS probes again and gives the new answer. NoLeaksSoFar then
    // checks that the earlier probe left nothing allocated.
    EXPECT_FALSE(KwUCS::isMbeUtf());
    EXPECT_TRUE(kwtest::NoLeaksSoFar());
}

TEST(KwUCS, ProbeRunsOnceAcrossThreads)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and -1 marks a thread that never answered.
    std::vector<int> answers(8, -1);
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&answers, i] { answers[i] = KwUCS::isMbeUtf() ? 1 : 0; });
    for (std::thread& t : threads)
        t.join();
    for (int answer : answers)
        EXPECT_EQ(answer, 1);
}

}  // namespace kw_ucs_test

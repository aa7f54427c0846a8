/*
 * Covers KWPlatformInfo's section-level accessors, which take names such as "Base", turn them into
 * "~" keys and then use the registry layer. It also covers the typed values built on them: strings
 * that must fit exactly, 32- and 64-bit numbers, booleans, separator-split lists, directories, and
 * multi-strings stored as "REG_MULTI_SZ:" text with "\0" escapes. Each test either writes raw text
 * with put and checks what the accessor parses, or writes through the accessor and inspects the
 * stored text.
 */
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPlatformInfo.h"

namespace kw_platform_info_values_test {

const char* const kBase = "Orvanta/Instance001/Base";

class KWPlatformInfoValuesTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        KWPI_Focus::setFocus("Instance001");
        // info is built with the fixture, before the process focus is set above, so it has to be
        // refocused here.
        info.setToDefaultFocus();
    }
    KWPlatformInfo info;
};

TEST_F(KWPlatformInfoValuesTest, SectionNamesAndKeys)
{
    // A null or empty section means the instance key "~". A leading "~" is not doubled, and
    // getSectionName joins its parts with "/".
    EXPECT_EQ(info.sectionNameToKey(nullptr), "~");
    EXPECT_EQ(info.sectionNameToKey(""), "~");
    EXPECT_EQ(info.sectionNameToKey("Base"), "~Base");
    EXPECT_EQ(info.sectionNameToKey("~Base"), "~Base");
    EXPECT_EQ(info.getSectionName("Machines", "client1"), "Machines/client1");
    EXPECT_EQ(info.getSectionName("Machines", nullptr), "Machines");

    put("Orvanta/Instance001", "sTop", "top");
    put("Orvanta/Instance001/Machines/client1", "sHOSTNAME", "h1");
    std::string out;
    // A null section reads fields of the instance key itself.
    EXPECT_TRUE(info.getString(nullptr, "sTop", &out));
    EXPECT_EQ(out, "top");
    EXPECT_TRUE(info.getString(info.getSectionName("Machines", "client1").c_str(), "sHOSTNAME", &out));
    EXPECT_EQ(out, "h1");
}

TEST_F(KWPlatformInfoValuesTest, StringsNeverComeBackCut)
{
    put(kBase, "s15", std::string(15, 'a'));
    put(kBase, "s16", std::string(16, 'b'));
    char buffer[16];
    int len = sizeof(buffer);
    // 15 characters and a NUL fill all 16 bytes, and len reports 16.
    ASSERT_TRUE(info.getString("Base", "s15", buffer, &len));
    EXPECT_EQ(len, 16);
    EXPECT_EQ(std::string(buffer), std::string(15, 'a'));

    memset(buffer, 'z', sizeof(buffer));
    // 16 characters need 17 bytes, so the read fails with -4 and the buffer stays untouched. The
    // int-size overload and a null len pointer are refused too.
    EXPECT_FALSE(info.getString("Base", "s16", buffer, &len));
    EXPECT_EQ(info.lastError, -4);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(16, 'z'));
    EXPECT_FALSE(info.getString("Base", "s16", buffer, static_cast<int>(sizeof(buffer))));
    EXPECT_FALSE(info.getString("Base", "s16", buffer, nullptr));

    put(kBase, "padded", "\t x y \t\r");
    put(kBase, "padded2", "x y \t ");
    std::string out;
    // Trimming strips only spaces and tabs. "\r" is neither, so nothing after "y" is removed,
    // while the leading "\t " goes.
    ASSERT_TRUE(info.getStringTrim("Base", "padded", &out));
    EXPECT_EQ(out, "x y \t\r") << "a carriage return stays";
    ASSERT_TRUE(info.getStringTrim("Base", "padded2", &out));
    EXPECT_EQ(out, "x y");

    ASSERT_TRUE(info.setString("Base", "sNew", "value", 1));
    EXPECT_EQ(stored(kBase, "sNew"), "value");
    ASSERT_TRUE(info.setValue("Base", "sNew2", std::string("v2")));
    ASSERT_TRUE(info.setValue("Base", "sNew3", "v3", 0));
    EXPECT_EQ(stored(kBase, "sNew3"), "v3");
}

TEST_F(KWPlatformInfoValuesTest, NumbersAreSigned32BitTexts)
{
    // Numbers are stored as signed 32-bit text: 3000000000 - 4294967296 = -1294967296, and
    // 4294967295 is stored as "-1".
    ASSERT_TRUE(info.setNumber("Base", "n", 3000000000UL));
    EXPECT_EQ(stored(kBase, "n"), "-1294967296");
    ASSERT_TRUE(info.setNumber("Base", "n", 4294967295UL));
    EXPECT_EQ(stored(kBase, "n"), "-1");
    unsigned long out = 0;
    ASSERT_TRUE(info.getNumber("Base", "n", &out));
    // "-1" reads back as the unsigned 4294967295.
    EXPECT_EQ(out, 4294967295UL);
    ASSERT_TRUE(info.setValue("Base", "n2", 7UL));
    ASSERT_TRUE(info.getValue("Base", "n2", out));
    EXPECT_EQ(out, 7UL);

    struct Case {
        const char* text;
        bool ok;
        unsigned long value;
    };
    // "yes" fails and leaves out at 99. An empty text reads as 0 and succeeds.
    const Case cases[] = {{"0x10", true, 16}, {"yes", false, 99}, {"", true, 0}};
    for (const Case& c : cases) {
        put(kBase, "n", c.text);
        out = 99;
        EXPECT_EQ(info.getNumber("Base", "n", &out), c.ok) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    EXPECT_EQ(info.lastErrorText, "Field n in key ~Base is not a number.");

    put(kBase, "b", "2");
    bool flag = false;
    // Any nonzero number, such as 2, reads as true, and a text that is not a number fails with -1.
    // setBoolean writes "1" or "0".
    ASSERT_TRUE(info.getBoolean("Base", "b", &flag));
    EXPECT_TRUE(flag);
    put(kBase, "b", "yes");
    flag = false;
    EXPECT_FALSE(info.getBoolean("Base", "b", &flag));
    EXPECT_EQ(info.lastError, -1);
    ASSERT_TRUE(info.setBoolean("Base", "b", true));
    EXPECT_EQ(stored(kBase, "b"), "1");
    ASSERT_TRUE(info.setBoolean("Base", "b", false));
    EXPECT_EQ(stored(kBase, "b"), "0");
    EXPECT_FALSE(info.getNumber("Base", "absent", &out));
    EXPECT_EQ(info.lastError, -3);
}

TEST_F(KWPlatformInfoValuesTest, SixtyFourBitNumbersComeBackAsWritten)
{
    // 64-bit values are stored as unsigned decimal text, so the largest one comes back unchanged.
    ASSERT_TRUE(info.setLongLong("Base", "big", 18446744073709551615ULL));
    EXPECT_EQ(stored(kBase, "big"), "18446744073709551615");
    unsigned long long out = 0;
    ASSERT_TRUE(info.getLongLong("Base", "big", &out));
    EXPECT_EQ(out, 18446744073709551615ULL);
    ASSERT_TRUE(info.setValue("Base", "big", 9223372036854775808ULL));
    ASSERT_TRUE(info.getValue("Base", "big", out));
    EXPECT_EQ(out, 9223372036854775808ULL);

    struct Case {
        const char* text;
        unsigned long long value;
    };
    // Unlike getNumber, these reads always succeed on present text. Trailing letters are dropped,
    // "-5" wraps to 2^64 - 5, an overlong negative clamps to LLONG_MIN, and text without digits
    // gives 0.
    const Case cases[] = {
        {"12abc", 12},
        {"  -5", static_cast<unsigned long long>(-5LL)},
        {"+7", 7},
        {"-99999999999999999999", static_cast<unsigned long long>(LLONG_MIN)},
        {"abc", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        put(kBase, "ll", c.text);
        ASSERT_TRUE(info.getLongLong("Base", "ll", &out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    EXPECT_FALSE(info.getLongLong("Base", "absent", &out));
}

TEST_F(KWPlatformInfoValuesTest, ListsSplitAtEverySeparatorInTurn)
{
    put(kBase, "list", "a,b;c|d");
    std::vector<std::string> out = {"stale"};
    // With a null separator list, ",", ";" and "|" are applied one pass each, and every pass
    // splits all the pieces left by the one before.
    ASSERT_TRUE(info.getStringList("Base", "list", out, nullptr));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "d"}));

    put(kBase, "list", "\"x;y\",z");
    ASSERT_TRUE(info.getStringList("Base", "list", out, nullptr));
    EXPECT_EQ(out, (std::vector<std::string>{"x", "y", "z"})) << "a pass drops the quotes, so a later pass splits the piece";

    std::vector<std::string> comma = {","};
    // With only "," given, there is no ";" pass, so the quoted "x;y" survives whole.
    ASSERT_TRUE(info.getStringList("Base", "list", out, &comma));
    EXPECT_EQ(out, (std::vector<std::string>{"x;y", "z"}));

    out = {"kept"};
    // A failed read leaves the vector untouched.
    EXPECT_FALSE(info.getStringList("Base", "absent", out, nullptr));
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
}

TEST_F(KWPlatformInfoValuesTest, DirectoriesAreKeptExactly)
{
    // The trailing slash is kept, and a null output pointer is accepted.
    ASSERT_TRUE(info.setDirectory("Base", "dHOME", "/opt/x/", 0));
    std::string out;
    ASSERT_TRUE(info.getDirectory("Base", "dHOME", &out));
    EXPECT_EQ(out, "/opt/x/");
    EXPECT_TRUE(info.getDirectory("Base", "dHOME", nullptr));

    // 1,024 characters are the most a directory can hold: one more fails with -4.
    put(kBase, "d1024", "/" + std::string(1023, 'd'));
    put(kBase, "d1025", "/" + std::string(1024, 'd'));
    ASSERT_TRUE(info.getDirectory("Base", "d1024", &out));
    EXPECT_EQ(out.size(), 1024U);
    EXPECT_FALSE(info.getDirectory("Base", "d1025", &out));
    EXPECT_EQ(info.lastError, -4);

    char buffer[8];
    int len = sizeof(buffer);
    ASSERT_TRUE(info.getDirectory("Base", "dHOME", buffer, &len));
    EXPECT_EQ(len, 8) << "the size is not updated";
}

TEST_F(KWPlatformInfoValuesTest, SectionsAndFieldsAreDeleted)
{
    put(kBase, "a", "1");
    put("Orvanta/Instance001/Base/Sub", "x", "1");
    std::list<std::string> subkeys;
    ASSERT_TRUE(info.getSubKeys("Base", &subkeys));
    EXPECT_EQ(subkeys, std::list<std::string>{"Sub"});
    ASSERT_TRUE(info.deleteField("Base", "a"));
    EXPECT_EQ(stored(kBase, "a"), "<none>");
    // The section goes with its subkeys, so a later listing fails with -2.
    ASSERT_TRUE(info.deleteSection("Base"));
    EXPECT_FALSE(keyExists(kBase));
    EXPECT_FALSE(info.getSubKeys("Base", &subkeys));
    EXPECT_EQ(info.lastError, -2);
}

TEST_F(KWPlatformInfoValuesTest, MultiStringConversions)
{
    char buffer[8];
    memset(buffer, 'z', sizeof(buffer));
    int len = sizeof(buffer);
    // The set is written in its sorted order: "a\0b\0" plus a final NUL is 5 bytes. The rest of
    // the buffer is zero.
    ASSERT_TRUE(info.FromSetToMultiSZString({"b", "a"}, buffer, len));
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string("a\0b\0\0\0\0\0", 8)) << "zero-filled first";

    std::set<std::string> out;
    // Reading 5 bytes yields an extra "" from the final NUL. Reading 4 stops before it.
    ASSERT_TRUE(info.FromMultiSZStringToSet(buffer, 5, out));
    EXPECT_EQ(out, (std::set<std::string>{"", "a", "b"}));
    out.clear();
    ASSERT_TRUE(info.FromMultiSZStringToSet(buffer, 4, out));
    EXPECT_EQ(out, (std::set<std::string>{"a", "b"}));

    // An empty set still takes 1 byte, for the final NUL.
    len = 1;
    ASSERT_TRUE(info.FromSetToMultiSZString({}, buffer, len));
    EXPECT_EQ(len, 1);

    // The strings need 9 bytes: refused, nothing written.
    memset(buffer, 'z', sizeof(buffer));
    len = sizeof(buffer);
    // The strings do not fit in 8 bytes, so nothing is written and len keeps the buffer size.
    EXPECT_FALSE(info.FromSetToMultiSZString({"abc", "de", "f"}, buffer, len));
    EXPECT_EQ(info.lastError, -4);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(8, 'z'));
    EXPECT_FALSE(info.FromSetToMultiSZString({"a"}, nullptr, len));

    // A run without its NULs is read up to len and no further.
    std::vector<char> unterminated = {'x', 'y', '\0', 'q', 'r'};
    out.clear();
    // The last string ends at len, even without a NUL.
    ASSERT_TRUE(info.FromMultiSZStringToSet(unterminated.data(), 5, out));
    EXPECT_EQ(out, (std::set<std::string>{"xy", "qr"}));
    out.clear();
    // A null buffer is accepted only with length 0. A negative length is refused.
    EXPECT_TRUE(info.FromMultiSZStringToSet(nullptr, 0, out));
    EXPECT_FALSE(info.FromMultiSZStringToSet(nullptr, 3, out));
    EXPECT_FALSE(info.FromMultiSZStringToSet(buffer, -1, out));
    EXPECT_TRUE(out.empty());
}

// What the event manager's locale settings do: join a set, store it, read it back, split it.
std::set<std::string> RoundTrip(KWPlatformInfo& info, const std::set<std::string>& locales)
{
    char joined[1024];
    int len = sizeof(joined);
    // len carries the byte count from the join into the write and from the read into the split.
    // Marker sets tell a failed step apart from a real result.
    if (!info.FromSetToMultiSZString(locales, joined, len) || !info.setMultiString("EventManager", "sLocales", joined, len))
        return {"<write failed>"};
    char read[1024];
    len = sizeof(read);
    if (!info.getMultiString("EventManager", "sLocales", read, &len))
        return {"<read failed>"};
    std::set<std::string> out;
    info.FromMultiSZStringToSet(read, len, out);
    return out;
}

TEST_F(KWPlatformInfoValuesTest, LocaleSetsRoundTripThroughTheStore)
{
    // The sets include the empty set, a set holding only "", and strings with spaces, a literal
    // backslash-0, a tab, a control character, the prefix itself and multi-byte characters, each
    // of which must come back unchanged.
    const std::set<std::string> sets[] = {
        {"de", "fr"},
        {},
        {""},
        {"", "en"},
        {"a b", " lead", "back\\0slash", "tab\there", "bell\x07", "REG_MULTI_SZ:x", "\xc3\xbc\xc3\xb1"},
    };
    for (const std::set<std::string>& locales : sets)
        EXPECT_EQ(RoundTrip(info, locales), locales) << locales.size();

    RoundTrip(info, {"de", "fr"});
    // The stored text is the prefix followed by each string and a "\0" escape.
    EXPECT_EQ(stored("Orvanta/Instance001/EventManager", "sLocales"), "REG_MULTI_SZ:de\\0fr\\0");
    std::string first;
    ASSERT_TRUE(info.getString("EventManager", "sLocales", &first));
    EXPECT_EQ(first, "de") << "a text read gives the first string";

    char small[6];
    int len = sizeof(small);
    memset(small, 'z', sizeof(small));
    // "de\0fr\0" plus the final NUL needs 7 bytes, so 6 fail with -4 and the buffer stays
    // untouched.
    EXPECT_FALSE(info.getMultiString("EventManager", "sLocales", small, &len)) << "needs 7 bytes";
    EXPECT_EQ(info.lastError, -4);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::string(small, sizeof(small)), std::string(6, 'z'));

    // The cases are a text without the prefix, a string without its closing escape, and escapes
    // the parser does not accept. Each is refused as a multi-string.
    for (const char* text : {"de,fr", "REG_MULTI_SZ:de", "REG_MULTI_SZ:de\\q\\0", "REG_MULTI_SZ:\\x00\\0"}) {
        put("Orvanta/Instance001/EventManager", "sPlain", text);
        len = sizeof(small);
        EXPECT_FALSE(info.getMultiString("EventManager", "sPlain", small, &len)) << text;
        EXPECT_EQ(info.lastError, -1);
        EXPECT_EQ(info.lastErrorText, "Field sPlain in key ~EventManager is not a REG_MULTI_SZ string.");
        std::string plain;
        ASSERT_TRUE(info.getString("EventManager", "sPlain", &plain));
        EXPECT_EQ(plain, text) << "a malformed multi-string reads as its text";
    }
    // An absent field gives -3, not the -1 of a malformed one.
    EXPECT_FALSE(info.getMultiString("EventManager", "absent", small, &len));
    EXPECT_EQ(info.lastError, -3);
}

}  // namespace kw_platform_info_values_test

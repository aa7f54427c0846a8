// UTF-16 text: the owning string, conversions through the XML library's transcoder, the escaping
// of units XML cannot carry, and base64 against the XML library's own decoder and OpenSSL's.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLChstring.h"
#include "messages/XMLEncodeDecodeUtils.h"

namespace xml_text_test {

XMLChstring Units(std::initializer_list<XMLCh> units)
{
    std::vector<XMLCh> terminated(units);
    terminated.push_back(0);
    XMLChstring text(terminated.data());
    return text;
}

std::u16string Of(const XMLCh* text)
{
    return text != nullptr ? std::u16string(text) : std::u16string(u"<null>");
}

// A default-constructed string holds a null array and length 0, while assigning "" gives a
// non-null array holding only the terminator. Equality treats the two as the same in both
// directions, and clear() returns the string to the null form.
TEST(XMLChstringTest, EmptyForms)
{
    XMLChstring none;
    EXPECT_EQ(none.c_str(), nullptr);
    EXPECT_EQ(none.length(), 0);
    XMLChstring empty;
    empty = "";
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_EQ(empty.c_str()[0], 0);
    EXPECT_TRUE(none == empty);
    EXPECT_TRUE(empty == none);
    // A copy of an empty string holds an array of its own.
    XMLChstring copy(none);
    ASSERT_NE(copy.c_str(), nullptr);
    none.clear();
    EXPECT_EQ(none.c_str(), nullptr);
}

TEST(XMLChstringTest, IndexingAndSubstrings)
{
    XMLChstring text(u"abc");
    // getAt answers 0 for an index before or past the text. setAt at 3 or -1 changes nothing,
    // which is why the text reads "Abc" after the three calls.
    EXPECT_EQ(text.getAt(-1), 0);
    EXPECT_EQ(text.getAt(3), 0);
    EXPECT_EQ(text[1], u'b');
    text.setAt(3, u'x');
    text.setAt(-1, u'x');
    text.setAt(0, u'A');
    EXPECT_EQ(Of(text.c_str()), u"Abc");
    EXPECT_EQ(Of(text.substr(0, 3).c_str()), u"Abc");
    EXPECT_EQ(Of(text.substr(1, 2).c_str()), u"bc");
    // A range that runs past the end (start 1 plus 3 units needs 4, but the text has 3) gives an
    // empty result rather than a shortened one, and so does a negative start.
    EXPECT_EQ(text.substr(1, 3).length(), 0);
    EXPECT_EQ(text.substr(-1, 1).length(), 0);
    EXPECT_EQ(XMLChstring().substr(0, 0).length(), 0);
}

TEST(XMLChstringTest, NarrowBytesWidenBySignedness)
{
    // The same byte 0xE9 widens two ways: as a signed char it is -23, which sign-extends to
    // 0xFFE9, while as an unsigned char it stays 0x00E9. The first expectation relies on char
    // being signed.
    const char signedBytes[] = {'A', static_cast<char>(0xE9), 0};
    const unsigned char unsignedBytes[] = {'A', 0xE9, 0};
    XMLChstring fromChar(signedBytes);
    XMLChstring fromUnsigned;
    fromUnsigned = unsignedBytes;
    EXPECT_EQ(fromChar.getAt(1), 0xFFE9);
    EXPECT_EQ(fromUnsigned.getAt(1), 0x00E9);
    EXPECT_TRUE("A" == XMLChstring(u"A"));
}

TEST(XMLChstringTest, AppendingAndJoining)
{
    XMLChstring text(u"ab");
    text += XMLChstring();
    text += "c";
    text += u"d";
    EXPECT_EQ(Of(text.c_str()), u"abcd");
    EXPECT_EQ(Of(("x" + text).c_str()), u"xabcd");
    EXPECT_EQ(Of((u"y" + text).c_str()), u"yabcd");
    XMLChstring self(u"q");
    // Assigning a string to itself must keep its content.
    self = self;
    EXPECT_EQ(Of(self.c_str()), u"q");
    EXPECT_FALSE(XMLChstring(u"ab") == XMLChstring(u"ac"));
}

class XMLTextTest : public FocusedTest {};

struct EscapeCase {
    XMLChstring plain;
    XMLChstring escaped;
};

TEST_F(XMLTextTest, EscapingRoundTrips)
{
    // An escaped text starts with '|', and each disallowed unit becomes "|#", its uppercase hex
    // with no leading zeros, then '!'. For example, 0x0001 between A and B gives "|A|#1!B". A
    // surrogate pair is escaped one unit at a time.
    const std::vector<EscapeCase> cases = {
        {Units({u'A', 0x0001, u'B'}), XMLChstring(u"|A|#1!B")},
        {Units({u'x', 0x000B, u'y'}), XMLChstring(u"|x|#B!y")},
        {Units({0xD83D, 0xDE00}), XMLChstring(u"||#D83D!|#DE00!")},
        {Units({0x001F}), XMLChstring(u"||#1F!")},
        {Units({u'a', 0xFFFE}), XMLChstring(u"|a|#FFFE!")},
        // Allowed units, among them '|', '#' and '!' away from a leading '|' or "|#".
        {XMLChstring(u"tab\t|lf\n#cr\r!"), XMLChstring(u"tab\t|lf\n#cr\r!")},
        // Texts that a reader would alter: a leading '|' and every "|#" are escaped as well.
        {XMLChstring(u"|a|#41!b"), XMLChstring(u"||#7C!a|#7C!#41!b")},
        {XMLChstring(u"|plain"), XMLChstring(u"||#7C!plain")},
        {Units({0x0001, u'|', u'#'}), XMLChstring(u"||#1!|#7C!#")},
    };
    // Each case uses a fresh writer and reader, so no handler state carries from one case to the
    // next.
    for (const EscapeCase& c : cases) {
        XmlInvalidCharHandler writer;
        const XMLCh* escaped = writer.encodeInvalidChars(c.plain.c_str());
        EXPECT_EQ(Of(escaped), Of(c.escaped.c_str()));
        XmlInvalidCharHandler reader;
        EXPECT_EQ(Of(reader.decodeInvalidChars(escaped)), Of(c.plain.c_str()));
    }
}

TEST_F(XMLTextTest, DecodingKeepsWhatIsNoEscape)
{
    // When no escape in the text is well formed, the input comes back whole, its leading '|'
    // included. Once one escape decodes, as "|#7c!" does (lowercase hex is accepted), a bad one
    // such as "|#zz!" stays literal. Text without a leading '|' is never decoded.
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"|a|#41!b", u"aAb"},
        {u"|a|#41b", u"|a|#41b"},
        {u"|a|#12345!b", u"|a|#12345!b"},
        {u"|a|#G1!b", u"|a|#G1!b"},
        {u"|a|#!b", u"|a|#!b"},
        {u"|a|#", u"|a|#"},
        {u"|a|#7c!|#zz!", u"a||#zz!"},
        {u"a|#41!b", u"a|#41!b"},
    };
    for (const auto& c : cases) {
        XmlInvalidCharHandler handler;
        EXPECT_EQ(Of(handler.decodeInvalidChars(c.first.c_str())), c.second) << std::string(c.first.begin(), c.first.end());
    }
    // Null and empty input give null in both directions.
    XmlInvalidCharHandler handler;
    EXPECT_EQ(handler.decodeInvalidChars(nullptr), nullptr);
    EXPECT_EQ(handler.decodeInvalidChars(u""), nullptr);
    EXPECT_EQ(handler.encodeInvalidChars(u""), nullptr);
    EXPECT_EQ(handler.encodeInvalidChars(nullptr), nullptr);
}

TEST_F(XMLTextTest, CharacterTests)
{
    // In byte strings, 0x01 is invalid for XML while tab, CR, LF and 0x7F are allowed. 0x7F still
    // counts as a control character.
    EXPECT_TRUE(XmlInvalidCharHandler::hasXmlInvalidChar(std::string("a\x01")));
    EXPECT_FALSE(XmlInvalidCharHandler::hasXmlInvalidChar(std::string("a\t\r\n\x7F")));
    EXPECT_TRUE(XmlInvalidCharHandler::hasControlChar(std::string("a\x7F")));
    EXPECT_FALSE(XmlInvalidCharHandler::hasControlChar(std::string("abc")));
    // A lone high surrogate 0xD800 is invalid; 0xFFFD is not.
    EXPECT_TRUE(XmlInvalidCharHandler::hasXmlInvalidChar(Units({u'a', 0xD800})));
    EXPECT_FALSE(XmlInvalidCharHandler::hasXmlInvalidChar(Units({u'a', 0xFFFD, 0x7F})));
    EXPECT_TRUE(XmlInvalidCharHandler::hasControlChar(Units({u'a', 0x7F})));

    XMLChstring destination(u"....");
    const XMLChstring source(u"abc");
    const unsigned long positions[] = {3, 0, 9};
    // The source units starting at index 0 (two of them) go to the listed positions: 'a' to 3 and
    // 'b' to 0, giving "b..a".
    XmlInvalidCharHandler::copyXMLChBuffer(&destination, positions, &source, 0, 2);
    EXPECT_EQ(Of(destination.c_str()), u"b..a");
    // Source index 2 maps to position 9, past the four-unit destination, so the text stays as it
    // was.
    XmlInvalidCharHandler::copyXMLChBuffer(&destination, positions, &source, 2, 1);
    EXPECT_EQ(Of(destination.c_str()), u"b..a");
}

TEST_F(XMLTextTest, UTF8Conversions)
{
    XMLChstring wide;
    // The two-byte C3 A9 becomes 0x00E9, and the four-byte F0 9F 98 80 becomes the surrogate pair
    // D83D DE00. The reverse conversion replaces "old" rather than appending to it.
    ASSERT_TRUE(XMLEncXStr::convertUTF8ToUTF16("a\xC3\xA9\xF0\x9F\x98\x80", wide));
    EXPECT_EQ(Of(wide.c_str()), (std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00}));
    std::string narrow = "old";
    XMLEncXStr::convertUTF16ToUTF8(wide, narrow);
    EXPECT_EQ(narrow, "a\xC3\xA9\xF0\x9F\x98\x80");

    // Invalid UTF-8, also a sequence cut short at the end, is refused with an empty output.
    for (const std::string& bad : {std::string("a\xC3"), std::string("a\xFF" "b"), std::string("\xE9t\xE9")}) {
        CapturingDebugLog log(0);
        XMLChstring out(u"x");
        EXPECT_FALSE(XMLEncXStr::convertUTF8ToUTF16(bad, out));
        EXPECT_EQ(out.length(), 0);
        EXPECT_TRUE(LoggedLine(log, "Exception translating string from UTF-8 to UTF-16. Likely invalid UTF-8 formatted string."));
    }
}

TEST_F(XMLTextTest, UnformattedTextIsLatin1)
{
    CapturingDebugLog log(0);
    XMLChstring out;
    // Each byte is taken as a Latin-1 code point. The log shows a UTF-8 step in between: 2 input
    // bytes become 3, because 0xE9 needs two bytes.
    ASSERT_TRUE(XMLEncXStr::convertUnformattedToUTF16(std::string("A\xE9"), out));
    EXPECT_EQ(Of(out.c_str()), (std::u16string{0x0041, 0x00E9}));
    EXPECT_TRUE(LoggedLine(log, "Translated ASCII-8 to UTF-8. Input length [2]. Output length [3]."));
}

TEST_F(XMLTextTest, ValueForms)
{
    const std::string text = "\xC3\xA9t\xC3\xA9";
    // The value keeps both forms: StringForm returns the original UTF-8, and XMLChForm returns its
    // UTF-16.
    XMLEncXStr utf8(text);
    EXPECT_EQ(Of(utf8.XMLChForm()), (std::u16string{0xE9, u't', 0xE9}));
    EXPECT_TRUE(utf8.conversionSucceeded());
    EXPECT_EQ(utf8.StringForm(), text.c_str());

    XMLEncXStr bad("\xFF");
    // A failed conversion leaves an empty but non-null UTF-16 form, since Of would otherwise give
    // "<null>".
    EXPECT_EQ(Of(bad.XMLChForm()), u"");
    EXPECT_FALSE(bad.conversionSucceeded());

    XMLEncXStr integer(-42LL);
    EXPECT_EQ(Of(integer.XMLChForm()), u"-42");
    EXPECT_STREQ(integer.StringForm(), "-42");
    XMLEncXStr real(1.5);
    // Reals are formatted with six decimals, in the manner of printf's %f.
    EXPECT_EQ(Of(real.XMLChForm()), u"1.500000");
    EXPECT_STREQ(real.StringForm(), "1.500000");

    // Binary input has no UTF-16 form. Its string form is base64 with a trailing newline: bytes 00
    // 01 02 give "AAEC". The repeated call must return the same text.
    XMLEncXStr binary(bstring(std::string("\0\1\2", 3)));
    EXPECT_EQ(Of(binary.XMLChForm()), u"");
    EXPECT_STREQ(binary.StringForm(), "AAEC\n");
    EXPECT_STREQ(binary.StringForm(), "AAEC\n");

    XMLEncXStr wide(u"\u00E9");
    EXPECT_EQ(Of(wide.XMLChForm()), u"\u00E9");
    EXPECT_STREQ(wide.StringForm(), "\xC3\xA9");
}

// EVP_DecodeBlock rejects newlines, so they are stripped first. Its length counts padding as zero
// bytes, always a multiple of 3, so one byte is taken off for each trailing '='. For example,
// "QUI=" decodes to 3, minus 1, giving 2.
std::string OpenSSLDecode(const std::string& text)
{
    std::string joined;
    for (char c : text) {
        if (c != '\n')
            joined += c;
    }
    std::string out(joined.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                       reinterpret_cast<const unsigned char*>(joined.data()), static_cast<int>(joined.size()));
    out.resize(length - (joined.size() >= 2 && joined[joined.size() - 1] == '=' ? 1 : 0) -
               (joined.size() >= 2 && joined[joined.size() - 2] == '=' ? 1 : 0));
    return out;
}

TEST_F(XMLTextTest, Base64LinesAndRoundTrips)
{
    // The 46 bytes are i*37 taken modulo 256.
    std::string bytes;
    for (int i = 0; i < 46; ++i)
        bytes += static_cast<char>(i * 37);

    std::string text45;
    // Lines hold 60 characters and each ends in a newline. 45 bytes make 60 characters plus one
    // newline, 61 in all. 46 bytes make 16 groups, 64 characters, split 60 and 4 with two
    // newlines, 66 in all.
    ASSERT_TRUE(base64Encode(bytes.substr(0, 45), text45));
    EXPECT_EQ(text45.size(), 61u);
    EXPECT_EQ(text45.find('\n'), 60u);

    std::string text46;
    ASSERT_TRUE(base64Encode(bytes, text46));
    ASSERT_EQ(text46.size(), 66u);
    EXPECT_EQ(text46[60], '\n');
    EXPECT_EQ(text46[65], '\n');
    EXPECT_EQ(OpenSSLDecode(text46), bytes);

    std::string back;
    ASSERT_TRUE(base64Decode(text46, back));
    EXPECT_EQ(back, bytes);
    // Base64 is ASCII, so widening the narrow text keeps every character.
    XMLChstring wide(text46.c_str());
    std::string backWide;
    ASSERT_TRUE(base64DecodeXmlCh(wide.c_str(), backWide));
    EXPECT_EQ(backWide, bytes);

    // Empty or null input succeeds and leaves the output untouched.
    std::string empty = "kept";
    EXPECT_TRUE(base64Encode("", empty));
    EXPECT_TRUE(base64Decode("", empty));
    EXPECT_TRUE(base64DecodeXmlCh(nullptr, empty));
    EXPECT_EQ(empty, "kept");
}

TEST_F(XMLTextTest, Base64RefusesWhatIsNotBase64)
{
    CapturingDebugLog log(1);
    std::string out;
    EXPECT_FALSE(base64Decode("not*base64", out));
    // "QUJ" is refused because its length is not a multiple of 4, and out stays empty.
    EXPECT_FALSE(base64DecodeXmlCh(u"QUJ", out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(LoggedLine(log, "Base64::decode failed"));
}

TEST(PlainBase64Test, AgainstOpenSSL)
{
    for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                     std::string("\0\xFF\x10\x80zz", 6), std::string(100, '\x7E')}) {
        const std::string text = base64_encode(bytes);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // EVP_EncodeBlock writes a terminator, so the buffer is 4 per started group of 3 plus 1.
        // For 100 bytes that is 4*34+1 = 137, and it is cut back to the returned length.
        std::string expected(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&expected[0]),
                                           reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        expected.resize(length);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(base64_decode(text), bytes);
    }
    // The decoder skips newlines but returns "" for a character outside the alphabet, for data
    // after padding, and for a length that is not a multiple of 4.
    EXPECT_EQ(base64_decode("QUJD\nREU="), "ABCDE");
    EXPECT_EQ(base64_decode("QU*D"), "");
    EXPECT_EQ(base64_decode("QQ=A"), "");
    EXPECT_EQ(base64_decode("QUJDR"), "");
}

TEST_F(XMLTextTest, MessageUTF16MembersHoldNothing)
{
    // The UTF-16 error setters keep nothing: both getters and the serialized form come back null
    // or empty.
    NNMessageBase message(9, 24);
    message.setLastErrorEnglishW(u"error %d", 1);
    message.setLastErrorEnglishStrW(XMLChstring(u"error"));
    EXPECT_EQ(message.getLastErrorEnglishW(), nullptr);
    EXPECT_EQ(message.getLastErrorEnglishStrW().length(), 0);
    EXPECT_EQ(message.getSerializedXMLStringUTF16(), nullptr);
}

}  // namespace xml_text_test

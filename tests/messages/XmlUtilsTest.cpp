// The date and time texts of annotated fields turned back into numbers, single values as text,
// field sizes, the localised-text stubs and the stored-procedure check.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "messages/NNMessageBase.h"
#include "messages/NNMessageValues.h"
#include "messages/XmlUtils.h"
#include "msggen/MsgTestFields.h"

namespace xml_utils_test {

// A fill pattern that shows which bytes a reader wrote. The expected values take a 4-byte write as
// replacing the low 32 bits, a 2-byte write the low 16 bits, and no write as leaving the whole
// pattern.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;

// Date texts are local time: the cases run in UTC.
class DateTextTest : public FocusedTest {
protected:
    // Saves whether TZ was set, and its value, so TearDown can restore it or unset it.
    void SetUp() override
    {
        const char* zone = std::getenv("TZ");
        m_hadZone = zone != nullptr;
        if (m_hadZone)
            m_zone = zone;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (m_hadZone)
            setenv("TZ", m_zone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadZone = false;
    std::string m_zone;
};

class XmlUtilsTest : public FocusedTest {};

TEST_F(DateTextTest, DateTexts)
{
    struct Case {
        const char* text;
        bool validate;
        int size;
        bool result;
        int code;         // 0: no code written
        uint64_t field;   // what the 8-byte field holds afterwards
    };
    const uint64_t high = kUntouched & 0xFFFFFFFF00000000ull;
    // Validated, each bad part has its own code: 2337 for day, 2338 month, 2339 hour, 2340 minute,
    // 2341 second, and 2345 for a malformed text or an out-of-range date. Worked numbers: 10:00:00
    // adds 36000 s to the day's 1420070400, giving 1420106400; "3 dd" is 3 × 86400 = 259200; "3dd"
    // without the space writes 0; size 2 keeps 70000 & 0xFFFF; size 8 leaves the field untouched
    // yet returns true.
    const Case cases[] = {
        {"2015-13-01", true, 4, false, 2338, kUntouched},
        {"2015-13-01", false, 4, true, 0, high | 1451606400u},  // rolls into 2016-01-01
        {"2015-01-32", true, 4, false, 2337, kUntouched},
        {"2015-01-01 25:00:00", true, 4, false, 2339, kUntouched},
        {"2015-01-01 10:61:00", true, 4, false, 2340, kUntouched},
        {"2015-01-01 10:00:61", true, 4, false, 2341, kUntouched},
        {"2015-01-01 10:00", true, 4, false, 2345, kUntouched},
        {"2015-ab-01", true, 4, false, 2345, kUntouched},
        {"2015-01-01 10:00:00", true, 4, true, 0, high | 1420106400u},
        {"2015-01-01", true, 4, true, 0, high | 1420070400u},
        {"3 dd", false, 4, true, 0, high | 259200u},
        {"2 hh", false, 4, true, 0, high | 7200u},
        {"3dd", false, 4, true, 0, high},
        {"90", false, 4, true, 0, high | 90u},
        {"70000", false, 2, true, 0, (kUntouched & ~0xFFFFull) | (70000u & 0xFFFFu)},
        {"2015-01-01", false, 8, true, 0, kUntouched},
        // The field's seconds are signed 32 bits: dates outside them are refused on every
        // platform, whatever width its time_t has; mktime's -1 for one second before 1970 is a
        // date like any other.
        {"1900-01-01", false, 4, false, 2345, kUntouched},
        {"1900-01-01", true, 2, false, 2345, kUntouched},
        {"1901-12-13 20:45:51", true, 4, false, 2345, kUntouched},
        {"1901-12-13 20:45:52", true, 4, true, 0, high | 0x80000000u},
        {"2038-01-19 03:14:07", true, 4, true, 0, high | 0x7FFFFFFFu},
        {"2038-01-19 03:14:08", false, 4, false, 2345, kUntouched},
        {"1969-12-31 23:59:59", true, 4, true, 0, high | 0xFFFFFFFFu},
        // Unchecked, the numbers there are taken and the missing ones read as 0; a text whose
        // zeros fall outside the field's seconds is still refused.
        {"2015-01-01 10:00", false, 4, true, 0, high | 1420106400u},
        {"2015-01-01 10:", false, 4, true, 0, high | 1420106400u},
        {"2015-ab-01", false, 4, true, 0, high | 1417305600u},  // month 0, day 0: 2014-11-30
        {"abcd-01-01", false, 4, false, 2345, kUntouched},
    };
    for (const Case& c : cases) {
        // A fresh field and code per case, so a failed write shows as the untouched pattern.
        uint64_t field = kUntouched;
        int code = 0;
        EXPECT_EQ(readDateAnnotation(c.text, &field, c.validate, &code, c.size), c.result) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(field, c.field) << c.text;
    }
    // Without an error-code pointer a refused date is still refused.
    uint64_t field = kUntouched;
    // A null code pointer is allowed and does not change the refusal.
    EXPECT_FALSE(readDateAnnotation("2015-13-01", &field, true, nullptr, 4));
}

TEST_F(DateTextTest, RefusedDatesAreLogged)
{
    // Each call below logs its own reason: an invalid month, a field wider than time_t, and an
    // out-of-range date.
    CapturingDebugLog log(0);
    uint64_t field = 0;
    int code = 0;
    readDateAnnotation("2015-13-01", &field, true, &code, 4);
    EXPECT_TRUE(LoggedLine(log, "Invalid month [13] for input [2015-13-01]"));
    readDateAnnotation("2015-01-01", &field, true, &code, 8);
    EXPECT_TRUE(LoggedLine(log, "Size of field [8] is more than size of time_t. So not setting date"));
    readDateAnnotation("1900-01-01", &field, false, &code, 4);
    EXPECT_TRUE(LoggedLine(log, "Date out of range for input [1900-01-01]"));
}

TEST(KWTimeTextTest, DurationTexts)
{
    struct Case {
        const char* text;
        int size;
        uint64_t field;
    };
    // "01:02:03" = 3600 + 120 + 3 = 3723, and "5:30" is read as minutes and seconds, 330. "abc"
    // writes 0. Size 8 holds values past 32 bits, and the minus gives -60 for "-1:00". An empty
    // text writes nothing, yet every case returns true.
    const Case cases[] = {
        {"01:02:03", 4, (kUntouched & 0xFFFFFFFF00000000ull) | 3723u},
        {"5:30", 4, (kUntouched & 0xFFFFFFFF00000000ull) | 330u},
        {"00:00:59", 4, (kUntouched & 0xFFFFFFFF00000000ull) | 59u},
        {"90", 4, (kUntouched & 0xFFFFFFFF00000000ull) | 90u},
        {"abc", 4, kUntouched & 0xFFFFFFFF00000000ull},
        {"4294967296", 8, 4294967296ull},
        {"-1:00", 8, static_cast<uint64_t>(-60ll)},
        {"", 4, kUntouched},
    };
    for (const Case& c : cases) {
        uint64_t field = kUntouched;
        EXPECT_TRUE(readKWTimeAnnotation(c.text, &field, true, nullptr, c.size)) << c.text;
        EXPECT_EQ(field, c.field) << c.text;
    }
}

TEST(FieldTextTest, ValuesAsText)
{
    int64_t two = 2, zero = 0, minusFive = -5;
    uint64_t all = std::numeric_limits<uint64_t>::max();
    double tenth = 0.1;
    float half = 1.5f;
    std::string text = "x";
    bstring blob(std::string("ab\0cd", 5));
    // The bstring slot holds the object's address as an integer, which is how FLD_BSTRING reads
    // it.
    int64_t blobSlot = static_cast<int64_t>(reinterpret_cast<intptr_t>(&blob));
    int64_t nullSlot = 0;
    struct Case {
        int type;
        void* address;
        std::string expected;
    };
    // Any nonzero bool prints "1", and the unsigned maximum prints unsigned. A null bstring slot,
    // a wide string or a null address all give an empty text.
    const Case cases[] = {
        {FLD_BOOL, &two, "1"},
        {FLD_BOOL, &zero, "0"},
        {FLD_INT, &minusFive, "-5"},
        {FLD_ENUM, &minusFive, "-5"},
        {FLD_ULONGLONG, &all, "18446744073709551615"},
        {FLD_DOUBLE, &tenth, "0.1"},
        {FLD_FLOAT, &half, "1.5"},
        {FLD_STRING, &text, "x"},
        {FLD_BSTRING, &blobSlot, "YWI=\n"},  // the bytes before the first NUL, in base64 lines
        {FLD_BSTRING, &nullSlot, ""},
        {FLD_WSTRING, &two, ""},
        {FLD_INT, nullptr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getStringFromFld(c.type, c.address), c.expected) << "type " << c.type;
}

TEST_F(XmlUtilsTest, FieldSizes)
{
    NNMessageBase all(7, 2);
    const FieldDef* fields = all.classDef()->fields;
    namespace A = MsgTest::fields::AllKinds;
    EXPECT_EQ(getSizeOfField(fields[A::i_field]), 4);
    EXPECT_EQ(getSizeOfField(fields[A::single_field]), 4);
    EXPECT_EQ(getSizeOfField(fields[A::t32_field]), 4);
    EXPECT_EQ(getSizeOfField(fields[A::ull_field]), 8);
    EXPECT_EQ(getSizeOfField(fields[A::t64_field]), 8);
    // A bool field takes one byte.
    EXPECT_EQ(getSizeOfField(fields[A::flag_field]), 1);

    CapturingDebugLog log(0);
    // The enum field's type has no size rule, so 0 is returned and the type and field name are
    // logged.
    EXPECT_EQ(getSizeOfField(fields[A::colour_field]), 0);
    EXPECT_TRUE(LoggedLine(log, "Unknown Type for Computing size. Type:[10] Field:[colour]."));
}

TEST(LocalizedTextTest, NothingIsLookedUp)
{
    XmlUtils utils;
    NNMessageBase item(7, 1);
    std::string text = "kept";
    // Looking up by field succeeds but empties the text; looking up by id succeeds and leaves the
    // text as it was.
    EXPECT_TRUE(utils.getLocalizedMessage(item.classDef()->fields[1], text, 0));
    EXPECT_EQ(text, "");
    text = "kept";
    EXPECT_TRUE(utils.getLocalizedMessage(42ul, text, 0));
    EXPECT_EQ(text, "kept");
}

TEST_F(XmlUtilsTest, StoredProcedureName)
{
    NNMessageBase query(7, 13);
    std::string xml;
    ASSERT_EQ(query.serialize(xml, false), 0);
    // The whole name must match: a prefix of it fails, as do an empty text, a text holding only
    // the opening tag, and an empty name checked against another message's XML.
    EXPECT_TRUE(verifyStoredProcedureName("sp_get_jobs", xml));
    EXPECT_FALSE(verifyStoredProcedureName("sp_get_job", xml));
    EXPECT_FALSE(verifyStoredProcedureName("sp_get_jobs", ""));
    EXPECT_FALSE(verifyStoredProcedureName("sp_get_jobs", "<MsgTest_JobQuery"));

    NNMessageBase item(7, 1);
    std::string itemXml;
    ASSERT_EQ(item.serialize(itemXml, false), 0);
    EXPECT_FALSE(verifyStoredProcedureName("", itemXml));
}

}  // namespace xml_utils_test

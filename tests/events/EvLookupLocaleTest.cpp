/*
 * Checks the locale-aware name getters, each of which maps a code through a table row to a message
 * id. It then fetches that message's text in the given locale and copies it into the caller's
 * buffer, cut to the size given. Before each test the fixture writes a client language pack into
 * the test folder with some ids translated into locale 3, so translated, untranslated and unknown
 * codes can be compared. English expectations are read with EvGetTextRaw in locale 0, so they
 * follow whatever the built-in catalogue holds. Codes without a row leave the buffer as it was,
 * except backup levels, whose buffer is cleared.
 */
#include "events/EvLookupLocale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "events/EvGetLocText.h"
#include "events/LangPackFolderTest.h"
#include "events/LangPackWriter.h"

namespace ev_lookup_locale_test {

using kwtest::LangPackCatalogue;
using kwtest::LangPackWriter;

// The locale the test's language pack translates into.
constexpr unsigned long kPackLocale = 3;
constexpr unsigned long kEnglish = 0;

// Message ids of the tables: operation type 1 and 5, job state 12, report 7739 (and 7738, which
// shares its id), backup level 1 (and 64, 128 and 16384, which share "Synthetic Full").
constexpr unsigned long kOpAllId = 0x230005FE;
constexpr unsigned long kOpRestoreId = 0x23000602;
constexpr unsigned long kOpOnlineId = 0x230005FF;
constexpr unsigned long kJobErrorsId = 0x23000AA4;
constexpr unsigned long kReportId = 0x3D00065D;
constexpr unsigned long kLevelFullId = 0x23000305;
constexpr unsigned long kLevelIncrId = 0x23000307;
constexpr unsigned long kLevelSynthId = 0x2300030B;

const char kOpAllText[] = "Toutes les op\xC3\xA9rations";
const char kJobErrorsText[] = "Termin\xC3\xA9 avec des erreurs";
const char kReportText[] = "Rapport des travaux";
const char kLevelFullText[] = "Compl\xC3\xA8te";
const char kLevelSynthText[] = "Synth\xC3\xA9tique";

// A translation longer than every buffer of the getters.
std::string LongText()
{
    std::string text;
    // The loop stops at the first length of 2,000 or more. That is longer than the 1,024-byte
    // buffer and the 1,023 characters a list entry keeps.
    for (int i = 0; text.size() < 2000; ++i)
        text += "Restauration-" + std::to_string(i) + " ";
    return text;
}

std::string English(unsigned long id)
{
    return EvGetTextRaw(id, 0);
}

// The catalogue key of a message: its built-in catalogues name stand-in keys after the number.
std::string Key(const char* catalogue, unsigned long id)
{
    // Only the low 15 bits of the id count. 0x230005FE gives 1534, hence "GUIMSG_MSG_1534", and
    // 0x3D00065D gives 1629.
    return std::string(catalogue) + "_MSG_" + std::to_string(id & 0x7FFF);
}

// The pack translates some names of the tables into kPackLocale.
class EvLookupLocaleTest : public kwtest::LangPackFolderTest {
protected:
    void SetUp() override
    {
        LangPackFolderTest::SetUp();

        LangPackWriter writer;
        LangPackCatalogue& gui = writer.catalogues[35];
        // The GUIMSG keys go into catalogue 35 and the REPORT key into catalogue 61. Every key
        // given a text is also listed in keys, copied from the map in its sorted order.
        std::map<std::string, std::string>& guiTexts = gui.plain[static_cast<int16_t>(kPackLocale)];
        guiTexts = {{Key("GUIMSG", kOpAllId), kOpAllText},
                    {Key("GUIMSG", kOpRestoreId), LongText()},
                    {Key("GUIMSG", kJobErrorsId), kJobErrorsText},
                    {Key("GUIMSG", kLevelFullId), kLevelFullText},
                    {Key("GUIMSG", kLevelSynthId), kLevelSynthText}};
        for (const auto& entry : guiTexts)
            gui.keys.push_back(entry.first);
        LangPackCatalogue& report = writer.catalogues[61];
        report.keys = {Key("REPORT", kReportId)};
        report.plain[static_cast<int16_t>(kPackLocale)] = {{Key("REPORT", kReportId), kReportText}};
        // The pack file goes into the fixture's folder, where the getters look it up.
        writer.Write(folder / "kwTabLangPack_client.langpack");
    }
};

TEST_F(EvLookupLocaleTest, LocalizedGettersFormatTheRowsMessageInTheLocale)
{
    // Every getter takes the code, the buffer, its size and the locale, and returns the buffer.
    typedef char* (*Getter)(int, char*, unsigned, unsigned long);
    struct Case {
        const char* what;
        Getter getter;
        int code;
        unsigned long locale;
        std::string expected;
    };
    // Code 2 has no text in the pack, so locale 3 falls back to English, as does locale 9, which
    // the pack lacks. Report 7738 gets 7739's text because both rows share the report id.
    const Case cases[] = {
        {"operation type in English", getOpTypeNameLocalized, 1, kEnglish, English(kOpAllId)},
        {"operation type in the pack", getOpTypeNameLocalized, 1, kPackLocale, kOpAllText},
        {"untranslated operation type", getOpTypeNameLocalized, 2, kPackLocale, English(kOpOnlineId)},
        {"last operation type", getOpTypeNameLocalized, 153, kEnglish, English(0x23001247)},
        {"job state in English", getJobStateNameLocalized, 12, kEnglish, English(kJobErrorsId)},
        {"job state in the pack", getJobStateNameLocalized, 12, kPackLocale, kJobErrorsText},
        {"report in the pack", getOvReportName, 7739, kPackLocale, kReportText},
        {"report sharing its id", getOvReportName, 7738, kPackLocale, kReportText},
        {"report in English", getOvReportName, 8019, kEnglish, English(0x3D000F16)},
        {"locale without a pack entry", getOpTypeNameLocalized, 1, 9, English(kOpAllId)},
    };
    // The built-in catalogue keeps the key of a message whose wording it lacks.
    ASSERT_EQ(English(kOpAllId), "GUIMSG_MSG_1534");
    ASSERT_EQ(English(kReportId), "REPORT_MSG_1629");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[256];
        // Filling with 'Z' makes a missing terminator show as trailing Z characters in the
        // comparison.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(c.getter(c.code, buf, sizeof buf, c.locale), buf);
        EXPECT_EQ(std::string(buf), c.expected);
    }
}

TEST_F(EvLookupLocaleTest, MissingCodesAndEmptyTablesLeaveTheBufferAsItWas)
{
    // A table holding only its end row and a null table find nothing, just like codes 100, 0, 24
    // and 1, which are missing from their tables.
    const LookupLocaleMsg empty[] = {{0, 0}};
    const std::vector<std::function<char*(char*, unsigned)>> calls = {
        [](char* b, unsigned n) { return getOpTypeNameLocalized(100, b, n, kPackLocale); },
        [](char* b, unsigned n) { return getOpTypeNameLocalized(0, b, n, kEnglish); },
        [](char* b, unsigned n) { return getJobStateNameLocalized(24, b, n, kEnglish); },
        [](char* b, unsigned n) { return getOvReportName(1, b, n, kPackLocale); },
        [&](char* b, unsigned n) { return lookupTypeLocale(empty, 1, b, n, kEnglish); },
        [](char* b, unsigned n) { return lookupTypeLocale(nullptr, 1, b, n, kEnglish); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        char buf[32];
        // The buffer gets 'M' bytes and a terminator and is compared whole afterwards, so even a
        // terminator written at the front would show.
        memset(buf, 'M', sizeof buf - 1);
        buf[sizeof buf - 1] = '\0';
        char before[sizeof buf];
        memcpy(before, buf, sizeof buf);
        EXPECT_EQ(calls[i](buf, sizeof buf), buf);
        EXPECT_EQ(memcmp(buf, before, sizeof buf), 0);
    }
}

TEST_F(EvLookupLocaleTest, TheCodeIsComparedWithItsSign)
{
    // -1 widened with its sign is not the 32-bit pattern 0xFFFFFFFF read as a 64-bit code.
    const LookupLocaleMsg table[] = {{4294967295LL, kLevelIncrId}, {-1, kLevelFullId}, {0, 0}};
    char buf[64] = "";
    // Only the second row matches. It maps to kLevelFullId, whose translated text is expected,
    // while the first row's id has no translation in the pack.
    EXPECT_EQ(std::string(lookupTypeLocale(table, -1, buf, sizeof buf, kPackLocale)), kLevelFullText);
}

TEST_F(EvLookupLocaleTest, TheNameIsCutToTheBufferAndTerminated)
{
    const std::string full = LongText();
    // Operation type 5 has the long translation, so each size holds size - 1 characters and a
    // terminator. Size 1 gives an empty string and 17 gives the first 16 characters. The 8 extra
    // 'Z' bytes show that nothing is written past the size.
    for (unsigned size : {1u, 2u, 17u, 1024u}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size + 8, 'Z');
        getOpTypeNameLocalized(5, buf.data(), size, kPackLocale);
        const size_t length = strnlen(buf.data(), size);
        ASSERT_LT(length, size);
        EXPECT_EQ(length, size - 1);
        EXPECT_EQ(std::string(buf.data()), full.substr(0, size - 1));
        for (size_t i = size; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], 'Z') << "byte " << i << " beyond the size was written";
    }
    char untouched[4] = "abc";
    // A size of 0 writes nothing, not even a terminator.
    getOpTypeNameLocalized(5, untouched, 0, kPackLocale);
    EXPECT_STREQ(untouched, "abc");
}

TEST_F(EvLookupLocaleTest, BackupLevelNames)
{
    struct Case {
        int level;
        unsigned long locale;
        std::string expected;
    };
    // Level 2 has no translation and falls back to English. Levels 3, 0 and -1 have no row and
    // give an empty name.
    const Case cases[] = {
        {1, kPackLocale, kLevelFullText},
        {1, kEnglish, English(kLevelFullId)},
        {2, kPackLocale, English(kLevelIncrId)},
        {128, kPackLocale, kLevelSynthText},
        {16384, kPackLocale, kLevelSynthText},
        {262144, kEnglish, English(0x230006AD)},
        {3, kPackLocale, ""},
        {0, kEnglish, ""},
        {-1, kEnglish, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        char buf[48];
        memset(buf, 'Z', sizeof buf);
        const unsigned size = 40;
        EXPECT_EQ(getBkpLevelName(c.level, buf, size, c.locale), buf);
        // Unlike lookupTypeLocale, getBkpLevelName clears the buffer up to its size. A missing
        // level therefore leaves 40 zero bytes, while bytes 40 to 47 keep their 'Z'.
        EXPECT_EQ(std::string(buf), c.expected);
        // Every byte after the name within the size is cleared; none beyond it is touched.
        for (unsigned i = static_cast<unsigned>(c.expected.size()); i < size; ++i)
            EXPECT_EQ(buf[i], '\0') << "byte " << i;
        for (unsigned i = size; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], 'Z') << "byte " << i;
    }
    EXPECT_EQ(getBkpLevelName(1, nullptr, 40, kEnglish), nullptr);
}

TEST_F(EvLookupLocaleTest, OperationTypesListIsAppendedInTableOrder)
{
    std::vector<IdName> list(1);
    list[0].id = 4242;
    strcpy(list[0].name, "kept");
    // Entries are appended after what the vector already holds. One kept entry plus one per table
    // row (151 rows) gives 152.
    getOpTypesList(list, kPackLocale);

    ASSERT_EQ(list.size(), 152u);
    EXPECT_EQ(list[0].id, 4242u);
    EXPECT_STREQ(list[0].name, "kept");
    for (size_t i = 1; i < list.size(); ++i) {
        const LookupLocaleMsg& row = localizedOpTypes[i - 1];
        const uint32_t id = list[i].id;
        // Entry i comes from table row i - 1 because of the kept entry at 0. Each name must be
        // terminated within its array.
        EXPECT_EQ(id, static_cast<uint32_t>(row.code)) << "entry " << i;
        ASSERT_NE(memchr(list[i].name, '\0', sizeof list[i].name), nullptr) << "entry " << i;
    }
    EXPECT_EQ(list[1].id, 1u);
    EXPECT_STREQ(list[1].name, kOpAllText);
    EXPECT_EQ(std::string(list[2].name), English(kOpOnlineId));
    // Operation type 5 has the long translation: its entry keeps the first 1,023 characters.
    EXPECT_EQ(list[5].id, 5u);
    EXPECT_EQ(std::string(list[5].name), LongText().substr(0, 1023));
    EXPECT_EQ(list.back().id, 153u);

    std::vector<IdName> english;
    getOpTypesList(english, kEnglish);
    ASSERT_EQ(english.size(), 151u);
    EXPECT_EQ(std::string(english[0].name), English(kOpAllId));
    // Without a kept entry, the English list starts at row 0, so index 4 is operation type 5.
    EXPECT_EQ(std::string(english[4].name), English(kOpRestoreId));
}

TEST_F(EvLookupLocaleTest, AnIdWithoutTextGivesTheUnknownEventText)
{
    // The event formatter leaves the unknown-event text's placeholder as it stands.
    const LookupLocaleMsg table[] = {{7, 0x7F000001}, {8, 0x23007FFF}, {0, 0}};
    for (int code : {7, 8}) {
        for (unsigned long locale : {kEnglish, kPackLocale}) {
            // The trace packs code and locale together, for example 803 for code 8 in locale 3.
            // Neither id has text in either locale.
            SCOPED_TRACE(code * 100 + static_cast<int>(locale));
            char buf[64] = "";
            EXPECT_STREQ(lookupTypeLocale(table, code, buf, sizeof buf, locale), "Unknown Event [^1%lu].");
        }
    }
}

}  // namespace ev_lookup_locale_test

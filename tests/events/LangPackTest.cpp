// Language packs written by the test's own writer, read through the catalogue lookups.
#include "events/LangPack.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/KwRegKey.h"
#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "events/EvGetLocText.h"
#include "events/LangPackFolderTest.h"
#include "events/LangPackWriter.h"

namespace lang_pack_test {

// The file name the pack is looked up under by default. Every test writes its pack with this name
// into the fixture's folder.
const char kClientPack[] = "kwTabLangPack_client.langpack";

// Each test starts with no pack loaded and the prefix set to the fixture's folder. The first
// lookup after WritePack therefore loads the file just written.
class LangPackTest : public kwtest::LangPackFolderTest {
protected:
    // A pack with translations of catalogue 2.
    static kwtest::LangPackWriter Sample()
    {
        // Only catalogue 2 is filled, so the root map has that one entry and ids of any other
        // catalogue find nothing in the pack.
        kwtest::LangPackWriter writer;
        kwtest::LangPackCatalogue& gs = writer.catalogues[2];
        // The writer sorts these keys itself, so their order here does not matter. In
        // "GS_SC_UNKEVENT,CLIENT" the comma is part of the key.
        gs.keys = {"GS_SC_INVARG",        "GS_SC_NULLARG",          "GS_SC_SYSCALL",
                   "GS_SC_SRVSTART",      "GS_SC_SRVSTOP",          "GS_SC_SRVSTARTUP_FAILURE",
                   "GS_SC_SRVSYSERR",     "GS_SC_UNKEVENT,CLIENT",  "GS_SC_SRVSHUTDOWN_FAILURE"};
        // The locale-1 formats carry both well-formed and malformed position markers, such as
        // "[^1lld]" and "^^1", for the substitution test.
        gs.plain[1] = {{"GS_SC_INVARG", "Ungueltiges Argument."},
                       {"GS_SC_NULLARG", "NULL-Argument."},
                       {"GS_SC_SRVSYSERR", "^1%d ... ^2%lld"},
                       {"GS_SC_SRVSTOP", "^1%s-^2%d-^3%X-^4%s"},
                       {"GS_SC_SRVSTARTUP_FAILURE", "[^1lld] ^2%s"},
                       {"GS_SC_SRVSHUTDOWN_FAILURE", "^^1 ^12%s ^1%s"},
                       {"GS_SC_UNKEVENT,CLIENT", "Unbekannt [^1%lu]."}};
        // Locales 6 and 8 hold only GS_SC_INVARG; these are what locales 2 and 3 are expected to
        // fall back to.
        gs.plain[6] = {{"GS_SC_INVARG", "six"}};
        gs.plain[8] = {{"GS_SC_INVARG", "eight"}};
        // A wording that no longer matches, a wording without translation, and a matching one.
        gs.versions["GS_SC_NULLARG"] = {{5, "A NULL argument was found."}};
        // The built-in English of NULLARG differs from version 5. The test expects neither this
        // text nor NULLARG's plain locale-1 text to be returned.
        gs.versioned[1][5] = "old NULL";
        // SYSCALL gets a wording, but no versioned text exists under id -1.
        gs.versions["GS_SC_SYSCALL"] = {{-1, "A system call failed."}};
        // Only the wording equal to the built-in English, id 7, selects a translation. Id 3's
        // "alt" is never returned.
        gs.versions["GS_SC_SRVSTART"] = {{3, "Failed to begin the service [^1%s]."},
                                         {7, "Failed to start the service [^1%s]."}};
        gs.versioned[1][3] = "alt";
        gs.versioned[1][7] = "Dienst [^1%s] startet nicht.";
        return writer;
    }
    void WritePack(const std::vector<unsigned char>& bytes, const std::string& name = kClientPack)
    {
        // The temporary stream is closed, and so flushed, at the end of this statement, so the
        // file is complete before the next lookup opens it.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Gathers the arguments after locale into a va_list, so tests can call the formatting entry
    // point as they would printf. The 128-byte buffer bounds what the call writes.
    static std::string Localized(unsigned long id, unsigned long locale, ...)
    {
        char buf[128];
        va_list args;
        va_start(args, locale);
        EvGetLocTextVAArgs(id, buf, sizeof buf, locale, args);
        va_end(args);
        return buf;
    }

};

TEST_F(LangPackTest, TranslationsByKeyAndByWording)
{
    WritePack(Sample().Bytes());
    EXPECT_STREQ(EvGetTextRaw(0x02000001, 1), "Ungueltiges Argument.");
    EXPECT_STREQ(EvGetTextRawNULL(0x02000001, 1), "Ungueltiges Argument.");
    // Locale 0 yields the built-in English even from the NULL-returning lookup.
    EXPECT_STREQ(EvGetTextRawNULL(0x02000001, 0), "An invalid argument was detected.");
    EXPECT_STREQ(EvGetTextRawNULL(0x02000004, 1), "Dienst [^1%s] startet nicht.") << "the matching wording";
    EXPECT_EQ(EvGetTextRawNULL(0x02000002, 1), nullptr) << "changed wording: no translation, plain one or not";
    // Where the pack has nothing, the non-NULL lookup returns the built-in English instead.
    EXPECT_STREQ(EvGetTextRaw(0x02000002, 1), "A NULL argument was detected.");
    EXPECT_EQ(EvGetTextRawNULL(0x02000003, 1), nullptr) << "version id -1";
    EXPECT_EQ(EvGetTextRawNULL(0x0200000A, 1), nullptr) << "a key the pack lacks";
    EXPECT_EQ(EvGetTextRawNULL(0x09000001, 1), nullptr) << "a catalogue the pack lacks";

    // Expected chain: locale 2 tries 6 and locale 3 tries 8, while locale 4 has no fallback and
    // gives null.
    EXPECT_STREQ(EvGetTextRawNULL(0x02000001, 2), "six") << "locale 2 falls back to 6";
    EXPECT_STREQ(EvGetTextRawNULL(0x02000001, 3), "eight") << "locale 3 falls back to 8";
    EXPECT_EQ(EvGetTextRawNULL(0x02000001, 4), nullptr);
    // Locale 2 gives null here, although EvGetTextRawNULL found "six" for it, so this call does
    // not apply the locale fallback.
    EXPECT_EQ(lookupLangStringInLangPack(2, 2, 0, "An invalid argument was detected.", "GS_SC_INVARG"), nullptr)
        << "one lookup has no fallback";
    EXPECT_EQ(getStringFromLangPack(2, 1, 0, "An invalid argument was detected.", "gs_sc_invarg"), nullptr)
        << "keys are compared exactly";
    EXPECT_STREQ(getStringFromLangPack(2, 1, 0, "An invalid argument was detected.", "GS_SC_INVARG"),
                 "Ungueltiges Argument.");
}

TEST_F(LangPackTest, LocalizedTextsTakeTheirArgumentsByPosition)
{
    WritePack(Sample().Bytes());
    // 1LL << 40 = 1099511627776, which shows that ^2%lld reads a full 64-bit argument after the
    // int taken by ^1%d.
    EXPECT_EQ(Localized(0x02000009, 1, 7, 1LL << 40), "7 ... 1099511627776");
    // "^3%X" becomes empty and consumes nothing, so the third argument "c" fills ^4%s and gives a,
    // 5, empty, c.
    EXPECT_EQ(Localized(0x02000005, 1, "a", 5, "c"), "a-5--c") << "%X takes no argument";
    // "^1" without a following "%" is not a position. With position 1 missing, ^2%s is left alone
    // too and the format comes back unchanged.
    EXPECT_EQ(Localized(0x02000006, 1, "x", "y"), "[^1lld] ^2%s") << "no position 1: nothing is substituted";
    // Only the exact marker "^1%s" takes "x"; "^^1" and "^12%s" stay literal.
    EXPECT_EQ(Localized(0x02000007, 1, "x"), "^^1 ^12%s x");
    // Catalogue 0x7F is unknown, so locale 1's unknown-event text is used with the id as its
    // argument: 0x7F000001 = 2130706433.
    EXPECT_EQ(Localized(0x7F000001, 1), "Unbekannt [2130706433].") << "unknown ids in the locale";
    char buf[64];
    // The format call returns the template with its markers intact.
    EXPECT_STREQ(EvGetLocTextFormat(0x7F000001, buf, sizeof buf, 1), "Unbekannt [^1%lu].");
}

TEST_F(LangPackTest, ShortPacksAndEmptyPacks)
{
    std::vector<unsigned char> empty = kwtest::LangPackWriter().Bytes();
    // 52 bytes is the root alone, since Map writes zero counts for no catalogues and appends
    // nothing.
    ASSERT_EQ(empty.size(), 52u);
    // One byte short of the root, which the test expects to be treated as no pack.
    WritePack(std::vector<unsigned char>(empty.begin(), empty.begin() + 51));
    EXPECT_EQ(EvGetTextRawNULL(0x02000001, 1), nullptr);
    EXPECT_EQ(getLangPackPtr(), nullptr) << "51 bytes count as absent";

    // Reset also drops the prefix, as the default-path test shows, so the prefix is set again
    // before each new file.
    resetLangPackForTest();
    setlangPackPath((folder.path() + "/").c_str());
    WritePack(empty);
    EXPECT_NE(getLangPackPtr(), nullptr) << "52 bytes load";
    EXPECT_EQ(EvGetTextRawNULL(0x02000001, 1), nullptr) << "and find nothing";
    // Offset 24 is the root catalogue map as the writer lays it out, read in place through the
    // library's map type.
    const auto* map = reinterpret_cast<const RelocatableMap<int32_t, langpack::RelPointer>*>(getLangPackPtr() + 24);
    // On an empty map the accessor throws invalid_argument. A non-empty map missing the key throws
    // out_of_range instead, as the next test shows.
    EXPECT_THROW((*map)[2], std::invalid_argument);

    resetLangPackForTest();
    setlangPackPath((folder.path() + "/").c_str());
    // Flips one bit in the last of the 8 magic bytes.
    empty[7] ^= 1;
    WritePack(empty);
    EXPECT_EQ(getLangPackPtr(), nullptr) << "a wrong magic";
}

TEST_F(LangPackTest, TheMapAccessorThrowsForMissingKeys)
{
    WritePack(Sample().Bytes());
    const auto* map = reinterpret_cast<const RelocatableMap<int32_t, langpack::RelPointer>*>(getLangPackPtr() + 24);
    EXPECT_NE(map->find(2), nullptr);
    // The accessor returns a reference to the same element that find points at.
    EXPECT_EQ(&(*map)[2], map->find(2));
    try {
        (*map)[3];
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key not found");
    }
}

TEST_F(LangPackTest, ThePrefixCountsOnlyBeforeTheFirstLookup)
{
    // Before any lookup, the name is the fixture's prefix joined to kClientPack.
    EXPECT_EQ(getLangPackFileName(), folder / kClientPack);
    kwtest::LangPackWriter other = Sample();
    // The second pack differs only in this text, so the result shows which file was read.
    other.catalogues[2].plain[1]["GS_SC_INVARG"] = "from the other pack";
    kwtest::TempFolder second;
    other.Write(second / kClientPack);
    WritePack(Sample().Bytes());
    EXPECT_STREQ(EvGetTextRaw(0x02000001, 1), "Ungueltiges Argument.");
    // A new prefix after the first load changes nothing until resetLangPackForTest.
    setlangPackPath((second.path() + "/").c_str());
    EXPECT_STREQ(EvGetTextRaw(0x02000001, 1), "Ungueltiges Argument.") << "the pack is loaded once";

    resetLangPackForTest();
    // Plain string joining: ".../pre" gives ".../prekwTabLangPack_client.langpack".
    setlangPackPath((second.path() + "/pre").c_str());
    EXPECT_EQ(getLangPackFileName(), second.path() + "/pre" + kClientPack) << "joined without a separator";
    other.Write(second.path() + "/pre" + kClientPack);
    EXPECT_STREQ(EvGetTextRaw(0x02000001, 1), "from the other pack");

    resetLangPackForTest();
    KwRegKey handle(true);
    handle.open("Orvanta/Instance001/Base", false);
    // With this value set to "1" under the focused instance's Base key, the full pack's name is
    // expected in place of kClientPack.
    handle.setValue("nPLATTYPE", "1");
    setlangPackPath("/opt/x/");
    EXPECT_EQ(getLangPackFileName(), "/opt/x/kwTabLangPack_full.langpack") << "the management server's pack";
}

TEST_F(LangPackTest, WithoutPrefixThePackLiesBesideTheLibrary)
{
    // Reset clears the fixture's prefix, so the default applies.
    resetLangPackForTest();
    // The code is linked into the test program here, so the program's folder is the library's.
    char* self = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(self, nullptr);
    std::string program = self;
    free(self);
    // The executable's folder, without its trailing slash.
    const std::string folderOfCode = program.substr(0, program.rfind('/'));
    const std::string path = getLangPackPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), '/');
    // Comparing after realpath tolerates different spellings of the same folder; realpath also
    // drops the trailing slash.
    char* resolved = realpath(path.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(std::string(resolved), folderOfCode);
    free(resolved);
    EXPECT_EQ(getLangPackFileName(), path + kClientPack);
}

// Damaged packs: every offset, count and text is checked against the file before use, and a pack
// that fails counts as absent, logged once.
TEST_F(LangPackTest, DamagedPacksCountAsAbsent)
{
    const std::vector<unsigned char> good = Sample().Bytes();
    // These lambdas write and read big-endian 32-bit values, as LangPackWriter::Put does.
    auto put32 = [](std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
        for (int i = 3; i >= 0; --i, value >>= 8)
            bytes[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value & 0xFF);
    };
    auto get32 = [](const std::vector<unsigned char>& bytes, size_t at) {
        return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
               static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    // The target of the relative pointer at an offset.
    auto target = [&](size_t at) {
        // A field at 36 holding -20 targets offset 16.
        return static_cast<size_t>(static_cast<int64_t>(at) + static_cast<int32_t>(get32(good, at)));
    };
    // The catalogue record: the target of the catalogue map's first value.
    const size_t values = target(36);
    // Catalogue 2 is the only catalogue, so the first value is its record, and record + 16 leads
    // to its key slots.
    const size_t record = target(values);
    const size_t keySlots = target(record + 16);

    std::vector<std::vector<unsigned char>> damaged;
    damaged.push_back(good);
    // 0x10000000 catalogues would need key and value arrays far larger than the file.
    put32(damaged.back(), 24, 0x10000000);  // more catalogues than the file holds
    damaged.push_back(good);
    put32(damaged.back(), 36, 0x7FFFFFF0);  // values far beyond the end
    damaged.push_back(good);
    // Makes values + offset come out at -8.
    put32(damaged.back(), values, static_cast<uint32_t>(-static_cast<int32_t>(values) - 8));  // before the start
    damaged.push_back(good);
    // The first key's target becomes keySlots + file size, which lies beyond the end.
    put32(damaged.back(), keySlots, static_cast<uint32_t>(good.size()));  // a key behind the end
    damaged.push_back(good);
    // Read as signed 32 bits, the key count is -1.
    put32(damaged.back(), record + 12, 0xFFFFFFFF);  // a negative key count
    damaged.push_back(good);
    // The writer appends the root map's value array last, so dropping one byte cuts into it.
    damaged.back().resize(good.size() - 1);  // the file ends inside its last structure

    for (size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        resetLangPackForTest();
        setlangPackPath((folder.path() + "/").c_str());
        WritePack(damaged[i]);
        // A fresh capture per case counts each damaged file's report on its own.
        ScopedCapturingDebugLog log;
        EXPECT_EQ(EvGetTextRawNULL(0x02000001, 1), nullptr);
        EXPECT_STREQ(EvGetTextRaw(0x02000001, 1), "An invalid argument was detected.");
        int reported = 0;
        for (const CapturedLine& line : log->Lines()) {
            // Both lookups in the case share one load, so exactly one report at level -1 naming
            // the file is expected.
            if (line.text.find("The language pack [" + (folder / kClientPack) + "] is damaged") == 0) {
                EXPECT_EQ(line.level, -1);
                ++reported;
            }
        }
        EXPECT_EQ(reported, 1);
    }
    resetLangPackForTest();
    setlangPackPath((folder.path() + "/").c_str());
    WritePack(good);
    // A sound pack must still read after the damaged ones were rejected.
    EXPECT_STREQ(EvGetTextRawNULL(0x02000001, 1), "Ungueltiges Argument.") << "the sound pack still reads";
}

}  // namespace lang_pack_test

// The per-opcode retry and timeout tables. They load once per process, so every scenario loads
// them in a forked child, which hands both tables back through a file; the parent then checks
// them and what the loading left in the registry. The child first forgets tables that earlier
// tests of this program loaded before the fork.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ForkChild.h"
#include "common/IsolatedChild.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "scsi/KWScsiRetries.h"
#include "scsi/KWScsiTimeouts.h"
#include "scsi/UXScsi.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

namespace kw_scsi_tables_test {

// What the pass-through's log handed to its callback, in the child.
std::vector<std::string> g_logged;
void Record(int, const std::string& text) { g_logged.push_back(text); }

struct Tables {
    int retries[256];
    int timeouts[256];
};

// The named timeouts, which win over "CDB_%02X" for their opcodes.
const std::map<int, int> kNamedTimeouts = {
    {0x12, 60},  {0x1A, 2940}, {0x01, 1800}, {0x11, 2880}, {0x0C, 2880}, {0x16, 1200},
    {0x1B, 900}, {0xA5, 1500}, {0x08, 2880}, {0x0A, 1500}, {0x10, 1620}, {0x07, 600},
    {0x37, 600}, {0xE7, 600},  {0xB8, 600},  {0x13, 86400}, {0x19, 86400},
};

class ScsiTablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kwtest::UseOwnRegistry(m_registry.path());
        KWPI_Focus::setFocus("Instance001");
    }
    void TearDown() override { KWPI_Focus::resetForTest(); }

    // An installed machine: the base section can be read, so defaults are written back.
    static void Install() { Set("Base", "dBASEHOME", "/opt/base"); }
    static void Set(const char* section, const char* name, const std::string& value)
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setString(section, name, value.c_str(), 0)) << name;
    }
    // Every value of the section (the store's own bookkeeping entries, named ".kw.*", left out).
    static std::map<std::string, std::string> Values(const char* section)
    {
        KWPlatformInfo info(0, 0);
        std::map<std::string, std::string> stored, values;
        info.getRegValues(info.sectionNameToKey(section).c_str(), &stored);
        for (const auto& value : stored) {
            if (value.first.rfind(".kw.", 0) != 0)
                values.insert(value);
        }
        return values;
    }

    // Both tables as a fresh process loads them from the registry of this moment.
    Tables Load()
    {
        Tables tables{};
        const std::string file = m_work / "tables";
        const int rc = RunInChild([&file] {
            resetScsiRetriesForTest();
            resetScsiTimeoutsForTest();
            Tables loaded{};
            for (int opcode = 0; opcode < 256; ++opcode) {
                loaded.retries[opcode] = getScsiRetryCnt(static_cast<unsigned char>(opcode));
                loaded.timeouts[opcode] = getScsiTimeout(static_cast<unsigned char>(opcode));
            }
            FILE* out = fopen(file.c_str(), "wb");
            if (out == nullptr)
                return 1;
            const bool written = fwrite(&loaded, sizeof loaded, 1, out) == 1;
            return fclose(out) == 0 && written ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
        FILE* in = fopen(file.c_str(), "rb");
        if (in == nullptr) {
            ADD_FAILURE() << "the child wrote no tables";
            return tables;
        }
        EXPECT_EQ(fread(&tables, sizeof tables, 1, in), 1u);
        fclose(in);
        remove(file.c_str());
        return tables;
    }

    kwtest::TempFolder m_registry;
    kwtest::TempFolder m_work;
};

TEST_F(ScsiTablesTest, EmptyRegistryGivesTheDefaultsAndWritesThemMarked)
{
    KW_CASE_IN_FRESH_PROCESS();
    Install();
    const Tables tables = Load();
    for (int opcode = 0; opcode < 256; ++opcode) {
        SCOPED_TRACE(opcode);
        const bool write = opcode == 0x0A || opcode == 0x3B || opcode == 0x10;
        EXPECT_EQ(tables.retries[opcode], write ? 0 : 5);
        const auto named = kNamedTimeouts.find(opcode);
        EXPECT_EQ(tables.timeouts[opcode], named != kNamedTimeouts.end() ? named->second : 120);
    }
    // The commands that carry the socket transport's data take "DEFAULT".
    EXPECT_EQ(tables.retries[0x28], 5);
    EXPECT_EQ(tables.retries[0x2A], 5);
    EXPECT_EQ(tables.timeouts[0x28], 120);
    EXPECT_EQ(tables.timeouts[0x2A], 120);

    // Only defaults above 0 are written; no "CDB_%02X" value ever is.
    EXPECT_THAT(Values("ScsiRetries"), ElementsAre(Pair("DEFAULT", "*5*")));
    EXPECT_THAT(Values("ScsiTimeouts"),
                UnorderedElementsAre(Pair("DEFAULT", "*120*"), Pair("INQUIRY", "*60*"), Pair("MODE_SENSE", "*2940*"),
                                     Pair("REWIND", "*1800*"), Pair("SPACE", "*2880*"), Pair("SEEK_BLOCK", "*2880*"),
                                     Pair("RESERVE", "*1200*"), Pair("LOAD", "*900*"), Pair("MOVE_MEDIUM", "*1500*"),
                                     Pair("READ", "*2880*"), Pair("WRITE", "*1500*"), Pair("WRITE_FILEMARKS", "*1620*"),
                                     Pair("INITIALIZE_ELEMENT_STATUS", "*600*"),
                                     Pair("INITIALIZE_ELEMENT_STATUS_WITH_RANGE", "*600*"),
                                     Pair("INITIALIZE_ELEMENT_STATUS_WITH_RANGE_E7", "*600*"),
                                     Pair("READ_ELEMENT_STATUS", "*600*"), Pair("VERIFY", "*86400*"),
                                     Pair("ERASE", "*86400*")));

    // A second process finds its own marks and leaves them; the tables are the same.
    Set("ScsiTimeouts", "REWIND", "*1800*");
    const auto before = Values("ScsiTimeouts");
    const Tables again = Load();
    EXPECT_EQ(Values("ScsiTimeouts"), before);
    for (int opcode = 0; opcode < 256; ++opcode) {
        EXPECT_EQ(again.retries[opcode], tables.retries[opcode]);
        EXPECT_EQ(again.timeouts[opcode], tables.timeouts[opcode]);
    }
}

TEST_F(ScsiTablesTest, TimeoutSettings)
{
    KW_CASE_IN_FRESH_PROCESS();
    Install();
    Set("ScsiTimeouts", "CDB_12", "30");     // INQUIRY is named: "INQUIRY" decides
    Set("ScsiTimeouts", "CDB_28", "0x3C");   // READ(10)
    Set("ScsiTimeouts", "CDB_2A", "0");      // WRITE(10): below the minimum
    Set("ScsiTimeouts", "CDB_2F", "-5");     // below the minimum too
    Set("ScsiTimeouts", "CDB_35", " 017 trailing words");  // octal, then white space
    Set("ScsiTimeouts", "CDB_36", "100000"); // above the maximum
    Set("ScsiTimeouts", "DEFAULT", "100000");
    Set("ScsiTimeouts", "LOAD", "300");      // an administrator's own value
    Set("ScsiTimeouts", "REWIND", "*90*");   // an old default of another version
    Set("ScsiTimeouts", "SPACE", "*2880");   // no closing mark
    const Tables tables = Load();
    EXPECT_EQ(tables.timeouts[0x12], 60);
    EXPECT_EQ(tables.timeouts[0x28], 60);
    EXPECT_EQ(tables.timeouts[0x2A], 1);
    EXPECT_EQ(tables.timeouts[0x2F], 1);
    EXPECT_EQ(tables.timeouts[0x35], 15);
    EXPECT_EQ(tables.timeouts[0x36], 86400);
    EXPECT_EQ(tables.timeouts[0x00], 86400);  // "DEFAULT", clamped, for this process
    EXPECT_EQ(tables.timeouts[0x1B], 300);
    EXPECT_EQ(tables.timeouts[0x01], 1800);
    EXPECT_EQ(tables.timeouts[0x11], 2880);

    const auto values = Values("ScsiTimeouts");
    EXPECT_EQ(values.at("DEFAULT"), "*120*");
    EXPECT_EQ(values.at("LOAD"), "300");
    EXPECT_EQ(values.at("REWIND"), "*1800*");
    EXPECT_EQ(values.at("SPACE"), "*2880*");
    EXPECT_EQ(values.at("CDB_12"), "30");
    EXPECT_EQ(values.at("CDB_2A"), "0");
    EXPECT_EQ(values.at("CDB_36"), "100000");
}

TEST_F(ScsiTablesTest, MarkedDefault)
{
    KW_CASE_IN_FRESH_PROCESS();
    struct Case {
        const char* stored;
        int expected;
        const char* after;
    };
    const Case cases[] = {
        {"*90*", 120, "*120*"},
        {"*120*", 120, "*120*"},
        {"*abc*", 120, "*120*"},
        {"*", 120, "*120*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Install();
        Set("ScsiTimeouts", "DEFAULT", c.stored);
        EXPECT_EQ(Load().timeouts[0x00], c.expected);
        EXPECT_EQ(Values("ScsiTimeouts").at("DEFAULT"), c.after);
    }
}

TEST_F(ScsiTablesTest, RetrySettings)
{
    KW_CASE_IN_FRESH_PROCESS();
    Install();
    Set("ScsiRetries", "CDB_28", "0");     // not a count of its own: the default
    Set("ScsiRetries", "CDB_2A", "7");
    Set("ScsiRetries", "CDB_00", "2000");  // above the maximum
    Set("ScsiRetries", "WRITE", "3");
    Set("ScsiRetries", "WRITE_BUFFER", "0");
    Set("ScsiRetries", "DEFAULT", "12 retries");  // a number ends at white space
    const Tables tables = Load();
    EXPECT_EQ(tables.retries[0x28], 12);
    EXPECT_EQ(tables.retries[0x2A], 7);
    EXPECT_EQ(tables.retries[0x00], 1024);
    EXPECT_EQ(tables.retries[0x0A], 3);
    EXPECT_EQ(tables.retries[0x3B], 0);
    EXPECT_EQ(tables.retries[0x10], 0);
    EXPECT_EQ(tables.retries[0x55], 12);
    EXPECT_THAT(Values("ScsiRetries"),
                UnorderedElementsAre(Pair("DEFAULT", "12 retries"), Pair("CDB_28", "0"), Pair("CDB_2A", "7"),
                                     Pair("CDB_00", "2000"), Pair("WRITE", "3"), Pair("WRITE_BUFFER", "0")));

    Set("ScsiRetries", "WRITE", "0");
    Set("ScsiRetries", "DEFAULT", "5000");
    const Tables again = Load();
    EXPECT_EQ(again.retries[0x0A], 0);
    EXPECT_EQ(again.retries[0x28], 1024);
    EXPECT_EQ(Values("ScsiRetries").at("DEFAULT"), "*5*");
}

// Texts that are neither numbers nor marks. One that begins with a number takes that number, kept
// within the range as a clean number is; one without a leading number takes the value's default
// (for "CDB_%02X" values the table's). Either way the default is written back marked where it is
// above 0; "CDB_%02X" values and defaults of 0 are never written.
struct MistypedCase {
    const char* section;
    const char* name;
    const char* text;
    int opcode;
    int expected;
    const char* after;
};

const MistypedCase kMistyped[] = {
    {"ScsiRetries", "DEFAULT", "12abc", 0x28, 12, "*5*"},
    {"ScsiRetries", "WRITE", "-7abc", 0x0A, 0, "-7abc"},
    {"ScsiRetries", "WRITE_BUFFER", "abc", 0x3B, 0, "abc"},
    {"ScsiRetries", "CDB_2A", "2000abc", 0x2A, 1024, "2000abc"},
    {"ScsiRetries", "CDB_2F", "-7abc", 0x2F, 12, "-7abc"},  // 0 is no count of its own
    {"ScsiRetries", "CDB_30", "abc", 0x30, 12, "abc"},
    {"ScsiTimeouts", "DEFAULT", "abc", 0x2A, 120, "*120*"},
    {"ScsiTimeouts", "LOAD", "-7abc", 0x1B, 1, "*900*"},
    {"ScsiTimeouts", "INQUIRY", "0x", 0x12, 1, "*60*"},
    {"ScsiTimeouts", "VERIFY", "99999999999abc", 0x13, 86400, "*86400*"},
    {"ScsiTimeouts", "MODE_SENSE", "long", 0x1A, 2940, "*2940*"},
    {"ScsiTimeouts", "CDB_28", "30s", 0x28, 30, "30s"},
};

TEST_F(ScsiTablesTest, TextsThatAreNotNumbersGiveTheirLeadingNumberOrTheDefault)
{
    KW_CASE_IN_FRESH_PROCESS();
    Install();
    for (const MistypedCase& c : kMistyped)
        Set(c.section, c.name, c.text);
    const Tables tables = Load();
    for (const MistypedCase& c : kMistyped) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.name + " = " + c.text);
        const bool retries = std::string(c.section) == "ScsiRetries";
        EXPECT_EQ(retries ? tables.retries[c.opcode] : tables.timeouts[c.opcode], c.expected);
        EXPECT_EQ(Values(c.section).at(c.name), c.after);
    }
    // No opcode is left with a negative retry count or a time-out of 0 seconds.
    for (int opcode = 0; opcode < 256; ++opcode) {
        EXPECT_GE(tables.retries[opcode], 0) << opcode;
        EXPECT_GE(tables.timeouts[opcode], 1) << opcode;
    }
}

// The pass-through's log names each mistyped value once, however many lookups follow. Its log is
// switched on by a file in /tmp, so the child gets a /tmp of its own: the test's work folder,
// which also holds the registry.
TEST_F(ScsiTablesTest, TextsThatAreNotNumbersAreLoggedOnce)
{
    KW_CASE_IN_FRESH_PROCESS();
    kwtest::UseOwnRegistry(m_work / "registry");
    KWPI_Focus::setFocus("Instance001");
    Set("ScsiRetries", "DEFAULT", "-7abc");
    Set("ScsiTimeouts", "CDB_2A", "0s");
    Set("ScsiTimeouts", "CDB_2B", "s");
    Set("ScsiTimeouts", "LOAD", "300");
    const std::string work = m_work.path();
    const IsolatedResult result = RunIsolated(
        CLONE_NEWNS, [work] { return BindOver(work, "/tmp"); },
        [] {
            kwtest::UseOwnRegistry("/tmp/registry");
            KWPI_Focus::setFocus("Instance001");
            std::ofstream("/tmp/UXSCSI_DEBUG_HOOK") << "";
            g_logged.clear();
            UXScsi::q_callback = Record;
            resetScsiRetriesForTest();
            resetScsiTimeoutsForTest();
            std::string report;
            for (int pass = 0; pass < 2; ++pass) {
                for (int opcode = 0; opcode < 256; ++opcode) {
                    getScsiRetryCnt(static_cast<unsigned char>(opcode));
                    getScsiTimeout(static_cast<unsigned char>(opcode));
                }
            }
            report += std::to_string(getScsiRetryCnt(0x28)) + " " + std::to_string(getScsiTimeout(0x2A)) + " " +
                      std::to_string(getScsiTimeout(0x2B)) + "\n";
            for (const std::string& line : g_logged)
                report += line + "\n";
            return report;
        });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_THAT(Lines(result.output),
                ElementsAre("0 1 120", "Value DEFAULT of ScsiRetries [-7abc] is not a number: 0 is used",
                            "Value CDB_2A of ScsiTimeouts [0s] is not a number: 1 is used",
                            "Value CDB_2B of ScsiTimeouts [s] is not a number: the default 120 is used"));
}

TEST_F(ScsiTablesTest, WithoutTheBaseSectionNothingIsWritten)
{
    KW_CASE_IN_FRESH_PROCESS();
    Set("ScsiTimeouts", "DEFAULT", "100000");
    Set("ScsiRetries", "DEFAULT", "*9*");
    const Tables tables = Load();
    EXPECT_EQ(tables.timeouts[0x00], 86400);
    EXPECT_EQ(tables.timeouts[0x12], 60);
    EXPECT_EQ(tables.retries[0x00], 5);
    EXPECT_THAT(Values("ScsiTimeouts"), ElementsAre(Pair("DEFAULT", "100000")));
    EXPECT_THAT(Values("ScsiRetries"), ElementsAre(Pair("DEFAULT", "*9*")));
}

TEST_F(ScsiTablesTest, WithoutAFocusEverythingIsDefault)
{
    KW_CASE_IN_FRESH_PROCESS();
    Install();
    KWPI_Focus::resetForTest();
    const Tables tables = Load();
    EXPECT_EQ(tables.retries[0x28], 5);
    EXPECT_EQ(tables.retries[0x0A], 0);
    EXPECT_EQ(tables.timeouts[0x28], 120);
    EXPECT_EQ(tables.timeouts[0x12], 60);
    KWPI_Focus::setFocus("Instance001");
    EXPECT_THAT(Values("ScsiRetries"), IsEmpty());
}

}  // namespace kw_scsi_tables_test

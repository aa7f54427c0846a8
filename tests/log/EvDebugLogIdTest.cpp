/*
 * Checks the mapping between log names and numeric ids in both directions. getLogId turns a name
 * into an id regardless of letter case; for a name not in kEvDebugLogNames it writes one syslog
 * error and still returns the id. GetLogName looks an id up in that table and appends "-" and the
 * application name when one is given. A failed lookup comes back as a CJyError, and opening a
 * handle by an unknown id writes one syslog line and leaves the instance untouched. Each test
 * records syslog calls through a SyslogCapture member, and the tests expect that record to start
 * empty.
 */
#include <syslog.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EvDebugFixture.h"
#include "SyslogCapture.h"
#include "foundation/FXErrorUtil.h"
#include "log/EvDebugLogNames.h"

namespace ev_debug_log_id_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using evtest::EvDebugFixture;
using evtest::SyslogCapture;

class EvDebugLogIdTest : public EvDebugFixture {
protected:
    // Entries() and Clear() are static, so they read the one record of captured syslog calls as
    // level and text pairs.
    SyslogCapture m_syslog;
};

TEST_F(EvDebugLogIdTest, IdsIgnoreCaseAndNullHasTheLargestId)
{
    // Every letter case of "abc" gives the same id; a null name gives 0x7FFFFFFF.
    EXPECT_EQ(EvDebug::getLogId("abc"), 0x23830348u);
    EXPECT_EQ(EvDebug::getLogId("ABC"), 0x23830348u);
    EXPECT_EQ(EvDebug::getLogId("aBc"), 0x23830348u);
    EXPECT_EQ(EvDebug::getLogId(nullptr), 0x7FFFFFFFu);
    EXPECT_EQ(EvDebug::getLogId("KWCL"), EvDebug::getLogId("kwcl"));
}

TEST_F(EvDebugLogIdTest, ANameOutsideTheTableIsReportedButKeepsItsId)
{
    EXPECT_EQ(EvDebug::getLogId("abc"), 0x23830348u);
    // "abc" is not in the table, so exactly one LOG_ERR entry is written: its text ends with the
    // name and a request to add it.
    ASSERT_EQ(SyslogCapture::Entries().size(), 1u);
    EXPECT_EQ(SyslogCapture::Entries()[0].first, LOG_ERR);
    EXPECT_THAT(SyslogCapture::Entries()[0].second,
                EndsWith(":abc:This log file is not found in the internal list. Please add to the Build system."));

    // After clearing, looking up a name that is in the table, or a null name, writes nothing.
    SyslogCapture::Clear();
    EvDebug::getLogId("kwcl");
    EvDebug::getLogId(nullptr);
    EXPECT_TRUE(SyslogCapture::Entries().empty());
}

TEST_F(EvDebugLogIdTest, EveryRowOfTheTableMapsItsNameBothWays)
{
    ASSERT_GT(kEvDebugLogNameCount, 0u);
    // Ids must be strictly ascending, and each row's name must give its id and each id its name.
    for (unsigned i = 0; i < kEvDebugLogNameCount; ++i) {
        const EvDebugLogNameRow& row = kEvDebugLogNames[i];
        if (i > 0) {
            EXPECT_LT(kEvDebugLogNames[i - 1].id, row.id) << "ascending ids";
        }
        EXPECT_EQ(EvDebug::getLogId(row.name), row.id) << row.name;
        // Starting as "stale" shows that GetLogName overwrites the output.
        std::string name = "stale";
        EXPECT_FALSE(EvDebug::GetLogName(row.id, "", name).IsError()) << row.name;
        EXPECT_EQ(name, row.name);
    }
    EXPECT_TRUE(SyslogCapture::Entries().empty());
    // These names must come back exactly as spelled here, mixed case included.
    for (const char* module : {"kwcl", "XMLMessage", "SCSITransport", "NSNetworkMessages", "Blacklist"}) {
        std::string name;
        EXPECT_FALSE(EvDebug::GetLogName(EvDebug::getLogId(module), "", name).IsError()) << module;
        EXPECT_EQ(name, module);
    }
}

TEST_F(EvDebugLogIdTest, TheApplicationNameIsAppended)
{
    std::string name;
    ASSERT_FALSE(EvDebug::GetLogName(EvDebug::getLogId("kwcl"), "x", name).IsError());
    // Name, "-", then the application name: "kwcl" and "x" give "kwcl-x".
    EXPECT_EQ(name, "kwcl-x");
}

TEST_F(EvDebugLogIdTest, AnUnknownIdIsWin32Error774WithItsLocation)
{
    // 0x23830348 is the id of "abc", which the table lacks; the message prints it in decimal as
    // 595788616, and the output name is cleared to "".
    std::string name = "stale";
    const CJyError error = EvDebug::GetLogName(0x23830348u, "x", name);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
    EXPECT_EQ(name, "");
    EXPECT_THAT(error.AsString(), HasSubstr("Couldn't find the log name for id:[595788616]"));
    // The full logging format adds the function and its location to the text.
    const std::string full = error.AsString(EErrorOutputFormat::LOGGING_FULL);
    EXPECT_THAT(full, HasSubstr("EvDebug::GetLogName(367)"));
    ASSERT_NE(error.Chain(), nullptr);
    EXPECT_TRUE(SyslogCapture::Entries().empty()) << "the lookup itself reports nothing";
}

TEST_F(EvDebugLogIdTest, OpeningByAnUnknownIdFailsWithOneSystemLogLine)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    // Fails before anything opens: the state stays STATE_NEW, no engine is set, and the only
    // report is one syslog line, with no debug line written.
    EXPECT_FALSE(handle.initialize(0x23830348u, 0, false, ""));
    EXPECT_EQ(instance.state.load(), EvDebugFileInstance::STATE_NEW);
    EXPECT_EQ(instance.engine.load(), nullptr);
    ASSERT_EQ(SyslogCapture::Entries().size(), 1u);
    EXPECT_THAT(SyslogCapture::Entries()[0].second, HasSubstr("Couldn't find the log name for id:[595788616]"));
    EXPECT_TRUE(Lines().empty());
}

TEST_F(EvDebugLogIdTest, TheThreeFormsByIdOpenTheNamedLog)
{
    SetString("EventManager", "dEVLOGDIR", m_logs.path());
    // Covers all three forms: id with a folder, instance with job id 42 (stored in jobId), and id
    // alone. A non-empty application name gives "kwcl-app", and an empty one gives plain "kwcl".
    const unsigned id = EvDebug::getLogId("kwcl");
    EvDebugFileInstance first;
    EvDebug handle(&first);
    ASSERT_TRUE(handle.initialize(id, 0, m_logs.path().c_str(), false, "app"));
    EXPECT_EQ(first.moduleName, "kwcl-app");
    EXPECT_EQ(first.state.load(), EvDebugFileInstance::STATE_READY);

    EvDebugFileInstance second;
    EvDebug other;
    ASSERT_TRUE(other.initialize(&second, id, 42, false, "app"));
    EXPECT_EQ(second.moduleName, "kwcl-app");
    EXPECT_EQ(second.jobId.load(), 42);

    EvDebugFileInstance third;
    EvDebug plain(&third);
    ASSERT_TRUE(plain.initialize(id, 0, false, ""));
    EXPECT_EQ(third.moduleName, "kwcl");
    EXPECT_TRUE(SyslogCapture::Entries().empty());
}

}  // namespace ev_debug_log_id_test

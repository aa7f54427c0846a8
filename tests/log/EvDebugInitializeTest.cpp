/*
 * Tests EvDebug::initialize in several situations: the defaults when nothing is configured, and
 * the host information and socket settings taken only at a process's first opening. It also covers
 * a second opening that shares the engine of the same module, and how the file name is built from
 * the job id and the client prefix. Further tests cover the file permission and group settings,
 * the logging-mode report, and openings that fail without creating anything. Lines are normally
 * captured through the fixture's hook; WriteFiles removes the hook so a test can read the real log
 * file in the fixture's log folder. The syslog capture lets a failed opening be checked to have
 * sent nothing there.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EvDebugFixture.h"
#include "SyslogCapture.h"
#include "base/KWPI_Focus.h"
#include "log/CJyLogger.h"
#include "net/JyFdset.h"

namespace ev_debug_initialize_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using evtest::EvDebugFixture;

// The report lines' function as the log line shows it.
const char kReportFunction[] = "EvDebug::initialize()";

class EvDebugInitializeTest : public EvDebugFixture {
protected:
    std::string ReadFile(const std::string& path)
    {
        // Reads the whole file. A file that cannot be opened gives an empty string.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        // Each search resumes one character past the last hit, so overlapping matches all count:
        // "aa" occurs twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }
    // Lines go to the files from here on.
    static void WriteFiles() { CJyLogger::SetLogMessageHook(nullptr); }

    // Captures syslog entries for the test's lifetime. Tests read them through the static
    // Entries().
    evtest::SyslogCapture m_syslog;
};

TEST_F(EvDebugInitializeTest, NothingConfiguredGivesTheDefaults)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    // The engine the opening created for module X, reached through the file instance.
    CJyLogger* engine = instance.engine;
    ASSERT_NE(engine, nullptr);
    // With nothing set, the file size of 5 and the single kept version equal their defaults.
    EXPECT_EQ(engine->GetLogFileSize(), 5u);
    EXPECT_EQ(engine->GetDefaultLogFileSize(), 5u);
    EXPECT_EQ(engine->GetMaxVersions(), 1);
    EXPECT_EQ(engine->GetDefaultMaxVersions(), 1);
    EXPECT_EQ(engine->GetAppName(), "X");
    EXPECT_EQ(instance.debugLevel.load(), 1);
    // The refresh interval is held by EvDebug for the whole process, not by the instance.
    EXPECT_EQ(EvDebug::nRefreshInterval.load(), 30);
    EXPECT_EQ(instance.state.load(), EvDebugFileInstance::STATE_READY);
    // Only levels up to 1 pass: neither report line of the opening.
    EXPECT_THAT(Texts("X"), IsEmpty());
}

TEST_F(EvDebugInitializeTest, TheFirstOpeningGathersTheHostInformation)
{
    // The service pack comes from the third dot-separated component, read up to its first
    // non-digit: "80B" gives 80.
    SetString("", "sProductVersion", "11.0.80B.3");
    // Level 2 lets the FastLoopBack report through. At the default level 1, the opening reports
    // nothing.
    SetNumber("X_DEBUGLEVEL", 2);
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    EXPECT_STREQ(EvDebug::getClientName(), kClientName);
    EXPECT_STRNE(EvDebug::getHostName(), "");
    EXPECT_NE(EvDebug::getIPString(), "");
    EXPECT_EQ(EvDebug::getServicePackVersion(), 80);
    EXPECT_EQ(EvDebug::getProcessId(), static_cast<int>(getpid()));
    EXPECT_STRNE(EvDebug::getProcessName(), "");
    EXPECT_THAT(Texts("X"), ElementsAre(std::string(kReportFunction) + " - FastLoopBack is disabled."));

    // The header names the machine, the instance and the system.
    WriteFiles();
    // Writing a line to the file is what creates X.log with its header.
    handle.Debug("f", "a line");
    const std::string text = ReadFile(m_logs.path() + "/X.log");
    // The header joins the client name and the host name with a colon.
    EXPECT_THAT(text, HasSubstr(std::string(kClientName) + ":" + EvDebug::getHostName()));
    EXPECT_THAT(text, HasSubstr("(Instance001)"));
    EXPECT_THAT(text, HasSubstr("Unix"));
}

TEST_F(EvDebugInitializeTest, ServicePackNeedsFourComponents)
{
    SetString("", "sProductVersion", "11.0.80B");
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    // "11.0.80B" has only three components, so no service pack is taken and -1 is reported.
    EXPECT_EQ(EvDebug::getServicePackVersion(), -1);
}

TEST_F(EvDebugInitializeTest, AnInstanceWithoutAClientNameStillGetsItsLog)
{
    // Removes the client name that the fixture's SetUp stored.
    Delete("sPhysicalNodeName", "~");
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    EXPECT_EQ(instance.state.load(), EvDebugFileInstance::STATE_READY);
    // The opening still succeeds; the client name is left empty while the host name is gathered.
    EXPECT_STREQ(EvDebug::getClientName(), "");
    EXPECT_STRNE(EvDebug::getHostName(), "");

    WriteFiles();
    handle.Debug("f", "a line without a client name");
    const std::string text = ReadFile(m_logs.path() + "/X.log");
    EXPECT_THAT(text, HasSubstr("(Instance001)"));
    EXPECT_THAT(text, HasSubstr("a line without a client name"));
}

TEST_F(EvDebugInitializeTest, AManagementServerThatCannotNameItsClientOpensNothingUntilItCan)
{
    // Platform type 1 in Base, with no sNSCLIENTNAME set, makes the opening fail before any engine
    // exists.
    SetNumber("nPLATTYPE", 1, "Base");
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    EXPECT_FALSE(Open(handle, "X"));
    EXPECT_EQ(instance.engine.load(), nullptr);
    EXPECT_NE(instance.state.load(), EvDebugFileInstance::STATE_READY);
    // The host information is not gathered either, and neither the capture nor syslog receives a
    // line.
    EXPECT_STREQ(EvDebug::getHostName(), "");
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(evtest::SyslogCapture::Entries().empty());

    SetString("NexServe", "sNSCLIENTNAME", "server1");
    // Once the client name is set, the same handle opens and that name becomes the client name.
    EXPECT_TRUE(Open(handle, "X"));
    EXPECT_STREQ(EvDebug::getClientName(), "server1");
}

TEST_F(EvDebugInitializeTest, ASecondOpeningSharesTheEngineWithoutHeaderOrWait)
{
    EvDebugFileInstance first;
    EvDebug handle(&first);
    ASSERT_TRUE(Open(handle, "X"));
    WriteFiles();
    handle.Debug("f", "first");

    // Set after the first opening. The second opening neither waits nor applies the new level.
    SetNumber("X_DEBUGWAITTIME", 1);
    SetNumber("X_DEBUGLEVEL", 5);
    EvDebugFileInstance second;
    EvDebug other(&second);
    ASSERT_TRUE(Open(other, "X"));
    EXPECT_EQ(second.engine.load(), first.engine.load());
    // Both handles point at the same engine and the same list slot.
    EXPECT_EQ(second.listIndex.load(), first.listIndex.load());
    EXPECT_EQ(second.debugLevel.load(), 1) << "the level waits for the next refresh";
    other.Debug("f", "second");

    const std::string text = ReadFile(m_logs.path() + "/X.log");
    // Only one header appears for both openings; the second writes none.
    EXPECT_EQ(Count(text, "Machine"), 1u) << text;
    EXPECT_EQ(Count(text, "Waiting for the debugger"), 0u) << text;
    EXPECT_EQ(Count(text, "first"), 1u);
    EXPECT_EQ(Count(text, "second"), 1u);
}

TEST_F(EvDebugInitializeTest, AppendJobNamesTheFileAfterTheJob)
{
    // A job id joins the file name only when X_AppendJob is set and the id is not 0. Job 42 gives
    // X_Job42.log; job 0, or no setting, gives X.log.
    struct Case {
        long long job;
        bool appendJob;
        const char* file;
    } cases[] = {{42, true, "X_Job42.log"}, {0, true, "X.log"}, {42, false, "X.log"}};
    for (const Case& c : cases) {
        // Each case opens as the process's first, so the setting is read afresh.
        EvDebug::ResetForTesting();
        if (c.appendJob)
            SetNumber("X_AppendJob", 1);
        else
            Delete("X_AppendJob");
        EvDebugFileInstance instance;
        EvDebug handle(&instance);
        ASSERT_TRUE(handle.initialize("X", c.job, m_logs.path().c_str(), false));
        // The engine's name is the file name without its ".log" suffix: "X_Job42.log" less 4
        // characters is "X_Job42".
        EXPECT_EQ(instance.engine.load()->GetAppName(), std::string(c.file).substr(0, std::string(c.file).size() - 4));
        EXPECT_EQ(instance.jobId.load(), c.job);
        // Lines go to the file from here on, so its existence can be checked.
        CJyLogger::SetLogMessageHook(nullptr);
        handle.Debug("f", "line");
        EXPECT_EQ(access((m_logs.path() + "/" + c.file).c_str(), F_OK), 0) << c.file;
        // Removed so that a later case finds only its own file.
        unlink((m_logs.path() + "/" + c.file).c_str());
    }
}

TEST_F(EvDebugInitializeTest, TheClientPrefixNamesTheLogAndItsSettings)
{
    // With the prefix on, the name becomes "cl_", the client name, "_" and the module, so X under
    // client c1 is "cl_c1_X". Its settings are looked up under that name, which gives level 4.
    SetNumber("PrefixLogFileNameWithClientName", 1);
    SetNumber("cl_c1_X_DEBUGLEVEL", 4);
    KWPI_Focus::setFocusClientName("c1");
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    EXPECT_EQ(instance.moduleName, "cl_c1_X");
    EXPECT_EQ(instance.engine.load()->GetAppName(), "cl_c1_X");
    EXPECT_EQ(instance.debugLevel.load(), 4);
}

TEST_F(EvDebugInitializeTest, PermissionsTakeExactlyThreeDigits)
{
    // Only exactly three digits are read as an octal mode: "640" gives 0640, while "64" and "6400"
    // both give 0, reported as [0].
    struct Case {
        const char* text;
        unsigned mode;
        const char* report;
    } cases[] = {{"640", 0640, "[640]"}, {"64", 0, "[0]"}, {"755", 0755, "[755]"}, {"6400", 0, "[0]"}};
    for (const Case& c : cases) {
        EvDebug::ResetForTesting();
        // The mode is held process-wide by CJyLogger. Setting it back to 0 keeps a rejected text
        // from showing the previous case's mode.
        CJyLogger::SetLogFilePermissions(0);
        ClearLines();
        SetString("Base", "sPermissions", c.text);
        // Level 7 lets the permissions report line through.
        SetNumber("X_DEBUGLEVEL", 7);
        EvDebugFileInstance instance;
        EvDebug handle(&instance);
        ASSERT_TRUE(Open(handle, "X"));
        EXPECT_EQ(CJyLogger::GetLogFilePermissions(), c.mode) << c.text;
        // No group is configured here, so the group part is empty, with gid -1.
        EXPECT_THAT(Texts("X"), Contains(std::string(kReportFunction) + " - Log file Access permissions mask set to:" +
                                         c.report + " Log file group owner set to:[][gid:-1]"))
            << c.text;
    }
}

TEST_F(EvDebugInitializeTest, AKnownGroupOwnsTheFilesAndAnUnknownOneIsReported)
{
    SetNumber("X_DEBUGLEVEL", 7);
    // The process's own group, so the name in sOrvantaGroup resolves and its gid becomes the log
    // files' group.
    const gid_t gid = getgid();
    struct group* own = getgrgid(gid);
    ASSERT_NE(own, nullptr);
    const std::string groupName = own->gr_name;
    SetString("Base", "sOrvantaGroup", groupName);
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    EXPECT_EQ(CJyLogger::GetLogFileGroup(), static_cast<unsigned>(gid));
    EXPECT_THAT(Texts("X"), Contains(std::string(kReportFunction) +
                                     " - Log file Access permissions mask set to:[0] Log file group owner set to:[" +
                                     groupName + "][gid:" + std::to_string(gid) + "]"));

    // A fresh first opening reads the group again. A name that does not resolve is still reported,
    // with gid -1.
    EvDebug::ResetForTesting();
    ClearLines();
    SetString("Base", "sOrvantaGroup", "no-such-group-here");
    EvDebugFileInstance unknown;
    EvDebug other(&unknown);
    ASSERT_TRUE(Open(other, "X"));
    EXPECT_THAT(Texts("X"), Contains(HasSubstr("group owner set to:[no-such-group-here][gid:-1]")));
}

TEST_F(EvDebugInitializeTest, LoggingModeTwoBecomesOneOnlyForTheLocalService)
{
    // Per case: KWD with mode 2 is reported as mode 1, and X keeps modes 2 and 1. X with mode 3
    // logs no mode line at all.
    struct Case {
        const char* name;
        unsigned long mode;
        const char* line;
    } cases[] = {{"KWD", 2, "EvDebug() - [KWD] LoggingMode - [1]"},
                 {"X", 2, "EvDebug() - [X] LoggingMode - [2]"},
                 {"X", 1, "EvDebug() - [X] LoggingMode - [1]"},
                 {"X", 3, nullptr}};
    for (const Case& c : cases) {
        EvDebug::ResetForTesting();
        ClearLines();
        // The setting is named after the module, for example "KWD_LoggingMode" or "X_LoggingMode"
        // in EventManager.
        SetNumber(std::string(c.name) + "_LoggingMode", c.mode);
        EvDebugFileInstance instance;
        EvDebug handle(&instance);
        ASSERT_TRUE(Open(handle, c.name));
        if (c.line != nullptr)
            EXPECT_THAT(Texts(c.name), Contains(c.line)) << c.name << " " << c.mode;
        else
            EXPECT_THAT(Texts(c.name), Not(Contains(HasSubstr("LoggingMode")))) << c.name << " " << c.mode;
    }
}

TEST_F(EvDebugInitializeTest, TheFirstOpeningAppliesTheSocketSettings)
{
    SetNumber("X_FDSETSZ", 2048, "Session");
    SetNumber("nEnableFastLoopBack", 1, "Session");
    SetNumber("X_DEBUGLEVEL", 2);
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    // The Session setting X_FDSETSZ sets the maximum socket count of the fd sets.
    EXPECT_EQ(JyFdset::maxsock_get(), 2048);
    EXPECT_THAT(Texts("X"), Contains("EvDebug() - max fdset for app [X] set to [2048]"));
    EXPECT_THAT(Texts("X"), Contains(std::string(kReportFunction) + " - FastLoopBack is enabled."));

    // Later openings apply nothing again and report it so.
    ClearLines();
    // Y is opened second in the process. Although nEnableFastLoopBack is still 1, the report says
    // disabled and no fdset line appears.
    SetNumber("Y_DEBUGLEVEL", 2);
    EvDebugFileInstance later;
    EvDebug other(&later);
    ASSERT_TRUE(Open(other, "Y"));
    EXPECT_THAT(Texts("Y"), ElementsAre(std::string(kReportFunction) + " - FastLoopBack is disabled."));
}

TEST_F(EvDebugInitializeTest, AnEmptyFocusOrANullNameOpensNothing)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    // With a null module name, initialize returns false and the instance stays STATE_NEW, with
    // nothing logged.
    EXPECT_FALSE(handle.initialize(static_cast<const char*>(nullptr), 0, m_logs.path().c_str(), false));
    EXPECT_EQ(instance.state.load(), EvDebugFileInstance::STATE_NEW);
    EXPECT_TRUE(Lines().empty());
}

}  // namespace ev_debug_initialize_test

// The periodic log maintenance: the DB2 audit folder pruning (its ages judged against a clock the
// test sets, since a status-change time cannot be set back), the chain of the timer entry point,
// the leaked-object check through a test pipeline library, and the asynchronous logging library's
// thread-pool clean-up through the test stand-in of that library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "LogMaintenanceFixture.h"
#include "log/asynclib/KwTestLoggingService.h"
#include "foundation/CJyLibrary.h"
#include "log/EvDebugDb2AuditPrune.h"
#include "log/EvDebugLogFilesCleanup.h"

namespace ev_debug_log_files_cleanup_test {

// Reads the whole file, or gives an empty string when it cannot be opened.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(Db2OffsetFileName, OnlyThreeWordsWithNonZeroNumbersQualify)
{
    const struct {
        const char* name;
        bool offsetFile;
    } cases[] = {
        {"M_17_20240305", true}, {"M_3_9x", true},  {"M_12_34", true},  {"M_0_5", false},  {"M_5_0", false},
        {"M_5", false},          {"M_12", false},   {"M_1_2_3", false}, {"M_1_2_", false}, {"m_12_34", false},
        {"N_12_34", false},      {"M__1_2", true},  {"M_x_2", false},   {"M_", false},     {"M 1 2", false},
    };
    // Traced cases: "M_0_5" and "M_5_0" fail on a zero number, "M_12" and "M_1_2_3" fail on the
    // count of words, and "m_12_34" and "N_12_34" fail on the first word. "M_3_9x" passes even
    // though letters follow its second number.
    for (const auto& c : cases)
        EXPECT_EQ(IsDb2MediaOffsetFileName(c.name), c.offsetFile) << c.name;
}

class Db2AuditPruneTest : public LogMaintenanceTest {
protected:
    // A path inside the fixture's log folder, which these tests configure as the audit folder.
    std::string Audit(const std::string& name) { return m_logs / name; }
};

TEST_F(Db2AuditPruneTest, AllThreeTimesMustBeOlderThanTheDays)
{
    SetString("Db2Agent", "sDB2_AUDIT_ERROR_PATH", m_logs.path());
    // With one day set, a file goes only when its access, modification and status-change ages all
    // exceed 24 hours by the test's clock.
    SetNumber("Db2Agent", "nDB2PruneMediaOffsetFileAfterDays", 1);
    // The clock stands 25 hours after the files were made, so that their status-change time is
    // 25 hours old too.
    s_now = time(nullptr) + 25 * kHour;
    MakeFile(Audit("M_17_20240305"), 0);
    MakeFile(Audit("M_3_9x"), 0);
    // Accessed 23 hours before the clock.
    MakeFile(Audit("M_12_34"), 0, -2 * kHour);
    // Names the offset-file rule rejects are never pruned, whatever their age.
    for (const char* never : {"M_0_5", "m_12_34", "N_12_34", "M_12", "M_1_2_3"})
        MakeFile(Audit(never), 0);

    EXPECT_TRUE(CheckAndPruneDb2AuditErrorPath());

    EXPECT_FALSE(kwtest::PathExists(Audit("M_17_20240305")));
    EXPECT_FALSE(kwtest::PathExists(Audit("M_3_9x")));
    // Kept because its access age of 23 hours is under a day. The other two offset files are 25
    // hours old on every count.
    EXPECT_TRUE(kwtest::PathExists(Audit("M_12_34")));
    for (const char* never : {"M_0_5", "m_12_34", "N_12_34", "M_12", "M_1_2_3"})
        EXPECT_TRUE(kwtest::PathExists(Audit(never))) << never;

    EXPECT_TRUE(Logged("Pruning Log Media Offset files in the dir=[" + m_logs.path() +
                           "] which have not been accessed for 1 day.",
                       0))
        << AllLines();
    EXPECT_TRUE(Logged("Pruning Log Media Offset files=[" + Audit("M_3_9x") + "] which have not been accessed for 1 day.", 2));
    EXPECT_TRUE(Logged("Found file [" + Audit("M_12_34") + "] ... last accessed=" + std::to_string(23 * kHour), 12));
    // The job column of the maintenance lines is the "no job" dashes; the found-file line has
    // none of its own.
    for (const std::string& raw : m_log->RawLines()) {
        std::string columns[5];
        const std::string rest = kwtest::SplitLogLine(raw, columns);
        if (rest.find("Pruning Log Media Offset files=") != std::string::npos) {
            EXPECT_EQ(columns[4].find_first_not_of('-'), std::string::npos) << raw;
        }
    }
}

TEST_F(Db2AuditPruneTest, ZeroDaysAndTimesAfterTheClock)
{
    SetString("Db2Agent", "sDB2_AUDIT_ERROR_PATH", m_logs.path());
    // Zero days means any age above 0 is enough to prune.
    SetNumber("Db2Agent", "nDB2PruneMediaOffsetFileAfterDays", 0);
    s_now = time(nullptr) + 10;
    MakeFile(Audit("M_1_1"), 60);
    // Written after the clock's time: age 0, which is not above 0 days.
    MakeFile(Audit("M_1_2"), -kHour);
    // A link to nothing cannot be examined: logged and passed over.
    ASSERT_EQ(symlink((m_logs / "nothing").c_str(), Audit("M_7_7").c_str()), 0);

    EXPECT_TRUE(CheckAndPruneDb2AuditErrorPath());
    // errno 2 is ENOENT from the dangling link. The pass still returns true and leaves the link in
    // place.
    EXPECT_TRUE(Logged("Stat error [M 7 7] errno=[2]", 0)) << AllLines();
    EXPECT_TRUE(kwtest::PathExists(Audit("M_7_7")));
    EXPECT_FALSE(kwtest::PathExists(Audit("M_1_1")));
    EXPECT_TRUE(kwtest::PathExists(Audit("M_1_2")));
    EXPECT_TRUE(Logged("which have not been accessed for 0 days.", 0));
    // The file written after the clock's time reports an age of 0.
    EXPECT_TRUE(Logged("last modified=0", 12));
}

TEST_F(Db2AuditPruneTest, FolderSettingMissingOrFolderAbsent)
{
    // With no folder setting, the prune does nothing, logs nothing and still returns true.
    EXPECT_TRUE(CheckAndPruneDb2AuditErrorPath());
    EXPECT_FALSE(Logged("Pruning")) << AllLines();
    EXPECT_FALSE(Logged("Failed"));

    const std::string absent = m_logs / "absent";
    SetString("Db2Agent", "sDB2_AUDIT_ERROR_PATH", absent);
    // A configured folder that does not exist makes the prune return false.
    EXPECT_FALSE(CheckAndPruneDb2AuditErrorPath());
    EXPECT_TRUE(Logged("Failed to open the directory: " + absent, 0)) << AllLines();
    // The days line still appears, with 4 days, because the days setting is absent here.
    EXPECT_TRUE(Logged("which have not been accessed for 4 days.", 0));
}

class LogFilesCleanupTest : public LogMaintenanceTest {
protected:
    void SetUp() override
    {
        LogMaintenanceTest::SetUp();
        m_record = m_home / "ipc-days.txt";
        // The test pipeline library writes the days it is given to this file, one line per leak
        // check, as the expectations below read it.
        setenv("KW_TEST_PIPELINE_RECORD", m_record.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KW_TEST_PIPELINE_RECORD");
        LogMaintenanceTest::TearDown();
    }
    // Links the test build's pipeline library in as libvypipeline.so under m_home, the path the
    // leak check loads from.
    void InstallPipeline() { ASSERT_EQ(symlink(KW_TEST_PIPELINE_PATH, Pipeline().c_str()), 0); }
    std::string Pipeline() { return m_home / "libvypipeline.so"; }

    std::string m_record;
};

TEST_F(LogFilesCleanupTest, WithoutRootTheOtherJobsStillRun)
{
    InstallPipeline();
    kwtest::TempFolder audit;
    SetString("Db2Agent", "sDB2_AUDIT_ERROR_PATH", audit.path());
    // The clock is ten days ahead, so the audit file is older than the default of 4 days.
    s_now = time(nullptr) + 10 * kDay;
    MakeFile(audit / "M_5_6", 0);

    // The timer entry point returns 0 even though the log-file pruning could not find its folder.
    EXPECT_EQ(LogFilesCleanup_OnTimer(nullptr), 0);

    EXPECT_FALSE(kwtest::PathExists(audit / "M_5_6"));
    // The leak check still ran, and was given 7 days because nIPCCreatedBeforeDays is not set.
    EXPECT_EQ(ReadAll(m_record), "7\n");
    // Without dEVLOGDIR, the log-file pass reports the missing folder and writes neither its
    // completion line nor its failure line.
    EXPECT_TRUE(Logged("Failed to get default Log Files folder", -1)) << AllLines();
    EXPECT_FALSE(Logged("Pruning log files completed."));
    EXPECT_FALSE(Logged("Failed to prune the log files."));
}

TEST_F(LogFilesCleanupTest, PassOverTheRootAndDaysFromKwd)
{
    InstallPipeline();
    SetString("EventManager", "dEVLOGDIR", m_logs.path());
    // The leak check takes its days from the Kwd section.
    SetNumber("Kwd", "nIPCCreatedBeforeDays", 3);

    EXPECT_EQ(LogFilesCleanup_OnTimer(nullptr), 0);

    EXPECT_EQ(ReadAll(m_record), "3\n");
    EXPECT_TRUE(Logged("Pruning log files completed.", 5)) << AllLines();

    // A root that cannot be listed fails its pass, which is logged and swallowed.
    SetString("EventManager", "dEVLOGDIR", m_logs / "absent");
    // The failed pass is logged and the entry point still returns 0. The leak check runs again and
    // adds a second line of 3.
    EXPECT_EQ(LogFilesCleanup_OnTimer(nullptr), 0);
    EXPECT_TRUE(Logged("Failed to prune the log files. Error:[", 1));
    EXPECT_EQ(ReadAll(m_record), "3\n3\n");
}

TEST_F(LogFilesCleanupTest, LeakCheckWithoutOrWithABrokenLibrary)
{
    // With no library at the path, the check returns -1 and reports not found, and the record file
    // is never created.
    EXPECT_EQ(checkForLeakedIPC(5), -1);
    EXPECT_TRUE(Logged("Library [" + Pipeline() + "] not found", 2)) << AllLines();
    EXPECT_FALSE(kwtest::PathExists(m_record));

    std::ofstream(Pipeline()) << "not a shared library\n";
    // A file that fails to load gives 0 rather than -1, and the report includes the loader's
    // error.
    EXPECT_EQ(checkForLeakedIPC(5), 0);
    EXPECT_TRUE(Logged("Failed to load library [" + Pipeline() + "]. Error: ", -1));

    // A library without the entry point.
    unlink(Pipeline().c_str());
    // The logging service library loads but has no checkForLeakedIPC symbol.
    ASSERT_EQ(symlink(KW_TEST_LOGGING_SERVICE_PATH, Pipeline().c_str()), 0);
    EXPECT_EQ(checkForLeakedIPC(5), 0);
    EXPECT_TRUE(Logged("Failed to get entry point [checkForLeakedIPC] in library [" + Pipeline() + "]. Error: ", -1));
}

TEST_F(LogFilesCleanupTest, LeakCheckWithoutAHomeDirectory)
{
    KWPlatformInfo info(0, 0);
    // Without dBASEHOME, the library path becomes "/libvypipeline.so", which is not found, so -1
    // is returned.
    ASSERT_TRUE(info.deleteField("Base", "dBASEHOME"));
    EXPECT_EQ(checkForLeakedIPC(5), -1);
    EXPECT_TRUE(Logged("Library [/libvypipeline.so] not found", 2)) << AllLines();
}

// The loader as the test scripts it: the first open of the logging library fails, later ones
// load the stand-in of this build under the bare name the code asks for.
struct ScriptedLoader {
    // Records each requested path, with null stored as an empty string. The first call fails, and
    // the bare name libkwloggingservice is opened from KW_TEST_LOGGING_SERVICE_PATH.
    static void* Open(const char* path, int flags)
    {
        asked.push_back(path == nullptr ? "" : path);
        if (failNext) {
            failNext = false;
            return nullptr;
        }
        return dlopen(strcmp(path, "libkwloggingservice") == 0 ? KW_TEST_LOGGING_SERVICE_PATH : path, flags);
    }
    static void* MOpen(Lmid_t ns, const char* path, int flags) { return dlmopen(ns, path, flags); }
    static void* Sym(void* handle, const char* symbol) { return dlsym(handle, symbol); }
    static int Close(void* handle) { return dlclose(handle); }
    // While failed is set, the error text is the scripted one instead of dlerror().
    static char* Error() { return failed ? const_cast<char*>("scripted failure") : dlerror(); }

    // Consumed by the first Open, so only one load fails.
    static bool failNext;
    static bool failed;
    // Every path asked for, in order. The test counts them to tell whether a call loaded the
    // library again.
    static std::vector<std::string> asked;
};
bool ScriptedLoader::failNext = true;
bool ScriptedLoader::failed = true;
std::vector<std::string> ScriptedLoader::asked;

TEST_F(LogFilesCleanupTest, AsyncLoggingCleanupLoadsOnceAndRetriesAfterAFailure)
{
    const CJyLibraryLoaderCalls calls = {&ScriptedLoader::Open, &ScriptedLoader::MOpen, &ScriptedLoader::Sym,
                                         &ScriptedLoader::Close, &ScriptedLoader::Error};
    // From here on, CJyLibrary loads through ScriptedLoader. The calls are reset to nullptr at the
    // end.
    CJyLibrary::SetLoaderCallsForTesting(&calls);

    // The first cleanup's load fails, and the failure is logged with the scripted error.
    EvDebug::cleanupAsyncLoggingInProcess();
    EXPECT_TRUE(Logged("EvDebug::cleanupThreadPool: Failed load library libkwloggingservice :", 0)) << AllLines();
    ASSERT_EQ(ScriptedLoader::asked.size(), 1u);
    EXPECT_EQ(ScriptedLoader::asked[0], "libkwloggingservice");

    ScriptedLoader::failed = false;
    // Opens the same library file so the test can reach its state through KwTestAsync_State.
    void* service = dlopen(KW_TEST_LOGGING_SERVICE_PATH, RTLD_NOW);
    ASSERT_NE(service, nullptr) << dlerror();
    auto* state = reinterpret_cast<KwTestAsyncState* (*)()>(dlsym(service, "KwTestAsync_State"))();
    // result picks the cleanup entry's outcome: 1 gives the success line, and 0 gives the failure
    // line below.
    state->result = 1;
    // After the earlier failure this call loads again, so two paths have now been asked for.
    EvDebug::cleanupAsyncLoggingInProcess();
    EXPECT_EQ(ScriptedLoader::asked.size(), 2u);
    EXPECT_TRUE(Logged("EvDebug::cleanupThreadPool: Threadpool successfully cleaned", 0)) << AllLines();
    bool named = false;
    for (const std::string& raw : m_log->RawLines())
        named |= raw.find("cleanupThreadPoolForProcess") != std::string::npos && raw.find("successfully") != std::string::npos;
    EXPECT_TRUE(named);

    // Found once, the entry is kept: no further load.
    state->result = 0;
    EvDebug::cleanupAsyncLoggingInProcess();
    // The entry found on the second call is kept, so no new load is asked for.
    EXPECT_EQ(ScriptedLoader::asked.size(), 2u);
    EXPECT_TRUE(Logged("EvDebug::cleanupThreadPool: Faled to cleanyp thread pool", 0));
    size_t calledCleanup = 0;
    for (const KwTestAsyncCall& call : state->calls)
        calledCleanup += call.entry == "cleanupThreadPoolForProcess";
    // The entry ran once for each call after the successful load, two times in all.
    EXPECT_EQ(calledCleanup, 2u);

    // Restores the real loader before the library handle is closed.
    CJyLibrary::SetLoaderCallsForTesting(nullptr);
    dlclose(service);
}

}  // namespace ev_debug_log_files_cleanup_test

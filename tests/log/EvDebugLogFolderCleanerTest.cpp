// The log folder cleaner over fixture log roots whose file times are set with utimes.
#include <unistd.h>

#include <map>
#include <set>

#include "LogMaintenanceFixture.h"
#include "log/EvDebugLogFolderCleaner.h"

namespace ev_debug_log_folder_cleaner_test {

// Each test starts with the "EventManager" dEVLOGDIR setting pointing at the fixture's log folder,
// so the cleaner's root folder is m_logs.
class LogFolderCleanerTest : public LogMaintenanceTest {
protected:
    void SetUp() override
    {
        LogMaintenanceTest::SetUp();
        // The cleaner takes its root from this setting; NoRootFolderConfigured shows Cleanup
        // returning -1 once it is removed.
        SetString("EventManager", "dEVLOGDIR", m_logs.path());
    }
    // Joins relative onto the log root, giving the absolute path the cleaner both deletes and
    // writes into its log lines.
    std::string At(const std::string& relative) { return m_logs / relative; }
};

// One table row: the settings written before the pass, the root files with their ages, and the
// names expected to be deleted; every other file is expected to stay.
struct RootCase {
    const char* what;
    std::map<std::string, unsigned long> settings;
    // Name and age in seconds of each root file.
    std::map<std::string, long> files;
    std::set<std::string> gone;
};

TEST_F(LogFolderCleanerTest, RootFilesGoByTheirAgeUnlessTheyAreLogs)
{
    // In the first row, names containing ".log" survive 100 days, but a plain file goes once it
    // passes seven days: 8 days goes and 6 stays. In the third row a setting of 10 replaces the
    // seven days, so the 8-day file now stays and the 11-day file goes.
    const RootCase cases[] = {
        {"seven days for what is not a log",
         {},
         {{"notes.txt", 8 * kDay}, {"fresh.txt", 6 * kDay}, {"app.log", 100 * kDay}, {"app.log.gz", 100 * kDay},
          {"app.log.zip", 100 * kDay}, {"app_2024.log.bz2", 100 * kDay}},
         {"notes.txt"}},
        {"zero days: at once",
         {{"nDelete_NonLogFiles_OlderThan", 0}},
         {{"notes.txt", 60}, {"core", 60}, {"app.log", 100 * kDay}},
         {"notes.txt", "core"}},
        {"the value also lengthens the expiry",
         {{"nDelete_NonLogFiles_OlderThan", 10}},
         {{"notes.txt", 8 * kDay}, {"older.txt", 11 * kDay}},
         {"older.txt"}},
    };
    // All rows share one root folder, so each row removes its files and settings at the end;
    // otherwise leftovers would change the next row's result.
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& setting : c.settings)
            SetNumber("EventManager", setting.first, setting.second);
        for (const auto& file : c.files)
            MakeFile(At(file.first), file.second);

        // The timer entry is given a null argument and returns 0 after the pass.
        EXPECT_EQ(CleanDebugLogSubFolder_OnTimer(nullptr), 0);

        // A file must exist exactly when it is not listed in gone.
        for (const auto& file : c.files)
            EXPECT_EQ(kwtest::PathExists(At(file.first)), c.gone.count(file.first) == 0) << file.first;
        for (const auto& file : c.files)
            unlink(At(file.first).c_str());
        // Removing the row's settings keeps a value such as the 0 of the second row from applying
        // to the next row.
        KWPlatformInfo info(0, 0);
        for (const auto& setting : c.settings)
            info.deleteField("EventManager", setting.first.c_str());
    }
    // Checked once over the lines of all rows: the deletion is logged at level 7, and the
    // expiration read from the registry at level 0.
    EXPECT_TRUE(Logged("Deleted [" + At("notes.txt") + "]", 7)) << AllLines();
    EXPECT_TRUE(Logged("Expiration days in registry [nDelete_NonLogFiles_OlderThan] => [0] ", 0));
}

TEST_F(LogFolderCleanerTest, SubFoldersFollowTheirPolicies)
{
    // Not in the table: 90 days, emptied nested folders removed, the folder itself kept.
    MakeFolder(At("Extra"));
    // "old" is empty from the start and is expected to go, while "busy" holds a fresh file and
    // stays: a nested folder goes only once it is empty.
    MakeFolder(At("Extra/old"));
    // 91 days passes the 90 days that apply outside the table, so this file goes; the 80-day file
    // stays.
    MakeFile(At("Extra/stale.txt"), 91 * kDay);
    MakeFile(At("Extra/recent.txt"), 80 * kDay);
    MakeFolder(At("Extra/busy"));
    MakeFile(At("Extra/busy/recent.txt"), kDay);
    // Never touched.
    MakeFolder(At("Quenmarrow"));
    // At 400 days the file would pass any age, so its survival shows Quenmarrow is skipped
    // outright.
    MakeFile(At("Quenmarrow/ancient.txt"), 400 * kDay);
    // 30 days at every depth, logs kept, folders kept.
    MakeFolder(At("Automation"));
    MakeFolder(At("Automation/deep"));
    MakeFile(At("Automation/deep/run.txt"), 31 * kDay);
    // The text file and the log are both 31 days old, past 30; only the text file is expected to
    // go.
    MakeFile(At("Automation/deep/run.log"), 31 * kDay);
    // Its own setting; emptied sub-folders removed.
    SetNumber("EventManager", "CLEAN_ZORVELLOGS_OLDERTHAN", 10);
    MakeFolder(At("ZorvelLogFiles"));
    MakeFolder(At("ZorvelLogFiles/sub"));
    MakeFile(At("ZorvelLogFiles/sub/trace.txt"), 11 * kDay);
    MakeFile(At("ZorvelLogFiles/trace2.txt"), 9 * kDay);
    // "WixLogs" is left missing.

    EvDebugLogFolderCleaner cleaner;
    // The result is 0 even though the WixLogs folder does not exist.
    EXPECT_EQ(cleaner.Cleanup(), 0);

    EXPECT_FALSE(kwtest::PathExists(At("Extra/stale.txt")));
    EXPECT_TRUE(kwtest::PathExists(At("Extra/recent.txt")));
    EXPECT_FALSE(kwtest::PathExists(At("Extra/old")));
    EXPECT_TRUE(kwtest::PathExists(At("Extra/busy/recent.txt")));
    EXPECT_TRUE(kwtest::PathExists(At("Extra")));
    EXPECT_TRUE(kwtest::PathExists(At("Quenmarrow/ancient.txt")));
    EXPECT_FALSE(kwtest::PathExists(At("Automation/deep/run.txt")));
    EXPECT_TRUE(kwtest::PathExists(At("Automation/deep/run.log")));
    EXPECT_TRUE(kwtest::PathExists(At("Automation/deep")));
    EXPECT_FALSE(kwtest::PathExists(At("ZorvelLogFiles/sub")));
    EXPECT_TRUE(kwtest::PathExists(At("ZorvelLogFiles/trace2.txt")));
    EXPECT_TRUE(kwtest::PathExists(At("ZorvelLogFiles")));

    EXPECT_TRUE(Logged("Skip  sub-folder [Quenmarrow]", 7)) << AllLines();
    EXPECT_FALSE(Logged("Clean sub-folder [Quenmarrow]"));
    EXPECT_TRUE(Logged("Add folder [Extra] to the cleanup list.", 7));
    // The missing folder is logged as an error, and the level-5 deletion checked next shows the
    // pass went on.
    EXPECT_TRUE(Logged("Exit  ... Could not find file with pattern: [" + At("WixLogs") + "] ... Error:[", -1));
    // The run went on past the missing folder.
    EXPECT_TRUE(Logged("Deleted folder [" + At("ZorvelLogFiles/sub") + "]", 5));
    EXPECT_TRUE(Logged("Expiration days in registry [CLEAN_ZORVELLOGS_OLDERTHAN] => [10] ", 0));

    // Keys are folders relative to the root, "" being the root itself; values are the policy names
    // the cleaner gave them. Extra is in no table entry, so it gets "Default".
    std::map<std::string, std::string> expected = {{"", "Root Folder"},        {"Automation", "Automation"},
                                                   {"Extra", "Default"},       {"Quenmarrow", "Skip Quenmarrow"},
                                                   {"WixLogs", "WixLogs"},     {"ZorvelLogFiles", "ZorvelLogFiles"}};
    std::map<std::string, std::string> mapped;
    // Folders() pairs each folder with a pointer to its policy.
    for (const auto& folder : cleaner.Folders())
        mapped[folder.first] = folder.second->policyName;
    EXPECT_EQ(mapped, expected);
}

// A listing that moved the current folder into the folder it lists would lose a root named
// relative to the current folder as soon as it descends; the host's other threads would lose
// theirs too.
TEST_F(LogFolderCleanerTest, RelativeRootAndTheCurrentFolderStays)
{
    MakeFolder(At("Extra"));
    MakeFolder(At("Extra/old"));
    MakeFile(At("Extra/old/stale.txt"), 91 * kDay);
    MakeFile(At("notes.txt"), 8 * kDay);
    // Saved so the current folder can be restored whatever Cleanup does to it.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // Splits the log root at its last '/': a root "/t/x/logs" would give parent "/t/x" and
    // relative "logs".
    const std::string parent = m_logs.path().substr(0, m_logs.path().rfind('/'));
    const std::string relative = m_logs.path().substr(parent.size() + 1);
    // From the parent, the relative name reaches the root; from any other folder it would not.
    ASSERT_EQ(chdir(parent.c_str()), 0);
    SetString("EventManager", "dEVLOGDIR", relative);

    EvDebugLogFolderCleaner cleaner;
    const int result = cleaner.Cleanup();
    char after[4096];
    // The folder is read before it is restored, so any change Cleanup made can be seen; the
    // restore then keeps later tests in the original folder.
    const bool gotAfter = getcwd(after, sizeof after) != nullptr;
    ASSERT_EQ(chdir(before), 0);

    EXPECT_EQ(result, 0);
    ASSERT_TRUE(gotAfter);
    // Cleanup must leave the current folder where it found it.
    EXPECT_EQ(std::string(after), parent);
    EXPECT_FALSE(kwtest::PathExists(At("notes.txt")));
    EXPECT_FALSE(kwtest::PathExists(At("Extra/old/stale.txt")));
    EXPECT_FALSE(kwtest::PathExists(At("Extra/old")));
    EXPECT_TRUE(kwtest::PathExists(At("Extra")));
    // Logged paths keep the relative form the root was configured in.
    EXPECT_TRUE(Logged("Deleted [" + relative + "/Extra/old/stale.txt]", 7)) << AllLines();
}

TEST_F(LogFolderCleanerTest, NoRootFolderConfigured)
{
    KWPlatformInfo info(0, 0);
    // The removal must succeed, so the cleaner really finds no root.
    ASSERT_TRUE(info.deleteField("EventManager", "dEVLOGDIR"));
    MakeFile(At("notes.txt"), 100 * kDay);

    EvDebugLogFolderCleaner cleaner;
    // Cleanup reports -1, but the timer entry still returns 0, and no file is touched.
    EXPECT_EQ(cleaner.Cleanup(), -1);
    EXPECT_EQ(CleanDebugLogSubFolder_OnTimer(nullptr), 0);

    EXPECT_TRUE(kwtest::PathExists(At("notes.txt")));
    EXPECT_TRUE(Logged("Failed to get default Log Files folder", -1)) << AllLines();
    EXPECT_TRUE(Logged("Failed to get Log Files root folders.", -1));
    // The vector starts non-empty to show GetRootFolders empties it when it fails.
    std::vector<std::string> roots = {"stale"};
    EXPECT_EQ(GetRootFolders(roots), -1);
    EXPECT_TRUE(roots.empty());
}

TEST_F(LogFolderCleanerTest, SkipFileNeedsAPolicyAndASubstring)
{
    EvDebugLogFolderCleaner cleaner;
    const EvLogFolderCleanupPolicy& root = s_knownFolderCleanupPolicy[0];
    // The test expects a name to be skipped when it contains the policy's substring anywhere, so
    // "x.log.zip" and "a.logfile" match, but case counts: "A.LOG" does not.
    EXPECT_TRUE(cleaner.SkipFile("x.log.zip", &root));
    EXPECT_TRUE(cleaner.SkipFile("a.logfile", &root));
    EXPECT_FALSE(cleaner.SkipFile("A.LOG", &root));
    // Without a policy, or under the default policy, no file is skipped.
    EXPECT_FALSE(cleaner.SkipFile("a.log", nullptr));
    EXPECT_FALSE(cleaner.SkipFile("a.log", &s_defaultFolderCleanupPolicy));
}

}  // namespace ev_debug_log_folder_cleaner_test

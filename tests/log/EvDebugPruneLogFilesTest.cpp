// The log retention pass over fixture folders, and the extraction of a compressed log, with the
// archive handler of this build in a fixture home directory and Debian's bzip2 as the judge of
// what the pass writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/C7zip.h"
#include "foundation/FXErrorUtil.h"
#include "log/DeCompressLogFile.h"
#include "log/EvDebug.h"
#include "log/EvDebugPruneLogFiles.h"

using ::testing::HasSubstr;

namespace ev_debug_prune_log_files_test {

// Ages are given in seconds and counted back from the current time when files are made.
const long kHour = 3600;
const long kDay = 86400;

// Returns the whole file as bytes; a file that cannot be opened gives "".
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The names in folder, "." and ".." left out.
std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    // closedir runs on every return path; a folder that cannot be opened gives an empty set.
    std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(folder.c_str()), closedir);
    if (!stream)
        return names;
    while (dirent* entry = readdir(stream.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    return names;
}

bool BZip2Accepts(const std::string& path)
{
    // -t tests integrity and -q keeps bzip2 quiet; an exit status of 0 means the file is valid
    // bzip2.
    return system(("bzip2 -tq '" + path + "' 2>/dev/null").c_str()) == 0;
}

class LogRetentionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry comes first because every setting below is written into it.
        kwtest::UseOwnRegistry(m_registry.path());
        KWPI_Focus::setFocus("Instance001");
        // Clears EvDebug's static state so nothing carries over from an earlier test; TearDown
        // clears it again.
        EvDebug::ResetForTesting();
        SetString("Base", "dBASEHOME", m_home.path());
        m_tempDir = m_tempRoot / "tmp";
        ASSERT_EQ(mkdir(m_tempDir.c_str(), 0755), 0);
        SetString("Base", "dORVANTATEMPDIR", m_tempDir);
        // The archive handler is loaded as lib7z.so from dBASEHOME; tests without a handler point
        // dBASEHOME at a path that has no such link.
        ASSERT_EQ(symlink(KW_LIB7Z_PATH, (m_home / "lib7z.so").c_str()), 0);
        m_log.reset(new CapturingDebugLog(20));
    }
    void TearDown() override
    {
        m_log.reset();
        EvDebug::ResetForTesting();
        KWPI_Focus::resetForTest();
    }

    // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test goes on
    // after the failure is recorded.
    static void SetNumber(const std::string& name, unsigned long value)
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setNumber("EventManager", name.c_str(), value)) << name;
    }
    static void SetString(const char* section, const std::string& name, const std::string& value)
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setString(section, name.c_str(), value.c_str(), 0)) << name;
    }
    // A file of folder with its own content, last written ageSeconds ago.
    static void MakeFile(const std::string& folder, const std::string& name, long ageSeconds)
    {
        const std::string path = folder + "/" + name;
        // The content "log of <name>\n" differs for each file, so a decompressed copy can be
        // matched to its source.
        std::ofstream(path, std::ios::binary) << "log of " << name << "\n";
        const time_t when = time(nullptr) - ageSeconds;
        // Access and modification times are both set to now minus the age, in whole seconds.
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
    }
    // Whether a captured line contains text (at level, unless level is 99).
    bool Logged(const std::string& text, int level = 99)
    {
        for (const CapturedLine& line : m_log->Lines()) {
            // A level of 99 accepts a line at any level.
            if (line.text.find(text) != std::string::npos && (level == 99 || line.level == level))
                return true;
        }
        return false;
    }
    std::string AllLines()
    {
        std::string all;
        for (const CapturedLine& line : m_log->Lines())
            all += std::to_string(line.level) + " " + line.text + "\n";
        return all;
    }

    kwtest::TempFolder m_registry;
    kwtest::TempFolder m_home;
    // The temporary directory is the one folder of m_tempRoot, so that anything created beside it
    // shows.
    kwtest::TempFolder m_tempRoot;
    // m_tempRoot/tmp, created in SetUp and named by dORVANTATEMPDIR.
    std::string m_tempDir;
    kwtest::TempFolder m_logs;
    std::unique_ptr<CapturingDebugLog> m_log;
};

// One retention case: the files made in a fresh folder, the settings written, the names expected
// afterwards, the lines required and forbidden, and whether the handler is left out.
struct FolderCase {
    const char* what;
    // Name and age in seconds of each file of the folder.
    std::vector<std::pair<std::string, long>> files;
    // "EventManager" numbers.
    std::map<std::string, unsigned long> settings;
    // What the folder holds after the pass.
    std::set<std::string> after;
    // Texts the pass logs, and texts it must not log.
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    // Leave the archive handler out of the home directory.
    bool noHandler;
};

// Rolled logs of stem "a": the stem, "_", six numeric fields, then ".log"; SortFileNamesTest shows
// they sort after "a.log".
const char kRolled1[] = "a_2024_01_01_00_00_00.log";
const char kRolled2[] = "a_2024_01_02_00_00_00.log";
const char kRolled3[] = "a_2024_01_03_00_00_00.log";

// With no settings, 13-hour-old rolled logs are compressed while an 11-hour-old one stays plain,
// and the current "a.log" is never touched. With 2 versions and 1 day, the 4-day log lies beyond
// the two newest and past a day, so it is deleted while the others are compressed. At 181 days
// even the newest rolled log is pruned. Current logs fall only to CleanupLogsOlderThan_InDays (11
// days goes at 10, 9 stays), and per-job logs to 30 days or CLEAN_LOGS_OLDERTHAN (6 goes at 5, 4
// stays).
const FolderCase kFolderCases[] = {
    {"default retention compresses every rolled log, never the current one",
     {{"a.log", 13 * kHour}, {kRolled1, 13 * kHour}, {kRolled2, 13 * kHour}},
     {},
     {"a.log", "a_2024_01_01_00_00_00.log.bz2", "a_2024_01_02_00_00_00.log.bz2"},
     {"Compressing the file : [a_2024_01_02_00_00_00.log].",
      "Deleted file a_2024_01_01_00_00_00.log as its compressed version is present.",
      "[a] - VersionToKeep [1]"},
     {"Deleting file", "Pruning file"},
     false},
    {"logs younger than the compression age stay plain",
     {{"a.log", 0}, {kRolled1, 11 * kHour}},
     {},
     {"a.log", kRolled1},
     {"File [a_2024_01_01_00_00_00.log] is not older than"},
     {"Compressing"},
     false},
    {"versions beyond the count and older than the prune time are deleted, oldest first",
     {{"a.log", 0}, {kRolled1, 4 * kDay}, {kRolled2, 3 * kDay}, {kRolled3, 2 * kDay}},
     {{"a_MAXLOGFILEBACKUPS", 2}, {"a_RetainLogsInDays", 1}},
     {"a.log", "a_2024_01_02_00_00_00.log.bz2", "a_2024_01_03_00_00_00.log.bz2"},
     {"Deleting file a_2024_01_01_00_00_00.log.", "[a] - VersionToKeep [2]"},
     {"Pruning file"},
     false},
    {"a log older than the hard-prune time goes even when it is the newest",
     {{"a.log", 0}, {kRolled1, 181 * kDay}},
     {},
     {"a.log"},
     {"Pruning file a_2024_01_01_00_00_00.log."},
     {"Deleting file"},
     false},
    {"names that are no debug logs are passed over",
     {{"a.log", 0}, {"a.log.1", 200 * kDay}, {"a.log.bz2.old", 200 * kDay}, {"notes.txt", 200 * kDay},
      {"A.LOG", 200 * kDay}, {"a.logger.log", 200 * kDay}, {"a.log.", 0}},
     {},
     {"a.log", "a.log.1", "a.log.bz2.old", "notes.txt", "A.LOG", "a.logger.log", "a.log."},
     {"Ignoring log file not ending with expected extension (a.log.1)",
      "Ignoring log file not ending with expected extension (a.log.bz2.old)", "Ignoring non-log file (notes.txt)",
      "Ignoring non-log file (A.LOG)", "Ignoring log file not ending with expected extension (a.logger.log)",
      "Enumerating the file : [a.log.]."},
     {},
     false},
    {"a rolled log without its current log is never pruned or compressed",
     {{"a.log", 0}, {"b_2024_01_01_00_00_00.log", 200 * kDay}},
     {},
     {"a.log", "b_2024_01_01_00_00_00.log"},
     {"No parent file is present. File visited: [b_2024_01_01_00_00_00.log], Last file visited: [a]."},
     {"Compressing", "Pruning file"},
     false},
    {"a failed time stamp keeps the group open under the stem it switched to",
     {{"a.log", 0}, {"a.x.log", 0}, {"a.x_2024_01_01_00_00_00.log", 3 * kDay}, {"a_0x.log", 0},
      {kRolled1, 2 * kDay}},
     {{"a_MAXLOGFILEBACKUPS", 1}, {"a_RetainLogsInDays", 1}, {"TurnOffLogCompress", 1}},
     {"a.log", "a.x.log", "a_0x.log", kRolled1},
     {"No parent file is present. File visited: [a_0x.log], Last file visited: [a].",
      "Deleting file a.x_2024_01_01_00_00_00.log."},
     {"[a.x] - VersionToKeep"},
     false},
    {"client-prefixed names open no group: only the per-job check applies",
     {{"cl_c1_X.log", 0}, {"cl_c1_X_2024_01_01_00_00_00.log", 200 * kDay}, {"cl_c1_X_Job5.log", 31 * kDay}},
     {{"CleanupLogsOlderThan_InDays", 1}},
     {"cl_c1_X.log", "cl_c1_X_2024_01_01_00_00_00.log"},
     {"Deleted file cl_c1_X_Job5.log."},
     {"VersionToKeep", "Compressing"},
     false},
    {"compression switched off builds no archiver",
     {{"a.log", 0}, {kRolled1, 13 * kHour}},
     {{"TurnOffLogCompress", 1}},
     {"a.log", kRolled1},
     {},
     {"Compressing", "Failed to initialize 7z archiver"},
     true},
    {"an archiver that cannot load leaves every log as it was",
     {{"a.log", 0}, {kRolled1, 13 * kHour}},
     {},
     {"a.log", kRolled1},
     {"Failed to initialize 7z archiver, error=", "Failed to compress the log file"},
     {},
     true},
    {"current logs older than the clean-up days are deleted",
     {{"x.log", 11 * kDay}, {"y.log", 9 * kDay}},
     {{"CleanupLogsOlderThan_InDays", 10}},
     {"y.log"},
     {"[EventManager\\CleanupLogsOlderThan_InDays] => 10 ...", "/x.log] ... LastWriteTime ["},
     {},
     false},
    {"without clean-up days no current log is deleted",
     {{"x.log", 400 * kDay}},
     {},
     {"x.log"},
     {},
     {"CleanupLogsOlderThan_InDays] =>"},
     false},
    {"a per-job log older than the default 30 days goes",
     {{"a_Job5.log", 31 * kDay}},
     {},
     {},
     {"Deleted file a_Job5.log."},
     {},
     false},
    {"a per-job log younger than the default 30 days stays",
     {{"a_Job5.log", 29 * kDay}},
     {},
     {"a_Job5.log"},
     {"Not pruning the file : [a_Job5.log]."},
     {},
     false},
    {"the per-job age comes from CLEAN_LOGS_OLDERTHAN",
     {{"a_Job5.log", 6 * kDay}, {"a_Job6.log", 4 * kDay}},
     {{"CLEAN_LOGS_OLDERTHAN", 5}},
     {"a_Job6.log"},
     {"Deleted file a_Job5.log."},
     {},
     false},
    {"an empty folder", {}, {}, {}, {}, {"Processing"}, false},
};

TEST_F(LogRetentionTest, PassOverFixtureFolders)
{
    for (const FolderCase& c : kFolderCases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh registry and log folder so that settings and files do not leak
        // between cases; the focus is set again because the registry changed.
        kwtest::TempFolder registry;
        kwtest::UseOwnRegistry(registry.path());
        KWPI_Focus::setFocus("Instance001");
        kwtest::TempFolder logs;
        // Pointing dBASEHOME at a path that does not exist leaves lib7z.so unfound, so the
        // archiver cannot load.
        SetString("Base", "dBASEHOME", c.noHandler ? logs.path() + "/none" : m_home.path());
        for (const auto& setting : c.settings)
            SetNumber(setting.first, setting.second);
        for (const auto& file : c.files)
            MakeFile(logs.path(), file.first, file.second);
        // A new capture per case means only this case's lines are checked.
        m_log.reset();
        m_log.reset(new CapturingDebugLog(20));

        std::string folder = logs.path();
        CJyError err = EvDebug::PruneLogFiles(folder);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(Names(folder), c.after);
        for (const std::string& text : c.logged)
            EXPECT_TRUE(Logged(text)) << text << "\n" << AllLines();
        for (const std::string& text : c.notLogged)
            EXPECT_FALSE(Logged(text)) << text << "\n" << AllLines();
        // What the pass compressed is a real bzip2 file of the original bytes.
        for (const std::string& name : c.after) {
            // Only names ending in ".bz2" are checked; the rest are skipped.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bz2") != 0)
                continue;
            const std::string path = folder + "/" + name;
            EXPECT_TRUE(BZip2Accepts(path)) << path;
            // -d decompresses and -k keeps the .bz2, giving the plain file beside it to compare.
            EXPECT_EQ(system(("bzip2 -dkq '" + path + "'").c_str()), 0);
            // Cutting the four characters ".bz2" gives the name of the original log.
            const std::string plain = name.substr(0, name.size() - 4);
            EXPECT_EQ(ReadFile(folder + "/" + plain), "log of " + plain + "\n");
        }
    }
}

TEST_F(LogRetentionTest, PassLogsItsSettingsAndLevels)
{
    MakeFile(m_logs.path(), "a.log", 0);
    MakeFile(m_logs.path(), kRolled1, 13 * kHour);
    std::string folder = m_logs.path();
    ASSERT_FALSE(EvDebug::PruneLogFiles(folder).IsError());
    // The number given with each line is the level the pass writes it at.
    EXPECT_TRUE(Logged("Searching log files with pattern " + folder, 5));
    EXPECT_TRUE(Logged("[CLEAN_LOGS_OLDERTHAN] Logs folder: [" + folder + "]. Days Older:[30]. Prunes the log files older than :[", 5));
    EXPECT_TRUE(Logged("Validating the file : [a.log].", 13));
    EXPECT_TRUE(Logged("Processing the file : [a.log].", 13));
    EXPECT_TRUE(Logged("Added file: [a_2024_01_01_00_00_00.log] for compression check.", 13));
    // With no retention setting, the version count is 1 and the prune time is shown as "Clear".
    EXPECT_TRUE(Logged("[a] - VersionToKeep [1]  PruneTime [Clear]  HardPruneTime [", 2));
    EXPECT_TRUE(Logged("Compressing the file : [a_2024_01_01_00_00_00.log].", 5));
    EXPECT_TRUE(Logged("Deleted file a_2024_01_01_00_00_00.log as its compressed version is present.", 4));
    // Every line names the function that wrote it.
    for (const CapturedLine& line : m_log->Lines())
        EXPECT_FALSE(line.function.empty()) << line.text;
}

TEST_F(LogRetentionTest, PassNeverChangesTheCurrentFolder)
{
    // The guard puts the current folder back when the test ends, even after an ASSERT.
    kwtest::CurrentFolderGuard guard;
    // Running from m_home, which holds files of the same names, shows any use of names relative to
    // the current folder instead of to the log folder.
    ASSERT_EQ(chdir(m_home.path().c_str()), 0);
    MakeFile(m_logs.path(), "a.log", 0);
    MakeFile(m_logs.path(), kRolled1, 13 * kHour);
    // Sorted before every current log, so only the per-job check applies to it.
    MakeFile(m_logs.path(), "0_Job1.log", 40 * kDay);
    // Names alike in the current folder must be left alone.
    MakeFile(m_home.path(), kRolled1, 13 * kHour);
    MakeFile(m_home.path(), "0_Job1.log", 40 * kDay);
    std::string folder = m_logs.path();
    ASSERT_FALSE(EvDebug::PruneLogFiles(folder).IsError());
    char* current = getcwd(nullptr, 0);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(std::string(current), m_home.path());
    free(current);
    // The rolled log is compressed, and the 40-day per-job log passes the 30-day default and goes.
    EXPECT_EQ(Names(folder), (std::set<std::string>{"a.log", "a_2024_01_01_00_00_00.log.bz2"}));
    EXPECT_TRUE(kwtest::PathExists(m_home / kRolled1));
    EXPECT_TRUE(kwtest::PathExists(m_home / "0_Job1.log"));
}

// A link named like a rolled log is judged by its own time, and pruning it removes the link only.
TEST_F(LogRetentionTest, LinkIsJudgedAndRemovedAsItself)
{
    MakeFile(m_home.path(), "target.txt", 0);
    MakeFile(m_logs.path(), "a.log", 0);
    const std::string link = m_logs / kRolled1;
    // The link carries the rolled log's name and points to a fresh file in m_home.
    ASSERT_EQ(symlink((m_home / "target.txt").c_str(), link.c_str()), 0);
    const time_t old = time(nullptr) - 200 * kDay;
    struct timeval times[2] = {{old, 0}, {old, 0}};
    // lutimes sets the link's own times, not the target's, so the link is 200 days old while its
    // target is new.
    ASSERT_EQ(lutimes(link.c_str(), times), 0);
    std::string folder = m_logs.path();
    ASSERT_FALSE(EvDebug::PruneLogFiles(folder).IsError());
    EXPECT_TRUE(Logged("Pruning file a_2024_01_01_00_00_00.log.", 5));
    EXPECT_FALSE(kwtest::PathExists(link));
    // The target is still there with its original content.
    EXPECT_EQ(ReadFile(m_home / "target.txt"), "log of target.txt\n");
}

// A compressed copy from an earlier pass (whose plain log could not be deleted then) stays as it
// was when this pass fails to compress the log again: with no handler to load, and with a
// handler that refuses the entry (a link is no file a compressed file can hold).
TEST_F(LogRetentionTest, FailedCompressionKeepsAnEarlierCompressedCopy)
{
    const std::string earlier = "the earlier compressed copy";
    // The two ways compression fails: no handler can be loaded, or the handler refuses the entry.
    for (bool noHandler : {true, false}) {
        SCOPED_TRACE(noHandler ? "no archive handler" : "an entry the handler refuses");
        kwtest::TempFolder logs;
        SetString("Base", "dBASEHOME", noHandler ? logs.path() + "/none" : m_home.path());
        MakeFile(logs.path(), "a.log", 0);
        const std::string plain = logs / kRolled1;
        if (noHandler) {
            MakeFile(logs.path(), kRolled1, 13 * kHour);
        } else {
            MakeFile(m_home.path(), "target.txt", 0);
            // Here the rolled log is a link to a file in m_home, aged 13 hours with lutimes so
            // that it is old enough to compress.
            ASSERT_EQ(symlink((m_home / "target.txt").c_str(), plain.c_str()), 0);
            const time_t when = time(nullptr) - 13 * kHour;
            struct timeval times[2] = {{when, 0}, {when, 0}};
            ASSERT_EQ(lutimes(plain.c_str(), times), 0);
        }
        // The earlier copy is plain text rather than bzip2; the test checks that it survives byte
        // for byte.
        std::ofstream(plain + ".bz2", std::ios::binary) << earlier;
        m_log.reset();
        m_log.reset(new CapturingDebugLog(20));

        std::string folder = logs.path();
        ASSERT_FALSE(EvDebug::PruneLogFiles(folder).IsError());
        EXPECT_TRUE(Logged("Failed to compress the log file " + plain + ". Error Message:[", -1)) << AllLines();
        // The current log, the rolled log and the earlier copy all remain.
        EXPECT_EQ(Names(folder), (std::set<std::string>{"a.log", kRolled1, std::string(kRolled1) + ".bz2"}));
        EXPECT_EQ(ReadFile(plain + ".bz2"), earlier);
    }
}

TEST_F(LogRetentionTest, PassFailures)
{
    // An empty path fails with code 4306 before anything is logged.
    std::string empty;
    CJyError err = EvDebug::PruneLogFiles(empty);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 4306));
    EXPECT_THAT(err.AsString(), HasSubstr("Log files path is empty"));
    EXPECT_TRUE(m_log->Lines().empty());

    // A folder that does not exist also fails with 4306, and the search is logged at level 0.
    std::string missing = m_logs / "missing";
    err = EvDebug::PruneLogFiles(missing);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 4306));
    EXPECT_THAT(err.AsString(), HasSubstr("No log files found"));
    EXPECT_TRUE(Logged("Could not files with pattern: [" + missing + "]. Error:[", 0));
}

// An entry whose status cannot be read stops the pass before anything is touched: here the
// joined name passes the system's path limit.
TEST_F(LogRetentionTest, UnreadableEntryStopsThePass)
{
    std::string deep = m_logs.path();
    // Builds nested folders with 200-character names until the path reaches at least 3900
    // characters; each mkdir is given a path short enough to succeed.
    while (deep.size() < 3900) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    // At 40 days this per-job log would be pruned, so its survival shows the pass stopped first.
    MakeFile(deep, "a_Job1.log", 40 * kDay);
    const std::string longName = std::string(240, 'z') + ".log";
    // openat works relative to the folder's descriptor, so only the 244-character name is passed
    // and the file can be created; joined, the path is at least 3900 + 1 + 244 = 4145 characters,
    // too long for the system's path limit.
    const int folderFd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folderFd, 0);
    const int fd = openat(folderFd, longName.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    close(folderFd);

    CJyError err = EvDebug::PruneLogFiles(deep);
    // The error carries errno ENAMETOOLONG and names the entry.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENAMETOOLONG)) << err.AsString();
    EXPECT_THAT(err.AsString(), HasSubstr("Entry is not good, Entry=" + longName));
    EXPECT_TRUE(kwtest::PathExists(deep + "/a_Job1.log"));
}

// One case: the name and stem given, the known stems, the expected code (0 for success) and text,
// and the stem and old-format flag expected afterwards.
struct StampCase {
    const char* name;
    const char* stem;
    std::vector<std::string> known;
    unsigned win32;  // 0: success
    const char* text;
    const char* stemAfter;
    bool oldFormat;
};

TEST(ValidateTimeStampTest, Cases)
{
    // A stamp is "_" followed by numeric fields, optionally ending in .log or .log.bz2;
    // "abc.log.1" is accepted as the old format. When the stem "a.x" does not fit "a_0x.log", the
    // stem switches to the known stem "a" and stays "a" even when the stamp then fails. With
    // "ab.log" the known stem "a" is not followed by '_', so no parent is found and the stem is
    // kept.
    const StampCase cases[] = {
        {"abc_2024_03_05_14_07_09.log", "abc", {"abc"}, 0, "", "abc", false},
        {"abc_2024_03_05_14_07_09.log.bz2", "abc", {"abc"}, 0, "", "abc", false},
        {"abc.log.1", "abc", {"abc"}, 0, "", "abc", true},
        {"abc_Job12.log", "abc", {"abc"}, 774, "Non numeric character is present in the timestamp.", "abc", false},
        {"abc_2024", "abc", {"abc"}, 774, "Non numeric character is present in the timestamp.", "abc", false},
        {"abcX.log", "abc", {"abc"}, 774, "_ is not present in the timestamp", "abc", false},
        {"abc", "abc", {"abc"}, 4306, "Timestamp is empty", "abc", false},
        {"b_2024_01_01_00_00_00.log", "a", {"a"}, 4306, "No parent file is found", "a", false},
        {"a_0x.log", "a.x", {"a", "a.x"}, 774, "Non numeric character is present in the timestamp.", "a", false},
        {"a_2024_01_01_00_00_00.log", "a.x", {"a", "a.x"}, 0, "", "a", false},
        // A known stem must be followed by '_'.
        {"ab.log", "c", {"a"}, 4306, "No parent file is found", "c", false},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        std::string stem = c.stem;
        std::vector<std::string> known = c.known;
        // The flag starts opposite to the expected value, so each case shows ValidateTimeStamp
        // writes it.
        bool oldFormat = !c.oldFormat;
        CJyError err = ValidateTimeStamp(name, stem, known, oldFormat);
        if (c.win32 == 0) {
            EXPECT_FALSE(err.IsError()) << err.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsWin32(err, c.win32)) << err.AsString();
            EXPECT_THAT(err.AsString(), HasSubstr(c.text));
        }
        EXPECT_EQ(stem, c.stemAfter);
        EXPECT_EQ(oldFormat, c.oldFormat);
    }
}

TEST(SortFileNamesTest, CaseIsIgnoredAndTheCurrentLogComesFirst)
{
    // Case is ignored, so "B.log" sorts after every "a" name, and "a.log" sorts before its rolled
    // versions.
    std::vector<FXFile::CFileData> records(4);
    const char* names[] = {"B.log", "a_2024_01_02_00_00_00.log", "a.log", "a_2024_01_01_00_00_00.log"};
    for (size_t i = 0; i < records.size(); ++i)
        records[i].name = names[i];
    std::sort(records.begin(), records.end(), SortFileNames);
    std::vector<std::string> sorted;
    for (const FXFile::CFileData& record : records)
        sorted.push_back(record.name);
    EXPECT_EQ(sorted, (std::vector<std::string>{"a.log", "a_2024_01_01_00_00_00.log", "a_2024_01_02_00_00_00.log",
                                                "B.log"}));

    std::vector<FXFile::CFileData> old(3);
    const char* oldNames[] = {"a_2.log.", "a_10.log.", "a_1.log."};
    for (size_t i = 0; i < old.size(); ++i)
        old[i].name = oldNames[i];
    // "a_10.log." comes first and "a_1.log." last, which neither text order of these names gives.
    std::sort(old.begin(), old.end(), SortOldFormatFileNames);
    EXPECT_EQ(old[0].name, "a_10.log.");
    EXPECT_EQ(old[2].name, "a_1.log.");
}

// ---- Extraction of a compressed log.

class LogExtractionTest : public LogRetentionTest {
protected:
    void SetUp() override
    {
        LogRetentionTest::SetUp();
        m_homeText = m_home.path();
        // The archiver is built for bzip2 from the home folder, where SetUp linked lib7z.so, and
        // must initialize before any test runs.
        m_archiver.reset(new C7zip(m_homeText.c_str(), C7zip::Format_BZip2));
        CJyError err = m_archiver->Initialize();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        // The compressed log, made by Debian's bzip2.
        m_content = "line one\nline two\n" + std::string(5000, 'x') + "\n";
        std::ofstream(m_logs / kRolled1, std::ios::binary) << m_content;
        // Without -k, bzip2 replaces the plain file with a ".bz2" file, so only the compressed log
        // stays in m_logs.
        ASSERT_EQ(system(("bzip2 -q '" + (m_logs / kRolled1) + "'").c_str()), 0);
    }

    std::string m_homeText;
    std::unique_ptr<C7zip> m_archiver;
    std::string m_content;
};

TEST_F(LogExtractionTest, ExtractsIntoTheNamedSubFolderAndCleansUp)
{
    std::string folder = m_logs.path();
    std::string name = std::string(kRolled1) + ".bz2";
    std::string extracted;
    // The copy goes to the temporary directory under "view1", named without ".bz2", and the
    // compressed log stays where it was.
    CJyError err = DeCompressLogFile(folder, name, extracted, m_archiver.get(), "view1");
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(extracted, m_tempDir + "/view1/" + kRolled1);
    EXPECT_EQ(ReadFile(extracted), m_content);
    EXPECT_TRUE(kwtest::PathExists(m_logs / name));

    // Another file in the folder: only the copy goes, and the folder failure is logged.
    MakeFile(m_tempDir + "/view1", "other.txt", 0);
    // CleanUpTempData deletes the copy and then tries its folder; the folder still holds
    // other.txt, so that failure is only logged at level 0 and no error is returned.
    ASSERT_FALSE(CleanUpTempData(extracted).IsError());
    EXPECT_FALSE(kwtest::PathExists(extracted));
    EXPECT_TRUE(kwtest::PathExists(m_tempDir + "/view1/other.txt"));
    EXPECT_TRUE(Logged("Could not delete temporary directory [" + m_tempDir + "/view1], error=", 0));

    // Once the folder is empty, both go.
    ASSERT_EQ(unlink((m_tempDir + "/view1/other.txt").c_str()), 0);
    err = DeCompressLogFile(folder, name, extracted, m_archiver.get(), "view1");
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_FALSE(CleanUpTempData(extracted).IsError());
    // With the folder empty, the copy and the "view1" folder are both removed.
    EXPECT_EQ(Names(m_tempDir), std::set<std::string>{});

    // A copy that is gone already is logged, never reported.
    EXPECT_FALSE(CleanUpTempData(extracted).IsError());
    // Cleaning up a second time logs the failed delete at level 0 but returns no error.
    EXPECT_TRUE(Logged("Failed to delete file [" + extracted + "], error=", 0));
}

TEST_F(LogExtractionTest, WithoutSubFolderTheFolderIsNamedByTheTime)
{
    std::string folder = m_logs.path();
    std::string name = std::string(kRolled1) + ".bz2";
    std::string extracted;
    const long long before = static_cast<long long>(time(nullptr));
    ASSERT_FALSE(DeCompressLogFile(folder, name, extracted, m_archiver.get(), nullptr).IsError());
    const long long after = static_cast<long long>(time(nullptr));
    const std::string prefix = m_tempDir + "/";
    ASSERT_EQ(extracted.compare(0, prefix.size(), prefix), 0) << extracted;
    const std::string rest = extracted.substr(prefix.size());
    const std::string::size_type slash = rest.find('/');
    ASSERT_NE(slash, std::string::npos);
    // Without a sub-folder, the folder is named by the current time in seconds, read here between
    // before and after.
    const long long seconds = std::stoll(rest.substr(0, slash));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(rest.substr(slash + 1), kRolled1);
    EXPECT_EQ(ReadFile(extracted), m_content);
}

struct RefusalCase {
    const char* name;
    const char* subFolder;
    bool archiver;
    const char* text;
};

TEST_F(LogExtractionTest, RefusalsCreateNothing)
{
    // Every refusal leaves extracted unchanged. The sub-folder must be a single plain name, so
    // ".", "..", "../x" and "v/w" are refused, as is a compressed name that holds a path or is
    // just ".bz2".
    const RefusalCase cases[] = {
        {"", "view1", true, "Empty compressed file is passed."},
        {"a_2024_01_01_00_00_00.log.bz2", "view1", false, "7zip decompressor is not passed."},
        {"a.log", "view1", true, "a.log is not in compressed format."},
        {"a_2024_01_01_00_00_00.log.bz2", "../x", true, "Invalid file name [../x]."},
        {"a_2024_01_01_00_00_00.log.bz2", "..", true, "Invalid file name [..]."},
        {"a_2024_01_01_00_00_00.log.bz2", ".", true, "Invalid file name [.]."},
        {"a_2024_01_01_00_00_00.log.bz2", "v/w", true, "Invalid file name [v/w]."},
        {"../logs/a_2024_01_01_00_00_00.log.bz2", "view1", true,
         "Invalid file name [../logs/a_2024_01_01_00_00_00.log.bz2]."},
        {".bz2", "view1", true, "Invalid file name [.bz2]."},
        {"missing.log.bz2", "view1", true, nullptr},
    };
    // "missing.log.bz2" is the last row because its failure leaves "view1" behind, which would
    // fail the empty-folder checks of any row after it.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = m_logs.path();
        std::string name = c.name;
        std::string extracted = "untouched";
        CJyError err = DeCompressLogFile(folder, name, extracted, c.archiver ? m_archiver.get() : nullptr, c.subFolder);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(extracted, "untouched");
        if (c.text == nullptr) {
            // The archive handler's failure comes back; the folder it made stays.
            EXPECT_EQ(Names(m_tempDir), std::set<std::string>{"view1"});
            continue;
        }
        EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774)) << err.AsString();
        EXPECT_THAT(err.AsString(), HasSubstr(c.text));
        EXPECT_EQ(Names(m_tempDir), std::set<std::string>{});
        // m_tempRoot still holds only "tmp", so nothing was created beside the temporary
        // directory.
        EXPECT_EQ(Names(m_tempRoot.path()), std::set<std::string>{"tmp"});
    }
}

// The copy is looked for under the name cut before the first ".bz2"; a handler that names it
// otherwise leaves it unfound.
TEST_F(LogExtractionTest, CopyNotFoundUnderItsExpectedName)
{
    // c.log.bz2 holds plain text and is compressed once more as c.log.bz2.bz2; the copy is then
    // looked for as view2/c.log.
    std::ofstream(m_logs / "c.log.bz2", std::ios::binary) << m_content;
    // -c writes to standard output, so bzip2 reads the input and leaves it in place.
    ASSERT_EQ(system(("bzip2 -c < '" + (m_logs / "c.log.bz2") + "' > '" + (m_logs / "c.log.bz2.bz2") + "'").c_str()), 0);
    std::string folder = m_logs.path();
    std::string name = "c.log.bz2.bz2";
    std::string extracted;
    CJyError err = DeCompressLogFile(folder, name, extracted, m_archiver.get(), "view2");
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774));
    const std::string expected = m_tempDir + "/view2/c.log";
    EXPECT_THAT(err.AsString(), HasSubstr("Uncompressed file [" + expected + "] is not found."));
    EXPECT_TRUE(Logged("Could not locate the file [" + expected + "]. Probably uncompressing is failed, error=", 0));
}

TEST_F(LogExtractionTest, WithoutTemporaryDirectory)
{
    KWPlatformInfo info(0, 0);
    // With dORVANTATEMPDIR removed, extraction fails with 774 and logs the missing directory at
    // level 0.
    info.deleteField("Base", "dORVANTATEMPDIR");
    std::string folder = m_logs.path();
    std::string name = std::string(kRolled1) + ".bz2";
    std::string extracted;
    CJyError err = DeCompressLogFile(folder, name, extracted, m_archiver.get(), "view1");
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774));
    EXPECT_THAT(err.AsString(), HasSubstr("Could not find the temporary directory to extract the file " + folder + "/" +
                                          name + "."));
    EXPECT_TRUE(Logged("Temporary directory is not found", 0));
}

}  // namespace ev_debug_prune_log_files_test

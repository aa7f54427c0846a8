// The append under the lock file, the rollover and the failure reports, on real files.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ForkChild.h"
#include "foundation/FXErrorUtil.h"
#include "log/CJyLogger.h"
#include "log/LoggerTestUtil.h"
#include "common/IsolatedChild.h"

namespace c_jy_logger_file_test {

using logtest::Exists;
using logtest::LoggerTest;
using logtest::ReadFile;
using logtest::SplitLines;
using logtest::Syslog;

// The name a rollover gives recall.log at the test clock's reading. The tests that roll over
// expect exactly this name.
const char kRolledName[] = "recall_2024_03_05_14_07_09.log";

// The number of lines of the text that are the asterisk frame of a header box.
size_t FrameLines(const std::string& text)
{
    // A header box adds two lines made only of asterisks. A count of 2 therefore means exactly one
    // header, and 0 means none.
    size_t frames = 0;
    for (const std::string& line : SplitLines(text)) {
        if (!line.empty() && line.find_first_not_of('*') == std::string::npos)
            ++frames;
    }
    return frames;
}

void Write(CJyLogger& engine, const char* text)
{
    // Passing the text through "%s" keeps any percent sign in it from being read as a format.
    engine.LogMessage(0, nullptr, 0, static_cast<const char*>(nullptr), "%s", text);
}

class CJyLoggerFile : public LoggerTest {
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        Open(engine);
        logPath = folder / "recall.log";
        // The lock file has the log's own name, inside a locks subfolder of the log folder.
        lockPath = folder / "locks/recall.log";
    }

    CJyLogger engine;
    std::string logPath;
    std::string lockPath;
};

TEST_F(CJyLoggerFile, ANewFileStartsWithTheHeaderAndLaterLinesAreAppended)
{
    Write(engine, "one");
    Write(engine, "two");
    std::string text = ReadFile(logPath);
    EXPECT_EQ(text.compare(0, 5, "*****"), 0);
    EXPECT_EQ(FrameLines(text), 2U);
    std::vector<std::string> lines = SplitLines(text);
    ASSERT_GE(lines.size(), 2U);
    // The last two lines must end with the texts in write order: each Write appends after the
    // header.
    EXPECT_EQ(lines[lines.size() - 2].substr(lines[lines.size() - 2].size() - 4), " one");
    EXPECT_EQ(lines.back().substr(lines.back().size() - 4), " two");
    EXPECT_TRUE(Syslog().empty());

    // An existing file written by someone else gets no header.
    CJyLogger other;
    Open(other, "other");
    // An empty other.log created beforehand counts as existing, so the engine must not write a
    // header into it.
    FILE* existing = fopen((folder / "other.log").c_str(), "w");
    ASSERT_NE(existing, nullptr);
    fclose(existing);
    Write(other, "three");
    EXPECT_EQ(FrameLines(ReadFile(folder / "other.log")), 0U);
}

TEST_F(CJyLoggerFile, ALinkInPlaceOfTheLogIsReplacedByAFileWithAHeader)
{
    std::string precious = folder / "precious";
    FILE* target = fopen(precious.c_str(), "w");
    ASSERT_NE(target, nullptr);
    fputs("keep me\n", target);
    fclose(target);

    struct Case {
        std::string target;
    } cases[] = {{precious}, {folder / "missing"}};
    for (const Case& c : cases) {
        // Each round starts from a link, not from the previous round's file. One case has a link
        // to a real file, the other a dangling link.
        unlink(logPath.c_str());
        ASSERT_EQ(symlink(c.target.c_str(), logPath.c_str()), 0);
        Write(engine, "after the link");
        struct stat record;
        ASSERT_EQ(lstat(logPath.c_str(), &record), 0);
        // lstat checks the log path itself: the link must have been replaced by a regular file,
        // not followed. precious keeps its text, and missing is never created.
        EXPECT_TRUE(S_ISREG(record.st_mode)) << c.target;
        std::string text = ReadFile(logPath);
        EXPECT_EQ(FrameLines(text), 2U);
        EXPECT_NE(text.find("after the link\n"), std::string::npos);
    }
    EXPECT_EQ(ReadFile(precious), "keep me\n");
    EXPECT_FALSE(Exists(folder / "missing"));
}

TEST_F(CJyLoggerFile, ALinkInPlaceOfTheLockFileIsNotFollowed)
{
    if (getuid() != 0)
        GTEST_SKIP() << "giving files a group of another user needs root";
    std::string victim = folder / "victim";
    FILE* target = fopen(victim.c_str(), "w");
    ASSERT_NE(target, nullptr);
    fclose(target);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    // The lock of recall points at victim. The lock of second is a dangling link whose target must
    // not come into being.
    ASSERT_EQ(symlink(victim.c_str(), lockPath.c_str()), 0);
    ASSERT_EQ(symlink((folder / "created-through-link").c_str(), (folder / "locks/second.log").c_str()), 0);

    // If the link were followed, victim would take group 4242 or a new mode. It must keep group 0
    // and 0600, while the new regular lock file gets the group.
    CJyLogger::SetLogFileGroup(4242);
    Write(engine, "locked");
    CJyLogger second;
    Open(second, "second");
    Write(second, "locked too");

    struct stat record;
    ASSERT_EQ(stat(victim.c_str(), &record), 0);
    EXPECT_EQ(record.st_gid, 0U);
    EXPECT_EQ(record.st_mode & 07777, 0600U);
    EXPECT_FALSE(Exists(folder / "created-through-link"));
    ASSERT_EQ(lstat(lockPath.c_str(), &record), 0);
    EXPECT_TRUE(S_ISREG(record.st_mode));
    EXPECT_EQ(record.st_gid, 4242U);
    EXPECT_NE(ReadFile(logPath).find("locked\n"), std::string::npos);
    EXPECT_NE(ReadFile(folder / "second.log").find("locked too\n"), std::string::npos);
}

TEST_F(CJyLoggerFile, CreatedFilesGetThePermissionsAndGroup)
{
    // The umask is fixed for the write and restored right after, so the mode check depends only on
    // SetLogFilePermissions.
    mode_t oldMask = umask(022);
    CJyLogger::SetLogFilePermissions(0640);
    if (getuid() == 0)
        CJyLogger::SetLogFileGroup(4242);
    Write(engine, "x");
    umask(oldMask);
    struct stat record;
    ASSERT_EQ(stat(logPath.c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0777, 0640U);
    if (getuid() == 0) {
        EXPECT_EQ(record.st_gid, 4242U);
        ASSERT_EQ(stat(lockPath.c_str(), &record), 0);
        EXPECT_EQ(record.st_gid, 4242U);
    }
}

// Bytes one line of Write adds to the file (the clock, process and thread do not change).
off_t LineBytes(CJyLogger& engine, const std::string& path)
{
    struct stat before;
    struct stat after;
    if (stat(path.c_str(), &before) != 0)
        return -1;
    Write(engine, "x");
    if (stat(path.c_str(), &after) != 0)
        return -1;
    // The difference is the size of one "x" line. A missing file gives -1.
    return after.st_size - before.st_size;
}

TEST_F(CJyLoggerFile, TheFileRollsOverWhenALineMakesItReachTheLimit)
{
    engine.SetLogFileSize(7);
    // 7 * 1024 * 1024 = 7340032: SetLogFileSize counts megabytes, as the "7MB" in the rollover
    // note also shows.
    const off_t limit = 7340032;
    ASSERT_EQ(engine.GetLogFileSize(), 7U);
    Write(engine, "start");
    off_t line = LineBytes(engine, logPath);
    ASSERT_GT(line, 0);

    // One byte short of the limit: no rollover.
    ASSERT_EQ(truncate(logPath.c_str(), limit - line - 1), 0);
    Write(engine, "x");
    EXPECT_FALSE(Exists(folder / kRolledName));

    // Exactly at the limit: the line is still written into the file, which is then moved.
    ASSERT_EQ(truncate(logPath.c_str(), limit - line), 0);
    Write(engine, "x");
    struct stat record;
    ASSERT_EQ(stat((folder / kRolledName).c_str(), &record), 0);
    EXPECT_EQ(record.st_size, limit);
    EXPECT_FALSE(Exists(logPath));

    Write(engine, "fresh");
    // The next line starts a new recall.log, which gets a header of its own.
    EXPECT_EQ(FrameLines(ReadFile(logPath)), 2U);

    std::string statistics = ReadFile(folder / "LoggingStatistics.log");
    std::regex note("\n\\d+ [0-9a-f]+ +03/05 14:07:09 --- Log file for Module \\[recall\\] rolled over\\. File size is "
                    "7MB, Create time \\[\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\]\\.\n");
    // The note goes to LoggingStatistics.log, which gets a header when it is created.
    EXPECT_TRUE(std::regex_search(statistics, note)) << statistics;
    EXPECT_EQ(FrameLines(statistics), 2U);
    EXPECT_TRUE(Syslog().empty());
}

TEST_F(CJyLoggerFile, ARolloverIntoAnExistingNameIsReportedOnceAndTheFileKeepsGrowing)
{
    engine.SetLogFileSize(0);
    // A size of 0 makes every write roll over. "first" moves the file to kRolledName. "second"
    // writes a new file, and its rollover fails because that name already exists within the same
    // second.
    Write(engine, "first");    // rolls over
    Write(engine, "second");   // same second: the target exists
    Write(engine, "third");
    std::vector<std::string> texts = Syslog();
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_NE(texts[0].find("Failed moving log file [" + logPath + "] to [" + folder / kRolledName +
                            "], Module=[recall], error=["),
              std::string::npos);
    std::string text = ReadFile(logPath);
    EXPECT_NE(text.find("second\n"), std::string::npos);
    EXPECT_NE(text.find("third\n"), std::string::npos);

    // A later second succeeds, which re-arms the report.
    logtest::ClockValue() += 1;
    Write(engine, "fourth");
    EXPECT_FALSE(Exists(logPath));
    Write(engine, "fifth");
    Write(engine, "sixth");
    EXPECT_EQ(Syslog().size(), 2U);
}

TEST_F(CJyLoggerFile, TheStatisticsModuleRollsOverWithoutANote)
{
    CJyLogger statistics;
    Open(statistics, "LoggingStatistics");
    // Every write rolls over, yet LoggingStatistics.log is absent afterwards, so the module writes
    // no rollover note into itself.
    statistics.SetLogFileSize(0);
    Write(statistics, "x");
    EXPECT_TRUE(Exists(folder / "LoggingStatistics_2024_03_05_14_07_09.log"));
    EXPECT_FALSE(Exists(folder / "LoggingStatistics.log"));
}

// The lock call of the seam: fails with g_lockErrno for the first g_lockFailures calls.
int g_lockErrno = 0;
int g_lockFailures = 0;
int FailingLock(int fd, int command, struct flock64* lock)
{
    // A positive count fails that many calls and then lets the real fcntl run. A negative count is
    // never decremented, so every call fails.
    if (g_lockFailures != 0) {
        if (g_lockFailures > 0)
            --g_lockFailures;
        errno = g_lockErrno;
        return -1;
    }
    return fcntl(fd, command, lock);
}

TEST_F(CJyLoggerFile, LockFailures)
{
    struct Case {
        int error;
        int failures;  // -1: always
        const char* report;
    } cases[] = {
        {EINTR, 3, nullptr},
        {EDEADLK, 2, nullptr},
        {EDEADLK, -1, "Timed out acquiring file lock on "},
        {ENOLCK, -1, "Timed out acquiring file lock on "},
        {EIO, 1, "Error acquiring file lock on "},
    };
    CJyLoggerSeam::fcntlLock = FailingLock;
    CJyLoggerSeam::now = logtest::TickingClock;
    for (const Case& c : cases) {
        logtest::SyslogTexts().clear();
        unlink(logPath.c_str());
        g_lockErrno = c.error;
        g_lockFailures = c.failures;
        Write(engine, "line");
        // Cleared so a leftover count cannot fail the lock of the next round or of the final
        // write.
        g_lockFailures = 0;
        std::vector<std::string> texts = Syslog();
        if (c.report == nullptr) {
            EXPECT_TRUE(texts.empty()) << c.error;
            EXPECT_NE(ReadFile(logPath).find("line\n"), std::string::npos) << c.error;
            continue;
        }
        // When the lock fails, the line is dropped and the log file is not created.
        EXPECT_FALSE(Exists(logPath)) << c.error;
        ASSERT_EQ(texts.size(), 1U) << c.error;
        EXPECT_NE(texts[0].find("failed to lock file '" + lockPath + "':0x"), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find(c.report + lockPath), std::string::npos) << texts[0];
    }
    // Every failure released the lock file: the next line is written.
    Write(engine, "again");
    EXPECT_NE(ReadFile(logPath).find("again\n"), std::string::npos);
}

TEST_F(CJyLoggerFile, LockFileStates)
{
    CJyLogger uninitialised;
    // An engine that was never initialised refuses to log and returns error 774 with this text.
    CJyError error = uninitialised.LogMessage("x");
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
    EXPECT_NE(error.AsString().find("Uninitialized CJyLogger object"), std::string::npos);

    // Unlocking before any lock, or locking twice, each returns an error that names the lock path.
    // The final unlock must succeed.
    error = engine.UnlockLockfile();
    EXPECT_NE(error.AsString().find("File is not open: " + lockPath), std::string::npos);
    ASSERT_FALSE(engine.LockLockfile().IsError());
    error = engine.LockLockfile();
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
    EXPECT_NE(error.AsString().find("File is already open: " + lockPath), std::string::npos);
    EXPECT_FALSE(engine.UnlockLockfile().IsError());
}

// The descriptor the process holds on path, or -1.
int DescriptorOf(const std::string& path)
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(folder)) {
        char target[PATH_MAX];
        // Entries that are not links, such as "." and "..", give no length and are skipped. When
        // several descriptors match, the last one found is returned.
        ssize_t length = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof(target) - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (path == target)
            found = atoi(entry->d_name);
    }
    closedir(folder);
    return found;
}

TEST_F(CJyLoggerFile, AKeptDescriptorClosedUnderTheEngineIsOpenedAgain)
{
    CJyLogger kept;
    // The fourth argument keeps the descriptor open between lines, which is why DescriptorOf finds
    // one.
    Open(kept, "kept", false, true);
    std::string path = folder / "kept.log";
    Write(kept, "one");
    int fd = DescriptorOf(path);
    ASSERT_NE(fd, -1);
    close(fd);
    // After its descriptor is closed under it, the engine reopens the same file with no report and
    // no second header (the frame count stays 2).
    Write(kept, "two");
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("one\n"), std::string::npos);
    EXPECT_NE(text.find("two\n"), std::string::npos);
    EXPECT_EQ(FrameLines(text), 2U);
    EXPECT_TRUE(Syslog().empty());

    // Closing with false keeps the descriptor open; only true releases it.
    kept.CloseLogFile(false);
    EXPECT_NE(DescriptorOf(path), -1);
    kept.CloseLogFile(true);
    EXPECT_EQ(DescriptorOf(path), -1);
}

TEST_F(CJyLoggerFile, CanUserWriteToLog)
{
    // The check creates the log file and does not keep it open.
    EXPECT_TRUE(engine.CanUserWriteToLog());
    EXPECT_TRUE(Exists(logPath));
    EXPECT_EQ(DescriptorOf(logPath), -1);

    CJyLogger blocked;
    Open(blocked, "blocked");
    // A folder sitting at the log path makes the check fail.
    ASSERT_EQ(mkdir((folder / "blocked.log").c_str(), 0755), 0);
    EXPECT_FALSE(blocked.CanUserWriteToLog());
}

TEST_F(CJyLoggerFile, TwoProcessesShareOneFile)
{
    KW_CASE_IN_FRESH_PROCESS();
    const int kLines = 300;
    // Flushed before forking so buffered output is not written twice, once by each process.
    fflush(nullptr);
    const pid_t child = StartInChild([&] {
        CJyLogger own;
        // The child's own engine writes to the same recall.log and the same lock file as the
        // parent's.
        own.Initialize("recall", folder.path(), 2, false, false);
        for (int i = 0; i < kLines; ++i)
            own.LogMessage(0, nullptr, 0, static_cast<const char*>(nullptr), "child %d", i);
        return 0;
    });
    ASSERT_GT(child, 0);
    for (int i = 0; i < kLines; ++i)
        engine.LogMessage(0, nullptr, 0, static_cast<const char*>(nullptr), "parent %d", i);
    ASSERT_EQ(WaitForChild(child), 0);

    std::string text = ReadFile(logPath);
    EXPECT_EQ(FrameLines(text), 2U);
    std::regex whole("\\d+ [0-9a-f]+ +03/05 14:07:09 --- (parent|child) \\d+");
    int parents = 0;
    int children = 0;
    for (const std::string& line : SplitLines(text)) {
        if (line.empty() || line[0] == '*')
            continue;
        // Every line must match the whole pattern, so no line from one process was cut into by the
        // other. With a single pair of frame lines, only one header was written.
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        (line.find(" parent ") != std::string::npos ? parents : children)++;
    }
    EXPECT_EQ(parents, kLines);
    EXPECT_EQ(children, kLines);
}

// The system-log texts of this process, one per line.
std::string SyslogText()
{
    std::string result;
    for (const std::string& text : Syslog())
        result += text + "\n";
    return result;
}

// Runs setup, then body, in a child process; what body returns comes back as text, or
// "child: <why>" when setup failed or the child ended without a report.
std::string RunInChild(const std::function<std::string()>& setup, const std::function<std::string()>& body)
{
    IsolatedResult result = RunIsolated(0, setup, body);
    if (result.skipped || result.failed)
        return "child: " + result.reason;
    return result.output;
}

// Runs body in a child process as an unprivileged user (when the test runs as root) with the
// test folder handed over to that user.
std::string RunUnprivileged(const std::string& folder, const std::function<std::string()>& body)
{
    // Handing the folder to uid 65534 lets the unprivileged child create logs in it. This is done
    // only when running as root, the only case where the ownership can change.
    if (getuid() == 0 && chown(folder.c_str(), 65534, 65534) != 0)
        return std::string("chown: ") + strerror(errno);
    return RunInChild(
        [] {
            // Supplementary groups and the group are dropped before the uid, since after setuid
            // the process could no longer change them.
            if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                return std::string("cannot drop privileges: ") + strerror(errno);
            return std::string();
        },
        body);
}

TEST_F(CJyLoggerFile, AnUnwritableFolderIsReportedOncePerHourUntilItRecovers)
{
    KW_CASE_IN_FRESH_PROCESS();
    std::string logs = folder / "logs";
    std::string output = RunUnprivileged(folder.path(), [&] {
        CJyLogger child;
        if (child.Initialize("recall", logs, 2, false, false).IsError())
            return std::string("initialize failed");
        child.SetSyslogCallback(logtest::CaptureSyslog);
        logtest::SyslogTexts().clear();
        // Read-only for everyone; root would ignore this, which is why the body runs unprivileged.
        if (chmod(logs.c_str(), 0555) != 0)
            return std::string("chmod failed");
        std::string counts;
        Write(child, "lost 1");
        counts += std::to_string(Syslog().size());
        logtest::ClockValue() += 3599;
        Write(child, "lost 2");
        counts += std::to_string(Syslog().size());
        logtest::ClockValue() += 1;
        Write(child, "lost 3");
        counts += std::to_string(Syslog().size());
        chmod(logs.c_str(), 0755);
        Write(child, "back");
        counts += std::to_string(Syslog().size());
        Write(child, "again");
        counts += std::to_string(Syslog().size());
        return counts + "\n" + SyslogText() + ReadFile(logs + "/recall.log");
    });

    std::vector<std::string> lines = SplitLines(output);
    ASSERT_GE(lines.size(), 4U) << output;
    // Report counts after each write: "lost 1" reports (1); 3599 s later nothing new (1); at 3600
    // s a second report (2); "back" reports the recovery (3); "again" adds nothing (3).
    EXPECT_EQ(lines[0], "11233");
    std::string failure = "Failed open log file [" + logs + "/recall.log], Module[recall], Error 13. Make sure this "
                          "log file is not locked and has full permissions. Some of the log lines will not be "
                          "logged because of this error";
    EXPECT_NE(lines[1].find(failure), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(failure), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("Successfully opened log [" + logs + "/recall.log] Module[recall]. Reseting the last "
                            "failure time"),
              std::string::npos)
        << lines[3];
    // None of the lost lines reached the file later.
    EXPECT_EQ(output.find("lost"), std::string::npos);
    EXPECT_NE(output.find(" back\n"), std::string::npos);
}

// In a child whose files may not grow beyond 100 bytes, every write past that fails.
std::string WithSmallFileLimit(const std::function<std::string()>& body)
{
    return RunInChild(
        [] {
            struct rlimit limit = {100, 100};
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending
            // the child.
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return std::string("setrlimit: ") + strerror(errno);
            return std::string();
        },
        body);
}


TEST_F(CJyLoggerFile, AFailingWriteIsReportedOncePerProcess)
{
    KW_CASE_IN_FRESH_PROCESS();
    // A new file: the header does not fit; then the lines do not fit either, in two engines.
    std::string output = WithSmallFileLimit([&] {
        CJyLogger other;
        Open(other, "other");
        Write(engine, "one");
        Write(engine, "two");
        Write(other, "three");
        return SyslogText();
    });
    std::vector<std::string> texts = SplitLines(output);
    ASSERT_EQ(texts.size(), 1U) << output;
    EXPECT_NE(texts[0].find("Failed writing log header to log [" + logPath + "] Module [recall]"), std::string::npos);

    // An existing full file: the line does not fit.
    ASSERT_EQ(truncate(logPath.c_str(), 100), 0);
    output = WithSmallFileLimit([&] {
        Write(engine, "one");
        Write(engine, "two");
        return SyslogText();
    });
    texts = SplitLines(output);
    ASSERT_EQ(texts.size(), 1U) << output;
    EXPECT_NE(texts[0].find("Failed writing log message to log [" + logPath + "] Module [recall]"), std::string::npos);
    EXPECT_NE(texts[0].find("0x800700"), std::string::npos) << texts[0];
}

}  // namespace c_jy_logger_file_test

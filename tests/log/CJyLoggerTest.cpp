// The engine's lock, set-up, names and line format. Lines are taken from the message hook, so
// that the columns can be compared exactly.
#include "log/CJyLogger.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/FXErrorUtil.h"
#include "log/LoggerTestUtil.h"

namespace c_jy_logger_test {

using logtest::Log;
using logtest::LoggerTest;

// Month/day and time column for the fixed test clock, which TimeToStr renders as "2024/03/05
// 14:07:09 ".
const char kTime[] = "03/05 14:07:09 ";

// The section can be entered twice by one thread. A Leave from another thread fails with errno 1,
// and the owner's hold is left untouched.
TEST(CJyCriticalSection, IsRecursiveAndRefusesLeaveByAnotherThread)
{
    CJyCriticalSection section;
    ASSERT_FALSE(section.Enter().IsError());
    ASSERT_FALSE(section.Enter().IsError());

    CJyError foreign;
    // join makes sure foreign has been assigned before it is checked.
    std::thread([&] { foreign = section.Leave(); }).join();
    EXPECT_EQ(foreign.GetCode(), FXErrorUtil::CodeFromErrNo(1));
    EXPECT_NE(foreign.AsString().find("Attempt to unlock a mutex not held by this thread"), std::string::npos);

    // The owner still holds both levels.
    EXPECT_FALSE(section.Leave().IsError());
    EXPECT_FALSE(section.Leave().IsError());
    // A third Leave fails once both levels have been released.
    EXPECT_EQ(section.Leave().GetCode(), FXErrorUtil::CodeFromErrNo(1));
}

// Four threads each make 20000 nested increments under the section. A total below 80000 would mean
// two increments overlapped.
TEST(CJyCriticalSection, ExcludesOtherThreads)
{
    CJyCriticalSection section;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                section.Enter();
                section.Enter();
                ++counter;
                section.Leave();
                section.Leave();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}

class CJyLoggerNames : public LoggerTest {};

// A trailing slash on the directory is not doubled. An empty directory yields a path that starts
// at the root.
TEST_F(CJyLoggerNames, LockNames)
{
    struct Case {
        const char* directory;
        const char* expected;
    } cases[] = {
        {"d", "d/locks/recall.log"},
        {"d/", "d/locks/recall.log"},
        {"", "/locks/recall.log"},
    };
    for (const Case& c : cases) {
        std::string lockPath;
        EXPECT_FALSE(CJyLogger::GetLockName("recall", c.directory, lockPath).IsError());
        EXPECT_EQ(lockPath, c.expected) << c.directory;
    }

    // A null name fails with code 774, and the output string keeps its previous value.
    std::string untouched = "kept";
    CJyError error = CJyLogger::GetLockName(nullptr, "d", untouched);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
    EXPECT_NE(error.AsString().find("Log name is empty"), std::string::npos);
    EXPECT_EQ(untouched, "kept");
}

TEST_F(CJyLoggerNames, LogFileNames)
{
    // Version 0 has no suffix, and any other version is appended after a dot.
    EXPECT_EQ(CJyLogger::GetLogFileName("d/", "recall", 0), "d/recall.log");
    EXPECT_EQ(CJyLogger::GetLogFileName("d/", "recall", 3), "d/recall.log.3");
    EXPECT_EQ(CJyLogger::GetLogFileNameWithTimeStamp("d/", "recall"), "d/recall_2024_03_05_14_07_09.log");

    // 21 bytes hold the 20-character time text plus its terminating NUL. The invalid form is
    // padded to the same 20 characters.
    char text[21];
    CJyLogger::TimeToStr(logtest::kFixedTime, text);
    EXPECT_STREQ(text, "2024/03/05 14:07:09 ");
    CJyLogger::TimeToStr(0, text);
    EXPECT_STREQ(text, "INVALID TIME        ");
}

TEST_F(CJyLoggerNames, InitializeRefusesAnEmptyNameAndCreatesTheFolders)
{
    CJyLogger refused;
    // An empty name fails with code 87 before any folder is created, and the engine stays
    // uninitialised.
    CJyError error = refused.Initialize("", folder / "a", 2, false, false);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87));
    EXPECT_NE(error.AsString().find("AppName empty"), std::string::npos);
    EXPECT_FALSE(refused.IsInitialized());
    EXPECT_FALSE(logtest::Exists(folder / "a"));

    CJyLogger engine;
    // Missing parent folders and the locks folder beneath them are all created. The stored path
    // gains a trailing slash.
    ASSERT_FALSE(engine.Initialize("recall", folder / "a/b", 2, false, false).IsError());
    EXPECT_TRUE(engine.IsInitialized());
    EXPECT_EQ(engine.GetAppName(), "recall");
    EXPECT_EQ(engine.GetLogFilePath(), folder / "a/b/");
    EXPECT_EQ(engine.GetLockName(), folder / "a/b/locks/recall.log");
    EXPECT_TRUE(logtest::Exists(folder / "a/b/locks"));

    // Later calls change nothing.
    EXPECT_FALSE(engine.Initialize("other", folder / "c", 2, false, false).IsError());
    EXPECT_EQ(engine.GetAppName(), "recall");
    EXPECT_FALSE(logtest::Exists(folder / "c"));
}

TEST_F(CJyLoggerNames, SizesAreWholeMegabytes)
{
    CJyLogger engine;
    // The default size is 5. SetLogfileParams takes the maximum number of versions first and the
    // size second.
    EXPECT_EQ(engine.GetLogFileSize(), 5U);
    EXPECT_EQ(engine.GetDefaultLogFileSize(), 5U);
    engine.SetLogFileSize(7);
    EXPECT_EQ(engine.GetLogFileSize(), 7U);
    engine.SetLogfileParams(4, 9, 86400, 3, 3);
    EXPECT_EQ(engine.GetLogFileSize(), 9U);
    EXPECT_EQ(engine.GetMaxVersions(), 4);
}

// The syslog text is "pid:name:message". A null message sends nothing.
TEST_F(CJyLoggerNames, SyslogTextCarriesProcessIdAndName)
{
    CJyLogger engine;
    engine.SetSyslogCallback(logtest::CaptureSyslog);
    engine.SetPlatformInformation("h", "h", "c", "nh", "nc", "Unix", "-", "v", "i", "proc", 4711);
    engine.LogMessageSyslog("something failed");
    engine.LogMessageSyslog(nullptr);
    EXPECT_EQ(logtest::Syslog(), std::vector<std::string>{"4711:proc:something failed"});
}

// Formatting tests: the hook takes every line, pid 4711.
class CJyLoggerLine : public LoggerTest {
protected:
    // The static hook is installed before Open, and pid 4711 is set, so every formatted line can
    // be compared whole.
    void SetUp() override
    {
        LoggerTest::SetUp();
        CJyLogger::SetLogMessageHook(logtest::CaptureHook);
        Open(engine);
        engine.SetPlatformInformation("h", "h", "c", "nh", "nc", "Unix", "-", "v", "i", "proc", 4711);
    }

    // The line of one call.
    std::string LineOf(CJyLogger& target, int level, long thread, const char* function, unsigned line,
                       long long job, const char* context, const char* text)
    {
        // Counts hooked lines before and after the call. If a message is dropped or split, the
        // result is "<n lines>" instead of a line, which makes the mismatch plain.
        size_t before = Hooked().size();
        Log(target, level, thread, function, line, job, context, "%s", text);
        std::vector<std::string> lines = Hooked();
        return lines.size() == before + 1 ? lines.back() : "<" + std::to_string(lines.size() - before) + " lines>";
    }

    CJyLogger engine;
};

TEST_F(CJyLoggerLine, ReferenceLineAndTheGrowingThreadColumn)
{
    // The line holds the pid, the thread in hex, the time and the job "###" for job 0. The
    // function is cut to its qualified name, followed by the line number in parentheses and " - ".
    EXPECT_EQ(LineOf(engine, 0, 0x2f3a, "int CFoo::Bar(int)", 42, 0, nullptr, "started"),
              std::string("4711 2f3a ") + kTime + "### CFoo::Bar(42) - started");
    // The thread column stays 4 wide.
    EXPECT_EQ(LineOf(engine, 0, 0x1, "int CFoo::Bar(int)", 42, 0, nullptr, "next"),
              std::string("4711 1    ") + kTime + "### CFoo::Bar(42) - next");

    // An engine opened with the extra flag set adds "[ ] " before the text. A null or empty
    // function still leaves the parentheses.
    CJyLogger flagged;
    Open(flagged, "flagged", true);
    EXPECT_EQ(LineOf(flagged, 0, 0x2f3a, nullptr, 42, 0, nullptr, "started"),
              std::string("4711 2f3a ") + kTime + "### (42) - [ ] started");
    EXPECT_EQ(LineOf(flagged, 0, 0x2f3a, "", 0, 0, "", "started"),
              std::string("4711 2f3a ") + kTime + "### () - [ ] started");
}

// NO_JOB_ID prints dashes, zero and negative jobs print hashes, and positive jobs print in
// decimal. The column starts 3 wide, grows to 6 when 123456 is written and stays at 6 for later
// lines.
TEST_F(CJyLoggerLine, JobColumn)
{
    struct Case {
        long long job;
        const char* column;
    } cases[] = {
        {CJyLogger::NO_JOB_ID, "--- "},
        {0, "### "},
        {-7, "### "},
        {42, "42  "},
        {123456, "123456 "},
        // The column has grown to 6.
        {CJyLogger::NO_JOB_ID, "------ "},
        {-1, "###### "},
        {42, "42     "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LineOf(engine, 0, 0xabc, nullptr, 0, c.job, nullptr, "x"),
                  std::string("4711 abc ") + kTime + c.column + "x")
            << c.job;
    }
}

TEST_F(CJyLoggerLine, FunctionContextAndLevelColumns)
{
    const std::string longName(150, 'N');
    struct Case {
        std::string function;
        unsigned line;
        const char* context;
        std::string columns;
    } cases[] = {
        {"int CFoo::Bar(int)", 0, nullptr, "CFoo::Bar() - "},
        {"static void ns::X::y(const char*) const", 7, nullptr, "ns::X::y(7) - "},
        {"plain", 3, nullptr, "plain(3) - "},
        {"void " + longName + "(int)", 1, nullptr, std::string(100, 'N') + "(1) - "},
        {"", 5, "job ctx", "job ctx "},
        {"", 5, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LineOf(engine, 0, 0xabc, c.function.c_str(), c.line, 0, c.context, "x"),
                  std::string("4711 abc ") + kTime + "### " + c.columns + "x")
            << c.function;
    }

    // With levels shown, level -1 is printed as 0.
    CJyLogger::SetShowLogLevel(true);
    EXPECT_EQ(LineOf(engine, -1, 0xabc, "f", 0, 0, nullptr, "x"), std::string("4711 abc ") + kTime + "### #LgLvl0#f() - x");
    EXPECT_EQ(LineOf(engine, 2, 0xabc, "f", 0, 0, nullptr, "x"), std::string("4711 abc ") + kTime + "### #LgLvl2#f() - x");
}

TEST_F(CJyLoggerLine, LevelsAboveTheDebugLevelAreDropped)
{
    // The default debug level lets level 3 through to no output. At -1, level 0 is dropped while
    // -1 is kept. An uninitialised engine writes nothing at all.
    EXPECT_EQ(LineOf(engine, 3, 0xabc, nullptr, 0, 0, nullptr, "x"), "<0 lines>");
    engine.SetDebugLevel(-1);
    EXPECT_EQ(LineOf(engine, 0, 0xabc, nullptr, 0, 0, nullptr, "x"), "<0 lines>");
    EXPECT_NE(LineOf(engine, -1, 0xabc, nullptr, 0, 0, nullptr, "x"), "<0 lines>");

    CJyLogger uninitialised;
    EXPECT_EQ(LineOf(uninitialised, -1, 0xabc, nullptr, 0, 0, nullptr, "x"), "<0 lines>");
}

TEST_F(CJyLoggerLine, MessageTextConversionsAndLimits)
{
    const std::string prefix = std::string("4711 abc ") + kTime + "### ";
    // The %I64d, %ws and %I64u conversions are understood. Trailing newlines are removed, and a
    // null format leaves only the columns.
    Log(engine, 0, 0xabc, nullptr, 0, 0, nullptr, "%I64d|%ws|%I64u%%", 1099511627776LL, L"wide", 7ULL);
    Log(engine, 0, 0xabc, nullptr, 0, 0, nullptr, "ends\n\n\n");
    Log(engine, 0, 0xabc, nullptr, 0, 0, nullptr, nullptr);
    std::vector<std::string> lines = Hooked();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], prefix + "1099511627776|wide|7%");
    EXPECT_EQ(lines[1], prefix + "ends");
    EXPECT_EQ(lines[2], prefix);

    // Texts that do not fit the stack buffer take the second pass; 65,337 characters is the most
    // a line can hold.
    struct Case {
        // The limit of 65337 applies to the whole line, including the columns, not to the text
        // alone.
        size_t textLength;
        size_t lineLength;
    } cases[] = {
        {3800, prefix.size() + 3800},
        {5000, prefix.size() + 5000},
        {70000, 65337},
    };
    for (const Case& c : cases) {
        std::string text(c.textLength, 'x');
        EXPECT_EQ(LineOf(engine, 0, 0xabc, nullptr, 0, 0, nullptr, text.c_str()).size(), c.lineLength) << c.textLength;
    }
}

TEST_F(CJyLoggerLine, WideColumnsDoNotOverrunTheBuffers)
{
    // About 300 characters of columns in front of the text.
    std::string function = "void " + std::string(120, 'F') + "(int)";
    std::string context(120, 'C');
    std::string columns = std::string("4711 abc ") + kTime + "### " + std::string(100, 'F') + "(9) - " +
                          std::string(100, 'C') + " ";
    for (size_t length : {3600, 3900, 70000}) {
        std::string text(length, 'x');
        std::string line = LineOf(engine, 0, 0xabc, function.c_str(), 9, 0, context.c_str(), text.c_str());
        EXPECT_EQ(line.size(), std::min(columns.size() + length, size_t(65337))) << length;
        EXPECT_EQ(line.compare(0, columns.size(), columns), 0);
    }
}

// Throws only for the formatted "boom 1" line. The exception report lines quote the raw format
// "boom %d", so the hook captures them.
bool ThrowingHook(CJyLogger*, int level, const char* line)
{
    if (std::string(line).find("boom 1") != std::string::npos)
        throw std::runtime_error("hook failed");
    return logtest::CaptureHook(nullptr, level, line);
}

TEST_F(CJyLoggerLine, AnExceptionIsReportedAndTheLockReleased)
{
    CJyLogger::SetLogMessageHook(ThrowingHook);
    // The formatted line never reaches the capture. Instead, the report appears as three lines.
    Log(engine, 0, 0xabc, nullptr, 0, 0, nullptr, "boom %d", 1);
    std::vector<std::string> lines = Hooked();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "@@@@@@@@@@@@@@@@@@");
    EXPECT_EQ(lines[1], ">>>>>>>>>>>>>>>>>> GOT AN EXCEPTION DURING DEBUG MESSAGE HANDLING [boom %d]");
    EXPECT_EQ(lines[2], "@@@@@@@@@@@@@@@@@@");
    // Not held any more by this thread.
    EXPECT_TRUE(engine.GetCriticalSection().Leave().IsError());
}

TEST_F(CJyLoggerLine, CopyIsInitialisedAndSharesTheSettings)
{
    engine.SetLogFileSize(9);
    // The copy reports itself initialised, keeps the size and lock name, and formats lines the
    // same way.
    CJyLogger copy(engine);
    EXPECT_TRUE(copy.IsInitialized());
    EXPECT_EQ(copy.GetLogFileSize(), 9U);
    EXPECT_EQ(copy.GetLockName(), engine.GetLockName());
    EXPECT_EQ(LineOf(copy, 0, 0xabc, "f", 1, 0, nullptr, "x"), std::string("4711 abc ") + kTime + "### f(1) - x");

    CJyLogger fresh;
    // A copy of an engine that was never opened still reports itself initialised.
    CJyLogger copied(fresh);
    EXPECT_TRUE(copied.IsInitialized());
}

}  // namespace c_jy_logger_test

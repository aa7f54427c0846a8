#pragma once
// What the log engine tests share: a fixture with a folder of its own, a fixed clock, and
// captures of the system-log texts and of the lines the message hook sees.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TempFolder.h"
#include "log/CJyLogger.h"

namespace logtest {

// 2024/03/05 14:07:09 UTC.
const time_t kFixedTime = 1709647629;

inline time_t& ClockValue()
{
    static time_t value = kFixedTime;
    return value;
}
// A clock that stands where the test puts it.
inline time_t SetClock()
{
    return ClockValue();
}
// A clock that moves one second at every reading.
inline time_t TickingClock()
{
    return ClockValue()++;
}

// Texts sent to the system-log callback CaptureSyslog.
inline std::mutex& CaptureMutex()
{
    static std::mutex mutex;
    return mutex;
}
inline std::vector<std::string>& SyslogTexts()
{
    static std::vector<std::string> texts;
    return texts;
}
inline void CaptureSyslog(const char* text)
{
    std::lock_guard<std::mutex> guard(CaptureMutex());
    SyslogTexts().push_back(text);
}
inline std::vector<std::string> Syslog()
{
    std::lock_guard<std::mutex> guard(CaptureMutex());
    return SyslogTexts();
}

// Lines offered to the message hook CaptureHook, which takes them all.
inline std::vector<std::string>& HookLines()
{
    static std::vector<std::string> lines;
    return lines;
}
inline bool CaptureHook(CJyLogger*, int, const char* line)
{
    std::lock_guard<std::mutex> guard(CaptureMutex());
    HookLines().push_back(line);
    return true;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a text without their newlines; a final newline gives no empty line.
inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

inline bool Exists(const std::string& path)
{
    struct stat record;
    return lstat(path.c_str(), &record) == 0;
}

// Calls the engine's full form with a variable argument list.
inline void Log(CJyLogger& engine, int level, long threadId, const char* function, unsigned line, long long jobId,
                const char* context, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    engine.LogMessageV(level, threadId, function, line, jobId, context, fmt, args);
    va_end(args);
}

// Every test starts from the load-time state with the clock at kFixedTime, the time zone UTC,
// the captures empty and a folder of its own.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CJyLogger::ResetProcessStateForTesting();
        setenv("TZ", "UTC", 1);
        tzset();
        ClockValue() = kFixedTime;
        CJyLoggerSeam::now = SetClock;
        std::lock_guard<std::mutex> guard(CaptureMutex());
        SyslogTexts().clear();
        HookLines().clear();
    }
    void TearDown() override { CJyLogger::ResetProcessStateForTesting(); }

    std::vector<std::string> Hooked()
    {
        std::lock_guard<std::mutex> guard(CaptureMutex());
        return HookLines();
    }

    // An engine for module name in the test folder, reporting to CaptureSyslog.
    void Open(CJyLogger& engine, const std::string& name = "recall", bool lineFlag = false, bool keepOpen = false)
    {
        ASSERT_FALSE(engine.Initialize(name, folder.path(), 2, lineFlag, keepOpen).IsError());
        engine.SetSyslogCallback(CaptureSyslog);
    }

    kwtest::TempFolder folder;
};

}  // namespace logtest

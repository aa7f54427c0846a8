#pragma once
// A debug log for tests: while it lives, the process-wide debug-log instance is open onto an
// engine of its own (in a temporary folder) and the process log writer is the debug log's bridge,
// as after the first log opening of a real process. Every line of a handle bound to the
// process-wide instance and every FX_LOG line is kept, with its level, the function's short
// name as the log line shows it, the line number and the message text; nothing reaches a file.
// One capture at a time; the previous state is restored afterwards.
#include <atomic>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/CapturingLogWriter.h"
#include "common/TempFolder.h"
#include "log/CJyLogger.h"
#include "log/EvDebug.h"
#include "log/EvDebugConfigureJyUtils.h"

namespace kwtest {

// Splits a debug-log line "<pid> <thread> <MM/DD> <hh:mm:ss> <job> <rest>" into its five
// leading columns and returns the rest.
inline std::string SplitLogLine(const std::string& line, std::string (&columns)[5])
{
    std::istringstream in(line);
    for (std::string& column : columns)
        in >> column;
    std::string rest;
    std::getline(in, rest);
    const std::string::size_type start = rest.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : rest.substr(start);
}

}  // namespace kwtest

class CapturingDebugLog {
public:
    // level: the process-wide instance's debug level while capturing.
    explicit CapturingDebugLog(int level = 1) : m_previousWriter(FXGetLogWriter())
    {
        // Made before the capture starts: a handle's construction may itself log (the instance
        // focus sets itself up), and that belongs to no test.
        boost::shared_ptr<EvDebug> bridgeHandle = boost::make_shared<EvDebug>();
        m_engine.Initialize("CapturingDebugLog", m_folder.path(), 0x7FFFFFFF, false, false);
        m_engine.SetDebugLevel(0x7FFFFFFF);
        EvDebugFileInstance& global = EvDebug::EvGlobalInstance();
        m_previousInstance = global;
        global.engine = &m_engine;
        global.debugLevel = level;
        global.defaultDebugLevel = level;
        // No registry refresh while capturing: the level stays where the test puts it.
        global.lastRefresh = time(nullptr) + 100000000;
        global.state = EvDebugFileInstance::STATE_READY;
        Active() = this;
        CJyLogger::SetLogMessageHook(&CapturingDebugLog::Hook);
        FXSetLogWriter(boost::make_shared<CEvDebugWrapper>(bridgeHandle));
    }
    ~CapturingDebugLog()
    {
        FXSetLogWriter(m_previousWriter);
        CJyLogger::SetLogMessageHook(nullptr);
        Active() = nullptr;
        EvDebug::EvGlobalInstance() = m_previousInstance;
    }
    CapturingDebugLog(const CapturingDebugLog&) = delete;
    CapturingDebugLog& operator=(const CapturingDebugLog&) = delete;

    void SetDebugLevel(int level)
    {
        EvDebug::EvGlobalInstance().debugLevel = level;
        EvDebug::EvGlobalInstance().defaultDebugLevel = level;
    }
    std::vector<CapturedLine> Lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    // The whole log lines as the engine formatted them.
    std::vector<std::string> RawLines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_raw;
    }
    CJyLogger& Engine() { return m_engine; }

private:
    static std::atomic<CapturingDebugLog*>& Active()
    {
        static std::atomic<CapturingDebugLog*> active{nullptr};
        return active;
    }
    static bool Hook(CJyLogger* engine, int level, const char* line)
    {
        CapturingDebugLog* self = Active();
        if (self == nullptr || engine != &self->m_engine)
            return false;
        self->Keep(level, line);
        return true;
    }
    // "<pid> <thread> <MM/DD> <hh:mm:ss> <job> [<function>(<line>) - ]<text>".
    void Keep(int level, const std::string& line)
    {
        std::string columns[5];
        const std::string rest = kwtest::SplitLogLine(line, columns);
        CapturedLine captured{level, "", 0, rest};
        const std::string::size_type open = rest.find('(');
        const std::string::size_type close = rest.find(") - ");
        if (open != std::string::npos && close != std::string::npos && open < close &&
            rest.find(' ') > open && rest.find_first_not_of("0123456789", open + 1) == close) {
            captured.function = rest.substr(0, open);
            captured.line = close > open + 1 ? static_cast<unsigned>(std::stoul(rest.substr(open + 1, close - open - 1))) : 0;
            captured.text = rest.substr(close + 4);
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(captured);
        m_raw.push_back(line);
    }

    kwtest::TempFolder m_folder;
    CJyLogger m_engine;
    EvDebugFileInstance m_previousInstance;
    boost::shared_ptr<CLogWriterInterface> m_previousWriter;
    std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
    std::vector<std::string> m_raw;
};

// Holds a CapturingDebugLog for its scope, used like ScopedCapturingLogWriter.
class ScopedCapturingDebugLog {
public:
    explicit ScopedCapturingDebugLog(int level = 1) : m_log(level) {}
    CapturingDebugLog& operator*() { return m_log; }
    CapturingDebugLog* operator->() { return &m_log; }

private:
    CapturingDebugLog m_log;
};

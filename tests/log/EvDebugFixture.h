#pragma once
// What the debug-log handle tests share: a registry root of the test's own with the focus on
// Instance001, a log folder of its own, the debug log's process-wide state forgotten before and
// after, and a capture of every line an engine is given (by engine module name) in place of the
// files.
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "log/CJyLogger.h"
#include "log/EvDebug.h"

namespace evtest {

struct Line {
    std::string module;
    int level;
    // The columns as the engine wrote them.
    std::string pid, thread, date, time, job;
    // What follows the job column: "[function(line) - ][context ]text".
    std::string rest;
    // The whole line.
    std::string raw;
};

class EvDebugFixture : public ::testing::Test {
protected:
    static constexpr const char* kClientName = "client1";

    void SetUp() override
    {
        kwtest::UseOwnRegistry(m_registry.path());
        KWPI_Focus::setFocus("Instance001");
        // The machine's client name, which the log headers show.
        SetString("~", "sPhysicalNodeName", kClientName);
        EvDebug::ResetForTesting();
        CJyLogger::ResetProcessStateForTesting();
        Active() = this;
        CJyLogger::SetLogMessageHook(&EvDebugFixture::Hook);
    }
    void TearDown() override
    {
        CJyLogger::SetLogMessageHook(nullptr);
        Active() = nullptr;
        EvDebug::ResetForTesting();
        CJyLogger::ResetProcessStateForTesting();
        KWPI_Focus::resetForTest();
    }

    // Registry values of the focused instance.
    static void SetNumber(const std::string& name, unsigned long value, const char* section = "EventManager")
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setNumber(section, name.c_str(), value)) << name;
    }
    static void SetString(const char* section, const std::string& name, const std::string& value)
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setString(section, name.c_str(), value.c_str(), 0)) << name;
    }
    static void Delete(const std::string& name, const char* section = "EventManager")
    {
        KWPlatformInfo info(0, 0);
        info.deleteField(section, name.c_str());
    }
    // The number, or -1 when it cannot be read.
    static long Number(const std::string& name, const char* section = "EventManager")
    {
        KWPlatformInfo info(0, 0);
        unsigned long value = 0;
        return info.getNumber(section, name.c_str(), &value) ? static_cast<long>(value) : -1;
    }

    // Opens module's log for handle in the test's log folder.
    bool Open(EvDebug& handle, const char* module) { return handle.initialize(module, 0, m_logs.path().c_str(), false); }

    // The lines given to the engine of module ("" for every engine).
    std::vector<Line> Lines(const std::string& module = "")
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Line> found;
        for (const Line& line : m_lines) {
            if (module.empty() || line.module == module)
                found.push_back(line);
        }
        return found;
    }
    // The message parts (what follows the job column) of module's lines.
    std::vector<std::string> Texts(const std::string& module = "")
    {
        std::vector<std::string> texts;
        for (const Line& line : Lines(module))
            texts.push_back(line.rest);
        return texts;
    }
    void ClearLines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.clear();
    }
    // Writes the message parts of module's lines to standard error, those captured so far now
    // and later ones as they are captured (for a death test's child, whose output the test
    // matches).
    void EchoToStandardError(const std::string& module)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const Line& line : m_lines) {
            if (line.module == module)
                fprintf(stderr, "%s\n", line.rest.c_str());
        }
        m_echoModule = module;
    }

    kwtest::TempFolder m_registry;
    kwtest::TempFolder m_logs;

private:
    static std::atomic<EvDebugFixture*>& Active()
    {
        static std::atomic<EvDebugFixture*> active{nullptr};
        return active;
    }
    static bool Hook(CJyLogger* engine, int level, const char* text)
    {
        EvDebugFixture* self = Active();
        if (self == nullptr)
            return false;
        Line line;
        line.module = engine->GetAppName();
        line.level = level;
        line.raw = text;
        std::string columns[5];
        line.rest = kwtest::SplitLogLine(text, columns);
        line.pid = columns[0];
        line.thread = columns[1];
        line.date = columns[2];
        line.time = columns[3];
        line.job = columns[4];
        std::lock_guard<std::mutex> guard(self->m_mutex);
        if (!self->m_echoModule.empty() && line.module == self->m_echoModule)
            fprintf(stderr, "%s\n", line.rest.c_str());
        self->m_lines.push_back(line);
        return true;
    }

    std::mutex m_mutex;
    std::vector<Line> m_lines;
    std::string m_echoModule;
};

}  // namespace evtest

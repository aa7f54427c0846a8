/*
 * SetUp resets EvDebug before it writes the registry, sets the clock and starts the capture.
 * TearDown releases the capture before it unhooks the clock and resets EvDebug and the focus. The
 * maintenance clock returns s_now, which tests can shift, while MakeFile sets file times from the
 * real clock. Helpers write and read registry values through KWPlatformInfo, make files and
 * folders with chosen ages, and search the captured lines by text and level.
 */
#pragma once
// A fixture for the log maintenance jobs: its own registry focused on an instance, a fixture Base
// home directory, a log root, the process-wide debug log captured, and a maintenance clock the
// test sets.
#include <sys/stat.h>
#include <sys/time.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "log/EvDebug.h"
#include "log/EvDebugMaintenanceClock.h"

class LogMaintenanceTest : public ::testing::Test {
protected:
    static constexpr long kHour = 3600;
    static constexpr long kDay = 86400;

    void SetUp() override
    {
        kwtest::UseOwnRegistry(m_registry.path());
        KWPI_Focus::setFocus("Instance001");
        EvDebug::ResetForTesting();
        SetString("Base", "dBASEHOME", m_home.path());
        // Taken once per test; moving s_now moves the maintenance clock, not the file times.
        s_now = time(nullptr);
        EvDebugSetMaintenanceClockForTesting(&Clock);
        m_log.reset(new CapturingDebugLog(20));
    }
    void TearDown() override
    {
        m_log.reset();
        EvDebugSetMaintenanceClockForTesting(nullptr);
        EvDebug::ResetForTesting();
        KWPI_Focus::resetForTest();
    }

    static time_t Clock() { return s_now; }

    static void SetNumber(const char* section, const std::string& name, unsigned long value)
    {
        KWPlatformInfo info(0, 0);
        // ASSERT inside a void helper only leaves the helper; the calling test goes on after a
        // failed write.
        ASSERT_TRUE(info.setNumber(section, name.c_str(), value)) << name;
    }
    static void SetString(const char* section, const std::string& name, const std::string& value)
    {
        KWPlatformInfo info(0, 0);
        ASSERT_TRUE(info.setString(section, name.c_str(), value.c_str(), 0)) << name;
    }
    static bool GetNumber(const char* section, const std::string& name, unsigned long& value)
    {
        KWPlatformInfo info(0, 0);
        return info.getNumber(section, name.c_str(), &value);
    }
    static bool GetString(const char* section, const std::string& name, std::string& value)
    {
        KWPlatformInfo info(0, 0);
        return info.getString(section, name.c_str(), &value);
    }
    // Marks an access age that was left out, so the access time follows the write age.
    static constexpr long kSameAge = LONG_MIN;
    // A file at path, last accessed accessAge (a negative age lies ahead) and last written
    // writeAge seconds ago.
    static void MakeFile(const std::string& path, long writeAge, long accessAge = kSameAge)
    {
        std::ofstream(path, std::ios::binary) << "content of " << path << "\n";
        const time_t now = time(nullptr);
        // utimes takes the access time first, then the modification time. For example, writeAge
        // kDay with no access age sets both to now minus 86400.
        struct timeval times[2] = {{now - (accessAge == kSameAge ? writeAge : accessAge), 0}, {now - writeAge, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
    }
    static void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

    // The first captured line containing text (at level, unless level is 99); null when none.
    const CapturedLine* Find(const std::string& text, int level = 99)
    {
        // The lines are kept in m_lines, so the returned pointer stays valid until the next Find.
        m_lines = m_log->Lines();
        for (const CapturedLine& line : m_lines) {
            if (line.text.find(text) != std::string::npos && (level == 99 || line.level == level))
                return &line;
        }
        return nullptr;
    }
    bool Logged(const std::string& text, int level = 99) { return Find(text, level) != nullptr; }
    std::string AllLines()
    {
        std::string all;
        for (const CapturedLine& line : m_log->Lines())
            all += std::to_string(line.level) + " " + line.text + "\n";
        return all;
    }

    static time_t s_now;
    kwtest::TempFolder m_registry;
    kwtest::TempFolder m_home;
    kwtest::TempFolder m_logs;
    std::unique_ptr<CapturingDebugLog> m_log;
    std::vector<CapturedLine> m_lines;
};

// The inline definition gives the static clock value one instance across every file that includes
// the header.
inline time_t LogMaintenanceTest::s_now = 0;

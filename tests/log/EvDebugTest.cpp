#include "log/EvDebug.h"

#include <string>

#include <gtest/gtest.h>

#include "common/CapturingLogWriter.h"

namespace {

TEST(EvDebug, LinesReachTheProcessWriterWhenTheLevelAdmitsThem)
{
    ScopedCapturingLogWriter log;
    log->SetDebugLevel(2);
    EvDebug debug;
    debug.Error("F::error", "failed %d%%", 5);
    debug.Debug("F::debug", "%s", "always");
    debug.DebugLvl("F::lvl", 2, "kept");
    debug.DebugLvl("F::lvl", 3, "dropped");
    debug.debugLvl(1, 77ULL, "job %s", "line");
    debug.debugLvl(9, 77ULL, "dropped");
    auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].function, "F::error");
    EXPECT_EQ(lines[0].text, "failed 5%");
    EXPECT_EQ(lines[1].level, 0);
    EXPECT_EQ(lines[1].text, "always");
    EXPECT_EQ(lines[2].text, "kept");
    EXPECT_EQ(lines[3].level, 1);
    EXPECT_EQ(lines[3].text, "job line");

    // Switched off: only errors are written.
    log->SetDebugLevel(-1);
    debug.Debug("F::debug", "dropped");
    debug.Error("F::error", "written");
    EXPECT_EQ(log->Lines().size(), 5U);
}

}  // namespace

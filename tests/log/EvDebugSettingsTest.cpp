/*
 * Tests how EvDebug takes its logging settings from the registry that EvDebugFixture provides.
 * They cover the global and per-module turn-off switches, size and version counts picked up by
 * refreshAllParams, version counts written back to the store and the engine, default retention
 * stored in days, and the static retention lookup used for pruning. Each test sets or deletes
 * registry numbers through the fixture and opens EvDebug handles on EvDebugFileInstance objects.
 * It then checks the getters and the log lines that Texts or Lines capture. The lookup tests
 * time-stamp each call so that computed cut-off times can be checked as a number of days before
 * now.
 */
#include <ctime>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EvDebugFixture.h"
#include "common/RunTogether.h"
#include "log/EvDebugLogSettingManager.h"

namespace ev_debug_settings_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using evtest::EvDebugFixture;

class EvDebugSettingsTest : public EvDebugFixture {};

// 86400 seconds times 10,000,000 gives 864,000,000,000. DaysBack subtracts this from CTimeStamp
// values, so it assumes 100-nanosecond ticks.
const int64_t kTicksPerDay = 864000000000LL;

TEST_F(EvDebugSettingsTest, TheAllModulesSwitchIsReportedOnceAndSilencesEveryModule)
{
    // The switch is set before any handle opens, so the first engine creation reads it.
    SetNumber("ALL_TurnOffLogging", 1);
    EvDebugFileInstance x, y;
    EvDebug toX(&x);
    EvDebug toY(&y);
    ASSERT_TRUE(Open(toX, "X"));
    ASSERT_TRUE(Open(toY, "Y"));
    toX.Error("F", "silenced");
    toY.Error("F", "silenced");
    // Two modules open and two errors are logged, yet only one line appears, because the notice is
    // written once and both errors are dropped.
    EXPECT_THAT(Texts(), ElementsAre("EvDebug::refreshLoggingSwitch() - Disable all logging switch is enabled. Hence "
                                     "not logging"));
    EXPECT_TRUE(EvDebug::m_bTurnOffAllLogs);

    // Cleared in the registry, it is cleared by the next opening that makes an engine.
    SetNumber("ALL_TurnOffLogging", 0);
    // The static flag is still set, so this error is dropped as well.
    toY.Error("F", "still silenced");
    EvDebugFileInstance z;
    EvDebug toZ(&z);
    ASSERT_TRUE(Open(toZ, "Z"));
    EXPECT_FALSE(EvDebug::m_bTurnOffAllLogs);
    ClearLines();
    // m_bTurnOffAllLogs is static and shared by every module, so clearing it while opening Z also
    // lets X write again.
    toX.Debug("F", "written again");
    EXPECT_THAT(Texts("X"), ElementsAre("F() - written again"));
}

TEST_F(EvDebugSettingsTest, TheModuleSwitchSilencesOnlyItsModule)
{
    // The key is prefixed with the module name, so only X reads it and Y logs as usual.
    SetNumber("X_TurnOffLogging", 1);
    EvDebugFileInstance x, y;
    EvDebug toX(&x);
    EvDebug toY(&y);
    ASSERT_TRUE(Open(toX, "X"));
    ASSERT_TRUE(Open(toY, "Y"));
    // The notice still goes into X's own log, even though X is silenced after it.
    EXPECT_THAT(Texts("X"), ElementsAre("EvDebug::refreshLoggingSwitch() - Disable module logging switch is enabled. "
                                        "Hence not logging"));
    ClearLines();
    toX.Error("F", "silenced");
    toY.Debug("F", "written");
    EXPECT_THAT(Texts(), ElementsAre("F() - written"));

    // A later engine of the same module keeps its flag clear; the registry is not asked again.
    kwtest::TempFolder elsewhere;
    EvDebugFileInstance second;
    EvDebug toSecond(&second);
    ASSERT_TRUE(toSecond.initialize("X", 0, elsewhere.path().c_str(), false));
    EXPECT_FALSE(second.loggingTurnedOff);
    // The turned-off state belongs to each EvDebugFileInstance, so x keeps its flag while second
    // does not.
    EXPECT_TRUE(x.loggingTurnedOff);
}

TEST_F(EvDebugSettingsTest, SizeAndVersionsFollowTheRegistryAtTheRefresh)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    // Values set after opening stay invisible until refreshAllParams runs.
    SetNumber("X_DEBUGLEVEL", 7);
    SetNumber("X_MAXLOGFILESIZE", 7);
    SetNumber("X_MAXLOGFILEBACKUPS", 3);
    ClearLines();
    handle.refreshAllParams();
    // Each changed value logs its old and new value, which shows the defaults of level 1, 5 MB and
    // 1 version. The trailing space in the third text is part of the expected line.
    EXPECT_THAT(Texts("X"), ElementsAre("EvDebug::refreshDebugLevel() - Changing Debug level from 1 to 7",
                                        "EvDebug::refreshLogFileSize() - Changing log file size from 5 MB to 7 MB",
                                        "EvDebug::refreshMaxVersion() - Changing log file count from 1 to 3 "));
    EXPECT_EQ(handle.getLogFileSize(), 7u);
    EXPECT_EQ(handle.getMaxVersion(), 3);

    // Unset values bring the engine's defaults back; unchanged values say nothing.
    Delete("X_MAXLOGFILESIZE");
    Delete("X_MAXLOGFILEBACKUPS");
    ClearLines();
    handle.refreshAllParams();
    handle.refreshAllParams();
    // The first refresh logs size 7 to 5 and versions 3 to 1. The level stays 7 and the second
    // refresh changes nothing, so only two lines appear.
    EXPECT_EQ(Texts("X").size(), 2u);
    EXPECT_EQ(handle.getLogFileSize(), 5u);
    EXPECT_EQ(handle.getMaxVersion(), 1);
}

// Every thread that logs through a module refreshes its engine's settings when their time has
// come, so that two threads of a host may refresh one engine at once.
TEST_F(EvDebugSettingsTest, TwoThreadsRefreshingOneEngineAtOnceAgree)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The values alternate so that every round is a real change from the previous one.
        const unsigned long size = round % 2 == 0 ? 7 : 9;
        const unsigned long versions = round % 2 == 0 ? 3 : 4;
        SetNumber("X_MAXLOGFILESIZE", size);
        SetNumber("X_MAXLOGFILEBACKUPS", versions);
        // Two temporary handles over the same instance refresh together. The getters must then
        // show this round's values, not a mix of two rounds.
        kwtest::RunTogether(2, [&] { EvDebug(&instance).refreshAllParams(); });
        EXPECT_EQ(handle.getLogFileSize(), size);
        EXPECT_EQ(handle.getMaxVersion(), static_cast<int>(versions));
    }
}

TEST_F(EvDebugSettingsTest, VersionCountsAreWrittenToTheRegistryAndTheEngine)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    // A result of 0 means the count reached both the registry and the engine.
    EXPECT_EQ(handle.setMaxVersionReg(6), 0);
    EXPECT_EQ(Number("X_MAXLOGFILEBACKUPS"), 6);
    EXPECT_EQ(instance.engine.load()->GetMaxVersions(), 6);
    EXPECT_EQ(handle.setDefaultVersionReg(2), 0);
    EXPECT_EQ(Number("X_DEFAULTLOGFILEBACKUPS"), 2);
    EXPECT_EQ(instance.engine.load()->GetDefaultMaxVersions(), 2);

    // A store that cannot be written leaves the engine alone: the instance's key is a file.
    KwRegKey probe(true);
    // A plain file is written where the instance's key would be, and focus moves to that instance,
    // so the write at the next step fails.
    std::ofstream(probe.getRegBase() + "/Orvanta/Instance002") << "not a key";
    KWPI_Focus::setFocus("Instance002");
    EXPECT_EQ(handle.setMaxVersionReg(9), -1);
    EXPECT_EQ(instance.engine.load()->GetMaxVersions(), 6);
}

TEST_F(EvDebugSettingsTest, DefaultRetentionIsStoredInWholeDays)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    unsigned seconds = 99;
    // Before opening, the getter returns false.
    EXPECT_FALSE(handle.getDefaultRetainLogsTill(seconds)) << "not open";
    ASSERT_TRUE(Open(handle, "X"));
    handle.setDebugLevel(10);

    // After opening with no stored value, the getter returns false and writes 0 into seconds.
    EXPECT_FALSE(handle.getDefaultRetainLogsTill(seconds));
    EXPECT_EQ(seconds, 0u);
    const struct {
        unsigned given;
        long days;
    } cases[] = {{3600, 1}, {86400, 1}, {2 * 86400 + 5, 2}, {86399, 1}};
    for (const auto& c : cases) {
        EXPECT_TRUE(handle.setDefaultRetainLogsTill(c.given));
        EXPECT_EQ(Number("X_RetainLogsInDays_Default"), c.days) << c.given;
    }
    EXPECT_TRUE(handle.getDefaultRetainLogsTill(seconds));
    // The last stored value was 86399, saved as 1 day and read back as 86400 seconds.
    EXPECT_EQ(seconds, 86400u);

    ClearLines();
    EXPECT_TRUE(handle.setDefaultRetainLogsTill(0));
    // Number returns -1 for an absent value.
    EXPECT_EQ(Number("X_RetainLogsInDays_Default"), -1) << "0 deletes the value";
    EXPECT_TRUE(handle.resetDefaultRetainLogsTill()) << "nothing left to delete";
    // Setting 0 and then resetting together produce just this one delete line.
    EXPECT_THAT(Texts("X"), ElementsAre("EvDebug::resetDefaultRetainLogsTill() - Deleted [EventManager\\X_RetainLogsInDays_Default]"));

    // A stored 0 is readable and gives 0.
    SetNumber("X_RetainLogsInDays_Default", 0);
    // The seed of 5 shows that the getter overwrites seconds.
    seconds = 5;
    EXPECT_TRUE(handle.getDefaultRetainLogsTill(seconds));
    EXPECT_EQ(seconds, 0u);
}

// The retention lookup of one module, with the time window of the call.
struct Retention {
    bool found;
    CTimeStamp before, after, hard, prune;
    unsigned versions;
};

Retention LookUp(const char* module)
{
    Retention r;
    // The seed of 99 shows whether the lookup writes versions.
    r.versions = 99;
    // Stamps before and after the call bracket the "now" that the lookup used.
    r.before = CTimeStamp::Now();
    r.found = EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning(module, r.hard, r.prune,
                                                                                       r.versions);
    r.after = CTimeStamp::Now();
    return r;
}

// Whether t lies days before the call window of r.
::testing::AssertionResult DaysBack(const Retention& r, const CTimeStamp& t, int64_t days)
{
    const int64_t span = days * kTicksPerDay;
    // t must lie in the window shifted back by days. For 180 days the shift is 155,520,000,000,000
    // ticks.
    if (t.Value() >= r.before.Value() - span && t.Value() <= r.after.Value() - span)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << t.AsLocalDateTimeString() << " is not " << days << " days back";
}

TEST_F(EvDebugSettingsTest, RetentionLookupDefaults)
{
    EvDebug global;
    ASSERT_TRUE(Open(global, "G"));
    // Level 7 lets the lookup's detail lines reach G's log.
    global.setDebugLevel(7);
    ClearLines();
    Retention r = LookUp("X");
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(DaysBack(r, r.hard, 180));
    EXPECT_EQ(r.prune.Value(), 0);
    // With nothing set, the hard limit is 180 days back, prune time stays 0 and versions is 1.
    EXPECT_EQ(r.versions, 1u);
    std::vector<std::string> texts = Texts("G");
    // The first three lines name each setting with its source marked Default, and the fourth line
    // sums up the lookup for module X.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning() - "
                        "HardLogPruningTime [" + r.hard.AsLocalDateTimeString() + ":Default]");
    EXPECT_EQ(texts[1], "EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning() - "
                        "LogPruningTime [Clear:Default]");
    EXPECT_EQ(texts[2], "EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning() - "
                        "NumberOfLogsToKeep [1:Default]");
    EXPECT_EQ(texts[3], "EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning() - [X]  "
                        "HardLogPruningTime [" + r.hard.AsLocalDateTimeString() + "]  LogPruningTimee [Clear]  "
                        "NumberOfLogsToKeep [1]");
}

TEST_F(EvDebugSettingsTest, RetentionLookupTakesTheFirstSetValue)
{
    struct Case {
        std::vector<std::pair<const char*, unsigned long>> values;
        int64_t hardDays;
        int64_t pruneDays;  // -1: no limit
        unsigned versions;
    };
    // Rules checked: a module value of 0 falls through to the module default, a module value beats
    // its default and All, CleanupLogsOlderThan_InDays moves the hard limit and leaves prune
    // clear, a backup count of 0 falls back to the default count, and values for Y never affect X.
    const Case cases[] = {
        {{{"X_RetainLogsInDays", 0}, {"X_RetainLogsInDays_Default", 3}}, 180, 3, 1},
        {{{"All_RetainLogsInDays", 5}}, 180, 5, 1},
        {{{"X_RetainLogsInDays", 2}, {"X_RetainLogsInDays_Default", 3}, {"All_RetainLogsInDays", 5}}, 180, 2, 1},
        {{{"CleanupLogsOlderThan_InDays", 10}}, 10, -1, 1},
        {{{"X_MAXLOGFILEBACKUPS", 4}, {"X_DEFAULTLOGFILEBACKUPS", 2}}, 180, -1, 4},
        {{{"X_MAXLOGFILEBACKUPS", 0}, {"X_DEFAULTLOGFILEBACKUPS", 2}}, 180, -1, 2},
        {{{"Y_RetainLogsInDays", 2}, {"Y_MAXLOGFILEBACKUPS", 4}}, 180, -1, 1},
    };
    const char* names[] = {"X_RetainLogsInDays", "X_RetainLogsInDays_Default", "All_RetainLogsInDays",
                           "CleanupLogsOlderThan_InDays", "X_MAXLOGFILEBACKUPS", "X_DEFAULTLOGFILEBACKUPS",
                           "Y_RetainLogsInDays", "Y_MAXLOGFILEBACKUPS"};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        // Every name is deleted each round so that no case inherits another's values.
        for (const char* name : names)
            Delete(name);
        for (const auto& value : c.values)
            SetNumber(value.first, value.second);
        Retention r = LookUp("X");
        ASSERT_TRUE(r.found);
        EXPECT_TRUE(DaysBack(r, r.hard, c.hardDays));
        if (c.pruneDays < 0)
            EXPECT_EQ(r.prune.Value(), 0);
        else
            EXPECT_TRUE(DaysBack(r, r.prune, c.pruneDays));
        EXPECT_EQ(r.versions, c.versions);
    }
}

TEST_F(EvDebugSettingsTest, RetentionLookupRefusesAnEmptyModuleName)
{
    EvDebug global;
    ASSERT_TRUE(Open(global, "G"));
    ClearLines();
    for (const char* module : {static_cast<const char*>(nullptr), ""}) {
        Retention r = LookUp(module);
        EXPECT_FALSE(r.found);
        EXPECT_EQ(r.hard.Value(), 0);
        EXPECT_EQ(r.prune.Value(), 0);
        // Both null and empty names reset versions from the seed 99 to 1 and leave both times at
        // 0.
        EXPECT_EQ(r.versions, 1u);
    }
    std::vector<evtest::Line> lines = Lines("G");
    // One line is logged per refused call, at level -1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].rest,
              "EvDebugLogSettingManager::GetDebugLogRetentionAndMaxVersionInfoForPruning() - Got empty module name!");
}

}  // namespace ev_debug_settings_test

/*
 * Tests the debugger waits of EvDebug. debugWait sleeps one second per unit of a module's
 * _DEBUGWAITTIME registry value, and debugBreak keeps sleeping while its marker files exist. SetUp
 * routes every sleep through TrackSleep, which records the milliseconds and then runs g_onSleep on
 * the sleeping thread, so a test can count pauses and change marker files between them. TearDown
 * switches tracking off before the fixture's own teardown runs.
 */
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EvDebugFixture.h"
#include "foundation/CTimeStamp.h"

namespace ev_debug_wait_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using evtest::EvDebugFixture;

// Every sleep of the debug waits passes through the sleep-tracking callback first, which runs
// the test's script on the sleeping thread.
std::vector<int> g_sleeps;
// Set per test; while null, sleeps are only counted.
std::function<void()> g_onSleep;

// The milliseconds are pushed before the script runs, so the script already sees its own sleep
// counted; it always answers 0.
int TrackSleep(JYSLEEP_TrackingRecord* record)
{
    g_sleeps.push_back(record->milliseconds);
    if (g_onSleep)
        g_onSleep();
    return 0;
}

class EvDebugWaitTest : public EvDebugFixture {
protected:
    // Clears the previous test's sleeps and script before installing TrackSleep and switching
    // tracking on.
    void SetUp() override
    {
        EvDebugFixture::SetUp();
        g_sleeps.clear();
        g_onSleep = nullptr;
        JYSLEEP_CallbackFuncPtr = TrackSleep;
        JYSLEEP_Tracking = 1;
    }
    // Undoes SetUp in reverse order: tracking off, then the callback and the script cleared.
    void TearDown() override
    {
        JYSLEEP_Tracking = 0;
        JYSLEEP_CallbackFuncPtr = nullptr;
        g_onSleep = nullptr;
        EvDebugFixture::TearDown();
    }

    // Creates or truncates the file at path.
    static void Touch(const std::string& path) { std::ofstream(path) << "marker"; }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

// A value of 2 gives two 1000 ms sleeps during Open and one announcement line, while a value of 0
// or a missing key gives neither. debugWait without a name uses the module's own key.
TEST_F(EvDebugWaitTest, OpeningALogWaitsTheConfiguredSeconds)
{
    SetNumber("X_DEBUGWAITTIME", 2);
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    EXPECT_THAT(g_sleeps, ElementsAre(1000, 1000));
    EXPECT_THAT(Texts("X"), ElementsAre("EvDebug::DebugWait() - *** Waiting for the debugger to attach, since the "
                                        "registry key [X_DEBUGWAITTIME], value [2] is present"));

    g_sleeps.clear();
    ClearLines();
    SetNumber("Y_DEBUGWAITTIME", 0);
    handle.debugWait("Y");
    handle.debugWait("Missing");
    EXPECT_THAT(g_sleeps, IsEmpty());
    EXPECT_THAT(Lines(), IsEmpty());

    SetNumber("X_DEBUGWAITTIME", 1);
    handle.debugWait();
    EXPECT_THAT(g_sleeps, ElementsAre(1000)) << "the module's own value";
}

// A handle whose instance was never opened does not sleep, with or without a module name.
TEST_F(EvDebugWaitTest, AHandleWithoutAnOpenLogDoesNotWait)
{
    SetNumber("X_DEBUGWAITTIME", 2);
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    handle.debugWait();
    handle.debugWait("X");
    EXPECT_THAT(g_sleeps, IsEmpty());
}

// Level 10 is above the module's level, so debugBreak returns without a sleep or a line even
// though the marker exists.
TEST_F(EvDebugWaitTest, DebugBreakAboveTheModuleLevelReturnsAtOnce)
{
    const std::string marker = m_logs / "break";
    Touch(marker);
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    ClearLines();
    handle.debugBreak(marker.c_str(), "step1", 10, 5, true);
    EXPECT_THAT(g_sleeps, IsEmpty());
    EXPECT_THAT(Lines(), IsEmpty());
}

// All four markers exist at first. Each sleep's script removes the first one still present, so the
// wait ends after four sleeps and sleep i sees markers i onward. The announcement is written once,
// not once per sleep.
TEST_F(EvDebugWaitTest, DebugBreakWaitsForEachMarkerInTurnAndAnnouncesOnce)
{
    const std::string marker = m_logs / "break";
    const std::vector<std::string> markers = {marker, marker + ".go", marker + ".step1", marker + ".step1.go"};
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));

    for (const std::string& path : markers)
        Touch(path);
    ClearLines();
    // At every sleep, note which markers exist, then take away the first one.
    std::vector<std::vector<bool>> seen;
    // Runs on the thread inside debugBreak, at each pause.
    g_onSleep = [&] {
        std::vector<bool> present;
        for (const std::string& path : markers)
            present.push_back(Exists(path));
        seen.push_back(present);
        for (const std::string& path : markers) {
            if (Exists(path)) {
                unlink(path.c_str());
                break;
            }
        }
    };
    handle.debugBreak(marker.c_str(), "step1", 77, 1, true);
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); ++i) {
        for (size_t m = 0; m < markers.size(); ++m)
            EXPECT_EQ(seen[i][m], m >= i) << "sleep " << i << " marker " << m;
    }
    EXPECT_THAT(Texts("X"), ElementsAre("Shared/EvDebug(1933): -Debug-: Waiting because file " + marker +
                                        " exists. [step1:77]"));

    // Without the announcement the wait is silent.
    Touch(marker + ".go");
    ClearLines();
    seen.clear();
    // Only the .go marker exists now, so one sleep ends the wait, and false keeps it silent.
    handle.debugBreak(marker.c_str(), "step1", 77, 1, false);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_THAT(Lines(), IsEmpty());
}

// With only the named step marker present, the wait still happens and its line names that marker.
TEST_F(EvDebugWaitTest, DebugBreakWithOnlyTheNamedMarkerAnnouncesThatMarker)
{
    const std::string marker = m_logs / "break";
    Touch(marker + ".step1");
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    ClearLines();
    g_onSleep = [&] { unlink((marker + ".step1").c_str()); };
    handle.debugBreak(marker.c_str(), "step1", 5, 0, true);
    EXPECT_THAT(g_sleeps, ElementsAre(1000));
    EXPECT_THAT(Texts("X"), ElementsAre("Shared/EvDebug(1958): -Debug-: Waiting because file " + marker +
                                        ".step1 exists. [step1:5]"));

    // Without a name only the first pair of markers counts; a marker in a missing folder is absent.
    g_sleeps.clear();
    Touch(marker + ".step1");
    // No name is given, so the remaining step marker is not waited on.
    handle.debugBreak(marker.c_str(), nullptr, 5, 0, true);
    handle.debugBreak((m_logs / "missing/break").c_str(), "step1", 5, 0, true);
    EXPECT_THAT(g_sleeps, IsEmpty());
}

}  // namespace ev_debug_wait_test

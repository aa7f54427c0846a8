/*
 * Exercises the EvDebug handle against the log files that EvDebugFixture opens and reads back.
 * Each test binds a handle to one of two instances: the process-wide one, through the default
 * constructor, or its own EvDebugFileInstance. It opens the handle under a module name with Open,
 * clears the captured lines, writes, and compares Lines or Texts for that module. Registry values
 * set with SetNumber take effect only at the next refresh, name change or open that reads them.
 * The tests cover the level rule and its refresh, job id and context defaults, the per-thread
 * redirect guard, settings, service mode, the writability probe, the cleanup calls and copying.
 */
#include "log/EvDebug.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EvDebugFixture.h"
#include "events/MsgEventFormatted.h"

namespace ev_debug_test {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using evtest::EvDebugFixture;

// Uses EvDebugFixture's setup, teardown and log readers unchanged.
class EvDebugTest : public EvDebugFixture {};

// Makes the next line of the instance run the registry refresh.
void PassRefreshPeriod(EvDebugFileInstance& instance)
{
    // Backdating lastRefresh by one second more than nRefreshInterval puts the next logged line
    // past the refresh period, so it rereads the registry level without the test sleeping; with
    // the interval of 30 the stamp lands 31 seconds back.
    instance.lastRefresh = time(nullptr) - EvDebug::nRefreshInterval - 1;
}

// The instance is never opened, so every write is dropped, Error answers 0, the getters give zero
// or empty values and setMaxVersionReg fails with -1.
TEST_F(EvDebugTest, AnInstanceThatIsNotOpenWritesNothing)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    EXPECT_EQ(handle.Error("F", "lost %d", 1), 0);
    handle.Debug("F", "lost");
    handle.logMessage(const_cast<char*>("lost"));
    EXPECT_FALSE(handle.IsInitialized());
    EXPECT_EQ(handle.getAccessMethod(), 0);
    EXPECT_EQ(handle.getLogFileSize(), 0u);
    EXPECT_EQ(handle.getMaxVersion(), 0);
    EXPECT_EQ(handle.getApplicationName(), "");
    EXPECT_FALSE(handle.canUserWriteToLog());
    EXPECT_EQ(handle.setMaxVersionReg(3), -1);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(EvDebugTest, LevelRuleAndItsRefreshFromTheRegistry)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    // PassRefreshPeriod depends on this interval to backdate the last refresh far enough.
    EXPECT_EQ(EvDebug::nRefreshInterval, 30);
    ClearLines();

    handle.Error("Foo::error", "an error");
    handle.Debug("Foo::debug", "a debug line");
    handle.DebugLvl("Foo::one", 1, "level one");
    handle.DebugLvl("Foo::two", 2, "level two");
    // The default level is 1, so the level 2 line is dropped while Error, Debug and level 1 pass;
    // the level field shows Error is written at -1.
    EXPECT_THAT(Texts("X"), ElementsAre("Foo::error() - an error", "Foo::debug() - a debug line",
                                        "Foo::one() - level one"));
    EXPECT_EQ(Lines("X")[0].level, -1);

    // A raised level is seen only once the refresh period has passed.
    SetNumber("X_DEBUGLEVEL", 5);
    // Still inside the refresh period, so the old level 1 drops this line.
    handle.DebugLvl("Foo::five", 5, "too early");
    PassRefreshPeriod(instance);
    ClearLines();
    // The refresh runs before the level check: it announces the change on its own line and then
    // lets the level 5 line through.
    handle.DebugLvl("Foo::five", 5, "level five");
    EXPECT_THAT(Texts("X"), ElementsAre("EvDebug::refreshDebugLevel() - Changing Debug level from 1 to 5",
                                        "Foo::five() - level five"));
    EXPECT_EQ(handle.getDebugLevel(), 5);

    // 0 counts as not set: the default level comes back.
    SetNumber("X_DEBUGLEVEL", 0);
    PassRefreshPeriod(instance);
    ClearLines();
    handle.DebugLvl("Foo::five", 5, "dropped again");
    // With the key at 0 the level falls back to 1, so the level 5 line after the announcement is
    // dropped.
    EXPECT_THAT(Texts("X"), ElementsAre("EvDebug::refreshDebugLevel() - Changing Debug level from 5 to 1"));

    // A negative level silences even errors.
    handle.setDebugLevel(-2);
    ClearLines();
    handle.Error("Foo::error", "silenced");
    EXPECT_TRUE(Lines().empty());
}

// Job id 0 falls back to the id set with setJobId, and a nonzero id is written as given; a null
// context falls back to the prefix from setPrefixMessage, and a given context replaces the prefix.
TEST_F(EvDebugTest, JobIdZeroAndANullContextTakeTheInstancesValues)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    handle.setJobId(42);
    EXPECT_EQ(handle.getJobId(), 42);
    ClearLines();

    // Job id 0 takes the instance's 42, while the 7 on the next line is written as given.
    handle.debugLvl(0, 0LL, "instance job");
    handle.debugLvl(0, 7LL, "own job");
    handle.DebugJob("CTX", 0, "own context");
    handle.debug("no prefix");
    handle.setPrefixMessage("PFX");
    handle.debug("with prefix");
    // With both a prefix and a context set, only the context appears in the line.
    handle.DebugJob("CTX", 0, "context wins");
    std::vector<evtest::Line> lines = Lines("X");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].job, "42");
    EXPECT_EQ(lines[1].job, "7");
    EXPECT_EQ(lines[2].rest, "CTX own context");
    EXPECT_EQ(lines[3].rest, "no prefix");
    EXPECT_EQ(lines[4].rest, "PFX with prefix");
    EXPECT_EQ(lines[5].rest, "CTX context wins");
}

// Uses the process-wide instance; each entry point's function, line number, job and thread land in
// the parsed fields of its line.
TEST_F(EvDebugTest, EntryPointsCarryTheirFunctionLineAndLevel)
{
    EvDebug handle;
    ASSERT_TRUE(Open(handle, "G"));
    handle.setDebugLevel(3);
    ClearLines();
    // The full signature is cut down to Foo::bar with the line number in parentheses, and level 3
    // passes the level just set.
    handle.DebugFLDJ("int Foo::bar(int)", 12, 3, 0, "fldj");
    handle.LogMessage(2, "Foo::msg", 9, 5, "CTX", "message %s", "text");
    // The thread id 0x2a shows up in the thread field in hex as 2a.
    handle.DebugLvl("Foo::thread", 0x2aL, 1, 0, "own thread");
    handle.error("plain error");
    // traceIn prints no line number for 0, while traceOut appends Line [17].
    handle.traceIn("step", 0);
    handle.traceOut("step", 17);
    std::vector<evtest::Line> lines = Lines("G");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].rest, "Foo::bar(12) - fldj");
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[1].rest, "Foo::msg(9) - CTX message text");
    EXPECT_EQ(lines[1].job, "5");
    EXPECT_EQ(lines[2].thread, "2a");
    EXPECT_EQ(lines[3].level, -1);
    EXPECT_EQ(lines[4].rest, "Entering [step]");
    EXPECT_EQ(lines[5].rest, "Exiting [step] Line [17]");
}

// A ThLvlEvDebugFileInstance guard sends the process-wide handle's lines to another instance, but
// only on the guard's thread and only while the guard lives. Nested guards take over and hand back
// on exit. Handles bound to their own instance are unaffected, and a null guard keeps the current
// target.
TEST_F(EvDebugTest, AThreadGuardRedirectsOnlyHandlesOfTheProcessWideInstance)
{
    EvDebug global;
    EvDebugFileInstance a, b, c;
    EvDebug toA(&a);
    EvDebug openB(&b);
    EvDebug openC(&c);

    // While the process-wide log is not open, a guard redirects nothing.
    ASSERT_TRUE(Open(openB, "B"));
    {
        // The process-wide log is not open yet, so this guard redirects nothing and the line is
        // lost even though B is open.
        ThLvlEvDebugFileInstance guard(&b);
        global.Debug("F", "nowhere");
    }
    for (const std::string& text : Texts())
        EXPECT_THAT(text, Not(HasSubstr("nowhere")));

    ASSERT_TRUE(Open(global, "G"));
    ASSERT_TRUE(Open(toA, "A"));
    ASSERT_TRUE(Open(openC, "C"));
    ClearLines();
    {
        ThLvlEvDebugFileInstance guard(&b);
        global.Debug("F", "to B");
        toA.Debug("F", "to A");
        {
            ThLvlEvDebugFileInstance inner(&c);
            global.Debug("F", "to C");
        }
        global.Debug("F", "to B again");
        // Another thread has no guard.
        std::thread other([&] { global.Debug("F", "other thread"); });
        other.join();
        ThLvlEvDebugFileInstance none(nullptr);
        global.Debug("F", "null guard changes nothing");
    }
    global.Debug("F", "back to G");
    EXPECT_THAT(Texts("B"), ElementsAre("F() - to B", "F() - to B again", "F() - null guard changes nothing"));
    EXPECT_THAT(Texts("A"), ElementsAre("F() - to A"));
    EXPECT_THAT(Texts("C"), ElementsAre("F() - to C"));
    EXPECT_THAT(Texts("G"), ElementsAre("F() - other thread", "F() - back to G"));
    // nThreadLvLInstanceEnabled reads 0 once every guard has ended.
    EXPECT_EQ(EvDebug::nThreadLvLInstanceEnabled, 0);
}

TEST_F(EvDebugTest, AccessMethodSizeAndVersions)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    EXPECT_EQ(handle.getAccessMethod(), 200) << "the log is opened for every line";
    const struct {
        int method;
        int expected;
    } cases[] = {{200, 200}, {100, 100}, {0, 100}, {-1, 100}, {201, 100}, {200, 200}};
    for (const auto& c : cases) {
        handle.setAccessMethod(c.method);
        EXPECT_EQ(handle.getAccessMethod(), c.expected) << c.method;
    }

    // A freshly opened log reports size 5 and max version 1.
    EXPECT_EQ(handle.getLogFileSize(), 5u);
    handle.setLogFileSize(9);
    EXPECT_EQ(handle.getLogFileSize(), 9u);

    EXPECT_EQ(handle.getMaxVersion(), 1);
    handle.setMaxVersion(4);
    EXPECT_EQ(handle.getMaxVersion(), 4);
    EXPECT_EQ(Number("X_MAXLOGFILEBACKUPS"), 4) << "kept in the registry too";
}

TEST_F(EvDebugTest, NamesLevelsAndTheFinishedTextPath)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    EXPECT_EQ(handle.getApplicationName(), "");
    ASSERT_TRUE(Open(handle, "X"));
    EXPECT_TRUE(handle.IsInitialized());
    EXPECT_EQ(handle.getModuleName(), "X");
    EXPECT_EQ(handle.getApplicationName(), "X");

    // Levels come from registry keys named after the module with _DEBUGLEVEL appended.
    SetNumber("Y_DEBUGLEVEL", 4);
    SetNumber("Other_DEBUGLEVEL", 6);
    handle.setModuleName("Y");
    EXPECT_EQ(handle.getDebugLevel(), 4) << "a new name reads its own level";
    EXPECT_EQ(handle.getAppDebugLevel("Other"), 6);
    // A module without such a key answers -1.
    EXPECT_EQ(handle.getAppDebugLevel("Missing"), -1);

    // The finished text passes no level rule.
    handle.setDebugLevel(-1);
    ClearLines();
    char text[] = "finished text";
    // The text is written with no header fields, so the raw line is the text itself and its level
    // field reads 0.
    handle.logMessage(text);
    ASSERT_EQ(Lines("X").size(), 1u);
    EXPECT_EQ(Lines("X")[0].level, 0);
    EXPECT_EQ(Lines("X")[0].raw, "finished text");
    EXPECT_TRUE(handle.canUserWriteToLog());
}

// Once the process is marked as service, setJobId on the process-wide handle leaves the id at 0
// and logs why. A handle with its own instance still takes a job id.
TEST_F(EvDebugTest, AServiceKeepsItsProcessWideJobIdClear)
{
    EvDebug global;
    ASSERT_TRUE(Open(global, "G"));
    global.setDebugLevel(7);
    markAsService();
    ClearLines();
    global.setJobId(5);
    EXPECT_EQ(global.getJobId(), 0);
    EXPECT_THAT(Texts("G"), ElementsAre("EvDebug::setJobId() - Trying to set a global job id for the process that is "
                                        "marked as service."));

    // A module's own log may carry a job id in a service.
    EvDebugFileInstance instance;
    EvDebug own(&instance);
    ASSERT_TRUE(Open(own, "X"));
    own.setJobId(5);
    EXPECT_EQ(own.getJobId(), 5);
}

// Each probe appends 128 bytes to EvDebugTestFile.txt in the folder. With or without a trailing
// slash it reaches the same file, so two calls leave 256 bytes. A missing folder fails.
TEST_F(EvDebugTest, CanUserWriteToPathTestsOneFileWithOrWithoutTheSlash)
{
    const std::string file = m_logs / "EvDebugTestFile.txt";
    EXPECT_TRUE(EvDebug::canUserWriteToPath(m_logs.path().c_str()));
    EXPECT_TRUE(EvDebug::canUserWriteToPath((m_logs.path() + "/").c_str()));
    struct stat record;
    ASSERT_EQ(stat(file.c_str(), &record), 0);
    EXPECT_EQ(record.st_size, 256) << "both calls appended 128 bytes to the same file";

    EXPECT_FALSE(EvDebug::canUserWriteToPath((m_logs / "missing").c_str()));

    kwtest::CurrentFolderGuard folder;
    kwtest::TempFolder current;
    ASSERT_EQ(chdir(current.path().c_str()), 0);
    // A null or empty path probes the current folder, so the file appears in the new working
    // directory and grows to 256 bytes after both calls.
    EXPECT_TRUE(EvDebug::canUserWriteToPath(nullptr));
    EXPECT_TRUE(EvDebug::canUserWriteToPath(""));
    ASSERT_EQ(stat((current / "EvDebugTestFile.txt").c_str(), &record), 0);
    EXPECT_EQ(record.st_size, 256);
}

// CleanupDefaultFileHandle closes only the process-wide instance and leaves handles with their own
// instance open. CleanupFileHandleList also closes a reopened process-wide log and leaves its
// engine null.
TEST_F(EvDebugTest, CleanupOperationsResetTheProcessWideInstance)
{
    EvDebug global;
    EvDebugFileInstance instance;
    EvDebug own(&instance);
    ASSERT_TRUE(Open(global, "G"));
    ASSERT_TRUE(Open(own, "X"));
    EvDebug::finalize();

    EvDebug::CleanupDefaultFileHandle();
    EXPECT_FALSE(global.IsInitialized());
    EXPECT_TRUE(own.IsInitialized());
    ClearLines();
    own.Debug("F", "still open");
    global.Debug("F", "closed");
    // The closed process-wide handle drops its line, so only the own-instance line is captured.
    EXPECT_THAT(Texts(), ElementsAre("F() - still open"));

    ASSERT_TRUE(Open(global, "G"));
    EXPECT_TRUE(global.IsInitialized());
    EvDebug::CleanupFileHandleList();
    EXPECT_FALSE(global.IsInitialized());
    EXPECT_EQ(EvDebug::EvGlobalInstance().engine, nullptr);
}

// A copy-constructed or assigned handle writes to the same instance as its source. Copying the
// instance itself carries over its engine pointer, module name and ready state.
TEST_F(EvDebugTest, CopiesShareTheBinding)
{
    EvDebugFileInstance instance;
    EvDebug handle(&instance);
    ASSERT_TRUE(Open(handle, "X"));
    EvDebug copy(handle);
    EvDebug assigned;
    assigned = handle;
    ClearLines();
    copy.Debug("F", "copy");
    assigned.Debug("F", "assigned");
    EXPECT_THAT(Texts("X"), ElementsAre("F() - copy", "F() - assigned"));

    EvDebugFileInstance copiedInstance(instance);
    // engine is read with load() on the original, since that member is atomic there.
    EXPECT_EQ(copiedInstance.engine, instance.engine.load());
    EXPECT_EQ(copiedInstance.moduleName, "X");
    EXPECT_EQ(copiedInstance.state, EvDebugFileInstance::STATE_READY);
}

// printStringFormatted fills the caller's buffer and returns it. The text starts with the process
// id and a space, and ends with the record's date, time and message, each separated by a space.
TEST_F(EvDebugTest, PrintStringFormattedJoinsDateTimeAndMessage)
{
    MsgEventFormatted record;
    // Copies exactly 10 and 8 characters, with no terminator, into the record's date and time
    // fields.
    memcpy(record.date, "2024/03/05", 10);
    memcpy(record.time, "14:07:09", 8);
    record.message = "event text";
    EvDebug handle;
    char buffer[256];
    EXPECT_EQ(handle.printStringFormatted(&record, buffer), buffer);
    EXPECT_THAT(std::string(buffer), EndsWith(" 2024/03/05 14:07:09 event text"));
    EXPECT_EQ(std::string(buffer).rfind(std::to_string(EvDebug::c_processId) + " ", 0), 0u);
}

}  // namespace ev_debug_test

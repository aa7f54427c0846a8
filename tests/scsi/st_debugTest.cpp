// The transport log: its own level filter over the module log, the line forms, the process-wide
// instance.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scsi/StDebugFixture.h"
#include "scsi/st_debug.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace st_debug_test {

// Adds nothing to the shared fixture; each test below sets or removes the transport level, writes
// through its own st_debug and reads back the captured lines with the inherited helpers.
class StDebugTest : public scsitest::StDebugFixture {};

// One line of each level the transport's callers use, and one error line.
void WriteEveryLevel(st_debug& log)
{
    // Level -1 is the lowest the callers use: it is written at every level of -1 or more and
    // dropped only at -2.
    log.logMessage(-1, "level -1");
    log.logMessage(0, "level 0");
    log.logMessage(3, "level 3");
    log.logMessage(4, "level 4");
    // The error line passes every filter, including level -2 in the cases below.
    log.logError("F", "error");
}

TEST_F(StDebugTest, TransportLevelDecidesWhichLinesAreWritten)
{
    // Level is the text put into the setting, expected the number the log should read from it,
    // texts the lines expected in written order.
    struct Case {
        const char* level;  // null: no value
        int expected;
        std::vector<std::string> texts;
    };
    // Only lines at or below the level pass: "3" keeps -1, 0 and 3 but drops 4, while both a
    // missing and an unparsable value fall back to 0.
    const Case cases[] = {
        {"3", 3, {"level -1", "level 0", "level 3", "F() - error"}},
        {nullptr, 0, {"level -1", "level 0", "F() - error"}},
        {"-1", -1, {"level -1", "F() - error"}},
        {"-2", -2, {"F() - error"}},
        {"not a number", 0, {"level -1", "level 0", "F() - error"}},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE needs a real string, so the missing case is labelled here.
        SCOPED_TRACE(c.level != nullptr ? c.level : "(missing)");
        if (c.level != nullptr)
            SetLevel(c.level);
        else
            Delete("nSCSITransportDebugLevel", "Stowhand");
        // Clearing here keeps each case's checks to the lines its own log wrote.
        ClearLines();
        // A new log per case, because the level is read when the log is built; a later change
        // needs refresh_dbgLvl.
        st_debug log(kModule);
        EXPECT_EQ(log.get_dbgLvl(), c.expected);
        WriteEveryLevel(log);
        EXPECT_THAT(TransportTexts(), ElementsAreArray(c.texts));
        // The service's own level (a new module log has 1) never drops a transport line.
        for (const evtest::Line& line : Lines(kModule))
            EXPECT_EQ(line.level, -1);
    }
}

TEST_F(StDebugTest, EveryFormCarriesItsFunctionLineAndJob)
{
    SetLevel("0");
    st_debug log(kModule);
    log.logMessage(0, "plain %d", 1);
    log.logMessage(0, 42ULL, "job %s", "two");
    log.logMessage(17, 0, 43ULL, "line");
    log.logMessage("st_socket::connect", 0, "function");
    log.logMessage("st_socket::send", 0, 44ULL, "function job");
    log.logMessage("st_socket::recv", 31, 0, 45ULL, "function line job");
    log.logError("st_list::a", "error %s", "plain");
    log.logError("st_list::b", 46ULL, "error job");
    log.logError("st_list::c", 12, 47ULL, "error line job");
    // Filtered forms above the level write nothing.
    log.logMessage(1, 48ULL, "dropped");
    // The level is the second number in this form, as in the "line" form above: 1 is above level
    // 0, and 9 is a line number.
    log.logMessage(9, 1, 49ULL, "dropped");
    log.logMessage("f", 1, "dropped");
    log.logMessage("f", 1, 50ULL, "dropped");
    log.logMessage("f", 5, 1, 51ULL, "dropped");

    const std::vector<evtest::Line> lines = Lines(kModule);
    // Nine written forms; the five filtered ones add nothing.
    ASSERT_EQ(lines.size(), 9u);
    std::vector<std::string> texts, jobs;
    for (const evtest::Line& line : lines) {
        texts.push_back(line.rest);
        jobs.push_back(line.job);
    }
    EXPECT_THAT(texts, ElementsAre("plain 1", "job two", "line", "st_socket::connect() - function",
                                   "st_socket::send() - function job", "st_socket::recv(31) - function line job",
                                   "st_list::a() - error plain", "st_list::b() - error job",
                                   "st_list::c(12) - error line job"));
    // Lines without a job id show the log's own marker for none.
    const std::string none = jobs[0];
    EXPECT_THAT(jobs, ElementsAre(none, "42", "43", none, "44", "45", none, "46", "47"));
    // So a line without a job cannot be taken for one with job id 0.
    EXPECT_NE(none, "0");
}

// Unlike the constructor, which falls back to 0 on a bad value, refresh keeps the last good level
// when the value is gone or unparsable; "0x3" is read as hex 3.
TEST_F(StDebugTest, RefreshRereadsTheLevelAndKeepsItWhenTheValueGoes)
{
    SetLevel("1");
    st_debug log(kModule);
    EXPECT_EQ(log.get_dbgLvl(), 1);
    SetLevel("0x3");
    log.refresh_dbgLvl();
    EXPECT_EQ(log.get_dbgLvl(), 3);
    Delete("nSCSITransportDebugLevel", "Stowhand");
    log.refresh_dbgLvl();
    EXPECT_EQ(log.get_dbgLvl(), 3);
    SetLevel("5x");
    log.refresh_dbgLvl();
    EXPECT_EQ(log.get_dbgLvl(), 3);
}

// The setting is removed before the copy, so level 3 can only come from the original.
TEST_F(StDebugTest, CopyWritesToTheSameModuleFromTheOthersLevel)
{
    SetLevel("3");
    st_debug original(kModule);
    Delete("nSCSITransportDebugLevel", "Stowhand");
    st_debug copy(original);
    EXPECT_EQ(copy.get_dbgLvl(), 3);
    copy.logMessage(3, "from the copy");
    EXPECT_THAT(TransportTexts(), ElementsAre("from the copy"));
}

TEST_F(StDebugTest, LinesGoToTheModulesOwnFile)
{
    // With the hook removed, the line goes to the module's file under m_logs and is read back from
    // there.
    CJyLogger::SetLogMessageHook(nullptr);
    st_debug log(kModule);
    log.logError("st_socket::close", "written to the file");
    std::ifstream file(m_logs / "SCSITransport.log");
    ASSERT_TRUE(file.is_open());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("st_socket::close() - written to the file"));
}

TEST_F(StDebugTest, AModuleTheLogServiceDoesNotKnowWritesNothing)
{
    // A module the service does not know receives nothing, not even an error line, and no other
    // module gets it either.
    st_debug log("NoSuchTransportModule");
    log.logError("F", "lost");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(StDebugTest, ConcurrentFirstCallsGetOneInstance)
{
    SetLevel("2");
    const int kThreads = 8;
    std::vector<st_debug*> seen(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread counts itself in and spins until all eight have, so the first Instance calls
        // run as close together as the scheduler allows.
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            seen[i] = st_debug::Instance();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (st_debug* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    // A later call still returns the same instance.
    EXPECT_EQ(seen[0], st_debug::Instance());
    // The instance read level 2 from the setting when it was created.
    EXPECT_EQ(seen[0]->get_dbgLvl(), 2);
    seen[0]->logMessage(2, "process-wide");
    EXPECT_THAT(TransportTexts(), ElementsAre("process-wide"));
}

}  // namespace st_debug_test

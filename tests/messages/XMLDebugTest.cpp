// The message system's logger. Whether it writes at all is decided once per process, when the
// singleton is built, so each case that depends on it runs in a fresh process of its own.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "messages/XMLDebug.h"

namespace xml_debug_test {

// The text of every file below folder whose name holds "XMLMessage"; "" when there is none.
std::string MessageSystemLogText(const std::string& folder)
{
    // Joins the text of every matching file in the order the directory iterator yields them. If
    // the folder does not exist, the iterator throws std::filesystem::filesystem_error instead of
    // returning an empty result.
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // The name test runs before the type test, so directories whose names hold "XMLMessage"
        // are skipped as well. Only the entry's own file name is matched, not the folders above
        // it.
        if (entry.path().filename().string().find("XMLMessage") == std::string::npos || !entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        std::ostringstream all;
        // Streaming rdbuf copies the whole file as it is, with no line handling.
        all << in.rdbuf();
        text += all.str();
    }
    return text;
}

// Each case runs its body inside EXPECT_EXIT, so the logger singleton is built in the child
// process. The two temp folders are created by the fixture before the child starts, and the child
// works with their paths.
class XMLDebugProcess : public ::testing::Test {
protected:
    // In the "threadsafe" death-test style, gtest re-runs the test binary and executes only this
    // test in the child. No logger built by an earlier case can exist there, whereas the default
    // "fast" style forks the current process with everything it holds.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // An instance focus with a client name and a log folder of the test's own.
    void FocusInstance()
    {
        // Settings go to this test's own registry folder, so the logger reads only the values
        // written below.
        kwtest::UseOwnRegistry(registry.path());
        KWPI_Focus::setFocus("Instance001");
        KWPlatformInfo info(0, 0);
        // The client name goes under the "~" section and the log folder under "EventManager".
        // Pointing dEVLOGDIR at `logs` means MessageSystemLogText sees only the files this process
        // wrote.
        info.setString("~", "sPhysicalNodeName", "client1", 0);
        info.setString("EventManager", "dEVLOGDIR", logs.path().c_str(), 0);
    }

    kwtest::TempFolder registry;
    kwtest::TempFolder logs;
};

// Level, function name and formatted text must all match exactly; a line that differs in any one
// of them does not count.
bool Captured(CapturingDebugLog& log, int level, const std::string& function, const std::string& text)
{
    for (const CapturedLine& line : log.Lines()) {
        if (line.level == level && line.function == function && line.text == text)
            return true;
    }
    return false;
}

// The focus is absent at the first getInstance, so the logger stays silent for the whole process.
// The second error, logged after setFocus, is still not captured, and processLog stays null.
TEST_F(XMLDebugProcess, WithoutFocusWritesNothing)
{
    // The child's exit status is the verdict: 0 passes and anything else fails. The empty pattern
    // accepts any stderr output.
    EXPECT_EXIT(
        {
            kwtest::UseOwnRegistry(registry.path());
            CapturingDebugLog log(100);
            XMLDebug::getInstance().logError("NNMessageBase::GetClassDef", "line %d", 1);
            // A focus set after the first use changes nothing.
            KWPI_Focus::setFocus("Instance001");
            XMLDebug::getInstance().logError("NNMessageBase::GetClassDef", "line %d", 2);
            exit(log.Lines().empty() && XMLDebug::getInstance().processLog() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// With a focus, lines reach the process log filtered by its level. At level 0 the level-1 "detail
// 2" is dropped. After SetDebugLevel(1), "detail 3" is kept and the level-10 trace is dropped,
// which leaves exactly two lines. XMLMessage_DEBUGLEVEL is unset, so checkRegistry is false and no
// XMLMessage file gets text.
TEST_F(XMLDebugProcess, WithFocusOnlyTheProcessLogWrites)
{
    // Each check adds 1 when it fails, so the exit code counts the failed checks and any nonzero
    // count fails the case.
    EXPECT_EXIT(
        {
            FocusInstance();
            CapturingDebugLog log(0);
            XMLDebug& logger = XMLDebug::getInstance();
            logger.logError("NNMessageBase::getEnumString", "error %s", "one");
            logger.debug("NNMessageBase::getEnumString", "detail %d", 2);  // level 1: above 0
            log.SetDebugLevel(1);
            logger.debug("NNMessageBase::getEnumString", "detail %d", 3);
            logger.debug("NNMessageBase::getEnumString", 10, "trace");  // above 1
            int failures = 0;
            failures += XMLDebug::checkRegistry() ? 1 : 0;
            failures += Captured(log, 0, "NNMessageBase::getEnumString", "error one") ? 0 : 1;
            failures += Captured(log, 1, "NNMessageBase::getEnumString", "detail 2") ? 1 : 0;
            failures += Captured(log, 1, "NNMessageBase::getEnumString", "detail 3") ? 0 : 1;
            failures += log.Lines().size() == 2 ? 0 : 1;
            failures += MessageSystemLogText(logs.path()).empty() ? 0 : 1;
            exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// XMLMessage_DEBUGLEVEL is set to 1 before the first getInstance, which makes checkRegistry true.
// The same error then lands both in the captured process log and in a file under the log folder
// whose name holds "XMLMessage".
TEST_F(XMLDebugProcess, WithTheSettingTheMessageSystemLogWritesToo)
{
    EXPECT_EXIT(
        {
            FocusInstance();
            KWPlatformInfo info(0, 0);
            info.setNumber("EventManager", "XMLMessage_DEBUGLEVEL", 1);
            CapturingDebugLog log(0);
            XMLDebug::getInstance().logError("NNMessageBase::GetClassDef", "both %s", "logs");
            int failures = 0;
            failures += XMLDebug::checkRegistry() ? 0 : 1;
            failures += Captured(log, 0, "NNMessageBase::GetClassDef", "both logs") ? 0 : 1;
            failures += MessageSystemLogText(logs.path()).find("both logs") != std::string::npos ? 0 : 1;
            exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// Codes 2337 through 2346 each have their own text. The neighbours 2336 and 2347, zero, and a
// negative code all fall back to "Generic error".
TEST(XMLDebug, ErrorStrings)
{
    const std::pair<int, const char*> cases[] = {
        {2337, "Invalid day in the date"}, {2338, "Invalid month in the date"},
        {2339, "Invalid hour in the time"}, {2340, "Invalid Minutes in time"},
        {2341, "Invalid seconds in time"},  {2342, "Invalid Boolean Value"},
        {2343, "Invalid Enum value"},       {2344, "Invalid time format"},
        {2345, "Invalid date format"},      {2346, "Invalid integer value"},
        {0, "Generic error"},               {2336, "Generic error"},
        {2347, "Generic error"},            {-1, "Generic error"},
    };
    // The code is streamed into the failure message, so a mismatch names its case.
    for (const auto& [code, text] : cases)
        EXPECT_STREQ(XMLDebug::getErrorString(code), text) << code;
    EXPECT_STREQ(XMLDebug::sysName, "");
}

}  // namespace xml_debug_test

// The header box at the top of a new log file.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/CJyLogger.h"
#include "log/LoggerTestUtil.h"

namespace c_jy_logger_header_test {

using logtest::LoggerTest;
using logtest::ReadFile;
using logtest::SplitLines;

// Fixture for the header box. It restores the time zone after each test, because Box changes the
// process-wide TZ variable.
class CJyLoggerHeader : public LoggerTest {
protected:
    void TearDown() override
    {
        // Reset TZ and call tzset so that a zone chosen in one test does not change local-time
        // results in later tests.
        setenv("TZ", "UTC", 1);
        tzset();
        LoggerTest::TearDown();
    }

    // The lines of the box a new log file of module recall starts with, up to the first log line.
    std::vector<std::string> Box(const char* timeZone = "UTC")
    {
        // The zone must be set and reloaded before the engine is built and opened, so that the
        // Date entry uses this zone.
        setenv("TZ", timeZone, 1);
        tzset();
        CJyLogger engine;
        Open(engine);
        // The first message written to a fresh file is preceded by the box. That message's line is
        // the last line of the file, and it is dropped below.
        engine.LogMessage(0, nullptr, 0, static_cast<const char*>(nullptr), "first line");
        std::vector<std::string> lines = SplitLines(ReadFile(folder / "recall.log"));
        // Removing the file means the next Box call in the same test starts a new file and gets a
        // new box.
        unlink((folder / "recall.log").c_str());
        if (!lines.empty())
            lines.pop_back();
        return lines;
    }

    // "* <label padded to 11>: <value>" padded with blanks to the box width and closed by " *".
    static std::string Entry(const std::string& label, const std::string& value, size_t lineLength)
    {
        // Pads the label to 11 columns. For example, "Date" becomes "* Date" followed by 7 blanks
        // and then ": ", which is 15 characters in front of the value. Labels are expected to be
        // at most 11 characters.
        std::string line = "* " + label + std::string(11 - label.size(), ' ') + ": " + value;
        // Fills up to lineLength - 2 so that the closing " *" ends the line exactly at the box
        // width.
        line.append(lineLength - 2 - line.size(), ' ');
        return line + " *";
    }
};

TEST_F(CJyLoggerHeader, DefaultBox)
{
    std::vector<std::string> box = Box();
    const size_t width = 95;
    // The empty last element is the blank line between the closing row of stars and the first log
    // line.
    std::vector<std::string> expected = {
        std::string(width, '*'),
        Entry("Machine", "[Unknown Client]:[Unknown Host] ([Unknown Physical Host]) ([Unknown Instance])", width),
        Entry("IP Addrs", "[Unknown]", width),
        Entry("Module", "recall", width),
        Entry("Varizuzod", "[Unknown NS Client]:[Unknown NS Host]", width),
        Entry("Version", "[Unknown]", width),
        Entry("Date", "2024/03/05 (UTC GMT+00:00)", width),
        Entry("OS Type", "[Unknown]", width),
        std::string(width, '*'),
        "",
    };
    EXPECT_EQ(box, expected);
    EXPECT_EQ(box[6].compare(0, 41, "* Date       : 2024/03/05 (UTC GMT+00:00)"), 0);
}

TEST_F(CJyLoggerHeader, TimeZonesAndAnInvalidClock)
{
    struct Case {
        const char* zone;
        const char* date;
    } cases[] = {
        {"UTC0", "2024/03/05 (UTC GMT+00:00)"},
        {"IST-5:30", "2024/03/05 (IST GMT+05:30)"},
        {"EST5", "2024/03/05 (EST GMT-05:00)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> box = Box(c.zone);
        ASSERT_GT(box.size(), 6U);
        EXPECT_EQ(box[6], Entry("Date", c.date, 95)) << c.zone;
    }

    // A clock reading of 0 gives "INVALID TIME" as the time text. The Date entry keeps only its
    // first 10 characters, just as "2024/03/05" is the first 10 of "2024/03/05 14:07:09 ".
    logtest::ClockValue() = 0;
    std::vector<std::string> box = Box();
    ASSERT_GT(box.size(), 6U);
    EXPECT_EQ(box[6], Entry("Date", "INVALID TI (UTC GMT+00:00)", 95));
}

TEST_F(CJyLoggerHeader, PlatformValuesAndAWideAddressList)
{
    // The address list is wider than the default box, so the whole box widens to fit it.
    std::string addresses(120, '1');
    // Values set through this engine appear in the box built by the separate engine inside Box.
    CJyLogger setter;
    setter.SetPlatformInformation("host", "phys", "client", "nshost", "nsclient", "Unix", addresses, "11.0.0",
                                  "Instance001", "proc", 4711);
    setter.SetProcessorInformation("x86_64", "Server", 64);

    // The box is built by another engine, whose construction forgets the processor width.
    std::vector<std::string> box = Box();
    // 15 characters of "* IP Addrs   : " plus the 120 addresses plus the 2 of " *" gives 137. The
    // widest entry fills the box exactly.
    const size_t width = addresses.size() + 17;
    std::vector<std::string> expected = {
        std::string(width, '*'),
        Entry("Machine", "client:host (phys) (Instance001)", width),
        Entry("IP Addrs", addresses, width),
        Entry("Module", "recall", width),
        Entry("Varizuzod", "nsclient:nshost", width),
        Entry("Version", "11.0.0", width),
        Entry("Date", "2024/03/05 (UTC GMT+00:00)", width),
        Entry("OS Type", "Unix", width),
        Entry("Product", "Server", width),
        std::string(width, '*'),
        "",
    };
    EXPECT_EQ(box, expected);

    // Set again after the construction, the width is shown.
    CJyLogger engine;
    Open(engine);
    // Setting the processor information after Open makes the 64-bit Processor entry appear just
    // above Product.
    engine.SetProcessorInformation("x86_64", "Server", 64);
    engine.LogMessage(0, nullptr, 0, static_cast<const char*>(nullptr), "first line");
    std::string text = ReadFile(folder / "recall.log");
    EXPECT_NE(text.find(Entry("Processor", "64 bit", width) + "\n" + Entry("Product", "Server", width) + "\n"),
              std::string::npos);
}

}  // namespace c_jy_logger_header_test

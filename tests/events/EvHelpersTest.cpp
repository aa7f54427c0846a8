// Duration and time texts, text comparison, splitting and trimming, and the file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "events/EvFiles.h"
#include "events/EvText.h"
#include "events/KwTime.h"

namespace ev_helpers_test {

// Follows symbolic links through stat. A path that is missing or cannot be read gives false, and
// only a directory gives true.
bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A registry of the test's own, so that the debug log reads no settings of the machine.
class EvHelpersLogTest : public ::testing::Test {
protected:
    // Runs before each test body, so every debug log the body opens reads from the registry
    // folder. Each test gets its own registry and work folders.
    void SetUp() override { kwtest::UseOwnRegistry(registry.path()); }

    kwtest::TempFolder registry;
    kwtest::TempFolder folder;
};

TEST(KwDuration, FormatsHoursMinutesAndSeconds)
{
    // KwDuration right-aligns its text in 12 characters: 3725 seconds is 1 hour, 2 minutes and 5
    // seconds, giving five blanks and then "1:02:05". The constant-width form pads hours to two
    // digits and widens past them, so 3600 × 1234567 + 59 seconds gives "1234567:00:59". A null
    // buffer makes both return null.
    char out[40];
    EXPECT_STREQ(KwDuration(3725, out), "     1:02:05");
    EXPECT_STREQ(KwDurationConstantWidth(3725, out), "01:02:05");
    EXPECT_STREQ(KwDuration(0, out), "     0:00:00");
    EXPECT_STREQ(KwDurationConstantWidth(3600LL * 1234567 + 59, out), "1234567:00:59");
    EXPECT_EQ(KwDuration(5, nullptr), nullptr);
    EXPECT_EQ(KwDurationConstantWidth(5, nullptr), nullptr);
}

TEST_F(EvHelpersLogTest, KwTimeWritesTwentyCharactersOrSaysWhyNot)
{
    ScopedCapturingDebugLog log;
    char out[32];
    // Filling with 'X' shows how far KwTime writes. Twenty characters plus the terminator fill
    // bytes 0 to 20, so byte 21 keeps its 'X'. Time 0 gives "INVALID TIME" padded with blanks to
    // those 20 characters.
    memset(out, 'X', sizeof out);
    EXPECT_STREQ(KwTime(0, out, 0), "INVALID TIME        ");
    EXPECT_EQ(out[21], 'X') << "nothing beyond the 21 bytes";

    const time_t t = 1700000000;
    // The expected text is built in the machine's own time zone, so the test holds in any zone.
    // Year/month/day hour:minute:second is 19 characters, and KwTime adds one blank to reach 20.
    struct tm local;
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    char expected[64];
    snprintf(expected, sizeof expected, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    memset(out, 'X', sizeof out);
    EXPECT_STREQ(KwTime(t, out, 0), expected);
    EXPECT_EQ(strlen(out), 20u);
    EXPECT_EQ(out[21], 'X');

    // Only the zero time and the null buffer log anything. The valid call adds nothing, which is
    // why exactly two lines are captured, in call order, both at level -1.
    EXPECT_EQ(KwTime(t, nullptr, 0), nullptr);
    std::vector<CapturedLine> lines = log->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].text, "Invalid  time (0) passed in");
    EXPECT_EQ(lines[1].level, -1);
    EXPECT_EQ(lines[1].function, "KwTime");
    EXPECT_EQ(lines[1].text, "Invalid buffer passed in");
}

TEST(Strcasecmp, ComparesWithoutRegardToCase)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // The results are only -1, 0 or 1. An empty string orders after a nonempty one ("" against "x"
    // is 1), yet a shorter common prefix orders first ("ab" against "abc" is -1), and a null on
    // either side gives -1.
    const Case cases[] = {
        {"abc", "ABC", 0},  {"", "x", 1},      {"x", "", -1},     {"", "", 0},       {"ab", "abc", -1},
        {"abc", "ab", 1},   {"abd", "ABC", 1}, {"ABC", "abd", -1}, {nullptr, "a", -1}, {"a", nullptr, -1},
        {"\x80", "a", -1},  // bytes compare as signed values
    };
    for (const Case& c : cases)
        EXPECT_EQ(Strcasecmp(c.a, c.b), c.expected) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
    // Only the first n characters count: "abc" matches for 3. With 4, 'X' folds to 'x', which is
    // below 'y', so the result is -1. With n 0 nothing is compared, and an empty first text still
    // gives 1, as in Strcasecmp.
    EXPECT_EQ(Strncasecmp("abcX", "ABCy", 3), 0);
    EXPECT_EQ(Strncasecmp("abcX", "ABCy", 4), -1);
    EXPECT_EQ(Strncasecmp("x", "y", 0), 0) << "no characters compared, both empty";
    EXPECT_EQ(Strncasecmp("", "y", 1), 1);
}

TEST(EvText, UpperInstrTrimAndForkFlags)
{
    char text[] = "mIxed 1-z";
    // Upper changes the text in place and returns it, and digits, blanks and '-' pass through
    // unchanged. Instr gives the zero-based offset of the first match, so "lo" in "hello lo" is
    // found at 3, not 6.
    EXPECT_STREQ(Upper(text), "MIXED 1-Z");
    EXPECT_EQ(Upper(nullptr), nullptr);
    EXPECT_EQ(Instr("lo", "hello lo"), 3);
    EXPECT_EQ(Instr("xy", "hello"), -1);
    EXPECT_EQ(Instr(nullptr, "hello"), -1);

    char trailing[] = "value \t\r\n\x01";
    // trim drops trailing blanks, tabs, line ends and other control bytes such as 0x01. ltrim
    // drops only leading ones and keeps the trailing " \n", and an all-blank text becomes empty.
    EXPECT_STREQ(trim(trailing), "value");
    char leading[] = " \t\r value \n";
    EXPECT_STREQ(ltrim(leading), "value \n");
    char blanks[] = " \t ";
    EXPECT_STREQ(ltrim(blanks), "");
    EXPECT_EQ(trim(nullptr), nullptr);

    // The flags match without regard to case ("-FORK", "-NoFork") and null entries are stepped
    // over. An argument past argc is not looked at, so with argc 2 the "-FORK" at index 2 is
    // missed.
    const char* args[] = {"prog", "-x", "-FORK"};
    EXPECT_TRUE(CheckFork(3, args));
    EXPECT_FALSE(CheckNoFork(3, args));
    const char* noFork[] = {"prog", nullptr, "-NoFork"};
    EXPECT_TRUE(CheckNoFork(3, noFork));
    EXPECT_FALSE(CheckFork(3, noFork));
    EXPECT_FALSE(CheckFork(2, args)) << "only the first argc arguments count";
    EXPECT_EQ(Clone("x"), -1);
}

TEST(QuickParse, SplitsAtTheSeparator)
{
    // QuickParse cuts the text in place at each separator and stores pointers into it. "x::y::"
    // yields "x" and "y", and the empty part after the last separator is dropped.
    char text[] = "x::y::";
    char* parts[5];
    EXPECT_EQ(QuickParse(text, "::", parts, 5), 2) << "the empty last part is not counted";
    EXPECT_STREQ(parts[0], "x");
    EXPECT_STREQ(parts[1], "y");

    char mixed[] = "aSEPbsepc";
    // The separator matches without regard to case. When the parts run out, the last one keeps the
    // rest uncut, so the second part is "bsepc" with its "sep" intact.
    EXPECT_EQ(QuickParse(mixed, "Sep", parts, 2), 2) << "stops at max parts";
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "bsepc");

    char one[] = "a,b";
    EXPECT_EQ(QuickParse(one, ",", parts, 1), 1);
    EXPECT_STREQ(parts[0], "a,b");
    EXPECT_EQ(QuickParse(one, ",", parts, 0), 0);
    char whole[] = "a,b";
    EXPECT_EQ(QuickParse(whole, "", parts, 3), 1) << "an empty separator splits nothing";
    EXPECT_STREQ(parts[0], "a,b");
}

TEST(Parse, SplitsValuesAndQuotedValues)
{
    // A quoted value keeps its inner blank, and the comma and blank between values are skipped, so
    // the text gives "a", "b c" and "d".
    char text[] = "a, \"b c\",d";
    char* values[3];
    ASSERT_EQ(Parse(text, values, 3), 3);
    EXPECT_STREQ(values[0], "a");
    EXPECT_STREQ(values[1], "b c");
    EXPECT_STREQ(values[2], "d");

    char again[] = "a, \"b c\",d";
    char* one[1];
    // With one slot, Parse stops once the first value is cut. The bytes from index 3, the opening
    // quote, onward stay as they were.
    EXPECT_EQ(Parse(again, one, 1), 1);
    EXPECT_STREQ(one[0], "a");
    EXPECT_STREQ(again + 3, "\"b c\",d") << "nothing from the next value on is touched";

    char controls[] = "\"x\ty\" z\tw";
    // Slot 3 is set to a nonnull pointer beforehand so the test can see Parse null it when only
    // three values are found. Outside quotes, the tab separates "z" from "w".
    char* four[4] = {nullptr, nullptr, nullptr, nullptr};
    four[3] = controls;
    ASSERT_EQ(Parse(controls, four, 4), 3);
    EXPECT_STREQ(four[0], "x y") << "a control character inside quotes becomes a blank";
    EXPECT_STREQ(four[1], "z");
    EXPECT_STREQ(four[2], "w");
    EXPECT_EQ(four[3], nullptr) << "unused slots are nulled";

    char open[] = "a \"";
    // A quote as the last byte opens a value that ends at once, so the two slots hold "a" and an
    // empty text.
    char* two[2];
    ASSERT_EQ(Parse(open, two, 2), 2);
    EXPECT_STREQ(two[1], "") << "a quote at the end starts an empty value";
}

TEST_F(EvHelpersLogTest, MyMkDirCreatesTheFoldersOfAPath)
{
    // The folder messages checked below are logged at level 4, and this log is opened with 10
    // rather than the default the other tests use.
    ScopedCapturingDebugLog log(10);
    // The last component is taken as a file name: p and p/q are made, while p/q/file is not.
    myMkDir((folder.path() + "/p/q/file").c_str());
    EXPECT_TRUE(IsFolder(folder / "p"));
    EXPECT_TRUE(IsFolder(folder / "p/q"));
    EXPECT_FALSE(IsFolder(folder / "p/q/file"));
    std::vector<std::string> made;
    for (const CapturedLine& line : log->Lines()) {
        if (line.function == "::myMkDir") {
            EXPECT_EQ(line.level, 4);
            made.push_back(line.text);
        }
    }
    // There is one line per folder created, parent first. The temporary folder itself already
    // exists and logs nothing.
    EXPECT_EQ(made, (std::vector<std::string>{"Has created directory [" + folder.path() + "/p]",
                                              "Has created directory [" + folder.path() + "/p/q]"}))
        << "the folders that existed already are passed silently";

    // The guard restores the working directory after the test, so changing into the folder here
    // leaves later tests unaffected. A path with no '/' makes nothing, "/r" names only a file at
    // the root, "e:/f" stops at its drive part, and null is accepted.
    kwtest::CurrentFolderGuard guard;
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    myMkDir("nothing");
    myMkDir("/r");
    myMkDir("e:/f");
    myMkDir(nullptr);
    EXPECT_FALSE(IsFolder(folder / "nothing"));
    EXPECT_FALSE(IsFolder(folder / "e:")) << "a name ending in ':' is a drive, not a folder";
    EXPECT_FALSE(IsFolder("/r"));

    // A path of 1,025 characters: its last '/' within the first 1,023 is at position 1,021.
    std::string deep = folder.path() + "/";
    // Each round adds 9 characters to a length under 1,010, so the loop ends between 1,010 and
    // 1,018. Then 3 to 11 'e' characters bring deep to 1,021. Appending "/y/z" puts '/' at 1,021,
    // 'y' at 1,022 and the next '/' at 1,023, just past the part used.
    while (deep.size() < 1010)
        deep += "dddddddd/";
    deep += std::string(1021 - deep.size(), 'e');
    myMkDir((deep + "/y/z").c_str());
    EXPECT_TRUE(IsFolder(deep)) << "the first 1,023 characters are used";
    EXPECT_FALSE(IsFolder(deep + "/y"));
}

TEST_F(EvHelpersLogTest, MyReadALineReadsLineByLine)
{
    const std::string path = folder / "lines";
    // The last line has no newline, so the third read meets the end of the file instead of a line
    // end.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("first\nsecond\nlast", f);
    fclose(f);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[64];
    ASSERT_TRUE(myReadALine(fd, buf, sizeof buf));
    EXPECT_STREQ(buf, "first");
    ASSERT_TRUE(myReadALine(fd, buf, sizeof buf));
    EXPECT_STREQ(buf, "second");
    memset(buf, 'X', sizeof buf);
    // For earlier lines the newline is dropped and the line is terminated. For the last line only
    // its bytes are copied, so the 'X' after them stays.
    ASSERT_TRUE(myReadALine(fd, buf, sizeof buf)) << "a last line without a newline";
    EXPECT_EQ(std::string(buf, 5), "lastX") << "no terminator is added";
    EXPECT_FALSE(myReadALine(fd, buf, sizeof buf)) << "nothing left";
    // A zero buffer size, descriptor -1 and descriptor 0 are all refused with false.
    EXPECT_FALSE(myReadALine(fd, buf, 0));
    EXPECT_FALSE(myReadALine(-1, buf, sizeof buf));
    EXPECT_FALSE(myReadALine(0, buf, sizeof buf));
    close(fd);
}

}  // namespace ev_helpers_test

/*
 * Tests KwRegCache, which keeps per-file name/value maps read from properties files and writes
 * them back. Each test gets a fresh temporary directory and cache from the fixture. A get or
 * getAll without reload returns EAGAIN when the file's stamp differs from the cached entry's, and
 * with reload it re-reads the file. A save writes sorted "name value" lines under a filler line of
 * varying blanks to a ".new" file and renames it over the old one with a backdated mtime, so every
 * save changes the file's stamp. Names and values that would split or merge lines are refused
 * before anything is written.
 */
#include "base/KwRegCache.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "ForkChild.h"
#include "foundation/FXErrorUtil.h"

namespace kw_reg_cache_test {

typedef KwRegCache::ValueMap ValueMap;

// stat's result is ignored: for a missing file the zeroed struct comes back.
struct stat StatOf(const std::string& path)
{
    struct stat info {};
    stat(path.c_str(), &info);
    return info;
}

class KwRegCacheTest : public ::testing::Test {
protected:
    // Loads with reload and marks the test failed on an error without stopping it.
    ValueMap loadAll(const std::string& path)
    {
        ValueMap values;
        CJyError err = cache.getAll(path, &values, true);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return values;
    }

    TempDir dir;
    // Two directories deep below the temporary directory, so the first save must create both.
    std::string file = dir / "key/sub/.properties";
    KwRegCache cache;
};

TEST_F(KwRegCacheTest, SaveWritesSortedLinesWithAFillerAndCreatesTheDirectories)
{
    // Mixed case, an empty value and a name holding a tab show the sort order and the separator
    // rules.
    ASSERT_FALSE(cache.setAll(file, {{"zeta", "last one"}, {"Alpha", "1"}, {"mid", ""}, {"b\tc", "tab"}}).IsError());
    std::string text = ReadWholeFile(file);
    // The filler is ".kw.filler" and 1 to 64 blanks (one, then 0 to 63 more); the lines follow in
    // byte order, so "Alpha" comes before "b\tc" because uppercase sorts first, and "mid" is
    // written with a trailing blank and nothing after it.
    EXPECT_TRUE(std::regex_match(text, std::regex("\\.kw\\.filler  {0,63}\nAlpha 1\nb\tc tab\nmid \nzeta last one\n")))
        << text;
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));

    // The saving process keeps the filler's blanks; a reader sees an empty value.
    std::string filler;
    ASSERT_FALSE(cache.get(file, ".kw.filler", &filler, false).IsError());
    // ".kw.filler" is 10 characters and the separator blank is at index 10, so the value starts at
    // 11; with 5 blanks on the line the saving cache holds 4.
    EXPECT_EQ(filler, text.substr(11, text.find('\n') - 11));
    KwRegCache reader;
    ValueMap values;
    ASSERT_FALSE(reader.getAll(file, &values, true).IsError());
    EXPECT_EQ(values[".kw.filler"], "");
    // A fresh parse splits at the first white space, so "b\tc tab" becomes name "b" with value "c
    // tab".
    EXPECT_EQ(values["b"], "c tab") << "the name ends at the tab";
}

TEST_F(KwRegCacheTest, HandWrittenFilesParseByTheirWhiteSpace)
{
    struct Case {
        const char* text;
        ValueMap expected;
    };
    // The cases show a tab or a run of blanks separating the name, leading blanks lost but
    // trailing blanks and CR kept, the last duplicate winning, a missing value becoming empty, a
    // missing final newline, skipped blank lines, and an empty file.
    const Case cases[] = {
        {"name\tvalue one\n", {{"name", "value one"}}},
        {"name    value\n", {{"name", "value"}}},
        {"  name   lead lost, trail kept  \r\n", {{"name", "lead lost, trail kept  \r"}}},
        {"a 1\na 2\n", {{"a", "2"}}},
        {"only\nnext value", {{"only", ""}, {"next", "value"}}},
        {"a 1\n\n\n\tb 2", {{"a", "1"}, {"b", "2"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // A fresh cache per case, so an entry left from the previous text cannot be reused.
        KwRegCache fresh;
        WriteWholeFile(file, c.text);
        ValueMap values;
        ASSERT_FALSE(fresh.getAll(file, &values, true).IsError()) << c.text;
        EXPECT_EQ(values, c.expected) << c.text;
    }

    KwRegCache fresh;
    // The explicit length of 12 keeps the embedded NUL and the "c 3" line after it.
    WriteWholeFile(file, std::string("a 1\nb 2\0c 3\n", 12));
    ValueMap values;
    ASSERT_FALSE(fresh.getAll(file, &values, true).IsError());
    EXPECT_EQ(values, (ValueMap{{"a", "1"}, {"b", "2"}})) << "a NUL ends the parse";
}

TEST_F(KwRegCacheTest, ChangedFileIsRefusedWithoutReloadAndLoadedWithIt)
{
    WriteWholeFile(file, "a 1\n");
    std::string value;
    CJyError err = cache.get(file, "a", &value, false);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EAGAIN)) << "a new entry's zero stamp never matches";
    EXPECT_NE(err.AsString().find("Key changed on disk. Please lock registry and call again"), std::string::npos);
    // With reload the file is read and its stamp recorded, so the next get without reload
    // succeeds.
    ASSERT_FALSE(cache.get(file, "a", &value, true).IsError());
    EXPECT_EQ(value, "1");
    ASSERT_FALSE(cache.get(file, "a", &value, false).IsError()) << "unchanged file";

    // Rewriting the file changes its stamp, so a get without reload is refused again until a
    // reload.
    WriteWholeFile(file, "a 22\n");
    EXPECT_TRUE(FXErrorUtil::IsErrNo(cache.get(file, "a", &value, false), EAGAIN));
    ASSERT_FALSE(cache.get(file, "a", &value, true).IsError());
    EXPECT_EQ(value, "22");

    // Once the file is loaded, a missing name fails with ENOENT rather than EAGAIN.
    err = cache.get(file, "b", &value, false);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT));
    EXPECT_NE(err.AsString().find("b doesn't exist in " + file), std::string::npos);

    std::filesystem::remove(file);
    // Prefilled to show that getAll clears the caller's map when the file is gone.
    ValueMap values{{"stale", "x"}};
    ASSERT_FALSE(cache.getAll(file, &values, false).IsError()) << "a missing file is an empty key";
    EXPECT_TRUE(values.empty());
}

TEST_F(KwRegCacheTest, EverySaveGivesANewStamp)
{
    ASSERT_FALSE(cache.set(file, "a", "1").IsError());
    struct stat before = StatOf(file);
    // Deleting an absent name still saves the file; the new inode shows it was replaced rather
    // than written in place.
    ASSERT_FALSE(cache.delValue(file, "absent").IsError());
    struct stat after = StatOf(file);
    EXPECT_NE(before.st_ino, after.st_ino) << "the file is rewritten by rename";
    EXPECT_LE(after.st_mtime, time(nullptr));
    EXPECT_GT(after.st_mtime, time(nullptr) - 10001) << "backdated by less than 10,000 seconds";
    EXPECT_EQ(loadAll(file).count("a"), 1U);

    // Deleting the last value still writes a file holding only the filler line.
    ASSERT_FALSE(cache.delValue(file, "a").IsError());
    KwRegCache reader;
    ValueMap values;
    ASSERT_FALSE(reader.getAll(file, &values, true).IsError());
    EXPECT_EQ(values, (ValueMap{{".kw.filler", ""}})) << "the last value deleted leaves the filler";
}

// A forked child starts with its parent's memory; its saves must still not repeat the parent's
// filler lengths and backdating, or each process would take the other's file for its own.
TEST_F(KwRegCacheTest, SavesOfForkedProcessesGetTheirOwnStamps)
{
    KW_CASE_IN_FRESH_PROCESS();
    // A save before the fork, so the child starts from a cache that has already saved once.
    ASSERT_FALSE(cache.set(dir / "warm/.properties", "a", "1").IsError());
    std::string parentFile = dir / "parent/.properties";
    std::string childFile = dir / "child/.properties";
    const pid_t child = StartInChild([&] { return cache.set(childFile, "a", "1").IsError() ? 1 : 0; });
    ASSERT_GT(child, 0);
    ASSERT_FALSE(cache.set(parentFile, "a", "1").IsError());
    ASSERT_EQ(WaitForChild(child), 0);
    struct stat parentInfo = StatOf(parentFile);
    struct stat childInfo = StatOf(childFile);
    // Both files hold the same value, so they can differ only by filler length (size) or
    // backdating (mtime).
    EXPECT_FALSE(parentInfo.st_mtime == childInfo.st_mtime && parentInfo.st_size == childInfo.st_size);
}

TEST_F(KwRegCacheTest, ValuesThatWouldChangeOtherLinesAreRefused)
{
    ASSERT_FALSE(cache.set(file, "keep", "1").IsError());
    std::string before = ReadWholeFile(file);
    // Names with a line break, a blank, NUL or nothing, and values with a newline or NUL, would
    // each change how the file's lines parse.
    const std::pair<std::string, std::string> refused[] = {
        {"evil\nname", "x"}, {"evil\rname", "x"}, {"two words", "x"}, {"", "x"},
        {std::string("nul\0name", 8), "x"}, {"name", "line\nbreak"}, {"name", std::string("nul\0value", 9)},
    };
    for (const auto& value : refused) {
        CJyError err = cache.set(file, value.first, value.second);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL)) << value.first;
        // One bad pair among good ones refuses the whole batch, so the file stays as it was.
        err = cache.setAll(file, {{"ok", "1"}, value});
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL)) << value.first;
    }
    EXPECT_EQ(ReadWholeFile(file), before);
    std::string kept;
    ASSERT_FALSE(cache.get(file, "keep", &kept, false).IsError());
    EXPECT_EQ(kept, "1");
}

TEST_F(KwRegCacheTest, SaveFailuresLeaveTheOldFile)
{
    KwRegCache::Key key;
    // A path without a slash is refused with EINVAL before anything is written.
    CJyError err = cache.save("no-slash", key, 0);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EINVAL));
    EXPECT_NE(err.AsString().find("Invalid registry file name no-slash"), std::string::npos);

    // A plain file where a directory of the chain should be.
    WriteWholeFile(dir / "plain", "");
    // Creating the directory chain fails at plain/key because plain is a file; the error carries
    // both the save message and the directory that could not be created.
    err = cache.setAll(dir / "plain/key/.properties", {{"a", "1"}});
    EXPECT_TRUE(err.IsError()) << err.AsString();
    EXPECT_NE(err.AsString().find("Can't save contents of " + (dir / "plain/key/.properties")), std::string::npos);
    EXPECT_NE(err.AsString().find("Couldn't create " + (dir / "plain/key")), std::string::npos);

    // The temporary file cannot be made: the old file stays, the entry keeps the change.
    ASSERT_FALSE(cache.set(file, "a", "1").IsError());
    std::string before = ReadWholeFile(file);
    // A directory where the temporary file goes makes opening it for writing fail with EISDIR.
    std::filesystem::create_directory(file + ".new");
    err = cache.set(file, "a", "2");
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EISDIR));
    EXPECT_NE(err.AsString().find("Couldn't open " + file + ".new for writing"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(file), before);
    std::string value;
    // The file was not touched, so its stamp still matches and a get without reload returns the
    // cached new value "2" although the disk holds "1".
    ASSERT_FALSE(cache.get(file, "a", &value, false).IsError());
    EXPECT_EQ(value, "2");
}

TEST_F(KwRegCacheTest, UnreadableFileIsAnError)
{
    // The properties path itself is a directory, so reading it fails with EISDIR.
    std::filesystem::create_directories(file);
    std::string value;
    CJyError err = cache.get(file, "a", &value, true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EISDIR));
    EXPECT_NE(err.AsString().find("Couldn't read from " + file), std::string::npos);
}

}  // namespace kw_reg_cache_test

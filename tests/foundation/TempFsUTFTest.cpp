/*
 * Tests the TempFsUTF wrappers, which take and return file names in UTF-8 while the system call
 * sees the locale's multibyte form. Bytes the locale cannot decode are carried as an escaped run
 * between two marker characters, each byte becoming the character of the same value. utfToMbe
 * turns such a run back into the raw bytes, so a name read from a folder can be passed to open
 * again. The fixture gives each test a temporary folder and resets the process-wide ignore-locale
 * switch before and after. Most tests also set a locale with ScopedLocale.
 */
#include "foundation/TempFsUTF.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "common/CapturingLogWriter.h"
#include "common/TempFolder.h"
#include "common/TestLocale.h"

using ::testing::HasSubstr;

namespace temp_fs_utf_test {

// Under C.UTF-8 this name can only be read back in its escaped form.
const char kAbeC[] = "ab\xE9" "c";
// a b U+200B U+00E9 c U+FEFF
const char kAbeCEscaped[] = "ab\xE2\x80\x8B\xC3\xA9" "c\xEF\xBB\xBF";

void Touch(const std::string& path)
{
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    // ASSERT in a void helper returns only from Touch; the calling test goes on.
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

ino_t InodeOf(int fd)
{
    struct stat record;
    EXPECT_EQ(fstat(fd, &record), 0);
    return record.st_ino;
}

// The names readdir_utf gives for the folder, "." and ".." left out, with their raw forms.
std::set<std::pair<std::string, std::string>> ReadNames(const std::string& folder)
{
    std::set<std::pair<std::string, std::string>> names;
    DIR* stream = TempFsUTF::opendir_utf(folder.c_str());
    // On failure the empty set is returned, so the caller's own checks fail instead of reading
    // from a null stream.
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr)
        return names;
    std::string raw;
    // raw receives the name as the system gave it, before conversion.
    while (dirent* entry = TempFsUTF::readdir_utf(stream, &raw)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert({name, raw});
    }
    EXPECT_EQ(TempFsUTF::closedir_utf(stream), 0);
    return names;
}

class TempFsUTFTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.path().empty());
        // The switch is shared by the whole process, so it is reset here and in TearDown to keep
        // one test's setting out of the next.
        TempFsUTF::SetIgnoreLocale(false);
    }
    void TearDown() override { TempFsUTF::SetIgnoreLocale(false); }

    kwtest::TempFolder m_folder;
};

TEST_F(TempFsUTFTest, UndecodableNameReadsEscapedAndOpensTheSameFile)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    Touch(m_folder / kAbeC);

    std::set<std::pair<std::string, std::string>> names = ReadNames(m_folder.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->first, kAbeCEscaped);
    EXPECT_EQ(names.begin()->second, kAbeC);

    // Opening by the escaped name must reach the same inode as opening by the raw bytes, which
    // shows the escape converts back exactly.
    int viaUtf = TempFsUTF::open_utf((m_folder / kAbeCEscaped).c_str(), O_RDONLY);
    ASSERT_GE(viaUtf, 0);
    int direct = ::open((m_folder / kAbeC).c_str(), O_RDONLY);
    ASSERT_GE(direct, 0);
    EXPECT_EQ(InodeOf(viaUtf), InodeOf(direct));
    ::close(viaUtf);
    ::close(direct);
}

TEST_F(TempFsUTFTest, ReentrantReadGivesTheSameNames)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    Touch(m_folder / kAbeC);
    Touch(m_folder / "plain");
    DIR* stream = TempFsUTF::opendir_utf(m_folder.path().c_str());
    ASSERT_NE(stream, nullptr);
    // The entry block is DIRENT_UTF_BLOCK_SIZE bytes, giving room for the converted name, which
    // here is longer than the raw one.
    std::vector<char> block(TempFsUTF::DIRENT_UTF_BLOCK_SIZE, 0);
    dirent* entry = reinterpret_cast<dirent*>(block.data());
    dirent* result = nullptr;
    std::set<std::pair<std::string, std::string>> names;
    std::string raw;
    while (TempFsUTF::readdir_r_utf(stream, entry, &result, &raw) == 0 && result != nullptr) {
        // Each success points result at the caller's entry. At the end of the stream the call
        // returns 0 and sets result to null.
        EXPECT_EQ(result, entry);
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.insert({entry->d_name, raw});
    }
    EXPECT_EQ(result, nullptr);
    TempFsUTF::closedir_utf(stream);
    EXPECT_EQ(names, (std::set<std::pair<std::string, std::string>>{{kAbeCEscaped, kAbeC}, {"plain", "plain"}}));
}

TEST_F(TempFsUTFTest, IgnoredLocaleEscapesValidUtf8AndConvertsBack)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    Touch(m_folder / "\xC3\xA9");
    Touch(m_folder / "ascii");
    TempFsUTF::SetIgnoreLocale(true);

    // With the locale ignored, even a valid two-byte name is escaped byte by byte inside a run,
    // and utfToMbe turns the run back into those two bytes.
    const std::string escaped = "\xE2\x80\x8B\xC3\x83\xC2\xA9\xEF\xBB\xBF";
    std::set<std::pair<std::string, std::string>> names = ReadNames(m_folder.path());
    std::set<std::string> utf;
    for (const auto& name : names)
        utf.insert(name.first);
    EXPECT_EQ(utf, (std::set<std::string>{escaped, "ascii"}));
    EXPECT_EQ(TempFsUTF::utfToMbe(escaped.c_str()), "\xC3\xA9");
    struct stat record;
    EXPECT_EQ(TempFsUTF::stat_utf((m_folder / escaped).c_str(), &record), 0);
}

TEST(TempFsUTF, EscapingAndRuns)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    // Every byte after the first high byte is escaped, ASCII included.
    EXPECT_EQ(TempFsUTF::ucsToUtf("\xE9x"), "\xE2\x80\x8B\xC3\xA9x\xEF\xBB\xBF");
    EXPECT_EQ(TempFsUTF::ucsToUtf("plain"), "plain");
    EXPECT_EQ(TempFsUTF::mbeToUtf("plain"), "plain");
    EXPECT_EQ(TempFsUTF::mbeToUtf("\xC3\xA9"), "\xC3\xA9");

    struct Case {
        const char* utf8;
        const char* system;
    } cases[] = {
        {"x\xE2\x80\x8B\xC3\xA9\xC3\xBF", "x\xE9\xFF"},              // a run without its end
        {"\xE2\x80\x8B\xC3\xA9\xEF\xBB\xBFz", "\xE9z"},              // normal text after the run
        {"\xE2\x80\x8B\xE2\x80\x8B\xEF\xBB\xBF", "\x0B"},            // U+200B inside a run is a byte
        {"\xE2\x80\x8B\xC5\x81\xEF\xBB\xBF", "\x41"},                // only the low 8 bits count
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    // Text outside a run passes through, and a run ends at its closing marker or at the end of the
    // text; none of these cases sets error.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(TempFsUTF::utfToMbe(c.utf8, &error), c.system) << c.utf8;
        EXPECT_EQ(error, "");
    }
}

TEST(TempFsUTF, EscapedNulIsRefusedRatherThanCuttingTheName)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    // U+0100 in a run stands for the byte 0, which would end the name at the system call.
    const char* name = "keep\xE2\x80\x8B\xC4\x80/../x";
    std::string error;
    // On refusal the name is returned unchanged and error is set, so the caller gets the whole
    // name instead of one cut at the byte 0.
    EXPECT_EQ(TempFsUTF::utfToMbe(name, &error), name);
    EXPECT_FALSE(error.empty());
}

TEST_F(TempFsUTFTest, MalformedNameIsLoggedAndReachesTheSystemAsGiven)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    ScopedCapturingLogWriter log;
    const std::string path = m_folder / "bad\xFF";
    // A name that is not UTF-8 is logged once at level -1 and passed on as given, so the file
    // exists under its raw bytes.
    int fd = TempFsUTF::open_utf(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat record;
    EXPECT_EQ(::stat(path.c_str(), &record), 0);
    std::vector<CapturedLine> lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_THAT(lines[0].text, HasSubstr("is not in UTF-8 format. (" + path + ")"));
}

TEST_F(TempFsUTFTest, Latin1LocaleConvertsAtTheCall)
{
    const std::string& name = kwtest::Latin1LocaleName();
    ASSERT_FALSE(name.empty()) << "localedef could not make an ISO-8859-1 locale";
    kwtest::ScopedLocale locale(name);
    ASSERT_TRUE(locale.ok());

    // Under Latin-1 the byte is a valid character, so the name reads back as plain UTF-8 with no
    // run, and access_utf converts it back to reach the file.
    Touch(m_folder / kAbeC);
    std::set<std::pair<std::string, std::string>> names = ReadNames(m_folder.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->first, "ab\xC3\xA9" "c");
    EXPECT_EQ(TempFsUTF::access_utf((m_folder / "ab\xC3\xA9" "c").c_str(), F_OK), 0);

    // The euro sign has no Latin-1 byte: the whole name goes on as UTF-8, after a log line.
    ScopedCapturingLogWriter log;
    EXPECT_EQ(TempFsUTF::utfToMbe("\xC3\xA9\xE2\x82\xAC"), "\xC3\xA9\xE2\x82\xAC");
    std::vector<CapturedLine> lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].text, HasSubstr("does not have MBE representation"));
}

TEST(TempFsUTF, AsciiLocaleEscapesWhatItCannotRead)
{
    kwtest::ScopedLocale locale("C");
    ASSERT_TRUE(locale.ok());
    TempFsUTF::SetIgnoreLocale(false);
    ScopedCapturingLogWriter log;
    std::string error;
    // In the C locale the high byte is invalid, so both calls escape it the same way. error names
    // the failure, and across both calls one log line carries the locale hint.
    EXPECT_EQ(TempFsUTF::mbeToUtf("\xE9", &error), "\xE2\x80\x8B\xC3\xA9\xEF\xBB\xBF");
    EXPECT_THAT(error, HasSubstr("Invalid MBE byte sequence"));
    EXPECT_EQ(TempFsUTF::mbeToUtf("\xE9"), "\xE2\x80\x8B\xC3\xA9\xEF\xBB\xBF");
    std::vector<CapturedLine> lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].text, HasSubstr("; Make sure system locale is set correctly"));
}

TEST_F(TempFsUTFTest, EntriesBelongToTheirStream)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    ASSERT_EQ(TempFsUTF::mkdir_utf((m_folder / "one").c_str(), 0700), 0);
    ASSERT_EQ(TempFsUTF::mkdir_utf((m_folder / "two").c_str(), 0700), 0);
    Touch(m_folder / "one/first");
    Touch(m_folder / "two/second");
    DIR* one = TempFsUTF::opendir_utf((m_folder / "one").c_str());
    DIR* two = TempFsUTF::opendir_utf((m_folder / "two").c_str());
    ASSERT_TRUE(one != nullptr && two != nullptr);
    std::set<std::string> fromOne;
    std::set<std::string> fromTwo;
    dirent* a;
    dirent* b;
    // The two streams are read in turn, so a shared buffer would show up as one folder's names in
    // the other's set.
    do {
        a = TempFsUTF::readdir_utf(one);
        b = TempFsUTF::readdir_utf(two);
        if (a != nullptr)
            fromOne.insert(a->d_name);
        if (b != nullptr)
            fromTwo.insert(b->d_name);
    } while (a != nullptr || b != nullptr);
    EXPECT_EQ(fromOne, (std::set<std::string>{".", "..", "first"}));
    EXPECT_EQ(fromTwo, (std::set<std::string>{".", "..", "second"}));
    EXPECT_EQ(TempFsUTF::closedir_utf(one), 0);
    EXPECT_EQ(TempFsUTF::closedir_utf(two), 0);
}

TEST_F(TempFsUTFTest, CurrentFolder)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    // chdir changes the folder for the whole process, so the guard restores it when the test ends.
    kwtest::CurrentFolderGuard guard;
    ASSERT_EQ(TempFsUTF::mkdir_utf((m_folder / kAbeCEscaped).c_str(), 0700), 0);
    ASSERT_EQ(TempFsUTF::chdir_utf((m_folder / kAbeCEscaped).c_str()), 0);
    const std::string expected = m_folder / kAbeCEscaped;

    std::string folder;
    EXPECT_EQ(TempFsUTF::getcwd_utf(folder), 0);
    EXPECT_EQ(folder, expected);

    char buffer[4096];
    EXPECT_EQ(TempFsUTF::getcwd_utf(buffer, sizeof(buffer)), buffer);
    EXPECT_EQ(std::string(buffer), expected);
    // The system name fits the small buffer; its longer UTF-8 form is cut to size - 1 bytes.
    const size_t small = m_folder.path().size() + 8;
    std::vector<char> cut(small, 'X');
    // small is the folder length plus 8. The raw name adds 5 bytes and fits with its terminator,
    // while the escaped form adds 12, so only 7 of those 12 are kept.
    EXPECT_EQ(TempFsUTF::getcwd_utf(cut.data(), cut.size()), cut.data());
    EXPECT_EQ(std::string(cut.data()), expected.substr(0, small - 1));
}

TEST(TempFsUTF, LchmodIsNotAvailable)
{
    // errno is cleared first, so ENOSYS can only come from lchmod_utf.
    errno = 0;
    EXPECT_EQ(TempFsUTF::lchmod_utf("/anything", 0600), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST_F(TempFsUTFTest, WrappersReturnWhatTheSystemReturns)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    const std::string file = m_folder / "f\xC3\xA9";
    const std::string link = m_folder / "l";
    FILE* stream = TempFsUTF::fopen_utf(file.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    fputs("12345", stream);
    fclose(stream);
    EXPECT_EQ(TempFsUTF::truncate_utf(file.c_str(), 2), 0);
    struct stat record;
    ASSERT_EQ(TempFsUTF::stat_utf(file.c_str(), &record), 0);
    EXPECT_EQ(record.st_size, 2);
    ASSERT_EQ(TempFsUTF::symlink_utf(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(TempFsUTF::lstat_utf(link.c_str(), &record), 0);
    EXPECT_TRUE(S_ISLNK(record.st_mode));
    char target[256];
    // readlink does not end the text with a terminator, so the returned length bounds it.
    ssize_t length = TempFsUTF::readlink_utf(link.c_str(), target, sizeof(target));
    EXPECT_EQ(std::string(target, static_cast<size_t>(length)), file);
    EXPECT_EQ(TempFsUTF::rename_utf(file.c_str(), (file + "2").c_str()), 0);
    errno = 0;
    // After the rename the old name is gone, and unlink_utf hands back the system's -1 with
    // ENOENT.
    EXPECT_EQ(TempFsUTF::unlink_utf(file.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(TempFsUTF::chmod_utf((file + "2").c_str(), 0400), 0);
    ASSERT_EQ(TempFsUTF::stat_utf((file + "2").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0777, 0400u);
}

}  // namespace temp_fs_utf_test

#include "process/FsUTF.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "common/TestLocale.h"
#include "process/HostUtilFixture.h"

namespace fs_utf_test {

// U+200B and U+FEFF in UTF-8: the marks around a raw section.
const std::string kOpen = "\xE2\x80\x8B";
const std::string kClose = "\xEF\xBB\xBF";
// The raw section of the single byte 0xE9 (U+00E9 in UTF-8).
const std::string kRawE9 = kOpen + "\xC3\xA9" + kClose;

class FsUTFTest : public HostUtilTest {
protected:
    void SetUp() override
    {
        HostUtilTest::SetUp();
        FsUTF_ResetIgnoreLocaleForTesting();
        folder = dir.path() + "/names";
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        FsUTF_SetAllocatorForTesting(nullptr);
        FsUTF_ResetIgnoreLocaleForTesting();
        HostUtilTest::TearDown();
    }
    // Makes a file of the system name (bytes) in the folder.
    void touch(const std::string& name, const std::string& content = "x")
    {
        std::ofstream(folder + "/" + name) << content;
    }
    // Every entry of the folder read with readdir_utf: UTF-8 name to system name.
    std::map<std::string, std::string> readAll(const std::string& path)
    {
        std::map<std::string, std::string> names;
        DIR* stream = opendir_utf(path.c_str());
        EXPECT_NE(stream, nullptr);
        if (stream == nullptr)
            return names;
        std::string raw;
        while (dirent* entry = readdir_utf(stream, &raw)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names[entry->d_name] = raw;
        }
        EXPECT_EQ(closedir_utf(stream), 0);
        return names;
    }
    ino_t inode(const std::string& systemPath)
    {
        struct stat record;
        return ::stat(systemPath.c_str(), &record) == 0 ? record.st_ino : 0;
    }

    std::string folder;
};

TEST_F(FsUTFTest, UtfNamesPassUnchangedInAUtf8Locale)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    // Two-, three-byte and the highest UCS-2 characters.
    const std::string name = "r\xC3\xA9sum\xC3\xA9-\xE2\x82\xAC-\xE4\xB8\xAD-\xEF\xBF\xBD";
    std::string error;
    EXPECT_EQ(utfToMbe(name.c_str(), &error), name);
    EXPECT_EQ(error, "");
    const int fd = creat_utf((folder + "/" + name).c_str(), 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::map<std::string, std::string> names = readAll(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->first, name);
    EXPECT_EQ(names.begin()->second, name);
}

// A system name that is not UTF-8 comes back with a raw section from its first byte of 0x80 or
// above, and that text reaches the same file again.
TEST_F(FsUTFTest, UndecodableNameComesBackRawAndReachesTheSameFile)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    touch("caf\xE9");
    const std::map<std::string, std::string> names = readAll(folder);
    ASSERT_EQ(names.size(), 1u);
    const std::string utf8 = names.begin()->first;
    EXPECT_EQ(utf8, "caf" + kRawE9);
    EXPECT_EQ(names.begin()->second, "caf\xE9");
    const int fd = open_utf((folder + "/" + utf8).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat record;
    ASSERT_EQ(fstat(fd, &record), 0);
    EXPECT_EQ(record.st_ino, inode(folder + "/caf\xE9"));
    close(fd);
    EXPECT_EQ(mbeToUtf("caf\xE9", nullptr), "caf" + kRawE9);
    EXPECT_EQ(ucsToUtf("plain", nullptr), "plain");
    EXPECT_EQ(ucsToUtf("a\xC3\xA9", nullptr), "a" + kOpen + "\xC3\x83\xC2\xA9" + kClose);
}

TEST_F(FsUTFTest, Latin1LocaleConvertsBothWays)
{
    const std::string latin1 = kwtest::Latin1LocaleName();
    if (latin1.empty())
        GTEST_SKIP() << "no ISO-8859-1 locale can be made here";
    kwtest::ScopedLocale locale(latin1);
    ASSERT_TRUE(locale.ok());
    touch("caf\xE9");
    const std::map<std::string, std::string> names = readAll(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->first, "caf\xC3\xA9");
    const int fd = open_utf((folder + "/caf\xC3\xA9").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    // A character the locale cannot represent: the name goes unchanged, the failure to the
    // caller's text or, without one, to the log.
    const std::string euro = "\xE2\x82\xAC";
    std::string error;
    EXPECT_EQ(utfToMbe(euro.c_str(), &error), euro);
    EXPECT_NE(error, "");
    EXPECT_TRUE(texts(-1).empty());
    EXPECT_EQ(utfToMbe(euro.c_str(), nullptr), euro);
    const std::vector<std::string> errors = texts(-1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], error + " (" + euro + ")");
}

TEST_F(FsUTFTest, IgnoredLocaleSendsEveryHighByteThroughARawSection)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    put("FileSystemAgent", "nIgnoreLocale", "1");
    touch("caf\xC3\xA9");
    touch("plain.txt");
    const std::map<std::string, std::string> names = readAll(folder);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.count("plain.txt"), 1u);
    EXPECT_EQ(names.count("caf" + kOpen + "\xC3\x83\xC2\xA9" + kClose), 1u);
    const std::vector<std::string> lines = texts(0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "OS locale will be ignored when interpreting file names."), 1);
    // The raw text still reaches the file.
    EXPECT_EQ(access_utf((folder + "/caf" + kOpen + "\xC3\x83\xC2\xA9" + kClose).c_str(), R_OK), 0);
}

// Every wrapper converts its names: each reaches the system name "d\xE9..." given as a raw section.
TEST_F(FsUTFTest, EveryWrapperReachesTheSystemName)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    const std::string sys = folder + "/d\xE9";
    const std::string utf = folder + "/d" + kRawE9;
    const int fd = creat_utf((utf + "1").c_str(), 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(inode(sys + "1") != 0, true);
    const int rd = open_utf((utf + "1").c_str(), O_WRONLY);
    EXPECT_GE(rd, 0);
    close(rd);
    const int cr = open_utf((utf + "2").c_str(), O_CREAT | O_WRONLY, 0600u);
    EXPECT_GE(cr, 0);
    close(cr);
    FILE* file = fopen_utf((utf + "3").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("hello", file);
    fclose(file);
    struct stat record;
    EXPECT_EQ(stat_utf((utf + "3").c_str(), &record), 0);
    EXPECT_EQ(record.st_size, 5);
    EXPECT_EQ(truncate_utf((utf + "3").c_str(), 2), 0);
    EXPECT_EQ(inode(sys + "3") != 0 && std::filesystem::file_size(sys + "3") == 2, true);
    EXPECT_EQ(chmod_utf((utf + "3").c_str(), 0640), 0);
    EXPECT_EQ(::stat((sys + "3").c_str(), &record) == 0 && (record.st_mode & 0777) == 0640, true);
    EXPECT_EQ(chown_utf((utf + "3").c_str(), getuid(), getgid()), 0);
    EXPECT_EQ(lchown_utf((utf + "3").c_str(), getuid(), getgid()), 0);
    struct utimbuf times = {1000000, 2000000};
    EXPECT_EQ(utime_utf((utf + "3").c_str(), &times), 0);
    EXPECT_EQ(::stat((sys + "3").c_str(), &record) == 0 && record.st_mtime == 2000000, true);
    EXPECT_EQ(access_utf((utf + "3").c_str(), F_OK), 0);
    EXPECT_EQ(link_utf((utf + "3").c_str(), (utf + "4").c_str()), 0);
    EXPECT_EQ(inode(sys + "4"), inode(sys + "3"));
    EXPECT_EQ(symlink_utf((utf + "3").c_str(), (utf + "5").c_str()), 0);
    char target[256] = {};
    EXPECT_EQ(readlink_utf((utf + "5").c_str(), target, sizeof(target) - 1),
              static_cast<ssize_t>((sys + "3").size()));
    EXPECT_EQ(std::string(target), sys + "3");
    EXPECT_EQ(lstat_utf((utf + "5").c_str(), &record), 0);
    EXPECT_TRUE(S_ISLNK(record.st_mode));
    EXPECT_EQ(rename_utf((utf + "4").c_str(), (utf + "6").c_str()), 0);
    EXPECT_NE(inode(sys + "6"), 0u);
    EXPECT_EQ(unlink_utf((utf + "6").c_str()), 0);
    EXPECT_EQ(inode(sys + "6"), 0u);
    EXPECT_EQ(mknod_utf((utf + "7").c_str(), S_IFIFO | 0600, 0), 0);
    EXPECT_EQ(::stat((sys + "7").c_str(), &record) == 0 && S_ISFIFO(record.st_mode), true);
    EXPECT_EQ(mkdir_utf((utf + "8").c_str(), 0700), 0);
    struct statfs fs;
    EXPECT_EQ(statfs_utf((utf + "8").c_str(), &fs), 0);
    {
        kwtest::CurrentFolderGuard guard;
        EXPECT_EQ(chdir_utf((utf + "8").c_str()), 0);
        std::string cwd;
        EXPECT_EQ(getcwd_utf(cwd), 0);
        // The raw section runs to the end of the name read back.
        EXPECT_EQ(cwd, folder + "/d" + kOpen + "\xC3\xA9" + "8" + kClose);
    }
    EXPECT_EQ(rmdir_utf((utf + "8").c_str()), 0);
    EXPECT_EQ(inode(sys + "8"), 0u);
    // The call's own failure reaches the caller untouched and is not logged.
    errno = 0;
    EXPECT_EQ(rmdir_utf((utf + "8").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(texts(-1).empty());
}

// A raw section that stands for a NUL byte would cut the name short at the system call and reach
// another file: the conversion fails and the name goes to the system as it was given.
TEST_F(FsUTFTest, RawNulByteNeverShortensTheName)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    touch("a");
    // U+0100 stands for the byte 0x00.
    const std::string name = folder + "/a" + kOpen + "\xC4\x80" + kClose;
    std::string error;
    EXPECT_EQ(utfToMbe(name.c_str(), &error), name);
    EXPECT_NE(error, "");
    errno = 0;
    EXPECT_EQ(open_utf(name.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsUTFTest, LchmodIsNotAvailable)
{
    touch("f");
    struct stat before;
    ASSERT_EQ(::stat((folder + "/f").c_str(), &before), 0);
    errno = 0;
    EXPECT_EQ(lchmod_utf((folder + "/f").c_str(), 0777), -1);
    EXPECT_EQ(errno, ENOSYS);
    struct stat after;
    ASSERT_EQ(::stat((folder + "/f").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(FsUTFTest, WorkingDirectoryOfAnyLengthAndCutToTheBuffer)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    kwtest::CurrentFolderGuard guard;
    std::string deep = folder;
    while (deep.size() <= 1500)
        deep += "/" + std::string(200, 'n');
    std::filesystem::create_directories(deep);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    std::string cwd = "unchanged";
    EXPECT_EQ(getcwd_utf(cwd), 0);
    EXPECT_EQ(cwd, deep);

    // The system name fits the buffer, its UTF-8 form (with a raw section) does not.
    const std::string sys = folder + "/d\xE9";
    ASSERT_EQ(mkdir(sys.c_str(), 0700), 0);
    ASSERT_EQ(chdir(sys.c_str()), 0);
    std::vector<char> buffer(sys.size() + 1, '?');
    ASSERT_EQ(getcwd_utf(buffer.data(), static_cast<unsigned>(buffer.size())), buffer.data());
    const std::string full = folder + "/d" + kRawE9;
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, sys.size()));
    // Too small for the system's name: NULL, as getcwd gives.
    char tiny[4];
    EXPECT_EQ(getcwd_utf(tiny, sizeof(tiny)), nullptr);
}

TEST_F(FsUTFTest, EntriesOfTwoStreamsAreIndependent)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    std::filesystem::create_directories(folder + "/one");
    std::filesystem::create_directories(folder + "/two");
    std::ofstream(folder + "/one/first-a") << "";
    std::ofstream(folder + "/two/second-\xE9") << "";
    DIR* one = opendir_utf((folder + "/one").c_str());
    DIR* two = opendir_utf((folder + "/two").c_str());
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    auto next = [](DIR* stream) {
        dirent* entry;
        while ((entry = readdir_utf(stream)) != nullptr && entry->d_name[0] == '.') {
        }
        return entry;
    };
    dirent* a = next(one);
    ASSERT_NE(a, nullptr);
    dirent* b = next(two);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(a->d_name), "first-a");
    EXPECT_EQ(std::string(b->d_name), "second-" + kRawE9);
    EXPECT_EQ(next(one), nullptr);
    EXPECT_EQ(std::string(b->d_name), "second-" + kRawE9);
    EXPECT_EQ(closedir_utf(one), 0);
    EXPECT_EQ(std::string(b->d_name), "second-" + kRawE9);
    EXPECT_EQ(closedir_utf(two), 0);
}

TEST_F(FsUTFTest, ReaddirRConvertsInPlaceAndRefusesNamesTooLongForTheEntry)
{
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    touch("caf\xE9");
    // 100 bytes of 0xE9 grow to 200 bytes and the marks: fits. 150 grow past 255 bytes.
    touch(std::string(100, '\xE9'));
    touch(std::string(150, '\xE9'));
    DIR* stream = opendir_utf(folder.c_str());
    ASSERT_NE(stream, nullptr);
    std::set<std::string> names;
    int tooLong = 0;
    for (;;) {
        dirent entry;
        memset(&entry, 0x5A, sizeof(entry));
        dirent* result = &entry;
        std::string raw;
        const int code = readdir_r_utf(stream, &entry, &result, &raw);
        if (code == ENAMETOOLONG) {
            ++tooLong;
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(raw, std::string(150, '\xE9'));
            dirent untouched;
            memset(&untouched, 0x5A, sizeof(untouched));
            EXPECT_EQ(memcmp(&entry, &untouched, sizeof(entry)), 0);
            continue;
        }
        ASSERT_EQ(code, 0);
        if (result == nullptr)
            break;
        EXPECT_EQ(result, &entry);
        names.insert(entry.d_name);
    }
    EXPECT_EQ(closedir_utf(stream), 0);
    EXPECT_EQ(tooLong, 1);
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "\xC3\xA9";
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "caf" + kRawE9, kOpen + hundred + kClose}));
}

// The allocation of an entry's buffer fails once: that entry is reported with the directory's
// name and skipped; reading goes on with the next.
TEST_F(FsUTFTest, EntryThatCannotBeCopiedIsReportedAndSkipped)
{
    touch("only");
    static std::atomic<int> s_calls{0};
    s_calls = 0;
    FsUTF_SetAllocatorForTesting([](size_t size) -> void* { return s_calls++ == 0 ? nullptr : malloc(size); });
    DIR* stream = opendir_utf(folder.c_str());
    ASSERT_NE(stream, nullptr);
    std::string raw;
    dirent* first = readdir_utf(stream, &raw);
    ASSERT_NE(first, nullptr);
    int seen = 1;
    while (readdir_utf(stream) != nullptr)
        ++seen;
    EXPECT_EQ(closedir_utf(stream), 0);
    // Three entries in the folder, one skipped.
    EXPECT_EQ(seen, 2);
    // The event raised with the report writes lines of its own; the report is the one line that
    // names the entry.
    std::vector<std::string> reports;
    for (const std::string& error : texts(-1)) {
        if (error.rfind("Not enough memory (", 0) == 0)
            reports.push_back(error);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Not enough memory (" + folder + "/", 0), 0u) << reports[0];
    EXPECT_EQ(reports[0].back(), ')');
    // The major event of the entry, refused while the event sender is not initialized.
    const std::vector<std::string> errors = texts(-1);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Server socket is not ready"), 1);
    const std::vector<std::string> notes = texts(10);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "EvEvent message id - [11000006], job id - [0], flags - [0]"), 1);

    s_calls = 0;
    std::string cwd = "unchanged";
    EXPECT_EQ(getcwd_utf(cwd), -1);
    EXPECT_EQ(cwd, "unchanged");
    EXPECT_EQ(texts(-1).back(), "Not enough memory");
}

}  // namespace fs_utf_test

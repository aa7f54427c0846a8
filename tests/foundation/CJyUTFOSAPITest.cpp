/*
 * Tests CJyUTFOSAPI, wrappers over POSIX file calls that take UTF-8 names and return a CJyError
 * with a code and a message naming the file. Each fixture test runs under a C.UTF-8 locale held by
 * ScopedLocale and in a fresh temporary folder. The checks cover success on a UTF-8 name, failure
 * codes and texts, and names that are not valid UTF-8, which are refused before any system call.
 * They also cover null output pointers, which are rejected, and what each call leaves in its
 * outputs on failure.
 */
#include "foundation/CJyUTFOSAPI.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/TempFolder.h"
#include "common/TestLocale.h"
#include "foundation/FXErrorUtil.h"

using ::testing::HasSubstr;

namespace c_jy_utfosapi_test {

// Expected codes, named as the tests below use them; kENOENT is what a missing file yields.
const HRESULT kENOENT = static_cast<HRESULT>(0xECCC0002);
const HRESULT kWin32_87 = static_cast<HRESULT>(0x80070057);
const HRESULT kWin32_774 = static_cast<HRESULT>(0x80070306);

class CJyUTFOSAPITest : public ::testing::Test {
protected:
    // Without the locale the UTF-8 tests would mean nothing, so ASSERT stops the test at once.
    void SetUp() override { ASSERT_TRUE(m_locale.ok()); }

    kwtest::ScopedLocale m_locale{"C.UTF-8"};
    kwtest::TempFolder m_folder;
};

TEST_F(CJyUTFOSAPITest, OpenOfAMissingFile)
{
    const std::string path = m_folder / "missing";
    int fd = 123;
    CJyError error = CJyUTFOSAPI::open(&fd, path.c_str(), 0, 0);
    EXPECT_EQ(error.GetCode(), kENOENT);
    // On failure the descriptor is set to -1, and the message lists the flags and the mode in hex.
    EXPECT_EQ(fd, -1);
    EXPECT_THAT(error.AsString(), HasSubstr("Open failed, File=" + path + ", OperationFlag=0x0, PermissionMode=0x0"));

    fd = 123;
    CJyError viaOpen2 = CJyUTFOSAPI::open2(&fd, path.c_str(), 0, 999, 0);
    EXPECT_EQ(viaOpen2.GetCode(), kENOENT);
    EXPECT_EQ(fd, -1);
}

TEST_F(CJyUTFOSAPITest, UnconvertibleNameMakesNoSystemCall)
{
    // The file exists under the raw bytes, so a call made with them would succeed.
    const std::string path = m_folder / "ab\xE9" "c";
    // The file is made with ::open directly, outside the wrapper.
    int made = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(made, 0);
    ::close(made);

    int fd = 123;
    CJyError error = CJyUTFOSAPI::open(&fd, path.c_str(), O_RDONLY, 0);
    EXPECT_EQ(error.GetCode(), kWin32_774);
    EXPECT_THAT(error.AsString(), HasSubstr("is not in UTF-8 format."));
    // The rejection happens before any system call: fd keeps its 123, and unlink leaves the file
    // in place.
    EXPECT_EQ(fd, 123);
    EXPECT_EQ(CJyUTFOSAPI::unlink(path.c_str()).GetCode(), kWin32_774);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

TEST_F(CJyUTFOSAPITest, NullOutputPointers)
{
    const std::string path = m_folder / "x";
    struct Case {
        CJyError error;
        const char* text;
    } cases[] = {
        {CJyUTFOSAPI::open(nullptr, path.c_str(), O_RDONLY, 0), "Input *fd is null"},
        {CJyUTFOSAPI::open2(nullptr, path.c_str(), O_RDONLY, 0, 0), "Input *fd is null"},
        {CJyUTFOSAPI::creat(nullptr, path.c_str(), 0600), "Input *fd is null"},
        {CJyUTFOSAPI::fopen(nullptr, path.c_str(), "r"), "Input *fp is null"},
        {CJyUTFOSAPI::freopen(nullptr, path.c_str(), "r", stdin), "Input *fp is null"},
        {CJyUTFOSAPI::readlink(nullptr, path.c_str(), nullptr, 0), "Input *readSize is null"},
        {CJyUTFOSAPI::mktemp(nullptr, nullptr), "Input *szTempFileName is null"},
    };
    for (const Case& c : cases) {
        // Each null output pointer is rejected with the same code and a message naming the
        // parameter.
        EXPECT_EQ(c.error.GetCode(), kWin32_87) << c.text;
        EXPECT_THAT(c.error.AsString(), HasSubstr(c.text));
    }
    // None of the calls created the file, since each stopped at its null pointer.
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
}

TEST_F(CJyUTFOSAPITest, FileCallsOnUtf8Names)
{
    const std::string path = m_folder / "caf\xC3\xA9";
    int fd = -1;
    ASSERT_FALSE(CJyUTFOSAPI::creat(&fd, path.c_str(), 0600).IsError());
    ::close(fd);
    EXPECT_FALSE(CJyUTFOSAPI::access(path.c_str(), R_OK).IsError());
    EXPECT_FALSE(CJyUTFOSAPI::chmod(path.c_str(), 0400).IsError());
    struct stat record;
    ASSERT_FALSE(CJyUTFOSAPI::stat(path.c_str(), &record).IsError());
    // chmod through the wrapper set 0400, and stat through the wrapper sees it.
    EXPECT_EQ(record.st_mode & 0777, 0400u);

    FILE* stream = nullptr;
    EXPECT_FALSE(CJyUTFOSAPI::fopen(&stream, path.c_str(), "r").IsError());
    ASSERT_NE(stream, nullptr);
    fclose(stream);
    CJyError failed = CJyUTFOSAPI::fopen(&stream, (path + "-missing").c_str(), "r");
    EXPECT_EQ(failed.GetCode(), kENOENT);
    EXPECT_THAT(failed.AsString(), HasSubstr("Failed to open file " + path + "-missing"));
    // A failed fopen sets the stream to null.
    EXPECT_EQ(stream, nullptr);

    const std::string moved = m_folder / "moved";
    EXPECT_FALSE(CJyUTFOSAPI::rename(path.c_str(), moved.c_str()).IsError());
    // After the rename the old name is gone, so remove reports ENOENT; link then brings the name
    // back as a hard link to the moved file.
    EXPECT_EQ(CJyUTFOSAPI::remove(path.c_str()).GetCode(), kENOENT);
    EXPECT_FALSE(CJyUTFOSAPI::link(moved.c_str(), path.c_str()).IsError());
    EXPECT_FALSE(CJyUTFOSAPI::unlink(moved.c_str()).IsError());
    EXPECT_FALSE(CJyUTFOSAPI::mkdir((m_folder / "d").c_str(), 0700).IsError());
    EXPECT_FALSE(CJyUTFOSAPI::rmdir((m_folder / "d").c_str()).IsError());
    // A second rmdir of the same folder fails with ENOENT.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyUTFOSAPI::rmdir((m_folder / "d").c_str()), ENOENT));
}

TEST_F(CJyUTFOSAPITest, ReadlinkDoesNotTerminate)
{
    const std::string link = m_folder / "link";
    ASSERT_FALSE(CJyUTFOSAPI::symlink("target-text", link.c_str()).IsError());
    char buffer[64];
    // Filling with 'X' shows that readlink writes only the 11 bytes of the target and adds no NUL.
    memset(buffer, 'X', sizeof(buffer));
    int length = 0;
    ASSERT_FALSE(CJyUTFOSAPI::readlink(&length, link.c_str(), buffer, sizeof(buffer)).IsError());
    EXPECT_EQ(length, 11);
    EXPECT_EQ(buffer[11], 'X');
    EXPECT_EQ(std::string(buffer, 11), "target-text");

    CJyError error = CJyUTFOSAPI::readlink(&length, (m_folder / "none").c_str(), buffer, sizeof(buffer));
    EXPECT_EQ(error.GetCode(), kENOENT);
    // On failure the length is -1, and the message quotes the path.
    EXPECT_EQ(length, -1);
    EXPECT_THAT(error.AsString(), HasSubstr("readlink failed for '" + (m_folder / "none") + "'"));
}

TEST_F(CJyUTFOSAPITest, MktempCreatesAnEmptyFile)
{
    std::string pattern = m_folder / "tmpXXXXXX";
    char result[PATH_MAX];
    // mktemp writes the template into result with the six X's replaced, at the same length, and
    // creates the file empty.
    ASSERT_FALSE(CJyUTFOSAPI::mktemp(result, &pattern[0]).IsError());
    EXPECT_EQ(strlen(result), pattern.size());
    EXPECT_EQ(std::string(result).compare(0, pattern.size() - 6, pattern, 0, pattern.size() - 6), 0);
    EXPECT_NE(std::string(result), pattern);
    struct stat record;
    ASSERT_EQ(::stat(result, &record), 0);
    EXPECT_EQ(record.st_size, 0);
}

TEST_F(CJyUTFOSAPITest, MktempRefusesATemplateLongerThanAPath)
{
    // The template is longer than PATH_MAX, so mktemp fails with ENAMETOOLONG and leaves the
    // 16-byte result untouched.
    std::string pattern = m_folder.path() + "/" + std::string(PATH_MAX, 'a') + "XXXXXX";
    char result[16] = "untouched";
    CJyError error = CJyUTFOSAPI::mktemp(result, &pattern[0]);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENAMETOOLONG));
    EXPECT_STREQ(result, "untouched");
}

TEST_F(CJyUTFOSAPITest, ReadingAFolder)
{
    for (const char* name : {"one", "two"}) {
        int fd = -1;
        ASSERT_FALSE(CJyUTFOSAPI::creat(&fd, (m_folder / name).c_str(), 0600).IsError());
        ::close(fd);
    }
    DIR* stream = nullptr;
    ASSERT_FALSE(CJyUTFOSAPI::opendir(&stream, m_folder.path().c_str()).IsError());
    std::set<std::string> names;
    dirent entry;
    CJyError error;
    // At the end of the folder readdir returns an error rather than a null entry, so the loop ends
    // on an ENOENT code.
    while (!(error = CJyUTFOSAPI::readdir(&entry, stream)).IsError())
        names.insert(entry.d_name);
    EXPECT_EQ(error.GetCode(), kENOENT);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two"}));

    rewinddir(stream);
    names.clear();
    dirent* result = nullptr;
    for (;;) {
        // readdir_r instead signals the end with a null result and no error.
        ASSERT_FALSE(CJyUTFOSAPI::readdir_r(stream, &entry, &result).IsError());
        if (result == nullptr)
            break;
        names.insert(result->d_name);
    }
    EXPECT_EQ(names.size(), 4u);
    closedir(stream);

    // A failed opendir sets the stream to null.
    EXPECT_EQ(CJyUTFOSAPI::opendir(&stream, (m_folder / "none").c_str()).GetCode(), kENOENT);
    EXPECT_EQ(stream, nullptr);
}

TEST(CJyUTFOSAPI, LocalEncodingToUTF8CopiesUnchanged)
{
    std::string out = "old";
    // LocalEncodingToUTF8 copies bytes unchanged, even ones that are not valid UTF-8, and turns a
    // null input into an empty string; UTF8ToLocalEncoding rejects a null input.
    EXPECT_FALSE(CJyUTFOSAPI::LocalEncodingToUTF8(nullptr, out).IsError());
    EXPECT_EQ(out, "");
    EXPECT_FALSE(CJyUTFOSAPI::LocalEncodingToUTF8("\xE9", out).IsError());
    EXPECT_EQ(out, "\xE9");
    EXPECT_EQ(CJyUTFOSAPI::UTF8ToLocalEncoding(nullptr, out).GetCode(), kWin32_87);
}

}  // namespace c_jy_utfosapi_test

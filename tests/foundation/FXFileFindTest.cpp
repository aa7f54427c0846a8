/*
 * Exercises FXFile's directory search, KWFindFirstFile then KWFindNextFile on one
 * auto_find_handle, in its two ways. With flag 0x2 the folder is read without moving; the default
 * way makes the searched folder current for as long as the handle lives, nested searches included.
 * Each search yields "." and ".." and ends with the no-more-entries code 0x80070012. Further tests
 * cover missing and over-long folders, wide and long names, and CFileData::GetDeviceSize on
 * regular files and loop devices.
 */
#include "foundation/FXFileFind.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/CapturingLogWriter.h"
#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace fx_file_find_test {

std::string CurrentFolder()
{
    // getcwd with a null buffer and size 0 allocates the buffer, hence the free; a failed call
    // gives an empty string.
    char* folder = getcwd(nullptr, 0);
    std::string result = folder != nullptr ? folder : "";
    free(folder);
    return result;
}

void Touch(const std::string& path)
{
    // Creates or overwrites path with one byte; the temporary stream closes at the end of the
    // statement.
    std::ofstream(path) << "x";
}

// Every name a search of folder returns until it ends, and the error that ended it.
std::set<std::string> ListAll(const std::string& folder, LONGLONG flags, CJyError& end, bool& allThreadSafe)
{
    std::set<std::string> names;
    auto_find_handle handle;
    FXFile::CFileData entry;
    // Starts true and turns false once any entry reports threadSafe other than 1.
    allThreadSafe = true;
    // The loop stops at the first error and leaves it in end for the caller; a failing first call
    // ends it with no names.
    for (end = FXFile::KWFindFirstFile(handle, folder, entry, flags); !end.IsError();
         end = FXFile::KWFindNextFile(handle, entry, flags)) {
        names.insert(entry.name);
        allThreadSafe = allThreadSafe && entry.threadSafe == 1;
        EXPECT_EQ(entry.folder, folder);
        EXPECT_EQ(entry.statusState, 0);
    }
    return names;
}

class FXFileFindTest : public ::testing::Test {
protected:
    // Provides a fresh temporary folder per test.
    kwtest::TempFolder m_temp;
    // Restores the process's current folder after each test, since the default search way changes
    // it.
    kwtest::CurrentFolderGuard m_cwd;
};

TEST_F(FXFileFindTest, EmptyFolderYieldsDotsThenNoMoreEntries)
{
    // Flag 0 is the default way and 2 the thread-safe way; only the latter marks entries
    // threadSafe.
    for (LONGLONG flags : {0LL, 2LL}) {
        CJyError end;
        bool threadSafe = false;
        EXPECT_THAT(ListAll(m_temp.path(), flags, end, threadSafe), UnorderedElementsAre(".", ".."));
        // 0x80070012 is Win32 18 (0x12) in the Win32 family.
        EXPECT_EQ(end.GetCode(), static_cast<HRESULT>(0x80070012));
        EXPECT_THAT(end.AsString(), HasSubstr("No more entries"));
        EXPECT_EQ(threadSafe, flags == 2);
    }
}

TEST_F(FXFileFindTest, DefaultWayChangesIntoTheFolderUntilTheHandleDies)
{
    const std::string before = CurrentFolder();
    Touch(m_temp / "a");
    {
        auto_find_handle handle;
        FXFile::CFileData entry;
        ASSERT_FALSE(FXFile::KWFindFirstFile(handle, m_temp.path(), entry).IsError());
        // The default way has made the searched folder current while the handle is open.
        EXPECT_EQ(CurrentFolder(), m_temp.path());
        EXPECT_EQ(entry.threadSafe, 0);
        // A nested search saves and restores the outer one's folder.
        mkdir((m_temp / "sub").c_str(), 0755);
        {
            auto_find_handle inner;
            FXFile::CFileData innerEntry;
            ASSERT_FALSE(FXFile::KWFindFirstFile(inner, m_temp / "sub", innerEntry).IsError());
            EXPECT_EQ(CurrentFolder(), m_temp / "sub");
        }
        // Once the inner handle goes out of scope the outer search's folder is current again.
        EXPECT_EQ(CurrentFolder(), m_temp.path());
    }
    // Destroying the outer handle brings back the folder that was current before any search.
    EXPECT_EQ(CurrentFolder(), before);

    // The thread-safe way never moves.
    auto_find_handle handle;
    FXFile::CFileData entry;
    ASSERT_FALSE(FXFile::KWFindFirstFile(handle, m_temp.path(), entry, 0x2).IsError());
    EXPECT_EQ(CurrentFolder(), before);
    EXPECT_EQ(entry.threadSafe, 1);
}

TEST_F(FXFileFindTest, MissingFolderFailsAndKeepsTheCurrentFolder)
{
    const std::string before = CurrentFolder();
    for (LONGLONG flags : {0LL, 2LL}) {
        auto_find_handle handle;
        FXFile::CFileData entry;
        const std::string missing = m_temp / "missing";
        // Both ways fail with errno 2 (0xECCC0002), leave the handle null and keep the current
        // folder.
        CJyError err = FXFile::KWFindFirstFile(handle, missing, entry, flags);
        EXPECT_EQ(err.GetCode(), static_cast<HRESULT>(0xECCC0002));
        EXPECT_THAT(err.AsString(), HasSubstr("opendir failed, Path=" + missing));
        EXPECT_EQ(handle.get(), nullptr);
        EXPECT_EQ(CurrentFolder(), before);
    }
    auto_find_handle empty;
    FXFile::CFileData entry;
    // KWFindNextFile on a handle no search opened fails with Win32 6.
    EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::KWFindNextFile(empty, entry), 6));
}

TEST_F(FXFileFindTest, WideNameAndLongEntryNames)
{
    // 150 x characters plus the "y" below make a 151-byte name.
    const std::string longName(300 / 2, 'x');
    const std::string accented = "\xc3\xa9t\xc3\xa9";
    Touch(m_temp / accented);
    Touch(m_temp / (longName + "y"));
    auto_find_handle handle;
    FXFile::CFileData entry;
    std::set<std::string> names;
    CJyError err;
    // Searching through the wide folder name still returns entry names as narrow UTF-8 strings.
    for (err = FXFile::KWFindFirstFile(handle, FXString::ToWstring(m_temp.path()), entry); !err.IsError();
         err = FXFile::KWFindNextFile(handle, entry))
        names.insert(entry.name);
    EXPECT_THAT(names, UnorderedElementsAre(".", "..", accented, longName + "y"));
}

// Builds nested folders below root until the absolute name passes PATH_MAX; returns it.
std::string MakeOverLongFolder(const std::string& root)
{
    // Each level adds 201 bytes ("/" plus 200), so the loop stops at the first length above
    // PATH_MAX. It works through relative mkdir and chdir calls, so no single call is given the
    // whole over-long name.
    const std::string component(200, 'd');
    // Restores the current folder when the function returns.
    kwtest::CurrentFolderGuard guard;
    EXPECT_EQ(chdir(root.c_str()), 0);
    std::string path = root;
    while (path.size() <= PATH_MAX) {
        EXPECT_EQ(mkdir(component.c_str(), 0755), 0);
        EXPECT_EQ(chdir(component.c_str()), 0);
        path += "/" + component;
    }
    // leaf1 and leaf2 are made relative to the deepest folder.
    Touch("leaf1");
    EXPECT_EQ(mkdir("leaf2", 0755), 0);
    return path;
}

TEST_F(FXFileFindTest, OverLongFolderListsTheSameNamesAsAShortPath)
{
    const std::string before = CurrentFolder();
    const std::string deep = MakeOverLongFolder(m_temp.path());
    CJyError end;
    bool threadSafe = false;
    // The default way lists the deep folder and returns to the starting folder afterwards.
    const std::set<std::string> viaLong = ListAll(deep, 0, end, threadSafe);
    EXPECT_EQ(end.GetCode(), static_cast<HRESULT>(0x80070012));
    EXPECT_THAT(viaLong, UnorderedElementsAre(".", "..", "leaf1", "leaf2"));
    EXPECT_EQ(CurrentFolder(), before);

    // The thread-safe way cannot open it.
    auto_find_handle handle;
    FXFile::CFileData entry;
    // The thread-safe way opens the full name and fails with ENAMETOOLONG.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::KWFindFirstFile(handle, deep, entry, 0x2), ENAMETOOLONG));
}

TEST_F(FXFileFindTest, DeviceSizeOfARegularFileFailsAtTheSectorSize)
{
    Touch(m_temp / "plain");
    FXFile::CFileData entry;
    entry.folder = m_temp.path();
    entry.name = "plain";
    unsigned long long size = 0;
    // A regular file opens, but the sector-size ioctl fails with ENOTTY; the expected text has two
    // spaces after BLKSSZGET.
    CJyError err = entry.GetDeviceSize(size);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOTTY)) << err.AsString();
    EXPECT_THAT(err.AsString(), HasSubstr("ioctl BLKSSZGET  failed for volume " + m_temp.path() + "/plain"));

    entry.name = "missing";
    // A missing name fails earlier, at the open, with ENOENT.
    err = entry.GetDeviceSize(size);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT));
    EXPECT_THAT(err.AsString(), HasSubstr("Open failed on " + m_temp.path() + "/missing."));
}

TEST_F(FXFileFindTest, DeviceSizeOfALoopDevice)
{
    const std::string image = m_temp / "image";
    {
        std::ofstream out(image, std::ios::binary);
    }
    // Makes an image of 8 MiB plus 512 bytes; the reported size must be positive, no larger than
    // that and a multiple of 512.
    ASSERT_EQ(truncate(image.c_str(), 8 * 1024 * 1024 + 512), 0);
    // losetup -f --show attaches the image to a free loop device and prints its /dev path; no
    // output means attaching was refused and the test skips.
    FILE* pipe = popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool attached = fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    if (!attached)
        GTEST_SKIP() << "this machine refuses loop devices";
    std::string device = line;
    while (!device.empty() && (device.back() == '\n' || device.back() == '\r'))
        device.pop_back();
    FXFile::CFileData entry;
    entry.folder = "/dev";
    // CFileData takes the folder and the bare device name separately, so the printed path is split
    // at its last slash.
    entry.name = device.substr(device.rfind('/') + 1);
    unsigned long long size = 0;
    CJyError err = entry.GetDeviceSize(size);
    (void)!system(("losetup -d '" + device + "'").c_str());
    if (err.IsError() && FXErrorUtil::IsErrNo(err, ENOTTY))
        GTEST_SKIP() << "block-device ioctls are not available here: " << err.AsString();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 8u * 1024 * 1024 + 512);
    EXPECT_EQ(size % 512, 0u);
}

}  // namespace fx_file_find_test

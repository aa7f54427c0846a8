/*
 * Covers FXFile's recursive folder operations: RemoveFolder with its flags and optional walker
 * callback, GetMatchingFiles, DeleteMatchingFiles and DeleteMatchingFilesOlderThan. MakeTree's
 * tree mixes nested folders with symbolic links to a folder and to a file outside the tree. The
 * tests check that removals unlink such links without touching their targets, while searches
 * follow them. Each test runs in a fresh temporary folder and gets its current folder restored
 * afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <string>

#include "common/CapturingLogWriter.h"
#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/FXString.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace fx_file_walk_test {

using kwtest::PathExists;

std::string CurrentFolder()
{
    char* folder = getcwd(nullptr, 0);
    std::string result = folder != nullptr ? folder : "";
    free(folder);
    return result;
}

class FXFileWalkTest : public ::testing::Test {
protected:
    // Stops the test early if the temporary folder could not be made, since every path is built
    // from it.
    void SetUp() override { ASSERT_FALSE(m_temp.path().empty()); }
    std::string Path(const std::string& name) const { return m_temp / name; }
    void File(const std::string& name) const { std::ofstream(Path(name)) << "x"; }
    void Folder(const std::string& name) const { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0); }
    // A tree: t/{f1, sub/{f2, deep/f3}, link -> outside/, flink -> outside/keep}.
    void MakeTree() const
    {
        Folder("t");
        Folder("t/sub");
        Folder("t/sub/deep");
        Folder("outside");
        File("t/f1");
        File("t/sub/f2");
        File("t/sub/deep/f3");
        File("outside/keep");
        ASSERT_EQ(symlink(Path("outside").c_str(), Path("t/link").c_str()), 0);
        ASSERT_EQ(symlink(Path("outside/keep").c_str(), Path("t/flink").c_str()), 0);
    }

    kwtest::TempFolder m_temp;
    kwtest::CurrentFolderGuard m_cwd;
};

TEST_F(FXFileWalkTest, RemoveFolderRefusesShortNames)
{
    // A path shorter than 4 bytes is refused with Win32 87 (0x80070057) and a warning text.
    CJyError err = FXFile::RemoveFolder("/ab", 0x1);
    EXPECT_EQ(err.GetCode(), static_cast<HRESULT>(0x80070057));
    EXPECT_THAT(err.AsString(),
                HasSubstr("WARNING: Attempt to remove folder less than KW_MIN_PRUNE_LENGTH (4) bytes, Path=/ab"));
    // A long name that folds to the root is refused as well.
    EXPECT_TRUE(FXErrorUtil::IsWin32(FXFile::RemoveFolder(m_temp.path() + "/../..", 0x1), 87));
    // The refused name leaves the temporary folder in place.
    EXPECT_TRUE(PathExists(m_temp.path()));
}

TEST_F(FXFileWalkTest, RemoveFolderOfAFilledTree)
{
    MakeTree();
    // With flags 0 the filled top folder is not emptied: rmdir fails with errno 39 (0xECCC0027)
    // and f1 stays.
    CJyError err = FXFile::RemoveFolder(Path("t"), 0);
    EXPECT_EQ(err.GetCode(), static_cast<HRESULT>(0xECCC0027));
    EXPECT_THAT(err.AsString(), HasSubstr("rmdir(" + Path("t") + ")"));
    EXPECT_TRUE(PathExists(Path("t/f1")));

    // With 0x1 and 0x2 the tree goes and the top folder stays, empty.
    Folder("t/empty");
    const std::string before = CurrentFolder();
    // Links are removed as links: outside/keep survives, and the current folder is unchanged
    // afterwards.
    EXPECT_FALSE(FXFile::RemoveFolder(Path("t"), 0x1 | 0x2).IsError());
    EXPECT_TRUE(PathExists(Path("t")));
    for (const char* gone : {"t/f1", "t/empty", "t/sub", "t/link", "t/flink"})
        EXPECT_FALSE(PathExists(Path(gone))) << gone;
    EXPECT_TRUE(PathExists(Path("outside/keep")));
    EXPECT_EQ(CurrentFolder(), before);

    // An empty folder goes even with 0x2.
    EXPECT_FALSE(FXFile::RemoveFolder(Path("t"), 0x2).IsError());
    EXPECT_FALSE(PathExists(Path("t")));
}

TEST_F(FXFileWalkTest, RemoveFolderOfARelativeNameDoesNotMove)
{
    MakeTree();
    ASSERT_EQ(chdir(m_temp.path().c_str()), 0);
    // A relative name is taken against the current folder, which stays where it was after the
    // removal.
    EXPECT_FALSE(FXFile::RemoveFolder(std::string("t/sub"), 0x1).IsError());
    EXPECT_FALSE(PathExists(Path("t/sub")));
    EXPECT_TRUE(PathExists(Path("t/f1")));
    EXPECT_EQ(CurrentFolder(), m_temp.path());
    EXPECT_FALSE(FXFile::RemoveFolder(FXString::ToWstring(Path("t")), 0x1).IsError());
    EXPECT_FALSE(PathExists(Path("t")));
}

// Data handed to the walker; it records each path the walker is called for.
struct WalkerLog : FVBase {
    std::list<std::string> paths;
};

// Walker that records the path, expects statusState 1 on each entry and returns a Win32 5 error,
// and that error keeps the file in place.
CJyError KeepEverything(const std::string& path, boost::shared_ptr<FXFile::CFileData> entry, FVBasePtr data)
{
    static_cast<WalkerLog*>(data.get())->paths.push_back(path);
    EXPECT_EQ(entry->statusState, 1);
    return FXErrorUtil::ErrorWin32(FXLOC, 5, "kept");
}

TEST_F(FXFileWalkTest, RemoveFolderHandsFilesToTheWalker)
{
    // Captures log lines so the walker's refusal can be found as a level -1 line naming the file
    // and its error.
    ScopedCapturingLogWriter log;
    Folder("w");
    Folder("w/sub");
    File("w/a");
    File("w/sub/b");
    auto data = boost::make_shared<WalkerLog>();
    CJyError err = FXFile::RemoveFolder(Path("w"), data, KeepEverything, 0x1);
    // The kept file leaves the top folder non-empty, so the final removal fails with ENOTEMPTY.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOTEMPTY));
    // The walker sees only the top folder's files; sub-folders are removed the plain way.
    EXPECT_THAT(data->paths, ElementsAre(Path("w/a")));
    EXPECT_TRUE(PathExists(Path("w/a")));
    EXPECT_FALSE(PathExists(Path("w/sub")));
    bool logged = false;
    for (const CapturedLine& line : log->Lines())
        logged = logged || (line.level == -1 && line.text.find("RemoveFolder(" + Path("w/a") + "), error=[") == 0);
    EXPECT_TRUE(logged);
}

TEST_F(FXFileWalkTest, RemoveFolderOfAnOverLongNameFails)
{
    std::string path = m_temp.path();
    // Adds 201-byte components until the name passes PATH_MAX; none of them exist, yet the error
    // is ENAMETOOLONG.
    while (path.size() <= PATH_MAX)
        path += "/" + std::string(200, 'd');
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::RemoveFolder(path, 0x1), ENAMETOOLONG));
}

TEST_F(FXFileWalkTest, GetMatchingFiles)
{
    MakeTree();
    File("t/a.log");
    File("t/sub/b.log");
    std::list<std::string> files;
    // A recursive search with a wildcard finds matches in sub-folders.
    ASSERT_FALSE(FXFile::GetMatchingFiles(Path("t"), "*.log", files, true).IsError());
    EXPECT_THAT(files, UnorderedElementsAre(Path("t/a.log"), Path("t/sub/b.log")));

    files.clear();
    // An empty pattern matches every file. Without recursion only the top folder's files are
    // listed; the file link counts as a file and the folder link is left out.
    ASSERT_FALSE(FXFile::GetMatchingFiles(Path("t"), "", files, false).IsError());
    EXPECT_THAT(files, UnorderedElementsAre(Path("t/f1"), Path("t/a.log"), Path("t/flink")));

    // Links are followed: the linked folder's file is listed.
    files.clear();
    ASSERT_FALSE(FXFile::GetMatchingFiles(Path("t"), "keep", files, true).IsError());
    EXPECT_THAT(files, UnorderedElementsAre(Path("t/link/keep")));

    std::list<std::wstring> wide;
    ASSERT_FALSE(FXFile::GetMatchingFiles(FXString::ToWstring(Path("t")), L"a.*", wide, false).IsError());
    EXPECT_THAT(wide, ElementsAre(FXString::ToWstring(Path("t/a.log"))));

    files.clear();
    CJyError err = FXFile::GetMatchingFiles(Path("missing"), "*", files, true);
    // A missing folder gives errno 2 and names the folder.
    EXPECT_EQ(err.GetCode(), static_cast<HRESULT>(0xECCC0002));
    EXPECT_THAT(err.AsString(), HasSubstr("Failed to open directory '" + Path("missing") + "'"));

    // An 1100-character pattern makes the matcher's setup fail with Win32 111.
    err = FXFile::GetMatchingFiles(Path("t"), std::string(1100, 'a'), files, true);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 111));
    EXPECT_THAT(err.AsString(), HasSubstr("cmatch.initialize failed:"));
}

TEST_F(FXFileWalkTest, LinkLoopsAreEnteredOnce)
{
    Folder("loop");
    Folder("loop/a");
    File("loop/a/x.txt");
    // loop/a/back points at loop itself; the search enters that loop only once, so x.txt is listed
    // once and the walk ends.
    ASSERT_EQ(symlink(Path("loop").c_str(), Path("loop/a/back").c_str()), 0);
    std::list<std::string> files;
    ASSERT_FALSE(FXFile::GetMatchingFiles(Path("loop"), "*.txt", files, true).IsError());
    EXPECT_THAT(files, ElementsAre(Path("loop/a/x.txt")));
}

TEST_F(FXFileWalkTest, DeleteMatchingFiles)
{
    MakeTree();
    File("t/a.log");
    File("t/sub/b.log");
    ASSERT_EQ(symlink(Path("outside/keep").c_str(), Path("t/l.log").c_str()), 0);
    // Flags 0 stay in the top folder. Matching files go there, and the matching link is unlinked
    // while its target stays.
    ASSERT_FALSE(FXFile::DeleteMatchingFiles(Path("t"), "*.log", 0).IsError());
    EXPECT_FALSE(PathExists(Path("t/a.log")));
    EXPECT_FALSE(PathExists(Path("t/l.log")));  // the link itself, not its target
    EXPECT_TRUE(PathExists(Path("outside/keep")));
    EXPECT_TRUE(PathExists(Path("t/sub/b.log")));
    EXPECT_TRUE(PathExists(Path("t/f1")));

    // The one-argument form splits folder and pattern.
    ASSERT_FALSE(FXFile::DeleteMatchingFiles(Path("t/sub/*.log"), 0).IsError());
    EXPECT_FALSE(PathExists(Path("t/sub/b.log")));
    EXPECT_TRUE(PathExists(Path("t/sub/f2")));
}

TEST_F(FXFileWalkTest, DeleteMatchingFilesDescending)
{
    MakeTree();
    File("t/sub/keep.txt");
    // A sub-folder that keeps non-matching files cannot be removed.
    CJyError err = FXFile::DeleteMatchingFilesOlderThan(Path("t"), "f*", 0, 0x10);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOTEMPTY)) << err.AsString();
    EXPECT_THAT(err.AsString(), HasSubstr("Failed to remove directory '"));

    // Everything goes with an empty pattern; the linked folder is unlinked, never entered.
    ASSERT_FALSE(FXFile::DeleteMatchingFilesOlderThan(Path("t"), "", 0, 0x10).IsError());
    // The top folder itself is kept.
    EXPECT_TRUE(PathExists(Path("t")));
    EXPECT_FALSE(PathExists(Path("t/sub")));
    EXPECT_FALSE(PathExists(Path("t/link")));
    EXPECT_TRUE(PathExists(Path("outside/keep")));

    // A missing folder fails with errno 2.
    EXPECT_EQ(FXFile::DeleteMatchingFiles(Path("missing"), "*", 0).GetCode(), static_cast<HRESULT>(0xECCC0002));
}

TEST_F(FXFileWalkTest, DeleteMatchingFilesOlderThanComparesModificationTimes)
{
    Folder("age");
    File("age/old.log");
    File("age/new.log");
    // Times are {access, modified}: old.log at 1000000 and new.log at 3000000. With the cutoff at
    // 2000000 only old.log is deleted.
    struct utimbuf times = {1000000, 1000000};
    ASSERT_EQ(utime(Path("age/old.log").c_str(), &times), 0);
    times = {3000000, 3000000};
    ASSERT_EQ(utime(Path("age/new.log").c_str(), &times), 0);
    ASSERT_FALSE(FXFile::DeleteMatchingFilesOlderThan(Path("age"), "*.log", 2000000, 0).IsError());
    EXPECT_FALSE(PathExists(Path("age/old.log")));
    EXPECT_TRUE(PathExists(Path("age/new.log")));
}

}  // namespace fx_file_walk_test

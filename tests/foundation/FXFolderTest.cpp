/*
 * Tests folder creation, the folder-existence check and the cached list of logical volumes that is
 * read from a mount table and sorted deepest first. Each test works in its own temporary folder.
 * The volume tests write a small mount table there and point the mount-table reader at it with
 * KwMntTabSetPathForTesting. The volume list stays cached across calls, so the volume tests reset
 * it first, and TearDown restores the default table path and resets the cache again so no later
 * test sees this one's table.
 */
#include "foundation/FXFolder.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fx_folder_test {

// Maps an errno value to the HRESULT form FXErrorUtil uses, so expected codes can be written as
// errno constants.
HRESULT ErrNoCode(int e)
{
    return FXErrorUtil::CodeFromErrNo(e);
}

class FXFolderTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        KwMntTabSetPathForTesting(nullptr);
        FXFolder::resetLogicalVolumeList();
    }

    // Joins a name onto the temporary folder with its / operator, giving a path inside it.
    std::string Path(const std::string& name) const { return m_folder / name; }

    // A mount table with one line per mount point.
    void Table(const std::vector<std::string>& mountPoints)
    {
        // Each line gets its own device name (/dev/d0, /dev/d1, ...) and the same type and
        // options, so only the mount point differs between lines.
        std::ofstream out(Path("mtab"));
        int n = 0;
        for (const std::string& dir : mountPoints)
            out << "/dev/d" << n++ << " " << dir << " ext4 rw 0 0\n";
        KwMntTabSetPathForTesting(Path("mtab").c_str());
    }

    // Returns the mount-point directories in the order getLogicalVolumeList gives them, and
    // records a failure if that call reports an error.
    static std::vector<std::string> VolumeDirs()
    {
        std::list<KwMntTab::Entry> volumes;
        EXPECT_FALSE(FXFolder::getLogicalVolumeList(volumes).IsError());
        std::vector<std::string> dirs;
        for (const KwMntTab::Entry& entry : volumes)
            dirs.push_back(entry.dir);
        return dirs;
    }

    kwtest::TempFolder m_folder;
};

TEST_F(FXFolderTest, CreatesEveryMissingFolderOfAChain)
{
    ASSERT_FALSE(FXFolder::CreateFolder(Path("a"), nullptr).IsError());
    // Folder a already exists, so only b and c are missing; the chain must step over the existing
    // link rather than fail on it.
    ASSERT_FALSE(FXFolder::CreateFoldersIteratively(Path("a/b/c"), nullptr).IsError());
    EXPECT_TRUE(FXFolder::DoesFolderExist(Path("a/b")));
    EXPECT_TRUE(FXFolder::DoesFolderExist(Path("a/b/c")));

    // A trailing '/' names the same folder; the chain above it is still created.
    ASSERT_FALSE(FXFolder::CreateFoldersIteratively(FXString::ToWstring(Path("x/y/")), nullptr).IsError());
    EXPECT_TRUE(FXFolder::DoesFolderExist(Path("x/y")));
}

TEST_F(FXFolderTest, ExistingNamesSucceedAndFailuresAreNamed)
{
    std::ofstream(Path("file")) << "x";
    // An existing folder, and on the next line even an existing regular file, count as success for
    // the iterative form.
    EXPECT_FALSE(FXFolder::CreateFoldersIteratively(m_folder.path(), nullptr).IsError());
    EXPECT_FALSE(FXFolder::CreateFoldersIteratively(Path("file"), nullptr).IsError());

    // An empty path is rejected with EINVAL, and the message shows the empty name between the
    // brackets.
    CJyError error = FXFolder::CreateFoldersIteratively("", nullptr);
    EXPECT_EQ(error.GetCode(), ErrNoCode(EINVAL));
    EXPECT_THAT(error.AsString(), HasSubstr("Invalid directory, Folder=[]"));

    // A regular file in the middle of the chain makes creation fail with ENOTDIR, and the message
    // names the whole requested path.
    error = FXFolder::CreateFoldersIteratively(Path("file/sub/deeper"), nullptr);
    EXPECT_EQ(error.GetCode(), ErrNoCode(ENOTDIR));
    EXPECT_THAT(error.AsString(), HasSubstr("Failed to create folder, Folder=[" + Path("file/sub/deeper") + "]"));

    // Unlike the iterative form, the single-level CreateFolder reports EEXIST for a folder that is
    // already there.
    error = FXFolder::CreateFolder(m_folder.path(), nullptr);
    EXPECT_EQ(error.GetCode(), ErrNoCode(EEXIST));
    EXPECT_THAT(error.AsString(), HasSubstr("Failed to create folder, Folder=[" + m_folder.path() + "]"));
}

TEST_F(FXFolderTest, DoesFolderExistOnlyForFolders)
{
    std::ofstream(Path("file")) << "x";
    EXPECT_TRUE(FXFolder::DoesFolderExist(m_folder.path()));
    EXPECT_TRUE(FXFolder::DoesFolderExist(FXString::ToWstring(m_folder.path())));
    EXPECT_FALSE(FXFolder::DoesFolderExist(Path("file")));
    EXPECT_FALSE(FXFolder::DoesFolderExist(Path("missing")));
}

TEST_F(FXFolderTest, VolumeListPutsTheDeepestMountPointFirst)
{
    FXFolder::resetLogicalVolumeList();
    // The mount points are 1, 13, 5, 4 and 4 characters long, so /data/archive leads and /opt and
    // /srv tie.
    Table({"/", "/data/archive", "/data", "/opt", "/srv"});
    // Equal lengths keep the order the reader gives (the last line of the table first).
    EXPECT_THAT(VolumeDirs(), ElementsAre("/data/archive", "/data", "/srv", "/opt", "/"));
}

TEST_F(FXFolderTest, VolumeListIsCachedUntilReset)
{
    FXFolder::resetLogicalVolumeList();
    Table({"/", "/data"});
    EXPECT_THAT(VolumeDirs(), ElementsAre("/data", "/"));
    // The table on disk now has a third entry, but the list cached by the previous call comes back
    // unchanged.
    Table({"/", "/data", "/mnt/new"});
    EXPECT_THAT(VolumeDirs(), ElementsAre("/data", "/"));
    FXFolder::resetLogicalVolumeList();
    // After the reset the new table is read, and /mnt/new (8 characters) sorts ahead of /data (5).
    EXPECT_THAT(VolumeDirs(), ElementsAre("/mnt/new", "/data", "/"));
}

TEST_F(FXFolderTest, AFailedReadIsCachedAsAnEmptyList)
{
    FXFolder::resetLogicalVolumeList();
    // The table path names a file that does not exist, so the read fails.
    KwMntTabSetPathForTesting(Path("missing").c_str());
    // VolumeDirs also expects no error, so the failed read must show up as an empty list, not as
    // an error.
    EXPECT_TRUE(VolumeDirs().empty());
    Table({"/"});
    // The valid table written just before is ignored, because the empty result stays cached until
    // the next reset.
    EXPECT_TRUE(VolumeDirs().empty());
}

}  // namespace fx_folder_test

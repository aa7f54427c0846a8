/*
 * Tests the FXPath calls that resolve links and map a path to its volume: MakeRealPath,
 * KWGetVolumeUniqueId and KWGetVolumeNameForVolumeMountPoint. Each test builds a small tree in a
 * temporary folder (x, d, vol and vol/sub, with files) and adds symbolic links. Where volumes
 * matter, it writes a mount table there and points the reader at it; Table also resets the cached
 * volume list so the new lines are read. The tmpfs case mounts inside a child with its own mount
 * namespace, so the mount stays out of the rest of the system.
 */
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/CapturingLogWriter.h"
#include "common/IsolatedChild.h"
#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFolder.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "foundation/KwMntTab.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace fx_path_volume_test {

// Error code expected when KWGetVolumeNameForVolumeMountPoint is given an empty or relative path.
const HRESULT kWin32BadArguments = static_cast<HRESULT>(0x800700A0);

void Touch(const std::string& path)
{
    // Creates or truncates the file and writes one byte; the temporary stream flushes and closes
    // at the end of the statement.
    std::ofstream(path) << "x";
}

class FXPathVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_temp.path().empty());
        ASSERT_EQ(mkdir((m_temp / "x").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_temp / "d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_temp / "vol").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_temp / "vol/sub").c_str(), 0755), 0);
        Touch(m_temp / "x/f");
        Touch(m_temp / "vol/sub/file");
    }
    void TearDown() override
    {
        KwMntTabSetPathForTesting(nullptr);
        FXFolder::resetLogicalVolumeList();
    }
    // A mount table of the given mount points (the made-up root entry joins them).
    void Table(const std::vector<std::string>& mountPoints)
    {
        // Unlike the folder tests' Table, this one closes the stream before pointing the reader at
        // it and resets the cache itself, so the next volume call reads these lines.
        std::ofstream out(m_temp / "mtab");
        int n = 0;
        for (const std::string& dir : mountPoints)
            out << "/dev/d" << n++ << " " << dir << " ext4 rw 0 0\n";
        out.close();
        KwMntTabSetPathForTesting((m_temp / "mtab").c_str());
        FXFolder::resetLogicalVolumeList();
    }
    // The target is stored exactly as given, so a relative target is resolved against the folder
    // that holds the link.
    void Link(const std::string& target, const std::string& name)
    {
        ASSERT_EQ(symlink(target.c_str(), (m_temp / name).c_str()), 0) << name;
    }

    kwtest::TempFolder m_temp;
};

TEST_F(FXPathVolumeTest, MakeRealPathResolvesLinksComponentByComponent)
{
    const std::string t = m_temp.path();
    // d/rel resolves through t/d/../x to t/x.
    Link("../x", "d/rel");
    Link(t + "/abs2", "abs");
    Link(t + "/x", "abs2");
    Link("../../../../../../../../../..", "up");
    const struct {
        std::string path;
        std::string real;
    } cases[] = {
        // ".." of the input itself is not folded when nothing in it is a link.
        {t + "/x/../d", t + "/x/../d"},
        // A relative link in the middle is resolved against its folder and resolved again.
        {t + "/d/rel/f", t + "/x/f"},
        // An absolute target is kept as it stands, even when it is a link itself.
        {t + "/abs/f", t + "/abs2/f"},
        // A relative link that climbs above the root ends there.
        {t + "/up/tmp", "/tmp"},
        {"/", "/"},
        {t + "/x/", t + "/x"},
    };
    for (const auto& c : cases) {
        std::string real;
        CJyError error = FXPath::MakeRealPath(c.path, real);
        EXPECT_FALSE(error.IsError()) << c.path << ": " << error.AsString();
        EXPECT_EQ(real, c.real) << c.path;
    }
}

TEST_F(FXPathVolumeTest, MakeRealPathFailures)
{
    const std::string t = m_temp.path();
    std::string real = "old";
    // x exists but missing does not, so the stat fails at the first missing component; the output
    // keeps the part resolved so far, t/x.
    CJyError error = FXPath::MakeRealPath(t + "/x/missing/f", real);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENOENT)) << error.AsString();
    EXPECT_THAT(error.AsString(), HasSubstr("Failed to stat source path '" + t + "/x/missing'"));
    EXPECT_EQ(real, t + "/x");

    // A loop of relative links ends instead of resolving for ever.
    Link("l2", "l1");
    // l1 names l2, and l2 leads back to l1 through d/.., so each resolution reaches the other
    // link.
    Link("d/../l1", "l2");
    error = FXPath::MakeRealPath(t + "/l1/f", real);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ELOOP)) << error.AsString();
}

TEST_F(FXPathVolumeTest, MakeRealPathWritesItsStepsAtLevelThree)
{
    Link("../x", "d/rel");
    // Collects the log lines written while the writer is in scope, so they can be searched.
    ScopedCapturingLogWriter writer;
    writer->SetDebugLevel(3);
    std::string real;
    ASSERT_FALSE(FXPath::MakeRealPath(m_temp / "d/rel", real).IsError());
    std::vector<std::string> texts;
    for (const CapturedLine& line : writer->Lines())
        texts.push_back(line.text);
    // These lines trace one resolution: the link is found, its target is joined to the link's
    // folder giving d/../x, the '..' is located and folded, and the result is t/x.
    EXPECT_THAT(texts, Contains("path '" + m_temp / "d/rel' is a link to ../x"));
    EXPECT_THAT(texts, Contains("will remove .. in path '" + m_temp / "d/../x'"));
    EXPECT_THAT(texts, Contains("found '..' at position"));
    EXPECT_THAT(texts, Contains("result path '" + m_temp / "x'"));

    // At level 2 none of these lines are written, so the count must not grow.
    writer->SetDebugLevel(2);
    const size_t before = writer->Lines().size();
    ASSERT_FALSE(FXPath::MakeRealPath(m_temp / "d/rel", real).IsError());
    EXPECT_EQ(writer->Lines().size(), before);
}

// The first block device under /dev, or "".
std::string AnyBlockDevice()
{
    // Returns "" when /dev cannot be opened, which makes the caller skip the block-device case.
    DIR* dev = opendir("/dev");
    if (dev == nullptr)
        return "";
    std::string found;
    while (struct dirent* item = readdir(dev)) {
        struct stat status;
        const std::string path = std::string("/dev/") + item->d_name;
        // lstat rather than stat, so a link that points to a block device is not taken as one.
        if (lstat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
            found = path;
            break;
        }
    }
    closedir(dev);
    return found;
}

// Builds the id the volume call should give. It holds the path's device major and minor in hex,
// each after a literal '0', and the mount point's inode cut to 32 bits and printed as signed
// decimal. Major 8, minor 1 and inode 2 end the id with -08-01-2}. Returns "cannot stat" when
// either lstat fails, so the comparison fails visibly.
std::string ExpectedId(const std::string& path, const std::string& mountPoint)
{
    struct stat status, mount;
    if (lstat(path.c_str(), &status) != 0 || lstat(mountPoint.c_str(), &mount) != 0)
        return "cannot stat";
    return FXString::Format("{kelvora-device-0%X-0%X-%ld}", major(status.st_dev), minor(status.st_dev),
                            static_cast<long>(static_cast<int32_t>(mount.st_ino)));
}

TEST_F(FXPathVolumeTest, VolumeUniqueIdOfPathsThatNeedNoMountTable)
{
    // Empty, relative and character-device paths come back unchanged as their own id. A missing
    // path gets the unknown-device id, with or without a trailing '/'.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"relative/path", "relative/path"},
        {"/dev/null", "/dev/null"},
        {m_temp / "missing", "{kelvora-device-unknown}"},
        {m_temp / "missing/", "{kelvora-device-unknown}"},
    };
    const std::string block = AnyBlockDevice();
    // The block-device case only runs where some block device exists under /dev.
    if (!block.empty())
        cases.push_back({block, block});
    for (const auto& c : cases) {
        std::string id = "unset";
        CJyError error = FXPath::KWGetVolumeUniqueId(c.first, id);
        EXPECT_FALSE(error.IsError()) << c.first << ": " << error.AsString();
        EXPECT_EQ(id, c.second) << c.first;
    }
}

TEST_F(FXPathVolumeTest, VolumeUniqueIdNamesDeviceAndMountPointInode)
{
    const std::string vol = m_temp / "vol";
    Table({vol});
    for (const std::string& path : {vol + "/sub/file", vol + "/sub/", vol}) {
        std::string id;
        CJyError error = FXPath::KWGetVolumeUniqueId(path, id);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // For vol/sub/ the expectation stats vol/sub without the slash; for vol itself, the path
        // and the mount point are the same folder.
        EXPECT_EQ(id, ExpectedId(path == vol + "/sub/" ? vol + "/sub" : path, vol)) << path;
    }

    // A path outside the fixture's mount point falls to the made-up root entry.
    std::string id;
    ASSERT_FALSE(FXPath::KWGetVolumeUniqueId(m_temp / "x/f", id).IsError());
    // x/f lies outside vol, so the root entry's inode goes into the id.
    EXPECT_EQ(id, ExpectedId(m_temp / "x/f", "/"));
}

TEST_F(FXPathVolumeTest, VolumeUniqueIdOnARealTmpfs)
{
    KW_CASE_IN_FRESH_PROCESS();
    const std::string mountPoint = m_temp / "tmpfs";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    // The first lambda mounts and returns "" on success or the reason on failure; the second
    // returns "ok" or a description of the mismatch, which is compared below.
    IsolatedResult result = RunIsolated(
        CLONE_NEWNS,
        [&] {
            if (mount("kwtest", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
                return std::string("cannot mount tmpfs: ") + strerror(errno);
            return std::string();
        },
        [&] {
            Touch(mountPoint + "/file");
            Table({mountPoint});
            std::string id;
            CJyError error = FXPath::KWGetVolumeUniqueId(mountPoint + "/file", id);
            if (error.IsError())
                return error.AsString();
            struct stat status;
            lstat((mountPoint + "/file").c_str(), &status);
            const std::string expected = ExpectedId(mountPoint + "/file", mountPoint);
            // The tmpfs has a device of its own, major 0, which still prints its leading '0'.
            if (id != expected || id.rfind("{kelvora-device-00-0", 0) != 0)
                return "got " + id + ", expected " + expected;
            return std::string("ok");
        });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_EQ(result.output, "ok");
}

TEST_F(FXPathVolumeTest, VolumeNameForVolumeMountPoint)
{
    const std::string vol = m_temp / "vol";
    Table({vol});
    Link(vol, "link");
    const struct {
        std::string path;
        bool physical;
        std::string volume;
    } cases[] = {
        {vol, false, vol + "/"},
        {vol + "/", true, vol + "/"},
        {vol + "/sub/file", false, vol + "/"},
        {vol + "/sub/file", true, vol + "/"},
        // Through a link to the mount point: the link's own ancestor, or the table's directory.
        {m_temp / "link/sub/file", false, m_temp / "link/"},
        {m_temp / "link/sub", true, vol + "/"},
        // Covered by the root entry alone.
        {m_temp / "x/f", false, "/"},
        {"/", false, "/"},
    };
    // In every case the volume name comes back with a trailing '/'.
    for (const auto& c : cases) {
        std::string volume = "unset";
        CJyError error = FXPath::KWGetVolumeNameForVolumeMountPoint(c.path, volume, c.physical);
        EXPECT_FALSE(error.IsError()) << c.path << ": " << error.AsString();
        EXPECT_EQ(volume, c.volume) << c.path << " physical " << c.physical;
    }
    std::string volume = "unset";
    // Called without the physical flag, the shorter overload still finds vol/ for a folder under
    // the mount point.
    ASSERT_FALSE(FXPath::KWGetVolumeNameForVolumeMountPoint(vol + "/sub", volume).IsError());
    EXPECT_EQ(volume, vol + "/");
}

TEST_F(FXPathVolumeTest, VolumeNameFailuresLeaveTheOutputAlone)
{
    Table({m_temp / "vol"});
    // Empty and relative paths are rejected before any lookup, and the output keeps its earlier
    // value.
    for (const std::string& path : {std::string(), std::string("relative")}) {
        std::string volume = "unset";
        CJyError error = FXPath::KWGetVolumeNameForVolumeMountPoint(path, volume);
        EXPECT_EQ(error.GetCode(), kWin32BadArguments);
        EXPECT_THAT(error.AsString(), HasSubstr("Input path is not absolute or empty"));
        EXPECT_EQ(volume, "unset");
    }
    std::string volume = "unset";
    // With the physical flag, a missing path fails at stat with ENOENT, and the output keeps its
    // earlier value.
    CJyError error = FXPath::KWGetVolumeNameForVolumeMountPoint(m_temp / "missing", volume, true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENOENT)) << error.AsString();
    EXPECT_THAT(error.AsString(), HasSubstr("Failed to stat source path '" + m_temp / "missing'"));
    EXPECT_EQ(volume, "unset");

    // A mount-table entry that covers the path but is no folder is passed over.
    Touch(m_temp / "vol/sub/notdir");
    // notdir is listed as the deeper mount point, but it is a regular file, so the lookup passes
    // it over and settles on vol.
    Table({m_temp / "vol/sub/notdir", m_temp / "vol"});
    ASSERT_FALSE(FXPath::KWGetVolumeNameForVolumeMountPoint(m_temp / "vol/sub/notdir", volume, true).IsError());
    EXPECT_EQ(volume, m_temp / "vol/");
}

}  // namespace fx_path_volume_test

/*
 * Exercises the mount-table reader against fixture files, chosen with KwMntTabSetPathForTesting.
 * It reads through three forms: the C record list from kwReadMntTab and kwReadMntTabNew, the map
 * keyed by mount point, and the KwMntTab::Entry list returned with a CJyError. The fixture writes
 * the table text into a temporary folder and clears the path after each test, so no test reads
 * another's table. The cases cover line order, the made-up root entry, cluster detection by the
 * built-in rule and by a caller's list, and longest-prefix lookup. They also cover missing, empty
 * and unreadable tables, and cutting of long fields.
 */
#include "foundation/KwMntTab.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/skipFS.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace kw_mnt_tab_test {

class KwMntTabTest : public ::testing::Test {
protected:
    // Clears the fixture path set by Table, so it does not carry into the next test.
    void TearDown() override { KwMntTabSetPathForTesting(nullptr); }

    std::string Path(const std::string& name) const { return m_folder / name; }

    // Makes the table read from a fixture holding text.
    void Table(const std::string& text)
    {
        // The stream is a temporary, so the file is written and closed before the path is set and
        // read.
        std::ofstream(Path("mtab")) << text;
        KwMntTabSetPathForTesting(Path("mtab").c_str());
    }

    // Records from the C readers are released with free. next is read before each free because the
    // node is gone afterwards.
    static void FreeList(KwMntEntry* list)
    {
        while (list != nullptr) {
            KwMntEntry* next = list->next;
            free(list);
            list = next;
        }
    }

    static std::vector<std::string> Dirs(const std::list<KwMntTab::Entry>& entries)
    {
        std::vector<std::string> dirs;
        for (const KwMntTab::Entry& entry : entries)
            dirs.push_back(entry.dir);
        return dirs;
    }

    // A non-cluster ext4 entry at dir, used to build lists for find.
    static KwMntTab::Entry Mount(const std::string& dir)
    {
        return KwMntTab::Entry{"dev", dir, false, "rw", "ext4"};
    }

    kwtest::TempFolder m_folder;
};

TEST_F(KwMntTabTest, ListRunsFromTheLastLineAndGetsARootEntryWhenNoneIsMounted)
{
    Table("/dev/sdb1 /data xfs rw 0 0\n"
          "server:/export /mnt/x/ nfs4 rw,vers=4 0 0\n");
    // getAll appends to what the list already holds: "/kept" stays first. The table's lines follow
    // from last to first, then a made-up root entry, because no line mounts "/".
    std::list<KwMntTab::Entry> entries{Mount("/kept")};
    ASSERT_FALSE(KwMntTab::getAll(entries).IsError());
    ASSERT_THAT(Dirs(entries), ElementsAre("/kept", "/mnt/x", "/data", "/"));

    // The trailing slash of "/mnt/x/" was dropped, and the nfs4 line is marked as cluster.
    const KwMntTab::Entry& nfs = *std::next(entries.begin());
    EXPECT_EQ(nfs.fsname, "server:/export");
    EXPECT_EQ(nfs.opts, "rw,vers=4");
    EXPECT_EQ(nfs.type, "nfs4");
    EXPECT_TRUE(nfs.isCluster);

    const KwMntTab::Entry& root = entries.back();
    bool skip = false;
    EXPECT_EQ(root.fsname, "root-dev");
    EXPECT_EQ(root.opts, "default");
    // The made-up root entry takes its type from skipFS for "/", so the expected value depends on
    // the host running the test.
    EXPECT_EQ(root.type, skipFS::getInstance()->GetFsType("/", skip));
    EXPECT_FALSE(root.isCluster);
}

TEST_F(KwMntTabTest, ARootLineMeansNoMadeUpEntry)
{
    // "//" counts as a root line once trimmed, so no root entry is made up and "/" keeps the
    // fixture's device. The "GPFS" list does not change which entries appear.
    Table("/dev/sda1 // ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n");
    std::list<KwMntTab::Entry> entries;
    ASSERT_FALSE(KwMntTab::getAll(entries, "GPFS").IsError());
    EXPECT_THAT(Dirs(entries), ElementsAre("/data", "/"));
    EXPECT_EQ(entries.back().fsname, "/dev/sda1");
}

TEST_F(KwMntTabTest, ClusterTypesByTheBuiltInRule)
{
    struct Case {
        const char* type;
        const char* opts;
        int cluster;
    };
    // The expected values show the built-in rule ignores case for the network and cluster type
    // names. vxfs counts only as the lowercase type with the lowercase cluster option.
    const Case cases[] = {
        {"nfs4", "rw", 1},  {"NFS", "rw", 1},    {"nfsd", "rw", 1},        {"GPFS", "rw", 1},
        {"mmfs", "rw", 1},  {"psfs", "rw", 1},   {"IBRIX", "rw", 1},       {"ocfs2", "rw", 1},
        {"Lustre", "rw", 1}, {"ext4", "rw", 0},  {"vxfs", "rw,cluster", 1}, {"VxFS", "rw", 0},
        {"VXFS", "rw,CLUSTER", 0},
    };
    std::string text;
    int n = 0;
    for (const Case& c : cases)
        text += std::string("dev /m") + std::to_string(n++) + " " + c.type + " " + c.opts + " 0 0\n";
    Table(text);
    // Reads without a message buffer, passing null and size 0.
    KwMntEntry* list = kwReadMntTab(nullptr, 0);
    ASSERT_NE(list, nullptr);
    for (KwMntEntry* entry = list; entry != nullptr; entry = entry->next) {
        // Each case was mounted at "/m<index>", so skipping the two characters "/m" lets atoi give
        // back the case index.
        const int index = atoi(entry->dir + 2);
        EXPECT_EQ(entry->isCluster, cases[index].cluster) << entry->type << " " << entry->opts;
    }
    FreeList(list);
}

TEST_F(KwMntTabTest, ClusterTypesByTheCallersList)
{
    Table("dev /a gpfs rw 0 0\n"
          "dev /b nfs rw 0 0\n"
          "dev /c fs rw 0 0\n"
          "dev /d vxfs rw,Cluster 0 0\n"
          "dev /e vxfs rw 0 0\n");
    // status and message start with marker values. A successful read sets status to 0 and must
    // leave message untouched.
    int status = 7;
    char message[64] = "untouched";
    KwMntEntry* list = kwReadMntTabNew(message, sizeof(message), "gpfs;VXFS", &status);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(status, 0);
    // With a caller's list, nfs no longer counts as cluster and the types are matched against the
    // list regardless of case. A listed vxfs still needs its cluster option, which matches here in
    // mixed case.
    std::map<std::string, int> cluster;
    for (KwMntEntry* entry = list; entry != nullptr; entry = entry->next)
        cluster[entry->dir] = entry->isCluster;
    // A plain substring test: "FS" occurs in "GPFS;VXFS".
    EXPECT_EQ(cluster, (std::map<std::string, int>{{"/a", 1}, {"/b", 0}, {"/c", 1}, {"/d", 1}, {"/e", 0}}));
    EXPECT_STREQ(message, "untouched");
    FreeList(list);
}

TEST_F(KwMntTabTest, FindTakesTheLongestMountPointThatHoldsThePath)
{
    // "/data" and "/data/" name the same folder once the slash is trimmed, so there are two
    // equally long candidates for paths under it.
    const std::list<KwMntTab::Entry> entries{Mount("/"), Mount("/data"), Mount("/dat"), Mount("/data/")};
    struct Case {
        const char* path;
        const char* found;  // null: no entry
    };
    // A mount point holds a path only at a component boundary: "/datax" falls back to "/", while
    // "/data//" still finds "/data". Relative and empty paths find nothing.
    const Case cases[] = {
        {"/data/sub", "/data"}, {"/datax", "/"},  {"/data", "/data"}, {"/data//", "/data"},
        {"/dat/x", "/dat"},     {"/", "/"},      {"data/sub", nullptr}, {"", nullptr},
    };
    for (const Case& c : cases) {
        const KwMntTab::Entry* found = KwMntTab::find(entries, c.path);
        if (c.found == nullptr) {
            EXPECT_EQ(found, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.path;
        EXPECT_EQ(found->dir, c.found) << c.path;
    }
    EXPECT_EQ(KwMntTab::find(entries, nullptr), nullptr);
    // Of two equally long mount points the first in the list wins.
    EXPECT_EQ(KwMntTab::find(entries, "/data/sub"), &*std::next(entries.begin()));
}

TEST_F(KwMntTabTest, PlainFindOverARecordList)
{
    // The C lookup over a record list keeps the same longest-prefix rule, and a trailing slash on
    // the path still matches "/data".
    Table("/dev/a / ext4 rw 0 0\n/dev/b /data ext4 rw 0 0\n/dev/c /dat ext4 rw 0 0\n");
    KwMntEntry* list = kwReadMntTab(nullptr, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(kwMntTabFind(list, "/data/sub")->dir, "/data");
    EXPECT_STREQ(kwMntTabFind(list, "/datax")->dir, "/");
    EXPECT_STREQ(kwMntTabFind(list, "/data/")->dir, "/data");
    EXPECT_EQ(kwMntTabFind(list, "relative"), nullptr);
    EXPECT_EQ(kwMntTabFind(list, ""), nullptr);
    EXPECT_EQ(kwMntTabFind(list, nullptr), nullptr);
    FreeList(list);
}

TEST_F(KwMntTabTest, MapFormKeepsTheFirstLineOfAMountPoint)
{
    // Both lines name /data once the slash is dropped. The map keeps the first line and the reader
    // adds a made-up root, so the size is 2.
    Table("first /data ext4 rw 0 0\nsecond /data/ xfs rw 0 0\n");
    KwMntEntryMap table;
    int status = 5;
    char message[32];
    ASSERT_TRUE(kwReadMntTab(table, status, nullptr, message, sizeof(message)));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_STREQ(table["/data"]->fsname, "first");
    EXPECT_STREQ(table["/"]->fsname, "root-dev");
    // The map's values are records made by the reader, and the caller frees them.
    for (auto& item : table)
        free(item.second);

    // The list keeps both lines, the later one first.
    std::list<KwMntTab::Entry> entries;
    ASSERT_FALSE(KwMntTab::getAll(entries).IsError());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.front().fsname, "second");
}

TEST_F(KwMntTabTest, MissingOrEmptyTablesGiveNothingWithoutAMessage)
{
    // A missing file and an empty one must both give no records and leave message as it was. Only
    // getAll's CJyError reports the failure, and only the missing case is checked for the ENOENT
    // code.
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "empty table" : "missing table");
        if (exists)
            Table("");
        else
            KwMntTabSetPathForTesting(Path("missing").c_str());
        char message[64] = "x";
        EXPECT_EQ(kwReadMntTabNew(message, sizeof(message), nullptr, nullptr), nullptr);
        EXPECT_STREQ(message, "x");
        KwMntEntryMap table;
        int status = 3;
        EXPECT_FALSE(kwReadMntTab(table, status, nullptr, message, sizeof(message)));
        EXPECT_TRUE(table.empty());

        std::list<KwMntTab::Entry> entries;
        CJyError error = KwMntTab::getAll(entries);
        EXPECT_TRUE(error.IsError());
        EXPECT_TRUE(entries.empty());
        if (!exists) {
            EXPECT_EQ(error.GetCode(), FXErrorUtil::CodeFromErrNo(ENOENT));
        }
    }
}

TEST_F(KwMntTabTest, ATableThatCannotBeExaminedOrOpenedIsReported)
{
    std::ofstream(Path("file")) << "x";
    // A path below a regular file fails at stat with ENOTDIR, and both the message and the error
    // code carry that cause.
    KwMntTabSetPathForTesting(Path("file/mtab").c_str());
    char message[256] = "";
    EXPECT_EQ(kwReadMntTabNew(message, sizeof(message), nullptr, nullptr), nullptr);
    EXPECT_EQ(std::string(message), "Failed to stat " + Path("file/mtab") + ": " + strerror(ENOTDIR));
    std::list<KwMntTab::Entry> entries;
    CJyError error = KwMntTab::getAll(entries, nullptr);
    EXPECT_EQ(error.GetCode(), FXErrorUtil::CodeFromErrNo(ENOTDIR));
    EXPECT_THAT(error.AsString(), HasSubstr("Failed to stat " + Path("file/mtab")));

    // A socket can be examined but not opened.
    const std::string socketPath = Path("sock");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    KwMntTabSetPathForTesting(socketPath.c_str());
    // The 20-byte buffer gets only the first 19 characters of the open failure text plus a
    // terminator. The 'z' fill shows the text is cut and terminated inside the buffer.
    char shortMessage[20];
    memset(shortMessage, 'z', sizeof(shortMessage));
    EXPECT_EQ(kwReadMntTabNew(shortMessage, sizeof(shortMessage), nullptr, nullptr), nullptr);
    EXPECT_EQ(std::string(shortMessage), std::string("Failed to open file ").substr(0, 19));
    error = KwMntTab::getAll(entries);
    EXPECT_THAT(error.AsString(), HasSubstr("Failed to open file " + socketPath + " for reading: "));
    close(listener);
}

TEST_F(KwMntTabTest, LongTextsAreCutToTheirFields)
{
    // The reader cuts dir to 1023 characters and type to 255 instead of failing on the line.
    const std::string longDir = "/" + std::string(1500, 'd');
    const std::string longType = std::string(300, 't');
    Table("dev " + longDir + " " + longType + " rw 0 0\n");
    KwMntEntry* list = kwReadMntTab(nullptr, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->dir), longDir.substr(0, 1023));
    EXPECT_EQ(std::string(list->type), longType.substr(0, 255));
    FreeList(list);
}

TEST(KwMntTabLiveTest, TheSystemTableHoldsTheRoot)
{
    // Reads the real system table, so the test relies only on "/" and "/proc" being mounted.
    // "/proc/self/status" must map to the deeper of the two, "/proc".
    std::list<KwMntTab::Entry> entries;
    ASSERT_FALSE(KwMntTab::getAll(entries).IsError());
    const KwMntTab::Entry* root = KwMntTab::find(entries, "/");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->dir, "/");
    const KwMntTab::Entry* proc = KwMntTab::find(entries, "/proc/self/status");
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->dir, "/proc");
}

}  // namespace kw_mnt_tab_test

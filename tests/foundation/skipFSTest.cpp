/*
 * Tests skipFS, which names the file system under a path and decides whether it is skipped, and
 * DirectoryExt, which reads directory entries and runs attached preservers. Through
 * SetSystemCallsForTesting, SetUp routes skipFS's stat and statfs calls to FakeStat and
 * FakeStatfs. Those answer from g_fakes for listed paths and pass every other path to the real
 * calls, so one test can mix real folders with invented devices and magics. g_statfsCalls counts
 * every statfs, so a cache hit shows as a count that does not grow. TearDown hands back nullptr,
 * which returns skipFS to the real calls.
 */
#include "foundation/skipFS.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingLogWriter.h"
#include "common/TempFolder.h"
#include "foundation/TempFsUTF.h"

using ::testing::ElementsAre;

namespace skip_fs_test {

// What the stand-in system calls answer for one path; paths not listed go to the real calls.
struct FakePath {
    int64_t magic;       // statfs f_type, or -1 for a failing statfs (ENOSYS)
    unsigned major;      // device of the stat record
    bool statFails;      // stat fails with EACCES
};

// Shared by both fake calls and looked up by the exact path string. SetUp clears it, so each test
// starts with every path going to the real calls.
std::map<std::string, FakePath> g_fakes;
// Atomic because ConcurrentLookupsShareTheCache drives the fakes from 16 threads at once.
// Passed-through real calls are counted too.
std::atomic<int> g_statfsCalls{0};

int FakeStat(const char* path, struct stat* record)
{
    auto it = g_fakes.find(path);
    if (it == g_fakes.end())
        return TempFsUTF::stat_utf(path, record);
    if (it->second.statFails) {
        errno = EACCES;
        return -1;
    }
    // Zeroing leaves st_dev and st_mode as the only set fields. The minor number is always 1, so
    // two fakes differ in device only by major.
    memset(record, 0, sizeof(*record));
    // For example, a major of 77 gives makedev(77, 1), the key that
    // CacheNamesASecondPathOfTheDeviceWithoutStatfs expects in the cache log.
    record->st_dev = makedev(it->second.major, 1);
    record->st_mode = S_IFDIR | 0755;
    return 0;
}

int FakeStatfs(const char* path, struct statfs* record)
{
    ++g_statfsCalls;
    auto it = g_fakes.find(path);
    if (it == g_fakes.end())
        return TempFsUTF::statfs_utf(path, record);
    if (it->second.magic == -1) {
        errno = ENOSYS;
        return -1;
    }
    memset(record, 0, sizeof(*record));
    record->f_type = static_cast<decltype(record->f_type)>(it->second.magic);
    return 0;
}

// Kept at namespace scope so the pointer given to SetSystemCallsForTesting stays valid for the
// whole test.
const skipFSSystemCalls kFakeCalls = {FakeStat, FakeStatfs};

class SkipFSTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fakes.clear();
        g_statfsCalls = 0;
        skipFS::SetSystemCallsForTesting(&kFakeCalls);
    }
    void TearDown() override { skipFS::SetSystemCallsForTesting(nullptr); }

    std::string Name(const std::string& path, bool* skipOut = nullptr)
    {
        // skip starts true and is copied out only when the caller asks for it. Tests that check it
        // preset their own variable to the opposite value.
        bool skip = true;
        std::string name = m_skip.GetFsType(path.c_str(), skip);
        if (skipOut != nullptr)
            *skipOut = skip;
        return name;
    }

    static long RealMagic(const char* path)
    {
        struct statfs record;
        // Going through uint32_t lets a type with the top bit set compare equal to constants such
        // as 0x01021994. A failure gives -1, which matches none of them, so checks on real file
        // systems are skipped rather than failed.
        return statfs(path, &record) == 0 ? static_cast<long>(static_cast<uint32_t>(record.f_type)) : -1;
    }

    skipFS m_skip;
    kwtest::TempFolder m_folder;
};

TEST_F(SkipFSTest, IgnoreListsGetTheirColons)
{
    EXPECT_EQ(m_skip.IgnoreFSTypes(),
              ":nfs:nfs3:nfs4:autofs:lofs:tmpfs:proc:ctfs:udf:cifs:smbfs:debugfs:devfs::iso9660:isofs:openpromfs:"
              "devfs:procfs:nsspool:sysfs:floppy:ufs:devpts:devtmpfs:");
    EXPECT_EQ(m_skip.IgnoreFSTypes().size(), 152u);
    // Missing colons are added at both ends, so "nfs:cifs" is stored as ":nfs:cifs:". ":xfs:" is
    // kept without doubling.
    m_skip.SetIgnoreFSTypes("nfs:cifs");
    EXPECT_EQ(m_skip.IgnoreFSTypes(), ":nfs:cifs:");
    EXPECT_TRUE(m_skip.isSkipFS("cifs"));
    // A type must match a whole entry between colons and in the same case: "nf" is not found
    // inside ":nfs:", and "NFS" is not "nfs".
    EXPECT_FALSE(m_skip.isSkipFS("nf"));
    EXPECT_FALSE(m_skip.isSkipFS("NFS"));
    m_skip.SetIgnoreFSTypes(":xfs:");
    EXPECT_EQ(m_skip.IgnoreFSTypes(), ":xfs:");
    // An empty list brings back the default, not an empty one.
    m_skip.SetIgnoreFSTypes("");
    EXPECT_EQ(m_skip.IgnoreFSTypes(), skipFS::kDefaultIgnoreFSTypes);
    EXPECT_EQ(skipFS::getInstance(), skipFS::getInstance());
}

TEST_F(SkipFSTest, ReachableFileSystemsAreNamedForReal)
{
    bool skip = false;
    // /proc is not faked, so this checks the real calls end to end.
    EXPECT_EQ(Name("/proc", &skip), "proc");
    EXPECT_TRUE(skip);
    // Checked only when /dev/shm really has this magic, so hosts without it still pass.
    if (RealMagic("/dev/shm") == 0x01021994) {
        EXPECT_EQ(Name("/dev/shm", &skip), "tmpfs");
        EXPECT_TRUE(skip);
    }
    if (RealMagic(m_folder.path().c_str()) == 0xEF53) {
        EXPECT_EQ(Name(m_folder.path(), &skip), "ext3");
        EXPECT_FALSE(skip);
    }
}

TEST_F(SkipFSTest, MagicNumbersAreNamedByTheTable)
{
    struct Case {
        int64_t magic;
        const char* name;
        bool skipped;
    };
    // Magics not in the table come back as signed decimal text. 0x12345678 gives "305419896", and
    // 0x80000001, read as a signed 32-bit value, gives "-2147483647". Two different magics both
    // name "cifs".
    const Case cases[] = {
        {0x6969, "nfs", true},          {0xFF534D42, "cifs", true},   {0xFE534D42, "cifs", true},
        {0x58465342, "xfs", false},     {0x47504653, "gpfs", false},  {0xEF53, "ext3", false},
        {0x1CD1, "devpts", true},       {0x9FA1, "openpromfs", true}, {0x6E737300, "nsspool", true},
        {0x12345678, "305419896", false}, {0x80000001, "-2147483647", false},
    };
    for (const Case& c : cases) {
        // Major 8 keeps the floppy rule out of these cases. Reusing the one key overwrites the
        // previous case.
        g_fakes["/fake"] = FakePath{c.magic, 8, false};
        bool skip = !c.skipped;
        EXPECT_EQ(Name("/fake", &skip), c.name) << std::hex << c.magic;
        EXPECT_EQ(skip, c.skipped) << c.name;
    }
    // An unknown file system on a floppy device.
    g_fakes["/floppy"] = FakePath{0x4D44, 2, false};
    bool skip = false;
    EXPECT_EQ(Name("/floppy", &skip), "floppy");
    EXPECT_TRUE(skip);
}

TEST_F(SkipFSTest, PathsThatCannotBeExaminedAreNamedError)
{
    ScopedCapturingLogWriter log;
    // The real stat fails with ENOENT, hence errno=2 in the expected message. An error also leaves
    // skip false.
    const std::string missing = m_folder / "missing";
    bool skip = true;
    EXPECT_EQ(Name(missing, &skip), "Error");
    EXPECT_FALSE(skip);

    g_fakes["/nostatfs"] = FakePath{-1, 8, false};
    EXPECT_EQ(Name("/nostatfs"), "Error");

    // The second stat of an unknown magic fails.
    g_fakes["/nostat"] = FakePath{0x1234, 8, true};
    // Even with a caller's stat record, an unknown magic leads to a stat of the path. Its EACCES
    // failure gives the third error.
    struct stat given = {};
    EXPECT_EQ(m_skip.GetFsType("/nostat", skip, &given), "Error");

    std::vector<std::string> errors;
    for (const CapturedLine& line : log->Lines()) {
        if (line.level == -1)
            errors.push_back(line.text);
    }
    EXPECT_THAT(errors, ElementsAre("stat64 '" + missing + "' failed, errno=2",
                                    "statfs '/nostatfs' failed, errno=" + std::to_string(ENOSYS),
                                    "stat '/nostat' failed, errno=" + std::to_string(EACCES)));
}

TEST_F(SkipFSTest, CacheNamesASecondPathOfTheDeviceWithoutStatfs)
{
    std::ofstream(m_folder / "a") << "a";
    std::ofstream(m_folder / "b") << "b";
    // Without the cache, each lookup calls statfs, so two lookups make two calls.
    const std::string expected = Name(m_folder / "a");
    ASSERT_NE(expected, "Error");
    EXPECT_EQ(Name(m_folder / "b"), expected);
    EXPECT_EQ(g_statfsCalls.load(), 2);

    ScopedCapturingLogWriter log;
    log->SetDebugLevel(1);
    // Once the cache is on, the first lookup stores the name under the folder's device. "b" and
    // the folder itself share that device, so all three lookups need one statfs.
    m_skip.SetFSCacheEnabled(true);
    g_statfsCalls = 0;
    EXPECT_EQ(Name(m_folder / "a"), expected);
    EXPECT_EQ(Name(m_folder / "b"), expected);
    EXPECT_EQ(Name(m_folder.path()), expected);
    EXPECT_EQ(g_statfsCalls.load(), 1);

    // Another device is looked up once and cached beside the first.
    g_fakes["/other"] = FakePath{0x6969, 77, false};
    EXPECT_EQ(Name("/other"), "nfs");
    EXPECT_EQ(Name("/other"), "nfs");
    EXPECT_EQ(Name(m_folder / "a"), expected);
    // One statfs for the folder's device and one for /other. The repeated /other lookup and the
    // later "a" lookup are cache hits.
    EXPECT_EQ(g_statfsCalls.load(), 2);

    std::vector<std::string> texts;
    for (const CapturedLine& line : log->Lines())
        texts.push_back(line.text);
    // Exactly three lines at debug level 1: the enabled notice and one add per device. Cache hits
    // log nothing.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "FSType cache is enabled");
    EXPECT_EQ(texts[1].rfind("add fstype '" + expected + "' for '" + m_folder / "a" + "' to cache (dev_key:", 0), 0u);
    EXPECT_EQ(texts[2], "add fstype 'nfs' for '/other' to cache (dev_key:" +
                            [] {
                                char key[32];
                                // The key is the whole dev_t in uppercase hexadecimal, not just
                                // the major.
                                snprintf(key, sizeof(key), "%llX", static_cast<unsigned long long>(makedev(77, 1)));
                                return std::string(key);
                            }() +
                            ")");
}

TEST_F(SkipFSTest, TheCallersStatSuppliesTheDevice)
{
    m_skip.SetFSCacheEnabled(true);
    g_fakes["/x"] = FakePath{0x58465342, 5, false};
    struct stat given = {};
    given.st_dev = makedev(9, 9);
    bool skip = true;
    EXPECT_EQ(m_skip.GetFsType("/x", skip, &given), "xfs");
    // The magic behind /x changes, but the device makedev(9, 9) from the caller's stat is already
    // cached as xfs. A lookup without a given stat uses the fake device makedev(5, 1), which is
    // not cached, so it sees nfs.
    g_fakes["/x"] = FakePath{0x6969, 5, false};
    // The device of the caller's stat is cached, whatever the path.
    EXPECT_EQ(m_skip.GetFsType("/x", skip, &given), "xfs");
    EXPECT_EQ(Name("/x"), "nfs");
}

TEST_F(SkipFSTest, AMagicOfZeroIsNamedByTheFirstEntryInside)
{
    const std::string folder = m_folder.path();
    const std::string child = m_folder / "child";
    std::ofstream(child) << "x";
    // A folder whose magic is 0 is named by the magic of an entry inside it, here the only entry,
    // child. xfs gives "xfs", 0x1234 gives "4660", a child magic of 0 gives "0" with no further
    // descent, and a failing statfs gives "Error".
    g_fakes[folder] = FakePath{0, 8, false};
    struct Case {
        long childMagic;
        const char* name;
    };
    for (const Case& c : {Case{0x58465342, "xfs"}, Case{0x1234, "4660"}, Case{0, "0"}, Case{-1, "Error"}}) {
        g_fakes[child] = FakePath{c.childMagic, 8, false};
        EXPECT_EQ(Name(folder), c.name);
    }

    const std::string empty = m_folder / "empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    g_fakes[empty] = FakePath{0, 8, false};
    // With no entry to consult, an empty folder of magic 0 keeps the name "0".
    EXPECT_EQ(Name(empty), "0");
}

TEST_F(SkipFSTest, SkippedFolders)
{
    // The calls add to one another: both /a and /b stay skipped. A trailing slash on either side
    // is ignored, and subfolders such as /a/b are not skipped.
    m_skip.setIgnoreDirs("/a/");
    m_skip.setIgnoreDirs("/b");
    EXPECT_TRUE(m_skip.isSkipDir("/a"));
    EXPECT_TRUE(m_skip.isSkipDir("/a/"));
    EXPECT_TRUE(m_skip.isSkipDir("/b/"));
    EXPECT_FALSE(m_skip.isSkipDir("/a/b"));
    EXPECT_FALSE(m_skip.isSkipDir("/"));
    // After an empty entry is added, the root "/" counts as skipped.
    m_skip.setIgnoreDirs("");
    EXPECT_TRUE(m_skip.isSkipDir("/"));
}

TEST_F(SkipFSTest, IsSkipFSOfAPathLogsWhatItDecided)
{
    ScopedCapturingLogWriter log;
    // Level 3 is needed for the per-path lines. The list of skipped types is logged once, before
    // the first decision.
    log->SetDebugLevel(3);
    g_fakes["/n"] = FakePath{0x6969, 8, false};
    g_fakes["/x"] = FakePath{0x58465342, 8, false};
    std::string type;
    EXPECT_TRUE(m_skip.isSkipFS("/n", type, nullptr));
    EXPECT_EQ(type, "nfs");
    EXPECT_FALSE(m_skip.isSkipFS("/x", type, nullptr));
    EXPECT_EQ(type, "xfs");
    std::vector<std::string> texts;
    for (const CapturedLine& line : log->Lines())
        texts.push_back(line.text);
    EXPECT_THAT(texts, ElementsAre(std::string("We will skip file system types [") + skipFS::kDefaultIgnoreFSTypes +
                                       "] from backup",
                                   "Name=[/n], GetFSType=[nfs], skipFS=[1]", "Name=[/x], GetFSType=[xfs], skipFS=[0]"));
}

TEST_F(SkipFSTest, ConcurrentLookupsShareTheCache)
{
    m_skip.SetFSCacheEnabled(true);
    g_fakes["/c"] = FakePath{0x58465342, 8, false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // 16 threads each make 20000 lookups over up to 20011 device keys. Inserts and reads of the
    // shared cache therefore overlap, and every answer must still be xfs and not skipped.
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([this, t, &wrong] {
            struct stat given = {};
            for (int i = 0; i < 20000; ++i) {
                // For example, thread 3 at i = 1 uses device (16 + 3) % 20011 = 19.
                given.st_dev = static_cast<dev_t>((i * 16 + t) % 20011);
                bool skip = true;
                if (m_skip.GetFsType("/c", skip, &given) != "xfs" || skip)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SkipFSTest, MajorDeviceNumbers)
{
    struct stat record = {};
    record.st_dev = makedev(2, 5);
    EXPECT_EQ(skipFS::kw_fs_major(&record), 2u);
    // A major above 255 must come back whole.
    record.st_dev = makedev(0x12345, 7);
    EXPECT_EQ(skipFS::kw_fs_major(&record), 0x12345u);
}

// Records the order in which preservers are reset and deleted.
std::vector<std::string> g_events;

// Adds one line to g_events on reset and one on destruction. Every other getter answers 0.
class RecordingPreserver : public InodePropPreserverImpl {
public:
    explicit RecordingPreserver(std::string name) : m_name(std::move(name)) {}
    ~RecordingPreserver() override { g_events.push_back("delete " + m_name); }
    int reset() override
    {
        g_events.push_back("reset " + m_name);
        return 0;
    }
    std::string getname() override { return m_name; }
    int getstatresult() override { return 0; }
    time_t getatime() override { return 0; }
    time_t getmtime() override { return 0; }
    uid_t getinodeuid() override { return 0; }
    mode_t getmode() override { return 0; }

private:
    std::string m_name;
};

TEST(DirectoryExtTest, ReadsEntriesAndReportsFailures)
{
    kwtest::TempFolder folder;
    std::ofstream(folder / "f\xC3\xA9") << "x";
    DirectoryExt reader;
    // A reader that was never opened reads nullptr and reports -1. Closing it still returns 0.
    EXPECT_EQ(reader.read(), nullptr);
    EXPECT_EQ(reader.getLastError(), -1);
    EXPECT_EQ(reader.close(), 0);
    // A failed open returns -1 and keeps the errno, here ENOENT.
    EXPECT_EQ(reader.openDirectory((folder / "missing").c_str()), -1);
    EXPECT_EQ(reader.getLastError(), ENOENT);

    ASSERT_EQ(reader.openDirectory(folder.path().c_str()), 0);
    std::vector<std::string> names;
    while (const char* name = reader.read())
        names.push_back(name);
    // Sorted because directory order is not fixed. "." and ".." are expected among the entries,
    // and the non-ASCII name must come back byte for byte.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre(".", "..", "f\xC3\xA9"));
    EXPECT_EQ(reader.close(), 0);
    EXPECT_FALSE(reader.isOpened());
}

TEST(DirectoryExtTest, PreserversRunInOrderWhenTheReaderGoes)
{
    g_events.clear();
    {
        kwtest::TempFolder folder;
        DirectoryExt reader;
        ASSERT_EQ(reader.openDirectory(folder.path().c_str()), 0);
        // The reader takes ownership of each raw pointer. Nothing runs until it is destroyed; then
        // each preserver is reset and deleted in attach order.
        reader.attach(new RecordingPreserver("one"));
        reader.attach(new RecordingPreserver("two"));
        EXPECT_TRUE(g_events.empty());
    }
    EXPECT_THAT(g_events, ElementsAre("reset one", "delete one", "reset two", "delete two"));
}

}  // namespace skip_fs_test

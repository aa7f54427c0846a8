// The file-system agent accessor: its plain settings, the share service's client list under its
// named lock, and the four lists of the storage host.
#include <unistd.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileSystemAgentTest.h"
#include "base/FXNamedMutex.h"
#include "base/ForkedPeer.h"
#include "config/StoredPasswords.h"

namespace kwpi_file_system_agent_test {

// A pointer to a getter member, so one loop can test every switch.
typedef unsigned long (KWPI_FileSystemAgent::*Getter)();

TEST_F(FileSystemAgentTest, PlainSwitchesReadTheirNumberOrZero)
{
    const struct {
        const char* name;
        Getter get;
    } switches[] = {
        {"nFailForSeekFailure", &KWPI_FileSystemAgent::getFailForSeekFailure},
        {"nUseOnDiskCaching", &KWPI_FileSystemAgent::getOnDiskCaching},
        {"nDisableOrvantaMerge", &KWPI_FileSystemAgent::getOrvantaMergeOption},
        {"nFilterOrvantaDirectories", &KWPI_FileSystemAgent::getEnableOrvantaDirFiltering},
        {"nDoNotFilterOrvantaMagneticMountPaths", &KWPI_FileSystemAgent::getDisableOrvantaMtPathFiltering},
        {"nSkipDirErrors", &KWPI_FileSystemAgent::getSkipDirErrors},
        {"nPreserveFileTimes", &KWPI_FileSystemAgent::getPreserveFileTimes},
        {"nFailForProxy", &KWPI_FileSystemAgent::getFailForProxy},
    };
    // One agent serves all the switches, and each getter reads the registry again: the 7 stored
    // after the first call is returned.
    KWPI_FileSystemAgent agent;
    for (const auto& entry : switches) {
        // The value is preset to 77 to show that these getters leave last error untouched when the
        // value is missing.
        agent.lastErrorCode = 77;
        EXPECT_EQ((agent.*entry.get)(), 0u) << entry.name;
        EXPECT_EQ(agent.lastErrorCode, 77) << "a missing switch leaves the last error";
        put(kSection, entry.name, "7");
        EXPECT_EQ((agent.*entry.get)(), 7u) << entry.name;
    }

    // These setters return 0 on success and store their number as decimal text.
    EXPECT_EQ(agent.setPreserveFileTimes(1), 0);
    EXPECT_EQ(agent.setFailForProxy(2), 0);
    EXPECT_EQ(agent.setSkipDirErrors(3), 0);
    EXPECT_EQ(stored(kSection, "nPreserveFileTimes"), "1");
    EXPECT_EQ(stored(kSection, "nFailForProxy"), "2");
    EXPECT_EQ(stored(kSection, "nSkipDirErrors"), "3");

    // The content-index size defaults to 50 when nothing is stored, and a stored "0" is returned
    // as 0.
    EXPECT_EQ(agent.getMaxFileSizeToContentIdx(), 50u);
    put(kSection, "sMaxFileSizeToContentIdx", "0");
    EXPECT_EQ(agent.getMaxFileSizeToContentIdx(), 0u);
}

TEST_F(FileSystemAgentTest, RemoveBeforeOpenOnlyForExactlyYes)
{
    KWPI_FileSystemAgent agent;
    // A missing value gives 0 and the code -2.
    EXPECT_EQ(agent.getRemoveBeforeOpen(), 0);
    EXPECT_EQ(agent.lastErrorCode, -2) << "the accessor's code of a missing key";
    const struct {
        const char* text;
        int expected;
    } cases[] = {{"yes", 1}, {"YES", 0}, {"yes ", 0}, {"no", 0}, {"", 0}};
    // Only the exact text "yes" counts: case, trailing blanks and the empty string all give 0.
    for (const auto& c : cases) {
        put(kSection, "sUNLINKTOREPLACE", c.text);
        EXPECT_EQ(agent.getRemoveBeforeOpen(), c.expected) << "'" << c.text << "'";
    }
}

TEST_F(FileSystemAgentTest, JobManagerIntervalDependsOnTheRole)
{
    {
        // With nPLATTYPE 2, the interval getter answers 300 even though 60 is stored.
        put(kInstance + "/Base", "nPLATTYPE", "2");
        KWPI_FileSystemAgent agent;
        put(kSection, "UpdateJobManagerIntervalInSeconds", "60");
        EXPECT_EQ(agent.getJobMgrUpdataTimeInterval(), 300u) << "no client role: nothing is read";
    }
    // With nPLATTYPE 4, the stored interval is read.
    put(kInstance + "/Base", "nPLATTYPE", "4");
    KWPI_FileSystemAgent agent;
    EXPECT_EQ(agent.getJobMgrUpdataTimeInterval(), 60u);
    // Only the value is deleted and the key stays, so the getter returns 0 with -3, the code of a
    // present key without the value.
    KwRegKey key(true);
    key.open(kSection.c_str(), false);
    key.delValue("UpdateJobManagerIntervalInSeconds");
    EXPECT_EQ(agent.getJobMgrUpdataTimeInterval(), 0u);
    EXPECT_EQ(agent.lastErrorCode, -3);
}

TEST_F(FileSystemAgentTest, UddiDatabasePath)
{
    KWPI_FileSystemAgent agent;
    char buffer[1024];
    // A null buffer gives -1. No buffer size is passed; the cases show 1,024 bytes as the limit,
    // so the caller's buffer must hold at least that.
    EXPECT_EQ(agent.getUDDIDatabasePath(nullptr), -1);
    EXPECT_EQ(agent.getUDDIDatabasePath(buffer), -1) << "missing";
    put(kSection, "sUDDIDatabasePath", "");
    // The buffer is filled with 'x' so that the empty result proves a NUL was written even though
    // the call returned -1.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(agent.getUDDIDatabasePath(buffer), -1);
    EXPECT_STREQ(buffer, "");
    put(kSection, "sUDDIDatabasePath", "/db/uddi");
    EXPECT_EQ(agent.getUDDIDatabasePath(buffer), 0);
    EXPECT_STREQ(buffer, "/db/uddi");
    put(kSection, "sUDDIDatabasePath", std::string(1024, 'p'));
    // Reading 1,024 characters fails and the earlier contents of the buffer stay in place.
    EXPECT_EQ(agent.getUDDIDatabasePath(buffer), -1) << "1,024 characters leave no room for the NUL";
    EXPECT_STREQ(buffer, "/db/uddi") << "a value that does not fit is not copied";
}

TEST_F(FileSystemAgentTest, SkipProcessingMagMountPathByPrefix)
{
    const struct {
        const char* path;
        bool skip;
    } cases[] = {{"FC|x", true}, {"IP|", true}, {"SAN|/a", true}, {"ISCSI|t", true}, {"xFC|", false},
                 {"fc|x", false}, {"FC", false}, {"/mnt/disk1", false}, {nullptr, false}};
    // A path is skipped only when it starts with one of FC|, IP|, SAN| or ISCSI|, matched
    // case-sensitively. A missing '|' or any text before the prefix fails, and null gives false.
    for (const auto& c : cases)
        EXPECT_EQ(KWPI_FileSystemAgent::SkipProcessingMagMountPath(const_cast<char*>(c.path)), c.skip)
            << (c.path != nullptr ? c.path : "null");
}

TEST_F(FileSystemAgentTest, ShareServiceClientListRoundTrip)
{
    KWPI_FileSystemAgent agent;
    std::string list;
    // The client list uses 1 for success and 0 for failure, and a missing value reports -1 rather
    // than -2.
    EXPECT_EQ(agent.getStorageAndAccessClientListFor9rfs(list), 0) << "missing";
    EXPECT_EQ(agent.lastErrorCode, -1);
    std::string written = "client1:rw;client2:r";
    EXPECT_EQ(agent.setStorageAndAccessClientListFor9rfs(written), 1);
    // The list is stored under the storage host's key as the exact string given.
    EXPECT_EQ(stored(kStowhand, "s9rfsStorageAccessList"), written);
    EXPECT_EQ(agent.getStorageAndAccessClientListFor9rfs(list), 1);
    EXPECT_EQ(list, written);
}

// Another process holds the named locks for longer than the calls wait: every call gives up
// with last error -1 and the registry keeps what it had.
TEST_F(FileSystemAgentTest, NamedLocksHeldElsewhereMakeTheCallsGiveUp)
{
    KW_CASE_IN_FRESH_PROCESS();
    put(kStowhand, "s9rfsStorageAccessList", "before");
    // A child process takes all three named locks, reports 'L', and keeps them until it receives a
    // message and returns.
    ForkedPeer holder([](ForkedPeer& self) {
        FXNamedMutex share("KWPI9rfsAcessListUpdateLock");
        FXNamedMutex pruning("KWPIPruningControlRegLock");
        FXNamedMutex dolm("KWPIDOLMAccessPathRegLock");
        share.Lock();
        pruning.Lock();
        dolm.Lock();
        self.send('L');
        self.receive();
        return 0;
    });
    ASSERT_TRUE(holder.started());
    // Nothing starts until the child reports that it holds every lock, so each call below meets a
    // held lock.
    ASSERT_EQ(holder.receive(), 'L');

    // Each lock is waited for 10 s; the three names are waited for side by side.
    int shareResults[2] = {-9, -9}, shareErrors[2] = {0, 0};
    std::string list = "unchanged";
    std::thread share([&] {
        KWPI_FileSystemAgent agent;
        std::string replacement = "after";
        shareResults[0] = agent.setStorageAndAccessClientListFor9rfs(replacement);
        shareErrors[0] = agent.lastErrorCode;
        // Last error is cleared so the read reports its own code, not the write's.
        agent.lastErrorCode = 0;
        shareResults[1] = agent.getStorageAndAccessClientListFor9rfs(list);
        shareErrors[1] = agent.lastErrorCode;
    });
    int pruningResult = -9, pruningError = 0;
    bool enabled = true;
    std::thread pruning([&] {
        // A stored "1" would make a successful read report disabled, so enabled staying true shows
        // the read never happened.
        put(kInstance + "/Machines/host1/PruningControl/MountPathPruning/3", "bDisablePruning", "1");
        KWPI_FileSystemAgent agent;
        pruningResult = agent.isPruningEnabledInMountPath(3, enabled);
        pruningError = agent.lastErrorCode;
    });
    bool dolmResult = true;
    int dolmError = 0;
    std::thread dolm([&] {
        KWPI_FileSystemAgent agent;
        dolmResult = agent.addDOLMAccessPath("/dolm/a", true);
        dolmError = agent.lastErrorCode;
    });
    // All three calls have given up before the holder is told to release its locks.
    share.join();
    pruning.join();
    dolm.join();
    // 'E' ends the child's wait; its exit code 0 shows that it held and released the locks as
    // planned.
    holder.send('E');
    EXPECT_EQ(holder.wait(), 0);

    EXPECT_EQ(shareResults[0], 0);
    EXPECT_EQ(shareResults[1], 0);
    EXPECT_EQ(shareErrors[0], -1);
    EXPECT_EQ(shareErrors[1], -1);
    EXPECT_EQ(list, "unchanged");
    EXPECT_EQ(stored(kStowhand, "s9rfsStorageAccessList"), "before");
    // The pruning query fails with 1, while the client list calls and the DOLM add report failure
    // as 0 and false; all three set last error -1.
    EXPECT_EQ(pruningResult, 1);
    EXPECT_EQ(pruningError, -1);
    EXPECT_TRUE(enabled) << "the output is left as it was";
    EXPECT_FALSE(dolmResult);
    EXPECT_EQ(dolmError, -1);
    EXPECT_EQ(stored(kSection, "nNumberOfDOLMAccessPath"), "<none>");
}

// Mount paths with stored passwords: the crypto library is loaded from the test's folder.
class MountPathTest : public StoredPasswords<FileSystemAgentTest> {
protected:
    // Writes one entry's key by hand: path and the ids, with user and password.
    void putEntry(int index, const std::string& path, int id, int origNCId, int origMPId)
    {
        // Each entry has two parts: the path value sMagneticMountPathN in the agent's section, and
        // a per-index key under the storage host holding the path, the user, an empty password and
        // the numbers.
        const std::string key = kStowhand + "/" + std::to_string(index);
        put(kSection, ("sMagneticMountPath" + std::to_string(index)).c_str(), path);
        put(key, "Path", path);
        put(key, "User", "user" + std::to_string(index));
        put(key, "Pass", "");
        // Type 1, device 2, access 3 and attributes 4 are the same for every entry, so lookups can
        // check the attributes (4).
        for (const auto& number : {std::make_pair("Id", id), std::make_pair("OrigNCId", origNCId),
                                   std::make_pair("OrigMPId", origMPId), std::make_pair("MPType", 1),
                                   std::make_pair("DeviceType", 2), std::make_pair("DeviceAccessType", 3),
                                   std::make_pair("Attributes", 4)})
            put(key, number.first, std::to_string(number.second));
    }
};

TEST_F(MountPathTest, SetStoresThePasswordAsVersionEightAndReadGivesItBackStored)
{
    KWPI_FileSystemAgent agent;
    // The password is handed over in the form v3 produces and stored with '8' as its first
    // character; clearOf gives back the clear text.
    std::string password = v3("secret");
    char path[] = "/mnt/disk1/F01/KW_MAGNETIC";
    char user[] = "backup";
    char props[] = "a=b";
    // Arguments, as the checks below confirm: index 2, id 41, path, user, password, origin cell 5,
    // origin mount id 17, type 1, device 2, access 3, attributes 4 and the extra properties.
    ASSERT_EQ(agent.setMagneticMountPath(2, 41, path, user, &password[0], 5, 17, 1, 2, 3, 4, props), 1);
    ASSERT_EQ(agent.setMagneticMountPathCount(3), 1);
    const std::string key = kStowhand + "/2";
    const std::string storedPass = stored(key, "Pass");
    EXPECT_EQ(storedPass[0], '8');
    EXPECT_EQ(clearOf(storedPass), "secret");
    EXPECT_EQ(stored(kSection, "sMagneticMountPath2"), path);

    std::string gotPath, gotUser, gotPass, gotProps;
    int id = 0, mpType = 0, deviceType = 0, accessType = 0, attributes = 0;
    // The read takes a key name relative to the agent's root with a backslash, and returns the
    // password exactly as stored, not in clear text.
    EXPECT_EQ(agent.readMagneticMountPathInfoFromKey("Stowhand\\2", gotPath, gotUser, gotPass, id, mpType,
                                                     deviceType, accessType, attributes, gotProps),
              1);
    EXPECT_EQ(gotPath, path);
    EXPECT_EQ(gotUser, "backup");
    EXPECT_EQ(gotPass, storedPass) << "returned in its stored form";
    EXPECT_EQ(gotProps, "a=b");
    EXPECT_EQ(id, 41);
    EXPECT_EQ(mpType, 1);
    EXPECT_EQ(deviceType, 2);
    EXPECT_EQ(accessType, 3);
    EXPECT_EQ(attributes, 4);
    EXPECT_EQ(stored(key, "OrigNCId"), "5");
    EXPECT_EQ(stored(key, "OrigMPId"), "17");

    char buffer[64];
    int size = sizeof buffer;
    int gotId = 0;
    // size goes in as the buffer length and comes back as the path length plus the NUL: 26 + 1 =
    // 27.
    EXPECT_EQ(agent.getMagneticMountPath(buffer, &size, 2, &gotId), 1);
    EXPECT_STREQ(buffer, path);
    EXPECT_EQ(size, static_cast<int>(strlen(path)) + 1);
    EXPECT_EQ(gotId, 41);
    size = sizeof buffer;
    // Index 0 has nothing stored yet, so the call gives 0 with -3.
    EXPECT_EQ(agent.getMagneticMountPath(buffer, &size, 0, nullptr), 0);
    EXPECT_EQ(agent.lastErrorCode, -3);
    EXPECT_STREQ(buffer, "") << "the buffer is zeroed first";
    // A null buffer fails with 0.
    EXPECT_EQ(agent.getMagneticMountPath(nullptr, &size, 2, nullptr), 0);

    // The shorter forms fill access type and attributes with 0 and write no extra properties.
    char path9[] = "/mnt/disk9/F01/KW_MAGNETIC";
    // The nine-argument form writes 0 for access type and attributes. The eleven-argument form
    // writes the given 6 and 7. Neither writes MPExProps.
    ASSERT_EQ(agent.setMagneticMountPath(0, 9, path9, user, &password[0], 2, 9, 1, 2), 1);
    EXPECT_EQ(stored(kStowhand + "/0", "DeviceAccessType"), "0");
    EXPECT_EQ(stored(kStowhand + "/0", "Attributes"), "0");
    EXPECT_EQ(stored(kStowhand + "/0", "MPExProps"), "<none>");
    char path11[] = "/mnt/disk11";
    ASSERT_EQ(agent.setMagneticMountPath(1, 11, path11, user, &password[0], 2, 11, 1, 2, 6, 7), 1);
    EXPECT_EQ(stored(kStowhand + "/1", "DeviceAccessType"), "6");
    EXPECT_EQ(stored(kStowhand + "/1", "Attributes"), "7");
    EXPECT_EQ(stored(kStowhand + "/1", "MPExProps"), "<none>");

    char bad[] = "not a stored password";
    // A password not in a stored form fails with 0. The origin cell id is written after the
    // password and is therefore absent.
    EXPECT_EQ(agent.setMagneticMountPath(5, 1, path, user, bad, 0, 0, 0, 0), 0);
    EXPECT_EQ(stored(kStowhand + "/5", "OrigNCId"), "<none>") << "writing stops at the failed password";
    EXPECT_NE(agent.lastErrorCode, 0);
}

TEST_F(MountPathTest, ReadStopsAtTheFirstMissingNumber)
{
    const std::string key = kStowhand + "/0";
    put(key, "Path", "/p");
    put(key, "User", "u");
    put(key, "Pass", "");
    put(key, "Id", "12");
    put(key, "MPType", "3");
    KWPI_FileSystemAgent agent;
    std::string path, user, pass, props = "old";
    int id = 99, mpType = 99, deviceType = 99, accessType = 99, attributes = 99;
    // The key has Id and MPType but no DeviceType. The read fails with -3, sets deviceType to -1
    // and leaves access type and attributes unchanged.
    EXPECT_EQ(agent.readMagneticMountPathInfoFromKey("Stowhand\\0", path, user, pass, id, mpType, deviceType,
                                                     accessType, attributes, props),
              0);
    EXPECT_EQ(id, 12);
    EXPECT_EQ(mpType, 3);
    EXPECT_EQ(deviceType, -1);
    EXPECT_EQ(accessType, 99);
    EXPECT_EQ(attributes, 99);
    EXPECT_EQ(props, "") << "a missing MPExProps is empty";
    EXPECT_EQ(agent.lastErrorCode, -3);

    // The value is removed from the existing key, so a missing User also fails with -3.
    KwRegKey handle(true);
    handle.open(key.c_str(), false);
    handle.delValue("User");
    EXPECT_EQ(agent.readMagneticMountPathInfoFromKey("Stowhand\\0", path, user, pass, id, mpType, deviceType,
                                                     accessType, attributes, props),
              0);
    EXPECT_EQ(agent.lastErrorCode, -3);
}

TEST_F(MountPathTest, LookupByDirectoryMatchesTheRootAndBelowIt)
{
    // A directory matches when it is the entry's root or lies beneath it, compared by whole path
    // components: "/mnt/disk10" and "/database" fail. "/mnt" fails for the KW_MAGNETIC entry
    // although it is a prefix of the path.
    const struct {
        const char* stored;
        const char* directory;
        bool matches;
    } cases[] = {
        {"/mnt/disk1/F01/KW_MAGNETIC", "/mnt/disk1", true},
        {"/mnt/disk1/F01/KW_MAGNETIC", "/mnt/disk1/F01", true},
        {"/mnt/disk1/F01/KW_MAGNETIC", "/mnt/disk10", false},
        {"/mnt/disk1/F01/KW_MAGNETIC", "/mnt", false},
        {"/data/x", "/data", true},
        {"/data/x", "/data/x", true},
        {"/data/x", "/database", false},
        {"relative", "relative", true},
        {"relative", "relative/sub", true},
    };
    for (const auto& c : cases) {
        // Each case rewrites entry 0 (id 7, origin cell 2) with a count of 1 and then queries
        // through a fresh agent.
        putEntry(0, c.stored, 7, 2, 7);
        put(kSection, "nNumberOfMagMountPaths", "1");
        KWPI_FileSystemAgent agent;
        std::string user, pass, props;
        int id = 0, mpType = 0, deviceType = 0, accessType = 0, attributes = 0;
        EXPECT_EQ(agent.getMagneticMountPathInfo(std::string(c.directory), user, pass, id, mpType, deviceType,
                                                 accessType, attributes),
                  c.matches ? 1 : 0)
            << c.stored << " against " << c.directory;
        if (c.matches) {
            EXPECT_EQ(id, 7);
            EXPECT_EQ(user, "user0");
            EXPECT_EQ(attributes, 4);
        }
    }
}

TEST_F(MountPathTest, LookupByIds)
{
    // The arguments are index, path, Id, origin cell, origin mount id. Only entry 1 has origin ids
    // that differ from its own cell and id.
    putEntry(0, "/a", 10, 2, 10);
    putEntry(1, "/b", 11, 5, 30);
    putEntry(2, "/c", 12, 2, 40);
    put(kSection, "nNumberOfMagMountPaths", "3");
    KWPI_FileSystemAgent agent;
    std::string path, user, pass, props;
    int mpType = 0, deviceType = 0, accessType = 0, attributes = 0;
    unsigned int index = 99;

    // (11, 2) finds entry 1 by its Id and sets index to 1. (30, 5) finds the same entry through
    // its origin mount id 30 and origin cell 5.
    EXPECT_EQ(agent.getMagneticMountPathInfo(11, 2, path, user, pass, mpType, deviceType, accessType, attributes,
                                             props, index),
              1);
    EXPECT_EQ(path, "/b");
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(agent.getMagneticMountPathInfo(30, 5, path, user, pass, mpType, deviceType, accessType, attributes,
                                             props, index),
              1);
    EXPECT_EQ(path, "/b") << "another cell matches on its origin ids";
    EXPECT_EQ(agent.getMagneticMountPathInfo(30, 2, path, user, pass, mpType, deviceType), 0)
        << "no retry without the switch";

    // With this switch on, a failed lookup is tried again by origin mount id. The cases show the
    // retry happening only for cell 2: (40, 2) finds entry 2 and logs the retry, (12, 5) logs
    // nothing, and (30, 2) still fails because entry 1's origin cell is 5.
    put(kStowhand, "nEnableMPIDLookupWithOrigMPID", "1");
    {
        ScopedCapturingDebugLog log;
        EXPECT_EQ(agent.getMagneticMountPathInfo(12, 5, path, user, pass, mpType, deviceType, accessType), 0)
            << "Id 12 is in cell 2, not 5";
        EXPECT_TRUE(errors(log).empty()) << "no retry outside cell 2";
    }
    ScopedCapturingDebugLog log;
    path.clear();
    EXPECT_EQ(agent.getMagneticMountPathInfo(40, 2, path, user, pass, mpType, deviceType, accessType, attributes,
                                             props, index),
              1);
    EXPECT_EQ(path, "/c");
    EXPECT_EQ(index, 2u);
    EXPECT_TRUE(logged(log, "Lookup failed for MPID [40], retrying with origMPID as registry for mpid lookup with "
                            "origMPID enabled"));
    EXPECT_EQ(agent.getMagneticMountPathInfo(30, 2, path, user, pass, mpType, deviceType), 0)
        << "the retry asks for origin cell 2";

    // The record forms, under the machine lock of the mount paths.
    KWPI_FileSystemAgent::SMountPath record;
    // The record form fills the id, the cell from the query, the path, the user and the access
    // type, and leaves the origin mount id at 0.
    EXPECT_EQ(agent.getMagneticMountPath(11, 2, &record), 1);
    EXPECT_EQ(record.mountPathId, 11);
    EXPECT_EQ(record.nexCellId, 2);
    EXPECT_EQ(record.path, "/b");
    EXPECT_EQ(record.user, "user1");
    EXPECT_EQ(record.deviceAccessType, 3);
    EXPECT_EQ(record.origMountPathId, 0) << "not filled";

    // The list starts with one element, and the count is raised to 4 while only three entries
    // exist. The three readable entries are appended and the fourth is skipped. In this form the
    // origin ids are filled and the cell stays 0.
    std::list<KWPI_FileSystemAgent::SMountPath> all(1);
    put(kSection, "nNumberOfMagMountPaths", "4");
    EXPECT_TRUE(agent.getAllMagneticMountPaths(&all));
    ASSERT_EQ(all.size(), 4u) << "appended to what was there; the unreadable fourth is skipped";
    all.pop_front();
    std::vector<KWPI_FileSystemAgent::SMountPath> got(all.begin(), all.end());
    EXPECT_EQ(got[1].path, "/b");
    EXPECT_EQ(got[1].mountPathId, 11);
    EXPECT_EQ(got[1].origMountPathId, 30);
    EXPECT_EQ(got[1].origNexCellId, 5);
    EXPECT_EQ(got[1].nexCellId, 0);
    EXPECT_EQ(got[2].attributes, 4);
}

TEST_F(MountPathTest, ClearingAndDrivePaths)
{
    KWPI_FileSystemAgent agent;
    // Clearing an empty list still succeeds and writes a count of 0.
    EXPECT_EQ(agent.clearMagneticMountPaths(), 1);
    EXPECT_EQ(stored(kSection, "nNumberOfMagMountPaths"), "0");

    putEntry(0, "/a", 1, 2, 1);
    putEntry(1, "/b", 2, 2, 2);
    put(kSection, "nNumberOfMagMountPaths", "2");
    EXPECT_EQ(agent.getMagneticMountPathCount(), 2);
    // Clearing removes both the sMagneticMountPathN values and the per-index keys.
    EXPECT_EQ(agent.clearMagneticMountPaths(), 1);
    EXPECT_EQ(agent.getMagneticMountPathCount(), 0);
    EXPECT_EQ(stored(kSection, "sMagneticMountPath1"), "<none>");
    EXPECT_FALSE(keyExists(kStowhand + "/0"));
    EXPECT_FALSE(keyExists(kStowhand + "/1"));

    // A drive path goes into its own key, sPnPDrivePathN, as the value Path. The count is written
    // separately, clearing removes the key, and a null path fails with 0.
    EXPECT_EQ(agent.setPnPDrivePath(0, 5, "/media/usb0"), 1);
    EXPECT_EQ(agent.setPnPDrivePathCount(1), 1);
    EXPECT_EQ(stored(kStowhand + "/sPnPDrivePath0", "Path"), "/media/usb0");
    char buffer[32];
    int size = sizeof buffer;
    int id = 0;
    EXPECT_EQ(agent.getPnPDrivePath(buffer, &size, 0, &id), 1);
    EXPECT_STREQ(buffer, "/media/usb0");
    EXPECT_EQ(id, 5);
    EXPECT_EQ(agent.getPnPDrivePathCount(), 1);
    EXPECT_EQ(agent.clearPnPDrivePaths(), 1);
    EXPECT_EQ(agent.getPnPDrivePathCount(), 0);
    EXPECT_FALSE(keyExists(kStowhand + "/sPnPDrivePath0"));
    EXPECT_EQ(agent.setPnPDrivePath(1, 5, nullptr), 0);
}

TEST_F(FileSystemAgentTest, MovedPathsStayDense)
{
    KWPI_FileSystemAgent agent;
    // Deleting from an empty list returns 0.
    EXPECT_EQ(agent.deleteMovedMagneticMountPath("/none"), 0) << "empty list";
    for (const char* path : {"/m/1", "/m/2", "/m/3"})
        EXPECT_EQ(agent.addMovedMagneticMountPath(path), 1);
    EXPECT_EQ(agent.getMovedMagneticMountPathCount(), 3);

    EXPECT_EQ(agent.deleteMovedMagneticMountPath("/m/4"), 0);
    EXPECT_EQ(agent.getMovedMagneticMountPathCount(), 3) << "an unlisted path changes nothing";

    // Deleting "/m/2" moves the last entry "/m/3" into index 1 and removes the last value, so
    // indexes stay 0 to count-1.
    EXPECT_EQ(agent.deleteMovedMagneticMountPath("/m/2"), 1);
    EXPECT_EQ(agent.getMovedMagneticMountPathCount(), 2);
    char buffer[16];
    int size = sizeof buffer;
    EXPECT_EQ(agent.getMovedMagneticMountPath(buffer, &size, 1), 1);
    EXPECT_STREQ(buffer, "/m/3") << "the last entry moves into the gap";
    EXPECT_EQ(stored(kSection, "sMovedMagneticMountPath2"), "<none>");

    // Deleting the entry that is now last only shrinks the list.
    EXPECT_EQ(agent.deleteMovedMagneticMountPath("/m/3"), 1);
    EXPECT_EQ(agent.getMovedMagneticMountPathCount(), 1);
    size = sizeof buffer;
    EXPECT_EQ(agent.getMovedMagneticMountPath(buffer, &size, 0), 1);
    EXPECT_STREQ(buffer, "/m/1");
    size = sizeof buffer;
    // An index past the count fails with -3, and a null buffer fails with 0.
    EXPECT_EQ(agent.getMovedMagneticMountPath(buffer, &size, 1), 0);
    EXPECT_EQ(agent.lastErrorCode, -3);
    EXPECT_EQ(agent.getMovedMagneticMountPath(nullptr, &size, 0), 0);
    EXPECT_EQ(agent.setMovedMagneticMountPathCount(0), 1);
    EXPECT_EQ(agent.getMovedMagneticMountPathCount(), 0);
}

TEST_F(FileSystemAgentTest, DolmAccessPaths)
{
    KWPI_FileSystemAgent agent;
    std::vector<std::string> paths{"kept"};
    // A count of 0 gives true and adds nothing to the vector.
    EXPECT_TRUE(agent.getAllDOLMAccessPath(paths, true)) << "count 0";
    EXPECT_EQ(paths.size(), 1u);

    put(kSection, "nNumberOfDOLMAccessPath", "3");
    put(kSection, "sDOLMAccessPath0", "/dolm/0");
    // The count says 3 but only entry 0 exists. The read appends "/dolm/0", then fails with -3,
    // and keeps what it had appended.
    EXPECT_FALSE(agent.getAllDOLMAccessPath(paths, false));
    EXPECT_EQ(paths, (std::vector<std::string>{"kept", "/dolm/0"}));
    EXPECT_EQ(agent.lastErrorCode, -3);

    // Clearing removes the stored values and sets the count to 0. Adds then append in order, so
    // the read gives them back as they were added.
    EXPECT_TRUE(agent.clearAllDOLMAccesspaths(true));
    EXPECT_EQ(agent.getDOLMAccessPathCount(), 0);
    EXPECT_EQ(stored(kSection, "sDOLMAccessPath0"), "<none>");
    EXPECT_TRUE(agent.addDOLMAccessPath("/dolm/a", true));
    EXPECT_TRUE(agent.addDOLMAccessPath("/dolm/b", false));
    paths.clear();
    EXPECT_TRUE(agent.getAllDOLMAccessPath(paths, true));
    EXPECT_EQ(paths, (std::vector<std::string>{"/dolm/a", "/dolm/b"}));
    // Setting the count to 1 leaves one entry visible through the count getter.
    EXPECT_EQ(agent.setDOLMAccessPathCount(1), 1);
    EXPECT_EQ(agent.getDOLMAccessPathCount(), 1);
}

}  // namespace kwpi_file_system_agent_test

// The storage host role accessor.
#include "config/KWPI_Stowhand.h"

#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"

namespace kwpi_stowhand_test {

const std::string kInstance = "Orvanta/Instance001/";
const std::string kStowhand = kInstance + "Stowhand";
const std::string kClient = kInstance + "Machines/c1";

class StowhandTest : public InstanceTest {
protected:
    void SetUp() override
    {
        InstanceTest::SetUp();
        // Every case starts with nPLATTYPE 2, under which the accessor answers as a storage host;
        // the cases that rewrite it to 4 show the accessor refusing.
        put(kInstance + "Base", "nPLATTYPE", "2");
    }
};

TEST_F(StowhandTest, ClientDirectories)
{
    KWPI_Stowhand sh;
    // Seeded with "x" so the next expectation proves a failed lookup empties the buffer; the
    // lookup fails with lastErrorCode -2 because c1 has no dFSINDEXCACHE yet.
    char buf[8] = "x";
    EXPECT_FALSE(sh.getIndexCacheDirectory("c1", buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(sh.lastErrorCode, -2);

    put(kClient, "dFSINDEXCACHE", "/1234567");
    // "/1234567" is 8 characters, so an 8-byte buffer leaves no room for the terminator and the
    // call fails and clears buf, while the 9-byte room below succeeds.
    EXPECT_FALSE(sh.getIndexCacheDirectory("c1", buf, 8)) << "a length equal to the size does not fit";
    EXPECT_STREQ(buf, "");
    char room[9];
    EXPECT_TRUE(sh.getIndexCacheDirectory("c1", room, sizeof room));
    EXPECT_STREQ(room, "/1234567");
    // The bufferless overload returns the path as a C string, or nullptr when the machine is not a
    // storage host, as the last expectation shows.
    EXPECT_STREQ(sh.getIndexCacheDirectory("c1"), "/1234567");

    std::string logs;
    // c1 has no logs directory yet, so the answer is its dFSINDEXCACHE; once
    // setIndexLogsCacheDirectory stores "/logs" that value wins, and c2, which has neither,
    // returns false.
    EXPECT_TRUE(sh.getIndexLogsCacheDirectory("c1", logs)) << "falls back to the index cache";
    EXPECT_EQ(logs, "/1234567");
    EXPECT_EQ(sh.setIndexLogsCacheDirectory("c1", "/logs"), 0);
    EXPECT_TRUE(sh.getIndexLogsCacheDirectory("c1", logs));
    EXPECT_EQ(logs, "/logs");
    EXPECT_FALSE(sh.getIndexLogsCacheDirectory("c2", logs));

    std::string local;
    // The overloads that take a value name read and write any per-client path the same way: an
    // unset name reads as nullptr, and a null client, value name or path makes the setter return
    // -1.
    EXPECT_EQ(sh.getIndexCacheDirectory("c1", "sLOCALINDEXCACHEPATH", local), nullptr);
    EXPECT_EQ(sh.setIndexCacheDirectory("c1", "sLOCALINDEXCACHEPATH", "/local"), 0);
    EXPECT_STREQ(sh.getIndexCacheDirectory("c1", "sLOCALINDEXCACHEPATH", local), "/local");
    EXPECT_EQ(sh.setIndexCacheDirectory(nullptr, "dFSINDEXCACHE", "/x"), -1);
    EXPECT_EQ(sh.setIndexCacheDirectory("c1", nullptr, "/x"), -1);
    EXPECT_EQ(sh.setIndexCacheDirectory("c1", "dFSINDEXCACHE", nullptr), -1);

    // A fresh accessor built after the platform is set to 4 refuses the lookup with nullptr.
    put(kInstance + "Base", "nPLATTYPE", "4");
    EXPECT_EQ(KWPI_Stowhand().getIndexCacheDirectory("c1"), nullptr) << "not a storage host";
}

TEST_F(StowhandTest, IndexingUser)
{
    KWPI_Stowhand sh;
    EXPECT_EQ(sh.setIndexingUserName("c1", nullptr), -1);
    EXPECT_EQ(stored(kClient, "sINDEXINGUSER"), "<none>");
    EXPECT_EQ(sh.setIndexingUserPwd("c1", nullptr), -1);
    EXPECT_EQ(sh.setIndexingUserName(nullptr, const_cast<char*>("u")), -1);

    // Non-const arrays because the setters take char*; the literal passed just above needed a
    // const_cast for the same reason.
    char name[] = "indexer";
    char password[] = "pa ss";
    EXPECT_EQ(sh.setIndexingUserName("c1", name), 0);
    EXPECT_EQ(sh.setIndexingUserPwd("c1", password), 0);
    EXPECT_EQ(stored(kClient, "sINDEXINGPASSWORD"), "pa ss") << "kept as given: other processes read it so";

    char buf[16] = "x";
    EXPECT_EQ(sh.getIndexingUserName("c1", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "indexer");
    EXPECT_EQ(sh.getIndexingUserPwd("c1", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "pa ss");
    // "indexer" needs 8 bytes with its terminator, so a 4-byte buffer fails with -4, empties buf
    // and leaves -4 in lastErrorCode; a null buffer gives -1 and the unknown client c2 gives -2.
    EXPECT_EQ(sh.getIndexingUserName("c1", buf, 4), -4);
    EXPECT_STREQ(buf, "") << "emptied first";
    EXPECT_EQ(sh.lastErrorCode, -4);
    EXPECT_EQ(sh.getIndexingUserPwd("c1", nullptr, 4), -1);
    EXPECT_EQ(sh.getIndexingUserName("c2", buf, sizeof buf), -2);
}

TEST_F(StowhandTest, Roles)
{
    KWPI_Stowhand sh;
    int mask = 77;
    bool enabled = true;
    // Before any roles are stored both getters return false and leave their out-parameters as
    // given, 77 and true.
    EXPECT_FALSE(sh.getStowhandRoles(mask));
    EXPECT_EQ(mask, 77);
    EXPECT_FALSE(sh.areRolesEnabledOnSH(1, enabled));
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(sh.setStowhandRoles(0x6));
    EXPECT_TRUE(sh.getStowhandRoles(mask));
    EXPECT_EQ(mask, 6);
    // With 0x6 stored, 0x9 shares no bit (0x9 & 0x6 == 0) and reports false, while 0xC shares bit
    // 0x4 and reports true although its bit 0x8 is clear, so any overlapping bit counts as
    // enabled.
    EXPECT_TRUE(sh.areRolesEnabledOnSH(0x9, enabled));
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(sh.areRolesEnabledOnSH(0xC, enabled));
    EXPECT_TRUE(enabled);
}

TEST_F(StowhandTest, PlainSettings)
{
    KWPI_Stowhand sh;
    // Absent answers.
    EXPECT_EQ(sh.getICLCheckIntervalInMinutes(), 0xFFFFFFFFu);
    // Absent values differ by getter: five of these return 0xFFFFFFFF, getDMMaxReadRetry and
    // getJobMgrUpdataTimeInterval return 0, and the boolean getter returns false.
    EXPECT_EQ(sh.IsICLCheckingDisabled(), 0xFFFFFFFFu);
    EXPECT_EQ(sh.getDMMaxReadRetry(), 0u);
    EXPECT_EQ(sh.getStandaloneMountThreshold(), 0xFFFFFFFFu);
    EXPECT_EQ(sh.getSCSIUpdateIntervalSeconds(), 0xFFFFFFFFu);
    EXPECT_EQ(sh.getDataPathUpdateIntervalMinutes(), 0xFFFFFFFFu);
    EXPECT_EQ(sh.getJobMgrUpdataTimeInterval(false), 0u);
    EXPECT_FALSE(sh.getDMCloseChunkImmediately());
    EXPECT_EQ(sh.lastErrorCode, -2) << "no Stowhand key yet";
    EXPECT_EQ(sh.getPrePostDriveCommandFileName(), nullptr);

    // IsICLCheckingDisabled maps the stored 5 to 1, and every boolean getter below answers true
    // for a stored "0".
    put(kStowhand, "DoNotCheckICLValidility", "5");
    put(kStowhand, "ICLCheckIntervalMinutes", "15");
    put(kStowhand, "DataMoverCloseChunkImmediately", "0");
    put(kStowhand, "DataMoverDoNotWriteToMedia", "0");
    put(kStowhand, "DoNotFailCleaningReq", "0");
    put(kStowhand, "SyncWriteFileMark", "0");
    put(kStowhand, "DisableTapeAlert", "0");
    put(kStowhand, "UpdateJobManagerIntervalInSeconds", "60");
    put(kStowhand, "dRUNDRIVEPREPOSTCMD", "/cmd");
    EXPECT_EQ(sh.IsICLCheckingDisabled(), 1u);
    EXPECT_EQ(sh.getICLCheckIntervalInMinutes(), 15u);
    EXPECT_TRUE(sh.getDMCloseChunkImmediately()) << "present, even holding 0";
    EXPECT_TRUE(sh.getDMDoNotWriteToMedia());
    EXPECT_TRUE(sh.getDoNotFailCleaningReq());
    EXPECT_TRUE(sh.getSyncWriteFileMark());
    EXPECT_TRUE(sh.getDisableTapeAlert());
    EXPECT_EQ(sh.getJobMgrUpdataTimeInterval(false), 60u);
    EXPECT_STREQ(sh.getPrePostDriveCommandFileName(), "/cmd");
    // The earlier nullptr answer was not kept, since the call after the put read "/cmd"; from then
    // on the found name is returned even after dRUNDRIVEPREPOSTCMD changes.
    put(kStowhand, "dRUNDRIVEPREPOSTCMD", "/other");
    EXPECT_STREQ(sh.getPrePostDriveCommandFileName(), "/cmd") << "cached";

    put(kInstance + "Base", "nPLATTYPE", "4");
    // An accessor built after nPLATTYPE becomes 4 gives each getter its absent value although the
    // Stowhand values still exist, yet setStowhandRoles still succeeds.
    KWPI_Stowhand client;
    EXPECT_EQ(client.getICLCheckIntervalInMinutes(), 0xFFFFFFFFu);
    EXPECT_FALSE(client.getDMCloseChunkImmediately());
    EXPECT_EQ(client.getJobMgrUpdataTimeInterval(true), 0u);
    EXPECT_EQ(client.getPrePostDriveCommandFileName(), nullptr);
    EXPECT_EQ(client.getCloseChunkTimeout(true), 0u);
    int mask = 0;
    EXPECT_FALSE(client.getStowhandRoles(mask)) << "missing";
    EXPECT_TRUE(client.setStowhandRoles(1)) << "the roles mask has no role check";
}

TEST_F(StowhandTest, CachedSettings)
{
    KWPI_Stowhand sh;
    // No nCloseChunkTimeoutSeconds exists, so the first read yields 120; false then returns that
    // kept value and only true reads the new 30.
    EXPECT_EQ(sh.getCloseChunkTimeout(false), 120u) << "the first call reads";
    put(kStowhand, "nCloseChunkTimeoutSeconds", "30");
    EXPECT_EQ(sh.getCloseChunkTimeout(false), 120u) << "kept";
    EXPECT_EQ(sh.getCloseChunkTimeout(true), 30u);

    put(kStowhand, "DataMoverMaxMountRetryValue", "4");
    put(kStowhand, "DoNotCheckForEndOfTapeAfterSeek", "1");
    // Both getters read on true, but with false they return 0 although 4 and 1 were just read,
    // unlike getCloseChunkTimeout.
    EXPECT_EQ(sh.getDMMaxMountRetry(true), 4u);
    EXPECT_EQ(sh.getDMMaxMountRetry(false), 0u) << "never answers from a cache";
    EXPECT_EQ(sh.getDoNotCheckForEndofTapeAfterSeek(true), 1u);
    EXPECT_EQ(sh.getDoNotCheckForEndofTapeAfterSeek(false), 0u);

    // The first false call on the absent value returns 0xFFFFFFFF and the second returns 0; after
    // true reads 9, false returns 9 as well.
    EXPECT_EQ(sh.getDMMaxRetrySleepTime(false), 0xFFFFFFFFu) << "absent";
    EXPECT_EQ(sh.getDMMaxRetrySleepTime(false), 0u) << "a failed read keeps 0";
    put(kStowhand, "DataMoverMaxMountRetrySleepTime", "9");
    EXPECT_EQ(sh.getDMMaxRetrySleepTime(true), 9u);
    EXPECT_EQ(sh.getDMMaxRetrySleepTime(false), 9u);

    // OrvantaCalculatedSpace is kept after its first read of 3, so only true picks up the later 5.
    put(kStowhand, "OrvantaCalculatedSpace", "3");
    put(kStowhand, "OrvantaFileMarkCaching", "1");
    EXPECT_EQ(sh.getOrvantaCalculatedSpace(false), 3u);
    EXPECT_EQ(sh.IsFileMarkCachingDisabled(false), 1u);
    put(kStowhand, "OrvantaCalculatedSpace", "5");
    EXPECT_EQ(sh.getOrvantaCalculatedSpace(false), 3u);
    EXPECT_EQ(sh.getOrvantaCalculatedSpace(true), 5u);

    // An absent resync time yields 0, and a kept 0 does not stop the next false call from reading
    // 11; the non-zero 11 is then kept until true reads 12.
    EXPECT_EQ(sh.getKWSHResyncTime(false), 0u);
    put(kStowhand, "nKWSHResyncTime", "11");
    EXPECT_EQ(sh.getKWSHResyncTime(false), 11u) << "a cache of 0 reads again";
    put(kStowhand, "nKWSHResyncTime", "12");
    EXPECT_EQ(sh.getKWSHResyncTime(false), 11u);
    EXPECT_EQ(sh.getKWSHResyncTime(true), 12u);
}

}  // namespace kwpi_stowhand_test

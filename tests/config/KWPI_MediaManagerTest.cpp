// The media manager's and the resource manager's settings.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_MediaManager.h"
#include "config/KWPI_ResourceManager.h"

namespace kwpi_media_manager_test {

// The section key paths, relative to the root of the test registry.
const std::string kInstance = "Orvanta/Instance001/";
const std::string kMediaManager = kInstance + "MediaManager";
const std::string kResourceManager = kInstance + "ResourceManager";

// The sections exist, so a missing value is reported as such (-3).
class MediaManagerTest : public InstanceTest {
protected:
    void SetUp() override
    {
        InstanceTest::SetUp();
        // No getter reads nUnrelated; it is written only so that each section's key exists.
        put(kMediaManager, "nUnrelated", "1");
        put(kResourceManager, "nUnrelated", "1");
    }
};

TEST_F(MediaManagerTest, GettersGiveTheirDefaultsWhenMissing)
{
    KWPI_MediaManager mm;
    struct Case {
        int (KWPI_MediaManager::*getter)();
        const char* name;
        int missing;
    };
    // Each getter paired with the value name it reads and what it returns when that value is
    // missing.
    const Case cases[] = {
        {&KWPI_MediaManager::getBlindReserveRetryTime, "nBlindReserveRetryTime", -1},
        {&KWPI_MediaManager::getBlindInventoryNoOfDrivesToBeUsed, "nBlindInventoryNoOfDrivesToBeUsed", -1},
        {&KWPI_MediaManager::getAutoStuckTapeRecoveryIntervalMin, "nAutoStuckTapeRecoveryIntervalMin", -1},
        {&KWPI_MediaManager::getAutoStuckSnapShotRecoveryIntervalMin, "nAutoStuckSnapShotRecoveryIntervalMin", -1},
        {&KWPI_MediaManager::getGRCSharedSHUpdateIntervalMin, "nGRCSharedSHUpdateIntervalMin", 30},
        {&KWPI_MediaManager::getScsi2ReleaseIntervalMin, "nReleaseScsi2ReservationsIntervalMin", 30},
        {&KWPI_MediaManager::getDriveCleanIntervalMin, "nDriveCleanIntervalMin", -1},
        {&KWPI_MediaManager::getMaxAttemptsForDriveRecovery, "nMaxAttemptsForDriveRecovery", -1},
        {&KWPI_MediaManager::getVTMaintainanceInterval, "nVTMaintainanceIntervalMin", 0},
        {&KWPI_MediaManager::getLogMemoryForDBInterface, "bLogMemoryForDBInterface", 0},
        {&KWPI_MediaManager::getLastMagneticMarkFullTime, "nLastMagneticVolumeMarkFullTime", 0},
    };
    for (const Case& c : cases) {
        // Resetting the code first makes sure the -3 checked below comes from this call.
        mm.lastErrorCode = 0;
        EXPECT_EQ((mm.*c.getter)(), c.missing) << c.name;
        EXPECT_EQ(mm.lastErrorCode, -3) << c.name;
        put(kMediaManager, c.name, "0");
        // A stored 0 is returned as 0, even by getters whose default is 30 or -1.
        EXPECT_EQ((mm.*c.getter)(), 0) << c.name << ": a stored 0 is a value";
        put(kMediaManager, c.name, "17");
        EXPECT_EQ((mm.*c.getter)(), 17) << c.name;
    }
}

TEST_F(MediaManagerTest, SwitchesSettersAndTheMarkFullTime)
{
    KWPI_MediaManager mm;
    EXPECT_STREQ(mm.sectionName, "MediaManager");
    // checkBooleanValue gives false when the value is missing and true for any non-zero number
    // such as 2.
    EXPECT_FALSE(mm.checkBooleanValue("bAny"));
    put(kMediaManager, "bAny", "2");
    EXPECT_TRUE(mm.checkBooleanValue("bAny"));
    EXPECT_FALSE(mm.shouldLockDRUMountPathBetweenJobs());
    put(kMediaManager, "bLockDRUMountPathBetweenJobs", "1");
    put(kMediaManager, "bSnapDeleteAdminThreadDisabled", "1");
    put(kMediaManager, "bGetSharedSHAdminThreadDisabled", "1");
    put(kMediaManager, "bSnapCleanupAdminThreadDisabled", "1");
    EXPECT_TRUE(mm.shouldLockDRUMountPathBetweenJobs());
    EXPECT_TRUE(mm.isSnapDeleteAdminThreadDisabled());
    EXPECT_TRUE(mm.isGRCGetSharedSHAdminThreadDisabled());
    EXPECT_TRUE(mm.isSnapCleanupAdminThreadDisabled());
    // getNumber returns 0 for a missing value.
    EXPECT_EQ(mm.getNumber("nAbsent"), 0);

    // The setter returns the value it wrote.
    EXPECT_EQ(mm.setAutoStuckTapeRecoveryIntervalMin(45), 45);
    EXPECT_EQ(mm.getAutoStuckTapeRecoveryIntervalMin(), 45);

    const time_t before = time(nullptr);
    // The call stores the current time and returns it, so the result is at least the time read
    // just before.
    const unsigned long marked = mm.setMagneticVolumeMarkFullTime();
    EXPECT_GE(static_cast<long long>(marked), static_cast<long long>(before));
    // The getter returns an int, so it is narrowed through uint32_t to compare with the unsigned
    // result.
    EXPECT_EQ(static_cast<unsigned long>(static_cast<uint32_t>(mm.getLastMagneticMarkFullTime())), marked);

    unsigned long word = 9;
    // setField returns the value and also writes it to the output word.
    EXPECT_EQ(mm.setField("nX", 7, &word), 7u);
    EXPECT_EQ(word, 7u);
    put(kMediaManager, "nNeg", "-1");
    // getNumber reads a stored negative number with its sign.
    EXPECT_EQ(mm.getNumber("nNeg"), -1);

    // A file where the section's key belongs makes writes fail.
    std::filesystem::remove_all(root + "/" + kMediaManager);
    // A plain file now stands where the section's key belongs.
    std::ofstream(root + "/" + kMediaManager) << "not a key";
    // Failed writes give -1 from the int setters, and 0 from setField and the mark-full setter;
    // setField also zeroes its output word.
    EXPECT_EQ(mm.setAutoStuckTapeRecoveryIntervalMin(45), -1);
    EXPECT_EQ(mm.setField("nX", 7, &word), 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(mm.setMagneticVolumeMarkFullTime(), 0u);
    EXPECT_EQ(mm.setMagPruneHostStatus(1, 2), -1);
    EXPECT_EQ(mm.lastErrorCode, -1);
}

TEST_F(MediaManagerTest, PruneStateLivesInPerIdSubkeys)
{
    KWPI_MediaManager mm;
    // With no per-id subkey, the getter returns 0 with code -2. An id as large as 4294967295 is
    // written in decimal as the subkey name.
    EXPECT_EQ(mm.getMagPruneMountPathStatus(4294967295ul), 0);
    EXPECT_EQ(mm.lastErrorCode, -2);
    // These prune setters return 0 on success, unlike the interval setters that return the value.
    EXPECT_EQ(mm.setMagPruneMountPathStatus(4294967295ul, 3), 0);
    EXPECT_EQ(stored(kMediaManager + "/MagPrune/MountPaths/4294967295", "nStatus"), "3");
    EXPECT_EQ(mm.getMagPruneMountPathStatus(4294967295ul), 3);

    EXPECT_EQ(mm.setMagPruneMountPathLastRetry(8, 100), 0);
    EXPECT_EQ(mm.setMagPruneHostStatus(12, 1), 0);
    EXPECT_EQ(mm.setMagPruneHostLastRetry(12, 200), 0);
    EXPECT_EQ(stored(kMediaManager + "/MagPrune/MountPaths/8", "nLastRetry"), "100");
    EXPECT_EQ(stored(kMediaManager + "/MagPrune/Hosts/12", "nStatus"), "1");
    EXPECT_EQ(stored(kMediaManager + "/MagPrune/Hosts/12", "nLastRetry"), "200");
    EXPECT_EQ(mm.getMagPruneMountPathLastRetry(8), 100);
    EXPECT_EQ(mm.getMagPruneHostStatus(12), 1);
    EXPECT_EQ(mm.getMagPruneHostLastRetry(12), 200);
    // Id 8 exists only under MountPaths, so the host getter finds nothing there and returns 0.
    EXPECT_EQ(mm.getMagPruneHostStatus(8), 0) << "hosts and mount paths are apart";
}

TEST_F(MediaManagerTest, ResourceManagerSettings)
{
    KWPI_ResourceManager rm;
    EXPECT_STREQ(rm.sectionName, "ResourceManager");
    // A missing value gives -1 with code -3, and a stored 0 is later returned as 0.
    EXPECT_EQ(rm.getInterruptDelayInterval(), -1);
    EXPECT_EQ(rm.lastErrorCode, -3);
    EXPECT_EQ(rm.getResourceReleaseIntervalMin(), -1);
    // The setter returns the value it wrote.
    EXPECT_EQ(rm.setResourceReleaseIntervalMin(15), 15);
    EXPECT_EQ(rm.getResourceReleaseIntervalMin(), 15);
    put(kResourceManager, "nInterruptDelayInterval", "0");
    EXPECT_EQ(rm.getInterruptDelayInterval(), 0);

    struct Case {
        bool (KWPI_ResourceManager::*getter)();
        const char* name;
    };
    const Case cases[] = {
        {&KWPI_ResourceManager::isRestoreCachingDisabled, "bDisableRestoreCaching"},
        {&KWPI_ResourceManager::isBackupCachingDisabled, "bDisableBackupCaching"},
        {&KWPI_ResourceManager::isForcedMultiplexingEnabled, "bForceMultiplex"},
        {&KWPI_ResourceManager::isIgnoreAuxCopyVersionCheck, "bIgnoreAuxCopyVersionCheck"},
        {&KWPI_ResourceManager::isIgnoreBackupVersionCheck, "bIgnoreBackupVersionCheck"},
        {&KWPI_ResourceManager::isIgnoreRestoreVersionCheck, "bIgnoreRestoreVersionCheck"},
        {&KWPI_ResourceManager::isTurnOffBestcaseReservation, "bTurnOffBestcaseReservation"},
    };
    for (const Case& c : cases) {
        // Each switch is false when missing or 0, and true for a non-zero value such as 2.
        EXPECT_FALSE((rm.*c.getter)()) << c.name;
        put(kResourceManager, c.name, "0");
        EXPECT_FALSE((rm.*c.getter)()) << c.name;
        put(kResourceManager, c.name, "2");
        EXPECT_TRUE((rm.*c.getter)()) << c.name;
    }
}

}  // namespace kwpi_media_manager_test

/*
 * Checks how KWPlatformInfo answers questions about installed packages, patch lists, the laptop
 * backup mode and a few single values, all read from the on-disk configuration tree that
 * InstanceTest builds under root. Each test writes keys or values with put or subkey below
 * Orvanta/Instance001, then asks a KWPlatformInfo, or a KWPI_PlatformBase role, and compares the
 * answer. The fixture resets the laptop caches around every test. IsCloudLaptopClient keeps its
 * answer across objects, so without the reset a cached answer from one test would decide the next.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "common/CapturingLogWriter.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPlatformInfo.h"

namespace kw_platform_info_packages_test {

// Prefix of the focused instance. It ends in a slash, so subkey and put can append key names to it
// directly.
const std::string kInstance = "Orvanta/Instance001/";

class PackagesTest : public InstanceTest {
protected:
    void SetUp() override
    {
        InstanceTest::SetUp();
        // The reset follows the base setup, so the first laptop question in a test reads this
        // test's tree rather than an answer cached earlier.
        KWPlatformInfo::resetLaptopCachesForTest();
    }
    void TearDown() override
    {
        // Clearing again here keeps a cached laptop answer from outliving the tree it was read
        // from.
        KWPlatformInfo::resetLaptopCachesForTest();
        InstanceTest::TearDown();
    }
    // Creates a key as a directory with no values. That is enough for the package readers, which
    // count subkey names.
    void subkey(const std::string& key) { std::filesystem::create_directories(root + "/" + kInstance + key); }
};

TEST_F(PackagesTest, InstalledPackageLists)
{
    KWPlatformInfo info;
    // The stale 7 shows that a failed read still empties the output vector.
    std::vector<int> ids{7};
    EXPECT_FALSE(info.GetListOfInstalledPackages(ids)) << "no Installer/Subsystems key";
    EXPECT_TRUE(ids.empty());

    // Every name goes both into the instance-wide list and under machine vm1, so both readers see
    // the same names. "Temp" is the one that is not a number.
    for (const char* name : {"1301", "1305", "Temp"}) {
        subkey(std::string("Installer/Subsystems/") + name);
        subkey(std::string("Installer/Machines/vm1/Subsystems/") + name);
    }
    ASSERT_TRUE(info.GetListOfInstalledPackages(ids));
    std::sort(ids.begin(), ids.end());
    // Worked case: "1301" and "1305" give their numbers and "Temp" gives 0, so the sorted result
    // is {0, 1301, 1305}.
    EXPECT_EQ(ids, (std::vector<int>{0, 1301, 1305})) << "a name without a number is kept as 0";
    ASSERT_TRUE(info.GetListOfInstalledPackagesOnVM("vm1", ids));
    std::sort(ids.begin(), ids.end());
    // There is no 0 here although vm1 also has "Temp", so the VM reader drops names that are not
    // numbers.
    EXPECT_EQ(ids, (std::vector<int>{1301, 1305}));
    // An unknown machine and a null machine name both fail.
    EXPECT_FALSE(info.GetListOfInstalledPackagesOnVM("vm2", ids));
    EXPECT_FALSE(info.GetListOfInstalledPackagesOnVM(nullptr, ids));

    EXPECT_FALSE(info.IsFullSHInstalled()) << "no nINSTALL yet";
    put(kInstance + "Installer/Subsystems/1301", "nINSTALL", "2");
    // An nINSTALL of 2 does not count. The answer turns true only after both 1301 and 1305 hold 1.
    EXPECT_FALSE(info.IsFullSHInstalled());
    put(kInstance + "Installer/Subsystems/1301", "nINSTALL", "1");
    put(kInstance + "Installer/Subsystems/1305", "nINSTALL", "1");
    EXPECT_TRUE(info.IsFullSHInstalled());
    EXPECT_TRUE(info.IsCoreSHInstalled());
    // 1302 has no subkey, so it is not installed even though its neighbours are.
    EXPECT_FALSE(info.IsThisPackageInstalled(1302));
}

TEST_F(PackagesTest, PatchListWithServicePacks)
{
    // The same update list is reached through type 1, through type 74 of the gleaner role, and
    // through the name KWOvGLR.
    const std::string updates = kInstance + "Updates/KWOvGLR";
    // Each service-pack value lists the update numbers it contains. The number after "_SP" ranks
    // the packs.
    put(updates + "/ServicePacks", "x_SP2", "1,2");
    put(updates + "/ServicePacks", "x_SP10", "1,2,3");
    put(updates, "u_001", "Installed");
    put(updates, "u_002", "Obsoleted");
    put(updates, "u_005", "Installed");
    put(updates, "Nameless", "Installed");

    KWPlatformInfo info;
    // Trace: SP10 wins, so {1,2,3} is the baseline. Installed 001 lies inside the pack and is not
    // reported. Installed 005 lies outside it, so it is additional. 003 lies inside the pack but
    // has no entry, so it is missing. 002 is Obsoleted and is not reported as missing. "Nameless"
    // carries no number and is skipped.
    EXPECT_STREQ(info.getPatchList(1), "ServicePack:10;AdditionalUpdates:005;MissingUpdates:003")
        << "SP10 beats SP2: numbers, not texts, are compared";
    KWPI_PlatformBase role(KWPI_PlatformBase::KWPI_PLATFORM_GLEANER);
    EXPECT_STREQ(role.getPatchList(74), "ServicePack:10;AdditionalUpdates:005;MissingUpdates:003");
    EXPECT_STREQ(info.getPatchList(const_cast<char*>("kwovbase")), "") << "KWOvBase reads NexClient's updates";
    EXPECT_STREQ(info.getPatchList(const_cast<char*>("KWOvGLR")),
                 "ServicePack:10;AdditionalUpdates:005;MissingUpdates:003");

    // Equal numbers keep the first in name order; the text is read with base 0 ("010" is 8).
    put(updates + "/ServicePacks", "y_SP10", "010,0x9");
    put(updates + "/ServicePacks", "a_SP10", "010,0x9");
    // Trace: a_SP10 ties at 10 and sorts first, so its "010,0x9" gives {8, 9}. Installed 001 and
    // 005 both fall outside it and become additional, while 8 and 9 are missing.
    EXPECT_STREQ(info.getPatchList(1), "ServicePack:10;AdditionalUpdates:001,005;MissingUpdates:008,009");
}

TEST_F(PackagesTest, PatchListWithoutServicePacks)
{
    // This package is reached both as type 1002 and by the name KWOvSH.
    const std::string updates = kInstance + "Updates/Stowhand";
    put(updates, "u_12", "Installed");
    put(updates, "u_13", "Prevented");
    put(updates, "u_14", "Obsoleted");
    put(updates, "u_15", "Installed");
    KWPlatformInfo info;
    // With no ServicePacks key, the list is just the installed numbers joined by commas. The
    // Prevented 13 and the Obsoleted 14 are left out.
    EXPECT_STREQ(info.getPatchList(1002), "12,15");
    EXPECT_STREQ(info.getPatchList(const_cast<char*>("KWOvSH")), "12,15");
    EXPECT_STREQ(info.getPatchList(9999), "") << "a type without a package";
    EXPECT_STREQ(info.getPatchList(3), "") << "a package without updates";
}

TEST_F(PackagesTest, LaptopBackupMode)
{
    const std::string stowhand = kInstance + "Stowhand";
    KWPlatformInfo info;
    EXPECT_EQ(info.getLaptopBackupMode(), KWPI_LAPTOP_BACKUP_OFF) << "missing";

    // 3 is none of the known modes, so it reads as OFF and neither kind of job is allowed.
    put(stowhand, "LaptopBackupMode", "3");
    EXPECT_EQ(info.getLaptopBackupMode(), KWPI_LAPTOP_BACKUP_OFF);
    EXPECT_FALSE(info.IsClassicLaptopJobAllowed());
    EXPECT_FALSE(info.IsCloudLaptopJobAllowed());

    // Mode 1 is the classic mode (the log below shows 1 read as CLASSIC).
    put(stowhand, "LaptopBackupMode", "1");
    EXPECT_TRUE(info.IsClassicLaptopJobAllowed());
    EXPECT_FALSE(info.IsCloudLaptopJobAllowed());

    put(stowhand, "LaptopBackupMode", "2");
    // Mode 2 with the suspend flag set: cloud jobs are refused, yet the client still counts as a
    // cloud client.
    put(stowhand, "LaptopBackupSuspend", "1");
    EXPECT_FALSE(info.IsCloudLaptopJobAllowed()) << "suspended";
    EXPECT_TRUE(info.IsCloudLaptopClient());
    put(stowhand, "LaptopBackupMode", "1");
    EXPECT_TRUE(info.IsCloudLaptopClient()) << "known for the process";
    // The refresh reads the store again and finds mode 1, so it answers false. The plain query
    // above kept its cached true.
    EXPECT_FALSE(info.RefreshIsCloudLaptopClient());

    {
        // Two reads of the same mode log one line only. Setting a mode logs the write and then the
        // new mode.
        ScopedCapturingLogWriter writer;
        EXPECT_EQ(info.getLaptopBackupMode(), KWPI_LAPTOP_BACKUP_CLASSIC);
        EXPECT_EQ(info.getLaptopBackupMode(), KWPI_LAPTOP_BACKUP_CLASSIC);
        info.setLaptopBackupMode(KWPI_LAPTOP_BACKUP_OFF);
        std::vector<std::string> texts;
        for (const CapturedLine& line : writer->Lines())
            texts.push_back(line.text);
        EXPECT_EQ(texts, (std::vector<std::string>{"LaptopBackupMode MODE is 1. Set m_bScheduleLoaded to true",
                                                   "SET LaptopBackupMode MODE TO 0",
                                                   "LaptopBackupMode MODE is 0. Set m_bScheduleLoaded to false"}));
    }
    EXPECT_EQ(stored(stowhand, "LaptopBackupMode"), "0");

    // Setting the cloud mode answers the client question without a read, even when the write
    // fails.
    KWPlatformInfo unfocused(std::string(""));
    // An object with an empty focus cannot resolve the key, so nothing is stored. The cloud answer
    // is still recorded for the whole process, and the other object, info, reports it.
    unfocused.setLaptopBackupMode(KWPI_LAPTOP_BACKUP_CLOUD);
    EXPECT_EQ(stored(stowhand, "LaptopBackupMode"), "0");
    EXPECT_TRUE(info.IsCloudLaptopClient());
}

TEST_F(PackagesTest, SmallReaders)
{
    KWPlatformInfo info;
    // A missing language ID gives -1. A stored 0 is a real answer, distinct from missing.
    EXPECT_EQ(info.GetLanguageID(), -1);
    put(kInstance + "Base", "nLanguageID", "0");
    EXPECT_EQ(info.GetLanguageID(), 0);
    put(kInstance + "Base", "nLanguageID", "16");
    EXPECT_EQ(info.GetLanguageID(), 16);

    // A null name, a missing field and "0" all mean off. Any other number, such as 4, means on.
    EXPECT_FALSE(info.IsFeatureEnabled(nullptr));
    EXPECT_FALSE(info.IsFeatureEnabled("Dedup"));
    put(kInstance + "Features", "Dedup", "0");
    EXPECT_FALSE(info.IsFeatureEnabled("Dedup"));
    put(kInstance + "Features", "Dedup", "4");
    EXPECT_TRUE(info.IsFeatureEnabled("Dedup"));

    put(kInstance + "EventManager", "my_app_DEBUGLEVEL", "3");
    put(kInstance + "EventManager", "zero_DEBUGLEVEL", "0");
    // The field is named after the app plus "_DEBUGLEVEL". A space or a tab in the app name
    // matches an underscore in the field, so both spellings find my_app_DEBUGLEVEL. A stored 0
    // answers -1, the same as a missing field.
    EXPECT_EQ(info.getAppDebugLevel("my app"), 3);
    EXPECT_EQ(info.getAppDebugLevel("my\tapp"), 3);
    EXPECT_EQ(info.getAppDebugLevel("zero"), -1);
    EXPECT_EQ(info.getAppDebugLevel("missing"), -1);
    EXPECT_EQ(info.getAppDebugLevel(nullptr), -1);

    EXPECT_EQ(info.getBinarySetId(), 0);
    // The binary set ID sits on the instance key itself, not in a subkey, and defaults to 0.
    put("Orvanta/Instance001", "sBinarySetID", "19");
    EXPECT_EQ(info.getBinarySetId(), 19);
}

}  // namespace kw_platform_info_packages_test

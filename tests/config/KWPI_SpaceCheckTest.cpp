// The machine maintenance settings: space checks and housekeeping tasks.
#include "config/KWPI_SpaceCheck.h"

#include <list>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"

namespace kwpi_space_check_test {

// Store paths of the machine maintenance and Kwd sections of Instance001.
const std::string kInstance = "Orvanta/Instance001/";
const std::string kMaint = kInstance + "JyMachineMaint";
const std::string kKwd = kInstance + "Kwd";

// The sections exist, so a missing value is reported as such (-3).
class SpaceCheckTest : public InstanceTest {
protected:
    void SetUp() override
    {
        InstanceTest::SetUp();
        // Gleaner is the section that holds the mail role and SMTP path read in
        // OtherSectionsAndClientKeys.
        for (const char* section : {"JyMachineMaint", "Kwd", "Gleaner"})
            put(kInstance + section, "nUnrelated", "1");
    }
};

// Runs every getter of the maintenance section through the same steps: it gives its default when
// the value is missing, records -3, and then returns a stored 7.
TEST_F(SpaceCheckTest, SectionDefaultsAndStoredValues)
{
    KWPI_SpaceCheck sc;
    EXPECT_STREQ(sc.sectionName, "JyMachineMaint");
    struct Case {
        uint32_t (KWPI_SpaceCheck::*getter)();
        const char* name;
        uint32_t missing;
    };
    // Each row pairs a getter with its value name and its default. Defaults of 0 mean no limit is
    // set unless a value is stored.
    const Case cases[] = {
        {&KWPI_SpaceCheck::getOrvantaSpaceMin, "nORVANTA_MIN", 1024},
        {&KWPI_SpaceCheck::getOrvantaSpaceMax, "nORVANTA_MAX", 0},
        {&KWPI_SpaceCheck::getLogFilesSpaceMin, "nLogFiles_MIN", 1024},
        {&KWPI_SpaceCheck::getLogFilesSpaceMax, "nLogFiles_MAX", 0},
        {&KWPI_SpaceCheck::getOrvantaTempSpaceMin, "nORVANTATEMP_MIN", 1024},
        {&KWPI_SpaceCheck::getOrvantaTempSpaceMax, "nORVANTATEMP_MAX", 0},
        {&KWPI_SpaceCheck::getAgentSpaceMin, "nGLR_MIN", 0},
        {&KWPI_SpaceCheck::getAgentSpaceMax, "nGLR_MAX", 0},
        {&KWPI_SpaceCheck::getSysTempSpaceMin, "nSYSTEMP_MIN", 100},
        {&KWPI_SpaceCheck::getSysTempSpaceMax, "nSYSTEMP_MAX", 0},
        {&KWPI_SpaceCheck::getSysVarSpaceMin, "nSYSVAR_MIN", 1024},
        {&KWPI_SpaceCheck::getSysVarSpaceMax, "nSYSVAR_MAX", 0},
        {&KWPI_SpaceCheck::getOrvantaDBSpaceMin, "nORVANTADB_MIN", 2048},
        {&KWPI_SpaceCheck::getOrvantaDBSpaceMax, "nORVANTADB_MAX", 0},
        {&KWPI_SpaceCheck::getSMTPCacheSpaceMin, "nSMTP_MIN", 1024},
        {&KWPI_SpaceCheck::getSMTPCacheSpaceMax, "nSMTP_MAX", 0},
        {&KWPI_SpaceCheck::getCheckIndexCache, "bCHECK_INDEXCACHE", 0},
        {&KWPI_SpaceCheck::getCheckOrvanta, "bCHECK_ORVANTA", 1},
        {&KWPI_SpaceCheck::getCheckSystem, "bCHECK_SYSTEM", 1},
        {&KWPI_SpaceCheck::getCheckNonTarnwellDirectories, "bCHECK_NONKWDIR", 1},
        {&KWPI_SpaceCheck::getSpaceCheckIntervalMinutes, "nMACHINE_MAINT_INTERVAL_MINUTES", 1440},
        {&KWPI_SpaceCheck::getUseEvents, "bUSE_EVENTS", 1},
        {&KWPI_SpaceCheck::getEnableLogging, "bENABLE_LOG", 0},
        {&KWPI_SpaceCheck::getUseAlerts, "bALERT_ON_LOW_SPACE", 1},
        {&KWPI_SpaceCheck::getCheckForDataClassification, "bCHECK_DC", 1},
        {&KWPI_SpaceCheck::getSpaceThresholdPercentForDCVolumes, "nDC_THRESHOLD_PERC", 90},
        {&KWPI_SpaceCheck::shouldCheckAllVolumes, "bCHECK_ALLVOLS", 1},
        {&KWPI_SpaceCheck::getSpaceThresholdPercentForAllVolumes, "nCDR_ALLVOLS_THRESHOLD_PERC", 80},
        {&KWPI_SpaceCheck::getSpaceThresholdPercentForCIServer, "nCI_INSTALLDIR_THRESHOLD_PERC", 80},
        {&KWPI_SpaceCheck::getMinSpaceMBForCIServer, "nCI_INSTALLDIR_MINSPACE_MB", 10240},
        {&KWPI_SpaceCheck::getSpaceThresholdPercentForObjectServerCache, "nOBJSRV_CACHEDIR_THRESHOLD_PERC", 70},
        {&KWPI_SpaceCheck::getMinSpaceMBForObjectServerCache, "nOBJSRV_CACHEDIR_MINSPACE_MB", 10240},
        {&KWPI_SpaceCheck::getSpaceThresholdPercentForAnalyticsServer, "nANALYTICS_INDEXDIR_THRESHOLD_PERC", 80},
        {&KWPI_SpaceCheck::getMinSpaceMBForAnalyticsServer, "nANALYTICS_INDEXDIR_MINSPACE_MB", 10240},
        {&KWPI_SpaceCheck::getNumOfVX7CachedFilesToPrune, "nCI_WEBSERVER_CACHE_NUM_FILES_TO_PRUNE", 100},
        {&KWPI_SpaceCheck::shouldSyncADUserGUIDs, "bCHECK_ADGUIDS", 1},
        {&KWPI_SpaceCheck::shouldSyncADGroupGUIDs, "bCHECK_ADGROUPGUIDS", 1},
        {&KWPI_SpaceCheck::shouldSyncADGUIDsOnlyOnce, "bSYNC_ADGUID_STARTUP", 0},
        {&KWPI_SpaceCheck::getMinFreeSpacePercentage, "nMinFreeSpacePercentage", 4294967295u},
        {&KWPI_SpaceCheck::getMinFreeSpacePercentageForSmtpCacheDir, "nMinFreeSpacePercentageForSmtpCacheDir", 50},
    };
    for (const Case& c : cases) {
        // Reset before each row so that the -3 checked next comes from that getter.
        sc.lastErrorCode = 0;
        EXPECT_EQ((sc.*c.getter)(), c.missing) << c.name;
        EXPECT_EQ(sc.lastErrorCode, -3) << c.name;
        put(kMaint, c.name, "7");
        // The 7 is seen at once by the same object, so none of these getters caches its default.
        EXPECT_EQ((sc.*c.getter)(), 7u) << c.name;
    }
    put(kMaint, "nORVANTA_MIN", "-1");
    // A negative stored number wraps in 32 bits, so -1 cannot be told apart from 4294967295.
    EXPECT_EQ(sc.getOrvantaSpaceMin(), 4294967295u) << "numbers pass through 32 bits";
}

// Some values come from other sections. The mail role and SMTP path come from Gleaner, the
// binaries list from Kwd, and job-result limits from the per-client Machines section.
TEST_F(SpaceCheckTest, OtherSectionsAndClientKeys)
{
    KWPI_SpaceCheck sc;
    EXPECT_EQ(sc.getMailServerRole(), 0u);
    // Gleaner exists through SetUp, so both misses give their empty default and -3.
    EXPECT_EQ(sc.getSmtpCachePath(), "");
    EXPECT_EQ(sc.lastErrorCode, -3);
    put(kInstance + "Gleaner", "nMailServerRole", "2");
    put(kInstance + "Gleaner", "strSmtpMailboxPath", "/var/smtp");
    EXPECT_EQ(sc.getMailServerRole(), 2u);
    EXPECT_EQ(sc.getSmtpCachePath(), "/var/smtp");

    // The binaries-list read leaves lastErrorCode alone on a miss, which the preset 5 shows.
    sc.lastErrorCode = 5;
    EXPECT_EQ(sc.getHandCopiedBinariesList(), "");
    EXPECT_EQ(sc.lastErrorCode, 5) << "left as it is";
    put(kKwd, "HandCopiedBinaries", "a,b");
    EXPECT_EQ(sc.getHandCopiedBinariesList(), "a,b");

    // Machines/c1 has no section yet, so the defaults 1024 and 0 come back with -2.
    EXPECT_EQ(sc.getJobResultsSpaceMin("c1"), 1024u);
    EXPECT_EQ(sc.getJobResultsSpaceMax("c1"), 0u);
    EXPECT_EQ(sc.lastErrorCode, -2);
    put(kInstance + "Machines/c1", "nJOBRESULTS_MIN", "10");
    put(kInstance + "Machines/c1", "nJOBRESULTS_MAX", "20");
    EXPECT_EQ(sc.getJobResultsSpaceMin("c1"), 10u);
    EXPECT_EQ(sc.getJobResultsSpaceMax("c1"), 20u);
    // A null client name cannot form a key: the default is returned and -1 recorded.
    EXPECT_EQ(sc.getJobResultsSpaceMin(nullptr), 1024u);
    EXPECT_EQ(sc.lastErrorCode, -1);
}

// The validation interval is the stored value divided by the timer delta, with a floor of 1.
TEST_F(SpaceCheckTest, TimerPeriodAndValidationInterval)
{
    KWPI_SpaceCheck sc;
    EXPECT_EQ(sc.getSpaceCheckTimerDetla(), 60);
    EXPECT_EQ(sc.lastErrorCode, -3);
    put(kMaint, "nTimerDelta", "0");
    // A stored 0 delta is treated as missing, so the timer stays at 60.
    EXPECT_EQ(sc.getSpaceCheckTimerDetla(), 60) << "0 is taken as missing";

    EXPECT_EQ(sc.getInstallFilesValidationInterval(false), 1440u);
    EXPECT_EQ(sc.getInstallFilesValidationInterval(true), 30u);
    put(kKwd, "nInstallFileValidationInterval", "59");
    // 59 / 60 is 0, which is raised to 1; next, 600 / 60 gives 10.
    EXPECT_EQ(sc.getInstallFilesValidationInterval(false), 1u);
    put(kKwd, "nInstallFileValidationInterval", "600");
    EXPECT_EQ(sc.getInstallFilesValidationInterval(false), 10u);
    put(kMaint, "nTimerDelta", "120");
    EXPECT_EQ(sc.getSpaceCheckTimerDetla(), 120);
    // With the delta at 120, 600 / 120 gives 5, and the aggregate default falls from 30 to 15, as
    // 1800 divided by the delta would.
    EXPECT_EQ(sc.getInstallFilesValidationInterval(false), 5u);
    EXPECT_EQ(sc.getInstallFilesValidationInterval(true), 15u);
    put(kKwd, "nInstallFileValidationIntervalAgg", "125");
    // 125 / 120 truncates to 1.
    EXPECT_EQ(sc.getInstallFilesValidationInterval(true), 1u) << "integer division";
}

// A task is enabled by default and with any nonzero switch, and disabled only by a stored 0. Its
// timer uses a per-task default whenever the stored value is missing or 0.
TEST_F(SpaceCheckTest, TasksTheirSwitchesAndTimers)
{
    KWPI_SpaceCheck sc;
    EXPECT_TRUE(sc.isTaskEnable("UpdateSkewTime"));
    EXPECT_EQ(sc.lastErrorCode, -3);
    put(kMaint, "nEnabled_UpdateSkewTime", "0");
    EXPECT_FALSE(sc.isTaskEnable("UpdateSkewTime"));
    put(kMaint, "nEnabled_UpdateSkewTime", "3");
    EXPECT_TRUE(sc.isTaskEnable("UpdateSkewTime"));

    struct Case {
        const char* task;
        int missing;
    };
    const Case cases[] = {
        {"CheckForRansomware", 240},       {"CleanupIdleEventConnections", 20}, {"DirSpaceCheck", 1440},
        {"CheckForVolumeInformation", 1440}, {"UpdateSkewTime", 1440},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sc.getTaskTimer(c.task), c.missing) << c.task;
        put(kMaint, (std::string("nTimer_") + c.task).c_str(), "0");
        EXPECT_EQ(sc.getTaskTimer(c.task), c.missing) << c.task << ": 0 is taken as missing";
        put(kMaint, (std::string("nTimer_") + c.task).c_str(), "15");
        EXPECT_EQ(sc.getTaskTimer(c.task), 15) << c.task;
    }

    // The list starts with one entry to show that getAllTasks appends its eight task names after
    // the entries already there, in a fixed order.
    std::list<std::string> tasks{"first"};
    EXPECT_TRUE(sc.getAllTasks(tasks));
    const std::list<std::string> expected{"first",
                                          "DirSpaceCheck",
                                          "SystemDirSpaceCheck",
                                          "AllVolCDRSpaceCheck",
                                          "UpdateSkewTime",
                                          "NonKWDirSpaceCheck",
                                          "CleanupIdleEventConnections",
                                          "CheckForRansomware",
                                          "CheckForVolumeInformation"};
    EXPECT_EQ(tasks, expected);
}

// The debug level defaults to all bits set when missing, and a set value answers later reads until
// a forced read.
TEST_F(SpaceCheckTest, DebugLevelIsCachedWhileNonZero)
{
    KWPI_SpaceCheck sc;
    EXPECT_EQ(sc.getDebugLevel(false), 4294967295u);
    EXPECT_EQ(sc.lastErrorCode, -3);
    EXPECT_EQ(sc.setDebugLevel(5), 5u);
    put(kMaint, "nDEBUG", "9");
    EXPECT_EQ(sc.getDebugLevel(false), 5u) << "answered without a read";
    EXPECT_EQ(sc.getDebugLevel(true), 9u);

    // Replacing the section's directory with a plain file makes the next write fail.
    std::filesystem::remove_all(root + "/" + kMaint);
    std::ofstream(root + "/" + kMaint) << "not a key";
    EXPECT_EQ(sc.setDebugLevel(6), 0u);
    // The failed write returns 0, records -1 and clears the cached level to 0.
    EXPECT_EQ(sc.debugLevel, 0u);
    EXPECT_EQ(sc.lastErrorCode, -1);
}

}  // namespace kwpi_space_check_test

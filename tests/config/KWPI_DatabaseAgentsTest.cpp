// The settings of the SQL Server, SharePoint and Exchange mailbox agents.
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_ApplicationAgents.h"

namespace kwpi_database_agents_test {

// The trailing slash lets section names be appended directly to form keys for put and stored.
const std::string kInstance = "Orvanta/Instance001/";
const std::string kSql = kInstance + "MSSQLAgent";

using DatabaseAgentsTest = InstanceTest;

// Each getter reads the store on every call and copies a value it finds into its member; a missing
// value returns 0 with no error and leaves that member as it was.
TEST_F(DatabaseAgentsTest, SqlGettersReadEveryCallAndKeepWhatTheyRead)
{
    // An unrelated value makes the section key exist, so the test covers a missing value and not a
    // missing key.
    put(kSql, "nUnrelated", "1");
    KWPI_MSSqlAgent sql;
    struct Case {
        // Pointers to the getter and its cached member let one loop drive all twelve pairs.
        uint32_t (KWPI_MSSqlAgent::*getter)();
        const char* name;
        unsigned long KWPI_MSSqlAgent::*cache;
    };
    const Case cases[] = {
        {&KWPI_MSSqlAgent::vdiGetCmdTimeOut, "nVDIGETCMDTIMEOUT", &KWPI_MSSqlAgent::vdiGetCmdTimeOutValue},
        {&KWPI_MSSqlAgent::vdiBufferCount, "nVDIBUFFERCOUNT", &KWPI_MSSqlAgent::vdiBufferCountValue},
        {&KWPI_MSSqlAgent::vdiMaxTransferSize, "nVDIMAXTRANSFERSIZE", &KWPI_MSSqlAgent::vdiMaxTransferSizeValue},
        {&KWPI_MSSqlAgent::vdiBlockSize, "nVDIBLOCKSIZE", &KWPI_MSSqlAgent::vdiBlockSizeValue},
        {&KWPI_MSSqlAgent::bStopBackupOnFirstDbError, "bStopBackupOnFirstDbError",
         &KWPI_MSSqlAgent::stopBackupOnFirstDbErrorValue},
        {&KWPI_MSSqlAgent::sqlTimer, "nSQLTIMER", &KWPI_MSSqlAgent::sqlTimerValue},
        {&KWPI_MSSqlAgent::getSQLSMOFlags, "nSQLSMOFLAGS", &KWPI_MSSqlAgent::smoFlagsValue},
        {&KWPI_MSSqlAgent::collectFilePersists, "nCOLLECTFILEPERSIST", &KWPI_MSSqlAgent::collectFilePersistValue},
        {&KWPI_MSSqlAgent::logLevel, "nLogLevel", &KWPI_MSSqlAgent::logLevelValue},
        {&KWPI_MSSqlAgent::stopAutoDiscovery, "bStopAutoDiscovery", &KWPI_MSSqlAgent::stopAutoDiscoveryValue},
        {&KWPI_MSSqlAgent::enableVSSDifferential, "bEnableVSSDiff", &KWPI_MSSqlAgent::enableVSSDiffValue},
        {&KWPI_MSSqlAgent::isIgnoreNonExistantDB, "nIgnoreNonExistentDB",
         &KWPI_MSSqlAgent::ignoreNonExistentDBValue},
    };
    for (const Case& c : cases) {
        // Reset before each getter so an earlier error cannot hide or fake one.
        sql.lastErrorCode = 0;
        EXPECT_EQ((sql.*c.getter)(), 0u) << c.name;
        EXPECT_EQ(sql.lastErrorCode, 0) << c.name << ": a missing value is no error";
        put(kSql, c.name, "2");
        EXPECT_EQ((sql.*c.getter)(), 2u) << c.name << ": switches are not reduced to 0 or 1";
        EXPECT_EQ(sql.*c.cache, 2u) << c.name;
        // deleteField takes the section relative to the focused instance and removes only the
        // named value.
        KWPlatformInfo().deleteField("MSSQLAgent", c.name);
        EXPECT_EQ((sql.*c.getter)(), 0u) << c.name;
        EXPECT_EQ(sql.*c.cache, 2u) << c.name << ": a missing value leaves the cache";
    }
}

TEST_F(DatabaseAgentsTest, SqlSettersAndDeleters)
{
    // Each setter writes the store and its member and returns the value written; each deleter
    // returns 1 once the value is gone.
    KWPI_MSSqlAgent sql;
    EXPECT_EQ(sql.setVDIBufferCount(0), 0u);
    EXPECT_EQ(stored(kSql, "nVDIBUFFERCOUNT"), "0");
    EXPECT_EQ(sql.setVDIGetCmdTimeOut(600), 600u);
    EXPECT_EQ(sql.vdiGetCmdTimeOutValue, 600u);
    EXPECT_EQ(sql.setSQLTimer(30), 30u);
    EXPECT_EQ(sql.sqlTimer(), 30u);
    EXPECT_EQ(sql.deleteSQLTimer(), 1u);
    EXPECT_EQ(sql.sqlTimer(), 0u);
    EXPECT_EQ(sql.deleteVDIGetCmdTimeOut(), 1u);
    EXPECT_EQ(sql.deleteVDIBufferCount(), 1u);
    EXPECT_EQ(stored(kSql, "nVDIBUFFERCOUNT"), "<none>");

    // The section key is replaced by a plain file, so opening it fails.
    std::filesystem::remove_all(root + "/" + kSql);
    std::ofstream(root + "/" + kSql) << "not a key";
    // A failed set returns 0, zeroes the member and sets lastErrorCode to -1.
    EXPECT_EQ(sql.setVDIGetCmdTimeOut(700), 0u);
    EXPECT_EQ(sql.vdiGetCmdTimeOutValue, 0u);
    EXPECT_EQ(sql.lastErrorCode, -1);
    // Setting 0 returns 0 whether or not the write worked, so the return value alone cannot show
    // success for 0.
    EXPECT_EQ(sql.setVDIBufferCount(0), 0u);
    sql.lastErrorCode = 0;
    // A failed delete returns 0 and leaves a nonzero error code.
    EXPECT_EQ(sql.deleteSQLTimer(), 0u);
    EXPECT_NE(sql.lastErrorCode, 0);
}

TEST_F(DatabaseAgentsTest, SharePointKeepStagedFiles)
{
    // The two agents use different sections, MSSharePoint and MSSharepointDocAgent with its
    // lower-case p, so a flag in one does not reach the other.
    KWPI_MSSharePointAgent portal;
    KWPI_MSSharePointDocAgent documents;
    portal.lastErrorCode = 0;
    EXPECT_FALSE(portal.isKeepStagedFiles());
    EXPECT_EQ(portal.lastErrorCode, 0);
    // Any nonzero value counts as true, and the raw 3 is kept in keepStagedFiles.
    put(kInstance + "MSSharePoint", "bKEEPSTAGEDFILES", "3");
    EXPECT_TRUE(portal.isKeepStagedFiles());
    EXPECT_EQ(portal.keepStagedFiles, 3u);
    EXPECT_FALSE(documents.isKeepStagedFiles()) << "a section of its own";
    put(kInstance + "MSSharepointDocAgent", "bKEEPSTAGEDFILES", "0");
    EXPECT_FALSE(documents.isKeepStagedFiles());
    put(kInstance + "MSSharepointDocAgent", "bKEEPSTAGEDFILES", "1");
    EXPECT_TRUE(documents.isKeepStagedFiles());
}

TEST_F(DatabaseAgentsTest, ExchangeSingleInstanceTimeDifference)
{
    KWPI_MSExchangeMBAgent exchange;
    // With nothing stored the getter returns 26.
    EXPECT_EQ(exchange.getSingleInstanceTimeDiff(), 26u);
    EXPECT_EQ(exchange.setSingleInstanceTimeDiff(40), 40u);
    EXPECT_EQ(exchange.getSingleInstanceTimeDiff(), 26u) << "the setter leaves the kept value";
    // A new object reads the 40 the setter stored.
    EXPECT_EQ(KWPI_MSExchangeMBAgent().getSingleInstanceTimeDiff(), 40u);

    KWPI_MSExchangeMBAgent zero;
    EXPECT_EQ(zero.setSingleInstanceTimeDiff(0), 0u);
    // A kept 0 is not treated as a read value, so the next call reads the store again and finds
    // 12.
    EXPECT_EQ(zero.getSingleInstanceTimeDiff(), 0u);
    put(kInstance + "MSExchangeMBAgent", "nSingleInstanceTimeDifference", "12");
    EXPECT_EQ(zero.getSingleInstanceTimeDiff(), 12u) << "a stored 0 is read again";
}

}  // namespace kwpi_database_agents_test

// The SRM settings with their caches, and the NDMP interface settings of a storage host.
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_NDMPAPI.h"
#include "config/KWPI_Srm.h"

namespace kwpi_srm_test {

// Store paths of the SRM and NDMP_API sections of Instance001.
const std::string kInstance = "Orvanta/Instance001/";
const std::string kSrm = kInstance + "SRM";
const std::string kNdmp = kInstance + "NDMP_API";

// The section exists, so a missing value is reported as such (-3).
class SrmTest : public InstanceTest {
protected:
    void SetUp() override
    {
        InstanceTest::SetUp();
        put(kSrm, "nUnrelated", "1");
    }
};

// Each getter reports success with 0, passes the value out through its reference, and keeps a
// separate cache of any nonzero value it read.
TEST_F(SrmTest, EachGetterKeepsItsOwnNonZeroValue)
{
    put(kSrm, "nSPRemotingPort", "9000");
    put(kSrm, "nWinFSOVDCRetryCount", "4");
    KWPI_Srm srm;
    EXPECT_STREQ(srm.sectionName, "SRM");
    unsigned long value = 0;
    EXPECT_EQ(srm.getSPRemotingPort(value), 0);
    EXPECT_EQ(value, 9000u);
    EXPECT_EQ(srm.getWinFSOVDCRetryCount(value), 0);
    EXPECT_EQ(value, 4u);

    // Cached: neither a write of this object nor one of the store changes the answer.
    EXPECT_EQ(srm.setSPRemotingPort(9100), 0);
    EXPECT_EQ(stored(kSrm, "nSPRemotingPort"), "9100");
    EXPECT_EQ(srm.getSPRemotingPort(value), 0);
    EXPECT_EQ(value, 9000u);
    KWPI_Srm fresh;
    EXPECT_EQ(fresh.getSPRemotingPort(value), 0);
    EXPECT_EQ(value, 9100u);

    // A stored 0 is passed out but not cached, so the 3 written next is read on the following
    // call.
    put(kSrm, "nNASCLIRetryCount", "0");
    EXPECT_EQ(srm.getNASCliRetryCount(value), 0);
    EXPECT_EQ(value, 0u);
    put(kSrm, "nNASCLIRetryCount", "3");
    EXPECT_EQ(srm.getNASCliRetryCount(value), 0) << "a stored 0 is read again";
    EXPECT_EQ(value, 3u);
}

TEST_F(SrmTest, MissingValuesAndTheDomainName)
{
    KWPI_Srm srm;
    std::string domain = "unchanged";
    // On a miss the getter returns -1, records -3 and leaves the output untouched.
    EXPECT_EQ(srm.getExchangeDomainName(domain), -1);
    EXPECT_EQ(domain, "unchanged");
    EXPECT_EQ(srm.lastErrorCode, -3);
    EXPECT_EQ(srm.setExchangeDomainName("corp.example"), 0);
    EXPECT_EQ(srm.getExchangeDomainName(domain), 0);
    EXPECT_EQ(domain, "corp.example");

    struct Case {
        int (KWPI_Srm::*getter)(unsigned long&);
        int (KWPI_Srm::*setter)(unsigned long);
        const char* name;
    };
    const Case cases[] = {
        {&KWPI_Srm::getExchangeRemotingPort, &KWPI_Srm::setExchangeRemotingPort, "nExchangeRemotingPort"},
        {&KWPI_Srm::getExchangeRemotingRetryCount, &KWPI_Srm::setExchangeRemotingRetryCount,
         "nExchangeRemotingRetryCount"},
        {&KWPI_Srm::getNASCliRetryCount, &KWPI_Srm::setNASCliRetryCount, "nNASCLIRetryCount"},
        {&KWPI_Srm::getNASCliTimeoutSeconds, &KWPI_Srm::setNASCliTimeoutSeconds, "nNASCLITimeoutSeconds"},
        {&KWPI_Srm::getSPRemotingPort, &KWPI_Srm::setSPRemotingPort, "nSPRemotingPort"},
        {&KWPI_Srm::getWinFSOVDCRetryCount, &KWPI_Srm::setWinFSOVDCRetryCount, "nWinFSOVDCRetryCount"},
        {&KWPI_Srm::getWinFSOVDCRetryWaitTime, &KWPI_Srm::setWinFSOVDCRetryWaitTime, "nWinFSOVDCRetryWaitTime"},
    };
    // Each row starts from a missing value, since nothing is stored in this test before its own
    // setter runs.
    for (const Case& c : cases) {
        unsigned long value = 77;
        srm.lastErrorCode = 0;
        EXPECT_EQ((srm.*c.getter)(value), -1) << c.name;
        EXPECT_EQ(value, 77u) << c.name;
        EXPECT_EQ(srm.lastErrorCode, -3) << c.name;
        // The full 32-bit value is stored as the text "-1" and still reads back as 4294967295.
        EXPECT_EQ((srm.*c.setter)(4294967295ul), 0) << c.name;
        EXPECT_EQ(stored(kSrm, c.name), "-1") << c.name;
        EXPECT_EQ((srm.*c.getter)(value), 0) << c.name;
        EXPECT_EQ(value, 4294967295ul) << c.name;
    }

    // Replacing the section's directory with a file makes both setters fail with -1.
    std::filesystem::remove_all(root + "/" + kSrm);
    std::ofstream(root + "/" + kSrm) << "not a key";
    EXPECT_EQ(srm.setExchangeRemotingPort(1), -1);
    EXPECT_EQ(srm.setExchangeDomainName("x"), -1);
    EXPECT_EQ(srm.lastErrorCode, -1);
}

// NDMP values have no cache: every getter reads the store again, and a missing value gives 0.
TEST_F(SrmTest, NdmpSettingsAreReadEveryCall)
{
    KWPI_NDMPAPI ndmp;
    EXPECT_EQ(ndmp.getNDMPLogSeverity(), 0u);
    EXPECT_EQ(ndmp.logSeverity, 0u);

    struct Case {
        uint32_t (KWPI_NDMPAPI::*getter)();
        uint32_t (KWPI_NDMPAPI::*setter)(unsigned long);
        const char* name;
        // For four settings the setter also copies the value into a public field, which is checked
        // after the write. The two rows with nullptr are not checked this way.
        uint32_t KWPI_NDMPAPI::*word;
    };
    const Case cases[] = {
        {&KWPI_NDMPAPI::getNDMPSessionTimeOut, &KWPI_NDMPAPI::setNDMPSessionTimeOut, "nNDMPSESSIONTIMEOUT",
         &KWPI_NDMPAPI::sessionTimeOut},
        {&KWPI_NDMPAPI::getNDMPTraceComponents, &KWPI_NDMPAPI::setNDMPTraceComponents, "nTRACECOMPONENTS",
         &KWPI_NDMPAPI::traceComponents},
        {&KWPI_NDMPAPI::getNDMPTraceDetail, &KWPI_NDMPAPI::setNDMPTraceDetail, "nTRACEDETAIL",
         &KWPI_NDMPAPI::traceDetail},
        {&KWPI_NDMPAPI::getNDMPLogSeverity, &KWPI_NDMPAPI::setNDMPLogSeverity, "nLOGSEVERITY",
         &KWPI_NDMPAPI::logSeverity},
        {&KWPI_NDMPAPI::getNDMPReadSocketTimeOut, &KWPI_NDMPAPI::setNDMPReadSocketTimeOut, "nREADSOCKETTIMEOUT",
         nullptr},
        {&KWPI_NDMPAPI::getNDMPDataTaskTerminationTimeOut, &KWPI_NDMPAPI::setNDMPDataTaskTerminationTimeOut,
         "nDATATASKTERMINATIONTIMEOUT", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((ndmp.*c.getter)(), 0u) << c.name;
        EXPECT_EQ((ndmp.*c.setter)(30), 30u) << c.name;
        EXPECT_EQ(stored(kNdmp, c.name), "30") << c.name;
        EXPECT_EQ((ndmp.*c.getter)(), 30u) << c.name;
        if (c.word != nullptr) {
            EXPECT_EQ(ndmp.*c.word, 30u) << c.name;
        }
        put(kNdmp, c.name, "45");
        // 45 was written straight to the store and is seen at once, so no value was kept from the
        // earlier read.
        EXPECT_EQ((ndmp.*c.getter)(), 45u) << c.name << ": not a cache";
    }

    std::filesystem::remove_all(root + "/" + kNdmp);
    std::ofstream(root + "/" + kNdmp) << "not a key";
    // With the section blocked by a file, the setter returns 0 instead of the value and records
    // -1.
    EXPECT_EQ(ndmp.setNDMPLogSeverity(5), 0u);
    EXPECT_EQ(ndmp.lastErrorCode, -1);
}

}  // namespace kwpi_srm_test

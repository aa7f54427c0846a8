/*
 * Round-trips the single and paired values stored per application, checking the stored text
 * through raw and the last error through expectError. SetUp adds only application 17, so 18 stays
 * absent and 19 exists only once putValue writes its key. Setters and getters are gathered into
 * tables of std::function, so each value runs through the same checks.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KWPI_JobinfoTest.h"

namespace kwpi_jobinfo_fields_test {

class JobinfoFieldsTest : public JobinfoTest {
protected:
    void SetUp() override
    {
        JobinfoTest::SetUp();
        ASSERT_EQ(jobs->addApp(17, "App", 100), 1);
        jobs->setLastError(0, "");
    }
};

TEST_F(JobinfoFieldsTest, ThirtyTwoBitTextsAreReadAsCNumbers)
{
    struct Case {
        const char* stored;
        int result;
        int value;
    };
    // Text is parsed as a C integer with base prefixes: 0x1F gives 31, 017 is octal 15, and empty
    // gives 0. For 12abc the leading 12 reaches the output, but the call returns 0.
    for (const Case& c : std::vector<Case>{{"0x1F", 1, 31}, {"017", 1, 15}, {"", 1, 0}, {"-4", 1, -4}, {"12abc", 0, 12}}) {
        putValue(17, "nBackupJobState", c.stored);
        int state = -99;
        EXPECT_EQ(jobs->getBackupJobState(17, state), c.result) << c.stored;
        EXPECT_EQ(state, c.value) << c.stored;
    }
    // Only the 12abc case failed, so its message and the -1 in platformInfo are what remain.
    expectError(0, "Can't get BackupJobState");
    EXPECT_EQ(jobs->platformInfo.lastError, -1) << "not a number";
}

TEST_F(JobinfoFieldsTest, SixtyFourBitValuesRoundTripWhole)
{
    unsigned long long bytes = 5;
    // The largest 64-bit value is stored as its full decimal text.
    ASSERT_EQ(jobs->setLastBackupBytes(17, 18446744073709551615ULL), 1);
    EXPECT_EQ(raw(17)["nLastBackupBytes"], "18446744073709551615");
    EXPECT_EQ(jobs->getLastBackupBytes(17, bytes), 1);
    EXPECT_EQ(bytes, 18446744073709551615ULL);

    // A 64-bit text without digits reads as 0 and still counts as success, unlike the 32-bit read
    // above.
    putValue(17, "nLastBackupBytes", "no digits");
    EXPECT_EQ(jobs->getLastBackupBytes(17, bytes), 1);
    EXPECT_EQ(bytes, 0u);

    unsigned long long success = 0, failed = 0;
    ASSERT_EQ(jobs->setLastBackupFiles(17, 10, 4000000000ULL), 1);
    EXPECT_EQ(jobs->getLastBackupFiles(17, success, failed), 1);
    EXPECT_EQ(success, 10u);
    EXPECT_EQ(failed, 4000000000ULL);

    uint32_t reason = 0;
    // The reason is stored unsigned, so all bits set gives 4294967295; clearing writes 0.
    ASSERT_EQ(jobs->setNoJobReason(17, 0xFFFFFFFFu), 1);
    EXPECT_EQ(raw(17)["nNojobReason"], "4294967295");
    EXPECT_EQ(jobs->getNoJobReason(17, reason), 1);
    EXPECT_EQ(reason, 0xFFFFFFFFu);
    ASSERT_EQ(jobs->clearNoJobReason(17), 1);
    EXPECT_EQ(raw(17)["nNojobReason"], "0");
}

TEST_F(JobinfoFieldsTest, PairsOfValues)
{
    int jobId = 0, status = -1;
    // The status is stored as given (3) but read back as a truth value: 1 here and 0 after storing
    // 0.
    ASSERT_EQ(jobs->setLastBackupJobStatus(17, 7, 3), 1);
    EXPECT_EQ(raw(17)["nLastBackupJobStatus"], "3");
    EXPECT_EQ(jobs->getLastBackupJobStatus(17, jobId, status), 1);
    EXPECT_EQ(jobId, 7);
    EXPECT_EQ(status, 1) << "a truth value";
    ASSERT_EQ(jobs->setLastBackupJobStatus(17, 7, 0), 1);
    EXPECT_EQ(jobs->getLastBackupJobStatus(17, jobId, status), 1);
    EXPECT_EQ(status, 0);

    // This also sets the running job id that getJob reads.
    ASSERT_EQ(jobs->setBackupJobStartedStatus(17, 4711, 3), 1);
    EXPECT_EQ(jobs->getBackupJobStartedStatus(17, jobId, status), 1);
    EXPECT_EQ(jobId, 4711);
    EXPECT_EQ(status, 3);
    int running = 0;
    EXPECT_EQ(jobs->getJob(17, running), 1);
    EXPECT_EQ(running, 4711);
    EXPECT_EQ(raw(17)["nRunningJobPid"], "0") << "the process of the job is not touched";

    // The first value is read straight into its output; the status only when both were read.
    putValue(17, "nBackupJobStartedStatus", "x");
    putValue(17, "nRunningJobId", "12");
    jobId = 0;
    status = -1;
    EXPECT_EQ(jobs->getBackupJobStartedStatus(17, jobId, status), 0);
    EXPECT_EQ(jobId, 12);
    EXPECT_EQ(status, -1);
    expectError(0, "Can't get BackupJobStartedStatus");
    // With the status text broken, the call fails and status keeps -1.
    putValue(17, "nLastBackupJobStatus", "x");
    EXPECT_EQ(jobs->getLastBackupJobStatus(17, jobId, status), 0);
    EXPECT_EQ(status, -1);
    expectError(0, "Can't get lastBackupStatus");
}

TEST_F(JobinfoFieldsTest, SingleValuesRoundTrip)
{
    int32_t time = 0;
    struct TimeField {
        std::function<int(int32_t)> set;
        std::function<int(int32_t&)> get;
        const char* value;
    };
    std::vector<TimeField> fields = {
        {[&](int32_t t) { return jobs->setPhaseStartTime(17, t); },
         [&](int32_t& t) { return jobs->getPhaseStartTime(17, t); }, "nPhaseStartTime"},
        {[&](int32_t t) { return jobs->setServerElapsedTime(17, t); },
         [&](int32_t& t) { return jobs->getServerElapsedTime(17, t); }, "nServerElapsedTime"},
        {[&](int32_t t) { return jobs->setNextBackupTime(17, t); },
         [&](int32_t& t) { return jobs->getNextBackupTime(17, t); }, "nNextBackupTime"},
        {[&](int32_t t) { return jobs->setLastSuccessfulBackupTime(17, t); },
         [&](int32_t& t) { return jobs->getLastSuccessfulBackupTime(17, t); }, "nLastSuccessfulBackupTime"},
        {[&](int32_t t) { return jobs->setLastBackupStartTime(17, t); },
         [&](int32_t& t) { return jobs->getLastBackupStartTime(17, t); }, "nLastBackupStartTime"},
        {[&](int32_t t) { return jobs->setBackupJobState(17, t); },
         [&](int32_t& t) { return jobs->getBackupJobState(17, t); }, "nBackupJobState"},
        {[&](int32_t t) { return jobs->setJobPhaseCnt(17, t); },
         [&](int32_t& t) { return jobs->getJobPhaseCnt(17, t); }, "nBackupJobPhaseCnt"},
    };
    for (const TimeField& field : fields) {
        const Values before = raw(17);
        // The lowest int32 value, written as -2147483647 - 1, must change only the field's own
        // value and read back whole.
        ASSERT_EQ(field.set(-2147483647 - 1), 1) << field.value;
        EXPECT_EQ(changed(before, raw(17)), (Values{{field.value, "-2147483648"}})) << "only its own value";
        EXPECT_EQ(field.get(time), 1);
        EXPECT_EQ(time, -2147483647 - 1);
    }

    std::string name;
    ASSERT_EQ(jobs->setDisplayName(17, "Mail server"), 1);
    EXPECT_EQ(jobs->getDisplayName(17, name), 1);
    EXPECT_EQ(name, "Mail server");
    // A newline is refused and the stored name stays.
    EXPECT_EQ(jobs->setDisplayName(17, "two\nlines"), 0);
    expectError(0, "Error setting DisplayName for this AppId: 17");
    EXPECT_EQ(raw(17)["sDisplayName"], "Mail server");

    // A later success keeps the earlier failure.
    EXPECT_EQ(jobs->getDisplayName(17, name), 1);
    expectError(0, "Error setting DisplayName for this AppId: 17");
}

TEST_F(JobinfoFieldsTest, SettersOfAnAbsentApplicationWriteNothing)
{
    using Setter = std::function<int()>;
    struct Case {
        Setter set;
        const char* text;
    };
    std::vector<Case> cases = {
        {[&] { return jobs->setBackupJobState(18, 1); }, "Can't set BackupJobState. AppId not present: 18"},
        {[&] { return jobs->setJobPhaseCnt(18, 1); }, "Can't set job phase Count. AppId not present: 18"},
        {[&] { return jobs->setPhaseStartTime(18, 1); }, "Can't set phaseStartTime. AppId not present: 18"},
        {[&] { return jobs->setServerElapsedTime(18, 1); }, "Can't set nServerElapsedTime. AppId not present: 18"},
        {[&] { return jobs->setNextBackupTime(18, 1); }, "Can't setNextBackupTime. AppId not present: 18"},
        {[&] { return jobs->setLastSuccessfulBackupTime(18, 1); },
         "Can't set LastSuccessfulBackupTime. AppId not present: 18"},
        {[&] { return jobs->setLastBackupStartTime(18, 1); }, "Can't set lastBackupStartTime. AppId not present: 18"},
        {[&] { return jobs->setLastBackupBytes(18, 1); }, "Can't set lastBackupBytes. AppId not present: 18"},
        {[&] { return jobs->setNoJobReason(18, 1); }, "Can't set NoJobReason job. AppId not present: 18"},
        {[&] { return jobs->clearNoJobReason(18); }, "Can't set NoJobReason job. AppId not present: 18"},
        {[&] { return jobs->setDisplayName(18, "x"); }, "Can't setDisplayName. AppId not present: 18"},
        {[&] { return jobs->setLastBackupFiles(18, 1, 2); }, "Can't set lastBackupFiles. AppId not present: 18"},
        {[&] { return jobs->setBackupJobStartedStatus(18, 1, 2); },
         "Can't set BackupJobStartedStatus. AppId not present: 18"},
        {[&] { return jobs->setLastBackupJobStatus(18, 1, 2); }, "Can't set lastBackupStatus. AppId not present: 18"},
    };
    for (const Case& c : cases) {
        // Each failing setter replaces the earlier error with its own message and code 0.
        jobs->setLastError(5, "earlier");
        EXPECT_EQ(c.set(), 0) << c.text;
        expectError(0, c.text);
    }
    // No failed setter creates the key of application 18.
    EXPECT_FALSE(appKeyExists("18"));
}

TEST_F(JobinfoFieldsTest, GettersOfMissingKeysAndValues)
{
    using Getter = std::function<int(int, int32_t&)>;
    struct Case {
        Getter get;
        const char* text;
    };
    std::vector<Case> times = {
        {[&](int id, int32_t& t) { return jobs->getPhaseStartTime(id, t); }, "Error getting phaseStartTime for app: "},
        {[&](int id, int32_t& t) { return jobs->getServerElapsedTime(id, t); },
         "Error getting serverElapsedTime for app: "},
        {[&](int id, int32_t& t) { return jobs->getNextBackupTime(id, t); }, "Error getting NextBackupTime for app: "},
        {[&](int id, int32_t& t) { return jobs->getLastSuccessfulBackupTime(id, t); },
         "Error getting LastSuccessfulBackupTime for app: "},
        {[&](int id, int32_t& t) { return jobs->getLastBackupStartTime(id, t); },
         "Error getting lastBackupStartTime for app: "},
    };
    // Application 19 has a key without any of these values.
    putValue(19, "sDisplayName", "bare");
    // A missing key gives code -2 and a key without the value gives -3; the output keeps 42 either
    // way.
    for (const Case& c : times) {
        int32_t time = 42;
        EXPECT_EQ(c.get(18, time), 0) << c.text;
        EXPECT_EQ(time, 42);
        expectError(-2, std::string(c.text) + "18");
        EXPECT_EQ(c.get(19, time), 0);
        EXPECT_EQ(time, 42);
        expectError(-3, std::string(c.text) + "19");
    }

    int count = 42;
    EXPECT_EQ(jobs->getJobPhaseCnt(17, count), 0) << "addApp does not create the phase count";
    EXPECT_EQ(count, 42);
    expectError(0, "Error getting job phase Count for this AppId: 17");
    unsigned long long wide = 42, other = 42;
    // The 64-bit, reason and name getters of a missing application fail with code 0 and leave
    // their outputs as they were.
    EXPECT_EQ(jobs->getLastBackupBytes(18, wide), 0);
    expectError(0, "Can't get lastBackupBytes.");
    EXPECT_EQ(jobs->getLastBackupFiles(18, wide, other), 0);
    expectError(0, "Can't get lastBackupFiles.");
    EXPECT_EQ(wide, 42u);
    uint32_t reason = 42;
    EXPECT_EQ(jobs->getNoJobReason(18, reason), 0);
    EXPECT_EQ(reason, 42u);
    expectError(0, "Error getting NoJobReason for this AppId: 18");
    std::string name = "kept";
    EXPECT_EQ(jobs->getDisplayName(18, name), 0);
    EXPECT_EQ(name, "kept");
    expectError(0, "Error getting DisplayName for this AppId 18");
}

}  // namespace kwpi_jobinfo_fields_test

/*
 * Tests the per-application job status records kept under the instance's Jobinfo key. Each test
 * drives a fresh records object from the fixture and checks the result by reading the
 * application's values file directly. The tests follow a record through addApp, addJob, deleteJob
 * and deleteApp, then check listing, presence, job lookup and running-state queries. Most calls
 * return 1 on success and 0 on failure, and leave a code and text in lastErrorCode and
 * lastErrorText. A success leaves any earlier error in place, so each test checks the error fields
 * right after the call that should have set them.
 */
#include <algorithm>
#include <filesystem>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "KWPI_JobinfoTest.h"
#include "log/EvDebug.h"

namespace kwpi_jobinfo_records_test {

// Several tests below expect this text with code -2 when a call finds no Jobinfo base key to list.
const char* const kNoBaseKey = "Error enumerating sub keys of jobinfo base";

// The record a fresh addApp(id, "App", 100) leaves.
const std::map<std::string, std::string> kFreshRecord = {
    {"sDisplayName", "App"},           {"nLastBackupStartTime", "100"}, {"nLastSuccessfulBackupTime", "0"},
    {"nRunningJobId", "0"},            {"nBackupJobStartedStatus", "0"}, {"nNextBackupTime", "0"},
    {"nBackupJobState", "0"},          {"nPhaseStartTime", "0"},        {"nServerElapsedTime", "0"},
    {"nRunningJobPid", "0"},           {"nRunningJobProcessName", ""},  {"nPerfctrJobPhase", "0"},
    {"nPerfctrJobPerf", "0"},          {"sPerfctrCurrFile", ""},        {"nPerfctrPercent", "0"},
    {"nLastBackupSuccessFiles", "0"},  {"nLastBackupFailedFiles", "0"}, {"nLastBackupBytes", "0"},
    {"nLastBackupJobId", "0"},         {"nLastBackupJobStatus", "0"},   {"nPerfctrFilesCount", "0"},
    {"nPerfctrFilesCountTot", "0"},    {"nPerfctrBytesCount", "0"},     {"nPerfctrBytesCountTot", "0"},
    {"nNojobReason", "0"}};

// Checks the starting state of a records object and its two number conversions.
TEST_F(JobinfoTest, ObjectStartsWithoutErrorOnEitherAccessor)
{
    EXPECT_STREQ(jobs->sectionName, "Jobinfo");
    expectError(0, "");
    EXPECT_EQ(jobs->platformInfo.printErrors, 0);
    EXPECT_EQ(jobs->platformInfo.logErrors, 0);

    EvDebug debug;
    KWPI_Jobinfo withLog(&debug);
    EXPECT_STREQ(withLog.sectionName, "Jobinfo");
    // The constructor that takes a debug object keeps the pointer it was given.
    EXPECT_EQ(withLog.platformInfo.debug, &debug);
    EXPECT_EQ(withLog.lastErrorCode, 0);

    EXPECT_EQ(jobs->uintToStr(17), "17");
    // uintToStr takes its argument as unsigned, so -1 wraps to 2^32-1 and prints as 4294967295.
    EXPECT_EQ(jobs->uintToStr(-1), "4294967295");
    // strToUint skips the leading blank and stops at the first non-digit, so " 17x" gives 17; text
    // with no leading digit gives 0.
    EXPECT_EQ(jobs->strToUint(" 17x"), 17);
    EXPECT_EQ(jobs->strToUint("abc"), 0);
}

TEST_F(JobinfoTest, FirstAddAppCreatesExactlyTheFreshRecord)
{
    // The base key must not exist yet, so this addApp is the call that creates it.
    ASSERT_FALSE(keyExists("Orvanta/Instance001/Jobinfo"));
    EXPECT_EQ(jobs->addApp(17, "App", 100), 1);
    EXPECT_EQ(raw(17), kFreshRecord);
    // Its presence check could not list the base key yet; the success keeps that failure.
    expectError(-2, kNoBaseKey);

    // A null name is stored as an empty value, and the start time keeps its sign: -5 is written as
    // "-5".
    EXPECT_EQ(jobs->addApp(18, nullptr, -5), 1);
    std::map<std::string, std::string> expected = kFreshRecord;
    expected["sDisplayName"] = "";
    expected["nLastBackupStartTime"] = "-5";
    EXPECT_EQ(raw(18), expected);
}

TEST_F(JobinfoTest, AddAppReplacesEveryValueOfAPresentApplication)
{
    ASSERT_EQ(jobs->addApp(17, "Old", 1), 1);
    ASSERT_EQ(jobs->addJob(17, 4711, 1234, "p"), 1);
    ASSERT_EQ(jobs->setJobPhaseCnt(17, 3), 1);
    // These two values are written behind the records object's back; the whole-map comparison at
    // 72 then shows that addApp also removes values outside the fresh set.
    putValue(17, "nNojobReasonAddlInfoCnt", "1");
    putValue(17, "sNojobReasonAddlInfo1", "why");
    ASSERT_EQ(jobs->setLastBackupJobStatus(17, 9, 1), 1);

    EXPECT_EQ(jobs->addApp(17, "App", 100), 1);
    EXPECT_EQ(raw(17), kFreshRecord);
}

// A line feed is refused by the store; the record must stay as it was instead of being deleted by
// the undo of a half-written record.
TEST_F(JobinfoTest, LineFeedInANameLeavesTheRecordAsItWas)
{
    EXPECT_EQ(jobs->addApp(20, "a\nb", 1), 0);
    expectError(-1, "Error creating one or more field(s) for appId:20");
    // A failed first addApp leaves no trace, not even the base key.
    EXPECT_FALSE(keyExists("Orvanta/Instance001/Jobinfo")) << "nothing was written";

    ASSERT_EQ(jobs->addApp(17, "App", 100), 1);
    ASSERT_EQ(jobs->setLastBackupJobStatus(17, 9, 1), 1);
    const Values before = raw(17);
    EXPECT_EQ(jobs->addApp(17, "New\nName", 5), 0);
    expectError(-1, "Error creating one or more field(s) for appId:17");
    EXPECT_EQ(raw(17), before);

    // addJob refuses a line feed in the process name in the same way, and appends the job id to
    // the message.
    EXPECT_EQ(jobs->addJob(17, 4711, 1234, "proc\n"), 0);
    expectError(-1, "Error creating one or more field(s) for appId:17. JobId:4711");
    EXPECT_EQ(raw(17), before);
}

TEST_F(JobinfoTest, JobLifecycle)
{
    ASSERT_EQ(jobs->addApp(17, "App", 100), 1);
    // None of these four values is a fresh value, yet the record after addJob equals the fresh
    // record plus the three job fields. addJob therefore resets them all to 0.
    putValue(17, "nPerfctrPercent", "40");
    putValue(17, "nPerfctrBytesCount", "99");
    putValue(17, "nNojobReason", "3");
    putValue(17, "nNextBackupTime", "77");

    EXPECT_EQ(jobs->addJob(17, 4711, 1234, "p"), 1);
    Values afterAdd = kFreshRecord;
    afterAdd["nRunningJobId"] = "4711";
    afterAdd["nRunningJobPid"] = "1234";
    afterAdd["nRunningJobProcessName"] = "p";
    EXPECT_EQ(raw(17), afterAdd);

    // The refusal replaces this earlier error, and its code is 0.
    jobs->setLastError(5, "earlier");
    EXPECT_EQ(jobs->addJob(17, 4712, 1, "p"), 0);
    expectError(0, "Can't add jobid 4712 to appid 17 because a job already exists:4711");
    EXPECT_EQ(raw(17), afterAdd);

    // The record after deleteJob shows nPerfctrPercent at 0 again, so deleteJob resets it as well
    // as the pid and the process name.
    putValue(17, "nPerfctrPercent", "40");
    EXPECT_EQ(jobs->deleteJob(17), 1);
    Values afterDelete = afterAdd;
    afterDelete["nRunningJobPid"] = "0";
    afterDelete["nRunningJobProcessName"] = "";
    EXPECT_EQ(raw(17), afterDelete);
    int jobId = 0;
    EXPECT_EQ(jobs->getJob(17, jobId), 1);
    EXPECT_EQ(jobId, 4711) << "the job id stays recorded";
    int appId = 0;
    EXPECT_EQ(jobs->getAppIdFromJobId(4711, appId), 1);
    EXPECT_EQ(appId, 17);
    // A new job is still refused because the old job id 4711 stays in the record.
    EXPECT_EQ(jobs->addJob(17, 4712, 1, "p"), 0);

    // Once the started status is written back to 0, addJob accepts job 0 even though 4711 is
    // recorded. The null process name is stored empty.
    ASSERT_EQ(jobs->setBackupJobStartedStatus(17, 0, 0), 1);
    EXPECT_EQ(jobs->addJob(17, 0, 5, nullptr), 1) << "an idle application takes job 0";
    EXPECT_EQ(jobs->getJob(17, jobId), 1);
    EXPECT_EQ(jobId, 0);
    EXPECT_EQ(raw(17)["nRunningJobProcessName"], "");
    EXPECT_EQ(raw(17)["nRunningJobPid"], "5");
}

TEST_F(JobinfoTest, JobsOfAbsentApplicationsAreRefused)
{
    ASSERT_EQ(jobs->addApp(17, "App", 100), 1);
    EXPECT_EQ(jobs->addJob(18, 1, 2, "p"), 0);
    expectError(0, "Can't add job. AppId not present: 18");
    EXPECT_EQ(jobs->deleteJob(18), 0);
    expectError(0, "Can't delete job. AppId not present: 18");
    EXPECT_FALSE(appKeyExists("18"));

    int jobId = 33;
    EXPECT_EQ(jobs->getJob(18, jobId), 0);
    // A failed getJob leaves its output argument untouched, here still 33.
    EXPECT_EQ(jobId, 33);
    expectError(0, "Error getting job for this AppId: 18");
    EXPECT_EQ(jobs->addJob(-1, 1, 2, "p"), 0);
    // The id -1 appears in the message as unsigned.
    expectError(0, "Can't add job. AppId not present: 4294967295");
}

TEST_F(JobinfoTest, DeletingApplications)
{
    // Without the base key, deleting any id fails with code -2.
    EXPECT_EQ(jobs->deleteApp(18), 0);
    expectError(-2, "Error deleting app:18");
    // Clears the error so the next check sees only what deleteAppAll leaves.
    jobs->setLastError(0, "");
    EXPECT_EQ(jobs->deleteAppAll(), 0);
    expectError(-2, kNoBaseKey);

    ASSERT_EQ(jobs->addApp(17, "App", 100), 1);
    ASSERT_EQ(jobs->addApp(19, "App", 100), 1);
    jobs->setLastError(0, "");
    // Once the base key exists, deleting an id that has no key still succeeds.
    EXPECT_EQ(jobs->deleteApp(18), 1) << "an absent application under the base key";
    EXPECT_EQ(jobs->deleteApp(19), 1);
    EXPECT_FALSE(appKeyExists("19"));
    EXPECT_TRUE(appKeyExists("17"));
    EXPECT_EQ(jobs->deleteAppAll(), 1);
    EXPECT_FALSE(appKeyExists("17"));
    // The error cleared at 164 stays clear, because none of these successes sets one.
    EXPECT_EQ(jobs->deleteAppAll(), 1) << "no applications";
    expectError(0, "");
}

TEST_F(JobinfoTest, ApplicationListAppendsEveryKeyName)
{
    std::list<int> ids = {5};
    // On failure the list keeps exactly what it held.
    EXPECT_EQ(jobs->getAppList(ids), 0);
    EXPECT_EQ(ids, std::list<int>{5});
    expectError(-2, kNoBaseKey);

    // An empty base key gives success and appends nothing.
    std::filesystem::create_directories(root + "/Orvanta/Instance001/Jobinfo");
    EXPECT_EQ(jobs->getAppList(ids), 1);
    EXPECT_EQ(ids, std::list<int>{5});

    putValue(17, "x", "1");
    // The key name "abc" is converted like strToUint("abc") and listed as 0, so isAppIdPresent(0)
    // succeeds below.
    put(appKey("abc"), "x", "1");
    EXPECT_EQ(jobs->getAppList(ids), 1);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.front(), 5) << "what the list held stays in front";
    ids.pop_front();
    ids.sort();
    EXPECT_EQ(ids, (std::list<int>{0, 17}));
    EXPECT_EQ(jobs->isAppIdPresent(0), 1);
    EXPECT_EQ(jobs->isAppIdPresent(17), 1);
    jobs->setLastError(0, "");
    // isAppIdPresent returns 0 for an id that is not listed, without setting an error.
    EXPECT_EQ(jobs->isAppIdPresent(18), 0);
    expectError(0, ""); // an unlisted id sets nothing
}

TEST_F(JobinfoTest, AnyBackupRunning)
{
    int running = 7;
    // With no base key the call fails and leaves its output argument at 7.
    EXPECT_EQ(jobs->isAnyBackupRunning(running), 0);
    EXPECT_EQ(running, 7);

    // App 1 has no job, and apps 2 and 3 have jobs in states 2 and 5; none of them counts as
    // running, so the output is 0 with a return of 1.
    ASSERT_EQ(jobs->addApp(1, "idle", 0), 1);
    ASSERT_EQ(jobs->addApp(2, "done", 0), 1);
    ASSERT_EQ(jobs->addApp(3, "failed", 0), 1);
    ASSERT_EQ(jobs->addJob(2, 20, 1, "p"), 1);
    ASSERT_EQ(jobs->setBackupJobState(2, 2), 1);
    ASSERT_EQ(jobs->addJob(3, 30, 1, "p"), 1);
    ASSERT_EQ(jobs->setBackupJobState(3, 5), 1);
    EXPECT_EQ(jobs->isAnyBackupRunning(running), 1);
    EXPECT_EQ(running, 0);

    // A job in state 1 counts as running.
    ASSERT_EQ(jobs->setBackupJobState(3, 1), 1);
    EXPECT_EQ(jobs->isAnyBackupRunning(running), 1);
    EXPECT_EQ(running, 1);
}

TEST_F(JobinfoTest, AnyBackupRunningTellsWhetherTheLastReadsSucceeded)
{
    // App 4 has a key but no job id. The call writes 0 to its output, then fails on that app's job
    // read and reports that read's text.
    putValue(4, "sDisplayName", "no job id");
    int running = 7;
    EXPECT_EQ(jobs->isAnyBackupRunning(running), 0);
    EXPECT_EQ(running, 0);
    expectError(0, "Error getting job for this AppId: 4");
}

TEST_F(JobinfoTest, ApplicationOfAJob)
{
    std::filesystem::create_directories(root + "/Orvanta/Instance001/Jobinfo");
    int appId = 99;
    // With an empty base key no job matches: the call returns 0, leaves appId at 99 and sets code
    // 0.
    EXPECT_EQ(jobs->getAppIdFromJobId(0, appId), 0);
    EXPECT_EQ(appId, 99);
    expectError(0, "unable to find appId for given job id");

    ASSERT_EQ(jobs->addApp(17, "App", 100), 1);
    // The last finished job id and the running job id both lead back to app 17.
    ASSERT_EQ(jobs->setLastBackupJobStatus(17, 4000, 1), 1);
    ASSERT_EQ(jobs->addJob(17, 4001, 1, "p"), 1);
    for (int jobId : {4000, 4001}) {
        appId = 99;
        EXPECT_EQ(jobs->getAppIdFromJobId(jobId, appId), 1) << jobId;
        EXPECT_EQ(appId, 17);
    }
    EXPECT_EQ(jobs->getAppIdFromJobId(4002, appId), 0);
}

}  // namespace kwpi_jobinfo_records_test

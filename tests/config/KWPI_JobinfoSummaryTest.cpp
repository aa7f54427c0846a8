/*
 * Tests getClientsInfo, which appends one kwpiAppInfo summary to the caller's list for each
 * application key under the Jobinfo base. The records are built through the records object's
 * setters or written directly. Each test then checks the entries' fields, what stays in the list,
 * and which error is left. A failed read still produces an entry and a return of 1, with code -3
 * and a text naming the part that failed. Reads of the main fields stop at the first missing
 * value, while a running job's counters are still read.
 */
#include <filesystem>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "KWPI_JobinfoTest.h"

namespace kwpi_jobinfo_summary_test {

using JobinfoSummaryTest = JobinfoTest;

TEST_F(JobinfoSummaryTest, WithoutTheBaseKeyTheListStaysAsItWas)
{
    // A list that already holds one entry shows that the call only appends.
    std::list<kwpiAppInfo> list(1);
    list.front().appId = 5;
    EXPECT_EQ(jobs->getClientsInfo(list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().appId, 5);
    expectError(-2, "Error enumerating sub keys of jobinfo base");

    // An empty base key gives success and appends nothing.
    std::filesystem::create_directories(root + "/Orvanta/Instance001/Jobinfo");
    EXPECT_EQ(jobs->getClientsInfo(list), 1);
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(JobinfoSummaryTest, EntriesHoldWhatWasWritten)
{
    ASSERT_EQ(jobs->addApp(17, "Mail", 100), 1);
    ASSERT_EQ(jobs->addJob(17, 4711, 1234, "backupd"), 1);
    // The entry checks below show the argument order: phase 2, perf 3, percent 45, then the files
    // count and total (6, 7) and the bytes count and total (8, 9).
    ASSERT_EQ(jobs->setPerfctrs(17, 2, 3, 45, 6, 7, 8, 9, 0x7F), 1);
    ASSERT_EQ(jobs->setCurrFile(17, "/db/x.nsf"), 1);
    ASSERT_EQ(jobs->setLastBackupFiles(17, 10, 11), 1);
    // The value is above 2^32, so it checks that lastBackupBytes keeps all its bits.
    ASSERT_EQ(jobs->setLastBackupBytes(17, 5000000000ULL), 1);
    ASSERT_EQ(jobs->setLastBackupJobStatus(17, 4000, 3), 1);
    ASSERT_EQ(jobs->setNoJobReason(17, 0xFFFFFFF0u), 1);
    ASSERT_EQ(jobs->setBackupJobState(17, 1), 1);
    ASSERT_EQ(jobs->setPhaseStartTime(17, 300), 1);
    ASSERT_EQ(jobs->setServerElapsedTime(17, 20), 1);
    ASSERT_EQ(jobs->setNextBackupTime(17, 900), 1);
    ASSERT_EQ(jobs->setLastSuccessfulBackupTime(17, 50), 1);
    ASSERT_EQ(jobs->addApp(18, "Idle", 7), 1);
    // An error set here lets the check at 299 prove that a full success leaves the old error
    // unchanged.
    jobs->setLastError(5, "earlier");

    std::list<kwpiAppInfo> list(1);
    list.front().appId = 99;
    EXPECT_EQ(jobs->getClientsInfo(list), 1);
    expectError(5, "earlier"); // no failure
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front().appId, 99);
    list.pop_front();
    // The order of the two new entries is not fixed, so the list is turned around when app 18 came
    // first.
    if (list.front().appId != 17)
        list.reverse();

    const kwpiAppInfo& mail = list.front();
    EXPECT_EQ(mail.appId, 17);
    EXPECT_EQ(mail.displayName, "Mail");
    EXPECT_EQ(mail.lastBackupStartTime, 100);
    EXPECT_EQ(mail.lastSuccessfulBackupTime, 50);
    EXPECT_EQ(mail.nextBackupTime, 900);
    EXPECT_EQ(mail.lastBackupSuccessFiles, 10u);
    EXPECT_EQ(mail.lastBackupFailedFiles, 11u);
    EXPECT_EQ(mail.lastBackupBytes, 5000000000ULL);
    EXPECT_EQ(mail.lastBackupJobId, 4000);
    EXPECT_EQ(mail.lastBackupJobStatus, 3) << "the stored number, read directly";
    EXPECT_EQ(mail.backupJobStartedStatus, 0);
    EXPECT_EQ(mail.backupJobState, 1);
    EXPECT_EQ(mail.runningJobId, 4711);
    EXPECT_EQ(mail.runningJobPid, 1234);
    EXPECT_EQ(mail.runningJobProcessName, "backupd");
    EXPECT_EQ(mail.phaseStartTime, 300);
    EXPECT_EQ(mail.serverElapsedTime, 20);
    EXPECT_EQ(mail.perfctrJobPhase, 2);
    EXPECT_EQ(mail.perfctrJobPerf, 3u);
    EXPECT_EQ(mail.perfctrCurrFile, "/db/x.nsf");
    EXPECT_EQ(mail.perfctrPercent, 45);
    EXPECT_EQ(mail.perfctrFilesCount, 6u);
    EXPECT_EQ(mail.perfctrFilesCountTot, 7u);
    EXPECT_EQ(mail.perfctrBytesCount, 8u);
    EXPECT_EQ(mail.perfctrBytesCountTot, 9u);
    EXPECT_EQ(mail.noJobReason, 0xFFFFFFF0u);

    const kwpiAppInfo& idle = list.back();
    EXPECT_EQ(idle.appId, 18);
    EXPECT_EQ(idle.displayName, "Idle");
    EXPECT_EQ(idle.lastBackupStartTime, 7);
    EXPECT_EQ(idle.runningJobId, 0);
    EXPECT_EQ(idle.perfctrCurrFile, "");
}

TEST_F(JobinfoSummaryTest, FailedReadsStillGiveAnEntry)
{
    // Only the current file exists for app 17. The entry still takes its appId from the key name,
    // and its other fields stay at their defaults.
    ASSERT_EQ(jobs->setCurrFile(17, "/only/this"), 1);
    std::list<kwpiAppInfo> list;
    EXPECT_EQ(jobs->getClientsInfo(list), 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().appId, 17);
    EXPECT_EQ(list.front().displayName, "");
    EXPECT_EQ(list.front().perfctrCurrFile, "") << "no running job: not read";
    expectError(-3, "Error getting job info for appId:17");
}

TEST_F(JobinfoSummaryTest, ReadsStopAtTheFirstMissingValue)
{
    ASSERT_EQ(jobs->addApp(17, "App", 100), 1);
    ASSERT_EQ(jobs->setLastBackupFiles(17, 10, 11), 1);
    ASSERT_EQ(jobs->setLastBackupJobStatus(17, 4000, 3), 1);
    ASSERT_EQ(jobs->addJob(17, 4711, 1234, "p"), 1);
    ASSERT_EQ(jobs->setPerfctrs(17, 2, 3, 45, 6, 7, 8, 9, 0x7F), 1);
    // Later reads stop at this missing value: the failed-files count read before it is filled,
    // while the job id, pid and process name after it stay at their defaults.
    ASSERT_TRUE(jobs->platformInfo.deleteField("Jobinfo/17", "nLastBackupBytes"));

    std::list<kwpiAppInfo> list;
    EXPECT_EQ(jobs->getClientsInfo(list), 1);
    ASSERT_EQ(list.size(), 1u);
    const kwpiAppInfo& info = list.front();
    EXPECT_EQ(info.lastBackupFailedFiles, 11u) << "read before the failure";
    EXPECT_EQ(info.lastBackupBytes, 0u);
    EXPECT_EQ(info.lastBackupJobId, 0) << "not read after it";
    EXPECT_EQ(info.runningJobPid, 0);
    EXPECT_EQ(info.runningJobProcessName, "");
    EXPECT_EQ(info.perfctrPercent, 45) << "a running job's counters are still read";
    expectError(-3, "Error getting job info for appId:17");

    // With both values missing, the text left names currFile. Once currFile is back, the text
    // names perfinfo, yet the file and the byte total are still filled.
    ASSERT_TRUE(jobs->platformInfo.deleteField("Jobinfo/17", "nPerfctrPercent"));
    ASSERT_TRUE(jobs->platformInfo.deleteField("Jobinfo/17", "sPerfctrCurrFile"));
    list.clear();
    EXPECT_EQ(jobs->getClientsInfo(list), 1);
    expectError(-3, "Error getting currFile for appId:17");
    ASSERT_TRUE(jobs->setCurrFile(17, "f"));
    // The list is not cleared first, so the new entry is the last one.
    EXPECT_EQ(jobs->getClientsInfo(list), 1);
    EXPECT_EQ(jobs->lastErrorText, "Error getting perfinfo for appId:17");
    EXPECT_EQ(list.back().perfctrCurrFile, "f");
    EXPECT_EQ(list.back().perfctrBytesCountTot, 9u);
}

}  // namespace kwpi_jobinfo_summary_test

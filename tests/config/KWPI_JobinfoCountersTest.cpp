/*
 * Checks the performance counters, the additional no-job-reason texts and the current file stored
 * per application under Jobinfo/<appId>. The JobinfoTest helpers raw, changed and expectError
 * compare the stored values and the last error. SetUp adds applications 17 and 18 and clears the
 * last error, and counters work only after addJob gives an application a job. The output fields
 * start at -1 and 99, so a call that writes nothing leaves them visible.
 */
#include <string>

#include <gtest/gtest.h>

#include "KWPI_JobinfoTest.h"

namespace kwpi_jobinfo_counters_test {

class JobinfoCountersTest : public JobinfoTest {
protected:
    void SetUp() override
    {
        JobinfoTest::SetUp();
        ASSERT_EQ(jobs->addApp(17, "App", 100), 1);
        ASSERT_EQ(jobs->addApp(18, "Other", 100), 1);
        jobs->setLastError(0, "");
    }
    // Reads all seven counters of appId into the fields below, in the order phase, perf, percent,
    // files, filesTot, bytes, bytesTot.
    int getAll(int appId)
    {
        return jobs->getPerfctrs(appId, &phase, &perf, &percent, &files, &filesTot, &bytes, &bytesTot);
    }

    // Non-zero starting values, so an output a read never touched differs from the 0 of a fresh
    // job.
    int phase = -1;
    int percent = -1;
    unsigned long long perf = 99, files = 99, filesTot = 99, bytes = 99, bytesTot = 99;
};

TEST_F(JobinfoCountersTest, CountersBelongToARunningJob)
{
    // Application 17 has no job yet, so reads and writes are refused and neither the outputs nor
    // the stored values change.
    EXPECT_EQ(getAll(17), 0);
    expectError(0, "Can't get perf counters for appid 17 because of bad jobId or bad appId");
    EXPECT_EQ(phase, -1);
    const Values before = raw(17);
    EXPECT_EQ(jobs->setPerfctrs(17, 1, 2, 3, 4, 5, 6, 7, 0x7F), 0);
    expectError(0, "Can't set perf counters to appid 17 because of bad jobId");
    EXPECT_EQ(jobs->setPerfctrs(17, &phase, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    expectError(0, "Can't set perf counters to appid 17 because of bad jobId");
    // Application 19 was never added, which gives its own message.
    EXPECT_EQ(jobs->setPerfctrs(19, 1, 2, 3, 4, 5, 6, 7, 0x7F), 0);
    expectError(0, "Can't set perf counters job. AppId not present: 19");
    EXPECT_EQ(raw(17), before);

    // Once the job exists, every counter reads back as 0.
    ASSERT_EQ(jobs->addJob(17, 4711, 1, "p"), 1);
    EXPECT_EQ(getAll(17), 1);
    EXPECT_EQ(phase, 0);
    EXPECT_EQ(percent, 0);
    for (unsigned long long value : {perf, files, filesTot, bytes, bytesTot})
        EXPECT_EQ(value, 0u);
}

TEST_F(JobinfoCountersTest, MaskChoosesTheCountersWritten)
{
    ASSERT_EQ(jobs->addJob(17, 4711, 1, "p"), 1);
    ASSERT_EQ(jobs->addJob(18, 4712, 1, "p"), 1);
    Values before = raw(17);
    // Mask bits follow the argument order from bit 0. 0x0A is bits 1 and 3, so only perf=2 and
    // files=4 are written. Bit 7 lies past the seven counters and writes nothing.
    EXPECT_EQ(jobs->setPerfctrs(17, 1, 2, 3, 4, 5, 6, 7, 0x0A | 0x80), 1);
    EXPECT_EQ(changed(before, raw(17)), (Values{{"nPerfctrJobPerf", "2"}, {"nPerfctrFilesCount", "4"}}));
    EXPECT_EQ(jobs->getPerfctrs(17, nullptr, &perf, nullptr, &files, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(perf, 2u);
    EXPECT_EQ(files, 4u);

    // The pointer form sets the bits of the counters it is given.
    before = raw(18);
    int given = 250;
    // In the pointer form a null pointer leaves its counter alone; only percent is given here.
    EXPECT_EQ(jobs->setPerfctrs(18, nullptr, nullptr, &given, nullptr, nullptr, nullptr, nullptr), 1);
    const Values byPointer = changed(before, raw(18));
    EXPECT_EQ(byPointer, (Values{{"nPerfctrPercent", "250"}}));
    // 0x04 is bit 2, the percent, so 250 is written and the nines are ignored.
    EXPECT_EQ(jobs->setPerfctrs(17, 9, 9, 250, 9, 9, 9, 9, 0x04), 1);
    EXPECT_EQ(raw(17)["nPerfctrPercent"], "250");

    int jobPhase = -3;
    // The largest 64-bit value and a negative phase come back unchanged.
    unsigned long long all[5] = {1, 18446744073709551615ULL, 3, 4, 5};
    EXPECT_EQ(jobs->setPerfctrs(18, &jobPhase, &all[0], &given, &all[1], &all[2], &all[3], &all[4]), 1);
    EXPECT_EQ(getAll(18), 1);
    EXPECT_EQ(phase, -3);
    EXPECT_EQ(files, 18446744073709551615ULL);
    EXPECT_EQ(bytesTot, 5u);

    before = raw(18);
    // All-null pointers are accepted and write nothing.
    EXPECT_EQ(jobs->setPerfctrs(18, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(raw(18), before);
}

TEST_F(JobinfoCountersTest, AMissingCounterDoesNotStopTheOthers)
{
    ASSERT_EQ(jobs->addJob(17, 4711, 1, "p"), 1);
    ASSERT_EQ(jobs->setPerfctrs(17, 1, 2, 3, 4, 5, 6, 7, 0x7F), 1);
    // With percent deleted, the other six are still read; the call returns 0 and percent keeps -1.
    ASSERT_TRUE(jobs->platformInfo.deleteField("Jobinfo/17", "nPerfctrPercent"));
    EXPECT_EQ(getAll(17), 0);
    // The last read succeeded, and its code is the one kept.
    expectError(0, "Error getting one or more perf counters for appId:17");
    EXPECT_EQ(percent, -1);
    EXPECT_EQ(phase, 1);
    EXPECT_EQ(bytesTot, 7u);

    // When the missing counter is the last one read, its code -3 becomes the error code.
    ASSERT_TRUE(jobs->platformInfo.deleteField("Jobinfo/17", "nPerfctrBytesCountTot"));
    EXPECT_EQ(getAll(17), 0);
    expectError(-3, "Error getting one or more perf counters for appId:17");
}

TEST_F(JobinfoCountersTest, AdditionalTextsOfTheNoJobReason)
{
    const char* texts[] = {"disk full", "retry at 3"};
    // Texts are numbered from 1 as sNojobReasonAddlInfo<n>, with their count in
    // nNojobReasonAddlInfoCnt.
    EXPECT_EQ(jobs->setNoJobReasonAddlInfo(17, 2, texts), 1);
    EXPECT_EQ(raw(17)["nNojobReasonAddlInfoCnt"], "2");
    std::string text;
    EXPECT_EQ(jobs->getNoJobReasonAddlInfo(17, 1, text), 1);
    EXPECT_EQ(text, "disk full");
    EXPECT_EQ(jobs->getNoJobReasonAddlInfo(17, 2, text), 1);
    EXPECT_EQ(text, "retry at 3");
    // Index 3 exceeds the count of 2, and index 0 is refused with another message; neither call
    // changes text.
    EXPECT_EQ(jobs->getNoJobReasonAddlInfo(17, 3, text), 0);
    expectError(0, "Error parameter index greater than NoJobReason additional info count for this AppId: 17");
    EXPECT_EQ(jobs->getNoJobReasonAddlInfo(17, 0, text), 0);
    expectError(0, "Error getting NoJobReason additional info for this AppId: 17");
    EXPECT_EQ(text, "retry at 3");

    // Setting or clearing the reason code leaves the texts alone.
    ASSERT_EQ(jobs->clearNoJobReason(17), 1);
    EXPECT_EQ(raw(17)["sNojobReasonAddlInfo2"], "retry at 3");

    const char* one[] = {"only"};
    // Writing fewer texts blanks the higher ones instead of deleting them.
    EXPECT_EQ(jobs->setNoJobReasonAddlInfo(17, 1, one), 1);
    Values values = raw(17);
    EXPECT_EQ(values["nNojobReasonAddlInfoCnt"], "1");
    EXPECT_EQ(values["sNojobReasonAddlInfo1"], "only");
    EXPECT_EQ(values.count("sNojobReasonAddlInfo2"), 1u) << "blanked, not removed";
    EXPECT_EQ(values["sNojobReasonAddlInfo2"], "");

    EXPECT_EQ(jobs->clearNoJobReasonAddlInfo(17), 1);
    values = raw(17);
    EXPECT_EQ(values["nNojobReasonAddlInfoCnt"], "0");
    EXPECT_EQ(values["sNojobReasonAddlInfo1"], "");
    EXPECT_EQ(jobs->getNoJobReasonAddlInfo(17, 1, text), 0);
    expectError(0, "Error parameter index greater than NoJobReason additional info count for this AppId: 17");

    // A negative count is stored as given.
    EXPECT_EQ(jobs->setNoJobReasonAddlInfo(17, -2, one), 1);
    EXPECT_EQ(raw(17)["nNojobReasonAddlInfoCnt"], "-2");
}

TEST_F(JobinfoCountersTest, AdditionalTextFailures)
{
    const char* texts[] = {"a"};
    // The null text array is rejected before the application is looked up.
    EXPECT_EQ(jobs->setNoJobReasonAddlInfo(19, 1, nullptr), 0);
    expectError(0, "Invalid parameter");
    EXPECT_EQ(jobs->setNoJobReasonAddlInfo(19, 1, texts), 0);
    expectError(0, "Can't set NoJobReason additional info. AppId not present: 19");
    EXPECT_EQ(jobs->clearNoJobReasonAddlInfo(19), 0);
    expectError(0, "Can't clearNoJobReasonAddlInfo job. AppId not present: 19");

    std::string text;
    // Application 18 has no count yet, so both reading a text and clearing fail.
    EXPECT_EQ(jobs->getNoJobReasonAddlInfo(18, 1, text), 0);
    expectError(0, "Error getting NoJobReason additional info count for this AppId: 18");
    EXPECT_EQ(jobs->clearNoJobReasonAddlInfo(18), 0) << "no count yet";
    expectError(0, "Error getting NoJobReason additional info count for this AppId: 18");

    const char* broken[] = {"fine", "two\nlines", "never"};
    // The count is written before the texts. The second text holds a newline and fails, so the
    // third is never written, while the count 3 and the first text stay.
    EXPECT_EQ(jobs->setNoJobReasonAddlInfo(18, 3, broken), 0);
    expectError(0, "Error setting NoJobReason additional info for this AppId: 18");
    Values values = raw(18);
    EXPECT_EQ(values["nNojobReasonAddlInfoCnt"], "3") << "the count and the texts before stay";
    EXPECT_EQ(values["sNojobReasonAddlInfo1"], "fine");
    EXPECT_EQ(values.count("sNojobReasonAddlInfo3"), 0u);
}

TEST_F(JobinfoCountersTest, CurrentFile)
{
    jobs->setLastError(5, "earlier");
    // Application 20 was never added, yet setCurrFile writes its key, after which isAppIdPresent
    // reports it.
    EXPECT_EQ(jobs->setCurrFile(20, "/data/a b.txt"), 1);
    EXPECT_EQ(raw(20), (Values{{"sPerfctrCurrFile", "/data/a b.txt"}}));
    EXPECT_EQ(jobs->isAppIdPresent(20), 1);
    std::string file;
    EXPECT_EQ(jobs->getCurrFile(20, file), 1);
    EXPECT_EQ(file, "/data/a b.txt");

    // The newline is refused and the stored file stays. A read of missing application 21 leaves
    // its output alone. None of these calls replaced the error set before.
    EXPECT_EQ(jobs->setCurrFile(20, "x\ny"), 0);
    EXPECT_EQ(raw(20)["sPerfctrCurrFile"], "/data/a b.txt");
    file = "kept";
    EXPECT_EQ(jobs->getCurrFile(21, file), 0);
    EXPECT_EQ(file, "kept");
    expectError(5, "earlier");
}

}  // namespace kwpi_jobinfo_counters_test

// Job status records: the no-job reason's additional texts, the running job's performance
// counters and its current file.
#include "config/KWPI_Jobinfo.h"

#include "foundation/FXString.h"

namespace {

// The count of additional texts; AddlInfoName names the texts from sNojobReasonAddlInfo1 up to the
// count.
const char* const kAddlInfoCount = "nNojobReasonAddlInfoCnt";
const char* const kCountReadFailed = "Error getting NoJobReason additional info count for this AppId: ";
const char* const kTextWriteFailed = "Error setting NoJobReason additional info for this AppId: ";
// Written and read directly by setCurrFile and getCurrFile, and also blanked by
// resetLeadingCounters.
const char* const kCurrFile = "sPerfctrCurrFile";

std::string AddlInfoName(int number)
{
    // The number is printed unsigned, so 1 gives sNojobReasonAddlInfo1.
    return FXString::Format("sNojobReasonAddlInfo%u", static_cast<unsigned>(number));
}

// The seven counters in argument and mask order: 32-bit ones (wide false) and 64-bit ones.
struct Counter {
    const char* name;
    bool wide;
};
// Each entry's index is its mask bit: entry i is bit 1 << i, so nPerfctrFilesCount at index 3 is
// 0x08.
const Counter kCounters[7] = {{"nPerfctrJobPhase", false},   {"nPerfctrJobPerf", true},
                              {"nPerfctrPercent", false},    {"nPerfctrFilesCount", true},
                              {"nPerfctrFilesCountTot", true}, {"nPerfctrBytesCount", true},
                              {"nPerfctrBytesCountTot", true}};

// The counter outputs or inputs of one call, in counter order; each slot uses the pointer of
// its counter's width.
struct CounterSlots {
    // For each index, only the pointer of the counter's width is set, and the other array holds
    // null there.
    int* narrow[7];
    unsigned long long* wide[7];

    CounterSlots(int* jobPhase, unsigned long long* jobPerf, int* percent, unsigned long long* filesCount,
                 unsigned long long* filesCountTot, unsigned long long* bytesCount,
                 unsigned long long* bytesCountTot)
        : narrow{jobPhase, nullptr, percent, nullptr, nullptr, nullptr, nullptr},
          wide{nullptr, jobPerf, nullptr, filesCount, filesCountTot, bytesCount, bytesCountTot}
    {
    }
    // Tests the pointer that matches the counter's width, so a narrow slot is never judged by its
    // wide pointer.
    bool given(int i) const { return kCounters[i].wide ? wide[i] != nullptr : narrow[i] != nullptr; }
};

}  // namespace

int KWPI_Jobinfo::getNoJobReasonAddlInfo(int appId, int index, std::string& text)
{
    int count = 0;
    // The count is read first, so a missing count fails before any text is read.
    if (!readInt(appId, kAddlInfoCount, &count))
        return fail(0, kCountReadFailed + uintToStr(appId));
    // With a count of 3, index 3 reads sNojobReasonAddlInfo3 and index 4 fails here.
    if (count < index)
        return fail(0, "Error parameter index greater than NoJobReason additional info count for this AppId: " +
                           uintToStr(appId));
    if (readText(appId, AddlInfoName(index).c_str(), &text))
        return 1;
    return fail(0, "Error getting NoJobReason additional info for this AppId: " + uintToStr(appId));
}

int KWPI_Jobinfo::clearNoJobReasonAddlInfo(int appId)
{
    if (!requirePresent(appId, "Can't clearNoJobReasonAddlInfo job. AppId not present: "))
        return 0;
    int count = 0;
    // Without a stored count, the clear fails before blanking anything.
    if (!readInt(appId, kAddlInfoCount, &count))
        return fail(0, kCountReadFailed + uintToStr(appId));
    for (int number = 1; number <= count; ++number) {
        // Texts are overwritten with the empty text; the first failed write ends the clear with
        // the count unchanged.
        if (!writeText(appId, AddlInfoName(number).c_str(), ""))
            return fail(0, kTextWriteFailed + uintToStr(appId));
    }
    if (!writeInt(appId, kAddlInfoCount, 0))
        return fail(0, "Error clearing NoJobReason additional info count for this AppId: " + uintToStr(appId));
    return 1;
}

int KWPI_Jobinfo::setNoJobReasonAddlInfo(int appId, int count, const char** texts)
{
    if (texts == nullptr)
        return fail(0, "Invalid parameter");
    if (!requirePresent(appId, "Can't set NoJobReason additional info. AppId not present: "))
        return 0;
    // An application without texts yet has no count to clear; that leaves only its text behind.
    clearNoJobReasonAddlInfo(appId);
    // The new count is written before any text, so a failed text write leaves a count that names
    // texts not yet written.
    if (!writeInt(appId, kAddlInfoCount, count))
        return fail(0, "Error setting NoJobReason additional info count for this AppId: " + uintToStr(appId));
    // texts[i] becomes text number i + 1; the first failed write ends the loop.
    for (int i = 0; i < count; ++i) {
        if (!writeText(appId, AddlInfoName(i + 1).c_str(), texts[i]))
            return fail(0, kTextWriteFailed + uintToStr(appId));
    }
    return 1;
}

int KWPI_Jobinfo::getPerfctrs(int appId, int* jobPhase, unsigned long long* jobPerf, int* percent,
                              unsigned long long* filesCount, unsigned long long* filesCountTot,
                              unsigned long long* bytesCount, unsigned long long* bytesCountTot)
{
    // An absent application fails here as well, because its nRunningJobId cannot be read; this
    // text replaces getJob's.
    if (!hasRunningJob(appId))
        return fail(0, "Can't get perf counters for appid " + uintToStr(appId) + " because of bad jobId or bad appId");
    CounterSlots slots(jobPhase, jobPerf, percent, filesCount, filesCountTot, bytesCount, bytesCountTot);
    bool ok = true;
    // Every given counter is read even after a failure, so the outputs of readable counters are
    // still filled.
    for (int i = 0; i < 7; ++i) {
        if (!slots.given(i))
            continue;
        bool read = kCounters[i].wide ? readWide(appId, kCounters[i].name, slots.wide[i])
                                      : readInt(appId, kCounters[i].name, slots.narrow[i]);
        ok = ok && read;
    }
    if (ok)
        return 1;
    // The code is the one the last read left, also when that read succeeded.
    return fail(platformInfo.lastError, "Error getting one or more perf counters for appId:" + uintToStr(appId));
}

int KWPI_Jobinfo::setPerfctrs(int appId, int jobPhase, unsigned long long jobPerf, int percent,
                              unsigned long long filesCount, unsigned long long filesCountTot,
                              unsigned long long bytesCount, unsigned long long bytesCountTot, int mask)
{
    // Presence is checked first, so an absent application gets its own text before the job check
    // runs.
    if (!requirePresent(appId, "Can't set perf counters job. AppId not present: "))
        return 0;
    if (!hasRunningJob(appId))
        return fail(0, "Can't set perf counters to appid " + uintToStr(appId) + " because of bad jobId");
    // The slots point at this call's own parameters, so the loop picks values through the same
    // width table as getPerfctrs.
    CounterSlots slots(&jobPhase, &jobPerf, &percent, &filesCount, &filesCountTot, &bytesCount, &bytesCountTot);
    bool ok = true;
    for (int i = 0; i < 7; ++i) {
        // Bit i selects counter i and bits above 0x40 are ignored; a mask of 0x05 writes
        // nPerfctrJobPhase and nPerfctrPercent.
        if ((mask & (1 << i)) == 0)
            continue;
        bool written = kCounters[i].wide ? writeWide(appId, kCounters[i].name, *slots.wide[i])
                                         : writeInt(appId, kCounters[i].name, *slots.narrow[i]);
        ok = ok && written;
    }
    if (ok)
        return 1;
    // As in getPerfctrs, the code is the one the last write left.
    return fail(platformInfo.lastError, "Error updating one or more perf counters for appId:" + uintToStr(appId));
}

int KWPI_Jobinfo::setPerfctrs(int appId, int* jobPhase, unsigned long long* jobPerf, int* percent,
                              unsigned long long* filesCount, unsigned long long* filesCountTot,
                              unsigned long long* bytesCount, unsigned long long* bytesCountTot)
{
    CounterSlots given(jobPhase, jobPerf, percent, filesCount, filesCountTot, bytesCount, bytesCountTot);
    int mask = 0;
    // Each non-null pointer sets its counter's bit, and a null one gets a 0 value that the mask
    // keeps from being written; passing only percent gives mask 0x04.
    for (int i = 0; i < 7; ++i) {
        if (given.given(i))
            mask |= 1 << i;
    }
    return setPerfctrs(appId, jobPhase != nullptr ? *jobPhase : 0, jobPerf != nullptr ? *jobPerf : 0,
                       percent != nullptr ? *percent : 0, filesCount != nullptr ? *filesCount : 0,
                       filesCountTot != nullptr ? *filesCountTot : 0, bytesCount != nullptr ? *bytesCount : 0,
                       bytesCountTot != nullptr ? *bytesCountTot : 0, mask);
}

int KWPI_Jobinfo::setCurrFile(int appId, const std::string& file)
{
    // Unlike the perf counter setters, this requires no running job.
    return writeText(appId, kCurrFile, file.c_str()) ? 1 : 0;
}

int KWPI_Jobinfo::getCurrFile(int appId, std::string& file)
{
    // Reads through the section form, like the other texts.
    return readText(appId, kCurrFile, &file) ? 1 : 0;
}

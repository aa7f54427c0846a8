// Job status records: the object, the registry layout, and the records and jobs of applications.
#include "config/KWPI_Jobinfo.h"

#include <cstdlib>
#include <cstring>

#include "foundation/FXString.h"

namespace {

// The registry path that every application key lives under; keyPath appends "/<id>" for setRegInt,
// setRegString, createRegKey and delRegKey.
const char* const kBaseKey = "~/Jobinfo";
// The same place in section form, used by getSubKeys, getLongLong and getString; section appends
// "/<id>".
const char* const kBaseSection = "Jobinfo";
// Prefix of the failure text when writing a record's values fails; the application id, and for
// addJob the job id, is appended.
const char* const kFieldsFailed = "Error creating one or more field(s) for appId:";

}  // namespace

KWPI_Jobinfo::KWPI_Jobinfo(int printErrors, int logErrors)
    : sectionName(nullptr), platformInfo(printErrors, logErrors), lastErrorCode(0)
{
    // Both constructors end here, so sectionName points at the static "Jobinfo" text, which the
    // object does not own.
    initialize();
}

KWPI_Jobinfo::KWPI_Jobinfo(EvDebug* debug) : sectionName(nullptr), platformInfo(debug), lastErrorCode(0)
{
    initialize();
}

KWPI_Jobinfo::~KWPI_Jobinfo() {}

void KWPI_Jobinfo::initialize()
{
    sectionName = kBaseSection;
    lastErrorCode = 0;
}

void KWPI_Jobinfo::setLastError(int code, std::string text)
{
    lastErrorCode = code;
    lastErrorText = std::move(text);
}

std::string KWPI_Jobinfo::uintToStr(int id)
{
    // Key names use this unsigned form, so keyPath, section and every failure text write an id the
    // same way.
    return FXString::Format("%u", static_cast<unsigned>(id));
}

int KWPI_Jobinfo::strToUint(std::string text)
{
    return atoi(text.c_str());
}

std::string KWPI_Jobinfo::keyPath(int appId)
{
    return std::string(kBaseKey) + "/" + uintToStr(appId);
}

std::string KWPI_Jobinfo::section(int appId)
{
    return std::string(kBaseSection) + "/" + uintToStr(appId);
}

bool KWPI_Jobinfo::readInt(int appId, const char* name, int* out)
{
    return platformInfo.getRegInt(keyPath(appId).c_str(), name, out);
}

bool KWPI_Jobinfo::writeInt(int appId, const char* name, int value)
{
    return platformInfo.setRegInt(keyPath(appId).c_str(), name, value);
}

bool KWPI_Jobinfo::readWide(int appId, const char* name, unsigned long long* out)
{
    return platformInfo.getLongLong(section(appId).c_str(), name, out);
}

bool KWPI_Jobinfo::writeWide(int appId, const char* name, unsigned long long value)
{
    return platformInfo.setLongLong(section(appId).c_str(), name, value);
}

bool KWPI_Jobinfo::readText(int appId, const char* name, std::string* out)
{
    return platformInfo.getString(section(appId).c_str(), name, out);
}

bool KWPI_Jobinfo::writeText(int appId, const char* name, const char* value)
{
    return platformInfo.setRegString(keyPath(appId).c_str(), name, value);
}

int KWPI_Jobinfo::fail(int code, const std::string& text)
{
    setLastError(code, text);
    // Every failure path returns through here, so a caller can write return fail(...) and the
    // operation yields 0.
    return 0;
}

int KWPI_Jobinfo::requirePresent(int appId, const char* notPresent)
{
    if (isAppIdPresent(appId))
        return 1;
    // Code 0 marks a missing application, as opposed to the accessor's code from a failed registry
    // call; an error left by a failed listing is overwritten by this text.
    return fail(0, notPresent + uintToStr(appId));
}

bool KWPI_Jobinfo::hasRunningJob(int appId)
{
    int jobId = 0;
    // A failed read counts as no job, but getJob's failure text stays in the last error.
    return getJob(appId, jobId) && jobId != 0;
}

int KWPI_Jobinfo::getAppList(std::list<int>& appIds)
{
    std::list<std::string> names;
    // The listing uses the section form; each name goes through strToUint and is appended after
    // whatever appIds already holds.
    if (!platformInfo.getSubKeys(kBaseSection, &names))
        return fail(platformInfo.lastError, "Error enumerating sub keys of jobinfo base");
    for (const std::string& name : names)
        appIds.push_back(strToUint(name));
    return 1;
}

int KWPI_Jobinfo::isAppIdPresent(int appId)
{
    std::list<int> appIds;
    // A failed listing also gives 0 here, with the listing's error left in place, so the result
    // alone does not tell it from an absent id.
    if (!getAppList(appIds))
        return 0;
    for (int id : appIds) {
        if (id == appId)
            return 1;
    }
    return 0;
}

int KWPI_Jobinfo::deleteApp(int appId)
{
    if (platformInfo.delRegKey(keyPath(appId).c_str()))
        return 1;
    return fail(platformInfo.lastError, "Error deleting app:" + uintToStr(appId));
}

int KWPI_Jobinfo::deleteAppAll()
{
    std::list<int> appIds;
    // Applications deleted before a failure stay deleted.
    if (!getAppList(appIds))
        return 0;
    for (int id : appIds) {
        if (!deleteApp(id))
            return 0;
    }
    return 1;
}

bool KWPI_Jobinfo::refuseLineFeed(const char* value, const std::string& text)
{
    // A null value passes, and so does any text without a line feed.
    if (value == nullptr || strchr(value, '\n') == nullptr)
        return false;
    setLastError(-1, text);
    return true;
}

int KWPI_Jobinfo::undoRecord(int appId, const std::string& text)
{
    // The removal's own result is not checked; the last error takes whatever code the accessor
    // holds afterwards, with the given text.
    deleteApp(appId);
    return fail(platformInfo.lastError, text);
}

bool KWPI_Jobinfo::writeRunningProcess(int appId, int pid, const char* processName)
{
    // Stops at the first failed write, so a failed pid write leaves the process name unwritten.
    return writeInt(appId, "nRunningJobPid", pid) && writeText(appId, "nRunningJobProcessName", processName);
}

bool KWPI_Jobinfo::resetLeadingCounters(int appId)
{
    return writeInt(appId, "nPerfctrJobPhase", 0) && writeWide(appId, "nPerfctrJobPerf", 0) &&
           writeText(appId, "sPerfctrCurrFile", "") && writeInt(appId, "nPerfctrPercent", 0);
}

bool KWPI_Jobinfo::resetClosingCounters(int appId)
{
    return writeWide(appId, "nPerfctrFilesCount", 0) && writeWide(appId, "nPerfctrFilesCountTot", 0) &&
           writeWide(appId, "nPerfctrBytesCount", 0) && writeWide(appId, "nPerfctrBytesCountTot", 0);
}

int KWPI_Jobinfo::addApp(int appId, const char* displayName, int32_t lastBackupStartTime)
{
    // The base key is created or opened before anything else, and a failure here leaves any
    // existing record untouched.
    if (!platformInfo.createRegKey(kBaseKey))
        return fail(platformInfo.lastError, "Error creating/opening Jobinfo base key");
    // The store refuses a line feed only once the old record is gone; refuse it before that.
    const std::string fieldsFailed = kFieldsFailed + uintToStr(appId);
    if (refuseLineFeed(displayName, fieldsFailed))
        return 0;
    // An existing record is removed entirely, so none of its old values survive; if that removal
    // fails, the old record stays and the last error is deleteApp's.
    if (isAppIdPresent(appId) && !deleteApp(appId))
        return 0;
    if (!platformInfo.createRegKey(keyPath(appId).c_str()))
        return fail(platformInfo.lastError, "Error creating appId key:" + uintToStr(appId));

    // The chain writes values in order and stops at the first failure; the setters it calls check
    // presence again, which holds because the key was just created.
    bool written = writeText(appId, "sDisplayName", displayName != nullptr ? displayName : "") &&
                   setLastBackupStartTime(appId, lastBackupStartTime) && setLastSuccessfulBackupTime(appId, 0) &&
                   setBackupJobStartedStatus(appId, 0, 0) && setNextBackupTime(appId, 0) &&
                   setBackupJobState(appId, 0) && setPhaseStartTime(appId, 0) && setServerElapsedTime(appId, 0) &&
                   writeInt(appId, "nRunningJobId", 0) && writeRunningProcess(appId, 0, "") &&
                   resetLeadingCounters(appId) && writeWide(appId, "nLastBackupSuccessFiles", 0) &&
                   writeWide(appId, "nLastBackupFailedFiles", 0) && writeWide(appId, "nLastBackupBytes", 0) &&
                   writeInt(appId, "nLastBackupJobId", 0) && writeInt(appId, "nLastBackupJobStatus", 0) &&
                   resetClosingCounters(appId) && clearNoJobReason(appId);
    // Any failed write removes the whole application, including the values written before it.
    if (!written)
        return undoRecord(appId, fieldsFailed);
    return 1;
}

int KWPI_Jobinfo::addJob(int appId, int jobId, int pid, const char* processName)
{
    if (!isAppIdPresent(appId))
        return fail(0, "Can't add job. AppId not present: " + uintToStr(appId));
    int currentJob = 0;
    // A failed read of the current job counts as no job and does not stop the add, though its text
    // stays in the last error.
    if (getJob(appId, currentJob) && currentJob != 0)
        return fail(0, "Can't add jobid " + uintToStr(jobId) + " to appid " + uintToStr(appId) +
                           " because a job already exists:" + uintToStr(currentJob));
    const std::string fieldsFailed = kFieldsFailed + uintToStr(appId) + ". JobId:" + uintToStr(jobId);
    // A line feed would fail only after some values are written, and the undo would take the
    // application's history with it.
    if (refuseLineFeed(processName, fieldsFailed))
        return 0;

    // Unlike addApp, this keeps the display name and the last backup results; only the running
    // job's times, process and counters are reset.
    bool written = setPhaseStartTime(appId, 0) && setServerElapsedTime(appId, 0) && setNextBackupTime(appId, 0) &&
                   writeInt(appId, "nRunningJobId", jobId) &&
                   writeRunningProcess(appId, pid, processName != nullptr ? processName : "") &&
                   resetLeadingCounters(appId) && resetClosingCounters(appId);
    // A failure here deletes the application's entire record, not just the job's values.
    if (!written)
        return undoRecord(appId, fieldsFailed);
    // The result is clearNoJobReason's, so the job stays recorded even when this returns 0.
    return clearNoJobReason(appId);
}

int KWPI_Jobinfo::deleteJob(int appId)
{
    if (!isAppIdPresent(appId))
        return fail(0, "Can't delete job. AppId not present: " + uintToStr(appId));
    // nRunningJobId is not written, so getJob and hasRunningJob still see the old job afterwards.
    bool written = setPhaseStartTime(appId, 0) && setServerElapsedTime(appId, 0) && writeRunningProcess(appId, 0, "") &&
                   resetLeadingCounters(appId) && resetClosingCounters(appId);
    // As in addJob, a failed write removes the whole application.
    if (!written)
        return undoRecord(appId, kFieldsFailed + uintToStr(appId));
    return 1;
}

int KWPI_Jobinfo::getJob(int appId, int& jobId)
{
    // An absent application fails the same way as a missing value.
    if (readInt(appId, "nRunningJobId", &jobId))
        return 1;
    return fail(0, "Error getting job for this AppId: " + uintToStr(appId));
}

int KWPI_Jobinfo::isAnyBackupRunning(int& running)
{
    std::list<int> appIds;
    if (!getAppList(appIds))
        return 0;
    running = 0;
    int result = 1;
    for (int id : appIds) {
        int jobId = 0;
        // result is overwritten on every pass, so a failed read of an earlier application does not
        // affect the value returned when a later one reads cleanly.
        result = getJob(id, jobId);
        if (!result || jobId == 0)
            continue;
        int state = 0;
        result = getBackupJobState(id, state);
        if (!result)
            continue;
        // States 2 and 5 count as not running; any other state of an application with a job sets
        // running and ends the scan.
        if (state != 2 && state != 5) {
            running = 1;
            return 1;
        }
    }
    // With no applications listed, the result stays 1 and running stays 0.
    return result;
}

int KWPI_Jobinfo::getAppIdFromJobId(int jobId, int& appId)
{
    std::list<int> appIds;
    if (!getAppList(appIds))
        return 0;
    for (int id : appIds) {
        // A value that cannot be read counts as 0.
        int lastBackupJobId = 0;
        int runningJobId = 0;
        // Neither read's result is checked, so an application whose values are missing matches
        // only a jobId of 0.
        readInt(id, "nLastBackupJobId", &lastBackupJobId);
        readInt(id, "nRunningJobId", &runningJobId);
        if (jobId == lastBackupJobId || jobId == runningJobId) {
            appId = id;
            return 1;
        }
    }
    // Code 0 with a fixed text that does not name the job id.
    return fail(0, "unable to find appId for given job id");
}

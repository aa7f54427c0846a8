// Job status records: the typed getters and setters of single status fields and of pairs.
#include "config/KWPI_Jobinfo.h"

// withId: the application id ends the text. configCode: a failed read or write carries the
// accessor's code (the five time values do), else 0.
struct KwJobinfoField {
    // Name of the stored value that getField and setField read and write for this field, such as
    // "nPhaseStartTime".
    const char* value;
    // Text handed to fail when the read fails; the id is appended only when getFailedWithId is
    // set.
    const char* getFailed;
    bool getFailedWithId;
    // Text handed to requirePresent before any write, so a setter for an absent application stops
    // there.
    const char* notPresent;
    // Text handed to fail when the write itself fails, which can only happen after the presence
    // check has passed.
    const char* setFailed;
    bool setFailedWithId;
    bool configCode;
};

namespace {

// The only table entry whose failure texts carry no application id; its failures also pass code 0.
const KwJobinfoField kBackupJobState = {"nBackupJobState",
                                        "Can't get BackupJobState",
                                        false,
                                        "Can't set BackupJobState. AppId not present: ",
                                        "Can't set BackupJobState",
                                        false,
                                        false};
// Failure texts end with the id, but the code stays 0 because configCode is false.
const KwJobinfoField kJobPhaseCnt = {"nBackupJobPhaseCnt",
                                     "Error getting job phase Count for this AppId: ",
                                     true,
                                     "Can't set job phase Count. AppId not present: ",
                                     "Error setting job phase Count for this AppId: ",
                                     true,
                                     false};
// First of the five time values: their failed reads and writes pass platformInfo.lastError to fail
// instead of 0.
const KwJobinfoField kPhaseStartTime = {"nPhaseStartTime",
                                        "Error getting phaseStartTime for app: ",
                                        true,
                                        "Can't set phaseStartTime. AppId not present: ",
                                        "Error setting phaseStartTime for app: ",
                                        true,
                                        true};
const KwJobinfoField kServerElapsedTime = {"nServerElapsedTime",
                                           "Error getting serverElapsedTime for app: ",
                                           true,
                                           "Can't set nServerElapsedTime. AppId not present: ",
                                           "Error setting serverElapsedTime for app: ",
                                           true,
                                           true};
const KwJobinfoField kNextBackupTime = {"nNextBackupTime",
                                        "Error getting NextBackupTime for app: ",
                                        true,
                                        "Can't setNextBackupTime. AppId not present: ",
                                        "Error setting nextBackupTime for app: ",
                                        true,
                                        true};
const KwJobinfoField kLastSuccessfulBackupTime = {"nLastSuccessfulBackupTime",
                                                  "Error getting LastSuccessfulBackupTime for app: ",
                                                  true,
                                                  "Can't set LastSuccessfulBackupTime. AppId not present: ",
                                                  "Error setting LastSuccessfulBackupTime for app: ",
                                                  true,
                                                  true};
const KwJobinfoField kLastBackupStartTime = {"nLastBackupStartTime",
                                             "Error getting lastBackupStartTime for app: ",
                                             true,
                                             "Can't set lastBackupStartTime. AppId not present: ",
                                             "Error setting lastBackupStartTime for app: ",
                                             true,
                                             true};

// Name of the stored value behind NoJobReason; it is read and written as a wide number, outside
// the int32 table path.
const char* const kNoJobReason = "nNojobReason";
const char* const kNoJobReasonNotPresent = "Can't set NoJobReason job. AppId not present: ";

}  // namespace

// Returns 1 when readInt succeeds and otherwise returns what fail returns. Example: kJobPhaseCnt
// for appId 12 builds "Error getting job phase Count for this AppId: " followed by uintToStr(12),
// with code 0.
int KWPI_Jobinfo::getField(int appId, const KwJobinfoField& field, int32_t& out)
{
    if (readInt(appId, field.value, &out))
        return 1;
    // The code is taken from platformInfo.lastError right after the failed read, and only for
    // entries with configCode set.
    return fail(field.configCode ? platformInfo.lastError : 0,
                field.getFailed + (field.getFailedWithId ? uintToStr(appId) : std::string()));
}

// Checks presence, then writes; returns 1 only when both pass.
int KWPI_Jobinfo::setField(int appId, const KwJobinfoField& field, int32_t value)
{
    // An absent application returns 0 here without reaching writeInt, so setFailed is never used
    // for it.
    if (!requirePresent(appId, field.notPresent))
        return 0;
    if (writeInt(appId, field.value, value))
        return 1;
    return fail(field.configCode ? platformInfo.lastError : 0,
                field.setFailed + (field.setFailedWithId ? uintToStr(appId) : std::string()));
}

int KWPI_Jobinfo::getBackupJobState(int appId, int& state)
{
    return getField(appId, kBackupJobState, state);
}

int KWPI_Jobinfo::setBackupJobState(int appId, int state)
{
    return setField(appId, kBackupJobState, state);
}

int KWPI_Jobinfo::getJobPhaseCnt(int appId, int& count)
{
    return getField(appId, kJobPhaseCnt, count);
}

int KWPI_Jobinfo::setJobPhaseCnt(int appId, int count)
{
    return setField(appId, kJobPhaseCnt, count);
}

// The five time getters and setters from here on fail with platformInfo.lastError as their code,
// while the state and phase count ones above fail with 0.
int KWPI_Jobinfo::getPhaseStartTime(int appId, int32_t& time)
{
    return getField(appId, kPhaseStartTime, time);
}

int KWPI_Jobinfo::setPhaseStartTime(int appId, int32_t time)
{
    return setField(appId, kPhaseStartTime, time);
}

int KWPI_Jobinfo::getServerElapsedTime(int appId, int32_t& time)
{
    return getField(appId, kServerElapsedTime, time);
}

int KWPI_Jobinfo::setServerElapsedTime(int appId, int32_t time)
{
    return setField(appId, kServerElapsedTime, time);
}

int KWPI_Jobinfo::getNextBackupTime(int appId, int32_t& time)
{
    return getField(appId, kNextBackupTime, time);
}

int KWPI_Jobinfo::setNextBackupTime(int appId, int32_t time)
{
    return setField(appId, kNextBackupTime, time);
}

int KWPI_Jobinfo::getLastSuccessfulBackupTime(int appId, int32_t& time)
{
    return getField(appId, kLastSuccessfulBackupTime, time);
}

int KWPI_Jobinfo::setLastSuccessfulBackupTime(int appId, int32_t time)
{
    return setField(appId, kLastSuccessfulBackupTime, time);
}

int KWPI_Jobinfo::getLastBackupStartTime(int appId, int32_t& time)
{
    return getField(appId, kLastBackupStartTime, time);
}

int KWPI_Jobinfo::setLastBackupStartTime(int appId, int32_t time)
{
    return setField(appId, kLastBackupStartTime, time);
}

// Reads a 64-bit value directly, outside the field table; on failure the text has no id and the
// code is 0.
int KWPI_Jobinfo::getLastBackupBytes(int appId, unsigned long long& bytes)
{
    if (readWide(appId, "nLastBackupBytes", &bytes))
        return 1;
    return fail(0, "Can't get lastBackupBytes.");
}

int KWPI_Jobinfo::setLastBackupBytes(int appId, unsigned long long bytes)
{
    // Same presence check as setField, with a text of its own.
    if (!requirePresent(appId, "Can't set lastBackupBytes. AppId not present: "))
        return 0;
    if (writeWide(appId, "nLastBackupBytes", bytes))
        return 1;
    return fail(0, "Can't set lastBackupBytes.");
}

int KWPI_Jobinfo::getNoJobReason(int appId, uint32_t& reason)
{
    unsigned long long stored = 0;
    // Reads into a local, so reason keeps its old value when the read fails.
    if (!readWide(appId, kNoJobReason, &stored))
        return fail(0, "Error getting NoJobReason for this AppId: " + uintToStr(appId));
    // Keeps the low 32 bits: a stored 4294967301 (2^32 + 5) gives 5.
    reason = static_cast<uint32_t>(stored);
    return 1;
}

int KWPI_Jobinfo::setNoJobReason(int appId, uint32_t reason)
{
    if (!requirePresent(appId, kNoJobReasonNotPresent))
        return 0;
    // reason widens to unsigned long long, so every uint32_t survives a write and a later
    // getNoJobReason unchanged.
    if (writeWide(appId, kNoJobReason, reason))
        return 1;
    return fail(0, "Error setting NoJobReason for this AppId: " + uintToStr(appId));
}

// Clearing is a write of 0, so it also needs the application present and returns 0 otherwise.
int KWPI_Jobinfo::clearNoJobReason(int appId)
{
    return setNoJobReason(appId, 0);
}

int KWPI_Jobinfo::getDisplayName(int appId, std::string& name)
{
    if (readText(appId, "sDisplayName", &name))
        return 1;
    return fail(0, "Error getting DisplayName for this AppId " + uintToStr(appId));
}

// name arrives by value; the pointer from c_str stays valid for the whole writeText call.
int KWPI_Jobinfo::setDisplayName(int appId, std::string name)
{
    if (!requirePresent(appId, "Can't setDisplayName. AppId not present: "))
        return 0;
    if (writeText(appId, "sDisplayName", name.c_str()))
        return 1;
    return fail(0, "Error setting DisplayName for this AppId: " + uintToStr(appId));
}

int KWPI_Jobinfo::getLastBackupFiles(int appId, unsigned long long& successFiles, unsigned long long& failedFiles)
{
    // successFiles is read first; if the second read fails, successFiles may already hold the new
    // count while failedFiles does not, and either failure gives the same text.
    if (readWide(appId, "nLastBackupSuccessFiles", &successFiles) &&
        readWide(appId, "nLastBackupFailedFiles", &failedFiles))
        return 1;
    return fail(0, "Can't get lastBackupFiles.");
}

int KWPI_Jobinfo::setLastBackupFiles(int appId, unsigned long long successFiles, unsigned long long failedFiles)
{
    if (!requirePresent(appId, "Can't set lastBackupFiles. AppId not present: "))
        return 0;
    // If the failed-file write fails, the success count has already been written and stays so.
    if (writeWide(appId, "nLastBackupSuccessFiles", successFiles) &&
        writeWide(appId, "nLastBackupFailedFiles", failedFiles))
        return 1;
    return fail(0, "Can't set lastBackupFiles.");
}

int KWPI_Jobinfo::getBackupJobStartedStatus(int appId, int& jobId, int& status)
{
    int stored = 0;
    // jobId is read straight into the caller's variable, status only through stored: when the
    // second read fails, jobId may already be new while status keeps its old value.
    if (!readInt(appId, "nRunningJobId", &jobId) || !readInt(appId, "nBackupJobStartedStatus", &stored))
        return fail(0, "Can't get BackupJobStartedStatus");
    status = stored;
    return 1;
}

int KWPI_Jobinfo::setBackupJobStartedStatus(int appId, int jobId, int status)
{
    if (!requirePresent(appId, "Can't set BackupJobStartedStatus. AppId not present: "))
        return 0;
    // As in setLastBackupFiles, a failed second write leaves the running job id already written.
    if (writeInt(appId, "nRunningJobId", jobId) && writeInt(appId, "nBackupJobStartedStatus", status))
        return 1;
    return fail(0, "Can't set BackupJobStartedStatus");
}

// Example: after setLastBackupJobStatus(appId, id, 5) this returns status 1, while getClientsInfo
// reads the same value raw and sees 5.
int KWPI_Jobinfo::getLastBackupJobStatus(int appId, int& jobId, int& status)
{
    int stored = 0;
    if (!readInt(appId, "nLastBackupJobId", &jobId) || !readInt(appId, "nLastBackupJobStatus", &stored))
        return fail(0, "Can't get lastBackupStatus");
    // A truth value, not the stored number.
    status = stored != 0 ? 1 : 0;
    return 1;
}

// Stores status as given; only the getter folds it to 0 or 1.
int KWPI_Jobinfo::setLastBackupJobStatus(int appId, int jobId, int status)
{
    if (!requirePresent(appId, "Can't set lastBackupStatus. AppId not present: "))
        return 0;
    if (writeInt(appId, "nLastBackupJobId", jobId) && writeInt(appId, "nLastBackupJobStatus", status))
        return 1;
    return fail(0, "Can't set lastBackupStatus");
}

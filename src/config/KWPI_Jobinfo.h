#pragma once
// Job status records: for each application of the focused instance, its running job, the state
// and phase times of that job, the results of its last backup, a no-job reason and the running
// job's performance counters, kept in the instance registry under "~/Jobinfo/<appId>" (one key per
// application, the id in unsigned decimal). Other programs of the suite write and read them to
// show job status; the records outlive every object and process.
//
// Every operation returns 1 on success and 0 on failure, and on failure leaves a code and a text
// in lastErrorCode and lastErrorText; a success never clears them. Nothing throws and nothing is
// logged here (the accessor logs its own failures). No operation is atomic across its registry
// accesses, and an object's last error is written without a lock: threads that share an object
// serialise their calls.
//
// Values of an application's key come in three kinds: 32-bit numbers (written "%d" with
// setRegInt on the key path, read with getRegInt), 64-bit numbers (written "%llu" with
// setLongLong on the section "Jobinfo/<appId>", read with getLongLong) and texts (written with
// setRegString on the key path, read with getString on the section). Both forms name one key.
#include <cstdint>
#include <list>
#include <string>

#include "config/KWPlatformInfo.h"

class EvDebug;
// A 32-bit status value with its failure texts (defined with the field accessors).
struct KwJobinfoField;

// The status of one application as the summary reads it; numbers 0 and texts empty until read.
struct kwpiAppInfo {
    int appId = 0;
    std::string displayName;
    int32_t lastBackupStartTime = 0;
    int32_t lastSuccessfulBackupTime = 0;
    int32_t nextBackupTime = 0;
    unsigned long long lastBackupSuccessFiles = 0;
    unsigned long long lastBackupFailedFiles = 0;
    unsigned long long lastBackupBytes = 0;
    int lastBackupJobId = 0;
    int lastBackupJobStatus = 0;
    int backupJobStartedStatus = 0;
    int backupJobState = 0;
    int runningJobId = 0;
    int runningJobPid = 0;
    std::string runningJobProcessName;
    int32_t phaseStartTime = 0;
    int32_t serverElapsedTime = 0;
    int perfctrJobPhase = 0;
    unsigned long long perfctrJobPerf = 0;
    std::string perfctrCurrFile;
    int perfctrPercent = 0;
    unsigned long long perfctrFilesCount = 0;
    unsigned long long perfctrFilesCountTot = 0;
    unsigned long long perfctrBytesCount = 0;
    unsigned long long perfctrBytesCountTot = 0;
    uint32_t noJobReason = 0;
};

class KWPI_Jobinfo {
public:
    // The accessor is built with the same print and log flags.
    KWPI_Jobinfo(int printErrors, int logErrors);
    // The accessor keeps debug, which the caller owns.
    explicit KWPI_Jobinfo(EvDebug* debug);
    ~KWPI_Jobinfo();
    KWPI_Jobinfo(const KWPI_Jobinfo&) = delete;
    KWPI_Jobinfo& operator=(const KWPI_Jobinfo&) = delete;

    // sectionName "Jobinfo", lastErrorCode 0.
    void initialize();
    void setLastError(int code, std::string text);
    // "%u" of id: -1 is "4294967295".
    std::string uintToStr(int id);
    // atoi of text: "abc" is 0.
    int strToUint(std::string text);

    // Applications and jobs.

    // Appends the id of every subkey of "~/Jobinfo" to appIds, in listing order; 0 (appIds
    // unchanged) with the accessor's code and "Error enumerating sub keys of jobinfo base" when
    // the base key cannot be listed.
    int getAppList(std::list<int>& appIds);
    // 1 when appId is listed; 0 otherwise, setting no text of its own.
    int isAppIdPresent(int appId);
    // Creates the record with its 25 values (displayName null: the empty text), replacing a
    // present one with all its values. A failed write removes the application.
    int addApp(int appId, const char* displayName, int32_t lastBackupStartTime);
    // Removes the key with all its values; an absent key with the base key present succeeds.
    int deleteApp(int appId);
    // deleteApp for every listed application; the first failure ends it.
    int deleteAppAll();
    // Records a job of a present application that has none recorded, zeroing its counters
    // (processName null: the empty text). jobId 0 leaves the application idle.
    int addJob(int appId, int jobId, int pid, const char* processName);
    // Resets the running job's process and counters; nRunningJobId stays.
    int deleteJob(int appId);
    // nRunningJobId into jobId, unchanged when it is missing.
    int getJob(int appId, int& jobId);
    // running 1 when some application has a job whose state is neither 2 nor 5, else 0. The
    // result tells whether the reads of the last application succeeded.
    int isAnyBackupRunning(int& running);
    // The first listed application whose last backup job or running job is jobId.
    int getAppIdFromJobId(int jobId, int& appId);

    // Status fields. Getters read whatever the key holds; setters write only into a present
    // application. Failures carry code 0, except those of the five time values, which carry the
    // accessor's code.

    int getBackupJobState(int appId, int& state);
    int setBackupJobState(int appId, int state);
    int getJobPhaseCnt(int appId, int& count);
    int setJobPhaseCnt(int appId, int count);
    int getPhaseStartTime(int appId, int32_t& time);
    int setPhaseStartTime(int appId, int32_t time);
    int getServerElapsedTime(int appId, int32_t& time);
    int setServerElapsedTime(int appId, int32_t time);
    int getNextBackupTime(int appId, int32_t& time);
    int setNextBackupTime(int appId, int32_t time);
    int getLastSuccessfulBackupTime(int appId, int32_t& time);
    int setLastSuccessfulBackupTime(int appId, int32_t time);
    int getLastBackupStartTime(int appId, int32_t& time);
    int setLastBackupStartTime(int appId, int32_t time);
    int getLastBackupBytes(int appId, unsigned long long& bytes);
    int setLastBackupBytes(int appId, unsigned long long bytes);
    // The reason is kept as the 64-bit text of the unsigned 32-bit code; 0 is no reason.
    int getNoJobReason(int appId, uint32_t& reason);
    int setNoJobReason(int appId, uint32_t reason);
    // setNoJobReason(appId, 0); the additional texts stay.
    int clearNoJobReason(int appId);
    int getDisplayName(int appId, std::string& name);
    int setDisplayName(int appId, std::string name);
    // Pairs: the setters write the first value, then the second (no roll-back); the getters read
    // the first straight into its output and the second only after the first succeeded.
    int getLastBackupFiles(int appId, unsigned long long& successFiles, unsigned long long& failedFiles);
    int setLastBackupFiles(int appId, unsigned long long successFiles, unsigned long long failedFiles);
    // status is the stored number; changed only when both reads succeed.
    int getBackupJobStartedStatus(int appId, int& jobId, int& status);
    // Writes nRunningJobId, the value addJob keeps the running job in.
    int setBackupJobStartedStatus(int appId, int jobId, int status);
    // status is 1 when the stored status is not 0, else 0; changed only when both reads succeed.
    int getLastBackupJobStatus(int appId, int& jobId, int& status);
    int setLastBackupJobStatus(int appId, int jobId, int status);

    // No-job reason texts, performance counters and the current file.

    // The additional text numbered index (1-based) of the no-job reason.
    int getNoJobReasonAddlInfo(int appId, int index, std::string& text);
    // Blanks the old texts, then writes count and texts[0..count-1] as texts 1 to count. texts
    // must hold count non-null texts; a null texts fails with "Invalid parameter".
    int setNoJobReasonAddlInfo(int appId, int count, const char** texts);
    // Blanks texts 1 to count (they are not removed) and writes count 0.
    int clearNoJobReasonAddlInfo(int appId);
    // The counters of the running job (nRunningJobId not 0) into the non-null outputs. A failed
    // read does not stop the others.
    int getPerfctrs(int appId, int* jobPhase, unsigned long long* jobPerf, int* percent,
                    unsigned long long* filesCount, unsigned long long* filesCountTot,
                    unsigned long long* bytesCount, unsigned long long* bytesCountTot);
    // Writes the counters whose mask bit is set (0x01 jobPhase, 0x02 jobPerf, 0x04 percent, 0x08
    // filesCount, 0x10 filesCountTot, 0x20 bytesCount, 0x40 bytesCountTot) of a present
    // application with a running job. A failed write does not stop the others.
    int setPerfctrs(int appId, int jobPhase, unsigned long long jobPerf, int percent, unsigned long long filesCount,
                    unsigned long long filesCountTot, unsigned long long bytesCount,
                    unsigned long long bytesCountTot, int mask);
    // The same for the non-null pointers.
    int setPerfctrs(int appId, int* jobPhase, unsigned long long* jobPerf, int* percent,
                    unsigned long long* filesCount, unsigned long long* filesCountTot,
                    unsigned long long* bytesCount, unsigned long long* bytesCountTot);
    // No presence check; a missing key is created. The last error is not touched.
    int setCurrFile(int appId, const std::string& file);
    int getCurrFile(int appId, std::string& file);

    // Appends one entry per listed application to infoList, whatever failed while it was read
    // (the last failure stays in the last error); 0 only when the list cannot be read.
    int getClientsInfo(std::list<kwpiAppInfo>& infoList);

    const char* sectionName;
    KWPlatformInfo platformInfo;
    int lastErrorCode;
    std::string lastErrorText;

private:
    // "~/Jobinfo/<id>" and "Jobinfo/<id>".
    std::string keyPath(int appId);
    std::string section(int appId);
    bool readInt(int appId, const char* name, int* out);
    bool writeInt(int appId, const char* name, int value);
    bool readWide(int appId, const char* name, unsigned long long* out);
    bool writeWide(int appId, const char* name, unsigned long long value);
    bool readText(int appId, const char* name, std::string* out);
    bool writeText(int appId, const char* name, const char* value);
    // Sets the last error and gives 0.
    int fail(int code, const std::string& text);
    // 1 when appId is present; else 0 with code 0 and notPresent followed by the id.
    int requirePresent(int appId, const char* notPresent);
    // 1 when getJob reads a job id other than 0.
    bool hasRunningJob(int appId);
    int getField(int appId, const KwJobinfoField& field, int32_t& out);
    int setField(int appId, const KwJobinfoField& field, int32_t value);
    // The running job's process, the counters that lead and those that close the record.
    bool writeRunningProcess(int appId, int pid, const char* processName);
    bool resetLeadingCounters(int appId);
    bool resetClosingCounters(int appId);
    // Removes the record after a failed write; code as the removal left it.
    int undoRecord(int appId, const std::string& text);
    // Code -1 and text when value holds a line feed, which the store refuses.
    bool refuseLineFeed(const char* value, const std::string& text);
};

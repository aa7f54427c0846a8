// Job status records: the summary of all applications.
#include "config/KWPI_Jobinfo.h"

// Appends one entry per application to infoList without clearing it; returns 0 only when the
// application list cannot be read, and 1 even when reads for some applications failed.
int KWPI_Jobinfo::getClientsInfo(std::list<kwpiAppInfo>& infoList)
{
    std::list<int> appIds;
    if (!getAppList(appIds))
        return 0;
    for (int id : appIds) {
        kwpiAppInfo info;
        // lastBackupJobStatus is read with readInt in the chain below, so it holds the stored
        // number, not the 0 or 1 of getLastBackupJobStatus; fields after the first failed read
        // keep what kwpiAppInfo starts with.
        info.appId = id;
        // Each read goes straight into its field; the first failure ends the reads.
        bool read = readText(id, "sDisplayName", &info.displayName) &&
                    getLastBackupStartTime(id, info.lastBackupStartTime) &&
                    getLastSuccessfulBackupTime(id, info.lastSuccessfulBackupTime) &&
                    getNextBackupTime(id, info.nextBackupTime) && getPhaseStartTime(id, info.phaseStartTime) &&
                    getServerElapsedTime(id, info.serverElapsedTime) && getBackupJobState(id, info.backupJobState) &&
                    getBackupJobStartedStatus(id, info.runningJobId, info.backupJobStartedStatus) &&
                    getNoJobReason(id, info.noJobReason) &&
                    readWide(id, "nLastBackupSuccessFiles", &info.lastBackupSuccessFiles) &&
                    readWide(id, "nLastBackupFailedFiles", &info.lastBackupFailedFiles) &&
                    readWide(id, "nLastBackupBytes", &info.lastBackupBytes) &&
                    readInt(id, "nLastBackupJobId", &info.lastBackupJobId) &&
                    readInt(id, "nLastBackupJobStatus", &info.lastBackupJobStatus) &&
                    readInt(id, "nRunningJobPid", &info.runningJobPid) &&
                    readText(id, "nRunningJobProcessName", &info.runningJobProcessName);
        if (!read)
            setLastError(platformInfo.lastError, "Error getting job info for appId:" + uintToStr(id));
        // Counters and the current file are read only when the running job id came out non-zero;
        // each failure is recorded on its own and neither stops the entry from being added.
        if (info.runningJobId != 0) {
            if (!getPerfctrs(id, &info.perfctrJobPhase, &info.perfctrJobPerf, &info.perfctrPercent,
                             &info.perfctrFilesCount, &info.perfctrFilesCountTot, &info.perfctrBytesCount,
                             &info.perfctrBytesCountTot))
                setLastError(platformInfo.lastError, "Error getting perfinfo for appId:" + uintToStr(id));
            if (!getCurrFile(id, info.perfctrCurrFile))
                setLastError(platformInfo.lastError, "Error getting currFile for appId:" + uintToStr(id));
        }
        // Added whatever the reads gave, so errors for one application never drop it from the
        // list.
        infoList.push_back(info);
    }
    return 1;
}

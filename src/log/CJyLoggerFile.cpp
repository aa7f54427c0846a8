// The file side of the log engine: the cross-process lock file, the append, the size rollover
// and the reports of failures to the system log.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/FXString.h"
#include "log/CJyLogger.h"

namespace {

// How often a symbolic link found in place of the log or lock file is removed before the open
// gives up: a process that keeps planting links must not keep us looping.
const int kMaxLinkRemovals = 10;
// How long the lock file's open (EBUSY) and lock (EDEADLK, ENOLCK) are retried.
const time_t kRetrySeconds = 5;
// The open failure is reported at most once in this period per engine.
const time_t kOpenFailureReportPeriod = 3600;
// Size of the buffers of the system-log texts.
const size_t kReportSize = 1024;

// The module name of the statistics engine; RollOver compares against it, so the statistics log's
// own rollover writes no note about itself.
const char kStatisticsModule[] = "LoggingStatistics";

}  // namespace

mode_t CJyLogger::FileMode() const
{
    // Explicit permissions win but keep only read and write bits: 0755 gives 0755 & 0666 = 0644.
    unsigned permissions = m_fPermissions;
    if (permissions != 0)
        return permissions & 0666;
    // Without explicit permissions the mode is 0666, or 0664 when a group is set, so other users
    // can read but not write.
    return m_orvantaGroup == static_cast<unsigned>(-1) ? 0666 : 0664;
}

void CJyLogger::ApplyModeAndGroup(int fd) const
{
    // The umask applied at creation; a process that is not root sets the mode it meant.
    if (getuid() != 0)
        (void)fchmod(fd, FileMode());
    // The owner argument -1 leaves the owner unchanged; a refused group change is ignored and the
    // file stays usable.
    unsigned group = m_orvantaGroup;
    if (group != static_cast<unsigned>(-1))
        (void)!fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group));
}

CJyError CJyLogger::LockLockfile()
{
    // The recursive engine lock lets __LogMessage hold it while calling here; it also keeps this
    // process's threads apart, since fcntl record locks belong to the whole process and would not
    // exclude a second thread.
    CJyCriticalSectionLock lock(m_CriticalSection);
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Uninitialized CJyLogger object");
    if (m_LockFilePath.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "LockName empty");
    // A second lock without UnlockLockfile is refused rather than opening and leaking another
    // descriptor.
    if (m_LockFileFd != -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "File is already open: %s", m_LockFilePath.c_str());

    const char* path = m_LockFilePath.c_str();
    mode_t mode = FileMode();
    time_t started = CJyLoggerSeam::now();
    int linksRemoved = 0;
    int fd;
    for (;;) {
        // The locks folder is shared: a link planted there must not lead the create, chmod and
        // chown to another file.
        fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW, mode);
        if (fd != -1)
            break;
        int error = errno;
        // EBUSY is retried while now() <= started + 5; with started = 100 the last retry comes at
        // 105.
        if (error == EBUSY && CJyLoggerSeam::now() <= started + kRetrySeconds)
            continue;
        // O_NOFOLLOW turns a symbolic link into ELOOP; each one is unlinked and the open repeated,
        // and after ten removals ELOOP is returned.
        if (error == ELOOP && linksRemoved < kMaxLinkRemovals) {
            ++linksRemoved;
            (void)unlink(path);
            continue;
        }
        return FXErrorUtil::ErrorErrNo(FXLOC, error, "open() of %s failed", path);
    }
    // Runs on every open, not just creation, so the lock file's mode and group are reset each
    // time.
    ApplyModeAndGroup(fd);

    struct flock64 request;
    memset(&request, 0, sizeof(request));
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    // A length of 0 from offset 0 covers the whole file however large it grows.
    request.l_len = 0;
    started = CJyLoggerSeam::now();
    for (;;) {
        // F_SETLKW64 blocks while another process holds the lock, so only an error ends a wait.
        if (CJyLoggerSeam::fcntlLock(fd, F_SETLKW64, &request) == 0)
            break;
        int error = errno;
        // An interrupted wait restarts and may restart indefinitely; only the errors below are
        // limited to five seconds.
        if (error == EINTR)
            continue;
        bool transient = error == EDEADLK || error == ENOLCK;
        if (transient && CJyLoggerSeam::now() <= started + kRetrySeconds)
            continue;
        // Each failure closes the descriptor, leaving m_LockFileFd at -1 so the next call can try
        // afresh.
        close(fd);
        if (transient)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Timed out acquiring file lock on %s", path);
        return FXErrorUtil::ErrorErrNo(FXLOC, error, "Error acquiring file lock on %s", path);
    }
    // The stored descriptor marks the lock as held until UnlockLockfile closes it.
    m_LockFileFd = fd;
    return CJyError::Success();
}

CJyError CJyLogger::UnlockLockfile()
{
    CJyCriticalSectionLock lock(m_CriticalSection);
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Uninitialized CJyLogger object");
    if (m_LockFileFd == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "File is not open: %s", m_LockFilePath.c_str());
    int rc = close(m_LockFileFd);
    // Reset even when close fails, so the next LockLockfile is not refused as already open.
    m_LockFileFd = -1;
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "close() of %s failed", m_LockFilePath.c_str());
    return CJyError::Success();
}

int CJyLogger::OpenLogFile(bool* created)
{
    // Cleared before the lock so every early return reports false.
    if (created != nullptr)
        *created = false;
    CJyCriticalSectionLock lock(m_CriticalSection);
    // A kept-open descriptor is reused as it stands; __LogMessage seeks it to the end.
    if (m_bKeepOpen && m_LogFileFd != -1)
        return 0;
    CloseLogFile(false);

    const char* path = m_LogFilePath.c_str();
    mode_t mode = FileMode();
    // Each pass that meets a link removes it; after ten passes ELOOP is returned with no
    // descriptor kept.
    for (int attempt = 0; attempt < kMaxLinkRemovals; ++attempt) {
        // An existing file is opened first, without O_CREAT, so it never gets a second header; a
        // missing one falls through to the create.
        int fd = open(path, O_RDWR | O_APPEND | O_NOFOLLOW);
        if (fd != -1) {
            struct stat record;
            if (lstat(path, &record) != 0 || !S_ISLNK(record.st_mode)) {
                m_LogFileFd = fd;
                return 0;
            }
            // The path became a link after the open: the log must be a file of its own.
            close(fd);
            (void)unlink(path);
            continue;
        }
        if (errno == ELOOP) {
            (void)unlink(path);
            continue;
        }
        // O_EXCL fails with EEXIST if another process created the file between the two opens, and
        // it does not follow a link at the path.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_APPEND, mode);
        if (fd == -1)
            return errno;
        // Only a file this call created gets its mode and group set.
        ApplyModeAndGroup(fd);
        m_LogFileFd = fd;
        if (created != nullptr)
            *created = true;
        return 0;
    }
    return ELOOP;
}

void CJyLogger::CloseLogFile(bool force)
{
    CJyCriticalSectionLock lock(m_CriticalSection);
    if (m_LogFileFd == -1 || (m_bKeepOpen && !force))
        return;
    close(m_LogFileFd);
    m_LogFileFd = -1;
}

bool CJyLogger::CanUserWriteToLog()
{
    CJyCriticalSectionLock lock(m_CriticalSection);
    OpenLogFile(nullptr);
    bool opened = m_LogFileFd != -1;
    // Under keep-open the descriptor stays open after the check and is reused by the next write.
    CloseLogFile(false);
    return opened;
}

bool CJyLogger::WriteFile(int fd, const void* data, int length, unsigned* written, void*)
{
    ssize_t count = -1;
    // A negative length writes nothing and fails with EINVAL.
    int error = EINVAL;
    if (length >= 0) {
        count = write(fd, data, static_cast<size_t>(length));
        // errno is saved before the copy to standard error can change it and restored on failure.
        error = errno;
    }
    if (written != nullptr)
        *written = count < 0 ? static_cast<unsigned>(-1) : static_cast<unsigned>(count);
    // The copy is made even when the write failed.
    if (m_LogToStderr && length > 0)
        fwrite(data, 1, static_cast<size_t>(length), stderr);
    if (count < 0) {
        errno = error;
        return false;
    }
    return true;
}

void CJyLogger::ReportOpenFailure(int error)
{
    char text[kReportSize];
    snprintf(text, sizeof(text),
             "Failed open log file [%s], Module[%s], Error %d. Make sure this log file is not locked and has full "
             "permissions. Some of the log lines will not be logged because of this error",
             m_LogFilePath.c_str(), m_AppName.c_str(), error);
    time_t now = CJyLoggerSeam::now();
    // With a failure reported at 1000, one at 4000 stays silent (3000 < 3600) and one at 4600 is
    // reported.
    if (m_LastOpenFailure != 0 && now - m_LastOpenFailure < kOpenFailureReportPeriod)
        return;
    LogMessageSyslog(text);
    m_LastOpenFailure = now;
}

void CJyLogger::ReportWriteFailure(const char* text)
{
    // The flag is process-wide, so only the first header, seek or write failure of any engine
    // reaches the system log.
    if (!bWriteFailureEventReported.exchange(true))
        LogMessageSyslog(text);
}

CJyError CJyLogger::__LogMessage(const char* line)
{
    CJyCriticalSectionLock lock(m_CriticalSection);
    // Taken before the log is opened, so header, append and rollover of every process on the
    // machine happen one at a time.
    CJyError error = LockLockfile();
    if (error.IsError()) {
        std::string text =
            FXString::Format("failed to lock file '%s':%s", m_LockFilePath.c_str(), error.AsString().c_str());
        LogMessageSyslog(text.c_str());
        return error.Push(FXLOC);
    }

    char report[kReportSize];
    bool reopened = false;
    for (;;) {
        bool created = false;
        int openError = OpenLogFile(&created);
        if (m_LogFileFd == -1) {
            ReportOpenFailure(openError);
            // The unlock's result is returned, so an open failure reaches the caller as success
            // unless the unlock fails.
            return UnlockLockfile();
        }
        // A non-zero time means an open failure was reported; the first good open announces
        // recovery and re-arms the hourly report.
        if (m_LastOpenFailure != 0) {
            m_LastOpenFailure = 0;
            snprintf(report, sizeof(report), "Successfully opened log [%s] Module[%s]. Reseting the last failure time",
                     m_LogFilePath.c_str(), m_AppName.c_str());
            LogMessageSyslog(report);
        }
        // A newly created file is empty, so the header goes first and the seek is skipped.
        if (created) {
            if (PrintLogHeader(m_LogFileFd) != 0) {
                snprintf(report, sizeof(report), "Failed writing log header to log [%s] Module [%s]",
                         m_LogFilePath.c_str(), m_AppName.c_str());
                ReportWriteFailure(report);
                CloseLogFile(false);
                return UnlockLockfile();
            }
            break;
        }
        // The seek fails with EBADF when a kept-open descriptor was closed elsewhere, which the
        // next step handles.
        if (lseek(m_LogFileFd, 0, SEEK_END) != -1)
            break;
        int seekError = errno;
        // A descriptor kept open may have been closed under us: open the file again, once.
        if (seekError == EBADF && !reopened) {
            reopened = true;
            CloseLogFile(true);
            continue;
        }
        snprintf(report, sizeof(report) - 1, "Failed setting offset in log [%s] Module [%s] Errorcode[%u]",
                 m_LogFilePath.c_str(), m_AppName.c_str(), static_cast<unsigned>(seekError));
        ReportWriteFailure(report);
        CloseLogFile(false);
        return UnlockLockfile();
    }

    std::string text(line);
    // Lines arrive without a newline; it is added here.
    text += '\n';
    if (!WriteFile(m_LogFileFd, text.data(), static_cast<int>(text.size()), nullptr, nullptr)) {
        int writeError = errno;
        CJyError failure =
            FXErrorUtil::ErrorWin32(FXLOC, static_cast<unsigned>(writeError),
                                    "Failed writing log message to log [%s] Module [%s]", m_LogFilePath.c_str(),
                                    m_AppName.c_str());
        ReportWriteFailure(failure.AsString().c_str());
        CloseLogFile(false);
        return UnlockLockfile();
    }
    if (m_LogToStdout)
        printf("\n%s", line);

    // Measured after the write: with a 10 MB limit, a size of 10,485,760 bytes or more rolls over;
    // a failed lseek skips the rollover.
    off_t size = lseek(m_LogFileFd, 0, SEEK_END);
    CloseLogFile(false);
    if (size < 0 || static_cast<unsigned long long>(size) < m_MaxSize)
        return UnlockLockfile();
    error = RollOver();
    if (error.IsError())
        return error;
    return UnlockLockfile();
}

CJyError CJyLogger::RollOver()
{
    // Forced even under keep-open so no descriptor keeps writing into the file after it is moved.
    CloseLogFile(true);
    long long size = 0;
    CJyError sized = FXFile::KWGetFileSize(m_LogFilePath, size);
    // Another process rolled the file over while this one still wrote through its open
    // descriptor.
    if (m_bKeepOpen && !sized.IsError() && static_cast<unsigned long long>(size) < m_MaxSize)
        return CJyError::Success();

    std::string oldName = GetLogFileName(m_LogDirectory, m_AppName, 0);
    // The name has second resolution, so two rollovers within one second pick the same name.
    std::string newName = GetLogFileNameWithTimeStamp(m_LogDirectory, m_AppName);
    // Stays empty when the file times cannot be read.
    char createTime[21] = "";
    time_t created = 0;
    if (!FXFile::GetFileTimes(oldName, &created, nullptr, nullptr).IsError())
        TimeToStr(created, createTime);

    CJyError moved = FXFile::KWMoveFileEx(oldName, newName, 0);
    if (moved.IsError()) {
        // The file is already gone, moved by another process; this counts as success and re-arms
        // the move report.
        if (FXErrorUtil::IsErrNo(moved, ENOENT) || FXErrorUtil::IsWin32(moved, 2)) {
            bEventReported = false;
            return CJyError::Success();
        }
        char report[kReportSize];
        snprintf(report, sizeof(report), "Failed moving log file [%s] to [%s], Module=[%s], error=[%s]",
                 oldName.c_str(), newName.c_str(), m_AppName.c_str(), moved.AsString().c_str());
        // Reported once until a later rollover clears bEventReported.
        if (!bEventReported.exchange(true))
            LogMessageSyslog(report);
        UnlockLockfile();
        return moved.Push(FXLOC, "Failed moving log file [%s] to [%s], Module=[%s]", oldName.c_str(),
                          newName.c_str(), m_AppName.c_str());
    }
    if (m_AppName != kStatisticsModule)
        WriteStatisticsNote(createTime);
    bEventReported = false;
    return CJyError::Success();
}

void CJyLogger::WriteStatisticsNote(const std::string& createTime)
{
    // The lock is shared by every engine of the process and guards creation of the one statistics
    // engine.
    CJyCriticalSectionLock lock(m_CSLockStatslogger());
    if (m_StatisticsObj == nullptr) {
        // If allocation fails, the note is dropped.
        CJyLogger* statistics = new (std::nothrow) CJyLogger();
        if (statistics == nullptr)
            return;
        // Keep-open is off for the statistics engine, and the debug level set next is the largest
        // int, so every level is logged.
        statistics->Initialize(kStatisticsModule, m_LogDirectory, m_DebugLevel, m_bLineFlag, false);
        statistics->SetDebugLevel(0x7FFFFFFF);
        m_StatisticsObj = statistics;
    }
    // GetLogFileSize reports the configured limit in megabytes, not the size measured before the
    // move.
    m_StatisticsObj->LogMessage(m_DebugLevel, nullptr, 0, static_cast<const char*>(nullptr),
                                "Log file for Module [%s] rolled over. File size is %lluMB, Create time [%s].\n",
                                m_AppName.c_str(), GetLogFileSize(), createTime.c_str());
}

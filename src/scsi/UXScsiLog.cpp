#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "scsi/UXScsi.h"

namespace {

const char kHookFile[] = "/tmp/UXSCSI_DEBUG_HOOK";
const char kLogFile[] = "/tmp/UXScsi.log";

// Whether the switch file stands and someone we trust put it there: root or our own user. The
// log lives in the world-writable /tmp, so a switch left by another user must not make us write.
bool HookTrusted(bool& exists)
{
    struct stat status;
    exists = lstat(kHookFile, &status) == 0;
    return exists && (status.st_uid == 0 || status.st_uid == geteuid());
}

// Appends line to the log file, which must be a regular file of our own user: a link or a file
// that another user placed there is left alone.
void AppendLine(const std::string& line)
{
    const int fd = open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid())
        (void)!::write(fd, line.data(), line.size());
    close(fd);
}

}  // namespace

void UXScsi::UXScsiLog(const char* format, ...)
{
    bool exists = false;
    const bool trusted = HookTrusted(exists);
    if (!exists || format == nullptr)
        return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);

    if (q_callback != nullptr) {
        try {
            q_callback(1, text);
        } catch (...) {
        }
    }
    if (!trusted)
        return;

    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char prefix[64];
    snprintf(prefix, sizeof(prefix), "%05d %04x %04d/%02d/%02d %02d:%02d:%02d ", static_cast<int>(getpid()),
             static_cast<unsigned int>(syscall(SYS_gettid)), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = std::string(prefix) + text;
    const size_t formatLength = strlen(format);
    if (formatLength == 0 || format[formatLength - 1] != '\n')
        line += '\n';
    AppendLine(line);
}

void UXScsi::logCommand(const char* cdb, int length)
{
    if (cdb == nullptr || length <= 0)
        return;
    std::string line = std::string(cmd2name(static_cast<unsigned char>(cdb[0]))) + ": ";
    char byte[8];
    for (int i = 0; i < length; ++i) {
        snprintf(byte, sizeof(byte), "0x%02x ", static_cast<unsigned char>(cdb[i]));
        line += byte;
    }
    UXScsiLog("%s", line.c_str());
}

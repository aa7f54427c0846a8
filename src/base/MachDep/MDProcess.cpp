#include "base/MachDep/MDProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "process/UXService.h"

namespace {

// The name of a process that cannot be read.
const char* const kUnknownName = "todo";

const char* AfterLastSlash(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

MDProcess::MDProcess() : processId(0), startTime{0, 0} {}

MDProcess::MDProcess(unsigned pid, unsigned seconds, unsigned nanoseconds, const char* name)
    : processId(static_cast<int>(pid)), startTime{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}
{
    setName(name != nullptr ? name : "");
}

MDProcess::MDProcess(long long pid) : processId(static_cast<int>(pid)), startTime{0, 0}
{
    timespec ignored{};
    getRunningProcessStartTime(ignored);
    getRunningProcessName();
}

void MDProcess::setProcessInfo()
{
    processId = getpid();
    timespec ignored{};
    getRunningProcessStartTime(ignored);
    getRunningProcessName();
}

void MDProcess::setName(const char* name)
{
    strncpy(processName, name, sizeof(processName));
    processName[sizeof(processName) - 1] = '\0';
}

bool MDProcess::getRunningProcessStartTime(timespec& out)
{
    uint64_t value = UXService::getProcessStartTime(processId);
    startTime.tv_sec = static_cast<time_t>(value / 1000000);
    startTime.tv_nsec = static_cast<long>(value % 1000000 * 1000);
    out = startTime;
    return value != 0;
}

bool MDProcess::getRunningProcessName()
{
    setName(kUnknownName);
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/comm", processId);
    FILE* comm = fopen(path, "r");
    if (comm != nullptr) {
        char text[1024] = {};
        size_t got = fread(text, 1, sizeof(text) - 1, comm);
        fclose(comm);
        if (got > 0) {
            // The last byte is the line's newline.
            text[got - 1] = '\0';
            setName(AfterLastSlash(text));
        }
        return true;
    }
    snprintf(path, sizeof(path), "/proc/%d/exe", processId);
    char target[1024];
    ssize_t length = readlink(path, target, sizeof(target) - 1);
    if (length > 0 && length < static_cast<ssize_t>(sizeof(target))) {
        target[length] = '\0';
        setName(AfterLastSlash(target));
    } else {
        perror("readlink");
    }
    return true;
}

bool MDProcess::terminate()
{
    if (processId <= 0)
        return false;
    return ::kill(processId, SIGKILL) == 0;
}

bool MDProcess::kill()
{
    return true;
}

bool MDProcess::isAlive()
{
    return processId > 0 && ::kill(processId, 0) == 0;
}

MDProcess& MDProcess::operator=(const MDProcess& other)
{
    processId = other.processId;
    startTime = other.startTime;
    return *this;
}

bool MDProcess::operator==(const MDProcess& other) const
{
    return processId == other.processId && startTime.tv_sec == other.startTime.tv_sec &&
           startTime.tv_nsec == other.startTime.tv_nsec;
}

/*
 * Builds a process identity (id, start time, name) from the Linux /proc files of that id, and acts
 * on the process through signals. readStartTime scales field 22 of /proc/<pid>/stat (clock ticks
 * since boot) by one million, and getRunningProcessStartTime splits that back so tv_sec holds the
 * ticks and tv_nsec is 0. The name comes from /proc/<pid>/comm, or else from the exe link.
 * Equality uses only the id and the start time.
 */
#include "base/MachDep/MDProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The next run of non-space characters at *cursor; advances the cursor past it. Null at the end.
const char* getToken(const char** cursor, size_t* length)
{
    // Leading blanks are skipped first, so a cursor left just after one token finds the next. When
    // only blanks remain, the result is null and *cursor and *length are left unchanged.
    const char* p = *cursor;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0')
        return nullptr;
    const char* start = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
        ++p;
    *length = static_cast<size_t>(p - start);
    *cursor = p;
    return start;
}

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
    // strncpy leaves no NUL when name fills the buffer, so the last byte is forced to one.
    processName[sizeof(processName) - 1] = '\0';
}

uint64_t MDProcess::readStartTime(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    ssize_t got;
    do {
        // A read interrupted by a signal is retried; one read of up to 1023 bytes is taken as the
        // whole stat line.
        got = read(fd, text, sizeof(text) - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    // The command name in parentheses may itself hold ')' and blanks: the fields start after the
    // last ')'.
    const char* cursor = strrchr(text, ')');
    if (cursor == nullptr)
        return 0;
    ++cursor;
    const char* token = nullptr;
    size_t length = 0;
    // The text after ')' starts at field 3 (the state), so the 20th token is field 22, the start
    // time.
    for (int i = 0; i < 20; ++i) {
        token = getToken(&cursor, &length);
        if (token == nullptr)
            return 0;
    }
    // The token is copied into its own buffer so the end check covers just the token. A token with
    // non-digits, or one that overflows (errno set), gives 0.
    char field[32];
    if (length >= sizeof(field))
        return 0;
    memcpy(field, token, length);
    field[length] = '\0';
    char* end = nullptr;
    errno = 0;
    long long ticks = strtoll(field, &end, 10);
    if (errno != 0 || end == field || *end != '\0')
        return 0;
    return static_cast<uint64_t>(ticks) * 1000000ULL;
}

bool MDProcess::getRunningProcessStartTime(timespec& out)
{
    uint64_t value = readStartTime(processId);
    // This undoes readStartTime's scaling. For example, 4321 ticks reads as 4321000000, giving
    // tv_sec 4321 and tv_nsec 0. A failed read stores 0 over any earlier start time.
    startTime.tv_sec = static_cast<time_t>(value / 1000000);
    startTime.tv_nsec = static_cast<long>(value % 1000000 * 1000);
    out = startTime;
    return value != 0;
}

bool MDProcess::getRunningProcessName()
{
    // The fallback name is set first, so an empty comm file keeps it.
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
    // readlink does not terminate its result, hence the NUL written below.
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
    // ::kill names the system call; unqualified, the member kill() would be found.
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

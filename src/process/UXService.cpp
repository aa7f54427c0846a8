#include "process/UXService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The next run of non-space characters at *cursor; advances the cursor past it. Null at the end.
const char* getToken(const char** cursor, size_t* length)
{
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

}  // namespace

uint64_t UXService::getProcessStartTime(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    ssize_t got;
    do {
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
    for (int i = 0; i < 20; ++i) {
        token = getToken(&cursor, &length);
        if (token == nullptr)
            return 0;
    }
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

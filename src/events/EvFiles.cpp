/*
 * File helpers for the event library: a line reader that moves the descriptor back to just past
 * the first newline it read, and a folder maker that cuts a copy of the path at each slash in
 * turn, so each parent folder is made before its child.
 */
#include "events/EvFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "log/EvDebug.h"

namespace {

// The longest path myMkDir looks at, without its terminator.
constexpr size_t kPathMax = 1023;

}  // namespace

bool myReadALine(int fd, char* buf, int size)
{
    if (fd == -1 || fd == 0 || size <= 0 || buf == nullptr)
        return false;
    const ssize_t got = read(fd, buf, static_cast<size_t>(size));
    if (got <= 0)
        return false;
    char* newline = static_cast<char*>(memchr(buf, '\n', static_cast<size_t>(got)));
    if (newline != nullptr) {
        *newline = '\0';
        // Bytes read past the newline: 10 bytes read with the newline at index 3 gives 10 - 3 - 1
        // = 6, so the position moves back 6.
        const off_t after = static_cast<off_t>(got - (newline - buf) - 1);
        if (after > 0)
            lseek(fd, -after, SEEK_CUR);
    }
    return true;
}

void myMkDir(const char* path)
{
    if (path == nullptr)
        return;
    char copy[kPathMax + 1];
    strncpy(copy, path, kPathMax);
    copy[kPathMax] = '\0';
    char* last = strrchr(copy, '/');
    if (last == nullptr || last == copy)
        return;
    last[1] = '\0';
    for (char* slash = strchr(copy + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        // "C:" and the like name a drive, not a folder.
        if (slash[-1] != ':' && mkdir(copy, 0777) == 0)
            EvDebug().DebugLvl("::myMkDir", 4, "Has created directory [%s]", copy);
        *slash = '/';
    }
}

#pragma once
// A test may fork a child that goes on running C++ code (not a program it execs) only while no
// other thread of the test process runs: a lock another thread held at the fork stays held in the
// child for ever. The library's fork handlers leave its own locks usable, and glibc's allocator
// takes part in fork() too, but the sanitizer runtime's allocator and stack depot do not (its
// interceptors leave fork() alone), nor do the user-mode emulator's locks. A program run whole
// keeps the threads its earlier cases left, so a fork that was safe in a case of its own may not
// be; such a fork asks first and fails the test instead of hanging now and then.
#include <dirent.h>

#include <string>

#include "common/Emulation.h"

namespace kwtest {

// The threads of this process beside the calling one (and, under the user-mode emulator, its
// own thread that runs deferred work), or -1 when they cannot be counted. allowed threads that the
// caller knows to be idle are not counted.
inline int OtherThreads(int allowed = 0)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    int tasks = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++tasks;
    closedir(dir);
    const int emulator = RunsUnderUserModeEmulator() ? 1 : 0;
    return tasks - 1 - emulator - allowed;
}

// Why the calling process must not fork a child that runs C++ code now, or "" when it may.
inline std::string WhyNotForkNow(int allowed = 0)
{
    const int others = OtherThreads(allowed);
    if (others == 0)
        return "";
    return std::to_string(others) + " other thread(s) run: a child forked now could hang on a lock one of them holds";
}

}  // namespace kwtest

#pragma once
// A test may fork a child that goes on running C++ code (not a program it execs) only while no
// other thread of the test process runs: a lock another thread held at the fork stays held in the
// child for ever. The library's fork handlers leave its own locks usable, and glibc's allocator
// takes part in fork() too, but the sanitizer runtime's allocator and stack depot do not (its
// interceptors leave fork() alone), nor do the user-mode emulator's locks. A program run whole
// keeps the threads its earlier cases left, so a fork that was safe in a case of its own may not
// be; such a fork asks first and fails the test instead of hanging now and then.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "common/Emulation.h"

// The creation state of the library's reaper of child processes (KwProcessMgr::init), referred
// to weakly: null in a program that does not link the process layer, which then has no reaper.
extern int kwtestReaperState __asm__("_ZN12KwProcessMgr4initE") __attribute__((weak));

namespace kwtest {

// Whether the library's reaper of child processes runs. Between its waits it takes only the
// library's own locks, which its fork handlers repair, and allocates nothing, so it may run
// beside a fork.
inline bool ReaperRuns()
{
    return &kwtestReaperState != nullptr && __atomic_load_n(&kwtestReaperState, __ATOMIC_ACQUIRE) == 2;
}

// The firewall client's asynchronous connect engine (KwFwClient::async), referred to weakly like
// the reaper: once made, its thread runs for the rest of the process, never joined.
struct KwFwAsync;
extern KwFwAsync* kwtestFwAsyncEngine __asm__("_ZN10KwFwClient5asyncE") __attribute__((weak));

// One thread of this process as /proc shows it: its id, its name and the number of the system
// call it waits in (-1 when it runs or cannot be read).
struct TaskInfo {
    std::string id;
    std::string name;
    long syscall = -1;
};

// Reads one short line of a /proc file, without its newline.
inline std::string ReadProcLine(const std::string& path)
{
    char line[64] = {};
    if (FILE* file = fopen(path.c_str(), "r")) {
        if (fgets(line, sizeof line, file) == nullptr)
            line[0] = 0;
        fclose(file);
    }
    line[strcspn(line, "\n")] = 0;
    return line;
}

// Every thread of this process, the calling one included; false when they cannot be listed.
inline bool ListTasks(std::vector<TaskInfo>& tasks)
{
    tasks.clear();
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        TaskInfo task;
        task.id = entry->d_name;
        task.name = ReadProcLine(base + "/comm");
        const std::string call = ReadProcLine(base + "/syscall");
        char* end = nullptr;
        const long number = strtol(call.c_str(), &end, 10);
        if (end != call.c_str())
            task.syscall = number;
        tasks.push_back(task);
    }
    closedir(dir);
    return true;
}

// Whether a system call number is select() or pselect(): an idle firewall connect engine's
// thread waits there up to half a minute at a time holding nothing. Under the user-mode emulator
// the numbers are those of the host's system calls.
inline bool IsSelectCall(long number)
{
    std::vector<long> calls;
#ifdef SYS_select
    calls.push_back(SYS_select);
#endif
#ifdef SYS__newselect
    calls.push_back(SYS__newselect);
#endif
#ifdef SYS_pselect6
    calls.push_back(SYS_pselect6);
#endif
#ifdef SYS_pselect6_time64
    calls.push_back(SYS_pselect6_time64);
#endif
    if (RunsUnderUserModeEmulator()) {
        calls.push_back(23);   // x86_64's select
        calls.push_back(270);  // x86_64's pselect6
    }
    for (long call : calls)
        if (number == call)
            return true;
    return false;
}

// Whether the thread with system id task is ThreadSanitizer's own background thread, in a program
// built with it: the runtime starts it with every signal blocked, which no thread of ours does. It
// takes no lock of ours, and the runtime's fork handling takes the runtime's own locks, so it may
// run beside a fork.
inline bool IsSanitizerThread(const std::string& task)
{
#if defined(__SANITIZE_THREAD__)
    FILE* file = fopen(("/proc/self/task/" + task + "/status").c_str(), "r");
    if (file == nullptr)
        return false;
    unsigned long long blocked = 0;
    bool found = false;
    char line[128];
    while (!found && fgets(line, sizeof line, file) != nullptr)
        found = sscanf(line, "SigBlk: %llx", &blocked) == 1;
    fclose(file);
    // Signals 1 to 31 but SIGKILL and SIGSTOP, which cannot be blocked.
    const unsigned long long kEveryBlockable = 0x7ffbfeffULL;
    return found && (blocked & kEveryBlockable) == kEveryBlockable;
#else
    (void)task;
    return false;
#endif
}

// The threads of this process beside the calling one, the reaper, the firewall client's idle
// connect engines (once one was made: a test may make more than one, and none ends) and (under
// the user-mode emulator) the emulator's own thread that runs deferred work, or -1 when they
// cannot be counted. allowed threads that the caller knows to be parked are not counted either,
// nor is ThreadSanitizer's own thread.
inline int OtherThreads(const std::vector<TaskInfo>& tasks, int allowed = 0)
{
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    const bool engines = &kwtestFwAsyncEngine != nullptr &&
                         __atomic_load_n(&kwtestFwAsyncEngine, __ATOMIC_ACQUIRE) != nullptr;
    int others = 0;
    for (const TaskInfo& task : tasks)
        if (task.id != self && !(engines && IsSelectCall(task.syscall)) && !IsSanitizerThread(task.id))
            ++others;
    const int emulator = RunsUnderUserModeEmulator() ? 1 : 0;
    return others - emulator - (ReaperRuns() ? 1 : 0) - allowed;
}

inline int OtherThreads(int allowed = 0)
{
    std::vector<TaskInfo> tasks;
    return ListTasks(tasks) ? OtherThreads(tasks, allowed) : -1;
}

// Why the calling process must not fork a child that runs C++ code now, or "" when it may. A
// thread that an earlier case detached may still be ending: it is given a few seconds to go.
inline std::string WhyNotForkNow(int allowed = 0)
{
    std::vector<TaskInfo> tasks;
    int others = ListTasks(tasks) ? OtherThreads(tasks, allowed) : -1;
    for (int wait = 0; others > 0 && wait < 500; ++wait) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        others = ListTasks(tasks) ? OtherThreads(tasks, allowed) : -1;
    }
    if (others == 0)
        return "";
    if (others < 0)
        return "the threads of this process cannot be counted";
    std::string names;
    for (const TaskInfo& task : tasks)
        names += " " + task.id + "=" + task.name;
    return std::to_string(others) + " other thread(s) run: a child forked now could hang on a lock one of them holds (threads:" +
           names + ")";
}

}  // namespace kwtest

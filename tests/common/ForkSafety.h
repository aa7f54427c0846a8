#pragma once
// A test may fork a child that goes on running C++ code (not a program it execs) only while no
// other thread of the test process runs: a lock another thread held at the fork stays held in the
// child for ever. The library's fork handlers leave its own locks usable, and glibc's allocator
// takes part in fork() too, but the sanitizer runtime's allocator and stack depot do not (its
// interceptors leave fork() alone). Such a fork is therefore made only in a case that runs in a
// fresh process of its own (KW_CASE_IN_FRESH_PROCESS(), ChildRun.h), where no thread an earlier
// case left behind can run, and only while none of the case's own threads runs: the fork asks
// first and fails the test, saying why, instead of hanging now and then.
//
// A thread counts as not running only where that is certain: a thread the test parked itself
// and names, found blocked in the very system call it was parked in (ParkedThread). Under the
// user-mode emulator its own thread is always there and is not counted: its locks are the
// emulator's to take around fork(). (A forked copy has been seen to wait for ever on one of the
// emulator's own locks all the same; no test can prevent that, and the case's deadline and the
// watchdog end it, naming the case.)
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "common/CaseClock.h"
#include "common/Emulation.h"

namespace kwtest {

// One thread of this process as /proc shows it: its id, its name and the system call it waits in
// with its first argument (call -1 when it runs or cannot be read).
struct TaskInfo {
    std::string id;
    std::string name;
    long call = -1;
    long firstArgument = -1;
};

// Reads one short line of a /proc file, without its newline.
inline std::string ReadProcLine(const std::string& path)
{
    char line[256] = {};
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
        // "<number> <first argument in hex> ...", or "running", or "-1 ..." outside a call.
        const std::string call = ReadProcLine(base + "/syscall");
        char* end = nullptr;
        const long number = strtol(call.c_str(), &end, 10);
        if (end != call.c_str() && number >= 0) {
            task.call = number;
            task.firstArgument = strtol(end, nullptr, 0);
        }
        tasks.push_back(task);
    }
    closedir(dir);
    return true;
}

// The system call the thread tid of this process waits in (-1: it runs, or it is not found).
inline long CallOfThread(long tid)
{
    std::vector<TaskInfo> tasks;
    if (tid == 0 || !ListTasks(tasks))
        return -1;
    for (const TaskInfo& task : tasks)
        if (task.id == std::to_string(tid))
            return task.call;
    return -1;
}

// The thread id of the caller.
inline long OwnThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

// The system calls a test parks a thread in, by their numbers as /proc shows them: under the
// user-mode emulator those of the host's calls (64-bit x86), which it makes for the program's.
inline long ReadCallNumber()
{
    return RunsUnderUserModeEmulator() ? 0 : SYS_read;
}
inline long FutexCallNumber()
{
    return RunsUnderUserModeEmulator() ? 202 : SYS_futex;
}
// poll() and ppoll() (the emulator makes the host's ppoll for the program's poll).
inline bool IsPollCall(long number)
{
    if (RunsUnderUserModeEmulator())
        return number == 7 || number == 271;
    return number == SYS_poll || number == SYS_ppoll;
}

// A thread the test parked on purpose before a fork, holding none but the library's own locks:
// blocked in read() on a descriptor nobody writes until the child was forked (fd >= 0), waiting
// on a futex (fd < 0: a condition or monitor wait of the library, whose locks its fork handlers
// repair), or, with polling, blocked in poll() (a reader of the library waiting on its socket,
// which holds no lock there). The guard counts it as not running only while it is found there.
struct ParkedThread {
    long tid = 0;
    int fd = -1;
    bool polling = false;
};

// Whether task is the parked thread blocked where it was parked.
inline bool SitsWhereParked(const TaskInfo& task, const std::vector<ParkedThread>& parked)
{
    for (const ParkedThread& each : parked) {
        if (std::to_string(each.tid) != task.id)
            continue;
        if (each.polling)
            return IsPollCall(task.call);
        if (each.fd >= 0)
            return task.call == ReadCallNumber() && task.firstArgument == each.fd;
        return task.call == FutexCallNumber();
    }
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

// The threads of this process that may run beside a fork: all but the calling one, the parked
// ones found where they were parked and (under the user-mode emulator) the emulator's own.
inline int OtherThreads(const std::vector<TaskInfo>& tasks, const std::vector<ParkedThread>& parked = {})
{
    const std::string self = std::to_string(OwnThreadId());
    int others = 0;
    for (const TaskInfo& task : tasks)
        if (task.id != self && !SitsWhereParked(task, parked) && !IsSanitizerThread(task.id))
            ++others;
    return others - (RunsUnderUserModeEmulator() ? 1 : 0);
}

inline int OtherThreads(const std::vector<ParkedThread>& parked = {})
{
    std::vector<TaskInfo> tasks;
    return ListTasks(tasks) ? OtherThreads(tasks, parked) : -1;
}

// Why the calling process must not fork a child that runs C++ code now, or "" when it may. In a
// test program the running case must run in a fresh process of its own; a peer program is one.
// A thread the case itself let go may still be ending: it is given a few seconds to go.
inline std::string WhyNotForkNow(const std::vector<ParkedThread>& parked = {})
{
    if (!CurrentCase().empty() && !InFreshProcess())
        return CurrentCase() + " does not run in a fresh process of its own (KW_CASE_IN_FRESH_PROCESS()): the "
                               "threads that earlier cases left behind could hold a lock the child needs";
    std::vector<TaskInfo> tasks;
    int others = ListTasks(tasks) ? OtherThreads(tasks, parked) : -1;
    for (int wait = 0; others > 0 && wait < 500; ++wait) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        others = ListTasks(tasks) ? OtherThreads(tasks, parked) : -1;
    }
    if (others == 0)
        return "";
    if (others < 0)
        return "the threads of this process cannot be counted";
    std::string names;
    for (const TaskInfo& task : tasks)
        names += " " + task.id + "=" + task.name + "(call " + std::to_string(task.call) + ")";
    return std::to_string(others) + " other thread(s) run: a child forked now could hang on a lock one of them holds (threads:" +
           names + ")";
}

}  // namespace kwtest

#pragma once
// The processes below a test, as /proc shows them: what one is doing (its threads' stacks from
// the debugger in batch mode where there is one, else their kernel wait channels and stacks),
// the processes it started, a handle that tells a process from a later one with its number,
// killing it with all of them, and waits for a child or its output that end by a deadline.
// Without assertions: the tests' main, the peers and ChildWait.h (the waits that fail a case) use
// them.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/CaseClock.h"
#include "common/Emulation.h"

extern char** environ;

namespace kwtest {

// The whole of a small /proc file ("" when it cannot be read).
inline std::string ReadProcFile(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

// The names of the entries of a folder but . and ..
inline std::vector<std::string> FolderEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// What /proc/<pid>/stat says of a process: its state letter ('?' when it is gone), its parent and
// its start, in clock ticks after the machine's boot. The number and the start together name one
// process: a later one that takes the number starts later.
struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    unsigned long long start = 0;
};

inline ProcStat ReadProcStat(pid_t pid)
{
    ProcStat stat;
    const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything; the fields after it are numbers: the state
    // (field 3), the parent (4) and, 19 fields on, the start (22).
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return stat;
    const char* field = text.c_str() + close + 2;
    const char state = *field;
    for (int number = 3; number < 22 && *field != 0; ++number) {
        if (number == 4)
            stat.parent = static_cast<pid_t>(atol(field));
        field = strchr(field, ' ');
        if (field == nullptr)
            return ProcStat();
        ++field;
    }
    stat.start = strtoull(field, nullptr, 10);
    stat.state = stat.start != 0 ? state : '?';
    return stat;
}

// The state letter and parent of a process from /proc/<pid>/stat ('?' when it is gone).
inline char ProcessState(pid_t pid, pid_t* parent = nullptr)
{
    const ProcStat stat = ReadProcStat(pid);
    if (parent != nullptr && stat.state != '?')
        *parent = stat.parent;
    return stat.state;
}

// Whether pid names a process that has not ended (a zombie has).
inline bool ProcessLives(pid_t pid)
{
    const char state = ProcessState(pid);
    return state != '?' && state != 'Z' && state != 'X';
}

// A process as a listing of /proc found it: its number and its start.
struct ListedProcess {
    pid_t pid = 0;
    unsigned long long start = 0;
    bool operator==(const ListedProcess& other) const { return pid == other.pid && start == other.start; }
};

// Every process below pid, children before their own children, as /proc shows them now.
inline std::vector<ListedProcess> ProcessesBelow(pid_t pid)
{
    std::multimap<pid_t, ListedProcess> children;
    for (const std::string& name : FolderEntries("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t each = static_cast<pid_t>(atol(name.c_str()));
        const ProcStat stat = ReadProcStat(each);
        if (stat.state != '?')
            children.emplace(stat.parent, ListedProcess{each, stat.start});
    }
    std::vector<ListedProcess> found;
    std::vector<pid_t> open = {pid};
    while (!open.empty()) {
        const pid_t next = open.front();
        open.erase(open.begin());
        auto range = children.equal_range(next);
        for (auto it = range.first; it != range.second; ++it) {
            if (std::find(found.begin(), found.end(), it->second) == found.end()) {
                found.push_back(it->second);
                open.push_back(it->second.pid);
            }
        }
    }
    return found;
}

// The numbers of every process below pid, children before their own children.
inline std::vector<pid_t> Descendants(pid_t pid)
{
    std::vector<pid_t> numbers;
    for (const ListedProcess& each : ProcessesBelow(pid))
        numbers.push_back(each.pid);
    return numbers;
}

// One process, told apart from any later one that takes its number once it has ended and been
// reaped: through a pid file descriptor where the kernel gives one, else by its start, looked at
// again before each signal. A signal for a process that has ended reaches nobody.
class ProcessHandle {
public:
    ProcessHandle() = default;
    // The process pid while it is still the one that started at start; with start 0, whichever
    // process has the number now (for a number its holder keeps: its own child not reaped yet).
    // Empty (Valid() false) when there is no such process.
    explicit ProcessHandle(pid_t pid, unsigned long long start = 0)
    {
        const ProcStat before = ReadProcStat(pid);
        if (pid <= 0 || before.state == '?' || (start != 0 && before.start != start))
            return;
        const long descriptor = syscall(SYS_pidfd_open, pid, 0);
        // Opened onto the process that had the number then: the one listed, when it has it still.
        if (ReadProcStat(pid).start != before.start) {
            if (descriptor >= 0)
                close(static_cast<int>(descriptor));
            return;
        }
        m_pid = pid;
        m_start = before.start;
        m_descriptor = static_cast<int>(descriptor);
    }
    ~ProcessHandle()
    {
        if (m_descriptor >= 0)
            close(m_descriptor);
    }
    ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }
    ProcessHandle& operator=(ProcessHandle&& other) noexcept
    {
        std::swap(m_pid, other.m_pid);
        std::swap(m_start, other.m_start);
        std::swap(m_descriptor, other.m_descriptor);
        return *this;
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    bool Valid() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    unsigned long long Start() const { return m_start; }
    // The pid file descriptor, which poll() finds readable once the process has ended; -1
    // without one.
    int Descriptor() const { return m_descriptor; }

    // Whether the process still runs (a zombie has ended).
    bool Lives() const
    {
        if (!Valid())
            return false;
        const ProcStat stat = ReadProcStat(m_pid);
        return stat.start == m_start && stat.state != '?' && stat.state != 'Z' && stat.state != 'X';
    }
    // Sends signal to the process; false when it has gone.
    bool Signal(int signal) const
    {
        if (!Valid())
            return false;
        if (m_descriptor >= 0)
            return syscall(SYS_pidfd_send_signal, m_descriptor, signal, nullptr, 0) == 0;
        return ReadProcStat(m_pid).start == m_start && kill(m_pid, signal) == 0;
    }

private:
    pid_t m_pid = -1;
    unsigned long long m_start = 0;
    int m_descriptor = -1;
};

// Stops and then kills with SIGKILL every process below top. Each is signalled through a handle
// opened while it was still the process listed, so that one that has ended since, and a later
// one that took its number, gets nothing. They are stopped from the top down, round after round,
// so that none starts another or is handed to another parent while the tree is taken down. The
// number of processes killed.
inline size_t KillProcessesBelow(const ProcessHandle& top)
{
    std::vector<ListedProcess> listed;
    std::vector<ProcessHandle> tree;
    for (int round = 0; round < 5; ++round) {
        bool grown = false;
        for (const ListedProcess& each : ProcessesBelow(top.Pid())) {
            if (std::find(listed.begin(), listed.end(), each) != listed.end())
                continue;
            listed.push_back(each);
            ProcessHandle handle(each.pid, each.start);
            if (!handle.Signal(SIGSTOP))
                continue;
            tree.push_back(std::move(handle));
            grown = true;
        }
        if (!grown)
            break;
    }
    for (const ProcessHandle& each : tree)
        each.Signal(SIGKILL);
    return tree.size();
}

// Kills pid, a child of the caller not reaped yet, and every process below it with SIGKILL,
// stopping them first (KillProcessesBelow); pid itself is left to its parent to reap.
inline void KillProcessTree(pid_t pid)
{
    if (pid <= 0)
        return;
    const ProcessHandle top(pid);
    if (!top.Valid())
        return;
    top.Signal(SIGSTOP);
    KillProcessesBelow(top);
    top.Signal(SIGKILL);
}

// Runs a program (found on PATH) with its output and error to one pipe, for at most seconds;
// its output, or "" when it could not run. Started with posix_spawn: the caller may have threads.
inline std::string RunForOutput(const std::vector<std::string>& words, int seconds)
{
    std::vector<std::string> copies(words);
    std::vector<char*> argv;
    for (std::string& word : copies)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string output;
    const long long deadline = SteadyMs() + seconds * 1000LL;
    for (;;) {
        const long long left = deadline - SteadyMs();
        pollfd item = {out[0], POLLIN, 0};
        if (left <= 0 || (poll(&item, 1, static_cast<int>(left)) < 0 && errno != EINTR))
            break;
        char buffer[4096];
        const ssize_t got = (item.revents & (POLLIN | POLLHUP)) != 0 ? read(out[0], buffer, sizeof buffer) : -1;
        if (got == 0)
            break;
        if (got > 0)
            output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    if (started) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return started ? output : "";
}

// The threads of pid with the debugger in batch mode: "" when there is none, when it cannot
// attach, or under the user-mode emulator (whose own stacks it would show, not the program's).
inline std::string DebuggerStacks(pid_t pid)
{
    if (RunsUnderUserModeEmulator() || access("/usr/bin/gdb", X_OK) != 0)
        return "";
    const std::string output = RunForOutput({"/usr/bin/gdb", "-nx", "-batch", "-p", std::to_string(pid), "-ex",
                                             "set pagination off", "-ex", "thread apply all bt"},
                                            kDescribeSeconds);
    // Only the threads and their frames: the debugger's notes on symbols and threads say nothing.
    std::string stacks;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.compare(0, 7, "Thread ") == 0 || line.compare(0, 1, "#") == 0)
            stacks += "    " + line + "\n";
        start = end + 1;
    }
    return stacks.find("#0") != std::string::npos ? stacks : "";
}

// What each thread of pid waits in, from /proc: its name, state, kernel wait channel, system
// call and kernel stack (the stack needs privileges the run may not have).
inline std::string KernelStacks(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    std::string text;
    std::vector<std::string> tasks = FolderEntries(base);
    std::sort(tasks.begin(), tasks.end());
    for (const std::string& task : tasks) {
        const std::string dir = base + task + "/";
        std::string name = ReadProcFile(dir + "comm");
        name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
        std::string call = ReadProcFile(dir + "syscall");
        call.erase(std::remove(call.begin(), call.end(), '\n'), call.end());
        text += "    thread " + task + " (" + name + ") state " + ProcessState(static_cast<pid_t>(atol(task.c_str()))) +
                ", waits in " + (ReadProcFile(dir + "wchan").empty() ? "?" : ReadProcFile(dir + "wchan")) +
                ", system call " + (call.empty() ? "?" : call) + "\n";
        const std::string stack = ReadProcFile(dir + "stack");
        size_t start = 0;
        while (start < stack.size()) {
            size_t end = stack.find('\n', start);
            if (end == std::string::npos)
                end = stack.size();
            text += "      " + stack.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    return text;
}

// What pid and the processes below it were doing: the command line, the threads' stacks from
// the debugger (for pid) or the kernel's view of each thread.
inline std::string DescribeProcess(pid_t pid)
{
    auto commandLine = [](pid_t each) {
        std::string line = ReadProcFile("/proc/" + std::to_string(each) + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        return line;
    };
    std::string text = "  process " + std::to_string(pid) + ": " + commandLine(pid) + "\n";
    const std::string stacks = DebuggerStacks(pid);
    text += stacks.empty() ? KernelStacks(pid) : stacks;
    for (pid_t below : Descendants(pid))
        text += "  process " + std::to_string(below) + " below it: " + commandLine(below) + "\n" + KernelStacks(below);
    return text;
}

// Waits for the child pid to end until deadline (SteadyMs()); true and its wait status when it
// ended, false when the deadline passed (the child still runs) or it is not a child of ours.
inline bool WaitUntil(pid_t pid, int* status, long long deadline)
{
    int ignored = 0;
    int* into = status != nullptr ? status : &ignored;
    for (int pauseMs = 1;; pauseMs = std::min(pauseMs * 2, 20)) {
        const pid_t got = waitpid(pid, into, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        if (SteadyMs() >= deadline)
            return false;
        struct timespec pause = {0, pauseMs * 1000L * 1000L};
        nanosleep(&pause, nullptr);
    }
}

// Reads from fd until its end (every writer closed it) or deadline; true at its end.
inline bool ReadUntil(int fd, std::string* text, long long deadline)
{
    for (;;) {
        const long long left = deadline - SteadyMs();
        if (left <= 0)
            return false;
        pollfd item = {fd, POLLIN, 0};
        const int ready = poll(&item, 1, static_cast<int>(std::min(left, 60000LL)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR && errno != EAGAIN)
            return true;
        if (got > 0 && text != nullptr)
            text->append(buffer, static_cast<size_t>(got));
    }
}

// The message of a wait that ran out: the case, what was waited for and what it was doing.
inline std::string OverdueReport(pid_t pid, const std::string& what, const std::string& description)
{
    const std::string current = CurrentCase();
    return (current.empty() ? std::string("a test") : current) + ": " + what + " (process " + std::to_string(pid) +
           ") did not end by the case's deadline; it was killed. What it was doing:\n" + description;
}

// The exit code of a wait status, or 128 plus the signal that ended the process.
inline int ExitCodeOf(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace kwtest

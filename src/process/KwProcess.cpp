#include "process/KwProcess.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/KwSync.h"
#include "config/KWPlatformInfo.h"
#include "foundation/KwException.h"
#include "net/JyFdset.h"
#include "process/KwProcessInternal.h"

bool kwproc_in_kwlaunchd = false;

namespace {

std::string errnoText(int err)
{
    return strerror(err);
}

[[noreturn]] void fail(const char* function, const std::string& message, int err = -1)
{
    throw KwException(function, message, __FILE__, __LINE__, err);
}

void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Closes every descriptor from 0 below limit except the kept ones (sorted, -1 entries ignored).
// Runs in a freshly forked child: system calls only.
void closeAllExcept(const int* keep, int count, int limit)
{
    int from = 0;
    for (int i = 0; i <= count; ++i) {
        const int to = i < count ? keep[i] : limit;
        if (to < from)
            continue;
        if (to > from) {
#ifdef SYS_close_range
            if (syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to - 1), 0u) != 0)
#endif
                for (int fd = from; fd < to; ++fd)
                    close(fd);
        }
        from = to + 1;
    }
}

// Makes fd the descriptor target without close-on-exec: /dev/null with the given mode when fd is
// negative.
void installAs(int fd, int target, int nullMode)
{
    if (fd < 0)
        fd = open("/dev/null", nullMode);
    if (fd >= 0 && fd != target) {
        dup2(fd, target);
        close(fd);
    }
    fcntl(target, F_SETFD, 0);
}

// The child's side of a direct start: makes the three write ends (output, error, report; -1 for
// none) its descriptors 1, 2 and a close-on-exec report end above them, closes everything else
// below limit, puts /dev/null on 0 (and on 1 and 2 where nothing is captured), lowers or raises
// its priority and execs argv, searched in PATH. Only system calls run here, because another
// thread of the parent may have held any lock at the fork; glibc's execvp searches PATH with
// stack storage alone, so the search too stays in the child, where it sees the environment as
// it was before. A failed exec writes its errno into the report end and ends with status 1.
[[noreturn]] void execInChild(char** argv, int priority, const int writeEnds[3], int limit)
{
    // Keep the three write ends above the standard descriptors, which are replaced below.
    int keep[3] = {writeEnds[0], writeEnds[1], writeEnds[2]};
    for (int& fd : keep)
        if (fd >= 0 && fd < 3)
            fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int sorted[3] = {keep[0], keep[1], keep[2]};
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) {
            const int larger = sorted[j - 1];
            sorted[j - 1] = sorted[j];
            sorted[j] = larger;
        }
    int first = 0;
    while (first < 3 && sorted[first] < 0)
        ++first;
    closeAllExcept(sorted + first, 3 - first, limit);
    installAs(-1, 0, O_RDONLY);
    installAs(keep[0], 1, O_WRONLY);
    installAs(keep[1], 2, O_WRONLY);
    // A refused priority change leaves the child at the parent's priority.
    const int niced = nice(priority);
    (void)niced;
    execvp(argv[0], argv);
    const int err = errno;
    const ssize_t written = write(keep[2], &err, sizeof err);
    (void)written;
    _exit(1);
}

// The text of a direct start whose exec failed with err, as the caller has always seen it: at
// most 1,023 characters.
std::string execFailureText(const char* program, int err)
{
    std::string text = std::string("Failed to start ") + program + ": " + errnoText(err);
    if (text.size() > 1023)
        text.resize(1023);
    return text;
}

// The seconds left to deadline, never below 0.
long secondsLeft(int64_t deadline)
{
    const int64_t left = deadline - static_cast<int64_t>(time(nullptr));
    return left > 0 ? static_cast<long>(left) : 0;
}

}  // namespace

// --- Command-line splitting ------------------------------------------------------------------

std::vector<std::string> kwprocSplitCommandLine(const char* executable, const char* arguments)
{
    std::vector<std::string> argv;
    std::string program = executable;
    if (!program.empty() && program.front() == '"')
        program.erase(0, 1);
    if (!program.empty() && program.back() == '"')
        program.pop_back();
    const bool haveExecutable = *executable != '\0';
    if (haveExecutable)
        argv.push_back(program);

    auto space = [](unsigned char c) { return c < 0x80 && isspace(c); };
    const char* p = arguments;
    bool first = true;
    for (;;) {
        while (*p != '\0' && space(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        char quote = '\0';
        if (*p == '"' || *p == '\'')
            quote = *p++;
        std::string word;
        while (*p != '\0') {
            const char c = *p;
            if (c == '\\' && (p[1] == '\'' || p[1] == '"' || (quote == '\0' && (p[1] == ' ' || p[1] == '\t')))) {
                word += p[1];
                p += 2;
                continue;
            }
            if (quote != '\0' ? c == quote : space(static_cast<unsigned char>(c))) {
                ++p;
                break;
            }
            word += c;
            ++p;
        }
        if (first && haveExecutable) {
            first = false;
            continue;
        }
        first = false;
        argv.push_back(word);
    }
    return argv;
}

// --- KwProcess --------------------------------------------------------------------------------

KwProcess::KwProcess()
    : pid(-1), status(-1), launchSocket(-1), quiet(false), captureStdout(false), captureStderr(false),
      noLaunchDaemon(false), stdoutFd(-1), stderrFd(-1)
{
}

KwProcess::~KwProcess()
{
    KwProcessMgr::del(this);
    closeLaunchSocket();
    closeOutputs();
}

void KwProcess::closeOutputs()
{
    closeFd(stdoutFd);
    closeFd(stderrFd);
}

void KwProcess::closeLaunchSocket()
{
    closeFd(launchSocket);
}

int KwProcess::getOSLevelPriority()
{
    KWPlatformInfo info;
    unsigned long value = 0;
    if (!info.getNumber("Session", "PROCESS_PRIORITY", &value))
        return 0;
    if (value == 1)
        return 10;
    if (value == 2)
        return -10;
    return 0;
}

bool KwProcess::StartProcess(char** argv, std::string* error, int priority)
{
    return StartProcess(argv, error, priority, "", "");
}

bool KwProcess::StartProcess(const char* executable, const char* arguments, std::string* error, int priority)
{
    return StartProcess(executable, arguments, error, priority, "", "");
}

bool KwProcess::StartProcess(const char* executable, const char* arguments, std::string* error, int priority,
                             const char* launchText1, const char* launchText2)
{
    if (executable == nullptr || arguments == nullptr) {
        if (error != nullptr)
            *error = "Executable name and arguments may not be NULL.";
        return false;
    }
    if (!quiet)
        debug.DebugLvl("KwProcess::StartProcess", 0, "Launching \"%s\", \"%s\".", executable, arguments);
    std::vector<std::string> words = kwprocSplitCommandLine(executable, arguments);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return StartProcess(argv.data(), error, priority, launchText1, launchText2);
}

bool KwProcess::StartProcess(char** argv, std::string* error, int priority, const char* launchText1,
                             const char* launchText2)
{
    std::string ignored;
    if (error == nullptr)
        error = &ignored;
    if (argv == nullptr || argv[0] == nullptr) {
        *error = "No program to start.";
        return false;
    }
    if (launchText1 == nullptr)
        launchText1 = "";
    if (priority == 0)
        priority = getOSLevelPriority();
    debug.DebugLvl("KwProcess::StartProcess", quiet ? 3 : 2, "Preparing to launch process: <%s>. Priority: <%d>.",
                   argv[0], priority);
    stdoutText.clear();
    stderrText.clear();
    closeOutputs();

    if (!noLaunchDaemon && !kwproc_in_kwlaunchd) {
        bool fallbackAllowed = *launchText1 == '\0' && (launchText2 == nullptr || *launchText2 == '\0');
        try {
            startViaLaunchD(argv, priority, &fallbackAllowed, launchText1, launchText2);
            return true;
        } catch (const KwException& e) {
            if (!fallbackAllowed) {
                *error = e.message;
                return false;
            }
            debug.Error(e.func_name, "%s", e.message);
            debug.Error("KwProcess::StartProcess", "Falling back to plain fork().");
        }
    }
    try {
        startViaFork(argv, priority);
        return true;
    } catch (const KwException& e) {
        *error = e.message;
        return false;
    }
}

void KwProcess::startViaFork(char** argv, int priority)
{
    static const char kFunction[] = "KwProcess::startViaFork";
    if (!quiet)
        debug.DebugLvl(kFunction, 0, "Launching \"%s\" via fork()", argv[0]);
    KwProcessMgr::add(this);

    // Read ends stay close-on-exec in every child; the write ends are made the child's 1 and 2
    // (or, for the report pipe, closed by a successful exec).
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int reportPipe[2] = {-1, -1};
    auto closePipes = [&]() {
        for (int* ends : {outPipe, errPipe, reportPipe}) {
            closeFd(ends[0]);
            closeFd(ends[1]);
        }
    };
    if ((captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) || (captureStderr && pipe2(errPipe, O_CLOEXEC) != 0) ||
        pipe2(reportPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        closePipes();
        fail(kFunction, "Failed to create pipe: " + errnoText(err), err);
    }
    const int limit = getdtablesize();
    // The child may only make system calls until it execs: the host is a threaded server, and a
    // lock another thread held at the fork (the allocator's, the locale's, the log's) stays held in
    // the child for ever. So everything it needs exists before the fork, and a failed exec
    // reports its errno in binary; the text is made here, in the parent.
    const int writeEnds[3] = {outPipe[1], errPipe[1], reportPipe[1]};

    // pid is written under the monitor only: the reaper reads it under the monitor as soon as
    // add() listed this object.
    monitor.enter();
    pid = -2;
    const int child = fork();
    if (child == 0)
        execInChild(argv, priority, writeEnds, limit);
    pid = child;
    forkedChild = child > 0;
    if (child < 0) {
        const int err = errno;
        monitor.leave();
        closePipes();
        fail(kFunction, "Failed to fork: " + errnoText(err), err);
    }
    monitor.leave();
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(reportPipe[1]);
    KwProcessMgr::forked();

    // A successful exec closes the report pipe unread; a failed one leaves its errno there.
    int execErrno = 0;
    size_t got = 0;
    for (;;) {
        char* into = reinterpret_cast<char*>(&execErrno) + got;
        const ssize_t n = read(reportPipe[0], into, sizeof execErrno - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (got == sizeof execErrno)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (got > 0) {
        closePipes();
        fail(kFunction, execFailureText(argv[0], got == sizeof execErrno ? execErrno : EIO));
    }
    closeFd(reportPipe[0]);
    stdoutFd = outPipe[0];
    stderrFd = errPipe[0];
}

void KwProcess::waitViaFork(int timeoutSeconds)
{
    static const char kFunction[] = "KwProcess::waitViaFork";
    // Without a child of its own the object has nothing to wait for: a wait would never end,
    // and waitpid() on a pid that is not positive would take any child of the process.
    if (!forkedChild && status < 0)
        fail(kFunction, "No child process was started.");
    const int64_t deadline = static_cast<int64_t>(time(nullptr)) + timeoutSeconds;
    while (stdoutFd >= 0 || stderrFd >= 0) {
        JyFdset readFds;
        for (int fd : {stdoutFd, stderrFd}) {
            if (fd < 0)
                continue;
            CJyError result = readFds.set(fd);
            if (result.IsError())
                fail(kFunction, "read_fds.set() failed: " + result.AsString());
        }
        int ready;
        do {
            timeval limit{};
            timeval* wait = nullptr;
            if (timeoutSeconds >= 0) {
                limit.tv_sec = secondsLeft(deadline);
                wait = &limit;
            }
            ready = select(readFds.get_maxfd() + 1, readFds.get_fdsetp(), nullptr, nullptr, wait);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            const int err = errno;
            fail(kFunction, "select() failed: " + errnoText(err), err);
        }
        if (ready == 0)
            fail(kFunction, "timedout");
        char piece[4096];
        for (int* fd : {&stdoutFd, &stderrFd}) {
            if (*fd < 0 || !readFds.is_set(*fd))
                continue;
            const ssize_t got = read(*fd, piece, sizeof piece);
            if (got > 0)
                (fd == &stdoutFd ? stdoutText : stderrText).append(piece, static_cast<size_t>(got));
            else if (!(got < 0 && errno == EINTR))
                closeFd(*fd);
        }
    }

    if (kwproc_in_kwlaunchd) {
        int result;
        do {
            result = waitpid(pid, &status, 0);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            const int err = errno;
            fail(kFunction, "Couldn't collect exit code of a spawned child: " + errnoText(err), err);
        }
        return;
    }

    KwMonitorHold hold(&monitor);
    while (status < 0) {
        if (timeoutSeconds < 0) {
            hold.wait();
            continue;
        }
        const long left = secondsLeft(deadline);
        if (left <= 0)
            fail(kFunction, "timedout");
        hold.wait(static_cast<unsigned long>(left) * 1000);
    }
}

bool KwProcess::WaitForProcessToEnd(int* exitCode, std::string* error, int timeoutSeconds)
{
    try {
        if (launchSocket >= 0)
            waitViaLaunchD(timeoutSeconds);
        else
            waitViaFork(timeoutSeconds);
    } catch (const KwException& e) {
        if (error != nullptr)
            *error = e.message;
        return false;
    }
    monitor.enter();
    const int finalStatus = status;
    monitor.leave();
    const int signalPart = finalStatus & 0x7F;
    const int code = (finalStatus >> 8) & 0xFF;
    if (!quiet) {
        static const char kFunction[] = "KwProcess::WaitForProcessToEnd";
        if (signalPart == 0)
            debug.DebugLvl(kFunction, 2, "PID %d: rc=%d", pid, code);
        else if (signalPart == 0x7F)
            debug.DebugLvl(kFunction, 2, "PID %d: terminated due to unknown reason, status=%d", pid, finalStatus);
        else
            debug.DebugLvl(kFunction, 2, "PID %d: terminated due to signal %d", pid, signalPart);
    }
    if (exitCode != nullptr)
        *exitCode = signalPart != 0 ? -1 : code;
    return true;
}

bool KwProcess::StopProcess()
{
    if (pid <= 0)
        return false;
    return kill(pid, SIGKILL) == 0;
}

bool KwProcess::Fork(void (*function)(void*), void* argument, std::string* error)
{
    stdoutText.clear();
    stderrText.clear();
    closeOutputs();
    KwProcessMgr::add(this);
    // Under the monitor, as in startViaFork: the reaper reads pid there.
    monitor.enter();
    pid = -2;
    const int child = fork();
    if (child == 0) {
        if (function != nullptr)
            function(argument);
        _exit(0);
    }
    pid = child;
    forkedChild = child > 0;
    if (child < 0 && error != nullptr)
        *error = "Failed to fork: " + errnoText(errno);
    monitor.leave();
    KwProcessMgr::forked();
    return child >= 0;
}

int KwProcess::system(const char* command, std::string* out, std::string* err, int priority, bool quiet)
{
    return system(command, out, err, priority, quiet, "", "");
}

int KwProcess::system(const char* command, std::string* out, std::string* err, int priority, bool quiet,
                      const char* launchText1, const char* launchText2)
{
    static const char kFunction[] = "KwProcess::system";
    KwProcess process;
    if (command == nullptr) {
        process.debug.Error(kFunction, "%s", "No command given.");
        return -1;
    }
    if (!quiet)
        process.debug.DebugLvl(kFunction, 0, "%s", command);
    process.quiet = quiet;
    process.captureStdout = out != nullptr;
    process.captureStderr = err != nullptr;
    std::string shell = "/bin/sh";
    std::string option = "-c";
    std::string line = command;
    char* argv[] = {&shell[0], &option[0], &line[0], nullptr};
    std::string error;
    int exitCode = -1;
    if (!process.StartProcess(argv, &error, priority, launchText1, launchText2) ||
        !process.WaitForProcessToEnd(&exitCode, &error, -1)) {
        process.debug.Error(kFunction, "%s", error.c_str());
        return -1;
    }
    if (!quiet)
        process.debug.DebugLvl(kFunction, 0, "Command completed with rc=%d", exitCode);
    if (out != nullptr)
        *out = process.stdoutText;
    if (err != nullptr)
        *err = process.stderrText;
    return exitCode;
}

// --- KwProcessMgr -----------------------------------------------------------------------------

std::unique_ptr<KwProcessMgr> KwProcessMgr::mgr;
int KwProcessMgr::init = 0;

namespace {

// While a registered child runs, the reaper looks for its end this often, so that a waiter
// learns of it within this delay.
const unsigned long kReapSliceMs = 10;
// Without children the reaper sleeps at most this long between looks; a start wakes it.
const unsigned long kIdleSliceMs = 60000;
// The wait status of a child that ended where nobody can learn how: low byte 0x7F with no stop
// signal, which no waitpid() without WUNTRACED reports. It reads as an end for an unknown reason,
// exit code -1.
const int kUnknownEndStatus = 0x7F;

// In a forked child: the parent's manager, set aside by the fork handler until the child's first
// direct start destroys it.
KwProcessMgr* s_inherited = nullptr;

}  // namespace

KwProcessMgr::KwProcessMgr() : stop(false), listLock(new KwCriticalSectionH())
{
    running.set(1);
    // Inside the launch daemon the reaper stops as soon as it starts: it is joined here, so that it
    // does not stay behind unjoined (the daemon's servers leave with _exit).
    if (createThread(&KwProcessMgr::threadFuncStatic, this) != 0)
        running.set(0);
    else if (kwproc_in_kwlaunchd)
        joinThread(nullptr);
    KwThread::atfork(nullptr, nullptr, &KwProcessMgr::atForkChild);
}

KwProcessMgr::~KwProcessMgr()
{
    if (running.get() != 0) {
        {
            KwMonitorHold hold(&stopMonitor);
            stop = true;
            hold.broadcast();
        }
        KwMonitorHold hold(&running);
        while (running.flags != 0)
            hold.wait();
        hold.leave();
        joinThread(nullptr);
    }
    processes.clear();
    delete listLock;
    listLock = nullptr;
}

void KwProcessMgr::add(KwProcess* p)
{
    if (__atomic_load_n(&init, __ATOMIC_ACQUIRE) != 2) {
        int expected = 0;
        if (__atomic_compare_exchange_n(&init, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            delete __atomic_exchange_n(&s_inherited, static_cast<KwProcessMgr*>(nullptr), __ATOMIC_ACQ_REL);
            mgr.reset(new KwProcessMgr());
            __atomic_exchange_n(&init, 2, __ATOMIC_ACQ_REL);
        } else {
            while (__atomic_load_n(&init, __ATOMIC_ACQUIRE) != 2)
                sched_yield();
        }
    }
    KwProcessMgr* manager = mgr.get();
    KwCriticalSectionHold hold(manager->listLock);
    if (std::find(manager->processes.begin(), manager->processes.end(), p) == manager->processes.end())
        manager->processes.push_back(p);
}

void KwProcessMgr::del(KwProcess* p)
{
    if (__atomic_load_n(&init, __ATOMIC_ACQUIRE) != 2)
        return;
    KwProcessMgr* manager = mgr.get();
    if (manager == nullptr)
        return;
    KwCriticalSectionHold hold(manager->listLock);
    manager->processes.remove(p);
}

void KwProcessMgr::forked()
{
    if (__atomic_load_n(&init, __ATOMIC_ACQUIRE) != 2)
        return;
    KwProcessMgr* manager = mgr.get();
    if (manager == nullptr)
        return;
    KwMonitorHold hold(&manager->stopMonitor);
    hold.broadcast();
}

void KwProcessMgr::atForkChild()
{
    // This runs in every child of the process, also in one that is about to exec, where nothing
    // may be freed: another thread of the parent may have held the allocator's lock at the fork.
    // The parent's manager is therefore only set aside here, and destroyed by the child's first
    // direct start, which makes the child's own manager.
    KwProcessMgr* manager = mgr.release();
    if (manager != nullptr) {
        // The child has no reaper thread: no stop handshake, and nobody waits on the flag.
        manager->running.flags = 0;
        manager->forgetThreadAfterFork();
        __atomic_store_n(&s_inherited, manager, __ATOMIC_RELEASE);
    }
    __atomic_exchange_n(&init, 0, __ATOMIC_ACQ_REL);
}

void* KwProcessMgr::threadFuncStatic(void* manager)
{
    static_cast<KwProcessMgr*>(manager)->threadFunc();
    return nullptr;
}

bool KwProcessMgr::reapRegistered()
{
    bool live = false;
    KwCriticalSectionHold hold(listLock);
    for (KwProcess* process : processes) {
        // A starter holds the object's monitor from before fork() until the real pid is stored:
        // entering it waits for that.
        KwMonitorHold guard(&process->monitor);
        if (process->pid <= 0 || process->status >= 0)
            continue;
        int waitStatus = 0;
        const int result = waitpid(process->pid, &waitStatus, WNOHANG);
        if (result == process->pid) {
            process->status = waitStatus;
            guard.broadcast();
        } else if (result == 0) {
            live = true;
        } else if (errno == ECHILD) {
            // The child has ended and is gone without us: the host ignores SIGCHLD (SIG_IGN or
            // SA_NOCLDWAIT, so the kernel discarded it) or another of its threads collected it
            // with waitpid(-1). Its status is lost; its waiter learns that it ended.
            process->status = kUnknownEndStatus;
            guard.broadcast();
        }
    }
    return live;
}

void KwProcessMgr::threadFunc()
{
    if (kwproc_in_kwlaunchd) {
        EvDebug().Error("KwProcessMgr::threadFunc", "Running inside kwlaunchd => stopping.");
    } else {
        // The pass runs inside stopMonitor, so a start's wake-up cannot fall between the pass
        // and the sleep. Starters call forked() only after leaving their object's monitor.
        KwMonitorHold hold(&stopMonitor);
        while (!stop) {
            const bool live = reapRegistered();
            if (stop)
                break;
            hold.wait(live ? kReapSliceMs : kIdleSliceMs);
        }
    }
    KwMonitorHold hold(&running);
    running.flags = 0;
    hold.broadcast();
}

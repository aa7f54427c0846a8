#pragma once
// Child programs of the library: started through the local launcher daemon or directly with
// fork() and execvp(), their standard output and standard error optionally collected as text,
// waited for with or without a time-out, and killed.
//
// A start goes to the launcher daemon first; it falls back to a direct start only when the
// daemon step fails before the daemon acknowledged the request and both launch texts (strings
// only the daemon is given) are empty. Children started directly are reaped by KwProcessMgr,
// which waits for exactly the pids that KwProcess objects registered: children that other code
// of the host process started keep their exit status for that code. A child that the host makes
// uncollectable (SIGCHLD ignored or SA_NOCLDWAIT) or collects itself (waitpid(-1) on another
// thread) still ends its wait, as an end for an unknown reason (exit code -1).
//
// One object serves one child: set the public flags, call one StartProcess form (or Fork), then
// WaitForProcessToEnd, then read stdoutText and stderrText. StopProcess may be called at any time
// after a successful start.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/KwMonitor.h"
#include "base/KwThread.h"
#include "foundation/KwExport.h"
#include "log/EvDebug.h"
#include "base/KwSafeFlags.h"

class KwCriticalSectionH;

// Set by a program that is itself the launcher daemon: KwProcess then never tries the daemon,
// waits for its children with waitpid() directly, and the reaper thread stops at once. Nothing in
// the library sets it.
extern "C" KW_EXPORT bool kwproc_in_kwlaunchd;

class KwProcess {
public:
    KwProcess();
    // Unregisters the object from the reaper and closes the daemon connection and the output
    // pipes; the child is neither killed nor waited for.
    ~KwProcess();
    KwProcess(const KwProcess&) = delete;
    KwProcess& operator=(const KwProcess&) = delete;

    // Starts argv (null-terminated; entry 0 names the program, searched in PATH on a direct
    // start) with the nice increment priority (0: the instance's default, getOSLevelPriority).
    // The launch texts go to the daemon only and must not be null. True when the child runs;
    // false with error set.
    bool StartProcess(char** argv, std::string* error, int priority, const char* launchText1,
                      const char* launchText2);
    bool StartProcess(char** argv, std::string* error, int priority);
    // The same with the vector split from one command line: entry 0 is the executable without
    // its surrounding double quotes, and the first word of arguments (the program's own name) is
    // dropped; with an empty executable the first word becomes entry 0. Words are separated by
    // whitespace; "..." and '...' quote a word, a backslash before a quote stands for the quote
    // and, in a plain word, a backslash before a blank for the blank. Null executable or
    // arguments: false with "Executable name and arguments may not be NULL.".
    bool StartProcess(const char* executable, const char* arguments, std::string* error, int priority,
                      const char* launchText1, const char* launchText2);
    bool StartProcess(const char* executable, const char* arguments, std::string* error, int priority);

    // Waits for the child (timeoutSeconds < 0: without limit) and collects its output. True with
    // the exit code (0-255, or -1 for a child ended by a signal, reported stopped, or ended where
    // the host collected or discarded its status); false with error set ("timedout", I/O
    // failure): the child then runs on and can be waited for again.
    bool WaitForProcessToEnd(int* exitCode, std::string* error, int timeoutSeconds);
    // SIGKILL to the child; false when no child was started or kill() failed.
    bool StopProcess();
    // Runs function(argument) (function may be null) in a forked child that then ends with
    // _exit(0) and inherits every descriptor. True in the parent when fork() succeeded; false
    // with "Failed to fork: <reason>".
    bool Fork(void (*function)(void*), void* argument, std::string* error);
    // The instance's nice increment: "PROCESS_PRIORITY" of section "Session", 1 gives 10, 2
    // gives -10, anything else (or nothing) 0.
    int getOSLevelPriority();

    // Runs command through "/bin/sh -c" and waits for it without limit. out and err receive the
    // child's standard output and standard error (null: they go to /dev/null). The exit code, or
    // -1 when the command could not be started or waited for, or ended by a signal.
    static int system(const char* command, std::string* out, std::string* err, int priority, bool quiet,
                      const char* launchText1, const char* launchText2);
    static int system(const char* command, std::string* out, std::string* err, int priority, bool quiet);

    // Extended return codes: a program stores a code under its own pid in the registry key
    // "Orvanta/<instance>/KwProcess" and its parent reads it back once the child ended. Records
    // older than 1,200 seconds are dropped by the next store. False after a failure (logged) and,
    // for the read, when no code is stored for pid; *rc is then unchanged.
    static bool SetExtendedReturnCode(int code);
    static bool GetExtendedReturnCode(int pid, int* rc);

    int pid;            // -1 before a start, -2 between a direct start's set-up and fork()
    int status;         // the child's wait status (waitpid() encoding), -1 until known
    KwMonitor monitor;  // guards pid and status; broadcast when status was filled
    int launchSocket;   // the connection to the launcher daemon of a daemon start, else -1
    EvDebug debug;
    bool quiet;          // no routine log lines; also sent to the daemon
    bool captureStdout;  // collect the child's standard output into stdoutText
    bool captureStderr;  // collect the child's standard error into stderrText
    bool noLaunchDaemon; // never try the launcher daemon
    std::string stdoutText;
    std::string stderrText;
    int stdoutFd;  // read end of the standard-output pipe of a direct start, else -1
    int stderrFd;  // read end of the standard-error pipe of a direct start, else -1

private:
    friend class KwProcessMgr;

    // The steps below throw KwException with their own name.
    void startViaLaunchD(char** argv, int priority, bool* fallbackAllowed, const char* launchText1,
                         const char* launchText2);
    void waitViaLaunchD(int timeoutSeconds);
    void startViaFork(char** argv, int priority);
    void waitViaFork(int timeoutSeconds);
    void closeOutputs();
    void closeLaunchSocket();

    // True once fork() made a child of this object: only such a child is waited for directly.
    bool forkedChild = false;
};

// The process-wide reaper of children started directly: one thread that collects the exit status
// of every registered object's child (waitpid on that pid only) and hands it to the object; a
// child that is gone without it (ECHILD) is handed over as ended for an unknown reason.
class KwProcessMgr : public KwThread {
public:
    KwProcessMgr();
    ~KwProcessMgr() override;

    // Registers p (once), creating the manager and its thread on first use.
    static void add(KwProcess* p);
    // Unregisters p; nothing when there is no manager.
    static void del(KwProcess* p);
    // Wakes the reaper after a new child was started.
    static void forked();
    // Fork handler of the child: discards the parent's manager, so that the child's first direct
    // start creates its own with its own reaper.
    static void atForkChild();
    static void* threadFuncStatic(void* manager);

    KwMonitor stopMonitor; // the reaper sleeps on it; forked() and the destructor wake it
    bool stop;
    KwSafeFlags running;  // 1 while the reaper thread runs
    KwCriticalSectionH* listLock;
    std::list<KwProcess*> processes;

    static std::unique_ptr<KwProcessMgr> mgr;
    static int init;  // 0 none, 1 being created, 2 ready

private:
    void threadFunc();
    // One pass over the registered objects: collects every child that ended. True when a
    // registered child still runs.
    bool reapRegistered();
};

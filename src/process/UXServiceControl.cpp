// The process side of the service table: start times and liveness, start, stop and check-in.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/KwSysError.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"
#include "process/UXService.h"
#include "process/UXServiceInternal.h"

extern char** environ;

using namespace uxsvc;

// The first row compares whole names, the others the beginning of the name, ignoring case.
pid_t uxsvc::runningPidOfRecord(UXService::Table& table, int N, bool* tableChanged)
{
    pid_t pid = 0;
    uint64_t st = 0;
    uint64_t rst = 0;
    bool changed = false;
    if (UXService::getPidSTime(table, N, &pid, &st, &rst) < 0 || !UXService::isProcessRunning(pid, &st, &rst, &changed))
        return 0;
    if (changed) {
        UXService::updateSTime(table, N, st, rst);
        *tableChanged = true;
    }
    return pid;
}

int uxsvc::stopTimeout(const std::string& name)
{
    if (name == "VOZazaVizariVevozo")
        return 30;
    static const struct {
        const char* prefix;
        int seconds;
    } rows[] = {
        {"dolm", 1800}, {"Tovrex", 600}, {"Varrowind", 120}, {"DcQuarn", 600},    {"VUZID", 1200},
        {"9rnfsd", 90}, {"plimt", 600},  {"grosk", 600},     {"dozevarurez", 600},
    };
    for (const auto& row : rows)
        if (strncasecmp(name.c_str(), row.prefix, strlen(row.prefix)) == 0)
            return row.seconds;
    return 10;
}


namespace {

int64_t nowSeconds()
{
    return static_cast<int64_t>(time(nullptr));
}

void sleep100ms()
{
    struct timeval wait = {0, 100000};
    select(0, nullptr, nullptr, nullptr, &wait);
}

// What a started service's child reports when it cannot exec: the step that failed and its errno,
// in binary. Only system calls run in the child (another thread of the parent may have held the
// allocator's or the locale's lock at the fork); the parent makes the text.
struct ChildFailure {
    int step;  // kRedirectFailed or kExecFailed
    int err;
};
const int kRedirectFailed = 1;
const int kExecFailed = 2;

// In the forked child: reports the failed step through the pipe and ends.
[[noreturn]] void childFails(int pipeFd, int step, int err)
{
    const ChildFailure failure = {step, err};
    // At most a few bytes: one write to a pipe, never split.
    while (write(pipeFd, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    close(pipeFd);
    // _exit: the child must not run the parent's exit handlers or flush its buffers twice.
    _exit(1);
}

// The child's report as text: "<what failed>:\n<error text>", at most 4,095 characters.
std::string childFailureText(const ChildFailure& failure, const std::string& path)
{
    std::string text = failure.step == kRedirectFailed ? std::string("Failed to redirect stdin/stdout to /dev/null")
                                                       : "Failed to start " + path;
    text += ":\n" + KwErrorText(failure.err);
    if (text.size() > 4095)
        text.resize(4095);
    return text;
}

// The environment of the started service: ours, with the service name and the instance set.
std::vector<std::string> serviceEnvironment(const std::string& name, const std::string& instance)
{
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (startsWith(text, "UXSERVICE_NAME=") || startsWith(text, "ORVANTA_VM=") || startsWith(text, "ORVANTA_INST="))
            continue;
        env.push_back(text);
    }
    env.push_back("UXSERVICE_NAME=" + name);
    env.push_back("ORVANTA_VM=" + instance);
    env.push_back("ORVANTA_INST=" + instance);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(&text[0]);
    result.push_back(nullptr);
    return result;
}

}  // namespace

uint64_t UXService::getProcessRelStartTime(int pid)
{
    uint64_t st = getProcessStartTime(pid);
    uint64_t st1 = getProcessStartTime(1);
    for (int i = 0; i < 1024; ++i) {
        const uint64_t nextSt = getProcessStartTime(pid);
        const uint64_t nextSt1 = getProcessStartTime(1);
        if (nextSt == st && nextSt1 == st1)
            return nextSt - nextSt1;
        st = nextSt;
        st1 = nextSt1;
    }
    return 0;
}

bool UXService::isProcessRunning(pid_t pid, uint64_t* stime, uint64_t* rstime, bool* changed)
{
    if (pid <= 0)
        return false;
    // EPERM and the like still mean that the process exists.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint64_t st = getProcessStartTime(pid);
        const uint64_t st1 = getProcessStartTime(1);
        const uint64_t rel = st - st1;
        if (st == *stime) {
            if (changed != nullptr)
                *changed = rel != *rstime;
            *rstime = rel;
            return true;
        }
        // Only process 1's reading moved (its start time is read afresh from a clock the kernel
        // may adjust): the relative time still identifies the process.
        if (rel == *rstime) {
            if (changed != nullptr)
                *changed = true;
            *stime = st;
            return true;
        }
    }
    return false;
}

pid_t UXService::getPid()
{
    TableLock held(instance);
    Table table = load(instance.c_str());
    const int N = getSvcRecNum(table, false);
    if (N < 0)
        return 0;
    bool changed = false;
    const pid_t pid = runningPidOfRecord(table, N, &changed);
    if (pid == 0)
        clearPidSTime(table, N);
    if (pid == 0 || changed)
        saveRuntime(table, instance.c_str());
    return pid;
}

bool UXService::isRunning()
{
    return getPid() != 0;
}

bool UXService::collectZombies(Table& table)
{
    bool tableChanged = false;
    bool restart = true;
    while (restart) {
        restart = false;
        for (const auto& value : table) {
            const int N = recordNumber(value.first, "name");
            if (N < 0 || getValue(table, valueName("path", N)) != nullptr)
                continue;
            if (runningPidOfRecord(table, N, &tableChanged) == 0) {
                clearService(table, N);
                tableChanged = true;
                restart = true;
                break;
            }
        }
    }
    return tableChanged;
}

void UXService::collectZombies(const char* instanceName)
{
    const std::string inst = instanceOr(instanceName);
    TableLock held(inst);
    Table table = load(inst.c_str());
    if (collectZombies(table))
        saveRuntime(table, inst.c_str());
}

void UXService::start()
{
    static const char kFunction[] = "UXService::start";
    TableLock held(instance);
    if (isRunning())
        KW_THROW(kFunction, "'" + name + "' is already running.");
    Table table = load(instance.c_str());
    const int N = getSvcRecNum(table, false);
    if (N < 0)
        KW_THROW(kFunction, "Nothing is known about service '" + name + "'.");
    const char* pathValue = getValue(table, valueName("path", N));
    if (pathValue == nullptr)
        KW_THROW(kFunction, "Service '" + name + "' has no executable path.");
    const std::string path = pathValue;

    // Everything the child needs is built here: after fork it only closes, duplicates and execs.
    std::vector<std::string> args;
    for (int i = 0;; ++i) {
        const char* arg = getValue(table, valueName("argv", N) + "_" + std::to_string(i));
        if (arg == nullptr)
            break;
        args.push_back(arg);
    }
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> envTexts = serviceEnvironment(name, instance);
    std::vector<char*> envp = pointers(envTexts);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        KW_THROW(kFunction, "Failed to create pipe:\n" + KwErrorText(errno));
    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        KW_THROW(kFunction, "Failed to fork:\n" + KwErrorText(err));
    }
    if (child == 0) {
        close(fds[0]);
        int out = fds[1];
        while (out < 3) {
            const int copy = dup(out);
            if (copy < 0)
                break;
            out = copy;
        }
        close(0);
        close(1);
        close(2);
        if (open("/dev/null", O_RDWR) != 0 || dup(0) != 1 || dup(0) != 2)
            childFails(out, kRedirectFailed, errno);
        for (int fd = 3; fd < 1024; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        setsid();
        execve(path.c_str(), argv.data(), envp.data());
        childFails(out, kExecFailed, errno);
    }

    close(fds[1]);
    // A successful exec closes the write end unread; a failed step leaves its report.
    ChildFailure failure = {0, 0};
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (got == sizeof failure)
                break;
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        const int err = errno;
        close(fds[0]);
        KW_THROW(kFunction, "Pipe error:\n" + KwErrorText(err));
    }
    close(fds[0]);
    if (got > 0) {
        // The child has reported and is ending: collect it rather than leave a zombie behind.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (got < sizeof failure)
            failure = {kExecFailed, EIO};
        KW_THROW(kFunction, "Service error: " + childFailureText(failure, path));
    }
}

void UXService::stop(bool mustExist)
{
    stop(mustExist, 0);
}

void UXService::stop(bool mustExist, int64_t since)
{
    static const char kFunction[] = "UXService::stop";
    const int64_t limit = stopTimeout(name);
    for (int pass = 0;; ++pass) {
        {
            TableLock held(instance);
            Table table = load(instance.c_str());
            const int N = getSvcRecNum(table, false);
            if (N < 0) {
                if (pass == 0 && mustExist)
                    KW_THROW(kFunction, "Nothing is known about service \"" + name + "\".");
                return;
            }
            bool changed = false;
            const pid_t pid = runningPidOfRecord(table, N, &changed);
            if (pid == 0) {
                clearPidSTime(table, N);
                if (getValue(table, valueName("path", N)) == nullptr)
                    clearService(table, N);
                saveRuntime(table, instance.c_str());
                return;
            }
            int rc = 0;
            const int64_t now = nowSeconds();
            if (since == 0) {
                since = now;
                rc = kill(pid, SIGTERM);
            } else if (now >= since + limit) {
                rc = kill(pid, SIGKILL);
            }
            const int err = errno;
            if (rc != 0 && err != ESRCH)
                KW_THROW(kFunction, "Failed to stop service \"" + name + "\":\n" + KwErrorText(err));
        }
        if (nowSeconds() - since > limit + 5)
            KW_THROW(kFunction, "Timed out waiting for service \"" + name + "\" to die.");
        sleep100ms();
    }
}

bool UXService::_checkin(pid_t pid)
{
    TableLock held(instance);
    if (isRunning())
        return false;
    Table table = load(instance.c_str());
    collectZombies(table);
    int N = getSvcRecNum(table, true);
    if (N < 0) {
        // The process may have checked in before under another name.
        for (const auto& value : table) {
            const int record = recordNumber(value.first, "pid");
            if (record >= 0 && strtol(value.second.c_str(), nullptr, 10) == static_cast<long>(pid)) {
                N = record;
                break;
            }
        }
    }
    if (N < 0) {
        N = getFreeRecNum(table);
        table[valueName("sid", N)] = printLL(getUniqueSID(table));
    }
    table[valueName("name", N)] = name;
    char pidText[32];
    snprintf(pidText, sizeof(pidText), "%ld", static_cast<long>(pid));
    table[valueName("pid", N)] = pidText;
    const uint64_t st = getProcessStartTime(pid);
    const uint64_t st1 = getProcessStartTime(1);
    if (st == 0) {
        char message[128];
        snprintf(message, sizeof(message), "Failed to derive start time of process %d: is it running?", static_cast<int>(pid));
        KW_THROW("UXService::checkin", message);
    }
    updateSTime(table, N, st, st - st1);
    saveRuntime(table, instance.c_str());
    return true;
}

bool UXService::checkin()
{
    return _checkin(getpid());
}

extern "C" KW_EXPORT int uxsvc_checkin(const char* serviceName)
{
    return KwGuardEntry("uxsvc_checkin", -1, [&]() -> int {
        UXService service(serviceName);
        return service.checkin() ? 1 : 0;
    });
}

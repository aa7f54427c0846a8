#pragma once
// A service table of the test's own: its registry root, its lock directory and a focused
// instance, with helpers to read and write the table's keys and to run the service test program.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/KwNamedSyncStaticStorage.h"
#include "base/KwRegKey.h"
#include "common/ChildWait.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "foundation/KwException.h"
#include "process/UXService.h"

#include "common/Emulation.h"

// A service that checks in records its own start time, read from its own /proc/<pid>/stat. The
// 32-bit user-mode emulator answers that file itself, with a start time from its own clock that
// can differ from the kernel's by a few ticks, so such a service never reads as running there.
#define UXSVC_SKIP_UNDER_EMULATOR()                                                                 \
    if (kwtest::RunsUnderUserModeEmulator())                                                       \
    GTEST_SKIP() << "the user-mode emulator reports a program's own start time from its own clock"

class UXServiceTest : public testing::Test {
protected:
    static constexpr const char* kInstance = "Instance001";
    typedef std::map<std::string, std::string> Values;

    void SetUp() override
    {
        unsetenv("KWREG");
        regRoot = dir.path() + "/reg";
        kwtest::UseOwnRegistry(regRoot);
        tempDir = dir.path() + "/tmp";
        std::filesystem::create_directories(tempDir);
        KwNamedSyncStaticStorage::resetForTest(tempDir.c_str());
        KWPI_Focus::setFocus(kInstance);
        put("Base", "dORVANTATEMPDIR", tempDir);
    }
    void TearDown() override
    {
        // From here on a child that ends stays until it is collected, so that none of the pids
        // checked below can pass to another process before it is killed.
        if (reaping)
            signal(SIGCHLD, SIG_DFL);
        for (const Spawned& child : spawned) {
            if (stillRunsAsSpawned(child))
                kill(child.pid, SIGKILL);
        }
        collectChildren();
        KWPI_Focus::resetForTest();
        KwNamedSyncStaticStorage::resetForTest();
    }

    std::string key(const std::string& section) const { return std::string("Orvanta/") + kInstance + "/" + section; }
    void put(const std::string& section, const std::string& name, const std::string& value)
    {
        KwRegKey k(true);
        k.open(key(section).c_str(), false);
        k.setValue(name.c_str(), value.c_str());
    }
    void putAll(const std::string& section, const Values& values)
    {
        KwRegKey k(true);
        k.open(key(section).c_str(), false);
        k.setAll(values);
    }
    Values all(const std::string& section)
    {
        KwRegKey k(true);
        k.open(key(section).c_str(), false);
        Values values = k.getAll();
        values.erase(".kw.filler");  // the store's own padding
        return values;
    }
    void makeRuntimeValid() { put("Runtime", "nVALID", "1"); }

    // The start time and relative start time a check-in records for pid.
    static std::pair<std::string, std::string> startTimes(pid_t pid)
    {
        const uint64_t st = UXService::getProcessStartTime(pid);
        const uint64_t st1 = UXService::getProcessStartTime(1);
        return {std::to_string(st), std::to_string(st - st1)};
    }
    // Values of a checked-in record N of a process that runs as pid.
    static Values liveRecord(int N, const std::string& name, pid_t pid)
    {
        const auto times = startTimes(pid);
        const std::string n = std::to_string(N);
        return {{"name" + n, name}, {"pid" + n, std::to_string(pid)}, {"stime" + n, times.first}, {"rstime" + n, times.second}};
    }

    // Services end as zombies of the process that started them, and a zombie still counts as
    // running; the tests that start services let the system collect their children.
    void reapChildren()
    {
        signal(SIGCHLD, SIG_IGN);
        reaping = true;
    }
    // The argument vector that runs the test program in mode, as a service would be defined.
    std::vector<std::string> peerArgs(const std::string& mode, const std::string& file = "", int delayMs = 0) const
    {
        std::vector<std::string> args = {UXSVC_PEER_PATH, regRoot, mode};
        if (!file.empty()) {
            args.push_back(file);
            args.push_back(std::to_string(delayMs));
        }
        return args;
    }
    void create(UXService& service, const std::vector<std::string>& args)
    {
        std::vector<const char*> argv;
        for (const std::string& arg : args)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        service.create(args[0].c_str(), argv.data());
    }
    // A child that spawn() started, with its start time read right after the fork.
    struct Spawned {
        pid_t pid;
        uint64_t startTime;
    };
    // Runs the test program directly under the service name, as a process that checks in.
    pid_t spawn(const std::string& name, const std::vector<std::string>& args)
    {
        const std::string envName = "UXSERVICE_NAME=" + name;
        const std::string envInst = std::string("ORVANTA_INST=") + kInstance;
        // Built before the fork: until its exec the child makes system calls only.
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        char* envp[] = {const_cast<char*>(envName.c_str()), const_cast<char*>(envInst.c_str()), nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            execve(argv[0], argv.data(), envp);
            _exit(127);
        }
        spawned.push_back({pid, UXService::getProcessStartTime(pid)});
        return pid;
    }
    // True while child is still the running process that spawn() started: a child of this
    // process that has not ended (so that its pid cannot have passed to another process) with
    // the start time it had then. Once a child is collected (by the system, when the test lets it
    // collect them), its pid may belong to any process, another test program's included.
    static bool stillRunsAsSpawned(const Spawned& child)
    {
        siginfo_t info = {};
        if (waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false;  // collected: no child of ours has this pid now
        if (info.si_pid != 0)
            return false;  // ended and waiting to be collected
        return child.startTime != 0 && UXService::getProcessStartTime(child.pid) == child.startTime;
    }
    // Waits until every child of this process is gone and collected: a killed child, or a
    // service that was still ending when the test was over, would otherwise outlive the test (as
    // a zombie once the system no longer collects children) and show up in a later test's look
    // at this process's children. A child still running after 30 s (a guard against a hang, not
    // a measurement) fails the test, shown and killed.
    static void collectChildren()
    {
        for (int i = 0; i < 3000; ++i) {
            const pid_t pid = waitpid(-1, nullptr, WNOHANG);
            if (pid < 0 && errno == ECHILD)
                return;
            if (pid <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (pid_t child : kwtest::Descendants(getpid())) {
            pid_t parent = 0;
            if (kwtest::ProcessState(child, &parent) == '?' || parent != getpid())
                continue;
            const std::string description = kwtest::DescribeProcess(child);
            kwtest::KillProcessTree(child);
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            ADD_FAILURE() << kwtest::OverdueReport(child, "a child of the test, still running after 30 s,", description);
        }
    }
    // Waits (at most 30 s, a guard against a hang rather than a measurement) until done() holds.
    static bool waitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 3000; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The message of the KwException that body throws; "(nothing thrown)" otherwise.
    static std::string thrownMessage(const std::function<void()>& body)
    {
        try {
            body();
        } catch (const KwException& e) {
            return e.message;
        }
        return "(nothing thrown)";
    }

    kwtest::TempFolder dir;
    std::string regRoot;
    std::string tempDir;
    std::vector<Spawned> spawned;
    bool reaping = false;
};

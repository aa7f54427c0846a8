// The process side of the service table, against real processes: the test program
// (tests/peers/uxsvc) checks in, ignores SIGTERM or reports its environment.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "UXServiceFixture.h"
#include "process/UXServiceInternal.h"

namespace ux_service_control_test {

// Far above any pid the kernel hands out: kill() says ESRCH.
const pid_t kDeadPid = 0x7FFFFFF0;

// The child renames itself "a) b", so its /proc stat line holds a ")" and a blank inside the
// command field, and the test reads the start time from that line itself to compare with
// UXService.
TEST(UXServiceProcess, StartTimeOfACommandNameWithParenthesisAndBlank)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // PR_SET_NAME sets the command name shown in /proc/<pid>/stat.
        prctl(PR_SET_NAME, "a) b", 0, 0, 0);
        (void)!write(ready[1], "x", 1);
        // pause keeps the child alive until the parent's SIGKILL.
        pause();
        _exit(0);
    }
    // A child that ended without a word ends the read.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The head includes the whole name with its inner ")", so a parser that stopped at the first
    // ")" would be off by a field.
    const std::string head = std::to_string(child) + " (a) b) ";
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    std::istringstream fields(text.substr(head.size()));
    std::string field;
    // Reading 20 tokens after the head ends on field 22 of stat, the start time, which UXService
    // must return multiplied by 1000000.
    for (int i = 0; i < 20; ++i)
        fields >> field;
    EXPECT_EQ(UXService::getProcessStartTime(child), std::stoull(field) * 1000000ULL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
}

TEST(UXServiceProcess, RelativeStartTimeAndLiveness)
{
    const uint64_t st = UXService::getProcessStartTime(getpid());
    // The relative start time is this process's start time minus that of pid 1.
    const uint64_t rel = st - UXService::getProcessStartTime(1);
    EXPECT_EQ(UXService::getProcessRelStartTime(getpid()), rel);

    uint64_t recordedSt = st;
    // The start time matches but the relative time is off by one: the process still counts as
    // running, and the relative time is corrected and reported as changed.
    uint64_t recordedRel = rel + 1;
    bool changed = false;
    EXPECT_TRUE(UXService::isProcessRunning(getpid(), &recordedSt, &recordedRel, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(recordedRel, rel);

    // Now the relative time matches and the start time is off by one: the process still runs and
    // the start time is put right.
    recordedSt = st + 1;
    changed = false;
    EXPECT_TRUE(UXService::isProcessRunning(getpid(), &recordedSt, &recordedRel, &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(recordedSt, st);

    // Neither time matches: the pid belongs to another process now.
    recordedSt = st + 1;
    recordedRel = rel + 1;
    EXPECT_FALSE(UXService::isProcessRunning(getpid(), &recordedSt, &recordedRel, &changed));
    // On a mismatch the recorded start time is left as it was.
    EXPECT_EQ(recordedSt, st + 1);
    EXPECT_FALSE(UXService::isProcessRunning(kDeadPid, &recordedSt, &recordedRel, &changed));
    // A dead pid and pid 0 both count as not running.
    EXPECT_FALSE(UXService::isProcessRunning(0, &recordedSt, &recordedRel, &changed));
}

TEST(UXServiceProcess, StopTimeoutsByName)
{
    const struct {
        const char* name;
        int seconds;
    } cases[] = {
        {"VOZazaVizariVevozo", 30}, {"VOZazaVizariVevozo2", 10}, {"DOLMx", 1800},  {"dozevarurez1", 600},
        {"x", 10},                  {"tovrexd", 600},            {"varrowind", 120}, {"DCQUARN", 600},
        {"vuzid", 1200},            {"9RNFSD", 90},              {"plimtd", 600},    {"Grosk", 600},
        {"vozazavizarivevozo", 10}, {"dol", 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uxsvc::stopTimeout(c.name), c.seconds) << c.name;
}

TEST_F(UXServiceTest, ReusedPidFailsAndTheRunningTestClearsIt)
{
    auto record = liveRecord(0, "svc", getpid());
    // Both recorded times are off by one, so the pid is taken to belong to another process.
    record["stime0"] = std::to_string(UXService::atoll(record["stime0"].c_str()) + 1);
    record["rstime0"] = std::to_string(UXService::atoll(record["rstime0"].c_str()) + 1);
    putAll("Services", record);
    UXService service("svc");
    EXPECT_FALSE(service.isRunning());
    // The failed liveness check drops every entry of index 0 except its name.
    EXPECT_EQ(all("Services"), (Values{{"name0", "svc"}}));
}

TEST_F(UXServiceTest, MovedStartOfProcessOneKeepsTheServiceRunning)
{
    auto record = liveRecord(0, "svc", getpid());
    const std::string rel = record["rstime0"];
    // A wrong relative time with a correct start time still counts as running, and the real
    // relative time is saved over "1".
    record["rstime0"] = "1";
    putAll("Services", record);
    UXService service("svc");
    EXPECT_EQ(service.getPid(), getpid());
    EXPECT_EQ(all("Services").at("rstime0"), rel);
    EXPECT_EQ(uxsvc_isrunning("svc"), 1);
    EXPECT_EQ(uxsvc_isrunning("other"), 0);
}

TEST_F(UXServiceTest, CheckInRecordsTheCallerOnce)
{
    EXPECT_EQ(uxsvc_checkin("svc"), 1);
    // A second checkin of the same name by the same process reports 0, and the method form returns
    // false.
    EXPECT_EQ(uxsvc_checkin("svc"), 0);
    UXService service("svc");
    EXPECT_FALSE(service.checkin());
    EXPECT_EQ(service.getPid(), getpid());
    const Values services = all("Services");
    EXPECT_EQ(services.at("pid0"), std::to_string(getpid()));
    EXPECT_EQ(services.at("sid0"), "1");
    // A checked-in record gets the first sid, 1, and has no path because no program was created
    // for it.
    EXPECT_EQ(services.count("path0"), 0u);
}

TEST_F(UXServiceTest, CheckInTakesResidentRecordOrSamePidRecordOrANewOne)
{
    UXService resident("res");
    resident.create("/bin/res", nullptr);
    // Index 0 is the resident "res" with a dead pid, and index 1 is a dead checked-in duplicate of
    // "res" with sid 77.
    put("Services", "pid0", std::to_string(kDeadPid));
    put("Services", "stime0", "1");
    put("Services", "name1", "res");
    put("Services", "sid1", "77");
    // The checkin takes over the resident record at index 0 and sweeps the dead duplicate at index
    // 1.
    EXPECT_EQ(UXService("res")._checkin(getpid()), true);
    Values services = all("Services");
    EXPECT_EQ(services.at("pid0"), std::to_string(getpid()));
    EXPECT_EQ(services.count("name1"), 0u) << "the dead checked-in record was swept";

    // The same process under another name keeps its record.
    EXPECT_TRUE(UXService("alias")._checkin(getpid()));
    services = all("Services");
    EXPECT_EQ(services.at("name0"), "alias");
    EXPECT_EQ(services.at("path0"), "/bin/res");

    // Another process gets a new record with a new SID.
    const pid_t parent = getppid();
    EXPECT_TRUE(UXService("other")._checkin(parent));
    services = all("Services");
    EXPECT_EQ(services.at("name1"), "other");
    EXPECT_EQ(services.at("pid1"), std::to_string(parent));
    EXPECT_NE(services.at("sid1"), services.at("sid0"));

    // A dead pid has no start time to record, so the checkin throws.
    EXPECT_EQ(thrownMessage([] { UXService("ghost")._checkin(kDeadPid); }),
              "Failed to derive start time of process " + std::to_string(kDeadPid) + ": is it running?");
}

TEST_F(UXServiceTest, StartedProgramChecksInAndStops)
{
    UXSVC_SKIP_UNDER_EMULATOR();
    reapChildren();
    UXService service("svc");
    create(service, peerArgs("checkin"));
    // The record counts as resident because it was created with a program path.
    EXPECT_TRUE(service.isResident());
    EXPECT_FALSE(service.isRunning());
    service.start();
    ASSERT_TRUE(waitFor([&] { return service.isRunning(); }));
    const pid_t pid = service.getPid();
    EXPECT_GT(pid, 0);
    EXPECT_EQ(getsid(pid), pid) << "the service runs in a session of its own";
    EXPECT_EQ(thrownMessage([&] { service.start(); }), "'svc' is already running.");

    // Stopping clears the pid but keeps the resident record and its path.
    service.stop(true);
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(kill(pid, 0), -1);
    const Values services = all("Services");
    EXPECT_EQ(services.count("pid0"), 0u);
    EXPECT_EQ(services.at("path0"), UXSVC_PEER_PATH);
}

TEST_F(UXServiceTest, StartedProgramGetsNameAndInstance)
{
    reapChildren();
    const std::string file = dir.path() + "/env.txt";
    UXService service("envsvc");
    create(service, peerArgs("env", file));
    // ORVANTA_VM holds "elsewhere" while start runs, yet the expected file holds only the name and
    // the instance.
    setenv("ORVANTA_VM", "elsewhere", 1);
    service.start();
    unsetenv("ORVANTA_VM");
    ASSERT_TRUE(waitFor([&] { return readFile(file).size() > 0; }));
    EXPECT_EQ(readFile(file), std::string("envsvc\n") + kInstance + "\n" + kInstance + "\n");
}

TEST_F(UXServiceTest, StartFailures)
{
    EXPECT_EQ(thrownMessage([] { UXService("x").start(); }), "Nothing is known about service 'x'.");

    const std::string missing = dir.path() + "/no-such-program";
    UXService absent("absent");
    absent.create(missing.c_str(), nullptr);
    EXPECT_EQ(thrownMessage([&] { absent.start(); }), "Service error: Failed to start " + missing + ":\nNo such file or directory");
    // The failed child was collected, not left behind as a zombie.
    errno = 0;
    // waitpid finding no children at all shows the failed start left no zombie behind.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // "checked" takes index 1, after "absent" at index 0, which is why pid1 is overwritten below.
    ASSERT_EQ(uxsvc_checkin("checked"), 1);
    UXService checked("checked");
    EXPECT_EQ(thrownMessage([&] { checked.start(); }), "'checked' is already running.");
    // Once its process is gone, a checked-in record still cannot be started: it has no program.
    put("Services", "pid1", std::to_string(kDeadPid));
    try {
        checked.start();
        ADD_FAILURE() << "a checked-in record was started";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "UXService::start");
        EXPECT_STREQ(e.message, "Service 'checked' has no executable path.");
        EXPECT_EQ(e.err_no, -1);
    }
}

TEST_F(UXServiceTest, StopOfAGoneProcessClearsItsRecord)
{
    UXService resident("res");
    resident.create("/bin/res", nullptr);
    put("Services", "pid0", std::to_string(kDeadPid));
    put("Services", "name1", "ci");
    put("Services", "pid1", std::to_string(kDeadPid));
    resident.stop(true);
    UXService("ci").stop(true);
    const Values services = all("Services");
    EXPECT_EQ(services.count("pid0"), 0u);
    EXPECT_EQ(services.at("path0"), "/bin/res");
    EXPECT_EQ(services.count("name1"), 0u);
    EXPECT_EQ(services.count("pid1"), 0u);

    // With true, an unknown name is an error, and the message uses double quotes, unlike the
    // single quotes from start; with false the call is silent.
    EXPECT_EQ(thrownMessage([] { UXService("x").stop(true); }), "Nothing is known about service \"x\".");
    EXPECT_EQ(thrownMessage([] { UXService("x").stop(false); }), "(nothing thrown)");
}

TEST_F(UXServiceTest, StopReachesSigkillWhenTheTimeoutHasPassed)
{
    UXSVC_SKIP_UNDER_EMULATOR();
    reapChildren();
    const pid_t pid = spawn("x", peerArgs("stubborn"));
    UXService service("x");
    ASSERT_TRUE(waitFor([&] { return service.isRunning(); }));
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // SIGKILL goes out in the first pass; the checked-in record goes with the process.
    service.stop(true, now - 10);
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_FALSE(service.isCreated());

    const pid_t second = spawn("x", peerArgs("stubborn"));
    ASSERT_TRUE(waitFor([&] { return service.isRunning(); }));
    // With a deadline sixteen seconds past, stop throws a timeout even though the SIGKILL has been
    // sent.
    EXPECT_EQ(thrownMessage([&] { service.stop(true, now - 16); }), "Timed out waiting for service \"x\" to die.");
    EXPECT_TRUE(waitFor([&] { return kill(second, 0) == -1; })) << "the SIGKILL was sent";
}

// The fixture's clean-up kills a spawned pid only while it is still that child: once collected,
// the pid may pass to any process, another test program's included.
TEST_F(UXServiceTest, CleanUpKillsOnlyTheRunningChildItSpawned)
{
    // Each child is recorded with its start time, as the fixture's clean-up needs to tell it from
    // a later owner of the pid.
    const auto child = [] {
        const pid_t pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        return Spawned{pid, UXService::getProcessStartTime(pid)};
    };
    const Spawned running = child();
    spawned.push_back(running);  // killed by the clean-up
    EXPECT_TRUE(stillRunsAsSpawned(running));
    EXPECT_FALSE(stillRunsAsSpawned({running.pid, running.startTime + 1})) << "another process under the pid";
    EXPECT_FALSE(stillRunsAsSpawned({getppid(), UXService::getProcessStartTime(getppid())})) << "not a child";

    const Spawned ended = child();
    kill(ended.pid, SIGKILL);
    siginfo_t info = {};
    // WNOWAIT leaves the ended child uncollected, so its pid still belongs to it while it is
    // checked.
    ASSERT_EQ(waitid(P_PID, ended.pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(stillRunsAsSpawned(ended)) << "ended, not yet collected";
    ASSERT_EQ(waitpid(ended.pid, nullptr, 0), ended.pid);
    EXPECT_FALSE(stillRunsAsSpawned(ended)) << "collected";
}

}  // namespace ux_service_control_test

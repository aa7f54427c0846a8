// Defining, listing, describing and handling all services of the table.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "UXServiceFixture.h"

namespace ux_service_admin_test {

// Tests use this pid wherever a record must name a process that no longer runs, so that liveness
// checks fail for it.
const pid_t kDeadPid = 0x7FFFFFF0;

TEST_F(UXServiceTest, CreateOfAnExistingNameKeepsItsRecordAndEnabledFlag)
{
    UXService other("other");
    other.create("/bin/other", nullptr);
    UXService service("svc");
    const char* first[] = {"svc", "-a", "-b", nullptr};
    service.create("/bin/svc", first);
    service.setEnabled(false);
    // The sid of "svc" at index 1 is kept so the second create can be shown to hand out a new one.
    const std::string sid = all("Services").at("sid1");

    const char* second[] = {"svc2", nullptr};
    // A second create of the same name rewrites the record in place: the name stays at index 1,
    // path and argv are replaced, a new sid is issued, and the disabled flag set before survives.
    service.create("/bin/svc2", second);
    const Values services = all("Services");
    EXPECT_EQ(services.at("name1"), "svc");
    EXPECT_EQ(services.at("path1"), "/bin/svc2");
    EXPECT_NE(services.at("sid1"), sid);
    EXPECT_EQ(service.getArgv(), (std::vector<std::string>{"svc2"}));
    EXPECT_FALSE(service.isEnabled());
    EXPECT_TRUE(service.isCreated());
    // A name that was never created reports false rather than throwing, unlike the queries in the
    // next test.
    EXPECT_FALSE(UXService("nobody").isCreated());
}

TEST_F(UXServiceTest, EnableAfterAnotherCreateHolds)
{
    makeRuntimeValid();
    UXService first("first");
    first.create("/bin/first", nullptr);
    first.setEnabled(false);
    // Creating "second" rewrites the table, so the enabled flag of "first" must then be set in
    // both the Services key and the Runtime key made valid by makeRuntimeValid.
    UXService("second").create("/bin/second", nullptr);
    first.setEnabled(true);
    EXPECT_TRUE(first.isEnabled());
    EXPECT_EQ(all("Services").at("enabled0"), "1");
    EXPECT_EQ(all("Runtime").at("enabled0"), "1");
}

TEST_F(UXServiceTest, QueriesOfAnUnknownServiceFail)
{
    UXService service("x");
    const std::string text = "Nothing is known about service 'x'.";
    // Each case pairs the function name the exception must carry with one call on the unknown
    // service "x"; all four must throw KwException with the same message and err_no -1.
    const struct {
        const char* function;
        std::function<void()> call;
    } cases[] = {
        {"UXService::isResident", [&] { service.isResident(); }},
        {"UXService::isEnabled", [&] { service.isEnabled(); }},
        {"UXService::setEnabled", [&] { service.setEnabled(true); }},
        {"UXService::getArgv", [&] { service.getArgv(); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.function << " did not throw";
        } catch (const KwException& e) {
            EXPECT_STREQ(e.func_name, c.function);
            EXPECT_EQ(e.message, text);
            EXPECT_EQ(e.err_no, -1);
        }
    }
}

TEST_F(UXServiceTest, RemoveDropsTheRecordFromBothKeys)
{
    makeRuntimeValid();
    UXService("keep").create("/bin/keep", nullptr);
    UXService gone("gone");
    const char* args[] = {"gone", "-x", nullptr};
    gone.create("/bin/gone", args);
    // Removing a name with no record must not throw, or the rest of the test would not run.
    UXService("unknown").remove();

    gone.remove();
    EXPECT_FALSE(gone.isCreated());
    const Values services = all("Services");
    // Both the name and argv entries of index 1 go, while "keep" stays at index 0, so removal does
    // not renumber the other records.
    EXPECT_EQ(services.count("name1"), 0u);
    EXPECT_EQ(services.count("argv1_0"), 0u);
    EXPECT_EQ(services.at("name0"), "keep");
    EXPECT_EQ(all("Runtime").count("name1"), 0u);

    // A checked-in record lives in the Runtime key only; removing it leaves Services alone.
    put("Runtime", "name5", "ci");
    put("Runtime", "pid5", std::to_string(kDeadPid));
    UXService("ci").remove();
    // The Services key must equal the snapshot taken before the checked-in record was removed.
    EXPECT_EQ(all("Services"), services);
    EXPECT_EQ(all("Runtime").count("name5"), 0u);
}

TEST_F(UXServiceTest, ListingDropsDeadCheckedInRecords)
{
    Values table = liveRecord(2, "me", getpid());
    // Index 0 is resident (it has a path) with a dead pid, index 1 is checked in and dead, and
    // index 10 is checked in under this process's pid with the right start time but a relative
    // start time of 0.
    table.insert({{"name0", "res"}, {"path0", "/bin/res"}, {"pid0", std::to_string(kDeadPid)}, {"sid0", "4"}});
    table.insert({{"name1", "dead"}, {"pid1", std::to_string(kDeadPid)}, {"sid1", "5"}});
    table.insert({{"name10", "ten"}, {"pid10", std::to_string(getpid())}});
    table["stime10"] = table["stime2"];
    table["rstime10"] = "0";
    table["sid2"] = "6";
    putAll("Services", table);

    const std::list<UXService> services = UXService::getAllServices(kInstance);
    std::vector<std::string> names;
    std::vector<uint64_t> sids;
    for (const UXService& service : services) {
        names.push_back(service.name);
        sids.push_back(service.SID);
        EXPECT_EQ(service.instance, kInstance);
    }
    // Only the dead checked-in record is dropped; the order res, ten, me follows the indices 0,
    // 10, 2 as strings sort, not as numbers.
    EXPECT_EQ(names, (std::vector<std::string>{"res", "ten", "me"}));
    // "ten" has no sid entry, so its SID reads as 0.
    EXPECT_EQ(sids, (std::vector<uint64_t>{4, 0, 6}));
    const Values saved = all("Services");
    EXPECT_EQ(saved.count("name1"), 0u);
    // Index 10 names the same process as index 2, so its refreshed relative start time must equal
    // that of index 2 and be written back.
    EXPECT_EQ(saved.at("rstime10"), saved.at("rstime2")) << "the refreshed start time was saved";
    EXPECT_EQ(saved.at("pid0"), std::to_string(kDeadPid)) << "resident records are not swept";
}

TEST_F(UXServiceTest, RenameFindsTheRecordByPid)
{
    makeRuntimeValid();
    putAll("Services", {{"name0", "res"}, {"path0", "/bin/res"}});
    // No record holds the pid: nothing is renamed, but the table is still saved.
    UXService::renameService(kDeadPid, "new", kInstance);
    // Runtime holding path0 shows that the table was saved even though no pid matched.
    EXPECT_EQ(all("Runtime").at("path0"), "/bin/res");

    // The checkin gets index 1, after "res" at index 0, which is where the rename is then looked
    // for.
    ASSERT_EQ(uxsvc_checkin("old"), 1);
    uxsvc_rename(getpid(), "new");
    EXPECT_EQ(all("Runtime").at("name1"), "new");
    EXPECT_TRUE(UXService("new").isRunning());
    uxsvc_rename(getpid(), nullptr);  // swallowed
}

TEST_F(UXServiceTest, DescriptionsOfTheSuitesDaemons)
{
    // With no sProductName stored, the description starts with a blank where the product name
    // would go.
    EXPECT_EQ(UXService("kwd").getDescription(), " Communications Service");
    put("Base", "sProductName", "Prod");
    EXPECT_EQ(UXService::getProductName(nullptr), "Prod");
    const struct {
        const char* name;
        const char* description;
    } cases[] = {
        {"kwd", "Prod Communications Service"}, {"KWD", "Prod Communications Service"},
        {"kwdx", "*** Not resident ***"},       {"kwLaunchD", "Prod Launch Daemon"},
        {"tovrex", "Prod Client Event Manager"}, {"KWFWD", "Prod FireWall Daemon"},
        {"kwmountd", "Prod Media Mount Manager"}, {"kwrepsvc", "Prod Replication Service"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UXService(c.name).getDescription(), c.description) << c.name;
}

TEST_F(UXServiceTest, StartAllStartsEnabledServicesAndRemoveAllStopsThem)
{
    UXSVC_SKIP_UNDER_EMULATOR();
    reapChildren();
    UXService on("on");
    create(on, peerArgs("checkin"));
    UXService off("off");
    create(off, peerArgs("checkin"));
    off.setEnabled(false);
    // Only the enabled service is started; "off" must stay down.
    UXService::startAllServices(kInstance);
    ASSERT_TRUE(waitFor([&] { return on.isRunning(); }));
    const pid_t pid = on.getPid();
    EXPECT_FALSE(off.isRunning());
    UXService::startAllServices(nullptr);  // a running service is left alone

    UXService::removeAllServices(kInstance);
    // kill with signal 0 returning -1 shows the process started by startAllServices is gone after
    // removeAllServices.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_TRUE(UXService::getAllServices(kInstance).empty());
    EXPECT_TRUE(all("Services").empty());
}

TEST_F(UXServiceTest, StopAllStopsTheLauncherDaemonLast)
{
    UXSVC_SKIP_UNDER_EMULATOR();
    reapChildren();
    const std::string log = dir.path() + "/stops.txt";
    // The launcher daemon's record comes first in the table; the other service takes its time
    // to die, so an early SIGTERM to the launcher daemon would show in the log.
    // The table's calls run through thrownMessage, so that a failure names what was thrown.
    bool up = false;
    // The launcher daemon is spawned first so that its record takes the first index, ahead of
    // "svc".
    const pid_t launcher = spawn("kwlaunchd", peerArgs("checkin", log));
    ASSERT_EQ(thrownMessage([&] { up = waitFor([] { return UXService("kwlaunchd").isRunning(); }); }),
              "(nothing thrown)");
    ASSERT_TRUE(up);
    const pid_t service = spawn("svc", peerArgs("checkin", log, 300));
    ASSERT_EQ(thrownMessage([&] { up = waitFor([] { return UXService("svc").isRunning(); }); }), "(nothing thrown)");
    ASSERT_TRUE(up);

    EXPECT_EQ(thrownMessage([] { UXService::stopAllServices(kInstance); }), "(nothing thrown)");
    // The log order shows that "svc" was stopped and had died before the launcher daemon received
    // its stop.
    EXPECT_EQ(readFile(log), "svc\nkwlaunchd\n");
    EXPECT_EQ(kill(launcher, 0), -1);
    EXPECT_EQ(kill(service, 0), -1);
    bool empty = false;
    EXPECT_EQ(thrownMessage([&] { empty = UXService::getAllServices(kInstance).empty(); }), "(nothing thrown)");
    EXPECT_TRUE(empty);
}

}  // namespace ux_service_admin_test

/*
 * Tests of UXService in two groups. The TEST cases check the process start time read from /proc
 * and the static helpers, which work on a Table of keys numbered by record: free numbers, lookup
 * by SID or name, pid and start-time fields, unique SIDs and atoll. The TEST_F cases use the
 * fixture's own registry and kInstance focus to check how load, saveRuntime and saveResident split
 * one table between the Services and Runtime keys. They also check the enabled flag, the error
 * raised without a focus, and the table lock shared across processes.
 */
#include "process/UXService.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "UXServiceFixture.h"
#include "base/ForkChild.h"
#include "foundation/KwException.h"

namespace ux_service_test {

typedef UXService::Table Table;

TEST(UXService, ProcessStartTimeIsField22TimesAMillion)
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks or ')', so fields are counted from after the
    // last ')'. The first read is field 3, so the twentieth read is field 22, the start time in
    // clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 20; ++i)
        fields >> field;
    // getProcessStartTime scales the tick count by a million, so a start of 1234 ticks reads as
    // 1234000000.
    EXPECT_EQ(UXService::getProcessStartTime(getpid()), std::stoull(field) * 1000000ULL);
    // Relative start times are taken against pid 1, so its start time has to be readable here.
    EXPECT_NE(UXService::getProcessStartTime(1), 0ULL);
}

TEST(UXService, UnreadableProcessGivesZero)
{
    // Neither -1 nor INT_MAX names a process whose stat file can be read, and zero is the failure
    // value.
    EXPECT_EQ(UXService::getProcessStartTime(-1), 0ULL);
    EXPECT_EQ(UXService::getProcessStartTime(INT_MAX), 0ULL);
}

TEST(UXServiceTable, FreeRecordNumberIsTheSmallestUnusedOne)
{
    EXPECT_EQ(UXService::getFreeRecNum(Table{}), 0);
    Table table = {{"name0", "a"}, {"name1", "b"}, {"name2", "c"}, {"path1", "/p"}, {"argv1_0", "x"}};
    // Records 0, 1 and 2 have names, so 3 is the first unused number; path1 and argv1_0 take no
    // number of their own.
    EXPECT_EQ(UXService::getFreeRecNum(table), 3);
    // clearService drops every key of record 1 (name1, path1, argv1_0) and leaves the keys of the
    // other records alone.
    UXService::clearService(table, 1);
    EXPECT_EQ(table, (Table{{"name0", "a"}, {"name2", "c"}}));
    EXPECT_EQ(UXService::getFreeRecNum(table), 1);
    // A gap at 0 is used before any number above the highest one taken.
    EXPECT_EQ(UXService::getFreeRecNum(Table{{"name1", "b"}, {"name2", "c"}}), 0);
    // Names that our writes never make do not take a number.
    EXPECT_EQ(UXService::getFreeRecNum(Table{{"name-0", "b"}, {"name00", "c"}, {"namex", "d"}}), 0);
}

TEST(UXServiceTable, AtollReadsLeadingDigitsOnly)
{
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {{"", 0}, {"a1", 0}, {"-5", 0}, {"  12ab", 12}, {"\t7", 7}, {"18446744073709551615", UINT64_MAX}};
    for (const auto& c : cases)
        EXPECT_EQ(UXService::atoll(c.text), c.value) << c.text;
    EXPECT_EQ(UXService::atoll(nullptr), 0u);
}

TEST(UXServiceTable, HandleNameTurnsNewlinesIntoBlanks)
{
    const UXService service("two\nlines\n");
    // The trailing newline also becomes a blank rather than being dropped.
    EXPECT_EQ(service.name, "two lines ");
    EXPECT_EQ(service.SID, 0u);
    EXPECT_THROW(UXService(nullptr), KwException);
}

TEST(UXServiceTable, LookupPrefersTheSidThenTheFirstNameInTableOrder)
{
    UXService byName("x");
    // Two records are named x: name10 comes before name2 in the map's text order. Record 3 carries
    // sid 5 under another name.
    const Table table = {{"name10", "x"}, {"name2", "x"}, {"path2", "/p"}, {"sid3", "5"}, {"name3", "renamed"}};
    EXPECT_EQ(byName.getSvcRecNum(table, false), 10);
    // With the flag set, lookup skips name10 and gives 2, the one record named x that also has a
    // path key.
    EXPECT_EQ(byName.getSvcRecNum(table, true), 2);
    UXService bySid("x");
    bySid.SID = 5;
    // A matching SID wins even though record 3's name is not x.
    EXPECT_EQ(bySid.getSvcRecNum(table, false), 3);
    bySid.SID = 6;
    // With no record carrying sid 6, lookup falls back to the name and gives 10 as before.
    EXPECT_EQ(bySid.getSvcRecNum(table, false), 10);
    EXPECT_EQ(UXService("y").getSvcRecNum(table, false), -1);
}

TEST(UXServiceTable, PidAndStartTimesOfARecord)
{
    Table table = {{"pid1", "42"}, {"stime1", "700"}};
    pid_t pid = 9;
    uint64_t st = 9;
    uint64_t rst = 9;
    // rstime1 is missing and reads as 0, while the call still succeeds.
    EXPECT_EQ(UXService::getPidSTime(table, 1, &pid, &st, &rst), 0);
    EXPECT_EQ(pid, 42);
    EXPECT_EQ(st, 700u);
    EXPECT_EQ(rst, 0u);
    st = rst = 9;
    // For a record without a pid key the call gives -1 and zeroes pid, but leaves the start time
    // as it was.
    EXPECT_EQ(UXService::getPidSTime(table, 2, &pid, &st, &rst), -1);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(st, 9u);
    UXService::updateSTime(table, 1, 800, 18446744073709551615ULL);
    EXPECT_EQ(table["stime1"], "800");
    // The largest 64-bit value is stored as its signed text, -1.
    EXPECT_EQ(table["rstime1"], "-1");
    // clearPidSTime removes pid1, stime1 and rstime1, which were the whole table here.
    UXService::clearPidSTime(table, 1);
    EXPECT_TRUE(table.empty());
}

TEST(UXServiceTable, UniqueSidSkipsTakenSidsAndStoresLastSid)
{
    Table table = {{"sid0", "1"}, {"sid1", "2"}};
    // SIDs 1 and 2 are taken, so the next one is 3, and it is also kept as last_sid.
    EXPECT_EQ(UXService::getUniqueSID(table), 3u);
    EXPECT_EQ(table["last_sid"], "3");
    table["sid2"] = "4";
    // Counting from last_sid 3, SID 4 is taken, so 5 is given.
    EXPECT_EQ(UXService::getUniqueSID(table), 5u);
}

TEST_F(UXServiceTest, ServicesValuesWinOverRuntimeValues)
{
    // The Runtime key is read only when nVALID is 1, as the test without it shows.
    makeRuntimeValid();
    put("Runtime", "name0", "runtime");
    put("Runtime", "other", "kept");
    put("Services", "name0", "services");
    // load merges the two keys. On a shared name the Services value wins, and names found only in
    // Runtime are kept.
    const Table table = UXService::load(kInstance);
    EXPECT_EQ(table.at("name0"), "services");
    EXPECT_EQ(table.at("other"), "kept");
}

TEST_F(UXServiceTest, LoadMovesRuntimeValuesOutOfTheServicesKey)
{
    makeRuntimeValid();
    putAll("Services", {{"name0", "svc"}, {"path0", "/bin/svc"}, {"pid0", "12"}, {"stime0", "34"}, {"last_sid", "7"}});
    UXService::load(kInstance);
    // pid and stime are runtime fields, so load moves them out of Services; last_sid stays behind.
    EXPECT_EQ(all("Services"), (Values{{"name0", "svc"}, {"path0", "/bin/svc"}, {"last_sid", "7"}}));
    const Values runtime = all("Runtime");
    EXPECT_EQ(runtime.at("pid0"), "12");
    EXPECT_EQ(runtime.at("stime0"), "34");
    // last_sid belongs to Services only and is never copied into Runtime.
    EXPECT_EQ(runtime.count("last_sid"), 0u);
}

TEST_F(UXServiceTest, SavesSplitResidentAndRuntimeValues)
{
    makeRuntimeValid();
    put("Runtime", "nOTHER", "stays");
    put("Runtime", "name7", "stale record");
    const Table table = {
        {"sid0", "1"},     {"name0", "res"},    {"enabled0", "0"}, {"path0", "/bin/res"}, {"argv0_0", "res"},
        {"argv0_1", "-v"}, {"pid0", "100"},     {"stime0", "5"},   {"rstime0", "4"},      {"sid1", "2"},
        {"name1", "ci"},   {"pid1", "200"},     {"last_sid", "2"},
    };
    // saveRuntime rewrites the table's records into Runtime, keeping unrelated values such as
    // nVALID and nOTHER and dropping the stale name7. saveResident then keeps only sid, name,
    // enabled, path, argv and last_sid in Services.
    UXService::saveRuntime(table, kInstance);
    UXService::saveResident(table, kInstance);
    EXPECT_EQ(all("Services"), (Values{{"sid0", "1"}, {"name0", "res"}, {"enabled0", "0"}, {"path0", "/bin/res"},
                                       {"argv0_0", "res"}, {"argv0_1", "-v"}, {"last_sid", "2"}}));
    Values expected(table.begin(), table.end());
    expected.erase("last_sid");
    expected["nVALID"] = "1";
    expected["nOTHER"] = "stays";
    EXPECT_EQ(all("Runtime"), expected);
}

TEST_F(UXServiceTest, WithoutValidRuntimeEverythingStaysInServicesAndSidsStayUnique)
{
    // Without nVALID the Runtime key is neither read nor written, so this value stays exactly as
    // put.
    put("Runtime", "name0", "ignored without nVALID");
    UXService a("a");
    UXService b("b");
    a.create("/bin/a", nullptr);
    b.create("/bin/b", nullptr);
    // Creating a again reuses record 0 and replaces its path instead of adding a record.
    a.create("/bin/a2", nullptr);
    const Values services = all("Services");
    EXPECT_EQ(services.count("last_sid"), 0u);
    EXPECT_NE(services.at("sid0"), services.at("sid1"));
    EXPECT_EQ(services.at("path0"), "/bin/a2");
    EXPECT_EQ(all("Runtime"), (Values{{"name0", "ignored without nVALID"}}));
    EXPECT_EQ(UXService::load(kInstance).count("name0"), 1u);
}

TEST_F(UXServiceTest, EnabledOnlyForExactlyOne)
{
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {{"1", true}, {"0", false}, {"10", false}, {"1x", false}, {nullptr, true}};
    UXService service("svc");
    service.create("/bin/svc", nullptr);
    for (const auto& c : cases) {
        Values services = all("Services");
        // Each case writes the whole Services key again, so the previous case's value does not
        // linger.
        services.erase("enabled0");
        if (c.text != nullptr)
            services["enabled0"] = c.text;
        putAll("Services", services);
        EXPECT_EQ(service.isEnabled(), c.enabled) << (c.text ? c.text : "(missing)");
    }
}

TEST_F(UXServiceTest, NoFocusIsAClearError)
{
    KWPI_Focus::resetForTest();
    UXService service("svc");
    // Without a focus the class throws, while the C entry points give 0 or -1 instead.
    EXPECT_EQ(thrownMessage([&] { service.isCreated(); }), "No instance focus is set.");
    EXPECT_EQ(uxsvc_isrunning("svc"), 0);
    EXPECT_EQ(uxsvc_checkin("svc"), -1);
    EXPECT_EQ(uxsvc_isrunning(nullptr), 0);
}

TEST_F(UXServiceTest, TableLockIsReentrantAndExcludesOtherProcesses)
{
    KW_CASE_IN_FRESH_PROCESS();
    UXService::LockHandle* outer = UXService::lock(kInstance);
    ASSERT_NE(outer, nullptr);
    // A second lock taken in the same process while the first is held succeeds, even when named
    // for another instance.
    UXService::LockHandle* inner = UXService::lock(0, "another instance");
    ASSERT_NE(inner, nullptr);
    UXService::unlock(inner);
    // A child process cannot get the lock while this process holds it, so its call gives null and
    // the child returns 0.
    EXPECT_EQ(RunInChild([] { return UXService::lock(200, kInstance) == nullptr ? 0 : 1; }), 0);
    UXService::unlock(outer);
    // Unlocking null is accepted.
    UXService::unlock(nullptr);
}

}  // namespace ux_service_test

/*
 * Exercises the process-wide focus state of KWPI_Focus against a test registry written with put().
 * That state covers the instance name with an optional cell after a backslash, the client name,
 * the registry root and the product group. It also covers the instance, interface and host lookups
 * that read the registry. Callbacks registered with addFocusChangedCB append to g_calls or count
 * into g_changes, so tests can see how often a change runs them. resetForTest empties the focus
 * inside a test wherever a case needs the environment to choose it again. The cases that switch
 * the process group run in forked children under GroupSwitchTest.
 */
#include "base/KWPI_Focus.h"

#include <arpa/inet.h>
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "base/ForkChild.h"
#include "common/RunTogether.h"
#include "config/KWPI_Base.h"
#include "foundation/KwEntryGuard.h"

namespace kwpi_focus_test {

class KWPI_FocusTest : public ConfigTest {};

// Each callback run appends the focus text and the data pointer it was given; tests clear it first
// and compare whole pairs, so the pointer shows which registration ran.
std::vector<std::pair<std::string, void*>> g_calls;

void Record(const char* focus, void* data)
{
    g_calls.emplace_back(focus, data);
}

// Registers Record from inside a callback: the callback lock is recursive.
void RegisterAnother(const char* focus, void* data)
{
    Record(focus, data);
    // Adds a second registration, with null data, while the change that called this is still
    // running its callbacks.
    KWPI_Focus::addFocusChangedCB(&Record, nullptr);
}

TEST_F(KWPI_FocusTest, EnvironmentChoosesTheFocusWhileItIsEmpty)
{
    struct Case {
        const char* inst;
        const char* vm;
        const char* expected;
    };
    // ORVANTA_INST wins even when set to the empty string. ORVANTA_VM is used only while
    // ORVANTA_INST is unset. Both unset, or a refused key name such as ".." or "a/b", leaves the
    // focus empty.
    const Case cases[] = {
        {nullptr, "Instance002", "Instance002"},
        {"", "Instance002", ""},
        {"Instance001", "Instance002", "Instance001"},
        {nullptr, nullptr, ""},
        {"..", nullptr, ""},
        {"a/b", nullptr, ""},
    };
    for (const Case& c : cases) {
        // The environment is consulted only while the focus is empty, so each case starts from a
        // reset.
        KWPI_Focus::resetForTest();
        c.inst != nullptr ? setenv("ORVANTA_INST", c.inst, 1) : unsetenv("ORVANTA_INST");
        c.vm != nullptr ? setenv("ORVANTA_VM", c.vm, 1) : unsetenv("ORVANTA_VM");
        EXPECT_STREQ(KWPI_Focus::getFocus(), c.expected) << (c.inst ? c.inst : "(unset)");
    }
    unsetenv("ORVANTA_INST");
    unsetenv("ORVANTA_VM");

    // While the focus stays empty the client name follows ORVANTA_CNAME at every construction.
    KWPI_Focus::resetForTest();
    setenv("ORVANTA_CNAME", "client1", 1);
    KWPI_Focus::setFocusClientName("other");
    EXPECT_STREQ(KWPI_Focus::getFocusClientName(false), "client1");
    // Once a focus is set, ORVANTA_CNAME no longer overrides the stored client name.
    KWPI_Focus::setFocus("Instance001");
    KWPI_Focus::setFocusClientName("other");
    EXPECT_STREQ(KWPI_Focus::getFocusClientName(false), "other");
    unsetenv("ORVANTA_CNAME");
}

TEST_F(KWPI_FocusTest, FocusChangesRunTheCallbacksOnceAndKeepTheNexCell)
{
    g_calls.clear();
    int marker = 0;
    KWPI_Focus::addFocusChangedCB(&Record, &marker);
    // The part before the backslash becomes the focus and the part after it the cell. Setting "I1"
    // again keeps cell C2 and runs no callback, and the empty string and null are ignored, so
    // exactly one run is recorded.
    KWPI_Focus::setFocus("I1\\C2");
    KWPI_Focus::setFocus("I1");
    KWPI_Focus::setFocus("");
    KWPI_Focus::setFocus(nullptr);
    EXPECT_STREQ(KWPI_Focus::getFocus(), "I1");
    EXPECT_STREQ(KWPI_Focus::getRemoteNexCellFocus(), "C2");
    ASSERT_EQ(g_calls.size(), 1U);
    EXPECT_EQ(g_calls[0], std::make_pair(std::string("I1"), static_cast<void*>(&marker)));

    // A change of the cell alone is not a focus change; a trailing backslash empties the cell.
    KWPI_Focus::setFocus("I1\\C3");
    EXPECT_STREQ(KWPI_Focus::getRemoteNexCellFocus(), "C3");
    EXPECT_EQ(g_calls.size(), 1U) << "only the cell changed";
    KWPI_Focus::setFocus("I1\\");
    EXPECT_STREQ(KWPI_Focus::getRemoteNexCellFocus(), "");

    // The 300 characters are cut to 255, and the cut name differs from I1, so the callbacks run a
    // second time.
    KWPI_Focus::setFocus(std::string(300, 'x').c_str());
    EXPECT_EQ(std::string(KWPI_Focus::getFocus()), std::string(255, 'x'));
    EXPECT_EQ(g_calls.size(), 2U);

    // Registrations are matched by function and data. After both removals, Record with marker no
    // longer runs, so the two new entries come from RegisterAnother and the Record it adds.
    KWPI_Focus::delFocusChangedCB(&Record, nullptr);
    KWPI_Focus::delFocusChangedCB(&Record, &marker);
    KWPI_Focus::addFocusChangedCB(&RegisterAnother, &marker);
    KWPI_Focus::setFocus("\\");
    EXPECT_STREQ(KWPI_Focus::getFocus(), "") << "a leading backslash empties the focus";
    ASSERT_EQ(g_calls.size(), 4U) << "a callback registered by a callback runs in the same change";
    EXPECT_EQ(g_calls[2], std::make_pair(std::string(), static_cast<void*>(&marker)));
    EXPECT_EQ(g_calls[3], std::make_pair(std::string(), static_cast<void*>(nullptr)));
}

// Recalls on several host threads set the focus each while others read it.
TEST_F(KWPI_FocusTest, AFocusReadStaysWholeWhileAnotherThreadChangesIt)
{
    KWPI_Focus::setFocus("Instance001");
    // The pointer returned before the change still reads the old text afterwards.
    const char* before = KWPI_Focus::getFocus();
    KWPI_Focus::setFocus("I2");
    EXPECT_STREQ(before, "Instance001") << "a text read before the change keeps its value";
    EXPECT_STREQ(KWPI_Focus::getFocus(), "I2");

    std::atomic<bool> done{false};
    // The writer alternates the two names 2000 times while this thread copies the focus; any copy
    // equal to neither name was read while being rewritten.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            KWPI_Focus::setFocus(i % 2 == 0 ? "Instance001" : "I2");
        done = true;
    });
    std::vector<std::string> mixed;
    while (!done) {
        const std::string seen = KWPI_Focus::getFocus();
        if (seen != "Instance001" && seen != "I2")
            mixed.push_back(seen);
    }
    writer.join();
    // Googletest evaluates the streamed message only when the check fails, so front() is reached
    // only when mixed holds an entry.
    EXPECT_TRUE(mixed.empty()) << "read half-written: " << mixed.front();
}

std::atomic<int> g_changes{0};

void CountChange(const char*, void*)
{
    ++g_changes;
}

TEST_F(KWPI_FocusTest, ThreadsSettingTheSameNewFocusChangeItOnce)
{
    g_changes = 0;
    KWPI_Focus::addFocusChangedCB(&CountChange, nullptr);
    const int kRounds = 100;
    const int kThreads = 4;
    // The name alternates per round, so every round is a real change. Four threads set the same
    // name at once, and the count must grow by exactly one per round.
    for (int round = 0; round < kRounds; ++round) {
        const char* name = round % 2 == 0 ? "Instance002" : "Instance001";
        kwtest::RunTogether(kThreads, [&] { KWPI_Focus::setFocus(name); });
    }
    EXPECT_EQ(g_changes, kRounds) << "one change runs the callbacks once";
}

TEST_F(KWPI_FocusTest, NamesThatWouldLeaveTheInstanceKeyAreRefused)
{
    KWPI_Focus::setFocus("Instance001");
    KWPI_Focus::setFocusClientName("client1");
    ScopedCapturingDebugLog log;
    // A focus text is split at the backslash, so "..\\Cell" is checked as instance ".." and
    // refused whole, which also leaves the cell empty. A client name has no cell part and refuses
    // the backslash itself.
    for (const char* bad : {".", "..", "a/b", "..\\Cell"})
        KWPI_Focus::setFocus(bad);
    for (const char* bad : {".", "..", "a/b", "a\\b"})
        KWPI_Focus::setFocusClientName(bad);
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance001");
    EXPECT_STREQ(KWPI_Focus::getRemoteNexCellFocus(), "") << "a refused name changes nothing";
    EXPECT_STREQ(KWPI_Focus::getFocusClientName(false), "client1");
    std::vector<CapturedLine> lines = errors(log);
    // One error per refused name in call order: index 1 is the second focus name and index 7 the
    // last client name.
    ASSERT_EQ(lines.size(), 8U);
    EXPECT_EQ(lines[1].text, "Refusing the instance name [..]: it is not a valid key name.");
    EXPECT_EQ(lines[7].text, "Refusing the client name [a\\b]: it is not a valid key name.");
}

TEST_F(KWPI_FocusTest, MissingClientNameIsLoggedAndEmpty)
{
    ScopedCapturingDebugLog log;
    // With false, a missing name comes back empty without a log line; with true, the error line is
    // added.
    EXPECT_STREQ(KWPI_Focus::getFocusClientName(false), "");
    EXPECT_TRUE(errors(log).empty());
    EXPECT_STREQ(KWPI_Focus::getFocusClientName(true), "");
    std::vector<CapturedLine> lines = errors(log);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].function, "getFocusClientName");
    EXPECT_EQ(lines[0].text, "ERROR: Uninitialized client name");

    KWPI_Focus::setFocusClientName("client123");
    // Seven bytes hold six characters and the terminator, so client123 is cut to "client". The
    // zero-size and null-buffer calls only have to return.
    char buffer[7];
    memset(buffer, 'z', sizeof(buffer));
    getFocusClientName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "client");
    getFocusClientName(buffer, 0);
    getFocusClientName(nullptr, 10);
}

TEST_F(KWPI_FocusTest, ClientNameAndFocusFromTheCommandLine)
{
    const char* both[] = {"prog", "-vm", "Instance004", "-cn", "client9"};
    // -vm sets the focus and -cn the client name, each taking the argument that follows it.
    EXPECT_TRUE(KWPI_Focus::setFocusClientNameFromArgs(5, both));
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance004");
    EXPECT_STREQ(KWPI_Focus::getFocusClientName(false), "client9");

    KWPI_Focus::resetForTest();
    const char* dangling[] = {"prog", "-vm"};
    // An option at the end without its value makes the parse fail, and the focus stays empty.
    EXPECT_FALSE(KWPI_Focus::setFocusClientNameFromArgs(2, dangling));
    EXPECT_STREQ(KWPI_Focus::getFocus(), "");
    // Options are compared with case, so -CN is not taken as -cn, and the trailing -cn has no
    // value.
    const char* caseMatters[] = {"prog", "-CN", "x", "-cn"};
    EXPECT_FALSE(KWPI_Focus::setFocusClientNameFromArgs(4, caseMatters));
}

TEST_F(KWPI_FocusTest, InstanceListHoldsOnlyInstancesInByteOrder)
{
    // Only names beginning with Instance in that exact case are listed, in byte order, so Backup
    // and instance003 are left out.
    for (const char* name : {"Instance002", "Backup", "Instance001", "instance003"})
        put(std::string("Orvanta/") + name, "v", "1");
    std::list<std::string> expected = {"Instance001", "Instance002"};
    EXPECT_EQ(KWPI_Focus::getFocusList(), expected);
}

TEST_F(KWPI_FocusTest, InterfaceListSplitsAtWhiteSpace)
{
    EXPECT_TRUE(KWPI_Focus::getFocusIfList().empty()) << "no focus";
    KWPI_Focus::setFocus("Instance001");
    EXPECT_TRUE(KWPI_Focus::getFocusIfList().empty()) << "no value";
    // Runs of spaces and tabs, including those at either end, separate the names.
    put("Orvanta/Instance001", "sIFLIST", "  eth0 \t eth1\t\tbond0  ");
    std::list<std::string> expected = {"eth0", "eth1", "bond0"};
    EXPECT_EQ(KWPI_Focus::getFocusIfList(), expected);
    // The C form joins the names with single spaces and is built on first use; after the second
    // put it still returns the first text.
    EXPECT_STREQ(getFocusIfList(), "eth0 eth1 bond0");
    put("Orvanta/Instance001", "sIFLIST", "lo");
    EXPECT_STREQ(getFocusIfList(), "eth0 eth1 bond0") << "the text is built once";
}

TEST_F(KWPI_FocusTest, HostNameAndAddressOfTheFocusedClient)
{
    KWPI_Focus::setFocus("Instance001");
    KWPI_Focus::setFocusClientName("client1");
    // Before sHOSTNAME exists, the name is empty and the address 0.
    EXPECT_EQ(KWPI_Focus::getFocusHostName(nullptr), "");
    EXPECT_EQ(KWPI_Focus::getFocusHostAddr(), 0U) << "no sHOSTNAME";
    put("Orvanta/Instance001/Machines/client1", "sHOSTNAME", "127.0.0.1");
    // The name is read from the focused client's Machines key; the argument does not change it
    // here.
    EXPECT_EQ(KWPI_Focus::getFocusHostName("ignored"), "127.0.0.1");
    // The address is in network byte order, matching htonl of the loopback value.
    EXPECT_EQ(getFocusHostAddr(), htonl(INADDR_LOOPBACK));
    char buffer[5];
    // A five-byte buffer takes four characters and the terminator.
    getFocusHostName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "127.");
    // A host name that does not resolve gives address 0.
    put("Orvanta/Instance001/Machines/client1", "sHOSTNAME", "no-such-host.invalid");
    EXPECT_EQ(KWPI_Focus::getFocusHostAddr(), 0U);
}

TEST_F(KWPI_FocusTest, NameCopiesLeaveAnEmptyBufferWhenTheyFail)
{
    KWPI_Focus::setFocus("Instance001");
    KWPI_Focus::setFocusClientName("client1");
    put("Orvanta/Instance001/Machines/client1", "sHOSTNAME", "host1");
    // Each case pairs a C copy function with the entry name KwThrowingEntryForTest makes throw,
    // and the name the copy yields once nothing throws.
    struct Case {
        const char* entry;
        void (*copy)(char*, int);
        const char* name;
    } const cases[] = {
        {"getFocusHostName", &::getFocusHostName, "host1"},
        {"getFocusClientName", &::getFocusClientName, "client1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        char buffer[16] = "stale";
        {
            // The thrower lives only for this block, so the second copy below runs normally.
            KwThrowingEntryForTest thrower(c.entry);
            c.copy(buffer, sizeof(buffer));
        }
        EXPECT_STREQ(buffer, "") << "nothing the buffer held passes for the name";
        c.copy(buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, c.name);
    }
}

TEST_F(KWPI_FocusTest, AnyInstanceAndClientFillEmptyNames)
{
    // Backup does not begin with Instance and is passed over, so Instance007 and its one machine
    // fill the empty focus and client name.
    put("Orvanta/Backup", "v", "1");
    put("Orvanta/Instance007/Machines/client7", "sHOSTNAME", "h");
    KWPI_Focus::setToAnyFocusAndClientName();
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance007");
    EXPECT_STREQ(KWPI_Focus::getFocusClientName(false), "client7");
}

TEST_F(KWPI_FocusTest, RegistryRootPrefixDropsOneTrailingSlash)
{
    // The trailing slash is dropped, null leaves the root as it was, and the empty string clears
    // it.
    KWPI_Focus::setRegRoot("/mnt/image/");
    EXPECT_STREQ(KWPI_Focus::getRegRoot(), "/mnt/image");
    KWPI_Focus::setRegRoot(nullptr);
    EXPECT_STREQ(KWPI_Focus::getRegRoot(), "/mnt/image");
    KWPI_Focus::setRegRoot("");
    EXPECT_STREQ(KWPI_Focus::getRegRoot(), "");
}

TEST_F(KWPI_FocusTest, ProductGroupSources)
{
    // The environment comes first and is determined once.
    put("Orvanta/Inst/Base", "sOrvantaGroup", "fromRegistry");
    KWPI_Focus::setFocus("Inst");
    setenv("ORVANTA_GROUP", "fromEnvironment", 1);
    // The environment value is read once and kept, so changing ORVANTA_GROUP afterwards has no
    // effect.
    EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), "fromEnvironment");
    setenv("ORVANTA_GROUP", "changed", 1);
    EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), "fromEnvironment");
    unsetenv("ORVANTA_GROUP");

    // After each reset the registry root is pointed at the fixture directory again. Without a
    // focus there is no Base key to read.
    KWPI_Focus::resetForTest();
    KWPI_Focus::setRegRoot(dir.path().c_str());
    EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), "") << "no focus, no environment";
    KWPI_Focus::resetForTest();
    KWPI_Focus::setRegRoot(dir.path().c_str());
    KWPI_Focus::setFocus("Inst");
    EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), "fromRegistry");

    // Then the package information file in the base home directory.
    struct Case {
        const char* content;
        const char* expected;
    };
    // A quoted value ends at its closing quote, a trailing carriage return is dropped, and a line
    // starting with # is not taken as the setting.
    const Case cases[] = {
        {"NAME=x\nORVANTA_GROUP=\"quoted\" trailing\n", "quoted"},
        {"ORVANTA_GROUP=plain\r\nOTHER=1\n", "plain"},
        {"# ORVANTA_GROUP=comment\n", ""},
    };
    std::string home = dir / "home";
    std::filesystem::create_directories(home);
    for (const Case& c : cases) {
        KWPI_Focus::resetForTest();
        KWPI_Focus::setRegRoot(dir.path().c_str());
        // dBASEHOME names the directory holding pkginfo; Orvanta/Pkg/Base has no sOrvantaGroup, so
        // the file is the only source.
        put("Orvanta/Pkg/Base", "dBASEHOME", home);
        std::ofstream(home + "/pkginfo") << c.content;
        KWPI_Focus::setFocus("Pkg");
        EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), c.expected) << c.content;
    }
}

TEST_F(KWPI_FocusTest, GroupMarkerFileAndServiceMark)
{
    EXPECT_EQ(isOrvantaGroupConfigured(), 0) << "no focus";
    KWPI_Focus::setFocus("Instance001");
    std::string temp = dir / "temp";
    std::filesystem::create_directories(temp);
    put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", temp);
    EXPECT_EQ(isOrvantaGroupConfigured(), 0);
    // The marker only has to exist in the instance's dORVANTATEMPDIR; its content is empty.
    std::ofstream(temp + "/use_orvanta_group") << "";
    EXPECT_EQ(isOrvantaGroupConfigured(), 1);

    // Derives from KWPI_Focus only to read the protected IsAServer flag, which markAsService sets
    // and getProductType then reports.
    struct Peek : KWPI_Focus {
        static int service() { return IsAServer; }
    };
    EXPECT_EQ(Peek::service(), 0);
    markAsService();
    EXPECT_EQ(Peek::service(), 1);
    EXPECT_EQ(getProductType(), 1);
}

TEST_F(KWPI_FocusTest, TemporaryDirectoryOfTheFocusedInstance)
{
    // Constructed while nothing is focused, this object has no temporary directory.
    KWPI_Base none;
    EXPECT_EQ(none.getOrvantaTempDirectory(), nullptr);
    put("Orvanta/Inst/Base", "dORVANTATEMPDIR", "/var/tmp/inst");
    KWPI_Focus::setFocus("Inst");
    KWPI_Base base;
    ASSERT_NE(base.getOrvantaTempDirectory(), nullptr);
    EXPECT_STREQ(base.getOrvantaTempDirectory(), "/var/tmp/inst");
}

// The group switch of load time and of joinOrvantaGroup changes the process's group, so each case
// runs in a child. The switch needs a process of the real user root.
class GroupSwitchTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        // Changing the group needs root, and the cases need a daemon group to switch to.
        if (getuid() != 0)
            GTEST_SKIP() << "needs root";
        struct group* entry = getgrnam("daemon");
        if (entry == nullptr)
            GTEST_SKIP() << "needs the group daemon";
        daemonGroup = entry->gr_gid;
        // ORVANTA_GROUP names the target group; TearDown removes it again.
        setenv("ORVANTA_GROUP", "daemon", 1);
    }
    void TearDown() override
    {
        unsetenv("ORVANTA_GROUP");
        ConfigTest::TearDown();
    }

    gid_t daemonGroup = 0;
};

TEST_F(GroupSwitchTest, RootSwitchesToTheProductGroup)
{
    KW_CASE_IN_FRESH_PROCESS();
    // Each child first sets group 0 so a switch is visible; return codes 1, 2 and 3 tell which
    // step failed.
    EXPECT_EQ(RunInChild([&] {
                  if (setgid(0) != 0)
                      return 1;
                  KWPI_Focus::runLoadTimeInitForTest();
                  return getgid() == daemonGroup ? 0 : 2;
              }),
              0);
    // Reading the group through getOrvantaGroup alone is expected to make the switch as well.
    EXPECT_EQ(RunInChild([&] {
                  if (setgid(0) != 0)
                      return 1;
                  return strcmp(KWPI_Focus::getOrvantaGroup(), "daemon") == 0 && getgid() == daemonGroup ? 0 : 2;
              }),
              0);
}

TEST_F(GroupSwitchTest, OtherRealUsersKeepTheirGroupAtLoadTime)
{
    KW_CASE_IN_FRESH_PROCESS();
    // Effective root could switch; the real user decides.
    EXPECT_EQ(RunInChild([&] {
                  // Real uid 65534 with effective root: the load-time init keeps group 0.
                  if (setgid(0) != 0 || setresuid(65534, 0, 0) != 0)
                      return 1;
                  KWPI_Focus::runLoadTimeInitForTest();
                  return getgid() == 0 ? 0 : 2;
              }),
              0);
}

TEST_F(GroupSwitchTest, FailingSwitchIsLogged)
{
    KW_CASE_IN_FRESH_PROCESS();
    EXPECT_EQ(RunInChild([&] {
                  // Real root with effective uid 65534: the switch is tried and fails, so the
                  // group stays 0 and one error line names the group.
                  if (setgid(0) != 0 || setresuid(0, 65534, 0) != 0)
                      return 1;
                  ScopedCapturingDebugLog log;
                  KWPI_Focus::runLoadTimeInitForTest();
                  if (getgid() != 0)
                      return 2;
                  std::vector<CapturedLine> lines = errors(log);
                  return lines.size() == 1 && lines[0].text.find("for group [daemon] failed") != std::string::npos ? 0
                                                                                                                    : 3;
              }),
              0);
}

}  // namespace kwpi_focus_test

// The registry keys of the deduplication engines, the GRELK database engines and client, and the
// on-demand services.
#include <list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_DOLMEngine.h"
#include "config/KWPI_GRELKDBEngine.h"
#include "config/KWPI_OnDemandService.h"

namespace kwpi_dedup_engine_keys_test {

const std::string kInstance = "Orvanta/Instance001/";
// The slash form of the group key for client c1, engine 1, group 2.
const std::string kGroupKey = kInstance + "Machines/c1/DOLMEngines/1/2";

using DedupEngineKeysTest = InstanceTest;

TEST_F(DedupEngineKeysTest, KeysUseTheClientListsSpelling)
{
    // Engine keys take the spelling of the client's key under Machines, so "hosta" becomes hostA.
    put(kInstance + "Machines/hostA", "sHOSTNAME", "hostA.example");
    KWPI_DOLMEngine engine("hosta", 3, 12);
    EXPECT_EQ(engine.getGroupKey(), "Machines\\hostA\\DOLMEngines\\3\\12");
    EXPECT_EQ(engine.getRootKey(), "Machines\\hostA\\DOLMEngines");
    EXPECT_EQ(engine.SetSessionType(2), 0);
    EXPECT_EQ(stored(kInstance + "Machines/hostA/DOLMEngines/3/12", "SessionType"), "2");
    // A client with no Machines key is used as given, and a negative engine id prints as -1.
    KWPI_DOLMEngine unknown("other", -1, 0);
    EXPECT_EQ(unknown.getGroupKey(), "Machines\\other\\DOLMEngines\\-1\\0");

    // The GRELK engine key does not look the client up, so "hosta" stays lower-case.
    EXPECT_EQ(KWPI_GRELKDBEngine("hosta", 4).getEngineKey(), "Machines\\hosta\\GRELKDBEngines\\4")
        << "kept as given";
    EXPECT_EQ(KWPI_GRELKDBClientKey("c1").getRootKey(), "Machines\\c1\\GRELKDBDebugKeys");
    EXPECT_EQ(KWPI_OnDemandService("svc", "7").key, "OnDemandServices\\svc_7");
}

TEST_F(DedupEngineKeysTest, ProcessInfoRoundTripsAndStopsAtTheFirstMissingValue)
{
    KWPI_DOLMEngine engine("c1", 1, 2);
    // Values past the signed 32-bit range are stored as unsigned decimal text and read back
    // intact.
    ASSERT_EQ(engine.setDolmProcessInfo(3000000000ul, 4294967295ul, 17), 0);
    EXPECT_EQ(stored(kGroupKey, "nPid"), "3000000000");
    unsigned long pid = 0, high = 0, low = 0;
    EXPECT_EQ(engine.getDolmProcessInfo(pid, high, low), 0);
    EXPECT_EQ(pid, 3000000000ul);
    EXPECT_EQ(high, 4294967295ul);
    EXPECT_EQ(low, 17u);

    KWPI_GRELKDBEngine grelk("c1", 5);
    ASSERT_EQ(grelk.setGrelkdbProcessInfo(11, 12, 13), 0);
    // deleteKey removes the values, and the next set creates the key again.
    EXPECT_EQ(grelk.deleteKey(), 0);
    EXPECT_EQ(grelk.setGrelkdbProcessInfo(21, 22, 0), 0);
    KWPlatformInfo().deleteField("Machines\\c1\\GRELKDBEngines\\5", "nStartTimeLow");
    pid = high = low = 99;
    // The values are read as pid, high, low and the read stops at the first missing one, so pid
    // and high get the new 21 and 22, low keeps 99 and lastErrorCode is -3.
    EXPECT_EQ(grelk.getGrelkdbProcessInfo(pid, high, low), -1);
    EXPECT_EQ(pid, 21u);
    EXPECT_EQ(high, 22u);
    EXPECT_EQ(low, 99u) << "left unchanged";
    EXPECT_EQ(grelk.lastErrorCode, -3);

    KWPI_OnDemandService service("svc", "7");
    EXPECT_EQ(service.createKey(), 0);
    // A key without process values gives -1 with error code -2 here.
    EXPECT_EQ(service.getProcessInfo(pid, high, low), -1);
    EXPECT_EQ(service.lastErrorCode, -2);
    ASSERT_EQ(service.setProcessInfo(4000000000ul, 1, 2), 0);
    EXPECT_EQ(service.getProcessInfo(pid, high, low), 0);
    EXPECT_EQ(pid, 4000000000ul);
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, 2u);
    EXPECT_EQ(service.setLastConnectRequestTime(1700000000), 0);
    EXPECT_EQ(service.getLastConnectRequestTime(), 1700000000);
    EXPECT_EQ(service.deleteKey(), 0);
    // Once the key is deleted the connect time reads as -1.
    EXPECT_EQ(service.getLastConnectRequestTime(), -1);
}

TEST_F(DedupEngineKeysTest, GroupsEnginesAndSessionTypes)
{
    KWPI_DOLMEngine engine("c1", 1, 2);
    std::vector<int> groups{42};
    // With no engine key the call returns -1, and the 42 shows the vector is cleared first.
    EXPECT_EQ(engine.getActiveGroups(groups), -1);
    EXPECT_TRUE(groups.empty());
    // The group named x is reported as 0.
    for (const char* group : {"1", "5", "x"})
        put(kInstance + "Machines/c1/DOLMEngines/1/" + group, "SessionType", "1");
    put(kInstance + "Machines/c1/DOLMEngines/9/1", "SessionType", "1");
    EXPECT_EQ(engine.getActiveGroups(groups), 0);
    std::vector<int> expected;
    std::list<std::string> names;
    // The expected order comes from the key listing itself, because the groups follow listing
    // order, not numeric order.
    ASSERT_TRUE(KWPlatformInfo().getSubKeys("Machines\\c1\\DOLMEngines\\1", &names));
    for (const std::string& name : names)
        expected.push_back(name == "x" ? 0 : std::stoi(name));
    EXPECT_EQ(groups, expected) << "in listing order";
    EXPECT_EQ(std::multiset<int>(groups.begin(), groups.end()), (std::multiset<int>{0, 1, 5}));
    std::vector<unsigned int> engines;
    // Engine ids are the subkeys of DOLMEngines, here 1 and the 9 written above.
    EXPECT_EQ(engine.getActiveEngineIds(engines), 0);
    EXPECT_EQ(std::multiset<unsigned int>(engines.begin(), engines.end()), (std::multiset<unsigned int>{1, 9}));

    int type = 5;
    KWPI_DOLMEngine fresh("c1", 1, 3);
    EXPECT_EQ(fresh.GetSessionType(type), -1);
    // A missing session type sets the output to -1 as well as returning -1.
    EXPECT_EQ(type, -1);
    EXPECT_EQ(fresh.SetSessionType(4), 0);
    EXPECT_EQ(fresh.GetSessionType(type), 0);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(fresh.getLastConnectRequestTime(), -1);
    EXPECT_EQ(fresh.setLastConnectRequestTime(1234), 0);
    EXPECT_EQ(fresh.getLastConnectRequestTime(), 1234);

    KWPI_GRELKDBEngine grelk("c1", 5);
    EXPECT_EQ(grelk.GetSessionType(type), -1);
    EXPECT_EQ(grelk.SetSessionType(3), 0);
    EXPECT_EQ(grelk.GetSessionType(type), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(grelk.setLastConnectRequestTime(99), 0);
    EXPECT_EQ(grelk.getLastConnectRequestTime(), 99);
    EXPECT_EQ(grelk.getActiveEngineIds(engines), 0);
    // A GRELK engine reports only its own id, 5.
    EXPECT_EQ(engines, (std::vector<unsigned int>{5}));
}

TEST_F(DedupEngineKeysTest, UpgradeSteps)
{
    KWPI_DOLMEngine engine("c1", 1, 2);
    unsigned long value = 7;
    // With no group key the call returns -1 and still sets the output to 0.
    EXPECT_EQ(engine.getDDBUpgradeStep("step", value, -1), -1) << "no group key";
    EXPECT_EQ(value, 0u);

    // Index -1 uses the bare name; any other index appends _<index>, so 2 gives step_2.
    EXPECT_EQ(engine.setDDBUpgradeStep("step", 3, -1), 0);
    EXPECT_EQ(engine.setDDBUpgradeStep("step", 8, 2), 0);
    EXPECT_EQ(stored(kGroupKey, "step"), "3");
    EXPECT_EQ(stored(kGroupKey, "step_2"), "8");
    EXPECT_EQ(engine.getDDBUpgradeStep("step", value, -1), 0);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(engine.getDDBUpgradeStep("step", value, 2), 0);
    EXPECT_EQ(value, 8u);
    value = 7;
    // Index 0 is an index, not the bare name, so step_0 is looked for; when it is missing the call
    // still returns 0, sets the output to 0 and records -3.
    EXPECT_EQ(engine.getDDBUpgradeStep("step", value, 0), 0) << "an existing key without the value";
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(engine.lastErrorCode, -3);
}

TEST_F(DedupEngineKeysTest, GrelkServerApiSwitch)
{
    KWPI_GRELKDBClientKey client("c1");
    // -1 before the key exists, then 1 or 0 for the stored switch.
    EXPECT_EQ(client.isServerAPIEnabled(), -1);
    EXPECT_EQ(client.createKey(), 0);
    EXPECT_EQ(client.enableServerAPI(), 0);
    EXPECT_EQ(client.isServerAPIEnabled(), 1);
    EXPECT_EQ(client.disableServerAPI(), 0);
    EXPECT_EQ(client.isServerAPIEnabled(), 0);
    EXPECT_EQ(client.deleteKey(), 0);
    // deleteKey removes the client's GRELKDBDebugKeys key itself, not only its values.
    EXPECT_FALSE(keyExists(kInstance + "Machines/c1/GRELKDBDebugKeys"));

    // A client name containing ".." makes the write fail with -1 and lastErrorCode -1.
    KWPI_GRELKDBClientKey outside("x/../../Base");
    EXPECT_EQ(outside.enableServerAPI(), -1);
    EXPECT_EQ(outside.lastErrorCode, -1);
}

}  // namespace kwpi_dedup_engine_keys_test

/*
 * Checks how KWPlatformInfo answers host, client, instance and physical-machine questions from
 * values the fixture writes under Orvanta/Instance001, its sibling instances and the absolute key
 * tree under abs. Each case seeds keys through put and the client helper, then compares return
 * codes, output buffers or strings, lastError and lastErrorText, and, inside a
 * ScopedCapturingDebugLog, the logged errors. Several cases pin buffer edges with exact lengths.
 * Others show which answers an accessor keeps after its first read (getPhysicalMachine) and which
 * it reads again on every call (getKWPlatformType).
 */
#include <cstring>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPlatformInfo.h"

namespace kw_platform_info_hosts_test {

// Instance key without a trailing slash, so paths below are joined with "/".
const char* const kInstance = "Orvanta/Instance001";

class KWPlatformInfoHostsTest : public InstanceTest {
protected:
    // A client of an instance with its host name.
    void client(const char* instance, const char* name, const char* host)
    {
        // Writes sHOSTNAME under Orvanta/<instance>/Machines/<name>, where the client lookups read
        // it; the two-argument overload targets Instance001.
        put(std::string("Orvanta/") + instance + "/Machines/" + name, "sHOSTNAME", host);
    }
    void client(const char* name, const char* host) { client("Instance001", name, host); }
};

TEST_F(KWPlatformInfoHostsTest, MangledHostNameOfAClient)
{
    client("c1", "host1");
    // With nKWDPORT set, the mangled name joins host, client, 8400 and 8402 with '*', 18
    // characters in all, and both overloads return 1.
    put(std::string(kInstance) + "/Session", "nKWDPORT", "8400");
    KWPlatformInfo info;
    char buffer[64];
    ASSERT_EQ(info.getClientHostNameMangled("c1", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "host1*c1*8400*8402");
    std::string text;
    EXPECT_EQ(info.getClientHostNameMangled("c1", text), 1);
    EXPECT_EQ(text, "host1*c1*8400*8402");

    // The mangled name does not fit: the buffer keeps the plain host name.
    ScopedCapturingDebugLog log;
    // 18 characters plus a terminator need 19 bytes, so the 10-byte buffer returns 0, and
    // lastErrorText names the size.
    char small[10];
    EXPECT_EQ(info.getClientHostNameMangled("c1", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "host1");
    EXPECT_EQ(info.lastErrorText, "Too small buffer passed as input.");
}

TEST_F(KWPlatformInfoHostsTest, WithoutAPortTheBufferHoldsThePlainHostName)
{
    client("c1", "host1");
    KWPlatformInfo info;
    char buffer[64];
    EXPECT_EQ(info.getClientHostNameMangled("c1", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "host1");
    // On the same failure the string overload leaves its argument untouched, while the buffer
    // overload writes the plain host name.
    std::string text = "before";
    EXPECT_EQ(info.getClientHostNameMangled("c1", text), 0);
    EXPECT_EQ(text, "before");

    ScopedCapturingDebugLog log;
    // A non-numeric port behaves like a missing one; an unknown client and a null client name also
    // return 0, each with its own lastErrorText and an error logged under
    // getClientHostNameMangled.
    put(std::string(kInstance) + "/Session", "nKWDPORT", "many");
    EXPECT_EQ(info.getClientHostNameMangled("c1", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "host1");
    EXPECT_EQ(info.getClientHostNameMangled("c9", buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "Error while retrieving hostname for client : [c9]");
    EXPECT_EQ(info.getClientHostNameMangled(nullptr, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "Invalid buffer passed as input.");
    EXPECT_EQ(errors(log).back().function, "getClientHostNameMangled");
}

TEST_F(KWPlatformInfoHostsTest, HostNameBuffers)
{
    client("c1", "abcdefghi");
    KWPlatformInfo info;
    char buffer[10];
    // "abcdefghi" is 9 characters, so size 10 holds it with its terminator while size 9 fails.
    EXPECT_EQ(info.getClientHostName("c1", buffer, 10), 1) << "size - 1 characters fit";
    EXPECT_STREQ(buffer, "abcdefghi");

    ScopedCapturingDebugLog log;
    // Filled with 'z' so the next expectation proves the failing call writes no byte, not even a
    // terminator.
    memset(buffer, 'z', sizeof(buffer));
    EXPECT_EQ(info.getClientHostName("c1", buffer, 9), 0);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(10, 'z'));
    EXPECT_EQ(info.lastErrorText, "Too small buffer passed as input.");
    EXPECT_EQ(info.getClientHostName("c1", nullptr, 9), 0);
    EXPECT_EQ(info.lastErrorText, "Invalid buffer passed as input.");
    EXPECT_EQ(errors(log).back().function, "getClientHostName");

    // c2 has no Machines entry, so the lookup fails with lastError -2; while ScopedProductType two
    // is in scope the same client returns the NexNet sJYNETHOSTNAME instead, still without an
    // entry.
    EXPECT_EQ(info.getClientHostName("c2", buffer, 10), 0);
    EXPECT_EQ(info.lastError, -2);

    put(std::string(kInstance) + "/NexNet", "sJYNETHOSTNAME", "jynet");
    ScopedProductType two(2);
    std::string host;
    EXPECT_EQ(info.getClientHostName("c2", host), 1) << "product type 2 reads the NexNet host";
    EXPECT_EQ(host, "jynet");
}

TEST_F(KWPlatformInfoHostsTest, ClientsHostsAndGUIDs)
{
    KWPlatformInfo info;
    // setClientHostName creates Machines/c1 with sHOSTNAME; an empty client name or a null host
    // returns false.
    EXPECT_TRUE(info.setClientHostName("c1", "Host1"));
    EXPECT_EQ(stored(std::string(kInstance) + "/Machines/c1", "sHOSTNAME"), "Host1");
    client("c2", "host2");
    put(std::string(kInstance) + "/Machines/c2", "sGUID", "{g2}");
    put(std::string(kInstance) + "/Machines/c3", "sGUID", "{g3}");
    ScopedCapturingDebugLog log;
    EXPECT_FALSE(info.setClientHostName("", "h"));
    EXPECT_FALSE(info.setClientHostName("c4", nullptr));

    // The list holds every Machines subkey, including c3, which has only a GUID; sorting makes the
    // comparison independent of enumeration order.
    std::list<std::string> clients;
    ASSERT_TRUE(info.getClientList(clients));
    clients.sort();
    EXPECT_EQ(clients, (std::list<std::string>{"c1", "c2", "c3"}));

    std::string name = "unchanged";
    // Host names are compared ignoring case, so "HOST1" finds c1 stored as "Host1"; on no match
    // the output string is left as it was.
    EXPECT_TRUE(info.getClientNameFromHostName("HOST1", name));
    EXPECT_EQ(name, "c1");
    EXPECT_TRUE(info.getClientNameFromHostName("host2", name));
    EXPECT_EQ(name, "c2");
    name = "unchanged";
    EXPECT_FALSE(info.getClientNameFromHostName("host9", name)) << "c3 has no host name and is skipped";
    EXPECT_EQ(name, "unchanged");

    std::string guid;
    EXPECT_TRUE(info.getClientGUID("c2", guid));
    EXPECT_EQ(guid, "{g2}");
    // c1 has a host name but no sGUID, so the lookup fails with lastError -3.
    EXPECT_FALSE(info.getClientGUID("c1", guid));
    EXPECT_EQ(info.lastError, -3);
}

TEST_F(KWPlatformInfoHostsTest, PlatformTypeBits)
{
    // Each case gives a stored nPLATTYPE, the bits getKWPlatformType must return and whether
    // "Invalid platform type." is logged: stored 1 comes back as 9, 64 and 512 come back as 0 with
    // the error, and the others come back unchanged.
    struct Case {
        const char* stored;
        uint32_t bits;
        bool reported;
    };
    const Case cases[] = {
        {"1", 9, false}, {"6", 6, false}, {"0x1BF", 0x1BF, false}, {"64", 0, true}, {"512", 0, true}, {"9", 9, false},
    };
    // One accessor serves every case, so the changing results show the type is read again on each
    // call.
    KWPlatformInfo info;
    for (const Case& c : cases) {
        put(std::string(kInstance) + "/Base", "nPLATTYPE", c.stored);
        ScopedCapturingDebugLog log;
        EXPECT_EQ(info.getKWPlatformType(), c.bits) << c.stored;
        EXPECT_EQ(logged(log, "Invalid platform type."), c.reported) << c.stored;
    }
    ScopedCapturingDebugLog log;
    // With nPLATTYPE deleted the getter returns 0 and logs nothing, unlike the 0 returned for a
    // rejected value.
    ASSERT_TRUE(info.deleteField("Base", "nPLATTYPE"));
    EXPECT_EQ(info.getKWPlatformType(), 0u);
    EXPECT_TRUE(errors(log).empty()) << "a missing value is no error";
}

TEST_F(KWPlatformInfoHostsTest, PhysicalMachine)
{
    put(kInstance, "sPhysicalNodeName", "node1");
    put(std::string(kInstance) + "/NexServe", "sNSCLIENTNAME", "nsclient");
    put(std::string(kInstance) + "/NexNet", "sJYNETNAME", "jynet");
    put("Orvanta/Instance002", "sPhysicalNodeName", "node2");

    // The value naming the physical machine follows the platform: 4 reads sPhysicalNodeName, 20
    // the NexNet sJYNETNAME and 1 the NexServe sNSCLIENTNAME; each accessor is new, so no earlier
    // answer is reused.
    put(std::string(kInstance) + "/Base", "nPLATTYPE", "4");
    EXPECT_STREQ(KWPlatformInfo().getPhysicalMachine(), "node1");
    put(std::string(kInstance) + "/Base", "nPLATTYPE", "20");
    EXPECT_STREQ(KWPlatformInfo().getPhysicalMachine(), "jynet");

    put(std::string(kInstance) + "/Base", "nPLATTYPE", "1");
    KWPlatformInfo info;
    EXPECT_STREQ(info.getPhysicalMachine(), "nsclient");
    // Instance002's node is node2, yet the answer stays nsclient after the focus moves.
    info.setFocus("Instance002");
    EXPECT_STREQ(info.getPhysicalMachine(), "nsclient") << "the first answer is kept";

    // Not found: empty, and the next call tries again.
    KWPlatformInfo other;
    // Instance003 has no nPLATTYPE and, at first, no keys; the empty answer is not kept, so the
    // call after sPhysicalNodeName is written returns node3.
    other.setFocus("Instance003");
    EXPECT_STREQ(other.getPhysicalMachine(), "");
    put("Orvanta/Instance003", "sPhysicalNodeName", "node3");
    EXPECT_STREQ(other.getPhysicalMachine(), "node3");
}

TEST_F(KWPlatformInfoHostsTest, ClusterGroupClients)
{
    put(kInstance, "sPhysicalNodeName", "Node1");
    client("node1", "192.0.2.1");
    client("local", "127.0.0.1");
    client("remote", "192.0.2.1");
    put(std::string(kInstance) + "/Machines/nohost", "sGUID", "{x}");
    KWPlatformInfo info;
    // The physical node is "Node1" and names are compared ignoring case, so "NODE1" is the node
    // itself and not a cluster group client, while "local" is.
    EXPECT_FALSE(info.isClusterGroupClient("NODE1"));
    EXPECT_TRUE(info.isClusterGroupClient("local"));

    // node1 is active as the physical node although its address equals remote's; other clients
    // need an sHOSTNAME address this machine holds, so loopback local passes, and a client with no
    // host name or no entry gives false.
    EXPECT_TRUE(info.isClusterGroupClientActive("node1")) << "the physical node itself";
    EXPECT_TRUE(info.isClusterGroupClientActive("local"));
    EXPECT_FALSE(info.isClusterGroupClientActive("remote")) << "an address no interface here holds";
    EXPECT_FALSE(info.isClusterGroupClientActive("nohost"));
    EXPECT_FALSE(info.isClusterGroupClientActive("unknown"));

    std::list<std::string> active;
    // The active list matches the clients found active above, local and node1; sorting removes
    // dependence on enumeration order.
    info.getActiveClientList(active);
    active.sort();
    EXPECT_EQ(active, (std::list<std::string>{"local", "node1"}));

    // Without a physical node every client is a cluster group client.
    KWPlatformInfo none;
    // Instance002 has no sPhysicalNodeName, and node1 counts as a cluster group client there
    // although it has no Machines entry under that instance.
    none.setFocus("Instance002");
    EXPECT_TRUE(none.isClusterGroupClient("node1"));
}

TEST_F(KWPlatformInfoHostsTest, InstanceThatOwnsAHostName)
{
    // hostC is a client key of Instance002 whose host is hostD, and Instance003 has no Machines
    // key at all.
    client("Instance001", "c1", "hostA");
    client("Instance002", "c2", "hostB");
    client("Instance002", "hostC", "hostD");
    put("Orvanta/Instance003", "sOther", "x");
    KWPlatformInfo info;
    char buffer[32];

    // Matches ignore case and may hit either a host name or a client name; a name found nowhere
    // still returns 1 but leaves the buffer empty.
    EXPECT_EQ(info.GetInstanceNameFromHostName("HOSTB", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "Instance002");
    EXPECT_EQ(info.GetInstanceNameFromHostName("hostc", buffer, sizeof(buffer)), 1) << "a client name matches";
    EXPECT_STREQ(buffer, "Instance002");
    EXPECT_EQ(info.GetInstanceNameFromHostName("nowhere", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "");

    // "Instance002" is 11 characters and needs 12 bytes with its terminator, so 11 fails with the
    // size error and 12 succeeds.
    EXPECT_EQ(info.GetInstanceNameFromHostName("hostB", buffer, 11), 0);
    EXPECT_EQ(info.lastErrorText, "Instance buffer size insufficient.");
    EXPECT_EQ(info.GetInstanceNameFromHostName("hostB", buffer, 12), 1);

    // An empty or a null host each return 0 with "Invalid argument.".
    for (const char* host : {"", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(info.GetInstanceNameFromHostName(host, buffer, sizeof(buffer)), 0);
        EXPECT_EQ(info.lastErrorText, "Invalid argument.");
    }
    // A null buffer and a zero size also return 0, the latter leaving "Invalid argument." in
    // lastErrorText.
    EXPECT_EQ(info.GetInstanceNameFromHostName("hostA", nullptr, 10), 0);
    EXPECT_EQ(info.GetInstanceNameFromHostName("hostA", buffer, 0), 0);
    EXPECT_EQ(info.lastErrorText, "Invalid argument.");

    // Two instances with a client of the same host name.
    client("Instance002", "c5", "hostA");
    // hostA now belongs to clients of Instance001 and Instance002, so the call returns 0 with the
    // duplicate error yet still writes one of the two names, whichever the search reaches.
    EXPECT_EQ(info.GetInstanceNameFromHostName("hostA", buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "More than one instance contain the same host name.");
    EXPECT_TRUE(std::string(buffer) == "Instance001" || std::string(buffer) == "Instance002");
}

TEST_F(KWPlatformInfoHostsTest, InstanceListFailures)
{
    KWPlatformInfo info;
    char buffer[32];
    // With no instance keys the instance list cannot be read; with only Orvanta/Other, the Orvanta
    // variant reports an empty list, and the client-and-NexServe variant rejects the empty
    // NexServe host.
    EXPECT_EQ(info.GetInstanceNameFromHostName("h", buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "Failed to retrieve instance list.");
    put("Orvanta/Other", "x", "1");
    EXPECT_EQ(info.GetInstanceNameFromHostNameForOrvanta("h", buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "Instance list empty.");
    EXPECT_EQ(info.GetInstanceNameFromClinetAndNSHostNameForOrvanta("c", "", buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "Invalid argument.");

    put("Orvanta/Instance001", "x", "1");
    // Instance001 without Machines still returns 1, leaving the empty client list only as
    // lastErrorText.
    EXPECT_EQ(info.GetInstanceNameFromHostName("h", buffer, sizeof(buffer)), 1);
    EXPECT_EQ(info.lastErrorText, "Client list empty for instance: Instance001");
    put("Orvanta/Instance001/Machines/c1", "sGUID", "{x}");
    // c1 has no sHOSTNAME, so its host cannot be read, yet "c1" matches the client name and the
    // call returns Instance001 while keeping the hostname error text.
    EXPECT_EQ(info.GetInstanceNameFromHostName("c1", buffer, sizeof(buffer)), 1);
    EXPECT_EQ(info.lastErrorText, "Failed to retrieve hostname for client: c1");
    EXPECT_STREQ(buffer, "Instance001") << "the client name still matches";
}

TEST_F(KWPlatformInfoHostsTest, InstanceSearchOverTheAbsoluteKeys)
{
    // Client host names exist only under the absolute keys in abs, and the Orvanta variant finds
    // them there.
    const std::string abs = "SOFTWARE/Tarnwell_Systems/Orvanta/";
    put("Orvanta/Instance001", "x", "1");
    put("Orvanta/Instance002", "x", "1");
    put(abs + "Instance001/Machines/c1", "sHOSTNAME", "hostA");
    put(abs + "Instance002/Machines/c2", "sHOSTNAME", "hostB");
    put(abs + "Instance002/Machines/hostC", "sGUID", "{x}");
    KWPlatformInfo info;
    char buffer[32];
    EXPECT_EQ(info.GetInstanceNameFromHostNameForOrvanta("HOSTB", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "Instance002");
    // Unlike GetInstanceNameFromHostName, a miss here returns 0, sets "Instance match not found."
    // and empties the buffer.
    EXPECT_EQ(info.GetInstanceNameFromHostNameForOrvanta("hostC", buffer, sizeof(buffer)), 0)
        << "only host names are compared";
    EXPECT_EQ(info.lastErrorText, "Instance match not found.");
    EXPECT_STREQ(buffer, "");

    put(abs + "Instance002/Machines/c3", "sHOSTNAME", "hostA");
    // With hostA in both instances the call returns 0 with the duplicate error while the buffer
    // still holds a name.
    EXPECT_EQ(info.GetInstanceNameFromHostNameForOrvanta("hostA", buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "More than one instance contain the same host name.");
    EXPECT_STRNE(buffer, "");
}

TEST_F(KWPlatformInfoHostsTest, InstanceOfAClientAndItsNexServe)
{
    // Both instances are client machines (nPLATTYPE 4) with a client named shared, so only the
    // NexServe host tells them apart; Instance001 keeps it in Gleaner and Instance002 in NexServe.
    for (const char* instance : {"Instance001", "Instance002"}) {
        put(std::string("Orvanta/") + instance + "/Base", "nPLATTYPE", "4");
        client(instance, "shared", "h");
    }
    put("Orvanta/Instance001/Gleaner", "sNSHOSTNAME", "ns1");
    put("Orvanta/Instance002/NexServe", "sNSHOSTNAME", "NS2");
    client("Instance002", "only2", "h2");
    KWPlatformInfo info;
    char buffer[32];
    // Client and NexServe names both match ignoring case; only2 with ns1 finds no instance and
    // returns 1 with an empty buffer, and 11 bytes cannot hold "Instance002" with its terminator.
    EXPECT_EQ(info.GetInstanceNameFromClinetAndNSHostNameForOrvanta("SHARED", "ns2", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "Instance002");
    EXPECT_EQ(info.GetInstanceNameFromClinetAndNSHostNameForOrvanta("shared", "ns1", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "Instance001");
    EXPECT_EQ(info.GetInstanceNameFromClinetAndNSHostNameForOrvanta("only2", "ns1", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(info.GetInstanceNameFromClinetAndNSHostNameForOrvanta("shared", "ns2", buffer, 11), 0);
    EXPECT_EQ(info.lastErrorText, "Instance buffer size insufficient.");

    // An instance whose client role names no NexServe ends the search.
    put("Orvanta/Instance001/Base", "nPLATTYPE", "2");
    // With platform 2, Instance001 yields no NexServe host name, and the call returns 1 with an
    // empty buffer and that instance named in lastErrorText.
    EXPECT_EQ(info.GetInstanceNameFromClinetAndNSHostNameForOrvanta("shared", "nsX", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(info.lastErrorText, "NSHostName is empty for instance: Instance001");
}

TEST_F(KWPlatformInfoHostsTest, RenamingAClient)
{
    // The physical node "C1" differs from client c1 only in case.
    put(kInstance, "sPhysicalNodeName", "C1");
    client("c1", "h1");
    client("c2", "h2");
    put(std::string(kInstance) + "/Installer/Machines/c1", "sPkg", "p1");
    put(std::string(kInstance) + "/Installer/Machines/c2", "sPkg", "p2");
    KWPlatformInfo info;
    EXPECT_EQ(std::string(info.getPhysicalMachine()), "C1");

    // Renaming moves Machines/c1 and Installer/Machines/c1 to n1 with their values and rewrites
    // sPhysicalNodeName, which named c1 ignoring case, while getPhysicalMachine keeps its earlier
    // "C1".
    ASSERT_TRUE(info.renameClientName("c1", "n1"));
    EXPECT_EQ(stored(std::string(kInstance) + "/Machines/n1", "sHOSTNAME"), "h1");
    EXPECT_FALSE(keyExists(std::string(kInstance) + "/Machines/c1"));
    EXPECT_EQ(stored(std::string(kInstance) + "/Installer/Machines/n1", "sPkg"), "p1");
    EXPECT_EQ(stored(kInstance, "sPhysicalNodeName"), "n1");
    EXPECT_EQ(std::string(info.getPhysicalMachine()), "C1") << "the accessor's cache is not touched";

    // The node name is now n1, so renaming c2 leaves it alone.
    ASSERT_TRUE(info.renameClientName("c2", "n2"));
    EXPECT_EQ(stored(kInstance, "sPhysicalNodeName"), "n1");

    ScopedCapturingDebugLog log;
    // A missing client, a client without installer data and an empty name each fail; for c4 the
    // Machines move happens before the installer step fails and is not undone.
    EXPECT_FALSE(info.renameClientName("missing", "n3"));
    client("c4", "h4");
    EXPECT_FALSE(info.renameClientName("c4", "n4")) << "no installer data";
    EXPECT_TRUE(keyExists(std::string(kInstance) + "/Machines/n4")) << "the first move stays done";
    EXPECT_FALSE(info.renameClientName("", "n5"));
}

TEST_F(KWPlatformInfoHostsTest, CacheDatabaseRootFolder)
{
    KWPlatformInfo info;
    std::string folder = "old";
    // The database folder is CacheDBRootFolder plus KW_CLDB, and a trailing slash is not doubled:
    // "/cache" and "/cache/" both give "/cache/KW_CLDB".
    put(std::string(kInstance) + "/Gleaner", "CacheDBRootFolder", "/cache");
    EXPECT_EQ(info.GetCLDBRootFolder("c1", folder), 0);
    EXPECT_EQ(folder, "/cache/KW_CLDB");
    put(std::string(kInstance) + "/Gleaner", "CacheDBRootFolder", "/cache/");
    EXPECT_EQ(info.GetCLDBRootFolder("c1", folder), 0);
    EXPECT_EQ(folder, "/cache/KW_CLDB");

    // Without the folder: the client's job results directory on a client machine.
    ASSERT_TRUE(info.deleteField("Gleaner", "CacheDBRootFolder"));
    // Without the folder, a platform-4 machine uses the client's dJOBRESULTSDIR, giving
    // "/jobs/KW_CLDB" and an info log line.
    put(std::string(kInstance) + "/Base", "nPLATTYPE", "4");
    put(std::string(kInstance) + "/Machines/c1", "dJOBRESULTSDIR", "/jobs");
    ScopedCapturingDebugLog log;
    EXPECT_EQ(info.GetCLDBRootFolder("c1", folder), 0);
    EXPECT_EQ(folder, "/jobs/KW_CLDB");
    EXPECT_TRUE(logged(log, "GetJob Results Directory returned."));

    // c2 has no job results directory, so the call returns -1, clears the output and logs an error
    // whose text is the client name under the qualified function name.
    EXPECT_EQ(info.GetCLDBRootFolder("c2", folder), -1);
    EXPECT_EQ(folder, "");
    EXPECT_TRUE(logged(log, "Error getJobResultsDirectory Failed."));
    EXPECT_EQ(errors(log).back().text, "c2");
    EXPECT_EQ(errors(log).back().function, "KWPlatformInfo::GetCLDBRootFolder");

    put(std::string(kInstance) + "/Base", "nPLATTYPE", "2");
    EXPECT_EQ(info.GetCLDBRootFolder("c1", folder), -1) << "not a client machine";
}

}  // namespace kw_platform_info_hosts_test

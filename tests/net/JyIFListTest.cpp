#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AddressText.h"
#include "common/IsolatedChild.h"
#include "foundation/FXErrorUtil.h"
#include "net/JyIPAddr.h"

namespace jy_if_list_test {

std::string ErrorLine(const CJyError& err)
{
    return "error " + err.AsString();
}

// Every (address, subnet) pair of family, one "address subnet" line each.
std::string PairLines(CJyIPAddr::IP_FAMILY family)
{
    std::vector<std::pair<CJyIPAddr, CJyIPAddr> > pairs;
    CJyError err = CJyIPAddr::GetIFList(pairs, family);
    if (err.IsError())
        return ErrorLine(err);
    std::string out;
    for (const auto& pair : pairs)
        out += TextOf(pair.first) + " " + TextOf(pair.second) + "\n";
    return out;
}

std::string MacLines()
{
    std::vector<std::string> macs;
    CJyError err = CJyIPAddr::GetMACList(macs, CJyIPAddr::IP_FAMILY_ANY);
    if (err.IsError())
        return ErrorLine(err);
    std::string out;
    for (const std::string& mac : macs)
        out += mac + "\n";
    return out;
}

std::string Joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

// "interfaces=...;ip=...;names=...;wantIP=0|1" of GetAllInterfaces with the given flags.
std::string AllInterfaces(bool wantIPAddresses, bool wantHostNames)
{
    GetAllInterfacesArgs_t args = {wantIPAddresses, wantHostNames};
    GetAllInterfacesRet_t ret;
    CJyError err = CJyIPAddr::GetAllInterfaces(args, ret, CJyIPAddr::IP_FAMILY_ANY);
    if (err.IsError())
        return ErrorLine(err);
    std::vector<std::string> interfaces;
    for (const CJyIPAddr& addr : ret.interfaces)
        interfaces.push_back(TextOf(addr));
    std::sort(interfaces.begin(), interfaces.end());
    return "interfaces=" + Joined(interfaces) + ";ip=" + Joined(ret.ipAddresses) + ";names=" +
           Joined(ret.hostNames) + ";wantIP=" + (args.wantIPAddresses ? "1" : "0");
}

std::string LoopbackUp()
{
    return RunCommand("ip link set lo up");
}

bool HasIPv6()
{
    return access("/proc/net/if_inet6", R_OK) == 0;
}

// A temporary folder of the test with files to bind over system files; removed at the end.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kwiflist.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { RunCommand("rm -rf '" + m_folder + "'"); }

    std::string WriteFile(const std::string& name, const std::string& content)
    {
        std::string path = m_folder + "/" + name;
        std::ofstream(path) << content;
        return path;
    }

    std::string m_folder;
};

TEST(IFList, NothingRequested)
{
    GetAllInterfacesArgs_t args = {false, false};
    GetAllInterfacesRet_t ret;
    CJyError err = CJyIPAddr::GetAllInterfaces(args, ret, CJyIPAddr::IP_FAMILY_ANY);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 87));
    EXPECT_NE(err.AsString().find("Nothing requested in arguments."), std::string::npos) << err.AsString();
    EXPECT_TRUE(ret.interfaces.empty());
}

TEST(IFList, OtherFamiliesListNothing)
{
    std::vector<CJyIPAddr> list{CJyIPAddr()};
    EXPECT_FALSE(CJyIPAddr::GetIFList(list, static_cast<CJyIPAddr::IP_FAMILY>(1)).IsError());
    EXPECT_EQ(list.size(), 1u);
}

TEST(IFList, Strlwr)
{
    char text[] = "KwHost.EXAMPLE-01";
    EXPECT_EQ(strlwr(text), text);
    EXPECT_STREQ(text, "kwhost.example-01");
}

TEST(IFList, LoopbackOnly)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult r = RunIsolated(CLONE_NEWNET, LoopbackUp, [] {
        return AllInterfaces(false, true) + "\n" + MacLines();
    });
    KW_REQUIRE_ISOLATED(r);
    std::string interfaces = HasIPv6() ? "127.0.0.1,::1" : "127.0.0.1";
    // Asking for host names alone asks for the addresses too; loopback addresses are not reported.
    EXPECT_EQ(r.output, "interfaces=" + interfaces + ";ip=;names=;wantIP=1\n");
}

// Two tap devices in a namespace of their own: tap0 with 192.168.10.37/24 (and an IPv6 address
// where the machine has IPv6), tap1 with 10.1.2.2/16 and 9.1.1.1/24. Host names come from a hosts
// file bound over /etc/hosts, so no lookup leaves the machine.
class TapNamespaceTest : public TempFolderTest {
protected:
    IsolatedResult Run(const std::function<std::string()>& body)
    {
        std::string hosts = WriteFile("hosts",
                                      "127.0.0.1 localhost\n"
                                      "192.168.10.37 KwHost.Example\n"
                                      "10.1.2.2 kwhost.example\n"
                                      "9.1.1.1 Other.Example\n"
                                      "fd00:0:0:1234::25 V6.Example\n");
        // Without a name server, a lookup the hosts file cannot answer stays in the namespace.
        std::string resolver = WriteFile("resolv.conf", "# none\n");
        auto setup = [hosts, resolver] {
            std::string refused = BindResolverFilesAndRun(hosts, resolver,
                                                          {
                                                              "ip link set lo up",
                                                              "ip tuntap add dev tap0 mode tap",
                                                              "ip link set tap0 address 00:1a:2b:3c:4d:5e",
                                                              "ip addr add 192.168.10.37/24 dev tap0",
                                                              "ip link set tap0 up",
                                                              "ip tuntap add dev tap1 mode tap",
                                                              "ip link set tap1 address 02:00:00:00:00:01",
                                                              "ip addr add 10.1.2.2/16 dev tap1",
                                                              "ip addr add 9.1.1.1/24 dev tap1",
                                                              "ip link set tap1 up",
                                                          });
            if (refused.empty() && HasIPv6())
                refused = RunCommand("ip -6 addr add fd00:0:0:1234::25/64 dev tap0 nodad");
            return refused;
        };
        return RunIsolated(CLONE_NEWNET | CLONE_NEWNS, setup, body);
    }
};

TEST_F(TapNamespaceTest, InterfacePairs)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult r = Run([] { return PairLines(CJyIPAddr::IP_FAMILY_IPV4) + "--\n" + PairLines(CJyIPAddr::IP_FAMILY_ANY); });
    KW_REQUIRE_ISOLATED(r);
    std::vector<std::string> lines = Lines(r.output);
    std::vector<std::string> ipv4 = {"127.0.0.1 127.0.0.0", "192.168.10.37 192.168.10.0", "10.1.2.2 10.1.0.0",
                                     "9.1.1.1 9.1.0.0"};
    std::vector<std::string> expected = ipv4;
    expected.push_back("--");
    expected.insert(expected.end(), ipv4.begin(), ipv4.end());
    ASSERT_GE(lines.size(), expected.size()) << r.output;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected) << r.output;

    // The IPv6 pairs follow, in the kernel's order: the companion holds the fourth 16-bit group.
    std::vector<std::string> ipv6(lines.begin() + expected.size(), lines.end());
    std::sort(ipv6.begin(), ipv6.end());
    if (HasIPv6())
        EXPECT_EQ(ipv6, (std::vector<std::string>{"::1 0.0.0.0", "fd00:0:0:1234::25 0.0.18.52"})) << r.output;
    else
        EXPECT_TRUE(ipv6.empty()) << r.output;
}

TEST_F(TapNamespaceTest, MacList)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult r = Run(MacLines);
    KW_REQUIRE_ISOLATED(r);
    // Upper-case digits, no loopback, and an interface once per IPv4 address.
    EXPECT_EQ(r.output, "00:1A:2B:3C:4D:5E\n02:00:00:00:00:01\n02:00:00:00:00:01\n");
}

TEST_F(TapNamespaceTest, AllInterfaces)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult r = Run([] { return AllInterfaces(true, true) + "\n" + AllInterfaces(true, false); });
    KW_REQUIRE_ISOLATED(r);
    std::string interfaces = HasIPv6() ? "10.1.2.2,127.0.0.1,192.168.10.37,9.1.1.1,::1,fd00:0:0:1234::25"
                                       : "10.1.2.2,127.0.0.1,192.168.10.37,9.1.1.1";
    // Address texts sort as text; the names are lower-cased and each given once.
    std::string ip = HasIPv6() ? "10.1.2.2,192.168.10.37,9.1.1.1,fd00:0:0:1234::25" : "10.1.2.2,192.168.10.37,9.1.1.1";
    std::string names = HasIPv6() ? "kwhost.example,other.example,v6.example" : "kwhost.example,other.example";
    EXPECT_EQ(Lines(r.output), (std::vector<std::string>{
                                   "interfaces=" + interfaces + ";ip=" + ip + ";names=" + names + ";wantIP=1",
                                   "interfaces=" + interfaces + ";ip=" + ip + ";names=;wantIP=1"}));
}

TEST_F(TempFolderTest, IPv6Table)
{
    std::string table = WriteFile("if_inet6",
                                  "00000000000000000000000000000001 01 80 10 80       lo\n"
                                  "FD00000000001234AbCd000000000025 02 40 00 80     tap0\n"
                                  "fe80zz00000000000000000000000001 02 40 20 80     eth0\n");
    std::string path = table;
    CJyIPAddr_SetInet6TableForTesting(path.c_str());
    path.assign(path.size(), 'x');  // the seam keeps a copy: the caller's text may change or go
    std::vector<std::pair<CJyIPAddr, CJyIPAddr> > pairs;
    CJyError err = CJyIPAddr::GetIFList(pairs, CJyIPAddr::IP_FAMILY_IPV6);
    std::vector<std::pair<CJyIPAddr, CJyIPAddr> > none;
    CJyIPAddr_SetInet6TableForTesting((m_folder + "/missing").c_str());
    CJyError missing = CJyIPAddr::GetIFList(none, CJyIPAddr::IP_FAMILY_IPV6);
    CJyIPAddr_SetInet6TableForTesting(nullptr);

    // Digits of either case; a line that is not an address ends the list with an error and keeps
    // what was listed before it.
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774));
    EXPECT_NE(err.AsString().find("Invalid contents of /proc/net/if_inet6: fe80zz"), std::string::npos)
        << err.AsString();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(TextOf(pairs[0].first), "::1");
    EXPECT_EQ(TextOf(pairs[1].first), "fd00::1234:abcd:0:0:25");
    EXPECT_EQ(TextOf(pairs[1].second), "0.0.18.52");
    EXPECT_EQ(pairs[1].first.GetPortNumber(), 0);

    // A machine without the table has no IPv6 addresses.
    EXPECT_FALSE(missing.IsError());
    EXPECT_TRUE(none.empty());
}

}  // namespace jy_if_list_test

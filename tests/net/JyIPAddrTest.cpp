/*
 * Tests of CJyIPAddr covering name resolution, text and record conversions, ports and families,
 * equality, IPv4 CIDR checks and subnet masks. Addresses are built with At and read back with
 * TextOf. Errors are checked by their codes and by fragments of their message text. Tests whose
 * results depend on the process-wide family preference either derive from PreferenceTest or reset
 * the preference themselves before resolving names.
 */
#include "net/JyIPAddr.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AddressText.h"
#include "foundation/FXErrorUtil.h"

namespace jy_ip_addr_test {

// Matches a fragment anywhere in the error text, so a check does not depend on the rest of the
// message or the locations chained to it.
bool Mentions(const CJyError& err, const std::string& text)
{
    return err.AsString().find(text) != std::string::npos;
}

// Forgets the process-wide family preference after a test that set it.
class PreferenceTest : public ::testing::Test {
protected:
    // Resetting in SetUp guards against a preference left by earlier code. Resetting in TearDown
    // keeps the AF_INET6 set by PreferredFamilyShapesEmptyAddresses from reaching later tests.
    void SetUp() override { JYLNK_ResetFamilyPreferenceForTesting(); }
    void TearDown() override { JYLNK_ResetFamilyPreferenceForTesting(); }
};

TEST(IPAddr, CollisionAddressIsRefused)
{
    CJyIPAddr out = At("10.9.9.9");
    CJyError err = CJyIPAddr::GetByName("127.0.53.53", out, CJyIPAddr::IP_FAMILY_IPV4);
    EXPECT_EQ(err.GetCode(), -2);
    EXPECT_TRUE(Mentions(err, "DNS name collision occured")) << err.AsString();

    CJyIPAddr parsed = At("10.9.9.9");
    err = parsed.SetAddressString("127.0.53.53");
    // SetAddressString reports the same -2, but mapped into the errno family, while GetByName
    // returns the raw code.
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromErrNo(-2));
    EXPECT_EQ(TextOf(parsed), "127.0.53.53");  // the record already holds it

    // The list starts with one entry, so a size of 1 afterwards shows that the refused lookup
    // appended nothing and kept what was there.
    std::vector<CJyIPAddr> all{At("10.0.0.1")};
    err = CJyIPAddr::GetAllByName("127.0.53.53", all, CJyIPAddr::IP_FAMILY_IPV4);
    EXPECT_EQ(err.GetCode(), -2);
    EXPECT_EQ(all.size(), 1u);
}

TEST_F(PreferenceTest, PortsNeedAFamily)
{
    // With no preference set, a default address has family ANY, so there is no record layout to
    // write a port into.
    CJyIPAddr empty;
    EXPECT_EQ(empty.GetAddressFamily(), CJyIPAddr::IP_FAMILY_ANY);
    EXPECT_EQ(empty.GetPortNumber(), 0);
    CJyError err = empty.SetPortNumber(80);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774));
    EXPECT_TRUE(Mentions(err, "Address family not set")) << err.AsString();

    CJyIPAddr addr = At("10.0.0.1");
    // The port is kept in 16 bits: 70000 - 65536 = 4464.
    ASSERT_FALSE(addr.SetPortNumber(70000).IsError());
    EXPECT_EQ(addr.GetPortNumber(), 4464);

    // Once a family is set, the port is accepted even though no address was given.
    CJyIPAddr v6;
    v6.SetAddressFamily(CJyIPAddr::IP_FAMILY_IPV6);
    ASSERT_FALSE(v6.SetPortNumber(8443).IsError());
    EXPECT_EQ(v6.GetPortNumber(), 8443);
}

TEST(IPAddr, EqualityIgnoresPortsButNotFamilies)
{
    // Ports are ignored, but an IPv4-mapped IPv6 address is not equal to the plain IPv4 one.
    EXPECT_TRUE(At("10.0.0.1", 80) == At("10.0.0.1", 443));
    EXPECT_FALSE(At("10.0.0.1") == At("10.0.0.2"));
    EXPECT_FALSE(At("10.0.0.1") == At("::ffff:10.0.0.1"));
    EXPECT_TRUE(At("fd00::5", 1) == At("fd00::5", 2));
    EXPECT_FALSE(At("fd00::5") == At("fd00::6"));
}

TEST(IPAddr, CopiesFromPlatformRecords)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(25);
    v4.sin_addr.s_addr = htonl(0x0A000001);
    CJyIPAddr made(v4);
    EXPECT_EQ(TextOf(made), "10.0.0.1");
    EXPECT_EQ(made.GetPortNumber(), 25);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(made.GetSockAddr());
    // The sockaddr_in is 16 bytes; building from it zeroes the rest of the storage, up to the 28
    // bytes of a sockaddr_in6.
    for (int i = 16; i < 28; ++i)
        EXPECT_EQ(raw[i], 0) << i;

    // Assigning the IPv4 form leaves bytes 16-27 as they were.
    CJyIPAddr target = At("fd00::1:2:3:4");
    unsigned char tail[12];
    memcpy(tail, reinterpret_cast<const unsigned char*>(target.GetSockAddr()) + 16, 12);
    target = v4;
    EXPECT_EQ(TextOf(target), "10.0.0.1");
    EXPECT_EQ(memcmp(reinterpret_cast<const unsigned char*>(target.GetSockAddr()) + 16, tail, 12), 0);

    // The scope id is set so that the byte comparison below also shows that field is carried over.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr.s6_addr[15] = 1;
    v6.sin6_scope_id = 3;
    CJyIPAddr fromV6(v6);
    EXPECT_EQ(memcmp(fromV6.GetSockAddr(), &v6, sizeof(v6)), 0);
    // Building from the generic sockaddr takes the family from the record and gives an address
    // equal to the IPv6 one.
    CJyIPAddr fromRecord(*fromV6.GetSockAddr());
    EXPECT_TRUE(fromRecord == fromV6);
}

TEST(IPAddr, Cidr)
{
    struct Case {
        const char* address;
        const char* block;
        bool within;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.0.0.0/8", true},       {"11.0.0.1", "10.0.0.0/8", false},
        {"11.0.0.1", "10.0.0.0/0", true},       {"203.0.113.9", "0.0.0.0/0", true},
        {"10.1.2.200", "10.1.2.0/24", true},    {"10.1.3.1", "10.1.2.0/24", false},
        {"10.1.2.3", "10.1.2.3/32", true},      {"10.1.2.4", "10.1.2.3/32", false},
        {"10.1.2.3", "10.1.2.0/24/extra", true}, {"129.0.0.1", "128.0.0.0/1", true},
        {"127.0.0.1", "128.0.0.0/1", false},
    };
    for (const Case& c : cases) {
        // Seeded with the opposite of the expected result, so a call that never writes within
        // fails the check.
        bool within = !c.within;
        CJyError err = CJyIPAddr::CheckIfIpv4AddressIsWithinCidrBlock(c.address, c.block, within);
        EXPECT_FALSE(err.IsError()) << c.address << " " << c.block << ": " << err.AsString();
        EXPECT_EQ(within, c.within) << c.address << " in " << c.block;
    }
}

TEST(IPAddr, CidrRefusesMalformedBlocks)
{
    // Covers a missing prefix, an empty one, 33, a negative one, a non-numeric one and digits
    // followed by letters. Each gives 87 with the block echoed, and within stays false.
    for (const char* block : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/abc", "10.0.0.0/8x"}) {
        bool within = false;
        CJyError err = CJyIPAddr::CheckIfIpv4AddressIsWithinCidrBlock("10.1.2.3", block, within);
        EXPECT_TRUE(FXErrorUtil::IsWin32(err, 87)) << block;
        EXPECT_TRUE(Mentions(err, std::string("Invalid CIDR block: [") + block + "].")) << err.AsString();
        EXPECT_FALSE(within) << block;
    }
    bool within = false;
    // A base that is not an IPv4 address fails during parsing instead; that message names the
    // function rather than the block.
    CJyError err = CJyIPAddr::CheckIfIpv4AddressIsWithinCidrBlock("10.1.2.3", "ten/8", within);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(Mentions(err, "CheckIfIpv4AddressIsWithinCidrBlock")) << err.AsString();
    EXPECT_FALSE(within);
    err = CJyIPAddr::CheckIfIpv4AddressIsWithinCidrBlock("host", "10.0.0.0/8", within);
    EXPECT_TRUE(err.IsError());
    EXPECT_FALSE(within);
}

TEST_F(PreferenceTest, SubnetMasks)
{
    // For prefix 20, the first 16 bits fill two octets and the remaining 4 set the top of the
    // third: 128+64+32+16 = 240.
    const std::pair<int, const char*> masks[] = {
        {24, "255.255.255.0"}, {32, "255.255.255.255"}, {1, "128.0.0.0"}, {20, "255.255.240.0"}};
    for (const auto& m : masks) {
        CJyString text;
        EXPECT_FALSE(CJyIPAddr::ConvertCIDRPrefixToSubnetMaskString(m.first, text).IsError());
        EXPECT_STREQ(text.c_str(), m.second);
    }
    // No mask for prefix 0: the empty address of the preferred family, here none.
    CJyString text = "stale";
    EXPECT_FALSE(CJyIPAddr::ConvertCIDRPrefixToSubnetMaskString(0, text).IsError());
    EXPECT_STREQ(text.c_str(), "");

    // Prefix 33 leaves fd00::1 in place with no error. Prefix 16 then replaces the address with an
    // IPv4 mask, and port 99 survives.
    CJyIPAddr addr = At("fd00::1", 99);
    ASSERT_FALSE(addr.SetSubnetMaskFromCIDRPrefix(33).IsError());
    EXPECT_EQ(TextOf(addr), "fd00::1");
    ASSERT_FALSE(addr.SetSubnetMaskFromCIDRPrefix(16).IsError());
    EXPECT_EQ(TextOf(addr), "255.255.0.0");
    EXPECT_EQ(addr.GetPortNumber(), 99);
}

TEST_F(PreferenceTest, PreferredFamilyShapesEmptyAddresses)
{
    // With IPv6 preferred, a default address is the all-zero IPv6 address, and a mask request
    // yields "::" as well. Switching the family to IPv4 gives 0.0.0.0.
    JYLNK_SetFamilyPreference(AF_INET6);
    CJyIPAddr empty;
    EXPECT_EQ(empty.GetAddressFamily(), CJyIPAddr::IP_FAMILY_IPV6);
    EXPECT_EQ(TextOf(empty), "::");
    CJyString text;
    EXPECT_FALSE(CJyIPAddr::ConvertCIDRPrefixToSubnetMaskString(40, text).IsError());
    EXPECT_STREQ(text.c_str(), "::");
    empty.SetAddressFamily(CJyIPAddr::IP_FAMILY_IPV4);
    EXPECT_EQ(TextOf(empty), "0.0.0.0");
}

TEST(IPAddr, TextConversions)
{
    EXPECT_EQ(TextOf(At("::1")), "::1");
    // Runs of zero groups are compressed to "::".
    EXPECT_EQ(TextOf(At("fd00:0:0:0:0:0:0:2")), "fd00::2");

    CJyIPAddr unset;
    // With family ANY the address cannot be printed, so the call fails with EAI_FAMILY and clears
    // the stale text.
    unset.SetAddressFamily(CJyIPAddr::IP_FAMILY_ANY);
    CJyString text = "stale";
    CJyError err = unset.GetAddressString(text);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromErrNo(EAI_FAMILY));
    EXPECT_STREQ(text.c_str(), "");

    CJyIPAddr keep = At("10.0.0.7");
    // A failed parse leaves the earlier address untouched.
    err = keep.SetAddressString("not-an-address");
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromErrNo(EAI_NONAME));
    EXPECT_EQ(TextOf(keep), "10.0.0.7");

    CJyString name = "stale";
    // Reverse lookup of loopback gives a name rather than the numeric text; on an address with no
    // family it fails and clears the output.
    ASSERT_FALSE(At("127.0.0.1").GetHostName(name).IsError());
    EXPECT_NE(name.Length(), 0u);
    EXPECT_STRNE(name.c_str(), "127.0.0.1");
    EXPECT_TRUE(unset.GetHostName(name).IsError());
    EXPECT_STREQ(name.c_str(), "");

    EXPECT_STREQ(CJyIPAddr::ConvertAddressFamilyToString(CJyIPAddr::IP_FAMILY_IPV4), "IPv4");
    EXPECT_STREQ(CJyIPAddr::ConvertAddressFamilyToString(CJyIPAddr::IP_FAMILY_IPV6), "IPv6");
    EXPECT_STREQ(CJyIPAddr::ConvertAddressFamilyToString(CJyIPAddr::IP_FAMILY_ANY), "ANY");
    // A family value outside the three named ones also prints as ANY.
    EXPECT_STREQ(CJyIPAddr::ConvertAddressFamilyToString(static_cast<CJyIPAddr::IP_FAMILY>(1)), "ANY");
}

TEST(IPAddr, Resolution)
{
    // Names resolve in every family unless a debug log an earlier test opened fixed one.
    JYLNK_ResetFamilyPreferenceForTesting();
    // The starting port of 5 shows that resolution replaces the whole record, port included.
    CJyIPAddr out = At("10.0.0.1", 5);
    ASSERT_FALSE(CJyIPAddr::GetByName("localhost", out, CJyIPAddr::IP_FAMILY_IPV4).IsError());
    EXPECT_EQ(TextOf(out), "127.0.0.1");
    EXPECT_EQ(out.GetPortNumber(), 0);

    ASSERT_FALSE(CJyIPAddr::GetByName("::1", out, CJyIPAddr::IP_FAMILY_ANY).IsError());
    EXPECT_EQ(TextOf(out), "::1");

    CJyError err = CJyIPAddr::GetByName(nullptr, out, CJyIPAddr::IP_FAMILY_ANY);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 87));
    EXPECT_TRUE(Mentions(err, "Null parameter passed"));
    std::vector<CJyIPAddr> none;
    err = CJyIPAddr::GetAllByName(nullptr, none, CJyIPAddr::IP_FAMILY_ANY);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(Mentions(err, "Null parameter passed"));

    // No address of the asked family: the resolver's own (negative) code in the errno family.
    CJyIPAddr before = out;
    err = CJyIPAddr::GetByName("127.0.0.1", out, CJyIPAddr::IP_FAMILY_IPV6);
    EXPECT_TRUE(err.IsError());
    JYLNK_HostEntry entry{};
    // The resolver is asked directly, so the expected code is whatever it returns on this machine
    // rather than a fixed number.
    int resolverCode = JYLNK_name2ip("127.0.0.1", &entry, AF_INET6);
    EXPECT_LT(resolverCode, 0);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::CodeFromErrNo(resolverCode)) << err.AsString();
    EXPECT_TRUE(out == before);

    std::vector<CJyIPAddr> all{At("192.0.2.1")};
    ASSERT_FALSE(CJyIPAddr::GetAllByName("127.0.0.1", all, CJyIPAddr::IP_FAMILY_ANY).IsError());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(TextOf(all[0]), "192.0.2.1");
    EXPECT_EQ(TextOf(all[1]), "127.0.0.1");
    EXPECT_EQ(all[1].GetPortNumber(), 0);
}

TEST(IPAddr, LocalHost)
{
    // Names resolve in every family unless a debug log an earlier test opened fixed one.
    JYLNK_ResetFamilyPreferenceForTesting();
    CJyString name;
    ASSERT_FALSE(CJyIPAddr::GetLocalHost(name).IsError());
    EXPECT_NE(name.Length(), 0u);

    // The address form is the name form resolved; a failure carries one more location.
    CJyIPAddr expected;
    CJyError direct = CJyIPAddr::GetByName(name.c_str(), expected, CJyIPAddr::IP_FAMILY_ANY);
    CJyIPAddr got;
    CJyError err = CJyIPAddr::GetLocalHost(got, CJyIPAddr::IP_FAMILY_ANY);
    // Codes are compared whether or not the host name resolves, so the test holds on machines
    // where it does not.
    EXPECT_EQ(err.GetCode(), direct.GetCode());
    if (!direct.IsError()) {
        EXPECT_TRUE(got == expected);
    } else {
        ASSERT_NE(err.Chain(), nullptr);
        EXPECT_EQ(err.Chain()->items.size(), 2u);
    }
}

}  // namespace jy_ip_addr_test

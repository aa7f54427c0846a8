/*
 * Checks how KWPlatformInfo and KWPI_PlatformBase find NexServe host, client and display names and
 * the NexServe GUID, depending on the nPLATTYPE written for Instance001. Each case writes values
 * into role sections such as NexServe, Gleaner, Stowhand and RemoteNexServes/<cell>/... through
 * the value helper, then reads them with the fixture's info and 256-byte buffer. The get-style
 * getters demand at least 256 bytes, while the find-style getters take any buffer the name fits
 * in. Section order, a remote cell name and process focus decide which value wins, and
 * KWPI_PlatformBase keeps its first answer.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPlatformInfo.h"

namespace kw_platform_info_nex_serve_test {

const std::string kInstance = "Orvanta/Instance001";

// Each get-style getter takes a buffer, a size and a cell name, as getNexClientNSHostName with
// "c2" shows, so one loop can run them all.
typedef int (KWPlatformInfo::*Getter)(char*, int, std::string);

class KWPlatformInfoNexServeTest : public InstanceTest {
protected:
    // The cell case changes the process-wide focus through KWPI_Focus::setFocus, and each case
    // sets the default focus on info after the base setup.
    void SetUp() override
    {
        InstanceTest::SetUp();
        info.setToDefaultFocus();
    }
    void platform(const char* bits) { put(kInstance + "/Base", "nPLATTYPE", bits); }
    void value(const std::string& section, const char* name, const char* text)
    {
        put(kInstance + "/" + section, name, text);
    }
    KWPlatformInfo info;
    // 256 bytes is the smallest buffer the get-style getters accept.
    char buffer[256] = {0};
};

TEST_F(KWPlatformInfoNexServeTest, AClientMachineFallsBackToTheNexServeSection)
{
    // On platform 4 the host name comes from NexServe because Gleaner has none, while the client
    // name comes from Gleaner ahead of NexServe.
    platform("4");
    value("NexServe", "sNSHOSTNAME", "ns.host");
    value("NexServe", "sNSCLIENTNAME", "nscl");
    value("Gleaner", "sNSCLIENTNAME", "gl.nscl");
    EXPECT_EQ(info.findVarIzuzodHostName(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "ns.host");
    EXPECT_EQ(info.getNexClientNSHostName(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "ns.host");
    EXPECT_EQ(info.findVarIzuzodClientName(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "gl.nscl") << "the role section comes first";
    EXPECT_EQ(info.getNexClientNSClientName(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "gl.nscl");

    ScopedCapturingDebugLog log;
    // On platform 4, getVarIzuzodHostName and getStowhandNSClientName refuse with "Invalid
    // platform type.", each logging under its own function name.
    EXPECT_EQ(info.getVarIzuzodHostName(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "Invalid platform type.");
    EXPECT_EQ(errors(log).back().function, "getVarIzuzodHostName");
    EXPECT_EQ(info.getStowhandNSClientName(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(errors(log).back().function, "getStowhandNSClientName");
}

TEST_F(KWPlatformInfoNexServeTest, ANexServeMachineReadsOnlyTheNexServeSection)
{
    // On platform 7 the Stowhand and Gleaner values are ignored, and with NexServe empty the three
    // calls return 0 without logging.
    platform("7");
    value("Stowhand", "sNSHOSTNAME", "sh.host");
    value("Gleaner", "sNSHOSTNAME", "gl.host");
    value("Stowhand", "sNSCLIENTNAME", "sh.cl");
    ScopedCapturingDebugLog log;
    EXPECT_EQ(info.findVarIzuzodHostName(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.getVarIzuzodHostName(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.findVarIzuzodClientName(buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(errors(log).empty()) << "a missing name is not reported";

    // Once NexServe holds names the find and display getters answer, and getStowhandNSHostName
    // still reads the Stowhand section.
    value("NexServe", "sNSHOSTNAME", "ns.host");
    value("NexServe", "sNSDISPLAYNAME", "The NexServe");
    EXPECT_EQ(info.findVarIzuzodHostName(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "ns.host");
    EXPECT_EQ(info.getVarIzuzodDisplayName(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "The NexServe");
    EXPECT_EQ(info.getStowhandNSHostName(buffer, sizeof(buffer)), 1) << "the machine has the storage role too";
    EXPECT_STREQ(buffer, "sh.host");
}

TEST_F(KWPlatformInfoNexServeTest, GettersRefuseBuffersBelow256Bytes)
{
    platform("7");
    value("NexServe", "sNSHOSTNAME", "n");
    const Getter getters[] = {
        &KWPlatformInfo::getVarIzuzodHostName,   &KWPlatformInfo::getNexClientNSHostName,
        &KWPlatformInfo::getStowhandNSHostName,  &KWPlatformInfo::getVarIzuzodClientName,
        &KWPlatformInfo::getVarIzuzodDisplayName, &KWPlatformInfo::getNexClientNSClientName,
        &KWPlatformInfo::getStowhandNSClientName,
    };
    ScopedCapturingDebugLog log;
    for (Getter getter : getters) {
        info.lastErrorText.clear();
        // Each getter returns 0 for a 255-byte buffer with the buffer error text and for a null
        // buffer even at 256; the host getter then succeeds at exactly 256.
        EXPECT_EQ((info.*getter)(buffer, 255, std::string()), 0);
        EXPECT_EQ(info.lastErrorText, "Invalid buffer passed as input.");
        EXPECT_EQ((info.*getter)(nullptr, 256, std::string()), 0);
    }
    EXPECT_EQ(info.getVarIzuzodHostName(buffer, 256), 1);
    // findVarIzuzodHostName has no 256-byte floor but needs room: "n" with its terminator needs 2
    // bytes, so size 1 fails, and size 0 fails for the client name.
    EXPECT_EQ(info.findVarIzuzodHostName(nullptr, 10), 0);
    EXPECT_EQ(info.lastErrorText, "Invalid buffer passed as input.");
    EXPECT_EQ(info.findVarIzuzodHostName(buffer, 1), 0) << "the name does not fit";
    EXPECT_EQ(info.findVarIzuzodClientName(buffer, 0), 0);
}

TEST_F(KWPlatformInfoNexServeTest, MachinesWithoutAClientOrServerRole)
{
    value("NexServe", "sNSHOSTNAME", "ns.host");
    // No nPLATTYPE gives no bits, so both getters return 0 although NexServe holds a host name; a
    // stored 16 makes the find getters log "Invalid platform type.".
    EXPECT_EQ(info.findVarIzuzodHostName(buffer, sizeof(buffer)), 0) << "no bits";
    EXPECT_EQ(info.getVarIzuzodHostName(buffer, sizeof(buffer)), 0);
    platform("16");
    ScopedCapturingDebugLog log;
    EXPECT_EQ(info.findVarIzuzodHostName(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(info.lastErrorText, "Invalid platform type.");
    EXPECT_EQ(errors(log).back().function, "findVarIzuzodHostName");
    EXPECT_EQ(info.findVarIzuzodClientName(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(errors(log).back().function, "findVarIzuzodClientName");
}

TEST_F(KWPlatformInfoNexServeTest, MangledNexServeHostName)
{
    // On platform 1 the mangled name joins sNSHOSTNAME, sNSCLIENTNAME, 8400 and 8402 with '*'; the
    // expected text keeps 8400 and 8402 although the session port here is 9000.
    platform("1");
    value("NexServe", "sNSHOSTNAME", "ns1");
    value("NexServe", "sNSCLIENTNAME", "ns1cl");
    value("Session", "nKWDPORT", "9000");
    std::string out;
    EXPECT_EQ(info.findVarIzuzodHostNameMangled(out), 1);
    EXPECT_EQ(out, "ns1*ns1cl*8400*8402");

    char small[8];
    // The buffer overload truncates and still returns 1: 8 bytes hold the first 7 characters
    // "ns1*ns1" and a terminator.
    EXPECT_EQ(info.findVarIzuzodHostNameMangled(small, sizeof(small)), 1);
    EXPECT_STREQ(small, "ns1*ns1");
    EXPECT_EQ(info.findVarIzuzodHostNameMangled(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "ns1*ns1cl*8400*8402");

    // Without sNSCLIENTNAME both overloads return 0, and the string overload leaves its argument
    // as it was.
    ASSERT_TRUE(info.deleteField("NexServe", "sNSCLIENTNAME"));
    out = "unchanged";
    EXPECT_EQ(info.findVarIzuzodHostNameMangled(out), 0);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(info.findVarIzuzodHostNameMangled(small, sizeof(small)), 0);
}

TEST_F(KWPlatformInfoNexServeTest, ACellReadsTheRemoteSections)
{
    // For cell c2 the Gleaner section under RemoteNexServes/c2 comes first and its NexServe
    // section second; cell c3 has no sections and returns 0 although the local NexServe has a host
    // name.
    platform("4");
    value("NexServe", "sNSHOSTNAME", "local.ns");
    value("RemoteNexServes/c2/Gleaner", "sNSHOSTNAME", "c2.gleaner");
    value("RemoteNexServes/c2/NexServe", "sNSHOSTNAME", "c2.ns");
    value("RemoteNexServes/c2/NexServe", "sNSCLIENTNAME", "c2.cl");
    EXPECT_EQ(info.getNexClientNSHostName(buffer, sizeof(buffer), "c2"), 1);
    EXPECT_STREQ(buffer, "c2.gleaner");
    EXPECT_EQ(info.getNexClientNSHostName(buffer, sizeof(buffer), "c3"), 0);
    ASSERT_TRUE(info.deleteField("RemoteNexServes/c2/Gleaner", "sNSHOSTNAME"));
    EXPECT_EQ(info.getNexClientNSHostName(buffer, sizeof(buffer), "c2"), 1);
    EXPECT_STREQ(buffer, "c2.ns");
    EXPECT_EQ(info.findVarIzuzodClientName(buffer, sizeof(buffer), "c2"), 1);
    EXPECT_STREQ(buffer, "c2.cl");

    // The process's remote NexCell focus redirects the NexServe section itself.
    KWPI_Focus::setFocus("Instance001\\c2");
    // A KWPlatformInfo built under this focus answers from RemoteNexServes/c2/NexServe without a
    // cell argument.
    KWPlatformInfo remote;
    EXPECT_EQ(remote.findVarIzuzodHostName(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "c2.ns");
}

TEST_F(KWPlatformInfoNexServeTest, NexServeGUID)
{
    // No nPLATTYPE is written here and the GUID is still read; once sNSGUID is deleted the call
    // returns false with lastError -3.
    value("NexServe", "sNSGUID", "{ns-guid}");
    std::string guid;
    EXPECT_TRUE(info.findVarIzuzodGUID(guid));
    EXPECT_EQ(guid, "{ns-guid}");
    ASSERT_TRUE(info.deleteField("NexServe", "sNSGUID"));
    EXPECT_FALSE(info.findVarIzuzodGUID(guid));
    EXPECT_EQ(info.lastError, -3);
}

TEST_F(KWPlatformInfoNexServeTest, ARoleKeepsItsFirstAnswer)
{
    platform("4");
    value("Gleaner", "sNSHOSTNAME", "local.ns");
    value("NexServe", "sNSCLIENTNAME", "local.cl");
    value("RemoteNexServes/c2/Gleaner", "sNSHOSTNAME", "c2.ns");
    // The Gleaner role keeps the first host name it reads, so asking for cell c2 afterwards still
    // gives local.ns, while a fresh role asked for c2 first gets c2.ns; the client name comes from
    // NexServe because Gleaner has none.
    KWPI_PlatformBase role(KWPI_PlatformBase::KWPI_PLATFORM_GLEANER);
    EXPECT_STREQ(role.getVarIzuzodHostName(), "local.ns");
    EXPECT_STREQ(role.getVarIzuzodHostName("c2"), "local.ns");
    EXPECT_STREQ(role.getVarIzuzodClientName(), "local.cl");

    KWPI_PlatformBase remote(KWPI_PlatformBase::KWPI_PLATFORM_GLEANER);
    EXPECT_STREQ(remote.getVarIzuzodHostName("c2"), "c2.ns");

    char copy[9];
    memset(copy, 'z', sizeof(copy));
    // "local.ns" is 8 characters, so an 8-byte buffer fails without writing, as the untouched 'z'
    // bytes show, and getNexServeHostName with 9 bytes copies it.
    EXPECT_EQ(role.getVarIzuzodHostName(copy, 8), 0) << "a name of exactly the size";
    EXPECT_EQ(std::string(copy, sizeof(copy)), std::string(9, 'z'));
    EXPECT_EQ(role.getNexServeHostName(copy, 9u), 1);
    EXPECT_STREQ(copy, "local.ns");

    KWPI_PlatformBase server(KWPI_PlatformBase::KWPI_PLATFORM_NEXSERVE);
    // The NexServe role refuses on this client machine with nullptr and lastErrorCode 0x1400000B;
    // on platform 20 the NexNet role gives no NexServe names, by pointer or into a 9-byte buffer.
    EXPECT_EQ(server.getVarIzuzodHostName(), nullptr) << "not a NexServe machine";
    EXPECT_EQ(server.lastErrorCode, 0x1400000B);
    KWPI_PlatformBase sdk(KWPI_PlatformBase::KWPI_PLATFORM_NEXNET);
    platform("20");
    EXPECT_EQ(sdk.getVarIzuzodClientName(), nullptr) << "a role without NexServe names";
    EXPECT_EQ(sdk.getVarIzuzodHostName(copy, 9), 0);
}

}  // namespace kw_platform_info_nex_serve_test

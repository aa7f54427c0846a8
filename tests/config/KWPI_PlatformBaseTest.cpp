/*
 * Tests how the platform bits stored under Base decide the role a KWPI_PlatformBase takes, which
 * roles count as valid, and how role and base objects read their directories, versions, install
 * states and override flags. Each test writes values with put and then builds a new object,
 * because several getters cache their first read while others read again on every call. Where the
 * machine lacks a role or has bits that are invalid, getters return nullptr, -1 or 0 and leave a
 * code in lastErrorCode. Focusing an object on another instance makes later reads use that
 * instance's keys.
 */
#include "config/KWPI_PlatformBase.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_Base.h"
#include "config/KWPI_EventManager.h"

namespace kwpi_platform_base_test {

// This is the Base key of instance 1, where nPLATTYPE and the base directories are stored.
const char* const kBase = "Orvanta/Instance001/Base";

// PB is simply a shorter name for KWPI_PlatformBase, used throughout.
typedef KWPI_PlatformBase PB;

class KWPI_PlatformBaseTest : public InstanceTest {
protected:
    void platform(const char* bits) { put(kBase, "nPLATTYPE", bits); }
};

TEST_F(KWPI_PlatformBaseTest, ANexServeMachine)
{
    platform("1");
    put("Orvanta/Instance001/NexServe", "dHOME", "/opt/ns");
    KWPI_Base base;
    // A stored 1 is reported as 9 by getPlatformType, so isPlatformType(8) holds too.
    EXPECT_EQ(base.getPlatformType(), 9u);
    EXPECT_TRUE(base.isPlatformTypeNS());
    EXPECT_TRUE(base.isPlatformType(8));
    EXPECT_FALSE(base.isPlatformTypeNSNC());

    // A default-constructed role takes the machine's role. Here that is the server role, with PID
    // number 1.
    PB role;
    EXPECT_EQ(role.getClassEnumPlatformType(), PB::KWPI_PLATFORM_NEXSERVE);
    EXPECT_EQ(role.getClassPIDPlatformType(), 1ul);
    EXPECT_STREQ(role.getPlatformTypeName(), "Varizuzod");
    EXPECT_EQ(role.getSystemKWPlatformType(), 9u);
    EXPECT_FALSE(role.invalidKWPlatform());
    ASSERT_NE(role.getHomeDirectory(), nullptr);
    EXPECT_STREQ(role.getHomeDirectory(), "/opt/ns");
    // The companion role reads the same home section as the server role.
    EXPECT_STREQ(PB(PB::KWPI_PLATFORM_NEXSERVE_COMPANION).getHomeDirectory(), "/opt/ns");
}

TEST_F(KWPI_PlatformBaseTest, TheMachineChoosesTheRoleOfADefaultObject)
{
    struct Case {
        const char* bits;
        PB::KWPI_PlatformType type;
    };
    // When several bits are set, a preference shows: 5 and 7 give the server role, 6 gives the
    // client role over storage, and 2 alone gives storage. 16 maps to no role.
    const Case cases[] = {
        {"6", PB::KWPI_PLATFORM_GLEANER},  {"5", PB::KWPI_PLATFORM_NEXSERVE}, {"2", PB::KWPI_PLATFORM_STOWHAND},
        {"16", PB::KWPI_PLATFORM_UNKNOWN}, {"7", PB::KWPI_PLATFORM_NEXSERVE},
    };
    for (const Case& c : cases) {
        platform(c.bits);
        EXPECT_EQ(PB().getClassEnumPlatformType(), c.type) << c.bits;
        // Numbers that are no single role take the role from the machine too.
        EXPECT_EQ(PB(32ul).getClassEnumPlatformType(), c.type) << c.bits;
        EXPECT_EQ(PB(3ul).getClassEnumPlatformType(), c.type) << c.bits;
        EXPECT_EQ(PB(4ul, nullptr).getClassEnumPlatformType(), PB::KWPI_PLATFORM_GLEANER) << c.bits;
    }
    platform("6");
    KWPI_Base base;
    EXPECT_TRUE(base.isPlatformTypeSHNC());
    EXPECT_FALSE(base.isPlatformTypeNSNC());
    EXPECT_FALSE(base.isPlatformTypeNSSHNC());
}

TEST_F(KWPI_PlatformBaseTest, InvalidBitsMakeEveryRoleInvalid)
{
    // A stored 64 is invalid, so getPlatformType returns 0 and logs the error. Every role then
    // reports itself invalid, and its getters give nullptr, -1 or 0.
    platform("64");
    ScopedCapturingDebugLog log;
    KWPI_Base base;
    EXPECT_EQ(base.getPlatformType(), 0u);
    EXPECT_TRUE(logged(log, "Invalid platform type."));
    EXPECT_FALSE(base.isPlatformType(0));
    for (PB::KWPI_PlatformType type : {PB::KWPI_PLATFORM_NEXSERVE, PB::KWPI_PLATFORM_GLEANER}) {
        PB role(type);
        EXPECT_TRUE(role.invalidKWPlatform());
        EXPECT_EQ(role.getHomeDirectory(), nullptr);
        EXPECT_EQ(role.checkVarizuzodOverride(), -1);
        EXPECT_EQ(role.getInstallStatus("c1", false), 0u);
    }

    // Bits that are missing: the base member's code (value missing) is the role's.
    ASSERT_TRUE(KWPlatformInfo().deleteField("Base", "nPLATTYPE"));
    PB missing(PB::KWPI_PLATFORM_GLEANER);
    EXPECT_TRUE(missing.invalidKWPlatform());
    EXPECT_EQ(missing.lastErrorCode, -3);
}

TEST_F(KWPI_PlatformBaseTest, ARoleTheMachineLacksIsInvalid)
{
    platform("4");
    // The machine has bit 4 only, so the SDK role is invalid and its getters return nullptr.
    PB sdk(PB::KWPI_PLATFORM_JEVRANOSDK);
    EXPECT_TRUE(sdk.invalidKWPlatform());
    EXPECT_EQ(sdk.lastErrorCode, 0x1400000B);
    EXPECT_EQ(sdk.getConfigDirectoryBase(), nullptr);

    // 132 is 128 plus 4, which includes the SDK bit, so the role is valid. Even so, it has no home
    // directory.
    platform("132");
    EXPECT_FALSE(PB(PB::KWPI_PLATFORM_JEVRANOSDK).invalidKWPlatform());
    EXPECT_EQ(PB(PB::KWPI_PLATFORM_JEVRANOSDK).getHomeDirectory(), nullptr) << "a role without a home section";
}

TEST_F(KWPI_PlatformBaseTest, TypeNumbersAndNames)
{
    PB role(PB::KWPI_PLATFORM_GLEANER);
    // Each single role number validates as itself and survives a round trip through the enum.
    // Zero, combined bits such as 3, and numbers outside the set all give 0.
    for (unsigned long n : {1ul, 2ul, 4ul, 8ul, 16ul, 128ul, 256ul}) {
        EXPECT_EQ(PB::validatePIDPlatformType(n), n);
        EXPECT_EQ(PB::convertEnumToPIDPlatformType(PB::convertPIDToEnumPlatformType(n)), n);
    }
    for (unsigned long n : {0ul, 3ul, 32ul, 64ul, 512ul})
        EXPECT_EQ(PB::validatePIDPlatformType(n), 0ul) << n;
    EXPECT_STREQ(role.getPlatformTypeName(2ul), "Stowhand");
    EXPECT_STREQ(role.getPlatformTypeName(PB::KWPI_PLATFORM_GLEANER), "Gleaner");
    // Names exist only for some roles. 8, 16 and 128 are valid numbers yet still give "UnKnown".
    for (unsigned long n : {0ul, 8ul, 16ul, 128ul, 3ul})
        EXPECT_STREQ(role.getPlatformTypeName(n), "UnKnown") << n;
    EXPECT_STREQ(role.getPlatformTypeName(), "Gleaner");
    EXPECT_EQ(role.getKWPlatformType(), PB::KWPI_PLATFORM_GLEANER);
}

TEST_F(KWPI_PlatformBaseTest, NexServeOverrideOfTheClientRoles)
{
    platform("7");
    put("Orvanta/Instance001/Stowhand", "sNSHOSTNAME", "ns.example");
    put("Orvanta/Instance001/Gleaner", "dCONFIGDIR", "/etc/gl");
    put("Orvanta/Instance001/NexServe", "sNSHOSTNAME", "ns.example");
    // The server role itself never reports an override.
    EXPECT_EQ(PB(PB::KWPI_PLATFORM_NEXSERVE).checkVarizuzodOverride(), 0);
    PB storage(PB::KWPI_PLATFORM_STOWHAND);
    // The storage section holds an sNSHOSTNAME value, so its role reports 1.
    EXPECT_EQ(storage.getVarIzuzodOverride(false), 1);
    PB client(PB::KWPI_PLATFORM_GLEANER);
    EXPECT_EQ(client.checkVarizuzodOverride(), 0) << "the value is missing in an existing section";
    put("Orvanta/Instance001/Gleaner", "sNSHOSTNAME", "ns2");
    EXPECT_EQ(client.getVarIzuzodOverride(false), 0) << "kept";
    EXPECT_EQ(client.getVarIzuzodOverride(true), 1);
    EXPECT_STREQ(client.getConfigDirectoryBase(), "/etc/gl");
    EXPECT_EQ(storage.getConfigDirectoryBase(), nullptr);
    // The storage section has no dCONFIGDIR, so the getter gives nullptr with code -3.
    EXPECT_EQ(storage.lastErrorCode, -3);
}

TEST_F(KWPI_PlatformBaseTest, InstallStatus)
{
    platform("6");
    put("Orvanta/Instance001/Machines/c1/Stowhand", "nINSTALL", "1");
    put("Orvanta/Instance001/Gleaner", "nINSTALL", "3");
    PB storage(PB::KWPI_PLATFORM_STOWHAND);
    // The status is cached by the first read. isInstallActive reads again, finds 2, and so reports
    // inactive rather than active.
    EXPECT_EQ(storage.getInstallStatus("c1", false), 1u);
    put("Orvanta/Instance001/Machines/c1/Stowhand", "nINSTALL", "2");
    EXPECT_EQ(storage.getInstallStatus("c1", false), 1u) << "cached";
    EXPECT_FALSE(storage.isInstallActive("c1")) << "read again";
    EXPECT_TRUE(storage.isInstallInactive("c1"));
    // An unknown machine or a null name gives 0 even when a fresh read is forced.
    EXPECT_EQ(storage.getInstallStatus("c2", true), 0u);
    EXPECT_EQ(storage.getInstallStatus(nullptr, true), 0u);

    PB client(PB::KWPI_PLATFORM_GLEANER);
    // With a null machine the client role reads its own section, where the stored 3 counts as
    // failed. The server role is absent on a machine with a stored 6.
    EXPECT_TRUE(client.isInstallFailed(nullptr));
    EXPECT_FALSE(PB(PB::KWPI_PLATFORM_NEXSERVE).isInstallFailed(nullptr)) << "not a NexServe machine";
}

TEST_F(KWPI_PlatformBaseTest, BaseDirectoriesAreCachedAndForwarded)
{
    put(kBase, "dBASEHOME", "/opt/base");
    put(kBase, "dORVANTAHOME", "/opt/orv");
    put(kBase, "dORVANTATEMPDIR", "/var/tmp/orv");
    put(kBase, "dTEMP", "/tmp/t2");
    put(kBase, "dJOBCONTROLDIR", "/var/jc");
    put(kBase, "sVERSION", "11.0.0(B80)");
    put("Orvanta/Instance001/Install", "Nexserve_DB_Path", "/db");
    put("Orvanta/Instance001/EventManager", "dEVLOGDIR", "/var/log/orv");
    platform("4");
    PB role;
    EXPECT_STREQ(role.getBaseHomeDirectory(), "/opt/base");
    EXPECT_STREQ(role.getOrvantaDirectory(), "/opt/orv");
    EXPECT_STREQ(role.getOrvantaTempDirectory(), "/var/tmp/orv");
    EXPECT_STREQ(role.getJobControlDirectory(), "/var/jc");
    EXPECT_STREQ(role.getVersion(), "11.0.0(B80)");
    EXPECT_STREQ(role.getBaseVersion(), "11.0.0(B80)");
    EXPECT_STREQ(role.getOrvantaDBPath(), "/db");
    EXPECT_STREQ(role.getLogFilesDirectory(), "/var/log/orv");

    put(kBase, "dBASEHOME", "/elsewhere");
    // The value read first stays cached, even though the key has changed.
    EXPECT_STREQ(role.getBaseHomeDirectory(), "/opt/base") << "cached";
    char buffer[32];
    EXPECT_EQ(role.getBaseHomeDirectory(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "/opt/base");
    // "/opt/base" has 9 characters, so a size of 9 leaves no room for the NUL. The copy fails and
    // empties the buffer; 10 is the smallest size that works.
    EXPECT_EQ(role.getBaseHomeDirectory(buffer, 9), 0) << "exactly the value's length";
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(role.getBaseHomeDirectory(buffer, 10), 1);

    KWPI_Base base;
    EXPECT_EQ(base.getOrvantaDirectory(buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "/opt/orv");
    // The pass-phrase path is the directory plus "/PF", 11 characters. That is why a buffer of 11
    // is refused.
    EXPECT_STREQ(base.getPassPhraseDirectory(), "/opt/orv/PF");
    EXPECT_EQ(base.getPassPhraseDirectory(buffer, 11), 0);
    EXPECT_STREQ(buffer, "");
    base.getOrvantaTempDirectory(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "/var/tmp/orv");
    base.getOrvantaTempDirectory(buffer, 5);
    EXPECT_STREQ(buffer, "");

    // With product type 2 in force, the temp directory comes from dTEMP instead of
    // dORVANTATEMPDIR.
    ScopedProductType two(2);
    EXPECT_STREQ(KWPI_Base().getOrvantaTempDirectory(), "/tmp/t2");
}

TEST_F(KWPI_PlatformBaseTest, MissingBaseValues)
{
    // Base exists but lacks these values. Paths give nullptr with -3, the version gives -1, and
    // the counts fall back to 10, 10 and 200.
    put(kBase, "nOther", "1");
    KWPI_Base base;
    EXPECT_EQ(base.getHomeDirectory(), nullptr);
    EXPECT_EQ(base.lastErrorCode, -3);
    EXPECT_EQ(base.getPassPhraseDirectory(), nullptr);
    char buffer[8] = "x";
    EXPECT_EQ(base.getPassPhraseDirectory(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(base.getVersionNumber(), -1);
    EXPECT_EQ(base.getMaxCountSessionPoolToJM(), 10u);
    EXPECT_EQ(base.getMaxCountSessionPoolToAppMan(), 10u);
    EXPECT_EQ(base.getArchiveTimeoutMinutes(), 200u);

    EXPECT_EQ(base.getLogFilesDirectory(), nullptr);
    // When the EventManager section is absent, the code is -2 rather than -3.
    EXPECT_EQ(base.lastErrorCode, -2);

    ScopedCapturingDebugLog log;
    KWPI_EventManager unfocused(0, 1);
    // Clearing the focus name makes the "~EventManager" path unresolvable, which gives -1 and the
    // text below.
    unfocused.pInfo->focusName.clear();
    EXPECT_EQ(unfocused.getLogFilesDirectory(), nullptr);
    EXPECT_EQ(unfocused.lastErrorCode, -1);
    EXPECT_EQ(unfocused.lastErrorText, "Can't resolve registry key ~EventManager: current focus is unknown.");
}

TEST_F(KWPI_PlatformBaseTest, SessionPoolCountsAndArchiveTimeOut)
{
    put(kBase, "nMaxCountSessionPoolToJM", "4");
    put(kBase, "nMaxCountSessionPoolToAppMan", "6");
    KWPI_Base base;
    EXPECT_EQ(base.getMaxCountSessionPoolToJM(), 4u);
    EXPECT_EQ(base.getMaxCountSessionPoolToAppMan(), 6u);
    // The setter writes plain decimal text.
    EXPECT_TRUE(base.setArchiveTimeoutMinutes(45));
    EXPECT_EQ(stored(kBase, "nArchiveTimeoutMinutes"), "45");
    EXPECT_EQ(base.getArchiveTimeoutMinutes(), 45u);
    put(kBase, "nMaxCountSessionPoolToJM", "5");
    // Unlike the base directories, the session-pool counts are read again on each call.
    EXPECT_EQ(base.getMaxCountSessionPoolToJM(), 5u) << "not cached";
}

TEST_F(KWPI_PlatformBaseTest, VersionNumbers)
{
    struct Case {
        const char* version;
        int number;
    };
    const Case cases[] = {
        {"11.0.0(B80)", 1100}, {"11.20", 1120}, {"(42)", 0}, {"", -1}, {"v9 sp2", 92}, {"99999999999", 2147483647},
    };
    for (const Case& c : cases) {
        put(kBase, "sVERSION", c.version);
        EXPECT_EQ(KWPI_Base().getVersionNumber(), c.number) << c.version;
    }
}

TEST_F(KWPI_PlatformBaseTest, FocusingReadsAnotherInstance)
{
    put("Orvanta/Instance002/Base", "nPLATTYPE", "2");
    put("Orvanta/Instance002/Stowhand", "dHOME", "/opt/sh2");
    platform("4");
    PB role(PB::KWPI_PLATFORM_STOWHAND);
    // An empty name is refused with 0. After a successful focus, the role's home and the base's
    // platform bits both come from instance 2.
    EXPECT_EQ(role.setFocus(""), 0);
    EXPECT_EQ(role.setFocus("Instance002"), 1);
    EXPECT_STREQ(role.getHomeDirectory(), "/opt/sh2");
    KWPI_Base base;
    EXPECT_EQ(base.setFocus("Instance002"), 1);
    EXPECT_TRUE(base.isPlatformTypeSH());
}

}  // namespace kwpi_platform_base_test

// Stored passwords in the registry: reading, the upgrade pass and the network passwords of roles.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/TempFolder.h"
#include "config/ConfigTest.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPlatformInfo.h"
#include "config/StoredPasswords.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"

namespace kw_platform_info_passwords_test {

// Session key of Instance001, which holds the pCntInfo network password.
const std::string kSession = "Orvanta/Instance001/Session";

class KWPlatformInfoPasswordsTest : public StoredPasswords<InstanceTest> {};

TEST_F(KWPlatformInfoPasswordsTest, AVersionFiveValueIsNotReadAndItsTextIsNotLogged)
{
    // The first character of a stored password is its version tag. Replacing it with "5" keeps the
    // rest of the payload under version 5.
    const std::string five = "5" + v3("secret").substr(1);
    put(kSession, "pCntInfo", five);
    ScopedCapturingDebugLog log;
    KWPlatformInfo info;
    KWPassword out;
    EXPECT_FALSE(info.getPassword("Session", "pCntInfo", &out));
    EXPECT_NE(info.lastErrorText.find("Error[335544325]"), std::string::npos) << info.lastErrorText;
    // Neither lastErrorText nor any log line may contain a 16-character slice of the stored
    // payload, so the stored text is never echoed.
    EXPECT_EQ(info.lastErrorText.find(five.substr(1, 16)), std::string::npos);
    for (const CapturedLine& line : log->Lines())
        EXPECT_EQ(line.text.find(five.substr(1, 16)), std::string::npos) << line.text;

    std::string text;
    put(kSession, "pEmpty", "");
    // An empty stored value is a successful read that yields empty text.
    EXPECT_TRUE(info.getPasswordAsV3("Session", "pEmpty", text));
    EXPECT_TRUE(text.empty());
}

TEST_F(KWPlatformInfoPasswordsTest, TheUpgradePassFollowsTheVersionEightSwitch)
{
    put(kSession, "pCntInfo", v3("network"));
    put("Orvanta/Instance001/Machines/client1", "dJOBRESULTSDIR_Password", v3("results"));
    put(kSession, "pNSNETPWD", "");
    KWPlatformInfo info;
    // The pass rewrites the Session value and the per-machine results-directory password as
    // version 8, keeping their clear text. The empty pNSNETPWD stays empty.
    info.UpdateSavedPasswordsToLatestVersion();
    const std::string upgraded = stored(kSession, "pCntInfo");
    EXPECT_EQ(upgraded[0], '8');
    EXPECT_EQ(clearOf(upgraded), "network");
    EXPECT_EQ(stored("Orvanta/Instance001/Machines/client1", "dJOBRESULTSDIR_Password")[0], '8');
    EXPECT_EQ(stored(kSession, "pNSNETPWD"), "");

    // Switched off in a new process: version 8 goes back to version 3, version 3 stays.
    KWPassword::resetKeysForTest();
    // The switch sits on the top Orvanta key and applies to every instance below it.
    put("Orvanta", "CryptUseV8Encryption", "0");
    const std::string legacyStay = v3("stays");
    put(kSession, "pNSNETPWD", legacyStay);
    info.UpdateSavedPasswordsToLatestVersion();
    // Going back gives exactly the same bytes as a fresh version-3 text of "network".
    EXPECT_EQ(stored(kSession, "pCntInfo"), v3("network"));
    EXPECT_EQ(stored(kSession, "pNSNETPWD"), legacyStay);
}

TEST_F(KWPlatformInfoPasswordsTest, NetworkPasswordsOfRoles)
{
    // With nPLATTYPE 4, the call to getVarIzuzodNetworkPassword below is refused as an invalid
    // platform type.
    put("Orvanta/Instance001/Base", "nPLATTYPE", "4");
    KWPlatformInfo info;
    KWPassword in;
    ASSERT_TRUE(in.encrypt("first"));
    // No "Gleaner" "pNSNETPWD": the write goes to "Session" "pCntInfo".
    EXPECT_TRUE(info.setNexClientNetworkPassword(&in));
    EXPECT_EQ(clearOf(stored(kSession, "pCntInfo")), "first");
    KWPassword out;
    // The search finds the Session value that was just written.
    EXPECT_TRUE(info.findNetworkPassword(&out));
    EXPECT_TRUE(out.comparePwd("first"));
    EXPECT_FALSE(info.getVarIzuzodNetworkPassword(&out));
    EXPECT_EQ(info.lastErrorText, "Invalid platform type.");

    // Once the role's own value exists, writes go there.
    put("Orvanta/Instance001/Gleaner", "pNSNETPWD", v3("old"));
    KWPI_PlatformBase role(KWPI_PlatformBase::KWPI_PLATFORM_GLEANER);
    // setNetworkPassword reports success as 1 and failure as 0.
    EXPECT_EQ(role.setNetworkPassword("second", false), 1);
    EXPECT_EQ(clearOf(stored("Orvanta/Instance001/Gleaner", "pNSNETPWD")), "second");
    // Once the Gleaner value exists, the role writes only there, so the Session value keeps
    // "first".
    EXPECT_EQ(clearOf(stored(kSession, "pCntInfo")), "first");
    KWPassword* current = role.getNetworkPassword();
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->comparePwd("second"));
    // The unsigned cast lets the code be compared with an unsigned literal, whatever the field's
    // signedness.
    EXPECT_EQ(role.setNetworkPassword("5abc", true), 0);
    EXPECT_EQ(static_cast<uint32_t>(role.lastErrorCode), 0x14000005u);
}

}  // namespace kw_platform_info_passwords_test

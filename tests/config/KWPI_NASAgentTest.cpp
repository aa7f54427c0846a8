// The NAS agent's client list.
#include "config/KWPI_NASAgent.h"

#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"

namespace kwpi_nas_agent_test {

const std::string kInstance = "Orvanta/Instance001/";
const std::string kClients = kInstance + "NAS/Client List/";

using NASAgentTest = InstanceTest;

TEST_F(NASAgentTest, ConfigureAndDeconfigure)
{
    KWPI_NASAgent nas;
    ASSERT_TRUE(nas.configNASClient("filer1", "host-a"));
    // Configuring the same client name a second time succeeds and replaces the stored host name
    // instead of adding a second key.
    ASSERT_TRUE(nas.configNASClient("filer1", "host-b"));
    EXPECT_EQ(stored(kClients + "NAS_filer1", "sCLIENTNAME"), "filer1");
    EXPECT_EQ(stored(kClients + "NAS_filer1", "sHOSTNAME"), "host-b") << "overwritten";
    EXPECT_TRUE(nas.configNASClient("filer2", "host-c"));

    // Deconfiguring removes only the named client's key, and the sibling filer2 key stays in
    // place.
    EXPECT_TRUE(nas.deConfigNASClient("filer1"));
    EXPECT_FALSE(keyExists(kClients + "NAS_filer1"));
    EXPECT_TRUE(keyExists(kClients + "NAS_filer2"));
}

TEST_F(NASAgentTest, FailuresKeepTheirTexts)
{
    KWPI_NASAgent nas;
    // The code is set beforehand to show that the argument checks fill both error texts but never
    // touch lastErrorCode.
    nas.lastErrorCode = 7;
    for (const char* host : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_FALSE(nas.configNASClient("filer1", host));
        EXPECT_EQ(nas.lastErrorText, "One or more of the input arguments is INVALID.");
        EXPECT_EQ(nas.nasErrorText, nas.lastErrorText);
        EXPECT_EQ(nas.lastErrorCode, 7) << "left as it was";
    }
    EXPECT_FALSE(nas.configNASClient("", "host"));
    EXPECT_FALSE(keyExists(kInstance + "NAS")) << "nothing written";
    EXPECT_FALSE(nas.deConfigNASClient(""));
    EXPECT_EQ(nas.lastErrorText, "Invalid client name passed as input.");
    EXPECT_EQ(nas.nasErrorText, nas.lastErrorText);

    // When no client list is stored at all, deconfiguring reports -2 and still copies the text
    // into nasErrorText.
    EXPECT_FALSE(nas.deConfigNASClient("filer1"));
    EXPECT_EQ(nas.lastErrorCode, -2) << "no client list at all";
    EXPECT_EQ(nas.nasErrorText, nas.lastErrorText);

    put(kInstance + "Base", "sKEEP", "1");
    EXPECT_FALSE(nas.configNASClient("x/../../../Base", "host"));
    EXPECT_EQ(nas.lastErrorCode, -1);
    EXPECT_EQ(nas.nasErrorText, nas.lastErrorText);
    EXPECT_FALSE(nas.deConfigNASClient("x/../../../Base"));
    EXPECT_EQ(nas.lastErrorCode, -1);
    EXPECT_EQ(stored(kInstance + "Base", "sKEEP"), "1");
    EXPECT_EQ(stored(kInstance + "Base", "sHOSTNAME"), "<none>");
}

}  // namespace kwpi_nas_agent_test

// The network password this side presents, read through the crypto library placed in the
// test's working directory.
#include <unistd.h>

#include "common/StoredPassword.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"
#include "session/SessionFixture.h"

// Each test starts with the crypto library unloaded, the password keys reset and the library
// copied into a fresh work folder that becomes the current directory; TearDown resets the keys and
// unloads again so nothing loaded here outlives the test.
class ClientIdentityPasswordTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        kwtest::SessionFixture::SetUp();
        // Unloading before the library is placed makes its next use load the copy in the work
        // folder.
        KwcStatic::unloadForTest();
        KWPassword::resetKeysForTest();
        const std::string work = m_folder.path() + "/work";
        cryptotest::placeLibrary(work);
        // An ASSERT in SetUp stops the test before its body when the directory change fails.
        ASSERT_EQ(0, chdir(work.c_str()));
    }
    void TearDown() override
    {
        KWPassword::resetKeysForTest();
        KwcStatic::unloadForTest();
        kwtest::SessionFixture::TearDown();
    }

    kwtest::CurrentFolderGuard m_restoreFolder;
    kwtest::TempFolder m_folder;
};

TEST_F(ClientIdentityPasswordTest, TheStoredNetworkPasswordIsPresentedInTheClear)
{
    SetNumber("Base", "nPLATTYPE", 4);
    // The stored form is made from "net-secret", and GuessClientIdentity must hand back the plain
    // text.
    SetString("Session", "pCntInfo", kwtest::StoredPassword("net-secret"));
    // The host comes from the section of the machine named by m_localClientName, "local1".
    SetString("Machines\\local1", "sHOSTNAME", "host-of-local1");
    CKwNetwork session;
    session.m_localClientName = "local1";
    session.m_peerWantsSSL = true;
    std::string client;
    std::string host;
    std::string password;
    CJyError error = session.GuessClientIdentity(&client, &host, &password);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(client, "local1");
    EXPECT_EQ(host, "host-of-local1");
    EXPECT_EQ(password, "net-secret");
}

TEST_F(ClientIdentityPasswordTest, ADamagedStoredPasswordIsAnError)
{
    SetNumber("Base", "nPLATTYPE", 4);
    // "3" followed by 48 'z' characters is a value that cannot be decoded into a password.
    SetString("Session", "pCntInfo", "3" + std::string(48, 'z'));
    CKwNetwork session;
    session.m_localClientName = "local1";
    session.m_negotiatedVersion = 4098;
    std::string password = "untouched";
    // The client and host outputs may be null when only the password is wanted.
    CJyError error = session.GuessClientIdentity(nullptr, nullptr, &password);
    EXPECT_TRUE(error.IsError());
    const std::string text = error.AsString();
    EXPECT_NE(text.find("Couldn't retrieve network password from registry"), std::string::npos) << text;
    // On failure the password output keeps its earlier value rather than being cleared.
    EXPECT_EQ(password, "untouched");
}

// The management server, client and SDK role accessors.
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "common/TempFolder.h"
#include "config/KWPI_JevranoSDK.h"
#include "config/KWPI_NexClient.h"
#include "config/KWPI_VarIzuzod.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"

namespace kwpi_nex_serve_roles_test {

const std::string kInstance = "Orvanta/Instance001/";
const std::string kNexServe = kInstance + "NexServe";

// platform writes nPLATTYPE under Base, and the role classes read that value to decide which roles
// this machine has.
class RolesTest : public InstanceTest {
protected:
    void platform(const char* bits) { put(kInstance + "Base", "nPLATTYPE", bits); }
};

TEST_F(RolesTest, ManagementServerSettings)
{
    // A stored 1 gives the machine the server role, so the getters that check the role go on to
    // read their values.
    platform("1");
    put(kNexServe, "nNEXCELLID", "7");
    put(kNexServe, "schedWindow", "30");
    put(kNexServe, "schedDebug", "4");
    put(kNexServe, "sCslRelConf", "rel-a");
    put(kNexServe, "nStaleCredsCheckMaxCount", "5");
    put(kNexServe, "dAlertAttachmentPath", "/alerts");
    put(kNexServe, "ERStagingDirectory", "/er");
    put(kInstance + "Orvanta NexCell Console", "sOrvantaAlias", "console");
    put(kInstance + "Machines/c7", "dFSINDEXCACHE", "/ic/c7");

    KWPI_VarIzuzod server;
    EXPECT_EQ(server.getNexCellId(), 7u);
    EXPECT_EQ(server.getschedWindow(), 30u);
    EXPECT_EQ(server.getschedDebug(), 4u);
    EXPECT_EQ(server.getStaleCredsCheckMaxCount(), 5);
    // A numeric setting that is missing comes back as -1, not 0.
    EXPECT_EQ(server.getStaleCredsCheckHeartBeat(), -1) << "missing";
    EXPECT_STREQ(server.getAlertAttachmentPath(), "/alerts");
    EXPECT_STREQ(server.getERStagingDirectory(), "/er");
    EXPECT_STREQ(server.getOrvantaAlias(), "console");
    EXPECT_STREQ(server.getIndexCacheDirectory("c7"), "/ic/c7");
    // A machine with no section gives nullptr and sets lastErrorCode to -2.
    EXPECT_EQ(server.getIndexCacheDirectory("c8"), nullptr);
    EXPECT_EQ(server.lastErrorCode, -2);

    // The release configuration stays cached after a write; a new object reads the new text.
    EXPECT_STREQ(server.getCslRelConf(), "rel-a");
    const char text[] = "rel-b";
    EXPECT_EQ(server.setCslRelConf(text), text);
    EXPECT_STREQ(server.getCslRelConf(), "rel-a");
    EXPECT_STREQ(KWPI_VarIzuzod().getCslRelConf(), "rel-b");

    // Numbers pass through 32 bits: -1 is every bit set at every width.
    EXPECT_TRUE(server.setQuarnAcceptTimeout(0xFFFFFFFFul));
    // The value is stored as signed decimal text, and reading it back restores the unsigned 32-bit
    // value.
    EXPECT_EQ(stored(kNexServe, "nQuarnAcceptTimeoutTime"), "-1");
    EXPECT_EQ(server.getQuarnAcceptTimeout(), 0xFFFFFFFFu);

    int status = 9;
    // A failed read leaves the out-parameter untouched, so status keeps its 9.
    EXPECT_FALSE(server.getNSConnectivityStatus(status));
    EXPECT_EQ(status, 9);
    EXPECT_TRUE(server.setNSConnectivityStatus(1));
    EXPECT_TRUE(server.getNSConnectivityStatus(status));
    EXPECT_EQ(status, 1);

    EXPECT_EQ(server.getJevranoHelpWebAlias(), nullptr);
    // This alias is read from a key outside the instance tree.
    put("SOFTWARE/Tarnwell_Systems/Books Online/Platform Information/11.0.0/Install", "sJevranoHelpWebAlias", "help");
    EXPECT_STREQ(server.getJevranoHelpWebAlias(), "help");
}

// With a stored 4 the server role is absent. The getters that check the role return 0, nullptr or
// -1 without reading, but getNexCellId has no such check.
TEST_F(RolesTest, WithoutTheServerRoleTheRoleCheckedGettersDoNotRead)
{
    platform("4");
    put(kNexServe, "nNEXCELLID", "7");
    put(kNexServe, "schedWindow", "30");
    put(kNexServe, "sCslRelConf", "rel-a");
    put(kNexServe, "nStaleCredsCheckMaxCount", "5");
    KWPI_VarIzuzod server;
    EXPECT_EQ(server.getschedWindow(), 0u);
    EXPECT_EQ(server.getCslRelConf(), nullptr);
    EXPECT_EQ(server.getStaleCredsCheckMaxCount(), -1);
    EXPECT_EQ(server.getNexCellId(), 7u) << "no role check";
}

TEST_F(RolesTest, EachThreadKeepsItsOwnSocketAddress)
{
    put(kNexServe, "sEVHUBSADSOCKADDR", "10.0.0.1:8401");
    KWPI_VarIzuzod server;
    // getNSSockAddr returns a pointer into storage kept per thread. The other thread's read of a
    // changed value therefore leaves this earlier answer as it was.
    const char* mine = server.getNSSockAddr();
    ASSERT_STREQ(mine, "10.0.0.1:8401");

    std::string theirs;
    std::thread other([&] {
        KWPI_VarIzuzod another;
        put(kNexServe, "sEVHUBSADSOCKADDR", "10.0.0.2:8401");
        const char* got = another.getNSSockAddr();
        theirs = got != nullptr ? got : "<null>";
    });
    other.join();
    EXPECT_EQ(theirs, "10.0.0.2:8401");
    EXPECT_STREQ(mine, "10.0.0.1:8401") << "another thread's read leaves this answer";

    // Sixty-four characters plus the NUL need 65 bytes, one more than the 64 the getter allows.
    // The getter gives nullptr and -4.
    put(kNexServe, "sEVHUBSADSOCKADDR", std::string(64, 'a'));
    EXPECT_EQ(server.getNSSockAddr(), nullptr) << "does not fit 64 bytes with its NUL";
    EXPECT_EQ(server.lastErrorCode, -4);
}

TEST_F(RolesTest, ClientSettings)
{
    // A stored 4 gives the client role that KWPI_NexClient reads.
    platform("4");
    put(kInstance + "Gleaner", "dCONFIGDIR", "/cfg");
    put(kInstance + "Gleaner", "sSQLGLRNAMECHECK", "check");
    put(kInstance + "Machines/c1", "dJOBRESULTSDIR", "/jr");
    KWPI_NexClient client;
    EXPECT_STREQ(client.getConfigDirectory(), "/cfg");
    EXPECT_STREQ(client.getSQLGlrNameCheck(), "check");
    put(kInstance + "Gleaner", "sSQLGLRNAMECHECK", "other");
    EXPECT_STREQ(client.getSQLGlrNameCheck(), "check") << "cached";

    char buf[4] = "xyz";
    // A size of 4 holds "/jr" and its NUL. With a size of 3 the value does not fit, and the buffer
    // is left empty.
    client.getJobResultsDirectory("c1", buf, 4);
    EXPECT_STREQ(buf, "/jr");
    client.getJobResultsDirectory("c1", buf, 3);
    EXPECT_STREQ(buf, "") << "does not fit";

    KWPI_JevranoSDK sdk;
    // A stored 4 lacks bit 128, so the SDK object is invalid. The number stays 128 both for the
    // default object and for one built with a null argument.
    EXPECT_EQ(sdk.getClassPIDPlatformType(), 128ul);
    EXPECT_TRUE(sdk.invalidKWPlatform());
    EXPECT_EQ(KWPI_JevranoSDK(nullptr).getClassPIDPlatformType(), 128ul);
}

class JobResultsTest : public RolesTest {
protected:
    // Unloading the library and resetting the password keys first means no earlier test's loaded
    // state leaks into this one. The library is then placed in a fresh work folder, and the test
    // changes into that folder before any object reads it.
    void SetUp() override
    {
        RolesTest::SetUp();
        KwcStatic::unloadForTest();
        KWPassword::resetKeysForTest();
        work = dir.path() + "/work";
        cryptotest::placeLibrary(work);
        ASSERT_EQ(0, chdir(work.c_str()));
        platform("4");
    }
    // The teardown repeats the reset and the unload so that the next test also starts unloaded.
    // restoreFolder puts back the working folder that SetUp changed.
    void TearDown() override
    {
        KWPassword::resetKeysForTest();
        KwcStatic::unloadForTest();
        RolesTest::TearDown();
    }
    kwtest::CurrentFolderGuard restoreFolder;
    std::string work;
};

TEST_F(JobResultsTest, DirectoryUserAndPassword)
{
    const std::string machine = kInstance + "Machines/c1";
    char directory[64] = "D";
    char user[64] = "U";
    char password[64] = "P";
    KWPI_NexClient client;
    // With no directory value stored, the call fails with -2 and leaves every output buffer as it
    // was.
    EXPECT_FALSE(client.getJobResultsDirectory("c1", directory, user, password, 64));
    EXPECT_EQ(client.lastErrorCode, -2);
    EXPECT_STREQ(directory, "D");

    put(machine, "dJOBRESULTSDIR", "/jr");
    put(machine, "dJOBRESULTSDIR_Username", "0123456789");
    ASSERT_TRUE(client.getJobResultsDirectory("c1", directory, user, password, 64));
    EXPECT_STREQ(directory, "/jr");
    EXPECT_STREQ(user, "0123456789");
    // A username with no stored password still succeeds, and the password buffer comes back empty.
    EXPECT_STREQ(password, "") << "no stored password";

    strcpy(directory, "D");
    strcpy(user, "U");
    strcpy(password, "P");
    // The username has 10 characters and needs 11 bytes with its NUL, so a size of 10 fails. All
    // three buffers stay unchanged, which means the sizes are checked before anything is copied.
    EXPECT_FALSE(client.getJobResultsDirectory("c1", directory, user, password, 10));
    EXPECT_EQ(client.lastErrorCode, -1);
    EXPECT_EQ(client.lastErrorText,
              "Jobresults directory, username or password does not fit into the amount of memory allocated");
    EXPECT_STREQ(directory, "D");
    EXPECT_STREQ(user, "U");
    EXPECT_STREQ(password, "P");

    // The password comes back in its version-3 protected form.
    KWPassword protect;
    char v3[2049];
    // length goes in as the room available and comes back as the number of bytes written.
    unsigned int length = 2048;
    ASSERT_TRUE(protect.encrypt("secret", v3, &length));
    put(machine, "dJOBRESULTSDIR_Password", std::string(v3, length));
    char room[2049];
    // The buffer is sized like v3, so the protected form fits whole; the call returns that form
    // and does not decrypt it.
    ASSERT_TRUE(client.getJobResultsDirectory("c1", directory, user, room, sizeof room));
    EXPECT_EQ(room[0], '3');
    char clear[512];
    unsigned int clearLength = 511;
    ASSERT_TRUE(protect.decrypt(room, clear, &clearLength));
    EXPECT_EQ(std::string(clear, clearLength), "secret");

    // A stored 2 has no client role, so a new client object fails the same call.
    platform("2");
    EXPECT_FALSE(KWPI_NexClient().getJobResultsDirectory("c1", directory, user, room, sizeof room));
}

}  // namespace kwpi_nex_serve_roles_test

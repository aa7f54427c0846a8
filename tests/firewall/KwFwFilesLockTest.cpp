// The lock on the firewall files, the subkey lister and the host and product helpers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "FirewallRegistryFixture.h"
#include "base/ForkChild.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwFilesLock.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"

namespace kw_fw_files_lock_test {

class KwFwFiles : public FirewallRegistryTest {
protected:
    void SetUp() override
    {
        FirewallRegistryTest::SetUp();
        KWPI_Focus::setFocus("Instance001");
    }
    void append(const std::string& text)
    {
        std::ofstream(dir.path() + "/order.txt", std::ios::app) << text << "\n";
    }
};

TEST_F(KwFwFiles, LockWithoutTemporaryDirectoryFails)
{
    try {
        KwFwFilesLock lock;
        FAIL() << "locked without a temporary directory";
    } catch (const KwFwError& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_EQ(e.text, "Failed to retrieve Orvanta Config directory.");
    }
    // The unlock call is given a null handle here and is expected simply to return, as there is no
    // lock to release.
    kwfw_unlock_fw_files(nullptr);
}

TEST_F(KwFwFiles, SecondProcessWaitsForTheFirst)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The lock needs the instance's dORVANTATEMPDIR value; without it, constructing the lock
    // throws, as the previous case shows.
    put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", dir.path().c_str());
    KwFwFilesLock lock;
    // The child blocks in kwfw_lock_fw_files while the parent still holds the lock, so its line
    // can only follow the parent's.
    const pid_t child = StartInChild([&] {
        KwFileLock* held = kwfw_lock_fw_files();
        append("child");
        kwfw_unlock_fw_files(held);
        return 0;
    });
    ASSERT_GT(child, 0);
    // Whatever the child did so far, it cannot have had the lock: it writes only once it holds it.
    append("parent releases");
    // The first reset releases the lock and lets the child go on. The second one, on a lock that
    // is already released, must do nothing.
    lock.reset();
    lock.reset();
    // The child returns 0 only after it has taken the lock, written its line and released the
    // lock.
    EXPECT_EQ(WaitForChild(child), 0);
    std::ifstream in(dir.path() + "/order.txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "parent releases\nchild\n");
}

// A leading "~" names the key under the focused instance, so "~Firewall" lists the subkeys of
// Orvanta/Instance001/Firewall. The names come back space-separated in no fixed order, in a buffer
// the caller frees with free. The count pointer may be null, and a key without subkeys gives ""
// with a count of 0.
TEST_F(KwFwFiles, SubkeyList)
{
    put("Orvanta/Instance001/Firewall/One", "sA", "a");
    put("Orvanta/Instance001/Firewall/Two", "sB", "b");
    put("Plain/Only", "sC", "c");
    int count = -1;
    char* list = kwfw_get_subkey_list("~Firewall", &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 2);
    const std::string names = list;
    free(list);
    EXPECT_TRUE(names == "One Two" || names == "Two One") << names;

    list = kwfw_get_subkey_list("Plain", nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "Only");
    free(list);

    list = kwfw_get_subkey_list("~Firewall/One", &count);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "");
    EXPECT_EQ(count, 0);
    free(list);
}

TEST_F(KwFwFiles, HostProductAndErrorText)
{
    char local[256] = "";
    // The buffer starts zeroed and one byte is held back, so the name stays terminated even when
    // gethostname truncates it.
    ASSERT_EQ(gethostname(local, sizeof local - 1), 0);
    EXPECT_EQ(KwFwUtils::getPhysHostName(), local); // no physical machine configured
    EXPECT_EQ(kwfw_get_producttype(), KWPI_Focus::getProductType());
    errno = ETIMEDOUT;
    // sysError gives the system's message text for the current errno.
    EXPECT_EQ(sysError(), "Connection timed out");
}

}  // namespace kw_fw_files_lock_test

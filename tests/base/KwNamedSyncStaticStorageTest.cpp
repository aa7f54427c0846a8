/*
 * Tests how the shared lock directory is chosen and set up. KwNamedSyncStaticStorage keeps the
 * directory and its .dir_lock path and, through a focus callback whose registration cb_added
 * records, follows the focused instance's temporary directory. It falls back to fallback +
 * "/locks" when there is no focus, the instance directory is missing, or the path would be too
 * long. A refused or failed set-up leaves lock_dir empty and throws, so the next object tries
 * again, while failures during a focus change are logged instead. withoutFocus resets both the
 * focus and the storage.
 */
#include "base/KwNamedSyncStaticStorage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LockDirFixture.h"
#include "Thrown.h"
#include "base/KwNamedMutex.h"
#include "base/KwNamedSemaphore.h"
#include "common/CapturingDebugLog.h"
#include "foundation/KwException.h"

namespace kw_named_sync_static_storage_test {

class LockDirectoryTest : public LockDirFixture {
protected:
    // Forgets the focus and the directory, so the next use falls back.
    void withoutFocus()
    {
        KWPI_Focus::resetForTest();
        KwNamedSyncStaticStorage::resetForTest(fallback.c_str());
    }
};

TEST_F(LockDirectoryTest, FollowsTheFocusedInstance)
{
    EXPECT_TRUE(KwNamedSyncPathIs(lockDir, S_IFDIR));
    // The directory's own lock file is .dir_lock inside it.
    EXPECT_STREQ(KwNamedSyncStaticStorage::lock_dir_lock, (lockDir + "/.dir_lock").c_str());
    EXPECT_TRUE(KwNamedSyncStaticStorage::cb_added);

    std::string other = dir / "temp2";
    useInstanceTemp("Instance002", other);
    KWPI_Focus::setFocus("Instance002");
    // After the focus moves to Instance002, both classes report that instance's locks
    // subdirectory, and new mutexes are made there.
    EXPECT_EQ(KwNamedMutex::getLockDir(), other + "/locks");
    EXPECT_EQ(KwNamedSemaphore::getLockDir(), other + "/locks");
    KwNamedMutex mutex("x");
    EXPECT_TRUE(Exists(other + "/locks/mutex_x.fifo"));
}

// setFocus holds the focus's callback lock while focusChanged takes the directory's guard, so
// setting the directory up must not register the callback under the guard. ThreadSanitizer's
// lock-order check sees the two orders within one program whichever threads take them, as a host
// whose threads recall for two instances would.
TEST_F(LockDirectoryTest, AFocusChangeOfAnotherThreadTakesTheLocksInOneOrder)
{
    KWPI_Focus::resetForTest();
    KwNamedSyncStaticStorage::resetForTest(fallback.c_str());
    // init runs on this thread before another thread changes focus, so the callback is already
    // registered when setFocus calls it.
    KwNamedSyncStaticStorage::init();
    EXPECT_TRUE(KwNamedSyncStaticStorage::cb_added);

    std::string other = dir / "temp5";
    useInstanceTemp("Instance005", other);
    // The focus change on another thread reaches the storage through the callback and moves the
    // directory.
    std::thread changer([] { KWPI_Focus::setFocus("Instance005"); });
    changer.join();
    EXPECT_EQ(KwNamedMutex::getLockDir(), other + "/locks");
}

TEST_F(LockDirectoryTest, FallsBackWithoutAUsableInstanceDirectory)
{
    withoutFocus();
    // With no focus the fallback is used.
    EXPECT_EQ(KwNamedMutex::getLockDir(), fallback + "/locks");

    withoutFocus();
    useInstanceTemp("Instance003", dir / "temp3");
    // The instance's temporary directory is removed before the focus moves to it.
    rmdir((dir / "temp3").c_str());
    KWPI_Focus::setFocus("Instance003");
    EXPECT_EQ(KwNamedMutex::getLockDir(), fallback + "/locks") << "the instance directory is missing";

    // A base longer than 2,016 characters leaves no room for the file names.
    withoutFocus();
    std::string deep = dir.path();
    // Each level adds 201 characters, so the loop stops once the path is longer than 2,016.
    while (deep.size() <= 2016) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    useInstanceTemp("Instance004", deep);
    KWPI_Focus::setFocus("Instance004");
    EXPECT_EQ(KwNamedMutex::getLockDir(), fallback + "/locks");
}

TEST_F(LockDirectoryTest, SharedFallbackMustBeOursAndNoLink)
{
    withoutFocus();
    std::string shared = fallback + "/locks";
    std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
    // The fallback locks path is a symlink to a real directory; it is refused as not a directory
    // instead of being followed.
    ASSERT_EQ(symlink(elsewhere.c_str(), shared.c_str()), 0);
    EXPECT_EQ(Thrown([] { KwNamedMutex m("x"); }),
              "KwNamedSyncStaticStorage::init(): Refusing to use " + shared + ": not a directory");
    EXPECT_FALSE(Exists(elsewhere + "/mutex_x.fifo"));
    EXPECT_STREQ(KwNamedSyncStaticStorage::lock_dir, "") << "nothing is set up from a refused directory";

    ASSERT_EQ(unlink(shared.c_str()), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // Only root can give the directory to another user; a directory owned by another user is
    // refused, and once ownership is restored it is accepted.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Thrown([] { KwNamedSemaphore s("x", 1); }),
                  "KwNamedSyncStaticStorage::init(): Refusing to use " + shared + ": owned by user 65534");
        ASSERT_EQ(chown(shared.c_str(), 0, 0), 0);
    }
    KwNamedSemaphore semaphore("x", 1);
    EXPECT_TRUE(Exists(shared + "/sem_x"));
}

TEST_F(LockDirectoryTest, AFailedSetUpIsTriedAgainByTheNextObject)
{
    withoutFocus();
    ASSERT_EQ(rmdir(fallback.c_str()), 0);
    // A regular file where the fallback directory should be makes creating its locks subdirectory
    // fail.
    WriteWholeFile(fallback, "not a folder");
    std::string failure = "KwNamedSyncStaticStorage::init(): Unable to create " + fallback + "/locks: Not a directory";
    EXPECT_EQ(Thrown([] { KwNamedSyncStaticStorage::init(); }), failure);
    // The failure is not remembered: the next constructor runs the set-up again and throws the
    // same message.
    EXPECT_EQ(Thrown([] { KwNamedMutex m("x"); }), failure);

    ASSERT_EQ(unlink(fallback.c_str()), 0);
    ASSERT_EQ(mkdir(fallback.c_str(), 0755), 0);
    // Once the fallback is a directory again, the set-up succeeds.
    KwNamedMutex mutex("x");
    EXPECT_TRUE(Exists(fallback + "/locks/mutex_x.lock"));
}

TEST_F(LockDirectoryTest, AFocusChangeToAnUnusableDirectoryIsLoggedNotThrown)
{
    ASSERT_EQ(rmdir(fallback.c_str()), 0);
    WriteWholeFile(fallback, "not a folder");
    ScopedCapturingDebugLog log;
    KWPI_Focus::setFocus("Instance009");  // no temporary directory: the fallback, which fails
    bool logged = false;
    for (const CapturedLine& line : log->Lines())
        logged = logged || line.text.find("Unable to create " + fallback + "/locks") != std::string::npos;
    EXPECT_TRUE(logged);
    // The failed change leaves no directory set.
    EXPECT_STREQ(KwNamedSyncStaticStorage::lock_dir, "");
}

}  // namespace kw_named_sync_static_storage_test

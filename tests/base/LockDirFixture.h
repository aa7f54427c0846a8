#pragma once
// Puts the lock directory of named mutexes and semaphores into a temporary folder of the test:
// the test's own registry names that folder as the temporary directory of a focused instance.
// The shared fallback under /tmp is replaced by a folder of the test too.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "base/KwRegKey.h"
#include "base/KWPI_Focus.h"

class LockDirFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedRoot = KWNROOTREG();
        KWNROOTREG() = dir / "registry";
        mkdir(KWNROOTREG().c_str(), 0755);
        KWPI_Focus::resetForTest();
        mkdir(fallback.c_str(), 0755);
        KwNamedSyncStaticStorage::resetForTest(fallback.c_str());
        useInstanceTemp("Instance001", instanceTemp);
        KWPI_Focus::setFocus("Instance001");
        lockDir = KwNamedSyncStaticStorage::lockDirectory();
        ASSERT_EQ(lockDir, instanceTemp + "/locks");
    }
    void TearDown() override
    {
        KWPI_Focus::resetForTest();
        KwNamedSyncStaticStorage::resetForTest();
        KWNROOTREG() = savedRoot;
    }

    // Makes folder (created when missing) the temporary directory of the instance.
    void useInstanceTemp(const char* instance, const std::string& folder)
    {
        mkdir(folder.c_str(), 0755);
        KwRegKey key(true);
        key.open((std::string("Orvanta/") + instance + "/Base").c_str(), false);
        key.setValue("dORVANTATEMPDIR", folder.c_str());
    }

    std::string path(const std::string& name) const { return lockDir + "/" + name; }

    TempDir dir;
    std::string fallback = dir / "tmp";
    std::string instanceTemp = dir / "temp";
    std::string lockDir;
    std::string savedRoot;
};

inline bool Exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// The permission bits of path.
inline unsigned ModeOf(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

inline ino_t InodeOf(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The end of a process that used the crypto library: the system's static teardown unloads the
// library after the library's own static destructors may have run.
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcHash.h"
#include "crypto/Kwcl.h"

namespace kwc_teardown_test {

using cryptotest::LoadedLibraryTest;

struct Ending {
    int status = -1;
    std::string output;
};

// Runs the exit program in the test's working directory (which holds libkwcl.so).
Ending runExitProgram(const char* mode)
{
    Ending ending;
    std::string command = std::string("'") + KWC_EXIT_AFTER_USE + "' " + mode + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return ending;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        ending.output.append(buffer, n);
    ending.status = pclose(pipe);
    return ending;
}

using KwcTeardown = LoadedLibraryTest;

TEST_F(KwcTeardown, AProcessThatUsedTheLibraryEndsCleanly)
{
    // Returning from main; finalising the library through its own entry point first; unloading
    // it through the loader first.
    for (const char* mode : {"use", "kwcl-destroy", "unload"}) {
        Ending ending = runExitProgram(mode);
        ASSERT_TRUE(WIFEXITED(ending.status)) << mode << " ended by signal\n" << ending.output;
        EXPECT_EQ(WEXITSTATUS(ending.status), 0) << mode << "\n" << ending.output;
    }
}

TEST_F(KwcTeardown, ObjectsThatOutliveTheLibraryLeaveItAlone)
{
    // Their contexts went with the library; their destructors must not call into it.
    auto cipher = std::make_unique<KwcAES>();
    auto hash = std::make_unique<KwcSHA256>();
    Kwcl::destroy();
    cipher.reset();
    hash.reset();
    EXPECT_FALSE(Kwcl::isLoaded());
}

TEST_F(KwcTeardown, TheGeneratorOfAnEarlierLoadIsMadeAgain)
{
    unsigned char buffer[16];
    Kwc::getRand(buffer, sizeof buffer);
    const unsigned firstLoad = Kwcl::loadCount();
    Kwcl::destroy();
    // The next use loads the library again and makes a generator of that load.
    Kwc::getRand(buffer, sizeof buffer);
    Kwc::seedRand(buffer, sizeof buffer);
    EXPECT_EQ(Kwcl::loadCount(), firstLoad + 1);
    EXPECT_TRUE(Kwcl::isCurrentLoad(Kwcl::loadCount()));
    EXPECT_FALSE(Kwcl::isCurrentLoad(firstLoad));
}

}  // namespace kwc_teardown_test

// The end of a process that used the crypto library: the system's static teardown unloads the
// library after the library's own static destructors may have run.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"

namespace {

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

}  // namespace

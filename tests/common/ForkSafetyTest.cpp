// The fork guard (common/ForkSafety.h): a child that runs our code is forked only in a case's
// fresh process, and a thread of the test counts as not running only while it is found blocked
// where the test parked it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/ChildRun.h"
#include "common/Emulation.h"
#include "common/ForkSafety.h"

namespace fork_safety_test {

TEST(ForkSafety, AForkOutsideAFreshProcessIsRefused)
{
    // Cases run before this one may have left threads behind, whatever this one does.
    EXPECT_FALSE(kwtest::InFreshProcess());
    EXPECT_NE(kwtest::WhyNotForkNow().find("ForkSafety.AForkOutsideAFreshProcessIsRefused does not run in a fresh "
                                           "process of its own"),
              std::string::npos);
}

TEST(ForkSafety, OnlyAThreadFoundWhereItWasParkedIsLeftOut)
{
    KW_CASE_IN_FRESH_PROCESS();
    EXPECT_EQ(kwtest::WhyNotForkNow(), "");
    int first[2];
    int second[2];
    ASSERT_EQ(pipe(first), 0);
    ASSERT_EQ(pipe(second), 0);
    std::atomic<long> tid{0};
    std::atomic<bool> go{false};
    std::thread thread([&] {
        tid = kwtest::OwnThreadId();
        while (!go)
            ;
        char byte = 0;
        (void)!read(first[0], &byte, 1);
        (void)!read(second[0], &byte, 1);
    });
    while (tid == 0)
        std::this_thread::yield();
    // Running: counted, however it is named.
    EXPECT_EQ(kwtest::OtherThreads(), 1);
    EXPECT_EQ(kwtest::OtherThreads({{tid, first[0]}}), 1);
    go = true;
    // Parked in read() on the first pipe: left out when named with that descriptor (the guard
    // waits for it to get there), counted when named with another or as waiting on a futex.
    EXPECT_EQ(kwtest::WhyNotForkNow({{tid, first[0]}}), "");
    EXPECT_EQ(kwtest::OtherThreads({{tid, second[0]}}), 1);
    EXPECT_EQ(kwtest::OtherThreads({{tid, -1}}), 1);
    EXPECT_EQ(kwtest::OtherThreads({{tid + 1000000, first[0]}}), 1);
    // Moved on to the second pipe.
    ASSERT_EQ(write(first[1], "x", 1), 1);
    EXPECT_EQ(kwtest::WhyNotForkNow({{tid, second[0]}}), "");
    ASSERT_EQ(write(second[1], "x", 1), 1);
    thread.join();
    EXPECT_EQ(kwtest::WhyNotForkNow(), "");
    for (int fd : {first[0], first[1], second[0], second[1]})
        close(fd);
}

// Under the emulator a child forked beside a thread that held one of the emulator's own locks
// waited for ever before its exec. The main starts a program that was started without the
// settings that keep the emulator from taking those locks (by hand, say) again with them; outside
// the emulator it leaves the environment as it found it.
TEST(ForkSafety, AProgramStartedWithoutTheEmulatorsForkSafeSettingsHasThemExactlyUnderTheEmulator)
{
    if (getenv("KW_TEST_STARTED_WITHOUT_EMULATOR_SETTINGS") != nullptr) {
        const bool emulated = kwtest::RunsUnderUserModeEmulator();
        EXPECT_EQ(kwtest::EmulatorSlicesForkSafely(), emulated)
            << (getenv("G_SLICE") ? getenv("G_SLICE") : "G_SLICE unset");
        EXPECT_EQ(kwtest::EmulatorLooksPathsUpForkSafely(), emulated)
            << (getenv("QEMU_LD_PREFIX") ? getenv("QEMU_LD_PREFIX") : "QEMU_LD_PREFIX unset");
        return;
    }
    std::vector<std::string> dropped = kwtest::ParentRunVariables();
    dropped.push_back("G_SLICE");
    dropped.push_back("QEMU_LD_PREFIX");
    const kwtest::ChildRun run = kwtest::RunChild(
        kwtest::OwnProgram(), {"--gtest_filter=" + kwtest::CurrentCase(), "--gtest_color=no"}, dropped,
        {"KW_TEST_STARTED_WITHOUT_EMULATOR_SETTINGS=1",
         "KW_TEST_CASE_SECONDS=" + std::to_string(kwtest::ChildCaseLimitSeconds())});
    EXPECT_TRUE(kwtest::RanOneCaseThatPassed(run));
}

}  // namespace fork_safety_test

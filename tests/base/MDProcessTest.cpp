/*
 * Checks MDProcess, which holds a process id, a start time in whole seconds and a name, against
 * four processes: the calling one, a forked child renamed with prctl, an id no process has, and
 * the unset id. NamedChild keeps its child blocked in receive so that it stays alive while it is
 * examined. Its constructor waits for the child's 'n', so the new name is in place before any
 * lookup.
 */
#include "base/MachDep/MDProcess.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ForkedPeer.h"
#include "process/UXService.h"

namespace md_process_test {

// A child whose /proc/<pid>/comm reads "bash\n", waiting until it is let go.
class NamedChild {
public:
    NamedChild()
        : peer([](ForkedPeer& self) {
              prctl(PR_SET_NAME, "bash", 0, 0, 0);
              self.send('n');
              self.receive();
              return 0;
          })
    {
        EXPECT_EQ(peer.receive(), 'n');
    }
    ForkedPeer peer;
};

TEST(MDProcessTest, IdentityOfTheCallingProcess)
{
    MDProcess self;
    EXPECT_EQ(self.getProcessId(), 0);
    self.setProcessInfo();
    EXPECT_EQ(self.getProcessId(), getpid());
    // The start time from UXService is divided by 1000000 to match the whole seconds kept here.
    EXPECT_EQ(static_cast<uint64_t>(self.getStartTime().tv_sec), UXService::getProcessStartTime(getpid()) / 1000000);
    EXPECT_EQ(self.getStartTime().tv_nsec, 0);
    EXPECT_STREQ(self.getProcessName(), "test_base");
    EXPECT_TRUE(self.isAlive());
}

TEST(MDProcessTest, NameAndStartTimeOfAnotherProcess)
{
    KW_CASE_IN_FRESH_PROCESS();
    NamedChild child;
    MDProcess other(static_cast<long long>(child.peer.pid()));
    EXPECT_STREQ(other.getProcessName(), "bash") << "the newline of comm is dropped";
    timespec start {};
    EXPECT_TRUE(other.getRunningProcessStartTime(start));
    EXPECT_EQ(start.tv_sec, other.getStartTime().tv_sec);
    EXPECT_TRUE(other.isAlive());

    EXPECT_TRUE(other.kill()) << "does nothing";
    EXPECT_TRUE(other.isAlive());
    // The child ends only on terminate, after which it exits as 128 plus SIGKILL.
    EXPECT_TRUE(other.terminate());
    EXPECT_EQ(child.peer.wait(), 128 + SIGKILL);
    EXPECT_FALSE(other.isAlive());
    EXPECT_FALSE(other.terminate());
}

TEST(MDProcessTest, AMissingProcessKeepsTheDefaults)
{
    // 0x7FFFFFF0 is above the largest pid_max Linux allows, so no process answers.
    MDProcess missing(static_cast<long long>(0x7FFFFFF0));
    EXPECT_STREQ(missing.getProcessName(), "todo");
    EXPECT_EQ(missing.getStartTime().tv_sec, 0);
    timespec start {};
    EXPECT_FALSE(missing.getRunningProcessStartTime(start));
    EXPECT_FALSE(missing.isAlive());
}

TEST(MDProcessTest, NoIdNamesNoProcessGroup)
{
    MDProcess unset;
    EXPECT_FALSE(unset.isAlive());
    EXPECT_FALSE(unset.terminate()) << "kill(0) would end the caller's whole process group";
    // static_cast<unsigned>(-1) is all ones, which kill would read as -1, meaning every process
    // the caller may signal; terminate refuses it as it refuses 0.
    MDProcess negative(static_cast<unsigned>(-1), 0, 0, "all");
    EXPECT_FALSE(negative.terminate());
}

TEST(MDProcessTest, EqualityAndAssignmentIgnoreTheName)
{
    // Equality compares the id and the two numbers only, so a and b match despite their names.
    MDProcess a(42, 100, 5, "alpha");
    MDProcess b(42, 100, 5, "beta");
    MDProcess c(42, 101, 5, "alpha");
    MDProcess d(42, 100, 6, "alpha");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(a == d);

    c = a;
    EXPECT_TRUE(c == a);
    EXPECT_STREQ(c.getProcessName(), "alpha");
    b = c;
    EXPECT_STREQ(b.getProcessName(), "beta") << "assignment keeps the name";

    std::string longName(300, 'n');
    // A 300-character name is cut to 255.
    MDProcess cut(1, 0, 0, longName.c_str());
    EXPECT_EQ(strlen(cut.getProcessName()), 255U);
}

}  // namespace md_process_test

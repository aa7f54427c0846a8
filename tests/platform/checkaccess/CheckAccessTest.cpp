// The access-check program: the user's identity taken, writable and creatable paths allowed,
// refusals named on standard error with the two texts the receiving side looks for.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ChildWait.h"
#include "common/TempFolder.h"

namespace check_access_test {

// exitCode stays -1 when the pipe, fork, read or reap fails, or when the child ends by a signal.
// Any of these fails the exit-code checks.
struct CheckRun {
    int exitCode = -1;
    std::string standardError;
};

// Runs the program with args and collects its exit code and standard error.
CheckRun Check(const std::vector<std::string>& args)
{
    CheckRun run;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return run;
    // Built before the fork: until its exec the child makes system calls only.
    std::vector<char*> argv;
    // The copies keep the strings alive until after the exec, and &s[0] gives the mutable char*
    // that execv takes.
    std::string program = KW_CHECK_ACCESS_PROGRAM;
    argv.push_back(&program[0]);
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Only standard error goes into the pipe. Both original ends are closed so that the
        // parent's read sees end of file once the child exits.
        dup2(pipeEnds[1], 2);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execv(argv[0], argv.data());
        // _exit skips the test framework's exit handlers in the child, and 99 differs from the
        // codes 0, 1 and 2 that the tests expect.
        _exit(99);
    }
    // Without closing its own write end, the parent would never see end of file on the pipe.
    close(pipeEnds[1]);
    int status = 0;
    // Reading comes before reaping, so a child that fills the pipe can still finish. The && chain
    // skips the reap when the read fails.
    const bool ended = child > 0 &&
                       kwtest::ReadFromChildWithin(pipeEnds[0], &run.standardError, child, "the access check") &&
                       kwtest::ReapWithin(child, &status, "the access check");
    close(pipeEnds[0]);
    if (ended && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

std::string CurrentUser()
{
    const passwd* pw = getpwuid(getuid());
    // A user without a passwd entry gives an empty name, which the first test rejects.
    return pw != nullptr ? pw->pw_name : "";
}

bool Has(const CheckRun& run, const char* text)
{
    return run.standardError.find(text) != std::string::npos;
}

class CheckAccessTest : public ::testing::Test {
protected:
    kwtest::TempFolder m_folder;
};

TEST_F(CheckAccessTest, OwnUserMayWriteFilesAndCreateThemInFolders)
{
    const std::string user = CurrentUser();
    ASSERT_FALSE(user.empty());
    std::ofstream(m_folder / "present.txt") << "x";
    // The three paths are an existing file, a new file in an existing folder, and a new file under
    // two folders not yet created. All three must be allowed.
    for (const std::string& path : {m_folder / "present.txt", m_folder / "new.txt", m_folder / "a/b/new.txt"}) {
        SCOPED_TRACE(path);
        const CheckRun run = Check({user, path});
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_TRUE(run.standardError.empty());
    }
}

TEST_F(CheckAccessTest, RefusalsNameTheirReason)
{
    const std::string user = CurrentUser();
    std::ofstream(m_folder / "file") << "x";
    const struct {
        std::string user;
        std::string path;
        const char* text;
    } cases[] = {
        {"kw-no-such-user-7", m_folder / "a.txt", "Cannot impersonate"},
        {user, m_folder / "file/a.txt", "cannot write to"},
        {user, m_folder.path(), "cannot write to"},
    };
    // The cases are an unknown user, a path that runs through a regular file, and the folder
    // itself rather than a file in it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const CheckRun run = Check({c.user, c.path});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(Has(run, c.text)) << run.standardError;
    }
}

TEST_F(CheckAccessTest, OtherUsersRightsAreThoseOfThatUser)
{
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody on this machine";
    const std::string closed = m_folder / "closed";
    const std::string open = m_folder / "open";
    // mkdir is subject to the umask, so chmod sets 0777 exactly. The parent is opened to 0755 so
    // that nobody can reach both folders.
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(m_folder.path().c_str(), 0755), 0);
    // Only root can take on another user's identity.
    if (getuid() != 0) {
        // Without the right to change identity, nobody's rights cannot be tried.
        const CheckRun run = Check({"nobody", open + "/a.txt"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(Has(run, "Cannot impersonate")) << run.standardError;
        return;
    }
    CheckRun run = Check({"nobody", closed + "/a.txt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Has(run, "cannot write to")) << run.standardError;
    run = Check({"nobody", open + "/a.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
}

TEST_F(CheckAccessTest, WrongCallIsAUsageError)
{
    // A single argument is a wrong call: exit 2 and the usage line.
    const CheckRun run = Check({"only-a-user"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(Has(run, "usage: kw_check_access <user> <path>"));
}

}  // namespace check_access_test

// Renaming clients and tunnel daemon hosts in the firewall files, and the tunnel port conflicts
// between the instances of a machine, over fixture folders and a registry of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "FirewallRegistryFixture.h"
#include "common/CapturingDebugLog.h"
#include "firewall/KwFwClient.h"

namespace kw_fw_rename_test {

// Returns the whole file as bytes, or an empty string when nothing can be read.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses lstat so that a symbolic link counts as existing even when its target does not, which lets
// the /dev/full work-file link be checked for removal.
bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Follows links and gives 0 when the path cannot be stat'ed; a changed inode shows a file was
// replaced rather than written in place.
ino_t Inode(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class KwFwRename : public FirewallInstanceTest {
protected:
    // Points the instance's temporary directory at a folder of the test's own; the rewrites take
    // their lock there, and without it nothing is rewritten.
    void SetUp() override
    {
        FirewallInstanceTest::SetUp();
        put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", temp.path().c_str());
    }
    // Writes a file into the fixture's folder and returns its path.
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // True only for a captured line equal to the whole text.
    bool Logged(const std::string& text)
    {
        for (const CapturedLine& line : log.Lines()) {
            if (line.text == text)
                return true;
        }
        return false;
    }
    // Counts captured lines that start with 'ERROR: '.
    int Errors()
    {
        int count = 0;
        for (const CapturedLine& line : log.Lines())
            count += line.text.compare(0, 7, "ERROR: ") == 0;
        return count;
    }

    kwtest::TempFolder temp;
    CapturingDebugLog log{10};
};

TEST_F(KwFwRename, ClientNameChangesInOutgoingRoutesOfEveryFile)
{
    // Only routes after an '[outgoing]' header at the start of a line change; the indented header,
    // [general] and [incoming] lines only lose trailing blanks. In that section leading blanks go,
    // runs of blanks become one space, and the first two fields and a 'proxy=' value equal to the
    // old name in any case are replaced, but not 'Proxy=' or 'older'.
    const std::string config = Write("FwConfig.txt",
                                     "# old header   \n"
                                     "[general] \t\n"
                                     "old peer proxy=old   \n"
                                     "  [outgoing]\n"
                                     "old peer\n"
                                     "[outgoing]  \n"
                                     "  Old   OLD\ttype=ondemand   proxy=oLd  Proxy=old kwfwd=h:8403  \n"
                                     "me   other type=ondemand\n"
                                     "#  a   comment\n"
                                     "lonely   \n"
                                     "\n"
                                     "me old proxy=older\n"
                                     "[incoming]\n"
                                     "old peer  \n");
    Write("FwConfigInstall.txt", "[outgoing]\nme OLD kwfwd=h:8403");
    // Kept to show after the call that the file was replaced by a new one.
    const ino_t before = Inode(config);

    KwFwClient::changeClientNameInFiles("old", "New", folder.path());

    EXPECT_EQ(Read(config), "# old header\n"
                            "[general]\n"
                            "old peer proxy=old\n"
                            "  [outgoing]\n"
                            "old peer\n"
                            "[outgoing]\n"
                            "New New type=ondemand proxy=New Proxy=old kwfwd=h:8403\n"
                            "me other type=ondemand\n"
                            "# a comment\n"
                            "lonely\n"
                            "\n"
                            "me New proxy=older\n"
                            "[incoming]\n"
                            "old peer\n");
    // The install file had no final newline and gets one; the absent FwConfigLocal.txt is not
    // created.
    EXPECT_EQ(Read(folder / "FwConfigInstall.txt"), "[outgoing]\nme New kwfwd=h:8403\n");
    // Replaced by a rename, and no work file or missing file left behind.
    EXPECT_NE(Inode(config), before);
    EXPECT_FALSE(Exists(config + ".tmp"));
    EXPECT_FALSE(Exists(folder / "FwConfigLocal.txt"));
    EXPECT_FALSE(Exists(folder / "FwConfigLocal.txt.tmp"));

    // The logged counts are replaced names, not lines: three on the first changed route and one on
    // 'me old' make 4 in FwConfig.txt.
    const std::string op = "KwFwClient::changeClientNameInFiles(): ";
    EXPECT_TRUE(Logged(op + "Changing \"old\" to \"New\" in local FW Config Files ..."));
    EXPECT_TRUE(Logged(op + "Changed 4 routes in FwConfig.txt"));
    EXPECT_TRUE(Logged(op + "Changed 1 routes in FwConfigInstall.txt"));
    EXPECT_EQ(Errors(), 0);
}

TEST_F(KwFwRename, TwoArgumentFormsWorkInTheConfigurationDirectory)
{
    // The two-argument forms rewrite the files of the configuration directory, and 'OLD' matches
    // 'old' regardless of case.
    const std::string path = Write("FwConfigLocal.txt", "[outgoing]\nme  old\n");
    KwFwClient::changeClientNameInFiles("OLD", "mid");
    EXPECT_EQ(Read(path), "[outgoing]\nme mid\n");
    KwFwClient::changeLocalClientNameInFiles("mid", "last");
    EXPECT_EQ(Read(path), "[outgoing]\nme last\n");
}

TEST_F(KwFwRename, NoNameOrNoLockLeavesTheFilesAlone)
{
    const std::string text = "[outgoing]\nold  peer   \n";
    const std::string path = Write("FwConfig.txt", text);
    // An empty new name, a null old name or an empty old host name leaves the files unchanged and
    // logs no error.
    KwFwClient::changeClientNameInFiles("old", "", folder.path());
    KwFwClient::changeClientNameInFiles(nullptr, "new", folder.path());
    KwFwClient::changeHostNameInFiles("", "new");
    EXPECT_EQ(Read(path), text);
    EXPECT_EQ(Errors(), 0);

    // The files are only touched under the lock: without its directory nothing is rewritten.
    put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", "");
    // Directories are kept once found, so the cache is cleared for the empty temporary directory
    // to be seen.
    kwfw_reset_dirs_for_test();
    KwFwClient::changeClientNameInFiles("old", "new", folder.path());
    EXPECT_EQ(Read(path), text);
    EXPECT_TRUE(Logged("ERROR: KwFwClient::changeClientNameInFiles(): Failed to retrieve Orvanta Config directory."));
}

TEST_F(KwFwRename, HostNameChangesTheFirstKwfwdOfARoute)
{
    // In outgoing routes a 'kwfwd=' option whose host before the colon equals the old name in any
    // case gets the new host, its option name written in lower case. Of two matching options only
    // the first changes, 'oldhostx' is no match, the [general] line stays, and blanks inside a
    // route are kept while trailing ones go.
    const std::string path = Write("FwConfig.txt",
                                   "[general]\n"
                                   "x KWFWD=OldHost:8403\n"
                                   "[outgoing]\n"
                                   "me  you\tKWFWD=OldHost:8403 x  \n"
                                   "a b kwfwd=oldhost:1 kwfwd=OLDHOST:2\n"
                                   "a b kwfwd=oldhostx:1 kwfwd=old:3\n");
    KwFwClient::changeHostNameInFiles("oldhost", "NewHost");
    EXPECT_EQ(Read(path), "[general]\n"
                          "x KWFWD=OldHost:8403\n"
                          "[outgoing]\n"
                          "me  you\tkwfwd=NewHost:8403 x\n"
                          "a b kwfwd=NewHost:1 kwfwd=OLDHOST:2\n"
                          "a b kwfwd=oldhostx:1 kwfwd=old:3\n");
    EXPECT_TRUE(Logged("KwFwClient::changeHostNameInFiles(): Changing \"oldhost\" to \"NewHost\" in local FW Config "
                       "Files ..."));
    EXPECT_EQ(Errors(), 0);
}

TEST_F(KwFwRename, OverlongLinesPassThroughWhole)
{
    // Longer than the 65,535 bytes a line may hold, trailing blanks and a matching name included.
    const std::string longLine = "old old " + std::string(70000, 'x') + "   \n";
    // Exactly the longest line: still a route line.
    const std::string longest = "old peer " + std::string(65535 - 10 - 1, 'y') + " \n";
    // 'old peer ' is 9 bytes, the run of y 65,524 and ' \n' 2, so the line is 65,535 bytes with
    // its newline.
    ASSERT_EQ(longest.size(), 65535u);
    const std::string path = Write("FwConfig.txt", "[outgoing]\n" + longLine + longest + "old  z\n");
    KwFwClient::changeClientNameInFiles("old", "new", folder.path());
    // The overlong line comes out unchanged, trailing blanks and names included, while the longest
    // line loses its trailing blank and has its name replaced.
    EXPECT_EQ(Read(path), "[outgoing]\n" + longLine + "new peer " + std::string(65535 - 10 - 1, 'y') + "\nnew z\n");
    // Two names were replaced: one on the longest line and one on 'old  z'.
    EXPECT_TRUE(Logged("KwFwClient::changeClientNameInFiles(): Changed 2 routes in FwConfig.txt"));
}

TEST_F(KwFwRename, AFailedWriteKeepsTheFile)
{
    // The work file leads to a device that is always full: the rewrite cannot be completed.
    const std::string text = "[outgoing]\nold peer\n";
    const std::string path = Write("FwConfig.txt", text);
    // A work-file link to /dev/full makes each write to it fail with no space left.
    ASSERT_EQ(symlink("/dev/full", (path + ".tmp").c_str()), 0);
    KwFwClient::changeClientNameInFiles("old", "new", folder.path());
    EXPECT_EQ(Read(path), text);
    EXPECT_TRUE(Logged("ERROR: KwFwClient::changeClientNameInFiles(): Couldn't write to " + path +
                       ".tmp: No space left on device"));
    // The work file is removed after the failure; Exists uses lstat, so this checks that the link
    // itself is gone.
    EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST_F(KwFwRename, FilesThatCannotBeOpenedOrReadAreLoggedAndSkipped)
{
    const std::string text = "[outgoing]\nold peer\n";
    const std::string path = folder / "FwConfig.txt";
    const std::string op = "ERROR: KwFwClient::changeClientNameInFiles(): ";
    // Each case turns FwConfig.txt or its work file into something that cannot be opened or read,
    // then checks the logged error and that FwConfigInstall.txt is still rewritten.
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string line;
        bool fileKept;  // FwConfig.txt is a file that must keep its text
    } cases[] = {
        {"a link to itself", [&] { symlink(path.c_str(), path.c_str()); },
         op + "Couldn't open " + path + " for reading: Too many levels of symbolic links", false},
        {"a folder", [&] { mkdir(path.c_str(), 0755); }, op + "Couldn't read " + path + ": Is a directory", false},
        {"a folder as work file", [&] { Write("FwConfig.txt", text); mkdir((path + ".tmp").c_str(), 0755); },
         op + "Couldn't open " + path + ".tmp for writing: Is a directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const std::string install = Write("FwConfigInstall.txt", text);
        KwFwClient::changeClientNameInFiles("old", "new", folder.path());
        EXPECT_TRUE(Logged(c.line));
        if (c.fileKept) {
            EXPECT_EQ(Read(path), text);
        }
        // The other files are still rewritten.
        EXPECT_EQ(Read(install), "[outgoing]\nnew peer\n");
        // Each removal undoes one case's leftover; the calls that do not apply fail and their
        // results are ignored.
        rmdir((path + ".tmp").c_str());
        rmdir(path.c_str());
        unlink(path.c_str());
    }
}

// --- Tunnel port conflicts -----------------------------------------------------------------------

class KwFwConflicts : public FirewallInstanceTest {
protected:
    // Another instance with its base folder (empty: none) and platform type (null: none).
    void Instance(const std::string& name, const std::string& base, const char* platformType)
    {
        // Stores the instance's base folder and, when given, its platform type under its Base key.
        const std::string key = "Orvanta/" + name + "/Base";
        put(key, "dBASEHOME", base.c_str());
        if (platformType != nullptr)
            put(key, "nPLATTYPE", platformType);
    }
    std::string Candidate(const std::string& text)
    {
        // Writes the candidate configuration to be checked into the fixture's folder and returns
        // its path.
        const std::string path = folder / "candidate.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Base folders for the other instances.
    kwtest::TempFolder other;
    kwtest::TempFolder third;
    CapturingDebugLog log{10};
};

TEST_F(KwFwConflicts, CollisionsWithOtherInstances)
{
    // With no files only platform type '3' clashes, at 8403; 9010-9020 meets 9015-9030 first at
    // 9015; a port in FwConfig.txt counts as well as the install file; 8999 and 9031 lie just
    // outside 9000-9030.
    const struct {
        const char* name;
        const char* candidate;
        const char* platformType;  // of Instance002
        const char* install;       // its FwConfigInstall.txt (null: none)
        const char* config;        // its FwConfig.txt (null: none)
        int port;                  // -1: no conflict
        const char* instance;
    } cases[] = {
        {"8403 against a management server without tunnel ports", "[incoming]\ntunnel_ports=8400-8405\n", "3",
         nullptr, nullptr, 8403, "Instance002"},
        {"8403 against a plain client", "[incoming]\ntunnel_ports=8403\n", "2", nullptr, nullptr, -1, ""},
        {"8403 without a platform type", "[incoming]\ntunnel_ports=8403\n", nullptr, nullptr, nullptr, -1, ""},
        {"inside a range of the install file", "[incoming]\ntunnel_ports=9000,9010-9020\n", "0",
         "[incoming]\ntunnel_ports=9015-9030\n", nullptr, 9015, "Instance002"},
        {"the two files merged", "[incoming]\ntunnel_ports=9100\n", "0", "[incoming]\ntunnel_ports=9000\n",
         "[incoming]\ntunnel_ports=9100\n", 9100, "Instance002"},
        {"next to a range", "[incoming]\ntunnel_ports=8999,9031\n", "0", "[incoming]\ntunnel_ports=9000-9030\n",
         nullptr, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the last case's platform type and files, so a case with none really has none.
        put("Orvanta/Instance002/Base", "dBASEHOME", other.path().c_str());
        KwRegKey handle(true);
        handle.open("Orvanta/Instance002/Base", false);
        handle.delValue("nPLATTYPE");
        Instance("Instance002", other.path(), c.platformType);
        unlink((other / "FwConfigInstall.txt").c_str());
        unlink((other / "FwConfig.txt").c_str());
        if (c.install != nullptr)
            std::ofstream(other / "FwConfigInstall.txt") << c.install;
        if (c.config != nullptr)
            std::ofstream(other / "FwConfig.txt") << c.config;

        int port = -1;
        std::string instance;
        const KwFwError error = KwFwClient::checkTunnelPortConflicts(Candidate(c.candidate).c_str(), &port, &instance);
        // A conflict is not an error: the code stays 0 and the text empty.
        EXPECT_EQ(error.code, 0);
        EXPECT_EQ(error.text, "");
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(instance, c.instance);
    }
}

TEST_F(KwFwConflicts, InstancesWithoutBaseAreSkippedAndTheFirstCollisionWins)
{
    // Instance002 has no base folder and is skipped; Instance003 and Instance004 both clash at
    // 8403, and only Instance003 is reported.
    Instance("Instance002", "", "1");
    Instance("Instance003", third.path(), "1");
    Instance("Instance004", other.path(), "1");
    // Start values that show whether the call writes its outputs.
    int port = 7;
    std::string instance = "untouched";
    EXPECT_EQ(KwFwClient::checkTunnelPortConflicts(Candidate("[incoming]\ntunnel_ports=8403\n").c_str(), &port,
                                                   &instance)
                  .code,
              0);
    EXPECT_EQ(port, 8403);
    EXPECT_EQ(instance, "Instance003");
}

TEST_F(KwFwConflicts, OnlyTheCurrentInstanceOrNoneOrABadCandidate)
{
    // Instance001 is the current one, a management server with the same tunnel ports.
    put("Orvanta/Instance001/Base", "nPLATTYPE", "1");
    std::ofstream(folder / "FwConfig.txt") << "[incoming]\ntunnel_ports=8403\n";
    int port = 7;
    std::string instance = "untouched";
    const std::string candidate = Candidate("[incoming]\ntunnel_ports=8403\n");
    // The current instance's own ports are not compared with the candidate, so nothing collides.
    KwFwError error = KwFwClient::checkTunnelPortConflicts(candidate.c_str(), &port, &instance);
    EXPECT_EQ(error.code, 0);
    // With no conflict the outputs keep their start values.
    EXPECT_EQ(port, 7);
    EXPECT_EQ(instance, "untouched");

    const std::string missing = folder / "missing.txt";
    // A candidate file that cannot be parsed fails with -1 and names the path.
    error = KwFwClient::checkTunnelPortConflicts(missing.c_str(), &port, &instance);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Couldn't parse " + missing);

    // No instance key at all.
    kwtest::TempFolder empty;
    // A registry with no instance key at all is an error, and the port stays untouched.
    kwtest::UseOwnRegistry(empty.path());
    error = KwFwClient::checkTunnelPortConflicts(candidate.c_str(), &port, &instance);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Couldn't find any instance");
    EXPECT_EQ(port, 7);
}

}  // namespace kw_fw_rename_test

// The iSCSI initiator handling against a test "iscsiadm" on PATH that prints canned discovery
// and session output and records every argument vector it is started with; and the FC loop
// initialisation against a fixture class directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "StSocketFixture.h"
#include "scsi/iscsi_tgt_mgr.h"

namespace scsitest {
namespace iscsi_tgt_mgr_test {

class IscsiTest : public StSocketFixture {
protected:
    void SetUp() override
    {
        StSocketFixture::SetUp();
        const std::string bin = Dir("bin");
        WriteText(bin + "/iscsiadm",
                  "#!/bin/sh\n"
                  "d='" + m_dir.path() + "'\n"
                  "{ printf 'CALL'; for a in \"$@\"; do printf ' <%s>' \"$a\"; done; echo; } >> \"$d/calls.log\"\n"
                  "case \"$2\" in\n"
                  "  discovery) cat \"$d/discovery.out\" 2>/dev/null ;;\n"
                  "  session) cat \"$d/session.out\" 2>/dev/null ;;\n"
                  "  node) if [ -f \"$d/fail\" ]; then echo 'node refused' >&2; exit 5; fi ;;\n"
                  "esac\n"
                  "exit 0\n",
                  true);
        // An unset PATH is saved as empty. TearDown restores the saved value, so the later tests
        // do not find the script.
        const char* path = getenv("PATH");
        m_path = path ? path : "";
        setenv("PATH", (bin + ":" + m_path).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", m_path.c_str(), 1);
        StSocketFixture::TearDown();
    }
    void Discovery(const std::string& text) { WriteText(m_dir / "discovery.out", text); }
    void Sessions(const std::string& text) { WriteText(m_dir / "session.out", text); }
    // The node commands the tool was given, in order.
    std::vector<std::string> NodeCalls()
    {
        std::vector<std::string> calls;
        std::istringstream lines(ReadText(m_dir / "calls.log"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("<node>") != std::string::npos)
                calls.push_back(line);
        }
        return calls;
    }

    iscsi_tgt_mgr m_mgr;
    std::string m_path;
};

// Each line is split at its first blank, and the name has spaces, tabs and the CR trimmed. A line
// with no blank is logged and skipped, yet the call still returns 0. The list is cleared first, so
// "stale" is gone. The tool runs once, with "-m discovery -t st -p" and the host.
TEST_F(IscsiTest, DiscoveryParsesTargetNamesAndReportsBadLines)
{
    Discovery("10.1.1.1:3260,1 iqn.2001-04.com.example:disk1 \t\r\nnoblankhere\n10.1.1.1:3260,1   iqn.b\n");
    std::string host = "storage1";
    std::list<std::string> targets = {"stale"};
    EXPECT_EQ(m_mgr.discover_iscsi_tgt_name(host, targets), 0);
    EXPECT_EQ(targets, (std::list<std::string>{"iqn.2001-04.com.example:disk1", "iqn.b"}));
    EXPECT_TRUE(Logged("Failed to parse [noblankhere"));
    EXPECT_TRUE(Logged("Host[storage1] maps to iscsi target [iqn.b]"));
    EXPECT_EQ(ReadText(m_dir / "calls.log"), "CALL <-m> <discovery> <-t> <st> <-p> <storage1>\n");
}

// The address is the text before the colon of the third field, and the name is the fourth field.
// Words after the name are ignored. A line whose third field has no colon, and an empty line, are
// dropped. The list starts with one element and ends with two, so it is cleared first.
TEST_F(IscsiTest, SessionListKeepsLinesWithAPortal)
{
    Sessions("tcp: [1] 10.0.0.5:3260,1 iqn.one extra words\ntcp: [2] noport iqn.two\n\ntcp: [3] 10.0.0.6:3260,1 iqn.three\n");
    std::list<iscsi_target_info> sessions(1);
    EXPECT_EQ(m_mgr.extract_iscsi_session_list(sessions), 0);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.front().address, "10.0.0.5");
    EXPECT_EQ(sessions.front().target_name, "iqn.one");
    EXPECT_EQ(sessions.back().address, "10.0.0.6");
    EXPECT_TRUE(Logged("Found [10.0.0.5:iqn.one]"));
}

TEST_F(IscsiTest, NoDiscoveryOutputLogsOutEverySessionToTheHostAndLogsInNothing)
{
    Sessions("tcp: [1] 127.0.0.1:3260,1 iqn.a\ntcp: [2] 127.0.0.1:3260,1 iqn.b\ntcp: [3] 10.9.9.9:3260,1 iqn.c\n");
    std::string host = "127.0.0.1";
    m_mgr.discover_iscsi_luns(host);
    EXPECT_EQ(NodeCalls(), (std::vector<std::string>{"CALL <-m> <node> <--targetname> <iqn.a> <--logout>",
                                                     "CALL <-m> <node> <--targetname> <iqn.b> <--logout>"}));
    EXPECT_TRUE(Logged("Logged out of iscsi target portal as [iscsiadm -m node --targetname iqn.a --logout] "
                       "execution suceeded"));
    EXPECT_TRUE(Logged("Successfully logged in to iscsi target portals exported from host [127.0.0.1]"));
}

// iqn.keep is discovered and has a session to the host, so it is skipped. iqn.gone has a session
// but was not discovered, so it is logged out. iqn.elsewhere has a session to another portal, so
// it is neither logged out nor logged in. iqn.new is logged in.
TEST_F(IscsiTest, StillDiscoveredTargetsKeepTheirSessionsAndOthersAreLoggedIn)
{
    // One target kept, one vanished, one with a session to another portal, one new whose name
    // would run a command if it reached a shell.
    Discovery("127.0.0.1:3260,1 iqn.keep\n127.0.0.1:3260,1 iqn.elsewhere\n127.0.0.1:3260,1 iqn.new; touch x\n");
    Sessions("tcp: [1] 127.0.0.1:3260,1 iqn.keep\ntcp: [2] 127.0.0.1:3260,1 iqn.gone\n"
             "tcp: [3] 10.9.9.9:3260,1 iqn.elsewhere\n");
    std::string host = "127.0.0.1";
    m_mgr.discover_iscsi_luns(host);
    EXPECT_EQ(NodeCalls(),
              (std::vector<std::string>{"CALL <-m> <node> <--targetname> <iqn.gone> <--logout>",
                                        "CALL <-m> <node> <--targetname> <iqn.new; touch x> <--login>"}));
    // The name reached the tool as a single argument vector element, and no file x appears, so the
    // command line was not run through a shell.
    EXPECT_FALSE(kwtest::PathExists("x"));
    EXPECT_TRUE(Logged("A valid iscsi session already exists to portal [iqn.keep]. Login to this portal will be skipped."));
    EXPECT_TRUE(Logged("A valid iscsi session exists to [10.9.9.9:iqn.elsewhere]"));
    EXPECT_TRUE(Logged("Successfully logged in to iscsi target portal @ [iqn.new; touch x]"));
}

// While the fail file exists, every node call fails. Both functions still return 0, and the log
// carries the tool's stderr text.
TEST_F(IscsiTest, FailedLoginAndLogoutAreLoggedWithTheirErrorOutput)
{
    WriteText(m_dir / "fail", "");
    Sessions("tcp: [2] 127.0.0.1:3260,1 iqn.gone\n");
    std::list<std::string> targets = {"iqn.new"};
    EXPECT_EQ(m_mgr.delete_invalid_sessions("127.0.0.1", targets), 0);
    std::string host = "127.0.0.1";
    EXPECT_EQ(m_mgr.login_iscsi_tgt(host, targets), 0);
    EXPECT_TRUE(Logged("Execution of [iscsiadm -m node --targetname iqn.gone --logout] failed with error [node refused"));
    EXPECT_TRUE(Logged("Execution of [iscsiadm -m node --targetname iqn.new --login] failed error [node refused"));
}

// extract_ip() returns -2 for a name that does not resolve and leaves its output argument
// untouched. discover_iscsi_luns() then issues no node calls and logs both the resolve failure and
// the failed cleanup.
TEST_F(IscsiTest, UnresolvableHostChangesNothing)
{
    Discovery("127.0.0.1:3260,1 iqn.new\n");
    Sessions("tcp: [1] 127.0.0.1:3260,1 iqn.a\n");
    std::string host = "no-such-host.invalid";
    std::string address = "kept";
    EXPECT_EQ(m_mgr.extract_ip(host, address), -2);
    EXPECT_EQ(address, "kept");
    m_mgr.discover_iscsi_luns(host);
    EXPECT_TRUE(NodeCalls().empty());
    EXPECT_TRUE(Logged("Failed to resolve host [no-such-host.invalid] to IPV4 address"));
    EXPECT_TRUE(Logged("Failed to delete invalid iscsi target portals exported from host [no-such-host.invalid]"));
}

// With PATH pointing at a directory that does not exist, the tool cannot start. Both queries then
// return -32, and discover_iscsi_luns() logs that extraction failed.
TEST_F(IscsiTest, MissingToolIsReported)
{
    setenv("PATH", (m_dir / "nothing-here").c_str(), 1);
    std::string host = "127.0.0.1";
    std::list<std::string> targets;
    EXPECT_EQ(m_mgr.discover_iscsi_tgt_name(host, targets), -32);
    std::list<iscsi_target_info> sessions;
    EXPECT_EQ(m_mgr.extract_iscsi_session_list(sessions), -32);
    EXPECT_TRUE(Logged("Failed to execute command [iscsiadm -m discovery -t st -p 127.0.0.1]"));
    m_mgr.discover_iscsi_luns(host);
    EXPECT_TRUE(Logged("Failed to extract the iscsi target portals exported from host [127.0.0.1]"));
}

// Spaces, tabs, CR and LF are stripped from both ends, from the left only or from the right only.
// Inner blanks stay, and an all-blank input becomes empty.
TEST(IscsiTrim, RemovesBlanksTabsAndLineEnds)
{
    iscsi_tgt_mgr mgr;
    struct Case {
        const char* in;
        const char* both;
        const char* left;
        const char* right;
    } cases[] = {
        {" \t iqn.x \r\n", "iqn.x", "iqn.x \r\n", " \t iqn.x"},
        {"iqn.y", "iqn.y", "iqn.y", "iqn.y"},
        {" \n\r\t", "", "", ""},
        {"", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mgr.trim(c.in), c.both) << c.in;
        EXPECT_EQ(mgr.trim_left(c.in), c.left) << c.in;
        EXPECT_EQ(mgr.trim_right(c.in), c.right) << c.in;
    }
}

class IssueLipTest : public StSocketFixture {};

// The root points at an empty directory, so the fc_host class directory is missing. issue_lip()
// logs the failed scandir and writes nothing.
TEST_F(IssueLipTest, NoAdapterDirectoryWritesNothing)
{
    UXScsiSeam::setRootForTesting(Dir("root"));
    std::unique_ptr<st_socket> socket(new st_socket(1));
    socket->issue_lip();
    EXPECT_TRUE(Logged("scandir on [" + (m_dir / "root") + "/sys/class/fc_host] failed"));
}

// The entries whose names begin with "host" get their issue_lip file written, while "other" stays
// empty. host7 has no such file, so the failed open is logged. The other hosts are still written.
TEST_F(IssueLipTest, WritesOneToEveryHostAdapter)
{
    const std::string fc = Dir("root/sys/class/fc_host");
    for (const char* host : {"host0", "host1", "other"})
        WriteText(Dir(std::string("root/sys/class/fc_host/") + host) + "/issue_lip", "");
    Dir("root/sys/class/fc_host/host7");  // no issue_lip file
    UXScsiSeam::setRootForTesting(m_dir / "root");
    std::unique_ptr<st_socket> socket(new st_socket(1));
    socket->issue_lip();
    // The expected content is the four raw bytes 01 00 00 00, not the text "1".
    const std::string one("\x01\x00\x00\x00", 4);
    EXPECT_EQ(ReadText(fc + "/host0/issue_lip"), one);
    EXPECT_EQ(ReadText(fc + "/host1/issue_lip"), one);
    EXPECT_EQ(ReadText(fc + "/other/issue_lip"), "");
    EXPECT_TRUE(Logged("successfully issued LIP request to [" + fc + "/host1/issue_lip]"));
    EXPECT_TRUE(Logged("failed to open file @ [" + fc + "/host7/issue_lip]"));
}

}  // namespace iscsi_tgt_mgr_test
}  // namespace scsitest

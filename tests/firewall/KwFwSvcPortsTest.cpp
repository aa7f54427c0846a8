// The instance's listen-port list in the registry (adding, removing, reading, freeing, a failed
// update) and the proxy lookup of the firewall configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "FirewallConfigTestUtil.h"
#include "FirewallListenFixture.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwSvcPorts.h"

namespace kw_fw_svc_ports_test {

using SvcPorts = FirewallListenTest;

TEST_F(SvcPorts, AddAndDeleteEditTheTokensOfOnePort)
{
    // A case whose before value is this marker deletes the registry value instead of writing it,
    // so add and delete meet no stored value at all.
    const std::string missing = "<missing>";
    // The loop appends "2@3 " until the text reaches 5000 characters: 1250 rounds give exactly
    // 5000, and pop_back drops the trailing space, leaving 4999.
    std::string longList;
    while (longList.size() < 5000)
        longList += "2@3 ";
    longList.pop_back();
    // When add is false the case calls kwfw_svcports_del; a port of 0 there removes every token of
    // the process, as the delete cases show.
    struct Case {
        const char* name;
        std::string before;
        bool add;
        int port;
        int64_t pid;
        std::string after;
    };
    // As the expectations show, add drops any token for the same port, whatever its process, and
    // appends "port@pid" at the end, while tokens that do not parse stay where they are.
    const std::vector<Case> cases = {
        {"add replaces the port's token, whatever its process", "80@12 8080@13 443@12", true, 8080, 77,
         "80@12 443@12 8080@77"},
        {"80@ inside 8080@ is no token start", "8080@13", true, 80, 5, "8080@13 80@5"},
        {"add to a missing value", missing, true, 80, 5, "80@5"},
        {"add to a value longer than the first read", longList, true, 7, 9, longList + " 7@9"},
        {"add keeps tokens that do not parse", "abc 80  9@9 ", true, 80, 1, "abc 80  9@9 80@1"},
        {"a 64-bit process id", "", true, 1, 5000000000LL, "1@5000000000"},
        {"delete every port of a process", "80@12 8080@13 443@12", false, 0, 12, "8080@13"},
        {"delete a port of another process", "80@12 8080@13 443@12", false, 443, 13, "80@12 8080@13 443@12"},
        {"delete one port of the process", "80@12 8080@13 443@12", false, 443, 12, "80@12 8080@13"},
        {"delete keeps tokens that do not parse", "abc 80@12 80 x@12", false, 0, 12, "abc 80 x@12"},
    };
    // Each case sets its own starting value, because the previous case leaves its result in the
    // registry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before != missing) {
            SetPorts(c.before);
        } else {
            KwRegKey key(true);
            key.open("Orvanta/Instance001/Runtime", false);
            key.delValue("sSvcListenPorts");
        }
        // Both calls return 0 on success, including the add to a missing value and a delete that
        // removes nothing.
        EXPECT_EQ(c.add ? kwfw_svcports_add(c.port, c.pid) : kwfw_svcports_del(c.port, c.pid), 0);
        EXPECT_EQ(Ports(), c.after);
    }
}

TEST_F(SvcPorts, GetListsTheTokensThatParseAndFreeEmptiesTheList)
{
    // Only "80@12" and "8080@5000000000" parse; "abc", a bare "80", "@4" and "9@" are skipped, as
    // the expected list shows.
    SetPorts("abc 80@12  80 8080@5000000000 @4 9@");
    kwlist_head head;
    EXPECT_EQ(kwfw_svcports_get(&head), 0);
    std::vector<std::pair<int, int64_t>> got;
    // ListEntries walks the intrusive list and recovers each kwfw_svcport from its link member
    // through the member's offset.
    for (kwfw_svcport* node : kwtest::ListEntries<kwfw_svcport>(&head, offsetof(kwfw_svcport, link)))
        got.emplace_back(node->port, node->pid);
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{{80, 12}, {8080, 5000000000LL}}));
    // The first free empties the head; the second free of the now empty list and a free of nullptr
    // must both return quietly.
    kwfw_svcports_free(&head);
    EXPECT_TRUE(kwlist_empty(&head));
    kwfw_svcports_free(&head);
    kwfw_svcports_free(nullptr);

    // With the value deleted, get still succeeds and yields an empty list.
    KwRegKey key(true);
    key.open("Orvanta/Instance001/Runtime", false);
    key.delValue("sSvcListenPorts");
    EXPECT_EQ(kwfw_svcports_get(&head), 0);
    EXPECT_TRUE(kwlist_empty(&head));
}

// Log capture and the instance together.
class SvcPortsFailure : public SvcPorts {
protected:
    // Collects the captured lines logged at level -1, the level the failure tests count.
    std::vector<std::string> Errors()
    {
        std::vector<std::string> errors;
        for (const CapturedLine& line : log.Lines()) {
            if (line.level == -1)
                errors.push_back(line.text);
        }
        return errors;
    }
    CapturingDebugLog log{10};
};

TEST_F(SvcPortsFailure, AFailedUpdateIsLoggedAndLeavesTheValue)
{
    // A file where the key's folder belongs: the value cannot be written.
    SetPorts("80@12");
    // The Runtime directory is removed and a plain file created at its path, so any write of a
    // value under that key fails.
    KwRegKey probe(true);
    const std::string runtime = probe.getRegBase() + "/Orvanta/Instance001/Runtime";
    std::filesystem::remove_all(runtime);
    FILE* blocker = fopen(runtime.c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    fclose(blocker);
    // Each failed update returns -1 and logs the same error once, so two calls must leave exactly
    // two such lines.
    EXPECT_EQ(kwfw_svcports_add(90, 1), -1);
    EXPECT_EQ(kwfw_svcports_del(0, 12), -1);
    int updates = 0;
    for (const std::string& error : Errors())
        updates += error == "ERROR: Couldn't update list of listening ports in registry" ? 1 : 0;
    EXPECT_EQ(updates, 2);
}

TEST_F(SvcPortsFailure, WithoutTheFilesLockNothingIsWritten)
{
    // Deleting dORVANTATEMPDIR and resetting the cached directories leaves the functions without
    // the lock file's directory; both calls then fail before writing, so the value stays "80@12".
    SetPorts("80@12");
    KwRegKey key(true);
    key.open("Orvanta/Instance001/Base", false);
    key.delValue("dORVANTATEMPDIR");
    kwfw_reset_dirs_for_test();
    EXPECT_EQ(kwfw_svcports_add(90, 1), -1);
    EXPECT_EQ(kwfw_svcports_del(0, 12), -1);
    EXPECT_EQ(Ports(), "80@12");
    EXPECT_EQ(Errors().size(), 2u);
}

// The proxy lookup over a configuration of the test's own, the instance's files or none.
TEST_F(SvcPorts, ProxyLookup)
{
    // Writes text to a file in the fixture folder and parses it; the caller owns the returned
    // configuration.
    auto Read = [this](const std::string& text) {
        const std::string path = folder.path() + "/proxy.txt";
        FILE* file = fopen(path.c_str(), "w");
        fputs(text.c_str(), file);
        fclose(file);
        return kwfw_read_config_file(path.c_str());
    };
    kwfw_config* withProxy = Read("[http-proxy]\nhost=proxy.example.com\nport=3128\n");
    kwfw_config* without = Read("[general]\nproxy=1\n");
    ASSERT_NE(withProxy, nullptr);
    ASSERT_NE(without, nullptr);

    // Host and port start with stale values so the test can see that the lookup overwrites them.
    char host[64] = "stale";
    int port = 99;
    char error[128] = "";
    EXPECT_EQ(kwfw_get_proxy_for_url("http://a/", host, sizeof host, &port, error, sizeof error, withProxy), 0);
    EXPECT_STREQ(host, "proxy.example.com");
    EXPECT_EQ(port, 3128);
    EXPECT_STREQ(error, "");

    // With an 8-byte buffer the host is cut to 7 characters plus the terminator, "proxy.e"; a null
    // URL is accepted.
    char small[8];
    EXPECT_EQ(kwfw_get_proxy_for_url(nullptr, small, sizeof small, &port, error, sizeof error, withProxy), 0);
    EXPECT_STREQ(small, "proxy.e");

    // A configuration without [http-proxy] still returns 0, but clears host and port and puts the
    // reason in the error buffer.
    EXPECT_EQ(kwfw_get_proxy_for_url("u", host, sizeof host, &port, error, sizeof error, without), 0);
    EXPECT_STREQ(host, "");
    EXPECT_EQ(port, 0);
    EXPECT_STREQ(error, "Proxy is not set according to the firewall configuration");

    // A 10-byte error buffer keeps 9 characters, "Invalid p"; a null port pointer or a null host
    // both give "Invalid proxy/port", and the call still returns 0.
    char cut[10];
    EXPECT_EQ(kwfw_get_proxy_for_url("u", host, sizeof host, nullptr, cut, sizeof cut, withProxy), 0);
    EXPECT_STREQ(cut, "Invalid p");
    EXPECT_EQ(kwfw_get_proxy_for_url("u", nullptr, 0, &port, error, sizeof error, withProxy), 0);
    EXPECT_STREQ(error, "Invalid proxy/port");

    // The caller's configuration stays the caller's (a sanitizer build sees a double free).
    kwfw_free_config(withProxy);
    // Freeing both here checks that the lookups above did not free the caller's configurations.
    kwfw_free_config(without);

    // Without one, the instance's files are read.
    WriteConfig("[http-proxy]\nhost=fw-proxy\nport=8080\n");
    // With a null configuration the lookup reads the instance's configuration file written just
    // above.
    EXPECT_EQ(kwfw_get_proxy_for_url("u", host, sizeof host, &port, error, sizeof error, nullptr), 0);
    EXPECT_STREQ(host, "fw-proxy");
    EXPECT_EQ(port, 8080);
}

}  // namespace kw_fw_svc_ports_test

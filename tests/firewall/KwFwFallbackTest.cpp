// Fallback entries: what a new configuration file receives from the old one, and how they are
// stripped again from the instance file, over fixture files of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FirewallRegistryFixture.h"
#include "common/CapturingDebugLog.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwUtils.h"

namespace kw_fw_fallback_test {

// Reads the whole file byte for byte; a missing file gives an empty string.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class KwFwFallback : public FirewallRegistryTest {
protected:
    void SetUp() override
    {
        // The base fixture runs first, so the configuration state is reset on top of its registry
        // setup.
        FirewallRegistryTest::SetUp();
        kwfw_reset_config_state_for_test();
        // The server's client name is set to "NSClient", and routes are matched against it without
        // regard to case, as the lower-case "nsclient" routes below show.
        ns_cname() = "NSClient";
        // Debug lines are switched on so that the tool's "Emitting" and "Removing" lines reach the
        // captured log.
        kwfw_log_mask = 0x7fffffff;
    }
    void TearDown() override
    {
        kwfw_log_mask = 0;
        kwfw_reset_config_state_for_test();
        FirewallRegistryTest::TearDown();
    }
    std::string Write(const char* name, const std::string& text)
    {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // generateFallBackInfo over old and new texts; the output text, or "FAILED: <text>".
    std::string Generate(const std::string& oldText, const std::string& newText)
    {
        const std::string oldPath = Write("old.txt", oldText);
        const std::string newPath = Write("new.txt", newText);
        // The output always goes to the same out.txt path, and Read returns its contents after
        // each call.
        const KwFwError error = KwFwClient::generateFallBackInfo(oldPath, newPath, out);
        if (error.code != 0)
            return "FAILED: " + error.text;
        return Read(out);
    }
    // Matches whole lines exactly, so a check must give the full text including the method prefix.
    bool Logged(const std::string& text)
    {
        for (const CapturedLine& line : log.Lines()) {
            if (line.text == text)
                return true;
        }
        return false;
    }

    kwtest::TempFolder folder;
    CapturingDebugLog log{10};
    // The out path is built from folder, so it must stay declared after folder to be initialised
    // after it.
    const std::string out = folder / "out.txt";
};

TEST_F(KwFwFallback, RoutesKeptByTheNewFileNeedNoFallback)
{
    // The routes differ only in the case of the client and host names, so no fallback is needed
    // and the output is the new text unchanged.
    const std::string text = "[incoming]\ntunnel_ports=8400\n[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403\n";
    EXPECT_EQ(Generate("[incoming]\ntunnel_ports=8400\n[outgoing]\nme NSCLIENT type=ondemand kwfwd=GW:8403\n", text),
              text);
}

TEST_F(KwFwFallback, RoutesToTheServerAndItsProxiesCarryOver)
{
    // From these routes the output carries the wildcard route via P1, the route to proxy p1, and
    // the route already flagged as fallback (with a single flag). It drops the dip route, the
    // route to "other", and the "you p1" route that the new file already has in a different case.
    // The carried routes go straight after the [outgoing] header, with the two server routes here
    // written before the proxy route.
    const std::string oldText = "[outgoing]\n"
                                "me * type=ondemand kwfwd=gw:8403 proxy=P1\n"
                                "me p1 type=ondemand kwfwd=p1host:8403\n"
                                "you p1 type=ondemand kwfwd=p1host:9000\n"
                                "me nsclient type=dip remote_iface=10.0.0.1\n"
                                "me other type=ondemand kwfwd=o:8403\n"
                                "me nsclient type=ondemand kwfwd=gw:8403 fallback=1\n";
    const std::string newText = "[general]\nproxy=0\n[outgoing]\nYOU p1 type=ondemand kwfwd=P1HOST:9000\n[incoming]\n";
    EXPECT_EQ(Generate(oldText, newText),
              "[general]\nproxy=0\n[outgoing]\n"
              "me * type=ondemand kwfwd=gw:8403 proxy=P1 fallback=1\n"
              "me nsclient type=ondemand kwfwd=gw:8403 fallback=1\n"
              "me p1 type=ondemand kwfwd=p1host:8403 fallback=1\n"
              "YOU p1 type=ondemand kwfwd=P1HOST:9000\n[incoming]\n");
    EXPECT_TRUE(Logged("KwFwClient::generateFallBackInfo(): Emitting fallback route: me p1 type=ondemand kwfwd=p1host:8403"));
}

TEST_F(KwFwFallback, DroppedTunnelPortsBecomeFallbackPorts)
{
    // The old range 8400-8402 minus the 8401 that is kept leaves 8400 and 8402, each on its own
    // line. The existing fallback port 8405 is kept, and all of them go before the new file's own
    // ports.
    EXPECT_EQ(Generate("[incoming]\ntunnel_ports=8400-8402\nfallback_tunnel_ports=8405\n",
                       "[incoming]\ntunnel_ports=8401\n[outgoing]\n"),
              "[incoming]\nfallback_tunnel_ports=8400\nfallback_tunnel_ports=8402\nfallback_tunnel_ports=8405\n"
              "tunnel_ports=8401\n[outgoing]\n");
    EXPECT_TRUE(Logged("KwFwClient::generateFallBackInfo(): Emitting fallback tunnel port 8402"));
}

TEST_F(KwFwFallback, MissingHeadersAreAppendedToTheNewFileFirst)
{
    const std::string oldText = "[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403\n";
    // The missing header is appended to the new file on disk itself, before the entries are put
    // under it.
    EXPECT_EQ(Generate(oldText, "[incoming]\ntunnel_ports=8400\n"),
              "[incoming]\ntunnel_ports=8400\n[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403 fallback=1\n");
    EXPECT_EQ(Read(folder / "new.txt"), "[incoming]\ntunnel_ports=8400\n[outgoing]\n");

    // Neither header, and no line end after the last line: the headers do not join that line.
    EXPECT_EQ(Generate(oldText, "[general]\nproxy=1"),
              "[general]\nproxy=1\n[incoming]\n[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403 fallback=1\n");
}

TEST_F(KwFwFallback, HeadersWithBlanksAndCommentsStillReceiveTheEntries)
{
    // A header followed by blanks or a comment is still recognised and copied as it is, and the
    // entries are placed after it.
    EXPECT_EQ(Generate("[incoming]\ntunnel_ports=8400\n[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403\n",
                       "[incoming]   # ports\n[outgoing]\t\n"),
              "[incoming]   # ports\nfallback_tunnel_ports=8400\n[outgoing]\t\n"
              "me nsclient type=ondemand kwfwd=gw:8403 fallback=1\n");
}

TEST_F(KwFwFallback, FlagOfARouteWithACommentStaysReadable)
{
    // The flag goes before the comment, and the blanks in front of the comment shrink to one.
    const std::string result = Generate("[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403   # main route\n",
                                        "[incoming]\n[outgoing]\n");
    EXPECT_EQ(result, "[incoming]\n[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403 fallback=1 # main route\n");
    // Parsing the output again shows that the flag was not swallowed by the comment. The config is
    // freed through kwfw_free_config.
    std::unique_ptr<kwfw_config, void (*)(kwfw_config*)> parsed(kwfw_read_config_file(out.c_str()), kwfw_free_config);
    ASSERT_TRUE(parsed);
    ASSERT_FALSE(kwlist_empty(&parsed->routes));
    EXPECT_EQ(kwlist_entry(parsed->routes.next, kwfw_route, link)->fallback, 1);
}

TEST_F(KwFwFallback, FailuresLeaveNoOutputBehind)
{
    const std::string newPath = Write("new.txt", "[outgoing]\n");
    // A stale output file is written first, so the check below shows that a failure removes it.
    Write("out.txt", "stale");
    KwFwError error = KwFwClient::generateFallBackInfo(folder / "missing.txt", newPath, out);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Couldn't parse " + (folder / "missing.txt"));
    EXPECT_FALSE(Exists(out));

    const std::string oldPath = Write("old.txt", "[outgoing]\n");
    error = KwFwClient::generateFallBackInfo(oldPath, newPath, folder / "no-such-dir/out.txt");
    EXPECT_EQ(error.text, "Couldn't open " + (folder / "no-such-dir/out.txt") + " for writing");
}

class KwFwRemoveFallback : public KwFwFallback {
protected:
    void SetUp() override
    {
        KwFwFallback::SetUp();
        // The focus is set and both base directories point at the test folder, so the FwConfig.txt
        // written there is the instance file that removeFallBackInfo works on.
        KWPI_Focus::setFocus("Instance001");
        put("Orvanta/Instance001/Base", "dBASEHOME", folder.path().c_str());
        put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", folder.path().c_str());
    }
    // Writes FwConfig.txt dated at a known time and returns that time.
    int64_t WriteConfig(const std::string& text)
    {
        Write("FwConfig.txt", text);
        // Both access time and modification time are set to the stamp, and the caller passes that
        // stamp to removeFallBackInfo as the time it expects.
        utimbuf times = {stamp, stamp};
        utime(path.c_str(), &times);
        return stamp;
    }

    // The stamp is 500 seconds in the past, so it cannot equal the time of a file written during
    // the test.
    const time_t stamp = time(nullptr) - 500;
    const std::string path = folder / "FwConfig.txt";
};

TEST_F(KwFwRemoveFallback, StripsFallbackLinesAndKeepsTheRest)
{
    const int64_t time = WriteConfig("[incoming]\nfallback_tunnel_ports=8400\ntunnel_ports=8401\n[outgoing]\n"
                                     "me nsclient type=ondemand kwfwd=gw:8403 fallback=1\n"
                                     "me other type=ondemand kwfwd=o:8403 # own\n");
    const KwFwError error = KwFwClient::removeFallBackInfo(time);
    EXPECT_EQ(error.code, 0) << error.text;
    EXPECT_EQ(Read(path), "[incoming]\ntunnel_ports=8401\n[outgoing]\nme other type=ondemand kwfwd=o:8403 # own\n");
    // No file with the .rfb.txt suffix is left beside the instance file.
    EXPECT_FALSE(Exists(path + ".rfb.txt"));
    EXPECT_TRUE(Logged("KwFwClient::removeFallBackInfo(): Removing line: fallback_tunnel_ports=8400"));
    EXPECT_TRUE(Logged("KwFwClient::removeFallBackInfo(): New FW config has been confirmed."));
}

TEST_F(KwFwRemoveFallback, FileOfFallbackRoutesOnlyIsDeleted)
{
    // Fallback lines plus a comment, or a bare header: both leave nothing of the instance's own,
    // so the file is deleted.
    for (const char* text : {"[incoming]\nfallback_tunnel_ports=8400\n[outgoing]\n"
                             "me nsclient type=ondemand kwfwd=gw:8403 fallback=1\n# note\n",
                             "[outgoing]\n"}) {
        const KwFwError error = KwFwClient::removeFallBackInfo(WriteConfig(text));
        EXPECT_EQ(error.code, 0) << error.text;
        EXPECT_FALSE(Exists(path)) << text;
    }
    EXPECT_TRUE(Logged("KwFwClient::removeFallBackInfo(): Only fallback routes remaining. Removing FwConfig.txt"));
}

TEST_F(KwFwRemoveFallback, SettingsOfItsOwnKeepTheFileWithoutRoutes)
{
    // The own tunnel_ports setting keeps the file, along with the empty [outgoing] header.
    const int64_t time = WriteConfig("[incoming]\ntunnel_ports=8401\n[outgoing]\n"
                                     "me nsclient type=ondemand kwfwd=gw:8403 fallback=1\n");
    EXPECT_EQ(KwFwClient::removeFallBackInfo(time).code, 0);
    EXPECT_EQ(Read(path), "[incoming]\ntunnel_ports=8401\n[outgoing]\n");
}

TEST_F(KwFwRemoveFallback, ChangedOrUnreadableFileIsLeftAlone)
{
    const std::string text = "[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403 fallback=1\n";
    const int64_t time = WriteConfig(text);
    // A stamp one second off the file's time counts as a change, and the file is left as it was.
    KwFwError error = KwFwClient::removeFallBackInfo(time - 1);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Can't remove fallback info: " + path + " got changed");
    EXPECT_EQ(Read(path), text);

    unlink(path.c_str());
    // With the file gone, the error is the parse failure for its path.
    error = KwFwClient::removeFallBackInfo(0);
    EXPECT_EQ(error.text, "Couldn't parse " + path);

    // Without a configuration directory there is no instance file to work on.
    put("Orvanta/Instance001/Base", "dBASEHOME", "");
    // The cached directories are dropped, so the emptied base home takes effect.
    kwfw_reset_dirs_for_test();
    error = KwFwClient::removeFallBackInfo(0);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Failed to retrieve Orvanta Config directory.");
}

}  // namespace kw_fw_fallback_test

// The process-wide firewall configuration: when it is re-read, how a reload waits for its readers,
// standalone mode, and the answers the client takes from it, over fixture files in a
// configuration folder of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FirewallRegistryFixture.h"
#include "common/CapturingDebugLog.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwUtils.h"
#include "foundation/KwException.h"

namespace kw_fw_config_state_test {

// A single ondemand route to every remote client ("*"), so any peer counts as firewalled while
// this file is in force.
const char kStarRoute[] = "[outgoing]\nme * type=ondemand kwfwd=gate:8403\n";

// Tests the process-wide configuration through the cfg, cfg_time and folder of
// FirewallInstanceTest, and sets registry values with put.
class KwFwConfigState : public FirewallInstanceTest {
protected:
    void TearDown() override
    {
        // duringWalk is a static hook. It is cleared before the base teardown so a throwing hook
        // cannot carry over into later tests.
        KwFwConfigSeam::duringWalk = nullptr;
        FirewallInstanceTest::TearDown();
    }
    // Writes a file of the configuration folder with the given modification time.
    std::string Write(const char* name, const std::string& text, time_t modified)
    {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        Touch(path, modified);
        return path;
    }
    static void Touch(const std::string& path, time_t modified)
    {
        // utimbuf sets both the access time and the modification time.
        utimbuf times = {modified, modified};
        utime(path.c_str(), &times);
    }
    // How many reads of the configuration the log shows.
    int Reads()
    {
        int reads = 0;
        for (const CapturedLine& line : log.Lines())
            reads += line.text.rfind("readCfg(): Reading FW", 0) == 0 ? 1 : 0;
        return reads;
    }
    bool Logged(const std::string& text)
    {
        for (const CapturedLine& line : log.Lines()) {
            if (line.text == text)
                return true;
        }
        return false;
    }
    bool Firewalled(const char* peer) { return KwFwClient::isFirewalled(peer, nullptr, nullptr); }

    CapturingDebugLog log{10};
    // 1000 seconds back, so base plus any offset used here still lies in the past.
    const time_t base = time(nullptr) - 1000;
};

TEST_F(KwFwConfigState, WithoutFilesNothingIsReadAndEveryAnswerIsNo)
{
    KwFwError error(-1, "stale");
    EXPECT_FALSE(KwFwClient::isFirewalled("peer", nullptr, &error));
    // The stale error passed in is overwritten with code 0 and empty text, even though no file
    // exists.
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.text, "");
    EXPECT_FALSE(KwFwClient::isVPNConfigured());
    EXPECT_FALSE(KwFwClient::isProxy());
    EXPECT_FALSE(KwFwClient::isUserProxyConfigured());
    EXPECT_FALSE(KwFwClient::getBindOpenPortsOnly());
    EXPECT_EQ(Reads(), 0);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_TRUE(Logged("KwFwClient::isVPNConfigured(): VPN is currently NOT configured"));
}

TEST_F(KwFwConfigState, NewerFileIsReadAgainAnOlderOneIsNot)
{
    Write("FwConfig.txt", kStarRoute, base);
    EXPECT_TRUE(Firewalled("anyone"));
    // cfg_time takes the modification time of the newest file read.
    EXPECT_EQ(cfg_time, static_cast<int32_t>(base));
    EXPECT_TRUE(Firewalled("someone"));
    EXPECT_EQ(Reads(), 1);

    // A newer local file: read again (the three files merged).
    Write("FwConfigLocal.txt", "[general]\nproxy=1\n", base + 10);
    EXPECT_TRUE(KwFwClient::isProxy());
    EXPECT_EQ(Reads(), 2);
    // The newer local file raises cfg_time to base + 10, and the routes of FwConfig.txt still
    // apply after the merge.
    EXPECT_EQ(cfg_time, static_cast<int32_t>(base + 10));

    // Changed, but dated before the last reload: not read.
    Write("FwConfig.txt", "[outgoing]\n", base - 100);
    EXPECT_TRUE(Firewalled("anyone"));
    // The contents changed, but base - 100 is older than cfg_time, so the old star route still
    // answers.
    EXPECT_EQ(Reads(), 2);

    // Touched: read.
    Touch(folder / "FwConfig.txt", base + 20);
    // base + 20 is newer than base + 10, so the empty [outgoing] is read and the star route is
    // gone.
    EXPECT_FALSE(Firewalled("anyone"));
    EXPECT_EQ(Reads(), 3);
}

TEST_F(KwFwConfigState, RoutesThatSendAPeerThroughTheTunnel)
{
    struct Case {
        const char* routes;
        const char* peer;
        bool firewalled;
    };
    // Every route type except dip firewalls the peer, and client names match without case. A dip
    // route for the peer does not hide a "*" ondemand route.
    static const Case cases[] = {
        {"me * type=ondemand kwfwd=g:8403", "anyone", true},
        {"me * type=passive kwfwd=g:8403", "anyone", true},
        {"me * type=persistent kwfwd=g:8403", "anyone", true},
        {"me * type=throttling kwfwd=g:8403", "anyone", true},
        {"me * type=dip remote_iface=h", "anyone", false},
        {"me peer type=dip remote_iface=h", "peer", false},
        {"me PEER type=ondemand kwfwd=g:8403", "peer", true},
        {"me peer type=ondemand kwfwd=g:8403", "other", false},
        {"me peer type=dip remote_iface=h\nme * type=ondemand kwfwd=g:8403", "peer", true},
    };
    time_t modified = base;
    for (const Case& c : cases) {
        // ++modified gives each case a strictly newer time, so every case is read again.
        Write("FwConfig.txt", std::string("[outgoing]\n") + c.routes + "\n", ++modified);
        EXPECT_EQ(Firewalled(c.peer), c.firewalled) << c.routes << " / " << c.peer;
        // The C entry point returns 1 or 0 for the same answer; the second argument does not
        // change it here.
        EXPECT_EQ(kwfw_is_firewalled(c.peer, "ignored"), c.firewalled ? 1 : 0) << c.routes;
    }
}

TEST_F(KwFwConfigState, SimpleAnswersComeFromTheirFields)
{
    Write("FwConfig.txt",
          "[general]\nproxy=1\nbind_open_ports_only=1\n"
          "[http-proxy]\nhost=@@Http_Proxy_User@@\nport=8080\n"
          "[vpnclient]\nroute pattern=*.example via=G\n",
          base);
    EXPECT_TRUE(KwFwClient::isProxy());
    EXPECT_TRUE(KwFwClient::getBindOpenPortsOnly());
    // The user proxy counts as configured only for the @@Http_Proxy_User@@ placeholder host; a
    // concrete host, as in the second file, does not count.
    EXPECT_TRUE(KwFwClient::isUserProxyConfigured());
    EXPECT_TRUE(KwFwClient::isVPNConfigured());
    EXPECT_TRUE(Logged("KwFwClient::isVPNConfigured(): VPN is currently configured"));
    EXPECT_TRUE(Logged("KwFwClient::isUserProxyConfigured(): User specific http proxy is currently configured"));

    Write("FwConfig.txt", "[http-proxy]\nhost=proxy.example\n", base + 1);
    EXPECT_FALSE(KwFwClient::isUserProxyConfigured());
    EXPECT_FALSE(KwFwClient::getBindOpenPortsOnly());
    // The tunable alone is enough.
    KwFwUtils::resetTunablesForTest();
    put("Orvanta/Instance001/Firewall", "nBIND_OPEN_PORTS_ONLY", "1");
    EXPECT_TRUE(KwFwClient::getBindOpenPortsOnly());
}

TEST_F(KwFwConfigState, ReadKeepsFallbackFlagAndManagementServerName)
{
    put("Orvanta/Instance001/Base", "nPLATTYPE", "1");
    put("Orvanta/Instance001/NexServe", "sNSCLIENTNAME", "nsclient");
    Write("FwConfig.txt", "[outgoing]\nme nsclient type=ondemand kwfwd=g:8403 fallback=1\n", base);
    // The deadline is 10 seconds ahead, and the reload finishes well within it.
    KwFwClient::checkCfg(time(nullptr) + 10);
    EXPECT_TRUE(have_fallback_routes);
    EXPECT_EQ(ns_cname(), "nsclient");

    Write("FwConfig.txt", "[incoming]\nfallback_tunnel_ports=8400\n", base + 1);
    KwFwClient::checkCfg(time(nullptr) + 10);
    // A fallback_tunnel_ports entry alone keeps have_fallback_routes true. A route without
    // fallback=1 clears it.
    EXPECT_TRUE(have_fallback_routes);
    Write("FwConfig.txt", "[outgoing]\nme nsclient type=ondemand kwfwd=g:8403\n", base + 2);
    KwFwClient::checkCfg(time(nullptr) + 10);
    EXPECT_FALSE(have_fallback_routes);
}

TEST_F(KwFwConfigState, ReloadWaitsForAWalkAndGivesUpAtItsDeadline)
{
    Write("FwConfig.txt", kStarRoute, base);
    ASSERT_TRUE(Firewalled("anyone"));
    Write("FwConfig.txt", "[outgoing]\n", base + 10);
    {
        // Another operation walks the configuration past the reload's deadline.
        KwSafeFlagsInc walk(kwfw_cfg_use_cnt());
        KwFwClient::checkCfg(time(nullptr) + 1);
    }
    EXPECT_TRUE(Logged("ERROR: KwFwClient::checkCfg(): Timed out trying to get exclusive lock on config data."));
    EXPECT_EQ(cfg_time, static_cast<int32_t>(base));
    EXPECT_EQ(Reads(), 1);

    // A walk that ends in time is waited for, then the new file is read.
    std::atomic<bool> holding{false};
    std::thread walker([&holding] {
        KwSafeFlagsInc walk(kwfw_cfg_use_cnt());
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // The loop waits until the walker holds the count, so checkCfg really does have to wait for
    // it.
    while (!holding)
        std::this_thread::yield();
    // The 300 ms walk ends long before the 60 second deadline, so the reload goes through.
    KwFwClient::checkCfg(time(nullptr) + 60);
    walker.join();
    EXPECT_EQ(cfg_time, static_cast<int32_t>(base + 10));
    EXPECT_FALSE(Firewalled("anyone"));
}

TEST_F(KwFwConfigState, StandaloneModeReadsTheNamedFilesAndNothingElse)
{
    Write("FwConfig.txt", "[outgoing]\n", base);
    const std::string own = Write("own.txt", kStarRoute, base);
    // A nonzero first argument turns standalone mode on. The log shows the missing first file as
    // NULL and the empty third one as nothing.
    kwfw_error_rec result = kwfw_set_standalone_mode90(7, 8401, 8402, nullptr, own.c_str(), "");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.text, nullptr);
    EXPECT_TRUE(KwFwClient::standalone_mode);
    EXPECT_EQ(KwFwClient::standalone_port4, 8401);
    EXPECT_EQ(KwFwClient::standalone_port6, 8402);
    EXPECT_TRUE(Logged("readCfg(): Reading FW config files NULL, " + own + " and  ..."));

    // The instance files change: standalone mode does not look at them.
    Write("FwConfig.txt", "[outgoing]\n", base + 100);
    // The instance file is newer, but standalone mode reads only its own files, so the star route
    // stays.
    EXPECT_TRUE(Firewalled("anyone"));
    EXPECT_EQ(Reads(), 1);

    // Switched off: the next check reads the instance files.
    EXPECT_EQ(KwFwClient::setStandaloneMode90(false, 1, 2, nullptr, nullptr, nullptr).code, 0);
    // Turning the mode off leaves the stored ports at 8401; the 1 and 2 passed in are not stored.
    EXPECT_EQ(KwFwClient::standalone_port4, 8401);
    EXPECT_FALSE(Firewalled("anyone"));
    EXPECT_EQ(Reads(), 2);
}

TEST_F(KwFwConfigState, StandaloneReadFailureIsReturnedAndPortsStay)
{
    const std::string own = Write("own.txt", kStarRoute, base);
    {
        KwSafeFlagsInc walk(kwfw_cfg_use_cnt());
        // The held use count makes the read time out. The error comes back as code -1 with its
        // text.
        const KwFwError error = KwFwClient::setStandaloneMode90(true, 9, 10, own.c_str(), nullptr, nullptr);
        EXPECT_EQ(error.code, -1);
        EXPECT_EQ(error.text, "Timed out trying to get exclusive lock on config data.");
    }
    // The mode stays on but port4 remains -1, because the ports are not stored when the read
    // fails.
    EXPECT_TRUE(KwFwClient::standalone_mode);
    EXPECT_EQ(KwFwClient::standalone_port4, -1);
    EXPECT_TRUE(
        Logged("ERROR: KwFwClient::setStandaloneMode90(): Timed out trying to get exclusive lock on config data."));
}

TEST_F(KwFwConfigState, FirewalledByNamedFilesReadsOnlyThose)
{
    Write("FwConfig.txt", "[outgoing]\n", base);
    const std::string local = Write("local.txt", "[outgoing]\nme peer type=ondemand kwfwd=g:8403\n", base);
    EXPECT_EQ(kwfw_is_firewalled2("peer", nullptr, "", local.c_str()), 1);
    EXPECT_TRUE(Logged("readCfg(): Reading FW config files NULL,  and " + local + " ..."));
    EXPECT_EQ(kwfw_is_firewalled2("other", nullptr, nullptr, local.c_str()), 0);
    // Each call with named files reads them again, so two calls make two reads.
    EXPECT_EQ(Reads(), 2);

    // Nothing to read or no peer: 0 without a read.
    EXPECT_EQ(kwfw_is_firewalled2("peer", nullptr, "", nullptr), 0);
    EXPECT_EQ(kwfw_is_firewalled2("", nullptr, nullptr, local.c_str()), 0);
    EXPECT_EQ(kwfw_is_firewalled2(nullptr, nullptr, nullptr, local.c_str()), 0);
    // Without a file to read, or with an empty or null peer, the answer is 0 and no read is made.
    EXPECT_EQ(Reads(), 2);

    // A file that cannot be read: 0, and the configuration in force stays.
    EXPECT_EQ(kwfw_is_firewalled2("peer", (folder / "missing.txt").c_str(), nullptr, nullptr), 0);
    // The missing file counts as one read attempt. The answer is 0, and the configuration already
    // in force is kept.
    EXPECT_EQ(Reads(), 3);
    EXPECT_NE(cfg, nullptr);
}

// Installed as duringWalk, this throws during the walk of the configuration, so the error paths
// run.
void ThrowFromWalk()
{
    throw KwFwError(5, "walk failed: the routes could not be read in full");
}

TEST_F(KwFwConfigState, FirewalledErrorTextIsCutToTheBuffer)
{
    Write("FwConfig.txt", kStarRoute, base);
    char text[16];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(IsFirewalled("peer", nullptr, "Instance001", text, sizeof text), 1);
    // Without an error, nothing is copied, not even the terminating NUL.
    EXPECT_EQ(text[0], 'x');  // no error, nothing copied

    KwFwConfigSeam::duringWalk = ThrowFromWalk;
    EXPECT_EQ(IsFirewalled("peer", nullptr, "Instance001", text, 11), 0);
    // A size of 11 copies 10 characters plus a NUL, and byte 11 stays 'x'.
    EXPECT_STREQ(text, "walk faile");
    EXPECT_EQ(text[11], 'x');
    EXPECT_EQ(IsFirewalled("peer", nullptr, "Instance001", text, 1), 0);
    // A size of 1 holds only the NUL.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(kwfw_is_firewalled("peer", nullptr), 0);
    KwFwError error;
    EXPECT_FALSE(KwFwClient::isFirewalled("peer", nullptr, &error));
    EXPECT_EQ(error.code, 5);
    EXPECT_TRUE(Logged("ERROR: KwFwClient::isFirewalled(): walk failed: the routes could not be read in full"));
}

TEST_F(KwFwConfigState, NoConfigurationDirectoryIsLoggedAndTriedAgain)
{
    // The directory lookups are reset around the put, so each following check looks up dBASEHOME
    // again.
    kwfw_reset_dirs_for_test();
    put("Orvanta/Instance001/Base", "dBASEHOME", "");
    // An empty dBASEHOME yields no configuration directory: an error is logged and config_dir
    // stays empty.
    KwFwClient::checkCfg(time(nullptr) + 10);
    EXPECT_TRUE(Logged("ERROR: KwFwClient::checkCfg(): Failed to retrieve Orvanta Config directory."));
    EXPECT_EQ(config_dir(), "");
    put("Orvanta/Instance001/Base", "dBASEHOME", folder.path().c_str());
    kwfw_reset_dirs_for_test();
    Write("FwConfig.txt", kStarRoute, base);
    EXPECT_TRUE(Firewalled("anyone"));
    // The same folder serves as both the configuration directory and the base directory.
    EXPECT_EQ(config_dir(), folder.path());
    EXPECT_EQ(KwFwClient::getConfigDir(), folder.path());
    EXPECT_EQ(KwFwClient::getBaseDir(), folder.path());
}

TEST_F(KwFwConfigState, LocalAnswersByHostAndByClient)
{
    KwFwError error(-1, "untouched");
    EXPECT_TRUE(KwFwClient::isLocal("127.0.0.1", &error));
    EXPECT_FALSE(KwFwClient::isLocal("192.0.2.77", nullptr));
    put("Orvanta/Instance001/Machines/vm1", "sHOSTNAME", "127.0.0.1");
    put("Orvanta/Instance001/Machines/vm2", "sHOSTNAME", "192.0.2.77");
    // isLocalVM looks up sHOSTNAME under Machines/<name>. Unknown names and null give false.
    EXPECT_TRUE(KwFwClient::isLocalVM("vm1", nullptr));
    EXPECT_FALSE(KwFwClient::isLocalVM("vm2", nullptr));
    EXPECT_FALSE(KwFwClient::isLocalVM("unknown", nullptr));
    EXPECT_FALSE(KwFwClient::isLocalVM(nullptr, nullptr));
}

}  // namespace kw_fw_config_state_test

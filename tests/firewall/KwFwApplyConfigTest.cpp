// Installing a new firewall configuration: the instance file, the work files beside it, the
// conflict event and the reload request the tunnel-daemon test peer records.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <queue>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FirewallRegistryFixture.h"
#include "common/CapturingDebugLog.h"
#include "common/KwfwdPeer.h"
#include "events/EvEvent.h"
#include "events/EvGetLocText.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwConfigState.h"

namespace kw_fw_apply_config_test {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so a missing
// file and an empty one compare alike.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// stat succeeds for any kind of entry, so this also reports the directory or symlink that the
// failure test puts at the work-file path.
bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class KwFwApplyConfig : public FirewallInstanceTest {
protected:
    // The base setup must come first: it points the registry at dir and sets the focus and base
    // folder that the temp-dir value and the peer rely on. The peer gets the same registry root
    // and instance, and it writes every request it receives into record. ASSERT_TRUE in SetUp ends
    // the test before its body if the peer never becomes ready.
    void SetUp() override
    {
        FirewallInstanceTest::SetUp();
        put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", temp.path().c_str());
        ns_cname() = "NSClient";
        record = temp / "record.txt";
        peer.reset(new kwtest::KwfwdPeer(
            {"--record", record, "--regroot", dir.path(), "--instance", "Instance001"}));
        ASSERT_TRUE(peer->ready());
    }
    void TearDown() override
    {
        // The peer is stopped before the base teardown resets the cached directories and the
        // focus.
        peer.reset();
        FirewallInstanceTest::TearDown();
    }
    // The reload requests the daemon got so far. The request is answered only once recorded, so
    // a finished reload is already in the record.
    int Reloads()
    {
        // A record that does not exist yet reads as no lines, so the count is 0. Only lines
        // holding a tab followed by CLNT_RELOAD_CFG are counted.
        std::ifstream in(record);
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find("\tCLNT_RELOAD_CFG") != std::string::npos;
        return count;
    }
    bool Logged(const std::string& text)
    {
        // Matches whole lines exactly, not substrings, so the expected texts must include every
        // prefix the client adds.
        for (const CapturedLine& line : log.Lines()) {
            if (line.text == text)
                return true;
        }
        return false;
    }

    kwtest::TempFolder temp;
    CapturingDebugLog log{10};
    std::unique_ptr<kwtest::KwfwdPeer> peer;
    std::string record;
    // The instance file sits in the base folder that the fixture stored as dBASEHOME for
    // Instance001.
    const std::string config = folder / "FwConfig.txt";
};

TEST_F(KwFwApplyConfig, FirstTextBecomesTheFileAndTheSameTextChangesNothing)
{
    const std::string text = "[incoming]\ntunnel_ports=8500\n[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403\n";
    KwFwError result = KwFwClient::applyNewFwConfig(text.c_str());
    EXPECT_EQ(result.code, 0) << result.text;
    EXPECT_EQ(result.text, "");
    // No file before: the text as it is, without fallback entries, and the daemon reloads.
    EXPECT_EQ(Read(config), text);
    EXPECT_TRUE(Logged("KwFwClient::applyNewFwConfig(): Couldn't open " + config +
                       " for reading. Overwriting it with new config."));
    EXPECT_EQ(Reloads(), 1);
    // Both work files are gone after a successful install.
    EXPECT_FALSE(Exists(config + ".new.txt"));
    EXPECT_FALSE(Exists(config + ".dst.txt"));

    // The same text again is found equal to the installed file, so nothing is written and no
    // second reload is sent: the count stays at 1.
    result = KwFwClient::applyNewFwConfig(text.c_str());
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(Logged("KwFwClient::applyNewFwConfig(): Config didn't change, nothing to do."));
    EXPECT_EQ(Reloads(), 1);
    EXPECT_FALSE(Exists(config + ".new.txt"));
}

TEST_F(KwFwApplyConfig, AChangedTextKeepsTheFallbackEntries)
{
    std::ofstream(config) << "[incoming]\ntunnel_ports=8500\n[outgoing]\nme nsclient type=ondemand kwfwd=gw:8403\n";
    // Only the port changes, from 8500 to 8501, and the [outgoing] section is empty.
    const KwFwError result = KwFwClient::applyNewFwConfig("[incoming]\ntunnel_ports=8501\n[outgoing]\n");
    EXPECT_EQ(result.code, 0) << result.text;
    // Traced: the old tunnel_ports=8500 is kept as fallback_tunnel_ports=8500, ahead of the new
    // line. The old outgoing entry is carried over with fallback=1 appended, because the new text
    // has none.
    EXPECT_EQ(Read(config), "[incoming]\nfallback_tunnel_ports=8500\ntunnel_ports=8501\n[outgoing]\n"
                            "me nsclient type=ondemand kwfwd=gw:8403 fallback=1\n");
    EXPECT_EQ(Reloads(), 1);
    EXPECT_FALSE(Exists(config + ".new.txt"));
    EXPECT_FALSE(Exists(config + ".dst.txt"));
}

TEST_F(KwFwApplyConfig, AConflictingTextIsRefusedWithTheEvent)
{
    // A second instance, a management server whose tunnel daemon listens on 8403.
    kwtest::TempFolder other;
    put("Orvanta/Instance002/Base", "dBASEHOME", other.path().c_str());
    // Together with its base folder, this makes Instance002 a second instance that the conflict
    // check visits.
    put("Orvanta/Instance002/Base", "nPLATTYPE", "1");
    const std::string old = "[incoming]\ntunnel_ports=8500\n";
    std::ofstream(config) << old;

    std::queue<EvhubsMsgEvent> events;
    KwCriticalSection eventsLock;
    KwEvent eventsSignal;
    // Events are routed into the local queue under the given lock and signal. resetForTesting runs
    // right after the call, so nothing later sends to this soon-destroyed queue.
    EvEvent::appType = 3;
    EvEvent::eventInitialized = true;
    EvEvent().initEvhubcEvents(&events, &eventsLock, &eventsSignal);
    // The range 8400-8410 includes 8403, the port that Instance002 uses.
    const std::string text = "[incoming]\ntunnel_ports=8400-8410\n";
    const KwFwError result = KwFwClient::applyNewFwConfig(text.c_str());
    EvEvent::resetForTesting();

    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, "Found a conflicting tunnel port (8403) under instance (Instance002)");
    // A refused text is not installed: the old file stays, the new text is left in the .new.txt
    // work file, and no reload is sent.
    EXPECT_EQ(Read(config), old);
    EXPECT_EQ(Read(config + ".new.txt"), text);
    EXPECT_EQ(Reloads(), 0);

    ASSERT_EQ(events.size(), 1u);
    const EvhubsMsgEvent event = events.front();
    EXPECT_EQ(event.messageId, 0x2e000003u);
    EXPECT_EQ(event.level, 9);
    ASSERT_EQ(event.argCount, 3u);
    // Each argument: its entry length (header included), its kind, its bytes.
    std::vector<std::pair<uint32_t, std::string>> arguments;
    // Each entry starts with 4 bytes of total length, including the 8-byte header, then 4 bytes of
    // kind, then the payload; offset moves by the whole entry. For example, "Instance001" with its
    // terminating NUL is 12 payload bytes, so its entry length is 20.
    for (uint32_t offset = 0, i = 0; i < event.argCount; ++i) {
        uint32_t entry = 0;
        uint32_t kind = 0;
        memcpy(&entry, event.argData + offset, 4);
        memcpy(&kind, event.argData + offset + 4, 4);
        // Guards entry - 8 from wrapping around on a malformed length.
        ASSERT_GE(entry, 8u);
        arguments.emplace_back(kind, std::string(reinterpret_cast<const char*>(event.argData) + offset + 8, entry - 8));
        offset += entry;
    }
    int32_t port = 0;
    memcpy(&port, arguments[1].second.data(), 4);
    // The explicit length 12 keeps the terminating NUL, which the argument bytes carry.
    EXPECT_EQ(arguments[0], std::make_pair(11u, std::string("Instance001", 12)));
    EXPECT_EQ(arguments[1].first, 5u);
    EXPECT_EQ(port, 8403);
    EXPECT_EQ(arguments[2], std::make_pair(11u, std::string("Instance002", 12)));

    // The catalogue's text of the event with these arguments.
    char rendered[512];
    EXPECT_STREQ(EvGetLocText(0x2e000003, rendered, sizeof rendered, 0, "Instance001", 8403, "Instance002"),
                 "CRITICAL - Couldn't save the network configuration under <Instance001>, as the tunnel port <8403> is "
                 "already being used by <Instance002>. Make sure there are no port conflicts under all instances on "
                 "this machine.");
}

TEST_F(KwFwApplyConfig, FailuresAreReturnedAndTheFileStays)
{
    const std::string old = "[incoming]\ntunnel_ports=8500\n";
    std::ofstream(config) << old;

    // The new text cannot be written: nothing changes, no reload.
    ASSERT_EQ(mkdir((config + ".new.txt").c_str(), 0755), 0);
    KwFwError result = KwFwClient::applyNewFwConfig("[incoming]\n");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, "Couldn't open " + config + ".new.txt for writing");
    EXPECT_EQ(Read(config), old);
    // Removed so that the symlink in the next step can take the same path.
    rmdir((config + ".new.txt").c_str());

    // The new text does not reach the disk whole (a full device): it is not installed.
    ASSERT_EQ(symlink("/dev/full", (config + ".new.txt").c_str()), 0);
    result = KwFwClient::applyNewFwConfig("[incoming]\n");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, "Couldn't write to " + config + ".new.txt");
    EXPECT_EQ(Read(config), old);
    // Neither failed attempt reached the daemon.
    EXPECT_EQ(Reloads(), 0);

    // Without any instance listed the conflict check fails: logged and returned, the text still
    // installed and the daemon told.
    kwtest::TempFolder registry;
    // A new, empty registry with a different focus. The dirs cache is reset because it still holds
    // the directories of the previous registry. The peer's ports are written into the Runtime keys
    // so that the reload can still reach it.
    const std::string base = kwtest::UseOwnRegistry(registry.path());
    kwfw_reset_dirs_for_test();
    KWPI_Focus::setFocus("Other");
    put("Orvanta/Other/Base", "dBASEHOME", folder.path().c_str());
    put("Orvanta/Other/Base", "dORVANTATEMPDIR", temp.path().c_str());
    put("Orvanta/Other/Runtime", "nKWFWD_CLIENT_PORT4", std::to_string(peer->port4()).c_str());
    put("Orvanta/Other/Runtime", "nKWFWD_CLIENT_PORT6", std::to_string(peer->port6()).c_str());
    result = KwFwClient::applyNewFwConfig("[incoming]\ntunnel_ports=8501\n");
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, "Couldn't find any instance");
    EXPECT_TRUE(Logged("ERROR: KwFwClient::applyNewFwConfig(): Failed to check tunnel port conflict. (Couldn't find "
                       "any instance)"));
    // The file still held the 8500 text, because both earlier attempts failed. The new port 8501
    // therefore keeps 8500 as a fallback, and an empty [outgoing] section is written.
    EXPECT_EQ(Read(config), "[incoming]\nfallback_tunnel_ports=8500\ntunnel_ports=8501\n[outgoing]\n");
    EXPECT_EQ(Reloads(), 1);

    // No daemon to tell (its port bound but never listening): logged, the result unchanged.
    peer.reset();
    // The socket is bound to an ephemeral loopback port but never listens, so a connect to it is
    // refused. getsockname reads back the port that was chosen.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    put("Orvanta/Other/Runtime", "nKWFWD_CLIENT_PORT4", std::to_string(ntohs(address.sin_port)).c_str());
    // With -1, no IPv6 port is given for the reload.
    put("Orvanta/Other/Runtime", "nKWFWD_CLIENT_PORT6", "-1");
    result = KwFwClient::applyNewFwConfig("[incoming]\ntunnel_ports=8502\n");
    close(silent);
    // The reload failure does not replace the error from the conflict check, which is still the
    // result returned.
    EXPECT_EQ(result.text, "Couldn't find any instance");
    // rfind(prefix, 0) == 0 is a starts-with test. The reload error's wording is not fixed here,
    // so any ERROR line from applyNewFwConfig that is not the conflict line counts.
    bool reloadLogged = false;
    for (const CapturedLine& line : log.Lines()) {
        reloadLogged = reloadLogged || (line.text.rfind("ERROR: KwFwClient::applyNewFwConfig(): ", 0) == 0 &&
                                        line.text.find("tunnel port conflict") == std::string::npos);
    }
    EXPECT_TRUE(reloadLogged);
    // 8500 was already a fallback and stays one; 8501 becomes a fallback ahead of the new 8502.
    EXPECT_EQ(Read(config), "[incoming]\nfallback_tunnel_ports=8500\nfallback_tunnel_ports=8501\ntunnel_ports=8502\n"
                            "[outgoing]\n");
}

}  // namespace kw_fw_apply_config_test

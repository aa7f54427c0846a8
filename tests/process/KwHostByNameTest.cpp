#include "process/KwHostByName.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/IsolatedChild.h"
#include "foundation/FXErrorUtil.h"
#include "process/HostUtilFixture.h"

namespace kw_host_by_name_test {

const char* const kChanged =
    "***** Changed the address order to use 127.0.0.4 instead of 127.0.0.2. Please correct the binding order for a "
    "permanent fix";

std::string Join(const hostent* entry)
{
    if (entry == nullptr)
        return "NULL";
    std::string text;
    for (char** address = entry->h_addr_list; *address != nullptr; ++address) {
        char buffer[INET6_ADDRSTRLEN] = {};
        inet_ntop(entry->h_addrtype, *address, buffer, sizeof(buffer));
        text += (text.empty() ? "" : ",") + std::string(buffer);
    }
    return text;
}

std::string Join(const std::vector<CJyIPAddr>& addresses)
{
    std::string text;
    for (const CJyIPAddr& address : addresses) {
        CJyString one;
        address.GetAddressString(one);
        text += (text.empty() ? "" : ",") + std::string(one.c_str());
    }
    return text;
}

std::vector<CJyIPAddr> Addresses(const std::vector<const char*>& texts)
{
    std::vector<CJyIPAddr> addresses;
    for (const char* text : texts) {
        CJyIPAddr address;
        address.SetAddressString(text);
        addresses.push_back(address);
    }
    return addresses;
}

// A hostent of IPv4 addresses made by hand, which the resolver never overwrites.
struct HandEntry {
    explicit HandEntry(const char* name, const std::vector<const char*>& texts) : name(name)
    {
        for (const char* text : texts) {
            in_addr one;
            inet_pton(AF_INET, text, &one);
            addresses.push_back(one);
        }
        for (in_addr& one : addresses)
            list.push_back(reinterpret_cast<char*>(&one));
        list.push_back(nullptr);
        entry.h_name = this->name.empty() ? nullptr : &this->name[0];
        entry.h_aliases = &noAliases;
        entry.h_addrtype = AF_INET;
        entry.h_length = sizeof(in_addr);
        entry.h_addr_list = list.data();
    }
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char*> list;
    char* noAliases = nullptr;
    hostent entry = {};
};

// The critical events of a name that does not resolve among the captured lines: before the event
// sender is initialized, it refuses each event with an error line and then notes the event's id.
std::string ResolveEvents(const std::vector<CapturedLine>& lines)
{
    int refused = 0, raised = 0;
    for (const CapturedLine& line : lines) {
        refused += line.level == -1 && line.text == "Server socket is not ready";
        raised += line.level == 10 && line.text == "EvEvent message id - [1000000c], job id - [0], flags - [0]";
    }
    return std::to_string(raised) + " events, " + std::to_string(refused) + " refused\n";
}

// Names resolve from a hosts file of the test's own ("multi on": a name on several lines has all
// their addresses), in a network namespace whose only interface is the loopback, so no lookup
// leaves it. "three" has 127.0.0.2, .3 and .4; only .4 gives "three" back in reverse.
class KwHostByNameTest : public HostUtilTest {
protected:
    void SetUp() override
    {
        HostUtilTest::SetUp();
        KW_ResetHostResolutionForTesting();
        std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n"
                                        "127.0.0.2 alpha three\n"
                                        "127.0.0.3 beta three\n"
                                        "127.0.0.4 three\n"
                                        "127.0.0.5 single\n";
        std::ofstream(dir / "host.conf") << "multi on\n";
        std::ofstream(dir / "resolv.conf") << "";
    }

    // Runs body in the namespace; its report, or the test skips when the machine refuses.
    IsolatedResult Isolated(const std::function<std::string()>& body)
    {
        const std::string hosts = dir / "hosts", conf = dir / "host.conf", resolver = dir / "resolv.conf";
        auto setup = [hosts, conf, resolver] {
            std::string refused = BindOver(conf, "/etc/host.conf");
            return refused.empty() ? BindResolverFilesAndRun(hosts, resolver, {"ip link set lo up"}) : refused;
        };
        return RunIsolated(CLONE_NEWNET | CLONE_NEWNS, setup, body);
    }
    // The captured level-0 and level-2 lines, one per line.
    std::string Logged()
    {
        std::string text;
        for (const CapturedLine& line : log.Lines()) {
            if (line.level == 0 || line.level == 2)
                text += std::to_string(line.level) + " " + line.text + "\n";
        }
        return text;
    }
};

TEST_F(KwHostByNameTest, OnlyTheReverseMatchMovesToTheFront)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult result = Isolated([this] {
        std::string report = Join(KW_gethostbyname("three")) + "\n";
        std::vector<CJyIPAddr> addresses;
        CJyError err = KW_gethostbyname("three", addresses, CJyIPAddr::IP_FAMILY_IPV4);
        report += std::to_string(err.IsError()) + " " + Join(addresses) + "\n";
        // One address: returned as it is.
        report += Join(KW_gethostbyname("single")) + "\n";
        return report + Logged();
    });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), 7u) << result.output;
    // The hostent form swaps the match with the first address, the vector form moves it forward.
    EXPECT_EQ(lines[0], "127.0.0.4,127.0.0.3,127.0.0.2");
    EXPECT_EQ(lines[1], "0 127.0.0.4,127.0.0.2,127.0.0.3");
    EXPECT_EQ(lines[2], "127.0.0.5");
    EXPECT_EQ(lines[3], "2 Host entry validation will NOT be skipped");
    EXPECT_EQ(lines[4], std::string("0 ") + kChanged);
    EXPECT_EQ(lines[5], "2 Host entry validation will NOT be skipped");
    EXPECT_EQ(lines[6], std::string("0 ") + kChanged);
}

TEST_F(KwHostByNameTest, SkippedValidationReturnsTheAnswerUnchangedAndSaysSoOncePerForm)
{
    KW_CASE_IN_FRESH_PROCESS();
    put("Session", "SkipHostResolutionValidation", "1");
    IsolatedResult result = Isolated([this] {
        std::string report;
        for (int round = 0; round < 2; ++round) {
            report += Join(KW_gethostbyname("three")) + "\n";
            std::vector<CJyIPAddr> addresses;
            KW_gethostbyname("three", addresses, CJyIPAddr::IP_FAMILY_IPV4);
            report += Join(addresses) + "\n";
        }
        return report + Logged();
    });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_EQ(result.output,
              "127.0.0.2,127.0.0.3,127.0.0.4\n127.0.0.2,127.0.0.3,127.0.0.4\n"
              "127.0.0.2,127.0.0.3,127.0.0.4\n127.0.0.2,127.0.0.3,127.0.0.4\n"
              "2 Host entry validation WILL be skipped\n2 Host entry validation WILL be skipped\n");
}

// A global IPv6 address ends the check before any lookup; a link-local one is looked up and
// passed over like any address whose name does not match.
TEST_F(KwHostByNameTest, VectorCheckStopsAtGlobalIPv6Only)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult result = Isolated([] {
        std::vector<CJyIPAddr> global = Addresses({"2001:db8::1", "127.0.0.2", "127.0.0.4"});
        KW_ValidateHostEntry(global, "three");
        std::vector<CJyIPAddr> linkLocal = Addresses({"fe80::1", "127.0.0.2", "127.0.0.4"});
        KW_ValidateHostEntry(linkLocal, "THREE");
        std::vector<CJyIPAddr> laterGlobal = Addresses({"127.0.0.2", "2001:db8::1", "127.0.0.4"});
        KW_ValidateHostEntry(laterGlobal, "three");
        return Join(global) + "\n" + Join(linkLocal) + "\n" + Join(laterGlobal) + "\n";
    });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_EQ(result.output,
              "2001:db8::1,127.0.0.2,127.0.0.4\n127.0.0.4,fe80::1,127.0.0.2\n127.0.0.2,2001:db8::1,127.0.0.4\n");
}

TEST_F(KwHostByNameTest, HostentCheckOfAGivenEntry)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult result = Isolated([this] {
        std::string report;
        // A single address comes back as the very entry given.
        HandEntry one("single", {"127.0.0.5"});
        report += std::to_string(KW_ValidateHostEntry(&one.entry, "single") == &one.entry) + "\n";
        // Without a name the entry's own is used; the fresh answer gets the matching address
        // first even when it lists the addresses in another order than the entry given.
        HandEntry partial("three", {"127.0.0.2", "127.0.0.4"});
        report += Join(KW_ValidateHostEntry(&partial.entry, nullptr)) + "\n";
        // A name that no longer resolves when it is looked up again: NULL, logged.
        HandEntry gone("gone.invalid", {"127.0.0.2", "127.0.0.3"});
        report += Join(KW_ValidateHostEntry(&gone.entry, nullptr)) + "\n";
        report += Join(KW_ValidateHostEntry(nullptr, "three")) + "\n";
        return report + Logged() + ResolveEvents(log.Lines());
    });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_EQ(result.output, std::string("1\n127.0.0.4,127.0.0.3,127.0.0.2\nNULL\nNULL\n") +
                                 "2 Host entry validation will NOT be skipped\n0 " + kChanged + "\n" +
                                 "0 Failed to resolve host name <gone.invalid>. Please make sure that the DNS "
                                 "settings are appropriate.\n1 events, 1 refused\n");
}

// A failure is logged once in 600 seconds per form; after that the next one is logged again.
TEST_F(KwHostByNameTest, FailuresAreReportedOncePerInterval)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult result = Isolated([this] {
        std::string report;
        std::vector<CJyIPAddr> addresses = Addresses({"127.0.0.9"});
        for (int round = 0; round < 2; ++round) {
            report += Join(KW_gethostbyname("nowhere.invalid")) + " ";
            CJyError err = KW_gethostbyname("nowhere.invalid", addresses, CJyIPAddr::IP_FAMILY_ANY);
            report += std::to_string(err.IsError()) + " " + std::to_string(addresses.size()) + "\n";
        }
        KW_AgeHostResolutionReportsForTesting(601);
        KW_gethostbyname("nowhere.invalid");
        KW_gethostbyname("nowhere.invalid", addresses, CJyIPAddr::IP_FAMILY_ANY);
        for (const CapturedLine& line : log.Lines()) {
            if (line.level == 0)
                report += line.text.substr(0, line.text.find(", error=")) + "\n";
        }
        return report + ResolveEvents(log.Lines());
    });
    KW_REQUIRE_ISOLATED(result);
    const std::string hostent =
        "Failed to resolve host name <nowhere.invalid>. Please make sure that the DNS settings are appropriate.\n";
    const std::string vector =
        "Failed to resolve host name <nowhere.invalid>, ensure that the DNS settings are appropriate\n";
    EXPECT_EQ(result.output, "NULL 1 0\nNULL 1 0\n" + hostent + vector + hostent + vector + "4 events, 4 refused\n");
}

TEST_F(KwHostByNameTest, NullNameToTheVectorFormIsInvalidInput)
{
    std::vector<CJyIPAddr> addresses = Addresses({"127.0.0.9"});
    CJyError err = KW_gethostbyname(nullptr, addresses, CJyIPAddr::IP_FAMILY_ANY);
    EXPECT_EQ(err.GetCode(), FXErrorUtil::ErrorWin32(FXLOC, 87).GetCode());
    EXPECT_NE(err.AsString().find("Invalid input parameter"), std::string::npos) << err.AsString();
    EXPECT_EQ(addresses.size(), 1u);
    EXPECT_EQ(KW_gethostbyname(nullptr), nullptr);
}

// Both loaders read their file from the base home directory and say what they did at level 2.
TEST_F(KwHostByNameTest, InterfaceBlacklistsLoadFromTheBaseHome)
{
    struct Loader {
        CJyError (*load)(CJyIPAddrBlacklist&);
        const char* file;
        const char* what;
    };
    const Loader loaders[] = {{&KW_LoadInterfaceBlacklist, "InterfaceBlacklist.txt", "Interface"},
                              {&KW_LoadLocalInterfaceBlacklist, "LocalInterfaceBlacklist.txt", "Local Interface"}};
    for (const Loader& loader : loaders) {
        SCOPED_TRACE(loader.file);
        const std::string path = home + "/" + loader.file;
        const std::string what = loader.what;
        std::filesystem::remove(path);
        CJyIPAddrBlacklist missing;
        CJyError err = loader.load(missing);
        EXPECT_TRUE(err.IsError());
        std::vector<std::string> lines = texts(2);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Loading " + what + " Blacklist from " + path);
        EXPECT_EQ(lines.back().rfind(what + " Blacklist was not loaded, 0x", 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find("Failed to open file, FileName=" + path), std::string::npos) << lines.back();

        std::ofstream(path) << "127.0.0.7\n\n::1\n";
        CJyIPAddrBlacklist loaded;
        EXPECT_FALSE(loader.load(loaded).IsError());
        lines = texts(2);
        EXPECT_EQ(lines[lines.size() - 2], "Loading " + what + " Blacklist from " + path);
        EXPECT_EQ(lines.back(), "Successfully Loaded " + what + " Blacklist");
        for (const char* text : {"127.0.0.7", "::1"}) {
            CJyIPAddr address;
            address.SetAddressString(text);
            EXPECT_TRUE(loaded.IsAddressBlacklisted(address, nullptr, nullptr)) << text;
        }
    }
}

}  // namespace kw_host_by_name_test

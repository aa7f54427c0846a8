// Loading the instance's three configuration files, merging records and the dump, over a registry
// of the test's own whose "~Base" values point at a configuration folder of fixture files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FirewallConfigTestUtil.h"
#include "FirewallRegistryFixture.h"
#include "common/TempFolder.h"

namespace kw_fw_config_load_test {

using kwtest::ListEntries;
using kwtest::Ranges;

// A deleter that lets unique_ptr release a configuration record through kwfw_free_config.
struct ConfigFree {
    void operator()(kwfw_config* config) const { kwfw_free_config(config); }
};
typedef std::unique_ptr<kwfw_config, ConfigFree> Config;

// Returns the routes in list order, which the tests treat as the merged order.
std::vector<kwfw_route*> Routes(kwfw_config* config)
{
    return ListEntries<kwfw_route>(&config->routes, offsetof(kwfw_route, link));
}

// Collects every rule of every bucket as "client ranges". The result is sorted because bucket
// order follows the hash, not the order in the file.
std::vector<std::string> RuleTexts(kwfw_hash_table* table)
{
    std::vector<std::string> rules;
    for (kwlist_head& bucket : table->buckets) {
        for (kwfw_acl* rule : ListEntries<kwfw_acl>(&bucket, offsetof(kwfw_acl, link)))
            rules.push_back(std::string(rule->clnt) + " " + Ranges(&rule->ports));
    }
    std::sort(rules.begin(), rules.end());
    return rules;
}

class KwFwConfigLoad : public FirewallRegistryTest {
protected:
    void SetUp() override
    {
        FirewallRegistryTest::SetUp();
        // The capture starts before any load, so Errors sees every line a test causes.
        log.reset(new CapturingDebugLog(10));
        // Every bit of the mask is set so the dump logs all its lines; the last test shows that a
        // mask of 0 silences it.
        kwfw_log_mask = 0x7fffffff;
    }
    void TearDown() override
    {
        // The mask goes back to 0 before the capture ends, so later tests run without logging.
        kwfw_log_mask = 0;
        log.reset();
        FirewallRegistryTest::TearDown();
    }
    // Focuses the instance and points its configuration folder at the test's own.
    void UseConfigFolder()
    {
        // Without a focused instance, the load falls back to defaults, as the first test shows.
        KWPI_Focus::setFocus("Instance001");
        // Points the instance's base folder at the temporary folder, where the three files are
        // looked up.
        put("Orvanta/Instance001/Base", "dBASEHOME", config.path().c_str());
    }
    std::string Write(const char* name, const std::string& text)
    {
        const std::string path = config / name;
        // Binary mode keeps the text byte for byte. The temporary stream closes at the end of the
        // statement, so the file is complete before any load.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The dump of a record, line by line.
    std::vector<std::string> Dump(kwfw_config* record)
    {
        // Lines logged before the dump are skipped, so only the dump's own lines come back.
        const size_t before = log->Lines().size();
        kwfw_log_config(record);
        std::vector<std::string> lines;
        const std::vector<CapturedLine> all = log->Lines();
        for (size_t i = before; i < all.size(); ++i)
            lines.push_back(all[i].text);
        return lines;
    }
    std::vector<std::string> Errors()
    {
        std::vector<std::string> errors;
        // Error lines have level -1, and substr(7) drops the seven characters of "ERROR: ".
        for (const CapturedLine& line : log->Lines()) {
            if (line.level == -1)
                errors.push_back(line.text.substr(7));
        }
        return errors;
    }
    Config Load()
    {
        // Reads and merges the three files of the focused instance. A null result fails the test
        // but is still returned.
        Config loaded(kwfw_read_config());
        EXPECT_NE(loaded, nullptr);
        return loaded;
    }

    kwtest::TempFolder config;
    std::unique_ptr<CapturingDebugLog> log;
};

// The lines the defaults dump. A load without focus and a folder without files give the same
// lines.
const std::vector<std::string> kDefaultDump = {
    "Current configuration:",
    "[general]",
    "keepalive_interval=300",
    "tunnel_init_interval=-1",
    "force_incoming_httpsa=0",
    "force_incoming_https=0",
    "lockdown=1",
    "proxy=0",
    "bind_open_ports_only=0",
    "keep_history=1",
    "dynamic_tppm_iface=localhost",
    "dynamic_tppm_ports=any",
    "[http-proxy]=NO",
    "[incoming]",
    "whitelist_mode=0",
    "[outgoing]",
};

TEST_F(KwFwConfigLoad, DefaultsWithoutDirectoryOrFiles)
{
    Config defaults(kwfw_get_default_config());
    EXPECT_EQ(Dump(defaults.get()), kDefaultDump);
    // Defaults carry no ACL tables; every slot is null.
    for (kwfw_hash_table* table : defaults->acl)
        EXPECT_EQ(table, nullptr);

    // The instance is not focused yet, and the load still succeeds with defaults.
    Config noFocus = Load();
    EXPECT_EQ(Dump(noFocus.get()), kDefaultDump);
    UseConfigFolder();
    Config noFiles = Load();
    EXPECT_EQ(Dump(noFiles.get()), kDefaultDump);
    for (kwfw_hash_table* table : noFiles->acl)
        EXPECT_EQ(table, nullptr);
    // Neither the absent focus nor the absent files count as an error.
    EXPECT_TRUE(Errors().empty());
}

TEST_F(KwFwConfigLoad, OneFileAloneAndFilesThatCannotBeRead)
{
    UseConfigFolder();
    const std::string local = Write("FwConfigLocal.txt", "[general]\nlockdown=0\n[outgoing]\na b\n");
    Config loaded = Load();
    // Reading the one file on its own must dump the same as the full load, so absent files add
    // nothing to the merge.
    Config alone(kwfw_read_config_file(local.c_str()));
    EXPECT_EQ(Dump(loaded.get()), Dump(alone.get()));
    EXPECT_EQ(loaded->lockdown, 0);

    // A file above 64 MiB cannot be read: nothing is returned, whatever the other files hold.
    const std::string main = Write("FwConfig.txt", "");
    // 0x4000001 is one byte over 64 MiB; truncate extends the empty file to that size without
    // writing data.
    ASSERT_EQ(truncate(main.c_str(), 0x4000001), 0);
    EXPECT_EQ(kwfw_read_config(), nullptr);
    // root can open a file of mode 0, so the unreadable case runs only for other users.
    if (geteuid() != 0) {
        ASSERT_EQ(truncate(main.c_str(), 0), 0);
        // With no permission bits the open fails, and again the whole load returns null.
        chmod(main.c_str(), 0);
        EXPECT_EQ(kwfw_read_config(), nullptr);
    }
}

TEST_F(KwFwConfigLoad, SetFlagsDecide)
{
    UseConfigFolder();
    // Values set in FwConfig.txt stay when FwConfigLocal.txt does not set them, and keep_history
    // comes from the local file.
    Write("FwConfig.txt", "[general]\nlockdown=0\nkeepalive_interval=60\ntunnel_init_interval=10\nproxy=1\n");
    Write("FwConfigLocal.txt", "[general]\nkeep_history=0\n");
    Config loaded = Load();
    EXPECT_EQ(loaded->lockdown, 0);
    EXPECT_EQ(loaded->keepalive_interval, 60);
    EXPECT_EQ(loaded->tunnel_init_interval, 10);
    EXPECT_EQ(loaded->proxy, 1);
    EXPECT_EQ(loaded->keep_history, 0);
    // Once the local file sets lockdown, its 1 beats the 0 of FwConfig.txt.
    Write("FwConfigLocal.txt", "[general]\nlockdown=1\n");
    EXPECT_EQ(Load()->lockdown, 1);
}

TEST_F(KwFwConfigLoad, PortListsInterfaceAndProxy)
{
    UseConfigFolder();
    Write("FwConfigInstall.txt", "[general]\ndynamic_tppm_iface=eth0\n[http-proxy]\nhost=p1\nport=80\n");
    Write("FwConfig.txt", "[incoming]\ntunnel_ports=1000-1010\ndata_ports=5\n[general]\ndynamic_tppm_iface=eth1\n");
    Write("FwConfigLocal.txt", "[incoming]\ntunnel_ports=1011-1020\ndata_ports=@svcports@\n[http-proxy]\nhost=p2\n");
    Config loaded = Load();
    // The ranges of both files join: 1000-1010 and 1011-1020 become one range, 1000..1020.
    EXPECT_EQ(Ranges(&loaded->tunnel_ports), "1000..1020");
    // @svcports@ is held as the range -100..-100 next to the 5 of FwConfig.txt, so data ports
    // accumulate across files.
    EXPECT_EQ(Ranges(&loaded->data_ports), "-100..-100,5..5");
    EXPECT_EQ(loaded->dynamic_tppm_iface, nullptr); // the local file has none: "localhost"
    // Proxy settings merge field by field. The host comes from the local file, and the port from
    // the install file because no later file sets one.
    EXPECT_STREQ(loaded->http_proxy_host, "p2");
    EXPECT_EQ(loaded->http_proxy_port, 80);
}

TEST_F(KwFwConfigLoad, RoutesAndThirdPartyPortConflicts)
{
    UseConfigFolder();
    Write("FwConfig.txt", "[outgoing]\n"
                          "a b remote_guid=first\n"
                          "c d\n"
                          "m n tppm=7000:1\n"
                          "x y remote_guid=G\n");
    Write("FwConfigLocal.txt", "[outgoing]\n"
                               "A B remote_guid=later\n"
                               "c d fallback=1\n"
                               "p q tppm=7000:2,7001:3\n"
                               "[vpnclient]\n"
                               "tppm src=h:9000 dst=9001 via=G\n");
    Config loaded = Load();
    std::vector<std::string> names;
    for (kwfw_route* route : Routes(loaded.get()))
        names.push_back(std::string(route->local_client) + "=>" + route->remote_client + " " +
                        (route->remote_guid ? route->remote_guid : "") + (route->fallback ? "fallback" : ""));
    // "A B" replaced "a b" in place, so route names match regardless of case and the later file's
    // values win. "c d fallback=1" sits beside "c d" as a route of its own.
    EXPECT_EQ(names, (std::vector<std::string>{"A=>B later", "c=>d ", "c=>d fallback", "m=>n ", "p=>q ", "x=>y G"}));
    // Three of the merged routes have no guid, so the flag is 0.
    EXPECT_EQ(loaded->all_routes_have_guid, 0);
    // The tables hold the merged routes.
    kwlist_head* bucket = kwfw_get_string_bucket(loaded->routes_by_guid, "later");
    // The guid table holds the guid of the later file for the merged route.
    ASSERT_FALSE(kwlist_empty(bucket));
    EXPECT_STREQ(kwlist_entry(bucket->next, kwfw_route, guid_link)->local_client, "A");

    const std::vector<kwfw_route*> routes = Routes(loaded.get());
    ASSERT_EQ(routes.size(), 6u);
    // m=>n keeps its 7000:1 map.
    const kwfw_tppm* kept = kwlist_entry(routes[3]->tppm.next, kwfw_tppm, link);
    EXPECT_EQ(kept->remote_port, 1);
    ASSERT_FALSE(kwlist_empty(&routes[4]->tppm));
    // p=>q keeps only 7001:3; its 7000:2 loses to the earlier map on the same local port.
    EXPECT_EQ(kwlist_entry(routes[4]->tppm.next, kwfw_tppm, link)->local_port, 7001);
    EXPECT_EQ(routes[4]->tppm.next->next, &routes[4]->tppm);
    // A pending map of the later file finds its route in the earlier one.
    ASSERT_FALSE(kwlist_empty(&routes[5]->tppm));
    // The [vpnclient] map of FwConfigLocal.txt with via=G lands on x=>y, whose guid G came from
    // FwConfig.txt.
    EXPECT_STREQ(kwlist_entry(routes[5]->tppm.next, kwfw_tppm, link)->local_host, "h");
    // Once every map is placed, none is left pending.
    EXPECT_TRUE(kwlist_empty(&loaded->tmp_tppms));
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "3rd-party port map 7000:2 in route p=>q conflicts with 7000:1 in route m=>n and is ignored."});
}

TEST_F(KwFwConfigLoad, WhitelistsMergeUnlessCleared)
{
    UseConfigFolder();
    Write("FwConfig.txt", "[whitelist]\nacl clnt=g1 ports=1\n[ip-whitelist]\n1.1.1.1\n");
    Write("FwConfigLocal.txt", "[general]\n");
    Config merged = Load();
    // The default rule, shown as "* -100..-100", stays beside g1 because the local file has no
    // [whitelist] section. The earlier IP list is kept for the same reason.
    EXPECT_EQ(RuleTexts(merged->acl[KWFW_ACL_WHITELIST]), (std::vector<std::string>{"* -100..-100", "g1 1..1"}));
    ASSERT_FALSE(kwlist_empty(&merged->ip_whitelist));

    // "clear" drops every earlier rule, the default included, before g2 is added. A new
    // [ip-whitelist] replaces the earlier addresses, and two addresses on one line make two
    // entries.
    Write("FwConfigLocal.txt", "[whitelist]\nclear\nacl clnt=g2 ports=2\n[ip-whitelist]\n2.2.2.2 3.3.3.3\n");
    Config cleared = Load();
    EXPECT_EQ(RuleTexts(cleared->acl[KWFW_ACL_WHITELIST]), std::vector<std::string>{"g2 2..2"});
    std::vector<std::string> ips;
    for (kwfw_iplist_entry* entry : ListEntries<kwfw_iplist_entry>(&cleared->ip_whitelist, offsetof(kwfw_iplist_entry, link)))
        ips.push_back(entry->text);
    EXPECT_EQ(ips, (std::vector<std::string>{"2.2.2.2", "3.3.3.3"}));
}

TEST_F(KwFwConfigLoad, AClientBelongsToOneThrottleGroup)
{
    UseConfigFolder();
    Write("FwConfigInstall.txt", "[throttling]\n"
                                 "g_remote_clients=c\n"
                                 "g_mon_01:00=1\n"
                                 "k_remote_clients=d,e\n"
                                 "k_mon_01:00=1\n");
    Write("FwConfig.txt", "[throttling]\n"
                          "h_remote_clients=C\n"
                          "h_mon_01:00=2\n"
                          "k_remote_clients=f\n"
                          "k_tue_02:00=3\n");
    // Client c is claimed by h as C in a later file, so matching ignores case, and g, left without
    // clients, is dropped.
    Config loaded = Load();
    std::vector<std::string> groups;
    for (kwfw_throttle_group* group :
         ListEntries<kwfw_throttle_group>(&loaded->throttle_groups, offsetof(kwfw_throttle_group, link))) {
        std::string text = group->name;
        // clients holds client_count names.
        for (int32_t i = 0; i < group->client_count; ++i)
            text += std::string(" ") + group->clients[i];
        groups.push_back(text);
    }
    // g lost its only client; k of the later file replaced the earlier k.
    EXPECT_EQ(groups, (std::vector<std::string>{"h C", "k f"}));
}

TEST_F(KwFwConfigLoad, MergingWithNothing)
{
    kwfw_config* only = kwfw_get_default_config();
    // Merging with null returns the other record as it is; two nulls give null.
    EXPECT_EQ(kwfw_merge_configs(only, nullptr), only);
    EXPECT_EQ(kwfw_merge_configs(nullptr, only), only);
    EXPECT_EQ(kwfw_merge_configs(nullptr, nullptr), nullptr);
    kwfw_free_config(only);
    // The dump is handed null as well and must simply return.
    kwfw_log_config(nullptr);
}

TEST_F(KwFwConfigLoad, PathsThatDoNotFitAreRefused)
{
    char path[20];
    // "/etc/FwConfig.txt" is 17 characters plus its NUL, which fits the 20 bytes.
    EXPECT_TRUE(kwfw_build_config_path(path, sizeof path, "/etc", "FwConfig.txt"));
    EXPECT_STREQ(path, "/etc/FwConfig.txt");
    // "/etc/orv/FwConfig.txt" needs 22 bytes with its NUL. The call fails, leaves an empty path
    // and logs the whole path.
    EXPECT_FALSE(kwfw_build_config_path(path, sizeof path, "/etc/orv", "FwConfig.txt"));
    EXPECT_STREQ(path, "");
    EXPECT_EQ(Errors(), std::vector<std::string>{"Path \"/etc/orv/FwConfig.txt\" is too long"});
}

TEST_F(KwFwConfigLoad, DumpOfAFullConfiguration)
{
    const std::string path = Write("FwConfig.txt",
                                   "[general]\n"
                                   "keepalive_interval=60\n"
                                   "dynamic_tppm_iface=eth0\n"
                                   "dynamic_tppm_ports=5,7-9\n"
                                   "[http-proxy]\nhost=proxy\nport=3128\n"
                                   "[incoming]\n"
                                   "tunnel_ports=any,3,5,7,9,11,13,15\n"
                                   "data_ports=@svcports@\n"
                                   "[outgoing]\n"
                                   "a b remote_guid=G fallback=1 bypassable=1 priority=-3 type=ondemand proto=http "
                                   "kwfwd=h:8400 kwd_port=9 compress=1 encryption=hi streams=2 extraports=4,6-7 "
                                   "portmap=1:2,3:4 tppm=h1:10:h2:20,11:21\n"
                                   "c d proxy=p tppm=12:22\n"
                                   "e f type=dip local_iface=i1 remote_iface=i2 streams=3\n"
                                   "g h\n"
                                   "[throttling]\n"
                                   "t_remote_clients=c1,c2,c3,c4,c5,c6\n"
                                   "t_sat_23:59=1/2/3%,4\n"
                                   "t_sun_00:05=5\n"
                                   "[vpnclient]\n"
                                   "route pattern=*.x via=G\n"
                                   "route resolvable=1\n"
                                   "[blacklist]\n"
                                   "acl clnt=bad ports=1\n"
                                   "[ip-blacklist]\n"
                                   "9.9.9.9\n");
    // The file is read directly through kwfw_read_config_file, so no focus or registry value is
    // needed.
    Config record(kwfw_read_config_file(path.c_str()));
    ASSERT_NE(record, nullptr);
    // Lists print at most seven ports or five clients per line and continue on a repeated key.
    // encryption=hi prints as high. The dip route drops its streams. A bare route gains
    // type=passive encryption=med. 5 prints as 5,0, and the Sunday entry comes before the Saturday
    // one. Route tppm maps move under [vpnclient], with via set to the route's guid or else its
    // remote client, and that remote client is named after #.
    const std::vector<std::string> expected = {
        "Current configuration:",
        "[general]",
        "keepalive_interval=60",
        "tunnel_init_interval=-1",
        "force_incoming_httpsa=0",
        "force_incoming_https=0",
        "lockdown=1",
        "proxy=0",
        "bind_open_ports_only=0",
        "keep_history=1",
        "dynamic_tppm_iface=eth0",
        "dynamic_tppm_ports=5,7-9",
        "[http-proxy]=proxy:3128",
        "[incoming]",
        "tunnel_ports=any,3,5,7,9,11,13",
        "tunnel_ports=15",
        "data_ports=-100",
        "whitelist_mode=0",
        "[outgoing]",
        "a b remote_guid=G fallback=1 bypassable=1 priority=-3 type=ondemand proto=http kwfwd=h:8400 kwd_port=9 "
        "compress=1 encryption=high streams=2 extraports=4,6-7 portmap=1:2,3:4 tppm=h1:10:h2:20,11:21",
        "c d proxy=p tppm=12:22",
        "e f type=dip local_iface=i1 remote_iface=i2 ",
        "g h type=passive encryption=med ",
        "[throttling]",
        "t_remote_clients=c1,c2,c3,c4,c5",
        "t_remote_clients=c6",
        "t_sun_00:05=5,0",
        "t_sat_23:59=1/2/3%,4",
        "[vpnclient]",
        "route pattern=*.x via=G",
        "route resolvable=1 via=direct",
        "tppm src=h1:10 dst=h2:20 via=G\t# b",
        "tppm src=11 dst=21 via=G\t# b",
        "tppm src=12 dst=22 via=d\t# d",
        "[tppm-whitelist]",
        "[whitelist]",
        "acl clnt=* dst=@self@ ports=@svcports@",
        "[blacklist]",
        "acl clnt=bad dst=@self@ ports=1",
        "[ip-blacklist]",
        "9.9.9.9",
    };
    EXPECT_EQ(Dump(record.get()), expected);

    // Without the log mask the dump writes nothing.
    kwfw_log_mask = 0;
    EXPECT_TRUE(Dump(record.get()).empty());
}

}  // namespace kw_fw_config_load_test

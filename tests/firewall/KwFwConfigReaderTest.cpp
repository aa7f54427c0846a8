// The reader of one firewall configuration file, over files in a folder of the test's own.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/TempFolder.h"
#include "FirewallConfigTestUtil.h"

namespace kw_fw_config_reader_test {

// Deleter for Config: hands each parsed configuration back to kwfw_free_config when its owner goes
// out of scope, including when a failed ASSERT leaves a test early.
struct ConfigFree {
    void operator()(kwfw_config* config) const { kwfw_free_config(config); }
};
// Owning handle for one parsed configuration; every result of kwfw_read_config_file in these tests
// goes into one so it is freed exactly once.
typedef std::unique_ptr<kwfw_config, ConfigFree> Config;

using kwtest::ListEntries;
using kwtest::Ranges;

// ListEntries walks the circular route list and uses the offset of the embedded link to get back
// from each node to its kwfw_route, so the vector keeps list order.
std::vector<kwfw_route*> Routes(kwfw_config* config)
{
    return ListEntries<kwfw_route>(&config->routes, offsetof(kwfw_route, link));
}

// "local=>remote" of every route, in list order.
std::vector<std::string> RouteNames(kwfw_config* config)
{
    std::vector<std::string> names;
    for (kwfw_route* route : Routes(config))
        names.push_back(std::string(route->local_client) + "=>" + route->remote_client);
    return names;
}

// Flattens an ACL hash table bucket by bucket. The order follows the bucket layout, not the file,
// so tests that compare more than one rule sort the result first.
std::vector<kwfw_acl*> Rules(kwfw_hash_table* table)
{
    std::vector<kwfw_acl*> rules;
    for (kwlist_head& bucket : table->buckets) {
        // Each bucket is the sentinel of its own circular list: the walk stops when it comes back
        // to the head, and an empty bucket yields nothing because its next points to itself.
        for (kwlist_head* link = bucket.next; link != &bucket; link = link->next)
            rules.push_back(kwlist_entry(link, kwfw_acl, link));
    }
    return rules;
}

// "local:remote" TPPM entries with their hosts, "lh:lp>rh:rp".
std::string Tppms(kwfw_route* route)
{
    std::string text;
    // A null host prints as an empty string, so a port-only item such as 1000:2000 renders as
    // ":1000>:2000".
    for (kwlist_head* link = route->tppm.next; link != &route->tppm; link = link->next) {
        const kwfw_tppm* entry = kwlist_entry(link, kwfw_tppm, link);
        // A comma goes in front of every entry but the first, because text is still empty only for
        // the first one.
        text += (text.empty() ? "" : ",") + std::string(entry->local_host ? entry->local_host : "") + ":" +
                std::to_string(entry->local_port) + ">" + (entry->remote_host ? entry->remote_host : "") + ":" +
                std::to_string(entry->remote_port);
    }
    return text;
}

// Fixture that joins the captured log and Errors() of FirewallLogTest to a temporary folder, so
// every test writes its configuration text there and reads it back through the real reader.
class KwFwReader : public FirewallLogTest {
protected:
    // Binary mode passes the bytes unchanged. The temporary stream is flushed and closed at the
    // end of its statement, so the file is complete before the path is returned.
    std::string Write(const std::string& text, const char* name = "FwConfig.txt")
    {
        const std::string path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the failure is recorded and the handle is returned either way.
    Config Read(const std::string& text)
    {
        Config config(kwfw_read_config_file(Write(text).c_str()));
        EXPECT_NE(config, nullptr);
        return config;
    }

    kwtest::TempFolder folder;
};

// A null path gives a configuration built from defaults alone: the two route hash tables exist,
// but every ACL slot stays empty and nothing is logged.
TEST_F(KwFwReader, DefaultsWithoutPath)
{
    Config config(kwfw_read_config_file(nullptr));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->keepalive_interval, 300);
    EXPECT_EQ(config->tunnel_init_interval, -1);
    EXPECT_EQ(config->lockdown, 1);
    EXPECT_EQ(config->keep_history, 1);
    EXPECT_EQ(config->lockdown_set, 0);
    EXPECT_EQ(config->all_routes_have_guid, 0);
    EXPECT_NE(config->routes_by_clnt, nullptr);
    EXPECT_NE(config->routes_by_guid, nullptr);
    // No ACL table is created here, while WhitelistCompletion shows that reading a file fills in
    // default tables.
    for (kwfw_hash_table* table : config->acl)
        EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(KwFwReader, MissingTooBigAndUnreadableFiles)
{
    EXPECT_EQ(kwfw_read_config_file((folder / "absent.txt").c_str()), nullptr);
    // A missing file gives a null result with two log lines, neither at error level, so Errors()
    // stays empty.
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].text, "Reading \"" + folder / "absent.txt" + "\"");
    EXPECT_EQ(log.Lines()[1].text, "File \"" + folder / "absent.txt" + "\" is not present");
    EXPECT_TRUE(Errors().empty());

    // 64 MiB are read (a sparse file: its tail reads as empty lines), one byte more is refused.
    const std::string path = Write("[general]\nkeepalive_interval=77\n");
    // 0x4000000 is 67,108,864 bytes, which is 64 MiB. The reader accepts a file of exactly this
    // size, and the setting at its head still applies, so keepalive_interval is 77.
    ASSERT_EQ(truncate(path.c_str(), 0x4000000), 0);
    Config big(kwfw_read_config_file(path.c_str()));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->keepalive_interval, 77);
    // 0x4000001 is 67,108,865 bytes, the figure that the refusal message reports.
    ASSERT_EQ(truncate(path.c_str(), 0x4000001), 0);
    EXPECT_EQ(kwfw_read_config_file(path.c_str()), nullptr);
    EXPECT_EQ(Errors(), std::vector<std::string>{"File \"" + path + "\" is too big: 67108865 bytes"});

    // Beneath a file that is not a folder: stat fails with something other than ENOENT.
    const std::string below = path + "/x";
    // path is a regular file, so stat on path + "/x" fails with ENOTDIR. Unlike ENOENT, this is
    // reported as an error.
    EXPECT_EQ(kwfw_read_config_file(below.c_str()), nullptr);
    EXPECT_EQ(Errors().back(), "Failed to stat \"" + below + "\": " + strerror(ENOTDIR));
    // Root can open a file with mode 0, so the open failure is checked only for other users. Only
    // the message prefix is compared because strerror text follows it.
    if (geteuid() != 0) {
        chmod(path.c_str(), 0);
        EXPECT_EQ(kwfw_read_config_file(path.c_str()), nullptr);
        EXPECT_EQ(Errors().back().find("Failed to open \"" + path + "\": "), 0u);
    }
}

TEST_F(KwFwReader, GeneralSection)
{
    // The first line comes before any section and is rejected. "[unknown]" is rejected as a token
    // without changing the section, so "colour" is still reported as being in [general].
    Config config = Read("keepalive_interval=5\n"
                         "[general] # comment\n"
                         "keepalive_interval=36001\n"
                         "tunnel_init_interval=36000\n"
                         "lockdown=\n"
                         "lockdown=2\n"
                         "proxy=1\n"
                         "force_incoming_ssl=1\n"
                         "keep_history=0\n"
                         "bind_open_ports_only = 1 \n"
                         "force_incoming_httpsa=99999999999999999999\n"
                         "dynamic_tppm_iface=eth0\n"
                         "dynamic_tppm_ports=5-6,@svcports@\n"
                         "[unknown]\n"
                         "no equals sign\n"
                         "colour=blue\n");
    // 36001 is refused for keepalive_interval, so the default 300 stays and the _set flag stays 0.
    // A rejected value never marks a field as set.
    EXPECT_EQ(config->keepalive_interval, 300);
    EXPECT_EQ(config->keepalive_interval_set, 0);
    // 36000 is accepted for tunnel_init_interval, the value just below the one refused for
    // keepalive_interval.
    EXPECT_EQ(config->tunnel_init_interval, 36000);
    // "lockdown=" parses as 0, because parse_int("") is 0 in NumbersAndRates. That value is
    // accepted and sets lockdown_set; the later "2" is refused, so 0 remains.
    EXPECT_EQ(config->lockdown, 0);
    EXPECT_EQ(config->lockdown_set, 1);
    EXPECT_EQ(config->proxy, 1);
    // force_incoming_ssl=1 lands in force_incoming_https. The overflowing force_incoming_httpsa is
    // refused and leaves its own flag at 0.
    EXPECT_EQ(config->force_incoming_https, 1);
    EXPECT_EQ(config->force_incoming_https_set, 1);
    EXPECT_EQ(config->force_incoming_httpsa_set, 0);
    EXPECT_EQ(config->keep_history, 0);
    EXPECT_EQ(config->keep_history_set, 1);
    // Spaces around the name and the value of "bind_open_ports_only = 1 " are trimmed away.
    EXPECT_EQ(config->bind_open_ports_only, 1);
    EXPECT_STREQ(config->dynamic_tppm_iface, "eth0");
    // The @svcports@ token is stored as the range -100..-100, which sorts ahead of 5..6.
    EXPECT_EQ(Ranges(&config->dynamic_tppm_ports), "-100..-100,5..6");
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Parameter \"keepalive_interval=5\" found before any section definition.",
                            "Invalid keepalive_interval \"36001\" in section [general] ignored",
                            "Invalid lockdown \"2\" in section [general] ignored",
                            "Invalid force_incoming_httpsa \"99999999999999999999\" in section [general] ignored",
                            "Unexpected token \"[unknown]\". Must be in \"name=value\" format",
                            "Unexpected token \"no equals sign\". Must be in \"name=value\" format",
                            "Invalid parameter \"colour\" in section [general] ignored",
                        }));
}

// A header is matched by its bracketed prefix, and the text after "]" is dropped without an error.
TEST_F(KwFwReader, HeadersByPrefix)
{
    Config config = Read("[general]ities\nkeepalive_interval=60\n[incoming]junk\nwhitelist_mode=1\n");
    EXPECT_EQ(config->keepalive_interval, 60);
    EXPECT_EQ(config->whitelist_mode, 1);
    EXPECT_EQ(config->whitelist_mode_set, 1);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(KwFwReader, IncomingAndHttpProxy)
{
    Config config = Read("[incoming]\n"
                         "tunnel_ports=any,80,0,90-85,100-200\n"
                         "fallback_tunnel_ports=10-20\n"
                         "fallback_tunnel_ports=21-30\n"
                         "data_ports=@svcports@,0\n"
                         "whitelist_mode=3\n"
                         "allowed_tppms=h:1000-1001,2000\n"
                         "[http-proxy]\n"
                         "host=wpad\n"
                         "host=proxy.example\n"
                         "port=0\n"
                         "port=3128\n"
                         "user=x\n");
    // "any" and "0" leave a single 0..0 range, and the reversed 90-85 is refused with an error.
    EXPECT_EQ(Ranges(&config->tunnel_ports), "0..0,80..80,100..200");
    // Repeating the parameter adds to the list rather than replacing it, and the adjacent 10-20
    // and 21-30 merge into 10..30.
    EXPECT_EQ(Ranges(&config->fallback_tunnel_ports), "10..30");
    EXPECT_EQ(Ranges(&config->data_ports), "-100..-100,0..0");
    // whitelist_mode=3 is refused, so the _set flag stays 0.
    EXPECT_EQ(config->whitelist_mode_set, 0);
    // For host and port, the first invalid value (wpad, 0) is reported and the later valid one is
    // kept.
    EXPECT_STREQ(config->http_proxy_host, "proxy.example");
    EXPECT_EQ(config->http_proxy_port, 3128);
    ASSERT_NE(config->acl[KWFW_ACL_TPPM_WHITELIST], nullptr);
    std::vector<std::string> allowed;
    // Each allowed_tppms item becomes a rule for client "*". An item without a host has a null
    // dst, printed here as "self".
    for (kwfw_acl* rule : Rules(config->acl[KWFW_ACL_TPPM_WHITELIST]))
        allowed.push_back(std::string(rule->clnt) + " " + (rule->dst ? rule->dst : "self") + " " + Ranges(&rule->ports));
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(allowed, (std::vector<std::string>{"* h 1000..1001", "* self 2000..2000"}));
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Invalid port range \"90-85\" for parameter \"tunnel_ports\" of section [incoming] ignored",
                            "Invalid whitelist_mode \"3\" in section [incoming] ignored",
                            "Invalid host \"wpad\" in section [http-proxy] ignored",
                            "Invalid port \"0\" in section [http-proxy] ignored",
                            "Invalid parameter \"user\" in section [http-proxy] ignored",
                        }));
}

// Reading any file fills in a default whitelist with one rule: client "*", a null destination and
// ports -100..-100. A default TPPM whitelist is created too, but no blacklist.
TEST_F(KwFwReader, WhitelistCompletion)
{
    Config none = Read("[general]\n");
    ASSERT_NE(none->acl[KWFW_ACL_WHITELIST], nullptr);
    std::vector<kwfw_acl*> rules = Rules(none->acl[KWFW_ACL_WHITELIST]);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_STREQ(rules[0]->clnt, "*");
    EXPECT_EQ(rules[0]->dst, nullptr);
    EXPECT_EQ(Ranges(&rules[0]->ports), "-100..-100");
    EXPECT_NE(none->acl[KWFW_ACL_TPPM_WHITELIST], nullptr);
    EXPECT_EQ(none->acl[KWFW_ACL_BLACKLIST], nullptr);

    // An empty [whitelist] section creates an empty table, with no default rule in it. Declaring
    // [tppm-blacklist] creates that table and stops the default TPPM whitelist from being created.
    Config empty = Read("[whitelist]\n[tppm-blacklist]\n");
    ASSERT_NE(empty->acl[KWFW_ACL_WHITELIST], nullptr);
    EXPECT_TRUE(Rules(empty->acl[KWFW_ACL_WHITELIST]).empty());
    EXPECT_EQ(empty->acl[KWFW_ACL_TPPM_WHITELIST], nullptr);
    EXPECT_NE(empty->acl[KWFW_ACL_TPPM_BLACKLIST], nullptr);
}

TEST_F(KwFwReader, AccessListLines)
{
    // In [vpnrouter-whitelist], user, usergrp and dst are kept and repeated ports accumulate.
    // [whitelist] drops all three with a debug message, and [tppm-whitelist] keeps dst but drops
    // user.
    Config config = Read("[vpnrouter-whitelist]\n"
                         "acl clnt=g1 user=5 usergrp=6 dst=host ports=1-2 ports=7\n"
                         "[whitelist]\n"
                         "clear and the rest\n"
                         "acl clnt=g2 user=5 usergrp=6 dst=host dst=@self@ ports=9 other=1\n"
                         "acl clnt=g3\n"
                         "allow clnt=g4 ports=1\n"
                         "[tppm-whitelist]\n"
                         "acl clnt=g5 dst=far user=1 ports=3\n");
    std::vector<kwfw_acl*> vpn = Rules(config->acl[KWFW_ACL_VPNROUTER_WHITELIST]);
    ASSERT_EQ(vpn.size(), 1u);
    EXPECT_EQ(vpn[0]->user, 5);
    EXPECT_EQ(vpn[0]->usergrp, 6);
    EXPECT_STREQ(vpn[0]->dst, "host");
    EXPECT_EQ(Ranges(&vpn[0]->ports), "1..2,7..7");
    // The words after "clear" are ignored; the line sets acl_clear for [whitelist] alone.
    EXPECT_EQ(config->acl_clear[KWFW_ACL_WHITELIST], 1);
    std::vector<kwfw_acl*> white = Rules(config->acl[KWFW_ACL_WHITELIST]);
    // "acl clnt=g3" has no ports and is refused as incomplete, and "allow" is not an accepted
    // keyword, so only g2 remains.
    ASSERT_EQ(white.size(), 1u);
    EXPECT_STREQ(white[0]->clnt, "g2");
    EXPECT_EQ(white[0]->user, 0);
    EXPECT_EQ(white[0]->usergrp, 0);
    EXPECT_EQ(white[0]->dst, nullptr);
    std::vector<kwfw_acl*> tppm = Rules(config->acl[KWFW_ACL_TPPM_WHITELIST]);
    ASSERT_EQ(tppm.size(), 1u);
    EXPECT_STREQ(tppm[0]->dst, "far");
    EXPECT_EQ(tppm[0]->user, 0);

    // Level 0 lines do not appear in Errors(), so the "not allowed" messages are collected from
    // the raw log.
    std::vector<std::string> debug;
    for (const CapturedLine& line : log.Lines()) {
        if (line.level == 0 && line.text.find("not allowed") != std::string::npos)
            debug.push_back(line.text);
    }
    EXPECT_EQ(debug, (std::vector<std::string>{"User specifications are not allowed in [whitelist].",
                                               "User group specifications are not allowed in [whitelist].",
                                               "Destination host specifications are not allowed in [whitelist].",
                                               "User specifications are not allowed in [tppm-whitelist]."}));
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Incomplete ACL rule in [whitelist]: no client GUID and/or destination ports",
                            "Unrecognized token \"allow\" in [whitelist]: must be \"acl\"",
                        }));
}

TEST_F(KwFwReader, RouteParameters)
{
    // Several parameters keep the first value given (remote_guid G1, remote_iface c,d), while
    // kwfwd keeps the first valid one (k:7 after three refusals). The last route has two local
    // interfaces against one remote host.
    Config config = Read("[outgoing]\n"
                         "l1 r1 type=ondemand proto=https kwfwd=host:8400 remote_guid=G1 remote_guid=G2 bypassable=yes "
                         "fallback=0 compress= encryption=high streams=12 priority=300 extraports=5,6 "
                         "portmap=20:2,10:1,30:1,x:1 kwd_port=0 kwd_port= bad colour=red\n"
                         "l2 r2 type=dip local_iface=a,b remote_iface=c,d remote_iface=e streams=0 proto=ftp type=odd\n"
                         "l3 r3 type=persistent kwfwd=h kwfwd=:1 kwfwd=h:x kwfwd=k:7 encryption=low compress=0\n"
                         "l4 r4 type=passive local_iface=a,b kwfwd=h:1\n");
    std::vector<kwfw_route*> routes = Routes(config.get());
    ASSERT_EQ(routes.size(), 4u);
    kwfw_route* r1 = routes[0];
    EXPECT_EQ(r1->type, KWFW_ROUTE_ONDEMAND);
    EXPECT_EQ(r1->proto, KWFW_PROTO_HTTPS);
    EXPECT_STREQ(r1->remote_host, "host");
    EXPECT_EQ(r1->kwfwd_port, 8400);
    EXPECT_STREQ(r1->remote_guid, "G1");
    EXPECT_EQ(r1->bypassable, 1);
    EXPECT_EQ(r1->fallback, 0);
    // An empty "compress=" leaves compress at 1, with no error.
    EXPECT_EQ(r1->compress, 1);
    EXPECT_EQ(r1->encryption, KWFW_ENCRYPTION_HIGH);
    // 12 streams are cut to 8, with an error; on l2, 0 streams is refused and the route has 1.
    EXPECT_EQ(r1->streams, 8);
    // priority=300 ends as 44, and no error is logged for it.
    EXPECT_EQ(r1->priority, 44);
    EXPECT_EQ(r1->kwd_port, 0);
    EXPECT_EQ(Ranges(&r1->extraports), "5..6");
    std::string pairs;
    for (kwlist_head* link = r1->portmap.next; link != &r1->portmap; link = link->next) {
        const kwfw_portmap* pair = kwlist_entry(link, kwfw_portmap, link);
        pairs += std::to_string(pair->first_port) + ":" + std::to_string(pair->second_port) + " ";
    }
    // Port pairs come out ordered by first port. 30:1 disappears without an error, while x:1 is
    // reported.
    EXPECT_EQ(pairs, "10:1 20:2 ");
    // "[outgoing]\n" is 11 bytes long, so the first route line starts at byte offset 11.
    EXPECT_EQ(r1->line_offset, 11);

    kwfw_route* r2 = routes[1];
    EXPECT_EQ(r2->type, KWFW_ROUTE_DIP);
    EXPECT_STREQ(r2->local_iface, "a,b");
    // For a DIP route, the remote_iface value is stored in remote_host.
    EXPECT_STREQ(r2->remote_host, "c,d");
    EXPECT_EQ(r2->streams, 1);
    kwfw_route* r3 = routes[2];
    EXPECT_STREQ(r3->remote_host, "k");
    EXPECT_EQ(r3->kwfwd_port, 7);
    EXPECT_EQ(r3->encryption, KWFW_ENCRYPTION_LOW);
    EXPECT_EQ(r3->compress, 0);
    // A mismatch of interface counts costs the local interfaces.
    EXPECT_EQ(routes[3]->local_iface, nullptr);
    // The value is 0 because l2, l3 and l4 have no remote_guid.
    EXPECT_EQ(config->all_routes_have_guid, 0);

    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Excessive number of streams \"12\" for route l1=>r1. Limiting to 8.",
                            "Invalid port pair \"x:1\" of route l1=>r1 ignored: two port numbers must be separated with a colon",
                            "Invalid KWD port number \"0\" for route l1=>r1 ignored.",
                            "Empty port number for parameter \"kwd_port\" of route l1=>r1 ignored.",
                            "Unexpected token \"bad\". Must be in \"name=value\" format",
                            "Invalid parameter \"colour\" for route l1=>r1 ignored",
                            "Invalid number of streams \"0\" for route l2=>r2 ignored.",
                            "Invalid protocol \"ftp\" for route l2=>r2 ignored",
                            "Invalid route type \"odd\" for route l2=>r2 ignored",
                            "Invalid value for parameter \"kwfwd\" of route l3=>r3 (missing port number) ignored.",
                            "Empty host name for parameter \"kwfwd\" of route l3=>r3 ignored",
                            "Invalid port number for parameter \"kwfwd\" of route l3=>r3 ignored.",
                            "Local and remote interface number mismatch for route from l4 to r4 (a,b vs h). Removing all local interfaces.",
                        }));
}

TEST_F(KwFwReader, RouteJudgement)
{
    // Kwfwd port 0 is refused unless a throttling route also gives kwd_port. Persistent routes
    // need kwfwd, and DIP routes need both interfaces. An empty "proxy=" is reported but keeps the
    // route, and a bare "a" is not a route at all.
    Config config = Read("[outgoing]\n"
                         "a b type=ondemand kwfwd=h:0\n"
                         "a c type=throttling kwfwd=h:0 kwd_port=8400\n"
                         "a d type=throttling kwfwd=h:0\n"
                         "a e proxy=c kwfwd=h:1 local_iface=x\n"
                         "a f type=persistent\n"
                         "a g type=dip local_iface=x\n"
                         "a h proxy=\n"
                         "a\n");
    // The dropped routes leave no entry; a=>h survives despite its proxy error.
    EXPECT_EQ(RouteNames(config.get()), (std::vector<std::string>{"a=>c", "a=>e", "a=>h"}));
    kwfw_route* proxied = Routes(config.get())[1];
    EXPECT_STREQ(proxied->proxy, "c");
    // A proxied route keeps only the proxy: its remote host and local interface are cleared.
    EXPECT_EQ(proxied->remote_host, nullptr);
    EXPECT_EQ(proxied->local_iface, nullptr);
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Invalid remote kwfwd port 0 specified for route a=>b. Route ignored.",
                            "Remote kwfwd port 0 specified for route a=>d and no KWD port number was provided. Route ignored.",
                            "Could not find \"kwfwd\" for route a=>f. Route ignored.",
                            "Both valid \"local_iface\" and \"remote_iface\" must be provided for DIP route a=>g. Route ignored.",
                            "Empty client name for parameter \"proxy\" of route a=>h ignored.",
                            "Can't parse route line: empty remote client name.",
                        }));
}

TEST_F(KwFwReader, RoutesSortedDuplicatesDroppedAndHashed)
{
    // a b, A B and "a b fallback=1" compare without case, but only one error is logged. The
    // fallback route survives, so fallback takes part in the duplicate check. proxy=x and proxy=X
    // clash, and proxy=y does not.
    Config config = Read("[outgoing]\n"
                         "z b remote_guid=G\n"
                         "a b\n"
                         "A B\n"
                         "a b fallback=1\n"
                         "p q proxy=x\n"
                         "p q proxy=X\n"
                         "p q proxy=y\n"
                         "a a\n");
    // Routes that compare equal sort in no defined order: either of a=>b and A=>B may go.
    std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(strcasecmp(errors[0].c_str(), "Duplicate route from a to b ignored."), 0) << errors[0];
    EXPECT_EQ(strcasecmp(errors[1].c_str(), "Duplicate proxy route \"p q proxy=x\" ignored."), 0) << errors[1];
    std::vector<std::string> names = RouteNames(config.get());
    // Eight lines minus the two duplicates leave six routes.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "a=>a");
    // The order checked follows the remote client first: remotes a, b, b, b, q, q. That puts a=>a
    // first and z=>b fourth, as the last route to b.
    EXPECT_EQ(names[3], "z=>b");
    int fallbacks = 0;
    for (kwfw_route* route : Routes(config.get()))
        fallbacks += route->fallback;
    EXPECT_EQ(fallbacks, 1);

    // Each route sits in the bucket of its remote client and of its remote GUID.
    kwlist_head* bucket = kwfw_get_string_bucket(config->routes_by_clnt, "B");
    int inBucket = 0;
    for (kwlist_head* link = bucket->next; link != bucket; link = link->next)
        inBucket += strcasecmp(kwlist_entry(link, kwfw_route, clnt_link)->remote_client, "b") == 0;
    // The three routes to b are a=>b, the fallback a=>b and z=>b.
    EXPECT_EQ(inBucket, 3);
    kwlist_head* guid = kwfw_get_string_bucket(config->routes_by_guid, "G");
    ASSERT_FALSE(kwlist_empty(guid));
    EXPECT_STREQ(kwlist_entry(guid->next, kwfw_route, guid_link)->local_client, "z");
    EXPECT_EQ(config->all_routes_have_guid, 0);

    Config guids = Read("[outgoing]\na b remote_guid=1\nc d remote_guid=2\n");
    // The flag is 1 only when every route has a remote GUID, and it is also 1 when there are no
    // routes.
    EXPECT_EQ(guids->all_routes_have_guid, 1);
    Config noRoutes = Read("[outgoing]\n");
    EXPECT_EQ(noRoutes->all_routes_have_guid, 1);
}

TEST_F(KwFwReader, RouteTppmItems)
{
    // The accepted item forms are lport:rport, lhost:lport:rhost:rport, lhost:lport:rport and
    // lport:rhost:rport. 1000:3000 repeats local port 1000 and disappears without an error, and
    // 0:1 fails on its zero local port.
    Config config = Read("[outgoing]\n"
                         "a b tppm=1000:2000,1000:3000,h1:1001:h2:2001,h3:1002:2002,999:h4:2003,1000,0:1,5:x,1:2:3:4:5\n");
    ASSERT_EQ(Routes(config.get()).size(), 1u);
    // Entries are ordered by local port: 999, 1000, 1001, 1002.
    EXPECT_EQ(Tppms(Routes(config.get())[0]), ":999>h4:2003,:1000>:2000,h1:1001>h2:2001,h3:1002>:2002");
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Invalid 3rd party port pair \"1000\" of route a=>b ignored: two port numbers must be separated with a colon",
                            "Invalid third party local port \"0\" in route a=>b ignored",
                            "Invalid third party remote port \"x\" in route a=>b ignored",
                            "Invalid 3rd party port pair \"1:2:3:4:5\" of route a=>b ignored: two port numbers must be separated with a colon",
                        }));
}

TEST_F(KwFwReader, VpnClientLinesAndPendingTppms)
{
    // "route via=direct" has neither pattern nor resolvable, so it is dropped. The colour pair is
    // reported, but its route is kept. A tppm whose via matches a route's remote_guid joins that
    // route, and one whose via matches nothing waits in tmp_tppms.
    Config config = Read("[outgoing]\n"
                         "a b remote_guid=GUID-1 tppm=5:6\n"
                         "[vpnclient]\n"
                         "route via=direct\n"
                         "route resolvable=0\n"
                         "route pattern=*.example via=GUID-1 colour=red\n"
                         "tppm src=h:1000 dst=2000 via=GUID-1\n"
                         "tppm src=1 dst=2 via=NOBODY\n"
                         "tppm src=1 via=x\n"
                         "tppm dst=1 via=x weight=2\n"
                         "tppm src=1 dst=2\n"
                         "something else\n");
    std::vector<kwfw_vpnroute*> vpn = ListEntries<kwfw_vpnroute>(&config->vpn_routes, offsetof(kwfw_vpnroute, link));
    ASSERT_EQ(vpn.size(), 2u);
    EXPECT_EQ(vpn[0]->resolvable, 0);
    EXPECT_EQ(vpn[0]->via, nullptr);
    EXPECT_STREQ(vpn[1]->pattern, "*.example");
    EXPECT_STREQ(vpn[1]->via, "GUID-1");
    // A route line without resolvable leaves the value at -1.
    EXPECT_EQ(vpn[1]->resolvable, -1);

    // The GUID-1 entry is appended after the route's own 5:6 entry.
    EXPECT_EQ(Tppms(Routes(config.get())[0]), ":5>:6,h:1000>:2000");
    ASSERT_FALSE(kwlist_empty(&config->tmp_tppms));
    // The list head's next entry leads straight back to the head, so exactly one pending entry
    // exists: the NOBODY one.
    EXPECT_EQ(config->tmp_tppms.next->next, &config->tmp_tppms);
    EXPECT_STREQ(kwlist_entry(config->tmp_tppms.next, kwfw_tmp_tppm, link)->via, "NOBODY");
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Can't find criteria in VPN route. Ignoring the route.",
                            "Unrecognized \"colour=red\" pair",
                            "Missing \"dst\" token in TPPM line",
                            "Unrecognized token \"weight=2\"",
                            "Missing \"src\" token in TPPM line",
                            "Missing \"via\" token in TPPM line",
                            "Unexpected token \"something\": must be \"route\" or \"tppm\"",
                        }));
    // Every error-level line of this read comes from kwfw_parse_vpnclient_line.
    for (const CapturedLine& line : log.Lines()) {
        if (line.level == -1) {
            EXPECT_EQ(line.function, "kwfw_parse_vpnclient_line");
        }
    }
}

TEST_F(KwFwReader, ThrottleGroups)
{
    // Names read <group>_<day>_<HH:MM> or <group>_<HH:MM>_<day>, and a group name may contain
    // underscores (my_grp). Clients split on commas and spaces. A client belongs to only one
    // group, so beta stays in grp. Groups with no rules or no clients are dropped after the whole
    // section is read.
    Config config = Read("[throttling]\n"
                         "grp_remote_clients=Zed, alpha  beta,ALPHA\n"
                         "grp_mon_08:30=100\n"
                         "grp_08:30_monday=200\n"
                         "grp_sunday_10:00=0x10/2/3%,7\n"
                         "grp_sun_09:00=5\n"
                         "grp_sun_24:00=1\n"
                         "grp_sun_10:60=1\n"
                         "grp_funday_10:00=1\n"
                         "grp_sun_xx=1\n"
                         "grp_sun_1x=1\n"
                         "grp_sun_11:00=1/2\n"
                         "my_grp_remote_clients=beta,gamma\n"
                         "my_grp_tue_01:00=1\n"
                         "idle_remote_clients=delta\n"
                         "lonely_wed_01:00=1\n"
                         "short_x=1\n");
    std::vector<kwfw_throttle_group*> groups =
        ListEntries<kwfw_throttle_group>(&config->throttle_groups, offsetof(kwfw_throttle_group, link));
    ASSERT_EQ(groups.size(), 2u);
    kwfw_throttle_group* grp = groups[0];
    EXPECT_STREQ(grp->name, "grp");
    // The names are compared without case, so ALPHA is refused as a repeat of alpha. The rest are
    // sorted without case: alpha, beta, Zed.
    ASSERT_EQ(grp->client_count, 3);
    EXPECT_STREQ(grp->clients[0], "alpha");
    EXPECT_STREQ(grp->clients[1], "beta");
    EXPECT_STREQ(grp->clients[2], "Zed");
    // mon and monday land in days[1], and sun/sunday in days[0]. That is why "grp_08:30_monday" is
    // a duplicate of "grp_mon_08:30".
    ASSERT_EQ(grp->days[1].count, 1);
    // 8 * 3600 + 30 * 60 = 30,600 seconds after midnight.
    EXPECT_EQ(grp->days[1].rules[0].time, 8 * 3600 + 30 * 60);
    EXPECT_EQ(grp->days[1].rules[0].first[0], 100);
    ASSERT_EQ(grp->days[0].count, 2);
    // The 09:00 rule comes before 10:00 even though it was written after it, so rules within a day
    // are kept in time order.
    EXPECT_EQ(grp->days[0].rules[0].time, 9 * 3600);
    const kwfw_throttle_rule& ten = grp->days[0].rules[1];
    EXPECT_EQ(ten.time, 10 * 3600);
    // "0x10/2/3%,7" gives a first triple of 16, 2, 3 (0x10 is read as hex) and a second of 7, 0,
    // 0.
    EXPECT_EQ(std::vector<int>({ten.first[0], ten.first[1], ten.first[2], ten.second[0], ten.second[1], ten.second[2]}),
              std::vector<int>({16, 2, 3, 7, 0, 0}));
    EXPECT_STREQ(groups[1]->name, "my_grp");
    ASSERT_EQ(groups[1]->client_count, 1);
    EXPECT_STREQ(groups[1]->clients[0], "gamma");

    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Client \"ALPHA\" is already part of throttling group \"grp\". Not adding it again to group \"grp\".",
                            "Duplicate rule \"grp_08:30_monday\" in section [throttling] ignored.",
                            "Invalid time 24:0 in parameter \"grp_sun_24:00\" in section [throttling]. Parameter ignored.",
                            "Invalid time 10:60 in parameter \"grp_sun_10:60\" in section [throttling]. Parameter ignored.",
                            "Invalid day of the week \"funday\" in parameter \"grp_funday_10:00\" in section [throttling]. Parameter ignored.",
                            "Invalid parameter \"grp_sun_xx\" in section [throttling] ignored",
                            "Can't find valid time in parameter name \"grp_sun_1x\" in section [throttling]. Parameter ignored. ",
                            "Invalid throttling rates \"1/2\" for \"grp_sun_11:00\" in section [throttling] ignored.",
                            "Client \"beta\" is already part of throttling group \"grp\". Not adding it again to group \"my_grp\".",
                            "Invalid parameter \"short_x\" in section [throttling] ignored",
                            "Throttle group \"idle\" has no throttling rules set. Ignoring.",
                            "Throttle group \"lonely\" has no clients. Ignoring.",
                        }));
}

TEST_F(KwFwReader, NumbersAndRates)
{
    struct IntCase {
        const char* text;
        int value;
    };
    // "12 x" is accepted, with the text after the space ignored, but "12x" is not. Failure returns
    // -1, which cannot be told apart from parsing "-1". Values above 2147483647 fail.
    const IntCase ints[] = {{"", 0}, {"12", 12}, {"12 x", 12}, {"12x", -1}, {"x", -1}, {"-7", -7},
                            {"2147483647", 2147483647}, {"2147483648", -1}, {"99999999999999999999", -1}};
    for (const IntCase& c : ints)
        EXPECT_EQ(parse_int(c.text), c.value) << c.text;

    struct RateCase {
        const char* text;
        bool valid;
        int value, second, third;
    };
    // A leading 0x is read as hex and a leading 0 as octal, so 010 is 8. Three parts need a
    // closing "%", while two parts, an empty middle part or any trailing text on a single number
    // are refused.
    const RateCase rates[] = {
        {"", true, 0, 0, 0},           {"10", true, 10, 0, 0},     {"0x10", true, 16, 0, 0},
        {"010", true, 8, 0, 0},        {"1/2/3%", true, 1, 2, 3},  {"1/2/3%junk", true, 1, 2, 3},
        {"1/2", false, 0, 0, 0},       {"1/2/3", false, 0, 0, 0},  {"1x", false, 0, 0, 0},
        {"1//3%", false, 0, 0, 0},     {"99999999999999999999", false, 0, 0, 0},
    };
    for (const RateCase& c : rates) {
        // The outputs start at -9, so a value that was never written would show up in the
        // comparison.
        int32_t value = -9, second = -9, third = -9;
        EXPECT_EQ(kwfw_parse_throt_rate(c.text, &value, &second, &third), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(std::vector<int>({value, second, third}), std::vector<int>({c.value, c.second, c.third})) << c.text;
        }
    }
}

TEST_F(KwFwReader, IpListsAndLongLines)
{
    // A line beyond 65,535 bytes goes on as the next line of the same section.
    const std::string longLine = std::string(65530, 'x') + " 1.2.3.4";
    Config config = Read("[ip-whitelist]\n1.1.1.1   2.2.2.2\n[ip-blacklist]\n" + longLine + "\n");
    std::vector<std::string> white, black;
    for (kwfw_iplist_entry* entry : ListEntries<kwfw_iplist_entry>(&config->ip_whitelist, offsetof(kwfw_iplist_entry, link)))
        white.push_back(entry->text);
    for (kwfw_iplist_entry* entry : ListEntries<kwfw_iplist_entry>(&config->ip_blacklist, offsetof(kwfw_iplist_entry, link)))
        black.push_back(entry->text);
    EXPECT_EQ(white, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
    EXPECT_EQ(black, (std::vector<std::string>{std::string(65530, 'x'), "1.2.", "3.4"}));
}

TEST(KwFwThrottle, TheAllDayGroup)
{
    // The group stands alone and covers every day with one rule at time 0. A first rate of -5 is
    // stored as 0, and the second rate keeps 70.
    kwfw_throttle_group* group = kwfw_create_24_7_throttle_group(-5, 70);
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->name, "24_7_override");
    ASSERT_EQ(group->client_count, 1);
    EXPECT_STREQ(group->clients[0], "*");
    // The link points to itself, so the new group is not in any list.
    EXPECT_EQ(group->link.next, &group->link);
    for (const kwfw_throttle_day& day : group->days) {
        ASSERT_EQ(day.count, 1);
        EXPECT_EQ(day.rules[0].time, 0);
        EXPECT_EQ(day.rules[0].first[0], 0);
        EXPECT_EQ(day.rules[0].second[0], 70);
    }
    // The paired free function releases the group, since it does not belong to any configuration.
    kwfw_free_24_7_throttle_group(group);
}

}  // namespace kw_fw_config_reader_test

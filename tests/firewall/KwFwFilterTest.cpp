// Wildcard matching, host filters, filter texts, host conversions and the local-host test.
// Everything that resolves a name or needs a non-local address runs in a child with network and
// mount namespaces of its own: lo up, an interface holding 192.0.2.1/24, a hosts file of the
// test's own and an empty resolv.conf, so that an unknown name fails at once.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/CapturingDebugLog.h"
#include "common/IsolatedChild.h"
#include "common/TempFolder.h"
#include "FirewallConfigTestUtil.h"
#include "firewall/KwFwFilter.h"
#include "firewall/KwFwUtils.h"

namespace kw_fw_filter_test {

TEST(KwFwFilter, WildcardMatch)
{
    struct Case {
        const char* pattern;
        const char* text;
        int result;
    };
    const Case cases[] = {
        {"a", "aa", 0},        {"*a", "aa", 1},       {"host*", "HOST01", 1}, {"*", "", 1},
        {"a*b*c", "axxbyyc", 1}, {"ab", "abc", 0},    {"a*c", "abcabd", 0},   {"*b*", "abc", 1},
        {"**", "x", 1},        {"", "anything", 1},   {nullptr, "x", 1},      {"a*", "", 0},
        {"*.EXAMPLE", "kw.example", 1},               {"x*x", "x", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kwfw_match_filter_str(c.pattern, c.text), c.result)
            << (c.pattern ? c.pattern : "(null)") << " / " << c.text;

    // A literal run of 255 characters still matches; a longer one never does.
    const std::string run255(255, 'a');
    const std::string run256(256, 'a');
    EXPECT_EQ(kwfw_match_filter_str((run255 + "*").c_str(), (run255 + "b").c_str()), 1);
    EXPECT_EQ(kwfw_match_filter_str((run256 + "*").c_str(), (run256 + "b").c_str()), 0);
    EXPECT_EQ(kwfw_match_filter_str(("*" + run256).c_str(), run256.c_str()), 0);
}

TEST(KwFwFilter, MergeAndSubtractTexts)
{
    struct Case {
        const char* a;
        const char* b;
        const char* merged;
        const char* subtracted;
    };
    const Case cases[] = {
        {"a b", "b c c", "a b c", "a"},
        {"a b a", "b", "a b a", "a a"},
        {"", "x  y", "x y", ""},
        {"ab", "a b", "ab a b", "ab"},
        {nullptr, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        char* merged = kwfw_merge_filters(c.a, c.b);
        char* subtracted = kwfw_subtract_filters(c.a, c.b);
        ASSERT_NE(merged, nullptr);
        ASSERT_NE(subtracted, nullptr);
        EXPECT_STREQ(merged, c.merged);
        EXPECT_STREQ(subtracted, c.subtracted);
        free(merged);
        free(subtracted);
    }
}

TEST(KwFwFilter, DecisionsThatNeedNoAddress)
{
    // An empty filter, or one equal to the host in any case, passes without a lookup of the
    // (unknown) name.
    EXPECT_EQ(kwfw_match_host(nullptr, "nowhere.invalid"), 1);
    EXPECT_EQ(kwfw_match_host("", "nowhere.invalid"), 1);
    EXPECT_EQ(kwfw_match_host("NoWhere.INVALID", "nowhere.invalid"), 1);
    // Elements with an empty pattern decide at once.
    EXPECT_EQ(kwfw_match_host("- x", "h.invalid"), 0);
    EXPECT_EQ(kwfw_match_host("+ x", "h.invalid"), 1);
    EXPECT_EQ(kwfw_match_host("-h.invalid +h.invalid", "h.invalid"), 0);
    EXPECT_EQ(kwfw_match_host("x +H.invalid", "h.invalid"), 1);
    EXPECT_EQ(kwfw_match_host("nope* other*", "h.invalid"), 0);
    // An element longer than 1,023 characters never matches, even when it names the host.
    const std::string host(1100, 'x');
    EXPECT_EQ(kwfw_match_host(("+" + host).c_str(), host.c_str()), 0);
    EXPECT_EQ(kwfw_match_host(("-" + host + " +" + "x*").c_str(), host.c_str()), 1);
}

TEST(KwFwFilter, InvalidContextsAreRefusedAndLogged)
{
    CapturingDebugLog log;
    kwfw_filter_ctx* ctx = kwfw_init_filter_ctx("host");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->type, KWFW_FILTER_CTX_TYPE);
    ctx->type = 1;
    EXPECT_EQ(kwfw_match_host_ctx("host", ctx), 0);
    kwfw_destroy_filter_ctx(ctx); // refused: nothing freed
    ctx->type = KWFW_FILTER_CTX_TYPE;
    kwfw_destroy_filter_ctx(ctx);
    kwfw_destroy_filter_ctx(nullptr);
    const std::vector<CapturedLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_NE(lines[0].text.find("Invalid filter context "), std::string::npos);
    EXPECT_NE(lines[0].text.find(" passed into kwfw_match_host_ctx"), std::string::npos);
    EXPECT_NE(lines[1].text.find(" passed into kwfw_destroy_filter_ctx"), std::string::npos);
}

TEST(KwFwFilter, AddressTexts)
{
    KW_CASE_IN_FRESH_PROCESS();
    JYLNK_SockAddr address;
    memset(&address, 0x5a, sizeof address);
    EXPECT_EQ(kwfw_host2ip_fam("10.1.2.3", &address, AF_INET6), -1);
    EXPECT_EQ(kwfw_host2ip_fam("10.1.2.3", &address, AF_INET), 0);
    char text[64];
    EXPECT_STREQ(kwfw_ip2str(&address, text, sizeof text), "10.1.2.3");
    char tiny[4];
    EXPECT_EQ(kwfw_ip2str(&address, tiny, sizeof tiny), tiny);
    EXPECT_EQ(tiny[3], '\0');
    EXPECT_EQ(kwfw_host2ip("::1", &address), 0);
    EXPECT_STREQ(kwfw_ip2str(&address, text, sizeof text), "::1");
    EXPECT_EQ(kwfw_host2ip("127.0.53.53", &address), -1);
    memset(&address, 0, sizeof address);
    EXPECT_STREQ(kwfw_ip2str(&address, text, sizeof text), "0.0.0.0");
    EXPECT_EQ(kwfw_is_local("127.0.0.1", text, sizeof text), 1);
    EXPECT_STREQ(text, "");
}

// The namespace of the name-based cases.
class KwFwIsolated : public testing::Test {
protected:
    IsolatedResult Run(const std::function<std::string()>& body)
    {
        const std::string hosts = Write("hosts",
                                        "127.0.0.1 localhost\n"
                                        "192.0.2.1 thishost\n"
                                        "192.0.2.10 goodhost\n"
                                        "192.0.2.11 badhost\n"
                                        "10.1.2.3 tenhost\n"
                                        "10.200.0.1 farten\n"
                                        "11.0.0.1 elevenhost\n"
                                        "2001:db8::5 v6only\n");
        const std::string resolver = Write("resolv.conf", "");
        auto setup = [hosts, resolver] {
            return BindResolverFilesAndRun(
                hosts, resolver,
                {"ip link set lo up",
                 // A dummy interface where the kernel has them, else a tap device.
                 "ip link add kwfw0 type dummy 2>/dev/null || ip tuntap add dev kwfw0 mode tap",
                 "ip addr add 192.0.2.1/24 dev kwfw0", "ip link set kwfw0 up"});
        };
        return RunIsolated(CLONE_NEWNET | CLONE_NEWNS, setup, body);
    }
    std::string Write(const char* name, const char* text)
    {
        const std::string path = folder.path() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    kwtest::TempFolder folder;
};

TEST_F(KwFwIsolated, FiltersOverNamesAndAddresses)
{
    KW_CASE_IN_FRESH_PROCESS();
    struct Case {
        const char* filter;
        const char* host;
        int result;
    };
    static const Case cases[] = {
        {"-bad* *", "badhost", 0},
        {"-bad* *", "goodhost", 1},
        {"-bad* *", "v6only", 0},       // a pattern of stars alone needs an IPv4 address
        {"-bad* *", "unknown", 0},
        {"* -bad*", "badhost", 1},
        {"10.1.*.*", "tenhost", 1},
        {"10.1.*.*", "v6only", 0},
        {"10.1.*.*", "goodhost", 0},
        {"10.0.0.0/8", "farten", 1},
        {"10.0.0.0/8", "tenhost", 1},
        {"10.0.0.0/8", "elevenhost", 0},
        {"10.0.0.0/8", "v6only", 0},
        {"192.0.2.10", "goodhost", 1},  // the pattern and the host both resolve to one address
        {"goodhost", "192.0.2.10", 1},
        {"tenhost", "goodhost", 0},
        {"good*", "192.0.2.10", 1},     // a name pattern tries the names of the host's addresses
        {"nothing", "goodhost", 0},     // a pattern that does not resolve does not match
        {"-goodhost", "goodhost", 0},
        {"+goodhost", "goodhost", 1},
        {"2001:db8::/32", "v6only", 1},
        {"2001:db9::/32", "v6only", 0},
    };
    IsolatedResult r = Run([] {
        std::ostringstream out;
        for (const Case& c : cases)
            out << c.filter << " / " << c.host << " = " << kwfw_match_host(c.filter, c.host) << "\n";
        // One context serves several filters; a host part before the slash longer than 255
        // characters never matches.
        kwfw_filter_ctx* ctx = kwfw_init_filter_ctx("goodhost");
        out << "ctx " << kwfw_match_host_ctx("192.0.2.0/24", ctx) << kwfw_match_host_ctx("badhost", ctx)
            << kwfw_match_host_ctx((std::string(300, 'a') + "/8").c_str(), ctx) << "\n";
        kwfw_destroy_filter_ctx(ctx);
        return out.str();
    });
    KW_REQUIRE_ISOLATED(r);
    std::ostringstream expected;
    for (const Case& c : cases)
        expected << c.filter << " / " << c.host << " = " << c.result << "\n";
    expected << "ctx 100\n";
    EXPECT_EQ(r.output, expected.str());
}

TEST_F(KwFwIsolated, LocalHostTestAndResolution)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult r = Run([] {
        std::ostringstream out;
        for (const char* host : {"127.0.0.1", "localhost", "thishost", "192.0.2.1", "goodhost", "unknown.invalid"}) {
            char error[128];
            memset(error, 'x', sizeof error);
            const int local = kwfw_is_local(host, error, sizeof error);
            out << host << "=" << local << "[" << error << "]\n";
        }
        JYLNK_SockAddr address;
        char text[64];
        out << kwfw_host2ip("tenhost", &address) << " " << kwfw_ip2str(&address, text, sizeof text) << "\n";
        out << kwfw_host2ip_fam("v6only", &address, AF_INET) << " " << kwfw_host2ip("unknown.invalid", &address)
            << " " << address.sa.sa_family << "\n";
        return out.str();
    });
    KW_REQUIRE_ISOLATED(r);
    EXPECT_EQ(r.output,
              "127.0.0.1=1[]\n"
              "localhost=1[]\n"
              "thishost=1[]\n"
              "192.0.2.1=1[]\n"
              "goodhost=0[]\n"
              "unknown.invalid=0[]\n"
              "0 10.1.2.3\n"
              "-1 -1 0\n");
}

typedef FirewallLogTest KwFwLocalLog;

TEST_F(KwFwLocalLog, LocalHostTestLogsItsSteps)
{
    EXPECT_EQ(kwfw_is_local("127.0.0.1", nullptr, 0), 1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"kwfw_is_local(): Translated 127.0.0.1 to 127.0.0.1",
                                               "kwfw_is_local(): Test-bind succeeded, go ahead with test-connect",
                                               "kwfw_is_local(): Test-connect succeeded"}));
}

}  // namespace kw_fw_filter_test

// Hash tables, access-list ordering and merging, their log lines, and port-range lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FirewallConfigTestUtil.h"

namespace kw_fw_hash_test {

// Builds a zeroed rule whose two list heads are initialised before the port parser appends to
// rule->ports. A null dst stays null, and the log then shows it as dst=@self@. Rules handed to
// kwfw_hash_acl are not freed here: each case ends by releasing the table with kwfw_free_acl_hash.
kwfw_acl* NewAcl(const char* clnt, const char* ports, const char* dst = nullptr)
{
    kwfw_acl* rule = static_cast<kwfw_acl*>(calloc(1, sizeof(kwfw_acl)));
    kwlist_init(&rule->ports);
    kwlist_init(&rule->link);
    rule->clnt = strdup(clnt);
    rule->dst = dst ? strdup(dst) : nullptr;
    kwfw_parse_port_range(ports, &rule->ports);
    return rule;
}

std::vector<std::string> ClientsOf(kwlist_head* bucket)
{
    std::vector<std::string> clients;
    // The bucket is a circular intrusive list, so the walk starts at the head's next and stops on
    // reaching the head again. The result lists the clients in bucket order.
    for (kwlist_head* link = bucket->next; link != bucket; link = link->next)
        clients.push_back(kwlist_entry(link, kwfw_acl, link)->clnt);
    return clients;
}

using kwtest::Ranges;

TEST(KwFwHash, StringHashAndBucket)
{
    // Hashing folds ASCII letters, so "a" and "A" give one value. A null string and an empty
    // string both give the start value 5381.
    EXPECT_EQ(kwfw_get_string_hash("a"), 177639u);
    EXPECT_EQ(kwfw_get_string_hash("A"), 177639u);
    EXPECT_EQ(kwfw_get_string_hash(nullptr), 5381u);
    EXPECT_EQ(kwfw_get_string_hash(""), 5381u);
    // Only ASCII letters fold; other bytes hash as they are.
    EXPECT_NE(kwfw_get_string_hash("\xC4"), kwfw_get_string_hash("\xE4"));

    kwfw_hash_table* table = nullptr;
    ASSERT_NE(create_hash_table(&table), nullptr);
    // Called on a table that already exists, create_hash_table returns that same table and does
    // not make a new one.
    EXPECT_EQ(create_hash_table(&table), table);
    // Because the hash folds case, "a" and "A" land in one bucket.
    EXPECT_EQ(kwfw_get_string_bucket(table, "a"), &table->buckets[30792]);
    EXPECT_EQ(kwfw_get_string_bucket(table, "A"), &table->buckets[30792]);
    kwfw_free_acl_hash(table);
}

// Within a bucket, rules are ordered by client name, with "A" before "a" whatever the insertion
// order. Rules with an equal client keep their insertion order, so lower2, added third, is the
// last entry (bucket->prev).
TEST(KwFwHash, RulesStaySortedByClientInInsertionOrderWithinOne)
{
    for (bool lowerFirst : {false, true}) {
        kwfw_hash_table* table = nullptr;
        create_hash_table(&table);
        kwfw_acl* upper = NewAcl("A", "1");
        kwfw_acl* lower = NewAcl("a", "2");
        kwfw_acl* lower2 = NewAcl("a", "3");
        kwfw_hash_acl(table, lowerFirst ? lower : upper);
        kwfw_hash_acl(table, lowerFirst ? upper : lower);
        kwfw_hash_acl(table, lower2);
        kwlist_head* bucket = kwfw_get_string_bucket(table, "a");
        EXPECT_EQ(ClientsOf(bucket), (std::vector<std::string>{"A", "a", "a"}));
        EXPECT_EQ(kwlist_entry(bucket->prev, kwfw_acl, link), lower2);
        kwfw_free_acl_hash(table);
    }
}

TEST(KwFwHash, MergingMovesEveryRuleOrHandsTheTableOver)
{
    kwfw_hash_table* base = nullptr;
    kwfw_hash_table* later = nullptr;
    create_hash_table(&later);
    kwfw_hash_acl(later, NewAcl("b", "1"));
    kwfw_hash_table* handed = later;
    // When base is null, the whole later table is handed over as a pointer and later is set to
    // null.
    kwfw_merge_acl_hashes(&base, &later);
    EXPECT_EQ(base, handed);
    EXPECT_EQ(later, nullptr);

    create_hash_table(&later);
    kwfw_hash_acl(later, NewAcl("b", "2"));
    kwfw_hash_acl(later, NewAcl("*", "3"));
    // When base already exists, each rule of later moves into its bucket in base. Both "b" rules
    // share one bucket, and later ends up null.
    kwfw_merge_acl_hashes(&base, &later);
    EXPECT_EQ(later, nullptr);
    EXPECT_EQ(ClientsOf(kwfw_get_string_bucket(base, "b")), (std::vector<std::string>{"b", "b"}));
    EXPECT_EQ(ClientsOf(kwfw_get_string_bucket(base, "*")), (std::vector<std::string>{"*"}));
    // later is null at this point, so the merge leaves base unchanged.
    kwfw_merge_acl_hashes(&base, &later); // nothing later: nothing changes
    kwfw_free_acl_hash(base);
    // Freeing a null table is accepted.
    kwfw_free_acl_hash(nullptr);
}

typedef FirewallLogTest KwFwLogLines;

TEST_F(KwFwLogLines, AclsAndIpLists)
{
    kwfw_hash_table* table = nullptr;
    create_hash_table(&table);
    kwfw_acl* withUser = NewAcl("g1", "@svcports@,0,80,100-200");
    // When user is set, the line shows user=7 and leaves out usergrp. withGroup, whose user is 0,
    // shows usergrp=9 instead.
    withUser->user = 7;
    withUser->usergrp = 9;
    kwfw_hash_acl(table, withUser);
    kwfw_acl* withGroup = NewAcl("g2", "5", "host");
    withGroup->usergrp = 9;
    kwfw_hash_acl(table, withGroup);
    char buffer[65536];
    // The heading is logged first, then one line per rule, taken bucket by bucket in index order.
    // Each line is written at level 0.
    log_acls(buffer, sizeof buffer, table, "[whitelist]");

    std::vector<std::string> expected = {"[whitelist]"};
    // Buckets in index order: find which client comes first.
    const bool g1First = kwfw_get_string_bucket(table, "g1") < kwfw_get_string_bucket(table, "g2");
    const std::string g1 = "acl clnt=g1 user=7 dst=@self@ ports=@svcports@,0,80,100-200";
    const std::string g2 = "acl clnt=g2 usergrp=9 dst=host ports=5";
    expected.push_back(g1First ? g1 : g2);
    expected.push_back(g1First ? g2 : g1);
    EXPECT_EQ(Texts(), expected);
    for (const CapturedLine& line : log.Lines())
        EXPECT_EQ(line.level, 0);

    // A line longer than the caller's buffer is cut, never written past it.
    char small[16];
    // The buffer holds 16 bytes, so each rule line is cut to 15 characters plus its terminator.
    log_acls(small, sizeof small, table, "[blacklist]");
    const std::vector<std::string> texts = Texts();
    // Index 3 follows the three lines of the first call.
    EXPECT_EQ(texts[3], "[blacklist]");
    EXPECT_EQ(texts[4].size(), 15u);
    kwfw_free_acl_hash(table);

    kwlist_head list;
    kwlist_init(&list);
    // The array is writable because kwfw_parse_iplist_line takes a non-const line.
    char line[] = "1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5";
    kwfw_parse_iplist_line(line, &list);
    log_iplist(buffer, sizeof buffer, &list, "[ip-whitelist]");
    const std::vector<std::string> all = Texts();
    // log_iplist puts at most four addresses on a line, so five addresses take two lines.
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"[ip-whitelist]", "1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4", "5.5.5.5"}));
    // Freeing the list releases every entry and leaves the head empty.
    kwfw_free_iplist(&list);
    EXPECT_TRUE(kwlist_empty(&list));
}

// Adding a range merges it with any range it overlaps or touches, and the list stays sorted. For
// example, 10..20 plus 21..30 gives 10..30, and 11..31 swallows all of 10..12, 20..22 and 30..32.
// Ranges at INT_MIN and INT_MAX are kept without wrapping into their neighbours.
TEST(KwFwPortRanges, AddingCoalescesOverlappingAndTouchingRanges)
{
    struct Case {
        std::vector<std::pair<int, int>> adds;
        const char* ranges;
    };
    const Case cases[] = {
        {{{10, 20}, {21, 30}}, "10..30"},
        {{{21, 30}, {10, 20}}, "10..30"},
        {{{1, 1}, {5, 5}, {3, 3}}, "1..1,3..3,5..5"},
        {{{1, 1}, {5, 5}, {2, 4}}, "1..5"},
        {{{10, 12}, {20, 22}, {30, 32}, {11, 31}}, "10..32"},
        {{{-100, -100}, {0, 0}, {80, 80}}, "-100..-100,0..0,80..80"},
        {{{2147483600, 2147483647}, {1, 1}}, "1..1,2147483600..2147483647"},
        {{{-2147483647 - 1, -2147483647 - 1}, {5, 5}}, "-2147483648..-2147483648,5..5"},
    };
    for (const Case& c : cases) {
        kwlist_head list;
        kwlist_init(&list);
        for (const auto& add : c.adds)
            ASSERT_NE(kwfw_add_port_range(&list, add.first, add.second), nullptr);
        EXPECT_EQ(Ranges(&list), c.ranges);
        kwfw_free_port_range_list(&list);
        EXPECT_TRUE(kwlist_empty(&list));
    }
}

// "@svcports@" in any case becomes -100..-100. Items are split at commas, spaces around them are
// trimmed, and text after a space is ignored, so "80-90 tail" gives 80..90. Reversed, non-numeric,
// negative, open-ended, trailing-junk and overflowing items are each dropped with one error line.
// "1,2,3" merges into 1..3.
TEST_F(KwFwLogLines, PortRangeTexts)
{
    struct Case {
        const char* text;
        const char* ranges;
        std::vector<std::string> rejected;
    };
    const Case cases[] = {
        {"@svcports@,0", "-100..-100,0..0", {}},
        {" @SVCPORTS@ , 80-90 tail", "-100..-100,80..90", {}},
        {"90-85,x,-5,5-,7x,99999999999", "", {"90-85", "x", "-5", "5-", "7x", "99999999999"}},
        {"1,2,3", "1..3", {}},
    };
    for (const Case& c : cases) {
        // Only the lines logged by this case's parse are compared, so the count before it is kept.
        const size_t before = log.Lines().size();
        kwlist_head list;
        kwlist_init(&list);
        kwfw_parse_port_range(c.text, &list);
        EXPECT_EQ(Ranges(&list), c.ranges) << c.text;
        std::vector<std::string> messages;
        for (size_t i = before; i < log.Lines().size(); ++i) {
            EXPECT_EQ(log.Lines()[i].function, "kwfw_parse_port_range");
            messages.push_back(log.Lines()[i].text);
        }
        std::vector<std::string> expected;
        for (const std::string& item : c.rejected)
            expected.push_back("ERROR: Invalid port range \"" + item + "\" ignored");
        EXPECT_EQ(messages, expected) << c.text;
        kwfw_free_port_range_list(&list);
    }
}

}  // namespace kw_fw_hash_test

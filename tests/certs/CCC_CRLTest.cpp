/*
 * Checks the parser that turns revocation text into sorted, merged serial ranges, lookups on a
 * parsed CCC_CRL, and what happens when the range array cannot be allocated. Parse calls
 * ccc_parse_crl directly and copies its array into pairs. The other tests build CCC_CRL from text
 * and ask find about single serials. The allocation test swaps CCC_CRLSeam::allocate and puts it
 * back, since every later test in the program shares that seam.
 */
#include <cstdlib>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certs/CCC_CRL.h"

namespace ccc_crl_test {

using Ranges = std::vector<std::pair<int, int>>;

Ranges Parse(const char* text)
{
    // Both outputs start at values the parser must overwrite: a non-null pointer and a count of
    // -1.
    ccc_snr* ranges = reinterpret_cast<ccc_snr*>(1);
    int count = -1;
    ccc_parse_crl(text, &ranges, &count);
    Ranges out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(ranges[i].first, ranges[i].last);
    if (count == 0) {
        EXPECT_EQ(nullptr, ranges);
    }
    // The array belongs to the caller and is released with free; with no ranges it is null, which
    // free accepts.
    free(ranges);
    return out;
}

struct ParseCase {
    const char* text;
    Ranges expected;
};

TEST(CCC_CRLTest, TextsGiveSortedMergedRanges)
{
    // The cases trace these rules. Leading non-digits are skipped, so -5 reads as 5 and x12 as 12.
    // Text after a token's first number or range is dropped, so the 7 of 1-3,7 is lost. A reversed
    // range keeps only its first number, so 20-18 gives 20. Values past 2147483647 clamp to it.
    // Touching or overlapping ranges merge.
    const ParseCase cases[] = {
        {"7 3 5-9 20-18 12abc", {{3, 3}, {5, 9}, {12, 12}, {20, 20}}},
        {"\n5\n\n6\n\n8\n", {{5, 6}, {8, 8}}},
        {"1-10 4-20", {{1, 20}}},
        {"1-3 4-6", {{1, 6}}},
        {"-5", {{5, 5}}},
        {"x12 1-3,7 9-", {{1, 3}, {9, 9}, {12, 12}}},
        {"99999999999", {{2147483647, 2147483647}}},
        {"4294967296-5", {{2147483647, 2147483647}}},
        {"2147483640-2147483647 2147483647", {{2147483640, 2147483647}}},
        // Every serial in one entry.
        {"0-2147483647", {{0, 2147483647}}},
        {"\t3\r\v2\f1", {{1, 3}}},
        {"", {}},
        {" \n\t ", {}},
        {"abc - -- x", {}},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(c.expected, Parse(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(Ranges(), Parse(nullptr));
}

TEST(CCC_CRLTest, FindAnswersForSerialsInsideRangesOnly)
{
    CCC_CRL list("7 3 5-9 20-18 12abc");
    EXPECT_EQ(4, list.count);
    for (int serial : {3, 5, 7, 9, 12, 20})
        EXPECT_TRUE(list.find(serial)) << serial;
    for (int serial : {-5, 0, 2, 4, 10, 11, 13, 19, 21, 2147483647})
        EXPECT_FALSE(list.find(serial)) << serial;

    CCC_CRL negative("-5");
    EXPECT_TRUE(negative.find(5));
    EXPECT_FALSE(negative.find(-5));

    CCC_CRL top("99999999999");
    EXPECT_TRUE(top.find(2147483647));
    EXPECT_FALSE(top.find(2147483646));
}

TEST(CCC_CRLTest, BinarySearchFindsEveryRangeOfALongList)
{
    // Ranges (10k, 10k+2) for k = 0..99: every member hit, every gap missed.
    std::string text;
    // The ranges are written in descending order, so the parser has to sort them before find can
    // search.
    for (int k = 99; k >= 0; --k)
        text += std::to_string(10 * k) + "-" + std::to_string(10 * k + 2) + "\n";
    CCC_CRL list(text);
    ASSERT_EQ(100, list.count);
    for (int serial = -1; serial < 1005; ++serial) {
        // For example, 992 is a hit and 993 a miss, while 1000 and -1 lie outside every range.
        bool expected = serial >= 0 && serial < 1000 && serial % 10 <= 2;
        EXPECT_EQ(expected, list.find(serial)) << serial;
    }
}

TEST(CCC_CRLTest, EmptyListsRevokeNothing)
{
    for (const char* text : {"", "   ", "no digits here"}) {
        CCC_CRL list(text);
        EXPECT_EQ(text, list.text);
        EXPECT_EQ(0, list.count);
        EXPECT_EQ(nullptr, list.ranges);
        EXPECT_FALSE(list.find(0));
        EXPECT_FALSE(list.find(1));
    }
    // A null array with a count of 0 revokes nothing.
    EXPECT_EQ(0, ccc_is_revoked(1, nullptr, 0));
}

TEST(CCC_CRLTest, UnallocatableArrayGivesNoRanges)
{
    void* (*saved)(size_t) = CCC_CRLSeam::allocate;
    CCC_CRLSeam::allocate = [](size_t) -> void* { return nullptr; };
    EXPECT_EQ(Ranges(), Parse("1 2 3"));
    CCC_CRL list("1 2 3");
    EXPECT_FALSE(list.find(2));
    // Only non-fatal checks come before this line, so the seam is always restored.
    CCC_CRLSeam::allocate = saved;
}

}  // namespace ccc_crl_test

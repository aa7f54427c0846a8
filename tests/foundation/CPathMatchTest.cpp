/*
 * Tests a path pattern matcher. The Matches helper compiles a pattern and checks one name against
 * it, and the table test runs every row through it. Later tests use the matcher and its
 * CPathMatchWorkData together. A match that stops at a folder leaves the next pattern component in
 * the work data, and getNextBasename reads it back. Other tests cover the compile flags and length
 * limits, the pairing of delimiter and escape, the fnmatch flags, the byte fallback for names that
 * are not UTF-8, and the name rewriting in CPathMatchUnc.
 */
#include "foundation/CPathMatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/CapturingLogWriter.h"
#include "foundation/FXErrorUtil.h"

using ::testing::HasSubstr;

namespace c_path_match_test {

// One table row: a pattern, a name, and whether the name is expected to match.
struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

// Compiles with wildcards on and the last-component restriction off, then matches against fresh
// work data so no continuation state from an earlier call takes part; a compile error fails the
// test but the match still runs.
bool Matches(CPathMatch& matcher, const char* pattern, const char* name)
{
    CJyError err = matcher.initialize(pattern, true, false);
    EXPECT_FALSE(err.IsError()) << pattern << ": " << err.AsString();
    CPathMatchWorkData workData;
    return matcher.match(workData, name) == PMR_MATCH;
}

TEST(CPathMatchTest, WildcardTable)
{
    // The rows expect these rules. '*' and '?' never cross '/'. '**' spans zero or more components
    // but needs one after "/data/". "[!]" matches any one character, multi-byte ones included.
    // "[]" never matches. A trailing '-' in a class is literal. An unclosed '[' is literal.
    const MatchCase cases[] = {
        {"/data/*/logs/*.txt", "/data/a/logs/x.txt", true},
        {"/data/*/logs/*.txt", "/data/a/b/logs/x.txt", false},
        {"/data/**/x.txt", "/data/x.txt", true},
        {"/data/**/x.txt", "/data/a/b/x.txt", true},
        {"/data/**/x.txt", "/data/a/b/y.txt", false},
        {"/data/**", "/data/x", true},
        {"/data/**", "/data/x/y", true},
        {"/data/**", "/data", false},
        {"/data/*/***", "/data/a", true},
        {"*.txt", "a.txt", true},
        {"*.txt", "dir/a.txt", false},
        {"*/a.txt", "dir/a.txt", true},
        {"[!]x", "ax", true},
        {"[!]x", "\xc3\xa9x", true},
        {"[!]x", "x", false},
        {"[]x]", "]", false},
        {"[]x]", "x", false},
        {"[]x]", "]x]", false},
        {"[a-]", "a", true},
        {"[a-]", "-", true},
        {"[a-]", "b", false},
        {"[b-d]", "c", true},
        {"[b-d]", "e", false},
        {"[!b-d]", "e", true},
        {"[ab", "[ab", true},
        {"[ab", "a", false},
        {"?", "\xc3\xa9", true},          // one two-byte character
        {"a?c", "a\xe2\x82\xac" "c", true},  // one three-byte character
        {"??", "\xc3\xa9", false},
        {"*", "\xc3\xa9t\xc3\xa9", true},  // byte form: '*' needs no character boundaries
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"a*", "a/b", false},
        {"?", "/", false},
    };
    // A new matcher per row keeps one row's compiled pattern and settings out of the next.
    for (const MatchCase& c : cases) {
        CPathMatch matcher;
        EXPECT_EQ(Matches(matcher, c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
    }
}

TEST(CPathMatchTest, CaseFoldingAndMarkers)
{
    CPathMatch matcher;
    EXPECT_TRUE(matcher.getCaseSensitivity());
    EXPECT_FALSE(Matches(matcher, "A*.TXT", "a.txt"));
    // Every later Matches call recompiles, so the folding reaches both the compiled pattern and
    // the class range "[A-C]".
    matcher.caseInsensitive();
    EXPECT_FALSE(matcher.getCaseSensitivity());
    EXPECT_TRUE(Matches(matcher, "A*.TXT", "a.txt"));
    EXPECT_TRUE(Matches(matcher, "A*.TXT", "A.TxT"));
    EXPECT_TRUE(Matches(matcher, "[A-C]x", "bx"));

    // A second default matcher, so this comparison is case-sensitive.
    CPathMatch plain;
    // A name the name layer escaped carries markers; the byte comparison passes over them.
    EXPECT_TRUE(Matches(plain, "ab", "a\xe2\x80\x8b" "b"));
    EXPECT_TRUE(Matches(plain, "a*c", "a\xe2\x80\x8b" "bc"));
    EXPECT_TRUE(Matches(plain, "ab", "\xef\xbb\xbf" "ab"));
}

TEST(CPathMatchTest, ContinuationBelowAFolder)
{
    CPathMatch matcher;
    // 1026 bytes, the same count as the MaxLength that the too-long pattern error reports.
    char out[1026];
    CPathMatchWorkData workData;
    ASSERT_FALSE(matcher.initialize("/data/*/logs/*.txt", true, false).IsError());
    EXPECT_EQ(matcher.match(workData, "/data/a"), PMR_NOMATCH);
    EXPECT_EQ(matcher.getNextBasename(workData, out), BNT_LITERAL);
    EXPECT_STREQ(out, "logs");

    // The same work data is reused across initialize calls; each match overwrites its continuation
    // fields.
    ASSERT_FALSE(matcher.initialize("/data/**", true, false).IsError());
    EXPECT_EQ(matcher.match(workData, "/data"), PMR_NOMATCH);
    ASSERT_NE(workData.nextPattern, nullptr);
    EXPECT_STREQ(static_cast<const char*>(workData.nextPattern), "**");
    EXPECT_EQ(matcher.getNextBasename(workData, out), BNT_WILDCARD);
    // Matching deeper with the remaining "**" sets both double-star flags.
    EXPECT_EQ(matcher.match(workData, "/data/x/y"), PMR_MATCH);
    EXPECT_TRUE(workData.sawDoubleStar);
    EXPECT_TRUE(workData.trailingDoubleStar);

    ASSERT_FALSE(matcher.initialize("/data/lo*/x", true, false).IsError());
    EXPECT_EQ(matcher.match(workData, "/data"), PMR_NOMATCH);
    // For "lo*" only the text before the first wildcard comes back, and the result is marked as a
    // prefix.
    EXPECT_EQ(matcher.getNextBasename(workData, out), BNT_PREFIX);
    EXPECT_STREQ(out, "lo");

    ASSERT_FALSE(matcher.initialize("/data/a\\*b/x", true, false).IsError());
    EXPECT_EQ(matcher.match(workData, "/data"), PMR_NOMATCH);
    // The escape is removed in the output, and the component counts as a literal.
    EXPECT_EQ(matcher.getNextBasename(workData, out), BNT_LITERAL);
    EXPECT_STREQ(out, "a*b");

    // Wide mode: the continuation comes back as UTF-8.
    ASSERT_FALSE(matcher.initialize("/d?/\xc3\xa9t\xc3\xa9/x", true, false).IsError());
    // The '?' makes this a wide pattern, so the work data is wide and getNextBasename converts the
    // component back to UTF-8.
    EXPECT_EQ(matcher.match(workData, "/da"), PMR_NOMATCH);
    EXPECT_TRUE(workData.wide);
    EXPECT_EQ(matcher.getNextBasename(workData, out), BNT_LITERAL);
    EXPECT_STREQ(out, "\xc3\xa9t\xc3\xa9");

    // No continuation after a plain mismatch.
    ASSERT_FALSE(matcher.initialize("/data/x", true, false).IsError());
    EXPECT_EQ(matcher.match(workData, "/other"), PMR_NOMATCH);
    // The first component already differs, so no component remains to offer.
    EXPECT_EQ(matcher.getNextBasename(workData, out), BNT_NONE);
}

TEST(CPathMatchTest, CompileOptionsAndLimits)
{
    CPathMatch matcher;
    CPathMatchWorkData workData;

    // Literal compilation escapes every wildcard.
    ASSERT_FALSE(matcher.initialize("a*b", false, false).IsError());
    EXPECT_EQ(matcher.match(workData, "a*b"), PMR_MATCH);
    EXPECT_EQ(matcher.match(workData, "axb"), PMR_NOMATCH);

    // Only the last component may hold wildcards.
    ASSERT_FALSE(matcher.initialize("/x*y/*.log", true, true).IsError());
    EXPECT_EQ(matcher.match(workData, "/x*y/a.log"), PMR_MATCH);
    EXPECT_EQ(matcher.match(workData, "/xzy/a.log"), PMR_NOMATCH);
    // A pattern with no delimiter is refused under that flag, and the message gives the delimiter
    // in hex.
    CJyError err = matcher.initialize("x*y", true, true);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 1627));
    EXPECT_THAT(err.AsString(), HasSubstr("Pattern contains no delimiter, Delimiter=0x2F"));

    // 1,025 units compile; 1,026 do not, and leave a pattern that matches only an empty name.
    const std::string longest(1025, 'a');
    ASSERT_FALSE(matcher.initialize(longest.c_str(), true, false).IsError());
    EXPECT_EQ(matcher.match(workData, longest.c_str()), PMR_MATCH);
    const std::string tooLong(1026, 'a');
    err = matcher.initialize(tooLong.c_str(), true, false);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 111));
    EXPECT_THAT(err.AsString(), HasSubstr("Pattern too long, MaxLength=1026"));
    // The failed initialize leaves a pattern that matches only the empty name.
    EXPECT_EQ(matcher.match(workData, "a"), PMR_NOMATCH);
    EXPECT_EQ(matcher.match(workData, ""), PMR_MATCH);
    // An escaped character needs two units: 1,023 plain ones and one '*' fit, 1,024 do not.
    EXPECT_FALSE(matcher.initialize((std::string(1023, 'a') + "*").c_str(), false, false).IsError());
    EXPECT_TRUE(FXErrorUtil::IsWin32(matcher.initialize((std::string(1024, 'a') + "*").c_str(), false, false), 111));
    // A wide pattern is limited in code points as well.
    std::string wide = "?";
    for (int i = 0; i < 1025; ++i)
        wide += "\xc3\xa9";
    EXPECT_TRUE(FXErrorUtil::IsWin32(matcher.initialize(wide.c_str(), true, false), 111));

    // A pattern with '?' that is not UTF-8 fails with the conversion's error.
    err = matcher.initialize("?\xff", true, false);
    EXPECT_TRUE(err.IsError());
}

TEST(CPathMatchTest, DelimiterAndEscape)
{
    // Captures log lines for the checks on setDelimiter.
    ScopedCapturingLogWriter log;
    CPathMatch matcher;
    EXPECT_EQ(matcher.getDelimiter(), '/');
    EXPECT_EQ(matcher.getEscape(), '\\');

    matcher.setDelimiter('\\');
    EXPECT_EQ(matcher.getDelimiter(), '\\');
    EXPECT_EQ(matcher.getEscape(), '/');
    CPathMatchWorkData workData;
    ASSERT_FALSE(matcher.initialize("C:\\dir\\/*x", true, false).IsError());
    EXPECT_EQ(matcher.match(workData, "C:\\dir\\*x"), PMR_MATCH);
    EXPECT_EQ(matcher.match(workData, "C:\\dir\\ax"), PMR_NOMATCH);

    // Leaving '\\' as delimiter restores '\\' as the escape, and no line is logged.
    matcher.setDelimiter('.');
    EXPECT_EQ(matcher.getEscape(), '\\');
    EXPECT_TRUE(log->Lines().empty());

    // ':' is still taken as the delimiter, but two lines are logged; the first, at level -1, names
    // both characters in hex.
    matcher.setDelimiter(':');
    EXPECT_EQ(matcher.getDelimiter(), ':');
    EXPECT_EQ(matcher.getEscape(), '\\');
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].text, "Illegal delimiter 0x3A, escape remains 0x5C");

    // setEscape changes only the escape; '%' then makes '*' literal.
    matcher.setEscape('%');
    EXPECT_EQ(matcher.getEscape(), '%');
    ASSERT_FALSE(matcher.initialize("a%*", true, false).IsError());
    EXPECT_EQ(matcher.match(workData, "a*"), PMR_MATCH);
    EXPECT_EQ(matcher.match(workData, "ab"), PMR_NOMATCH);
}

TEST(CPathMatchTest, FnmatchFlags)
{
    CPathMatch matcher;
    CPathMatchWorkData workData;
    // FNM_PERIOD keeps '*' and '?' from matching a leading '.'. With FNM_PATHNAME this also holds
    // after '/', and '*' no longer crosses '/'.
    EXPECT_EQ(matcher.fnmatch(workData, "*", ".profile", 0, false), PMR_MATCH);
    EXPECT_EQ(matcher.fnmatch(workData, "*", ".profile", FNM_PERIOD, false), PMR_NOMATCH);
    EXPECT_EQ(matcher.fnmatch(workData, "?profile", ".profile", FNM_PERIOD, false), PMR_NOMATCH);
    EXPECT_EQ(matcher.fnmatch(workData, "a/*", "a/.x", FNM_PERIOD | FNM_PATHNAME, false), PMR_NOMATCH);
    EXPECT_EQ(matcher.fnmatch(workData, "*", "a/b", 0, false), PMR_MATCH);
    EXPECT_EQ(matcher.fnmatch(workData, "*", "a/b", FNM_PATHNAME, false), PMR_NOMATCH);
    // With FNM_NOESCAPE the backslash is literal; without it, "a\\b" is an escaped 'b' and matches
    // "ab".
    EXPECT_EQ(matcher.fnmatch(workData, "a\\b", "a\\b", FNM_NOESCAPE, false), PMR_MATCH);
    EXPECT_EQ(matcher.fnmatch(workData, "a\\b", "ab", 0, false), PMR_MATCH);
    // The given pattern is not folded.
    matcher.caseInsensitive();
    // Only the name is folded, so a lowercase pattern matches "A" but an uppercase one misses "a".
    EXPECT_EQ(matcher.fnmatch(workData, "A", "a", 0, false), PMR_NOMATCH);
    EXPECT_EQ(matcher.fnmatch(workData, "a", "A", 0, false), PMR_MATCH);
    // The last argument selects wide comparison, so '?' takes the whole two-byte character;
    // fnmatch leaves no continuation.
    EXPECT_EQ(matcher.fnmatch(workData, "?", "\xc3\xa9", 0, true), PMR_MATCH);
    EXPECT_EQ(workData.nextPattern, nullptr);
}

TEST(CPathMatchTest, NameThatIsNotUtf8FallsBackToBytes)
{
    ScopedCapturingLogWriter log;
    log->SetDebugLevel(4);
    CPathMatch matcher;
    CPathMatchWorkData workData;
    ASSERT_FALSE(matcher.initialize("a?", true, false).IsError());
    // The name cannot convert to UTF-32, so matching falls back to bytes: '?' takes the single
    // 0xff byte and wide stays false.
    EXPECT_EQ(matcher.match(workData, "a\xff"), PMR_MATCH);
    EXPECT_FALSE(workData.wide);
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The failed conversion is logged only once debug level 4 is set.
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_THAT(lines[0].text, HasSubstr("ConvertTo UTF32 failed, error="));
}

TEST(CPathMatchTest, UncRewriting)
{
    CPathMatchUnc matcher;
    matcher.setDelimiter('\\');
    CPathMatchWorkData workData;
    ASSERT_FALSE(matcher.initialize("\\\\server\\*", true, false).IsError());
    // Called on the derived object, match rewrites the server name before comparing.
    EXPECT_EQ(matcher.match(workData, "\\\\server\\share"), PMR_MATCH);
    // Through the const slot the name is not rewritten.
    const CPathMatch& base = matcher;
    // Through a const base reference the name is not rewritten, so only the "\\UNC-NT_" form
    // matches.
    EXPECT_EQ(base.match(workData, "\\\\server\\share"), PMR_NOMATCH);
    EXPECT_EQ(base.match(workData, "\\UNC-NT_server\\share"), PMR_MATCH);
}

}  // namespace c_path_match_test

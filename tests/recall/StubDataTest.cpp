// Reading the "StubData" item into its five kept tokens, and the base64 decoder of the newer
// stub format.
#include <string>

#include "RecallTest.h"

namespace stub_data_test {

class StubDataTest : public RecallTest {
protected:
    void SetUp() override
    {
        RecallTest::SetUp();
        Initialize();
    }
};

TEST_F(StubDataTest, TokensKeptFromStubs)
{
    struct Case {
        const char* stub;
        const char* token4;
        const char* token6;
        const char* token7;
        const char* token8;
        const char* token12;
    } const cases[] = {
        {"a?b?c?123?e?f?g?h?i?j?k?l", "123", "f", "g", "h", "l"},
        // Runs and end separators make no empty tokens; tokens after the 12th are ignored.
        {"??a??b?c?4???e?f?g?h?i?j?k?l?m?n?", "4", "f", "g", "h", "l"},
        {"a?b?c?4?e?f?g?h?i?j?k", "4", "f", "g", "h", ""},
        {"a?b?c", "", "", "", "", ""},
        {"a??b", "", "", "", "", ""},
        // The newer format: base64 behind a colon, cut at its first NUL byte.
        {"1?2?3?4?5?6?7?8?9?10?11?:c3JjL3BhdGgvZG9jLm5zZg==", "4", "6", "7", "8", "src/path/doc.nsf"},
        {"1?2?3?4?5?6?7?8?9?10?11?:YWIAY2Q=", "4", "6", "7", "8", "ab"},
        // A quoted token loses its quotes and keeps its backslashes; an unquoted one keeps one of
        // every run.
        {"1?2?3?4?5?6?7?8?9?10?11?\"C:\\\\srv\\\\\\db\"", "4", "6", "7", "8", "C:\\\\srv\\\\\\db"},
        {"1?2?3?4?5?6?7?8?9?10?11?C:\\\\\\srv\\db\\\\", "4", "6", "7", "8", "C:\\srv\\db\\"},
        {"1?2?3?4?5?6?7?8?9?10?11?\"", "4", "6", "7", "8", "\""},
        // A base64 token that decodes to a quoted text loses the quotes too.
        {"1?2?3?4?5?6?7?8?9?10?11?:ImFcXGIi", "4", "6", "7", "8", "a\\\\b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stub);
        ASSERT_EQ(notes_test_set_text_item(note, "StubData", c.stub), 1);
        StubDataStruct stub;
        memset(&stub, 'x', sizeof(stub));
        ASSERT_TRUE(recaller.ExtractStubData(&stub));
        EXPECT_STREQ(stub.token4, c.token4);
        EXPECT_STREQ(stub.token6, c.token6);
        EXPECT_STREQ(stub.token7, c.token7);
        EXPECT_STREQ(stub.token8, c.token8);
        EXPECT_STREQ(stub.token12, c.token12);
    }
}

TEST_F(StubDataTest, LogsTheStubAndItsFormat)
{
    notes_test_set_text_item(note, "StubData", "1?2?3?4?5?6?7?8?9?10?11?:YWJj");
    StubDataStruct stub;
    ASSERT_TRUE(recaller.ExtractStubData(&stub));
    EXPECT_EQ(RecallLog(), (std::vector<RecallLogLine>{
                               {"ExtractStubData", 3, "1?2?3?4?5?6?7?8?9?10?11?:YWJj"},
                               {"ExtractStubData", 3, "10.0 stub"},
                               {"ExtractStubData", 3, "stubdata:abc"},
                           }));
    RecallLog().clear();
    notes_test_set_text_item(note, "StubData", "1?2?3?4?5?6?7?8?9?10?11?plain");
    ASSERT_TRUE(recaller.ExtractStubData(&stub));
    EXPECT_TRUE(Logged("ExtractStubData", 3, "9.0 stub"));
    EXPECT_FALSE(Logged("ExtractStubData", 3, "10.0 stub"));
}

TEST_F(StubDataTest, UnreadableStubs)
{
    StubDataStruct stub;
    EXPECT_FALSE(recaller.ExtractStubData(nullptr));
    EXPECT_TRUE(Logged("ExtractStubData", 1, "Error: invalid parameters passed in."));

    // No item, and an item the call cannot read.
    EXPECT_FALSE(recaller.ExtractStubData(&stub));
    EXPECT_TRUE(Logged("ExtractStubData", 1,
                       "Error: there was a problem getting the stub field. NSFItemGetText(...) returned: [0]"));
    notes_test_set_text_item(note, "StubData", "a?b?c?4");
    notes_test_fail_call("NSFItemGetText", NOTES_ERR_BAD_HANDLE, 0);
    EXPECT_FALSE(recaller.ExtractStubData(&stub));
    notes_test_fail_call("NSFItemGetText", 0, 0);

    // A source token longer than its field is refused rather than cut; 127 characters fit.
    const std::string fits(127, 'p');
    const std::string tooLong(128, 'p');
    notes_test_set_text_item(note, "StubData", ("a?b?c?4?e?f?" + fits + "?h").c_str());
    ASSERT_TRUE(recaller.ExtractStubData(&stub));
    EXPECT_EQ(std::string(stub.token7), fits);
    for (int position : {4, 6, 7, 8}) {
        SCOPED_TRACE(position);
        std::string text;
        for (int i = 1; i <= 12; ++i)
            text += (i == position ? tooLong : std::to_string(i)) + "?";
        notes_test_set_text_item(note, "StubData", text.c_str());
        RecallLog().clear();
        EXPECT_FALSE(recaller.ExtractStubData(&stub));
        EXPECT_TRUE(Logged("ExtractStubData", 1,
                           "Error: stub token " + std::to_string(position) + " is longer than 127 characters."));
        EXPECT_STREQ(stub.token4, "");
    }
    // The Body is not touched by reading the stub.
    EXPECT_EQ(notes_test_body_line_count(note, 0), -1);
}

TEST(Base64Test, DecodesUntilTheAlphabetEnds)
{
    struct Case {
        const char* text;
        std::string decoded;
    } const cases[] = {
        {"YWJj", "abc"},
        {"YWI", "ab"},
        {"YW=I", "a"},
        {"YQ==", "a"},
        {"Y", ""},
        {"", ""},
        {"YWJjZA", "abcd"},
        {"+/+/", "\xfb\xff\xbf"},
        {"YWJj!ZGVm", "abc"},
        {"YWJj ZGVm", "abc"},
        {"AAAA", std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode_notes(c.text), c.decoded);
    }
    EXPECT_TRUE(is_base64('a'));
    EXPECT_TRUE(is_base64('Z'));
    EXPECT_TRUE(is_base64('7'));
    EXPECT_TRUE(is_base64('+'));
    EXPECT_TRUE(is_base64('/'));
    EXPECT_FALSE(is_base64('='));
    EXPECT_FALSE(is_base64('-'));
    EXPECT_FALSE(is_base64(0));
}

}  // namespace stub_data_test

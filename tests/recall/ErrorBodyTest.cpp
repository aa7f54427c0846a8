// The error text that replaces the Body of a document whose recall failed.
#include <string>

#include "RecallTest.h"

namespace error_body_test {

// Code 45 selects this text, and every other code tried here gets the general one.
const char kErased[] = "Document has been erased from backed up media, cannot be recovered.";
// The general text ends with a newline, which the body line keeps.
const char kGeneral[] = "Error in recalling Note. Please try again\n";

class ErrorBodyTest : public RecallTest {
protected:
    void SetUp() override
    {
        RecallTest::SetUp();
        Initialize();
    }
};

TEST_F(ErrorBodyTest, TextForEachCodeReplacesTheBodyAndIsSaved)
{
    struct Case {
        int code;
        const char* text;
    } const cases[] = {{45, kErased}, {101, kGeneral}, {0, kGeneral}, {2, kGeneral}};
    ASSERT_EQ(notes_test_add_body_line(note, "stub body line 1"), 1);
    ASSERT_EQ(notes_test_add_body_line(note, "stub body line 2"), 1);
    unsigned saves = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(recaller.SendErrorMsgToNoteBody(c.code));
        // Each call leaves exactly one line: the Body before it is deleted first.
        EXPECT_EQ(notes_test_body_line_count(note, 0), 1);
        EXPECT_EQ(BodyLine(0), c.text);
        EXPECT_EQ(notes_test_body_line_count(note, 1), 1);
        EXPECT_EQ(BodyLine(0, 1), c.text);
        // Each successful call saves the note exactly once, so the count climbs with the case.
        EXPECT_EQ(notes_test_update_count(note), ++saves);
    }
    // Success logs nothing and leaves no item open.
    EXPECT_TRUE(RecallLog().empty());
    EXPECT_EQ(notes_test_open_items(), 0u);
}

TEST_F(ErrorBodyTest, NoteWithoutBodyGetsOne)
{
    // A count of -1 means the note has no Body item at all, and the call makes one.
    ASSERT_EQ(notes_test_body_line_count(note, 0), -1);
    ASSERT_TRUE(recaller.SendErrorMsgToNoteBody(101));
    EXPECT_EQ(notes_test_body_line_count(note, 1), 1);
    EXPECT_EQ(BodyLine(0, 1), kGeneral);
}

TEST_F(ErrorBodyTest, FailedStepsAreLoggedAndNothingIsSaved)
{
    // Flag bits above the 14-bit code do not reach the text lookup.
    const STATUS failure = 0x4000 | NOTES_ERR_BAD_PARAMETER;
    struct Case {
        const char* function;
        std::string line;
        int bodyLines;  // of the open note afterwards
    } const cases[] = {
        {"NSFItemDelete",
         "Error: unable to remove body from note [42]. NSFItemDelete(...) returned: [16387]. Resulting error "
         "string: [Invalid parameter].",
         1},
        {"MailCreateBodyItem",
         "Error: failed to create new body for note [42]. MailCreateBodyItem(...) returned: [16387]. Resulting "
         "error string: [Invalid parameter].",
         -1},
        {"MailAppendBodyItemLine",
         "Error: failed to add localized error message to note's body field. MailAppendBodyItemLine(...) "
         "returned: [16387]. Resulting error string: [Invalid parameter].",
         -1},
        {"MailAddBodyItemExt",
         "Error: failed to append new body (containing error message) to body of note: [42]. "
         "MailAddBodyItemExt(...) returned: [16387]. Resulting error string: [Invalid parameter].",
         -1},
        {"NSFNoteUpdate",
         "Error: unable to save note [42]. NSFNoteUpdate(...) returned: [16387]. Resulting error string: "
         "[Invalid parameter].",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // SetUp runs again for each case, so every case starts from a fresh Initialize with one
        // body line of its own.
        SetUp();
        ASSERT_EQ(notes_test_add_body_line(note, "old body"), 1);
        // Only the named call fails, with the status above; the steps before it succeed.
        notes_test_fail_call(c.function, failure, 0);
        EXPECT_FALSE(recaller.SendErrorMsgToNoteBody(101));
        // The logged number 16387 is the whole status, 0x4000 plus 3. The text "Invalid parameter"
        // comes from the code bits alone.
        EXPECT_EQ(RecallLog(), (std::vector<RecallLogLine>{{"SendErrorMsgToNoteBody", 1, c.line}}));
        // A failed delete leaves the old one-line body. Failures after the delete leave no Body,
        // except that NSFNoteUpdate fails after the new line is in place.
        EXPECT_EQ(notes_test_body_line_count(note, 0), c.bodyLines);
        if (std::string(c.function) == "NSFItemDelete") {
            EXPECT_EQ(BodyLine(0), "old body");
        }
        // In no failing case is the note saved.
        EXPECT_EQ(notes_test_update_count(note), 0u);
    }
}

}  // namespace error_body_test

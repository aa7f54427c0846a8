// Annotation blocks read into the annotation messages: the kinds a block carries, the flag kinds,
// the Text, CommandParam, SearchCriteriaDef and StoredProcedure records, and malformed rows. The
// generated schema carries no records but a stored procedure, so the blocks sit in rows made here.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "messages/AnnotationBase.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"

namespace annotation_test {

// Blocks: big-endian length, flag bytes, records.
const unsigned char kSuppressOnly[] = {0x00, 0x03, 0x04, 0xFF};  // the 4th byte lies past L
const unsigned char kCdata[] = {0x00, 0x05, 0x00, 0x00, 0x80};
const unsigned char kPasswordDate[] = {0x00, 0x03, 0x51};
const unsigned char kIndexed[] = {0x00, 0x05, 0x00, 0x01, 0x01};
const unsigned char kFlags2[] = {0x00, 0x04, 0x00, 0xE0};
// A Text record ("hi", localise 1) before a CommandParam record 0x50.
const unsigned char kTextThenParam[] = {0x00, 0x0B, 0x00, 0x18, 0x00, 0x8C, 0x00, 0x02, 'h', 'i', 0x50};
// A one-byte Text record (comment id 9) before a CommandParam record 0x28.
const unsigned char kCommentThenParam[] = {0x00, 0x0B, 0x00, 0x18, 0x00, 0x10, 0x00, 0x00, 0x00, 0x09, 0x28};
const unsigned char kSearch[] = {0x00, 0x1C, 0x00, 0x04, 0x00, 0x20, 0x01, 0x7A, 0x40, 0x00, 0x0E,
                                 'f', 'u', 'l', 'l', '_', 'f', 'i', 'l', 'e', '_', 'n', 'a', 'm', 'e',
                                 0x08, 0x68, 0x02};
// A CommandParam record announced where the block ends.
const unsigned char kTruncatedParam[] = {0x00, 0x05, 0x00, 0x10, 0x00};
// A Text record, then a stored procedure that the block has no room for.
const unsigned char kProcedureAfterText[] = {0x00, 0x06, 0x00, 0x0A, 0x00, 0x00};
// The class-level block: a stored procedure after a CommandParam record.
const unsigned char kClassLevel[] = {0x00, 0x0B, 0x00, 0x12, 0x00, 0x00, 0x00, 0x03, 's', 'p', '1'};

// Both number slots take the same number, and the name hash comes from NNMessageNameHash.
FieldDef Field(const char* name, const unsigned char* block, int16_t number, uint8_t type)
{
    return FieldDef{name, block, NNMessageNameHash(name), 0, number, number, type};
}

// Each field points at one block above, except plain, which has none. The order matters because
// the id cases pick fields by index.
const FieldDef kFields[] = {
    Field("suppressed", kSuppressOnly, 0, FLD_INT),
    Field("cdata", kCdata, 1, FLD_STRING),
    Field("secret", kPasswordDate, 2, FLD_PSTRING),
    Field("indexed", kIndexed, 3, FLD_INT),
    Field("flags2", kFlags2, 4, FLD_INT),
    Field("textThenParam", kTextThenParam, 5, FLD_INT),
    Field("commentThenParam", kCommentThenParam, 6, FLD_INT),
    Field("search", kSearch, 7, FLD_STRING),
    Field("truncated", kTruncatedParam, 8, FLD_INT),
    Field("procedureAfterText", kProcedureAfterText, 9, FLD_INT),
    Field("plain", nullptr, 10, FLD_INT),
    Field("HandMade", kClassLevel, 11, FLD_NONE),
};
// The row the FillAnnotation calls search by field name; its class name matches the HandMade
// field, which holds the class-level block.
const _ClassDef kRow = {"HandMade", kFields, 0x123456u, -1, 12, 11};

class AnnotationTest : public FocusedTest {};

// FillAnnotationIds lists the annotation kinds of a block in the order each case gives and returns
// true. A field without a block returns false and adds no ids.
TEST(AnnotationIdsTest, KindsOfABlock)
{
    struct Case {
        const FieldDef& field;
        bool result;
        std::vector<unsigned long> ids;
    };
    const Case cases[] = {
        {kFields[0], true, {Annotation::kSuppressTag}},
        {kFields[1], true, {Annotation::kMarkAsCDATATag}},
        {kFields[2], true, {Annotation::kPasswordTag, Annotation::kXDateTag}},
        {kFields[3], true, {Annotation::kIndexAttrTag}},
        {kFields[4], true, {Annotation::kGenPathTag, Annotation::kHideInReportsTag, Annotation::kSingleInstancedTag}},
        {kFields[5], true, {Annotation::kCommandParamTag, Annotation::kTextTag}},
        {kFields[10], false, {}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned long> ids;
        EXPECT_EQ(XMLDecoder::FillAnnotationIds(c.field, ids), c.result) << c.field.name;
        EXPECT_EQ(ids, c.ids) << c.field.name;
    }
}

// A flag kind fills only from a block that carries it: GenPath fails on suppressed and MarkAsCDATA
// fails on flags2. One block fills both Password and XDate, and a field with no block fills
// nothing.
TEST_F(AnnotationTest, FlagKinds)
{
    Annotation::Suppress suppress;
    EXPECT_TRUE(XMLDecoder::FillAnnotation(&kRow, suppress, "suppressed"));
    Annotation::GenPath genPath;
    EXPECT_FALSE(XMLDecoder::FillAnnotation(&kRow, genPath, "suppressed"));
    EXPECT_TRUE(XMLDecoder::FillAnnotation(&kRow, genPath, "flags2"));
    Annotation::MarkAsCDATA cdata;
    EXPECT_TRUE(XMLDecoder::FillAnnotation(&kRow, cdata, "cdata"));
    EXPECT_FALSE(XMLDecoder::FillAnnotation(&kRow, cdata, "flags2"));

    Annotation::Password password;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&kRow, password, "secret"));
    EXPECT_EQ(password.intValue(Annotation::Password::encType), 5);
    Annotation::XDate date;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&kRow, date, "secret"));
    EXPECT_EQ(date.intValue(Annotation::XDate::type), 1);
    Annotation::IndexAttr index;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&kRow, index, "indexed"));
    EXPECT_TRUE(index.isFilled(Annotation::IndexAttr::indexedMetadata));
    EXPECT_EQ(index.intValue(Annotation::IndexAttr::indexedMetadata), 1);

    Annotation::KWTime time;
    EXPECT_FALSE(XMLDecoder::FillAnnotation(&kRow, time, "plain"));
}

// One block can hold several records: textThenParam fills a Text with its string and localise
// value and a CommandParam with useDefault alone, while commentThenParam fills ignoreReplace
// alone.
TEST_F(AnnotationTest, TextAndCommandParamRecords)
{
    Annotation::Text text;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&kRow, text, "textThenParam"));
    EXPECT_EQ(text.stringValue(Annotation::Text::text), "hi");
    EXPECT_EQ(text.intValue(Annotation::Text::localise), 1);
    EXPECT_FALSE(text.isFilled(Annotation::Text::comment));

    Annotation::CommandParam useDefault;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&kRow, useDefault, "textThenParam"));
    EXPECT_EQ(useDefault.intValue(Annotation::CommandParam::useDefault), 1);
    EXPECT_FALSE(useDefault.isFilled(Annotation::CommandParam::ignoreReplace));
    EXPECT_FALSE(useDefault.isFilled(Annotation::CommandParam::name));

    Annotation::CommandParam ignoreReplace;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&kRow, ignoreReplace, "commentThenParam"));
    EXPECT_EQ(ignoreReplace.intValue(Annotation::CommandParam::ignoreReplace), 1);
    EXPECT_FALSE(ignoreReplace.isFilled(Annotation::CommandParam::useDefault));

    // The readers on their own return the position after their record.
    Annotation::Text scratch;
    // Reading from 5 ends at 10, where the CommandParam reader then starts; that reader ends at
    // 11.
    EXPECT_EQ(XMLDecoder::getTextAnnotation(kCommentThenParam, scratch, 5), 10);
    EXPECT_EQ(scratch.intValue(Annotation::Text::commentID), 9);
    Annotation::CommandParam param;
    EXPECT_EQ(XMLDecoder::getCommandParamAnnotation(kCommentThenParam, param, 10), 11);
}

// Only the criteria present in the record are marked filled. Every field index from 0 through
// S::text is checked, so a fill anywhere else in that range fails the test.
TEST_F(AnnotationTest, SearchCriteriaDefRecordSetsOnlyWhatIsPresent)
{
    typedef Annotation::SearchCriteriaDef S;
    S criteria;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&kRow, criteria, "search"));
    const std::set<int> expected = {S::type, S::searchType, S::text, S::filteredSearchGroup, S::filterSupportedVersion,
                                    S::DefaultVisibility};
    for (short field = 0; field <= S::text; ++field)
        EXPECT_EQ(criteria.isFilled(field), expected.count(field) == 1) << "field " << field;
    EXPECT_EQ(criteria.intValue(S::type), 4);
    EXPECT_EQ(criteria.intValue(S::searchType), 2);
    EXPECT_EQ(criteria.stringValue(S::text), "full_file_name");
    EXPECT_EQ(criteria.intValue(S::filteredSearchGroup), 1);
    EXPECT_EQ(criteria.intValue(S::filterSupportedVersion), 13);
    EXPECT_EQ(criteria.intValue(S::DefaultVisibility), 1);
    Annotation::SearchCriteriaDef direct;
    // The reader ends at 28, the full size of the 28-byte kSearch array.
    EXPECT_EQ(XMLDecoder::getSearchCriteriaDefAnnotation(kSearch, direct, 5), 28);
}

// Giving the class name as the field name asks for the class-level block, which for kRow is the
// HandMade field.
TEST_F(AnnotationTest, ClassLevelStoredProcedure)
{
    Annotation::StoredProcedure procedure;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&kRow, procedure, "HandMade"));
    EXPECT_EQ(procedure.stringValue(Annotation::StoredProcedure::name), "sp1");

    // The generated schema's class-level block, through the message form.
    NNMessageBase query(7, 13);
    Annotation::StoredProcedure generated;
    ASSERT_TRUE(XMLDecoder::FillAnnotation(&query, generated, "JobQuery"));
    EXPECT_EQ(generated.stringValue(Annotation::StoredProcedure::name), "sp_get_jobs");
}

// Each failure returns false, and all but one write a line that LoggedLine finds in the capture.
TEST_F(AnnotationTest, FailuresAndTheirLines)
{
    CapturingDebugLog log(10);
    Annotation::CommandParam param;
    EXPECT_FALSE(XMLDecoder::FillAnnotation(&kRow, param, "truncated"));
    EXPECT_TRUE(LoggedLine(log, "Failed to parse the annotation [Annotation_CommandParam] to fill the field [truncated]"));

    // A block that ends after its Text record passes a stored procedure over without a line.
    const size_t before = log.Lines().size();
    Annotation::StoredProcedure procedure;
    EXPECT_FALSE(XMLDecoder::FillAnnotation(&kRow, procedure, "procedureAfterText"));
    EXPECT_EQ(log.Lines().size(), before);

    // The cast selects the _ClassDef overload for a null pointer.
    EXPECT_FALSE(XMLDecoder::FillAnnotation(static_cast<const _ClassDef*>(nullptr), param, "x"));
    EXPECT_TRUE(LoggedLine(log, "Received NULL ClassDef"));
    // A default-built message has no metadata to search fields in.
    NNMessageBase empty;
    EXPECT_FALSE(XMLDecoder::FillAnnotation(&empty, param, "x"));
    EXPECT_TRUE(LoggedLine(log, "Unable to obtain metadata of received object"));

    EXPECT_FALSE(XMLDecoder::FillAnnotation(&kRow, param, "nope"));
    EXPECT_TRUE(LoggedLine(log, "Couldn't find field [nope] in the object [HandMade]"));
    NNMessageBase item(7, 1);
    // Asking by class name when no class-level block exists fails and names the class in its line.
    EXPECT_FALSE(XMLDecoder::FillAnnotation(&item, procedure, "Item"));
    EXPECT_TRUE(LoggedLine(log, "No class level annotation found for [Item]"));
}

}  // namespace annotation_test

// The decoder facade: field-type tests, enumerator names, creating a message from its root tag,
// list fields by name, and the per-call context.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDecoder.h"
#include "msggen/MsgTestFields.h"

namespace xml_decoder_test {

namespace A = MsgTest::fields::AllKinds;
namespace I = MsgTest::fields::Item;

class XMLDecoderTest : public FocusedTest {};

// Every FieldDataType value from 0 through 45 is put to both predicates, so each expected vector
// lists its matches in ascending order.
TEST(XMLDecoderTypesTest, ListAndPrimitiveTypes)
{
    std::vector<int> lists;
    std::vector<int> notPrimitive;
    for (int type = 0; type <= 45; ++type) {
        if (XMLDecoder::isListType(static_cast<FieldDataType>(type)))
            lists.push_back(type);
        if (!XMLDecoder::isPrimitive(static_cast<FieldDataType>(type)))
            notPrimitive.push_back(type);
    }
    // Type 22 is in both vectors: it counts as a list type and also as not primitive.
    EXPECT_EQ(lists, (std::vector<int>{13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 26, 27, 28, 30}));
    EXPECT_EQ(notPrimitive, (std::vector<int>{0, 22, 23, 24, 35, 38, 39}));
}

// In subsystem 7's AllKinds message, the colour enum maps 0 to RED, 1 to GREEN and 7 to BLUE. The
// lookups below reach it through a field definition, through a message and enum name, and through
// the enum's own tag.
TEST_F(XMLDecoderTest, EnumeratorNames)
{
    NNMessageBase all(7, 2);
    const FieldDef& colour = all.classDef()->fields[A::colour_field];
    EXPECT_STREQ(XMLDecoder::GetEnumString(colour, 7), "BLUE");
    EXPECT_STREQ(XMLDecoder::GetEnumString(&all, "Colour", 1), "GREEN");

    uint32_t enumTag = 0;
    // Index 0 of subsystem 7 yields the enum's tag id, which the later calls use both whole and
    // split.
    ASSERT_TRUE(NNMessageBase::getTagIDFromIndices(7, 0, enumTag));
    EXPECT_STREQ(XMLDecoder::GetEnumString(static_cast<unsigned long>(enumTag), 0), "RED");
    EXPECT_STREQ(XMLDecoder::getEnumString(*XMLDecoder::GetClassDef(enumTag), 7), "BLUE");
    // Passing the high byte and the low 24 bits separately must find the same class definition as
    // passing the whole tag.
    EXPECT_EQ(XMLDecoder::GetClassDef(enumTag & 0xFF000000u, enumTag & 0x00FFFFFFu), XMLDecoder::GetClassDef(enumTag));

    // A value with no member returns "" and logs one line. Both the field form and the tag form
    // print the id followed by the letter l.
    CapturingDebugLog log(0);
    EXPECT_STREQ(XMLDecoder::GetEnumString(colour, 5), "");
    EXPECT_TRUE(LoggedLine(log, "Given field with id : [" + std::to_string(A::colour_id) +
                                "l] does not contain enum with value : [5]"));
    EXPECT_STREQ(XMLDecoder::GetEnumString(static_cast<unsigned long>(enumTag), 5), "");
    EXPECT_TRUE(LoggedLine(log, "Enum with tag id : [" + std::to_string(enumTag) + "l] does not contain member with value : [5]"));
    EXPECT_STREQ(XMLDecoder::getEnumString(*XMLDecoder::GetClassDef(enumTag), 5), "");

    // An enum name the message lacks returns "" without logging, as the unchanged line count
    // shows.
    const size_t before = log.Lines().size();
    EXPECT_STREQ(XMLDecoder::GetEnumString(&all, "NoSuchEnum", 1), "");
    EXPECT_EQ(log.Lines().size(), before);
}

// With the last argument false, the object is built from the tag alone and the XML is kept as
// given: the stored text is unchanged and isSerialized is false. The expected tag carries 9 in its
// high byte, the subsystem index the reader tests use for NNSession messages.
TEST_F(XMLDecoderTest, CreateObjByNameKeepsTheTextUnparsed)
{
    NNMessageBase* created = nullptr;
    XMLDecoder::CreateObjByName("NNSession_Connect", &created, "<NNSession_Connect unread=\"1\"/>", false);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->getTagID(), 0x09000101u);
    EXPECT_STREQ(created->getSerializedXMLString(), "<NNSession_Connect unread=\"1\"/>");
    EXPECT_FALSE(created->isSerialized());
    delete created;
}

// The tag splits at "_" into a subsystem name and a message name. Each failing form leaves the
// out-pointer null and logs its own line.
TEST_F(XMLDecoderTest, CreateObjByNameFailures)
{
    struct Case {
        const char* tag;
        const char* line;
    };
    const Case cases[] = {
        {"", "Failed to Create Object.XML Tag is empty"},
        {"NoSuch_Connect", "Subsystem : [NoSuch] does not exist."},
        {"NNSession_NoSuch", "Subsystem : [NNSession] does not contain message : [NoSuch]."},
        // Without "_" the whole tag is both names.
        {"NNSession", "Subsystem : [NNSession] does not contain message : [NNSession]."},
    };
    // A fresh capture for each case means LoggedLine sees only that case's output.
    for (const Case& c : cases) {
        CapturingDebugLog log(0);
        NNMessageBase* created = nullptr;
        XMLDecoder::CreateObjByName(c.tag, &created, nullptr, false);
        EXPECT_EQ(created, nullptr);
        EXPECT_TRUE(LoggedLine(log, c.line)) << c.tag;
    }
    CapturingDebugLog log(0);
    // A null out-pointer is reported with its own log line.
    XMLDecoder::CreateObjByName("NNSession_Connect", nullptr, nullptr, false);
    EXPECT_TRUE(LoggedLine(log, "Received Null Message Pointer."));
}

// ReadFromList collects the address of each element of the named list field.
TEST_F(XMLDecoderTest, ReadFromListCollectsItemAddresses)
{
    NNMessageBase all(7, 2);
    std::vector<void*> addresses;
    // On a list with no elements the call adds no address. It does leave a vector in place and
    // marks the field set.
    XMLDecoder::ReadFromList(&all, "li", &addresses);
    EXPECT_TRUE(addresses.empty());
    EXPECT_TRUE(all.isSet(A::li_field, A::kTagId, 0));
    ASSERT_NE(all.getlistint_const(A::li_field, A::li_slot, A::kTagId, 0), nullptr);

    // The pointer is taken by reference and is the message's own, so assigning through it fills
    // the field.
    std::vector<std::string>*& strings = all.getliststring(A::lstr_field, A::lstr_slot, A::kTagId, 0, true);
    strings->assign({"a", "b"});
    XMLDecoder::ReadFromList(&all, "lstr", &addresses);
    // The addresses point into the message's own vector, not into copies, so writing through them
    // changes the field. Under the usual std::vector rules they stay valid only until the vector
    // reallocates.
    EXPECT_EQ(addresses, (std::vector<void*>{&(*strings)[0], &(*strings)[1]}));

    // Not a list, no such field, no message: nothing changes.
    CapturingDebugLog log(0);
    // A non-list field, an unknown name, a null message and lwide each add no address; the unknown
    // name is also logged.
    addresses.clear();
    XMLDecoder::ReadFromList(&all, "i", &addresses);
    XMLDecoder::ReadFromList(&all, "nope", &addresses);
    XMLDecoder::ReadFromList(nullptr, "li", &addresses);
    XMLDecoder::ReadFromList(&all, "lwide", &addresses);
    EXPECT_TRUE(addresses.empty());
    EXPECT_TRUE(LoggedLine(log, "Message [AllKinds] does not have field [nope]"));
}

// InsertIntoList appends a copy of the pointed-to value to the named list; a null value empties
// the list instead.
TEST_F(XMLDecoderTest, InsertIntoListAppendsCopiesAndEmpties)
{
    NNMessageBase all(7, 2);
    unsigned int colour = 7;
    // Two inserts build {7, 1} in call order and mark the field set.
    XMLDecoder::InsertIntoList(&all, "lcolour", &colour);
    colour = 1;
    XMLDecoder::InsertIntoList(&all, "lcolour", &colour);
    EXPECT_EQ(*all.getlistuint_const(A::lcolour_field, A::lcolour_slot, A::kTagId, 0),
              (std::vector<unsigned int>{7, 1}));
    EXPECT_TRUE(all.isSet(A::lcolour_field, A::kTagId, 0));

    NNMessageBase item(7, 1);
    item.setstring(I::label_field, I::label_slot, "first", I::kTagId, 0);
    // The item is copied on insert, so relabelling it afterwards leaves "first" in the list.
    XMLDecoder::InsertIntoList(&all, "litems", &item);
    item.setstring(I::label_field, I::label_slot, "changed", I::kTagId, 0);
    const std::vector<NNMessageBase>* items = all.getlistobject_const(A::litems_field, A::litems_slot, A::kTagId, 0);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].getstring(I::label_field, I::label_slot, I::kTagId, 0), "first");

    // The embedded NUL survives: all three bytes reach the list.
    bstring blob(std::string("a\0b", 3));
    XMLDecoder::InsertIntoList(&all, "lblob", &blob);
    EXPECT_EQ(all.getlistbstring_const(A::lblob_field, A::lblob_slot, A::kTagId, 0)->at(0).m_str, blob.m_str);

    // Passing null clears each list. `items` still points at the same vector, which is now empty.
    XMLDecoder::InsertIntoList(&all, "lcolour", nullptr);
    EXPECT_TRUE(all.getlistuint_const(A::lcolour_field, A::lcolour_slot, A::kTagId, 0)->empty());
    XMLDecoder::InsertIntoList(&all, "litems", nullptr);
    EXPECT_TRUE(items->empty());

    // An unknown name and a non-list field are both ignored without a log line.
    CapturingDebugLog log(0);
    XMLDecoder::InsertIntoList(&all, "nope", &colour);
    XMLDecoder::InsertIntoList(&all, "i", &colour);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(KwXMLContextInfoTest, ParametersAndErrors)
{
    KwXMLContextInfo context;
    int first = 1;
    int second = 2;
    // When a name is added twice, the first pointer stays. An empty name is not stored, and an
    // unknown name gives null.
    context.addParam("MessageInfo", &first);
    context.addParam("MessageInfo", &second);
    EXPECT_EQ(context.getParam("MessageInfo"), &first);
    context.addParam("", &first);
    EXPECT_EQ(context.getParam(""), nullptr);
    EXPECT_EQ(context.getParam("absent"), nullptr);

    EXPECT_EQ(context.getPasswordEncType(), 0);
    // Annotation::PASS_THROUGH reads back as 6.
    context.setPasswordEncType(Annotation::PASS_THROUGH);
    EXPECT_EQ(context.getPasswordEncType(), 6);

    EXPECT_EQ(context.getErrorDetails(), "");
    EXPECT_FALSE(context.hasError);
    // setError appends each code in call order and each text followed by a newline; hasError turns
    // true on the first call.
    context.setError(4, "first failure");
    context.setError(9, "second failure");
    EXPECT_TRUE(context.hasError);
    EXPECT_EQ(context.errorCodes, (std::vector<int>{4, 9}));
    EXPECT_EQ(context.getErrorDetails(), "first failure\nsecond failure\n");
}

TEST(XMLDecoderTypesTest, DefaultsAndTheSharedDecoder)
{
    const EncodingFlags flags;
    EXPECT_TRUE(flags.reservedFlagA);
    EXPECT_EQ(flags.reservedCountB, -1);
    EXPECT_TRUE(flags.reservedFlagC);
    EXPECT_EQ(flags.outputPasswordType, 0);
    EXPECT_FALSE(flags.keepPasswordForm);
    EXPECT_EQ(flags.maskPasswords, 0);
    // getXMLDecoderObject returns the same pointer on every call, starting with no context and
    // password type 0.
    XMLDecoder* shared = XMLDecoder::getXMLDecoderObject();
    EXPECT_EQ(shared, XMLDecoder::getXMLDecoderObject());
    EXPECT_EQ(shared->contextInfo, nullptr);
    EXPECT_EQ(shared->currentPasswordType, 0);
}

}  // namespace xml_decoder_test

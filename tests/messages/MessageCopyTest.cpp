// Deep copies, assignment and comparison of typed messages, and the members that store copies of
// sub-messages.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "foundation/KwException.h"
#include "messages/NNMessageBase.h"
#include "msggen/MsgTestFields.h"
#include "msggen/NNSessionFields.h"

namespace message_copy_test {

namespace A = MsgTest::fields::AllKinds;
namespace I = MsgTest::fields::Item;

// Reports whether any captured debug line begins with the given prefix. A line shorter than the
// prefix compares as a whole against it and so never matches.
bool Logged(CapturingDebugLog& log, const std::string& start)
{
    for (const CapturedLine& line : log.Lines()) {
        if (line.text.compare(0, start.size(), start) == 0)
            return true;
    }
    return false;
}

// Builds a row (7, 1) message with only its label set. The zero id makes the field resolve by its
// number and tag alone, as most calls in this file do.
NNMessageBase Item(const std::string& label)
{
    NNMessageBase item(7, 1);
    item.setstring(I::label_field, I::label_slot, label, I::kTagId, 0);
    return item;
}

// Returns the label of a sub-message, or "(none)" for a null pointer. A missing object then shows
// up as a readable mismatch in EXPECT_EQ rather than a crash.
std::string Label(const NNMessageBase* item)
{
    return item == nullptr ? "(none)" : item->getstring(I::label_field, I::label_slot, I::kTagId, 0);
}

// A message with a value in every kind of field that copies carry.
NNMessageBase Filled()
{
    // The message fills one field of each kind a copy must carry: integer, string, wide string,
    // float, blob, password with encryption type 4, list of sub-messages, single sub-message and
    // string map.
    NNMessageBase all(7, 2);
    all.setint64(A::i_field, A::i_slot, -3, A::kTagId, 0);
    all.setstring(A::text_field, A::text_slot, "text", A::kTagId, 0);
    all.setwstring(A::wide_field, A::wide_slot, L"wide", A::kTagId, 0);
    all.setfloat(A::single_field, A::single_slot, 0.5f, A::kTagId, 0);
    all.setbstringobject(A::blob_field, A::blob_slot, bstring("blob"), A::kTagId, 0);
    all.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), 4, A::kTagId, 0);
    // The vector and map are locals that die when Filled returns. Tests that later read the
    // returned message's list, item and map therefore rely on the setters having stored copies of
    // them.
    const std::vector<NNMessageBase> items{Item("a"), Item("b")};
    all.setlistobject(A::litems_field, A::litems_slot, &items, A::kTagId, 0);
    // The single item field receives the first list element, labelled "a", which
    // CopyIsIndependentAndEqual reads back from the source.
    all.setObjectAccessor(&items[0], A::item_field, A::item_slot, A::kTagId, 0);
    const std::map<std::string, std::string> map{{"k", "v"}};
    all.setMapStringAndString(A::mss_field, A::mss_slot, &map, A::kTagId, 0);
    return all;
}

class Copy : public FocusedTest {};

// The first part checks that a copy equals its source and carries the CDATA buffer, the serialized
// flag, encryption type 4 and the float value. The second part edits the copy and checks that the
// source is untouched.
TEST_F(Copy, CopyIsIndependentAndEqual)
{
    NNMessageBase source = Filled();
    source.setCDATABuffer("cdata");
    source.setSerializedXMLString("<all/>", true);
    NNMessageBase copy(source);
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(copy.getCDATABuffer(), "cdata");
    EXPECT_TRUE(copy.isSerialized());
    EXPECT_EQ(copy.getpstringobject_const(A::secret_field, A::secret_slot, A::kTagId, 0)->getEncryptionType(), 4);
    EXPECT_EQ(copy.getfloat(A::single_slot, A::kTagId, 0), 0.5f);

    // Each edit reaches a different kind of stored member: a plain string, an element of a list of
    // sub-messages, a held sub-message and a map value. The source still holding "text", "a", "a"
    // and "v" shows that each was deep-copied.
    copy.setstring(A::text_field, A::text_slot, "changed", A::kTagId, 0);
    (*copy.getlistobject(A::litems_field, A::litems_slot, A::kTagId, 0, true))[0].setstring(
        I::label_field, I::label_slot, "changed", I::kTagId, 0);
    copy.getObject(A::item_field, A::item_slot, A::kTagId, 0)->setstring(I::label_field, I::label_slot, "changed",
                                                                          I::kTagId, 0);
    (*copy.getMapStringAndString(A::mss_field, A::mss_slot, A::kTagId, 0, true))["k"] = "changed";
    EXPECT_EQ(source.getstring(A::text_field, A::text_slot, A::kTagId, 0), "text");
    EXPECT_EQ(Label(&source.getlistobject_const(A::litems_field, A::litems_slot, A::kTagId, 0)->at(0)), "a");
    EXPECT_EQ(Label(source.getObject_const(A::item_field, A::item_slot, A::kTagId, 0)), "a");
    EXPECT_EQ(source.getMapStringAndString_const(A::mss_field, A::mss_slot, A::kTagId, 0)->at("k"), "v");
    // The string edit alone makes the two messages differ.
    EXPECT_FALSE(copy == source);

    // A default-constructed message has no row. Its copy also has a null classDef, and the two
    // compare unequal although neither holds any field.
    const NNMessageBase empty;
    const NNMessageBase emptyCopy(empty);
    EXPECT_EQ(emptyCopy.classDef(), nullptr);
    EXPECT_FALSE(emptyCopy == empty);
}

TEST_F(Copy, OldWayCopyKeepsSubObjectsButOnlySetFields)
{
    namespace P = NNSession::fields::PAbortRequest;
    // Row (9, 23) is built old-way with a status sub-object already in field 2.
    NNMessageBase abort(9, 23);
    abort.setObject(P::status_field, P::status_slot, nullptr, false, P::kTagId, 0, false);
    abort.unsetField(P::time_field, P::kTagId, 0);
    // The source's status object was released by the null setObject and its time field unset. The
    // copy still holds a status object, because construction of this row builds one, but its set
    // bits follow the source. The two compare equal because an unset member is not compared.
    const NNMessageBase copy(abort);
    EXPECT_NE(copy.getObject_const(P::status_field, P::status_slot, P::kTagId, 0), nullptr);
    EXPECT_FALSE(copy.isSet(P::status_field, P::kTagId, 0));
    EXPECT_FALSE(copy.isSet(P::time_field, P::kTagId, 0));
    EXPECT_TRUE(copy == abort);
}

TEST_F(Copy, FieldsWithoutIdAreNeitherCopiedNorCompared)
{
    namespace W = NNSession::fields::kwsFolderWhitelist;
    NNMessageBase list(9, 131);
    list.setint64(W::timeAdded_field, W::timeAdded_slot, 1234, W::kTagId, 0);
    list.setint64(W::expiry_field, W::expiry_slot, 5, W::kTagId, 0);
    // The timeAdded field is neither copied nor marked set in the copy, while expiry keeps 5.
    const NNMessageBase copy(list);
    EXPECT_FALSE(copy.isSet(W::timeAdded_field, W::kTagId, 0));
    EXPECT_EQ(copy.getint64(W::timeAdded_slot, W::kTagId, 0), 0);
    EXPECT_EQ(copy.getint64(W::expiry_slot, W::kTagId, 0), 5);
    // The skipped field is also skipped by operator==, so the 1234 in the source and the 0 in the
    // copy do not make the two differ.
    EXPECT_TRUE(copy == list);
}

TEST_F(Copy, SetFieldsWithoutContainersStaySet)
{
    NNMessageBase all(7, 2);
    // setField marks the list, map and item fields set without storing any container or object for
    // them.
    all.setField(A::lstr_field, A::kTagId, 0);
    all.setField(A::mii_field, A::kTagId, 0);
    all.setField(A::item_field, A::kTagId, 0);
    NNMessageBase copy(all);
    EXPECT_TRUE(copy.isSet(A::lstr_field, A::kTagId, 0));
    EXPECT_TRUE(copy.isSet(A::mii_field, A::kTagId, 0));
    EXPECT_TRUE(copy.isSet(A::item_field, A::kTagId, 0));
    // The copy keeps all three bits set, yet its item stays null, since there was nothing to copy.
    EXPECT_EQ(copy.getObject_const(A::item_field, A::item_slot, A::kTagId, 0), nullptr);
    EXPECT_TRUE(copy == all);
    // An absent set container compares as an empty one, as both encodings write it.
    const std::vector<std::string> none;
    copy.setliststring(A::lstr_field, A::lstr_slot, &none, A::kTagId, 0);
    EXPECT_TRUE(copy == all);
}

// Assigning a message of another row throws a KwException naming both types and logs the same text
// wrapped in brackets. The target is left exactly as it was.
TEST_F(Copy, AssignmentAcrossRowsThrowsAndChangesNothing)
{
    CapturingDebugLog log(0);
    namespace D = NNSession::fields::Disconnect;
    const NNMessageBase connect(9, 24);
    NNMessageBase disconnect(9, 16);
    disconnect.setint64(D::status_field, D::status_slot, 17, D::kTagId, 0);
    // The snapshot taken before the attempt is what the failed assignment is compared against.
    const NNMessageBase before(disconnect);
    try {
        disconnect = connect;
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_NE(e.formatError().find("You cannot assign object of type : [NNSession_Connect] to object with type : [NNSession_Disconnect]"),
                  std::string::npos);
    }
    // The logged line carries an extra pair of brackets around the exception text, so the prefix
    // must include them.
    EXPECT_TRUE(Logged(log, "[You cannot assign object of type : [NNSession_Connect] to object with type : [NNSession_Disconnect]]"));
    EXPECT_TRUE(disconnect == before);
    EXPECT_EQ(disconnect.getint64(D::status_slot, D::kTagId, 0), 17);
}

TEST_F(Copy, AssignmentReplacesFieldsAndKeepsTextsTheSourceLacks)
{
    // The target starts full: a set u field, a sub-message, a list, serialized and last-serialized
    // texts and a CDATA buffer. The source holds only i = 1.
    NNMessageBase target = Filled();
    target.setint64(A::u_field, A::u_slot, 9, A::kTagId, 0);
    target.setSerializedXMLString("<old/>", true);
    target.setLastSerializedXMLString("<last/>");
    target.setCDATABuffer("old");

    NNMessageBase source(7, 2);
    source.setint64(A::i_field, A::i_slot, 1, A::kTagId, 0);
    // After assignment the fields the source lacks are gone: u is unset, and the item and list are
    // null.
    target = source;
    EXPECT_TRUE(target == source);
    EXPECT_FALSE(target.isSet(A::u_field, A::kTagId, 0));
    EXPECT_EQ(target.getObject_const(A::item_field, A::item_slot, A::kTagId, 0), nullptr);
    EXPECT_EQ(target.getlistobject_const(A::litems_field, A::litems_slot, A::kTagId, 0), nullptr);
    // The target's own serialized text "<old/>" survives the assignment, while its CDATA buffer
    // ends up unset.
    EXPECT_STREQ(target.getSerializedXMLString(), "<old/>");
    EXPECT_FALSE(target.isCDATABufferSet());

    // An empty message is a target assigned later: it takes the source's row.
    NNMessageBase later;
    // A row-less message takes on the source's row, so it can receive any message type.
    later = Filled();
    EXPECT_TRUE(later == Filled());
    // Default-constructed vector elements are such row-less targets, so assigning into an existing
    // element works the same way.
    std::vector<NNMessageBase> grown(2);
    grown[1] = Item("x");
    EXPECT_EQ(Label(&grown[1]), "x");
}

TEST_F(Copy, Equality)
{
    NNMessageBase a(7, 2);
    NNMessageBase b(7, 2);
    // Only an unset slot differs.
    a.setint64(A::i_field, A::i_slot, 5, A::kTagId, 0);
    // The slot still holds 5 but its bit is clear, and equality ignores unset slots.
    a.unsetField(A::i_field, A::kTagId, 0);
    EXPECT_TRUE(a == b);
    // A set bit with value 0 on one side only.
    b.setint64(A::u_field, A::u_slot, 0, A::kTagId, 0);
    // A set field counts even when its value equals the zero in the other side's unset slot.
    EXPECT_FALSE(a == b);
    a.setint64(A::u_field, A::u_slot, 0, A::kTagId, 0);
    EXPECT_TRUE(a == b);

    std::map<std::string, std::string> map{{"k", "v"}, {"l", "w"}};
    a.setMapStringAndString(A::mss_field, A::mss_slot, &map, A::kTagId, 0);
    map["l"] = "x";
    b.setMapStringAndString(A::mss_field, A::mss_slot, &map, A::kTagId, 0);
    // Maps compare by value: the two differ only in the value under "l", "w" against "x".
    EXPECT_FALSE(a == b);
    map["l"] = "w";
    b.setMapStringAndString(A::mss_field, A::mss_slot, &map, A::kTagId, 0);
    EXPECT_TRUE(a == b);

    // Floating-point elements compare as numbers: a NaN equals nothing, -0 equals 0.
    const std::vector<double> zeros{0.0};
    const std::vector<double> negative{-0.0};
    a.setlistdouble(A::ldouble_field, A::ldouble_slot, &zeros, A::kTagId, 0);
    b.setlistdouble(A::ldouble_field, A::ldouble_slot, &negative, A::kTagId, 0);
    // The two lists compare equal because 0.0 == -0.0 numerically, though their bit patterns
    // differ.
    EXPECT_TRUE(a == b);
    const std::vector<float> nan{std::numeric_limits<float>::quiet_NaN()};
    a.setlistfloat(A::lfloat_field, A::lfloat_slot, &nan, A::kTagId, 0);
    b.setlistfloat(A::lfloat_field, A::lfloat_slot, &nan, A::kTagId, 0);
    // Both sides hold the very same NaN, yet they differ, since a NaN never compares equal to
    // anything.
    EXPECT_FALSE(a == b);

    // A password's encryption type is not compared; a sub-message on one side only is.
    NNMessageBase c(7, 2);
    NNMessageBase d(7, 2);
    c.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), 1, A::kTagId, 0);
    d.setpstringobject(A::secret_field, A::secret_slot, bstring("pw"), 4, A::kTagId, 0);
    // The encryption types differ, 1 against 4, with the same text "pw", and the messages are
    // still equal.
    EXPECT_TRUE(c == d);
    // On c the item bit is set but no object is stored, while d holds an object. That one-sided
    // sub-message makes them differ.
    c.setField(A::item_field, A::kTagId, 0);
    const NNMessageBase item = Item("i");
    d.setObjectAccessor(&item, A::item_field, A::item_slot, A::kTagId, 0);
    EXPECT_FALSE(c == d);
    // Messages of different rows are never equal, even with nothing set beyond their defaults.
    EXPECT_FALSE(NNMessageBase(9, 24) == NNMessageBase(9, 16));
}

TEST_F(Copy, ObjectAndProcessingInstructionSetters)
{
    CapturingDebugLog log(0);
    NNMessageBase all(7, 2);
    NNMessageBase item = Item("first");
    // setObjectAccessor stores a copy, so the held pointer differs from &item. A later change to
    // item does not reach the held message until it is set again.
    all.setObjectAccessor(&item, A::item_field, A::item_slot, A::kTagId, 0);
    NNMessageBase* held = all.getObject(A::item_field, A::item_slot, A::kTagId, 0);
    ASSERT_NE(held, &item);
    item.setstring(I::label_field, I::label_slot, "second", I::kTagId, 0);
    EXPECT_EQ(Label(held), "first");
    // A held sub-message is assigned in place.
    all.setObjectAccessor(&item, A::item_field, A::item_slot, A::kTagId, 0);
    // Setting again assigns into the existing sub-message: the pointer stays the same while its
    // label becomes "second".
    EXPECT_EQ(all.getObject(A::item_field, A::item_slot, A::kTagId, 0), held);
    EXPECT_EQ(Label(held), "second");
    // A null argument releases the sub-message and clears its bit.
    all.setObjectAccessor(nullptr, A::item_field, A::item_slot, A::kTagId, 0);
    EXPECT_EQ(all.getObject_const(A::item_field, A::item_slot, A::kTagId, 0), nullptr);
    EXPECT_FALSE(all.isSet(A::item_field, A::kTagId, 0));

    NNMessageBase connect(9, 24);
    const NNMessageBase info(18, 74);
    // The processing-instruction info lives in field 0. Setting it stores a copy that compares
    // equal to the argument and sets field 0's bit. Passing null removes it and clears the bit.
    connect.setProcessinginstructioninfo(&info);
    EXPECT_TRUE(connect.isSet(0, connect.getTagID(), 0));
    ASSERT_NE(connect.getProcessinginstructioninfo(false), nullptr);
    EXPECT_NE(connect.getProcessinginstructioninfo(false), &info);
    EXPECT_TRUE(*connect.getProcessinginstructioninfo(false) == info);
    connect.setProcessinginstructioninfo(nullptr);
    EXPECT_FALSE(connect.isSet(0, connect.getTagID(), 0));
    EXPECT_EQ(connect.getProcessinginstructioninfo(false), nullptr);

    NNMessageBase entity(18, 70);
    // Row (18, 70) has no processing-instruction field, so the setter only logs that the call is
    // not valid there.
    entity.setProcessinginstructioninfo(&info);
    EXPECT_TRUE(Logged(log, "Calling this function on message [KwEntities_PIOutputFormatFlags] is not valid"));
}

}  // namespace message_copy_test

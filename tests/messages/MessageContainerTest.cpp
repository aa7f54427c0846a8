// List and map fields of a typed message: lazy creation, set bits, replacing and releasing, the
// field-resolution rule and the failure values.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "messages/NNMessageBase.h"
#include "msggen/MsgTestFields.h"

namespace message_container_test {

namespace A = MsgTest::fields::AllKinds;
namespace I = MsgTest::fields::Item;

// A tag other than the message's own kTagId. Calls that carry it must resolve the field through
// the id argument rather than the field and slot numbers.
constexpr unsigned long kForeignTag = 0x12345678;

// Matches on a line's start only, since a captured line may carry more text after the part a test
// checks.
bool Logged(CapturingDebugLog& log, const std::string& start)
{
    for (const CapturedLine& line : log.Lines()) {
        if (line.text.compare(0, start.size(), start) == 0)
            return true;
    }
    return false;
}

// Builds message 7/1 holding a label and a weight, which serves as the element type for object
// lists and maps.
NNMessageBase Item(const std::string& label, int weight)
{
    NNMessageBase item(7, 1);
    item.setstring(I::label_field, I::label_slot, label, I::kTagId, 0);
    item.setint64(I::weight_field, I::weight_slot, weight, I::kTagId, 0);
    return item;
}

std::string Label(const NNMessageBase& item)
{
    return item.getstring(I::label_field, I::label_slot, I::kTagId, 0);
}

class Containers : public FocusedTest {};

// Before creation, the const getter gives null and the slot holds 0. The non-const getter with
// false creates an empty list and stores its pointer in the slot without setting the field bit. It
// returns a reference to that slot pointer, so the test's reference follows later changes. With
// true, the same call sets the bit.
TEST_F(Containers, ListLifecycle)
{
    NNMessageBase all(7, 2);
    EXPECT_EQ(all.getlistint_const(A::li_field, A::li_slot, A::kTagId, 0), nullptr);
    EXPECT_EQ(all.buffer()[A::li_slot], 0);

    std::vector<int>*& list = all.getlistint(A::li_field, A::li_slot, A::kTagId, 0, false);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(all.isSet(A::li_field, A::kTagId, 0));
    EXPECT_EQ(all.getlistint_const(A::li_field, A::li_slot, A::kTagId, 0), list);
    EXPECT_EQ(&all.getlistint(A::li_field, A::li_slot, A::kTagId, 0, true), &list);
    EXPECT_TRUE(all.isSet(A::li_field, A::kTagId, 0));

    // The setters copy into the vector already held rather than replacing it, so the pointer stays
    // the same. Passing the held vector itself leaves its contents as they are, and setting an
    // empty list still marks the field set.
    std::vector<int>* const before = list;
    const std::vector<int> empty;
    all.unsetField(A::li_field, A::kTagId, 0);
    all.setlistint(A::li_field, A::li_slot, &empty, A::kTagId, 0);
    EXPECT_TRUE(all.isSet(A::li_field, A::kTagId, 0));
    const std::vector<int> first{1, 2, 3};
    const std::vector<int> second{4};
    all.setlistint(A::li_field, A::li_slot, &first, A::kTagId, 0);
    all.setlistint(A::li_field, A::li_slot, &second, A::kTagId, 0);
    EXPECT_EQ(list, before);
    EXPECT_EQ(*before, second);
    all.setlistint(A::li_field, A::li_slot, before, A::kTagId, 0);
    EXPECT_EQ(*before, second);

    // Null releases the list; a null on a set field without a list changes nothing.
    all.setlistint(A::li_field, A::li_slot, nullptr, A::kTagId, 0);
    // Releasing through null puts the slot back to 0 and clears the bit.
    EXPECT_EQ(all.buffer()[A::li_slot], 0);
    EXPECT_FALSE(all.isSet(A::li_field, A::kTagId, 0));
    EXPECT_EQ(all.getlistint_const(A::li_field, A::li_slot, A::kTagId, 0), nullptr);
    // When the bit is set but no list exists, a null set does nothing. A later non-const get still
    // creates an empty list.
    all.setField(A::li_field, A::kTagId, 0);
    all.setlistint(A::li_field, A::li_slot, nullptr, A::kTagId, 0);
    EXPECT_TRUE(all.isSet(A::li_field, A::kTagId, 0));
    EXPECT_EQ(all.getlistint_const(A::li_field, A::li_slot, A::kTagId, 0), nullptr);
    ASSERT_NE(all.getlistint(A::li_field, A::li_slot, A::kTagId, 0, false), nullptr);
    EXPECT_TRUE(all.getlistint(A::li_field, A::li_slot, A::kTagId, 0, false)->empty());
}

// The message holds deep copies. Edits to the caller's items after the set do not reach the held
// list, and edits to the held list do not reach the caller's items.
TEST_F(Containers, ObjectListsAreDeepCopies)
{
    NNMessageBase all(7, 2);
    std::vector<NNMessageBase> items{Item("a", 1), Item("b", 2)};
    all.setlistobject(A::litems_field, A::litems_slot, &items, A::kTagId, 0);
    items[0].setstring(I::label_field, I::label_slot, "changed", I::kTagId, 0);
    std::vector<NNMessageBase>* held = all.getlistobject(A::litems_field, A::litems_slot, A::kTagId, 0, true);
    ASSERT_EQ(held->size(), 2u);
    EXPECT_EQ(Label((*held)[0]), "a");
    (*held)[1].setstring(I::label_field, I::label_slot, "mine", I::kTagId, 0);
    EXPECT_EQ(Label(items[1]), "b");

    // Assigning into a list that holds messages overwrites them in place.
    const std::vector<NNMessageBase> one{Item("c", 3)};
    // The held pointer stays valid across the second set: the list shrinks to one element that
    // carries both the new label and the new weight.
    all.setlistobject(A::litems_field, A::litems_slot, &one, A::kTagId, 0);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(Label((*held)[0]), "c");
    EXPECT_EQ((*held)[0].getint64(I::weight_slot, I::kTagId, 0), 3);
}

TEST_F(Containers, ForeignTagsAndFailures)
{
    CapturingDebugLog log(0);
    NNMessageBase all(7, 2);
    // A foreign tag resolves by id: the matching row's bit is set, not the caller's number's.
    ASSERT_NE(all.getliststring(0, 0, kForeignTag, A::lstr_id, true), nullptr);
    // Only the row found by lstr_id is marked; field 0, the number the caller passed, stays clear.
    EXPECT_TRUE(all.isSet(A::lstr_field, A::kTagId, 0));
    EXPECT_FALSE(all.isSet(0, A::kTagId, 0));
    const std::vector<std::string> paths{"/a", "/b"};
    all.setliststring(0, 0, &paths, kForeignTag, A::lstr_id);
    EXPECT_EQ(*all.getliststring_const(A::lstr_field, A::lstr_slot, A::kTagId, 0), paths);

    // An unknown id: the missing-field line, a getter that reads null, a setter that does nothing.
    EXPECT_EQ(all.getliststring(A::lstr_field, A::lstr_slot, kForeignTag, 0xABCDEF, true), nullptr);
    // The line gives the message name, its own tag, the unknown id in decimal (0xABCDEF is
    // 11259375) and the foreign tag in decimal (0x12345678 is 305419896).
    EXPECT_TRUE(Logged(log, "Message [MsgTest_AllKinds] with TagID : [" + std::to_string(A::kTagId) +
                                "] does not contain field : [11259375]. Message Received : [305419896]"));
    EXPECT_EQ(all.getliststring_const(A::lstr_field, A::lstr_slot, kForeignTag, 0xABCDEF), nullptr);
    const std::vector<std::string> other{"x"};
    // Neither a list nor null reaches a row that does not exist, so the earlier paths list is left
    // as it was.
    all.setliststring(A::lstr_field, A::lstr_slot, &other, kForeignTag, 0xABCDEF);
    all.setliststring(A::lstr_field, A::lstr_slot, nullptr, kForeignTag, 0xABCDEF);
    EXPECT_EQ(*all.getliststring_const(A::lstr_field, A::lstr_slot, A::kTagId, 0), paths);

    // A row found by id that holds another container (or value) is refused like a missing one;
    // list<bool> is a list of unsigned ints, and a password a bstring.
    EXPECT_EQ(all.getliststring(0, 0, kForeignTag, A::li_id, true), nullptr);
    // The map getter asks for a string-valued map on an int-to-int row. Because the int map's
    // const getter still reads null afterwards, nothing was created.
    all.getMapInt64AndString(0, 0, kForeignTag, A::mii_id, true);
    EXPECT_EQ(all.getMapInt64AndInt64_const(A::mii_field, A::mii_slot, A::kTagId, 0), nullptr);
    EXPECT_FALSE(all.isSet(A::li_field, A::kTagId, 0));
    // lbool is stored as a list of unsigned ints, so the uint getter accepts it.
    EXPECT_NE(all.getlistuint(0, 0, kForeignTag, A::lbool_id, false), nullptr);
    // On a mismatch, the const pstring getter still returns an object, one with type 1, while the
    // non-const getter returns null.
    EXPECT_EQ(all.getpstringobject_const(0, 0, kForeignTag, A::blob_id)->getEncryptionType(), 1);
    EXPECT_EQ(all.getpstringobject(0, 0, kForeignTag, A::blob_id), nullptr);
    // secret_id is a password row held as a bstring, so the bstring getter accepts it.
    EXPECT_NE(all.getbstringobject(0, 0, kForeignTag, A::secret_id), nullptr);
    EXPECT_EQ(all.getObject_const(0, 0, kForeignTag, A::litems_id), nullptr);

    // A field number equal to the field count fails first, even with a matching foreign id.
    EXPECT_EQ(all.getliststring(all.getNumberOfFields(), 0, kForeignTag, A::lstr_id, true), nullptr);
    EXPECT_TRUE(Logged(log, "Invalid member access. CHECK IF KwXMLMsgsBase BINARY IS UPDATED PROPERLY.  Given field id [40]."));
    EXPECT_EQ(all.getMapStringAndString(all.getNumberOfFields(), 0, kForeignTag, A::mss_id, true), nullptr);

    // A failed const map getter still gives a usable (empty) map.
    std::map<std::string, std::string>* failed = all.getMapStringAndString_const(A::mss_field, A::mss_slot, kForeignTag, 0xABCDEF);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->empty());
}

// Enum and bool lists pass through the uint accessors unchanged, values 99 and 300 included.
TEST_F(Containers, EnumAndBoolListsPassThroughUint)
{
    NNMessageBase all(7, 2);
    const std::vector<unsigned int> colours{7, 99};
    const std::vector<unsigned int> flags{0, 1, 2, 300};
    all.setlistuint(A::lcolour_field, A::lcolour_slot, &colours, A::kTagId, 0);
    all.setlistuint(A::lbool_field, A::lbool_slot, &flags, A::kTagId, 0);
    EXPECT_EQ(*all.getlistuint_const(A::lcolour_field, A::lcolour_slot, A::kTagId, 0), colours);
    EXPECT_EQ(*all.getlistuint(A::lbool_field, A::lbool_slot, A::kTagId, 0, true), flags);
}

// A 64-bit value in a long, where long is that wide (only called there).
template <typename T>
T Narrowed(unsigned long long value)
{
    return static_cast<T>(value);
}

// Long lists keep 32 bits. Where long is 64 bits wide, 0x100000005 reads back as 5 and
// 0xFFFFFFFF00000007 reads back as 7, the low halves, while the 32-bit extremes come back as they
// are.
TEST_F(Containers, LongListsCarry32BitValues)
{
    NNMessageBase all(7, 2);
    std::vector<long> longs{-1, 2147483647L, -2147483647L - 1};
    std::vector<unsigned long> ulongs{4294967295UL, 0};
    std::vector<long> expectedLongs = longs;
    std::vector<unsigned long> expectedUlongs = ulongs;
    if (sizeof(long) > 4) {
        longs.push_back(Narrowed<long>(0x100000005LL));
        expectedLongs.push_back(5);
        ulongs.push_back(Narrowed<unsigned long>(0xFFFFFFFF00000007ULL));
        expectedUlongs.push_back(7);
    }
    all.setlistlong(A::ll2_field, A::ll2_slot, &longs, A::kTagId, 0);
    all.setlistulong(A::lul_field, A::lul_slot, &ulongs, A::kTagId, 0);
    EXPECT_EQ(*all.getlistlong_const(A::ll2_field, A::ll2_slot, A::kTagId, 0), expectedLongs);
    EXPECT_EQ(*all.getlistulong_const(A::lul_field, A::lul_slot, A::kTagId, 0), expectedUlongs);
}

// Each kind's three members reach the field of that kind and hold what was set.
template <typename C, typename Get, typename GetConst, typename Set>
void RoundTrip(NNMessageBase& message, short field, short slot, const C& value, Get get, GetConst getConst, Set set)
{
    // Goes through member pointers, so one body covers each kind. After the set, the bit must be
    // set and the value equal. A non-const get with false must then return the same object as the
    // const get, rather than creating a second one.
    SCOPED_TRACE(field);
    (message.*set)(field, slot, &value, A::kTagId, 0);
    EXPECT_TRUE(message.isSet(field, A::kTagId, 0));
    ASSERT_NE((message.*getConst)(field, slot, A::kTagId, 0), nullptr);
    EXPECT_TRUE(*(message.*getConst)(field, slot, A::kTagId, 0) == value);
    EXPECT_EQ((message.*get)(field, slot, A::kTagId, 0, false), (message.*getConst)(field, slot, A::kTagId, 0));
}

TEST_F(Containers, EveryKindRoundTrips)
{
    using M = NNMessageBase;
    NNMessageBase all(7, 2);
    RoundTrip(all, A::li_field, A::li_slot, std::vector<int>{-5, 6}, &M::getlistint, &M::getlistint_const, &M::setlistint);
    RoundTrip(all, A::lu_field, A::lu_slot, std::vector<unsigned int>{4000000000u}, &M::getlistuint,
              &M::getlistuint_const, &M::setlistuint);
    RoundTrip(all, A::lll_field, A::lll_slot, std::vector<long long>{-(1LL << 40)}, &M::getlistlonglong,
              &M::getlistlonglong_const, &M::setlistlonglong);
    RoundTrip(all, A::lull_field, A::lull_slot, std::vector<unsigned long long>{~0ULL}, &M::getlistulonglong,
              &M::getlistulonglong_const, &M::setlistulonglong);
    RoundTrip(all, A::lfloat_field, A::lfloat_slot, std::vector<float>{0.5f}, &M::getlistfloat, &M::getlistfloat_const,
              &M::setlistfloat);
    RoundTrip(all, A::ldouble_field, A::ldouble_slot, std::vector<double>{-2.25}, &M::getlistdouble,
              &M::getlistdouble_const, &M::setlistdouble);
    RoundTrip(all, A::lwide_field, A::lwide_slot, std::vector<std::wstring>{L"w\u00e9"}, &M::getlistwstring,
              &M::getlistwstring_const, &M::setlistwstring);
    // A bstring list is checked by hand, comparing the m_str member, and the embedded NUL must
    // survive the copy.
    const std::vector<bstring> blobs{bstring(std::string("a\0b", 3))};
    all.setlistbstring(A::lblob_field, A::lblob_slot, &blobs, A::kTagId, 0);
    ASSERT_EQ(all.getlistbstring_const(A::lblob_field, A::lblob_slot, A::kTagId, 0)->size(), 1u);
    EXPECT_EQ(all.getlistbstring_const(A::lblob_field, A::lblob_slot, A::kTagId, 0)->at(0).m_str, blobs[0].m_str);

    RoundTrip(all, A::mii_field, A::mii_slot, std::map<long long, long long>{{-1, 2}}, &M::getMapInt64AndInt64,
              &M::getMapInt64AndInt64_const, &M::setMapInt64AndInt64);
    RoundTrip(all, A::mis_field, A::mis_slot, std::map<long long, std::string>{{3, "x"}}, &M::getMapInt64AndString,
              &M::getMapInt64AndString_const, &M::setMapInt64AndString);
    RoundTrip(all, A::mio_field, A::mio_slot, std::map<long long, NNMessageBase>{{4, Item("i", 4)}},
              &M::getMapInt64AndObject, &M::getMapInt64AndObject_const, &M::setMapInt64AndObject);
    RoundTrip(all, A::msi_field, A::msi_slot, std::map<std::string, long long>{{"k", 5}}, &M::getMapStringAndInt64,
              &M::getMapStringAndInt64_const, &M::setMapStringAndInt64);
    RoundTrip(all, A::mss_field, A::mss_slot, std::map<std::string, std::string>{{"k", "v"}},
              &M::getMapStringAndString, &M::getMapStringAndString_const, &M::setMapStringAndString);
    RoundTrip(all, A::mso_field, A::mso_slot, std::map<std::string, NNMessageBase>{{"k", Item("s", 6)}},
              &M::getMapStringAndObject, &M::getMapStringAndObject_const, &M::setMapStringAndObject);
    RoundTrip(all, A::moo_field, A::moo_slot, std::map<NNMessageBase, NNMessageBase>{{Item("k", 7), Item("v", 8)}},
              &M::getMapObjectAndObject, &M::getMapObjectAndObject_const, &M::setMapObjectAndObject);
}

// A map follows the list lifecycle: created empty and unset by a non-const get with false, set by
// an assignment even when empty, kept at the same address when assigned from itself, and released
// by null.
TEST_F(Containers, MapLifecycle)
{
    NNMessageBase all(7, 2);
    EXPECT_EQ(all.getMapStringAndString_const(A::mss_field, A::mss_slot, A::kTagId, 0), nullptr);
    std::map<std::string, std::string>* map = all.getMapStringAndString(A::mss_field, A::mss_slot, A::kTagId, 0, false);
    ASSERT_NE(map, nullptr);
    EXPECT_FALSE(all.isSet(A::mss_field, A::kTagId, 0));
    EXPECT_EQ(all.getMapStringAndString_const(A::mss_field, A::mss_slot, A::kTagId, 0), map);

    const std::map<std::string, std::string> empty;
    all.setMapStringAndString(A::mss_field, A::mss_slot, &empty, A::kTagId, 0);
    EXPECT_TRUE(all.isSet(A::mss_field, A::kTagId, 0));
    const std::map<std::string, std::string> entries{{"ab", "1"}, {"a", "2"}, {"A", "3"}, {"\xe9", "4"}};
    all.setMapStringAndString(A::mss_field, A::mss_slot, &entries, A::kTagId, 0);
    all.setMapStringAndString(A::mss_field, A::mss_slot, map, A::kTagId, 0);
    EXPECT_EQ(all.getMapStringAndString_const(A::mss_field, A::mss_slot, A::kTagId, 0), map);
    // Keys sort as unsigned bytes; a prefix before the longer key.
    std::vector<std::string> keys;
    for (const auto& entry : *map)
        keys.push_back(entry.first);
    // Keys sort as unsigned bytes: "A" (0x41) before "a" (0x61) before "ab" before "\xe9" (0xE9).
    // A prefix comes before the longer key.
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "ab", "\xe9"}));

    all.setMapStringAndString(A::mss_field, A::mss_slot, nullptr, A::kTagId, 0);
    EXPECT_EQ(all.buffer()[A::mss_slot], 0);
    EXPECT_FALSE(all.isSet(A::mss_field, A::kTagId, 0));
}

// Item("a", 1) is not less than Item("b", 2), so the ordering treats items like these as
// equivalent keys. The second emplace is therefore ignored, and the map keeps only the first
// entry.
TEST_F(Containers, ObjectKeyedMapHoldsOneEntry)
{
    NNMessageBase all(7, 2);
    std::map<NNMessageBase, NNMessageBase>* map = all.getMapObjectAndObject(A::moo_field, A::moo_slot, A::kTagId, 0, true);
    map->emplace(Item("first", 1), Item("v1", 1));
    map->emplace(Item("second", 2), Item("v2", 2));
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(Label(map->begin()->first), "first");
    EXPECT_FALSE(Item("a", 1) < Item("b", 2));
}

}  // namespace message_container_test

// Assignments whose source is part of the target (a sub-message, a list element, a map key or
// value), or whose target is part of the source: the target ends up equal to the source as it was
// before, and nothing is read after it was freed.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "messages/NNMessageBase.h"
#include "msggen/MsgTestFields.h"

namespace message_self_assign_test {

namespace T = MsgTest::fields::Tree;

NNMessageBase Node(const std::string& label)
{
    NNMessageBase node(7, 14);
    node.setstring(T::label_field, T::label_slot, label, T::kTagId, 0);
    return node;
}

std::string Label(const NNMessageBase& node)
{
    return node.getstring(T::label_field, T::label_slot, T::kTagId, 0);
}

void SetChild(NNMessageBase& node, const NNMessageBase& child)
{
    node.setObjectAccessor(&child, T::child_field, T::child_slot, T::kTagId, 0);
}

void SetKids(NNMessageBase& node, const std::vector<NNMessageBase>& kids)
{
    node.setlistobject(T::kids_field, T::kids_slot, &kids, T::kTagId, 0);
}

NNMessageBase* Child(NNMessageBase& node) { return node.getObject(T::child_field, T::child_slot, T::kTagId, 0); }

std::vector<NNMessageBase>& Kids(NNMessageBase& node)
{
    return *node.getlistobject(T::kids_field, T::kids_slot, T::kTagId, 0, false);
}

std::map<std::string, NNMessageBase>& Named(NNMessageBase& node)
{
    return *node.getMapStringAndObject(T::named_field, T::named_slot, T::kTagId, 0, false);
}

std::map<NNMessageBase, NNMessageBase>& Pairs(NNMessageBase& node)
{
    return *node.getMapObjectAndObject(T::pairs_field, T::pairs_slot, T::kTagId, 0, false);
}

// root: child c (child cc), kids k0 (kids k00, k01) and k1, named x -> nx (child nxc), and one
// pair pk -> pv (child pvc). Every part that a test assigns from holds something of its own.
NNMessageBase Grown()
{
    NNMessageBase root = Node("root");
    NNMessageBase c = Node("c");
    SetChild(c, Node("cc"));
    SetChild(root, c);

    NNMessageBase k0 = Node("k0");
    SetKids(k0, {Node("k00"), Node("k01")});
    SetKids(root, {k0, Node("k1")});

    NNMessageBase nx = Node("nx");
    SetChild(nx, Node("nxc"));
    const std::map<std::string, NNMessageBase> named{{"x", nx}};
    root.setMapStringAndObject(T::named_field, T::named_slot, &named, T::kTagId, 0);

    NNMessageBase pk = Node("pk");
    SetKids(pk, {Node("pkk")});
    NNMessageBase pv = Node("pv");
    SetChild(pv, Node("pvc"));
    const std::map<NNMessageBase, NNMessageBase> pairs{{pk, pv}};
    root.setMapObjectAndObject(T::pairs_field, T::pairs_slot, &pairs, T::kTagId, 0);
    return root;
}

class SelfAssign : public FocusedTest {};

TEST_F(SelfAssign, FromAPartOfTheTarget)
{
    struct Case {
        const char* name;
        std::function<const NNMessageBase&(NNMessageBase&)> part;
    };
    const Case cases[] = {
        {"sub-message", [](NNMessageBase& root) -> const NNMessageBase& { return *Child(root); }},
        {"sub-message of a sub-message", [](NNMessageBase& root) -> const NNMessageBase& { return *Child(*Child(root)); }},
        {"list element", [](NNMessageBase& root) -> const NNMessageBase& { return Kids(root)[0]; }},
        {"element of an element's list",
         [](NNMessageBase& root) -> const NNMessageBase& { return Kids(Kids(root)[0])[1]; }},
        {"map value", [](NNMessageBase& root) -> const NNMessageBase& { return Named(root).at("x"); }},
        {"map key", [](NNMessageBase& root) -> const NNMessageBase& { return Pairs(root).begin()->first; }},
        {"map value under a message key",
         [](NNMessageBase& root) -> const NNMessageBase& { return Pairs(root).begin()->second; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NNMessageBase root = Grown();
        const NNMessageBase& source = c.part(root);
        const NNMessageBase expected(source);
        root = source;
        EXPECT_TRUE(root == expected);
        EXPECT_EQ(Label(root), Label(expected));
    }
}

TEST_F(SelfAssign, ToAPartOfTheSource)
{
    // The child becomes the whole tree as it was, its own old child included.
    NNMessageBase root = Grown();
    const NNMessageBase before(root);
    NNMessageBase& child = *Child(root);
    child = root;
    EXPECT_TRUE(child == before);
    ASSERT_NE(Child(child), nullptr);
    EXPECT_EQ(Label(*Child(child)), "c");
    ASSERT_NE(Child(*Child(child)), nullptr);
    EXPECT_EQ(Label(*Child(*Child(child))), "cc");

    // A list element of the source becomes the source.
    NNMessageBase other = Grown();
    const NNMessageBase whole(other);
    NNMessageBase& element = Kids(other)[1];
    element = other;
    EXPECT_TRUE(element == whole);
    EXPECT_EQ(Kids(element).size(), 2u);
}

TEST_F(SelfAssign, SettersGivenAPartOfTheTarget)
{
    // The object setter assigns the held child from its own child.
    NNMessageBase root = Grown();
    const NNMessageBase grandchild(*Child(*Child(root)));
    root.setObjectAccessor(Child(*Child(root)), T::child_field, T::child_slot, T::kTagId, 0);
    EXPECT_TRUE(*Child(root) == grandchild);

    // The list setter takes an element's own list; the map setter a value's own map.
    NNMessageBase listed = Grown();
    const std::vector<NNMessageBase> inner = Kids(Kids(listed)[0]);
    std::vector<NNMessageBase>* held = &Kids(listed);
    SetKids(listed, Kids(Kids(listed)[0]));
    EXPECT_EQ(&Kids(listed), held) << "the list keeps its address";
    ASSERT_EQ(Kids(listed).size(), 2u);
    EXPECT_TRUE(Kids(listed) == inner);
    EXPECT_EQ(Label(Kids(listed)[1]), "k01");

    NNMessageBase mapped = Grown();
    NNMessageBase& value = Named(mapped).at("x");
    const std::map<std::string, NNMessageBase> own{{"y", Node("ny")}, {"z", Node("nz")}};
    value.setMapStringAndObject(T::named_field, T::named_slot, &own, T::kTagId, 0);
    mapped.setMapStringAndObject(T::named_field, T::named_slot, &Named(Named(mapped).at("x")), T::kTagId, 0);
    ASSERT_EQ(Named(mapped).size(), 2u);
    EXPECT_EQ(Label(Named(mapped).at("y")), "ny");
    EXPECT_EQ(Label(Named(mapped).at("z")), "nz");
}

}  // namespace message_self_assign_test

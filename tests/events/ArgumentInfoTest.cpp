/*
 * Tests ArgumentInfo, a singly linked list whose head object also holds the first argument, where
 * each node keeps a kind and a copy of one value's bytes. The tests check how many bytes each kind
 * keeps and how long texts are cut. They also check that copies and assignments duplicate every
 * node, that destroying a node ends the chain before it, and that MoveToEnd splices in another
 * list. The helper Texts walks from the head through Next() and renders each node with sArgInfo,
 * giving the tests one shared view of a list.
 */
#include "events/ArgumentInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace argument_info_test {

std::vector<std::string> Texts(const ArgumentInfo& list)
{
    std::vector<std::string> out;
    char scratch[32];
    // An empty list still has its head node, so without this check the walk would render a node
    // that holds no argument.
    if (list.NoOfArgs() == 0)
        return out;
    for (const ArgumentInfo* node = &list; node != nullptr; node = node->Next())
        out.push_back(sArgInfo(const_cast<ArgumentInfo*>(node), scratch));
    return out;
}

TEST(ArgumentInfo, KeepsTheBytesEachKindTakes)
{
    ArgumentInfo list;
    EXPECT_EQ(list.NoOfArgs(), 0);
    // The kind given with the null pointer does not matter; the count stays at zero.
    list.AddArgument(nullptr, 11);
    EXPECT_EQ(list.NoOfArgs(), 0) << "a null pointer is ignored";

    const char c = 'q';
    const unsigned char uc = 0xAB;
    const short s = -12;
    const unsigned short us = 65000;
    const int32_t i = -7;
    const uint32_t u = 4000000000u;
    const int64_t ll = -(1LL << 40);
    const uint64_t ull = 1ULL << 40;
    const wchar_t wide[] = L"wide text";
    list.AddArgument(&c, 1);
    EXPECT_EQ(list.NoOfArgs(), 1) << "the first argument fills the list node itself";
    EXPECT_EQ(list.Next(), nullptr);
    list.AddArgument(&uc, 2);
    list.AddArgument(&s, 3);
    list.AddArgument(&us, 4);
    list.AddArgument(&i, 5);
    list.AddArgument(&u, 6);
    list.AddArgument(&i, 7);
    list.AddArgument(&u, 8);
    list.AddArgument(&ll, 9);
    list.AddArgument(&ull, 10);
    list.AddArgument("text", 11);
    list.AddArgument(wide, 12);
    list.AddArgument("<xml/>", 13);
    list.AddArgument(&i, 42);
    EXPECT_EQ(list.NoOfArgs(), 14);

    // The tests expect 1 byte per char, 2 per short, 4 per 32-bit value and 8 per 64-bit value.
    // The text "text" takes its 4 characters and the NUL, so 5. Kinds 12, 13 and the unknown 42
    // each keep 4 bytes whatever was passed.
    const uint32_t lengths[] = {1, 1, 2, 2, 4, 4, 4, 4, 8, 8, 5, 4, 4, 4};
    size_t n = 0;
    for (const ArgumentInfo* node = &list; node != nullptr; node = node->Next(), ++n) {
        ASSERT_LT(n, 14u);
        // The nodes come out in the order they were added: kinds 1 to 13, then 42 last.
        EXPECT_EQ(node->kind, static_cast<int32_t>(n == 13 ? 42 : n + 1));
        EXPECT_EQ(node->length, lengths[n]) << "kind " << node->kind;
    }
    // Five Next() steps lead to the sixth node, kind 6, which must hold the exact bytes of u.
    EXPECT_EQ(memcmp(list.Next()->Next()->Next()->Next()->Next()->data, &u, 4), 0);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"q", "0xab", "-12", "65000", "-7", "4000000000", "-7",
                                                     "4000000000", "-1099511627776", "1099511627776", "text",
                                                     "AwideString", "An XML string", "Unhandled type[42]"}));
}

TEST(ArgumentInfo, LongTextsAreCutAtTheDataArea)
{
    const std::string longText(2000, 'L');
    const std::string fits(1021, 'F');
    ArgumentInfo list;
    list.AddArgument(longText.c_str(), 11);
    list.AddArgument(fits.c_str(), 11);
    // The 2000-character text keeps 1022 characters and a NUL, 1023 bytes. The 1021-character one
    // fits whole with its NUL in 1022.
    EXPECT_EQ(list.length, 1023u);
    EXPECT_EQ(std::string(list.data), longText.substr(0, 1022));
    ASSERT_NE(list.Next(), nullptr);
    EXPECT_EQ(list.Next()->length, 1022u);
    EXPECT_EQ(std::string(list.Next()->data), fits);
}

TEST(ArgumentInfo, CopiesAreIndependent)
{
    const int32_t one = 1;
    ArgumentInfo* source = new ArgumentInfo();
    source->AddArgument(&one, 5);
    source->AddArgument("two", 11);
    source->AddArgument(&one, 6);

    ArgumentInfo copy(*source);
    ArgumentInfo fromPointer(source);
    ArgumentInfo assigned;
    assigned.AddArgument("old", 11);
    // The list it held before, with "old" in it, is replaced, leaving three arguments.
    assigned = *source;
    for (ArgumentInfo* made : {&copy, &fromPointer, &assigned}) {
        ASSERT_EQ(made->NoOfArgs(), 3);
        const ArgumentInfo* a = made;
        const ArgumentInfo* b = source;
        for (; a != nullptr; a = a->Next(), b = b->Next()) {
            // Nodes at distinct addresses show that each copy owns new nodes rather than sharing
            // the source's.
            EXPECT_NE(a, b);
            EXPECT_EQ(a->kind, b->kind);
            EXPECT_EQ(a->length, b->length);
            EXPECT_EQ(memcmp(a->data, b->data, a->length), 0);
        }
    }
    assigned = assigned;
    EXPECT_EQ(assigned.NoOfArgs(), 3) << "assigning a list to itself keeps it";

    // Destroying a copy must leave the source's nodes alone, and the check after deleting source
    // shows the same for the copy.
    ArgumentInfo* destroyedCopy = new ArgumentInfo(source);
    delete destroyedCopy;
    EXPECT_EQ(Texts(*source), (std::vector<std::string>{"1", "two", "1"}));
    delete source;
    EXPECT_EQ(Texts(copy), (std::vector<std::string>{"1", "two", "1"}));
    // A list built from a null pointer starts empty.
    EXPECT_EQ(ArgumentInfo(static_cast<const ArgumentInfo*>(nullptr)).NoOfArgs(), 0);
}

TEST(ArgumentInfo, DestroyingAMiddleNodeEndsTheListBeforeIt)
{
    const int32_t value = 5;
    ArgumentInfo list;
    list.AddArgument(&value, 5);
    list.AddArgument(&value, 5);
    list.AddArgument(&value, 5);
    ASSERT_EQ(list.NoOfArgs(), 3);
    // The third node goes with the second (the leak checker of the sanitizer build sees to it).
    delete list.Next();
    EXPECT_EQ(list.link.next, nullptr);
    EXPECT_EQ(list.NoOfArgs(), 1);
    // Clear reports true and resets the head's kind to 0 as well as the count.
    EXPECT_TRUE(list.Clear());
    EXPECT_EQ(list.NoOfArgs(), 0);
    EXPECT_EQ(list.kind, 0);
}

TEST(ArgumentInfo, MoveToEndHandsAWholeListOver)
{
    const int32_t value = 9;
    ArgumentInfo list;
    list.AddArgument("first", 11);
    ArgumentInfo* other = new ArgumentInfo();
    other->AddArgument(&value, 5);
    other->AddArgument("last", 11);
    list.MoveToEnd(other);
    // MoveToEnd takes the pointer by reference and sets it to null once the nodes belong to list.
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"first", "9", "last"}));

    ArgumentInfo* empty = new ArgumentInfo();
    list.MoveToEnd(empty);
    EXPECT_EQ(empty, nullptr) << "an empty list is destroyed";
    EXPECT_EQ(list.NoOfArgs(), 3);
    ArgumentInfo* none = nullptr;
    // A null list is ignored and changes nothing.
    list.MoveToEnd(none);
    EXPECT_EQ(list.NoOfArgs(), 3);

    ArgumentInfo target;
    ArgumentInfo* two = new ArgumentInfo();
    two->AddArgument("a", 11);
    two->AddArgument("b", 11);
    // The target head has no argument yet, so the first moved argument fills the head node itself.
    target.MoveToEnd(two);
    EXPECT_EQ(Texts(target), (std::vector<std::string>{"a", "b"})) << "an empty target takes the arguments in";
}

}  // namespace argument_info_test

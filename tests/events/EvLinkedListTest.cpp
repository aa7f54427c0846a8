/*
 * Exercises the doubly linked list whose records start with their LL_HEADER, so a header pointer
 * can be read back as its record. Before each test the fixture appends three records holding 0, 1
 * and 2, and afterwards EvLinkedListDeleteAll frees whatever is still linked. values walks the
 * next links and checks each prev link on the way.
 */
#include "events/EvLinkedList.h"

#include <gtest/gtest.h>

#include <vector>

namespace ev_linked_list_test {

struct Record {
    // link must stay the first member for the cast in values to reach value.
    LL_HEADER link;
    int value;
};

// A list of records holding 0 .. count-1, built with EvLinkedListAppend.
class EvLinkedListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) {
            // Records come from myMalloc, since removing them from the list frees them.
            Record* rec = static_cast<Record*>(myMalloc(sizeof(Record)));
            rec->value = i;
            ASSERT_TRUE(EvLinkedListAppend(&list, &rec->link));
            records.push_back(rec);
        }
    }
    void TearDown() override { EXPECT_TRUE(EvLinkedListDeleteAll(&list)); }

    std::vector<int> values() const
    {
        std::vector<int> out;
        LL_HEADER* prev = nullptr;
        for (LL_HEADER* at = list; at != nullptr; at = at->next) {
            EXPECT_EQ(at->prev, prev) << "every record points back at the one before";
            out.push_back(reinterpret_cast<Record*>(at)->value);
            prev = at;
        }
        return out;
    }

    LL_HEADER* list = nullptr;
    std::vector<Record*> records;
};

TEST_F(EvLinkedListTest, InsertAppendAndInsertAfterKeepBothLinks)
{
    Record* front = static_cast<Record*>(myMalloc(sizeof(Record)));
    front->value = 10;
    Record* middle = static_cast<Record*>(myMalloc(sizeof(Record)));
    middle->value = 11;
    EXPECT_TRUE(EvLinkedListInsert(&list, &front->link));
    // Insert puts the record first and InsertAfter places it after records[0], giving 10, 0, 11,
    // 1, 2. Indexes count from 0, so index 4 is the last record and 5 or -1 give null.
    EXPECT_TRUE(EvLinkedListInsertAfter(&records[0]->link, &middle->link));
    EXPECT_EQ(values(), (std::vector<int>{10, 0, 11, 1, 2}));
    EXPECT_EQ(EvLinkedListHowMany(list), 5);
    EXPECT_EQ(EvLinkedListIndexOf(list, &middle->link), 2);
    EXPECT_EQ(EvLinkedListAtIndex(list, 4), &records[2]->link);
    EXPECT_EQ(EvLinkedListAtIndex(list, 5), nullptr);
    EXPECT_EQ(EvLinkedListAtIndex(list, -1), nullptr);
    EXPECT_FALSE(EvLinkedListInsert(nullptr, &front->link));
    EXPECT_FALSE(EvLinkedListAppend(&list, nullptr));
}

TEST_F(EvLinkedListTest, DeletingTheFirstRecordMovesTheListOn)
{
    // Deleting the head moves the list pointer to the next record, whose prev link becomes null,
    // as values checks.
    EXPECT_TRUE(EvLinkedListDelete(&list, &records[0]->link));
    EXPECT_EQ(list, &records[1]->link);
    EXPECT_EQ(values(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(EvLinkedListDelete(&list, &records[2]->link));
    EXPECT_EQ(values(), (std::vector<int>{1}));
}

TEST_F(EvLinkedListTest, DeletingARecordOfAnotherListFreesNothing)
{
    Record* stranger = static_cast<Record*>(myMalloc(sizeof(Record)));
    stranger->link = {nullptr, nullptr};
    stranger->value = 99;
    // A record not in the list is refused with false, and the list keeps all three of its records.
    EXPECT_FALSE(EvLinkedListDelete(&list, &stranger->link));
    EXPECT_FALSE(EvLinkedListIsValid(list, &stranger->link));
    EXPECT_EQ(EvLinkedListIndexOf(list, &stranger->link), -1);
    // Still ours and intact: it was not freed.
    EXPECT_EQ(stranger->value, 99);
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 2}));
    myFree(stranger);
}

TEST(EvLinkedList, EmptyListsAndMemoryHelpers)
{
    LL_HEADER* list = nullptr;
    EXPECT_EQ(EvLinkedListHowMany(list), 0);
    EXPECT_EQ(EvLinkedListAtIndex(list, 0), nullptr);
    EXPECT_TRUE(EvLinkedListDeleteAll(&list));
    void* nothing = myMalloc(0);
    // myMalloc returns a pointer even for 0 bytes, and myFree accepts null.
    EXPECT_NE(nothing, nullptr) << "never null, even for no bytes";
    myFree(nothing);
    myFree(nullptr);
}

}  // namespace ev_linked_list_test

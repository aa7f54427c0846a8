// The write queues' list: links at both ends and in the middle, misuse refused with a log line
// and an exception while the list stays as it was, and the release of a whole list.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/KwException.h"
#include "scsi/StDebugFixture.h"
#include "scsi/st_list.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace st_list_test {

// Eight nodes of the test's own and one head, both reset before every test.
class StListTest : public scsitest::StDebugFixture {
protected:
    void SetUp() override
    {
        scsitest::StDebugFixture::SetUp();
        // Links and payload null, user words 0, so no node carries links from an earlier test.
        for (linked_list& node : nodes)
            node = linked_list{nullptr, nullptr, nullptr, 0, 0};
        // Initialising also points the head's debug at the process-wide st_debug, as the first
        // test checks.
        init_linked_list_head(&head);
    }

    // The user words of the nodes from first to last, checked against the walk from last to
    // first and against the count.
    std::vector<uint32_t> Order()
    {
        // Walking both ways catches a broken prev link that a forward walk alone would miss.
        std::vector<uint32_t> forward, backward;
        for (linked_list* node = head.first; node != nullptr; node = node->next)
            forward.push_back(node->user_word1);
        for (linked_list* node = head.last; node != nullptr; node = node->prev)
            backward.insert(backward.begin(), node->user_word1);
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(forward.size(), head.count);
        return forward;
    }
    // Tagging a node with its own index lets Order show which nodes are linked.
    linked_list* Node(uint32_t id)
    {
        nodes[id].user_word1 = id;
        return &nodes[id];
    }

    linked_list nodes[8];
    linked_list_head head;
};

TEST_F(StListTest, LinksAtBothEndsAndUnlinksAnywhere)
{
    EXPECT_EQ(head.debug, st_debug::Instance());
    // Order so far: 2; then 2,3; 1,2,3; 1,2,3,4; 0,1,2,3,4.
    add_at_tail(&head, Node(2));
    add_at_tail(&head, Node(3));
    add_at_head(&head, Node(1));
    add_at_tail(&head, Node(4));
    add_at_head(&head, Node(0));
    EXPECT_THAT(Order(), ElementsAre(0, 1, 2, 3, 4));

    del_from_list(&head, &nodes[2]);  // middle
    EXPECT_THAT(Order(), ElementsAre(0, 1, 3, 4));
    del_from_list(&head, &nodes[0]);  // first
    EXPECT_THAT(Order(), ElementsAre(1, 3, 4));
    del_from_list(&head, &nodes[4]);  // last
    EXPECT_THAT(Order(), ElementsAre(1, 3));

    linked_list* out = nullptr;
    // The unlinked node is handed out through the second argument.
    del_from_head(&head, &out);
    EXPECT_EQ(out, &nodes[1]);
    del_from_tail(&head, &out);
    EXPECT_EQ(out, &nodes[3]);
    EXPECT_THAT(Order(), IsEmpty());
    EXPECT_EQ(head.first, nullptr);
    EXPECT_EQ(head.last, nullptr);
    // The list functions leave the high-water mark to the list's users.
    EXPECT_EQ(head.high_water_mark, 0u);
}

TEST_F(StListTest, RemovingTheOnlyNodeEmptiesTheListWhateverNodeIsGiven)
{
    add_at_tail(&head, Node(1));
    // Node 5 was never linked, yet with one node in the list the given node is not compared and
    // the list is emptied.
    del_from_list(&head, &nodes[5]);
    EXPECT_EQ(head.first, nullptr);
    EXPECT_EQ(head.last, nullptr);
    EXPECT_EQ(head.count, 0u);
}

TEST_F(StListTest, MisuseLogsThrowsAndLeavesTheListAsItWas)
{
    // Call wraps one misuse; empty makes the list start empty; logged is the expected log text and
    // suffix the end of the exception message.
    struct Case {
        const char* name;
        void (*call)(linked_list_head* head, linked_list* node);
        bool nullHead;
        bool empty;
        const char* logged;
        const char* suffix;
    };
    const Case cases[] = {
        {"add_at_head", [](linked_list_head* h, linked_list*) { add_at_head(h, nullptr); }, false, false,
         "Recived NULL linked list node", ": linked list node NULL Pointer"},
        {"add_at_tail", [](linked_list_head* h, linked_list*) { add_at_tail(h, nullptr); }, false, false,
         "Recived NULL linked list node", ": linked list node NULL Pointer"},
        {"del_from_head", [](linked_list_head* h, linked_list*) { del_from_head(h, nullptr); }, false, false,
         "Recived NULL linked list node", ": linked list node NULL Pointer"},
        {"del_from_tail", [](linked_list_head* h, linked_list*) { del_from_tail(h, nullptr); }, false, false,
         "Recived NULL linked list node", ": linked list node NULL Pointer"},
        {"del_from_list", [](linked_list_head* h, linked_list*) { del_from_list(h, nullptr); }, false, false,
         "Recived NULL linked list node", ": linked list node NULL Pointer"},
        {"add_at_head", [](linked_list_head*, linked_list* n) { add_at_head(nullptr, n); }, true, false,
         "Recived NULL linked list head", ": headnode NULL Pointer"},
        {"add_at_tail", [](linked_list_head*, linked_list* n) { add_at_tail(nullptr, n); }, true, false,
         "Recived NULL linked list head", ": headnode NULL Pointer"},
        {"del_from_head", [](linked_list_head*, linked_list*) { del_from_head(nullptr, nullptr); }, true, false,
         "Recived NULL linked list head", ": headnode NULL Pointer"},
        {"del_from_tail", [](linked_list_head*, linked_list*) { del_from_tail(nullptr, nullptr); }, true, false,
         "Recived NULL linked list head", ": headnode NULL Pointer"},
        {"del_from_list", [](linked_list_head*, linked_list* n) { del_from_list(nullptr, n); }, true, false,
         "Recived NULL linked list head", ": headnode NULL Pointer"},
        {"del_from_head", [](linked_list_head* h, linked_list*) { linked_list* o = nullptr; del_from_head(h, &o); },
         false, true, "Attempt to delete a node from empty list", ": Cannot delete node from empty list"},
        {"del_from_tail", [](linked_list_head* h, linked_list*) { linked_list* o = nullptr; del_from_tail(h, &o); },
         false, true, "Attemp to delete a node from empty list", ": Cannot delete node from empty list"},
        {"del_from_list", [](linked_list_head* h, linked_list* n) { del_from_list(h, n); }, false, true,
         "Attempt to delete a node from empty list", ": Cannot delete node from empty list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.logged);
        // Non-empty cases start with nodes 1 and 2, so any change the failed call made would show
        // in Order.
        init_linked_list_head(&head);
        if (!c.empty) {
            add_at_tail(&head, Node(1));
            add_at_tail(&head, Node(2));
        }
        const std::vector<uint32_t> before = Order();
        ClearLines();
        try {
            // Node 6 is never in the list; calls that take a node get it so only the intended
            // argument is bad.
            c.call(&head, Node(6));
            ADD_FAILURE() << "no exception";
        } catch (const KwException& e) {
            // Each refusal throws a KwException naming the function and "st_list", with errno -1.
            EXPECT_STREQ(e.func_name, c.name);
            EXPECT_EQ(std::string(e.message), std::string("SAN Data Server") + c.suffix);
            EXPECT_STREQ(e.file_name, "st_list");
            EXPECT_EQ(e.getErrno(), -1);
        }
        EXPECT_EQ(Order(), before);
        // Exactly one log line per refusal, prefixed by the function name.
        EXPECT_THAT(TransportTexts(), ElementsAre(std::string(c.name) + "() - " + c.logged));
    }
}

TEST_F(StListTest, NullHeadToInitThrowsWithoutALogLine)
{
    try {
        init_linked_list_head(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "init_linked_list_head");
        EXPECT_STREQ(e.message, "SAN Data Server: headnode NULL Pointer");
    }
    // Unlike the other refusals, no transport line is written.
    EXPECT_THAT(TransportTexts(), IsEmpty());
}

TEST_F(StListTest, DelListReleasesEveryNodeAndPayloadAndKeepsTheHighWaterMark)
{
    // On an empty list del_list only resets the head, and a null head is returned from without
    // throwing.
    del_list(&head);  // empty: only resets it
    EXPECT_EQ(head.count, 0u);
    del_list(nullptr);
    for (uint32_t i = 0; i < 16; ++i) {
        // Heap nodes with 64 KiB payloads, which del_list must free along with the nodes.
        linked_list* node = new linked_list{nullptr, nullptr, new char[0x10000], i, 0};
        add_at_tail(&head, node);
        // The test keeps the high-water mark itself, as the list's users do.
        if (head.count > head.high_water_mark)
            head.high_water_mark = head.count;
    }
    del_list(&head);
    // The sanitizer build's leak checker sees any node or payload left behind.
    EXPECT_EQ(head.first, nullptr);
    EXPECT_EQ(head.last, nullptr);
    EXPECT_EQ(head.count, 0u);
    // The mark survives the release; the count does not.
    EXPECT_EQ(head.high_water_mark, 16u);
    // A released head is usable again without a new init.
    add_at_head(&head, Node(3));
    EXPECT_THAT(Order(), ElementsAre(3));
}

}  // namespace st_list_test
